// The walk and the hybrid over small trees in scratch directories: what is reported and how
// often, what is passed over (links, other devices, swapped directories), saved state, and a tree
// that changes while it is walked.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FSITestUtil.h"
#include "ScratchDir.h"
#include "paths/fsi/fsi.h"

using fsitest::make_tree;
using fsitest::Seen;
using fsitest::walk_all;
using kitest::ScratchDir;

namespace {

// Collects the file paths into a multiset, so a file reported twice shows up as an extra element
// and a comparison with the expected set fails. The order of the walk is dropped, since directory
// order is up to the file system.
std::multiset<std::string> files_of(const std::vector<Seen> &seen) {
    std::multiset<std::string> out;
    for (const Seen &s : seen)
        if (s.visit == kFSIVisitFile) out.insert(s.path);
    return out;
}

// The same for directories, counting the enter visit alone; a directory's leave visit would
// otherwise double each path.
std::multiset<std::string> entered_of(const std::vector<Seen> &seen) {
    std::multiset<std::string> out;
    for (const Seen &s : seen)
        if (s.visit == kFSIVisitEnter) out.insert(s.path);
    return out;
}

// The symbolic link and the FIFO are in the tree but in neither expected set. Following the link
// would add link/f1 and link/b, so the exact comparison also proves that it is not followed.
TEST(FSIWalk, ReportsFilesAndDirectoriesOnceWithLevelsAndLeaves) {
    ScratchDir d("fsi");
    make_tree(d, {"a/", "a/f1", "a/b/", "a/b/f2", ".hidden/", ".hidden/h", "top.txt"});
    ASSERT_EQ(symlink(d.path("a").c_str(), d.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(d.path("fifo").c_str(), 0600), 0);
    const std::string r = d.path();
    // What is reported must not depend on how the directories are listed, so each option value has
    // to meet the same expectations.
    for (int readdirMode : {0, 0x18, 0x20}) {
        std::vector<Seen> seen = walk_all(r.c_str(), readdirMode);
        EXPECT_EQ(files_of(seen), (std::multiset<std::string>{r + "/a/f1", r + "/a/b/f2",
                                                              r + "/.hidden/h", r + "/top.txt"}))
            << readdirMode;
        EXPECT_EQ(entered_of(seen),
                  (std::multiset<std::string>{r, r + "/a", r + "/a/b", r + "/.hidden"}));
        std::map<std::string, int> level;
        int enters = 0, leaves = 0;
        // Levels are taken from enter and file visits; leave visits are only counted. The root is
        // level 0 and each path component below it adds one, so a/b/f2 is at level 3.
        for (const Seen &s : seen) {
            if (s.visit != kFSIVisitLeave) level[s.path] = s.level;
            enters += s.visit == kFSIVisitEnter;
            leaves += s.visit == kFSIVisitLeave;
        }
        EXPECT_EQ(enters, leaves);
        EXPECT_EQ(level[r], 0);
        EXPECT_EQ(level[r + "/top.txt"], 1);
        EXPECT_EQ(level[r + "/a/b"], 2);
        EXPECT_EQ(level[r + "/a/b/f2"], 3);
        // A directory is left after everything below it.
        size_t leaveA = 0, lastBelowA = 0;
        // The prefix ends in a slash, so a itself does not count as being below a, while the leave
        // visit of a/b does. If a were never left, leaveA would stay 0 and the check after the
        // loop would fail.
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].visit == kFSIVisitLeave && seen[i].path == r + "/a") leaveA = i;
            if (seen[i].path.rfind(r + "/a/", 0) == 0) lastBelowA = i;
        }
        EXPECT_GT(leaveA, lastBelowA);
    }
}

// A root has no parent listing to take its name from. The name is the last component for a full
// path, and "/" and "." stand for themselves.
TEST(FSIWalk, RootNamesItself) {
    struct Case {
        const char *root;
        const char *name;
    };
    ScratchDir d("fsi");
    make_tree(d, {"x/"});
    const std::string x = d.path("x");
    const Case cases[] = {{"/", "/"}, {".", "."}, {x.c_str(), "x"}};
    const std::string cwd = d.path();
    // The working directory belongs to the whole process, so it is held open here and restored
    // with fchdir at the end, which works without knowing its path.
    const int before = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(before, 0);
    for (const Case &c : cases) {
        std::string name, path;
        int level = -1;
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        // The first entry reported is the root, and stopping there leaves its name and level in
        // the captured variables. A walk ended by kFSIStop returns -1, unlike one that runs to its
        // end or is suspended, which gives 0.
        const int r = fsi_walk_once(c.root, nullptr, 0, 0, [&](FSI *, FSIENT *e, int, void *) {
            name.assign(e->name, e->namelen);
            path.assign(e->path, e->pathlen);
            level = e->level;
            return kFSIStop;
        });
        EXPECT_EQ(r, -1) << c.root;
        EXPECT_EQ(name, c.name) << c.root;
        EXPECT_EQ(level, 0) << c.root;
    }
    EXPECT_EQ(fchdir(before), 0);
    close(before);
}

// One inode has three names, two in the root and one in sub. Without the option all three are
// reported. With it one is, and only the count is checked because which name comes first depends
// on the listing order.
TEST(FSIWalk, HardLinksReportedOnceWhenAsked) {
    ScratchDir d("fsi");
    make_tree(d, {"one", "sub/"});
    ASSERT_EQ(link(d.path("one").c_str(), d.path("two").c_str()), 0);
    ASSERT_EQ(link(d.path("one").c_str(), d.path("sub/three").c_str()), 0);
    EXPECT_EQ(files_of(walk_all(d.path().c_str(), 0)).size(), 3u);
    EXPECT_EQ(files_of(walk_all(d.path().c_str(), kFSIWalkSkipSeenIds)).size(), 1u);
}

// Inode that fake_device moves to another device. The hook captures nothing, so the test passes
// the number through this variable and must set it before the hook is installed.
uint64_t gFakeInode = 0;
// Changes the device number for the chosen inode alone; every other entry keeps its real one, so a
// single directory looks like a mount point without any privileges.
uint64_t fake_device(uint64_t dev, uint64_t ino) { return ino == gFakeInode ? dev + 1 : dev; }

TEST(FSIWalk, OtherDevicesAreNotEntered) {
    ScratchDir d("fsi");
    make_tree(d, {"vol/", "vol/inside", "plain/", "plain/kept"});
    struct stat st;
    ASSERT_EQ(stat(d.path("vol").c_str(), &st), 0);
    gFakeInode = st.st_ino;
    // The hook is in place for this one walk and is removed before the checks, so that other tests
    // see real device numbers.
    host::set_attr_device_hook(fake_device);
    std::vector<Seen> seen = walk_all(d.path().c_str(), 0);
    host::set_attr_device_hook(nullptr);
    EXPECT_EQ(files_of(seen), (std::multiset<std::string>{d.path("plain/kept")}));
    EXPECT_EQ(entered_of(seen).count(d.path("vol")), 0u);
}

// A real mount point, in a mount namespace of a child process where one can be made.
TEST(FSIWalk, MountPointIsNotEntered) {
    ScratchDir d("fsi");
    make_tree(d, {"mnt/", "keep/", "keep/k"});
    // The mount is made in a child so that it disappears with the child's namespace. The child
    // leaves through _exit on every path, which runs no destructors, so d is destroyed in the
    // parent alone.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Mounts are made private, recursively, before the tmpfs is added; with shared propagation
        // the new mount would also appear in the parent's namespace. Status 77 tells the parent
        // that this system does not permit the setup, and the test is then skipped rather than
        // failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", d.path("mnt").c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(77);
        // This file lives on the tmpfs, so it would show up among the files if the walk crossed
        // the mount point. Failing to create it ends with 78, which the parent treats as a
        // failure, not as a skip.
        const int fd = open(d.path("mnt/under").c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) _exit(78);
        close(fd);
        std::vector<Seen> seen = walk_all(d.path().c_str(), 0);
        const bool ok = files_of(seen) == std::multiset<std::string>{d.path("keep/k")} &&
                        entered_of(seen).count(d.path("mnt")) == 0;
        umount(d.path("mnt").c_str());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Answering kFSISkipSubtree on entering a must drop a/in and nothing else, and it does not count
// as stopping, so the result is still 0.
TEST(FSIWalk, SkippingASubtreeKeepsItsSiblings) {
    ScratchDir d("fsi");
    make_tree(d, {"a/", "a/in", "b/", "b/in", "c"});
    std::set<std::string> files;
    const int r =
        fsi_walk_once(d.path().c_str(), nullptr, 0, 0, [&](FSI *, FSIENT *e, int, void *) {
            const std::string p(e->path, e->pathlen);
            if (e->visit == kFSIVisitEnter && p == d.path("a")) return kFSISkipSubtree;
            if (e->visit == kFSIVisitFile) files.insert(p);
            return kFSIContinue;
        });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(files, (std::set<std::string>{d.path("b/in"), d.path("c")}));
}

// A walk suspended after every third visit must give the same sequence as an uninterrupted one.
// The tree has five directories with six files each: with the root that makes 12 enter and leave
// visits and 30 files, 42 visits in all.
TEST(FSIWalk, SuspendedWalkResumesWhereItStopped) {
    ScratchDir d("fsi");
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 7; ++j)
            names.push_back("d" + std::to_string(i) + "/" +
                            (j == 0 ? std::string() : "f" + std::to_string(j)));
    // For j equal to 0 the name is just "d0/", so each directory is made before the files inside
    // it.
    make_tree(d, names);
    std::vector<Seen> once = walk_all(d.path().c_str(), 0);
    FSI *it = fsi_create_walk(d.path().c_str(), nullptr, 0, 0);
    ASSERT_NE(it, nullptr);
    std::vector<Seen> resumed;
    int calls = 0, rounds = 0;
    // The counter lives outside the block and carries on from one fsi_iterate call to the next, so
    // the suspensions fall on visits 3, 6, 9 and so on, at enter, file and leave visits alike.
    fsi_block block = [&](FSI *self, FSIENT *e, int, void *) {
        resumed.push_back({e->visit, e->level, std::string(e->path, e->pathlen)});
        if (++calls % 3 == 0) fsi_suspend(self);
        return kFSIContinue;
    };
    // fsi_iterate returns 0 both when suspended and when finished, and fsi_is_suspended tells the
    // two apart. The bound on rounds ends the test if a resumed walk makes no progress.
    for (;;) {
        ASSERT_EQ(fsi_iterate(it, block), 0);
        ++rounds;
        if (!fsi_is_suspended(it)) break;
        ASSERT_LT(rounds, 1000);
    }
    fsi_close(it);
    EXPECT_GT(rounds, 5);
    // The sizes must agree before the elements are compared by index. The comparison includes
    // order, which relies on the unchanged tree being listed in the same order both times.
    ASSERT_EQ(resumed.size(), once.size());
    for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(resumed[i], once[i]) << i;
}

// Directories swapped between their parent's listing and their entry are passed over: a link
// put in a directory's place, and another directory made under the same name.
TEST(FSIWalk, SwappedDirectoriesAreNotFollowed) {
    ScratchDir d("fsi"), elsewhere("fsi-else");
    make_tree(d, {"p/", "p/trigger", "p/b/", "p/b/old", "p/c/", "p/c/old"});
    make_tree(elsewhere, {"secret"});
    bool swapped = false;
    std::set<std::string> files, entered;
    const int r =
        fsi_walk_once(d.path().c_str(), nullptr, 0, 0, [&](FSI *, FSIENT *e, int, void *) {
            const std::string p(e->path, e->pathlen);
            if (e->visit == kFSIVisitFile) files.insert(p);
            if (e->visit == kFSIVisitEnter) entered.insert(p);
            if (e->visit == kFSIVisitFile && p == d.path("p/trigger") && !swapped) {
                swapped = true;
                // The originals are moved aside, not removed. They keep their inodes, so the new
                // p/c cannot be given the old number and is distinguishable from the directory
                // that was listed.
                EXPECT_EQ(rename(d.path("p/b").c_str(), d.path("gone-b").c_str()), 0);
                EXPECT_EQ(symlink(elsewhere.path().c_str(), d.path("p/b").c_str()), 0);
                EXPECT_EQ(rename(d.path("p/c").c_str(), d.path("gone-c").c_str()), 0);
                EXPECT_EQ(mkdir(d.path("p/c").c_str(), 0700), 0);
                EXPECT_TRUE(d.write("p/c/new", "x"));
            }
            return kFSIContinue;
        });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(entered.count(d.path("p/b")), 0u);
    EXPECT_EQ(entered.count(d.path("p/c")), 0u);
    // Only what must be absent is checked. Whether gone-b and gone-c are seen depends on whether
    // the root was listed before the swap, so no exact set can be expected.
    for (const std::string &f : files) EXPECT_EQ(f.find("secret"), std::string::npos) << f;
    EXPECT_EQ(files.count(d.path("p/c/new")), 0u);
}

// The chain is eight directories deeper than the limit. The walk reports nothing below level
// kFSIMaxDepth + 1, marks one entry with an error and still returns 0.
TEST(FSIWalk, DepthIsBounded) {
    ScratchDir d("fsi");
    // A duplicate is used because the loop closes fd after each step, which must not close the
    // descriptor that d owns. Working relative to a descriptor also keeps every path one component
    // long, however deep the chain gets.
    int fd = dup(d.fd());
    for (int i = 0; i < kFSIMaxDepth + 8; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    int deepest = 0, errors = 0;
    const int r =
        fsi_walk_once(d.path().c_str(), nullptr, 0, 0, [&](FSI *, FSIENT *e, int, void *) {
            deepest = std::max(deepest, e->level);
            if (e->error) ++errors;
            return kFSIContinue;
        });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(deepest, kFSIMaxDepth + 1);
    EXPECT_EQ(errors, 1);
}

// While one thread keeps changing churn, each walk must report the 400 files below keep exactly
// once and return 0. Nothing is asserted about churn itself.
TEST(FSIWalk, ChangingTreeNeverLosesUntouchedFiles) {
    ScratchDir d("fsi");
    std::vector<std::string> names;
    std::multiset<std::string> untouched;
    names.push_back("keep/");
    for (int i = 0; i < 20; ++i) {
        names.push_back("keep/d" + std::to_string(i) + "/");
        for (int j = 0; j < 20; ++j) {
            const std::string n = "keep/d" + std::to_string(i) + "/f" + std::to_string(j);
            names.push_back(n);
            untouched.insert(d.path(n));
        }
    }
    names.push_back("churn/");
    make_tree(d, names);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        const std::string base = d.path("churn");
        // The different moduli 7, 5 and 3 make the names meet in changing combinations. Many calls
        // fail by design, for example the rename to b/moved when b does not exist, so their
        // results are ignored.
        for (unsigned n = 0; !stop.load(); ++n) {
            const std::string a = base + "/a" + std::to_string(n % 7);
            const std::string b = base + "/b" + std::to_string(n % 5);
            mkdir(a.c_str(), 0700);
            const int fd = open((a + "/x").c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd >= 0) close(fd);
            rename(a.c_str(), (b + "/moved").c_str());
            mkdir(b.c_str(), 0700);
            rename(a.c_str(), b.c_str());
            unlink((b + "/x").c_str());
            rmdir((b + "/moved").c_str());
            rmdir(b.c_str());
            // These links lead to the files under test. With kFSIWalkSkipSeenIds, a walk that
            // followed one before reaching keep would report those files under churn and then
            // leave them out as already seen.
            symlink(d.path("keep").c_str(), (base + "/l" + std::to_string(n % 3)).c_str());
            unlink((base + "/l" + std::to_string((n + 1) % 3)).c_str());
        }
    });
    for (int round = 0; round < 30; ++round) {
        // The rounds alternate between a plain walk and one that skips seen ids. The multiset
        // catches a file reported twice as well as one that is missing.
        std::vector<Seen> seen = walk_all(d.path().c_str(), round % 2 ? kFSIWalkSkipSeenIds : 0);
        std::multiset<std::string> kept;
        for (const std::string &f : files_of(seen))
            if (f.rfind(d.path("keep/"), 0) == 0) kept.insert(f);
        EXPECT_EQ(kept, untouched) << round;
    }
    // The thread uses d and stop by reference, so it must be joined before they go out of scope.
    // The loop above uses EXPECT and not ASSERT, because returning early would destroy a joinable
    // thread and terminate the process.
    stop = true;
    churn.join();
}

TEST(FSIWalk, CreationFailuresAndDescriptorCounts) {
    // Taken before the failing creations, so the final comparison also shows that none of them
    // left a descriptor open.
    const int64_t before = fsi_total_descriptor_count();
    const int64_t iterators = fsi_total_iterator_count();
    errno = 0;
    EXPECT_EQ(fsi_create_walk("/no/such/root/here", nullptr, 0, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const std::string longRoot(1100, 'a');
    EXPECT_EQ(fsi_create_walk(longRoot.c_str(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A list without ATTR_CMN_NAME. The default listing refuses it with EINVAL, since entries
    // could not be named, but it is accepted when the names come from elsewhere.
    const attrlist noName{ATTR_BIT_MAP_COUNT,
                          0,
                          ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID,
                          0,
                          ATTR_DIR_MOUNTSTATUS,
                          0,
                          0};
    EXPECT_EQ(fsi_create_walk("/", &noName, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    FSI *listedByReaddir = fsi_create_walk("/", &noName, 0, 0x18);  // names come separately
    EXPECT_NE(listedByReaddir, nullptr);
    fsi_close(listedByReaddir);
    attrlist any{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    // Creating a catalog search fails here with ENOTSUP, and the one-call form reports that as -2,
    // which differs from the -1 of a stopped walk.
    EXPECT_EQ(fsi_create_search("/", &any, 0, kFSISearchStart, nullptr, nullptr, nullptr, 0, 0),
              nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(fsi_search_once("/", &any, 0, 0, nullptr, nullptr, nullptr, 0, 0,
                              [](FSI *, FSIENT *, int, void *) { return 0; }),
              -2);

    ScratchDir d("fsi");
    make_tree(d, {"a/", "a/b/", "a/b/c/", "a/b/c/f"});
    FSI *it = fsi_create_walk(d.path().c_str(), nullptr, 0, 0);
    ASSERT_NE(it, nullptr);
    int maxHeld = 0;
    EXPECT_EQ(fsi_iterate(it,
                          [&](FSI *, FSIENT *, int, void *) {
                              // The root and the three nested directories make four levels, and at
                              // the deepest point at least one descriptor per level is expected to
                              // be held. Closing the iterator must bring the count back to where
                              // it began.
                              maxHeld =
                                  std::max<int>(maxHeld, fsi_total_descriptor_count() - before);
                              return kFSIContinue;
                          }),
              0);
    EXPECT_GE(maxHeld, 4);
    fsi_close(it);
    EXPECT_EQ(fsi_total_descriptor_count(), before);
    EXPECT_GE(fsi_total_iterator_count(), iterators);
}

// The hybrid: criteria of a catalog search on a walk, hidden entries only when asked, and a time
// limit that suspends and resumes.
TEST(FSIHybrid, NameCriteriaAndInvisibleEntries) {
    ScratchDir d("fsi");
    make_tree(d, {"a.txt", "b.TXT", "c.doc", "sub/", "sub/d.txt", ".dot/", ".dot/e.txt", ".f.txt"});
    const attrlist nameOnly{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    std::vector<char> p1(64, 0), p2(64, 0);
    // The buffers are resized to what the attribute list needs, so their initial size does not
    // matter.
    ASSERT_TRUE(fsitest::name_params(&nameOnly, ".txt", &p1, &p2));
    struct Case {
        int options;
        std::set<std::string> names;
    };
    // Partial matching ignores case, so ".txt" also finds b.TXT. Skipping invisible entries drops
    // .f.txt and also e.txt, which is visible itself but lies in .dot. Negation leaves c.doc
    // alone, as directories are not asked for. Without partial names the whole name would have to
    // be ".txt", and no file has it.
    const Case cases[] = {
        {kFSISearchMatchFiles | kFSISearchPartialNames,
         {"a.txt", "b.TXT", "d.txt", "e.txt", ".f.txt"}},
        {kFSISearchMatchFiles | kFSISearchPartialNames | kFSISearchSkipInvisible,
         {"a.txt", "b.TXT", "d.txt"}},
        {kFSISearchMatchFiles | kFSISearchPartialNames | kFSISearchNegate, {"c.doc"}},
        {kFSISearchMatchFiles, {}},
    };
    for (const Case &c : cases) {
        FSI *h = fsi_create_hybrid(d.path().c_str(), &nameOnly, 0, c.options, &nameOnly, p1.data(),
                                   p2.data(), 0, 0);
        ASSERT_NE(h, nullptr);
        std::set<std::string> names;
        EXPECT_EQ(fsi_iterate(h,
                              [&](FSI *, FSIENT *, int, void *attrs) {
                                  const char *rec = static_cast<const char *>(attrs);
                                  // The record starts with its 4-byte length. The name is the only
                                  // attribute requested, so its reference follows directly at
                                  // offset 4.
                                  const char *n = fsi_attr_string(rec, rec + 4);
                                  EXPECT_NE(n, nullptr);
                                  // ASSERT cannot be used in a lambda that returns a value, so a
                                  // null name is recorded as a failure above and then skipped
                                  // here.
                                  if (n) names.insert(n);
                                  return kFSIContinue;
                              }),
                  0);
        EXPECT_EQ(names, c.names) << c.options;
        fsi_close(h);
    }
}

TEST(FSIHybrid, TimeLimitSuspendsAndTheNextCallContinues) {
    ScratchDir d("fsi");
    std::vector<std::string> names;
    std::set<std::string> all;
    for (int i = 0; i < 10; ++i) {
        names.push_back("d" + std::to_string(i) + "/");
        names.push_back("d" + std::to_string(i) + "/f");
        all.insert(d.path("d" + std::to_string(i) + "/f"));
    }
    make_tree(d, names);
    const attrlist nameOnly{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    // The limit is so short that it has passed by the time it is checked, so the search needs
    // several calls. With no criteria every file matches.
    FSI *h = fsi_create_hybrid(d.path().c_str(), &nameOnly, 0, kFSISearchMatchFiles, nullptr,
                               nullptr, nullptr, 0, 1e-12);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fsi_get_type(h), kFSIKindHybrid);
    std::multiset<std::string> got;
    int rounds = 0;
    do {
        ASSERT_EQ(fsi_iterate(h,
                              [&](FSI *, FSIENT *e, int, void *) {
                                  got.insert(std::string(e->path, e->pathlen));
                                  return kFSIContinue;
                              }),
                  0);
        ASSERT_LT(++rounds, 100);
    } while (fsi_is_suspended(h));
    fsi_close(h);
    // The set comparison finds lost files and the size comparison finds files reported again after
    // a resume. More than one round proves that the limit took effect at all.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), all);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_GT(rounds, 1);
}

}  // namespace
