// The installed index seams: one pointer, published with release order so that a reader sees
// the whole table.
#include "query/QueryComputedSeams.h"

#include <atomic>

namespace {
const KIQueryIndexSeams kNone{};
std::atomic<const KIQueryIndexSeams *> gSeams{&kNone};
}  // namespace

const KIQueryIndexSeams &ki_query_seams() { return *gSeams.load(std::memory_order_acquire); }

void ki_query_set_seams(const KIQueryIndexSeams *seams) {
    gSeams.store(seams ? seams : &kNone, std::memory_order_release);
}
