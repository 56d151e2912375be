// Read-write lock whose holds belong to no thread: a read hold taken on one thread may be
// released on another (an id-array iterator is made on one thread and finished on a work
// queue). Readers are preferred, so a thread holding a read hold may take another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ki::vs {

class KIReadWriteLock {
public:
    void lock_shared() {
        if (!try_lock_shared()) wait_for([this] { return try_lock_shared(); });
    }
    void unlock_shared() {
        if (state_.fetch_sub(1) == 1) wake();
    }
    void lock() {
        if (!try_lock()) wait_for([this] { return try_lock(); });
    }
    void unlock() {
        state_.store(0);
        wake();
    }

private:
    static constexpr uint32_t kWriter = 1u << 31;

    bool try_lock_shared() {
        uint32_t s = state_.load();
        while (!(s & kWriter))
            if (state_.compare_exchange_weak(s, s + 1)) return true;
        return false;
    }
    bool try_lock() {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, kWriter);
    }
    template <class TryAcquire>
    void wait_for(TryAcquire acquire) {
        std::unique_lock<std::mutex> l(mutex_);
        waiters_.fetch_add(1);
        while (!acquire()) cv_.wait(l);
        waiters_.fetch_sub(1);
    }
    // A waiter checks the state and starts waiting under mutex_; taking it here before the
    // notification closes the gap between the two.
    void wake() {
        if (waiters_.load() == 0) return;
        { std::lock_guard<std::mutex> l(mutex_); }
        cv_.notify_all();
    }

    std::atomic<uint32_t> state_{0};  // kWriter, or the number of read holds
    std::atomic<uint32_t> waiters_{0};
    std::mutex mutex_;  // guards nothing but the sleep of waiters
    std::condition_variable cv_;
};

}  // namespace ki::vs
