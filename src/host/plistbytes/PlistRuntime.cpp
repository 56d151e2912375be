// Runtime classes of plist bytes and object-id arrays. Each class is registered on first use.
#include "host/plistbytes/PlistRuntime.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Puts C++ builders, byte copies and word vectors inside runtime objects that C callers hold by
// reference. The create functions make an instance first and then fill in its payload; if the
// payload cannot be had, they release the instance, whose finalizer frees whatever is there. That
// needs the payload fields to start out zero, because no code here clears them. An object made
// here holds either a builder or a byte copy, and the accessors return NULL or 0 for the other
// form and for objects of another type.
struct __QVPlistBytes {
    TSRuntimeBase base;
    plistbytes::PlistBuilder *builder;  // NULL for read-only bytes
    uint8_t *bytes;                     // read-only bytes (malloc'd copy)
    size_t length;
};

struct __QVStoreOIDArray {
    TSRuntimeBase base;
    plistbytes::OidVector *vector;
};

namespace plistbytes {

namespace {

// Runs for both forms and for half-made objects: delete and free ignore the NULL field.
void plist_finalize(TSTypeRef obj) {
    auto *p = static_cast<__QVPlistBytes *>(const_cast<void *>(obj));
    delete p->builder;
    std::free(p->bytes);
}

// Registration passes the address of this table, so it has static storage rather than living
// inside the type-id function.
const TSRuntimeClass kPlistBytesClass = {
    0, "QVPlistBytes", nullptr, plist_finalize, nullptr, nullptr, nullptr,
};

void oid_array_finalize(TSTypeRef obj) {
    delete static_cast<__QVStoreOIDArray *>(const_cast<void *>(obj))->vector;
}

const TSRuntimeClass kOIDArrayClass = {
    0, "QVStoreOIDArray", nullptr, oid_array_finalize, nullptr, nullptr, nullptr,
};

__QVPlistBytes *plist_object(QVPlistBytesRef plist) {
    if (plist == nullptr || TSGetTypeID(plist) != QVPlistBytesGetTypeID()) return nullptr;
    return plist;
}

__QVPlistBytes *new_plist(TSAllocatorRef allocator) {
    const TSTypeID type = QVPlistBytesGetTypeID();
    // A failed registration is remembered by the static in the type-id function, so every later
    // create ends here too.
    if (type == kTSRuntimeNotATypeID) return nullptr;
    // The size asked for covers only the fields after the base.
    auto *p = static_cast<__QVPlistBytes *>(const_cast<void *>(
        TSRuntimeCreateInstance(allocator, type, sizeof(__QVPlistBytes) - sizeof(TSRuntimeBase))));
    return p;
}

}  // namespace

namespace {
// A plist-bytes object around a builder made by make; NULL when either cannot be had.
template <class Make>
QVPlistBytesRef with_new_builder(TSAllocatorRef allocator, Make make) {
    __QVPlistBytes *p = new_plist(allocator);
    if (p == nullptr) return nullptr;
    // Callers sit behind a C interface, so an exception from allocating or copying a builder
    // becomes a NULL result.
    try {
        p->builder = make();
    } catch (const std::exception &) {
        // builder is still NULL here, so the finalizer has nothing to delete.
        TSRelease(p);
        return nullptr;
    }
    return p;
}
}  // namespace

QVPlistBytesRef plist_create_builder(TSAllocatorRef allocator, size_t capacity) {
    return with_new_builder(allocator, [&] { return new PlistBuilder(capacity); });
}

QVPlistBytesRef plist_create_builder_copy(TSAllocatorRef allocator, const PlistBuilder &from) {
    return with_new_builder(allocator, [&] { return new PlistBuilder(from); });
}

QVPlistBytesRef plist_create_readonly(TSAllocatorRef allocator, const uint8_t *bytes,
                                      size_t length) {
    __QVPlistBytes *p = new_plist(allocator);
    if (p == nullptr) return nullptr;
    // length must not be 0, since malloc(0) may return NULL and look like a failure;
    // QVPlistBytesCreate turns such lengths away. The copy lets the caller free its own bytes
    // afterwards.
    p->bytes = static_cast<uint8_t *>(std::malloc(length));
    if (p->bytes == nullptr) {
        TSRelease(p);
        return nullptr;
    }
    std::memcpy(p->bytes, bytes, length);
    p->length = length;
    return p;
}

PlistBuilder *plist_builder(QVPlistBytesRef plist) {
    __QVPlistBytes *p = plist_object(plist);
    return p ? p->builder : nullptr;
}

const uint8_t *plist_readonly_bytes(QVPlistBytesRef plist) {
    __QVPlistBytes *p = plist_object(plist);
    return p ? p->bytes : nullptr;
}

size_t plist_readonly_length(QVPlistBytesRef plist) {
    __QVPlistBytes *p = plist_object(plist);
    return p && p->bytes ? p->length : 0;
}

QVStoreOIDArrayRef oid_array_create(TSAllocatorRef allocator) {
    const TSTypeID type = QVStoreOIDArrayGetTypeID();
    if (type == kTSRuntimeNotATypeID) return nullptr;
    auto *a = static_cast<__QVStoreOIDArray *>(const_cast<void *>(TSRuntimeCreateInstance(
        allocator, type, sizeof(__QVStoreOIDArray) - sizeof(TSRuntimeBase))));
    if (a == nullptr) return nullptr;
    // The nothrow form reports lack of memory as NULL, which the check below handles without a try
    // block.
    a->vector = new (std::nothrow) OidVector();
    if (a->vector == nullptr) {
        TSRelease(a);
        return nullptr;
    }
    return a;
}

OidVector *oid_vector(QVStoreOIDArrayRef array) {
    if (array == nullptr || TSGetTypeID(array) != QVStoreOIDArrayGetTypeID()) return nullptr;
    return array->vector;
}

bool string_utf8(TSStringRef str, std::string *out) {
    if (const char *p = TSStringGetCStringPtr(str, kTSStringEncodingUTF8)) {
        out->assign(p);
        return true;
    }
    // The extra byte is for the closing NUL. A reported size of -1 becomes 0 and is refused before
    // it could turn into a huge size_t.
    const TSIndex max =
        TSStringGetMaximumSizeForEncoding(TSStringGetLength(str), kTSStringEncodingUTF8) + 1;
    if (max <= 0) return false;
    std::vector<char> buf(static_cast<size_t>(max));
    if (!TSStringGetCString(str, buf.data(), max, kTSStringEncodingUTF8)) return false;
    out->assign(buf.data());
    return true;
}

}  // namespace plistbytes

extern "C" {

TSTypeID QVPlistBytesGetTypeID(void) {
    // A function-local static is initialized once even when threads race, so the class is
    // registered a single time.
    static const TSTypeID type = TSRuntimeRegisterClass(&plistbytes::kPlistBytesClass);
    return type;
}

TSTypeID QVStoreOIDArrayGetTypeID(void) {
    static const TSTypeID type = TSRuntimeRegisterClass(&plistbytes::kOIDArrayClass);
    return type;
}

}  // extern "C"
