// Bulk resolution of term ids through a min-heap of queues keyed by their current term id: the
// tables are read in ascending term id across all queues and each queue is rewritten in place.
#include "contentindex/ContentIndexTermIds.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/KILog.h"
#include "common/storage/StorageSync.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInternal.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

// Turns the term ids that a trie lookup leaves in each query node's queue into posting offsets,
// and runs the lookup, retry and locking around that step. indexFindBulk hands the trie walk as a
// callback to index_findBulkWith, which clears the queues, runs it, and then sorts a compacted
// trie's queues or passes an ordinary trie's to ci_resolve_term_ids. There each distinct nonempty
// queue gets one heap entry with a read and a write cursor, and Resolution::run serves the
// smallest term id next. The queues are input and output at once, so one left unfinished is cut
// back to its write cursor.
struct HeapEntry {
    OQueue_offset_t *queue;
    uint64_t termId;  // value bits of the entry at position
    int64_t position;
    uint32_t node;
    int64_t write;
};

// The standard heap functions keep the greatest element in front, so the reversed comparison
// brings up the smallest id: of 7, 3 and 5, the front is 3.
struct LaterTermId {
    bool operator()(const HeapEntry &a, const HeapEntry &b) const { return a.termId > b.termId; }
};

// Either bit of the mask is enough (0x40 or 0x1000), and without flags no node wants positions.
bool wants_positions(const uint32_t *nodeFlags, uint32_t node) {
    return nodeFlags && (nodeFlags[node] & kCINodeWantsPositions) != 0;
}

// The queue nodes that own a distinct posting queue, in node order.
std::vector<uint32_t> distinct_queue_nodes(uint32_t nodeCount, OQueue_offset_t **postingQueues) {
    std::vector<uint32_t> nodes;
    std::unordered_set<const OQueue_offset_t *> seen;
    // When nodes 0 and 2 share a queue, only node 0 is listed, so its flags and position queue
    // stand for the shared one. Listing both would give one array two entries rewriting it.
    for (uint32_t i = 0; i < nodeCount; ++i)
        if (postingQueues[i] && seen.insert(postingQueues[i]).second) nodes.push_back(i);
    return nodes;
}

struct Resolution {
    TermIdStore *postings;
    TermIdStore *positions;
    const uint32_t *nodeFlags;
    OQueue_offset_t **positionQueues;
    const KICancelFlag *canceled;
    // Owned by ci_resolve_term_ids, so the entries outlast a run that ends early and their queues
    // can still be trimmed.
    std::vector<HeapEntry> *heap;
    TermIdStoreReader postingsReader;
    TermIdStoreReader positionsReader;
    bool failed = false;

    // One heap entry at a time; returns 0, kCICanceled or -1.
    int run() {
        std::vector<HeapEntry> &h = *heap;
        while (!h.empty()) {
            if (ki_canceled(canceled)) return kCICanceled;
            // The entry stays in the vector while it is worked on, so that a fault or a failed
            // read still finds its queue there.
            std::pop_heap(h.begin(), h.end(), LaterTermId());
            // pop_heap has moved the smallest entry to the back without removing it. The reference
            // holds because the vector does not grow during the loop.
            HeapEntry &e = h.back();
            OQueue_offset_t *q = e.queue;
            // Kept whole because termId has only the value bits, while the rewritten entry needs
            // bit 62 as well.
            const offset_t entry = q->offsets[e.position];
            // The count is loaded anew for each entry. With a count of 100, id 99 is read and id
            // 100 is dropped without touching the table.
            if (e.termId < __atomic_load_n(&postings->termIdCount, __ATOMIC_ACQUIRE)) {
                const uint64_t posting =
                    termIdStoreReaderGetNext(&postingsReader, TermId(e.termId), &failed);
                if (failed) return -1;
                if (posting != 0) {
                    OQueue_offset_t *pq = positionQueues ? positionQueues[e.node] : nullptr;
                    if (pq && positions && wants_positions(nodeFlags, e.node)) {
                        const uint64_t position =
                            termIdStoreReaderGetNext(&positionsReader, TermId(e.termId), &failed);
                        if (failed) return -1;
                        // Pushed whatever its value, and only after both reads succeeded, so a
                        // failed read adds neither a position nor a posting.
                        oqpush_offset_t(pq, position);
                    }
                    // A posting of 0x500 for an entry with bit 62 set is stored as
                    // 0x4000000000000500. The write cursor never passes the read cursor, so no
                    // unread id is overwritten: if the second of three ids is dropped, the third
                    // lands in slot 1.
                    q->offsets[e.write++] = posting | (entry & kCIOffsetCarriedBit);
                }
            }
            if (++e.position < q->top) {
                // The cached id must be refreshed before push_heap, which places the last element
                // by it.
                e.termId = offset_t_GET_VALUE(q->offsets[e.position]);
                std::push_heap(h.begin(), h.end(), LaterTermId());
            } else {
                // A finished queue gets its final count here, since leaving the heap takes it out
                // of the trimming done after the run.
                q->top = e.write;
                h.pop_back();
            }
        }
        return 0;
    }
};

// Runs work inside a storage-reader region of reader, or logs and skips it without a window.
template <class Work>
int with_reader(storage_reader_t *reader, Work &&work) {
    // The skip returns 0 like a completed run, so the caller tells them apart by the window's
    // valid field.
    if (!reader->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return 0;
    }
    return ci_guarded_call(sStorageReaderExceptionCallbacks, reader, -1, work);
}

}  // namespace

// Only the counters are reset and the offsets array is left alone, so a repeated lookup can fill
// the same queue again.
void ci_clear_offset_queue(OQueue_offset_t *queue) {
    queue->top = 0;
    queue->bottom = 0;
    queue->end = 0;
    queue->split = 0;
    queue->splitPoint = ~uint64_t(0);
}

void ci_sort_compacted_queues(uint32_t nodeCount, const uint32_t *nodeFlags,
                              OQueue_offset_t **postingQueues) {
    for (uint32_t node : distinct_queue_nodes(nodeCount, postingQueues))
        if (nodeFlags && (nodeFlags[node] & kCINodeOidPathMask))
            oqsort_offset_t(postingQueues[node]);
}

int ci_resolve_term_ids(TermIdStore *postings, TermIdStore *positions, uint32_t nodeCount,
                        const uint32_t *nodeFlags, OQueue_offset_t **postingQueues,
                        OQueue_offset_t **positionQueues, const KICancelFlag *canceled) {
    std::vector<HeapEntry> heap;
    heap.reserve(size_t(nodeCount) + 2);
    for (uint32_t node : distinct_queue_nodes(nodeCount, postingQueues)) {
        OQueue_offset_t *q = postingQueues[node];
        // The sort must come before seeding: the merge takes slot 0 as the queue's smallest id and
        // moves forward from there.
        oqsort_offset_t(q);
        if (q->top > 0) heap.push_back({q, offset_t_GET_VALUE(q->offsets[0]), 0, node, 0});
    }
    std::make_heap(heap.begin(), heap.end(), LaterTermId());
    // With nothing to resolve no reader window is opened, but a cancel is still reported.
    if (heap.empty()) return ki_canceled(canceled) ? kCICanceled : 0;

    // Initialized by position, so the order of Resolution's members matters. Positions are dropped
    // when there are no position queues, which lets r.positions alone decide about the second
    // window.
    Resolution r{postings,  positionQueues ? positions : nullptr,
                 nodeFlags, positionQueues,
                 canceled,  &heap,
                 {},        {}};
    storage_reader_t postingsWindow{};
    storage_reader_t positionsWindow{};
    storage_reader_init(&postings->store, &postingsWindow);
    r.postingsReader = {&postings->store, &postingsWindow};
    if (r.positions) {
        storage_reader_init(&r.positions->store, &positionsWindow);
        r.positionsReader = {&r.positions->store, &positionsWindow};
    }
    // Noted before the windows are destroyed, for the check at the end.
    const bool windows = postingsWindow.valid && (!r.positions || positionsWindow.valid);
    int rc = with_reader(&postingsWindow, [&] {
        if (!r.positions) return r.run();
        // The regions are nested because run reads both tables in turn and needs both windows open
        // throughout.
        return with_reader(&positionsWindow, [&] { return r.run(); });
    });
    // Destroyed outside the guarded regions, so an early end of the run does not skip it.
    storage_reader_destroy(&postingsWindow);
    if (r.positions) storage_reader_destroy(&positionsWindow);
    // A queue left on the heap (skipped, canceled, faulted, failed read) keeps only what was
    // resolved: its unresolved term ids would read as offsets.
    for (const HeapEntry &e : heap) e.queue->top = e.write;
    // A run that returned 0 with valid windows and no cancel must have emptied the heap.
    KI_ASSERT(rc != 0 || !windows || heap.empty() || ki_canceled(canceled),
              "*canceled || pqcount_bulk_TermIdQueue_t(q_pqueue) == 0");
    return rc;
}

namespace {

void clear_queues(uint32_t nodeCount, OQueue_offset_t **postingQueues,
                  OQueue_offset_t **positionQueues) {
    for (uint32_t i = 0; i < nodeCount; ++i) {
        if (postingQueues[i]) ci_clear_offset_queue(postingQueues[i]);
        if (positionQueues && positionQueues[i]) ci_clear_offset_queue(positionQueues[i]);
    }
}

}  // namespace

void index_findBulkWith(ContentIndex *index, CIBulkLookup lookup, void *lookupContext,
                        uint32_t nodeCount, const uint32_t *nodeFlags,
                        OQueue_offset_t **postingQueues, OQueue_offset_t **positionQueues,
                        bool noTrieLookup, const KICancelFlag *canceled, PayloadData **postingsCopy,
                        PayloadData **positionsCopy, positionlock_t **positionsLock) {
    // Cleared before anything can end the call early, so the caller finds null for whatever was
    // not handed out.
    if (postingsCopy) *postingsCopy = nullptr;
    if (positionsCopy) *positionsCopy = nullptr;
    if (positionsLock) *positionsLock = nullptr;
    const double start = index_now();
    // Taken outside the guarded region, so that a caught fault cannot skip its release.
    const bool locked = positionQueues && positionsLock;
    // Held across lookup, resolution and cloning, not just from the hand-out on.
    if (locked) KI_ASSERT(posreadlock(&index->positions.lock) == 0, "result==0");
    // Cancels and failed resolutions also return 0 from the region, so rc cannot tell whether the
    // lock may be handed out; this flag does.
    bool handOut = false;
    const int rc = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
        clear_queues(nodeCount, postingQueues, positionQueues);
        if (ki_canceled(canceled)) return 0;
        bool renamed, compacted;
        for (;;) {
            // The trie's state is sampled before the lookup and compared after it. If the lookup
            // saw renamed as false and it is now true, the results belong to the replaced trie and
            // the loop runs again.
            renamed = index->trie.renamed.load();
            compacted = index->trie.type == kTermInfoTypeCompact;
            const bool flaggedCompact = index->flags & kIndexFlagCompact;
            if (noTrieLookup) break;
            // An ordinary trie's lookup gets no position queues, because resolution fills them
            // later.
            const bool seen =
                lookup(lookupContext, index, postingQueues, compacted ? positionQueues : nullptr);
            if (seen == index->trie.renamed.load() &&
                (flaggedCompact || !(index->flags & kIndexFlagCompact)))
                break;
            // Without this the next pass would append to the discarded results.
            clear_queues(nodeCount, postingQueues, positionQueues);  // swapped meanwhile
        }
        if (ki_canceled(canceled)) return 0;
        // These queues already hold offsets; resolving them would look the offsets up as term ids.
        if (compacted) {
            ci_sort_compacted_queues(nodeCount, nodeFlags, postingQueues);
        } else if (!noTrieLookup) {
            if (ci_resolve_term_ids(&index->postings.termIds,
                                    positionQueues ? &index->positions.termIds : nullptr, nodeCount,
                                    nodeFlags, postingQueues, positionQueues, canceled) != 0)
                return 0;
        }
        // Ids from one trie must not be paired with the tables of another, so the state sampled
        // before the lookup must still hold here.
        KI_ASSERT(!((renamed != index->trie.renamed.load()) ||
                    (!compacted && (index->flags & kIndexFlagCompact))),
                  "!((renamed != cindex->trie.renamed) || (!isCompact && (cindex->flags & "
                  "kIndexFlagCompact)))");
        if (postingsCopy) *postingsCopy = clonePayloadData(&index->postings, !noTrieLookup);
        if (positionsCopy && positionQueues)
            *positionsCopy = clonePayloadData(&index->positions, !noTrieLookup);
        kiLogInfo(LOG_CI, "resolve term ids: %f seconds", index_now() - start);
        // Set last, so that an earlier exit leads to the unlock below.
        handOut = locked;
        return 0;
    });
    if (rc != 0) kiLogInfo(LOG_CI, "Caught mach exception");
    if (handOut) {
        *positionsLock = &index->positions.lock;
    } else if (locked) {
        posreadunlock(&index->positions.lock);
    }
}

namespace {

struct TrieLookup {
    DirectoryOverlayView *overlay;
    uint32_t count;
    QueryNode *nodes;
    const KICancelFlag *canceled;
};

bool trie_lookup(void *context, ContentIndex *index, OQueue_offset_t **postingQueues,
                 OQueue_offset_t **positionQueues) {
    auto *l = static_cast<TrieLookup *>(context);
    // The returned byte was loaded at the start of the walk, which lets the retry loop notice a
    // swap during it.
    return bt_findBulk(&index->trie, index->forwardStore, l->overlay, l->count, l->nodes,
                       postingQueues, positionQueues, l->canceled);
}

}  // namespace

void indexFindBulk(ContentIndex *index, DirectoryOverlayView *overlay, uint32_t nodeCount,
                   QueryNode *nodes, OQueue_offset_t **postingQueues,
                   OQueue_offset_t **positionQueues, bool noTrieLookup,
                   const KICancelFlag *canceled, PayloadData **postingsCopy,
                   PayloadData **positionsCopy, positionlock_t **positionsLock) {
    // Taken before the lookup, which replaces the flag word of a range with equal bounds.
    std::vector<uint32_t> flags(nodeCount);
    TrieLookup l{overlay, nodeCount, nodes, canceled};
    for (uint32_t i = 0; i < nodeCount; ++i) flags[i] = nodes[i].flags;
    // The context and the flags live on this stack frame, and the callback runs only within this
    // call.
    index_findBulkWith(index, trie_lookup, &l, nodeCount, flags.data(), postingQueues,
                       positionQueues, noTrieLookup, canceled, postingsCopy, positionsCopy,
                       positionsLock);
}
