// printf-style formatting with object descriptions: %@ takes any object, %S a 0-terminated
// UTF-16 string, %C one UTF-16 unit. Numeric conversions go through snprintf one at a time;
// %n is consumed and ignored so that a format can never write through an argument.
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <wchar.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/tessel/TSInternal.h"

namespace ts {

namespace {

// Expands a printf-style format and its arguments into UTF-8 appended to a string.
// format_append_utf8 walks the format, copies plain text and rebuilds each conversion as a small
// format for one value. Numbers and pointers then go to snprintf through append_printf, while
// characters, strings and object descriptions become UTF-8 and are padded by append_padded. All
// arguments come from one va_list in format order, so each conversion must take exactly the type
// the caller passed. The C entry points at the end convert the format string to UTF-8 and the
// result back into a string object.
template <class T>
void append_printf(std::string &out, const std::string &conversion, T value) {
    char small[128];
    int n = snprintf(small, sizeof small, conversion.c_str(), value);
    // A negative result means snprintf failed, and nothing is appended for this conversion.
    if (n < 0) return;
    // snprintf returns the full length without the terminator, so 127 characters fit the buffer
    // and 128 do not.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    // Second pass for long output, at the exact size. The extra byte is for the terminator
    // snprintf writes and is cut off afterwards: for 200 characters the string grows by 201, then
    // shrinks by one. Formatting twice works because value was already taken from the argument
    // list.
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    snprintf(&out[at], static_cast<size_t>(n) + 1, conversion.c_str(), value);
    out.resize(at + static_cast<size_t>(n));
}

// Pads text (UTF-8) to width, counting code points, on the left unless leftAlign.
void append_padded(std::string &out, const std::string &text, int width, bool leftAlign) {
    int count = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so a two-byte é
    // takes one column.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    // A width of -1, meaning none was given, is never above the count and so adds no padding.
    std::string pad(width > count ? static_cast<size_t>(width - count) : 0, ' ');
    if (!leftAlign) out += pad;
    out += text;
    if (leftAlign) out += pad;
}

}  // namespace

// Appends to out and leaves its earlier contents alone; a null format adds nothing. The call
// consumes args, so the caller must not read from it afterwards, only end it.
void format_append_utf8(std::string &out, const char *fmt, va_list args) {
    if (!fmt) return;
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            // Copies the whole run of plain text up to the next percent sign, or to the end, in
            // one step.
            const char *q = strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        // Remembers the percent sign so that an incomplete or unknown conversion can be written
        // out as it stood.
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // The conversion is rebuilt piece by piece because it can differ from the source text: a
        // star is replaced by the number taken from the arguments, and q turns into ll.
        std::string conversion = "%";
        bool leftAlign = false;
        // The test of *p is needed because strchr also matches the terminating zero, which would
        // carry the loop past the end of the format.
        while (*p && strchr("-+ #0'", *p)) {
            if (*p == '-') leftAlign = true;
            conversion += *p++;
        }
        // -1 stands for not given, which for precision differs from an explicit zero.
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) leftAlign = true, width = -width;
            conversion += std::to_string(width);
            ++p;
        } else {
            if (*p >= '0' && *p <= '9') width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p - '0'), conversion += *p++;
        }
        if (*p == '.') {
            conversion += *p++;
            // A dot without digits means zero, so "%.s" prints no characters at all.
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                if (precision < 0) precision = -1;
                conversion += std::to_string(precision < 0 ? 0 : precision);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p - '0'), conversion += *p++;
            }
        }
        enum { kNone, kHH, kH, kL, kLL, kLD, kZ, kT, kJ } len = kNone;
        // The two-letter modifiers are tested first; otherwise "hhd" would be read as h followed
        // by an unknown conversion h.
        if (p[0] == 'h' && p[1] == 'h')
            len = kHH, p += 2;
        else if (p[0] == 'l' && p[1] == 'l')
            len = kLL, p += 2;
        else if (*p == 'h')
            len = kH, ++p;
        else if (*p == 'l')
            len = kL, ++p;
        else if (*p == 'q')
            len = kLL, ++p;
        else if (*p == 'L')
            len = kLD, ++p;
        else if (*p == 'z')
            len = kZ, ++p;
        else if (*p == 't')
            len = kT, ++p;
        else if (*p == 'j')
            len = kJ, ++p;
        char conv = *p;
        // The format ended inside a conversion. The unfinished piece is kept as text, so "50%"
        // comes out as "50%".
        if (!conv) {
            out.append(start);
            return;
        }
        // Steps past the conversion letter before the switch, so that the default case can copy
        // everything from start to p with the letter included.
        ++p;
        switch (conv) {
            case 'd':
            case 'i':
                switch (len) {
                    case kL:
                        append_printf(out, conversion + "ld", va_arg(args, long));
                        break;
                    case kLL:
                        append_printf(out, conversion + "lld", va_arg(args, long long));
                        break;
                    case kZ:
                        append_printf(out, conversion + "zd", va_arg(args, ssize_t));
                        break;
                    case kT:
                        append_printf(out, conversion + "td", va_arg(args, ptrdiff_t));
                        break;
                    case kJ:
                        append_printf(out, conversion + "jd", va_arg(args, intmax_t));
                        break;
                    // Variadic calls promote char and short to int, so int is what must be read
                    // here. The hh in the rebuilt format makes snprintf narrow it again: 300
                    // prints as 44.
                    case kHH:
                        append_printf(out, conversion + "hhd", va_arg(args, int));
                        break;
                    case kH:
                        append_printf(out, conversion + "hd", va_arg(args, int));
                        break;
                    default:
                        append_printf(out, conversion + "d", va_arg(args, int));
                        break;
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                // Keeping the letter as a string lets one switch serve u, o, x and X. For "%08llx"
                // the pieces are "%08", "ll" and "x".
                std::string c(1, conv);
                switch (len) {
                    case kL:
                        append_printf(out, conversion + "l" + c, va_arg(args, unsigned long));
                        break;
                    case kLL:
                        append_printf(out, conversion + "ll" + c, va_arg(args, unsigned long long));
                        break;
                    case kZ:
                        append_printf(out, conversion + "z" + c, va_arg(args, size_t));
                        break;
                    case kT:
                        append_printf(out, conversion + "t" + c, va_arg(args, ptrdiff_t));
                        break;
                    case kJ:
                        append_printf(out, conversion + "j" + c, va_arg(args, uintmax_t));
                        break;
                    case kHH:
                        append_printf(out, conversion + "hh" + c, va_arg(args, unsigned));
                        break;
                    case kH:
                        append_printf(out, conversion + "h" + c, va_arg(args, unsigned));
                        break;
                    default:
                        append_printf(out, conversion + c, va_arg(args, unsigned));
                        break;
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float argument arrives promoted to double, so L is the only modifier that
                // changes the type to read.
                if (len == kLD)
                    append_printf(out, conversion + "L" + conv, va_arg(args, long double));
                else
                    append_printf(out, conversion + conv, va_arg(args, double));
                break;
            case 'c': {
                std::string text;
                // With l the argument is a whole code point. Without it the int is cut to one byte
                // and that byte is taken as a code point, so 0xE9 becomes é, two bytes in UTF-8.
                unsigned c = len == kL ? static_cast<unsigned>(va_arg(args, wint_t))
                                       : static_cast<unsigned char>(va_arg(args, int));
                // Values above U+10FFFF are not code points and are replaced by U+FFFD.
                append_utf8_codepoint(text, c > 0x10FFFF ? 0xFFFD : c);
                append_padded(out, text, width, leftAlign);
                break;
            }
            case 'C': {
                std::string text;
                // A UTF-16 unit is promoted to int on the way in, so it is read as int and cut
                // back to 16 bits.
                UniChar c = static_cast<UniChar>(va_arg(args, int));
                append_utf8(text, &c, 1, true);
                append_padded(out, text, width, leftAlign);
                break;
            }
            case 's': {
                std::string text;
                if (len == kL) {
                    const wchar_t *w = va_arg(args, const wchar_t *);
                    // A null pointer prints as "(null)", here and in the other two string
                    // conversions, and still gets the padding.
                    if (!w) w = L"(null)";
                    for (size_t i = 0; w[i] && (precision < 0 || text.size() < size_t(precision));
                         ++i)
                        append_utf8_codepoint(text, static_cast<UTF32Char>(w[i]) > 0x10FFFF
                                                        ? 0xFFFD
                                                        : static_cast<UTF32Char>(w[i]));
                } else {
                    const char *s = va_arg(args, const char *);
                    if (!s) s = "(null)";
                    // With a precision, no more than that many bytes are read, so the argument
                    // needs no terminator if it is at least that long.
                    size_t n =
                        precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
                    text.assign(s, n);
                }
                append_padded(out, text, width, leftAlign);
                break;
            }
            case 'S': {
                const UniChar *u = va_arg(args, const UniChar *);
                std::string text;
                if (!u) {
                    text = "(null)";
                } else {
                    // Precision counts UTF-16 units here, not bytes as in %s. The count stops at
                    // the limit before reading further, so a buffer of exactly that length needs
                    // no terminator.
                    size_t n = 0;
                    while (u[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
                    append_utf8(text, u, n, true);
                }
                append_padded(out, text, width, leftAlign);
                break;
            }
            case '@': {
                TSTypeRef obj = va_arg(args, TSTypeRef);
                // The description is built in full first, then treated as text, so width and left
                // alignment work for objects as they do for strings.
                std::string text = description_utf8(obj);
                if (precision >= 0 && text.size() > static_cast<size_t>(precision))
                    text.resize(static_cast<size_t>(precision));
                append_padded(out, text, width, leftAlign);
                break;
            }
            case 'p':
                append_printf(out, conversion + "p", va_arg(args, void *));
                break;
            // Taking the pointer keeps the following conversions in step with their arguments.
            case 'n':
                (void)va_arg(args, void *);
                break;
            // No argument is taken, since its type cannot be known; the next conversion reads the
            // argument that follows the last one used.
            default:
                // Unknown conversion: keep the text as written.
                out.append(start, static_cast<size_t>(p - start));
                break;
        }
    }
}

}  // namespace ts

using namespace ts;

extern "C" TSStringRef TSStringCreateWithFormatAndArguments(TSAllocatorRef, TSDictionaryRef,
                                                            TSStringRef format, va_list arguments) {
    // Building the strings can throw on lack of memory, and exceptions should not cross a C
    // interface; null is the fallback passed for that case.
    return no_throw(
        [&]() -> TSStringRef {
            if (TSGetTypeID(format) != kTypeString) return nullptr;
            std::string fmt = string_utf8(format);
            std::string out;
            format_append_utf8(out, fmt.c_str(), arguments);
            // The lenient conversion matters because %s copies the caller's bytes unchecked, so
            // the output need not be valid UTF-8.
            return string_from_utf8_lenient(out);
        },
        static_cast<TSStringRef>(nullptr));
}

extern "C" TSStringRef TSStringCreateWithFormat(TSAllocatorRef allocator,
                                                TSDictionaryRef formatOptions, TSStringRef format,
                                                ...) {
    va_list args;
    // The list starts after format, the last named parameter. The callee reads from args but does
    // not end it, so it is ended here once the result is ready.
    va_start(args, format);
    TSStringRef result =
        TSStringCreateWithFormatAndArguments(allocator, formatOptions, format, args);
    va_end(args);
    return result;
}
