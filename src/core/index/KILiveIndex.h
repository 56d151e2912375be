// Live content indexes and list installs: starting the writable index at the end of the live set
// (per transaction, per scan, in place of one a merge freezes), moving the live set into the sync
// set, and installing a changed copy of a list. Lists are replaced only by compare-and-swap on the
// index's list pointer; a replaced list is freed once every work queue has finished what it ran,
// so a reader that took the pointer keeps a valid list for its unit.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"

// ContentIndexCreateNew flags of the index: 64 unless legacy or opened with option 0x1, plus 16
// for an index made by this generation.
uint32_t ki_ci_create_flags(KIRef index);
// A new content index of the index's format with the creation flags, a dirty callback that marks
// it dirty in the state record, and state 4 (clean); NULL on failure.
ContentIndexRef ki_ci_create(KIRef index, const char *prefix, uint64_t base, uint32_t transaction,
                             bool live);
// Gives a content index the dirty callback and state 4.
void ki_ci_adopt(KIRef index, ContentIndexRef ci);

// The list place the live flag names.
inline ContentIndexList **ki_list_place(KIRef index, bool live) {
    return live ? &index->liveSet : &index->syncSet;
}
// The list as it stands now (an acquire load of the place).
ContentIndexList *ki_list_load(ContentIndexList **place);
// A copy of list whose current index is kept (-1 for an empty or missing list).
ContentIndexList *ki_list_copy(const ContentIndexList *list);

// Installs list in place when place still holds old: saves the state record with recount when
// asked, hands old to ki_cleanup and raises the set generation. False when place changed.
bool ki_swapIndexSet(KIRef index, ContentIndexList *old, ContentIndexList *list,
                     ContentIndexList **place, bool save);
// ki_swapIndexSet with save; a refused list is freed.
bool replaceIndexSet(KIRef index, ContentIndexList **place, ContentIndexList *old,
                     ContentIndexList *list);
// Frees list (not its content indexes) once the work queues of slots 0 to 11 are past what they
// run now.
void ki_cleanup(KIRef index, ContentIndexList *list);
// Position of the content index with that id, or the list's count; 0 for id 0.
uint32_t FindIndexes(uint32_t id, const ContentIndexList *list);

// Starts a new writable live index after the newest (or the sync set's newest), based at least at
// lowest: returns the previous newest live index, now frozen, or the new one when there was none;
// NULL on failure. cleanUp hands the old list to ki_cleanup, else it is freed at once.
ContentIndexRef new_live_index(KIRef index, bool cleanUp, uint64_t lowest);
// Moves the whole live set into the sync set and starts "live.0." after it: true when moved.
bool transfer_live_indexes(KIRef index);
// The move itself, with the schedulers left as they are (transfer_live_indexes holds them).
bool ki_move_live_set(KIRef index);
// Appends "live.%d." for transaction to list, scanCount + 1025 ids past its newest: 0 or -1.
int prepareForTransaction(KIRef index, ContentIndexList *list, int64_t scanCount,
                          int32_t transaction);
// Freezes each content index followed by one of the same transaction; the current index becomes
// the first writable one (or none).
void disableWritingForAllButLastOfRunsOfTransaction(ContentIndexList *list);
// Sets the meta info's clean and shadow counts, logging each that differed.
void updateMetaInfoForState(CIMetaInfo *info, uint32_t scanCount, uint32_t liveCount);
// Lowers the meta info's counts to the lists' counts where larger, and writes it.
void ki_clamp_meta_counts(KIRef index);
