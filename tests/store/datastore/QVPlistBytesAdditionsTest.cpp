// Stored fields into plist bytes: every type, arrays, Booleans, and uniqued and localized strings
// looked up in a real store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TestLog.h"
#include "store/datastore/DatastoreTestUtil.h"
#include "store/datastore/QVPlistBytesAdditions.h"

namespace {

// Lays out a stored field by hand: type at byte 0, flags at 2, name id at 4, value length at 8,
// the value from byte 12. A uint16_t value thus makes a vector of 14 bytes.
std::vector<uint8_t> field(uint16_t type, uint16_t flags, const void *data, uint32_t length) {
    std::vector<uint8_t> f(12 + length);
    std::memcpy(&f[0], &type, 2);
    std::memcpy(&f[2], &flags, 2);
    const uint32_t nameId = 9;
    std::memcpy(&f[4], &nameId, 4);
    std::memcpy(&f[8], &length, 4);
    // An empty value leaves the vector at 12 bytes, where f[12] would lie past its end.
    if (length) std::memcpy(&f[12], data, length);
    return f;
}

// Appends the field as the only value of a plist and decodes it back.
TSTypeRef round_trip(const std::vector<uint8_t> &f, const char **languages = nullptr,
                     QVPlistBytesRef into = nullptr, datastore_info *store = nullptr) {
    // A builder passed as into keeps what earlier appends taught it; without one, a fresh builder
    // lives for this call only.
    QVPlistBytesRef p = into ? into : QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    auto *fp = reinterpret_cast<db_field *>(const_cast<uint8_t *>(f.data()));
    QVPlistBytesAddSDBFieldLocalized(p, store, nullptr, nullptr, fp, f.data() + 12, languages);
    QVPlistBytesEndPlist(p);
    // A reused builder still holds its earlier plists, so the one just ended is the last: index 1
    // on the second call with the same builder.
    TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, QVPlistBytesGetPlistCount(p) - 1);
    // A builder that came from the caller stays the caller's to release, as does the returned
    // value.
    if (!into) TSRelease(p);
    return v;
}

// Turns a decoded value into text that keeps the types apart: strings are quoted, so '' differs
// from null, and Booleans are words, so a Boolean that came back as a number would show 1 instead
// of true.
std::string describe(TSTypeRef v) {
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
            // %g keeps six significant digits, which is just enough for the 86400.5 used below; a
            // value with more digits would be rounded here.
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
            // Elements go through the same function, so a wrong type inside an array shows as
            // clearly as outside one.
            s += describe(static_cast<TSTypeRef>(TSArrayGetValueAtIndex(a, i)));
        }
        return s + "]";
    }
    // No expectation contains a question mark, so a value of an unforeseen type fails its test.
    return "?";
}

std::string appended(uint16_t type, uint16_t flags, const void *data, uint32_t length,
                     const char **languages = nullptr, datastore_info *store = nullptr) {
    TSTypeRef v = round_trip(field(type, flags, data, length), languages, nullptr, store);
    std::string s = describe(v);
    if (v) TSRelease(v);
    return s;
}

// The field length is sizeof(T), so T has to be given explicitly and fit the type code, unless a
// mismatch is what the test wants.
template <typename T>
std::string one(uint16_t type, uint16_t flags, T value) {
    return appended(type, flags, &value, sizeof value);
}

}  // namespace

TEST(Additions, ScalarsByType) {
    kitest::QuietLog quiet;
    EXPECT_EQ(one<int8_t>(1, 0, -5), "-5");
    // The unsigned values have their top bit set, so a signed read would show: 250 would become
    // -6, and 4000000000 would become -294967296.
    EXPECT_EQ(one<uint8_t>(2, 0, 250), "250");
    EXPECT_EQ(one<int16_t>(3, 0, -300), "-300");
    EXPECT_EQ(one<uint16_t>(4, 0, 65000), "65000");
    EXPECT_EQ(one<int32_t>(5, 0, -70000), "-70000");
    EXPECT_EQ(one<uint32_t>(6, 0, 4000000000u), "4000000000");
    EXPECT_EQ(one<int64_t>(7, 0, -(int64_t{1} << 40)), "-1099511627776");
    EXPECT_EQ(one<uint64_t>(8, 0, uint64_t{1} << 40), "1099511627776");
    EXPECT_EQ(one<float>(9, 0, 1.5f), "1.5");
    EXPECT_EQ(one<double>(10, 0, -0.25), "-0.25");
    EXPECT_EQ(one<double>(12, 0, 86400.5), "date 86400.5");
    // Length 6 counts the terminating zero, which must not become part of the string.
    EXPECT_EQ(appended(11, 0, "hello", 6), "'hello'");
    // Here no zero lies within the length, so the string must end at byte 5 although more letters
    // follow in memory.
    EXPECT_EQ(appended(11, 0, "unterminated", 5), "'unter'");
    EXPECT_EQ(appended(14, 0, "\0\1\2\3", 4), "data 4");
    // Booleans from integers and reals.
    EXPECT_EQ(one<uint8_t>(2, 0x400, 1), "true");
    EXPECT_EQ(one<int32_t>(5, 0x400, 0), "false");
    // 0.5 must count as true: a conversion to an integer before the test against zero would make
    // it false.
    EXPECT_EQ(one<double>(10, 0x400, 0.5), "true");
    EXPECT_EQ(one<float>(9, 0x400, 0.0f), "false");
    // No value: types 0 and above 15, types without a value form, truncated values.
    EXPECT_EQ(one<int32_t>(0, 0, 1), "null");
    EXPECT_EQ(one<int32_t>(16, 0, 1), "null");
    EXPECT_EQ(one<int32_t>(13, 0, 1), "null");
    // The multi-value flag does not turn a type without a value form into an array.
    EXPECT_EQ(one<int32_t>(15, 0x20, 1), "null");
    // Type 7 takes eight bytes; three are too few for a value, and the result is null rather than
    // a partial number.
    EXPECT_EQ(appended(7, 0, "\1\2\3", 3), "null");
    EXPECT_EQ(appended(10, 0, "", 0), "null");
}

TEST(Additions, MultiValuedFieldsBecomeArrays) {
    const uint16_t shorts[3] = {0, 7, 65535};
    // The element count comes from the length: 6 bytes of 2-byte values make three elements.
    EXPECT_EQ(appended(4, 0x20, shorts, 6), "[0,7,65535]");
    // 0x420 joins the Boolean flag 0x400 and the multi-value flag 0x20, and the conversion applies
    // to each element.
    EXPECT_EQ(appended(4, 0x420, shorts, 6), "[false,true,true]");
    uint8_t signedShorts[7] = {0xFF, 0xFF, 0, 0, 2, 0, 9};  // -1, 0, 2 and an odd byte
    // Seven bytes hold three whole shorts; the trailing 9 is dropped and does not spoil the
    // others.
    EXPECT_EQ(appended(3, 0x20, signedShorts, 7), "[-1,0,2]");
    const double dates[2] = {1.0, 2.0};
    EXPECT_EQ(appended(12, 0x20, dates, 16), "[date 1,date 2]");
    // With 0x20 set, no bytes mean an array of no elements, whereas a single number without bytes
    // is null.
    EXPECT_EQ(appended(5, 0x20, "", 0), "[]");
    // Each zero ends a string, so two in a row enclose an empty one, and the final d is ended by
    // the length alone: the literal's own terminator is the eighth byte and is not passed.
    EXPECT_EQ(appended(11, 0x20, "a\0bc\0\0d", 7), "['a','bc','','d']");
}

TEST(Additions, UniquedStringsUseTheBuilderBindings) {
    ScratchDir dir, otherDir;
    StorePtr store = create_store(dir);
    const uint32_t authors = db_create_id_for_value(store.get(), "kQVItemAuthors");
    const uint32_t title = db_create_id_for_value(store.get(), "kQVItemTitle");
    // The repeated id checks that a string met twice within one field decodes both times.
    const uint32_t ids[3] = {authors, title, authors};
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    // 0x30 is multi-valued (0x20) plus uniqued (0x10): the 12 bytes are three 4-byte ids, not
    // text.
    TSTypeRef v = round_trip(field(11, 0x30, ids, 12), nullptr, p, store.get());
    EXPECT_EQ(describe(v), "['kQVItemAuthors','kQVItemTitle','kQVItemAuthors']");
    TSRelease(v);
    // The builder knows both ids now: a store that has never seen them is not asked.
    StorePtr other = create_store(otherDir);
    v = round_trip(field(11, 0x30, ids, 12), nullptr, p, other.get());
    EXPECT_EQ(describe(v), "['kQVItemAuthors','kQVItemTitle','kQVItemAuthors']");
    TSRelease(v);
    // round_trip leaves a builder it was given alone, so the release happens here, after both
    // appends.
    TSRelease(p);
    // An id the store does not know is the empty string; a single uniqued value works the same.
    kitest::QuietLog quiet;
    const uint32_t unknown = 999;
    EXPECT_EQ(appended(11, 0x10, &unknown, 4, nullptr, store.get()), "''");
    EXPECT_EQ(appended(11, 0x10, &title, 4, nullptr, store.get()), "'kQVItemTitle'");
    EXPECT_EQ(appended(11, 0x10, &title, 4), "''");  // no store: nothing to look up
}

TEST(Additions, LocalizedStringsFollowTheLanguages) {
    ScratchDir dir;
    StorePtr store = create_store(dir);
    db_obj *obj = make_object(store.get(), 4, 0, 1);
    const char *values[] = {"Hello", "Bonjour"};
    const db_int32_t lengths[] = {5, 7};
    const char *tags[] = {"en", "fr"};
    // obj goes in by address and is read again afterwards, so the field lookup below uses whatever
    // pointer this call leaves in it.
    ASSERT_EQ(db_add_localized_string_field(store.get(), &obj, "kQVItemDisplayName", 0, values,
                                            lengths, 2, tags),
              0);
    db_field *f = nullptr;
    void *data = nullptr;
    ASSERT_EQ(db_get_field(store.get(), obj, "kQVItemDisplayName", &f, &data), 0);
    // Each call makes its own builder, so the text chosen for one language cannot be carried over
    // to the next.
    auto text_for = [&](const char **languages) {
        QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
        QVPlistBytesBeginPlist(p);
        QVPlistBytesAddSDBFieldLocalized(p, store.get(), obj, nullptr, f, data, languages);
        QVPlistBytesEndPlist(p);
        TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, 0);
        std::string s = describe(v);
        if (v) TSRelease(v);
        TSRelease(p);
        return s;
    };
    // The language lists carry no count; a null pointer ends them.
    const char *french[] = {"fr", nullptr};
    const char *english[] = {"en", nullptr};
    EXPECT_EQ(text_for(french), "'Bonjour'");
    EXPECT_EQ(text_for(english), "'Hello'");
    // Without a store there is no choice to make: the empty string.
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    // The same field and the French list as before: only the missing store can account for a
    // different answer.
    QVPlistBytesAddSDBFieldLocalized(p, nullptr, obj, nullptr, f, data, french);
    QVPlistBytesEndPlist(p);
    TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, 0);
    EXPECT_EQ(describe(v), "''");
    if (v) TSRelease(v);
    TSRelease(p);
    // Freed last, because f and data were obtained from this object and the append above still
    // uses them.
    std::free(obj);
}
