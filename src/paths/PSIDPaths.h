// Path rules and small helpers shared by the kinds of persistent-id store: canonical caller paths
// (no "." or ".." components), scope tests on whole components, the per-item access answer and
// a scoped credential switch.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace ki {

// True when no component of path is "." or "..".
bool path_is_canonical(const char *path);

// True when path is the scope directory itself or lies below it, compared on whole components:
// "/a/b/" and "/a/b" both hold "/a/b" and "/a/b/c", neither holds "/a/bc". The scope "/" holds
// every absolute path.
bool path_in_scope(const char *path, const char *scope);
bool path_in_any_scope(const char *path, char *const *scopes, TSIndex scopeCount);

// Length of path without its trailing slashes (at least 1 for "/").
size_t path_trimmed_length(const char *path, size_t length);

namespace testing {
// Tests watch each path a local check has read, in order, before it is handed on.
extern void (*psid_path_read_observer)(oid_t oid);
}  // namespace testing

// Whether the polled cancel word is set.
inline bool psid_canceled(const Boolean *cancel) {
    return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED);
}

// The access code of one path for the calling thread's identity: 0 readable (reachable with
// existenceOnly), 2 missing, 1 otherwise.
char access_for_path(const char *path, bool existenceOnly);

// access_for_path over many paths, the folder of the last one kept open: a path in the same
// folder is looked up from there, so that only its last component is walked again. Opening the
// folder needs search on each folder above it, and the lookup search on the folder itself and
// the right on the item, so every answer is the one access_for_path gives. Use it on one thread,
// under one identity.
class FolderAccess {
public:
    FolderAccess() = default;
    ~FolderAccess();
    FolderAccess(const FolderAccess &) = delete;
    FolderAccess &operator=(const FolderAccess &) = delete;
    char code(const char *path, bool existenceOnly);

private:
    std::string folder_;
    int fd_ = -1;
    int openError_ = 0;  // why the folder did not open
};

// Assumes a credential for the life of the object (NULL: nothing to do); ok() says whether the
// switch took.
class AssumedCredential {
public:
    explicit AssumedCredential(const QVCredential *credential);
    ~AssumedCredential();
    AssumedCredential(const AssumedCredential &) = delete;
    AssumedCredential &operator=(const AssumedCredential &) = delete;
    bool ok() const { return ok_; }

private:
    const QVCredential *credential_;
    bool ok_;
};

}  // namespace ki
