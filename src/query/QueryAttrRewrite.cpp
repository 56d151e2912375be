// The attribute-name tables and the store field remapping of query trees. Each table is a
// function-local static built on first use (the runtime serialises its initialisation).
#include "query/QueryAttrRewrite.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "query/QueryDecorate.h"
#include "query/QueryScopes.h"

namespace {

using Pair = std::pair<const char *, const char *>;

TSDictionaryRef make_dict(const std::vector<Pair> &pairs) {
    TSMutableDictionaryRef d =
        TSDictionaryCreateMutable(nullptr, static_cast<TSIndex>(pairs.size()),
                                  &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    for (const Pair &p : pairs) {
        TSStringRef k = TSStringCreateWithCString(nullptr, p.first, kTSStringEncodingUTF8);
        TSStringRef v = TSStringCreateWithCString(nullptr, p.second, kTSStringEncodingUTF8);
        TSDictionarySetValue(d, k, v);
        TSRelease(k);
        TSRelease(v);
    }
    return d;
}

const char *const kFSSelf[] = {"kQVItemFSName",          "kQVItemFSContentChangeDate",
                               "_kQVItemFSContentType",  "_kQVItemFSContentTypeTree",
                               "kQVItemFSCreationDate",  "kQVItemFSSize",
                               "kQVItemFSNodeCount",     "kQVItemFSOwnerUserID",
                               "kQVItemFSOwnerGroupID",  "kQVItemFSTypeCode",
                               "kQVItemFSCreatorCode",   "kQVItemFSDirviewFlags",
                               "kQVItemFSInvisible",     "kQVItemFSLabel",
                               "kQVItemFSLocked",        "_kQVItemFSGroupId",
                               "kQVItemFSHasCustomIcon", "kQVItemFSIsExtensionHidden",
                               "kQVItemFSIsStationery",  "_kQVItemFSDataSize",
                               "_kQVItemFSForkSize",     "_kQVItemFSSize",
                               "kQVItemFSFileId"};

std::vector<Pair> fs_pairs(const char *displayName) {
    std::vector<Pair> p = {
        {"*", "kQVItemFSName"},
        {"kQVItemDisplayName", displayName},
        {"kQVItemTitle", "kQVItemFSName"},
        {"kQVItemHeadline", "kQVItemFSName"},
        {"kQVItemAttributeChangeDate", "kQVItemFSContentChangeDate"},
        {"kQVItemLastUsedDate", "kQVItemFSContentChangeDate"},
        {"kQVItemContentModificationDate", "kQVItemFSContentChangeDate"},
        {"kQVItemContentType", "_kQVItemFSContentType"},
        {"kQVItemContentTypeTree", "_kQVItemFSContentTypeTree"},
        {"kQVItemContentCreationDate", "kQVItemFSCreationDate"},
        {"kQVItemKind", "_kQVItemFSDisplayKind"},
        {"_kQVItemGroupId", "_kQVItemFSGroupId"},
        {"_kQVItemDirviewLabel", "kQVItemFSLabel"},
        {"kQVItemLogicalSize", "kQVItemFSSize"},
    };
    for (const char *n : kFSSelf) p.emplace_back(n, n);
    return p;
}

const char *const kLabels[8] = {
    "kQVLabel_zya2exypzrhulknkk5enqbj33y", "kQVLabel_yekauorssrbpta3hdteqgbglma",
    "kQVLabel_26x2uentpjgt7lka65qdcazuya", "kQVLabel_j3w3eydksrbbzleqdyl7kbqkuu",
    "kQVLabel_kqde5prblvaibjifrcn4saxjwi", "kQVLabel_veyixt7jjffe3g7nfailqcbxny",
    "kQVLabel_qygkxhrfarhtxanqhi264amkku", "kQVLabel_hlsi7t7nerhynemqvydgeb26de"};

std::string any_label_query() {
    std::string q;
    for (int i = 1; i <= 7; ++i) q += std::string(i > 1 ? "||" : "") + kLabels[i] + "=*";
    return q;
}

query_node_t label_query(bool any) {
    std::string q = any ? any_label_query() : "!(" + any_label_query() + ")";
    query_node_t t = db_make_query_node(q.c_str());
    KI_ASSERT(t, "label query");
    decorateExpandingFunctions(&t);
    return t;
}

TSArrayRef remap(TSArrayRef names, bool onlyIfChanged, TSDictionaryRef dict) {
    if (!names || TSArrayGetCount(names) == 0) return nullptr;
    const TSIndex n = TSArrayGetCount(names);
    bool changed = false;
    for (TSIndex i = 0; i < n && !changed; ++i)
        changed = TSDictionaryContainsKey(dict, TSArrayGetValueAtIndex(names, i));
    if (onlyIfChanged && !changed) return nullptr;
    TSMutableArrayRef out = TSArrayCreateMutable(nullptr, n, &kTSTypeArrayCallBacks);
    for (TSIndex i = 0; i < n; ++i) {
        const void *name = TSArrayGetValueAtIndex(names, i);
        const void *mapped = TSDictionaryGetValue(dict, name);
        TSArrayAppendValue(out, mapped ? mapped : name);
    }
    return out;
}

void rename_for_store(query_piece *qp, const char *name) {
    char *f = strndup(name, 79);
    KI_ASSERT(f, "alloc");
    free(qp->field);
    qp->field = f;
    free(qp->field_ids);
    qp->field_ids = nullptr;
    qp->field_ids_count = 0;
    qp->field_ids_generation = 0;
    qp->field_ids_store = nullptr;
    qp->matcher = nullptr;
    qp->cost = 100;
    qp->flags &= ~(kQPHasMatcher | kQPFileSystem);
}

// The integer reading of a value: its leading decimal digits (none reads as 0).
long leading_number(const char *v) {
    long n = 0;
    for (; v && *v >= '0' && *v <= '9'; ++v) n = n * 10 + (*v - '0');
    return n;
}

void remap_leaf(query_node_t leaf, TSDictionaryRef dict, KIPersistentIDStoreRef store) {
    query_piece *qp = leaf->qp;
    if (!qp || !qp->field) return;
    const bool eqOrNe = qp->op == kQueryOpEqual || qp->op == kQueryOpNotEqual;
    if (strncmp(qp->field, "kQVItemFS", 9) == 0 && strcmp(qp->field, "kQVItemFSLabel") != 0) {
        TSStringRef key = TSStringCreateWithCString(nullptr, qp->field, kTSStringEncodingUTF8);
        auto mapped = static_cast<TSStringRef>(TSDictionaryGetValue(dict, key));
        TSRelease(key);
        // Every item has a file id, stored or not: "== *" holds for all, "!= *" for none.
        if (mapped && eqOrNe && qp->value && strcmp(qp->value, "*") == 0 &&
            strcmp(qp->field, "kQVItemFSFileId") == 0) {
            auto *c = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
            KI_ASSERT(c, "alloc");
            c->type = uint16_t((qp->op == kQueryOpEqual ? kQueryNodeTrue : kQueryNodeFalse) |
                               (leaf->type & kQueryNodeNegated));
            ki::query::replace_node_in_place(leaf, c);
            return;
        }
        char name[128];
        if (mapped && TSStringGetCString(mapped, name, sizeof name, kTSStringEncodingUTF8))
            rename_for_store(qp, name);
        return;
    }
    const bool label = strcmp(qp->field, "kQVItemFSLabel") == 0;
    const bool noLabelAttr = strcmp(qp->field, kLabels[0]) == 0;
    if ((label || noLabelAttr) && eqOrNe && qp->value) {
        long n = noLabelAttr ? (strcmp(qp->value, "*") == 0 ? 0 : -1) : leading_number(qp->value);
        if (label && n >= 1 && n <= 7) {
            rename_for_store(qp, kLabels[n]);
            free(qp->value);
            qp->value = strdup("*");
            KI_ASSERT(qp->value, "alloc");
            memset(qp->slots, 0, sizeof qp->slots);
            qp->conversion_mask = 0;
            return;
        }
        if (n != 0) return;
        bool any;
        if (label && strcmp(qp->value, "*") == 0)
            any = qp->op == kQueryOpEqual;
        else if (strcmp(qp->value, "0") == 0 || noLabelAttr)
            any = qp->op != kQueryOpEqual;
        else
            return;
        query_node_t q = label_query(any);
        if (leaf->type & kQueryNodeNegated) q->type ^= kQueryNodeNegated;
        ki::query::replace_node_in_place(leaf, q);
        return;
    }
    if (qp->op == kQueryOpEqual && strncmp(qp->field, "_kQVItemQueryPath", 17) == 0 && qp->value &&
        !(qp_id_array_mode(qp) && qp->slots[kQuerySlotIDArray])) {
        const bool flat =
            (qp->flags & kQPOIDPathFlat) || strcmp(qp->field, "_kQVItemQueryPathFlat") == 0;
        char *end = nullptr;
        errno = 0;
        unsigned long long oid = strtoull(qp->value, &end, 0);
        query_node_t t = (end && end != qp->value && *end == '\0' && errno == 0)
                             ? createPathNodeForOid(store, oid, flat, false)
                             : createPathNodeForPath(store, qp->value, flat, false);
        if (leaf->type & kQueryNodeNegated) t->type ^= kQueryNodeNegated;
        ki::query::replace_node_in_place(leaf, t);
    }
}

}  // namespace

TSDictionaryRef rewriteDict() {
    static const TSDictionaryRef d = make_dict(fs_pairs("kQVItemFSName"));
    return d;
}

TSDictionaryRef fs_attr_rewriteDict() {
    static const TSDictionaryRef d = make_dict(fs_pairs("_kQVItemFSDisplayName"));
    return d;
}

TSDictionaryRef ki_ferrow_attr_rewriteDict() {
    static const TSDictionaryRef d = make_dict({
        {"kQVItemFSSize", "kQVItemLogicalSize"},
        {"kQVItemFSCreationDate", "_kQVItemCreationDate"},
        {"kQVItemFSContentChangeDate", "_kQVItemContentChangeDate"},
        {"kQVItemFSOwnerGroupID", "_kQVItemOwnerGroupID"},
        {"kQVItemFSOwnerUserID", "_kQVItemOwnerUserID"},
        {"kQVItemFSName", "_kQVItemFileName"},
        {"kQVItemFSLabel", "_kQVItemDirviewLabel"},
        {"kQVItemFSHasCustomIcon", "_kQVItemHasCustomIcon"},
        {"kQVItemFSIsExtensionHidden", "_kQVItemIsExtensionHidden"},
        {"kQVItemFSNodeCount", "_kQVItemNodeCount"},
        {"kQVItemFSIsStationery", "_kQVItemIsStationery"},
        {"kQVItemFSTypeCode", "_kQVItemTypeCode"},
        {"kQVItemFSCreatorCode", "_kQVItemCreatorCode"},
        {"kQVItemFSDirviewFlags", "_kQVItemDirviewFlags"},
        {"kQVItemFSFileId", "_kQVItemFileId"},
        {"_kQVItemFSContentType", "kQVItemContentType"},
        {"_kQVItemFSContentTypeTree", "kQVItemContentTypeTree"},
        {"_kQVItemFSDisplayName", "kQVItemDisplayName"},
        {"_kQVItemFSDisplayKind", "kQVItemKind"},
    });
    return d;
}

TSDictionaryRef ki_attr_rewriteDict() {
    static const TSDictionaryRef d = make_dict({{"kQVItemFSSize", "kQVItemLogicalSize"}});
    return d;
}

TSDictionaryRef ki_legacy_attr_rewriteDict() {
    static const TSDictionaryRef d = make_dict({{"_kQVItemGroupId", "_kQVItemSyntheticGroupId"}});
    return d;
}

TSArrayRef ki_attrs_remapping_copy(TSArrayRef names, bool onlyIfChanged, bool laterRelease) {
    return remap(names, onlyIfChanged,
                 laterRelease ? ki_ferrow_attr_rewriteDict() : ki_attr_rewriteDict());
}

TSArrayRef ki_legacy_attrs_remapping_copy(TSArrayRef names, bool onlyIfChanged) {
    return remap(names, onlyIfChanged, ki_legacy_attr_rewriteDict());
}

void queryRemapFieldsForStore(query_node_t *tree, TSDictionaryRef dict,
                              KIPersistentIDStoreRef store) {
    if (!tree || !*tree || !dict) return;
    std::vector<query_node_t> leaves;
    db_query_tree_apply_block(
        *tree,
        [&leaves](query_node_t n) -> intptr_t {
            if (n->qp) leaves.push_back(n);
            return 0;
        },
        nullptr);
    for (query_node_t leaf : leaves) remap_leaf(leaf, dict, store);
}

const char *ki::query::label_attribute(int n) { return n >= 0 && n <= 7 ? kLabels[n] : nullptr; }
