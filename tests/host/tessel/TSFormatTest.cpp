// Formatting: printf conversions and %@ descriptions of nested collections.
#include <gtest/gtest.h>

#include "TSTestUtil.h"

namespace {

// Formats arguments through the framework's printf-style formatter and compares the result, as
// UTF-8 bytes, with literal text. The tests hand format and arguments to fmt, which packs them
// into a va_list, has a string created from them, copies that out and releases it, so the callers
// compare plain std::string values and own no formatted object. Later tests move from scalar
// conversions to %@, where the formatter asks the object for its description and a collection asks
// its members in turn.
std::string fmt(TSStringRef format, ...) {
    va_list args;
    va_start(args, format);
    TSStringRef s = TSStringCreateWithFormatAndArguments(nullptr, nullptr, format, args);
    va_end(args);
    std::string out = utf8(s);
    TSRelease(s);
    return out;
}

TEST(TSFormat, PrintfConversions) {
    EXPECT_EQ(fmt(TSSTR("%d|%5d|%-4d|%03d"), -7, 42, 1, 5), "-7|   42|1   |005");
    // 18446744073709551615 is the largest unsigned 64-bit value; read as signed it would print as
    // -1.
    EXPECT_EQ(fmt(TSSTR("%lld %llu %lx %zu"), -1LL, 18446744073709551615ULL, 255UL, (size_t)9),
              "-1 18446744073709551615 ff 9");
    EXPECT_EQ(fmt(TSSTR("%.2f %g %e"), 3.14159, 0.5, 1000.0), "3.14 0.5 1.000000e+03");
    // The precision in %.3s cuts "abcdef" to "abc", and a null pointer prints as a word instead of
    // being read.
    EXPECT_EQ(fmt(TSSTR("%s|%.3s|%6s|%s"), "abc", "abcdef", "r", (const char *)nullptr),
              "abc|abc|     r|(null)");
    // %C takes one UTF-16 unit: 0x20AC is the euro sign, which becomes three bytes in UTF-8.
    EXPECT_EQ(fmt(TSSTR("%c%C 100%%"), 'x', 0x20AC), "x\xE2\x82\xAC 100%");
    // A star takes its number from the arguments, before the value: width 4 for 7, then precision
    // 2 for "xyz".
    EXPECT_EQ(fmt(TSSTR("%*d|%.*s"), 4, 7, 2, "xyz"), "   7|xy");
    // %S gets no length, so the array needs its closing 0.
    const UniChar wide[] = {'h', 0xE9, 0};
    EXPECT_EQ(fmt(TSSTR("%S"), wide), "h\xC3\xA9");
    int untouched = 5;
    EXPECT_EQ(fmt(TSSTR("a%nb"), &untouched), "ab");
    EXPECT_EQ(untouched, 5);  // %n never writes
    EXPECT_EQ(fmt(TSSTR("trailing %")), "trailing %");
}

TEST(TSFormat, ObjectsDescribeThemselves) {
    int64_t big = 1234567890123LL;
    double half = 0.5;
    OwnedString name(make_string("caf\xC3\xA9"));
    Owned<TSNumberRef> n(TSNumberCreate(nullptr, kTSNumberSInt64Type, &big));
    Owned<TSNumberRef> d(TSNumberCreate(nullptr, kTSNumberDoubleType, &half));
    Owned<TSDateRef> date(TSDateCreate(nullptr, 0));
    const uint8_t bytes[] = {1, 2, 0xab, 0xcd, 0xef};
    Owned<TSDataRef> data(TSDataCreate(nullptr, bytes, 5));
    // A variadic call converts nothing to a handle type, so the raw ref is passed and not the
    // owning wrapper.
    EXPECT_EQ(fmt(TSSTR("[%@] [%@] [%@] [%@]"), name.ref, n.ref, d.ref, (TSTypeRef) nullptr),
              "[caf\xC3\xA9] [1234567890123] [0.5] [(null)]");
    EXPECT_EQ(fmt(TSSTR("%@ %@ %@"), kTSBooleanTrue, kTSNull, date.ref),
              "true <null> 2001-01-01 00:00:00 +0000");
    // Data prints in groups of four bytes, which leaves the fifth byte in a group of its own.
    EXPECT_EQ(fmt(TSSTR("%@"), data.ref), "<0102abcd ef>");
}

TEST(TSFormat, NestedCollections) {
    Owned<TSMutableArrayRef> inner(TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks));
    TSArrayAppendValue(inner, TSSTR("one"));
    TSArrayAppendValue(inner, TSSTR("two words"));
    Owned<TSMutableDictionaryRef> dict(TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    int seven = 7;
    Owned<TSNumberRef> n(TSNumberCreate(nullptr, kTSNumberIntType, &seven));
    TSDictionarySetValue(dict, TSSTR("list"), inner);
    TSDictionarySetValue(dict, TSSTR("n"), n);
    Owned<TSMutableDictionaryRef> empty(TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    TSDictionarySetValue(dict, TSSTR("empty"), empty);
    EXPECT_EQ(fmt(TSSTR("d=%@"), dict.ref),
              "d={\n"
              "    list = (\n"
              "        one,\n"
              "        \"two words\"\n"
              "    );\n"
              "    n = 7;\n"
              "    empty = {\n"
              "    };\n"
              "}");
    // A non-retaining pointer array describes its members by address.
    int x;
    const void *ptrs[] = {&x};
    Owned<TSArrayRef> raw(TSArrayCreate(nullptr, ptrs, 1, nullptr));
    char expect[64];
    // The address differs from run to run, so the expected text is built here.
    snprintf(expect, sizeof expect, "(\n    <%p>\n)", (void *)&x);
    EXPECT_EQ(fmt(TSSTR("%@"), raw.ref), expect);
}

TEST(TSFormat, InvalidUtf8ArgumentIsReplaced) {
    // The literal is split because a hex escape takes in any hex digit that follows, and b is one.
    // The bad byte comes out as U+FFFD, EF BF BD in UTF-8.
    EXPECT_EQ(fmt(TSSTR("<%s>"),
                  "a\xFF"
                  "b"),
              "<a\xEF\xBF\xBD"
              "b>");
    EXPECT_EQ(TSStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
}

}  // namespace

namespace {

TEST(TSFormat, SelfContainingCollectionStopsDescribing) {
    // TSCopyDescription as the describe callback makes describing the array describe its member,
    // which is the array again.
    const TSArrayCallBacks describing = {0, nullptr, nullptr, TSCopyDescription, nullptr};
    TSMutableArrayRef loop = TSArrayCreateMutable(nullptr, 0, &describing);
    TSArrayAppendValue(loop, loop);  // not retained: no cycle of counts
    std::string text = fmt(TSSTR("%@"), loop);
    EXPECT_NE(text.find("..."), std::string::npos);
    TSRelease(loop);
}

}  // namespace
