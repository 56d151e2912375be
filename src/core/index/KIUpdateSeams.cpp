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
void no_live_queries(KIRef, db_obj *, const ki_livequery_update *) {
    kiLogDebug(LOG_LIVEQUERY, "live-query update skipped");
}
void delete_item(KIRef index, uint64_t oid) { _ki_delete_attributes(index, oid, false); }
void no_live_deletion(KIRef, uint64_t oid) {
    kiLogDebug(LOG_LIVEQUERY, "live-query deletion of %lld skipped", (long long)oid);
}
void no_live_reassign(KIRef, uint64_t from, uint64_t to, db_obj *) {
    kiLogDebug(LOG_LIVEQUERY, "live-query move of %lld to %lld skipped", (long long)from,
               (long long)to);
}
void no_live_directory_move(KIRef, int, const uint64_t *oldPath, int, const uint64_t *) {
    kiLogDebug(LOG_LIVEQUERY, "live-query directory move of %lld skipped",
               (long long)(oldPath ? oldPath[0] : 0));
}
void no_live_permchange(KIRef, uint64_t oid) {
    kiLogDebug(LOG_LIVEQUERY, "live-query permission change of %lld skipped", (long long)oid);
}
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
    cache_write,      cache_read, sizes_move,       make_unavailable, schedule_flush,
    ki_issue_consistency_check, no_repair, no_live_queries, delete_item, ki_set_caught_up,
    backup_path,      no_row,     no_live_deletion, no_live_reassign, no_live_directory_move,
    ki_issue_cache_cleanup, no_live_permchange,
};
std::atomic<const ki_update_seams *> gSeams{&kDefaults};

}  // namespace

const ki_update_seams &ki_seams() { return *gSeams.load(std::memory_order_acquire); }
void ki_set_update_seams(const ki_update_seams *seams) {
    gSeams.store(seams ? seams : &kDefaults, std::memory_order_release);
}
const ki_update_seams &ki_default_update_seams() { return kDefaults; }
