// Preheating and permission pre-caching: after an open, the content indexes are touched and the
// collation locale of the user's first language is built, and the permission cache is warmed for
// a given set of items or, group by group, for the items of the content indexes. Every chain
// passes the hold queue and Set Attributes first (so it sees the updates queued before it), then
// alternates Flush (reading content indexes) and Preheat (checking, throttled). Each chain calls
// its completion exactly once and gives back its hold token and dispatch group, cancelled or not.
#pragma once

#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

#include <cstdint>

// Limits of the pre-caching: a given set is checked only up to these many items, and group 0's
// budget in the initial pass; other groups move on after kPreheatOtherGroupBudget items.
constexpr uint32_t kPreheatLimitOnBattery = 65536;
constexpr uint32_t kPreheatLimit = 524288;
constexpr uint32_t kPreheatOtherGroupBudget = 1024;
constexpr uint32_t kPreheatSliceGroup0 = 20000;
constexpr uint32_t kPreheatSliceOther = 2048;
constexpr uint32_t kPreheatGivenSlice = 4096;

typedef void (*ki_preheat_completion)(void *context);

void ki_preheat_index(KIRef index, KIUserCtxRef user, bool readAhead);
void ki_start_preheat_scheduler(KIRef index);
// oids NULL: the initial pass. The completion (may be NULL) is called once in every case.
void ki_preheat_permissions(KIRef index, RLEOIDArrayRef oids, KIUserCtxRef user,
                            ki_preheat_completion completion, void *context);
void ki_note_perm_change(KIRef index, uint64_t oid);
// The caught-up marker's last step: sets the flag and shrinks the store's page cache.
void ki_set_caught_up(KIRef index);

// The group the initial pass visits after group (end: 15 with flag bit 3, else 19).
uint32_t ki_preheat_next_group(uint32_t group, bool flagBit3);
