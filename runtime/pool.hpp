#pragma once
// Threads kept for the process's parallel stretches: a stretch of a few
// milliseconds no longer pays for creating its threads, and a command that
// runs dozens of them creates its threads once.
//
// parallel_for(count, threads, job) runs job(k) for k = 0 .. count-1 on
// the calling thread and up to threads-1 of the kept ones. The caller takes
// jobs too and never waits for a thread to become free: when every kept
// thread is busy (or the process has forked since they were made) it runs
// the jobs alone. So a job may itself call parallel_for (nested stretches
// cannot deadlock), and the work only ever waits for jobs that have
// started. Which thread runs a job is not fixed: a job's result must depend
// on k alone.
#include <cstddef>
#include <functional>

namespace vess {

// The first failure (by k) is rethrown once every started job has ended.
void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job);

// Makes `threads` kept threads ready ahead of the first stretch (in the
// background: the call returns at once).
void prepare_workers(std::size_t threads);

} // namespace vess
