// Query pipes and their result batches: process counts and the out-of-results batch, directions
// of child pipes, duplicates against the sent-id set, updates, removals, collected values, and a
// pipe fed and drained by many threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "SearchTestUtil.h"
#include "TestLog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/sched/KIJob.h"
#include "store/datastore/DBInterface.h"

using namespace kitest;

namespace {

// One row of the table: steps drive a fresh pipe, and batches is what a drain of its queue must
// then give, in order and with nothing extra. In "k7m2 C8D{5,0,6,0} p[5]", 7 is the batch kind, 2
// the mode, C8D the tag over the ids, and p the plist item count. In these rows p is one more than
// the number of id slots, zeros included. "n3" is a count sent in place of ids.
struct PipeCase {
    const char *name;
    bool gatherEvent;
    std::function<void(PipeFixture &)> steps;
    Words batches;
};

const PipeCase kPipeCases[] = {
    {"one context: results, then one out-of-results batch",
     false,
     [](PipeFixture &f) {
         // The count goes 1, 2, then back to 1 when the registration is removed. The second send
         // carries last = true, which takes it to 0, and that is what puts "k4" behind the
         // results.
         ki_querypipe_add_process(f.pipe);  // registration
         ki_querypipe_add_process(f.pipe);  // the context
         ki_querypipe_remove_process(f.pipe, nullptr, nullptr);
         send(f.pipe, {5, 6}, 0, false);
         send(f.pipe, {7}, 0, true);
     },
     {"k1 ADD{5,6} p[3]", "k1 ADD{7} p[2]", "k4"}},
    {"gather event: kind 5 when one process remains, then kind 4",
     true,
     [](PipeFixture &f) {
         ki_querypipe_add_process(f.pipe);
         ki_querypipe_add_process(f.pipe);
         // The last flag ends one of the two processes, so the count drops from 2 to 1 and "k5"
         // follows the result. The explicit removal then takes it to 0 and gives "k4".
         send(f.pipe, {5}, 0, true);
         ki_querypipe_remove_process(f.pipe, nullptr, nullptr);
     },
     {"k1 ADD{5} p[2]", "k5", "k4"}},
    {"a batch whose ids were all sent sends nothing for command 0",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5, 6}, 0, false);
         // The same two ids in the other order: the check is by id, not by position or by equality
         // of whole batches.
         send(f.pipe, {6, 5}, 0, false);
     },
     {"k1 ADD{5,6} p[3]"}},
    {"a re-found id is 0 and the plist keeps its slot",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5}, 0, false);
         // 5 was sent before, so its slot becomes 0 while 4 and 6 stay at positions 0 and 2. The
         // plist still has 4 items, so an id and its plist entry keep matching by index.
         send(f.pipe, {4, 5, 6}, 0, false);
     },
     {"k1 ADD{5} p[2]", "k1 ADD{4,0,6} p[4]"}},
    {"an id twice in one batch keeps its first copy",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5}, 0, false);
         // Two reasons for a zero meet here: 5 was sent by the earlier batch, and the second 7 and
         // 8 repeat ids of this same batch. {7,8,5,7,8,9} therefore becomes {7,8,0,0,0,9}, with
         // all 7 plist items kept.
         send(f.pipe, {7, 8, 5, 7, 8, 9}, 0, false);
     },
     {"k1 ADD{5} p[2]", "k1 ADD{7,8,0,0,0,9} p[7]"}},
    {"two sequences: a sent id and ids repeated across them keep one first copy",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5}, 0, false);
         PartialQueryResults b;
         // The batch is built by hand because it needs two id sequences. It is given the pipe's
         // set of sent ids before the first id is added.
         b.sent = ki_querypipe_collected_results(f.pipe);
         for (const std::vector<oid_t> &ids : {std::vector<oid_t>{7, 5, 9},
                                                std::vector<oid_t>{9, 11, 5, 12, 7}}) {
             QVPlistBytesRef plist = b.start(kTag, 0xADD, TSIndex(ids.size()));
             // One null plist entry goes in per id, to keep the plist parallel to the ids. The
             // sequences of 3 and 5 ids end up with 4 and 6 items, the "p[4,6]" of the expected
             // batch.
             for (oid_t id : ids) {
                 b.add_oid(id);
                 QVPlistBytesAddNull(plist);
             }
             b.end();
         }
         ki_querypipe_addresults(f.pipe, &b, 0, false, nullptr);
         // Probes what the two-sequence batch recorded: 12 was new in its second sequence, so it
         // must be zeroed here, while 13 goes out.
         send(f.pipe, {12, 13}, 0, false);
     },
     {"k1 ADD{5} p[2]", "k1 ADD{7,0,9} ADD{0,11,0,12,0} p[4,6]", "k1 ADD{0,13} p[3]"}},
    {"command 1 with an id twice: new once",
     false,
     [](PipeFixture &f) { send(f.pipe, {3, 3}, 1, false); },
     {"k7m1 ADD{3,0} p[3]"}},
    {"command 1 with old and new ids: mode 2 with the old, then mode 1 with the new",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5, 6}, 0, false);
         // One input becomes two batches of the same length, each with zeros where the other has
         // ids: {5,0,6,0} for the ids already sent and {0,8,0,9} for the new ones.
         send(f.pipe, {5, 8, 6, 9}, 1, false);
     },
     {"k1 ADD{5,6} p[3]", "k7m2 C8D{5,0,6,0} p[5]", "k7m1 ADD{0,8,0,9} p[5]"}},
    {"command 1 with only sent ids sends nothing",
     false,
     [](PipeFixture &f) {
         send(f.pipe, {5}, 0, false);
         send(f.pipe, {5}, 1, false);
     },
     {"k1 ADD{5} p[2]"}},
    {"a child pipe turns command 0 into 1",
     false,
     [](PipeFixture &f) {
         ki_querypipe_ref child = ki_querypipe_create_child(f.pipe, false);
         // The command given is 0, yet the batch lands in the parent's queue as "k7m1": the change
         // comes from the child pipe, not from the caller.
         send(child, {3}, 0, false);
         ki_querypipe_release(child);
     },
     {"k7m1 ADD{3} p[2]"}},
    {"removing pipe: only ids that were sent, 10 in a malloc'd vector",
     false,
     [](PipeFixture &f) {
         send(f.pipe, range(100, 10), 0, false);
         // Empties the queue of the batch that only set up the sent ids, so the expected list
         // holds nothing but the removal.
         f.drain();
         ki_querypipe_ref child = ki_querypipe_create_child(f.pipe, true);
         // Covers 95 to 114, of which 100 to 109 were sent, so ten ids are reported. This also
         // takes them out of the sent set, which is why the next send of 100 to 104 with command 3
         // gives no second batch.
         send(child, range(95, 20), 0, false);
         send(child, range(100, 5), 3, false);
         ki_querypipe_release(child);
     },
     {"k7m3 DE1{100,101,102,103,104,105,106,107,108,109}"}},
    {"removing pipe: 600 ids in a page-multiple mapping",
     false,
     [](PipeFixture &f) {
         // 600 ids make the removal large enough for the other kind of storage; "@page" in the
         // expected text stands for that mapping, where the ten-id row has no such mark.
         send(f.pipe, range(1000, 600), 0, false);
         f.drain();
         ki_querypipe_ref child = ki_querypipe_create_child(f.pipe, true);
         send(child, range(1000, 600), 3, false);
         ki_querypipe_release(child);
     },
     {"k7m3 DE1x600 @page"}},
    {"a flip under a flip adds again",
     false,
     [](PipeFixture &f) {
         ki_querypipe_ref a = ki_querypipe_create_child(f.pipe, true);
         // The direction is relative to the parent: a flips the adding root to removing, and b
         // flips a back to adding. Passing true therefore does not by itself mean that a pipe
         // removes.
         ki_querypipe_ref b = ki_querypipe_create_child(a, true);
         EXPECT_FALSE(ki_querypipe_adding(a));
         EXPECT_TRUE(ki_querypipe_adding(b));
         send(b, {4}, 1, false);
         ki_querypipe_release(b);
         ki_querypipe_release(a);
     },
     {"k7m1 ADD{4} p[2]"}},
    {"a counting pipe without gathering sends counts of new ids",
     false,
     [](PipeFixture &f) {
         ki_querypipe_set_counting(f.pipe);
         ki_querypipe_end_gather(f.pipe);
         send(f.pipe, {1, 2, 3}, 0, false);
         // 3 was counted by the send before, so this one counts 4 alone and gives "n1". Counting
         // still goes through the sent-id set.
         send(f.pipe, {3, 4}, 0, false);
     },
     {"k6 n3", "k6 n1"}},
    {"an empty step with last ends the process",
     false,
     [](PipeFixture &f) {
         ki_querypipe_add_process(f.pipe);
         // The batch stays empty, so no result batch is queued, but the last flag is still honored
         // and ends the one process.
         PartialQueryResults b;
         ki_querypipe_addresults(f.pipe, &b, 0, true, nullptr);
     },
     {"k4"}},
    {"removals after the process count went below zero still reach the queue",
     false,
     [](PipeFixture &f) {
         ki_querypipe_add_process(f.pipe);
         ki_querypipe_remove_process(f.pipe, nullptr, nullptr);
         // The count is already 0 after the first removal, which sent "k4". This one takes it
         // below zero and must still deliver the batch it carries, without a second "k4".
         ki_querypipe_remove_process(f.pipe, nullptr, ki_querypipe_new_batch(f.pipe, 6));
     },
     {"k4", "k6 n0"}},
};

TEST(QueryPipe, BatchesFollowTheirRules) {
    QuietLog quiet;
    for (const auto &c : kPipeCases) {
        // A new pipe and queue for each row, so sent ids and process counts can't leak from one
        // row into the next.
        PipeFixture f(c.gatherEvent);
        c.steps(f);
        EXPECT_EQ(f.drain(), c.batches) << c.name;
    }
}

TEST(QueryPipe, OverflowIsMoreThanTenBatches) {
    PipeFixture f;
    // The ids 10 to 19 are all different on purpose: a repeated id would queue no batch, and the
    // queue would not reach ten. Nothing is drained until the end, so 99 makes the eleventh batch.
    for (int i = 0; i < 10; ++i) send(f.pipe, {oid_t(10 + i)}, 0, false);
    EXPECT_FALSE(ki_querypipe_overflowed(f.pipe));
    send(f.pipe, {99}, 0, false);
    EXPECT_TRUE(ki_querypipe_overflowed(f.pipe));
}

TEST(QueryPipe, ForgottenJobLeavesBatchesWithoutJob) {
    PipeFixture f;
    KIJobRef j = ki_querypipe_copy_jobid(f.pipe);
    EXPECT_EQ(j, f.job);
    // The copied job id comes with a reference that the caller has to give back.
    ki_release_qid(j);
    ki_querypipe_forget_jobid(f.pipe);
    EXPECT_EQ(ki_querypipe_copy_jobid(f.pipe), nullptr);
    send(f.pipe, {1}, 0, false);
    // The batch is taken from the queue directly because the test looks at its job field, and it
    // must then be freed by hand.
    KIResultBatch *b = ki_resultqueue_dequeue(f.queue, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->job, nullptr);
    ki_resultbatch_free(b);
}

TEST(QueryPipe, RemoveResultIfHadReportsOnlySentIds) {
    QuietLog quiet;
    PipeFixture f;
    send(f.pipe, {5, 6}, 0, false);
    f.drain();
    // 7 was not sent, so nothing is reported. The first call for 5 reports it and takes it out of
    // the sent set, so the second call finds nothing to remove.
    removeResultIfHad(nullptr, 7, f.pipe);
    removeResultIfHad(nullptr, 5, f.pipe);
    removeResultIfHad(nullptr, 5, f.pipe);
    EXPECT_EQ(f.drain(), Words({"k7m3 DE1{5}"}));
    EXPECT_FALSE(ki::rle_array_contains_oid(ki_querypipe_collected_results(f.pipe), 5));
}

TEST(QueryPipe, AddResultsGoesThroughTheJobsPipe) {
    QuietLog quiet;
    PipeFixture f;
    // The job gets a pipe reference of its own, next to the one the fixture uses; the cancel at
    // the end of the test gives it back.
    ki_job_set_pipe(f.job, ki_querypipe_retain(f.pipe));
    // This is the process that the call with no ids ends. It brings the count from 1 to 0, hence
    // the single "k4".
    ki_querypipe_add_process(f.pipe);
    PartialQueryResults b;
    fill_batch(b, f.pipe, {8, 9});
    ki_query_add_results(nullptr, nullptr, f.job, b.oids, b.plist);
    ki_query_add_results(nullptr, nullptr, f.job, b.oids, b.plist);  // all sent: nothing
    QVStoreOIDArrayRef empty = QVStoreOIDArrayCreateMutable(nullptr, 0);
    ki_query_add_results(nullptr, nullptr, f.job, empty, nullptr);  // no ids: the last one
    TSRelease(TSTypeRef(empty));
    EXPECT_EQ(f.drain(), Words({"k1 ADD{8,9} p[3]", "k4"}));
    ki_job_cancel(nullptr, ki_retain_qid(f.job));  // drops the job's pipe reference
}

// A scratch store that knows the field "kQVItemAuthors" (fid 0 when it could not be made), and
// that one name as a fetch list.
struct AuthorsStore {
    ScratchDir dir;
    datastore_info *store = db_create_datastore(dir.fd(), "store.db", 0x2100, false);
    db_uint32_t fid = store ? db_create_id_for_field(store, "kQVItemAuthors", 0, 11) : 0;
    TSArrayRef attrs = names();  // the fetched attributes: "kQVItemAuthors"
    ~AuthorsStore() {
        TSRelease(TSTypeRef(attrs));
        if (store) db_release_datastore_no_sync(store);
    }
    static TSArrayRef names() {
        const void *one[] = {TSSTR("kQVItemAuthors")};
        return TSArrayCreate(nullptr, one, 1, &kTSTypeArrayCallBacks);
    }
};

// Collected values: a set per field id in the context's dictionary.
TEST(QueryPipe, CollectedValuesSendOnlyChanges) {
    QuietLog quiet;
    AuthorsStore authors;
    ASSERT_NE(authors.fid, 0u);
    PipeFixture f;
    TSMutableDictionaryRef sets =
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    TSMutableSetRef values = TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks);
    TSDictionarySetValue(sets, reinterpret_cast<const void *>(uintptr_t(authors.fid)), values);
    // One step of a context: the set lives on across steps while the batch is new each time.
    // Adding "ann" a second time leaves the set as it was, so that step sends nothing, just like
    // the one with no value.
    auto step = [&](TSStringRef add) {
        if (add) TSSetAddValue(values, add);
        PartialQueryResults b;
        b.fUniqueingSets = sets;
        b.attributes = authors.attrs;
        b.attributeCount = 1;
        ki_querypipe_addcoalescedresults(f.pipe, &b, authors.store, false);
    };
    step(TSSTR("ann"));
    step(nullptr);
    step(TSSTR("ann"));
    step(TSSTR("bob"));
    // Four steps, two batches: the first value goes out as an addition, and "bob" as a mode 2
    // change of the same single result. The sent count is 2 because it counts values, not batches.
    EXPECT_EQ(f.drain(), Words({"k1 ADD{2} p[2]", "k7m2 C8D{1} p[2]"}));
    EXPECT_EQ(ki_querypipe_sentcount(f.pipe), 2);
    TSRelease(TSTypeRef(values));
    TSRelease(TSTypeRef(sets));
}

// Every feeder of a value-collecting query keeps its own sets (each search context, each live
// report, the contexts of a re-run on a child pipe): each batch sends the query's values, all
// of them, and a feeder whose own count equals what was sent still adds what it holds.
TEST(QueryPipe, CollectedValuesOfEveryFeederMakeOneAnswer) {
    QuietLog quiet;
    AuthorsStore authors;
    ASSERT_NE(authors.fid, 0u);
    PipeFixture f;
    ki_querypipe_ref adding = ki_querypipe_create_child(f.pipe, false);
    ki_querypipe_ref removing = ki_querypipe_create_child(f.pipe, true);
    // A feeder's dictionary, as a context keeps it across its steps.
    struct Feeder {
        ki_querypipe_ref pipe;
        bool live;  // a live report: a fresh dictionary and a forced send
        TSMutableDictionaryRef sets =
            TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
        ~Feeder() { TSRelease(TSTypeRef(sets)); }
    };
    Feeder feeders[] = {{f.pipe, false}, {f.pipe, false}, {f.pipe, true}, {adding, false},
                        {removing, false}};
    auto step = [&](Feeder &fd, const char *value) {
        // A live feeder starts over, so its dictionary holds just the value of this step. The
        // answer must still list what the other feeders, and its own earlier steps, have sent.
        if (fd.live) TSDictionaryRemoveAllValues(fd.sets);
        if (value) {
            TSStringRef add = TSStringCreateWithCString(nullptr, value, kTSStringEncodingUTF8);
            const void *key = reinterpret_cast<const void *>(uintptr_t(authors.fid));
            auto set = TSMutableSetRef(TSDictionaryGetValue(fd.sets, key));
            if (!set) {
                set = TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks);
                TSDictionarySetValue(fd.sets, key, set);
                // The dictionary retains the set, so the local reference can go at once and the
                // pointer stays usable for the add below.
                TSRelease(TSTypeRef(set));
            }
            TSSetAddValue(set, add);
            TSRelease(TSTypeRef(add));
        }
        PartialQueryResults b;
        b.fUniqueingSets = fd.sets;
        b.attributes = authors.attrs;
        b.attributeCount = 1;
        // For a live feeder the last argument forces a send. That is why "ann" from the live
        // report gives a batch, while "ann" from the second context gives none.
        ki_querypipe_addcoalescedresults(fd.pipe, &b, authors.store, fd.live);
    };
    // Each batch: its layout and the values it carries.
    auto drain = [&] {
        Words out;
        while (KIResultBatch *b = ki_resultqueue_dequeue(f.queue, 0)) {
            std::string s = describe(b);
            // The plist's first item is expected to be an array of two, whose second element holds
            // one entry per fetched attribute. With a single attribute, entry 0 is the array of
            // values.
            TSTypeRef top = QVPlistBytesCopyPlistAtIndex(
                reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary)), 0);
            // A sorted set, so the text compared doesn't depend on the order in which the values
            // were sent.
            std::set<std::string> values;
            if (top && TSGetTypeID(top) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(top)) == 2) {
                auto per = TSArrayRef(TSArrayGetValueAtIndex(TSArrayRef(top), 1));
                auto set = TSArrayRef(TSArrayGetValueAtIndex(per, 0));
                for (TSIndex i = 0; set && TSGetTypeID(set) == TSArrayGetTypeID() &&
                                    i < TSArrayGetCount(set);
                     ++i) {
                    char buf[64] = "";
                    TSStringGetCString(TSStringRef(TSArrayGetValueAtIndex(set, i)), buf, sizeof buf,
                                       kTSStringEncodingUTF8);
                    values.insert(buf);
                }
            }
            // The strings read above belong to this plist, so it is released after they have been
            // copied into values.
            if (top) TSRelease(top);
            s += " =";
            for (const std::string &v : values) s += (s.back() == '=' ? "" : ",") + v;
            out.push_back(s);
            ki_resultbatch_free(b);
        }
        return out;
    };
    const struct {
        const char *what;
        int feeder;
        const char *value;  // nullptr: a step that found nothing new
        Words batches;
    } rows[] = {
        {"the first context's first value", 0, "ann", {"k1 ADD{2} p[2] =ann"}},
        {"the second context holds as many values as were sent", 1, "bob",
         {"k7m2 C8D{1} p[2] =ann,bob"}},
        {"a value sent before adds nothing", 1, "ann", {}},
        {"a step that found nothing", 0, nullptr, {}},
        {"a live report of one item", 2, "cid", {"k7m2 C8D{1} p[2] =ann,bob,cid"}},
        {"a live report is sent even when nothing grew", 2, "ann",
         {"k7m2 C8D{1} p[2] =ann,bob,cid"}},
        {"a re-run on an adding child", 3, "dee", {"k7m2 C8D{1} p[2] =ann,bob,cid,dee"}},
        {"a re-run on a removing child", 4, "eve", {}},
        {"the first context again", 0, "fay", {"k7m2 C8D{1} p[2] =ann,bob,cid,dee,fay"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        step(feeders[row.feeder], row.value);
        EXPECT_EQ(drain(), row.batches);
    }
    // Five values: ann, bob, cid, dee and fay. The adding child reports the same number as its
    // parent, so the sent values are shared between them.
    EXPECT_EQ(ki_querypipe_sentcount(f.pipe), 5);
    EXPECT_EQ(ki_querypipe_sentcount(adding), 5);
    ki_querypipe_release(adding);
    ki_querypipe_release(removing);
}

// Sixteen threads add processes, send batches and end; the caller drains while one cancels.
TEST(QueryPipe, SixteenFeedersOneEnd) {
    QuietLog quiet;
    for (bool cancel : {false, true}) {
        PipeFixture f;
        // Without this hold, a feeder that finished its 40 sends before another had started would
        // bring the count to 0 and end the query early.
        ki_querypipe_add_process(f.pipe);  // the registration, held until every feeder is in
        std::atomic<int> in{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> feeders;
        // The first id is unique to a thread from thread 1 on, the second is contested by all:
        // thread 3 at i = 4 sends {3005, 5}, and thread 0 sends {5, 5}. The send at i = 39 carries
        // last = true and ends that feeder's process.
        for (int t = 0; t < 16; ++t)
            feeders.emplace_back([&, t] {
                ki_querypipe_add_process(f.pipe);
                // Comes after add_process, so when the main thread reads 16, all feeders are in
                // the process count and the registration can go.
                in.fetch_add(1);
                for (int i = 0; i < 40; ++i)
                    send(f.pipe, {oid_t(t * 1000 + i + 1), oid_t(i + 1)}, 0, i == 39);
            });
        // Plain ints are enough: the consumer thread alone writes them, and they are read after it
        // has been joined.
        int outOfResults = 0, afterEnd = 0, results = 0;
        std::thread consumer([&] {
            // After done is set, the loop goes on until the queue is empty, so late batches are
            // counted too. A queue that is no longer valid ends it at once.
            while (!done.load() ||
                   (ki_resultqueue_isvalid(f.queue) && ki_resultqueue_count(f.queue))) {
                // The short timeout lets the loop look at done again when no batch arrives.
                KIResultBatch *b = ki_resultqueue_dequeue(f.queue, 0.01);
                if (!b) continue;
                if (b->kind == kKIResultBatchOutOfResults)
                    ++outOfResults;
                else if (outOfResults)
                    ++afterEnd;
                else
                    ++results;
                ki_resultbatch_free(b);
            }
        });
        while (in.load() < 16) std::this_thread::yield();
        // Cancels while feeders may still be sending. They must run to their end all the same, or
        // the joins below would hang.
        if (cancel) ki_resultqueue_cancel(f.queue);
        ki_querypipe_remove_process(f.pipe, nullptr, nullptr);
        for (auto &t : feeders) t.join();
        done.store(true);
        consumer.join();
        // A canceled queue may drop the end batch and the results, so the exact counts hold just
        // for the other run. What must hold in both is at most one end, nothing after it, a
        // process count of 0 and a closed pipe.
        if (!cancel) {
            EXPECT_EQ(outOfResults, 1);
            EXPECT_GT(results, 0);
        }
        EXPECT_LE(outOfResults, 1);
        EXPECT_EQ(afterEnd, 0);
        EXPECT_EQ(ki_querypipe_process_count(f.pipe), 0);
        EXPECT_TRUE(ki_querypipe_closed(f.pipe));
    }
}

}  // namespace
