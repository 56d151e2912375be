// Queries end to end over an open index: generated items set through KISetAttributes (store and
// live content index), queries run with KIExecuteQuery into a result queue until the
// out-of-results batch, each answer compared with a brute-force evaluation of the same model.
#include <gtest/gtest.h>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <host/QVPlistBytes.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIMerge.h"
#include "core/index/KIQueryRun.h"
#include "core/index/KISearchServices.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/QueryTestUtil.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQuery.h"
#include "query/KIQueryNode.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"
#include "query/search/KISearchIndex.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using Oids = std::set<uint64_t>;

// GoogleTest calls an environment's TearDown once, after the last test of the program, so the
// global schedulers outlive every fixture. Calling this from a fixture's own teardown would take
// the schedulers away from the tests that follow.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// The pointer is kept only so that the registration happens during static initialization, before
// the tests are run. GoogleTest takes ownership of the environment and deletes it, so nothing here
// may.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

using ExecuteQuery = querytest::QueryIndex;
using querytest::Answer;
using querytest::ModelRow;
using querytest::model_rows;
using querytest::Item;
using querytest::kTitles;
using querytest::kWords;

// The rows are asked twice because the data sits in different places each time: first in the live
// index alone, then split between what the flush wrote and 100 newer items. brute() is evaluated
// afresh in the second loop, so it expects matches from all 400 items, and an answer that covers
// only one side of the flush fails.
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

// Live indexes that hold no document, walked before a full one and between two full ones, change
// no answer; nor does the item in a live index the walk meets first.
TEST_F(ExecuteQuery, EmptyContentIndexesInTheWalkChangeNoAnswer) {
    kitest::QuietLog quiet;
    const ki_content_index_ops &ops = ki_ci_ops();
    add_items(200, 31);
    ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
    std::vector<ModelRow> rows = model_rows();
    // The model rows get two more that are sensitive to skipped indexes: one that wants every
    // item, and one negated text query. The negated one also wants items without any words, since
    // a count of 0 for "lime" satisfies it.
    rows.push_back({"kQVItemTitle == \"*\"", [](const Item &) { return true; }});
    rows.push_back({"kQVItemTextContent != \"lime\"",
                    [](const Item &i) { return !i.words.count("lime"); }});
    // brute() runs inside the lambda, at each call, so the second check expects the item added in
    // between without any change to the rows.
    auto check = [&](const char *state) {
        for (const ModelRow &row : rows) {
            SCOPED_TRACE(std::string(state) + ": " + row.query);
            EXPECT_EQ(run(row.query).oids, brute(row.pred));
        }
    };
    // Two further live indexes are put beside the one that the flush left, which makes the count
    // of 3 asserted below. The walk then passes two empty ones before the full one; after the
    // later single item it passes one item, nothing, then the rest.
    ASSERT_NE(new_live_index(index, true, 0), nullptr);
    ASSERT_NE(new_live_index(index, true, 0), nullptr);
    ASSERT_EQ(ki_list_load(&index->liveSet)->count, 3u);
    check("two empty live indexes first");
    add_items(1, 32, 0x8000);  // into the newest
    check("one item first, an empty index between");
}

// A flush moving the live indexes into the sync set while a run walks them, as the run takes the
// index of that list with remaining ones left after it: the run still finds every item.
struct WalkMoves : ExecuteQuery {
    // The walk observer set in move_at is a lambda without captures, so what it needs to know
    // lives in statics. They keep their values from one test to the next, which is why move_at
    // sets all three before installing the observer.
    static inline bool sync = false, moved = false;
    static inline uint32_t remaining = 0;

    // The fixture is built so that both kinds of list have something to walk: 60 items flushed,
    // then a second live index with 60 more from id 0x4000. fromSync and left together name one
    // step of the walk: (true, 0) is the last index of the sync list, (false, 1) the live index
    // that still has one other after it.
    void move_at(bool fromSync, uint32_t left) {
        kitest::QuietLog quiet;
        const ki_content_index_ops &ops = ki_ci_ops();
        add_items(60, 21);
        ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
        ASSERT_NE(new_live_index(index, true, 0), nullptr);
        add_items(60, 22, 0x4000);  // into a second live index
        // These two counts are the precondition for the chosen step to come up at all. With an
        // empty sync set or a single live index the observer's condition might never be met, and
        // the run would prove nothing.
        ASSERT_GT(ki_list_load(&index->syncSet)->count, 0u);
        ASSERT_EQ(ki_list_load(&index->liveSet)->count, 2u);
        sync = fromSync;
        remaining = left;
        moved = false;
        ki::testing::metadata_walk_observer = [](KIRef idx, bool s, uint32_t r) {
            // The move is made once. A walk that restarts can reach the same step again, and moved
            // is set before the flush so that a repeated call returns at once instead of flushing
            // a second time.
            if (moved || s != sync || r != remaining) return;
            moved = true;
            // The move as a flush makes it, after writing the newest live index; its scheduler
            // suspension would wait for this run.
            const ki_content_index_ops &o = ki_ci_ops();
            EXPECT_EQ(o.ci_flush(o.live_index(idx->liveSet), false, nullptr, nullptr), 0);
            EXPECT_TRUE(ki_move_live_set(idx));
        };
        const Answer a = run("kQVItemTitle == \"*\"");
        // The observer is global, so it is taken out as soon as the run has answered; a later walk
        // in another test would otherwise still call it.
        ki::testing::metadata_walk_observer = nullptr;
        handleDeferQueue(index);  // as the merge after a flush does
        // Without this check the test could succeed with the observed step never reached, as a
        // plain run over an undisturbed index also finds every item.
        EXPECT_TRUE(moved);
        EXPECT_TRUE(a.ended);
        const Oids all = brute([](const Item &) { return true; });
        Oids missing;
        // std::set_difference needs both ranges sorted in the same order, which two std::set
        // objects give. What is left in missing are the ids the model has and the answer lacks.
        std::set_difference(all.begin(), all.end(), a.oids.begin(), a.oids.end(),
                            std::inserter(missing, missing.end()));
        // The streamed operands are evaluated only when the expectation fails, that is when
        // missing has at least one element, so begin() and rbegin() are not dereferenced on an
        // empty set.
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing from " << std::hex
                                     << *missing.begin() << " to " << *missing.rbegin();
    }
};

// Before the run takes the live list.
TEST_F(WalkMoves, AtTheLastSyncIndex) { move_at(true, 0); }
// Once the sync set is walked: the walk restarts with the newest live index's ids buffered, and
// buffers them again.
TEST_F(WalkMoves, AtTheNewestOfTwoLiveIndexes) { move_at(false, 1); }

TEST_F(ExecuteQuery, AStoreOfTwoObjectsAndAnUnseenFieldEndAtOnce) {
    kitest::QuietLog quiet;
    add_items(2, 3);
    // Two objects of the caller's; the index keeps none of its own below three.
    const Answer few = run("kQVItemTitle == \"*\"");
    EXPECT_TRUE(few.ended);
    // Whether the index adds objects of its own to the store decides how many there are here, so
    // the stricter claim, an end without any batch, is made only when the count really is below
    // three. That the run ends is expected in both cases.
    if (db_get_object_count(index->store) < 3) {
        EXPECT_EQ(few.batches, 0);
    }
    add_items(10, 4);
    // A field that no item carries separates the two operators: equality can match nothing, while
    // inequality holds for each item precisely because the value is absent. Both must still come
    // to an end.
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

// Broken UTF-8 in a query string: refused when the string is made, and no query without a
// string; a string made leniently (the bad byte replaced) runs to its end.
TEST_F(ExecuteQuery, BrokenUtf8InAQueryStringEnds) {
    kitest::QuietLog quiet;
    add_items(10, 4);
    // The samples cover the ways a byte sequence can be broken: a continuation byte without a lead
    // (0x80, 0xA9), a two-byte lead at the end of the string (0xC3), and a three-byte sequence cut
    // short after its second byte (0xE3 0x80 followed by a quote).
    for (const char *bad : {"kQVItemTitle == \"\x80\"", "kQVItemTitle == \"*\xA9\"cd", "\xC3",
                            "kQVItemTitle == \"\xE3\x80\"w"}) {
        EXPECT_EQ(TSStringCreateWithCString(nullptr, bad, kTSStringEncodingUTF8), nullptr);
    }
    EXPECT_EQ(KIQueryCreate(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                            nullptr),
              nullptr);
    // 0xDC00 is the low half of a surrogate pair with no high half before it. Built from UTF-16
    // units the string itself can be made, as the assertion below shows, so here the refusal has
    // to come one step later, from KIQueryCreate.
    const UniChar lone[] = {'k', 'Q', 'V', 'I', 't', 'e', 'm', 'T', 'i', 't', 'l', 'e', ' ', '=',
                            '=', ' ', '"', 0xDC00, '"'};
    struct Row {
        const char *what;
        TSStringRef s;
    };
    // These strings are made through the constant-string call, which yields a string where the
    // checked UTF-8 call above returned null. They are not released in the loop, unlike the
    // surrogate string, which came from a Create call.
    const Row rows[] = {
        {"constant, lone continuation", TSStringMakeConstant("kQVItemTitle == \"\x80\"")},
        {"constant, suffix", TSStringMakeConstant("kQVItemTitle == \"*\xA9\"cd")},
        {"constant, bare", TSStringMakeConstant("\x80")},
        {"constant, in a field", TSStringMakeConstant("kQVItemTitle\x80 == \"a\"")},
    };
    TSStringRef surrogate = TSStringCreateWithCharacters(nullptr, lone, TSIndex(std::size(lone)));
    ASSERT_NE(surrogate, nullptr);
    EXPECT_EQ(KIQueryCreate(surrogate, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                            nullptr),
              nullptr);
    TSRelease(TSTypeRef(surrogate));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        KIQueryRef q =
            KIQueryCreate(row.s, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
        if (!q) continue;  // refused: an answer too
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        bool ended = false;
        Oids got;
        // The wall-clock limit turns a run that never ends into a failed expectation on ended
        // instead of a test that hangs.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && std::chrono::steady_clock::now() < giveUp) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // A result batch can hold id slots of zero, which stand for no item and are left out.
            // What remains must be empty, because a title with a replaced byte equals none of the
            // stored titles.
            if (b->kind == kKIResultBatchResults)
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) got.insert(o);
            // Either of the two closing kinds counts as the end. The kind has to be read before
            // the batch is freed on the next line.
            ended =
                b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra;
            KIResultBatchFree(b);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(got.empty());
        // The job is handed back through KICancel even though its results have ended, and the
        // queue and the query are released only after that, so that the job is given up while both
        // still exist.
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
    }
}

// The expected sets are computed before any thread starts and are only read afterwards, as are the
// rows, so the threads share them without a lock. Mismatches go into an atomic counter that the
// main thread checks after joining.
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
                // Each thread takes every third row, shifted by its own number, so that neighbours
                // run different queries at the same time. Threads 0, 1 and 2 together already
                // cover all rows: with 10 rows, thread 1 asks 1, 4, 7 and, wrapping round, 0.
                const size_t r = (k + size_t(t)) % rows.size();
                if (run(rows[r].query).oids != expected[r]) wrong.fetch_add(1);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The exemption needs three things at once: user id 0, no access token and option 0x20000. The
// first row has all three and each of the others drops exactly one, so a condition that gets lost
// from the function turns one named row red.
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
        // The braces zero the whole credential, so a group_count of 1 names group 0 in every row.
        // The group therefore never distinguishes the cases; only uid, token and options do.
        QVCredential cred{};
        cred.uid = row.uid;
        cred.group_count = 1;
        KIUserCtxRef user = ki::user_ctx_create(nullptr, row.token, nullptr, nullptr, nullptr,
                                                nullptr, cred, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(ki_search_exempt_from_permissions(user, row.options), row.exempt);
        TSRelease(TSTypeRef(user));
    }
    // No user context at all is not treated as root: the answer is false even with the option that
    // would spare a root credential.
    EXPECT_FALSE(ki_search_exempt_from_permissions(nullptr, 0x20000));
}

TEST(GroupTrees, SeventeenInTableOrder) {
    const query_node_t *trees = grouping_queryByGroupStrings();
    // Position and group number are not the same thing: tree 0 asks for group 2, tree 1 for group
    // 1, from position 2 on the number is one above the position, and the last, position 16, asks
    // for 18. No tree asks for 17. The table is indexed up to kKIGroupQueryCount, so both have to
    // change together.
    const int order[] = {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18};
    for (int i = 0; i < kKIGroupQueryCount; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(trees[i], nullptr);
        ASSERT_NE(trees[i]->qp, nullptr);
        EXPECT_STREQ(trees[i]->qp->field, "_kQVItemGroupId");
        // Each tree carries its group number twice in value_list, as two strings, and both are
        // compared so that a tree whose two values differ is noticed.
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
    // The options and a printed form of the working tree are recorded before the first run and
    // compared after the last one. A run that rewrote the shared query object, even without
    // spoiling an answer, shows up there.
    const uint32_t options = ki_query_get_options(q);
    const std::string working = ki::query::query_tree_describe(ki_query_get_working(q));
    const Oids expected = brute([](const Item &i) { return i.words.count("lime") > 0; });
    // Each call makes its own queue and job and shares only the index and the query object, which
    // is what lets two threads call it at once. The loop allows 1200 waits of 0.05 seconds, about
    // a minute, and then returns whatever it has, so a lost end appears as a wrong set or a slow
    // test, not as a hang.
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
    // Each thread writes a set of its own, and the sets are read only after both joins, so no lock
    // is needed. The overlap is the point: any per-run state stored in the query would be seen by
    // the other run.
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
    // Holding this scheduler back keeps the job's registration from running, so that KICancel
    // below surely comes first. The order suspend, execute, cancel, resume is the whole test;
    // resuming before the cancel would leave it to chance which of them wins.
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
    // The loop does not stop at an end batch but uses all of its 100 waits, up to two seconds, so
    // that a results batch that arrives late is counted too. Batches of other kinds are freed and
    // not counted.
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

namespace {

constexpr uint64_t kLate = 0x9000;

// Once the one live query is registered, item kLate titled "zebra" is set and drained.
void add_late_zebra(querytest::QueryIndex &f) {
    // Waits up to four seconds (400 times 10 ms) for the registration. If the item were set
    // earlier, the first run could find it by itself, and the caller could not tell that from a
    // live report.
    for (int spins = 0; spins < 400 && ki_livequery_count(f.index) == 0; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion leaves only this helper, not the test that called it. The callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ki_livequery_count(f.index), 1u);
    // The item gets its parent, object 2, the volume root, before its attributes are set.
    // drain_updates at the end sees to it that the update has been worked through before the
    // caller starts to look for the report.
    ASSERT_EQ(directoryStoreSetParent(f.index->dirStore, kLate, 2), 0);
    Value attrs = dict(
        {{"kQVItemContentTypeTree", array({str("public.item")})}, {"kQVItemTitle", str("zebra")}});
    ASSERT_TRUE(KISetAttributes(f.index, kLate, attrs.as<TSDictionaryRef>(), nullptr));
    f.drain_updates();
}

}  // namespace

// A live query's run registers it: a later matching item reaches its queue, and KICancel takes
// it out of the index's registry.
TEST_F(ExecuteQuery, ALiveRunHearsOfLaterItemsUntilCancelled) {
    kitest::QuietLog quiet;
    add_items(20, 5);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTitle == \"zebra\"", kTSStringEncodingUTF8);
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, kKIQueryLive, 0, nullptr,
                                 nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    ASSERT_NE(job, nullptr);
    ASSERT_NO_FATAL_FAILURE(add_late_zebra(*this));
    bool heard = false;
    // The first run's own batches are still in the queue and are passed over here: they may hold
    // ids, but none equal to kLate. The wait is bounded at 200 times 0.05 seconds.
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
    // The count is checked straight after KICancel, without waiting: for a query that has finished
    // registering, the removal is done by the time the call returns.
    EXPECT_EQ(ki_livequery_count(index), 0u);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

namespace {

// Where a live query's registration is cancelled: at its first search's start (the scopes are
// resolved and the stub run is under way) or inside its live registration.
struct CancelPoint {
    // The hooks below are plain functions that can be entered several times and on other threads,
    // so the target of the cancel is kept here and fire() lets just the first caller through:
    // exchange returns the old value, which is false once only.
    KIRef index = nullptr;
    KIJobRef job = nullptr;
    std::atomic<bool> fired{false};
    void fire() {
        if (!fired.exchange(true)) KICancel(index, job);
    }
};
// Points to the CancelPoint of the row being tested, or null when the hooks should do nothing. The
// point is a local of the test loop, so this has to be null again before the loop body ends.
CancelPoint *gCancelAt = nullptr;

// Stands in for the peekTasks service. It cancels when the search belongs to the watched job and
// then hands the call on to the real service in either case, so the search goes on with its job
// already cancelled and other jobs are not affected.
bool cancel_at_search(KIRef index, uint64_t tag, KIJobRef job, void (*routine)(void *, Boolean),
                      void *context) {
    if (gCancelAt && job == gCancelAt->job) gCancelAt->fire();
    return ki_search_services_for_index.peekTasks(index, tag, job, routine, context);
}
// A log sink used as a hook: the registration writes a line containing this text, and the cancel
// is made from inside that write. If the log line is reworded, the hook no longer fires and the
// test fails on point.fired.
void cancel_at_registration(int, const char *line, void *) {
    if (gCancelAt && std::strstr(line, "live query nodes")) gCancelAt->fire();
}

// Every batch until the out-of-results one; the ids of result and command batches.
Oids until_end(KIResultQueueRef queue, bool *ended) {
    // Collects ids without regard to whether a result or a command batch brought them, so it suits
    // tests that ask what was reported and not how. It gives up after 1200 dequeues with *ended
    // still false; the caller has to check that.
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
        // A copy of the real table with one entry replaced, so the rest of the search works as
        // usual. The copy lives only for this pass of the loop, so the real table has to be
        // installed again before the pass ends.
        KISearchIndexServices services = ki_search_services_for_index;
        services.peekTasks = cancel_at_search;
        // The sink is optional because only the second row needs it; an empty optional installs
        // nothing. The log level is saved here since that row raises it to 4, so that the line the
        // sink waits for gets written.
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
        // The job's address is known only when KIExecuteQuery returns, and gCancelAt can be set
        // only then. With the scheduler suspended, the registration cannot pass the hook before
        // that; it starts at the resume below.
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
        // Here the cancel falls into the middle of the registration, which may add the query and
        // take it out again afterwards. The count is therefore polled until it is 0 rather than
        // read once.
        EXPECT_TRUE(eventually([&] { return ki_livequery_count(index) == 0; }));
        // The hooks are switched off first, then the sink, the log level and the service table are
        // put back. From here on nothing can reach point, and the next row starts from the normal
        // state.
        gCancelAt = nullptr;
        sink.reset();
        gKILogLevels[LOG_LIVEQUERY] = savedLevel;
        ki_search_set_index_services(&ki_search_services_for_index);

        // An item with any title matches the query "*", so if the cancelled query were still
        // registered it would have to be told of this one. An empty queue after the drain is thus
        // real evidence.
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, late, 2), 0);
        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                            {"kQVItemTitle", str("late")}});
        ASSERT_TRUE(KISetAttributes(index, late, attrs.as<TSDictionaryRef>(), nullptr));
        drain_updates();
        int batches = 0;
        // Reads until a wait of 0.05 seconds brings nothing. Since the end batch was already taken
        // by until_end, any batch at all counts as a failure, whatever its kind.
        while (KIResultBatch *b = KIResultQueueDequeue(queue, 0.05)) {
            ++batches;
            KIResultBatchFree(b);
        }
        EXPECT_EQ(batches, 0) << "nothing after the cancel";
        // The next row needs an id of its own: 0x9100 for the first, 0x9101 for the second. With
        // the same id the second row would change an existing item instead of adding one.
        ++late;
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
    }
}

// On an index opened read-only a live query gets its first answer and is not registered.
TEST_F(ExecuteQuery, ALiveQueryOnAReadOnlyIndexIsAnsweredOnce) {
    kitest::QuietLog quiet;
    add_items(40, 13);
    // The items are written through the ordinary index, which is then closed and opened again
    // read-only from the same directory. The pointer is cleared in between so that a failed open
    // does not leave it at the closed index. brute() still works, as its items belong to the test
    // and not to the index.
    ASSERT_EQ(KICloseIndex(index), 0);
    index = nullptr;
    ASSERT_GE(host.open(dir.fd(), &index, kKIOpenReadOnly), 0) << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    // Makes sure that the index really was opened read-only; on a writable one the query would
    // register and the count below would mean something else.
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
        // The writer changes random items from before the query is created until its first run has
        // ended, so changes fall before, during and after each item is read. The flag is the only
        // thing the two threads share while it runs; items is left alone by the main thread until
        // the join.
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            std::mt19937 rng(uint32_t(50 + round));
            while (writing.load()) {
                // The model's title is changed together with the stored one, by this thread alone.
                // After the join, each item's title is therefore the last one sent, which is what
                // brute() compares with. The size is sent again unchanged.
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
        // Replayed per item: an add only of an absent item, a change or removal only of a
        // present one, whether the first run or a live report sent it.
        Oids present;
        int violations = 0;
        bool ended = false;
        auto take = [&](double wait) {
            KIResultBatch *b = KIResultQueueDequeue(queue, wait);
            if (!b) return false;
            if (b->kind == kKIResultBatchOutOfResults) ended = true;
            const bool results = b->kind == kKIResultBatchResults;
            // A results batch is treated as an "added" report, so that first-run results and live
            // reports go through the same replay. For a command batch the command tells: 1 adds, 2
            // changes, 3 removes.
            const uint32_t command = results ? 1 : b->resultCommand;
            if ((results || b->kind == kKIResultBatchCommand) && b->primary)
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary))) {
                    if (!o) continue;
                    // Each comparison yields 0 or 1 and is added to the count. The reports "add 7,
                    // change 7, remove 7, add 7" give no violation; a second "add 7" without a
                    // removal between gives one, and so does a change or a removal of an item that
                    // is not present.
                    if (command == 1) violations += !present.insert(o).second;
                    if (command == 2) violations += !present.count(o);
                    if (command == 3) violations += !present.erase(o);
                }
            KIResultBatchFree(b);
            return true;
        };
        for (int spins = 0; spins < 1200 && !ended; ++spins) (void)take(0.05);
        EXPECT_TRUE(ended);
        // The order matters: stop the writer, join it so that no further change can come, drain so
        // that the changes made are worked through, and only then read the queue until it stays
        // empty for 0.1 seconds. Comparing earlier would set a finished model against reports
        // still on their way.
        writing = false;
        writer.join();
        drain_updates();
        while (take(0.1)) {
        }
        // The predicate is the query "p*" written out: a lower-case p as the first letter, as the
        // pattern carries no modifier.
        const auto matching = brute([](const Item &i) { return i.title[0] == 'p'; });
        EXPECT_EQ(present, matching);
        EXPECT_EQ(violations, 0);
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
    }
}

// The bulk pass over the live content index: a registered content query hears of every
// matching document of that index as a new result, once; a second pass sends no new result.
TEST_F(ExecuteQuery, TheBulkPassReportsAContentIndexsMatchesOnce) {
    // The query is registered by hand on a pipe of its own and never run through KIExecuteQuery.
    // There is no first run that could deliver the matches, so whatever arrives in the queue comes
    // from the bulk pass.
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
    // One bulk pass and all it queued, sorted by command. The queue is read with a wait of 0,
    // which relies on the pass having queued its batches by the time it returns. An id that comes
    // twice under the same command within one pass fails here.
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
    // With no match in the generated items, the comparisons below would hold for a pass that does
    // nothing.
    ASSERT_FALSE(expected.empty());
    auto first = pass();
    EXPECT_EQ(first[1], expected) << "new results";
    auto second = pass();
    // Only command 1, a new result, must be absent the second time. Reports under other commands
    // are not ruled out by this test.
    EXPECT_TRUE(second[1].empty()) << "nothing new the second time";
    // The registration is undone first, while the query, pipe and queue it uses still exist; then
    // the test's own references go, from the live query down to the query object.
    ki_remove_livequery(index, live);
    ki_livequery_release(live);
    ki_querypipe_release(pipe);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

// ---- The model: generated items and generated queries against the test's own evaluation ----

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// check_all deals the queries out over eight shapes in turn, so the smaller set still gives each
// shape 12 or 13 queries, and the larger one 37 or 38.
constexpr int kModelItems = 3000, kModelQueries = 100;
#else
constexpr int kModelItems = 20000, kModelQueries = 300;
#endif

// The titles are chosen to keep the modifiers apart: "pear" and "Pear drop" differ in case, "cafe"
// and its accented form in one mark, and two titles have a second word. The generators pick by
// fixed counts (9 titles, 4 types, 7 words), so a change in the length of a table needs the
// matching pick changed too.
const char *const kModelTitles[] = {"pear",        "Plum", "fig",        "Quince",   "apricot",
                                    "caf\xC3\xA9", "cafe", "mango tree", "Pear drop"};
const char *const kModelTypes[] = {"base.image", "base.plain-text", "base.audio", "base.movie"};
constexpr double kModelEpoch = 7.0e8;  // creation dates lie in [epoch, epoch + 100000)
const char *const kModelWords[] = {"harbour", "acorn",  "lime",   "kiwi",
                                   "beacon",  "meadow", "lantern"};

// One item as the test knows it. The last two members have defaults, so a braced initializer may
// stop at words. A group of 0 means that it has not been learnt yet; add_model fills it in from
// the store.
struct ModelItem {
    uint64_t oid;
    std::string title, type;
    int64_t size;
    std::set<std::string> words;
    double created = 0;
    int group = 0;
};

using Pred = std::function<bool(const ModelItem &)>;

// Brings a string to the form in which it is compared: d turns the two bytes of the accented
// letter into a plain e, c lowers the letters byte by byte. Pattern and title must both go through
// it with the same flags; with d, "Cafe" as a pattern then equals a title whose last letter is
// accented.
std::string fold(std::string s, bool c, bool d) {
    if (d)
        for (size_t at; (at = s.find("\xC3\xA9")) != std::string::npos;) s.replace(at, 2, "e");
    if (c)
        for (char &ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// '*' matches any run; everything else itself.
bool glob(const std::string &p, const std::string &s) {
    // Recursive matching: a star is tried against each possible run, the empty one included, and
    // the rest of the pattern has to match what remains. "*ea*" on "pear" succeeds with the first
    // star taking "p" and the second taking "r". The cost grows quickly with the number of stars;
    // the patterns in use have two at most.
    if (p.empty()) return s.empty();
    if (p[0] == '*') {
        for (size_t i = 0; i <= s.size(); ++i)
            if (glob(p.substr(1), s.substr(i))) return true;
        return false;
    }
    return !s.empty() && p[0] == s[0] && glob(p.substr(1), s.substr(1));
}

// The same condition twice: as query text for the index and as a predicate for the model. The
// predicates capture their values by copy, so a Generated can be stored, copied and called after
// the generator is gone.
struct Generated {
    std::string text;
    Pred pred;
};

// All choices come from the one generator, in a fixed order, so a seed always yields the same
// queries and a failing one can be produced again. An added or removed pick changes every query
// after it.
struct QueryGen {
    std::mt19937 rng;
    explicit QueryGen(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1; n must not be 0.
    size_t pick(size_t n) { return rng() % n; }

    // For "pear" the four patterns are "pear", "pe*", "*ea*" and "*r". The modifier and the
    // negation are drawn independently of them, so a negated prefix that ignores case can also
    // come out.
    Generated title() {
        const std::string t = kModelTitles[pick(9)];
        std::string pattern;
        switch (pick(4)) {
            case 0:
                pattern = t;
                break;
            case 1:
                pattern = t.substr(0, 2) + "*";
                break;
            case 2:
                pattern = "*" + t.substr(1, 2) + "*";
                break;
            default:
                pattern = "*" + t.substr(t.size() - 1);
                break;
        }
        // The slices above count bytes. For the title that ends in an accented letter, "*" plus
        // the last byte would be half a character and no valid query text, so the whole title is
        // used instead.
        if (static_cast<unsigned char>(pattern.back()) >= 0x80) pattern = t;  // whole letters only
        const char *const mods[] = {"", "c", "d", "cd", "w"};
        const std::string mod = mods[pick(5)];
        const bool c = mod.find('c') != std::string::npos, d = mod.find('d') != std::string::npos;
        const bool w = mod == "w";
        // With the word modifier the pattern is replaced by the title's first word, without stars:
        // "mango tree" gives "mango", a title without a space stays as it is.
        if (w) pattern = t.substr(0, t.find(' ') == std::string::npos ? t.size() : t.find(' '));
        const bool negate = pick(5) == 0;
        const std::string text =
            "kQVItemTitle " + std::string(negate ? "!=" : "==") + " \"" + pattern + "\"" + mod;
        return {text, [pattern, c, d, w, negate](const ModelItem &i) {
                    bool m;
                    // The word rule: the title is cut at its spaces and one of the pieces must
                    // equal the pattern exactly. At the last piece find returns npos, substr then
                    // takes all that is left, and the loop ends after comparing it. "Pear" thus
                    // matches "Pear drop" but not "pear", as no folding takes place here.
                    if (w) {
                        m = false;
                        std::string rest = i.title;
                        for (size_t at; !m;) {
                            at = rest.find(' ');
                            m = rest.substr(0, at) == pattern;
                            if (at == std::string::npos) break;
                            rest = rest.substr(at + 1);
                        }
                    } else {
                        m = glob(fold(pattern, c, d), fold(i.title, c, d));
                    }
                    // Comparing with the flag inverts the result exactly when the operator was
                    // "!=", for the word rule and the pattern rule alike.
                    return m != negate;
                }};
    }
    Generated size() {
        const int64_t v = int64_t(pick(1000));
        switch (pick(7)) {
            case 0:
                return {"kQVItemLogicalSize == " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size == v; }};
            case 1:
                return {"kQVItemLogicalSize != " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size != v; }};
            case 2:
                return {"kQVItemLogicalSize < " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size < v; }};
            case 3:
                return {"kQVItemLogicalSize <= " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size <= v; }};
            case 4:
                return {"kQVItemLogicalSize > " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size > v; }};
            case 5:
                return {"kQVItemLogicalSize >= " + std::to_string(v),
                        [v](const ModelItem &i) { return i.size >= v; }};
            // InRange includes both of its bounds, so the predicate does too. The upper bound lies
            // 0 to 199 above the lower, which allows a range of a single value and one that
            // reaches past the largest stored size, 999.
            default: {
                const int64_t hi = v + int64_t(pick(200));
                return {"InRange(kQVItemLogicalSize, " + std::to_string(v) + ", " +
                            std::to_string(hi) + ")",
                        [v, hi](const ModelItem &i) { return i.size >= v && i.size <= hi; }};
            }
        }
    }
    // A whole word, a prefix or the word in capitals with the c modifier. The three-letter
    // prefixes of the seven words are all different, so "har*" finds just the items with
    // "harbour". The last case compares with the lower-case word because the items contain no
    // other spelling.
    Generated text() {
        const std::string w = kModelWords[pick(7)];
        switch (pick(3)) {
            case 0:
                return {"kQVItemTextContent == \"" + w + "\"",
                        [w](const ModelItem &i) { return i.words.count(w) > 0; }};
            case 1: {
                const std::string p = w.substr(0, 3);
                return {"kQVItemTextContent == \"" + p + "*\"", [p](const ModelItem &i) {
                            for (const std::string &x : i.words)
                                if (x.compare(0, p.size(), p) == 0) return true;
                            return false;
                        }};
            }
            default: {
                std::string upper = w;
                for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
                return {"kQVItemTextContent == \"" + upper + "\"c",
                        [w](const ModelItem &i) { return i.words.count(w) > 0; }};
            }
        }
    }
    Generated type() {
        const std::string t = kModelTypes[pick(4)];
        // One time in three a prefix pattern is used instead of a whole type. Of the four types
        // only "base.plain-text" begins with "base.p".
        if (pick(3) == 0)
            return {"kQVItemContentType == \"base.p*\"",
                    [](const ModelItem &i) { return i.type.compare(0, 6, "base.p") == 0; }};
        return {"kQVItemContentType == \"" + t + "\"",
                [t](const ModelItem &i) { return i.type == t; }};
    }
    // Bounds are whole seconds: a lies 0 to 99999 after the epoch, b up to 29999 after a. Numbers
    // of this size are exact in a double, so an item created precisely at a bound compares the
    // same way in the query and in the predicate.
    Generated created() {
        auto at = [](int64_t k) {
            return "$time.absolute(" + std::to_string(int64_t(kModelEpoch) + k) + ")";
        };
        const int64_t a = int64_t(pick(100000)), b = a + int64_t(pick(30000));
        switch (pick(3)) {
            case 0:
                return {"kQVItemContentCreationDate < " + at(a),
                        [a](const ModelItem &i) { return i.created < kModelEpoch + double(a); }};
            case 1:
                return {"kQVItemContentCreationDate >= " + at(a),
                        [a](const ModelItem &i) { return i.created >= kModelEpoch + double(a); }};
            default:
                return {"InRange(kQVItemContentCreationDate, " + at(a) + ", " + at(b) + ")",
                        [a, b](const ModelItem &i) {
                            return i.created >= kModelEpoch + double(a) &&
                                   i.created <= kModelEpoch + double(b);
                        }};
        }
    }
    // (A test store's items of these types all fall into the catch-all group 18.)
    Generated group() {
        // Half of the single-group queries ask for 18, the others for any of 1 to 18, so that both
        // full and empty answers occur. A range may reach past the last group: lo 17 with hi 22
        // still takes in the items of group 18.
        const int g = pick(2) ? 18 : 1 + int(pick(18));
        if (pick(2) == 0)
            return {"_kQVItemGroupId == " + std::to_string(g),
                    [g](const ModelItem &i) { return i.group == g; }};
        const int lo = 1 + int(pick(18)), hi = lo + int(pick(6));
        return {"InRange(_kQVItemGroupId, " + std::to_string(lo) + ", " + std::to_string(hi) + ")",
                [lo, hi](const ModelItem &i) { return i.group >= lo && i.group <= hi; }};
    }
    // Eight equal chances: text and type get two each, the other four kinds one each.
    Generated leaf() {
        switch (pick(8)) {
            case 0:
                return title();
            case 1:
                return size();
            case 2:
            case 3:
                return text();
            case 4:
                return created();
            case 5:
                return group();
            default:
                return type();
        }
    }
    // Depth 3 allows at most eight leaves, and at each level one time in three a leaf is taken
    // early. Half of the joins are "and", a quarter "or" and a quarter "and not". Both sides are
    // put in parentheses so that the text groups as the predicate does, whatever precedence the
    // query language has.
    Generated tree(int depth) {
        if (depth == 0 || pick(3) == 0) return leaf();
        Generated a = tree(depth - 1), b = tree(depth - 1);
        switch (pick(4)) {
            case 0:
            case 1:
                return {"(" + a.text + ") && (" + b.text + ")",
                        [a, b](const ModelItem &i) { return a.pred(i) && b.pred(i); }};
            case 2:
                return {"(" + a.text + ") || (" + b.text + ")",
                        [a, b](const ModelItem &i) { return a.pred(i) || b.pred(i); }};
            default:
                return {"(" + a.text + ") && !(" + b.text + ")",
                        [a, b](const ModelItem &i) { return a.pred(i) && !b.pred(i); }};
        }
    }
};

// How a generated query runs: its kind (by group count and prefix) and the scan path.
struct RunShape {
    // perGroup is handed to KIQueryCreate as the group count, and prefix is put before the query
    // text when it is run. The last two members have defaults, so a table row may leave them out.
    const char *what;
    uint32_t options;
    int64_t perGroup;
    bool fetchTitle;
    const char *prefix = "";
    const char *fetched = "kQVItemTitle";  // the attribute fetchTitle fetches
};
// check_all gives query k the shape at k modulo the length of this table, so adding a row or
// moving one changes which query meets which shape. Other tests use the first entry as the plain
// case, with no options and nothing fetched.
const RunShape kShapes[] = {
    {"kind 0", 0, 0, false},
    {"kind 0 with a title fetched", 0, 0, true},
    {"kind 1", kKIQueryServerGrouping, 100000, false},
    {"kind 2", 0, 100000, false},
    {"kind 4", 0, 100000, false, "#"},
    {"kind 5", kKIQueryServerGrouping, 100000, false, "#"},
    {"kind 3", 0, 0, true, "@"},
    {"scan path", 0x80, 0, true},
};
// Without a prefix the string is empty, and its first character is the terminating zero, so the
// test is valid for every shape.
bool coalescing(const RunShape &shape) { return shape.prefix[0] == '@'; }

// The first string in v, or in the array v.
std::string first_string(TSTypeRef v) {
    // Fetched attributes can arrive as the bare value or wrapped in an array, and both forms are
    // taken. Anything that is not a string, null included, and an empty array give "".
    if (v && TSGetTypeID(v) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(v)) > 0)
        v = TSArrayGetValueAtIndex(TSArrayRef(v), 0);
    char buf[256] = "";
    if (v && TSGetTypeID(v) == TSStringGetTypeID())
        TSStringGetCString(TSStringRef(v), buf, sizeof buf, kTSStringEncodingUTF8);
    // The store keeps strings decomposed: the model's one accented letter is composed.
    std::string out = buf;
    // Turns e followed by the combining accent U+0301, three bytes, into the single letter of two
    // bytes that the model's titles use. Each round removes one such pair, so the loop ends.
    for (size_t at; (at = out.find("e\xCC\x81")) != std::string::npos;)
        out.replace(at, 3, "\xC3\xA9");
    return out;
}

// A coalesced batch of one fetched attribute: one sequence of one pseudo id, 2 with kind 0xADD
// in a results batch on the first send, 1 with kind 0xC8D in a "changed" command batch later; the
// plist [null, [null or [every value collected so far]]]. Puts the values in out; returns what
// is wrong with the layout ("" when nothing).
std::string decode_coalesced(const KIResultBatch *b, uint32_t tag, bool first,
                             std::set<std::string> &out) {
    // The batch is passed as const, so its payload pointers go through uintptr_t to obtain the
    // non-const reference types that the array calls take.
    auto ids = reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary));
    auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
    if (!ids || QVStoreOIDArrayGetVectorCount(ids) != 2) return "not one pseudo id";
    const uint64_t *w = QVStoreOIDArrayGetVector(ids);
    // The first send and the later ones differ in three places checked here: the kind in the
    // sequence header, the pseudo id and the kind of the batch. The caller has to say which send
    // this is. These checks return before out is cleared, so after such an error out still holds
    // what the caller passed in.
    const uint16_t kind = first ? kKIResultSeqAdded : kKIResultSeqChanged;
    if (w[0] != ki_result_seq_header(tag, kind, 1)) return "sequence header";
    if (w[1] != (first ? 2u : 1u)) return "pseudo id";
    if (first ? b->kind != kKIResultBatchResults
              : b->kind != kKIResultBatchCommand || b->resultCommand != kKIQueryResultChanged)
        return "batch kind";
    if (!plist || QVPlistBytesGetPlistCount(plist) != 1) return "not one plist";
    TSTypeRef top = QVPlistBytesCopyPlistAtIndex(plist, 0);
    std::string wrong;
    out.clear();
    auto arrayOf = [](TSTypeRef v, TSIndex n) {
        return v && TSGetTypeID(v) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(v)) == n;
    };
    auto null = [](const void *v) { return !v || TSGetTypeID(TSTypeRef(v)) == TSNullGetTypeID(); };
    // The whole shape is tested before anything is taken from it: two elements, the first null,
    // the second an array of exactly one, as one attribute was fetched. If it does not fit, a
    // description of the plist, cut to the buffer, goes into the message.
    if (!arrayOf(top, 2) || !null(TSArrayGetValueAtIndex(TSArrayRef(top), 0)) ||
        !arrayOf(TSTypeRef(TSArrayGetValueAtIndex(TSArrayRef(top), 1)), 1)) {
        char text[512] = "";
        if (TSStringRef d = top ? TSCopyDescription(top) : nullptr) {
            TSStringGetCString(d, text, sizeof text, kTSStringEncodingUTF8);
            TSRelease(TSTypeRef(d));
        }
        wrong = std::string("plist shape ") + text;
    } else {
        auto perAttribute = TSArrayRef(TSArrayGetValueAtIndex(TSArrayRef(top), 1));
        auto set = TSTypeRef(TSArrayGetValueAtIndex(perAttribute, 0));
        if (!set || TSGetTypeID(set) != TSArrayGetTypeID() || TSArrayGetCount(TSArrayRef(set)) == 0)
            wrong = "no values";
        // Every value must be a non-empty string and new within the batch; the loop stops at the
        // first that is not. For the values "fig", "Plum", "fig" the third insert fails and the
        // message names "fig".
        for (TSIndex i = 0; wrong.empty() && i < TSArrayGetCount(TSArrayRef(set)); ++i) {
            const std::string v = first_string(TSArrayGetValueAtIndex(TSArrayRef(set), i));
            if (v.empty() || !out.insert(v).second) wrong = "value twice in a batch: " + v;
        }
    }
    // The plist came from a Copy call and is released here, after the last use of the arrays and
    // strings taken out of it.
    if (top) TSRelease(top);
    return wrong;
}

// What one run delivered, in a form that can be compared. An ordinary shape fills titles, a
// coalescing one fills values. doubled is set when an id arrives a second time, and refused when
// no query was made, in which case ended stays false.
struct ModelAnswer {
    std::map<uint64_t, std::string> titles;  // id -> fetched title ("" when none fetched)
    std::set<std::string> values;            // a coalescing query's titles
    std::string layout;                      // what was wrong with a coalesced batch
    bool ended = false, doubled = false, refused = false;
    std::string kinds;  // the kinds of the batches, in order
};

struct ExecuteModel : ExecuteQuery {
    std::vector<ModelItem> model;

    // Adds count generated items to into (the model by default).
    void add_model(int count, uint32_t seed, uint64_t firstOid,
                   std::vector<ModelItem> *into = nullptr) {
        if (!into) into = &model;
        std::mt19937 rng(seed);
        for (int i = 0; i < count; ++i) {
            // Braced initializers are evaluated from left to right, so the draws for type, title
            // and size come in a fixed order and a seed describes the same items each time.
            const char *type = kModelTypes[rng() % 4];
            ModelItem it{firstOid + uint64_t(i), kModelTitles[rng() % 9], type,
                         int64_t(rng() % 1000), {}};
            std::string text;
            // Besides the fifth without text on purpose, an item can also draw none of the seven
            // words. In both cases text stays empty and the attribute is not set at all further
            // down, which matches the model's empty word set.
            if (rng() % 5)  // a fifth have no text
                for (const char *w : kModelWords)
                    if (rng() % 3 == 0) {
                        it.words.insert(w);
                        text += std::string(w) + " ";
                    }
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, it.oid, 2), 0);
            TSMutableDictionaryRef d = TSDictionaryCreateMutable(
                nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
            auto put = [d](const char *k, const Value &v) {
                Value key = str(k);
                TSDictionarySetValue(d, key.ref, v.ref);
            };
            put("kQVItemContentType", str(it.type.c_str()));
            put("kQVItemContentTypeTree", array({str(it.type.c_str()), str("base.item")}));
            put("kQVItemTitle", str(it.title.c_str()));
            put("kQVItemLogicalSize", i64(it.size));
            it.created = kModelEpoch + double(rng() % 100000);
            put("kQVItemContentCreationDate", date(it.created));
            if (!text.empty()) put("kQVItemTextContent", str(text.c_str()));
            ASSERT_TRUE(KISetAttributes(index, it.oid, d, nullptr));
            TSRelease(TSTypeRef(d));
            into->push_back(it);
        }
        // Has to come before the groups are learnt, because they are read from the stored objects.
        drain_updates();
        // The result group is the index's own choice for a content type: learnt once per type
        // from a stored item, then the model's.
        for (ModelItem &it : *into) {
            // An item whose group is already known is passed over, so a second call works only on
            // the new ones. The others ask groupOfType first; the store is read once per content
            // type, where the field must exist and be one byte long.
            if (it.group) continue;
            auto known = groupOfType.find(it.type);
            if (known == groupOfType.end()) {
                db_obj *o = nullptr;
                ASSERT_EQ(db_get_obj(index->store, it.oid, &o), 0);
                const Field f = field(index->store, o, "_kQVItemGroupId");
                std::free(o);
                ASSERT_TRUE(f.found && f.bytes.size() == 1) << it.type;
                known = groupOfType.emplace(it.type, int(uint8_t(f.bytes[0]))).first;
            }
            it.group = known->second;
        }
    }
    std::map<std::string, int> groupOfType;

    // Hides the base fixture's brute(), which works on other items: in this fixture and those
    // derived from it, the expected answer comes from model.
    std::set<uint64_t> brute(const Pred &p) const {
        std::set<uint64_t> out;
        for (const ModelItem &i : model)
            if (p(i)) out.insert(i.oid);
        return out;
    }

    ModelAnswer run_model(const std::string &text, const RunShape &shape,
                          KIUserCtxRef user = nullptr, TSArrayRef scopes = nullptr) {
        return run_model_once(text, shape, user, scopes);
    }

    // Runs one query from creation to release and sorts what arrives by shape. It changes nothing
    // in the fixture, so several threads may call it at the same time, as the tests with many
    // users do.
    ModelAnswer run_model_once(const std::string &text, const RunShape &shape, KIUserCtxRef user,
                               TSArrayRef scopes) {
        ModelAnswer a;
        const std::string whole = shape.prefix + text;
        TSStringRef s = TSStringCreateWithCString(nullptr, whole.c_str(), kTSStringEncodingUTF8);
        Value fetch = shape.fetchTitle ? array({str(shape.fetched)}) : Value();
        KIQueryRef q = KIQueryCreate(s, scopes, nullptr, fetch.as<TSArrayRef>(), user,
                                     shape.options, shape.perGroup, nullptr, nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        if (!q) {
            // A refused query returns with ended false, so a caller that checks only for the end
            // fails as well; refused lets the message say why.
            a.refused = true;
            return a;
        }
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!a.ended && std::chrono::steady_clock::now() < giveUp) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            a.kinds += std::to_string(b->kind) + " ";
            if (coalescing(shape) && (b->kind == kKIResultBatchResults ||
                                      b->kind == kKIResultBatchCommand)) {
                // Every batch holds all values so far: the last one is the answer.
                std::set<std::string> now;
                // The first batch is recognised by the length of kinds: after one batch it holds
                // one digit and a space, two characters. This needs the kinds of result and
                // command batches to be single digits.
                std::string wrong = decode_coalesced(b, 0, a.kinds.size() == 2, now);
                // A later batch may add values but not lose any, so the values so far must all be
                // in the new one; std::includes can be used since both sets are sorted. The first
                // complaint is kept in layout, and later ones do not overwrite it.
                if (wrong.empty() && !std::includes(now.begin(), now.end(), a.values.begin(),
                                                    a.values.end()))
                    wrong = "values lost between batches";
                if (a.layout.empty()) a.layout = wrong;
                a.values = std::move(now);
            } else if (b->kind == kKIResultBatchResults) {
                const std::vector<oid_t> ids =
                    ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary));
                // Each plist is an array: a leading null, then one element per id.
                auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
                std::vector<std::string> values;
                // The plists are flattened into one list that runs parallel to the ids. Element 0
                // of each is the leading null and is left out: [null, A, B] and [null, C] become
                // A, B, C for ids 0, 1 and 2.
                for (TSIndex p = 0;
                     shape.fetchTitle && plist && p < QVPlistBytesGetPlistCount(plist); ++p) {
                    TSTypeRef v = QVPlistBytesCopyPlistAtIndex(plist, p);
                    if (v && TSGetTypeID(v) == TSArrayGetTypeID())
                        for (TSIndex e = 1; e < TSArrayGetCount(TSArrayRef(v)); ++e)
                            values.push_back(
                                first_string(TSArrayGetValueAtIndex(TSArrayRef(v), e)));
                    if (v) TSRelease(v);
                }
                for (size_t i = 0; i < ids.size(); ++i) {
                    // A zero id is passed over only here, while i still counts it, so the values
                    // after it stay with their own ids.
                    if (!ids[i]) continue;
                    const std::string title = i < values.size() ? values[i] : std::string();
                    if (!a.titles.emplace(ids[i], title).second) a.doubled = true;
                }
            }
            a.ended =
                b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra;
            KIResultBatchFree(b);
        }
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
        return a;
    }

    // Every generated query in one of the shapes; the number of wrong answers.
    int check_all(const std::vector<Generated> &queries, const char *pass) {
        // Deals the queries out over the shapes and compares each answer with the model. Besides
        // the ids it checks the fetched titles, that nothing came twice and that the run ended. It
        // stops at the sixth wrong query, so a general breakage does not print hundreds of
        // messages.
        int wrong = 0;
        std::map<uint64_t, const ModelItem *> byOid;
        for (const ModelItem &i : model) byOid[i.oid] = &i;
        for (size_t k = 0; k < queries.size(); ++k) {
            const RunShape &shape = kShapes[k % std::size(kShapes)];
            const ModelAnswer a = run_model(queries[k].text, shape);
            std::set<uint64_t> got;
            bool values = true;
            for (const auto &[oid, title] : a.titles) {
                got.insert(oid);
                if (shape.fetchTitle && byOid.count(oid) && byOid[oid]->title != title) {
                    // Only the first wrong title of a query is reported; values then marks the
                    // whole query as wrong.
                    if (values)
                        ADD_FAILURE()
                            << std::hex << oid << ": " << byOid[oid]->title << " vs " << title;
                    values = false;
                }
            }
            const std::set<uint64_t> want = brute(queries[k].pred);
            // A coalescing query gives no ids, so the matching items are reduced to their distinct
            // titles. If none matches, both sets are empty, and a run that ended without any batch
            // is right.
            if (coalescing(shape)) {
                std::set<std::string> titles;
                for (uint64_t oid : want) titles.insert(byOid[oid]->title);
                if (!a.ended || !a.layout.empty() || a.values != titles || !got.empty()) {
                    ++wrong;
                    ADD_FAILURE() << pass << ", " << shape.what << ": " << queries[k].text
                                  << "\n got " << a.values.size() << " values, want "
                                  << titles.size() << " " << a.layout << " (" << a.kinds << ")"
                                  << (a.refused ? " (refused)" : a.ended ? "" : " (no end)");
                    if (wrong > 5) return wrong;
                }
                continue;
            }
            if (!a.ended || a.doubled || got != want || !values) {
                ++wrong;
                ADD_FAILURE() << pass << ", " << shape.what << ": " << queries[k].text << "\n got "
                              << got.size() << " want " << want.size()
                              << (a.doubled ? " (doubled)" : "") << (values ? "" : " (values)")
                              << (a.refused ? " (refused)" : a.ended ? "" : " (no end)");
                if (wrong > 5) return wrong;
            }
        }
        return wrong;
    }
};

std::vector<Generated> generated_queries(int n, uint32_t seed) {
    // A single generator makes the whole list, so each query depends on those before it. A shorter
    // list with the same seed is the beginning of a longer one.
    QueryGen gen(seed);
    std::vector<Generated> out;
    for (int i = 0; i < n; ++i) out.push_back(gen.tree(3));
    return out;
}

TEST_F(ExecuteModel, GeneratedQueriesEqualTheModelAcrossFlushes) {
    kitest::QuietLog quiet;
    add_model(kModelItems, 21, 0x10000);
    const std::vector<Generated> queries = generated_queries(kModelQueries, 5);
    EXPECT_EQ(check_all(queries, "in the live set"), 0);

    const ki_content_index_ops &ops = ki_ci_ops();
    ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
    // The new ids follow directly on the first block, so none is used twice.
    add_model(kModelItems / 10, 22, 0x10000 + uint64_t(kModelItems));
    EXPECT_EQ(check_all(queries, "after a flush"), 0);

    // Content indexes added while queries run: every answer still whole, nothing twice.
    constexpr uint64_t kAddedFrom = 0x800000;
    // While the flusher runs, new items go into this separate list. The main thread reads model in
    // brute() at the same time, so add_model must not append to it.
    std::vector<ModelItem> added;
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        for (int round = 0; round < 3 && !stop.load(); ++round) {
            // Three rounds of 50 items, with the first ids 100 apart, so the blocks do not
            // overlap. All of them lie above the ids of the model, which lets the loop below tell
            // the two kinds apart by the id alone.
            add_model(50, 30 + uint32_t(round), kAddedFrom + uint64_t(round) * 100, &added);
            (void)ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr);
        }
    });
    std::vector<Generated> some(queries.begin(), queries.begin() + 20);
    int wrong = 0;
    for (const Generated &g : some) {
        const std::set<uint64_t> before = brute(g.pred);
        const ModelAnswer a = run_model(g.text, kShapes[0]);
        // Items added during the run may or may not be seen; none of the earlier ones is lost.
        std::set<uint64_t> earlier;
        for (const auto &kv : a.titles)
            if (kv.first < kAddedFrom) earlier.insert(kv.first);
        // The items of the model do not change during this phase, so their part of the answer must
        // be exact, although indexes are being added under the run. The check on doubled also
        // covers the new items.
        if (!a.ended || a.doubled || earlier != before) {
            ++wrong;
            ADD_FAILURE() << "while indexes were added: " << g.text << " got " << earlier.size()
                          << " want " << before.size();
        }
    }
    // Keeps a further round from starting; one that has begun is finished before join returns. The
    // list of added items is then complete and can be merged into the model for the last check.
    stop = true;
    flusher.join();
    model.insert(model.end(), added.begin(), added.end());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(check_all(some, "after the added indexes"), 0);
}

// ---- Localized names: an item's display name in several languages ----

// The names in (en, de); an empty de marks a plain, unlocalized name.
struct LocalizedName {
    const char *en, *de;
};
// "House" is there twice, once with a German name and once without. That separates "the user's
// language" from "any language": a German user who asks for "House" must get only the second.
const LocalizedName kLocalizedNames[] = {{"House", "Haus"},
                                         {"Tree", "Baum"},
                                         {"Caf\xC3\xA9", "Kaffee"},
                                         {"Garden house", "Gartenhaus"},
                                         {"House", ""},
                                         {"Harbour", ""}};

struct LocalizedItem {
    // The name points into the static table above, so copies of the item may share it.
    uint64_t oid;
    const LocalizedName *name;
};

struct LocalizedQuery {
    // text is what the index is asked; pattern, c and d say the same for want(). The three have to
    // be kept in step by hand when a query is added.
    const char *text;  // the pattern and its modifiers on kQVItemDisplayName
    std::string pattern;
    bool c, d;
};

struct ExecuteLocalized : ExecuteModel {
    std::vector<LocalizedItem> named;

    void add_named(int count, uint64_t firstOid) {
        for (int i = 0; i < count; ++i) {
            const LocalizedItem it{firstOid + uint64_t(i),
                                   &kLocalizedNames[size_t(i) % std::size(kLocalizedNames)]};
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, it.oid, 2), 0);
            // With a German name the attribute is a dictionary from language to string, without
            // one a plain string. The items take the six names in turn, so 120 items have 20 of
            // each.
            Value name = it.name->de[0] ? dict({{"en", str(it.name->en)}, {"de", str(it.name->de)}})
                                        : str(it.name->en);
            Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                {"kQVItemDisplayName", name}});
            ASSERT_TRUE(KISetAttributes(index, it.oid, attrs.as<TSDictionaryRef>(), nullptr));
            named.push_back(it);
        }
        drain_updates();
    }

    // An item's name in the first of the user's languages (English without one).
    static std::string shown(const LocalizedItem &i, const char *language) {
        // The German name is shown only to a user whose language is "de" and only if the item has
        // one; in all other cases, also with no language, it is the English or plain one.
        const bool german = language && std::strcmp(language, "de") == 0 && i.name->de[0];
        return german ? i.name->de : i.name->en;
    }
    // The items whose shown name matches, with that name.
    std::map<uint64_t, std::string> want(const LocalizedQuery &q, const char *language) const {
        // Example with 120 items and the query "House": an English user gets 40, the 20 with both
        // names and the 20 plain ones. A German user gets the 20 plain ones, because the others
        // are shown as "Haus".
        std::map<uint64_t, std::string> out;
        for (const LocalizedItem &i : named) {
            const std::string name = shown(i, language);
            if (glob(fold(q.pattern, q.c, q.d), fold(name, q.c, q.d))) out[i.oid] = name;
        }
        return out;
    }

    int check_names(const char *pass) {
        const LocalizedQuery queries[] = {
            {"\"House\"", "House", false, false},   {"\"Haus\"", "Haus", false, false},
            {"\"house\"c", "house", true, false},   {"\"HAUS\"c", "haus", true, false},
            {"\"Cafe\"d", "Cafe", false, true},     {"\"cafe\"cd", "cafe", true, true},
            {"\"Cafe\"", "Cafe", false, false},     {"\"Hau*\"", "Hau*", false, false},
            {"\"Gar*\"c", "gar*", true, false},     {"\"*haus\"c", "*haus", true, false},
            {"\"Baum\"", "Baum", false, false},     {"\"Harbour\"", "Harbour", false, false},
        };
        // A root credential with 0x20000: the items have no files to check access on.
        const RunShape shapes[] = {
            {"kind 0 with the name fetched", 0x20000, 0, true, "", "kQVItemDisplayName"},
            {"kind 1", 0x20000 | kKIQueryServerGrouping, 100000, false},
            {"kind 2", 0x20000, 100000, false},
        };
        int wrong = 0;
        for (const char *language : {"en", "de", static_cast<const char *>(nullptr)}) {
            // The zeroed credential has user id 0, which together with the option in the shapes
            // gives the exemption from permission checks. The language list is the only thing that
            // differs between the three users.
            QVCredential root{};
            Value languages = language ? array({str(language)}) : Value();
            KIUserCtxRef user =
                KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, root, nullptr,
                                languages.as<TSArrayRef>(), nullptr, nullptr);
            for (const LocalizedQuery &q : queries)
                for (const RunShape &shape : shapes) {
                    const ModelAnswer a =
                        run_model(std::string("kQVItemDisplayName == ") + q.text, shape, user);
                    std::map<uint64_t, std::string> expected = want(q, language);
                    // A shape that fetches nothing leaves the title of each id empty in the
                    // answer, so the expected names are emptied too; after that both maps can be
                    // compared as a whole.
                    if (!shape.fetchTitle)
                        for (auto &kv : expected) kv.second.clear();
                    if (!a.ended || a.doubled || a.titles != expected) {
                        ++wrong;
                        ADD_FAILURE() << pass << ", " << (language ? language : "no language")
                                      << ", " << shape.what << ": " << q.text << " got "
                                      << a.titles.size() << " want " << expected.size();
                    }
                }
            TSRelease(TSTypeRef(user));
        }
        return wrong;
    }
};

TEST_F(ExecuteLocalized, NamesAnswerInTheUsersLanguageBeforeAndAfterAFlush) {
    kitest::QuietLog quiet;
    add_named(120, 0x20000);
    EXPECT_EQ(check_names("in the live set"), 0);
    const ki_content_index_ops &ops = ki_ci_ops();
    ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
    add_named(60, 0x30000);
    EXPECT_EQ(check_names("after a flush"), 0);
}

}  // namespace

// ---- Who sees what: real users on the volume (the process acts as each user per thread) ----

namespace {

// Three users with ids of their own. A owns the files, while B and C own nothing and must both be
// kept out of A's folder.
constexpr uint32_t kUserA = 61001, kUserB = 61002, kUserC = 61003;

// Owns one user context for the length of a scope. Copying is ruled out because two copies would
// release the same reference twice.
struct UserCtx {
    KIUserCtxRef ref = nullptr;
    explicit UserCtx(uint32_t uid) {
        QVCredential c{};
        c.uid = uid;
        // Puts the user's own number in as the only group, so no membership in a shared group
        // opens a folder by accident.
        c.groups[c.group_count++] = uid;
        ref = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, c, nullptr, nullptr,
                              nullptr, nullptr);
    }
    ~UserCtx() { TSRelease(TSTypeRef(ref)); }
    UserCtx(const UserCtx &) = delete;
    UserCtx &operator=(const UserCtx &) = delete;
};

struct ExecuteAsUsers : ExecuteModel {
    std::set<uint64_t> locked, open;  // items in A's 0700 folder, and everyone's

    void SetUp() override {
        // Creating files for other users and acting as them needs root. The check stands before
        // the base SetUp, so a skipped test does not open an index.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        ExecuteModel::SetUp();
        const std::string vol = host.volumeDir.path();
        // The other users must be able to pass through the volume folder; without this even the
        // files in "open" could be out of their reach.
        ASSERT_EQ(chmod(vol.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((vol + "/a").c_str(), 0700), 0);
        ASSERT_EQ(chown((vol + "/a").c_str(), kUserA, kUserA), 0);
        ASSERT_EQ(mkdir((vol + "/open").c_str(), 0755), 0);
        std::map<std::string, oid_t> folders;
        for (const char *folder : {"a", "open"}) {
            const oid_t oid = KIPersistentIDStoreGetOIDForCPath(
                host.psid, (vol + "/" + folder).c_str(), 0, nullptr, false);
            if (!oid) GTEST_SKIP() << "no ids for paths here";
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
            folders[folder] = oid;
        }
        // The files in both folders are equal in owner (A) and mode (0644, readable by everyone).
        // B is kept from those in "a" only by the 0700 of the folder, so an answer that looks at
        // the file's own mode alone would show them.
        for (int i = 0; i < 20; ++i)
            for (const char *folder : {"a", "open"}) {
                const std::string p = vol + "/" + folder + "/f" + std::to_string(i);
                ASSERT_TRUE(host.volumeDir.write(std::string(folder) + "/f" + std::to_string(i),
                                                 "x", 0644));
                ASSERT_EQ(chown(p.c_str(), kUserA, kUserA), 0);
                const oid_t oid =
                    KIPersistentIDStoreGetOIDForCPath(host.psid, p.c_str(), 0, nullptr, false);
                char buf[kKIPersistentIDStorePathSize];
                const char *back =
                    KIPersistentIDStoreGetRealPathForOid(host.psid, oid, buf, nullptr);
                // The id must lead back to the very path it was made from. Where the platform
                // cannot do that, the answers say nothing about permissions, so the test is
                // skipped and not failed.
                if (!oid || !back || p != back) GTEST_SKIP() << "no paths for ids here";
                (folder[0] == 'a' ? locked : open).insert(oid);
                // The index's own record of parents is set to the same folders as on disk; scopes
                // that name a folder depend on it.
                ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, folders[folder]), 0);
                Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                    {"kQVItemTitle", str(folder)},
                                    {"kQVItemTextContent", str("lantern")}});
                ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
                model.push_back(ModelItem{oid, folder, "public.item", 0, {"lantern"}});
            }
        drain_updates();
        // Flushed and synced now, so that no timed sync runs beside the queries.
        ASSERT_TRUE(_KIFlushAndSyncIndex(index));
    }
    std::set<uint64_t> everything() const {
        std::set<uint64_t> all = locked;
        all.insert(open.begin(), open.end());
        return all;
    }
    static std::set<uint64_t> ids(const ModelAnswer &a) {
        std::set<uint64_t> out;
        for (const auto &kv : a.titles) out.insert(kv.first);
        return out;
    }
};

// All of these shapes answer with ids, none is a coalescing one, so ids() gives a full picture.
// The option 0x20000 appears in each pairing because it must make no difference for A and B: it
// spares only a root credential.
const RunShape kPermissionShapes[] = {
    {"kind 0", 0, 0, false},
    {"kind 0, option 0x20000", 0x20000, 0, false},
    {"kind 1", kKIQueryServerGrouping, 100000, false},
    {"kind 2", 0, 100000, false},
    {"kind 2, option 0x20000", 0x20000, 100000, false},
    {"scan path", 0x80, 0, true},
    {"scan path, option 0x20000", 0x80 | 0x20000, 0, true},
};

TEST_F(ExecuteAsUsers, AFolderOfAsNeverReachesB) {
    kitest::QuietLog quiet;
    UserCtx a(kUserA), b(kUserB), root(0);
    const struct {
        const char *who;
        KIUserCtxRef user;
        bool seesLocked;
    } users[] = {{"A", a.ref, true}, {"B", b.ref, false}, {"root", root.ref, true}};
    for (const char *query : {"kQVItemTitle == \"*\"", "kQVItemTextContent == \"lantern\""})
        for (const auto &u : users)
            for (const RunShape &shape : kPermissionShapes) {
                SCOPED_TRACE(std::string(u.who) + ", " + shape.what + ": " + query);
                const ModelAnswer got = run_model(query, shape, u.user);
                EXPECT_TRUE(got.ended);
                const std::set<uint64_t> seen = ids(got);
                // For a user who must not see A's folder, the forbidden ids are first reported one
                // by one, so a leak is named before the comparison of the whole sets fails.
                if (!u.seesLocked) {
                    for (uint64_t oid : seen) EXPECT_EQ(locked.count(oid), 0u) << "B saw " << oid;
                }
                EXPECT_EQ(seen, u.seesLocked ? everything() : open) << got.kinds;
            }
}

// Scope folders keep an answer to their items, in every kind, and a scope the user cannot read
// gives nothing.
TEST_F(ExecuteAsUsers, ScopesKeepTheirFolders) {
    kitest::QuietLog quiet;
    UserCtx a(kUserA), b(kUserB);
    const std::string vol = host.volumeDir.path();
    // The scope arrays are held in named variables since the rows below keep only unowned
    // references to them; they have to live until the last run.
    Value openOnly = array({str((vol + "/open").c_str())});
    Value lockedOnly = array({str((vol + "/a").c_str())});
    Value both = array({str((vol + "/open").c_str()), str((vol + "/a").c_str())});
    const std::set<uint64_t> none;
    const struct {
        const char *what;
        KIUserCtxRef user;
        TSArrayRef scopes;
        // A reference, so the sets must outlive the rows: open and locked belong to the fixture,
        // and none is declared above for this purpose.
        const std::set<uint64_t> &want;
    } rows[] = {
        {"A in open", a.ref, openOnly.as<TSArrayRef>(), open},
        {"A in a", a.ref, lockedOnly.as<TSArrayRef>(), locked},
        {"B in open", b.ref, openOnly.as<TSArrayRef>(), open},
        {"B in a", b.ref, lockedOnly.as<TSArrayRef>(), none},
        {"B in both", b.ref, both.as<TSArrayRef>(), open},
    };
    const std::set<uint64_t> all = everything();
    for (const auto &row : rows)
        for (const char *query : {"kQVItemTitle == \"*\"", "kQVItemTextContent == \"lantern\""})
            for (const RunShape &shape : kPermissionShapes) {
                SCOPED_TRACE(std::string(row.what) + ", " + shape.what + ": " + query);
                const ModelAnswer got = run_model(query, shape, row.user, row.scopes);
                EXPECT_TRUE(got.ended);
                EXPECT_EQ(ids(got), row.want);
            }
    // Both folders for A: everything.
    const ModelAnswer whole = run_model("kQVItemTitle == \"*\"", kShapes[0], a.ref,
                                        both.as<TSArrayRef>());
    EXPECT_EQ(ids(whole), all);
}

// Scope terms written in the query string: subtree and flat scopes of "_kQVQueryScope", paths
// relative to the volume, escapes, a scope off the volume, object-id path leaves by path and by
// id, negated and combined with other leaves; every kind and the scan path answer as the model.
TEST_F(ExecuteAsUsers, ScopeLeavesInTheQueryTextKeepTheirFolders) {
    kitest::QuietLog quiet;
    const std::string vol = host.volumeDir.path();
    // A scope term is taken only for a path still on the index's device.
    struct stat st;
    ASSERT_EQ(stat(vol.c_str(), &st), 0);
    index->deviceId = uint64_t(st.st_dev);
    ASSERT_EQ(mkdir((vol + "/open/deep").c_str(), 0755), 0);
    const oid_t deepFolder = KIPersistentIDStoreGetOIDForCPath(
        host.psid, (vol + "/open/deep").c_str(), 0, nullptr, false);
    const oid_t openFolder =
        KIPersistentIDStoreGetOIDForCPath(host.psid, (vol + "/open").c_str(), 0, nullptr, false);
    const oid_t lockedFolder =
        KIPersistentIDStoreGetOIDForCPath(host.psid, (vol + "/a").c_str(), 0, nullptr, false);
    ASSERT_NE(deepFolder * openFolder * lockedFolder, 0u);
    // The parent chain from "deep" to "open" has to be in the directory store, or the scope on
    // "open" with a star could not take in what lies below "deep".
    ASSERT_EQ(directoryStoreSetParent(index->dirStore, deepFolder, openFolder), 0);
    std::set<uint64_t> deep;
    for (int i = 0; i < 5; ++i) {
        const std::string rel = "open/deep/g" + std::to_string(i);
        ASSERT_TRUE(host.volumeDir.write(rel, "x", 0644));
        const oid_t oid = KIPersistentIDStoreGetOIDForCPath(host.psid, (vol + "/" + rel).c_str(),
                                                            0, nullptr, false);
        ASSERT_NE(oid, 0u);
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, deepFolder), 0);
        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                            {"kQVItemTitle", str("deep")},
                            {"kQVItemTextContent", str("lantern")}});
        ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
        // The new items go into the model, for their titles, but not into open. That set therefore
        // keeps its meaning of "directly in the folder", and under, the union of both, is the
        // whole subtree.
        model.push_back(ModelItem{oid, "deep", "public.item", 0, {"lantern"}});
        deep.insert(oid);
    }
    drain_updates();
    auto join = [](std::set<uint64_t> a, const std::set<uint64_t> &b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const std::set<uint64_t> all = join(everything(), deep), under = join(open, deep), none;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)lockedFolder);
    // Two backslashes in the source are one in the string. The query text then has a backslash
    // before an ordinary letter, which must read as the letter itself, so the answer is that of
    // the first row.
    const std::string escaped = vol + "/op\\en/*";  // a backslash before 'e' in the string
    const struct {
        std::string text;
        const std::set<uint64_t> &want;
    } rows[] = {
        {"_kQVQueryScope == \"" + vol + "/open/*\"", under},
        {"_kQVQueryScope == \"" + vol + "/open\"", open},
        {"_kQVQueryScope == \"*/open/*\"", under},
        {"_kQVQueryScope == \"*/open/deep\"", deep},
        {"_kQVQueryScope == \"" + escaped + "\"", under},
        {"_kQVQueryScope != \"" + vol + "/open/*\"", locked},
        {"_kQVQueryScope == \"/nowhere/else/*\"", none},
        {"_kQVQueryScope != \"/nowhere/else/*\"", all},
        {"_kQVItemQueryPath == \"" + vol + "/open/deep\"", deep},
        {"_kQVItemQueryPath == " + std::string(hex), locked},
        {"_kQVItemQueryPathFlat == \"" + vol + "/open\"", open},
        {"_kQVQueryScope == \"" + vol + "/open/*\" && kQVItemTitle == \"deep\"", deep},
        {"_kQVQueryScope == \"" + vol + "/a/*\" || _kQVQueryScope == \"*/open/deep/*\"",
         join(locked, deep)},
        {"kQVItemTextContent == \"lantern\" && !(_kQVQueryScope == \"" + vol + "/open/*\")",
         locked},
    };
    std::map<uint64_t, std::string> titleOf;
    for (const ModelItem &i : model) titleOf[i.oid] = i.title;
    for (const auto &row : rows)
        for (const RunShape &shape : kShapes) {
            SCOPED_TRACE(std::string(shape.what) + ": " + row.text);
            const ModelAnswer got = run_model(row.text, shape);
            EXPECT_TRUE(got.ended && !got.refused && !got.doubled && got.layout.empty())
                << got.layout;
            // A coalescing shape returns titles only, so the ids wanted are translated through
            // titleOf. All items of a folder share one title, which makes these sets very small.
            if (coalescing(shape)) {
                std::set<std::string> titles;
                for (uint64_t oid : row.want) titles.insert(titleOf[oid]);
                EXPECT_EQ(got.values, titles);
            } else {
                EXPECT_EQ(ids(got), row.want);
            }
        }
}

// The persistent-id store's lookup of an item's path, failing with a chosen error for every
// item but the volume root while one is set.
std::atomic<int> gLookupError{0};
// The store's real operations, saved before one is replaced. The replacement forwards to them, so
// they must be filled in before it is installed.
ki::PSIDOps gStoreOps;
char *failing_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                          const QVCredential *cred) {
    // errno is set before the null return, because the reason for the failure is what the caller
    // has to act on. With the error at 0 the real lookup answers.
    if (oid != 2 && gLookupError.load()) {
        errno = gLookupError.load();
        return nullptr;
    }
    return gStoreOps.oid_to_path(store, oid, buf, cred);
}

// Items a user's check finds missing are deleted only when the store says they are gone
// (ENOENT): a lookup that fails otherwise keeps them.
TEST_F(ExecuteAsUsers, AMissingItemIsDeletedOnlyWhenTheStoreSaysItIsGone) {
    kitest::QuietLog quiet;
    UserCtx b(kUserB);
    // The ghosts are stored in a list of their own and not in the model: they exist in the index
    // but have no file behind them, so no user may be shown one.
    std::vector<ModelItem> ghosts;  // ids that name no file
    add_model(5, 9, 0x7000000, &ghosts);
    auto stored = [&](uint64_t oid) {
        db_obj *o = nullptr;
        const bool found = db_get_obj(index->store, oid, &o) == 0 && o;
        std::free(o);
        return found;
    };
    gStoreOps = host.psid->ops;
    host.psid->ops.oid_to_path = failing_oid_to_path;
    // The order counts. The three errors come first and must leave the items in place; 0 comes
    // last, as the real lookup then reports them gone and they are deleted, after which there
    // would be nothing left to keep.
    for (const int error : {ENOMEM, EIO, EACCES, 0}) {
        SCOPED_TRACE(error);
        gLookupError = error;
        for (const RunShape &shape : kPermissionShapes) {
            const ModelAnswer got = run_model("kQVItemTitle == \"*\"", shape, b.ref);
            EXPECT_TRUE(got.ended) << shape.what;
            for (const ModelItem &g : ghosts) EXPECT_EQ(got.titles.count(g.oid), 0u) << shape.what;
        }
        // Deletions that a query asked for are worked off here, so that the look into the store
        // sees their effect. Without it a wrongly deleted item could still seem to be there.
        drain_updates();
        for (const ModelItem &g : ghosts) EXPECT_EQ(stored(g.oid), error != 0) << g.oid;
    }
    host.psid->ops = gStoreOps;
}

TEST_F(ExecuteAsUsers, SixteenThreadsOfDifferentUsersEachSeeTheirOwn) {
    kitest::QuietLog quiet;
    std::atomic<int> wrong{0}, leaked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // Of the 16 threads, 6 act as A and 5 each as B and C. In each round a thread moves on
            // to the next shape, so different users are in different shapes at the same time.
            const uint32_t uid = t % 3 == 0 ? kUserA : t % 3 == 1 ? kUserB : kUserC;
            UserCtx user(uid);
            const std::set<uint64_t> want = uid == kUserA ? everything() : open;
            for (int round = 0; round < 3; ++round) {
                const RunShape &shape =
                    kPermissionShapes[(t + round) % std::size(kPermissionShapes)];
                const ModelAnswer got = run_model("kQVItemTitle == \"*\"", shape, user.ref);
                const std::set<uint64_t> seen = ids(got);
                // Leaks are counted apart from wrong answers: an answer can be wrong because
                // something is missing, but a leak always means that an item of A's folder reached
                // another user.
                if (uid != kUserA)
                    for (uint64_t oid : seen) leaked.fetch_add(int(locked.count(oid)));
                if (!got.ended || seen != want) wrong.fetch_add(1);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(leaked.load(), 0) << "an item of A's folder reached another user";
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

std::vector<int32_t> gStartedCosts;
// The cost serves as the name of a pair: the observer only writes down the costs in the order of
// the starts, which can then be compared with the list in the row.
void note_start(ki_querynode primary, bool) { gStartedCosts.push_back(primary->cost); }

// The cheapest primary starts first (the first of equal costs), then the others in list order.
TEST_F(ExecuteQuery, PairsStartCheapestFirstThenInListOrder) {
    kitest::QuietLog quiet;
    const struct {
        // In the first row the cheapest cost occurs twice. The first 100, at position 1, is moved
        // to the front, then the rest follow as listed: 500, 100. Sorting everything by cost would
        // give 100, 100, 500 and fail.
        std::vector<int32_t> costs, started;
    } rows[] = {
        {{500, 100, 100}, {100, 500, 100}},
        {{100, 500, 50}, {50, 100, 500}},
        {{7}, {7}},
        {{300, 300}, {300, 300}},
    };
    // A cancelled pipe: each start is seen, none runs.
    KIResultQueueRef queue = KIResultQueueCreate(0);
    // The queue is cancelled before the pipe is made on it, so no results have to be read or
    // waited for, and doExecuteCracked is expected to return false.
    KIResultQueueCancel(queue);
    ki_querypipe_ref pipe = ki_create_querypipe(queue, nullptr, 0, 0, nullptr, false);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTitle == \"pear\"", kTSStringEncodingUTF8);
    KIQueryRef q =
        KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ki::testing::cracked_start_observer = note_start;
    for (const auto &row : rows) {
        std::vector<ki_querynode_pair> pairs;
        for (int32_t cost : row.costs) {
            // Each pair gets a node tree of its own from the same working tree, so setting the
            // cost of one does not touch the others. The trees belong to the test and are released
            // after the run.
            ki_querynode n = translateSDBQuery(ki_query_get_working(q));
            ASSERT_NE(n, nullptr);
            n->cost = cost;
            pairs.push_back({n, nullptr});
        }
        gStartedCosts.clear();
        KIQueryRunState state;
        EXPECT_FALSE(doExecuteCracked(q, index, nullptr, 0, pairs.data(), int64_t(pairs.size()),
                                      nullptr, pipe, state));
        EXPECT_EQ(gStartedCosts, row.started);
        for (ki_querynode_pair &p : pairs) kiquerynode_release(p.primary);
    }
    ki::testing::cracked_start_observer = nullptr;
    KIQueryRelease(q);
    ki_querypipe_release(pipe);
    KIResultQueueRelease(queue);
}

}  // namespace

namespace {

// Lifting queries are searched beside the main query: each marks the results it matched with the
// bit of its position in the query's list (a dropped lifting query keeps its position).
TEST_F(ExecuteQuery, LiftingQueriesMarkTheResultsTheyMatch) {
    kitest::QuietLog quiet;
    add_items(300, 13);
    TSStringRef s =
        TSStringCreateWithCString(nullptr, "kQVItemTextContent == \"lime\"", kTSStringEncodingUTF8);
    // Position 0 is dropped (its text is two terms): three records, bits 1 and 2.
    Value lifting = array({str("kQVItemTextContent == \"two words\""),
                           str("kQVItemTitle == \"pear\""), str("kQVItemTitle == \"plum\"")});
    // The field fetched here is the mask of the lifting queries that matched, so each result
    // brings its mask along as an ordinary fetched value.
    Value fetch = array({str("kQVQueryResultMatchedExtraQueriesField")});
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, fetch.as<TSArrayRef>(), nullptr, 0, 0,
                                 nullptr, lifting.as<TSArrayRef>(), nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    std::map<uint64_t, int64_t> masks;
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
        if (!b) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (b->kind == kKIResultBatchResults) {
            const std::vector<oid_t> ids =
                ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary));
            auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
            std::vector<int64_t> values;
            for (TSIndex p = 0; plist && p < QVPlistBytesGetPlistCount(plist); ++p) {
                TSTypeRef v = QVPlistBytesCopyPlistAtIndex(plist, p);
                if (v && TSGetTypeID(v) == TSArrayGetTypeID())
                    for (TSIndex e = 1; e < TSArrayGetCount(TSArrayRef(v)); ++e) {
                        TSTypeRef x = TSArrayGetValueAtIndex(TSArrayRef(v), e);
                        if (x && TSGetTypeID(x) == TSArrayGetTypeID() &&
                            TSArrayGetCount(TSArrayRef(x)) > 0)
                            x = TSArrayGetValueAtIndex(TSArrayRef(x), 0);
                        // -1 cannot be a valid mask here. It stays when the value is absent or no
                        // number, so such a result differs from one with the mask 0, which means
                        // that no lifting query matched.
                        int64_t n = -1;
                        if (x && TSGetTypeID(x) == TSNumberGetTypeID())
                            TSNumberGetValue(TSNumberRef(x), kTSNumberSInt64Type, &n);
                        values.push_back(n);
                    }
                if (v) TSRelease(v);
            }
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i]) masks[ids[i]] = i < values.size() ? values[i] : -1;
        }
        ended = b->kind == kKIResultBatchOutOfResults;
        KIResultBatchFree(b);
    }
    EXPECT_TRUE(ended);
    KICancel(index, job);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
    std::map<uint64_t, int64_t> want;
    // Position 1 gives the bit 2 and position 2 the bit 4. An item has one title, so 6 cannot
    // occur. Only items with "lime" are wanted at all: a lifting query marks results of the main
    // query but adds none.
    for (const Item &it : items)
        if (it.words.count("lime"))
            want[it.oid] = it.title == "pear" ? 2 : it.title == "plum" ? 4 : 0;
    EXPECT_EQ(masks, want);
}

// Two metadata contexts of one query on one pipe, started as the planning starts one per node
// pair: each id of either reaches the caller once; for a collected-values query each batch
// holds every value sent before it and the last one the values of both, though each context
// alone collects as many values as the other.
TEST_F(ExecuteQuery, TwoContextsOnOnePipeMakeOneAnswer) {
    kitest::QuietLog quiet;
    add_items(60, 9);
    const struct {
        const char *what;
        const char *query;
        const char *pairs[2];
        Oids ids;
    } rows[] = {
        {"ids, the pairs overlapping",
         "kQVItemTitle == \"*\"",
         {"kQVItemTitle == \"pear\"", "kQVItemLogicalSize >= 500"},
         brute([](const Item &it) { return it.title == "pear" || it.size >= 500; })},
        {"collected values", "@kQVItemTitle == \"*\"",
         {"kQVItemTitle == \"pear\"", "kQVItemTitle == \"plum\""},
         {}},
    };
    Value fetch = array({str("kQVItemTitle")});
    auto make = [](const char *text, TSArrayRef fetchAttributes) {
        TSStringRef s = TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, fetchAttributes, nullptr, 0, 0, nullptr,
                                     nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        return q;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        KIResultQueueRef queue = KIResultQueueCreate(0);
        // The job and the pipe are made by hand, without KIExecuteQuery, so that the test itself
        // decides which two contexts are started on the pipe. The job has to know the index before
        // the pipe is made with it.
        KIJobRef job = ki_create_jobref();
        ki_job_set_index(job, index);
        ki_querypipe_ref pipe = ki_create_querypipe(queue, job, 0, 0, nullptr, false);
        KIQueryRef q = make(row.query, fetch.as<TSArrayRef>());
        ASSERT_NE(q, nullptr);
        const bool values = ki_query_get_kind(q) == kKIQueryKindCoalescing;
        ki_querypipe_add_process(pipe);  // the planning's own, held while the two start
        std::vector<KIQueryRef> pairQueries;
        for (const char *pairText : row.pairs) {
            pairQueries.push_back(make(pairText, nullptr));
            ASSERT_NE(pairQueries.back(), nullptr);
            ki_querynode primary = translateSDBQuery(ki_query_get_working(pairQueries.back()));
            // Both starts use the main query q, whose fetch list and kind apply, while the nodes
            // to search for come from the pair's own query.
            ASSERT_TRUE(executeOneCracked(q, primary, nullptr, index, nullptr, 0,
                                          fetch.as<TSArrayRef>(), pipe, false, nullptr, 0));
            kiquerynode_release(primary);
        }
        // Gives back the hold taken before the loop. Had it not been held, the first context could
        // have finished, and ended the pipe, before the second was started; if it were not given
        // back, the end would never come.
        ki_querypipe_remove_process(pipe, q, nullptr);
        // A multiset, because a plain set would hide an id that arrives twice. An item titled
        // "pear" with a size of 700 is found by both pairs and must still be in here once.
        std::multiset<oid_t> ids;
        std::vector<std::set<std::string>> sends;
        bool ended = false;
        for (int spins = 0; spins < 1200 && !ended; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) continue;
            ended = b->kind == kKIResultBatchOutOfResults;
            if (!ended && values) {
                sends.emplace_back();
                EXPECT_EQ(decode_coalesced(b, 0, sends.size() == 1, sends.back()), "")
                    << "batch " << sends.size();
            } else if (!ended) {
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) ids.insert(o);
            }
            KIResultBatchFree(b);
        }
        EXPECT_TRUE(ended);
        if (values) {
            ASSERT_FALSE(sends.empty());
            // Each batch is compared with the one before it, which is enough to show that no value
            // is lost between the first and the last.
            for (size_t i = 1; i < sends.size(); ++i)
                EXPECT_TRUE(std::includes(sends[i].begin(), sends[i].end(), sends[i - 1].begin(),
                                          sends[i - 1].end()))
                    << "batch " << i + 1 << " lost values";
            EXPECT_EQ(sends.back(), (std::set<std::string>{"pear", "plum"}));
        } else {
            EXPECT_EQ(ids, std::multiset<oid_t>(row.ids.begin(), row.ids.end()));
        }
        KIQueryRelease(q);
        for (KIQueryRef pq : pairQueries) KIQueryRelease(pq);
        ki_querypipe_release(pipe);
        ki_release_qid(job);  // a new job carries two references
        ki_release_qid(job);
        KIResultQueueRelease(queue);
    }
}

// A live collected-values query: the report of a later item sends the query's values, those of
// the first run and the new one, in a "changed" batch.
TEST_F(ExecuteQuery, ALiveCollectedValuesReportHoldsEveryValue) {
    kitest::QuietLog quiet;
    add_items(20, 5);
    std::set<std::string> want;
    for (const Item &it : items) want.insert(it.title);
    TSStringRef s = TSStringCreateWithCString(nullptr, "@kQVItemTitle == \"*\"",
                                              kTSStringEncodingUTF8);
    Value fetch = array({str("kQVItemTitle")});
    KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, fetch.as<TSArrayRef>(), nullptr,
                                 kKIQueryLive, 0, nullptr, nullptr, nullptr);
    TSRelease(TSTypeRef(s));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ki_query_get_kind(q), uint32_t(kKIQueryKindCoalescing));
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    ASSERT_NE(job, nullptr);
    std::set<std::string> last;
    int sends = 0;
    // Checks one batch and frees it. The first must have the layout of a first send and later ones
    // that of a change, for which sends keeps count across the first run and the live report.
    // Other kinds of batch are just freed.
    auto take = [&](KIResultBatch *b) {
        if (b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) {
            std::set<std::string> values;
            EXPECT_EQ(decode_coalesced(b, 0, sends == 0, values), "") << "batch " << sends + 1;
            EXPECT_TRUE(std::includes(values.begin(), values.end(), last.begin(), last.end()))
                << "batch " << sends + 1 << " lost values";
            last = values;
            ++sends;
        }
        KIResultBatchFree(b);
    };
    bool ended = false;
    for (int spins = 0; spins < 1200 && !ended; ++spins)
        if (KIResultBatch *b = KIResultQueueDequeue(queue, 0.05)) {
            // The kind is read before take() is called, as take() frees the batch.
            ended = b->kind == kKIResultBatchOutOfResults;
            take(b);
        }
    ASSERT_TRUE(ended);
    EXPECT_EQ(last, want) << "the first run";
    ASSERT_NO_FATAL_FAILURE(add_late_zebra(*this));
    want.insert("zebra");
    // Ends as soon as the new title is in, since the report may come in more than one batch. After
    // ten seconds without it the comparison below fails and shows what was there.
    for (int spins = 0; spins < 200 && last != want; ++spins)
        if (KIResultBatch *b = KIResultQueueDequeue(queue, 0.05)) take(b);
    EXPECT_EQ(last, want) << "the live report";
    KICancel(index, job);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

// Items as a file-system host sends them: name, size and dates under the file-system names.
TEST_F(ExecuteQuery, FileSystemNamesAndDatesAnswerQueriesAndBulkFetches) {
    kitest::QuietLog quiet;
    // The query's limit, the start of 2010, is 283996800 seconds after the start of 2001, so kOld
    // lies well before it and kNew well after it. No file comes near the limit, where rounding
    // could matter.
    const double kOld = 100000.0, kNew = 800000000.0;  // seconds since 2001
    const struct {
        const char *name;
        double changed, created;
    } files[] = {
        {"notes.txt", kNew, kOld}, {"README.TXT", kOld, kOld}, {"photo.jpg", kNew, kNew},
        {"txt", kOld, kNew},       {"draft.txt.gz", kNew, kNew},
    };
    std::map<uint64_t, std::string> names;
    // The ids run on from 0x2000 in the order of the table, so an id minus 0x2000 is the position
    // of its file. where() and the comparison at the end both rely on this.
    uint64_t oid = 0x2000;
    for (const auto &f : files) {
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                            {"kQVItemFSName", str(f.name)},
                            {"kQVItemFSSize", i64(int64_t(std::strlen(f.name)))},
                            {"kQVItemFSContentChangeDate", date(f.changed)},
                            {"kQVItemFSCreationDate", date(f.created)}});
        ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
        names[oid++] = f.name;
    }
    drain_updates();
    auto where = [&](const std::function<bool(size_t)> &pred) {
        Oids out;
        for (size_t i = 0; i < std::size(files); ++i)
            if (pred(i)) out.insert(0x2000 + i);
        return out;
    };
    // The model of "*.txt" with case ignored: true for "notes.txt" and "README.TXT". "txt" is too
    // short to have the dot, and in "draft.txt.gz" the ending is in the middle.
    auto ends_txt = [&](size_t i) {
        std::string n = files[i].name;
        for (char &c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
        return n.size() >= 4 && n.compare(n.size() - 4, 4, ".txt") == 0;
    };
    // The sizes stored are the lengths of the names, so "> 8" leaves out only "txt": the others
    // have 9, 10, 9 and 12. In the combined row "README.TXT" drops out by its old change date and
    // "notes.txt" alone remains.
    const struct {
        const char *query;
        Oids want;
    } rows[] = {
        {"kQVItemFSName == \"*.txt\"cd", where(ends_txt)},
        {"kQVItemFSName == \"*.txt\"", where([&](size_t i) { return i == 0; })},
        {"kQVItemFSName == \"*\"", where([](size_t) { return true; })},
        {"kQVItemFSName == \"photo*\"", where([](size_t i) { return i == 2; })},
        {"kQVItemFSContentChangeDate > $time.iso(2010-01-01T00:00:00Z)",
         where([&](size_t i) { return files[i].changed == kNew; })},
        {"kQVItemFSCreationDate < $time.iso(2010-01-01T00:00:00Z)",
         where([&](size_t i) { return files[i].created == kOld; })},
        {"kQVItemFSName == \"*.txt\"cd && kQVItemFSContentChangeDate > "
         "$time.iso(2010-01-01T00:00:00Z)",
         where([&](size_t i) { return ends_txt(i) && files[i].changed == kNew; })},
        {"kQVItemFSSize > 8", where([&](size_t i) { return std::strlen(files[i].name) > 8; })},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.query);
        EXPECT_EQ(run(row.query).oids, row.want);
    }

    // Fetched one at a time and in bulk, the same values come back.
    Value fetch = array({str("kQVItemFSName"), str("kQVItemFSContentChangeDate"),
                         str("kQVItemFSCreationDate"), str("kQVItemFSSize")});
    // The list starts with a zero id, so that real items begin at position 1. The bulk answer has
    // an element for each position, the zero one included, which is why its count equals that of
    // ids and the comparison starts at 1.
    std::vector<oid_t> ids{0};
    for (const auto &[o, n] : names) ids.push_back(o);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIBulkGetAttributes(index, ids.data(), TSIndex(ids.size()), nullptr,
                                       fetch.as<TSArrayRef>(), queue, nullptr, 0);
    ASSERT_NE(job, nullptr);
    KIResultBatch *batch = nullptr;
    for (int spins = 0; spins < 600 && !batch; ++spins) batch = KIResultQueueDequeue(queue, 0.05);
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->kind, uint32_t(kKIResultBatchAttributes));
    // The plist is copied out and owned by bulk, so the batch can be freed right away and the
    // queue released before the values are compared.
    Value bulk(QVPlistBytesCopyPlistAtIndex(reinterpret_cast<QVPlistBytesRef>(batch->primary), 0));
    KIResultBatchFree(batch);
    KICancel(index, job);
    KIResultQueueRelease(queue);
    ASSERT_TRUE(bulk.ref && TSGetTypeID(bulk.ref) == TSArrayGetTypeID());
    ASSERT_EQ(TSArrayGetCount(bulk.as<TSArrayRef>()), TSIndex(ids.size()));
    for (size_t e = 1; e < ids.size(); ++e) {
        SCOPED_TRACE(names[ids[e]]);
        const size_t i = ids[e] - 0x2000;
        // A single fetch returns an array of two, with the values in the second element; in the
        // bulk answer the values of an item are at its position in ids. In both, the values come
        // in the order of the fetch list, which want repeats.
        Value one(KIGetAttributes(index, ids[e], nullptr, fetch.as<TSArrayRef>()));
        ASSERT_TRUE(one.ref && TSGetTypeID(one.ref) == TSArrayGetTypeID() &&
                    TSArrayGetCount(one.as<TSArrayRef>()) == 2);
        Value want = array({str(files[i].name), date(files[i].changed), date(files[i].created),
                            i64(int64_t(std::strlen(files[i].name)))});
        EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(one.as<TSArrayRef>(), 1), want.ref));
        EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(bulk.as<TSArrayRef>(), TSIndex(e)), want.ref));
    }
}

}  // namespace
