// Bulk resolution of term ids through a min-heap of queues keyed by their current term id: the
// tables are read in ascending term id across all queues and each queue is rewritten in place.
#include "contentindex/ContentIndexTermIds.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/KILog.h"
#include "common/storage/StorageSync.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

struct HeapEntry {
    OQueue_offset_t *queue;
    uint64_t termId;  // value bits of the entry at position
    int64_t position;
    uint32_t node;
    int64_t write;
};

struct LaterTermId {
    bool operator()(const HeapEntry &a, const HeapEntry &b) const { return a.termId > b.termId; }
};

bool wants_positions(const uint32_t *nodeFlags, uint32_t node) {
    return nodeFlags && (nodeFlags[node] & kCINodeWantsPositions) != 0;
}

// The queue nodes that own a distinct posting queue, in node order.
std::vector<uint32_t> distinct_queue_nodes(uint32_t nodeCount, OQueue_offset_t **postingQueues) {
    std::vector<uint32_t> nodes;
    std::unordered_set<const OQueue_offset_t *> seen;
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
            HeapEntry &e = h.back();
            OQueue_offset_t *q = e.queue;
            const offset_t entry = q->offsets[e.position];
            if (e.termId < postings->termIdCount) {
                const uint64_t posting =
                    termIdStoreReaderGetNext(&postingsReader, TermId(e.termId), &failed);
                if (failed) return -1;
                if (posting != 0) {
                    OQueue_offset_t *pq = positionQueues ? positionQueues[e.node] : nullptr;
                    if (pq && positions && wants_positions(nodeFlags, e.node)) {
                        const uint64_t position =
                            termIdStoreReaderGetNext(&positionsReader, TermId(e.termId), &failed);
                        if (failed) return -1;
                        oqpush_offset_t(pq, position);
                    }
                    q->offsets[e.write++] = posting | (entry & kCIOffsetCarriedBit);
                }
            }
            if (++e.position < q->top) {
                e.termId = offset_t_GET_VALUE(q->offsets[e.position]);
                std::push_heap(h.begin(), h.end(), LaterTermId());
            } else {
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
    if (!reader->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        return 0;
    }
    return ci_guarded_call(sStorageReaderExceptionCallbacks, reader, -1, work);
}

}  // namespace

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
        oqsort_offset_t(q);
        if (q->top > 0) heap.push_back({q, offset_t_GET_VALUE(q->offsets[0]), 0, node, 0});
    }
    std::make_heap(heap.begin(), heap.end(), LaterTermId());
    if (heap.empty()) return ki_canceled(canceled) ? kCICanceled : 0;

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
    const bool windows = postingsWindow.valid && (!r.positions || positionsWindow.valid);
    int rc = with_reader(&postingsWindow, [&] {
        if (!r.positions) return r.run();
        return with_reader(&positionsWindow, [&] { return r.run(); });
    });
    storage_reader_destroy(&postingsWindow);
    if (r.positions) storage_reader_destroy(&positionsWindow);
    // A queue left on the heap (skipped, canceled, faulted, failed read) keeps only what was
    // resolved: its unresolved term ids would read as offsets.
    for (const HeapEntry &e : heap) e.queue->top = e.write;
    KI_ASSERT(rc != 0 || !windows || heap.empty() || ki_canceled(canceled),
              "*canceled || pqcount_bulk_TermIdQueue_t(q_pqueue) == 0");
    return rc;
}
