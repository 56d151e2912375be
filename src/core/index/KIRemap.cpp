// Document-id remapping: the rewrite of stored document ids, the retirement of a finished
// remapping and the resume at open. Lock order: the store's exclusive lock (db_perform_callback),
// then schlock, then remappingLock.
#include "core/index/KIRemap.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "core/index/KICISelect.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "store/DBCommon.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

namespace ki::testing {
std::atomic<int> gRemapUpdateError{0};
}

namespace {

struct RemapUpdate {
    uint64_t barrier;
    ContentIndexRemappingRef remapping;
    bool stored = false;
};

// The barrier moves past the pair only once its object is stored.
void remap_update_callback(db_obj *, void *context, int result) {
    auto *u = static_cast<RemapUpdate *>(context);
    if (result != 0) return;
    ContentIndexRemappingSetBarrier(u->remapping, u->barrier);
    u->stored = true;
}

void free_ctx(ki_remap_ctx *c) {
    if (!c) return;
    if (c->remapping) TSRelease(c->remapping);
    delete c;
}

// The stored id already names this object in a content index of the lists: it was rewritten
// before (a resumed run, or a remapping taken up twice) and is left as it is.
bool stored_id_current(KIRef index, const db_obj *object) {
    ContentIndex *holder = ki_indexForDocId(index, object->docId);
    return holder && ContentIndexGetOIDForDocId(reinterpret_cast<ContentIndexRef>(holder),
                                                object->docId) == object->oid;
}

// The numbers of the "remapping%ld" files in the directory.
std::vector<int64_t> remapping_files(int dirFd) {
    std::vector<int64_t> out;
    DIR *d = open_listing(dirFd);
    if (!d) return out;
    static const char kName[] = "remapping";
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, kName, sizeof kName - 1) != 0) continue;
        const char *digits = e->d_name + sizeof kName - 1;
        char *end = nullptr;
        const long long n = std::strtoll(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || !end || *end || n < 0) continue;
        if (std::to_string(n) != digits) continue;  // "remapping%ld" prints no leading zero
        out.push_back(int64_t(n));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The merged index of the remapping is in the lists: one index starts at its base and no source
// but the first (whose base the merged index took over) is left.
bool merge_installed(KIRef index, ContentIndexRemappingRef r) {
    const DocIDRemappingContext *ctx = r->context;
    if (!ctx || ctx->count < 2) return false;
    bool merged = false;
    for (ContentIndexList *l : {ki_list_load(&index->syncSet), ki_list_load(&index->liveSet)})
        for (uint32_t i = 0; l && i < l->count; ++i) {
            if (!l->items[i]) continue;
            const uint64_t base = ContentIndexBaseDocId(l->items[i]);
            if (base == r->base) merged = true;
            for (int64_t e = 1; e < ctx->count; ++e)
                if (ctx->entries[e].first == base) return false;
        }
    return merged;
}

// Remapping files the metadata does not name. A vacuum merge stopped between its install and the
// sync that records the remapping leaves one whose merged index is in place: it is taken up from
// its start (the rewrite skips ids rewritten already). Any other is left from a merge that never
// installed, or from a retired remapping whose file outlived the sync, and is deleted.
void take_up_unnamed(KIRef index, std::vector<ContentIndexRemappingRef> *decoded,
                     int64_t *highest) {
    for (int64_t number : remapping_files(index->dirFd)) {
        *highest = std::max(*highest, number + 1);
        bool named = false;
        for (ContentIndexRemappingRef r : *decoded) named = named || int64_t(r->number) == number;
        if (named) continue;
        const int32_t barrier = 0;
        const TSIndex n = TSIndex(number);
        TSNumberRef values[2] = {TSNumberCreate(nullptr, kTSNumberSInt32Type, &barrier),
                                 TSNumberCreate(nullptr, kTSNumberTSIndexType, &n)};
        const void *keys[2] = {TSSTR("kIndexRemappingBarrier"), TSSTR("kIndexRemappingIndex")};
        TSDictionaryRef meta =
            values[0] && values[1]
                ? TSDictionaryCreate(nullptr, keys, reinterpret_cast<const void **>(values), 2,
                                     &kTSTypeDictionaryKeyCallBacks,
                                     &kTSTypeDictionaryValueCallBacks)
                : nullptr;
        TSRelease(values[0]);
        TSRelease(values[1]);
        ContentIndexRemappingRef r = meta ? CIDecodeRemappingMetadata(meta, index->dirFd) : nullptr;
        if (meta) TSRelease(meta);
        if (r && merge_installed(index, r)) {
            kiLogInfo(LOG_GENERAL, "taking up remapping%ld", long(number));
            decoded->push_back(r);
            continue;
        }
        if (r) TSRelease(r);
        if (index->options & kKIOptionReadOnly) continue;
        char name[64];
        snprintf(name, sizeof name, "remapping%ld", long(number));
        kiLogInfo(LOG_GENERAL, "unlink (%s)", name);
        if (unlinkat(index->dirFd, name, 0) == 0) ki_count_index_write();
    }
}

int update_object(datastore_info *store, db_obj *object, RemapUpdate *u) {
    if (int injected = ki::testing::gRemapUpdateError.load()) return injected;
    return db_update_obj_callback(store, object, 0, remap_update_callback, u);
}

}  // namespace

ki_remap_ctx *ki_remap_ctx_create(KIRef index, ContentIndexRef contentIndex,
                                  ContentIndexRemappingRef remapping) {
    auto *c = new (std::nothrow) ki_remap_ctx{index, contentIndex, remapping};
    if (c && remapping) TSRetain(remapping);
    return c;
}

int ki_removeRemapping(void *context) {
    auto *c = static_cast<ki_remap_ctx *>(context);
    KIRef index = c->index;
    bool found = false;
    {
        KIMutexLock lock(index->remappingLock);
        auto &v = index->remappings;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == c->remapping) {
                v.erase(it);
                found = true;
                break;
            }
    }
    if (!found) return -1;
    // The decoded list's reference moves to the exhausted list.
    KIMutexLock lk(schlock);
    if (!index->exhaustedRemappings)
        index->exhaustedRemappings = new std::vector<ContentIndexRemappingRef>;
    index->exhaustedRemappings->push_back(c->remapping);
    return 0;
}

void ki_remapForIndex(void *context, Boolean canceled) {
    auto *c = static_cast<ki_remap_ctx *>(context);
    KIRef index = c->index;
    int saved = -1;
    if (canceled || !index->store || !setDir(index->dirFd, &saved)) return free_ctx(c);
    datastore_info *store = index->store;
    bool stopped = false;
    uint64_t old = 0;
    for (uint64_t fresh; (fresh = ContentIndexRemappingNextDocId(c->remapping, &old)) != 0;) {
        if (fresh == old) {
            ContentIndexRemappingSetBarrier(c->remapping, old + 1);
            continue;
        }
        const uint64_t oid =
            c->contentIndex ? ContentIndexGetOIDForDocId(c->contentIndex, fresh) : 0;
        if (ki_canceled(index->cancel)) {
            kiLogInfo(LOG_GENERAL, "remapping canceled");
            stopped = true;
            break;
        }
        db_obj *object = nullptr;
        if (oid == 0 || db_get_obj(store, oid, &object) != 0 || !object) {
            ContentIndexRemappingSetBarrier(c->remapping, old + 1);
            continue;
        }
        if (object->docId == old && !stored_id_current(index, object)) {
            object->docId = fresh;
            RemapUpdate u{old + 1, c->remapping};
            const int err = update_object(store, object, &u);
            if (err || !u.stored) {
                // The barrier stays before this pair: retiring now would leave the object with a
                // document id no content index holds. The next run resumes here.
                kiLogError(LOG_SDB, "Updating item for remap failed with error %d", err);
                db_release_obj(object);
                stopped = true;
                break;
            }
            if (auto f = ki::testing::gMergeStep.load()) f("rewrite");
        } else {
            ContentIndexRemappingSetBarrier(c->remapping, old + 1);
        }
        db_release_obj(object);
    }
    if (!stopped && !ki_canceled(index->cancel)) {
        (void)db_perform_callback(store, ki_removeRemapping, c);
        db_shrink_cache(store);
        if (ki_workqueue *flush = index->workqueues.queues[kKIQueueFlush]) {
            if (ki_sync_ctx *request = ki_sync_request_create(index)) {
                request->force = true;
                ki_sync_detach_journals(request);
                ki_enqueue_work(flush, syncIndex, request);
            }
        }
    }
    resetDir(saved);
    free_ctx(c);
}

void ki_resume_remappings(KIRef index) {
    if (!index->store) return;
    TSTypeRef data = ki_copy_property(index, TSSTR("kIndexRemappingData"));
    if (data && TSGetTypeID(data) != TSDictionaryGetTypeID()) {
        kiLogError(LOG_GENERAL, "kIndexRemappingData is no dictionary");
        TSRelease(data);
        data = nullptr;
    }
    auto dict = static_cast<TSDictionaryRef>(data);
    TSTypeRef number = dict ? TSDictionaryGetValue(dict, TSSTR("kIndexRemappingIndex")) : nullptr;
    TSTypeRef list = dict ? TSDictionaryGetValue(dict, TSSTR("kIndexRemappings")) : nullptr;
    std::vector<ContentIndexRemappingRef> decoded;
    if (list && TSGetTypeID(list) == TSArrayGetTypeID()) {
        auto array = static_cast<TSArrayRef>(list);
        for (TSIndex i = 0, n = TSArrayGetCount(array); i < n; ++i) {
            TSTypeRef meta = TSArrayGetValueAtIndex(array, i);
            if (!meta || TSGetTypeID(meta) != TSDictionaryGetTypeID()) continue;
            if (ContentIndexRemappingRef r =
                    CIDecodeRemappingMetadata(static_cast<TSDictionaryRef>(meta), index->dirFd))
                decoded.push_back(r);
        }
    }
    int64_t value = 0;
    if (number && TSGetTypeID(number) == TSNumberGetTypeID() &&
        !TSNumberGetValue(static_cast<TSNumberRef>(number), kTSNumberSInt64Type, &value))
        value = 0;
    int64_t highest = value;
    take_up_unnamed(index, &decoded, &highest);
    {
        KIMutexLock lock(index->remappingLock);
        // A taken-up file's number stays taken.
        if (number || highest > value) index->remappingIndex = highest;
        index->remappings.insert(index->remappings.end(), decoded.begin(), decoded.end());
    }
    if (data) TSRelease(data);
    ki_workqueue *compaction = index->workqueues.queues[kKIQueueCompaction];
    if ((index->options & kKIOptionReadOnly) || !compaction) return;
    const ki_content_index_ops &ops = ki_ci_ops();
    for (ContentIndexRemappingRef r : decoded) {
        uint64_t old = 0;
        const uint64_t doc = ContentIndexRemappingNextDocId(r, &old);
        ContentIndex *holder =
            doc ? ops.index_for_docid(index->syncSet, index->liveSet, doc) : nullptr;
        if (doc && !holder) {
            kiLogError(LOG_GENERAL, "failed assertion '%s'", "(!did) || remapping_context->index");
            continue;  // left decoded: reads still translate through it
        }
        if (!holder) continue;
        if (ki_remap_ctx *c =
                ki_remap_ctx_create(index, reinterpret_cast<ContentIndexRef>(holder), r))
            ki_enqueue_work(compaction, ki_remapForIndex, c);
    }
}

void ki_close_release_remappings(KIRef index) {
    std::vector<ContentIndexRemappingRef> decoded;
    {
        KIMutexLock lock(index->remappingLock);
        decoded.swap(index->remappings);
    }
    for (ContentIndexRemappingRef r : decoded) TSRelease(r);
    std::vector<ContentIndexRemappingRef> *exhausted;
    {
        KIMutexLock lk(schlock);
        exhausted = index->exhaustedRemappings;
        index->exhaustedRemappings = nullptr;
    }
    // The close has no directory once the shutdown closed it: the files wait for the next open.
    if (exhausted && index->dirFd < 0) {
        for (ContentIndexRemappingRef r : *exhausted) TSRelease(r);
        delete exhausted;
        return;
    }
    ki_sync_delete_exhausted(index, exhausted);
}
