// Shared by the persistent-id store tests: a table-backed store in a scratch directory, a native
// store on one, and small lookups through the exported calls.
#pragma once

#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScratchDir.h"

namespace pathstest {

inline KIVolumeParams volume_on(int fd, uint16_t caps = 0) {
    KIVolumeParams v{};
    v.volumeFd = fd;
    v.capabilities = caps;
    return v;
}

// A table-backed store over dir's "psid.db" (made when create is set) with the given root.
inline KIPersistentIDStoreRef open_posix(const kitest::ScratchDir &dir, const char *root,
                                         bool create = true, int flags = 0) {
    KIVolumeParams v = volume_on(dir.fd());
    KIPersistentIDStoreRef s = KIPersistentIDStoreCreate(
        nullptr, dir.fd(), &v, nullptr, flags | (create ? kKIPersistentIDStoreCreateFile : 0));
    if (s && root) {
        EXPECT_EQ(KIPersistentIDStoreSetRootPath(s, root), 0);
    }
    return s;
}

// Forks with a pipe from the child to the parent: the child keeps only the write end fds[1],
// the parent only the read end fds[0]. The child's pid, 0 in the child, -1 on failure.
inline pid_t fork_reporting(int fds[2]) {
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    close(child == 0 ? fds[0] : fds[1]);
    return child;
}

inline void close_store(KIPersistentIDStoreRef s) {
    if (!s) return;
    KIPersistentIDStoreClose(s);
    TSRelease(s);
}

inline oid_t id_of(KIPersistentIDStoreRef s, const std::string &path, bool create = false) {
    return KIPersistentIDStoreGetOIDForCPath(s, path.c_str(), 0, nullptr, create);
}

inline std::string path_of(KIPersistentIDStoreRef s, oid_t oid) {
    char buf[kKIPersistentIDStorePathSize];
    const char *p = KIPersistentIDStoreGetRealPathForOid(s, oid, buf, nullptr);
    return p ? p : "<none>";
}

inline std::vector<oid_t> chain_of_path(KIPersistentIDStoreRef s, const std::string &path,
                                        bool self) {
    oid_t out[kKIPersistentIDStoreMaxOidPath];
    const uint32_t n = KIPersistentIDStoreGetOidPathForPath(s, path.c_str(), 0, out, self);
    return std::vector<oid_t>(out, out + n);
}

inline std::vector<oid_t> chain_of_oid(KIPersistentIDStoreRef s, oid_t oid, bool self,
                                       int *result = nullptr) {
    oid_t out[kKIPersistentIDStoreMaxOidPath];
    uint32_t n = 99;
    const int r = KIPersistentIDStoreGetOidPathForOid(s, oid, out, self, &n);
    if (result) *result = r;
    return std::vector<oid_t>(out, out + (r == 0 ? n : 0));
}

}  // namespace pathstest
