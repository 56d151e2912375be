// The hybrid kind of persistent-id store: the metadata server's indexer service (the volume's
// server port) answers paths and ids; access is checked here, on the paths it gives, under the
// user's credential. The kind data is read-only after set-up, so it needs no lock.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "core/user/KIUserCtx.h"
#include "host/messages/Messages.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/KIPersistentIDStoreInternal.h"
#include "paths/PSIDMessages.h"
#include "paths/PSIDPaths.h"

using namespace ki;

namespace {

struct HybridPSID {
    KIVolumeParams volume{};
};

uint32_t port_of(KIPersistentIDStoreRef store) {
    return static_cast<const HybridPSID *>(store->kindData)->volume.serverPort;
}

char *hybrid_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf, const QVCredential *) {
    uint32_t status = 0;
    if (indexerGetPathForOid(port_of(store), oid, buf, &status) != 0) {
        errno = kErrNotFound;
        return nullptr;
    }
    return buf;
}

// Without an answer from the server the caller's inode hint stands.
oid_t hybrid_path_to_oid(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                         const QVCredential *, int create) {
    uint64_t oid = 0;
    uint32_t status = 0;
    if (indexerGetOidForPath(port_of(store), path, create ? 1 : 0, &oid, &status) != 0)
        return inodeHint;
    return oid;
}

// The indexer service has no chains: no ids (a count, so that no caller writes past its buffer)
// and an error with a count of 0.
uint32_t hybrid_path_to_oid_path(KIPersistentIDStoreRef, const char *, uint64_t, oid_t *, Boolean,
                                 const QVCredential *, Boolean) {
    return 0;
}

int hybrid_oid_to_oid_path(KIPersistentIDStoreRef, oid_t, oid_t *, Boolean, const QVCredential *,
                           uint32_t *count) {
    *count = 0;
    return -1;
}

oid_t hybrid_oid_to_parent(KIPersistentIDStoreRef, oid_t, const QVCredential *) {
    return kNoParent;
}

void hybrid_close(KIPersistentIDStoreRef) {}

void hybrid_destruct(KIPersistentIDStoreRef store) {
    delete static_cast<HybridPSID *>(store->kindData);
    store->kindData = nullptr;
}

Boolean forbid_all(char *access, TSIndex count) {
    memset(access, kKIAccessForbidden, size_t(count));
    return false;
}

// The server gives one path per id, in order, in one blob; the entries whose byte is 0 on entry
// are decided here. A check that cannot decide leaves every byte forbidden, never visible.
Boolean hybrid_check_perms(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                           const Boolean *cancel, uint8_t **, Boolean existenceOnly, Boolean,
                           Boolean sandboxPostCheck) {
    if (count <= 0) return true;
    if (uint64_t(count) > UINT32_MAX) return forbid_all(access, count);
    std::vector<uint8_t> blob;
    uint32_t status = 0;
    static_assert(sizeof(oid_t) == sizeof(uint64_t));
    const int rc = indexerGetPathsForOids(port_of(store), reinterpret_cast<const uint64_t *>(oids),
                                          uint32_t(count), &blob, &status);
    if (rc || status) {
        kiLogError(LOG_GENERAL, "paths for %ld ids: %s (status %u)", long(count),
                   host::msg_error_string(rc), status);
        return forbid_all(access, count);
    }
    QVCredential credential;
    const bool hasCredential = user_ctx_credential(user, &credential);
    AssumedCredential as(hasCredential ? &credential : nullptr);
    if (!as.ok()) return forbid_all(access, count);
    // The blob holds a path for every id in order, decided or not: each entry takes the next.
    size_t at = 0;
    for (TSIndex i = 0; i < count; ++i) {
        const char *path = nullptr;
        if (at < blob.size()) {
            const auto *start = reinterpret_cast<const char *>(blob.data() + at);
            const size_t left = blob.size() - at, n = strnlen(start, left);
            const bool terminated = n < left;  // else the blob is used up
            at = terminated ? at + n + 1 : blob.size();
            if (terminated && n > 0 && n < kPathSize) path = start;
        }
        if (access[i] != 0) continue;
        if (psid_canceled(cancel)) return forbid_all(access, count);
        if (!path) {
            access[i] = kKIAccessMissing;
            continue;
        }
        if (scopeCount > 0) {
            const auto scope = std::find_if(scopes, scopes + scopeCount, [&](const char *s) {
                return s && path_in_scope(path, s);
            });
            if (scope == scopes + scopeCount) {
                access[i] = kKIAccessOutOfScopePath;
                if (sandboxPostCheck)
                    KIPersistentIDStoreSandboxPostCheck(store, user, &oids[i], path,
                                                        reinterpret_cast<uint8_t *>(&access[i]), 1);
                continue;
            }
            kiLogDebug(LOG_GENERAL, "Matched %s for %llx", *scope, (unsigned long long)oids[i]);
        }
        // As in the table-backed kind: the user-access answer of faccessat serves every volume,
        // so the volume's use-access-attribute bit changes nothing here.
        access[i] = access_for_path(path, existenceOnly);
    }
    return true;
}

const PSIDOps KI_PersistentIDStore_hybrid_TEMPLATE = {
    hybrid_destruct,
    hybrid_oid_to_path,
    hybrid_oid_to_path,
    hybrid_path_to_oid,
    hybrid_path_to_oid_path,
    nullptr,
    hybrid_check_perms,
    nullptr,
    nullptr,
    nullptr,
    hybrid_close,
    0,
    hybrid_oid_to_parent,
    hybrid_oid_to_oid_path,
    nullptr,
    nullptr,
    1,
};

}  // namespace

int ki_init_hybrid_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume) {
    auto *k = new (std::nothrow) HybridPSID;
    if (!k) return kErrNoMemory;
    k->volume = *volume;
    store->ops = KI_PersistentIDStore_hybrid_TEMPLATE;
    store->kindData = k;
    return 0;
}
