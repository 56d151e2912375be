// The object-id sort: the parallel quicksort with ids compared as signed numbers, with job records
// and process-wide values of its own.
#include "common/sort/qsort_oids.h"

#include "common/sort/ParallelSort.h"

namespace {
struct OidTraits {
    using Element = oid_t;
    using Key = int64_t;
    static Key key(const Element &e) { return static_cast<int64_t>(e); }
    static constexpr int64_t kInsertionThreshold = 33;
};
}  // namespace

void ki::sort_oids(oid_t *oids, int64_t count) { ki::sort::parallel_qsort<OidTraits>(oids, count); }
