// Copying one file between index directories in 1 MiB uncached blocks, with a cancel flag that
// another thread may set.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/KICancel.h"

// True when the target holds the whole source. cancel (may be NULL) is read between blocks; a set
// flag stops the copy ("canceled") and returns false. The target is sized to the source first and
// is not synced.
[[nodiscard]] bool copyFile(int src_dirfd, const char *src_name, int dst_dirfd,
                            const char *dst_name, const KICancelFlag *cancel);
[[nodiscard]] bool _copyFile(int src_dirfd, const char *src_name, int dst_dirfd,
                             const char *dst_name, const KICancelFlag *cancel, off_t start);
