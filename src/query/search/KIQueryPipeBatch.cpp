// Partial results and the pipe's result batches. The id vector of a removal batch is a malloc
// block below 512 ids and an anonymous mapping (a page multiple) from 512 on.
#include "query/search/KIQueryPipeBatch.h"
#include "common/valuesets/RLEOIDArray.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/KILog.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "query/KIQuery.h"
#include "query/search/KIPackSeams.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr size_t kMappedRemovalIds = 512;

template <class F>
void for_each_sequence(QVStoreOIDArrayRef oids, F &&f) {
    if (!oids) return;
    uint64_t *w = QVStoreOIDArrayGetVector(oids);
    TSIndex n = QVStoreOIDArrayGetVectorCount(oids);
    for (TSIndex i = 0; i < n;) {
        TSIndex count = TSIndex(w[i] & 0xFFFF);
        if (count > n - i - 1) count = n - i - 1;
        f(&w[i], &w[i + 1], count);
        i += count + 1;
    }
}

TSIndex id_count(QVStoreOIDArrayRef oids) {
    TSIndex total = 0;
    for_each_sequence(oids, [&](uint64_t *, uint64_t *, TSIndex n) { total += n; });
    return total;
}

void release_if(TSTypeRef obj) {
    if (obj) TSRelease(obj);
}

struct RemovalKeep {
    std::vector<oid_t> kept;
};
void keep_present(oid_t oid, Boolean wasPresent, void *context) {
    if (wasPresent) static_cast<RemovalKeep *>(context)->kept.push_back(oid);
}

// The removal id array: header and ids, malloc'd or mapped by size.
QVStoreOIDArrayRef removal_array(uint32_t storeTag, const std::vector<oid_t> &ids) {
    size_t words = ids.size() + 1;
    size_t bytes = words * sizeof(uint64_t);
    bool mapped = ids.size() >= kMappedRemovalIds;
    uint64_t *vec;
    if (mapped) {
        bytes = (bytes + 4095) & ~size_t(4095);
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        int kr = m == MAP_FAILED ? errno : 0;
        KI_ASSERT(kr == 0);
        vec = static_cast<uint64_t *>(m);
    } else {
        vec = static_cast<uint64_t *>(malloc(bytes));
        KI_ASSERT(vec != nullptr);
        bytes = malloc_usable_size(vec);
    }
    vec[0] = ki_result_seq_header(storeTag, kKIResultSeqRemoved, uint16_t(ids.size()));
    std::copy(ids.begin(), ids.end(), vec + 1);
    QVStoreOIDArrayRef a = QVStoreOIDArrayCreateMutableWithOids(nullptr, vec, TSIndex(words),
                                                                TSIndex(bytes / sizeof(uint64_t)));
    QVStoreOIDArraySetShouldUseMalloc(a, !mapped);
    return a;
}

}  // namespace

// ---- PartialQueryResults ------------------------------------------------------------------------

PartialQueryResults::~PartialQueryResults() {
    for (auto *m : messageIds) free(m);
    if (attributeIds) {
        for (TSIndex i = 0; i < attributeCount; ++i) free(attributeIds[i]);
        free(attributeIds);
    }
    free(lastUsedIds);
    release_if(TSTypeRef(plist));
    release_if(TSTypeRef(oids));
}

QVPlistBytesRef PartialQueryResults::start(uint32_t storeTag, uint16_t kind, TSIndex capacity) {
    if (!plist) plist = QVPlistBytesCreateMutableUsingMalloc(nullptr, 256);
    if (!oids)
        oids = QVStoreOIDArrayCreateMutableUsingMalloc(nullptr, 256);
    else
        KI_ASSERT(ffillPtr == 0);
    QVPlistBytesBeginPlist(plist);
    QVPlistBytesBeginArray(plist);
    QVPlistBytesAddNull(plist);
    QVStoreOIDArrayBeginSequence(oids, storeTag, kind);
    QVStoreOIDArrayBeginBulkAdd(oids, capacity, &ffillPtr);
    return plist;
}

void PartialQueryResults::end() {
    QVPlistBytesEndArray(plist);
    QVPlistBytesEndPlist(plist);
    QVStoreOIDArrayEndBulkAdd(oids, ffillPtr);
    QVStoreOIDArrayEndSequence(oids);
    ffillPtr = nullptr;
}

std::vector<std::string> ki_flatten_names(TSArrayRef names) {
    std::vector<std::string> out;
    if (!names) return out;
    TSIndex n = TSArrayGetCount(names);
    out.reserve(size_t(n));
    for (TSIndex i = 0; i < n; ++i) {
        TSTypeRef v = TSArrayGetValueAtIndex(names, i);
        char buf[1024];
        if (v && TSGetTypeID(v) == TSStringGetTypeID() &&
            TSStringGetCString(TSStringRef(v), buf, sizeof buf, kTSStringEncodingUTF8))
            out.emplace_back(buf);
        else
            out.emplace_back();
    }
    return out;
}

const std::vector<std::string> &PartialQueryResults::attributeVector() {
    if (secondList) {
        if (!secondVectorBuilt) fSecondAttributeVector = ki_flatten_names(secondAttributes);
        secondVectorBuilt = true;
        return fSecondAttributeVector;
    }
    if (!firstVectorBuilt) {
        KI_ASSERT(attributes != nullptr, "fAttributeVector");
        fAttributeVector = ki_flatten_names(attributes);
        firstVectorBuilt = true;
    }
    return fAttributeVector;
}

db_uint32_t **PartialQueryResults::attributeIdVector(datastore_info *store) {
    if (attributeCount == 0) return nullptr;
    if (attributeIdsBuilt) return attributeIds;
    attributeIdsBuilt = true;
    bool saved = secondList;
    secondList = false;
    const auto &names = attributeVector();
    secondList = saved;
    attributeIds = static_cast<db_uint32_t **>(calloc(size_t(attributeCount), sizeof(void *)));
    for (TSIndex i = 0; i < attributeCount && size_t(i) < names.size(); ++i)
        if (store) {
            db_uint32_t *ids =
                db_copy_field_ids_with_buffer(store, names[i].c_str(), nullptr, 0, nullptr);
            // Only lists that name a field are kept: an empty list is "no id".
            if (ids && ids[0] == 0) {
                free(ids);
                ids = nullptr;
            }
            attributeIds[i] = ids;
        }
    if (store) {
        lastUsedIds =
            db_copy_field_ids_with_buffer(store, "kQVItemLastUsedDate", nullptr, 0, nullptr);
    }
    return attributeIds;
}

void PartialQueryResults::removeDupsInPlace(RLEOIDArrayRef set) {
    for_each_sequence(oids, [&](uint64_t *, uint64_t *ids, TSIndex n) {
        ki::rle_array_clear_contained_oids(set, ids, n);
    });
}

uint32_t ki_fixed_function_code(const char *name) {
    static constexpr const char kPrefix[] = "kQVQueryResult";
    if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return kKIFixedNone;
    const char *rest = name + sizeof kPrefix - 1;
    if (!strcmp(rest, "KestrumRelevance")) return kKIFixedRecency;
    if (!strcmp(rest, "MatchedExtraQueriesField") || !strcmp(rest, "MenuRelevance"))
        return kKIFixedMatchMask;
    if (!strcmp(rest, "GroupId")) return kKIFixedGroup;
    if (!strcmp(rest, "ContentRelevance")) return kKIFixedMessage;
    return kKIFixedNone;
}

void setupFixedFunctionVector(const std::vector<std::string> &names, std::vector<uint32_t> &out) {
    out.clear();
    for (const auto &n : names) out.push_back(ki_fixed_function_code(n.c_str()));
}

void setupFieldIdVector(db_uint32_t **ids, TSIndex count, std::vector<db_field_lookup_pair> &out) {
    out.clear();
    for (TSIndex i = 0; ids && i < count; ++i)
        for (db_uint32_t *p = ids[i]; p && *p; ++p) out.push_back({*p, uint32_t(i)});
    std::sort(out.begin(), out.end(),
              [](const db_field_lookup_pair &a, const db_field_lookup_pair &b) {
                  return a.name_id < b.name_id;
              });
}

TSIndex ki_result_id_count(QVStoreOIDArrayRef oids) { return id_count(oids); }

std::vector<oid_t> ki_result_ids(QVStoreOIDArrayRef oids) {
    std::vector<oid_t> out;
    for_each_sequence(
        oids, [&](uint64_t *, uint64_t *ids, TSIndex n) { out.insert(out.end(), ids, ids + n); });
    return out;
}

// ---- Sending ------------------------------------------------------------------------------------

void _ki_querypipe_addoids(ki_querypipe_ref pipe, uint32_t command, QVStoreOIDArrayRef ids,
                           int64_t newCount, QVPlistBytesRef plist, bool last, KIQueryRef query) {
    KIResultBatch *b;
    if (ki_querypipe_gather(pipe)) {
        b = ki_querypipe_new_batch(pipe,
                                   command == 0 ? kKIResultBatchResults : kKIResultBatchCommand);
        b->resultCommand = command;
        b->primary = uint64_t(uintptr_t(ids));
        b->secondary = uint64_t(uintptr_t(plist));
        b->uniqueCount = ki_querypipe_counting(pipe) ? uint64_t(newCount) : 0;
        TSIndex words = ids ? QVStoreOIDArrayGetVectorCount(ids) : 0;
        kiLogDebug(LOG_QUERY, "Passing up %ld results for mode %d (removed %ld duplicates)",
                   long(words), int(command), long(id_count(ids) - newCount));
    } else {
        release_if(TSTypeRef(ids));
        release_if(TSTypeRef(plist));
        if (ki_querypipe_counting(pipe)) {
            b = ki_querypipe_new_batch(pipe, kKIResultBatchCount);
            b->primary = uint64_t(newCount);
        } else {
            b = ki_querypipe_new_batch(pipe, kKIResultBatchPaths);
        }
    }
    if (last)
        ki_querypipe_remove_process(pipe, query, b);
    else
        ki_querypipe_enqueue(pipe, b);
}

namespace {

struct QueueHold {
    KIResultQueueRef q;
    explicit QueueHold(KIResultQueueRef queue) : q(queue) {
        if (q) ki_resultqueue_stop(q);
    }
    ~QueueHold() {
        if (q) ki_resultqueue_start(q);
    }
};

void take_out(PartialQueryResults *batch, QVStoreOIDArrayRef &ids, QVPlistBytesRef &plist) {
    ids = batch->oids;
    plist = batch->plist;
    batch->oids = nullptr;
    batch->plist = nullptr;
}

// Removing pipe: only ids the caller was sent are reported removed.
void add_removals(ki_querypipe_ref pipe, PartialQueryResults *batch, bool last, KIQueryRef query) {
    KI_ASSERT(batch->ffillPtr == 0);
    std::vector<oid_t> ids;
    for (oid_t id : ki_result_ids(batch->oids))
        if (id) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // While the first run may still add, these ids are decided: its older answers stay out.
    std::unique_ptr<KIReportLocks> locks;
    if (RLEOIDMutableArrayRef decided = ki_querypipe_decided(pipe)) {
        locks = std::make_unique<KIReportLocks>(pipe, ids.data(), ids.size());
        for (oid_t id : ids) ki::rle_array_add_oid(decided, id);
    }
    RemovalKeep keep;
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    if (sent)
        ki::rle_array_remove_sorted_oids(sent, ids.data(), TSIndex(ids.size()), keep_present,
                                         &keep);
    if (keep.kept.empty()) {
        if (last) ki_querypipe_remove_process(pipe, query, nullptr);
        return;
    }
    uint32_t tag = ki_querypipe_storetag(pipe);
    KIResultBatch *b = ki_querypipe_new_batch(pipe, kKIResultBatchCommand);
    b->resultCommand = kKIQueryResultRemoved;
    // A sequence counts at most 0xFFFF ids: longer removals go out as several batches.
    size_t pos = 0;
    while (keep.kept.size() - pos > 0xFFFF) {
        std::vector<oid_t> part(keep.kept.begin() + long(pos),
                                keep.kept.begin() + long(pos) + 0xFFFF);
        KIResultBatch *pb = ki_querypipe_new_batch(pipe, kKIResultBatchCommand);
        pb->resultCommand = kKIQueryResultRemoved;
        pb->primary = uint64_t(uintptr_t(removal_array(tag, part)));
        ki_querypipe_enqueue(pipe, pb);
        pos += 0xFFFF;
    }
    std::vector<oid_t> rest(keep.kept.begin() + long(pos), keep.kept.end());
    b->primary = uint64_t(uintptr_t(removal_array(tag, rest)));
    if (last)
        ki_querypipe_remove_process(pipe, query, b);
    else
        ki_querypipe_enqueue(pipe, b);
}

void set_sequence_kind(QVStoreOIDArrayRef oids, uint16_t kind) {
    for_each_sequence(oids, [&](uint64_t *header, uint64_t *, TSIndex) {
        *header = (*header & ~uint64_t(0xFFFF0000)) | uint64_t(kind) << 16;
    });
}

}  // namespace

void ki_querypipe_addresults(ki_querypipe_ref pipe, PartialQueryResults *batch, uint32_t command,
                             bool last, KIQueryRef query) {
    QueueHold hold(ki_querypipe_get_queue(pipe));
    TSIndex total = id_count(batch->oids);
    if (total == 0) {
        kiLogDebug(LOG_QUERY, "PQR had nothing!");
        if (last) ki_querypipe_remove_process(pipe, query, nullptr);
        return;
    }
    // A canceled queue takes no results, but the step's process still ends.
    if (!ki_querypipe_is_valid(pipe)) {
        if (last) ki_querypipe_remove_process(pipe, query, nullptr);
        return;
    }
    if (!ki_querypipe_adding(pipe)) {
        add_removals(pipe, batch, last, query);
        return;
    }
    if (command == kKIQueryResultPlain && ki_querypipe_parented(pipe)) command = kKIQueryResultNew;
    KI_ASSERT(batch->ffillPtr == 0);
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    RLEOIDMutableArrayRef dups = ki::rle_array_create_mutable(nullptr);
    // A live query's first run: its adds are ordered against the reports of later changes by
    // the ids' report locks, and leave out the ids those reports already decided (as sent).
    RLEOIDMutableArrayRef decided =
        command == kKIQueryResultPlain ? ki_querypipe_decided(pipe) : nullptr;
    std::unique_ptr<KIReportLocks> locks;
    if (decided) {
        std::vector<oid_t> all = ki_result_ids(batch->oids);
        locks = std::make_unique<KIReportLocks>(pipe, all.data(), all.size());
    }
    TSIndex fresh = 0;
    // A batch may hold an id twice (a walk that restarted buffers an index again): the later
    // copies are cleared here, else the repeat would mark the id a duplicate and drop it. One sort
    // finds the repeated ids; only they are tracked one by one.
    std::vector<oid_t> all, repeated;
    all.reserve(size_t(total));
    for_each_sequence(batch->oids, [&](uint64_t *, uint64_t *ids, TSIndex n) {
        for (TSIndex i = 0; i < n; ++i)
            if (ids[i]) all.push_back(ids[i]);
    });
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i)
        if (all[i] == all[i - 1] && (repeated.empty() || repeated.back() != all[i]))
            repeated.push_back(all[i]);
    std::unordered_set<oid_t> metRepeated;
    std::vector<oid_t> live;
    for_each_sequence(batch->oids, [&](uint64_t *, uint64_t *ids, TSIndex n) {
        live.clear();
        for (TSIndex i = 0; i < n; ++i) {
            if (!ids[i]) continue;
            if (!repeated.empty() &&
                std::binary_search(repeated.begin(), repeated.end(), ids[i]) &&
                !metRepeated.insert(ids[i]).second) {
                ids[i] = 0;
                --total;
                continue;
            }
            if (!decided) continue;  // added below, all at once
            if (ki::rle_array_contains_oid(decided, ids[i]))
                ki::rle_array_add_oid(dups, ids[i]);
            else
                live.push_back(ids[i]);
        }
        if (!decided) return;
        if (sent)
            fresh += ki::rle_array_add_oids_with_duplicates(sent, live.data(), TSIndex(live.size()),
                                                            dups);
        else
            fresh += TSIndex(live.size());
    });
    if (!decided) {
        // Without decided ids every id of the batch goes to the sent set, once: the sorted ids
        // found above serve, with their repeats dropped.
        all.erase(std::unique(all.begin(), all.end()), all.end());
        fresh = sent ? ki::rle_array_add_sorted_oids_with_duplicates(sent, all.data(),
                                                                     TSIndex(all.size()), dups)
                     : TSIndex(all.size());
    }
    bool sentBatch = false;
    bool goOn = true;
    if (fresh == 0 && (command == kKIQueryResultPlain || command == kKIQueryResultNew)) {
        goOn = false;
    } else if (command == kKIQueryResultPlain) {
        if (ki_querypipe_gather(pipe)) batch->removeDupsInPlace(dups);
    } else if (command == kKIQueryResultNew) {
        goOn = false;
        if (ki_querypipe_gather(pipe)) {
            QVStoreOIDArrayRef ids;
            QVPlistBytesRef plist;
            take_out(batch, ids, plist);
            if (fresh < total) {
                QVStoreOIDArrayRef old = QVStoreOIDArrayCreateMutableCopy(nullptr, 0, ids);
                for_each_sequence(old, [&](uint64_t *, uint64_t *w, TSIndex n) {
                    ki::rle_array_clear_uncontained_oids(dups, w, n);
                });
                set_sequence_kind(old, kKIResultSeqChanged);
                QVPlistBytesRef plistCopy =
                    plist ? QVPlistBytesCreateMutableCopy(nullptr, 0, plist) : nullptr;
                _ki_querypipe_addoids(pipe, kKIQueryResultChanged, old, 0, plistCopy, false, query);
            }
            for_each_sequence(ids, [&](uint64_t *, uint64_t *w, TSIndex n) {
                ki::rle_array_clear_contained_oids(dups, w, n);
            });
            _ki_querypipe_addoids(pipe, kKIQueryResultNew, ids, fresh, plist, false, query);
        }
    }
    TSRelease(TSTypeRef(dups));
    if (goOn) {
        KI_ASSERT(batch->ffillPtr == 0);
        QVStoreOIDArrayRef ids;
        QVPlistBytesRef plist;
        take_out(batch, ids, plist);
        _ki_querypipe_addoids(pipe, command, ids, fresh, plist, last, query);
        sentBatch = true;
    }
    if (!sentBatch && last) ki_querypipe_remove_process(pipe, query, nullptr);
}

void encodeCTypeField(TSTypeRef value, QVPlistBytesRef plist) {
    _QVPlistBytesAddObject(plist, value);
    kiLogDebug(LOG_QUERY, "Appended datum: %@", value);
}

namespace {

// The batch's set of attribute i (made empty when missing), or NULL when it has none.
TSMutableSetRef batch_set(PartialQueryResults *batch, db_uint32_t **ids, int list, TSIndex i) {
    const void *key = nullptr;
    if (ids && ids[i]) {
        KI_ASSERT(batch->fUniqueingSets != nullptr, "fUniqueingSets");
        key = reinterpret_cast<const void *>(uintptr_t(ids[i][0]));
    } else if (size_t(i) < batch->cannedCollectors[list].size() &&
               batch->cannedCollectors[list][size_t(i)]) {
        key = ki_pack_collector_key(batch->cannedCollectors[list][size_t(i)]);
    }
    if (!key || !batch->fUniqueingSets) return nullptr;
    return ki_querypipe_uniqueing_set(batch, key);
}

}  // namespace

TSMutableSetRef ki_querypipe_uniqueing_set(PartialQueryResults *batch, const void *key) {
    auto set =
        TSMutableSetRef(const_cast<void *>(TSDictionaryGetValue(batch->fUniqueingSets, key)));
    if (!set) {
        set = TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks);
        TSDictionarySetValue(batch->fUniqueingSets, key, set);
        TSRelease(TSTypeRef(set));
    }
    return set;
}

void ki_querypipe_addcoalescedresults(ki_querypipe_ref pipe, PartialQueryResults *batch,
                                      datastore_info *store, bool force) {
    if (!ki_querypipe_is_valid(pipe)) return;
    // The query's values only grow: what a removing pipe's search collected cannot be taken
    // out of them, nor sent as the query's values.
    if (!ki_querypipe_adding(pipe)) return;
    uint32_t tag = ki_querypipe_storetag(pipe);
    QVPlistBytesRef plist = batch->start(tag, kKIResultSeqAdded, 2);
    db_uint32_t **ids = batch->attributeIdVector(store);
    int list = batch->secondList ? 1 : 0;
    if (!batch->cannedCollectorsBuilt[list]) {
        ki_pack_setup_canned(batch->attributeVector(), batch->cannedCollectors[list], true);
        batch->cannedCollectorsBuilt[list] = true;
    }
    // Every context of the query keeps its own sets: their values move into the query's, which
    // are what each batch sends, so a batch holds every value sent before.
    KICollectedValues &sent = ki_querypipe_collected_values(pipe);
    KIScopedLock lk(sent.lock);
    if (sent.sets.size() < size_t(batch->attributeCount))
        sent.sets.resize(size_t(batch->attributeCount), nullptr);
    QVPlistBytesBeginArray(plist);
    TSIndex total = 0;
    const auto &names = batch->attributeVector();
    for (TSIndex i = 0; i < batch->attributeCount; ++i) {
        TSMutableSetRef mine = batch_set(batch, ids, list, i);
        TSMutableSetRef &all = sent.sets[size_t(i)];
        if (mine && TSSetGetCount(mine) > 0) {
            if (!all) all = TSSetCreateMutable(nullptr, 0, &kTSTypeSetCallBacks);
            std::vector<const void *> values(size_t(TSSetGetCount(mine)));
            TSSetGetValues(mine, values.data());
            for (const void *v : values) TSSetAddValue(all, v);
            TSSetRemoveAllValues(mine);
        }
        const TSIndex n = all ? TSSetGetCount(all) : 0;
        kiLogDebug(LOG_QUERY, "Encoding %ld items from set %p for field %s", long(n),
                   static_cast<void *>(all),
                   size_t(i) < names.size() ? names[size_t(i)].c_str() : "");
        if (n == 0) {
            QVPlistBytesAddNull(plist);
            continue;
        }
        std::vector<const void *> values(static_cast<size_t>(n));
        TSSetGetValues(all, values.data());
        QVPlistBytesBeginArray(plist);
        for (const void *v : values) encodeCTypeField(TSTypeRef(v), plist);
        QVPlistBytesEndArray(plist);
        total += n;
    }
    QVPlistBytesEndArray(plist);
    batch->end();
    if (total == ki_querypipe_sentcount(pipe) && !force) return;
    QVStoreOIDArrayRef oldIds;
    QVPlistBytesRef values;
    take_out(batch, oldIds, values);
    release_if(TSTypeRef(oldIds));
    bool again = ki_querypipe_sentcount(pipe) != 0;
    auto *vec = static_cast<uint64_t *>(malloc(2 * sizeof(uint64_t)));
    KI_ASSERT(vec != nullptr);
    vec[0] = ki_result_seq_header(tag, again ? kKIResultSeqChanged : kKIResultSeqAdded, 1);
    vec[1] = again ? 1 : 2;
    KIResultBatch *b =
        ki_querypipe_new_batch(pipe, again ? kKIResultBatchCommand : kKIResultBatchResults);
    if (again) b->resultCommand = kKIQueryResultChanged;
    b->primary = uint64_t(uintptr_t(QVStoreOIDArrayCreateMutableWithOids(nullptr, vec, 2, 2)));
    b->secondary = uint64_t(uintptr_t(values));
    ki_querypipe_setsentcount(pipe, total);
    ki_querypipe_enqueue(pipe, b);
}

// ---- The query object's two calls into the pipe -------------------------------------------------

void removeResultIfHad(KIQueryRef, oid_t oid, ki_querypipe_ref pipe) {
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    if (!sent) return;
    bool had = false;
    ki::rle_array_remove_sorted_oids(
        sent, &oid, 1,
        [](oid_t, Boolean present, void *ctx) { *static_cast<bool *>(ctx) = present; }, &had);
    if (!had) return;
    kiLogDebug(LOG_QUERY, "Passing up change to not match");
    KIResultBatch *b = ki_querypipe_new_batch(pipe, kKIResultBatchCommand);
    b->resultCommand = kKIQueryResultRemoved;
    b->primary = uint64_t(uintptr_t(removal_array(ki_querypipe_storetag(pipe), {oid})));
    ki_querypipe_enqueue(pipe, b);
}

void ki_query_add_results(KIRef, KIQueryRef query, KIJobRef job, QVStoreOIDArrayRef oids,
                          QVPlistBytesRef plistBytes) {
    auto pipe = static_cast<ki_querypipe_ref>(ki_job_copy_pipe(
        job, [](void *p) -> void * { return ki_querypipe_retain(ki_querypipe_ref(p)); }));
    if (!pipe) return;
    PartialQueryResults batch;
    if (oids) batch.oids = QVStoreOIDArrayRef(TSRetain(TSTypeRef(oids)));
    if (plistBytes) batch.plist = QVPlistBytesRef(TSRetain(TSTypeRef(plistBytes)));
    batch.sent = ki_querypipe_collected_results(pipe);
    bool last = !oids || QVStoreOIDArrayGetVectorCount(oids) < 2;
    ki_querypipe_addresults(pipe, &batch, kKIQueryResultPlain, last, query);
    ki_querypipe_release(pipe);
}
