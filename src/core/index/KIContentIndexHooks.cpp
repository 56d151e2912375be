// The content-index hook table in force; the default is the content-index interface's table.
#include "core/index/KIContentIndexHooks.h"

#include <atomic>

namespace {

std::atomic<const ki_content_index_ops *> gOps{nullptr};

ContentIndexList *no_list(uint32_t) { return nullptr; }
void no_free(ContentIndexList *) {}
uint32_t no_count(const ContentIndexList *) { return 0; }
uint8_t no_state(const ContentIndexList *, uint32_t) { return 0; }
void no_set_state(ContentIndexList *, uint32_t, uint8_t) {}
bool no_find(const ContentIndexList *, const void *, uint32_t *) { return false; }
int no_version(int) { return -1; }
int no_update_state(int, int, bool, int, uint32_t, uint8_t requested, uint8_t *reached) {
    // Echoing the requested state makes the caller see the move as completed, though no file was
    // touched.
    if (reached) *reached = requested;
    return 0;
}
int no_open_bulk(CIMetaInfo *, CIDocCounts *, ContentIndexList *, ContentIndexList *,
                 uint32_t flags, const KICancelFlag *, uint64_t *, uint64_t *maxDocId) {
    if (maxDocId) *maxDocId = 0;
    // With kCIOpenCreate set the result is 1, the code for a first pair created; without it the
    // result is 0, a plain open.
    return (flags & kCIOpenCreate) ? 1 : 0;
}
int no_live_index(int, ContentIndexList *, ContentIndexList *, uint32_t, int) { return 0; }
ContentIndex *no_at(const ContentIndexList *, uint32_t) { return nullptr; }
uint32_t no_current(const ContentIndexList *) { return ~0u; }
ContentIndex *no_index(ContentIndexList *) { return nullptr; }
ContentIndex *no_sync_index(ContentIndexList *, int32_t) { return nullptr; }
ContentIndex *no_index_for_docid(ContentIndexList *, ContentIndexList *, uint64_t) {
    return nullptr;
}
uint64_t no_doc_id(ContentIndexList *, ContentIndexList *, uint64_t) { return 0; }

ki_content_index_ops make_empty() {
    // Starting from a full copy keeps every entry non-null: whatever is not replaced below still
    // calls the interface.
    ki_content_index_ops ops = ki_content_index_interface_ops();
    ops.list_create = no_list;
    ops.list_free = no_free;
    ops.list_count = no_count;
    ops.get_state = no_state;
    ops.set_state = no_set_state;
    ops.find = no_find;
    ops.get_shutdown_state = no_state;
    ops.version_for_directory = no_version;
    ops.update_state = no_update_state;
    ops.open_bulk = no_open_bulk;
    ops.create_live_index = no_live_index;
    ops.list_at = no_at;
    ops.list_current = no_current;
    ops.live_index = no_index;
    ops.sync_index = no_sync_index;
    ops.index_for_docid = no_index_for_docid;
    ops.doc_id_for_oid = no_doc_id;
    return ops;
}

}  // namespace

const ki_content_index_ops &ki_no_content_index_ops() {
    // Built once on first use, and the returned reference stays valid for the rest of the program.
    static const ki_content_index_ops empty = make_empty();
    return empty;
}

const ki_content_index_ops &ki_default_ci_ops() { return ki_content_index_interface_ops(); }

const ki_content_index_ops &ki_ci_ops() {
    // The acquire load pairs with the release store in the setter, so a thread that sees a new
    // table pointer also sees the contents written before it was installed.
    const ki_content_index_ops *ops = gOps.load(std::memory_order_acquire);
    return ops ? *ops : ki_default_ci_ops();
}

void ki_set_content_index_ops(const ki_content_index_ops *ops) {
    // Only the pointer is kept, so the table must outlive its installation.
    gOps.store(ops, std::memory_order_release);
}
