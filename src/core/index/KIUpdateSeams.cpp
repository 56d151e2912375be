// The defaults of the update path's seams: each says what it skips.
#include "core/index/KIUpdateSeams.h"

#include <atomic>

#include "base/KILog.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace {

void no_cache_write(KIRef, uint64_t oid, TSTypeRef) {
    kiLogDebug(LOG_STORE, "text cache: write of %lld skipped", (long long)oid);
}
TSStringRef no_cache_read(KIRef, uint64_t) { return nullptr; }
void no_sizes(KIRef, uint8_t, int64_t, uint8_t, int64_t) {
    kiLogDebug(LOG_STORE, "accumulated sizes: move skipped");
}
void log_unavailable(KIRef, int reason, bool, const char *why) {
    kiLogError(LOG_GENERAL, "index unavailable (%d): %s; the host is not told yet", reason, why);
}
void flush_done(void *context, Boolean) {
    auto index = static_cast<KIRef>(context);
    kiLogDebug(LOG_STORE, "live index flush skipped");
    index->updates.flushPending.fetch_and(~kKIFlushPendingItems);
}
void queue_flush(KIRef index, void *) {
    ki_workqueue *q = index->workqueues.queues[kKIQueueFlush];
    if (q)
        ki_enqueue_work(q, flush_done, index);
    else
        flush_done(index, false);
}
void no_check(KIRef) { kiLogDebug(LOG_GENERAL, "consistency check skipped"); }
void no_repair(KIRef, int32_t id) {
    kiLogDebug(LOG_STORE, "transaction repair for %d skipped", id);
}
void no_live_queries(KIRef, db_obj *, const ki_livequery_update *) {}
void no_delete(KIRef, uint64_t oid) {
    kiLogDebug(LOG_STORE, "deletion of %lld skipped", (long long)oid);
}
void no_caught_up(KIRef) { kiLogDebug(LOG_STORE, "caught-up marker skipped"); }
TSStringRef no_backup_path(KIRef, uint64_t, bool, TSStringRef) { return nullptr; }
int32_t no_row(KIRef, uint32_t) { return -1; }

const ki_update_seams kDefaults = {
    no_cache_write, no_cache_read,   no_sizes,  log_unavailable, queue_flush,    no_check,
    no_repair,      no_live_queries, no_delete, no_caught_up,    no_backup_path, no_row,
};
std::atomic<const ki_update_seams *> gSeams{&kDefaults};

}  // namespace

const ki_update_seams &ki_seams() { return *gSeams.load(std::memory_order_acquire); }
void ki_set_update_seams(const ki_update_seams *seams) {
    gSeams.store(seams ? seams : &kDefaults, std::memory_order_release);
}
const ki_update_seams &ki_default_update_seams() { return kDefaults; }
