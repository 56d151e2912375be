// Path filter objects (runtime class "KIPathFilter", registered on first use): the server's
// context and callbacks, fixed at creation; the context is released once, by the finaliser.
#pragma once

#include <kestrum/KIPathFilter.h>

namespace ki {

// The exported family's bodies (src/api wraps them).
[[nodiscard]] KIPathFilterRef path_filter_create(TSAllocatorRef allocator, const void *context,
                                                 KIPathFilterRetainCallBack retain,
                                                 KIPathFilterReleaseCallBack release,
                                                 KIPathFilterEvaluateCallBack evaluate);
QVFilterVerdict path_filter_evaluate(KIPathFilterRef filter, const char *path);
bool path_filter_filter(KIPathFilterRef filter, const char *path);

}  // namespace ki
