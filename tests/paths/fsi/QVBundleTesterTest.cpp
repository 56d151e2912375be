// The bundle test on paths alone: codes, the copied prefix and the extension option bits.
#include <gtest/gtest.h>

#include <string>

#include "paths/fsi/QVBundleTester.h"

namespace {

// Each case gives the code and the prefix copied out. For a bundle, or a path inside one, the
// prefix normally ends at the bundle and loses a trailing slash; for other paths it is the whole
// path.
TEST(QVBundleTester, PathsAndTheirCodes) {
    struct Case {
        const char *path;
        int code;
        const char *prefix;
    };
    const Case cases[] = {
        {"/a/b/Foo.savedState", kBundleIsBundle, "/a/b/Foo.savedState"},
        {"/a/b/Foo.savedState/more", kBundleInside, "/a/b/Foo.savedState"},
        {"/a/b/Foo.savedState/", kBundleIsBundle, "/a/b/Foo.savedState"},
        {"/x/y.driver/Contents/Info", kBundleInside, "/x/y.driver"},
        {"/plain/path.txt", kBundleNotIn, "/plain/path.txt"},
        {"relative/Thing.driver", kBundleIsBundle, "relative/Thing.driver"},
        {"/Users/u/Library/Nimbara Documents.box", kBundleIsBundle,
         "/Users/u/Library/Nimbara Documents.box"},
        {"/Users/u/Library/Nimbara Documents.box/doc", kBundleInside,
         "/Users/u/Library/Nimbara Documents.box"},
        {"/Users/u/Nimbara Documents.box/doc", kBundleNotIn, "/Users/u/Nimbara Documents.box/doc"},
        // A sandbox scratch copy of a bundle is a bundle; of anything else, its rest is tested.
        {"/a/Foo.savedState.sb-0123456789abcde/x", kBundleInside, "/"},
        {"/a/Foo.txt.sb-0123456789abcde/B.savedState", kBundleIsBundle,
         "/a/Foo.txt.sb-0123456789abcde/B.savedState"},
        {"/a/Foo.txt.sb-short/B.txt", kBundleNotIn, "/a/Foo.txt.sb-short/B.txt"},
        {"", kBundleNotIn, ""},
        {"/", kBundleNotIn, "/"},
    };
    for (const Case &c : cases) {
        char out[256];
        const int r = QVBundleTesterFastBundleCheck(c.path, out, sizeof out, 0);
        // The low four bits hold the code. Without options nothing may be set above them.
        EXPECT_EQ(r & 0xF, c.code) << c.path;
        EXPECT_EQ(r >> 4, 0) << c.path;
        EXPECT_STREQ(out, c.prefix) << c.path;
    }
    // Five bytes hold four characters and the terminator, so the prefix is cut to "/pla" while the
    // code stays the same. A null path is simply not in a bundle, and no buffer is needed for it.
    char tiny[5];
    EXPECT_EQ(QVBundleTesterFastBundleCheck("/plain/path.txt", tiny, sizeof tiny, 0), kBundleNotIn);
    EXPECT_STREQ(tiny, "/pla");
    EXPECT_EQ(QVBundleTesterFastBundleCheck(nullptr, nullptr, 0, 0), kBundleNotIn);
}

// An extension found in the options adds its own fields above the code but does not make the path
// a bundle.
TEST(QVBundleTester, ExtensionOptionsAreReportedInTheHighBits) {
    TSStringRef key = TSStringCreateWithCString(nullptr, "pages", kTSStringEncodingUTF8);
    const long seven = 7;
    TSNumberRef value = TSNumberCreate(nullptr, kTSNumberLongType, &seven);
    const void *keys[] = {key};
    const void *values[] = {value};
    TSDictionaryRef options = TSDictionaryCreate(
        nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    ASSERT_NE(options, nullptr);
    struct Case {
        const char *path;
        int result;
    };
    // The result packs the code in the low four bits, one field from bit 4 and another from bit
    // 15, so 13 << 4 is 208 and 8 << 15 is 262144, with no overlap. In.savedState shows that the
    // code is still worked out independently beside these fields. The numbers extension is not in
    // the options, so both fields stay 0.
    const Case cases[] = {
        {"/d/Doc.pages/x", kBundleNotIn | (13 << 4) | (8 << 15)},
        {"/d/Doc.pages", kBundleNotIn | (13 << 4) | (8 << 15)},
        {"/d/Doc.pages/In.savedState", kBundleIsBundle | (13 << 4) | (8 << 15)},
        {"/d/Doc.numbers/x", kBundleNotIn},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVBundleTesterBundleCheckOptions(options, c.path, 0, nullptr, 0), c.result)
            << c.path;
    TSRelease(options);
    TSRelease(value);
    TSRelease(key);
}

}  // namespace
