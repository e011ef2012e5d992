# vessimor_nosearch: the program without a search-path folder, for tests of
# description files missing from the working directory.
add_executable(vessimor_nosearch ${PROJECT_SOURCE_DIR}/driver/vessimor_main.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/no_search_path.cpp)
target_link_libraries(vessimor_nosearch PRIVATE vess_driver)
if(TARGET driver_tests)
  target_compile_definitions(driver_tests PRIVATE
    VESSIMOR_NOSEARCH_BIN="$<TARGET_FILE:vessimor_nosearch>")
  add_dependencies(driver_tests vessimor_nosearch)
endif()
