// XML property lists: round trip of every value type, refusals, and corrupt input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "TSTestUtil.h"

namespace {

// Writes property list values as XML, parses them back and checks that type, value and text
// survive, and that bad values or bad input give null. The two helpers carry this: parse wraps the
// text in a data object and returns a value the caller must release, while write returns the XML,
// or an empty string when the value is refused. Most round trips chain them, so a refused write
// reaches parse as an empty document, which is itself an error.
TSTypeRef parse(const std::string &xml,
                TSPropertyListMutabilityOptions opts = kTSPropertyListImmutable,
                std::string *error = nullptr) {
    Owned<TSDataRef> data(TSDataCreate(nullptr, (const uint8_t *)xml.data(), (TSIndex)xml.size()));
    TSStringRef err = nullptr;
    TSTypeRef v = TSPropertyListCreateFromXMLData(nullptr, data, opts, &err);
    // The message is copied before the release below, because the caller gets a std::string and
    // never the framework string.
    if (error) *error = utf8(err);
    TSRelease(err);
    return v;
}

std::string write(TSTypeRef v) {
    Owned<TSDataRef> data(TSPropertyListCreateXMLData(nullptr, v, nullptr));
    if (!data.ref) return std::string();
    // Built from pointer and length, since the data object is not a zero-terminated string.
    return std::string((const char *)TSDataGetBytePtr(data), (size_t)TSDataGetLength(data));
}

TEST(TSPropertyList, EveryValueTypeRoundTrips) {
    // INT64_MIN has no positive counterpart in 64 bits, so reading the digits first and negating
    // afterwards would overflow.
    int64_t big = INT64_MIN, small = 42;
    // 5e-324 is the smallest positive double, which is lost if the writer prints too few digits or
    // the parser rounds to zero.
    double pi = 3.141592653589793, inf = INFINITY, tiny = 5e-324;
    const uint8_t bytes[] = {0, 1, 2, 0xFE, 0xFF};
    Owned<TSMutableDictionaryRef> root(TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    Owned<TSMutableArrayRef> list(TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks));
    // Holds markup characters, a character that needs two UTF-16 units, and the control character
    // 1, which XML 1.0 does not allow in text yet must come back unchanged.
    OwnedString text(
        make_string("a < b & c > d \"q\" \xE2\x82\xAC \xF0\x9F\x98\x80 \x01 tab\tend"));
    Owned<TSNumberRef> n1(TSNumberCreate(nullptr, kTSNumberSInt64Type, &big));
    Owned<TSNumberRef> n2(TSNumberCreate(nullptr, kTSNumberSInt64Type, &small));
    Owned<TSNumberRef> r1(TSNumberCreate(nullptr, kTSNumberDoubleType, &pi));
    Owned<TSNumberRef> r2(TSNumberCreate(nullptr, kTSNumberDoubleType, &inf));
    Owned<TSNumberRef> r3(TSNumberCreate(nullptr, kTSNumberDoubleType, &tiny));
    // 2000 was a leap year: 366 days of 86400 seconds are 31622400, counted back from 2001. The
    // extra half second checks that fractions are kept.
    Owned<TSDateRef> d1(
        TSDateCreate(nullptr, -31622400.5));  // 2000-01-01T00:00:00 minus half a second
    Owned<TSDateRef> d2(TSDateCreate(nullptr, 789012345));
    Owned<TSDataRef> data(TSDataCreate(nullptr, bytes, 5));
    Owned<TSDataRef> noData(TSDataCreate(nullptr, nullptr, 0));
    Owned<TSDictionaryRef> emptyDict(
        TSDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
    Owned<TSArrayRef> emptyArray(TSArrayCreate(nullptr, nullptr, 0, nullptr));
    // The order matters, because the type checks below use positions: 3 is the integer 42, 4 is pi
    // and 9 is the date d1.
    for (TSTypeRef v :
         {(TSTypeRef)text.ref, (TSTypeRef)TSSTR(""), (TSTypeRef)n1.ref, (TSTypeRef)n2.ref,
          (TSTypeRef)r1.ref, (TSTypeRef)r2.ref, (TSTypeRef)r3.ref, (TSTypeRef)kTSBooleanTrue,
          (TSTypeRef)kTSBooleanFalse, (TSTypeRef)d1.ref, (TSTypeRef)d2.ref, (TSTypeRef)data.ref,
          (TSTypeRef)noData.ref, (TSTypeRef)emptyDict.ref, (TSTypeRef)emptyArray.ref})
        TSArrayAppendValue(list, v);
    TSDictionarySetValue(root, TSSTR("list"), list);
    // Keys need the same escaping as string values.
    TSDictionarySetValue(root, TSSTR("key & <odd>"), TSSTR("v"));
    TSDictionarySetValue(root, TSSTR("nested"), emptyDict);
    ASSERT_TRUE(TSPropertyListIsValid(root, kTSPropertyListXMLFormat));
    std::string xml = write(root);
    ASSERT_FALSE(xml.empty());
    std::string error;
    Owned<TSTypeRef> back(parse(xml, kTSPropertyListImmutable, &error));
    ASSERT_NE(back.ref, nullptr) << error << "\n" << xml;
    EXPECT_TRUE(TSEqual(back, root)) << xml;
    // Types survive, not only values: the integer stays an integer, the real a real.
    auto backList = (TSArrayRef)TSDictionaryGetValue((TSDictionaryRef)back.ref, TSSTR("list"));
    EXPECT_FALSE(TSNumberIsFloatType((TSNumberRef)TSArrayGetValueAtIndex(backList, 3)));
    EXPECT_TRUE(TSNumberIsFloatType((TSNumberRef)TSArrayGetValueAtIndex(backList, 4)));
    EXPECT_EQ(TSGetTypeID(TSArrayGetValueAtIndex(backList, 9)), TSDateGetTypeID());
    // Writing the parsed copy must give the same bytes, so nothing in the text depends on which
    // objects were used.
    EXPECT_EQ(write(back), xml);  // stable text
}

TEST(TSPropertyList, MutabilityOptions) {
    const std::string xml =
        "<plist><dict><key>a</key><array><string>x</string></array></dict></plist>";
    Owned<TSTypeRef> frozen(parse(xml));
    Owned<TSTypeRef> containers(parse(xml, kTSPropertyListMutableContainers));
    Owned<TSTypeRef> leaves(parse(xml, kTSPropertyListMutableContainersAndLeaves));
    // Casts the constness away and tries to add a second key. An immutable dictionary ignores the
    // call, so the returned count shows whether it was mutable: 1 or 2.
    auto add = [](TSTypeRef dict) {
        TSDictionarySetValue((TSMutableDictionaryRef)(void *)dict, TSSTR("b"), TSSTR("y"));
        return TSDictionaryGetCount((TSDictionaryRef)dict);
    };
    EXPECT_EQ(add(frozen), 1);
    EXPECT_EQ(add(containers), 2);
    // Appends to the string inside the array, one level below what add touches. It tells mutable
    // containers, which leave "x", from mutable leaves, which give "x!".
    auto leaf = [](TSTypeRef dict) {
        auto a = (TSArrayRef)TSDictionaryGetValue((TSDictionaryRef)dict, TSSTR("a"));
        auto s = (TSMutableStringRef)(void *)TSArrayGetValueAtIndex(a, 0);
        TSStringAppend(s, TSSTR("!"));
        return utf8(s);
    };
    EXPECT_EQ(leaf(containers), "x");
    EXPECT_EQ(leaf(leaves), "x!");
}

TEST(TSPropertyList, UnwritableValuesAreRefused) {
    Owned<TSMutableArrayRef> a(TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks));
    // kTSNull is a valid object but has no property list form.
    TSArrayAppendValue(a, kTSNull);
    TSStringRef err = nullptr;
    EXPECT_EQ(TSPropertyListCreateXMLData(nullptr, a, &err), nullptr);
    EXPECT_NE(err, nullptr);
    // The error string belongs to the caller, as the value would on success.
    TSRelease(err);
    int one = 1;
    Owned<TSNumberRef> n(TSNumberCreate(nullptr, kTSNumberIntType, &one));
    // A number is allowed as a value but not as a key, so the dictionary as a whole is not valid.
    const void *k[] = {n.ref}, *v[] = {n.ref};
    Owned<TSDictionaryRef> numKey(TSDictionaryCreate(
        nullptr, k, v, 1, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    EXPECT_FALSE(TSPropertyListIsValid(numKey, kTSPropertyListXMLFormat));
    // The second half of a surrogate pair without its first half has no UTF-8 form.
    const UniChar lone[] = {0xDC00};
    OwnedString bad(TSStringCreateWithCharacters(nullptr, lone, 1));
    EXPECT_FALSE(TSPropertyListIsValid(bad, kTSPropertyListXMLFormat));
}

TEST(TSPropertyList, MalformedInputIsRefusedWithAnError) {
    // Covers broken structure, numbers, dates and text: month 13, an unknown entity, a reference
    // to character 0, a byte that UTF-8 never uses, crossed tags, and text after the root.
    const char *kBad[] = {
        "",
        "<plist>",
        "<plist><dict><key>a</key></dict></plist>",        // key without value
        "<plist><dict><string>a</string></dict></plist>",  // value without key
        "<plist><integer>12x</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>1.5.2</real></plist>",
        "<plist><date>2001-13-01T00:00:00Z</date></plist>",
        "<plist><data>@@@@</data></plist>",
        "<plist><string>a &bogus; b</string></plist>",
        "<plist><string>&#0;</string></plist>",
        "<plist><string>\xFF</string></plist>",
        "<plist><array><string>a</array></string></plist>",
        "<plist><unknown/></plist>",
        "<plist><true/></plist> trailing",
        "<plist><string>unterminated",
        "<!-- never closed",
    };
    for (const char *b : kBad) {
        std::string error;
        TSTypeRef v = parse(b, kTSPropertyListImmutable, &error);
        EXPECT_EQ(v, nullptr) << b;
        EXPECT_FALSE(error.empty()) << b;
        // Does nothing when the input was refused; it frees the value if the expectation above
        // failed.
        TSRelease(v);
    }
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "<array>";
    EXPECT_EQ(parse(deep), nullptr);  // bounded nesting
}

TEST(TSPropertyList, AcceptsProlog) {
    // The declaration, DOCTYPE and comment before the root are skipped. CDATA text and a character
    // reference join into one string, and an integer may have spaces and a plus sign around its
    // digits.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist SYSTEM \"x.dtd\">\n<!-- c "
        "-->\n"
        "<plist version=\"1.0\"><dict><key>k</key><string><![CDATA[<raw>]]> &#x20AC;</string>"
        "<key>e</key><string/><key>i</key><integer> +7 </integer></dict></plist>\n";
    Owned<TSTypeRef> v(parse(xml));
    ASSERT_NE(v.ref, nullptr);
    EXPECT_EQ(utf8((TSStringRef)TSDictionaryGetValue((TSDictionaryRef)v.ref, TSSTR("k"))),
              "<raw> \xE2\x82\xAC");
    // A self-closing string is an empty string under its key, not a missing value.
    EXPECT_EQ(
        TSStringGetLength((TSStringRef)TSDictionaryGetValue((TSDictionaryRef)v.ref, TSSTR("e"))),
        0);
}

// Mutations of a valid document: every result is either a property list or an error, never a
// crash or a leak (the sanitizer build checks both).
TEST(TSPropertyList, FuzzedDocumentsNeverCrash) {
    Owned<TSMutableDictionaryRef> root(TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks));
    int64_t i = 99;
    double r = 0.25;
    const uint8_t bytes[] = {1, 2, 3};
    Owned<TSNumberRef> ni(TSNumberCreate(nullptr, kTSNumberSInt64Type, &i));
    Owned<TSNumberRef> nr(TSNumberCreate(nullptr, kTSNumberDoubleType, &r));
    Owned<TSDataRef> d(TSDataCreate(nullptr, bytes, 3));
    Owned<TSDateRef> t(TSDateCreate(nullptr, 1000.5));
    // One item for each of several types, plus a string that needs escaping, so that edits can
    // land in many kinds of element.
    const void *items[] = {ni.ref, nr.ref, d.ref, t.ref, kTSBooleanTrue, TSSTR("s&<")};
    Owned<TSArrayRef> arr(TSArrayCreate(nullptr, items, 6, &kTSTypeArrayCallBacks));
    TSDictionarySetValue(root, TSSTR("arr"), arr);
    TSDictionarySetValue(root, TSSTR("str"), TSSTR("text"));
    const std::string xml = write(root);
    // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // Made of characters from tags, entities, numbers and dates, plus two bytes that break UTF-8:
    // C3 expects a second byte and FF is never valid.
    const char kAlphabet[] = "<>/&;#x=\"'[]!?-abcdefgkprsty0129.+ \n\xC3\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string m = xml;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a size above zero, which the refill at the end of the loop keeps
            // true.
            size_t at = rng() % m.size();
            switch (rng() % 3) {
                case 0:
                    // Less one, to leave out the literal's closing zero byte.
                    m[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)];
                    break;
                case 1:
                    // Removes one to eight bytes; erase stops at the end of the string when fewer
                    // are left.
                    m.erase(at, 1 + rng() % 8);
                    break;
                default:
                    m.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
                    break;
            }
            if (m.empty()) m = "<";
        }
        // About one round in five keeps just a prefix, which may be empty.
        if (rng() % 5 == 0) m.resize(rng() % m.size());
        TSTypeRef v = parse(m);
        TSRelease(v);
    }
}

}  // namespace

namespace {

TEST(TSPropertyList, DatesAtTheEdges) {
    // The values are exact in binary, so equality can be tested without a tolerance. -0.25 falls
    // at 23:59:59.75 on the last day of 2000, so the fraction must count forward from the earlier
    // second.
    for (double at : {-6.0e10, 2.4e11, -0.25}) {  // about year 100, year 9600, just before 2001
        Owned<TSDateRef> d(TSDateCreate(nullptr, at));
        Owned<TSTypeRef> back(parse(write(d)));
        ASSERT_NE(back.ref, nullptr) << at;
        EXPECT_EQ(TSDateGetAbsoluteTime((TSDateRef)back.ref), at);
    }
    // NaN and infinity have no calendar date, and 1e300 seconds is finite but far beyond any
    // usable year.
    for (double at : {(double)NAN, (double)INFINITY, 1e300}) {
        Owned<TSDateRef> d(TSDateCreate(nullptr, at));
        EXPECT_FALSE(TSPropertyListIsValid(d, kTSPropertyListXMLFormat)) << at;
        EXPECT_FALSE(describe(d).empty());  // described as a number, no crash
    }
    EXPECT_EQ(parse("<date>99999999999-01-01T00:00:00Z</date>"), nullptr);
    EXPECT_EQ(parse("<date>2001-01-01T00:00:00</date>"), nullptr);
    EXPECT_EQ(parse("<date>2001-1-01T00:00:00Z</date>"), nullptr);
}

}  // namespace
