// A write countdown over every change this test program makes to files through the C library,
// for stopping a content-index writer at its n-th write: writes to regular files, truncations,
// syncs of files and mappings, renames, unlinks and opens that create or truncate. Stores into
// mapped pages are not calls; a stopped process leaves them in the page cache as they were.
#pragma once

#include "CrashHarness.h"

namespace citest {

extern const kitest::WriteCountdown kFileWrites;

}  // namespace citest
