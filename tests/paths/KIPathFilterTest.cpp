// Path filters through the exported calls: the verdict passed on unchanged, the pass test on its
// low three bits, and the context retained once at creation and released once at the end.
#include <gtest/gtest.h>
#include <kestrum/KIPathFilter.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A context counting what the filter does with it; its verdict depends on the path.
struct Counts {
    int retained = 0;
    int released = 0;
    int evaluated = 0;
};

const void *retain_counts(const void *context) {
    ++static_cast<Counts *>(const_cast<void *>(context))->retained;
    return context;
}

void release_counts(const void *context) {
    ++static_cast<Counts *>(const_cast<void *>(context))->released;
}

// "/pass/..." passes plainly; "/flag/..." passes with bit 3 set; "/three/..." answers 3;
// everything else 0. The other words carry the path's length for the consumer.
QVFilterVerdict by_prefix(const void *context, const char *path) {
    ++static_cast<Counts *>(const_cast<void *>(context))->evaluated;
    QVFilterVerdict v{};
    const std::string p(path);
    if (p.rfind("/pass/", 0) == 0) v.flags = 1;
    if (p.rfind("/flag/", 0) == 0) v.flags = 9;
    if (p.rfind("/three/", 0) == 0) v.flags = 3;
    v.word1 = p.size();
    v.word2 = ~uint64_t(p.size());
    v.word3 = 0xABCD0000u | uint32_t(p.size());
    return v;
}

// Verdicts taken from the path itself: "/v/<decimal flags>".
QVFilterVerdict from_path(const void *, const char *path) {
    QVFilterVerdict v{};
    v.flags = strtoull(path + 3, nullptr, 10);
    return v;
}

TEST(PathFilter, VerdictTable) {
    Counts counts;
    KIPathFilterRef prefix =
        KIPathFilterCreate(nullptr, &counts, retain_counts, release_counts, by_prefix);
    KIPathFilterRef literal = KIPathFilterCreate(nullptr, nullptr, nullptr, nullptr, from_path);
    ASSERT_NE(prefix, nullptr);
    ASSERT_NE(literal, nullptr);
    struct Row {
        KIPathFilterRef filter;
        const char *path;
        uint64_t flags;
        bool passes;
    } const rows[] = {
        {prefix, "/pass/a", 1, true},
        {prefix, "/flag/a", 9, true},  // low bits 1, bit 3 set
        {prefix, "/three/a", 3, false},
        {prefix, "/other", 0, false},
        {prefix, "", 0, false},
        {literal, "/v/1", 1, true},
        {literal, "/v/9", 9, true},
        {literal, "/v/3", 3, false},
        {literal, "/v/7", 7, false},
        {literal, "/v/17", 17, true},  // 0b10001
        {literal, "/v/8", 8, false},
        {literal, "/v/18446744073709551609", 0xFFFFFFFFFFFFFFF9ull, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        const QVFilterVerdict v = KIPathFilterEvaluate(r.filter, r.path);
        EXPECT_EQ(v.flags, r.flags);
        EXPECT_EQ(bool(KIPathFilterFilter(r.filter, r.path)), r.passes);
        if (r.filter == prefix) {  // the consumer's words arrive as the filter wrote them
            EXPECT_EQ(v.word1, strlen(r.path));
            EXPECT_EQ(v.word2, ~uint64_t(strlen(r.path)));
            EXPECT_EQ(v.word3, 0xABCD0000u | uint32_t(strlen(r.path)));
        }
    }
    EXPECT_EQ(counts.evaluated, 10);  // two calls for each of its five rows
    TSRelease(prefix);
    TSRelease(literal);
}

TEST(PathFilter, TheContextIsRetainedOnceAndReleasedOnce) {
    Counts counts;
    KIPathFilterRef f =
        KIPathFilterCreate(nullptr, &counts, retain_counts, release_counts, by_prefix);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(counts.retained, 1);
    const TSRuntimeClass *cls = TSRuntimeGetClassWithTypeID(TSGetTypeID(f));
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->className, "KIPathFilter");
    TSRetain(f);
    EXPECT_TRUE(KIPathFilterFilter(f, "/pass/x"));
    TSRelease(f);
    EXPECT_EQ(counts.released, 0);
    TSRelease(f);
    EXPECT_EQ(counts.retained, 1);
    EXPECT_EQ(counts.released, 1);
}

TEST(PathFilter, BadArgumentsAndTheForcedVerdict) {
    Counts counts;
    errno = 0;
    EXPECT_EQ(KIPathFilterCreate(nullptr, &counts, retain_counts, release_counts, nullptr),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(counts.retained, 0);  // nothing held, nothing to release
    EXPECT_EQ(counts.released, 0);

    KIPathFilterRef f =
        KIPathFilterCreate(nullptr, &counts, retain_counts, release_counts, by_prefix);
    ASSERT_NE(f, nullptr);
    const QVFilterVerdict none = KIPathFilterEvaluate(f, nullptr);
    EXPECT_EQ(none.flags, 0u);
    EXPECT_FALSE(KIPathFilterFilter(f, nullptr));
    EXPECT_FALSE(KIPathFilterFilter(nullptr, "/pass/x"));
    EXPECT_EQ(counts.evaluated, 0);
    TSRelease(f);

    static_assert(sizeof(QVFilterVerdict) == 28);
    EXPECT_EQ(QVFILTER_FORCE_FILTER_IN.flags, 1u);
    EXPECT_EQ(QVFILTER_FORCE_FILTER_IN.word1, 0u);
    EXPECT_EQ(QVFILTER_FORCE_FILTER_IN.word2, 0u);
    EXPECT_EQ(QVFILTER_FORCE_FILTER_IN.word3, 0u);
}

}  // namespace
