// Permission checks: the cache lookups, the one store call per pass, the mapping of access codes
// to verdicts and the bulk additions to the caches. Cache objects are retained copies taken at
// the start of a pass; additions go through the id arrays' own locks, the scope caches are read
// under the user contexts' scope-cache lock (taken inside KIUserCtxCopyScopeCache only).
#include "paths/KIPermissionCheck.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "paths/KIPersistentIDStore.h"

namespace ki {

std::atomic<uint32_t> ki_stats_perm_cache_hit_count{0};
std::atomic<uint32_t> ki_stats_perm_cache_hit_millis{0};
std::atomic<uint32_t> ki_stats_perm_cache_miss_count{0};
std::atomic<uint32_t> ki_stats_perm_cache_miss_millis{0};

namespace {

constexpr size_t kDirMapBytes = 0x10000;
constexpr char kHidden = 1;

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A retained framework object, released at the end of the scope.
template <class T>
struct Held {
    T ref = nullptr;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { TSRelease(ref); }
};

// Bit i set for each oids[i] in set (all clear without a set).
class Marks {
public:
    Marks(RLEOIDArrayRef set, const oid_t *oids, size_t count) {
        if (!set || count == 0) return;
        bits_ = TSBitVectorCreateMutable(nullptr, TSIndex(count));
        if (!bits_) throw std::bad_alloc();
        TSBitVectorSetCount(bits_, TSIndex(count));
        rle_array_contains_oids(set, oids, TSIndex(count), bits_);
    }
    ~Marks() { TSRelease(bits_); }
    Marks(const Marks &) = delete;
    Marks &operator=(const Marks &) = delete;
    bool operator[](size_t i) const { return bits_ && TSBitVectorGetBitAtIndex(bits_, TSIndex(i)); }

private:
    TSMutableBitVectorRef bits_ = nullptr;
};

// Rapid aging of the nodes this thread touches, for the life of the object.
struct RapidAging {
    RapidAging() { QVSetThreadVNodeRapidAging(true); }
    ~RapidAging() { QVSetThreadVNodeRapidAging(false); }
};

// The index directory as the thread's working directory, for the life of the object.
class InIndexDirectory {
public:
    explicit InIndexDirectory(int dirFd) {
        if (dirFd >= 0) entered_ = setDir(dirFd, &saved_);
    }
    ~InIndexDirectory() {
        if (entered_) resetDir(saved_);
    }
    InIndexDirectory(const InIndexDirectory &) = delete;
    InIndexDirectory &operator=(const InIndexDirectory &) = delete;

private:
    bool entered_ = false;
    int saved_ = -1;
};

// format takes the count (%d).
void add_sorted(RLEOIDArrayRef cache, std::vector<oid_t> &ids, const char *format) {
    if (!cache || ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    if (log_enabled(LOG_GENERAL, kKILogDebug)) {
        char message[64];
        snprintf(message, sizeof message, format, int(ids.size()));
        kiLogDebug(LOG_GENERAL, "%s", message);
    }
    rle_array_add_sorted_oids(const_cast<RLEOIDMutableArrayRef>(cache), ids.data(),
                              TSIndex(ids.size()));
}

void add_stat(std::atomic<uint32_t> &stat, double value) {
    if (value > 0) stat.fetch_add(uint32_t(std::lround(value)), std::memory_order_relaxed);
}

const char *real_path(const PermissionIndex *index, oid_t oid, char *buf) {
    if (!index || !index->store) return "";
    const char *p = psid_store_real_path(index->store, oid, buf, nullptr);
    return p ? p : "";
}

// The file-system form of a scope string (1024 bytes at most); false when it has none.
bool scope_form(const void *value, std::string *out) {
    if (!value || TSGetTypeID(value) != TSStringGetTypeID()) return false;
    char buf[kKIPersistentIDStorePathSize];
    if (!TSStringGetCString(static_cast<TSStringRef>(value), buf, sizeof buf,
                            kTSStringEncodingUTF8))
        return false;
    *out = buf;
    return true;
}

bool is_array(const void *value) { return value && TSGetTypeID(value) == TSArrayGetTypeID(); }

std::vector<char *> pointers_to(std::vector<std::string> &scopes) {
    std::vector<char *> p;
    p.reserve(scopes.size());
    for (std::string &s : scopes) p.push_back(s.data());
    return p;
}

// A pass over a subset reports missing items by their index in the caller's whole batch.
struct SubsetHandler {
    ki_MissingItemHandler handler;
    void *context;
    const std::vector<TSIndex> *positions;
};

void subset_missing(void *context, TSIndex index, oid_t oid) {
    auto *s = static_cast<SubsetHandler *>(context);
    s->handler(s->context, (*s->positions)[size_t(index)], oid);
}

void _preheatMissingItemCallback(void *context, TSIndex, oid_t oid) {
    rle_array_add_oid(static_cast<RLEOIDMutableArrayRef>(context), oid);
}

}  // namespace

bool ki_get_perm_cache_stats(uint32_t *hitCount, uint32_t *hitMillis, uint32_t *missCount,
                             uint32_t *missMillis) {
    if (hitCount) *hitCount = ki_stats_perm_cache_hit_count.load(std::memory_order_relaxed);
    if (hitMillis) *hitMillis = ki_stats_perm_cache_hit_millis.load(std::memory_order_relaxed);
    if (missCount) *missCount = ki_stats_perm_cache_miss_count.load(std::memory_order_relaxed);
    if (missMillis) *missMillis = ki_stats_perm_cache_miss_millis.load(std::memory_order_relaxed);
    return true;
}

bool ki_checkAccessAndScopesForOIDs(const PermissionIndex *index, TSIndex count, const oid_t *oids,
                                    char **scopes, TSIndex scopeCount, char *access,
                                    KIUserCtxRef user, const Boolean *cancel, TSMutableDataRef map,
                                    bool existenceOnly, bool smallBatches, bool sandboxPostCheck) {
    // A data object too short for the bitmap is not handed to the store, which writes 64 KiB.
    uint8_t *bitmap = nullptr;
    const bool given = map && size_t(TSDataGetLength(map)) >= kDirMapBytes;
    if (given) bitmap = TSDataGetMutableBytePtr(map);
    const bool answered = psid_store_check_access(index ? index->store : nullptr, count, oids,
                                                  scopes, scopeCount, access, user, cancel, &bitmap,
                                                  existenceOnly, smallBatches, sandboxPostCheck);
    if (!given && bitmap) munmap(bitmap, kDirMapBytes);
    return answered;
}

namespace {

int inner_pass(const PermissionIndex *index, KIUserCtxRef user, RLEOIDArrayRef interesting,
               size_t count, const oid_t *oids, char *verdicts, char **scopes, TSIndex scopeCount,
               const Boolean *cancel, ki_MissingItemHandler handler, void *handlerContext,
               Boolean bypassCache, Boolean existenceOnly, Boolean preheat, Boolean useScopeCache,
               Boolean sandboxed, Boolean trusted) {
    const Clock::time_point start = Clock::now();
    RapidAging aging;
    char *sandboxScope[1] = {nullptr};
    if (sandboxed) {
        // The sandbox path is the only scope such a pass may have.
        if (scopeCount != 0) {
            kiLogError(LOG_GENERAL, "a sandboxed check was given %ld scopes", long(scopeCount));
            _ki_set_error_str("permission check: a sandboxed check takes no scopes");
            return EINVAL;
        }
        if (const char *path = user_ctx_sandbox_path(user)) {
            sandboxScope[0] = const_cast<char *>(path);
            scopes = sandboxScope;
            scopeCount = 1;
        }
    }
    if (scopeCount < 0) scopeCount = 0;

    const Marks isInteresting(interesting, oids, count);
    Held<RLEOIDArrayRef> allowed, denied, inScope, outScope;
    Held<TSMutableDataRef> dirMap;
    if (user && !bypassCache)
        KIUserCtxCopyPermissionsCache(user, &allowed.ref, &denied.ref, &dirMap.ref);
    const bool keepScopeLists = scopeCount == 1 && useScopeCache;
    if (user && !bypassCache && keepScopeLists)
        KIUserCtxCopyScopeCache(user, &inScope.ref, &outScope.ref);
    const Marks isAllowed(allowed.ref, oids, count), isDenied(denied.ref, oids, count);
    const Marks isInScope(inScope.ref, oids, count), isOutScope(outScope.ref, oids, count);

    std::vector<oid_t> checkOids;
    std::vector<TSIndex> checkAt;
    for (size_t i = 0; i < count; ++i) {
        const unsigned long long oid = oids[i];
        bool toStore = false;
        if (interesting && !isInteresting[i]) {
            kiLogDebug(LOG_GENERAL, "Filter: oid %llx: %s", oid, "Not interesting");
        } else if (isInScope[i]) {
            verdicts[i] = 0;
            kiLogDebug(LOG_GENERAL, "Scope cache: oid %llx: %s", oid, "In scope");
        } else if (isOutScope[i]) {
            if (sandboxed)
                toStore = true;
            else
                kiLogDebug(LOG_GENERAL, "Scope cache: oid %llx: %s", oid, "Outside scope");
        } else if (user) {
            if (bypassCache) {
                toStore = true;
            } else if (isAllowed[i] && scopeCount == 0) {
                verdicts[i] = 0;
                kiLogDebug(LOG_GENERAL, "Cache: oid %llx: %s", oid, "Permitted");
            } else if (isDenied[i]) {
                kiLogDebug(LOG_GENERAL, "Cache: oid %llx: %s", oid, "Forbidden");
            } else {
                toStore = true;
            }
        } else if (!trusted) {
            // Nothing speaks for an anonymous caller.
            kiLogDebug(LOG_GENERAL, "Filter: oid %llx: %s", oid, "No user context");
        } else if (scopeCount == 0) {
            verdicts[i] = 0;
            kiLogDebug(LOG_GENERAL, "Cache: oid %llx: %s", oid, "Permitted");
        } else {
            toStore = true;
        }
        if (toStore) {
            checkOids.push_back(oids[i]);
            checkAt.push_back(TSIndex(i));
        }
    }

    double missMillis = 0;
    if (!checkOids.empty()) {
        std::vector<char> codes(checkOids.size(), 0);
        const Clock::time_point storeStart = Clock::now();
        const bool answered = ki_checkAccessAndScopesForOIDs(
            index, TSIndex(checkOids.size()), checkOids.data(), scopes, scopeCount, codes.data(),
            user, cancel, dirMap.ref, existenceOnly, preheat, sandboxed);
        missMillis = millis_since(storeStart);

        std::vector<oid_t> newAllowed, newDenied, newInScope, newOutScope;
        {
            const InIndexDirectory inDir(index ? index->dirFd : -1);
            const bool pathLog = log_enabled(LOG_GENERAL, kKILogDebug);
            for (size_t j = 0; j < checkOids.size(); ++j) {
                const oid_t oid = checkOids[j];
                const unsigned long long id = oid;
                const size_t i = size_t(checkAt[j]);
                const char code = codes[j];
                char buf[kKIPersistentIDStorePathSize];
                if (code == kKIAccessVisible) {
                    verdicts[i] = 0;
                    kiLogDebug(LOG_GENERAL, "fsctl: oid %llx: %s", id, "Permitted");
                    newAllowed.push_back(oid);
                    if (keepScopeLists) newInScope.push_back(oid);
                } else if (code == kKIAccessMissing && oid != 0) {
                    kiLogDebug(LOG_GENERAL, "fsctl: oid %llx: %s", id, "Missing file");
                    if (handler && index && index->hasUpdateQueue)
                        handler(handlerContext, TSIndex(i), oid);
                } else if (code == kKIAccessOutOfScopeFS && oid != 0) {
                    if (pathLog)
                        kiLogDebug(LOG_GENERAL, "oid %llx: (%s) %s", id, real_path(index, oid, buf),
                                   "Scope out!");
                    newAllowed.push_back(oid);  // outside, but it may be read
                    if (keepScopeLists) newOutScope.push_back(oid);
                } else if (code == kKIAccessOutOfScopePath && oid != 0) {
                    if (pathLog)
                        kiLogDebug(LOG_GENERAL, "oid %llx: (%s) %s", id, real_path(index, oid, buf),
                                   "Scope out!");
                } else {
                    kiLogDebug(LOG_GENERAL, "fsctl: oid %llx: %s", id, "Verboten");
                    newDenied.push_back(oid);
                }
            }
        }
        if (user && answered && !bypassCache) {
            // The permission caches hold read answers; a reachable item may still be unreadable.
            if (!existenceOnly) {
                add_sorted(allowed.ref, newAllowed, "Add %d oids to permission cache");
                add_sorted(denied.ref, newDenied, "Add %d denied oids to permission cache");
            }
            if (keepScopeLists && inScope.ref && outScope.ref) {
                add_sorted(inScope.ref, newInScope, "Add %d oids to scope cache");
                add_sorted(outScope.ref, newOutScope, "Add %d denied oids to scope cache");
            }
        }
    }

    if (!preheat) {
        const size_t missed = checkOids.size();
        ki_stats_perm_cache_miss_count.fetch_add(uint32_t(missed), std::memory_order_relaxed);
        ki_stats_perm_cache_hit_count.fetch_add(uint32_t(count - missed),
                                                std::memory_order_relaxed);
        const uint32_t missRounded = uint32_t(std::lround(missMillis));
        add_stat(ki_stats_perm_cache_miss_millis, missMillis);
        add_stat(ki_stats_perm_cache_hit_millis, std::round(millis_since(start)) - missRounded);
    }
    return 0;
}

int check_pass(const PermissionIndex *index, KIUserCtxRef user, RLEOIDArrayRef interesting,
               size_t count, const oid_t *oids, char *verdicts, TSArrayRef scopes,
               const Boolean *cancel, ki_MissingItemHandler handler, void *handlerContext,
               Boolean bypassCache, Boolean existenceOnly, Boolean trusted, Boolean preheat,
               Boolean sandboxed) {
    if (user ? !user_ctx_allow_permission_check(user) : !trusted) return 0;
    if (scopes && TSGetTypeID(scopes) != TSArrayGetTypeID()) return EINVAL;

    const TSIndex given = scopes ? TSArrayGetCount(scopes) : 0;
    bool groups = false;
    for (TSIndex s = 0; s < given; ++s) groups |= is_array(TSArrayGetValueAtIndex(scopes, s));

    if (!groups) {
        std::vector<std::string> flat;
        for (TSIndex s = 0; s < given; ++s) {
            std::string form;
            if (scope_form(TSArrayGetValueAtIndex(scopes, s), &form)) flat.push_back(form);
        }
        // Dropping every scope must not widen the check to the whole volume.
        if (given > 0 && flat.empty()) return 0;
        std::vector<char *> p = pointers_to(flat);
        return inner_pass(index, user, interesting, count, oids, verdicts, p.data(),
                          TSIndex(p.size()), cancel, handler, handlerContext, bypassCache,
                          existenceOnly, preheat, true, sandboxed, trusted);
    }

    // Scope groups bring explicit scopes, which a sandboxed check may not have.
    if (sandboxed) {
        kiLogError(LOG_GENERAL, "a sandboxed check was given scope groups");
        _ki_set_error_str("permission check: a sandboxed check takes no scopes");
        return EINVAL;
    }
    // Plain scopes that all fail to convert leave their entries hidden.
    std::vector<std::string> plain;
    for (TSIndex s = 0; s < given; ++s) {
        const void *value = TSArrayGetValueAtIndex(scopes, s);
        if (is_array(value)) {
            auto group = static_cast<TSArrayRef>(value);
            if (TSArrayGetCount(group) != 1) continue;
            value = TSArrayGetValueAtIndex(group, 0);
        }
        std::string form;
        if (scope_form(value, &form)) plain.push_back(form);
    }
    if (!plain.empty()) {
        std::vector<char *> p = pointers_to(plain);
        if (int err = inner_pass(index, user, interesting, count, oids, verdicts, p.data(),
                                 TSIndex(p.size()), cancel, handler, handlerContext, bypassCache,
                                 existenceOnly, preheat, true, false, trusted))
            return err;
    }

    for (TSIndex s = 0; s < given; ++s) {
        const void *value = TSArrayGetValueAtIndex(scopes, s);
        if (!is_array(value)) continue;
        auto group = static_cast<TSArrayRef>(value);
        const TSIndex members = TSArrayGetCount(group);
        if (members < 2) continue;
        std::vector<std::string> include(1), exclude;
        if (!scope_form(TSArrayGetValueAtIndex(group, 0), &include[0])) continue;
        for (TSIndex m = 1; m < members; ++m) {
            std::string form;
            if (scope_form(TSArrayGetValueAtIndex(group, m), &form)) exclude.push_back(form);
        }
        std::vector<oid_t> subset;
        std::vector<TSIndex> positions;
        for (size_t i = 0; i < count; ++i) {
            if (verdicts[i] == 0) continue;
            subset.push_back(oids[i]);
            positions.push_back(TSIndex(i));
        }
        if (subset.empty()) break;
        SubsetHandler reporter{handler, handlerContext, &positions};
        std::vector<char> a(subset.size(), kHidden), b(subset.size(), kHidden);
        std::vector<char *> inc = pointers_to(include);
        if (int err =
                inner_pass(index, user, interesting, subset.size(), subset.data(), a.data(),
                           inc.data(), 1, cancel, handler ? subset_missing : nullptr, &reporter,
                           bypassCache, existenceOnly, preheat, true, false, trusted))
            return err;
        // An exclusion that has no file-system form holds no item: B stays all hidden.
        if (!exclude.empty()) {
            std::vector<char *> exc = pointers_to(exclude);
            if (int err =
                    inner_pass(index, user, interesting, subset.size(), subset.data(), b.data(),
                               exc.data(), TSIndex(exc.size()), cancel, nullptr, nullptr,
                               bypassCache, existenceOnly, preheat, false, false, trusted))
                return err;
        }
        for (size_t j = 0; j < subset.size(); ++j)
            if (a[j] == 0 && b[j] != 0) verdicts[size_t(positions[j])] = 0;
    }
    return 0;
}

}  // namespace

int inner_checkAccessAndScopesForOIDs(const PermissionIndex *index, KIUserCtxRef user,
                                      RLEOIDArrayRef interesting, size_t count, const oid_t *oids,
                                      char *verdicts, char **scopes, TSIndex scopeCount,
                                      const Boolean *cancel, ki_MissingItemHandler handler,
                                      void *handlerContext, Boolean bypassCache,
                                      Boolean existenceOnly, Boolean preheat, Boolean useScopeCache,
                                      Boolean sandboxed, Boolean trusted) {
    if (count > 0 && (!oids || !verdicts || (scopeCount > 0 && !scopes))) return EINVAL;
    try {
        return inner_pass(index, user, interesting, count, oids, verdicts, scopes, scopeCount,
                          cancel, handler, handlerContext, bypassCache, existenceOnly, preheat,
                          useScopeCache, sandboxed, trusted);
    } catch (const std::bad_alloc &) {
        kiLogError(LOG_GENERAL, "permission check of %zu ids: out of memory", count);
        return ENOMEM;  // verdicts set so far are store or cache answers
    }
}

int checkAccessAndScopesForOIDs(const PermissionIndex *index, KIUserCtxRef user,
                                RLEOIDArrayRef interesting, size_t count, const oid_t *oids,
                                char *verdicts, TSArrayRef scopes, const Boolean *cancel,
                                ki_MissingItemHandler handler, void *handlerContext,
                                Boolean bypassCache, Boolean existenceOnly, Boolean trusted,
                                Boolean preheat, Boolean sandboxed) {
    if (count > 0 && (!oids || !verdicts)) return EINVAL;
    if (count > 0) memset(verdicts, kHidden, count);
    try {
        const int err =
            check_pass(index, user, interesting, count, oids, verdicts, scopes, cancel, handler,
                       handlerContext, bypassCache, existenceOnly, trusted, preheat, sandboxed);
        if (err && count > 0) memset(verdicts, kHidden, count);
        return err;
    } catch (const std::bad_alloc &) {
        kiLogError(LOG_GENERAL, "permission check of %zu ids: out of memory", count);
        if (count > 0) memset(verdicts, kHidden, count);
        return ENOMEM;
    }
}

int checkAccessForOIDs(size_t count, const oid_t *oids, char *verdicts, KIUserCtxRef user,
                       const PermissionIndex *index, const Boolean *cancel, Boolean existenceOnly,
                       Boolean trusted) {
    return checkAccessAndScopesForOIDs(index, user, nullptr, count, oids, verdicts, nullptr, cancel,
                                       nullptr, nullptr, false, existenceOnly, trusted, false,
                                       user_ctx_sandbox_path(user) != nullptr);
}

int checkAccessForPreheat(size_t count, const oid_t *oids, char *verdicts, KIUserCtxRef user,
                          const PermissionIndex *index, const Boolean *cancel,
                          Boolean existenceOnly, RLEOIDMutableArrayRef missing, Boolean trusted) {
    return checkAccessAndScopesForOIDs(index, user, nullptr, count, oids, verdicts, nullptr, cancel,
                                       missing ? _preheatMissingItemCallback : nullptr, missing,
                                       false, existenceOnly, trusted, true,
                                       user_ctx_sandbox_path(user) != nullptr);
}

}  // namespace ki
