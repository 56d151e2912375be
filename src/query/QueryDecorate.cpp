// Leaf decoration and the content-type rewrites. The group lists come from the content-type
// registry's group column and are built once (a function-local static); decoration itself works
// on a tree its caller owns.
#include "query/QueryDecorate.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/KILog.h"
#include "host/typeids/YTTypes.h"
#include "common/icu/ICUUtils.h"
#include "query/QueryDates.h"
#include "query/QueryEval.h"
#include "query/QueryNodeSet.h"
#include "store/DBObject.h"

namespace {

// Strips the negation bit, so that a negated leaf still compares equal to kQueryNodeLeaf.
constexpr uint16_t kTypeMask = static_cast<uint16_t>(~kQueryNodeNegated);
// Groups index the lists directly, 1 to 18; list 0 stays empty because rows without a group are
// skipped.
constexpr size_t kGroupLists = 19;

bool field_is(const query_piece *qp, const char *name) {
    return qp->field && strcmp(qp->field, name) == 0;
}

// Null when there is no context; the matchers then report no match.
const QueryMatchOps *ops_of(void *context) {
    return context ? static_cast<QueryMatchContext *>(context)->ops : nullptr;
}

// The piece's value replaced (field too when given); conversions made for the old value go.
void set_leaf(query_piece *qp, const char *field, const char *value) {
    // The copy is made before the old string is freed, so a caller may pass the piece's own field.
    // The ids looked up for the old field go with it.
    if (field) {
        char *f = strdup(field);
        KI_ASSERT(f, "alloc");
        free(qp->field);
        qp->field = f;
        free(qp->field_ids);
        qp->field_ids = nullptr;
        qp->field_ids_count = 0;
        qp->field_ids_generation = 0;
        qp->field_ids_store = nullptr;
    }
    if (value) {
        char *v = strdup(value);
        KI_ASSERT(v, "alloc");
        free(qp->value);
        qp->value = v;
        // The loop needs count, so it is zeroed last. The range block goes together with the list
        // it accompanies.
        if (qp->value_list) {
            for (int32_t i = 0; i < qp->count; ++i) free(qp->value_list[i]);
            free(qp->value_list);
            qp->value_list = nullptr;
            free(reinterpret_cast<void *>(qp->slots[kQuerySlotRangeBlock]));
            qp->count = 0;
        }
        // In id-array mode the slots are left as they are; otherwise they hold conversions of the
        // old value and must be cleared along with the mask that marks them.
        if (!qp_id_array_mode(qp)) {
            memset(qp->slots, 0, sizeof qp->slots);
            qp->conversion_mask = 0;
        }
        // Contexts and caches made for the old value do not serve the new one.
        icu_ctx_release(qp->search_ctx);
        qp->search_ctx = nullptr;
        if (qp->_free_cache_data && qp->cache_data) qp->_free_cache_data(qp->cache_data);
        qp->cache_data = nullptr;
        qp->_free_cache_data = nullptr;
    }
}

// calloc leaves the children and the piece null, so the node can serve as a constant or as an Or
// whose children are set afterwards.
query_node_t new_constant(uint16_t type) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(n, "alloc");
    n->type = type;
    return n;
}

// A decorated copy of the template leaf on field with value.
query_node_t leaf_from_template(query_node_t tmpl, const char *field, const char *value) {
    // Works on a shallow copy with its children cut off, so the clone takes the leaf alone.
    // Setting the type drops the negation, which replace_keeping_negation later puts on the whole
    // tree. The template is only read and must outlive this call.
    query_node leaf = *tmpl;
    leaf.lchild = leaf.rchild = nullptr;
    leaf.type = kQueryNodeLeaf;
    query_node_t copy = db_clone_query_node(&leaf);
    KI_ASSERT(copy, "alloc");
    // The matcher and these flags belonged to the old field; decorating the copy sets those of the
    // new one. The fields passed in are plain file-system attributes, so this does not lead back
    // into a rewrite.
    copy->qp->matcher = nullptr;
    copy->qp->flags &= ~(kQPHasMatcher | kQPFileSystem);
    set_leaf(copy->qp, field, value);
    _decorateExpandingFunctions(copy);
    return copy;
}

// Adds one leaf per tag of the given class, the prefix put before the tag: "txt" with "*." becomes
// "*.txt". A type without tags adds nothing.
void append_tag_leaves(TSStringRef id, TSStringRef tagClass, const char *field, const char *prefix,
                       query_node_t tmpl, std::vector<query_node_t> &out) {
    TSArrayRef tags = YTTypeCopyAllTagsWithClass(id, tagClass);
    if (!tags) return;
    kiLogDebug(LOG_QUERY, "Rewrite: %@ for %@", tags, id);
    for (TSIndex i = 0; i < TSArrayGetCount(tags); ++i) {
        auto tag = static_cast<TSStringRef>(TSArrayGetValueAtIndex(tags, i));
        char text[256];
        // A tag that does not fit 256 bytes with its terminator, or cannot be converted, is passed
        // over and the rest still count.
        if (!TSStringGetCString(tag, text, sizeof text, kTSStringEncodingUTF8)) continue;
        std::string value = std::string(prefix) + text;
        out.push_back(leaf_from_template(tmpl, field, value.c_str()));
    }
    TSRelease(tags);
}

void _rewriteTypeIDForExtension(TSStringRef id, std::vector<query_node_t> &out, query_node_t tmpl) {
    append_tag_leaves(id, kYTTagClassFilenameExtension, "kQVItemFSName", "*.", tmpl, out);
}

// Type codes are compared as they stand, hence the empty prefix.
void _rewriteTypeIDForFSCode(TSStringRef id, std::vector<query_node_t> &out, query_node_t tmpl) {
    append_tag_leaves(id, kYTTagClassTypeCode, "kQVItemFSTypeCode", "", tmpl, out);
}

// Replaces a leaf by a constant, keeping the meaning of its negation bit.
void make_constant(query_node_t node, bool value) {
    // The constant node carries no negation bit, so the negation is folded into the value: a
    // negated leaf that would be true becomes kQueryNodeFalse.
    if (node->type & kQueryNodeNegated) value = !value;
    ki::query::replace_node_in_place(node, new_constant(value ? kQueryNodeTrue : kQueryNodeFalse));
}

// Moves the leaf's negation to the root of its replacement: not(type) becomes not(a or b).
// Constants are swapped instead of being given the bit. Takes over tree, whose root is freed once
// its contents are moved.
void replace_keeping_negation(query_node_t node, query_node_t tree) {
    const bool negated = node->type & kQueryNodeNegated;
    if (negated) {
        const uint16_t base = tree->type & kTypeMask;
        if (base == kQueryNodeTrue || base == kQueryNodeFalse)
            tree->type = base == kQueryNodeTrue ? kQueryNodeFalse : kQueryNodeTrue;
        else
            tree->type ^= kQueryNodeNegated;
    }
    ki::query::replace_node_in_place(node, tree);
}

// The leaf stays in the tree with its value; only the flag and the cost change, and no matcher is
// set here.
void mark_unanswerable(query_piece *qp) {
    qp->flags |= kQPFileSystem;
    qp->cost = kQueryCostUnanswerable;
}

// The caller owns the string and must release it.
TSStringRef ts_string(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}

// Covers the negative operators too; callers that need the direction look at the operator itself.
bool is_equality(uint32_t op) {
    return op == kQueryOpEqual || op == kQueryOpEqualAll || op == kQueryOpNotEqual ||
           op == kQueryOpSomeDiffer;
}

// Takes the pointer by reference because it may be the piece's value or an entry of its list. If
// nothing expands or the copy fails, the old text stays, '$' included.
void expand_date(query_piece *qp, char *&value) {
    if (!value || value[0] != '$') return;
    char out[1024];
    uint32_t flags = expandFunctions(value + 1, out, sizeof out);
    if (!flags) return;
    char *copy = strdup(out);
    if (!copy) return;
    free(value);
    value = copy;
    qp->flags |= flags;
    // The slots may hold conversions of the text before expansion, so they are cleared for the new
    // value to be converted.
    if (!qp_id_array_mode(qp)) {
        memset(qp->slots, 0, sizeof qp->slots);
        qp->conversion_mask = 0;
    }
}

}  // namespace

void ki::query::expand_piece_dates(query_piece *qp) {
    // A range keeps its bounds in value_list, so those are expanded instead of value. Other
    // operators expand value, and also each list entry when the piece has a matcher and more than
    // one entry.
    const bool range = qp->op == kQueryOpInRange || qp->op == kQueryOpNotInRange;
    if (range && qp->value_list) {
        for (int32_t i = 0; i < qp->count; ++i) expand_date(qp, qp->value_list[i]);
    } else {
        expand_date(qp, qp->value);
    }
    if (!range && (qp->flags & kQPHasMatcher) && qp->value_list && qp->count > 1)
        for (int32_t i = 0; i < qp->count; ++i) expand_date(qp, qp->value_list[i]);
}

namespace {

// Content-type and content-type-tree leaves that the registry can rewrite (step 5).
bool rewrite_content_type(query_node_t node, bool tree) {
    // Returns true when the leaf has been dealt with, after which the caller must not use its old
    // piece. Every false return comes before any change, so the caller can still mark the leaf
    // unanswerable.
    query_piece *qp = node->qp;
    static const char *const kBroad[] = {"base.data",       "base.item",    "base.folder",
                                         "base.executable", "base.content", "base.archive"};
    constexpr uint32_t kAllowed = kQPHasMatcher | kQPFileSystem | 0x1000 | 0x2000 | 0x4000;
    // Declines wildcards, operators other than equal and not equal, and pieces with any flag
    // outside kAllowed.
    if (!qp->value || strchr(qp->value, '*') || (qp->flags & ~kAllowed) ||
        (qp->op != kQueryOpEqual && qp->op != kQueryOpNotEqual))
        return false;
    for (const char *b : kBroad)
        if (strcmp(qp->value, b) == 0) return false;
    TSStringRef id = ts_string(qp->value);
    if (tree) {
        // The tree form collects the type and all its descendants; the plain form below uses the
        // tags of the type alone.
        TSMutableArrayRef ids = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        deepCopyChildIdentifiersIntoArray(id, ids);
        query_node_t t = makeNodeForTypes(ids, node);
        TSRelease(ids);
        TSRelease(id);
        if (!t) return true;  // the leaf stays as it was, undecorated
        replace_keeping_negation(node, t);
        return true;
    }
    std::vector<query_node_t> leaves;
    _rewriteTypeIDForExtension(id, leaves, node);
    _rewriteTypeIDForFSCode(id, leaves, node);
    TSRelease(id);
    if (leaves.empty()) {
        // No extension or code names the type: nothing on the file system can match it.
        db_free_qp(node->qp);
        // The node stays in the tree, so the pointer to the freed piece must not remain in it.
        node->qp = nullptr;
        node->type = kQueryNodeFalse;
        return true;
    }
    replace_keeping_negation(node, query_make_balanced_tree(leaves.data(), leaves.size()));
    return true;
}

// Text after the number is ignored; *out is left alone when there are no digits to read.
bool parse_long(const char *s, long *out) {
    if (!s || !*s) return false;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s) return false;
    *out = v;
    return true;
}

void decorate_group(query_node_t node) {
    query_piece *qp = node->qp;
    long lo = 0, hi = 0;
    // A range with equal ends is an equality: 7 to 7 becomes == 7. The bound is already held as a
    // number, so set_leaf may free the list it came from.
    if (qp->op == kQueryOpInRange && qp->value_list && qp->count == 2 &&
        parse_long(qp->value_list[0], &lo) && parse_long(qp->value_list[1], &hi) && lo == hi) {
        qp->op = kQueryOpEqual;
        set_leaf(qp, nullptr, std::to_string(lo).c_str());
    }
    if (!is_equality(qp->op) || !qp->value) {
        mark_unanswerable(qp);
        return;
    }
    if (qp->value[0] == '*') {
        // Any group satisfies "*", so the leaf becomes true, or false for not-equal, before its
        // negation is applied.
        make_constant(node, qp->op != kQueryOpNotEqual);
        return;
    }
    // Text that is not a number gives 0, which collects no types and ends as unanswerable.
    long group = atol(qp->value);
    if (group == 9 || group == 14) {
        mark_unanswerable(qp);
        return;
    }
    TSMutableArrayRef ids = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    // Checked before indexing: groupToTypeIDMap holds lists 0 to 18 only. A type reached from
    // several roots enters ids once.
    if (group > 0 && static_cast<size_t>(group) < kGroupLists)
        for (const std::string &id : ki::query::groupToTypeIDMap()[static_cast<size_t>(group)]) {
            TSStringRef s = ts_string(id.c_str());
            deepCopyChildIdentifiersIntoArray(s, ids);
            TSRelease(s);
        }
    query_node_t t = makeNodeForTypes(ids, node);
    TSRelease(ids);
    if (t) {
        // Frees the piece qp points to, so qp must not be used after either replacement; the
        // caller reads node->qp again.
        replace_keeping_negation(node, t);
    } else if (group == 8) {
        // Group 8 is the one group with a substitute when its types yield no tags: names ending in
        // .app.
        replace_keeping_negation(node, leaf_from_template(node, "kQVItemFSName", "*.app"));
    } else {
        mark_unanswerable(qp);
    }
}

}  // namespace

// ---- Matchers -----------------------------------------------------------------------------------

int _qpContentIndexMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                         void *context) {
    const QueryMatchOps *ops = ops_of(context);
    if (!ops || !ops->findContent || !obj) return 0;
    // The object is loaded only when it is not there yet; if it is still missing afterwards, the
    // leaf does not match.
    if (!obj->obj && obj->loader) obj->loader(store, obj, 1, qp->field, nullptr, context);
    if (!obj->obj) return 0;
    if (!ops->findContent(context, obj, qp, word)) return 0;
    // Set on a match only, so later steps can tell that this object's text matched.
    obj->obj->flags |= DB_OBJ_TEXT_MATCHED;
    return 1;
}

int _qpFSMatch(datastore_info *, db_lazy_obj *obj, query_piece *qp, void **word,
               void *context) {
    const QueryMatchOps *ops = ops_of(context);
    if (!ops || !ops->fsMatch) return 0;
    // Only a positive answer is a match; 0 and negative values both count as none.
    return ops->fsMatch(context, obj, qp, word) > 0;
}

int _qpPathMatch(datastore_info *, db_lazy_obj *obj, query_piece *qp, void **word,
                 void *context) {
    // A path that was not resolved matches nothing, and the operations are not consulted.
    if (qp->flags & kQPPathUnresolved) return 0;
    const QueryMatchOps *ops = ops_of(context);
    return ops && ops->findPath ? ops->findPath(context, obj, qp, word) != 0 : 0;
}

int _qpBackupPathMatch(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                       void *context) {
    return _qpPathMatch(store, obj, qp, word, context);
}

// ---- Decoration ---------------------------------------------------------------------------------

void ki::query::replace_node_in_place(query_node_t node, query_node_t replacement) {
    // The node keeps its address, so the parent's pointer and the collected leaf list stay valid.
    // The replacement must be a separate heap node outside this subtree, since the old children
    // are freed before it is copied; its contents then belong to node.
    db_free_qp(node->qp);
    db_free_query_node(node->lchild);
    db_free_query_node(node->rchild);
    *node = *replacement;
    free(replacement);
}

bool ki::query::fs_attribute_known(const char *field) {
    static const std::unordered_set<std::string_view> kNames = {"kQVItemFSName",
                                                                "kQVItemFSContentChangeDate",
                                                                "kQVItemFSCreationDate",
                                                                "kQVItemFSSize",
                                                                "kQVItemFSNodeCount",
                                                                "kQVItemFSOwnerUserID",
                                                                "kQVItemFSOwnerGroupID",
                                                                "kQVItemFSTypeCode",
                                                                "kQVItemFSCreatorCode",
                                                                "kQVItemFSDirviewFlags",
                                                                "kQVItemFSInvisible",
                                                                "kQVItemFSLabel",
                                                                "kQVItemFSLocked",
                                                                "kQVItemFSHasCustomIcon",
                                                                "kQVItemFSIsExtensionHidden",
                                                                "kQVItemFSIsStationery",
                                                                "kQVItemFSFileId"};
    // Null is tested first, since a string_view cannot be made from a null pointer. Names must
    // match in full and in case.
    return field && kNames.count(field);
}

const std::vector<std::vector<std::string>> &ki::query::groupToTypeIDMap() {
    static const std::vector<std::vector<std::string>> lists = [] {
        std::vector<std::vector<std::string>> out(kGroupLists);
        size_t count = 0;
        const ki::typeids::TypeRow *rows = ki::typeids::type_rows(&count);
        // Rows without a group, or with one past the last list, are left out; the rest keep the
        // registry's order within their list.
        for (size_t i = 0; i < count; ++i)
            if (rows[i].group && rows[i].group < kGroupLists)
                out[rows[i].group].push_back(rows[i].id);
        return out;
    }();
    return lists;
}

bool ki::query::content_type_is_grouped(const char *id) {
    // An id the registry does not know counts as ungrouped.
    const ki::typeids::TypeRow *row = ki::typeids::find_type(id);
    return row && row->group != 0;
}

// Pairs neighbours under Or nodes level by level, so depth grows with the logarithm of the count.
// Five leaves become 3 nodes, then 2, then 1. The nodes are linked, not copied: they belong to the
// result. One node comes back as it is, none gives null.
query_node_t query_make_balanced_tree(query_node_t *nodes, size_t n) {
    if (n == 0) return nullptr;
    std::vector<query_node_t> level(nodes, nodes + n);
    while (level.size() > 1) {
        std::vector<query_node_t> next;
        for (size_t i = 0; i + 1 < level.size(); i += 2) {
            query_node_t o = new_constant(kQueryNodeOr);
            o->lchild = level[i];
            o->rchild = level[i + 1];
            next.push_back(o);
        }
        // An odd node out moves up unpaired to the next level.
        if (level.size() % 2) next.push_back(level.back());
        level.swap(next);
    }
    return level[0];
}

TSMutableArrayRef deepCopyChildIdentifiersIntoArray(TSStringRef id, TSMutableArrayRef array) {
    if (!id || !array) return array;
    // The walk starts at the entries this call adds. An id already in the array adds none, so its
    // children are not looked up again.
    TSIndex start = TSArrayGetCount(array);
    if (!TSArrayContainsValue(array, TSRangeMake(0, start), id)) TSArrayAppendValue(array, id);
    // The array is its own work queue: children are appended while the loop runs and the count is
    // read again each time, giving a breadth-first walk. The check for duplicates also ends it
    // when types refer to each other in a circle.
    for (TSIndex i = start; i < TSArrayGetCount(array); ++i) {
        TSArrayRef kids =
            YTTypeCopyChildIdentifiers(static_cast<TSStringRef>(TSArrayGetValueAtIndex(array, i)));
        if (!kids) continue;
        for (TSIndex k = 0; k < TSArrayGetCount(kids); ++k) {
            const void *kid = TSArrayGetValueAtIndex(kids, k);
            if (!TSArrayContainsValue(array, TSRangeMake(0, TSArrayGetCount(array)), kid))
                TSArrayAppendValue(array, kid);
        }
        TSRelease(kids);
    }
    return array;
}

// Puts all extension leaves before all type-code leaves. Returns null when no type has a tag of
// either kind, which callers must handle. The template is borrowed, so it can be replaced only
// after this returns.
query_node_t makeNodeForTypes(TSArrayRef identifiers, query_node_t tmpl) {
    if (!identifiers) return nullptr;
    std::vector<query_node_t> leaves;
    const TSIndex n = TSArrayGetCount(identifiers);
    for (TSIndex i = 0; i < n; ++i)
        _rewriteTypeIDForExtension(static_cast<TSStringRef>(TSArrayGetValueAtIndex(identifiers, i)),
                                   leaves, tmpl);
    for (TSIndex i = 0; i < n; ++i)
        _rewriteTypeIDForFSCode(static_cast<TSStringRef>(TSArrayGetValueAtIndex(identifiers, i)),
                                leaves, tmpl);
    return query_make_balanced_tree(leaves.data(), leaves.size());
}

void _decorateExpandingFunctions(query_node_t node) {
    // Constants and Or nodes pass through untouched, as does a leaf without a piece.
    if (!node || (node->type & kTypeMask) != kQueryNodeLeaf || !node->qp) return;
    query_piece *qp = node->qp;
    // A name of "*" is moved to the file id field and keeps its value; the checks below then see
    // the new field.
    if (field_is(qp, "kQVItemFSName") && qp->value && strcmp(qp->value, "*") == 0)
        set_leaf(qp, "kQVItemFSFileId", nullptr);
    // Text content is settled here: matcher, cost and dates are set and none of the later field
    // tests apply.
    if (field_is(qp, "kQVItemTextContent")) {
        qp->flags |= kQPContentText | kQPHasMatcher;
        qp->matcher = _qpContentIndexMatch;
        qp->cost = assess_ci_cost(qp);
        ki::query::expand_piece_dates(qp);
        return;
    }
    // Compares the first 21 characters, the whole of this prefix, so longer names starting with it
    // qualify too. There is no return: the leaf goes on to get its cost and date expansion below.
    if (qp->field && strncmp(qp->field, "_kQVItemRetrovanePath", 21) == 0) {
        qp->flags |= kQPOIDPath | kQPBackupPath;
        qp->matcher = _qpBackupPathMatch;
    }
    const bool contentType = field_is(qp, "_kQVItemFSContentType");
    const bool contentTree = field_is(qp, "_kQVItemFSContentTypeTree");
    const bool group = field_is(qp, "_kQVItemFSGroupId");
    const bool kind = field_is(qp, "_kQVItemFSDisplayKind");
    if (!contentType && !contentTree && !group && !kind) {
        if (ki::query::fs_attribute_known(qp->field)) {
            qp->flags |= kQPFileSystem | kQPHasMatcher;
            qp->matcher = _qpFSMatch;
            qp->cost = kQueryCostFSAttribute;
            // Costed as broad: tests of the invisible flag, and equality with a name starting with
            // a dot, such as ".git", unless the word flag is set.
            if (field_is(qp, "kQVItemFSInvisible") ||
                (field_is(qp, "kQVItemFSName") && qp->op == kQueryOpEqual && qp->value &&
                 qp->value[0] == '.' && !(qp->flags & kQPWord)))
                qp->cost = kQueryCostFSBroad;
        } else {
            qp->cost = is_equality(qp->op) && qp->value ? assess_ci_cost(qp) : kQueryCostDefault;
        }
        ki::query::expand_piece_dates(qp);
        return;
    }
    // On true the node may hold a new tree and qp may be freed, so nothing more is done. On false
    // the leaf is unchanged and ends as unanswerable below.
    if ((contentType || contentTree) && rewrite_content_type(node, contentTree)) return;
    if (group) {
        decorate_group(node);
        // The node is examined afresh, since decorate_group may have turned it into an Or, a
        // constant or another leaf.
        if ((node->type & kTypeMask) == kQueryNodeLeaf && node->qp)
            ki::query::expand_piece_dates(node->qp);
        return;
    }
    // Reached by display kinds and by the content types that rewrite_content_type declined.
    mark_unanswerable(qp);
    ki::query::expand_piece_dates(qp);
}

void decorateExpandingFunctions(query_node_t *tree) {
    if (!tree || !*tree) return;
    // Replacements happen in place: collect the leaves first, then decorate each.
    std::vector<query_node_t> leaves;
    db_query_tree_apply_block(
        *tree,
        [&leaves](query_node_t n) -> intptr_t {
            if ((n->type & kTypeMask) == kQueryNodeLeaf) leaves.push_back(n);
            return 0;
        },
        nullptr);
    // Leaves created by a rewrite are missing from this list but were already decorated in
    // leaf_from_template.
    for (query_node_t leaf : leaves) _decorateExpandingFunctions(leaf);
}
