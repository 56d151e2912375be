// Scan counts: a fresh live index (base document id 0) is rebased past the announced count, an
// existing writable newest live index is kept; either way the Set Attributes scheduler, created
// suspended, is resumed once.
#include "core/index/KIScanCount.h"

#include <cerrno>

#include "base/KILog.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

int32_t ki_set_scan_count_start(KIRef index, int64_t count, bool newLiveSet) {
    ki_work_scheduler *setAttributes = index->workqueues.schedulers[1];
    if (!setAttributes || !index->workqueues.queues[kKIQueueSetAttributes] || !index->liveSet ||
        !index->syncSet || count < 0) {
        errno = EINVAL;
        return 0;
    }
    const ki_content_index_ops &o = ki_ci_ops();
    const uint32_t n = o.list_count(index->liveSet);
    if (newLiveSet || n == 0) {
        kiLogError(LOG_GENERAL, "KISetScanCount: a new live set is not supported");
        errno = ENOTSUP;
        return 0;
    }
    ContentIndex *newest = o.list_at(index->liveSet, n - 1);
    if (!newest || !o.ci_writable(newest)) {
        kiLogError(LOG_GENERAL, "KISetScanCount: the newest live index is not writable");
        errno = ENOTSUP;
        return 0;
    }
    int32_t result;
    if (n == 1 && o.ci_base_docid(newest) == 0) {
        // The core's handles are the interface's content-index references.
        ContentIndexRebaseDocId(reinterpret_cast<ContentIndexRef>(newest), uint64_t(count) + 1025);
        result = 1;
    } else {
        result = int32_t(o.ci_transaction_id(newest));
    }
    // Resumed once per open: a second announcement finds it running.
    if (ki_scheduler_suspended_count(setAttributes) > 0)
        ki_scheduler_resume(setAttributes, __FILE__, __LINE__);
    return result;
}
