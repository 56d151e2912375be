// Catalog search set-up: which leaves become criteria with which bounds and options, which are
// fully expressed, what iterator a tree gets, and the values made from returned records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "paths/fssearch/FSSearchSetup.h"

using kitest::ScratchDir;

namespace {

// Finds where one attribute lies in a record laid out for list, by asking for the offset of a list
// that holds just that bit. Callers assert that the result is not 0, since a missing attribute
// would otherwise have them read from the head of the record.
size_t slot(const attrlist &list, int group, uint32_t bit) {
    attrlist one{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
    host::attr_group(one, group) = bit;
    return fsi_attr_offset(&list, &one);
}

// Owns a parsed query for one scope. build_search_parameters leaves its flags in the nodes of this
// tree, so the Tree has to outlive both that call and the look at expressed(). A query that does
// not parse is reported with its text, but the constructor still returns.
struct Tree {
    explicit Tree(const char *q) : t(db_make_query_node(q)) { EXPECT_NE(t, nullptr) << q; }
    ~Tree() { db_free_query_node(t); }
    query_node_t t;
};

// Expressed flags of the tree's leaves, left to right.
std::vector<bool> expressed(query_node_t n) {
    std::vector<bool> out;
    // Visits the nodes in order and returns 0 from each call, so the walk goes on to the last
    // leaf.
    db_query_tree_apply_block(
        n,
        [&](query_node_t node) -> intptr_t {
            // The negation is a bit within the type; without masking it out, a negated leaf would
            // not compare equal to a leaf and would be missing from the result.
            if ((node->type & ~kQueryNodeNegated) == kQueryNodeLeaf)
                out.push_back(node->tag & kQueryNodeFSExpressed);
            return 0;
        },
        nullptr);
    return out;
}

constexpr int kFiles = kFSISearchMatchFiles, kDirs = kFSISearchMatchDirs;
// Upper bound of a 64-bit value the query leaves open above: "> 1000" becomes 1001 to kMax63. A
// 32-bit attribute is open up to 0xFFFFFFFF instead.
constexpr uint64_t kMax63 = 0x7fffffffffffffffULL;

TEST(FSSearchSetup, NumberLeavesBecomeBoundsAndDecideOptions) {
    // One query with a single criterion to inspect; when a query yields two criteria, the row
    // names only the first one's attribute and bounds.
    struct Case {
        const char *query;
        uint32_t used;
        // Bits that must all be set and bits that must all be clear. A bit in neither mask is not
        // checked, so a row with 0 in both says nothing about the options.
        int optionsOn, optionsOff;
        int group;
        uint32_t bit;
        // Both ends are inclusive, which is why a strict comparison moves by one: "< 100" gives 0
        // to 99.
        uint64_t lo, hi;
        // One flag for each leaf, left to right. False means the leaf has to be evaluated again on
        // what the search returns, even if it supplied a criterion.
        std::vector<bool> expressed;
    };
    // Inequality has no bounds of its own: "!= 501" is written as 501 to 501 with
    // kFSISearchNegate. That option covers the whole search, so only one leaf can use it, as the
    // two owner and group rows show.
    const Case cases[] = {
        {"kQVItemFSSize > 1000",
         1,
         kFiles,
         kDirs,
         host::kGroupFile,
         ATTR_FILE_DATALENGTH,
         1001,
         kMax63,
         {false}},
        {"kQVItemFSSize >= 7",
         1,
         kFiles,
         kDirs,
         host::kGroupFile,
         ATTR_FILE_DATALENGTH,
         7,
         kMax63,
         {false}},
        {"_kQVItemFSDataSize < 100",
         1,
         kFiles,
         kDirs,
         host::kGroupFile,
         ATTR_FILE_DATALENGTH,
         0,
         99,
         {true}},
        {"kQVItemFSNodeCount == 3",
         1,
         kDirs,
         kFiles,
         host::kGroupDir,
         ATTR_DIR_ENTRYCOUNT,
         3,
         3,
         {true}},
        {"kQVItemFSOwnerUserID != 501",
         1,
         kFSISearchNegate | kFiles | kDirs,
         0,
         host::kGroupCommon,
         ATTR_CMN_OWNERID,
         501,
         501,
         {true}},
        {"kQVItemFSFileId <= 12",
         1,
         kFiles | kDirs,
         0,
         host::kGroupCommon,
         ATTR_CMN_FILEID,
         0,
         12,
         {true}},
        // Two leaves on one attribute: the first is the criterion.
        {"kQVItemFSSize > 10 && kQVItemFSSize < 100",
         1,
         kFiles,
         kDirs,
         host::kGroupFile,
         ATTR_FILE_DATALENGTH,
         11,
         kMax63,
         {false, false}},
        // Directories only and files only: both hold, so nothing can match.
        {"kQVItemFSNodeCount > 1 && _kQVItemFSDataSize > 5",
         2,
         0,
         kDirs | kFiles,
         host::kGroupDir,
         ATTR_DIR_ENTRYCOUNT,
         2,
         0xFFFFFFFF,
         {true, true}},
        // Options that disagree: the later leaf is left to the query engine.
        {"kQVItemFSOwnerUserID == 5 && kQVItemFSOwnerGroupID != 6",
         1,
         0,
         kFSISearchNegate,
         host::kGroupCommon,
         ATTR_CMN_OWNERID,
         5,
         5,
         {true, false}},
        {"kQVItemFSOwnerUserID != 5 && kQVItemFSOwnerGroupID != 6",
         1,
         kFSISearchNegate,
         0,
         host::kGroupCommon,
         ATTR_CMN_OWNERID,
         5,
         5,
         {true, false}},
        {"InRange(kQVItemFSOwnerGroupID, 20, 30)",
         1,
         0,
         0,
         host::kGroupCommon,
         ATTR_CMN_GRPID,
         20,
         30,
         {true}},
    };
    for (const Case &c : cases) {
        Tree tree(c.query);
        FSSearchParameters p;
        ASSERT_EQ(build_search_parameters(tree.t, 0, &p), 0) << c.query;
        EXPECT_EQ(p.leavesUsed, c.used) << c.query;
        // Comparing with the mask itself demands every bit of it; a test for nonzero would accept
        // kFiles alone where kFiles and kDirs are both expected.
        EXPECT_EQ(p.searchOptions & c.optionsOn, c.optionsOn) << c.query;
        EXPECT_EQ(p.searchOptions & c.optionsOff, 0) << c.query;
        EXPECT_FALSE(p.plainWalk);
        // The offset depends on which attributes the list ended up with, so it is computed from
        // the list just built. It holds for both parameter buffers.
        const size_t at = slot(p.searchAttrs, c.group, c.bit);
        ASSERT_NE(at, 0u) << c.query;
        // Data length and file id take 64 bits in the record; entry count, owner and group take
        // 32. Reading a 32-bit value as 64 would pull in the bytes that follow it.
        const bool wide =
            c.group != host::kGroupDir && c.bit != ATTR_CMN_OWNERID && c.bit != ATTR_CMN_GRPID;
        // The first buffer holds the lower bounds, the second the upper bounds.
        EXPECT_EQ(wide ? host::record_u64(p.params1.data() + at)
                       : host::record_u32(p.params1.data() + at),
                  c.lo)
            << c.query;
        EXPECT_EQ(wide ? host::record_u64(p.params2.data() + at)
                       : host::record_u32(p.params2.data() + at),
                  c.hi)
            << c.query;
        EXPECT_EQ(expressed(tree.t), c.expressed) << c.query;
    }
}

// Such a leaf is no error: the call still returns 0, but no criterion is made and no leaf is
// marked, so the query engine has to decide all of it.
TEST(FSSearchSetup, LeavesThatCannotNarrowTheSearchAreLeftAlone) {
    const char *queries[] = {
        "kQVItemFSSize > 10 || kQVItemFSName == a",  // alternatives: no criterion narrows both
        "kQVItemFSSize < 0",                         // nothing is below 0
        "kQVItemFSOwnerUserID == abc",               // not a number
        "kQVItemFSName == \"e\"d",                   // folds diacritics, which the search cannot
        "kQVItemFSInvisible == 1",                   // dot names are invisible too
        "kQVItemFSTypeCode > 5",                     // codes compare for equality only
        "unknownAttribute == 1",
    };
    for (const char *q : queries) {
        Tree tree(q);
        FSSearchParameters p;
        ASSERT_EQ(build_search_parameters(tree.t, 0, &p), 0) << q;
        EXPECT_EQ(p.leavesUsed, 0u) << q;
        // With no criterion to limit the kind of item, files and directories both stay in the
        // search.
        EXPECT_EQ(p.searchOptions & (kFiles | kDirs), kFiles | kDirs) << q;
        // The first query has two leaves, and neither may be marked.
        for (bool e : expressed(tree.t)) EXPECT_FALSE(e) << q;
    }
}

TEST(FSSearchSetup, NameLeaves) {
    // The pattern is the literal text handed to the search, partial tells whether it may match
    // inside a name, and full whether the leaf needs no second evaluation.
    struct Case {
        const char *query;
        const char *pattern;
        bool partial, full;
    };
    // A wildcard is cut down to literal text that the wanted names contain. "a?c" searches for "a"
    // and so also finds "abd"; "*.txt" searches for ".txt" and also finds "a.txt.old". Such leaves
    // therefore stay unexpressed.
    const Case cases[] = {
        {"kQVItemFSName == \"*.txt\"", ".txt", true, false},
        {"kQVItemFSName == \"report*\"", "report", true, false},
        {"kQVItemFSName == \"a?c\"", "a", true, false},
        {"kQVItemFSName == \"readme\"c", "readme", false, true},
        {"kQVItemFSName == \"readme\"", "readme", false, false},  // the search folds case
        {"kQVItemFSName == \"word\"w", "word", true, false},
    };
    const attrlist names{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    for (const Case &c : cases) {
        Tree tree(c.query);
        FSSearchParameters p;
        ASSERT_EQ(build_search_parameters(tree.t, 0, &p), 0) << c.query;
        ASSERT_EQ(p.leavesUsed, 1u) << c.query;
        // The whole list is compared, so a stray attribute besides the name fails the test.
        EXPECT_EQ(std::memcmp(&p.searchAttrs, &names, sizeof names), 0);
        // The name is the only attribute, so its reference sits 4 bytes into the record. The
        // second buffer carries an empty string in the same place, since a name has no upper
        // bound.
        EXPECT_STREQ(fsi_attr_string(p.params1.data(), p.params1.data() + 4), c.pattern) << c.query;
        EXPECT_STREQ(fsi_attr_string(p.params2.data(), p.params2.data() + 4), "") << c.query;
        EXPECT_EQ((p.searchOptions & kFSISearchPartialNames) != 0, c.partial) << c.query;
        EXPECT_EQ(expressed(tree.t), std::vector<bool>{c.full}) << c.query;
    }
}

// Here the two buffers are not a range: the first holds the wanted value and the second the mask
// of bits that count.
TEST(FSSearchSetup, DirviewLeavesAreValuesUnderMasksInBigEndian) {
    struct Case {
        const char *query;
        uint32_t at;  // in the Dirview information
        std::vector<uint8_t> value, mask;
        int optionsOff;
        bool negated;
    };
    // 1413830740 is 0x54455854, stored as 54 45 58 54, and 258 is 0x0102. Label 3 is shifted left
    // by one within the first flag byte, giving 0x06 under the mask 0x0E. A test for a clear bit
    // keeps the mask and has value 0; "!= 0" is that same pair, negated.
    const Case cases[] = {
        {"kQVItemFSTypeCode == 1413830740",
         0,
         {0x54, 0x45, 0x58, 0x54},
         {0xFF, 0xFF, 0xFF, 0xFF},
         kDirs,
         false},
        {"kQVItemFSCreatorCode == 1", 4, {0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF}, kDirs, false},
        {"kQVItemFSDirviewFlags == 258", 8, {0x01, 0x02}, {0xFF, 0xFF}, 0, false},
        {"kQVItemFSHasCustomIcon == 1", 8, {0x04, 0x00}, {0x04, 0x00}, 0, false},
        {"kQVItemFSHasCustomIcon == 0", 8, {0x00, 0x00}, {0x04, 0x00}, 0, false},
        {"kQVItemFSHasCustomIcon != 0", 8, {0x00, 0x00}, {0x04, 0x00}, 0, true},
        {"kQVItemFSInvisible == 0", 8, {0x00, 0x00}, {0x40, 0x00}, 0, false},
        {"kQVItemFSLabel == 3", 8, {0x06, 0x00}, {0x0E, 0x00}, 0, false},
    };
    for (const Case &c : cases) {
        Tree tree(c.query);
        FSSearchParameters p;
        ASSERT_EQ(build_search_parameters(tree.t, 0, &p), 0) << c.query;
        ASSERT_EQ(p.leavesUsed, 1u) << c.query;
        // This is the start of the whole information block; the row's own offset is added to it.
        const size_t info = slot(p.searchAttrs, host::kGroupCommon, ATTR_CMN_FNDRINFO);
        ASSERT_NE(info, 0u);
        // Comparing byte by byte checks the stored order itself, whatever the byte order of the
        // machine running the test.
        for (size_t i = 0; i < c.value.size(); ++i) {
            EXPECT_EQ(uint8_t(p.params1[info + c.at + i]), c.value[i]) << c.query << " " << i;
            EXPECT_EQ(uint8_t(p.params2[info + c.at + i]), c.mask[i]) << c.query << " " << i;
        }
        EXPECT_EQ(p.searchOptions & c.optionsOff, 0) << c.query;
        EXPECT_EQ((p.searchOptions & kFSISearchNegate) != 0, c.negated) << c.query;
    }
}

TEST(FSSearchSetup, DatesBecomeWholeSecondsSince1970) {
    Tree eq("kQVItemFSContentChangeDate == 100");
    FSSearchParameters p;
    ASSERT_EQ(build_search_parameters(eq.t, 0, &p), 0);
    const size_t at = slot(p.searchAttrs, host::kGroupCommon, ATTR_CMN_MODTIME);
    ASSERT_NE(at, 0u);
    // Query dates count from the start of 2001, which is 978307200 seconds after the start of
    // 1970, so 100 becomes 978307300.
    EXPECT_EQ(host::record_u64(p.params1.data() + at), 978307300u);
    // The 8 bytes behind the seconds hold the fraction, which is 0 because the bounds are whole
    // seconds.
    EXPECT_EQ(host::record_u64(p.params1.data() + at + 8), 0u);
    // Equality spans from second 300 to 301, one second wide, and counts as fully expressed.
    EXPECT_EQ(host::record_u64(p.params2.data() + at), 978307301u);
    EXPECT_EQ(expressed(eq.t), std::vector<bool>{true});
    // Before: from 1970 on (a lower bound before it cannot be written), evaluated again.
    Tree before("kQVItemFSCreationDate < 100");
    ASSERT_EQ(build_search_parameters(before.t, 0, &p), 0);
    // The list now describes the creation date, so the place is looked up anew.
    const size_t cr = slot(p.searchAttrs, host::kGroupCommon, ATTR_CMN_CRTIME);
    EXPECT_EQ(host::record_u64(p.params1.data() + cr), 0u);
    // The upper bound lies one second past the date asked for, so the search can return items that
    // are not before it; this is another reason the leaf stays unexpressed.
    EXPECT_EQ(host::record_u64(p.params2.data() + cr), 978307301u);
    EXPECT_EQ(expressed(before.t), std::vector<bool>{false});
}

// Runs whole searches and compares the paths found, so it also shows that leaves marked as
// unexpressed are applied to the results: "*.txt" with a size below 1000 must drop sub/big.txt.
TEST(FSSearchSetup, IteratorsOverATree) {
    ScratchDir d("fss");
    ASSERT_EQ(mkdir(d.path("sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(d.path(".hid").c_str(), 0700), 0);
    for (const char *n : {"a.txt", "sub/c.txt", ".hid/b.txt", "d.doc", ".e.txt"})
        ASSERT_TRUE(d.write(n, "x"));
    // The only file above 1000 bytes; the others hold one byte each.
    ASSERT_TRUE(d.write("sub/big.txt", std::string(5000, 'b')));
    const attrlist ret{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME | ATTR_CMN_OBJTYPE, 0, 0, 0, 0};
    struct Case {
        const char *query;
        int options;
        std::set<std::string> found;
    };
    // The first two rows differ only in the option. Skipping invisible items drops .e.txt for its
    // own name and .hid/b.txt for its directory's.
    const Case cases[] = {
        {"kQVItemFSName == \"*.txt\"",
         kFSISearchSkipInvisible,
         {"a.txt", "sub/c.txt", "sub/big.txt"}},
        {"kQVItemFSName == \"*.txt\"",
         0,
         {"a.txt", "sub/c.txt", "sub/big.txt", ".hid/b.txt", ".e.txt"}},
        {"kQVItemFSSize > 1000", 0, {"sub/big.txt"}},
        {"kQVItemFSName == \"*.txt\" && kQVItemFSSize < 1000",
         kFSISearchSkipInvisible,
         {"a.txt", "sub/c.txt"}},
    };
    for (const Case &c : cases) {
        Tree tree(c.query);
        FSI *it = setupSearchFS(d.path().c_str(), tree.t, c.options, false, false, ret, 0);
        ASSERT_NE(it, nullptr) << c.query;
        EXPECT_EQ(fsi_get_type(it), kFSIKindHybrid) << c.query;  // the root is no mount point
        std::set<std::string> found;
        EXPECT_EQ(fsi_iterate(it,
                              [&](FSI *, FSIENT *e, int, void *) {
                                  // The entry's path comes with a length, which is used instead of
                                  // relying on a terminator. Removing the root and its slash
                                  // leaves paths such as "sub/c.txt"; the set makes the order of
                                  // the visit irrelevant.
                                  found.insert(
                                      std::string(e->path, e->pathlen).substr(d.path().size() + 1));
                                  return kFSIContinue;
                              }),
                  0);
        EXPECT_EQ(found, c.found) << c.query;
        fsi_close(it);
    }
    // A leaf on the display name gives the search nothing to work with, so a plain walk is chosen
    // instead of the hybrid.
    Tree display("_kQVItemFSDisplayName == x");
    FSI *walk = setupSearchFS(d.path().c_str(), display.t, 0, false, false, ret, 0);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(fsi_get_type(walk), kFSIKindWalk);
    fsi_close(walk);
    // A mount point would take a catalog search; none can be made here, so the hybrid answers.
    Tree size("kQVItemFSSize > 1000");
    FSI *atRoot = setupSearchFS("/", size.t, 0, false, false, ret, 0);
    ASSERT_NE(atRoot, nullptr);
    EXPECT_EQ(fsi_get_type(atRoot), kFSIKindHybrid);
    fsi_close(atRoot);
    // A root that does not exist yields no iterator, so there is nothing to close.
    EXPECT_EQ(setupSearchFS(d.path("none").c_str(), size.t, 0, false, false, ret, 0), nullptr);
}

TEST(FSSearchSetup, ValuesFromReturnedRecords) {
    ScratchDir d("fss");
    ASSERT_TRUE(d.write(".hidden", std::string(123, 'h')));
    ASSERT_EQ(mkdir(d.path("dir").c_str(), 0700), 0);
    const attrlist ret{
        ATTR_BIT_MAP_COUNT,  0, ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_FNDRINFO, 0, 0,
        ATTR_FILE_TOTALSIZE, 0};
    // Both buffers are sized from the list, which must be the same one used to fill and later to
    // read the records.
    std::vector<char> file(fsi_attr_size(&ret)), dir(fsi_attr_size(&ret));
    ASSERT_EQ(host::getattrlist_at(d.fd(), ".hidden", &ret, file.data(), file.size(), 0), 0);
    ASSERT_EQ(host::getattrlist_at(d.fd(), "dir", &ret, dir.data(), dir.size(), 0), 0);
    // Finds the attribute's row by name and lets its own function make the value from the record.
    // Null stands for a row without such a function as well as for a value the record does not
    // give.
    auto value = [&](const char *name, const std::vector<char> &rec) {
        const FSAttrRow *row = getFSAttrInfoFromCString(name);
        EXPECT_NE(row, nullptr) << name;
        return row && row->value ? row->value(row, &ret, rec.data()) : nullptr;
    };
    TSTypeRef name = value("kQVItemFSName", file);
    ASSERT_NE(name, nullptr);
    char buf[64];
    ASSERT_TRUE(
        TSStringGetCString(static_cast<TSStringRef>(name), buf, sizeof buf, kTSStringEncodingUTF8));
    EXPECT_STREQ(buf, ".hidden");
    // The caller owns the string and number objects and releases them; the booleans below are
    // shared constants, compared by identity and not released.
    TSRelease(name);
    // The leading dot alone makes the file invisible; nothing here sets a flag on it.
    EXPECT_EQ(value("kQVItemFSInvisible", file), kTSBooleanTrue);
    EXPECT_EQ(value("kQVItemFSInvisible", dir), kTSBooleanFalse);
    EXPECT_EQ(value("kQVItemFSHasCustomIcon", file), kTSBooleanFalse);
    TSTypeRef size = value("_kQVItemFSSize", file);
    ASSERT_NE(size, nullptr);
    int64_t n = 0;
    EXPECT_TRUE(TSNumberGetValue(static_cast<TSNumberRef>(size), kTSNumberSInt64Type, &n));
    EXPECT_EQ(n, 123);
    TSRelease(size);
    EXPECT_EQ(value("_kQVItemFSSize", dir), nullptr);  // files only
    EXPECT_EQ(value("kQVItemFSLocked", file), nullptr);
}

TEST(FSSearchSetup, NameLookupIsBuiltOnceUnderRaces) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<const FSAttrRow *> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = getFSAttrInfoFromCString("kQVItemFSLabel"); });
    // Joining makes the writes visible here; the results may not be read earlier.
    for (std::thread &t : threads) t.join();
    for (const FSAttrRow *r : got) EXPECT_EQ(r, got[0]);
    // The loop above would also pass if every lookup had returned null, so one result is checked
    // for being a real row.
    ASSERT_NE(got[0], nullptr);
    EXPECT_STREQ(got[0]->name, "kQVItemFSLabel");
    // An unknown name and a null name both give null rather than failing.
    EXPECT_EQ(getFSAttrInfoFromCString("kQVItemFSNothing"), nullptr);
    EXPECT_EQ(getFSAttrInfoFromCString(nullptr), nullptr);
}

TEST(FSSearchSetup, WinnowKeepsWhatTheVolumeGives) {
    ScratchDir d("fss");
    attrlist native{ATTR_BIT_MAP_COUNT,
                    0,
                    ATTR_CMN_NAME | ATTR_CMN_FNDRINFO | ATTR_CMN_MODTIME,
                    0,
                    0,
                    ATTR_FILE_RSRCLENGTH | ATTR_FILE_DATALENGTH,
                    0};
    // Copied first, because winnowAttrList edits the list it is given and both calls need the same
    // start.
    attrlist valid = native;
    // With true, the Dirview information and the resource length are dropped, leaving the name,
    // the modification time and the data length.
    ASSERT_TRUE(winnowAttrList(d.path().c_str(), &native, true));
    EXPECT_EQ(native.commonattr, ATTR_CMN_NAME | ATTR_CMN_MODTIME);
    EXPECT_EQ(native.fileattr, uint32_t{ATTR_FILE_DATALENGTH});
    // With false, the Dirview information stays in the list.
    ASSERT_TRUE(winnowAttrList(d.path().c_str(), &valid, false));
    EXPECT_EQ(valid.commonattr, ATTR_CMN_NAME | ATTR_CMN_FNDRINFO | ATTR_CMN_MODTIME);
    attrlist kept = valid;
    // On failure the list must stay as it was, which the byte comparison with the earlier copy
    // proves.
    EXPECT_FALSE(winnowAttrList(d.path("missing").c_str(), &kept, true));
    EXPECT_EQ(std::memcmp(&kept, &valid, sizeof kept), 0);
}

}  // namespace
