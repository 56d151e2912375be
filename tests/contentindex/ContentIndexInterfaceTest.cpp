// The interface over whole stores: lists and the format rule, the bulk operations and the sync
// steps reached through it, the shutdown pattern over several stores, and crashes of a writer that
// indexes and syncs in steps.
#include "contentindex/ContentIndexCommon.h"

#include <cstring>

#include "ContentIndexFrontTestUtil.h"
#include "FileWriteCountdown.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "support/TestLog.h"

namespace {

using namespace citest;
using Calls = std::vector<std::string>;

// A legacy object as the interface sees it: only the common head (nothing may reach its family).
struct LegacyHead {
    _ContentIndexHeader head{};
    LegacyHead() {
        head.magic = kContentIndexMagic;
        head.version = 63;
        head.valid = 1;
    }
};

TEST(ContentIndexList, GrowsByDoublingWithZeroedSlotsAndRecordsTheWritableIndex) {
    kitest::ScratchDir dir;
    int err = 0;
    ContentIndexPtr writable =
        createIndex(dir.fd(), "0.", 0, "lists", true, false, false, false, true, &err, 95);
    ASSERT_NE(writable, nullptr);
    ContentIndexRef w = ci_ref(writable);

    ContentIndexList *list = ContentIndexListClone(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->capacity, 2u);
    EXPECT_EQ(list->writable, 0) << "a new list starts at position 0";
    struct Step {
        uint32_t count, capacity;
    };
    const Step steps[] = {{1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}};
    for (const Step &s : steps) {
        ContentIndexListAppend(list, w);
        EXPECT_EQ(list->count, s.count);
        EXPECT_EQ(list->capacity, s.capacity);
        for (uint32_t i = list->count; i < list->capacity; ++i)
            EXPECT_EQ(list->items[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(list->writable, 0) << "a recorded position is kept";

    // Only a position of -1 is replaced, by the first writable index appended.
    ContentIndexList empty{nullptr, 0, 0, -1};
    ContentIndexList *fresh = ContentIndexListClone(&empty);
    EXPECT_EQ(fresh->capacity, 2u) << "a source of capacity 0 gives 2";
    indexDisableUpdates(writable);
    ContentIndexListAppend(fresh, w);
    EXPECT_EQ(fresh->writable, -1) << "updates disabled: not writable";
    ContentIndexPtr second =
        createIndex(dir.fd(), "1.", 10, "lists", true, false, false, false, true, &err, 95);
    ASSERT_NE(second, nullptr);
    ContentIndexListAppend(fresh, ci_ref(second));
    EXPECT_EQ(fresh->writable, 1);
    ContentIndexList *copy = ContentIndexListClone(fresh);
    EXPECT_EQ(copy->count, 2u);
    EXPECT_NE(copy->items, fresh->items);
    EXPECT_EQ(copy->items[1], ci_ref(second));
    EXPECT_EQ(copy->writable, 1);
    ContentIndexListFree(copy);
    ContentIndexListFree(fresh);
    ContentIndexListFree(list);
    ContentIndexListFree(nullptr);
    freeIndex(second);
    freeIndex(writable);
}

TEST(ContentIndexList, TheFormatIsChosenOncePerCall) {
    LegacyHead legacy;
    _ContentIndexHeader current{};
    current.version = 95;
    ContentIndexRef l = &legacy.head, c = &current;
    ContentIndexRef legacyItems[] = {l}, currentItems[] = {c};
    ContentIndexList none{nullptr, 0, 2, -1};
    ContentIndexList legacyList{legacyItems, 1, 1, 0};
    ContentIndexList currentList{currentItems, 1, 1, 0};
    CIMetaInfo meta63, meta95;
    CIMetaInfoInit(&meta63);
    CIMetaInfoInit(&meta95);
    meta63.version = 63;
    meta95.version = 95;
    struct Case {
        const char *what;
        const CIMetaInfo *info;
        const ContentIndexList *sync, *live;
        bool nonLegacy;
    };
    const Case cases[] = {
        {"nothing at all", nullptr, &none, &none, true},
        {"no lists", nullptr, nullptr, nullptr, true},
        {"legacy only in the live list", nullptr, &none, &legacyList, false},
        {"the sync list before the live list", nullptr, &currentList, &legacyList, true},
        {"the meta info before the lists", &meta95, &legacyList, &legacyList, true},
        {"a legacy meta info", &meta63, &currentList, nullptr, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ContentIndexListNonLegacy(k.info, k.sync, k.live), k.nonLegacy) << k.what;
}

TEST(ContentIndexList, MigrateBulkRefusesACurrentIndexAndCountsNothing) {
    Store s;
    s.create();
    auto *sync = reinterpret_cast<ContentIndexList *>(&s.sync);
    auto *live = reinterpret_cast<ContentIndexList *>(&s.live);
    uint64_t syncCount = 7, liveCount = 7;
    EXPECT_EQ(ContentIndexMigrateBulk(&s.info, sync, live, s.fd(), false, nullptr, &syncCount,
                                      &liveCount),
              22);
    EXPECT_EQ(syncCount, 0u);
    EXPECT_EQ(liveCount, 0u);
    EXPECT_TRUE(ContentIndexListsClean(nullptr, nullptr));
    EXPECT_EQ(ContentIndexSyncContextSync(nullptr, nullptr), -1);
    EXPECT_EQ(ContentIndexSyncContextCommitData(nullptr, nullptr, nullptr), -1);
    ContentIndexSyncContextCommitHeader(nullptr);
    ContentIndexSyncContextDestroy(nullptr);
    ContentIndexDeleteIndex(nullptr, true);
}

// A store opened and written only through the interface.
struct InterfaceStore {
    kitest::ScratchDir own{"ci-interface"};
    const kitest::ScratchDir *at;
    CIMetaInfo info;
    ContentIndexList *sync = ContentIndexListClone(nullptr);
    ContentIndexList *live = ContentIndexListClone(nullptr);
    uint64_t nextOid = 5000;

    explicit InterfaceStore(const kitest::ScratchDir *dir = nullptr) : at(dir ? dir : &own) {
        CIMetaInfoInit(&info);
        sync->writable = live->writable = -1;
    }
    ~InterfaceStore() {
        drop();
        ContentIndexListFree(sync);
        ContentIndexListFree(live);
        CIMetaInfoClose(&info);
    }
    int fd() const { return at->fd(); }
    void drop() {
        for (ContentIndexList *l : {sync, live}) {
            for (uint32_t i = 0; i < l->count; ++i) _ContentIndexClose(l->items[i]);
            l->count = 0;
            l->writable = -1;
        }
    }
    int create() {
        EXPECT_EQ(CIMetaInfoCreate(fd(), &info, kCICompatibilityCurrent, false), 0);
        uint64_t stamp = 0, last = 0;
        return ContentIndexOpenBulk(&info, nullptr, sync, live, kCIBulkOpenCreate, nullptr, &stamp,
                                    &last);
    }
    int open() {
        drop();
        CIMetaInfoClose(&info);
        CIMetaInfoInit(&info);
        EXPECT_EQ(CIMetaInfoOpenAndLock(fd(), false, &info), 0);
        EXPECT_EQ(CIMetaInfoRead(&info, kCICompatibilityCurrent), 0);
        uint64_t stamp = 0, last = 0;
        return ContentIndexOpenBulk(&info, nullptr, sync, live, kTrustAndRecover, nullptr, &stamp,
                                    &last);
    }
    ContentIndexRef writable() { return live->items[live->count - 1]; }
    // Indexes one document through the interface; its DocID.
    uint64_t index_text(const std::string &text) {
        static const uint64_t path[] = {2};
        const pt::Obj value = pt::fields({{0, pt::str(text)}});
        uint64_t doc = 0;
        EXPECT_EQ(
            ContentIndexUpdateContent(writable(), 1, path, 0, nullptr, nextOid++, 3, nullptr,
                                      value.get(), nullptr, 0, &doc, 1, false, nullptr, nullptr),
            0);
        return doc;
    }
    int sync_all(CISyncCallbacks cb = {}, bool fast = false) {
        return ContentIndexSyncIndexBulk(&info, sync, live, false, fast, nullptr, cb, nullptr,
                                         nullptr);
    }
};

TEST(ContentIndexInterface, AStoreWrittenThroughTheInterfaceKeepsItsDocuments) {
    InterfaceStore s;
    ASSERT_EQ(s.create(), kCIOpenBulkCreated);
    ASSERT_EQ(s.sync->count, 1u);
    ASSERT_EQ(s.live->count, 1u);
    EXPECT_TRUE(ContentIndexListNonLegacy(&s.info, s.sync, s.live));
    std::vector<uint64_t> docs;
    for (const char *t : {"alpha one", "beta two", "gamma three"}) docs.push_back(s.index_text(t));
    for (uint64_t d : docs) EXPECT_TRUE(ContentIndexContainsDocId(s.writable(), d)) << d;
    EXPECT_FALSE(ContentIndexContainsDocId(s.writable(), ContentIndexBaseDocId(s.writable())));
    EXPECT_FALSE(ContentIndexContainsDocId(s.writable(), ContentIndexMaxDocId(s.writable())));
    Recorder rec;
    const uint32_t clean = s.info.cleanGeneration, shadowed = s.info.shadowedGeneration;
    ASSERT_EQ(s.sync_all(rec.callbacks()), 0);
    EXPECT_EQ(rec.calls, (Calls{"lock", "sync", "commit_sync", "retire", "shadow", "post_shadow",
                                "commit_shadow", "unlock"}));
    EXPECT_EQ(s.info.cleanGeneration, clean + 1) << "one step per commit";
    EXPECT_EQ(s.info.shadowedGeneration, shadowed + 1) << "one step per shadow";
    EXPECT_TRUE(ContentIndexListsClean(s.sync, s.live));

    // Fast mode commits without a shadow copy.
    s.index_text("delta four");
    rec.calls.clear();
    ASSERT_EQ(s.sync_all(rec.callbacks(), true), 0);
    EXPECT_EQ(s.info.cleanGeneration, clean + 2);
    EXPECT_EQ(s.info.shadowedGeneration, shadowed + 1);
    for (const std::string &c : rec.calls) EXPECT_NE(c, "shadow");

    ASSERT_EQ(s.open(), kCIOpenBulkClean);
    for (uint64_t d : docs)
        EXPECT_NE(ContentIndexGetOIDForDocId(s.writable(), d), 0u) << "document " << d;
}

// The index core's shutdown of several stores: every Create, then each step over all stores with
// one flush between, never the shadow step.
TEST(ContentIndexInterface, ShutdownOfThreeStoresRunsEachStepOverAllAndClosesThem) {
    InterfaceStore stores[3];
    std::vector<Recorder> recs(3);
    std::vector<CISyncContextPtr> contexts;
    uint32_t generations[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(stores[i].create(), kCIOpenBulkCreated);
        stores[i].index_text("store " + std::to_string(i));
        generations[i] = stores[i].info.cleanGeneration;
    }
    for (int i = 0; i < 3; ++i)
        contexts.push_back(ContentIndexCloseContextCreate(
            &stores[i].info, stores[i].sync, stores[i].live, nullptr, 0, recs[i].callbacks()));
    for (CISyncContextPtr c : contexts) {
        fd_ptr *last = nullptr;
        EXPECT_EQ(ContentIndexSyncContextSync(c, &last), 0);
        if (last) {
            EXPECT_EQ(fd_sync(last, true), 0);
        }
    }
    for (CISyncContextPtr c : contexts) {
        fd_ptr *last = nullptr;
        CIDocCounts counts{};
        EXPECT_EQ(ContentIndexSyncContextCommitData(c, &last, &counts), 0);
        if (last) {
            EXPECT_EQ(fd_sync(last, true), 0);
        }
    }
    for (CISyncContextPtr c : contexts) ContentIndexSyncContextCommitHeader(c);
    for (CISyncContextPtr c : contexts) ContentIndexSyncContextDestroy(c);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].calls, (Calls{"lock", "sync", "commit_sync(fast)", "unlock"}));
        EXPECT_EQ(stores[i].info.cleanGeneration, generations[i] + 1) << "one commit: the close";
        for (const char *p : {"0.", "live.0."})
            EXPECT_EQ(head_state_of(stores[i].fd(), p), 2u) << p;
        // A closed index refuses the next sync.
        kitest::QuietLog quiet;
        EXPECT_EQ(stores[i].sync_all(), 22);
    }
}

TEST(ContentIndexInterface, AFailedCreateIsReturnedByEveryStepAndDestroyUnlocks) {
    InterfaceStore s;
    ASSERT_EQ(s.create(), kCIOpenBulkCreated);
    ContentIndexPtr live = ci_current(s.writable());
    live->valid = 0;
    kitest::QuietLog quiet;
    CISyncContextPtr c =
        ContentIndexCloseContextCreate(&s.info, s.sync, s.live, nullptr, 0, CISyncCallbacks{});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ContentIndexSyncContextSync(c, nullptr), -1);
    EXPECT_EQ(ContentIndexSyncContextCommitData(c, nullptr, nullptr), -1);
    ContentIndexSyncContextCommitHeader(c);
    ContentIndexSyncContextDestroy(c);
    // Every flush mutex was given back: they can all be taken again.
    for (ContentIndexList *l : {s.sync, s.live})
        for (uint32_t i = 0; i < l->count; ++i) {
            ContentIndexPtr ci = ci_current(l->items[i]);
            ASSERT_TRUE(ci->flushMutex.try_lock()) << ci->prefix;
            ci->flushMutex.unlock();
        }
}

TEST(ContentIndexInterface, ACanceledSyncKeepsTheIndexesValidAnErrorClearsThem) {
    InterfaceStore s;
    ASSERT_EQ(s.create(), kCIOpenBulkCreated);
    s.index_text("alpha");
    kitest::QuietLog quiet;
    struct Case {
        const char *failAt;
        int failWith;
        bool validAfter;
    };
    for (const Case &k : {Case{"sync", 89, true}, Case{"sync", 5, false}}) {
        SCOPED_TRACE(k.failWith);
        for (ContentIndexList *l : {s.sync, s.live})
            for (uint32_t i = 0; i < l->count; ++i) l->items[i]->valid = 1;
        Recorder rec;
        rec.fail = k.failAt;
        rec.failWith = k.failWith;
        EXPECT_EQ(s.sync_all(rec.callbacks()), k.failWith);
        for (ContentIndexList *l : {s.sync, s.live})
            for (uint32_t i = 0; i < l->count; ++i)
                EXPECT_EQ(l->items[i]->valid != 0, k.validAfter) << i;
    }
}

uint32_t head_generation(const std::vector<uint8_t> &head) {
    uint32_t g = 0;
    if (head.size() >= 16) std::memcpy(&g, head.data() + 12, sizeof g);
    return g;
}

// A forced sync commits every index it is given, changed or not; a full sync passes over one with
// nothing to commit. Both advance the store's generation and run the callbacks in one order.
TEST(ContentIndexInterface, AForcedSyncCommitsAnUnchangedIndexAFullSyncPassesIt) {
    struct Case {
        const char *what;
        uint8_t mode;
        bool committed;
    };
    const Case cases[] = {{"full", kContentIndexSyncFull, false},
                          {"forced", kContentIndexSyncForced, true}};
    std::vector<Calls> orders;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        InterfaceStore s;
        ASSERT_EQ(s.create(), kCIOpenBulkCreated);
        s.index_text("forced alpha");
        ASSERT_EQ(s.sync_all(), 0);
        s.index_text("forced beta");  // only the live index changes
        ContentIndexRef unchanged = s.sync->items[0];
        ASSERT_EQ(ContentIndexPayloadCount(unchanged), 1u) << "the sync-set index holds nothing";
        const std::vector<uint8_t> before = s.at->read("0.indexHead");
        ASSERT_FALSE(before.empty());
        const uint32_t clean = s.info.cleanGeneration, shadowed = s.info.shadowedGeneration;

        Recorder rec;
        ASSERT_EQ(
            ContentIndexSyncIndex(&s.info, unchanged, false, k.mode, nullptr, rec.callbacks()), 0);
        EXPECT_EQ(s.info.cleanGeneration, clean + 1);
        EXPECT_EQ(s.info.shadowedGeneration, shadowed + 1);
        const std::vector<uint8_t> after = s.at->read("0.indexHead");
        if (k.committed) {
            EXPECT_NE(after, before);
            EXPECT_EQ(head_generation(after), s.info.cleanGeneration)
                << "the head carries the generation of its commit";
        } else {
            EXPECT_EQ(after, before) << "nothing to commit: the head is left as it was";
        }
        orders.push_back(rec.calls);

        // The live index's document was not part of that sync; the next full sync commits it and
        // the store reopens with both documents.
        ASSERT_EQ(s.sync_all(), 0);
        ASSERT_EQ(s.open(), kCIOpenBulkClean);
        EXPECT_EQ(ContentIndexPayloadCount(s.writable()), 3u);
    }
    EXPECT_EQ(orders[0], orders[1]);
    // The index holds no documents: there are none to retire.
    EXPECT_EQ(orders[0], (Calls{"lock", "sync", "commit_sync", "shadow", "post_shadow",
                                "commit_shadow", "unlock"}));
}

// ---- Crashes of a writer that indexes through the interface and syncs in steps ----

const char *const kBaseText = "base document";
const std::vector<std::string> kCrashTexts = {"crash alpha harbor", "crash beta lantern",
                                              "crash gamma meadow"};
constexpr uint64_t kCrashOid = 6000;

// A created store holding the base document, synced in full; its clean generation.
uint32_t make_crash_base(const kitest::ScratchDir &dir) {
    InterfaceStore s(&dir);
    EXPECT_EQ(s.create(), kCIOpenBulkCreated);
    s.index_text(kBaseText);
    EXPECT_EQ(s.sync_all(), 0);
    return s.info.cleanGeneration;
}

// Reopens the base, indexes the crash texts and syncs them in full mode with the steps apart,
// passing a point after each step and at each callback.
void crash_writer(const kitest::ScratchDir &dir) {
    InterfaceStore s(&dir);
    ASSERT_EQ(s.open(), kCIOpenBulkClean);
    s.nextOid = kCrashOid;
    for (const std::string &t : kCrashTexts) s.index_text(t);
    kitest::crash_point("indexed");
    Recorder rec;
    CISyncContextPtr c = _CISyncContextCreate(&s.info, reinterpret_cast<CIBulkList *>(s.sync),
                                              reinterpret_cast<CIBulkList *>(s.live), 0, nullptr,
                                              rec.callbacks(), nullptr, nullptr);
    ASSERT_EQ(ContentIndexSyncContextSync(c, nullptr), 0);
    kitest::crash_point("after Sync");
    CIDocCounts counts{};
    ASSERT_EQ(ContentIndexSyncContextCommitData(c, nullptr, &counts), 0);
    kitest::crash_point("after CommitData");
    ContentIndexSyncContextCommitHeader(c);
    kitest::crash_point("after CommitHeader");
    ASSERT_EQ(_CISyncContextShadow(c, nullptr), 0);
    kitest::crash_point("after Shadow");
    ContentIndexSyncContextDestroy(c);
}

// What a stopped writer left, opened as the index core opens it (meta info, then the bulk open):
// the meta info never has its shadowed generation above the clean one, and the live index holds
// the base document alone or with every crash text (always once the clean generation moved on),
// each document under its object id with exactly its terms.
void check_crash_reopen(const kitest::ScratchDir &run, uint32_t baseGeneration,
                        const kitest::ChildEnd &end) {
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    ASSERT_EQ(CIMetaInfoOpenAndLock(run.fd(), true, &info), 0);
    ASSERT_EQ(CIMetaInfoRead(&info, 1), 0) << "shadowed never passes clean";
    const bool committed = info.cleanGeneration > baseGeneration;
    CIMetaInfoClose(&info);
    if (end.completed()) {
        EXPECT_TRUE(committed);
    }

    InterfaceStore s(&run);
    ASSERT_GE(s.open(), kCIOpenBulkClean);
    ASSERT_EQ(s.live->count, 1u);
    ContentIndexRef live = s.writable();
    ContentIndexPtr ci = ci_current(live);
    const uint32_t docs = ContentIndexPayloadCount(live) - 1;  // local id 0 is reserved
    const uint32_t all = 1 + uint32_t(kCrashTexts.size());
    ASSERT_TRUE(docs == 1 || docs == all) << docs << " documents";
    if (committed) {
        ASSERT_EQ(docs, all) << "the commit's documents are all there";
    }
    const uint32_t flags = index_updateSetFlags(ci);
    Model m;
    std::vector<std::pair<uint64_t, std::string>> expected = {{5000, kBaseText}};
    for (size_t i = 0; i < kCrashTexts.size(); ++i)
        expected.emplace_back(kCrashOid + i, kCrashTexts[i]);
    for (uint32_t local = 1; local <= all; ++local) {
        const std::set<std::string> terms = terms_of(expected[local - 1].second, flags);
        m.seen.insert(terms.begin(), terms.end());  // a document not held leaves no posting
        if (local > docs) continue;
        m.docs[local] = terms;
        EXPECT_EQ(ContentIndexGetOIDForDocId(live, ContentIndexBaseDocId(live) + local),
                  expected[local - 1].first)
            << "document " << local;
    }
    m.check(ci, end.describe());
}

// One writer on a copy of the base, stopped as told, then its files reopened and checked.
void run_and_check(const kitest::ScratchDir &baseDir, uint32_t baseGeneration,
                   const kitest::Stop &stop) {
    SCOPED_TRACE(stop.describe());
    kitest::ScratchDir run{"ci-interface-crash"};
    baseDir.copy_to(run);
    const kitest::ChildEnd end = kitest::run_child(stop, [&] { crash_writer(run); });
    ASSERT_TRUE(end.as_planned()) << end.describe();
    check_crash_reopen(run, baseGeneration, end);
}

TEST(ContentIndexInterfaceCrash, KilledAfterEachStepTheReopenHoldsTheLastCommit) {
    kitest::ScratchDir baseDir{"ci-interface-crash"};
    const uint32_t baseGeneration = make_crash_base(baseDir);
    kitest::ScratchDir probe{"ci-interface-crash"};
    baseDir.copy_to(probe);
    const auto stops = kitest::every_point([&] { crash_writer(probe); });
    ASSERT_GE(stops.size(), 5u);
    for (const kitest::Stop &stop : stops) run_and_check(baseDir, baseGeneration, stop);
}

// Every change to the files is a place to stop: the writer ends right after its n-th write (a
// write, truncation, sync, rename, unlink or file creation), from the reopen to the shadow.
TEST(ContentIndexInterfaceCrash, KilledAtItsNthWriteTheReopenHoldsTheLastCommit) {
    kitest::ScratchDir baseDir{"ci-interface-crash"};
    const uint32_t baseGeneration = make_crash_base(baseDir);
    long total = 0;
    {
        kitest::ScratchDir probe{"ci-interface-crash"};
        baseDir.copy_to(probe);
        total = kitest::count_writes(kFileWrites, [&] { crash_writer(probe); });
    }
    ASSERT_GT(total, 10) << "the sync writes its files";
    std::vector<long> writes;
    if (total <= 400) {
        for (long n = 1; n <= total; ++n) writes.push_back(n);
    } else {
        writes = kitest::spread_writes(total);
    }
    for (long n : writes)
        run_and_check(baseDir, baseGeneration, kitest::Stop::after_write(kFileWrites, n));
}

}  // namespace
