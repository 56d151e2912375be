// Exported index life cycle: create, open, the first close, and the index's read-only queries.
#include <kestrum/KestrumIndex.h>

#include <cerrno>

#include "api/ApiCall.h"
#include "base/KILog.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;

namespace {
int invalid_index() {
    _ki_set_error_str("invalid index");
    errno = EINVAL;
    return -1;
}
}  // namespace

extern "C" {

KI_EXPORT int KICreateIndex(KIRef *index, TSStringRef path, KIVolumeParams *volume,
                            KIVolumeParams *indexVolume, uint32_t options, uint64_t *total0,
                            uint64_t *total1, uint64_t *total2, KIFileOps fileOps,
                            const KIIndexCallbacks *callbacks,
                            KIPersistentIDStoreRef store) noexcept {
    if (!index) return errno = EINVAL, -1;
    return call(__func__, -1, [&] {
        return ki_create_index(index, path, volume, indexVolume, options, total0, total1, total2,
                               fileOps, callbacks, store);
    });
}

KI_EXPORT int KIOpenIndex(KIRef *index, int dirFd, KIVolumeParams *volume,
                          KIVolumeParams *indexVolume, uint32_t options, uint64_t *counts,
                          KIFileOps fileOps, const KIIndexCallbacks *callbacks,
                          KIPersistentIDStoreRef store, const int32_t *cancel) noexcept {
    if (!counts) return -2;
    if (!index || !cancel) return errno = EINVAL, -1;
    return call(__func__, -1, [&] {
        return ki_open_index(index, dirFd, volume, indexVolume, options, counts, fileOps, callbacks,
                             store, cancel);
    });
}

KI_EXPORT int KICreateNewIndex(KIRef *index, int dirFd, KIVolumeParams *volume,
                               KIVolumeParams *indexVolume, uint32_t options, KIFileOps fileOps,
                               const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef store,
                               const int32_t *cancel) noexcept {
    if (!index || !cancel) return errno = EINVAL, -1;
    return call(__func__, -1, [&] {
        return ki_create_new_index(index, dirFd, volume, indexVolume, options, fileOps, callbacks,
                                   store, reinterpret_cast<const KICancelFlag *>(cancel));
    });
}

KI_EXPORT int KICloseIndex(KIRef index) noexcept {
    if (!index) return 0;
    if (!ki_valid_index(index)) return invalid_index();
    return call(__func__, -1, [&] { return ki_close_index(index); });
}

KI_EXPORT uint64_t _KIGetRecoverTimeStamp(KIRef index) noexcept {
    if (!ki_valid_index(index)) return 0;
    return call(__func__, uint64_t(0), [&] { return _KIGetRecoverTimeStampImpl(index); });
}

KI_EXPORT Boolean _KIModifiedByVarnel(KIRef index) noexcept {
    if (!ki_valid_index(index)) return false;
    return call(__func__, Boolean(false), [&] { return Boolean(ki_modified_by_varnel(index)); });
}

}  // extern "C"
