// Per-thread file-system identity on Linux: the raw setfsuid/setfsgid/setgroups system calls,
// which change only the calling thread (the libc wrappers of setgroups and friends change every
// thread of the process). Changing identities needs root (CAP_SETUID/CAP_SETGID).
#pragma once

#include <sys/types.h>

#include <vector>

namespace host {

// What file access of a thread is checked as.
struct ThreadIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// The calling thread's identity; 0 or an error number.
[[nodiscard]] int capture_thread_identity(ThreadIdentity &out);

// Makes the calling thread check file access as id. 0 or an error number (EINVAL for the ids
// (uid_t)-1 / (gid_t)-1, EPERM when refused); on failure the identity is unchanged.
[[nodiscard]] int set_thread_identity(const ThreadIdentity &id);

// The calling thread's file-system user and group.
uid_t thread_fs_uid();
gid_t thread_fs_gid();

}  // namespace host
