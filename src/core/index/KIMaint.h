// Maintenance of an open index: gathering every object id of the content indexes, the
// consistency check of the object store against the content indexes, duplicate-id removal, the
// text-cache clean-up, verification, a forced recovery at the next open, and split or flush of a
// content index. Each call queues its work (Compaction unless said otherwise) and returns; the
// checks suspend Flush and Set Attributes while they run and wait for pending remappings.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIMaintenance.h>
#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

#include <cstdint>

#include "common/valuesets/KIUINTSet.h"

struct ContentIndex;
struct CIMetaInfo;
struct ContentIndexList;

// What maintenance, preheating and serialisation ask of a content index beyond the hook table
// (KIContentIndexHooks.h). The defaults go through the content-index interface; tests install
// tables of their own (built on the defaults). Entries are never NULL.
struct ki_maint_ci_ops {
    void (*preheat)(ContentIndex *ci, bool readAhead);
    // Up to capacity ids of the group's items from *cursor on (-1: the start); the count read, 0
    // or less when none are left.
    int32_t (*append_oids)(ContentIndex *ci, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                           uint32_t group, bool flaggedOnly);
    void (*add_oids)(ContentIndex *ci, RLEOIDMutableArrayRef oids);
    // Removes the documents whose object ids seen holds, adds its own: the count removed.
    size_t (*delete_duplicates)(ContentIndex *ci, KIUINT64SetRef seen);
    int (*verify_bulk)(CIMetaInfo *info, ContentIndexList *syncSet, ContentIndexList *liveSet,
                       uint32_t flags);
    void (*file_names)(TSMutableArrayRef names, const CIMetaInfo *info,
                       const ContentIndexList *syncSet, const ContentIndexList *liveSet);
};
const ki_maint_ci_ops &ki_maint_ops();
void ki_set_maint_ops(const ki_maint_ci_ops *ops);  // NULL: the defaults
const ki_maint_ci_ops &ki_default_maint_ops();

// Every content index of the index, in the order a check visits them: live set newest first,
// then sync set newest first.
template <class F>
void ki_for_each_ci_newest_first(KIRef index, F &&visit);

void ki_get_all_oids(KIRef index, KIAllOidsCallback callback, void *context);
void ki_issue_consistency_check(KIRef index);
void ki_issue_duplicate_check(KIRef index);
void ki_issue_recovery(KIRef index);
void ki_issue_cache_cleanup(KIRef index);
void ki_issue_verify(KIRef index, uint32_t flags);
void ki_issue_split(KIRef index, bool live);
void ki_issue_flush(KIRef index, bool live);

// Counters of one consistency check.
struct ki_consistency_counts {
    int32_t checks = 0, missing = 0, inconsistent = 0, missingDeletes = 0;
};
namespace ki::testing {
// Called with the counters at the end of each consistency check (NULL: nothing).
extern void (*gConsistencyDone)(KIRef index, const ki_consistency_counts &counts);
}  // namespace ki::testing

// ---- Implementation of the template ----
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KestrumIndex.h"

template <class F>
void ki_for_each_ci_newest_first(KIRef index, F &&visit) {
    const ki_content_index_ops &ops = ki_ci_ops();
    for (ContentIndexList *list : {index->liveSet, index->syncSet})
        for (uint32_t n = ops.list_count(list); n > 0; --n)
            if (ContentIndex *ci = ops.list_at(list, n - 1)) visit(ci);
}
