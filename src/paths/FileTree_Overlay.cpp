// Directory overlay: moves recorded in a tree of the new layout, the stored place of each moved
// directory, the removed-items table, path lists for scoped lookups and "dirStore.overlay".
// Every path is checked before anything changes, so a refused move leaves the overlay as it was.
// Lock order: treeLock, then removedLock (see the header).
#include "paths/FileTree_Overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KIErrors.h"
#include "base/KIHash.h"
#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "paths/FileTreeInternal.h"

namespace {

constexpr const char *kOverlayFile = "dirStore.overlay";
constexpr const char *kOverlayNewFile = "dirStore.overlay.new";
constexpr uint32_t kRecursiveListBytes = 1024;
constexpr uint64_t kMaxOverlayFileBytes = 1ull << 30;

using Node = OverlayDirectory_t;

// Drops a trailing root id.
int normalized(int depth, const uint64_t *path) {
    return depth > 0 && path[depth - 1] == kStoreRootOid ? depth - 1 : depth;
}

// Ids below the root must be live ids (3 and up), none its own parent.
bool path_is_sound(const uint64_t *path, int depth) {
    for (int i = 0; i < depth; ++i) {
        if (path[i] <= kStoreRootOid || (i + 1 < depth && path[i] == path[i + 1])) return false;
    }
    return true;
}

// Where the walk of a path (path[0] the directory) from the root ended: the node of path[0] when
// the tree has it, and the nearest node on the way that a move made, with its index in the path.
struct Walk {
    Node *target = nullptr;
    Node *moved = nullptr;
    int movedIndex = -1;
};

Walk walk_path(Node *root, int depth, const uint64_t *path) {
    Walk w;
    Node *node = root;
    if (depth == 0) w.target = root;
    for (int i = depth - 1; i >= 0; --i) {
        uint64_t slot = 0;
        Node *child =
            node->children ? ki::dirtree::find_child(node->children, path[i], &slot) : nullptr;
        if (!child) break;
        node = child;
        if (child->moved) {
            w.moved = child;
            w.movedIndex = i;
        }
        if (i == 0) w.target = child;
    }
    return w;
}

// The chain of the directory path[0] as the store holds it (without path[0] and the root): the
// path up to the nearest moved directory on it (index m), then that directory's stored path.
// With none, the path itself. 0; kErrInvalid when it would be longer than kOverlayMaxPath.
int stored_chain(const Walk &w, int depth, const uint64_t *path,
                 ki::paths::GuardedArray<uint64_t> *out) {
    out->count = 0;
    const int upTo = w.moved ? w.movedIndex : depth - 1;
    const size_t count = size_t(upTo) + (w.moved ? w.moved->storedPathCount : 0);
    if (count > kOverlayMaxPath) return ki::kErrInvalid;
    if (!out->reserve(count ? count : 1)) return ki::kErrNoMemory;
    for (int i = 1; i <= upTo; ++i) out->data[out->count++] = path[i];
    if (w.moved && w.moved->storedPathCount) {
        std::memcpy(out->data + out->count, w.moved->storedPath,
                    w.moved->storedPathCount * sizeof(uint64_t));
        out->count += w.moved->storedPathCount;
    }
    return 0;
}

// ---- Removed items ----

uint32_t removed_home(uint64_t id, uint32_t capacity) {
    const uint32_t s = QVHashQuick64(id) & (capacity - 1);
    return s ? s - 1 : 0;
}

// The slot holding id, or the empty slot where it belongs.
uint32_t removed_slot(const OverlayRemovedItem *items, uint32_t capacity, uint64_t id) {
    const uint32_t slots = capacity - 1;
    uint32_t i = removed_home(id, capacity);
    for (uint32_t probe = 0; probe < capacity; ++probe) {
        if (items[i].id == id || items[i].id == 0) return i;
        i = i + 1 == slots ? 0 : i + 1;
    }
    return i;
}

const OverlayRemovedItem *find_removed(const DirectoryOverlay *o, uint64_t id)
    REQUIRES_SHARED(o->removedLock) {
    if (!o->removedItems) return nullptr;
    const OverlayRemovedItem &e =
        o->removedItems[removed_slot(o->removedItems, o->removedCapacity, id)];
    return e.id == id ? &e : nullptr;
}

// Room for one more entry; false without memory (nothing changed).
bool removed_reserve(DirectoryOverlay *o) REQUIRES(o->removedLock) {
    if (o->removedItems && 5 * uint64_t(o->removedCount) + 5 < 4 * uint64_t(o->removedCapacity) - 4)
        return true;
    const uint32_t capacity = o->removedItems ? o->removedCapacity * 2 : 4;
    auto *items = static_cast<OverlayRemovedItem *>(calloc(capacity, sizeof(OverlayRemovedItem)));
    if (!items) return false;
    for (uint32_t i = 0; o->removedItems && i + 1 < o->removedCapacity; ++i) {
        const OverlayRemovedItem &e = o->removedItems[i];
        if (e.id >= kStoreRootOid) items[removed_slot(items, capacity, e.id)] = e;
    }
    free(o->removedItems);
    o->removedItems = items;
    o->removedCapacity = capacity;
    return true;
}

void removed_add(DirectoryOverlay *o, uint64_t id, uint64_t parent) REQUIRES(o->removedLock) {
    KI_CHECK(__FILE__, id > kStoreRootOid, "fileId >2");
    const uint32_t slot = removed_slot(o->removedItems, o->removedCapacity, id);
    KI_CHECK(__FILE__, o->removedItems[slot].id == 0, "dir==0");
    o->removedItems[slot] = OverlayRemovedItem{id, parent};
    ++o->removedCount;
}

// ---- Path lists ----

bool paths_add(DirectoryOverlayPaths *list, uint64_t id, const uint64_t *stored, uint32_t count) {
    const uint64_t bytes = 8 + 8 * (uint64_t(count) + 1);
    if (list->used + bytes > list->capacity) {
        uint64_t capacity = list->capacity ? list->capacity : bytes;
        while (list->used + bytes > capacity) capacity *= 2;
        if (capacity > UINT32_MAX) return false;
        void *p = realloc(list->buffer, capacity);
        if (!p) return false;
        list->buffer = static_cast<uint8_t *>(p);
        list->capacity = uint32_t(capacity);
    }
    uint8_t *at = list->buffer + list->used;
    const uint32_t total = count + 1;
    std::memset(at, 0, 8);
    std::memcpy(at, &total, sizeof total);
    std::memcpy(at + 8, &id, 8);
    if (count) std::memcpy(at + 16, stored, 8 * size_t(count));
    list->used += uint32_t(bytes);
    return true;
}

void free_node_payload(Node *n) {
    free(n->storedPath);
    n->storedPath = nullptr;
}

// ---- File ----

struct Bytes {
    ki::paths::GuardedArray<uint8_t> b;
    bool put(uint64_t value) {
        if (!b.reserve(b.count + kVInt64MaxBytes, 4096)) return false;
        b.count = writeVInt64(b.data, b.count, value);
        return true;
    }
};

struct MoveCollector {
    Bytes *out;
    bool failed = false;
    static void add(void *context, uint32_t oldCount, const uint64_t *oldPath, uint32_t newCount,
                    const uint64_t *newPath) {
        auto *self = static_cast<MoveCollector *>(context);
        bool ok = self->out->put(oldCount);
        for (uint32_t i = 0; ok && i < oldCount; ++i) ok = self->out->put(oldPath[i]);
        // A move to the root has no new parent id left: it is saved as [2], which a reader
        // normalizes back, since a new count of 0 would end the file.
        if (newCount == 0) {
            ok = ok && self->out->put(1) && self->out->put(kStoreRootOid);
        } else {
            ok = ok && self->out->put(newCount);
            for (uint32_t i = 0; ok && i < newCount; ++i) ok = self->out->put(newPath[i]);
        }
        if (!ok) self->failed = true;
    }
};

int write_all(int fd, const uint8_t *data, size_t size) {
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ki::errno_or(EIO);
        }
        data += n;
        size -= size_t(n);
    }
    return 0;
}

}  // namespace

// ---- Life ----

DirectoryOverlay::~DirectoryOverlay() NO_THREAD_SAFETY_ANALYSIS {
    ki::dirtree::free_below(&root, free_node_payload);
    free_node_payload(&root);
    for (OverlayMove *m = movesHead; m;) {
        OverlayMove *next = m->next;
        free(m->ids);
        free(m);
        m = next;
    }
    free(removedItems);
}

DirectoryOverlayRef createOverlayTree() { return new (std::nothrow) DirectoryOverlay(); }

void retainOverlayTree(DirectoryOverlayRef overlay) {
    if (overlay) overlay->refCount.fetch_add(1, std::memory_order_relaxed);
}

void releaseOverlayTree(DirectoryOverlayRef overlay) {
    if (overlay && overlay->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete overlay;
}

// ---- Moves ----

int directoryOverlayMoveDirectory(DirectoryOverlayRef o, int oldDepth, const uint64_t *oldPath,
                                  int newDepth, const uint64_t *newParentPath) {
    if (!o || oldDepth < 1 || !oldPath || newDepth < 0 || (newDepth > 0 && !newParentPath))
        return ki::kErrInvalid;
    oldDepth = normalized(oldDepth, oldPath);
    newDepth = normalized(newDepth, newParentPath);
    const uint64_t id = oldDepth > 0 ? oldPath[0] : 0;
    bool sound = oldDepth >= 1 && oldDepth <= int(kOverlayMaxPath) &&
                 newDepth <= int(kOverlayMaxPath) && path_is_sound(oldPath, oldDepth) &&
                 path_is_sound(newParentPath, newDepth);
    for (int i = 0; sound && i < newDepth; ++i) sound = newParentPath[i] != id;
    if (!sound) {
        kiLogError(LOG_PATH, "overlay: refused move of %lld (depths %d, %d)",
                   static_cast<long long>(id), oldDepth, newDepth);
        return ki::kErrInvalid;
    }
    o->treeLock.lock();
    Node *parent = ki::dirtree::get_node(&o->root, oldDepth - 2, oldPath + 1, false);
    uint64_t slot = 0;
    Node *existing =
        parent && parent->children ? ki::dirtree::find_child(parent->children, id, &slot) : nullptr;
    // A directory new to the overlay, or one that was only a step so far, gets its stored place.
    ki::paths::GuardedArray<uint64_t> chain;
    const bool fresh = !existing || !existing->moved;
    int refusal = 0;
    if (fresh)
        refusal = stored_chain(walk_path(&o->root, oldDepth, oldPath), oldDepth, oldPath, &chain);
    Node *target = ki::dirtree::get_node(&o->root, newDepth - 1, newParentPath, false);
    uint64_t targetSlot = 0;
    if (!refusal && target && target->children &&
        ki::dirtree::find_child(target->children, id, &targetSlot)) {
        kiLogError(LOG_PATH, "overlay: %lld is below %lld already", static_cast<long long>(id),
                   static_cast<long long>(target->fileid));
        refusal = ki::kErrInvalid;
    }
    auto *record = static_cast<OverlayMove *>(calloc(1, sizeof(OverlayMove)));
    auto *ids = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * size_t(oldDepth + newDepth)));
    uint64_t *stored = nullptr;
    if (!record || !ids) refusal = refusal ? refusal : ki::kErrNoMemory;
    if (!refusal && fresh && chain.count) {
        stored = static_cast<uint64_t *>(malloc(chain.count * sizeof(uint64_t)));
        if (!stored) refusal = ki::kErrNoMemory;
    }
    if (!refusal && fresh) {
        // Room for the entry now; no other move can take it while treeLock is held.
        o->removedLock.lock();
        if (find_removed(o, id)) {
            // Moved before from a place that oldPath does not name: the paths disagree with the
            // recorded tree.
            kiLogError(LOG_PATH, "overlay: %lld was moved already", static_cast<long long>(id));
            refusal = ki::kErrInvalid;
        } else if (!removed_reserve(o)) {
            refusal = ki::kErrNoMemory;
        }
        o->removedLock.unlock();
    }
    if (refusal) {
        o->treeLock.unlock();
        free(record);
        free(ids);
        free(stored);
        return refusal;
    }

    // Nothing can fail from here on. Take the node out of its old place.
    Node node{};
    if (existing) {
        node = *existing;
        existing->fileid = kDirectoryTombstone;
        existing->children = nullptr;
        existing->storedPath = nullptr;
        existing->storedPathCount = 0;
        existing->moved = false;
        --parent->children->childCount;
    } else {
        node.fileid = id;
    }
    if (fresh) {
        const uint64_t storedParent = chain.count ? chain.data[0] : kStoreRootOid;
        o->removedLock.lock();
        removed_add(o, id, storedParent);
        o->removedLock.unlock();
        if (stored) std::memcpy(stored, chain.data, chain.count * sizeof(uint64_t));
        node.moved = true;
        node.storedPath = stored;
        node.storedPathCount = uint32_t(chain.count);
    }
    std::memcpy(ids, oldPath, sizeof(uint64_t) * size_t(oldDepth));
    if (newDepth) std::memcpy(ids + oldDepth, newParentPath, sizeof(uint64_t) * size_t(newDepth));
    *record = OverlayMove{nullptr, uint32_t(oldDepth), uint32_t(newDepth), ids};
    if (o->movesTail)
        o->movesTail->next = record;
    else
        o->movesHead = record;
    o->movesTail = record;

    target = ki::dirtree::get_node(&o->root, newDepth - 1, newParentPath, true);
    uint64_t at = 0;
    if (target->children) {
        KI_CHECK(__FILE__, !ki::dirtree::find_child(target->children, id, &at), "0");
    }
    ki::dirtree::insert_child(target, at, node);
    o->treeLock.unlock();
    return 0;
}

// treeLock is held only to step to the next move, never while block runs: a replay's block takes
// a content index's trie lock, which a scoped lookup holds while it waits for treeLock (behind a
// move waiting to write). Moves are only appended, and freed with the overlay.
void directoryOverlayProcessPaths(DirectoryOverlayRef o, DirectoryOverlayMoveBlock block,
                                  void *context) {
    if (!o || !block) return;
    o->treeLock.lock_shared();
    const OverlayMove *m = o->movesHead;
    o->treeLock.unlock_shared();
    while (m) {
        block(context, m->oldCount, m->ids, m->newCount, m->ids + m->oldCount);
        o->treeLock.lock_shared();
        m = m->next;
        o->treeLock.unlock_shared();
    }
}

// ---- Scoped lookups ----

namespace {

// The path list of a scope; the caller holds treeLock shared.
DirectoryOverlayPaths *scope_paths(DirectoryOverlay *o, int depth, const uint64_t *path,
                                   bool recursive, bool *hidden, bool *failed)
    REQUIRES_SHARED(o->treeLock) {
    *hidden = false;
    const Walk w = walk_path(&o->root, depth, path);
    auto *list = static_cast<DirectoryOverlayPaths *>(calloc(1, sizeof(DirectoryOverlayPaths)));
    bool ok = list != nullptr;
    if (ok && recursive) {
        list->buffer = static_cast<uint8_t *>(malloc(kRecursiveListBytes));
        list->capacity = list->buffer ? kRecursiveListBytes : 0;
    }
    // The scope lies in a moved directory (or is one): its own path is not where the store holds
    // it, and its stored place takes its walk.
    if (ok && w.moved) {
        *hidden = true;
        ki::paths::GuardedArray<uint64_t> chain;
        ok = stored_chain(w, depth, path, &chain) == 0 &&
             paths_add(list, path[0], chain.data, uint32_t(chain.count));
    }
    if (ok && recursive && w.target) {
        ki::dirtree::for_each_below(w.target->children, [&](Node *n) {
            if (ok && n->moved) ok = paths_add(list, n->fileid, n->storedPath, n->storedPathCount);
        });
    }
    if (!ok || list->used == 0) {
        if (!ok && failed) *failed = true;
        freePaths(list);
        return nullptr;
    }
    return list;
}

}  // namespace

DirectoryOverlayPaths *directoryOverlayGetDirectoryPaths(DirectoryOverlayRef o, int depth,
                                                         const uint64_t *path, bool recursive,
                                                         bool *hidden, bool *failed) {
    bool unused = false;
    if (!hidden) hidden = &unused;
    *hidden = false;
    if (!o || depth < 0 || (depth > 0 && !path)) return nullptr;
    depth = normalized(depth, path);
    o->treeLock.lock_shared();
    DirectoryOverlayPaths *list = scope_paths(o, depth, path, recursive, hidden, failed);
    o->treeLock.unlock_shared();
    return list;
}

void overlayPathsIterate(const DirectoryOverlayPaths *paths, DirectoryPathVisitor block,
                         void *context) {
    if (!paths) return;
    for (uint32_t at = 0; at + 8 <= paths->used;) {
        uint32_t count;
        std::memcpy(&count, paths->buffer + at, sizeof count);
        block(context, count, reinterpret_cast<const uint64_t *>(paths->buffer + at + 8));
        at += 8 + 8 * count;
    }
}

void freePaths(DirectoryOverlayPaths *paths) {
    if (!paths) return;
    free(paths->buffer);
    free(paths);
}

void directoryOverlay_lock(DirectoryOverlayRef o) { o->removedLock.lock_shared(); }
void directoryOverlay_unlock(DirectoryOverlayRef o) { o->removedLock.unlock_shared(); }

bool directoryOverlayContainsRemovedItem_locked(DirectoryOverlayRef o, uint64_t id,
                                                uint64_t parent) {
    const OverlayRemovedItem *e = find_removed(o, id);
    return e && e->parent == parent;
}

bool DirectoryOverlay::directory_paths(int depth, const uint64_t *path, bool recursive,
                                       bool *hidden, DirectoryPathVisitor visit,
                                       void *context) NO_THREAD_SAFETY_ANALYSIS {
    *hidden = false;
    bool failed = false;
    depth = normalized(depth, path);
    treeLock.lock_shared();
    DirectoryOverlayPaths *list = scope_paths(this, depth, path, recursive, hidden, &failed);
    // Taken before the tree lock is let go: no move can come between the paths and the table.
    removedLock.lock_shared();
    treeLock.unlock_shared();
    overlayPathsIterate(list, visit, context);
    freePaths(list);
    return !failed;
}

void DirectoryOverlay::unlock_removed() NO_THREAD_SAFETY_ANALYSIS { removedLock.unlock_shared(); }

bool DirectoryOverlay::contains_removed_item_locked(uint64_t id,
                                                    uint64_t parent) NO_THREAD_SAFETY_ANALYSIS {
    return directoryOverlayContainsRemovedItem_locked(this, id, parent);
}

// ---- "dirStore.overlay" ----

int directoryOverlayWriteFile(DirectoryOverlayRef o, int dirfd,
                              const DirectoryOverlayCover &cover) {
    if (!o) return ki::kErrInvalid;
    Bytes out;
    bool ok = true;
    for (const std::vector<uint32_t> *list : {&cover.syncPositions, &cover.livePositions}) {
        for (uint32_t position : *list) {
            if (position == 0) return ki::kErrInvalid;  // would end the list
            ok = ok && out.put(position);
        }
        ok = ok && out.put(0);
    }
    MoveCollector moves{&out};
    directoryOverlayProcessPaths(o, MoveCollector::add, &moves);
    if (!ok || moves.failed) return ki::kErrNoMemory;

    const int fd =
        openat(dirfd, kOverlayNewFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = ki::errno_or(EIO);
        kiLogError(LOG_PATH, "%s: open err: %d", kOverlayNewFile, err);
        return err;
    }
    int err = write_all(fd, out.b.data, out.b.count);
    if (!err) ki::paths::count_file_step();
    if (!err && fsync(fd) != 0) err = ki::errno_or(EIO);
    if (close(fd) != 0 && !err) err = ki::errno_or(EIO);
    if (!err) ki::paths::count_file_step();
    if (!err && renameat(dirfd, kOverlayNewFile, dirfd, kOverlayFile) != 0) err = ki::errno_or(EIO);
    if (err) {
        kiLogError(LOG_PATH, "%s: write err: %d", kOverlayFile, err);
        unlinkat(dirfd, kOverlayNewFile, 0);
        return err;
    }
    ki::paths::count_file_step();
    ki::paths::sync_directory(dirfd);
    return 0;
}

int directoryOverlayReadFile(int dirfd, DirectoryOverlayCover *cover,
                             DirectoryOverlayMoveBlock block, void *context) {
    cover->syncPositions.clear();
    cover->livePositions.clear();
    const int fd = openat(dirfd, kOverlayFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ENOENT : ki::errno_or(EIO);
    struct stat st;
    ki::paths::GuardedArray<uint8_t> bytes;
    int err = fstat(fd, &st) != 0 ? ki::errno_or(EIO) : 0;
    if (!err && (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxOverlayFileBytes))
        err = ki::kErrInvalid;
    if (!err && !bytes.reserve(size_t(st.st_size) + 1)) err = ki::kErrNoMemory;
    while (!err && bytes.count < size_t(st.st_size)) {
        const ssize_t n = read(fd, bytes.data + bytes.count, size_t(st.st_size) - bytes.count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = ki::errno_or(EIO);
        if (n <= 0) break;
        bytes.count += size_t(n);
    }
    close(fd);
    if (err) {
        if (err == ki::kErrInvalid) kiLogError(LOG_PATH, "%s: damaged", kOverlayFile);
        return err;
    }
    const uint8_t *cursor = bytes.data;
    const uint8_t *end = bytes.data + bytes.count;
    bool malformed = false;
    // A list ended by 0; the file may not end inside it.
    for (std::vector<uint32_t> *list : {&cover->syncPositions, &cover->livePositions}) {
        for (;;) {
            if (cursor >= end) {
                malformed = true;
                break;
            }
            const uint64_t position = restoreVInt64(cursor, end, &malformed);
            if (malformed || position == 0) break;
            if (position > UINT32_MAX) {
                malformed = true;
                break;
            }
            list->push_back(uint32_t(position));
        }
        if (malformed) break;
    }
    // Moves, to the first count of 0 or the end: checked whole before any is handed out.
    struct Span {
        size_t at;
        uint32_t oldCount, newCount;
    };
    std::vector<uint64_t> ids;
    std::vector<Span> moves;
    while (!malformed && cursor < end) {
        uint32_t counts[2] = {0, 0};
        const size_t at = ids.size();
        for (int half = 0; half < 2 && !malformed; ++half) {
            const uint64_t count = restoreVInt64(cursor, end, &malformed);
            if (malformed || count > kOverlayMaxPath) {
                malformed = true;
                break;
            }
            if (count == 0) break;
            counts[half] = uint32_t(count);
            for (uint64_t i = 0; i < count && !malformed; ++i) {
                const uint64_t id = restoreVInt64(cursor, end, &malformed);
                if (id < kStoreRootOid) malformed = true;
                ids.push_back(id);
            }
        }
        // A count of 0 ends the moves (the file ending inside one is damage).
        if (malformed || counts[0] == 0 || counts[1] == 0) break;
        // Replayable as recorded: a directory id and its chain, and a new parent path.
        const int oldDepth = normalized(int(counts[0]), ids.data() + at);
        const int newDepth = normalized(int(counts[1]), ids.data() + at + counts[0]);
        if (oldDepth < 1 || !path_is_sound(ids.data() + at, oldDepth) ||
            !path_is_sound(ids.data() + at + counts[0], newDepth)) {
            malformed = true;
            break;
        }
        moves.push_back(Span{at, counts[0], counts[1]});
    }
    if (malformed) {
        kiLogError(LOG_PATH, "%s: damaged; its content indexes are to be marked invalid",
                   kOverlayFile);
        return ki::kErrInvalid;
    }
    for (const Span &m : moves)
        if (block)
            block(context, m.oldCount, ids.data() + m.at, m.newCount,
                  ids.data() + m.at + m.oldCount);
    return 0;
}
