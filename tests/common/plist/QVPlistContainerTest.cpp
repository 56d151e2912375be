// The container API over builder bytes: key paths into a schema, numbers by tag, refusals.
#include "common/plist/QVPlistContainer.h"

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "TestLog.h"
#include "host/plistbytes/PlistFormat.h"

namespace {

// Serialises a dictionary of 40 attribute descriptions into container bytes and queries it through
// the C-style container API. SetUp builds the dictionary, writes it with the QVPlistBytes
// functions, copies the result into the fixture and creates the container over that copy, which
// the fixture keeps until after TearDown has released the container. The tests then follow key
// paths down to single values, convert hand-made number objects that need no container at all, and
// check that damaged bytes give a null container.
class QVPlistContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // {"Attributes": {name: {"uniqued": b, "multivalued": b, "nosearch": b}}, "Version": 3}
        QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
        TSMutableDictionaryRef attrs = TSDictionaryCreateMutable(
            nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        // The values depend on i: "uniqued" is true for odd i and "nosearch" only for 7. A lookup
        // that lands on a neighbouring entry therefore shows up as a wrong value.
        for (int i = 0; i < 40; ++i) {
            char name[32];
            snprintf(name, sizeof name, "kQVItemAttribute%d", i);
            TSMutableDictionaryRef desc = TSDictionaryCreateMutable(
                nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
            set(desc, "uniqued", i % 2 ? kTSBooleanTrue : kTSBooleanFalse);
            set(desc, "multivalued", kTSBooleanFalse);
            set(desc, "nosearch", i == 7 ? kTSBooleanTrue : kTSBooleanFalse);
            set(attrs, name, desc);
            // The attrs dictionary holds its own reference by now, so the local one is given up in
            // each round.
            TSRelease(desc);
        }
        TSMutableDictionaryRef root = TSDictionaryCreateMutable(
            nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        set(root, "Attributes", attrs);
        const int64_t version = 3;
        TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt64Type, &version);
        set(root, "Version", n);
        TSRelease(n);
        QVPlistBytesBeginPlist(p);
        EXPECT_TRUE(_QVPlistBytesAddObject(p, root));
        QVPlistBytesEndPlist(p);
        TSRelease(root);
        TSRelease(attrs);
        // Copied before p is released, because the byte pointer belongs to p.
        bytes.assign(QVPlistBytesGetBytePtr(p),
                     QVPlistBytesGetBytePtr(p) + QVPlistBytesGetLength(p));
        TSRelease(p);
        container = QVPlistContainerCreateWithBytes(nullptr, bytes.data(), bytes.size(), 0, 0);
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(container, nullptr);
    }
    void TearDown() override {
        if (container) TSRelease(container);
    }
    static void set(TSMutableDictionaryRef d, const char *key, TSTypeRef value) {
        TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
        // The key can be released right after this call because the dictionary keeps its own
        // reference.
        TSDictionarySetValue(d, k, value);
        TSRelease(k);
    }

    kitest::QuietLog quiet_;
    std::vector<uint8_t> bytes;
    QVPlistContainerRef container = nullptr;
};

}  // namespace

TEST_F(QVPlistContainerTest, KeyPathsFindSchemaEntries) {
    const QVPlistContainerBuffer buf = QVPlistContainerGetBuffer(container);
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof name, "kQVItemAttribute%d", i);
        // A path is a list of keys ended by a null pointer, one key for each dictionary level.
        const char *path[] = {"Attributes", name, "nosearch", nullptr};
        QVPlistObject o;
        ASSERT_TRUE(QVPlistContainerGetPlistObjectAtKeyArray(container, path, &o)) << name;
        EXPECT_EQ(QVPlistBooleanGetValue(buf, o), i == 7) << name;
        const char *uniq[] = {"Attributes", name, "uniqued", nullptr};
        ASSERT_TRUE(QVPlistContainerGetPlistObjectAtKeyArray(container, uniq, &o));
        EXPECT_EQ(QVPlistBooleanGetValue(buf, o), i % 2 == 1);
    }
    const char *version[] = {"Version", nullptr};
    QVPlistObject o;
    ASSERT_TRUE(QVPlistContainerGetPlistObjectAtKeyArray(container, version, &o));
    EXPECT_EQ(QVPlistNumberGetIntValue(buf, o), 3);

    // Missing keys, paths through a non-dictionary and the empty path.
    QVPlistObject untouched;
    // A marker value: the two failing lookups below must leave the output object as it was.
    untouched.reference.embeddedReference = 0x1234;
    const char *missing[] = {"Attributes", "kQVItemNothing", "nosearch", nullptr};
    // "Version" holds a number, so the path cannot go on to "x".
    const char *through[] = {"Version", "x", nullptr};
    EXPECT_FALSE(QVPlistContainerGetPlistObjectAtKeyArray(container, missing, &untouched));
    EXPECT_FALSE(QVPlistContainerGetPlistObjectAtKeyArray(container, through, &untouched));
    EXPECT_EQ(untouched.reference.embeddedReference, 0x1234u);
    const char *none[] = {nullptr};
    // With no keys to follow, the result is the root itself.
    ASSERT_TRUE(QVPlistContainerGetPlistObjectAtKeyArray(container, none, &o));
    EXPECT_EQ(o.reference.type, plistfmt::kTagDictionary);

    // A key given by length; a prefix of a stored key is not that key.
    QVPlistObject root = QVPlistGetRootPlistObject(container);
    // Only the first 7 characters count, so the key is "Version". On success o becomes that
    // number, which the last check of this test relies on.
    EXPECT_TRUE(QVPlistDictionaryGetPlistObjectForKey(buf, root, "VersionXYZ", 7, &o));
    EXPECT_FALSE(QVPlistDictionaryGetPlistObjectForKey(buf, root, "Versio", -1, &o));
    // Here o is still the number found two lines up, since the failed lookup in between did not
    // replace it; a lookup in a non-dictionary is refused.
    EXPECT_FALSE(QVPlistDictionaryGetPlistObjectForKey(buf, o, "Version", -1, &o));  // a number
}

// Builds objects by hand over a 40-byte block, so each tag's conversion is tested apart from
// container parsing.
TEST_F(QVPlistContainerTest, NumbersByTag) {
    std::vector<uint8_t> v(40, 0);
    // -(2^50) needs more than 32 bits, so a narrowed read would give another value.
    const int64_t big = -(int64_t{1} << 50);
    std::memcpy(&v[8], &big, 8);
    const QVPlistContainerBuffer buf{v.data(), v.size()};
    struct Case {
        uint8_t tag;
        double stored;  // at offset 16 for tag 0x33
        // An offset into the block for tags 0x23 and 0x33; for 0xE2 and 0xE3 it carries the
        // value's own bits.
        uint32_t word;
        int64_t expect;
    };
    float f = -7.9f;
    uint32_t fbits;
    // Copies the float's bit pattern into the word; a cast would convert the number instead.
    std::memcpy(&fbits, &f, 4);
    // Reals are cut toward zero (-2.99 gives -2, -7.9 gives -7), 1e300 is clamped to INT64_MAX and
    // NaN gives 0. The word 0xFFFFFFFE is read as signed, giving -2. A Boolean, tag 0xE1, is no
    // number and gives 0. Offset 36 plus 8 bytes is 44, beyond the 40 available, and also gives 0.
    const Case cases[] = {
        {0x23, 0, 8, big},  {0x33, -2.99, 16, -2},      {0x33, 1e300, 16, INT64_MAX},
        {0x33, NAN, 16, 0}, {0xE2, 0, 0xFFFFFFFEu, -2}, {0xE3, 0, fbits, -7},
        {0xE1, 0, 1, 0},    {0x23, 0, 36, 0},  // would read past the block
    };
    for (const Case &c : cases) {
        if (c.tag == 0x33) std::memcpy(&v[16], &c.stored, 8);
        QVPlistObject o;
        o.reference = {c.word, c.tag};
        // No reader function has checked these objects, so the flag is set by hand; the conversion
        // must still check the offset itself.
        o.valid = true;
        EXPECT_EQ(QVPlistNumberGetIntValue(buf, o), c.expect) << int(c.tag) << " " << c.stored;
    }
}

TEST_F(QVPlistContainerTest, CreationRefusesWhatIsNoContainer) {
    EXPECT_EQ(QVPlistContainerCreateWithBytes(nullptr, nullptr, 10, 0, 0), nullptr);
    EXPECT_EQ(QVPlistContainerCreateWithBytes(nullptr, bytes.data(), 0, 0, 0), nullptr);
    std::vector<uint8_t> swapped = bytes;
    std::swap(swapped[0], swapped[1]);  // the other byte order
    EXPECT_EQ(QVPlistContainerCreateWithBytes(nullptr, swapped.data(), swapped.size(), 0, 0),
              nullptr);
    // The block is now one byte shorter than the total size stored in its header.
    EXPECT_EQ(QVPlistContainerCreateWithBytes(nullptr, bytes.data(), bytes.size() - 1, 0, 0),
              nullptr);
    EXPECT_EQ(TSGetTypeID(container), QVPlistContainerGetTypeID());
}
