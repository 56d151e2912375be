// Per-thread identity through the raw system calls.
#include "host/credentials/ThreadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/KIErrors.h"

namespace host {

namespace {

// setfsuid/setfsgid return the previous id and report no error; -1 only queries.
uid_t raw_setfsuid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }
gid_t raw_setfsgid(gid_t gid) { return static_cast<gid_t>(syscall(SYS_setfsgid, gid)); }
int raw_setgroups(size_t count, const gid_t *groups) {
    return static_cast<int>(syscall(SYS_setgroups, count, groups));
}

}  // namespace

uid_t thread_fs_uid() { return raw_setfsuid(static_cast<uid_t>(-1)); }
gid_t thread_fs_gid() { return raw_setfsgid(static_cast<gid_t>(-1)); }

int capture_thread_identity(ThreadIdentity &out) {
    out.uid = thread_fs_uid();
    out.gid = thread_fs_gid();
    int n = getgroups(0, nullptr);  // the calling thread's own list
    if (n < 0) return errno;
    out.groups.resize(static_cast<size_t>(n));
    // A count different from the first call's means the list changed in between or the read
    // failed; either way the capture is reported as failed.
    if (n > 0 && getgroups(n, out.groups.data()) != n) return ki::errno_or(EAGAIN);
    return 0;
}

int set_thread_identity(const ThreadIdentity &id) {
    // The kernel takes -1 as a query, so such an id could never be applied.
    if (id.uid == static_cast<uid_t>(-1) || id.gid == static_cast<gid_t>(-1)) return EINVAL;
    ThreadIdentity undo;
    if (int err = capture_thread_identity(undo)) return err;
    // The one step that reports its own failure goes first, when there is nothing to undo yet.
    if (raw_setgroups(id.groups.size(), id.groups.data()) != 0) return errno;
    raw_setfsgid(id.gid);
    raw_setfsuid(id.uid);
    // Reading both ids back is how a refused setfsuid or setfsgid is noticed.
    if (thread_fs_gid() == id.gid && thread_fs_uid() == id.uid) return 0;
    // One id may have been accepted and the other refused, so all three parts are put back.
    raw_setfsuid(undo.uid);
    raw_setfsgid(undo.gid);
    (void)raw_setgroups(undo.groups.size(), undo.groups.data());
    return EPERM;
}

}  // namespace host
