// Query trees over a store of 100,000 objects with varied attributes: the store's scan query
// with the engine's evaluator returns, in batches of at most 245, exactly the ids that a
// brute-force evaluation over the generated attributes picks, for a table of query strings that
// covers every operator, value type and modifier. Then 16 threads evaluating one query's tree
// (each on its own copy) give the verdicts one thread gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "query/QueryEval.h"
#include "query/QueryTestUtil.h"

namespace {

constexpr uint64_t kObjects = 100000;
// Ids run from 2 to 100001 without a gap, so the item at index i has id i + 2.
constexpr uint64_t kFirstOid = 2;
constexpr uint64_t kMTimeBase = 1700000000000000ull;

// What the test wrote into each object, in plain form.
struct Item {
    uint64_t oid = 0;
    uint64_t mtime = 0;
    bool system = false;
    std::string name;
    // Optional members stand for attributes an object may lack. That differs from an empty or zero
    // value: a missing attribute satisfies "!=" but no other plain comparison.
    std::optional<std::string> kind;
    std::optional<int64_t> size;
    int8_t rating = 0;
    uint8_t level = 0;
    int16_t small = 0;
    uint16_t count16 = 0;
    int32_t score = 0;
    uint32_t flags = 0;
    uint64_t big = 0;
    std::optional<uint32_t> code;
    float ratio = 0;
    double weight = 0;
    std::optional<double> date;
    std::optional<std::vector<std::string>> tags;  // may be present and empty
    std::vector<uint16_t> nums;
    std::vector<std::string> utags;
    std::string title_en;
    std::optional<std::string> title_fr;
};

// The accented word is stored already decomposed, as e followed by U+0301, the one mark
// strip_marks() removes. Upper case in some words gives the c modifier something to do.
const char *const kWords[] = {"report", "Budget",     "draft",   "photo",
                              "notes",  "cafe\u0301", "Invoice", "MEETING"};
const char *const kKinds[] = {"PDF Document", "Plain Text", "Folder", "JPEG image", "Spreadsheet"};
const char *const kTags[] = {"red", "green", "blue", "work", "home"};
// The first character sits in the highest byte: 0x54, 0x45, 0x58, 0x54 are T, E, X, T.
const uint32_t kCodes[] = {0x54455854, 0x50444620, 0x4A504547, 0x4D4F4F56};  // TEXT, "PDF ", ...
const char *const kTitleWords[] = {"world", "there", "friend"};

// Builds an item from its id alone, with no clock or random device. All members draw from one
// running sequence, so adding, removing or moving a draw changes the values of the members after
// it, and with them how many objects each row picks.
Item make_item(uint64_t oid) {
    Item it;
    uint64_t r = mix(oid * 2654435761ull + 17);
    // Gives a number from 0 to n - 1 and moves the sequence on; n must not be 0.
    auto next = [&r](uint64_t n) {
        r = mix(r + 0x9E3779B97F4A7C15ull);
        return r % n;
    };
    it.oid = oid;
    // Each id has its own span of 1000, so times rise strictly with ids: id 2 lies between base +
    // 2000 and base + 2999, id 3 starts at base + 3000. A time range thus picks a run of
    // neighbouring ids.
    it.mtime = kMTimeBase + oid * 1000 + next(1000);
    // Multiples of 997, which makes 100 of the 100,000 objects. The scan test leaves them out of
    // its expected ids.
    it.system = oid % 997 == 0;
    const int words = 1 + static_cast<int>(next(3));
    for (int w = 0; w < words; ++w) {
        if (w) it.name += ' ';
        it.name += kWords[next(8)];
    }
    // Each of the three endings gets about a third: the first draw decides for .pdf, and the
    // second splits the rest evenly.
    it.name += " " + std::to_string(next(1000)) +
               (next(3) == 0 ? ".pdf"
                : next(2)    ? ".txt"
                             : ".jpg");
    if (next(10)) it.kind = kKinds[next(5)];
    // About one object in twenty has no size. Of the others one in fifty gets exactly 12, since an
    // equality test on values spread over a million would otherwise find next to nothing. The 12s
    // in level, weight and nums serve the same end.
    if (next(20)) it.size = next(50) == 0 ? 12 : static_cast<int64_t>(next(1000000));
    it.rating = static_cast<int8_t>(static_cast<int>(next(11)) - 5);
    it.level = next(40) == 0 ? 12 : static_cast<uint8_t>(next(256));
    it.small = static_cast<int16_t>(static_cast<int>(next(2001)) - 1000);
    it.count16 = static_cast<uint16_t>(next(65536));
    it.score = static_cast<int32_t>(static_cast<int64_t>(next(4000001)) - 2000000);
    it.flags = static_cast<uint32_t>(next(1ull << 32));
    // Half the values are 2^63 or a little more, beyond what a signed 64-bit integer holds. Read
    // as signed they would be negative and fail "big > 9223372036854775808".
    it.big = next(2) ? (1ull << 63) + next(1000) : next(1ull << 40);
    if (next(8)) it.code = kCodes[next(4)];
    // 0.25 has an exact binary form, so the comparisons with 0.25 and with its raw bits can ask
    // for strict equality.
    it.ratio = next(30) == 0 ? 0.25f : static_cast<float>(next(1000)) / 1000.0f;
    it.weight = next(30) == 0 ? 12.0 : static_cast<double>(next(10000)) / 100.0;
    // Dates spread evenly from 6.9e8 to just under 7.1e8, so about half lie above 7e8 and a
    // quarter fall in the range 7e8 to 7.05e8.
    if (next(10)) it.date = 6.9e8 + static_cast<double>(next(20000000));
    const uint64_t ntags = next(5);
    // Of the fifth of objects with no tags, a quarter still get an empty array and the rest have
    // no attribute at all. That is about 5% empty and 15% missing, two cases that the tag rows
    // tell apart.
    if (ntags > 0 || next(4) == 0) {
        it.tags.emplace();
        for (uint64_t t = 0; t < ntags; ++t) it.tags->push_back(kTags[next(5)]);
    }
    const uint64_t nnums = 1 + next(4);
    for (uint64_t n = 0; n < nnums; ++n)
        it.nums.push_back(next(25) == 0 ? 12 : static_cast<uint16_t>(next(65536)));
    // The bound is drawn again at each test of the loop. The first pass always runs, as 0 is below
    // both 1 and 2; the second runs for half the items; a third cannot. So there are one or two
    // tags, never none.
    for (uint64_t n = 0; n < 1 + next(2); ++n) it.utags.push_back(kTags[next(5)]);
    it.title_en = std::string("Hello ") + kTitleWords[next(3)];
    if (next(2)) it.title_fr = std::string("Bonjour ") + kTitleWords[next(3)];
    return it;
}

// Writes an item into a store object, field by field. An optional member without a value adds no
// field, which is what makes the attribute missing for the evaluator.
db_obj *build(datastore_info *dst, const Item &it) {
    ObjBuilder b(dst, it.oid, it.mtime, it.system ? uint32_t{DB_OBJ_SYSTEM} : 0u);
    b.str("name", it.name);
    if (it.kind) b.str("kind", *it.kind, DB_FIELD_UNIQUED);
    if (it.size) b.num<int64_t>("size", DBF_INT64, *it.size);
    b.num<int8_t>("rating", DBF_INT8, it.rating)
        .num<uint8_t>("level", DBF_UINT8, it.level)
        .num<int16_t>("small", DBF_INT16, it.small)
        .num<uint16_t>("count16", DBF_UINT16, it.count16)
        .num<int32_t>("score", DBF_INT32, it.score)
        .num<uint32_t>("flags", DBF_UINT32, it.flags)
        .num<uint64_t>("big", DBF_UINT64, it.big);
    if (it.code) b.num<uint32_t>("code", DBF_UINT32, *it.code);
    b.num<float>("ratio", DBF_FLOAT32, it.ratio).num<double>("weight", DBF_FLOAT64, it.weight);
    if (it.date) b.num<double>("date", DBF_DATE, *it.date);
    if (it.tags) {
        // Zero bytes still create the field, so the array is present and empty. Without this line
        // such an object would look like one with no tags, as the loop below adds nothing.
        if (it.tags->empty()) b.raw("tags", DBF_STRING, nullptr, 0, DB_FIELD_ARRAY_VAL);
        // Strings go in one at a time, each appended to the same field, with + 1 for the end byte.
        for (const std::string &t : *it.tags)
            b.raw("tags", DBF_STRING, t.c_str(), t.size() + 1, DB_FIELD_ARRAY_VAL, DB_ADD_APPEND);
    }
    // The whole array goes in at once; its length is in bytes, two for each 16-bit number.
    b.raw("nums", DBF_UINT16, it.nums.data(), it.nums.size() * 2, DB_FIELD_ARRAY_VAL);
    for (const std::string &t : it.utags)
        b.raw("utags", DBF_STRING, t.c_str(), t.size() + 1, DB_FIELD_ARRAY_VAL | DB_FIELD_UNIQUED,
              DB_ADD_APPEND);
    if (it.title_fr)
        b.localized("title", {{it.title_en.c_str(), "en"}, {it.title_fr->c_str(), "fr"}});
    else
        b.localized("title", {{it.title_en.c_str(), "en"}});
    // Hands the object to the caller, who must free it. The fixture does so with std::free.
    return b.release();
}

// ---- the brute force: plain C++ over the items ----

std::string lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, and the bytes of the accent are
    // negative where char is signed, hence the cast to unsigned char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string strip_marks(std::string s) {
    const std::string acute = "\u0301";
    // Each pass erases one mark and searches again from the start, until none is left.
    for (size_t at; (at = s.find(acute)) != std::string::npos;) s.erase(at, acute.size());
    return s;
}
bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}
// Searching backwards from position 0 can match only at position 0, so the rest of a long string
// is not looked at.
bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }
bool ends(const std::string &s, const std::string &p) {
    // The length check has to come first: with p longer than s the subtraction would wrap round to
    // a huge position and compare() would throw.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
// Splits at each space and keeps the last piece: "draft Invoice 7.pdf" gives "draft", "Invoice"
// and "7.pdf".
std::vector<std::string> words_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t sp = s.find(' ', at);
        out.push_back(s.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    return out;
}
template <typename C, typename V>
bool has(const C &c, const V &v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}
bool all_are(const std::vector<std::string> &c, const char *v) {
    // all_of() is true for an empty range, but an empty array must not satisfy "===", so that case
    // is ruled out first.
    return !c.empty() &&
           std::all_of(c.begin(), c.end(), [&](const std::string &s) { return s == v; });
}

// Every numeric value of an item, as the all-fields leaves see them.
std::vector<double> numbers(const Item &it) {
    // Doubles are exact for integers only up to 2^53, so the largest values of big get rounded.
    // That does no harm to the rows using this list, which look for 12 and for 65000 to 65100. The
    // modification time is not in the list.
    std::vector<double> v = {static_cast<double>(it.rating),
                             static_cast<double>(it.level),
                             static_cast<double>(it.small),
                             static_cast<double>(it.count16),
                             static_cast<double>(it.score),
                             static_cast<double>(it.flags),
                             static_cast<double>(it.big),
                             static_cast<double>(it.ratio),
                             it.weight};
    if (it.size) v.push_back(static_cast<double>(*it.size));
    if (it.code) v.push_back(static_cast<double>(*it.code));
    if (it.date) v.push_back(*it.date);
    for (uint16_t n : it.nums) v.push_back(n);
    return v;
}

struct QueryRow {
    const char *query;
    // The expected verdict in plain C++, including what happens when the attribute is missing.
    std::function<bool(const Item &)> want;
    const char *language = nullptr;
    bool everything = false;  // a row that rightly picks every object
};

// The table is built on the first call and then reused. Each row pairs a query with a predicate
// written independently of the engine, so a change in the meaning of an operator needs a change
// here too.
const std::vector<QueryRow> &rows() {
    static const std::vector<QueryRow> table = {
        // Signed and unsigned integers of every width.
        {"size > 500000", [](const Item &i) { return i.size && *i.size > 500000; }},
        {"size <= 1000", [](const Item &i) { return i.size && *i.size <= 1000; }},
        {"size == 12.0", [](const Item &i) { return i.size == 12; }},
        {"size != 12.5", [](const Item &i) { return !i.size; }},  // present: no conversion
        {"size == *", [](const Item &i) { return i.size.has_value(); }},
        {"size != *", [](const Item &i) { return !i.size; }},
        {"rating < 0", [](const Item &i) { return i.rating < 0; }},
        {"rating == -3", [](const Item &i) { return i.rating == -3; }},
        {"level >= 200", [](const Item &i) { return i.level >= 200; }},
        {"level == 12.0", [](const Item &i) { return i.level == 12; }},
        {"small < -500", [](const Item &i) { return i.small < -500; }},
        {"count16 > 60000", [](const Item &i) { return i.count16 > 60000; }},
        {"score < -1000000", [](const Item &i) { return i.score < -1000000; }},
        {"flags > 3000000000", [](const Item &i) { return i.flags > 3000000000u; }},
        {"big > 9223372036854775808", [](const Item &i) { return i.big > (1ull << 63); }},
        // Four-character codes, floats, raw float bits, doubles, dates.
        {"code == TEXT", [](const Item &i) { return i.code == 0x54455854u; }},
        {"code == \"PDF \"", [](const Item &i) { return i.code == 0x50444620u; }},
        {"code != JPEG", [](const Item &i) { return i.code != 0x4A504547u; }},
        {"ratio < 0.25", [](const Item &i) { return i.ratio < 0.25f; }},
        {"ratio == 0x3e800000", [](const Item &i) { return i.ratio == 0.25f; }},
        {"weight >= 50.5", [](const Item &i) { return i.weight >= 50.5; }},
        {"date > 7e8", [](const Item &i) { return i.date && *i.date > 7e8; }},
        // Ranges, inclusive and (as two comparisons) exclusive.
        {"InRange(date, 7e8, 7.05e8)",
         [](const Item &i) { return i.date && *i.date >= 7e8 && *i.date <= 7.05e8; }},
        {"!InRange(date, 7e8, 7.05e8)",
         [](const Item &i) { return !i.date || *i.date < 7e8 || *i.date > 7.05e8; }},
        {"InRange(nums, 100, 200)",
         [](const Item &i) {
             // One element inside the bounds is enough; the others may lie outside.
             return std::any_of(i.nums.begin(), i.nums.end(),
                                [](uint16_t n) { return n >= 100 && n <= 200; });
         }},
        {"InRange(size, -10, 100)", [](const Item &i) { return i.size && *i.size <= 100; }},
        {"InRange(score, -50000, 50000)",
         [](const Item &i) { return i.score >= -50000 && i.score <= 50000; }},
        {"size > 1000 && size < 5000",
         [](const Item &i) { return i.size && *i.size > 1000 && *i.size < 5000; }},
        // Strings and their modifiers.
        {"name == \"*report*\"c", [](const Item &i) { return contains(lower(i.name), "report"); }},
        {"name == \"*cafe*\"cd",
         [](const Item &i) { return contains(lower(strip_marks(i.name)), "cafe"); }},
        {"name == \"report*\"", [](const Item &i) { return starts(i.name, "report"); }},
        {"name == \"invoice\"cw",
         [](const Item &i) {
             // Compares whole words, so "Invoice" followed by a space counts. The last word is a
             // number with its ending and never matches.
             for (const std::string &w : words_of(i.name))
                 if (lower(w) == "invoice") return true;
             return false;
         }},
        {"name == \"^(report|Budget) \"r",
         [](const Item &i) { return starts(i.name, "report ") || starts(i.name, "Budget "); }},
        {"name < \"c\"", [](const Item &i) { return i.name < "c"; }},
        {"name != \"*.pdf\"", [](const Item &i) { return !ends(i.name, ".pdf"); }},
        {"name == \"*report*\"c", [](const Item &i) { return contains(lower(i.name), "report"); },
         "en"},
        // Uniqued strings, string arrays, numeric arrays.
        {"kind == \"PDF Document\"", [](const Item &i) { return i.kind == "PDF Document"; }},
        {"kind != Folder", [](const Item &i) { return i.kind != "Folder"; }},
        {"kind == \"*image*\"c",
         [](const Item &i) { return i.kind && contains(lower(*i.kind), "image"); }},
        {"tags == red", [](const Item &i) { return i.tags && has(*i.tags, "red"); }},
        {"tags === red", [](const Item &i) { return i.tags && all_are(*i.tags, "red"); }},
        {"tags != blue",
         [](const Item &i) { return !i.tags || (!i.tags->empty() && !has(*i.tags, "blue")); }},
        {"!(tags === red)",
         [](const Item &i) {
             // Negating "===" asks for some element that differs. A missing array passes, while an
             // empty one fails, as it has no element to differ.
             return !i.tags ||
                    std::any_of(i.tags->begin(), i.tags->end(), [](auto &t) { return t != "red"; });
         }},
        {"utags == work", [](const Item &i) { return has(i.utags, "work"); }},
        {"utags != home", [](const Item &i) { return !has(i.utags, "home"); }},
        {"nums == 12", [](const Item &i) { return has(i.nums, 12); }},
        {"nums === 12",
         [](const Item &i) {
             // Needs no check for emptiness, unlike all_are(): make_item() gives each item at
             // least one number.
             return std::all_of(i.nums.begin(), i.nums.end(), [](uint16_t n) { return n == 12; });
         }},
        // Localized strings, with the default and with French.
        {"title == \"*world\"c", [](const Item &i) { return ends(i.title_en, "world"); }},
        {"title === \"Hello world\"", [](const Item &i) { return i.title_en == "Hello world"; }},
        {"!(title === \"Hello world\")",
         [](const Item &i) { return i.title_en != "Hello world"; }},
        {"title == \"Bonjour f*\"",
         [](const Item &i) { return i.title_fr && starts(*i.title_fr, "Bonjour f"); }, "fr"},
        // The modification time, all-fields leaves, negation.
        {"SYS:mod > 1700000050000000", [](const Item &i) { return i.mtime > 1700000050000000ull; }},
        {"InRange(SYS:mod, 1700000010000000, 1700000020000000)",
         [](const Item &i) {
             return i.mtime >= 1700000010000000ull && i.mtime <= 1700000020000000ull;
         }},
        {"* == *", [](const Item &) { return true; }, nullptr, true},
        {"* == 12",
         [](const Item &i) {
             // Numbers alone decide here. No string equals "12", since the number in a name always
             // has its ending attached.
             const auto v = numbers(i);
             return std::find(v.begin(), v.end(), 12.0) != v.end();
         }},
        {"* == green",
         [](const Item &i) { return (i.tags && has(*i.tags, "green")) || has(i.utags, "green"); }},
        {"* != zzz", [](const Item &i) { return !(i.tags && i.tags->empty()); }},
        {"InRange(*, 65000, 65100)",
         [](const Item &i) {
             const auto v = numbers(i);
             return std::any_of(v.begin(), v.end(),
                                [](double x) { return x >= 65000 && x <= 65100; });
         }},
        // Negation turns each leaf into its negated operator, so a missing size fails "<=".
        {"!(kind == \"PDF Document\" || size > 500000)",
         [](const Item &i) { return i.kind != "PDF Document" && i.size && *i.size <= 500000; }},
        {"name == \"*report*\"cd && InRange(date, 7e8, 7.05e8) && size > 1000",
         [](const Item &i) {
             // Marks need no stripping here, as "report" has none.
             return contains(lower(i.name), "report") && i.date && *i.date >= 7e8 &&
                    *i.date <= 7.05e8 && i.size && *i.size > 1000;
         }},
        {"false || rating == 5", [](const Item &i) { return i.rating == 5; }},
    };
    return table;
}

class ScanQuery : public testing::Test {
protected:
    // Runs once for the whole suite. Both tests share the store, the items and the objects, and
    // neither changes them.
    static void SetUpTestSuite() {
        store_ = new EvalStore();
        items_ = new std::vector<Item>();
        objects_ = new std::vector<db_obj *>();
        for (uint64_t oid = kFirstOid; oid < kFirstOid + kObjects; ++oid) {
            // Items and objects are pushed in the same order, so one index stands for the same
            // object in both. The objects stay in memory after being stored, because the thread
            // test evaluates them directly.
            items_->push_back(make_item(oid));
            db_obj *obj = build(store_->get(), items_->back());
            ASSERT_EQ(db_store_obj(store_->get(), obj, 0x1), 0) << oid;
            objects_->push_back(obj);
        }
    }
    static void TearDownTestSuite() {
        // The vector holds bare pointers, so deleting it would not free the objects; they have to
        // go one by one first.
        for (db_obj *o : *objects_) std::free(o);
        delete objects_;
        delete items_;
        delete store_;
    }
    static EvalStore *store_;
    static std::vector<Item> *items_;
    static std::vector<db_obj *> *objects_;
};
EvalStore *ScanQuery::store_ = nullptr;
std::vector<Item> *ScanQuery::items_ = nullptr;
std::vector<db_obj *> *ScanQuery::objects_ = nullptr;

TEST_F(ScanQuery, ReturnsExactlyWhatBruteForcePicks) {
    size_t largest = 0;
    for (const QueryRow &row : rows()) {
        SCOPED_TRACE(row.query);
        query_node_t tree = db_make_query_node(row.query);
        ASSERT_NE(tree, nullptr);
        // A list of languages ends with a null pointer. For a row without one, the call below
        // passes null instead of an empty list. The array lives until the end of the loop body,
        // longer than the query that uses it.
        const char *languages[] = {row.language, nullptr};
        db_query *q = db_open_query_with_expr(
            store_->get(), 0, tree, row.language ? languages : nullptr, db_query_scan_eval);
        ASSERT_NE(q, nullptr);
        std::vector<uint64_t> got;
        int r;
        // The last read returns 0 and may still carry results, so the break comes after they are
        // collected. Any other value is an error: it ends the loop and fails the check on r below.
        while ((r = db_read_query(q)) == kDBMore || r == 0) {
            const int n = db_query_get_result_count(q);
            EXPECT_LE(n, kDBQueryBatch);
            largest = std::max(largest, static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) got.push_back(db_query_get_result_at_index(q, i)->oid);
            if (r == 0) break;
        }
        EXPECT_EQ(r, 0);
        uint64_t evaluated = 0;
        // Has to come before the close, after which q can no longer be asked.
        db_query_get_progress(q, nullptr, &evaluated);
        db_close_query(q, nullptr);
        // The tree still belongs to the test after the query is closed, so it is freed here.
        db_free_query_node(tree);
        std::vector<uint64_t> want;
        size_t live = 0;
        for (const Item &it : *items_) {
            if (it.system) continue;  // the scan never evaluates system objects
            ++live;
            if (row.want(it)) want.push_back(it.oid);
        }
        // set_difference() and the comparison need both lists in rising order. The expected ids
        // have it already, as items_ is in id order.
        std::sort(got.begin(), got.end());
        // Checks that the scan looked at each live object. Right ids alone would not show an
        // object that was passed over and would not have matched anyway.
        EXPECT_EQ(evaluated, live);
        EXPECT_EQ(got.size(), want.size());
        // Reports only counts and first ids, as printing two lists of thousands would help nobody.
        // Equal sizes are not enough: {2,3} against {2,4} has one extra, 3, and one missing, 4.
        if (got != want) {
            std::vector<uint64_t> extra, missing;
            std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                                std::back_inserter(extra));
            std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                                std::back_inserter(missing));
            ADD_FAILURE() << extra.size() << " extra (first " << (extra.empty() ? 0 : extra[0])
                          << "), " << missing.size() << " missing (first "
                          << (missing.empty() ? 0 : missing[0]) << ")";
        }
        EXPECT_FALSE(want.empty() || (want.size() == live && !row.everything))
            << "a row that picks nothing or everything shows little";
    }
    // A read scans one page; these objects are small enough for a page to hold some hundreds.
    EXPECT_GT(largest, 100u);
}

// Verdicts of one tree on a range of objects, keys their ids, every leaf evaluated.
std::vector<char> verdicts(datastore_info *dst, query_node_t tree, const char **languages,
                           const std::vector<db_obj *> &objects, size_t from, size_t step) {
    // 2 means not evaluated, apart from the verdicts 1 and 0. With a step above 1 most entries
    // keep it, so a reader must look only at the indexes this call covered.
    std::vector<char> out(objects.size(), 2);
    // Shares the objects out without overlap: from 3 with step 16 takes the indexes 3, 19, 35 and
    // so on.
    for (size_t i = from; i < objects.size(); i += step) {
        db_lazy_obj lazy{objects[i], nullptr, objects[i]->oid};
        out[i] = db_eval_obj(dst, &lazy, tree, languages, nullptr, false) ? 1 : 0;
    }
    return out;
}

TEST_F(ScanQuery, SixteenThreadsOnOneQueryGiveOneThreadsVerdicts) {
    constexpr size_t kThreads = 16;
    const char *en[] = {"en", nullptr};
    const struct {
        const char *query;
        const char **languages;
    } queries[] = {
        {"name == \"*report*\"cd && InRange(date, 7e8, 7.05e8) && size > 1000", nullptr},
        {"name == \"*report*\"c || title == \"hello w*\"c || kind == \"*image*\"c", en},
        {"name == \"^(report|Budget) \"r || title == \"^Bonjour\"r", nullptr},
        {"* == 12 || tags === red || InRange(nums, 100, 200) || code == TEXT", nullptr},
    };
    for (const auto &c : queries) {
        SCOPED_TRACE(c.query);
        // The query's tree, evaluated once by one thread: its pieces now hold conversions,
        // search contexts and expressions, which the workers' copies inherit or remake.
        query_node_t tree = db_make_query_node(c.query);
        ASSERT_NE(tree, nullptr);
        // The reference verdicts, taken over all objects before any thread starts.
        const std::vector<char> one = verdicts(store_->get(), tree, c.languages, *objects_, 0, 1);
        // Sized before the threads start, and each thread writes only its own entry, so the vector
        // needs no lock.
        std::vector<std::vector<char>> per(kThreads);
        std::atomic<int> failed_copies{0};
        std::vector<std::thread> workers;
        for (size_t t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference and outlives the threads, which are joined inside this same loop body.
            workers.emplace_back([&, t] {
                // All threads may copy from the tree at once, so nothing may evaluate or change it
                // until they have been joined. Each then evaluates its own copy, since evaluation
                // stores conversions and contexts in the pieces.
                query_node_t mine = db_clone_query_node(tree);
                if (!mine) {
                    ++failed_copies;
                    return;
                }
                per[t] = verdicts(store_->get(), mine, c.languages, *objects_, t, kThreads);
                db_free_query_node(mine);
            });
        }
        // The results may be read only after this point.
        for (auto &w : workers) w.join();
        EXPECT_EQ(failed_copies.load(), 0);
        size_t compared = 0;
        for (size_t i = 0; i < objects_->size(); ++i) {
            // i % 16 names the thread that had object i, so index 35 is looked up in the list of
            // thread 3. A thread whose copy failed left an empty list; the 2 used for it matches
            // no verdict.
            const char v = per[i % kThreads].empty() ? 2 : per[i % kThreads][i];
            EXPECT_EQ(v, one[i]) << "object " << (*objects_)[i]->oid;
            // Stops at the first difference, so that one fault does not print thousands of
            // failures.
            if (v != one[i]) break;
            ++compared;
        }
        EXPECT_EQ(compared, objects_->size());
        // Two sets of verdicts that are all 0 would agree as well, so the query must pick
        // something.
        EXPECT_GT(std::count(one.begin(), one.end(), 1), 0);
        db_free_query_node(tree);
    }
}

}  // namespace
