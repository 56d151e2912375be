// The table-backed store: path cases through the exported calls, the stored records byte for
// byte, the counter, renames, and damaged or truncated "psid.db" files.
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "paths/PSIDTable.h"

using namespace pathstest;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the table's records with SQLite itself, outside the store.
struct RawTable {
    sqlite3 *db = nullptr;
    // Opens without SQLITE_OPEN_CREATE: a missing file fails the expectation instead of becoming a
    // new, empty database.
    explicit RawTable(const std::string &path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~RawTable() { sqlite3_close_v2(db); }
    // The value of key, or {} when absent.
    Bytes get(const Bytes &key) const {
        // SQLITE_STATIC makes SQLite use the key's bytes in place, without a copy, so key has to
        // outlive the statement. It does, as the statement is finalized before the return.
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, "SELECT value FROM psid WHERE key = ?1", -1, &s, nullptr);
        sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
        Bytes v;
        // The column's memory belongs to the statement, so the bytes are copied out before
        // sqlite3_finalize. A stored empty value comes back as {} too, just like an absent key.
        if (sqlite3_step(s) == SQLITE_ROW) {
            auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(s, 0));
            v.assign(p, p + sqlite3_column_bytes(s, 0));
        }
        sqlite3_finalize(s);
        return v;
    }
    // The insert names no columns and so relies on the table having exactly two, key first. With
    // no transaction opened here, the record is committed as soon as the step is done.
    void put(const Bytes &key, const Bytes &value) const {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO psid VALUES (?1, ?2)", -1, &s, nullptr);
        sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 2, value.data(), int(value.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    // A DELETE that matches no row also ends in SQLITE_DONE, so the expectation shows that the
    // statement ran, not that the key was there.
    void erase(const Bytes &key) const {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, "DELETE FROM psid WHERE key = ?1", -1, &s, nullptr);
        sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    // Gives the first column of the first row, or "" for no row or NULL. SQLite converts numbers
    // to text, which is why callers compare a count with "5" and a page number with "2".
    std::string text(const char *sql) const {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        std::string out;
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return out;
    }
};

// Lowest byte first, whatever the host's own order: 101 becomes 65 00 00 00 in hex.
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Builds the parent's id, four zero bytes, a two-byte length with the low byte first, the name,
// and three zero bytes. The length is one more than the name's. item(2, "a") is 02 00 00 00, 00 00
// 00 00, 02 00, 61, 00 00 00: 14 bytes. The same bytes serve as the key of a name record and as
// the value of an id record.
Bytes item(uint32_t parent, const std::string &name) {
    Bytes b = u32(parent);
    b.insert(b.end(), {0, 0, 0, 0, uint8_t(name.size() + 1), uint8_t((name.size() + 1) >> 8)});
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0, 0, 0});
    return b;
}
// The counter's key has the form of a name record under parent 0xFFFFFFFF. The name has 16 bytes,
// so the key has 10 + 16 + 3 = 29.
const Bytes kMasterKey = item(0xFFFFFFFF, "!%-MASTER-FID-%!");

// googletest builds a new fixture object for each test, so each one starts with its own directory
// and table, and the first id made is 100.
class PSIDTable : public ::testing::Test {
protected:
    void SetUp() override { store = open_posix(dir, "/V/X/"); }
    void TearDown() override { close_store(store); }
    // Closes before it opens, since a table still in use is refused. A failed ASSERT here returns
    // from reopen alone; the calling test goes on with a null store.
    void reopen() {
        close_store(store);
        store = open_posix(dir, "/V/X/");
        ASSERT_NE(store, nullptr);
    }
    // TearDown closes the store before the members are destroyed, so the directory is still there
    // while the store shuts down.
    kitest::ScratchDir dir{"psid"};
    KIPersistentIDStoreRef store = nullptr;
};

const std::string kLong300(300, 'n');
const std::string kLong300b = std::string(255, 'n') + std::string(45, 'm');  // same first 255

// Cases share one store and run in order, so an expected id depends on what the cases before it
// made.
struct PathCase {
    const char *what;
    std::string path;
    bool create;
    oid_t id;          // expected id (0: refused or unknown)
    std::string back;  // expected path of that id ("" skips)
};

TEST_F(PSIDTable, PathCasesResolveAndComeBack) {
    ASSERT_NE(store, nullptr);
    const PathCase cases[] = {
        {"a/b made", "/V/X/a/b", true, 101, "/V/X/a/b"},
        {"a is the first id", "/V/X/a", false, 100, "/V/X/a"},
        {"a//b/ normalised", "/V/X/a//b/", false, 101, "/V/X/a/b"},
        {"root with its slash", "/V/X/", false, 2, "/V/X"},
        {"root without its slash", "/V/X", false, 2, "/V/X"},
        {"outside the root", "/Other/a", true, 0, ""},
        {"root only as a whole component", "/V/XY/a", true, 0, ""},
        {"\"..\" refused", "/V/X/a/../c", true, 0, ""},
        {"\".\" refused", "/V/X/./c", true, 0, ""},
        {"nothing made by a refusal", "/V/X/c", false, 0, ""},
        {"300-byte name stored cut", "/V/X/a/" + kLong300, true, 102, ""},
        {"same first 255 bytes, other id", "/V/X/a/" + kLong300b, true, 103, ""},
        {"the long name again", "/V/X/a/" + kLong300, false, 102, ""},
    };
    // Missing parents are made on the way down: a/b gives a 100 and b 101. The refused paths that
    // ask for creation use up no id, which is why the first long name gets 102.
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(id_of(store, c.path, c.create), c.id);
        if (!c.back.empty()) {
            EXPECT_EQ(path_of(store, c.id), c.back);
        }
    }
    // The cut form: 255 bytes, the first of them the name's own.
    const std::string cut = path_of(store, 102);
    const std::string leaf = cut.substr(strlen("/V/X/a/"));
    EXPECT_EQ(leaf.size(), 255u);
    // Compares only the first 200 bytes, because the end of a cut name holds what tells it from
    // other long names with the same beginning.
    EXPECT_EQ(leaf.substr(0, 200), kLong300.substr(0, 200));
    EXPECT_NE(path_of(store, 103), cut);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 101), 100u);
    // Id 2 is the root, whose parent is reported as 0. An id without a record gives the separate
    // value kKIPersistentIDStoreNoParent, so callers can tell the two apart.
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 2), 0u);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 99999), kKIPersistentIDStoreNoParent);
    // The number is 2^32 + 100. Cut to 32 bits it would be 100 and wrongly answer with the path of
    // a.
    EXPECT_EQ(path_of(store, 0x100000064ull), "<none>");  // wider than this kind's ids
}

TEST_F(PSIDTable, RecordsAreStoredByteForByteAndTheCounterRunsAheadOfTheIds) {
    ASSERT_EQ(id_of(store, "/V/X/a/b", true), 101u);
    // Read as the file holds it after a crash: before a sync, the counter is already past the
    // ids, which come with the sync.
    kitest::ScratchDir before("psidcopy");
    dir.copy_to(before);
    {
        RawTable raw(before.path("psid.db"));
        // The first id made commits a counter of 100 + kPsidIdsAhead. A crash now would lose ids
        // 100 and 101 from the table, but the next writer would start past them.
        EXPECT_EQ(raw.get(kMasterKey), u32(100 + ki::kPsidIdsAhead));
        EXPECT_EQ(raw.get(u32(100)), Bytes{});
    }
    ASSERT_EQ(KIPersistentIDStoreSync(store, nullptr), 0);
    kitest::ScratchDir copy("psidcopy");
    dir.copy_to(copy);
    RawTable raw(copy.path("psid.db"));
    EXPECT_EQ(raw.get(item(2, "a")), u32(100));
    EXPECT_EQ(raw.get(item(100, "b")), u32(101));
    EXPECT_EQ(raw.get(u32(100)), item(2, "a"));
    EXPECT_EQ(raw.get(u32(101)), item(100, "b"));
    // Ids 100 and 101 lie below the counter already stored, so the sync leaves it unchanged.
    EXPECT_EQ(raw.get(kMasterKey), u32(100 + ki::kPsidIdsAhead));
    EXPECT_EQ(kMasterKey.size(), 29u);
    EXPECT_EQ(raw.text("SELECT rootpage FROM sqlite_schema WHERE name = 'psid'"), "2");
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_NE(raw.text("SELECT sql FROM sqlite_schema WHERE name = 'psid'").find("WITHOUT ROWID"),
              std::string::npos);
    // Two name records, two id records and the counter.
    EXPECT_EQ(raw.text("SELECT count(*) FROM psid"), "5");
}

// The paths in after are looked up without creation, so checking a case makes no ids and does not
// disturb the next one.
struct RenameCase {
    const char *what;
    const char *from, *to;
    std::vector<std::pair<std::string, oid_t>> after;  // path -> id (0: gone)
};

// The cases build on each other: moving b to c/d makes the missing parent c, which takes the next
// id, 104, and the later cases start from that tree.
TEST_F(PSIDTable, RenamesKeepIdsAndRefuseCycles) {
    ASSERT_EQ(id_of(store, "/V/X/a/b/e", true), 102u);  // a 100, b 101, e 102
    ASSERT_EQ(id_of(store, "/V/X/t", true), 103u);
    const RenameCase cases[] = {
        {"a/b to c/d keeps the ids",
         "/V/X/a/b",
         "/V/X/c/d",
         {{"/V/X/c/d", 101}, {"/V/X/c/d/e", 102}, {"/V/X/a/b", 0}, {"/V/X/a", 100}}},
        {"into its own subtree refused",
         "/V/X/c",
         "/V/X/c/d/x",
         {{"/V/X/c", 104}, {"/V/X/c/d/e", 102}, {"/V/X/c/d/x", 0}}},
        {"onto itself changes nothing", "/V/X/c/d", "/V/X/c//d/", {{"/V/X/c/d", 101}}},
        {"top-level t to u", "/V/X/t", "/V/X/u", {{"/V/X/u", 103}, {"/V/X/t", 0}}},
        {"\"..\" refused", "/V/X/u", "/V/X/c/../v", {{"/V/X/u", 103}, {"/V/X/v", 0}}},
        {"a missing source leaves the target", "/V/X/nothing", "/V/X/u", {{"/V/X/u", 103}}},
        {"outside the root ignored", "/Other/u", "/V/X/w", {{"/V/X/w", 0}}},
    };
    for (const RenameCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The outcome is judged by the lookups below alone, as a refused rename has to leave the
        // ids and paths where they were.
        KIPersistentIDStoreRename(store, c.from, c.to, nullptr);
        for (const auto &[path, id] : c.after) {
            EXPECT_EQ(id_of(store, path), id) << path;
            if (id) {
                EXPECT_EQ(path_of(store, id), path_of(store, id_of(store, path)));
            }
        }
    }
    // Item e was never renamed itself. Its record names its parent by id, 101, so its path follows
    // when that parent moves.
    EXPECT_EQ(path_of(store, 102), "/V/X/c/d/e");
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 103), 2u);
    RawTable raw(dir.path("psid.db"));
    EXPECT_TRUE(raw.get(item(2, "t")).empty());  // the old top-level name record is gone
}

TEST_F(PSIDTable, DeleteRemovesOnlyItsItem) {
    ASSERT_EQ(id_of(store, "/V/X/a/b", true), 101u);
    KIPersistentIDStoreDelete(store, 5000, nullptr);  // no record: nothing changes
    KIPersistentIDStoreDelete(store, 2, nullptr);     // the root has no records
    EXPECT_EQ(id_of(store, "/V/X/a/b"), 101u);
    KIPersistentIDStoreDelete(store, 101, nullptr);
    EXPECT_EQ(id_of(store, "/V/X/a/b"), 0u);
    // Deleting b leaves its parent alone. Making b again takes the next number from the counter,
    // so someone still holding 101 does not reach the new item.
    EXPECT_EQ(id_of(store, "/V/X/a"), 100u);
    EXPECT_EQ(id_of(store, "/V/X/a/b", true), 102u);  // never the deleted id again
}

// A chain runs from the item up to the root, id 2. The flag says whether the item itself comes
// first or the chain starts at its parent.
TEST_F(PSIDTable, ChainsOfPathsAndIds) {
    ASSERT_EQ(id_of(store, "/V/X/a/b/c", true), 102u);
    EXPECT_EQ(chain_of_path(store, "/V/X/a/b/c", true), (std::vector<oid_t>{102, 101, 100, 2}));
    EXPECT_EQ(chain_of_path(store, "/V/X/a/b/c", false), (std::vector<oid_t>{101, 100, 2}));
    EXPECT_EQ(chain_of_path(store, "/V/X/a", false), (std::vector<oid_t>{2}));
    EXPECT_EQ(chain_of_path(store, "/V/X", true), (std::vector<oid_t>{2}));
    // The chain call makes missing items when it is given a path: n gets 103, then m gets 104.
    EXPECT_EQ(chain_of_path(store, "/V/X/n/m", true), (std::vector<oid_t>{104, 103, 2}));  // made
    EXPECT_EQ(chain_of_oid(store, 102, true), (std::vector<oid_t>{102, 101, 100, 2}));
    EXPECT_EQ(chain_of_oid(store, 102, false), (std::vector<oid_t>{101, 100, 2}));
    // Starts at 0 so that the -1 below can only come from the call. An unknown id gives an error
    // as well as an empty chain.
    int r = 0;
    EXPECT_TRUE(chain_of_oid(store, 7777, true, &r).empty());
    EXPECT_EQ(r, -1);
}

TEST_F(PSIDTable, RootPathsOverLongRefused) {
    const std::string longRoot = "/" + std::string(1100, 'r');
    EXPECT_EQ(KIPersistentIDStoreSetRootPath(store, longRoot.c_str()), -1);
    EXPECT_EQ(path_of(store, 2), "/V/X");  // the root stays as it was
    EXPECT_EQ(KIPersistentIDStoreSetRootPath(store, "/V/../X"), -1);
    // With "/" as the root, paths must be joined without a second slash: "/a", not "//a". The
    // first id is still 100, so the refused roots used none up.
    EXPECT_EQ(KIPersistentIDStoreSetRootPath(store, "/"), 0);
    EXPECT_EQ(path_of(store, 2), "/");
    EXPECT_EQ(id_of(store, "/a", true), 100u);
    EXPECT_EQ(path_of(store, 100), "/a");
}

TEST_F(PSIDTable, IdsSurviveReopenAndSync) {
    ASSERT_EQ(id_of(store, "/V/X/a/b", true), 101u);
    EXPECT_EQ(KIPersistentIDStoreSync(store, nullptr), 0);
    // Made after the last sync, so finding it again after reopen shows that closing commits what
    // is pending.
    ASSERT_EQ(id_of(store, "/V/X/a/c", true), 102u);
    reopen();
    EXPECT_EQ(id_of(store, "/V/X/a/c"), 102u);
    // A plain close leaves no gap in the ids: c had 102, and d gets 103 rather than a number past
    // the ids the counter ran ahead.
    EXPECT_EQ(id_of(store, "/V/X/d", true), 103u);
}

// A sync that cannot commit the ids made since the last one (the log may not grow) fails, and so
// does every later sync of that store, since items using those ids must never commit; no more ids
// are handed out. After a reopen the synced ids are there and new ids lie past all handed out.
TEST(PSIDTableFault, ASyncThatLosesIdsFailsForGood) {
    kitest::QuietLog quiet;
    kitest::ScratchDir dir("psid");
    int fds[2];
    const pid_t child = fork_reporting(fds);
    ASSERT_GE(child, 0);
    // The size limit and the ignored signal hold for a whole process, so they are confined to a
    // child. It leaves through _exit in each branch and so never returns into googletest; the exit
    // codes 2 to 5 tell which step failed.
    if (child == 0) {
        KIPersistentIDStoreRef s = open_posix(dir, "/V/");
        if (!s || id_of(s, "/V/kept", true) == 0 || KIPersistentIDStoreSync(s, nullptr) != 0)
            _exit(2);
        struct stat st {};
        // Taken after a sync that worked: this is the size the log has with "/V/kept" in it.
        if (stat(dir.path("psid.db-wal").c_str(), &st) != 0) _exit(3);
        // A write past the limit raises SIGXFSZ, which would end the process by default. With the
        // signal ignored, the write fails with EFBIG, and the store has to deal with that error.
        signal(SIGXFSZ, SIG_IGN);
        // The limit equals the log's present size, so bytes already in it can be rewritten but
        // nothing can be added at its end.
        const rlimit limit{rlim_t(st.st_size), rlim_t(st.st_size)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        // A refused id is 0 and never raises the maximum, so largest ends as the highest id really
        // handed out, even if the store starts refusing during the loop.
        oid_t largest = 0;
        for (int i = 0; i < 200; ++i)
            largest = std::max(largest, id_of(s, "/V/d/f" + std::to_string(i), true));
        const bool failed = KIPersistentIDStoreSync(s, nullptr) != 0;
        const bool failedAgain = KIPersistentIDStoreSync(s, nullptr) != 0;
        const bool refused = id_of(s, "/V/after", true) == 0;
        // The flags widen to oid_t, so one fixed-size block carries the whole report through the
        // pipe.
        const oid_t report[4] = {largest, failed, failedAgain, refused};
        if (write(fds[1], report, sizeof report) != sizeof report) _exit(5);
        _exit(0);
    }
    oid_t report[4] = {};
    const bool got = read(fds[0], report, sizeof report) == sizeof report;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(got);
    // Without this check a child that got no ids at all would report 0, and the comparison with
    // the new id at the end would prove nothing.
    EXPECT_GE(report[0], 100u) << "no ids were handed out before the sync";
    EXPECT_TRUE(report[1]) << "the sync reported the lost ids as committed";
    EXPECT_TRUE(report[2]) << "a later sync forgot the lost ids";
    EXPECT_TRUE(report[3]) << "ids were still handed out";
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(id_of(s, "/V/kept"), 100u);
    // The ids up to report[0] were never committed, yet they may not be given again. The counter
    // committed ahead of them is what keeps the new id above.
    EXPECT_GT(id_of(s, "/V/new", true), report[0]);
    close_store(s);
}

TEST(PSIDTableOpen, WithoutCreationAMissingTableFailsAndMakesNothing) {
    kitest::ScratchDir dir("psid");
    kitest::QuietLog quiet;
    // Cleared first, so that ENOENT below comes from the refused open and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(open_posix(dir, "/V/", false), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(dir.exists("psid.db"));
}

// One store owns its table while open: a second one beside it would hand out the same ids.
TEST(PSIDTableOpen, ASecondStoreOnTheSameTableIsRefusedWhileTheFirstIsOpen) {
    kitest::ScratchDir dir("psid");
    kitest::QuietLog quiet;
    KIPersistentIDStoreRef first = open_posix(dir, "/V/");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(id_of(first, "/V/a", true), 100u);
    EXPECT_EQ(open_posix(dir, "/V/"), nullptr);
    EXPECT_NE(std::string(_KIGetErrorString()).find("in use"), std::string::npos)
        << _KIGetErrorString();
    close_store(first);
    // Closing the first store frees the table. The second one carries on from the stored counter
    // with 101.
    KIPersistentIDStoreRef second = open_posix(dir, "/V/");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(id_of(second, "/V/b", true), 101u);
    close_store(second);
}

TEST(PSIDTableOpen, ALinkInPlaceOfTheTableIsRefused) {
    kitest::ScratchDir dir("psid"), elsewhere("psidother");
    kitest::QuietLog quiet;
    // The link leads to a sound table, so a refusal can only be due to the link and not to a
    // missing or damaged target.
    KIPersistentIDStoreRef s = open_posix(elsewhere, "/V/");
    ASSERT_NE(s, nullptr);
    close_store(s);
    ASSERT_EQ(symlink(elsewhere.path("psid.db").c_str(), dir.path("psid.db").c_str()), 0);
    // Refused with creation as well: being allowed to make a table does not allow following the
    // link.
    for (bool create : {false, true}) EXPECT_EQ(open_posix(dir, "/V/", create), nullptr);
}

// Every way the file can be wrong at open: a clear refusal, the bytes left as they were.
TEST(PSIDTableOpen, DamagedFilesAreRefusedAndKept) {
    kitest::QuietLog quiet;
    struct Damage {
        const char *what;
        std::string bytes;
    } const damages[] = {
        {"text", std::string("this is not a database, it is a note\n")},
        {"header then junk", std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f')},
        {"a page of zeros with a header",
         [] {
             std::string s(8192, '\0');
             // The literal has zero bytes inside, so the length is given outright; a copy that
             // stops at the first zero would lose the bytes behind it.
             memcpy(s.data(), "SQLite format 3\0\x10\x00\x02\x02", 20);
             return s;
         }()},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        kitest::ScratchDir dir("psid");
        ASSERT_TRUE(dir.write("psid.db", d.bytes));
        errno = 0;
        // Creation must not be taken as leave to replace a damaged file, so both modes have to
        // refuse it, and the bytes are compared after both attempts.
        for (bool create : {false, true}) {
            KIPersistentIDStoreRef s = open_posix(dir, "/V/", create);
            EXPECT_EQ(s, nullptr);
            close_store(s);
        }
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(std::string(_KIGetErrorString()).find("damaged"), std::string::npos);
        EXPECT_EQ(dir.read_text("psid.db"), d.bytes);
        // Rebuilt once the caller takes the damaged file away.
        unlink(dir.path("psid.db").c_str());
        // With the file gone, creation starts a new table and the ids begin at 100 again.
        KIPersistentIDStoreRef s = open_posix(dir, "/V/", true);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(id_of(s, "/V/a", true), 100u);
        close_store(s);
    }
}

// A store written, closed, then cut short or flipped at random: opening and using what is left
// gives answers or errors, never a crash (the sanitizer run checks the memory).
TEST(PSIDTableOpen, TruncatedAndFlippedFilesNeverCrash) {
    kitest::QuietLog quiet;
    kitest::ScratchDir base("psid");
    {
        KIPersistentIDStoreRef s = open_posix(base, "/V/");
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 3000; ++i)
            ASSERT_NE(
                id_of(s, "/V/dir" + std::to_string(i % 40) + "/item" + std::to_string(i), true),
                0u);
        close_store(s);
    }
    const Bytes whole = base.read("psid.db");
    // Large enough that the fixed cuts below, up to 6000, and the one 4096 bytes before the end
    // all fall inside the file.
    ASSERT_GT(whole.size(), 40000u);
    // Only psid.db is copied from here on. Content still waiting in the log would be missing from
    // the copies, so the log has to be absent or empty after the close.
    ASSERT_FALSE(base.exists("psid.db-wal") && base.size_of("psid.db-wal") > 0);
    // The fixed seed makes the flip rounds the same on each run, so a failing round can be
    // repeated by its number.
    std::mt19937 rng(22);
    // A refused open is a fine outcome here and ends the round. If the store opens, no result is
    // checked: lookups may find nothing or fail, as long as the process survives.
    auto exercise = [](const kitest::ScratchDir &d) {
        KIPersistentIDStoreRef s = open_posix(d, "/V/", false);
        if (!s) return;
        for (int i = 0; i < 200; i += 7) {
            const oid_t id =
                id_of(s, "/V/dir" + std::to_string(i % 40) + "/item" + std::to_string(i));
            // The id may be 0 if the lookup failed; that is passed on as it is, along with ids
            // taken straight from the range handed out.
            path_of(s, id);
            path_of(s, oid_t(100 + i));
            KIPersistentIDStoreGetParentForOid(s, oid_t(100 + i));
        }
        // Changes come after the lookups, so that inserting, moving, deleting and committing also
        // run over damaged pages.
        id_of(s, "/V/new/item", true);
        KIPersistentIDStoreRename(s, "/V/dir3", "/V/dir4/moved", nullptr);
        KIPersistentIDStoreDelete(s, 150, nullptr);
        (void)KIPersistentIDStoreSync(s, nullptr);
        close_store(s);
    };
    // The cuts include an empty file, one inside SQLite's 100-byte header (50), one right behind
    // it (100), and one that lacks only its last byte.
    for (size_t cut : {size_t(0), size_t(50), size_t(100), size_t(4096), size_t(6000),
                       whole.size() / 2, whole.size() - 4096, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        kitest::ScratchDir d("psid");
        ASSERT_TRUE(d.write("psid.db", std::span<const uint8_t>(whole.data(), cut)));
        exercise(d);
    }
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("flip round " + std::to_string(round));
        // Each round starts from the sound bytes again, so damage does not pile up from round to
        // round.
        Bytes flipped = whole;
        const int flips = 1 + int(rng() % 16);
        // The mask is 1 to 255, never 0, so a flip always changes the byte it hits.
        for (int f = 0; f < flips; ++f) flipped[rng() % flipped.size()] ^= uint8_t(1 + rng() % 255);
        kitest::ScratchDir d("psid");
        ASSERT_TRUE(d.write("psid.db", flipped));
        exercise(d);
    }
}

// Records damaged inside a sound file: the lookups that reach them fail with 22.
TEST(PSIDTableOpen, DamagedRecordsGiveErrors) {
    kitest::QuietLog quiet;
    kitest::ScratchDir dir("psid");
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    ASSERT_EQ(id_of(s, "/V/a/b", true), 101u);
    // Closing commits the records and releases the table, so that the edits below work on a table
    // at rest.
    close_store(s);
    {
        RawTable raw(dir.path("psid.db"));
        raw.put(u32(101), Bytes{1, 2, 3});        // too short to be an id record
        // Taken as it is, this name would give "/V/has/slash", which reads as two components where
        // there is only one item.
        raw.put(u32(100), item(2, "has/slash"));  // a name that is not one component
        // The value of a name record is an id of four bytes; this one has two.
        raw.put(item(2, "z"), Bytes{9, 9});       // a name record of the wrong size
    }
    s = open_posix(dir, "/V/", false);
    ASSERT_NE(s, nullptr);
    errno = 0;
    EXPECT_EQ(path_of(s, 101), "<none>");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(path_of(s, 100), "<none>");
    EXPECT_EQ(id_of(s, "/V/z"), 0u);
    // Creation must not paper over the damaged record of z by giving it a new id, so making
    // something below it fails too.
    EXPECT_EQ(id_of(s, "/V/z/new", true), 0u);
    close_store(s);
}

// A counter behind the ids in use (or none at all) is moved past the largest id: no id twice.
TEST(PSIDTableOpen, ACounterBehindTheIdsMovesPastThem) {
    kitest::QuietLog quiet;
    kitest::ScratchDir dir("psid");
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    // The parent is the root, so each name takes one id: f0 gets 100, f7 gets 107 and f49 gets
    // 149.
    for (int i = 0; i < 50; ++i) ASSERT_NE(id_of(s, "/V/f" + std::to_string(i), true), 0u);
    close_store(s);  // ids 100..149, counter 150
    {
        RawTable raw(dir.path("psid.db"));
        // Going by this counter alone, the next id would be 120, which already belongs to f20.
        raw.put(kMasterKey, u32(120));
    }
    s = open_posix(dir, "/V/", false);
    ASSERT_NE(s, nullptr);
    // The largest id in use is 149, so the open moves the counter to 150.
    EXPECT_EQ(id_of(s, "/V/next", true), 150u);
    close_store(s);
    {
        RawTable raw(dir.path("psid.db"));
        raw.erase(kMasterKey);
    }
    errno = 0;
    // A table without its counter counts as missing when creation is off, so the error is the same
    // as for an absent file.
    EXPECT_EQ(open_posix(dir, "/V/", false), nullptr);  // without creation: no table to use
    EXPECT_EQ(errno, ENOENT);
    s = open_posix(dir, "/V/", true);  // rebuilt past the largest id
    ASSERT_NE(s, nullptr);
    // The rebuild keeps the records: f7 still has 107, and as 150 went to "next", the new item
    // gets 151.
    EXPECT_EQ(id_of(s, "/V/f7"), 107u);
    EXPECT_EQ(id_of(s, "/V/after", true), 151u);
    close_store(s);
}

// The kept paths answer as a map of every path added since the last clear: ids that collide,
// neighbours, ids added twice (the first path stays) and ids never added, across the table's
// growth and after a clear.
TEST(PSIDKeptPaths, AnswerAsAMapOfWhatWasAdded) {
    ki::KeptPaths kept;
    std::unordered_map<ki::psid_t, std::string> model;
    std::mt19937 rng(11);
    // Checks one id against the model, whether it was added or not: find has to agree on presence
    // and, if present, on the exact bytes. The path is read by its length, without relying on a
    // terminating zero.
    auto expect_model = [&](ki::psid_t id) {
        const char *p = nullptr;
        size_t n = 0;
        const auto m = model.find(id);
        // Prefetching is only a hint. Both forms run before the lookup, also on an empty table and
        // for absent ids, to show that they do not change the answer.
        kept.prefetch(id, false);
        kept.prefetch(id, true);
        ASSERT_EQ(kept.find(id, &p, &n), m != model.end()) << id;
        if (m != model.end()) {
            EXPECT_EQ(std::string(p, n), m->second) << id;
        }
    };
    expect_model(100);  // empty table
    expect_model(0);
    // The second round fills the same object again after clear, so leftovers of the first would
    // show up as wrong answers.
    for (int round = 0; round < 2; ++round) {
        for (ki::psid_t i = 0; i < 5000; ++i) {
            // Runs of neighbours, ids far apart, and ids that repeat.
            const ki::psid_t id = i % 3 == 0   ? 100 + i
                                  : i % 3 == 1 ? ki::psid_t(rng()) | 1
                                               : 100 + i / 2;
            // The path carries its id, so an answer meant for another id is noticed; the random
            // tail of 0 to 299 bytes varies the lengths.
            const std::string path = "/d" + std::to_string(id) + std::string(rng() % 300, 'x');
            kept.add(id, path.data(), path.size());
            // emplace leaves an existing entry alone, the same rule add has to keep for an id it
            // already holds.
            model.emplace(id, path);
            // Looking up the whole model after each addition would be slow. Every 97th one still
            // compares the table at many sizes as it grows, which is when a misplaced entry would
            // get lost.
            if (i % 97 == 0)
                for (const auto &[k, v] : model) expect_model(k);
        }
        EXPECT_EQ(kept.size(), model.size());
        for (const auto &[k, v] : model) expect_model(k);
        // These go through the model too, so the check holds even if a random id happens to equal
        // one of them.
        for (ki::psid_t id : {ki::psid_t(0), ki::psid_t(1), ki::psid_t(99), ki::psid_t(6000),
                              ki::psid_t(0xFFFFFFFF)})
            expect_model(id);
        kept.clear();
        EXPECT_EQ(kept.size(), 0u);
        // The model outlives the clear by this loop, so that each id once held can be checked to
        // be gone; only then is it emptied for the next round.
        for (const auto &[k, v] : model) {
            const char *p = nullptr;
            size_t n = 0;
            EXPECT_FALSE(kept.find(k, &p, &n)) << k;
        }
        model.clear();
    }
}

TEST(PSIDTableName, StoredFormsOfComponents) {
    char out[256];
    EXPECT_EQ(ki::psid_stored_name("abc", 3, out), 3u);
    // Both names have 300 bytes and differ only in the byte at index 255, the first one beyond a
    // plain cut at 255. Cutting alone would store them under the same name.
    const std::string a(300, 'x'), b = std::string(255, 'x') + "y" + std::string(44, 'x');
    const size_t na = ki::psid_stored_name(a.data(), a.size(), out);
    const std::string fa(out, na);
    const size_t nb = ki::psid_stored_name(b.data(), b.size(), out);
    EXPECT_EQ(na, 255u);
    EXPECT_LE(nb, 255u);
    EXPECT_NE(fa, std::string(out, nb));
    // Of the 255 stored bytes at least the first 238 are the name's own, which leaves at most 17
    // for the part that tells long names apart.
    EXPECT_EQ(fa.substr(0, 238), a.substr(0, 238));
    // Whole UTF-8 characters only before the mark.
    std::string wide;
    while (wide.size() < 300) wide += "\xc3\xa9";
    const size_t nw = ki::psid_stored_name(wide.data(), wide.size(), out);
    const std::string fw(out, nw);
    // The name consists of the bytes c3 and a9 alone, so the first '~' found can only be the one
    // added by the cut.
    const size_t mark = fw.find('~');
    ASSERT_NE(mark, std::string::npos);
    // Each character takes two bytes, so an even offset means the cut fell between characters. A
    // mark at 237, for example, would follow half a character.
    EXPECT_EQ(mark % 2, 0u);
}

}  // namespace
