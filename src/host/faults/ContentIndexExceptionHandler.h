// Fault guard for mapped files: a thread opens guarded regions whose callbacks claim fault
// addresses; a SIGSEGV or SIGBUS at a claimed address jumps back to the region's opener, which
// returns an error. A caught fault skips C++ destructors: between opening a region and the guarded
// accesses hold nothing whose destructor matters, or push its release on the clean-up stack.
#pragma once

#include <setjmp.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include <kestrum/KestrumIndex.h>

#include "base/KILog.h"

// Callbacks of one guarded region, any of them absent.
struct CIExceptionCallbacks {
    void (*enter)(void *context);  // called by the opener after opening the region
    void (*exit)(void *context);   // called by the opener before closing it normally
    // True when the fault address belongs to this region. Runs inside the signal handler: it must
    // only compare addresses (no locks, no allocation).
    bool (*matchAddress)(void *context, uintptr_t address);
    void (*cleanup)(void *context);  // called once when a caught fault unwinds the region
};

// Region flags.
constexpr uint32_t kCIGuardStopSearch = 1u << 0;  // no region outside this one is consulted
constexpr uint32_t kCIGuardCaught = 1u << 31;     // set when the region caught a fault

// Most regions open at once on one thread, and most registered threads.
constexpr int kCIGuardMaxNesting = 16;
constexpr int kCIGuardThreadSlots = 1024;

// The library's failed assertion faults at this address (see ki_assert_fault).
constexpr uintptr_t kCIAssertFaultAddress = 2989;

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

// Claims exactly the assertion address.
extern const CIExceptionCallbacks sAssertExceptionCallbacks;

// Raised once for every region opened.
extern std::atomic<uint32_t> exceptionSequenceNum;

// Exception type recorded for a bad access.
constexpr uint64_t kCIExceptionBadAccess = 1;

// Registers the calling thread (once per thread; cheap afterwards): installs the fault handlers
// process-wide on first use, gives the thread a slot and an alternate signal stack. 0, or EAGAIN
// when every slot is taken, ENOMEM when the stack cannot be had.
[[nodiscard]] int makeThreadId();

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

// Per-thread clean-up stack: releases a caught fault must not skip. Only the owning thread
// touches it.
using CICleanUpFunction = void (*)(void *argument);
int32_t CICleanUpThreadLoc();
uint32_t CICleanUpPush(int32_t slot, CICleanUpFunction function, void *argument);
// Pushes a release of a framework object (TSRelease); returns the entry's position.
uint32_t CICleanUpPushTSObject(int32_t slot, const void *object);
uint32_t CICleanUpTop(int32_t slot);
void CICleanUpPop(int32_t slot);
void CICleanUpClearItem(int32_t slot, uint32_t position);
void CICleanUpReset(int32_t slot, uint64_t position);

// The guarded call: runs work() (returning int) inside a region and returns its result, or
// faultError when a fault claimed by the callbacks ended it, after the clean-ups ran. Fails with
// makeThreadId's error when the thread cannot be registered.
template <class Work>
[[nodiscard]] int ci_guarded_call(const CIExceptionCallbacks &callbacks, void *context,
                                  int faultError, Work &&work, uint32_t flags = 0,
                                  int crashStateDir = -1, bool compacting = false) {
    if (int err = makeThreadId()) return err;
    const uint32_t seq = exceptionSequenceNum.fetch_add(1, std::memory_order_relaxed) + 1;
    const CIGuardSlot guard = setThreadIdAndInfo(crashStateDir, context, flags, seq, callbacks);
    CIGuardItem *const item = ci_guard_item(guard.slot, guard.item);
    item->compacting = compacting;
    if (callbacks.enter) callbacks.enter(context);
    if (sigsetjmp(item->jumpBuffer, 0) == 0) {
        int result = work();
        if (callbacks.exit) callbacks.exit(context);
        dropThreadId(guard.slot, false, seq);
        return result;
    }
    kiLogInfo(LOG_CI, "Caught mach exception");
    dropThreadId(guard.slot, true, seq);
    CICleanUpReset(guard.slot, guard.cleanUpPosition);
    return faultError;
}

namespace ki {
// The exception port a host would receive faults on, and its message handler: faults are caught
// by signal handlers here, so both come back empty (0, NULL; either pointer may be NULL) and the
// result is false (no port was created).
bool exception_port(uint32_t *port, handler_t *handler);
}  // namespace ki
