// The bulk operations over a store's two lists, and the steps of a sync. The format is chosen
// once per call: by the meta info's version for the open and the sync-context steps, by
// ContentIndexListNonLegacy for the other list operations, by the index for a one-index sync.
#include <cstddef>
#include <cstring>
#include <string>

#include "base/KILog.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexInit.h"

// The current format's lists are the interface's lists under their own name.
static_assert(sizeof(ContentIndexList) == sizeof(CIBulkList) &&
              offsetof(ContentIndexList, items) == offsetof(CIBulkList, indexes) &&
              offsetof(ContentIndexList, count) == offsetof(CIBulkList, count) &&
              offsetof(ContentIndexList, capacity) == offsetof(CIBulkList, capacity) &&
              offsetof(ContentIndexList, writable) == offsetof(CIBulkList, writable));
// front() reinterprets the same pointer as a CIFrontList, so a change in the list's size or in the
// place of writable has to stop the build here.
static_assert(sizeof(ContentIndexList) == sizeof(CIFrontList) &&
              offsetof(ContentIndexList, writable) == offsetof(CIFrontList, writable));

namespace {

// The cast makes no copy: when _CICloseIndexBulk sets count to 0, it empties the caller's own
// list. A null list stays null.
CIBulkList *bulk(ContentIndexList *list) { return reinterpret_cast<CIBulkList *>(list); }
CIFrontList *front(ContentIndexList *list) { return reinterpret_cast<CIFrontList *>(list); }

// Both formats' sync contexts begin with their meta info.
const CIMetaInfo *context_info(CISyncContextPtr context) {
    const CIMetaInfo *info = nullptr;
    // Copying the leading pointer avoids having to know which format's context this is, so the
    // first member of either struct must remain the meta info pointer.
    memcpy(&info, static_cast<const void *>(context), sizeof info);
    return info;
}
bool context_legacy(CISyncContextPtr context) {
    const CIMetaInfo *info = context_info(context);
    // A context created without meta info counts as the current format, because there is no
    // version to compare.
    return info && info->version == kCIVersionLegacy;
}

}  // namespace

int ContentIndexOpenBulk(CIMetaInfo *info, CIDocCounts *counts, ContentIndexList *syncList,
                         ContentIndexList *liveList, int options, const KICancelFlag *cancel,
                         uint64_t *timeStamp, uint64_t *lastValid) {
    // Initialization and the front services come before the version test, so both formats open
    // with them in place.
    _ContentIndexInit();
    ci_install_front_services();
    if (info->version != kCIVersionLegacy)
        return _CIOpenBulk(info, counts, bulk(syncList), bulk(liveList), options, cancel, timeStamp,
                           lastValid);
    CIDocCounts legacy{};
    // The legacy open fills a zeroed local set instead of the caller's counters, so the slots it
    // does not keep cannot overwrite what the caller had. Without caller counters it gets null.
    const int r = _KTCIOpenBulk(info, counts ? &legacy : nullptr, syncList, liveList, options,
                                cancel, timeStamp, lastValid);
    // The legacy format keeps two counters; the rest are the caller's but for four cleared ones.
    if (r != -1 && counts) {
        // With legacy counts 5 and 3, slots 0 and 1 become 5 and 3, slots 2, 10, 11 and 12 become
        // 0, and slots 3 to 9 keep the caller's values. A result of -1 leaves the whole set
        // untouched.
        counts->counts[0] = legacy.counts[0];
        counts->counts[1] = legacy.counts[1];
        for (int slot : {2, 10, 11, 12}) counts->counts[slot] = 0;
    }
    return r;
}

void ContentIndexCloseIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                ContentIndexList *liveList, const KICancelFlag *cancel, bool keep,
                                CISyncCallbacks callbacks) {
    // The legacy functions take the callbacks by address. Here it is the address of this call's
    // own parameter, which stays valid until this function returns and no longer.
    if (!ContentIndexListNonLegacy(info, syncList, liveList))
        return _KTCICloseIndexBulk(info, syncList, liveList, cancel, keep, &callbacks);
    _CICloseIndexBulk(info, bulk(syncList), bulk(liveList), cancel, keep, callbacks);
}

void ContentIndexCloseIndex(CIMetaInfo *info, ContentIndexRef index, CISyncCallbacks callbacks) {
    if (ci_is_legacy(index)) return _KTCICloseIndex(info, ci_legacy_object(index), &callbacks);
    _CICloseIndex(info, ci_current(index), callbacks);
}

int ContentIndexSyncIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                              ContentIndexList *liveList, bool unused, bool fast,
                              const KICancelFlag *cancel, CISyncCallbacks callbacks,
                              PayloadOutOfSpaceCallback progress, void *progressContext) {
    if (!ContentIndexListNonLegacy(info, syncList, liveList))
        return _KTCISyncIndexBulk(info, syncList, liveList, unused, fast, cancel, &callbacks,
                                  progress, progressContext);
    // The current format drops the unused argument; fast alone selects between a fast and a full
    // sync there.
    return _CISyncIndexBulk(info, bulk(syncList), bulk(liveList), fast, cancel, callbacks, progress,
                            progressContext);
}

int ContentIndexFlushAheadBulk(CIMetaInfo *info, ContentIndexList *syncList,
                               ContentIndexList *liveList, uint64_t minimumBytes,
                               PayloadOutOfSpaceCallback progress, void *progressContext) {
    // Legacy lists are not flushed ahead: the call reports success with nothing written, and the
    // caller can go on to the sync itself.
    if (!ContentIndexListNonLegacy(info, syncList, liveList)) return 0;
    return _CIFlushAheadBulk(bulk(syncList), bulk(liveList), minimumBytes, progress,
                             progressContext);
}

int ContentIndexWriteBackAheadBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                   ContentIndexList *liveList) {
    if (!ContentIndexListNonLegacy(info, syncList, liveList)) return 0;
    return _CIWriteBackAheadBulk(bulk(syncList), bulk(liveList));
}

int ContentIndexSyncIndex(CIMetaInfo *info, ContentIndexRef index, bool unused, uint8_t mode,
                          const KICancelFlag *cancel, CISyncCallbacks callbacks) {
    if (ci_is_legacy(index))
        return _KTCISyncIndex(info, ci_legacy_object(index), unused, mode, cancel, &callbacks);
    return _CISyncIndex(info, ci_current(index), mode, cancel, callbacks);
}

CISyncContextPtr ContentIndexCloseContextCreate(CIMetaInfo *info, ContentIndexList *syncList,
                                                ContentIndexList *liveList,
                                                const KICancelFlag *cancel, uint32_t unused,
                                                CISyncCallbacks callbacks) {
    if (!ContentIndexListNonLegacy(info, syncList, liveList))
        return _KTCICloseContextCreate(info, syncList, liveList, cancel, unused, &callbacks);
    return _CICloseContextCreate(info, bulk(syncList), bulk(liveList), cancel, callbacks);
}

int ContentIndexSyncContextSync(CISyncContextPtr context, fd_ptr **out) {
    if (!context) return -1;
    if (context_legacy(context)) return _KTCISyncContextSync(context, out);
    return _CISyncContextSync(context, out);
}

int ContentIndexSyncContextCommitData(CISyncContextPtr context, fd_ptr **out, CIDocCounts *counts) {
    if (!context) return -1;
    // The legacy step takes no counts, so for a legacy context the caller's counters stay as they
    // were and need a defined value beforehand.
    if (context_legacy(context)) return _KTCISyncContextCommitData(context, out);
    return _CISyncContextCommitData(context, out, counts);
}

void ContentIndexSyncContextCommitHeader(CISyncContextPtr context) {
    if (!context) return;
    if (context_legacy(context)) return _KTCISyncContextCommitHeader(context);
    _CISyncContextCommitHeader(context);
}

void ContentIndexSyncContextDestroy(CISyncContextPtr context) {
    if (!context) return;
    if (context_legacy(context)) return _KTCISyncContextDestroy(context);
    _CISyncContextDestroy(context);
}

bool ContentIndexListsClean(ContentIndexList *syncList, ContentIndexList *liveList) {
    // There is no meta info to ask here, so the format has to come from the lists themselves.
    if (!ContentIndexListNonLegacy(nullptr, syncList, liveList))
        return _KTCIListsClean(syncList, liveList);
    return _CIListsClean(bulk(syncList), bulk(liveList));
}

int ContentIndexVerifyIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                ContentIndexList *liveList, int depth) {
    if (!ContentIndexListNonLegacy(info, syncList, liveList))
        return _KTCIVerifyIndexBulk(info, syncList, liveList, depth);
    return _CIVerifyIndexBulk(info, front(syncList), front(liveList), depth);
}

// Migrates the sync list, then the live list, one index at a time, and stops at the first error.
// Indexes migrated before the error are not rolled back here.
int ContentIndexMigrateBulk(CIMetaInfo *info, ContentIndexList *syncList,
                            ContentIndexList *liveList, int dirFd, bool flag,
                            const KICancelFlag *cancel, uint64_t *syncCount, uint64_t *liveCount) {
    (void)info;
    int err = 0;
    uint64_t migrated[2] = {0, 0};
    const ContentIndexList *lists[2] = {syncList, liveList};
    for (int which = 0; which < 2 && err == 0; ++which) {
        const ContentIndexList *list = lists[which];
        for (uint32_t i = 0; list && i < list->count; ++i) {
            ContentIndexRef index = list->items[i];
            if (!ci_is_legacy(index)) {
                // An index already in the current format is an error, not a skip, so a mixed list
                // stops the migration at that index.
                err = ki::kErrInvalid;
                break;
            }
            // The live index still being written is not migrated.
            if (which == 1 && i + 1 == list->count && !ContentIndexCompacted(index)) continue;
            // In a live list of 4, the entry at position 3 gets here only when compacted, while
            // the legacy entries at 0 to 2 get here regardless. A skipped entry adds nothing to
            // the count.
            err = _CIMigrateIndex(index, dirFd, _KTCIGetPrefix(ci_legacy_object(index)), flag,
                                  cancel);
            if (err) break;
            ++migrated[which];
        }
    }
    // Both counts are written on failure too: 3 sync indexes done and the second live index
    // failing gives 3, 1 and the error. Either pointer may be null.
    if (syncCount) *syncCount = migrated[0];
    if (liveCount) *liveCount = migrated[1];
    return err;
}
