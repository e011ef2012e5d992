// The kept threads: every job once, nested stretches that finish however
// busy the threads are, failures rethrown after the started jobs end, and a
// forked child that has none of its parent's threads.
#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vess {
namespace {

TEST(Pool, NestedStretchesRunEveryJobOnceAndFinish) {
    // Three levels, far more jobs in flight than kept threads: the callers
    // run what no thread takes.
    const std::size_t outer = 40, middle = 7, inner = 9;
    std::vector<std::atomic<int>> runs(outer * middle * inner);
    for (std::size_t threads : {1u, 3u, 64u})
        parallel_for(outer, threads, [&](std::size_t a) {
            parallel_for(middle, threads, [&](std::size_t b) {
                parallel_for(inner, threads, [&](std::size_t c) { ++runs[(a * middle + b) * inner + c]; });
            });
        });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 3);
    parallel_for(0, 8, [](std::size_t) { FAIL() << "no jobs"; });
}

TEST(Pool, SpreadsOverThreadsAndWaitsForTheJobsItStarted) {
    prepare_workers(4);
    std::atomic<int> inside = 0, most = 0, done = 0;
    parallel_for(8, 4, [&](std::size_t) {
        const int now = ++inside;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        ++done;
    });
    EXPECT_EQ(done.load(), 8); // all ended before the call returned
    EXPECT_GT(most.load(), 1);
    EXPECT_LE(most.load(), 4);
}

TEST(Pool, RethrowsTheFirstFailureOnceEveryJobHasEnded) {
    for (std::size_t threads : {1u, 6u}) {
        std::atomic<int> done = 0;
        try {
            parallel_for(30, threads, [&](std::size_t k) {
                ++done;
                if (k == 11 || k == 23) throw std::runtime_error("job " + std::to_string(k));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 11");
        }
        EXPECT_EQ(done.load(), 30) << threads;
    }
}

TEST(Pool, AForkedChildRunsItsStretches) {
    // The parent's threads exist: the child has none of them.
    parallel_for(16, 8, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> sum = 0;
        parallel_for(10, 4, [&](std::size_t k) {
            parallel_for(3, 4, [&](std::size_t) { sum += static_cast<int>(k); });
        });
        _exit(sum.load() == 135 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vess
