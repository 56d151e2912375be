// Value terms of numbers, dates and localized numbers on the query side, the numbers read from
// query text, and range patterns and nodes. Flattened values sort bytewise in value order, so a
// comparison becomes a range of terms; a range pattern carries the field in its term bytes.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/unicode/n2s.h"
#include "contentindex/CIQueryNode.h"
#include "postings/disk_utils.h"

namespace {

// The limit covers the whole term: tag, field varint, text and closing zero.
constexpr size_t kValueTermLimit = 256;
constexpr size_t kStringBoundBuffer = 256;

// Tag, field varint and text (cut at the limit) as a heap term; NULL for a field below 1.
char *value_term(uint8_t tag, uint32_t field, const char *text, size_t length) {
    // The signed view also refuses fields from 0x80000000 up.
    if (static_cast<int32_t>(field) < 1) {
        kiLogError(LOG_CI, "no value term for field %d", static_cast<int32_t>(field));
        return nullptr;
    }
    uint8_t buffer[kValueTermLimit];
    size_t n = 0;
    buffer[n++] = tag;
    n = ci::writeVInt32(buffer, n, field);
    // With a one-byte varint n is 2 here, so at most 253 bytes of text are kept and the closing
    // zero still fits.
    if (length > sizeof buffer - 1 - n) length = sizeof buffer - 1 - n;
    memcpy(buffer + n, text, length);
    n += length;
    buffer[n] = 0;
    // strndup stops at a zero byte, so tag, varint and text must not contain one. The caller frees
    // the result.
    return strndup(reinterpret_cast<const char *>(buffer), n);
}

// A null value gives a term of just the tag and the field. The flattened bytes must leave one free
// place in the buffer for the closing zero.
char *flattened_term(uint8_t tag, TSTypeRef value, uint32_t field) {
    char flat[kFlattenedValueSize];
    const size_t n = value ? FlattenTSTypeToBuffer(value, flat) : 0;
    flat[n] = 0;
    return value_term(tag, field, flat, n);
}

bool is_type(TSTypeRef value, TSTypeID type) { return value && TSGetTypeID(value) == type; }

// Past 0x01 and its field varint; NULL when the varint runs past five bytes.
const char *skip_field_prefix(const char *text) {
    if (static_cast<uint8_t>(text[0]) != 0x01) return text;
    const char *p = text + 1;
    for (int i = 0; i < 5; ++i)
        if (!(static_cast<uint8_t>(*p++) & 0x80)) return p;
    return nullptr;
}

// One trailing wildcard is accepted, and a 0x01 byte ends the number as the end of the string
// does: "42*" passes, "42x" and "42**" do not.
bool ends_number(const char *p) {
    if (*p == '*') ++p;
    return *p == 0 || static_cast<uint8_t>(*p) == 0x01;
}

// Clearing the pointers makes a second call harmless. A pattern that was not filled must hold null
// terms, as a zeroed node does.
void free_pattern_terms(QueryNode *q) {
    free(const_cast<char *>(q->term));
    free(const_cast<char *>(q->upperTerm));
    q->term = q->upperTerm = nullptr;
    q->termLength = 0;
}

// The pattern takes over both strings without freeing earlier ones. termLength describes the lower
// term alone.
void set_range_terms(QueryNode *q, char *lower, char *upper) {
    q->term = lower;
    q->upperTerm = upper;
    q->termLength = lower ? uint32_t(strlen(lower)) : 0;
}

// A string bound read as a number; NULL when it does not fit the buffer or is not a number.
TSNumberRef number_of_string(TSTypeRef s, char *text) {
    if (!TSStringGetCString(static_cast<TSStringRef>(s), text, kStringBoundBuffer,
                            kTSStringEncodingUTF8))
        return nullptr;
    return copyTSNumberTermFromString(text);
}

// The number a string bound's term is built from: its 32-bit float when that lies outside the
// double on the range's side (values stored with 32-bit precision stay inside the range).
TSNumberRef number_for_bound(TSNumberRef n, const char *text, bool lower) {
    if (!TSNumberIsFloatType(n)) return static_cast<TSNumberRef>(TSRetain(n));
    double d = 0;
    (void)TSNumberGetValue(n, kTSNumberDoubleType, &d);
    if (TSNumberRef f = copyTSNumberFloatTermFromString(text)) {
        float v = 0;
        (void)TSNumberGetValue(f, kTSNumberFloat32Type, &v);
        // "1e300" overflows the float to infinity and a tiny value can underflow to 0; neither may
        // replace the double.
        if (std::isfinite(v) && v != 0 && (lower ? double(v) < d : double(v) > d)) return f;
        TSRelease(f);
    }
    return static_cast<TSNumberRef>(TSRetain(n));
}

}  // namespace

// The leading tag keeps numbers (0x02), dates (0x03) and localized numbers (0x04) in separate
// stretches of the term order, even for the same field.
char *copyNumberTermFromNumber(TSTypeRef number, uint32_t field) {
    return flattened_term(0x02, number, field);
}
char *copyDateTermFromDate(TSTypeRef date, uint32_t field) {
    return flattened_term(0x03, date, field);
}
char *copyLocTermFromNumber(TSTypeRef number, uint32_t field) {
    return flattened_term(0x04, number, field);
}
// An open lower end still carries the tag and the field, so the range cannot run into terms of
// another kind or field.
char *copyMinimumTerm(bool isNumber, uint32_t field) {
    const char *t = GetFlattenedMinimumValue();
    return value_term(isNumber ? 0x02 : 0x03, field, t, strlen(t));
}
char *copyMaximumTerm(bool isNumber, uint32_t field) {
    const char *t = GetFlattenedMaximumValue();
    return value_term(isNumber ? 0x02 : 0x03, field, t, strlen(t));
}

TSNumberRef copyTSNumberTermFromString(const char *text) {
    if (!text) return nullptr;
    const char *p = skip_field_prefix(text);
    if (!p) return nullptr;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. errno is cleared first because strtoll
    // leaves it alone on success.
    const long long i = strtoll(p, &end, 0);
    if (end == p) return nullptr;
    if (ends_number(end) && errno != ERANGE) {
        const int64_t v = i;
        return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
    }
    // Reached when the integer reading stops early or overflows: "3.5" and "1e3" are read again as
    // doubles, and so is 99999999999999999999, which exceeds 64 bits.
    const double d = strtod(p, &end);
    if (end == p || !ends_number(end)) return nullptr;
    return TSNumberCreate(nullptr, kTSNumberDoubleType, &d);
}

// The text is rounded straight to 32 bits and whole numbers get no integer form, unlike in
// copyTSNumberTermFromString.
TSNumberRef copyTSNumberFloatTermFromString(const char *text) {
    if (!text) return nullptr;
    const char *p = skip_field_prefix(text);
    if (!p) return nullptr;
    char *end = nullptr;
    const float f = strtof(p, &end);
    if (end == p || !ends_number(end)) return nullptr;
    return TSNumberCreate(nullptr, kTSNumberFloat32Type, &f);
}

// Returns how many patterns were filled: one for number or date bounds, two for strings, 0 on
// failure. The caller must pass two patterns with propertyId set and null terms, since a failure
// frees the terms of both.
int FillQueryNodeRangePatternsCopy(QueryNode *patterns, TSTypeRef lower, TSTypeRef upper) {
    if (!lower && !upper) return 0;
    if (lower && upper && TSGetTypeID(lower) != TSGetTypeID(upper)) return 0;
    const TSTypeRef any = lower ? lower : upper;
    QueryNode *q = &patterns[0];
    // Read now, because propertyId is overwritten once the field is inside the terms.
    const uint32_t field = q->propertyId;
    int filled = 0;
    bool ok = true;
    if (is_type(any, TSNumberGetTypeID()) || is_type(any, TSDateGetTypeID())) {
        const bool number = is_type(any, TSNumberGetTypeID());
        auto term = number ? copyNumberTermFromNumber : copyDateTermFromDate;
        set_range_terms(q, lower ? term(lower, field) : copyMinimumTerm(number, field),
                        upper ? term(upper, field) : copyMaximumTerm(number, field));
        q->propertyId = kQNAnyProperty;
        ok = q->term && q->upperTerm;
        filled = 1;
    } else if (is_type(any, TSStringGetTypeID())) {
        // A string does not tell whether dates or numbers are meant, so the bounds are tried as
        // both. A lower "10" without an upper gives dates from second 10 to the maximum and
        // numbers from 10 to the maximum.
        char lowText[kStringBoundBuffer], highText[kStringBoundBuffer];
        TSNumberRef lowN = lower ? number_of_string(lower, lowText) : nullptr;
        TSNumberRef highN = upper ? number_of_string(upper, highText) : nullptr;
        // A bound that was given but cannot be read fails the whole range instead of leaving that
        // side open.
        ok = (!lower || lowN) && (!upper || highN);
        if (ok) {
            QueryNode *dates = &patterns[0], *numbers = &patterns[1];
            auto date_of = [](TSNumberRef n) {
                double d = 0;
                (void)TSNumberGetValue(n, kTSNumberDoubleType, &d);
                return TSDateCreate(nullptr, d);
            };
            const uint32_t dateField = dates->propertyId, numberField = numbers->propertyId;
            TSDateRef lowD = lowN ? date_of(lowN) : nullptr;
            TSDateRef highD = highN ? date_of(highN) : nullptr;
            set_range_terms(
                dates,
                lowD ? copyDateTermFromDate(lowD, dateField) : copyMinimumTerm(false, dateField),
                highD ? copyDateTermFromDate(highD, dateField) : copyMaximumTerm(false, dateField));
            TSNumberRef lowF = lowN ? number_for_bound(lowN, lowText, true) : nullptr;
            TSNumberRef highF = highN ? number_for_bound(highN, highText, false) : nullptr;
            set_range_terms(numbers,
                            lowF ? copyNumberTermFromNumber(lowF, numberField)
                                 : copyMinimumTerm(true, numberField),
                            highF ? copyNumberTermFromNumber(highF, numberField)
                                  : copyMaximumTerm(true, numberField));
            for (TSTypeRef o : {static_cast<TSTypeRef>(lowD), static_cast<TSTypeRef>(highD),
                                static_cast<TSTypeRef>(lowF), static_cast<TSTypeRef>(highF)})
                if (o) TSRelease(o);
            dates->propertyId = numbers->propertyId = kQNAnyProperty;
            ok = dates->term && dates->upperTerm && numbers->term && numbers->upperTerm;
            filled = 2;
        }
        if (lowN) TSRelease(lowN);
        if (highN) TSRelease(highN);
    } else {
        ok = false;
    }
    if (ok) return filled;
    free_pattern_terms(&patterns[0]);
    free_pattern_terms(&patterns[1]);
    return 0;
}

ContentIndexQueryNodeRef _CIQueryNodeForRange(ContentIndexPtr, TSTypeRef lower, TSTypeRef upper,
                                              uint32_t field, bool lowerInclusive,
                                              bool upperInclusive) {
    // The zeroed block holds the node and one entry behind it. Zeroing gives the patterns the null
    // terms that FillQueryNodeRangePatternsCopy needs.
    auto *node = static_cast<ContentIndexQueryNodeRef>(
        calloc(1, sizeof(ContentIndexQueryNode) + sizeof(QueryNodeEntry)));
    if (field == 0) return node;
    node->entryCount = 1;
    QueryNodeEntry &e = node->entries[0];
    // Both patterns are prepared alike, because the type of the bounds decides later whether one
    // or two are used.
    for (QueryNode &q : e.patterns) {
        q.flags = kQNRange | (lowerInclusive ? uint32_t(kQNLowerInclusive) : 0u) |
                  (upperInclusive ? uint32_t(kQNUpperInclusive) : 0u);
        q.propertyId = field;
        q.matchType = kQNMatchTerm;
    }
    e.patternCount = FillQueryNodeRangePatternsCopy(e.patterns, lower, upper);
    // Bounds that give no pattern leave a node without entries, the same result as field 0, and
    // not a null node.
    if (e.patternCount == 0) node->entryCount = 0;
    return node;
}
