// Query objects: made from a query string with scopes, the attributes wanted with each result,
// options, grouping and lifting queries, then run with KIExecuteQuery. Reference-counted with
// KIQueryRetain/KIQueryRelease (not with TSRelease); one query may run on several indexes at once.
#ifndef KESTRUM_KIQUERY_H
#define KESTRUM_KIQUERY_H

#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <host/Tessel.h>
#include <kestrum/KIPathFilter.h>
#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

KI_EXTERN_C_BEGIN

// Option bits of KIQueryCreate.
enum {
    kKIQueryFlatScopes = 0x200,       // only direct members of each scope folder match
    kKIQueryLive = 0x400,             // stays registered after the first answer
    kKIQueryServerGrouping = 0x800,   // results grouped by the server
    kKIQueryCollectTiming = 0x2000,   // the last batch carries the timing dictionary
    kKIQueryGatherEvent = 0x1000000,  // the client wants the end-of-gathering event
};

// A new query (reference count 1), or NULL when the string (or a grouping or lifting string) does
// not parse, a grouping or lifting string has a '#' or '@' prefix, a coalescing query ('@') has
// no fetch attributes, or the query can match nothing. queryString may begin with '#' (counting
// query) or '@' (coalescing query). scopes, secondScopes: arrays of folder paths, or of arrays
// [folder, excluded sub-folder, ...]. Every argument but queryString may be NULL; objects given
// are retained or copied.
KI_EXPORT KIQueryRef KIQueryCreate(TSStringRef queryString, TSArrayRef scopes,
                                   TSArrayRef secondScopes, TSArrayRef fetchAttributes,
                                   KIUserCtxRef userCtx, uint32_t options, int64_t perGroupCount,
                                   TSArrayRef groupingQueries, TSArrayRef liftingQueries,
                                   KIPathFilterRef pathFilter) KI_NOEXCEPT;
// The same, limited to items (may be NULL) and filtered by filterString (may be NULL).
KI_EXPORT KIQueryRef KIQueryCreateWithItems(TSStringRef queryString, RLEOIDArrayRef items,
                                            TSArrayRef scopes, TSArrayRef secondScopes,
                                            TSArrayRef fetchAttributes, KIUserCtxRef userCtx,
                                            uint32_t options, int64_t perGroupCount,
                                            TSArrayRef groupingQueries, TSArrayRef liftingQueries,
                                            TSStringRef filterString,
                                            KIPathFilterRef pathFilter) KI_NOEXCEPT;
// The three (seconds, count) batching pairs: the first batch, later batches, the last pair.
KI_EXPORT void KIQuerySetBatchingParameters(KIQueryRef query, uint32_t count1, uint32_t count2,
                                            uint32_t count3, float seconds1, float seconds2,
                                            float seconds3) KI_NOEXCEPT;
// NULL is ignored (and returned).
KI_EXPORT KIQueryRef KIQueryRetain(KIQueryRef query) KI_NOEXCEPT;
KI_EXPORT void KIQueryRelease(KIQueryRef query) KI_NOEXCEPT;
// Adds the caller's results (ids and their values, both retained while in use) to the job's
// query as plain results; an id array without ids ends one feeding process of the query. The
// index is not used.
KI_EXPORT void KIQueryAddResults(KIRef index, KIQueryRef query, KIJobRef job,
                                 QVStoreOIDArrayRef oids, QVPlistBytesRef plistBytes) KI_NOEXCEPT;
// The backup-snapshot name spaces: the numbers of the array (other entries skipped).
KI_EXPORT void _KIQuerySetRVNameSpaces(KIQueryRef query, TSArrayRef numbers) KI_NOEXCEPT;

// Runs query on index: results arrive in queue as batches, ending with an out-of-results batch.
// Returns at once with the job (the caller's; give it back with KICancel), or NULL for a NULL
// argument. context becomes the query's tag on this run.
KI_EXPORT KIJobRef KIExecuteQuery(KIRef index, KIQueryRef query, KIResultQueueRef queue,
                                  void *context) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
