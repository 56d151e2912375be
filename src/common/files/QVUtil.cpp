// Small helpers: collection callbacks for C strings and 64-bit keys, string and path helpers.
#include "common/files/QVUtil.h"

#include <cstdlib>
#include <cstring>

#include "base/KIHash.h"
#include "host/fileops/FileControls.h"

// The collection holds its own strdup copy, so the caller may free or change the original;
// cStringReleaseCallback frees that copy.
const void *cStringRetainCallback(const void *, const void *string) {
    return string ? strdup(static_cast<const char *>(string)) : nullptr;
}

void cStringReleaseCallback(const void *, const void *string) {
    std::free(const_cast<void *>(string));
}

Boolean cStringEqualCallback(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Hashes the characters, not the address, so separate copies that cStringEqualCallback finds equal
// land on the same hash.
uint32_t cStringHashCallback(const void *string) {
    const char *s = static_cast<const char *>(string);
    return QVHash(s, std::strlen(s), 0x9E3779B9);  // the lookup2 golden ratio as seed
}

// The key is the pointer value itself and is never dereferenced.
uint32_t UInt64RefHashCallback(const void *value) {
    return QVHashQuick64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
}

// The result points into string: "ab" with "abc" gives "c", and equal strings give an empty
// string, not null.
const char *str_prefix(const char *prefix, const char *string) {
    if (!prefix || !string) return nullptr;
    size_t n = std::strlen(prefix);
    return std::strncmp(prefix, string, n) == 0 ? string + n : nullptr;
}

// On success this returns the caller's own buffer, so nothing has to be freed.
char *cStringFromTSString(TSStringRef string, char *buffer, TSIndex size,
                          TSStringEncoding encoding) {
    if (!string || !buffer || size <= 0) return nullptr;
    return TSStringGetCString(string, buffer, size, encoding) ? buffer : nullptr;
}

int path_bundle_index(const char *path) { return path ? host::package_component(path) : -1; }
