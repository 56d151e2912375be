// Crash-state records: the crash-rate rule, foreign and byte-swapped records, corrupt and cut-short
// files, the private copy of read-only volumes, and a writer killed while appending.
#include "base/CrashState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ScratchDir.h"

namespace {

using kitest::ScratchDir;

// Fills a crash-state file in an index directory and checks the verdict, 1 for crashing too often
// and 0 otherwise. Records come from the real writers or from record(), which builds the same
// bytes by hand so that old, foreign, swapped and damaged ones can be forged. The verdict depends
// on each record's age and on its path, which must be that of the checked directory. For read-only
// volumes the file lives in a private directory, chosen through a process-wide variable that tests
// must reset. Child processes do the mounting and the interrupted writing.
constexpr char kName[] = "qvs64-crash-state";

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// Appends the value's bytes as they lie in memory. On a little-endian machine 0x401000 comes out
// as 00 10 40 00 00 00 00 00, and swapped as 00 00 00 00 00 40 10 00.
void put64(std::string &out, uint64_t v, bool swapped) {
    if (swapped) v = __builtin_bswap64(v);
    out.append(reinterpret_cast<const char *>(&v), 8);
}

// One record as a writer of either byte order lays it down.
std::string record(const std::string &path, int64_t time, bool compacting = false,
                   bool swapped = false, uint64_t length = 0) {
    std::string out = swapped ? "CR64" : "46RC";
    // The length counts what follows the 12-byte head of signature and length: four 8-byte fields,
    // the path and its NUL, so 33 plus the path, and one more for the mark. A path of ten
    // characters gives 43, or 44 when compacting. A nonzero argument replaces this value, to forge
    // a length that does not fit the bytes.
    if (length == 0) length = 33 + path.size() + (compacting ? 1 : 0);
    put64(out, length, swapped);
    put64(out, 0x401000, swapped);    // pc
    put64(out, 0xdead0000, swapped);  // address
    put64(out, 1, swapped);           // exception type
    put64(out, static_cast<uint64_t>(time), swapped);
    if (compacting) out += '+';
    out += path;
    out += '\0';
    return out;
}

struct RateCase {
    const char *what;
    std::vector<int64_t> ages;  // seconds before now, one record each
    bool compacting;
    bool longWindow;
    int bad;
};

TEST(CrashState, CrashRateRule) {
    // Some rows are meant to be read in pairs. Ages 2000 and 1000 give 1 with the compacting mark
    // and 0 without it, and seven crashes in a day give 1 where six give 0.
    const RateCase cases[] = {
        {"two crashes 30 s apart, short window", {60, 30}, false, false, 1},
        {"900 s apart is below the rate", {1000, 100}, false, true, 0},
        {"the older one is outside the short window", {1000, 100}, false, false, 0},
        {"a single crash is never bad by rate", {30}, false, false, 0},
        {"the same time twice is an infinite rate", {200, 200}, false, false, 1},
        {"seven in a day, hours apart",
         {3600, 7200, 10800, 14400, 18000, 21600, 25200},
         false,
         false,
         1},
        {"six in a day are not enough", {3600, 7200, 10800, 14400, 18000, 21600}, false, false, 0},
        {"compaction crashes 1000 s apart", {2000, 1000}, true, false, 1},
        {"the same without the compacting mark", {2000, 1000}, false, false, 0},
        {"future records count for nothing", {-100, -50}, false, false, 0},
    };
    for (const auto &c : cases) {
        // Writes append to the file, so each row needs a fresh directory or the records of earlier
        // rows would count too.
        ScratchDir d;
        for (int64_t age : c.ages)
            write_out_crash_state(0x1000, 0x2000, 1, now() - age, d.fd(), c.compacting);
        int64_t last = -2;
        EXPECT_EQ(check_crash_state(d.fd(), false, c.longWindow, &last), c.bad) << c.what;
        // This is the last record in file order, not the newest crash: in the row of seven it is
        // 25200 seconds old while the newest is 3600. The 600 seconds of slack allow for a slow
        // run.
        EXPECT_GE(last, c.ages.back()) << c.what;  // the age of the last record read
        EXPECT_LT(last, c.ages.back() + 600) << c.what;
        EXPECT_TRUE(d.exists(kName)) << c.what;  // a readable file is kept
    }
}

TEST(CrashState, TouchRecordLayout) {
    ScratchDir d;
    int64_t none = 0;
    EXPECT_EQ(check_crash_state(d.fd(), false, false, &none), 0);  // no file: no crashes
    EXPECT_EQ(none, -1);
    const int64_t before = now();
    touch_crash_state(d.fd());
    const int64_t after = now();

    int fd = openat(d.fd(), kName, O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(read(fd, bytes.data(), bytes.size()), st.st_size);
    close(fd);
    // 12 bytes of head, 32 of fields, then the path and its NUL. Without a mark the path starts at
    // offset 44.
    ASSERT_EQ(bytes.size(), 12 + 33 + d.path().size());
    EXPECT_EQ(bytes.substr(0, 4), "46RC");
    uint64_t f[5];
    // Copied out because offset 4 is not aligned for 8-byte reads. The values are length, pc,
    // address, exception type and time.
    std::memcpy(f, bytes.data() + 4, sizeof f);
    EXPECT_EQ(f[0], 33 + d.path().size());
    EXPECT_EQ(f[1], 0u);  // no pc, address or type in a touch record
    EXPECT_EQ(f[2], 0u);
    EXPECT_EQ(f[3], 0u);
    EXPECT_GE(static_cast<int64_t>(f[4]), before);
    EXPECT_LE(static_cast<int64_t>(f[4]), after);
    EXPECT_EQ(std::string(bytes.data() + 44), d.path());
}

// A fault record during a compaction: every field in order, "+" at 44, then the path and NUL.
TEST(CrashState, FaultRecordLayout) {
    ScratchDir d;
    const int64_t t = now() - 100;
    write_out_crash_state(0x401000, 0xdead0000, 1, t, d.fd(), true);
    int fd = openat(d.fd(), kName, O_RDONLY);
    ASSERT_GE(fd, 0);
    // One byte more than the record needs, so a file that is too long makes the read return more
    // than expected. The spare byte is dropped before the comparison.
    std::string bytes(12 + 34 + d.path().size() + 1, '\0');
    EXPECT_EQ(read(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size() - 1));
    close(fd);
    bytes.pop_back();
    EXPECT_EQ(bytes, record(d.path(), t, true));
    EXPECT_EQ(bytes[44], '+');
}

TEST(CrashState, ByteSwappedAndForeignRecords) {
    ScratchDir d;
    const std::string me = d.path();
    // Records of another index in the same file are skipped; the two swapped ones are ours.
    d.write(kName, record("/elsewhere/index", now() - 60) + record("/elsewhere/index", now() - 30) +
                       record(me, now() - 60, false, true) + record(me, now() - 30, false, true));
    EXPECT_EQ(check_crash_state(d.fd(), false, false, nullptr), 1);

    // Three recent crashes are in the file, but only one carries this directory's path, and a
    // single crash is not bad by rate.
    d.write(kName, record("/elsewhere/index", now() - 60) + record("/elsewhere/index", now() - 30) +
                       record(me, now() - 60));
    EXPECT_EQ(check_crash_state(d.fd(), false, false, nullptr), 0);
    EXPECT_TRUE(d.exists(kName));
}

// One damaged file with the verdict it should give and whether the check should remove it.
struct CorruptCase {
    const char *what;
    std::string bytes;
    int bad;
    bool deleted;
};

TEST(CrashState, CorruptAndCutShortFiles) {
    ScratchDir d;
    const std::string me = d.path();
    // These two are enough for a verdict of 1 by themselves. A 0 with them present shows that the
    // whole file was rejected, and a 1 that only the damaged tail was ignored.
    const std::string twoCrashes = record(me, now() - 60) + record(me, now() - 30);
    const std::string third = record(me, now() - 10);
    const CorruptCase cases[] = {
        {"length above 4096", twoCrashes + record(me, now() - 5, false, false, 5000), 0, true},
        {"unknown signature", "XXXX" + twoCrashes.substr(4), 0, true},
        {"length too small for the fields", record(me, now() - 5, false, false, 20), 0, true},
        {"path without terminator",
         [&] {
             std::string r = record(me, now() - 5);
             // The terminator is overwritten and not removed, so the length still fits and the
             // missing NUL is the only damage.
             r.back() = 'x';
             return r;
         }(),
         0, true},
        {"cut inside the signature", twoCrashes + "46", 0, true},
        {"last record cut short", twoCrashes + third.substr(0, third.size() - 7), 1, false},
        {"last record cut after its length", twoCrashes + third.substr(0, 12), 1, false},
        {"empty file", "", 0, false},
    };
    for (const auto &c : cases) {
        d.write(kName, c.bytes);
        EXPECT_EQ(check_crash_state(d.fd(), false, false, nullptr), c.bad) << c.what;
        EXPECT_EQ(!d.exists(kName), c.deleted) << c.what;
    }
}

// Each round makes one to six random edits to a valid file: overwriting a byte, cutting the end
// off or inserting a byte. The right verdict is not known, so the test only asks for 0 or 1 and a
// process that survives. The fixed seed gives the same random numbers on each run.
TEST(CrashState, CorruptFilesNeverCrashTheCheck) {
    ScratchDir d;
    const std::string me = d.path();
    std::string good;
    for (int i = 0; i < 6; ++i) good += record(me, now() - 40 * (i + 1), i % 2 == 0, i % 3 == 0);
    std::mt19937 rng(12345);
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = good;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0:
                    bytes[rng() % bytes.size()] = static_cast<char>(rng());
                    break;
                case 1:
                    bytes.resize(rng() % (bytes.size() + 1));
                    break;
                default:
                    bytes.insert(rng() % (bytes.size() + 1), 1, static_cast<char>(rng()));
                    break;
            }
            // A cut can leave nothing, and the next edit would then take a remainder by zero.
            if (bytes.empty()) bytes = good;
        }
        d.write(kName, bytes);
        int64_t last;
        const int r = check_crash_state(d.fd(), false, rng() % 2, &last);
        ASSERT_TRUE(r == 0 || r == 1) << round;
    }
}

TEST(CrashState, ReadOnlyVolumesUseThePrivateCopy) {
    ScratchDir d, priv;
    // The variable outlives this test, so the last line sets it back to null before the directory
    // goes away.
    ki::testing::crash_state_private_dir = priv.path().c_str();
    const std::string me = d.path();
    // The copy is named after the last part of the index path: /tmp/x would use
    // x-qvs64-crash-state.
    const std::string copy = me.substr(me.rfind('/') + 1) + "-" + kName;

    // On a read-only volume every past crash counts, whatever the window.
    priv.write(copy, record(me, now() - 5000) + record(me, now() - 4990));
    // If this file were read, its unknown signature would give 0, so the 1 expected below shows
    // that it was left alone.
    d.write(kName, "not read for a read-only volume");
    // The state file has to be older than the crashes for them to count, and 10000 seconds back is
    // well before the records at 5000 and 4990.
    struct timespec old[2] = {{now() - 10000, 0}, {now() - 10000, 0}};
    d.write("indexState", "state");
    ASSERT_EQ(utimensat(d.fd(), "indexState", old, 0), 0);
    EXPECT_EQ(check_crash_state(d.fd(), true, false, nullptr), 1);
    EXPECT_TRUE(priv.exists(copy));

    // The index state changed after the last crash: the verdict is withdrawn, the copy deleted.
    ASSERT_EQ(utimensat(d.fd(), "indexState", nullptr, 0), 0);
    // Null times set the state file to the present, which makes it newer than both records.
    EXPECT_EQ(check_crash_state(d.fd(), true, false, nullptr), 0);
    EXPECT_FALSE(priv.exists(copy));
    ki::testing::crash_state_private_dir = nullptr;
}

// Writes records for an index directory on a read-only mount; exits 0 when they land in the
// private copy and the check reads them.
[[noreturn]] void write_on_read_only_volume(const std::string &mountPoint,
                                            const std::string &priv) {
    // Runs in the child process of an exit test, in a mount namespace of its own. Making all
    // mounts private first keeps the tmpfs from spreading to the parent namespace. Each failing
    // step has its own exit code, so the status names the step.
    if (unshare(CLONE_NEWNS) != 0) _exit(20);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(21);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(22);
    const std::string index = mountPoint + "/index";
    if (mkdir(index.c_str(), 0700) != 0) _exit(23);
    // The index directory has to be made while the tmpfs is still writable, so the switch to
    // read-only comes after it.
    if (mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        _exit(24);
    int dirfd = open(index.c_str(), O_RDONLY | O_DIRECTORY);
    ki::testing::crash_state_private_dir = priv.c_str();
    write_out_crash_state(1, 2, 3, now() - 40, dirfd, false);
    write_out_crash_state(1, 2, 3, now() - 20, dirfd, true);
    const std::string copy = priv + "/index-" + kName;
    struct stat st;
    if (stat(copy.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) _exit(25);
    if (stat(priv.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) _exit(26);
    _exit(check_crash_state(dirfd, true, false, nullptr) == 1 ? 0 : 27);
}

TEST(CrashState, RecordsOfAReadOnlyVolumeGoToThePrivateCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only volume";
    ScratchDir d;
    ASSERT_EQ(mkdirat(d.fd(), "mnt", 0700), 0);
    EXPECT_EXIT(write_on_read_only_volume(d.path("mnt"), d.path("private")),
                ::testing::ExitedWithCode(0), "");
}

// Whether the file's last record was cut inside its 12-byte head, which the check treats as a
// corrupt file and deletes (see CorruptAndCutShortFiles). A kill lands there only when the
// kernel stops a record's write at a page boundary inside its head.
bool cut_inside_a_head(const ScratchDir &d) {
    const int fd = openat(d.fd(), kName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    close(fd);
    size_t at = 0;
    // Steps from head to head by 12 plus the stored length, and the loop condition keeps the
    // 8-byte copy in range. With 55-byte records, a file of 115 bytes leaves 5 after two records,
    // which is a cut head. A file of 130 leaves 20, enough for a head, and the next step passes
    // the end, so only the body was cut.
    while (bytes.size() - at >= 12) {
        uint64_t length;
        std::memcpy(&length, bytes.data() + at + 4, 8);
        if (length > bytes.size()) return false;
        at += 12 + length;
        if (at >= bytes.size()) return false;
    }
    return at < bytes.size();
}

TEST(CrashState, AWriterKilledWhileAppendingLeavesAReadableFile) {
    ScratchDir d;
    for (int round = 0; round < 5; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child loops until it is killed and never returns into the test. Its records are
            // 100000 seconds old, more than a day, so the verdict stays 0 however many it writes.
            for (;;) write_out_crash_state(0, 0, 0, now() - 100000, d.fd(), round % 2 == 1);
        }
        struct stat st;
        // Waits up to about five seconds for the first bytes. When a file is left from the round
        // before, the wait ends at once.
        for (int i = 0; i < 5000 && (fstatat(d.fd(), kName, &st, 0) != 0 || st.st_size == 0); ++i)
            usleep(1000);
        usleep(1000 * round);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        // Has to look before the check runs, because the check deletes a file that was cut inside
        // a head.
        const bool cutHead = cut_inside_a_head(d);
        EXPECT_EQ(check_crash_state(d.fd(), false, false, nullptr), 0);
        EXPECT_EQ(d.exists(kName), !cutHead) << "round " << round;
    }
}

}  // namespace
