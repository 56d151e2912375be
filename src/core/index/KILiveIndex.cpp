// Live content indexes: new ones for transactions, scans and frozen indexes, the move of the live
// set into the sync set, and the compare-and-swap installs every list change goes through.
#include "core/index/KILiveIndex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KIMerge.h"

namespace {

// Builds and replaces the two lists of content indexes an index works with, live and sync. A
// replacement starts as a copy of the current list, is edited in private and goes in with one
// compare-and-swap, after which the old list is given up for freeing. New content indexes pass
// through ki_ci_create, which adopts them before they join a list. Where a new live index succeeds
// another, the older one is frozen after its successor exists, so a failed creation leaves the
// live set writable. The two transaction helpers near the end edit the caller's list in place and
// install nothing.
int mark_dirty(void *context) {
    auto *entry = static_cast<std::pair<KIRef, void *> *>(context);
    return ki_set_obj_state(entry->first, entry->second, kKIIndexStateDirty);
}

void free_list(void *list) { ContentIndexListFree(static_cast<ContentIndexList *>(list)); }

// Puts the position into a file name prefix: "live.%d." with 3 gives "live.3.". The result has to
// fit 63 characters, as snprintf cuts off the rest.
std::string prefix_of(const char *pattern, uint32_t position) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, pattern, int(position));
    return buffer;
}

TSStringRef make_string(const char *text) {
    return TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
}

// A negative current index means the list has none, which passes; otherwise the position must lie
// inside the list and name a content index that still takes updates.
void check_current_writable(const ContentIndexList *list, const char *which) {
    if (!list || list->writable < 0) return;
    KI_ASSERT(
        uint32_t(list->writable) < list->count && ContentIndexWritable(list->items[list->writable]),
        "Expected current index to be writable. {%u of %u}. %s", unsigned(list->writable),
        unsigned(list->count), which);
}

}  // namespace

// The two bits are independent: an index with neither option set and made by this generation gets
// 64 + 16 = 80.
uint32_t ki_ci_create_flags(KIRef index) {
    uint32_t flags = 0;
    if (!(index->options & (kKIOptionLegacy | kKIOptionLongCrashWindow))) flags |= 64;
    if (index->has_flag(kKIFlagThisGeneration)) flags |= 16;
    return flags;
}

void ki_ci_adopt(KIRef index, ContentIndexRef ci) {
    void *context;
    {
        KIMutexLock lock(index->dirtyContextLock);
        // The callback is given the address of this element and mark_dirty reads it later, so the
        // container must not move its elements as it grows, and an element must outlive its
        // content index's callback.
        index->dirtyContexts.emplace_back(index, static_cast<void *>(ci));
        context = &index->dirtyContexts.back();
    }
    ContentIndexSetDirtyCallback(ci, mark_dirty, context);
    ContentIndexSetState(ci, kKIIndexStateClean);
}

ContentIndexRef ki_ci_create(KIRef index, const char *prefix, uint64_t base, uint32_t transaction,
                             bool live) {
    TSStringRef name = make_string(prefix);
    ContentIndexRef ci =
        ContentIndexCreateNew(index->dirFd, name, base, transaction, ki_ci_create_flags(index),
                              live, index->metaInfo.version);
    TSRelease(name);
    // A failed creation skips adoption and passes NULL on, so callers have to test the result
    // before use.
    if (ci) ki_ci_adopt(index, ci);
    return ci;
}

ContentIndexList *ki_list_load(ContentIndexList **place) {
    return std::atomic_ref<ContentIndexList *>(*place).load(std::memory_order_acquire);
}

ContentIndexList *ki_list_copy(const ContentIndexList *list) {
    ContentIndexList *copy = ContentIndexListClone(list);
    // Position 0 is a valid current index, so a list made from nothing needs -1 to say that it has
    // none.
    if (copy && !list) copy->writable = -1;
    return copy;
}

bool ki_swapIndexSet(KIRef index, ContentIndexList *old, ContentIndexList *list,
                     ContentIndexList **place, bool save) {
    // A failed exchange overwrites its expected argument with the pointer it found; the local
    // variable takes that write. On failure nothing has been saved or freed, and the caller still
    // owns list.
    ContentIndexList *expected = old;
    if (!std::atomic_ref<ContentIndexList *>(*place).compare_exchange_strong(
            expected, list, std::memory_order_acq_rel))
        return false;
    // Saved after the exchange, so the state record is written with the new list in place. The
    // result is ignored: a failed write does not undo the install.
    if (save) (void)ki_write_index_state(index, true, false);
    ki_cleanup(index, old);
    index->setGeneration.fetch_add(1);
    return true;
}

bool replaceIndexSet(KIRef index, ContentIndexList **place, ContentIndexList *old,
                     ContentIndexList *list) {
    // Ownership of list passes to this function either way, so after false the caller must not
    // touch it again and has to start over from a fresh load and copy.
    if (ki_swapIndexSet(index, old, list, place, true)) return true;
    ContentIndexListFree(list);
    return false;
}

void ki_cleanup(KIRef index, ContentIndexList *list) {
    // The first install into an empty place has no old list, and it ends here.
    if (!list) return;
    ki_collector *collector = ki_create_collector(free_list, list);
    if (!collector) return free_list(list);
    // The bound is inclusive, so the passive helper's queue is asked too; slots without a queue
    // are skipped.
    for (int slot = 0; slot <= kKIQueueHelperPassive; ++slot)
        if (ki_workqueue *q = index->workqueues.queues[slot])
            ki_enqueue_cleanup_if_busy(q, collector);
    // Comes last, after the busy queues have been given the collector, so that the list is not
    // given up before they are counted in.
    ki_collect(collector);
}

uint32_t FindIndexes(uint32_t id, const ContentIndexList *list) {
    // Id 0 and a match in first place both give 0. A miss gives the count, so a list of three
    // without the id returns 3, and callers must compare with the count before indexing.
    if (id == 0) return 0;
    const uint32_t n = list ? list->count : 0;
    for (uint32_t i = 0; i < n; ++i)
        if (list->items[i] && ContentIndexGetId(list->items[i]) == id) return i;
    return n;
}

ContentIndexRef new_live_index(KIRef index, bool cleanUp, uint64_t lowest) {
    int saved = -1;
    // Works inside the index's directory; each exit after this point has to restore the saved one
    // through resetDir.
    if (!setDir(index->dirFd, &saved)) return nullptr;
    ContentIndexList *old = ki_list_load(&index->liveSet);
    const uint32_t n = old ? old->count : 0;
    ContentIndexRef previous = n ? old->items[n - 1] : nullptr;
    ContentIndexRef from = previous;
    if (!from && index->syncSet && index->syncSet->count)
        from = index->syncSet->items[index->syncSet->count - 1];
    // The base is the larger of the newest document id and lowest: 5000 and 6000 give 6000, 5000
    // and 0 give 5000. With no content index in either list it is lowest itself, and the
    // transaction starts at 1.
    uint64_t first = from ? ContentIndexMaxDocId(from) : 0;
    if (lowest > first) first = lowest;
    const uint32_t transaction = from ? ContentIndexGetTransactionId(from) : 1;
    const std::string prefix = prefix_of("live.%d.", n);
    ContentIndexRef made = ki_ci_create(index, prefix.c_str(), first, transaction, true);
    if (!made) {
        kiLogError(LOG_GENERAL, "Couldn't create live store at %s.", prefix.c_str());
        resetDir(saved);
        return nullptr;
    }
    // The emergency setting follows the live set's newest index, so it is carried over to the
    // successor.
    if (previous) ContentIndexSetEmergency(made, ContentIndexGetEmergency(previous));
    ContentIndexList *copy = ki_list_copy(old);
    KI_ASSERT(copy, "indexSet");
    ContentIndexListAppend(copy, made);
    copy->writable = int32_t(copy->count - 1);
    ContentIndexList *expected = old;
    // The thread that could change this list must be suspended while this runs; a lost exchange is
    // therefore treated as a broken precondition and not retried.
    KI_ASSERT(std::atomic_ref<ContentIndexList *>(index->liveSet)
                  .compare_exchange_strong(expected, copy, std::memory_order_acq_rel),
              "OSAtomicCompareAndSwapPtrBarrier(oldIndexSet,indexSet,(void* volatile*)indexSetPtr)",
              "This should be impossible; this thread is supposed to be  suspended when the other "
              "thread changes index sets.");
    (void)ki_write_index_state(index, true, false);
    if (cleanUp) {
        ki_cleanup(index, old);
        index->setGeneration.fetch_add(1);
    } else {
        // Freed without waiting for the work queues, so a caller passing cleanUp as false must
        // know that no reader still holds the old list.
        ContentIndexListFree(old);
    }
    if (previous) {
        // Frozen after the new list is installed, so the live set has a writable successor before
        // the old one stops taking updates.
        ContentIndexDisableUpdates(previous);
        check_current_writable(copy, "live");
    }
    resetDir(saved);
    return previous ? previous : made;
}

bool transfer_live_indexes(KIRef index) {
    for (int slot = kKISchedFlush; slot <= kKISchedFastIndexQuery; ++slot)
        ki_suspend_scheduler(index, slot);
    const bool ok = ki_move_live_set(index);
    // The flush slot is left out of this loop and stays suspended through the merge below. It is
    // resumed on success and failure alike, so suspends and resumes balance.
    for (int slot = kKISchedFastIndexQuery; slot >= kKISchedSetAttributes; --slot)
        ki_resume_scheduler(index, slot);
    if (ok) ki_merge_sync(index);
    ki_resume_scheduler(index, kKISchedFlush);
    return ok;
}

bool ki_move_live_set(KIRef index) {
    ContentIndexList *oldLive = ki_list_load(&index->liveSet);
    ContentIndexList *oldSync = ki_list_load(&index->syncSet);
    ContentIndexList *live = ki_list_copy(oldLive);
    ContentIndexList *sync = ki_list_copy(oldSync);
    // The move needs a live set with something in it and a sync set without a current index. All
    // live indexes but the newest must already be frozen; the newest is frozen further down.
    bool ok = live && sync && live->count > 0 && sync->writable < 0;
    for (uint32_t i = 0; ok && i + 1 < live->count; ++i)
        ok = live->items[i] && !ContentIndexWritable(live->items[i]);
    ContentIndexRef made = nullptr;
    if (ok) {
        ContentIndexRef newest = live->items[live->count - 1];
        // Named "tmp." because "live.0." may still belong to an index being moved. The base leaves
        // a gap: a newest document id of 5000 gives 6025.
        made = ki_ci_create(index, "tmp.", ContentIndexMaxDocId(newest) + 1025,
                            ContentIndexGetTransactionId(newest), true);
        ok = made != nullptr;
        // Done once the successor exists; if creation failed, the newest index keeps taking
        // updates and the installed lists stay as they were.
        if (ok && ContentIndexWritable(newest)) ContentIndexDisableUpdates(newest);
    }
    if (!ok) {
        ContentIndexListFree(live);
        ContentIndexListFree(sync);
    } else {
        KI_ASSERT(sync->writable < 0, "indexSet2->currentIndex==~0");
        for (uint32_t i = 0; i < live->count; ++i) {
            ContentIndexRef moved = live->items[i];
            // The prefix is the position the index is about to take: with two in the sync set,
            // three live ones become "2.", "3." and "4.".
            const std::string prefix = prefix_of("%u.", sync->count);
            (void)ContentIndexChangePrefix(moved, prefix.c_str());
            // The append must not make a moved index current, so the value is put back afterwards.
            const int32_t keep = sync->writable;
            ContentIndexListAppend(sync, moved);
            sync->writable = keep;
            KI_ASSERT(!ContentIndexWritable(sync->items[sync->count - 1]),
                      "!ContentIndexWritable(indexSet2->index[i])");
        }
        (void)ContentIndexChangePrefix(made, "live.0.");
        // The sync set goes in first, so between the two installs a reader may meet the moved
        // indexes in both lists but never in neither. The state record is saved with the second
        // install, when both lists are final.
        KI_ASSERT(ki_swapIndexSet(index, oldSync, sync, &index->syncSet, false),
                  "ki_swapIndexSet(ref,oldIndexSet2,indexSet2,&ref->syncSet,0)");
        // The moved indexes now belong to the sync list, so the live copy is emptied and reused
        // for the successor alone.
        std::memset(live->items, 0, sizeof(ContentIndexRef) * live->capacity);
        live->items[0] = made;
        live->count = 1;
        live->writable = 0;
        KI_ASSERT(ki_swapIndexSet(index, oldLive, live, &index->liveSet, true),
                  "ki_swapIndexSet(ref,oldIndexSet1,indexSet1,&ref->liveSet,1)");
        // Needs the new lists in place: the live counts drop to at most 1, while the scan counts
        // are not raised for the indexes just added.
        ki_clamp_meta_counts(index);
        index->deferringUpdates.store(true);
        _CreateDeferQueue(index, sync, 0, sync->count);
    }
    return ok;
}

int prepareForTransaction(KIRef index, ContentIndexList *list, int64_t scanCount,
                          int32_t transaction) {
    // The list must not be null. With a newest document id of 5000 and a scan count of 200 the new
    // base is 5000 + 200 + 1025 = 6225. On failure the list is unchanged.
    const uint32_t n = list->count;
    const uint64_t top = n ? ContentIndexMaxDocId(list->items[n - 1]) : 0;
    const std::string prefix = prefix_of("live.%d.", n);
    ContentIndexRef made = ki_ci_create(index, prefix.c_str(), top + uint64_t(scanCount) + 1025,
                                        uint32_t(transaction), true);
    if (!made) {
        kiLogError(LOG_GENERAL, "Could not create new live index %s", prefix.c_str());
        return -1;
    }
    kiLogError(LOG_GENERAL, "Prepare for transaction %d", transaction);
    const int32_t keep = list->writable;
    ContentIndexListAppend(list, made);
    // An existing current index stays current; a list without one keeps whatever the append set.
    if (keep >= 0) list->writable = keep;
    return 0;
}

void disableWritingForAllButLastOfRunsOfTransaction(ContentIndexList *list) {
    if (!list) return;
    // Compares neighbours only. Three writable indexes of transactions 7, 7 and 8 end with the
    // first frozen, the other two writable and position 1 current. A missing entry breaks a run.
    for (uint32_t i = 0; i + 1 < list->count; ++i) {
        ContentIndexRef a = list->items[i], b = list->items[i + 1];
        if (!a || !b || !ContentIndexWritable(a)) continue;
        if (ContentIndexGetTransactionId(a) != ContentIndexGetTransactionId(b)) continue;
        kiLogInfo(LOG_GENERAL, "Disable updates for index in transaction %d",
                  int(ContentIndexGetTransactionId(a)));
        ContentIndexDisableUpdates(a);
    }
    list->writable = -1;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->items[i] && ContentIndexWritable(list->items[i])) {
            list->writable = int32_t(i);
            break;
        }
}

// The lists' real counts win over the recorded ones; a difference is logged and then overwritten.
// This changes the structure in memory and does not sync it to its file.
void updateMetaInfoForState(CIMetaInfo *info, uint32_t scanCount, uint32_t liveCount) {
    if (info->cleanScanCount != scanCount)
        kiLogWarning(LOG_STATE, "clean scan count mis-match expected:%d got %d", int(scanCount),
                     int(info->cleanScanCount));
    if (info->shadowScanCount != scanCount)
        kiLogWarning(LOG_STATE, "shadow scan count mis-match expected:%d got %d", int(scanCount),
                     int(info->shadowScanCount));
    if (info->cleanLiveCount != liveCount)
        kiLogWarning(LOG_STATE, "clean live count mis-match expected:%d got %d", int(liveCount),
                     int(info->cleanLiveCount));
    if (info->shadowLiveCount != liveCount)
        kiLogWarning(LOG_STATE, "shadow live count mis-match expected:%d got %d", int(liveCount),
                     int(info->shadowLiveCount));
    info->cleanScanCount = info->shadowScanCount = scanCount;
    info->cleanLiveCount = info->shadowLiveCount = liveCount;
}

void ki_clamp_meta_counts(KIRef index) {
    CIMetaInfo &m = index->metaInfo;
    const uint32_t scan = index->syncSet ? index->syncSet->count : 0;
    const uint32_t live = index->liveSet ? index->liveSet->count : 0;
    // Counts are lowered, never raised: 5 against a list of 3 becomes 3, while 2 stays 2. A
    // missing list counts as 0.
    m.cleanScanCount = std::min(m.cleanScanCount, scan);
    m.shadowScanCount = std::min(m.shadowScanCount, scan);
    m.cleanLiveCount = std::min(m.cleanLiveCount, live);
    m.shadowLiveCount = std::min(m.shadowLiveCount, live);
    if (!m.readOnly && m.file) (void)CIMetaInfoSync(&m);
}
