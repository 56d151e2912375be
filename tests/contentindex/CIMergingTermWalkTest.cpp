// The multi-source term walk over real content indexes: every term and directory once, in one
// order, with the sources holding it (highest source first) and their postings; small rings that
// force waits and wraps; cancel, stop and closing; damaged or shut-down sources.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "contentindex/CIMerging.h"
#include "contentindex/ContentIndexCompact.h"

namespace {

using kitest::ScratchDir;

// Source::add files documents under the path {directory, kRoot}, and expect_union requires each
// directory path the walk delivers to end in this number.
constexpr uint64_t kRoot = 2;

// One source: documents of texts, each filed under a directory below the root.
struct Source {
    // Owned here: the destructor frees it, so a copied Source would free the same index twice.
    // Fixture therefore keeps each Source behind a unique_ptr and hands out references or plain
    // pointers.
    ContentIndexPtr ci = nullptr;
    // These two maps are the model of what the index should hold. add fills them in step with the
    // index, and expect_union later derives the expected walk from them.
    std::map<std::string, std::set<uint32_t>> terms;           // term -> local documents
    std::map<std::vector<uint64_t>, std::set<uint32_t>> dirs;  // [D, 2] -> local documents

    // The prefix keeps apart the files of several sources that share one directory. On failure
    // EXPECT_NE only records the error and ci stays null, which is why callers test src.ci before
    // adding documents.
    Source(const ScratchDir &dir, const std::string &prefix) {
        int err = 0;
        ci = createIndex(dir.fd(), prefix.c_str(), 0, "walk", true, false, true, false, true, &err,
                         95);
        EXPECT_NE(ci, nullptr) << err;
    }
    ~Source() { freeIndex(ci); }
    void add(uint64_t oid, const std::string &text, uint64_t directory) {
        const uint64_t path[] = {directory, kRoot};
        const pt::Obj value = pt::fields({{0, pt::str(text)}});
        uint64_t docId = 0;
        ASSERT_EQ(setDocumentAttributes(ci, 2, path, 0, nullptr, oid, 1, nullptr, value.get(),
                                        nullptr, 0, &docId, 0, nullptr, nullptr, false),
                  0);
        // The index hands back a document id counted from its base, while the postings read back
        // later carry ids local to the index. The model has to store the local number or the sets
        // would not compare equal.
        const uint32_t local = uint32_t(docId - ci->base);
        // The text is split with the flags of the index's own update set, so that the model's
        // terms follow the same settings as the index.
        for (const std::string &t : citest::terms_of(text, index_updateSetFlags(ci)))
            terms[t].insert(local);
        dirs[{directory, kRoot}].insert(local);
    }
    void flush() {
        ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
        ASSERT_EQ(citest::full_sync(ci), 0);
    }
    // Updates are switched off and the index is synced before compaction, so no documents can be
    // added to this source afterwards. The flag checked at the end shows that the index really
    // took the compact form and the walk will read that one.
    void compact() {
        indexDisableUpdates(ci);
        ASSERT_EQ(citest::full_sync(ci), 0);
        bool corruption = false;
        ASSERT_EQ(index_compact(ci, CICompactCallbacks{}, -1, &corruption), 0);
        ASSERT_TRUE(ci->flags & kIndexFlagCompact);
    }
};

// What one block call saw.
struct Call {
    // The kind, length and bytes are taken from the first item of the call. The three vectors
    // below run in parallel, with one entry for each source that holds the term.
    uint32_t kind;
    std::string bytes;
    std::vector<int64_t> sources;
    std::vector<uint64_t> postings;
    std::vector<uint64_t> positions;
};

// Turns the raw bytes of a path item into its 64-bit components. The length must be a multiple of
// eight: 24 bytes give three components. Copying avoids reading 64-bit values through a string
// pointer that may not be aligned for them.
std::vector<uint64_t> components(const std::string &bytes) {
    std::vector<uint64_t> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// result is false when the walk ran to its end and true when it ended early, whether by cancel,
// stop, closing or damage. failed separates an error from a requested end, so a canceled walk
// gives true and false.
struct Walked {
    std::vector<Call> calls;
    bool result = false;
    bool failed = false;
};

// Runs one walk and records each block call. The position of an index in sources becomes its
// source number in the items, so expect_union needs its models in this same order.
Walked walk(std::vector<ContentIndexPtr> sources, const CITermWalkRing &ring = {},
            const bool *cancel = nullptr, size_t stopAfter = SIZE_MAX) {
    Walked w;
    w.result = ci_walkTerms(
        ptrdiff_t(sources.size()), sources.data(), cancel,
        [&](TermItem_idx *items, int k) {
            // The term bytes are copied into the Call, so the record does not depend on the item's
            // pointer once the block has returned.
            Call c{items[0].kind,
                   std::string(reinterpret_cast<const char *>(items[0].term), items[0].termLen),
                   {},
                   {},
                   {}};
            // A plain term must be followed by a zero byte that its length does not count. Paths
            // are binary components and carry no such promise here.
            if (items[0].kind == kTermItemPlain) {
                EXPECT_EQ(items[0].term[items[0].termLen], 0);
            }
            for (int i = 0; i < k; ++i) {
                EXPECT_EQ(items[i].termLen, items[0].termLen);
                c.sources.push_back(items[i].source);
                c.postings.push_back(items[i].postingOffset);
                c.positions.push_back(items[i].positionOffset);
            }
            w.calls.push_back(std::move(c));
            // Returning true stops the walk. The call is stored before the count is compared, so
            // stopAfter 5 leaves exactly five calls, and the default SIZE_MAX lets the walk run
            // on.
            return w.calls.size() >= stopAfter;
        },
        &w.failed, ring);
    return w;
}

// Every call in strictly ascending order, and each term's and directory's sources and postings
// as the sources hold them.
void expect_union(const Walked &w, const std::vector<Source *> &sources) {
    ASSERT_FALSE(w.result);
    ASSERT_FALSE(w.failed);
    std::map<std::string, std::vector<int64_t>> wantTerms;
    std::map<std::vector<uint64_t>, std::vector<int64_t>> wantDirs;
    // Going from the last source down fills each list in the order the walk must deliver. A term
    // held by sources 0 and 2 gives {2, 0}.
    for (int64_t i = int64_t(sources.size()) - 1; i >= 0; --i) {
        for (const auto &[t, docs] : sources[size_t(i)]->terms) wantTerms[t].push_back(i);
        for (const auto &[d, docs] : sources[size_t(i)]->dirs) wantDirs[d].push_back(i);
    }
    std::map<std::string, std::vector<int64_t>> gotTerms;
    std::map<std::vector<uint64_t>, std::vector<int64_t>> gotDirs;
    bool pathSeen = false;
    for (size_t n = 0; n < w.calls.size(); ++n) {
        const Call &c = w.calls[n];
        if (n > 0) {
            const Call &p = w.calls[n - 1];
            // Both rebuilt items carry source 0. With equal sources, equal bytes compare as 0, so
            // a term split over two neighbouring calls fails the strict comparison below instead
            // of passing as two sources of one term.
            const TermItem_idx a{0,
                                 0,
                                 uint32_t(p.bytes.size()),
                                 0,
                                 reinterpret_cast<const uint8_t *>(p.bytes.data()),
                                 p.kind,
                                 0,
                                 0};
            const TermItem_idx b{0,
                                 0,
                                 uint32_t(c.bytes.size()),
                                 0,
                                 reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                 c.kind,
                                 0,
                                 0};
            ASSERT_LT(TermItem_compare(&a, &b), 0) << "call " << n;
        }
        for (size_t i = 0; i < c.sources.size(); ++i) {
            ContentIndexPtr ci = sources[size_t(c.sources[i])]->ci;
            // Follows the delivered offset into the postings of the source it names, which checks
            // that offsets and source numbers belong together and not merely that the term is
            // present.
            const std::set<uint32_t> docs =
                citest::read_postings(&ci->postings, c.postings[i], ci->payloadCount);
            if (c.kind == kTermItemPlain) {
                ASSERT_FALSE(pathSeen) << "term after a path";
                // Looking up a term the model lacks adds an empty entry to the model. The expected
                // maps were filled before this loop, so the final comparison still reports the
                // extra term.
                EXPECT_EQ(docs, sources[size_t(c.sources[i])]->terms[c.bytes]) << c.bytes;
            } else {
                pathSeen = true;
                const std::vector<uint64_t> path = components(c.bytes);
                ASSERT_GE(path.size(), 2u);
                EXPECT_EQ(path.back(), kRoot);
                // The posting form repeats the directory: [D, D, 2].
                const std::vector<uint64_t> dir(path.begin() + 1, path.end());
                EXPECT_EQ(docs, sources[size_t(c.sources[i])]->dirs[dir]);
            }
        }
        if (c.kind == kTermItemPlain) {
            // emplace refuses a key that is already there, so a term delivered a second time
            // anywhere in the walk is caught here.
            ASSERT_TRUE(gotTerms.emplace(c.bytes, c.sources).second) << "twice: " << c.bytes;
        } else {
            const std::vector<uint64_t> path = components(c.bytes);
            ASSERT_TRUE(
                gotDirs.emplace(std::vector<uint64_t>(path.begin() + 1, path.end()), c.sources)
                    .second);
        }
    }
    // The loop can only judge what was delivered. These comparisons also find terms and
    // directories that the walk left out, and lists with a missing or misplaced source.
    EXPECT_EQ(gotTerms, wantTerms);
    EXPECT_EQ(gotDirs, wantDirs);
}

struct Fixture {
    // Declared before sources, because members are destroyed in reverse order: the indexes are
    // freed while their directory still exists.
    ScratchDir dir{"term-walk"};
    std::vector<std::unique_ptr<Source>> sources;
    // The reference stays valid when more sources are added, since the vector moves only the
    // unique_ptr and not the Source behind it.
    Source &add(const std::string &prefix) {
        sources.push_back(std::make_unique<Source>(dir, prefix));
        return *sources.back();
    }
    // count flushed sources "1.", "2.", ... of docs documents each.
    template <class Text, class Dir>
    void fill(int count, int docs, Text text, Dir directory) {
        // The object id runs on across all sources, so no two documents of the fixture share one.
        uint64_t oid = 1;
        for (int s = 0; s < count; ++s) {
            Source &src = add(std::to_string(s + 1) + ".");
            ASSERT_NE(src.ci, nullptr);
            for (int d = 0; d < docs; ++d) src.add(oid++, text(s, d), directory(d));
            src.flush();
        }
    }
    std::vector<ContentIndexPtr> indexes() const {
        std::vector<ContentIndexPtr> out;
        for (const auto &s : sources) out.push_back(s->ci);
        return out;
    }
    std::vector<Source *> models() const {
        std::vector<Source *> out;
        for (const auto &s : sources) out.push_back(s.get());
        return out;
    }
};

TEST(TermWalk, HashOfTheDirectoryStoreKeys) {
    // The order of directory paths rests on this hash, so a change in its values would reorder
    // every walk that meets several directories. Fixed results make such a change visible.
    EXPECT_EQ(hash64(1), 0x822BE48CF4C77D31ull);
    EXPECT_EQ(hash64(0x1234), 0x7A6ABD61EC8E8D9Full);
}

TEST(TermWalk, CompareOrdersTermsThenPathsFromTheRootByHash) {
    const auto term = [](const char *s, int64_t source) {
        return TermItem_idx{
            1, 0,     uint32_t(strlen(s)), 0, reinterpret_cast<const uint8_t *>(s), kTermItemPlain,
            0, source};
    };
    static uint64_t pathA[] = {10, 10, 2}, pathB[] = {11, 11, 2}, deep[] = {12, 12, 10, 2},
                    root[] = {2, 2};
    const auto path = [](const uint64_t *p, uint32_t n, int64_t source) {
        // n counts components while the item's length is in bytes, so a path of three components
        // has length 24.
        return TermItem_idx{1, 0,     n * 8, 0, reinterpret_cast<const uint8_t *>(p), kTermItemPath,
                            0, source};
    };
    const TermItem_idx end{kCITermExhausted, 0, 0, 0, nullptr, 0, 0, 0};
    // Worked out with the hash itself, because which of 10 and 11 comes first is not evident from
    // the numbers. Paths are compared from the root end: for {12, 12, 10, 2} against {11, 11, 2}
    // the shared 2 decides nothing, and the hashes of 10 and 11 settle it before 12 is reached.
    const bool aFirst = hash64(10) < hash64(11);
    struct Case {
        const char *what;
        TermItem_idx a, b;
        int sign;
    } cases[] = {
        {"bytes", term("acorn", 0), term("apricot", 0), -1},
        {"prefix sorts first", term("aco", 0), term("acorn", 0), -1},
        {"high bytes after ascii", term("z", 0), term("\xC3\xA9", 0), -1},
        {"equal: higher source first", term("same", 2), term("same", 0), -1},
        {"equal source", term("same", 1), term("same", 1), 0},
        {"term before path", term("zzz", 0), path(root, 2, 0), -1},
        {"path after term", path(root, 2, 0), term("a", 0), 1},
        {"last components by hash", path(pathA, 3, 0), path(pathB, 3, 0), aFirst ? -1 : 1},
        {"fewer components first", path(pathA + 1, 2, 0), path(pathA, 3, 0), -1},
        {"root ancestor shared, then hash", path(deep, 4, 0), path(pathB, 3, 0),
         hash64(10) < hash64(11) ? -1 : 1},
        {"exhausted last", term("a", 0), end, -1},
        {"exhausted equal", end, end, 0},
        {"exhausted after path", end, path(root, 2, 0), 1},
    };
    for (const Case &c : cases) {
        const int64_t r = TermItem_compare(&c.a, &c.b);
        // Only the sign of the comparison is part of the contract, so any positive result becomes
        // 1 and any negative one -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
    }
}

TEST(TermWalk, DeliversEveryItemOnceInOrderWithItsSources) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> texts;  // per source
        bool compactFirst;
        bool sharedByFirstAndLast;
    } cases[] = {
        {"one source", {{"alpha beta", "gamma beta delta"}}, false, false},
        {"shared only by 0 and 2", {{"common left"}, {"middle"}, {"common right"}}, false, true},
        {"three overlapping", {{"a b c", "x y"}, {"b c d"}, {"c d e", "y z"}}, false, true},
        {"first source compacted", {{"one two", "two three"}, {"two four"}}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        uint64_t oid = 100;
        for (size_t s = 0; s < c.texts.size(); ++s) {
            Source &src = f.add(std::to_string(s + 1) + ".");
            ASSERT_NE(src.ci, nullptr);
            for (const std::string &t : c.texts[s]) {
                // Ids 100 to 104 give directories 21, 22, 20, 21 and 22. In the case of three
                // overlapping sources, the first and last thus share directories 21 and 22 while
                // the middle one has 20 alone, so directories are merged across sources as well as
                // terms.
                src.add(oid, t, 20 + oid % 3);
                ++oid;
            }
            src.flush();
            // Compaction follows the flush because it ends updates. The walk then merges one
            // compact source with an ordinary one.
            if (s == 0 && c.compactFirst) src.compact();
        }
        const Walked w = walk(f.indexes());
        expect_union(w, f.models());
        // A term in sources 0 and 2 only: one call, source 2 first.
        size_t twoZero = 0;
        // The comparison is exact: a term held by all three sources arrives as {2, 1, 0} and does
        // not count.
        for (const Call &call : w.calls)
            if (call.sources == std::vector<int64_t>{2, 0}) ++twoZero;
        EXPECT_EQ(twoZero > 0, c.sharedByFirstAndLast);
    }
}

TEST(TermWalk, RingsSmallerThanTheTermsStillGiveEverything) {
    Fixture f;
    // A fixed seed gives the same words on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    uint64_t oid = 1;
    for (int s = 0; s < 3; ++s) {
        Source &src = f.add(std::to_string(s + 1) + ".");
        ASSERT_NE(src.ci, nullptr);
        for (int d = 0; d < 60; ++d) {
            std::string text;
            for (int w = 0; w < 12; ++w) {
                // Long words fill the small term space quickly and force wraps.
                const size_t len = 3 + rng() % 200;
                std::string word;
                for (size_t i = 0; i < len; ++i) word += char('a' + rng() % 26);
                text += word + " ";
            }
            // These five words occur in every source, and so do the nine directories, so each ring
            // size also has items to merge from all three sources.
            text += "shared" + std::to_string(d % 5);
            src.add(oid++, text, 30 + uint64_t(d % 9));
        }
        src.flush();
    }
    struct Ring {
        const char *what;
        // The first number is the count of slots and the second the bytes of term space. The cases
        // shrink one limit at a time and then both, so that either can be the one that runs out.
        CITermWalkRing ring;
    } rings[] = {
        {"default", {}},
        {"seven slots", {7, kCITermSpaceBytes}},
        {"one slot", {1, kCITermSpaceBytes}},
        {"term space of one buffer", {kCITermRingSlots, kCITermBufferSize}},
        {"both small", {5, kCITermBufferSize + 300}},
    };
    std::vector<Call> reference;
    for (const Ring &r : rings) {
        SCOPED_TRACE(r.what);
        const Walked w = walk(f.indexes(), r.ring);
        expect_union(w, f.models());
        // The first run uses the default ring and becomes the reference. The later runs must match
        // it call by call, including the posting offsets, so ring size can affect only the pace
        // and not the outcome.
        if (reference.empty()) {
            reference = w.calls;
            // Three sources of 60 documents with 12 random words each give 2160 words, few of them
            // repeated. The bound confirms there are far more items than the small rings have
            // slots.
            ASSERT_GT(reference.size(), 2000u);
            continue;
        }
        ASSERT_EQ(w.calls.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            ASSERT_EQ(w.calls[i].bytes, reference[i].bytes) << i;
            ASSERT_EQ(w.calls[i].sources, reference[i].sources) << i;
            ASSERT_EQ(w.calls[i].postings, reference[i].postings) << i;
        }
    }
}

TEST(TermWalk, CancelStopAndClosingEndTheWalkEarly) {
    Fixture f;
    f.fill(
        2, 40,
        [](int, int d) { return "word" + std::to_string(d) + " other" + std::to_string(d * 7); },
        [](int) { return uint64_t(40); });
    // Set before the walk starts, so the block must not run even once.
    const bool canceled = true;
    {
        SCOPED_TRACE("cancel before the call");
        const Walked w = walk(f.indexes(), {3, kCITermSpaceBytes}, &canceled);
        EXPECT_TRUE(w.result);
        EXPECT_FALSE(w.failed);
        EXPECT_TRUE(w.calls.empty());
    }
    {
        SCOPED_TRACE("the block stops it");
        // The two sources hold the same texts with many more than five distinct words, so the walk
        // is cut short by the block and not by running out of terms.
        const Walked w = walk(f.indexes(), {3, kCITermSpaceBytes}, nullptr, 5);
        EXPECT_TRUE(w.result);
        EXPECT_FALSE(w.failed);
        EXPECT_EQ(w.calls.size(), 5u);
    }
    {
        SCOPED_TRACE("the first source closing");
        // Closing a single source ends the whole walk. The mark is taken back before the checks,
        // because the sections below use the same index.
        f.sources[0]->ci->closing.store(1);
        const Walked w = walk(f.indexes(), {3, kCITermSpaceBytes});
        f.sources[0]->ci->closing.store(0);
        EXPECT_TRUE(w.result);
        EXPECT_TRUE(w.calls.empty());
    }
    {
        SCOPED_TRACE("count 0");
        // With no sources there is nothing to deliver, and that counts as a completed walk, hence
        // false.
        const Walked w = walk({});
        EXPECT_FALSE(w.result);
        EXPECT_TRUE(w.calls.empty());
    }
    {
        SCOPED_TRACE("more than 32 sources");
        kitest::LogCapture log;
        // One source more than the limit. Repeating the same index is enough, since the walk is
        // refused before any term is delivered.
        const Walked w = walk(std::vector<ContentIndexPtr>(33, f.sources[0]->ci));
        EXPECT_TRUE(w.result);
        EXPECT_TRUE(w.failed);
        EXPECT_TRUE(w.calls.empty());
    }
}

TEST(TermWalk, ADamagedSourceFailsTheWalkAndRemovesTheStoreState) {
    Fixture f;
    f.fill(
        3, 30, [](int s, int d) { return "term" + std::to_string(d + s); },
        [](int) { return uint64_t(50); });
    // Puts a stand-alone indexState file into the directory the sources share. A failed walk
    // removes it, so each damage section creates it anew; otherwise the check that it is gone
    // would prove nothing.
    const auto make_state = [&] {
        const int fd = openat(f.dir.fd(), "indexState", O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "state", 5), 5);
        close(fd);
    };
    {
        SCOPED_TRACE("trie marked invalid");
        make_state();
        kitest::LogCapture log;
        // Only the middle source is marked, and the log must name its prefix, 2. The mark is
        // cleared straight after the walk so that the later sections start from a good index.
        f.sources[1]->ci->trie.invalid.store(true);
        const Walked w = walk(f.indexes(), {2, kCITermSpaceBytes});
        f.sources[1]->ci->trie.invalid.store(false);
        EXPECT_TRUE(w.result);
        EXPECT_TRUE(w.failed);
        EXPECT_FALSE(f.dir.exists("indexState"));
        EXPECT_TRUE(log.contains("corrupt ro index need to rebuild 2."));
    }
    {
        SCOPED_TRACE("term ids past the term-id table");
        make_state();
        kitest::LogCapture log;
        TermIdStore &ids = f.sources[2]->ci->postings.termIds;
        const uint32_t saved = ids.termIdCount;
        // With the count lowered to 1, the ids of the other terms lie past the end of the table
        // and the reader has to report damage. The saved count goes back before the checks.
        ids.termIdCount = 1;
        const Walked w = walk(f.indexes(), {2, kCITermSpaceBytes});
        ids.termIdCount = saved;
        EXPECT_TRUE(w.result);
        EXPECT_TRUE(w.failed);
        EXPECT_FALSE(f.dir.exists("indexState"));
    }
    {
        SCOPED_TRACE("a shut-down source delivers nothing");
        // The expected result is a walk without the middle source. Only the bytes are compared
        // below, because the numbering differs: the last source is 1 in this walk and 2 in the
        // full one.
        Walked whole = walk({f.sources[0]->ci, f.sources[2]->ci});
        // Unlike a damaged source, one that is shut down is passed over: the walk completes and
        // the other two sources still deliver all their items.
        f.sources[1]->ci->valid = 0;
        const Walked w = walk(f.indexes());
        f.sources[1]->ci->valid = 1;
        EXPECT_FALSE(w.result);
        EXPECT_FALSE(w.failed);
        ASSERT_EQ(w.calls.size(), whole.calls.size());
        for (size_t i = 0; i < w.calls.size(); ++i)
            EXPECT_EQ(w.calls[i].bytes, whole.calls[i].bytes);
    }
    {
        SCOPED_TRACE("the walk is whole again");
        // Compares everything with the models again, which shows that the sections above put back
        // each state they changed and that the failed walks left the sources usable.
        const Walked w = walk(f.indexes());
        expect_union(w, f.models());
    }
}

// Flipped bytes in a source's dictionary, term-id and directory-store files: the walk either
// completes in order or fails; it never crashes or reads past its buffers.
TEST(TermWalk, FlippedSourceFilesNeverCrashTheWalk) {
    ScratchDir dir{"term-walk-fuzz"};
    {
        Fixture f;
        f.fill(
            2, 80,
            [](int s, int d) {
                return "w" + std::to_string(d * (s + 1)) + " x" + std::to_string(d % 11);
            },
            [](int d) { return 60 + uint64_t(d % 13); });
        // Frees the indexes before their files are copied, so the copy is not taken from indexes
        // still in use.
        f.sources.clear();
        f.dir.copy_to(dir);
    }
    const char *const files[] = {"indexArrays",  "indexDirectory",     "indexCompactDirectory",
                                 "indexTermIds", "indexPositionTable", "directoryStoreFile"};
    std::mt19937 rng(39);
    kitest::QuietLog quiet;
    size_t opened = 0, failedWalks = 0;
    for (int round = 0; round < 48; ++round) {
        ScratchDir work{"term-walk-round"};
        dir.copy_to(work);
        // Damage goes to the second source alone, and 48 rounds over six files give each file
        // eight turns. The first source stays whole, so the walk has good items to merge with the
        // damaged ones.
        const std::string name = std::string("2.") + files[size_t(round) % std::size(files)];
        const off_t size = work.size_of(name);
        if (size <= 0) continue;
        const int fd = openat(work.fd(), name.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << name;
        // Keeps the flips within the first 256 KiB, so that in a large file they do not all land
        // far behind the data in use.
        const off_t span = std::min<off_t>(size, 1 << 18);
        for (int n = 1 + int(rng() % 8); n > 0; --n) {
            const off_t at = off_t(rng() % uint64_t(span));
            uint8_t byte = 0;
            ASSERT_EQ(pread(fd, &byte, 1, at), 1);
            // The value mixed in lies between 1 and 255, so each flip really changes the byte it
            // hits.
            byte ^= uint8_t(1 + rng() % 255);
            ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
        }
        close(fd);
        std::vector<ContentIndexPtr> sources;
        for (const char *prefix : {"1.", "2."}) {
            int err = 0;
            ContentIndexPtr ci = openIndex(work.fd(), prefix, 0, "walk", true, false, true, nullptr,
                                           &err, nullptr, 95);
            // An index that refuses to open is a permitted outcome of the damage. The round then
            // skips the walk and only frees what did open.
            if (ci) sources.push_back(ci);
        }
        if (sources.size() == 2) {
            ++opened;
            const Walked w = walk(sources, {64, kCITermBufferSize * 2});
            if (w.failed) {
                ++failedWalks;
                EXPECT_TRUE(w.result);
            }
        }
        for (ContentIndexPtr ci : sources) freeIndex(ci);
    }
    // Without this count the test would pass even if every damaged index were refused at opening
    // and no walk had run.
    EXPECT_GT(opened, 0u);
    EXPECT_GT(failedWalks, 0u);  // the damage reached the readers
}

}  // namespace
