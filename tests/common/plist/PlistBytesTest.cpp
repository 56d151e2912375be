// Plist bytes end to end: builder -> bytes -> framework values, for every value kind and nesting,
// interned and raw keys, several plists, read-only copies, and corrupt bytes.
#include <gtest/gtest.h>
#include <host/QVItemNames.h>
#include <host/QVPlistBytes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestLog.h"
#include "host/plistbytes/PlistFormat.h"

namespace {

// The framework builds a new fixture for each test, so quiet_ lives exactly as long as one test
// body.
class PlistBytesTest : public ::testing::Test {
protected:
    kitest::QuietLog quiet_;
};

// Takes over one reference and releases it at the end of the scope; null is allowed. Give it
// results of Create and Copy calls, not the borrowed elements that at() returns.
struct Owned {
    TSTypeRef ref;
    explicit Owned(TSTypeRef r) : ref(r) {}
    ~Owned() {
        if (ref) TSRelease(ref);
    }
    // A copy would release the same reference twice.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

// The caller owns the result, as with num and real below, and usually hands it to an Owned.
TSStringRef str(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}
TSNumberRef num(int64_t v) { return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v); }
TSNumberRef real(double v) { return TSNumberCreate(nullptr, kTSNumberFloat64Type, &v); }

// EXPECT_EQ reports a wrong type but does not stop, so i starts at 0 to give a defined result if
// the conversion fails.
int64_t int_of(TSTypeRef v) {
    int64_t i = 0;
    EXPECT_EQ(TSGetTypeID(v), TSNumberGetTypeID());
    TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &i);
    return i;
}
double real_of(TSTypeRef v) {
    double d = 0;
    EXPECT_EQ(TSGetTypeID(v), TSNumberGetTypeID());
    TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberFloat64Type, &d);
    return d;
}
// The buffer starts zeroed, so a failed conversion yields an empty string rather than stray bytes.
std::string text_of(TSTypeRef v) {
    EXPECT_EQ(TSGetTypeID(v), TSStringGetTypeID());
    char buf[256] = {};
    TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf, kTSStringEncodingUTF8);
    return buf;
}
// The element is borrowed and stays valid only while something holds the array.
TSTypeRef at(TSTypeRef array, TSIndex i) {
    EXPECT_EQ(TSGetTypeID(array), TSArrayGetTypeID());
    return static_cast<TSTypeRef>(TSArrayGetValueAtIndex(static_cast<TSArrayRef>(array), i));
}

}  // namespace

TEST_F(PlistBytesTest, EveryValueKindRoundTrips) {
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    ASSERT_TRUE(QVPlistBytesBeginPlist(p));
    ASSERT_TRUE(QVPlistBytesBeginArray(p));
    // The values straddle the 32-bit limits: 2147483647 is the last that fits in a signed 32-bit
    // integer and 2147483648 the first that needs more.
    const int64_t ints[] = {0,         -1,       INT32_MIN, INT32_MAX, int64_t{INT32_MAX} + 1,
                            INT64_MIN, INT64_MAX};
    for (int64_t i : ints) EXPECT_TRUE(QVPlistBytesAddInteger(p, i));
    const double reals[] = {0.5, -0.0, 0.1, 1e300, -3.25, NAN, INFINITY};
    for (double d : reals) EXPECT_TRUE(QVPlistBytesAddReal(p, d));
    EXPECT_TRUE(QVPlistBytesAddBoolean(p, true));
    EXPECT_TRUE(QVPlistBytesAddBoolean(p, false));
    EXPECT_TRUE(QVPlistBytesAddNull(p));
    EXPECT_TRUE(QVPlistBytesAddDate(p, 789012345.5));
    EXPECT_TRUE(QVPlistBytesAddCString(p, "caf\xc3\xa9", -1));
    // A length of -1 reads up to the NUL, while 3 takes just "abc" of the longer text.
    EXPECT_TRUE(QVPlistBytesAddCString(p, "abcdef", 3));
    EXPECT_TRUE(QVPlistBytesAddCString(p, "", -1));
    EXPECT_TRUE(QVPlistBytesAddInternedCString(p, "kQVItemTitle", -1));
    // The explicit length matters, since the first byte is a NUL.
    EXPECT_TRUE(QVPlistBytesAddData(p, "\x00\xff\x01", 3));
    EXPECT_TRUE(QVPlistBytesAddData(p, nullptr, 0));
    ASSERT_TRUE(QVPlistBytesBeginArray(p));  // nested, and an empty one inside it
    ASSERT_TRUE(QVPlistBytesBeginArray(p));
    ASSERT_TRUE(QVPlistBytesEndArray(p));
    EXPECT_TRUE(QVPlistBytesAddInteger(p, 77));
    ASSERT_TRUE(QVPlistBytesEndArray(p));
    ASSERT_TRUE(QVPlistBytesEndArray(p));
    ASSERT_TRUE(QVPlistBytesEndPlist(p));

    Owned v(QVPlistBytesCopyPlistAtIndex(p, 0));
    ASSERT_NE(v.ref, nullptr);
    // The sum follows the order of the calls above: integers, reals, two Booleans with the null,
    // date, plain strings, interned string, two data values and the nested array, 25 in all. The
    // checks below walk the array with i in the same order, so a new value needs its check at the
    // matching place.
    ASSERT_EQ(TSArrayGetCount(static_cast<TSArrayRef>(v.ref)), 7 + 7 + 3 + 1 + 3 + 1 + 2 + 1);
    TSIndex i = 0;
    for (int64_t expect : ints) EXPECT_EQ(int_of(at(v.ref, i++)), expect);
    for (double expect : reals) {
        const double got = real_of(at(v.ref, i++));
        // NaN is unequal to itself, so it needs its own check.
        if (std::isnan(expect)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, expect);
            // -0.0 == 0.0 holds, so only the sign bit shows whether the minus survived.
            EXPECT_EQ(std::signbit(got), std::signbit(expect));
        }
    }
    // Booleans and null are shared constants, so comparing pointers is enough here.
    EXPECT_EQ(at(v.ref, i++), static_cast<TSTypeRef>(kTSBooleanTrue));
    EXPECT_EQ(at(v.ref, i++), static_cast<TSTypeRef>(kTSBooleanFalse));
    EXPECT_EQ(at(v.ref, i++), static_cast<TSTypeRef>(kTSNull));
    TSTypeRef date = at(v.ref, i++);
    ASSERT_EQ(TSGetTypeID(date), TSDateGetTypeID());
    EXPECT_EQ(TSDateGetAbsoluteTime(static_cast<TSDateRef>(date)), 789012345.5);
    EXPECT_EQ(text_of(at(v.ref, i++)), "caf\xc3\xa9");
    EXPECT_EQ(text_of(at(v.ref, i++)), "abc");
    EXPECT_EQ(text_of(at(v.ref, i++)), "");
    EXPECT_TRUE(TSEqual(at(v.ref, i++), kQVItemTitle));
    TSTypeRef data = at(v.ref, i++);
    ASSERT_EQ(TSGetTypeID(data), TSDataGetTypeID());
    ASSERT_EQ(TSDataGetLength(static_cast<TSDataRef>(data)), 3);
    EXPECT_EQ(std::memcmp(TSDataGetBytePtr(static_cast<TSDataRef>(data)), "\x00\xff\x01", 3), 0);
    EXPECT_EQ(TSDataGetLength(static_cast<TSDataRef>(at(v.ref, i++))), 0);
    TSTypeRef nested = at(v.ref, i++);
    EXPECT_EQ(TSArrayGetCount(static_cast<TSArrayRef>(at(nested, 0))), 0);
    EXPECT_EQ(int_of(at(nested, 1)), 77);
    TSRelease(p);
}

TEST_F(PlistBytesTest, ObjectsRoundTripThroughReadOnlyBytes) {
    // {"name": "x", "n": 3, "list": [1.5, {"deep": true}], "empty": {}, "blob": <01 02>}
    Owned name(str("x")), n(num(3)), r(real(1.5));
    const void *dk[] = {str("deep")};
    const void *dv[] = {kTSBooleanTrue};
    // The dictionary retains its keys through the callbacks, so the reference from str("deep")
    // still has to be released here.
    Owned deepKey(dk[0]);
    Owned deep(TSDictionaryCreate(nullptr, dk, dv, 1, &kTSTypeDictionaryKeyCallBacks,
                                  &kTSTypeDictionaryValueCallBacks));
    const void *items[] = {r.ref, deep.ref};
    Owned list(TSArrayCreate(nullptr, items, 2, &kTSTypeArrayCallBacks));
    Owned empty(TSDictionaryCreate(nullptr, nullptr, nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                   &kTSTypeDictionaryValueCallBacks));
    Owned blob(TSDataCreate(nullptr, reinterpret_cast<const uint8_t *>("\1\2"), 2));
    Owned k1(str("name")), k2(str("n")), k3(str("list")), k4(str("empty")), k5(str("blob"));
    const void *keys[] = {k1.ref, k2.ref, k3.ref, k4.ref, k5.ref};
    const void *values[] = {name.ref, n.ref, list.ref, empty.ref, blob.ref};
    Owned dict(TSDictionaryCreate(nullptr, keys, values, 5, &kTSTypeDictionaryKeyCallBacks,
                                  &kTSTypeDictionaryValueCallBacks));

    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    for (int round = 0; round < 2; ++round) {  // two plists in one container
        ASSERT_TRUE(QVPlistBytesBeginPlist(p));
        ASSERT_TRUE(_QVPlistBytesAddObject(p, round == 0 ? dict.ref : list.ref));
        ASSERT_TRUE(QVPlistBytesEndPlist(p));
    }
    // The second container is built from the raw bytes alone. Releasing p before decoding means
    // that ro cannot lean on the builder's buffer.
    QVPlistBytesRef ro =
        QVPlistBytesCreate(nullptr, QVPlistBytesGetBytePtr(p), QVPlistBytesGetLength(p));
    ASSERT_NE(ro, nullptr);
    TSRelease(p);
    EXPECT_EQ(QVPlistBytesGetPlistCount(ro), 2);
    Owned first(QVPlistBytesCopyPlistAtIndex(ro, 0));
    Owned second(QVPlistBytesCopyPlistAtIndex(ro, 1));
    EXPECT_TRUE(TSEqual(first.ref, dict.ref));
    EXPECT_TRUE(TSEqual(second.ref, list.ref));
    // Two plists make 0 and 1 the valid indexes; one past the end and a negative index both give
    // null.
    EXPECT_EQ(QVPlistBytesCopyPlistAtIndex(ro, 2), nullptr);
    EXPECT_EQ(QVPlistBytesCopyPlistAtIndex(ro, -1), nullptr);
    EXPECT_FALSE(QVPlistBytesAddNull(ro));  // read-only
    TSRelease(ro);
}

TEST_F(PlistBytesTest, ValuesWithoutPlistFormBecomeNull) {
    const void *vals[] = {kTSNull};
    Owned key(num(5));  // a dictionary key that is not a string
    const void *keys[] = {key.ref};
    Owned dict(TSDictionaryCreate(nullptr, keys, vals, 1, &kTSTypeDictionaryKeyCallBacks,
                                  &kTSTypeDictionaryValueCallBacks));
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    // The call reports failure but still appends a null, so that later elements keep their
    // positions.
    EXPECT_FALSE(_QVPlistBytesAddObject(p, nullptr));
    // The dictionary goes in without its only entry, which leaves an empty one, and false tells
    // the caller that something was lost.
    EXPECT_FALSE(_QVPlistBytesAddObject(p, dict.ref));  // the entry is left out
    EXPECT_TRUE(QVPlistBytesAddInteger(p, 1));
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
    Owned v(QVPlistBytesCopyPlistAtIndex(p, 0));
    ASSERT_EQ(TSArrayGetCount(static_cast<TSArrayRef>(v.ref)), 3);  // positions kept
    EXPECT_EQ(at(v.ref, 0), static_cast<TSTypeRef>(kTSNull));
    EXPECT_EQ(TSDictionaryGetCount(static_cast<TSDictionaryRef>(at(v.ref, 1))), 0);
    EXPECT_EQ(int_of(at(v.ref, 2)), 1);
    TSRelease(p);
}

TEST_F(PlistBytesTest, TextThatIsNotUtf8IsWrittenAsNull) {
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    // In order: a byte that UTF-8 never uses, a two-byte sequence cut short, an overlong form of
    // "/", the surrogate U+D800, and U+110000, just past the last code point.
    const char *bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char *b : bad) EXPECT_FALSE(QVPlistBytesAddCString(p, b, -1)) << b;
    EXPECT_FALSE(QVPlistBytesAddInternedCString(p, "\xfe", -1));
    // Refused text must not bind the id either, which is why the next call with id 3 fails.
    EXPECT_FALSE(QVPlistBytesAddRawInternedCStringKeyWithString(p, 3, "\x80", -1));
    EXPECT_FALSE(QVPlistBytesAddRawInternedCStringKey(p, 3));  // not bound
    // The length is given because of the NUL inside: 4 bytes of emoji and 7 further characters
    // make 11.
    EXPECT_TRUE(QVPlistBytesAddCString(p, "\xf0\x9f\x98\x80 nul:\0!", 11));
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
    Owned v(QVPlistBytesCopyPlistAtIndex(p, 0));
    ASSERT_NE(v.ref, nullptr);
    // Five bad strings, the bad interned string and the bad key text give 7 nulls, and the valid
    // text makes 8. The call with the unbound id appended nothing.
    ASSERT_EQ(TSArrayGetCount(static_cast<TSArrayRef>(v.ref)), 8);
    for (TSIndex i = 0; i < 7; ++i) EXPECT_EQ(at(v.ref, i), static_cast<TSTypeRef>(kTSNull));
    // String length counts UTF-16 units: the emoji takes a surrogate pair, so 2, and the other
    // characters 1 each.
    EXPECT_EQ(TSStringGetLength(static_cast<TSStringRef>(at(v.ref, 7))), 2 + 7);
    TSRelease(p);
}

TEST_F(PlistBytesTest, RawInternedKeysBindOnceAndAreWrittenByReference) {
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    const uint32_t id = 17 | 0x40000000;
    EXPECT_FALSE(QVPlistBytesAddRawInternedCStringKey(p, id));  // unbound: nothing appended
    // Binds the id to the text and appends its first use in one call; the loop below then needs
    // the id alone.
    EXPECT_TRUE(QVPlistBytesAddRawInternedCStringKeyWithString(p, id, "kQVItemAuthors", -1));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(QVPlistBytesAddRawInternedCStringKey(p, id));
    // The same text without an id must reuse the stored copy, or the length checked below would
    // grow.
    EXPECT_TRUE(QVPlistBytesAddInternedCString(p, "kQVItemAuthors", -1));
    // Id 0 fails here just for want of a binding; the next line shows that it can be bound like
    // others.
    EXPECT_FALSE(QVPlistBytesAddRawInternedCStringKey(p, 0));
    EXPECT_TRUE(QVPlistBytesAddRawInternedCStringKeyWithString(p, 0, "kQVItemTextContent", -1));
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
    // Each use is one 5-byte reference: the two texts are stored once each.
    const TSIndex keyArea = 2 * 3 + 14 + 18;
    // The sum is 29 + 10 + 515 + 5 + 38 = 597 bytes. In the key area, 14 and 18 are the lengths of
    // the two texts. Writing the 14-byte text out at each of its 102 uses would take 1428 bytes on
    // its own.
    EXPECT_EQ(QVPlistBytesGetLength(p), 29 + 10 + 103 * 5 + 5 + keyArea);

    QVPlistBytesRef copy = QVPlistBytesCreateMutableCopy(nullptr, 0, p);
    EXPECT_TRUE(QVPlistBytesBeginPlist(copy));
    EXPECT_TRUE(QVPlistBytesAddRawInternedCStringKey(copy, id));  // bindings travel with a copy
    EXPECT_TRUE(QVPlistBytesEndPlist(copy));
    // The plist added to the copy must not show up in the source.
    EXPECT_EQ(QVPlistBytesGetPlistCount(p), 1);
    EXPECT_EQ(QVPlistBytesGetPlistCount(copy), 2);

    Owned v(QVPlistBytesCopyPlistAtIndex(p, 0));
    ASSERT_EQ(TSArrayGetCount(static_cast<TSArrayRef>(v.ref)), 103);
    // One use with the text, 100 by id and one as a plain interned string make 102 equal elements.
    for (TSIndex i = 0; i < 102; ++i) EXPECT_TRUE(TSEqual(at(v.ref, i), kQVItemAuthors));
    EXPECT_TRUE(TSEqual(at(v.ref, 102), kQVItemTextContent));
    Owned w(QVPlistBytesCopyPlistAtIndex(copy, 1));
    EXPECT_TRUE(TSEqual(w.ref, kQVItemAuthors));
    TSRelease(copy);
    TSRelease(p);
}

TEST_F(PlistBytesTest, OpenPlistIsNotPartOfTheBytes) {
    QVPlistBytesRef p = QVPlistBytesCreateMutableUsingMalloc(nullptr, 16);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesAddInteger(p, 1);
    QVPlistBytesEndPlist(p);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    QVPlistBytesAddCString(p, "pending", -1);
    // A plist counts once it is closed; the one opened above is still pending.
    EXPECT_EQ(QVPlistBytesGetPlistCount(p), 1);
    Owned v(QVPlistBytesCopyPlistAtIndex(p, 0));  // reading does not disturb the open plist
    EXPECT_EQ(int_of(v.ref), 1);
    QVPlistBytesAddCString(p, "more", -1);
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
    Owned w(QVPlistBytesCopyPlistAtIndex(p, 1));
    ASSERT_NE(w.ref, nullptr);
    // "pending" is element 0, so finding "more" at 1 shows that the array went on growing
    // correctly after the read in between.
    EXPECT_EQ(text_of(at(w.ref, 1)), "more");
    TSRelease(p);
}

TEST_F(PlistBytesTest, CorruptBytesGiveNoValue) {
    EXPECT_EQ(QVPlistBytesCreate(nullptr, nullptr, 10), nullptr);
    const uint8_t junk[40] = {0xDE, 0xBA};
    QVPlistBytesRef j = QVPlistBytesCreate(nullptr, junk, sizeof junk);
    // Junk may be turned down at creation or later at decoding; both are accepted, as long as no
    // value comes out.
    if (j) {
        EXPECT_EQ(QVPlistBytesCopyPlistAtIndex(j, 0), nullptr);
        TSRelease(j);
    }

    // Random mutations of a real container decode to a value or to NULL, never a crash.
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    // Nulls, nested arrays, 64-bit integers, text, a repeated key and dates give the mutations
    // many kinds of record to hit.
    for (int i = 0; i < 6; ++i) {
        QVPlistBytesAddNull(p);
        QVPlistBytesBeginArray(p);
        QVPlistBytesAddInteger(p, int64_t{1} << (40 + i));
        QVPlistBytesAddCString(p, "value", -1);
        QVPlistBytesAddInternedCString(p, "kQVItemKind", -1);
        QVPlistBytesAddDate(p, i);
        QVPlistBytesEndArray(p);
    }
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
    // Copies the bytes out, since the pointer belongs to p, which is released next.
    const std::vector<uint8_t> good(QVPlistBytesGetBytePtr(p),
                                    QVPlistBytesGetBytePtr(p) + QVPlistBytesGetLength(p));
    TSRelease(p);
    // The fixed seed gives the same number sequence on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> v = good;
        // Overwrites one to three bytes anywhere, header included. A position may come up twice or
        // receive its old value, so some rounds change less.
        for (int e = 1 + rng() % 3; e > 0; --e) v[rng() % v.size()] = static_cast<uint8_t>(rng());
        QVPlistBytesRef m = QVPlistBytesCreate(nullptr, v.data(), static_cast<TSIndex>(v.size()));
        // Creation has to succeed even with a damaged header; bad contents are turned down when
        // the plist is copied.
        ASSERT_NE(m, nullptr);
        TSTypeRef value = QVPlistBytesCopyPlistAtIndex(m, 0);
        if (value) {
            TSRelease(value);
        } else {
            ++refused;
        }
        TSRelease(m);
    }
    // Without this the loop would also pass if the decoder ignored every change.
    EXPECT_GT(refused, 0);
}

namespace {

// A hand-made container holding one plist: levels arrays, each inside the one before, every array
// holding `refs` references to the next (the innermost: to the embedded value innermostTag, word).
std::vector<uint8_t> chain_of_arrays(int levels, int refs, uint8_t innermostTag, uint32_t word) {
    using namespace plistfmt;
    // The header is reserved as zeros and filled in last, because the sizes and the root offset
    // are not known before the arrays are written.
    std::vector<uint8_t> v(kHeaderSize, 0);
    // Writes one array record and returns its offset from the start of the container. The lambda
    // receives itself as self in order to recurse. It keeps offsets instead of pointers, since
    // each resize may move the vector's storage.
    auto write = [&](auto &self, int level) -> uint32_t {
        const uint32_t record = static_cast<uint32_t>(v.size());
        // The record's own header comes first and the child is written straight after it, so a
        // child lies inside its parent, ahead of the parent's references.
        v.resize(v.size() + kArrayHeaderSize);
        const bool inner = level == levels - 1;
        const uint32_t child = inner ? word : self(self, level + 1);
        // Must be taken after the child is written: it is the distance from the record's start to
        // its first reference. With one reference per array, an innermost array has 10, and its
        // parent 10 + 15 = 25.
        const uint32_t offsetToBase = static_cast<uint32_t>(v.size() - record);
        for (int k = 0; k < refs; ++k) {
            v.resize(v.size() + kRefSize);
            put32(&v[v.size() - kRefSize], child);
            // The last byte of a reference is its tag; the four before it hold the child's offset
            // or, at the innermost level, the value itself.
            v.back() = inner ? innermostTag : uint8_t{kTagArray};
        }
        // The stored size leaves out its own 4 bytes: an innermost array with one reference takes
        // 15 bytes and stores 11.
        put32(&v[record], static_cast<uint32_t>(v.size() - record - 4));
        put16(&v[record + 4], static_cast<uint16_t>(refs));
        put32(&v[record + 6], offsetToBase);
        return record;
    };
    const uint32_t root = write(write, 0);
    // Measures the arrays alone, so it has to be taken before the top reference is added.
    const uint32_t area = static_cast<uint32_t>(v.size() - kHeaderSize);
    v.resize(v.size() + kRefSize);
    put32(&v[v.size() - kRefSize], root);
    v.back() = kTagArray;
    put16(v.data(), kByteOrderWord);
    // Correct only now that no more bytes will be appended.
    put32(&v[kOffTotalSize], static_cast<uint32_t>(v.size()));
    // The root is named twice with the same offset and tag: here in the header and in the
    // reference at the end of the bytes.
    put32(&v[kOffRootRef], root);
    v[kOffRootRef + 4] = kTagArray;
    // The top record has its count at byte 4 and its offset at byte 6, like an array record; the
    // count is 1 for the single plist.
    put32(&v[kOffTopRecord], area);
    put16(&v[kOffTopRecord + 4], 1);
    put32(&v[kOffTopRecord + 6], area);
    return v;
}

TSTypeRef copy_first_plist(const std::vector<uint8_t> &v) {
    QVPlistBytesRef m = QVPlistBytesCreate(nullptr, v.data(), static_cast<TSIndex>(v.size()));
    EXPECT_NE(m, nullptr);
    // EXPECT_NE does not leave the function, so null has to be handled before the copy.
    if (m == nullptr) return nullptr;
    TSTypeRef value = QVPlistBytesCopyPlistAtIndex(m, 0);
    // The value must stand on its own once its container is gone; the caller owns it.
    TSRelease(m);
    return value;
}

// The integer at the bottom of levels nested one-element arrays; -1 when the shape differs.
int64_t innermost_integer(TSTypeRef v, int levels) {
    for (int i = 0; i < levels; ++i) {
        // The null check comes first because a refused decode reaches this function as a null
        // value.
        if (v == nullptr || TSGetTypeID(v) != TSArrayGetTypeID() ||
            TSArrayGetCount(static_cast<TSArrayRef>(v)) != 1)
            return -1;
        v = static_cast<TSTypeRef>(TSArrayGetValueAtIndex(static_cast<TSArrayRef>(v), 0));
    }
    // The tests store 42 at the bottom, so -1 cannot be mistaken for the expected result.
    return v && TSGetTypeID(v) == TSNumberGetTypeID() ? int_of(v) : -1;
}

}  // namespace

// A crafted container where each array's two references both name the one child array inside
// it: every rule holds, but decoding would double with every level. The decode budget refuses it.
TEST_F(PlistBytesTest, SharedChildrenCannotExplodeTheDecode) {
    // 40 levels with two references each would decode to 2^40 nulls, about 1.1 trillion, although
    // the arrays take up just 20 bytes per level, 800 in all.
    EXPECT_EQ(copy_first_plist(chain_of_arrays(40, 2, plistfmt::kTagNull, 0)), nullptr);
}

// Builder and reader share one nesting limit: what the builder accepts reads back, one level
// deeper is refused by the builder (which stays usable), and the reader refuses deeper
// containers made by hand.
TEST_F(PlistBytesTest, NestingLimitIsTheSameOnBothSides) {
    const int limit = static_cast<int>(plistfmt::kMaxNesting);
    // Covers the smallest nesting, both sides of the limit and a depth far beyond it.
    for (int levels : {1, limit - 1, limit, limit + 1, 2 * limit}) {
        SCOPED_TRACE(levels);
        QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
        ASSERT_TRUE(QVPlistBytesBeginPlist(p));
        int opened = 0;
        while (opened < levels && QVPlistBytesBeginArray(p)) ++opened;
        // Beyond the limit BeginArray returns false and the loop stops, so exactly limit arrays
        // are open.
        EXPECT_EQ(opened, std::min(levels, limit));
        EXPECT_TRUE(QVPlistBytesAddInteger(p, 42));
        // Closes as many arrays as were really opened; a refused BeginArray leaves nothing to
        // close.
        for (int i = 0; i < opened; ++i) EXPECT_TRUE(QVPlistBytesEndArray(p));
        EXPECT_TRUE(QVPlistBytesEndPlist(p));
        Owned built(QVPlistBytesCopyPlistAtIndex(p, 0));
        EXPECT_EQ(innermost_integer(built.ref, opened), 42);

        // The same nesting as a framework value: added whole only within the limit.
        TSTypeRef value = num(42);
        // Wraps the value once per level. The new array retains what it holds, so releasing value
        // leaves the array as its owner, and the one reference left at the end goes to deep.
        for (int i = 0; i < levels; ++i) {
            const void *one[] = {value};
            TSTypeRef outer = TSArrayCreate(nullptr, one, 1, &kTSTypeArrayCallBacks);
            TSRelease(value);
            value = outer;
        }
        Owned deep(value);
        ASSERT_TRUE(QVPlistBytesBeginPlist(p));
        // Too deep a value makes the call return false, yet the plist must still close properly on
        // the next line.
        EXPECT_EQ(_QVPlistBytesAddObject(p, deep.ref), levels <= limit);
        EXPECT_TRUE(QVPlistBytesEndPlist(p));
        if (levels <= limit) {
            // Index 0 is the plist built call by call above, so the added object is at 1.
            Owned object(QVPlistBytesCopyPlistAtIndex(p, 1));
            EXPECT_EQ(innermost_integer(object.ref, levels), 42);
        }
        TSRelease(p);

        // These bytes never pass through the builder, so the reader has to enforce the limit by
        // itself.
        Owned hand(copy_first_plist(chain_of_arrays(levels, 1, plistfmt::kTagInt32, 42)));
        EXPECT_EQ(hand.ref != nullptr, levels <= limit);
        if (levels <= limit) {
            EXPECT_EQ(innermost_integer(hand.ref, levels), 42);
        }
    }
}
