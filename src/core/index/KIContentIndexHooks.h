// What the index core asks of its content indexes, as one table of hooks. The default is the
// content-index interface's table: every entry goes through the ContentIndex... dispatch. Tests
// install tables of their own (built on the defaults). Entries are never NULL. The sync, the
// close and the recovery call the interface directly: they need the real lists.
#pragma once

#include <host/Tessel.h>

#include <cstdint>

#include "base/KICancel.h"
#include "contentindex/CIMetaInfo.h"

// A list of content indexes, in document-id order; defined by the content-index interface. NULL
// is the empty list for every hook.
struct ContentIndexList;
// One content index as the hook table hands it out: an opaque handle (the interface's
// ContentIndexRef, of either format). Only the table's entries look inside.
struct ContentIndex;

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

    // ---- Lists seen as arrays, and one content index ----

    // The i-th content index of the list (oldest first), NULL past the end.
    ContentIndex *(*list_at)(const ContentIndexList *list, uint32_t i);
    // The list's current index (the one being filled), ~0u for none.
    uint32_t (*list_current)(const ContentIndexList *list);
    bool (*ci_valid)(const ContentIndex *ci);
    bool (*ci_writable)(const ContentIndex *ci);
    uint32_t (*ci_id)(const ContentIndex *ci);
    uint64_t (*ci_base_docid)(const ContentIndex *ci);
    // Base document id plus document count: the first id the next newer index may use.
    uint64_t (*ci_max_docid)(const ContentIndex *ci);
    uint32_t (*ci_transaction_id)(const ContentIndex *ci);
    bool (*ci_emergency)(const ContentIndex *ci);
    uint32_t (*ci_merge_count)(const ContentIndex *ci);
    bool (*ci_compacted)(const ContentIndex *ci);
    uint64_t (*ci_delete_count)(const ContentIndex *ci);
    // Bits 0x1 split when the flush was slow, 0x2 split now, 0x4 a split was issued.
    uint8_t (*ci_split_state)(const ContentIndex *ci);
    void (*ci_set_issued_split)(ContentIndex *ci);
    uint64_t (*ci_calculate_size)(ContentIndex *ci, bool withTermEstimate);
    bool (*ci_should_flush)(ContentIndex *ci, bool aggressive, uint32_t level);
    // Flushes the in-memory update set: 0 or an error (28 when the disk is full).
    int (*ci_flush)(ContentIndex *ci, bool fromSync, bool (*lowSpace)(void *), void *context);
    // The document id the index gives the object id, 0 when none.
    uint64_t (*ci_docid_for_oid)(ContentIndex *ci, uint64_t oid);
    void (*ci_make_invalid)(ContentIndex *ci);
    bool (*ci_delete)(ContentIndex *ci, uint64_t docId, uint64_t oid);
    bool (*ci_reassign)(ContentIndex *ci, uint64_t docId, uint64_t oldOid, uint64_t newOid);
    // ---- Item updates ----
    // The live set's current index, and the sync index that takes transactionId; NULL for none.
    ContentIndex *(*live_index)(ContentIndexList *liveSet);
    ContentIndex *(*sync_index)(ContentIndexList *syncSet, int32_t transactionId);
    // The index of either set that holds docId, NULL for none.
    ContentIndex *(*index_for_docid)(ContentIndexList *syncSet, ContentIndexList *liveSet,
                                     uint64_t docId);
    // The document id an index of either set records for oid, 0 for none.
    uint64_t (*doc_id_for_oid)(ContentIndexList *syncSet, ContentIndexList *liveSet, uint64_t oid);
    // The index's document-id limit (0: none).
    uint64_t (*doc_id_limit)(ContentIndex *ci);
    // ContentIndexUpdateContent. decoded NULL only counts the update kind. 0, -3 for a bad
    // document-id mapping, else an error; *newDocId 0 when the document kept its id.
    int (*update_content)(ContentIndex *ci, int pathCount, const uint64_t *path, uint64_t oid,
                          uint8_t group, TSDictionaryRef oldAttributes, TSDictionaryRef decoded,
                          TSDictionaryRef extra, uint64_t docId, uint64_t *newDocId, uint32_t kind,
                          bool legacyTokenizer);
    // Undoes the count of one update of kind (after a record too big).
    void (*revert_add_for_source)(ContentIndex *ci, uint32_t kind);
    void (*update_timestamp)(ContentIndex *ci, int64_t seconds, bool importerPlain, bool live);
    // ---- Deletions and moves ----
    // The object id the index records for docId, 0 for none.
    uint64_t (*ci_oid_for_docid)(ContentIndex *ci, uint64_t docId);
    // ContentIndexMoveDirectory: the directory (old path: it, then its ancestors) now lies under
    // new path (its new parent first). 0 or an error.
    int (*ci_move_directory)(ContentIndex *ci, uint32_t newCount, const uint64_t *newPath,
                             uint32_t oldCount, const uint64_t *oldPath);
    // Gives a document a new path of ancestors, with no text and no attributes: 0 or an error.
    int (*ci_repath)(ContentIndex *ci, int newCount, const uint64_t *newPath, int oldCount,
                     const uint64_t *oldPath, uint64_t oid, uint64_t docId, uint32_t kind,
                     bool legacyTokenizer);
};

// The table in force (the interface's until one is set).
const ki_content_index_ops &ki_ci_ops();
// Installs a table (NULL: the defaults). Call while no index is open.
void ki_set_content_index_ops(const ki_content_index_ops *ops);
// The defaults (the interface's table), for tables that replace only some entries.
const ki_content_index_ops &ki_default_ci_ops();
// A table for an index that keeps no content indexes: lists are NULL and count 0, the directory
// holds no content-index version, state moves and bulk opens succeed with nothing to do, no live
// index is made; the per-index entries are the interface's. Tests build fakes on it.
const ki_content_index_ops &ki_no_content_index_ops();
// The table of the content-index interface (ContentIndexOpenBulk, ContentIndexCreateNew, the
// interface's lists).
const ki_content_index_ops &ki_content_index_interface_ops();
