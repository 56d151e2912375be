// The exported item-update calls.
#include <kestrum/KestrumIndex.h>

#include "api/ApiCall.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KITransfer.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;

KI_EXPORT Boolean KISetAttributes(KIRef index, oid_t oid, TSDictionaryRef attributes,
                                  KIUserCtxRef user) noexcept {
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki_set_attributes(index, oid, attributes, user)); });
}

KI_EXPORT void KIIndexingFullyCaughtUp(KIRef index) noexcept {
    call(__func__, [&] { ki_indexing_fully_caught_up(index); });
}

KI_EXPORT Boolean KITransferAttributes(KIRef index, oid_t destination, oid_t source,
                                       KITransferCallback callback, void *context,
                                       Boolean keepSource) noexcept {
    return call(__func__, Boolean(false), [&] {
        return Boolean(
            ki_transfer_attributes(index, destination, source, callback, context, keepSource));
    });
}
