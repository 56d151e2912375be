// String operations beyond the basics: search entry points, substrings, splitting, number
// parsing, encoding into buffers, mutable editing, normalization and case mapping (ICU), locales.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <vector>

#include "host/tessel/TSCharacterSet.h"
#include "host/tessel/TSStringCompare.h"
#include "host/tessel/TSStringStorage.h"

// Implements string calls in terms of the __TSString storage class: search and comparison
// wrappers, slicing, joining, number reading, encoding, in-place editing and ICU text transforms,
// plus the locale object they take. Comparison and search go to compare_strings and
// find_in_string. Most edits copy the text out as UTF-16 units, work on that copy and write it
// back with assign, which picks the storage form again, while appends extend the storage directly.
// Positions and lengths in ranges count UTF-16 units, not characters. Mutating calls check
// mutable_str_of first and do nothing when it yields null.
struct __TSLocale {
    TSRuntimeBase base;
    std::string id;  // ICU locale id
    // Owned reference, released in locale_finalize. It keeps the caller's spelling, while id holds
    // ICU's form of the name, so the two can differ.
    TSStringRef identifier = nullptr;
};

namespace ts {
namespace {

void locale_finalize(TSTypeRef obj) {
    auto *l = static_cast<__TSLocale *>(const_cast<void *>(obj));
    // The identifier must be released while the struct still exists, because destroy_finalize ends
    // its life.
    TSRelease(l->identifier);
    destroy_finalize<__TSLocale>(obj);
}
// Equality looks at the ICU id alone, so two locales created from different spellings of one name
// are equal. locale_hash uses the same field, which keeps equal locales on equal hashes.
Boolean locale_equal(TSTypeRef a, TSTypeRef b) {
    return static_cast<const __TSLocale *>(a)->id == static_cast<const __TSLocale *>(b)->id;
}
TSHashCode locale_hash(TSTypeRef obj) {
    const std::string &id = static_cast<const __TSLocale *>(obj)->id;
    return hash_units(reinterpret_cast<const uint8_t *>(id.data()), nullptr, id.size());
}
TSStringRef locale_description(TSTypeRef obj) {
    return no_throw(
        [&]() -> TSStringRef {
            return string_from_utf8_lenient("<TSLocale " +
                                            static_cast<const __TSLocale *>(obj)->id + ">");
        },
        static_cast<TSStringRef>(nullptr));
}

bool range_ok(const __TSString *s, TSRange r) { return range_within(r, s->length()); }

icu::UnicodeString to_icu(const __TSString *s) {
    std::u16string u = s->to_units();
    return icu::UnicodeString(u.data(), static_cast<int32_t>(u.size()));
}
// The view points into u's own buffer, so u must stay alive until assign returns.
void from_icu(__TSString *s, const icu::UnicodeString &u) {
    s->assign(std::u16string_view(u.getBuffer(), static_cast<size_t>(u.length())));
}

// Edits a mutable string through its units.
template <class F>
void edit(TSMutableStringRef ref, F &&f) {
    __TSString *s = mutable_str_of(ref);
    if (!s) return;
    std::u16string u = s->to_units();
    if (f(u)) s->assign(u);
}

}  // namespace

const TSRuntimeClass kLocaleClass = {
    0, "TSLocale", nullptr, locale_finalize, locale_equal, locale_hash, locale_description};

// The returned pointer belongs to the locale object and is valid only while that object lives.
// Null means that no locale was given or the object is of another type; icu_locale turns that into
// the root locale.
const char *locale_id(TSLocaleRef locale) {
    auto *l = as<__TSLocale>(locale, kTypeLocale);
    return l ? l->id.c_str() : nullptr;
}

}  // namespace ts

using namespace ts;

// ---- Comparison and search ----

extern "C" TSComparisonResult TSStringCompareWithOptions(TSStringRef a, TSStringRef b,
                                                         TSRange rangeA,
                                                         TSStringCompareFlags options) {
    return compare_strings(a, rangeA, b, options, nullptr);
}

extern "C" TSComparisonResult TSStringCompareWithOptionsAndLocale(TSStringRef a, TSStringRef b,
                                                                  TSRange rangeA,
                                                                  TSStringCompareFlags options,
                                                                  TSLocaleRef locale) {
    return compare_strings(a, rangeA, b, options, locale_id(locale));
}

extern "C" Boolean TSStringFindWithOptions(TSStringRef str, TSStringRef find, TSRange rangeToSearch,
                                           TSStringCompareFlags options, TSRange *result) {
    return find_in_string(str, find, rangeToSearch, options, result);
}

extern "C" TSRange TSStringFind(TSStringRef str, TSStringRef find, TSStringCompareFlags options) {
    // The result is preset to not found, and a miss builds a fresh not-found range, so the caller
    // sees length 0 whatever the search wrote into r.
    TSRange r = {kTSNotFound, 0};
    if (!find_in_string(str, find, TSRangeMake(0, TSStringGetLength(str)), options, &r))
        return TSRangeMake(kTSNotFound, 0);
    return r;
}

extern "C" Boolean TSStringHasPrefix(TSStringRef str, TSStringRef prefix) {
    TSIndex n = TSStringGetLength(prefix);
    // The length test must come before the compare: with n above the length of str, the range (0,
    // n) would run past its end.
    if (!str_of(str) || !str_of(prefix) || n > TSStringGetLength(str)) return false;
    return compare_strings(str, TSRangeMake(0, n), prefix, 0, nullptr) == kTSCompareEqualTo;
}

extern "C" Boolean TSStringHasSuffix(TSStringRef str, TSStringRef suffix) {
    TSIndex n = TSStringGetLength(suffix), total = TSStringGetLength(str);
    if (!str_of(str) || !str_of(suffix) || n > total) return false;
    // The tail starts at total - n. For a 7-unit string and a 3-unit suffix the range is (4, 3).
    // The earlier n > total test keeps the start from going negative.
    return compare_strings(str, TSRangeMake(total - n, n), suffix, 0, nullptr) == kTSCompareEqualTo;
}

extern "C" Boolean TSStringFindCharacterFromSet(TSStringRef str, TSCharacterSetRef set,
                                                TSRange rangeToSearch, TSStringCompareFlags options,
                                                TSRange *result) {
    return no_throw(
        [&]() -> Boolean {
            __TSString *s = str_of(str);
            if (!s || !range_ok(s, rangeToSearch) || TSGetTypeID(set) != kTypeCharacterSet)
                return false;
            std::u16string u = s->to_units();
            size_t from = static_cast<size_t>(rangeToSearch.location);
            size_t to = from + static_cast<size_t>(rangeToSearch.length);
            // Tests the character that starts at unit i and reports its size in len, which the
            // forward loop needs for its step. A lead surrogate joins its trail only if both lie
            // before the end of the range, so a pair cut by the range end is tested as a lone
            // surrogate.
            auto test = [&](size_t i, size_t &len) {
                UChar32 c = u[i];
                len = 1;
                if (U16_IS_LEAD(c) && i + 1 < to && U16_IS_TRAIL(u[i + 1]))
                    c = U16_GET_SUPPLEMENTARY(c, u[i + 1]), len = 2;
                return charset_contains(set, static_cast<UTF32Char>(c));
            };
            // Anchored limits the search to one character at the edge where the search starts: the
            // first of the range going forward, the last going backward.
            bool backwards = options & kTSCompareBackwards, anchored = options & kTSCompareAnchored;
            if (!backwards) {
                for (size_t i = from, len; i < to; i += len) {
                    if (test(i, len)) {
                        if (result)
                            *result =
                                TSRangeMake(static_cast<TSIndex>(i), static_cast<TSIndex>(len));
                        return true;
                    }
                    if (anchored) break;
                }
            } else {
                // Here i is the exclusive end of what is still to be searched, so the loop stops
                // cleanly at from without an unsigned index dropping below zero.
                for (size_t i = to; i > from;) {
                    size_t at = i - 1, len;
                    // Steps back onto the lead unit so that a pair is tested whole. With "a"
                    // followed by a pair, i is 3 and at begins at 2 on the trail, then moves to 1,
                    // and test reports a length of 2. The at > from check keeps the match inside
                    // the range.
                    if (U16_IS_TRAIL(u[at]) && at > from && U16_IS_LEAD(u[at - 1])) --at;
                    if (test(at, len)) {
                        if (result)
                            *result =
                                TSRangeMake(static_cast<TSIndex>(at), static_cast<TSIndex>(len));
                        return true;
                    }
                    if (anchored) break;
                    i = at;
                }
            }
            return false;
        },
        static_cast<Boolean>(false));
}

// ---- Substrings ----

extern "C" TSStringRef TSStringCreateWithSubstring(TSAllocatorRef, TSStringRef str, TSRange range) {
    // The range must lie fully inside the string, otherwise the result is null rather than a
    // clipped piece. The caller owns the new string.
    __TSString *s = str_of(str);
    if (!s || !range_ok(s, range)) return nullptr;
    if (!s->wide)
        return fill_new(new_string(false), [&](__TSString *r) {
            // The slice goes through a string_view so that only its bytes are copied.
            // assign_latin1 scans them again, so an ASCII slice of a string with accented letters
            // gets the ascii flag back.
            r->assign_latin1(static_cast<std::string_view>(s->narrow).substr(
                static_cast<size_t>(range.location), static_cast<size_t>(range.length)));
        });
    return string_from_units(
        std::u16string_view(reinterpret_cast<const char16_t *>(s->wide_data()) + range.location,
                            static_cast<size_t>(range.length)));
}

// Cuts the text at each separator and keeps empty pieces. "a,,b," split on "," has hits at 1, 2
// and 4 and gives "a", "", "b" and "". An empty separator skips the loop, so the array holds the
// whole text as its single part.
extern "C" TSArrayRef TSStringCreateArrayBySeparatingStrings(TSAllocatorRef, TSStringRef str,
                                                             TSStringRef separator) {
    if (!str_of(str) || !str_of(separator)) return nullptr;
    // The parts are ours until the array retains them; any part that cannot be made fails all.
    std::vector<TSStringRef> parts;
    // Declared after parts, so it runs before the vector is destroyed, on success and on failure
    // alike. By then the return value exists and the array holds its own references.
    struct ReleaseParts {
        std::vector<TSStringRef> &parts;
        ~ReleaseParts() {
            for (TSStringRef p : parts) TSRelease(p);
        }
    } releaseParts{parts};
    return no_throw(
        [&]() -> TSArrayRef {
            auto add = [&](TSRange r) {
                // The slot is made before the string. If growing the vector throws, no string
                // exists yet that could leak.
                parts.emplace_back(nullptr);
                parts.back() = TSStringCreateWithSubstring(nullptr, str, r);
                return parts.back() != nullptr;
            };
            TSIndex n = TSStringGetLength(str), at = 0;
            TSRange hit;
            while (TSStringGetLength(separator) > 0 &&
                   find_in_string(str, separator, TSRangeMake(at, n - at), 0, &hit)) {
                if (!add(TSRangeMake(at, hit.location - at))) return nullptr;
                at = hit.location + hit.length;
            }
            // The rest after the last separator is always added, even when empty, so there is one
            // more part than there were hits.
            if (!add(TSRangeMake(at, n - at))) return nullptr;
            return TSArrayCreate(nullptr, reinterpret_cast<const void **>(parts.data()),
                                 static_cast<TSIndex>(parts.size()), &kTSTypeArrayCallBacks);
        },
        static_cast<TSArrayRef>(nullptr));
}

extern "C" TSStringRef TSStringCreateByCombiningStrings(TSAllocatorRef, TSArrayRef strings,
                                                        TSStringRef separator) {
    return no_throw(
        [&]() -> TSStringRef {
            if (TSGetTypeID(strings) != kTypeArray) return nullptr;
            std::u16string out, sep = string_units(separator);
            for (TSIndex i = 0, n = TSArrayGetCount(strings); i < n; ++i) {
                auto item = static_cast<TSStringRef>(TSArrayGetValueAtIndex(strings, i));
                // One item that is not a string makes the whole join fail, so a caller does not
                // get text with a piece silently dropped.
                if (!str_of(item)) return nullptr;
                // The separator goes before every item but the first, so n items get n - 1
                // separators and an empty array gives empty text.
                if (i) out += sep;
                out += string_units(item);
            }
            return string_from_units(out);
        },
        static_cast<TSStringRef>(nullptr));
}

// ---- Numbers in text ----

namespace {
// Skips leading white space and collects the run of characters that can occur in a decimal number,
// for std::from_chars to parse. It does not check their order: "12.7abc" yields "12.7", and "1e3"
// is kept whole for both readers.
std::string ascii_number_prefix(TSStringRef str) {
    std::string out;
    __TSString *s = str_of(str);
    if (!s) return out;
    size_t i = 0, n = s->length();
    while (i < n && u_isUWhiteSpace(s->at(i))) ++i;
    // The 0x80 limit comes before the cast to char, so a wide unit cannot be cut down to a byte
    // that looks like a digit.
    for (; i < n && s->at(i) < 0x80; ++i) {
        char c = static_cast<char>(s->at(i));
        if (!(isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
              c == 'e' || c == 'E'))
            break;
        out += c;
    }
    // std::from_chars accepts a leading minus but not a plus, so "+42" must become "42" or it
    // would read as 0.
    if (!out.empty() && out[0] == '+') out.erase(0, 1);
    return out;
}
}  // namespace

// Parses as long long and then clamps, so "3000000000" gives INT32_MAX. Parsing stops at the first
// character that cannot belong to an integer: "12.7" gives 12 and "1e3" gives 1. Text without a
// number gives 0.
extern "C" int32_t TSStringGetIntValue(TSStringRef str) {
    return no_throw(
        [&]() -> int32_t {
            std::string text = ascii_number_prefix(str);
            long long v = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            // This covers numbers too large even for long long. from_chars leaves v unchanged in
            // that case, so the sign is read from the text, which cannot be empty here because
            // digits were matched.
            if (r.ec == std::errc::result_out_of_range)
                return text[0] == '-' ? INT32_MIN : INT32_MAX;
            if (r.ec != std::errc()) return 0;
            return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
        },
        static_cast<int32_t>(0));
}

extern "C" double TSStringGetDoubleValue(TSStringRef str) {
    return no_throw(
        [&]() -> double {
            std::string text = ascii_number_prefix(str);
            double v = 0;
            // std::from_chars ignores the process locale, so the decimal separator is a point
            // everywhere.
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            return r.ec == std::errc() ? v : 0.0;
        },
        static_cast<double>(0));
}

// ---- Encoding into buffers ----

extern "C" TSIndex TSStringGetBytes(TSStringRef str, TSRange range, TSStringEncoding encoding,
                                    uint8_t lossByte, Boolean isExternalRepresentation,
                                    uint8_t *buffer, TSIndex maxBufLen, TSIndex *usedBufLen) {
    // The return value counts UTF-16 units converted, while usedBufLen counts bytes produced. A
    // caller with a small buffer can continue at range.location plus the return value.
    __TSString *s = str_of(str);
    if (usedBufLen) *usedBufLen = 0;
    if (!s || !range_ok(s, range) || maxBufLen < 0) return 0;
    // Without a buffer nothing is written and maxBufLen does not limit the count, so the call
    // measures the space needed.
    size_t limit = buffer ? static_cast<size_t>(maxBufLen) : SIZE_MAX;
    const size_t from = static_cast<size_t>(range.location);
    const size_t count = static_cast<size_t>(range.length);
    if (!s->wide) {
        const uint8_t *units = s->narrow_data() + from;
        // 8-bit units that are already the encoding's bytes: one block.
        if (encoding == kTSStringEncodingISOLatin1 ||
            (s->ascii &&
             (encoding == kTSStringEncodingUTF8 || encoding == kTSStringEncodingASCII))) {
            const size_t n = std::min(count, limit);
            if (buffer && n) memcpy(buffer, units, n);
            if (usedBufLen) *usedBufLen = static_cast<TSIndex>(n);
            return static_cast<TSIndex>(n);
        }
        // Latin-1 units to UTF-8: one or two bytes each, never a surrogate.
        if (encoding == kTSStringEncodingUTF8) {
            size_t i = 0, used = 0;
            for (; i < count; ++i) {
                const uint8_t c = units[i];
                const size_t n = c < 0x80 ? 1 : 2;
                // A two-byte character that does not fit whole is left out. With one byte of room
                // and U+00E9 next, the loop stops and that unit is not counted as converted.
                if (used + n > limit) break;
                if (buffer) (void)encode_utf8_codepoint(c, buffer + used);
                used += n;
            }
            if (usedBufLen) *usedBufLen = static_cast<TSIndex>(used);
            return static_cast<TSIndex>(i);
        }
    }
    size_t used = 0;
    // Writes all n bytes or none, so the output cannot end in the middle of a character. False
    // tells the caller that the buffer is full.
    auto put = [&](const uint8_t *bytes, size_t n) {
        if (used + n > limit) return false;
        if (buffer) memcpy(buffer + used, bytes, n);
        used += n;
        return true;
    };
    // Plain UTF-16 uses the byte order of the host, except in external form, which is written
    // big-endian to agree with the FE FF mark put in front. The explicit BE and LE encodings get
    // no mark.
    bool bigEndian = encoding == kTSStringEncodingUTF16BE ||
                     (encoding == kTSStringEncodingUTF16 &&
                      (isExternalRepresentation || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__));
    if (encoding == kTSStringEncodingUTF16 && isExternalRepresentation) {
        const uint8_t bom[2] = {0xFE, 0xFF};
        // The mark counts in the bytes used but not in the units returned. If even it does not
        // fit, nothing has been converted.
        if (!put(bom, 2)) return 0;
    }
    size_t i = from, end = from + count;
    while (i < end) {
        UTF32Char c = s->at(i);
        size_t units = 1;
        bool lone = false;
        // A pair counts only when its trail is also inside the range. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. If the range ends between the two, the lead is treated
        // as lone.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end && s->at(i + 1) >= 0xDC00 &&
            s->at(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s->at(i + 1) - 0xDC00);
            units = 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            lone = true;
        }
        uint8_t tmp[4];
        size_t n = 0;
        switch (encoding) {
            case kTSStringEncodingUTF8:
                if (lone) {
                    // A lossByte of 0 means no substitute is allowed, so conversion stops before
                    // this unit and the count returned shows where.
                    if (!lossByte) goto done;
                    tmp[0] = lossByte, n = 1;
                    break;
                }
                n = encode_utf8_codepoint(c, tmp);
                break;
            case kTSStringEncodingASCII:
            case kTSStringEncodingISOLatin1:
                // c is the combined code point, so a surrogate pair is replaced by a single
                // lossByte, not two.
                if (c > (encoding == kTSStringEncodingASCII ? 0x7Fu : 0xFFu)) {
                    if (!lossByte) goto done;
                    tmp[0] = lossByte;
                } else {
                    tmp[0] = static_cast<uint8_t>(c);
                }
                n = 1;
                break;
            case kTSStringEncodingUTF16:
            case kTSStringEncodingUTF16BE:
            case kTSStringEncodingUTF16LE:
                // Units are copied as they are, lone surrogates included, so UTF-16 output needs
                // no lossByte. A pair fills all four bytes of tmp and is therefore written whole
                // or not at all.
                for (size_t k = 0; k < units; ++k) {
                    UniChar u = s->at(i + k);
                    tmp[n++] = bigEndian ? static_cast<uint8_t>(u >> 8) : static_cast<uint8_t>(u);
                    tmp[n++] = bigEndian ? static_cast<uint8_t>(u) : static_cast<uint8_t>(u >> 8);
                }
                break;
            default:
                goto done;
        }
        // i advances only after the bytes were stored, which keeps the returned count in step with
        // the output.
        if (!put(tmp, n)) break;
        i += units;
    }
done:
    if (usedBufLen) *usedBufLen = static_cast<TSIndex>(used);
    return static_cast<TSIndex>(i - from);
}

// ---- Mutable strings ----

extern "C" TSMutableStringRef TSStringCreateMutable(TSAllocatorRef, TSIndex) {
    return new_string(true);
}

extern "C" TSMutableStringRef TSStringCreateMutableCopy(TSAllocatorRef, TSIndex, TSStringRef str) {
    __TSString *src = str_of(str);
    if (!src) return nullptr;
    return string_copy(src, true);
}

extern "C" TSMutableStringRef TSStringCreateMutableWithExternalCharactersNoCopy(
    TSAllocatorRef, UniChar *chars, TSIndex numChars, TSIndex capacity,
    TSAllocatorRef externalCharactersAllocator) {
    // A null buffer is accepted only with capacity 0, which yields an empty string that uses its
    // own storage.
    if (numChars < 0 || capacity < numChars || (!chars && capacity > 0)) return nullptr;
    __TSString *s = new_string(true);
    if (!s) return nullptr;
    TSStringSetExternalCharactersNoCopy(s, chars, numChars, capacity);
    // Set after the buffer is attached. It is the allocator that
    // TSStringSetExternalCharactersNoCopy later uses to free this buffer when another one replaces
    // it.
    s->extDeallocator = externalCharactersAllocator;
    return s;
}

extern "C" void TSStringSetExternalCharactersNoCopy(TSMutableStringRef str, UniChar *chars,
                                                    TSIndex length, TSIndex capacity) {
    __TSString *s = mutable_str_of(str);
    if (!s || length < 0 || capacity < length || (!chars && capacity > 0)) return;
    // The old buffer is freed only when it is really being replaced. Passing the same pointer
    // again, for example to report a new length, must not free the memory about to be used, and
    // kTSAllocatorNull means that the caller keeps ownership.
    if (s->ext && s->ext != chars && s->extDeallocator != kTSAllocatorNull)
        TSAllocatorDeallocate(s->extDeallocator, s->ext);
    s->narrow.clear();
    s->units.clear();
    s->ascii = false;
    // wide must be true, because at, copy_units and to_units consult it before they look at ext.
    s->wide = true;
    s->ext = chars;
    s->extLength = static_cast<size_t>(length);
    s->extCapacity = static_cast<size_t>(capacity);
    if (!chars) {
        // No buffer: an empty string in our own storage.
        s->ext = nullptr;
        s->extLength = s->extCapacity = 0;
    }
}

extern "C" void TSStringAppend(TSMutableStringRef str, TSStringRef appended) {
    no_throw([&] {
        __TSString *s = mutable_str_of(str), *a = str_of(appended);
        if (!s || !a) return;
        // Appending a string to itself goes through a copy: growing the storage could move or free
        // the very units being read.
        if (s == a) {
            std::u16string self = s->to_units();
            s->append_units(reinterpret_cast<const UniChar *>(self.data()), self.size());
        } else if (a->wide) {
            s->append_units(a->wide_data(), a->length());
        } else {
            s->append_latin1(a->narrow_data(), a->length());
        }
    });
}

extern "C" void TSStringAppendCharacters(TSMutableStringRef str, const UniChar *chars,
                                         TSIndex numChars) {
    no_throw([&] {
        __TSString *s = mutable_str_of(str);
        if (!s || !chars || numChars <= 0) return;
        // chars may point into this string's own units: copy them first.
        std::u16string add(reinterpret_cast<const char16_t *>(chars),
                           static_cast<size_t>(numChars));
        s->append_units(reinterpret_cast<const UniChar *>(add.data()), add.size());
    });
}

extern "C" void TSStringAppendCString(TSMutableStringRef str, const char *cStr,
                                      TSStringEncoding encoding) {
    TSStringRef add = TSStringCreateWithCString(nullptr, cStr, encoding);
    TSStringAppend(str, add);
    TSRelease(add);
}

extern "C" void TSStringAppendFormatAndArguments(TSMutableStringRef str,
                                                 TSDictionaryRef formatOptions, TSStringRef format,
                                                 va_list arguments) {
    // Checked first so that no text is formatted, and no arguments are consumed, for a string that
    // cannot be changed.
    if (!mutable_str_of(str)) return;
    TSStringRef add =
        TSStringCreateWithFormatAndArguments(nullptr, formatOptions, format, arguments);
    TSStringAppend(str, add);
    TSRelease(add);
}

extern "C" void TSStringAppendFormat(TSMutableStringRef str, TSDictionaryRef formatOptions,
                                     TSStringRef format, ...) {
    va_list args;
    va_start(args, format);
    TSStringAppendFormatAndArguments(str, formatOptions, format, args);
    va_end(args);
}

extern "C" void TSStringReplace(TSMutableStringRef str, TSRange range, TSStringRef replacement) {
    no_throw([&] {
        if (!str_of(replacement)) return;
        // The replacement is copied before the edit begins, so a string can safely be inserted
        // into itself.
        std::u16string with = string_units(replacement);
        edit(str, [&](std::u16string &u) {
            // The length is compared with what remains after location, not added to it, so huge
            // values cannot overflow. For 5 units, (4, 2) is refused because 2 > 1, while (5, 0)
            // is valid and appends. A bad range leaves the text unchanged.
            if (range.location < 0 || range.length < 0 ||
                static_cast<size_t>(range.location) > u.size() ||
                static_cast<size_t>(range.length) > u.size() - static_cast<size_t>(range.location))
                return false;
            u.replace(static_cast<size_t>(range.location), static_cast<size_t>(range.length), with);
            return true;
        });
    });
}

extern "C" void TSStringInsert(TSMutableStringRef str, TSIndex index, TSStringRef inserted) {
    TSStringReplace(str, TSRangeMake(index, 0), inserted);
}

extern "C" void TSStringDelete(TSMutableStringRef str, TSRange range) {
    TSStringReplace(str, range, TSSTR(""));
}

extern "C" void TSStringReplaceAll(TSMutableStringRef str, TSStringRef replacement) {
    TSStringReplace(str, TSRangeMake(0, TSStringGetLength(str)), replacement);
}

extern "C" TSIndex TSStringFindAndReplace(TSMutableStringRef str, TSStringRef find,
                                          TSStringRef replace, TSRange rangeToSearch,
                                          TSStringCompareFlags options) {
    return no_throw(
        [&]() -> TSIndex {
            __TSString *s = mutable_str_of(str);
            if (!s || !str_of(find) || !str_of(replace) || !range_ok(s, rangeToSearch) ||
                TSStringGetLength(find) == 0)
                return 0;
            // Collect the matches first, then rebuild, so replacement text is never searched again.
            std::vector<TSRange> hits;
            TSIndex at = rangeToSearch.location,
                    end = rangeToSearch.location + rangeToSearch.length;
            TSRange hit;
            // The backwards flag is dropped because the rebuild below needs the hits in ascending
            // order and without overlap.
            TSStringCompareFlags forward =
                options & ~static_cast<TSStringCompareFlags>(kTSCompareBackwards);
            while (at < end &&
                   find_in_string(str, find, TSRangeMake(at, end - at), forward, &hit)) {
                hits.push_back(hit);
                // Continuing after the hit prevents overlaps: "aa" in "aaaa" is found at 0 and 2,
                // so the result is 2. The step of 1 for an empty hit keeps the loop moving.
                at = hit.location + (hit.length > 0 ? hit.length : 1);
                if (options & kTSCompareAnchored) break;
            }
            if (hits.empty()) return 0;
            std::u16string u = s->to_units(), with = string_units(replace), out;
            size_t pos = 0;
            for (const TSRange &r : hits) {
                // Copies the untouched text between the previous hit and this one. Replacing "-"
                // with "+" in "a-b-c" appends "a", "+", "b", "+", and the append after the loop
                // adds "c".
                out.append(u, pos, static_cast<size_t>(r.location) - pos);
                out += with;
                pos = static_cast<size_t>(r.location + r.length);
            }
            out.append(u, pos);
            s->assign(out);
            return static_cast<TSIndex>(hits.size());
        },
        static_cast<TSIndex>(0));
}

extern "C" void TSStringTrimWhitespace(TSMutableStringRef str) {
    no_throw([&] {
        TSCharacterSetRef ws = TSCharacterSetGetPredefined(kTSCharacterSetWhitespaceAndNewline);
        edit(str, [&](std::u16string &u) {
            size_t a = 0, b = u.size();
            while (a < b && charset_contains(ws, u[a])) ++a;
            while (b > a && charset_contains(ws, u[b - 1])) --b;
            // Nothing to trim, so no write takes place. Text made only of white space ends with a
            // == b and becomes empty.
            if (a == 0 && b == u.size()) return false;
            u = u.substr(a, b - a);
            return true;
        });
    });
}

// ---- Normalization and case ----

extern "C" void TSStringNormalize(TSMutableStringRef str, TSStringNormalizationForm form) {
    no_throw([&] {
        __TSString *s = mutable_str_of(str);
        if (!s) return;
        if (!s->wide && s->ascii) return;  // ASCII is invariant under every form
        UErrorCode err = U_ZERO_ERROR;
        const icu::Normalizer2 *norm = nullptr;
        switch (form) {
            // The normalizers are shared instances owned by ICU and must not be deleted.
            case kTSStringNormalizationFormD:
                norm = icu::Normalizer2::getNFDInstance(err);
                break;
            case kTSStringNormalizationFormKD:
                norm = icu::Normalizer2::getNFKDInstance(err);
                break;
            case kTSStringNormalizationFormC:
                norm = icu::Normalizer2::getNFCInstance(err);
                break;
            case kTSStringNormalizationFormKC:
                norm = icu::Normalizer2::getNFKCInstance(err);
                break;
            default:
                return;
        }
        if (U_FAILURE(err)) return;
        icu::UnicodeString in = to_icu(s);
        // Text already in the requested form is left alone, which saves a rewrite. If the check
        // itself fails, err is reset and normalization is still tried, since ICU functions do
        // nothing when handed a failed status.
        if (norm->isNormalized(in, err) && U_SUCCESS(err)) return;
        err = U_ZERO_ERROR;
        icu::UnicodeString out = norm->normalize(in, err);
        if (U_SUCCESS(err)) from_icu(s, out);
    });
}

namespace {
// Without a usable locale the root rules apply, so the result does not depend on the ICU default
// locale of the process.
icu::Locale icu_locale(TSLocaleRef locale) {
    const char *id = locale_id(locale);
    return id ? icu::Locale(id) : icu::Locale::getRoot();
}
}  // namespace

extern "C" void TSStringLowercase(TSMutableStringRef str, TSLocaleRef locale) {
    no_throw([&] {
        if (__TSString *s = mutable_str_of(str)) from_icu(s, to_icu(s).toLower(icu_locale(locale)));
    });
}

// The length may change, since "ß" becomes "SS", so ranges computed earlier may no longer fit. The
// locale matters too: under Turkish rules "i" becomes a dotted capital.
extern "C" void TSStringUppercase(TSMutableStringRef str, TSLocaleRef locale) {
    no_throw([&] {
        if (__TSString *s = mutable_str_of(str)) from_icu(s, to_icu(s).toUpper(icu_locale(locale)));
    });
}

extern "C" void TSStringCapitalize(TSMutableStringRef str, TSLocaleRef locale) {
    no_throw([&] {
        // With a null iterator ICU finds the word boundaries itself, using the rules of the
        // locale. It raises the first letter of each word and lowers the others.
        if (__TSString *s = mutable_str_of(str))
            from_icu(s, to_icu(s).toTitle(nullptr, icu_locale(locale)));
    });
}

// Removes the distinctions named in options, in a fixed order: width, then diacritics, then case.
// Other option bits have no effect here, and the locale argument is ignored. A fullwidth U+FF21
// becomes "A" in the first step and "a" in the last.
extern "C" void TSStringFold(TSMutableStringRef str, TSStringCompareFlags options, TSLocaleRef) {
    no_throw([&] {
        __TSString *s = mutable_str_of(str);
        if (!s) return;
        icu::UnicodeString u = to_icu(s);
        UErrorCode err = U_ZERO_ERROR;
        if (options & kTSCompareWidthInsensitive) {
            // Only the width variants (U+FF00 block) fold; other compatibility forms stay.
            icu::UnicodeString out;
            const icu::Normalizer2 *nfkc = icu::Normalizer2::getNFKCInstance(err);
            for (int32_t i = 0; i < u.length();) {
                UChar32 c = u.char32At(i);
                icu::UnicodeString d;
                // getDecomposition returns false for a character without a mapping, which is then
                // kept as it is. The mapping is normalized again because it may itself contain
                // characters that decompose further.
                if (c >= 0xFF00 && c <= 0xFFEF && U_SUCCESS(err) && nfkc->getDecomposition(c, d))
                    out += nfkc->normalize(d, err);
                else
                    out += c;
                i += U16_LENGTH(c);
            }
            u = out;
        }
        if (options & kTSCompareDiacriticInsensitive) {
            const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(err);
            const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(err);
            if (U_SUCCESS(err)) {
                // Decomposition separates marks from their letters: U+00E9 becomes "e" plus
                // U+0301, and the loop drops the mark because it is a non-spacing one.
                icu::UnicodeString d = nfd->normalize(u, err), kept;
                for (int32_t i = 0; i < d.length();) {
                    UChar32 c = d.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK) kept += c;
                    i += U16_LENGTH(c);
                }
                // Composes again what the decomposition split but the loop kept, such as Hangul
                // syllables, which would otherwise stay as separate jamo.
                u = nfc->normalize(kept, err);
            }
        }
        if (options & kTSCompareCaseInsensitive) u.foldCase();
        from_icu(s, u);
    });
}

// ---- Locales ----

extern "C" TSTypeID TSLocaleGetTypeID(void) { return kTypeLocale; }

// Only ASCII letters, digits and the listed punctuation are accepted; an empty or overlong
// identifier, or one ICU finds bogus, gives null.
extern "C" TSLocaleRef TSLocaleCreate(TSAllocatorRef, TSStringRef identifier) {
    return no_throw(
        [&]() -> TSLocaleRef {
            std::string id = string_utf8(identifier);
            if (id.empty() || id.size() > 157) return nullptr;
            for (char c : id)
                if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '@' ||
                      c == '=' || c == ';'))
                    return nullptr;
            icu::Locale loc(id.c_str());
            if (loc.isBogus()) return nullptr;
            return fill_new(create<__TSLocale>(kTypeLocale), [&](__TSLocale *l) {
                // ICU's form of the name is stored, so "en-us" and "en_US" end up with the same id
                // and compare equal.
                l->id = loc.getName();
                l->identifier = TSStringCreateCopy(nullptr, identifier);
                // Throwing here abandons the new object, so no locale is returned without its
                // identifier.
                if (!l->identifier) throw std::bad_alloc();
            });
        },
        static_cast<TSLocaleRef>(nullptr));
}

extern "C" TSLocaleRef TSLocaleCopyCurrent(void) {
    return no_throw(
        [&]() -> TSLocaleRef {
            const char *env = nullptr;
            // The first variable that is set and not empty wins, so LC_ALL overrides the other
            // two. The loop can also end with env null or empty, which is why it is tested again
            // below.
            for (const char *name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
                env = getenv(name);
                if (env && *env) break;
            }
            std::string id = env && *env ? env : "";
            id = id.substr(0, id.find_first_of(".@"));  // "de_DE.UTF-8" -> "de_DE"
            // The C and POSIX locales, and an environment that names none, map to one fixed id.
            if (id.empty() || id == "C" || id == "POSIX") id = "en_US_POSIX";
            TSStringRef s = string_from_utf8_lenient(id);
            TSLocaleRef l = TSLocaleCreate(nullptr, s);
            // The locale took its own reference to the identifier, so the local one is released
            // whether or not creation succeeded.
            TSRelease(s);
            return l;
        },
        static_cast<TSLocaleRef>(nullptr));
}

// The string is borrowed: no reference is added, so the caller must not release it and must retain
// it to use it beyond the life of the locale.
extern "C" TSStringRef TSLocaleGetIdentifier(TSLocaleRef locale) {
    auto *l = as<__TSLocale>(locale, kTypeLocale);
    return l ? l->identifier : nullptr;
}
