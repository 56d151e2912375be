// The framework objects behind QVPlistBytesRef and QVStoreOIDArrayRef: a registered runtime class
// each, holding a builder (or read-only bytes) and a word vector. C++ failures stop here.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>

#include <string>

#include "host/plistbytes/OidVector.h"
#include "host/plistbytes/PlistBuilder.h"

namespace plistbytes {

QVPlistBytesRef plist_create_builder(TSAllocatorRef allocator, size_t capacity);
QVPlistBytesRef plist_create_builder_copy(TSAllocatorRef allocator, const PlistBuilder &from);
QVPlistBytesRef plist_create_readonly(TSAllocatorRef allocator, const uint8_t *bytes,
                                      size_t length);
// The builder, or NULL for read-only bytes and objects of another type.
PlistBuilder *plist_builder(QVPlistBytesRef plist);
const uint8_t *plist_readonly_bytes(QVPlistBytesRef plist);
size_t plist_readonly_length(QVPlistBytesRef plist);

QVStoreOIDArrayRef oid_array_create(TSAllocatorRef allocator);
OidVector *oid_vector(QVStoreOIDArrayRef array);

// UTF-8 of a string; false for a string that has no UTF-8 form.
bool string_utf8(TSStringRef str, std::string *out);

}  // namespace plistbytes
