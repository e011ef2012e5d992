# The vessimor-bifurcation command: its computations in a library of their
# own (the Python module calls them too), its program installed with its
# man page.
add_library(vess_orbit_command ${CMAKE_CURRENT_SOURCE_DIR}/command.cpp)
target_link_libraries(vess_orbit_command PUBLIC vess_orbit vess_sweep)
add_executable(vessimor-bifurcation ${CMAKE_CURRENT_SOURCE_DIR}/vessimor_bifurcation_main.cpp)
target_link_libraries(vessimor-bifurcation PRIVATE vess_orbit_command)
vess_install_program(vessimor-bifurcation)
