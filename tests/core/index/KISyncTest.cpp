// Sync of an index: the callback order of each mode, the skip of a clean index, a sync owed a
// shadow step, failures that keep the journal and the remappings, low space, the overlay bytes,
// the delayed and forced forms, and many writers syncing at once.
#include "core/index/KISync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OpenIndexFixture.h"
#include "UpdateTestUtil.h"
#include "core/index/QueryTestUtil.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIFlush.h"
#include "core/index/KIJournal.h"
#include "core/index/KIProperties.h"
#include "core/index/KIRemap.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "support/TestLog.h"

namespace {

using indextest::OpenIndex;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

std::mutex gTraceLock;
std::vector<std::string> gTrace;
void record(const char *name) {
    std::lock_guard<std::mutex> l(gTraceLock);
    gTrace.emplace_back(name);
}

struct Sync : OpenIndex {
    std::atomic<int> willSyncs{0}, synceds{0};
    KIIndexCounts lastCounts{};
    void SetUp() override {
        OpenIndex::SetUp();
        host.callbacks.willSyncStore = [](void *c, KIIndexCounts) {
            static_cast<Sync *>(c)->willSyncs++;
        };
        host.callbacks.synced = [](void *c, int, KIIndexCounts counts) {
            static_cast<Sync *>(c)->lastCounts = counts;
            static_cast<Sync *>(c)->synceds++;
        };
        ki::testing::gSyncCallbackTrace = record;
        clear_trace();
    }
    void TearDown() override {
        ki::testing::gSyncCallbackTrace = nullptr;
        ki::testing::gSyncInjectError.store(0);
        OpenIndex::TearDown();
    }
    static void clear_trace() {
        std::lock_guard<std::mutex> l(gTraceLock);
        gTrace.clear();
    }
    static std::vector<std::string> trace() {
        std::lock_guard<std::mutex> l(gTraceLock);
        return gTrace;
    }
    // One full sync run here, as the Flush queue runs it.
    void full_sync(bool force = false, fd_ptr *journal = nullptr) {
        ki_sync_ctx *r = ki_sync_request_create(index);
        r->force = force;
        r->journal = journal;
        syncIndex(r, false);
    }
    uint8_t state() { return ki::testing::index_state_record(index).state(); }
    void store_item(uint64_t oid) {
        db_obj *o = db_create_obj(index->store, 64);
        o->oid = oid;
        ASSERT_EQ(db_store_obj(index->store, o, 0), 0);
        db_release_obj(o);
    }
};

using Trace = std::vector<std::string>;

TEST_F(Sync, EachModeCallsTheStoreInTheBulkOrder) {
    struct Case {
        const char *mode;
        std::function<void(Sync &)> run;
        Trace expected;
        uint8_t state;  // of the record afterwards
    };
    const Case cases[] = {
        {"full",
         [](Sync &t) { t.full_sync(true); },
         {"lock", "sync", "commit sync", "shadow", "post shadow", "commit shadow", "unlock"},
         kKIIndexStateClean},
        {"forced",
         [](Sync &t) { EXPECT_TRUE(ki_flush_and_sync_index(t.index)); },
         {"lock", "sync", "commit sync", "shadow", "post shadow", "commit shadow", "unlock"},
         kKIIndexStateClean},
        {"fast",
         [](Sync &t) { doFastFlushIndex(t.index); },
         {"lock", "sync", "commit sync", "unlock"},
         kKIIndexStateFastFlush},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        store_item(5000 + (&c - cases));
        clear_trace();
        c.run(*this);
        EXPECT_EQ(trace(), c.expected);
        EXPECT_EQ(state(), c.state);
        EXPECT_FALSE(index->unavailable.load());
    }
    // The close: close mode, the record at fast flush for every unclean part.
    store_item(6000);
    clear_trace();
    ASSERT_EQ(KICloseIndex(index), 0);
    index = nullptr;
    EXPECT_EQ(trace(), (Trace{"lock", "sync", "commit sync", "unlock"}));
    EXPECT_EQ(dir.read("tmp.kestrum.state")[1], kKIIndexStateFastFlush);
    ASSERT_GE(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    EXPECT_EQ(db_get_obj(index->store, 6000, nullptr), 0);
}

TEST_F(Sync, TheFirstSyncOfAFreshIndexWithNothingWrittenCleansIt) {
    // A created index is marked dirty with every part clean: its first commit still has to move
    // the whole index on, or the clean move after the shadow step is refused.
    const std::pair<const char *, std::function<bool(KIRef)>> modes[] = {
        {"full",
         [](KIRef one) {
             syncIndex(ki_sync_request_create(one), false);
             return !one->unavailable.load();
         }},
        {"forced", [](KIRef one) { return ki_flush_and_sync_index(one); }},
    };
    for (const auto &[mode, run] : modes) {
        SCOPED_TRACE(mode);
        kitest::ScratchDir where("kisyncfresh");
        indextest::Host other;
        KIRef one = nullptr;
        ASSERT_EQ(other.create(where.path(), &one), 1) << _KIGetErrorString();
        EXPECT_TRUE(run(one));
        EXPECT_FALSE(one->unavailable.load());
        EXPECT_EQ(ki::testing::index_state_record(one).state(), kKIIndexStateClean);
        EXPECT_EQ(KICloseIndex(one), 0);
    }
}

TEST_F(Sync, TheSyncCountFollowsTheJournalsAndComesBackAtOpen) {
    // Each new journal moves the count past its number: three of them, each detached in turn.
    std::vector<int> numbers;
    for (int round = 0; round < 3; ++round) {
        const int32_t before = index->syncCount.load();
        ASSERT_NE(getJournalFd(index, true, false), nullptr);
        EXPECT_GT(index->syncCount.load(), before);
        numbers.push_back(index->syncCount.load() - 1);
        if (fd_ptr *detached = getJournalFd(index, true, true)) fd_release(detached);
    }
    const int32_t count = index->syncCount.load();
    EXPECT_EQ(count, numbers.back() + 1);
    full_sync(true);
    TSTypeRef stored = ki_copy_property(index, TSSTR("kQVSIndexSyncCount"));
    ASSERT_NE(stored, nullptr);
    int32_t value = 0;
    EXPECT_TRUE(TSNumberGetValue(static_cast<TSNumberRef>(stored), kTSNumberSInt32Type, &value));
    TSRelease(stored);
    EXPECT_EQ(value, count);
    // With the journals gone only the property can give the count back.
    reopen([&] {
        for (int n : numbers)
            (void)unlinkat(dir.fd(), ("journalAttr." + std::to_string(n)).c_str(), 0);
    });
    EXPECT_GE(index->syncCount.load(), count);
}

TEST_F(Sync, ACleanIndexSkipsTheSyncAndWritesNothingUnlessForced) {
    full_sync(true);
    ASSERT_EQ(state(), kKIIndexStateClean);
    const auto before = indextest::snapshot(dir);
    clear_trace();
    willSyncs = synceds = 0;
    lastCounts.counts[0] = 99;
    kitest::LogCapture log(LOG_STATE, kKILogInfo);
    full_sync(false);
    EXPECT_TRUE(log.contains("clean -- skip sync")) << log.text();
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(willSyncs.load(), 1);
    EXPECT_EQ(synceds.load(), 1);
    for (uint64_t v : lastCounts.counts) EXPECT_EQ(v, 0u);
    EXPECT_EQ(indextest::snapshot(dir), before) << "a skipped sync writes nothing";
    EXPECT_GT(index->lastSyncTime, 0);

    full_sync(true);
    EXPECT_EQ(trace().front(), "lock") << "a forced sync of a clean index runs";
}

TEST_F(Sync, ASyncOwedAShadowStepIsCanceledAndTheIndexStaysAvailable) {
    store_item(7000);
    ASSERT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateNeedsShadow), 0);
    full_sync(true);
    EXPECT_EQ(trace(), (Trace{"lock", "sync", "unlock"}));
    EXPECT_FALSE(index->unavailable.load());
    EXPECT_EQ(counts.unavailable.load(), 0);
    EXPECT_EQ(state(), kKIIndexStateNeedsShadow);
}

// A retired remapping that waits for its file to go with a committed sync.
void add_exhausted_remapping(KIRef index, const kitest::ScratchDir &dir, uint64_t number) {
    auto *context = static_cast<DocIDRemappingContext *>(calloc(1, sizeof(DocIDRemappingContext)));
    ContentIndexRemappingRef r = CIRemappingCreateWithContext(nullptr, 0, context);
    ASSERT_NE(r, nullptr);
    CIRemappingSetNumber(r, number);
    ASSERT_TRUE(dir.write("remapping" + std::to_string(number), kitest::Bytes{0}));
    KIMutexLock lk(schlock);
    if (!index->exhaustedRemappings)
        index->exhaustedRemappings = new std::vector<ContentIndexRemappingRef>;
    index->exhaustedRemappings->push_back(r);
}

TEST_F(Sync, ACommittedSyncDeletesJournalAndRetiredRemappingsAFailedOneKeepsThem) {
    struct Case {
        int error;  // injected into the store's sync step, 0 none
        bool kept, unavailable, hostTold;
    };
    const Case cases[] = {
        {0, false, false, false},
        {5, true, true, true},
        {28, true, true, false},  // low space goes to the notification, not the unavailable slot
        {kKICanceledError, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        kitest::ScratchDir where("kisyncfail");
        indextest::Host other;
        other.callbacks = host.callbacks;
        KIRef one = nullptr;
        ASSERT_EQ(other.create(where.path(), &one), 1) << _KIGetErrorString();
        counts.unavailable = 0;
        ASSERT_TRUE(where.write("journalAttr.1", kitest::Bytes{1, 2, 3}));
        fd_ptr *journal = fd_create(where.fd(), "journalAttr.1", O_RDWR);
        ASSERT_NE(journal, nullptr);
        add_exhausted_remapping(one, where, 3);
        ki::testing::gSyncInjectError.store(c.error);
        ki_sync_ctx *r = ki_sync_request_create(one);
        r->force = true;
        r->journal = journal;
        syncIndex(r, false);
        ki::testing::gSyncInjectError.store(0);
        EXPECT_EQ(where.exists("journalAttr.1"), c.kept);
        EXPECT_EQ(where.exists("remapping3"), c.kept);
        {
            KIMutexLock lk(schlock);
            EXPECT_EQ(one->exhaustedRemappings != nullptr, c.kept);
        }
        EXPECT_EQ(one->unavailable.load(), c.unavailable);
        EXPECT_EQ(counts.unavailable.load(), c.hostTold ? 1 : 0);
        EXPECT_EQ(KICloseIndex(one), 0);
    }
}

// Headers stand in for content indexes: the overlay writer only asks each for its id.
struct FakeLists {
    std::vector<_ContentIndexHeader> heads;
    std::vector<ContentIndexRef> syncItems, liveItems;
    ContentIndexList syncSet{}, liveSet{};
    FakeLists(std::vector<uint32_t> syncIds, std::vector<uint32_t> liveIds) {
        heads.resize(syncIds.size() + liveIds.size());
        size_t n = 0;
        for (auto *ids : {&syncIds, &liveIds})
            for (uint32_t id : *ids) {
                heads[n] = _ContentIndexHeader{};
                heads[n].magic = kContentIndexMagic;
                heads[n].version = 95;
                heads[n].id = id;
                (ids == &syncIds ? syncItems : liveItems).push_back(&heads[n]);
                ++n;
            }
        syncSet = {syncItems.data(), uint32_t(syncItems.size()), uint32_t(syncItems.size()), -1};
        liveSet = {liveItems.data(), uint32_t(liveItems.size()), uint32_t(liveItems.size()), -1};
    }
};

TEST(SyncOverlay, PendingPositionsAndMovesHaveTheirBytes) {
    kitest::ScratchDir dir("kioverlay");
    FakeLists lists({10, 11, 12, 13}, {20});
    // Positions 1 and 3 of the sync set, none of the live set, no moves.
    ASSERT_EQ(ki_write_overlay_file(dir.fd(), &lists.syncSet, &lists.liveSet, {10, 12}, nullptr),
              0);
    EXPECT_EQ(dir.read("dirStore.overlay"), (kitest::Bytes{1, 3, 0, 0}));

    // Directory 300 moved from below 5 to below 7: positions in form A, then the move.
    DirectoryOverlayRef overlay = createOverlayTree();
    ASSERT_NE(overlay, nullptr);
    const uint64_t oldPath[] = {300, 5, 2};
    const uint64_t newParent[] = {7, 2};
    ASSERT_EQ(directoryOverlayMoveDirectory(overlay, 3, oldPath, 2, newParent), 0);
    ASSERT_EQ(ki_write_overlay_file(dir.fd(), &lists.syncSet, &lists.liveSet, {20}, overlay), 0);
    EXPECT_EQ(dir.read("dirStore.overlay"), (kitest::Bytes{0, 1, 0, 2, 0xAC, 0x02, 5, 1, 7}));
    releaseOverlayTree(overlay);
}

TEST_F(Sync, DelayedFormsPassTheQueuesAndMissingStoresQueueNothing) {
    ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    store_item(9100);
    clear_trace();
    ASSERT_TRUE(KISyncIndex(index));
    ASSERT_TRUE(eventually([&] { return trace().size() >= 7; }));
    EXPECT_EQ(state(), kKIIndexStateClean);
    store_item(9101);
    clear_trace();
    ASSERT_TRUE(KISyncIndexForLikelyShutdown(index));
    ASSERT_TRUE(eventually([&] { return trace().size() >= 4; }));
    EXPECT_TRUE(eventually([&] { return state() == kKIIndexStateFastFlush; }));
    // The vacuum form on a clean index checks merges and syncs nothing.
    full_sync(true);
    clear_trace();
    const int before = synceds.load();
    ASSERT_TRUE(KISyncIndexVaccuumIfNeeded(index));
    ASSERT_TRUE(KISyncIndex(index));  // its skip is reported after the vacuum form's steps
    ASSERT_TRUE(eventually([&] { return synceds.load() > before; }));
    EXPECT_TRUE(trace().empty()) << "a clean index is not synced";

    // Without stores nothing is queued.
    datastore_info *store = index->store;
    index->store = nullptr;
    EXPECT_FALSE(KISyncIndex(index));
    EXPECT_FALSE(KISyncIndexForLikelyShutdown(index));
    EXPECT_FALSE(KISyncIndexVaccuumIfNeeded(index));
    EXPECT_FALSE(_KIFlushAndSyncIndex(index));
    index->store = store;
}

TEST_F(Sync, AForcedSyncThatFailsAnswersFalseAndMakesTheIndexUnavailable) {
    store_item(9200);
    ki::testing::gSyncInjectError.store(5);
    EXPECT_FALSE(_KIFlushAndSyncIndex(index));
    EXPECT_TRUE(index->unavailable.load());
    ki::testing::gSyncInjectError.store(0);
}

TEST_F(Sync, RecoveryCompletionWaitsForACommittedSync) {
    // A recovery copy held by the index, its reimports handed over.
    auto give_copy = [](KIRef one, const kitest::ScratchDir &where) {
        one->recoveryStore = db_create_datastore(one->dirFd, "store.db.recover", 0x2100, false);
        ASSERT_NE(one->recoveryStore, nullptr);
        ASSERT_TRUE(where.write(".store.db.recover", kitest::Bytes{1}));
        one->pendingRecoverySync.store(true);
    };
    {
        kitest::ScratchDir where("kisyncrec");
        indextest::Host other;
        KIRef one = nullptr;
        ASSERT_EQ(other.create(where.path(), &one), 1) << _KIGetErrorString();
        give_copy(one, where);
        ki::testing::gSyncInjectError.store(5);
        ki_sync_ctx *r = ki_sync_request_create(one);
        syncIndex(r, false);
        ki::testing::gSyncInjectError.store(0);
        EXPECT_TRUE(where.exists("store.db.recover")) << "the copy outlives a failed sync";
        EXPECT_TRUE(where.exists(".store.db.recover"));
        EXPECT_NE(one->recoveryStore, nullptr);
        EXPECT_EQ(KICloseIndex(one), 0);
    }
    give_copy(index, dir);
    kitest::LogCapture log(LOG_GENERAL, kKILogDebug);
    full_sync(false);
    EXPECT_FALSE(dir.exists("store.db.recover"));
    EXPECT_FALSE(dir.exists(".store.db.recover"));
    EXPECT_EQ(index->recoveryStore, nullptr);
    EXPECT_TRUE(log.contains("Recovery Complete!")) << log.text();
}

}  // namespace

namespace {

// A thread that ends the process when the work it watches does not finish in time: a deadlock
// fails the run instead of hanging it.
struct Watchdog {
    std::atomic<bool> done{false};
    std::thread thread;
    explicit Watchdog(int seconds) {
        thread = std::thread([this, seconds] {
            for (int i = 0; i < seconds * 10 && !done.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done.load()) {
                fprintf(stderr, "deadlock watchdog: no progress in %d seconds\n", seconds);
                abort();
            }
        });
    }
    ~Watchdog() {
        done.store(true);
        thread.join();
    }
};

TEST_F(Sync, WritersAndSyncersTogetherLoseNoCommittedUpdate) {
    kitest::QuietLog quiet;
    ki::testing::gSyncCallbackTrace = nullptr;
    ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    constexpr int kWriters = 16, kPerWriter = 20;
    constexpr int kSyncers = 4;
    Watchdog watchdog(240);
    std::atomic<bool> stop{false};
    std::vector<std::thread> syncers;
    for (int s = 0; s < kSyncers; ++s)
        syncers.emplace_back([&, s] {
            while (!stop.load()) {
                switch (s % 3) {
                    case 0:
                        (void)KISyncIndex(index);
                        break;
                    case 1:
                        (void)KISyncIndexForLikelyShutdown(index);
                        break;
                    default:
                        (void)_KIFlushAndSyncIndex(index);
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int n = 0; n < kPerWriter; ++n) {
                const uint64_t oid = 10000 + uint64_t(w) * 100 + uint64_t(n);
                ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
                updatetest::Value attrs =
                    updatetest::dict({{"kQVItemContentTypeTree",
                                       updatetest::array({updatetest::str("public.item")})},
                                      {"kQVItemTitle", updatetest::str("tide")},
                                      {"kQVItemTextContent", updatetest::str("harbour tables")}});
                EXPECT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
            }
        });
    for (std::thread &t : writers) t.join();
    stop.store(true);
    for (std::thread &t : syncers) t.join();
    // Every update is applied and the delayed chains (Set Attributes, then Flush) have run;
    // then one forced sync commits them all.
    for (int queue : {kKIQueueSetAttributes, kKIQueueFlush, kKIQueueSetAttributes, kKIQueueFlush}) {
        std::promise<void> drained;
        ki_enqueue_work(
            index->workqueues.queues[queue],
            [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &drained);
        drained.get_future().wait();
    }
    ASSERT_TRUE(_KIFlushAndSyncIndex(index));
    EXPECT_FALSE(index->unavailable.load());
    EXPECT_EQ(db_get_obj(index->store, 10000, nullptr), 0) << "applied before the reopen";
    reopen();
    for (int w = 0; w < kWriters; ++w)
        for (int n = 0; n < kPerWriter; ++n)
            EXPECT_EQ(db_get_obj(index->store, 10000 + uint64_t(w) * 100 + uint64_t(n), nullptr), 0)
                << w << "/" << n;
}

// Forced syncs that flush every live set ahead run while a writer adds items: once the writer is
// done and a last sync committed, the reopened index answers every query as the model does.
struct SyncAhead : querytest::QueryIndex {
    uint64_t saved = gKIFlushAheadBytes.load();
    void SetUp() override {
        querytest::QueryIndex::SetUp();
        gKIFlushAheadBytes.store(0);
    }
    void TearDown() override {
        gKIFlushAheadBytes.store(saved);
        querytest::QueryIndex::TearDown();
    }
};

TEST_F(SyncAhead, ForcedSyncsAmidAWriterLoseNothing) {
    kitest::QuietLog quiet;
    Watchdog watchdog(240);
    add_items(40, 1);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (uint32_t round = 0; round < 12; ++round) add_items(25, 100 + round);
        written.store(true);
    });
    for (int syncs = 0; syncs < 3 || !written.load(); ++syncs) {
        ASSERT_TRUE(_KIFlushAndSyncIndex(index));
        ASSERT_FALSE(index->unavailable.load());
    }
    writer.join();
    ASSERT_TRUE(_KIFlushAndSyncIndex(index));
    reopen();
    for (const querytest::ModelRow &row : querytest::model_rows())
        EXPECT_EQ(run(row.query).oids, brute(row.pred)) << row.query;
}

// A forced sync of 30 items, with `count` items more applied on a thread of their own at each of
// the first `arrivals` early-flush swaps; it must commit, and the reopened index answers every
// query as the model does. Returns the number of swaps.
int sync_with_arrivals(SyncAhead *fixture, int arrivals, int count) {
    const uint64_t floor = gKIFlushAheadFloor.exchange(0);
    fixture->add_items(30, 7);
    static SyncAhead *self;
    static int swaps, upTo, items;
    self = fixture;
    swaps = 0;
    upTo = arrivals;
    items = count;
    ki::testing::gFlushAheadSwapped = [](ContentIndexPtr) {
        if (++swaps <= upTo)
            std::thread([] { self->add_items(items, uint32_t(7 + swaps)); }).join();
    };
    const bool synced = _KIFlushAndSyncIndex(fixture->index);
    ki::testing::gFlushAheadSwapped = nullptr;
    gKIFlushAheadFloor.store(floor);
    EXPECT_TRUE(synced);
    EXPECT_FALSE(fixture->index->unavailable.load());
    fixture->reopen();
    for (const querytest::ModelRow &row : querytest::model_rows())
        EXPECT_EQ(fixture->run(row.query).oids, fixture->brute(row.pred)) << row.query;
    return swaps;
}

// Items applied while an early flush writes are written out early as well: a second early flush
// takes them, so the sync, which holds the updates back, has no set left to write.
TEST_F(SyncAhead, WhatArrivesDuringAnEarlyFlushIsFlushedEarlyToo) {
    kitest::QuietLog quiet;
    Watchdog watchdog(120);
    EXPECT_EQ(sync_with_arrivals(this, 1, 12), 2)
        << "the first set, then the one filled during its flush";
}

// Items applied during the last early flush (and its write-back) are written out early by one
// more flush after the write-back, not by the sync that holds the updates back.
TEST_F(SyncAhead, WhatArrivesDuringTheLastEarlyFlushIsFlushedBeforeTheSync) {
    kitest::QuietLog quiet;
    Watchdog watchdog(120);
    EXPECT_EQ(sync_with_arrivals(this, 3, 4), 4)
        << "three early flushes, then the one after the write-back";
}

TEST_F(Sync, DamagedRemappingPropertiesAtOpenAreIgnoredNeverACrash) {
    kitest::QuietLog quiet;
    std::mt19937 rng(45);
    auto number = [](int64_t v) { return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v); };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        TSMutableDictionaryRef data = TSDictionaryCreateMutable(
            nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        TSMutableArrayRef list = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        TSMutableDictionaryRef meta = TSDictionaryCreateMutable(
            nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        TSNumberRef a = number(int64_t(rng() % 7)), b = number(int64_t(rng()));
        TSDictionarySetValue(meta, TSSTR("kIndexRemappingIndex"), a);
        TSDictionarySetValue(meta, TSSTR("kIndexRemappingBarrier"), b);
        TSArrayAppendValue(list, (round % 3) ? static_cast<TSTypeRef>(meta) : a);
        TSDictionarySetValue(data, TSSTR("kIndexRemappings"),
                             (round % 4) ? static_cast<TSTypeRef>(list) : b);
        TSDictionarySetValue(data, TSSTR("kIndexRemappingIndex"), b);
        // Its file: missing, empty, random or cut bytes.
        kitest::Bytes file(rng() % 96);
        for (uint8_t &x : file) x = uint8_t(rng());
        for (int n = 0; n < 7; ++n) ASSERT_TRUE(dir.write("remapping" + std::to_string(n), file));
        ki_set_property(index, TSSTR("kIndexRemappingData"),
                        (round == 5) ? static_cast<TSTypeRef>(a) : data, true, true);
        for (TSTypeRef v :
             {(TSTypeRef)data, (TSTypeRef)list, (TSTypeRef)meta, (TSTypeRef)a, (TSTypeRef)b})
            TSRelease(v);
        ASSERT_TRUE(_KIFlushAndSyncIndex(index));
        reopen();
        ASSERT_NE(index, nullptr);
    }
}

}  // namespace
