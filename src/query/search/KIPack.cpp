// Packing results into plist bytes and collecting values of value-collecting queries.
#include "query/search/KIPack.h"

#include <cstring>

#include "base/KILog.h"
#include "query/QueryEval.h"
#include "query/search/KIPackSeams.h"
#include "query/search/KISearchIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/QVPlistBytesAdditions.h"

const double kKIMessageWeights[16] = {0.0,  0.1,  0.2,  0.3,  0.4, 0.5,  0.6, 0.7,
                                      0.55, 0.65, 0.75, 0.85, 0.8, 0.85, 0.9, 0.95};

namespace {

constexpr db_uint32_t kNoIdsKey = 0xFFFFFFFE;
constexpr uint32_t kErrMore = 35;

const char *const kMessageNames[7] = {"kQVItemAuthorEmailAddresses",
                                      "kQVItemAuthors",
                                      "kQVItemRecipientEmailAddresses",
                                      "kQVItemRecipients",
                                      "kQVItemSubject",
                                      "kQVItemContentCreationDate",
                                      "kQVItemContentModificationDate"};

bool in_list(const db_uint32_t *ids, db_uint32_t id) {
    for (; ids && *ids; ++ids)
        if (*ids == id) return true;
    return false;
}

int list_of(PartialQueryResults *batch) { return batch->secondList ? 1 : 0; }

const std::vector<const ki_cannedattr_struct *> &getters(PartialQueryResults *batch) {
    int l = list_of(batch);
    if (!batch->cannedGettersBuilt[l]) {
        ki_pack_setup_canned(batch->attributeVector(), batch->cannedGetters[l], false);
        batch->cannedGettersBuilt[l] = true;
    }
    return batch->cannedGetters[l];
}

void add_nulls(QVPlistBytesRef plist, TSIndex n) {
    QVPlistBytesBeginArray(plist);
    for (TSIndex i = 0; i < n; ++i) QVPlistBytesAddNull(plist);
    QVPlistBytesEndArray(plist);
}

// A stored field as an owned property value (arrays for array fields), through the same plist
// form results carry.
TSTypeRef ki_pack_decode_field(datastore_info *store, db_obj *obj, db_field *field,
                               const char **languages) {
    QVPlistBytesRef p = QVPlistBytesCreateMutableUsingMalloc(nullptr, 256);
    QVPlistBytesBeginPlist(p);
    void *value = nullptr;
    if (db_get_field_at_offset(store, obj, field, &value) == 0)
        QVPlistBytesAddSDBFieldLocalized(p, store, obj, nullptr, field, value, languages);
    else
        QVPlistBytesAddNull(p);
    QVPlistBytesEndPlist(p);
    TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, 0);
    TSRelease(TSTypeRef(p));
    if (v && TSGetTypeID(v) == TSNullGetTypeID()) {
        TSRelease(v);
        v = nullptr;
    }
    return v;
}

}  // namespace

db_uint32_t **messageAttrIds(PartialQueryResults *batch, datastore_info *store) {
    if (!batch->messageIdsResolved) {
        for (int i = 0; i < 7; ++i)
            batch->messageIds[i] =
                store ? db_copy_field_ids_with_buffer(store, kMessageNames[i], nullptr, 0, nullptr)
                      : nullptr;
        batch->messageIdsResolved = true;
    }
    return batch->messageIds;
}

double dateScaled(db_obj *obj, datastore_info *store, PartialQueryResults *batch) {
    double v = 0;
    db_field *field = nullptr;
    void *value = nullptr;
    if (obj && store && batch->lastUsedIds &&
        db_get_field_by_id(store, obj, batch->lastUsedIds, &field, &value) == 0 && value &&
        field->data_len >= sizeof(double))
        memcpy(&v, value, sizeof v);
    double t = batch->queryStartTime;
    if (v <= 0 || t <= 0) {
        kiLogInfo(LOG_QUERY, "No last opened date for %llx",
                  static_cast<unsigned long long>(obj ? obj->oid : 0));
        return 0;
    }
    double r = v / t;
    if (r > 1.0) {
        r = 1.0;
        kiLogInfo(LOG_QUERY, "Clipping at 1.0 for %llx", static_cast<unsigned long long>(obj->oid));
    }
    return r * r;
}

double ki_fancyMailRelevance(db_obj *obj, datastore_info *store, PartialQueryResults *batch) {
    db_uint32_t **ids = messageAttrIds(batch, store);
    float score = 0;
    unsigned key = 0;
    unsigned cursor = 0;
    db_field *f = nullptr;
    int err;
    while ((err = db_next_field(store, obj, &cursor, nullptr, &f)) == int(kErrMore)) {
        unsigned strength = f->flags >> 13;
        if (!strength || (f->flags & DB_FIELD_VALUE_TABLE)) continue;
        float s = float(strength - 1);
        if (in_list(ids[0], f->name_id) || in_list(ids[1], f->name_id)) {
            score += s * 0.0625f * 0.05f;
            key |= 8;
        } else if (in_list(ids[2], f->name_id) || in_list(ids[3], f->name_id)) {
            score += s * 0.0625f * 0.003125f;
            key |= 4;
        } else if (in_list(ids[4], f->name_id)) {
            score += s * 0.0625f * 0.0001953125f;
            key |= 2;
            if (f->flags > 0x3fff) key |= 4;
        } else if (in_list(ids[5], f->name_id) || in_list(ids[6], f->name_id)) {
            key |= 1;
        }
    }
    if (err != 0)
        kiLogError(LOG_QUERY, "damaged record %llx in message relevance",
                   static_cast<unsigned long long>(obj->oid));
    if (obj->flags & 0x8000) key |= 1;
    return double(score) + kKIMessageWeights[key] +
           dateScaled(obj, store, batch) * 0.05 * 0.000244140625;
}

void writeDBOToPlistBytes(KIRef index, QVPlistBytesRef plist, PartialQueryResults *batch,
                          const char **languages, CatInfoGotten *view, KIUserCtxRef user,
                          query_node_t *extraNodes, int64_t extraCount, int64_t matchingMask) {
    oid_t oid = ki_view_oid(view);
    KI_ASSERT(oid != 0, "oid");
    batch->add_oid(oid);
    TSIndex n = batch->attributeCount;
    if (n == 0) {
        QVPlistBytesAddNull(plist);
        return;
    }
    datastore_info *store = ki_search_store(index);
    db_obj *obj = store ? ki_view_dbo(view) : nullptr;
    if (!batch->fixedFunctionsBuilt) {
        setupFixedFunctionVector(batch->attributeVector(), batch->fixedFunctions);
        batch->fixedFunctionsBuilt = true;
    }
    std::vector<db_field *> found(size_t(n), nullptr);
    if (obj) {
        if (!batch->fieldIdPairsBuilt) {
            setupFieldIdVector(batch->attributeIdVector(store), n, batch->fieldIdPairs);
            batch->fieldIdPairsBuilt = true;
        }
        // A record of another item or one whose fields cannot be walked is damaged: its slots
        // are null, and the result keeps its place.
        if ((obj->oid && obj->oid != oid) ||
            db_get_offsets_for_fields(store, obj, batch->fieldIdPairs.data(),
                                      batch->fieldIdPairs.size(), found.data()) != 0) {
            kiLogError(LOG_QUERY, "damaged record for %llx: values left null",
                       static_cast<unsigned long long>(oid));
            add_nulls(plist, n);
            return;
        }
    }
    const auto &names = batch->attributeVector();
    QVPlistBytesBeginArray(plist);
    for (TSIndex i = 0; i < n; ++i) {
        size_t k = size_t(i);
        if (found[k]) {
            void *value = nullptr;
            if (db_get_field_at_offset(store, obj, found[k], &value) == 0) {
                QVPlistBytesAddSDBFieldLocalized(plist, store, obj, nullptr, found[k], value,
                                                 languages);
                continue;
            }
        }
        uint32_t code = k < batch->fixedFunctions.size() ? batch->fixedFunctions[k] : 0;
        if (obj && code != kKIFixedNone) {
            switch (code) {
                case kKIFixedRecency: {
                    double d = dateScaled(obj, store, batch);
                    QVPlistBytesAddReal(plist, d * d);
                    break;
                }
                case kKIFixedMatchMask:
                    QVPlistBytesAddInteger(plist, matchingMask);
                    break;
                case kKIFixedGroup: {
                    int64_t group = 0;
                    for (int64_t e = 0; e < extraCount; ++e) {
                        db_lazy_obj lazy{obj, nullptr, 0};
                        if (extraNodes[e] &&
                            db_eval_obj(store, &lazy, extraNodes[e], languages, nullptr, true)) {
                            group = e + 1;
                            break;
                        }
                    }
                    QVPlistBytesAddInteger(plist, group);
                    break;
                }
                default:
                    QVPlistBytesAddReal(plist, ki_fancyMailRelevance(obj, store, batch));
                    break;
            }
            continue;
        }
        const auto &g = getters(batch);
        const ki_cannedattr_struct *entry = k < g.size() ? g[k] : nullptr;
        const char *name = k < names.size() ? names[k].c_str() : "";
        if (!entry || !ki_canned_get(entry, index, name, user, oid, obj, view, plist))
            QVPlistBytesAddNull(plist);
    }
    QVPlistBytesEndArray(plist);
}

void _fillPlistBytes_oid_dbo(KIRef index, QVPlistBytesRef plist, TSIndex attributeCount,
                             const oid_t *ids, db_obj **objects, TSIndex count,
                             PartialQueryResults *batch, const uint8_t *reject,
                             const char **languages, bool releaseObjects, KIUserCtxRef user,
                             query_node_t *extraNodes, int64_t extraCount) {
    for (TSIndex i = 0; i < count; ++i) {
        db_obj *obj = objects ? objects[i] : nullptr;
        if (!reject || !reject[i]) {
            db_obj *lent = attributeCount > 0 ? obj : nullptr;
            CatInfoGotten *view = ki_view_make_oid(index, ids[i], lent, user);
            writeDBOToPlistBytes(index, plist, batch, languages, view, user, extraNodes, extraCount,
                                 0);
            ki_view_destroy(view, lent != nullptr);
        } else {
            kiLogDebug(LOG_QUERY, "No permission for %llx",
                       static_cast<unsigned long long>(ids[i]));
        }
        if (objects && releaseObjects && obj) db_release_obj(obj);
    }
}

void collectAttributesFromDBO(KIRef index, db_obj *obj, TSIndex count, PartialQueryResults *batch,
                              const char **languages) {
    datastore_info *store = ki_search_store(index);
    db_uint32_t **ids = batch->attributeIdVector(store);
    int l = list_of(batch);
    if (!batch->cannedCollectorsBuilt[l]) {
        ki_pack_setup_canned(batch->attributeVector(), batch->cannedCollectors[l], true);
        batch->cannedCollectorsBuilt[l] = true;
    }
    if (count < 1 || !obj) return;
    KI_ASSERT(batch->fUniqueingSets != nullptr, "fUniqueingSets");
    db_uint32_t newest = store ? db_get_id_for_field(store, "_kRetrovaneNewestSnapshot") : 0;
    db_uint32_t oldest = store ? db_get_id_for_field(store, "_kRetrovaneOldestSnapshot") : 0;
    for (TSIndex i = 0; i < count; ++i) {
        size_t k = size_t(i);
        const db_uint32_t *list = ids ? ids[i] : nullptr;
        db_field *field = nullptr;
        void *value = nullptr;
        if (!list || db_get_field_by_id(store, obj, list, &field, &value) != 0) {
            const auto &c = batch->cannedCollectors[l];
            if (k < c.size() && c[k])
                ki_canned_collect(c[k], index, obj->oid, obj,
                                  ki_querypipe_uniqueing_set(batch, ki_pack_collector_key(c[k])),
                                  languages);
            continue;
        }
        TSTypeRef v = ki_pack_decode_field(store, obj, field, languages);
        const void *key = reinterpret_cast<const void *>(uintptr_t(list ? list[0] : kNoIdsKey));
        TSMutableSetRef set = ki_querypipe_uniqueing_set(batch, key);
        if (v && TSGetTypeID(v) == TSArrayGetTypeID()) {
            for (TSIndex e = 0; e < TSArrayGetCount(TSArrayRef(v)); ++e)
                TSSetAddValue(set, TSArrayGetValueAtIndex(TSArrayRef(v), e));
        } else if (v) {
            TSSetAddValue(set, v);
        }
        if (v) TSRelease(v);
        if (newest && in_list(list, newest))
            ki_collect_rv_life_end(index, obj->oid, obj, set, languages);
        else if (oldest && in_list(list, oldest))
            ki_collect_rv_life_begin(index, obj->oid, obj, set, languages);
    }
}

TSStringRef copyName(const char *name) {
    return TSStringCreateWithCString(nullptr, name ? name : "", kTSStringEncodingUTF8);
}

TSStringRef copyQueryString(query_node_t node) {
    if (!node ||
        (node->type != kQueryNodeLeaf && node->type != (kQueryNodeLeaf | kQueryNodeNegated)) ||
        !node->qp)
        return nullptr;
    return copyName(node->qp->value);
}
