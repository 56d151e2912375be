// Reporting the kept ids of a metadata search step: packing them as they are, or reading their
// objects page by page, evaluating them in parallel slices (each slice on its own copies of the
// trees) and packing the survivors in reading order.
//
// Page lifetime: objects of a chunk live in the iterator's current page until a chunk steals it.
// A chunk sent on because it is full holds objects of the current page without owning it; when
// the page ends and no later chunk has objects to steal it with, an empty chunk steals it and
// follows the full one through both serial queues, so the page is given back only after the full
// chunk was packed.
#include <host/QVCredential.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KestrumIndex.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/QVCredential.h"
#include "host/dispatch/Dispatch.h"
#include "query/KIQuery.h"
#include "query/QueryCatInfo.h"
#include "query/QueryEval.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPack.h"
#include "store/datastore/DBIter.h"

namespace {

constexpr size_t kChunkEntries = 16384;
constexpr size_t kSliceEntries = 4096;
constexpr long kChunksInFlight = 16;

std::atomic<int> gDuplicateReports{10};

double now() { return TSAbsoluteTimeGetCurrent(); }

struct WorkEntry {
    db_obj *object;
    size_t position;
    uint64_t matchingMask;
};

struct Reading;

struct Chunk {
    std::vector<WorkEntry> entries;
    void *page = nullptr;
    db_pgnum_t pageIndex = db_pgnum_t(-1);
    Reading *reading = nullptr;
};

// One readSDBForOids call: what its chunks share.
struct Reading {
    KISearchCtx_METADATA *ctx;
    db_obj_iter *iterator;
    datastore_info *store;
    const uint8_t *groups;
    const uint8_t *const *lifted;  // per lifting record, its match bytes or NULL
    const uint8_t *checks;
    size_t n;
    PartialQueryResults *batch;
    uint32_t groupMask;
    bool evaluateAll;  // match information wanted: every object is evaluated, marks cleared
    bool hasSecondary;
    bool credential;
    QVCredential cred;
    ki_dispatch_queue_t checkQueue, packQueue;
    ki_dispatch_semaphore_t inFlight;
};

// A result's mask has one bit per lifting query position; positions past 63 have none.
uint64_t lifting_bit(int64_t position) {
    return position >= 0 && position < 64 ? uint64_t(1) << position : 0;
}

bool counts_groups(const KISearchCtx_METADATA *ctx) {
    return ctx->kind == kKIQueryKindGroupedServer || ctx->kind == kKIQueryKindCountingServer;
}
bool counts_one(const KISearchCtx_METADATA *ctx) {
    return ctx->kind == kKIQueryKindGrouped || ctx->kind == kKIQueryKindCounting;
}

// Field flag bytes keep only their low five bits: the match marks of an earlier evaluation go.
void clear_match_marks(datastore_info *store, db_obj *obj) {
    if (!obj || obj->used_bytes <= sizeof(db_obj)) return;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(store, obj, &cursor, &name, &field) == kDBMore)
        field->flags = uint16_t((field->flags & ~0xFFu) | (field->flags & 0x1Fu));
}

bool assume(const Reading &r) { return r.credential && QVCredentialAssume(&r.cred) == 0; }
void restore(bool assumed, const Reading &r) {
    if (assumed && QVCredentialRestore(&r.cred) != 0)
        kiLogError(LOG_QUERY, "credential not restored");
}

void evaluate_slice(Chunk *chunk, size_t from, size_t to) {
    Reading &r = *chunk->reading;
    KISearchCtx_METADATA *ctx = r.ctx;
    const size_t records = ctx->recordCount();
    std::vector<std::array<int64_t, 20>> counters(records, std::array<int64_t, 20>{});
    std::vector<char> touched(records, 0);
    // Evaluation writes into the tree: every slice evaluates its own copies.
    query_node_t primary = ctx->record.sdbTree ? db_clone_query_node(ctx->record.sdbTree) : nullptr;
    query_node_t secondary =
        r.hasSecondary ? db_clone_query_node(ctx->record.secondaryTree) : nullptr;
    QueryFunctionCallbackContext_METADATA cb(ctx->index, ctx, ctx->user);
    const bool assumed = r.hasSecondary && assume(r);
    bool abandoned = false;
    for (size_t i = from; i < to; ++i) {
        WorkEntry &e = chunk->entries[i];
        if (!e.object) continue;
        if (!ki_querypipe_is_valid(ctx->pipe)) {
            abandoned = true;
            for (size_t j = i; j < to; ++j) {
                if (chunk->entries[j].object)
                    db_obj_iter_release_dbo(r.iterator, chunk->entries[j].object);
                chunk->entries[j].object = nullptr;
            }
            break;
        }
        KI_CHECK("KISearchCtx_METADATA", e.position < r.n, "batchCount > i");
        db_lazy_obj lazy{e.object, nullptr, 0};
        bool pass = true;
        const bool decided = r.checks && r.checks[e.position] == 0;
        if (primary && (ctx->needsObjectStore || r.evaluateAll || !decided)) {
            if (r.evaluateAll) clear_match_marks(r.store, e.object);
            pass = db_eval_obj(r.store, &lazy, primary, ctx->languages, cb.evalContext(),
                               !r.evaluateAll);
        }
        if (pass && secondary)
            pass = db_eval_obj(r.store, &lazy, secondary, ctx->languages, cb.evalContext(),
                               !r.evaluateAll);
        if (!pass) {
            db_obj_iter_release_dbo(r.iterator, e.object);
            e.object = nullptr;
            e.matchingMask = 0;
            continue;
        }
        e.matchingMask = 0;
        auto lifted_at = [&r, &e](size_t k) {
            return r.lifted && r.lifted[k] && r.lifted[k][e.position];
        };
        if (counts_groups(ctx) && (ctx->options & 0x80)) {
            ++counters[0][1];
            touched[0] = 1;
        } else if (counts_groups(ctx)) {
            const uint32_t g = r.groups ? (r.groups[e.position] & r.groupMask) : 0;
            for (size_t k = 0; k + 1 < records; ++k)
                if (lifted_at(k)) {
                    if (g + 1 < 20) ++counters[k + 1][g + 1];
                    touched[k + 1] = 1;
                    e.matchingMask |= lifting_bit(ctx->liftingMap[k]);
                }
            if (g + 1 < 20) ++counters[0][g + 1];
            touched[0] = 1;
        } else {
            if (counts_one(ctx)) {
                ++counters[0][1];
                touched[0] = 1;
            }
            for (size_t k = 0; k + 1 < records; ++k)
                if (lifted_at(k)) e.matchingMask |= lifting_bit(ctx->liftingMap[k]);
        }
        KI_CHECK("KISearchCtx_METADATA", (e.matchingMask & ctx->matchMask) == 0,
                 "(wd->workData[i].matchingMask & self->matchMask) == 0");
    }
    restore(assumed, r);
    if (!abandoned)
        for (size_t k = 0; k < records; ++k) {
            if (!touched[k]) continue;
            if (counts_one(ctx)) {
                if (k == 0 && counters[0][1])
                    ctx->record.counters[1].fetch_add(int32_t(counters[0][1]));
                continue;
            }
            for (int g = 1; g < 20; ++g)
                if (counters[k][g]) ctx->rec(k).counters[g].fetch_add(int32_t(counters[k][g]));
        }
    db_free_query_node(primary);
    db_free_query_node(secondary);
}

void pack_chunk(void *context) {
    auto *chunk = static_cast<Chunk *>(context);
    Reading &r = *chunk->reading;
    KISearchCtx_METADATA *ctx = r.ctx;
    PartialQueryResults *batch = r.batch;
    const bool assumed = ctx->wantsFSAttributes && assume(r);
    const bool attributes = batch->attributeCount > 0;
    const bool gathers = ki_querypipe_gather(ctx->pipe);
    for (WorkEntry &e : chunk->entries) {
        db_obj *obj = e.object;
        e.object = nullptr;
        if (!obj) continue;
        if (attributes && gathers) {
            if (ctx->kind == kKIQueryKindCoalescing) {
                collectAttributesFromDBO(ctx->index, obj, batch->attributeCount, batch,
                                         ctx->languages);
            } else {
                const uint64_t mask = ctx->recordCount() > 1 ? e.matchingMask : 0;
                KI_CHECK("KISearchCtx_METADATA", (mask & ctx->matchMask) == 0,
                         "(matchingMask & self->matchMask)==0");
                CatInfoGotten_SDB view(ctx->index, obj, ctx->user, true);
                writeDBOToPlistBytes(ctx->index, batch->plist, batch, ctx->languages, &view,
                                     ctx->user, ctx->extraNodes, ctx->extraCount, int64_t(mask));
            }
        } else if (ki_querypipe_counting(ctx->pipe) && !gathers) {
            batch->add_oid(obj->oid);
        } else if (ctx->kind != kKIQueryKindCoalescing) {
            CatInfoGotten_SDB view(ctx->index, obj, ctx->user, true);
            writeDBOToPlistBytes(ctx->index, batch->plist, batch, ctx->languages, &view, ctx->user,
                                 nullptr, 0, 0);
        }
        db_obj_iter_release_dbo(r.iterator, obj);
    }
    if (chunk->page) db_obj_iter_return_page(r.store, chunk->page);
    restore(assumed, r);
    ki_dispatch_semaphore_signal(r.inFlight);
    delete chunk;
}

void check_chunk(void *context) {
    auto *chunk = static_cast<Chunk *>(context);
    const size_t k = chunk->entries.size();
    const size_t slices = (k + kSliceEntries - 1) / kSliceEntries;
    if (slices > 0)
        ki_dispatch_apply(slices, ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0),
                          [chunk, k](size_t s) {
                              evaluate_slice(chunk, s * kSliceEntries,
                                             std::min(k, s * kSliceEntries + kSliceEntries));
                          });
    ki_dispatch_async_f(chunk->reading->packQueue, chunk, pack_chunk);
}

void dispatch(Reading &r, Chunk *chunk) {
    if (ki::testing::metadata_chunk_observer)
        ki::testing::metadata_chunk_observer(chunk->entries.size(), chunk->page != nullptr);
    (void)ki_dispatch_semaphore_wait(r.inFlight, KI_DISPATCH_TIME_FOREVER);
    ki_dispatch_async_f(r.checkQueue, chunk, check_chunk);
}

void noop(void *) {}

}  // namespace

void (*ki::testing::metadata_chunk_observer)(size_t, bool) = nullptr;
size_t ki::testing::metadata_chunk_entries = kChunkEntries;

void KISearchCtx_METADATA::packOids(KISearchCtx_METADATA *ctx, const oid_t *ids,
                                    const uint8_t *groupBytes, const uint8_t *const *lifted,
                                    size_t n, PartialQueryResults *batch, bool started) {
    const double t = now();
    const bool gathers = ki_querypipe_gather(ctx->pipe);
    KI_CHECK("KISearchCtx_METADATA", !gathers || batch->attributeCount == 0, "attributeCount==0");
    const bool own = !started && ctx->kind != kKIQueryKindCoalescing;
    if (own) ctx->startBatch(batch, n);
    const uint32_t groupMask = (ctx->index->options & kKIOptionLegacy) ? 15 : 31;
    for (size_t i = 0; i < n && ki_querypipe_is_valid(ctx->pipe); ++i) {
        if (ctx->kind == kKIQueryKindCoalescing) continue;
        batch->add_oid(ids[i]);
        if (gathers) QVPlistBytesAddNull(batch->plist);
        if (counts_one(ctx) || (counts_groups(ctx) && (ctx->options & 0x80))) {
            ctx->record.counters[1].fetch_add(1);
        } else if (counts_groups(ctx)) {
            const uint32_t g = groupBytes ? (groupBytes[i] & groupMask) : 0;
            if (g + 1 >= 20) continue;
            for (size_t k = 0; lifted && k < ctx->lifted.size(); ++k)
                if (lifted[k] && lifted[k][i]) ctx->lifted[k]->counters[g + 1].fetch_add(1);
            ctx->record.counters[g + 1].fetch_add(1);
        }
    }
    if (own) batch->end();
    kiLogInfo(LOG_QUERY, "Read/evaluated %ld dbos in %f seconds!", long(n), now() - t);
}

void KISearchCtx_METADATA::readSDBForOids(KISearchCtx_METADATA *ctx, const oid_t *ids,
                                          const uint8_t *groupBytes, const uint8_t *const *lifted,
                                          size_t n, const uint8_t *checkBytes,
                                          PartialQueryResults *batch, bool started) {
    const double t = now();
    datastore_info *store = ctx->index->store;
    (void)batch->attributeIdVector(store);
    const bool own = !started && ctx->kind != kKIQueryKindCoalescing;
    if (own) ctx->startBatch(batch, n);
    const bool wanted = ki_wants_match_info(batch);
    // No option 0x1 ("every id in the first map"): the group bytes, when there are any, say which
    // map each id is in, and without them both maps are searched; the option lost every object
    // kept in the second map.
    int flags = 0;
    if (wanted) flags |= 0x2;
    db_obj_iter *it = db_obj_iter_create(store, n, ids, groupBytes, flags);
    if (ctx->query) kiquery_addsdbiterators(ctx->query, 1);
    kiLogInfo(LOG_QUERY, "Created iterator for %ld oids in %f seconds!", long(n), now() - t);
    if (!it) {
        if (own) batch->end();
        return;
    }
    Reading r{};
    r.ctx = ctx;
    r.iterator = it;
    r.store = store;
    r.groups = groupBytes;
    r.lifted = lifted;
    r.checks = checkBytes;
    r.n = n;
    r.batch = batch;
    r.groupMask = (ctx->index->options & kKIOptionLegacy) ? 15 : 31;
    r.evaluateAll = wanted;
    r.hasSecondary = ctx->record.secondaryTree != nullptr;
    r.checkQueue = ki_dispatch_queue_create("Query result check queue", 1);
    r.packQueue = ki_dispatch_queue_create("Query result pack queue", 1);
    r.inFlight = ki_dispatch_semaphore_create(kChunksInFlight);
    if (!ctx->record.sdbTree) ctx->record.sdbTree = compileToSDBQuery(ctx->primary, nullptr);
    r.credential = ctx->user && ki::user_ctx_credential(ctx->user, &r.cred);
    const bool assumed = assume(r);
    if (r.credential && !assumed) kiLogError(LOG_QUERY, "credential not assumed for reading");

    const size_t chunkEntries = std::max<size_t>(1, ki::testing::metadata_chunk_entries);
    uint64_t pages = 0, objects = 0;
    auto *chunk = new Chunk;
    chunk->reading = &r;
    chunk->entries.reserve(chunkEntries);
    bool onPage = false;
    // A dispatched chunk holds objects of the current page without owning it.
    bool pageLent = false;
    oid_t last = 0;
    bool haveLast = false;
    size_t position = 0;
    auto leave_page = [&]() {
        if (!chunk->entries.empty() || pageLent) {
            KI_CHECK("KISearchCtx_METADATA", !chunk->page, "!page");
            if (!db_obj_iter_steal_page(it, &chunk->page, &chunk->pageIndex)) {
                chunk->page = nullptr;
                chunk->pageIndex = db_pgnum_t(-1);
            }
            dispatch(r, chunk);
            chunk = new Chunk;
            chunk->reading = &r;
            chunk->entries.reserve(chunkEntries);
        }
        pageLent = false;
        onPage = false;
    };
    while (ki_querypipe_is_valid(ctx->pipe)) {
        db_obj *obj = nullptr;
        if (!onPage) {
            obj = db_obj_iter_next(it, &position, false);
            ++pages;
            if (obj) {
                ++objects;
                onPage = true;
            }
        } else {
            obj = db_obj_iter_next_same_page(it, &position);
            if (!obj) {
                leave_page();
                if (position >= n) break;
                continue;
            }
            ++objects;
        }
        if (!obj) {
            if (position >= n) break;
            continue;  // that id has no object
        }
        if (chunk->entries.size() == chunkEntries) {
            dispatch(r, chunk);
            pageLent = true;
            chunk = new Chunk;
            chunk->reading = &r;
            chunk->entries.reserve(chunkEntries);
        }
        const uint8_t g = groupBytes ? groupBytes[position] : 0;
        if (groupBytes && (ctx->fullGroupMask & (uint64_t(1) << (g & 31)))) {
            db_obj_iter_release_dbo(it, obj);
        } else if (haveLast && obj->oid == last) {
            if (gDuplicateReports.fetch_sub(1) > 0)
                kiLogInfo(LOG_QUERY, "duplicate oid 0x%llx", (unsigned long long)obj->oid);
            db_obj_iter_release_dbo(it, obj);
        } else {
            chunk->entries.push_back(WorkEntry{obj, position, 0});
            last = obj->oid;
            haveLast = true;
        }
    }
    if (onPage) leave_page();
    if (!chunk->entries.empty()) {
        dispatch(r, chunk);
        chunk = nullptr;
    }
    ki_dispatch_sync_f(r.checkQueue, nullptr, noop);
    ki_dispatch_sync_f(r.packQueue, nullptr, noop);
    ki_dispatch_release(r.checkQueue);
    ki_dispatch_release(r.packQueue);
    ki_dispatch_release(r.inFlight);
    db_obj_iter_suspend(it);
    if (chunk) {
        for (WorkEntry &e : chunk->entries)
            if (e.object) db_obj_iter_release_dbo(it, e.object);
        delete chunk;
    }
    if (ctx->query) {
        kiquery_addsdbpages(ctx->query, pages);
        kiquery_addsdbobjects(ctx->query, objects);
    }
    kiLogInfo(LOG_QUERY, "Read/evaluated %ld dbos in %f seconds!", long(objects), now() - t);
    restore(assumed, r);
    if (own) batch->end();
    db_obj_iter_release(it);
}
