// The item-update hooks' defaults over the current-format content-index object. Kept apart from
// the hook table because the content index's header and the meta info's header each define the
// document counters.
#include "core/index/KIContentIndexItemOps.h"

#include "contentindex/ContentIndex.h"
#include "core/index/KIContentIndexCurrent.h"

namespace ki::ciitem {
namespace {
ContentIndexPtr as_ci(void *ci) { return static_cast<ContentIndexPtr>(ci); }
}  // namespace

// The per-index questions are the ones the list entries answer.
bool writable(void *ci) { return ci && ki::ci_current::writable(as_ci(ci)); }
uint32_t transaction_id(void *ci) { return ci ? ki::ci_current::transaction_id(as_ci(ci)) : 0; }
bool emergency(void *ci) { return ci && ki::ci_current::emergency(as_ci(ci)); }
uint64_t max_doc_id(void *ci) { return ci ? ki::ci_current::max_docid(as_ci(ci)) : 0; }
int update_content(void *ci, int pathCount, const uint64_t *path, uint64_t oid, uint8_t group,
                   TSDictionaryRef oldAttributes, TSDictionaryRef decoded, TSDictionaryRef extra,
                   uint64_t docId, uint64_t *newDocId, uint32_t kind, bool legacyTokenizer) {
    if (newDocId) *newDocId = 0;
    if (!ci || !decoded) return 0;
    return setDocumentAttributes(as_ci(ci), pathCount, path, 0, nullptr, oid, group, oldAttributes,
                                 decoded, extra, docId, newDocId, kind, nullptr, nullptr,
                                 legacyTokenizer);
}
bool delete_document(void *ci, uint64_t docId, uint64_t oid) {
    return ci && ki::ci_current::delete_document(as_ci(ci), docId, oid);
}
bool should_flush(void *ci, bool aggressive, uint32_t level) {
    return ci && ki::ci_current::should_flush(as_ci(ci), aggressive, level);
}
void update_timestamp(void *ci, int64_t seconds, bool, bool) {
    if (ci && seconds > _CIGetTimeStamp(as_ci(ci))) _CIUpdateTimeStamp(as_ci(ci), seconds);
}

}  // namespace ki::ciitem
