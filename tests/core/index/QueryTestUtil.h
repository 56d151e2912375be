// Queries over an open index for the tests: generated items set through KISetAttributes (store and
// live content index), queries run with KIExecuteQuery into a result queue until the
// out-of-results batch, and a table of queries with the brute-force model of each.
#pragma once

#include <gtest/gtest.h>

#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "query/search/KIQueryPipeBatch.h"

namespace querytest {

using namespace updatetest;
using Oids = std::set<uint64_t>;

// add_items draws an index with rng() % 5, so five entries are needed. The model rows lean on the
// spelling: "p*" stands for pear and plum, and "*ui*" for quince alone, so a new title containing
// "ui" would break that row.
inline const char *const kTitles[] = {"pear", "plum", "fig", "quince", "apricot"};
// The model treats these as whole words, so none should equal or be a variant of another. Adding
// one changes the random draws and with them the items a seed produces.
inline const char *const kWords[] = {"harbour", "acorn", "lime", "kiwi", "beacon", "meadow"};

// The expected side of one stored item. The predicates of the model rows run on this and not on
// anything read back from the index.
struct Item {
    uint64_t oid;
    std::string title;
    int64_t size;
    // An empty set means the item was stored without a text attribute.
    std::set<std::string> words;
};

// A query that could not be created and one that never finished both leave ended false, so check
// it before trusting an empty set of ids.
struct Answer {
    Oids oids;
    // Counts result and command batches, even ones without ids; the closing batch is not counted.
    int batches = 0;
    bool ended = false;
};

struct QueryIndex : indextest::OpenIndex {
    std::vector<Item> items;

    void SetUp() override {
        // Installed before the base class opens the index, so that the open already runs with the
        // real content index hooks. TearDown goes the other way round and removes them after the
        // base class is done.
        ki_set_content_index_ops(&ki_content_index_interface_ops());
        indextest::OpenIndex::SetUp();
        // Needs the opened index, hence after the base SetUp.
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    void TearDown() override {
        indextest::OpenIndex::TearDown();
        ki_set_content_index_ops(nullptr);
    }

    // The same seed and the same number of items already present give the same items again, since
    // the output of mt19937 is fixed by the standard. Returns void because the fatal assertions
    // need it.
    void add_items(int count, uint32_t seed, uint64_t firstOid = 0x1000) {
        std::mt19937 rng(seed);
        for (int i = 0; i < count; ++i) {
            // The id continues from the number of items already present: with ten items, a call
            // with firstOid 0x2000 starts at 0x200a. Braced initialisers run left to right, so the
            // title is drawn before the size.
            Item it{
                firstOid + uint64_t(items.size()), kTitles[rng() % 5], int64_t(rng() % 1000), {}};
            std::string text;
            // Each word is taken with a chance of one in three, so about one item in eleven,
            // (2/3)^6, gets no words at all.
            for (const char *w : kWords)
                if (rng() % 3 == 0) {
                    it.words.insert(w);
                    text += std::string(w) + " ";
                }
            // The parent is recorded before the update is queued, so the item's path is known when
            // the update runs.
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, it.oid, 2), 0);
            // An item without words leaves the text attribute out altogether instead of passing an
            // empty string.
            Value attrs = text.empty()
                              ? dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                      {"kQVItemTitle", str(it.title.c_str())},
                                      {"kQVItemLogicalSize", i64(it.size)}})
                              : dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                      {"kQVItemTitle", str(it.title.c_str())},
                                      {"kQVItemLogicalSize", i64(it.size)},
                                      {"kQVItemTextContent", str(text.c_str())}});
            ASSERT_TRUE(KISetAttributes(index, it.oid, attrs.as<TSDictionaryRef>(), nullptr));
            // Reached after the update was accepted, so the model never holds an item the index
            // refused.
            items.push_back(it);
        }
        // KISetAttributes merely queues the work; without this wait a query could run before the
        // items are written.
        drain_updates();
    }

    // The plain scan whose result is compared with Answer::oids; both are sets, so order does not
    // matter.
    Oids brute(const std::function<bool(const Item &)> &pred) const {
        Oids out;
        for (const Item &it : items)
            if (pred(it)) out.insert(it.oid);
        return out;
    }

    Answer run(const char *queryString, uint32_t options = 0, KIUserCtxRef user = nullptr) {
        return run_on(index, queryString, options, user);
    }
    // The answer of another index (a copy of this one).
    static Answer run_on(KIRef index, const char *queryString, uint32_t options = 0,
                         KIUserCtxRef user = nullptr) {
        Answer a;
        TSStringRef s = TSStringCreateWithCString(nullptr, queryString, kTSStringEncodingUTF8);
        KIQueryRef q = KIQueryCreate(s, nullptr, nullptr, nullptr, user, options, 0, nullptr,
                                     nullptr, nullptr);
        TSRelease(TSTypeRef(s));
        // Returns with ended still false and without reporting a failure, so a caller can test
        // that a query string is refused.
        if (!q) return a;
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
        EXPECT_NE(job, nullptr);
        // Bounds the wait: 1200 empty dequeues of 0.05 add up to 60 of the queue's time units.
        // Batches that do arrive use up turns as well.
        for (int spins = 0; spins < 1200 && !a.ended; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
            if (!b) continue;
            if (b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) {
                ++a.batches;
                // Zero entries in the array are skipped. An id that fails to insert was already
                // sent, in this batch or an earlier one, and is reported as a duplicate.
                for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                    if (o) {
                        EXPECT_TRUE(a.oids.insert(o).second) << "sent twice: " << o;
                    }
            }
            if (b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra)
                a.ended = true;
            // Freed after its ids were copied into the answer; nothing keeps a pointer into the
            // batch.
            KIResultBatchFree(b);
        }
        EXPECT_TRUE(a.ended) << queryString;
        // Cancelled even when the query has ended, and before the queue it fills and the query it
        // runs are released.
        KICancel(index, job);
        KIResultQueueRelease(queue);
        KIQueryRelease(q);
        return a;
    }
};

// The predicate has to say the same as the query string; a test runs the query, runs brute on the
// predicate and compares the ids.
struct ModelRow {
    const char *query;
    std::function<bool(const Item &)> pred;
};

inline std::vector<ModelRow> model_rows() {
    auto has = [](const char *w) {
        // Captures the pointer and not the text, which is fine for the string literals passed here
        // because they last for the whole program.
        return std::function<bool(const Item &)>(
            [w](const Item &i) { return i.words.count(w) > 0; });
    };
    // Edges worth keeping: InRange takes both ends, so 200 and 299 match and 300 does not, and the
    // c suffix lets "FIG" match fig. The last two rows expect no ids from an unknown field and
    // from a value no item has.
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

}  // namespace querytest
