// Search contexts: one compiled query run against one source, step by step on the index's work
// queues, each step's batch handed to the query's pipe. Once started a scheduled context owns
// itself: every ending (finish, cancel, invalid pipe, failed preIterate) ends one pipe process
// and frees its record, which destroys the context and resumes the schedulers it suspended.
// Steps of one context never overlap: each step ends by queuing the next.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIPathFilter.h>
#include <kestrum/KITypes.h>

#include <cstdint>

#include "common/valuesets/KIUINTSet.h"
#include "contentindex/CIDocSet.h"
#include "core/sched/KIScheduler.h"
#include "query/KIQueryNode.h"
#include "query/QueryTree.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"

struct CatInfoGotten;
struct datastore_info;
class KISearchCtx;

// One start of a context.
struct search_ctx {
    KISearchCtx *ctx = nullptr;
    double queueTime = 0;
    const char *stage = nullptr;
    KISearchCtx *owner = nullptr;
    KIQueryRef query = nullptr;
    bool synchronous = false;
};
// Frees the record and, unless synchronous, destroys the context.
void search_ctx_free(search_ctx *record);

class KISearchCtx {
public:
    KISearchCtx() = default;
    KISearchCtx(const KISearchCtx &) = delete;
    KISearchCtx &operator=(const KISearchCtx &) = delete;
    virtual ~KISearchCtx();

    virtual bool fsContext() { return false; }
    virtual void enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) = 0;
    // One step's results into batch; true while there is more to do.
    virtual bool performSearch(PartialQueryResults *batch) = 0;
    virtual bool preIterate() { return common_preIterate(); }
    virtual void postIterate() { common_postIterate(); }
    virtual bool vinitContext(KIQueryRef query, KIRef index, ki_querynode primary,
                              ki_querynode secondary, TSArrayRef scopes, uint32_t options,
                              const char **languages, KIPathFilterRef pathFilter,
                              ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                              query_node_t *extraNodes, int64_t extraCount) = 0;

    bool initContext(KIQueryRef query, KIRef index, ki_querynode primary, ki_querynode secondary,
                     TSArrayRef scopes, uint32_t options, const char **languages,
                     KIPathFilterRef pathFilter, ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                     query_node_t *extraNodes, int64_t extraCount);
    static void executeSearchContext(KISearchCtx *ctx, bool synchronous);
    bool common_preIterate();
    void common_postIterate();
    // 1 when the item view satisfies the tree (a NULL tree always), else 0.
    int isObjectInQuery(CatInfoGotten *view, query_node_t tree, int flags);

    void populatePathMatches(TSStringRef key, ContentIndexDocSetRef set);
    ContentIndexDocSetRef getPathMatchesDocSet(TSStringRef key);
    void populateContentMatches(TSStringRef key, ContentIndexDocSetRef set);
    ContentIndexDocSetRef getContentMatchesDocSet(TSStringRef key);

    // Pauses competing root schedulers while this context runs (resumed on overflow and by the
    // destructor).
    void suspendOthers();
    void resumeOthers();
    // The work queues of the context's index (NULL when it has none).
    ki_workqueue *queue(int slot) const;

    KIQueryRef query = nullptr;
    KIUserCtxRef user = nullptr;
    KIRef index = nullptr;
    TSArrayRef scopes = nullptr;
    uint32_t options = 0, initialOptions = 0;
    TSArrayRef fetchAttributes = nullptr;
    TSArrayRef rewrittenFetchAttributes = nullptr;
    RLEOIDArrayRef itemsOfInterest = nullptr;
    bool endGather = false;
    ki_querypipe_ref pipe = nullptr;
    ki_querynode primary = nullptr, secondary = nullptr;
    double preIterateTime = 0, postIterateTime = 0;
    void *readHandle = nullptr;
    const char **languages = nullptr;
    uint32_t kind = 0;
    int64_t maxPerGroup = 0, requestedPerGroup = 0;
    int64_t unfilledGroups = 0;
    TSMutableDictionaryRef coalescing = nullptr;
    TSMutableDictionaryRef contentMatches = nullptr, pathMatches = nullptr;
    query_node_t *extraNodes = nullptr;
    int64_t extraCount = 0;
    int priority = 0;
    ki_scheduler_token_t _stoken[4] = {};
};

// The file-system family: trees compiled for the walk, the path filter's verdict, the avoid set
// and delayed queuing on the volume-query queues.
class KISearchCtx_FS : public KISearchCtx {
public:
    ~KISearchCtx_FS() override;
    bool fsContext() override { return true; }
    void enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) override;

    bool initContext(KIQueryRef query, KIRef index, ki_querynode primary, ki_querynode secondary,
                     TSArrayRef scopes, uint32_t options, const char **languages,
                     KIPathFilterRef pathFilter, ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                     query_node_t *extraNodes, int64_t extraCount);
    static void setupAvoidances(KISearchCtx_FS *ctx, TSTypeRef value);
    static void fs_postIterate(KISearchCtx_FS *) {}

    query_node_t fsTree = nullptr;   // the primary, compiled for the walk
    query_node_t sdbTree = nullptr;  // the secondary, compiled for the object store, or NULL
    KIPathFilterRef pathFilter = nullptr;
    uint32_t filterVerdict = 0;
    KIUINT64SetRef avoid = nullptr;  // inode numbers of folders not entered
    bool delay = false;
    bool throttled = false;
};

// The file-system rewrite names of fetch attributes; NULL for NULL (a new array otherwise).
TSArrayRef rewriteFieldsForFSSynth(TSArrayRef names);
// Whether a file-system tree may show invisible items (no leaf asks for them).
bool ki_fs_tree_visible(query_node_t tree);

// The file-system rewrite of core trees (used when a query is prepared for the walk).
void rewriteForFilesystem(query_node_t *tree, bool *changed);
bool isFilesystemQuery(query_node_t tree);
bool isFileSystemFactor(query_node_t node);
