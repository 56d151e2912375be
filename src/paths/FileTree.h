// Directory stores: the paged hash tree that both keep in one storage map, the forward store of a
// content index (directory paths to child directories and posting references) and the reverse
// store of an index (object id to parent id, "reverseDirectoryStore"). Pages live in the storage's
// mapping, which moves whenever the file grows: find a page again after anything that allocates.
// Every store operation runs inside the storage's fault guard and a guard for failed checks; a
// failed check on file data ends the operation with an error and marks the store invalid.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/KICancel.h"
#include "base/KIMutex.h"
#include "common/sort/PQueue.h"
#include "common/storage/Storage.h"
#include "common/storage/StorageSync.h"
#include "postings/FileTree_UpdateSet.h"
#include "postings/TermIdStore.h"
#include "postings/TermUpdateSet.h"

struct storage_reader_t;
struct TermUpdateSet;
typedef TermUpdateSet *TermUpdateSetRef;

// ---- State words of the header page (shared with the content index's head) ----

constexpr uint32_t kIndexShutDownStateDirty = 0;
constexpr uint32_t kIndexShutDownStateClean = 1;
constexpr uint32_t kIndexShutDownStateFastFlush = 2;
constexpr uint32_t kIndexShutDownStateSynced = 0xD00D0DD0;
constexpr uint32_t kIndexShutDownStateShadowed = 0xC001D00D;

// ---- Storage parameters and file layout ----

constexpr uint64_t kDirectoryStoreInitialSize = 0x10000;
constexpr uint64_t kDirectoryStoreFirstBlock = 64;  // bytes 0-63 lie outside the allocator
constexpr uint64_t kDirectoryStoreMapReserve = 0x800000000ull;
constexpr int32_t kDirectoryStoreAdvice = 1;
constexpr int32_t kDirectoryStoreVersion = 95;
constexpr uint64_t kDirectoryHeaderPageOffset = 64;  // the first block of a new store
constexpr uint64_t kDirectoryHeaderPageSize = 1024;
constexpr uint64_t kDirectoryStateWordOffset = 68;
constexpr uint64_t kDirectoryStorageHeaderOffset = 72;
constexpr uint64_t kReverseRootPageOffset = 1088;  // the second block: the reverse store's root
constexpr uint64_t kDirectoryShadowChunkSize = 131072;
constexpr int64_t kDirectoryDirtyBits = 8192;  // initial capacity: the first 1 GiB of a store

// ---- Pages ----

// First 8 bytes of every page (the header page has its state word where originTag and depth are).
struct StorePageHeader {
    uint16_t end;         // bytes of items in use; 16 x the item count in a leaf page
    uint8_t sizeClass;    // the page is 64 << sizeClass bytes
    uint8_t specialBits;  // 0 in every page
    uint16_t originTag;   // what made the page; never interpreted
    uint16_t depth;       // depth in the hash tree
};
static_assert(sizeof(StorePageHeader) == 8);

// A leaf page's item. fileId 0: an empty slot (childPage 0 too); 1: markerOid, never left in a
// page; 2 and above: ids, 2 being the volume root.
struct CIDirectory_t {
    uint64_t fileId;
    uint64_t childPage;  // forward store: page or posting reference; reverse store: the parent id
};
static_assert(sizeof(CIDirectory_t) == 16);

constexpr uint64_t markerOid = 1;
constexpr uint64_t kStoreRootOid = 2;

// Page references. 0: none; bit 63: a posting reference in the low 63 bits (forward store);
// bit 62: a leaf page at the low 62 bits; neither: a tree page at that offset.
constexpr uint64_t kPostingReferenceBit = 1ull << 63;
constexpr uint64_t kLeafPageBit = 1ull << 62;
constexpr uint64_t kPageOffsetMask = 0x3FFFFFFFFFFFFFFFull;

constexpr uint32_t kTreePageSize = 2048;  // size class 5
constexpr uint32_t kTreePageSlots = 255;  // one per non-zero hash byte
constexpr uint32_t kLeafPageMaxSize = 16384;
constexpr uint32_t kLeafPageMaxSlots = 1023;
constexpr uint32_t kTreeMaxDepth = 7;  // a hash has 8 bytes

// originTag values.
constexpr uint16_t kOriginLeafPage = 572;
constexpr uint16_t kOriginLargeDirectory = 567;
constexpr uint16_t kOriginSplit = 653;
constexpr uint16_t kOriginReverseRoot = 3265;

// The trail of a writing tree walk; zero it before the walk.
struct refPage {
    offset_t pageOffset[8];  // tree pages passed, outermost first
    uint32_t pathDepth;      // tree pages passed: the depth of the leaf page reached
    offset_t leafPageOffset;
};

// A reader's view: the storage and the reader's private window, or none (the storage's own
// mapping serves).
struct DirectoryStoreReader {
    storage_t *storage;
    const storage_reader_t *window;
};

// The key hash: no byte of it is ever zero, so each byte selects one of 255 tree slots.
uint64_t hash64(uint64_t id);

// Slots of a leaf page (0 for none) and items in use; checks the page's end against its slots.
uint32_t directoryStorePageGetSize(const void *page);
uint32_t directoryStorePageGetItemCount(const void *page);
uint32_t directoryTreePageGetSize(const void *page);

// A new, empty tree page; 0 when the storage cannot provide the block.
[[nodiscard]] offset_t directoryStoreNewTreePage(storage_t *storage, uint32_t depth,
                                                 uint16_t originTag, uint8_t specialBits);

// Finds id in a leaf page at depth. With wantedSlot, receives the item's slot or, when absent,
// the slot where id belongs in its run's order.
CIDirectory_t *directoryStorePageFindItemOffset(void *page, uint64_t id, uint32_t *wantedSlot,
                                                uint32_t depth);

// Walks from the tree page tree (at depth) to the leaf page that holds, or is to hold, id. With
// create every page on the way is made or grown so that one more item fits in the leaf reached
// (wantedSlot then receives the insertion slot, trail->leafPageOffset the leaf). NULL when absent;
// with create and no room for a page, NULL and *error = ENOSPC, nothing written through it.
CIDirectory_t *directoryStoreTreeFindItemOffset(storage_t *storage, offset_t tree, uint64_t id,
                                                refPage *trail, uint32_t *wantedSlot,
                                                uint32_t depth, bool create, int *error);

// Makes sure the child page of item takes addCount more entries (or hint in all with addCount 0):
// makes, grows or splits it. item lies in the leaf page holder at holderSlot, or (holder 0)
// outside the pages. Returns the item's child reference afterwards, 0 when no page could be had
// (the item and its page as they were, unless a split was under way: then the store is damaged
// and a check fails). *changed is set when a page was made or the reference changed.
[[nodiscard]] offset_t directoryStoreEnsurePage(storage_t *storage, CIDirectory_t *item,
                                                offset_t holder, uint32_t holderSlot, uint32_t hint,
                                                uint32_t addCount, bool *changed, uint32_t depth,
                                                refPage *trail);

// Slot movements: opens slot for an insertion (the caller writes the item, adds 16 to end and
// marks the page), closes the hole at slot after a deletion (the caller cleared it and took 16
// off end), and re-places the items after a page grew from oldSlots.
void shiftEntries(void *page, uint32_t slot, uint32_t slots);
void shiftEntriesForDelete(void *page, uint32_t slot, uint32_t slots, uint32_t depth);
void rehashPage(void *page, uint32_t oldSlots, uint32_t depth);

// Reader path: the page a reference names, NULL when it does not lie wholly inside the window;
// *leaf receives bit 62 of the reference.
const void *_directoryStoreReaderGetPage(const DirectoryStoreReader *reader, offset_t reference,
                                         bool *leaf);
const CIDirectory_t *directoryStoreReaderTreeFindItemOffset(const DirectoryStoreReader *reader,
                                                            offset_t tree, uint64_t id,
                                                            uint32_t depth);

// ---- Forward directory store ("directoryStoreFile" under a content index's prefix) ----

// What a merge appends to the flush's term-id container for a directory with postings: the
// directory's newest posting (its node's lastPosting in the update set) and the term id its
// posting list is filed under, the pair the postings flush takes for a term.
struct DirectoryTermId {
    const TermUpdate *head;
    TermId termId;
};

struct TermIdContainer_t {
    DirectoryTermId *entries;  // malloc'd; a merge may grow it (capacity doubles)
    uint64_t count;
    uint64_t capacity;
    TermId highestTermId;  // the highest id handed out so far
};

// What a merge reads of an update set's directory tree. Nodes belong to the source; children come
// in the order of the node's child table.
class DirectoryTreeSource {
public:
    virtual uint64_t node_id(const void *node) const = 0;
    // Slots of the node's child table, 0 when it has none; child_at: the child in a slot, or NULL
    // for an empty or dropped slot.
    virtual uint64_t child_slots(const void *node) const = 0;
    virtual const void *child_at(const void *node, uint64_t slot) const = 0;
    virtual uint64_t child_count(const void *node) const = 0;  // live children
    // The node's newest posting, NULL when it has no postings.
    virtual const TermUpdate *last_posting(const void *node) const = 0;

protected:
    ~DirectoryTreeSource() = default;
};

// What a scoped lookup asks of a directory overlay (directories moved while content indexes
// merge, paths/FileTree_Overlay.h). Lock order: the overlay's tree lock, then its removed-item
// lock: directory_paths takes the tree lock, takes the removed-item lock shared before it lets
// the tree lock go, and returns holding it; the lookup releases it with unlock_removed when its
// walk is done.
using DirectoryPathVisitor = void (*)(void *context, uint32_t count, const uint64_t *ids);
class DirectoryOverlayView {
public:
    // Calls visit with each stored place to walk for the scope: a directory's id, then its parent
    // chain as the store still holds it, without the root. *hidden: the scope's own path is to be
    // left out. False when the places could not all be handed out (no memory); the removed-item
    // lock is held either way.
    virtual bool directory_paths(int depth, const uint64_t *path, bool recursive, bool *hidden,
                                 DirectoryPathVisitor visit, void *context) = 0;
    virtual void unlock_removed() = 0;
    // Whether id was moved away from exactly parent; the caller holds the removed-item lock.
    virtual bool contains_removed_item_locked(uint64_t id, uint64_t parent) = 0;

protected:
    ~DirectoryOverlayView() = default;
};

struct ForwardDirectoryStore {
    uint8_t modified;           // set by creation, merges and moves; never cleared while open
    storage_t store;            // with its dirty-chunk vector
    CIDirectory_t root;         // {2, childPage}: held here, not in a page
    std::atomic<bool> invalid;  // a failed check: writers refuse, readers find nothing
};
typedef ForwardDirectoryStore *ForwardDirectoryStoreRef;

// prefix + "directoryStoreFile" relative to dirfd; none on failure, leaving nothing open.
ForwardDirectoryStoreRef createForwardStore(int dirfd, const char *prefix);
// The shadow ("directoryStoreFile.shadow") is always opened read-only.
ForwardDirectoryStoreRef openForwardStore(int dirfd, const char *prefix, bool readOnly,
                                          bool fromShadow);
void freeForwardDirectoryStore(ForwardDirectoryStoreRef store);
// Writes the sync count, the header and the dirty chunks (when modified); 0 or an error.
[[nodiscard]] int flushForwardStore(ForwardDirectoryStoreRef store, uint64_t syncCount);
// 0, kKICanceledError, or an error number (-1 when none was set).
[[nodiscard]] int shadowForwardStore(ForwardDirectoryStoreRef store, bool full,
                                     const KICancelFlag *cancel);
// Copies the shadow over the store; true when it was copied whole.
[[nodiscard]] bool recoverForwardStore(int dirfd, const char *prefix, const KICancelFlag *cancel);

// Merges an update set's directory tree (root: TermUpdateSetDirectoryTreeRoot of set, which may
// be NULL) into the store, handing out term ids for directories that get their first postings and
// appending an entry per directory with postings to the container. 0 or an error.
[[nodiscard]] int directoryStoreMergeUpdateSet(ForwardDirectoryStoreRef store, TermUpdateSetRef set,
                                               const CIUpdateDirectory_t *root,
                                               TermIdContainer_t *container);
// The same over any tree a source describes (root: the source's root node).
[[nodiscard]] int directoryStoreMergeUpdateSet(ForwardDirectoryStoreRef store,
                                               const DirectoryTreeSource &source, const void *root,
                                               TermIdContainer_t *container);
// Pushes the posting references of the scope directory (recursive: of its whole subtree) into
// queue. path: the scope directory, its ancestors, the root id last. 0 or an error.
[[nodiscard]] int directoryStoreGetFileListOffsets(ForwardDirectoryStoreRef store,
                                                   DirectoryOverlayView *overlay, int depth,
                                                   const uint64_t *path, OQueue_offset_t *queue,
                                                   bool recursive);
// Moves the directory that oldPath names (the directory first) below the parent that
// newParentPath names, with its subtree and postings; true when it was there and moved.
bool directoryStoreMoveDirectory(ForwardDirectoryStoreRef store, int oldDepth,
                                 const uint64_t *oldPath, int newDepth,
                                 const uint64_t *newParentPath);
// Puts newStore's files in the place of oldStore's: the file in one rename over the old one,
// then the shadow. 0 or an error. oldStore is freed once its file is replaced (an error before
// that leaves it open and both stores' files as they were).
[[nodiscard]] int subvertForwardDirectoryStore(ForwardDirectoryStoreRef oldStore,
                                               ForwardDirectoryStoreRef newStore);
[[nodiscard]] int changeForwardStorePrefix(ForwardDirectoryStoreRef store, const char *prefix);

[[nodiscard]] int truncateDirectoryStore(ForwardDirectoryStoreRef store);
// Unlinks relative to the calling thread's working directory (see setDir); 0 or -1.
int unlinkDirectoryStore(const char *prefix);
int unlinkDirectoryStoreShadow(const char *prefix);

// ---- Dump and rebuild of a forward store ----

// Receives the dump's reports: a directory's path (count ids, the directory first, the root id 2
// last) and 0, or a posting reference in the posting form [D, D, parent of D, ..., 2]. True stops
// the dump.
using dumpDirectoryStoreBlock = bool (*)(void *context, uint32_t count, const uint64_t *path,
                                         uint64_t posting);
// Reports the store's directories depth first through a private read window. With postingsOnly,
// the posting references only, each child page entered as its item is met; without, each leaf
// page's items are all reported first (child directories with 0) and their pages entered after.
// 0 (done or stopped by the block); kErrTooBig for nesting deeper than the 512-id path buffer;
// EFAULT for an unmapped store, a fault or a damaged page (then the store is marked invalid);
// kErrInvalid for a store marked invalid before.
[[nodiscard]] int dumpDirectoryStore(ForwardDirectoryStoreRef store, bool postingsOnly,
                                     dumpDirectoryStoreBlock block, void *context);
// Creates the directory that path names (the directory first; the root id may end it) with its
// missing ancestors and, when posting is not 0, records bit 63 | posting for it: a path in the
// posting form [D, D, ...] puts it in D's self-entry when D has a child page, any other in D's
// item. 0; kErrInvalid for a bad path or a posting of 2^63 - 1 or more; kErrExists when the slot
// holds a value already; ENOSPC; EFAULT.
[[nodiscard]] int directoryStoreMakePathWithPostingsOffset(ForwardDirectoryStoreRef store,
                                                           int depth, const uint64_t *path,
                                                           uint64_t posting);

// Asked after each path a rebuild makes; any answer but kProgressContinue stops it.
struct DirectoryStoreProgress {
    CIProgressCallback callback;
    void *context;
};

// Rebuilds oldStore into newStore (new and empty): every directory, with its posting reference
// mapped: with positionMap, the 64-bit value at index positionMap[p] of newReferences (a storage
// of 64-bit values); without, p itself. oldStore is only read. On success newStore is flushed
// with sync count 0; a cancel (cancel set, or progress stopping it) gives kKICanceledError and
// an error its number, both leaving newStore unflushed for the caller to delete.
[[nodiscard]] int compactForwardDirectoryStore(ForwardDirectoryStoreRef oldStore,
                                               ForwardDirectoryStoreRef newStore,
                                               const uint32_map_t *positionMap,
                                               storage_t *newReferences, const KICancelFlag *cancel,
                                               const DirectoryStoreProgress *progress);

// Tests only: when above 0, each step of a file replacement (the overlay file, a store put in
// place of another) takes one off, and the step that brings it to 0 ends the process (code 77).
extern std::atomic<long> gDirectoryStoreExitAfterSteps;

// ---- Reverse directory store ("reverseDirectoryStore" in the index directory) ----

// The reverse store's reader lock: a read-write lock that lets a waiting writer in before readers
// that come after it. Readers arrive in a steady stream from query threads; with readers first a
// writer could wait for as long as they keep coming.
class CAPABILITY("shared mutex") WriterFirstSharedMutex {
public:
    WriterFirstSharedMutex() = default;
    ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&m_); }
    WriterFirstSharedMutex(const WriterFirstSharedMutex &) = delete;
    WriterFirstSharedMutex &operator=(const WriterFirstSharedMutex &) = delete;

    int lock() ACQUIRE() { return pthread_rwlock_wrlock(&m_); }
    int lock_shared() ACQUIRE_SHARED() { return pthread_rwlock_rdlock(&m_); }
    // Fails while the lock is held exclusively or a writer waits for it.
    bool try_lock_shared() KI_THREAD_ANNOTATION(try_acquire_shared_capability(true)) {
        return pthread_rwlock_tryrdlock(&m_) == 0;
    }
    int unlock() RELEASE() { return pthread_rwlock_unlock(&m_); }
    int unlock_shared() RELEASE_SHARED() { return pthread_rwlock_unlock(&m_); }

private:
    pthread_rwlock_t m_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

// Lock order: writerLock, then readerLock. Readers hold readerLock shared; a writer holds both
// exclusively for one call; the sync holds both from lockReverseStore to unlockReverseStore.
// The locks guard the mapped pages, which the analysis cannot name; the calls below say what
// they take.
struct ReverseDirStore;
typedef ReverseDirStore *ReverseDirStoreRef;
using ReverseStoreDirtyCallback = void (*)(ReverseDirStoreRef store, void *context);

struct ReverseDirStore {
    storage_t store;              // with its dirty-chunk vector
    std::atomic<uint32_t> state;  // the state word as last read or written; written by writers
    KISharedMutex writerLock ACQUIRED_BEFORE(readerLock);
    WriterFirstSharedMutex readerLock;
    std::atomic<pthread_t> writerThread;      // the thread holding both locks, 0 when none
    ReverseStoreDirtyCallback dirtyCallback;  // called when the clean store is first written
    void *dirtyContext;
    std::atomic<bool> invalid;  // a failed check: writers and commits refuse, readers answer 0
    int dirfd;                  // the index directory (not owned)
};

// Path walks write at most this many ids; callers' arrays hold at least as many.
constexpr int kReverseStoreMaxPath = 512;

// Readers (no lock held by the caller): the parent, 0 when there is no entry; the chain of parents
// (out holds kReverseStoreMaxPath ids), ending after 2 or before an id without a parent.
uint64_t directoryStoreGetParent(ReverseDirStoreRef store, uint64_t id);
int directoryStoreGetPath(ReverseDirStoreRef store, uint64_t id, uint64_t *out);
// The same under the writer locks.
uint64_t directoryStoreWriterGetParent(ReverseDirStoreRef store, uint64_t id);
int directoryStoreWriterGetPath(ReverseDirStoreRef store, uint64_t id, uint64_t *out);

// Writers, each taking the writer locks for the call. 0 or an error: kErrInvalid for an item that
// is its own parent, kErrExists (SetParent) for an item recorded with another parent.
[[nodiscard]] int directoryStoreSetParent(ReverseDirStoreRef store, uint64_t item, uint64_t parent);
[[nodiscard]] int directoryStoreSetParentForMove(ReverseDirStoreRef store, uint64_t item,
                                                 uint64_t parent);
// Records the item's chain where the store lacks it. parents: the caller's chain (the item's
// parent first, normally ending with 2), olddepth ids of it, room for kReverseStoreMaxPath; on
// return it holds the chain as the store has it. The chain's depth, or -1: with *looped set the
// chain would close a loop and nothing was written; otherwise a fault or a failed check. *hit: the
// id at which the new part joins the known part (or the root).
int directoryStoreEnsurePath(ReverseDirStoreRef store, uint64_t item, uint64_t *parents,
                             int olddepth, bool *looped, uint64_t *hit);

// The sync's locking: both locks for the writer; unlock releases both for the thread that took
// them (any other caller releases readerLock alone); downgrade lets readers in while the writer
// keeps writerLock.
void lockReverseStore(ReverseDirStoreRef store) ACQUIRE(store->writerLock, store->readerLock);
void unlockReverseStore(ReverseDirStoreRef store)
    RELEASE_GENERIC(store->writerLock, store->readerLock);
void downgradeReverseStore(ReverseDirStoreRef store) REQUIRES(store->writerLock);

// Life cycle and commit.
ReverseDirStoreRef createReverseStore(int dirfd);
// With recover (and writable) the store is first rebuilt from its shadow. dirtyBits: the chunks
// saved by a fast sync (reverseStoreRestoreDirtyBitmap), taken over when the file says 2.
ReverseDirStoreRef openReverseStore(int dirfd, bool recover, bool readOnly,
                                    const KICancelFlag *cancel, bit_vector *dirtyBits);
void freeReverseDirStore(ReverseDirStoreRef store);
void reverseDirStoreSetDirtyCallback(ReverseDirStoreRef store, ReverseStoreDirtyCallback callback,
                                     void *context);
[[nodiscard]] int flushReverseStore(ReverseDirStoreRef store);
[[nodiscard]] int commitSyncReverseStore(ReverseDirStoreRef store, bool fast);
// 0, 104 (the store is dirty), kKICanceledError, or an error number.
[[nodiscard]] int shadowReverseStore(ReverseDirStoreRef store, bool full,
                                     const KICancelFlag *cancel);
[[nodiscard]] int commitShadowReverseStore(ReverseDirStoreRef store);
// The state word in the file, 0 when it cannot be read.
uint32_t reverseStoreNeedsRecover(int dirfd);
// Requests 1 (rebuild from the shadow), 2 (fast-flushed), 3 (finish the shadow copy), 4 (both
// files equal); others do nothing with code 0. 0 or an error; *code: the resulting state code.
[[nodiscard]] int reverseStoreUpdateState(int dirfd, int request, int *code);
// 0 none, 1 dirty, 2 fast-flushed, 3 synced, 4 shadowed.
int reverseStoreGetState(ReverseDirStoreRef store);
// "reverseStore.updates": the dirty-chunk vector, kept across a fast sync.
[[nodiscard]] int reverseStoreStoreDirtyBitmap(ReverseDirStoreRef store);
[[nodiscard]] int reverseStoreRestoreDirtyBitmap(int dirfd, bit_vector *dirtyBits);
