// Bulk updates and their journals: access answers, id order, the in-flight bag, argument checks,
// the bytes of a record against a hand-built one, numbering, the sync's deletion rule, and the
// replay of damaged journals (skipped records, torn tails, random damage).
#include "core/index/KIJournal.h"

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <kestrum/RLEOIDArray.h>

#include <cstring>
#include <random>

#include "common/files/fd_obj.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KIBulkSetAttributes.h"
#include "core/index/KISetAttributes.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;
using updatetest::dict;
using updatetest::str;

// The schedulers are global to the process, so they are removed once, after the last test, and not
// by a fixture.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// Registered while statics are initialized, before the tests run; googletest owns the object and
// deletes it. The variable is there only so that the call is made.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

void put32(kitest::Bytes &b, uint32_t v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 4);
}

// An attribute record built by hand: header, ids, then the plist of one array of dictionaries.
kitest::Bytes hand_record(const std::vector<uint64_t> &ids, const std::vector<Value> &dicts,
                          int countOverride = -1) {
    TSMutableArrayRef array = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const Value &d : dicts) TSArrayAppendValue(array, d.ref);
    QVPlistBytesRef plist = QVPlistBytesCreateMutableUsingMalloc(nullptr, 0);
    QVPlistBytesBeginPlist(plist);
    _QVPlistBytesAddObject(plist, array);
    QVPlistBytesEndPlist(plist);
    const uint8_t *p = QVPlistBytesGetBytePtr(plist);
    const size_t n = size_t(QVPlistBytesGetLength(plist));
    kitest::Bytes out;
    put32(out, kKIJournalAttrMagic);
    // The length counts what follows the 12-byte header, 8 bytes an id plus the plist, so two ids
    // give 16 + n. The count word after it can be overridden while this length stays true.
    put32(out, uint32_t(ids.size() * 8 + n));
    put32(out, countOverride >= 0 ? uint32_t(countOverride) : uint32_t(ids.size()));
    for (uint64_t id : ids) {
        const auto *q = reinterpret_cast<const uint8_t *>(&id);
        out.insert(out.end(), q, q + 8);
    }
    // p points into the plist's own buffer, so the copy has to come before the release.
    out.insert(out.end(), p, p + n);
    TSRelease(plist);
    TSRelease(array);
    return out;
}

kitest::Bytes title_record(std::vector<uint64_t> ids, std::vector<const char *> titles) {
    std::vector<Value> dicts;
    for (const char *t : titles) dicts.push_back(dict({{"kQVItemTitle", str(t)}}));
    return hand_record(ids, dicts);
}

struct Journal : ::testing::Test {
    void SetUp() override { install_recorders(); }
    void TearDown() override { remove_recorders(); }
};

TEST_F(Journal, ARecordHoldsItsHeaderIdsInEntryOrderAndThePlistOfItsDictionaries) {
    BulkIndex b(false);
    ASSERT_TRUE(bulk_titles(b.index, {30, 10}, {"thirty", "ten"}, kKIUpdJournal));
    // Read as an id, a count and that many further words, the seven values are 5 with none, 0 with
    // one (77) and 6 with none. The size is passed in bytes, not in words.
    const uint64_t moves[] = {5, 0, 0, 1, 77, 6, 0};  // id 0 is not a move
    ASSERT_TRUE(KIMoveFiles(b.index, moves, sizeof moves));
    auto files = journals(b.dir);
    ASSERT_EQ(files.size(), 1u);
    kitest::Bytes expected = title_record({30, 10}, {"thirty", "ten"});
    put32(expected, kKIJournalFileMovesMagic);
    // Two 8-byte ids make the length 16, and no plist follows them. This record sits behind the
    // attribute record in the same file, in the order of the calls.
    put32(expected, 16);
    put32(expected, 2);
    for (uint64_t id : {5ull, 6ull}) {
        const auto *q = reinterpret_cast<const uint8_t *>(&id);
        expected.insert(expected.end(), q, q + 8);
    }
    EXPECT_EQ(files.begin()->second, expected);
}

TEST_F(Journal, ThreeEntriesWithTheSecondRefusedJournalTwoAndQueueThree) {
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDArrayAddOid(allowed, 1);
    RLEOIDArrayAddOid(allowed, 3);
    RLEOIDArrayAddOid(denied, 2);
    QVCredential none{};
    KIUserCtxRef user = KIUserCtxCreate(nullptr, 7, nullptr, nullptr, nullptr, allowed, none,
                                        denied, nullptr, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    {
        // The inner scope ends the index before the user context and the id arrays that its
        // updates were checked against are released.
        BulkIndex b;
        ASSERT_TRUE(bulk_titles(b.index, {1, 2, 3}, {"one", "two", "three"}, kKIUpdJournal, user));
        b.drain_all();
        auto files = journals(b.dir);
        ASSERT_EQ(files.size(), 1u);
        // The refused id is left out of the journal altogether: the record's count is 2, for ids 1
        // and 3, while the queue still sees all three entries.
        EXPECT_EQ(files.begin()->second, title_record({1, 3}, {"one", "three"}));
        {
            std::lock_guard<std::mutex> l(ci_at(0).m);
            EXPECT_EQ(ci_at(0).updated, (std::vector<uint64_t>{1, 2, 3}));  // 2 as a no-op
        }
        EXPECT_EQ(b.title(1), "one");
        EXPECT_FALSE(b.has_object(2));
        EXPECT_EQ(b.title(3), "three");
    }
    TSRelease(user);
    TSRelease(allowed);
    TSRelease(denied);
}

TEST_F(Journal, BatchesRunInIdOrderUnlessTheyComeFromTheImporter) {
    struct Case {
        uint32_t options;
        std::vector<uint64_t> expected;
    };
    // Without the importer option the entries 30, 10, 20 run as 10, 20, 30; with it they keep the
    // caller's order.
    for (const Case &c : {Case{0, {10, 20, 30}}, Case{kKIUpdImporter, {30, 10, 20}}}) {
        // The recorder outlives the index of one case, so its ids are cleared before the next.
        ci_at(0).reset();
        BulkIndex b;
        ASSERT_TRUE(bulk_titles(b.index, {30, 10, 20}, {"c", "a", "b"}, c.options));
        b.drain_all();
        std::lock_guard<std::mutex> l(ci_at(0).m);
        EXPECT_EQ(ci_at(0).updated, c.expected) << "options " << c.options;
    }
}

TEST_F(Journal, BadCallsQueueNothingAndACallWithoutEntriesCompletesAtOnce) {
    BulkIndex b(false);
    Value d = dict({{"kQVItemTitle", str("x")}});
    Value notDict = str("no");
    // Id 0 marks a placeholder entry, whose dictionary may be null.
    const oid_t ids[] = {0, 5, 6};
    TSDictionaryRef good[] = {nullptr, d.as<TSDictionaryRef>(), d.as<TSDictionaryRef>()};
    TSDictionaryRef bad[] = {nullptr, d.as<TSDictionaryRef>(), notDict.as<TSDictionaryRef>()};
    struct Case {
        const char *what;
        KIRef index;
        const oid_t *ids;
        TSIndex count;
        const TSDictionaryRef *dicts;
        bool result;
    };
    const Case cases[] = {
        {"no index", nullptr, ids, 3, good, false},
        {"no ids", b.index, nullptr, 3, good, false},
        {"no dictionaries", b.index, ids, 3, nullptr, false},
        {"an element that is no dictionary", b.index, ids, 3, bad, false},
        {"placeholder only", b.index, ids, 1, good, true},
        {"nothing", b.index, nullptr, 0, nullptr, true},
    };
    for (const Case &c : cases) {
        int completions = 0;
        const Boolean r = KIBulkSetAttributes(
            c.index, c.ids, nullptr, c.count, c.dicts, nullptr, nullptr, kKIUpdJournal, 5,
            [](void *n, Boolean) { ++*static_cast<int *>(n); }, &completions, nullptr, 0);
        EXPECT_EQ(bool(r), c.result) << c.what;
        // A refused call must not run the completion. An accepted call without entries runs it
        // before returning: the counter is read straight after the call, with nothing drained in
        // between.
        EXPECT_EQ(completions, c.result ? 1 : 0) << c.what;
    }
    // Checked after all the cases, so the array with one good dictionary and one string has left
    // nothing either: a single bad element refuses the whole call.
    EXPECT_EQ(ki_workqueue_pending(b.index->workqueues.queues[kKIQueueSetAttributes]), 0u);
    EXPECT_TRUE(journals(b.dir).empty());
}

TEST_F(Journal, ANewJournalIsNumberedAboveEveryExistingOne) {
    BulkIndex b(false);
    ASSERT_TRUE(b.dir.write("journalAttr.2", std::string_view("")));
    ASSERT_TRUE(b.dir.write("journalAttr.9", std::string_view("")));
    // A suffix that is not a number does not count. The highest number is 9, so the new journal is
    // 10, and the gap at 3 is not filled.
    ASSERT_TRUE(b.dir.write("journalAttr.x", std::string_view("")));
    ASSERT_TRUE(bulk_titles(b.index, {1}, {"a"}, kKIUpdJournal));
    EXPECT_GT(b.dir.size_of("journalAttr.10"), 0);
    // Detaching ends the use of journal 10 even though nothing is returned, which is why the next
    // batch lands in 11.
    fd_ptr *detached = getJournalFd(b.index, true, true);
    EXPECT_EQ(detached, nullptr);  // its update has not run: kept for a later sync
    ASSERT_TRUE(bulk_titles(b.index, {2}, {"b"}, kKIUpdJournal));
    EXPECT_GT(b.dir.size_of("journalAttr.11"), 0);
}

TEST_F(Journal, ASyncDeletesAJournalOnlyOnceEveryUpdateRecordedInItHasRun) {
    BulkIndex b(false);  // updates wait: the batch is journalled and queued, not run
    ASSERT_TRUE(bulk_titles(b.index, {1, 2}, {"a", "b"}, kKIUpdJournal));
    auto files = journals(b.dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files.begin()->first;

    // Begin detaches the current journal but leaves it out of the set, as its two updates have not
    // run. Ending this sync as a success therefore deletes nothing.
    ki_journal_sync_set *early = ki_journals_begin_sync(b.index);
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(early->journals.empty());
    ki_journals_end_sync(b.index, early, true);
    EXPECT_TRUE(b.dir.exists(name));

    ASSERT_TRUE(bulk_titles(b.index, {3}, {"c"}, kKIUpdJournal));  // a new journal
    EXPECT_EQ(journals(b.dir).size(), 2u);
    // Once the queues have drained, all three updates have run, so both journals are in the next
    // set.
    b.resume();
    b.drain_all();
    ki_journal_sync_set *failed = ki_journals_begin_sync(b.index);
    EXPECT_EQ(failed->journals.size(), 2u);
    ki_journals_end_sync(b.index, failed, false);  // a failed sync puts them back
    EXPECT_EQ(journals(b.dir).size(), 2u);
    ki_journal_sync_set *done = ki_journals_begin_sync(b.index);
    EXPECT_EQ(done->journals.size(), 2u);
    ki_journals_end_sync(b.index, done, true);
    EXPECT_TRUE(journals(b.dir).empty());
    EXPECT_EQ(b.title(1), "a");
}

TEST_F(Journal, ReplaySkipsDamagedRecordsAppliesTheNextAndStopsAtATornTail) {
    BulkIndex b;
    const uint64_t one = b.item("one"), two = b.item("two"), three = b.item("three"),
                   four = b.item("four");
    ASSERT_NE(one * two * three * four, 0u) << "the store names no files here";
    // Closed first, so that the journals written below are found and replayed by the next open.
    b.close();
    kitest::Bytes bytes = title_record({one}, {"first"});
    kitest::Bytes pastLength;  // five ids claimed in eight bytes
    put32(pastLength, kKIJournalAttrMagic);
    put32(pastLength, 8);
    put32(pastLength, 5);
    // The length word is true, so the walk can step over this record; only the count is wrong, as
    // five ids would need 40 bytes.
    pastLength.resize(pastLength.size() + 8, 0);
    const std::vector<Value> single{dict({{"kQVItemTitle", str("short")}})};
    // Two ids but one dictionary: the record is skipped whole, so not even the first id gets the
    // title "short".
    const kitest::Bytes shortArray = hand_record({three, four}, single);  // one dictionary
    kitest::Bytes notDicts = hand_record({three}, {str("text")});
    const kitest::Bytes second = title_record({two, one}, {"second", "again"});
    const kitest::Bytes torn = title_record({three}, {"torn"});
    for (const kitest::Bytes *r :
         std::initializer_list<const kitest::Bytes *>{&pastLength, &shortArray, &notDicts, &second})
        bytes.insert(bytes.end(), r->begin(), r->end());
    // Half a record has fewer bytes than its header promises, so no next record can be found and
    // the walk of this file ends. Journal 5 is still replayed.
    bytes.insert(bytes.end(), torn.begin(), torn.begin() + torn.size() / 2);
    ASSERT_TRUE(b.dir.write("journalAttr.4", bytes));
    ASSERT_TRUE(b.dir.write("journalAttr.5", title_record({four}, {"later journal"})));

    ASSERT_GE(b.host.open(b.dir.fd(), &b.index), 0) << _KIGetErrorString();
    b.resume();
    b.drain_all();
    // File one is named in the first record and again after the three skipped ones; the later
    // title wins because records apply in file order.
    EXPECT_EQ(b.title(one), "again");
    EXPECT_EQ(b.title(two), "second");
    EXPECT_FALSE(b.has_object(three));
    EXPECT_EQ(b.title(four), "later journal");
    EXPECT_TRUE(b.dir.exists("journalAttr.4"));  // until a sync has made the replay durable
    ki_journals_end_sync(b.index, ki_journals_begin_sync(b.index), true);
    EXPECT_TRUE(journals(b.dir).empty());
}

TEST_F(Journal, RandomDamageNeverBreaksTheReplayAndKeepsWhatCameBefore) {
    BulkIndex b;
    std::vector<uint64_t> ids;
    for (int k = 0; k < 6; ++k) ids.push_back(b.item("f" + std::to_string(k)));
    ASSERT_NE(ids[0], 0u) << "the store names no files here";
    kitest::Bytes good;
    for (int k = 0; k < 6; ++k) {
        const std::string t = "v" + std::to_string(k);
        // Record k titles files k and k + 1, and the last one wraps round to files 5 and 0.
        const kitest::Bytes r = title_record({ids[k], ids[(k + 1) % 6]}, {t.c_str(), t.c_str()});
        good.insert(good.end(), r.begin(), r.end());
    }
    const size_t firstRecord = title_record({ids[0], ids[1]}, {"v0", "v0"}).size();
    std::mt19937 rng(44);
    kitest::LogCapture quiet;
    for (int round = 0; round < 300; ++round) {
        kitest::Bytes bytes = good;
        const int kind = round % 3;
        if (kind == 0) {
            // The new length runs from firstRecord to one byte below the full size, so at least
            // one byte is lost and the first record stays whole.
            bytes.resize(firstRecord + rng() % (bytes.size() - firstRecord));
        } else {
            for (int flips = 1 + int(rng() % 4); flips-- > 0;) {
                const size_t at = firstRecord + rng() % (bytes.size() - firstRecord);
                bytes[at] ^= uint8_t(1u << (rng() % 8));
            }
        }
        ASSERT_TRUE(b.dir.write("fuzz.journal", bytes));
        auto *journal = new KIJournal;
        journal->fd = fd_create(b.dir.fd(), "fuzz.journal", O_RDWR | O_APPEND);
        ASSERT_NE(journal->fd, nullptr);
        const ki_journal_walk walk = ki_journal_replay_file(b.index, journal);
        EXPECT_LE(walk.end, bytes.size());
        EXPECT_GE(walk.applied, 1u) << "damage after the first record leaves it";
        // Flipped bits can spoil a record that the walk then steps over and counts as skipped. A
        // cut leaves whole records and at most one partial record at the end.
        if (kind == 0) {
            EXPECT_EQ(walk.skipped, 0u) << "a cut only ends the walk";
        }
        ki_journal_release(journal);
    }
    // The replays queue their updates, which must finish before the store is read. Only the object
    // is checked, not its title, since an intact sixth record sets "v5" over "v0".
    b.drain_all();
    EXPECT_TRUE(b.has_object(ids[0]));
}

}  // namespace
