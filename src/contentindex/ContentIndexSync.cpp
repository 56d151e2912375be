// Sync of one content index (prepare, perform, commit), its shadow copy and the shadow's commit,
// recovery from the shadows, invalidation and disabling of updates.
//
// A full sync leaves the head dirty (0) through perform, commits 0xD00D0DD0, and the shadow commit
// writes 0xC001D00D. A crash before the commit recovers from the shadows; a crash between the
// commit and the shadow commit makes the next open take the shadow copy itself. Payloads and
// "indexIds" have no shadow: the head's recorded sizes cut them back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/copyFile.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInternal.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "host/fileops/ThreadDir.h"
#include "paths/FileTree.h"

namespace ki::testing {
// When set, side_by_side calls this before each step, on the thread that runs the step, so two
// calls can overlap. The stage is "perform" or "shadow". A nonzero return takes the place of the
// step's work and becomes its result; 0 lets the step run.
int (*gSyncStepHook)(ContentIndexPtr index, const char *stage, int count, int step) = nullptr;
}  // namespace ki::testing

namespace {

// Swapped with exchange, so of several threads refused at once only the first logs.
std::atomic<bool> sLoggedReadOnlyShadow{false};

// Stores in host byte order, and through memcpy, so page needs no alignment. The head fields
// patched this way are the version at 0, the shutdown state at 4, the flags at 8 and the meta sync
// count at 12.
void put_u32(uint8_t *page, size_t offset, uint32_t value) { memcpy(page + offset, &value, 4); }

// Writes a head page at offset 0 of file: 0, -1 for a short write, else errno.
int write_head(fd_ptr *file, const uint8_t *page, bool sync) {
    const ssize_t n = fd_pwrite(file, page, kCIHeadSize, 0);
    if (n < 0) return errno ? errno : -1;
    if (n != static_cast<ssize_t>(kCIHeadSize)) return -1;
    // A descriptor in no-cache mode is not synced here even when sync is set. indexShadowFiles
    // puts its shadow head in that mode, so it passes false and calls fd_sync itself.
    if (sync && !fd_get_no_cache(file) && fd_sync(file, false) != 0) return errno ? errno : -1;
    return 0;
}

// For failures after which the in-memory index can't be trusted to match its files. An err of 0
// becomes -1, so a failing call with no errno still reports failure.
int fail_invalid(ContentIndexPtr index, int err) {
    index_markInvalid(index);
    return err ? err : -1;
}

// Runs steps that touch separate files side by side, every one inside the index's fault guard.
// The result is the first nonzero one in step order: what the steps run one after another up to
// the first failure return.
int side_by_side(ContentIndexPtr index, const char *stage, int count,
                 const std::function<int(int)> &step) {
    // Sized before any thread starts and never resized: each step writes just its own slot, so the
    // slots need no lock.
    std::vector<int> results(size_t(count > 0 ? count : 0), 0);
    ci_side_by_side(count, [&](int i) {
        // The guard is entered inside the step's own thread, not around the whole group, so a
        // fault in a helper is met where it happens.
        results[size_t(i)] = ci_guarded_index(index, [&] {
            if (auto hook = ki::testing::gSyncStepHook)
                if (const int injected = hook(index, stage, count, i)) return injected;
            return step(i);
        });
    });
    // Later steps have run even if an earlier one failed; only the choice of result imitates a
    // sequence. With results 0, 5, -1, 0, 0 the answer is 5, whichever step finished first.
    for (int r : results)
        if (r != 0) return r;
    return 0;
}

}  // namespace

// Runs run(0) to run(count - 1) and returns when all have ended. The caller's thread takes step 0
// and each other step gets a helper: a count of 5 starts four threads. A count of 0 or less runs
// nothing.
void ci_side_by_side(int count, const std::function<void(int)> &run) {
    // The directory is the calling thread's own, so new threads don't have it. It is read here, on
    // the caller, and entered by each helper; AT_FDCWD means there is none to pass on.
    const int dir = host::thread_dir_fd();
    std::vector<std::thread> helpers;
    // With room for every helper up front, emplace_back has no need to move the thread objects
    // while the loop is starting them.
    helpers.reserve(size_t(count > 1 ? count - 1 : 0));
    std::vector<int> unstarted;
    // Joined also when a caught fault unwinds this frame, which the helpers use.
    const CICleanUpScope joinHelpers(
        [](void *h) {
            // The scope object is declared after helpers and so is destroyed before it. That order
            // matters: destroying a std::thread that is still joinable ends the process. On the
            // normal path this is also where the caller waits for the helpers.
            for (std::thread &t : *static_cast<std::vector<std::thread> *>(h))
                if (t.joinable()) t.join();
        },
        &helpers);
    for (int i = 1; i < count; ++i) {
        try {
            // run can be held by reference because the helpers are joined before this function's
            // caller gets control back. i has to be copied, since the loop changes it while the
            // thread starts.
            helpers.emplace_back([&run, dir, i] {
                int saved = -1;
                const bool entered = dir != AT_FDCWD && host::enter_thread_dir(dir, &saved);
                run(i);
                if (entered) host::leave_thread_dir(saved);
            });
        } catch (const std::system_error &) {
            // When the system refuses a thread, the step is kept and run by the caller after step
            // 0. Steps may therefore run one after another on one thread, so none may wait for
            // another to make progress.
            unstarted.push_back(i);
        }
    }
    if (count > 0) run(0);
    for (int i : unstarted) run(i);
}

// First stage of a sync: moves pending updates out of memory. A refusal gives -1 and leaves the
// index as it was, while a failed flush also marks the index invalid, so later stages refuse it.
int indexPrepareForSync(ContentIndexPtr index, uint32_t mode, PayloadOutOfSpaceCallback outOfSpace,
                        void *context) {
    if (index->openedReadOnly || !index->valid || index->syncState == kCISyncStateClosingPrepared ||
        index->syncState == kCISyncStatePositionsFailed)
        return -1;
    int result = 0;
    if (mode & (kCISyncModeClosing | kCISyncModeFast)) {
        // Recorded before the frozen test, so a frozen index also counts as closing. From here on
        // a second prepare is refused, and indexCommitSync takes the fast-flush branch even if its
        // own mode lacks the closing bit.
        if (mode & kCISyncModeClosing) index->syncState = kCISyncStateClosingPrepared;
        if (index->flags & kIndexFlagFrozen) return 0;
        if (index->_deltaSet) {
            // The set's counters are moved, not copied: with 10 in the index and 3 in the set, the
            // index ends at 13 and the set at 0. Without the clearing, the next fast flush would
            // add the same 3 again.
            uint64_t counters[kTermUpdateSetCounters] = {};
            TermUpdateSetGetLiveAndScanCounts(index->_deltaSet, counters);
            for (uint32_t i = 0; i < kCIDocCountSlots; ++i) index->counts.counts[i] += counters[i];
            TermUpdateSetClearLiveAndScanCounts(index->_deltaSet);
        }
        result = indexFastFlush(index, index->_deltaSet);
    } else {
        // Counts full syncs only; closing and fast ones leave it alone. indexPerformSync hands the
        // number to the directory store's flush.
        index->syncCount += 1;
        // After a fast flush the head still sends the next open to "indexUpdates", which the flush
        // rewrites in place: that file is synced here, not with the perform.
        result = indexShutdownState(index) == kIndexShutDownStateFastFlush
                     ? index_FlushCache(index, true, outOfSpace, context)
                     : index_FlushCacheForSync(index, outOfSpace, context);
    }
    if (result != 0) return fail_invalid(index, result);
    return 0;
}

// Takes oidmutex first and then oidLock shared; indexUnlockAfterPreSync releases them in reverse.
// Both stay held when this returns, which the thread-safety analysis can't follow, so it is
// switched off for the pair.
void indexPreLockForSync(ContentIndexPtr index) NO_THREAD_SAFETY_ANALYSIS {
    index->oidmutex.lock();
    index->oidLock.lock_shared();
}
void indexUnlockAfterPreSync(ContentIndexPtr index) NO_THREAD_SAFETY_ANALYSIS {
    index->oidLock.unlock_shared();
    index->oidmutex.unlock();
}
// Shared, so other shared holders of the trie lock continue during the sync while anything that
// needs it exclusively waits. Each call must be matched by indexUnlockAfterSync.
void indexLockForSync(ContentIndexPtr index) NO_THREAD_SAFETY_ANALYSIS {
    index->trie.dglock.lock_shared();
}
void indexUnlockAfterSync(ContentIndexPtr index) NO_THREAD_SAFETY_ANALYSIS {
    index->trie.dglock.unlock_shared();
}

// Second stage: brings the data files to the device, then writes the head that describes them. A
// read-only index flushes just its directory store, and a frozen one its directory store and
// groups table; neither gets a new head here. Any failing step returns before the safe points or
// the head change.
int indexPerformSync(ContentIndexPtr index, bool advanceSafePoints) {
    const auto directories = [index]() -> int {
        return index->forwardStore ? flushForwardStore(index->forwardStore, index->syncCount) : 0;
    };
    const bool frozen = index->flags & kIndexFlagFrozen;
    if (index->openedReadOnly || frozen) {
        if (const int r = directories()) return r;
        if (index->openedReadOnly) return 0;
    }
    const auto groups = [index]() -> int {
        const uint64_t groupBytes = index_groupsBytes(index->payloadCount);
        // The table is changed through its mapping, so the mapped pages are written out first and
        // the file is synced after them.
        if (index->groups && msync(index->groups, groupBytes, MS_SYNC) != 0) return errno;
        if (fd_sync(index->groupsFile, false) != 0) return errno ? errno : -1;
        return 0;
    };
    if (frozen) return groups();
    const auto ids = [index]() -> int {
        if (index->oids && msync(index->oids, uint64_t(index->payloadCount) * 8, MS_SYNC) != 0)
            return errno;
        // The flag is cleared only once the sync has succeeded, so after a failure the next
        // attempt syncs the file again.
        if (index->idsNeedSync) {
            if (fd_sync(index->idsFile, true) != 0) return errno ? errno : -1;
            index->idsNeedSync = 0;
        }
        return 0;
    };
    // Every file is on the device before the head names it. The small ones share a step.
    const int r = side_by_side(index, "perform", 5, [&](int step) -> int {
        switch (step) {
            case 0:
                return groups();
            case 1:
                return syncPayload(&index->postings);
            case 2:
                return syncPayload(&index->positions);
            case 3:
                return bt_syncTrie(&index->trie);
            default:
                // These three run in order on one thread, and the first failure skips the rest of
                // them.
                if (const int e = ids()) return e;
                if (const int e = index_syncUpdates(index)) return e;
                return directories();
        }
    });
    if (r != 0) return r;
    // An empty index is left out because payloadCount - 1 would wrap to the largest value. With 5
    // payloads, highestMerged becomes 4, the last one now on the device.
    if (advanceSafePoints && index->payloadCount != 0) {
        // Stored atomically, without the set lock: the sync holds the trie and update-set locks
        // here, which rank after it. Matching reads each word atomically.
        payload_advance_safe_point(&index->postings);
        payload_advance_safe_point(&index->positions);
        __atomic_store_n(&index->highestMerged, index->payloadCount - 1, __ATOMIC_RELEASE);
    }
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(index, cursor);
    return index->headFile ? write_head(index->headFile, page, true) : 0;
}

// Third stage: records the shutdown state and writes the head for good. headBuffer must have room
// for kCIHeadSize bytes and leaves holding the page just written. A failed write is returned
// without marking the index invalid.
int indexCommitSync(ContentIndexPtr index, uint8_t *headBuffer, uint32_t mode,
                    CIDocCounts *counts) {
    if (index->openedReadOnly || !index->valid || index->syncState == kCISyncStatePositionsFailed) {
        kiLogError(LOG_CI, "can't commit %s", index->prefix);
        return -1;
    }
    if (index->syncState == kCISyncStateClosingPrepared || (mode & kCISyncModeFast) ||
        (mode & kCISyncModeClosing)) {
        index->shutdownState = kIndexShutDownStateFastFlush;
    } else {
        index->shutdownState = kIndexShutDownStateSynced;
        // Only a full sync hands its counts over. They are added to the caller's totals and zeroed
        // before the head is stored, so the same documents are not recorded in both places.
        if (counts) {
            for (uint32_t i = 0; i < kCIDocCountSlots; ++i) {
                counts->counts[i] += index->counts.counts[i];
                index->counts.counts[i] = 0;
            }
        }
    }
    uint8_t *cursor = headBuffer;
    indexStoreToBuffer(index, cursor);
    return index->headFile ? write_head(index->headFile, headBuffer, true) : 0;
}

namespace {

// Copies the marked 16 KiB pages of the groups table (all of it without a page map).
int shadow_groups(ContentIndexPtr index) {
    const std::string name = index_fileName(index->prefix, "shadowIndexGroups");
    // Opened without O_TRUNC on purpose: with a page map only the marked pages are written, and
    // the others must keep what the previous copy put there.
    fd_ptr *shadow = fd_create(index->dirFd, name.c_str(), O_RDWR | O_CREAT);
    if (!shadow) return errno ? errno : -1;
    (void)fd_no_cache(shadow, true);
    const uint64_t total = index_groupsBytes(index->payloadCount);
    const auto *bytes = reinterpret_cast<const uint8_t *>(index->groups);
    auto write_range = [&](uint64_t offset, uint64_t length) -> int {
        const ssize_t n = fd_pwrite(shadow, bytes + offset, length, off_t(offset));
        if (n != ssize_t(length)) {
            kiLogError(LOG_CI, "write(%d) %d err: %d, %s", int(length), int(n), errno,
                       name.c_str());
            return errno ? errno : -1;
        }
        return 0;
    };
    int r = 0;
    // Without a map there is no telling what changed, so the whole table goes out. Then a zeroed
    // map is allocated, and later copies can be partial. If that allocation gives null, the next
    // copy is simply a whole one again.
    if (!index->groupMap) {
        r = write_range(0, total);
        if (r == 0) {
            if (fd_truncate(shadow, off_t(total)) != 0) r = errno ? errno : -1;
            index->groupMap =
                static_cast<uint8_t *>(calloc(index_groupMapBytes(index->capacity) + 1, 1));
        }
    } else {
        constexpr uint64_t kPage = 16384;
        // Rounded up so that a partial last page counts. For a total of 40000 bytes there are 3
        // pages, and page 2 starts at 32768 and writes just the remaining 7232 bytes.
        const uint64_t pages = (total + kPage - 1) / kPage;
        for (uint64_t p = 0; p < pages && r == 0; ++p) {
            // One bit per page, lowest bit first: page 10 is bit 2 of byte 1.
            if (!(index->groupMap[p / 8] & (1u << (p % 8)))) continue;
            const uint64_t offset = p * kPage;
            r = write_range(offset, offset + kPage > total ? total - offset : kPage);
        }
        // The shadow may be longer than the table from an earlier copy, so it is cut to size. The
        // marks are cleared only if all writes and the cut succeeded; otherwise they still name
        // the pages to copy.
        if (r == 0 && fd_truncate(shadow, off_t(total)) != 0) r = errno ? errno : -1;
        if (r == 0) memset(index->groupMap, 0, index_groupMapBytes(index->capacity) + 1);
    }
    if (r == 0 && fd_sync(shadow, false) != 0) r = errno ? errno : -1;
    fd_release(shadow);
    return r;
}

// Copies one term-id table to its shadow. The file is opened without O_TRUNC, because when full is
// false the copy need not rewrite everything. The time is logged after a failed or canceled copy
// too, so the message is no sign of success.
int shadow_table(ContentIndexPtr index, TermIdStore *table, const char *name, bool full,
                 const KICancelFlag *canceled) {
    const std::string file = index_fileName(index->prefix, name);
    fd_ptr *shadow = fd_create(index->dirFd, file.c_str(), O_RDWR | O_CREAT);
    if (!shadow) return errno ? errno : -1;
    (void)fd_no_cache(shadow, true);
    const double start = index_now();
    int r = termIdStoreShadow(table, shadow, full, canceled);
    if (r == 0 && fd_sync(shadow, false) != 0) r = errno ? errno : -1;
    fd_release(shadow);
    kiLogInfo(LOG_CI, "%s took %f seconds", name, index_now() - start);
    return r;
}

}  // namespace

// Fourth stage: copies the live tables to their shadows under a shadow head that stays unreadable
// until the end. headBuffer must hold the committed head. An I/O failure marks the index invalid;
// cancellation does not. An index whose updates are disabled and whose delta set is empty may also
// be frozen here.
int indexShadowFiles(ContentIndexPtr index, uint8_t *headBuffer, const KICancelFlag *canceled) {
    if (index->openedReadOnly) {
        if (!sLoggedReadOnlyShadow.exchange(true))
            kiLogError(LOG_CI, "trying to modify read only index %s", index->prefix);
        return ki::kErrInvalid;
    }
    if (!index->valid || index->syncState == kCISyncStatePositionsFailed) {
        kiLogError(LOG_CI, "can't shadow %s", index->prefix);
        return ki::kErrInvalid;
    }
    const double start = index_now();
    bool froze = false;
    // The sync holds the trie lock shared, and a directory move holds the set lock while it
    // waits for the trie's: the set lock is not waited for behind another writer, and an index
    // a move is busy with freezes at a later sync.
    if ((index->flags & 0x3) == kIndexFlagUpdatesDisabled &&
        (!index->_deltaSet || TermUpdateSetTermCount(index->_deltaSet) == 0) &&
        _CISetLockTryWrite(index)) {
        // Tested again because the set could have gained terms between the first look and getting
        // the lock. Freezing with terms in it would lose them when the set is released below.
        if (!index->_deltaSet || TermUpdateSetTermCount(index->_deltaSet) == 0) {
            __atomic_fetch_or(&index->flags, kIndexFlagFrozen, __ATOMIC_RELEASE);
            // The buffer was filled before the flag was set, so the flag is patched in; otherwise
            // the heads written from it would still describe an unfrozen index.
            put_u32(headBuffer, 8, index->flags);
            if (index->_deltaSet) TermUpdateSetRelease(index->_deltaSet);
            index->_deltaSet = nullptr;
            froze = true;
        }
        _CISetLockUnlock(index);
    }
    // Until the copy ends the shadow head carries version 1, which no reader accepts.
    const std::string headName = index_fileName(index->prefix, "shadowIndexHead");
    fd_ptr *head = fd_create(index->dirFd, headName.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!head) {
        kiLogError(LOG_CI, "open err: %d, %s", errno, headName.c_str());
        return fail_invalid(index, errno);
    }
    (void)fd_no_cache(head, true);
    uint32_t version;
    memcpy(&version, headBuffer, 4);
    // Only the page going to the file carries version 1. The real version is put back right after
    // the write, because the same buffer is written again at the end.
    put_u32(headBuffer, 0, 1);
    int r = write_head(head, headBuffer, false);
    put_u32(headBuffer, 0, version);
    // The unreadable head must reach the device before any shadow file is touched. Otherwise a
    // crash could leave the previous, readable head standing over shadow files that are half
    // replaced.
    if (r == 0 && fd_sync(head, false) != 0) r = errno ? errno : -1;
    if (r != 0) {
        kiLogError(LOG_CI, "write err: %d", r);
        fd_release(head);
        return fail_invalid(index, r);
    }
    // This flag and the next are fixed before the steps start: shadow_groups allocates groupMap
    // while the others are running, so a step that looked for itself could take a full copy for a
    // partial one.
    const bool frozen = index->flags & kIndexFlagFrozen;
    // Without change maps (after an open that found the sync uncommitted to the shadows) every
    // chunk is copied.
    const bool full = !index->groupMap;
    // Every copy goes to a shadow file of its own, and none is read until the shadow head is
    // written whole after them: they run side by side, the two small ones in one step. The
    // directory store's result does not stop the copy.
    r = side_by_side(index, "shadow", 4, [&](int step) -> int {
        // A frozen index skips its term-id tables and trie, which recoverIndex won't look for
        // either once the frozen flag is in the shadow head. Its groups and directory store are
        // still copied.
        switch (step) {
            case 0:
                return frozen ? 0
                              : shadow_table(index, &index->postings.termIds,
                                             "shadowIndexTermIds", full, canceled);
            case 1:
                return frozen ? 0
                              : shadow_table(index, &index->positions.termIds,
                                             "shadowIndexPositionTable", full, canceled);
            case 2:
                return frozen ? 0 : bt_shadowTrie(&index->trie, index->prefix, full, canceled);
            default:
                if (index->forwardStore)
                    (void)shadowForwardStore(index->forwardStore, full, canceled);
                return shadow_groups(index);
        }
    });
    kiLogInfo(LOG_CI, "shadowIndexGroups took %f seconds\n", index_now() - start);
    // The complete head replaces the version 1 page only when all steps returned 0. From this sync
    // on, recovery can use the shadows.
    if (r == 0) {
        r = write_head(head, headBuffer, false);
        if (r == 0 && fd_sync(head, false) != 0) r = errno ? errno : -1;
        if (r != 0) kiLogError(LOG_CI, "write err: %d", r);
    }
    fd_release(head);
    // A canceled copy is no damage: the shadow head stays unreadable (version 1) until the next
    // copy completes, and the live files are untouched.
    if (r == kKICanceledError) return r;
    if (r != 0) return fail_invalid(index, r);
    // Runs only in the sync that froze the index, after its shadow head is complete. The files are
    // cut to the part in use: 1000 payloads leave an id file of 8000 bytes, and a baseFatCount of
    // 3 leaves a directory file of 4 * 1028 = 4112. Results are ignored because a file that stays
    // too long merely takes up space.
    if (froze) {
        index_DeleteShadow(index->dirFd, index->prefix, true);
        if (!(index->flags & kIndexFlagCompact)) {
            (void)storageTruncate(&index->postings.termIds.store);
            (void)storageTruncate(&index->positions.termIds.store);
        }
        (void)storageTruncate(&index->trie.flatStore);
        if (index->trie.bases.fdPtr)
            (void)fd_truncate(index->trie.bases.fdPtr, off_t(index->trie.bases.freeRegion));
        if (index->trie.directoryFile)
            (void)fd_truncate(index->trie.directoryFile,
                              off_t((uint64_t(index->trie.baseFatCount) + 1) * 1028));
        (void)fd_truncate(index->idsFile, off_t(uint64_t(index->payloadCount) * 8));
    }
    return 0;
}

// Last stage: marks the live head as shadowed. Only the first four fields are patched, so the rest
// of the page stays as it was in the buffer and does not pick up changes made to the index since.
int indexCommitShadow(ContentIndexPtr index, uint8_t *headBuffer) {
    index->shutdownState = kIndexShutDownStateShadowed;
    put_u32(headBuffer, 0, index->version);
    put_u32(headBuffer, 4, index->shutdownState);
    put_u32(headBuffer, 8, index->flags);
    put_u32(headBuffer, 12, index->metaSyncCount);
    const int r = index->headFile ? write_head(index->headFile, headBuffer, true) : 0;
    if (r != 0) return r;
    // The updates file may be emptied only after the head no longer sends an open to it; a failed
    // head write has already returned above and leaves the file as it is.
    if (!(index->flags & kIndexFlagFrozen)) {
        const std::string name = index_fileName(index->prefix, "indexUpdates");
        (void)truncate_at(index->dirFd, name.c_str());
    }
    return 0;
}

// Empties an existing file. There is no O_CREAT, so a missing file is not made and gives -1, as
// does a symbolic link because of O_NOFOLLOW.
int truncate_at(int dirFd, const char *name) {
    const int fd = openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = ci_ftruncate(fd, 0);
    close(fd);
    return r;
}

namespace {

// True only for a full page. On false, *err tells the cases apart: an errno for a failed open or
// read, 0 for a file that is too short.
bool read_page(int dirFd, const std::string &name, uint8_t *page, int flags, int *err) {
    const int fd = openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    const ssize_t n = pread(fd, page, kCIHeadSize, 0);
    *err = n < 0 ? errno : 0;
    close(fd);
    return n == ssize_t(kCIHeadSize);
}

// Versions 94 to 96 stand in for each other, so a stored 94 passes when 96 is expected, while 93
// passes only if 93 is expected. The version 1 of an unfinished shadow copy is refused this way.
bool version_accepted(int32_t stored, int32_t expected) {
    if (stored == expected) return true;
    if (stored >= 94 && stored <= 96 && expected >= 94 && expected <= 96) return true;
    kiLogError(LOG_CI, "Invalid version (%d) expected (%d)", stored, expected);
    return false;
}

}  // namespace

// Makes the shadow files by copying whole live files, without an open index object. The live head
// must be readable and of an accepted version, and its flags decide which files exist to be
// copied. Any failed or canceled copy ends it with false.
bool fullShadowIndex(int dirFd, const char *prefix, bool withForwardStore,
                     const KICancelFlag *canceled, int32_t expectedVersion) {
    uint8_t page[kCIHeadSize];
    int err = 0;
    const std::string headName = index_fileName(prefix, "indexHead");
    if (!read_page(dirFd, headName, page, O_RDWR, &err)) return false;
    int32_t version;
    memcpy(&version, page, 4);
    if (!version_accepted(version, expectedVersion)) {
        kiLogError(LOG_CI, "Unrecoverable error: Malformed index head file (%s)", prefix);
        return false;
    }
    uint32_t flags;
    memcpy(&flags, page + 8, 4);
    std::vector<std::pair<const char *, const char *>> copies = {
        {"indexGroups", "shadowIndexGroups"}};
    if (withForwardStore) copies.push_back({"directoryStoreFile", "directoryStoreFile.shadow"});
    if (!(flags & kIndexFlagFrozen)) {
        copies.insert(copies.end(), {{"indexTermIds", "shadowIndexTermIds"},
                                     {"indexPositionTable", "shadowIndexPositionTable"},
                                     {"indexDirectory", "shadowIndexDirectory"},
                                     {"indexCompactDirectory", "shadowIndexCompactDirectory"},
                                     {"indexArrays", "shadowIndexArrays"}});
    }
    // The head goes last, so it is copied only when every file it describes has been copied.
    copies.push_back({"indexHead", "shadowIndexHead"});
    for (const auto &[from, to] : copies) {
        const std::string src = index_fileName(prefix, from), dst = index_fileName(prefix, to);
        if (!copyFile(dirFd, src.c_str(), dirFd, dst.c_str(), canceled)) {
            kiLogError(LOG_CI, "error copying (%s)", src.c_str());
            return false;
        }
    }
    return true;
}

// The reverse of the shadow copy: puts the shadows back over the live files. Everything that can
// rule out recovery (payload files, shadow head, version) is checked before the first live file is
// changed. The live head is written last, so true means the whole set is in place.
bool recoverIndex(int dirFd, const char *prefix, bool withForwardStore,
                  const KICancelFlag *canceled, int32_t expectedVersion) {
    // Always returns false, so callers can return it directly. A null fmt means the reason was
    // already logged. After a cancellation the error is suppressed and only the cancellation is
    // noted, since the copy that stopped is not damage.
    auto fail = [&](const char *fmt, const char *what, int a = 0, int b = 0) {
        if (fmt && !ki_canceled(canceled)) {
            char message[1200];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
            snprintf(message, sizeof message, fmt, what, a, b);
#pragma GCC diagnostic pop
            kiLogError(LOG_CI, "%s", message);
        }
        if (ki_canceled(canceled)) kiLogInfo(LOG_CI, "recover canceled (%s)", prefix);
        return false;
    };
    // Symbolic links are not followed: a link counts as present whatever it points to.
    auto exists = [&](const char *name) {
        return faccessat(dirFd, index_fileName(prefix, name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) ==
               0;
    };
    if (!exists("indexPostings"))
        return fail("Unrecoverable error: Missing postings file (%s)", prefix);
    if (!exists("indexPositions"))
        return fail("Unrecoverable error: Missing positions file (%s)", prefix);
    uint8_t page[kCIHeadSize];
    int err = 0;
    const std::string shadowHead = index_fileName(prefix, "shadowIndexHead");
    {
        const int fd = openat(dirFd, shadowHead.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            kiLogInfo(LOG_CI, "Unrecoverable error: Missing shadow head file (%s) %d", prefix,
                      errno);
            return fail(nullptr, prefix);
        }
        const ssize_t n = pread(fd, page, kCIHeadSize, 0);
        close(fd);
        if (n != ssize_t(kCIHeadSize)) {
            kiLogInfo(LOG_CI, "Unrecoverable error: Missing data in index head file (%s) %d %d",
                      prefix, int(n), errno);
            return fail(nullptr, prefix);
        }
    }
    int32_t version;
    memcpy(&version, page, 4);
    if (!version_accepted(version, expectedVersion))
        return fail("Unrecoverable error: Malformed index head file (%s)", prefix);
    uint32_t flags;
    memcpy(&flags, page + 8, 4);
    auto copy = [&](const char *from, const char *to) {
        return copyFile(dirFd, index_fileName(prefix, from).c_str(), dirFd,
                        index_fileName(prefix, to).c_str(), canceled);
    };
    // The flags come from the shadow head, because they must describe the files being restored.
    // For an unfrozen index the updates file is emptied first, so that updates newer than the
    // restored tables are not applied to them.
    if (!(flags & kIndexFlagFrozen)) {
        const std::string updates = index_fileName(prefix, "indexUpdates");
        const int fd = openat(dirFd, updates.c_str(),
                              O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Unrecoverable error: could not open update file (%s)", prefix);
        close(fd);
        if (!copy("shadowIndexTermIds", "indexTermIds"))
            return fail("Unrecoverable error: could not recover term id file (%s)", prefix);
        if (!copy("shadowIndexPositionTable", "indexPositionTable"))
            return fail("Unrecoverable error: could not recover term id file (positions) (%s)",
                        prefix);
        if (!bt_recoverTrie(dirFd, prefix, canceled))
            return fail("Unrecoverable error: could not recover term index (%s)", prefix);
    }
    if (withForwardStore && !recoverForwardStore(dirFd, prefix, canceled))
        return fail("Unrecoverable error: could not recover path index (%s)", prefix);
    if (!copy("shadowIndexGroups", "indexGroups"))
        return fail("Unrecoverable error: could not recover groups file (%s)", prefix);
    if (!read_page(dirFd, shadowHead, page, O_RDONLY, &err)) {
        if (err)
            return fail("Unrecoverable error: could not open shadow head file (%s) %d", prefix,
                        err);
        return fail("Unrecoverable error: could not read shadow head file (%s) %d, %d", prefix, 0,
                    err);
    }
    // The accepted version may differ from the current one, so the restored head is stamped with
    // the expected version (a 94 becomes 96 if that is expected) and with the clean state, in
    // place of what the shadow recorded.
    put_u32(page, 0, uint32_t(expectedVersion));
    put_u32(page, 4, kIndexShutDownStateClean);
    const std::string headName = index_fileName(prefix, "indexHead");
    const int fd =
        openat(dirFd, headName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("Unrecoverable error: could not open index head file (%s) %d", prefix, errno);
    const ssize_t n = pwrite(fd, page, kCIHeadSize, 0);
    const int e = errno;
    const bool synced = n == ssize_t(kCIHeadSize) && fsync(fd) == 0;
    close(fd);
    if (!synced)
        return fail("Unrecoverable error: could not write index head file (%s) %d", prefix, e);
    return true;
}

// Removing both heads makes the loss lasting: the live one is gone for the next open, and without
// the shadow one recoverIndex gives up. The data files stay.
void indexMakeInvalid(ContentIndexPtr index) {
    index_markInvalid(index);
    (void)unlinkat(index->dirFd, index_fileName(index->prefix, "indexHead").c_str(), 0);
    (void)unlinkat(index->dirFd, index_fileName(index->prefix, "shadowIndexHead").c_str(), 0);
}

// Repeated calls do nothing after the first. The head is rewritten with the shutdown state
// unchanged, so only the flag differs. Once set, it lets indexShadowFiles freeze the index when
// its delta set is empty.
void indexDisableUpdates(ContentIndexPtr index) {
    _CISetLockWrite(index);
    if (!(index->flags & kIndexFlagUpdatesDisabled)) {
        __atomic_fetch_or(&index->flags, kIndexFlagUpdatesDisabled, __ATOMIC_SEQ_CST);
        indexWriteShutdowState(index, index->shutdownState);
    }
    _CISetLockUnlock(index);
}

namespace {

// State shared by the callbacks of one trie walk. canceled belongs to the caller and is only read;
// stop is the walk's own flag, so a bad term can end the walk without canceling anything else of
// the caller's.
struct VerifyContext {
    ContentIndexPtr index;
    uint64_t checked = 0;
    uint64_t maxPosting = 0, maxPosition = 0;
    uint64_t termIdLimit, postingLimit, positionLimit;
    bool compacted;
    const KICancelFlag *canceled;
    KICancelFlag *stop;
    bool bad = false;
};

void verifyTermsCallback(uint32_t len, const uint8_t *, uint64_t first, uint64_t second,
                         void *context) {
    auto *v = static_cast<VerifyContext *>(context);
    // The walk watches only stop, so a cancellation by the caller is passed on here. Calls that
    // still arrive after a stop or a bad term return without checking.
    if (ki_canceled(v->canceled)) v->stop->set();
    if (v->bad || ki_canceled(v->canceled)) return;
    // Accepted lengths are 1 to 1043.
    if (len == 0 || len >= 1044) {
        kiLogError(LOG_CI, "invalid term length: %d", int(len));
        v->bad = true;
        v->stop->set();
        return;
    }
    uint64_t termId, posting = 0, position = 0;
    // A compact trie stores the posting and position offsets directly in the two values. In the
    // other kind the first value is a term id and the offsets are looked up; both start at 0, so a
    // posting that the lookup leaves unset is caught by the zero test below.
    if (v->compacted) {
        termId = v->checked + 1;
        posting = first;
        position = second;
    } else {
        termId = first;
        if (termId == 0 || termId >= v->termIdLimit) {
            kiLogError(LOG_CI, "invalid termID: %d, max: %d", int(termId), int(v->termIdLimit));
            v->bad = true;
            v->stop->set();
            return;
        }
        (void)termIdStoreGetOffset(&v->index->postings.termIds, TermId(termId), &posting);
        (void)termIdStoreGetOffset(&v->index->positions.termIds, TermId(termId), &position);
    }
    if (posting == 0 || posting >= v->postingLimit) {
        kiLogError(LOG_CI, "invalid posting offset: %lld, max: %lld", (long long)posting,
                   (long long)v->postingLimit);
        v->bad = true;
        v->stop->set();
        return;
    }
    // Unlike a posting offset, 0 is accepted here and means that the term has no position data to
    // check.
    if (position != 0 && position >= v->positionLimit) {
        kiLogError(LOG_CI, "invalid position offset: %lld, max: %lld", (long long)position,
                   (long long)v->positionLimit);
        v->bad = true;
        v->stop->set();
        return;
    }
    if (posting > v->maxPosting) v->maxPosting = posting;
    if (position > v->maxPosition) v->maxPosition = position;
    ++v->checked;
}

}  // namespace

// Walks every term and checks its ids and offsets against the sizes of the tables and payloads.
// Bit 0x1 of mode asks for the walk of an id trie, 0x2 for that of a compact one, and 0x8000
// admits a frozen index. A mode without the bit for this trie's type checks nothing and returns 0.
int index_verify(ContentIndexPtr index, uint32_t mode, const KICancelFlag *canceled) {
    kiLogInfo(LOG_CI, "Validating %s", index->prefix);
    if ((index->flags & kIndexFlagFrozen) && !(mode & 0x8000)) return 0;
    VerifyContext v{index,
                    0,
                    0,
                    0,
                    index->postings.termIds.termIdCount,
                    index->postings.payloadSize,
                    index->positions.payloadSize,
                    index->trie.type == kTermInfoTypeCompact,
                    canceled,
                    nullptr};
    int result = 0;
    KICancelFlag stop;
    v.stop = &stop;
    auto walk = [&](bool releaseBehind) {
        const int r = ci_guarded_index(index, [&]() -> int {
            return dumpTrie(&index->trie, releaseBehind, &stop, verifyTermsCallback, &v);
        });
        if (r != 0) result = -1;
    };
    if (index->trie.type == kTermInfoTypeId) {
        if (mode & 0x1) {
            walk(true);
            (void)storageDeactivateAll(&index->postings.termIds.store, false);
            (void)storageDeactivateAll(&index->positions.termIds.store, false);
        }
    } else if (index->trie.type == kTermInfoTypeCompact) {
        if (mode & 0x2) walk(atof(index->creatorBuild) > 425);
    } else {
        kiLogError(LOG_CI, "%s invalid type %d", index->prefix, index->trie.type);
        return -1;
    }
    // Cancellation and damage both give -1; only damage logs the error, so a caller that must tell
    // them apart has to look at its own flag.
    if (ki_canceled(canceled)) {
        result = -1;
    } else if (v.bad) {
        kiLogError(LOG_CI, "%s error walking terms", index->prefix);
        result = -1;
    }
    kiLogInfo(LOG_CI, "Validate %s complete %d", index->prefix, result);
    return result;
}

// Hands the index's document counts to the caller and clears them in a head page that is already
// filled. The page is decoded into a scratch object and encoded again, so its other fields keep
// the values they had there, even if the live index has moved on.
void index_update_count_info(ContentIndexPtr index, uint8_t *headBuffer, CIDocCounts *counts) {
    if (counts) {
        for (uint32_t i = 0; i < kCIDocCountSlots; ++i) {
            counts->counts[i] += index->counts.counts[i];
            index->counts.counts[i] = 0;
        }
    }
    // A scratch object holding only what the head stores: no files, no locks in use.
    auto *scratch = new ContentIndex();
    _initPayload(&scratch->postings, true);
    _initPayload(&scratch->positions, true);
    bt_initTrie(&scratch->trie, true);
    const uint8_t *in = headBuffer;
    // If the page can't be decoded, nothing is stored back and headBuffer stays as it came.
    if (indexRestoreFromBuffer(scratch, in, int32_t(index->version))) {
        memset(&scratch->counts, 0, sizeof scratch->counts);
        uint8_t *out = headBuffer;
        indexStoreToBuffer(scratch, out);
    }
    (void)paylock_destroy(&scratch->postings.lock);
    (void)paylock_destroy(&scratch->positions.lock);
    bit_vector_free(&scratch->trie.flatStore.dirtyChunks);
    delete scratch;
}
