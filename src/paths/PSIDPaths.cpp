// Path rules shared by the persistent-id stores.
#include "paths/PSIDPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "host/credentials/QVCredential.h"
#include "host/credentials/ThreadIdentity.h"

namespace ki {

bool path_is_canonical(const char *path) {
    const char *p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char *end = p;
        while (*end && *end != '/') ++end;
        const size_t n = size_t(end - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
        p = end;
    }
    return true;
}

size_t path_trimmed_length(const char *path, size_t length) {
    while (length > 1 && path[length - 1] == '/') --length;
    return length;
}

bool path_in_scope(const char *path, const char *scope) {
    if (!path || !scope || !*scope) return false;
    const size_t n = path_trimmed_length(scope, strlen(scope));
    if (n == 1 && scope[0] == '/') return path[0] == '/';
    if (strncmp(path, scope, n) != 0) return false;
    return path[n] == '\0' || path[n] == '/';
}

bool path_in_any_scope(const char *path, char *const *scopes, TSIndex scopeCount) {
    for (TSIndex i = 0; i < scopeCount; ++i)
        if (scopes[i] && path_in_scope(path, scopes[i])) return true;
    return false;
}

char access_for_path(const char *path, bool existenceOnly) {
    // faccessat with AT_EACCESS checks as the thread's file-system identity, the one a credential
    // switch sets.
    if (faccessat(AT_FDCWD, path, existenceOnly ? F_OK : R_OK, AT_EACCESS) == 0) return 0;
    return errno == ENOENT || errno == ENOTDIR ? 2 : 1;
}

FolderAccess::~FolderAccess() {
    if (fd_ >= 0) close(fd_);
}

char FolderAccess::code(const char *path, bool existenceOnly) {
    const char *slash = strrchr(path, '/');
    if (!slash || slash[1] == '\0' || path[0] != '/') return access_for_path(path, existenceOnly);
    const size_t length = slash == path ? 1 : size_t(slash - path);
    if (folder_.size() != length || folder_.compare(0, length, path, length) != 0) {
        if (fd_ >= 0) close(fd_);
        folder_.assign(path, length);
        fd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        openError_ = fd_ < 0 ? errno : 0;
    }
    const int error = fd_ < 0 ? openError_
                      : faccessat(fd_, slash + 1, existenceOnly ? F_OK : R_OK, AT_EACCESS) == 0
                          ? 0
                          : errno;
    if (error == 0) return 0;
    return error == ENOENT || error == ENOTDIR ? 2 : 1;
}

namespace {

// Whether the calling thread checks file access as credential already. Access checks see the
// file-system group and the supplementary list as one set of groups, so the thread holds the
// credential when its user and group match and the two sets are equal: a thread whose
// supplementary list is empty holds a credential of its own group alone.
bool holds(const QVCredential *credential) {
    const uint32_t count = credential->group_count;
    if (count == 0 || count > kQVCredentialMaxGroups) return false;
    host::ThreadIdentity now;
    if (host::capture_thread_identity(now) != 0) return false;
    if (now.uid != credential->uid || now.gid != credential->groups[0]) return false;
    std::vector<gid_t> have(now.groups.begin(), now.groups.end());
    have.push_back(now.gid);
    std::vector<gid_t> want(credential->groups, credential->groups + count);
    std::sort(have.begin(), have.end());
    have.erase(std::unique(have.begin(), have.end()), have.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    return have == want;
}

}  // namespace

AssumedCredential::AssumedCredential(const QVCredential *credential)
    : credential_(credential), ok_(true) {
    // Nothing to switch, and so nothing to restore, when the thread holds the identity already.
    if (credential_ && holds(credential_)) credential_ = nullptr;
    if (credential_ && QVCredentialAssume(credential_) != 0) {
        kiLogError(LOG_GENERAL, "could not assume the credential of uid %u", credential_->uid);
        ok_ = false;
    }
}

AssumedCredential::~AssumedCredential() {
    if (credential_ && ok_ && QVCredentialRestore(credential_) != 0)
        kiLogError(LOG_GENERAL, "could not restore the thread's identity");
}

}  // namespace ki
