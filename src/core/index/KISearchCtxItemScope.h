// The item-scope search context: the query's own item list, checked once, searched in windows.
#pragma once

#include <cstdint>

#include "query/search/KISearchCtx.h"

class KISearchCtx_ItemScope final : public KISearchCtx {
public:
    ~KISearchCtx_ItemScope() override;
    bool fsContext() override;
    void enqueue(ki_work_function_t routine, search_ctx *record, KIJobRef job) override;
    bool performSearch(PartialQueryResults *batch) override;
    bool preIterate() override;
    void postIterate() override;
    bool vinitContext(KIQueryRef query, KIRef index, ki_querynode primary, ki_querynode secondary,
                      TSArrayRef scopes, uint32_t options, const char **languages,
                      KIPathFilterRef pathFilter, ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                      query_node_t *extraNodes, int64_t extraCount) override;

    // Evaluates both trees on the view and reports it when it passes.
    bool searchOne(CatInfoGotten *view, PartialQueryResults *batch, bool firstMatch, bool fsMode);

    query_node_t primaryTree = nullptr, secondaryTree = nullptr;
    KIPathFilterRef pathFilter = nullptr;
    oid_t *ids = nullptr;  // malloc'd: the permitted items in order
    int64_t count = 0, position = 0;
};
