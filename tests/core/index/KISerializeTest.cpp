// Serialisation: a copy restored into a fresh directory and again over itself opens and answers
// as the source; which files the stream holds; the refusal from the index's own queues and the
// time-out; the scheduler dump; the disk-space relief's choice of a content index.
#include "core/index/KISerialize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>

#include "base/KILog.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KICISelect.h"
#include "core/index/KIMerge.h"
#include "core/index/KIProperties.h"
#include "core/index/QueryTestUtil.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;
using namespace updatetest;

std::set<std::string> names_of(TSArrayRef names) {
    std::set<std::string> out;
    for (TSIndex i = 0; names && i < TSArrayGetCount(names); ++i) {
        char buf[1024];
        auto s = static_cast<TSStringRef>(TSArrayGetValueAtIndex(names, i));
        if (TSStringGetCString(s, buf, sizeof buf, kTSStringEncodingUTF8)) out.insert(buf);
    }
    return out;
}

// A copy restored into a fresh directory, and one restored over an earlier restore of an older
// stream, open and answer every query (words of the content indexes, attributes of the store) as
// the source does.
struct SerializedCopy : querytest::QueryIndex {
    // The index serialised into a new stream file (its descriptor, at its start).
    int serialize(const kitest::ScratchDir &streams, const char *name) {
        const int out = open(streams.path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                             0600);
        EXPECT_GE(out, 0);
        EXPECT_EQ(KISerialize(index, out), 0) << _KIGetErrorString();
        EXPECT_EQ(lseek(out, 0, SEEK_SET), 0);
        return out;
    }
    void restore(int stream, const kitest::ScratchDir &copy) {
        ASSERT_EQ(lseek(stream, 0, SEEK_SET), 0);
        ASSERT_EQ(KIDeserialize(stream, copy.fd(), KIFileOps{}), 0);
    }
};

TEST_F(SerializedCopy, FreshAndOverAnEarlierRestoreAnswerAsTheSource) {
    kitest::QuietLog quiet;
    kitest::ScratchDir streams("kiserial");
    add_items(80, 21);
    const int older = serialize(streams, "older");
    add_items(80, 22);
    const ki_content_index_ops &ops = ki_ci_ops();
    ASSERT_EQ(ops.ci_flush(ops.live_index(index->liveSet), false, nullptr, nullptr), 0);
    add_items(40, 23);  // these stay in the update set until the serialisation's sync
    ASSERT_TRUE(dir.write("tmp.Corvane", std::string_view("kept")));
    const int newer = serialize(streams, "newer");
    const std::vector<querytest::ModelRow> rows = querytest::model_rows();
    for (bool overEarlier : {false, true}) {
        SCOPED_TRACE(overEarlier ? "over an earlier restore" : "fresh");
        kitest::ScratchDir copy("kicopy");
        if (overEarlier) restore(older, copy);
        restore(newer, copy);
        EXPECT_EQ(copy.read("tmp.Corvane"), dir.read("tmp.Corvane"));
        KIRef restored = nullptr;
        ASSERT_GE(host.open(copy.fd(), &restored), 0) << _KIGetErrorString();
        ASSERT_NE(restored, nullptr);
        // Both indexes share one spindle's Preheat root, which each holds suspended until the host
        // starts its preheating: the copy's close waits for the preheat its open queued.
        _KIStartPreheatScheduler(index);
        _KIStartPreheatScheduler(restored);
        for (const querytest::ModelRow &row : rows) {
            SCOPED_TRACE(row.query);
            const querytest::Oids expected = brute(row.pred);
            EXPECT_EQ(run(row.query).oids, expected) << "the source";
            EXPECT_EQ(run_on(restored, row.query).oids, expected) << "the copy";
        }
        EXPECT_EQ(KICloseIndex(restored), 0);
    }
    close(older);
    close(newer);
}

TEST(Serialize, StreamHoldsTheKeptFilesStoreAndMetaInformation) {
    BulkIndex b;
    for (const char *f : {"tmp.Corvane", "tmp.kestrum", "tmp.other", "journal.x", ".hidden"})
        ASSERT_TRUE(b.dir.write(f, std::string_view("x")));
    ASSERT_EQ(symlinkat("tmp.Corvane", b.dir.fd(), "link"), 0);
    TSMutableArrayRef names = ki_serialization_names(b.index);
    const std::set<std::string> got = names_of(names);
    if (names) TSRelease(names);
    for (const char *in : {"tmp.Corvane", "tmp.kestrum", "journal.x", "store.db"})
        EXPECT_EQ(got.count(in), 1u) << in;
    for (const char *out : {"tmp.kestrum.state", "tmp.other", ".hidden", ".store.db", "link"})
        EXPECT_EQ(got.count(out), 0u) << out;
    EXPECT_EQ(got.count("indexState"), 1u);
}

TEST(Serialize, RefusedFromTheIndexsOwnQueuesAndTimesOut) {
    BulkIndex b(false);  // Set Attributes stays suspended: the chain cannot pass it
    kitest::ScratchDir stream("kiserial");
    const int out = open(stream.path("s").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    kitest::QuietLog quiet;
    struct Ctx {
        KIRef index;
        int fd;
        std::promise<int> result;
    } ctx{b.index, out, {}};
    ki_enqueue_work(
        b.index->workqueues.queues[kKIQueueFetch],
        [](void *p, Boolean) {
            auto *c = static_cast<Ctx *>(p);
            c->result.set_value(KISerialize(c->index, c->fd));
        },
        &ctx);
    EXPECT_EQ(ctx.result.get_future().get(), EDEADLK);
    EXPECT_EQ(KISerializeWithTimeout(b.index, out, 0.2), ETIMEDOUT);
    b.resume();
    b.drain_all();
    b.drain(kKIQueueFlush);
    EXPECT_EQ(lseek(out, 0, SEEK_END), 0) << "an abandoned chain wrote";
    // Compaction was given back both times.
    EXPECT_EQ(ki_scheduler_suspended_count(b.index->workqueues.schedulers[9]), 0u);
    close(out);
}

TEST(Serialize, SchedulerDumpFramesOneLinePerScheduler) {
    BulkIndex b;
    TSStringRef dump = _KISchedulerCopyDump(b.index);
    ASSERT_NE(dump, nullptr);
    char buf[8192];
    ASSERT_TRUE(TSStringGetCString(dump, buf, sizeof buf, kTSStringEncodingUTF8));
    TSRelease(dump);
    const std::string text = buf;
    EXPECT_EQ(text.rfind("Scheduler state:\n<<<<<<<<\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), ">>>>>>>>\n");
    EXPECT_LT(text.find("Set Attributes"), text.find("Flush")) << text;
    EXPECT_LT(text.find("Index Query"), text.find("Fast Index Query")) << text;
    EXPECT_EQ(_KISchedulerCopyDump(nullptr), nullptr);
}

// Disk-space relief: a content index mostly of deleted documents is given up.
uint32_t gDeletes[2];
uint32_t gMerges[2];
uint64_t delete_count(const ContentIndex *ci) { return gDeletes[ki_ci_ops().ci_id(ci) - 1]; }
uint32_t merge_count(const ContentIndex *ci) { return gMerges[ki_ci_ops().ci_id(ci) - 1]; }
uint64_t base_of(const ContentIndex *ci) { return ki_ci_ops().ci_id(ci) == 1 ? 0 : 100; }
uint64_t max_of(const ContentIndex *ci) { return ki_ci_ops().ci_id(ci) == 1 ? 100 : 200; }
void no_invalid(ContentIndex *) {}

TEST(Serialize, MinimizeDiskSpaceGivesUpAMostlyDeletedContentIndex) {
    struct Case {
        uint32_t deletes[2], merges[2];
        int result;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, 0},    {{0, 80}, {0, 0}, -1},  // the newest: 80 of 100 deleted
        {{0, 80}, {0, 2}, 0},   // merged from several: its deletions do not count
        {{90, 10}, {0, 0}, 0},  // 100 of 200 is not more than half
        {{95, 10}, {0, 0}, -1},
    };
    for (const Case &c : cases) {
        install_recorders(true);
        ki_content_index_ops ops = ki_ci_ops();
        ops.ci_delete_count = delete_count;
        ops.ci_merge_count = merge_count;
        ops.ci_base_docid = base_of;
        ops.ci_max_docid = max_of;
        ops.ci_make_invalid = no_invalid;
        ki_set_content_index_ops(&ops);
        std::copy(std::begin(c.deletes), std::end(c.deletes), gDeletes);
        std::copy(std::begin(c.merges), std::end(c.merges), gMerges);
        {
            BulkIndex b;
            std::atomic<int> unavailable{0};
            b.host.callbacks.context = &unavailable;
            b.host.callbacks.unavailable = [](void *ctx, int) {
                static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
            };
            kitest::QuietLog quiet;
            EXPECT_EQ(_KIMinimizeDiskSpace(b.index), c.result) << c.deletes[1];
            EXPECT_EQ(unavailable.load(), c.result == -1 ? 1 : 0);
            b.host.callbacks.context = &b;
        }
        remove_recorders();
    }
}

TEST(Serialize, MinimizeDiskSpaceWaitsForARunningMerge) {
    BulkIndex b;
    ki_merge_set_flags(b.index, true, true);
    std::atomic<bool> cancelSeen{false};
    std::thread merge([&] {  // a merge that stops at its next check, as asked
        while (!ki_merge_stop_requested(b.index)) std::this_thread::yield();
        cancelSeen.store(ki_canceled(&b.index->mergeCancel));
        ki_merge_set_flags(b.index, false, false);
    });
    EXPECT_EQ(_KIMinimizeDiskSpace(b.index), 1);
    merge.join();
    EXPECT_TRUE(cancelSeen.load()) << "the merge's cancel word was set while it was asked";
    EXPECT_EQ(b.index->mergeStopRequest.load(), 0u);
    EXPECT_FALSE(ki_canceled(&b.index->mergeCancel));
    EXPECT_EQ(_KIMinimizeDiskSpace(b.index), 0) << "no merge runs now";
}

}  // namespace
