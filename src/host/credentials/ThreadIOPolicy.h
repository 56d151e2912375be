// The calling thread's disk I/O policy (ioprio_set on Linux) and vnode aging (no Linux
// counterpart: a documented no-op).
#pragma once

// Policies, least to most throttled where it matters.
enum : int {
    kQVIOPolicyDefault = 0,    // follow the process
    kQVIOPolicyImportant = 1,  // normal priority
    kQVIOPolicyPassive = 2,    // normal priority; its I/O does not slow others on the platform
    kQVIOPolicyThrottle = 3,   // idle class: served only when the disk is otherwise idle
    kQVIOPolicyUtility = 4,    // lowest best-effort level
    kQVIOPolicyStandard = 5,   // low best-effort level
};

// True on success; false with errno (EINVAL for an unknown policy).
bool QVSetThreadIOPolicy(int policy);
// The calling thread's policy; -1 with errno when it cannot be read.
int QVGetThreadIOPolicy();
// Rapid aging of the vnodes the thread touches: Linux keeps no such per-thread hint; no effect.
void QVSetThreadVNodeRapidAging(bool on);
