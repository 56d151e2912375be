// Wildcard matching of canonically decomposed UTF-8 without collation: "*" and backslash
// escapes, optional case, diacritic and word rules. No allocation, no recursion, bounded steps.
#pragma once

#include <cstdint>

enum : uint32_t {
    kMatchCaseInsensitive = 1,
    kMatchDiacriticInsensitive = 2,
    kMatchWord = 4,
    kMatchAnchored = 8,  // with kMatchWord: only the attempt at the text's start counts
};

// 1 when text matches pattern under the flags, else 0. Neither string is modified.
int matche(const char *pattern, const char *text, uint32_t flags);
