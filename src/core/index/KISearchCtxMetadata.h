// The metadata search: per content index of the index (the sync set newest first, then the live
// set), the query's term leaves become lazy document sets whose documents are resolved to object
// ids in windows, filtered by permission and scope, and then either reported as they are or read
// from the object store in pages, evaluated in parallel slices and packed in id order. When the
// content index decides nothing and attributes are wanted, one scan of the store replaces the walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "contentindex/CIDocSet.h"
#include "contentindex/ContentIndexCommon.h"
#include "query/search/KISearchCtx.h"
#include "store/datastore/DBInterface.h"

struct db_query;

// A growable array of plain values for the search's windows. Entries are never read before
// they are written, so growing neither clears nor touches the new room.
template <class T>
class WindowArray {
public:
    WindowArray() = default;
    ~WindowArray() { free(data_); }
    WindowArray(const WindowArray &) = delete;
    WindowArray &operator=(const WindowArray &) = delete;
    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    // Grows to n entries, the old ones kept; never shrinks.
    void grow(size_t n) {
        if (n <= size_) return;
        void *fresh = realloc(data_, n * sizeof(T));
        if (!fresh) throw std::bad_alloc();
        data_ = static_cast<T *>(fresh);
        size_ = n;
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

// One record per searched query: record 0 for the main query, one per lifting query after it.
struct KIMetadataRecord {
    query_node_t ciTree = nullptr;   // compiled for the content index; leaves cache sets
    query_node_t sdbTree = nullptr;  // the primary for the object store, made when first needed
    query_node_t secondaryTree = nullptr;
    ContentIndexDocSetRef docSet = nullptr;
    // Lifting records: per buffered document, non-zero when it matched this record.
    WindowArray<uint8_t> matches;
    std::atomic<int32_t> counters[20] = {};  // counter g + 1: results of group g; 1 alone for 2, 4
};

class KISearchCtx_METADATA final : public KISearchCtx {
public:
    ~KISearchCtx_METADATA() override;
    void enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) override;
    bool performSearch(PartialQueryResults *batch) override;
    bool preIterate() override;
    void postIterate() override;
    bool vinitContext(KIQueryRef query, KIRef index, ki_querynode primary, ki_querynode secondary,
                      TSArrayRef scopes, uint32_t options, const char **languages,
                      KIPathFilterRef pathFilter, ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                      query_node_t *extraNodes, int64_t extraCount) override;

    // Drops the current content index's sets, iterator and scan.
    void cleanUp();
    static bool gatherIndexInfo(KISearchCtx_METADATA *ctx, ContentIndexDocSetRef *previous,
                                bool fromRefill);
    static ContentIndexDocSetContextRef processNodes(KISearchCtx_METADATA *ctx, ContentIndexRef ci,
                                                     ContentIndexDocSetRef *previous,
                                                     ContentIndexDocSetRef *out);
    static bool refillOids(KISearchCtx_METADATA *ctx, bool mayGather, double deadline,
                           size_t batch);
    static void calculateDoneness(int64_t out[20], KISearchCtx_METADATA *ctx, int64_t *doneness);
    // 1 more in this content index, 0 exhausted, -1 stop.
    static int _performSearch(KISearchCtx_METADATA *ctx, PartialQueryResults *batch);
    static bool _performSearch_degenerate(KISearchCtx_METADATA *ctx, PartialQueryResults *batch);
    // lifted: per lifting record, its match bytes from the first id on (or NULL), or NULL.
    static void packOids(KISearchCtx_METADATA *ctx, const oid_t *ids, const uint8_t *groups,
                         const uint8_t *const *lifted, size_t n, PartialQueryResults *batch,
                         bool started);
    static void readSDBForOids(KISearchCtx_METADATA *ctx, const oid_t *ids, const uint8_t *groups,
                               const uint8_t *const *lifted, size_t n, const uint8_t *checks,
                               PartialQueryResults *batch, bool started);
    static void _indexDeleteMissingItem(void *ctx, TSIndex i, oid_t oid);

    // Starts batch for n ids of the pipe's direction (kind 3 starts none).
    void startBatch(PartialQueryResults *batch, size_t n);
    bool listsChanged() const;
    void takeSyncList();
    void takeLiveList();
    // Takes the generation and the sync list, and the live list when no sync index remains.
    void beginWalk();
    // Takes the live list; false when the generation has changed since the walk began.
    bool takeLiveListChecked();
    void growBuffers(size_t n);

    ContentIndexQueryNodeRef *cinodes = nullptr;
    int64_t cinodeCount = 0, cinodeCapacity = 0;
    bool cinodesMade = false;
    uint64_t matchMask = 0;
    uint32_t generation = 0;
    uint32_t syncRemaining = 0, liveRemaining = 0;
    ContentIndexList *liveList = nullptr,
                     *syncList = nullptr;  // copies; the indexes are the index's
    const ContentIndexList *liveSource = nullptr, *syncSource = nullptr;
    // Single-index mode: only the content index numbered singleIndexId is searched (no scan).
    bool singleIndex = false, done = false;
    uint32_t singleIndexId = 0;
    size_t oidCount = 0, currentOid = 0;
    WindowArray<oid_t> oids;
    WindowArray<uint64_t> docIds;
    WindowArray<uint8_t> checks;
    WindowArray<uint8_t> groups;
    bool checkNeeded = false, needsObjectStore = false, firstBatch = true,
         wantsFSAttributes = false;
    ContentIndexDocSetIteratorRef iterator = nullptr;
    size_t iteratedSets = 0;  // sets of the iterator: the records', or record 0's alone
    ContentIndexDocSetContextRef docContext = nullptr;
    query_node_t degenerateNode = nullptr;
    db_query *scan = nullptr;
    uint64_t fullGroupMask = 0;
    KIMetadataRecord record;  // record 0
    // Records 1 on, one per lifting query compiled for the content index, and for each the
    // position of its lifting query in the query's list (the bit it sets in a result's mask).
    std::vector<std::unique_ptr<KIMetadataRecord>> lifted;
    std::vector<int64_t> liftingMap;
    size_t recordCount() const { return 1 + lifted.size(); }
    KIMetadataRecord &rec(size_t r) { return r ? *lifted[r - 1] : record; }
    // Where the window being checked starts in the buffers (the missing-item handler's base).
    size_t checkBase = 0;
    // Scan path: the objects of the batch being checked.
    db_obj **scanObjects = nullptr;
};

// The option bit that spares a check of ids for a user context acting as user 0.
constexpr uint32_t kKISearchOptionTrustRoot = 0x20000;
// Whether the permission check may be skipped: option 0x20000 for a context without token whose
// credential is user 0. Any other context is checked.
bool ki_search_exempt_from_permissions(KIUserCtxRef user, uint32_t options);
// Whether one of the five match-information attributes is among the batch's attributes.
bool ki_wants_match_info(PartialQueryResults *batch);

namespace ki::testing {
// Tests watch each chunk readSDBForOids dispatches: its entries and whether it carries a page.
extern void (*metadata_chunk_observer)(size_t entries, bool page);
// Entries of a full chunk (16384); tests make it smaller to fill chunks inside one page.
extern size_t metadata_chunk_entries;
// Called as the walk takes each content index: from the sync set or the live set, and how many
// of that list remain after it (for the last sync index, before the live list is taken).
extern void (*metadata_walk_observer)(KIRef index, bool sync, uint32_t remaining);
}  // namespace ki::testing
