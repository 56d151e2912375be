// The table-backed ("POSIX") kind of persistent-id store: paths are the volume root path set by
// the caller followed by the components kept in "psid.db". Every operation runs under the kind's
// mutex (not recursive: no operation calls another operation of the same store while holding
// it) and does nothing once the kind is closed.
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "base/KIMutex.h"
#include "common/files/QVFileUtil.h"
#include "core/user/KIUserCtx.h"
#include "host/dispatch/Dispatch.h"
#include "host/messages/Messages.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/KIPersistentIDStoreInternal.h"
#include "paths/PSIDMessages.h"
#include "paths/PSIDPaths.h"
#include "paths/PSIDTable.h"

using namespace ki;

namespace {

struct PosixPSID {
    KIMutex lock;
    bool open GUARDED_BY(lock) = false;
    PersistentIDStore *table GUARDED_BY(lock) = nullptr;
    char root[kPathSize] GUARDED_BY(lock) = {};  // ends with "/" once set
    uint32_t rootLength GUARDED_BY(lock) = 0;
    KIVolumeParams volume{};
};

PosixPSID *kind(KIPersistentIDStoreRef store) { return static_cast<PosixPSID *>(store->kindData); }

// The remainder of path below the root, or NULL when path is not below it. The root itself less
// its slash is reported through atRoot.
const char *below_root(PosixPSID *k, const char *path, bool *atRoot) REQUIRES(k->lock) {
    *atRoot = false;
    if (k->rootLength == 0) return path;
    if (strncmp(path, k->root, k->rootLength) == 0) return path + k->rootLength;
    if (strlen(path) + 1 == k->rootLength && strncmp(path, k->root, k->rootLength - 1) == 0)
        *atRoot = true;
    return nullptr;
}

// The caller's form of a path the table gave (relative to the root) into buf; NULL, with errno,
// when it does not fit.
char *caller_path(PosixPSID *k, const char *rel, char *buf) REQUIRES(k->lock) {
    const size_t rootPart = k->rootLength ? k->rootLength - 1 : 0;
    const size_t relLength = strlen(rel);
    if (rootPart + relLength + 1 > kPathSize) {
        errno = kErrInvalid;
        return nullptr;
    }
    memcpy(buf, k->root, rootPart);
    memcpy(buf + rootPart, rel, relLength + 1);
    if (buf[0] == '\0') strcpy(buf, "/");
    return buf;
}

char *posix_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                        const QVCredential *cred) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) {
        errno = kErrInvalid;
        return nullptr;
    }
    // Ids of this kind are 32 bits: a wider id is not one of its items.
    if (oid > 0xFFFFFFFFull) {
        errno = kErrNotFound;
        return nullptr;
    }
    AssumedCredential as(cred);
    if (!as.ok()) return nullptr;
    char tmp[kPathSize];
    char *rel = nullptr;
    const int err = get_path_for_id(k->table, psid_t(oid), &rel, tmp, int(sizeof tmp));
    if (err) {
        errno = err;
        return nullptr;
    }
    if (!caller_path(k, rel, buf)) return nullptr;
    kiLogDebug(LOG_PATH, "found %s for %llx", buf, (unsigned long long)oid);
    return buf;
}

// The undecided entries of a check (byte 0 on entry), in order: visit(i, path), path NULL when
// the item has none. The paths are read a chunk at a time, under one hold of the lock and in one
// read of the table each, so that folders are read once; visit runs outside the lock. A set
// cancel word, or visit answering false: false (the caller forbids every entry).
template <class Visit>
bool visit_undecided_paths(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, const Boolean *cancel, Visit &&visit) {
    constexpr size_t kChunk = 256;
    PosixPSID *k = kind(store);
    std::vector<TSIndex> at;
    std::vector<char> paths;
    std::vector<size_t> starts;  // into paths; SIZE_MAX when the item has no path
    at.reserve(kChunk);
    starts.reserve(kChunk);
    for (TSIndex next = 0; next < count;) {
        at.clear();
        paths.clear();
        starts.clear();
        {
            KIMutexLock hold(k->lock);
            std::optional<PathReader> reader;
            if (k->open) reader.emplace(k->table);
            for (; next < count && at.size() < kChunk; ++next) {
                if (access[next] != 0) continue;
                if (psid_canceled(cancel)) return false;
                at.push_back(next);
                const oid_t oid = oids[next];
                char tmp[kPathSize], buf[kPathSize];
                char *rel = nullptr;
                const char *path =
                    reader && oid <= 0xFFFFFFFFull &&
                            reader->path_for_id(psid_t(oid), &rel, tmp, int(sizeof tmp)) == 0
                        ? caller_path(k, rel, buf)
                        : nullptr;
                if (!path) {
                    starts.push_back(SIZE_MAX);
                    continue;
                }
                kiLogDebug(LOG_PATH, "found %s for %llx", path, (unsigned long long)oid);
                starts.push_back(paths.size());
                paths.insert(paths.end(), path, path + strlen(path) + 1);
            }
        }
        for (size_t j = 0; j < at.size(); ++j) {
            if (psid_canceled(cancel)) return false;
            if (!visit(at[j], starts[j] == SIZE_MAX ? nullptr : paths.data() + starts[j]))
                return false;
        }
    }
    return true;
}

oid_t posix_path_to_oid(KIPersistentIDStoreRef store, const char *path, uint64_t,
                        const QVCredential *cred, int create) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return 0;
    AssumedCredential as(cred);
    if (!as.ok()) return 0;
    bool atRoot;
    const char *rel = below_root(k, path, &atRoot);
    if (atRoot) return kRootOid;
    if (!rel) return 0;
    psid_t id = 0;
    if (get_id_for_path(k->table, rel, &id, nullptr, create) != 0) {
        if (create) kiLogDebug(LOG_PATH, "Got error");
        return 0;
    }
    kiLogDebug(LOG_PATH, "found %x for %s", id, path);
    return id;
}

uint32_t posix_path_to_oid_path(KIPersistentIDStoreRef store, const char *path, uint64_t,
                                oid_t *out, Boolean includeSelf, const QVCredential *cred,
                                Boolean create) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return 0;
    AssumedCredential as(cred);
    if (!as.ok()) return 0;
    bool atRoot;
    const char *rel = below_root(k, path, &atRoot);
    if (atRoot) {
        if (!includeSelf) return 0;
        out[0] = kRootOid;
        return 1;
    }
    if (!rel) return 0;
    return psid_oidPathForPath(k->table, rel, out, includeSelf, create & 1);
}

int posix_set_root_path(KIPersistentIDStoreRef store, const char *path) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return 0;
    const size_t n = strlen(path);
    // Kept with one trailing slash, so that the root matches whole components only.
    const size_t trimmed = path_trimmed_length(path, n);
    const bool slash = trimmed > 0 && path[trimmed - 1] == '/';
    if (trimmed + (slash ? 0 : 1) > kPathSize) return -1;
    memcpy(k->root, path, trimmed);
    if (!slash) k->root[trimmed] = '/';
    k->rootLength = uint32_t(trimmed + (slash ? 0 : 1));
    k->root[k->rootLength] = '\0';
    return 0;
}

int posix_sync(KIPersistentIDStoreRef store, const QVCredential *cred) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return -1;
    AssumedCredential as(cred);  // a failed switch: the sync runs as the process
    return sync_persistent_id_store(k->table);
}

void posix_rename(KIPersistentIDStoreRef store, const char *oldPath, const char *newPath,
                  const QVCredential *cred) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return;
    AssumedCredential as(cred);
    if (!as.ok()) return;
    bool atRoot;
    const char *oldRel = below_root(k, oldPath, &atRoot);
    const char *newRel = oldRel ? below_root(k, newPath, &atRoot) : nullptr;
    if (!oldRel || !newRel) return;
    if (int err = rename_path(k->table, oldRel, newRel))
        kiLogInfo(LOG_PATH, "rename of %s to %s: %d", oldPath, newPath, err);
}

void posix_delete(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open || oid > 0xFFFFFFFFull || oid == kRootOid) return;
    AssumedCredential as(cred);
    if (!as.ok()) return;
    char tmp[kPathSize];
    char *rel = nullptr;
    if (get_path_for_id(k->table, psid_t(oid), &rel, tmp, int(sizeof tmp)) == 0)
        (void)remove_path(k->table, rel);
}

void posix_close(KIPersistentIDStoreRef store) {
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open) return;
    release_persistent_id_store(k->table);
    k->table = nullptr;
    k->open = false;
}

void posix_destruct(KIPersistentIDStoreRef store) {
    PosixPSID *k = kind(store);
    {
        KIMutexLock hold(k->lock);
        if (k->open) release_persistent_id_store(k->table);
        k->table = nullptr;
        k->open = false;
    }
    delete k;
    store->kindData = nullptr;
}

oid_t posix_oid_to_parent(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred) {
    if (oid == kRootOid) return 0;
    PosixPSID *k = kind(store);
    KIMutexLock hold(k->lock);
    if (!k->open || oid > 0xFFFFFFFFull) return kNoParent;
    AssumedCredential as(cred);
    if (!as.ok()) return kNoParent;
    psid_t parent = 0;
    if (get_parent_for_id(k->table, psid_t(oid), &parent) != 0) return kNoParent;
    kiLogDebug(LOG_PATH, "found %lld for %llx", (long long)parent, (unsigned long long)oid);
    return parent;
}

// How many runs check n paths: without a credential every path is checked on the calling thread
// (runs of at most kMaxRun); with one, a check of more than kMinRun paths is spread over up to one
// run per processor, each of at least kMinRun paths, so that a thread woken for a run has work
// worth its wake-up.
size_t access_runs(size_t n, bool credential, size_t processors) {
    constexpr size_t kMinRun = 32, kMaxRun = 256;
    const size_t fewest = (n + kMaxRun - 1) / kMaxRun;
    if (!credential || n <= kMinRun) return std::max<size_t>(fewest, 1);
    const size_t spread = std::min((n + kMinRun - 1) / kMinRun, std::max<size_t>(processors, 1));
    return std::max(fewest, spread);
}

// Length of the folder part of path (up to its last slash; 0 when it has none).
size_t folder_length(const char *path) {
    const void *slash = memrchr(path, '/', strlen(path));
    return slash ? size_t(static_cast<const char *>(slash) - path) : 0;
}

// Whether path lies directly in the folder that is the first length bytes of other.
bool in_folder(const char *path, const char *other, size_t length) {
    return folder_length(path) == length && memcmp(path, other, length) == 0;
}

// A local check's paths, handed to its checkers a unit at a time while the calling thread is
// still reading them from the table, so that the checkers' wake-up and first checks overlap the
// serial read. A unit closes once it holds kUnit paths and the next path starts another folder
// (at the latest at kMaxUnit), so a stretch of one folder goes to one checker, which looks up a
// stretch of at least kFolderRun paths from that folder, opened once; any other path takes one
// lookup of its whole path, which costs less than an open and a close of its folder. Checkers
// other than the calling thread take the credential; a set cancel word, a failed switch or a
// failed read stops every checker.
class OverlappedCheck {
public:
    OverlappedCheck(size_t capacity, const oid_t *oids, char *access, bool existenceOnly,
                    const QVCredential *credential, const Boolean *cancel)
        : paths_(new const char *[capacity]), at_(new TSIndex[capacity]),
          unitEnds_(new size_t[capacity]), oids_(oids), access_(access),
          existenceOnly_(existenceOnly), credential_(credential), cancel_(cancel),
          caller_(pthread_self()) {}

    // One checker: the calling thread reads with read(add) first, add(i, path) handing each path
    // to be checked (false: stop reading); then it checks like any other.
    template <class Read>
    void run(Read &&read) {
        const bool caller = pthread_equal(pthread_self(), caller_);
        AssumedCredential as(caller ? nullptr : credential_);
        if (!as.ok()) {
            stop();
            return;
        }
        if (caller && !readerRan_) {
            readerRan_ = true;
            bool ok = false;
            try {
                ok = read([this](TSIndex i, const char *path) { return add(i, path); });
            } catch (const std::bad_alloc &) {
            }
            if (!ok) stop();
            publish(true);
        }
        check_units();
    }

    bool ok() const { return !stopped_; }

private:
    static constexpr size_t kUnit = 32, kMaxUnit = 256, kFolderRun = 16, kBlock = 64 * 1024;

    // Reader only: keeps path, hands it out with the next unit.
    bool add(TSIndex i, const char *path) {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        const size_t length = strlen(path) + 1;
        if (blocks_.empty() || blockUsed_ + length > kBlock) {
            blocks_.emplace_back(new char[std::max(kBlock, length)]);
            blockUsed_ = 0;
        }
        char *copy = blocks_.back().get() + blockUsed_;
        memcpy(copy, path, length);
        blockUsed_ += length;
        const size_t n = added_ - unitStart_;
        if (n >= kMaxUnit ||
            (n >= kUnit && !in_folder(copy, paths_[added_ - 1],
                                      folder_length(paths_[added_ - 1]))))
            publish(false);
        paths_[added_] = copy;
        at_[added_] = i;
        ++added_;
        return true;
    }

    // Reader only: the paths added since the last unit become one; last ends the reading.
    void publish(bool last) {
        KIMutexLock hold(lock_);
        if (added_ > unitStart_) {
            unitEnds_[units_++] = added_;
            unitStart_ = added_;
        }
        if (last) readDone_ = true;
        if (waiting_ > 0) {
            if (last)
                more_.notify_all();
            else
                more_.notify_one();
        }
    }

    void stop() {
        stopped_ = true;
        KIMutexLock hold(lock_);
        more_.notify_all();
    }

    void check_units() {
        for (;;) {
            size_t unit;
            {
                KIMutexLock hold(lock_);
                while (claimed_ == units_ && !readDone_ && !stopped_) {
                    ++waiting_;
                    more_.wait(hold);
                    --waiting_;
                }
                if (claimed_ == units_ || stopped_) return;
                unit = claimed_++;
            }
            if (!check(unit ? unitEnds_[unit - 1] : 0, unitEnds_[unit])) {
                stop();
                return;
            }
        }
    }

    bool check(size_t begin, size_t end) {
        FolderAccess folders;
        size_t stretchEnd = begin;  // paths before it are decided on their stretch
        bool fromFolder = false;
        for (size_t j = begin; j < end; ++j) {
            if (psid_canceled(cancel_) || stopped_.load(std::memory_order_relaxed)) return false;
            const char *path = paths_[j];
            if (j == stretchEnd) {
                const size_t length = folder_length(path);
                stretchEnd = j + 1;
                while (stretchEnd < end && in_folder(paths_[stretchEnd], path, length))
                    ++stretchEnd;
                fromFolder = stretchEnd - j >= kFolderRun;
            }
            char &code = access_[at_[j]];
            code = fromFolder ? folders.code(path, existenceOnly_)
                              : access_for_path(path, existenceOnly_);
            if (code == 0)
                kiLogDebug(LOG_GENERAL, "Matched %s for %llx", path,
                           (unsigned long long)oids_[at_[j]]);
        }
        return true;
    }

    // Written by the reader before the unit holding them is counted, read by checkers after.
    std::unique_ptr<const char *[]> paths_;
    std::unique_ptr<TSIndex[]> at_;
    std::unique_ptr<size_t[]> unitEnds_;
    // Reader only.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t blockUsed_ = 0, added_ = 0, unitStart_ = 0;
    bool readerRan_ = false;

    KIMutex lock_;
    KICondVar more_;
    size_t units_ GUARDED_BY(lock_) = 0;
    size_t claimed_ GUARDED_BY(lock_) = 0;
    size_t waiting_ GUARDED_BY(lock_) = 0;
    bool readDone_ GUARDED_BY(lock_) = false;
    std::atomic<bool> stopped_{false};

    const oid_t *oids_;
    char *access_;
    const bool existenceOnly_;
    const QVCredential *credential_;
    const Boolean *cancel_;
    const pthread_t caller_;
};

// Local access check: the table gives the path, the file system the answer under the user's
// credential.
Boolean posix_check_perms(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                          char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                          const Boolean *cancel, uint8_t **, Boolean existenceOnly, Boolean,
                          Boolean sandboxPostCheck) {
    QVCredential credential;
    const bool hasCredential = user_ctx_credential(user, &credential);
    AssumedCredential as(hasCredential ? &credential : nullptr);
    auto forbid_all = [&] {
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    };
    if (!as.ok()) return forbid_all();
    const size_t undecided = size_t(std::count(access, access + count, 0));
    const size_t checkers = access_runs(undecided, hasCredential, ki_dispatch_cpu_count());
    std::optional<OverlappedCheck> check;
    try {
        check.emplace(std::max<size_t>(undecided, 1), oids, access, existenceOnly,
                      hasCredential ? &credential : nullptr, cancel);
    } catch (const std::bad_alloc &) {
        return forbid_all();
    }
    auto read = [&](auto &&add) {
        return visit_undecided_paths(
            store, count, oids, access, cancel, [&](TSIndex i, const char *path) {
                if (!path) {
                    access[i] = kKIAccessMissing;
                    return true;
                }
                if (scopeCount > 0 && !path_in_any_scope(path, scopes, scopeCount)) {
                    access[i] = kKIAccessOutOfScopePath;
                    kiLogDebug(LOG_GENERAL, "%s is outside the scopes", path);
                    if (sandboxPostCheck)
                        KIPersistentIDStoreSandboxPostCheck(
                            store, user, &oids[i], path, reinterpret_cast<uint8_t *>(&access[i]),
                            1);
                    return true;
                }
                return add(i, path);
            });
    };
    if (checkers > 1 && hasCredential)
        ki_dispatch_apply(checkers, ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0),
                          [&](size_t) { check->run(read); });
    else
        check->run(read);
    return check->ok() ? true : forbid_all();
}

// With a server port the server decides, on the items' paths: they go in batches of at most
// 1024 paths and kMsgPathBlobMax bytes to the volume's server port (never the throttled one).
// A reply that fails a check, answers another count or holds an access byte above 3 ends the
// check as a refusal.
Boolean posix_remote_check_perms(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                                 char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                                 const Boolean *cancel, uint8_t **, Boolean existenceOnly,
                                 Boolean smallBatches, Boolean sandboxPostCheck) {
    const uint32_t port = kind(store)->volume.serverPort;
    const uint32_t flags = check_paths_flags(sandboxPostCheck, existenceOnly, smallBatches);
    const uint64_t token = user_ctx_access_token(user);
    std::vector<char> blob;
    std::vector<TSIndex> batch;
    auto forbid_all = [&] {
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    };
    auto send_batch = [&] {
        if (batch.empty()) return true;
        uint8_t bytes[kMsgMaxAccess];
        uint32_t got = 0, status = 0;
        int rc =
            serverCheckPermsWithPaths(port, blob.data(), uint32_t(blob.size()),
                                      uint32_t(batch.size()), flags, token, bytes, &got, &status);
        if (!rc && (got != batch.size() ||
                    std::any_of(bytes, bytes + got, [](uint8_t b) { return b > 3; })))
            rc = host::kMsgTypeError;
        if (rc || status) {
            kiLogError(LOG_GENERAL, "remote access check failed: %s (status %u)",
                       host::msg_error_string(rc), status);
            return false;
        }
        for (size_t j = 0; j < batch.size(); ++j) access[batch[j]] = char(bytes[j]);
        blob.clear();
        batch.clear();
        return true;
    };
    try {
        blob.reserve(kMsgPathBlobMax);
        batch.reserve(kMsgMaxAccess);
    } catch (const std::bad_alloc &) {
        return forbid_all();
    }
    const bool visited =
        visit_undecided_paths(store, count, oids, access, cancel, [&](TSIndex i, const char *path) {
            if (!path) {
                access[i] = kKIAccessMissing;
                return true;
            }
            if (scopeCount > 0 && !path_in_any_scope(path, scopes, scopeCount)) {
                access[i] = kKIAccessOutOfScopePath;
                if (!sandboxPostCheck) return true;
            }
            const size_t n = strlen(path) + 1;
            if ((blob.size() + n > kMsgPathBlobMax || batch.size() == kMsgMaxAccess) &&
                !send_batch())
                return false;
            blob.insert(blob.end(), path, path + n);
            batch.push_back(i);
            return true;
        });
    return visited && send_batch() ? true : forbid_all();
}

const PSIDOps KI_PersistentIDStore_PSID_TEMPLATE = {
    posix_destruct,
    posix_oid_to_path,
    posix_oid_to_path,
    posix_path_to_oid,
    posix_path_to_oid_path,
    posix_set_root_path,
    posix_check_perms,
    posix_sync,
    posix_rename,
    posix_delete,
    posix_close,
    0,
    posix_oid_to_parent,
    nullptr,
    nullptr,
    nullptr,
    0,
};

}  // namespace

int ki_init_posix_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume, int dirFd,
                       int flags) {
    auto *k = new (std::nothrow) PosixPSID;
    if (!k) return kErrNoMemory;
    k->volume = *volume;
    store->ops = KI_PersistentIDStore_PSID_TEMPLATE;
    if (volume->serverPort) store->ops.check_perms = posix_remote_check_perms;
    char dir[kPathSize], path[kPathSize + 16];
    if (dirFd < 0 || !faccurate_realpath(dirFd, dir)) {
        delete k;
        store->ops = PSIDOps{};
        return -1;
    }
    snprintf(path, sizeof path, "%s/psid.db", strcmp(dir, "/") == 0 ? "" : dir);
    PersistentIDStore *table = nullptr;
    const int err =
        get_persistent_id_store(path, (flags & kKIPersistentIDStoreCreateFile) ? 0 : 1, &table);
    if (err) {
        delete k;
        store->ops = PSIDOps{};
        return err;
    }
    // The user-access answer (faccessat under the thread's identity) serves every volume here,
    // so the kind needs no use-access-attribute byte.
    {
        KIMutexLock hold(k->lock);
        k->table = table;
        k->open = true;
    }
    store->kindData = k;
    return 0;
}
