// The file size tree over a scratch volume: what is reported with which sizes, bundles as one
// total, dot folders left out, the path filter, paths of ids and cancellation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FSITestUtil.h"
#include "ScratchDir.h"
#include "paths/fsi/FileSizeTree.h"

using kitest::ScratchDir;

namespace {

// The arguments of one callback, kept in the order of the calls. A bundle has bundle set and dir
// clear, although it is a directory on disk.
struct Report {
    oid_t id, parent;
    uint64_t logical, physical;
    bool dir, bundle;
};

// The tree identifies entries by inode number, so this gives the id expected for a name; an empty
// name means the scratch directory itself.
uint64_t ino(const ScratchDir &d, const std::string &name) {
    struct stat st;
    EXPECT_EQ(stat(name.empty() ? d.path().c_str() : d.path(name).c_str(), &st), 0) << name;
    return st.st_ino;
}

// The physical size expected of a file: its allocated 512-byte blocks if they exceed the logical
// size, otherwise the size rounded up to 4096. For 10 bytes with nothing allocated this is (10 +
// 4095) / 4096 * 4096 = 4096; an empty file gives 0.
uint64_t physical_of(const ScratchDir &d, const std::string &name) {
    struct stat st;
    EXPECT_EQ(stat(d.path(name).c_str(), &st), 0);
    const uint64_t alloc = uint64_t(st.st_blocks) * 512, size = uint64_t(st.st_size);
    return alloc > size ? alloc : (size + 4095) / 4096 * 4096;
}

// Runs a walk to its end and returns the reports in order. The callback answers 0 throughout,
// because any other value would end the walk and become its result.
std::vector<Report> walk(FileSizeTreeRef tree, const FileSizeTreePathFilter *filter = nullptr) {
    std::vector<Report> out;
    EXPECT_EQ(FileSizeTreeWalk(
                  tree, filter,
                  [&](oid_t id, oid_t parent, uint64_t l, uint64_t p, Boolean dir, Boolean bundle) {
                      out.push_back({id, parent, l, p, bool(dir), bool(bundle)});
                      return 0;
                  }),
              0);
    return out;
}

class FileSizeTreeTest : public ::testing::Test {
protected:
    // make_tree fills each file with its own name, so the files whose sizes are checked are then
    // rewritten with known lengths. The others, such as a/.inner, only need to exist.
    void SetUp() override {
        fsitest::make_tree(
            d, {"a/", "a/big", "App.savedState/", "App.savedState/x", "App.savedState/in/",
                "App.savedState/in/y", ".dot/", ".dot/z", ".dot/sub/", ".dot/sub/w", "a/.inner"});
        ASSERT_TRUE(d.write("a/big", std::string(10000, 'b')));
        ASSERT_TRUE(d.write("App.savedState/x", std::string(100, 'x')));
        ASSERT_TRUE(d.write("App.savedState/in/y", std::string(200, 'y')));
        const int fd = openat(d.fd(), "a/ten", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 10), 0);  // 10 bytes, nothing allocated
        close(fd);
    }
    ScratchDir d{"fst"};
};

TEST_F(FileSizeTreeTest, ReportsDirectoriesFilesAndBundleTotals) {
    FileSizeTreeRef tree = FileSizeTreeCreate(d.fd(), nullptr);
    ASSERT_NE(tree, nullptr);
    const std::vector<Report> reports = walk(tree);
    std::map<oid_t, Report> byId;
    // Each id may be reported once; a second report would overwrite the first in the map, so
    // duplicates are checked before storing.
    for (const Report &r : reports) {
        EXPECT_EQ(byId.count(r.id), 0u) << "reported twice: " << r.id;
        byId[r.id] = r;
    }
    ASSERT_FALSE(reports.empty());
    // The root comes first, before anything inside it.
    EXPECT_EQ(reports.front().id, ino(d, ""));
    EXPECT_TRUE(reports.front().dir);
    // Sizes: a sparse 10-byte file counts one block.
    ASSERT_EQ(byId.count(ino(d, "a/ten")), 1u);
    EXPECT_EQ(byId[ino(d, "a/ten")].logical, 10u);
    EXPECT_EQ(byId[ino(d, "a/ten")].physical, 4096u);
    EXPECT_EQ(byId[ino(d, "a/big")].logical, 10000u);
    EXPECT_EQ(byId[ino(d, "a/big")].physical, physical_of(d, "a/big"));
    EXPECT_EQ(byId[ino(d, "a/big")].parent, ino(d, "a"));
    EXPECT_TRUE(byId[ino(d, "a")].dir);
    // Dot entries inside a folder count; a dot folder at the top, and all below it, does not.
    EXPECT_EQ(byId.count(ino(d, "a/.inner")), 1u);
    for (const char *hidden : {".dot", ".dot/z", ".dot/sub", ".dot/sub/w"})
        EXPECT_EQ(byId.count(ino(d, hidden)), 0u) << hidden;
    // The bundle: one total, after everything inside it, and nothing inside it on its own.
    const oid_t app = ino(d, "App.savedState");
    ASSERT_EQ(byId.count(app), 1u);
    EXPECT_TRUE(byId[app].bundle);
    EXPECT_FALSE(byId[app].dir);
    // 100 bytes in x and 200 in in/y make 300, so files in nested directories count too. The
    // physical total adds the files' sizes after rounding each one, not the rounded sum.
    EXPECT_EQ(byId[app].logical, 300u);
    EXPECT_EQ(byId[app].physical,
              physical_of(d, "App.savedState/x") + physical_of(d, "App.savedState/in/y"));
    for (const char *inside : {"App.savedState/x", "App.savedState/in", "App.savedState/in/y"})
        EXPECT_EQ(byId.count(ino(d, inside)), 0u) << inside;
    EXPECT_EQ(reports.size(), 6u);  // root, a, big, ten, .inner, the bundle

    // FileSizeTreeBuildPath takes no buffer length, so the array must have room for
    // kFileSizeTreeMaxPath ids.
    oid_t path[kFileSizeTreeMaxPath];
    EXPECT_EQ(FileSizeTreeBuildPath(tree, ino(d, ""), path), 1);
    // The path runs from the directory itself up to the root: in, App.savedState, root.
    // Directories inside a bundle are known to the tree even though a walk does not report them.
    // The result is the number of ids, and 0 means the id is not a known directory.
    ASSERT_EQ(FileSizeTreeBuildPath(tree, ino(d, "App.savedState/in"), path), 3);
    EXPECT_EQ(path[0], ino(d, "App.savedState/in"));
    EXPECT_EQ(path[2], ino(d, ""));
    EXPECT_EQ(FileSizeTreeBuildPath(tree, ino(d, "a/big"), path), 0);  // not a directory
    EXPECT_EQ(FileSizeTreeBuildPath(tree, 1234567, path), 0);

    // The first non-zero answer ends the walk with it.
    int calls = 0;
    // The second callback answers 42, so no third call is made and the walk returns 42. A null
    // tree gives -1.
    EXPECT_EQ(FileSizeTreeWalk(tree, nullptr,
                               [&](oid_t, oid_t, uint64_t, uint64_t, Boolean, Boolean) {
                                   return ++calls == 2 ? 42 : 0;
                               }),
              42);
    EXPECT_EQ(calls, 2);
    FileSizeTreeDestroy(tree);
    EXPECT_EQ(
        FileSizeTreeWalk(nullptr, nullptr,
                         [](oid_t, oid_t, uint64_t, uint64_t, Boolean, Boolean) { return 0; }),
        -1);
}

TEST_F(FileSizeTreeTest, PathFilterLeavesOutRefusedDirectories) {
    FileSizeTreeRef tree = FileSizeTreeCreate(d.fd(), nullptr);
    ASSERT_NE(tree, nullptr);
    const std::string refused = d.path("a");
    std::vector<std::string> asked;
    // The path is copied because the pointer is only used during the call. The comparison is by
    // content, as refused is a std::string.
    const FileSizeTreePathFilter filter = [&](const char *path) {
        asked.push_back(path);
        return refused != path;
    };
    std::map<oid_t, Report> byId;
    for (const Report &r : walk(tree, &filter)) byId[r.id] = r;
    // Refusing a directory removes it together with everything below it.
    EXPECT_EQ(byId.count(ino(d, "a")), 0u);
    EXPECT_EQ(byId.count(ino(d, "a/big")), 0u);
    EXPECT_EQ(byId.count(ino(d, "App.savedState")), 1u);  // bundles are not filtered
    // The filter is asked exactly once, about a: not about the root, the bundle or its inner
    // directory, nor about the dot folders, which are left out without asking.
    EXPECT_EQ(asked, std::vector<std::string>{refused});
    FileSizeTreeDestroy(tree);
}

TEST_F(FileSizeTreeTest, CancelAndBadVolumesGiveNoTree) {
    // The flag is already set when creation starts, so no tree may come back even though the
    // volume is good.
    Boolean cancel = true;
    EXPECT_EQ(FileSizeTreeCreate(d.fd(), &cancel), nullptr);
    EXPECT_EQ(FileSizeTreeCreate(-1, nullptr), nullptr);
    // A valid descriptor is not enough: it must refer to a directory, so one for a regular file is
    // refused like -1.
    const int file = openat(d.fd(), "a/big", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(FileSizeTreeCreate(file, nullptr), nullptr);
    close(file);
}

}  // namespace
