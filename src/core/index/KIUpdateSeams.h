// Where the item-update path calls into other parts: the text-content cache, the accumulated
// sizes, unavailability and the flush of the live index (their modules), and the parts still to
// come: the consistency check, the transaction repair, the caught-up marker and the content-type
// group map; the live-query entries default to the live queries' fan-out (KILiveQuery). Each
// entry is never NULL; the defaults of the parts to come log at Debug what they skip. Tests and
// the owning parts install tables of their own; call ki_set_update_seams while no update runs.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

struct db_obj;

// What the live queries learn of one written item.
struct ki_livequery_update {
    bool firstImporterIndexIntoSync;
    int32_t pathLength;
    const uint64_t *path;
    bool hasText;
    int32_t flags;  // 0x1 support file, 0x2 excluded, 0x4 new last used date without reimport
};

struct ki_update_seams {
    // Writes (text NULL: removes) the item's cached text.
    void (*text_cache_write)(KIRef index, uint64_t oid, TSTypeRef text);
    // The item's cached text (retained), NULL when there is none.
    TSStringRef (*text_cache_read)(KIRef index, uint64_t oid);
    // Moves the accumulated size of one item from (oldGroup, oldSize) to (newGroup, newSize).
    void (*sizes_move)(KIRef index, uint8_t oldGroup, int64_t oldSize, uint8_t newGroup,
                       int64_t newSize);
    void (*make_unavailable)(KIRef index, int reason, bool tellHost, const char *why);
    // Queues the flush of ci unless one is pending: true when this call queued it.
    bool (*schedule_flush)(KIRef index, void *ci);
    void (*consistency_check)(KIRef index);
    // Ends initial indexing for transactionId (the repair of a too-high transaction id).
    void (*transaction_repair)(KIRef index, int32_t transactionId);
    void (*live_queries)(KIRef index, db_obj *object, const ki_livequery_update *update);
    // Deletes an item's attributes and document (the deletions).
    void (*delete_attributes)(KIRef index, uint64_t oid);
    void (*set_caught_up)(KIRef index);
    // The item's path in the backup snapshots (retained), NULL when not found.
    TSStringRef (*backup_path)(KIRef index, uint64_t oid, bool plain, TSStringRef given);
    // The content-type group map's row of a string id, -1 when none.
    int32_t (*legacy_row)(KIRef index, uint32_t stringId);
    // Withdraws an item's live-query matches, and moves them from one object id to another.
    void (*live_query_deletion)(KIRef index, uint64_t oid);
    void (*live_query_reassign)(KIRef index, uint64_t from, uint64_t to, db_obj *object);
    // A directory moved: its old path (it, then its ancestors) and its new parent's path.
    void (*live_query_directory_move)(KIRef index, int oldCount, const uint64_t *oldPath,
                                      int newCount, const uint64_t *newPath);
    // Issues the clean-up of caches of items gone missing (queued on Compaction).
    void (*cache_cleanup)(KIRef index);
    // The item's permissions changed: the live queries add it to or drop it from their results.
    void (*live_query_permchange)(KIRef index, uint64_t oid);
};

const ki_update_seams &ki_seams();
void ki_set_update_seams(const ki_update_seams *seams);  // NULL: the defaults
const ki_update_seams &ki_default_update_seams();
