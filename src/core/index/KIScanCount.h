// The scan count a host announces before it sends items: the least of it that lets item updates
// start on an index whose live set is its first live content index or keeps its newest one.
// Starting a further live content index for a scan is not built here.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

// 1 after rebasing a fresh live index, the newest live index's transaction when it is kept, 0
// (errno set) when the index has no live index to keep or a new live set is asked for.
int32_t ki_set_scan_count_start(KIRef index, int64_t count, bool newLiveSet);
