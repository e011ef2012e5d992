/*
 * Hands the command line to sweep_main and returns its exit status.
 */
#include "sweep/command.hpp"

int main(int argc, char** argv) { return vess::sweep::sweep_main(argc, argv); }
