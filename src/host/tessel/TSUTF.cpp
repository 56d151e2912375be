// UTF-8 and UTF-16 conversion used by strings, formats and property lists. Strict decoding
// refuses what is not well-formed UTF-8; lenient decoding substitutes U+FFFD.
#include "host/tessel/TSInternal.h"

namespace ts {
namespace {

// Decodes one code point at in[i]; -1 when the sequence is not well formed. Advances i.
int32_t next_utf8(std::string_view in, size_t &i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t need;
    uint32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    size_t k = i + 1;
    for (size_t n = 0; n < need; ++n, ++k) {
        if (k >= in.size() || (b(k) & 0xC0) != 0x80) {
            i = k;
            return -1;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    i = k;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return static_cast<int32_t>(cp);
}

// Appends the UTF-16 of in to out; a sequence that is not well formed stops the decoding (strict)
// or becomes U+FFFD. No byte gives more than one unit, so out is sized once up front.
template <bool kLenient>
bool decode(std::string_view in, std::u16string &out) {
    const size_t base = out.size();
    out.resize(base + in.size());
    char16_t *p = out.data() + base;
    bool ok = true;
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<uint8_t>(in[i]);
        if (c < 0x80) {
            *p++ = c;
            ++i;
            continue;
        }
        int32_t cp = next_utf8(in, i);
        if (cp < 0) {
            if (!kLenient) {
                ok = false;
                break;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x10000) {
            *p++ = static_cast<char16_t>(cp);
        } else {
            cp -= 0x10000;
            *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    out.resize(size_t(p - out.data()));
    return ok;
}

}  // namespace

bool decode_utf8(std::string_view in, std::u16string &out) { return decode<false>(in, out); }

void decode_utf8_lenient(std::string_view in, std::u16string &out) { (void)decode<true>(in, out); }

size_t encode_utf8_codepoint(UTF32Char c, uint8_t *out) {
    if (c < 0x80) {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

void append_utf8_codepoint(std::string &out, UTF32Char c) {
    uint8_t bytes[4];
    out.append(reinterpret_cast<const char *>(bytes), encode_utf8_codepoint(c, bytes));
}

bool append_utf8(std::string &out, const UniChar *units, size_t n, bool lenient) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        UTF32Char c = units[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else if (lenient) {
                c = 0xFFFD;
            } else {
                return false;
            }
        }
        append_utf8_codepoint(out, c);
    }
    return true;
}

void append_utf8_latin1(std::string &out, const uint8_t *bytes, size_t n) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) append_utf8_codepoint(out, bytes[i]);
}

// Four units at a time, unit k of a group in bits 16k..16k+15, so both forms give one value.
TSHashCode hash_units(const uint8_t *narrow, const UniChar *wide, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
    auto unit = [&](size_t i) -> uint64_t { return narrow ? narrow[i] : wide[i]; };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w = unit(i) | unit(i + 1) << 16 | unit(i + 2) << 32 | unit(i + 3) << 48;
        h = (h ^ w) * 0x100000001b3ULL;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    for (int shift = 0; i < n; ++i, shift += 16) tail |= unit(i) << shift;
    h = (h ^ tail) * 0x100000001b3ULL;
    return hash_mix(h);
}

}  // namespace ts
