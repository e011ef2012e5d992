/*
 * Program entry: passes the arguments to fit_main and returns its status.
 */
#include "fit/command.hpp"

int main(int argc, char** argv) { return vess::fit::fit_main(argc, argv); }
