// Growing a memory-mapped file together with its mapping, and growing a file-backed array of
// fixed-size elements by doubling (with smaller steps when space runs short).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <kestrum/KITypes.h>

struct fd_ptr;

// Called when growing a file fails for lack of space; true asks for another try.
using ExpandNoSpaceCallback = Boolean (*)(void *context);

// Maps obj's file at new_size (shared, read-write) and grows the file to it. *map receives the
// mapping, or MAP_FAILED. The caller's older mapping is left alone. 0 or -1.
[[nodiscard]] int expandMap(fd_ptr *obj, off_t new_size, void **map, Boolean unused,
                            ExpandNoSpaceCallback no_space, void *context);

// Writes back and unmaps *map (count x size bytes), then grows the file to the next power of two
// of count or by halving steps from count (at least 8) and maps it again. *new_count receives the
// new element count. 0, or -1 with *map = MAP_FAILED.
[[nodiscard]] int expandUnsafeMapNew(void **map, fd_ptr *obj, size_t count, size_t size,
                                     size_t *new_count, Boolean unused,
                                     ExpandNoSpaceCallback no_space, void *context);
