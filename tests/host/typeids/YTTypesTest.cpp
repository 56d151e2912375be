// The content-type registry: children, pedigree, tags and preferred identifiers, and the
// soundness of the built-in table itself (parents exist and come first, no cycles).
#include "host/typeids/YTTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns a new reference that the caller must release.
TSStringRef S(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}

// Consumes the array by releasing it, so a Copy result can be passed straight in. A null array
// gives an empty vector, so tests that must tell null from empty compare the raw result instead.
std::vector<std::string> strings(TSArrayRef a) {
    std::vector<std::string> out;
    if (!a) return out;
    for (TSIndex i = 0; i < TSArrayGetCount(a); ++i) {
        char buf[256];
        EXPECT_TRUE(TSStringGetCString(static_cast<TSStringRef>(TSArrayGetValueAtIndex(a, i)), buf,
                                       sizeof buf, kTSStringEncodingUTF8));
        out.emplace_back(buf);
    }
    TSRelease(a);
    return out;
}

std::vector<std::string> tags(const char *id, TSStringRef cls) {
    TSStringRef s = S(id);
    auto out = strings(YTTypeCopyAllTagsWithClass(s, cls));
    TSRelease(s);
    return out;
}

TEST(TypeIds, TableIsSound) {
    size_t count = 0;
    const ki::typeids::TypeRow *rows = ki::typeids::type_rows(&count);
    std::set<std::string> seen;
    size_t grouped = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string id = rows[i].id;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(id.rfind("base.", 0), 0u) << id;
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
        // The parents are packed as consecutive NUL-terminated strings, with an empty string
        // ending the list. As seen holds no later rows, a parent that is defined further down
        // fails here.
        for (const char *p = rows[i].parents; *p; p += strlen(p) + 1)
            EXPECT_TRUE(seen.count(p)) << id << " names " << p << " before it is defined";
        for (const char *c = rows[i].codes; *c; c += strlen(c) + 1)
            EXPECT_EQ(strlen(c), 4u) << id << " code " << c;
        EXPECT_LE(rows[i].group, 18) << id;
        EXPECT_NE(rows[i].group, 17) << id;
        // Group 0 stays out of the total checked after the loop.
        if (rows[i].group) ++grouped;
    }
    // An exact total: giving a row a group, or taking its group away, means changing this number
    // too.
    EXPECT_EQ(grouped, 129u);
}

TEST(TypeIds, ChildrenPedigreeAndConformance) {
    TSStringRef image = S("base.image"), jpeg = S("base.jpeg"), data = S("base.data"),
                text = S("base.text"), none = S("base.no-such-type");
    std::vector<std::string> kids = strings(YTTypeCopyChildIdentifiers(image));
    // Looks for single members instead of comparing the whole list, so further child types of
    // base.image do not break the test.
    EXPECT_NE(std::find(kids.begin(), kids.end(), "base.jpeg"), kids.end());
    EXPECT_NE(std::find(kids.begin(), kids.end(), "base.svg-image"), kids.end());
    // A known type without children and an unknown type both give null, so this result alone
    // cannot tell them apart.
    EXPECT_EQ(YTTypeCopyChildIdentifiers(jpeg), nullptr);  // a leaf type
    EXPECT_EQ(YTTypeCopyChildIdentifiers(none), nullptr);

    // Nearest first, each ancestor once although base.item is reached twice.
    EXPECT_EQ(strings(YTTypeCopyPedigree(jpeg)),
              (std::vector<std::string>{"base.image", "base.data", "base.content", "base.item"}));
    EXPECT_EQ(YTTypeCopyPedigree(none), nullptr);
    EXPECT_TRUE(YTTypeConformsTo(jpeg, data));
    // A type conforms to itself even though its pedigree leaves it out.
    EXPECT_TRUE(YTTypeConformsTo(jpeg, jpeg));
    EXPECT_FALSE(YTTypeConformsTo(jpeg, text));
    EXPECT_FALSE(YTTypeConformsTo(none, data));
    for (TSStringRef s : {image, jpeg, data, text, none}) TSRelease(s);
}

TEST(TypeIds, TagsAndPreferredIdentifiers) {
    // Compares the order as well as the members, so jpg has to come first.
    EXPECT_EQ(tags("base.jpeg", kYTTagClassFilenameExtension),
              (std::vector<std::string>{"jpg", "jpeg", "jpe"}));
    EXPECT_EQ(tags("base.jpeg", kYTTagClassTypeCode), (std::vector<std::string>{"JPEG"}));
    EXPECT_TRUE(tags("base.image", kYTTagClassFilenameExtension).empty());
    // A tag class without entries for the type reads as empty, since the helper turns null into an
    // empty vector.
    EXPECT_TRUE(tags("base.jpeg", TSSTR("base.mime-type")).empty());

    struct PreferCase {
        TSStringRef cls;
        const char *tag;
        // Null passes no constraint. Otherwise the match must conform to this type: pdf is found
        // under base.composite-content but not under base.image.
        const char *conformingTo;
        const char *expected;  // NULL: none
    };
    const PreferCase cases[] = {
        {kYTTagClassFilenameExtension, "JPG", nullptr, "base.jpeg"},  // extensions ignore case
        {kYTTagClassFilenameExtension, "pdf", "base.composite-content", "base.pdf"},
        {kYTTagClassFilenameExtension, "pdf", "base.image", nullptr},
        {kYTTagClassTypeCode, "TEXT", nullptr, "base.plain-text"},
        {kYTTagClassTypeCode, "text", nullptr, nullptr},  // codes are exact
        {kYTTagClassFilenameExtension, "", nullptr, nullptr},
        {kYTTagClassFilenameExtension, "nosuchext", nullptr, nullptr},
    };
    for (const PreferCase &c : cases) {
        TSStringRef tag = S(c.tag);
        TSStringRef want = c.conformingTo ? S(c.conformingTo) : nullptr;
        TSStringRef got = YTTypeCreatePreferredIdentifierForTag(c.cls, tag, want);
        if (!c.expected) {
            EXPECT_EQ(got, nullptr) << c.tag;
        } else {
            ASSERT_NE(got, nullptr) << c.tag;
            char buf[128];
            ASSERT_TRUE(TSStringGetCString(got, buf, sizeof buf, kTSStringEncodingUTF8));
            EXPECT_STREQ(buf, c.expected);
            // A found identifier is a new reference, unlike the class constants in the table,
            // which are not released.
            TSRelease(got);
        }
        TSRelease(tag);
        if (want) TSRelease(want);
    }
}

TEST(TypeIds, NonStringsAreUnknown) {
    int32_t v = 3;
    TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &v);
    // A number posing as a string must be recognised by its runtime type before its contents are
    // read as text.
    EXPECT_EQ(YTTypeCopyChildIdentifiers(reinterpret_cast<TSStringRef>(n)), nullptr);
    EXPECT_EQ(YTTypeCopyPedigree(nullptr), nullptr);
    EXPECT_EQ(YTTypeCopyAllTagsWithClass(nullptr, kYTTagClassTypeCode), nullptr);
    // Null does not conform even to itself, unlike a known type.
    EXPECT_FALSE(YTTypeConformsTo(nullptr, nullptr));
    TSRelease(n);
}

}  // namespace
