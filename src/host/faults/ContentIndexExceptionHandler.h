// Fault guard for mapped files: a thread opens guarded regions whose callbacks claim fault
// addresses; a SIGSEGV or SIGBUS at a claimed address jumps back to the region's opener, which
// returns an error. A caught fault skips C++ destructors: between opening a region and the guarded
// accesses hold nothing whose destructor matters, or push its release on the clean-up stack.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>
#include <memory>
#include <type_traits>

// Callbacks of one guarded region, any of them absent.
struct CIExceptionCallbacks {
    void (*enter)(void *context);  // called by the opener after opening the region
    void (*exit)(void *context);   // called by the opener before closing it normally
    // True when the fault address belongs to this region. Runs inside the signal handler: it must
    // only compare addresses (no locks, no allocation).
    bool (*matchAddress)(void *context, uintptr_t address);
    void (*cleanup)(void *context);  // called once when a caught fault unwinds the region
};

// Region flag: no region outside this one is consulted.
constexpr uint32_t kCIGuardStopSearch = 1u << 0;

// Most regions open at once on one thread (more is a failed assertion), and most registered
// threads.
constexpr int kCIGuardMaxNesting = 16;
constexpr int kCIGuardThreadSlots = 1024;

// Claims exactly the address the library's failed assertion faults at (see ki_assert_fault).
extern const CIExceptionCallbacks sAssertExceptionCallbacks;

// Registers the calling thread (once per thread; cheap afterwards): installs the fault handlers
// process-wide on first use, gives the thread a slot and an alternate signal stack. 0, or EAGAIN
// when every slot is taken, ENOMEM when the stack cannot be had. A guarded call registers the
// thread itself.
[[nodiscard]] int makeThreadId();

// Per-thread clean-up stack: releases a caught fault must not skip. Only the owning thread
// touches it; a caught fault pops it back to the depth its region opened at.
using CICleanUpFunction = void (*)(void *argument);
int32_t CICleanUpThreadLoc();
uint32_t CICleanUpPush(int32_t slot, CICleanUpFunction function, void *argument);
// Pushes a release of a framework object (TSRelease); returns the entry's position.
uint32_t CICleanUpPushTSObject(int32_t slot, const void *object);
uint32_t CICleanUpTop(int32_t slot);
void CICleanUpPop(int32_t slot);
void CICleanUpClearItem(int32_t slot, uint32_t position);

// Runs release(argument) once when the scope ends, or when a caught fault unwinds past it (which
// skips the destructor): for helper threads that use the frame, joined before it goes either way.
// Scopes nest with the thread's other clean-ups; an unregistered thread only has the destructor.
class CICleanUpScope {
public:
    CICleanUpScope(CICleanUpFunction release, void *argument);
    ~CICleanUpScope();
    CICleanUpScope(const CICleanUpScope &) = delete;
    CICleanUpScope &operator=(const CICleanUpScope &) = delete;

private:
    CICleanUpFunction release_;
    void *argument_;
    int32_t slot_ = -1;
};

// The guarded call: runs work(workContext) inside a region and returns its result, or faultError
// when a fault claimed by the callbacks ended it, after the clean-ups ran. Fails with
// makeThreadId's error when the thread cannot be registered. crashStateDir, when not -1, is the
// index directory that gets a crash record for a fault no region claims. An exception thrown by
// work closes the region (exit runs, no clean-up callback) and passes on.
[[nodiscard]] int ci_guarded_call_f(const CIExceptionCallbacks &callbacks, void *context,
                                    int faultError, int (*work)(void *), void *workContext,
                                    uint32_t flags = 0, int crashStateDir = -1,
                                    bool compacting = false);

// The same for a callable returning int.
template <class Work>
[[nodiscard]] int ci_guarded_call(const CIExceptionCallbacks &callbacks, void *context,
                                  int faultError, Work &&work, uint32_t flags = 0,
                                  int crashStateDir = -1, bool compacting = false) {
    using W = std::remove_reference_t<Work>;
    auto *body = const_cast<std::remove_const_t<W> *>(std::addressof(work));
    return ci_guarded_call_f(
        callbacks, context, faultError, [](void *w) -> int { return (*static_cast<W *>(w))(); },
        body, flags, crashStateDir, compacting);
}

namespace ki {
// The exception port a host would receive faults on, and its message handler: faults are caught
// by signal handlers here, so both come back empty (0, NULL; either pointer may be NULL) and the
// result is false (no port was created).
bool exception_port(uint32_t *port, handler_t *handler);
}  // namespace ki
