// A step call allocates nothing once the observer is warmed up, while the
// record has room and no turning point or interval is added. The test binary
// counts calls of operator new.
#include "observer_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
} // namespace

// The replaced operators pair malloc with free; GCC cannot see that through
// the replacement and warns of a mismatch at the sanitizer build's inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vess {
namespace {

using ObserverAllocation = testing::ObserverTest;

TEST_F(ObserverAllocation, StepCallsAllocateNothingAfterWarmUp) {
    const std::size_t rows = 1000;
    prepare(67, {1, 5, 20, 67}, rows, 23);
    initial();
    std::vector<double> y(23, 1.0);
    std::vector<double> out(67, 0.0);
    auto one_step = [&](std::size_t r) {
        const double t = static_cast<double>(r);
        for (double& v : out) v = t; // rising: no turning point
        for (double& v : y) v = t;
        step(t, out, 1.0, y);
    };
    for (std::size_t r = 1; r <= 3; ++r) one_step(r);

    allocations = 0;
    counting = true;
    for (std::size_t r = 4; r <= rows; ++r) one_step(r);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(run_state().NextRow, rows);
}

} // namespace
} // namespace vess
