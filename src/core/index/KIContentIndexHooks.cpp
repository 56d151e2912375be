// The content-index hook table and its defaults: an index without content indexes, and the
// per-index entries over the current-format object.
#include "core/index/KIContentIndexHooks.h"

#include <atomic>

#include "core/index/KIContentIndexCurrent.h"
#include "core/index/KIContentIndexItemOps.h"

namespace {

ContentIndexList *no_list(uint32_t) { return nullptr; }
void no_free(ContentIndexList *) {}
uint32_t no_count(const ContentIndexList *) { return 0; }
uint8_t no_state(const ContentIndexList *, uint32_t) { return 0; }
void no_set_state(ContentIndexList *, uint32_t, uint8_t) {}
bool no_find(const ContentIndexList *, const void *, uint32_t *) { return false; }
int no_version(int) { return -1; }
int no_update_state(int, int, bool, int, uint32_t, uint8_t requested, uint8_t *reached) {
    if (reached) *reached = requested;
    return 0;
}
int no_open_bulk(CIMetaInfo *, CIDocCounts *, ContentIndexList *, ContentIndexList *,
                 uint32_t flags, const KICancelFlag *, uint64_t *, uint64_t *maxDocId) {
    if (maxDocId) *maxDocId = 0;
    return (flags & kCIOpenCreate) ? 1 : 0;
}
int no_live_index(int, ContentIndexList *, ContentIndexList *, uint32_t, int) { return 0; }
ContentIndex *no_at(const ContentIndexList *, uint32_t) { return nullptr; }
uint32_t no_current(const ContentIndexList *) { return ~0u; }

// Item updates over the current-format content-index object; without lists there is no index
// to choose, so the choices answer NULL.
uint64_t no_limit(void *) { return 0; }
void no_revert(void *, uint32_t) {}
void *no_index(ContentIndexList *) { return nullptr; }
void *no_sync_index(ContentIndexList *, int32_t) { return nullptr; }
void *no_index_for_docid(ContentIndexList *, ContentIndexList *, uint64_t) { return nullptr; }
uint64_t no_doc_id(ContentIndexList *, ContentIndexList *, uint64_t) { return 0; }
const ki_content_index_ops kDefaults = {
    no_list,
    no_free,
    no_count,
    no_state,
    no_set_state,
    no_find,
    no_state,
    no_version,
    no_update_state,
    no_open_bulk,
    no_live_index,
    no_at,
    no_current,
    ki::ci_current::valid,
    ki::ci_current::writable,
    ki::ci_current::id,
    ki::ci_current::base,
    ki::ci_current::max_docid,
    ki::ci_current::transaction_id,
    ki::ci_current::emergency,
    ki::ci_current::merge_count,
    ki::ci_current::compacted,
    ki::ci_current::delete_count,
    ki::ci_current::split_state,
    ki::ci_current::set_issued_split,
    ki::ci_current::size,
    ki::ci_current::should_flush,
    ki::ci_current::flush,
    ki::ci_current::docid_for_oid,
    ki::ci_current::make_invalid,
    ki::ci_current::delete_document,
    ki::ci_current::reassign,
    no_index,
    no_sync_index,
    no_index_for_docid,
    no_doc_id,
    ki::ciitem::writable,
    ki::ciitem::transaction_id,
    ki::ciitem::emergency,
    ki::ciitem::max_doc_id,
    no_limit,
    ki::ciitem::update_content,
    ki::ciitem::delete_document,
    no_revert,
    ki::ciitem::should_flush,
    ki::ciitem::update_timestamp,
};

std::atomic<const ki_content_index_ops *> gOps{&kDefaults};

}  // namespace

const ki_content_index_ops &ki_ci_ops() { return *gOps.load(std::memory_order_acquire); }

void ki_set_content_index_ops(const ki_content_index_ops *ops) {
    gOps.store(ops ? ops : &kDefaults, std::memory_order_release);
}

const ki_content_index_ops &ki_default_ci_ops() { return kDefaults; }
