// Running a merge: the range, compaction first, the defer queue of a vacuum merge, passes over
// runs of similar merge counts, the free-space split, and the install of the merged index in
// place of its sources. Queries and updates go on during the long merge; the schedulers are
// suspended only around the overlay set-up and the install, with merge active cleared first.
#include "core/index/KIMerge.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexCompact.h"
#include "core/index/KICISelect.h"
#include "core/index/KICompact.h"
#include "core/index/KIDelete.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KIProperties.h"
#include "core/index/KIRemap.h"
#include "core/index/KIShutdown.h"
#include "core/index/KISync.h"
#include "paths/FileTree_Overlay.h"

// Merges a range of content indexes into one and puts it in place of its sources while the index
// stays in use. ki_mergeIndex prepares the range and picks runs from its newest end, OuterMerge
// splits a run when space or count demands it, and InnerMerge writes the merged index and installs
// it. Directory moves made meanwhile go to an overlay that mergeOverlay replays, and a vacuum
// merge also holds updates in the defer queue. Lists are copied, changed and swapped, so positions
// are found again by index id after each change. mergeMutex guards changes to the running, active
// and stop states.
KIMutex mergeMutex;
// Notified when merge active is cleared by ki_merge_set_flags, when a stop is requested, and by
// ki_merge_deactivate if a stop is pending.
KICondVar mergeCond;

namespace ki::testing {
std::atomic<int64_t> gMergeFreeBytes{-1};
std::atomic<void (*)(const char *name)> gMergeStep{nullptr};
std::atomic<bool> gSkipOpenMaintenance{false};
}  // namespace ki::testing

namespace {

KIMutex gProcMonLock;
// A count, not a flag, so that nested or overlapping merges each hold the monitor off until the
// last one gives it back.
uint32_t gProcMonDisabled GUARDED_BY(gProcMonLock) = 0;

void step(const char *name) {
    if (auto f = ki::testing::gMergeStep.load()) f(name);
}

// Builds the file name prefix of a list position: "live.%d." with position 3 gives "live.3.".
std::string prefix_of(const char *pattern, uint32_t position) {
    char buffer[1100];
    snprintf(buffer, sizeof buffer, pattern, int(position));
    return buffer;
}

void call_slot(KIRef index, void (*KIIndexCallbacks::*slot)(void *)) {
    const KIIndexCallbacks *cb = ki_callbacks(index);
    if (cb && cb->*slot) (cb->*slot)(cb->context);
}

// A list with writable below 0 has no index open for updates and passes. Otherwise the position
// must lie inside the list and name an index that accepts updates.
void check_current(const ContentIndexList *list, const char *which) {
    if (!list || list->writable < 0) return;
    KI_ASSERT(
        uint32_t(list->writable) < list->count && ContentIndexWritable(list->items[list->writable]),
        "Expected current index to be writable. {%u of %u}. %s", unsigned(list->writable),
        unsigned(list->count), which);
}

void check_both(KIRef index) {
    check_current(ki_list_load(&index->liveSet), "live");
    check_current(ki_list_load(&index->syncSet), "scan");
}

// Sums the sizes of the sources. The merge takes this as the space it needs for the new index,
// since the sources stay on disk until the install.
uint64_t used_size(KIRef index, ContentIndexRef *sources, uint32_t count) {
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i)
        used += ContentIndexCalculateSize(sources[i], index->has_flag(kKIFlagBootVolume));
    return used;
}

struct MoveReplay {
    KIRef index;
    ContentIndexRef merged;
    std::vector<uint32_t> ids;
};

// Applies one recorded directory move to the merged index, if there is one, and to the listed
// indexes whose ids were taken into the merge. After an install the sources have left the lists;
// after a failed merge they are still there and get the moves. The merged index is skipped in the
// loop, as its own id may be among the ids and the move must reach it once.
void replay_move(void *context, uint32_t oldCount, const uint64_t *oldPath, uint32_t newCount,
                 const uint64_t *newPath) {
    auto *r = static_cast<MoveReplay *>(context);
    auto apply = [&](ContentIndexRef ci) {
        if (ci) (void)ContentIndexMoveDirectory(ci, newCount, newPath, oldCount, oldPath);
    };
    apply(r->merged);
    for (ContentIndexList *list :
         {ki_list_load(&r->index->syncSet), ki_list_load(&r->index->liveSet)})
        for (uint32_t i = 0; list && i < list->count; ++i)
            if (list->items[i] && list->items[i] != r->merged &&
                std::find(r->ids.begin(), r->ids.end(), ContentIndexGetId(list->items[i])) !=
                    r->ids.end())
                apply(list->items[i]);
}

void barrier_done(void *, Boolean) {}

// Saves the remapping as "remapping%ld" (exclusive, no-follow, 0600), flushed to disk: false when
// no name is free or the create or write fails.
bool save_remapping(KIRef index, ContentIndexRemappingRef remapping) {
    // A name already taken moves on to the next number, at most 51 times; any other error on
    // create gives up at once.
    for (int attempt = 0; attempt < 51; ++attempt) {
        int64_t number;
        {
            // The number is taken under the lock, so two callers cannot get the same one.
            KIMutexLock lock(index->remappingLock);
            number = index->remappingIndex++;
        }
        // Set on every attempt and before serialising, so the remapping carries the number of the
        // file that is finally created.
        CIRemappingSetNumber(remapping, uint64_t(number));
        char name[64];
        snprintf(name, sizeof name, "remapping%ld", long(number));
        const int fd =
            openat(index->dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            kiLogError(LOG_GENERAL, "open remp failed: %s", strerror(errno));
            return false;
        }
        ki_count_index_write();
        // The file counts as saved after fsync succeeds, because the merged index must not be
        // installed with a remapping that a crash could still lose. A failed write removes the
        // partial file.
        const bool ok = ContentIndexRemappingSerialize(remapping, fd, 0) >= 0 && fsync(fd) == 0;
        close(fd);
        if (!ok) {
            kiLogError(LOG_GENERAL, "write remp failed: %s", name);
            (void)unlinkat(index->dirFd, name, 0);
            return false;
        }
        step("remapping");
        return true;
    }
    kiLogError(LOG_GENERAL, "open remp failed: %s", "all names taken");
    return false;
}

}  // namespace

// ---- Schedulers, flags, stop requests ----

void ki_suspend_scheduler(KIRef index, int slot) {
    if (ki_work_scheduler *s = index->workqueues.schedulers[slot]) (void)ki_scheduler_suspend(s);
}
void ki_resume_scheduler(KIRef index, int slot) {
    if (ki_work_scheduler *s = index->workqueues.schedulers[slot])
        ki_scheduler_resume(s, __FILE__, __LINE__);
}

// Sets both states in one step under the mutex. Clearing active wakes the waiters whether or not a
// stop was requested.
void ki_merge_set_flags(KIRef index, bool running, bool active) {
    KIMutexLock lock(mergeMutex);
    index->mergeRunning.store(running);
    index->compactionInProgress.store(active);
    if (!active) mergeCond.notify_all();
}

// Called before a scheduler is suspended. Work running there may be waiting for merge active to
// clear, and the suspension could then wait for that work in turn.
void ki_merge_deactivate(KIRef index) {
    KIMutexLock lock(mergeMutex);
    index->compactionInProgress.store(false);
    if (index->mergeStopRequest.load() != 0) mergeCond.notify_all();
}

void ki_merge_reactivate(KIRef index) {
    KIMutexLock lock(mergeMutex);
    index->compactionInProgress.store(true);
}

// Reaches the merge in two ways: mergeCancel is polled by the content-index merge itself, and the
// count is read between passes and before follow-up work. Requests add up, so one does not hide
// another.
void ki_request_merge_stop(KIRef index) {
    KIMutexLock lock(mergeMutex);
    index->mergeStopRequest.fetch_add(1);
    index->mergeCancel.set();
    mergeCond.notify_all();
}

bool ki_merge_stop_requested(KIRef index) { return index->mergeStopRequest.load() != 0; }

// Passed to the content-index merge as its lock callback. Merge active is cleared just for the
// suspension and set again after it, and ki_merge_unlock takes the suspension back. A null context
// is accepted by both.
void ki_merge_lock(void *context) {
    auto *index = static_cast<KIRef>(context);
    if (!index) return;
    ki_merge_deactivate(index);
    ki_suspend_scheduler(index, kKISchedSetAttributes);
    ki_merge_reactivate(index);
}

void ki_merge_unlock(void *context) {
    if (auto *index = static_cast<KIRef>(context))
        ki_resume_scheduler(index, kKISchedSetAttributes);
}

// The two strings travel as integers holding their addresses, so the receiver has to read them in
// this process. Without an index, callbacks or a trace slot nothing is sent.
void ki_message_trace_lifecycle(void *context, const char *what) {
    auto *index = static_cast<KIRef>(context);
    const KIIndexCallbacks *cb = index ? ki_callbacks(index) : nullptr;
    if (!cb || !cb->trace) return;
    static const char kDomain[] = "org.kestrum.index.lifecycle";
    cb->trace(cb->context, 0, uint64_t(uintptr_t(kDomain)), uint64_t(uintptr_t(what)), 0, 0);
}

// ---- Overlay ----

void setUpOverlay(KIRef index, const uint32_t *ids, uint32_t count) {
    // Without a directory store there is no overlay, and mergeOverlay later returns early for the
    // same reason.
    if (!index->dirStore) return;
    // Both schedulers are held so that no directory move or flush sees the overlay without the ids
    // it applies to, or the ids without the overlay.
    ki_suspend_scheduler(index, kKISchedSetAttributes);
    ki_suspend_scheduler(index, kKISchedFlush);
    {
        KIMutexLock lock(index->moveLock);
        // An overlay already present is kept with the moves recorded in it, while the ids are
        // replaced by those of this merge.
        if (!index->overlay) index->overlay = createOverlayTree();
        index->mergingIndexIds.assign(ids, ids + count);
    }
    ki_resume_scheduler(index, kKISchedSetAttributes);
    ki_resume_scheduler(index, kKISchedFlush);
}

namespace {

// The merged index holds the sources' directories as they were when the merge began: until
// mergeOverlay replays the moves made since, it is read, moved and saved through the overlay as
// the sources are.
void coverMergedByOverlay(KIRef index, ContentIndexRef merged) {
    KIMutexLock lock(index->moveLock);
    if (index->overlay) index->mergingIndexIds.push_back(ContentIndexGetId(merged));
}

}  // namespace

// Ends the overlay: replays its moves, detaches it from the index, waits for readers and frees it.
// Failed merges call it too, with a null merged index, so that the sources receive the moves they
// were spared during the merge.
void mergeOverlay(KIRef index, ContentIndexRef merged) {
    {
        KIMutexLock lock(index->moveLock);
        if (!index->overlay) return;
    }
    // Held during the replay so that no further move enters the overlay after its paths were
    // processed; such a move would be lost when the overlay is detached.
    ki_suspend_scheduler(index, kKISchedSetAttributes);
    MoveReplay replay{index, merged, {}};
    DirectoryOverlayRef overlay;
    {
        KIMutexLock lock(index->moveLock);
        overlay = index->overlay;
        // The ids are copied because the replay runs without moveLock, and the member is cleared
        // below.
        replay.ids = index->mergingIndexIds;
    }
    directoryOverlayProcessPaths(overlay, replay_move, &replay);
    // Flush is held just for the detach, so a sync does not find the overlay gone while the ids
    // are still set.
    ki_suspend_scheduler(index, kKISchedFlush);
    {
        KIMutexLock lock(index->moveLock);
        index->overlay = nullptr;
        index->mergingIndexIds.clear();
    }
    ki_resume_scheduler(index, kKISchedSetAttributes);
    ki_resume_scheduler(index, kKISchedFlush);
    // Readers of the query queues and the sync may still hold the overlay: a barrier on each.
    for (int slot :
         {kKISchedFastIndexQuery, kKISchedIndexQuery, kKISchedThrottledIndexQuery, kKISchedFlush})
        if (ki_work_scheduler *s = index->workqueues.schedulers[slot])
            if (ki_dispatch_queue_t q = ki_scheduler_get_dispatch_queue(s))
                ki_dispatch_barrier_sync_f(q, nullptr, [](void *) {});
    // The pointer was removed under the lock and the barriers have passed, so the earlier readers
    // are done with the tree when it is released.
    releaseOverlayTree(overlay);
    (void)barrier_done;
}

// ---- CPU monitor ----

void disableProcMon() {
    KIMutexLock lock(gProcMonLock);
    gProcMonDisabled++;
}
// Stays at 0 when called without a matching disable, so the unsigned count cannot wrap.
void enableProcMon() {
    KIMutexLock lock(gProcMonLock);
    if (gProcMonDisabled) gProcMonDisabled--;
}
uint32_t ki_procmon_disable_count() {
    KIMutexLock lock(gProcMonLock);
    return gProcMonDisabled;
}

// ---- Defer queue ----

void _CreateDeferQueue(KIRef index, ContentIndexList *list, uint32_t start, uint32_t count) {
    // Creates the queue that holds back updates to the sources of a vacuum merge. It starts
    // suspended and runs what it collected when handleDeferQueue resumes it. No queue may exist
    // yet, and an empty or overlong range creates none, so callers look at the slot to learn the
    // result.
    KIMutexLock lock(index->workqueues.deferLock);
    KI_CHECK(__FILE__, !index->workqueues.queues[kKIQueueDefer],
             "!ref->workqueues.queues[KI_DEFER_QUEUE_IDX]");
    ki_work_scheduler *setAttributes = index->workqueues.schedulers[kKISchedSetAttributes];
    if (!setAttributes || !list || count == 0 || start + count > list->count) return;
    ki_workqueue *q = ki_create_child_queue(setAttributes, kKISchedulerCreateSuspended);
    if (!q) return;
    index->workqueues.queues[kKIQueueDefer] = q;
    // The range runs from the first document id of the oldest source to the highest of the newest.
    // It is set after the queue is in its slot, under the same lock.
    index->updates.deferLow.store(ContentIndexBaseDocId(list->items[start]));
    index->updates.deferHigh.store(ContentIndexMaxDocId(list->items[start + count - 1]));
}

namespace {
struct DeferRetire {
    ki_work_scheduler *parent;
    ki_workqueue *queue;
};
// Runs as a barrier on the queue itself, after the work it held. The retained parent is still
// valid here and is released last, once the queue has been removed from it.
void retire_defer_queue(void *context) {
    auto *r = static_cast<DeferRetire *>(context);
    ki_scheduler_remove_workqueue(r->parent, r->queue);
    ki_workqueue_destroy(r->queue);
    ki_scheduler_release(r->parent);
    delete r;
}
}  // namespace

// Ends deferring. The slot, the flag and the range are cleared together under the lock, so new
// updates stop going to the queue before it is resumed. It returns quietly when there is no queue,
// which lets callers use it as a clean-up.
void handleDeferQueue(KIRef index) {
    ki_workqueue *q;
    {
        KIMutexLock lock(index->workqueues.deferLock);
        q = index->workqueues.queues[kKIQueueDefer];
        index->workqueues.queues[kKIQueueDefer] = nullptr;
        index->deferringUpdates.store(false);
        index->updates.deferLow.store(0);
        index->updates.deferHigh.store(0);
    }
    if (!q) return;
    ki_work_scheduler *parent = ki_workqueue_get_parent(q);
    ki_dispatch_queue_t dq = ki_workqueue_get_dispatch_queue(q);
    auto *r = new DeferRetire{ki_scheduler_retain(parent), q};
    // The queue was created suspended; without this resume neither the held updates nor the
    // barrier behind them would run.
    ki_dispatch_resume(dq);
    ki_dispatch_barrier_async_f(dq, r, retire_defer_queue);
}

// Makes a forced sync and runs it directly. While updates are deferred the journals stay attached,
// because they still cover updates waiting in the defer queue.
void ki_merge_sync(KIRef index) {
    ki_sync_ctx *request = ki_sync_request_create(index);
    if (!request) return;
    request->force = true;
    if (!index->deferringUpdates.load()) ki_sync_detach_journals(request);
    syncIndex(request, false);
    step("sync");
}

// ---- Space ----

uint64_t ki_merge_reserve(uint64_t b, uint64_t T, bool boot) {
    // Returns the bytes a merge must leave free: the smaller of a fixed size and a share of the
    // volume, 512 MiB or 5 percent for the boot volume, else 100 MiB or 2 percent. With 4096-byte
    // blocks and 1000000 blocks, a boot volume gives min(131072, 50000) blocks, or 204800000
    // bytes; another volume gives min(25600, 20000), or 81920000. A block size of 0 returns early
    // to avoid the division.
    if (b == 0) return 0;
    if (boot) return b * std::min<uint64_t>(536870912 / b, 5 * (T / 100));
    return b * std::min<uint64_t>(104857600 / b, 2 * (T / 100));
}

// Counts the blocks available to unprivileged users, not every free block. False leaves the
// outputs unset, and the callers then give up the merge.
bool ki_merge_free_space(KIRef index, uint64_t *freeBytes, uint64_t *reserve) {
    ci_compact_await_releases();
    struct statfs fs {};
    if (fstatfs(index->dirFd, &fs) != 0) {
        kiLogError(LOG_GENERAL, "error (%d) getting free space", errno);
        return false;
    }
    *freeBytes = uint64_t(fs.f_bsize) * uint64_t(fs.f_bavail);
    *reserve = ki_merge_reserve(uint64_t(fs.f_bsize), uint64_t(fs.f_blocks),
                                index->has_flag(kKIFlagBootVolume));
    // A test value replaces the free bytes alone; the reserve still comes from the real volume.
    if (int64_t injected = ki::testing::gMergeFreeBytes.load(); injected >= 0)
        *freeBytes = uint64_t(injected);
    return true;
}

// Picks how many indexes, counted back from end, go into the next pass: the run sharing the merge
// count of the last one. If that run is just the last index, the run before it is added, so that a
// lone new index can join its older neighbours. A run of 1 followed by one of 3 gives 4, cut to 3
// if count is 3. An end of 0 or past the list gives 0.
uint32_t ki_merge_pass_run(const ContentIndexList *list, uint32_t end, uint32_t count) {
    if (end == 0 || end > list->count) return 0;
    const uint32_t last = end - 1;
    int32_t r =
        count_IndexSet(list, int32_t(last), int32_t(ContentIndexMergeCount(list->items[last])));
    if (r <= 1 && last >= 1)
        r += count_IndexSet(list, int32_t(last - 1),
                            int32_t(ContentIndexMergeCount(list->items[last - 1])));
    return std::min(uint32_t(r), count);
}

// ---- The merge of one range ----

ContentIndexRef InnerMerge(KIRef index, uint32_t start, uint32_t count, ContentIndexList **place,
                           ContentIndexList *, ContentIndexList *copy, const char *pattern,
                           bool vacuum, bool live) {
    // The counter makes each temporary prefix different, so files of two merges in this process do
    // not collide.
    const std::string temp = "tmp.merge." + std::to_string(index->mergeCounter.fetch_add(1)) + ".";
    kiLogInfo(LOG_GENERAL, "Inner Merge - count:%d live:%s %s", int(count), live ? "true" : "false",
              vacuum ? "vacuum" : "");
    if (start + count > copy->count || count == 0) return nullptr;
    // The pointers are copied out, and the anchor id below marks the first source, because the
    // list may change during the long merge.
    std::vector<ContentIndexRef> sources(copy->items + start, copy->items + start + count);
    const uint32_t anchor = ContentIndexGetId(sources[0]);
    uint64_t freeBytes = 0, reserve = 0;
    if (!ki_merge_free_space(index, &freeBytes, &reserve)) return nullptr;
    const uint64_t used = used_size(index, sources.data(), count);
    // The merged index is written while its sources still exist, so their full size must fit on
    // top of the reserve. With a reserve of 200 MB and sources of 300 MB, 499 MB free is refused
    // and 500 MB accepted.
    if (freeBytes < reserve + used) {
        kiLogWarning(LOG_GENERAL, "Merge canceled - low disk space (%lld %lld %lld)",
                     (long long)used, (long long)freeBytes, (long long)reserve);
        return nullptr;
    }
    ki_merge_set_flags(index, true, true);
    ContentIndexRef merged = nullptr;
    ContentIndexRemappingRef remapping = nullptr;
    bool squeezed = false;
    if (ContentIndexMergingPossible(sources.data(), TSIndex(count), &squeezed)) {
        std::vector<uint32_t> ids;
        for (ContentIndexRef s : sources) ids.push_back(ContentIndexGetId(s));
        // Set up before the merge reads the sources, so that a directory move made from here on is
        // recorded and can be replayed on the merged index.
        setUpOverlay(index, ids.data(), uint32_t(ids.size()));
        const CIMergeCallbacks callbacks{ki_merge_lock, ki_merge_unlock, ki_message_trace_lifecycle,
                                         index};
        // A remapping is asked for in a vacuum merge alone. The other merges pass null, and the
        // later steps that test remapping are skipped for them.
        merged =
            ContentIndexMergeIndexes(sources.data(), count, 0, temp.c_str(),
                                     vacuum ? &remapping : nullptr, &index->mergeCancel, callbacks);
    }
    // Common way out before the install. The overlay goes first so that the sources get their
    // moves, then the merged index and its files are dropped. The argument tells whether the
    // caller already holds a suspension of Set Attributes that has to be given back.
    auto fail = [&](bool resumeSetAttributes) -> ContentIndexRef {
        mergeOverlay(index, nullptr);
        if (resumeSetAttributes) ki_resume_scheduler(index, kKISchedSetAttributes);
        if (merged) ContentIndexDeleteIndex(merged, true);
        if (remapping) TSRelease(remapping);
        ki_merge_set_flags(index, false, false);
        return nullptr;
    };
    if (!merged) return fail(false);
    step("temporaries");
    ki_ci_adopt(index, merged);
    // Saved before the install, since documents that still refer to old ids need the remapping
    // once the sources are gone.
    if (remapping && !save_remapping(index, remapping)) return fail(false);
    if (vacuum)
        KI_CHECK(__FILE__, index->workqueues.queues[kKIQueueDefer],
                 "ref->workqueues.queues[KI_DEFER_QUEUE_IDX]");
    ki_merge_deactivate(index);
    // From here to the end of the install no Set Attributes work runs, so deletes carried over
    // next stay complete.
    ki_suspend_scheduler(index, kKISchedSetAttributes);
    ki_merge_reactivate(index);
    check_both(index);
    // Items deleted in the sources while the merge was running are deleted in the merged index
    // too; otherwise they would come back with the install.
    if (!ContentIndexMergeDeletes(merged, remapping, sources.data(), TSIndex(count)))
        return fail(true);

    ki_merge_deactivate(index);
    ki_suspend_scheduler(index, kKISchedFlush);
    // Queries are stopped as well, since the list, the files and their names change under them.
    // Set Attributes and Flush are already held at this point.
    for (int slot = kKISchedThrottledIndexQuery; slot <= kKISchedFastIndexQuery; ++slot)
        ki_suspend_scheduler(index, slot);
    ki_merge_reactivate(index);
    ContentIndexList *current = ki_list_load(place);
    // The current list is copied afresh because indexes may have been added since the merge began.
    // The sources are found again by the anchor's id, not by the old position.
    ContentIndexList *list = ki_list_copy(current);
    KI_ASSERT(list, "indexSet");
    start = FindIndexes(anchor, list);
    KI_CHECK(__FILE__, start < list->count && ContentIndexGetId(list->items[start]) == anchor,
             "ContentIndexGetId(oldIndexSet->index[start])==anchor");
    const int32_t oldCurrent = list->writable;
    // The new list first, in memory; the moves are named, its record is staged, the files move,
    // and the record is committed last: a crash before the staging keeps the old lists, one after
    // it the new, the open finishing the moves (ki_take_up_staged_index_state).
    const ki_list_install install{live, start, count, list->count, temp};
    std::vector<ContentIndexRef> retired(list->items + start, list->items + start + count);
    list->items[start] = merged;
    // Closes the gap behind the merged index. With start 2, count 3 and a list of 7, the merged
    // index takes slot 2, slots 5 and 6 move to 3 and 4, the last two slots are cleared and the
    // count becomes 5.
    for (uint32_t i = start + count; i < list->count; ++i)
        list->items[i - (count - 1)] = list->items[i];
    for (uint32_t i = list->count - (count - 1); i < list->count; ++i) list->items[i] = nullptr;
    list->count -= count - 1;
    // A writable index behind the range moves down with its slot: in a list of 7 with start 2 and
    // count 3, position 6 becomes 4. One that was among the sources after the first has no slot
    // left, so the list has no writable index.
    if (oldCurrent >= 0 && uint32_t(oldCurrent) > start) {
        list->writable =
            uint32_t(oldCurrent) < start + count ? -1 : oldCurrent - int32_t(count - 1);
    }
    if (!live && (!current || current->writable < 0)) list->writable = -1;
    check_current(list, live ? "live" : "scan");
    bool staged = ki_begin_list_install(index, install) == 0;
    if (staged) step("install-intent");
    // The staged record needs both sets: the new list for the side being merged and the installed
    // list for the other.
    staged = staged && ki_stage_index_state(index, live ? ki_list_load(&index->syncSet) : list,
                                            live ? list : ki_list_load(&index->liveSet)) == 0;
    if (!staged) {
        // Nothing moved: the sources stay.
        ki_end_list_install(index);
        ContentIndexListFree(list);
        // Flush and queries must run again before fail, because mergeOverlay inside it waits for
        // barriers on their queues. Set Attributes stays held and is given back by fail.
        for (int slot = kKISchedFastIndexQuery; slot >= kKISchedThrottledIndexQuery; --slot)
            ki_resume_scheduler(index, slot);
        ki_resume_scheduler(index, kKISchedFlush);
        return fail(true);
    }
    for (ContentIndexRef source : retired) {
        // The files go now, while the object itself is left to the shutdown queue.
        ContentIndexDeleteIndex(source, false);
        if (ki_workqueue *shutdown = index->workqueues.queues[kKIQueueShutdown])
            ki_enqueue_work(shutdown, ki_freeIndex, source);
        step("install-source");
    }
    if (remapping) {
        KIMutexLock lock(index->remappingLock);
        // The index keeps a reference of its own, as the one held by this merge is released at the
        // end. From here on the checks in KIMaint see a pending remapping and wait.
        TSRetain(remapping);
        index->remappings.push_back(remapping);
    }
    ki_note_list_install(index, install, 1);  // every source gone
    // Followers are renamed in ascending order, so each target name is already free. With start 2
    // and count 3, the index with prefix 5 becomes 3 and then 6 becomes 4, after the sources that
    // held 3 and 4 are gone.
    for (uint32_t i = start + 1; i < list->count; ++i) {
        // The progress note precedes each rename after the first, whose note was made before the
        // loop. An interrupted install can thus tell how far the moves had come.
        if (count > 1 && i > start + 1) ki_note_list_install(index, install, i - start);
        const std::string p = prefix_of(pattern, i);
        (void)ContentIndexChangePrefix(list->items[i], p.c_str());
        step("install-follower");
    }
    const std::string mergedPrefix = prefix_of(pattern, start);
    (void)ContentIndexChangePrefix(merged, mergedPrefix.c_str());
    step("install-merged");
    // Done before the swap, so that readers who find the merged index in the list already see the
    // recorded moves through the overlay.
    coverMergedByOverlay(index, merged);
    KI_CHECK(__FILE__, ki_swapIndexSet(index, current, list, place, false),
             "ki_swapIndexSet(ref, oldIndexSet, indexSet, indexSetPtr,1)");
    index->setGeneration.fetch_add(1);
    ki_clamp_meta_counts(index);
    (void)ki_commit_index_state(index);
    ki_end_list_install(index);
    step("install");
    // Follows the swap, so the held updates meet the merged index and not its sources. It also
    // clears the deferring flag, which lets the sync below detach the journals.
    if (vacuum) handleDeferQueue(index);
    if (remapping) ki_merge_sync(index);
    check_both(index);
    for (int slot = kKISchedFastIndexQuery; slot >= kKISchedThrottledIndexQuery; --slot)
        ki_resume_scheduler(index, slot);
    ki_resume_scheduler(index, kKISchedFlush);
    step("replay-moves");
    // Set Attributes is still suspended, so no move can slip in between the install and the
    // replay. Flush and the query schedulers were resumed just above because the replay waits on
    // their queues.
    mergeOverlay(index, merged);
    ki_resume_scheduler(index, kKISchedSetAttributes);
    // Stored document ids are brought in line with the merged index after the schedulers are
    // running again. The reference of this merge is dropped here; the one in index->remappings
    // remains.
    if (remapping) {
        if (ki_remap_ctx *c = ki_remap_ctx_create(index, merged, remapping))
            ki_remapForIndex(c, false);
        TSRelease(remapping);
    }
    ki_merge_set_flags(index, false, false);
    return merged;
}

// Merges count indexes from the anchor on, in one step or in parts. The copy belongs to the
// caller, while a list fetched here after the parts were merged is freed here. Null means that
// nothing was installed by the last step, though parts merged before it stay in place.
ContentIndexRef OuterMerge(KIRef index, uint32_t anchor, uint32_t count, ContentIndexList **place,
                           ContentIndexList *old, ContentIndexList *copy, const char *pattern,
                           bool vacuum, bool live) {
    kiLogInfo(LOG_GENERAL, "Outer Merge - count:%d live:%s %s", int(count), live ? "true" : "false",
              vacuum ? "vacuum" : "");
    if (vacuum)
        KI_CHECK(__FILE__, index->workqueues.queues[kKIQueueDefer],
                 "ref->workqueues.queues[KI_DEFER_QUEUE_IDX]");
    uint32_t start = anchor ? FindIndexes(anchor, copy) : 0;
    if (start + count > copy->count || count == 0) return nullptr;
    uint64_t freeBytes = 0, reserve = 0;
    if (!ki_merge_free_space(index, &freeBytes, &reserve)) return nullptr;
    const uint64_t used = used_size(index, copy->items + start, count);
    // Just the reserve is tested here. If there is room for the reserve but not for the full size
    // as well, the range is split instead of refused.
    if (freeBytes < reserve) {
        kiLogWarning(LOG_GENERAL, "Merge canceled - low disk space (%lld %lld %lld)",
                     (long long)used, (long long)freeBytes, (long long)reserve);
        return nullptr;
    }
    uint32_t sources = count;
    ContentIndexList *work = copy;
    ContentIndexList *fresh = nullptr;
    // One step is taken for up to 8 indexes with enough space, or for a single one. Otherwise the
    // range is halved, rounding up: 9 gives parts of 5 and 4, and 20 gives two of 10 that are each
    // split again by the recursion.
    if (!((count <= 8 && freeBytes >= reserve + used) || count < 2)) {
        kiLogInfo(LOG_GENERAL, "used:%lld, free:%lld", (long long)used, (long long)freeBytes);
        const uint32_t half = (count + 1) / 2;
        uint32_t remaining = count, parts = 0;
        while (remaining > 0) {
            const uint32_t take = std::min(half, remaining);
            // The list is read again for each part, because the previous part replaced several
            // entries with one and other threads may have added indexes meanwhile.
            ContentIndexList *now = ki_list_copy(ki_list_load(place));
            const uint32_t moved = anchor ? FindIndexes(anchor, now) : 0;
            if (moved != start)
                kiLogDebug(LOG_GENERAL,
                           "cindex was added during merge, old start %d new start: %d cindex "
                           "count:%d",
                           int(start), int(moved), int(now->count));
            start = moved;
            const uint32_t from = start + parts + remaining - take;
            // Parts are merged without vacuum: the defer queue and the remapping belong to the
            // final merge alone.
            ContentIndexRef part = from < now->count
                                       ? OuterMerge(index, ContentIndexGetId(now->items[from]),
                                                    take, place, old, now, pattern, false, live)
                                       : nullptr;
            ContentIndexListFree(now);
            // Parts merged earlier stay installed, as each one is a complete merge of its own.
            if (!part) {
                kiLogError(LOG_GENERAL, "Merging failed");
                return nullptr;
            }
            remaining -= take;
            parts++;
        }
        // The parts changed the list, so the final merge works on a new copy and takes one source
        // for each part.
        fresh = ki_list_copy(ki_list_load(place));
        work = fresh;
        start = anchor ? FindIndexes(anchor, work) : 0;
        sources = parts;
        if (sources < 2) {
            ContentIndexRef only = start < work->count ? work->items[start] : nullptr;
            ContentIndexListFree(fresh);
            return only;
        }
    }
    ContentIndexRef merged =
        InnerMerge(index, start, sources, place, old, work, pattern, vacuum, live);
    if (merged && !ki_merge_stop_requested(index)) _checkIndexSet(index, ki_list_load(place));
    // InnerMerge retired the queue during the install, so a slot still filled would mean that
    // updates are held with no one left to release them.
    if (vacuum && merged)
        KI_CHECK(__FILE__, !index->workqueues.queues[kKIQueueDefer],
                 "!ref->workqueues.queues[KI_DEFER_QUEUE_IDX]");
    ContentIndexListFree(fresh);
    return merged;
}

// Rewrites a single index through the same path as a merge of many, with a count of 1 and no
// vacuum. The list copy is freed here, and the working directory is switched for the call because
// the file prefixes are relative names.
ContentIndexRef ki_mergeOneIndex(KIRef index, ContentIndexRef ci, bool live) {
    int saved = -1;
    if (!setDir(index->dirFd, &saved)) return nullptr;
    ContentIndexList **place = ki_list_place(index, live);
    ContentIndexList *old = ki_list_load(place);
    ContentIndexList *copy = ki_list_copy(old);
    ContentIndexRef merged = copy ? OuterMerge(index, ContentIndexGetId(ci), 1, place, old, copy,
                                               live ? "live.%d." : "%d.", false, live)
                                  : nullptr;
    ContentIndexListFree(copy);
    resetDir(saved);
    return merged;
}

// ---- The merge request ----

void ki_mergeIndex(void *context, Boolean canceled) {
    // Runs one queued merge request: freezes or transfers indexes if needed, fixes the range,
    // compacts it, sets up deferring for a vacuum, then merges pass by pass. The request is
    // finished through end, or queued again for a long run.
    auto *r = static_cast<ki_merge_request *>(context);
    KIRef index = r->index;
    if (canceled) return ki_merge_request_finish(r);
    // Set on the first run alone, so a request queued again reports the time since its first
    // start.
    if (!r->startTime) r->startTime = uint64_t(time(nullptr));
    disableProcMon();
    int saved = -1;
    if (!setDir(index->dirFd, &saved)) {
        enableProcMon();
        return ki_merge_request_finish(r);
    }
    // The same test keeps a requeued request from taking a second hold; a request that belongs to
    // a group takes none.
    if (!r->holdToken && !r->group)
        r->holdToken =
            ki_take_hold(index, "void ki_mergeIndex(struct ki_merge_request *, Boolean)");
    // Requires the defer queue to be gone, so each path that may have created it has to retire it
    // before calling this.
    auto end = [&]() {
        KI_CHECK(__FILE__, !index->workqueues.queues[kKIQueueDefer],
                 "!ref->workqueues.queues[KI_DEFER_QUEUE_IDX]");
        resetDir(saved);
        enableProcMon();
        ki_merge_request_finish(r);
    };
    // A merge of the sync set freezes its writable newest index first.
    if (!r->anchor && (r->conditional || !r->live)) {
        // Tries again with a newly loaded list when another thread replaced the set between the
        // load and the swap. Updates are disabled on the newest index after the swap has
        // succeeded, so an index still listed as writable is not frozen.
        for (;;) {
            ContentIndexList *sync = ki_list_load(&index->syncSet);
            if (!sync || sync->writable < 0) break;
            ContentIndexList *copy = ki_list_copy(sync);
            copy->writable = -1;
            if (replaceIndexSet(index, &index->syncSet, sync, copy)) {
                if (copy->count) ContentIndexDisableUpdates(copy->items[copy->count - 1]);
                break;
            }
        }
    }
    // A conditional request first transfers the live indexes and then covers the whole set,
    // whatever count it came with.
    if (r->conditional) {
        r->count = kKIMergeAll;
        if (!transfer_live_indexes(index)) return end();
    }
    ContentIndexList **place = ki_list_place(index, r->live);
    ContentIndexList *list = ki_list_load(place);
    _checkIndexSet(index, list);
    // Loaded again because _checkIndexSet may have replaced the list.
    list = ki_list_load(place);
    const uint32_t listCount = list ? list->count : 0;
    uint32_t start = 0, count = r->count;
    if (count == kKIMergeAll)
        count = listCount;
    else
        start = FindIndexes(r->anchor, list);
    // An empty range, or one that no longer fits the list, ends the request. A defer queue left in
    // the slot is retired first, as end requires.
    if (count == 0 || start + count > listCount) {
        if (index->workqueues.queues[kKIQueueDefer]) handleDeferQueue(index);
        return end();
    }
    ContentIndexList *copy = ki_list_copy(list);
    if (!r->live && count == listCount) copy->writable = -1;
    if (copy->writable >= 0 && uint32_t(copy->writable) >= start &&
        uint32_t(copy->writable) < start + count) {
        const uint32_t c = uint32_t(copy->writable);
        // A writable index at the front is stepped over, since it still takes updates: start 2 and
        // count 5 become start 3 and count 4.
        if (c == start) {
            count -= 1;
            start += 1;
        } else {
            count = c - start - 1;
        }
    }
    r->count = count;
    // The id of the first source is remembered, because positions lose their meaning as soon as
    // the list changes.
    if (r->anchor == 0 && start < copy->count) r->anchor = ContentIndexGetId(copy->items[start]);
    bool compacted = CompactIndexes(index, r, start, copy);
    // Compaction may have narrowed the request, so its count replaces the local one.
    count = r->count;
    if (r->vacuum && compacted && !index->workqueues.queues[kKIQueueDefer]) {
        if (start + count > copy->count) {
            compacted = false;
        } else if (count == 0) {
            kiLogError(LOG_GENERAL, "invalid range - size:%d start:%d count:%d", int(copy->count),
                       int(start), int(count));
            compacted = false;
        } else {
            // Deferring is switched on while Flush is stopped, and the queue is created while Set
            // Attributes and the queries are stopped too. An update is therefore handled fully
            // before the change or fully after it.
            ki_suspend_scheduler(index, kKISchedFlush);
            index->deferringUpdates.store(true);
            for (int slot : {kKISchedSetAttributes, kKISchedThrottledIndexQuery, kKISchedIndexQuery,
                             kKISchedFastIndexQuery})
                ki_suspend_scheduler(index, slot);
            kiLogInfo(LOG_GENERAL, "size:%d start:%d count:%d", int(copy->count), int(start),
                      int(count));
            _CreateDeferQueue(index, copy, start, count);
            // A live merge opens a new live index for incoming updates, so that the one used until
            // now can become a source.
            ContentIndexRef previous = r->live ? new_live_index(index, true, 0) : nullptr;
            for (int slot : {kKISchedFastIndexQuery, kKISchedIndexQuery,
                             kKISchedThrottledIndexQuery, kKISchedSetAttributes})
                ki_resume_scheduler(index, slot);
            ki_resume_scheduler(index, kKISchedFlush);
            if (previous) {
                ki_suspend_scheduler(index, kKISchedFlush);
                // Flush is held so that this sync does not run beside a queued one. Deferring is
                // on, so the journals stay attached.
                ki_merge_sync(index);
                ki_resume_scheduler(index, kKISchedFlush);
                ContentIndexListFree(copy);
                copy = ki_list_copy(ki_list_load(place));
                start = FindIndexes(r->anchor, copy);
                // Takes everything from start on except the new writable index at the end: a list
                // of 6 with start 1 gives 6 - 1 - 1 = 4. The range has changed, so it is compacted
                // again below.
                count = copy->count - start - (copy->writable >= 0 ? 1 : 0);
                r->count = count;
                compacted = CompactIndexes(index, r, start, copy);
                count = r->count;
            }
        }
    }
    if (!r->vacuum && index->workqueues.queues[kKIQueueDefer]) handleDeferQueue(index);
    ContentIndexRef merged = nullptr;
    const char *pattern = r->live ? "live.%d." : "%d.";
    if (compacted && count >= 2) {
        // Keep the range clear of writable indexes once more.
        if (copy->writable >= 0) {
            // The range is cut before the writable index, so start 2, count 5 and a writable index
            // at 5 leave 3. At the front nothing can be merged. The loop below applies the same
            // rule to the indexes' own state.
            const uint32_t c = uint32_t(copy->writable);
            if (c == start)
                count = 0;
            else if (c > start && c < start + count)
                count = c - start;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (ContentIndexWritable(copy->items[start + i])) {
                count = i;
                break;
            }
        // Begin and end callbacks bracket the passes; every way out of the loop is a break or its
        // condition, so the end is reached.
        call_slot(index, &KIIndexCallbacks::activityBegin);
        while (count >= 2) {
            ContentIndexList *now = ki_list_load(place);
            // Compares the entries themselves, not just their number, since one index may have
            // replaced another. On a difference the copy is renewed and the start found by the
            // anchor.
            if (now->count != copy->count ||
                !std::equal(now->items, now->items + now->count, copy->items)) {
                ContentIndexListFree(copy);
                copy = ki_list_copy(now);
                start = FindIndexes(r->anchor, copy);
                if (start >= copy->count) break;
            }
            const uint32_t endPos = start + count;
            if (endPos > copy->count) break;
            const uint32_t n = ki_merge_pass_run(copy, endPos, count);
            if (n < 1) break;
            if (r->vacuum && n != count)
                kiLogInfo(LOG_GENERAL, "mergeCount:%d != count:%d", int(count), int(n));
            const uint32_t preCount = copy->count;
            const uint32_t firstId = ContentIndexGetId(copy->items[start + count - n]);
            // Vacuum applies when the pass takes the whole remaining range, because the defer
            // queue covers the full range and is retired by that merge. A run of fewer than 2
            // leaves nothing to merge and ends the loop.
            ContentIndexRef result = n >= 2 ? OuterMerge(index, firstId, n, place, list, copy,
                                                         pattern, r->vacuum && n == count, r->live)
                                            : nullptr;
            if (!result) break;
            merged = result;
            ContentIndexListFree(copy);
            copy = ki_list_copy(ki_list_load(place));
            // After a pass over the whole range the anchor itself has been merged away, so the
            // result's id is used; otherwise the older part still starts with the anchor.
            start = n == count ? FindIndexes(ContentIndexGetId(result), copy)
                               : FindIndexes(r->anchor, copy);
            // The run of n has become one index: with 6 indexes and a run of 3, 4 remain for the
            // next pass. A run equal to count leaves 1 and ends the loop.
            count = count + 1 - n;
            KI_CHECK(__FILE__, start + count <= copy->count,
                     "start+count <= oldIndexSet->indexCount");
            KI_CHECK(__FILE__, copy->count + (n - 1) >= preCount,
                     "oldIndexSet->indexCount+(mergeCount-1) >= preCount");
            // A stop takes effect between passes, so the index installed by the last pass is kept
            // and reported as merged.
            if (ki_merge_stop_requested(index)) break;
        }
        call_slot(index, &KIIndexCallbacks::activityEnd);
    }
    // No install took place to retire the queue, so the held updates are released here. The call
    // does nothing if no queue was created.
    if (!merged && r->vacuum) handleDeferQueue(index);
    if (!merged) {
        ContentIndexListFree(copy);
        ki_message_trace_darkwake(r->traceInDarkWake != 0, index, "DarkMerge", ki_in_dark_wake(),
                                  ki_merge_reason_names[r->reason & 7], "Index merge in dark wake",
                                  double(uint64_t(time(nullptr)) - r->startTime));
        return end();
    }
    // A long run left behind is merged next.
    ContentIndexList *after = ki_list_load(place);
    const uint32_t at = FindIndexes(ContentIndexGetId(merged), after);
    ContentIndexListFree(copy);
    if (at < after->count && !ki_merge_stop_requested(index)) {
        const int32_t run =
            count_IndexSet(after, int32_t(at), int32_t(ContentIndexMergeCount(merged)));
        // The run ends at the merged index: at position 7 with a run of 5, the next merge starts
        // at 7 + 1 - 5 = 3. The same request is queued again with vacuum and conditional cleared,
        // keeping its hold and start time.
        if (run >= 5 && index->workqueues.queues[kKIQueueCompaction]) {
            r->anchor = ContentIndexGetId(after->items[at + 1 - uint32_t(run)]);
            r->count = uint32_t(run);
            r->vacuum = false;
            r->conditional = false;
            // The directory and the monitor count are given back here because end is not called:
            // it would finish the request that has just been reused. The next run takes both
            // again.
            resetDir(saved);
            enableProcMon();
            ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], ki_mergeIndex, r);
            return;
        }
    }
    ki_message_trace_darkwake(r->traceInDarkWake != 0, index, "DarkMerge", ki_in_dark_wake(),
                              ki_merge_reason_names[r->reason & 7], "Index merge in dark wake",
                              double(uint64_t(time(nullptr)) - r->startTime));
    end();
}
