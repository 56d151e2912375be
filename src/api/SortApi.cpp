// Exported object-id sort. A NULL array or a count below 2 changes nothing.
#include <kestrum/KISort.h>

#include "api/ApiCall.h"
#include "common/sort/qsort_oids.h"

extern "C" KI_EXPORT void qsort_oids(oid_t *oids, int64_t count) noexcept {
    if (!oids || count < 2) return;
    ki::api::call(__func__, [&] { ki::sort_oids(oids, count); });
}
