// The object-id sort behind the exported qsort_oids.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

namespace ki {
// Sorts count ids (oids not NULL) ascending as signed 64-bit numbers, in place and in parallel for
// large arrays; returns when done.
void sort_oids(oid_t *oids, int64_t count);
}  // namespace ki
