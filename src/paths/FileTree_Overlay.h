// Directory overlay: the directory moves made while content indexes merge, which the forward
// stores of the merging indexes have not absorbed yet. It holds the moved directories in the new
// layout, each with its parent chain as the stores still hold it, a table of the ids moved away
// from their stored parents, and the moves in the order they came ("dirStore.overlay" saves them).
//
// Lock order: treeLock, then removedLock. A move holds treeLock exclusively and takes removedLock
// exclusively inside it to add an entry; a scoped lookup takes removedLock shared while it still
// holds treeLock shared and keeps it for its store walk, so the moved paths and the removed items
// it sees are those of one moment: every answer is the tree before a move or after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "paths/FileTree.h"

struct OverlayChildren;

// A node of the overlay tree (in child tables of the update set's form). A node a move made
// stands for a moved directory and owns its stored path; any other is a step towards such nodes.
struct OverlayDirectory_t {
    uint64_t fileid;
    OverlayChildren *children;  // or NULL
    uint32_t storedPathCount;   // ids in storedPath: nearest stored parent first, no root id
    bool moved;                 // made by a move (its stored path may hold no id: below the root)
    uint64_t *storedPath;       // malloc'd, owned; NULL for none
};
static_assert(sizeof(OverlayDirectory_t) == 32);

struct OverlayChildren {
    uint64_t childCount;
    uint64_t pageSize;
    OverlayDirectory_t nodes[1];
};

// {id, the stored parent it was moved away from}; id 0 is an empty slot. Entries are never
// removed.
struct OverlayRemovedItem {
    uint64_t id;
    uint64_t parent;
};

// One recorded move: the old path (the directory first) and the new parent path, both without
// the root id, oldCount + newCount ids in one block.
struct OverlayMove {
    OverlayMove *next;
    uint32_t oldCount;
    uint32_t newCount;
    uint64_t *ids;  // old path, then new parent path
};

// Paths handed to a scoped lookup: packed entries of a u32 count padded to 8 bytes and then count
// ids, the moved directory's id followed by its stored path.
struct DirectoryOverlayPaths {
    uint32_t used;      // bytes
    uint32_t capacity;  // bytes
    uint8_t *buffer;
};

// Longest path a move may name (and "dirStore.overlay" may hold).
constexpr uint32_t kOverlayMaxPath = 512;

struct DirectoryOverlay final : DirectoryOverlayView {
    std::atomic<int32_t> refCount{1};
    WriterFirstSharedMutex treeLock ACQUIRED_BEFORE(removedLock);
    OverlayDirectory_t root GUARDED_BY(treeLock){kStoreRootOid, nullptr, 0, false, nullptr};
    OverlayMove *movesHead GUARDED_BY(treeLock) = nullptr;
    OverlayMove *movesTail GUARDED_BY(treeLock) = nullptr;
    WriterFirstSharedMutex removedLock;
    uint32_t removedCapacity GUARDED_BY(removedLock) = 0;  // a power of two once made
    uint32_t removedCount GUARDED_BY(removedLock) = 0;
    OverlayRemovedItem *removedItems GUARDED_BY(removedLock) = nullptr;

    // The forward store's view: directory_paths returns with removedLock held shared.
    bool directory_paths(int depth, const uint64_t *path, bool recursive, bool *hidden,
                         DirectoryPathVisitor visit, void *context) override;
    void unlock_removed() override;
    bool contains_removed_item_locked(uint64_t id, uint64_t parent) override;

    ~DirectoryOverlay();
};
typedef DirectoryOverlay *DirectoryOverlayRef;

// A new overlay with a reference count of 1; NULL without memory.
DirectoryOverlayRef createOverlayTree();
void retainOverlayTree(DirectoryOverlayRef overlay);
// Drops one reference; the last frees the tree, the table and the moves.
void releaseOverlayTree(DirectoryOverlayRef overlay);

// Records a move: oldPath names the directory first, newParentPath its new parent first; both
// may end with the root id. 0; kErrInvalid, with nothing recorded, for paths that cannot be
// recorded (an id below 3, longer than kOverlayMaxPath, a move below itself, a directory that the
// target holds already or that the overlay has recorded as moved from another place); ENOMEM.
[[nodiscard]] int directoryOverlayMoveDirectory(DirectoryOverlayRef overlay, int oldDepth,
                                                const uint64_t *oldPath, int newDepth,
                                                const uint64_t *newParentPath);

// Calls block once per recorded move, oldest first, including moves recorded meanwhile; block
// runs without the overlay's locks.
using DirectoryOverlayMoveBlock = void (*)(void *context, uint32_t oldCount,
                                           const uint64_t *oldPath, uint32_t newCount,
                                           const uint64_t *newParentPath);
void directoryOverlayProcessPaths(DirectoryOverlayRef overlay, DirectoryOverlayMoveBlock block,
                                  void *context);

// The stored places to walk for a scope (the scope first, the root id last or left off): an
// entry for each moved directory in it (recursive), or for the scope alone. *hidden: the scope's
// own path is to be left out of the store walk. NULL when there is nothing to add (or no memory:
// *failed, when given, is then set).
DirectoryOverlayPaths *directoryOverlayGetDirectoryPaths(DirectoryOverlayRef overlay, int depth,
                                                         const uint64_t *path, bool recursive,
                                                         bool *hidden, bool *failed = nullptr);
void overlayPathsIterate(const DirectoryOverlayPaths *paths, DirectoryPathVisitor block,
                         void *context);
void freePaths(DirectoryOverlayPaths *paths);

// removedLock, shared.
void directoryOverlay_lock(DirectoryOverlayRef overlay) ACQUIRE_SHARED(overlay->removedLock);
void directoryOverlay_unlock(DirectoryOverlayRef overlay) RELEASE_SHARED(overlay->removedLock);
// Whether id is recorded as moved away from exactly parent.
bool directoryOverlayContainsRemovedItem_locked(DirectoryOverlayRef overlay, uint64_t id,
                                                uint64_t parent)
    REQUIRES_SHARED(overlay->removedLock);

// ---- "dirStore.overlay" in the index directory ----

// Which content indexes the saved moves cover: their 1-based positions in the index's sync list
// and in its live list.
struct DirectoryOverlayCover {
    std::vector<uint32_t> syncPositions;
    std::vector<uint32_t> livePositions;
};

// Writes the cover and the moves to "dirStore.overlay", replacing the file whole (a new file
// beside it, flushed, then renamed over it): a crash leaves the old file or the new. 0 or an
// error number.
[[nodiscard]] int directoryOverlayWriteFile(DirectoryOverlayRef overlay, int dirfd,
                                            const DirectoryOverlayCover &cover);
// Reads "dirStore.overlay": the cover into *cover and, when the whole file is sound, each move
// through block (oldest first). 0; ENOENT without a file; kErrInvalid for a damaged file (the
// cover then holds what could be read: the content indexes to mark invalid), no move handed out;
// another error number when it cannot be read.
[[nodiscard]] int directoryOverlayReadFile(int dirfd, DirectoryOverlayCover *cover,
                                           DirectoryOverlayMoveBlock block, void *context);
