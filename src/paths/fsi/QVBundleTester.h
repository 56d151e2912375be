// Whether a path is, or lies inside, a bundle, from the path alone: extensions that always make
// bundles, the kernel's package check, sandbox scratch copies and cloud document folders.
#pragma once

#include <cstddef>

#include <host/Tessel.h>

// Low four bits of a result.
enum : int { kBundleNotIn = 3, kBundleInside = 5, kBundleIsBundle = 6 };

// Result: bits 0-3 one of the above; when an extension that options holds as a key was met, bits
// 4-14 hold (the offset after that component + 1) and bits 15 and up (its integer value + 1).
// out (when given) receives the path up to the end of the bundle, or the whole path (limited by
// outSize) when the path is in no bundle. flags bit 0x1: applications may hold further bundles.
int QVBundleTesterBundleCheckOptions(TSDictionaryRef options, const char *path, int flags,
                                     char *out, size_t outSize);
// The same with no options and flags 0 (flags is not passed on).
int QVBundleTesterFastBundleCheck(const char *path, char *out, size_t outSize, int flags);
