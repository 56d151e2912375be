// Scalar values: null, booleans, typed numbers that compare by value across types, dates as
// absolute time, and byte data (immutable, caller-owned without copy, or mutable).
#include <math.h>

#include <string.h>
#include <time.h>
#include <cmath>

#include <charconv>
#include <limits>
#include <vector>

#include "host/tessel/TSInternal.h"

// Implements five runtime types as structs that start with a TSRuntimeBase, plus the class tables
// that hand the runtime their finalize, equality, hash and description functions. Null and the two
// booleans are static objects, while numbers, dates and data are allocated on request. Exported
// accessors convert the caller's reference with as or as_mutable and give a neutral answer, or do
// nothing, when that yields null. Equality and hash have to agree: number_hash follows the rules
// of number_compare, so a change to one needs a matching change to the other. Data is read through
// bytes() and length(), which choose between owned and borrowed storage, whereas the mutators work
// on the owned vector directly.
struct __TSNull {
    TSRuntimeBase base;
};
struct __TSBoolean {
    TSRuntimeBase base;
    Boolean value;
};
// isFloat says which of i and d holds the value; the other stays 0. type records the width for
// TSNumberGetType and TSNumberGetByteSize and plays no part in comparing or hashing.
struct __TSNumber {
    TSRuntimeBase base;
    TSNumberType type = 0;  // canonical: kTSNumberSInt8Type .. kTSNumberFloat64Type
    bool isFloat = false;
    int64_t i = 0;
    double d = 0;
};
struct __TSDate {
    TSRuntimeBase base;
    TSAbsoluteTime at = 0;
};
// A non-null ext selects the borrowed bytes, otherwise owned holds the content. Only
// TSDataCreateWithBytesNoCopy sets ext, and it makes immutable data, so mutable data has its
// content in owned. The mutators depend on that.
struct __TSData {
    TSRuntimeBase base;
    std::vector<uint8_t> owned;    // mutable data and copies
    const uint8_t *ext = nullptr;  // caller's bytes (no-copy data)
    size_t extLength = 0;
    // Used at finalization only. A null here is not the same as kTSAllocatorNull: null is still
    // passed to TSAllocatorDeallocate, while kTSAllocatorNull leaves the bytes alone.
    TSAllocatorRef extDeallocator = nullptr;
    // May be null when the data is empty, so callers check the length before passing this to
    // memcmp or memcpy.
    const uint8_t *bytes() const { return ext ? ext : owned.data(); }
    size_t length() const { return ext ? extLength : owned.size(); }
};

namespace ts {
namespace {

constexpr uint32_t kConstFlags = kFlagImmortal;

// constinit has the three objects initialised at compile time, so they are ready before any
// dynamic initialiser runs.
constinit __TSNull gNull = {{kTypeNull, kConstFlags, 1}};
constinit __TSBoolean gTrue = {{kTypeBoolean, kConstFlags, 1}, true};
constinit __TSBoolean gFalse = {{kTypeBoolean, kConstFlags, 1}, false};

TSStringRef null_description(TSTypeRef) { return TSSTR("<null>"); }
TSHashCode null_hash(TSTypeRef) { return 0x6e756c6cUL; }

TSStringRef boolean_description(TSTypeRef obj) {
    return static_cast<const __TSBoolean *>(obj)->value ? TSSTR("true") : TSSTR("false");
}
TSHashCode boolean_hash(TSTypeRef obj) {
    return static_cast<const __TSBoolean *>(obj)->value ? 1 : 0;
}

// ---- numbers ----

TSComparisonResult cmp(auto a, auto b) {
    // A NaN operand would fall through to equal, which is why the number comparisons deal with NaN
    // before calling this.
    return a < b ? kTSCompareLessThan : a > b ? kTSCompareGreaterThan : kTSCompareEqualTo;
}

// Integer against double without rounding either.
TSComparisonResult compare_int_double(int64_t i, double d) {
    // NaN sorts below every integer, as it sorts below every other double in number_compare.
    if (isnan(d)) return kTSCompareGreaterThan;
    // The bound is 2^63, which a double holds exactly, unlike INT64_MAX. Together with the next
    // test it keeps the cast below in range; -2^63 itself passes, as it fits int64_t.
    if (d >= 9223372036854775808.0) return kTSCompareLessThan;
    if (d < -9223372036854775808.0) return kTSCompareGreaterThan;
    // Comparing the floor as an integer avoids rounding i: 2^53 + 1 against 2^53 stays greater,
    // although converted to double the two would be equal.
    double fl = floor(d);
    int64_t di = static_cast<int64_t>(fl);
    if (i != di) return cmp(i, di);
    // The integer parts match, so a fraction decides: 3 against 3.5 has floor 3 and gives less.
    // For -3 against -3.5 the floor is -4, and the line above has already answered greater.
    return d > fl ? kTSCompareLessThan : kTSCompareEqualTo;
}

// Orders numbers by value whatever their stored type. Integers compare as integers, doubles as
// doubles, and mixed pairs go through compare_int_double so that large integers lose no digits.
TSComparisonResult number_compare(const __TSNumber *a, const __TSNumber *b) {
    if (!a->isFloat && !b->isFloat) return cmp(a->i, b->i);
    if (a->isFloat && b->isFloat) {
        bool na = isnan(a->d), nb = isnan(b->d);
        // NaN equals NaN here, unlike with ==, so a NaN number equals itself and can be found
        // again in a hashed collection.
        if (na || nb)
            return na && nb ? kTSCompareEqualTo : na ? kTSCompareLessThan : kTSCompareGreaterThan;
        return cmp(a->d, b->d);
    }
    if (!a->isFloat) return compare_int_double(a->i, b->d);
    // The helper takes the integer first, so the operands are swapped and the result is negated.
    TSComparisonResult r = compare_int_double(b->i, a->d);
    return -r;
}

Boolean number_equal(TSTypeRef a, TSTypeRef b) {
    return number_compare(static_cast<const __TSNumber *>(a), static_cast<const __TSNumber *>(b)) ==
           kTSCompareEqualTo;
}

// Numbers that number_compare calls equal must hash alike whatever their type: integer 3 and
// double 3.0 both give hash_mix(3).
TSHashCode number_hash(TSTypeRef obj) {
    auto *n = static_cast<const __TSNumber *>(obj);
    if (!n->isFloat) return hash_mix(static_cast<uint64_t>(n->i));
    double d = n->d;
    // The range test guards the cast, which is undefined outside int64_t, and it also turns
    // infinity away. -0.0 becomes integer 0 here and so shares the hash of 0; NaN fails the first
    // test.
    if (d == floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return hash_mix(static_cast<uint64_t>(static_cast<int64_t>(d)));  // equal to an integer
    // NaN has many bit patterns, yet number_compare treats them as equal, so they share one
    // constant.
    if (isnan(d)) return 0x4e614eUL;
    // What is left has a fraction or lies outside int64_t, so no integer equals it, and equal
    // doubles have equal bits.
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return hash_mix(bits);
}

std::string double_text(double d) {
    char buf[64];
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double, such as 0.1. It adds no terminator, hence the string is built up to r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

TSStringRef number_description(TSTypeRef obj) {
    return no_throw(
        [&]() -> TSStringRef {
            auto *n = static_cast<const __TSNumber *>(obj);
            std::string text = n->isFloat ? double_text(n->d) : std::to_string(n->i);
            return string_from_utf8_lenient(text);
        },
        static_cast<TSStringRef>(nullptr));
}

// ---- dates ----

Boolean date_equal(TSTypeRef a, TSTypeRef b) {
    return static_cast<const __TSDate *>(a)->at == static_cast<const __TSDate *>(b)->at;
}
// Hashes the bit pattern, so the two zeros, equal under date_equal but different in their sign
// bit, must be made one first.
TSHashCode date_hash(TSTypeRef obj) {
    double d = static_cast<const __TSDate *>(obj)->at;
    uint64_t bits;
    if (d == 0) d = 0;  // -0 and 0 are one date
    memcpy(&bits, &d, sizeof bits);
    return hash_mix(bits);
}
TSStringRef date_description(TSTypeRef obj) {
    double at = static_cast<const __TSDate *>(obj)->at;
    char buf[64];
    struct tm tm;
    // Beyond about +-300 million years the calendar text is meaningless: print the number.
    bool inRange = std::isfinite(at) && std::fabs(at) < 1e16;
    // floor keeps times before 1970 in the second they belong to: a sum of -0.5 becomes -1, that
    // is 23:59:59, where truncation would give 00:00:00. Testing inRange first keeps NaN and huge
    // values away from the cast.
    time_t t = inRange ? static_cast<time_t>(floor(at + kTSAbsoluteTimeIntervalSince1970)) : 0;
    // The order matters: tm is filled only if gmtime_r succeeds, and buf is not usable text when
    // strftime returns 0. Each of these failures ends in printing the raw number.
    if (!inRange || !gmtime_r(&t, &tm) ||
        !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm))
        snprintf(buf, sizeof buf, "%.17g", at);
    return string_from_utf8_lenient(buf);
}

// ---- data ----

void data_finalize(TSTypeRef obj) {
    auto *d = static_cast<__TSData *>(const_cast<void *>(obj));
    // Borrowed bytes are released before the struct that holds their pointer and allocator is
    // destroyed. With kTSAllocatorNull the caller remains responsible for them.
    if (d->ext && d->extDeallocator != kTSAllocatorNull)
        TSAllocatorDeallocate(d->extDeallocator, const_cast<uint8_t *>(d->ext));
    destroy_finalize<__TSData>(obj);
}
Boolean data_equal(TSTypeRef a, TSTypeRef b) {
    auto *x = static_cast<const __TSData *>(a);
    auto *y = static_cast<const __TSData *>(b);
    // Lengths are compared first, so memcmp reads within both buffers. The zero test keeps a
    // possibly null bytes() away from memcmp, which does not permit null even for size 0.
    return x->length() == y->length() &&
           (x->length() == 0 || memcmp(x->bytes(), y->bytes(), x->length()) == 0);
}
// The cost is bounded for large data. Buffers that differ only in the middle share a hash and are
// told apart by data_equal. Borrowed and owned data with the same content hash alike.
TSHashCode data_hash(TSTypeRef obj) {
    auto *d = static_cast<const __TSData *>(obj);
    uint64_t h = 0xcbf29ce484222325ULL ^ d->length();
    // Long data hashes its first and last 80 bytes.
    size_t n = d->length(), head = n < 80 ? n : 80;
    for (size_t i = 0; i < head; ++i) h = (h ^ d->bytes()[i]) * 0x100000001b3ULL;
    // Up to 160 bytes this continues at head, so each byte is hashed once: for 100 bytes, 0 to 79
    // and then 80 to 99. With 200 bytes it starts at 120, leaving 80 to 119 out; for 50 it does
    // nothing.
    for (size_t i = n > 160 ? n - 80 : head; i < n; ++i) h = (h ^ d->bytes()[i]) * 0x100000001b3ULL;
    return hash_mix(h);
}
TSStringRef data_description(TSTypeRef obj) {
    return no_throw(
        [&]() -> TSStringRef {
            auto *d = static_cast<const __TSData *>(obj);
            static const char kHex[] = "0123456789abcdef";
            std::string out = "<";
            // At most 1024 bytes are printed, with an ellipsis if more follow, so describing a
            // large buffer stays cheap.
            size_t n = d->length(), shown = n < 1024 ? n : 1024;
            for (size_t i = 0; i < shown; ++i) {
                // Groups of four bytes: 01 02 03 04 05 06 prints as <01020304 0506>.
                if (i && i % 4 == 0) out += ' ';
                out += kHex[d->bytes()[i] >> 4];
                out += kHex[d->bytes()[i] & 15];
            }
            if (shown < n) out += " ...";
            out += '>';
            return string_from_utf8_lenient(out);
        },
        static_cast<TSStringRef>(nullptr));
}

__TSData *new_data(bool isMutable) {
    auto *d = create<__TSData>(kTypeData);
    if (d && isMutable) mark_mutable(d);
    return d;
}

}  // namespace

// No equality function is given: gNull is the one instance, so there is no content to compare.
const TSRuntimeClass kNullClass = {0,       "TSNull",  nullptr,         nullptr,
                                   nullptr, null_hash, null_description};
// No equality function here either, since gTrue and gFalse are the only instances and differ in
// value.
const TSRuntimeClass kBooleanClass = {
    0, "TSBoolean", nullptr, nullptr, nullptr, boolean_hash, boolean_description};
const TSRuntimeClass kNumberClass = {
    0,           "TSNumber",        nullptr, destroy_finalize<__TSNumber>, number_equal,
    number_hash, number_description};
const TSRuntimeClass kDateClass = {
    0, "TSDate", nullptr, destroy_finalize<__TSDate>, date_equal, date_hash, date_description};
// Data needs its own finalizer because borrowed bytes may have to be returned to their deallocator
// before the object goes.
const TSRuntimeClass kDataClass = {0,          "TSData",  nullptr,         data_finalize,
                                   data_equal, data_hash, data_description};

}  // namespace ts

using namespace ts;

extern "C" {
const TSNullRef kTSNull = &ts::gNull;
const TSBooleanRef kTSBooleanTrue = &ts::gTrue;
const TSBooleanRef kTSBooleanFalse = &ts::gFalse;
}

extern "C" TSTypeID TSNullGetTypeID(void) { return kTypeNull; }
extern "C" TSTypeID TSBooleanGetTypeID(void) { return kTypeBoolean; }
extern "C" Boolean TSBooleanGetValue(TSBooleanRef boolean) {
    auto *b = as<__TSBoolean>(boolean, kTypeBoolean);
    return b ? b->value : false;
}

// ---- Numbers ----

extern "C" TSTypeID TSNumberGetTypeID(void) { return kTypeNumber; }

// valuePtr must point to a value of the width that type names, as it is read through a pointer of
// that type. Aliases collapse to a fixed-width type, so a number made as kTSNumberIntType reports
// kTSNumberSInt32Type.
extern "C" TSNumberRef TSNumberCreate(TSAllocatorRef, TSNumberType type, const void *valuePtr) {
    if (!valuePtr) return nullptr;
    // The value is gathered here first, so an unknown type returns null before anything has been
    // allocated.
    __TSNumber tmp;
    switch (type) {
        case kTSNumberSInt8Type:
        case kTSNumberCharType:
            tmp.type = kTSNumberSInt8Type, tmp.i = *static_cast<const int8_t *>(valuePtr);
            break;
        case kTSNumberSInt16Type:
        case kTSNumberShortType:
            tmp.type = kTSNumberSInt16Type, tmp.i = *static_cast<const int16_t *>(valuePtr);
            break;
        case kTSNumberSInt32Type:
        case kTSNumberIntType:
            tmp.type = kTSNumberSInt32Type, tmp.i = *static_cast<const int32_t *>(valuePtr);
            break;
        case kTSNumberSInt64Type:
        case kTSNumberLongType:
        case kTSNumberLongLongType:
        case kTSNumberTSIndexType:
            // The long and index types are read as 8 bytes, which relies on a platform where they
            // are 64 bits wide.
            tmp.type = kTSNumberSInt64Type, tmp.i = *static_cast<const int64_t *>(valuePtr);
            break;
        case kTSNumberFloat32Type:
        case kTSNumberFloatType:
            // Widening a float to double is exact, so 0.1f keeps its float value and does not
            // equal the double 0.1.
            tmp.type = kTSNumberFloat32Type, tmp.isFloat = true,
            tmp.d = *static_cast<const float *>(valuePtr);
            break;
        case kTSNumberFloat64Type:
        case kTSNumberDoubleType:
            tmp.type = kTSNumberFloat64Type, tmp.isFloat = true,
            tmp.d = *static_cast<const double *>(valuePtr);
            break;
        default:
            return nullptr;
    }
    auto *n = create<__TSNumber>(kTypeNumber);
    if (!n) return nullptr;
    n->type = tmp.type, n->isFloat = tmp.isFloat, n->i = tmp.i, n->d = tmp.d;
    return n;
}

extern "C" TSNumberType TSNumberGetType(TSNumberRef number) {
    auto *n = as<__TSNumber>(number, kTypeNumber);
    return n ? n->type : 0;
}

// Listing the fixed-width types is enough, as TSNumberCreate stores no other. Without a number the
// type is 0 and the size falls to the default.
extern "C" TSIndex TSNumberGetByteSize(TSNumberRef number) {
    switch (TSNumberGetType(number)) {
        case kTSNumberSInt8Type:
            return 1;
        case kTSNumberSInt16Type:
            return 2;
        case kTSNumberSInt32Type:
            return 4;
        case kTSNumberFloat32Type:
            return 4;
        case kTSNumberSInt64Type:
        case kTSNumberFloat64Type:
            return 8;
        default:
            return 0;
    }
}

extern "C" Boolean TSNumberIsFloatType(TSNumberRef number) {
    auto *n = as<__TSNumber>(number, kTypeNumber);
    return n && n->isFloat;
}

namespace {

// Stores the number as T, cutting off a fraction and clamping to T's range, and returns true only
// if nothing was lost. The output is written even when the result is false: for int8_t, 300 stores
// 127, 3.7 stores 3 and NaN stores 0, each returning false.
template <class T>
Boolean store_int(const __TSNumber *n, void *out) {
    constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    if (!n->isFloat) {
        int64_t v = n->i < lo ? lo : n->i > hi ? hi : n->i;
        *static_cast<T *>(out) = static_cast<T>(v);
        return v == n->i;
    }
    double d = n->d;
    if (isnan(d)) {
        *static_cast<T *>(out) = 0;
        return false;
    }
    double t = trunc(d);
    T v;
    // For int64_t, hi converts to 2^63, one above the real maximum. Testing with >= sends that
    // value to the clamp, so the cast in the last branch sees only values that fit.
    if (t <= static_cast<double>(lo))
        v = std::numeric_limits<T>::min();
    else if (t >= static_cast<double>(hi))
        v = std::numeric_limits<T>::max();
    else
        v = static_cast<T>(t);
    *static_cast<T *>(out) = v;
    // Exact means no fraction and no clamping. The upper test is strict for int64_t because 2^63
    // is stored as INT64_MAX and must report false, while for int8_t 127.0 is a legal maximum and
    // passes.
    return t == d && t >= static_cast<double>(lo) &&
           (hi < INT64_MAX ? t <= static_cast<double>(hi) : t < 9223372036854775808.0);
}

}  // namespace

extern "C" Boolean TSNumberGetValue(TSNumberRef number, TSNumberType type, void *valuePtr) {
    auto *n = as<__TSNumber>(number, kTypeNumber);
    if (!n || !valuePtr) return false;
    switch (type) {
        case kTSNumberSInt8Type:
        case kTSNumberCharType:
            return store_int<int8_t>(n, valuePtr);
        case kTSNumberSInt16Type:
        case kTSNumberShortType:
            return store_int<int16_t>(n, valuePtr);
        case kTSNumberSInt32Type:
        case kTSNumberIntType:
            return store_int<int32_t>(n, valuePtr);
        case kTSNumberSInt64Type:
        case kTSNumberLongType:
        case kTSNumberLongLongType:
        case kTSNumberTSIndexType:
            return store_int<int64_t>(n, valuePtr);
        case kTSNumberFloat32Type:
        case kTSNumberFloatType: {
            float f = n->isFloat ? static_cast<float>(n->d) : static_cast<float>(n->i);
            *static_cast<float *>(valuePtr) = f;
            // NaN counts as converted, though == would deny it. A double 0.1 returns false, since
            // the nearest float is a different value.
            if (n->isFloat) return isnan(n->d) || static_cast<double>(f) == n->d;
            // Compares without rounding the integer a second time: 16777217 becomes the float
            // 16777216 and reports false, though the rounded value has been stored.
            return compare_int_double(n->i, static_cast<double>(f)) == kTSCompareEqualTo;
        }
        case kTSNumberFloat64Type:
        case kTSNumberDoubleType: {
            double d = n->isFloat ? n->d : static_cast<double>(n->i);
            *static_cast<double *>(valuePtr) = d;
            // A floating number is held as a double, so it comes out unchanged; an integer such as
            // 2^53 + 1 does not survive and reports false.
            return n->isFloat || compare_int_double(n->i, d) == kTSCompareEqualTo;
        }
        default:
            return false;
    }
}

extern "C" TSComparisonResult TSNumberCompare(TSNumberRef a, TSNumberRef b, void *) {
    auto *x = as<__TSNumber>(a, kTypeNumber), *y = as<__TSNumber>(b, kTypeNumber);
    // A missing operand sorts below any number, and two missing ones are equal, so sorting with
    // gaps stays consistent.
    if (!x || !y) return x ? kTSCompareGreaterThan : y ? kTSCompareLessThan : kTSCompareEqualTo;
    return number_compare(x, y);
}

// ---- Dates ----

extern "C" TSTypeID TSDateGetTypeID(void) { return kTypeDate; }

extern "C" TSAbsoluteTime TSAbsoluteTimeGetCurrent(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset is taken from the whole seconds before the fraction is added, because a smaller
    // sum leaves more bits for the fraction. The clock is the system's wall clock, so results can
    // go backwards when it is set.
    return static_cast<double>(ts.tv_sec) - kTSAbsoluteTimeIntervalSince1970 + ts.tv_nsec / 1e9;
}

extern "C" TSDateRef TSDateCreate(TSAllocatorRef, TSAbsoluteTime at) {
    auto *d = create<__TSDate>(kTypeDate);
    if (d) d->at = at;
    return d;
}

extern "C" TSAbsoluteTime TSDateGetAbsoluteTime(TSDateRef date) {
    auto *d = as<__TSDate>(date, kTypeDate);
    return d ? d->at : 0;
}

// A reference that yields no date reads as 0 and so compares like the reference moment, unlike
// TSNumberCompare, where a missing operand sorts lowest.
extern "C" TSComparisonResult TSDateCompare(TSDateRef a, TSDateRef b, void *) {
    double x = TSDateGetAbsoluteTime(a), y = TSDateGetAbsoluteTime(b);
    return cmp(x, y);
}

// ---- Data ----

extern "C" TSTypeID TSDataGetTypeID(void) { return kTypeData; }

extern "C" TSDataRef TSDataCreate(TSAllocatorRef, const uint8_t *bytes, TSIndex length) {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    return fill_new(new_data(false), [&](__TSData *d) {
        // With length 0, bytes may be null; owned is then left empty.
        if (length) d->owned.assign(bytes, bytes + length);
    });
}

// The bytes must stay valid and unchanged for the object's whole life, since equality, hash and
// reads go straight to them. A null result means they were not taken over: the deallocator has not
// been called and the caller still owns them.
extern "C" TSDataRef TSDataCreateWithBytesNoCopy(TSAllocatorRef, const uint8_t *bytes,
                                                 TSIndex length, TSAllocatorRef bytesDeallocator) {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    __TSData *d = new_data(false);
    if (!d) return nullptr;
    // Null bytes with length 0 leave ext null, so the object is simply empty data. A non-null
    // pointer is kept even for length 0, so that finalization still releases it.
    if (bytes) {
        d->ext = bytes;
        d->extLength = static_cast<size_t>(length);
        d->extDeallocator = bytesDeallocator;
    }
    return d;
}

extern "C" TSDataRef TSDataCreateCopy(TSAllocatorRef allocator, TSDataRef data) {
    auto *src = as<__TSData>(data, kTypeData);
    if (!src) return nullptr;
    // Immutable data needs no second buffer: the same object comes back with one more reference.
    // Borrowed bytes therefore stay borrowed, and the caller's memory must outlive this copy too.
    if (!is_mutable(src)) return static_cast<TSDataRef>(TSRetain(src));
    return TSDataCreate(allocator, src->bytes(), static_cast<TSIndex>(src->length()));
}

extern "C" TSMutableDataRef TSDataCreateMutable(TSAllocatorRef, TSIndex capacity) {
    return fill_new(new_data(true),
                    [&](__TSData *d) { d->owned.reserve(capacity_hint(capacity)); });
}

extern "C" TSMutableDataRef TSDataCreateMutableCopy(TSAllocatorRef, TSIndex capacity,
                                                    TSDataRef data) {
    auto *src = as<__TSData>(data, kTypeData);
    if (!src) return nullptr;
    return fill_new(new_data(true), [&](__TSData *d) {
        // Reserving the larger of the two sizes lets the assignment run without a second
        // allocation. A capacity below the source length does not shorten the copy, and borrowed
        // bytes end up in storage of its own.
        d->owned.reserve(std::max(capacity_hint(capacity), src->length()));
        d->owned.assign(src->bytes(), src->bytes() + src->length());
    });
}

extern "C" TSIndex TSDataGetLength(TSDataRef data) {
    auto *d = as<__TSData>(data, kTypeData);
    return d ? static_cast<TSIndex>(d->length()) : 0;
}

extern "C" const uint8_t *TSDataGetBytePtr(TSDataRef data) {
    auto *d = as<__TSData>(data, kTypeData);
    return d ? d->bytes() : nullptr;
}

// The pointer leads into the vector's storage, so a later call that changes the length may leave
// it dangling; fetch it again after such a call.
extern "C" uint8_t *TSDataGetMutableBytePtr(TSMutableDataRef data) {
    auto *d = as_mutable<__TSData>(data, kTypeData);
    return d ? d->owned.data() : nullptr;
}

extern "C" void TSDataGetBytes(TSDataRef data, TSRange range, uint8_t *buffer) {
    auto *d = as<__TSData>(data, kTypeData);
    // All or nothing: a range that does not fit the data leaves the buffer untouched, and the
    // caller gets no sign of it.
    if (!d || !buffer || !range_within(range, d->length())) return;
    if (range.length)
        memcpy(buffer, d->bytes() + range.location, static_cast<size_t>(range.length));
}

extern "C" void TSDataSetLength(TSMutableDataRef data, TSIndex length) {
    auto *d = as_mutable<__TSData>(data, kTypeData);
    // Growing adds zero bytes and shrinking cuts the end. As resize returns nothing, the comma
    // expression supplies true to match the type of the fallback value.
    if (d && length >= 0 && static_cast<size_t>(length) <= kMaxObjectBytes)  // else: unchanged
        no_throw([&] { return d->owned.resize(static_cast<size_t>(length), 0), true; }, false);
}

extern "C" void TSDataIncreaseLength(TSMutableDataRef data, TSIndex extraLength) {
    auto *d = as_mutable<__TSData>(data, kTypeData);
    if (d && extraLength > 0 &&
        static_cast<size_t>(extraLength) <= kMaxObjectBytes - d->owned.size())
        no_throw(
            [&] {
                // The growth is relative to the present length: 10 bytes with an extraLength of 5
                // become 15, the last five zero.
                return d->owned.resize(d->owned.size() + static_cast<size_t>(extraLength), 0), true;
            },
            false);
}

extern "C" void TSDataAppendBytes(TSMutableDataRef data, const uint8_t *bytes, TSIndex length) {
    auto *d = as_mutable<__TSData>(data, kTypeData);
    if (d && bytes && length > 0)
        no_throw([&] { d->owned.insert(d->owned.end(), bytes, bytes + length); });
}

// Covers three edits in one: a range of length 0 inserts, a newLength of 0 deletes, anything else
// replaces. The two lengths may differ, in which case the bytes after the range move.
extern "C" void TSDataReplaceBytes(TSMutableDataRef data, TSRange range, const uint8_t *newBytes,
                                   TSIndex newLength) {
    auto *d = as_mutable<__TSData>(data, kTypeData);
    if (!d || !range_within(range, d->owned.size()) || newLength < 0 ||
        (!newBytes && newLength > 0))
        return;
    // Room is made before anything moves, so that a failed allocation changes nothing.
    no_throw([&] {
        std::vector<uint8_t> copy(newBytes, newBytes + newLength);  // newBytes may point into d
        // The final length: replacing 3 of 10 bytes with 5 gives 10 - 3 + 5 = 12.
        const size_t need = d->owned.size() - static_cast<size_t>(range.length) + copy.size();
        // Growing to at least twice the capacity keeps a long run of small insertions from
        // reallocating each time.
        if (need > d->owned.capacity()) d->owned.reserve(std::max(need, 2 * d->owned.capacity()));
        // The iterator has to be taken after reserve, which invalidates earlier ones when it
        // reallocates.
        auto at = d->owned.begin() + range.location;
        // erase returns the place where the removed bytes began, which is where the new ones
        // belong. With the room already reserved, the insertion does not reallocate.
        at = d->owned.erase(at, at + range.length);
        d->owned.insert(at, copy.begin(), copy.end());
    });
}

extern "C" void TSDataDeleteBytes(TSMutableDataRef data, TSRange range) {
    // Replacing with nothing removes the range, so the range check and the mutability check are
    // those of TSDataReplaceBytes.
    TSDataReplaceBytes(data, range, nullptr, 0);
}
