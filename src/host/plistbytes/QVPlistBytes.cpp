// The QVPlistBytes objects: a framework object around a builder, or around a read-only copy of
// bytes. Appends go to the builder; reading goes through the container bytes either way.
#include <host/QVPlistBytes.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/plistbytes/PlistBuilder.h"
#include "host/plistbytes/PlistFormat.h"
#include "host/plistbytes/PlistRuntime.h"

using plistbytes::PlistBuilder;

namespace {

// Turns C arguments into builder calls and walks whole framework objects into a builder
// recursively. Every append passes through with_builder, which finds the builder, runs the
// operation and keeps C++ exceptions from reaching C callers. Objects that hold read-only bytes
// have no builder, so appends to them return false, while the two getters fall back to the stored
// copy. For this function a negative length means NUL-terminated text: "abc" with -1 gives 3, with
// 2 gives 2.
size_t text_length(const char *text, ssize_t length) {
    if (length >= 0) return static_cast<size_t>(length);
    return text ? std::strlen(text) : 0;
}

PlistBuilder *builder_of(QVPlistBytesRef plist) {
    return plist ? plistbytes::plist_builder(plist) : nullptr;
}

// Runs op on the builder of plist; running out of memory leaves the builder failed.
template <class Op>
Boolean with_builder(QVPlistBytesRef plist, Op op) {
    // NULL, read-only bytes and objects of another type all end here, before op runs.
    PlistBuilder *b = builder_of(plist);
    if (b == nullptr) return false;
    try {
        return op(*b);
    } catch (const std::exception &) {
        // The exception may have cut an append short, so the builder is marked failed instead of
        // being left looking usable.
        b->set_failed();
        return false;
    }
}

bool add_object(PlistBuilder &b, TSTypeRef value, size_t depth);

bool add_string_object(PlistBuilder &b, TSStringRef s) {
    std::string utf8;
    // Stores a null in place of the string, yet reports false. The placeholder uses up a pending
    // dictionary key and keeps later array elements at their index.
    if (!plistbytes::string_utf8(s, &utf8)) return b.add_null() && false;
    return b.add_string(utf8.data(), utf8.size());
}

// Returns true only if the whole value was stored as given. A value without a plist form becomes a
// null and the result is false, but the walk goes on, so the caller gets a complete structure
// along with the bad news. depth counts the collections of this value around the current one,
// starting at 0.
bool add_object(PlistBuilder &b, TSTypeRef value, size_t depth) {
    if (value == nullptr) return b.add_null() && false;
    const TSTypeID type = TSGetTypeID(value);
    if (type == TSNullGetTypeID()) return b.add_null();
    if (type == TSBooleanGetTypeID()) {
        return b.add_boolean(TSBooleanGetValue(static_cast<TSBooleanRef>(value)));
    }
    if (type == TSNumberGetTypeID()) {
        auto n = static_cast<TSNumberRef>(value);
        if (TSNumberIsFloatType(n)) {
            double d = 0;
            TSNumberGetValue(n, kTSNumberFloat64Type, &d);
            return b.add_real(d);
        }
        int64_t i = 0;
        // Integers and floats are told apart by the number's own type, so a float holding 3.0
        // stays a real and does not become an integer.
        TSNumberGetValue(n, kTSNumberSInt64Type, &i);
        return b.add_integer(i);
    }
    if (type == TSDateGetTypeID()) {
        return b.add_date(TSDateGetAbsoluteTime(static_cast<TSDateRef>(value)));
    }
    if (type == TSStringGetTypeID()) return add_string_object(b, static_cast<TSStringRef>(value));
    if (type == TSDataGetTypeID()) {
        auto d = static_cast<TSDataRef>(value);
        return b.add_data(TSDataGetBytePtr(d), static_cast<size_t>(TSDataGetLength(d)));
    }
    // Placed after the scalar types so that only collections are limited. The 256th nested array
    // has depth 255 and is opened; its elements have depth 256, where a string is still written
    // but another array becomes a null. The check also bounds the recursion.
    if (depth >= plistfmt::kMaxNesting) return b.add_null() && false;
    if (type == TSArrayGetTypeID()) {
        auto a = static_cast<TSArrayRef>(value);
        if (!b.begin_array()) return false;
        bool ok = true;
        const TSIndex n = TSArrayGetCount(a);
        // The recursive call stands left of && so that it runs even after a failure. An array of
        // 1, an unsupported object and 3 is stored as 1, null, 3 and returns false.
        for (TSIndex i = 0; i < n; ++i)
            ok = add_object(b, TSArrayGetValueAtIndex(a, i), depth + 1) && ok;
        // end_array comes first for the same reason: the array must be closed even when an element
        // failed, or later values would land inside it.
        return b.end_array() && ok;
    }
    if (type == TSDictionaryGetTypeID()) {
        auto d = static_cast<TSDictionaryRef>(value);
        const TSIndex n = TSDictionaryGetCount(d);
        // Sized before begin_dictionary, so running out of memory here does not leave a dictionary
        // open. keys[i] and values[i] belong together.
        std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        TSDictionaryGetKeysAndValues(d, keys.data(), values.data());
        if (!b.begin_dictionary()) return false;
        bool ok = true;
        for (TSIndex i = 0; i < n; ++i) {
            auto key = static_cast<TSTypeRef>(keys[static_cast<size_t>(i)]);
            std::string utf8;
            if (key == nullptr || TSGetTypeID(key) != TSStringGetTypeID() ||
                !plistbytes::string_utf8(static_cast<TSStringRef>(key), &utf8)) {
                ok = false;  // plist keys are strings; the entry is left out
                continue;
            }
            // Without an accepted key the value must be skipped as well, since each value in a
            // dictionary needs its own key.
            if (!b.add_key(utf8.data(), utf8.size())) {
                ok = false;
                continue;
            }
            ok = add_object(b, static_cast<TSTypeRef>(values[static_cast<size_t>(i)]), depth + 1) &&
                 ok;
        }
        return b.end_dictionary() && ok;
    }
    return b.add_null() && false;  // no plist form
}

}  // namespace

extern "C" {

QVPlistBytesRef QVPlistBytesCreateMutable(TSAllocatorRef allocator, TSIndex capacity) {
    return plistbytes::plist_create_builder(allocator, capacity > 0 ? size_t(capacity) : 0);
}

QVPlistBytesRef QVPlistBytesCreateMutableUsingMalloc(TSAllocatorRef allocator, TSIndex capacity) {
    return QVPlistBytesCreateMutable(allocator, capacity);
}

// The capacity argument is ignored. The copy is memberwise, so it also takes over plists and
// collections still open in the source, and its failed state. Read-only sources give NULL.
QVPlistBytesRef QVPlistBytesCreateMutableCopy(TSAllocatorRef allocator, TSIndex,
                                              QVPlistBytesRef plist) {
    PlistBuilder *from = builder_of(plist);
    return from ? plistbytes::plist_create_builder_copy(allocator, *from) : nullptr;
}

QVPlistBytesRef QVPlistBytesCreate(TSAllocatorRef allocator, const uint8_t *bytes, TSIndex length) {
    if (bytes == nullptr || length <= 0) return nullptr;
    return plistbytes::plist_create_readonly(allocator, bytes, static_cast<size_t>(length));
}

Boolean QVPlistBytesBeginPlist(QVPlistBytesRef plist) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.begin_plist(); });
}
Boolean QVPlistBytesEndPlist(QVPlistBytesRef plist) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.end_plist(); });
}
Boolean QVPlistBytesBeginArray(QVPlistBytesRef plist) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.begin_array(); });
}
Boolean QVPlistBytesEndArray(QVPlistBytesRef plist) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.end_array(); });
}
Boolean QVPlistBytesAddNull(QVPlistBytesRef plist) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_null(); });
}
Boolean QVPlistBytesAddInteger(QVPlistBytesRef plist, int64_t value) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_integer(value); });
}
Boolean QVPlistBytesAddReal(QVPlistBytesRef plist, double value) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_real(value); });
}
Boolean QVPlistBytesAddBoolean(QVPlistBytesRef plist, Boolean value) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_boolean(value != 0); });
}
Boolean QVPlistBytesAddDate(QVPlistBytesRef plist, TSAbsoluteTime value) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_date(value); });
}
Boolean QVPlistBytesAddCString(QVPlistBytesRef plist, const char *text, ssize_t length) {
    return with_builder(plist, [&](PlistBuilder &b) {
        // NULL text is accepted only with an explicit length of 0, meaning the empty string. NULL
        // with -1 is refused here, before text_length could treat it as empty, and the builder is
        // not marked failed.
        return (text != nullptr || length == 0) && b.add_string(text, text_length(text, length));
    });
}
Boolean QVPlistBytesAddInternedCString(QVPlistBytesRef plist, const char *text, ssize_t length) {
    return with_builder(plist, [&](PlistBuilder &b) {
        return (text != nullptr || length == 0) && b.add_interned(text, text_length(text, length));
    });
}
Boolean QVPlistBytesAddData(QVPlistBytesRef plist, const void *bytes, TSIndex length) {
    return with_builder(plist, [&](PlistBuilder &b) {
        // A negative length would become a huge size_t in the cast, so it is refused first.
        return length >= 0 && b.add_data(bytes, static_cast<size_t>(length));
    });
}
Boolean QVPlistBytesAddRawInternedCStringKey(QVPlistBytesRef plist, uint32_t keyId) {
    return with_builder(plist, [&](PlistBuilder &b) { return b.add_raw_key(keyId); });
}
Boolean QVPlistBytesAddRawInternedCStringKeyWithString(QVPlistBytesRef plist, uint32_t keyId,
                                                       const char *text, ssize_t length) {
    return with_builder(plist, [&](PlistBuilder &b) {
        return (text != nullptr || length == 0) &&
               b.add_raw_key_with_string(keyId, text, text_length(text, length));
    });
}
Boolean _QVPlistBytesAddObject(QVPlistBytesRef plist, TSTypeRef value) {
    // A false result does not undo anything: the parts that could be stored, and the nulls
    // standing in for others, stay in the builder.
    return with_builder(plist, [&](PlistBuilder &b) { return add_object(b, value, 0); });
}

const uint8_t *QVPlistBytesGetBytePtr(QVPlistBytesRef plist) {
    if (plist == nullptr) return nullptr;
    if (PlistBuilder *b = builder_of(plist)) {
        // bytes() appends the tail to the buffer and may have to allocate, so this getter needs
        // the same exception handling as an append.
        try {
            return b->bytes();
        } catch (const std::exception &) {
            b->set_failed();
            return nullptr;
        }
    }
    // Reached for read-only bytes, and also for objects of another type, which give NULL.
    return plistbytes::plist_readonly_bytes(plist);
}

TSIndex QVPlistBytesGetLength(QVPlistBytesRef plist) {
    if (plist == nullptr) return 0;
    if (PlistBuilder *b = builder_of(plist)) return static_cast<TSIndex>(b->length());
    return static_cast<TSIndex>(plistbytes::plist_readonly_length(plist));
}

}  // extern "C"
