// Exported transaction, scan-count, synchronised-operation and merge entry points: thin wrappers
// over the transaction and merge modules of the index core.
#include <kestrum/KestrumIndex.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KITransaction.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;

extern "C" {

KI_EXPORT void KIInitialIndexingStarted(KIRef index) noexcept {
    if (!ki_valid_index(index)) return;
    call(__func__, [&] { ki_initial_indexing_started(index); });
}

KI_EXPORT void KIInitialIndexingEnded(KIRef index, int32_t lastTransaction) noexcept {
    if (!ki_valid_index(index)) return;
    call(__func__, [&] { ki_initial_indexing_ended(index, lastTransaction); });
}

KI_EXPORT int32_t KIGetMaxTransactionID(KIRef index) noexcept {
    if (!ki_valid_index(index)) return 0;
    return call(__func__, int32_t(0), [&] { return ki_get_max_transaction_id(index); });
}

KI_EXPORT int KISetTransactionCount(KIRef index, int32_t transaction, int64_t count,
                                    int32_t) noexcept {
    if (!ki_valid_index(index)) {
        errno = EINVAL;
        return -1;
    }
    return call(__func__, -1, [&] { return ki_set_transaction_count(index, transaction, count); });
}

KI_EXPORT int32_t KISetScanCount(KIRef index, int64_t count, Boolean newLiveSet) noexcept {
    if (!ki_valid_index(index)) return 0;
    return call(__func__, int32_t(0), [&] { return ki_scan_count(index, count, newLiveSet != 0); });
}

KI_EXPORT void KISynchedOp(KIRef index, int32_t depth, void (*completion)(void *, Boolean),
                           void *argument) noexcept {
    if (!completion) return;
    if (!ki_valid_index(index)) return completion(argument, 1);
    call(__func__, [&] { ki_synched_op(index, depth, completion, argument); });
}

KI_EXPORT void _KIScanQueuesDrained(KIRef index) noexcept {
    if (!ki_valid_index(index)) return;
    call(__func__, [&] { ki_scan_queues_drained(index); });
}

KI_EXPORT void _KIIssueMerge(KIRef index, int live) noexcept {
    if (!ki_valid_index(index)) return;
    call(__func__, [&] { ki_issue_merge(index, live); });
}

KI_EXPORT void _KIIssueFullMerge(KIRef index) noexcept {
    if (!ki_valid_index(index)) return;
    call(__func__, [&] { ki_issue_full_merge(index); });
}

}  // extern "C"
