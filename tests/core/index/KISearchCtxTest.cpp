// The search contexts one step at a time over an open index: the item-scope windows and modes,
// and reading objects for the metadata search (chunks, doubled ids, full groups, a cancelled pipe).
#include <gtest/gtest.h>

#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/RLEOIDArray.h>

#include <set>
#include <string>
#include <vector>

#include "core/index/KIContentIndexHooks.h"
#include "core/index/KISearchCtxItemScope.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "query/KIQuery.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

struct SearchCtx : indextest::OpenIndex {
    KIResultQueueRef queue = nullptr;
    KIJobRef job = nullptr;
    ki_querypipe_ref pipe = nullptr;

    void SetUp() override {
        ki_set_content_index_ops(&ki_content_index_interface_ops());
        indextest::OpenIndex::SetUp();
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
        queue = KIResultQueueCreate(0);
        job = ki_create_jobref();
        pipe = ki_create_querypipe(queue, job, 0, 0, nullptr, false);
    }
    void TearDown() override {
        ki_querypipe_release(pipe);
        ki_release_qid(job);  // a new job carries two references
        ki_release_qid(job);
        KIResultQueueRelease(queue);
        indextest::OpenIndex::TearDown();
        ki_set_content_index_ops(nullptr);
    }
    void add(uint64_t oid, const char *title) {
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
        Value attrs =
            dict({{"kQVItemTitle", str(title)}, {"kQVItemLogicalSize", i64(int64_t(oid))}});
        ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
    }
    KIQueryRef query(const char *text, RLEOIDArrayRef items = nullptr) {
        TSStringRef s = TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreateWithItems(s, items, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                              nullptr, nullptr, nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        return q;
    }
    static void setup(PartialQueryResults &batch, ki_querypipe_ref p) {
        batch.sent = ki_querypipe_collected_results(p);
    }
};

std::vector<oid_t> ids_of(PartialQueryResults &batch) {
    std::vector<oid_t> out;
    for (oid_t o : ki_result_ids(batch.oids))
        if (o) out.push_back(o);
    return out;
}

// Items given with the query are searched in windows of 65000: 100000 of them in two steps.
TEST_F(SearchCtx, ItemScopeWindowsAndModes) {
    kitest::QuietLog quiet;
    std::vector<oid_t> many;
    for (oid_t o = 0x100000; o < 0x100000 + 100000; ++o) many.push_back(o);
    RLEOIDArrayRef items = RLEOIDArrayCreate(nullptr, many.data(), TSIndex(many.size()));
    KIQueryRef q = query("kQVItemTitle == \"*\"", items);
    ASSERT_NE(q, nullptr);

    struct Row {
        const char *what;
        uint32_t options;
        bool zeroOne;               // an id of 0 among the items
        std::vector<size_t> steps;  // ids reported per step
    } rows[] = {
        {"file-system mode", 0x1, false, {65000, 35000}},
        {"file-system mode, an id of 0", 0x1, true, {64999, 35000}},
        {"object-record mode: no item has a record", 0, false, {0, 0}},
        {"option 0x4000: items without record are searched", 0x4000, false, {65000, 35000}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto *ctx = new KISearchCtx_ItemScope;
        ASSERT_TRUE(ctx->vinitContext(q, index, nullptr, nullptr, nullptr, row.options, nullptr,
                                      nullptr, pipe, nullptr, nullptr, 0));
        ASSERT_TRUE(ctx->preIterate());
        ASSERT_EQ(ctx->count, 100000);
        if (row.zeroOne) ctx->ids[7] = 0;
        std::vector<size_t> steps;
        for (bool more = true; more;) {
            PartialQueryResults batch;
            setup(batch, pipe);
            more = ctx->performSearch(&batch);
            steps.push_back(ids_of(batch).size());
            ASSERT_LE(steps.size(), 3u);
        }
        EXPECT_EQ(steps, row.steps);
        ctx->postIterate();
        delete ctx;
    }
    KIQueryRelease(q);
    TSRelease(TSTypeRef(items));
}

// With 0x4000 an item that has a record is never reported; without it, only those are.
TEST_F(SearchCtx, ItemScopeReportsIndexedItemsOnlyWithoutOption4000) {
    kitest::QuietLog quiet;
    for (uint64_t o : {0x501, 0x502, 0x503}) add(o, "pear");
    drain_updates();
    const oid_t given[] = {0x501, 0x502, 0x503, 0x601, 0x602};
    RLEOIDArrayRef items = RLEOIDArrayCreate(nullptr, given, 5);
    KIQueryRef q = query("kQVItemTitle == \"*\"", items);
    const struct {
        uint32_t options;
        std::set<oid_t> reported;
    } rows[] = {{0, {0x501, 0x502, 0x503}}, {0x4000, {0x601, 0x602}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.options);
        auto *ctx = new KISearchCtx_ItemScope;
        ASSERT_TRUE(ctx->vinitContext(q, index, nullptr, nullptr, nullptr, row.options, nullptr,
                                      nullptr, pipe, nullptr, nullptr, 0));
        ASSERT_TRUE(ctx->preIterate());
        PartialQueryResults batch;
        setup(batch, pipe);
        EXPECT_FALSE(ctx->performSearch(&batch));
        const std::vector<oid_t> got = ids_of(batch);
        EXPECT_EQ(std::set<oid_t>(got.begin(), got.end()), row.reported);
        ctx->postIterate();
        delete ctx;
    }
    KIQueryRelease(q);
    TSRelease(TSTypeRef(items));
}

struct Reading : SearchCtx {
    KIQueryRef q = nullptr;
    KISearchCtx_METADATA *ctx = nullptr;
    ki_querynode primary = nullptr;

    void start(const char *text) {
        q = query(text);
        ASSERT_NE(q, nullptr);
        primary = translateSDBQuery(ki_query_get_working(q));
        ASSERT_NE(primary, nullptr);
        ctx = new KISearchCtx_METADATA;
        ASSERT_TRUE(ctx->vinitContext(q, index, primary, nullptr, nullptr, 0, nullptr, nullptr,
                                      pipe, nullptr, nullptr, 0));
    }
    void TearDown() override {
        delete ctx;
        kiquerynode_release(primary);
        if (q) KIQueryRelease(q);
        SearchCtx::TearDown();
    }
    std::vector<oid_t> read(const std::vector<oid_t> &ids, const std::vector<uint8_t> *groups) {
        PartialQueryResults batch;
        setup(batch, pipe);
        KISearchCtx_METADATA::readSDBForOids(ctx, ids.data(), groups ? groups->data() : nullptr,
                                             nullptr, ids.size(), nullptr, &batch, false);
        return ids_of(batch);
    }
};

// The evaluated survivors come back once each; a doubled id gives one result, an id of a full
// group is skipped before evaluation, a cancelled pipe reads nothing more.
TEST_F(Reading, ReadAndEvaluatedIdsAsTheStoreHoldsThem) {
    kitest::QuietLog quiet;
    for (uint64_t o = 0x1000; o < 0x1000 + 300; ++o) add(o, (o % 2) ? "pear" : "plum");
    drain_updates();
    start("kQVItemTitle == \"pear\"");
    std::vector<oid_t> all;
    for (uint64_t o = 0x1000; o < 0x1000 + 300; ++o) all.push_back(o);
    std::set<oid_t> pears;
    for (oid_t o : all)
        if (o % 2) pears.insert(o);

    std::vector<oid_t> got = read(all, nullptr);
    EXPECT_EQ(std::set<oid_t>(got.begin(), got.end()), pears);
    EXPECT_EQ(got.size(), pears.size());

    std::vector<oid_t> doubled;
    for (oid_t o : all) {
        doubled.push_back(o);
        if (o == 0x1001) doubled.push_back(o);
    }
    got = read(doubled, nullptr);
    EXPECT_EQ(got.size(), pears.size()) << "a doubled id gives one result";

    // Items without a content type are in group 17 (the second map of the store).
    const std::vector<uint8_t> groups(all.size(), 17);
    got = read(all, &groups);
    EXPECT_EQ(std::set<oid_t>(got.begin(), got.end()), pears) << "read by their group";
    ctx->fullGroupMask = uint64_t(1) << 17;
    EXPECT_TRUE(read(all, &groups).empty()) << "ids of a full group are skipped";
    ctx->fullGroupMask = 0;

    KIResultQueueCancel(queue);
    EXPECT_TRUE(read(all, nullptr).empty()) << "a cancelled pipe reads nothing";
}

}  // namespace

namespace {

struct ChunkSeen {
    size_t entries;
    bool page;
    bool operator==(const ChunkSeen &) const = default;
};
std::vector<ChunkSeen> gChunks;
KIResultQueueRef gCancelQueue = nullptr;
size_t gCancelAt = 0;

void note_chunk(size_t entries, bool page) {
    gChunks.push_back({entries, page});
    if (gCancelQueue && gChunks.size() == gCancelAt) KIResultQueueCancel(gCancelQueue);
}

struct Chunks : Reading {
    std::vector<oid_t> all;
    void SetUp() override {
        Reading::SetUp();
        gChunks.clear();
        ki::testing::metadata_chunk_observer = note_chunk;
    }
    void TearDown() override {
        ki::testing::metadata_chunk_observer = nullptr;
        gCancelQueue = nullptr;
        Reading::TearDown();
    }
    void items(size_t n) {
        for (uint64_t o = 0x1000; o < 0x1000 + n; ++o) {
            add(o, "pear");
            all.push_back(o);
        }
        drain_updates();
    }
};

// A store page holds far fewer objects than a chunk: chunks of 8 make full ones inside a page.
struct SmallChunks : Chunks {
    void SetUp() override {
        Chunks::SetUp();
        ki::testing::metadata_chunk_entries = 8;
    }
    void TearDown() override {
        ki::testing::metadata_chunk_entries = 16384;
        Chunks::TearDown();
    }
};

// A chunk filled in the middle of a page goes on full and carries no page; the rest of the page
// goes with the next chunk, which steals it.
TEST_F(SmallChunks, AFullChunkGoesOnWithoutThePage) {
    kitest::QuietLog quiet;
    items(20);
    start("kQVItemTitle == \"*\"");
    const std::vector<oid_t> ids(all.begin(), all.begin() + 12);
    const std::vector<uint8_t> groups(ids.size(), 17);
    const std::vector<oid_t> got = read(ids, &groups);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(gChunks, (std::vector<ChunkSeen>{{8, false}, {4, true}}));
}

// The page of a full chunk whose later objects are all skipped (doubled ids) is stolen by an
// empty chunk that follows the full one, so the page outlives the full chunk's packing while the
// reader has moved on to another page (under ASan a page given back early is a use after free).
TEST_F(SmallChunks, APageOutlivesTheFullChunkThatUsesIt) {
    kitest::QuietLog quiet;
    items(20000);
    start("kQVItemTitle == \"*\"");
    std::vector<oid_t> ids(all.begin(), all.begin() + 8);
    for (int i = 0; i < 100; ++i) ids.push_back(all[7]);
    ids.push_back(all.back());
    const std::vector<uint8_t> groups(ids.size(), 17);
    const std::vector<oid_t> got = read(ids, &groups);
    std::vector<oid_t> want(all.begin(), all.begin() + 8);
    want.push_back(all.back());
    EXPECT_EQ(got, want);
    EXPECT_EQ(gChunks, (std::vector<ChunkSeen>{{8, false}, {0, true}, {1, true}}));
}

// Many pages give many chunks, none above 16384 entries, every id once.
TEST_F(Chunks, TwentyThousandIdsInSeveralChunks) {
    kitest::QuietLog quiet;
    items(20000);
    start("kQVItemTitle == \"*\"");
    const std::vector<uint8_t> groups(all.size(), 17);
    const std::vector<oid_t> got = read(all, &groups);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_EQ(std::set<oid_t>(got.begin(), got.end()), std::set<oid_t>(all.begin(), all.end()));
    ASSERT_GE(gChunks.size(), 2u);
    size_t sum = 0;
    for (const ChunkSeen &c : gChunks) {
        EXPECT_LE(c.entries, 16384u);
        sum += c.entries;
    }
    EXPECT_EQ(sum, all.size());
}

// A cancel while reading: the call returns once its queued chunks are done, with results of the
// query only, each once; nothing is left behind (the sanitizers' leak check).
TEST_F(SmallChunks, ACancelWhileReadingKeepsWhatWasPacked) {
    kitest::QuietLog quiet;
    items(5000);
    start("kQVItemTitle == \"*\"");
    gCancelQueue = queue;
    gCancelAt = 3;
    const std::vector<uint8_t> groups(all.size(), 17);
    const std::vector<oid_t> got = read(all, &groups);
    EXPECT_LT(got.size(), all.size());
    const std::set<oid_t> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    for (oid_t o : got) EXPECT_TRUE(o >= all.front() && o <= all.back());
    EXPECT_LE(gChunks.size(), 4u) << "reading stops at the cancel";
}

}  // namespace
