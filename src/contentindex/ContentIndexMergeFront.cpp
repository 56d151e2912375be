// Merging and compaction front: whether a run of indexes may be merged, merges in groups of at
// most eight sources, deletions carried over to a merged index, migration, compaction with its
// corruption handling, deletion and verification. The merge of one group (mergeIndexData) and
// the forced sync of its result belong to the interface and reach here through the services.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "contentindex/CIMetaInfo.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "host/fileops/FileControls.h"
#include "host/fileops/ThreadDir.h"

namespace {

// The table is held by value and starts empty, so the functions below test an entry before calling
// through it. No lock guards it, so it has to be set before other threads begin to merge or
// migrate.
CIFrontServices sServices{};

// Callbacks are optional: a null function pointer is passed over, so callers need not supply lock
// and unlock.
void call(void (*f)(void *), void *context) {
    if (f) f(context);
}

// Deletes the files (shadows included) and frees the object of each index.
void delete_indexes(std::vector<ContentIndexPtr> &indexes) {
    // The pointers are dead after this call, which is why the vector is emptied next: a caller
    // that clears the same list again then does nothing.
    for (ContentIndexPtr index : indexes) _CIDeleteIndex(index, true);
    indexes.clear();
}

}  // namespace

// The struct is copied, so the caller's own table need not outlive the call; passing NULL puts
// every entry back to its empty value.
void ci_set_front_services(const CIFrontServices *services) {
    sServices = services ? *services : CIFrontServices{};
}

// This hands out a reference to the shared table, not a snapshot, so a later ci_set_front_services
// shows through it.
const CIFrontServices &ci_front_services() { return sServices; }

// ---- Merging ----

bool _CIMergingPossible(ContentIndexPtr *indexes, uint32_t count, bool *dropDead) {
    // The indexes must be in ascending order of base without overlap: the unsigned differences
    // taken below would otherwise wrap to huge values.
    if (!indexes || count < 1) return false;
    const ContentIndex *first = indexes[0];
    const ContentIndex *last = indexes[count - 1];
    const uint64_t span = last->base + last->payloadCount - first->base;
    if (span < kCIMergeSpanLimit) return true;
    // A span over the limit can only pass by leaving dead ids out, and a caller that gives no
    // dropDead cannot be told to do so.
    if (!dropDead) return false;
    // Dead ids are the deleted documents plus the gaps between neighbours. With base 1, 100 slots
    // and 10 deletions, then base 121, 50 slots and none, the span is 170, the gap is 121 - 101 =
    // 20 and dead is 30, which leaves 140 to compare with the live limit.
    uint64_t dead = 0;
    for (uint32_t i = 0; i < count; ++i) {
        dead += indexes[i]->deleteCount;
        // The gap runs from the end of the previous index to the start of this one, so the first
        // index has none.
        if (i > 0) dead += indexes[i]->base - (indexes[i - 1]->base + indexes[i - 1]->payloadCount);
    }
    if (span - dead > kCIMergeLiveLimit) return false;
    *dropDead = true;
    return true;
}

// Merges one group in a single step: pin the sources, let the service build the merged index,
// release the pins, then put the result in its final state. The sources are neither deleted nor
// invalidated here; that is left to the caller.
ContentIndexPtr _ContentIndexMergeIndexes(ContentIndexPtr *sources, uint32_t count,
                                          const char *prefix, ContentIndexRemapping **remapping,
                                          const KICancelFlag *cancel, CIMergeCallbacks callbacks) {
    // Clearing the output first means each early return below leaves NULL there and not a stale
    // pointer.
    if (remapping) *remapping = nullptr;
    if (!sources || count < 1 || count > kCIMergeMaxSources) {
        kiLogError(LOG_CI, "merge of %u sources refused", count);
        _ki_set_error_str("invalid merge sources");
        return nullptr;
    }
    if (!sServices.mergeIndexData) {
        kiLogError(LOG_CI, "no merge of index data for %s", prefix);
        _ki_set_error_str("merge unavailable");
        return nullptr;
    }
    // The sources' descriptors stay pinned while the merge reads them.
    call(callbacks.lock, callbacks.context);
    std::vector<IndexFdInfo *> infos;
    bool pinned = true;
    // The loop stops at the first source that cannot be pinned. The unlock callback still runs
    // after it, so a failure here does not leave the caller's lock held.
    for (uint32_t i = 0; i < count && pinned; ++i) {
        IndexFdInfo *info = IndexFdInfoCreate(sources[i], false);
        if (info)
            infos.push_back(info);
        else
            pinned = false;
    }
    call(callbacks.unlock, callbacks.context);
    ContentIndexPtr merged = nullptr;
    // The service gets a place for its remapping table only when the caller asked for a remapping;
    // otherwise table stays NULL and the step that wraps it is skipped.
    void *table = nullptr;
    if (pinned)
        merged = sServices.mergeIndexData(sources, count, prefix, remapping ? &table : nullptr,
                                          cancel, callbacks);
    else
        kiLogError(LOG_CI, "could not pin the sources of %s", prefix);
    // This runs for a finished merge, a failed one and a partial pin alike, so it has to stay
    // ahead of the return on failure.
    for (IndexFdInfo *info : infos) IndexFdInfoDispose(info);
    if (!merged) return nullptr;

    indexInactive(merged);
    if (remapping && table && sServices.remappingCreate)
        *remapping = sServices.remappingCreate(merged->base, table);
    // The bit is set with an atomic or, so that a change another thread makes to a different bit
    // of flags at the same moment is not lost.
    __atomic_fetch_or(&merged->flags, kIndexFlagCompact, __ATOMIC_SEQ_CST);
    ci_entry_guarded(merged, [&] { indexDisableUpdates(merged); });
    if (sServices.syncForced)
        (void)sServices.syncForced(merged, sources[0]);
    else
        kiLogError(LOG_CI, "no forced sync for merged index %s", prefix);
    return merged;
}

// Merges any number of sources. Up to the limit it is one direct merge; above it the sources are
// first merged in neighbouring groups, and the temporary group indexes are then merged into the
// final one and deleted.
ContentIndexPtr _CIMergeIndexes(ContentIndexPtr *sources, uint32_t count, uint32_t flag,
                                const char *prefix, ContentIndexRemapping **remapping,
                                const KICancelFlag *cancel, CIMergeCallbacks callbacks) {
    if (remapping) *remapping = nullptr;
    if (count <= kCIMergeMaxSources)
        return _ContentIndexMergeIndexes(sources, count, prefix, remapping, cancel, callbacks);
    // The group size is the count divided by eight, rounded up, so there are never more than eight
    // groups for the final merge. Twenty sources give g = 27 / 8 = 3: six groups of three and a
    // last one of two.
    const uint32_t g = (count + kCIMergeMaxSources - 1) / kCIMergeMaxSources;
    std::vector<ContentIndexPtr> groups;
    // The product is taken in 64 bits so that the comparison with count cannot be upset by
    // wrapping.
    for (uint32_t i = 0; uint64_t(i) * g < count; ++i) {
        const std::string groupPrefix = std::string(prefix) + "_" + std::to_string(i) + ".";
        const uint32_t n = std::min(g, count - i * g);
        // A group can itself hold more than eight sources (100 sources give g = 13). The recursive
        // call then splits it again, under a longer prefix.
        ContentIndexPtr merged =
            sServices.mergeGroup
                ? sServices.mergeGroup(sources + i * g, n, flag, groupPrefix.c_str(), nullptr,
                                       cancel, callbacks)
                : _CIMergeIndexes(sources + i * g, n, flag, groupPrefix.c_str(), nullptr, cancel,
                                  callbacks);
        if (!merged) {
            // The merge ends here: the groups made so far go, and whatever the failed group left
            // under its prefix; the sources stay as they are.
            kiLogError(LOG_CI, "group merge %s of %u sources failed", groupPrefix.c_str(), n);
            delete_indexes(groups);
            // The failed group returned no object, so its files are found by directory and prefix
            // alone, with a NULL index.
            index_DeleteIndex(nullptr, sources[0]->dirFd, groupPrefix.c_str(), false, false);
            _ki_set_error_str("group merge failed");
            return nullptr;
        }
        groups.push_back(merged);
    }
    ContentIndexPtr result = _ContentIndexMergeIndexes(groups.data(), uint32_t(groups.size()),
                                                       prefix, remapping, cancel, callbacks);
    // The group indexes are only intermediates, so they go whether the final merge worked or
    // returned NULL.
    delete_indexes(groups);
    return result;
}

// Carries deletions made in the sources over to the merged index, by document id. It returns false
// if a guarded block did not finish; marks set before that point stay in the merged index.
bool _CIMergeDeletes(ContentIndexPtr merged, ContentIndexRemapping *remapping,
                     ContentIndexPtr *sources, uint32_t count) {
    const uint64_t newBase = merged->base;
    const uint64_t newMax = newBase + merged->payloadCount;
    // The flag is shared by both lambdas: once a source fails, the loop condition ends the walk
    // and the result is false even though the outer block ran to its end.
    bool all = true;
    const bool ran = ci_entry_guarded(merged, [&] {
        for (uint32_t i = 0; i < count && all; ++i) {
            ContentIndexPtr src = sources[i];
            all = ci_entry_guarded(src, [&] {
                // Slot 0 is passed over; the documents start at base + 1.
                for (uint32_t d = 1; d < src->payloadCount; ++d) {
                    // Group code 0 marks a deleted document, so any other value means there is
                    // nothing to carry over.
                    if (index_groupCode(src->groups, d) != 0) continue;
                    const uint64_t old = src->base + d;
                    // Without a remapping the ids are the same in both indexes. With one, slot 5
                    // of a source with base 100 is id 105; if that maps to 103 and the merged base
                    // is 100, slot 3 gets the mark.
                    const uint64_t now = remapping && sServices.remappingNewDocId
                                             ? sServices.remappingNewDocId(remapping, old)
                                             : old;
                    if (now == 0) continue;  // gone in the merged index
                    KI_ASSERT(now > newBase && now <= newMax,
                              "newDocId > newBase && newDocId <= newMax");
                    // newMax itself names no document of the merged index.
                    if (now == newMax) continue;
                    index_setGroupCode(merged, uint32_t(now - newBase), 0);
                }
            });
        }
    });
    return ran && all;
}

int _CIMigrateIndex(void *legacy, int dirFd, const char *prefix, int flag,
                    const KICancelFlag *cancel) {
    if (!sServices.migrateIndexData) {
        kiLogError(LOG_CI, "no migration of index data for %s", prefix);
        return -1;
    }
    ContentIndexPtr made = nullptr;
    const int err = sServices.migrateIndexData(legacy, dirFd, prefix, flag, cancel, &made);
    // A failure code is handed back as it came. So is a 0 that came with no index, as there is
    // then nothing to close.
    if (err != 0 || !made) return err;
    if (!sServices.closeIndex) {
        // Unsynced, the new index would not survive: it goes rather than pass for migrated.
        kiLogError(LOG_CI, "no close for migrated index %s", prefix);
        _CIDeleteIndex(made, true);
        return -1;
    }
    // Success is reported only after the close, because the close is what makes the new index
    // last.
    sServices.closeIndex(made);
    return 0;
}

// ---- Compaction ----

namespace {

// Whether the thread's directory takes a new file: "tmp.can_write.<pid>.<random>", created
// exclusively, owner-only, links not followed, one byte written, then removed.
bool directory_writable() {
    // The start value is random and each call takes the next number, so calls in one process use
    // different names and a restarted process that gets the same pid is unlikely to meet an old
    // file.
    static std::atomic<uint32_t> counter{std::random_device{}()};
    char name[64];
    snprintf(name, sizeof name, "tmp.can_write.%d.%u", int(getpid()), counter.fetch_add(1));
    const int dir = host::thread_dir_fd();
    const int fd =
        openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)host::set_no_cache(fd, true);
    // Creating the file is not proof enough: a full volume may still take an empty file and then
    // refuse its first byte.
    const uint8_t one = 1;
    const bool written = pwrite(fd, &one, 1, 0) == 1;
    (void)unlinkat(dir, name, 0);
    close(fd);
    return written;
}

}  // namespace

// Runs the compaction under two nested guards, an outer one for failed checks and an inner one for
// faults in the index. If the index proves corrupt and its directory can be written, it is marked
// invalid, which madeInvalid reports; the return value stays nonzero in that case.
int _CICompact(ContentIndexPtr index, CICompactCallbacks callbacks, int flags, bool *madeInvalid) {
    if (madeInvalid) *madeInvalid = false;
    int spare = -1;
    if (flags & kCICompactUseTempDir) {
        char path[1024];
        if (host::user_temp_dir(path, sizeof path))
            spare = open(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    }
    bool corrupt = false;
    bool reached = false;  // the compaction returned (no fault, no failed check)
    // The result starts as a failure, so an index that is already shut down returns -1; corrupt is
    // still false then, and nothing gets invalidated.
    int result = -1;
    (void)ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
        if (!index->valid) {
            kiLogInfo(LOG_CI, "Skipping because index is shut down");
            reached = true;
            return 0;
        }
        (void)ci_guarded_call(
            sIndexExceptionCallbacks, index, kCIIndexFault,
            [&] {
                result = index_compact(index, callbacks, spare, &corrupt);
                // This line is reached only if index_compact returned normally, whatever its
                // result. A fault or a failed check leaves the flag false, and the code below then
                // forces the result to -1.
                reached = true;
                return 0;
            },
            0, -1, true);
        return 0;
    });
    if (!reached) {
        kiLogInfo(LOG_CI, "Caught mach exception");
        result = -1;
    }
    // The descriptor is closed here, after both guards, so a fault inside them does not leak it.
    if (spare >= 0) close(spare);
    if (result != 0 && corrupt) {
        int saved = -1;
        // The write test works on the thread's directory, so that is switched to the index's
        // directory first and put back on both outcomes of the test.
        if (host::enter_thread_dir(index->dirFd, &saved)) {
            // A read-only volume keeps the index as it is: it cannot be rebuilt there.
            if (directory_writable()) {
                if (madeInvalid) *madeInvalid = true;
                // The write lock keeps holders of the set lock from seeing the index halfway
                // through being made invalid.
                _CISetLockWrite(index);
                indexMakeInvalid(index);
                _CISetLockUnlock(index);
                kiLogError(LOG_CI, "corrupt index (%s), will rebuild", index->prefix);
            }
            host::leave_thread_dir(saved);
        }
    }
    return result;
}

void _CIDeleteIndex(ContentIndexPtr index, bool free) {
    // The prefix is copied because the index that holds it may be freed during the call while the
    // name is still needed.
    const std::string prefix = index->prefix;
    index_DeleteIndex(index, index->dirFd, prefix.c_str(), false, free);
}

// ---- Verification ----

namespace {

int verify_one(ContentIndexPtr index, int flags) {
    // The result keeps its -1 if the guarded call is cut short by a fault, so a fault counts as a
    // failed verification.
    int result = -1;
    ci_entry_guarded(index, [&] { result = index_verify(index, uint32_t(flags), nullptr); });
    return result;
}

}  // namespace

// Verifies the sync list and then the live list, stopping at the first failure. The counts and
// newest time stamps in info cover the indexes that passed up to that point.
int _CIVerifyIndexBulk(CIMetaInfo *info, CIFrontList *syncList, CIFrontList *liveList,
                       int verifyFlags) {
    info->verifiedScanCount = info->verifiedLiveCount = 0;
    info->lastVerifiedScanValue = info->lastVerifiedLiveValue = -1;
    info->verificationResult = 0;
    CIFrontList *lists[2] = {syncList, liveList};
    uint32_t *counts[2] = {&info->verifiedScanCount, &info->verifiedLiveCount};
    int64_t *stamps[2] = {&info->lastVerifiedScanValue, &info->lastVerifiedLiveValue};
    for (int l = 0; l < 2; ++l) {
        if (!lists[l]) continue;
        for (uint32_t i = 0; i < lists[l]->count; ++i) {
            ContentIndexPtr index = lists[l]->indexes[i];
            const int r = verify_one(index, verifyFlags);
            // This test comes before the result is judged: an index being closed may fail for that
            // reason alone, so the run ends with 0 and invalidates nothing.
            if (index->closing.load()) return 0;
            if (r != 0) {
                _CISetLockWrite(index);
                indexMakeInvalid(index);
                _CISetLockUnlock(index);
                // One bad index spoils the whole set, so the valid flag is cleared in both lists,
                // including indexes that had already passed or were not reached.
                for (CIFrontList *list : lists)
                    if (list)
                        for (uint32_t j = 0; j < list->count; ++j) list->indexes[j]->valid = 0;
                info->verificationResult = -2;
                return -2;
            }
            ++*counts[l];
            const int64_t stamp = _CIGetTimeStamp(index);
            // -1 stands for no stamp yet; after that only a larger one replaces it, so stamps 5,
            // 9, 7 leave 9.
            if (*stamps[l] == -1 || stamp > *stamps[l]) *stamps[l] = stamp;
        }
    }
    return 0;
}
