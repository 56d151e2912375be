// Date functions of query values ("$time.now", "$time.today(-1d)", "$time.iso(...)", ...):
// expanded into absolute times, seconds since 2001-01-01 00:00:00 UTC, written as decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr uint32_t kQueryTimeExpanded = 0x10000;

// Writes the absolute time into the output of the given size.
using QueryTimeFormatter = std::function<void(double abstime, char *out, size_t size)>;

// text is the value after its '$'. Returns 0x10000 when a function was expanded, else 0 with
// '$' and the unread rest written instead.
uint32_t expandFunctions(const char *text, char *out, size_t size);
uint32_t _expandFunctions(const char *text, char *out, size_t size,
                          const QueryTimeFormatter &formatter);

namespace ki::query {
// Test seams: the clock (absolute time now; null restores the system clock) and the calendar of
// the relative functions (a zone name and a first weekday, 1 = Sunday; null and 0 keep the
// user's own; both null/0 restore the user's calendar).
void query_dates_set_clock(double (*now)());
void query_dates_set_calendar(const char *zone_id, int first_weekday);
}  // namespace ki::query
