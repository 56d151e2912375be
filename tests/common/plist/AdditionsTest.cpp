// Stored fields into plist bytes: every type, arrays, Booleans, uniqued and localized strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TestLog.h"
#include "common/plist/QVPlistBytesAdditions.h"

// A stand-in for the object store: a value table of uniqued strings and a localized choice that
// takes the text after "fr:" when the languages ask for French.
namespace {
// db_get_string_for_id hands out pointers into these strings, so an entry must stay unchanged
// while the code under test still uses its text. The contents persist from one test to the next
// within a process.
std::map<uint32_t, std::string> g_strings;
// Counts hits and misses alike, so a test sets it to 0 just before the step it measures.
int g_lookups = 0;
}  // namespace

// Returns 0 after narrowing *start and *end to the chosen text, or 2 with both left as they were.
// Only the first language is looked at. For "en:Hello;fr:Bonjour;" and "fr", *start lands on the B
// and *end on the last semicolon.
int db_get_localized_string(datastore_info *, db_obj *, db_field *, db_field *,
                            const char **languages, char **start, const char **end) {
    if (languages == nullptr || languages[0] == nullptr || std::strcmp(languages[0], "fr") != 0) {
        return 2;
    }
    // The search stops at a NUL and not at *end, so the field's text has to carry its terminator.
    char *fr = std::strstr(*start, "fr:");
    if (fr == nullptr) return 2;
    *start = fr + 3;
    *end = std::strchr(*start, ';');
    return 0;
}

const char *db_get_string_for_id(datastore_info *, uint32_t id) {
    ++g_lookups;
    auto it = g_strings.find(id);
    return it == g_strings.end() ? nullptr : it->second.c_str();
}

namespace {

// Builds a stored field in host byte order: type at byte 0, flags at 2, name id at 4, value length
// at 8 and the value from byte 12. A 4-byte value gives a 16-byte vector.
std::vector<uint8_t> field(uint16_t type, uint16_t flags, const void *data, uint32_t length) {
    std::vector<uint8_t> f(12 + length);
    std::memcpy(&f[0], &type, 2);
    std::memcpy(&f[2], &flags, 2);
    const uint32_t nameId = 9;
    std::memcpy(&f[4], &nameId, 4);
    std::memcpy(&f[8], &length, 4);
    // With no value the vector ends at byte 12, so f[12] must not be touched.
    if (length) std::memcpy(&f[12], data, length);
    return f;
}

// Appends the field as the only value of a plist and decodes it back.
TSTypeRef round_trip(const std::vector<uint8_t> &f, const char **languages = nullptr,
                     QVPlistBytesRef into = nullptr) {
    // A caller's builder keeps its string bindings from call to call; a local one starts with
    // none.
    QVPlistBytesRef p = into ? into : QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    auto *fp = reinterpret_cast<db_field *>(const_cast<uint8_t *>(f.data()));
    QVPlistBytesAddSDBFieldLocalized(p, nullptr, nullptr, nullptr, fp, f.data() + 12, languages);
    QVPlistBytesEndPlist(p);
    // The plist just closed is the last one, even when a caller's builder already holds others.
    TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, QVPlistBytesGetPlistCount(p) - 1);
    // The value has to outlive a local builder; whoever called round_trip releases it.
    if (!into) TSRelease(p);
    return v;
}

std::string describe(TSTypeRef v) {
    // A missing value prints as NULL and the null object as null, so a failed decode cannot pass
    // for a stored null.
    if (v == nullptr) return "NULL";
    const TSTypeID t = TSGetTypeID(v);
    if (t == TSNullGetTypeID()) return "null";
    if (t == TSBooleanGetTypeID())
        return TSBooleanGetValue(static_cast<TSBooleanRef>(v)) ? "true" : "false";
    if (t == TSNumberGetTypeID()) {
        auto n = static_cast<TSNumberRef>(v);
        char buf[64];
        if (TSNumberIsFloatType(n)) {
            double d;
            TSNumberGetValue(n, kTSNumberFloat64Type, &d);
            snprintf(buf, sizeof buf, "%g", d);
        } else {
            long long i;
            TSNumberGetValue(n, kTSNumberSInt64Type, &i);
            snprintf(buf, sizeof buf, "%lld", i);
        }
        return buf;
    }
    if (t == TSDateGetTypeID()) {
        char buf[64];
        // %g keeps six significant digits, just enough for 86400.5.
        snprintf(buf, sizeof buf, "date %g", TSDateGetAbsoluteTime(static_cast<TSDateRef>(v)));
        return buf;
    }
    if (t == TSStringGetTypeID()) {
        char buf[256];
        TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf, kTSStringEncodingUTF8);
        return std::string("'") + buf + "'";
    }
    if (t == TSDataGetTypeID())
        return "data " + std::to_string(TSDataGetLength(static_cast<TSDataRef>(v)));
    if (t == TSArrayGetTypeID()) {
        std::string s = "[";
        auto a = static_cast<TSArrayRef>(v);
        for (TSIndex i = 0; i < TSArrayGetCount(a); ++i) {
            if (i) s += ",";
            // Elements are borrowed from the array, so the recursion releases nothing.
            s += describe(static_cast<TSTypeRef>(TSArrayGetValueAtIndex(a, i)));
        }
        return s + "]";
    }
    return "?";
}

std::string appended(uint16_t type, uint16_t flags, const void *data, uint32_t length,
                     const char **languages = nullptr) {
    TSTypeRef v = round_trip(field(type, flags, data, length), languages);
    std::string s = describe(v);
    if (v) TSRelease(v);
    return s;
}

// The stored length is sizeof(T), so T must have the width that the type code expects; the tests
// name T outright because a bare literal such as 250 would be stored as a 4-byte int.
template <typename T>
std::string one(uint16_t type, uint16_t flags, T value) {
    return appended(type, flags, &value, sizeof value);
}

}  // namespace

TEST(Additions, ScalarsByType) {
    kitest::QuietLog quiet;
    EXPECT_EQ(one<int8_t>(1, 0, -5), "-5");
    EXPECT_EQ(one<uint8_t>(2, 0, 250), "250");
    EXPECT_EQ(one<int16_t>(3, 0, -300), "-300");
    EXPECT_EQ(one<uint16_t>(4, 0, 65000), "65000");
    EXPECT_EQ(one<int32_t>(5, 0, -70000), "-70000");
    // The value is above INT32_MAX; read as signed it would come out as -294967296.
    EXPECT_EQ(one<uint32_t>(6, 0, 4000000000u), "4000000000");
    EXPECT_EQ(one<int64_t>(7, 0, -(int64_t{1} << 40)), "-1099511627776");
    EXPECT_EQ(one<uint64_t>(8, 0, uint64_t{1} << 40), "1099511627776");
    EXPECT_EQ(one<float>(9, 0, 1.5f), "1.5");
    EXPECT_EQ(one<double>(10, 0, -0.25), "-0.25");
    EXPECT_EQ(one<double>(12, 0, 86400.5), "date 86400.5");
    EXPECT_EQ(appended(11, 0, "hello", 6), "'hello'");
    // The length ends the text here, not a NUL: 5 bytes give 'unter'.
    EXPECT_EQ(appended(11, 0, "unterminated", 5), "'unter'");
    EXPECT_EQ(appended(14, 0, "\0\1\2\3", 4), "data 4");
    // Booleans from integers and reals.
    EXPECT_EQ(one<uint8_t>(2, 0x400, 1), "true");
    EXPECT_EQ(one<int32_t>(5, 0x400, 0), "false");
    // 0.5 must count as true, so a real may not be cut down to an integer before the test against
    // zero.
    EXPECT_EQ(one<double>(10, 0x400, 0.5), "true");
    EXPECT_EQ(one<float>(9, 0x400, 0.0f), "false");
    // No value: types 0 and above 15, types without a value form, truncated values.
    EXPECT_EQ(one<int32_t>(0, 0, 1), "null");
    EXPECT_EQ(one<int32_t>(16, 0, 1), "null");
    EXPECT_EQ(one<int32_t>(13, 0, 1), "null");
    EXPECT_EQ(one<int32_t>(15, 0x20, 1), "null");
    // Type 7 takes 8 bytes and gets 3, so no partial number may come out.
    EXPECT_EQ(appended(7, 0, "\1\2\3", 3), "null");
    EXPECT_EQ(appended(10, 0, "", 0), "null");
}

TEST(Additions, MultiValuedFieldsBecomeArrays) {
    const uint16_t shorts[3] = {0, 7, 65535};
    // Flag 0x20 asks for an array: 6 bytes of 2-byte values give 3 elements.
    EXPECT_EQ(appended(4, 0x20, shorts, 6), "[0,7,65535]");
    // 0x420 is 0x20 with 0x400, so the Boolean conversion applies to each element.
    EXPECT_EQ(appended(4, 0x420, shorts, 6), "[false,true,true]");
    uint8_t signedShorts[7] = {0xFF, 0xFF, 0, 0, 2, 0, 9};  // -1, 0, 2 and an odd byte
    EXPECT_EQ(appended(3, 0x20, signedShorts, 7), "[-1,0,2]");
    const double dates[2] = {1.0, 2.0};
    EXPECT_EQ(appended(12, 0x20, dates, 16), "[date 1,date 2]");
    // An empty multi-valued field is an empty array, while an empty single value is null.
    EXPECT_EQ(appended(5, 0x20, "", 0), "[]");
    // NULs separate the strings, two in a row leave an empty one between them, and the last string
    // ends at the length without a NUL.
    EXPECT_EQ(appended(11, 0x20, "a\0bc\0\0d", 7), "['a','bc','','d']");
}

TEST(Additions, UniquedStringsUseTheBuilderBindings) {
    g_strings = {{5, "kQVItemAuthors"}, {6, "kQVItemTitle"}};
    const uint32_t ids[3] = {5, 6, 5};
    g_lookups = 0;
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    // 0x30 is 0x20 with 0x10: the 12 bytes are three 4-byte ids to look up, not text.
    TSTypeRef v = round_trip(field(11, 0x30, ids, 12), nullptr, p);
    EXPECT_EQ(describe(v), "['kQVItemAuthors','kQVItemTitle','kQVItemAuthors']");
    EXPECT_EQ(g_lookups, 2);  // the second 5 was already bound
    TSRelease(v);
    // The builder knows both ids now: no lookups at all.
    g_lookups = 0;
    v = round_trip(field(11, 0x30, ids, 12), nullptr, p);
    EXPECT_EQ(describe(v), "['kQVItemAuthors','kQVItemTitle','kQVItemAuthors']");
    EXPECT_EQ(g_lookups, 0);
    TSRelease(v);
    TSRelease(p);
    // An id the store does not know is the empty string; a single uniqued value works the same.
    const uint32_t unknown = 99;
    // This call gets a fresh builder, so the id really reaches the store, whose nullptr must turn
    // into an empty string and not null.
    EXPECT_EQ(appended(11, 0x10, &unknown, 4), "''");
    const uint32_t six = 6;
    EXPECT_EQ(appended(11, 0x10, &six, 4), "'kQVItemTitle'");
}

TEST(Additions, LocalizedStringsFollowTheLanguages) {
    const char text[] = "en:Hello;fr:Bonjour;";
    const char *french[] = {"fr", nullptr};
    const char *german[] = {"de", nullptr};
    EXPECT_EQ(appended(11, 0x80, text, sizeof text, french), "'Bonjour'");
    // 0x90 adds the uniqued flag 0x10, yet the bytes must still be taken as localized text and not
    // as an id.
    EXPECT_EQ(appended(11, 0x90, text, sizeof text, french), "'Bonjour'");
    // The lookup returns 2 for German, and the result is then empty instead of the raw text with
    // all its choices.
    EXPECT_EQ(appended(11, 0x80, text, sizeof text, german), "''");
}
