#include "runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vess {

namespace {

// One stretch: its jobs, taken in order by whoever runs it.
struct Batch {
    const std::function<void(std::size_t)>* job = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next = 0;
    std::size_t slots = 0;  // kept threads it may still take (under the pool's lock)
    std::size_t active = 0; // kept threads inside it (under the pool's lock)
    std::vector<std::exception_ptr> failed;
    std::condition_variable done;

    void work() {
        for (std::size_t k; (k = next.fetch_add(1)) < count;) {
            try {
                (*job)(k);
            } catch (...) {
                failed[k] = std::current_exception();
            }
        }
    }
};

class Pool {
public:
    void run(Batch& b, std::size_t helpers) {
        std::size_t spawn = 0;
        {
            std::lock_guard guard(lock_);
            b.slots = helpers;
            queue_.push_back(&b);
            const std::size_t ready = idle_ + starting_;
            if (helpers > ready) spawn = std::min(helpers - ready, cap() - std::min(cap(), threads_));
            threads_ += spawn;
            starting_ += spawn;
        }
        for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
        for (std::size_t k = 0; k < spawn; ++k) std::thread(&Pool::worker, this).detach();
        b.work();
        std::unique_lock guard(lock_);
        const auto it = std::find(queue_.begin(), queue_.end(), &b);
        if (it != queue_.end()) queue_.erase(it);
        b.done.wait(guard, [&] { return b.active == 0; });
    }

    void prepare(std::size_t threads) {
        std::size_t spawn = 0;
        {
            std::lock_guard guard(lock_);
            const std::size_t want = std::min(threads, cap());
            if (want > threads_) spawn = want - threads_;
            threads_ += spawn;
            starting_ += spawn;
        }
        if (spawn == 0) return;
        // One thread starts the others, so the caller goes on at once.
        std::thread([this, spawn] {
            for (std::size_t k = 1; k < spawn; ++k) std::thread(&Pool::worker, this).detach();
            worker();
        }).detach();
    }

private:
    static std::size_t cap() { return std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()); }

    [[noreturn]] void worker() {
        std::unique_lock guard(lock_);
        --starting_;
        for (;;) {
            ++idle_;
            wake_.wait(guard, [&] { return !queue_.empty(); });
            --idle_;
            Batch* b = queue_.front();
            if (--b->slots == 0) queue_.pop_front();
            ++b->active;
            guard.unlock();
            b->work();
            guard.lock();
            if (--b->active == 0) b->done.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Batch*> queue_;
    std::size_t threads_ = 0, idle_ = 0, starting_ = 0;
};

// The process's pool. A child of fork() has none of its parent's threads
// (and maybe a lock held by one of them): it starts a pool of its own. The
// pools are never destroyed: their threads wait for work until the
// process ends.
std::atomic<Pool*> current_pool = nullptr;

void fresh_pool() { current_pool.store(new Pool); }

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        fresh_pool();
        pthread_atfork(nullptr, nullptr, fresh_pool);
    });
    return *current_pool.load();
}

} // namespace

void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
    Batch b;
    b.job = &job;
    b.count = count;
    b.failed.resize(count);
    const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), count);
    if (helpers <= 1)
        b.work();
    else
        pool().run(b, helpers - 1);
    for (const auto& f : b.failed)
        if (f) std::rethrow_exception(f);
}

void prepare_workers(std::size_t threads) {
    if (threads > 0) pool().prepare(threads);
}

} // namespace vess
