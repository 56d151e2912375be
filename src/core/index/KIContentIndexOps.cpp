// The index core's hook table filled with the content-index interface: lists are the interface's
// ContentIndexList, the open goes through ContentIndexOpenBulk and new live indexes through
// ContentIndexCreateNew.
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"

namespace {

// An empty list that records its first writable index (the appends grow it).
ContentIndexList *list_create(uint32_t) {
    // The requested capacity is ignored. The -1 set below means that no writable index is
    // recorded; 0 would name the list's first position. list_current turns the -1 into ~0u, and
    // writable_of falls back to the newest index.
    ContentIndexList *list = ContentIndexListClone(nullptr);
    if (list) list->writable = -1;
    return list;
}

void list_free(ContentIndexList *list) {
    if (!list) return;
    // The handles are read out of the list, so they have to be closed before the list itself is
    // freed.
    for (uint32_t i = 0; i < list->count; ++i) _ContentIndexClose(list->items[i]);
    ContentIndexListFree(list);
}

uint32_t list_count(const ContentIndexList *list) { return list ? list->count : 0; }

uint8_t get_state(const ContentIndexList *list, uint32_t i) {
    // A null list or a position past the end gives 0, which lies outside the valid states 1 to 4.
    return list && i < list->count ? uint8_t(ContentIndexGetState(list->items[i])) : 0;
}

void set_state(ContentIndexList *list, uint32_t i, uint8_t state) {
    // A position past the end is ignored without any report to the caller.
    if (list && i < list->count) ContentIndexSetState(list->items[i], state);
}

bool find(const ContentIndexList *list, const void *object, uint32_t *position) {
    // The null test sits in the loop condition, so a null list simply finds nothing. On a miss,
    // position is left untouched, and callers must check the result before they use it.
    for (uint32_t i = 0; list && i < list->count; ++i) {
        if (list->items[i] != object) continue;
        if (position) *position = i;
        return true;
    }
    return false;
}

uint8_t get_shutdown_state(const ContentIndexList *list, uint32_t i) {
    return list && i < list->count ? uint8_t(ContentIndexGetShutdownState(list->items[i])) : 0;
}

int version_for_directory(int dirfd) { return ContentIndexGetVersionForDirectory(dirfd, false); }

int update_state(int dirfd, int version, bool hasDirStore, int set, uint32_t position,
                 uint8_t requested, uint8_t *reached) {
    return ContentIndexUpdateState(dirfd, version, hasDirStore, set != 0, position, requested,
                                   reached);
}

int open_bulk(CIMetaInfo *info, CIDocCounts *counts, ContentIndexList *syncSet,
              ContentIndexList *liveSet, uint32_t flags, const KICancelFlag *cancel,
              uint64_t *recoverScanTime, uint64_t *maxDocId) {
    return ContentIndexOpenBulk(info, counts, syncSet, liveSet, int(flags), cancel, recoverScanTime,
                                maxDocId);
}

// Scans both sets for the highest document id bound and the highest transaction id, so that the
// new index starts above everything already listed. If the sync set reaches 120 with transaction 3
// and the live set reaches 150 with transaction 4, the new index gets base 150 and transaction 5.
// With both sets empty it gets base 0 and transaction 1.
int create_live_index(int dirfd, ContentIndexList *syncSet, ContentIndexList *liveSet,
                      uint32_t flags, int version) {
    uint64_t base = 0;
    uint32_t transaction = 1;
    for (const ContentIndexList *list : {syncSet, liveSet}) {
        for (uint32_t i = 0; list && i < list->count; ++i) {
            const uint64_t top = ContentIndexMaxDocId(list->items[i]);
            if (top > base) base = top;
            const uint32_t t = ContentIndexGetTransactionId(list->items[i]);
            if (t >= transaction) transaction = t + 1;
        }
    }
    TSStringRef prefix = TSSTR("live.0.");
    ContentIndexRef made =
        ContentIndexCreateNew(dirfd, prefix, base, transaction, flags, true, version);
    // A failed creation leaves before the append, so liveSet is unchanged. After a successful one
    // the list holds the index, and list_free will close it.
    if (!made) return -1;
    ContentIndexListAppend(liveSet, made);
    return 0;
}

// The hook table's ContentIndex is the interface's handle: every per-index entry below casts it
// back and asks the ContentIndex... dispatch, so a legacy index answers through its own family.
ContentIndexRef ref(const ContentIndex *ci) {
    // The interface takes non-const handles, so const is dropped here for the getters too. The
    // cast keeps the same address, which is why find can compare a handle from list_at with the
    // list's items.
    return reinterpret_cast<ContentIndexRef>(const_cast<ContentIndex *>(ci));
}
ContentIndex *handle(ContentIndexRef index) { return reinterpret_cast<ContentIndex *>(index); }

ContentIndex *list_at(const ContentIndexList *list, uint32_t i) {
    return list && i < list->count ? handle(list->items[i]) : nullptr;
}

uint32_t list_current(const ContentIndexList *list) {
    // Any negative writable position becomes ~0u, the table's value for no current index.
    return list && list->writable >= 0 ? uint32_t(list->writable) : ~0u;
}

bool ci_valid(const ContentIndex *ci) { return ContentIndexValidIndex(ref(ci)); }
bool ci_writable(const ContentIndex *ci) { return ContentIndexWritable(ref(ci)); }
uint32_t ci_id(const ContentIndex *ci) { return ContentIndexGetId(ref(ci)); }
uint64_t ci_base_docid(const ContentIndex *ci) { return ContentIndexBaseDocId(ref(ci)); }
uint64_t ci_max_docid(const ContentIndex *ci) { return ContentIndexMaxDocId(ref(ci)); }
uint32_t ci_transaction_id(const ContentIndex *ci) { return ContentIndexGetTransactionId(ref(ci)); }
bool ci_emergency(const ContentIndex *ci) { return ContentIndexGetEmergency(ref(ci)) != 0; }
uint32_t ci_merge_count(const ContentIndex *ci) { return ContentIndexMergeCount(ref(ci)); }
bool ci_compacted(const ContentIndex *ci) { return ContentIndexCompacted(ref(ci)); }
uint64_t ci_delete_count(const ContentIndex *ci) { return ContentIndexDeleteCount(ref(ci)); }
uint8_t ci_split_state(const ContentIndex *ci) { return ContentIndexGetSplitState(ref(ci)); }
void ci_set_issued_split(ContentIndex *ci) { ContentIndexSetHaveIssuedSplit(ref(ci)); }
uint64_t ci_calculate_size(ContentIndex *ci, bool withTermEstimate) {
    return ContentIndexCalculateSize(ref(ci), withTermEstimate);
}
bool ci_should_flush(ContentIndex *ci, bool aggressive, uint32_t level) {
    return ContentIndexShouldFlushCache(ref(ci), aggressive, int(level));
}
int ci_flush(ContentIndex *ci, bool fromSync, bool (*lowSpace)(void *), void *context) {
    return ContentIndexFlushCache(ref(ci), fromSync, lowSpace, context);
}
uint64_t ci_docid_for_oid(ContentIndex *ci, uint64_t oid) {
    return ContentIndexDocIdForOID(ref(ci), oid);
}
void ci_make_invalid(ContentIndex *ci) { ContentIndexMakeInvalid(ref(ci)); }
bool ci_delete(ContentIndex *ci, uint64_t docId, uint64_t oid) {
    // The hook has to return a bool; true here means only that the deletion was passed on to the
    // index.
    ContentIndexDelete(ref(ci), docId, oid);
    return true;
}
bool ci_reassign(ContentIndex *ci, uint64_t docId, uint64_t oldOid, uint64_t newOid) {
    ContentIndexReassign(ref(ci), docId, oldOid, newOid);
    return true;
}

// ---- Item updates ----

// The list's writable index: the recorded one, else the newest when it takes writes.
ContentIndex *writable_of(const ContentIndexList *list) {
    // The empty check also protects the count - 1 below, which would wrap around for an unsigned
    // count of 0.
    if (!list || list->count == 0) return nullptr;
    // A recorded position is used as it stands, without asking the index whether it takes writes.
    // The range check covers a position that no longer fits the list.
    if (list->writable >= 0 && uint32_t(list->writable) < list->count)
        return handle(list->items[list->writable]);
    // With three indexes and writable at -1, items[2] is the only candidate; if it refuses writes
    // the result is null, and older indexes are not tried.
    ContentIndexRef last = list->items[list->count - 1];
    return ContentIndexWritable(last) ? handle(last) : nullptr;
}
ContentIndex *live_index(ContentIndexList *liveSet) { return writable_of(liveSet); }
// The transaction id plays no part in the choice, which follows the same rule as for the live set.
ContentIndex *sync_index(ContentIndexList *syncSet, int32_t) { return writable_of(syncSet); }
ContentIndex *index_for_docid(ContentIndexList *syncSet, ContentIndexList *liveSet,
                              uint64_t docId) {
    // The sync set is searched before the live set, each from its oldest index, and the first
    // index that claims the id is returned.
    for (const ContentIndexList *list : {syncSet, liveSet})
        for (uint32_t i = 0; list && i < list->count; ++i)
            if (ContentIndexContainsDocId(list->items[i], docId)) return handle(list->items[i]);
    return nullptr;
}
// Newest first: a document that moved keeps its latest id.
uint64_t doc_id_for_oid(ContentIndexList *syncSet, ContentIndexList *liveSet, uint64_t oid) {
    // The index counts down before each use, so a list of three is visited as 2, 1, 0, and a null
    // or empty list is skipped. An answer of 0 means the index does not know the object id, and
    // the search moves on to the next older one.
    for (const ContentIndexList *list : {liveSet, syncSet})
        for (uint32_t i = list ? list->count : 0; i-- > 0;)
            if (uint64_t d = ContentIndexDocIdForOID(list->items[i], oid)) return d;
    return 0;
}
uint64_t doc_id_limit(ContentIndex *) { return 0; }
int update_content(ContentIndex *ci, int pathCount, const uint64_t *path, uint64_t oid,
                   uint8_t group, TSDictionaryRef oldAttributes, TSDictionaryRef decoded,
                   TSDictionaryRef extra, uint64_t docId, uint64_t *newDocId, uint32_t kind,
                   bool legacyTokenizer) {
    // Cleared before the early return, so the caller never reads a stale id when nothing is
    // updated.
    if (newDocId) *newDocId = 0;
    if (!ci || !decoded) return 0;
    return ContentIndexUpdateContent(ref(ci), pathCount, path, 0, nullptr, oid, char(group),
                                     oldAttributes, decoded, extra, docId, newDocId, int(kind),
                                     legacyTokenizer, nullptr, nullptr);
}
void revert_add_for_source(ContentIndex *ci, uint32_t kind) {
    if (ci) ContentIndexRevertAddForSource(ref(ci), kind);
}
void update_timestamp(ContentIndex *ci, int64_t seconds, bool importerPlain, bool live) {
    // Timestamps only move forward: with 100 stored, 90 and 100 are ignored and 101 is passed on.
    if (ci && seconds > ContentIndexGetTimeStamp(ref(ci)))
        ContentIndexUpdateTimeStamp(ref(ci), seconds, importerPlain, live);
}
uint64_t ci_oid_for_docid(ContentIndex *ci, uint64_t docId) {
    return ci ? ContentIndexGetOIDForDocId(ref(ci), docId) : 0;
}
int ci_move_directory(ContentIndex *ci, uint32_t newCount, const uint64_t *newPath,
                      uint32_t oldCount, const uint64_t *oldPath) {
    // A null index counts as nothing to move and reports success.
    return ci ? ContentIndexMoveDirectory(ref(ci), newCount, newPath, oldCount, oldPath) : 0;
}
int ci_repath(ContentIndex *ci, int newCount, const uint64_t *newPath, int oldCount,
              const uint64_t *oldPath, uint64_t oid, uint64_t docId, uint32_t kind,
              bool legacyTokenizer) {
    if (!ci) return 0;
    // The update call gets a place for a new document id, but this hook has no way to return one,
    // so the value ends here. Unlike update_content, it hands over the old path as well and passes
    // null for all three dictionaries.
    uint64_t newDocId = 0;
    return ContentIndexUpdateContent(ref(ci), newCount, newPath, oldCount, oldPath, oid, 0, nullptr,
                                     nullptr, nullptr, docId, &newDocId, int(kind), legacyTokenizer,
                                     nullptr, nullptr);
}

// The entries are matched to the fields of ki_content_index_ops by position alone, so both orders
// must change together. Swapping two entries of the same type, such as ci_transaction_id and
// ci_merge_count, would still compile and give wrong answers. A field added at the end of the
// struct without an entry here would be null, which breaks the rule that entries are never null.
const ki_content_index_ops kInterface = {
    list_create,
    list_free,
    list_count,
    get_state,
    set_state,
    find,
    get_shutdown_state,
    version_for_directory,
    update_state,
    open_bulk,
    create_live_index,
    list_at,
    list_current,
    ci_valid,
    ci_writable,
    ci_id,
    ci_base_docid,
    ci_max_docid,
    ci_transaction_id,
    ci_emergency,
    ci_merge_count,
    ci_compacted,
    ci_delete_count,
    ci_split_state,
    ci_set_issued_split,
    ci_calculate_size,
    ci_should_flush,
    ci_flush,
    ci_docid_for_oid,
    ci_make_invalid,
    ci_delete,
    ci_reassign,
    live_index,
    sync_index,
    index_for_docid,
    doc_id_for_oid,
    doc_id_limit,
    update_content,
    revert_add_for_source,
    update_timestamp,
    ci_oid_for_docid,
    ci_move_directory,
    ci_repath,
};

}  // namespace

// The table is constant and built from function addresses alone, so it is ready before any dynamic
// initialization runs. Callers that want to replace entries take a copy, as make_empty does.
const ki_content_index_ops &ki_content_index_interface_ops() { return kInterface; }
