// Shared between the live-query files of the index core only: the report locks, the runners
// table.
#pragma once

#include <cstdint>

#include "base/KIMutex.h"
#include "core/index/KILiveQuery.h"

// The report lock of (root of pipe, oid); see KILiveQuery.h.
KIMutex &ki_livequery_report_lock(ki_querypipe_ref pipe, oid_t oid);
const ki_live_query_runners &ki_live_query_runners_in_use();
