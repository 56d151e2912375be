// The persistent-id store object: runtime type, the factory that picks a kind from the volume
// record, the default operations that fill the slots a kind leaves empty, the bodies of the
// exported calls and the sandbox post-check. Calls racing with Close may still reach the kind,
// which stays usable until the last release.
#include "paths/KIPersistentIDStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/Sandbox.h"
#include "paths/KIPersistentIDStoreInternal.h"
#include "paths/PSIDPaths.h"
#include "paths/RetrovanePaths.h"

namespace ki {

namespace {

constexpr int kParentAttempts = 6;
constexpr int kWalkRestarts = 100;
constexpr uint32_t kWalkMaxParents = 513;

void store_init(TSTypeRef obj) {
    auto *s = static_cast<__KIPersistentIDStore *>(const_cast<void *>(obj));
    new (&s->closed) std::atomic<bool>(false);
}

void store_finalize(TSTypeRef obj) {
    auto *s = static_cast<__KIPersistentIDStore *>(const_cast<void *>(obj));
    if (s->kindData && s->ops.destruct) s->ops.destruct(s);
    free(s->credential);
}

const TSRuntimeClass kStoreClass = {
    0, "KI_PersistentIDStore", store_init, store_finalize, nullptr, nullptr, nullptr};

bool closed(KIPersistentIDStoreRef store) { return store->closed.load(); }

char *slot_fast_path(KIPersistentIDStoreRef store, oid_t oid, char *buf, const QVCredential *c) {
    if (closed(store) || !store->ops.fast_oid_to_path) return nullptr;
    return store->ops.fast_oid_to_path(store, oid, buf, c);
}

char *slot_real_path(KIPersistentIDStoreRef store, oid_t oid, char *buf, const QVCredential *c) {
    if (closed(store) || !store->ops.oid_to_path) return nullptr;
    return store->ops.oid_to_path(store, oid, buf, c);
}

oid_t slot_path_to_oid(KIPersistentIDStoreRef store, const char *path, int create) {
    if (!store->ops.path_to_oid) return 0;
    return store->ops.path_to_oid(store, path, 0, nullptr, create);
}

// The directory holding path, into dir: "/a/b" gives "/a", "/a" gives "/". False without a slash.
bool parent_path(const char *path, char *dir) {
    const char *slash = strrchr(path, '/');
    if (!slash) return false;
    size_t n = size_t(slash - path);
    while (n > 0 && path[n - 1] == '/') --n;
    if (n == 0) {
        strcpy(dir, "/");
        return true;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return true;
}

// The attribute call for an item's parent id and device on this system: the device from lstat,
// the parent from the store's own lookup of the directory holding the path; the volume root's
// parent reads as 1, as the file system reports it. 0 or an errno value.
int attr_parent(KIPersistentIDStoreRef store, const char *path, oid_t *parent, dev_t *dev) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno ? errno : kErrInvalid;
    *dev = st.st_dev;
    if (slot_path_to_oid(store, path, 0) == kRootOid) {
        *parent = 1;
        return 0;
    }
    char dir[kPathSize];
    if (strlen(path) >= sizeof dir || !parent_path(path, dir)) return kErrInvalid;
    *parent = slot_path_to_oid(store, dir, 0);
    return 0;
}

// True when the ids (and extra, unless 0) hold one twice: the tree moved during a walk.
bool has_repeat(const oid_t *ids, uint32_t n, oid_t extra) {
    oid_t sorted[kMaxOidPath + 1];
    memcpy(sorted, ids, n * sizeof(oid_t));
    uint32_t m = n;
    if (extra) sorted[m++] = extra;
    std::sort(sorted, sorted + m);
    return std::adjacent_find(sorted, sorted + m) != sorted + m;
}

// _oidParentForOid: the parent through the attribute call on the fast path.
oid_t _oidParentForOid(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred) {
    char buf[kPathSize], full[kPathSize];
    const char *real = nullptr;
    int err = 0;
    for (int attempt = 0; attempt < kParentAttempts; ++attempt) {
        const char *fast = slot_fast_path(store, oid, buf, cred);
        oid_t parent = 0;
        dev_t dev = 0;
        err = fast ? attr_parent(store, fast, &parent, &dev) : kErrNotFound;
        if (err == 0) {
            if (parent != oid && parent >= 2) return parent;
            if (parent != 1)
                kiLogError(LOG_PATH, "getattrlist returned parent id %lld for %lld (%s)",
                           (long long)parent, (long long)oid, fast);
            return kNoParent;
        }
        if (err != kErrNotFound) return kNoParent;
        errno = 0;
        real = slot_real_path(store, oid, full, cred);
        if (errno != EAGAIN && (!real || strncmp(real, "/Net/", 5) == 0)) return kNoParent;
    }
    kiLogError(LOG_PATH, "stat succeeded, getattrlist returned error  %d for %lld (%s = %s)", err,
               (long long)oid, buf, real ? real : "");
    return kNoParent;
}

// _oidPathForOid: the chain upwards through the attribute call, restarted when the tree moves.
int _oidPathForOid(KIPersistentIDStoreRef store, oid_t oid, oid_t *out, Boolean includeSelf,
                   const QVCredential *cred, uint32_t *count) {
    *count = 0;
    if (oid == kRootOid) {
        if (includeSelf) out[(*count)++] = kRootOid;
        return 0;
    }
    for (int restart = 0; restart < kWalkRestarts; ++restart) {
        uint32_t n = 0;
        if (includeSelf) out[n++] = oid;
        int err = 0;
        oid_t current = oid;
        dev_t firstDev = 0;
        for (uint32_t parents = 0; parents < kWalkMaxParents; ++parents) {
            char buf[kPathSize];
            const char *fast = slot_fast_path(store, current, buf, cred);
            oid_t parent = 0;
            dev_t dev = 0;
            errno = 0;
            const int e = fast ? attr_parent(store, fast, &parent, &dev) : kErrNotFound;
            if (e) {
                err = e;
                break;
            }
            if (parents == 0) firstDev = dev;
            if (dev != firstDev || parent == 1 || parent == 2 || parent == current) break;
            out[n++] = parent;
            current = parent;
        }
        const bool trivial = includeSelf ? n <= 1 : n == 0;
        if (!trivial && has_repeat(out, n, includeSelf ? 0 : oid)) continue;
        out[n++] = kRootOid;
        *count = n;
        return err;
    }
    return -1;
}

// _oidPathForPath: the chain through lookups of the path and each directory above it.
uint32_t _oidPathForPath(KIPersistentIDStoreRef store, const char *path, uint64_t, oid_t *out,
                         Boolean includeSelf, const QVCredential *, Boolean create) {
    const size_t len = strlen(path);
    if (len == 0 || len >= kPathSize) return 0;
    for (int restart = 0; restart < kWalkRestarts; ++restart) {
        char work[kPathSize];
        memcpy(work, path, len + 1);
        size_t n = path_trimmed_length(work, len);
        work[n] = '\0';
        auto cut_last = [&] {
            while (n > 0 && work[n - 1] != '/') --n;
            while (n > 1 && work[n - 1] == '/') --n;
            if (n == 1 && work[0] == '/') n = 0;
            work[n] = '\0';
        };
        uint32_t count = 0;
        oid_t self = 0;
        if (!includeSelf) {
            if ((self = slot_path_to_oid(store, work, create)) == 0) return 0;
            if (!strchr(work + 1, '/')) {
                out[0] = kRootOid;
                return 1;
            }
            cut_last();
        }
        oid_t id = 0;
        while (n > 0 && count + 1 < kMaxOidPath) {
            id = slot_path_to_oid(store, work, create);
            if (id) out[count++] = id;
            if (id <= 2) break;
            cut_last();
        }
        if (count >= 2 || (!includeSelf && count >= 1)) {
            if (has_repeat(out, count, self)) continue;
        }
        if (count == 0 || out[count - 1] != kRootOid) out[count++] = kRootOid;
        return count;
    }
    return 0;
}

int _oidPathForOidFallback(KIPersistentIDStoreRef store, oid_t oid, oid_t *out, Boolean includeSelf,
                           const QVCredential *cred, uint32_t *count) {
    *count = 0;
    char buf[kPathSize];
    const char *path = slot_real_path(store, oid, buf, cred);
    if (!path || !store->ops.path_to_oid_path) return -1;
    *count = store->ops.path_to_oid_path(store, path, 0, out, includeSelf, nullptr, false);
    return *count ? 0 : -1;
}

oid_t _oidParentForOidFallback(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred) {
    if (oid == kRootOid) return 0;
    char buf[kPathSize], dir[kPathSize];
    const char *path = slot_real_path(store, oid, buf, cred);
    if (!path || !parent_path(path, dir)) return kNoParent;
    const oid_t parent = slot_path_to_oid(store, dir, 0);
    return parent ? parent : kNoParent;
}

Boolean default_vet_path(KIPersistentIDStoreRef, const char *path, dev_t dev) {
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == dev;
}

QVCredential *copy_credential(const QVCredential *c) {
    if (!c) return nullptr;
    auto *copy = static_cast<QVCredential *>(malloc(sizeof(QVCredential)));
    if (copy) *copy = *c;
    return copy;
}

// Canonical caller paths only: shorter than a path buffer, no "." or ".." components.
bool usable_path(const char *path) {
    if (!path || strnlen(path, kPathSize) >= kPathSize || !path_is_canonical(path)) {
        errno = kErrInvalid;
        return false;
    }
    return true;
}

}  // namespace

TSTypeID psid_store_type_id() {
    static const TSTypeID id = TSRuntimeRegisterClass(&kStoreClass);
    return id;
}

KIPersistentIDStoreRef psid_store_create(TSAllocatorRef allocator, int dirFd,
                                         const KIVolumeParams *volume, const KIVolumeParams *second,
                                         int flags) {
    if (!volume) {
        _ki_set_error_str("KIPersistentIDStoreCreate: no volume parameters");
        errno = kErrInvalid;
        return nullptr;
    }
    const TSTypeID type = psid_store_type_id();
    auto *store =
        type == kTSRuntimeNotATypeID
            ? nullptr
            : static_cast<__KIPersistentIDStore *>(const_cast<void *>(TSRuntimeCreateInstance(
                  allocator, type, sizeof(__KIPersistentIDStore) - sizeof(TSRuntimeBase))));
    if (!store) {
        errno = kErrNoMemory;
        return nullptr;
    }
    const uint16_t caps = volume->capabilities;
    int err = 0;
    bool takeCredential = false;
    const QVCredential *credential = nullptr;
    if (volume->volumeFd >= 0) {
        if ((caps & 0x18) == 0x18) {
            credential = volume->credential, takeCredential = true;
            err = ki_init_qfs_psid(store, volume);
        } else if (caps & 0x110) {
            credential = volume->credential, takeCredential = true;
            err = ki_init_oid64_psid(store, volume);
        } else {
            if (second && second->credential)
                credential = second->credential, takeCredential = true;
            if (volume->serverPort) {
                err = ki_init_hybrid_psid(store, volume);
            } else if (dirFd != -1) {
                err = ki_init_posix_psid(store, volume, dirFd, flags);
            } else {
                err = kErrInvalid;
            }
            if (err && !volume->serverPort) {
                char where[kPathSize];
                kiLogInfo(LOG_GENERAL, "Couldn't make psid store at %s",
                          faccurate_realpath(dirFd, where) ? where : "(none)");
            }
        }
    } else if (volume->volumeFd == -1 && volume->serverPort) {
        credential = volume->credential, takeCredential = true;
        err = (caps & 0x10) ? ki_init_remote_psid(store, volume)
                            : ki_init_posix_psid(store, volume, dirFd, flags);
    }
    if (!err && takeCredential && credential && !(store->credential = copy_credential(credential)))
        err = kErrNoMemory;
    if (err) {
        TSRelease(store);
        errno = err > 0 ? err : kErrInvalid;
        return nullptr;
    }
    if (flags & kKIPersistentIDStoreNoDirMap) store->ops.supportsDirMap = 0;
    PSIDOps &ops = store->ops;
    if (caps & 0x10) {
        if (!ops.oid_to_parent) ops.oid_to_parent = _oidParentForOid;
        if (!ops.oid_to_oid_path) ops.oid_to_oid_path = _oidPathForOid;
        if (!ops.path_to_oid_path) ops.path_to_oid_path = _oidPathForPath;
    } else {
        if (!ops.oid_to_oid_path) ops.oid_to_oid_path = _oidPathForOidFallback;
        if (!ops.oid_to_parent) ops.oid_to_parent = _oidParentForOidFallback;
    }
    if (!ops.getrvpath) ops.getrvpath = DefaultGetRetrovanePath;
    return store;
}

void psid_store_close(KIPersistentIDStoreRef store) {
    if (!store || store->closed.exchange(true)) return;
    if (store->kindData && store->ops.close) store->ops.close(store);
}

const QVCredential *psid_store_credential(KIPersistentIDStoreRef store) {
    return store ? store->credential : nullptr;
}

oid_t psid_store_oid_for_path(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                              const QVCredential *cred, int create) {
    if (!store || closed(store) || !store->ops.path_to_oid || !usable_path(path)) return 0;
    return store->ops.path_to_oid(store, path, inodeHint, cred, create);
}

char *psid_store_real_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                           const QVCredential *cred) {
    if (!store || !buf) return nullptr;
    return slot_real_path(store, oid, buf, cred);
}

char *psid_store_fast_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                           const QVCredential *cred) {
    if (!store || !buf) return nullptr;
    return slot_fast_path(store, oid, buf, cred);
}

void psid_store_rename(KIPersistentIDStoreRef store, const char *oldPath, const char *newPath,
                       const QVCredential *cred) {
    if (!store || closed(store) || !store->ops.rename) return;
    if (!usable_path(oldPath) || !usable_path(newPath)) return;
    store->ops.rename(store, oldPath, newPath, cred);
}

void psid_store_delete(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred) {
    if (!store || closed(store) || !store->ops.delete_item) return;
    store->ops.delete_item(store, oid, cred);
}

int psid_store_set_root_path(KIPersistentIDStoreRef store, const char *path) {
    if (!store || closed(store) || !store->ops.set_root_path) return 0;
    if (!path || !path_is_canonical(path)) return -1;
    return store->ops.set_root_path(store, path);
}

int psid_store_sync(KIPersistentIDStoreRef store, const QVCredential *cred) {
    if (!store || closed(store) || !store->ops.sync) return 0;
    return store->ops.sync(store, cred);
}

bool psid_store_supports_dir_map(KIPersistentIDStoreRef store) {
    return store && store->ops.supportsDirMap;
}

bool psid_store_check_access(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                             char **scopes, TSIndex scopeCount, char *access, KIUserCtxRef user,
                             const Boolean *cancel, uint8_t **map, bool existenceOnly,
                             bool smallBatches, bool sandboxPostCheck) {
    if (count <= 0) return true;
    if (!oids || !access) return false;
    if (!store || !store->ops.check_perms || (scopeCount > 0 && !scopes)) {
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    }
    if (scopeCount < 0) scopeCount = 0;
    return store->ops.check_perms(store, count, oids, access, scopeCount, scopes, user, cancel, map,
                                  existenceOnly, smallBatches, sandboxPostCheck);
}

bool psid_store_retrovane_path(KIPersistentIDStoreRef store, oid_t oid, bool a, bool b,
                               TSStringRef path, char *out, TSAbsoluteTime *date,
                               TSArrayRef *snapshots) {
    if (!store || !out || !store->ops.getrvpath) return false;
    return store->ops.getrvpath(store, oid, a, b, path, out, date, snapshots);
}

oid_t psid_store_parent(KIPersistentIDStoreRef store, oid_t oid) {
    if (!store || !store->ops.oid_to_parent) return kNoParent;
    return store->ops.oid_to_parent(store, oid, nullptr);
}

uint32_t psid_store_oid_path_for_path(KIPersistentIDStoreRef store, const char *path,
                                      uint64_t unused, oid_t *out, bool includeSelf) {
    if (!store || closed(store) || !store->ops.path_to_oid_path || !out || !usable_path(path))
        return 0;
    return store->ops.path_to_oid_path(store, path, unused, out, includeSelf, nullptr, true);
}

int psid_store_oid_path_for_oid(KIPersistentIDStoreRef store, oid_t oid, oid_t *out,
                                bool includeSelf, uint32_t *count) {
    if (count) *count = 0;
    if (!store || closed(store) || !store->ops.oid_to_oid_path || !out || !count) return -1;
    return store->ops.oid_to_oid_path(store, oid, out, includeSelf, nullptr, count);
}

bool psid_store_vet_path(KIPersistentIDStoreRef store, const char *path, dev_t dev) {
    if (!store || closed(store) || !path) return false;
    return store->ops.vet_path ? store->ops.vet_path(store, path, dev)
                               : default_vet_path(store, path, dev);
}

bool psid_store_is_local(KIPersistentIDStoreRef store) { return store && !store->ops.remote; }

void KIPersistentIDStoreSandboxPostCheck(KIPersistentIDStoreRef store, KIUserCtxRef user,
                                         const oid_t *oids, const char *paths, uint8_t *access,
                                         TSIndex count) {
    QVCredential credential;
    if (count <= 0 || !user_ctx_credential(user, &credential)) return;
    bool pathUsed = false;
    for (TSIndex i = 0; i < count; ++i) {
        // Only entries outside the scopes: a forbidden or missing item stays as it is.
        if (access[i] != kKIAccessOutOfScopeFS && access[i] != kKIAccessOutOfScopePath) continue;
        char buf[kPathSize];
        const char *path = nullptr;
        if (paths && !pathUsed) {
            path = paths;
            pathUsed = true;
        } else if (store) {
            path = slot_real_path(store, oids[i], buf, nullptr);
        }
        if (path && host::sandbox_allows_file_read(&credential, path)) access[i] = kKIAccessVisible;
    }
}

}  // namespace ki
