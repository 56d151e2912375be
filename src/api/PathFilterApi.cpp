// Exported path filters; every body is the path-filter module's. The callbacks are the caller's
// C functions.
#include <kestrum/KIPathFilter.h>

#include "api/ApiCall.h"
#include "paths/KIPathFilter.h"

using ki::api::call;

extern "C" {

KI_EXPORT KIPathFilterRef KIPathFilterCreate(TSAllocatorRef allocator, const void *context,
                                             KIPathFilterRetainCallBack retain,
                                             KIPathFilterReleaseCallBack release,
                                             KIPathFilterEvaluateCallBack evaluate) noexcept {
    return call(__func__, nullptr, [&] {
        return ki::path_filter_create(allocator, context, retain, release, evaluate);
    });
}

KI_EXPORT QVFilterVerdict KIPathFilterEvaluate(KIPathFilterRef filter, const char *path) noexcept {
    return call(__func__, QVFilterVerdict{},
                [&] { return ki::path_filter_evaluate(filter, path); });
}

KI_EXPORT Boolean KIPathFilterFilter(KIPathFilterRef filter, const char *path) noexcept {
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki::path_filter_filter(filter, path)); });
}

}  // extern "C"
