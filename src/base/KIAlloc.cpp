// The size check of blocks sized from stored counts.
#include "base/KIAlloc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The largest block this process could be given and fill; SIZE_MAX when nothing says.
uint64_t holdable_bytes() {
    uint64_t limit = UINT64_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) limit = uint64_t(pages) * uint64_t(pageSize);
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl;
        if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            limit = std::min<uint64_t>(limit, rl.rlim_cur);
    }
    return std::min<uint64_t>(limit, SIZE_MAX);
}

}  // namespace

bool ki_block_fits(uint64_t count, size_t elementSize, size_t *outBytes) {
    if (elementSize != 0 && count > holdable_bytes() / elementSize) {
        errno = ENOMEM;
        return false;
    }
    *outBytes = size_t(count * elementSize);
    return true;
}
