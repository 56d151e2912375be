// Queries end to end over an open index: generated items set through KISetAttributes (store and
// live content index), queries run with KIExecuteQuery into a result queue until the
// out-of-results batch, each answer compared with a brute-force evaluation of the same model.
#include <gtest/gtest.h>

#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIQueryRun.h"
#include "core/index/KISearchServices.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree.h"
#include "query/KIQuery.h"
#include "query/KIQueryNode.h"
#include "query/search/KIQueryPipeBatch.h"
#include "query/search/KISearchIndex.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using Oids = std::set<uint64_t>;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

const char *const kTitles[] = {"pear", "plum", "fig", "quince", "apricot"};
const char *const kWords[] = {"harbour", "acorn", "lime", "kiwi", "beacon", "meadow"};

struct Item {
    uint64_t oid;
    std::string title;
    int64_t size;
    std::set<std::string> words;
};

struct Answer {
    Oids oids;
    int batches = 0;
    bool ended = false;
};

struct ExecuteQuery : indextest::OpenIndex {
    std::vector<Item> items;

    void SetUp() override {
        ki_set_content_index_ops(&ki_content_index_interface_ops());
        indextest::OpenIndex::SetUp();
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    void TearDown() override {
        indextest::OpenIndex::TearDown();
        ki_set_content_index_ops(nullptr);
    }

    void add_items(int count, uint32_t seed, uint64_t firstOid = 0x1000) {
        std::mt19937 rng(seed);
        for (int i = 0; i < count; ++i) {
            Item it{
                firstOid + uint64_t(items.size()), kTitles[rng() % 5], int64_t(rng() % 1000), {}};
            std::string text;
            for (const char *w : kWords)
                if (rng() % 3 == 0) {
                    it.words.insert(w);
                    text += std::string(w) + " ";
                }
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, it.oid, 2), 0);
            Value attrs = text.empty()
                              ? dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                      {"kQVItemTitle", str(it.title.c_str())},
                                      {"kQVItemLogicalSize", i64(it.size)}})
                              : dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                      {"kQVItemTitle", str(it.title.c_str())},
                                      {"kQVItemLogicalSize", i64(it.size)},
                                      {"kQVItemTextContent", str(text.c_str())}});
            ASSERT_TRUE(KISetAttributes(index, it.oid, attrs.as<TSDictionaryRef>(), nullptr));
            items.push_back(it);
        }
        drain_updates();
    }

    Oids brute(const std::function<bool(const Item &)> &pred) const {
        Oids out;
        for (const Item &it : items)
            if (pred(it)) out.insert(it.oid);
        return out;
    }

    Answer run(const char *queryString, uint32_t options = 0, KIUserCtxRef user = nullptr) {
        Answer a;
        TSStringRef s = TSStringCreateWithCString(nullptr, queryString, kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, user, options, 0, nullptr,
                                     nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        if (!q) return a;
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        EXPECT_NE(job, nullptr);
        for (int spins = 0; spins < 1200 && !a.ended; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) continue;
            if (b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) {
                ++a.batches;
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) {
                        EXPECT_TRUE(a.oids.insert(o).second) << "sent twice: " << o;
                    }
            }
            if (b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra)
                a.ended = true;
            KIResultBatchFree(b);
        }
        EXPECT_TRUE(a.ended) << queryString;
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
        return a;
    }
};

struct ModelRow {
    const char *query;
    std::function<bool(const Item &)> pred;
};

std::vector<ModelRow> model_rows() {
    auto has = [](const char *w) {
        return std::function<bool(const Item &)>(
            [w](const Item &i) { return i.words.count(w) > 0; });
    };
    return {
        {"kQVItemTextContent == \"acorn\"", has("acorn")},
        {"kQVItemTextContent == \"acorn\" && kQVItemTextContent == \"lime\"",
         [](const Item &i) { return i.words.count("acorn") && i.words.count("lime"); }},
        {"kQVItemTextContent == \"kiwi\" || kQVItemTextContent == \"beacon\"",
         [](const Item &i) { return i.words.count("kiwi") || i.words.count("beacon"); }},
        {"kQVItemTextContent == \"meadow\" && kQVItemTextContent != \"harbour\"",
         [](const Item &i) { return i.words.count("meadow") && !i.words.count("harbour"); }},
        {"kQVItemTitle == \"pear\"", [](const Item &i) { return i.title == "pear"; }},
        {"kQVItemTitle == \"p*\"", [](const Item &i) { return i.title[0] == 'p'; }},
        {"kQVItemTitle == \"*ui*\"", [](const Item &i) { return i.title == "quince"; }},
        {"kQVItemTitle == \"FIG\"c", [](const Item &i) { return i.title == "fig"; }},
        {"kQVItemTitle != \"fig\" && kQVItemTextContent == \"lime\"",
         [](const Item &i) { return i.title != "fig" && i.words.count("lime"); }},
        {"kQVItemLogicalSize >= 500", [](const Item &i) { return i.size >= 500; }},
        {"kQVItemLogicalSize < 100", [](const Item &i) { return i.size < 100; }},
        {"InRange(kQVItemLogicalSize, 200, 299)",
         [](const Item &i) { return i.size >= 200 && i.size <= 299; }},
        {"(kQVItemTitle == \"plum\" || kQVItemTitle == \"fig\") && kQVItemLogicalSize > 700",
         [](const Item &i) { return (i.title == "plum" || i.title == "fig") && i.size > 700; }},
        {"kQVItemUnseenField == \"x\"", [](const Item &) { return false; }},
        {"kQVItemTitle == \"none-such\"", [](const Item &) { return false; }},
    };
}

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

namespace {

// Where a live query's registration is cancelled: at its first search's start (the scopes are
// resolved and the stub run is under way) or inside its live registration.
struct CancelPoint {
    KIRef index = nullptr;
    KIJobRef job = nullptr;
    std::atomic<bool> fired{false};
    void fire() {
        if (!fired.exchange(true)) KICancel(index, job);
    }
};
CancelPoint *gCancelAt = nullptr;

bool cancel_at_search(KIRef index, uint64_t tag, KIJobRef job, void (*routine)(void *, Boolean),
                      void *context) {
    if (gCancelAt && job == gCancelAt->job) gCancelAt->fire();
    return ki_search_services_for_index.peekTasks(index, tag, job, routine, context);
}
void cancel_at_registration(int, const char *line, void *) {
    if (gCancelAt && std::strstr(line, "live query nodes")) gCancelAt->fire();
}

// Every batch until the out-of-results one; the ids of result and command batches.
Oids until_end(KIResultQueueRef queue, bool *ended) {
    Oids ids;
    *ended = false;
    for (int spins = 0; spins < 1200 && !*ended; ++spins) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
        if (!b) continue;
        if ((b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) && b->primary)
            for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                if (o) ids.insert(o);
        *ended = b->kind == kKIResultBatchOutOfResults;
        KIResultBatchFree(b);
    }
    return ids;
}

}  // namespace

// A live query cancelled while it registers: its pipe still ends, it does not stay registered,
// and a later matching item is not reported to it.
TEST_F(ExecuteQuery, ALiveRegistrationCancelledDuringItsRunDoesNotStay) {
    kitest::QuietLog quiet;
    add_items(20, 12);
    struct Row {
        const char *where;
        bool atSearch;
    } rows[] = {{"at its search's start", true}, {"inside its live registration", false}};
    uint64_t late = 0x9100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.where);
        KISearchIndexServices services = ki_search_services_for_index;
        services.peekTasks = cancel_at_search;
        std::optional<kitest::ScopedLogSink> sink;
        const int32_t savedLevel = gKILogLevels[LOG_LIVEQUERY].load();
        if (row.atSearch) {
            ki_search_set_index_services(&services);
        } else {
            sink.emplace(cancel_at_registration, nullptr);
            gKILogLevels[LOG_LIVEQUERY] = 4;
        }
        CancelPoint point;
        point.index = index;
        ASSERT_EQ(ki_scheduler_suspend(index->workqueues.schedulers[11]), 0);
        TSStringRef s = TSStringCreateWithCString(nullptr, "kQVItemTitle == \"*\"",
                                                  kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0,
                                     nullptr, nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        ASSERT_NE(q, nullptr);
        KIResultQueueRef queue = KIResultQueueCreate(0);
        point.job = KIExecuteQuery(index, q, queue, nullptr);
        ASSERT_NE(point.job, nullptr);
        gCancelAt = &point;
        ki_scheduler_resume(index->workqueues.schedulers[11], __FILE__, __LINE__);
        bool ended = false;
        (void)until_end(queue, &ended);
        EXPECT_TRUE(ended) << "the pipe's producers end";
        EXPECT_TRUE(point.fired.load());
        EXPECT_TRUE(eventually([&] { return ki_livequery_count(index) == 0; }));
        gCancelAt = nullptr;
        sink.reset();
        gKILogLevels[LOG_LIVEQUERY] = savedLevel;
        ki_search_set_index_services(&ki_search_services_for_index);

        ASSERT_EQ(directoryStoreSetParent(index->dirStore, late, 2), 0);
        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                            {"kQVItemTitle", str("late")}});
        ASSERT_TRUE(KISetAttributes(index, late, attrs.as<TSDictionaryRef>(), nullptr));
        drain_updates();
        int batches = 0;
        while (KIResultBatch *b = KIResultQueueDequeue(queue, 0.05)) {
            ++batches;
            KIResultBatchFree(b);
        }
        EXPECT_EQ(batches, 0) << "nothing after the cancel";
        ++late;
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
    }
}

// On an index opened read-only a live query gets its first answer and is not registered.
TEST_F(ExecuteQuery, ALiveQueryOnAReadOnlyIndexIsAnsweredOnce) {
    kitest::QuietLog quiet;
    add_items(40, 13);
    ASSERT_EQ(KICloseIndex(index), 0);
    index = nullptr;
    ASSERT_GE(host.open(dir.fd(), &index, kKIOpenReadOnly), 0) << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->options & kKIOptionReadOnly);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTitle == \"pear\"", kTSStringEncodingUTF8);
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0, nullptr,
                                 nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    ASSERT_NE(job, nullptr);
    bool ended = false;
    EXPECT_EQ(until_end(queue, &ended), brute([](const Item &i) { return i.title == "pear"; }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(ki_livequery_count(index), 0u) << "not registered for updates";
    KICancel(index, job);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

// A live query registered while writers change the items it asks for: the first run's
// results and the live reports together, replayed in the order they arrived, hold every item
// that matches once the writers are done: no change made during the first run is lost. (A
// result the first run read before a change can still arrive after that change's report.)
TEST_F(ExecuteQuery, ALiveQueryRacingItsFirstRunEndsEqualToAFreshRun) {
    kitest::QuietLog quiet;
    add_items(200, 21);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            std::mt19937 rng(uint32_t(50 + round));
            while (writing.load()) {
                Item &it = items[rng() % items.size()];
                it.title = kTitles[rng() % 5];
                Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                    {"kQVItemTitle", str(it.title.c_str())},
                                    {"kQVItemLogicalSize", i64(it.size)}});
                ASSERT_TRUE(KISetAttributes(index, it.oid, attrs.as<TSDictionaryRef>(), nullptr));
                std::this_thread::yield();
            }
        });
        TSStringRef s = TSStringCreateWithCString(nullptr, "kQVItemTitle == \"p*\"",
                                                  kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0,
                                     nullptr, nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        ASSERT_NE(q, nullptr);
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        ASSERT_NE(job, nullptr);
        Oids present;
        bool ended = false;
        auto take = [&](double wait) {
            KIResultBatch *b = KIResultQueueDequeue(queue, wait);
            if (!b) return false;
            if (b->kind == kKIResultBatchOutOfResults) ended = true;
            const bool results = b->kind == kKIResultBatchResults;
            const uint32_t command = results ? 1 : b->resultCommand;
            if ((results || b->kind == kKIResultBatchCommand) && b->primary)
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary))) {
                    if (!o) continue;
                    if (command == 1) present.insert(o);
                    if (command == 3) present.erase(o);
                }
            KIResultBatchFree(b);
            return true;
        };
        for (int spins = 0; spins < 1200 && !ended; ++spins) (void)take(0.05);
        EXPECT_TRUE(ended);
        writing = false;
        writer.join();
        drain_updates();
        while (take(0.1)) {
        }
        for (uint64_t o : brute([](const Item &i) { return i.title[0] == 'p'; }))
            EXPECT_TRUE(present.count(o)) << "lost: " << o;
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
    }
}

// The bulk pass over the live content index: a registered content query hears of every
// matching document of that index as a new result, once; a second pass sends no new result.
TEST_F(ExecuteQuery, TheBulkPassReportsAContentIndexsMatchesOnce) {
    kitest::QuietLog quiet;
    add_items(120, 31);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    ki_querypipe_ref pipe = ki_create_querypipe(queue, nullptr, 0, 0, nullptr, false);
    TSStringRef s = TSStringCreateWithCString(nullptr, "kQVItemTextContent == \"acorn\"",
                                              kTSStringEncodingUTF8);
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0, nullptr,
                                 nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    ki_livequery_ref live = ki_add_livequery(index, q, pipe);
    auto ci = reinterpret_cast<ContentIndexRef>(ki_ci_ops().live_index(index->liveSet));
    ASSERT_NE(ci, nullptr);
    auto pass = [&] {
        std::map<uint32_t, Oids> byCommand;
        ki_perform_livequeries_bulk_updates(index, ci);
        while (KIResultBatch *b = KIResultQueueDequeue(queue, 0)) {
            if (b->kind == kKIResultBatchCommand && b->primary)
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) {
                        EXPECT_TRUE(byCommand[b->resultCommand].insert(o).second) << o;
                    }
            KIResultBatchFree(b);
        }
        return byCommand;
    };
    const Oids expected = brute([](const Item &i) { return i.words.count("acorn") > 0; });
    ASSERT_FALSE(expected.empty());
    auto first = pass();
    EXPECT_EQ(first[1], expected) << "new results";
    auto second = pass();
    EXPECT_TRUE(second[1].empty()) << "nothing new the second time";
    ki_remove_livequery(index, live);
    ki_livequery_release(live);
    ki_querypipe_release(pipe);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}
