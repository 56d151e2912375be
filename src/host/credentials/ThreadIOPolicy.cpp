// Thread I/O policy over the ioprio system calls, which take a thread id for a single thread.
// Important and passive map to the same kernel priority; the thread remembers which it asked for.
#include "host/credentials/ThreadIOPolicy.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: with a thread id, that thread only
constexpr int kClassShift = 13;
constexpr int kClassNone = 0;
constexpr int kClassBestEffort = 2;
constexpr int kClassIdle = 3;

constexpr int prio(int cls, int level) { return (cls << kClassShift) | level; }

int kernel_prio(int policy) {
    switch (policy) {
        case kQVIOPolicyDefault:
            return prio(kClassNone, 0);
        case kQVIOPolicyImportant:
        case kQVIOPolicyPassive:
            return prio(kClassBestEffort, 4);
        case kQVIOPolicyThrottle:
            return prio(kClassIdle, 0);
        case kQVIOPolicyUtility:
            return prio(kClassBestEffort, 7);
        case kQVIOPolicyStandard:
            return prio(kClassBestEffort, 6);
        default:
            return -1;
    }
}

thread_local int tPolicy = -1;  // the policy this thread last set

}  // namespace

bool QVSetThreadIOPolicy(int policy) {
    int value = kernel_prio(policy);
    if (value < 0) {
        errno = EINVAL;
        return false;
    }
    if (syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(gettid()), value) != 0) return false;
    tPolicy = policy;
    return true;
}

int QVGetThreadIOPolicy() {
    long value = syscall(SYS_ioprio_get, kWhoProcess, static_cast<int>(gettid()));
    if (value < 0) return -1;
    if (tPolicy >= 0 && kernel_prio(tPolicy) == value) return tPolicy;
    // Set from elsewhere: the nearest policy.
    const int cls = static_cast<int>(value) >> kClassShift;
    const int level = static_cast<int>(value) & ((1 << kClassShift) - 1);
    if (cls == kClassIdle) return kQVIOPolicyThrottle;
    if (cls == kClassBestEffort && level >= 7) return kQVIOPolicyUtility;
    if (cls == kClassBestEffort && level >= 5) return kQVIOPolicyStandard;
    if (cls == kClassNone) return kQVIOPolicyDefault;
    return kQVIOPolicyImportant;
}

void QVSetThreadVNodeRapidAging(bool) {}
