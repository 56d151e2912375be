// Callback contexts: what the matchers of scope, content, file-system and computed-field leaves
// ask of the search that runs an evaluation (the item view, document sets, the scope test).
// The evaluator is handed evalContext(), a QueryMatchContext whose ops reach the virtual
// operations below. A leaf's cache word is shared by every slice evaluating the same tree at
// once: it is set once, by compare-and-swap, to the leaf's document set or to all ones.
#pragma once

#include <kestrum/KITypes.h>

#include "contentindex/CIDocSet.h"
#include "query/QueryDecorate.h"
#include "query/QueryEval.h"
#include "query/QueryTree.h"
#include "store/DBObject.h"

struct CatInfoGotten;
struct datastore_info;
class KISearchCtx;
class QueryFunctionCallbackContext;

// The matchers' view of a context: the ops table first, as the evaluator expects.
struct QueryMatchBridge {
    QueryMatchContext base;
    QueryFunctionCallbackContext *self;
};

// The value of a cache word that holds no document set.
inline void *const kKICacheNoDocSet = reinterpret_cast<void *>(~uintptr_t(0));

class QueryFunctionCallbackContext {
public:
    QueryFunctionCallbackContext(KIRef index, KISearchCtx *search, KIUserCtxRef user);
    QueryFunctionCallbackContext(const QueryFunctionCallbackContext &) = delete;
    QueryFunctionCallbackContext &operator=(const QueryFunctionCallbackContext &) = delete;
    virtual ~QueryFunctionCallbackContext() = default;

    virtual bool matchPath(oid_t) { return true; }
    virtual CatInfoGotten *gotten(db_obj *obj) = 0;
    virtual CatInfoGotten *gotten(datastore_info *store, db_lazy_obj *lazy) = 0;
    virtual bool findContent(db_obj *obj, query_piece *qp, void **cache, const char *value,
                             uint32_t flags);
    virtual bool findPath(datastore_info *store, db_lazy_obj *lazy, query_piece *qp, void **cache,
                          const char *value, uint32_t flags);
    virtual ContentIndexDocSetRef getDocSet(TSStringRef, uint32_t) { return nullptr; }

    // What db_eval_obj gets as its context.
    void *evalContext() { return &bridge_; }
    static QueryFunctionCallbackContext *from(void *evalContext);

    KIRef index;
    KISearchCtx *search;
    KIUserCtxRef user;

private:
    QueryMatchBridge bridge_;
};

// Evaluation of one item view (item-scope searches, single-item tests).
class QueryFunctionCallbackContext_OO : public QueryFunctionCallbackContext {
public:
    QueryFunctionCallbackContext_OO(KIRef index, KISearchCtx *search, KIUserCtxRef user,
                                    CatInfoGotten *view)
        : QueryFunctionCallbackContext(index, search, user), view(view) {}
    CatInfoGotten *gotten(db_obj *) override { return view; }
    CatInfoGotten *gotten(datastore_info *, db_lazy_obj *) override { return view; }
    CatInfoGotten *view;  // not owned
};

// The metadata search: views made per object and cached; content and path leaves answered from
// the search's document sets.
class QueryFunctionCallbackContext_METADATA : public QueryFunctionCallbackContext {
public:
    using QueryFunctionCallbackContext::QueryFunctionCallbackContext;
    ~QueryFunctionCallbackContext_METADATA() override;
    CatInfoGotten *gotten(db_obj *obj) override;
    CatInfoGotten *gotten(datastore_info *store, db_lazy_obj *lazy) override;
    ContentIndexDocSetRef getDocSet(TSStringRef value, uint32_t flags) override;
    bool findContent(db_obj *obj, query_piece *qp, void **cache, const char *value,
                     uint32_t flags) override;
    bool findPath(datastore_info *store, db_lazy_obj *lazy, query_piece *qp, void **cache,
                  const char *value, uint32_t flags) override;

    TSMutableDictionaryRef views = nullptr;  // object pointer -> owned view

private:
    // The leaf's cache word, filled on first use with its document set or all ones.
    void *leafWord(void **cache, const char *value, uint32_t flags);
};

// An object under evaluation whose record is faulted in from its item view.
struct LazyGottenObject {
    explicit LazyGottenObject(CatInfoGotten *view);
    static db_obj *_faultInGottenObj(datastore_info *store, db_lazy_obj *lazy, int firstMatch,
                                     const char *attribute, const char **languages, void *context);
    db_lazy_obj lazy;  // first: the loader gets its address
    CatInfoGotten *view;
};

// The matcher of computed-field leaves.
int _qpCannedFieldQuery(datastore_info *store, db_lazy_obj *lazy, query_piece *qp, void **word,
                        void *context);

// Sets *word to value unless another thread set it first; returns what the word then holds.
void *ki_cache_word_publish(void **word, void *value);
