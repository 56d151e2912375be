// Per-index pre-iteration and fuzzy evaluation of a core query tree.
#include "core/index/KIPreIterate.h"

#include <host/Tessel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"
#include "core/user/KIUserCtx.h"
#include "postings/TermUpdateSet.h"
#include "query/KIQueryNode.h"
#include "query/QueryEval.h"
#include "store/DBCommon.h"
#include "store/DBObject.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/KIFieldConvert.h"

namespace {

// The aborts are checks of this module's word: both walks over one tree cannot reach them.
constexpr const char *kModule = "KIQueryC";

// Content-index version from which localized strings carry their own terms.
constexpr uint32_t kLocalizedFieldsVersion = 84;

// These words are handed to the string node for the two content type attributes, unless the index
// carries kKIFlagNoIgnoredWords. The array goes across as a bare pointer, so the count below must
// be changed together with it.
const char *const kIgnoredContentTypeWords[] = {"-", ".", "_", "pomarium", "com", "dyn", "base"};
constexpr uint32_t kIgnoredContentTypeWordCount = 7;

// The store's localized strings whose terms in the index's localized-terms set match the string
// node, kept when the stored string itself matches a copy of the leaf in the user's languages.
uint32_t store_localized(KIRef index, ContentIndexRef ci, ContentIndexQueryNodeRef stringNode,
                         const query_piece *qp, KIUserCtxRef user, uint32_t **fieldIds,
                         int32_t **stringIds) {
    *fieldIds = nullptr;
    *stringIds = nullptr;
    // Both out pointers are already null here, so each early return of 0 leaves the caller with
    // values it can pass to free without checking.
    datastore_info *store = index ? index->store : nullptr;
    TermUpdateSetRef terms = index ? index->localizedTerms : nullptr;
    if (!store || !terms || !stringNode || !qp) return 0;
    uint32_t found = 0;
    // The lock covers only the term match. It is dropped before the store is read, so the field
    // lookups and comparisons below do not hold up other users of the set.
    _TermUpdateSetLock(terms, false);
    uint32_t *ids = ContentIndexMatchLocalizedFields(ci, stringNode, terms, &found);
    _TermUpdateSetUnlock(terms);
    if (!ids || found == 0) {
        std::free(ids);
        return 0;
    }
    // The same string id may be reported more than once, and std::unique drops only neighbours, so
    // the sort has to come first. For example {9, 4, 9} becomes {4, 9} with distinct 2, which also
    // bounds both output arrays.
    std::sort(ids, ids + found);
    const uint32_t distinct = uint32_t(std::unique(ids, ids + found) - ids);
    auto *fields = static_cast<uint32_t *>(std::malloc(distinct * sizeof(uint32_t)));
    auto *strings = static_cast<int32_t *>(std::malloc(distinct * sizeof(int32_t)));
    query_piece *copy = clone_query_piece(qp);
    if (!fields || !strings || !copy) {
        std::free(ids);
        std::free(fields);
        std::free(strings);
        if (copy) db_free_qp(copy);
        return 0;
    }
    // Without a user context the comparison gets a null language list.
    const char **languages =
        user ? const_cast<const char **>(ki::user_ctx_languages(user)) : nullptr;
    uint32_t n = 0;
    for (uint32_t i = 0; i < distinct; ++i) {
        alignas(8) uint8_t buffer[1024];
        db_field *raw =
            getRawLocalizedUniquedField(db_store_tables(store), ids[i], buffer, sizeof buffer);
        if (!raw) continue;
        // The call may answer in the stack buffer or in a block of its own, and comparing the
        // pointers is the only way to tell which. A block of its own is freed at the end of the
        // turn, whether or not the string was kept.
        const bool heap = raw != reinterpret_cast<db_field *>(buffer);
        // The term match only proposes candidates; this comparison with the stored value decides.
        // With a 1024-byte buffer, a record with 1012 bytes of data is still compared and one with
        // 1013 is passed over.
        if (raw->data_len + 12 <= sizeof buffer && db_field_compare(store, raw, copy, languages)) {
            const char *name = db_get_field_name_for_id(store, raw->name_id);
            const uint32_t field = name ? db_get_id_for_field(store, name) : 0;
            if (field != 0 && field != kDBIdAbsent) {
                // The key is looked up again by name, and a field flagged DB_FIELD_VALUE_TABLE
                // gets kKIKeyNoSearch mixed into it. A consumer of these ids must therefore expect
                // a flag bit beside the plain field id.
                fields[n] = field | ((raw->flags & DB_FIELD_VALUE_TABLE) ? kKIKeyNoSearch : 0);
                strings[n] = int32_t(ids[i]);
                ++n;
            }
        }
        if (heap) std::free(raw);
    }
    db_free_qp(copy);
    std::free(ids);
    if (n == 0) {
        std::free(fields);
        std::free(strings);
        return 0;
    }
    *fieldIds = fields;
    *stringIds = strings;
    // The first n entries of the two arrays belong together by position, and both arrays now
    // belong to the caller, who releases them with free.
    return n;
}

// The matcher is held in an atomic because it can be replaced while queries run. A replacement
// must allocate its arrays with malloc, since localized_node frees whatever it returns.
std::atomic<KILocalizedFieldsMatcher> g_localized{store_localized};

// The negation bit shares the type word with the node kind, so it has to be masked off before any
// comparison with a kind.
uint32_t base_type(const query_node *node) { return node->type & ~uint32_t(kQueryNodeNegated); }

bool is_leaf(const query_node *node) { return base_type(node) == kQueryNodeLeaf && node->qp; }

bool is_range(const query_piece *qp) {
    return qp->op == kQueryOpInRange || qp->op == kQueryOpNotInRange;
}

bool is_star_equals_star(const query_piece *qp) {
    return qp->field && std::strcmp(qp->field, "*") == 0 && qp->op == kQueryOpEqual && qp->value &&
           std::strcmp(qp->value, "*") == 0;
}

// Text and path leaves are reported to the term callback.
bool is_term_leaf(const query_piece *qp) {
    return qp->flags & (kQPContentText | kQPOIDPath | kQPOIDPathFlat);
}

// Folds no store, no name and an absent field into 0. Callers must test for 0 before using the
// result as a field, because string_leaf also uses 0 for content text.
uint32_t store_field_id(KIRef index, const char *name) {
    if (!index->store || !name) return 0;
    const uint32_t id = db_get_id_for_field(index->store, name);
    return id == kDBIdAbsent ? 0 : id;
}

// A null text becomes an empty string, so callers may pass an unset query value. The caller
// releases the result.
TSStringRef make_string(const char *text) {
    return TSStringCreateWithCString(nullptr, text ? text : "", kTSStringEncodingUTF8);
}

// A leaf on a field the store has no id for: TRUE for the operators that hold on a missing
// value, FALSE for the rest. The negation bit stays, so its parents still see it negated.
void make_constant(query_node_t node) {
    // Rewriting the type keeps the two walks in step: evaluation answers a constant node with a
    // full or empty set and takes nothing from the list of sets. A missing attribute compared with
    // kQueryOpNotEqual thus becomes TRUE, and one compared with kQueryOpEqual becomes FALSE.
    const uint32_t op = node->qp->op;
    const bool holds = op == kQueryOpNotEqual || op == kQueryOpSomeDiffer || op == kQueryOpTrue ||
                       op == kQueryOpNotInRange;
    node->type =
        uint16_t((holds ? kQueryNodeTrue : kQueryNodeFalse) | (node->type & kQueryNodeNegated));
}

// A growing list over the caller's counters. count and capacity are updated in place, but nodes is
// a local copy of the pointer, so the caller has to take the new pointer from the return value of
// preIterateQueryForIndex.
struct NodeArray {
    ContentIndexQueryNodeRef *nodes;
    int64_t *count;
    int64_t *capacity;

    void append(ContentIndexQueryNodeRef node) {
        // Grows one step early, so a slot past the last node is left free: with capacity 4 and 3
        // nodes held, 3 + 1 >= 4 grows the array to 8 before the fourth is stored. A null array
        // with capacity 0 starts at 4.
        if (*count + 1 >= *capacity || !nodes) {
            const int64_t grown = std::max<int64_t>(*capacity * 2, 4);
            auto *moved = static_cast<ContentIndexQueryNodeRef *>(
                std::realloc(nodes, size_t(grown) * sizeof(ContentIndexQueryNodeRef)));
            KI_CHECK(kModule, moved, "nodes", "out of memory for %lld nodes", (long long)grown);
            nodes = moved;
            *capacity = grown;
        }
        nodes[(*count)++] = node;
    }
};

ContentIndexQueryNodeRef range_node(KIRef index, ContentIndexRef ci, query_piece *qp) {
    // A range needs exactly two values. Nothing is built otherwise, and for a wrong count the
    // evaluation answers with an empty set instead of taking one from the list.
    if (qp->count != 2 || !qp->value_list || !qp->value_list[0] || !qp->value_list[1])
        return nullptr;
    kiLogDebug(LOG_QUERY, "Range query.");
    TSTypeRef low = nullptr, high = nullptr;
    // Absolute times arrive as decimal text and are turned into dates; all other bounds stay
    // strings.
    if (qp->flags & kQPAbsoluteTime) {
        low = TSDateCreate(nullptr, std::strtod(qp->value_list[0], nullptr));
        high = TSDateCreate(nullptr, std::strtod(qp->value_list[1], nullptr));
    } else {
        low = make_string(qp->value_list[0]);
        high = make_string(qp->value_list[1]);
    }
    kiLogDebug(LOG_QUERY, "Range query: %@ < %s < %@", low, qp->field ? qp->field : "", high);
    // Field 1 stands for any field, as it does in string_leaf. Here a leading star is enough,
    // whereas string_leaf wants the name to be exactly "*".
    const uint32_t field = qp->field && qp->field[0] == '*' ? 1 : store_field_id(index, qp->field);
    ContentIndexQueryNodeRef node = nullptr;
    if (field) node = ContentIndexQueryNodeForRange(ci, low, high, field, true, true);
    TSRelease(low);
    TSRelease(high);
    return node;
}

bool ignores_content_type_words(KIRef index, const char *field) {
    if (index->has_flag(kKIFlagNoIgnoredWords) || !field) return false;
    return std::strcmp(field, "kQVItemContentType") == 0 ||
           std::strcmp(field, "kQVItemContentTypeTree") == 0;
}

// The localized-fields node of a string node on an attribute, or NULL.
ContentIndexQueryNodeRef localized_node(KIRef index, ContentIndexRef ci,
                                        ContentIndexQueryNodeRef stringNode, query_piece *qp,
                                        KIUserCtxRef user) {
    if (ContentIndexVersion(ci) < kLocalizedFieldsVersion) return nullptr;
    uint32_t *fieldIds = nullptr;
    int32_t *stringIds = nullptr;
    // The matcher is read once per call, so a replacement made meanwhile takes effect with the
    // next string node. Both arrays are freed below even when n is 0.
    const uint32_t n = g_localized.load()(index, ci, stringNode, qp, user, &fieldIds, &stringIds);
    ContentIndexQueryNodeRef node = nullptr;
    if (n > 0) node = ContentIndexQueryNodeForLocalizedFields(stringNode, fieldIds, stringIds, n);
    std::free(fieldIds);
    std::free(stringIds);
    return node;
}

// Steps 3 and 5 for a non-range leaf: the nodes it makes (none, one, or a string node and its
// localized-fields node).
void string_leaf(KIRef index, ContentIndexRef ci, query_node_t leaf, bool *postCheck,
                 KIUserCtxRef user, NodeArray &out) {
    // The field picked here steers the rest: 0 is content text, 1 is any field, and a larger
    // number is an attribute of the store. The order of the tests matters, because a star field is
    // settled before the flags are looked at.
    query_piece *qp = leaf->qp;
    uint32_t field = 0;
    uint32_t backup = 0;
    if (qp->field && std::strcmp(qp->field, "*") == 0) {
        if (is_star_equals_star(qp)) {
            // No node is needed, since evaluation recognises the same leaf and creates the set of
            // all documents itself without advancing in the list.
            kiLogInfo(LOG_QUERY, "Found *=* query");
            return;
        }
        field = 1;
    } else if (qp->flags & kQPContentText) {
        field = 0;
    } else if ((qp->flags & kQPOIDPath) && !(qp->flags & kQPBackupPath)) {
        const auto *ids = reinterpret_cast<const uint64_t *>(qp->slots[kQuerySlotIDArray]);
        if (ids && qp->count > 0 && !ci_is_legacy(ci))
            out.append(ContentIndexQueryNodeForOidPath(reinterpret_cast<ContentIndexPtr>(ci), ids,
                                                       uint32_t(qp->count),
                                                       !(qp->flags & kQPOIDPathFlat)));
        return;
    } else if ((qp->flags & kQPOIDPath) && (qp->flags & kQPBackupPath)) {
        // The id cached in the index saves a lookup by name for this one attribute. A cached value
        // of 0 counts as not known yet and falls back to the store.
        const uint32_t cached = index->fieldIds[kKIFieldRetrovanePath];
        field = qp->field && std::strcmp(qp->field, "_kQVItemRetrovanePath") == 0 && cached
                    ? cached
                    : store_field_id(index, qp->field);
        backup = kKIMatchBackupPath;
        if (!field) return make_constant(leaf);
    } else {
        field = store_field_id(index, qp->field);
        // An unknown attribute has to stop here: its id is 0, and going on would search content
        // text instead.
        if (!field) return make_constant(leaf);
    }

    switch (qp->op) {
        case kQueryOpLessEqual:
        case kQueryOpGreaterEqual:
        case kQueryOpLess:
        case kQueryOpGreater: {
            TSStringRef value = make_string(qp->value);
            // One comparison gives a range open at one end. For <= 5 the lower bound is null, the
            // upper is 5 and the flags are false, true; for > 5 the lower bound is 5, the upper is
            // null and both flags are false, leaving 5 itself out.
            const bool le = qp->op == kQueryOpLessEqual, ge = qp->op == kQueryOpGreaterEqual;
            const bool upper = qp->op == kQueryOpLessEqual || qp->op == kQueryOpLess;
            out.append(ContentIndexQueryNodeForRange(ci, upper ? nullptr : value,
                                                     upper ? value : nullptr, field, ge, le));
            TSRelease(value);
            return;
        }
        case kQueryOpEqualAll:
        case kQueryOpSomeDiffer:
            *postCheck = true;
            // The index is searched as for plain equality, and postCheck asks for the matches to
            // be checked afterwards. The flag is only ever set in these walks, so the caller has
            // to clear it before the first one.
            [[fallthrough]];
        case kQueryOpEqual:
        case kQueryOpNotEqual:
            break;
        default:
            KI_CHECK(kModule, false, "Bad query node", "unexpected op %d", int(qp->op));
            return;
    }

    // A lone star on content or on any field has no term to look up. It is answered through an
    // attribute instead, as the range from 1 to 1 on _kQVItemTextContentIndexExists. On a named
    // attribute the star goes on to the string node.
    if (field <= 1 && qp->value && std::strcmp(qp->value, "*") == 0) {
        if (const uint32_t exists = store_field_id(index, "_kQVItemTextContentIndexExists")) {
            TSNumberRef one = nullptr;
            const int64_t v = 1;
            one = TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
            out.append(ContentIndexQueryNodeForRange(ci, one, one, exists, true, true));
            TSRelease(one);
        }
        return;
    }
    TSStringRef value = make_string(qp->value);
    // Group ids are matched as a range whose two ends are the same value. The test for more than 1
    // keeps content text, field 0, from being taken for this attribute while its cached id is 0.
    if (field > 1 && field == index->fieldIds[kKIFieldGroupId]) {
        out.append(ContentIndexQueryNodeForRange(ci, value, value, field, true, true));
        TSRelease(value);
        return;
    }
    const bool ignore = ignores_content_type_words(index, qp->field);
    ContentIndexQueryNodeRef node = ContentIndexQueryNodeForString(
        ci, value, field, ki_preiterate_match_flags(qp) | backup,
        ignore ? kIgnoredContentTypeWords : nullptr, ignore ? kIgnoredContentTypeWordCount : 0,
        user ? ki::user_ctx_collator_key(user) : nullptr, index->has_flag(kKIFlagLegacyTokenizer));
    TSRelease(value);
    if (!node) return;
    out.append(node);
    // Content text has no localized attribute strings, so only field searches get a second node.
    // It must follow its string node directly, because the flag set with it makes evaluation take
    // two neighbouring sets for this leaf.
    if (field != 0) {
        if (ContentIndexQueryNodeRef loc = localized_node(index, ci, node, qp, user)) {
            out.append(loc);
            qp->flags |= kQPLocalizedNodes;
        }
    }
}

// Owned sets of the down pass; AND and OR nodes travel tagged with the low bit.
intptr_t tag_node(query_node_t node) { return reinterpret_cast<intptr_t>(node) | 1; }
// The bit can carry this meaning because nodes and sets are aligned objects whose addresses are
// even. An untagged value is an owned set, a tagged one a borrowed tree node that must not be
// disposed.
bool is_tagged(intptr_t v) { return v & 1; }
query_node_t untag(intptr_t v) { return reinterpret_cast<query_node_t>(v & ~intptr_t(1)); }
ContentIndexDocSetRef as_set(intptr_t v) { return reinterpret_cast<ContentIndexDocSetRef>(v); }
intptr_t of_set(ContentIndexDocSetRef s) { return reinterpret_cast<intptr_t>(s); }

void release(ContentIndexDocSetRef s) {
    if (s) ContentIndexDocSetDispose(s);
}

bool is_fs_leaf(const query_node *node) {
    return node && is_leaf(node) && (node->qp->flags & kQPFileSystem);
}

ContentIndexDocSetRef combine_or(query_node_t node, ContentIndexDocSetRef left,
                                 ContentIndexDocSetRef right) {
    kiLogDebug(LOG_QUERY, "OR.");
    // A side without a set adds nothing, so the reference to the other one is passed up unchanged.
    if (!left) return right;
    if (!right) return left;
    ContentIndexDocSetRef parts[2] = {left, right};
    query_node_t children[2] = {node->lchild, node->rchild};
    uint32_t kept = 0;
    ContentIndexDocSetRef keep[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        ContentIndexDocSetRef s = parts[i];
        // A file-system leaf cannot be decided from the index and may stand for every document.
        // Left in a negated OR it would make the union everything and its negation nothing, so it
        // is dropped here and left to the later check.
        if ((node->type & kQueryNodeNegated) && is_fs_leaf(children[i]) &&
            ContentIndexDocSetIsAll(s)) {
            release(s);
            continue;
        }
        // Leaf sets come up without their negation applied, so it is done here, before the union.
        // The reference to the plain set is given up once the negated one exists.
        if (isNegativeQuery(children[i])) {
            ContentIndexDocSetRef negated = ContentIndexDocSetNotLazy(s);
            release(s);
            s = negated;
        }
        keep[kept++] = s;
    }
    if (kept == 0) return nullptr;
    if (kept == 1) return keep[0];
    ContentIndexDocSetRef u = ContentIndexDocSetUnionLazy(2, keep);
    // The union is built first and the two references are dropped after it; from here on the
    // caller owns just the union.
    release(keep[0]);
    release(keep[1]);
    return u;
}

ContentIndexDocSetRef combine_and(ContentIndexPtr owner, query_node_t node,
                                  ContentIndexDocSetRef left, ContentIndexDocSetRef right) {
    kiLogDebug(LOG_QUERY, "And.");
    if (!left || !right) {
        release(left);
        release(right);
        return (node->type & kQueryNodeNegated) ? ContentIndexDocSetCreateAll(owner) : nullptr;
    }
    // The sets are still plain, so the signs of the children choose the operation. With left {1,
    // 2, 3} and a negated right {2}, the except form gives {1, 3} without building the complement
    // of the right side. Only two negated sides need both complements, which are released
    // separately from the inputs.
    const bool ln = isNegativeQuery(node->lchild), rn = isNegativeQuery(node->rchild);
    ContentIndexDocSetRef out = nullptr;
    if (ln && rn) {
        ContentIndexDocSetRef both[2] = {ContentIndexDocSetNotLazy(left),
                                         ContentIndexDocSetNotLazy(right)};
        out = ContentIndexDocSetIntersectionLazy(2, both);
        release(both[0]);
        release(both[1]);
    } else if (rn) {
        out = ContentIndexDocSetExceptLazy(left, right);
    } else if (ln) {
        out = ContentIndexDocSetExceptLazy(right, left);
    } else {
        ContentIndexDocSetRef both[2] = {left, right};
        out = ContentIndexDocSetIntersectionLazy(2, both);
    }
    release(left);
    release(right);
    return out;
}

}  // namespace

uint32_t ki_preiterate_match_flags(const query_piece *qp) {
    uint32_t m = 0;
    if (qp->flags & kQPCaseInsensitive) m |= kKIMatchCase;
    if (qp->flags & kQPDiacriticInsensitive) m |= kKIMatchDiacritic;
    if (qp->flags & kQPWord) m |= kKIMatchWord;
    // The number list counts only together with content text. Evaluation may clear kQPNumberList
    // on the leaf, and a later walk over the same tree then builds its node without this flag.
    if ((qp->flags & kQPNumberList) && (qp->flags & kQPContentText)) m |= kKIMatchNumberList;
    if (qp->flags & kQPRegex) m |= kKIMatchRegex;
    return m;
}

KILocalizedFieldsMatcher ki_set_localized_fields_matcher(KILocalizedFieldsMatcher matcher) {
    // Returns the matcher that was in place, so a caller can put it back later. Passing null
    // restores the store's own matcher.
    return g_localized.exchange(matcher ? matcher : store_localized);
}

ContentIndexQueryNodeRef *preIterateQueryForIndex(KIRef index, ContentIndexRef ci,
                                                  query_node_t tree,
                                                  ContentIndexQueryNodeRef *nodes, bool *postCheck,
                                                  int64_t *count, int64_t *capacity,
                                                  KIUserCtxRef user) {
    // New nodes go behind those already counted, so the caller can gather several trees in one
    // array.
    NodeArray out{nodes, count, capacity};
    db_query_tree_apply_block(
        tree,
        [&](query_node_t node) -> intptr_t {
            const uint32_t type = base_type(node);
            KI_CHECK(kModule, type <= kQueryNodeTrue, "Bad query node", "unexpected type %d",
                     int(type));
            if (type == kQueryNodeAnd || type == kQueryNodeOr || type == kQueryNodeTrue ||
                type == kQueryNodeFalse)
                return 0;
            KI_CHECK(kModule, is_leaf(node), "Bad query node", "unexpected type %d", int(type));
            kiLogDebug(LOG_QUERY, "Factor.");
            query_piece *qp = node->qp;
            // Set again below for this content index only: a tree walked for one index after
            // another must not take two sets where this index made one node.
            qp->flags &= ~kQPLocalizedNodes;
            if (qp->flags & kQPFileSystem) {
                *postCheck = true;
                // File-system leaves add no node, and evaluation gives them a skip set without
                // advancing in the list.
                return 0;
            }
            kiLogDebug(LOG_QUERY, "Metadata or Content.");
            const auto started = std::chrono::steady_clock::now();
            const int64_t before = *out.count;
            if (is_range(qp)) {
                // Only a two-value range on a named attribute that the store lacks becomes a
                // constant. A wrong value count stays a leaf so that evaluation can log it, and a
                // star field needs no id.
                const bool known = qp->count != 2 || (qp->field && qp->field[0] == '*') ||
                                   store_field_id(index, qp->field);
                if (!known) {
                    make_constant(node);
                    return 0;
                }
                if (ContentIndexQueryNodeRef r = range_node(index, ci, qp)) out.append(r);
            } else {
                string_leaf(index, ci, node, postCheck, user, out);
            }
            // Leaves that added nothing are not logged as matched. The time covers building the
            // nodes, including the localized lookup.
            if (*out.count > before) {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                kiLogInfo(LOG_QUERY, "Matched factor %s = %s in %f seconds",
                          qp->field ? qp->field : "", qp->value ? qp->value : "", seconds);
            }
            return 0;
        },
        nullptr);
    // Growing may have moved the array, so the pointer passed in must no longer be used. With a
    // null array and no node added, the result is null.
    return out.nodes;
}

ContentIndexDocSetRef evaluateFuzzyQueryForIndex(KIRef, ContentIndexRef ci, query_node_t tree,
                                                 const KITermCallback &termCallback,
                                                 ContentIndexDocSetRef *sets, int64_t *setIndex,
                                                 bool *postCheck) {
    ContentIndexPtr owner = reinterpret_cast<ContentIndexPtr>(ci);
    // Hands out the sets in the order the first walk appended their nodes, which is why both walks
    // must visit the leaves alike. setIndex belongs to the caller and keeps its position across
    // trees. The extra retain leaves the array's own references alone, and a missing set aborts.
    auto next = [&]() -> ContentIndexDocSetRef {
        ContentIndexDocSetRef s = sets ? sets[(*setIndex)++] : nullptr;
        KI_CHECK(kModule, s, "holder");
        return ContentIndexDocSetRetain(s);
    };
    const QueryDownBlock down = [&](query_node_t node) -> intptr_t {
        const uint32_t type = base_type(node);
        if (type == kQueryNodeTrue) {
            kiLogDebug(LOG_QUERY, "This node is always true.");
            return of_set(ContentIndexDocSetCreateAll(owner));
        }
        if (type == kQueryNodeFalse) {
            kiLogDebug(LOG_QUERY, "This node is always false.");
            return of_set(ContentIndexDocSetCreateEmpty(owner));
        }
        if (type == kQueryNodeAnd || type == kQueryNodeOr) return tag_node(node);
        KI_CHECK(kModule, type == kQueryNodeLeaf && node->qp, "Bad query node",
                 "unexpected type %d", int(type));
        kiLogDebug(LOG_QUERY, "Factor.");
        query_piece *qp = node->qp;
        if (qp->flags & kQPFileSystem) {
            *postCheck = true;
            // The skip set is made to fit the sign of the leaf, since the parent will apply the
            // negation to it.
            return of_set(isNegativeQuery(node) ? ContentIndexDocSetCreateNegatedSkip(owner)
                                                : ContentIndexDocSetCreateSkip(owner));
        }
        kiLogDebug(LOG_QUERY, "Metadata or Content.");
        ContentIndexDocSetRef set = nullptr;
        if (is_range(qp) && qp->count != 2) {
            kiLogWarning(LOG_QUERY, "Too few arguments for query: %d", int(qp->count));
            for (int32_t i = 0; qp->value_list && i < qp->count; ++i)
                kiLogDebug(LOG_QUERY, "%d: %s", int(i), qp->value_list[i] ? qp->value_list[i] : "");
            return of_set(ContentIndexDocSetCreateEmpty(owner));
        }
        if (is_star_equals_star(qp)) {
            kiLogInfo(LOG_QUERY, "Found *=* query");
            return of_set(ContentIndexDocSetCreateAll(owner));
        }
        if (qp->flags & kQPLocalizedNodes) {
            // Elements of a braced list are evaluated from left to right, so the string node's set
            // is taken before that of the localized fields. The flag is from the latest
            // pre-iteration, so a tree must be evaluated before it is walked for another index.
            ContentIndexDocSetRef two[2] = {next(), next()};
            set = ContentIndexDocSetUnionLazy(2, two);
            release(two[0]);
            release(two[1]);
        } else {
            set = next();
        }
        if ((qp->flags & kQPContentText) && (qp->flags & kQPNumberList) && qp->num_list &&
            qp->num_count > 0) {
            kiLogInfo(LOG_QUERY, "Found custom proximity query");
            // If the set does not accept the distances, the flag is cleared before the term
            // callback sees it, so the callback gets the flags as they really apply.
            if (!ContentIndexDocSetSetProximities(set, qp->num_count, qp->num_list))
                qp->flags &= ~uint32_t(kQPNumberList);
        }
        if (is_term_leaf(qp) && termCallback) termCallback(qp->value, set, qp->flags);
        // The leaf still holds its set from an earlier evaluation. Its updates are carried into
        // the new set before the old reference is dropped.
        if (auto *old = static_cast<ContentIndexDocSetRef>(node->matcher_word)) {
            ContentIndexDocSetCopyUpdates(set, old);
            release(old);
            node->matcher_word = nullptr;
        }
        // The leaf keeps a reference of its own beside the one returned to the parent, to be
        // dropped by the next evaluation or by ki_preiterate_release_matcher_sets. Empty sets and
        // content text are not kept.
        if (!ContentIndexDocSetIsEmpty(set) && !(qp->flags & kQPContentText))
            node->matcher_word = ContentIndexDocSetRetain(set);
        return of_set(set);
    };
    const QueryUpBlock up = [&](intptr_t self, intptr_t left, intptr_t right) -> intptr_t {
        // The up step is meant for AND and OR nodes only; a leaf's set arriving here as self would
        // be misread as a tree node, so it aborts.
        KI_CHECK(kModule, is_tagged(self), "Bad query node", "unexpected type %d", 0);
        query_node_t node = untag(self);
        if (base_type(node) == kQueryNodeOr)
            return of_set(combine_or(node, as_set(left), as_set(right)));
        return of_set(combine_and(owner, node, as_set(left), as_set(right)));
    };
    // For a tree of a single leaf the result is the leaf's own set, without any combining. The
    // caller owns the returned set, which is never null.
    ContentIndexDocSetRef root = as_set(db_query_tree_apply_block(tree, down, &up));
    if (!root) root = ContentIndexDocSetCreateEmpty(owner);
    ContentIndexOptimizeDocSet(root);
    return root;
}

void ki_preiterate_release_matcher_sets(query_node_t tree) {
    db_query_tree_apply_block(
        tree,
        [](query_node_t node) -> intptr_t {
            if (is_leaf(node) && node->matcher_word) {
                release(static_cast<ContentIndexDocSetRef>(node->matcher_word));
                // Clearing the word after the release lets the tree be walked or evaluated again
                // without touching a disposed set.
                node->matcher_word = nullptr;
            }
            return 0;
        },
        nullptr);
}
