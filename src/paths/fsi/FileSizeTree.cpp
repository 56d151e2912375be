// The tree keeps item records in large chunks, appended in search order, and a record per
// directory holding pointers to its items; directories are keyed by id. Sizes of a file are its
// forks summed; an allocation not above the logical size counts as the logical size rounded up
// to 4096 (files kept inline or not yet allocated still take a block).
#include "paths/fsi/FileSizeTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "paths/fsi/QVBundleTester.h"
#include "paths/fsi/fsi.h"

namespace {

// One file or directory. Directories carry zero sizes, so only files add to a total.
struct ItemRecord {
    uint64_t id;
    uint64_t parent;
    uint64_t logical;
    uint64_t physical;
};
static_assert(sizeof(ItemRecord) == 32);

constexpr uint32_t kChunkRecords = 102400;

// The array is allocated once and not resized, so pointers to its records stay valid while the
// tree gains chunks. Records at count and beyond are uninitialised.
struct Chunk {
    uint32_t count = 0;
    uint32_t capacity = kChunkRecords;
    std::unique_ptr<ItemRecord[]> items{new ItemRecord[kChunkRecords]};
};

// A directory, with its name kept for building paths during the walk. The entries point into the
// chunks, which own the records, and stay empty until the search has finished.
struct dir_info {
    uint64_t id;
    uint64_t parent;
    std::string name;
    std::vector<ItemRecord *> entries;
};

// Byte offsets in the records that kSizeAttrs requests. They must change together with that list:
// adding an attribute in the middle shifts all later ones. The offsets from kDataAt on are read
// for regular files only.
enum : uint32_t {
    kNameAt = 4,
    kTypeAt = 12,
    kIdAt = 16,
    kParentAt = 24,
    kDataAt = 32,
    kDataAllocAt = 40,
    kRsrcAt = 48,
    kRsrcAllocAt = 56,
};

// Running sums for the outermost bundle being walked.
struct BundleTotal {
    uint64_t id, parent, logical, physical;
};

// Returned attributes; their records hold, in order: length, name (8), object type (4), file id
// (8), parent id (8), then for files data length, data allocated, resource length and resource
// allocated (8 each).
const attrlist kSizeAttrs{
    ATTR_BIT_MAP_COUNT,
    0,
    ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID | ATTR_CMN_PARENTID,
    0,
    0,
    ATTR_FILE_DATALENGTH | ATTR_FILE_DATAALLOCSIZE | ATTR_FILE_RSRCLENGTH | ATTR_FILE_RSRCALLOCSIZE,
    0};

}  // namespace

// Owns everything the walk needs, so no search is repeated. The root id is the key at which a walk
// starts and a parent chain ends.
struct FileSizeTree {
    uint64_t rootId = 0;
    uint64_t device = 0;
    std::string path;  // the volume's real path
    std::unordered_map<uint64_t, dir_info> dirs;
    std::vector<std::unique_ptr<Chunk>> chunks;

    // Returned pointers hold until the tree is destroyed: growing the vector moves the chunk
    // pointers, not the records.
    ItemRecord *append(const ItemRecord &r) {
        if (chunks.empty() || chunks.back()->count == chunks.back()->capacity)
            chunks.push_back(std::make_unique<Chunk>());
        Chunk &c = *chunks.back();
        c.items[c.count] = r;
        return &c.items[c.count++];
    }
};

namespace {

// One match of the search; the answer goes back to the search.
int take_match(FileSizeTree *tree, const FSIENT *e, int error, const char *rec, Boolean *cancel) {
    // An item reported with an error is passed over with what lies below it, and the search goes
    // on.
    if (error) return kFSISkipSubtree;
    const char *name = fsi_attr_string(rec, rec + kNameAt);
    const uint32_t type = host::record_u32(rec + kTypeAt);
    const uint64_t id = host::record_u64(rec + kIdAt), parent = host::record_u64(rec + kParentAt);
    // Hidden names at level 1 are not recorded at all. Deeper hidden directories are recorded, and
    // the walk leaves them out unless they are inside a bundle.
    if (e->level == 1 && name && name[0] == '.') {
        if (cancel && *cancel) return kFSIStop;
        return type == kObjTypeDirectory ? kFSISkipSubtree : 0;  // nothing below it counts
    }
    if (type == kObjTypeDirectory) {
        // A directory is stored twice: as an item, so that it shows up among its parent's entries,
        // and by id, so that it can hold entries of its own.
        tree->append({id, parent, 0, 0});
        dir_info &d = tree->dirs[id];
        d.id = id;
        d.parent = parent;
        d.name = name ? name : "";
    } else if (type == kObjTypeRegular) {
        const uint64_t logical = host::record_u64(rec + kDataAt) + host::record_u64(rec + kRsrcAt);
        uint64_t physical =
            host::record_u64(rec + kDataAllocAt) + host::record_u64(rec + kRsrcAllocAt);
        // A logical size of 5000 with 4096 allocated counts as 8192. An empty file with nothing
        // allocated stays at 0.
        if (physical <= logical) physical = (logical + 4095) & ~uint64_t{4095};
        tree->append({id, parent, logical, physical});
    }
    // Cancellation is polled once per match, after the item is stored.
    return cancel && *cancel ? kFSIStop : 0;
}

// Walks depth first. Outside a bundle, directories and files go to block one by one; inside one,
// they are only summed. The first nonzero answer from block ends the walk and is returned through
// all levels.
int _dir_info_set_walk(FileSizeTree *tree, const dir_info &dir, std::string &path,
                       BundleTotal *bundle, const FileSizeTreePathFilter *filter,
                       const FileSizeTreeBlock &block) {
    // One path string serves the whole recursion. Each return cuts it back to this length, or the
    // next sibling would get a wrong path.
    const size_t entryLength = path.size();
    BundleTotal mine{};
    bool started = false;
    // The root is exempt from the name, bundle and filter tests; its path is already complete.
    if (dir.id != tree->rootId) {
        path += dir.name;
        // Inside a bundle no test applies, so hidden and nested bundle directories count towards
        // the outer one.
        if (!bundle) {
            if (dir.name.empty() || dir.name[0] == '.') {
                path.resize(entryLength);
                return 0;
            }
            // Tested before the filter, so the filter is not asked about bundles.
            if ((QVBundleTesterFastBundleCheck(path.c_str(), nullptr, 0, 0) & 0xF) ==
                kBundleIsBundle) {
                mine = {dir.id, dir.parent, 0, 0};
                // The sums live in this call's frame, and deeper calls add to them through the
                // pointer. started marks the one level that reports them.
                bundle = &mine;
                started = true;
            } else if (filter && *filter && !(*filter)(path.c_str())) {
                path.resize(entryLength);
                return 0;
            }
        }
        path += '/';
    }
    int r = 0;
    // A directory is reported before its contents, with sizes of 0.
    if (!bundle) r = block(dir.id, dir.parent, 0, 0, true, false);
    for (size_t i = 0; !r && i < dir.entries.size(); ++i) {
        const ItemRecord &item = *dir.entries[i];
        // An id found among the directories means recursion; anything else is a file.
        const auto sub = tree->dirs.find(item.id);
        if (sub != tree->dirs.end()) {
            r = _dir_info_set_walk(tree, sub->second, path, bundle, filter, block);
        } else if (bundle) {
            bundle->logical += item.logical;
            bundle->physical += item.physical;
        } else {
            r = block(item.id, item.parent, item.logical, item.physical, false, false);
        }
    }
    // The bundle is reported once, after its contents are summed, as a non-directory with the last
    // argument true. If the walk was stopped inside it, it is not reported.
    if (!r && started) r = block(mine.id, mine.parent, mine.logical, mine.physical, false, true);
    path.resize(entryLength);
    return r;
}

}  // namespace

// Searches the volume, then links items to their directories. Returns a tree the caller must
// destroy, or NULL on failure or cancellation. The caller keeps volumeFd; the work uses a
// duplicate that is closed on every way out.
FileSizeTreeRef FileSizeTreeCreate(int volumeFd, Boolean *cancel) {
    char where[4096] = "?";
    {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", volumeFd);
        const ssize_t n = readlink(link, where, sizeof where - 1);
        where[n > 0 ? n : 1] = '\0';
    }
    const int fd = dup(volumeFd);
    if (fd < 0) {
        kiLogError(LOG_GENERAL, "dup (%s) err:%d\n", where, errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kiLogError(LOG_GENERAL, "stat (%s) err:%d\n", where, errno);
        close(fd);
        return nullptr;
    }
    auto tree = std::make_unique<FileSizeTree>();
    tree->rootId = st.st_ino;
    tree->device = st.st_dev;
    {
        char link[64], real[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, real, sizeof real - 1);
        if (n <= 0) {
            kiLogError(LOG_GENERAL, "faccurate_realpath (%s) err:%d\n", where, errno);
            close(fd);
            return nullptr;
        }
        tree->path.assign(real, static_cast<size_t>(n));
    }
    // The search is given ".", so the current directory must be the volume until resetDir is
    // called with the saved value.
    int saved = -1;
    if (!setDir(fd, &saved)) {
        close(fd);
        return nullptr;
    }
    const auto began = std::chrono::steady_clock::now();
    const int searchOptions = kFSISearchStart | kFSISearchMatchDirs | kFSISearchMatchFiles;
    fsi_block take = [&](FSI *, FSIENT *e, int error, void *attrs) {
        return take_match(tree.get(), e, error, static_cast<const char *>(attrs), cancel);
    };
    int r =
        fsi_search_once(".", &kSizeAttrs, 0, searchOptions, nullptr, nullptr, nullptr, 0, 0, take);
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (r == -2 && err == ENOTSUP) {
        // No catalog search on this volume: the same request answered on a walk.
        FSI *h =
            fsi_create_hybrid(".", &kSizeAttrs, 0, searchOptions, nullptr, nullptr, nullptr, 0, 0);
        r = h ? fsi_iterate(h, take) : -2;
        err = errno;
        fsi_close(h);
    }
    kiLogNormal(LOG_GENERAL, "fsi_search %s %g\n", tree->path.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    resetDir(saved);
    close(fd);
    // The flag is tested again because it can be set after the last match. The partial tree is
    // freed on return.
    if (r != 0 || (cancel && *cancel)) {
        kiLogError(LOG_GENERAL, "fsi_search (%s) err:%d\n", tree->path.c_str(),
                   r == -1 ? kKICanceledError : err);
        return nullptr;
    }
    // Linking waits until the search is over, since a child may be reported before its parent.
    // Items whose parent was not recorded are left out.
    for (const auto &chunk : tree->chunks) {
        for (uint32_t i = 0; i < chunk->count; ++i) {
            ItemRecord *item = &chunk->items[i];
            // A root that is its own parent would otherwise be among its own entries, and the walk
            // would never end.
            if (item->id == tree->rootId) continue;
            const auto parent = tree->dirs.find(item->parent);
            if (parent != tree->dirs.end()) parent->second.entries.push_back(item);
        }
    }
    return tree.release();
}

// Returns -1 without a tree or when the search did not report the root directory, else 0 or the
// answer with which block stopped the walk.
int FileSizeTreeWalk(FileSizeTreeRef tree, const FileSizeTreePathFilter *filter,
                     const FileSizeTreeBlock &block) {
    if (!tree) return -1;
    const auto root = tree->dirs.find(tree->rootId);
    if (root == tree->dirs.end()) return -1;
    std::string path = tree->path;
    // Names are appended directly to this prefix, so it must end in a slash.
    if (path.empty() || path.back() != '/') path += '/';
    return _dir_info_set_walk(tree, root->second, path, nullptr, filter, block);
}

// Fills out from id up to the root, both included: 30 inside 20 inside root 2 gives 30, 20, 2 and
// returns 3. Returns 0 for a file's id, a broken chain or one that is too long; out may then be
// partly written.
int FileSizeTreeBuildPath(FileSizeTreeRef tree, oid_t id, oid_t out[kFileSizeTreeMaxPath]) {
    if (!tree || !out) return 0;
    int n = 0;
    for (uint64_t cur = id;;) {
        const auto d = tree->dirs.find(cur);
        // The length limit also ends a chain of parents that loops.
        if (d == tree->dirs.end() || n == kFileSizeTreeMaxPath) return 0;
        out[n++] = cur;
        if (cur == tree->rootId) return n;
        cur = d->second.parent;
    }
}

void FileSizeTreeDestroy(FileSizeTreeRef tree) { delete tree; }
