// Front-end entry points of a content index of the current format for documents, object ids,
// directory moves, term lookup, merging, compaction, deletion and verification. Every entry point
// that touches the index's mapped files runs inside the index's guarded region: a shut-down index
// is skipped ("Skipping because index is shut down") and a caught fault ("Caught mach exception")
// yields the entry point's failure value.
#pragma once

#include <kestrum/RLEOIDArray.h>

#include <cstdint>
#include <type_traits>

#include <host/Tessel.h>
#include "base/KICancel.h"
#include "common/sort/PQueue.h"
#include "common/valuesets/KIUINTSet.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCompact.h"
#include "postings/Payload.h"

struct CIMetaInfo;
struct QueryNode;
class DirectoryOverlayView;
// The interface's doc-id remapping of a merge; opaque here.
struct ContentIndexRemapping;

// Passed by value to merges: lock and unlock bracket the capture of the sources' descriptors;
// trace is handed through to the merge. Any may be none.
struct CIMergeCallbacks {
    void (*lock)(void *context);
    void (*unlock)(void *context);
    void (*trace)(void *context, const char *what);
    void *context;
};

// A list of content indexes in doc-id order, as the interface keeps them (the sync set and the
// live set of a store). Only what the front end reads of the interface's list.
struct CIFrontList {
    ContentIndexPtr *indexes;
    uint32_t count;
    uint32_t capacity;
    int32_t writable;  // -1: none
};

// What the front end uses of the content-index interface and of the bulk sync. The interface
// fills the table once (ci_set_front_services); an entry left empty makes the operations that
// need it fail (NULL or -1, logged), never pretend success.
struct CIFrontServices {
    // Merges at most eight sources into a new index under prefix; *table (when asked) receives
    // the remapping table. NULL on failure.
    ContentIndexPtr (*mergeIndexData)(ContentIndexPtr *sources, uint32_t count, const char *prefix,
                                      void **table, const KICancelFlag *cancel,
                                      CIMergeCallbacks callbacks);
    // The interface's merge of one group (it comes back to _CIMergeIndexes for this format).
    // None: _CIMergeIndexes is called directly.
    ContentIndexPtr (*mergeGroup)(ContentIndexPtr *sources, uint32_t count, uint32_t flag,
                                  const char *prefix, ContentIndexRemapping **remapping,
                                  const KICancelFlag *cancel, CIMergeCallbacks callbacks);
    // Wraps a merge's remapping table with the merged index's base.
    ContentIndexRemapping *(*remappingCreate)(uint64_t base, void *table);
    // The new doc id of an old one (0: the document is gone; unchanged when not covered).
    uint64_t (*remappingNewDocId)(ContentIndexRemapping *remapping, uint64_t oldDocId);
    // Builds an index of the current format from a legacy one; 0 or an error.
    int (*migrateIndexData)(void *legacy, int dirFd, const char *prefix, int flag,
                            const KICancelFlag *cancel, ContentIndexPtr *made);
    // Syncs one index alone in forced mode; a close requested on cancelSource cancels it.
    int (*syncForced)(ContentIndexPtr index, ContentIndexPtr cancelSource);
    // Closes one index: a close-mode sync, then the object is freed.
    void (*closeIndex)(ContentIndexPtr index);
};
// Copies the table (NULL: all empty).
void ci_set_front_services(const CIFrontServices *services);
const CIFrontServices &ci_front_services();

// Runs work() in the index's guarded region. False, with nothing run, for a shut-down index
// ("Skipping because index is shut down"), and after a caught fault ("Caught mach exception").
bool ci_entry_guarded_f(ContentIndexPtr index, void (*work)(void *), void *context);
template <class Work>
bool ci_entry_guarded(ContentIndexPtr index, Work &&work) {
    using W = std::remove_reference_t<Work>;
    return ci_entry_guarded_f(
        index, [](void *w) { (*static_cast<W *>(w))(); }, &work);
}

// ---- Documents and object ids ----

// Hands one document to the attribute setter (setDocumentAttributes); kind is its update kind.
// flags is handed over by the interface; this format's setter takes none. -1 when shut down.
int _CIUpdateContent(ContentIndexPtr index, uint32_t kind, const uint64_t *newPath,
                     int newPathCount, const uint64_t *oldPath, int oldPathCount, uint64_t oid,
                     uint8_t group, TSDictionaryRef oldAttributes, TSTypeRef newValue,
                     TSDictionaryRef extraAttributes, uint64_t docId, uint64_t *newDocId, int flags,
                     bool legacyTokenizer, CIProgressCallback progress, void *progressContext);
void _CIDelete(ContentIndexPtr index, uint64_t docId, uint64_t oid);
void _CIReassign(ContentIndexPtr index, uint64_t docId, uint64_t oid, uint64_t newOid);
// The index holds at most one document slot (a failed check otherwise).
void _CIRebaseDocId(ContentIndexPtr index, uint64_t base);
// The doc id of the oldest live document of oid; 0 when none.
uint64_t _CIDocIdForOID(ContentIndexPtr index, uint64_t oid);
// The oid of a live document, 0 for a deleted one. docId lies inside the index's range.
uint64_t _CIGetOIDForDocId(ContentIndexPtr index, uint64_t docId);
// Deletes every document whose oid a newer document (or an earlier call, through seen) has; the
// newest of each oid stays. Returns the duplicates found (also those left in a read-only index).
uint32_t _CIDeleteDuplicates(ContentIndexPtr index, KIUINT64SetRef seen);
// Adds the oids of all live documents.
void _CIAddOids(ContentIndexPtr index, RLEOIDMutableArrayRef oids);
// Copies oids of live documents, newest first, into buffer. *cursor: below 1 starts at the
// newest; afterwards the local id to continue below, -2 once the walk is finished. group 0 takes
// every group but 17. Returns the number copied.
uint32_t _CIAppendOids(ContentIndexPtr index, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                       uint32_t group, bool positionsOnly);
// Records a directory move in the update sets and the forward directory store. 0; EROFS for an
// index opened read-only and 22 when the head cannot be marked dirty (nothing written either
// way); EBUSY while a compaction swaps the trie in; -1 when shut down or faulted.
[[nodiscard]] int _CIMoveDirectory(ContentIndexPtr index, const uint64_t *oldPath, int oldCount,
                                   const uint64_t *newPath, int newCount);
// Asks the kernel to read the index's files ahead.
void _CIPreHeatIndex(ContentIndexPtr index, bool touch);

// The bulk lookup of query terms (index_findBulkWith over bt_findBulk), repeated when a
// compaction swaps the trie meanwhile.
void _CIFindBulk(ContentIndexPtr index, DirectoryOverlayView *overlay, uint32_t count,
                 QueryNode *nodes, OQueue_offset_t **postingQueues,
                 OQueue_offset_t **positionQueues, bool noTrieLookup, const KICancelFlag *canceled,
                 PayloadData **postingsCopy, PayloadData **positionsCopy,
                 positionlock_t **positionsLock);

// ---- Merging, compaction, deletion, verification ----

// The merge span limit and the live-doc limit of a run whose dead ids are dropped.
constexpr uint64_t kCIMergeSpanLimit = 0xE38E38F;
constexpr uint64_t kCIMergeLiveLimit = 0xCCCCCCB;
constexpr uint32_t kCIMergeMaxSources = 8;

// Whether the run (doc-id order, count >= 1) may be merged; *dropDead (may be NULL) is set when
// only a merge that drops deleted and unused ids fits.
bool _CIMergingPossible(ContentIndexPtr *indexes, uint32_t count, bool *dropDead);
// Merges the sources into a new index under prefix, in groups of at most eight ("<prefix>_<i>."
// temporaries). NULL on failure: the sources are untouched and no temporary is left.
ContentIndexPtr _CIMergeIndexes(ContentIndexPtr *sources, uint32_t count, uint32_t flag,
                                const char *prefix, ContentIndexRemapping **remapping,
                                const KICancelFlag *cancel, CIMergeCallbacks callbacks);
// Merges at most eight sources; the result is compacted, updates disabled, synced.
ContentIndexPtr _ContentIndexMergeIndexes(ContentIndexPtr *sources, uint32_t count,
                                          const char *prefix, ContentIndexRemapping **remapping,
                                          const KICancelFlag *cancel, CIMergeCallbacks callbacks);
// Carries the sources' deletions over to the merged index; true when every source was processed.
bool _CIMergeDeletes(ContentIndexPtr merged, ContentIndexRemapping *remapping,
                     ContentIndexPtr *sources, uint32_t count);
// Migrates a legacy index into a new one under prefix, which is closed at once. 0 or an error.
int _CIMigrateIndex(void *legacy, int dirFd, const char *prefix, int flag,
                    const KICancelFlag *cancel);
// Flag of _CICompact: build the temporaries in the user's temporary directory.
constexpr int kCICompactUseTempDir = 0x1;
// Compacts the index; a corrupt index on a writable volume is made invalid (*madeInvalid).
int _CICompact(ContentIndexPtr index, CICompactCallbacks callbacks, int flags, bool *madeInvalid);
// Removes the index's files, shadows included; frees the object when asked.
void _CIDeleteIndex(ContentIndexPtr index, bool free);
// Uncounts one processed document of kind in the live update set.
void _CIRevertAddForSource(ContentIndexPtr index, uint32_t kind);
// Verifies every index of both lists; 0, or -2 after a corrupt index (every index then invalid).
// The results go into the meta info.
int _CIVerifyIndexBulk(CIMetaInfo *info, CIFrontList *syncList, CIFrontList *liveList,
                       int verifyFlags);
