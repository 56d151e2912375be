// Exported properties, store cookie, size, inactivity, size recount, cache data and text-cache
// descriptors of an open index. Arguments are checked here: a bad index, a missing place or a
// value of the wrong type gives false, NULL or EINVAL and changes nothing.
#include <kestrum/KestrumIndex.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "base/KILog.h"
#include "core/index/KIProperties.h"
#include "core/index/KISizes.h"
#include "core/index/KIStoreMetadata.h"
#include "core/index/KITextCache.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;
using ki::api::call_errno;

namespace {
bool is_string(TSTypeRef v) { return v && TSGetTypeID(v) == TSStringGetTypeID(); }
bool is_uuid(TSTypeRef v) { return v && TSGetTypeID(v) == TSUUIDGetTypeID(); }
// What a property may hold: the null object (removal) or anything a property list can keep.
bool storable(TSTypeRef v) {
    return !v || TSGetTypeID(v) == TSNullGetTypeID() ||
           TSPropertyListIsValid(v, kTSPropertyListXMLFormat);
}
int einval(const char *what) {
    _ki_set_error_str(what);
    errno = EINVAL;
    return EINVAL;
}
}  // namespace

extern "C" {

KI_EXPORT void KISetProperty(KIRef index, TSStringRef key, TSTypeRef value) noexcept {
    if (!ki_valid_index(index) || !is_string(key) || !storable(value)) {
        einval("KISetProperty: bad argument");
        return;
    }
    call(__func__, [&] { ki_set_property_entry(index, key, value); });
}

KI_EXPORT TSTypeRef KICopyProperty(KIRef index, TSStringRef key) noexcept {
    if (!ki_valid_index(index) || !is_string(key)) return einval("KICopyProperty"), nullptr;
    return call(__func__, TSTypeRef(nullptr), [&] { return ki_copy_property(index, key); });
}

KI_EXPORT TSDictionaryRef KICopyProperties(KIRef index) noexcept {
    if (!ki_valid_index(index)) return einval("KICopyProperties"), nullptr;
    return call(__func__, TSDictionaryRef(nullptr), [&] { return ki_copy_properties(index); });
}

KI_EXPORT TSUUIDRef KIGetStoreCookie(KIRef index) noexcept {
    if (!ki_valid_index(index)) return einval("KIGetStoreCookie"), nullptr;
    return call(__func__, TSUUIDRef(nullptr), [&] { return ki_storecookieRef(index); });
}

KI_EXPORT void KISetStoreCookie(KIRef index, TSUUIDRef uuid) noexcept {
    if (!ki_valid_index(index) || !is_uuid(uuid)) {
        einval("KISetStoreCookie: bad argument");
        return;
    }
    call(__func__, [&] { ki_set_store_cookie(index, uuid); });
}

KI_EXPORT Boolean KIHasPersistentStoreCookie(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return ki_has_persistent_store_cookie(index);
}

KI_EXPORT int KICalculateSize(KIRef index, KISizeCallback callback, void *context) noexcept {
    if (!ki_valid_index(index) || !callback) return einval("KICalculateSize: bad argument");
    return call_errno(__func__, [&] {
        ki_calculate_size(index, callback, context);
        return 0;
    });
}

KI_EXPORT int64_t KIGetLargestOid(KIRef index) noexcept {
    if (!ki_valid_index(index)) return einval("KIGetLargestOid"), -1;
    return call(__func__, int64_t(-1), [&] { return ki_get_largest_oid(index); });
}

KI_EXPORT void KIIndexInactive(KIRef index) noexcept {
    if (!ki_valid_index(index)) {
        einval("KIIndexInactive");
        return;
    }
    call(__func__, [&] { ki_index_inactive_request(index); });
}

KI_EXPORT void KIRecomputeSizes(KIRef index, off_t threshold) noexcept {
    if (!ki_valid_index(index)) {
        einval("KIRecomputeSizes");
        return;
    }
    call(__func__, [&] { ki_recompute_sizes_request(index, threshold); });
}

KI_EXPORT int KISerializeCacheData(KIRef index, int fd, off_t *offset) noexcept {
    if (!ki_valid_index(index) || fd < 0 || !offset) return einval("KISerializeCacheData");
    return call_errno(__func__, [&] { return ki_serialize_cache_data(index, fd, offset); });
}

KI_EXPORT int KIRestoreCacheData(KIRef index, int fd, off_t *offset, void *, uint64_t,
                                 uint64_t) noexcept {
    if (!ki_valid_index(index) || fd < 0 || !offset) return einval("KIRestoreCacheData");
    return call_errno(__func__, [&] { return ki_restore_cache_data(index, fd, offset); });
}

KI_EXPORT int ki_textcache_fds_for_oids(KIRef index, KIUserCtxRef user, uint32_t count,
                                        const oid_t *oids, int *fds) noexcept {
    if (fds)
        for (uint32_t i = 0; i < count; i++) fds[i] = -1;
    if (!ki_valid_index(index) || !fds || (count && !oids))
        return einval("ki_textcache_fds_for_oids: bad argument");
    return call_errno(
        __func__, [&] { return ki_textcache_fds_for_oids_impl(index, user, count, oids, fds); });
}

}  // extern "C"
