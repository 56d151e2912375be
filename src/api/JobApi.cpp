// Exported job cancellation and host work scheduling. Work is called exactly once, as (context,
// canceled); without a function there is nothing to call and nothing is queued.
#include <kestrum/KIResultQueue.h>

#include "api/ApiCall.h"
#include "core/sched/KIJob.h"

using ki::api::call;

extern "C" {

KI_EXPORT Boolean KICancel(KIRef index, KIJobRef job) noexcept {
    if (!job) return true;
    return call(__func__, true, [&] { return ki_job_cancel(index, job); });
}

KI_EXPORT void _KIScheduleOperation(KIRef index, KIWorkFunction function, void *context) noexcept {
    if (!function) return;
    call(__func__, [&] { ki_schedule_operation(index, function, context); });
}

KI_EXPORT void _KIScheduleDiskOperation(KIRef index, KIWorkFunction function,
                                        void *context) noexcept {
    if (!function) return;
    call(__func__, [&] { ki_schedule_disk_operation(index, function, context); });
}

KI_EXPORT void _KIScheduleBackgroundOperation(KIRef index, KIWorkFunction function,
                                              void *context) noexcept {
    if (!function) return;
    call(__func__, [&] { ki_schedule_background_operation(index, function, context); });
}

}  // extern "C"
