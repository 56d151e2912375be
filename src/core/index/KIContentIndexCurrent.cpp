// The hook table's per-index entries over the current-format content index object.
#include "core/index/KIContentIndexCurrent.h"

#include "contentindex/ContentIndex.h"

namespace ki::ci_current {

// Reads and updates one content index directly through its own object, without the version
// dispatch that the interface's table goes through. The small getters return fields of the object,
// so they need a non-null index, and the item operations test for null before calling in here.
// Flushes, deletions and reassignments are forwarded to the content index's own functions, while
// the search by object id is done here.
bool valid(const ContentIndex *ci) { return _CIValidIndex(ci); }
bool writable(const ContentIndex *ci) { return _CIWritable(ci); }
uint32_t id(const ContentIndex *ci) { return ci->indexId; }
uint64_t base(const ContentIndex *ci) { return ci->base; }
// With base 100 and payloadCount 5 this gives 105, one past 104, the highest id docid_for_oid can
// return.
uint64_t max_docid(const ContentIndex *ci) { return ci->base + ci->payloadCount; }
uint32_t transaction_id(const ContentIndex *ci) { return ci->transactionId; }
bool emergency(const ContentIndex *ci) { return ci->emergency; }
uint32_t merge_count(const ContentIndex *ci) { return ci->mergeCount; }
bool compacted(const ContentIndex *ci) { return ci->flags & kIndexFlagCompact; }
uint64_t delete_count(const ContentIndex *ci) { return ci->deleteCount; }
uint8_t split_state(const ContentIndex *ci) { return ci->splitState; }
void set_issued_split(ContentIndex *ci) { _CISetHaveIssuedSplit(ci); }
uint64_t size(ContentIndex *ci, bool withTermEstimate) {
    return index_calculate_size(ci, withTermEstimate);
}
bool should_flush(ContentIndex *ci, bool aggressive, uint32_t level) {
    return index_ShouldFlushCache(ci, aggressive, level);
}
int flush(ContentIndex *ci, bool fromSync, bool (*lowSpace)(void *), void *context) {
    return index_FlushCache(ci, fromSync, lowSpace, context);
}
// Local id 0 is never used; the mapped id table is read inside the index's guarded region.
uint64_t docid_for_oid(ContentIndex *ci, uint64_t oid) {
    uint64_t found = 0;
    const int r = ci_guarded_index(ci, [&] {
        // Both bounds apply, so the scan stops at the smaller of the payload count and the table's
        // capacity; the first match wins.
        for (uint32_t local = 1; local < ci->payloadCount && local < ci->capacity; local++)
            if (ci->oids[local] == oid) {
                found = ci->base + local;
                break;
            }
        return 0;
    });
    // A nonzero guard result discards found, so a failed read and an absent object id both come
    // back as 0.
    return r == 0 ? found : 0;
}
void make_invalid(ContentIndex *ci) { indexMakeInvalid(ci); }
bool delete_document(ContentIndex *ci, uint64_t docId, uint64_t oid) {
    return deleteDocument(ci, docId, oid);
}
bool reassign(ContentIndex *ci, uint64_t docId, uint64_t oldOid, uint64_t newOid) {
    return reassignDocument(ci, docId, oldOid, newOid);
}

}  // namespace ki::ci_current
