// Exported durability and shutdown entry points: thin wrappers over the sync, flush and shutdown
// modules of the index core.
#include <kestrum/KestrumIndex.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "core/index/KIFlush.h"
#include "core/index/KIShutdown.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;

extern "C" {

KI_EXPORT void KIShutdownIndex(KIRef index, KIShutdownIndexCallback callback,
                               void *context) noexcept {
    if (!ki_valid_index(index)) {
        if (callback) callback(context, -1);
        return;
    }
    call(__func__, 0, [&] {
        ki_shutdown_index(index, callback, context);
        return 0;
    });
}

KI_EXPORT void KIProcessTerminating(void) noexcept {
    call(__func__, 0, [] {
        ki_process_terminating();
        return 0;
    });
}

KI_EXPORT Boolean KISyncIndex(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return call(__func__, Boolean(false), [&] { return Boolean(ki_sync_index(index)); });
}

KI_EXPORT Boolean KISyncIndexForLikelyShutdown(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki_sync_index_for_likely_shutdown(index)); });
}

KI_EXPORT Boolean KISyncIndexVaccuumIfNeeded(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki_sync_index_vaccuum_if_needed(index, false, nullptr)); });
}

KI_EXPORT Boolean _KIFlushAndSyncIndex(KIRef index) noexcept {
    if (!ki_valid_index(index) || !index->store) return false;
    return call(__func__, Boolean(false), [&] { return Boolean(ki_flush_and_sync_index(index)); });
}

}  // extern "C"
