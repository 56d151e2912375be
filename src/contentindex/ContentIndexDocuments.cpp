// Document tables ("indexIds", "indexGroups" and the groups' page map), document updates, and the
// fault-guard callbacks that claim the index's mappings.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInternal.h"

namespace {

bool once(std::atomic<bool> &flag) { return !flag.exchange(true); }

// Bits of groupMap for the 16 KiB page of groups holding word slot.
void mark_group_page(ContentIndexPtr index, uint32_t slot) {
    if (!index->groupMap) return;
    const uint32_t page = slot / 4096;
    const uint32_t gslot = page / 8, bslot = page % 8;
    KI_ASSERT(4096ull * (gslot * 8 + bslot) <= slot, "4096*(gslot*8+bslot) <=slot");
    KI_ASSERT(4096ull * (gslot * 8 + bslot + 1) > slot, "4096*(gslot*8+bslot+1) >slot");
    __atomic_fetch_or(&index->groupMap[gslot], static_cast<uint8_t>(1u << bslot), __ATOMIC_RELAXED);
    KI_ASSERT(__atomic_load_n(&index->groupMap[gslot], __ATOMIC_RELAXED), "cindex->groupMap[gslot]");
}

}  // namespace

void index_setGroupCode(ContentIndexPtr index, uint32_t docId, uint32_t code) {
    const uint32_t slot = docId / 5, shift = (docId % 5) * 6;
    const uint32_t word = __atomic_load_n(&index->groups[slot], __ATOMIC_RELAXED);
    __atomic_store_n(&index->groups[slot], (word & ~(0x3Fu << shift)) | ((code & 0x3F) << shift),
                     __ATOMIC_RELAXED);
    mark_group_page(index, slot);
}

Boolean index_retryOutOfSpace(void *progressOutOfSpace) {
    const auto *p = static_cast<const CIProgressOutOfSpace *>(progressOutOfSpace);
    return p && p->progress && p->progress(p->context) == kProgressContinue;
}

int indexGrowDocumentPayloads(ContentIndexPtr index, ExpandNoSpaceCallback outOfSpace,
                              void *context) {
    if (!index->valid) return -1;
    const uint32_t oldCapacity = index->capacity;
    void *ids = index->oids;
    size_t newCapacity = 0;
    if (expandUnsafeMapNew(&ids, index->idsFile, oldCapacity, 8, &newCapacity, false, outOfSpace,
                           context) != 0 ||
        newCapacity > UINT32_MAX) {
        const int e = errno ? errno : -1;
        // The ids mapping is gone already; the groups one would otherwise stay mapped unowned.
        if (index->groups) munmap(index->groups, index_groupsBytes(oldCapacity));
        index->oids = nullptr;
        index->groups = nullptr;
        index_markInvalid(index);
        return e;
    }
    index->oids = static_cast<uint64_t *>(ids);
    index->idsNeedSync = 1;
    const uint64_t oldGroups = index_groupsBytes(oldCapacity);
    if (index->groups) {
        (void)msync(index->groups, oldGroups, MS_SYNC);
        munmap(index->groups, oldGroups);
        index->groups = nullptr;
    }
    void *groups = nullptr;
    if (expandMap(index->groupsFile, static_cast<off_t>(index_groupsBytes(newCapacity)), &groups,
                  false, outOfSpace, context) != 0 ||
        groups == MAP_FAILED) {
        const int e = errno ? errno : -1;
        munmap(index->oids, newCapacity * 8);
        index->oids = nullptr;
        index->groups = nullptr;
        index_markInvalid(index);
        return e;
    }
    index->groups = static_cast<uint32_t *>(groups);
    if (index->groupMap) {
        const uint64_t oldBytes = index_groupMapBytes(oldCapacity) + 1;
        const uint64_t newBytes = index_groupMapBytes(newCapacity) + 1;
        auto *map = static_cast<uint8_t *>(realloc(index->groupMap, newBytes));
        KI_ASSERT(map, "groupMap");
        if (newBytes > oldBytes) memset(map + oldBytes, 0, newBytes - oldBytes);
        index->groupMap = map;
    }
    index->capacity = static_cast<uint32_t>(newCapacity);
    return 0;
}

uint32_t indexCopyDeleteDocIds(ContentIndexPtr index, bool lock,
                               bit_vector **deleted) NO_THREAD_SAFETY_ANALYSIS {
    if (lock) {
        index->oidmutex.lock();
        index->oidLock.lock_shared();
    } else {
        KI_ASSERT(!index->oidmutex.try_lock() || (index->oidmutex.unlock(), false),
                  "pthread_mutex_trylock(&cindex->oidmutex)!=0");
    }
    auto *bv = new bit_vector{};
    KI_ASSERT(bv, "bv");
    const uint32_t bits = index->payloadCount > 128 ? index->payloadCount : 128;
    // Size the vector up front so that every later bit_vector_get is in range.
    bit_vector_set(bv, bits - 1);
    bit_vector_clear(bv);
    uint32_t count = 0;
    for (uint32_t d = 1; d < index->payloadCount; ++d) {
        if ((index_groupCode(index->groups, d) & 0x1F) == 0) {
            bit_vector_set(bv, d);
            ++count;
        }
    }
    if (lock) {
        index->oidLock.unlock_shared();
        index->oidmutex.unlock();
    }
    *deleted = bv;
    return count;
}

// ---- Document updates ----

namespace {

struct ChangeInfo {
    TSDictionaryRef newValue;
    TSDictionaryRef oldAttributes;
    TSMutableDictionaryRef added = nullptr;
    TSMutableDictionaryRef removed = nullptr;
    bool changed = false;
};

const void *field_key(uint32_t field) {
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(field));
}
uint32_t key_field(const void *key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}
bool is_null(const void *value) { return value == kTSNull; }
TSMutableDictionaryRef &on_demand(TSMutableDictionaryRef &d) {
    if (!d) d = TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    return d;
}

void attributeMergeInfoApplier(const void *key, const void *value, void *context) {
    auto *c = static_cast<ChangeInfo *>(context);
    const uint32_t field = key_field(key);
    const void *old = c->oldAttributes ? TSDictionaryGetValue(c->oldAttributes, key) : nullptr;
    if (!is_null(value)) {
        if (!old) {
            TSDictionarySetValue(on_demand(c->added), key, value);
            return;
        }
        uint32_t id = field;
        const bool equal = TSEqual(static_cast<TSTypeRef>(old), static_cast<TSTypeRef>(value));
        if (c->changed && !(field & 0x80000000u)) {
            if (equal) id |= 0x40000000u;
        } else if (equal) {
            return;
        }
        TSDictionarySetValue(on_demand(c->added), field_key(id), value);
        TSDictionarySetValue(on_demand(c->removed), field_key(id), old);
    } else if (old) {
        TSDictionarySetValue(on_demand(c->removed), key, old);
    }
}

void attributeMergeInfoRemoveApplier(const void *key, const void *value, void *context) {
    auto *c = static_cast<ChangeInfo *>(context);
    if (!TSDictionaryContainsKey(c->newValue, key))
        TSDictionarySetValue(on_demand(c->removed), key, value);
}

void attributeMergeInfoWildcardApplier(const void *key, const void *value, void *context) {
    auto *c = static_cast<ChangeInfo *>(context);
    const uint32_t field = key_field(key);
    if (!(field & 0x80000000u) && !TSDictionaryContainsKey(c->newValue, key))
        TSDictionarySetValue(on_demand(c->removed), field_key(field | 0x40000000u), value);
}

void mergeAttributesForNewEntryApplier(const void *key, const void *value, void *context) {
    auto *merged = static_cast<TSMutableDictionaryRef>(context);
    if (is_null(value))
        TSDictionaryRemoveValue(merged, key);
    else
        TSDictionarySetValue(merged, key, value);
}

struct ChangedScan {
    TSDictionaryRef oldAttributes;
    bool changed = false;
};
void changed_applier(const void *key, const void *value, void *context) {
    auto *s = static_cast<ChangedScan *>(context);
    if (key_field(key) & 0x80000000u) return;
    const void *old = s->oldAttributes ? TSDictionaryGetValue(s->oldAttributes, key) : nullptr;
    if (!is_null(value)) {
        if (!old || !TSEqual(static_cast<TSTypeRef>(old), static_cast<TSTypeRef>(value)))
            s->changed = true;
    } else if (old) {
        s->changed = true;
    }
}

bool is_dictionary(TSTypeRef value) {
    return value && TSGetTypeID(value) == TSDictionaryGetTypeID();
}

bool paths_equal(int a, const uint64_t *pa, int b, const uint64_t *pb) {
    return a == b && (a == 0 || memcmp(pa, pb, sizeof(uint64_t) * size_t(a)) == 0);
}

// The table locks, released by a caught fault through the clean-up stack. The entry's argument is
// the index, not this record: a caught fault unwinds the frame the record lives in before the
// clean-up runs. The entry exists exactly while the locks are held.
struct TableLocks {
    ContentIndexPtr index;
    int32_t slot = -1;
    bool held = false;
    static void release_index(void *argument) NO_THREAD_SAFETY_ANALYSIS {
        auto *index = static_cast<ContentIndexPtr>(argument);
        index->oidLock.unlock();
        index->oidmutex.unlock();
    }
    void lock() NO_THREAD_SAFETY_ANALYSIS {
        index->oidmutex.lock();
        index->oidLock.lock();
        held = true;
        slot = makeThreadId() == 0 ? CICleanUpThreadLoc() : -1;
        if (slot >= 0) CICleanUpPush(slot, release_index, index);
    }
    void unlock() NO_THREAD_SAFETY_ANALYSIS {
        if (!held) return;
        held = false;
        if (slot >= 0)
            CICleanUpPop(slot);  // runs the release
        else
            release_index(index);
    }
};

std::atomic<bool> sLoggedInvalidSet{false}, sLoggedReadOnly{false}, sLoggedDelete{false},
    sLoggedDeleteRO{false};
std::atomic<int> sBadMappingLogs{0};

}  // namespace

void (*gNewDocumentIdHook)(ContentIndexPtr index, uint32_t slot) = nullptr;

int setDocumentAttributes(ContentIndexPtr index, int newPathCount, const uint64_t *newPath,
                          int oldPathCount, const uint64_t *oldPath, uint64_t oid, uint8_t group,
                          TSDictionaryRef oldAttributes, TSTypeRef newValue,
                          TSDictionaryRef extraAttributes, uint64_t docId, uint64_t *newDocId,
                          uint32_t kind, CIProgressCallback progress, void *progressContext,
                          bool legacyTokenizer) {
    if (newDocId) *newDocId = 0;
    if (!index->valid) {
        if (once(sLoggedInvalidSet))
            kiLogError(LOG_CI, "trying to set to invalid index %s/%s", "", index->prefix);
        return -1;
    }
    if (index->openedReadOnly) {
        if (once(sLoggedReadOnly))
            kiLogError(LOG_CI, "trying to modify read only index %s/%s", "", index->prefix);
        return 1;
    }
    if (_indexProgress(index) != kProgressContinue) {
        kiLogDebug(LOG_CI, "setDocumentAttributes canceled");
        return kKICanceledError;
    }
    if (index->flags & (kIndexFlagUpdatesDisabled | kIndexFlagFrozen)) {
        kiLogError(LOG_CI, "trying to add to read only index");
        KI_ASSERT(false, "trying to add to read only index");
    }
    // Parent paths go to the forward directory store; without one the set records none (its
    // merge would refuse directories it cannot store).
    const bool keepPaths = index->forwardStore != nullptr;
    TableLocks locks{index};
    locks.lock();
    if (!indexMarkDirty(index)) {
        kiLogError(LOG_CI, "indexMarkDirty failed");
        locks.unlock();
        return ki::kErrInvalid;
    }
    if (!newValue && !(newPathCount && oldPathCount)) {
        if (index->_deltaSet) TermUpdateSetIncrementProcessedDocumentCount(index->_deltaSet, kind);
        locks.unlock();
        return 0;
    }
    int result = 0;
    const bool inRange = docId > index->base && docId < index->base + index->payloadCount;
    if (inRange) {
        const uint64_t stored = index->oids[docId - index->base];
        if (stored != 0 && stored != oid) {
            result = kCIBadDocIdMapping;
            if (sBadMappingLogs.fetch_add(1) < 10)
                kiLogError(LOG_CI,
                           "%s setDocumentAttributes error - bad oid/docid mapping oid: %lld, "
                           "docId: %d, old oid: %lld ",
                           index->prefix, (long long)oid, int(docId - index->base),
                           (long long)stored);
        }
    }
    const bool newIsDict = is_dictionary(newValue);
    const bool hasField0 =
        newIsDict && TSDictionaryContainsKey(static_cast<TSDictionaryRef>(newValue), field_key(0));
    bool newId;
    if (kind == 8)
        newId = false;
    else if (docId == 0)
        newId = true;
    else if (oldAttributes && newIsDict)
        newId = hasField0;
    else if (oldPathCount == 0 || paths_equal(newPathCount, newPath, oldPathCount, oldPath))
        newId = true;
    else
        newId = hasField0;
    if (result == kCIBadDocIdMapping) {
        // The id belongs to another object: no id is handed out, and nothing is filed, neither
        // under that id nor under the reserved id 0.
        locks.unlock();
        return result;
    }
    if (newId) {
        if (uint64_t(index->payloadCount) + 1 >= index->capacity) {
            CIProgressOutOfSpace retry{progress, progressContext};
            const int r = indexGrowDocumentPayloads(
                index, progress ? index_retryOutOfSpace : nullptr, &retry);
            if (r != 0) {
                locks.unlock();
                return r;
            }
        }
        uint32_t oldLocal = 0;
        if (inRange) {
            oldLocal = static_cast<uint32_t>(docId - index->base);
            index_setGroupCode(index, oldLocal, 0);
            KI_ASSERT(index_groupCode(index->groups, oldLocal) == 0, "group code cleared");
            __atomic_fetch_add(&index->deleteCount, 1u, __ATOMIC_RELAXED);
        }
        const uint32_t n = index->payloadCount;
        index->oids[n] = oid;
        index_setGroupCode(index, n, group & 0x3F);
        KI_ASSERT(index_groupCode(index->groups, n) == uint32_t(group & 0x3F), "group code set");
        // The set lock is held from handing out the id until its terms are in the live set, and
        // taken before the tables are let go: a flush that swaps sets under oidmutex then finds
        // the document either in the set it writes or not yet counted, never marked merged
        // while its terms go into the next set.
        _CISetLockRead(index);
        __atomic_store_n(&index->payloadCount, n + 1, __ATOMIC_RELEASE);
        locks.unlock();
        if (gNewDocumentIdHook) gNewDocumentIdHook(index, n);
        TSTypeRef complete = newValue;
        TSMutableDictionaryRef merged = nullptr;
        if (oldAttributes && newIsDict) {
            merged = TSDictionaryCreateMutableCopy(nullptr, 0, oldAttributes);
            TSDictionaryApplyFunction(static_cast<TSDictionaryRef>(newValue),
                                      mergeAttributesForNewEntryApplier, merged);
            complete = merged;
        }
        int r = 0;
        if (index->_deltaSet) {
            CITokenizer *tokenizer = CIRetainIndexingTokenizer(legacyTokenizer);
            r = TermUpdateSetAddDocumentInfo(index->_deltaSet, tokenizer, n, oldLocal, complete,
                                             merged ? nullptr : extraAttributes,
                                             keepPaths ? newPath : nullptr,
                                             keepPaths ? newPathCount : 0, kind);
            CIReleaseIndexingTokenizer(tokenizer, legacyTokenizer);
        }
        _CISetLockUnlock(index);
        if (merged) TSRelease(merged);
        (void)r;  // what could be inverted was; a refused term does not fail the document
        if (newDocId) *newDocId = index->base + n;
        return result;
    }
    locks.unlock();
    // Local id 0 is reserved: an in-place change without a document of this index files nothing.
    if (newValue && docId > index->base) {
        ChangeInfo change{newIsDict ? static_cast<TSDictionaryRef>(newValue) : nullptr,
                          oldAttributes};
        if (change.newValue) {
            ChangedScan scan{oldAttributes};
            TSDictionaryApplyFunction(change.newValue, changed_applier, &scan);
            change.changed = scan.changed;
            if (oldAttributes) {
                TSDictionaryApplyFunction(change.newValue, attributeMergeInfoApplier, &change);
                TSDictionaryApplyFunction(oldAttributes, attributeMergeInfoRemoveApplier, &change);
                if (change.changed)
                    TSDictionaryApplyFunction(oldAttributes, attributeMergeInfoWildcardApplier,
                                              &change);
            } else if (kind == 8) {
                change.added = TSDictionaryCreateMutableCopy(nullptr, 0, change.newValue);
            }
        }
        const bool samePath =
            oldPathCount == 0 || paths_equal(newPathCount, newPath, oldPathCount, oldPath);
        if (change.added || change.removed || (!samePath && keepPaths)) {
            const bool equalPaths =
                !keepPaths || paths_equal(newPathCount, newPath, oldPathCount, oldPath);
            _CISetLockRead(index);
            if (index->_deltaSet) {
                CITokenizer *tokenizer = CIRetainIndexingTokenizer(legacyTokenizer);
                (void)TermUpdateSetUpdateDocumentInfo(
                    index->_deltaSet, tokenizer, docId, change.added, change.removed, kind,
                    equalPaths ? nullptr : newPath, equalPaths ? 0 : newPathCount,
                    equalPaths ? nullptr : oldPath, equalPaths ? 0 : oldPathCount);
                CIReleaseIndexingTokenizer(tokenizer, legacyTokenizer);
            }
            _CISetLockUnlock(index);
        }
        if (change.added) TSRelease(change.added);
        if (change.removed) TSRelease(change.removed);
    }
    return result;
}

namespace {

// Shared by delete and reassign: the refusals, the locks and the range and oid checks; apply runs
// with the locks held once the stored oid matched.
template <class Apply>
bool with_document(ContentIndexPtr index, uint64_t docId, uint64_t oid, Apply &&apply) {
    if (!index->valid) {
        if (once(sLoggedDelete))
            kiLogError(LOG_CI, "trying to delete from invalid index %s/%s", "", index->prefix);
        return false;
    }
    if (index->openedReadOnly) {
        if (once(sLoggedDeleteRO))
            kiLogError(LOG_CI, "trying to modify read only index %s/%s", "", index->prefix);
        return false;
    }
    TableLocks locks{index};
    locks.lock();
    bool result = false;
    const uint64_t local = docId - index->base;
    if (docId < index->base || local >= index->payloadCount) {
        kiLogError(LOG_CI, "deleteDocument error - docId (%lld) >= max (%d) ", (long long)docId,
                   int(index->payloadCount));
    } else if (local != 0) {
        const uint64_t stored = index->oids[local];
        if (stored != oid) {
            if (stored) kiLogInfo(LOG_CI, "deleteDocument error: oid mismatch");
        } else if (indexMarkDirty(index)) {
            apply(static_cast<uint32_t>(local));
            result = true;
        }
    }
    locks.unlock();
    return result;
}

}  // namespace

bool deleteDocument(ContentIndexPtr index, uint64_t docId, uint64_t oid) {
    return with_document(index, docId, oid, [&](uint32_t local) {
        if (index_groupCode(index->groups, local) & 0x1F)
            __atomic_fetch_add(&index->deleteCount, 1u, __ATOMIC_RELAXED);
        index_setGroupCode(index, local, 0);
        if (index->payloadCount >= 10001 && uint64_t(index->deleteCount) * 4 > index->payloadCount)
            index->splitState |= 0x2;
    });
}

bool reassignDocument(ContentIndexPtr index, uint64_t docId, uint64_t oldOid, uint64_t newOid) {
    return with_document(index, docId, oldOid,
                         [&](uint32_t local) {
                             __atomic_store_n(&index->oids[local], newOid, __ATOMIC_RELAXED);
                         });
}

// ---- Fault guard ----

namespace {

bool in_range(uintptr_t address, const void *start, uint64_t length) {
    const auto s = reinterpret_cast<uintptr_t>(start);
    return start && address >= s && address - s < length;
}
bool in_window(uintptr_t address, const storage_t &storage) {
    return in_range(address, storage._window1.memory,
                    storage._window1.mappedEnd - storage._window1.mappedStart);
}

void _indexEnter(void *context) {
    auto *index = static_cast<ContentIndexPtr>(context);
    if (!index->crashLabel) return;
    char *text = ki::thread_activity_text(true);
    if (!text) return;
    // Runs on every guarded call: a bounded copy, not a formatted print.
    const size_t n = strnlen(index->crashLabel, ki::kActivityTextSize - 1);
    memcpy(text, index->crashLabel, n);
    text[n] = '\0';
}

void _indexExit(void *) {}

// The regions _indexMatchAddress knows, in match order, with the text of their log line.
const char *const kFaultRegionLines[] = {
    "Got exception on index docId array\n",
    "Got exception on index group array\n",
    "Got exception on bases\n",
    "Got exception on fat bases\n",
    "Got exception on flat\n",
    "Got exception on termsIds\n",
    "Got exception on position table\n",
};
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// 1 + the region the address lies in, 0 for none.
uint8_t fault_region(const ContentIndex *index, uintptr_t address) {
    if (in_range(address, index->oids, uint64_t(index->capacity) * 8)) return 1;
    if (in_range(address, index->groups, index_groupsBytes(index->capacity))) return 2;
    if (in_range(address, index->trie.bases.memory, index->trie.bases.size)) return 3;
    if (in_range(address, index->trie.baseFat, uint64_t(index->trie.fatCapacity) * 1028)) return 4;
    if (in_window(address, index->trie.flatStore)) return 5;
    if (in_window(address, index->postings.termIds.store)) return 6;
    if (in_window(address, index->positions.termIds.store)) return 7;
    return 0;
}

// Runs in the signal handler: compares addresses and records the region with a lock-free store;
// the clean-up, after the unwind, writes the log line.
bool _indexMatchAddress(void *context, uintptr_t address) {
    auto *index = static_cast<ContentIndexPtr>(context);
    const uint8_t region = fault_region(index, address);
    if (region) index->faultRegion.store(region, std::memory_order_relaxed);
    return region != 0;
}

void _indexEmergencyUnmap(void *context) {
    auto *index = static_cast<ContentIndexPtr>(context);
    const uint8_t region = index->faultRegion.exchange(0, std::memory_order_relaxed);
    if (region) kiLogDebug(LOG_CI, "%s", kFaultRegionLines[region - 1]);
    index_markInvalid(index);
}

}  // namespace

const CIExceptionCallbacks sIndexExceptionCallbacks = {_indexEnter, _indexExit, _indexMatchAddress,
                                                       _indexEmergencyUnmap};

bool index_matchAddress(ContentIndexPtr index, uintptr_t address) {
    return fault_region(index, address) != 0;
}

int ci_guarded_index_f(ContentIndexPtr index, int (*work)(void *), void *context) {
    return ci_guarded_call_f(sIndexExceptionCallbacks, index, kCIIndexFault, work, context);
}
