#include "runtime/heap.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace vess {

void grow_heaps_in_large_steps() {
#if defined(__GLIBC__) && defined(M_TOP_PAD)
    // 4 MiB: the sensitivity command's threads then make a few dozen
    // growth calls in place of two thousand; larger steps gain nothing more.
    mallopt(M_TOP_PAD, 4 << 20);
#endif
}

} // namespace vess
