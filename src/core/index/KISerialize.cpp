// Serialisation of an index, the scheduler dump and the disk-space relief.
//
// A serialisation request is shared by the waiting caller and the chain (two references); the
// last to let go frees it. The chain writes to its own duplicate of the caller's descriptor, and
// once the caller has given up waiting the chain writes nothing.
#include "core/index/KISerialize.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "base/KILog.h"
#include "base/KIMutex.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "common/streams/SerializedIndex.h"
#include "core/index/KIMaint.h"
#include "core/index/KIMerge.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace {

constexpr int kCompactionScheduler = 9;

// Asks the index's running merge to stop and waits on the merge condition until it has ended:
// true when one ran. The stop count stays raised (and the merge's cancel word set) only while
// someone waits.
bool stop_running_merge(KIRef index) {
    KIMutexLock lock(mergeMutex);
    if (!index->mergeRunning.load()) return false;
    // The cancel word first: a merge that sees the request must find its cancel word set.
    index->mergeCancel.set();
    index->mergeStopRequest.fetch_add(1);
    mergeCond.notify_all();
    while (index->mergeRunning.load()) mergeCond.wait(lock);
    if (index->mergeStopRequest.fetch_sub(1) == 1) index->mergeCancel.clear();
    return true;
}

struct SerializeRequest {
    KIRef index = nullptr;
    int fd = -1;  // the chain's own duplicate
    int result = 0;
    std::atomic<int> refs{2};
    KIMutex lock;
    KICondVar cond;
    bool done GUARDED_BY(lock) = false;
    bool abandoned GUARDED_BY(lock) = false;
};

void release(SerializeRequest *r) {
    if (r->refs.fetch_sub(1) != 1) return;
    if (r->fd >= 0) close(r->fd);
    delete r;
}

// The last step of the chain (or a cancelled one): result, done, the caller woken.
void finish(SerializeRequest *r, int result) {
    {
        KIMutexLock l(r->lock);
        r->result = result;
        r->done = true;
        r->cond.notify_all();
    }
    release(r);
}

bool abandoned(SerializeRequest *r) {
    KIMutexLock l(r->lock);
    return r->abandoned;
}

bool kept_name(const char *name) {
    if (name[0] == '.') return false;
    for (const char *word : {"index", "shadowIndex", "store", ".syn"})
        if (std::strstr(name, word)) return false;
    if (std::strncmp(name, "tmp", 3) == 0) {
        for (const char *kept : {"tmp.FrostVarnel", "tmp.Corvane", "tmp.Ferrow", "tmp.kestrum"})
            if (std::strcmp(name, kept) == 0) return true;
        return false;
    }
    return true;
}

void append(TSMutableArrayRef names, const char *name) {
    TSStringRef s = TSStringCreateWithCString(nullptr, name, kTSStringEncodingUTF8);
    if (!s) return;
    TSArrayAppendValue(names, s);
    TSRelease(s);
}

void ki_serialize_2(void *context, Boolean canceled) {
    auto *r = static_cast<SerializeRequest *>(context);
    KIRef index = r->index;
    if (canceled || abandoned(r)) return finish(r, kKICanceledError);
    if (ki_sync_ctx *sync = ki_sync_request_create(index)) {
        if (!index->deferringUpdates.load()) ki_sync_detach_journals(sync);
        syncIndex(sync, false);  // frees the request
    }
    TSMutableArrayRef names = ki_serialization_names(index);
    if (!names) return finish(r, EINVAL);
    int err =
        abandoned(r) ? kKICanceledError : ki_serialize(index->dirFd, names, r->fd, index->fileOps);
    TSRelease(names);
    finish(r, err);
}

void ki_serialize_1(void *context, Boolean canceled) {
    auto *r = static_cast<SerializeRequest *>(context);
    ki_workqueue *q = r->index->workqueues.queues[kKIQueueFlush];
    if (canceled || !q) return finish(r, kKICanceledError);
    ki_enqueue_work(q, ki_serialize_2, r);
}

void ki_serialize_0(void *context, Boolean canceled) {
    auto *r = static_cast<SerializeRequest *>(context);
    ki_workqueue *q = r->index->workqueues.queues[kKIQueueSetAttributes];
    if (canceled || !q) return finish(r, kKICanceledError);
    ki_enqueue_work(q, ki_serialize_1, r);
}

// Whether the calling thread runs a unit of one of the index's roots, which the chain needs.
bool inside_own_roots(KIRef index) {
    ki_work_scheduler *current = ki_scheduler_current_root();
    if (!current) return false;
    for (ki_work_scheduler *s : index->workqueues.schedulers)
        if (s && ki_scheduler_root(s) == current) return true;
    return false;
}

}  // namespace

TSMutableArrayRef ki_serialization_names(KIRef index) {
    char real[1024];
    if (index->dirFd < 0 || !faccurate_realpath(index->dirFd, real)) return nullptr;
    TSMutableArrayRef names = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    if (!names) return nullptr;
    DIR *d = open_listing(index->dirFd);
    while (dirent *e = d ? readdir(d) : nullptr) {
        struct stat st;
        if (fstatat(index->dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !kept_name(e->d_name)) continue;
        append(names, e->d_name);
    }
    if (d) closedir(d);
    append(names, "store.db");
    ki_maint_ops().file_names(names, &index->metaInfo, index->syncSet, index->liveSet);
    return names;
}

int ki_serialize_index(KIRef index, int fd, double timeoutSeconds) {
    ki_workqueue *hold = index->workqueues.queues[kKIQueueHold];
    ki_work_scheduler *compaction = index->workqueues.schedulers[kCompactionScheduler];
    if (!hold || !compaction || fd < 0) return EINVAL;
    if (inside_own_roots(index)) {
        kiLogError(LOG_SCHEDULER, "serialisation from a unit of the index's own queues refused");
        _ki_set_error_str("serialisation from a unit of the index's own queues");
        return EDEADLK;
    }
    auto *r = new (std::nothrow) SerializeRequest;
    if (!r) return ENOMEM;
    r->index = index;
    r->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (r->fd < 0) {
        const int err = errno;
        delete r;
        return err;
    }
    if (int err = ki_scheduler_suspend(compaction)) {
        close(r->fd);
        delete r;
        return err;
    }
    ki_enqueue_work(hold, ki_serialize_0, r);
    int result = ETIMEDOUT;
    {
        KIMutexLock l(r->lock);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(
                               timeoutSeconds > 0 ? timeoutSeconds : kKISerializeDefaultTimeout);
        while (!r->done && r->cond.wait_until(r->lock, until)) {
        }
        if (r->done)
            result = r->result;
        else
            r->abandoned = true;
    }
    ki_scheduler_resume(compaction, __FILE__, __LINE__);
    if (result == ETIMEDOUT)
        kiLogError(LOG_SCHEDULER, "serialisation did not end within %f seconds", timeoutSeconds);
    release(r);
    return result;
}

int ki_deserialize_index(int infd, int dirfd, KIFileOps ops) {
    // ki_deserialize keeps names inside dirfd and replaces an earlier restore's files without
    // following links.
    return ki_deserialize(infd, dirfd, ops);
}

TSStringRef ki_scheduler_copy_dump(KIRef index) {
    if (!index) return nullptr;
    TSMutableStringRef text = TSStringCreateMutable(nullptr, 0);
    if (!text) return nullptr;
    TSStringAppendCString(text, "Scheduler state:\n", kTSStringEncodingUTF8);
    TSStringAppendCString(text, "<<<<<<<<\n", kTSStringEncodingUTF8);
    // Set Attributes, Flush, Compaction, Fetch, Throttled Volume Query, Volume Query, Throttled
    // Index Query, Index Query, Fast Index Query.
    static constexpr int kOrder[] = {1, 0, 9, 6, 3, 5, 2, 7, 8};
    for (int slot : kOrder)
        if (ki_work_scheduler *s = index->workqueues.schedulers[slot]) ki_scheduler_dump(s, text);
    TSStringAppendCString(text, ">>>>>>>>\n", kTSStringEncodingUTF8);
    return text;
}

void ki_issue_scheduler_dump(KIRef index) {
    TSStringRef text = ki_scheduler_copy_dump(index);
    if (!text) return;
    kiLogError(LOG_SCHEDULER, "%@", text);
    TSRelease(text);
}

int ki_minimize_disk_space(KIRef index) {
    if (stop_running_merge(index)) return 1;
    ki_work_scheduler *compaction = index->workqueues.schedulers[kCompactionScheduler];
    const ki_content_index_ops &ops = ki_ci_ops();
    if (ops.list_count(index->liveSet) == 0 || !compaction) return 0;
    const bool suspended = ki_scheduler_suspend(compaction) == 0;
    ContentIndex *candidate = nullptr;
    uint64_t spanned = 0, deleted = 0;
    for (uint32_t n = ops.list_count(index->liveSet); n > 0; --n) {
        ContentIndex *ci = ops.list_at(index->liveSet, n - 1);
        if (!ci) continue;
        spanned += ops.ci_max_docid(ci) - ops.ci_base_docid(ci);
        if (ops.ci_merge_count(ci) > 1) continue;
        deleted += ops.ci_delete_count(ci);
        if (deleted > spanned / 2) candidate = ci;
    }
    if (suspended) ki_scheduler_resume(compaction, __FILE__, __LINE__);
    if (!candidate) return 0;
    ki_recycleForBadIndex(index, candidate, "low disk space");
    return -1;
}
