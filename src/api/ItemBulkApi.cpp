// The exported bulk updates, deletions, moves and fetches.
#include <kestrum/KestrumIndex.h>

#include "api/ApiCall.h"
#include "core/index/KIBulkSetAttributes.h"
#include "core/index/KIDelete.h"
#include "core/index/KIFetch.h"
#include "core/index/KIMove.h"
#include "core/index/KestrumIndex.h"

using ki::api::call;

KI_EXPORT Boolean KIBulkSetAttributes(KIRef index, const oid_t *oids, const oid_t *parents,
                                      TSIndex count, const TSDictionaryRef *attributes,
                                      const TSDictionaryRef *extras, KIUserCtxRef user,
                                      uint32_t options, int32_t kind,
                                      KIBulkSetCompletion completion, void *context,
                                      const void *tag, int32_t transactionId) noexcept {
    return call(__func__, Boolean(false), [&] {
        ki_bulk_request r;
        r.oids = oids;
        r.parents = parents;
        r.count = count;
        r.attributes = attributes;
        r.extras = extras;
        r.user = user;
        r.options = options;
        r.kind = kind;
        r.completion = completion;
        r.completionContext = context;
        r.tag = tag;
        r.transactionId = transactionId;
        return Boolean(ki_bulk_set_attributes(index, r, nullptr));
    });
}

KI_EXPORT void KIDeleteAttributes(KIRef index, oid_t oid) noexcept {
    call(__func__, [&] { ki_delete_attributes_entry(index, oid); });
}

KI_EXPORT void KIBulkDeleteAttributes(KIRef index, const oid_t *oids, TSIndex count) noexcept {
    call(__func__, [&] { ki_bulk_delete_attributes_entry(index, oids, count); });
}

KI_EXPORT Boolean KIMoveFiles(KIRef index, const uint64_t *list, size_t bytes) noexcept {
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki_move_files(index, list, bytes)); });
}

KI_EXPORT Boolean KIMoveDirectories(KIRef index, const uint64_t *list, size_t bytes) noexcept {
    return call(__func__, Boolean(false),
                [&] { return Boolean(ki_move_directories(index, list, bytes)); });
}

KI_EXPORT void KIPossibleMoves(KIRef index, const oid_t *oids, TSIndex count) noexcept {
    call(__func__, [&] { ki_possible_moves(index, oids, count); });
}

KI_EXPORT void KIPossibleMovesBulk(KIRef index, const uint64_t *files, size_t filesBytes,
                                   const uint64_t *directories, size_t directoriesBytes) noexcept {
    call(__func__, [&] {
        ki_possible_moves_bulk(index, files, filesBytes, directories, directoriesBytes, nullptr);
    });
}

KI_EXPORT void KIHealthCheckFiles(KIRef index, const uint64_t *list, size_t bytes) noexcept {
    call(__func__, [&] { ki_health_check_files(index, list, bytes); });
}

KI_EXPORT TSTypeRef KIGetAttributes(KIRef index, oid_t oid, KIUserCtxRef user,
                                    TSArrayRef names) noexcept {
    return call(__func__, TSTypeRef(nullptr),
                [&] { return ki_get_attributes(index, oid, user, names); });
}

KI_EXPORT KIJobRef KIBulkGetAttributes(KIRef index, const oid_t *oids, TSIndex count,
                                       KIUserCtxRef user, TSArrayRef names, KIResultQueueRef queue,
                                       const void *tag, uint32_t flags) noexcept {
    return call(__func__, KIJobRef(nullptr), [&] {
        return ki_bulk_get_attributes(index, oids, count, user, names, queue, tag, flags);
    });
}

KI_EXPORT KIJobRef KIBulkGetAttributeNames(KIRef index, const oid_t *oids, TSIndex count,
                                           KIUserCtxRef user, KIResultQueueRef queue, const void *,
                                           uint32_t flags) noexcept {
    return call(__func__, KIJobRef(nullptr), [&] {
        return ki_bulk_get_attribute_names(index, oids, count, user, queue, flags);
    });
}

KI_EXPORT KIJobRef KIBulkGetPath(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                 KIResultQueueRef queue) noexcept {
    return call(__func__, KIJobRef(nullptr),
                [&] { return ki_bulk_get_path(index, oids, count, user, queue); });
}
