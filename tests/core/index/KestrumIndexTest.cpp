// The index object's entry points: create on an empty directory, the fast path of a reopen, the
// decisions of the checking path by content-index version, the crash-rate rule, recovery
// leftovers, the argument checks, and many threads opening and closing one index.
#include "core/index/KestrumIndex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kestrum/KIResultQueue.h>

#include "base/CrashState.h"
#include "base/KILog.h"
#include "core/index/IndexTestUtil.h"
#include "store/datastore/DBInterface.h"
#include "support/TestLog.h"

namespace {

using indextest::Host;
using indextest::snapshot;
using kitest::ScratchDir;

// The spindle roots outlive every index until the process ends them; the tests end them here.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// Registering from a static initializer puts the environment in place before main starts the
// tests. Googletest takes ownership of the pointer, so nothing here may delete it.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// Gives each test its own scratch directory and host. A test has to close what it opened before it
// ends, because the teardown expects the count of live indexes to be back at zero.
struct IndexTest : ::testing::Test {
    ScratchDir dir{"kiindex"};
    Host host;

    void TearDown() override {
        // The content-index ops are process state that some tests replace with their own table, so
        // the override is cleared here and cannot reach the next test.
        ki_set_content_index_ops(nullptr);
        EXPECT_EQ(ki::testing::live_index_count(), 0);
    }

    // Leaves a complete index on disk with nothing open. The returned reference is already closed
    // and must not be used as an index. This step also accounts for one release of the host's
    // callback table, which later release counts have to include.
    KIRef create_closed() {
        KIRef index = nullptr;
        EXPECT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
        EXPECT_EQ(KICloseIndex(index), 0);
        return index;
    }
};

TEST_F(IndexTest, CreateOnAnEmptyDirectoryLeavesMarkersMetaInfoAndADirtyRecord) {
    KIRef index = nullptr;
    // A result of 1 tells a freshly made index from an existing one that was opened, which gives 0
    // in the reopen tests.
    ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    EXPECT_FALSE(_KIModifiedByVarnel(index));
    for (const char *marker :
         {"tmp.FrostVarnel", "tmp.Corvane", "Corvane.created", "tmp.Ferrow", "Ferrow.created"})
        EXPECT_EQ(dir.size_of(marker), 0) << marker;
    const kitest::Bytes meta = dir.read("indexState");
    ASSERT_EQ(meta.size(), 28u);
    EXPECT_EQ(meta[0], 3);  // current format, version 95
    const kitest::Bytes state = dir.read("tmp.kestrum.state");
    // The size is asserted before any byte is indexed, since a short record would make the reads
    // below run past the vector. Byte 0 is the version, byte 1 the overall state, and bytes 2 to 9
    // the states of the parts.
    ASSERT_EQ(state.size(), 4096u);
    EXPECT_EQ(state[0], 1);                   // version
    EXPECT_EQ(state[1], kKIIndexStateDirty);  // overall
    // One sync index and one live index. The first sync left every part clean with its shadow
    // copy; the index itself is dirty.
    EXPECT_EQ(kitest::Bytes(state.begin() + 2, state.begin() + 10),
              (kitest::Bytes{4, 4, 1, 0, 1, 0, 4, 4}));
    EXPECT_FALSE(dir.exists(".tmp.kestrum.state"));
    EXPECT_TRUE(dir.exists("store.db"));
    EXPECT_TRUE(dir.exists("reverseDirectoryStore"));
    // The well-known fields sit at the ids later opens expect.
    EXPECT_EQ(db_get_id_for_field(index->store, "_kQVItemRetrovanePath"), 9u);
    EXPECT_EQ(KICloseIndex(index), 0);
    // One create and one close hand the callback table back exactly once.
    EXPECT_EQ(host.releases.load(), 1);
}

// Walks one index through two reopens: the first must find the state left by a normal close, the
// second the clean state set by hand during the first.
TEST_F(IndexTest, ReopenTakesTheFastPathAndLogsTheRecordedState) {
    create_closed();
    {
        // The capture has to exist before the open, whose messages it checks. The inner scope ends
        // it before the second capture starts, so the second check sees only messages of the
        // second open.
        kitest::LogCapture log(LOG_STATE, kKILogInfo);
        KIRef index = nullptr;
        uint64_t counts[9] = {};
        // The close committed in close mode: the reopen brings every part to its fast flush.
        EXPECT_EQ(host.open(dir.fd(), &index, 0, counts), 0) << _KIGetErrorString() << log.text();
        ASSERT_NE(index, nullptr);
        EXPECT_TRUE(log.contains("ki state: fast flush")) << log.text();
        EXPECT_TRUE(dir.exists("Ferrow.modified"));
        // A sync would move the index through needs shadow to clean.
        EXPECT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateNeedsShadow), 0);
        EXPECT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateClean), 0);
        // The record is read from the file while the index is still open, so this checks that a
        // state change reaches the record without waiting for the close.
        EXPECT_EQ(dir.read("tmp.kestrum.state")[1], kKIIndexStateClean);
        EXPECT_EQ(KICloseIndex(index), 0);
    }
    kitest::LogCapture log(LOG_STATE, kKILogInfo);
    KIRef index = nullptr;
    EXPECT_EQ(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    // The close must keep the clean state set before it. If it recorded a flush again, this open
    // would log that state instead.
    EXPECT_TRUE(log.contains("ki state: clean")) << log.text();
    EXPECT_FALSE(log.contains("db_check_datastore")) << "the fast path checks no store";
    EXPECT_EQ(KICloseIndex(index), 0);
}

// The replacement callback receives nothing that identifies the case being tested, so the loop
// passes the wanted version through this global.
int gVersion = 0;
int fixed_version(int) { return gVersion; }

TEST_F(IndexTest, CheckingPathDecidesByContentIndexVersionAndNeverRemovesFiles) {
    create_closed();
    ASSERT_EQ(unlinkat(dir.fd(), "tmp.kestrum.state", 0), 0);  // no record: the checking path
    // A successful open writes a new state record, so the cases cannot share one directory. Each
    // starts from a copy of this base, which was taken after the record was removed.
    ScratchDir base("kibase");
    dir.copy_to(base);
    // Starting from the default table and replacing one slot keeps the other content-index
    // operations real; only the reported version is made up.
    ki_content_index_ops ops = ki_default_ci_ops();
    ops.version_for_directory = fixed_version;
    ki_set_content_index_ops(&ops);

    struct Case {
        int version;
        int result;  // of the open
        bool needsRecovery;
        const char *text;
    };
    // Versions 95 and 96 open. 94 and -1 are refused with a request for recovery, while 90, 97 and
    // 0 are refused without one. Both the flag and the text differ between the two kinds of
    // refusal, so each row states both.
    const Case cases[] = {
        {95, 0, false, ""},
        {96, 0, false, ""},
        {94, -1, true, "invalid index version recovering"},
        {-1, -1, true, "invalid index version recovering"},
        {90, -1, false, "invalid index version"},
        {97, -1, false, "invalid index version"},
        {0, -1, false, "invalid index version"},
    };
    kitest::QuietLog quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        ScratchDir run("kirun");
        base.copy_to(run);
        // Holds names and contents, so the comparison after a refused open notices a rewritten
        // file as well as a missing or added one.
        const auto before = snapshot(run);
        gVersion = c.version;
        KIRef index = nullptr;
        bool needsRecovery = false;
        KICancelFlag cancel;
        CIDocCounts counts{};
        // The inner open is called directly because it has the recovery flag as an output, which
        // the public call used elsewhere does not offer.
        const int r =
            _KIOpenIndex(&index, run.fd(), &host.volume, &host.indexVolume, 0, &counts, KIFileOps{},
                         &host.callbacks, host.psid, &needsRecovery, &cancel);
        EXPECT_EQ(r, c.result) << _KIGetErrorString();
        if (r >= 0) {
            ASSERT_NE(index, nullptr);
            // The record is rebuilt from what opened.
            EXPECT_EQ(run.read("tmp.kestrum.state").size(), 4096u);
            EXPECT_EQ(KICloseIndex(index), 0);
            // The remaining checks describe a refusal, so a case that opened ends here.
            continue;
        }
        EXPECT_EQ(index, nullptr);
        EXPECT_EQ(needsRecovery, c.needsRecovery);
        EXPECT_STREQ(_KIGetErrorString(), c.text);
        EXPECT_EQ(snapshot(run), before) << "a refused open changes no file";
    }
}

TEST_F(IndexTest, RepeatedCrashesRefuseTheOpen) {
    create_closed();
    const int64_t now = time(nullptr);
    // Two faults 30 s apart in the short window: 2 / 30 per second is above the limit.
    write_out_crash_state(1, 2, 1, now - 60, dir.fd(), false);
    write_out_crash_state(1, 2, 1, now - 30, dir.fd(), false);
    kitest::QuietLog quiet;
    KIRef index = nullptr;
    EXPECT_EQ(host.open(dir.fd(), &index), -1);
    EXPECT_EQ(index, nullptr);
    EXPECT_STREQ(_KIGetErrorString(), "Rebuilding index because of repeated crashes");
    EXPECT_EQ(errno, EINVAL);
    // The refusal asks for a rebuild but leaves the old store in place; removing it is not part of
    // the open.
    EXPECT_TRUE(dir.exists("store.db"));
}

TEST_F(IndexTest, OneOldCrashIsNotRepeatedCrashing) {
    create_closed();
    // With a single record there is no second fault to set against it, unlike the pair 30 s apart
    // in the previous test.
    write_out_crash_state(1, 2, 1, time(nullptr) - 100, dir.fd(), false);
    KIRef index = nullptr;
    // Any result from 0 up is accepted, since the point is only that the open is not refused.
    EXPECT_GE(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    EXPECT_EQ(KICloseIndex(index), 0);
}

TEST_F(IndexTest, AnInterruptedRecoveryWithACrashRecordIsGivenUp) {
    create_closed();
    // The test needs both leftovers, the recovery file and a crash record, and checks the outcome
    // of the two together. The file's content is a mere placeholder.
    ASSERT_TRUE(dir.write("store.db.recover", "x"));
    touch_crash_state(dir.fd());
    kitest::QuietLog quiet;
    KIRef index = nullptr;
    EXPECT_EQ(host.open(dir.fd(), &index), -1);
    EXPECT_EQ(index, nullptr);
    EXPECT_STREQ(_KIGetErrorString(), "recovery failed");
}

TEST_F(IndexTest, ArgumentsAndOptionsThatOpenNothing) {
    kitest::QuietLog quiet;
    // The same variable goes through all the refused calls below and is expected to be null at the
    // end, so a call that stored a reference and then failed would show up.
    KIRef index = nullptr;
    // The null is the place for the document counts. Leaving it out gives -2, a result apart from
    // the -1 of the other refusals checked by value here.
    EXPECT_EQ(KIOpenIndex(&index, dir.fd(), &host.volume, &host.indexVolume, 0, nullptr,
                          KIFileOps{}, &host.callbacks, host.psid, &host.cancel),
              -2);
    // Read-only never falls back to a fresh index; neither does an open without the fallback.
    EXPECT_LT(host.create(dir.path(), &index, kKIOpenCreateFallback | kKIOpenReadOnly), 0);
    EXPECT_LT(host.create(dir.path(), &index, 0), 0);
    EXPECT_EQ(KICreateNewIndex(&index, dir.fd(), &host.volume, &host.indexVolume, kKIOpenReadOnly,
                               KIFileOps{}, &host.callbacks, host.psid, &host.cancel),
              -1);
    // Taken after the refused calls on this directory, so one snapshot covers them together.
    EXPECT_TRUE(snapshot(dir).empty()) << "nothing was made";
    EXPECT_LT(host.create(dir.path("missing/deeper"), &index), 0);
    // One path component of 1100 characters is far beyond the usual limit of 255 bytes for a file
    // name, so the directory cannot be made or opened.
    EXPECT_LT(host.create(std::string(1100, 'a'), &index), 0);
    // A cancelled open stops at once.
    host.cancel = 1;
    // The cancel flag stays set from here on, so this case has to come after the others; placed
    // earlier, it could make them fail for the wrong reason.
    EXPECT_EQ(host.open(dir.fd(), &index), -1);
    EXPECT_EQ(errno, kKICanceledError);
    EXPECT_STREQ(_KIGetErrorString(), "open canceled");
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(KICloseIndex(nullptr), 0);
}

TEST_F(IndexTest, WithoutStoresNoFileIsMade) {
    KIRef index = nullptr;
    // This direct create reports 0 on success, whereas the host's create helper used above reports
    // 1 for a new index.
    EXPECT_EQ(KICreateNewIndex(&index, dir.fd(), &host.volume, &host.indexVolume, kKIOpenNoStores,
                               KIFileOps{}, &host.callbacks, host.psid, &host.cancel),
              0)
        << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(snapshot(dir).empty());
    EXPECT_EQ(KICloseIndex(index), 0);
}

TEST_F(IndexTest, AFailedOpenGivesTheCallbackTableBackOnce) {
    kitest::QuietLog quiet;
    KIRef index = nullptr;
    EXPECT_EQ(host.open(dir.fd(), &index), -1);  // an empty directory: no meta info
    EXPECT_STREQ(_KIGetErrorString(), "open meta info error");
    // A failed open leaves the caller no index to close, so the open itself has to give the table
    // back, and only once.
    EXPECT_EQ(host.releases.load(), 1);
}

// The context is the counter to raise. The Boolean is ignored, so a unit counts however the queue
// runs it.
void count_call(void *context, Boolean) { static_cast<std::atomic<int> *>(context)->fetch_add(1); }

// Opens, uses and closes the same directory from many threads at once. The counters are compared
// only after the threads are joined, so the totals are final.
TEST_F(IndexTest, ThirtyTwoThreadsOpenReadAndCloseOneIndex) {
    create_closed();
    std::atomic<int> calls{0}, opened{0};
    constexpr int kThreads = 32, kRounds = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                KIRef index = nullptr;
                uint64_t counts[9] = {};
                int32_t cancel = 0;
                // The index reference, the counts and the cancel flag are locals of the round, so
                // the threads share no output variables, only the directory and the host.
                const int r = KIOpenIndex(&index, dir.fd(), &host.volume, &host.indexVolume, 0,
                                          counts, KIFileOps{}, &host.callbacks, host.psid, &cancel);
                // A failed open is skipped here but not forgotten: the total checked after the
                // join would fall short of 32 * 3 = 96.
                if (r < 0) continue;
                opened.fetch_add(1);
                (void)_KIGetRecoverTimeStamp(index);
                EXPECT_FALSE(_KIModifiedByVarnel(index));
                _KIScheduleOperation(index, count_call, &calls);
                _KIScheduleBackgroundOperation(index, count_call, &calls);
                EXPECT_EQ(KICloseIndex(index), 0);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(opened.load(), kThreads * kRounds) << _KIGetErrorString();
    // Every queued unit ran exactly once, before or at the close.
    EXPECT_EQ(calls.load(), 2 * opened.load());
    // The extra one comes from create_closed. With 96 successful opens the host sees 97 releases,
    // one for each index that was closed.
    EXPECT_EQ(host.releases.load(), 1 + opened.load());
}

}  // namespace

namespace {

// Damage of one file of a created index.
struct Damage {
    const char *file;
    // Cut to length zero, cut to half the length, change up to eight bytes, or delete the file.
    enum { kTruncate, kHalf, kFlip, kRemove } how;
};

// The outcome of a damaged file is left open: it may open or be refused. What is fixed is how each
// outcome looks, and that the files present before the open are still there afterwards.
TEST_F(IndexTest, DamagedFilesOpenOrRefuseCleanlyAndNothingIsRemoved) {
    create_closed();
    ScratchDir base("kibase");
    dir.copy_to(base);
    const Damage damages[] = {
        {"tmp.kestrum.state", Damage::kTruncate},
        {"tmp.kestrum.state", Damage::kHalf},
        {"tmp.kestrum.state", Damage::kFlip},
        {"indexState", Damage::kTruncate},
        {"indexState", Damage::kFlip},
        {"indexState", Damage::kRemove},
        {"store.db", Damage::kTruncate},
        {"store.db", Damage::kFlip},
        {"store.db", Damage::kRemove},
        {"reverseDirectoryStore", Damage::kHalf},
        {"reverseDirectoryStore", Damage::kFlip},
        {"reverseDirectoryStore", Damage::kRemove},
    };
    // A fixed seed repeats the same sequence of draws in each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(35);
    kitest::QuietLog quiet;
    for (const Damage &d : damages) {
        // The rounds differ only for flipped bytes; the other kinds of damage repeat the same
        // case.
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(d.file) + " " + std::to_string(int(d.how)) + " #" +
                         std::to_string(round));
            ScratchDir run("kirun");
            base.copy_to(run);
            kitest::Bytes bytes = run.read(d.file);
            switch (d.how) {
                case Damage::kTruncate:
                    ASSERT_TRUE(run.truncate(d.file, 0));
                    break;
                case Damage::kHalf:
                    ASSERT_TRUE(run.truncate(d.file, off_t(bytes.size() / 2)));
                    break;
                case Damage::kFlip:
                    // Rounds 0 and 1 draw positions below 64, where a file's header would be;
                    // rounds 2 and 3 draw from the whole file. The mask is 1 to 255 and never 0,
                    // so each hit changes its byte. The test for an empty file avoids a remainder
                    // by zero.
                    for (int i = 0; i < 8 && !bytes.empty(); ++i)
                        bytes[(round < 2 ? rng() % 64 : rng()) % bytes.size()] ^=
                            uint8_t(1 + rng() % 255);
                    ASSERT_TRUE(run.write(d.file, bytes));
                    break;
                case Damage::kRemove:
                    ASSERT_EQ(unlinkat(run.fd(), d.file, 0), 0);
                    break;
            }
            // Only names are kept, because a successful open may rewrite contents. The list is
            // made after the damage, so a file deleted on purpose is not expected to return.
            std::set<std::string> before;
            for (const auto &[name, contents] : snapshot(run)) before.insert(name);
            KIRef index = nullptr;
            const int r = host.open(run.fd(), &index);
            if (r >= 0) {
                EXPECT_NE(index, nullptr);
                EXPECT_EQ(KICloseIndex(index), 0);
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(index, nullptr);
                EXPECT_STRNE(_KIGetErrorString(), "");
            }
            for (const std::string &name : before)
                EXPECT_TRUE(run.exists(name)) << name << " was removed";
        }
    }
}

}  // namespace

namespace {

// The interface's open, then counter 3g + k reported as 100 g + 10 k + 1.
int counting_open(CIMetaInfo *info, CIDocCounts *counts, ContentIndexList *syncSet,
                  ContentIndexList *liveSet, uint32_t flags, const KICancelFlag *cancel,
                  uint64_t *recover, uint64_t *maxDocId) {
    // The real open runs first and fills the counters; the made-up values then replace them, so
    // the rest of the open works on real content indexes.
    const int r = ki_content_index_interface_ops().open_bulk(info, counts, syncSet, liveSet, flags,
                                                             cancel, recover, maxDocId);
    // The counts may be absent. Otherwise each value names its own place: group 1, kind 2 is
    // counter 5 with the value 121, which the caller must find at position 1.
    if (counts)
        for (int g = 0; g < 3; ++g)
            for (int k = 0; k < 3; ++k) counts->counts[3 * g + k] = 100 * g + 10 * k + 1;
    return r;
}

TEST_F(IndexTest, DocumentCountsReachTheCallerInTheirOrder) {
    create_closed();
    ki_content_index_ops ops = ki_default_ci_ops();
    ops.open_bulk = counting_open;
    ki_set_content_index_ops(&ops);
    KIRef index = nullptr;
    uint64_t counts[9] = {};
    ASSERT_GE(host.open(dir.fd(), &index, 0, counts), 0) << _KIGetErrorString();
    // Kind 2, 1, 0, each for groups 0, 1, 2.
    const uint64_t expected[9] = {21, 121, 221, 11, 111, 211, 1, 101, 201};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(counts[i], expected[i]) << i;
    ASSERT_EQ(KICloseIndex(index), 0);

    // KICreateIndex sums each kind over the groups, and only with all three places.
    TSStringRef path =
        TSStringCreateWithCString(nullptr, dir.path().c_str(), kTSStringEncodingUTF8);
    // The value 9 is none of the expected sums, so a place that was not written can be told from
    // one that was.
    uint64_t t0 = 9, t1 = 9, t2 = 9;
    ASSERT_GE(KICreateIndex(&index, path, &host.volume, &host.indexVolume, 0, &t0, &t1, &t2,
                            KIFileOps{}, &host.callbacks, host.psid),
              0);
    // Kind 0 is 1 + 101 + 201 = 303, kind 1 is 11 + 111 + 211 = 333, and kind 2 is 21 + 121 + 221
    // = 363.
    EXPECT_EQ(t0, 303u);
    EXPECT_EQ(t1, 333u);
    EXPECT_EQ(t2, 363u);
    // The directory descriptor of a created index syncs the directory (its commits rename).
    EXPECT_EQ(fsync(index->dirFd), 0) << std::strerror(errno);
    ASSERT_EQ(KICloseIndex(index), 0);
    t0 = t1 = 9;
    // With the third place missing, the two places that were given must keep their 9 rather than
    // receive a partial answer.
    ASSERT_GE(KICreateIndex(&index, path, &host.volume, &host.indexVolume, 0, &t0, &t1, nullptr,
                            KIFileOps{}, &host.callbacks, host.psid),
              0);
    EXPECT_EQ(t0, 9u);
    EXPECT_EQ(t1, 9u);
    ASSERT_EQ(KICloseIndex(index), 0);
    TSRelease(path);
}

}  // namespace
