// Item views over a small tree on disk: the catalog record against statx, the removed item, the
// comparison of pieces on file-system attributes, and whole queries through the three compile
// paths against a brute-force walk.
#include "query/QueryCatInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ComputedTestUtil.h"
#include "QueryTestUtil.h"
#include "query/KIQueryNode.h"
#include "query/QueryCannedFields.h"
#include "query/QueryComputedFields.h"
#include "query/QueryDecorate.h"

namespace {

// The name is relative to the fixture's directory; the oid is the key under which the index holds
// the full path.
struct Item {
    std::string name;
    uint64_t oid;
};

// file, folder, link, 255-byte name, decomposed non-ASCII name, sparse 2^33-byte file, and an
// item removed after listing (last).
class FixtureTree {
public:
    // Builds the files first, then numbers them from 100 in the order of the names array, so
    // plain.txt is 100 and gone.txt is 107. The query test derives modification times from these
    // numbers, so reordering the array changes which items it expects to match.
    FixtureTree() {
        EXPECT_TRUE(dir.write("plain.txt", "hello"));
        EXPECT_EQ(mkdir(dir.path("folder").c_str(), 0755), 0);
        // The link's target is plain.txt, a regular file of another size, so code that followed
        // the link would give visibly different values.
        EXPECT_EQ(symlink("plain.txt", dir.path("link").c_str()), 0);
        EXPECT_TRUE(dir.write(std::string(255, 'n'), "x"));
        // An e followed by the combining acute accent U+0301, which takes two bytes in UTF-8: 8
        // bytes in all but 7 UTF-16 units.
        EXPECT_TRUE(dir.write("e\xcc\x81te.db", "dbdb"));
        EXPECT_TRUE(dir.write("sparse.bin", ""));
        // Extending by truncation gives the size without writing the data. 2^33 does not fit in 32
        // bits, so a size cut to 32 bits would show as 0; the off_t operand keeps the shift itself
        // from overflowing an int.
        EXPECT_TRUE(dir.truncate("sparse.bin", off_t{1} << 33));
        EXPECT_TRUE(dir.write("mystery.qqq", "?"));
        EXPECT_TRUE(dir.write("gone.txt", "bye"));
        // The null entry stands for the 255-byte name, which is built in the loop.
        const char *names[] = {"plain.txt",      "folder",     "link",        nullptr,
                               "e\xcc\x81te.db", "sparse.bin", "mystery.qqq", "gone.txt"};
        uint64_t oid = 100;
        for (const char *n : names) {
            items.push_back({n ? n : std::string(255, 'n'), oid});
            index.paths[oid] = dir.path(items.back().name);
            ++oid;
        }
        // Removed only after its path has been registered, so the index still gives a path for
        // this oid while nothing exists there.
        EXPECT_EQ(unlink(dir.path("gone.txt").c_str()), 0);
    }
    // Relies on gone.txt being last in the names array; new items have to go before it.
    const Item &removed() const { return items.back(); }

    kitest::ScratchDir dir{"catinfo"};
    TestIndex index;
    std::vector<Item> items;
};

// Does not follow symbolic links, so for a link the result describes the link itself, as the
// record is expected to.
struct statx stat_of(const std::string &path) {
    struct statx st {};
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st), 0) << path;
    return st;
}

// Gives the byte offset of one attribute in the record. Callers set a single bit in one of the
// three masks and leave the others 0, as in at(0, 0, ATTR_FILE_TOTALSIZE) for a file attribute.
size_t at(uint32_t common, uint32_t dir = 0, uint32_t file = 0) {
    return ki_catinfo_offset(attrlist{ATTR_BIT_MAP_COUNT, 0, common, 0, dir, file, 0});
}

// Anything that is neither a directory nor a link counts as a regular file, which is enough for a
// tree made up of those three kinds.
uint32_t type_of(const struct statx &st) {
    if (S_ISDIR(st.stx_mode)) return kObjTypeDirectory;
    if (S_ISLNK(st.stx_mode)) return kObjTypeLink;
    return kObjTypeRegular;
}

TEST(CatInfoRecord, FieldsEqualStatx) {
    SeamsScope seams;
    FixtureTree tree;
    for (const Item &item : tree.items) {
        // There is nothing on disk to compare the removed item with; it has a test of its own.
        if (item.oid == tree.removed().oid) continue;
        SCOPED_TRACE(item.name);
        const struct statx st = stat_of(tree.dir.path(item.name));
        CatInfoGotten_OID view(tree.index.ref(), item.oid, nullptr);
        const uint8_t *r = view.catInfo();
        // Has to stop the test on null, because the next line compares the pointer's text with a
        // std::string.
        ASSERT_NE(ki_catinfo_name(r), nullptr);
        EXPECT_EQ(ki_catinfo_name(r), item.name);
        EXPECT_EQ(host::record_u32(r + at(ATTR_CMN_OBJTYPE)), type_of(st));
        EXPECT_EQ(host::record_u64(r + at(ATTR_CMN_FILEID)), st.stx_ino);
        EXPECT_EQ(host::record_u32(r + at(ATTR_CMN_OWNERID)), st.stx_uid);
        EXPECT_EQ(host::record_u32(r + at(ATTR_CMN_GRPID)), st.stx_gid);
        // A time takes 16 bytes in the record: 64-bit seconds, then 64-bit nanoseconds 8 bytes
        // further on.
        EXPECT_EQ(host::record_u64(r + at(ATTR_CMN_MODTIME)), uint64_t(st.stx_mtime.tv_sec));
        EXPECT_EQ(host::record_u64(r + at(ATTR_CMN_MODTIME) + 8), st.stx_mtime.tv_nsec);
        // statx reports a size for folders and links too, for instance 9 for a link to plain.txt,
        // whereas the record must hold 0 for both.
        const uint64_t size = type_of(st) == kObjTypeRegular ? st.stx_size : 0;
        EXPECT_EQ(host::record_u64(r + at(0, 0, ATTR_FILE_TOTALSIZE)), size);
        // The same through the file-system getters.
        TSTypeRef v = fetch_value([&](QVPlistBytesRef out) {
            // The getter is handed the same view, so its value can be set against the record just
            // read.
            return ki_getFilesystemField(tree.index.ref(), "kQVItemFSSize", nullptr, item.oid,
                                         nullptr, &view, out);
        });
        // Starts at -1 so that a conversion that writes nothing cannot pass for a size of 0.
        int64_t got = -1;
        ASSERT_NE(v, nullptr);
        TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &got);
        EXPECT_EQ(uint64_t(got), size);
        TSRelease(v);
        // Name in UTF-16: the decomposed name keeps its combining mark as its own unit.
        const uint16_t *name = view.name();
        // The first unit holds the length, counted in UTF-16 units. The decomposed name gives 7
        // for its 8 bytes; the other names are ASCII, where bytes and units agree, up to 255.
        EXPECT_EQ(name[0], item.name == "e\xcc\x81te.db" ? 7u : item.name.size());
        EXPECT_EQ(std::string(view.fastPath()), tree.dir.path(item.name));
        bool isDir = false;
        EXPECT_NE(view.hnref(&isDir), nullptr);
        // A link counts as no directory here, in line with its own mode bits.
        EXPECT_EQ(isDir, S_ISDIR(st.stx_mode));
    }
}

// An item whose path no longer leads to a file must still give a usable view: a full-sized record
// of zeros, an empty path, no node reference and a name of length 0, rather than null pointers
// that callers would have to check.
TEST(CatInfoRecord, RemovedItemGivesZeroRecordAndNoPath) {
    SeamsScope seams;
    FixtureTree tree;
    CatInfoGotten_OID view(tree.index.ref(), tree.removed().oid, nullptr);
    const std::vector<uint8_t> zero(ki_catinfo_record_size(), 0);
    EXPECT_EQ(std::memcmp(view.catInfo(), zero.data(), zero.size()), 0);
    EXPECT_STREQ(view.fastPath(), "");
    EXPECT_EQ(view.hnref(), nullptr);
    EXPECT_EQ(view.name()[0], 0);
    bool returned = false;
    TSTypeRef v = fetch_value(
        [&](QVPlistBytesRef out) {
            return ki_getFilesystemField(tree.index.ref(), "kQVItemFSOwnerUserID", nullptr,
                                         tree.removed().oid, nullptr, &view, out);
        },
        &returned);
    // The getter reports success and yields the number 0 from the zero record; it does not report
    // the value as absent. Starting owner at -1 keeps that 0 apart from a number that was never
    // written.
    EXPECT_TRUE(returned);
    int64_t owner = -1;
    ASSERT_NE(v, nullptr);
    TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &owner);
    EXPECT_EQ(owner, 0);
    TSRelease(v);
}

// On a volume without creation dates the attribute cannot be asked for, yet the offsets from at()
// must stay valid. The file ID and size are checked to show that the other fields have not moved,
// while the creation time and the folder's entry count read as 0.
TEST(CatInfoRecord, VolumeWithoutCreationDatesKeepsTheLayout) {
    SeamsScope seams;
    FixtureTree tree;
    // Switched off before any view exists, so the records below are read under this setting.
    tree.index.creationDates = false;
    for (const char *name : {"plain.txt", "folder"}) {
        SCOPED_TRACE(name);
        // The result is dereferenced without a check, since both names are in the fixture's list.
        const Item &item = *std::find_if(tree.items.begin(), tree.items.end(),
                                         [&](const Item &i) { return i.name == name; });
        const struct statx st = stat_of(tree.dir.path(name));
        CatInfoGotten_OID view(tree.index.ref(), item.oid, nullptr);
        const uint8_t *r = view.catInfo();
        EXPECT_STREQ(ki_catinfo_name(r), name);
        EXPECT_EQ(host::record_u64(r + at(ATTR_CMN_FILEID)), st.stx_ino);
        EXPECT_EQ(host::record_u64(r + at(ATTR_CMN_CRTIME)), 0u);
        EXPECT_EQ(host::record_u32(r + at(0, ATTR_DIR_ENTRYCOUNT)), 0u);
        EXPECT_EQ(host::record_u64(r + at(0, 0, ATTR_FILE_TOTALSIZE)),
                  S_ISREG(st.stx_mode) ? st.stx_size : 0);
    }
}

TEST(CatInfoRecord, NameReferenceOutsideTheRecordGivesAnEmptyName) {
    SeamsScope seams;
    std::vector<uint8_t> record(ki_catinfo_record_size(), 0);
    // The record states its own length in its first four bytes; 64 is the limit the name
    // references below are measured against.
    const uint32_t total = 64;
    std::memcpy(record.data(), &total, 4);
    const size_t ref = at(ATTR_CMN_NAME);
    // The offset counts from the reference itself. The four cases are data far past the end, data
    // before the start, a length of almost 4 GiB from a valid offset, and a length of 0.
    for (const attrreference bad : {attrreference{4000, 5}, attrreference{-100, 5},
                                    attrreference{8, 0xFFFFFFF0u}, attrreference{8, 0}}) {
        // Copied as bytes, so the position in the byte buffer need not be aligned for the struct.
        std::memcpy(record.data() + ref, &bad, sizeof bad);
        CatInfoGotten_AttrListData view(record.data(), 5, nullptr, nullptr, nullptr, true);
        EXPECT_EQ(view.name()[0], 0) << bad.attr_dataoffset;
        EXPECT_EQ(ki_catinfo_name(view.catInfo()), nullptr);
        // A bad name reference must not spoil the rest of the view: the object made on demand
        // still carries the oid 5 given to the constructor.
        EXPECT_EQ(view.forceDbo()->oid, 5u);
    }
}

// ---- compare_fs_factor --------------------------------------------------------------------------

// The piece of a one-leaf query string.
struct Leaf {
    explicit Leaf(const std::string &text) : tree(db_make_query_node(text.c_str())) {
        EXPECT_NE(tree, nullptr) << text;
    }
    ~Leaf() { db_free_query_node(tree); }
    query_piece *qp() const { return tree->qp; }
    query_node_t tree;
};

// Moves a Unix time to the epoch that query dates use and keeps the fraction: 500000000
// nanoseconds add 0.5. Floating-point division is needed, as an integer one would drop that
// fraction.
double tessel_time(const struct statx_timestamp &t) {
    return double(t.tv_sec) + t.tv_nsec / 1e9 - kTSAbsoluteTimeIntervalSince1970;
}

// Runs each query on each remaining item and compares the result with a predicate written in plain
// C++ over values from statx.
TEST(CompareFSFactor, OperatorsOnSizeDateOwnerAndName) {
    SeamsScope seams;
    FixtureTree tree;
    const struct statx plain = stat_of(tree.dir.path("plain.txt"));
    // Rounded down so that the query holds a whole second while the file's own time usually has a
    // fraction, which puts the rule for dates to the test.
    const double t0 = std::floor(tessel_time(plain.stx_mtime));
    // The cast prints a whole number; std::to_string on the double would add six decimals.
    const std::string T = std::to_string(static_cast<long long>(t0));
    const std::string uid = std::to_string(plain.stx_uid);
    struct Facts {
        uint64_t size;
        double mtime;
        uint32_t owner;
        std::string name;
        bool regular;
    };
    using Expect = std::function<bool(const Facts &)>;
    auto sign = [](double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; };
    // Dates less than a second apart count as equal, whichever is later. With a query date of 100,
    // a file time of 100.7 truncates to a difference of 0 and is equal, 99.5 is equal too, and
    // 98.9 gives -1 and is less. InRange on dates uses the exact values instead. The size limit
    // 8589934591 is 2^33 - 1, which only the sparse file exceeds, and a size below -1 is expected
    // to hold, as it does in an unsigned comparison.
    const std::vector<std::pair<std::string, Expect>> cases = {
        {"kQVItemFSSize == 5", [](const Facts &f) { return f.size == 5; }},
        {"kQVItemFSSize <= 5", [](const Facts &f) { return f.size <= 5; }},
        {"kQVItemFSSize >= 5", [](const Facts &f) { return f.size >= 5; }},
        {"kQVItemFSSize != 5", [](const Facts &f) { return f.size != 5; }},
        {"kQVItemFSSize < 5", [](const Facts &f) { return f.size < 5; }},
        {"kQVItemFSSize > 5", [](const Facts &f) { return f.size > 5; }},
        {"kQVItemFSSize > 8589934591", [](const Facts &f) { return f.size > 8589934591ull; }},
        {"InRange(kQVItemFSSize, 1, 8)", [](const Facts &f) { return f.size >= 1 && f.size <= 8; }},
        {"kQVItemFSSize < -1", [](const Facts &) { return true; }},
        // The summed size is a value of files only: other items have none to compare.
        {"_kQVItemFSSize < -1", [](const Facts &f) { return f.regular; }},
        {"kQVItemFSSize == \"*\"", [](const Facts &) { return true; }},
        {"kQVItemFSOwnerUserID == " + uid,
         [&](const Facts &f) { return f.owner == plain.stx_uid; }},
        {"kQVItemFSOwnerUserID != " + uid,
         [&](const Facts &f) { return f.owner != plain.stx_uid; }},
        {"kQVItemFSOwnerUserID > " + uid, [&](const Facts &f) { return f.owner > plain.stx_uid; }},
        {"kQVItemFSContentChangeDate == " + T,
         [&](const Facts &f) { return sign(std::trunc(f.mtime - t0)) == 0; }},
        {"kQVItemFSContentChangeDate < " + T,
         [&](const Facts &f) { return std::trunc(f.mtime - t0) < 0; }},
        {"kQVItemFSContentChangeDate >= " + T,
         [&](const Facts &f) { return std::trunc(f.mtime - t0) >= 0; }},
        {"InRange(kQVItemFSContentChangeDate, " + std::to_string(t0 - 60) + ", " +
             std::to_string(t0 + 60) + ")",
         [&](const Facts &f) { return f.mtime >= t0 - 60 && f.mtime <= t0 + 60; }},
        {"kQVItemFSName == \"plain.txt\"", [](const Facts &f) { return f.name == "plain.txt"; }},
        {"kQVItemFSName != \"plain.txt\"", [](const Facts &f) { return f.name != "plain.txt"; }},
        {"kQVItemFSName == \"PLAIN*\"c", [](const Facts &f) { return f.name == "plain.txt"; }},
    };
    for (const Item &item : tree.items) {
        if (item.oid == tree.removed().oid) continue;
        const struct statx st = stat_of(tree.dir.path(item.name));
        // The size is 0 for folders and links, matching what the record holds for them.
        const Facts facts{S_ISREG(st.stx_mode) ? st.stx_size : 0, tessel_time(st.stx_mtime),
                          st.stx_uid, item.name, S_ISREG(st.stx_mode)};
        for (const auto &[query, expect] : cases) {
            SCOPED_TRACE(item.name + ": " + query);
            // The second pass applies to InRange queries only: the piece is switched to the
            // negated operator by hand, and the opposite answer is expected.
            for (const bool notInRange : {false, true}) {
                // Parsed anew for each pass, because the second pass overwrites the operator in
                // the piece.
                Leaf leaf(query);
                if (notInRange && leaf.qp()->op != kQueryOpInRange) continue;
                if (notInRange) leaf.qp()->op = kQueryOpNotInRange;
                CatInfoGotten_OID view(tree.index.ref(), item.oid, nullptr);
                // Null at the start, so the first comparison has to prepare the description and
                // leave it here for the second.
                void *cache = nullptr;
                const bool want = notInRange ? !expect(facts) : expect(facts);
                EXPECT_EQ(compare_fs_factor(leaf.qp(), &cache, &view) != 0, want) << notInRange;
                // A second comparison goes through the cached description.
                EXPECT_EQ(compare_fs_factor(leaf.qp(), &cache, &view) != 0, want);
            }
        }
    }
}

// ---- Whole queries through the compile paths ----------------------------------------------------

query_node_t compiled_tree(const char *text, query_node_t (*compile)(ki_querynode, void *)) {
    // Takes a query text through the whole chain, in the order the steps need: parse, expand
    // functions, translate, assign sources, work out costs, compile. The caller owns the returned
    // tree and frees it with db_free_query_node.
    query_node_t t = db_make_query_node(text);
    EXPECT_NE(t, nullptr) << text;
    // Passed by address because the expansion may put a different node at the root.
    decorateExpandingFunctions(&t);
    ki_querynode n = translateSDBQuery(t);
    // The translated node does not depend on the parsed tree, which can therefore go before the
    // later steps; likewise the compiled tree outlives the node released below.
    db_free_query_node(t);
    ki_querynode_assign_sources(n);
    ki_querynode_calculate_cost(n);
    query_node_t c = compile(n, nullptr);
    kiquerynode_release(n);
    return c;
}

// Evaluates each query on stored objects through the three compilers and requires the same picks
// as a predicate over statx data, so a difference between the paths shows up as a failure of one
// named path.
TEST(CatInfoQueries, ThreeCompilePathsPickWhatAStatxWalkPicks) {
    SeamsScope seams;
    FixtureTree tree;
    EvalStore store;
    // The index must know the store before views over stored objects are made.
    tree.index.store = store.get();
    constexpr uint64_t kMtimeBase = 1700000000ull * 1000000;
    // Times are in microseconds, and each oid is an hour later than the one before: 100 has the
    // base time, 103 the base plus three hours.
    auto object_mtime = [&](uint64_t oid) { return kMtimeBase + (oid - 100) * 3600 * 1000000; };
    // Exactly the time of oid 103, converted to seconds and to the query epoch. The comparison is
    // strict, so oids 100 to 102 match and 103, sitting on the limit, does not.
    const double cut =
        (kMtimeBase + 3 * 3600ull * 1000000) / 1e6 - kTSAbsoluteTimeIntervalSince1970;
    using Pick = std::function<bool(const std::string &, const struct statx &, uint64_t)>;
    // Only plain.txt with 5 bytes and the sparse file pass the size query; te.db with exactly 4
    // bytes sits on the limit and must not. The name queries differ in case from the files, which
    // the c modifier has to ignore.
    const std::vector<std::pair<std::string, Pick>> cases = {
        {"_kQVItemFSSize > 4", [](const std::string &, const struct statx &st,
                                  uint64_t) { return S_ISREG(st.stx_mode) && st.stx_size > 4; }},
        {"kQVItemFSName == \"PLAIN.TXT\"c",
         [](const std::string &n, const struct statx &, uint64_t) { return n == "plain.txt"; }},
        {"kQVItemFSName == \"spar*\"cw",
         [](const std::string &n, const struct statx &, uint64_t) { return n == "sparse.bin"; }},
        {"_kQVItemFSContentType == \"base.plain-text\"",
         [](const std::string &n, const struct statx &, uint64_t) {
             // The length test comes first because n.size() - 4 is unsigned and would wrap for a
             // shorter name.
             return n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0;
         }},
        {"kQVItemAttributeChangeDate < " + std::to_string(cut),
         [&](const std::string &, const struct statx &, uint64_t oid) {
             // Uses the time given to the stored object, not the file's own time from statx, since
             // that is where this attribute is read from.
             return object_mtime(oid) / 1e6 - kTSAbsoluteTimeIntervalSince1970 < cut;
         }},
    };
    struct Path {
        const char *name;
        query_node_t (*compile)(ki_querynode, void *);
    };
    const Path paths[] = {{"store", compileToSDBQuery},
                          {"index", compileToIndexQuery},
                          {"file system", compileToFSQuery}};
    for (const auto &[query, pick] : cases) {
        for (const Path &p : paths) {
            SCOPED_TRACE(query + " via " + p.name);
            // Compiled once per path and then used for all items, so anything an evaluation leaves
            // behind in the tree must not alter the answer for the next item.
            query_node_t compiledTree = compiled_tree(query.c_str(), p.compile);
            ASSERT_NE(compiledTree, nullptr);
            for (const Item &item : tree.items) {
                if (item.oid == tree.removed().oid) continue;
                const struct statx st = stat_of(tree.dir.path(item.name));
                ObjBuilder object(store.get(), item.oid, object_mtime(item.oid));
                // The view is built over the stored object instead of an oid, and the context
                // below hands it to the computed-field matchers during evaluation.
                CatInfoGotten_SDB view(tree.index.ref(), object.get(), nullptr, true);
                CannedFieldContext ctx{&kCannedFieldContextOps, &view};
                db_lazy_obj lazy{object.get(), nullptr, 0};
                const bool got = db_eval_obj(store.get(), &lazy, compiledTree, nullptr, &ctx, true);
                // A mismatch does not stop the loop, so one run lists all items a path gets wrong.
                EXPECT_EQ(got, pick(item.name, st, item.oid)) << item.name;
            }
            db_free_query_node(compiledTree);
        }
    }
}

}  // namespace
