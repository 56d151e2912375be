// The index core's hook table filled with the content-index interface: lists are the interface's
// ContentIndexList, the open goes through ContentIndexOpenBulk and new live indexes through
// ContentIndexCreateNew.
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIContentIndexHooks.h"

namespace {

// An empty list that records its first writable index (the appends grow it).
ContentIndexList *list_create(uint32_t) {
    ContentIndexList *list = ContentIndexListClone(nullptr);
    if (list) list->writable = -1;
    return list;
}

void list_free(ContentIndexList *list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) _ContentIndexClose(list->items[i]);
    ContentIndexListFree(list);
}

uint32_t list_count(const ContentIndexList *list) { return list ? list->count : 0; }

uint8_t get_state(const ContentIndexList *list, uint32_t i) {
    return list && i < list->count ? uint8_t(ContentIndexGetState(list->items[i])) : 0;
}

void set_state(ContentIndexList *list, uint32_t i, uint8_t state) {
    if (list && i < list->count) ContentIndexSetState(list->items[i], state);
}

bool find(const ContentIndexList *list, const void *object, uint32_t *position) {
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
    if (!made) return -1;
    ContentIndexListAppend(liveSet, made);
    return 0;
}

// The current format's object of the i-th index (NULL for a legacy one: the per-index entries
// read the current format's object).
ContentIndex *list_at(const ContentIndexList *list, uint32_t i) {
    if (!list || i >= list->count || ci_is_legacy(list->items[i])) return nullptr;
    return reinterpret_cast<ContentIndex *>(list->items[i]);
}

uint32_t list_current(const ContentIndexList *list) {
    return list && list->writable >= 0 ? uint32_t(list->writable) : ~0u;
}

// The defaults with the list, open and state entries of the interface.
ki_content_index_ops make_interface_ops() {
    ki_content_index_ops ops = ki_default_ci_ops();
    ops.list_create = list_create;
    ops.list_free = list_free;
    ops.list_count = list_count;
    ops.get_state = get_state;
    ops.set_state = set_state;
    ops.find = find;
    ops.get_shutdown_state = get_shutdown_state;
    ops.version_for_directory = version_for_directory;
    ops.update_state = update_state;
    ops.open_bulk = open_bulk;
    ops.create_live_index = create_live_index;
    ops.list_at = list_at;
    ops.list_current = list_current;
    return ops;
}

}  // namespace

const ki_content_index_ops &ki_content_index_interface_ops() {
    static const ki_content_index_ops ops = make_interface_ops();
    return ops;
}
