// Bump allocation over chained anonymous slabs: 32 KiB first, 1 MiB after, one dedicated slab per
// large request. Memory goes back a slab at a time; untagged standard slabs are recycled.
#pragma once

#include <cstddef>
#include <cstdint>

// Header at the start of every slab; the data follows it.
struct slab_header {
    slab_header *next;  // next older slab, or NULL
    char *current;      // first free byte
    char *end;          // one past the slab
};
static_assert(sizeof(slab_header) == 24);

// Handle: the newest slab. Callers bump current of the newest slab themselves while a request
// (plus their margin) fits before end, and call slab_new otherwise.
typedef slab_header *slab_t;

constexpr size_t kSlabInitialSize = 32768;
constexpr size_t kSlabStandardSize = 1048576;
// Requests of this size or more get a slab of their own.
constexpr size_t kSlabDedicatedThreshold = 0xFFFE9;  // 1048553

// A new slab_t of one 32 KiB slab; NULL when the mapping fails.
[[nodiscard]] slab_t slab_create(int tag);
// A block of size bytes from a new slab: a dedicated one linked behind the newest for large
// requests, else a new 1 MiB slab that becomes the newest. A failed mapping is a failed check.
void *slab_new(slab_t *place, size_t size, int tag);
// Bytes in use and mapped over all slabs, headers included.
void slab_usage(slab_t slab, size_t *used, size_t *total);
// Keeps the newest slab, empty, and releases the older ones.
void slab_reset(slab_t *place, int tag);
// Releases every slab.
void slab_destroy(slab_t slab, int tag);
// Lets the system discard the pages of every slab; their contents become undefined.
void slab_evict(slab_t slab);

namespace ki {
// Slabs waiting on the two reuse lists (tests and statistics).
size_t slab_reuse_count(size_t slabSize);
}  // namespace ki
