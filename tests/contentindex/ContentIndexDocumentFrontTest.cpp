// Document and object-id entry points over a small segment: the oid cursor walk and its filters,
// duplicates, lookups of oids and doc ids, directory moves and their refusals, shut-down indexes,
// a merge's replay of its overlay beside a scoped lookup, and a compaction swapping the trie in
// while a bulk lookup waits for it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "contentindex/ContentIndexCompact.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "paths/FileTree_Overlay.h"
#include "postings/FileTree_UpdateSet.h"

namespace {

using citest::Segment;

// A segment whose local ids 1..docs carry oids 100 + id.
struct Docs {
    Segment s;
    explicit Docs(uint32_t docs, uint64_t base = 0) : s(citest::kPrefix, base) {
        EXPECT_EQ(makeThreadId(), 0);
        s.create();
        for (uint32_t i = 1; i <= docs; ++i) {
            uint64_t id = 0;
            EXPECT_EQ(citest::set_text(s.ci, 100 + i, "word" + std::to_string(i), 0, &id), 0);
            EXPECT_EQ(id, base + i);
        }
    }
    ContentIndexPtr ci() const { return s.ci; }
    // The walk's batches until it ends (at most 20 calls).
    std::vector<std::vector<uint64_t>> walk(uint32_t capacity, uint32_t group, bool positions,
                                            std::vector<int64_t> *cursors = nullptr) {
        std::vector<std::vector<uint64_t>> batches;
        int64_t cursor = 0;
        for (int i = 0; i < 20 && cursor != -2; ++i) {
            std::vector<uint64_t> buffer(capacity + 1, 0);
            const uint32_t n =
                _CIAppendOids(s.ci, buffer.data(), capacity, &cursor, group, positions);
            buffer.resize(n);
            batches.push_back(buffer);
            if (cursors) cursors->push_back(cursor);
        }
        return batches;
    }
};

TEST(AppendOids, CursorWalksNewestFirstInBatchesAndEndsAtLocalIdOne) {
    Docs d(9);  // payloadCount 10
    ASSERT_EQ(d.ci()->payloadCount, 10u);
    std::vector<int64_t> cursors;
    const auto batches = d.walk(3, 0, false, &cursors);
    const std::vector<std::vector<uint64_t>> want = {
        {109, 108, 107}, {106, 105, 104}, {103, 102, 101}};
    EXPECT_EQ(batches, want);
    EXPECT_EQ(cursors, (std::vector<int64_t>{7, 4, -2}));
    // A finished walk returns at once.
    int64_t cursor = -2;
    uint64_t buffer[4];
    EXPECT_EQ(_CIAppendOids(d.ci(), buffer, 4, &cursor, 0, false), 0u);
    EXPECT_EQ(cursor, -2);
}

TEST(AppendOids, CursorEdgeCases) {
    Docs d(9);
    struct Case {
        const char *what;
        int64_t cursor;
        uint32_t capacity;
        std::vector<uint64_t> oids;
        int64_t next;
    };
    const Case cases[] = {
        {"capacity 0 keeps the place", 0, 0, {}, 10},
        {"capacity 0 from a cursor", 5, 0, {}, 5},
        {"cursor 1 is the end", 1, 4, {}, -2},
        {"negative cursor starts at the newest", -1, 2, {109, 108}, 8},
        {"cursor beyond the table starts at the newest", 1000, 2, {109, 108}, 8},
        {"a batch that ends exactly at id 1", 3, 2, {102, 101}, -2},
        {"a buffer larger than the rest", 4, 10, {103, 102, 101}, -2},
    };
    for (const Case &c : cases) {
        int64_t cursor = c.cursor;
        std::vector<uint64_t> buffer(c.capacity + 1, 0);
        const uint32_t n = _CIAppendOids(d.ci(), buffer.data(), c.capacity, &cursor, 0, false);
        buffer.resize(n);
        EXPECT_EQ(buffer, c.oids) << c.what;
        EXPECT_EQ(cursor, c.next) << c.what;
    }
    Segment empty;
    empty.create();
    int64_t cursor = 0;
    uint64_t buffer[2];
    EXPECT_EQ(_CIAppendOids(empty.ci, buffer, 2, &cursor, 0, false), 0u);
    EXPECT_EQ(cursor, -2);
}

TEST(AppendOids, GroupAndPositionFiltersPickTheirDocuments) {
    Docs d(6);
    // Codes: 1 group 3 (the set's), 2 group 17, 3 deleted, 4 group 5 with positions,
    // 5 group 3 with positions, 6 group 17 with positions.
    const uint32_t codes[] = {0, 3, 17, 0, 5 | 0x20, 3 | 0x20, 17 | 0x20};
    for (uint32_t i = 1; i <= 6; ++i) index_setGroupCode(d.ci(), i, codes[i]);
    struct Case {
        uint32_t group;
        bool positions;
        std::vector<uint64_t> oids;
    };
    const Case cases[] = {
        {0, false, {105, 104, 101}},
        {0, true, {105, 104}},
        {17, false, {106, 102}},
        {17, true, {106}},
        {3, false, {105, 101}},
        {5, false, {104}},
        {9, false, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> all;
        for (const auto &b : d.walk(2, c.group, c.positions))
            all.insert(all.end(), b.begin(), b.end());
        EXPECT_EQ(all, c.oids) << "group " << c.group << " positions " << c.positions;
    }
}

TEST(DeleteDuplicates, KeepsTheNewestOfEachOidAndCountsTheRest) {
    for (bool readOnly : {false, true}) {
        Segment s;
        s.create();
        const uint64_t A = 7, B = 8, C = 9;
        for (uint64_t oid : {A, B, A, C, B}) {
            uint64_t id = 0;
            ASSERT_EQ(citest::set_text(s.ci, oid, "text", 0, &id), 0);
        }
        s.ci->openedReadOnly = readOnly;
        KIUINT64SetRef seen = KIUINT64SetCreate(nullptr);
        EXPECT_EQ(_CIDeleteDuplicates(s.ci, seen), 2u) << readOnly;
        for (uint64_t oid : {A, B, C}) EXPECT_TRUE(KIUINT64SetContainsValue(seen, oid));
        std::vector<bool> live;
        for (uint32_t d = 1; d <= 5; ++d) live.push_back(index_groupCode(s.ci->groups, d) & 0x1F);
        const std::vector<bool> want = readOnly ? std::vector<bool>{true, true, true, true, true}
                                                : std::vector<bool>{false, false, true, true, true};
        EXPECT_EQ(live, want) << readOnly;
        s.ci->openedReadOnly = 0;
        // Seen before: every document of the set now is a duplicate of an earlier call.
        if (!readOnly) {
            EXPECT_EQ(_CIDeleteDuplicates(s.ci, seen), 3u);
        }
        TSRelease(reinterpret_cast<TSTypeRef>(seen));
    }
}

TEST(ObjectIds, DocIdOfAnOidIsTheOldestLiveOneAndDeletedDocumentsHaveNoOid) {
    const uint64_t base = 1000;
    Segment s(citest::kPrefix, base);
    s.create();
    for (uint64_t oid : {50, 60, 50, 70}) {
        uint64_t id = 0;
        ASSERT_EQ(citest::set_text(s.ci, oid, "text", 0, &id), 0);
    }
    EXPECT_EQ(_CIDocIdForOID(s.ci, 50), base + 1);
    EXPECT_EQ(_CIDocIdForOID(s.ci, 70), base + 4);
    EXPECT_EQ(_CIDocIdForOID(s.ci, 99), 0u);
    _CIDelete(s.ci, base + 1, 50);
    EXPECT_EQ(_CIDocIdForOID(s.ci, 50), base + 3);
    struct Case {
        uint64_t docId;
        uint64_t oid;
    };
    const Case cases[] = {{base, 0},      {base + 1, 0}, {base + 2, 60},
                          {base + 4, 70}, {base + 5, 0}, {base + 100, 0}};
    for (const Case &c : cases) EXPECT_EQ(_CIGetOIDForDocId(s.ci, c.docId), c.oid) << c.docId;
    _CIReassign(s.ci, base + 2, 60, 61);
    EXPECT_EQ(_CIGetOIDForDocId(s.ci, base + 2), 61u);
    _CIReassign(s.ci, base + 2, 60, 62);  // the current oid no longer matches
    EXPECT_EQ(_CIGetOIDForDocId(s.ci, base + 2), 61u);

    RLEOIDMutableArrayRef all = ki::rle_array_create_mutable(nullptr);
    _CIAddOids(s.ci, all);
    EXPECT_EQ(ki::rle_array_oid_count(all, 100), 3);
    for (oid_t oid : {50, 61, 70}) EXPECT_TRUE(ki::rle_array_contains_oid(all, oid)) << oid;
    TSRelease(reinterpret_cast<TSTypeRef>(all));
}

TEST(ObjectIds, RebaseMovesAnEmptyIndexAndItsSets) {
    Segment s;
    s.create();
    _CIRebaseDocId(s.ci, 5000);
    EXPECT_EQ(s.ci->base, 5000u);
    EXPECT_EQ(TermUpdateSetNonUpdateDocIDBase(s.ci->_deltaSet), 5000u);
    uint64_t id = 0;
    ASSERT_EQ(citest::set_text(s.ci, 1, "one", 0, &id), 0);
    EXPECT_EQ(id, 5001u);
    EXPECT_DEATH(_CIRebaseDocId(s.ci, 9000), "");
}

TEST(ObjectIds, AShutDownIndexYieldsEachEntryPointsFailureValue) {
    Docs d(3);
    d.ci()->valid = 0;
    int64_t cursor = 0;
    uint64_t buffer[4];
    EXPECT_EQ(_CIAppendOids(d.ci(), buffer, 4, &cursor, 0, false), 0u);
    EXPECT_EQ(cursor, -2);
    EXPECT_EQ(_CIDocIdForOID(d.ci(), 101), 0u);
    EXPECT_EQ(_CIGetOIDForDocId(d.ci(), 1), 0u);
    KIUINT64SetRef seen = KIUINT64SetCreate(nullptr);
    EXPECT_EQ(_CIDeleteDuplicates(d.ci(), seen), 0u);
    TSRelease(reinterpret_cast<TSTypeRef>(seen));
    const uint64_t path[] = {10, 2}, to[] = {13, 2};
    EXPECT_EQ(_CIMoveDirectory(d.ci(), path, 2, to, 2), -1);
    const pt::Obj value = pt::fields({{0, pt::str("late")}});
    uint64_t newId = 7;
    EXPECT_EQ(_CIUpdateContent(d.ci(), 1, path, 2, nullptr, 0, 200, 3, nullptr, value.get(),
                               nullptr, 0, &newId, 0, false, nullptr, nullptr),
              -1);
    EXPECT_EQ(newId, 0u);
    d.ci()->valid = 1;
}

// ---- Directory moves ----

// A segment with a forward store: directory 10 has a document in the store (flushed) and one in
// the live set; directory 13 one in the store.
struct MoveFixture {
    kitest::ScratchDir dir{"move-directory"};
    ContentIndexPtr ci = nullptr;
    MoveFixture() {
        EXPECT_EQ(makeThreadId(), 0);
        int err = 0;
        ci =
            createIndex(dir.fd(), "0.", 0, "test volume", true, false, true, false, true, &err, 95);
        EXPECT_NE(ci, nullptr) << err;
        add({10, 2}, 1);
        add({13, 2}, 2);
        EXPECT_EQ(citest::full_flush(ci), 0);
        add({10, 2}, 3);
    }
    ~MoveFixture() { freeIndex(ci); }
    void add(std::vector<uint64_t> path, uint64_t oid) {
        const pt::Obj value = pt::fields({{0, pt::str("file")}});
        uint64_t id = 0;
        ASSERT_EQ(
            setDocumentAttributes(ci, int(path.size()), path.data(), 0, nullptr, oid, 3, nullptr,
                                  value.get(), nullptr, 0, &id, 1, nullptr, nullptr, false),
            0);
    }
    // Whether the live set holds the directory at path (below the root, nearest first).
    bool in_set(std::vector<uint64_t> path) {
        return getDirectory(TermUpdateSetDirectoryTreeRoot(ci->_deltaSet), int(path.size()) - 1,
                            path.data(), false) != nullptr;
    }
    size_t in_store(std::vector<uint64_t> path) {
        OQueue_offset_t q;
        oqinit_offset_t(&q, 4);
        EXPECT_EQ(directoryStoreGetFileListOffsets(ci->forwardStore, nullptr, int(path.size()),
                                                   path.data(), &q, true),
                  0);
        const size_t n = size_t(q.top);
        oqdispose_offset_t(&q);
        return n;
    }
};

TEST(MoveDirectory, MovesInTheLiveSetAndTheForwardStore) {
    MoveFixture f;
    ASSERT_NE(f.ci, nullptr);
    ASSERT_TRUE(f.in_set({10}));
    ASSERT_GT(f.in_store({10, 2}), 0u);
    const uint64_t from[] = {10, 2}, to[] = {13, 2};
    ASSERT_EQ(_CIMoveDirectory(f.ci, from, 2, to, 2), 0);
    EXPECT_FALSE(f.in_set({10}));
    EXPECT_TRUE(f.in_set({10, 13}));
    EXPECT_EQ(f.in_store({10, 2}), 0u);
    EXPECT_GT(f.in_store({10, 13, 2}), 0u);
    EXPECT_EQ(f.ci->shutdownState, kIndexShutDownStateDirty);
}

int refuse_dirty(void *) { return 1; }

TEST(MoveDirectory, RefusalsWriteNothingAndReleaseEveryLock) {
    struct Case {
        const char *what;
        int result;
    };
    const Case cases[] = {{"read-only", EROFS}, {"dirty marking refused", EINVAL}};
    for (const Case &c : cases) {
        MoveFixture f;
        ASSERT_NE(f.ci, nullptr);
        ASSERT_EQ(citest::full_sync(f.ci), 0) << c.what;
        const uint32_t state = f.ci->shutdownState;
        ASSERT_NE(state, kIndexShutDownStateDirty) << c.what;
        CIDirtyCallbackInfo refuse{refuse_dirty, nullptr};
        if (c.result == EROFS) f.ci->openedReadOnly = 1;
        if (c.result == EINVAL) indexSetDirtyCallback(f.ci, &refuse);
        const size_t before = f.in_store({10, 2});
        const uint64_t from[] = {10, 2}, to[] = {13, 2};
        EXPECT_EQ(_CIMoveDirectory(f.ci, from, 2, to, 2), c.result) << c.what;
        EXPECT_EQ(f.in_store({10, 2}), before) << c.what;
        EXPECT_EQ(f.in_store({10, 13, 2}), 0u) << c.what;
        EXPECT_EQ(f.ci->shutdownState, state) << c.what;
        // Nothing left held: the set lock pair and the trie's locks can be taken.
        _CISetLockWrite(f.ci);
        _CISetLockUnlock(f.ci);
        ASSERT_TRUE(index_lockTrieForMove(f.ci)) << c.what;
        index_unlockTrieAfterMove(f.ci);
        f.ci->openedReadOnly = 0;
        indexSetDirtyCallback(f.ci, nullptr);
    }
}

// A compaction swapping its files into a frozen index holds the trie's writer mutex (then its
// lock) and waits for the set lock pair: a move that already holds the pair lets go, waits for
// the swap and then moves.
TEST(MoveDirectory, AMoveDuringACompactionSwapWaitsAndIsKept) {
    MoveFixture f;
    ASSERT_NE(f.ci, nullptr);
    f.ci->flags |= kIndexFlagFrozen;
    f.ci->compactionSwap.store(true);
    f.ci->trie.writerMutex.lock();
    std::atomic<int> result{-100};
    std::thread move([&] {
        const uint64_t from[] = {10, 2}, to[] = {13, 2};
        result = _CIMoveDirectory(f.ci, from, 2, to, 2);
    });
    // The swap's last lock: the move gives it up rather than wait for the trie.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    _CISetLockWrite(f.ci);
    EXPECT_EQ(result.load(), -100);
    EXPECT_EQ(f.in_store({10, 13, 2}), 0u);
    _CISetLockUnlock(f.ci);
    f.ci->trie.writerMutex.unlock();
    f.ci->compactionSwap.store(false);
    move.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(f.in_store({10, 2}), 0u);
    EXPECT_GT(f.in_store({10, 13, 2}), 0u);
}

// ---- A merge replaying its overlay beside a scoped lookup ----

// The overlay as a scoped lookup sees it, holding the lookup (inside the trie's read lock) at its
// first call until go.
struct HeldOverlay final : DirectoryOverlayView {
    DirectoryOverlayRef overlay;
    std::atomic<bool> entered{false}, go{false};
    explicit HeldOverlay(DirectoryOverlayRef o) : overlay(o) {}
    bool directory_paths(int depth, const uint64_t *path, bool recursive, bool *hidden,
                         DirectoryPathVisitor visit, void *context) override {
        entered = true;
        while (!go.load()) std::this_thread::yield();
        return overlay->directory_paths(depth, path, recursive, hidden, visit, context);
    }
    void unlock_removed() override { overlay->unlock_removed(); }
    bool contains_removed_item_locked(uint64_t id, uint64_t parent) override {
        return overlay->contains_removed_item_locked(id, parent);
    }
};

// A merge's replay writes each recorded move into the index (taking the trie's write lock) while
// a scoped lookup holds the trie's read lock and has yet to read the overlay, and a new move waits
// to write the overlay. Had the replay kept the overlay's tree lock through its moves, the lookup
// would queue behind the waiting move, the move behind the replay, the replay behind the lookup.
TEST(OverlayReplay, AReplayBesideAScopedLookupAndAWaitingMoveEnds) {
    kitest::QuietLog quiet;
    struct Run {
        MoveFixture f;
        DirectoryOverlayRef overlay = createOverlayTree();
        HeldOverlay view{overlay};
        std::atomic<int> ended{0}, replayed{0};
        std::atomic<bool> recorded{false};
        int64_t found = -1;
        ~Run() { releaseOverlayTree(overlay); }
    };
    auto run = std::make_unique<Run>();
    Run *r = run.get();
    ASSERT_NE(r->f.ci, nullptr);
    ASSERT_NE(r->overlay, nullptr);
    const size_t tenAlone = r->f.in_store({10, 2}), thirteen = r->f.in_store({13, 2});
    ASSERT_GT(tenAlone, 0u);
    ASSERT_GT(thirteen, 0u);
    // 10 moved below 13 while the index was being merged.
    const uint64_t ten[] = {10, 2}, thirteenPath[] = {13, 2}, forty[] = {40, 2};
    ASSERT_EQ(directoryOverlayMoveDirectory(r->overlay, 2, ten, 2, thirteenPath), 0);

    std::thread lookup([r] {
        EXPECT_EQ(makeThreadId(), 0);
        const uint64_t scope[] = {13, 2};
        QueryNode node{kQNPathRecursive, 2, reinterpret_cast<const char *>(scope), nullptr, 0, 0,
                       nullptr, nullptr};
        OQueue_offset_t q;
        oqinit_offset_t(&q, 4);
        OQueue_offset_t *queues[] = {&q};
        PayloadData *postings = nullptr;
        _CIFindBulk(r->f.ci, &r->view, 1, &node, queues, nullptr, false, nullptr, &postings,
                    nullptr, nullptr);
        r->found = q.top;
        if (postings) finalizePayloadData(postings);
        oqdispose_offset_t(&q);
        ++r->ended;
    });
    while (!r->view.entered.load()) std::this_thread::yield();
    std::thread replay([r] {
        EXPECT_EQ(makeThreadId(), 0);
        directoryOverlayProcessPaths(
            r->overlay,
            [](void *c, uint32_t oldCount, const uint64_t *oldPath, uint32_t newCount,
               const uint64_t *newPath) {
                auto *run = static_cast<Run *>(c);
                ++run->replayed;
                (void)_CIMoveDirectory(run->f.ci, oldPath, int(oldCount), newPath, int(newCount));
            },
            r);
        ++r->ended;
    });
    // The replay holds the trie's writer mutex once it waits for the lock the lookup holds.
    while (r->f.ci->trie.writerMutex.try_lock()) {
        r->f.ci->trie.writerMutex.unlock();
        std::this_thread::yield();
    }
    std::thread move([r, forty, thirteenPath] {
        EXPECT_EQ(directoryOverlayMoveDirectory(r->overlay, 2, forty, 2, thirteenPath), 0);
        r->recorded = true;
        ++r->ended;
    });
    // The move is recorded, or waits to write the overlay.
    for (;;) {
        if (r->recorded.load()) break;
        if (!r->overlay->treeLock.try_lock_shared()) break;
        r->overlay->treeLock.unlock_shared();
        std::this_thread::yield();
    }
    r->view.go = true;
    for (int waited = 0; r->ended.load() < 3 && waited < 6000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r->ended.load() < 3) {
        // Deadlocked: the threads keep what they use.
        lookup.detach();
        replay.detach();
        move.detach();
        (void)run.release();
        FAIL() << "the replay, the lookup and the move wait for each other";
    }
    lookup.join();
    replay.join();
    move.join();
    EXPECT_EQ(r->found, int64_t(tenAlone + thirteen)) << "13 and, through the overlay, 10";
    EXPECT_EQ(r->replayed.load(), 2) << "the move recorded during the replay is replayed too";
    EXPECT_EQ(r->f.in_store({10, 2}), 0u);
    EXPECT_EQ(r->f.in_store({10, 13, 2}), tenAlone);
}

// ---- Bulk lookup and a compaction swap ----

// A frozen segment of texts "alpha docN" for N < docs.
std::vector<std::string> alpha_texts(uint32_t docs) {
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < docs; ++i) texts.push_back("alpha doc" + std::to_string(i));
    return texts;
}

// The documents the term's posting offsets read.
std::set<uint32_t> docs_of(PayloadData *postings, const OQueue_offset_t &q, uint32_t max) {
    std::set<uint32_t> out;
    for (int64_t i = 0; i < q.top; ++i) {
        const auto d = citest::read_postings(postings, q.offsets[i] & ~kPrefixTermBit, max);
        out.insert(d.begin(), d.end());
    }
    return out;
}

TEST(FindBulk, ACompactionSwapDuringTheLookupRepeatsItOnTheNewTrie) {
    citest::FrozenSegment f(alpha_texts(12));
    ASSERT_NE(f.ci, nullptr);
    const std::string term = "alpha";
    QueryNode node{};
    node.flags = 0;
    node.propertyId = kQNAnyProperty;
    node.term = term.c_str();
    node.termLength = uint32_t(term.size());
    OQueue_offset_t queue;
    oqinit_offset_t(&queue, 4);
    OQueue_offset_t *queues[] = {&queue};

    // Unhindered first: what the lookup finds on the ordinary trie.
    PayloadData *postings = nullptr;
    _CIFindBulk(f.ci, nullptr, 1, &node, queues, nullptr, false, nullptr, &postings, nullptr,
                nullptr);
    ASSERT_NE(postings, nullptr);
    const std::set<uint32_t> want = docs_of(postings, queue, f.ci->payloadCount);
    finalizePayloadData(postings);
    ASSERT_EQ(want.size(), 12u);

    // The compaction is held inside its swap, trie locked and renamed not yet set, by the set
    // lock pair this thread holds; the lookup then reads the old renamed byte and waits for the
    // trie. Once the pair is let go the swap completes, and the lookup must run again.
    _CISetLockRead(f.ci);
    int compacted = -1;
    std::thread compaction([&] {
        bool corruption = false;
        compacted = index_compact(f.ci, CICompactCallbacks{}, -1, &corruption);
    });
    // The swap takes the trie's lock, then the pair's first lock, and waits for the second.
    auto swapWaiting = [&] {
        if (pthread_rwlock_tryrdlock(&f.ci->setLock.first) != 0) return true;
        pthread_rwlock_unlock(&f.ci->setLock.first);
        return false;
    };
    while (!swapWaiting()) std::this_thread::yield();
    const uint64_t lookupsBefore = gTermLookupStats.lookups.load();
    PayloadData *after = nullptr;
    std::atomic<bool> lookupDone{false};
    std::thread lookup([&] {
        _CIFindBulk(f.ci, nullptr, 1, &node, queues, nullptr, false, nullptr, &after, nullptr,
                    nullptr);
        lookupDone = true;
    });
    while (f.ci->trie.readersWaiting.load() == 0 && !lookupDone.load()) std::this_thread::yield();
    _CISetLockUnlock(f.ci);
    lookup.join();
    compaction.join();
    ASSERT_EQ(compacted, 0);
    EXPECT_TRUE(f.ci->flags & kIndexFlagCompact);
    EXPECT_EQ(gTermLookupStats.lookups.load() - lookupsBefore, 2u);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(docs_of(after, queue, f.ci->payloadCount), want);
    finalizePayloadData(after);
    oqdispose_offset_t(&queue);
}

}  // namespace
