// Callbacks that let host collections hold C strings and 64-bit keys, and small string and path
// helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

// Collection callbacks. The allocator argument is the collection's and is not used.
const void *cStringRetainCallback(const void *allocator, const void *string);
void cStringReleaseCallback(const void *allocator, const void *string);
Boolean cStringEqualCallback(const void *a, const void *b);
uint32_t cStringHashCallback(const void *string);
uint32_t UInt64RefHashCallback(const void *value);

// The position in string just after prefix when string begins with it (string itself for an empty
// prefix), else NULL.
const char *str_prefix(const char *prefix, const char *string);

// The string in encoding with its terminator into buffer; NULL when it does not fit or cannot be
// encoded.
char *cStringFromTSString(TSStringRef string, char *buffer, TSIndex size,
                          TSStringEncoding encoding);

// Index of the path component that is a package, or -1 (always, on Linux: no packages).
int path_bundle_index(const char *path);
