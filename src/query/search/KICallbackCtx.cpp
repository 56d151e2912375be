// Callback contexts: the bridge from the evaluator's ops to the virtual operations, the base
// content and scope tests, the metadata variant's cached views and document sets, the lazy
// object and the computed-field matcher.
#include "query/search/KICallbackCtx.h"

#include <atomic>
#include <cstring>

#include "base/KILog.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/user/KIUserCtx.h"
#include "query/QueryCannedFields.h"
#include "query/QueryCatInfo.h"
#include "query/QueryComputedFields.h"
#include "query/search/KIPackSeams.h"
#include "query/search/KISearchCtx.h"
#include "query/search/KISearchIndex.h"

namespace {

// Gives the object behind a lazy one, running its loader only while obj is still null. The result
// is null when there is no lazy object, no loader, or the loader stored nothing; in the last case
// the next call tries again.
db_obj *load(datastore_info *store, db_lazy_obj *lazy) {
    if (!lazy) return nullptr;
    if (!lazy->obj && lazy->loader) lazy->loader(store, lazy, 1, nullptr, nullptr, nullptr);
    return lazy->obj;
}

// Translates piece flags into the option bits of the content index: 0x10 becomes 1 and 0x20
// becomes 2, so 0x30 gives 3. Other piece flags are dropped.
uint32_t content_flags(uint32_t pieceFlags) {
    return (pieceFlags & kQPCaseInsensitive ? 1u : 0u) |
           (pieceFlags & kQPDiacriticInsensitive ? 2u : 0u);
}

// The finders work out the positive answer first and invert it for these two operators.
bool negated_op(uint32_t op) { return op == kQueryOpNotEqual || op == kQueryOpSomeDiffer; }

// A null value becomes the empty string. The caller owns the result and has to release it.
TSStringRef value_string(const char *value) {
    return TSStringCreateWithCString(nullptr, value ? value : "", kTSStringEncodingUTF8);
}

bool legacy_tokenizer(KIRef index) {
    auto f = ki_search_index_services().legacyTokenizer;
    return f && index && f(index);
}

// Null when the service is not installed or there is no index, which the finders treat as "not
// found".
ContentIndexRef index_for_doc(KIRef index, uint64_t docId) {
    auto f = ki_search_index_services().indexForDocId;
    return f && index ? static_cast<ContentIndexRef>(f(index, docId)) : nullptr;
}

// Hands on whatever object is already loaded and does not run the loader, unlike findPath. The
// leaf's value and flags are passed separately from the piece.
int op_find_content(void *context, db_lazy_obj *obj, query_piece *qp, void **word) {
    QueryFunctionCallbackContext *c = QueryFunctionCallbackContext::from(context);
    return c->findContent(obj ? obj->obj : nullptr, qp, word, qp->value, qp->flags);
}
int op_find_path(void *context, db_lazy_obj *obj, query_piece *qp, void **word) {
    QueryFunctionCallbackContext *c = QueryFunctionCallbackContext::from(context);
    return c->findPath(ki_search_store(c->index), obj, qp, word, qp->value, qp->flags);
}
int op_fs_match(void *context, db_lazy_obj *obj, query_piece *qp, void **) {
    QueryFunctionCallbackContext *c = QueryFunctionCallbackContext::from(context);
    CatInfoGotten *view = c->gotten(ki_search_store(c->index), obj);
    // -1 reports that there was no view to test.
    return view ? ki_view_fs_match(view, qp) : -1;
}
// The address of this table also identifies the context type: _qpCannedFieldQuery compares against
// it before it casts.
const QueryMatchOps kOps = {op_find_content, op_find_path, op_fs_match};

// Destroys the views one by one, as the dictionary is created without callbacks and does not own
// them.
void delete_view(const void *, const void *value, void *) {
    if (value) ki_view_destroy(static_cast<CatInfoGotten *>(const_cast<void *>(value)));
}

}  // namespace

// Stores value only if the word is still empty, and returns what the word then holds. Threads that
// race on one leaf thus go on with the same value, so callers must use the result and not their
// own argument. A null value would leave the word looking empty.
void *ki_cache_word_publish(void **word, void *value) {
    void *expected = nullptr;
    std::atomic_ref<void *> w(*word);
    // The strong form is needed: a spurious failure would leave expected null and return that.
    if (w.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return value;
    return expected;
}

QueryFunctionCallbackContext::QueryFunctionCallbackContext(KIRef index, KISearchCtx *search,
                                                           KIUserCtxRef user)
    : index(index), search(search), user(user), bridge_{{&kOps}, this} {}

// Expects the address of the context's bridge, which is what the evaluator is given, and not the
// address of the context itself. The bridge holds the pointer back.
QueryFunctionCallbackContext *QueryFunctionCallbackContext::from(void *evalContext) {
    return static_cast<QueryMatchBridge *>(evalContext)->self;
}

bool QueryFunctionCallbackContext::findContent(db_obj *obj, query_piece *qp, void **,
                                               const char *value, uint32_t flags) {
    bool found = false;
    if (obj) {
        // Asks the index that holds this document directly and leaves the leaf's cache word alone.
        if (ContentIndexRef ci = index_for_doc(index, obj->docId)) {
            found = ContentIndexContainsContentByDocId(ci, obj->docId, value ? value : "",
                                                       content_flags(flags), nullptr,
                                                       legacy_tokenizer(index));
        }
    }
    // With no object or no index found stays false, so a negated leaf is true there.
    return negated_op(qp->op) ? !found : found;
}

bool QueryFunctionCallbackContext::findPath(datastore_info *store, db_lazy_obj *lazy,
                                            query_piece *qp, void **, const char *,
                                            uint32_t flags) {
    // The slot keeps the address of the id array as an integer. Only the first id serves as the
    // scope, and 0 stands in when there are none.
    const auto *ids = reinterpret_cast<const oid_t *>(uintptr_t(qp->slots[kQuerySlotIDArray]));
    oid_t scope = ids && qp->count > 0 ? ids[0] : 0;
    bool inside = false;
    // matchPath is tried first because it needs no object. The flat flag rules it out, which
    // leaves only the scope itself and its direct children.
    if (!(flags & kQPOIDPathFlat) && matchPath(scope)) {
        inside = true;
    } else if (db_obj *obj = load(store, lazy)) {
        inside = obj->oid == scope || obj->parent_oid == scope;
    }
    return qp->op == kQueryOpNotEqual ? !inside : inside;
}

// ---- The metadata variant -----------------------------------------------------------------------

QueryFunctionCallbackContext_METADATA::~QueryFunctionCallbackContext_METADATA() {
    // The views go before the dictionary, which holds the only pointers to them.
    if (!views) return;
    TSDictionaryApplyFunction(views, delete_view, nullptr);
    TSRelease(TSTypeRef(views));
}

// Keeps one view per object, under the object's address, until the context is destroyed. An object
// must therefore keep its address to itself for as long as the context lives. The dictionary is
// made on first use.
CatInfoGotten *QueryFunctionCallbackContext_METADATA::gotten(db_obj *obj) {
    if (!views) views = TSDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    if (auto *v =
            static_cast<CatInfoGotten *>(const_cast<void *>(TSDictionaryGetValue(views, obj))))
        return v;
    CatInfoGotten *v = ki_view_make_sdb(index, obj, user);
    TSDictionarySetValue(views, obj, v);
    return v;
}

CatInfoGotten *QueryFunctionCallbackContext_METADATA::gotten(datastore_info *store,
                                                             db_lazy_obj *lazy) {
    db_obj *obj = load(store, lazy);
    return obj ? gotten(obj) : nullptr;
}

ContentIndexDocSetRef QueryFunctionCallbackContext_METADATA::getDocSet(TSStringRef value,
                                                                       uint32_t flags) {
    // Without a search there is no set, and leafWord records that.
    if (!search) return nullptr;
    return flags & kQPContentText ? search->getContentMatchesDocSet(value)
                                  : search->getPathMatchesDocSet(value);
}

// The word has three states: null for not looked up, kKICacheNoDocSet for looked up without
// result, and otherwise the set itself. Value and flags matter only on the first call, so one word
// must serve one leaf.
void *QueryFunctionCallbackContext_METADATA::leafWord(void **cache, const char *value,
                                                      uint32_t flags) {
    // Pairs with the release in ki_cache_word_publish, so a thread that sees the pointer also sees
    // what was written before it was published.
    void *word = std::atomic_ref<void *>(*cache).load(std::memory_order_acquire);
    if (word) return word;
    TSStringRef s = value_string(value);
    ContentIndexDocSetRef d = getDocSet(s, flags);
    TSRelease(TSTypeRef(s));
    // Storing the marker in place of null keeps a failed lookup from being repeated for each
    // object.
    return ki_cache_word_publish(cache, d ? static_cast<void *>(d) : kKICacheNoDocSet);
}

bool QueryFunctionCallbackContext_METADATA::findContent(db_obj *obj, query_piece *qp, void **cache,
                                                        const char *value, uint32_t flags) {
    void *word = leafWord(cache, value, flags);
    bool found = false;
    if (!obj) {
    } else if (word != kKICacheNoDocSet) {
        found =
            ContentIndexDocSetContainsDocId(static_cast<ContentIndexDocSetRef>(word), obj->docId);
    } else {
        TSStringRef s = value_string(value);
        // Without a cached set, a search is asked for the content set again; with no search, the
        // document's own index is queried using the user's collator key.
        if (search) {
            ContentIndexDocSetRef d = search->getContentMatchesDocSet(s);
            found = d && ContentIndexDocSetContainsDocId(d, obj->docId);
        } else if (ContentIndexRef ci = index_for_doc(index, obj->docId)) {
            found = ContentIndexContainsContentByDocId(
                ci, obj->docId, value ? value : "", content_flags(flags),
                ki::user_ctx_collator_key(user), legacy_tokenizer(index));
        }
        TSRelease(TSTypeRef(s));
    }
    return negated_op(qp->op) ? !found : found;
}

bool QueryFunctionCallbackContext_METADATA::findPath(datastore_info *store, db_lazy_obj *lazy,
                                                     query_piece *qp, void **cache,
                                                     const char *value, uint32_t flags) {
    void *word = leafWord(cache, value, flags);
    // A metadata search prepares a set for every path leaf; one without gives no match.
    if (word == kKICacheNoDocSet) {
        kiLogError(LOG_QUERY, "path leaf %s without a document set", value ? value : "");
        // Returns before the operator is applied, so a negated leaf gives false here too.
        return false;
    }
    db_obj *obj = load(store, lazy);
    bool found = obj && ContentIndexDocSetContainsDocId(static_cast<ContentIndexDocSetRef>(word),
                                                        obj->docId);
    return negated_op(qp->op) ? !found : found;
}

// ---- Lazy objects and computed-field leaves -----------------------------------------------------

LazyGottenObject::LazyGottenObject(CatInfoGotten *v)
    : lazy{nullptr, _faultInGottenObj, 0}, view(v) {}

db_obj *LazyGottenObject::_faultInGottenObj(datastore_info *, db_lazy_obj *lazy, int, const char *,
                                            const char **, void *) {
    // The cast works only while lazy is the first member of LazyGottenObject, at the same address
    // as the whole.
    auto *self = reinterpret_cast<LazyGottenObject *>(lazy);
    // Storing the object means load() finds it next time and does not call this again.
    lazy->obj = ki_view_force_dbo(self->view);
    return lazy->obj;
}

// Matcher for pieces whose field is in the computed-field table. It works out which kind of
// context it was given, gathers object, view and user from it, and leaves the comparison to
// ki_canned_match. An unknown or null field, or an entry without a matcher, gives 0.
int _qpCannedFieldQuery(datastore_info *store, db_lazy_obj *lazy, query_piece *qp, void **word,
                        void *context) {
    const ki_cannedattr_struct *entry =
        qp->field ? in_word_set(qp->field, unsigned(strlen(qp->field))) : nullptr;
    db_obj *obj = load(store, lazy);
    if (!entry || !entry->matcher || !context) return 0;
    // Item-view contexts of the computed-field module carry their view directly.
    const auto *match = static_cast<const QueryMatchContext *>(context);
    // The ops pointer comes first in both context types and tells them apart, so it has to be
    // checked before either cast.
    if (match->ops == &kCannedFieldContextOps) {
        CatInfoGotten *view = static_cast<const CannedFieldContext *>(context)->view;
        // The id comes from the object if one was loaded, else from the view, else it is 0.
        oid_t oid = obj ? obj->oid : view ? view->oid() : 0;
        return uint8_t(ki_canned_match(entry, view ? view->index() : nullptr, qp->field,
                                       view ? view->user() : nullptr, oid, obj, view, qp, word));
    }
    // Any other context has no bridge behind it, and from() would read a wrong pointer.
    if (match->ops != &kOps) return 0;
    QueryFunctionCallbackContext *c = QueryFunctionCallbackContext::from(context);
    // The view comes from the context's gotten(). With no object, the matcher still runs, with id
    // 0 and a null view.
    CatInfoGotten *view = obj ? c->gotten(obj) : nullptr;
    return uint8_t(ki_canned_match(entry, c->index, qp->field, c->user, obj ? obj->oid : 0, obj,
                                   view, qp, word));
}
