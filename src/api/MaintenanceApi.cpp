// Exported preheating, power-state, serialisation, dump, disk-space, capability and maintenance
// entry points: thin wrappers over KIPreheat, KIPower, KISerialize, KICapabilities and KIMaint.
#include <kestrum/KIMaintenance.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "core/index/KICapabilities.h"
#include "core/index/KIMaint.h"
#include "core/index/KIPower.h"
#include "core/index/KIPreheat.h"
#include "core/index/KISerialize.h"
#include "core/index/KestrumIndex.h"
#include "paths/KIPermissionCheck.h"

using ki::api::call;
using ki::api::call_errno;

namespace {
// An index whose queues exist (the maintenance calls need them).
bool usable(KIRef index) { return ki_valid_index(index) && index->workqueuesBuilt; }
}  // namespace

extern "C" {

KI_EXPORT void KIPreHeatIndex(KIRef index, KIUserCtxRef user) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_preheat_index(index, user, false); });
}

KI_EXPORT void _KIStartPreheatScheduler(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_start_preheat_scheduler(index); });
}

KI_EXPORT void _KIPreHeatPermissions(KIRef index, RLEOIDArrayRef oids, KIUserCtxRef user,
                                     KIPreHeatCompletion completion, void *context) noexcept {
    if (!usable(index)) {
        if (completion) completion(context);
        return;
    }
    call(__func__, [&] { ki_preheat_permissions(index, oids, user, completion, context); });
}

KI_EXPORT void KIPreHeatPermissions(KIRef index, RLEOIDArrayRef oids, KIUserCtxRef user) noexcept {
    _KIPreHeatPermissions(index, oids, user, nullptr, nullptr);
}

KI_EXPORT void KINotePermChange(KIRef index, oid_t oid) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_note_perm_change(index, oid); });
}

KI_EXPORT Boolean KIGetPermCacheStatistics(uint32_t *hitCount, uint32_t *hitMillis,
                                           uint32_t *missCount, uint32_t *missMillis) noexcept {
    if (!hitCount || !hitMillis || !missCount || !missMillis) return false;
    return call(__func__, Boolean(false), [&] {
        return Boolean(ki::ki_get_perm_cache_stats(hitCount, hitMillis, missCount, missMillis));
    });
}

KI_EXPORT int KISetPowerState(uint32_t state) noexcept { return ki_set_power_state(state); }

KI_EXPORT int KISerializeWithTimeout(KIRef index, int fd, double seconds) noexcept {
    if (!usable(index) || fd < 0) return EINVAL;
    return call_errno(__func__, [&] { return ki_serialize_index(index, fd, seconds); });
}

KI_EXPORT int KISerialize(KIRef index, int fd) noexcept {
    return KISerializeWithTimeout(index, fd, kKISerializeDefaultTimeout);
}

KI_EXPORT int KIDeserialize(int fd, int dirFd, KIFileOps fileOps) noexcept {
    if (fd < 0 || dirFd < 0) return EINVAL;
    return call_errno(__func__, [&] { return ki_deserialize_index(fd, dirFd, fileOps); });
}

KI_EXPORT TSStringRef _KISchedulerCopyDump(KIRef index) noexcept {
    if (!usable(index)) return nullptr;
    return call(__func__, TSStringRef(nullptr), [&] { return ki_scheduler_copy_dump(index); });
}

KI_EXPORT void _KIIssueSchedulerDump(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_scheduler_dump(index); });
}

KI_EXPORT int _KIMinimizeDiskSpace(KIRef index) noexcept {
    if (!usable(index)) return 0;
    return call(__func__, 0, [&] { return ki_minimize_disk_space(index); });
}

KI_EXPORT Boolean KISupportsFastScoping(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return ki_supports_fast_scoping(index);
}

KI_EXPORT void _KIGetAllOids(KIRef index, KIAllOidsCallback callback, void *context) noexcept {
    if (!callback) return;
    if (!usable(index)) {
        callback(context, nullptr, true);
        return;
    }
    call(__func__, [&] { ki_get_all_oids(index, callback, context); });
}

KI_EXPORT void _KIConsistencyCheck(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_consistency_check(index); });
}

KI_EXPORT void _KICheckIndexForDuplicateOids(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_duplicate_check(index); });
}

KI_EXPORT void _KIIssueRecovery(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_recovery(index); });
}

KI_EXPORT void _KIIssueCacheCleanup(KIRef index) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_cache_cleanup(index); });
}

KI_EXPORT void _KIIssueVerify(KIRef index, uint32_t flags) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_verify(index, flags); });
}

KI_EXPORT void _KIIssueSplit(KIRef index, Boolean live) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_split(index, live); });
}

KI_EXPORT void _KIIssueFlush(KIRef index, Boolean live) noexcept {
    if (!usable(index)) return;
    call(__func__, [&] { ki_issue_flush(index, live); });
}

}  // extern "C"
