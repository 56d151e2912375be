// Strings: creation from bytes in the supported encodings, constant strings, access to units
// and encoded bytes, equality and hashing. Options-aware comparison lives in TSStringCompare.
#include <mutex>
#include <unordered_map>

#include "host/tessel/TSStringStorage.h"

using namespace ts;

// Replaces the whole text. A string that sits on a caller's buffer keeps writing there while the
// text fits. Otherwise the storage is chosen anew on each call: narrow keeps one byte per unit
// when no unit exceeds 0xFF, units keeps 16-bit text. The flags wide and ascii must change
// together with the buffers, because the readers below go by the flags and do not look at the text
// again.
void __TSString::assign(std::u16string_view text) {
    if (ext) {
        if (text.size() <= extCapacity) {
            // memmove allows text to overlap the buffer being written. Only the length changes;
            // capacity and deallocator stay as they are for the next assign.
            memmove(ext, text.data(), text.size() * sizeof(UniChar));
            extLength = text.size();
            return;
        }
        // Outgrew the caller's buffer: continue in our own storage.
        if (extDeallocator != kTSAllocatorNull) TSAllocatorDeallocate(extDeallocator, ext);
        ext = nullptr;
        extLength = extCapacity = 0;
        // The text goes to units without a look at its contents, so a string that has just left
        // its buffer can be wide although its text would fit 8 bits. string_equal and string_hash
        // have to allow for that.
        wide = true;
        ascii = false;
        narrow.clear();
        units.assign(text);
        return;
    }
    // One unit above 0xFF decides for the whole text: "caf" plus U+00E9 stays narrow with ascii
    // false, while a single U+20AC sends everything to units. After the early break allAscii is
    // not final, but the wide branch does not use it.
    bool fits8 = true;
    bool allAscii = true;
    for (char16_t c : text) {
        if (c > 0xFF) {
            fits8 = false;
            break;
        }
        if (c >= 0x80) allAscii = false;
    }
    if (fits8) {
        // narrow is filled before units is cleared, so text stays readable here even if it is a
        // view of this string's own units.
        narrow.resize(text.size());
        for (size_t i = 0; i < text.size(); ++i) narrow[i] = static_cast<char>(text[i]);
        units.clear();
        wide = false;
        ascii = allAscii;
    } else {
        units.assign(text);
        narrow.clear();
        wide = true;
        ascii = false;
    }
}

namespace ts {
namespace {

// The caller's buffer is released first, since ext and extDeallocator can no longer be read once
// destroy_finalize has run. kTSAllocatorNull as deallocator means the caller keeps ownership of
// the buffer.
void string_finalize(TSTypeRef obj) {
    auto *s = static_cast<__TSString *>(const_cast<void *>(obj));
    if (s->ext && s->extDeallocator != kTSAllocatorNull)
        TSAllocatorDeallocate(s->extDeallocator, s->ext);
    destroy_finalize<__TSString>(obj);
}

// Compares units, not storage, so a narrow and a wide string with the same text are equal. The
// lengths are compared first, which lets both memcmp calls use a single n.
Boolean string_equal(TSTypeRef a, TSTypeRef b) {
    auto *x = static_cast<const __TSString *>(a);
    auto *y = static_cast<const __TSString *>(b);
    size_t n = x->length();
    if (n != y->length()) return false;
    if (!x->wide && !y->wide) return memcmp(x->narrow.data(), y->narrow.data(), n) == 0;
    if (x->wide && y->wide) return memcmp(x->wide_data(), y->wide_data(), n * sizeof(UniChar)) == 0;
    // Mixed widths: 'A' is the byte 0x41 on one side and the unit 0x0041 on the other, so the raw
    // memory differs and at() has to widen the narrow side.
    for (size_t i = 0; i < n; ++i)
        if (x->at(i) != y->at(i)) return false;
    return true;
}

// string_equal ignores the width, so hash_units must give the same value for the same text in
// either form. A change to one of its two branches needs the matching change in the other.
TSHashCode string_hash(TSTypeRef obj) {
    auto *s = static_cast<const __TSString *>(obj);
    return s->wide ? hash_units(nullptr, s->wide_data(), s->length())
                   : hash_units(s->narrow_data(), nullptr, s->length());
}

// Decodes into out, which must arrive empty because the UTF-32 branch appends. For ASCII and
// Latin-1 it leaves out untouched and sets latin1Only, telling the caller to store the original
// bytes directly. False means malformed input or an encoding not handled here; out may then hold a
// partial result.
bool decode_bytes(const uint8_t *bytes, size_t n, TSStringEncoding enc, bool external,
                  std::u16string &out, bool &latin1Only) {
    latin1Only = false;
    switch (enc) {
        case kTSStringEncodingUTF8: {
            std::string_view in(reinterpret_cast<const char *>(bytes), n);
            // The UTF-8 byte-order mark is removed only from external data; for internal data
            // those three bytes are decoded as part of the text.
            if (external && in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF")
                in.remove_prefix(3);
            return decode_utf8(in, out);
        }
        case kTSStringEncodingUTF16:
        case kTSStringEncodingUTF16BE:
        case kTSStringEncodingUTF16LE: {
            if (n % 2) return false;
            bool big = enc == kTSStringEncodingUTF16BE;
            if (enc == kTSStringEncodingUTF16) {
                big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
                if (external) {
                    // External data without a mark is read as big-endian whatever the host order.
                    // A mark overrides this and is skipped: FF FE 41 00 gives big = false, n = 2
                    // and the text "A". The explicit BE and LE encodings do not come here, so a
                    // mark in them stays in the text.
                    big = true;  // no mark: big-endian
                    if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
                        big = false, bytes += 2, n -= 2;
                    else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
                        bytes += 2, n -= 2;
                }
            }
            // Units are taken over as they are; surrogates are not checked for pairing, in
            // contrast to the UTF-32 branch.
            out.resize(n / 2);
            for (size_t i = 0; i < n / 2; ++i)
                out[i] = big ? static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                             : static_cast<char16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
            return true;
        }
        case kTSStringEncodingUTF32:
        case kTSStringEncodingUTF32BE:
        case kTSStringEncodingUTF32LE: {
            if (n % 4) return false;
            bool big = enc == kTSStringEncodingUTF32BE ||
                       (enc == kTSStringEncodingUTF32 && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
            for (size_t i = 0; i < n; i += 4) {
                uint32_t c = big ? (uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 |
                                    uint32_t(bytes[i + 2]) << 8 | bytes[i + 3])
                                 : (uint32_t(bytes[i + 3]) << 24 | uint32_t(bytes[i + 2]) << 16 |
                                    uint32_t(bytes[i + 1]) << 8 | bytes[i]);
                // Values past the last code point and surrogate values are not characters in
                // UTF-32, so one of them rejects the whole input.
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
                if (c < 0x10000) {
                    out.push_back(static_cast<char16_t>(c));
                } else {
                    // Splits into a surrogate pair. U+1F600 leaves 0xF600; its upper ten bits are
                    // 0x3D and its lower ten 0x200, giving D83D DE00.
                    c -= 0x10000;
                    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
                }
            }
            return true;
        }
        case kTSStringEncodingASCII:
            for (size_t i = 0; i < n; ++i)
                if (bytes[i] >= 0x80) return false;
            latin1Only = true;
            return true;
        case kTSStringEncodingISOLatin1:
            latin1Only = true;
            return true;
        default:
            return false;
    }
}

}  // namespace

const TSRuntimeClass kStringClass = {
    0, "TSString", nullptr, string_finalize, string_equal, string_hash, nullptr};

__TSString *new_string(bool isMutable) {
    __TSString *s = create<__TSString>(kTypeString);
    if (s && isMutable) mark_mutable(s);
    return s;
}

// Makes an independent copy of the text. A wide source goes through assign, which measures it
// again, so the copy may come out narrow even if the source was wide.
__TSString *string_copy(const __TSString *src, bool isMutable) {
    return fill_new(new_string(isMutable), [&](__TSString *s) {
        if (src->wide)
            s->assign(std::u16string_view(reinterpret_cast<const char16_t *>(src->wide_data()),
                                          src->length()));
        else
            s->assign_latin1(src->narrow);
    });
}

TSStringRef string_from_units(std::u16string_view text) {
    return fill_new(new_string(false), [&](__TSString *s) { s->assign(text); });
}

TSMutableStringRef string_mutable_from_units(std::u16string_view text) {
    return fill_new(new_string(true), [&](__TSString *s) { s->assign(text); });
}

// Accepts any bytes, where TSStringCreateWithBytes may refuse. Pure ASCII skips the decoder, as
// each byte is then already one unit.
TSStringRef string_from_utf8_lenient(std::string_view utf8) {
    return fill_new(new_string(false), [&](__TSString *s) {
        bool allAscii = true;
        for (char c : utf8)
            if (static_cast<uint8_t>(c) >= 0x80) allAscii = false;
        if (allAscii) {
            s->assign_latin1(utf8);
        } else {
            std::u16string w;
            decode_utf8_lenient(utf8, w);
            s->assign(w);
        }
    });
}

// A null reference gives an empty result, the same as an empty string. Narrow text with ascii set
// is already valid UTF-8 and is copied byte for byte; other Latin-1 text needs two bytes for each
// character from 0x80 up.
std::string string_utf8(TSStringRef ref) {
    std::string out;
    __TSString *s = str_of(ref);
    if (!s) return out;
    if (!s->wide) {
        if (s->ascii) return std::string(std::string_view(s->narrow));
        append_utf8_latin1(out, s->narrow_data(), s->narrow.size());
    } else {
        append_utf8(out, s->wide_data(), s->length(), true);
    }
    return out;
}

std::u16string string_units(TSStringRef ref) {
    __TSString *s = str_of(ref);
    return s ? s->to_units() : std::u16string();
}

}  // namespace ts

// ---- Creation ----

extern "C" TSTypeID TSStringGetTypeID(void) { return kTypeString; }

// Returns one shared string per distinct content, so two calls with equal text give the same
// pointer. The caller receives no reference of its own to release.
extern "C" TSStringRef TSStringMakeConstant(const char *utf8) {
    return no_throw(
        [&]() -> TSStringRef {
            if (!utf8) return nullptr;
            // The lock is held from lookup to insertion; otherwise two threads could both miss and
            // create two strings for one text. The table is allocated with new and never deleted,
            // so constants remain usable while static objects are being destroyed at exit.
            static std::mutex lock;
            static auto *table =
                new std::unordered_map<std::string, TSStringRef>();  // guarded by lock
            std::lock_guard<std::mutex> hold(lock);
            auto it = table->find(utf8);
            if (it != table->end()) return it->second;
            TSStringRef s = string_from_utf8_lenient(utf8);
            if (!s) return nullptr;
            // Until the table holds the string, this function owns the only reference and must
            // drop it if the insertion throws. no_throw then turns the exception into a null
            // result.
            try {
                table->emplace(utf8, s);
            } catch (...) {
                TSRelease(s);
                throw;
            }
            // Comes after the insertion, so that TSRelease in the handler above still acts on an
            // ordinary counted string.
            make_immortal(s);
            return s;
        },
        static_cast<TSStringRef>(nullptr));
}

// Tries a quick ASCII scan first and falls back to decode_bytes. Null bytes are accepted only with
// a zero count, which yields an empty string; a negative count or undecodable input yields null.
extern "C" TSStringRef TSStringCreateWithBytes(TSAllocatorRef, const uint8_t *bytes,
                                               TSIndex numBytes, TSStringEncoding encoding,
                                               Boolean isExternalRepresentation) {
    if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
    size_t n = static_cast<size_t>(numBytes);
    if (encoding == kTSStringEncodingUTF8 || encoding == kTSStringEncodingASCII) {
        bool allAscii = true;
        size_t i = 0;
        // Tests eight bytes at once by their top bits; memcpy avoids an unaligned read. With n =
        // 11 one word is tested here and the remaining three bytes in the next loop.
        for (; i + 8 <= n && allAscii; i += 8) {
            uint64_t w;
            memcpy(&w, bytes + i, 8);
            allAscii = (w & 0x8080808080808080ULL) == 0;
        }
        for (; i < n && allAscii; ++i) allAscii = bytes[i] < 0x80;
        if (allAscii)
            return fill_new(new_string(false), [&](__TSString *s) {
                s->assign_latin1(std::string_view(reinterpret_cast<const char *>(bytes), n), true);
            });
    }
    std::u16string w;
    // Needs no initial value: decode_bytes sets it before anything else, and a failure returns
    // before it is read.
    bool latin1Only;
    if (!no_throw(
            [&] {
                return decode_bytes(bytes, n, encoding, isExternalRepresentation, w, latin1Only);
            },
            false))
        return nullptr;
    return fill_new(new_string(false), [&](__TSString *s) {
        if (latin1Only)
            s->assign_latin1(std::string_view(reinterpret_cast<const char *>(bytes), n));
        else
            s->assign(w);
    });
}

// The length comes from strlen, so the text ends at its first zero byte. The bytes count as
// internal, so no byte-order mark is stripped.
extern "C" TSStringRef TSStringCreateWithCString(TSAllocatorRef allocator, const char *cStr,
                                                 TSStringEncoding encoding) {
    if (!cStr) return nullptr;
    return TSStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t *>(cStr),
                                   static_cast<TSIndex>(strlen(cStr)), encoding, false);
}

extern "C" TSStringRef TSStringCreateWithCharacters(TSAllocatorRef, const UniChar *chars,
                                                    TSIndex numChars) {
    if (numChars < 0 || (!chars && numChars > 0)) return nullptr;
    return string_from_units(std::u16string_view(reinterpret_cast<const char16_t *>(chars),
                                                 static_cast<size_t>(numChars)));
}

// An immutable string can be shared, so it is only retained; a mutable one is really copied, as
// later edits must not show through. Either way the caller owns one reference.
extern "C" TSStringRef TSStringCreateCopy(TSAllocatorRef, TSStringRef str) {
    __TSString *s = str_of(str);
    if (!s) return nullptr;
    if (!is_mutable(s)) return static_cast<TSStringRef>(TSRetain(s));
    return string_copy(s, false);
}

extern "C" TSStringRef __TSStringMakeConstantString(const char *utf8) {
    return TSStringMakeConstant(utf8);
}

// ---- Access ----

extern "C" TSIndex TSStringGetLength(TSStringRef str) {
    __TSString *s = str_of(str);
    return s ? static_cast<TSIndex>(s->length()) : 0;
}

// Returns 0 for a null string or an index out of range, which looks the same as a real U+0000 in
// the text.
extern "C" UniChar TSStringGetCharacterAtIndex(TSStringRef str, TSIndex index) {
    __TSString *s = str_of(str);
    if (!s || index < 0 || static_cast<size_t>(index) >= s->length()) return 0;
    return s->at(static_cast<size_t>(index));
}

// A range that does not lie fully inside the string writes nothing and reports nothing. The buffer
// must have room for range.length units.
extern "C" void TSStringGetCharacters(TSStringRef str, TSRange range, UniChar *buffer) {
    __TSString *s = str_of(str);
    if (!s || !buffer || !range_within(range, s->length())) return;
    s->copy_units(static_cast<size_t>(range.location), static_cast<size_t>(range.length), buffer);
}

// Null does not mean an empty string here: narrow text has no 16-bit units to point at, and
// callers must then use TSStringGetCharacters. The pointer leads into the string's own storage, so
// a later assign can invalidate it.
extern "C" const UniChar *TSStringGetCharactersPtr(TSStringRef str) {
    __TSString *s = str_of(str);
    return s && s->wide ? s->wide_data() : nullptr;
}

// Writes the encoded text and a terminating zero, or returns false. The buffer is touched only
// after every check has passed, so a failed call leaves it unchanged.
extern "C" Boolean TSStringGetCString(TSStringRef str, char *buffer, TSIndex bufferSize,
                                      TSStringEncoding encoding) {
    return no_throw(
        [&]() -> Boolean {
            __TSString *s = str_of(str);
            if (!s || !buffer || bufferSize <= 0) return false;
            std::string bytes;
            switch (encoding) {
                case kTSStringEncodingUTF8:
                    if (!s->wide) {
                        if (s->ascii) {
                            // bufferSize includes the terminator: "abc" needs 4, and 3 is refused
                            // instead of cut short.
                            if (s->narrow.size() + 1 > static_cast<size_t>(bufferSize))
                                return false;
                            memcpy(buffer, s->narrow.c_str(), s->narrow.size() + 1);
                            return true;
                        }
                        append_utf8_latin1(bytes, s->narrow_data(), s->narrow.size());
                    } else if (!append_utf8(bytes, s->wide_data(), s->length(), false)) {
                        return false;
                    }
                    break;
                case kTSStringEncodingASCII:
                case kTSStringEncodingISOLatin1: {
                    // Each unit becomes one byte, so a unit over the limit fails the whole call:
                    // U+00E9 passes as Latin-1 but not as ASCII.
                    UniChar limit = encoding == kTSStringEncodingASCII ? 0x7F : 0xFF;
                    size_t n = s->length();
                    bytes.resize(n);
                    for (size_t i = 0; i < n; ++i) {
                        UniChar c = s->at(i);
                        if (c > limit) return false;
                        bytes[i] = static_cast<char>(c);
                    }
                    break;
                }
                default:
                    return false;
            }
            if (bytes.size() + 1 > static_cast<size_t>(bufferSize)) return false;
            memcpy(buffer, bytes.c_str(), bytes.size() + 1);
            return true;
        },
        static_cast<Boolean>(false));
}

// Gives direct access only if the stored bytes already are the requested encoding. Narrow bytes
// are Latin-1 as they stand, but U+00E9 is stored as the single byte E9, which is neither ASCII
// nor UTF-8; hence the test of ascii. Callers need TSStringGetCString as a fallback for null.
extern "C" const char *TSStringGetCStringPtr(TSStringRef str, TSStringEncoding encoding) {
    __TSString *s = str_of(str);
    if (!s || s->wide) return nullptr;
    if (encoding == kTSStringEncodingISOLatin1) return s->narrow.c_str();
    if ((encoding == kTSStringEncodingUTF8 || encoding == kTSStringEncodingASCII) && s->ascii)
        return s->narrow.c_str();
    return nullptr;
}

// An upper bound in bytes for length UTF-16 units, without a terminator; a buffer for
// TSStringGetCString needs one byte more.
extern "C" TSIndex TSStringGetMaximumSizeForEncoding(TSIndex length, TSStringEncoding encoding) {
    if (length < 0) return 0;
    switch (encoding) {
        case kTSStringEncodingASCII:
        case kTSStringEncodingISOLatin1:
            return length;
        case kTSStringEncodingUTF8:
            // Three bytes cover any single unit. A surrogate pair takes four bytes for its two
            // units, which is below the six allowed here.
            return length * 3;
        case kTSStringEncodingUTF16:
        case kTSStringEncodingUTF16BE:
        case kTSStringEncodingUTF16LE:
            return length * 2;
        case kTSStringEncodingUTF32:
        case kTSStringEncodingUTF32BE:
        case kTSStringEncodingUTF32LE:
            return length * 4;
        default:
            return 0;
    }
}
