// Opening a store's content indexes: every result, recovery from the shadow copies, a recovery
// that fails part-way through the live list, the library-version rebuild rule, and heads that are
// truncated or damaged.
#include <dirent.h>
#include <sys/stat.h>

#include <random>

#include "ContentIndexFrontTestUtil.h"

namespace {

using namespace citest;

// A store with one numbered and `lives` live indexes holding documents, fully synced.
void make_synced_store(Store &s, uint32_t lives) {
    s.create();
    add_docs(s.sync.indexes[0], 3, "numbered");
    add_docs(s.live.indexes[0], 2, "live");
    for (uint32_t i = 1; i < lives; ++i) add_docs(s.add_live(), 2 + int(i), "more");
    // These asserts leave the helper, not the calling test. Both generations at 1 show that the
    // one sync was committed and also copied to the shadows, which the recovery cases need.
    ASSERT_EQ(s.sync_all(), 0);
    ASSERT_EQ(s.info.cleanGeneration, 1u);
    ASSERT_EQ(s.info.shadowedGeneration, 1u);
}

TEST(ContentIndexOpenBulk, NewStoreCreatesTheFirstPairOrAsksForARebuild) {
    {
        Store s;
        s.create();
        ASSERT_EQ(s.sync.count, 1u);
        ASSERT_EQ(s.live.count, 1u);
        EXPECT_STREQ(s.sync.indexes[0]->prefix, "0.");
        EXPECT_STREQ(s.live.indexes[0]->prefix, "live.0.");
        EXPECT_EQ(s.sync.indexes[0]->transactionId, 1u);
        EXPECT_EQ(s.live.indexes[0]->transactionId, 2u);
        EXPECT_FALSE(_CIHasDocIDPositions(s.sync.indexes[0]));
        EXPECT_TRUE(_CIHasDocIDPositions(s.live.indexes[0]));
    }
    // This store has meta info but no indexes. The open returns the failure code with a message
    // that begins with "success:", and resets the stamp from 1 to 0.
    Store s;
    ASSERT_EQ(CIMetaInfoCreate(s.fd(), &s.info, kCICompatibilityCurrent, false), 0);
    uint64_t stamp = 1, last = 1;
    EXPECT_EQ(
        _CIOpenBulk(&s.info, nullptr, &s.sync, &s.live, kTrustAndRecover, nullptr, &stamp, &last),
        kCIOpenBulkFailed);
    EXPECT_EQ(error_text(), "success: no data in index, rebuilding");
    EXPECT_EQ(s.sync.count + s.live.count, 0u);
    EXPECT_EQ(stamp, 0u);
}

TEST(ContentIndexOpenBulk, ResultsByHeadStateAndFlags) {
    struct Case {
        const char *what;
        uint32_t headOfSync;  // written into "0." before the open (0xFFFFFFFF: left)
        int flags;
        int result;
        const char *errorText;  // for -1
    };
    // The state is written into the head of "0." alone while both live heads stay clean, so one
    // head decides the result for the whole store. With untouched heads, leaving out the trust
    // flag turns Clean into Recovered.
    const Case cases[] = {
        {"clean heads", 0xFFFFFFFF, kTrustAndRecover, kCIOpenBulkClean, nullptr},
        {"heads not trusted", 0xFFFFFFFF, kCIBulkOpenRecover, kCIOpenBulkRecovered, nullptr},
        {"shadow pending", kIndexShutDownStateSynced, kTrustAndRecover, kCIOpenBulkShadowPending,
         nullptr},
        {"state 1 is clean", kIndexShutDownStateClean, kTrustAndRecover, kCIOpenBulkClean, nullptr},
        {"one dirty head", kIndexShutDownStateDirty, kTrustAndRecover, kCIOpenBulkRecovered,
         nullptr},
        {"unknown state", 0x12345678, kTrustAndRecover, kCIOpenBulkRecovered, nullptr},
        {"dirty, recovery refused", kIndexShutDownStateDirty, kCIBulkOpenTrustHeads,
         kCIOpenBulkFailed, "needs recovery"},
        {"read-only from the shadows", kIndexShutDownStateDirty,
         kTrustAndRecover | kCIBulkOpenReadOnly, kCIOpenBulkRecovered, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        make_synced_store(s, 2);
        // Taken before the drop, this is the end of the last live index's id range. The reopened
        // index has to end at the same id, whether it came from its own head or from the shadow
        // copies.
        const uint64_t liveMax = s.live.indexes[1]->base + s.live.indexes[1]->payloadCount;
        s.drop();
        if (c.headOfSync != 0xFFFFFFFF) {
            ASSERT_EQ(indexUpdateHeader(s.fd(), "0.", kCIIndexVersion, c.headOfSync), 0);
        }
        ASSERT_EQ(s.open(c.flags), c.result);
        if (c.result == kCIOpenBulkFailed) {
            EXPECT_EQ(error_text(), c.errorText);
            EXPECT_EQ(s.sync.count + s.live.count, 0u);
            continue;
        }
        ASSERT_EQ(s.sync.count, 1u);
        ASSERT_EQ(s.live.count, 2u);
        EXPECT_EQ(s.live.indexes[1]->base + s.live.indexes[1]->payloadCount, liveMax);
        EXPECT_EQ(s.sync.indexes[0]->payloadCount, 4u);  // ids 1-3 and the next
        EXPECT_EQ(bool(s.sync.indexes[0]->openedReadOnly), bool(c.flags & kCIBulkOpenReadOnly));
    }
}

TEST(ContentIndexOpenBulk, RefusalsBeforeAnyIndexIsOpened) {
    // The store on disk is clean and would open with these flags, so each refusal comes from the
    // argument changed for that call.
    Store s;
    make_synced_store(s, 1);
    s.drop();
    uint64_t stamp = 7, last = 7;
    KICancelFlag cancel(1);
    EXPECT_EQ(
        _CIOpenBulk(&s.info, nullptr, &s.sync, &s.live, kTrustAndRecover, &cancel, &stamp, &last),
        kCIOpenBulkFailed);
    EXPECT_EQ(error_text(), "open canceled");

    CIMetaInfo none;
    CIMetaInfoInit(&none);
    EXPECT_EQ(
        _CIOpenBulk(&none, nullptr, &s.sync, &s.live, kTrustAndRecover, nullptr, &stamp, &last),
        kCIOpenBulkFailed);
    EXPECT_EQ(error_text(), "No meta info");

    CIMetaInfo bad = s.info;
    // The shadow generation may equal the clean one but not pass it: here clean is 1 and shadowed
    // becomes 2.
    bad.shadowedGeneration = bad.cleanGeneration + 1;
    EXPECT_EQ(
        _CIOpenBulk(&bad, nullptr, &s.sync, &s.live, kTrustAndRecover, nullptr, &stamp, &last),
        kCIOpenBulkFailed);
    EXPECT_EQ(error_text(), "invalid meta info");
    EXPECT_EQ(s.sync.count + s.live.count, 0u);
}

TEST(ContentIndexOpenBulk, CountsAreSummedOverTheOpenedIndexes) {
    Store s;
    make_synced_store(s, 2);
    s.drop();
    ASSERT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
    CIDocCounts counts;
    // Filled with 0xFF so that the open has to set the totals itself: adding to what the caller
    // passed in would not give the expected sums.
    memset(&counts, 0xFF, sizeof counts);
    s.drop();
    uint64_t stamp = 0, last = 0;
    ASSERT_EQ(
        _CIOpenBulk(&s.info, &counts, &s.sync, &s.live, kTrustAndRecover, nullptr, &stamp, &last),
        kCIOpenBulkClean);
    CIDocCounts expected{};
    for (const CIBulkList *l : {&s.sync, &s.live})
        for (uint32_t i = 0; i < l->count; ++i)
            for (uint32_t k = 0; k < kCIDocCountSlots; ++k)
                expected.counts[k] += l->indexes[i]->counts.counts[k];
    EXPECT_EQ(memcmp(&counts, &expected, sizeof counts), 0);
}

// Recovery of live.2. fails (its postings are gone): the sync list and live.0., live.1. stay,
// the files of live.2. to live.4. go, and the meta info counts what is left.
TEST(ContentIndexOpenBulk, FailureInTheLiveListKeepsWhatRecoveredBefore) {
    Store s;
    make_synced_store(s, 5);
    const uint64_t lastValid = s.live.indexes[1]->base + s.live.indexes[1]->payloadCount;
    s.drop();
    ASSERT_EQ(unlinkat(s.fd(), "live.2.indexPostings", 0), 0);
    uint64_t last = 0;
    // Without the trust flag even clean heads go through recovery, which then meets the missing
    // postings. The result is Recovered although three of five live indexes are lost; the lower
    // last id shows the loss.
    ASSERT_EQ(s.open(kCIBulkOpenRecover, &last), kCIOpenBulkRecovered);
    EXPECT_EQ(s.sync.count, 1u);
    ASSERT_EQ(s.live.count, 2u);
    EXPECT_STREQ(s.live.indexes[1]->prefix, "live.1.");
    EXPECT_EQ(last, lastValid);
    // live.3. and live.4. were undamaged, yet they go too: the live list is kept up to the first
    // failure and nothing after it.
    for (const char *gone : {"live.2.indexHead", "live.3.indexHead", "live.4.indexHead",
                             "live.3.shadowIndexHead", "live.4.indexPostings"})
        EXPECT_FALSE(s.at->exists(gone)) << gone;
    EXPECT_TRUE(s.at->exists("live.1.indexHead"));
    EXPECT_EQ(s.info.cleanScanCount, 1u);
    EXPECT_EQ(s.info.shadowScanCount, 1u);
    EXPECT_EQ(s.info.cleanLiveCount, 2u);
    EXPECT_EQ(s.info.shadowLiveCount, 2u);
}

TEST(ContentIndexOpenBulk, FailureInTheSyncListFailsTheWholeOpen) {
    Store s;
    make_synced_store(s, 2);
    s.drop();
    ASSERT_EQ(unlinkat(s.fd(), "0.indexPostings", 0), 0);
    // The same damage costs more here: a sync index that cannot be recovered fails the open and no
    // live index stays open, though the live files remain on disk.
    EXPECT_EQ(s.open(kCIBulkOpenRecover), kCIOpenBulkFailed);
    EXPECT_EQ(error_text(), "recover index error");
    EXPECT_EQ(s.sync.count + s.live.count, 0u);
    EXPECT_TRUE(s.at->exists("live.1.indexHead"));
}

TEST(ContentIndexOpenBulk, RebuildRuleForOneIndex) {
    struct Case {
        const char *creator, *writer;
        bool before;  // the flag carried in
        bool stop, after;
    };
    // The creator's number decides first. From 400 to just below 482 it sets the flag; from 482 on
    // it clears the flag and stops the search. Below 400 the writer's number is tested the same
    // way, so "399.9" with "482" stops and with "450" marks. When neither decides, the flag keeps
    // the value carried in. A creator without a number does not fall back to the writer.
    const Case cases[] = {
        {"450.1", "", false, false, true},    {"481.9", "", false, false, true},
        {"482", "", true, true, false},       {"482.0 (x)", "", true, true, false},
        {"400", "", false, false, true},      {"399.9", "482", true, true, false},
        {"399.9", "450", false, false, true}, {"12", "", true, false, true},
        {"12", "abc", false, false, false},   {"KestrumIndex-1", "482", true, false, true},
        {"", "482", false, false, false},
    };
    for (const Case &c : cases) {
        bool rebuild = c.before;
        EXPECT_EQ(ci_rebuildIndexCheck(c.creator, c.writer, &rebuild), c.stop)
            << c.creator << " / " << c.writer;
        EXPECT_EQ(rebuild, c.after) << c.creator << " / " << c.writer;
    }
}

TEST(ContentIndexOpenBulk, OldCreatorVersionRebuildsUnlessANewerIndexFollows) {
    struct Case {
        const char *library;
        const char *creators[3];  // 0., live.0., live.1.
        int flags;
        int result;
    };
    // In the second row the 482 of live.0. clears the mark and ends the search, so the 450.1 on
    // its other side cannot set it again. In the third row one numbered creator is enough, since
    // the others leave the flag alone. The same old creators force no rebuild with library 481,
    // with the check switched off or in a read-only open.
    const Case cases[] = {
        {"482.1", {"450.1", "450.1", "450.1"}, 0, kCIOpenBulkFailed},
        {"482.1", {"450.1", "482", "450.1"}, 0, kCIOpenBulkClean},
        {"482.1", {"no number", "450.1", "no"}, 0, kCIOpenBulkFailed},
        {"482.1", {"450.1", "450.1", "450.1"}, kCIBulkOpenNoRebuildCheck, kCIOpenBulkClean},
        {"482.1", {"450.1", "450.1", "450.1"}, kCIBulkOpenReadOnly, kCIOpenBulkClean},
        {"481", {"450.1", "450.1", "450.1"}, 0, kCIOpenBulkClean},
        {"", {"450.1", "450.1", "450.1"}, 0, kCIOpenBulkClean},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        Store s;
        make_synced_store(s, 2);
        ContentIndexPtr all[] = {s.sync.indexes[0], s.live.indexes[0], s.live.indexes[1]};
        for (int i = 0; i < 3; ++i)
            snprintf(all[i]->creatorBuild, sizeof all[i]->creatorBuild, "%s", c.creators[i]);
        // The creator strings were changed in memory alone; the forced sync writes them into the
        // heads that the next open reads.
        ASSERT_EQ(s.sync_all(kCISyncForced), 0);
        s.drop();
        ci_setLibraryVersionForTesting(c.library);
        const int r = s.open(kTrustAndRecover | c.flags);
        // The override is not tied to a store, so it is taken back before the result is checked
        // and cannot reach a later test.
        ci_setLibraryVersionForTesting(nullptr);
        EXPECT_EQ(r, c.result);
        if (r == kCIOpenBulkFailed) {
            EXPECT_EQ(error_text(), "success: intentionally rebuilding the index");
            EXPECT_EQ(s.sync.count + s.live.count, 0u);
        }
    }
}

// Heads cut short or with bytes changed: the open recovers from the shadows or fails, never
// crashes, and never leaves an index open after a failure.
TEST(ContentIndexOpenBulk, DamagedHeadsRecoverOrFail) {
    Store base;
    make_synced_store(base, 2);
    base.drop();
    const kitest::Bytes head = base.at->read("live.1.indexHead");
    ASSERT_EQ(head.size(), kCIHeadSize);
    std::mt19937 random(32);
    for (int round = 0; round < 40; ++round) {
        kitest::ScratchDir dir{"ci-front-fuzz"};
        base.at->copy_to(dir);
        kitest::Bytes bytes = head;
        if (round < 8) {
            // The first eight rounds set the length to 0, 513, 1026, 1536, 2049, 2562, 3072 and
            // 3585 bytes, so the cut falls on a 512-byte boundary or one or two bytes past it.
            bytes.resize(size_t(round) * 512 + (round % 3));
        } else {
            const int flips = 1 + int(random() % 8);
            // The mask runs from 1 to 255 and is never 0, so each step changes the byte it hits.
            for (int f = 0; f < flips; ++f) bytes[random() % 256] ^= uint8_t(1 + random() % 255);
        }
        ASSERT_TRUE(dir.write("live.1.indexHead", bytes));
        Store s(&dir);
        const int r = s.open(kTrustAndRecover);
        SCOPED_TRACE(round);
        EXPECT_TRUE(r == kCIOpenBulkFailed || r == kCIOpenBulkClean || r == kCIOpenBulkRecovered ||
                    r == kCIOpenBulkShadowPending);
        if (r == kCIOpenBulkFailed) {
            EXPECT_EQ(s.sync.count + s.live.count, 0u);
        }
        if (r != kCIOpenBulkFailed) {
            // One sync and two live indexes: an open that succeeds has to keep live.1., not
            // shorten the list to get past its damaged head.
            EXPECT_EQ(s.live.count + s.sync.count, 3u);
        }
    }
}

TEST(ContentIndexOpenBulk, VersionForDirectoryAndShutdownStates) {
    Store s;
    EXPECT_EQ(_CIGetVersionForDirectory(s.fd()), -1);
    // The explicit length keeps the zero byte in the view. Two bytes are too few for a version, so
    // the answer is the same as with no file.
    ASSERT_TRUE(s.at->write("0.indexHead", std::string_view("\x5f\0", 2)));
    EXPECT_EQ(_CIGetVersionForDirectory(s.fd()), -1);
    s.create();
    ASSERT_EQ(s.sync_all(), 0);
    EXPECT_EQ(_CIGetVersionForDirectory(s.fd()), kCIIndexVersion);

    struct Case {
        uint32_t word;
        int state;
    };
    // A word that is none of the named states, such as 0x77, counts as dirty, in line with the
    // open, which recovers on an unknown state.
    const Case cases[] = {{kIndexShutDownStateClean, 4},     {kIndexShutDownStateShadowed, 4},
                          {kIndexShutDownStateFastFlush, 2}, {kIndexShutDownStateSynced, 3},
                          {kIndexShutDownStateDirty, 1},     {0x77, 1}};
    ContentIndexPtr ci = s.sync.indexes[0];
    for (const Case &c : cases) {
        ci->shutdownState = c.word;
        EXPECT_EQ(_CIGetShutdownState(ci), c.state) << std::hex << c.word;
    }
}

TEST(ContentIndexOpenBulk, WriteProbeLeavesNothingBehind) {
    kitest::ScratchDir dir{"ci-probe"};
    EXPECT_TRUE(ci_directoryWritable(dir.fd()));
    // closedir closes the descriptor it was given, so the listing uses a duplicate. That shares
    // its read position with the original, hence the rewind.
    DIR *d = fdopendir(dup(dir.fd()));
    ASSERT_NE(d, nullptr);
    rewinddir(d);
    int entries = 0;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
    // Made after the count so as not to disturb it; the probe must also refuse a valid descriptor
    // that is not a directory.
    const int file = openat(dir.fd(), "plain", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(ci_directoryWritable(file));
    EXPECT_FALSE(ci_directoryWritable(-1));
    ::close(file);
}

}  // namespace
