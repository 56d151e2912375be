// Write-back and indexing of one item, the store write of one object, and an item's path.
#include "core/index/KIWriteBack.h"

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/RLEOIDArray.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KIAttrFields.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree.h"
#include "paths/KIPersistentIDStore.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

// The indexing service's own user: its updates do not enter a caller's permission cache.
uint32_t gKIIndexingServiceUid = 89;
int (*gKIWriteBackFault)(const db_obj *object, bool *ioError) = nullptr;

namespace {

constexpr uint64_t kRootOid = 2;
constexpr uint64_t kNoDocId = ~uint64_t(0);

struct GroupRange {
    uint8_t first, last, group;
};
constexpr GroupRange kCurrentGroups[] = {
    {0, 0, 0},      {1, 5, 1},      {6, 6, 2},      {7, 7, 18},     {8, 11, 2},   {12, 12, 3},
    {13, 13, 4},    {14, 16, 5},    {17, 24, 6},    {25, 31, 7},    {32, 34, 8},  {35, 36, 9},
    {37, 39, 10},   {40, 41, 11},   {42, 45, 12},   {46, 46, 13},   {47, 57, 14}, {58, 113, 15},
    {114, 119, 16}, {120, 120, 15}, {121, 128, 18}, {129, 129, 14},
};
constexpr GroupRange kLegacyGroups[] = {
    {0, 0, 0},    {1, 3, 1},    {4, 8, 2},    {9, 9, 3},    {10, 10, 4},
    {11, 13, 5},  {14, 19, 6},  {20, 26, 7},  {27, 31, 8},  {32, 33, 9},
    {34, 36, 10}, {37, 37, 11}, {38, 41, 12}, {42, 42, 13}, {43, 43, 14},
};

template <size_t N>
constexpr std::array<uint8_t, N> expand(const GroupRange *ranges, size_t count) {
    std::array<uint8_t, N> table{};
    for (size_t i = 0; i < count; ++i)
        for (unsigned row = ranges[i].first; row <= ranges[i].last; ++row)
            table[row] = ranges[i].group;
    return table;
}
constexpr auto kCurrentTable = expand<130>(kCurrentGroups, std::size(kCurrentGroups));
constexpr auto kLegacyTable = expand<44>(kLegacyGroups, std::size(kLegacyGroups));

uint64_t now_micros() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

const ki_content_index_ops &ci() { return ki_ci_ops(); }

bool has_field(datastore_info *store, db_obj *object, const char *name, db_field **field = nullptr,
               void **value = nullptr) {
    db_field *f = nullptr;
    void *v = nullptr;
    const bool found = db_get_field(store, object, name, &f, &v) == 0 && f;
    if (field) *field = f;
    if (value) *value = v;
    return found;
}

ContentIndex *target_index(KIRef index, bool useLive, int32_t transactionId) {
    return useLive ? ci().live_index(index->liveSet)
                   : ci().sync_index(index->syncSet, transactionId < 0 ? 0 : transactionId);
}

int64_t physical_size(datastore_info *store, TSDictionaryRef decoded) {
    const uint32_t id = db_get_id_for_field(store, "kQVItemPhysicalSize");
    TSTypeRef v =
        static_cast<TSTypeRef>(TSDictionaryGetValue(decoded, ki_int_key(id | kKIKeyNoSearch)));
    if (!v || TSGetTypeID(v) != TSNumberGetTypeID())
        v = static_cast<TSTypeRef>(TSDictionaryGetValue(decoded, ki_int_key(id)));
    int64_t size = 0;
    if (v && TSGetTypeID(v) == TSNumberGetTypeID())
        TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &size);
    return size;
}

void record_permission(KIRef index, const ki_writeback_args &a, db_obj *object,
                       const uint64_t *path, int length) {
    if (!a.user) return;
    RLEOIDArrayRef allowed = nullptr, denied = nullptr;
    TSMutableDataRef dirMap = nullptr;
    ki::KIUserCtxCopyPermissionsCache(a.user, &allowed, &denied, &dirMap);
    if (length > 0) {
        if (allowed) ki::rle_array_add_oid(const_cast<RLEOIDMutableArrayRef>(allowed), object->oid);
        if (dirMap && TSDataGetLength(dirMap) >= 65536) {
            uint8_t *bits = TSDataGetMutableBytePtr(dirMap);
            for (int i = 0; i < length; ++i) {
                const uint64_t id = path[i];
                bits[(id / 8) % 65536] |= uint8_t(1u << (id % 8));
            }
        }
    } else if (a.backupPath && !(object->flags & (kKIObjSupportFile | kKIObjExcluded)) &&
               ki::user_ctx_has_credential(a.user)) {
        QVCredential cred{};
        if (ki::user_ctx_credential(a.user, &cred) && cred.uid != gKIIndexingServiceUid &&
            cred.uid != 0 && allowed)
            ki::rle_array_add_oid(const_cast<RLEOIDMutableArrayRef>(allowed), object->oid);
    }
    (void)index;
    if (allowed) TSRelease(allowed);
    if (denied) TSRelease(denied);
    if (dirMap) TSRelease(dirMap);
}

}  // namespace

uint8_t ki_group_for_type_ids(KIRef index, const uint32_t *ids, uint32_t count, bool legacy) {
    uint8_t group = 0;
    if (legacy) {
        for (uint32_t i = 0; i < count; ++i)
            if ((ids[i] & 0x7fffffff) <= 43) {
                group = kLegacyTable[ids[i] & 0x7fffffff];
                break;
            }
    } else {
        uint32_t stop = count;
        for (uint32_t i = 0; i < count; ++i)
            if ((ids[i] & 0x7fffffff) < 119) {
                group = kCurrentTable[ids[i] & 0x7fffffff];
                stop = i;
                break;
            }
        if (group == 0 || group == 14) {
            for (uint32_t i = 0; i < stop; ++i) {
                const int32_t row = ki_stringIdForLegacyId(index, ids[i] & 0x7fffffff);
                if (row >= 0 && row <= 129) {
                    group = kCurrentTable[size_t(row)];
                    break;
                }
            }
        }
    }
    if (group == 0) group = kKIGroupMax;
    if (legacy && group >= 15) group = 14;
    if (!legacy && group > kKIGroupMax) group = kKIGroupMax;
    return group;
}

uint8_t ki_group_for_string_id(KIRef index, uint32_t id) {
    id &= 0x7fffffff;
    if (id < kLegacyTable.size()) return kLegacyTable[id];
    const int32_t row = ki_stringIdForLegacyId(index, id);
    return row >= 0 && size_t(row) < kCurrentTable.size() ? kCurrentTable[size_t(row)] : 0;
}

uint8_t ki_group_code(uint8_t groupId, bool support, bool excluded, bool legacy) {
    uint8_t code = support ? (legacy ? 15 : 17) : (legacy && groupId > 14 ? 14 : groupId);
    if (excluded) code |= legacy ? 0x10 : 0x20;
    return code;
}

int32_t ki_stringIdForLegacyId(KIRef index, uint32_t stringId) {
    return ki_seams().legacy_row(index, stringId);
}

int64_t ki_id_for_path_field(KIRef index, TSStringRef name) {
    char buffer[4096];
    uint32_t len = 0;
    const char *text = fastUTF8String(name, &len, buffer, sizeof buffer);
    if (text != buffer) {
        std::free(const_cast<char *>(text));
        return -1;
    }
    return int64_t(db_create_id_for_field(index->store, text, 0, 0));
}

int computePath(KIRef index, db_obj *object, uint64_t *path, int *length) {
    *length = 0;
    ReverseDirStore *dirs = index->dirStore;
    uint64_t chain[kKIMaxPath + 1] = {};
    int depth = 0;
    if (dirs) depth = directoryStoreWriterGetPath(dirs, object->oid, chain);
    auto fail = [&](int line, uint64_t parent) {
        if (errno != EINVAL)
            kiLogError(LOG_STORE,
                       "KIPersistentIDStoreGetParentForOid error:%d at:%d oid:%lld parent:%lld",
                       errno, line, (long long)object->oid, (long long)parent);
        return int(ki::kErrInvalid);
    };
    bool fromPsid = false;
    if (depth <= 0) {
        depth = 0;
        uint64_t parent = object->parent_oid;
        if (parent == 0 && object->oid != kRootOid) {
            errno = 0;
            // Ids are unsigned: file-handle ids often have the top bit set.
            const oid_t p = ki::psid_store_parent(index->psid, object->oid);
            if (p == 0 || p == kKIPersistentIDStoreNoParent) return fail(__LINE__, p);
            parent = p;
        }
        if (parent) {
            chain[0] = parent;
            const int up = dirs ? directoryStoreWriterGetPath(dirs, parent, chain + 1) : 0;
            if (up > 0) {
                depth = 1 + up;
            } else if (parent == kRootOid) {
                depth = 1;
            } else {
                oid_t ids[kKIPersistentIDStoreMaxOidPath] = {};
                uint32_t count = 0;
                const int err =
                    ki::psid_store_oid_path_for_oid(index->psid, object->oid, ids, false, &count);
                if (err) return fail(__LINE__, parent);
                if (count >= 1) {
                    if (count > kKIMaxPath) count = kKIMaxPath;  // deeper chains are cut
                    for (uint32_t i = 0; i < count; ++i) chain[i] = ids[i];
                    depth = int(count);
                    fromPsid = true;
                }
            }
        }
    }
    if (depth > kKIMaxPath) depth = kKIMaxPath;
    for (int i = 0; i < depth; ++i)
        if (chain[i] == 0 || chain[i] == kKIPersistentIDStoreNoParent ||
            chain[i] == object->oid) {
            kiLogError(LOG_STORE, "Got parent[%d] with id %lld depth: %d", i, (long long)chain[i],
                       depth);
            return ki::kErrInvalid;
        }
    if (depth > 0) {
        if (fromPsid && dirs && depth > 1) {
            bool looped = false;
            uint64_t hit = 0;
            uint64_t rest[kReverseStoreMaxPath + 1] = {};
            const int n = depth - 1 < kReverseStoreMaxPath ? depth - 1 : kReverseStoreMaxPath;
            std::memcpy(rest, chain + 1, size_t(n) * sizeof(uint64_t));
            if (directoryStoreEnsurePath(dirs, chain[0], rest, n, &looped, &hit) < 0)
                return fail(__LINE__, chain[0]);
        }
        const uint64_t recorded = dirs ? directoryStoreWriterGetParent(dirs, object->oid) : 0;
        if (recorded != 0 && recorded != chain[0]) return ki::kErrInvalid;  // disputed parent
        object->parent_oid = chain[0];
        std::memcpy(path, chain, size_t(depth) * sizeof(uint64_t));
        *length = depth;
    }
    if (object->parent_oid == 0 && object->oid != kRootOid && index->cancel &&
        index->cancel->is_set())
        return kKICanceledError;
    return 0;
}

int ki_writeBackDBO(KIRef index, db_obj *object, KIUserCtxRef, bool force, bool docIdChanged) {
    if (!object) return 0;
    datastore_info *store = index->store;
    db_validate_obj(store, object, true);
    if (object->used_bytes <= kDBObjHeaderSize) {
        if (int err = db_delete_obj(store, object))
            kiLogDebug(LOG_SDB, "Deleting empty object failed with error %d", err);
        return 0;
    }
    db_obj *stored = nullptr;
    const int updateFlags = docIdChanged ? 1 : 3;
    int err = 0;
    bool storing = false;
    if ((object->flags & DB_OBJ_NEW) || db_get_obj(store, object->oid, &stored) != 0 || !stored) {
        storing = true;
        err = db_store_obj(store, object, 1);
        if (err == ki::kErrExists) storing = false, err = db_update_obj(store, object, updateFlags);
    } else {
        db_validate_obj(store, stored, false);
        const bool same = !force && stored->oid == object->oid &&
                          stored->used_bytes == object->used_bytes &&
                          !std::memcmp(db_obj_bytes(stored) + kDBObjHeaderSize,
                                       db_obj_bytes(object) + kDBObjHeaderSize,
                                       object->used_bytes - kDBObjHeaderSize);
        if (!same) {
            err = db_update_obj(store, object, updateFlags);
            if (err == ki::kErrNotFound) storing = true, err = db_store_obj(store, object, 1);
        }
    }
    if (err && err != ki::kErrTooBig && err != ki::kErrExists && err != ki::kErrNoSpace)
        kiLogError(LOG_SDB, "Error %d %s dbo(%llx,%x,%x,%llx,%llx,%llx,%x)", err,
                   storing ? "storing" : "updating", (unsigned long long)object->oid, object->size,
                   object->used_bytes, (unsigned long long)object->mtime,
                   (unsigned long long)object->parent_oid, (unsigned long long)object->docId,
                   object->flags);
    std::free(stored);
    return err;
}

int ki_writeBackAndIndex(KIRef index, void *given, const ki_writeback_args &a, db_obj **objp) {
    ContentIndex *const contentIndex = static_cast<ContentIndex *>(given);
    datastore_info *store = index->store;
    const bool legacy = index->options & kKIOptionLegacy;
    if (contentIndex)
        KI_CHECK(__FILE__, ci().ci_writable(contentIndex), "ContentIndexWritable(content_index)");
    db_obj *object = *objp;

    // Group id from the content-type tree.
    db_field *tree = nullptr;
    void *treeData = nullptr;
    const bool hasTree = has_field(store, object, "kQVItemContentTypeTree", &tree, &treeData);
    uint8_t group = kKIGroupMax;
    if (hasTree && (tree->flags & kKIFieldUniqued)) {
        const uint32_t n = tree->data_len / 4;
        uint32_t local[64];
        uint32_t *ids = n <= 64 ? local : static_cast<uint32_t *>(std::malloc(n * 4));
        if (ids) {
            std::memcpy(ids, treeData, size_t(n) * 4);
            group = ki_group_for_type_ids(index, ids, n, legacy);
            if (ids != local) std::free(ids);
        }
    } else {
        group = legacy ? 14 : kKIGroupMax;
    }
    const bool support = !hasTree || has_field(store, object, "kQVItemSupportFileType");
    if (support)
        object->flags |= kKIObjSupportFile;
    else
        object->flags &= ~kKIObjSupportFile;
    if (a.excluded)
        object->flags |= kKIObjExcluded;
    else if (a.importer)
        object->flags &= ~kKIObjExcluded;
    const bool excludedNow = object->flags & kKIObjExcluded;
    const uint8_t code = ki_group_code(group, support, excludedNow, legacy);
    if (db_add_field(store, objp, DB_ADD_REPLACE, "_kQVItemGroupId", 0, 0x108, DBF_UINT8, &group,
                     1))
        kiLogDebug(LOG_STORE, "Failed adding group id field");
    object = *objp;
    object->mtime = now_micros();

    TSMutableDictionaryRef decoded =
        decodeDBOToDictionary(store, object, 0, 0, nullptr, 0, kKIKeyByFieldId,
                              index->fieldIds[kKIFieldWhereFroms], a.current);
    if (!decoded) return ki::kErrNoMemory;
    TSTypeRef text = a.textContent;
    TSStringRef cachedText = nullptr;
    if (text) {
        TSDictionarySetValue(decoded, ki_int_key(0), text);
    } else if (a.attributesOnly && objectHasContent(store, object)) {
        cachedText = ki_seams().text_cache_read(index, object->oid);
        if (cachedText) TSDictionarySetValue(decoded, ki_int_key(0), cachedText);
    }
    if (a.backupPath && a.backupPathKey) {
        const int64_t id = ki_id_for_path_field(index, a.backupPathKey);
        const uint32_t key = id <= 0 ? uint32_t(id) : uint32_t(id) + kKIKeyBackupPath;
        TSDictionarySetValue(decoded, ki_int_key(key), a.backupPath);
    }

    // The target content index.
    bool useLive = a.live || code == 8 || a.updateKind == 4;
    if (!useLive && (a.updateKind == 0 || a.updateKind == 6) && contentIndex &&
        contentIndex != ci().live_index(index->liveSet)) {
        const uint64_t limit = ci().doc_id_limit(contentIndex);
        const uint64_t used = ci().ci_max_docid(contentIndex);
        if (limit && used + 1 >= limit) {
            kiLogInfo(LOG_GENERAL, "limit:%llu, used:%lld - using live index",
                      (unsigned long long)limit, (long long)used);
            useLive = true;
        }
    }
    ContentIndex *target = target_index(index, useLive, a.transactionId);
    if (!target) target = contentIndex;

    // Document id checks.
    if (object->docId == kNoDocId) object->docId = 0;
    const uint64_t docBefore = object->docId;
    uint64_t previousDoc = 0;
    if (object->docId && target &&
        !ci().index_for_docid(index->syncSet, index->liveSet, object->docId)) {
        const uint64_t found = ci().doc_id_for_oid(index->syncSet, index->liveSet, object->oid);
        if (found && ci().index_for_docid(index->syncSet, index->liveSet, found)) {
            kiLogInfo(LOG_GENERAL,
                      "DocID<->OID mapping out of sync. Had to do a brute force search. (Expected "
                      "docId:%lld. Actual docID: %lld. OID: %llu",
                      (long long)object->docId, (long long)found, (unsigned long long)object->oid);
            object->docId = found;
        } else {
            kiLogInfo(LOG_GENERAL,
                      "DocID<->OID mapping out of sync. Orphaned oid. (DocId:%lld. OID: %llu",
                      (long long)object->docId, (unsigned long long)object->oid);
        }
    }
    const bool withOld = a.oldAttributes && object->docId;
    if (!withOld && object->docId &&
        ci().index_for_docid(index->syncSet, index->liveSet, object->docId))
        previousDoc = object->docId;

    // Path.
    uint64_t path[kKIMaxPath] = {};
    int pathLength = 0;
    if (index->dirStore) {
        int err = 0;
        if (!withOld) {
            if (a.lastUsedDateIsNew && object->parent_oid && object->parent_oid != kNoDocId) {
                path[0] = object->parent_oid;
                const int up =
                    directoryStoreWriterGetPath(index->dirStore, object->parent_oid, path + 1);
                pathLength = 1 + (up > 0 ? up : 0);
            } else {
                err = computePath(index, object, path, &pathLength);
            }
        } else if (text || a.updateKind != 5 || a.lastUsedDateIsNew || !object->parent_oid) {
            err = computePath(index, object, path, &pathLength);
        }
        if (err) {
            TSRelease(decoded);
            if (cachedText) TSRelease(cachedText);
            return -1;
        }
    }
    (void)db_dirty_datastore(store, false);

    uint64_t newDoc = 0;
    if (target) {
        const int r = ci().update_content(
            target, pathLength, path, object->oid, code, withOld ? a.oldAttributes : nullptr,
            decoded, withOld ? nullptr : a.attributes, object->docId, &newDoc,
            uint32_t(a.updateKind), index->has_flag(kKIFlagLegacyTokenizer));
        if (r == -3 && !withOld) {
            if (!index->updates.consistencyCheckRan.exchange(true))
                ki_seams().consistency_check(index);
            newDoc = 0;
        } else if (r) {
            if (withOld)
                kiLogError(LOG_GENERAL, "ContentIndexUpdateContent failed  (%d)", r);
            else
                kiLogError(LOG_GENERAL, "ContentIndexUpdateContent failed (%d)", r);
            TSRelease(decoded);
            if (cachedText) TSRelease(cachedText);
            return r;
        }
        if (withOld && newDoc && newDoc != object->docId) previousDoc = object->docId;
    } else {
        kiLogDebug(LOG_STORE, "no content index: %lld stored without a document",
                   (long long)object->oid);
    }

    if (!(object->flags & kKIObjSupportFile) && a.textTypeUnknown && !a.workerHandled &&
        !cachedText && group != 1)
        ki_seams().text_cache_write(index, object->oid, text);

    const bool docIdChanged = newDoc != 0;
    if (docIdChanged) object->docId = newDoc;
    db_validate_obj(store, object, false);
    bool injectedIo = false;
    int err = gKIWriteBackFault ? gKIWriteBackFault(object, &injectedIo) : 0;
    if (!err) err = ki_writeBackDBO(index, object, a.user, true, docIdChanged);
    int result = 0;
    bool retry = false;
    uint64_t dropDoc = previousDoc;
    if (err) {
        kiLogInfo(LOG_GENERAL, "ki_writeBackDBO failed %d", err);
        object->docId = docBefore;
        dropDoc = newDoc;
        if (err == ki::kErrTooBig) {
            if (db_delete_field(store, objp, gKIKeywordsFieldName) == 0) {
                retry = true;
            } else {
                // Nothing left to shed: the new document goes and the item stays as stored.
                kiLogError(LOG_GENERAL, "record of %lld too big to store", (long long)object->oid);
                result = ki::kErrTooBig;
            }
            object = *objp;
        } else {
            if (injectedIo || db_io_error(store))
                ki_seams().make_unavailable(index, err == ki::kErrNoSpace, true,
                                            "set attributes err");
            kiLogError(LOG_GENERAL, "ki_writeBackDBO failed %d", err);
            result = err;
        }
    } else {
        const int64_t size = physical_size(store, decoded);
        if (group != a.oldGroupId || size != a.oldPhysicalSize)
            ki_seams().sizes_move(index, a.oldGroupId, a.oldPhysicalSize, group, size);
        record_permission(index, a, object, path, pathLength);
        int32_t lqFlags =
            (support ? 0x1 : 0) | (excludedNow ? 0x2 : 0) | (a.lastUsedDateIsNew ? 0x4 : 0);
        int reimport = -1;
        if (a.lastUsedDateIsNew && !index->has_flag(kKIFlagOption1)) {
            if (!newDoc || a.reimportCandidate) reimport = 0;
        } else if (!a.importer && a.reimportCandidate) {
            TSStringRef tagsKey = TSSTR("_kQVItemUserTags");
            reimport =
                (!a.oldAttributes && a.attributes && TSDictionaryContainsKey(a.attributes, tagsKey))
                    ? 4
                    : 2;
        }
        if (reimport >= 0) {
            kiLogInfo(LOG_GENERAL, "bad data in dbo (%lld) reimporting flags:%d",
                      (long long)object->oid, reimport);
            if (index->callbacks && index->callbacks->reimport)
                index->callbacks->reimport(index->callbacks->context, object->oid, reimport, 0);
            lqFlags &= ~0x4;
        }
        if (hasTree) {
            ki_livequery_update lq{
                docBefore == 0 && a.objectIsNew && !useLive && a.importer, pathLength,
                pathLength ? path : nullptr,
                text != nullptr || (!a.importer && objectHasContent(store, object)), lqFlags};
            ki_seams().live_queries(index, object, &lq);
        }
    }
    if (dropDoc && dropDoc != object->docId) {
        if (ContentIndex *holder = ci().index_for_docid(index->syncSet, index->liveSet, dropDoc))
            (void)ci().ci_delete(holder, dropDoc, object->oid);
        else if (target && !index->syncSet && !index->liveSet)
            (void)ci().ci_delete(target, dropDoc, object->oid);
    }
    TSRelease(decoded);
    if (retry) {
        if (target) ci().revert_add_for_source(target, uint32_t(a.updateKind));
        ki_writeback_args again = a;
        again.live = useLive;
        again.textContent = text ? text : cachedText;
        result = ki_writeBackAndIndex(index, target, again, objp);
    }
    if (cachedText) TSRelease(cachedText);
    return result;
}
