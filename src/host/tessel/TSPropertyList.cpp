// XML property lists: a writer over the public value types and a bounded, checking reader.
// The reader refuses what it does not understand (unknown elements, bad numbers, bad base64,
// mismatched tags, nesting deeper than kMaxDepth) with an error text; it never trusts lengths.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/tessel/TSInternal.h"

namespace ts {
namespace {

// Bounds the recursion of both write_value and Reader::value. The root has depth 0, so depth 512
// is still accepted and 513 is refused.
constexpr int kMaxDepth = 512;

// ---- dates: proleptic Gregorian days from civil, UTC ----

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it can't shift the months before it.
    y -= m <= 2;
    // Rounds towards minus infinity, which plain division doesn't do for negative years: y = -1
    // gives (-1 - 399) / 400 = -1, and yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within a year that starts on 1 March, counted from 0. 1 January has month index 10:
    // (153 * 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The shift makes 1970-01-01 day 0. For 2001-01-01, y is 2000, era 5 and doe 306, so the
    // result is 730485 + 306 - 719468 = 11323.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. 11323 becomes 730791, which is era 5 and doe 306, then yoe 0,
// doy 306 and mp 10: day 1, month 1, and the year moves from 2000 to 2001.
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes
    // 146096 - 100 + 4 - 1 = 145999 and gives year 399; undivided by such corrections it would
    // give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Shifts between the day count from 1970 used by the two functions above and absolute times, which
// date_text and parse_date count from 2001.
constexpr int64_t kDays1970To2001 = static_cast<int64_t>(kTSAbsoluteTimeIntervalSince1970) / 86400;
// Dates the XML form can carry: about the years 1 to 9999.
constexpr double kMaxDateSeconds = 2.5e11;

// The caller must pass a finite time of moderate size, as write_value checks first, because the
// conversion to int64_t is undefined for values that don't fit.
std::string date_text(double at) {
    // floor keeps the fraction non-negative before the epoch too: -0.5 splits into -1 second and
    // 0.5, and prints as 2000-12-31T23:59:59.5Z.
    double whole = floor(at);
    double frac = at - whole;
    int64_t secs = static_cast<int64_t>(whole);
    // Rounds down for negative seconds as well, so that rem lies in 0 to 86399: secs = -1 gives
    // day -1 and rem 86399.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rem = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days + kDays1970To2001, y, m, d);
    char buf[80];
    snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m,
             d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
             static_cast<long long>(rem % 60));
    std::string out = buf;
    if (frac > 0) {
        snprintf(buf, sizeof buf, "%.9f", frac);  // "0.xxxxxxxxx"
        // Skips the leading "0" so that the point follows the seconds directly. Trimming zeros
        // stops at two characters, which keeps one digit after the point: 0.25 ends up as ".25".
        std::string f = buf + 1;
        while (f.size() > 2 && f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

// Reads a run of 1..maxDigits decimal digits at t[i].
bool read_digits(const std::string &t, size_t &i, size_t minDigits, size_t maxDigits, int &out) {
    size_t start = i;
    out = 0;
    while (i < t.size() && i - start < maxDigits && isdigit(static_cast<unsigned char>(t[i])))
        out = out * 10 + (t[i++] - '0');
    // i has moved past the digits even when there were too few; parse_date gives up then, so it
    // isn't set back.
    return i - start >= minDigits;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
bool parse_date(const std::string &t, double &at) {
    int y, mo, d, h, mi, s;
    size_t n = 0;
    bool negative = !t.empty() && t[0] == '-';
    if (negative) ++n;
    // Consumes the character even if it is the wrong one, which does no harm because a mismatch
    // ends the parse.
    auto sep = [&](char c) { return n < t.size() && t[n++] == c; };
    // The chain reads the fields strictly from left to right, and reaching its end means that all
    // six are set. Fields after the year need exactly two digits, so "2024-3-01" is refused.
    if (!read_digits(t, n, 1, 6, y) || !sep('-') || !read_digits(t, n, 2, 2, mo) || !sep('-') ||
        !read_digits(t, n, 2, 2, d) || !sep('T') || !read_digits(t, n, 2, 2, h) || !sep(':') ||
        !read_digits(t, n, 2, 2, mi) || !sep(':') || !read_digits(t, n, 2, 2, s))
        return false;
    if (negative) y = -y;
    // Second 60 is let through for leap seconds. It is simply added, so 23:59:60 is the same
    // instant as the following midnight.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    double frac = 0;
    size_t i = static_cast<size_t>(n);
    if (i < t.size() && t[i] == '.') {
        size_t j = i + 1;
        while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) ++j;
        // A point needs at least one digit after it.
        if (j == i + 1) return false;
        frac = strtod(t.substr(i, j - i).c_str(), nullptr);
        i = j;
    }
    // The Z must be the last character. Testing the length first also keeps t[i] inside the text.
    if (i + 1 != t.size() || t[i] != 'Z') return false;
    int64_t days =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kDays1970To2001;
    // Whole seconds are summed as integers and the fraction is added last:
    // "2001-01-02T00:00:01.5Z" is day 1 and gives 86400 + 1 + 0.5 = 86401.5.
    at = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s) + frac;
    return true;
}

// ---- base64 ----

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes indented lines of 76 characters, the indent not counted, each holding 19 groups or 57
// bytes. No bytes give no lines.
void base64_append(std::string &out, const uint8_t *p, size_t n, const std::string &indent) {
    std::string line;
    auto flush = [&] {
        out += indent;
        out += line;
        out += '\n';
        line.clear();
    };
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes form a 24-bit group, missing ones counting as zero, and '=' replaces the
        // digits that hold no input. The single byte 0x4D gives 19, 16 and two pads: "TQ==".
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        line += kB64[v >> 18];
        line += kB64[(v >> 12) & 63];
        line += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        line += i + 2 < n ? kB64[v & 63] : '=';
        if (line.size() >= 76) flush();
    }
    // Writes the last, shorter line; after an exact multiple of 57 bytes the loop has already
    // flushed it.
    if (!line.empty()) flush();
}

// Appends to out, which may hold part of the data when the result is false.
bool base64_decode(const std::string &in, std::string &out) {
    uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (char c : in) {
        // Line breaks and indentation as written by base64_append are part of the element's text,
        // so they have to be passed over.
        if (isspace(static_cast<unsigned char>(c))) continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return false;  // data after padding
        // strchr also finds the terminating zero of kB64, so a zero byte must be ruled out before
        // the search.
        const char *p = c ? strchr(kB64, c) : nullptr;
        if (!p) return false;
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        // A byte is complete once 8 bits have gathered. "TQ==" supplies 12 bits: one byte comes
        // out and the 4 bits left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return pad <= 2;
}

// ---- writer ----

void escape_append(std::string &out, const std::string &text) {
    // Read as unsigned char so that the bytes of multi-byte UTF-8 characters compare above 0x20
    // and are copied unchanged instead of being taken for control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                // Other control characters become numeric references, so byte 1 is written as
                // "&#1;".
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    char buf[8];
                    snprintf(buf, sizeof buf, "&#%u;", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// Appends v to out, with depth serving both as the nesting level and as the number of tabs. On
// failure out keeps the partial markup, and the callers discard it.
bool write_value(std::string &out, TSTypeRef v, int depth, std::string &error) {
    std::string indent(static_cast<size_t>(depth), '\t');
    // This also ends the walk through a container that contains itself.
    if (depth > kMaxDepth) {
        error = "nesting too deep";
        return false;
    }
    TSTypeID t = TSGetTypeID(v);
    if (t == kTypeString) {
        std::u16string u = string_units(static_cast<TSStringRef>(v));
        std::string text;
        // Strict conversion: the string is refused rather than written with a replacement
        // character, which would read back as different text.
        if (!append_utf8(text, reinterpret_cast<const UniChar *>(u.data()), u.size(), false)) {
            error = "string with an unpaired surrogate";
            return false;
        }
        out += indent + "<string>";
        escape_append(out, text);
        out += "</string>\n";
    } else if (t == kTypeNumber) {
        auto n = static_cast<TSNumberRef>(v);
        // Floating and integer numbers use different elements so that the kind survives a round
        // trip: 1.0 is written as a real with the text "1", not as an integer.
        if (TSNumberIsFloatType(n)) {
            double d = 0;
            TSNumberGetValue(n, kTSNumberFloat64Type, &d);
            std::string text;
            // These spellings are the ones that Reader::value turns back into the same special
            // values.
            if (std::isnan(d))
                text = "nan";
            else if (std::isinf(d))
                text = d > 0 ? "+infinity" : "-infinity";
            else {
                char buf[64];
                // Without a precision, to_chars gives the shortest text that reads back as exactly
                // the same double, and the locale has no say in it.
                auto r = std::to_chars(buf, buf + sizeof buf, d);
                text.assign(buf, r.ptr);
            }
            out += indent + "<real>" + text + "</real>\n";
        } else {
            int64_t i = 0;
            TSNumberGetValue(n, kTSNumberSInt64Type, &i);
            out += indent + "<integer>" + std::to_string(i) + "</integer>\n";
        }
    } else if (t == kTypeBoolean) {
        out +=
            indent + (TSBooleanGetValue(static_cast<TSBooleanRef>(v)) ? "<true/>\n" : "<false/>\n");
    } else if (t == kTypeDate) {
        double at = TSDateGetAbsoluteTime(static_cast<TSDateRef>(v));
        // Must come before date_text, whose conversion to integer needs a finite, bounded value.
        if (!std::isfinite(at) || std::fabs(at) > kMaxDateSeconds) {
            error = "date outside the years 1 to 9999";
            return false;
        }
        out += indent + "<date>" + date_text(TSDateGetAbsoluteTime(static_cast<TSDateRef>(v))) +
               "</date>\n";
    } else if (t == kTypeData) {
        auto d = static_cast<TSDataRef>(v);
        out += indent + "<data>\n";
        base64_append(out, TSDataGetBytePtr(d), static_cast<size_t>(TSDataGetLength(d)), indent);
        out += indent + "</data>\n";
    } else if (t == kTypeArray) {
        auto a = static_cast<TSArrayRef>(v);
        TSIndex n = TSArrayGetCount(a);
        if (n == 0) {
            out += indent + "<array/>\n";
            return true;
        }
        out += indent + "<array>\n";
        for (TSIndex i = 0; i < n; ++i)
            if (!write_value(out, TSArrayGetValueAtIndex(a, i), depth + 1, error)) return false;
        out += indent + "</array>\n";
    } else if (t == kTypeDictionary) {
        auto d = static_cast<TSDictionaryRef>(v);
        TSIndex n = TSDictionaryGetCount(d);
        if (n == 0) {
            out += indent + "<dict/>\n";
            return true;
        }
        // The two vectors run in parallel, values[i] belonging to keys[i]. The pairs are written
        // in whatever order the dictionary delivers them.
        std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        TSDictionaryGetKeysAndValues(d, keys.data(), values.data());
        out += indent + "<dict>\n";
        for (size_t i = 0; i < keys.size(); ++i) {
            // Checked before the cast below, since a dictionary may have keys of other types.
            if (TSGetTypeID(keys[i]) != kTypeString) {
                error = "dictionary key that is not a string";
                return false;
            }
            std::string key;
            std::u16string u = string_units(static_cast<TSStringRef>(keys[i]));
            if (!append_utf8(key, reinterpret_cast<const UniChar *>(u.data()), u.size(), false)) {
                error = "key with an unpaired surrogate";
                return false;
            }
            out += indent + "\t<key>";
            escape_append(out, key);
            out += "</key>\n";
            // Depth plus one indents the value like its key, which has one tab more than the dict
            // element.
            if (!write_value(out, values[i], depth + 1, error)) return false;
        }
        out += indent + "</dict>\n";
    } else {
        error = v ? "value of a type property lists do not hold" : "NULL value";
        return false;
    }
    return true;
}

// ---- reader ----

struct Reader {
    // The unread input is [p, end). It needn't end in a zero byte, so each look ahead has to be
    // bounded by end.
    const char *p, *end;
    TSPropertyListMutabilityOptions options;
    std::string error;

    // Keeps the first message, which names the innermost cause, when callers report further
    // failures on the way out. Returning false lets a bool method fail in one statement; methods
    // that return objects add ", nullptr".
    bool fail(const char *what) {
        if (error.empty()) error = what;
        return false;
    }
    bool starts(const char *s) const {
        size_t n = strlen(s);
        return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0;
    }
    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // On success p stands just after s; on failure p hasn't moved and the error is set.
    bool skip_past(const char *s) {
        size_t n = strlen(s);
        for (const char *q = p; static_cast<size_t>(end - q) >= n; ++q)
            if (memcmp(q, s, n) == 0) {
                p = q + n;
                return true;
            }
        return fail("unterminated markup");
    }
    // Skips white space, comments, processing instructions and DOCTYPE.
    bool skip_misc() {
        // Loops because these items may follow one another in any number and order.
        for (;;) {
            skip_space();
            if (starts("<?")) {
                if (!skip_past("?>")) return false;
            } else if (starts("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (starts("<!DOCTYPE")) {
                if (!skip_past(">")) return false;
            } else {
                return true;
            }
        }
    }
    // Reads "<name ...>" or "<name/>"; sets empty for the latter.
    bool open_tag(std::string &name, bool &empty) {
        if (!skip_misc()) return false;
        // A closing tag is refused here, so a dictionary key without a value fails instead of
        // swallowing the end of its container.
        if (p >= end || *p != '<' || (p + 1 < end && p[1] == '/'))
            return fail("expected an element");
        ++p;
        const char *s = p;
        while (p < end && (isalnum(static_cast<unsigned char>(*p)))) ++p;
        // The name ends at the first character that is no letter or digit, so a plist tag with a
        // version attribute yields just "plist".
        name.assign(s, static_cast<size_t>(p - s));
        while (p < end && *p != '>') ++p;  // attributes are ignored
        if (p >= end) return fail("unterminated tag");
        // p stands on '>' and at least '<' lies before it, so looking one back stays inside the
        // input.
        empty = p[-1] == '/';
        ++p;
        return !name.empty() || fail("empty tag name");
    }
    // Consumes the closing tag, white space before '>' allowed. For name "dict" the input
    // "</dictx>" passes the prefix test and then fails at the x.
    bool close_tag(const std::string &name) {
        if (!skip_misc()) return false;
        std::string want = "</" + name;
        if (!starts(want.c_str())) return fail("mismatched closing tag");
        p += want.size();
        skip_space();
        if (p >= end || *p != '>') return fail("bad closing tag");
        ++p;
        return true;
    }
    // Text up to the next '<' that is not CDATA, with entities decoded.
    bool text(std::string &out) {
        while (p < end) {
            if (starts("<![CDATA[")) {
                // Skips the 9 characters of the CDATA opening. The content up to "]]>" is copied
                // as it stands, so "&amp;" inside it stays five characters.
                p += 9;
                const char *s = p;
                if (!skip_past("]]>")) return false;
                out.append(s, static_cast<size_t>(p - 3 - s));
            } else if (*p == '<') {
                return true;
            } else if (*p == '&') {
                // The search is limited to 12 bytes, the '&' and ';' included, so a stray '&'
                // doesn't scan the rest of the input. The longest ordinary reference,
                // "&#x10FFFF;", takes 10.
                const char *semi = static_cast<const char *>(
                    memchr(p, ';', static_cast<size_t>(std::min<ptrdiff_t>(end - p, 12))));
                if (!semi) return fail("bad entity");
                std::string ent(p + 1, semi);
                p = semi + 1;
                if (ent == "amp")
                    out += '&';
                else if (ent == "lt")
                    out += '<';
                else if (ent == "gt")
                    out += '>';
                else if (ent == "quot")
                    out += '"';
                else if (ent == "apos")
                    out += '\'';
                else if (ent.size() > 1 && ent[0] == '#') {
                    bool hex = ent[1] == 'x';
                    uint32_t cp = 0;
                    // "&#65;" and "&#x41;" both give A. The digits must reach the end of the
                    // entity, and zero, surrogates and values past the Unicode range are refused.
                    auto r = std::from_chars(ent.data() + (hex ? 2 : 1), ent.data() + ent.size(),
                                             cp, hex ? 16 : 10);
                    if (r.ec != std::errc() || r.ptr != ent.data() + ent.size() || cp == 0 ||
                        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        return fail("bad character reference");
                    append_utf8_codepoint(out, cp);
                } else {
                    return fail("unknown entity");
                }
            } else {
                // Bytes are copied unchecked here; value and dict test the finished text for valid
                // UTF-8.
                out += *p++;
            }
        }
        return fail("unexpected end of text");
    }
    // text stops at the first '<' that opens no CDATA, and close_tag then demands the end tag, so
    // an element nested in a string fails as a mismatch. An empty element leaves out as it was.
    bool element_text(const std::string &name, bool empty, std::string &out) {
        if (empty) return true;
        return text(out) && close_tag(name);
    }

    // Parses one element and returns a reference that the caller must release. NULL stands for
    // failure, with the cause usually in error.
    TSTypeRef value(int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep"), nullptr;
        std::string name;
        bool empty;
        if (!open_tag(name, empty)) return nullptr;
        bool mutableLeaves = options == kTSPropertyListMutableContainersAndLeaves;
        bool mutableContainers = options != kTSPropertyListImmutable;
        if (name == "dict") return dict(empty, depth, mutableContainers);
        if (name == "array") return array(empty, depth, mutableContainers);
        if (name == "true" || name == "false") {
            // The long form, an opening and a closing tag with nothing between them, is accepted
            // too.
            if (!empty && !close_tag(name)) return nullptr;
            // Returned without a retain although callers release what they get; this relies on the
            // constants being immortal.
            return name == "true" ? kTSBooleanTrue : kTSBooleanFalse;
        }
        std::string t;
        if (!element_text(name, empty, t)) return nullptr;
        if (name == "string" || name == "key") {
            std::u16string u;
            if (!decode_utf8(t, u)) return fail("string is not UTF-8"), nullptr;
            // Affects strings as values. dict builds its keys itself, and those are immutable
            // under all options.
            return mutableLeaves ? static_cast<TSTypeRef>(string_mutable_from_units(u))
                                 : string_from_units(u);
        }
        if (name == "integer") {
            std::string s = trim(t);
            int64_t i = 0;
            const char *b = s.data(), *e = s.data() + s.size();
            // from_chars doesn't accept a leading plus sign.
            if (b < e && *b == '+') ++b;
            auto r = std::from_chars(b, e, i);
            if (s.empty() || r.ec != std::errc() || r.ptr != e) {
                // 18446744073709551615 doesn't fit int64_t but parses here and becomes -1. A
                // number below INT64_MIN fails both attempts, since the unsigned parse takes no
                // minus sign.
                uint64_t u = 0;  // values past INT64_MAX keep their bit pattern
                auto r2 = std::from_chars(b, e, u);
                if (r2.ec != std::errc() || r2.ptr != e || s.empty())
                    return fail("bad integer"), nullptr;
                i = static_cast<int64_t>(u);
            }
            return TSNumberCreate(nullptr, kTSNumberSInt64Type, &i);
        }
        if (name == "real") {
            std::string s = trim(t);
            double d = 0;
            if (s == "nan")
                d = NAN;
            else if (s == "+infinity" || s == "inf" || s == "+inf")
                d = INFINITY;
            else if (s == "-infinity" || s == "-inf")
                d = -INFINITY;
            else {
                const char *b = s.data(), *e = s.data() + s.size();
                if (b < e && *b == '+') ++b;
                auto r = std::from_chars(b, e, d);
                // Trailing characters are refused, and so is a value that a double can't hold,
                // such as 1e999.
                if (s.empty() || r.ec != std::errc() || r.ptr != e)
                    return fail("bad real"), nullptr;
            }
            return TSNumberCreate(nullptr, kTSNumberFloat64Type, &d);
        }
        if (name == "date") {
            double at;
            if (!parse_date(trim(t), at)) return fail("bad date"), nullptr;
            return TSDateCreate(nullptr, at);
        }
        if (name == "data") {
            std::string bytes;
            if (!base64_decode(t, bytes)) return fail("bad base64"), nullptr;
            auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
            if (mutableLeaves) {
                Owned m(TSDataCreateMutable(nullptr, 0));
                TSDataAppendBytes(m.as_mutable<TSMutableDataRef>(), b,
                                  static_cast<TSIndex>(bytes.size()));
                // The append reports nothing here, so the length is compared to detect bytes that
                // weren't taken. Returning early lets m release the object.
                if (TSDataGetLength(static_cast<TSDataRef>(m.get())) !=
                    static_cast<TSIndex>(bytes.size()))
                    return fail("no memory"), nullptr;
                return m.release();
            }
            return TSDataCreate(nullptr, b, static_cast<TSIndex>(bytes.size()));
        }
        return fail("unknown element"), nullptr;
    }

    static std::string trim(const std::string &s) {
        size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }

    // Only looks ahead and doesn't consume the tag. False means either another element or a
    // failure in skip_misc, so the container loops test error right after it.
    bool at_close(const char *name) {
        if (!skip_misc()) return false;
        std::string want = std::string("</") + name;
        return starts(want.c_str());
    }

    // Containers are held by Owned while they fill, so that neither a parse error nor a failed
    // allocation leaks them; an element the container could not take fails the whole parse.
    TSTypeRef array(bool empty, int depth, bool isMutable) {
        Owned a(TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks));
        if (!a) return fail("no memory"), nullptr;
        auto *ma = a.as_mutable<TSMutableArrayRef>();
        if (!empty) {
            while (!at_close("array")) {
                if (!error.empty()) break;
                Owned v(value(depth + 1));
                if (!v) break;
                const TSIndex before = TSArrayGetCount(ma);
                TSArrayAppendValue(ma, v.get());
                // An unchanged count is the sign that the array couldn't grow.
                if (TSArrayGetCount(ma) == before) return fail("no memory"), nullptr;
            }
            if (!error.empty() || !close_tag("array")) return nullptr;
        }
        if (isMutable) return a.release();
        // The caller asked for an immutable result, so it gets a copy, and a releases the working
        // array on return.
        return TSArrayCreateCopy(nullptr, ma);
    }

    TSTypeRef dict(bool empty, int depth, bool isMutable) {
        Owned owner(TSDictionaryCreateMutable(nullptr, 0, &kTSCopyStringDictionaryKeyCallBacks,
                                              &kTSTypeDictionaryValueCallBacks));
        if (!owner) return fail("no memory"), nullptr;
        auto *d = owner.as_mutable<TSMutableDictionaryRef>();
        if (!empty) {
            while (!at_close("dict")) {
                if (!error.empty()) break;
                std::string name, keyText;
                bool keyEmpty;
                if (!open_tag(name, keyEmpty)) break;
                // Entries alternate strictly between a key element and a value, so any other
                // element in the key's place ends the parse.
                if (name != "key") {
                    fail("expected a key");
                    break;
                }
                if (!element_text(name, keyEmpty, keyText)) break;
                std::u16string u;
                if (!decode_utf8(keyText, u)) {
                    fail("key is not UTF-8");
                    break;
                }
                Owned v(value(depth + 1));
                if (!v) break;
                Owned key(string_from_units(u));
                if (key) TSDictionarySetValue(d, key.get(), v.get());
                // Reading the entry back and comparing pointers confirms that it was stored. For a
                // repeated key this means that the later value has replaced the earlier one.
                if (!key || TSDictionaryGetValue(d, key.get()) != v.get())
                    return fail("no memory"), nullptr;
            }
            if (!error.empty() || !close_tag("dict")) return nullptr;
        }
        if (isMutable) return owner.release();
        return TSDictionaryCreateCopy(nullptr, d);
    }
};

// The caller owns the string stored here and may pass a null pointer if it doesn't want the text.
void set_error(TSStringRef *errorString, const std::string &text) {
    if (errorString) *errorString = string_from_utf8_lenient(text);
}

}  // namespace

// Returns a reference owned by the caller, or NULL with error filled in. The plist wrapper is
// optional: a bare value element is accepted as well.
TSTypeRef plist_from_xml(const char *bytes, size_t n, TSPropertyListMutabilityOptions options,
                         std::string &error) {
    Reader r{bytes, bytes + n, options, {}};
    if (!r.skip_misc()) {
        error = r.error;
        return nullptr;
    }
    bool wrapped = r.starts("<plist");
    if (wrapped) {
        std::string name;
        bool empty;
        if (!r.open_tag(name, empty) || empty) {
            error = r.error.empty() ? "empty plist" : r.error;
            return nullptr;
        }
    }
    Owned v(r.value(0));
    // Handing the reference to TSRelease empties v, so the next test is skipped and the error is
    // reported below.
    if (v && wrapped && !r.close_tag("plist")) TSRelease(v.release());
    // White space and comments may follow the value, but nothing else. If skip_misc itself failed,
    // its message stays, because fail keeps the first one.
    if (v && (!r.skip_misc() || r.p != r.end)) {
        r.fail("text after the property list");
        TSRelease(v.release());
    }
    // The fallback text serves failures that set no message, such as an object that couldn't be
    // created.
    if (!v) error = r.error.empty() ? "malformed property list" : r.error;
    return v.release();
}

}  // namespace ts

using namespace ts;

extern "C" TSDataRef TSPropertyListCreateXMLData(TSAllocatorRef, TSTypeRef plist,
                                                 TSStringRef *errorString) {
    return no_throw(
        [&]() -> TSDataRef {
            // Cleared before any work, so a caller that gets NULL and no text knows that the
            // failure brought no description, as when an allocation throws.
            if (errorString) *errorString = nullptr;
            std::string out =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
            std::string error;
            if (!write_value(out, plist, 0, error)) {
                set_error(errorString, error);
                return nullptr;
            }
            out += "</plist>\n";
            return TSDataCreate(nullptr, reinterpret_cast<const uint8_t *>(out.data()),
                                static_cast<TSIndex>(out.size()));
        },
        static_cast<TSDataRef>(nullptr));
}

extern "C" TSTypeRef TSPropertyListCreateFromXMLData(TSAllocatorRef, TSDataRef xmlData,
                                                     TSPropertyListMutabilityOptions options,
                                                     TSStringRef *errorString) {
    return no_throw(
        [&]() -> TSTypeRef {
            if (errorString) *errorString = nullptr;
            // The type is verified before the byte pointer and length are taken from the object.
            if (TSGetTypeID(xmlData) != kTypeData) {
                set_error(errorString, "not data");
                return nullptr;
            }
            std::string error;
            TSTypeRef v =
                plist_from_xml(reinterpret_cast<const char *>(TSDataGetBytePtr(xmlData)),
                               static_cast<size_t>(TSDataGetLength(xmlData)), options, error);
            if (!v) set_error(errorString, error);
            return v;
        },
        static_cast<TSTypeRef>(nullptr));
}

extern "C" Boolean TSPropertyListIsValid(TSTypeRef plist, TSPropertyListFormat format) {
    return no_throw(
        [&]() -> Boolean {
            if (format != kTSPropertyListXMLFormat) return false;
            std::string out, error;
            // Validity is tested by writing the whole list and discarding the text, so it follows
            // exactly the rules of the writer and costs about as much as writing.
            return write_value(out, plist, 0, error);
        },
        static_cast<Boolean>(false));
}
