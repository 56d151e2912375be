// Sorting of object ids for hosts of the index library.
#ifndef KESTRUM_KISORT_H
#define KESTRUM_KISORT_H

#include <kestrum/KITypes.h>

KI_EXTERN_C_BEGIN

// Sorts count ids ascending as signed 64-bit numbers (ids with the top bit set come first), in
// place and in parallel for large arrays; returns when done. Counts below 2 change nothing.
KI_EXPORT void qsort_oids(oid_t *oids, int64_t count) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
