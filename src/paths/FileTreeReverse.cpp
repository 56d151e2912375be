// Reverse directory store: object id to parent id, one item per object in a hash tree whose root
// tree page sits at 1088. Its state word (file offset 68) records how far a commit got; the first
// change after a commit puts 0 on the disk before any page changes. Lock order: writerLock, then
// readerLock; readers take readerLock shared and their own read window.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kestrum/KITypes.h>

#include "base/KIErrors.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "paths/FileTreeInternal.h"

namespace {

using ki::paths::GuardEnd;
using ki::paths::header_page;
using ki::paths::header_state;
using ki::paths::mark_page;
using ki::paths::page_at;
using ki::paths::page_items;

// All three names are opened relative to a directory descriptor. The shadow holds a second copy
// that recover_from_shadow can rebuild from; the updates file holds just the dirty-chunk bitmap
// written by reverseStoreStoreDirtyBitmap.
constexpr const char *kStoreName = "reverseDirectoryStore";
constexpr const char *kShadowName = "reverseDirectoryStore.shadow";
constexpr const char *kUpdatesName = "reverseStore.updates";
constexpr int kShadowDirty = 104;    // a shadow copy asked of a store that is not synced
// The header page starts at 64, so its state word at 68 lies in the first 4096 bytes of the
// window. Syncing that range from the window's start therefore reaches the word without writing
// the whole mapping.
constexpr size_t kStatePage = 4096;  // the memory page that holds the state word

void mark_invalid(ReverseDirStore *rs, const char *operation) {
    ki::paths::mark_invalid(rs->invalid, operation);
}

// Compares the caller with the thread recorded by lockReverseStore. unlockReverseStore uses the
// answer to pick which locks to release, so writerThread has to be set and cleared while the locks
// are held.
bool is_writer(const ReverseDirStore *rs) {
    return pthread_equal(rs->writerThread.load(std::memory_order_acquire), pthread_self()) != 0;
}

template <class Work>
int run_guarded(ReverseDirStore *rs, const char *operation, int fallback, Work &&work) {
    // Binds the shared guard to this store's invalid flag. The fallback is what the caller sees
    // when the work is cut short, so it must be a value the caller reads as failure or as no
    // answer.
    return ki::paths::run_guarded(&rs->store, rs->invalid, operation, fallback, work);
}

// A writer call: both locks for the whole call; refused on an invalid or read-only store.
template <class Work>
int run_writer(ReverseDirStore *rs, const char *operation, int fallback, int refusal, Work &&work) {
    // Tested before the locks are taken, so a refused call returns without waiting for a running
    // writer.
    if (rs->invalid.load() || rs->store.readOnly) return refusal;
    lockReverseStore(rs);
    const int result = run_guarded(rs, operation, fallback, work);
    unlockReverseStore(rs);
    return result;
}

// A reader call: readerLock shared and a private window; 0 unless the walk finished.
template <class Work>
int run_reader(ReverseDirStore *rs, const char *operation, Work &&work) {
    // Held across the whole walk: a writer needs readerLock exclusively, so no page changes while
    // the private window is in use.
    rs->readerLock.lock_shared();
    int value = 0;
    if (rs->invalid.load()) {
        // a damaged store answers nothing
    } else if (!ki::paths::storage_mapped(&rs->store)) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
    } else {
        storage_reader_t reader;
        storage_reader_init(&rs->store, &reader);
        if (reader.valid) {
            const DirectoryStoreReader view{&rs->store, &reader};
            const GuardEnd end =
                ki::paths::guarded_reader(&reader, &value, [&] { return work(view); });
            // A walk that was cut short may have left a partial value, so anything but a finished
            // one is turned into 0. Only a failed check marks the store invalid; other ends leave
            // it usable for the next call.
            if (end != GuardEnd::kDone) value = 0;
            if (end == GuardEnd::kChecked) mark_invalid(rs, operation);
        }
        // Destroyed even when the reader did not become valid, and before the shared lock is let
        // go.
        storage_reader_destroy(&reader);
    }
    rs->readerLock.unlock_shared();
    return value;
}

// The entry of id, through the writer's mapping.
const CIDirectory_t *writer_entry(ReverseDirStore *rs, uint64_t id) {
    // A plain lookup: it asks for no trail, slot or error, unlike the call in set_parent. The
    // entry returned lies in the mapped page itself, so use it before anything changes the tree.
    return directoryStoreTreeFindItemOffset(&rs->store, kReverseRootPageOffset, id, nullptr,
                                            nullptr, 0, false, nullptr);
}

// The chain of parents of id into out by lookup(id) -> entry or NULL. Bounded: a damaged store
// (a loop, a chain longer than any the store writes) ends the walk at kReverseStoreMaxPath ids.
template <class Lookup>
int walk_path(uint64_t id, uint64_t *out, Lookup &&lookup) {
    // The root id is stored as the last step but never looked up. With 9 under 7 and 7 under 2,
    // out becomes {7, 2} and the result is 2; for id 2 itself the result is 0.
    int n = 0;
    for (uint64_t cur = id; cur != kStoreRootOid;) {
        const CIDirectory_t *entry = lookup(cur);
        // A missing entry and a parent of 0 both mean the parent is unknown. The chain so far is
        // still returned, so a last id other than the root tells the caller that it is incomplete.
        if (!entry || entry->childPage == 0) break;
        // Tested before the store into out, so a buffer of kReverseStoreMaxPath ids is enough for
        // any chain, looping ones included.
        if (n == kReverseStoreMaxPath) {
            kiLogError(LOG_PATH, "path of %lld runs past %d ids; reverse store damaged",
                       static_cast<long long>(id), kReverseStoreMaxPath);
            break;
        }
        cur = entry->childPage;
        out[n++] = cur;
    }
    return n;
}

// The writes that turn a committed store dirty, first in every change: 0 on the disk, flushed,
// before any page changes. 0 or an error (then nothing may change).
int dirty_store(ReverseDirStore *rs) {
    storage_t *s = &rs->store;
    uint8_t *header = header_page(s);
    // The disk already says 0, so nothing is written. The check compares the mapped word with the
    // state in memory, since a mismatch means the header was changed by something other than these
    // methods.
    if (rs->state.load() == kIndexShutDownStateDirty) {
        uint32_t word;
        std::memcpy(&word, header + 4, sizeof word);
        uint64_t first;
        std::memcpy(&first, header, sizeof first);
        KI_CHECK(__FILE__, word == kIndexShutDownStateDirty,
                 "getNum(page->metadata)==kIndexShutDownStateDirty", "state:%d header:%llx",
                 static_cast<int>(rs->state.load()), static_cast<unsigned long long>(first));
        return 0;
    }
    // Runs before the word changes, and in a writer call with both locks held, so the callback
    // must not wait for another thread that needs this store.
    if (rs->dirtyCallback) rs->dirtyCallback(rs, rs->dirtyContext);
    const uint32_t zero = kIndexShutDownStateDirty;
    std::memcpy(header + 4, &zero, sizeof zero);
    mark_page(s, header);
    // Two steps: msync hands the mapped page to the file, fd_sync then flushes the file. Page
    // changes may follow only after both, or a crash could leave altered pages under a word that
    // still claims a commit.
    if (msync(s->_window1.memory, kStatePage, MS_SYNC) != 0 || fd_sync(s->file, true) != 0) {
        const int err = ki::errno_or(EIO);
        kiLogError(LOG_PATH, "writing the dirty state failed: %d", err);
        return err;
    }
    // Set only after the word has reached the file. After a failure the old state stays, so the
    // next change goes through the whole sequence again, callback included, instead of taking the
    // early return above.
    rs->state.store(kIndexShutDownStateDirty);
    return 0;
}

// Adds or changes one link. With forMove an existing parent is replaced; without it a different
// existing parent is refused with kErrExists, and the same parent counts as success. An item with
// no entry is inserted in both modes.
int set_parent(ReverseDirStore *rs, uint64_t item, uint64_t parent, bool forMove) {
    storage_t *s = &rs->store;
    if (int err = dirty_store(rs)) return err;
    // Room is reserved before any pointer into the pages is taken; element, leaf and items below
    // all point into the mapping.
    if (int err = ki::paths::reserve_room(s)) return err;
    refPage trail{};
    uint32_t slot = 0;
    int error = 0;
    // Beyond the entry, this lookup reports the leaf in trail and the position in slot. When there
    // is no entry, slot is where the new one goes. A null element can also mean an error, so error
    // is tested first.
    CIDirectory_t *element = directoryStoreTreeFindItemOffset(s, kReverseRootPageOffset, item,
                                                              &trail, &slot, 0, true, &error);
    if (error) return error;
    uint8_t *leaf = page_at(s, trail.leafPageOffset);
    CIDirectory_t *items = page_items(leaf);
    if (!element) {
        // The order matters: shiftEntries opens a gap at slot using the current size, the entry
        // fills the gap, and the page's end moves last. Raising the end first would make the size
        // count an entry that is not there yet.
        shiftEntries(leaf, slot, directoryStorePageGetSize(leaf));
        items[slot] = CIDirectory_t{item, parent};
        reinterpret_cast<StorePageHeader *>(leaf)->end += sizeof(CIDirectory_t);
    } else if (forMove) {
        // Before overwriting in place, confirms that the entry belongs to item and sits in the
        // slot the search reported. Only the parent changes, so the entry keeps its position in
        // the page.
        KI_CHECK(__FILE__, element->fileId == item && element == &items[slot],
                 "getStoreOID(element->fileId)==item && &page->items[slot]==element");
        element->childPage = parent;
    } else if (element->childPage != parent) {
        kiLogError(LOG_PATH,
                   "refused: %lld already has parent %lld, not %lld (element==0 || "
                   "(getStoreOID(element->fileId)==item && getOffset(element->childPage) == "
                   "(offset_t)parent))",
                   static_cast<long long>(item), static_cast<long long>(element->childPage),
                   static_cast<long long>(parent));
        // Changing a known parent takes directoryStoreSetParentForMove. The store is already dirty
        // at this point, since dirty_store ran before the lookup, but no page has been altered by
        // this call.
        return ki::kErrExists;
    }
    mark_page(s, leaf);
    return 0;
}

// A check of directoryStoreEnsurePath on its caller's chain: logged as a failed assertion, and
// the call ends with -1 instead of the process.
int refuse_chain(unsigned line, const char *condition, const char *fmt, ...) {
    // A longer message is cut to fit, with its terminator kept by vsnprintf. The line number comes
    // in as an argument because __LINE__ used here would name this helper instead of the failed
    // check.
    char message[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (char *text = ki_assertion_text(__FILE__, line, condition, nullptr, "%s", message)) {
        KISetCrashStr(text);
        kiLogError(LOG_PATH, "%s", text);
        free(text);
    }
    return -1;
}
// Returns from the enclosing function, so it fits only functions that return int. The empty
// literal joins with a literal format, or stands alone as the format when no further arguments are
// given.
#define CHAIN_CHECK(condition, text, ...) \
    if (!(condition)) return refuse_chain(__LINE__, (text), "" __VA_ARGS__)

// Walks up from item, preferring stored parents over the caller's, then writes the links the store
// lacked. For item 9, parents {7, 5, 2}, olddepth 3 and a stored 5 under 2: 9 and 7 are unknown, 5
// is found at index 2, so 9 under 7 and 7 under 5 are written, hit becomes 5 and the result is 3.
int ensure_path(ReverseDirStore *rs, uint64_t item, uint64_t *parents, int olddepth, bool *looped,
                uint64_t *hit) {
    uint64_t cur = item, loopId = item;
    int d = 0, hitPath = -1;
    bool loops = false;
    while (cur != kStoreRootOid) {
        const CIDirectory_t *entry = writer_entry(rs, cur);
        if (entry && entry->childPage != 0) {
            // A stored chain may be longer than the caller's, and its ids are written back into
            // parents. The array must therefore hold kReverseStoreMaxPath ids whatever olddepth
            // is.
            CHAIN_CHECK(d < kReverseStoreMaxPath, "depth<512");
            const uint64_t p = entry->childPage;
            // An entry naming itself as parent would keep the walk in place, so it is reported as
            // a loop under its own id.
            if (p == cur) {
                loops = true;
                loopId = cur;
                break;
            }
            parents[d] = p;
            // Marks the first index whose parent the store knew. Links below it are missing and
            // get written; links from it upward exist already.
            if (hitPath < 0) hitPath = d;
            cur = p;
        } else {
            // The caller's chain has to reach the root, or an id the store knows, within olddepth
            // steps; running out of ids ends the call with -1.
            CHAIN_CHECK(d < olddepth, "depth< olddepth", "%d, %d, %d", d, olddepth, hitPath);
            CHAIN_CHECK(cur != parents[d], "item!=parents[depth]");
            // Once a stored parent has been followed, the ids above it must be stored as well. A
            // gap higher up means the store holds a broken chain, which is refused and not filled
            // in.
            CHAIN_CHECK(hitPath == -1, "hitPath==-1");
            cur = parents[d];
        }
        ++d;
        // Catches a chain that leads back to item. A stored loop that does not pass through item
        // never gets here, and the depth check ends it instead.
        if (cur == item) {
            loops = true;
            break;
        }
    }
    if (loops) {
        kiLogError(LOG_PATH, "Move would loop in reverse directory store, skipping %lld to %lld",
                   static_cast<long long>(loopId), static_cast<long long>(parents[0]));
        *looped = true;
        // Same result as the other failures; looped is what tells the caller that the move itself
        // was impossible.
        return -1;
    }
    // With no stored parent met, every link of the walk is new. If item already had a parent,
    // hitPath is 0, so nothing is written, the store stays as committed and hit is left untouched.
    const int n = hitPath >= 0 ? hitPath : d;
    if (n > 0) {
        if (dirty_store(rs) != 0) return -1;
        uint64_t child = item;
        for (int i = 0; i < n; ++i) {
            CHAIN_CHECK(parents[i] != item, "item!=inItem");
            // Links are written from item upward and never as moves, so a parent that is already
            // stored differently is refused. A failure part way leaves the lower links in place.
            if (set_parent(rs, child, parents[i], false) != 0) return -1;
            if (parents[i] == kStoreRootOid) break;
            child = parents[i];
        }
        if (n == d && parents[d - 1] != kStoreRootOid &&
            set_parent(rs, parents[d - 1], kStoreRootOid, false) != 0)
            return -1;
        *hit = parents[n - 1];
    }
    return d;
}

// The state word of the header page.
void write_state(storage_t *s, uint32_t word) {
    // Changes just the mapping; nothing reaches the disk until sync_state_page, which both commit
    // methods call right after.
    std::memcpy(header_page(s) + 4, &word, sizeof word);
}

int sync_state_page(storage_t *s) {
    // Covers msync alone. Flushing the file itself is left to the caller, as openReverseStore does
    // with fd_sync after its commit.
    return msync(s->_window1.memory, kStatePage, MS_SYNC) == 0 ? 0 : ki::errno_or(EIO);
}

ReverseDirStore *new_handle(int dirfd) {
    auto *rs = new (std::nothrow) ReverseDirStore();
    if (!rs) return nullptr;
    _storageInit(&rs->store, true);
    rs->dirfd = dirfd;
    // The empty thread value stands for no writer; unlockReverseStore puts it back when a writer
    // leaves.
    rs->writerThread.store(pthread_t{});
    return rs;
}

// Reads and writes one word of a store file that no handle has open.
struct StoreFile {
    // Stays null when the open fails, so users test it before reading or writing. Copying is
    // deleted because two objects would release the same file.
    fd_ptr *file = nullptr;
    explicit StoreFile(int dirfd, const char *name, int flags) {
        file = fd_create(dirfd, name, flags);
    }
    ~StoreFile() { fd_release(file); }
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;
};

// Sets the word at 68 of the store file when it differs, synced. 0 or an error.
int put_file_state(int dirfd, uint32_t word) {
    StoreFile f(dirfd, kStoreName, O_RDWR);
    if (!f.file) return ki::errno_or(-1);
    uint32_t current = 0;
    // Cleared because a short read sets no errno, and a stale value would otherwise be returned as
    // the reason. A result of -1 becomes a huge unsigned number in the comparison, so it counts as
    // failure too.
    errno = 0;
    if (fd_pread(f.file, &current, sizeof current, kDirectoryStateWordOffset) != sizeof current)
        return ki::errno_or(-1);
    // An equal word costs neither a write nor a sync, so repeating a request is cheap.
    if (current == word) return 0;
    errno = 0;
    if (fd_pwrite(f.file, &word, sizeof word, kDirectoryStateWordOffset) != sizeof word ||
        fd_sync(f.file, true) != 0)
        return ki::errno_or(-1);
    return 0;
}

// Copies one store file over the other and syncs the copy. 0 or an error.
int copy_synced(int dirfd, const char *from, const char *to, const KICancelFlag *cancel) {
    errno = 0;
    if (!copyFile(dirfd, from, dirfd, to, cancel)) return ki::errno_or(-1);
    // The copy is opened again just to flush it; without that, a state word written afterwards
    // could reach the disk before the copied pages.
    StoreFile f(dirfd, to, O_RDWR);
    if (!f.file || fd_sync(f.file, true) != 0) return ki::errno_or(-1);
    return 0;
}

// Rebuilds the store from its shadow: the pages from 1088 on, then the shadow's header with the
// state word 0, synced, then again with 0xC001D00D. False (logged) on failure.
bool recover_from_shadow(int dirfd, const KICancelFlag *cancel) {
    // Pages go first and the old header stays until they are copied. The header, bytes 0 to 1087,
    // is written separately below so that its state word can be controlled.
    if (!_copyFile(dirfd, kShadowName, dirfd, kStoreName, cancel,
                   static_cast<off_t>(kReverseRootPageOffset)))
        return false;
    uint8_t head[kReverseRootPageOffset];
    {
        StoreFile shadow(dirfd, kShadowName, O_RDONLY);
        if (!shadow.file ||
            fd_pread(shadow.file, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
            kiLogError(LOG_PATH, "Failed to read reverse store shadow");
            return false;
        }
    }
    // Saved now because put_head overwrites the word inside head.
    uint32_t shadowState;
    std::memcpy(&shadowState, head + kDirectoryStateWordOffset, sizeof shadowState);
    StoreFile store(dirfd, kStoreName, O_RDWR);
    auto put_head = [&](uint32_t word) {
        std::memcpy(head + kDirectoryStateWordOffset, &word, sizeof word);
        return store.file &&
               fd_pwrite(store.file, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
               fd_sync(store.file, true) == 0;
    };
    // The new header first goes out as dirty, so an interruption before the final write leaves a
    // store that still asks for recovery.
    if (!put_head(kIndexShutDownStateDirty)) {
        kiLogError(LOG_PATH, "Failed to write reverse store header");
        return false;
    }
    // Synced is accepted beside shadowed because a shadow can be copied while the store's word
    // still says synced: request 3 of reverseStoreUpdateState does so, and marks only the store as
    // shadowed afterwards. With any other word the store stays marked dirty.
    if (shadowState != kIndexShutDownStateShadowed && shadowState != kIndexShutDownStateSynced) {
        kiLogError(LOG_PATH, "Unexpected state in shadow header %x", shadowState);
        return false;
    }
    if (!put_head(kIndexShutDownStateShadowed)) {
        kiLogError(LOG_PATH, "Failed to write reverse store header");
        return false;
    }
    kiLogDebug(LOG_PATH, "Successfully recovered from shadow with state %x", shadowState);
    return true;
}

}  // namespace

// ---- Readers ----

uint64_t directoryStoreGetParent(ReverseDirStoreRef rs, uint64_t id) {
    // Assigned as the last step of the walk, so a walk that is cut short leaves 0, the same answer
    // as for an unknown id.
    uint64_t parent = 0;
    (void)run_reader(rs, __func__, [&](const DirectoryStoreReader &view) {
        const CIDirectory_t *e =
            directoryStoreReaderTreeFindItemOffset(&view, kReverseRootPageOffset, id, 0);
        parent = e ? e->childPage : 0;
        return 0;
    });
    return parent;
}

// out needs room for kReverseStoreMaxPath ids. If the walk is cut short the result is 0, though
// some ids may already have been written to out.
int directoryStoreGetPath(ReverseDirStoreRef rs, uint64_t id, uint64_t *out) {
    return run_reader(rs, __func__, [&](const DirectoryStoreReader &view) {
        return walk_path(id, out, [&](uint64_t cur) {
            return directoryStoreReaderTreeFindItemOffset(&view, kReverseRootPageOffset, cur, 0);
        });
    });
}

// Takes both locks and reads through the writer's mapping. Because run_writer refuses read-only
// stores, the answer there is 0 even for a known id; directoryStoreGetParent has no such limit.
uint64_t directoryStoreWriterGetParent(ReverseDirStoreRef rs, uint64_t id) {
    uint64_t parent = 0;
    (void)run_writer(rs, __func__, 0, 0, [&] {
        const CIDirectory_t *e = writer_entry(rs, id);
        parent = e ? e->childPage : 0;
        return 0;
    });
    return parent;
}

int directoryStoreWriterGetPath(ReverseDirStoreRef rs, uint64_t id, uint64_t *out) {
    return run_writer(rs, __func__, 0, 0, [&] {
        return walk_path(id, out, [&](uint64_t cur) { return writer_entry(rs, cur); });
    });
}

// ---- Writers ----

int directoryStoreSetParent(ReverseDirStoreRef rs, uint64_t item, uint64_t parent) {
    // Ids 0 and 1 cannot be items. Testing before run_writer keeps a bad request from taking the
    // locks or turning a committed store dirty.
    if (item < 2 || item == parent) {
        kiLogError(LOG_PATH, "refused: %lld as parent of %lld (item!=parent)",
                   static_cast<long long>(parent), static_cast<long long>(item));
        return ki::kErrInvalid;
    }
    return run_writer(rs, __func__, ki::kErrInvalid, ki::kErrInvalid,
                      [&] { return set_parent(rs, item, parent, false); });
}

int directoryStoreSetParentForMove(ReverseDirStoreRef rs, uint64_t item, uint64_t parent) {
    // An item that is its own parent is a loop no walk could leave: refused like in SetParent.
    if (item < 2 || item == parent) {
        kiLogError(LOG_PATH, "refused: %lld as parent of %lld (item!=parent)",
                   static_cast<long long>(parent), static_cast<long long>(item));
        return ki::kErrInvalid;
    }
    return run_writer(rs, __func__, ki::kErrInvalid, ki::kErrInvalid,
                      [&] { return set_parent(rs, item, parent, true); });
}

int directoryStoreEnsurePath(ReverseDirStoreRef rs, uint64_t item, uint64_t *parents, int olddepth,
                             bool *looped, uint64_t *hit) {
    *looped = false;
    // Counts as success with nothing to do: no lock is taken and hit is not written.
    if (item == 0) return 0;
    return run_writer(rs, __func__, -1, -1,
                      [&] { return ensure_path(rs, item, parents, olddepth, looped, hit); });
}

// ---- Locking ----

void lockReverseStore(ReverseDirStoreRef rs) {
    rs->writerLock.lock();
    rs->readerLock.lock();
    // Recorded only once both locks are held. The release store pairs with the acquire load in
    // is_writer.
    rs->writerThread.store(pthread_self(), std::memory_order_release);
}

// What it releases depends on who calls (and readerLock is held shared after a downgrade):
// beyond what the analysis follows.
void unlockReverseStore(ReverseDirStoreRef rs) NO_THREAD_SAFETY_ANALYSIS {
    if (is_writer(rs)) {
        // Cleared while the locks are still held; done later, it could erase the id of the next
        // writer.
        rs->writerThread.store(pthread_t{}, std::memory_order_release);
        rs->readerLock.unlock();
        rs->writerLock.unlock();
    } else {
        rs->readerLock.unlock_shared();
    }
}

void downgradeReverseStore(ReverseDirStoreRef rs) NO_THREAD_SAFETY_ANALYSIS {
    // Not one atomic step: readers can get in between the two calls. Another writer cannot,
    // because writerLock stays held until unlockReverseStore.
    rs->readerLock.unlock();
    rs->readerLock.lock_shared();
}

// ---- Life cycle ----

ReverseDirStoreRef createReverseStore(int dirfd) {
    ReverseDirStore *rs = new_handle(dirfd);
    if (!rs) return nullptr;
    // O_TRUNC empties a store that is already there, so this starts afresh and never opens
    // existing contents.
    fd_ptr *file = fd_create(dirfd, kStoreName, O_RDWR | O_CREAT | O_TRUNC);
    bool ok = file && storageInit(&rs->store, kDirectoryStoreInitialSize, 0,
                                  kDirectoryStoreFirstBlock, kDirectoryStoreMapReserve, file, true,
                                  kDirectoryStoreAdvice, false, false, kDirectoryStoreVersion);
    if (!ok && file && !rs->store.file) fd_release(file);
    if (ok) {
        ki::paths::preset_dirty_vector(&rs->store.dirtyChunks);
        // Agrees with the header page cleared below, whose state word is 0; dirty_store checks
        // that the two match on the first change.
        rs->state.store(kIndexShutDownStateDirty);
        ok = run_guarded(rs, __func__, -1, [&] {
                 storage_t *s = &rs->store;
                 offset_t touched[kStorageDirtyListSize];
                 uint32_t touchedCount = 0;
                 // The allocation order fixes the layout: the header must come first, at 64, so
                 // that its 1024 bytes put the root page at 1088. Other methods use these offsets
                 // as constants, hence both checks.
                 const offset_t header =
                     storageAllocOffset(s, kDirectoryHeaderPageSize, touched, &touchedCount);
                 KI_CHECK(__FILE__, header == kDirectoryHeaderPageOffset, "realOffset==(64)");
                 uint8_t *page = header_page(s);
                 std::memset(page, 0, kDirectoryHeaderPageSize);
                 page[2] = 4;  // 1024 bytes
                 mark_page(s, page);
                 const offset_t root = directoryStoreNewTreePage(s, 0, kOriginReverseRoot, 0);
                 KI_CHECK(__FILE__, root == kReverseRootPageOffset, "getOffset(addr) == (1024+64)");
                 return 0;
             }) == 0;
    }
    if (!ok) {
        kiLogError(LOG_PATH, "could not create %s: %d", kStoreName, errno);
        freeReverseDirStore(rs);
        return nullptr;
    }
    return rs;
}

ReverseDirStoreRef openReverseStore(int dirfd, bool recover, bool readOnly,
                                    const KICancelFlag *cancel, bit_vector *dirtyBits) {
    // A writable recovery rebuilds the store file first. A read-only one must not write, so it
    // opens the shadow in place of the store.
    const bool rebuilt = recover && !readOnly;
    if (rebuilt && !recover_from_shadow(dirfd, cancel)) return nullptr;
    ReverseDirStore *rs = new_handle(dirfd);
    if (!rs) return nullptr;
    rs->state.store(kIndexShutDownStateShadowed);
    const char *name = recover && readOnly ? kShadowName : kStoreName;
    fd_ptr *file = fd_create(dirfd, name, readOnly ? O_RDONLY : O_RDWR);
    uint8_t head[kDirectoryHeaderPageSize];
    ssize_t got = file ? fd_pread(file, head, sizeof head, kDirectoryStorageHeaderOffset) : -1;
    const uint8_t *cursor = head;
    bool ok = got > 0 && storageHeaderRestore(&rs->store, cursor, head + got, true);
    if (ok) {
        ok = storageInit(&rs->store, kDirectoryStoreInitialSize, 0, kDirectoryStoreFirstBlock,
                         kDirectoryStoreMapReserve, file, false, kDirectoryStoreAdvice, readOnly,
                         false, kDirectoryStoreVersion);
        file = nullptr;  // the storage's now
    }
    // Still set only when the stored header could not be read or restored, so storageInit never
    // received it.
    if (file) fd_release(file);
    uint32_t word = 0;
    // A lookup walks the root page: its checks tell a store whose root is not where it belongs.
    ok = ok && ki::paths::storage_mapped(&rs->store) &&
         run_guarded(rs, __func__, -1, [&] {
             word = header_state(&rs->store);
             (void)writer_entry(rs, kStoreRootOid + 1);
             return 0;
         }) == 0;
    if (ok) {
        rs->state.store(word);
        if (word == kIndexShutDownStateFastFlush && dirtyBits && !recover && !readOnly) {
            // The vector's contents move into the store and the caller's copy is emptied, leaving
            // one owner. dirty_store then puts 0 on the disk, because from now on the bitmap lives
            // in memory and the fast-flush word no longer describes the files.
            bit_vector_free(&rs->store.dirtyChunks);
            rs->store.dirtyChunks = *dirtyBits;
            *dirtyBits = bit_vector{};
            ok = run_guarded(rs, __func__, -1, [&] { return dirty_store(rs); }) == 0;
        } else {
            ki::paths::preset_dirty_vector(&rs->store.dirtyChunks);
        }
    }
    if (ok && word == kIndexShutDownStateSynced && !readOnly) {
        kiLogInfo(LOG_GENERAL, "Shadowing reverse store on open");
        // A synced word means the shadow step never finished. A full copy is made and the file
        // flushed before the word changes to shadowed; the reverse order could claim a shadow that
        // is incomplete.
        ok = shadowReverseStore(rs, true, cancel) == 0 && fd_sync(rs->store.file, true) == 0 &&
             commitShadowReverseStore(rs) == 0 && fd_sync(rs->store.file, true) == 0;
    }
    if (ok) {
        // Read again from the mapping, since the shadowing above may have changed it. A writable
        // store must not be handed out while still marked synced.
        ok = run_guarded(rs, __func__, -1, [&] {
                 word = header_state(&rs->store);
                 return 0;
             }) == 0;
        if (ok && word == kIndexShutDownStateSynced && !readOnly) {
            kiLogError(LOG_PATH, "failed assertion 'store->state != 0xd00d0dd0 || readOnly'");
            ok = false;
        }
    }
    if (!ok) {
        kiLogError(LOG_PATH, "could not open %s", name);
        freeReverseDirStore(rs);
        return nullptr;
    }
    return rs;
}

void freeReverseDirStore(ReverseDirStoreRef rs) {
    // Null is accepted, and the failure paths of create and open pass half-built handles here. No
    // lock is taken, so nobody else may still be using the store.
    if (!rs) return;
    storageClose(&rs->store);
    bit_vector_free(&rs->store.dirtyChunks);
    delete rs;
}

void reverseDirStoreSetDirtyCallback(ReverseDirStoreRef rs, ReverseStoreDirtyCallback callback,
                                     void *context) {
    // Stored without a lock, so set it before other threads start changing the store. It fires
    // when a committed store turns dirty, not on each change.
    rs->dirtyCallback = callback;
    rs->dirtyContext = context;
}

// ---- Sync and commit ----

int flushReverseStore(ReverseDirStoreRef rs) {
    // First half of a sync: writes header and pages while the state word stays 0, so
    // commitSyncReverseStore has to follow. Neither takes a lock; that is up to the caller.
    if (rs->invalid.load()) return ki::kErrInvalid;
    const uint32_t state = rs->state.load();
    if (state == kIndexShutDownStateFastFlush || state == kIndexShutDownStateSynced ||
        state == kIndexShutDownStateShadowed)
        return 0;
    // A fault leaves the pages unwritten: the sync must not go on to commit them.
    return run_guarded(rs, __func__, EFAULT, [&] {
        storage_t *s = &rs->store;
        if (int err = dirty_store(rs)) return err;
        uint8_t *header = header_page(s);
        // The storage header lives inside the header page, behind the state word, at the same file
        // offset that openReverseStore reads. The rest of the page is cleared so that no bytes of
        // an older header remain.
        uint8_t *cursor = header + (kDirectoryStorageHeaderOffset - kDirectoryHeaderPageOffset);
        storageHeaderStore(s, cursor);
        std::memset(cursor, 0, static_cast<size_t>(header + kDirectoryHeaderPageSize - cursor));
        mark_page(s, header);
        return storageSyncPages(s, &s->dirtyChunks, kDirectoryShadowChunkSize);
    });
}

int commitSyncReverseStore(ReverseDirStoreRef rs, bool fast) {
    if (rs->invalid.load()) return ki::kErrInvalid;
    // Nothing has changed since the last shadow commit, and writing synced or fast-flush would
    // throw away the stronger state.
    if (rs->state.load() == kIndexShutDownStateShadowed) return 0;
    // A fast commit relies on the separately stored bitmap when the store is next opened; a full
    // one expects shadowReverseStore and commitShadowReverseStore to follow.
    const uint32_t word = fast ? kIndexShutDownStateFastFlush : kIndexShutDownStateSynced;
    rs->state.store(word);
    return run_guarded(rs, __func__, EFAULT, [&] {
        write_state(&rs->store, word);
        return sync_state_page(&rs->store);
    });
}

int shadowReverseStore(ReverseDirStoreRef rs, bool full, const KICancelFlag *cancel) {
    if (rs->invalid.load()) return ki::kErrInvalid;
    // Starts as the dirty word, so if the guarded read is cut short the call answers kShadowDirty
    // and copies nothing.
    uint32_t word = 0;
    (void)run_guarded(rs, __func__, 0, [&] {
        word = header_state(&rs->store);
        return 0;
    });
    if (rs->state.load() == kIndexShutDownStateDirty || word == kIndexShutDownStateDirty)
        return kShadowDirty;
    if (word == kIndexShutDownStateShadowed) return 0;
    if (word == kIndexShutDownStateFastFlush) {
        kiLogError(LOG_PATH,
                   "invalid state: failed check 'metadata != "
                   "kIndexShutDownStateFastFlush'");
        return ki::kErrInvalid;
    }
    if (word != kIndexShutDownStateSynced) return kShadowDirty;
    const int result = ki::paths::copy_store_to_shadow(&rs->store, full, cancel);
    if (result != 0) return result;
    storage_t *s = &rs->store;
    // After the copy no chunk in use may still be marked. With a free region of three and a half
    // chunks the division gives 3: a set bit 0, 1 or 2 is an error, while bit 3 and above are
    // ignored.
    const TSIndex firstDirty =
        s->dirtyChunks.bits && s->dirtyChunks.count > 0
            ? TSBitVectorGetFirstIndexOfBit(s->dirtyChunks.bits,
                                            TSRangeMake(0, s->dirtyChunks.count), 1)
            : static_cast<TSIndex>(kTSNotFound);
    if (firstDirty != static_cast<TSIndex>(kTSNotFound) &&
        firstDirty < static_cast<TSIndex>(s->_freeRegion / kDirectoryShadowChunkSize)) {
        kiLogError(LOG_PATH,
                   "failed check 'dirtyBitIx == kTSNotFound || dirtyBitIx >= "
                   "(TSIndex)(store->storage._freeRegion/STORAGE_SHADOWPAGESIZE)': Expected bitmap "
                   "to be clean for index in state %x; chunk %ld",
                   word, static_cast<long>(firstDirty));
        mark_invalid(rs, __func__);
        return ki::kErrInvalid;
    }
    // The word still says synced here. commitShadowReverseStore changes it, after the caller has
    // had a chance to flush.
    return 0;
}

int commitShadowReverseStore(ReverseDirStoreRef rs) {
    if (rs->invalid.load()) return -1;
    const int result = run_guarded(rs, __func__, -1, [&] {
        write_state(&rs->store, kIndexShutDownStateShadowed);
        return sync_state_page(&rs->store) == 0 ? 0 : -1;
    });
    // The state in memory follows only a successful sync, so a failed commit is not taken for a
    // shadowed store later.
    if (result == 0) rs->state.store(kIndexShutDownStateShadowed);
    return result;
}

uint32_t reverseStoreNeedsRecover(int dirfd) {
    StoreFile f(dirfd, kStoreName, O_RDONLY);
    uint32_t word = 0;
    // A missing or too short file gives 0, the same as the dirty word, so callers cannot tell the
    // two apart.
    if (!f.file || fd_pread(f.file, &word, sizeof word, kDirectoryStateWordOffset) != sizeof word)
        return 0;
    return word;
}

int reverseStoreUpdateState(int dirfd, int request, int *code) {
    int err = 0;
    int result = 0;
    // Requests 1 and 3 copy between two state writes, so an interrupted copy leaves the store's
    // word at dirty or synced, not shadowed. The code handed back uses the numbers of
    // reverseStoreGetState: 2 for fast flush, 4 for shadowed.
    switch (request) {
        case 1:
            // The copy's result decides: the store is declared clean only once it holds the
            // shadow whole, synced.
            if (!(err = put_file_state(dirfd, kIndexShutDownStateDirty)) &&
                !(err = copy_synced(dirfd, kShadowName, kStoreName, nullptr)))
                err = put_file_state(dirfd, kIndexShutDownStateShadowed);
            result = 4;
            break;
        case 2:
            err = put_file_state(dirfd, kIndexShutDownStateFastFlush);
            result = 2;
            break;
        case 3:
            if (!(err = put_file_state(dirfd, kIndexShutDownStateSynced)) &&
                !(err = copy_synced(dirfd, kStoreName, kShadowName, nullptr)))
                err = put_file_state(dirfd, kIndexShutDownStateShadowed);
            result = 4;
            break;
        case 4:
            err = put_file_state(dirfd, kIndexShutDownStateShadowed);
            result = 4;
            break;
        default:
            // An unknown request succeeds without touching a file and is recognizable by code 0.
            // On an error, code is not written at all.
            if (code) *code = 0;
            return 0;
    }
    if (err) {
        kiLogError(LOG_PATH, "update state (%d) failed err:%d", request, err);
        return err;
    }
    if (code) *code = result;
    return 0;
}

int reverseStoreGetState(ReverseDirStoreRef rs) {
    if (!rs) return 0;
    switch (rs->state.load()) {
        case kIndexShutDownStateFastFlush:
            return 2;
        case kIndexShutDownStateSynced:
            return 3;
        case kIndexShutDownStateShadowed:
            return 4;
        default:
            // Dirty and any unrecognized word both give 1; 0 is kept for a null store.
            return 1;
    }
}

// ---- Dirty bitmap ----

int reverseStoreStoreDirtyBitmap(ReverseDirStoreRef rs) {
    fd_ptr *file = fd_create_sibling(rs->store.file, kUpdatesName, O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return ki::errno_or(-1);
    store_stream_t stream;
    if (!store_stream_init(&stream, file, true)) {
        const int err = stream.error ? stream.error : -1;
        fd_release(file);
        return err;
    }
    const bit_vector &dirty = rs->store.dirtyChunks;
    const uint32_t count = static_cast<uint32_t>(dirty.count);
    // The bit count goes first, then the bits packed eight to a byte, the last byte padded: 10
    // bits take 2 bytes. An empty vector is written as the count alone.
    store_stream_write_vint32(&stream, count);
    if (count) {
        const size_t bytes = (count + 7) / 8;
        auto *bits = static_cast<uint8_t *>(malloc(bytes));
        if (!bits) {
            // Recorded in the stream and not returned at once, so the common cleanup below still
            // closes and releases everything.
            stream.error = ENOMEM;
        } else {
            TSBitVectorGetBits(dirty.bits, TSRangeMake(0, count), bits);
            store_stream_write_bytes(&stream, bits, bytes);
            free(bits);
        }
    }
    const int err = store_stream_flush(&stream, true);
    fd_close(file, stream.fd);
    store_stream_destroy(&stream);
    fd_release(file);
    return err;
}

int reverseStoreRestoreDirtyBitmap(int dirfd, bit_vector *dirtyBits) {
    if (!dirtyBits) {
        kiLogError(LOG_PATH, "no vector to restore into (bv)");
        return ki::kErrInvalid;
    }
    StoreFile f(dirfd, kUpdatesName, O_RDONLY);
    if (!f.file) return -1;
    struct stat st;
    if (fd_stat(f.file, &st) != 0) return -1;
    store_stream_t stream;
    if (!store_stream_init(&stream, f.file, false)) return -1;
    const uint32_t count = store_stream_read_vint32(&stream);
    int result = 0;
    uint8_t *bits = nullptr;
    // Widened before the addition: in 32 bits a damaged count of 4294967295 plus 7 would wrap to 6
    // and give 0 bytes, passing the size test below while the loop ran over a null buffer.
    const uint64_t bytes = (uint64_t(count) + 7) / 8;
    if (stream.error == EINVAL) {
        result = ki::kErrInvalid;
    } else if (stream.error || bytes > static_cast<uint64_t>(st.st_size)) {
        result = -1;  // more bits than the file holds
    } else if (bytes && !(bits = static_cast<uint8_t *>(malloc(bytes)))) {
        result = ki::kErrNoMemory;
    } else if (bytes && store_stream_read_bytes(&stream, bits, bytes) != bytes) {
        result = -1;
    }
    if (result == 0) {
        // Reached only after the whole bitmap was read, so a failed restore leaves the caller's
        // vector as it was.
        ki::paths::preset_dirty_vector(dirtyBits);
        // Bits are taken from the high end of each byte. Bit 10 is in byte 1 under the mask 0x80
        // >> 2, which is 0x20.
        for (uint32_t i = 0; i < count; ++i)
            if (bits[i / 8] & (0x80 >> (i % 8))) bit_vector_set(dirtyBits, i);
    }
    free(bits);
    fd_close(f.file, stream.fd);
    store_stream_destroy(&stream);
    return result;
}
