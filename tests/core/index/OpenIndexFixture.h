// An index created in a scratch directory and open for the test, with a host whose hold,
// activity and unavailable slots count their calls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "IndexTestUtil.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace indextest {

struct HoldCounts {
    std::atomic<int> taken{0}, dropped{0}, unavailable{0}, lastReason{-1};
    std::atomic<int> begins{0}, ends{0};
};

struct OpenIndex : ::testing::Test {
    kitest::ScratchDir dir{"kiupd"};
    Host host;
    HoldCounts counts;
    KIRef index = nullptr;

    static HoldCounts &of(void *context) { return static_cast<OpenIndex *>(context)->counts; }

    void SetUp() override {
        host.callbacks.context = this;
        host.callbacks.release = [](const KIIndexCallbacks *) {};
        host.callbacks.takeHold = [](void *c, const char *, int, const char *) -> uint32_t {
            return uint32_t(of(c).taken.fetch_add(1) + 1);
        };
        host.callbacks.dropHold = [](void *c, uint32_t, const char *, int, const char *) {
            of(c).dropped.fetch_add(1);
        };
        host.callbacks.unavailable = [](void *c, int reason) {
            of(c).unavailable.fetch_add(1);
            of(c).lastReason.store(reason);
        };
        host.callbacks.activityBegin = [](void *c) { of(c).begins.fetch_add(1); };
        host.callbacks.activityEnd = [](void *c) { of(c).ends.fetch_add(1); };
        ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
        ASSERT_NE(index, nullptr);
    }
    void TearDown() override {
        if (index) {
            EXPECT_EQ(KICloseIndex(index), 0);
        }
        index = nullptr;
    }
    // Closes and opens the index again (from what its files hold); between_runs changes the
    // files while the index is closed.
    void reopen(const std::function<void()> &between_runs = {}) {
        ASSERT_EQ(KICloseIndex(index), 0);
        index = nullptr;
        if (between_runs) between_runs();
        ASSERT_GE(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
        ASSERT_NE(index, nullptr);
    }
    // Returns once every update queued before it has run (the Set Attributes scheduler must be
    // running: tests resume it, as the merges will once their scan count is set).
    void drain_updates() {
        std::promise<void> done;
        ki_enqueue_work(
            index->workqueues.queues[kKIQueueSetAttributes],
            [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
        done.get_future().wait();
    }
    // Waits until done() holds, for work queued on the index's queues.
    static bool eventually(const std::function<bool()> &done) {
        for (int i = 0; i < 2000 && !done(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
};

}  // namespace indextest
