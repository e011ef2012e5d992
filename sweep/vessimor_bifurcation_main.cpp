/*
 * Sets heap growth first, then returns bifurcation_main's result as exit status.
 */
#include "runtime/heap.hpp"
#include "sweep/bifurcation.hpp"

int main(int argc, char** argv) {
    vess::grow_heaps_in_large_steps();
    return vess::sweep::bifurcation_main(argc, argv);
}
