#pragma once

namespace vess {

// Has the C library grow each thread's heap by several MiB at a time.
// glibc grows the heap of a thread other than the first a page at a
// time, each time with an mprotect that holds the address-space lock
// every thread's page faults wait for: a command whose threads allocate
// as they work spends more time in those calls than in its arithmetic.
// Call it once, at the start of a program that runs threads. Memory the
// threads never touch costs nothing: it is only reserved.
void grow_heaps_in_large_steps();

} // namespace vess
