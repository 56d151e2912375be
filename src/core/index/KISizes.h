// Accumulated sizes: per group id (0-18) the sum of the physical sizes of the index's items,
// adjusted by every write-back and recounted from the object store when a counter goes negative.
#pragma once

#include <kestrum/KITypes.h>
#include <sys/types.h>

#include <cstdint>

constexpr int kKISizeGroups = 19;
constexpr size_t kKISizesStoredBytes = kKISizeGroups * sizeof(int64_t);  // 152
constexpr uint64_t kKIRecomputeSizeMagic = 0xbeefc0debeefc0deULL;

// Moves the counters for one item's write-back (old group and size, new group and size; a group
// above 18 is not counted). Queues one recount when the new group's counter ends below 0; true
// then.
bool ki_sizes_adjust(KIRef index, uint32_t oldGroup, uint64_t oldSize, uint32_t newGroup,
                     uint64_t newSize);
// Subtracts one removed item's size from its group (a transfer or deletion); true when a recount
// was queued.
bool ki_sizes_subtract(KIRef index, uint32_t group, uint64_t size);
// Copies or replaces the 19 counters under the sizes lock.
void ki_copy_sizes(KIRef index, int64_t out[kKISizeGroups]);
void ki_set_sizes(KIRef index, const int64_t in[kKISizeGroups]);
// Queues a recount on the Compaction queue: always with threshold 0, else only when the sum of
// the counters (restarting at threshold + 1 at every negative counter) exceeds the threshold.
void ki_recompute_sizes_request(KIRef index, off_t threshold);
// The work function of the recount.
void ki_recompute_sizes(void *request, Boolean canceled);
