// Recovery and repair on open: the rebuild from "store.db.recover" when the index cannot be
// opened but its object store survives, the replay of "dirStore.overlay" and the repair of items
// after a roll-back, and the clean-up of temporary files. All of it runs on the opening thread.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "core/index/KestrumIndex.h"

// One entry of a rebuild: bit 0 needs reimport, bit 1 prescan candidate, the document id from
// bit 2 up.
struct ki_recover_entry {
    uint64_t oid;
    uint64_t word;
};

// The rebuild after an open that failed and asked for recovery (or found an interrupted rebuild):
// -1 (refused or failed, errno set), 0 a fresh index with nothing to reimport, 2 a fresh index
// whose reimports the host took.
int ki_recover_rebuild(KIRef *out, int dirfd, KIVolumeParams *volume, KIVolumeParams *indexVolume,
                       uint32_t options, KIFileOps ops, const KIIndexCallbacks *callbacks,
                       KIPersistentIDStoreRef psid, const KICancelFlag *cancel);

// A rebuild interrupted before its fresh store existed: the copy is there, no store beside it.
bool ki_recover_interrupted(int dirfd);

// Reads the recovery store (its directory "Cache" names the items with cached text) into entries,
// sorted by document id: 0, 89 canceled, -1 no store or a caught fault, or the walk's error.
struct ki_recover_ctx;
int ki_recover_ctx_gather_info(int dirfd, const KICancelFlag *cancel, ki_recover_ctx *context);

// Parses "dirStore.overlay" into the content indexes it names: 0 when there is no file or it
// was applied; -1 (or the stream's error) for a damaged one, which invalidates those indexes.
int ki_apply_overlay(int dirfd, ContentIndexList *syncSet, ContentIndexList *liveSet);
