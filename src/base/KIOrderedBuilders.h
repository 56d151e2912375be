// Helper threads that build items 0..count-1 in order into a ring of Window slots, ahead of one
// writer that takes them in order: the writer sees the items one thread would build, in the same
// order. A helper starts item k only within Window of the item the writer is on and, past that
// item, only when the owner's ahead test allows it (called under the lock with the slots).
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "base/KIMutex.h"

template <class Item, uint32_t Window, class Owner>
class KIOrderedBuilders {
public:
    struct Slot {
        uint32_t index = UINT32_MAX;  // the item held (UINT32_MAX: none yet)
        Item item;
    };

    // owner->build(k, &item, &state) builds item k on a helper thread, with a state of type
    // Owner::State each helper keeps; owner->ahead(next, consumed, slots) tells whether a helper
    // may start next (> consumed, the item the writer is on).
    KIOrderedBuilders(Owner *owner, uint32_t count) : owner_(owner), count_(count) {}
    KIOrderedBuilders(const KIOrderedBuilders &) = delete;
    KIOrderedBuilders &operator=(const KIOrderedBuilders &) = delete;
    ~KIOrderedBuilders() { stop(); }

    // False when no helper thread could be started (nothing is built then).
    bool start(unsigned threads) {
        try {
            for (unsigned k = 0; k < threads; ++k) threads_.emplace_back([this] { run(); });
        } catch (const std::exception &) {
            if (threads_.empty()) return false;
        }
        return true;
    }
    // Waits for item k (taken in order) and returns it; it stays until a helper reuses its slot.
    // With releasePrevious, item k - 1 is dropped here (outside the lock).
    Item &take(uint32_t k, bool releasePrevious = false) {
        Item released;
        KIMutexLock lock(mutex_);
        Slot &previous = slots_[(k + Window - 1) % Window];
        if (releasePrevious && k > 0 && previous.index == k - 1)
            std::swap(released, previous.item);
        consumed_ = k;
        free_.notify_all();
        while (slots_[k % Window].index != k) built_.wait(lock);
        return slots_[k % Window].item;
    }
    void stop() {
        {
            KIMutexLock lock(mutex_);
            stopping_ = true;
            free_.notify_all();
        }
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void run() {
        typename Owner::State state;
        Item done;
        for (;;) {
            uint32_t k;
            {
                KIMutexLock lock(mutex_);
                while (!stopping_ && next_ < count_ &&
                       (next_ >= consumed_ + Window ||
                        (next_ > consumed_ && !owner_->ahead(next_, consumed_, slots_))))
                    free_.wait(lock);
                if (stopping_ || next_ >= count_) break;
                k = next_++;
            }
            owner_->build(k, &done, &state);
            KIMutexLock lock(mutex_);
            std::swap(slots_[k % Window].item, done);
            slots_[k % Window].index = k;
            built_.notify_all();
        }
    }

    Owner *const owner_;
    const uint32_t count_;
    std::vector<std::thread> threads_;
    KIMutex mutex_;
    KICondVar built_, free_;
    Slot slots_[Window] GUARDED_BY(mutex_);
    uint32_t next_ GUARDED_BY(mutex_) = 0;      // the next item to build
    uint32_t consumed_ GUARDED_BY(mutex_) = 0;  // items below are written
    bool stopping_ GUARDED_BY(mutex_) = false;
};
