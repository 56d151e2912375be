// The index state record: every move of ki_set_obj_state, allowed and forbidden, against a record
// with content indexes; the state file's reading rules, its layout after a recount, its log line,
// and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "core/index/KestrumIndex.h"
#include "support/ScratchDir.h"
#include "support/TestLog.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

// Content-index lists of the tests: the states of their indexes; an index is named by the
// address of its state byte.
struct FakeList {
    // The address of an element serves as the identity of a content index, so it holds only until
    // the vector grows or is refilled. Tests take such addresses after the lists are complete.
    std::vector<uint8_t> states;
};
FakeList *fake(const ContentIndexList *list) {
    // The index sees an opaque list type, but the pointers set in SetUp really lead to FakeList
    // objects. The cast is valid for those alone; the const is dropped so that reading and writing
    // share one helper.
    return reinterpret_cast<FakeList *>(const_cast<ContentIndexList *>(list));
}
// A null list counts as empty. fake_get and fake_set have no such check and need a real list and a
// position below this count.
uint32_t fake_count(const ContentIndexList *l) { return l ? uint32_t(fake(l)->states.size()) : 0; }
uint8_t fake_get(const ContentIndexList *l, uint32_t i) { return fake(l)->states[i]; }
void fake_set(ContentIndexList *l, uint32_t i, uint8_t s) { fake(l)->states[i] = s; }
// The position is written only on a match. An object that is in neither list, such as the store,
// gives false and leaves it untouched.
bool fake_find(const ContentIndexList *l, const void *object, uint32_t *position) {
    if (!l) return false;
    auto &v = fake(l)->states;
    for (uint32_t i = 0; i < v.size(); ++i)
        if (object == &v[i]) return *position = i, true;
    return false;
}

struct StateTest : ::testing::Test {
    ScratchDir dir{"kistate"};
    ki_content_index_ops ops = ki_default_ci_ops();
    FakeList syncSet, liveSet;
    KIRef index = nullptr;
    int storeWord = 0, dirStoreWord = 0;  // stand-ins the state code only compares

    void SetUp() override {
        // Only these four operations are replaced; the rest keep their defaults. The table is a
        // fixture member, so its address stays good until TearDown takes it out.
        ops.list_count = fake_count;
        ops.get_state = fake_get;
        ops.set_state = fake_set;
        ops.find = fake_find;
        ki_set_content_index_ops(&ops);
        index = ki_alloc_index(KIFileOps{}, nullptr, nullptr);
        // As the index has its own duplicate, TearDown can close it without closing the descriptor
        // that belongs to dir.
        index->dirFd = dup(dir.fd());
        index->metaInfo.version = kCIVersionCurrent;
        index->store = reinterpret_cast<datastore_info *>(&storeWord);
        index->dirStore = reinterpret_cast<ReverseDirStore *>(&dirStoreWord);
        index->syncSet = reinterpret_cast<ContentIndexList *>(&syncSet);
        index->liveSet = reinterpret_cast<ContentIndexList *>(&liveSet);
    }
    void TearDown() override {
        close(index->dirFd);
        // The fake operations stay installed until the index is freed, because its lists are
        // FakeList objects up to that point.
        ki_free_index(index);
        ki_set_content_index_ops(nullptr);
    }
    // Sets the record in memory only and writes no file. The counts are taken from the lists at
    // this moment, so the lists must be filled first; growing one afterwards leaves the record
    // behind, which one test does on purpose.
    void set_record(uint8_t state, uint8_t sdb, uint8_t dirState) {
        ki_index_state_record r{};
        r.version() = 1;
        r.state() = state;
        r.sdb_state() = sdb;
        r.directory_state() = dirState;
        r.set_counts(uint16_t(syncSet.states.size()), uint16_t(liveSet.states.size()));
        ki::testing::set_index_state_record(index, r);
    }
    // Gives the current states in the notation of MoveCase. The first three digits come from the
    // record and the others from the lists themselves, so a move that changed the record but
    // missed a content index would show.
    std::string parts() {
        ki_index_state_record r = ki::testing::index_state_record(index);
        std::string s = {char('0' + r.state()), char('0' + r.sdb_state()),
                         char('0' + r.directory_state()), ' '};
        for (uint8_t b : syncSet.states) s += char('0' + b);
        s += '|';
        for (uint8_t b : liveSet.states) s += char('0' + b);
        return s;
    }
};

// kSync0 and kLive0 mean the first index of their list, so a case that uses them needs at least
// one state there.
enum Object { kWhole, kStore, kDirStore, kSync0, kLive0 };

// One move, with its states written as digits. "444 441|4" is an index, store and reverse store
// that are clean, sync indexes clean, clean and dirty, and one clean live index. Asking the whole
// index for state 3 gives "344 443|4": the overall digit and the dirty sync index change, the
// clean parts stay. The refusing result 22 is EINVAL.
struct MoveCase {
    const char *what;
    const char *before;  // overall, store, reverse store, ' ', sync states '|' live states
    Object object;
    uint8_t state;
    int result;         // 0 saved or nothing to save; 22 refused
    const char *after;  // "" : unchanged
    bool saved;
};

// 1 dirty, 2 fast flush, 3 needs shadow, 4 clean.
const MoveCase kMoves[] = {
    // One part becomes dirty.
    {"store dirtied in a dirty index", "111 11|1", kStore, 1, 0, "", false},
    {"store dirtied in a clean index", "444 44|4", kStore, 1, 0, "114 44|4", true},
    {"every fast-flushed part turns dirty", "222 22|2", kSync0, 1, 0, "111 11|1", true},
    {"reverse store dirtied after a fast flush", "224 24|4", kDirStore, 1, 0, "111 14|4", true},
    {"live index dirtied in a dirty index", "141 4|4", kLive0, 1, 0, "141 4|1", true},
    {"a part may only become dirty", "444 4|4", kStore, 4, 22, "", false},
    {"dirtying a store that waits for its shadow", "434 4|4", kStore, 1, 22, "", false},
    {"dirtying over a reverse store that waits", "443 4|4", kSync0, 1, 22, "", false},
    {"nothing written while the index needs its shadow", "343 4|4", kStore, 1, 22, "", false},
    // Whole-index moves.
    {"fast flush takes every unclean part", "114 14|1", kWhole, 2, 0, "224 24|2", true},
    {"needs shadow takes the unclean parts only", "444 441|4", kWhole, 3, 0, "344 443|4", true},
    {"needs shadow with every part clean changes nothing", "444 4|4", kWhole, 3, 0, "", false},
    {"needs shadow over a dirty index whose parts are clean", "144 4|4", kWhole, 3, 0, "344 4|4",
     true},
    {"fast flush over a dirty index whose parts are clean", "144 4|4", kWhole, 2, 0, "244 4|4",
     true},
    {"clean after needs shadow", "333 34|3", kWhole, 4, 0, "444 44|4", true},
    {"clean after a fast flush", "222 2|2", kWhole, 4, 0, "444 4|4", true},
    {"dirty keeps the parts", "444 4|4", kWhole, 1, 0, "144 4|4", true},
    {"the state it already has", "222 2|2", kWhole, 2, 0, "", false},
    {"dirty to clean is forbidden", "111 1|1", kWhole, 4, 22, "", false},
    {"needs shadow to dirty is forbidden", "333 3|3", kWhole, 1, 22, "", false},
    {"a state outside 1 to 4", "111 1|1", kWhole, 5, 22, "", false},
};

TEST_F(StateTest, EveryMoveAllowedAndForbidden) {
    kitest::QuietLog quiet;
    for (const MoveCase &c : kMoves) {
        SCOPED_TRACE(c.what);
        const std::string before = c.before;
        const size_t bar = before.find('|');
        syncSet.states.clear();
        liveSet.states.clear();
        // Position 3 is the space, so sync states start at 4 and run to the bar. With "333 34|3"
        // the bar is at 6, which gives sync states 3 and 4 and live state 3.
        for (size_t i = 4; i < bar; ++i) syncSet.states.push_back(uint8_t(before[i] - '0'));
        for (size_t i = bar + 1; i < before.size(); ++i)
            liveSet.states.push_back(uint8_t(before[i] - '0'));
        // This has to follow the filling of the lists, since set_record copies their sizes into
        // the record.
        set_record(uint8_t(before[0] - '0'), uint8_t(before[1] - '0'), uint8_t(before[2] - '0'));
        (void)unlinkat(dir.fd(), "tmp.kestrum.state", 0);
        // The element addresses are taken after the last push_back; an earlier one could dangle
        // once the vector moved its storage.
        const void *object = c.object == kWhole      ? nullptr
                             : c.object == kStore    ? static_cast<void *>(index->store)
                             : c.object == kDirStore ? static_cast<void *>(index->dirStore)
                             : c.object == kSync0    ? static_cast<void *>(&syncSet.states[0])
                                                     : static_cast<void *>(&liveSet.states[0]);
        EXPECT_EQ(ki_set_obj_state(index, object, c.state), c.result);
        // An empty after string means that nothing may change, so the states are compared with
        // those before the move.
        EXPECT_EQ(parts(), *c.after ? c.after : c.before);
        // The file of the previous case was removed above, so its presence now shows that this
        // move saved.
        EXPECT_EQ(dir.exists("tmp.kestrum.state"), c.saved);
        if (c.saved) {
            const Bytes file = dir.read("tmp.kestrum.state");
            ASSERT_EQ(file.size(), 4096u);
            EXPECT_EQ(file[1], uint8_t(c.after[0] - '0'));
            // Bytes 4 and 6 are the low bytes of the two 16-bit counts, which is enough for the
            // short lists of these cases.
            EXPECT_EQ(file[4], syncSet.states.size());
            EXPECT_EQ(file[6], liveSet.states.size());
        }
    }
}

// A list that grew since the last save (a split's swap) is recorded by the next move, even one to
// the state the index already has; otherwise the next open finds more indexes than recorded.
TEST_F(StateTest, ListsThatGrewAreRecordedByTheNextMove) {
    // Neither state moves anything here, because all parts are clean: needs shadow finds no
    // unclean part and the index stays clean. The difference between list and record is the only
    // reason to save.
    for (uint8_t state : {kKIIndexStateClean, kKIIndexStateNeedsShadow}) {
        SCOPED_TRACE(int(state));
        syncSet.states = {4};
        liveSet.states = {4};
        set_record(4, 4, 4);
        // The list grows after set_record, so the record still says one live index while the list
        // holds two.
        liveSet.states.push_back(4);
        (void)unlinkat(dir.fd(), "tmp.kestrum.state", 0);
        EXPECT_EQ(ki_set_obj_state(index, nullptr, state), 0);
        ASSERT_TRUE(dir.exists("tmp.kestrum.state"));
        const Bytes file = dir.read("tmp.kestrum.state");
        // Even after asking for needs shadow the saved state is clean, while the live count in
        // byte 6 has gone from 1 to 2.
        EXPECT_EQ(file[1], kKIIndexStateClean);
        EXPECT_EQ(file[4], 1u);
        EXPECT_EQ(file[6], 2u);
    }
}

// Passing the index itself has the same effect as the null object used for whole-index moves.
TEST_F(StateTest, TheIndexItselfNamesTheWholeIndex) {
    syncSet.states = {1};
    set_record(1, 1, 1);
    EXPECT_EQ(ki_set_obj_state(index, index, kKIIndexStateFastFlush), 0);
    EXPECT_EQ(parts(), "222 2|");
}

// Each call reports success and does nothing: the states stay at 1 and no file appears. The read
// gives 0 even without a file, where a current index would give ENOENT.
TEST_F(StateTest, ALegacyIndexKeepsNoRecord) {
    index->metaInfo.version = kCIVersionLegacy;
    set_record(1, 1, 1);
    EXPECT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateFastFlush), 0);
    EXPECT_EQ(ki_write_index_state(index, true, true), 0);
    EXPECT_EQ(ki_read_index_state(index), 0);
    EXPECT_FALSE(dir.exists("tmp.kestrum.state"));
    EXPECT_EQ(parts(), "111 |");
}

TEST_F(StateTest, ReadingTakesOnlyAWholeVersionOneRecord) {
    struct Case {
        const char *what;
        Bytes file;  // empty: no file
        int result;
        bool taken;
    };
    // The short file is filled with ones, so its version byte is right and only its size can be
    // the cause of the refusal.
    Bytes good(4096, 0), wrongVersion(4096, 0), shortFile(100, 1);
    // Byte 0 is the version, 1 the overall state, 2 the store state; the sync count starts at 4,
    // the live count at 6 and the content states at 8. This is an index that needs its shadow,
    // with a clean store and two sync indexes, one clean and one dirty.
    good[0] = 1, good[1] = 3, good[2] = 4, good[4] = 2, good[8] = 4, good[9] = 1;
    wrongVersion[0] = 2, wrongVersion[1] = 4;
    Bytes tooMany = good;
    // Counts are stored low byte first: 0x0F in byte 5 over the 2 already in byte 4 makes 0x0F02,
    // or 3842. With 255 live states that is 4097, but only 4096 - 8 = 4088 bytes are left for
    // states.
    tooMany[5] = 0x0F, tooMany[6] = 0xFF;  // 3842 + 255 states: more than the record holds
    const Case cases[] = {
        {"no file", {}, ENOENT, false},        {"100 bytes", shortFile, EINVAL, false},
        {"version 2", wrongVersion, 0, false}, {"counts beyond the record", tooMany, 0, false},
        {"a whole record", good, 0, true},
    };
    kitest::LogCapture log(LOG_STATE, kKILogInfo);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This record differs from each of the files, so bytes taken over by mistake would show in
        // the comparison below.
        set_record(1, 1, 1);
        const ki_index_state_record before = ki::testing::index_state_record(index);
        (void)unlinkat(dir.fd(), "tmp.kestrum.state", 0);
        if (!c.file.empty()) {
            ASSERT_TRUE(dir.write("tmp.kestrum.state", c.file));
        }
        EXPECT_EQ(ki_read_index_state(index), c.result);
        const ki_index_state_record after = ki::testing::index_state_record(index);
        // The result alone does not tell whether a file was taken: a wrong version and excessive
        // counts also return 0. So the whole record is compared, with the file if it was taken and
        // otherwise with its earlier bytes.
        const Bytes expected = c.taken ? c.file : Bytes(before.bytes, before.bytes + 4096);
        EXPECT_EQ(Bytes(after.bytes, after.bytes + 4096), expected);
    }
    EXPECT_TRUE(log.contains("invalid version:2"));
    EXPECT_TRUE(log.contains("read state:needs shadow"));
}

TEST_F(StateTest, RecountWritesTheListsAndLeavesOldBytesBehind) {
    syncSet.states = {4, 4, 1};
    liveSet.states = {2};
    set_record(1, 4, 4);
    kitest::LogCapture log(LOG_STATE, kKILogInfo);
    ASSERT_EQ(ki_write_index_state(index, true, false), 0);
    // The log gives each list's count and one letter per state: 4, 4, 1 reads as ccd for clean,
    // clean, dirty, and the live 2 as f for fast flush.
    EXPECT_TRUE(log.contains("scan:3 ccd, live:1 f")) << log.text();
    Bytes file = dir.read("tmp.kestrum.state");
    // Version 1, states 1, 4 and 4, then the counts 3 and 1 in two bytes each, then the sync
    // states 4, 4, 1 followed directly by the live state 2.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), (Bytes{1, 1, 4, 4, 3, 0, 1, 0, 4, 4, 1, 2}));
    syncSet.states = {4};
    liveSet.states.clear();
    ASSERT_EQ(ki_write_index_state(index, true, false), 0);
    file = dir.read("tmp.kestrum.state");
    // With one sync index and no live one, only byte 8 is a state. The 4, 1 and 2 after it are
    // left from the first save, so a reader must go by the counts and not by non-zero bytes.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), (Bytes{1, 1, 4, 4, 1, 0, 0, 0, 4, 4, 1, 2}))
        << "bytes after the last state stay as they were";
    // The temporary must not outlast a successful save.
    EXPECT_FALSE(dir.exists(".tmp.kestrum.state"));
}

TEST_F(StateTest, AFailedSaveIsReturnedAndLeavesTheOldFile) {
    set_record(4, 4, 4);
    ASSERT_EQ(ki_write_index_state(index, true, false), 0);
    const Bytes old = dir.read("tmp.kestrum.state");
    // The temporary cannot be made: a directory stands in its place.
    ASSERT_EQ(mkdirat(dir.fd(), ".tmp.kestrum.state", 0700), 0);
    kitest::QuietLog quiet;
    EXPECT_NE(ki_set_obj_state(index, index->store, kKIIndexStateDirty), 0);
    EXPECT_EQ(dir.read("tmp.kestrum.state"), old);
}

TEST_F(StateTest, DamagedStateFilesNeverCrashTheReader) {
    // A fixed seed repeats the same files on each run, so a failing round can be reproduced.
    std::mt19937 rng(35);
    kitest::QuietLog quiet;
    for (int round = 0; round < 200; ++round) {
        // Every fourth round has the exact record size, so it gets past the size check. The others
        // run from 0 to 4999 bytes and cover empty, short and overlong files.
        Bytes file(round % 4 == 0 ? 4096 : rng() % 5000);
        for (uint8_t &b : file) b = uint8_t(rng());
        // Even rounds get the valid version. Those divisible by four also have the right size, so
        // in 50 of the 200 rounds the random counts themselves are put to the test.
        if (round % 2 == 0 && !file.empty()) file[0] = 1;  // counts run past the record
        ASSERT_TRUE(dir.write("tmp.kestrum.state", file));
        const int r = ki_read_index_state(index);
        // The file was just written, so ENOENT is not an acceptable answer here.
        EXPECT_TRUE(r == 0 || r == EINVAL) << r;
        // The dump goes through the record after each read, refused or not, so counts wrongly let
        // through would also be exercised here.
        _ki_dump_index_state(index, kKILogError);
    }
}

}  // namespace
