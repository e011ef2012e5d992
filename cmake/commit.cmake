# Run at build time (cmake -P): writes OUT, a source defining
# vess::sweep::program_commit() as the source tree's commit, and rewrites
# it only when the commit changed, so a build after a new commit records it
# without reconfiguring and an unchanged one rebuilds nothing.
set(commit unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short HEAD
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND out)
    set(commit ${out})
  endif()
endif()
set(text "// Written by cmake/commit.cmake at build time.\nnamespace vess::sweep {\nconst char* program_commit() { return \"${commit}\"; }\n} // namespace vess::sweep\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
