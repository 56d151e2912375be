// The file-system search context: answers a query by walking the volume (or a catalog search,
// or the hybrid of both), checking each entry against the path filter, the scope and the
// file-system predicates, and packing survivors batch by batch. At most two counted walkers run
// at once in the process; the count is given back on every path that took it. A run handles
// about 1000 entries and suspends the iterator, so the volume-query queue stays responsive.
#pragma once

#include <atomic>
#include <string>

#include "host/fileops/AttrList.h"
#include "paths/fsi/fsi.h"
#include "query/search/KISearchCtx.h"

// The iterator operations, replaceable by tests (nullptr restores the real ones).
struct KISearchFSIterOps {
    FSI *(*setup)(const char *root, query_node_t tree, int flags, Boolean noCatalog,
                  Boolean noCatalog2, attrlist attrs, double seconds);
    int (*iterate)(FSI *iterator, void *state, fsi_callback callback);
    void (*close)(FSI *iterator);
    int (*reset)(FSI *iterator);
    void (*suspend)(FSI *iterator);
    bool (*suspended)(FSI *iterator);
    int (*level)(FSI *iterator);
    int (*type)(FSI *iterator);
    int64_t (*descriptors)();
};
void ki_searchfs_set_iter_ops(const KISearchFSIterOps *ops);
const KISearchFSIterOps &ki_searchfs_iter_ops();
// The walk's own operations (what nullptr restores).
const KISearchFSIterOps &ki_searchfs_walk_iter_ops();
// The process-wide count of running walkers.
int32_t ki_searchfs_walker_count();

constexpr size_t kKIFSIRecordBufferSize = 200704;  // 0x31000
constexpr uint32_t kKIFSIPendingMax = 1023;
constexpr uint32_t kKIFSIRunEntries = 1000;
constexpr int32_t kKIFSIMaxWalkers = 2;

struct KIFSIState;

class KISearchCtx_FSI : public KISearchCtx_FS {
public:
    explicit KISearchCtx_FSI(bool creationFlag);
    ~KISearchCtx_FSI() override;
    bool performSearch(PartialQueryResults *batch) override;
    bool preIterate() override;
    void postIterate() override;
    bool vinitContext(KIQueryRef query, KIRef index, ki_querynode primary, ki_querynode secondary,
                      TSArrayRef scopes, uint32_t options, const char **languages,
                      KIPathFilterRef pathFilter, ki_querypipe_ref pipe, TSArrayRef fetchAttributes,
                      query_node_t *extraNodes, int64_t extraCount) override;

    // The iteration's callback and its helpers (public for the C callback's sake).
    static int sfsi_callback(FSI *iterator, FSIENT *entry, void *state, int error,
                             void *attributes);
    bool sfsi_pathcheck(oid_t oid);
    void bulkProcess(const oid_t *ids, char *const *records, uint32_t count,
                     PartialQueryResults *batch);
    bool filterAccepts(const QVFilterVerdict &v) const;

    std::string rootPath;
    FSI *iterator = nullptr;
    int32_t retryCount = 0;
    char *records = nullptr;
    size_t recordCapacity = 0;
    TSIndex nextScope = 0, scopeCount = 0;
    int64_t totalCandidates = 0;
    attrlist attrs;
    bool creationFlag;
    double searchTime = 0;
    bool notWalker = false;
    bool walkerTaken = false;
    bool slow = false;
    uint64_t rootFileId = 0;
    query_node_t savedTree = nullptr;
    query_node_t postCheckTree = nullptr;
    bool rootPackage = false;
    bool fsQueryOriginal = false;

private:
    void give_back_walker();
    void close_iterator();
};
