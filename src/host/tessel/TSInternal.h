// Shared inside the object framework: built-in type ids, the C++ view of an instance, typed
// casts that refuse objects of the wrong type, and the UTF-8/UTF-16 helpers.
#pragma once

#include <host/Tessel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "host/tessel/TSFormat.h"

namespace ts {

// Fixed ids of the built-in classes: the class table starts with them, so no registration runs.
enum BuiltinType : TSTypeID {
    kTypeAllocator = 1,
    kTypeNull,
    kTypeBoolean,
    kTypeNumber,
    kTypeDate,
    kTypeString,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeSet,
    kTypeBag,
    kTypeUUID,
    kTypeBitVector,
    kTypeCharacterSet,
    kTypeLocale,
    kTypeTimeZone,
    kTypeCalendar,
    kTypeNotificationCenter,
    kTypeStringTokenizer,
    kFirstUserType
};

// Header flags.
constexpr uint32_t kFlagImmortal = 1u << 0;  // constants: the count is never touched
constexpr uint32_t kFlagMutable = 1u << 1;

inline TSRuntimeBase *header(TSTypeRef obj) {
    return static_cast<TSRuntimeBase *>(const_cast<void *>(obj));
}
inline TSTypeID type_of(TSTypeRef obj) { return obj ? header(obj)->_typeID : 0; }
inline bool is_mutable(TSTypeRef obj) { return header(obj)->_flags & kFlagMutable; }

// The typed object behind ref, or nullptr when ref is NULL or of another type.
template <class T>
inline T *as(TSTypeRef ref, TSTypeID type) {
    return ref && header(ref)->_typeID == type ? static_cast<T *>(const_cast<void *>(ref))
                                               : nullptr;
}
// As above, and the object must be mutable.
template <class T>
inline T *as_mutable(TSTypeRef ref, TSTypeID type) {
    T *obj = as<T>(ref, type);
    return obj && is_mutable(ref) ? obj : nullptr;
}

// Built-in classes are C++ objects whose first member is the header. create<T>() allocates one
// through the runtime (count 1) and constructs T in place; the class's finalize runs ~T().
void *allocate_instance(TSTypeID type, size_t size);
template <class T, class... Args>
T *create(TSTypeID type, Args &&...args) {
    void *mem = allocate_instance(type, sizeof(T));
    if (!mem) return nullptr;
    TSRuntimeBase saved = *static_cast<TSRuntimeBase *>(mem);
    T *obj = new (mem) T(std::forward<Args>(args)...);
    obj->base = saved;
    return obj;
}
template <class T>
void destroy_finalize(TSTypeRef obj) {
    static_cast<T *>(const_cast<void *>(obj))->~T();
}
inline void make_immortal(TSTypeRef obj) { header(obj)->_flags |= kFlagImmortal; }
inline void mark_mutable(TSTypeRef obj) { header(obj)->_flags |= kFlagMutable; }

// The built-in class records (each defined beside its type).
extern const TSRuntimeClass kAllocatorClass, kNullClass, kBooleanClass, kNumberClass, kDateClass,
    kStringClass, kDataClass, kArrayClass, kDictionaryClass, kSetClass, kBagClass, kUUIDClass,
    kBitVectorClass, kCharacterSetClass, kLocaleClass, kTimeZoneClass, kCalendarClass,
    kNotificationCenterClass, kStringTokenizerClass;

// Capacity arguments are hints: at most this many are reserved up front.
inline size_t capacity_hint(TSIndex capacity) {
    constexpr TSIndex kMaxHint = 1 << 16;
    return capacity <= 0 ? 0 : static_cast<size_t>(capacity < kMaxHint ? capacity : kMaxHint);
}

// The largest byte count a data or bit vector may be asked to grow to (1 TiB); beyond it the
// request is refused before anything is allocated.
constexpr size_t kMaxObjectBytes = size_t(1) << 40;

// Runs f; an allocation failure (std::bad_alloc, std::length_error) gives fallback instead of an
// exception crossing the C boundary.
template <class F, class R>
inline R no_throw(F &&f, R fallback) {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}
// The same for f run for its effects: a failure ends it where it was, each step having left the
// objects it touched whole.
template <class F>
inline void no_throw(F &&f) {
    try {
        f();
    } catch (...) {
    }
}
// obj once fill(obj) has run; nullptr when obj is nullptr or fill fails (an allocation failure),
// the half-made object then released rather than handed out.
template <class T, class F>
inline T *fill_new(T *obj, F &&fill) {
    if (!obj) return nullptr;
    try {
        fill(obj);
        return obj;
    } catch (...) {
        TSRelease(obj);
        return nullptr;
    }
}

// One reference, given up on leaving scope (also while an exception unwinds) unless released.
class Owned {
public:
    explicit Owned(TSTypeRef obj = nullptr) : obj_(obj) {}
    ~Owned() {
        if (obj_) TSRelease(obj_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    TSTypeRef get() const { return obj_; }
    // The object for calls that change it (the caller made it mutable).
    template <class T>
    T as_mutable() const {
        return static_cast<T>(const_cast<void *>(obj_));
    }
    TSTypeRef release() {
        TSTypeRef obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    TSTypeRef obj_;
};

// Whether r lies inside [0, n) (without overflow on hostile values).
inline bool range_within(TSRange r, size_t n) {
    return r.location >= 0 && r.length >= 0 && static_cast<size_t>(r.location) <= n &&
           static_cast<size_t>(r.length) <= n - static_cast<size_t>(r.location);
}

// Callbacks of the object tables: retain/release through the runtime; the copying variant
// copies a mutable string so that a key never changes under its table.
const void *type_retain(TSAllocatorRef, const void *value);
void type_release(TSAllocatorRef, const void *value);
const void *copy_string_retain(TSAllocatorRef, const void *value);

// Descriptions: nested collections indent by level (4 spaces each).
void append_description(std::string &out, TSTypeRef obj, int level);
// Collections describe themselves with indentation (each beside its type); everything else
// through its class.
void describe_array(std::string &out, TSTypeRef array, int level);
void describe_dictionary(std::string &out, TSTypeRef dict, int level);
void describe_string_nested(std::string &out, TSStringRef str);
void describe_set(std::string &out, TSTypeRef set, int level);
std::string description_utf8(TSTypeRef obj);

// Hashing of UTF-16 units: the same for a string in 8-bit and in 16-bit form.
TSHashCode hash_units(const uint8_t *narrow, const UniChar *wide, size_t n);
inline TSHashCode hash_mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<TSHashCode>(x);
}

// UTF-8 <-> UTF-16. decode_utf8 refuses invalid input (overlong forms, surrogates, values past
// U+10FFFF, truncated sequences); lenient decoding puts U+FFFD in their place.
bool decode_utf8(std::string_view in, std::u16string &out);
void decode_utf8_lenient(std::string_view in, std::u16string &out);
// Appends the UTF-8 of units; false on an unpaired surrogate (written as U+FFFD when lenient).
bool append_utf8(std::string &out, const UniChar *units, size_t n, bool lenient);
void append_utf8_latin1(std::string &out, const uint8_t *bytes, size_t n);
// Writes the UTF-8 of c (1 to 4 bytes) to out; their count.
size_t encode_utf8_codepoint(UTF32Char c, uint8_t *out);
void append_utf8_codepoint(std::string &out, UTF32Char c);

// Strings made from UTF-8 the framework itself produced (descriptions, formats).
TSStringRef string_from_utf8_lenient(std::string_view utf8);
// UTF-8 of any string (lenient); "" for NULL.
std::string string_utf8(TSStringRef str);
// The UTF-16 units of str.
std::u16string string_units(TSStringRef str);
TSStringRef string_from_units(std::u16string_view units);
TSMutableStringRef string_mutable_from_units(std::u16string_view units);
// Parses an XML property list; NULL with error set when malformed.
TSTypeRef plist_from_xml(const char *bytes, size_t n, TSPropertyListMutabilityOptions options,
                         std::string &error);

// ICU locale id of a locale object; NULL for NULL or a non-locale.
const char *locale_id(TSLocaleRef locale);

}  // namespace ts
