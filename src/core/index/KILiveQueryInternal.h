// Shared between the live-query files of the index core only: the runners table.
#pragma once

#include <cstdint>

#include "base/KIMutex.h"
#include "core/index/KILiveQuery.h"

const ki_live_query_runners &ki_live_query_runners_in_use();
