// The table-backed ("POSIX") kind of persistent-id store: paths are the volume root path set by
// the caller followed by the components kept in "psid.db". Every operation runs under the kind's
// mutex (not recursive: no operation calls another operation of the same store while holding
// it) and does nothing once the kind is closed.
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

void (*ki::testing::psid_path_read_observer)(oid_t) = nullptr;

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

// Appends the caller's form of rel (relLength bytes, from the table) and its NUL to out, as
// caller_path writes it; false, out unchanged, when it does not fit.
bool append_caller_path(PosixPSID *k, const char *rel, size_t relLength, std::vector<char> &out)
    REQUIRES(k->lock) {
    const size_t rootPart = k->rootLength ? k->rootLength - 1 : 0;
    if (rootPart + relLength + 1 > kPathSize) return false;
    if (rootPart + relLength == 0) {
        out.insert(out.end(), {'/', '\0'});
        return true;
    }
    out.insert(out.end(), k->root, k->root + rootPart);
    out.insert(out.end(), rel, rel + relLength + 1);
    return true;
}

// The undecided entries of a check (byte 0 on entry), in order: visit(i, path, offset), path
// NULL when the item has none, else the NUL-terminated path at offset in paths. The paths are
// read a chunk at a time, under one hold of the lock and in one read of the table each, so that
// folders are read once; visit runs outside the lock. With keep, paths holds every path read
// when the walk ends; without, only the current chunk's. A set cancel word, or visit answering
// false, makes every byte 1 and the answer false.
template <class Visit>
bool visit_undecided_paths(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, const Boolean *cancel, std::vector<char> &paths,
                           bool keep, Visit &&visit) {
    return visit_undecided_paths(store, count, oids, access, cancel, paths, keep, visit, [] {});
}

// As above; halt runs before the refusal marks every byte (checkers still writing bytes stop).
template <class Visit, class Halt>
bool visit_undecided_paths(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, const Boolean *cancel, std::vector<char> &paths,
                           bool keep, Visit &&visit, Halt &&halt) {
    // The first chunk is short: a pipelined check's checkers start once it is visited.
    constexpr size_t kFirstChunk = 64, kChunk = 256;
    // Kept paths are fetched ahead: the slot of the id this many entries on, the path bytes of
    // the one half as far.
    constexpr TSIndex kAhead = 8;
    PosixPSID *k = kind(store);
    std::vector<TSIndex> at;
    std::vector<size_t> starts;  // into paths; SIZE_MAX when the item has no path
    at.reserve(kChunk);
    starts.reserve(kChunk);
    auto refuse = [&] {
        halt();
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    };
    auto ahead = [&](const PathReader &reader, TSIndex i, bool bytes) {
        if (i < count && oids[i] <= 0xFFFFFFFFull) reader.prefetch(psid_t(oids[i]), bytes);
    };
    for (TSIndex next = 0; next < count;) {
        at.clear();
        starts.clear();
        if (!keep) paths.clear();
        {
            KIMutexLock hold(k->lock);
            std::optional<PathReader> reader;
            if (k->open) reader.emplace(k->table);
            const size_t chunk = next == 0 ? kFirstChunk : kChunk;
            for (; next < count && at.size() < chunk; ++next) {
                if (reader) {
                    ahead(*reader, next + kAhead, false);
                    ahead(*reader, next + kAhead / 2, true);
                }
                if (access[next] != 0) continue;
                if (psid_canceled(cancel)) return refuse();
                at.push_back(next);
                const oid_t oid = oids[next];
                char tmp[kPathSize];
                char *rel = nullptr;
                const size_t start = paths.size();
                if (!reader || oid > 0xFFFFFFFFull ||
                    reader->path_for_id(psid_t(oid), &rel, tmp, int(sizeof tmp)) != 0 ||
                    !append_caller_path(k, rel, size_t(tmp + sizeof tmp - 1 - rel), paths)) {
                    starts.push_back(SIZE_MAX);
                    continue;
                }
                kiLogDebug(LOG_PATH, "found %s for %llx", paths.data() + start,
                           (unsigned long long)oid);
                starts.push_back(start);
            }
        }
        for (size_t j = 0; j < at.size(); ++j) {
            if (psid_canceled(cancel)) return refuse();
            if (ki::testing::psid_path_read_observer)
                ki::testing::psid_path_read_observer(oids[at[j]]);
            const bool has = starts[j] != SIZE_MAX;
            if (!visit(at[j], has ? paths.data() + starts[j] : nullptr, has ? starts[j] : 0))
                return refuse();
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

constexpr size_t kFolderRun = 4;

// The access codes of the paths of entries [begin, end) (path_at(j) the path of entry j, at[j]
// its index in access), under the calling thread's identity. A stretch of at least kFolderRun
// neighbours in one folder is looked up from that folder, opened once; any other path takes one
// lookup of its whole path, which costs less than an open and a close of its folder. False, with
// stopped set, on a set cancel word or a set stopped.
template <class PathAt>
bool check_range(PathAt &&path_at, const TSIndex *at, size_t begin, size_t end, const oid_t *oids,
                 char *access, bool existenceOnly, const Boolean *cancel,
                 std::atomic<bool> &stopped, FolderAccess &folders) {
    size_t stretchEnd = begin;  // paths before it are decided on their stretch
    bool fromFolder = false;
    for (size_t j = begin; j < end; ++j) {
        if (psid_canceled(cancel) || stopped.load(std::memory_order_relaxed)) {
            stopped = true;
            return false;
        }
        const char *path = path_at(j);
        if (j == stretchEnd) {
            const size_t length = folder_length(path);
            stretchEnd = j + 1;
            while (stretchEnd < end && in_folder(path_at(stretchEnd), path, length)) ++stretchEnd;
            fromFolder = stretchEnd - j >= kFolderRun;
        }
        char &code = access[at[j]];
        code = fromFolder ? folders.code(path, existenceOnly) : access_for_path(path, existenceOnly);
        if (code == 0)
            kiLogDebug(LOG_GENERAL, "Matched %s for %llx", path, (unsigned long long)oids[at[j]]);
    }
    return true;
}

// The access codes of paths (offsets into blob) into access at their entries, under the calling
// thread's identity, which is credential when one is given. With a credential, the paths are
// split into runs that threads of the global queue check at once, each under the credential. A
// set cancel word or a failed switch: false.
bool paths_access_codes(const std::vector<TSIndex> &at, const std::vector<size_t> &offsets,
                        const std::vector<char> &blob, const oid_t *oids, char *access,
                        bool existenceOnly, const QVCredential *credential,
                        const Boolean *cancel) {
    const size_t n = at.size();
    const size_t runs = access_runs(n, credential != nullptr, ki_dispatch_cpu_count());
    const size_t perRun = runs ? (n + runs - 1) / runs : 1;
    std::atomic<bool> stopped{false}, refused{false};
    const pthread_t caller = pthread_self();
    auto check_run = [&](size_t run) {
        // Threads of the queue take the credential; the calling thread holds it already.
        AssumedCredential as(pthread_equal(pthread_self(), caller) ? nullptr : credential);
        if (!as.ok()) {
            refused = true;
            return;
        }
        FolderAccess folders;
        const size_t begin = std::min(n, run * perRun), end = std::min(n, (run + 1) * perRun);
        (void)check_range([&](size_t j) { return blob.data() + offsets[j]; }, at.data(), begin,
                          end, oids, access, existenceOnly, cancel, stopped, folders);
    };
    if (runs > 1 && credential) {
        ki_dispatch_apply(runs, ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0),
                          [&](size_t run) { check_run(run); });
    } else {
        for (size_t run = 0; run < runs; ++run) check_run(run);
    }
    return !stopped && !refused;
}

// A check whose paths are checked while the calling thread still reads them. The reader keeps
// each path where it never moves and publishes it; helpers on threads of the global queue, woken
// once when the first piece is readable, and the reader, once it has read every path, take
// pieces of consecutive paths in turn. A checker whose piece is not read yet waits without
// sleeping at first: a kept path is read in far less time than a path is checked. Helpers take
// the credential; the reader holds it already. A set cancel word, a failed switch or a stop
// forbids every entry (the caller's part, once finish has joined every helper).
class PipelinedCheck {
public:
    PipelinedCheck(size_t capacity, size_t piece, size_t helpers, const oid_t *oids, char *access,
                   bool existenceOnly, const QVCredential *credential, const Boolean *cancel)
        : paths_(new const char *[capacity]), at_(new TSIndex[capacity]), capacity_(capacity),
          piece_(std::max<size_t>(piece, 1)), helpers_(helpers), oids_(oids), access_(access),
          existenceOnly_(existenceOnly), credential_(credential), cancel_(cancel) {}
    ~PipelinedCheck() {
        if (group_) stop();  // unwinding: helpers may still wait for paths
    }
    PipelinedCheck(const PipelinedCheck &) = delete;
    PipelinedCheck &operator=(const PipelinedCheck &) = delete;

    // Reader only: path (of entry i) is checked with the others. False: stopped or no memory.
    bool add(TSIndex i, const char *path) {
        const size_t n = ready_.load(std::memory_order_relaxed);
        if (n >= capacity_ || stopped_.load(std::memory_order_relaxed)) return false;
        const size_t length = strlen(path) + 1;
        if (blocks_.empty() || blockUsed_ + length > kBlock) {
            std::unique_ptr<char[]> block(new (std::nothrow) char[std::max(kBlock, length)]);
            if (!block) return false;
            blocks_.push_back(std::move(block));
            blockUsed_ = 0;
        }
        char *copy = blocks_.back().get() + blockUsed_;
        memcpy(copy, path, length);
        blockUsed_ += length;
        paths_[n] = copy;
        at_[n] = i;
        ready_.store(n + 1, std::memory_order_release);
        if (n + 1 == piece_) start_helpers();
        return true;
    }

    // Reader only: every path is read; the reader checks with the helpers and waits for them.
    // True when every path was checked.
    bool finish() {
        done_.store(true, std::memory_order_release);
        check_pieces();
        if (group_) join();
        return !stopped_.load() && !refused_.load();
    }

    // Reader only: checking stops; on return no helper writes an entry any more.
    void stop() {
        stopped_ = true;
        done_.store(true, std::memory_order_release);
        if (group_) join();
    }

private:
    static constexpr size_t kBlock = 64 * 1024;
    static constexpr size_t kFanOut = 2;

    // The reader queues the first helpers only; each helper queues more before it checks, so
    // that the wake-ups spread over the helpers instead of holding up the reading.
    void start_helpers() {
        if (helpers_ == 0 || group_) return;
        group_ = ki_dispatch_group_create();
        if (!group_) return;
        unstarted_.store(helpers_, std::memory_order_relaxed);
        queue_helpers();
    }

    // Queues up to kFanOut of the helpers not yet queued. Runs on the reader, or on a helper
    // while it counts in the group, so that a join also waits for the helpers it queues.
    void queue_helpers() {
        ki_dispatch_queue_t queue = ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0);
        for (size_t h = 0; h < kFanOut && !stopped_.load(std::memory_order_relaxed); ++h) {
            size_t left = unstarted_.load(std::memory_order_relaxed);
            do {
                if (left == 0) return;
            } while (!unstarted_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
            try {
                ki_dispatch_group_async(group_, queue, [this] { help(); });
            } catch (const std::bad_alloc &) {
                unstarted_.store(0, std::memory_order_relaxed);
                return;  // the helpers queued and the reader do the rest
            }
        }
    }

    void join() {
        (void)ki_dispatch_group_wait(group_, KI_DISPATCH_TIME_FOREVER);
        ki_dispatch_release(group_);
        group_ = nullptr;
    }

    void help() {
        queue_helpers();
        AssumedCredential as(credential_);
        if (!as.ok()) {
            refused_ = true;
            stopped_ = true;
            return;
        }
        check_pieces();
    }

    void check_pieces() {
        FolderAccess folders;
        for (;;) {
            const size_t begin = next_.fetch_add(1, std::memory_order_relaxed) * piece_;
            if (begin >= capacity_) return;
            const size_t end = readable(std::min(begin + piece_, capacity_));
            if (end <= begin) return;
            if (!check_range([this](size_t j) { return paths_[j]; }, at_.get(), begin, end,
                             oids_, access_, existenceOnly_, cancel_, stopped_, folders))
                return;
        }
    }

    // Waits until entries up to end are read, or the reading ended; the end of what may be
    // checked (0 once checking stops).
    size_t readable(size_t end) {
        for (unsigned waits = 0;; ++waits) {
            if (ready_.load(std::memory_order_acquire) >= end) return end;
            if (done_.load(std::memory_order_acquire))
                return std::min(end, ready_.load(std::memory_order_acquire));
            if (stopped_.load(std::memory_order_relaxed) || psid_canceled(cancel_)) return 0;
            if (waits < 256)
                cpu_pause();
            else if (waits < 512)
                sched_yield();
            else
                usleep(50);  // the reader is slow (paths read from the table): give way
        }
    }

    static void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Written by the reader before ready_ counts them, read by checkers after.
    std::unique_ptr<const char *[]> paths_;
    std::unique_ptr<TSIndex[]> at_;
    const size_t capacity_, piece_, helpers_;
    // Reader only.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t blockUsed_ = 0;
    // Set by the reader before it queues the first helper, cleared once it joined the last.
    ki_dispatch_group_t group_ = nullptr;

    std::atomic<size_t> ready_{0};  // entries read; only the reader writes it
    std::atomic<size_t> next_{0};   // the next piece to take
    std::atomic<size_t> unstarted_{0};  // helpers not queued yet
    std::atomic<bool> done_{false}, stopped_{false}, refused_{false};
    const oid_t *oids_;
    char *access_;
    const bool existenceOnly_;
    const QVCredential *credential_;
    const Boolean *cancel_;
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
    if (!as.ok()) {
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    }
    auto forbid_all = [&] {
        memset(access, kKIAccessForbidden, size_t(count));
        return false;
    };
    // Entries the table has no path for, and paths outside the scopes, are decided here; true
    // when the path is to be checked.
    auto to_check = [&](TSIndex i, const char *path) {
        if (!path) {
            access[i] = kKIAccessMissing;
            return false;
        }
        if (scopeCount > 0 && !path_in_any_scope(path, scopes, scopeCount)) {
            access[i] = kKIAccessOutOfScopePath;
            kiLogDebug(LOG_GENERAL, "%s is outside the scopes", path);
            if (sandboxPostCheck)
                KIPersistentIDStoreSandboxPostCheck(store, user, &oids[i], path,
                                                    reinterpret_cast<uint8_t *>(&access[i]), 1);
            return false;
        }
        return true;
    };
    const size_t undecided = size_t(std::count(access, access + count, 0));
    const size_t runs =
        hasCredential ? access_runs(undecided, true, ki_dispatch_cpu_count()) : size_t(1);
    if (runs > 1) {
        // Pieces no longer than one of the smallest runs, so that checkers that start late or
        // run slow leave their share to the others and the last piece ends soon after the rest.
        const size_t piece = std::clamp<size_t>((undecided + runs - 1) / runs, 16, 32);
        try {
            PipelinedCheck check(undecided, piece, runs - 1, oids, access, existenceOnly,
                                 &credential, cancel);
            std::vector<char> chunk;
            const bool visited = visit_undecided_paths(
                store, count, oids, access, cancel, chunk, false,
                [&](TSIndex i, const char *path, size_t) {
                    return !to_check(i, path) || check.add(i, path);
                },
                [&] { check.stop(); });
            if (!visited) return false;
            return check.finish() ? true : forbid_all();
        } catch (const std::bad_alloc &) {
            return forbid_all();  // the check's helpers are joined
        }
    }
    std::vector<TSIndex> at;
    std::vector<size_t> offsets;
    std::vector<char> blob;  // every path read; the checked ones at offsets
    try {
        const bool visited = visit_undecided_paths(
            store, count, oids, access, cancel, blob, true,
            [&](TSIndex i, const char *path, size_t offset) {
                if (!to_check(i, path)) return true;
                at.push_back(i);
                offsets.push_back(offset);
                return true;
            });
        if (!visited) return false;
    } catch (const std::bad_alloc &) {
        return forbid_all();
    }
    if (!paths_access_codes(at, offsets, blob, oids, access, existenceOnly,
                            hasCredential ? &credential : nullptr, cancel))
        return forbid_all();
    return true;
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
    std::vector<char> read;
    const bool visited = visit_undecided_paths(
        store, count, oids, access, cancel, read, false,
        [&](TSIndex i, const char *path, size_t) {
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
