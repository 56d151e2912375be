// The text-cache clean-up: walks "Cache" (three levels of four-hex-digit directories holding
// "<oid>.txt" files) one depth-4 directory per run on the Compaction queue, deleting the files of
// items whose files are gone and the directories left empty. Temporary ".tmp" files of writes in
// flight are never touched, and nothing is deleted while the volume root does not resolve.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIMaint.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/fsi/fsi.h"

namespace {

constexpr int kLevels = 5;  // the walk's root (0) to the files (4)

struct CacheCleanup {
    KIRef index = nullptr;
    FSI *walk = nullptr;
    int entries[kLevels + 1] = {};  // entries seen in the open directory of each level
    bool skipped[kLevels + 1] = {};
    bool volumeResolves = false;
};

void close_walk(CacheCleanup *c) {
    if (c->walk) fsi_close(c->walk);
    c->walk = nullptr;
}

bool volume_root_resolves(KIRef index) {
    char path[kKIPersistentIDStorePathSize];
    struct stat st;
    return index->psid && ki::psid_store_real_path(index->psid, 2, path, nullptr) &&
           stat(path, &st) == 0;
}

void cache_file(CacheCleanup *c, FSIENT *e) {
    const char *name = e->name;
    char *rest = nullptr;
    errno = 0;
    const unsigned long long oid = strtoull(name, &rest, 0);
    if (oid == 0 || errno != 0 || rest == name || std::strcmp(rest, ".tmp") == 0) return;
    if (!c->volumeResolves) return;
    // Gone: its known path names nothing, or (where the store forgets a deleted file's path)
    // the store itself confirms it missing.
    char path[kKIPersistentIDStorePathSize];
    struct stat st;
    if (ki::psid_store_fast_path(c->index->psid, oid_t(oid), path, nullptr)) {
        if (stat(path, &st) == 0 || errno != ENOENT) return;
    } else if (!ki_item_confirmed_gone(c->index, oid)) {
        return;
    }
    kiLogInfo(LOG_GENERAL, "deleting stale cache file%s", e->path);
    if (unlink(e->path) == 0) c->entries[e->level - 1]--;
}

int visit(FSI *walk, FSIENT *e, void *context, int error, void *) {
    auto *c = static_cast<CacheCleanup *>(context);
    if (error || ki_canceled(c->index->cancel)) return kFSIStop;
    const int level = e->level;
    if (level < 0 || level > kLevels) return kFSISkipSubtree;
    if (e->visit != kFSIVisitLeave && level > 0) c->entries[level - 1]++;
    switch (e->visit) {
        case kFSIVisitEnter:
            c->entries[level] = 0;
            c->skipped[level] = level > 0 && (level > 3 || e->namelen != 4);
            return c->skipped[level] ? kFSISkipSubtree : kFSIContinue;
        case kFSIVisitFile:
            if (level == 4) cache_file(c, e);
            return kFSIContinue;
        case kFSIVisitLeave:
            if (level >= 1 && !c->skipped[level] && c->entries[level] == 0) {
                kiLogInfo(LOG_GENERAL, "deleting stale cache folder%s", e->path);
                if (rmdir(e->path) == 0) c->entries[level - 1]--;
            }
            if (level == 3) fsi_suspend(walk);
            return kFSIContinue;
        default:
            return kFSIContinue;
    }
}

void ki_cacheCleanup(void *context, Boolean canceled) {
    auto *c = static_cast<CacheCleanup *>(context);
    KIRef index = c->index;
    if (canceled) {
        close_walk(c);
        delete c;
        return;
    }
    if (!c->walk) {
        char real[1024];
        if (index->dirFd < 0 || !faccurate_realpath(index->dirFd, real)) {
            delete c;
            return;
        }
        const std::string root = std::string(real) + "/Cache";
        c->walk = fsi_create_walk(root.c_str(), nullptr, 0, 0);  // names are all it needs
        if (!c->walk) {
            delete c;
            return;
        }
        c->volumeResolves = volume_root_resolves(index);
    }
    if (!ki_canceled(index->cancel)) {
        (void)fsi_iterate_f(c->walk, c, visit);
        if (fsi_is_suspended(c->walk)) {
            if (ki_workqueue *q = index->workqueues.queues[kKIQueueCompaction]) {
                ki_enqueue_work(q, ki_cacheCleanup, c);
                return;
            }
        }
    }
    close_walk(c);
    delete c;
}

}  // namespace

void ki_issue_cache_cleanup(KIRef index) {
    ki_workqueue *q = index->workqueues.queues[kKIQueueCompaction];
    if (!index->store || !q) return;
    auto *c = new (std::nothrow) CacheCleanup;
    if (!c) return;
    c->index = index;
    ki_enqueue_work(q, ki_cacheCleanup, c);
}
