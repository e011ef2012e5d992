/*
 * Sets how the heap grows before sweep_main handles the command line.
 */
#include "runtime/heap.hpp"
#include "sweep/command.hpp"

int main(int argc, char** argv) {
    vess::grow_heaps_in_large_steps();
    return vess::sweep::sweep_main(argc, argv);
}
