// Exported query objects: creation, batching, retain/release and the backup name spaces. A NULL
// query is ignored by every setter.
#include <kestrum/KIQuery.h>

#include "api/ApiCall.h"
#include "core/index/KIQueryRun.h"
#include "query/KIQuery.h"
#include "query/search/KIQueryPipeBatch.h"

using ki::api::call;

extern "C" {

KI_EXPORT KIQueryRef KIQueryCreate(TSStringRef queryString, TSArrayRef scopes,
                                   TSArrayRef secondScopes, TSArrayRef fetchAttributes,
                                   KIUserCtxRef userCtx, uint32_t options, int64_t perGroupCount,
                                   TSArrayRef groupingQueries, TSArrayRef liftingQueries,
                                   KIPathFilterRef pathFilter) noexcept {
    return call(__func__, nullptr, [&] {
        return ki::query::query_create(queryString, nullptr, scopes, secondScopes, fetchAttributes,
                                       userCtx, options, perGroupCount, groupingQueries,
                                       liftingQueries, nullptr, pathFilter);
    });
}

KI_EXPORT KIQueryRef KIQueryCreateWithItems(TSStringRef queryString, RLEOIDArrayRef items,
                                            TSArrayRef scopes, TSArrayRef secondScopes,
                                            TSArrayRef fetchAttributes, KIUserCtxRef userCtx,
                                            uint32_t options, int64_t perGroupCount,
                                            TSArrayRef groupingQueries, TSArrayRef liftingQueries,
                                            TSStringRef filterString,
                                            KIPathFilterRef pathFilter) noexcept {
    return call(__func__, nullptr, [&] {
        return ki::query::query_create(queryString, items, scopes, secondScopes, fetchAttributes,
                                       userCtx, options, perGroupCount, groupingQueries,
                                       liftingQueries, filterString, pathFilter);
    });
}

KI_EXPORT void KIQuerySetBatchingParameters(KIQueryRef query, uint32_t count1, uint32_t count2,
                                            uint32_t count3, float seconds1, float seconds2,
                                            float seconds3) noexcept {
    if (!query) return;
    ki::query::query_set_batching(query, count1, count2, count3, seconds1, seconds2, seconds3);
}

KI_EXPORT KIQueryRef KIQueryRetain(KIQueryRef query) noexcept {
    return ki::query::query_retain(query);
}

KI_EXPORT void KIQueryRelease(KIQueryRef query) noexcept {
    call(__func__, [&] { ki::query::query_release(query); });
}

KI_EXPORT void KIQueryAddResults(KIRef index, KIQueryRef query, KIJobRef job,
                                 QVStoreOIDArrayRef oids, QVPlistBytesRef plistBytes) noexcept {
    if (!job) return;
    call(__func__, [&] { ki_query_add_results(index, query, job, oids, plistBytes); });
}

KI_EXPORT void _KIQuerySetRVNameSpaces(KIQueryRef query, TSArrayRef numbers) noexcept {
    if (!query) return;
    call(__func__, [&] { ki::query::query_set_name_spaces(query, numbers); });
}

KI_EXPORT KIJobRef KIExecuteQuery(KIRef index, KIQueryRef query, KIResultQueueRef queue,
                                  void *context) noexcept {
    return call(__func__, nullptr, [&] { return ki_execute_query(index, query, queue, context); });
}

}  // extern "C"
