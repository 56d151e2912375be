// Plist containers over caller bytes. The header is checked at creation; every object is checked
// again where it is found, so a lookup in a damaged container fails rather than reads astray.
#include "common/plist/QVPlistContainer.h"

#include <cmath>
#include <cstring>

#include "host/plistbytes/PlistFormat.h"

// The runtime's header comes first, so a container reference can be handed to runtime calls such
// as TSGetTypeID.
struct __QVPlistContainer {
    TSRuntimeBase base;
    const uint8_t *bytes;  // the caller's
    size_t length;
    uint8_t option1;
    uint8_t option2;
};

namespace {

// No callbacks are set, so the end of a container leaves the caller's bytes alone.
const TSRuntimeClass kContainerClass = {
    0, "QVPlistBytesContainer", nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The buffer's own view of an object found in it.
QVPlistObject in_buffer(const QVPlistContainerBuffer &buffer, const QVPlistObject &object) {
    // The reference is carried over unchanged; it is tested against the new buffer when
    // dictionary_lookup reads the record again.
    QVPlistObject o = object;
    o.buffer = buffer;
    o.valid = object.valid && buffer.bytes != nullptr;
    return o;
}

int64_t truncate_toward_zero(double d) {
    if (std::isnan(d)) return 0;
    // The constant rounds to 2^63 as a double, the first value too large for int64_t. Casting NaN
    // or an out-of-range value is undefined, so those cases return first; -2.7 gives -2.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

}  // namespace

TSTypeID QVPlistContainerGetTypeID(void) {
    // The static local registers the class once, even when several threads make the first call
    // together.
    static const TSTypeID type = TSRuntimeRegisterClass(&kContainerClass);
    return type;
}

QVPlistContainerRef QVPlistContainerCreateWithBytes(TSAllocatorRef allocator, const uint8_t *bytes,
                                                    size_t length, uint8_t option1,
                                                    uint8_t option2) {
    if (bytes == nullptr || length == 0) return nullptr;
    // Only the header is judged here, so a container with a broken root can still be created and
    // fails when the root is asked for.
    if (!plistreader::check_header({bytes, length}, nullptr)) return nullptr;
    const TSTypeID type = QVPlistContainerGetTypeID();
    if (type == kTSRuntimeNotATypeID) return nullptr;
    // The size passed is what follows the runtime header, hence the subtraction.
    auto *c = static_cast<__QVPlistContainer *>(const_cast<void *>(TSRuntimeCreateInstance(
        allocator, type, sizeof(__QVPlistContainer) - sizeof(TSRuntimeBase))));
    if (c == nullptr) return nullptr;
    c->bytes = bytes;
    c->length = length;
    c->option1 = option1;
    c->option2 = option2;
    return c;
}

QVPlistContainerBuffer QVPlistContainerGetBuffer(QVPlistContainerRef container) {
    // NULL or an object of another class yields an empty buffer, which check_header refuses, so
    // callers need no test of their own.
    if (container == nullptr || TSGetTypeID(container) != QVPlistContainerGetTypeID()) return {};
    return {container->bytes, container->length};
}

QVPlistObject QVPlistGetRootPlistObject(QVPlistContainerRef container) {
    return plistreader::root_object(QVPlistContainerGetBuffer(container));
}

Boolean QVPlistDictionaryGetPlistObjectForKey(const QVPlistContainerBuffer &buffer,
                                              const QVPlistObject &dictionary, const char *key,
                                              ssize_t keyLength, QVPlistObject *value) {
    if (key == nullptr || value == nullptr) return false;
    // Any negative length, not just -1, means a NUL-terminated key.
    const size_t length = keyLength < 0 ? std::strlen(key) : static_cast<size_t>(keyLength);
    QVPlistObject found;
    // The dictionary is copied by in_buffer and value is written last, so both may be the same
    // object, as in the key path walk.
    if (!plistreader::dictionary_lookup(in_buffer(buffer, dictionary), key, length, &found)) {
        return false;
    }
    *value = found;
    return true;
}

Boolean QVPlistContainerGetPlistObjectAtKeyArray(QVPlistContainerRef container,
                                                 const char *const *keys, QVPlistObject *value) {
    const QVPlistContainerBuffer buffer = QVPlistContainerGetBuffer(container);
    QVPlistObject current = plistreader::root_object(buffer);
    if (!current.valid) return false;
    // A NULL or empty key array yields the root. Each object that a key is looked up in must be a
    // dictionary, but the last one reached may have any type: for "a", "b" the value of "a" must
    // be a dictionary.
    for (; keys != nullptr && *keys != nullptr; ++keys) {
        if (current.reference.type != plistfmt::kTagDictionary) return false;
        if (!QVPlistDictionaryGetPlistObjectForKey(buffer, current, *keys, -1, &current)) {
            return false;
        }
    }
    if (value) *value = current;
    return true;
}

Boolean QVPlistBooleanGetValue(const QVPlistContainerBuffer &, const QVPlistObject &object) {
    // The tag is not examined, so the caller must know that this is a Boolean; for other types the
    // word may be an offset.
    return object.reference.embeddedReference != 0;
}

int64_t QVPlistNumberGetIntValue(const QVPlistContainerBuffer &buffer,
                                 const QVPlistObject &object) {
    const uint64_t at = object.reference.embeddedReference;
    switch (object.reference.type) {
        case plistfmt::kTagInt64: {
            // The object may come with a different buffer than its own, so the range is tested
            // against the one given.
            if (buffer.bytes == nullptr || at + 8 > buffer.size) return 0;
            int64_t v;
            std::memcpy(&v, buffer.bytes + at, sizeof v);
            // The 64 bits are returned directly, because a detour through double would round large
            // integers.
            return v;
        }
        case plistfmt::kTagDouble: {
            if (buffer.bytes == nullptr || at + 8 > buffer.size) return 0;
            double d;
            std::memcpy(&d, buffer.bytes + at, sizeof d);
            return truncate_toward_zero(d);
        }
        case plistfmt::kTagInt32:
            return static_cast<int32_t>(object.reference.embeddedReference);
        case plistfmt::kTagFloat32: {
            float f;
            std::memcpy(&f, &object.reference.embeddedReference, sizeof f);
            return truncate_toward_zero(f);
        }
        default:
            return 0;
    }
}
