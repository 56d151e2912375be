// Serialisation: a copy restored into a fresh directory and again over itself opens and answers
// as the original; which files the stream holds; the refusal from the index's own queues and the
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
#include "core/index/KIProperties.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;

std::set<std::string> names_of(TSArrayRef names) {
    std::set<std::string> out;
    for (TSIndex i = 0; names && i < TSArrayGetCount(names); ++i) {
        char buf[1024];
        auto s = static_cast<TSStringRef>(TSArrayGetValueAtIndex(names, i));
        if (TSStringGetCString(s, buf, sizeof buf, kTSStringEncodingUTF8)) out.insert(buf);
    }
    return out;
}

// The copy holds every listed file byte for byte, restored fresh and again over the earlier
// restore. (A version-96 store lists only "indexState" of its content indexes, so its copy is the
// object store, the meta information and the kept files.)
TEST(Serialize, CopyHoldsTheListedFilesFreshAndOverAnEarlierRestore) {
    BulkIndex b;
    ASSERT_NE(b.index, nullptr);
    ASSERT_TRUE(bulk_titles(b.index, {101, 102, 103, 250}, {"alpha", "beta", "gamma", "delta"}, 0));
    b.drain_all();
    ASSERT_TRUE(b.dir.write("tmp.Corvane", std::string_view("kept")));
    kitest::ScratchDir stream("kiserial");
    const int out = open(stream.path("s").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(KISerialize(b.index, out), 0) << _KIGetErrorString();
    TSMutableArrayRef listed = ki_serialization_names(b.index);
    const std::set<std::string> names = names_of(listed);
    if (listed) TSRelease(listed);
    ASSERT_TRUE(names.count("store.db") && names.count("indexState") && names.count("tmp.Corvane"));
    kitest::ScratchDir copy("kicopy");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(lseek(out, 0, SEEK_SET), 0);
        ASSERT_EQ(KIDeserialize(out, copy.fd(), KIFileOps{}), 0) << round;
        for (const std::string &n : names) EXPECT_EQ(copy.read(n), b.dir.read(n)) << n << round;
        if (round == 0) {
            ASSERT_TRUE(copy.write("store.db", std::string_view("stale")));
        }
    }
    close(out);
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
    b.index->mergeRunning.store(true);
    std::thread merge([&] {
        while (b.index->mergeStopRequest.load() == 0) std::this_thread::yield();
        b.index->mergeRunning.store(false);
    });
    EXPECT_EQ(_KIMinimizeDiskSpace(b.index), 1);
    merge.join();
    EXPECT_EQ(b.index->mergeStopRequest.load(), 0u);
}

}  // namespace
