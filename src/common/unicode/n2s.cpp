// Sortable value strings from the IEEE 754 form: for a negative value the exponent is
// complemented and the mantissa negated, so that byte order follows the numeric order.
#include "common/unicode/n2s.h"

#include <cstring>

#include "base/KILog.h"

namespace {

// Turns a value into a sign, an 11-bit exponent and a left-aligned 64-bit mantissa without its
// leading 1, which write_term then prints. Doubles are split from their bits and integers are
// normalized by shifting, so equal values give equal terms whichever way they came.
// FlattenTSTypeToBuffer picks the route from the object's type.
constexpr char kHexDigits[] = "0123456789abcdef";

size_t write_term(uint32_t exponent, uint64_t mantissa, bool negative, char *buffer) {
    char *p = buffer;
    // Exponent and mantissa are negated as one number, so a zero mantissa carries 1 into the
    // exponent. -2.0 gives "-400_", -1.5 gives "-400_8" and -1.0 gives "-401_", in rising byte
    // order.
    if (negative) {
        exponent = mantissa == 0 ? (exponent ^ 0x7FF) + 1 : exponent ^ 0x7FF;
        mantissa = 0 - mantissa;
        *p++ = '-';
    }
    *p++ = kHexDigits[(exponent >> 8) & 15];
    *p++ = kHexDigits[(exponent >> 4) & 15];
    *p++ = kHexDigits[exponent & 15];
    *p++ = '_';
    // Trailing zero digits are dropped; the shorter term is then a prefix of the longer and sorts
    // before it.
    for (; mantissa != 0; mantissa <<= 4) *p++ = kHexDigits[mantissa >> 60];
    *p = 0;
    return static_cast<size_t>(p - buffer);
}

}  // namespace

namespace ki {

size_t flatten_double(double value, char *buffer) {
    uint64_t u;
    memcpy(&u, &value, sizeof u);
    return write_term(static_cast<uint32_t>((u >> 52) & 0x7FF), u << 12, (u >> 63) != 0, buffer);
}

size_t flatten_int64(int64_t value, char *buffer) {
    // Negating as unsigned keeps the smallest int64_t from overflowing; it becomes 2^63.
    uint64_t a = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int exponent = 0;
    if (a != 0) {
        // The shift also drops the leading 1. The value 3 takes 63 rounds, leaving exponent 1024
        // and the top bit set: "400_8", as for 3.0.
        exponent = 1087;
        for (;;) {
            --exponent;
            bool top = (a >> 63) != 0;
            a <<= 1;
            if (top) break;
        }
    }
    KI_ASSERT((exponent >= 0) && (exponent <= 0x7FF));
    return write_term(static_cast<uint32_t>(exponent), a, value < 0, buffer);
}

}  // namespace ki

size_t FlattenTSTypeToBuffer(TSTypeRef value, char *buffer) {
    // Leaves a valid empty string on the paths that return 0.
    buffer[0] = 0;
    if (value == nullptr) return 0;
    TSTypeID type = TSGetTypeID(value);
    if (type == TSDateGetTypeID())
        return ki::flatten_double(TSDateGetAbsoluteTime(static_cast<TSDateRef>(value)), buffer);
    if (type == TSBooleanGetTypeID())
        return ki::flatten_double(TSBooleanGetValue(static_cast<TSBooleanRef>(value)) ? 1.0 : 0.0,
                                  buffer);
    if (type != TSNumberGetTypeID()) return 0;
    auto number = static_cast<TSNumberRef>(value);
    switch (TSNumberGetType(number)) {
        case kTSNumberSInt8Type:
        case kTSNumberSInt16Type:
        case kTSNumberSInt32Type:
        case kTSNumberSInt64Type:
        case kTSNumberCharType:
        case kTSNumberShortType:
        case kTSNumberIntType:
        case kTSNumberLongType:
        case kTSNumberLongLongType:
        case kTSNumberTSIndexType: {
            // Going through a double would round integers beyond 2^53 and merge their terms.
            int64_t i = 0;
            bool conversionSucceeded = TSNumberGetValue(number, kTSNumberSInt64Type, &i);
            KI_ASSERT(conversionSucceeded);
            return ki::flatten_int64(i, buffer);
        }
        case kTSNumberFloat32Type:
        case kTSNumberFloat64Type:
        case kTSNumberFloatType:
        case kTSNumberDoubleType: {
            double d = 0;
            bool conversionSucceeded = TSNumberGetValue(number, kTSNumberFloat64Type, &d);
            KI_ASSERT(conversionSucceeded);
            return ki::flatten_double(d, buffer);
        }
        default:
            return 0;
    }
}

const char *GetFlattenedMinimumValue() { return "-001_"; }

const char *GetFlattenedMaximumValue() { return "7FF"; }
