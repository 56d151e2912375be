// Shutdown of one index and of all indexes of a spindle. The Shutdown scheduler is never stopped:
// from the moment the other schedulers are stopped and waited for, nothing of the index runs but
// the Shutdown queue, so the close sync owns the stores and content indexes.
#include "core/index/KIShutdown.h"

#include "core/index/KIMerge.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIJournal.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "store/datastore/DBInterface.h"

namespace ki::testing {
// Goes up by one for each flush_phase call that was given a reported file, even when its directory
// descriptor is negative and no syncfs was made. One bulk shutdown adds at most two: one after the
// sync phase, one after the commit phase.
std::atomic<int> gBulkFullFlushes{0};
}

namespace {

// Allocated by ki_shutdown_index and owned by ki_shutdown from then on, which deletes it after the
// callback has returned.
struct ShutdownRequest {
    KIRef index;
    void *context;
    KIShutdownCallback callback;
};

// Steady time, so a change of the wall clock can't distort the logged durations. Only differences
// between two calls mean anything.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Returns either the caller's buffer or a literal, so the result must not be written to or kept
// longer than the buffer. Once close_descriptors has set dirFd to -1 the answer is "?".
const char *index_path(KIRef index, char *buffer) {
    return index->dirFd >= 0 && faccurate_realpath(index->dirFd, buffer) ? buffer : "?";
}

void for_each_content_index(KIRef index, void (*f)(ContentIndexRef)) {
    // A merge may still install a list until the schedulers stop: the lists are loaded as it
    // swaps them.
    for (ContentIndexList *list : {ki_list_load(&index->syncSet), ki_list_load(&index->liveSet)})
        for (uint32_t i = 0; list && i < list->count; ++i) f(list->items[i]);
}

// Raises the threads running throttled work so that it ends quickly.
void raise_threads(KIRef index) {
    static constexpr int kSlots[] = {0, 3, 9, 1, 4};  // Flush, Throttled Volume Query, Compaction,
                                                      // Set Attributes, Preheat
    for (int slot : kSlots)
        if (ki_work_scheduler *s = index->workqueues.schedulers[slot])
            ki_scheduler_thread_normal_priority(ki_scheduler_thread(s));
}

// Stops schedulers 11 down to 0 and waits for what runs in them, then drains the work queues
// (their units run with canceled set). The queues stay in their slots: the close frees them.
void stop_schedulers(KIRef index, double start, bool keepShutdownQueue) {
    // Without built work queues there are no schedulers to stop, and the host closures are left
    // alone too.
    if (!index->workqueuesBuilt) return;
    ki_host_closures_close(index);  // a closure the host runs later finds nothing to queue
    ki_workqueues &wq = index->workqueues;
    // One group collects the stop of every scheduler, so they wind down side by side and a single
    // wait covers them all.
    ki_dispatch_group_t group = ki_dispatch_group_create();
    for (int slot = 11; slot >= 0; --slot)
        if (wq.schedulers[slot]) ki_scheduler_stop(wq.schedulers[slot], group);
    // The wait below has no timeout, so a preheat root still suspended on its token is resumed
    // first; otherwise it could hold the wait up.
    awakenPreheat(index);
    (void)ki_dispatch_group_wait(group, KI_DISPATCH_TIME_FOREVER);
    ki_dispatch_release(group);
    char path[1024];
    kiLogInfo(LOG_GENERAL, "Shedulers stopped for %s after %f seconds.", index_path(index, path),
              now_seconds() - start);
    // With keepShutdownQueue the loop ends one slot before kKIQueueShutdown and that queue isn't
    // drained. The bulk path passes true, the single-index path false.
    const int last = keepShutdownQueue ? kKIQueueShutdown - 1 : kKIQueueShutdown;
    for (int slot = 0; slot <= last; ++slot)
        if (wq.queues[slot]) ki_workqueue_drain(wq.queues[slot]);
}

// Call it with the index directory as the working directory, as both callers do between setDir and
// resetDir, and after the schedulers have stopped.
void store_shutdown_metadata(KIRef index) {
    ki_sync_store_metadata(index);
    if (index->legacy_ci() && index->store) {
        const int32_t now = int32_t(time(nullptr));
        TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &now);
        ki_set_property(index, TSSTR("database.shutdowntime"), n, true, true);
        TSRelease(n);
    }
}

void close_descriptors(KIRef index) {
    const int dir = index->dirFd, volume = index->volumeFd;
    // The fields are cleared before the descriptors are closed, so a later reader finds -1 and not
    // a number the system may already have given to another file.
    index->dirFd = index->volumeFd = -1;
    if (dir >= 0) close(dir);
    if (volume >= 0) close(volume);
}

// Runs on the Shutdown queue, or directly from ki_shutdown_index when nothing could be queued. The
// canceled flag is ignored, so a canceled unit still shuts the index down and answers its
// callback.
void ki_shutdown(void *context, Boolean) {
    auto *request = static_cast<ShutdownRequest *>(context);
    kiLogInfo(LOG_SCHEDULER, "Shutdown started");
    const double start = now_seconds();
    KIRef index = request->index;
    // Stays -1 for a null index or one already shut down; the callback then gets -1 and nothing is
    // closed.
    int result = -1;
    if (index && !index->shutdownDone.load()) {
        _KIShutdownIndex(index);
        // Marked before the callback runs, so a callback that calls ki_wait_shutdown_done returns
        // at once.
        ki_mark_shutdown_done(index);
        result = 0;
    }
    if (request->callback) request->callback(request->context, result);
    delete request;
    kiLogInfo(LOG_SCHEDULER, "Shutdown ended after %f seconds", now_seconds() - start);
}

}  // namespace

// May be called repeatedly: ki_shutdown_index calls it and stop_schedulers calls it again. Once
// the token has been swapped for null, later calls do nothing.
void awakenPreheat(KIRef index) {
    ki_scheduler_token_t token = index->workqueues.preheatToken;
    if (!token) return;
    // Only the party that swaps it out resumes the root.
    if (__atomic_compare_exchange_n(&index->workqueues.preheatToken, &token, nullptr, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        ki_scheduler_resume_with_token(token);
}

void ki_mark_shutdown_done(KIRef index) {
    KIMutexLock lock(index->shutdownLock);
    // Set under the lock, so a waiter that has just seen 0 can't miss the notification before it
    // starts to wait.
    index->shutdownDone.store(1);
    index->shutdownCond.notify_all();
}

// Returns at once when the index is already done. It doesn't start a shutdown itself, so without
// one under way it blocks.
void ki_wait_shutdown_done(KIRef index) {
    KIMutexLock lock(index->shutdownLock);
    while (!index->shutdownDone.load()) index->shutdownCond.wait(lock);
}

void ki_shutdown_index(KIRef index, KIShutdownCallback callback, void *context) {
    // The exchange comes last, so an invalid or finished index isn't flagged. Of several callers
    // only the first sees false and goes on; the others get -1 at once, possibly while the first
    // shutdown is still running.
    if (!ki_valid_index(index) || index->shutdownDone.load() ||
        index->shuttingDown.exchange(true)) {
        if (callback) callback(context, -1);
        return;
    }
    ki_request_merge_stop(index);
    ki_workqueue *shutdownQueue =
        index->workqueuesBuilt ? index->workqueues.queues[kKIQueueShutdown] : nullptr;
    // shuttingDown is already set here, so no later call would take over. A failed allocation must
    // therefore still end in a complete shutdown, which the branch below does on the calling
    // thread.
    auto *request = new (std::nothrow) ShutdownRequest{index, context, callback};
    if (!shutdownQueue || !request) {
        // No queue to run on: the shutdown runs here.
        if (request) {
            ki_shutdown(request, false);
        } else {
            _KIShutdownIndex(index);
            ki_mark_shutdown_done(index);
            if (callback) callback(context, 0);
        }
        return;
    }
    // This only marks the schedulers; the real stop and the wait for running work happen later in
    // stop_schedulers.
    for (int slot = 0; slot <= 11; ++slot)
        if (ki_work_scheduler *s = index->workqueues.schedulers[slot]) ki_scheduler_set_stopped(s);
    awakenPreheat(index);
    ki_enqueue_work(shutdownQueue, ki_shutdown, request);
}

// The order matters: announce the closing, stop all work, close the stores and content indexes,
// then journals and descriptors. It doesn't set shutdownDone; callers do that through
// ki_mark_shutdown_done.
void _KIShutdownIndex(KIRef index) {
    char path[1024];
    const double start = now_seconds();
    kiLogInfo(LOG_GENERAL, "Index shut down starting for index at %s.", index_path(index, path));
    ki_request_merge_stop(index);
    for_each_content_index(index, ContentIndexClosing);
    raise_threads(index);
    stop_schedulers(index, start, false);
    // Plain reads are enough now: with the schedulers stopped, no merge swaps the lists any more.
    const bool hasLists =
        (index->syncSet && index->syncSet->count) || (index->liveSet && index->liveSet->count);
    if (index->store || hasLists) {
        // The flag is only ever raised here, so a value set earlier also makes keep true.
        if (CIProcessIsTerminating()) index->terminating.store(1);
        const bool keep = index->terminating.load() != 0;
        // Lives on this stack frame while the callbacks point to it, so it has to outlast the
        // close call below.
        ki_sync_callback_ctx cctx = ki_sync_context_close(index);
        const CISyncCallbacks callbacks =
            index->store ? ki_sync_callbacks(&cctx) : CISyncCallbacks{};
        KIMutexLock lock(index->syncLock);
        int saved = -1;
        if (index->dirFd >= 0 && setDir(index->dirFd, &saved)) {
            store_shutdown_metadata(index);
            ContentIndexCloseIndexBulk(&index->metaInfo, index->syncSet, index->liveSet,
                                       index->cancel, keep, callbacks);
            CIMetaInfoClose(&index->metaInfo);
            resetDir(saved);
        } else {
            kiLogError(LOG_GENERAL, "setDir error %d (%s)", errno, index_path(index, path));
            // Without the index directory the lists are still closed, but with no meta info and
            // empty callbacks, and no shutdown metadata is stored.
            ContentIndexCloseIndexBulk(nullptr, index->syncSet, index->liveSet, index->cancel, keep,
                                       CISyncCallbacks{});
            CIMetaInfoClose(&index->metaInfo);
        }
        kiLogInfo(LOG_GENERAL, "Index closed for %s after %f seconds.", path,
                  now_seconds() - start);
    }
    ki_journals_close(index);  // before the directory their file objects name
    close_descriptors(index);
    kiLogInfo(LOG_GENERAL, "Index shut down finished for index at %s after %f seconds.", path,
              now_seconds() - start);
}

// ---- Process termination ----

namespace {

// One index's state across the phases. A null context means there was nothing to close or its
// directory couldn't be entered, and each phase skips the entry.
struct BulkEntry {
    KIRef index;
    ki_sync_callback_ctx *callbacks = nullptr;  // heap: the context outlives the set-up loop
    CISyncContextPtr context = nullptr;
    CIDocCounts counts{};
};

// One full flush of the disk for a phase: this platform's per-file flush covers one file, so the
// whole file system of the index directory is flushed instead.
void flush_phase(int dirfd, fd_ptr *reported) {
    // Null means no index reported a file in this phase, so there is nothing to flush. The pointer
    // is only tested, not followed.
    if (!reported) return;
    if (dirfd >= 0) (void)syncfs(dirfd);
    ki::testing::gBulkFullFlushes.fetch_add(1);
}

// The spindle number travels in the context pointer itself, so there is nothing to free. A
// canceled run leaves the indexes untaken.
void ki_spindle_shutdown(void *context, Boolean canceled) {
    const uint32_t spindle = uint32_t(reinterpret_cast<uintptr_t>(context));
    if (canceled) return;
    std::vector<KIRef> indexes = ki_take_spindle_indexes(spindle);
    if (!indexes.empty()) _KIShutdownIndexBulk(indexes.data(), indexes.size());
}

}  // namespace

// Closes all indexes of one spindle in shared phases: sync all, flush, commit all data, flush,
// then write all headers. With three indexes that makes at most two full flushes instead of two
// per index. Headers come last so that they follow the flushed data.
void _KIShutdownIndexBulk(KIRef *indexes, size_t count) {
    if (count == 0) return;
    const uint32_t spindle = indexes[0]->indexSpindleId;
    const double start = now_seconds();
    kiLogInfo(LOG_STATE, "shut down starting for spindle:%d count:%d", int(spindle), int(count));
    std::vector<BulkEntry> entries;
    int flushDir = -1;
    for (size_t i = 0; i < count; ++i) {
        KIRef index = indexes[i];
        KI_ASSERT(index->indexSpindleId == spindle,
                  "indexSpindleId==ki_indices[0]->indexSpindleId");
        // A read-only index gets no entry and isn't stopped or closed here, yet the last loop
        // marks it done with the others.
        if (index->metaInfo.readOnly) continue;
        char path[1024];
        kiLogInfo(LOG_GENERAL, "Index shut down starting for index at %s.",
                  index_path(index, path));
        // From here on ki_shutdown_index turns callers away with -1 for this index.
        index->shuttingDown.store(true);
        ki_request_merge_stop(index);
        for_each_content_index(index, ContentIndexClosing);
        raise_threads(index);
        stop_schedulers(index, start, true);
        index->terminating.store(1);
        BulkEntry e{index};
        const bool hasLists =
            (index->syncSet && index->syncSet->count) || (index->liveSet && index->liveSet->count);
        int saved = -1;
        if ((index->store || hasLists) && index->dirFd >= 0 && setDir(index->dirFd, &saved)) {
            store_shutdown_metadata(index);
            resetDir(saved);
            e.callbacks = new ki_sync_callback_ctx(ki_sync_context_close(index));
            const CISyncCallbacks callbacks =
                index->store ? ki_sync_callbacks(e.callbacks) : CISyncCallbacks{};
            e.context = ContentIndexCloseContextCreate(&index->metaInfo, index->syncSet,
                                                       index->liveSet, index->cancel, 1, callbacks);
            // The first directory that could be entered stands for the whole spindle in both
            // flushes.
            if (flushDir < 0) flushDir = index->dirFd;
        } else if (index->store || hasLists) {
            kiLogError(LOG_GENERAL, "setDir error %d (%s)", errno, path);
        }
        kiLogInfo(LOG_GENERAL, "Index closed for %s after %f seconds.", path,
                  now_seconds() - start);
        entries.push_back(e);
    }
    kiLogInfo(LOG_STATE, "shutdown setup complete for spindle:%d after %f seconds.", int(spindle),
              now_seconds() - start);

    // The sync callbacks switch no directory: each phase runs with the index's own as the
    // thread's working directory, as its relative file operations expect.
    auto each = [&](auto &&step) {
        for (BulkEntry &e : entries) {
            if (!e.context) continue;
            int saved = -1;
            const bool entered = setDir(e.index->dirFd, &saved);
            step(e);
            if (entered) resetDir(saved);
        }
    };
    fd_ptr *reported = nullptr;
    ki_index_crash_point("bulk: sync phase");
    each([&](BulkEntry &e) {
        fd_ptr *file = nullptr;
        (void)ContentIndexSyncContextSync(e.context, &file);
        // Keeps the first file any index reported; for the flush it only matters whether there was
        // one.
        if (!reported) reported = file;
    });
    kiLogInfo(LOG_STATE, "shutdown sync complete for spindle:%d after %f seconds.", int(spindle),
              now_seconds() - start);
    if (reported) {
        flush_phase(flushDir, reported);
        kiLogNormal(LOG_STATE, "shutdown sync-fsync for spindle:%d after %f seconds.", int(spindle),
                    now_seconds() - start);
    }
    // Reset so that a file from the sync phase can't trigger the flush after the commit phase.
    reported = nullptr;
    ki_index_crash_point("bulk: commit phase");
    each([&](BulkEntry &e) {
        fd_ptr *file = nullptr;
        (void)ContentIndexSyncContextCommitData(e.context, &file, &e.counts);
        if (!reported) reported = file;
    });
    kiLogInfo(LOG_STATE, "shutdown commit data complete for spindle:%d after %f seconds.",
              int(spindle), now_seconds() - start);
    flush_phase(flushDir, reported);
    kiLogInfo(LOG_STATE, "shutdown commit-fsync for spindle:%d after %f seconds.", int(spindle),
              now_seconds() - start);
    ki_index_crash_point("bulk: header phase");
    each([&](BulkEntry &e) { ContentIndexSyncContextCommitHeader(e.context); });
    ki_index_crash_point("bulk: done");
    kiLogInfo(LOG_STATE, "shutdown commit header complete for spindle:%d after %f seconds.",
              int(spindle), now_seconds() - start);
    // The context goes before the callback data it was created with.
    for (BulkEntry &e : entries) {
        if (e.context) ContentIndexSyncContextDestroy(e.context);
        delete e.callbacks;
    }
    kiLogInfo(LOG_STATE, "shut down complete for spindle:%d after %f seconds.", int(spindle),
              now_seconds() - start);
    // Done only after every header is committed, so threads in ki_wait_shutdown_done aren't
    // released while any index of the batch is still being written.
    for (size_t i = 0; i < count; ++i) ki_mark_shutdown_done(indexes[i]);
    kiLogInfo(LOG_STATE, "shut down complete for spindle:%d after %f seconds.", int(spindle),
              now_seconds() - start);
}

// Queues one unit per spindle and returns without waiting for them. Each copied root is released
// here, even when no queue could be made for it.
void ki_process_terminating() {
    CIProcessTerminating();
    // The queues live until the process exits: the work they carry ends the indexes of a spindle.
    for (auto &[spindle, root] : ki_copy_spindle_roots(0)) {
        ki_workqueue *q = ki_create_child_queue(root, 0);
        if (q)
            ki_enqueue_work(q, ki_spindle_shutdown,
                            reinterpret_cast<void *>(uintptr_t(uint32_t(spindle))));
        ki_scheduler_release(root);
    }
}

// A work function that ignores the canceled flag, so a drained unit still closes its content
// index.
void ki_freeIndex(void *contentIndex, Boolean) {
    if (contentIndex) _ContentIndexClose(static_cast<ContentIndexRef>(contentIndex));
}
