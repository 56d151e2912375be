// Copying one file between index directories in 1 MiB uncached blocks, with a cancel word that
// another thread may set.
#pragma once

#include <sys/types.h>

#include <cstdint>

// True when the target holds the whole source. cancel (may be NULL) is read between blocks; a set
// word stops the copy ("canceled") and returns false. The target is sized to the source first and
// is not synced.
[[nodiscard]] bool copyFile(int src_dirfd, const char *src_name, int dst_dirfd,
                            const char *dst_name, const int32_t *cancel);
[[nodiscard]] bool _copyFile(int src_dirfd, const char *src_name, int dst_dirfd,
                             const char *dst_name, const int32_t *cancel, off_t start);
