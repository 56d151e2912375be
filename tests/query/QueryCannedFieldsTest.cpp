// The computed-field name table, the importance dictionary and the content-type groups.
#include "query/QueryCannedFields.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/index/KIQuerySeams.h"
#include "host/typeids/YTTypes.h"
#include "query/QueryComputedFields.h"

namespace {

// The expected key set, kept here so that the table is checked against something other than
// itself. The negative tests also use it, through is_name, to tell a genuine miss from a string
// that happens to be another name. A field added to the table must be added here and to the rows
// of the getter test, or the static assertions stop the build.
const char *const kNames[] = {"kQVItemFSLocked",
                              "kQVItemFSTypeCode",
                              "_kQVItemCachedIcon",
                              "_kQVItemFileId",
                              "kQVItemLabelIDs",
                              "kQVItemFSIsStationery",
                              "kQVStoreLastHealthCheck",
                              "kQVStoreAccumulatedSizes",
                              "_kQVItemCachedTextContent",
                              "kQVItemFSContentChangeDate",
                              "kQVQueryResultMatchedFields",
                              "kQVItemFSInvisible",
                              "_kQVItemFSSize",
                              "kQVItemFSCreatorCode",
                              "kQVItemFSOwnerGroupID",
                              "_kQVItemFSDataSize",
                              "kQVItemFSLabel",
                              "kQVItemFSFileId",
                              "kQVItemFSCreationDate",
                              "kQVQueryResultMatchedDisplayNameField",
                              "kQVItemFSName",
                              "_kQVItemSyntheticGroupId",
                              "kQVItemFSOwnerUserID",
                              "_kQVItemServerVersion",
                              "_kQVItemFSGroupId",
                              "kQVItemFSSize",
                              "kQVQueryResultTopMatchedField",
                              "kQVItemFSDirviewFlags",
                              "_kQVItemFSContentType",
                              "kQVItemFSHasCustomIcon",
                              "kQVItemFSNodeCount",
                              "_kQVItemFSContentTypeTree",
                              "kQVItemAttributeChangeDate",
                              "_kQVItemFSRsrcSize",
                              "_kQVItemAllNewestSnapshotDates",
                              "kQVItemDirviewOpenDate",
                              "_kQVItemFSForkSize",
                              "_kQVItemAllOldestSnapshotDates",
                              "_kQVItemFSDisplayName",
                              "_kQVItemOnBootVolume",
                              "_kQVItemFSDisplayKind",
                              "_kQVItemSDBInfo",
                              "kQVItemFSIsExtensionHidden"};
// Only the number is compared here. A name listed twice in place of another would still compile,
// and is caught at run time by the count of distinct slots.
static_assert(std::size(kNames) == CannedFieldTable::kEntryCount);

// The length goes along with the pointer, so strings holding NUL bytes reach the table whole
// instead of being cut at the first NUL.
const ki_cannedattr_struct *lookup(const std::string &s) {
    return CannedFieldTable::in_word_set(s.data(), s.size());
}

// Comparing a std::string with a C string takes the full length of the former into account, so a
// name followed by a NUL byte does not count as a name.
bool is_name(const std::string &s) {
    for (const char *n : kNames)
        if (s == n) return true;
    return false;
}

// Shows that the hash is perfect over the names: each lands on a slot holding that very name, no
// two share a slot, and no further slot is filled.
TEST(CannedFieldTable, EveryNameSitsInTheSlotItsHashNames) {
    std::set<unsigned> slots;
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        size_t len = std::strlen(name);
        unsigned h = CannedFieldTable::hash(name, len);
        // An assertion that ends the test, because h is used as a slot index on the next line.
        ASSERT_LE(h, CannedFieldTable::kMaxHashValue);
        EXPECT_STREQ(CannedFieldTable::slot(h).name, name);
        // The free function must return the address of the slot itself, not merely an entry with
        // an equal name. That ties the free function and the class to one table.
        const ki_cannedattr_struct *entry = in_word_set(name, static_cast<unsigned>(len));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry, &CannedFieldTable::slot(h));
        slots.insert(h);
    }
    // A set drops repeats, so two names with the same hash would leave it smaller than the list.
    EXPECT_EQ(slots.size(), std::size(kNames));
    // Counting the filled slots rules out extra entries. The names are known to occupy that many
    // distinct slots, so an equal total leaves no room for a name missing from the list.
    unsigned filled = 0;
    for (unsigned i = 0; i < CannedFieldTable::kSlotCount; ++i)
        if (CannedFieldTable::slot(i).name) ++filled;
    EXPECT_EQ(filled, std::size(kNames));
}

// Pins the functions bound to each name by comparing function pointers; a null pointer states that
// the entry has no such function. kQVItemFSName shows why the columns are checked separately: it
// shares its getter with the other file-system fields but has a matcher of its own.
TEST(CannedFieldTable, EachNameHasItsGetterMatcherAndCollector) {
    struct Row {
        const char *name;
        ki_canned_getter getter;
        ki_canned_matcher matcher;
        ki_canned_collector collector;
    };
    const Row rows[] = {
        {"kQVItemFSLocked", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSTypeCode", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSIsStationery", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSContentChangeDate", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSInvisible", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"_kQVItemFSSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSCreatorCode", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSOwnerGroupID", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"_kQVItemFSDataSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSLabel", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSFileId", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSCreationDate", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSOwnerUserID", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSDirviewFlags", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSHasCustomIcon", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSNodeCount", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"_kQVItemFSRsrcSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"_kQVItemFSForkSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"kQVItemFSIsExtensionHidden", ki_getFilesystemField, ki_matchFilesystemField, nullptr},
        {"_kQVItemCachedIcon", ki_getCachedCachedIcon, nullptr, nullptr},
        {"_kQVItemFileId", ki_dboFileId, ki_dboFileIdMatches, nullptr},
        {"kQVItemLabelIDs", ki_getLabelIDs, ki_matchLabelIDs, nullptr},
        {"kQVStoreLastHealthCheck", ki_getHealthCheckDate, nullptr, nullptr},
        {"kQVStoreAccumulatedSizes", ki_getAccumulatedSizes, nullptr, nullptr},
        {"_kQVItemCachedTextContent", ki_getCachedTextContent, nullptr, nullptr},
        {"kQVQueryResultMatchedFields", ki_dboMatchingAttributes, nullptr, nullptr},
        {"kQVQueryResultMatchedDisplayNameField", ki_dboDisplayNameMatchingAttributes, nullptr,
         nullptr},
        {"kQVItemFSName", ki_getFilesystemField, ki_matchFilesystemName, nullptr},
        {"_kQVItemSyntheticGroupId", ki_legacyGroupIdAttr, nullptr, nullptr},
        {"_kQVItemServerVersion", ki_getServerVersion, nullptr, nullptr},
        {"_kQVItemFSGroupId", ki_fsGroupIdAttr, ki_fsGroupIdMatch, nullptr},
        {"kQVQueryResultTopMatchedField", ki_dboTopMatchingAttribute, nullptr, nullptr},
        {"_kQVItemFSContentType", ki_fsContentTypeAttr, ki_fsContentTypeMatch, nullptr},
        {"_kQVItemFSContentTypeTree", ki_fsContentTypeTreeAttr, ki_fsContentTypeTreeMatch, nullptr},
        {"kQVItemAttributeChangeDate", ki_dboLastModAttr, ki_dboLastModMatches, nullptr},
        {"_kQVItemAllNewestSnapshotDates", ki_getRVLifeEnd, nullptr, ki_CollectRVLifeEnd},
        {"kQVItemDirviewOpenDate", ki_getDirviewOpenDate, nullptr, nullptr},
        {"_kQVItemAllOldestSnapshotDates", ki_getRVLifeBegin, nullptr, ki_CollectRVLifeBegin},
        {"_kQVItemFSDisplayName", ki_getFSDisplayName, nullptr, nullptr},
        {"_kQVItemOnBootVolume", ki_getOnBootVolumeField, nullptr, nullptr},
        {"_kQVItemFSDisplayKind", ki_getFSDisplayKind, ki_fsKindMatch, nullptr},
        {"_kQVItemSDBInfo", ki_getSDBInfo, nullptr, nullptr},
    };
    // Makes the build fail when the table grows and no row is added here.
    static_assert(std::size(rows) == CannedFieldTable::kEntryCount);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ki_cannedattr_struct *entry = lookup(row.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->getter, row.getter);
        EXPECT_EQ(entry->matcher, row.matcher);
        EXPECT_EQ(entry->collector, row.collector);
    }
}

// setupCannedFields has to reach leaves below AND, OR and NOT, mark the two computed fields, and
// leave the ordinary kQVItemTitle leaf without the canned matcher.
TEST(CannedFieldTable, SetupGivesComputedLeavesTheirMatcherOnly) {
    query_node_t tree = db_make_query_node(
        "_kQVItemFSSize > 3 && (kQVItemTitle == x || !(kQVItemAttributeChangeDate < 5))");
    ASSERT_NE(tree, nullptr);
    setupCannedFields(tree);
    std::vector<std::pair<std::string, bool>> leaves;
    db_query_tree_apply_block(
        tree,
        [&](query_node_t n) -> intptr_t {
            // Nodes without a query piece are the operators, which have no field to record. A leaf
            // counts as set up only when both the matcher pointer and the flag are present; one
            // without the other gives false.
            if (n->qp)
                leaves.emplace_back(n->qp->field, n->qp->matcher == _qpCannedFieldQuery &&
                                                      (n->qp->flags & kQPHasMatcher));
            return 0;
        },
        nullptr);
    db_free_query_node(tree);
    // Vectors compare in order, so this also fixes the order of the walk: leaves come left to
    // right as written in the query.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"_kQVItemFSSize", true}, {"kQVItemTitle", false}, {"kQVItemAttributeChangeDate", true}};
    EXPECT_EQ(leaves, expected);
}

// The buffer goes on after the name, so only the length argument can end the key. With 13 it is
// kQVItemFSName; with 14 it is kQVItemFSNameA, which is no name. A null pointer misses even with a
// length that is in range.
TEST(CannedFieldTable, LengthIsTheCallersNotTheTerminators) {
    const char buffer[] = "kQVItemFSNameAndMore";
    ASSERT_NE(in_word_set(buffer, 13), nullptr);
    EXPECT_STREQ(in_word_set(buffer, 13)->name, "kQVItemFSName");
    EXPECT_EQ(in_word_set(buffer, 14), nullptr);
    EXPECT_EQ(in_word_set(nullptr, 13), nullptr);
}

// Changes each name by the smallest possible step, since such strings are the likeliest to share a
// length and a hash with a real entry and be told apart only by the final comparison.
TEST(CannedFieldTable, NearMissesMiss) {
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        const std::string base = name;
        // Every one-byte change, NUL and bytes above 0x7F included.
        for (size_t i = 0; i < base.size(); ++i) {
            // An int counter can reach 256 and end the loop; an 8-bit one would wrap to 0 first.
            for (int c = 0; c < 256; ++c) {
                // The byte already in place would give back the name itself, which is supposed to
                // be found.
                if (static_cast<unsigned char>(base[i]) == c) continue;
                std::string changed = base;
                changed[i] = static_cast<char>(c);
                if (is_name(changed)) continue;
                ASSERT_EQ(lookup(changed), nullptr) << "position " << i << " byte " << c;
            }
        }
        // Proper prefixes and one byte more.
        for (size_t len = 0; len < base.size(); ++len) {
            // Lengths start at 0 and stop one short of the full name, so the name itself is not
            // among the prefixes.
            std::string prefix = base.substr(0, len);
            const ki_cannedattr_struct *e = lookup(prefix);
            // A prefix can be a name in its own right: the first 21 bytes of
            // _kQVItemFSContentTypeTree are _kQVItemFSContentType. In that case the lookup must
            // find the shorter entry, not the longer one it was cut from.
            if (is_name(prefix)) {
                // The null test keeps a failed lookup from building a string out of a null
                // pointer; the miss then shows up as a mismatch against the prefix.
                EXPECT_EQ(e ? std::string(e->name) : std::string(), prefix);
            } else {
                EXPECT_EQ(e, nullptr) << prefix;
            }
        }
        for (int c = 1; c < 256; ++c) {
            std::string longer = base + static_cast<char>(c);
            if (!is_name(longer)) {
                EXPECT_EQ(lookup(longer), nullptr);
            }
        }
    }
}

TEST(CannedFieldTable, LengthsOutsideTheRangeMiss) {
    // A 13-byte name cut to 12 and a 37-byte name grown to 38, and random names of those lengths
    // over the names' own alphabet.
    EXPECT_EQ(lookup(std::string("kQVItemFSName").substr(0, 12)), nullptr);
    EXPECT_EQ(lookup(std::string("kQVQueryResultMatchedDisplayNameField") + "s"), nullptr);
    // The two hits at 13 and 37 bytes show that both ends of the range are inclusive, next to the
    // misses at 12 and 38 above.
    EXPECT_NE(lookup("kQVItemFSName"), nullptr);
    EXPECT_NE(lookup("kQVQueryResultMatchedDisplayNameField"), nullptr);
    std::string alphabet;
    // Repeated letters are kept, so a random draw favours the letters that are frequent in the
    // names.
    for (const char *n : kNames) alphabet += n;
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // string turns up again on the next run.
    std::mt19937 rng(7);
    for (size_t len : {size_t{12}, size_t{38}}) {
        for (int i = 0; i < 2000; ++i) {
            std::string s(len, ' ');
            for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
            // No is_name check is needed here, because no name is 12 or 38 bytes long.
            ASSERT_EQ(lookup(s), nullptr) << s;
        }
    }
}

TEST(CannedFieldTable, RandomStringsNeverMatch) {
    // Half over any byte, half over the names' alphabet with a name's prefix, so that the hash
    // and the comparison are both exercised.
    std::string alphabet;
    for (const char *n : kNames) alphabet += n;
    std::mt19937_64 rng(41);
    for (int i = 0; i < 1000000; ++i) {
        // Lengths run from 1 to 44, which covers the names' 13 to 37 and some on either side.
        size_t len = 1 + rng() % 44;
        std::string s(len, '\0');
        // Odd rounds take arbitrary bytes, even rounds take a name's opening followed by letters
        // from the alphabet.
        if (i & 1) {
            for (char &ch : s) ch = static_cast<char>(rng() & 0xFF);
        } else {
            const char *model = kNames[rng() % std::size(kNames)];
            // At most seven bytes of the model are kept, fewer when the string is shorter. With
            // kQVItemFSName and a length of 20 the result is kQVItem and 13 random letters; with a
            // length of 3 it is just kQV.
            size_t keep = std::min(len, size_t{7});
            for (size_t k = 0; k < len; ++k)
                s[k] = k < keep && model[k] ? model[k] : alphabet[rng() % alphabet.size()];
        }
        // A random string may turn out to be a real name, for which a hit is correct.
        if (is_name(s)) continue;
        ASSERT_EQ(lookup(s), nullptr) << s;
    }
}

struct ImportanceCase {
    const char *name;
    float importance;
};
// A sample of the dictionary with at least one key for each weight listed, then keys that must
// weigh 0: a title key one letter short, one with a trailing space, and a computed field that has
// no weight of its own.
const ImportanceCase kImportanceCases[] = {
    {"kQVItemDisplayName", 1.0f},
    {"kQVItemTitle", 0.9f},
    {"kQVItemRecipientAddresses", 0.7f},
    {"kQVItemSubject", 0.7f},
    {"kQVItemHeadline", 0.5f},
    {"kQVItemKeywords", 0.5f},
    {"kQVItemPerformers", 0.2f},
    {"kQVItemAlbum", 0.2f},
    {"kQVItemTextContent", 0.1f},
    {"kQVItemTitl", 0.0f},
    {"kQVItemTitle ", 0.0f},
    {"kQVItemFSName", 0.0f},
    {"", 0.0f},
};

TEST(CannedFieldImportance, TableOfNamesByBytes) {
    // The cases check only some of the keys, so the total is pinned as well; adding or dropping a
    // weighted attribute means changing this number.
    EXPECT_EQ(TSDictionaryGetCount(ki_importanceDictionary()), 39);
    for (const ImportanceCase &c : kImportanceCases) {
        // A copy of the key, so that the lookup cannot succeed by address.
        std::string copy = c.name;
        EXPECT_FLOAT_EQ(ki_attributeImportance(copy.c_str()), c.importance) << c.name;
    }
    // A null name weighs the same as an unknown one.
    EXPECT_FLOAT_EQ(ki_attributeImportance(nullptr), 0.0f);
}

// Walks the type registry and requires the group dictionary to agree with it row by row. Because
// an identifier that is not found gives 0, a registry row whose group is 0 passes whether or not
// the dictionary has an entry for it.
TEST(CannedFieldGroups, RegistryRowsWithAGroup) {
    size_t count = 0;
    const ki::typeids::TypeRow *rows = ki::typeids::type_rows(&count);
    TSDictionaryRef groups = ki_contentTypeGroupDictionary();
    EXPECT_EQ(TSDictionaryGetCount(groups), 129);
    for (size_t i = 0; i < count; ++i) {
        // A new string is made from the registry's text for each row, and released in the same
        // round because this test created it.
        TSStringRef id = TSStringCreateWithCString(nullptr, rows[i].id, kTSStringEncodingUTF8);
        EXPECT_EQ(ki_contentTypeGroup(id), rows[i].group) << rows[i].id;
        TSRelease(id);
    }
    TSStringRef unknown =
        TSStringCreateWithCString(nullptr, "base.no-such-type", kTSStringEncodingUTF8);
    EXPECT_EQ(ki_contentTypeGroup(unknown), 0);
    TSRelease(unknown);
    EXPECT_EQ(ki_contentTypeGroup(nullptr), 0);
    TSStringRef folder = TSStringCreateWithCString(nullptr, "base.folder", kTSStringEncodingUTF8);
    // A fixed value taken from neither side of the loop above, so a mistake shared by registry and
    // dictionary would still show for this type.
    EXPECT_EQ(ki_contentTypeGroup(folder), 9);
    TSRelease(folder);
}

// The first lookups of a fresh process, made by 16 threads released together: one table each,
// the same answers. The parent runs this test again in a new image of the binary, so that no
// earlier test has built the tables there.
constexpr char kRaceChild[] = "KI_CANNED_FIELDS_RACE_CHILD";

// One test with two roles. Without the environment variable it is the parent, which starts a
// second process and waits; with the variable set it is the child, which runs the race.
TEST(CannedFieldTables, FirstLookupsRaceToOneTable) {
    if (std::getenv(kRaceChild)) {
        constexpr int kThreads = 16;
        // Start gate: each thread adds one and then spins until the count reaches 16, so that none
        // makes its first lookup while others are still being created.
        std::atomic<int> ready{0};
        TSDictionaryRef importance[kThreads] = {}, groups[kThreads] = {};
        const KIFSFieldInfo *fsInfo[kThreads] = {};
        bool ok[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop goes on changing it while threads
            // run. The arrays are shared by reference without a lock, since each thread writes
            // only to its own element.
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                groups[t] = ki_contentTypeGroupDictionary();
                importance[t] = ki_importanceDictionary();
                fsInfo[t] = ki_core_query_seams()->fsFieldInfo("kQVItemFSSize");
                TSStringRef folder =
                    TSStringCreateWithCString(nullptr, "base.folder", kTSStringEncodingUTF8);
                // Results are stored here and checked after the join, on the main thread. The
                // exact comparison with 0.9f expects the very float that this literal denotes.
                ok[t] = ki_contentTypeGroup(folder) == 9 &&
                        ki_attributeImportance("kQVItemTitle") == 0.9f &&
                        in_word_set("kQVItemFSName", 13) != nullptr;
                TSRelease(folder);
            });
        }
        // Joining makes the threads' plain writes visible here; the arrays must not be read before
        // it.
        for (std::thread &th : threads) th.join();
        // Equal addresses mean that the threads all saw one table. Two tables with equal contents
        // would pass a comparison by value but fail this one.
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(ok[t]) << t;
            EXPECT_EQ(importance[t], importance[0]) << t;
            EXPECT_EQ(groups[t], groups[0]) << t;
            EXPECT_EQ(fsInfo[t], fsInfo[0]) << t;
        }
        EXPECT_EQ(TSDictionaryGetCount(groups[0]), 129);
        ASSERT_NE(fsInfo[0], nullptr);
        EXPECT_STREQ(fsInfo[0]->name, "kQVItemFSSize");
        // Ends the child's role; going on would make the child fork in turn.
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so only the child's environment changes and the parent keeps its
        // role.
        setenv(kRaceChild, "1", 1);
        // Starting the same binary afresh discards the tables the parent has built, which a fork
        // alone would copy. The filter keeps other tests from building them first in the new
        // process.
        execl("/proc/self/exe", "test_query",
              "--gtest_filter=CannedFieldTables.FirstLookupsRaceToOneTable", nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and the flushing of buffers
        // inherited from the parent, and 127 makes the status check below fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, as in a crash during the race, fails here; the exit status has a
    // meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    // GoogleTest's failures in the child come back as a non-zero status, which is the only result
    // the parent sees.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
