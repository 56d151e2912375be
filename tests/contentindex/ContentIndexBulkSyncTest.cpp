// Bulk sync of both lists with the object store's callbacks: the order they are called in, clean
// lists, cancels, gathering refusals, fast and close modes, a failing step, the step-by-step form,
// and crashes at every callback.
#include "ContentIndexFrontTestUtil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/storage/StorageSync.h"

namespace {

using namespace citest;
using Calls = std::vector<std::string>;

// Looks at both lists, as a sync gathers indexes from the sync list and the live list together.
bool all_valid(const Store &s) {
    for (const CIBulkList *l : {&s.sync, &s.live})
        for (uint32_t i = 0; i < l->count; ++i)
            if (!l->indexes[i]->valid) return false;
    return true;
}

// Reads four bytes at a byte offset of "indexState"; the tests use 4 for the clean generation and
// 8 for the shadowed one. A short read gives 0, which then shows up as a wrong value in the
// comparison.
uint32_t state_word(const Store &s, uint32_t at) {
    const kitest::Bytes bytes = s.at->read("indexState", at, 4);
    uint32_t v = 0;
    if (bytes.size() == 4) memcpy(&v, bytes.data(), 4);
    return v;
}

// A created store, synced once, with documents waiting in its live index.
void store_with_changes(Store &s) {
    // The first sync leaves the lists clean, so the three documents added after it are the only
    // changes that the next sync finds. Later tests look for them under the word "alpha". A failed
    // ASSERT here leaves this function, not the calling test.
    s.create();
    ASSERT_EQ(s.sync_all(), 0);
    add_docs(s.live.indexes[0], 3);
}

TEST(ContentIndexBulkSync, FullSyncCallsBackInOrder) {
    Store s;
    store_with_changes(s);
    Recorder rec;
    ASSERT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), 0);
    // "retire" comes between the commit of the data and the shadow, and it appears because there
    // are new documents. With clean lists the same sync leaves it out.
    const Calls expected = {"lock",   "sync",        "commit_sync",   "retire",
                            "shadow", "post_shadow", "commit_shadow", "unlock"};
    EXPECT_EQ(rec.calls, expected);
    ASSERT_EQ(rec.retired.size(), 1u);
    EXPECT_TRUE(CIDocCountsNonEmpty(&rec.retired[0]));
    // Both heads move to the shadowed state, although only the live index had new documents.
    for (const char *p : {"0.", "live.0."})
        EXPECT_EQ(head_state_of(s.fd(), p), kIndexShutDownStateShadowed) << p;
    EXPECT_TRUE(all_valid(s));
    // Synced documents survive a reopen from the heads.
    const uint32_t docs = s.live.indexes[0]->payloadCount;
    ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
    EXPECT_EQ(s.live.indexes[0]->payloadCount, docs);
}

TEST(ContentIndexBulkSync, CleanListsStillLockSyncCommitAndAdvanceBothGenerations) {
    Store s;
    s.create();
    ASSERT_EQ(s.sync_all(), 0);
    ASSERT_TRUE(_CIListsClean(&s.sync, &s.live));
    // Both generations are noted before the sync, as the sync updates them in place.
    const uint32_t clean = s.info.cleanGeneration, shadowed = s.info.shadowedGeneration;
    const kitest::Bytes heads[2] = {s.at->read("0.indexHead"), s.at->read("live.0.indexHead")};
    Recorder rec;
    ASSERT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), 0);
    // No "retire", since no documents were committed; the other steps still run.
    const Calls expected = {"lock",        "sync",          "commit_sync", "shadow",
                            "post_shadow", "commit_shadow", "unlock"};
    EXPECT_EQ(rec.calls, expected);
    EXPECT_EQ(s.info.cleanGeneration, clean + 1);
    EXPECT_EQ(s.info.shadowedGeneration, shadowed + 1);
    EXPECT_EQ(state_word(s, 4), clean + 1);  // rewritten "indexState"
    EXPECT_EQ(state_word(s, 8), shadowed + 1);
    // The heads stay the same byte for byte: for clean lists the new generations go into
    // "indexState" alone.
    EXPECT_EQ(s.at->read("0.indexHead"), heads[0]);
    EXPECT_EQ(s.at->read("live.0.indexHead"), heads[1]);
}

TEST(ContentIndexBulkSync, CancelBeforeTheWriteLeavesEverythingValid) {
    struct Case {
        const char *cancelAt;
        Calls calls;
    };
    // A cancel raised in "lock" still lets "sync" run, so both cases record the same calls. It
    // takes effect before "commit_sync", and the lock is still given back.
    const Case cases[] = {
        {"lock", {"lock", "sync", "unlock"}},
        {"sync", {"lock", "sync", "unlock"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cancelAt);
        Store s;
        store_with_changes(s);
        const uint32_t clean = s.info.cleanGeneration;
        KICancelFlag cancel;
        Recorder rec;
        rec.cancel = &cancel;
        rec.cancelAt = c.cancelAt;
        EXPECT_EQ(s.sync_all(kCISyncFull, rec.callbacks(), &cancel), kKICanceledError);
        EXPECT_EQ(rec.calls, c.calls);
        // This is where a cancel differs from a failing step, which leaves the gathered indexes
        // invalid.
        EXPECT_TRUE(all_valid(s));
        EXPECT_EQ(s.info.cleanGeneration, clean);
        // Nothing stays locked: the next sync runs through.
        cancel.clear();
        Recorder again;
        EXPECT_EQ(s.sync_all(kCISyncFull, again.callbacks(), &cancel), 0);
        EXPECT_EQ(again.calls.front(), "lock");
        EXPECT_EQ(again.calls.back(), "unlock");
        // One step up in total: the canceled sync did not count.
        EXPECT_EQ(s.info.cleanGeneration, clean + 1);
    }
    // A cancel value other than 1 does not cancel.
    Store s;
    store_with_changes(s);
    KICancelFlag two(2);
    EXPECT_EQ(s.sync_all(kCISyncFull, {}, &two), 0);
}

TEST(ContentIndexBulkSync, GatheringRefusesClosedAndShutDownIndexes) {
    struct Case {
        const char *what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*spoil)(ContentIndexPtr);
        int result;
    };
    const Case cases[] = {
        {"closed by a close sync", [](ContentIndexPtr ci) { ci->syncState = 1; }, EINVAL},
        {"shut down", [](ContentIndexPtr ci) { ci->valid = 0; }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        store_with_changes(s);
        // Only the live index is spoiled; the one in the sync list stays fit to be gathered.
        c.spoil(s.live.indexes[0]);
        Recorder rec;
        EXPECT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), c.result);
        // Gathering comes before the "lock" callback, so a refusal calls nothing and has nothing
        // to unlock.
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(s.sync.indexes[0]->valid, 1);
        // The live index still has three unsynced documents, yet the lists count as clean, because
        // an index that is closed or shut down is not considered.
        EXPECT_TRUE(_CIListsClean(&s.sync, &s.live));
        // Both fields are put back before the store goes out of scope, whichever of them the case
        // changed.
        s.live.indexes[0]->syncState = 0;
        s.live.indexes[0]->valid = 1;
    }
}

TEST(ContentIndexBulkSync, FastAndCloseModesLeaveHeadsInState2WithoutAShadow) {
    struct Case {
        uint32_t mode;
        uint32_t syncState;  // of the indexes afterwards
    };
    // Close mode commits in the same way as fast mode but leaves the index in the closing state,
    // in which a later sync would refuse to gather it.
    const Case cases[] = {{kCISyncFast, kCISyncStateNormal},
                          {kCISyncClose, kCISyncStateClosingPrepared}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Store s;
        store_with_changes(s);
        const uint32_t shadowed = s.info.shadowedGeneration;
        Recorder rec;
        ASSERT_EQ(s.sync_all(c.mode, rec.callbacks()), 0);
        // Neither "retire" nor any shadow step is called, and the commit reports itself as fast.
        const Calls expected = {"lock", "sync", "commit_sync(fast)", "unlock"};
        EXPECT_EQ(rec.calls, expected);
        EXPECT_EQ(head_state_of(s.fd(), "live.0."), kIndexShutDownStateFastFlush);
        EXPECT_EQ(s.live.indexes[0]->syncState, c.syncState);
        // The shadowed generation moves only with a shadow, so it has to stay as it was.
        EXPECT_EQ(s.info.shadowedGeneration, shadowed);
        EXPECT_TRUE(all_valid(s));
        // The update set waits in "indexUpdates" and comes back on open.
        const uint32_t docs = s.live.indexes[0]->payloadCount;
        ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
        EXPECT_EQ(s.live.indexes[0]->payloadCount, docs);
    }
}

TEST(ContentIndexBulkSync, AFailingStepInvalidatesTheGatheredIndexes) {
    struct Case {
        const char *fail;
        // A different code for each step, so the result of the sync shows that the error came from
        // this step and was passed on unchanged.
        int with;
        Calls calls;
    };
    // In each case the calls stop at the failing step, with "unlock" still following. A failed
    // "retire", for example, means that "shadow" is never reached.
    const Case cases[] = {
        {"retire", 5, {"lock", "sync", "commit_sync", "retire", "unlock"}},
        {"sync", 7, {"lock", "sync", "unlock"}},
        {"commit_sync", 9, {"lock", "sync", "commit_sync", "unlock"}},
        {"shadow", 4, {"lock", "sync", "commit_sync", "retire", "shadow", "unlock"}},
        {"post_shadow",
         6,
         {"lock", "sync", "commit_sync", "retire", "shadow", "post_shadow", "unlock"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        Store s;
        store_with_changes(s);
        Recorder rec;
        rec.fail = c.fail;
        rec.failWith = c.with;
        EXPECT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), c.with);
        EXPECT_EQ(rec.calls, c.calls);
        // Both indexes are invalidated, even the one in the sync list that had no new documents.
        EXPECT_EQ(s.sync.indexes[0]->valid, 0);
        EXPECT_EQ(s.live.indexes[0]->valid, 0);
        // The next open recovers from the shadow copies.
        EXPECT_GE(s.open(kTrustAndRecover), kCIOpenBulkClean);
        EXPECT_TRUE(all_valid(s));
    }
}

TEST(ContentIndexBulkSync, StepByStepHandsTheLastFileToTheCaller) {
    Store s;
    store_with_changes(s);
    Recorder rec;
    // The same steps as a full sync in one call, but here the caller drives them, in the order
    // sync, commit data, commit header, shadow, destroy.
    CISyncContextPtr c = _CISyncContextCreate(&s.info, &s.sync, &s.live, kCISyncFull, nullptr,
                                              rec.callbacks(), nullptr, nullptr);
    fd_ptr *file = nullptr;
    ASSERT_EQ(_CISyncContextSync(c, &file), 0);
    // The head file of the live index, the last one gathered, is handed back instead of being
    // finished inside the step.
    EXPECT_EQ(file, s.live.indexes[0]->headFile);
    CIDocCounts counts{};
    // Cleared so that the next check proves that the commit step sets it again and does not just
    // leave the old value.
    file = nullptr;
    ASSERT_EQ(_CISyncContextCommitData(c, &file, &counts), 0);
    EXPECT_EQ(file, s.live.indexes[0]->headFile);
    // The counts go to the caller through this argument, which is why "retire" is absent from the
    // calls below.
    EXPECT_TRUE(CIDocCountsNonEmpty(&counts));
    _CISyncContextCommitHeader(c);
    // Set to a real file so that the null afterwards shows that the shadow step cleared it.
    file = s.live.indexes[0]->headFile;
    ASSERT_EQ(_CISyncContextShadow(c, &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(_CISyncContextError(c), 0);
    _CISyncContextDestroy(c);
    // Destroying a null context is allowed.
    _CISyncContextDestroy(nullptr);
    const Calls expected = {"lock",        "sync",          "commit_sync", "shadow",
                            "post_shadow", "commit_shadow", "unlock"};
    EXPECT_EQ(rec.calls, expected);

    // A close context that fails gathering keeps its error in every step and calls nothing.
    s.live.indexes[0]->syncState = kCISyncStateClosingPrepared;
    Recorder none;
    // A context comes back even when gathering fails; the error is kept inside it, so the caller
    // has to ask for it or check the result of a step.
    c = _CICloseContextCreate(&s.info, &s.sync, &s.live, nullptr, none.callbacks());
    EXPECT_EQ(_CISyncContextError(c), EINVAL);
    // The null file pointer is not touched, as the step returns the stored error first.
    EXPECT_EQ(_CISyncContextSync(c, nullptr), EINVAL);
    EXPECT_EQ(_CISyncContextCommitData(c, nullptr, &counts), EINVAL);
    EXPECT_EQ(_CISyncContextShadow(c, nullptr), EINVAL);
    _CISyncContextDestroy(c);
    // Checked after the destroy: with no "lock" made, not even "unlock" may be called.
    EXPECT_TRUE(none.calls.empty());
    s.live.indexes[0]->syncState = kCISyncStateNormal;
}

TEST(ContentIndexBulkSync, ListsCleanSeesUnsyncedDocuments) {
    Store s;
    s.create();
    ASSERT_EQ(s.sync_all(), 0);
    EXPECT_TRUE(_CIListsClean(&s.sync, &s.live));
    add_docs(s.live.indexes[0], 1);
    EXPECT_FALSE(_CIListsClean(&s.sync, &s.live));
    ASSERT_EQ(s.sync_all(), 0);
    EXPECT_TRUE(_CIListsClean(&s.sync, &s.live));
    // Missing lists count as clean.
    EXPECT_TRUE(_CIListsClean(nullptr, nullptr));
}

// The documents of a word in the postings payload, over every term the word inverts into.
std::set<uint32_t> docs_on_disk(ContentIndexPtr ci, const std::string &word) {
    // A set, because a document found under several terms of the word must count once. Documents
    // still waiting in memory do not appear, as only the postings payload is read.
    std::set<uint32_t> out;
    // The terms are made with the flags of the index itself, so the lookup uses the same forms
    // that the documents were stored under.
    for (const std::string &t : terms_of(word, index_updateSetFlags(ci)))
        for (uint32_t d : postings_of(ci, t)) out.insert(d);
    return out;
}

// A flush ahead writes the live set out while updates go into a fresh one; the sync after it
// commits both sets, counting the same documents as a sync of one set holding them all.
TEST(ContentIndexBulkSync, AFlushAheadTakesUpdatesInAFreshSetAndTheSyncCommitsBoth) {
    // One result for each way of syncing, indexed by ahead: 0 for one set, 1 for a flush before
    // the sync. They are compared after both runs.
    CIDocCounts retired[2] = {};
    for (int ahead : {0, 1}) {
        SCOPED_TRACE(ahead ? "flushed ahead" : "one set");
        Store s;
        store_with_changes(s);
        ContentIndexPtr ci = s.live.indexes[0];
        if (ahead) {
            // Made between the swap and the merge on a thread of their own, the updates would
            // wait for ever if the flush held the document locks.
            static ContentIndexPtr target;
            // Static, so the hook can compare against it without capturing anything.
            target = ci;
            // Runs inside the flush, after the live set was swapped out. The join holds the flush
            // until both "beta" documents are in the fresh set, so they cannot slip into the set
            // being written.
            ki::testing::gFlushAheadSwapped = [](ContentIndexPtr index) {
                EXPECT_EQ(index, target) << "only the index holding documents is flushed";
                std::thread([index] { add_docs(index, 2, "beta"); }).join();
            };
            const int r = _CIFlushAheadBulk(&s.sync, &s.live, 0, nullptr, nullptr);
            // Taken out before the assertion below, so that a failure cannot leave the hook behind
            // for later tests.
            ki::testing::gFlushAheadSwapped = nullptr;
            ASSERT_EQ(r, 0);
            // The flush alone brings the three old documents into the postings, before any sync
            // has run.
            EXPECT_EQ(docs_on_disk(ci, "alpha").size(), 3u);
            EXPECT_TRUE(docs_on_disk(ci, "beta").empty()) << "in the fresh set";
            // A set below the minimum stays in memory.
            ASSERT_EQ(_CIFlushAheadBulk(&s.sync, &s.live, UINT64_MAX, nullptr, nullptr), 0);
            EXPECT_TRUE(docs_on_disk(ci, "beta").empty());
        } else {
            // The same two documents without a flush, so both runs end with the same contents.
            add_docs(ci, 2, "beta");
        }
        Recorder rec;
        ASSERT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), 0);
        // Two sets are committed, yet their counts arrive in one "retire" call.
        ASSERT_EQ(rec.retired.size(), 1u);
        retired[ahead] = rec.retired[0];
        ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
        // The index is fetched from the list again, as the reopen above has replaced the pointer
        // held in ci.
        EXPECT_EQ(docs_on_disk(s.live.indexes[0], "alpha").size(), 3u);
        EXPECT_EQ(docs_on_disk(s.live.indexes[0], "beta").size(), 2u);
    }
    // Compared slot by slot, so that a failure names the slot that a split commit counted
    // differently.
    for (uint32_t i = 0; i < kCIDocCountSlots; ++i)
        EXPECT_EQ(retired[0].counts[i], retired[1].counts[i]) << "slot " << i;
}

// The write-back after the flushes ahead holds no document lock: updates made while it writes
// (here from inside its first page write) go on, and the sync after it commits them. A failed
// write is the write-back's error, not a success the sync would build on.
TEST(ContentIndexBulkSync, AWriteBackAheadLetsUpdatesGoOnAndReportsAFailedWrite) {
    // These three are static so that the replacement for msync can use them without a capture.
    static ContentIndexPtr target;
    static std::atomic<int> writes{0};
    static std::atomic<bool> fail{false};
    // Puts the replacement in for the length of one write-back and takes it out again, so the
    // syncs and opens around it write through the normal function.
    const auto write_back = [](CIBulkList *sync, CIBulkList *live) {
        storage_set_msync_function([](void *address, size_t length, int flags) -> int {
            // Fails in the way msync does, with -1 and the reason in errno. This comes before the
            // counter, so a failing write starts no updates.
            if (fail) {
                errno = EIO;
                return -1;
            }
            // The counter is not reset, so just the first write of the test adds documents. The
            // join makes that write wait for them: if the write-back held a document lock, both
            // threads would wait for ever.
            if (writes++ == 0) std::thread([] { add_docs(target, 2, "beta"); }).join();
            return msync(address, length, flags);
        });
        const int r = _CIWriteBackAheadBulk(sync, live);
        storage_set_msync_function(nullptr);
        return r;
    };
    Store s;
    store_with_changes(s);
    target = s.live.indexes[0];
    // Flushed first, so that the write-back has pages to write.
    ASSERT_EQ(_CIFlushAheadBulk(&s.sync, &s.live, 0, nullptr, nullptr), 0);
    ASSERT_EQ(write_back(&s.sync, &s.live), 0);
    // Without a write the hook would never have added the "beta" documents, and the checks below
    // would have nothing to show.
    EXPECT_GT(writes.load(), 0) << "the flushed pages were written";
    ASSERT_EQ(s.sync_all(), 0);
    ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
    EXPECT_EQ(docs_on_disk(s.live.indexes[0], "alpha").size(), 3u);
    EXPECT_EQ(docs_on_disk(s.live.indexes[0], "beta").size(), 2u);

    // New documents are flushed so that the failing write-back again has pages to write. They go
    // into the index from the reopened list, not into target, which still points to the one from
    // before.
    add_docs(s.live.indexes[0], 2, "gamma");
    ASSERT_EQ(_CIFlushAheadBulk(&s.sync, &s.live, 0, nullptr, nullptr), 0);
    fail = true;
    // The errno value of the failed write comes back as the result.
    EXPECT_EQ(write_back(&s.sync, &s.live), EIO);
    fail = false;
}

TEST(ContentIndexBulkSync, CloseSyncsFreesAndEmptiesTheLists) {
    Store s;
    store_with_changes(s);
    // Read before the close, which empties the list.
    const uint32_t docs = s.live.indexes[0]->payloadCount;
    Recorder rec;
    // The call hands back no result here, so its success is read from the lists, the recorded
    // calls and the head on disk.
    _CICloseIndexBulk(&s.info, &s.sync, &s.live, nullptr, false, rec.callbacks());
    EXPECT_EQ(s.sync.count + s.live.count, 0u);
    // -1 stands for no writable index, as the list no longer holds one.
    EXPECT_EQ(s.live.writable, -1);
    const Calls expected = {"lock", "sync", "commit_sync(fast)", "unlock"};
    EXPECT_EQ(rec.calls, expected);
    EXPECT_EQ(head_state_of(s.fd(), "live.0."), kIndexShutDownStateFastFlush);
    ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
    EXPECT_EQ(s.live.indexes[0]->payloadCount, docs);
}

// A crash at any callback of a full sync leaves a store that opens with either the documents of
// before the sync or all of them.
TEST(ContentIndexBulkSync, CrashAtEveryCallbackOpensOldOrNew) {
    kitest::ScratchDir baseDir{"ci-front-crash"};
    uint32_t before = 0;
    {
        // The store lives in a block of its own, so it is gone before its directory is copied for
        // the runs below.
        Store s(&baseDir);
        s.create();
        add_docs(s.live.indexes[0], 2);
        ASSERT_EQ(s.sync_all(), 0);
        before = s.live.indexes[0]->payloadCount;
    }
    // Used for the probe and for the runs in child processes, so both reach the same points in the
    // same order. It works on whichever directory it is given and leaves the base untouched.
    auto body = [](const kitest::ScratchDir &dir) {
        Store s(&dir);
        ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
        add_docs(s.live.indexes[0], 3, "beta");
        Recorder rec;
        ASSERT_EQ(s.sync_all(kCISyncFull, rec.callbacks()), 0);
    };
    kitest::ScratchDir probe{"ci-front-crash"};
    baseDir.copy_to(probe);
    // Runs the body on a copy to collect the points at which a run can be stopped.
    const auto stops = kitest::every_point([&] { body(probe); });
    // Guards against a probe that finds hardly any points, with which the loop would pass without
    // testing much.
    ASSERT_GT(stops.size(), 6u);
    for (const kitest::Stop &stop : stops) {
        SCOPED_TRACE(stop.describe());
        // A fresh copy for each stop, so that the damage of one crash does not carry over into the
        // next run.
        kitest::ScratchDir run{"ci-front-crash"};
        baseDir.copy_to(run);
        // The body runs in a child process because a stop ends the process it happens in.
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { body(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        Store s(&run);
        const int r = s.open(kTrustAndRecover);
        // A crash may call for recovery, so results above kCIOpenBulkClean are accepted too.
        ASSERT_GE(r, kCIOpenBulkClean);
        ASSERT_EQ(s.live.count, 1u);
        const uint32_t docs = s.live.indexes[0]->payloadCount;
        // Three documents were added in one sync, so before + 1 or before + 2 would mean that a
        // part of it became visible.
        EXPECT_TRUE(docs == before || docs == before + 3) << docs;
        // If the child got to its end, the sync had succeeded, and the old state is no longer
        // acceptable.
        if (end.completed()) {
            EXPECT_EQ(docs, before + 3);
        }
    }
}

}  // namespace
