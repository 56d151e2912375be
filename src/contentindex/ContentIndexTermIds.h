// Bulk resolution of term ids: the trie lookup of a query leaves one offset queue per query node
// holding term ids; they become posting (and, where a node wants them, position) offsets read from
// the term-id tables in ascending term id across every queue, so that each table page is read once.
#pragma once

#include <cstdint>

#include "base/KICancel.h"
#include "common/sort/PQueue.h"
#include "postings/Payload.h"
#include "postings/TermIdStore.h"

// Query-node flag bits read here: object-id path kinds and positions wanted.
constexpr uint32_t kCINodeOidPathMask = 0x300;
constexpr uint32_t kCINodeWantsPositions = 0x1040;
// The flag bit of a queue entry that survives the resolution.
constexpr uint64_t kCIOffsetCarriedBit = 1ull << 62;

// Empties a queue: count 0, not split, split point -1.
void ci_clear_offset_queue(OQueue_offset_t *queue);

// Sorts every distinct posting queue (a queue shared by several nodes once) and rewrites each in
// place: an entry whose term id (value bits) lies below the postings table's count and has a
// posting offset becomes that offset with bit 62 kept; the others are dropped. A node whose flags
// want positions gets one position offset per resolved entry appended to its position queue, when
// positionQueues (and its entry) and positions are given. Tables are read through reader windows
// of their own, each inside a guarded region. 0, kCICanceled once canceled is set (the queues then
// hold what was resolved so far), or -1 when a table could not be read.
[[nodiscard]] int ci_resolve_term_ids(TermIdStore *postings, TermIdStore *positions,
                                      uint32_t nodeCount, const uint32_t *nodeFlags,
                                      OQueue_offset_t **postingQueues,
                                      OQueue_offset_t **positionQueues,
                                      const KICancelFlag *canceled);

// A compacted trie's lookup already holds offsets: only object-id path queues are sorted.
void ci_sort_compacted_queues(uint32_t nodeCount, const uint32_t *nodeFlags,
                              OQueue_offset_t **postingQueues);

struct ContentIndex;

// The trie lookup of a bulk resolution: fills the posting queues (and, for a compacted trie, the
// position queues, else none) from the index's trie and returns the trie's renamed byte as it saw
// it.
typedef bool (*CIBulkLookup)(void *context, ContentIndex *index, OQueue_offset_t **postingQueues,
                             OQueue_offset_t **positionQueues);

// Clears the queues, runs the lookup (again when a compaction swapped the trie meanwhile) and, in
// an ordinary index, resolves the term ids; then hands out copies of the payload records (pinned
// unless noTrieLookup) and, when positionsLock is given with position queues, the positions lock
// held for reading (the caller releases it with posreadunlock). A fault or a cancel ends it with
// whatever the queues hold and no copy or lock handed out.
void index_findBulkWith(ContentIndex *index, CIBulkLookup lookup, void *lookupContext,
                        uint32_t nodeCount, const uint32_t *nodeFlags,
                        OQueue_offset_t **postingQueues, OQueue_offset_t **positionQueues,
                        bool noTrieLookup, const KICancelFlag *canceled, PayloadData **postingsCopy,
                        PayloadData **positionsCopy, positionlock_t **positionsLock);

struct QueryNode;
class DirectoryOverlayView;

// The bulk resolution over the trie lookup of the index (bt_findBulk with its forward directory
// store and the given overlay, which may be none); the node flags are the nodes' own.
void indexFindBulk(ContentIndex *index, DirectoryOverlayView *overlay, uint32_t nodeCount,
                   QueryNode *nodes, OQueue_offset_t **postingQueues,
                   OQueue_offset_t **positionQueues, bool noTrieLookup,
                   const KICancelFlag *canceled, PayloadData **postingsCopy,
                   PayloadData **positionsCopy, positionlock_t **positionsLock);
