// Queries end to end over an open index: generated items set through KISetAttributes (store and
// live content index), queries run with KIExecuteQuery into a result queue until the
// out-of-results batch, each answer compared with a brute-force evaluation of the same model.
#include <gtest/gtest.h>

#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIQueryRun.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/QueryTestUtil.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree.h"
#include "query/KIQuery.h"
#include "query/KIQueryNode.h"
#include "query/search/KIQueryPipeBatch.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using Oids = std::set<uint64_t>;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

using ExecuteQuery = querytest::QueryIndex;
using querytest::Answer;
using querytest::ModelRow;
using querytest::model_rows;
using querytest::Item;

TEST_F(ExecuteQuery, AnswersEqualBruteForceBeforeAndAfterAFlush) {
    kitest::QuietLog quiet;
    add_items(300, 7);
    const std::vector<ModelRow> rows = model_rows();
    for (const ModelRow &row : rows) {
        SCOPED_TRACE(row.query);
        EXPECT_EQ(run(row.query).oids, brute(row.pred));
    }
    const ki_content_index_ops &ops = ki_ci_ops();
    ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
    add_items(100, 8);  // after the flush: these stay in the update set
    for (const ModelRow &row : rows) {
        SCOPED_TRACE(std::string("after flush: ") + row.query);
        EXPECT_EQ(run(row.query).oids, brute(row.pred));
    }
}

TEST_F(ExecuteQuery, AStoreOfTwoObjectsAndAnUnseenFieldEndAtOnce) {
    kitest::QuietLog quiet;
    add_items(2, 3);
    // Two objects of the caller's; the index keeps none of its own below three.
    const Answer few = run("kQVItemTitle == \"*\"");
    EXPECT_TRUE(few.ended);
    if (db_get_object_count(index->store) < 3) {
        EXPECT_EQ(few.batches, 0);
    }
    add_items(10, 4);
    const struct {
        const char *query;
        bool any;
    } rows[] = {
        {"kQVItemUnseenField == \"x\"", false},
        {"kQVItemUnseenField != \"x\"", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.query);
        const Answer a = run(row.query);
        EXPECT_TRUE(a.ended);
        EXPECT_EQ(!a.oids.empty(), row.any);
    }
}

TEST_F(ExecuteQuery, ManyCallerThreadsEachGetTheirAnswer) {
    kitest::QuietLog quiet;
    add_items(200, 11);
    const std::vector<ModelRow> rows = model_rows();
    std::vector<Oids> expected;
    for (const ModelRow &r : rows) expected.push_back(brute(r.pred));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < rows.size(); k += 3) {
                const size_t r = (k + size_t(t)) % rows.size();
                if (run(rows[r].query).oids != expected[r]) wrong.fetch_add(1);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SearchPermissions, OnlyARootCredentialWithoutTokenIsSpared) {
    const struct {
        const char *what;
        uint32_t uid;
        uint64_t token;
        uint32_t options;
        bool exempt;
    } rows[] = {
        {"root with 0x20000", 0, 0, 0x20000, true},
        {"root without 0x20000", 0, 0, 0, false},
        {"another user with 0x20000", 501, 0, 0x20000, false},
        {"an access token with 0x20000", 0, 77, 0x20000, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QVCredential cred{};
        cred.uid = row.uid;
        cred.group_count = 1;
        KIUserCtxRef user = ki::user_ctx_create(nullptr, row.token, nullptr, nullptr, nullptr,
                                                nullptr, cred, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(ki_search_exempt_from_permissions(user, row.options), row.exempt);
        TSRelease(TSTypeRef(user));
    }
    EXPECT_FALSE(ki_search_exempt_from_permissions(nullptr, 0x20000));
}

TEST(GroupTrees, SeventeenInTableOrder) {
    const query_node_t *trees = grouping_queryByGroupStrings();
    const int order[] = {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18};
    for (int i = 0; i < kKIGroupQueryCount; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(trees[i], nullptr);
        ASSERT_NE(trees[i]->qp, nullptr);
        EXPECT_STREQ(trees[i]->qp->field, "_kQVItemGroupId");
        ASSERT_EQ(trees[i]->qp->count, 2);
        EXPECT_EQ(std::atoi(trees[i]->qp->value_list[0]), order[i]);
        EXPECT_EQ(std::atoi(trees[i]->qp->value_list[1]), order[i]);
    }
    EXPECT_EQ(grouping_queryByGroupStrings(), trees) << "parsed once";
}

// A run keeps its changes to itself: one query object run twice, and on two threads at once,
// gives the same answer each time and stays as created.
TEST_F(ExecuteQuery, AQueryObjectRunsAgainAsCreated) {
    kitest::QuietLog quiet;
    add_items(120, 5);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTextContent == \"lime\"", kTSStringEncodingUTF8);
    KIQueryRef q =
        KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    const uint32_t options = ki_query_get_options(q);
    const std::string working = ki::query::query_tree_describe(ki_query_get_working(q));
    const Oids expected = brute([](const Item &i) { return i.words.count("lime") > 0; });
    auto once = [&] {
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        Oids got;
        for (int spins = 0; spins < 1200; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) continue;
            const bool end = b->kind == kKIResultBatchOutOfResults;
            if (b->kind == kKIResultBatchResults)
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) got.insert(o);
            KIResultBatchFree(b);
            if (end) break;
        }
        KICancel(index, job);
        KIResultQueueRelease(queue);
        return got;
    };
    EXPECT_EQ(once(), expected);
    EXPECT_EQ(once(), expected);
    Oids a, b;
    std::thread t1([&] { a = once(); }), t2([&] { b = once(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(ki_query_get_options(q), options);
    EXPECT_EQ(ki::query::query_tree_describe(ki_query_get_working(q)), working);
    KIQueryRelease(q);
}

// A job cancelled before its registration ran still ends its pipe: the out-of-results batch
// arrives and nothing else.
TEST_F(ExecuteQuery, ACancelBeforeRegistrationEndsWithNoResults) {
    kitest::QuietLog quiet;
    add_items(20, 9);
    ASSERT_EQ(ki_scheduler_suspend(index->workqueues.schedulers[11]), 0);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTitle == \"pear\"", kTSStringEncodingUTF8);
    KIQueryRef q =
        KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    ASSERT_NE(job, nullptr);
    KICancel(index, job);
    ki_scheduler_resume(index->workqueues.schedulers[11], __FILE__, __LINE__);
    int results = 0;
    for (int spins = 0; spins < 100; ++spins) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.02);
        if (!b) continue;
        if (b->kind == kKIResultBatchResults) ++results;
        KIResultBatchFree(b);
    }
    EXPECT_EQ(results, 0);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

}  // namespace

// A live query's run registers it: a later matching item reaches its queue, and KICancel takes
// it out of the index's registry.
TEST_F(ExecuteQuery, ALiveRunHearsOfLaterItemsUntilCancelled) {
    kitest::QuietLog quiet;
    add_items(20, 5);
    TSStringRef s = TSStringCreateWithCString(nullptr, "kQVItemTitle == \"zebra\"",
                                              kTSStringEncodingUTF8);
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0, nullptr,
                                 nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    ASSERT_NE(job, nullptr);
    for (int spins = 0; spins < 400 && ki_livequery_count(index) == 0; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ki_livequery_count(index), 1u);

    constexpr uint64_t kLate = 0x9000;
    ASSERT_EQ(directoryStoreSetParent(index->dirStore, kLate, 2), 0);
    Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                        {"kQVItemTitle", str("zebra")}});
    ASSERT_TRUE(KISetAttributes(index, kLate, attrs.as<TSDictionaryRef>(), nullptr));
    drain_updates();
    bool heard = false;
    for (int spins = 0; spins < 200 && !heard; ++spins) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
        if (!b) continue;
        // Live reports come as command batches (1: added), ids grouped as in results.
        if ((b->kind == kKIResultBatchResults ||
             (b->kind == kKIResultBatchCommand && b->resultCommand == 1)) &&
            b->primary)
            for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                heard = heard || o == kLate;
        KIResultBatchFree(b);
    }
    EXPECT_TRUE(heard);
    KICancel(index, job);
    EXPECT_EQ(ki_livequery_count(index), 0u);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}
