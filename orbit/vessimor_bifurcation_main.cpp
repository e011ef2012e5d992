/*
 * Passes the command line to bifurcation_main, whose return value becomes the exit status.
 */
#include "orbit/command.hpp"

int main(int argc, char** argv) { return vess::orbit::bifurcation_main(argc, argv); }
