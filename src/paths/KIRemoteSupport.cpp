// The remote kind of persistent-id store: every lookup and the bulk access check go to the
// metadata server's persistent-id service. Throttled callers use the throttled port. The port
// names are read without a lock; Close must not race with calls in flight on the same store.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <host/QVMessagePort.h>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "host/dispatch/Dispatch.h"
#include "host/messages/Messages.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/KIPersistentIDStoreInternal.h"
#include "paths/PSIDMessages.h"
#include "paths/PSIDPaths.h"

using namespace ki;

namespace {

constexpr uint32_t kFlagBulkAccess = 0x10;
constexpr uint32_t kFlagIdPaths = 0x20;
// kBatch also sizes the id array on the stack of remote_check_perms, so kSmallBatch, or a new
// size, must not exceed it.
constexpr TSIndex kBatch = 1024, kSmallBatch = 256;

// The remote store's private state. ki_init_remote_psid allocates it and hangs it on
// store->kindData; remote_destruct frees it. The plain fields are written once, before kindData is
// set.
struct RemotePSID {
    uint32_t flags = 0;
    uint32_t fileSystemId[2] = {};
    uint32_t deviceNumber = 0;
    uint32_t volumeWord = 0;
    // Zero means no port, and remote_close puts zero back. The atomics make each read whole but do
    // not keep a port alive while a call is using it.
    std::atomic<uint32_t> port{0};
    std::atomic<uint32_t> throttledPort{0};
};

RemotePSID *kind(KIPersistentIDStoreRef store) {
    return static_cast<RemotePSID *>(store->kindData);
}

// The throttled port for work of the index's throttled schedulers (when there is one).
uint32_t port_for_call(const RemotePSID *k) {
    // Both conditions must hold for the throttled port. A volume without one sends throttled work
    // through the ordinary port.
    const uint32_t throttled = k->throttledPort.load(std::memory_order_relaxed);
    if (throttled && ki_dispatch_get_specific(kKISchedulerThrottled)) return throttled;
    return k->port.load(std::memory_order_relaxed);
}

// The four global concurrent queues carry their priority for the server: 4 high, 3 default,
// 2 low, 1 background.
void set_queue_priorities_once() {
    static std::once_flag once;
    // Both store setup and every bulk check come through here, so the guard keeps the values from
    // being set again. They start at 1 because a 0 would be stored as a null pointer, which
    // check_priority reads as "no value".
    std::call_once(once, [] {
        const std::pair<long, uintptr_t> levels[] = {{KI_QUEUE_PRIORITY_HIGH, 4},
                                                     {KI_QUEUE_PRIORITY_DEFAULT, 3},
                                                     {KI_QUEUE_PRIORITY_LOW, 2},
                                                     {KI_QUEUE_PRIORITY_BACKGROUND, 1}};
        for (const auto &[priority, value] : levels)
            ki_dispatch_queue_set_specific(ki_dispatch_get_global_queue(priority, 0),
                                           kKIGlobalQueuePriorityKey,
                                           reinterpret_cast<void *>(value), nullptr);
    });
}

// The calling thread's scheduling priority on the server's scale (0 to 127, 31 the default):
// the nice value spread over 31 (nice 0) down to 4 (nice 19), above 31 for negative values;
// idle-class threads are 0, as is a thread whose priority cannot be read.
int thread_priority() {
    if (sched_getscheduler(0) == SCHED_IDLE) return 0;
    // getpriority may return -1 as a real nice value, so only a changed errno tells a failure from
    // nice -1.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno) return 0;
    // Adding 18 before dividing by 19 rounds the drop up: nice 1 gives 31 - 45/19 = 29, nice 10
    // gives 31 - 288/19 = 16 and nice 19 gives 31 - 531/19 = 4. Nice -20 gives 51.
    return nice <= 0 ? 31 - nice : 31 - (nice * 27 + 18) / 19;
}

// The priority sent with an access check (0 background to 3 high).
uint32_t check_priority() {
    set_queue_priorities_once();
    // On a global queue the stored value less one is the answer, so high (4) sends 3 and
    // background (1) sends 0. The queue's value wins over the thread's I/O policy and nice value.
    if (void *v = ki_dispatch_get_specific(kKIGlobalQueuePriorityKey))
        return uint32_t(reinterpret_cast<uintptr_t>(v) - 1);
    if (QVGetThreadIOPolicy() == kQVIOPolicyThrottle) return 0;
    const int p = thread_priority();
    // Nice 14 maps to 11 and still sends 2, nice 15 maps to 9 and sends 0, and a negative nice
    // value sends 3. The value 1 comes only from the low-priority queue.
    return p > 31 ? 3 : p > 10 ? 2 : 0;
}

void log_message_error(int rc) {
    kiLogError(LOG_PATH, "Mach error %s", host::msg_error_string(rc));
}

char *remote_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf, const QVCredential *) {
    uint32_t status = 0;
    if (serverOidToPath(port_for_call(kind(store)), oid, buf, &status) != 0) {
        // Every error of the sender, a lost server included, becomes this one errno. The sender
        // writes buf only after accepting the reply, so buf is unchanged here.
        errno = kErrNotFound;
        return nullptr;
    }
    return buf;
}

char *remote_fast_oid_to_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                              const QVCredential *cred) {
    const RemotePSID *k = kind(store);
    // The root and volumes without id paths need the server's answer. Otherwise the path is
    // composed locally without a round trip, so a result does not show that the id exists.
    if (oid == kRootOid || !(k->flags & kFlagIdPaths))
        return remote_oid_to_path(store, oid, buf, cred);
    // Device 5 and id 77 give "/.ids/5/77". Only the low 32 bits of the id are used, and buf must
    // hold kPathSize bytes.
    snprintf(buf, kPathSize, "/.ids/%lu/%lu", (unsigned long)k->deviceNumber,
             (unsigned long)uint32_t(oid));
    return buf;
}

oid_t remote_path_to_oid(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                         const QVCredential *, int) {
    // A nonzero hint is taken as the id itself; the path is then neither read nor sent.
    if (inodeHint) return inodeHint;
    uint64_t oid = 0;
    uint32_t status = 0;
    if (serverPathToOid(port_for_call(kind(store)), path, &oid, &status) != 0) return 0;
    return oid;
}

uint32_t remote_path_to_oid_path(KIPersistentIDStoreRef store, const char *path, uint64_t,
                                 oid_t *out, Boolean includeSelf, const QVCredential *, Boolean) {
    // The array has the same limit that the sender enforces on the reply's count, so a long reply
    // is rejected before it can overrun this buffer.
    uint64_t ids[kMsgMaxOidPath];
    uint32_t count = 0, status = 0;
    if (serverPathToOidPath(port_for_call(kind(store)), path, includeSelf, ids, &count, &status) !=
            0 ||
        status != 0)
        return 0;
    // The copy relies on oid_t being as wide as the 64-bit ids of the message. The caller's array
    // must have room for up to kMsgMaxOidPath entries.
    memcpy(out, ids, count * sizeof(oid_t));
    return count;
}

// A failure, the transport's included, is "unknown" (-1), never a parent id of 0.
oid_t remote_oid_to_parent(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *) {
    uint64_t parent = 0;
    // Starting from a nonzero status means that a parent is believed only when the reply itself
    // has set the status to 0.
    uint32_t status = uint32_t(-1);
    if (serverOidToParent(port_for_call(kind(store)), oid, &parent, &status) != 0 || status != 0)
        return kNoParent;
    return parent;
}

int remote_oid_to_oid_path(KIPersistentIDStoreRef store, oid_t oid, oid_t *out, Boolean includeSelf,
                           const QVCredential *, uint32_t *count) {
    *count = 0;
    uint64_t ids[kMsgMaxOidPath];
    uint32_t n = 0, status = 0;
    // Message errors and the server's own status share the return value. In both cases *count
    // stays 0 and out is untouched.
    if (int rc = serverOidToOidPath(port_for_call(kind(store)), oid, includeSelf, ids, &n, &status))
        return rc;
    if (status) return int(status);
    memcpy(out, ids, n * sizeof(oid_t));
    *count = n;
    return 0;
}

Boolean remote_getrvpath(KIPersistentIDStoreRef store, oid_t oid, Boolean a, Boolean b,
                         TSStringRef path, char *out, TSAbsoluteTime *date, TSArrayRef *snapshots) {
    char fsPath[kPathSize] = "";
    // The path matters only when one of the two switches is set. It must then be a string whose
    // UTF-8 form fits in kPathSize with its terminator, or the call fails before anything is sent.
    if ((a || b) && !(path && TSGetTypeID(path) == TSStringGetTypeID() &&
                      TSStringGetCString(path, fsPath, sizeof fsPath, kTSStringEncodingUTF8)))
        return false;
    std::vector<uint8_t> memory;
    uint64_t dateBits = 0;
    uint32_t snapshotCount = 0, status = 0;
    // The switches are packed into one flag word: a adds 1 and b adds 2, so both together send 3.
    const int rc =
        serverOidToRetrovanePath(port_for_call(kind(store)), oid, (b ? 2 : 0) + (a ? 1 : 0), fsPath,
                                 &memory, out, &dateBits, &snapshotCount, &status);
    if (rc) {
        log_message_error(rc);
        return false;
    }
    // The date arrives as raw bits in an integer. Copying the bytes keeps the bit pattern, where
    // an assignment could convert the number.
    if (date) memcpy(date, &dateBits, sizeof *date);
    if (snapshots) {
        // Without snapshot bytes no list is made and *snapshots keeps whatever the caller put
        // there.
        if (memory.empty()) return status == 0;
        TSMutableArrayRef list = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        if (!list) return false;
        // The sender has already matched the byte count to 8 per snapshot. Values go through
        // memcpy because the buffer is a plain byte array.
        for (size_t i = 0; i + 8 <= memory.size(); i += 8) {
            int64_t value;
            memcpy(&value, memory.data() + i, 8);
            TSNumberRef number = TSNumberCreate(nullptr, kTSNumberSInt64Type, &value);
            if (!number) {
                TSRelease(list);
                return false;
            }
            TSArrayAppendValue(list, number);
            TSRelease(number);
        }
        *snapshots = list;
    }
    return status == 0;
}

Boolean remote_vet_path(KIPersistentIDStoreRef store, const char *path, dev_t dev) {
    uint32_t status = 0;
    // Only a failed exchange is logged; a nonzero status is the server's ordinary refusal and
    // returns false silently.
    if (int rc = serverVetPath(port_for_call(kind(store)), path, uint32_t(dev), &status)) {
        log_message_error(rc);
        return false;
    }
    return status == 0;
}

// ORs a received directory bitmap into the caller's, making it when it is absent.
void merge_dir_map(const std::vector<uint8_t> &bitmap, uint8_t **map) {
    if (!map || bitmap.empty()) return;
    if (!*map) {
        // A fresh anonymous mapping is all zeros, so the first OR simply copies the bitmap. The
        // mapping passes to the caller through *map and has the full kMsgDirMapSize, whatever the
        // size of this bitmap. If it fails, the access results still stand.
        void *m = mmap(nullptr, kMsgDirMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) {
            kiLogError(LOG_GENERAL, "directory map: mmap failed: %d", errno);
            return;
        }
        *map = static_cast<uint8_t *>(m);
    }
    // serverCheckPerms rejects bitmaps above kMsgDirMapSize, which keeps the index inside the map;
    // a map supplied by the caller must have that size too. Bits accumulate over batches: 0x05
    // then 0x02 leaves 0x07.
    for (size_t i = 0; i < bitmap.size(); ++i) (*map)[i] |= bitmap[i];
}

Boolean forbid_all(char *access, TSIndex count) {
    // The whole array is overwritten, including entries that earlier batches permitted, so a check
    // that breaks off leaves no partial grants.
    memset(access, kKIAccessForbidden, size_t(count));
    return false;
}

// The server decides every entry, in batches in the order of the ids' low 32 bits. A reply
// that fails a check, answers another count or holds an access byte above 3 ends the check as a
// refusal.
Boolean remote_check_perms(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                           const Boolean *cancel, uint8_t **map, Boolean, Boolean smallBatches,
                           Boolean sandboxPostCheck) {
    const uint32_t priority = check_priority();
    // Each id travels with its position in the caller's array, so answers can be put back after
    // sorting.
    std::vector<std::pair<oid_t, TSIndex>> order;
    try {
        // Reserving up front puts this list's allocation inside the try; the appends below then
        // never need to grow it.
        order.reserve(size_t(count));
    } catch (const std::bad_alloc &) {
        return forbid_all(access, count);
    }
    for (TSIndex i = 0; i < count; ++i) order.emplace_back(oids[i], i);
    // Ids {0x100000002, 1, 2} are sent as 1, 0x100000002, 2: the first and last tie in their low
    // 32 bits and keep the caller's order. Duplicates are kept, and each gets its own answer.
    std::stable_sort(order.begin(), order.end(), [](const auto &x, const auto &y) {
        return uint32_t(x.first) < uint32_t(y.first);
    });
    if (psid_canceled(cancel)) return forbid_all(access, count);
    // Scopes are packed back to back with their terminators, and null entries are skipped and not
    // counted. {"/a", null, "/bc"} becomes 7 bytes and a count of 2.
    std::vector<char> scopeBlob;
    uint32_t scopesPacked = 0;
    for (TSIndex i = 0; i < scopeCount; ++i) {
        if (!scopes[i]) continue;
        // strnlen stops at kPathSize, so reaching that length means that no terminator was found
        // within the limit.
        const size_t n = strnlen(scopes[i], kPathSize);
        if (n >= kPathSize) {
            kiLogError(LOG_GENERAL, "scope of %zu bytes or more refused", kPathSize);
            return forbid_all(access, count);
        }
        scopeBlob.insert(scopeBlob.end(), scopes[i], scopes[i] + n + 1);
        ++scopesPacked;
    }
    // This comes after the cancel and scope tests, so even an empty request fails on a canceled
    // flag or an overlong scope.
    if (count == 0) return true;
    const uint32_t flags = check_perms_flags(priority, sandboxPostCheck, smallBatches);
    const uint64_t token = user_ctx_access_token(user);
    const uint32_t port = port_for_call(kind(store));
    const TSIndex batch = smallBatches ? kSmallBatch : kBatch;
    uint64_t ids[kBatch];
    uint8_t bytes[kMsgMaxAccess];
    // 2500 ids make batches of 1024, 1024 and 452; with small batches, nine of 256 and one of 196.
    // Cancellation is polled before each batch, not after the last one.
    for (TSIndex start = 0; start < count; start += batch) {
        if (psid_canceled(cancel)) return forbid_all(access, count);
        const uint32_t n = uint32_t(std::min(batch, count - start));
        for (uint32_t i = 0; i < n; ++i) ids[i] = order[size_t(start) + i].first;
        std::vector<uint8_t> bitmap;
        uint32_t got = 0, status = 0;
        int rc = serverCheckPerms(port, ids, n, scopeBlob.data(), uint32_t(scopeBlob.size()),
                                  scopesPacked, flags, token, &bitmap, bytes, &got, &status);
        // The count is compared first because bytes beyond got were not written by this reply;
        // only a full answer may be scanned. Either mismatch then takes the same path as a message
        // error.
        if (!rc && (got != n || std::any_of(bytes, bytes + n, [](uint8_t b) { return b > 3; })))
            rc = host::kMsgTypeError;
        if (rc || status) {
            if (rc)
                kiLogError(LOG_GENERAL, "Bulk access check fsctl failed: %s",
                           host::msg_error_string(rc));
            else
                kiLogError(LOG_GENERAL, "Bulk access check fsctl failed with status: %d",
                           int(status));
            return forbid_all(access, count);
        }
        for (uint32_t i = 0; i < n; ++i) {
            const auto &[oid, index] = order[size_t(start) + i];
            // Answers come in sorted order and are stored by the remembered position. 0 means
            // permitted; 1 to 3 are passed on as they are and logged as forbidden.
            access[index] = char(bytes[i]);
            kiLogDebug(LOG_GENERAL, "Checked oid %llx: %s", (unsigned long long)oid,
                       bytes[i] == 0 ? "Permitted" : "Forbidden");
        }
        merge_dir_map(bitmap, map);
    }
    return true;
}

void remote_close(KIPersistentIDStoreRef store) {
    RemotePSID *k = kind(store);
    // Swapping in zero makes a repeated close harmless, which remote_destruct relies on when the
    // store was closed before. If both fields name the same port, it is released once.
    const uint32_t port = k->port.exchange(0), throttled = k->throttledPort.exchange(0);
    if (port) (void)QVMessagePortDeallocate(port);
    if (throttled && throttled != port) (void)QVMessagePortDeallocate(throttled);
}

void remote_destruct(KIPersistentIDStoreRef store) {
    remote_close(store);
    delete kind(store);
    store->kindData = nullptr;
}

// The entries are positional and must follow the field order of PSIDOps. Null entries are
// operations that this kind does not provide.
const PSIDOps KI_PersistentIDStore_REMOTE_TEMPLATE = {
    remote_destruct,
    remote_oid_to_path,
    remote_fast_oid_to_path,
    remote_path_to_oid,
    remote_path_to_oid_path,
    nullptr,
    remote_check_perms,
    nullptr,
    nullptr,
    nullptr,
    remote_close,
    0,
    remote_oid_to_parent,
    remote_oid_to_oid_path,
    remote_getrvpath,
    remote_vet_path,
    1,
};

}  // namespace

// On success the store takes over both ports of the volume, since remote_close deallocates them.
// When allocation fails, the store is left unchanged and the ports stay with the caller.
int ki_init_remote_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume) {
    auto *k = new (std::nothrow) RemotePSID;
    if (!k) return kErrNoMemory;
    const uint16_t caps = volume->capabilities;
    k->flags = (caps & kKIVolumeCapBulkAccess ? kFlagBulkAccess : 0) |
               (caps & kKIVolumeCapIdPaths ? kFlagIdPaths : 0);
    memcpy(k->fileSystemId, volume->fileSystemId, sizeof k->fileSystemId);
    k->deviceNumber = volume->deviceNumber;
    k->volumeWord = volume->volumeWord;
    k->port.store(volume->serverPort);
    k->throttledPort.store(volume->throttledServerPort);
    set_queue_priorities_once();
    store->ops = KI_PersistentIDStore_REMOTE_TEMPLATE;
    // The table was copied into the store just above, so this per-volume setting does not touch
    // the shared template.
    store->ops.supportsDirMap = (caps & kKIVolumeCapBulkAccess) ? 1 : 0;
    store->kindData = k;
    return 0;
}
