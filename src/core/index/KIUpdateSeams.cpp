// The defaults of the update path's seams: each says what it skips.
#include "core/index/KIUpdateSeams.h"

#include <fcntl.h>
#include <kestrum/KIPersistentIDStore.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/KILog.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIMaint.h"
#include "core/index/KIPreheat.h"
#include "core/index/KIProperties.h"
#include "core/index/KISizes.h"
#include "core/index/KITextCache.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/KIPersistentIDStore.h"

namespace {

void cache_write(KIRef index, uint64_t oid, TSTypeRef text) {
    const bool isString = text && TSGetTypeID(text) == TSStringGetTypeID();
    ki_update_text_content_cache_for_oid(index, int64_t(oid),
                                         isString ? static_cast<TSStringRef>(text) : nullptr);
}
// The cached text, read with data caching off; NULL on any failure (the file is always closed).
TSStringRef cache_read(KIRef index, uint64_t oid) {
    char path[kKICachePathMax];
    if (!ki_text_cache_applies(index) || !ki_text_cache_path_for_oid(index, int64_t(oid), path))
        return nullptr;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    TSStringRef text = nullptr;
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0 && size < (off_t(1) << 31)) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        ssize_t got = 0;
        while (got < size) {
            const ssize_t n = pread(fd, bytes.data() + got, size_t(size - got), got);
            if (n <= 0) break;
            got += n;
        }
        if (got == size)
            text = TSStringCreateWithBytes(nullptr, bytes.data(), TSIndex(size),
                                           kTSStringEncodingUTF8, true);
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    return text;
}
void sizes_move(KIRef index, uint8_t oldGroup, int64_t oldSize, uint8_t newGroup, int64_t newSize) {
    (void)ki_sizes_adjust(index, oldGroup, uint64_t(oldSize), newGroup, uint64_t(newSize));
}
void make_unavailable(KIRef index, int lowSpace, bool touchCrashState, const char *why) {
    _ki_makeUnavailable(index, lowSpace != 0, touchCrashState, why);
}
bool schedule_flush(KIRef index, void *ci) {
    return ki_schedule_flush(index, static_cast<ContentIndex *>(ci), __FILE__, __LINE__, __func__);
}
void no_repair(KIRef, int32_t id) {
    kiLogDebug(LOG_STORE, "transaction repair for %d skipped", id);
}
void live_queries(KIRef index, db_obj *object, const ki_livequery_update *update) {
    ki_live_query_metadata_t md;
    if (update) {
        md.contentDeferred = update->firstImporterIndexIntoSync;
        md.pathCount = update->pathLength > 0 && update->path ? uint32_t(update->pathLength) : 0;
        md.path = md.pathCount ? update->path : nullptr;
        md.textIndexed = update->hasText;
        md.flags = uint32_t(update->flags);
    }
    ki_perform_livequeries_updates(index, object, &md);
}
void delete_item(KIRef index, uint64_t oid) { _ki_delete_attributes(index, oid, false); }
void live_deletion(KIRef index, uint64_t oid) { ki_perform_livequeries_deletions(index, oid); }
void live_reassign(KIRef index, uint64_t from, uint64_t to, db_obj *object) {
    ki_perform_livequeries_reassignments(index, from, to, object);
}
void live_directory_move(KIRef index, int oldCount, const uint64_t *oldPath, int newCount,
                         const uint64_t *newPath) {
    ki_perform_livequeries_directory_updates(index, uint32_t(oldCount > 0 ? oldCount : 0),
                                             oldPath, uint32_t(newCount > 0 ? newCount : 0),
                                             newPath);
}
void live_permchange(KIRef index, uint64_t oid) { ki_perform_livequeries_permchanges(index, oid); }
TSStringRef backup_path(KIRef index, uint64_t oid, bool plain, TSStringRef given) {
    char out[1024] = {};
    if (!index->psid || !ki::psid_store_retrovane_path(index->psid, oid, false, plain, given, out,
                                                       nullptr, nullptr))
        return nullptr;
    return TSStringCreateWithCString(nullptr, out, kTSStringEncodingUTF8);
}
int32_t no_row(KIRef, uint32_t) {
    kiLogDebug(LOG_STORE, "content-type group map not kept: no row");
    return -1;
}

const ki_update_seams kDefaults = {
    cache_write,      cache_read, sizes_move,    make_unavailable, schedule_flush,
    ki_issue_consistency_check, no_repair, live_queries, delete_item, ki_set_caught_up,
    backup_path,      no_row,     live_deletion, live_reassign,    live_directory_move,
    ki_issue_cache_cleanup, live_permchange,
};
std::atomic<const ki_update_seams *> gSeams{&kDefaults};

}  // namespace

const ki_update_seams &ki_seams() { return *gSeams.load(std::memory_order_acquire); }
void ki_set_update_seams(const ki_update_seams *seams) {
    gSeams.store(seams ? seams : &kDefaults, std::memory_order_release);
}
const ki_update_seams &ki_default_update_seams() { return kDefaults; }
