// A step of the solver allocates nothing: every work array is sized at the
// start. The test binary counts calls of malloc (through which operator new
// and Eigen allocate) while a solve runs, by interposing glibc's allocator.
#include "solver/ode15s.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
}
#endif

namespace {

TEST(Ode15sAllocation, StepsAllocateOnlyToGrowTheReturnedSolution) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer owns the allocator";
#else
    const vess::ModelFunction van_der_pol = [](double, std::span<const double> y, std::span<double> d) {
        d[0] = y[1];
        d[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
    };
    std::size_t steps = 0, steps_that_allocated = 0, before = 0;
    vess::OdeOptions o;
    o.RelTol = 1e-6;
    o.AbsTol = 1e-6;
    o.OutputFcn = [&](double, std::span<const double>, std::string_view flag) {
        counting = false;
        if (flag.empty()) {
            ++steps;
            steps_that_allocated += allocations != before;
        }
        before = allocations;
        counting = flag != "done";
        return 0;
    };
    const std::vector<double> y0{2, 0};
    allocations = 0;
    vess::ode15s(van_der_pol, {0.0, 2.0}, y0, o);
    counting = false;
    ASSERT_GT(steps, 1000u);
    // The two result vectors grow geometrically: about 2 log2(steps) times.
    EXPECT_LE(steps_that_allocated, 30u);

    // Without the solution kept, no step allocates at all.
    o.KeepSolution = false;
    steps = steps_that_allocated = 0;
    allocations = 0;
    vess::ode15s(van_der_pol, {0.0, 2.0}, y0, o);
    counting = false;
    ASSERT_GT(steps, 1000u);
    EXPECT_EQ(steps_that_allocated, 0u);
#endif
}

} // namespace
