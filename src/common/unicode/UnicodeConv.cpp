// Converters and single-character operations over the generated tables. Hangul syllables are
// decomposed and composed arithmetically; everything else goes through the tables.
#include "common/unicode/UnicodeConv.h"

#include <unicode/uloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/unicode/UnicodeTables.h"

namespace {

// The block holds 19 leading consonants * 21 vowels * 28 trailing choices = 11172 syllables,
// exactly AC00 to D7A3.
constexpr uint16_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
constexpr uint16_t kLFirst = 0x1100, kLLast = 0x1112;
constexpr uint16_t kVFirst = 0x1161, kVLast = 0x1175;
// kTBase lies one below the first trailing consonant, so that a trailing index of 0 can mean
// "none"; this is also why kTCount is 28 for 27 consonants.
constexpr uint16_t kTBase = 0x11A7, kTFirst = 0x11A8, kTLast = 0x11C2;
constexpr uint16_t kVCount = 21, kTCount = 28;

// Continuation bytes by lead byte >> 3; -1 for a byte that cannot lead.
constexpr int8_t utf_extrabytes[32] = {0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0,
                                       -1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 3, -1};
// Sequence length by the lead byte's high nibble.
constexpr uint8_t kSequenceLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};

struct AsciiMaps {
    // Both tables have 128 entries, so a caller must make sure the character is ASCII before
    // indexing.
    uint8_t lower[128], upper[128];
    constexpr AsciiMaps() : lower(), upper() {
        for (int c = 0; c < 128; ++c) {
            lower[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
};
constexpr AsciiMaps kAscii;
constexpr const uint8_t *tolower_map = kAscii.lower;
constexpr const uint8_t *toupper_map = kAscii.upper;

// Two-level lookup. The first 256 bytes hold one entry per high byte: 0 for no character set, 255
// for all set, otherwise the 1-based number of a 32-byte page after them. For 0x00C5 on page 1 the
// byte is 256 + 24 and the bit is 5.
bool bitmap_test(const uint8_t *bitmap, uint16_t c) {
    uint8_t page = bitmap[c >> 8];
    if (page == 0) return false;
    if (page == 255) return true;
    return (bitmap[256 + (page - 1) * 32 + ((c >> 3) & 31)] >> (c & 7)) & 1;
}

uint16_t swap16(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }

bool is_hangul(uint16_t c) { return c >= kHangulFirst && c <= kHangulLast; }

// The caller has checked is_hangul, and out has room for 3 units. D55C has index 10588: 10588 /
// 588 = 18 gives 1112, the remainder 4 / 28 = 0 gives 1161, and 10588 % 28 = 4 gives 11AB.
size_t hangul_decompose(uint16_t s, uint16_t *out) {
    unsigned index = s - kHangulFirst;
    out[0] = static_cast<uint16_t>(kLFirst + index / (kVCount * kTCount));
    out[1] = static_cast<uint16_t>(kVFirst + (index % (kVCount * kTCount)) / kTCount);
    unsigned t = index % kTCount;
    if (t == 0) return 2;
    out[2] = static_cast<uint16_t>(kTBase + t);
    return 3;
}

// Decomposition of a character the decomposable bitmap marks; 0 when there is none.
size_t decompose(uint16_t c, uint16_t *out) {
    if (is_hangul(c)) return hangul_decompose(c, out);
    return unicode_recursive_decompose(c, out);
}

// Lower-bound search, so the table must be sorted ascending by field. Among equal keys the first
// is returned; an empty table gives null.
template <typename T, typename Key>
const T *binary_find(const T *table, size_t n, Key key, uint16_t T::*field) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (table[mid].*field < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < n && table[lo].*field == key ? table + lo : nullptr;
}

// UTF-8 writer over [output, output + end).
struct Utf8Out {
    uint8_t *output;
    size_t end, pos = 0;
    // Writes a character whole or leaves pos untouched, so a full buffer never ends in a partial
    // sequence. U+20AC becomes E2 82 AC.
    bool put(uint32_t cp) {
        size_t k = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (pos + k > end) return false;
        uint8_t *p = output + pos;
        switch (k) {
            case 1:
                p[0] = static_cast<uint8_t>(cp);
                break;
            case 2:
                p[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
                p[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                break;
            case 3:
                p[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
                p[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
                p[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                break;
            default:
                p[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
                p[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
                p[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
                p[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                break;
        }
        pos += k;
        return true;
    }
};

}  // namespace

Boolean unicode_decomposeable(uint16_t c) { return bitmap_test(__TSUniCharDecomposableBitmap, c); }

Boolean unicode_combinable(uint16_t c) { return bitmap_test(__TSUniCharCombiningBitmap, c); }

// out must have room for the full expansion; callers here pass kUnicodeMaxDecomposition units. The
// result may be 0 even for a character the bitmap marks, and callers then keep the character
// itself.
size_t unicode_recursive_decompose(uint16_t c, uint16_t *out) {
    if (c < 0xC0 || c > 0xFB4E) return 0;
    const UniCharPair *entry =
        binary_find(__TSUniCharDecompositionTable, kUnicodeTableCounts.decomposition, c,
                    &UniCharPair::character);
    if (entry == nullptr) return 0;
    // Bits 12 to 14 are the length, and the low 12 bits are the unit itself when the length is 1,
    // otherwise an offset into the table of multiple units. 0x2005 means two units starting at
    // offset 5.
    uint16_t value = entry->value;
    size_t length = (value >> 12) & 7;
    uint16_t single = value & 0xFFF;
    const uint16_t *units =
        length == 1 ? &single : __TSUniCharMultipleDecompositionTable + (value & 0xFFF);
    size_t n = 0;
    size_t from = 0;
    // The top bit says the first unit decomposes further. Its expansion goes to the front of out
    // and the remaining units follow it, which keeps the marks in order.
    if (value & 0x8000) {
        n = unicode_recursive_decompose(units[0], out);
        if (n == 0) return 0;
        from = 1;
    }
    for (size_t i = from; i < length; ++i) out[n++] = units[i];
    return n;
}

// Returns 0 when the two don't compose. Hangul needs two calls: 1112 + 1161 gives D558, then D558
// + 11AB gives D55C.
uint16_t unicode_combine(uint16_t base, uint16_t mark) {
    if (base >= kLFirst && base <= kLLast && mark >= kVFirst && mark <= kVLast)
        return static_cast<uint16_t>(kHangulFirst +
                                     ((base - kLFirst) * kVCount + (mark - kVFirst)) * kTCount);
    // Only a syllable without a trailing consonant, whose index is a multiple of 28, can take one.
    if (is_hangul(base) && (base - kHangulFirst) % kTCount == 0 && mark >= kTFirst &&
        mark <= kTLast)
        return static_cast<uint16_t>(base + (mark - kTBase));
    // Marks outside this range skip the search.
    if (mark < 0x300 || mark > 0x309A) return 0;
    size_t lo = 0, hi = kUnicodeTableCounts.precompMarks;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (__TSUniCharPrecompSourceTable[mid].mark < mark) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == kUnicodeTableCounts.precompMarks || __TSUniCharPrecompSourceTable[lo].mark != mark)
        return 0;
    // The high half of the word is the number of pairs for this mark and the low half is where
    // they start. Within that run the pairs are sorted by base character.
    uint32_t word = __TSUniCharPrecompSourceTable[lo].word;
    const UniCharPair *run = __TSUniCharBMPPrecompDestinationTable + (word & 0xFFFF);
    const UniCharPair *found = binary_find(run, word >> 16, base, &UniCharPair::character);
    return found ? found->value : 0;
}

// inputBytes and capacity are in bytes, and *written leaves out the terminator. On ENAMETOOLONG
// the output holds the characters that fitted, each of them whole.
int utf8_encodestr(const uint16_t *input, size_t inputBytes, uint8_t *output, size_t *written,
                   size_t capacity, uint16_t altSlash, int flags) {
    const bool terminate = !(flags & UTF_NO_NULL_TERM);
    // One byte is held back for the terminator, so the final zero always has a place unless
    // capacity is 0.
    Utf8Out out{output, terminate ? (capacity ? capacity - 1 : 0) : capacity};
    int result = 0;
    size_t units = inputBytes / 2;
    auto unit_at = [&](size_t i) {
        return (flags & UTF_REVERSE_ENDIAN) ? swap16(input[i]) : input[i];
    };
    // Encodes one BMP unit that needs no further decomposition; false when the output is full.
    auto put_unit = [&](uint16_t u) {
        if (u == '/') {
            if (altSlash != 0) {
                u = altSlash;
            } else {
                // Conversion goes on after this, so EINVAL can come with complete output in which
                // '_' stands for each slash.
                u = '_';
                result = EINVAL;
            }
        }
        // A NUL is written as U+2400 (E2 90 80), so the text contains no zero byte; utf8_decodestr
        // turns it back.
        if (u == 0) u = 0x2400;
        return out.put(u);
    };
    for (size_t i = 0; i < units; ++i) {
        uint16_t u = unit_at(i);
        bool ok;
        // ASCII other than NUL and '/' is its own byte.
        if (u - 1u < 0x7Fu && u != '/') {
            // This path bypasses Utf8Out::put and needs its own bounds check.
            if (out.pos >= out.end) {
                result = ENAMETOOLONG;
                break;
            }
            output[out.pos++] = static_cast<uint8_t>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 &&
            unit_at(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            uint32_t cp = 0x10000 + ((u - 0xD800u) << 10) + (unit_at(i + 1) - 0xDC00u);
            ok = out.put(cp);
            if (ok) ++i;
        } else if ((flags & UTF_DECOMPOSED) && u >= 0xC0 && unicode_decomposeable(u)) {
            uint16_t parts[kUnicodeMaxDecomposition];
            size_t n = decompose(u, parts);
            if (n == 0) {
                ok = put_unit(u);
            } else {
                size_t before = out.pos;
                ok = true;
                for (size_t k = 0; k < n && ok; ++k) ok = put_unit(parts[k]);
                if (!ok) out.pos = before;  // a character is written whole or not at all
            }
        } else {
            ok = put_unit(u);
        }
        if (!ok) {
            // Replaces an EINVAL left by an earlier slash.
            result = ENAMETOOLONG;
            break;
        }
    }
    *written = out.pos;
    if (terminate && capacity > 0) output[out.pos] = 0;
    return result;
}

// capacity and *written are in bytes, not units. Decoding stops without error at a zero byte, and
// on failure *written covers the characters decoded before the bad or unfitting one.
int utf8_decodestr(const uint8_t *input, size_t inputBytes, uint16_t *output, size_t *written,
                   size_t capacity, int32_t *combiningSeen, int flags) {
    int32_t seenDummy;
    if (combiningSeen == nullptr) combiningSeen = &seenDummy;
    *combiningSeen = 0;
    size_t count = 0;  // units written
    const size_t room = capacity / 2;
    // Kept in native order because output may hold swapped units, which unicode_combine couldn't
    // look up.
    uint16_t last = 0;  // the last unit written, before any byte swap
    auto put = [&](uint16_t u) {
        if (count >= room) return false;
        output[count++] = (flags & UTF_REVERSE_ENDIAN) ? swap16(u) : u;
        last = u;
        return true;
    };
    int result = 0;
    size_t i = 0;
    while (i < inputBytes) {
        uint8_t lead = input[i];
        if (lead == 0) break;
        uint32_t cp;
        bool multi = lead >= 0x80;
        if (!multi) {
            cp = lead;
            ++i;
        } else {
            int extra = utf_extrabytes[lead >> 3];
            // Checks that the whole sequence lies within the input, so the loop below can read the
            // continuation bytes without further tests.
            if (extra < 0 || inputBytes - i <= static_cast<size_t>(extra)) {
                result = EINVAL;
                break;
            }
            // The mask keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes. E2 82 AC
            // goes 0x2, 0x82, 0x20AC.
            cp = lead & (0x3Fu >> extra);
            bool bad = false;
            for (int k = 1; k <= extra; ++k) {
                uint8_t b = input[i + static_cast<size_t>(k)];
                if ((b & 0xC0) != 0x80) bad = true;
                cp = (cp << 6) | (b & 0x3Fu);
            }
            // Smallest value for each length, to refuse overlong forms: C0 80 decodes to 0, which
            // is below 0x80.
            static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
            if (bad || cp < kMinimum[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
                cp == 0xFFFF || cp > 0x10FFFF) {
                result = EINVAL;
                break;
            }
            i += static_cast<size_t>(extra) + 1;
        }
        bool ok = true;
        if (cp >= 0x10000) {
            // Both surrogates are written or neither, so the output never ends in half a pair.
            if (count + 2 > room) {
                ok = false;
            } else {
                put(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                put(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
        } else {
            auto c = static_cast<uint16_t>(cp);
            if ((flags & UTF_DECOMPOSED) && c >= 0xC0 && unicode_decomposeable(c)) {
                uint16_t parts[kUnicodeMaxDecomposition];
                size_t n = decompose(c, parts);
                if (n == 0) parts[n++] = c;
                if (count + n > room) {
                    ok = false;
                } else {
                    for (size_t k = 0; k < n; ++k) put(parts[k]);
                }
            } else if ((flags & UTF_PRECOMPOSED) && c >= 0x300 && unicode_combinable(c)) {
                *combiningSeen = 1;
                // Only the unit written directly before is tried. If it doesn't compose, the mark
                // is stored and becomes the partner for the next one.
                uint16_t composed = count > 0 ? unicode_combine(last, c) : 0;
                if (composed != 0) {
                    // Overwrites the base character, so count stays the same and no room is
                    // needed. Updating last lets a further mark combine with the composed result.
                    output[count - 1] = (flags & UTF_REVERSE_ENDIAN) ? swap16(composed) : composed;
                    last = composed;
                } else {
                    ok = put(c);
                }
            } else {
                if (multi && c == 0x2400) c = 0;
                ok = put(c);
            }
        }
        if (!ok) {
            result = ENAMETOOLONG;
            break;
        }
    }
    *written = count * 2;
    return result;
}

// *out is either s itself or a new malloc'd string, so the caller frees it only when it differs
// from s. A new string's length includes the terminating zero. On error *out still points to s.
int check_and_decompose_string(const char *s, size_t n, char **out, size_t *outLength) {
    *out = const_cast<char *>(s);
    *outLength = n;
    if (n == 0) return 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(s);
    size_t i = 0;
    for (;;) {
        if (i >= n) return 0;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        size_t length = kSequenceLength[bytes[i] >> 4];
        if (length > n - i) return EINVAL;
        // Two units are enough without decomposition: a sequence of up to four bytes yields one
        // unit or a surrogate pair.
        uint16_t units[2];
        size_t got = 0;
        if (utf8_decodestr(bytes + i, length, units, &got, sizeof units, nullptr, 0) != 0 ||
            got == 0)
            return EINVAL;
        // The first decomposable character ends the scan. What follows it hasn't been validated
        // yet; the full decode below does that.
        if (units[0] >= 0xC0 && unicode_decomposeable(units[0])) break;
        i += length;
    }

    // A first guess in bytes, a quarter more units than input bytes plus one: n = 40 gives 102
    // bytes, or 51 units.
    size_t capacity = (n + n / 4) * 2 + 2;
    std::vector<uint16_t> wide;
    size_t wideBytes = 0;
    for (;;) {
        wide.resize(capacity / 2);
        int err =
            utf8_decodestr(bytes, n, wide.data(), &wideBytes, capacity, nullptr, UTF_DECOMPOSED);
        if (err == 0) break;
        if (err != ENAMETOOLONG) return EINVAL;
        capacity *= 2;  // each retry decodes the whole string again: grow geometrically
    }
    size_t units = wideBytes / 2, size = 0;
    for (size_t k = 0; k < units; ++k) {
        uint16_t u = wide[k];
        if (u == 0) {
            // Matches the encoder, which writes U+0000 as the three bytes of U+2400.
            size += 3;
        } else if (u < 0x80) {
            size += 1;
        } else if (u < 0x800) {
            size += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Each half of a pair counts 2, which adds up to the 4 bytes of the encoded character.
            size += 2;
        } else {
            size += 3;
        }
    }
    auto *result = static_cast<char *>(malloc(size + 1));
    if (result == nullptr) return ENOMEM;
    size_t written = 0;
    // Passing '/' as the replacement for '/' keeps slashes as they are; 0 would turn them into '_'
    // and return EINVAL.
    int err = utf8_encodestr(wide.data(), wideBytes, reinterpret_cast<uint8_t *>(result), &written,
                             size + 1, '/', UTF_DECOMPOSED);
    if (err != 0) {
        free(result);
        return err;
    }
    result[written] = 0;
    *out = result;
    *outLength = written + 1;
    return 0;
}

// Swaps case rather than folding it: 'a' gives 'A', 'A' gives 'a', and '5' stays. Characters
// without a table entry come back unchanged.
uint16_t map_case(uint16_t c) {
    if (c <= 0x7F) return c >= 'a' && c <= 'z' ? toupper_map[c] : tolower_map[c];
    // Skips the search outside the ranges below 0x587, 1E00 to 24E9 and FF21 to FF5A.
    if (c >= 0x587 && !(c >= 0x1E00 && c <= 0x24E9) && !(c >= 0xFF21 && c <= 0xFF5A)) return c;
    const UniCharPair *entry = binary_find(case_mapping_table, kUnicodeTableCounts.caseEntries, c,
                                           &UniCharPair::character);
    return entry ? entry->value : c;
}

// Both operands are promoted to int, so the difference can't wrap and its sign is the order.
int case_cmp(const void *a, const void *b) {
    return static_cast<const UniCharPair *>(a)->character -
           static_cast<const UniCharPair *>(b)->character;
}

// Turns a name such as en_US into the tag en-US by way of ICU. If ICU fails or answers "und", the
// input is copied as it is; null gives an empty string.
void get_canonical_language_identifier_for_string(const char *language, char *buffer,
                                                  size_t capacity) {
    if (buffer == nullptr || capacity == 0) return;
    char tag[ULOC_FULLNAME_CAPACITY] = "";
    if (language != nullptr && *language != 0) {
        UErrorCode status = U_ZERO_ERROR;
        char id[ULOC_FULLNAME_CAPACITY];
        uloc_canonicalize(language, id, sizeof id, &status);
        // ICU counts the missing-terminator warning as success, so it is tested separately;
        // otherwise an unterminated id would be read as a C string.
        if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
            uloc_toLanguageTag(id, tag, sizeof tag, false, &status);
            if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
                strcmp(tag, "und") == 0)
                tag[0] = 0;
        }
    }
    const char *source = tag[0] ? tag : (language ? language : "");
    // A longer name is cut to capacity - 1 bytes to leave room for the zero.
    size_t length = strnlen(source, capacity - 1);
    memcpy(buffer, source, length);
    buffer[length] = 0;
}

namespace ki {

int utf16_to_utf8(std::u16string_view input, std::string &out, int flags, uint16_t altSlash) {
    // Decomposition at most quadruples a unit's bytes; three bytes a unit otherwise.
    size_t capacity = input.size() * 12 + 1;
    // Sized for the worst case and cut back afterwards: 10 units reserve 4 * 3 * 10 + 1 = 121
    // bytes, the last for the terminator that the cut removes.
    out.resize(capacity);
    size_t written = 0;
    int err = utf8_encodestr(reinterpret_cast<const uint16_t *>(input.data()), input.size() * 2,
                             reinterpret_cast<uint8_t *>(out.data()), &written, capacity, altSlash,
                             flags & ~UTF_NO_NULL_TERM);
    out.resize(written);
    return err;
}

// out keeps the text decoded before a failure, and a zero byte in input ends the conversion early.
// Four units are reserved per input byte, plus one.
int utf8_to_utf16(std::string_view input, std::u16string &out, int flags) {
    size_t capacity = (input.size() * 4 + 1) * 2;
    out.resize(capacity / 2);
    size_t written = 0;
    int err = utf8_decodestr(reinterpret_cast<const uint8_t *>(input.data()), input.size(),
                             reinterpret_cast<uint16_t *>(out.data()), &written, capacity, nullptr,
                             flags);
    out.resize(written / 2);
    return err;
}

}  // namespace ki
