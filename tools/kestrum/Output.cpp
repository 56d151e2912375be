// UTF-8 repair and the two escapings of printed text.
#include "Output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kestrum {

namespace {

// Length of the well-formed sequence at s[i], 0 when it is not one (overlongs, surrogates and
// values above U+10FFFF are refused).
size_t sequence_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
    const uint8_t c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could start only overlong forms and F5 and up only values above U+10FFFF, so none
    // of the three ranges takes them; they end in the final else with the stray continuation bytes
    // 80 to BF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The second byte's range carries the special cases: E0 80 80 would be overlong, ED A0 80
        // is the surrogate U+D800, F0 80 80 80 is overlong, and F4 90 80 80 is U+110000.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as malformed; this test also keeps b()
    // inside the view.
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

// The length of the well-formed start of s; ASCII is stepped over eight bytes at a time.
size_t valid_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint64_t word;
        for (; i + 8 <= s.size(); i += 8) {
            std::memcpy(&word, s.data() + i, 8);
            // The mask tests the top bit of all eight bytes, whatever the byte order. On a break i
            // still stands at the word's start, and sequence_length then steps one character at a
            // time until a whole ASCII word follows again.
            if (word & 0x8080808080808080ull) break;
        }
        if (i == s.size()) break;
        const size_t n = sequence_length(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string valid_utf8(std::string &&bytes) {
    if (is_valid_utf8(bytes)) return std::move(bytes);
    // The explicit view selects the copying overload; passing bytes on as an rvalue would call
    // this one again without end.
    return valid_utf8(std::string_view(bytes));
}

std::string valid_utf8(std::string_view s) {
    size_t i = valid_prefix(s);
    std::string out(s.substr(0, i));
    if (i == s.size()) return out;
    out.reserve(s.size() + 2);
    for (; i < s.size();) {
        const size_t n = sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not the presumed length, so a good character after a broken
            // start survives: E2 82 41 gives two U+FFFD and then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string table_cell(std::string_view bytes) {
    const std::string s = valid_utf8(bytes);
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const uint8_t c = uint8_t(ch);
        // Doubling the backslash keeps the escapes unambiguous: a name holding the four characters
        // \x09 prints as \\x09, a real tab as \x09.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string json_string(std::string_view bytes) {
    const std::string s = valid_utf8(bytes);
    std::string out = "\"";
    for (const char ch : s) {
        const uint8_t c = uint8_t(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace kestrum
