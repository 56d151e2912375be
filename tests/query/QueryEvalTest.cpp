// Evaluation of query trees on objects: truth tables over one object holding a field of every
// type (conversions, arrays, missing attributes, ranges, modification time, all-fields leaves,
// modifiers, localized strings), then the verdict cache, the match counters and copies.
#include <gtest/gtest.h>

#include <cstring>

#include "TestLog.h"
#include "query/QueryEval.h"
#include "query/QueryTestUtil.h"

namespace {

// Evaluates query texts and hand-built trees on objects and compares the verdicts. The truth
// tables are run by check, which puts each row to one shared object twice, once stopping at the
// first deciding leaf and once visiting every leaf. The later tests call db_eval_obj themselves
// with their own lazy objects, loaders and matchers, because call counts, cached verdicts and hit
// counts do not show in a verdict alone. Objects are built against an EvalStore, so a test creates
// the store first and evaluates with the same one. An object from rich_object belongs to the test,
// which ends with std::free.
constexpr uint64_t kMTime = 0x8000000000000005ull;  // above 2^63: read as unsigned

struct Row {
    // Printed with a failed expectation, so the text alone has to identify the row.
    const char *query;
    bool expected;
};

// One object with a field of every kind the rows name.
db_obj *rich_object(datastore_info *dst) {
    // The third argument is what the SYS:mod rows read back; no field of that name is added below.
    ObjBuilder b(dst, 42, kMTime);
    // i8, i32 and u32 have all bits set, so a comparison reveals the signedness it used: u32 > 1
    // holds for 4294967295, while i32 < 1 holds for -1 although the bits are the same.
    b.num<int8_t>("i8", DBF_INT8, -1)
        .num<uint8_t>("u8", DBF_UINT8, 255)
        .num<int16_t>("i16", DBF_INT16, -300)
        .num<uint16_t>("u16", DBF_UINT16, 65535)
        .num<int32_t>("i32", DBF_INT32, -1)
        .num<uint32_t>("u32", DBF_UINT32, 0xFFFFFFFFu)
        .num<int32_t>("n32", DBF_INT32, 12)
        .num<int64_t>("n64", DBF_INT64, 12)
        .num<uint64_t>("u64", DBF_UINT64, 0x8000000000000001ull)
        .num<uint32_t>("code32", DBF_UINT32, 0x54455854u)  // 'TEXT'
        .num<uint64_t>("code64", DBF_UINT64, 0x54455854u)
        .num<float>("f32", DBF_FLOAT32, 1.0f)
        .num<double>("f64", DBF_FLOAT64, 1.5)
        .num<double>("date", DBF_DATE, 7e8)
        .str("name", "Report Cafe\u0301.txt")
        .str("kind", "PDF Document", DB_FIELD_UNIQUED)
        .nums<uint32_t>("arr", DBF_UINT32, {1, 2, 3})
        .nums<uint32_t>("twos", DBF_UINT32, {2, 2})
        .raw("empty", DBF_UINT32, nullptr, 0, DB_FIELD_ARRAY_VAL)
        .nums<uint16_t>("u16arr", DBF_UINT16, {5, 15})
        .strs("tags", {"alpha", "beta"})
        .strs("utags", {"red", "green"}, DB_FIELD_UNIQUED)
        .localized("title", {{"Hello", "en"}, {"Bonjour", "fr"}})
        .raw("blob", DBF_RAW, "xyz", 3);
    // The builder gives the object up here. Without the release it would keep ownership, as it
    // does in the tests that use get() and free nothing.
    return b.release();
}

// A value that cannot be converted makes even != false, so != is not simply the opposite of ==. A
// trailing star or blank still leaves a number, but letters do not: 12* is 12, 12abc is nothing.
// 0xC and octal 014 are both 12. TEXT is 0x54455854, which is 1413830740 in decimal, and the three
// characters of TEX make no code. 0x3f800000 is the bit pattern of 1.0f.
const Row kConversions[] = {
    // 12.0 is 12 for integer fields; 12.5 converts to nothing, so every operator is false.
    {"n32 == 12.0", true},
    {"n32 >= 12.0", true},
    {"n64 == 12.0", true},
    {"i8 == -1.0", true},
    {"u16 == 65535.0", true},
    {"n32 == 12.5", false},
    {"n32 != 12.5", false},
    {"n32 < 12.5", false},
    {"n32 > 12.5", false},
    {"n32 <= 12.5", false},
    {"n32 >= 12.5", false},
    {"n64 != 12.5", false},
    {"n32 == 12abc", false},
    {"n32 != 12abc", false},
    {"n32 == 12*", true},
    {"n32 == \"12 \"", true},
    {"n32 == 0xC", true},
    {"n32 == 014", true},
    // Signed and unsigned readings of the same bits.
    {"u32 > 1", true},
    {"i32 < 1", true},
    {"i32 == -1", true},
    {"u32 == -1", true},
    {"i8 == -1", true},
    {"i8 < 0", true},
    {"u8 == 255", true},
    {"u8 > 254", true},
    {"i16 < -299", true},
    {"u16 == 65535", true},
    {"u64 > 1", true},
    {"u64 == 9223372036854775809", true},
    // Four-character codes are big-endian numbers for 32- and 64-bit fields.
    {"code32 == TEXT", true},
    {"code64 == TEXT", true},
    {"code32 == 1413830740", true},
    {"code32 == TEXX", false},
    {"code32 != TEXX", true},
    {"code32 == TEX", false},
    // "0x" values are the raw bits of floats and doubles.
    {"f32 == 0x3f800000", true},
    {"f32 == 1", true},
    {"f32 < 1.5", true},
    {"f64 == 0x3ff8000000000000", true},
    {"f64 == 1.5", true},
    {"f64 > 1.49", true},
    {"date == 7e8", true},
    {"date < 7.0000001e8", true},
    {"blob == x", false},
    {"blob != x", false},
};

// Letters after the closing quote change the match: c ignores case, d ignores accents, w wants
// whole words and r reads the value as a regular expression. Against "Report Café.txt", *cafe*
// with c alone still fails on the accent and needs cd; with cdw, cafe is a word of the name but
// caf is only part of one. Without r, a star is a wildcard. The ordering rows turn on the first
// byte, R (0x52) before S (0x53).
const Row kStrings[] = {
    {"name == \"Report Caf\u00e9.txt\"", true},  // the query is decomposed like the field
    {"name == \"report*\"", false},
    {"name == \"report*\"c", true},
    {"name == \"*cafe*\"c", false},
    {"name == \"*cafe*\"cd", true},
    {"name == \"cafe\"cdw", true},
    {"name == \"caf\"cdw", false},
    {"name != \"x*\"", true},
    {"name == \"R.*t\"r", true},
    {"name == \"^report\"r", false},
    {"name == \"^report\"rc", true},
    // Ordering of a plain value compares bytes.
    {"name < \"S\"", true},
    {"name > \"S\"", false},
    {"name >= \"Report Caf\u00e9.txt\"", true},
    {"kind == \"PDF Document\"", true},
    {"kind == \"pdf*\"c", true},
    {"kind != \"PDF Document\"", false},
};

// For arr {1, 2, 3}, == 2 holds through the second element, === 2 fails on 1 and 3, and != 2 fails
// because one element equals 2. An array with no elements answers false to both == and !=, which
// sets it apart from a missing field, where != is true.
const Row kArrays[] = {
    // "=" wants one element, "===" and "!=" every element; negated "===" is "some differs".
    {"arr == 2", true},           {"arr === 2", false},     {"arr != 2", false},
    {"arr != 4", true},           {"arr == 4", false},      {"arr === 4", false},
    {"!(arr === 2)", true},       {"!(arr === 4)", true},   {"twos === 2", true},
    {"!(twos === 2)", false},     {"arr > 2", true},        {"arr < 1", false},
    {"empty == 1", false},        {"empty != 1", false},    {"tags == beta", true},
    {"tags === beta", false},     {"tags != gamma", true},  {"tags != beta", false},
    {"tags == \"ALPHA\"c", true}, {"utags == green", true}, {"utags != red", false},
    {"utags === red", false},
};

// Comparing with a bare star asks whether the field exists. It therefore holds for the array and
// for the raw blob, although blob == x and blob != x are both false. For an absent field the
// positive tests fail and the negated ones hold.
const Row kMissing[] = {
    {"missing != 1", true},
    {"missing == 1", false},
    {"missing == *", false},
    {"missing != *", true},
    {"!(missing === 1)", true},
    {"missing < 1", false},
    {"InRange(missing, 1, 2)", false},
    {"!InRange(missing, 1, 2)", true},
    {"name == *", true},
    {"name != *", false},
    {"arr == *", true},
    {"blob == *", true},
};

// Both bounds belong to the range: 12 lies in 12..20 and in 0..12. u16arr holds 5 and 15, and 15
// alone satisfies 10..20; read together as one little-endian 32-bit number they would be 983045
// and miss it. A bound may exceed the field's type, as 5000000000 does for u32. A string field is
// in no range, so unlike a failed conversion its negated form is true.
const Row kRanges[] = {
    {"InRange(n32, 12, 20)", true},
    {"InRange(n32, 0, 12)", true},
    {"InRange(n32, 13, 20)", false},
    {"!InRange(n32, 12, 20)", false},
    {"!InRange(n32, 13, 20)", true},
    {"InRange(u16arr, 10, 20)", true},  // each 16-bit element on its own
    {"InRange(u16arr, 16, 20)", false},
    {"InRange(u16arr, 5, 5)", true},
    {"InRange(i32, -10, 10)", true},
    {"InRange(i32, 0, 10)", false},
    {"InRange(u32, 0, 5000000000)", true},
    {"InRange(date, 6.9e8, 7.1e8)", true},
    {"InRange(date, 7.0000001e8, 8e8)", false},
    {"InRange(f64, 1.5, 1.5)", true},
    {"InRange(f32, 0.5, 0.9)", false},
    {"InRange(name, 0, 100)", false},
    {"!InRange(name, 0, 100)", true},
    {"InRange(*, 254, 256)", true},
    // Exclusive bounds are two comparisons.
    {"n32 > 12 && n32 < 20", false},
    {"n32 > 11 && n32 < 13", true},
    {"n32 >= 12 && n32 < 13", true},
};

// Read as signed, kMTime would be negative and SYS:mod > 1 would fail. The range row starts below
// 2^63 (9223372036854775808) and ends above it, so its bounds are in order only when they too are
// unsigned.
const Row kModificationTime[] = {
    {"SYS:mod > 1", true},
    {"SYS:mod == 9223372036854775813", true},
    {"SYS:mod < 9223372036854775813", false},
    {"SYS:mod != 9223372036854775813", false},
    {"InRange(SYS:mod, 9223372036854775800, 9223372036854775813)", true},
};

// With a star as the field name, == needs one field that matches, and != needs that none does: "*
// != alpha" is false because the tags array contains alpha. 12 is found in n32 and n64, and the
// case-insensitive hel* in the localized title.
const Row kAllFields[] = {
    {"* == *", true},         {"* == 12", true},
    {"* == 12.5", false},     {"* == \"PDF Document\"", true},
    {"* == \"hel*\"c", true}, {"* == nothing", false},
    {"* != nothing", true},   {"* != alpha", false},
};

// Without a language list only Hello takes part. The variants do not behave like array elements:
// title === Hello holds although Bonjour is stored beside it, and title == Bonjour fails.
const Row kLocalized[] = {
    {"title == Hello", true},     {"title === Hello", true},   {"!(title === Hello)", false},
    {"title != Hello", false},    {"title == Bonjour", false}, {"title == \"hel*\"c", true},
    {"title == \"^H.l\"r", true}, {"title < Hi", true},        {"title > Hi", false},
};

// Both passes must agree, since stopping early may save work but must not change a verdict.
void check(datastore_info *dst, db_obj *obj, const Row *rows, size_t n, const char **languages) {
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(eval_query(dst, obj, rows[i].query, languages, true), rows[i].expected)
            << rows[i].query;
        // Visiting every leaf also raises the hit counts kept in the object's field flags, so
        // later rows and tables run on an object that is already marked and must still give the
        // same answers.
        EXPECT_EQ(eval_query(dst, obj, rows[i].query, languages, false), rows[i].expected)
            << rows[i].query << " (every leaf)";
    }
}

// Takes the row count from the array's type, so a table can grow without a count to maintain. A
// plain pointer to rows does not fit this overload. Leaving out languages passes null.
template <size_t N>
void check(datastore_info *dst, db_obj *obj, const Row (&rows)[N],
           const char **languages = nullptr) {
    check(dst, obj, rows, N, languages);
}

TEST(EvalTruth, ConversionsStringsArraysMissingRanges) {
    EvalStore store;
    db_obj *obj = rich_object(store.get());
    check(store.get(), obj, kConversions);
    check(store.get(), obj, kStrings);
    check(store.get(), obj, kArrays);
    check(store.get(), obj, kMissing);
    check(store.get(), obj, kRanges);
    check(store.get(), obj, kModificationTime);
    check(store.get(), obj, kAllFields);
    check(store.get(), obj, kLocalized);
    std::free(obj);
}

TEST(EvalTruth, WithLanguages) {
    EvalStore store;
    db_obj *obj = rich_object(store.get());
    // A language list ends with a null pointer. With fr chosen the title reads Bonjour and Hello
    // no longer matches, the reverse of the rows in kLocalized.
    const char *fr[] = {"fr", nullptr};
    const Row french[] = {{"title == Bonjour", true}, {"title == Hello", false}};
    check(store.get(), obj, french, fr);
    const char *en[] = {"en", nullptr};
    // Collation search contexts decide plain strings.
    const Row english[] = {
        {"name == \"report*\"c", true},
        {"name == \"*CAFE*\"cd", true},
        {"title == \"hel*\"c", true},
        {"kind == \"pdf document\"c", true},
    };
    check(store.get(), obj, english, en);
    std::free(obj);
}

TEST(EvalTruth, AllFieldsOfSystemObjectsAreCompared) {
    EvalStore store;
    ObjBuilder numbers(store.get(), 7, 0, DB_OBJ_SYSTEM);
    numbers.num<int32_t>("n", DBF_INT32, 5);
    ObjBuilder named(store.get(), 8, 0, DB_OBJ_CORE_MARK);
    named.str("s", "text");
    ObjBuilder plain(store.get(), 9);
    // The object's only field is the integer 5, and comparing it with the star fails. An object
    // without the system or core mark answers true even with no fields at all, as plain shows two
    // lines down.
    EXPECT_FALSE(eval_query(store.get(), numbers.get(), "* == *"));
    EXPECT_TRUE(eval_query(store.get(), named.get(), "* == *"));
    EXPECT_TRUE(eval_query(store.get(), plain.get(), "* == *"));
    EXPECT_TRUE(eval_query(store.get(), plain.get(), "* != x")) << "no field compares false";
}

TEST(EvalTruth, WithoutStore) {
    EvalStore store;
    db_obj *obj = rich_object(store.get());
    // The object holds n32 = 12, yet a field given by name is not found without a store, so the
    // leaf and the range are false. SYS:mod and the star name no stored field and still work.
    EXPECT_FALSE(eval_query(nullptr, obj, "n32 == 12"));
    EXPECT_FALSE(eval_query(nullptr, obj, "InRange(n32, 0, 20)"));
    EXPECT_TRUE(eval_query(nullptr, obj, "SYS:mod > 1"));
    EXPECT_TRUE(eval_query(nullptr, obj, "* == 12"));
    // kind was added with DB_FIELD_UNIQUED, so its text can be reached only through the store.
    EXPECT_FALSE(eval_query(nullptr, obj, "* == \"PDF Document\"")) << "string ids need a store";
    std::free(obj);
}

// One conversion of a value text to a field type. Values too wide for the type are cut, not
// refused: 300 as an 8-bit integer is 300 - 256 = 44, and 0x10001 as 16 bits is 1. Character codes
// need exactly four characters and a 32- or 64-bit type, so abc and an 8-bit TEXT fail.
const struct ConversionCase {
    uint32_t type;
    const char *value;
    // 22 is EINVAL; 0 means converted.
    int err;
    // The slot as 64 raw bits: -3 is sign-extended, and the date 1e3 appears as the bit pattern of
    // the double 1000.0. It is not compared when err is set.
    uint64_t slot;
} kConversionCases[] = {
    {DBF_INT32, "12.0", 0, 12},
    {DBF_INT32, "12.5", 22, 0},
    {DBF_INT32, "-3.0", 0, static_cast<uint64_t>(-3)},
    {DBF_UINT32, "TEXT", 0, 0x54455854},
    {DBF_UINT64, "TEXT", 0, 0x54455854},
    {DBF_INT32, "abcd", 0, 0x61626364},
    {DBF_INT32, "abc", 22, 0},
    {DBF_INT32, "", 22, 0},
    {DBF_INT8, "300", 0, 44},
    {DBF_INT8, "12.0", 0, 12},
    {DBF_INT8, "TEXT", 22, 0},
    {DBF_UINT16, "0x10001", 0, 1},
    {DBF_FLOAT32, "0x3f800000", 0, 0x3f800000},
    {DBF_FLOAT64, "0x3ff8000000000000", 0, 0x3ff8000000000000ull},
    {DBF_DATE, "1e3*", 0, 0x408f400000000000ull},
    {DBF_RAW, "1", 22, 0},
    {DBF_UNUSED, "1", 22, 0},
    {DBF_STRING_ID, "1", 22, 0},
};

TEST(EvalConvert, OncePerTypeIntoItsSlot) {
    for (const auto &c : kConversionCases) {
        // The quotes let the empty text and the trailing star reach the parser as one value.
        std::string q = std::string("f == \"") + c.value + "\"";
        query_node_t t = db_make_query_node(q.c_str());
        ASSERT_NE(t, nullptr) << q;
        EXPECT_EQ(convert_value_to_type(c.type, t->qp), c.err) << c.type << " " << c.value;
        if (c.err == 0) {
            EXPECT_EQ(t->qp->slots[c.type], c.slot) << c.type << " " << c.value;
            // The bit numbered by the type marks its slot as filled. After a failure it must stay
            // clear, or the slot would pass for a converted value.
            EXPECT_TRUE(t->qp->conversion_mask & (1u << c.type));
        } else {
            EXPECT_FALSE(t->qp->conversion_mask & (1u << c.type));
        }
        db_free_query_node(t);
    }
    query_node_t t = db_make_query_node("f == \"a*b\"");
    EXPECT_EQ(convert_value_to_type(DBF_STRING, t->qp), 0);
    EXPECT_TRUE(t->qp->flags & kQPWildcard);
    // For strings the slot is a pointer to the piece's own value, not a copy, so it is good only
    // as long as the piece is.
    EXPECT_EQ(reinterpret_cast<const char *>(t->qp->slots[DBF_STRING]), t->qp->value);
    db_free_query_node(t);
}

// A loader that counts its calls and hands out the object it holds.
struct CountingLoader {
    // Borrowed: the test that built the object also frees it.
    db_obj *obj;
    int calls = 0;
    // Static, so that it fits the plain function pointer in db_lazy_obj. The instance arrives
    // through context, the fifth argument of db_eval_obj.
    static db_obj *load(datastore_info *, db_lazy_obj *lazy, int, const char *, const char **,
                        void *context) {
        auto *self = static_cast<CountingLoader *>(context);
        ++self->calls;
        lazy->obj = self->obj;
        return self->obj;
    }
};

TEST(EvalCache, SameKeyAnswersFromTheCacheKeyZeroAlwaysEvaluates) {
    EvalStore store;
    db_obj *obj = rich_object(store.get());
    CountingLoader loader{obj};
    // For rich_object the name leaf is false and u8 == 255 is true, so the whole tree is true.
    query_node_t tree = db_make_query_node("n32 == 12 && (name == \"x*\" || u8 == 255)");
    for (int i = 0; i < 3; ++i) {
        // A fresh lazy object for each pass, because the loader stores the object in it and a
        // second use would find it there without loading.
        db_lazy_obj lazy{nullptr, CountingLoader::load, 0};
        EXPECT_TRUE(db_eval_obj(store.get(), &lazy, tree, nullptr, &loader, true));
    }
    EXPECT_EQ(loader.calls, 3) << "key 0 always evaluates";
    // Keys 7 and 8 each load once and repeat once, which takes the count from 3 to 5.
    for (uint64_t key : {7u, 7u, 8u, 8u}) {
        db_lazy_obj lazy{nullptr, CountingLoader::load, key};
        EXPECT_TRUE(db_eval_obj(store.get(), &lazy, tree, nullptr, &loader, true));
    }
    EXPECT_EQ(loader.calls, 5) << "a second evaluation of a key loads nothing";
    // A cached verdict belongs to its key: another object under the last key is not evaluated.
    ObjBuilder other(store.get(), 9);
    // This object has no fields, so evaluating the tree on it would give false; the true below can
    // only be the verdict kept for key 8.
    CountingLoader other_loader{other.get()};
    db_lazy_obj lazy{nullptr, CountingLoader::load, 8};
    EXPECT_TRUE(db_eval_obj(store.get(), &lazy, tree, nullptr, &other_loader, true));
    EXPECT_EQ(other_loader.calls, 0);
    db_free_query_node(tree);
    std::free(obj);
}

// A leaf with its own matcher, counting calls; the verdict is the matcher word's low bit.
int counting_matcher(datastore_info *, db_lazy_obj *, query_piece *qp, void **, void *) {
    // cache_data points at the test's own counter here.
    ++*static_cast<int *>(qp->cache_data);
    return 1;
}

TEST(EvalCache, CheaperAndCachedChildrenGoFirst) {
    EvalStore store;
    ObjBuilder b(store.get(), 5);
    b.num<int32_t>("n", DBF_INT32, 1);
    // AND(matcher, n == 2): with the matcher's node dearer, the failing leaf decides first.
    query_node_t tree = db_make_query_node("m == x && n == 2");
    int calls = 0;
    tree->lchild->qp->flags |= kQPHasMatcher;
    // The matcher is used together with kQPHasMatcher, set just above, and then replaces the
    // comparison m == x.
    tree->lchild->qp->matcher = counting_matcher;
    tree->lchild->qp->cache_data = &calls;
    tree->lchild->cost = 10;
    tree->rchild->cost = 1;
    // The object is already present, so no loader is needed, and key 0 keeps a verdict from being
    // reused between the three evaluations.
    db_lazy_obj lazy{b.get(), nullptr, 0};
    EXPECT_FALSE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, true));
    EXPECT_EQ(calls, 0);
    // Now the matcher is the cheaper child and runs first. It answers 1, which does not settle an
    // AND, so n == 2 is still evaluated and makes the result false.
    tree->lchild->cost = 0;
    EXPECT_FALSE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, true));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, false));
    EXPECT_EQ(calls, 2) << "without first match both children are evaluated";
    // The counter lives on the stack and must be detached before the tree is freed, since pieces
    // release their caches with the tree.
    tree->lchild->qp->cache_data = nullptr;
    db_free_query_node(tree);
}

uint16_t hits(datastore_info *dst, db_obj *obj, const char *name) {
    db_field *f = nullptr;
    EXPECT_EQ(db_get_field(dst, obj, name, &f, nullptr), 0);
    // The count sits above the low 13 bits of the flags. 99 is beyond the highest count of seven,
    // so a field that was not found cannot pass for one with no hits.
    return f ? static_cast<uint16_t>(f->flags >> 13) : 99;
}

TEST(EvalMarks, MatchingLeavesCountOnTheirFieldUpToSeven) {
    EvalStore store;
    ObjBuilder b(store.get(), 5);
    b.num<int32_t>("n", DBF_INT32, 3).str("s", "abc");
    // The s leaf makes the AND false, but the two n leaves matched and their marks stay: marking
    // follows each leaf, not the verdict of the tree.
    EXPECT_TRUE(eval_query(store.get(), b.get(), "n == 3 && n > 1 && s == x*", nullptr, false) ==
                false);
    EXPECT_EQ(hits(store.get(), b.get(), "n"), 2);
    EXPECT_EQ(hits(store.get(), b.get(), "s"), 0);
    EXPECT_TRUE(eval_query(store.get(), b.get(),
                           "n == 3 && n == 3 && n == 3 && n == 3 && n == 3 && n == 3", nullptr,
                           false));
    // 2 + 6 would be 8; the count stops at 7, and the next match does not wrap it to 0.
    EXPECT_EQ(hits(store.get(), b.get(), "n"), 7);
    EXPECT_TRUE(eval_query(store.get(), b.get(), "n == 3", nullptr, false));
    EXPECT_EQ(hits(store.get(), b.get(), "n"), 7);
    EXPECT_TRUE(eval_query(store.get(), b.get(), "s == abc", nullptr, true));
    EXPECT_EQ(hits(store.get(), b.get(), "s"), 0) << "first match marks nothing";
}

TEST(EvalTrees, NegatedAndTrashedNodes) {
    EvalStore store;
    ObjBuilder b(store.get(), 5);
    b.num<int32_t>("n", DBF_INT32, 3);
    query_node_t tree = db_make_query_node("n == 3 || n == 4");
    db_lazy_obj lazy{b.get(), nullptr, 0};
    EXPECT_TRUE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, true));
    // The flag is added to the node type and turns the verdict of the whole OR around, not of its
    // leaves.
    tree->type |= kQueryNodeNegated;
    EXPECT_FALSE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, true));
    {
        // Diagnostics go to the library's log, never to standard output.
        kitest::LogCapture log(LOG_QUERY, kKILogDebug);
        testing::internal::CaptureStdout();
        // No node type the evaluator knows, so the node is reported and the answer is false
        // instead of a guess at its children.
        tree->type = 64;
        EXPECT_FALSE(db_eval_obj(store.get(), &lazy, tree, nullptr, nullptr, true));
        // Makes the tree whole again for the null-object call and the free below.
        tree->type = kQueryNodeOr;
        EXPECT_FALSE(eval_query(store.get(), b.get(), "n == 12.5"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(log.count("looks trashed"), 1u) << log.text();
        EXPECT_EQ(log.count("failed to convert qp"), 1u) << log.text();
    }
    // A null tree and a null object both answer false.
    EXPECT_FALSE(db_eval_obj(store.get(), &lazy, nullptr, nullptr, nullptr, true));
    EXPECT_FALSE(db_eval_obj(store.get(), nullptr, tree, nullptr, nullptr, true));
    db_free_query_node(tree);
}

TEST(EvalTrees, CopyEvaluatesLikeItsSourceAndOwnsItsCaches) {
    EvalStore store;
    db_obj *obj = rich_object(store.get());
    const char *q =
        "InRange(u16arr, 10, 20) && title == \"^H.l\"r && name == \"report*\"c && kind == *";
    query_node_t source = db_make_query_node(q);
    db_lazy_obj lazy{obj, nullptr, 0};
    const char *en[] = {"en", nullptr};
    // Evaluated before cloning so that the source's caches are filled when the copy is made. A
    // copy that merely shared them would use freed memory once the source is gone.
    EXPECT_TRUE(db_eval_obj(store.get(), &lazy, source, en, nullptr, true));
    query_node_t copy = db_clone_query_node(source);
    db_free_query_node(source);  // the range block, regex and context go with it
    EXPECT_TRUE(db_eval_obj(store.get(), &lazy, copy, en, nullptr, true));
    db_free_query_node(copy);
    std::free(obj);
}

TEST(EvalObjects, DamagedRecordsAreBoundedAndNotMatched) {
    EvalStore store;
    ObjBuilder b(store.get(), 5);
    b.str("s", "abc").num<int32_t>("n", DBF_INT32, 3);
    db_obj *obj = b.get();
    // A string without its NUL, then a record whose length runs past the object.
    db_field *s = nullptr;
    ASSERT_EQ(db_get_field(store.get(), obj, "s", &s, nullptr), 0);
    // Byte 3 was the NUL of "abc". The comparison must take its end from the record's length, so
    // the value now reads abcd.
    db_field_data(s)[3] = 'd';
    EXPECT_TRUE(eval_query(store.get(), obj, "s == abcd"));
    EXPECT_TRUE(eval_query(store.get(), obj, "* == abcd"));
    db_field *n = nullptr;
    ASSERT_EQ(db_get_field(store.get(), obj, "n", &n, nullptr), 0);
    // Damaged only after the string checks, which need a sound object. The field still holds 3,
    // which would satisfy both queries, but a record reaching past the object ends the search
    // unmatched.
    n->data_len = 1000;
    EXPECT_FALSE(eval_query(store.get(), obj, "* == 3"));
    EXPECT_FALSE(eval_query(store.get(), obj, "InRange(*, 0, 9)"));
}

}  // namespace
