// Document and object-id entry points of the front end, its directory moves, read-ahead and bulk
// term lookup. Locks taken inside a guarded region go on the thread's clean-up stack, so that a
// caught fault releases them.
//
// Lock order of a directory move: the set lock pair, the live and old update sets' locks, then
// the trie's writer mutex and lock (index_lockTrieForMove); released in reverse.
#include "contentindex/ContentIndexFrontDocs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/KILog.h"
#include "common/sort/qsort_oids.h"
#include "common/valuesets/RLEOIDArray.h"
#include "contentindex/ContentIndexTermIds.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "host/fileops/FileControls.h"
#include "host/fileops/ThreadDir.h"
#include "postings/FileTree_UpdateSet.h"

namespace {

// A lock held through the clean-up stack: take() acquires it and pushes its release, which
// release() pops (running it); a caught fault runs it instead.
template <class Lock>
struct CleanedLock {
    // Stays -1 until the release has been registered. There is no destructor, so each path through
    // a guarded region must call release() itself once the lock is taken.
    int32_t slot = -1;
    void *argument = nullptr;
    void take(void *arg) {
        // The lock is acquired before its release is pushed, so a fault while acquiring cannot
        // make the clean-up stack release a lock that was not obtained.
        Lock::acquire(arg);
        argument = arg;
        // A slot is requested only when makeThreadId returns 0. Otherwise slot stays -1, nothing
        // is pushed, and release() unlocks directly with the saved argument.
        slot = makeThreadId() == 0 ? CICleanUpThreadLoc() : -1;
        if (slot >= 0) CICleanUpPush(slot, Lock::release, arg);
    }
    // Several of these locks in one region must be released in the reverse order of their take()
    // calls, because their clean-up entries sit on a stack.
    void release() {
        if (slot >= 0)
            CICleanUpPop(slot);
        else
            Lock::release(argument);
    }
};

ContentIndexPtr as_index(void *index) { return static_cast<ContentIndexPtr>(index); }

// The lock types share a static acquire and release taking an untyped pointer, which lets
// CleanedLock hand release to the clean-up stack as a plain function with one argument.
struct OidMutex {
    static void acquire(void *index) NO_THREAD_SAFETY_ANALYSIS { as_index(index)->oidmutex.lock(); }
    static void release(void *index) NO_THREAD_SAFETY_ANALYSIS {
        as_index(index)->oidmutex.unlock();
    }
};
struct OidLockShared {
    static void acquire(void *index) NO_THREAD_SAFETY_ANALYSIS {
        as_index(index)->oidLock.lock_shared();
    }
    static void release(void *index) NO_THREAD_SAFETY_ANALYSIS {
        as_index(index)->oidLock.unlock_shared();
    }
};
// The document tables for writing: oidmutex, then oidLock.
struct Tables {
    // The order here, oidmutex before oidLock, is the one _CIAddOids also follows when it takes
    // the two one by one. Keep them alike, or two threads could each wait for the other.
    static void acquire(void *index) NO_THREAD_SAFETY_ANALYSIS {
        as_index(index)->oidmutex.lock();
        as_index(index)->oidLock.lock();
    }
    static void release(void *index) NO_THREAD_SAFETY_ANALYSIS {
        as_index(index)->oidLock.unlock();
        as_index(index)->oidmutex.unlock();
    }
};

// The low five bits hold the document's group and zero there means deleted or unused, whatever the
// higher bits say: 0x20 is not live, 0x21 is.
bool live_code(uint32_t code) { return (code & 0x1F) != 0; }

}  // namespace

// Runs work once inside the guarded region and returns true only if it ran to its end. A shut-down
// index and a caught fault both give false, so callers set their failure result beforehand.
bool ci_entry_guarded_f(ContentIndexPtr index, void (*work)(void *), void *context) {
    if (!index->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return false;
    }
    bool done = false;
    (void)ci_guarded_index(index, [&] {
        work(context);
        // Set after work returns, so a fault anywhere inside work leaves it false.
        done = true;
        return 0;
    });
    if (!done) kiLogInfo(LOG_CI, "Caught mach exception");
    return done;
}

// ---- Documents ----

int _CIUpdateContent(ContentIndexPtr index, uint32_t kind, const uint64_t *newPath,
                     int newPathCount, const uint64_t *oldPath, int oldPathCount, uint64_t oid,
                     uint8_t group, TSDictionaryRef oldAttributes, TSTypeRef newValue,
                     TSDictionaryRef extraAttributes, uint64_t docId, uint64_t *newDocId,
                     int /*flags*/, bool legacyTokenizer, CIProgressCallback progress,
                     void *progressContext) {
    kiLogDebug(LOG_CI, "\nupdate content: 0x%16.16llx\n", (unsigned long long)oid);
    // Cleared first, so the caller reads 0 when the region is skipped or faults before an id is
    // stored.
    if (newDocId) *newDocId = 0;
    // Retained outside the region: a caught fault must not skip their release.
    if (oldAttributes) TSRetain(oldAttributes);
    if (newValue) TSRetain(newValue);
    // When the cache is due for a flush, taking and dropping flushMutex merely waits for a flush
    // in progress. The mutex is not held during the update, so another flush may start right
    // after.
    if (index_ShouldFlushCache(index, false, 0)) {
        // A running flush is waited for.
        index->flushMutex.lock();
        index->flushMutex.unlock();
    }
    // Stays -1 if the index is shut down or the update faults; otherwise it becomes the result of
    // setDocumentAttributes.
    int result = -1;
    ci_entry_guarded(index, [&] {
        result = setDocumentAttributes(index, newPathCount, newPath, oldPathCount, oldPath, oid,
                                       group, oldAttributes, newValue, extraAttributes, docId,
                                       newDocId, kind, progress, progressContext, legacyTokenizer);
    });
    if (oldAttributes) TSRelease(oldAttributes);
    if (newValue) TSRelease(newValue);
    return result;
}

void _CIDelete(ContentIndexPtr index, uint64_t docId, uint64_t oid) {
    kiLogDebug(LOG_CI, "delete docId: 0x%d\n", int(uint32_t(docId)));
    ci_entry_guarded(index, [&] { (void)deleteDocument(index, docId, oid); });
}

void _CIReassign(ContentIndexPtr index, uint64_t docId, uint64_t oid, uint64_t newOid) {
    kiLogDebug(LOG_CI, "reassign docId: 0x%d\n", int(uint32_t(docId)));
    ci_entry_guarded(index, [&] { (void)reassignDocument(index, docId, oid, newOid); });
}

void _CIRebaseDocId(ContentIndexPtr index, uint64_t base) {
    // Rebasing is limited to an index with at most slot 0 in use, since a document id is base plus
    // slot and ids already handed out would change meaning.
    KI_ASSERT(index->payloadCount <= 1, "ref->payloadCount <= 1");
    ci_entry_guarded(index, [&] {
        index->base = base;
        // Both update sets must get the same base as the index, so that their document ids keep
        // referring to the same slots.
        if (index->_deltaSet) TermUpdateSetRebase(index->_deltaSet, base);
        if (index->_oldSet) TermUpdateSetRebase(index->_oldSet, base);
    });
}

void _CIRevertAddForSource(ContentIndexPtr index, uint32_t kind) {
    // Adjusts the live set only; the old set keeps its count, and without a live set nothing
    // happens.
    if (index->_deltaSet) TermUpdateSetDecrementProcessedDocumentCount(index->_deltaSet, kind);
}

// ---- Object ids ----

uint64_t _CIDocIdForOID(ContentIndexPtr index, uint64_t oid) {
    // A linear scan over the slots, so the cost grows with the document count. The first live slot
    // holding oid wins, and 0 means none was found. With base 1000, a match in slot 5 gives 1005.
    uint64_t found = 0;
    ci_entry_guarded(index, [&] {
        const uint32_t n = index_documentCount(index);
        for (uint32_t d = 0; d < n; ++d) {
            if (index_oidAt(index, d) == oid && live_code(index_groupCode(index->groups, d))) {
                found = index->base + d;
                return;
            }
        }
    });
    return found;
}

uint64_t _CIGetOIDForDocId(ContentIndexPtr index, uint64_t docId) {
    uint64_t oid = 0;
    ci_entry_guarded(index, [&] {
        const uint64_t local = docId - index->base;
        // The subtraction above is unsigned and wraps for ids below base, which the first test
        // rejects along with slot 0. With base 1000, ids 999 and 1000 give 0, while 1001 reads
        // slot 1.
        if (docId <= index->base || local >= index_documentCount(index)) return;  // outside
        const auto d = static_cast<uint32_t>(local);
        if (live_code(index_groupCode(index->groups, d))) oid = index_oidAt(index, d);
    });
    return oid;
}

// Finds live documents whose oid is already in seen or occurs again in this index, and deletes all
// but the newest. Because seen belongs to the caller and is added to, passing it on to another
// index finds duplicates across both. The return value counts duplicates found, including those
// left in place on a read-only index.
uint32_t _CIDeleteDuplicates(ContentIndexPtr index, KIUINT64SetRef seen) {
    int saved = -1;
    if (!host::enter_thread_dir(index->dirFd, &saved)) return 0;
    uint32_t duplicates = 0;
    ci_entry_guarded(index, [&] {
        CleanedLock<Tables> tables;
        tables.take(index);
        bool dirty = false, refused = false;
        // Walking from the highest slot down keeps the newest copy. With live oids 7, 9, 7, 9 in
        // slots 1 to 4, slots 4 and 3 are kept, slots 2 and 1 are deleted, and the result is 2.
        for (uint32_t d = index->payloadCount; d-- > 0;) {
            if (!live_code(index_groupCode(index->groups, d))) continue;
            const uint64_t oid = index->oids[d];
            if (!KIUINT64SetContainsValue(seen, oid)) {
                KIUINT64SetAddValue(seen, oid);
                continue;
            }
            kiLogInfo(LOG_CI, "dup oid (%lld)", (long long)oid);
            ++duplicates;
            if (index->openedReadOnly || refused) continue;
            // The index is marked dirty at the first duplicate only, before any table changes, so
            // an index without duplicates keeps its clean head.
            if (!dirty && !(dirty = indexMarkDirty(index))) {
                refused = true;  // the head stays clean: nothing is deleted
                continue;
            }
            __atomic_fetch_add(&index->deleteCount, 1u, __ATOMIC_RELAXED);
            // Code 0 takes the slot out of every live_code test, and deleteCount is raised with it
            // so that the two agree.
            index_setGroupCode(index, d, 0);
        }
        tables.release();
    });
    // Outside the region, so the thread's previous directory is restored after a caught fault too.
    host::leave_thread_dir(saved);
    return duplicates;
}

void _CIAddOids(ContentIndexPtr index, RLEOIDMutableArrayRef array) {
    // Allocated outside the region, so that a caught fault cannot leak it.
    std::vector<uint64_t> oids(index->payloadCount);
    size_t found = 0;
    const bool ran = ci_entry_guarded(index, [&] {
        CleanedLock<OidMutex> mutex;
        mutex.take(index);
        CleanedLock<OidLockShared> shared;
        shared.take(index);
        // The buffer was sized before the locks were taken and the table may have grown since.
        // With room for 100 and a count of 103, the three newest slots are left out instead of
        // overrunning the buffer.
        const uint32_t n = std::min<uint64_t>(index->payloadCount, oids.size());
        for (uint32_t d = 1; d < n; ++d) {
            const uint64_t oid = index->oids[d];
            if (oid && live_code(index_groupCode(index->groups, d))) oids[found++] = oid;
        }
        shared.release();
        mutex.release();
    });
    // A fault part way discards what was collected, so the caller's array receives the full result
    // or nothing. Sorting and adding happen after the locks are gone.
    if (!ran || found == 0) return;
    ki::sort_oids(oids.data(), int64_t(found));
    ki::rle_array_add_sorted_oids(array, oids.data(), static_cast<TSIndex>(found));
}

// Copies oids from newest to oldest over repeated calls. The cursor is the lowest slot already
// visited: below 1 starts at the newest and -2 means finished. With 6 slots, all passing, and
// capacity 2, the calls copy slots 5 and 4, then 3 and 2, then 1, leaving the cursor at 4, 2 and
// -2.
uint32_t _CIAppendOids(ContentIndexPtr index, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                       uint32_t group, bool positionsOnly) {
    if (*cursor == -2) return 0;
    uint32_t copied = 0;
    int64_t next = -2;
    const bool ran = ci_entry_guarded(index, [&] {
        CleanedLock<OidMutex> mutex;
        mutex.take(index);
        const uint32_t n = index->payloadCount;
        // A cursor beyond the table (not one this walk handed out) restarts at the newest.
        uint32_t s = *cursor < 1 ? n : static_cast<uint32_t>(*cursor);
        if (s > n) s = n;
        if (n == 0 || s <= 1) {
            next = -2;
        } else if (capacity == 0) {
            // With no room nothing is visited, so the position is kept for a later call.
            next = s;
        } else {
            uint32_t last = s;
            for (uint32_t d = s - 1; d >= 1; --d) {
                last = d;
                const uint64_t oid = index->oids[d];
                const uint32_t code = index_groupCode(index->groups, d);
                const uint32_t g = code & 0x1F;
                // A nonzero group must match exactly. Group 0 accepts every live document except
                // those in group 17.
                const bool pass = group ? g == group : (g != 0 && g != 17);
                if (oid && pass && (!positionsOnly || (code & 0x20))) buffer[copied++] = oid;
                if (copied == capacity) break;
            }
            // Slot 1 is the last one visited, so reaching it ends the walk even if the buffer
            // filled up there.
            next = last == 1 ? -2 : int64_t(last);
        }
        mutex.release();
    });
    *cursor = ran ? next : -2;
    // After a fault the count is 0 and the cursor is -2, so a caller looping on the cursor stops;
    // anything already written to the buffer does not count.
    return ran ? copied : 0;
}

// ---- Directory moves ----

namespace {

// Records which locks a move holds, so that move_unlock can release a partial set as well as a
// full one.
struct MoveLocks {
    ContentIndexPtr index;
    TermUpdateSetRef sets[2] = {nullptr, nullptr};
    bool setLock = false;
};

// Pass trie as true only after index_lockTrieForMove succeeded, since a refusal leaves nothing of
// the trie taken.
void move_unlock(MoveLocks &l, bool trie) {
    if (trie) index_unlockTrieAfterMove(l.index);
    for (int i = 1; i >= 0; --i)
        if (l.sets[i]) _TermUpdateSetUnlock(l.sets[i]);
    if (l.setLock) _CISetLockUnlock(l.index);
}

}  // namespace

int _CIMoveDirectory(ContentIndexPtr index, const uint64_t *oldPath, int oldCount,
                     const uint64_t *newPath, int newCount) {
    if (!index->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return -1;
    }
    // A read-only index gets nothing written, and a refused dirty marking leaves the head clean:
    // a move written after it would be lost (or half kept) by the next open.
    if (index->openedReadOnly) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            kiLogError(LOG_CI, "trying to move a directory in read only index %s", index->prefix);
        return EROFS;
    }
    if (!indexMarkDirty(index)) return EINVAL;
    MoveLocks l{index};
    // A compaction swapping its files in holds the trie and waits for the set lock pair: the
    // move lets go of everything, waits for the swap to end and moves in the swapped-in files.
    for (;;) {
        // Each round starts from an empty record and reads the set pointers again under the set
        // lock, since they may have changed while nothing was held.
        l = MoveLocks{index};
        _CISetLockWrite(index);
        l.setLock = true;
        l.sets[0] = index->_deltaSet;
        // When both pointers name the same set, it is recorded once; otherwise it would be locked,
        // moved and unlocked twice.
        l.sets[1] = index->_oldSet != index->_deltaSet ? index->_oldSet : nullptr;
        for (TermUpdateSetRef set : l.sets)
            if (set) _TermUpdateSetLock(set, true);
        if (index_lockTrieForMove(index)) break;
        move_unlock(l, false);
        kiLogInfo(LOG_CI, "directory move waits for a compaction swap of %s", index->prefix);
        // Polled with no lock held, which lets the swap obtain the set lock pair and finish. The
        // whole round is then repeated, as another refusal is possible.
        while (index_compactionSwapping(index))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool done = false;
    (void)ci_guarded_index(index, [&] {
        for (TermUpdateSetRef set : l.sets)
            if (set)
                (void)moveDirectory(TermUpdateSetDirectoryTreeRoot(set), oldCount, oldPath,
                                    newCount, newPath);
        if (index->forwardStore)
            (void)directoryStoreMoveDirectory(index->forwardStore, oldCount, oldPath, newCount,
                                              newPath);
        done = true;
        return 0;
    });
    // These locks were taken outside the guarded region and are not on the clean-up stack, so this
    // call releases them after success and after a caught fault alike.
    move_unlock(l, true);
    if (!done) {
        kiLogInfo(LOG_CI, "Caught mach exception");
        return -1;
    }
    return 0;
}

// ---- Read-ahead ----

namespace {

constexpr uint64_t kAdviseChunk = 131072;

// Read advice of at most a twentieth of physical memory per call, in 128 KiB requests.
void nice_read_advise(fd_ptr *file, uint64_t offset, int64_t length) {
    // Computed once per process: 8 GiB of memory allows about 429 MB per call, and an unknown size
    // (0) falls back to about 13.4 MB.
    static const uint64_t limit = [] {
        const uint64_t memory = index_physicalMemory();
        return memory ? memory / 20 : uint64_t(0xCCCCCC);
    }();
    if (!file || length < 1) return;
    const int fd = fd_open(file);
    if (fd < 0) return;
    uint64_t left = std::min<uint64_t>(limit, uint64_t(length));
    while (left > 0) {
        // The last request carries the remainder: 300000 bytes become two requests of 131072 and
        // one of 37856.
        const uint64_t n = std::min(left, kAdviseChunk);
        // Advice is only a hint, so a failed request ends the loop quietly and the descriptor is
        // still closed below.
        if (host::read_advise(fd, off_t(offset), off_t(n)) != 0) break;
        offset += n;
        left -= n;
    }
    fd_close(file, fd);
}

}  // namespace

void _CIPreHeatIndex(ContentIndexPtr index, bool touch) {
    ci_entry_guarded(index, [&] {
        const bool compacted = index->flags & kIndexFlagCompact;
        Trie &t = index->trie;
        // The flag adds the trie's own files: its directory, its bases, and then either the first
        // fiftieth of a compacted flat store or the whole term-id table at 4 bytes an id.
        if (touch) {
            nice_read_advise(t.directoryFile, 0, int64_t(t.baseFatCount) * 1028);
            nice_read_advise(t.bases.fdPtr, 0, int64_t(t.bases.freeRegion));
            if (compacted)
                nice_read_advise(t.flatStore.file, 0, int64_t(t.flatStore._freeRegion / 50));
            else
                nice_read_advise(index->postings.termIds.store.file, 0,
                                 int64_t(index->postings.termIds.termIdCount) * 4);
        }
        if (index->forwardStore)
            nice_read_advise(index->forwardStore->store.file, 0,
                             int64_t(index->forwardStore->store._size));
        if (compacted) {
            // A compacted payload is advised at its start and, with a forward store, also at its
            // end. For 1000000 bytes that is 20000 at offset 0 and 20000 at 980000; below 50 bytes
            // the share rounds to 0 and is skipped.
            const uint64_t size = index->postings.payloadSize;
            nice_read_advise(index->postings.file, 0, int64_t(size / 50));
            if (index->forwardStore)
                nice_read_advise(index->postings.file, size - size / 50, int64_t(size / 50));
        }
    });
}

// ---- Term lookup ----

void _CIFindBulk(ContentIndexPtr index, DirectoryOverlayView *overlay, uint32_t count,
                 QueryNode *nodes, OQueue_offset_t **postingQueues,
                 OQueue_offset_t **positionQueues, bool noTrieLookup, const KICancelFlag *canceled,
                 PayloadData **postingsCopy, PayloadData **positionsCopy,
                 positionlock_t **positionsLock) {
    // Passes every argument on unchanged; this level adds no shut-down check or guarded region of
    // its own.
    indexFindBulk(index, overlay, count, nodes, postingQueues, positionQueues, noTrieLookup,
                  canceled, postingsCopy, positionsCopy, positionsLock);
}
