// Document-id remapping in the index core: the stored objects are rewritten one by one after a
// vacuum merge renumbered their documents; the remapping's barrier records the progress, so a
// stopped rewrite resumes at the next open. A retired remapping's file goes with the next sync.
#pragma once

#include <kestrum/KestrumIndex.h>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"

// Work context of ki_remapForIndex (heap): the remapping is retained and released with it.
struct ki_remap_ctx {
    KIRef index;
    ContentIndexRef contentIndex;
    ContentIndexRemappingRef remapping;
};

ki_remap_ctx *ki_remap_ctx_create(KIRef index, ContentIndexRef contentIndex,
                                  ContentIndexRemappingRef remapping);
// Applies one remapping to the object store; frees the context.
void ki_remapForIndex(void *context, Boolean canceled);
// Under the store's exclusive lock: moves the remapping from the decoded to the exhausted list.
// -1 when it was not decoded, else 0.
int ki_removeRemapping(void *context);
// Decoded remappings of the open: "kIndexRemappingData" read back, each unfinished one queued on
// the Compaction queue (writable indexes only).
void ki_resume_remappings(KIRef index);
// The close: drops the decoded remappings and deletes the exhausted ones' files.
void ki_close_release_remappings(KIRef index);

namespace ki::testing {
// When set, an object update of the rewrite fails with this error (0: none).
extern std::atomic<int> gRemapUpdateError;
}  // namespace ki::testing
