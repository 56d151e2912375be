// Option-aware comparison and search over UTF-16 units, shared by strings and their users.
#pragma once

#include <string>
#include <vector>

#include "host/tessel/TSInternal.h"

namespace ts {

// A comparison key: the folded units and, per unit, the index of the source unit it came from
// (one more entry at the end: the source length).
struct Key {
    std::u16string units;
    std::vector<uint32_t> origin;
    bool identity = false;
};
void build_key(const UniChar *units, size_t n, TSStringCompareFlags options, Key &key);

TSComparisonResult compare_units(const UniChar *a, size_t na, const UniChar *b, size_t nb,
                                 TSStringCompareFlags options, const char *localeID);
// Range of the match inside [0, n), location kTSNotFound when none.
TSRange find_units(const UniChar *s, size_t n, const UniChar *p, size_t np,
                   TSStringCompareFlags options);

TSComparisonResult compare_strings(TSStringRef a, TSRange rangeA, TSStringRef b,
                                   TSStringCompareFlags options, const char *localeID);
Boolean find_in_string(TSStringRef str, TSStringRef find, TSRange range,
                       TSStringCompareFlags options, TSRange *result);

}  // namespace ts
