// Preheating and permission pre-caching: the order content indexes are touched in, the cached
// collation, the limits and fall-back of a given set, the groups of the initial pass, the warm
// cache afterwards, what a cancel at each step gives back, the deferred pass on battery, and the
// missing items kept when the volume cannot confirm them gone.
#include "core/index/KIPreheat.h"

#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>
#include <kestrum/KIUserCtx.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIMaint.h"
#include "core/index/KIPower.h"
#include "paths/KIPermissionCheck.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;

std::mutex gLock;
std::vector<uint32_t> gTouched;                       // ids of preheated content indexes
std::vector<std::pair<uint32_t, uint32_t>> gReads;    // (group, content index id) of each read
std::map<uint32_t, std::vector<uint64_t>> gGroupIds;  // what a read of a group hands out once

void record_preheat(ContentIndex *ci, bool) {
    std::lock_guard<std::mutex> l(gLock);
    gTouched.push_back(ki_ci_ops().ci_id(ci));
}
int32_t record_append(ContentIndex *ci, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                      uint32_t group, bool) {
    std::lock_guard<std::mutex> l(gLock);
    gReads.emplace_back(group, ki_ci_ops().ci_id(ci));
    auto it = gGroupIds.find(group);
    if (*cursor != -1 || it == gGroupIds.end() || ki_ci_ops().ci_id(ci) != 2) return 0;
    const uint32_t n = std::min<uint32_t>(capacity, uint32_t(it->second.size()));
    std::copy(it->second.begin(), it->second.begin() + n, buffer);
    *cursor = n;
    return int32_t(n);
}

struct Preheat : ::testing::Test {
    ki_maint_ci_ops ops;
    void SetUp() override {
        install_recorders(true);
        {
            std::lock_guard<std::mutex> l(gLock);
            gTouched.clear(), gReads.clear(), gGroupIds.clear();
        }
        ops = ki_default_maint_ops();
        ops.preheat = record_preheat;
        ops.append_oids = record_append;
        ki_set_maint_ops(&ops);
    }
    void TearDown() override {
        ki_set_maint_ops(nullptr);
        (void)ki_set_power_state(0);
        remove_recorders();
    }
};

// The test volume lacks capability 0x4, so its index has flag bit 11, under which pre-caching
// does nothing; the tests that pre-cache clear it.
void allow_precaching(BulkIndex &b) { b.index->set_flag(kKIFlagNoCap4, false); }

// Runs every queue the pre-caching passes until nothing is left.
void settle(BulkIndex &b) {
    _KIStartPreheatScheduler(b.index);
    for (int round = 0; round < 400; ++round) {
        for (int slot : {kKIQueueHold, kKIQueueSetAttributes, kKIQueueFlush, kKIQueuePreheat})
            b.drain(slot);
        bool idle = true;
        for (int slot : {kKIQueueHold, kKIQueueSetAttributes, kKIQueueFlush, kKIQueuePreheat})
            idle = idle && ki_workqueue_pending(b.index->workqueues.queues[slot]) == 0;
        if (idle) return;
    }
}

struct Done {
    std::atomic<int> calls{0};
    static void once(void *c) { static_cast<Done *>(c)->calls++; }
};

KIUserCtxRef user_with_language(const char *language) {
    TSStringRef l = TSStringCreateWithCString(nullptr, language, kTSStringEncodingUTF8);
    const void *values[] = {l};
    TSArrayRef languages = TSArrayCreate(nullptr, values, 1, &kTSTypeArrayCallBacks);
    QVCredential c{};
    c.group_count = 1;
    KIUserCtxRef u = KIUserCtxCreate(nullptr, 1, nullptr, nullptr, nullptr, nullptr, c, nullptr,
                                     languages, nullptr, nullptr);
    TSRelease(languages);
    TSRelease(l);
    return u;
}

TEST_F(Preheat, TouchesNewestLiveThenSyncThenLiveAndCachesTheLocale) {
    BulkIndex b;
    std::atomic<int> begins{0}, ends{0};
    static std::atomic<int> *sBegins, *sEnds;
    sBegins = &begins, sEnds = &ends;
    b.host.callbacks.activityBegin = [](void *) { (*sBegins)++; };
    b.host.callbacks.activityEnd = [](void *) { (*sEnds)++; };
    KIUserCtxRef user = user_with_language("sv");
    ASSERT_NE(user, nullptr);
    KIPreHeatIndex(b.index, user);
    TSRelease(user);  // the request keeps its own reference
    {
        std::lock_guard<std::mutex> l(gLock);
        EXPECT_TRUE(gTouched.empty()) << "ran before the preheat root was let go";
    }
    settle(b);
    {
        std::lock_guard<std::mutex> l(gLock);
        EXPECT_EQ(gTouched, (std::vector<uint32_t>{2, 1, 2, 1, 2}));
    }
    EXPECT_EQ(begins.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    icu_locale *loc = _icu_locale_create("sv");
    ASSERT_NE(loc, nullptr);
    bool built = false;
    for (auto &r : loc->rules) built = built || r.load() != nullptr;
    EXPECT_TRUE(built);
    icu_locale_release(loc);
}

TEST_F(Preheat, GivenSetOverTheLimitFallsBackToTheInitialPass) {
    struct Case {
        uint32_t power, count;
        bool fallsBack;
    };
    const Case cases[] = {{0, kPreheatLimit, false},
                          {0, kPreheatLimit + 1, true},
                          {kKIPowerOnBattery, kPreheatLimitOnBattery, false},
                          {kKIPowerOnBattery, kPreheatLimitOnBattery + 1, true}};
    for (const Case &c : cases) {
        ASSERT_EQ(ki_set_power_state(c.power), 0);
        BulkIndex b;
        allow_precaching(b);
        RLEOIDMutableArrayRef ids = RLEOIDArrayCreateMutable(nullptr, 0);
        std::vector<oid_t> range(c.count);
        for (uint32_t i = 0; i < c.count; ++i) range[i] = 1u << 30 | i;  // above every stored id
        RLEOIDArrayAddSortedOids(ids, range.data(), TSIndex(range.size()));
        kitest::LogCapture log(LOG_PATH, kKILogInfo);
        Done done;
        _KIPreHeatPermissions(b.index, ids, nullptr, Done::once, &done);
        TSRelease(ids);
        settle(b);
        EXPECT_EQ(done.calls.load(), 1) << c.count;
        EXPECT_EQ(log.contains("exceeded limit, falling back to default"), c.fallsBack) << c.count;
        EXPECT_EQ(log.contains("Done with"), c.fallsBack) << c.count;
        EXPECT_EQ(log.contains(" items took"), !c.fallsBack) << c.count;
    }
}

std::vector<uint32_t> groups_read() {
    std::lock_guard<std::mutex> l(gLock);
    std::vector<uint32_t> groups;
    for (auto [g, id] : gReads)
        if (groups.empty() || groups.back() != g) groups.push_back(g);
    return groups;
}

TEST_F(Preheat, InitialPassVisitsTheGroupsInOrder) {
    struct Case {
        bool flagBit3;
        std::vector<uint32_t> groups;
    };
    const Case cases[] = {
        {false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18}},
        {true, {0, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> l(gLock);
            gReads.clear();
        }
        BulkIndex b;
        allow_precaching(b);
        b.index->set_flag(kKIFlagOption1, c.flagBit3);
        Done done;
        _KIPreHeatPermissions(b.index, nullptr, nullptr, Done::once, &done);
        settle(b);
        EXPECT_EQ(done.calls.load(), 1);
        EXPECT_EQ(groups_read(), c.groups) << c.flagBit3;
        std::lock_guard<std::mutex> l(gLock);
        // Each group reads the live set newest first, then the sync set newest first.
        ASSERT_GE(gReads.size(), 4u);
        EXPECT_EQ(gReads[0].second, 2u);
        EXPECT_EQ(gReads[1].second, 1u);
        EXPECT_EQ(gReads[2].second, 2u);
        EXPECT_EQ(gReads[3].second, 1u);
    }
}

TEST_F(Preheat, CacheIsWarmAfterThePass) {
    BulkIndex b;
    allow_precaching(b);
    std::vector<oid_t> items;
    for (int i = 0; i < 40; ++i) {
        const uint64_t oid = b.item("f" + std::to_string(i));
        ASSERT_NE(oid, 0u);
        items.push_back(oid);
        b.store_object(oid, "t");
    }
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    QVCredential c{};
    c.group_count = 1;
    KIUserCtxRef user = KIUserCtxCreate(nullptr, 1, nullptr, nullptr, nullptr, allowed, c, denied,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    {
        std::lock_guard<std::mutex> l(gLock);
        gGroupIds[0] = std::vector<uint64_t>(items.begin(), items.end());
    }
    // The given form and the initial pass each leave the cache warm for the same items.
    for (bool given : {true, false}) {
        RLEOIDArrayRemoveOids(allowed, items.data(), TSIndex(items.size()));
        RLEOIDArrayRemoveOids(denied, items.data(), TSIndex(items.size()));
        RLEOIDMutableArrayRef ids = RLEOIDArrayCreateMutable(nullptr, 0);
        RLEOIDArrayAddOids(ids, items.data(), TSIndex(items.size()));
        Done done;
        _KIPreHeatPermissions(b.index, given ? ids : nullptr, user, Done::once, &done);
        TSRelease(ids);
        for (int k = 0; k < 100 && done.calls.load() == 0; ++k) settle(b);  // slow under load
        ASSERT_EQ(done.calls.load(), 1);
        uint32_t h0 = 0, hm = 0, m0 = 0, mm = 0, h1 = 0, m1 = 0;
        ASSERT_TRUE(KIGetPermCacheStatistics(&h0, &hm, &m0, &mm));
        std::vector<char> verdicts(items.size(), 1);
        ki::PermissionIndex p{b.index->psid, b.index->dirFd, true};
        ASSERT_EQ(ki::checkAccessForOIDs(items.size(), items.data(), verdicts.data(), user, &p,
                                         nullptr, false, false),
                  0);
        ASSERT_TRUE(KIGetPermCacheStatistics(&h1, &hm, &m1, &mm));
        EXPECT_EQ(h1 - h0, items.size()) << (given ? "given" : "initial");
        EXPECT_EQ(m1 - m0, 0u) << (given ? "given" : "initial");
        for (char v : verdicts) EXPECT_EQ(v, 0);
    }
    TSRelease(user);
    TSRelease(allowed);
    TSRelease(denied);
}

// A chain cancelled while it waits on one of its queues still calls its completion once and
// gives back its hold token. The hold queue and Set Attributes share one serial scheduler, so the
// Set Attributes step is held by suspending that queue alone, and cancelled by cancelling it.
TEST_F(Preheat, CancelAtEachStepCompletesOnce) {
    struct Case {
        const char *step;
        bool given;
        int blockedSlot;  // the queue kept busy while the index closes (-1: the Preheat root)
    };
    const Case cases[] = {
        {"given, hold", true, kKIQueueHold},
        {"given, Set Attributes", true, kKIQueueSetAttributes},
        {"given, Preheat", true, -1},
        {"initial, hold", false, kKIQueueHold},
        {"initial, Set Attributes", false, kKIQueueSetAttributes},
        {"initial, Flush", false, kKIQueueFlush},
        {"initial, Preheat", false, -1},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> l(gLock);
            gGroupIds.clear();
            gGroupIds[0] = {5, 6, 7};  // the initial pass reaches Preheat
        }
        auto b = std::make_unique<BulkIndex>();
        allow_precaching(*b);
        static std::atomic<int> taken;
        taken = 0;
        b->host.callbacks.takeHold = [](void *, const char *, int, const char *) {
            return uint32_t(++taken);
        };
        std::promise<void> release, entered;
        std::shared_future<void> gate = release.get_future().share();
        struct Block {
            std::shared_future<void> gate;
            std::promise<void> *entered;
        };
        ki_dispatch_queue_t setAttributes = nullptr;
        if (c.blockedSlot == kKIQueueSetAttributes) {
            setAttributes =
                ki_workqueue_get_dispatch_queue(b->index->workqueues.queues[kKIQueueSetAttributes]);
            ki_dispatch_suspend(setAttributes);
        } else if (c.blockedSlot >= 0) {
            ki_enqueue_work(
                b->index->workqueues.queues[c.blockedSlot],
                [](void *p, Boolean) {
                    auto *k = static_cast<Block *>(p);
                    k->entered->set_value();
                    k->gate.wait();
                    delete k;
                },
                new Block{gate, &entered});
            entered.get_future().wait();
        }
        RLEOIDMutableArrayRef ids = RLEOIDArrayCreateMutable(nullptr, 0);
        RLEOIDArrayAddOid(ids, 5);
        Done done;
        _KIPreHeatPermissions(b->index, c.given ? ids : nullptr, nullptr, Done::once, &done);
        TSRelease(ids);
        if (setAttributes) {
            // The hold step has passed once the next one waits; that queue is then cancelled.
            ki_workqueue *q = b->index->workqueues.queues[kKIQueueSetAttributes];
            for (int i = 0; i < 4000 && ki_workqueue_pending(q) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(ki_workqueue_pending(q), 1u) << c.step;
            EXPECT_EQ(done.calls.load(), 0) << c.step;
            ki_workqueue_cancel(q);
            ki_dispatch_resume(setAttributes);
            for (int i = 0; i < 4000 && ki_workqueue_pending(q) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(done.calls.load(), 1) << c.step;
            b->close();
        } else {
            if (c.blockedSlot != kKIQueueHold) {  // let the chain pass hold and Set Attributes
                for (int i = 0; i < 3; ++i) {
                    b->drain(kKIQueueHold);
                    b->drain(kKIQueueSetAttributes);
                    if (c.blockedSlot != kKIQueueFlush) b->drain(kKIQueueFlush);
                }
            }
            EXPECT_EQ(done.calls.load(), 0) << c.step;
            std::thread closer([&] { b->close(); });
            release.set_value();  // the blocker ends; the close runs what waits behind it cancelled
            closer.join();
        }
        EXPECT_EQ(done.calls.load(), 1) << c.step;
        EXPECT_EQ(b->holdsDropped.load(), taken.load()) << c.step;
    }
}

// On battery the initial pass also hands the host a deferred copy, as a ticket: run while the
// index is open, the copy makes a pass of its own under its own hold token (a second run finds
// nothing); never run, the copy is freed when the index closes, and a run after the close does
// nothing (under ASan: no use of the freed index, no leak).
TEST_F(Preheat, ADeferredPassLivesUntilTheHostRunsItOrTheIndexCloses) {
    ASSERT_EQ(ki_set_power_state(kKIPowerOnBattery), 0);
    KIUserCtxRef user = user_with_language("en");
    ASSERT_NE(user, nullptr);
    const TSIndex userRefs = TSGetRetainCount(user);
    for (bool runWhileOpen : {true, false}) {
        SCOPED_TRACE(runWhileOpen ? "run while open" : "never run");
        static std::vector<KIIndexClosure> handed;  // the records are valid for the call: copied
        static std::atomic<int> taken;
        handed.clear();
        taken = 0;
        auto b = std::make_unique<BulkIndex>();
        allow_precaching(*b);
        b->host.callbacks.takeHold = [](void *, const char *, int, const char *) {
            return uint32_t(++taken);
        };
        b->host.callbacks.run = [](void *, int one, const KIIndexClosure *closure) {
            EXPECT_EQ(one, 1);
            handed.push_back(*closure);
        };
        kitest::LogCapture log(LOG_PATH, kKILogInfo);
        Done done;
        _KIPreHeatPermissions(b->index, nullptr, user, Done::once, &done);
        settle(*b);
        EXPECT_EQ(done.calls.load(), 1);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(ki_host_closures_pending(b->index), 1u);
        EXPECT_GT(TSGetRetainCount(user), userRefs) << "the copy keeps the user";
        if (runWhileOpen) {
            handed[0].function(handed[0].argument);
            handed[0].function(handed[0].argument);
            for (int k = 0; k < 100 && log.count("Done with") < 2; ++k) settle(*b);
            EXPECT_EQ(log.count("Done with"), 2u) << log.text();
            EXPECT_EQ(ki_host_closures_pending(b->index), 0u);
        }
        b->close();
        EXPECT_EQ(b->holdsDropped.load(), taken.load());
        EXPECT_EQ(TSGetRetainCount(user), userRefs) << "the copy let the user go";
        handed[0].function(handed[0].argument);  // after the close
        EXPECT_EQ(log.count("Done with"), runWhileOpen ? 2u : 1u);
    }
    TSRelease(user);
}

// Items the store reports missing are deleted only when the volume confirms them gone.
TEST_F(Preheat, MissingItemsNeedTheVolumeToConfirm) {
    for (bool volumeThere : {true, false}) {
        BulkIndex b;
        allow_precaching(b);
        const uint64_t gone = b.item("gone"), kept = b.item("kept");
        ASSERT_NE(gone, 0u);
        b.store_object(gone, "g");
        b.store_object(kept, "k");
        ASSERT_EQ(unlink(b.host.volumeDir.path("gone").c_str()), 0);
        if (!volumeThere) KIPersistentIDStoreClose(b.host.psid);
        QVCredential c{};
        c.group_count = 1;
        KIUserCtxRef user = KIUserCtxCreate(nullptr, 1, nullptr, nullptr, nullptr, nullptr, c,
                                            nullptr, nullptr, nullptr, nullptr);
        RLEOIDMutableArrayRef ids = RLEOIDArrayCreateMutable(nullptr, 0);
        const oid_t both[] = {oid_t(std::min(gone, kept)), oid_t(std::max(gone, kept))};
        RLEOIDArrayAddSortedOids(ids, both, 2);
        Done done;
        _KIPreHeatPermissions(b.index, ids, user, Done::once, &done);
        TSRelease(ids);
        settle(b);
        b.drain_all();
        EXPECT_EQ(done.calls.load(), 1);
        EXPECT_EQ(b.has_object(gone), !volumeThere) << volumeThere;
        EXPECT_TRUE(b.has_object(kept));
        TSRelease(user);
    }
}

TEST_F(Preheat, FlagBit11WithoutBit3CompletesAtOnce) {
    BulkIndex b;
    b.index->set_flag(kKIFlagNoCap4, true);
    b.index->set_flag(kKIFlagOption1, false);
    Done done;
    _KIPreHeatPermissions(b.index, nullptr, nullptr, Done::once, &done);
    EXPECT_EQ(done.calls.load(), 1);
    settle(b);
    std::lock_guard<std::mutex> l(gLock);
    EXPECT_TRUE(gReads.empty());
}

TEST_F(Preheat, NextGroupSkips17AndJumpsTo7) {
    const struct {
        uint32_t group;
        bool flag;
        uint32_t next;
    } cases[] = {{0, false, 1}, {0, true, 7}, {16, false, 18}, {7, true, 8}, {18, false, 19}};
    for (auto c : cases) EXPECT_EQ(ki_preheat_next_group(c.group, c.flag), c.next) << c.group;
}

}  // namespace
