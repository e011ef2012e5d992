/*
 * Sets heap growth, then returns fit_main's result as the exit code.
 */
#include "fit/command.hpp"
#include "runtime/heap.hpp"

int main(int argc, char** argv) {
    vess::grow_heaps_in_large_steps();
    return vess::fit::fit_main(argc, argv);
}
