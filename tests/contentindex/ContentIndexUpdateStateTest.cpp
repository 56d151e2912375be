// Moving an unopened index's head to a requested state, and the in-place rewrite of a head's state
// word that it is built on.
#include "ContentIndexFrontTestUtil.h"

namespace {

using namespace citest;

// A synced store whose indexes are closed again.
void closed_store(Store &s) {
    // Both a live and a numbered index get documents before the sync, so either prefix has files
    // to work on. The drop closes the indexes, since the state calls work on the files of an
    // unopened index.
    s.create();
    add_docs(s.live.indexes[0], 2);
    add_docs(s.sync.indexes[0], 1);
    ASSERT_EQ(s.sync_all(), 0);
    s.drop();
}

// Each row runs once per prefix on a fresh store, because the call rewrites the head that the next
// row would start from.
TEST(ContentIndexUpdateState, RequestedStatesReachTheirTableRow) {
    struct Case {
        uint8_t requested;
        uint32_t startState;  // written first (0xFFFFFFFF: as synced)
        int result;
        uint8_t reached;
        uint32_t headAfter;
    };
    constexpr uint32_t kAsSynced = 0xFFFFFFFF;
    // The reached state need not echo the request: 1 and 3 both end at 4, while 0 and 5 return
    // success, report 0 and leave the head dirty.
    const Case cases[] = {
        {0, kIndexShutDownStateDirty, 0, 0, kIndexShutDownStateDirty},
        {5, kIndexShutDownStateDirty, 0, 0, kIndexShutDownStateDirty},
        {1, kIndexShutDownStateDirty, 0, 4, kIndexShutDownStateShadowed},
        {2, kAsSynced, 0, 2, kIndexShutDownStateFastFlush},
        {3, kIndexShutDownStateDirty, 0, 4, kIndexShutDownStateShadowed},
        {4, kIndexShutDownStateDirty, 0, 4, kIndexShutDownStateShadowed},
        {4, kAsSynced, 0, 4, kIndexShutDownStateShadowed},
    };
    for (const bool live : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.requested) + (live ? " live" : " numbered"));
            Store s;
            closed_store(s);
            const std::string prefix = live ? "live.0." : "0.";
            if (c.startState != kAsSynced) {
                ASSERT_EQ(indexUpdateHeader(s.fd(), prefix.c_str(), kCIIndexVersion, c.startState),
                          0);
            }
            // A full shadow copy (3) rewrites the shadows.
            if (c.requested == 3) {
                // Emptying the file first means the size check below passes for request 3 only if
                // the call wrote the groups again.
                ASSERT_TRUE(s.at->truncate(prefix + "shadowIndexGroups", 0));
            }
            // No row expects 99, so a call that leaves the output unset fails the comparison.
            uint8_t reached = 99;
            EXPECT_EQ(
                _CIUpdateState(s.fd(), kCIIndexVersion, false, live, 0, c.requested, &reached),
                c.result);
            EXPECT_EQ(reached, c.reached);
            EXPECT_EQ(head_state_of(s.fd(), prefix), c.headAfter);
            EXPECT_GT(s.at->size_of(prefix + "shadowIndexGroups"), 0);
            // Reaching 4 must also yield files that open as bulk clean, not just the right state
            // word.
            if (c.reached == 4) {
                EXPECT_EQ(s.open(kTrustAndRecover), kCIOpenBulkClean);
            }
        }
    }
}

TEST(ContentIndexUpdateState, FailuresReportZero) {
    struct Case {
        const char *what;
        int32_t askVersion;
        int32_t storedVersion;  // written into the head (0: left)
        uint8_t requested;
        int result;
    };
    const Case cases[] = {
        {"legacy head", kCIIndexVersion, 63, 4, EINVAL},
        {"legacy head, recover", kCIIndexVersion, 63, 1, EINVAL},
        {"older current head accepted", kCIIndexVersion, 94, 4, 0},
        {"asked for legacy", 63, 0, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        closed_store(s);
        // The version is the first four bytes of the head, written directly here so that the state
        // word at offset 4 stays as synced.
        if (c.storedVersion) {
            const int fd = openat(s.fd(), "0.indexHead", O_RDWR);
            ASSERT_EQ(pwrite(fd, &c.storedVersion, 4, 0), 4);
            ::close(fd);
        }
        uint8_t reached = 99;
        EXPECT_EQ(_CIUpdateState(s.fd(), c.askVersion, false, false, 0, c.requested, &reached),
                  c.result);
        // An error must report 0 in place of the requested state: the legacy rows expect 0, the
        // row with version 94 expects 4 and the last row 2.
        EXPECT_EQ(reached, c.result ? 0 : (c.requested == 2 ? 2 : 4));
    }
    Store s;
    closed_store(s);
    uint8_t reached = 99;
    // No live index 7 was created, so its head cannot be found.
    EXPECT_EQ(_CIUpdateState(s.fd(), kCIIndexVersion, false, true, 7, 4, &reached), ENOENT);
    EXPECT_EQ(reached, 0);
    // Recovery needs the shadow head.
    ASSERT_EQ(unlinkat(s.fd(), "0.shadowIndexHead", 0), 0);
    EXPECT_EQ(_CIUpdateState(s.fd(), kCIIndexVersion, false, false, 0, 1, &reached), -1);
    EXPECT_EQ(reached, 0);
}

TEST(ContentIndexUpdateState, HeaderRewriteTouchesOnlyTheStateAndVersionWords) {
    Store s;
    closed_store(s);
    const kitest::Bytes before = s.at->read("0.indexHead");
    ASSERT_EQ(indexUpdateHeader(s.fd(), "0.", kCIIndexVersion, kIndexShutDownStateShadowed), 0);
    EXPECT_EQ(s.at->read("0.indexHead"), before);  // same state: nothing written
    ASSERT_EQ(indexUpdateHeader(s.fd(), "0.", kCIIndexVersion, kIndexShutDownStateFastFlush), 0);
    kitest::Bytes after = s.at->read("0.indexHead");
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(head_state_of(s.fd(), "0."), kIndexShutDownStateFastFlush);
    // Putting the old state word back over bytes 4 to 7 makes the whole-file comparison prove that
    // no other byte changed.
    memcpy(after.data() + 4, before.data() + 4, 4);
    EXPECT_EQ(after, before);
    // A short head is an error, not a write.
    for (off_t size : {off_t(0), off_t(7), off_t(kCIHeadSize - 1)}) {
        // Length 7 cuts the state word short; one byte under the full size holds both words and
        // must still be refused. The size check catches a write that extends the file, as a state
        // word written into the empty file would make it 8 bytes long.
        ASSERT_TRUE(s.at->truncate("live.0.indexHead", size));
        EXPECT_NE(indexUpdateHeader(s.fd(), "live.0.", kCIIndexVersion, 2), 0) << size;
        EXPECT_EQ(s.at->size_of("live.0.indexHead"), size);
    }
}

}  // namespace
