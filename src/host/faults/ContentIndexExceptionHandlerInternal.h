// Inside the fault guard: the records of open regions, the calls that open and close them, and
// what the signal handler and crash records need. Callers use ContentIndexExceptionHandler.h.
#pragma once

#include <setjmp.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "host/faults/ContentIndexExceptionHandler.h"

// Region flag set when the region caught a fault.
constexpr uint32_t kCIGuardCaught = 1u << 31;

// The library's failed assertion faults at this address (0xBAD; see ki_assert_fault).
constexpr uintptr_t kCIAssertFaultAddress = 2989;

// Exception type recorded for a bad access.
constexpr uint64_t kCIExceptionBadAccess = 1;

// One open region.
struct CIGuardItem {
    sigjmp_buf jumpBuffer;
    time_t startTime;  // when the region opened
    volatile uint32_t flags;
    uint8_t compacting;  // set by the opener when the region runs a compaction
    CIExceptionCallbacks callbacks;
    void *context;      // handed to every callback
    int crashStateDir;  // index directory that gets a crash record for an unclaimed fault, or -1
    uint64_t cleanUpPosition;  // the thread's clean-up depth when the region opened
    uint32_t seqNum;
};

// What setThreadIdAndInfo hands back: where the region lives and the clean-up depth to return to.
struct CIGuardSlot {
    int32_t slot;
    int32_t item;
    uint64_t cleanUpPosition;
};

// Sequence numbers of regions: each thread reserves a block of them at a time.
extern std::atomic<uint32_t> exceptionSequenceNum;

// Opens a region on the calling thread, which must be registered (a failed assertion otherwise,
// and for a region nested deeper than kCIGuardMaxNesting). The opener then records its jump point
// in the item (ci_guard_item) and calls enter.
CIGuardSlot setThreadIdAndInfo(int crashStateDir, void *context, uint32_t flags, uint32_t seqNum,
                               CIExceptionCallbacks callbacks);
// Closes the innermost region; after a caught fault, closes every region down to the catching one:
// pops the clean-up stack to the catching region's depth and runs its cleanup callback, then the
// cleanup callbacks of the regions inside it, innermost first.
void dropThreadId(int32_t slot, bool caught, uint32_t seqNum);
CIGuardItem *ci_guard_item(int32_t slot, int32_t item);
// Pops (and runs) clean-up entries down to position.
void CICleanUpReset(int32_t slot, uint64_t position);
