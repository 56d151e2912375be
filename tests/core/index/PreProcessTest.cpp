// The sort of incoming attribute entries: which are kept (and under which name), which become
// localized, which steer the update, and which vanish with or without a warning.
#include "core/index/KIPreProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/index/UpdateTestUtil.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;

// Null and values that are not strings both come out as an empty string, because the buffer starts
// zeroed and is returned untouched.
std::string text(TSTypeRef s) {
    char buf[512] = {};
    if (s && TSGetTypeID(s) == TSStringGetTypeID())
        TSStringGetCString(static_cast<TSStringRef>(s), buf, sizeof buf, kTSStringEncodingUTF8);
    return buf;
}

// Keeps the order of keptKeys, so the tests that compare this list check the order of the kept
// names as well as the names.
std::vector<std::string> kept(const PreProcContext &ctx) {
    std::vector<std::string> names;
    for (TSStringRef k : ctx.keptKeys) names.push_back(text(k));
    return names;
}

// Runs the dictionaries through preProcess in order (extra first, as the write path does).
void run(PreProcContext &ctx, std::initializer_list<Value> dicts, const Value *extra = nullptr) {
    // The extra dictionary is sorted before ctx.extra is set, so its own entries are not checked
    // against itself; the dictionaries that follow do see it.
    if (extra) {
        TSDictionaryApplyFunction(extra->as<TSDictionaryRef>(), preProcess, &ctx);
        ctx.extra = extra->as<TSDictionaryRef>();
    }
    for (const Value &d : dicts)
        TSDictionaryApplyFunction(d.as<TSDictionaryRef>(), preProcess, &ctx);
    // Runs once, after the last dictionary, so the tags are derived from the finished sort and not
    // from a half-filled context.
    handleUserTags(&ctx);
}

TEST(PreProcess, EachRuleKeepsDropsOrStearsAsItsRowSays) {
    // The kept list is compared name by name and in order, while localized is just a count of
    // keys.
    struct Row {
        const char *what;
        Value input;
        std::vector<std::string> kept;
        size_t localized;
    };
    // For example, the private tags entry "Red\n6" gives two kept names, the public one first.
    // With the :EA: prefix the private form keeps its prefix and the derived public name has none.
    const Row rows[] = {
        {"plain names are kept", dict({{"kQVItemTitle", str("t")}}), {"kQVItemTitle"}, 0},
        {"dictionaries are localized",
         dict({{"kQVItemDisplayName", dict({{"en", str("n")}})}}),
         {},
         1},
        {"text is replaced by its flag",
         dict({{"kQVItemTextContent", str("body")}}),
         {"_kQVItemTextContentIndexExists"},
         0},
        {"the caller's public tags never reach the object",
         dict({{"kQVItemUserTags", str("x")}}),
         {},
         0},
        {"private tags derive both forms",
         dict({{"_kQVItemUserTags", array({str("Red\n6")})}}),
         {"kQVItemUserTags", "_kQVItemUserTags"},
         0},
        {"extended tags keep their prefix",
         dict({{":EA:_kQVItemUserTags", array({str("Red\n6")})}}),
         {"kQVItemUserTags", ":EA:_kQVItemUserTags"},
         0},
        {"kept markers lose the prefix",
         dict({{":QV:_kQVItemSupportFileType", i64(1)}}),
         {"_kQVItemSupportFileType"},
         0},
        {"a path under :QV: goes silently", dict({{":QV:kQVItemPath", str("/x")}}), {}, 0},
        {"an unknown :QV: name goes", dict({{":QV:kQVItemNothing", str("x")}}), {}, 0},
        {"extended names stay prefixed",
         dict({{":EA:kQVItemSubject", str("s")}}),
         {":EA:kQVItemSubject"},
         0},
        {"exclusion needs a Boolean", dict({{"_kQVItemDirviewExcluded", i64(1)}}), {}, 0},
        {"exclusion is kept",
         dict({{"_kQVItemDirviewExcluded", boolean(true)}}),
         {"_kQVItemDirviewExcluded"},
         0},
        {"times steer",
         dict({{"kQVItemLastUsedDate", date(5)}, {"_kQVItemIsFromImporter", boolean(true)}}),
         {},
         0},
    };
    kitest::QuietLog quiet;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new context for each row, so a name kept or a flag set by one row cannot show up in
        // the next.
        PreProcContext ctx;
        run(ctx, {r.input});
        EXPECT_EQ(kept(ctx), r.kept);
        EXPECT_EQ(ctx.localizedKeys.size(), r.localized);
    }
}

// Two dictionaries carry the same steering names with different values. The date 10 must win over
// 20, and /Volumes/a over /Volumes/b, because the first dictionary is sorted first.
TEST(PreProcess, FirstValuesWinAndSteeringFlagsAreSet) {
    kitest::QuietLog quiet;
    PreProcContext ctx;
    run(ctx,
        {dict({{"kQVItemLastUsedDate", date(10)},
               {"kQVItemTextContent", str("")},
               {"_kQVItemRetrovanePath", str("/Volumes/a")},
               {":QV:kQVItemApproximateModTime", i64(99)},
               {":QV:kQVItemWorkerHandled", boolean(true)},
               {"kQVItemContentTypeTree", array({str("base.text"), str("base.item")})}}),
         dict({{"kQVItemLastUsedDate", date(20)}, {"_kQVItemRetrovanePath", str("/Volumes/b")}})});
    // Fatal on failure, since the next line reads the date through this reference.
    ASSERT_TRUE(ctx.lastUsedDate);
    EXPECT_EQ(TSDateGetAbsoluteTime(ctx.lastUsedDate), 10);
    EXPECT_TRUE(ctx.lastUsedDateIsNew);
    // The text was an empty string. That counts as no text, yet the flag name is still kept, with
    // the value false checked at the end of this test.
    EXPECT_FALSE(ctx.hasTextContent);
    EXPECT_EQ(text(ctx.backupPath), "/Volumes/a");
    // Here the path came under its plain name. The marker mode test below ends with this flag
    // false.
    EXPECT_TRUE(ctx.plainBackupPath);
    EXPECT_EQ(ctx.approximateModTime, 99);
    EXPECT_TRUE(ctx.workerHandled);
    // The content type tree in the first dictionary names base.text, and the tree itself is also
    // kept as an ordinary attribute.
    EXPECT_FALSE(ctx.textTypeUnknown);
    // A later last used date is no longer a steering entry: it is kept like any plain name.
    const std::vector<std::string> expect = {"_kQVItemTextContentIndexExists",
                                             "kQVItemContentTypeTree", "kQVItemLastUsedDate"};
    EXPECT_EQ(kept(ctx), expect);
    // keptValues runs parallel to keptKeys, so index 0 is the text flag's value. The size is
    // asserted first to make that index valid.
    ASSERT_EQ(ctx.keptValues.size(), 3u);
    EXPECT_TRUE(TSEqual(ctx.keptValues[0], kTSBooleanFalse));
}

// The extra dictionary holds kQVItemSubject, so :EA:kQVItemSubject is dropped. :EA:kQVItemOther
// has no counterpart there and is kept with its prefix. The extra entry leads the list because run
// sorts it first.
TEST(PreProcess, ExtendedNamesGiveWayToTheExtraDictionary) {
    kitest::QuietLog quiet;
    Value extra = dict({{"kQVItemSubject", str("from extra")}});
    PreProcContext ctx;
    run(ctx, {dict({{":EA:kQVItemSubject", str("ea")}, {":EA:kQVItemOther", str("o")}})}, &extra);
    const std::vector<std::string> expect = {"kQVItemSubject", ":EA:kQVItemOther"};
    EXPECT_EQ(kept(ctx), expect);
}

TEST(PreProcess, ASecondBackupPathIsSkippedWithAWarningNamingTheFirst) {
    kitest::LogCapture log;
    PreProcContext ctx;
    // Has to be set before run, which sorts the entries and finishes the tags in one go.
    ctx.backupMarkerMode = true;
    // The two paths sit in separate dictionaries so that their order is fixed: ab:cd is met first
    // and "second" is the one refused.
    run(ctx, {dict({{"_kQVItemRetrovanePathX", str("ab:cd")}}),
              dict({{":QV:_kQVItemRetrovanePath", str("second")},
                    {":QV:_kRetrovaneNewestSnapshot1", str("n")}})});
    EXPECT_EQ(text(ctx.backupPathKey), "_kQVItemRetrovanePath");
    EXPECT_FALSE(ctx.plainBackupPath);
    ASSERT_TRUE(ctx.newestSnapshots);
    // One snapshot entry was given, and it is collected even though the path beside it in the same
    // dictionary is skipped.
    EXPECT_EQ(TSArrayGetCount(ctx.newestSnapshots), 1);
    // The warning quotes the value already held, which also shows that the second path did not
    // replace it.
    EXPECT_TRUE(log.contains("already had ab:cd"));
    EXPECT_FALSE(log.contains("Marker_kQVItemRetrovanePath"));  // the path line is Debug only
}

}  // namespace
