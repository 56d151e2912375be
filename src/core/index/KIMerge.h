// Running merges and compactions of content indexes on the Compaction queue, and what they share
// with the rest of the index: the process-wide merge mutex with the merge flags and stop count,
// the directory overlay, the defer queue, the scheduler suspensions and the forced sync.
//
// Lock order: mergeMutex is a leaf; nothing else is taken while holding it. A merge never waits
// for a suspension while "merge active" is set, since an update waiting for disk space waits for
// that flag to clear while the suspension waits for the update.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "base/KIMutex.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"

struct ki_merge_request;

// Scheduler slots of an index.
enum : int {
    kKISchedFlush = 0,
    kKISchedSetAttributes = 1,
    kKISchedThrottledIndexQuery = 2,
    kKISchedThrottledVolumeQuery = 3,
    kKISchedPreheat = 4,
    kKISchedVolumeQuery = 5,
    kKISchedFetch = 6,
    kKISchedIndexQuery = 7,
    kKISchedFastIndexQuery = 8,
    kKISchedCompaction = 9,
};
void ki_suspend_scheduler(KIRef index, int slot);
void ki_resume_scheduler(KIRef index, int slot);

extern KIMutex mergeMutex;
extern KICondVar mergeCond;
// Merge running and merge active (active: disk-space waiters must wait), under mergeMutex.
void ki_merge_set_flags(KIRef index, bool running, bool active);
// Clears merge active around a synchronous suspension, waking waiters; ki_merge_reactivate sets
// it again.
void ki_merge_deactivate(KIRef index);
void ki_merge_reactivate(KIRef index);
// Raises the merge-stop request count and wakes the merge's waiters.
void ki_request_merge_stop(KIRef index);
bool ki_merge_stop_requested(KIRef index);

void ki_merge_lock(void *index);
void ki_merge_unlock(void *index);
void ki_message_trace_lifecycle(void *index, const char *what);

// The directory overlay of a merge over the content indexes with these ids.
void setUpOverlay(KIRef index, const uint32_t *ids, uint32_t count);
void mergeOverlay(KIRef index, ContentIndexRef merged);

// The CPU monitor: counted only (no per-process monitor here).
void disableProcMon();
void enableProcMon();
uint32_t ki_procmon_disable_count();

void _CreateDeferQueue(KIRef index, ContentIndexList *list, uint32_t start, uint32_t count);
void handleDeferQueue(KIRef index);

// A forced sync on the calling thread (journals detached unless updates are deferred).
void ki_merge_sync(KIRef index);

// Work function of a merge request (Compaction queue).
void ki_mergeIndex(void *request, Boolean canceled);
ContentIndexRef OuterMerge(KIRef index, uint32_t anchor, uint32_t count, ContentIndexList **place,
                           ContentIndexList *old, ContentIndexList *copy, const char *pattern,
                           bool vacuum, bool live);
ContentIndexRef InnerMerge(KIRef index, uint32_t start, uint32_t count, ContentIndexList **place,
                           ContentIndexList *old, ContentIndexList *copy, const char *pattern,
                           bool vacuum, bool live);
ContentIndexRef ki_mergeOneIndex(KIRef index, ContentIndexRef ci, bool live);

// Free-space reserve of a volume of block size b and total blocks T (boot volume or not).
uint64_t ki_merge_reserve(uint64_t blockSize, uint64_t totalBlocks, bool bootVolume);
// Free bytes and reserve of the index directory's file system: false when fstatfs fails.
bool ki_merge_free_space(KIRef index, uint64_t *freeBytes, uint64_t *reserve);

// The run a merge pass takes from a range ending at end - 1 (exclusive end) of the list.
uint32_t ki_merge_pass_run(const ContentIndexList *list, uint32_t end, uint32_t count);

namespace ki::testing {
// When not negative, the free bytes the merges see.
extern std::atomic<int64_t> gMergeFreeBytes;
// Called at each named step of a merge or compaction ("temporaries", "remapping", "install",
// "sync", "rewrite", "compacted").
extern std::atomic<void (*)(const char *name)> gMergeStep;
// When set, a writable open schedules none of its merges and compactions.
extern std::atomic<bool> gSkipOpenMaintenance;
}  // namespace ki::testing
