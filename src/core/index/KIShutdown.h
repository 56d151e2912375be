// Shutdown, close and process termination. A shutdown stops the index's schedulers, lets running
// work end, closes the content indexes in close mode together with the stores, and closes the
// descriptors; a close waits for it and frees the index (not while the process terminates).
// Lock order: schlock, then an index's shutdownLock; the shutdown takes syncLock for the close
// sync and never holds shutdownLock across a wait on the schedulers.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstddef>
#include <vector>

#include "core/index/KestrumIndex.h"

typedef void (*KIShutdownCallback)(void *context, int result);

// Gives back the index's preheat token once, letting the spindle's Preheat root run; later calls
// do nothing.
void awakenPreheat(KIRef index);
// KIShutdownIndex: queues the shutdown on the Shutdown queue; callback (context, 0) when this
// request shut the index down, (context, -1) at once when it is shutting down or done already.
void ki_shutdown_index(KIRef index, KIShutdownCallback callback, void *context);
// The shutdown itself (Shutdown queue, or the closing thread when the index has no queues).
void _KIShutdownIndex(KIRef index);
// Sets done and wakes the waiters.
void ki_mark_shutdown_done(KIRef index);
void ki_wait_shutdown_done(KIRef index);
// KIProcessTerminating: every spindle's indexes shut down in bulk on its Shutdown root.
void ki_process_terminating();
// All indexes of one spindle: committed phase by phase, one full flush of the disk per phase.
void _KIShutdownIndexBulk(KIRef *indexes, size_t count);
// Closes a content index retired by a merge, whatever canceled says (Shutdown queue).
void ki_freeIndex(void *contentIndex, Boolean canceled);

// Takes every index of the spindle out of the set of open indexes (under schlock).
std::vector<KIRef> ki_take_spindle_indexes(uint32_t spindle);

namespace ki::testing {
// Full flushes the bulk shutdown made, for checks.
extern std::atomic<int> gBulkFullFlushes;
}  // namespace ki::testing
