// One full sync of a content index, as the benchmarks that index the corpus run it: prepare and
// perform under the sync pre-lock, commit, shadow, commit the shadow.
#pragma once

#include <cstdint>

#include "contentindex/ContentIndex.h"

namespace kibench {

inline int full_sync(ContentIndexPtr ci) {
    uint8_t head[kCIHeadSize];
    indexPreLockForSync(ci);
    int r = indexPrepareForSync(ci, 0, nullptr, nullptr);
    if (r == 0) r = indexPerformSync(ci, true);
    indexUnlockAfterPreSync(ci);
    if (r == 0) r = indexCommitSync(ci, head, 0, nullptr);
    if (r == 0) r = indexShadowFiles(ci, head, nullptr);
    if (r == 0) r = indexCommitShadow(ci, head);
    return r;
}

}  // namespace kibench
