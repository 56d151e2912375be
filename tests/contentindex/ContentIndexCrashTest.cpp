// Durability of a content index: writers killed between the steps of a sync and at random moments,
// faults on its mapped tables, and a model of random updates checked after flushes, syncs and a
// compaction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "CrashHarness.h"
#include "FileWriteCountdown.h"
#include "TestLog.h"
#include "contentindex/ContentIndexCompact.h"

namespace {

using kitest::ChildEnd;
using kitest::QuietLog;
using kitest::ScratchDir;
using kitest::Stop;
using namespace citest;

constexpr int kSyncs = 3;
constexpr int kDocsPerSync = 4;

const char *const kWords[] = {"harbor", "lantern", "meadow", "copper", "thistle", "orbit",
                              "quarry", "saddle",  "willow", "ember",  "falcon",  "granite"};

std::string text_of(int doc) {
    std::string t;
    for (int i = 0; i < 3; ++i) {
        if (i) t += ' ';
        t += kWords[(doc * 7 + i * 5) % 12];
    }
    return t + " doc" + std::to_string(doc);
}

// What the files must hold once sync k (1-based) has committed: documents 1 .. k x per sync.
Model model_after(int syncs, uint32_t flags) {
    Model m;
    for (int d = 1; d <= syncs * kDocsPerSync; ++d) {
        m.docs[uint32_t(d)] = terms_of(text_of(d), flags);
        m.seen.insert(m.docs[uint32_t(d)].begin(), m.docs[uint32_t(d)].end());
    }
    return m;
}

// Adds documents and syncs them kSyncs times; "committed" records each committed sync.
void writer(const Segment &s) {
    int err = 0;
    ContentIndexPtr ci =
        createIndex(s.dir.fd(), kPrefix, 0, "crash", true, false, false, false, true, &err, 95);
    ASSERT_NE(ci, nullptr);
    ASSERT_EQ(full_sync(ci), 0);
    int doc = 1;
    for (int k = 1; k <= kSyncs; ++k) {
        for (int i = 0; i < kDocsPerSync; ++i, ++doc) {
            uint64_t id = 0;
            ASSERT_EQ(set_text(ci, 100 + doc, text_of(doc), 0, &id), 0);
            // Half way, the positions so far leave memory.
            if (i == kDocsPerSync / 2 - 1) {
                ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
            }
        }
        uint8_t head[kCIHeadSize];
        ASSERT_EQ(prepare_and_perform(ci, 0), 0);
        kitest::crash_point("before-commit");
        ASSERT_EQ(indexCommitSync(ci, head, 0, nullptr), 0);
        // Renamed into place: a kill between truncating and writing must not read as none.
        ASSERT_TRUE(s.dir.write("committed.new", std::to_string(k)));
        ASSERT_EQ(renameat(s.dir.fd(), "committed.new", s.dir.fd(), "committed"), 0);
        kitest::crash_point("after-commit");
        ASSERT_EQ(indexShadowFiles(ci, head, nullptr), 0);
        ASSERT_EQ(indexCommitShadow(ci, head), 0);
        kitest::crash_point("after-shadow");
    }
    freeIndex(ci);
}

// Reopens what a writer left (recovering when the open asks for it) and checks it holds exactly
// the documents of the last committed sync, or of the one after it when that committed too.
void check_reopen(Segment &s, const std::string &what) {
    const std::string marker = s.dir.read_text("committed");
    const int committed = marker.empty() ? 0 : std::stoi(marker);
    QuietLog quiet;
    int err = 0;
    ContentIndexPtr ci = s.open(&err);
    if (!ci) {
        const bool recovered = recoverIndex(s.dir.fd(), kPrefix, false, nullptr, 95);
        if (!recovered && committed == 0) return;  // killed before the first shadow copy
        ASSERT_TRUE(recovered) << what;
        ci = s.open(&err);
    }
    if (!ci && committed == 0) return;  // killed before the first head was written
    ASSERT_NE(ci, nullptr) << what << " err " << err;
    const int held = int(ci->payloadCount - 1) / kDocsPerSync;
    ASSERT_EQ(int(ci->payloadCount - 1) % kDocsPerSync, 0) << what;
    ASSERT_TRUE(held == committed || held == committed + 1)
        << what << ": holds " << held << " syncs, committed " << committed;
    const Model m = model_after(held, index_updateSetFlags(ci));
    m.check(ci, what);
    for (int d = 1; d <= held * kDocsPerSync; ++d) ASSERT_EQ(ci->oids[d], uint64_t(100 + d));
    // Positions as an index that took the same documents in one sync holds them.
    Segment reference;
    ASSERT_NE(reference.create(), nullptr);
    for (int d = 1; d <= held * kDocsPerSync; ++d) {
        uint64_t id = 0;
        ASSERT_EQ(set_text(reference.ci, 100 + d, text_of(d), 0, &id), 0);
    }
    ASSERT_EQ(full_sync(reference.ci), 0);
    for (const std::string &t : m.seen)
        ASSERT_EQ(positions_of(ci, t), positions_of(reference.ci, t)) << what << ": " << t;
    // The reopened index takes more documents and syncs again.
    uint64_t id = 0;
    ASSERT_EQ(set_text(ci, 9999, "after the crash", 0, &id), 0);
    ASSERT_EQ(full_sync(ci), 0) << what;
}

TEST(ContentIndexCrash, KilledAtEveryStepOfASync) {
    Segment probe;
    const std::vector<Stop> stops = kitest::every_point([&] { writer(probe); });
    ASSERT_EQ(stops.size(), size_t(kSyncs * 3 + 1));
    for (const Stop &stop : stops) {
        Segment run;
        const ChildEnd end = kitest::run_child(stop, [&] { writer(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        check_reopen(run, stop.describe());
    }
}

TEST(ContentIndexCrash, KilledAtRandomMoments) {
    std::mt19937 rng(3101);
    for (int round = 0; round < 12; ++round) {
        Segment run;
        const long delay = 200 + long(rng() % 30000);  // microseconds
        const ChildEnd end = kitest::run_child(Stop::none(), [&] {
            itimerval timer{};
            timer.it_value.tv_usec = delay;
            signal(SIGALRM, SIG_DFL);
            setitimer(ITIMER_REAL, &timer, nullptr);
            writer(run);
            pause();  // the whole run fitted in the delay: die here
        });
        ASSERT_EQ(end.how, ChildEnd::How::kSignaled) << end.describe();
        check_reopen(run, "killed after " + std::to_string(delay) + " us");
    }
}

// The files of a perform, and the shadow copies, are synced and written side by side: a writer
// killed as each of them starts, the others on their way or done, reopens with its last committed
// sync, and never finds the shadows readable while they are being copied.
TEST(ContentIndexCrash, KilledWhileTheStepsOfASyncRunSideBySide) {
    const citest::SyncStepPoints points;
    Segment probe;
    std::vector<Stop> stops;
    for (const Stop &stop : kitest::every_point([&] { writer(probe); }))
        if (stop.point.find(" step ") != std::string::npos) stops.push_back(stop);
    ASSERT_GE(stops.size(), size_t(kSyncs * (5 + 4))) << "five steps in a perform, four in a copy";
    for (const Stop &stop : stops) {
        Segment run;
        const ChildEnd end = kitest::run_child(stop, [&] { writer(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        if (stop.point.rfind("shadow", 0) == 0) {
            const std::string shadowHead =
                run.dir.read_text(std::string(kPrefix) + "shadowIndexHead");
            ASSERT_GE(shadowHead.size(), 4u) << stop.describe();
            uint32_t version = 0;
            memcpy(&version, shadowHead.data(), 4);
            EXPECT_EQ(version, 1u) << stop.describe() << ": shadows readable before the copies end";
        }
        check_reopen(run, stop.describe());
    }
}

// ---- Faults on the mapped tables ----

TEST(ContentIndexFaults, TruncatedIdsFileInvalidatesTheIndex) {
    Segment s;
    ContentIndexPtr ci = s.create();
    uint64_t id = 0;
    ASSERT_EQ(set_text(ci, 501, "mapped words", 0, &id), 0);
    ASSERT_EQ(ftruncate(fd_of(ci->idsFile), 0), 0);
    kitest::LogCapture log(LOG_CI, kKILogDebug);
    // A delete reads the truncated table with the oid locks held.
    const int r =
        ci_guarded_index(ci, [&]() -> int { return deleteDocument(ci, id, 501) ? 1 : 0; });
    EXPECT_EQ(r, kCIIndexFault);
    // The region is named after the unwind, not in the signal handler.
    EXPECT_TRUE(log.contains("Got exception on index docId array")) << log.text();
    EXPECT_TRUE(log.contains("marking invalid")) << log.text();
    EXPECT_EQ(ci->faultRegion.load(), 0);
    EXPECT_EQ(ci->valid, 0);
    EXPECT_TRUE(ci->oidmutex.try_lock()) << "the clean-up stack released the locks";
    ci->oidmutex.unlock();
    ci->oidLock.lock();  // would hang if the fault had left it held
    ci->oidLock.unlock();
    // Every later update refuses.
    EXPECT_EQ(set_text(ci, 502, "refused", 0, &id), -1);
}

TEST(ContentIndexFaults, MatchCoversEachMappingAndNothingPast) {
    Segment s;
    ContentIndexPtr ci = s.create();
    const auto at = [](const void *p, uint64_t off) {
        return reinterpret_cast<uintptr_t>(p) + off;
    };
    struct Case {
        uintptr_t address;
        bool match;
    } cases[] = {
        {at(ci->oids, 0), true},
        {at(ci->oids, uint64_t(ci->capacity) * 8 - 1), true},
        {at(ci->groups, 0), true},
        {at(ci->groups, index_groupsBytes(ci->capacity) - 1), true},
        {at(ci->trie.baseFat, 0), true},
        {at(ci->trie.bases.memory, 0), true},
        {1, false},
    };
    for (const Case &c : cases) EXPECT_EQ(index_matchAddress(ci, c.address), c.match) << c.address;
}

// ---- Model ----

TEST(ContentIndexModel, RandomUpdatesMatchABruteForceMap) {
    Segment s;
    ContentIndexPtr ci = s.create();
    Model m;
    std::mt19937 rng(77);
    std::map<uint64_t, uint64_t> docOf;  // oid -> its current document id
    uint64_t nextOid = 1;
    auto random_text = [&] {
        std::string t;
        const int n = 1 + int(rng() % 5);
        for (int i = 0; i < n; ++i) t += std::string(i ? " " : "") + kWords[rng() % 12];
        return t;
    };
    for (int step = 0; step < 240; ++step) {
        const uint32_t action = rng() % 10;
        if (action < 5 || docOf.empty()) {
            const uint64_t oid = nextOid++;
            m.add(ci, oid, random_text());
            docOf[oid] = ci->payloadCount - 1;
        } else if (action < 8) {
            auto it = std::next(docOf.begin(), long(rng() % docOf.size()));
            m.add(ci, it->first, random_text(), it->second);
            it->second = ci->payloadCount - 1;
        } else {
            auto it = std::next(docOf.begin(), long(rng() % docOf.size()));
            ASSERT_TRUE(deleteDocument(ci, it->second, it->first));
            m.remove(uint32_t(it->second));
            docOf.erase(it);
        }
        if (step % 40 == 29) {
            // Positions only: the postings stay in memory until the next full flush.
            ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
        } else if (step % 40 == 39) {
            ASSERT_EQ(full_flush(ci), 0);
            m.check(ci, "flush at step " + std::to_string(step));
        } else if (step % 40 == 19) {
            ASSERT_EQ(full_sync(ci), 0);
            m.check(ci, "sync at step " + std::to_string(step));
        }
    }
    ASSERT_EQ(full_sync(ci), 0);
    s.close();
    ci = s.open();
    ASSERT_NE(ci, nullptr);
    m.check(ci, "reopened");
    // Frozen and compacted, the index still answers every term as the model does.
    uint8_t head[kCIHeadSize];
    ASSERT_EQ(sync_to_commit(ci, 0, head), 0);
    indexDisableUpdates(ci);
    ASSERT_EQ(indexShadowFiles(ci, head, nullptr), 0);
    ASSERT_EQ(indexCommitShadow(ci, head), 0);
    bool corruption = false;
    ASSERT_EQ(index_compact(ci, CICompactCallbacks{}, -1, &corruption), 0);
    ASSERT_TRUE(ci->flags & kIndexFlagCompact);
    m.check(ci, "compacted");
    s.close();
    ci = s.open();
    ASSERT_NE(ci, nullptr);
    m.check(ci, "compacted and reopened");
}

}  // namespace
