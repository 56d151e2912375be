// Backup-snapshot paths: recognised spans, salient paths from folder attributes (checked to be
// one component), snapshot dates, configured folder names, and the three modes of the store's
// operation.
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "paths/RetrovanePaths.h"

using namespace pathstest;
using ki::RVSpan;

namespace {

struct SpanCase {
    const char *path;
    bool complete;
    RVSpan machine, snapshot;
};

TEST(RetrovanePaths, SpansOfRecognisedPaths) {
    ki::testing::rv_reload_settings();
    const SpanCase cases[] = {
        {"/Mounts/B/Rewinds.rvdb/mac/2013-10-01-120000/Disk/a/b", true, {23, 4}, {26, 18}},
        {"/M/Rewinds.rvdb/mac/2013-10-01-120000.inProgress/abc/Disk/x", true, {16, 4}, {19, 33}},
        {"/M/Rewinds.rvdb/mac/2013-10-01-120000", false, {16, 4}, {0, 0}},
        {"/M/Rewinds.rvdb/mac/2013-10-01-120000/", true, {16, 4}, {19, 18}},
        {"/.Roamvault/host/2020-01-01-000000/Vol/", true, {12, 5}, {16, 18}},
        {"/M/Rewinds.rvdb/mac", false, {16, 0}, {0, 0}},
        {"/no/backup/folder/here", false, {0, 0}, {0, 0}},
    };
    for (const SpanCase &c : cases) {
        SCOPED_TRACE(c.path);
        RVSpan snapshot{9, 9}, machine{9, 9};
        EXPECT_EQ(bool(ki::_getRVSkipChars(c.path, &snapshot, &machine)), c.complete);
        EXPECT_EQ(machine.offset, c.machine.offset);
        EXPECT_EQ(machine.length, c.machine.length);
        EXPECT_EQ(snapshot.offset, c.snapshot.offset);
        EXPECT_EQ(snapshot.length, c.snapshot.length);
    }
}

TEST(RetrovanePaths, FolderNamesAreSettings) {
    TSPreferencesSetAppValue(TSSTR("BackupFolderName"), TSSTR("Archive.bk"), TSSTR("qvs"));
    TSPreferencesSetAppValue(TSSTR("LocalSnapshotFolderName"), TSSTR("Local.snaps"), TSSTR("qvs"));
    ki::testing::rv_reload_settings();
    RVSpan snapshot, machine;
    EXPECT_TRUE(ki::_getRVSkipChars("/V/Archive.bk/m1/2013-10-01-120000/D/x", &snapshot, &machine));
    EXPECT_EQ(machine.offset, 14);
    EXPECT_TRUE(ki::_getRVSkipChars("/Local.snaps/m1/2013-10-01-120000/D", &snapshot, &machine));
    EXPECT_FALSE(
        ki::_getRVSkipChars("/V/Rewinds.rvdb/m/2013-10-01-120000/D/", &snapshot, &machine));
    TSPreferencesSetAppValue(TSSTR("BackupFolderName"), nullptr, TSSTR("qvs"));
    TSPreferencesSetAppValue(TSSTR("LocalSnapshotFolderName"), nullptr, TSSTR("qvs"));
    ki::testing::rv_reload_settings();
    EXPECT_TRUE(ki::_getRVSkipChars("/V/Rewinds.rvdb/m/2013-10-01-120000/D/", &snapshot, &machine));
}

// A backup tree on disk: Rewinds.rvdb/mac/<snapshot>/Disk/a/file, with the folder attributes.
class BackupTree : public ::testing::Test {
protected:
    void SetUp() override {
        ki::testing::rv_reload_settings();
        root = dir.path("vol");
        machineDir = root + "/Rewinds.rvdb/mac";
        snapDir = machineDir + "/2013-10-01-120000";
        volumeDir = snapDir + "/Disk";
        for (const std::string &d :
             {root, root + "/Rewinds.rvdb", machineDir, snapDir, volumeDir, volumeDir + "/a"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("vol/Rewinds.rvdb/mac/2013-10-01-120000/Disk/a/file", "x"));
        set(machineDir, "user.rv.machine-address", "10.1.2.3");
        set(volumeDir, "user.rv.volume-uuid", "0A1B-UUID");
    }
    void TearDown() override { ki::testing::rv_reload_settings(); }
    static void set(const std::string &path, const char *name, const std::string &value) {
        ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
            << "extended attributes are needed here: " << strerror(errno);
    }
    std::string salient(const std::string &path) {
        char out[kKIPersistentIDStorePathSize];
        return ki::_makeRVSalientPath(path.c_str(), out) ? out : "<fails>";
    }
    kitest::ScratchDir dir{"psidrv"};
    std::string root, machineDir, snapDir, volumeDir;
};

TEST_F(BackupTree, SalientPaths) {
    const struct {
        std::string path, expect;
    } cases[] = {
        {volumeDir + "/a/file", "10.1.2.3/0A1B-UUID/a/file"},
        {volumeDir, "10.1.2.3/0A1B-UUID"},
        {volumeDir + "/", "10.1.2.3/0A1B-UUID"},
        {snapDir, "10.1.2.3/"},
        {snapDir + "/", "10.1.2.3/"},
        {root + "/plain/path", "<fails>"},
    };
    for (const auto &c : cases) EXPECT_EQ(salient(c.path), c.expect) << c.path;
}

TEST_F(BackupTree, AttributeValuesMustBeOneComponent) {
    kitest::QuietLog quiet;
    for (const std::string &bad : {std::string("evil/../../x"), std::string(".."),
                                   std::string("a\0b", 3), std::string("")}) {
        SCOPED_TRACE(bad);
        ki::testing::rv_reload_settings();
        if (bad.empty())
            removexattr(machineDir.c_str(), "user.rv.machine-address");
        else
            set(machineDir, "user.rv.machine-address", bad);
        EXPECT_EQ(salient(volumeDir + "/a"), "<fails>");
    }
    set(machineDir, "user.rv.machine-address", "10.1.2.3");
    set(volumeDir, "user.rv.volume-uuid", "x/y");
    ki::testing::rv_reload_settings();
    EXPECT_EQ(salient(volumeDir + "/a"), "<fails>");
}

TEST_F(BackupTree, AttributesAreCachedPerFolder) {
    EXPECT_EQ(salient(volumeDir + "/a"), "10.1.2.3/0A1B-UUID/a");
    set(machineDir, "user.rv.machine-address", "10.9.9.9");
    EXPECT_EQ(salient(volumeDir + "/a"), "10.1.2.3/0A1B-UUID/a");  // the same folder: cached
    ki::testing::rv_reload_settings();
    EXPECT_EQ(salient(volumeDir + "/a"), "10.9.9.9/0A1B-UUID/a");
}

TEST_F(BackupTree, SnapshotDates) {
    RVSpan snapshot, machine;
    ASSERT_TRUE(ki::_getRVSkipChars((volumeDir + "/a").c_str(), &snapshot, &machine));
    // From the folder name, as local time.
    const TSAbsoluteTime byName = ki::_getRVSnapshotDate((volumeDir + "/a").c_str(), snapshot);
    TSCalendarRef cal = TSCalendarCopyCurrent();
    int y, mo, d, h, mi, s;
    ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, byName, "yMdHms", &y, &mo, &d, &h, &mi, &s));
    TSRelease(cal);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{2013, 10, 1, 12, 0, 0}));
    // The start-date attribute wins: microseconds since 1970.
    set(snapDir, "user.rv.snapshot-start", "1380628800123456");
    EXPECT_EQ(ki::_getRVSnapshotDate((volumeDir + "/a").c_str(), snapshot),
              1380628800.0 - kTSAbsoluteTimeIntervalSince1970);
    // A folder name of another shape and no attribute: no date.
    const std::string odd = machineDir + "/2013-10-01-1200";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_TRUE(ki::_getRVSkipChars((odd + "/Disk").c_str(), &snapshot, &machine));
    EXPECT_EQ(ki::_getRVSnapshotDate((odd + "/Disk").c_str(), snapshot), 0.0);
}

TEST_F(BackupTree, TheStoresThreeModes) {
    KIPersistentIDStoreRef store = open_posix(dir, (root + "/").c_str());
    ASSERT_NE(store, nullptr);
    const oid_t file = id_of(store, volumeDir + "/a/file", true);
    const oid_t a = id_of(store, volumeDir + "/a", true);
    const oid_t plain = id_of(store, root + "/plain", true);
    char out[kKIPersistentIDStorePathSize];
    TSAbsoluteTime date = -1;
    TSArrayRef snaps = reinterpret_cast<TSArrayRef>(1);
    // The item's own salient path; a file leaves its directory's.
    EXPECT_TRUE(
        KIPersistentIDStoreGetRetrovanePath(store, a, false, false, nullptr, out, &date, &snaps));
    EXPECT_STREQ(out, "10.1.2.3/0A1B-UUID/a/");
    EXPECT_EQ(date, 0);
    EXPECT_EQ(snaps, nullptr);
    EXPECT_TRUE(KIPersistentIDStoreGetRetrovanePath(store, file, false, false, nullptr, out,
                                                    nullptr, nullptr));
    EXPECT_STREQ(out, "10.1.2.3/0A1B-UUID/a/");
    EXPECT_FALSE(KIPersistentIDStoreGetRetrovanePath(store, plain, false, false, nullptr, out,
                                                     nullptr, nullptr));
    // A path inside the item's snapshot volume.
    EXPECT_TRUE(KIPersistentIDStoreGetRetrovanePath(store, a, true, false, TSSTR("x/y"), out,
                                                    nullptr, nullptr));
    EXPECT_STREQ(out, "10.1.2.3/0A1B-UUID/x/y/");
    // A snapshot path: its date and the snapshots that hold it.
    const auto micros = [](double at) {
        return std::to_string((long long)((at + kTSAbsoluteTimeIntervalSince1970) * 1e6));
    };
    RVSpan sn, mc;
    ASSERT_TRUE(ki::_getRVSkipChars((volumeDir + "/a").c_str(), &sn, &mc));
    const TSAbsoluteTime when = ki::_getRVSnapshotDate((volumeDir + "/a").c_str(), sn);
    set(volumeDir + "/a", "user._kRetrovaneNewestSnapshot3", micros(when + 100));
    set(volumeDir + "/a", "user._kRetrovaneOldestSnapshot3", micros(when - 100));
    set(volumeDir + "/a", "user._kRetrovaneNewestSnapshot4", micros(when + 100));
    set(volumeDir + "/a", "user._kRetrovaneOldestSnapshot4", micros(when + 50));
    set(volumeDir + "/a", "user._kRetrovaneNewestSnapshot5", micros(when - 10));
    set(volumeDir + "/a", "user._kRetrovaneOldestSnapshot5", micros(when - 100));
    TSStringRef snapPath =
        TSStringCreateWithCString(nullptr, (volumeDir + "/a").c_str(), kTSStringEncodingUTF8);
    EXPECT_TRUE(
        KIPersistentIDStoreGetRetrovanePath(store, 0, false, true, snapPath, out, &date, &snaps));
    EXPECT_STREQ(out, "10.1.2.3/0A1B-UUID/a/");
    EXPECT_EQ(date, when);
    ASSERT_NE(snaps, nullptr);
    ASSERT_EQ(TSArrayGetCount(snaps), 1);
    EXPECT_EQ(reinterpret_cast<intptr_t>(TSArrayGetValueAtIndex(snaps, 0)), 3);
    TSRelease(snaps);
    TSRelease(snapPath);
    TSStringRef filePath =
        TSStringCreateWithCString(nullptr, (volumeDir + "/a/file").c_str(), kTSStringEncodingUTF8);
    EXPECT_FALSE(KIPersistentIDStoreGetRetrovanePath(store, 0, false, true, filePath, out, &date,
                                                     nullptr));  // not a directory
    TSRelease(filePath);
    EXPECT_FALSE(KIPersistentIDStoreGetRetrovanePath(store, 0, false, true, TSSTR("/no/backup"),
                                                     out, &date, nullptr));
    close_store(store);
}

}  // namespace
