# What `cmake --install` and `cpack -G DEB` install, and how. Each folder's
# CMakeLists calls these for its own pieces:
#   vess_expose(vess_x x)           the library vess_x and its headers
#   vess_install_program(prog)      the program, its man page doc/prog.1
# The top level adds the example, the workflows, the Python package and the
# CMake and pkg-config packages.
#
# Installed programs find the bundled example relative to their own
# location (VESS_EXAMPLE_FROM_BINDIR), so any --prefix, DESTDIR or the
# Debian package works without reconfiguring. Man pages are written at
# install time with the version and the example's path under the prefix
# that the install really has.
include(GNUInstallDirs)

set(VESS_EXAMPLE_DATADIR ${CMAKE_INSTALL_DATADIR}/vessimor/examples/tavrin03_b)
file(RELATIVE_PATH VESS_EXAMPLE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/vessimor/examples/tavrin03_b)

# The layer libraries, in link order from the top, as exported.
set_property(GLOBAL PROPERTY VESS_INSTALLED_LIBRARIES "")

# A library exposes its own folder and nothing else: its headers are reached
# as "<folder>/<header>" through an include folder in the build tree that
# holds only a link to that folder. A module that includes a header of a
# library it does not link to fails to compile, so the layers stay apart.
# Installed, the headers go to include/vessimor/<folder>/ and the library
# joins the exported targets; a detail/ folder holds the library's own
# headers and is not installed.
function(vess_expose target folder)
  set(dir ${PROJECT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vessimor>)
  install(TARGETS ${target} EXPORT vessimorTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vessimor/${folder}
          FILES_MATCHING PATTERN "*.hpp" PATTERN "detail" EXCLUDE)
  set_property(GLOBAL APPEND PROPERTY VESS_INSTALLED_LIBRARIES ${target})
endfunction()

# The installed copy of a program: the same sources, libraries and
# definitions, plus driver/installed_search_path.cpp, built as
# installed/bin/<program> and installed into bin/ with its man page.
function(vess_install_program target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  set(copy ${target}_installed)
  add_executable(${copy} ${sources} ${PROJECT_SOURCE_DIR}/driver/installed_search_path.cpp)
  target_link_libraries(${copy} PRIVATE ${libraries})
  if(definitions)
    target_compile_definitions(${copy} PRIVATE ${definitions})
  endif()
  target_compile_definitions(${copy} PRIVATE VESSIMOR_EXAMPLE_FROM_BINDIR="${VESS_EXAMPLE_FROM_BINDIR}")
  set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${target}
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed/bin)
  install(TARGETS ${copy} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  vess_install_man_page(${PROJECT_SOURCE_DIR}/doc/${target}.1)
endfunction()

# A man page with the example's installed path in place of the
# placeholder PREFIX/share/vessimor/examples/tavrin03_b that its source
# shows, so that `man doc/PAGE.1` reads right in the source tree too. Its
# title line names the version itself; a page that names another version
# than the project's stops the configure step.
function(vess_install_man_page page)
  get_filename_component(name ${page} NAME)
  file(STRINGS ${page} title LIMIT_COUNT 1)
  if(NOT title MATCHES "\"vessimor ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "${page}: the title line names another version than ${PROJECT_VERSION}: ${title}")
  endif()
  install(CODE "
    file(READ \"${page}\" text)
    string(REPLACE \"PREFIX/share/vessimor/examples/tavrin03_b\"
           \"\${CMAKE_INSTALL_PREFIX}/${VESS_EXAMPLE_DATADIR}\" text \"\${text}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/installed/man1/${name}\" \"\${text}\")")
  install(FILES ${PROJECT_BINARY_DIR}/installed/man1/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The pieces of the whole: the example, the workflow recipes, the target
# vessimor::vessimor (every layer library through the sweeps), the CMake
# package and a pkg-config file. Called once every folder is read.
function(vess_install_package)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/tavrin03_b/ DESTINATION ${VESS_EXAMPLE_DATADIR})
  install(FILES ${PROJECT_SOURCE_DIR}/workflows/README.md ${PROJECT_SOURCE_DIR}/workflows/Snakefile
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vessimor/workflows)
  foreach(recipe parallel slurm)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/workflows/${recipe} DESTINATION ${CMAKE_INSTALL_DATADIR}/vessimor/workflows
            USE_SOURCE_PERMISSIONS)
  endforeach()

  get_property(libraries GLOBAL PROPERTY VESS_INSTALLED_LIBRARIES)
  # Named vessimor::vessimor when exported (the program holds the name
  # vessimor here).
  add_library(vess_api INTERFACE)
  set_target_properties(vess_api PROPERTIES EXPORT_NAME vessimor)
  add_library(vessimor::vessimor ALIAS vess_api)
  foreach(lib ${libraries})
    if(NOT lib STREQUAL "vess_fit")
      target_link_libraries(vess_api INTERFACE ${lib})
    endif()
  endforeach()
  # The installed example, for programs that read it (load_description of
  # VESSIMOR_EXAMPLE_DIR).
  target_compile_definitions(vess_api INTERFACE
    $<BUILD_INTERFACE:VESSIMOR_EXAMPLE_DIR="${PROJECT_SOURCE_DIR}/examples/tavrin03_b">)
  install(TARGETS vess_api EXPORT vessimorTargets)
  install(EXPORT vessimorTargets NAMESPACE vessimor:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vessimor)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vessimorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vessimorConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vessimor
    PATH_VARS VESS_EXAMPLE_DATADIR CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/vessimorConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/vessimorConfig.cmake ${PROJECT_BINARY_DIR}/vessimorConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vessimor)

  # pkg-config: the prefix found from the file's own place.
  set(pc_libs "")
  foreach(lib ${libraries})
    if(NOT lib STREQUAL "vess_fit")
      list(PREPEND pc_libs "-l${lib}")
    endif()
  endforeach()
  list(JOIN pc_libs " " pc_libs)
  file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  file(WRITE ${PROJECT_BINARY_DIR}/vessimor.pc
"prefix=\${pcfiledir}/${pc_to_prefix}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
exampledir=\${prefix}/${VESS_EXAMPLE_DATADIR}

Name: vessimor
Description: In-process API of the tavrin03_b clock model simulator
Version: ${PROJECT_VERSION}
Requires: eigen3 nlohmann_json
Cflags: -std=c++20 -I\${includedir}/vessimor
Libs: -L\${libdir} ${pc_libs} -pthread
")
  install(FILES ${PROJECT_BINARY_DIR}/vessimor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
