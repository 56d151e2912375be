// A write countdown over every change this test program makes to files through the C library,
// for stopping a content-index writer at its n-th write: writes to regular files, truncations,
// syncs of files and mappings, renames, unlinks and opens that create or truncate. Stores into
// mapped pages are not calls; a stopped process leaves them in the page cache as they were.
#pragma once

#include <string>

#include "CrashHarness.h"
#include "contentindex/ContentIndex.h"

namespace citest {

extern const kitest::WriteCountdown kFileWrites;

// While in scope, each step a sync runs side by side passes the stop point "<stage> step <n>"
// ("perform step 5", "shadow step 0") as it starts.
struct SyncStepPoints {
    SyncStepPoints() {
        ki::testing::gSyncStepHook = [](ContentIndexPtr, const char *stage, int, int step) -> int {
            kitest::crash_point((std::string(stage) + " step " + std::to_string(step)).c_str());
            return 0;
        };
    }
    ~SyncStepPoints() { ki::testing::gSyncStepHook = nullptr; }
    SyncStepPoints(const SyncStepPoints &) = delete;
    SyncStepPoints &operator=(const SyncStepPoints &) = delete;
};

}  // namespace citest
