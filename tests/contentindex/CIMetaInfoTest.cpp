// The "indexState" meta info: kinds and versions both ways, the checks of a read, refusing an
// existing file, the lock between two holders, and damaged files of every length.
#include "contentindex/CIMetaInfo.h"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "support/ScratchDir.h"
#include "support/TestLog.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

// Packs each value low byte first, so the expected bytes do not depend on the host's byte order: 3
// becomes 03 00 00 00, and seven values make the 28 bytes of a whole record.
Bytes words(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// Each case goes through create, sync and close on one record, then through a read into a fresh
// record, so the values checked at the end can only have come from the file.
TEST(CIMetaInfo, CreateWritesTheKindOfEachCompatibility) {
    struct Case {
        CICompatibilityVersion compatibility;
        uint32_t kind;
        // The read derives the version from the kind word, so a file created with kind 2 comes
        // back as 63.
        int versionAfterRead;
    };
    const Case cases[] = {{kCICompatibilityLegacy, 2, 63},
                          {kCICompatibilityCurrent, 3, 95},
                          {kCICompatibility96, 5, 96}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compatibility);
        ScratchDir dir;
        CIMetaInfo info;
        CIMetaInfoInit(&info);
        ASSERT_EQ(CIMetaInfoCreate(dir.fd(), &info, c.compatibility, true), 0);
        // A complete record is on disk as soon as the create returns: the kind, then six zero
        // words.
        EXPECT_EQ(dir.read("indexState"), words({c.kind, 0, 0, 0, 0, 0, 0}));
        // The words after the kind follow the order of these assignments, which is why the
        // expected image reads 7, 6, 3, 1, 2, 1.
        info.cleanGeneration = 7;
        info.shadowedGeneration = 6;
        info.cleanScanCount = 3;
        info.cleanLiveCount = 1;
        info.shadowScanCount = 2;
        info.shadowLiveCount = 1;
        ASSERT_EQ(CIMetaInfoSync(&info), 0);
        CIMetaInfoClose(&info);
        EXPECT_EQ(dir.read("indexState"), words({c.kind, 7, 6, 3, 1, 2, 1}));

        CIMetaInfo back;
        CIMetaInfoInit(&back);
        ASSERT_EQ(CIMetaInfoOpenAndLock(dir.fd(), true, &back), 0);
        // The same version is passed in every case, yet files of the lower kinds must still read
        // with success and report their own version rather than the one passed in.
        ASSERT_EQ(CIMetaInfoRead(&back, kCICompatibility96), 0);
        EXPECT_EQ(back.version, c.versionAfterRead);
        EXPECT_EQ(back.cleanGeneration, 7u);
        EXPECT_EQ(back.shadowedGeneration, 6u);
        EXPECT_EQ(back.cleanScanCount, 3u);
        EXPECT_EQ(back.shadowLiveCount, 1u);
        CIMetaInfoClose(&back);
    }
}

TEST(CIMetaInfo, ReadRefusesWhatItCannotTrust) {
    struct Case {
        const char *what;
        Bytes file;
        int result;
        int version;  // after the read (0: untouched)
    };
    // Seven words are 28 bytes, so dropping one leaves 27. The kind and the generations at the
    // front are acceptable, which leaves the length as the reason for the refusal.
    Bytes shortFile = words({3, 1, 1, 0, 0, 0, 0});
    shortFile.pop_back();
    // The kind 2 row has equal generations (2 and 2) and is accepted, while the last row has 3
    // above 2 and is refused, so the pair fixes the boundary at shadowed <= clean.
    const Case cases[] = {
        {"kind 3 reads as 95", words({3, 2, 1, 0, 0, 0, 0}), 0, 95},
        {"kind 4 reads as 95", words({4, 2, 1, 0, 0, 0, 0}), 0, 95},
        {"kind 5 reads as 96", words({5, 2, 1, 0, 0, 0, 0}), 0, 96},
        {"kind 2 reads as 63", words({2, 2, 2, 0, 0, 0, 0}), 0, 63},
        {"27 bytes", shortFile, -1, 0},
        {"empty", {}, -1, 0},
        {"kind 1", words({1, 0, 0, 0, 0, 0, 0}), -1, 0},
        {"kind 6", words({6, 0, 0, 0, 0, 0, 0}), -1, 0},
        {"shadowed above clean", words({3, 2, 3, 0, 0, 0, 0}), -1, 0},
    };
    // The capture spans the whole loop. The check after it needs the message from at least one
    // refused file and does not tie it to a particular case.
    kitest::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_TRUE(dir.write("indexState", c.file));
        CIMetaInfo info;
        CIMetaInfoInit(&info);
        // Opening succeeds even for the empty file, because judging the content is left to the
        // read.
        ASSERT_EQ(CIMetaInfoOpenAndLock(dir.fd(), false, &info), 0);
        // None of these values occurs in a case's file, so a read that stored some fields before
        // refusing would be noticed.
        info.cleanGeneration = 41;
        info.shadowedGeneration = 40;
        info.cleanScanCount = 39;
        EXPECT_EQ(CIMetaInfoRead(&info, kCICompatibilityCurrent), c.result);
        EXPECT_EQ(info.version, c.version);
        if (c.result != 0) {
            EXPECT_EQ(info.cleanGeneration, 41u) << "a refused file leaves the record as it was";
            EXPECT_EQ(info.shadowedGeneration, 40u);
            EXPECT_EQ(info.cleanScanCount, 39u);
        }
        CIMetaInfoClose(&info);
        EXPECT_EQ(dir.read("indexState"), c.file) << "a read changes nothing";
    }
    EXPECT_TRUE(log.contains("invalid generation file, resetting"));
}

// The last argument of the create decides what happens to an existing file: true refuses it, false
// replaces its content.
TEST(CIMetaInfo, CreateOverAnExistingFileRefusesOrRewrites) {
    ScratchDir dir;
    const Bytes old = words({3, 9, 9, 4, 4, 4, 4});
    ASSERT_TRUE(dir.write("indexState", old));
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    {
        kitest::LogCapture log;
        EXPECT_EQ(CIMetaInfoCreate(dir.fd(), &info, kCICompatibilityCurrent, true), -1);
        EXPECT_TRUE(log.contains("Tried to create index when index already existed"));
    }
    // A refusal leaves the old bytes alone and no open file in the record, so the same record can
    // go straight into the next create without another init.
    EXPECT_EQ(dir.read("indexState"), old);
    EXPECT_EQ(info.file, nullptr);
    ASSERT_EQ(CIMetaInfoCreate(dir.fd(), &info, kCICompatibilityCurrent, false), 0);
    EXPECT_EQ(dir.read("indexState"), words({3, 0, 0, 0, 0, 0, 0}))
        << "truncated and rewritten from the record, not from the old file";
    CIMetaInfoClose(&info);
    CIMetaInfoClose(&info);  // closing twice is harmless
}

TEST(CIMetaInfo, AWritableHolderLocksTheFile) {
    ScratchDir dir;
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    ASSERT_EQ(CIMetaInfoCreate(dir.fd(), &info, kCICompatibilityCurrent, false), 0);
    // An flock belongs to the open file description, not to the process. This separate open
    // therefore conflicts with the meta info's lock although both live in one process.
    const int probe = openat(dir.fd(), "indexState", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // LOCK_NB turns a conflict into an immediate error; without it this call would wait for a lock
    // that the same thread has yet to release.
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "held by the meta info";
    CIMetaInfoClose(&info);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "released by the close";
    (void)flock(probe, LOCK_UN);
    // A read-only holder takes no lock.
    ASSERT_EQ(CIMetaInfoOpenAndLock(dir.fd(), true, &info), 0);
    // A shared lock would refuse this exclusive request too, so success shows that the read-only
    // open took neither kind.
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    CIMetaInfoClose(&info);
    close(probe);
}

// The pid of a process blocked on an flock of the file at inode (from /proc/locks), or 0.
pid_t blocked_locker(ino_t inode) {
    FILE *f = fopen("/proc/locks", "r");
    if (!f) return 0;
    char line[256];
    pid_t found = 0;
    // The colon and the space delimit the number, so inode 12 matches ":12 " but neither ":112 "
    // nor ":123 ".
    const std::string tail = ":" + std::to_string(inode) + " ";
    while (!found && fgets(line, sizeof line, f)) {
        std::string s(line);
        // The arrow marks a waiting request. Lines without it are locks already held, such as the
        // first writer's own.
        if (s.find("->") == std::string::npos || s.find("FLOCK") == std::string::npos) continue;
        if (s.find(tail) == std::string::npos) continue;
        // "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"
        std::istringstream in(s.substr(s.find("->") + 2));
        std::string kind, mode, access;
        in >> kind >> mode >> access >> found;
    }
    fclose(f);
    return found;
}

TEST(CIMetaInfo, ASecondWriterProcessWaitsForTheFirstAndAReaderDoesNot) {
    ScratchDir dir;
    CIMetaInfo first;
    CIMetaInfoInit(&first);
    ASSERT_EQ(CIMetaInfoCreate(dir.fd(), &first, kCICompatibilityCurrent, false), 0);
    // The inode number is what identifies the file in /proc/locks, where no path is given.
    struct stat st;
    ASSERT_EQ(fstatat(dir.fd(), "indexState", &st, 0), 0);

    // A read-only process opens at once while the writer holds the file.
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        CIMetaInfo info;
        CIMetaInfoInit(&info);
        const int r = CIMetaInfoOpenAndLock(dir.fd(), true, &info);
        // The result travels in the exit status, since an expectation failing in the child would
        // not reach the parent's test report. _exit also skips destructors, so the child does not
        // tear down its copy of the scratch directory.
        _exit(r == 0 && CIMetaInfoRead(&info, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A second writer blocks in the lock until the first closes, then reads what it wrote.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(pipeFds[0]);
        kitest::QuietLog quiet;
        CIMetaInfo info;
        CIMetaInfoInit(&info);
        // Stays 0 if the open or the read fails, so the parent receives a value other than 12
        // instead of waiting for nothing.
        uint32_t seen = 0;
        if (CIMetaInfoOpenAndLock(dir.fd(), false, &info) == 0 && CIMetaInfoRead(&info, 1) == 0)
            seen = info.cleanGeneration;
        (void)!write(pipeFds[1], &seen, sizeof seen);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file on the pipe
    // instead of a read that never returns.
    close(pipeFds[1]);
    while (blocked_locker(st.st_ino) != writer) usleep(1000);
    // Written only once the child is known to be blocked, so a child that reports 12 must have
    // waited for the lock.
    first.cleanGeneration = 12;
    ASSERT_EQ(_CIMetaInfoSync(&first, false), 0);
    // The child inherited the first holder's descriptor, which shares the same lock. Closing the
    // parent's copy would not free it, so the child's progress depends on an explicit unlock in
    // the close.
    CIMetaInfoClose(&first);
    uint32_t seen = 0;
    EXPECT_EQ(read(pipeFds[0], &seen, sizeof seen), ssize_t(sizeof seen));
    EXPECT_EQ(seen, 12u) << "the second writer ran only after the first closed";
    close(pipeFds[0]);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
}

TEST(CIMetaInfo, MissingFileAndClosedRecordFailCleanly) {
    ScratchDir dir;
    CIMetaInfo info;
    CIMetaInfoInit(&info);
    // The record is initialised but has no file open, which must give an error rather than a read.
    EXPECT_EQ(CIMetaInfoRead(&info, 1), -1);
    // Even a writable open does not create the file; the checks below confirm that neither the
    // record nor the directory changed.
    EXPECT_EQ(CIMetaInfoOpenAndLock(dir.fd(), false, &info), -1);
    EXPECT_EQ(info.file, nullptr);
    EXPECT_EQ(info.descriptor, -1);
    EXPECT_FALSE(dir.exists("indexState"));
    CIDocCounts counts{};
    EXPECT_FALSE(CIDocCountsNonEmpty(&counts));
    // One non-zero slot is enough, and it need not be the first.
    counts.counts[12] = 1;
    EXPECT_TRUE(CIDocCountsNonEmpty(&counts));
}

TEST(CIMetaInfo, DamagedFilesNeverCrashTheReader) {
    // The fixed seed makes every run produce the same 300 files, so a failing round can be
    // repeated.
    std::mt19937 rng(35);
    kitest::QuietLog quiet;
    ScratchDir dir;
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 0 to 39 and so fall on both sides of the 28 bytes a record needs.
        Bytes file(rng() % 40);
        for (uint8_t &b : file) b = uint8_t(rng());
        // Four random bytes would hardly ever form an accepted kind. Every third round with room
        // for it gets one from 2 to 5, so the length and generation checks behind the kind are
        // reached as well.
        if (round % 3 == 0 && file.size() >= 4)
            file[0] = uint8_t(2 + rng() % 4), file[1] = 0, file[2] = 0, file[3] = 0;
        ASSERT_TRUE(dir.write("indexState", file));
        CIMetaInfo info;
        CIMetaInfoInit(&info);
        ASSERT_EQ(CIMetaInfoOpenAndLock(dir.fd(), false, &info), 0);
        const int r = CIMetaInfoRead(&info, 1);
        // Success is not predicted for a given file. What is checked is that an accepted one was
        // long enough and left a known version and ordered generations.
        if (r == 0) {
            EXPECT_GE(file.size(), 28u);
            EXPECT_TRUE(info.version == 63 || info.version == 95 || info.version == 96);
            EXPECT_LE(info.shadowedGeneration, info.cleanGeneration);
        } else {
            EXPECT_EQ(r, -1);
        }
        CIMetaInfoClose(&info);
        EXPECT_EQ(dir.read("indexState"), file);
    }
}

}  // namespace
