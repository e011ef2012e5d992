#include "sweep/bifurcation.hpp"

int main(int argc, char** argv) { return vess::sweep::bifurcation_main(argc, argv); }
