// Lists of content indexes and the rule that picks the format of an operation over two of them,
// and the names of a store's files for a consistent copy.
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "contentindex/ContentIndexCommonInternal.h"

ContentIndexList *ContentIndexListClone(const ContentIndexList *list) {
    auto *copy = static_cast<ContentIndexList *>(calloc(1, sizeof(ContentIndexList)));
    if (!copy) return nullptr;
    if (list) *copy = *list;
    const uint32_t capacity = list && list->capacity ? list->capacity : 2;
    copy->capacity = capacity;
    copy->items = static_cast<ContentIndexRef *>(calloc(capacity, sizeof(ContentIndexRef)));
    if (!copy->items) {
        free(copy);
        return nullptr;
    }
    if (list && list->count)
        memcpy(copy->items, list->items, list->count * sizeof(ContentIndexRef));
    return copy;
}

void ContentIndexListFree(ContentIndexList *list) {
    if (!list) return;
    free(list->items);
    free(list);
}

void ContentIndexListAppend(ContentIndexList *list, ContentIndexRef index) {
    if (list->count == list->capacity) {
        const uint32_t capacity = list->count ? list->count * 2 : 2;
        auto *items = static_cast<ContentIndexRef *>(
            realloc(list->items, size_t(capacity) * sizeof(ContentIndexRef)));
        KI_ASSERT(items, "items");
        memset(items + list->count, 0, size_t(capacity - list->count) * sizeof(ContentIndexRef));
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count] = index;
    if (list->writable == -1 && ContentIndexWritable(index)) list->writable = int32_t(list->count);
    ++list->count;
}

bool ContentIndexListNonLegacy(const CIMetaInfo *info, const ContentIndexList *syncList,
                               const ContentIndexList *liveList) {
    if (info) return info->version != kCIVersionLegacy;
    if (syncList && syncList->count) return !ci_is_legacy(syncList->items[0]);
    if (liveList && liveList->count) return !ci_is_legacy(liveList->items[0]);
    return true;
}

void CIAppendFileNamesForSerialization(TSMutableArrayRef names, const CIMetaInfo *info,
                                       const ContentIndexList *syncList,
                                       const ContentIndexList *liveList) {
    TSArrayAppendValue(names, TSSTR("indexState"));
    // A legacy store lists only the state file. Every current version (94 to 96; a store created
    // at compatibility 2 says 96 until it is reopened) lists its content indexes' files, without
    // which a restored copy would not open.
    if (!info || info->version == kCIVersionLegacy) return;
    for (const ContentIndexList *list : {syncList, liveList}) {
        for (uint32_t i = 0; list && i < list->count; ++i)
            if (!_CIAppendFileNamesForSerialization(ci_current(list->items[i]), names))
                kiLogError(LOG_CI, "file names of %s not listed",
                           ci_current(list->items[i])->prefix);
    }
}
