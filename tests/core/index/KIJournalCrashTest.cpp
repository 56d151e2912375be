// Processes killed (SIGKILL) while journalling bulk updates, inside a record, during the open's
// replay and right after a sync detached a journal whose batch still waited. Each reopen, once
// its queues drain, holds every journalled entry with its last value. Every index runs in a
// child; the parent only lays out directories and reads exit states.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/index/BulkTestUtil.h"
#include "core/index/KIJournal.h"
#include "core/index/KISetAttributes.h"
#include "support/CrashHarness.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;
using kitest::ChildEnd;
using kitest::ScratchDir;
using kitest::Stop;

constexpr int kFiles = 10;
using Model = std::map<int, std::string>;  // file number to its last journalled title

// Batch k sets three files' titles to "b<k>".
std::vector<int> batch_files(int k) {
    return {k % kFiles, (k * 3 + 1) % kFiles, (k * 7 + 2) % kFiles};
}
void apply(Model &m, int k) {
    for (int f : batch_files(k)) m[f] = "b" + std::to_string(k);
}

// An index in run/idx over the volume run/vol, whose files f0..f9 the persistent-id store names.
struct Volume {
    KIVolumeParams volume{};
    KIPersistentIDStoreRef psid = nullptr;
    KIIndexCallbacks callbacks{};
    int volFd = -1, idxFd = -1;
    int32_t cancel = 0;
    KIRef index = nullptr;
    std::vector<uint64_t> ids;
    const ScratchDir &run;

    explicit Volume(const ScratchDir &r) : run(r) {
        volFd = open(run.path("vol").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        idxFd = open(run.path("idx").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (volFd < 0 || idxFd < 0) _exit(20);
        volume.firstWord = 1;
        volume.volumeFd = volFd;
        volume.capabilities = 0x18;
        psid = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
        if (!psid) _exit(21);
        callbacks.release = [](const KIIndexCallbacks *) {};
        for (int f = 0; f < kFiles; ++f) {
            const std::string p = run.path("vol/f" + std::to_string(f));
            ids.push_back(KIPersistentIDStoreGetOIDForCPath(psid, p.c_str(), 0, nullptr, 0));
            if (!ids.back()) _exit(22);
        }
    }
    void create() {
        TSStringRef p =
            TSStringCreateWithCString(nullptr, run.path("idx").c_str(), kTSStringEncodingUTF8);
        const int r = KICreateIndex(&index, p, &volume, &volume, kKIOpenCreateFallback, nullptr,
                                    nullptr, nullptr, KIFileOps{}, &callbacks, psid);
        TSRelease(p);
        if (r < 0) _exit(23);
    }
    void open_index(bool resume = true) {
        uint64_t counts[9] = {};
        if (KIOpenIndex(&index, idxFd, &volume, &volume, 0, counts, KIFileOps{}, &callbacks, psid,
                        &cancel) < 0)
            _exit(24);
        if (resume) ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    void journal_batch(int k) {
        std::vector<uint64_t> batch;
        std::vector<std::string> titles;
        for (int f : batch_files(k))
            batch.push_back(ids[size_t(f)]), titles.push_back("b" + std::to_string(k));
        if (!bulk_titles(index, batch, titles, kKIUpdJournal, nullptr, nullptr, nullptr, nullptr,
                         false))
            _exit(25);
    }
    void drain() {
        for (int slot : {kKIQueueHold, kKIQueueSetAttributes, kKIQueueSetAttributes}) {
            std::promise<void> done;
            ki_enqueue_work(
                index->workqueues.queues[slot],
                [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
            done.get_future().wait();
        }
    }
    // Every file of the model with its title; nothing else stored for the other files.
    void expect(const Model &m) {
        for (int f = 0; f < kFiles; ++f) {
            db_obj *o = nullptr;
            const bool found = db_get_obj(index->store, ids[size_t(f)], &o) == 0 && o;
            auto it = m.find(f);
            if (it == m.end()) {
                EXPECT_FALSE(found) << "f" << f;
            } else if (!found) {
                ADD_FAILURE() << "f" << f << " lost, expected " << it->second;
            } else {
                std::string t = updatetest::field(index->store, o, "kQVItemTitle").bytes;
                if (!t.empty() && t.back() == '\0') t.pop_back();
                EXPECT_EQ(t, it->second) << "f" << f;
            }
            std::free(o);
        }
    }
    [[noreturn]] void kill_now() { kill(getpid(), SIGKILL), _exit(99); }
};

void lay_out(const ScratchDir &run) {
    ASSERT_EQ(mkdir(run.path("vol").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.path("idx").c_str(), 0755), 0);
    for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(run.write("vol/f" + std::to_string(f), "x", 0644));
}

void expect_killed(const ChildEnd &end) {
    EXPECT_EQ(end.how, ChildEnd::How::kSignaled) << end.describe();
    EXPECT_EQ(end.code, SIGKILL) << end.describe();
    EXPECT_EQ(end.failures, 0) << end.describe();
}
void expect_completed(const ChildEnd &end) {
    EXPECT_TRUE(end.completed()) << end.describe();
    EXPECT_EQ(end.failures, 0) << end.describe();
}

// A child that reopens run, checks model once the queues drained, then journals the batches
// more and is killed (or, with none, closes the index).
void reopen_check(const ScratchDir &run, const Model &model, const std::vector<int> &more = {}) {
    const ChildEnd end = kitest::run_child(Stop::none(), [&] {
        Volume v(run);
        v.open_index();
        v.drain();
        v.expect(model);
        if (more.empty()) {
            EXPECT_EQ(KICloseIndex(v.index), 0);
            return;
        }
        for (int k : more) v.journal_batch(k);
        v.kill_now();
    });
    if (more.empty())
        expect_completed(end);
    else
        expect_killed(end);
}

// The highest-numbered journal with bytes in run/idx.
std::string newest_journal(const ScratchDir &run) {
    std::string best;
    int bestNumber = -1;
    DIR *d = opendir(run.path("idx").c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name.rfind("journalAttr.", 0) != 0 || run.size_of("idx/" + name) <= 0) continue;
        const int n = std::atoi(name.c_str() + 12);
        if (n > bestNumber) bestNumber = n, best = name;
    }
    if (d) closedir(d);
    return best;
}

TEST(JournalCrash, EveryJournalledEntryKeepsItsLastValueThroughKillsAndReopens) {
    constexpr int kBatches = 6;
    for (int n = 1; n <= kBatches; ++n) {
        ScratchDir run{"kijcrash"};
        lay_out(run);
        Model model;
        for (int k = 0; k < n; ++k) apply(model, k);
        expect_killed(kitest::run_child(Stop::none(), [&] {
            Volume v(run);
            v.create();
            ki_scheduler_resume(v.index->workqueues.schedulers[1], __FILE__, __LINE__);
            for (int k = 0; k < n; ++k) v.journal_batch(k);
            v.kill_now();
        }));
        // Reopened: all there; then newer batches, killed again before any sync.
        Model newer = model;
        for (int k = 100; k < 103; ++k) apply(newer, k);
        reopen_check(run, model, {100, 101, 102});
        reopen_check(run, newer);
    }
}

TEST(JournalCrash, ATornRecordAndAKillDuringTheReplayLoseNothingBeforeThem) {
    ScratchDir run{"kijtorn"};
    lay_out(run);
    Model model;
    for (int k = 0; k < 4; ++k) apply(model, k);
    expect_killed(kitest::run_child(Stop::none(), [&] {
        Volume v(run);
        v.create();
        for (int k = 0; k < 4; ++k) v.journal_batch(k);  // queued, never run
        v.kill_now();
    }));
    // A record cut in its middle, as a write stopped by a power cut leaves it.
    const std::string name = newest_journal(run);
    ASSERT_FALSE(name.empty());
    kitest::Bytes bytes = run.read("idx/" + name);
    kitest::Bytes half(bytes.begin(), bytes.begin() + 40);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(run.write("idx/" + name, bytes));
    // Killed at every record of the replay (the updates are queued, none has run).
    for (int stopAt = 1; stopAt <= 3; ++stopAt) {
        expect_killed(kitest::run_child(Stop::none(), [&] {
            static int seen, limit;
            seen = 0, limit = stopAt;
            gKIIndexCrashPoint = [](const char *point) {
                if (std::string(point) == "journal.record" && ++seen == limit)
                    kill(getpid(), SIGKILL);
            };
            Volume v(run);
            v.open_index(false);
            v.kill_now();
        }));
    }
    Model newer = model;
    apply(newer, 50);
    reopen_check(run, model, {50});  // batch 50 goes to a new journal, past the torn one
    reopen_check(run, newer);
}

TEST(JournalCrash, ABatchJournalledAsASyncDetachesSurvivesAKillAfterIt) {
    ScratchDir run{"kijdetach"};
    lay_out(run);
    Model model;
    apply(model, 7);
    expect_killed(kitest::run_child(Stop::none(), [&] {
        Volume v(run);
        v.create();  // Set Attributes stays suspended: the batch waits behind the sync
        v.journal_batch(7);
        ki_journal_sync_set *set = ki_journals_begin_sync(v.index);
        EXPECT_TRUE(set && set->journals.empty());
        ki_journals_end_sync(v.index, set, true);  // the commit deletes nothing still pending
        v.kill_now();
    }));
    reopen_check(run, model);
}

}  // namespace
