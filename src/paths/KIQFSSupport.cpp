// The native-volume kinds of persistent-id store: ids, paths and access come from the volume's
// own file system. On this system an id is the item's file handle (name_to_handle_at, when the
// process may open by handle and handles fit 64 bits) or else its inode number; a path is the
// real path of a descriptor opened by handle; access is faccessat under the caller's credential.
// The volume root is always id 2. The kind data is read-only after set-up but for the descriptor,
// which Close takes once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/DescriptorPath.h"
#include "base/KIErrors.h"
#include "base/KILog.h"
#include "base/UniqueFd.h"
#include "common/files/QVFileUtil.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/KIPersistentIDStoreInternal.h"
#include "paths/PSIDPaths.h"
#include "paths/RetrovanePaths.h"

using namespace ki;

void (*ki::testing::native_check_batch_observer)(TSIndex size) = nullptr;

namespace {

constexpr unsigned kHandleMax = 8;  // handles wider than an id leave the kind on inode numbers
constexpr TSIndex kNativeBatch = 1024;
constexpr TSIndex kNativeSmallBatch = 256;

struct NativePSID {
    // From the volume parameters.
    int32_t volumeRefNum = 0;
    uint32_t fileSystemId[2] = {};
    uint32_t volumeWord = 0;
    uint32_t deviceNumber = 0;
    uint8_t volumeData[80] = {};
    uint8_t flags = 0;        // 0x10 bulk access, 0x20 id paths; 64-bit kind: 0x1 0x2 0x4 as given
    std::atomic<int> fd{-1};  // the volume root, until Close
    bool qfs = false;
    // Found at set-up.
    bool handles = false;  // ids are file handles
    int handleType = 0;
    unsigned handleBytes = 0;
    uint64_t rootHandle = 0;
    dev_t dev = 0;
    ino_t rootIno = 0;
    char rootPath[kPathSize] = {};
};

NativePSID *kind(KIPersistentIDStoreRef store) {
    return static_cast<NativePSID *>(store->kindData);
}

// A file handle with room for the largest handle.
struct Handle {
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    file_handle &head() { return *reinterpret_cast<file_handle *>(storage); }
};

// The handle of the file open at fd, as a value; false when it has none or it is too wide.
bool handle_value(int fd, int *type, unsigned *bytes, uint64_t *value) {
    Handle h;
    h.head().handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (name_to_handle_at(fd, "", &h.head(), &mount, AT_EMPTY_PATH) != 0) return false;
    if (h.head().handle_bytes == 0 || h.head().handle_bytes > kHandleMax) return false;
    *type = h.head().handle_type;
    *bytes = h.head().handle_bytes;
    *value = 0;
    memcpy(value, h.head().f_handle, h.head().handle_bytes);
    return true;
}

// Opens (O_PATH) the file whose handle has this value, relative to the volume at dir.
UniqueFd open_handle(int dir, int type, unsigned bytes, uint64_t value) {
    Handle h;
    h.head().handle_bytes = bytes;
    h.head().handle_type = type;
    memcpy(h.head().f_handle, &value, bytes);
    return UniqueFd(open_by_handle_at(dir, &h.head(), O_PATH | O_CLOEXEC));
}

constexpr int kHandleAttempts = 40;

// A descriptor (O_PATH) of the item with this id; none, with errno, when it cannot be had.
UniqueFd open_oid(const NativePSID *k, oid_t oid) {
    const int volume = k->fd.load();
    if (volume < 0) {
        errno = EBADF;
        return UniqueFd();
    }
    if (oid == kRootOid) return UniqueFd(fcntl(volume, F_DUPFD_CLOEXEC, 0));
    if (!k->handles || oid <= kRootOid ||
        (k->handleBytes < 8 && (oid >> (8 * k->handleBytes)) != 0)) {
        errno = k->handles ? kErrNotFound : ENOTSUP;
        return UniqueFd();
    }
    // For the handle of a file just deleted, the kernel answers ENOMEM for a moment while the
    // inode is freed, then ESTALE. ENOMEM is retried for up to about 30 ms so that a gone item
    // does not read as a failed lookup (which keeps it); an ENOMEM that persists is reported.
    UniqueFd fd;
    for (int attempt = 0; attempt < kHandleAttempts; ++attempt) {
        fd = open_handle(volume, k->handleType, k->handleBytes, oid);
        if (fd || errno != ENOMEM) break;
        usleep(useconds_t(attempt < 8 ? 100 : 1000));
    }
    if (!fd && errno == ESTALE) errno = kErrNotFound;
    return fd;
}

bool below_root(const NativePSID *k, const char *path) { return path_in_scope(path, k->rootPath); }

// The id of the file open at fd (already checked to lie on the volume), 0 when it has none.
oid_t id_of(const NativePSID *k, int fd, const struct stat &st) {
    if (st.st_ino == k->rootIno) return kRootOid;
    if (!k->handles) return st.st_ino > kRootOid ? oid_t(st.st_ino) : 0;
    int type;
    unsigned bytes;
    uint64_t value;
    if (!handle_value(fd, &type, &bytes, &value) || type != k->handleType ||
        bytes != k->handleBytes)
        return 0;
    return value > kRootOid && value != k->rootHandle ? value : 0;
}

// The id of path without following a final symbolic link: 0 when it is not on the volume.
oid_t lookup_path(const NativePSID *k, const char *path) {
    const UniqueFd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    char real[kPathSize];
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != k->dev ||
        !descriptor_path(fd.get(), real, sizeof real) || !below_root(k, real))
        return 0;
    return id_of(k, fd.get(), st);
}

// Opening by handle is the process's right (a switch to another user drops it): the path is
// found as the process, and with a credential the user must then be able to reach it.
char *native_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                         const QVCredential *cred) {
    const NativePSID *k = kind(store);
    const UniqueFd fd = open_oid(k, oid);
    if (!fd) return nullptr;
    const bool ok = descriptor_path(fd.get(), buf, kPathSize);
    // A handle of the same file system that names something outside the volume is not ours.
    if (!ok || !below_root(k, buf)) {
        errno = kErrNotFound;
        return nullptr;
    }
    if (cred) {
        AssumedCredential as(cred);
        if (!as.ok() || faccessat(AT_FDCWD, buf, F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            return nullptr;
    }
    kiLogDebug(LOG_PATH, "FP: found %s for %llx", buf, (unsigned long long)oid);
    return buf;
}

oid_t native_path_to_oid(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                         const QVCredential *cred, int) {
    const NativePSID *k = kind(store);
    // A hint is an inode number: the answer only where ids are inode numbers.
    if (inodeHint && !k->handles) return inodeHint;
    AssumedCredential as(cred);
    if (!as.ok()) return 0;
    return lookup_path(k, path);
}

// The 64-bit kind's chain by path: the item, then each directory above it, up to the root.
uint32_t native_path_to_oid_path(KIPersistentIDStoreRef store, const char *path, uint64_t,
                                 oid_t *out, Boolean includeSelf, const QVCredential *cred,
                                 Boolean) {
    const NativePSID *k = kind(store);
    if (!path || path[0] != '/') return 0;
    char work[kPathSize];
    size_t n = 0;
    for (const char *p = path; *p; ++p) {  // runs of slashes collapse
        if (*p == '/' && n > 0 && work[n - 1] == '/') continue;
        if (n + 1 >= sizeof work) return 0;
        work[n++] = *p;
    }
    if (n > 1 && work[n - 1] == '/') --n;
    work[n] = '\0';
    AssumedCredential as(cred);
    if (!as.ok()) return 0;
    for (int restart = 0; restart < 100; ++restart) {
        char at[kPathSize];
        memcpy(at, work, n + 1);
        size_t len = n;
        uint32_t count = 0;
        const oid_t self = lookup_path(k, at);
        if (!self) return 0;
        if (includeSelf) out[count++] = self;
        oid_t last = self;
        while (last != kRootOid && count + 1 < kMaxOidPath) {
            while (len > 0 && at[len - 1] != '/') --len;
            if (len > 1) --len;
            if (len <= 1) break;  // only the leading slash would remain
            at[len] = '\0';
            const oid_t id = lookup_path(k, at);
            if (!id) break;
            out[count++] = last = id;
        }
        if (count == 0 || out[count - 1] != kRootOid) out[count++] = kRootOid;
        if (count >= 2) {
            oid_t sorted[kMaxOidPath + 1];
            memcpy(sorted, out, count * sizeof(oid_t));
            uint32_t m = count;
            if (!includeSelf) sorted[m++] = self;
            std::sort(sorted, sorted + m);
            if (std::adjacent_find(sorted, sorted + m) != sorted + m) continue;
        }
        return count;
    }
    return 0;
}

// Scope test of the native check: whole components, and for a scope inside a backup snapshot
// the same item seen through another snapshot of the same machine.
bool native_in_scopes(KIPersistentIDStoreRef store, const char *path, oid_t oid,
                      char *const *scopes, TSIndex scopeCount) {
    const NativePSID *k = kind(store);
    for (TSIndex i = 0; i < scopeCount; ++i) {
        const char *scope = scopes[i];
        if (!scope) continue;
        if (path_in_scope(path, scope)) {
            kiLogDebug(LOG_GENERAL, "Matched %s for %llx", scope, (unsigned long long)oid);
            return true;
        }
        if (!k->qfs) continue;
        RVSpan scopeSnap, scopeMachine, itemSnap, itemMachine;
        if (!_getRVSkipChars(scope, &scopeSnap, &scopeMachine) ||
            !_getRVSkipChars(path, &itemSnap, &itemMachine))
            continue;
        if (scopeSnap.offset != itemSnap.offset ||
            strncmp(scope, path, size_t(scopeSnap.offset)) != 0)
            continue;  // another machine folder
        const char *itemRest = path + itemSnap.offset + itemSnap.length;
        const char *scopeRest = scope + scopeSnap.offset + scopeSnap.length;
        if (!path_in_scope(itemRest, *scopeRest ? scopeRest : "/")) continue;
        char candidate[kPathSize];
        const size_t head = size_t(scopeSnap.offset + scopeSnap.length);
        if (head + strlen(itemRest) >= sizeof candidate) continue;
        memcpy(candidate, scope, head);
        strcpy(candidate + head, itemRest);
        if (lookup_path(k, candidate) == oid) {
            kiLogDebug(LOG_GENERAL, "RV: Matched %s for %llx", scope, (unsigned long long)oid);
            return true;
        }
    }
    return false;
}

// The access check in batches of 1024 ids in id order (256 with smallBatches), the entries whose
// byte is 0 on entry: nearby items are looked at together. Opening by handle is the process's
// right, which a switch to another user drops, so each batch first finds its paths and scopes as
// the process, then asks the access question of every path under the user's credential, assumed
// once per batch. This system has no bulk access request, so no directory map is filled.
Boolean native_check_perms(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                           const Boolean *cancel, uint8_t **, Boolean existenceOnly,
                           Boolean smallBatches, Boolean sandboxPostCheck) {
    const NativePSID *k = kind(store);
    QVCredential credential;
    const bool hasCredential = user_ctx_credential(user, &credential);
    auto fail = [&] {
        memset(access, kKIAccessForbidden, size_t(count));
        return Boolean(false);
    };
    // (key, index): catalog ids order by their low 32 bits, 64-bit ids as signed values.
    std::vector<std::pair<uint64_t, TSIndex>> order;
    std::vector<std::string> paths;
    const TSIndex batch = smallBatches ? kNativeSmallBatch : kNativeBatch;
    try {
        order.reserve(size_t(count));
        paths.resize(size_t(std::min(count, batch)));
    } catch (const std::bad_alloc &) {
        return fail();
    }
    for (TSIndex i = 0; i < count; ++i) {
        if (access[i] != 0) continue;
        const uint64_t key = k->qfs ? (oids[i] & 0xFFFFFFFFull) : (oids[i] ^ (1ull << 63));
        order.emplace_back(key, i);
    }
    std::sort(order.begin(), order.end());
    for (size_t first = 0; first < order.size(); first += size_t(batch)) {
        const size_t n = std::min(order.size() - first, size_t(batch));
        if (ki::testing::native_check_batch_observer)
            ki::testing::native_check_batch_observer(TSIndex(n));
        for (size_t j = 0; j < n; ++j) {
            if (psid_canceled(cancel)) return fail();
            const TSIndex i = order[first + j].second;
            char buf[kPathSize];
            paths[j].clear();
            const char *path = native_oid_to_path(store, oids[i], buf, nullptr);
            if (!path) {
                access[i] = kKIAccessMissing;
            } else if (scopeCount > 0 &&
                       !native_in_scopes(store, path, oids[i], scopes, scopeCount)) {
                access[i] = k->qfs ? kKIAccessOutOfScopeFS : kKIAccessOutOfScopePath;
                kiLogDebug(LOG_GENERAL, "%s is outside the scopes", path);
            } else {
                paths[j] = path;
            }
        }
        AssumedCredential as(hasCredential ? &credential : nullptr);
        if (!as.ok()) return fail();
        for (size_t j = 0; j < n; ++j) {
            if (paths[j].empty()) continue;
            if (psid_canceled(cancel)) return fail();
            const TSIndex i = order[first + j].second;
            access[i] = access_for_path(paths[j].c_str(), existenceOnly);
            kiLogDebug(LOG_GENERAL, "Checked oid %llx: %s", (unsigned long long)oids[i],
                       access[i] == 0 ? "Permitted" : "Forbidden");
        }
    }
    if (sandboxPostCheck)
        KIPersistentIDStoreSandboxPostCheck(store, user, oids, nullptr,
                                            reinterpret_cast<uint8_t *>(access), count);
    return true;
}

void native_close(KIPersistentIDStoreRef store) {
    const int fd = kind(store)->fd.exchange(-1);
    if (fd >= 0) close(fd);
}

void native_destruct(KIPersistentIDStoreRef store) {
    native_close(store);
    delete kind(store);
    store->kindData = nullptr;
}

const PSIDOps KI_PersistentIDStore_QFS_TEMPLATE = {
    native_destruct,
    native_oid_to_path,
    native_oid_to_path,
    native_path_to_oid,
    nullptr,
    nullptr,
    native_check_perms,
    nullptr,
    nullptr,
    nullptr,
    native_close,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
};

const PSIDOps KI_PersistentIDStore_OID64_TEMPLATE = {
    native_destruct,
    native_oid_to_path,
    native_oid_to_path,
    native_path_to_oid,
    native_path_to_oid_path,
    nullptr,
    native_check_perms,
    nullptr,
    nullptr,
    nullptr,
    native_close,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
};

// The set-up both kinds share: the volume's fields, a descriptor of its root, and the id scheme
// the file system and the process's rights allow.
int init_native(KIPersistentIDStoreRef store, const KIVolumeParams *volume, bool qfs) {
    auto *k = new (std::nothrow) NativePSID;
    if (!k) return kErrNoMemory;
    k->qfs = qfs;
    k->volumeRefNum = volume->volumeRefNum;
    memcpy(k->fileSystemId, volume->fileSystemId, sizeof k->fileSystemId);
    k->volumeWord = volume->volumeWord;
    k->deviceNumber = volume->deviceNumber;
    if (!qfs) memcpy(k->volumeData, volume->volumeData, sizeof k->volumeData);
    const uint16_t caps = volume->capabilities;
    k->flags = uint8_t((caps & 0x8 ? 0x10 : 0) | (caps & 0x10 ? 0x20 : 0) | (qfs ? 0 : caps & 0x7));
    struct stat st;
    UniqueFd fd(fcntl(volume->volumeFd, F_DUPFD_CLOEXEC, 0));
    if (!fd || fstat(fd.get(), &st) != 0) {
        const int err = ki::errno_or(kErrInvalid);
        delete k;
        return err;
    }
    if (!S_ISDIR(st.st_mode) || !descriptor_path(fd.get(), k->rootPath, sizeof k->rootPath)) {
        delete k;
        return kErrInvalid;
    }
    k->dev = st.st_dev;
    k->rootIno = st.st_ino;
    // Handles serve as ids only when this process can open them again.
    k->handles = handle_value(fd.get(), &k->handleType, &k->handleBytes, &k->rootHandle) &&
                 open_handle(fd.get(), k->handleType, k->handleBytes, k->rootHandle);
    k->fd.store(fd.release());
    kiLogInfo(LOG_PATH, "native ids on %s: %s", k->rootPath,
              k->handles ? "file handles" : "inode numbers");
    store->ops = qfs ? KI_PersistentIDStore_QFS_TEMPLATE : KI_PersistentIDStore_OID64_TEMPLATE;
    store->kindData = k;
    return 0;
}

}  // namespace

int ki_init_qfs_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume) {
    return init_native(store, volume, true);
}

int ki_init_oid64_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume) {
    return init_native(store, volume, false);
}
