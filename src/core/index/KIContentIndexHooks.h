// What the index core asks of its content indexes, as one table of hooks. Until content indexes
// can be opened, the defaults describe an index that has none: lists are NULL and count 0, the
// directory holds no content-index version (-1), state moves and bulk opens succeed with nothing
// to do, and no live index is made. The content-index interface fills the table's entries with
// its own operations; tests install tables of their own. Entries are never NULL.
#pragma once

#include <cstdint>

#include "base/KICancel.h"
#include "contentindex/CIMetaInfo.h"

// A list of content indexes, in document-id order; defined by the content-index interface. NULL
// is the empty list for every hook.
struct ContentIndexList;

// ContentIndexOpenBulk flags.
enum : uint32_t {
    kCIOpenCreate = 0x1,     // create "0." and "live.0." when the meta info lists none
    kCIOpenFromState = 0x2,  // open from the recorded states
    kCIOpenFromStatePrepared = 0x4,
    kCIOpenReadOnly = 0x8,
    kCIOpenThisGeneration = 0x10,  // the index was created by this generation
    kCIOpenOption1 = 0x20,
    kCIOpenDirStore = 0x40,  // the index keeps a reverse directory store
    kCIOpenNoVolume = 0x80,
};

struct ki_content_index_ops {
    ContentIndexList *(*list_create)(uint32_t capacity);
    // Frees the list, closing the content indexes it holds without a sync.
    void (*list_free)(ContentIndexList *list);
    uint32_t (*list_count)(const ContentIndexList *list);
    // The state byte (1-4) of the list's i-th content index, and setting it.
    uint8_t (*get_state)(const ContentIndexList *list, uint32_t i);
    void (*set_state)(ContentIndexList *list, uint32_t i, uint8_t state);
    // Where object (a content index) stands in list: true and its position, else false.
    bool (*find)(const ContentIndexList *list, const void *object, uint32_t *position);
    // The shutdown state found in the i-th content index's head (0 on a legacy index).
    uint8_t (*get_shutdown_state)(const ContentIndexList *list, uint32_t i);
    // ContentIndexGetVersionForDirectory: 95 and 96 current, 94 older, -1 none.
    int (*version_for_directory)(int dirfd);
    // ContentIndexUpdateState: brings one content index's files to a requested state.
    int (*update_state)(int dirfd, int version, bool hasDirStore, int set, uint32_t position,
                        uint8_t requested, uint8_t *reached);
    // ContentIndexOpenBulk: -1 or -2 failure, 0 opened, 1 first pair created, 2 rolled back to a
    // recoverable state, 3 as 0 with journals to move.
    int (*open_bulk)(CIMetaInfo *info, CIDocCounts *counts, ContentIndexList *syncSet,
                     ContentIndexList *liveSet, uint32_t flags, const KICancelFlag *cancel,
                     uint64_t *recoverScanTime, uint64_t *maxDocId);
    // ContentIndexCreateNew of "live.0.", based at the last sync index's highest document id with
    // the next transaction id, appended to liveSet: 0, or an error number.
    int (*create_live_index)(int dirfd, ContentIndexList *syncSet, ContentIndexList *liveSet,
                             uint32_t flags, int version);
};

// The table in force (the defaults until one is set).
const ki_content_index_ops &ki_ci_ops();
// Installs a table (NULL: the defaults). Call while no index is open.
void ki_set_content_index_ops(const ki_content_index_ops *ops);
// The defaults, for tables that replace only some entries.
const ki_content_index_ops &ki_default_ci_ops();
// The table of the content-index interface (ContentIndexOpenBulk, ContentIndexCreateNew, the
// interface's lists).
const ki_content_index_ops &ki_content_index_interface_ops();
