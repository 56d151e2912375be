// The current-format content index: its files and head, the document tables, document updates,
// the flush decisions, sync with shadow copies and recovery, and faults on its mappings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <host/Tessel.h>

#include "../postings/PostingsTestUtil.h"
#include "ContentIndexTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "contentindex/ContentIndex.h"

namespace {

using kitest::LogCapture;
using kitest::QuietLog;
using kitest::ScratchDir;
using namespace citest;

// Goes through memcpy because offset need not be aligned for a uint32_t, as with the last word of
// a head whose varints give it an odd length. The bytes are taken in host order.
uint32_t word(const uint8_t *page, size_t offset) {
    uint32_t v;
    memcpy(&v, page + offset, 4);
    return v;
}
void set_word(uint8_t *page, size_t offset, uint32_t v) { memcpy(page + offset, &v, 4); }

// ---- Object and files ----

TEST(ContentIndexFiles, NewIndexHasItsFilesAndSizes) {
    Segment s;
    ContentIndexPtr ci = s.create();
    ASSERT_NE(ci, nullptr);
    // payloadCount is the next id to hand out, not the number of documents. It starts at 1, which
    // leaves 0 free to mean no document.
    EXPECT_EQ(ci->payloadCount, 1u);
    EXPECT_EQ(ci->capacity, 4096u);
    EXPECT_NE(ci->_deltaSet, nullptr);
    EXPECT_EQ(ci->flags & kIndexFlagDocIdPositions, kIndexFlagDocIdPositions);
    // One 8-byte object id for each of the 4096 slots.
    EXPECT_EQ(s.dir.size_of("3.indexIds"), 32768);
    // Group codes take 4 bytes for five documents, rounded up: 4096 * 4 / 5 = 3276.8, so 3277.
    EXPECT_EQ(s.dir.size_of("3.indexGroups"), 3277);
    EXPECT_EQ(s.dir.size_of("3.indexUpdates"), 0);
    for (const char *name : {"3.indexHead", "3.indexPostings", "3.indexTermIds", "3.indexPositions",
                             "3.indexPositionTable", "3.indexDirectory", "3.indexArrays"})
        EXPECT_TRUE(s.dir.exists(name)) << name;
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    // The total length is stored twice, in the word at byte 16 and in the last word of the head,
    // and the reader compares the two to notice a cut or mixed page.
    const uint32_t total = word(page, 16);
    EXPECT_LT(total, 1024u) << "well under a page";
    EXPECT_EQ(uint32_t(cursor - page), total);
    EXPECT_EQ(word(page, total - 4), total);
    // page is an uninitialised local, so zeros here prove that the writer clears the rest of it
    // rather than leaving stale bytes to reach the disk.
    for (size_t i = total; i < kCIHeadSize; ++i) ASSERT_EQ(page[i], 0) << i;
}

TEST(ContentIndexFiles, SerializationNamesAndDelete) {
    Segment s;
    ContentIndexPtr ci = s.create();
    TSMutableArrayRef names = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    ASSERT_TRUE(_CIAppendFileNamesForSerialization(ci, names));
    EXPECT_EQ(TSArrayGetCount(names), 10);
    TSRelease(names);
    index_DeleteIndex(ci, s.dir.fd(), "3.", false, true);
    // The segment must not go on referring to the index that was just deleted.
    s.ci = nullptr;
    for (const char *name : {"3.indexHead", "3.indexIds", "3.indexGroups", "3.indexPostings",
                             "3.indexUpdates", "3.indexDirectory"})
        EXPECT_FALSE(s.dir.exists(name)) << name;
}

TEST(ContentIndexFiles, ChangePrefixRefusesNumberedToLive) {
    // A refused change has to leave everything as it was: the prefix in the object and the files
    // under their old names. An allowed one moves both, so the old head name must be gone.
    struct Case {
        const char *from, *to;
        bool allowed;
    } cases[] = {{"3.", "live.3.", false}, {"live.0.", "4.", true}, {"3.", "5.", true}};
    for (const Case &c : cases) {
        Segment s(c.from);
        ContentIndexPtr ci = s.create();
        QuietLog quiet;
        EXPECT_EQ(index_changePrefix(ci, c.to), c.allowed) << c.from << " -> " << c.to;
        const std::string expected = c.allowed ? c.to : c.from;
        EXPECT_STREQ(ci->prefix, expected.c_str());
        EXPECT_TRUE(s.dir.exists(expected + "indexHead"));
        EXPECT_TRUE(s.dir.exists(expected + "indexIds"));
        if (c.allowed) {
            EXPECT_FALSE(s.dir.exists(std::string(c.from) + "indexHead"));
        }
        // Keeps the segment's prefix in step with the names the files now have on disk.
        s.prefix = expected;
    }
}

TEST(ContentIndexFiles, ProgressAnswersOnlyAfterAClose) {
    Segment s;
    ContentIndexPtr ci = s.create();
    EXPECT_EQ(_indexProgress(ci), kProgressContinue);
    indexClosing(ci);
    EXPECT_EQ(_indexProgress(ci), kProgressContinue);
    // Moving closingTime back takes the place of waiting. A close 15 old asks the work to cancel,
    // and after the next step, at 25, it asks for an exit.
    ci->closingTime -= 15;
    EXPECT_EQ(_indexProgress(ci), kProgressShouldCancel);
    ci->closingTime -= 10;
    EXPECT_EQ(_indexProgress(ci), kProgressShouldExit);
}

// ---- Head ----

TEST(ContentIndexHead, RoundTripKeepsEveryStoredField) {
    Segment s;
    ContentIndexPtr ci = s.create();
    for (uint32_t i = 0; i < kCIDocCountSlots; ++i) ci->counts.counts[i] = 1000 + i;
    // Slots 5 and 8 get a value that would show up in the last loop if the head did carry them;
    // they must come back as 0.
    ci->counts.counts[5] = ci->counts.counts[8] = 77;  // not stored
    ci->highestMerged = 41;
    ci->payloadCount = 42;
    ci->deleteCount = 3;
    ci->mergeCount = 2;
    // Needs more than 32 bits, so a base cut to a 32-bit word on the way would be noticed.
    ci->base = 0x123456789ull;
    ci->syncCount = 9;
    ci->timeStamps[0] = 1700000000;
    ci->timeStamps[1] = 1700000100;
    ci->transactionId = 17;
    ci->emergency = 1;
    ci->metaSyncCount = 5;
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    // The head is read into an index of another segment, so the values set above can only have
    // come through the page.
    Segment t;
    ContentIndexPtr back = t.create();
    const uint8_t *in = page;
    ASSERT_TRUE(indexRestoreFromBuffer(back, in, 95));
    // The reader has to stop exactly where the writer stopped; a field read with the wrong width
    // would leave the two cursors apart.
    EXPECT_EQ(in, cursor);
    EXPECT_EQ(back->highestMerged, 41u);
    EXPECT_EQ(back->payloadCount, 42u);
    EXPECT_EQ(back->deleteCount, 3u);
    EXPECT_EQ(back->mergeCount, 2u);
    EXPECT_EQ(back->base, 0x123456789ull);
    EXPECT_EQ(back->syncCount, 9u);
    EXPECT_EQ(back->timeStamps[0], 1700000000);
    EXPECT_EQ(back->timeStamps[1], 1700000100);
    EXPECT_EQ(back->transactionId, 17u);
    EXPECT_EQ(back->emergency, 1);
    EXPECT_EQ(back->metaSyncCount, 5u);
    EXPECT_EQ(back->trie.root, ci->trie.root);
    EXPECT_EQ(back->postings.payloadIndex, ci->postings.payloadIndex);
    // The safe point is not compared with the writer's own safe point: after a restore it equals
    // the restored payload index.
    EXPECT_EQ(back->postings.payloadSafePoint, ci->postings.payloadIndex);
    EXPECT_STREQ(back->creatorBuild, ci->creatorBuild);
    for (uint32_t i = 0; i < kCIDocCountSlots; ++i)
        EXPECT_EQ(back->counts.counts[i], (i == 5 || i == 8) ? 0u : 1000u + i) << i;
}

TEST(ContentIndexHead, VersionsAndLengthsDecideValidity) {
    Segment s;
    ContentIndexPtr ci = s.create();
    struct Case {
        uint32_t version;
        bool ok;
        const char *message;
    } cases[] = {{94, true, nullptr},
                 {95, true, nullptr},
                 {96, true, nullptr},
                 {93, false, "Invalid version (93) expected (95)"},
                 {97, false, "Invalid version (97) expected (95)"}};
    for (const Case &c : cases) {
        // The writer puts ci->version into the page, which is how a head of another version is
        // made here.
        ci->version = c.version;
        uint8_t page[kCIHeadSize];
        uint8_t *cursor = page;
        indexStoreToBuffer(ci, cursor);
        Segment t;
        ContentIndexPtr back = t.create();
        LogCapture log;
        const uint8_t *in = page;
        EXPECT_EQ(indexRestoreFromBuffer(back, in, 95), c.ok) << c.version;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
    }
    // A version 86 head has no counters 2 and 9; its lengths still agree.
    ci->version = 86;
    // Both slots get a value that the version 86 layout has no room for. They must read back as 0,
    // and the fields after them must still line up.
    ci->counts.counts[2] = ci->counts.counts[9] = 55;
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    Segment t;
    ContentIndexPtr back = t.create();
    const uint8_t *in = page;
    ASSERT_TRUE(indexRestoreFromBuffer(back, in, 86));
    EXPECT_EQ(back->counts.counts[2], 0u);
    EXPECT_EQ(back->counts.counts[9], 0u);
    // A trailing length that differs from the word at 16 fails and leaves version 0.
    ci->version = 95;
    cursor = page;
    indexStoreToBuffer(ci, cursor);
    const uint32_t total = word(page, 16);
    // Only the trailing copy of the length changes; the word at byte 16 keeps the true total, so
    // the comparison of the two is what fails.
    set_word(page, total - 4, total + 1);
    LogCapture log;
    in = page;
    EXPECT_FALSE(indexRestoreFromBuffer(back, in, 95));
    // back was restored successfully just above, so the 0 is written by the failing call. An
    // object whose restore failed does not keep looking like a valid one.
    EXPECT_EQ(back->version, 0u);
    EXPECT_NE(log.text().find("invalid file ("), std::string::npos);
}

TEST(ContentIndexHead, SecondTimeStampZeroTakesTheFirst) {
    Segment s;
    ContentIndexPtr ci = s.create();
    ci->timeStamps[0] = 1234;
    ci->timeStamps[1] = 0;
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    const uint8_t *in = page;
    // Reads into the same object that wrote the page, so the stored 0 is replaced by 1234 during
    // the restore.
    ASSERT_TRUE(indexRestoreFromBuffer(ci, in, 95));
    EXPECT_EQ(ci->timeStamps[1], 1234);
}

// Damaged heads: flipped bytes, cut pages, malformed varints. The reader answers, never crashes.
TEST(ContentIndexHead, CorruptPagesAreRefusedOrReadSafely) {
    Segment s;
    ContentIndexPtr ci = s.create();
    uint8_t good[kCIHeadSize];
    uint8_t *cursor = good;
    indexStoreToBuffer(ci, cursor);
    const uint32_t total = word(good, 16);
    // A fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(31);
    Segment t;
    // One object takes all 3000 restores, so a refused head must also leave it fit for the next
    // attempt.
    ContentIndexPtr back = t.create();
    QuietLog quiet;
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        uint8_t page[kCIHeadSize];
        memcpy(page, good, sizeof page);
        const int flips = 1 + int(rng() % 6);
        // The XOR value is 1 to 255, never 0, so a flip does change its byte. Positions stay below
        // total, because damage in the zero padding would test nothing.
        for (int i = 0; i < flips; ++i) page[rng() % total] ^= uint8_t(1 + rng() % 255);
        // The start can be as late as total - 1 and the run then passes the end of the head by 7
        // bytes. That stays inside the page because total is far below the page size.
        if (round % 7 == 0) memset(page + 20 + rng() % (total - 20), 0xFF, 8);  // long varints
        // The flips may have hit the version word. Putting 95 back gets the page past the version
        // check, so the damage reaches the parsing of the fields.
        set_word(page, 0, 95);
        const uint8_t *in = page;
        if (!indexRestoreFromBuffer(back, in, 95)) ++refused;
    }
    // The number of refusals is not fixed, because a flip inside a plain counter still gives a
    // readable head. The loop mainly proves that the reader returns on such input.
    EXPECT_GT(refused, 0);
    // An all-0xFF body (every varint malformed) with matching length words.
    uint8_t page[kCIHeadSize];
    memset(page, 0xFF, sizeof page);
    set_word(page, 0, 95);
    set_word(page, 16, 4096);
    const uint8_t *in = page;
    EXPECT_FALSE(indexRestoreFromBuffer(back, in, 95));
}

// A synced index has a commit whose shadow copy is still to be made, so it may not be dirtied: the
// call fails and the state stays. From the other three states the index becomes dirty, which is
// state 0.
TEST(ContentIndexHead, MarkDirtyByState) {
    struct Case {
        uint32_t state;
        bool ok;
        uint32_t after;
    } cases[] = {{kIndexShutDownStateClean, true, 0},
                 {kIndexShutDownStateFastFlush, true, 0},
                 {kIndexShutDownStateShadowed, true, 0},
                 {kIndexShutDownStateSynced, false, kIndexShutDownStateSynced}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        ci->shutdownState = c.state;
        QuietLog quiet;
        EXPECT_EQ(indexMarkDirty(ci), c.ok) << std::hex << c.state;
        EXPECT_EQ(ci->shutdownState, c.after);
        if (!c.ok) continue;  // nothing was written
        uint8_t first[16];
        // Reads the state from the file instead of the object. The word at byte 4 must already be
        // 0 on disk, so that an index abandoned after this point is seen as dirty by the next
        // open.
        const int fd = openat(s.dir.fd(), "3.indexHead", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, first, 16, 0), 16);
        close(fd);
        if (c.ok) {
            EXPECT_EQ(word(first, 4), 0u);
        }
    }
}

// ---- Open by state ----

TEST(ContentIndexOpen, StateDecidesTheOpen) {
    struct Case {
        uint32_t state;
        bool opens;
        uint32_t stateAfter;
    } cases[] = {{kIndexShutDownStateDirty, false, 0},
                 {kIndexShutDownStateClean, true, kIndexShutDownStateClean},
                 {kIndexShutDownStateSynced, true, kIndexShutDownStateShadowed},
                 {kIndexShutDownStateShadowed, true, kIndexShutDownStateShadowed},
                 {7, false, 7}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        add_texts(ci, {"alpha beta", "gamma delta", "epsilon"});
        // The full sync provides a complete set of files and a shadow copy, so the state written
        // below is what decides whether the open works.
        ASSERT_EQ(full_sync(ci), 0);
        // A head of the wanted state that claims documents past the merged ones.
        ci->shutdownState = c.state;
        // Three texts got ids 1 to 3, so highestMerged is 3 and the head now claims 6 as its next
        // id.
        ci->payloadCount = ci->highestMerged + 3;
        ASSERT_LE(ci->payloadCount, ci->capacity);
        write_head(ci);
        s.close();
        QuietLog quiet;
        int err = 0;
        ContentIndexPtr opened = s.open(&err);
        EXPECT_EQ(opened != nullptr, c.opens) << std::hex << c.state;
        if (!opened) {
            // A refused open reports -1 through err for the dirty state and for the unknown state
            // 7 alike.
            EXPECT_EQ(err, -1);
            continue;
        }
        // An index left in the synced state is taken on to shadowed by the open itself, and the
        // next line checks that the head on disk followed.
        EXPECT_EQ(opened->shutdownState, c.stateAfter) << std::hex << c.state;
        EXPECT_EQ(head_state(s), c.stateAfter);
        if (c.state == kIndexShutDownStateClean) {
            // The claimed ids above the merged ones are dropped: the next id goes back from 6 to
            // highestMerged + 1 = 4.
            EXPECT_EQ(opened->payloadCount, 4u);
        }
    }
}

TEST(ContentIndexOpen, FastSyncKeepsTheLiveSetAcrossAnOpen) {
    Segment s;
    ContentIndexPtr ci = s.create();
    add_texts(ci, {"kept in memory", "until the next open"});
    uint8_t head[kCIHeadSize];
    // A fast sync writes the live set to the updates file instead of merging it into the trie, so
    // the file must not be empty afterwards.
    ASSERT_EQ(sync_to_commit(ci, kCISyncModeFast, head), 0);
    EXPECT_EQ(ci->shutdownState, kIndexShutDownStateFastFlush);
    EXPECT_GT(s.dir.size_of("3.indexUpdates"), 0);
    // Taken before the close, since the set belongs to the index object that goes away with it.
    const uint32_t terms = TermUpdateSetTermCount(ci->_deltaSet);
    s.close();
    ContentIndexPtr opened = s.open();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(opened->_deltaSet), terms);
    // Two documents and the reserved id 0, so the next id is 3.
    EXPECT_EQ(opened->payloadCount, 3u);
}

TEST(ContentIndexOpen, DamagedUpdatesFileFailsTheOpen) {
    Segment s;
    ContentIndexPtr ci = s.create();
    add_texts(ci, {"some words for the stream"});
    uint8_t head[kCIHeadSize];
    ASSERT_EQ(sync_to_commit(ci, kCISyncModeFast, head), 0);
    s.close();
    // Each round starts from this undamaged copy, so damage does not pile up from one round to the
    // next.
    const std::string good = s.dir.read_text("3.indexUpdates");
    std::mt19937 rng(5);
    QuietLog quiet;
    int refused = 0;
    for (int round = 0; round < 60; ++round) {
        std::string bad = good;
        if (round == 0) {
            bad[0] = 1;  // the legacy tag
        } else if (round % 3 == 0) {
            // Cuts the stream to between 0 and size - 1 bytes, so at least one byte is missing and
            // an empty file is possible too.
            bad.resize(rng() % good.size());
        } else {
            for (int i = 0; i < 4; ++i) bad[rng() % bad.size()] ^= char(1 + rng() % 255);
        }
        ASSERT_TRUE(s.dir.write("3.indexUpdates", bad));
        int err = 0;
        ContentIndexPtr opened = s.open(&err);
        // Random damage may leave a stream that still parses, so an open is allowed to succeed.
        // What has to hold is that a refusal reports -1, and that the changed first byte of round
        // 0 is refused.
        if (!opened) {
            ++refused;
            EXPECT_EQ(err, -1);
        }
        if (round == 0) {
            EXPECT_EQ(opened, nullptr) << "legacy tag";
        }
        s.close();
    }
    EXPECT_GT(refused, 0);
}

TEST(ContentIndexOpen, OverlongTermInTheUpdatesFileIsRefused) {
    // The two lengths sit on either side of the limit: kTrieMaxTermLength itself still opens and
    // one byte more does not.
    struct Case {
        uint32_t length;
        bool opens;
    } cases[] = {{kTrieMaxTermLength, true}, {kTrieMaxTermLength + 1, false}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        add_texts(ci, {"ordinary words"});
        const std::string term(c.length, 'q');
        bool refused = false;
        // The term is pushed straight into the live set, because the document path is not what is
        // tested here. The set lock has to be held for writing around the push.
        _TermUpdateSetLock(ci->_deltaSet, true);
        ASSERT_TRUE(pushPropertyTermWithHash(
            ci->_deltaSet, strHash(term.size(), term.data(), 0), uint32_t(term.size()),
            reinterpret_cast<const uint8_t *>(term.data()), 1, 0, 0, false, &refused));
        _TermUpdateSetUnlock(ci->_deltaSet);
        ASSERT_FALSE(refused);
        uint8_t head[kCIHeadSize];
        // The writer does not check the length: both cases sync without an error, and the overlong
        // term is only refused when the stream is read back.
        ASSERT_EQ(sync_to_commit(ci, kCISyncModeFast, head), 0);
        s.close();
        QuietLog quiet;
        ContentIndexPtr opened = s.open();
        EXPECT_EQ(opened != nullptr, c.opens) << c.length;
        if (opened) {
            // The accepted one flushes into the trie.
            EXPECT_EQ(TermUpdateSetTermCount(opened->_deltaSet) > 0, true);
            // Being accepted by the open is not enough, as the trie has to take a term of the full
            // length too.
            EXPECT_EQ(full_sync(opened), 0);
        }
    }
}

TEST(ContentIndexOpen, SyncStampAboveTheHeadFailsTheOpen) {
    for (const char *file : {"3.indexDirectory", "3.indexCompactDirectory", "3.indexArrays"}) {
        Segment s;
        ContentIndexPtr ci = s.create();
        add_texts(ci, {"stamped words"});
        ASSERT_EQ(full_sync(ci), 0);
        // Read before the close, because ci is no longer usable after it.
        const uint64_t syncCount = ci->syncCount;
        s.close();
        // Control step: the untouched files open, so the failure further down can only come from
        // the changed stamp.
        ASSERT_NE(s.open(), nullptr) << "stamps equal to the head's count";
        s.close();
        // The first 8 bytes of each of these files hold its sync count. One above the head's count
        // means the file is newer than the head, and the two do not belong to the same sync.
        const uint64_t later = syncCount + 1;
        const int fd = openat(s.dir.fd(), file, O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &later, 8, 0), 8);
        close(fd);
        LogCapture log;
        int err = 0;
        EXPECT_EQ(s.open(&err), nullptr) << file;
        EXPECT_EQ(err, -1);
        EXPECT_NE(log.text().find("unexpected sync count"), std::string::npos) << file;
    }
}

TEST(ContentIndexFiles, SizeEstimateAndPinnedDescriptors) {
    Segment s;
    ContentIndexPtr ci = s.create();
    const uint64_t empty = index_calculate_size(ci, false);
    // Ids, groups and their shadow, both heads, both term-id tables twice, the trie twice.
    EXPECT_GE(empty, 4096u + 32768u + 2u * 3277u + 8192u);
    add_texts(ci, {"words that take room in the live set"});
    EXPECT_GT(index_calculate_size(ci, false), empty) << "the live set counts";
    // The same index is measured with both values of the flag, so the difference comes from the
    // flag alone.
    EXPECT_GT(index_calculate_size(ci, true), index_calculate_size(ci, false));
    for (bool compaction : {false, true}) {
        IndexFdInfo *info = IndexFdInfoCreate(ci, compaction);
        ASSERT_NE(info, nullptr);
        int held = 0;
        // Unused slots hold a negative number, so only real descriptors are counted. Both modes
        // must hold the same six.
        for (int fd : info->fds) held += fd >= 0;
        EXPECT_EQ(held, 6) << compaction;
        IndexFdInfoDispose(info);
    }
}

// ---- Document tables ----

TEST(ContentIndexTables, GroupTableSizes) {
    struct Case {
        uint64_t docs, bytes;
    } cases[] = {{4096, 3277}, {5, 4}, {6, 5}, {1, 1}, {8192, 6554}};
    // A code has 6 bits and five of them share a 4-byte word, so the size is docs * 4 / 5 rounded
    // up: 6 documents need 4.8, so 5 bytes, and 8192 need 6553.6, so 6554.
    for (const Case &c : cases) EXPECT_EQ(index_groupsBytes(c.docs), c.bytes) << c.docs;
}

TEST(ContentIndexTables, GroupMapPagesAndCodes) {
    Segment s;
    // The table has to grow beyond 163841 slots because the last case also writes its neighbour,
    // document 163840 + 1.
    ContentIndexPtr ci = s.create();
    while (ci->capacity <= 163841) ASSERT_EQ(indexGrowDocumentPayloads(ci, nullptr, nullptr), 0);
    ci->groupMap = static_cast<uint8_t *>(calloc(index_groupMapBytes(ci->capacity) + 1, 1));
    struct Case {
        uint32_t doc;
        // Each bit of the map stands for one 4096-byte page of the group table, which holds 4096 /
        // 4 * 5 = 20480 documents. Document 20480 is the first of page 1, and 163840 = 8 * 20480
        // is the first of page 8, which is bit 0 of byte 1.
        uint32_t byte, bit;
    } cases[] = {{20479, 0, 0}, {20480, 0, 1}, {163839, 0, 7}, {163840, 1, 0}};
    for (const Case &c : cases) {
        // Cleared for each case, so the comparison below also proves that no other bit of that
        // byte was set.
        memset(ci->groupMap, 0, index_groupMapBytes(ci->capacity) + 1);
        index_setGroupCode(ci, c.doc, 0x25);
        EXPECT_EQ(index_groupCode(ci->groups, c.doc), 0x25u) << c.doc;
        EXPECT_EQ(ci->groupMap[c.byte], 1u << c.bit) << c.doc;
        // Neighbours keep their codes.
        EXPECT_EQ(index_groupCode(ci->groups, c.doc + 1), 0u);
        // 0x3F sets all six bits of the neighbour's code; a shift or mask that is off by one would
        // spill into the code next to it.
        index_setGroupCode(ci, c.doc + 1, 0x3F);
        EXPECT_EQ(index_groupCode(ci->groups, c.doc), 0x25u);
    }
}

TEST(ContentIndexTables, GrowthDoublesToAPowerOfTwo) {
    struct Case {
        // Growth goes to the next power of two and does not simply double: 5000 becomes 8192, not
        // 10000.
        uint32_t capacity, grown;
    } cases[] = {{4096, 8192}, {5000, 8192}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        if (c.capacity != ci->capacity) {
            // The state an open leaves when payloadCount raised the capacity.
            ASSERT_EQ(indexGrowDocumentPayloads(ci, nullptr, nullptr), 0);
            // The tables are grown first and the capacity is then lowered to 5000. The ids file is
            // cut to the matching 40000 bytes, so the next growth has to extend it again.
            ci->capacity = c.capacity;
            ASSERT_EQ(ftruncate(fd_of(ci->idsFile), off_t(c.capacity) * 8), 0);
        }
        ASSERT_EQ(indexGrowDocumentPayloads(ci, nullptr, nullptr), 0);
        EXPECT_EQ(ci->capacity, c.grown);
        EXPECT_EQ(s.dir.size_of("3.indexIds"), off_t(c.grown) * 8);
        EXPECT_EQ(s.dir.size_of("3.indexGroups"), off_t(index_groupsBytes(c.grown)));
        // Writes the last slot, which would fault if the file had grown but the mapping had not.
        ci->oids[c.grown - 1] = 99;  // the whole new table is mapped
        EXPECT_EQ(ci->idsNeedSync, 1);
    }
}

TEST(ContentIndexTables, DeletedDocumentVector) {
    Segment s;
    ContentIndexPtr ci = s.create();
    bit_vector *bv = nullptr;
    // A vector comes back even when nothing is deleted, so the caller does not have to handle a
    // null one.
    EXPECT_EQ(indexCopyDeleteDocIds(ci, true, &bv), 0u);
    EXPECT_EQ(bv->capacity >= 128, true);
    // The caller owns the vector and gives it back in two steps: bit_vector_free for its contents,
    // then delete for the object itself.
    bit_vector_free(bv);
    delete bv;
    ci->payloadCount = 6;
    for (uint32_t d = 1; d < 6; ++d) index_setGroupCode(ci, d, 3);
    // The whole code is not zero here, so a test for a zero code would miss this document. Only
    // the group part below the 0x20 flag decides.
    index_setGroupCode(ci, 2, 0x20);  // flag set, group 0: deleted
    index_setGroupCode(ci, 4, 0);
    EXPECT_EQ(indexCopyDeleteDocIds(ci, true, &bv), 2u);
    for (uint32_t d = 1; d < 6; ++d) EXPECT_EQ(bit_vector_get(bv, d), d == 2 || d == 4) << d;
    bit_vector_free(bv);
    delete bv;
}

// ---- Document updates ----

TEST(ContentIndexUpdates, NewIdsRetireOldOnes) {
    // The second argument is the base added to local ids: local id 1 is reported as 1001. The
    // tables are still indexed by the local id, as oids[1] shows below.
    Segment s(kPrefix, 1000);
    ContentIndexPtr ci = s.create();
    uint64_t id = 0;
    ASSERT_EQ(set_text(ci, 501, "first words", 0, &id), 0);
    EXPECT_EQ(id, 1001u);
    EXPECT_EQ(ci->payloadCount, 2u);
    EXPECT_EQ(ci->oids[1], 501u);
    EXPECT_EQ(index_groupCode(ci->groups, 1), 3u);
    // A content change retires the document and hands out the next id.
    ASSERT_EQ(set_text(ci, 501, "changed words", 1001, &id), 0);
    EXPECT_EQ(id, 1002u);
    EXPECT_EQ(index_groupCode(ci->groups, 1), 0u);
    EXPECT_EQ(ci->deleteCount, 1u);
    // A metadata-only change (both dictionaries, no field 0) keeps the id.
    pt::Obj oldAttrs = pt::fields({{5, pt::str("old")}});
    // The old and new dictionaries differ in field 5 only. As the text in field 0 is not involved,
    // the document keeps id 1002 and the call reports 0, meaning no new id.
    pt::Obj newAttrs = pt::fields({{5, pt::str("new")}});
    const uint64_t path[] = {2, 7};
    EXPECT_EQ(setDocumentAttributes(ci, 2, path, 2, path, 501, 3,
                                    static_cast<TSDictionaryRef>(oldAttrs.get()), newAttrs.get(),
                                    nullptr, 1002, &id, 1, nullptr, nullptr, false),
              0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(ci->payloadCount, 3u);
    // No new value and an empty path only counts the document.
    EXPECT_EQ(setDocumentAttributes(ci, 0, nullptr, 0, nullptr, 777, 3, nullptr, nullptr, nullptr,
                                    0, &id, 1, nullptr, nullptr, false),
              0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(ci->payloadCount, 3u);
}

TEST(ContentIndexUpdates, BadMappingFilesNothing) {
    Segment s;
    ContentIndexPtr ci = s.create();
    uint64_t id = 0;
    ASSERT_EQ(set_text(ci, 501, "owner", 0, &id), 0);
    const uint32_t terms = TermUpdateSetTermCount(ci->_deltaSet);
    QuietLog quiet;
    // Document 1 belongs to 501; 502 claims it, with and without a content change.
    pt::Obj oldAttrs = pt::fields({{5, pt::str("a")}});
    pt::Obj newAttrs = pt::fields({{5, pt::str("intruder words")}});
    // id goes in as the claimed document and is overwritten with 0, so a caller that ignores the
    // error is not left with an id that belongs to another object.
    EXPECT_EQ(set_text(ci, 502, "intruder text", id, &id), kCIBadDocIdMapping);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(setDocumentAttributes(ci, 0, nullptr, 0, nullptr, 502, 3,
                                    static_cast<TSDictionaryRef>(oldAttrs.get()), newAttrs.get(),
                                    nullptr, 1, &id, 1, nullptr, nullptr, false),
              kCIBadDocIdMapping);
    // The mapping is checked before anything is changed: no id was used up, the owner is still
    // 501, and no words of the refused text reached the live set.
    EXPECT_EQ(ci->payloadCount, 2u);
    EXPECT_EQ(ci->oids[1], 501u);
    EXPECT_EQ(TermUpdateSetTermCount(ci->_deltaSet), terms) << "nothing reached the live set";
}

TEST(ContentIndexUpdates, GrowthAtTheLastFreeId) {
    Segment s;
    ContentIndexPtr ci = s.create();
    // Fills the table up to next id 4094, two updates short of the growth.
    for (uint64_t oid = 1; ci->payloadCount < 4094; ++oid)
        ASSERT_EQ(set_value(ci, oid, pt::fields({{5, pt::str("x")}}).get()), 0);
    EXPECT_EQ(ci->capacity, 4096u);
    // This one takes id 4094 and still fits. Growth happens before an id is handed out and only
    // when the next id + 1 reaches the capacity, so it comes with the following update.
    ASSERT_EQ(set_value(ci, 90000, pt::fields({{5, pt::str("y")}}).get()), 0);
    EXPECT_EQ(ci->payloadCount, 4095u);
    EXPECT_EQ(ci->capacity, 4096u);
    ASSERT_EQ(set_value(ci, 90001, pt::fields({{5, pt::str("z")}}).get()), 0);
    EXPECT_EQ(ci->capacity, 8192u) << "4095 + 1 reached the capacity";
    EXPECT_EQ(ci->oids[4095], 90001u);
}

TEST(ContentIndexUpdates, OutOfSpaceRetriesWhileTheProgressCallbackSaysContinue) {
    struct Answer {
        ProgressState state;
        int calls = 0;
    };
    // The lambda captures nothing so that it converts to a plain function pointer; its state
    // travels through the context pointer instead.
    const auto progress = [](void *c) -> ProgressState {
        auto *a = static_cast<Answer *>(c);
        ++a->calls;
        return a->state;
    };
    struct Case {
        ProgressState state;
        bool retry;
    } cases[] = {
        {kProgressContinue, true}, {kProgressShouldCancel, false}, {kProgressShouldExit, false}};
    for (const Case &c : cases) {
        Answer a{c.state};
        // Pairs the callback with its context, since the retry hook receives a single pointer.
        CIProgressOutOfSpace bridge{progress, &a};
        EXPECT_EQ(bool(index_retryOutOfSpace(&bridge)), c.retry) << c.state;
        EXPECT_EQ(a.calls, 1);
    }
    CIProgressOutOfSpace none{nullptr, nullptr};
    // Without a callback nobody can say that it is worth trying again, so the answer is no.
    EXPECT_FALSE(index_retryOutOfSpace(&none));
    // An update that grows the tables hands its callback on; with room, it is never asked.
    Segment s;
    ContentIndexPtr ci = s.create();
    Answer a{kProgressContinue};
    for (uint64_t oid = 1; ci->capacity == 4096; ++oid) {
        uint64_t id = 0;
        const pt::Obj value = pt::fields({{5, pt::str("x")}});
        ASSERT_EQ(setDocumentAttributes(ci, 0, nullptr, 0, nullptr, oid, 3, nullptr, value.get(),
                                        nullptr, 0, &id, 1, progress, &a, false),
                  0);
    }
    EXPECT_EQ(ci->capacity, 8192u);
    // The growth found room on disk. The callback is a question asked when space runs out, not a
    // progress report for each growth.
    EXPECT_EQ(a.calls, 0);
}

TEST(ContentIndexUpdates, DeleteAndReassign) {
    Segment s;
    ContentIndexPtr ci = s.create();
    uint64_t id = 0;
    ASSERT_EQ(set_text(ci, 501, "to delete", 0, &id), 0);
    QuietLog quiet;
    struct Case {
        uint64_t docId, oid;
        bool result;
        // In order: a wrong owner is refused, the real owner deletes, the same delete again
        // succeeds without counting twice, and ids 0 and 50 name no document. deleteCount
        // therefore stays at 1 after the second case.
        uint32_t deleteCount;
    } cases[] = {{id, 999, false, 0},
                 {id, 501, true, 1},
                 {id, 501, true, 1},
                 {0, 501, false, 1},
                 {50, 501, false, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(deleteDocument(ci, c.docId, c.oid), c.result) << c.docId << "/" << c.oid;
        EXPECT_EQ(ci->deleteCount, c.deleteCount);
        // Every way out of deleteDocument, the refusals included, must have released the mutex. It
        // is unlocked at once because the next delete needs it.
        EXPECT_TRUE(ci->oidmutex.try_lock());
        ci->oidmutex.unlock();
    }
    // Reassigning works for a deleted document as well, because it depends on the recorded owner
    // and not on the group code. The second call still names 501, which no longer owns the id, and
    // is refused.
    EXPECT_TRUE(reassignDocument(ci, id, 501, 601));
    EXPECT_EQ(ci->oids[id], 601u);
    EXPECT_FALSE(reassignDocument(ci, id, 501, 701));
}

TEST(ContentIndexUpdates, SplitBitAfterManyDeletes) {
    struct Case {
        uint32_t payloadCount, deleteCount;
        // Both conditions have to hold: more than 10000 ids, and about a quarter of them deleted.
        // 10000 ids with 2600 deletes miss the first, 10001 with 2499 miss the second.
        bool split;
    } cases[] = {{10001, 2501, true}, {10000, 2600, false}, {10001, 2499, false}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        // payloadCount is set by hand below, so the tables must first be large enough to cover it.
        while (ci->capacity <= c.payloadCount)
            ASSERT_EQ(indexGrowDocumentPayloads(ci, nullptr, nullptr), 0);
        // Document 5 needs an owner and a group that is not 0, otherwise the delete would not
        // count as a new one.
        ci->oids[5] = 55;
        index_setGroupCode(ci, 5, 1);
        ci->payloadCount = c.payloadCount;
        // One below the wanted count, because the split bit is decided inside the delete that
        // reaches it.
        ci->deleteCount = c.deleteCount - 1;
        ASSERT_TRUE(deleteDocument(ci, 5, 55));
        EXPECT_EQ((ci->splitState & 0x2) != 0, c.split) << c.payloadCount << "/" << c.deleteCount;
    }
}

// ---- Flush decisions ----

TEST(ContentIndexFlush, LimitsScaleWithMemory) {
    constexpr uint64_t G = 1ull << 30, MiB = 1ull << 20;
    struct Case {
        uint64_t memory;
        bool aggressive;
        uint32_t level, pressure;
        uint64_t terms, positions, termInfo;
    } cases[] = {
        {8 * G, false, 0, 0, 2949120, 64 * MiB, 256 * MiB},
        {8 * G, true, 0, 0, 2949120 / 4, 16 * MiB, 64 * MiB},
        {8 * G, false, 5, 0, 2949120, 4 * MiB, 16 * MiB},  // level 5 is level 4
        {8 * G, false, 4, 0, 2949120, 4 * MiB, 16 * MiB},
        {8 * G, false, 2, 51, 2949120, 4 * MiB, 16 * MiB},  // pressure divides by 16 in all
        {8 * G, true, 2, 51, 2949120 / 4, 1 * MiB, 4 * MiB},
        {256 * MiB, false, 0, 0, 92160, 2 * MiB, 8 * MiB},
    };
    // All limits scale with memory: 256 MiB is 1/32 of 8 GiB and 2949120 / 32 = 92160. Aggressive
    // takes a quarter of each. Level and pressure shrink only positions and term info, at most by
    // 16: 64 MiB becomes 4 MiB, while terms stays the same.
    for (const Case &c : cases) {
        index_setMemoryPressureForTesting(c.pressure);
        const CIFlushLimits l = index_flushLimits(c.memory, c.aggressive, c.level);
        EXPECT_EQ(l.terms, c.terms) << c.memory << " " << c.level;
        EXPECT_EQ(l.positions, c.positions) << c.memory << " " << c.level;
        EXPECT_EQ(l.termInfo, c.termInfo) << c.memory << " " << c.level;
    }
    // The override outlives this test, so it is handed back to the host's reading for the tests
    // that follow.
    index_setMemoryPressureForTesting(kCIHostMemoryPressure);
}

TEST(ContentIndexFlush, DeleteRuleWithoutMemoryPressure) {
    // A fixed size keeps the memory limits out of reach, so the delete rule alone gives the answer
    // on any machine.
    index_setPhysicalMemoryForTesting(8ull << 30);
    struct Case {
        uint32_t payloadCount, deleteCount;
        bool flush;
    } cases[] = {{12, 11, true},
                 {12, 10, false},
                 {1, 0, false},
                 // 32-bit products would wrap here and answer wrongly.
                 {900000000, 800000000, true}};
    for (const Case &c : cases) {
        Segment s;
        ContentIndexPtr ci = s.create();
        ci->payloadCount = c.payloadCount;
        ci->deleteCount = c.deleteCount;
        EXPECT_EQ(index_ShouldFlushCache(ci, false, 0), c.flush)
            << c.payloadCount << "/" << c.deleteCount;
        // 900000000 is far beyond the 4096 slots the tables really have, so the made-up count is
        // taken back before the segment goes away.
        ci->payloadCount = 1;
    }
    index_setPhysicalMemoryForTesting(0);
}

TEST(ContentIndexFlush, FullFlushWritesTheFilesAndAnEmptySet) {
    Segment s;
    ContentIndexPtr ci = s.create();
    Model m;
    m.add(ci, 1, "rivers run");
    m.add(ci, 2, "rivers bend");
    ASSERT_EQ(full_flush(ci), 0);
    EXPECT_EQ(ci->highestMerged, 2u);
    // The set that was merged is gone and an empty one has taken its place; a leftover old set
    // would mean that the flush did not finish.
    EXPECT_EQ(ci->_oldSet, nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(ci->_deltaSet), 0u);
    EXPECT_GT(s.dir.size_of("3.indexUpdates"), 0);
    m.check(ci, "after a flush");
    // A read-only index refuses with 1.
    ci->openedReadOnly = 1;
    QuietLog quiet;
    EXPECT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 1);
    // Reset so that the segment is closed as the writable index it really is.
    ci->openedReadOnly = 0;
}

TEST(ContentIndexFlush, PositionsOnlyFlushKeepsTermsLiveAndLinksItsRecords) {
    // With 8 GiB the small sets here stay far below the limits, so each flush between batches
    // writes positions only.
    index_setPhysicalMemoryForTesting(8ull << 30);
    const std::vector<std::vector<std::string>> batches = {
        {"amber river amber stone", "river delta"},
        {"stone amber bridge", "delta river river bridge amber"},
        {"late amber arrival", "river"},
    };
    // a writes positions out between batches and keeps its set across a fast sync and an open;
    // b only ever merges whole sets. Both must end with the same positions for every term.
    Segment a, b;
    ASSERT_NE(a.create(), nullptr);
    ASSERT_NE(b.create(), nullptr);
    Model m;
    for (size_t batch = 0; batch < batches.size(); ++batch) {
        for (const std::string &text : batches[batch]) {
            m.add(a.ci, 100 + a.ci->payloadCount, text);
            add_texts(b.ci, {text});
        }
        // The last batch stays in memory, so the final sync has to join positions that were
        // already written out with positions that are still live.
        if (batch == batches.size() - 1) break;
        const uint32_t terms = TermUpdateSetTermCount(a.ci->_deltaSet);
        const uint64_t below = a.ci->positions.payloadIndex;
        {
            LogCapture log(LOG_STORE, kKILogInfo);
            ASSERT_EQ(index_FlushCache(a.ci, false, nullptr, nullptr), 0);
            EXPECT_TRUE(log.contains("Flushed Positions")) << log.text();
        }
        // The positions payload grows downwards, so a smaller index means that records were added.
        EXPECT_LT(a.ci->positions.payloadIndex, below) << "records were written";
        EXPECT_EQ(TermUpdateSetTermCount(a.ci->_deltaSet), terms) << "terms stay in memory";
        EXPECT_EQ(a.ci->highestMerged, 0u) << "nothing was merged";
        EXPECT_EQ(postings_of(a.ci, *m.seen.begin()), std::set<uint32_t>{});
        // The reopen comes after the first batch, so the later batches have to link to record
        // offsets that were read back from the updates file and not kept in memory.
        if (batch == 0) {
            uint8_t head[kCIHeadSize];
            ASSERT_EQ(sync_to_commit(a.ci, kCISyncModeFast, head), 0);
            a.close();
            ASSERT_NE(a.open(), nullptr) << "the set comes back with its record offsets";
        }
    }
    ASSERT_EQ(full_sync(a.ci), 0);
    ASSERT_EQ(full_sync(b.ci), 0);
    m.check(a.ci, "after the sync");
    size_t withPositions = 0;
    for (const std::string &t : m.seen) {
        const TermPositions got = positions_of(a.ci, t);
        EXPECT_EQ(got, positions_of(b.ci, t)) << "term of " << t.size() << " bytes";
        // Two empty results also compare equal. Counting the terms that do have positions keeps
        // the comparison from passing without having tested anything.
        withPositions += !got.empty();
    }
    EXPECT_GT(withPositions, 5u);
    index_setPhysicalMemoryForTesting(0);
}

TEST(ContentIndexFlush, FailedPositionsFlushInvalidatesTheIndexAndStopsSyncs) {
    index_setPhysicalMemoryForTesting(8ull << 30);
    Segment s;
    ContentIndexPtr ci = s.create();
    std::vector<std::string> texts;
    // Each text adds two position-bearing terms of its own and three that all documents share,
    // which gives the flush plenty of records to write.
    for (int i = 0; i < 300; ++i)
        texts.push_back("word" + std::to_string(i) + " shared text number " + std::to_string(i));
    add_texts(ci, texts);
    // The records need more than the first window, and the file may not grow.
    const off_t size = s.dir.size_of("3.indexPositions");
    ASSERT_GT(size, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process could not raise it again afterwards.
    const rlimit capped{rlim_t(size), saved.rlim_max};
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error that the flush can handle.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    int r = 0;
    {
        LogCapture log(LOG_CI, kKILogError);
        r = index_FlushCache(ci, false, nullptr, nullptr);
        EXPECT_TRUE(log.contains("marking invalid")) << log.text();
    }
    // The limit applies to the whole process, so it is lifted before the results are checked;
    // files written later would otherwise fail as well.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_NE(r, 0);
    EXPECT_EQ(ci->syncState, kCISyncStatePositionsFailed);
    EXPECT_EQ(ci->valid, 0);
    QuietLog quiet;
    // The failure is remembered in syncState, so a sync is refused even though the file could grow
    // again by now.
    EXPECT_NE(indexPrepareForSync(ci, 0, nullptr, nullptr), 0) << "no later sync runs";
    index_setPhysicalMemoryForTesting(0);
}

TEST(ContentIndexFlush, FullFlushWhenTheSetIsTooLargeOrHasNoPositions) {
    struct Case {
        const char *what;
        uint64_t memory;
        bool text;  // a text value (positions) or a property value (none)
        bool positionsOnly;
    } cases[] = {
        {"small set with positions", 8ull << 30, true, true},
        {"set without positions", 8ull << 30, false, false},
        {"term info above memory / 32", 1ull << 20, true, false},
    };
    for (const Case &c : cases) {
        index_setPhysicalMemoryForTesting(c.memory);
        Segment s;
        ContentIndexPtr ci = s.create();
        // Field 0 is the text of a document and records word positions, while field 5 is a
        // property and records none. That leaves the second case with nothing for a positions-only
        // flush to write.
        const pt::Obj value = c.text ? pt::fields({{0, pt::str("quiet harbor lights")}})
                                     : pt::fields({{5, pt::str("label")}});
        ASSERT_EQ(set_value(ci, 7, value.get()), 0);
        const uint64_t below = ci->positions.payloadIndex;
        ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0) << c.what;
        EXPECT_EQ(ci->highestMerged == 0, c.positionsOnly) << c.what;
        EXPECT_EQ(TermUpdateSetTermCount(ci->_deltaSet) != 0, c.positionsOnly) << c.what;
        if (c.positionsOnly) {
            EXPECT_LT(ci->positions.payloadIndex, below) << c.what;
        }
    }
    index_setPhysicalMemoryForTesting(0);
}

// ---- Sync, shadow, recovery ----

TEST(ContentIndexSync, FullSyncShadowsAndReopens) {
    Segment s;
    ContentIndexPtr ci = s.create();
    Model m;
    m.add(ci, 11, "one fish two fish");
    m.add(ci, 12, "red fish blue fish");
    ASSERT_EQ(full_sync(ci), 0);
    EXPECT_EQ(ci->shutdownState, kIndexShutDownStateShadowed);
    // The full sync merged the live set into the trie, so there is nothing left for the updates
    // file to hold.
    EXPECT_EQ(s.dir.size_of("3.indexUpdates"), 0);
    s.close();
    ContentIndexPtr opened = s.open();
    ASSERT_NE(opened, nullptr);
    m.check(opened, "after reopen");
    // The shadow copy opens read-only and holds the same postings.
    s.close();
    int err = 0;
    // This index is not the segment's own, so the test has to free it itself.
    ContentIndexPtr shadow = openIndexShadow(s.dir.fd(), "3.", 0, "test", false, false, &err, 95);
    ASSERT_NE(shadow, nullptr) << err;
    EXPECT_EQ(shadow->openedFromShadow, 1);
    // A shadow copy has no live set, so the postings checked below can only come from its files.
    EXPECT_EQ(shadow->_deltaSet, nullptr);
    m.check(shadow, "shadow copy");
    freeIndex(shadow);
}

TEST(ContentIndexSync, RecoveryReturnsToTheLastShadow) {
    Segment s;
    ContentIndexPtr ci = s.create();
    Model m;
    m.add(ci, 11, "kept after recovery");
    ASSERT_EQ(full_sync(ci), 0);
    // The model is copied before the second document is added: later follows the live index, while
    // m keeps what the last shadow holds and what recovery must bring back.
    Model later = m;
    later.add(ci, 12, "lost words");
    // A flush and sync that never commits: the head stays dirty.
    ASSERT_EQ(prepare_and_perform(ci, 0), 0);
    s.close();
    QuietLog quiet;
    // The files were changed after the head was marked dirty, so the live index can no longer be
    // opened and recovery has to come first.
    EXPECT_EQ(s.open(), nullptr);
    ASSERT_TRUE(recoverIndex(s.dir.fd(), "3.", false, nullptr, 95));
    EXPECT_EQ(head_state(s), kIndexShutDownStateClean);
    ContentIndexPtr opened = s.open();
    ASSERT_NE(opened, nullptr);
    // The document added after the shadow copy is gone together with its id: one document, next id
    // 2.
    EXPECT_EQ(opened->payloadCount, 2u);
    m.check(opened, "recovered");
}

TEST(ContentIndexSync, RefusalsAndFailures) {
    Segment s;
    ContentIndexPtr ci = s.create();
    uint8_t head[kCIHeadSize];
    QuietLog quiet;
    ci->syncState = kCISyncStatePositionsFailed;
    EXPECT_EQ(indexPrepareForSync(ci, 0, nullptr, nullptr), -1);
    LogCapture log;
    // Prepare and commit each check the state, so a commit reached without a successful prepare is
    // refused as well.
    EXPECT_EQ(indexCommitSync(ci, head, 0, nullptr), -1);
    EXPECT_NE(log.text().find("can't commit 3."), std::string::npos);
    // Back to normal, as the full sync below has to succeed to produce a shadow head.
    ci->syncState = kCISyncStateNormal;
    // A shadow head still at version 1 is refused by recovery.
    ASSERT_EQ(full_sync(ci), 0);
    s.close();
    uint8_t page[kCIHeadSize];
    const int fd = openat(s.dir.fd(), "3.shadowIndexHead", O_RDWR);
    ASSERT_EQ(pread(fd, page, sizeof page, 0), ssize_t(sizeof page));
    // Only the version word is changed. Recovery has to check the shadow head before it copies
    // anything over the live files.
    set_word(page, 0, 1);
    ASSERT_EQ(pwrite(fd, page, sizeof page, 0), ssize_t(sizeof page));
    close(fd);
    EXPECT_FALSE(recoverIndex(s.dir.fd(), "3.", false, nullptr, 95));
    EXPECT_NE(log.text().find("Invalid version (1) expected (95)"), std::string::npos);
    // The shadow of a head in state 2 does not open.
    int err = 0;
    Segment t;
    ContentIndexPtr live = t.create();
    ASSERT_EQ(sync_to_commit(live, kCISyncModeFast, head), 0);
    // Puts a fast-flushed live head in the shadow's place. Its state says that part of the index
    // is only in the updates file, which a shadow does not have.
    ASSERT_TRUE(copy_in(t, "3.indexHead", "3.shadowIndexHead"));
    EXPECT_EQ(openIndexShadow(t.dir.fd(), "3.", 0, "test", false, false, &err, 95), nullptr);
}

TEST(ContentIndexSync, CountsMoveOutOfTheObjectAndTheHead) {
    Segment s;
    ContentIndexPtr ci = s.create();
    for (uint32_t i = 0; i < kCIDocCountSlots; ++i) ci->counts.counts[i] = i + 1;
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    CIDocCounts total{};
    total.counts[0] = 100;
    // The counts are added to total and then zeroed in the object and in the page, so that they
    // are not handed over twice: slot 0 gives 100 + 1 and slot 12 gives 0 + 13.
    index_update_count_info(ci, page, &total);
    EXPECT_EQ(total.counts[0], 101u);
    EXPECT_EQ(total.counts[12], 13u);
    for (uint64_t c : ci->counts.counts) EXPECT_EQ(c, 0u);
    Segment t;
    ContentIndexPtr back = t.create();
    const uint8_t *in = page;
    // The page was rewritten in place and still has to pass the version and length checks, with
    // the other fields unchanged.
    ASSERT_TRUE(indexRestoreFromBuffer(back, in, 95));
    for (uint64_t c : back->counts.counts) EXPECT_EQ(c, 0u);
    EXPECT_EQ(back->payloadCount, ci->payloadCount);
}

TEST(ContentIndexSync, VerificationFindsABadTermRecord) {
    Segment s;
    ContentIndexPtr ci = s.create();
    add_texts(ci, {"verify these words", "and these"});
    ASSERT_EQ(full_sync(ci), 0);
    // Control step: the term walk, mode 0x1, passes on the intact index, so the later failure
    // comes from the changed records.
    EXPECT_EQ(index_verify(ci, 0x1, nullptr), 0);
    // Point the terms' records past the end of the postings payload.
    ASSERT_GT(ci->postings.termIds.termIdCount, 2u);
    for (TermId t = 1; t < ci->postings.termIds.termIdCount; ++t)
        ASSERT_TRUE(termIdStoreSetOffset(&ci->postings.termIds, t, ci->postings.payloadSize + 8));
    LogCapture log;
    EXPECT_EQ(index_verify(ci, 0x1, nullptr), -1);
    EXPECT_NE(log.text().find("invalid posting offset"), std::string::npos);
    EXPECT_NE(log.text().find("3. error walking terms"), std::string::npos);
    KICancelFlag cancel(1);
    EXPECT_EQ(index_verify(ci, 0x1, &cancel), -1);
    // The records are still damaged, but without the term walk nobody looks at them.
    EXPECT_EQ(index_verify(ci, 0x0, nullptr), 0) << "mode without the term walk";
}

TEST(ContentIndexSync, CanceledShadowLeavesTheIndexValid) {
    Segment s;
    ContentIndexPtr ci = s.create();
    add_texts(ci, {"words to shadow"});
    ASSERT_EQ(full_sync(ci), 0);
    // Gives the second sync something new, so the shadow step has work left when it is canceled.
    add_texts(ci, {"more words"});
    uint8_t head[kCIHeadSize];
    // Stops after the commit and leaves the shadow step to the test, which needs to pass its own
    // cancel flag.
    ASSERT_EQ(sync_to_commit(ci, 0, head), 0);
    KICancelFlag cancel(1);
    QuietLog quiet;
    EXPECT_EQ(indexShadowFiles(ci, head, &cancel), kKICanceledError);
    EXPECT_EQ(ci->valid, 1) << "a canceled shadow copy is no damage";
    // The same head can be used again: a canceled copy is simply repeated and then committed.
    EXPECT_EQ(indexShadowFiles(ci, head, nullptr), 0);
    EXPECT_EQ(indexCommitShadow(ci, head), 0);
}

// An index of one synced document whose updates are then disabled; NULL when the sync fails.
ContentIndexPtr synced_then_disabled(Segment &s, Model &m) {
    ContentIndexPtr ci = s.create();
    m.add(ci, 5, "frozen words stay");
    if (full_sync(ci) != 0) return nullptr;
    // Disabled only after the sync, so the index is not frozen yet and the next shadow copy is the
    // one that has to do it.
    indexDisableUpdates(ci);
    return ci;
}

// A writer of the set (a directory move holds the set lock while it waits for the trie's, which
// the sync holds shared) never keeps a freezing sync waiting: the sync leaves the index unfrozen
// and the next one freezes it.
TEST(ContentIndexSync, AFreezingSyncDoesNotWaitBehindAWriterOfTheSet) {
    Segment s;
    Model m;
    ContentIndexPtr ci = synced_then_disabled(s, m);
    ASSERT_NE(ci, nullptr);
    uint8_t head[kCIHeadSize];
    ASSERT_EQ(sync_to_commit(ci, 0, head), 0);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, synced = false, timedOut = false;
    std::thread writer([&] {
        // The set lock is taken before held is announced, so the sync on the main thread cannot
        // start while the set is still free.
        _CISetLockWrite(ci);
        std::unique_lock<std::mutex> lock(mu);
        held = true;
        cv.notify_all();
        // The wait is limited so that a sync which does block gets the lock after 30 seconds and
        // the test fails with timedOut instead of hanging.
        timedOut = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return synced; });
        lock.unlock();
        _CISetLockUnlock(ci);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return held; });
    }
    const int r = indexShadowFiles(ci, head, nullptr);
    {
        std::lock_guard<std::mutex> lock(mu);
        synced = true;
    }
    cv.notify_all();
    // Joined before the next ASSERT, because a fatal failure returns from the test, and destroying
    // a thread that has not been joined ends the process.
    writer.join();
    ASSERT_EQ(r, 0);
    ASSERT_EQ(indexCommitShadow(ci, head), 0);
    EXPECT_FALSE(timedOut) << "the sync waited for the writer";
    // The sync succeeded without the set lock and therefore skipped the freeze. Nothing is lost,
    // as the full sync below finds the lock free and freezes the index.
    EXPECT_EQ(ci->flags & kIndexFlagFrozen, 0u);
    ASSERT_EQ(full_sync(ci), 0);
    EXPECT_EQ(ci->flags & kIndexFlagFrozen, kIndexFlagFrozen);
    EXPECT_EQ(ci->_deltaSet, nullptr);
    s.close();
}

TEST(ContentIndexSync, DisabledUpdatesFreezeAtTheShadowCopy) {
    Segment s;
    Model m;
    ContentIndexPtr ci = synced_then_disabled(s, m);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->flags & kIndexFlagUpdatesDisabled, kIndexFlagUpdatesDisabled);
    ASSERT_EQ(full_sync(ci), 0);
    EXPECT_EQ(ci->flags & kIndexFlagFrozen, kIndexFlagFrozen);
    EXPECT_EQ(ci->_deltaSet, nullptr);
    // A frozen index no longer changes, so the shadow copies of these files have been removed.
    EXPECT_FALSE(s.dir.exists("3.shadowIndexTermIds"));
    EXPECT_FALSE(s.dir.exists("3.shadowIndexArrays"));
    // The ids file is cut from 4096 slots to the two in use, the reserved slot 0 and document 1,
    // at 8 bytes each.
    EXPECT_EQ(s.dir.size_of("3.indexIds"), 16);
    TSMutableArrayRef names = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    ASSERT_TRUE(_CIAppendFileNamesForSerialization(ci, names));
    EXPECT_EQ(TSArrayGetCount(names), 10);  // frozen, not compacted
    TSRelease(names);
    s.close();
    ContentIndexPtr opened = s.open();
    ASSERT_NE(opened, nullptr);
    // The frozen state is kept in the files: a new open does not make the index writable again,
    // while its postings stay readable.
    EXPECT_FALSE(_CIWritable(opened));
    m.check(opened, "frozen");
}

}  // namespace
