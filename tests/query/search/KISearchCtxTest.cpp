// Search contexts on real work queues: starting without a job, suspending the competing roots and
// resuming them on every ending, synchronous runs, the overflow wait and its throttled restart.
#include "query/search/KISearchCtx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "SearchTestUtil.h"
#include "TestLog.h"
#include "core/sched/CoreTestUtil.h"
#include "core/sched/KIJob.h"
#include "host/dispatch/Dispatch.h"

using namespace kitest;

namespace {

ki_workqueues *resolve(KIRef index) { return reinterpret_cast<ki_workqueues *>(index); }

struct Probe {
    std::atomic<int> steps{0}, posts{0}, destroyed{0};
    std::atomic<bool> tokensHeld{false};
    std::atomic<int> priorityAtLastStep{99};
    ki_dispatch_semaphore_t ended = ki_dispatch_semaphore_create(0);
    ~Probe() { ki_dispatch_release(ended); }
};

// A context that reports one id per step and says "more" until its steps run out.
class StepCtx : public KISearchCtx {
public:
    StepCtx(Probe &p, int steps, bool preOk = true) : probe(p), left(steps), preOk(preOk) {}
    ~StepCtx() override {
        probe.destroyed.fetch_add(1);
        ki_dispatch_semaphore_signal(probe.ended);
    }
    void enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) override {
        ki_sdb_enqueue(index, job, routine, record, priority);
    }
    bool performSearch(PartialQueryResults *batch) override {
        int n = probe.steps.fetch_add(1) + 1;
        probe.tokensHeld.store(_stoken[0] != nullptr && _stoken[1] != nullptr);
        probe.priorityAtLastStep.store(priority);
        fill_batch(*batch, pipe, {oid_t(n)});
        return --left > 0;
    }
    bool fsContext() override { return fs; }
    bool preIterate() override { return preOk && common_preIterate(); }
    void postIterate() override {
        probe.posts.fetch_add(1);
        common_postIterate();
    }
    bool vinitContext(KIQueryRef q, KIRef i, ki_querynode a, ki_querynode b, TSArrayRef s,
                      uint32_t o, const char **l, KIPathFilterRef f, ki_querypipe_ref p,
                      TSArrayRef fa, query_node_t *e, int64_t n) override {
        return initContext(q, i, a, b, s, o, l, f, p, fa, e, n);
    }
    Probe &probe;
    int left;
    bool preOk;
    bool fs = false;
};

class SearchCtx : public ::testing::Test {
protected:
    void SetUp() override {
        ki_set_index_workqueues_resolver(resolve);
        ki_workqueue_params p{};
        p.indexPath = "/tmp/searchctx";
        p.volumeSpindle = p.indexSpindle = 11;
        p.queryThreadCount = 2;
        p.crashFd = -1;
        ki_create_index_workqueues(&wq, p);
        index = reinterpret_cast<KIRef>(&wq);
    }
    void TearDown() override {
        ki_release_index_workqueues(&wq);
        ki_remove_all_global_schedulers();
        ki_set_index_workqueues_resolver(nullptr);
    }
    StepCtx *make(PipeFixture &f, Probe &probe, int steps, int priority = 1, bool preOk = true) {
        auto *c = new StepCtx(probe, steps, preOk);
        EXPECT_TRUE(c->vinitContext(nullptr, index, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    f.pipe, nullptr, nullptr, 0));
        c->priority = priority;
        return c;
    }
    // Both competing roots run work again: a unit on each of their queues gets through.
    bool roots_running() {
        bool ok = true;
        for (int slot : {kKIQueueThrottledIndexQuery, kKIQueueVolumeQuery}) {
            coretest::Call call;
            call.done = ki_dispatch_semaphore_create(0);
            ki_enqueue_work(wq.queues[slot], coretest::record, &call);
            ok = coretest::wait_sem(call.done) && ok;
            ki_dispatch_release(call.done);
        }
        return ok;
    }
    ki_workqueues wq;
    KIRef index = nullptr;
};

TEST_F(SearchCtx, WithoutAJobTheContextFreesItself) {
    PipeFixture f;
    Probe probe;
    ki_querypipe_forget_jobid(f.pipe);
    KISearchCtx::executeSearchContext(make(f, probe, 1), false);
    EXPECT_EQ(probe.destroyed.load(), 1);
    EXPECT_EQ(probe.steps.load(), 0);
    EXPECT_EQ(ki_querypipe_process_count(f.pipe), 0);
    EXPECT_TRUE(f.drain().empty());
}

// Every way a fast context ends resumes both roots it suspended and ends its process once.
TEST_F(SearchCtx, EveryEndingResumesTheSuspendedRoots) {
    QuietLog quiet;
    struct Ending {
        const char *name;
        int steps;
        bool preOk;
        std::function<void(PipeFixture &)> before;  // before the start
        std::function<void(PipeFixture &)> after;   // once the context waits (overflow cases)
        bool waits;
        int posts;
        Words batches;
    };
    auto fill11 = [](PipeFixture &f) {
        for (int i = 0; i < 11; ++i) send(f.pipe, {oid_t(100 + i)}, 0, false);
    };
    const Ending endings[] = {
        {"finish", 2, true, nullptr, nullptr, false, 1, {"k1 ADD{1} p[2]", "k1 ADD{2} p[2]", "k4"}},
        {"canceled while queued",
         2,
         true,
         [](PipeFixture &f) { ki_job_cancel(nullptr, ki_retain_qid(f.job)); },
         nullptr,
         false,
         0,
         {"k4"}},
        {"invalid pipe",
         5,
         true,
         [](PipeFixture &f) { ki_resultqueue_cancel(f.queue); },
         nullptr,
         false,
         1,
         {}},
        {"failed preIterate", 2, false, nullptr, nullptr, false, 0, {"k4"}},
        {"canceled at low water",
         3,
         true,
         fill11,
         [](PipeFixture &f) { ki_resultqueue_cancel(f.queue); },
         true,
         0,
         {}},
    };
    for (const auto &e : endings) {
        PipeFixture f;
        Probe probe;
        if (e.before) e.before(f);
        KISearchCtx::executeSearchContext(make(f, probe, e.steps, 1, e.preOk), false);
        if (e.waits) {
            // A hang guard, not a timing: on a crowded machine the first step can take long.
            for (int i = 0; i < 60000 && probe.steps.load() == 0; ++i) usleep(1000);
            EXPECT_EQ(probe.destroyed.load(), 0) << e.name;
            e.after(f);
        }
        ASSERT_TRUE(coretest::wait_sem(probe.ended)) << e.name;
        EXPECT_TRUE(roots_running()) << e.name;
        EXPECT_EQ(probe.posts.load(), e.posts) << e.name;
        EXPECT_EQ(ki_querypipe_process_count(f.pipe), 0) << e.name;
        if (probe.steps.load() > 0 && !e.waits && e.before == nullptr) {
            EXPECT_TRUE(probe.tokensHeld.load()) << e.name;
        }
        std::vector<std::string> got = f.drain();
        if (e.waits) got.erase(got.begin(), got.begin() + std::min<size_t>(got.size(), 11));
        EXPECT_EQ(got, e.batches) << e.name;
    }
}

// Which roots a context suspends, by priority and family: slot i holds the token of root i.
TEST_F(SearchCtx, SuspendedRootsByPriorityAndFamily) {
    struct Case {
        int priority;
        bool fs;
        bool slots[4];
    } cases[] = {
        {1, false, {true, true, false, false}},   // throttled index query and volume query
        {0, false, {true, false, false, false}},  // volume query only
        {-1, false, {true, false, false, false}},
        {0, true, {false, false, false, false}},  // a file-system context: none
        {1, true, {true, false, false, false}},
    };
    for (const auto &c : cases) {
        PipeFixture f;
        Probe probe;
        StepCtx ctx(probe, 1);
        ASSERT_TRUE(ctx.vinitContext(nullptr, index, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     f.pipe, nullptr, nullptr, 0));
        ctx.priority = c.priority;
        ctx.fs = c.fs;
        ctx.suspendOthers();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ctx._stoken[i] != nullptr, c.slots[i]) << c.priority << c.fs << i;
        ctx.resumeOthers();
        EXPECT_TRUE(roots_running());
    }
}

TEST_F(SearchCtx, SynchronousRunSendsCommandOneAndQueuesNothing) {
    QuietLog quiet;
    PipeFixture f;
    Probe probe;
    ki_querypipe_add_process(f.pipe);  // the caller's
    StepCtx *ctx = make(f, probe, 3, 0);
    KISearchCtx::executeSearchContext(ctx, true);
    EXPECT_EQ(probe.steps.load(), 3);
    EXPECT_EQ(probe.destroyed.load(), 0);
    delete ctx;
    EXPECT_EQ(f.drain(), Words({"k7m1 ADD{1} p[2]", "k7m1 ADD{2} p[2]", "k7m1 ADD{3} p[2]", "k4"}));
}

TEST_F(SearchCtx, OverflowWaitsForLowWaterThenRunsThrottled) {
    QuietLog quiet;
    PipeFixture f;
    Probe probe;
    for (int i = 0; i < 11; ++i) send(f.pipe, {oid_t(100 + i)}, 0, false);
    KISearchCtx::executeSearchContext(make(f, probe, 2), false);
    // A hang guard, not a timing: on a crowded machine the first step can take long.
    for (int i = 0; i < 60000 && probe.steps.load() == 0; ++i) usleep(1000);
    usleep(20000);
    EXPECT_EQ(probe.steps.load(), 1);  // waiting on the trigger, not re-queued
    EXPECT_TRUE(roots_running());      // the wait gave the roots back
    // Drain to one batch: the trigger fires below the mark of 2.
    int left = int(ki_resultqueue_count(f.queue));
    for (int i = 0; i < left - 1; ++i) ki_resultbatch_free(ki_resultqueue_dequeue(f.queue, 0));
    ASSERT_TRUE(coretest::wait_sem(probe.ended));
    EXPECT_EQ(probe.steps.load(), 2);
    EXPECT_EQ(probe.priorityAtLastStep.load(), -1);
    EXPECT_EQ(probe.posts.load(), 1);
    Words tail = f.drain();
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail.back(), "k4");
    EXPECT_EQ(tail[tail.size() - 2], "k1 ADD{2} p[2]");
}

}  // namespace
