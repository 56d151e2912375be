// The burst trie on disk: file creation and reopen limits, front-coded pages, bursts into compact
// and fat nodes, the ordered walk, merges of inverted update sets checked against a model (also
// after reopen and after recovery from the shadows), readers during a merge, and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../postings/PostingsTestUtil.h"
#include "ContentIndexTestUtil.h"
#include "CrashHarness.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/fd_obj.h"
#include "contentindex/BurstTrie.h"
#include "postings/Payload.h"
#include "postings/CIPositionRun.h"
#include "postings/PayloadIterator.h"
#include "postings/PositionIterator.h"
#include "postings/disk_utils.h"

namespace {

using kitest::ScratchDir;
using Docs = std::set<uint32_t>;

// Upper document bound that Content::read passes to read_postings. Documents are numbered from 1,
// and the tests that read postings back add at most a few hundred, so no document of theirs comes
// near 65536.
constexpr uint32_t kMaxDoc = 1 << 16;

// Copies exactly n bytes, so a zero byte inside a stored term does not cut it short.
std::string S(const uint8_t *p, uint32_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}
// The pointer borrows the string's buffer. With a temporary, as in U(std::string("beta")), it is
// valid only until the end of the full expression, which is enough for a call that uses it as an
// argument.
const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A trie with its files in a scratch directory; reopen() goes through the head fields.
struct TrieFiles {
    // Declared before the trie, and the destructor body frees the trie first, so the directory is
    // still there while the trie's files are open.
    ScratchDir dir{"burst-trie"};
    Trie t;
    // The serialised head fields as of the last save_head(); a later merge does not update them.
    std::vector<uint8_t> head;
    TrieFiles() {
        bt_initTrie(&t, true);
        // The 95 given here is also the value page_of and the page tests hand to the page readers;
        // the two have to agree for a page to be read the way it was written.
        EXPECT_TRUE(bt_openTrie(&t, dir.fd(), "1.", kTermInfoTypeId, false, false, 95));
    }
    ~TrieFiles() { bt_freeTrie(&t); }
    // bt_headerStore moves the cursor past what it writes. The buffer therefore starts at the
    // maximum size and is cut to the used length, which lets bt_headerRestore take the vector's
    // end as its limit.
    void save_head() {
        head.assign(kTrieHeaderMaxBytes, 0);
        uint8_t *c = head.data();
        bt_headerStore(&t, c);
        head.resize(size_t(c - head.data()));
    }
    // The head has to be saved before bt_freeTrie, because its fields live in the trie being
    // freed. Nothing but these bytes and the files on disk carries over to the new trie. On false
    // the trie stays initialised but not open, so callers must not search it; the destructor still
    // frees it.
    bool reopen(bool fromShadow = false) {
        save_head();
        bt_freeTrie(&t);
        bt_initTrie(&t, true);
        const uint8_t *c = head.data();
        if (!bt_headerRestore(&t, c, head.data() + head.size())) return false;
        return bt_openTrie(&t, dir.fd(), "1.", kTermInfoTypeId, fromShadow, fromShadow, 95);
    }
    // Merges terms (ascending) as one run; their term ids.
    std::vector<uint64_t> merge(const std::vector<std::string> &terms, uint64_t firstId) {
        // The run is fed term by term through one context, which carries the state from term to
        // term; this is why the terms must ascend. Ids count up from firstId in the order of the
        // terms, so merging {"alpha", "beta"} from 1 gives 1 and 2.
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &t, kTermInfoTypeId, firstId, nullptr, nullptr);
        std::vector<uint64_t> ids;
        // Work that goes down the trie runs inside bt_guarded, which hands back the lambda's
        // result or an error code such as kTrieDamaged.
        const int rc = bt_guarded(&t, [&] {
            for (const std::string &s : terms)
                ids.push_back(bt_mergeCallback(uint16_t(s.size()), U(s), mc));
            return 0;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(mc->ms.err, 0);
        delete mc;
        return ids;
    }
    // Folds every failure into 0, whether the term is absent or the trie is damaged. Tests that
    // use it must therefore hand out ids from 1 up; those that need to tell the cases apart call
    // bt_findTerm themselves.
    uint64_t find(const std::string &s) {
        uint64_t a = 0, b = 0;
        const int rc = bt_findTerm(&t, U(s), uint32_t(s.size()), &a, &b);
        return rc == 0 ? a : 0;
    }
    // The walk takes a plain function pointer, so the lambda captures nothing and gets the output
    // vector through the context argument. The second value of each term is dropped.
    std::vector<std::pair<std::string, uint64_t>> dump() {
        std::vector<std::pair<std::string, uint64_t>> out;
        EXPECT_EQ(
            dumpTrie(
                &t, true, nullptr,
                [](uint32_t n, const uint8_t *s, uint64_t a, uint64_t, void *c) {
                    static_cast<std::vector<std::pair<std::string, uint64_t>> *>(c)->push_back(
                        {S(s, n), a});
                },
                &out),
            0);
        return out;
    }
    // The entries (P, L, suffix) of the page holding term.
    struct E {
        // p is how many leading bytes the entry takes over from the entry before it, and l is the
        // length of the suffix that follows. After "abc", the entry {2, 1, "d"} reads as "abd".
        uint32_t p, l;
        std::string suffix;
        bool operator==(const E &) const = default;
    };
    // Goes down the trie with the bytes of term and decodes the page it arrives at. The term
    // itself need not be stored; only its path matters. The result is empty when the path leads to
    // no page.
    std::vector<E> page_of(const std::string &term) {
        uint32_t depth = 0;
        nextptr p{};
        EXPECT_EQ(bt_guarded(&t,
                             [&] {
                                 p = bt_getOffset(&t, uint32_t(term.size()), U(term), &depth);
                                 return 0;
                             }),
                  0);
        std::vector<E> out;
        if (!p.next) return out;
        // Page numbers count blocks of 64 bytes, so page 1 starts at byte 64 of the flat store.
        const auto *page =
            static_cast<const uint8_t *>(storageResolvePtr(&t.flatStore, uint64_t(p.next) * 64, 8));
        FlatStorePageIterator it;
        FlatStorePageIteratorInit(&it, page, 95, false);
        FlatStorePageEntry e;
        while (FlatStorePageIteratorGetNext(&it, &e))
            out.push_back({e.pfxLen, e.len, S(e.bytes, e.len)});
        return out;
    }
};

// Node 1 is the root and the only node in use, although the file has room for eight: 8 * 1028 =
// 8224 bytes. A node's 1028 bytes hold 257 four-byte words, one leading word and a child for each
// of the 256 byte values.
TEST(BurstTrieFiles, FreshOpenMakesEightFatNodesWithRootEleven) {
    TrieFiles f;
    EXPECT_EQ(f.t.root, 11u);
    EXPECT_EQ(bt_decode(f.t.root).kind, uint32_t(FAT));
    EXPECT_EQ(bt_decode(f.t.root).next, 1u);
    EXPECT_EQ(f.t.baseFatCount, 1u);
    EXPECT_EQ(f.t.fatCapacity, 8u);
    EXPECT_EQ(f.dir.size_of("1.indexDirectory"), 8 * 1028);
    EXPECT_TRUE(f.dir.exists("1.indexCompactDirectory"));
    EXPECT_TRUE(f.dir.exists("1.indexArrays"));
    // Covers slots 0 and 1, that is the unused slot and the root, so a new root has neither
    // children nor a term of its own.
    for (uint32_t w = 0; w < 2 * kFatNodeWords; ++w) ASSERT_EQ(f.t.baseFat[w], 0u) << w;
}

// Growing the arrays file behind the trie's back is tolerated up to a limit that lies between 100
// KiB and 200 KiB beyond the synced size. Each case starts from its own trie, since the file and
// the head are changed by the one before.
TEST(BurstTrieFiles, ArraysFileSlackOnReopen) {
    const struct {
        off_t extra;
        bool opens;
    } cases[] = {{0, true}, {100 * 1024, true}, {200 * 1024, false}};
    for (const auto &c : cases) {
        TrieFiles f;
        f.merge({"alpha", "beta"}, 1);
        ASSERT_EQ(bt_syncTrie(&f.t), 0);
        const off_t size = f.dir.size_of("1.indexArrays");
        ASSERT_TRUE(f.dir.truncate("1.indexArrays", size + c.extra));
        // The refused case is expected to log an error; this keeps it out of the test output.
        kitest::QuietLog quiet;
        EXPECT_EQ(f.reopen(), c.opens) << c.extra;
        // After a refused open there is no trie to search, so the lookup runs only where the open
        // succeeded.
        if (c.opens) {
            EXPECT_EQ(f.find("beta"), 2u);
        }
    }
}

TEST(BurstTrieFiles, DirectoryFileOutsideItsBoundsFails) {
    TrieFiles f;
    f.merge({"alpha"}, 1);
    f.save_head();
    // Nine nodes' worth of bytes is one more than the eight the directory is created with, and the
    // head still describes the eight.
    ASSERT_TRUE(f.dir.truncate("1.indexDirectory", 9 * 1028));
    kitest::QuietLog quiet;
    EXPECT_FALSE(f.reopen());
}

// ---- Pages ----

TEST(FlatPages, FrontCodingOfInsertedTerms) {
    // Each term begins with "x", which the root's child slot consumes, so the pages show the terms
    // without it. Inserting a term can force its successor to be encoded again: "abcxy" is {3, 2,
    // "xy"} after "abc", but once "abcx" stands between them it shares four bytes and becomes {4,
    // 1, "y"}. In the last case "x" leaves an empty suffix, which sorts before the others.
    const struct {
        const char *what;
        std::vector<std::string> before, after;
        std::vector<TrieFiles::E> page;
    } cases[] = {
        {"abd between abc and abe",
         {"xabc", "xabe"},
         {"xabd"},
         {{0, 3, "abc"}, {2, 1, "d"}, {2, 1, "e"}}},
        {"abcx re-encodes abcxy",
         {"xabc", "xabcxy"},
         {"xabcx"},
         {{0, 3, "abc"}, {3, 1, "x"}, {4, 1, "y"}}},
        {"the page's own path first", {"xa", "xb"}, {"x"}, {{0, 0, ""}, {0, 1, "a"}, {0, 1, "b"}}},
    };
    for (const auto &c : cases) {
        TrieFiles f;
        f.merge(c.before, 1);
        f.merge(c.after, 10);
        EXPECT_EQ(f.page_of(c.before[0]), c.page) << c.what;
        // Encoding the neighbours again must not disturb their ids: the first run keeps 1 and 2
        // while the inserted term has 10.
        for (size_t i = 0; i < c.before.size(); ++i)
            EXPECT_EQ(f.find(c.before[i]), i + 1) << c.what;
        EXPECT_EQ(f.find(c.after[0]), 10u) << c.what;
    }
}

// Blocks double in size from 64 bytes. A suffix of 41 bytes is the longest here that still gets a
// 64-byte block, leaving 23 bytes for everything else; 42 already needs 128. The same 23 bytes put
// 1043 at 1066, past 1024 and so into a block of 2048.
TEST(FlatPages, NewBlockSizes) {
    const struct {
        uint32_t suffix;
        uint64_t block;
    } cases[] = {{10, 64}, {41, 64}, {42, 128}, {50, 128}, {1043, 2048}};
    for (const auto &c : cases) {
        TrieFiles f;
        offset_t touched[kStorageDirtyListSize];
        uint32_t n = 0;
        const uint32_t number = flatStoreNewBlock(&f.t.flatStore, c.suffix, touched, &n);
        // Block number 0 means that no block was allocated.
        ASSERT_NE(number, 0u);
        const auto *page = static_cast<const uint8_t *>(
            storageResolvePtr(&f.t.flatStore, uint64_t(number) * 64, 8));
        // The data size leaves out the page's 8-byte header, which is added back to get the block
        // size. A new page has its end at 0, meaning no entry bytes yet.
        EXPECT_EQ(storePageDataSize(95, page) + 8, c.block) << c.suffix;
        EXPECT_EQ(storePageEnd(95, page), 0u);
    }
}

// Terms x + prefix + a counter, enough to burst x's page several times over.
std::vector<std::string> filler(const std::string &prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char b[32];
        // The counter is padded to six digits so that number order is also byte order; merge()
        // needs ascending terms. filler("q", 5000)[12] is "xq000012-suffix-bytes". Counts above a
        // million would break the order.
        snprintf(b, sizeof b, "%06d-suffix-bytes", i);
        out.push_back("x" + prefix + b);
    }
    return out;
}

// Reads the child slot directly: the root is fat node 1, so its words begin at kFatNodeWords, and
// one leading word comes before the 256 children. This holds only as long as the root stays node
// 1.
nextptr child_of_root(Trie &t, uint8_t c) { return bt_decode(t.baseFat[kFatNodeWords + 1 + c]); }

// Every term goes on with "q" after "x", so a burst of x's page sends all entries to the same
// child and separates nothing at that level. The page must keep bursting further down without
// losing an entry.
TEST(Bursts, SingleChildKeepsEveryEntry) {
    TrieFiles f;
    const std::vector<std::string> terms = filler("q", 5000);
    f.merge(terms, 1);
    const nextptr x = child_of_root(f.t, 'x');
    ASSERT_EQ(x.kind, uint32_t(COMPACT));
    // Compact nodes are addressed in units of 4 bytes from the start of their mapping, unlike
    // pages, which count in blocks of 64.
    const auto *node = static_cast<const uint8_t *>(f.t.bases.memory) + uint64_t(x.next) * 4;
    EXPECT_GE(node[36], 1);
    for (size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(f.find(terms[i]), i + 1) << terms[i];
    // "xq" is a path that every term passes through, but it was never merged, so it must not be
    // found.
    EXPECT_EQ(f.find("xq"), 0u);
}

// When x's page bursts, the entry with the empty suffix has no next byte that could choose a
// child. Its id moves into the first four bytes of the new node, and a lookup that ends at the
// node finds it there.
TEST(Bursts, TermEqualToThePagePathBecomesTheNodesTermInfo) {
    TrieFiles f;
    std::vector<std::string> terms = {"x"};
    for (const std::string &s : filler("", 5000)) terms.push_back(s);
    f.merge(terms, 1);
    const nextptr x = child_of_root(f.t, 'x');
    ASSERT_EQ(x.kind, uint32_t(COMPACT));
    const auto *node = static_cast<const uint8_t *>(f.t.bases.memory) + uint64_t(x.next) * 4;
    uint32_t termInfo;
    memcpy(&termInfo, node, 4);
    EXPECT_EQ(termInfo, 1u);
    EXPECT_EQ(f.find("x"), 1u);
    // "x" took id 1, so the filler terms have 2 to 5001 and the last id equals the number of
    // terms.
    EXPECT_EQ(f.find(terms.back()), terms.size());
}

TEST(Bursts, ThirtyThirdChildMakesAFatNode) {
    TrieFiles f;
    std::vector<std::string> terms;
    // Forty different second bytes, 'A' to 'h', with 150 terms under each. A compact node has room
    // for 32 children, so x's node has to change kind on the way. Both loops ascend, which keeps
    // the run sorted.
    for (int c = 0; c < 40; ++c)
        for (const std::string &s : filler(std::string(1, char('A' + c)), 150)) terms.push_back(s);
    f.merge(terms, 1);
    EXPECT_EQ(child_of_root(f.t, 'x').kind, uint32_t(FAT));
    // The root and the converted node of "x".
    EXPECT_EQ(f.t.baseFatCount, 2u);
    for (size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(f.find(terms[i]), i + 1) << terms[i];
}

// The same three terms are merged once as one run and once as three runs in a different order. The
// walk must give the same sequence both times, with a term before the longer terms it begins: "a",
// "ab", "b".
TEST(Walk, OrderIsByteOrderWhereverTermsLive) {
    const std::vector<std::vector<std::string>> runs[] = {
        {{"a", "ab", "b"}},
        {{"b"}, {"a"}, {"ab"}},
    };
    for (const auto &r : runs) {
        TrieFiles f;
        uint64_t id = 1;
        // Each run continues the ids after the run before, here 1, 2 and 3.
        for (const auto &run : r) id += f.merge(run, id).size();
        std::vector<std::string> order;
        for (const auto &[s, _] : f.dump()) order.push_back(s);
        EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));
    }
    // Also below a burst node: its own term, then its children.
    TrieFiles f;
    std::vector<std::string> terms = {"x"};
    for (const std::string &s : filler("", 3000)) terms.push_back(s);
    f.merge(terms, 1);
    std::vector<std::string> order;
    for (const auto &[s, _] : f.dump()) order.push_back(s);
    EXPECT_EQ(order, terms);
    std::vector<std::string> prefixed;
    // The prefix fixes five of the six digits of the counter, so exactly the ten terms from
    // x000120 to x000129 match.
    ASSERT_EQ(bt_findPrefix(
                  &f.t, U(std::string("x00012")), 6, nullptr,
                  [](uint32_t n, const uint8_t *s, uint64_t, uint64_t, void *c) {
                      static_cast<std::vector<std::string> *>(c)->push_back(S(s, n));
                  },
                  &prefixed),
              0);
    EXPECT_EQ(prefixed.size(), 10u);
}

// The flag is set by the callback itself while it handles "b". The walk checks it before going on,
// so "c" is not delivered, and it still returns 0: a requested stop is not an error.
TEST(Walk, StopWordEndsTheWalk) {
    TrieFiles f;
    f.merge({"a", "b", "c"}, 1);
    struct Ctx {
        KICancelFlag stop;
        int seen = 0;
    } ctx;
    EXPECT_EQ(dumpTrie(
                  &f.t, false, &ctx.stop,
                  [](uint32_t, const uint8_t *, uint64_t, uint64_t, void *c) {
                      auto *x = static_cast<Ctx *>(c);
                      if (++x->seen == 2) x->stop.set();
                  },
                  &ctx),
              0);
    EXPECT_EQ(ctx.seen, 2);
}

// An exception from a walk's callback leaves the trie as a normal end does: its read lock is
// released (a merge takes the write lock afterwards) and the trie stays valid.
TEST(Walk, AnExceptionFromTheCallbackReleasesTheTrie) {
    TrieFiles f;
    f.merge({"a", "b", "c"}, 1);
    // The second round shows that the trie can be walked again after a throw. It would not reveal
    // a read lock left behind, because readers share the lock; the writer thread below does that.
    for (int round = 0; round < 2; ++round) {
        EXPECT_THROW((void)dumpTrie(
                         &f.t, false, nullptr,
                         [](uint32_t, const uint8_t *, uint64_t, uint64_t, void *) {
                             throw std::bad_alloc();
                         },
                         nullptr),
                     std::bad_alloc);
    }
    // An exception thrown by the caller's code is no sign of damage, so the trie must not be
    // marked invalid for it.
    EXPECT_FALSE(f.t.invalid.load());
    // A writer on another thread gets the lock; a read lock kept by the throw would stop it.
    std::promise<void> locked;
    std::thread writer([&] {
        f.t.dglock.lock();
        f.t.dglock.unlock();
        locked.set_value();
    });
    // Waiting on the future with a limit turns a lock that is never granted into a failure message
    // instead of a test that hangs. The normal case comes back at once.
    if (locked.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the trie's write lock was never granted";
        std::abort();  // the writer cannot be joined
    }
    writer.join();
    f.merge({"d"}, 10);
    uint64_t first = 0, second = 0;
    EXPECT_EQ(bt_findTerm(&f.t, U("d"), 1, &first, &second), 0);
    EXPECT_EQ(bt_findTerm(&f.t, U("b"), 1, &first, &second), 0);
}

// ---- Merges of update sets ----

const char *const kText[] = {
    "The river rose in the night and by morning the lower fields lay under a sheet of brown "
    "water that reached the fence posts along the old road",
    "Farmers moved their animals to the ridge while the children watched boats drift past the "
    "church and the mill where flour sacks floated like pale fish",
    "By the third day the water began to fall leaving mud on every floor and a line on the walls "
    "that the town would point to for years afterwards",
    "In spring the fields were planted again the road was mended and the mill turned once more "
    "though the miller swore he would build higher next time",
};

// Postings files beside the trie, read back through the payload iterators.
struct Content {
    // Declared first and so destroyed last: the destructor body frees both payloads while the
    // directory and the trie still exist.
    TrieFiles f;
    PayloadData postings, positions;
    pt::Tokenizer tok;
    // What the trie and the postings should hold, filled by merge_texts from the update sets and
    // compared by check().
    std::map<std::string, Docs> model;  // stored term bytes -> documents
    // The id each term had when check() first saw it. Later checks demand the same id.
    std::map<std::string, uint64_t> ids;
    std::map<std::string, uint64_t> positionRecords;  // term -> its newest position record
    uint32_t nextDoc = 1;
    Content() {
        _initPayload(&postings, true);
        _initPayload(&positions, true);
        EXPECT_TRUE(initPayload(
            &postings, fd_create(f.dir.fd(), "1.indexPostings", O_RDWR | O_CREAT),
            fd_create(f.dir.fd(), "1.indexTermIds", O_RDWR | O_CREAT), false, true, 95));
        EXPECT_TRUE(initPayload(
            &positions, fd_create(f.dir.fd(), "1.indexPositions", O_RDWR | O_CREAT),
            fd_create(f.dir.fd(), "1.indexPositionTable", O_RDWR | O_CREAT), false, true, 95));
        // Takes one id from each table before the first merge. check() relies on id 0 going to no
        // term, because find() returns 0 for a term that is not there.
        EXPECT_EQ(termIdStoreAllocBulk(&postings.termIds, 1), 0);
        EXPECT_EQ(termIdStoreAllocBulk(&positions.termIds, 1), 0);
    }
    ~Content() {
        freePayload(&postings);
        freePayload(&positions);
    }
    // One set with a document per text, merged.
    int merge_texts(const std::vector<std::string> &texts, uint32_t *hint = nullptr) {
        // The set starts after the last document used so far; nextDoc goes on counting across
        // calls, so no two merges share a document number.
        pt::Set s(0, 0, nextDoc - 1);
        for (const std::string &text : texts) {
            // Every document has its whole text in field 0 and the first 20 bytes of it in field
            // 5. Words at the start therefore occur twice, and the cut can leave a partial word as
            // a term of its own.
            const pt::Obj value =
                pt::fields({{0, pt::str(text)}, {5, pt::str(text.substr(0, 20))}});
            EXPECT_EQ(TermUpdateSetAddDocumentInfo(s.s, tok.t, nextDoc, 0, value.get(), nullptr,
                                                   nullptr, 0, 3),
                      0);
            ++nextDoc;
        }
        // The model is read out of the set before the merge gets hold of it. It is updated
        // whatever the merge returns, so after a failed merge it would be ahead of the trie.
        std::vector<TermTrieData *> items(TermUpdateSetTermCount(s.s));
        _TermUpdateSetGetItems(s.s, items.data());
        for (TermTrieData *d : items) {
            const std::string term = S(TermTrieDataTerm(d), d->termLen);
            for (const auto &p : s.postings(*TermUpdateOf(d))) model[term].insert(uint32_t(p.doc));
        }
        return bt_mergeSet(&f.t, nullptr, &postings, &positions, nullptr, s.s, hint, nullptr,
                           nullptr);
    }
    Docs read(uint64_t termId) {
        uint64_t o = 0;
        // An offset of 0 means that the term has no postings record, which is read as an empty
        // document set.
        if (!termIdStoreGetOffset(&postings.termIds, TermId(termId), &o) || !o) return {};
        return citest::read_postings(&postings, o, kMaxDoc);
    }
    // Every model term is found with a stable id; postings when asked.
    void check(bool withPostings, const char *when) {
        std::set<uint64_t> seen;
        for (const auto &[term, docs] : model) {
            const uint64_t id = f.find(term);
            ASSERT_NE(id, 0u) << when;
            // emplace keeps an id that is already there, so the next line compares against the
            // first id ever seen. For a new term it compares the id with itself.
            auto [it, fresh] = ids.emplace(term, id);
            ASSERT_EQ(it->second, id) << when;
            // No two terms may share an id, or their postings would be mixed.
            ASSERT_TRUE(seen.insert(id).second) << when;
            if (withPostings) {
                ASSERT_EQ(read(id), docs) << when;
            }
        }
        size_t walked = 0;
        std::string previous;
        for (const auto &[term, id] : f.dump()) {
            // Strictly ascending order also rules out duplicates. Together with the lookup in ids
            // and the final count, this shows that the walk gives the model's terms and nothing
            // else.
            ASSERT_TRUE(walked == 0 || previous < term) << when;
            ASSERT_EQ(ids.at(term), id) << when;
            previous = term;
            ++walked;
        }
        EXPECT_EQ(walked, model.size()) << when;
        if (withPostings) {
            // Text words have positions: each such term's record is in the positions payload.
            size_t withPositions = 0;
            // Not every term has a position record, so the ones without an offset are skipped, and
            // the count at the end makes sure that the loop did not pass by skipping nearly
            // everything.
            for (const auto &[term, id] : ids) {
                uint64_t o = 0;
                if (termIdStoreGetOffset(&positions.termIds, TermId(id), &o) && o) {
                    ASSERT_LT(o, positions.payloadSize) << when;
                    ++withPositions;
                    // A new record links to the term's record of the merge before.
                    uint64_t &last = positionRecords[term];
                    // An unchanged offset means that the last merge wrote no new record for the
                    // term.
                    if (o != last) {
                        const kitest::Bytes b = f.dir.read("1.indexPositions", off_t(o), 32);
                        size_t at = 0;
                        uint64_t major = 0, minor = 0;
                        ASSERT_TRUE(CIReadPositionHeader(b.data(), &at, b.size(), &major, &minor));
                        ASSERT_EQ(major, last) << when;
                        last = o;
                    }
                }
            }
            // Guards against a merge that silently writes no positions: more than half of the
            // terms must have a record.
            EXPECT_GT(withPositions, model.size() / 2) << when;
        }
    }
};

// Repeats the four texts, so their words gather long postings, and adds numbers that make new
// terms. sentences(0, 40) ends its texts in "0 word0" up to "39 word273"; sentences(40, 300) goes
// on with "40000 word280".
std::vector<std::string> sentences(int from, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s = kText[(from + i) % 4];
        s += " " + std::to_string(from * 1000 + i) + " word" + std::to_string((from + i) * 7);
        out.push_back(s);
    }
    return out;
}

// The order matters here: the merge sets needsShadow, the trie is synced before it is shadowed,
// and the head is saved right after shadowing so that it describes the shadow files. Saved after
// the second merge, it would not fit the files that recovery brings back.
TEST(MergeSet, ModelOfTermsAndPostingsAcrossMergesReopenAndRecovery) {
    Content c;
    ASSERT_EQ(c.merge_texts(sentences(0, 40)), 0);
    EXPECT_TRUE(c.f.t.needsShadow);
    c.check(true, "first merge");
    ASSERT_EQ(bt_syncTrie(&c.f.t), 0);
    ASSERT_EQ(bt_shadowTrie(&c.f.t, "1.", false, nullptr), 0);
    EXPECT_FALSE(c.f.t.needsShadow);
    c.f.save_head();
    const std::vector<uint8_t> shadowHead = c.f.head;
    const auto atShadow = c.model;
    const auto idsAtShadow = c.ids;

    ASSERT_EQ(c.merge_texts(sentences(40, 300)), 0);
    c.check(true, "second merge");
    ASSERT_EQ(bt_syncTrie(&c.f.t), 0);
    // reopen() saves the head of the second merge, so this part tests the live files alone,
    // without the shadows.
    ASSERT_TRUE(c.f.reopen());
    c.check(true, "after reopen");

    // Recovery: the live trie files go back to the shadow copy of the first merge.
    bt_freeTrie(&c.f.t);
    ASSERT_TRUE(bt_recoverTrie(c.f.dir.fd(), "1.", nullptr));
    bt_initTrie(&c.f.t, true);
    const uint8_t *cur = shadowHead.data();
    ASSERT_TRUE(bt_headerRestore(&c.f.t, cur, shadowHead.data() + shadowHead.size()));
    ASSERT_TRUE(bt_openTrie(&c.f.t, c.f.dir.fd(), "1.", kTermInfoTypeId, false, false, 95));
    // The model and the ids go back with the trie. A term that only the second merge added would
    // now make the walk longer than the model and fail the check.
    c.model = atShadow;
    c.ids = idsAtShadow;
    // Only the trie's files were recovered. The postings and positions still hold what the second
    // merge wrote, so they cannot be compared with the older model.
    c.check(false, "after recovery");
}

TEST(MergeSet, EmptySetStillNeedsShadowAndRangeHint) {
    Content c;
    pt::Set s(0, 0, 0);
    // Starts at a value other than 0 to show that the merge writes the hint even when it has
    // nothing to merge.
    uint32_t hint = 7;
    EXPECT_EQ(bt_mergeSet(&c.f.t, nullptr, &c.postings, &c.positions, nullptr, s.s, &hint, nullptr,
                          nullptr),
              0);
    EXPECT_TRUE(c.f.t.needsShadow);
    EXPECT_EQ(hint, 0u);
    // Many pages: every pair of first bytes under a burst root child gets its own page.
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) texts.push_back(sentences(i, 1)[0]);
    ASSERT_EQ(c.merge_texts(texts, &hint), 0);
    // Which of the two comes out depends on the pages this merge touches. 513 is the smallest
    // range count for which bt_pageRangeHint gives anything but 0, as the PageRangeHint test
    // shows.
    EXPECT_TRUE(hint == 0 || hint >= 513);
}

// Maps a word byte by byte through tcm, the form in which indexed words are stored. Tests that
// look up a word after merge_texts, or place terms beside such words, have to use this form.
std::string stored(const std::string &word) {
    std::string out;
    for (char c : word) out += char(tcm[uint8_t(c)]);
    return out;
}

// Sets with enough terms that their position runs are built on several threads: every term's
// record holds the header and the run its own chain gives, whatever thread built it, and the
// second merge's records link to the first's. The first set also has two chains longer than a
// builder's buffer keeps between chains.
TEST(MergeSet, PositionRecordsOfManyTermsAreEachTermsOwnRun) {
    Content c;
    // A fixed seed, so the words and the term counts are the same in every run.
    std::mt19937 random(49);
    std::map<std::string, uint64_t> previous;  // term -> its record of the first merge
    for (int merge = 0; merge < 2; ++merge) {
        SCOPED_TRACE(merge);
        pt::Set s(0, 0, c.nextDoc - 1);
        for (int d = 0; d < 400; ++d) {
            std::string text;
            // Rare words give short chains, the first few words long ones.
            for (int k = 0; k < 40; ++k)
                text += "w" + std::to_string(k % 4 ? random() % 6000 : random() % 8) + " ";
            const pt::Obj value = pt::fields({{0, pt::str(text)}});
            ASSERT_EQ(TermUpdateSetAddDocumentInfo(s.s, c.tok.t, c.nextDoc++, 0, value.get(),
                                                   nullptr, nullptr, 0, 3),
                      0);
        }
        // Only in the first merge: eight documents with 40,000 pairs each give "w0" and "w1"
        // 320,000 further positions. Even at one byte per position that is more than the 262,144
        // bytes asserted for the longest record.
        for (int d = 0; merge == 0 && d < 8; ++d) {
            std::string text;
            for (int k = 0; k < 40000; ++k) text += "w0 w1 ";
            const pt::Obj value = pt::fields({{0, pt::str(text)}});
            ASSERT_EQ(TermUpdateSetAddDocumentInfo(s.s, c.tok.t, c.nextDoc++, 0, value.get(),
                                                   nullptr, nullptr, 0, 3),
                      0);
        }
        // The expected record of every term with a node, built before the merge.
        PositionInfo *info = _TermUpdateSetGetPositions(s.s);
        std::vector<TermTrieData *> items(TermUpdateSetTermCount(s.s));
        _TermUpdateSetGetItems(s.s, items.data());
        std::map<std::string, std::vector<uint8_t>> expected;
        size_t longest = 0;
        // One run buffer serves every term; setting used to 0 before each build keeps the bytes of
        // the term before out of the record.
        ci_position_run run;
        ci_position_run_init(&run);
        for (TermTrieData *d : items) {
            const TermUpdate *h = TermUpdateOf(d);
            // Terms without a position node get no record in this set and are left out of the
            // comparison.
            if (termUpdateIsUpdate(*h) || !h->rel.termId) continue;
            PositionNode *node = PositionInfoNode(info, h->rel.termId);
            const std::string term = S(TermTrieDataTerm(d), d->termLen);
            // Room for the two variable-length numbers of the header at their longest; the write
            // returns where it stopped, and the vector is cut to that.
            std::vector<uint8_t> record(2 * ci::kVIntReserve);
            const auto it = previous.find(term);
            record.resize(CIWritePositionHeader(
                record.data(), 0, it == previous.end() ? 0 : it->second, node->offset));
            run.used = 0;
            CIBuildPositionRun(info, nullptr, node, &run, false);
            record.insert(record.end(), run.buffer, run.buffer + run.used);
            // A zero byte closes the record after the run.
            record.push_back(0);
            expected[term] = record;
            longest = std::max(longest, record.size());
        }
        ci_position_run_destroy(&run);
        ASSERT_GT(expected.size(), 5000u);
        if (merge == 0) {
            ASSERT_GT(longest, size_t(256) << 10);
        }
        ASSERT_EQ(bt_mergeSet(&c.f.t, nullptr, &c.postings, &c.positions, nullptr, s.s, nullptr,
                              nullptr, nullptr),
                  0);
        for (const auto &[term, record] : expected) {
            const uint64_t id = c.f.find(term);
            ASSERT_NE(id, 0u) << term;
            uint64_t o = 0;
            ASSERT_TRUE(termIdStoreGetOffset(&c.positions.termIds, TermId(id), &o) && o) << term;
            // Reads exactly as many bytes as the expected record has and compares them all,
            // header, run and closing zero, so a run built for another term would show up.
            const kitest::Bytes b = c.f.dir.read("1.indexPositions", off_t(o), record.size());
            ASSERT_EQ(b, record) << term;
            // Becomes the link expected in the second merge. A term that is new there is not in
            // the map and is expected to link to 0.
            previous[term] = o;
        }
    }
}

// A set of many terms, their positions written beside the postings: when the position side
// fails (its file refuses writes, or a check fails on its thread) the merge returns an error and
// neither table publishes a record of it.
TEST(MergeSet, AFailedPositionWriteBesideThePostingsPublishesNoRecord) {
    const auto fill = [](Content &c, pt::Set &s, std::mt19937 &random) {
        for (int d = 0; d < 400; ++d) {
            std::string text;
            for (int k = 0; k < 40; ++k) text += "w" + std::to_string(random() % 9000) + " ";
            const pt::Obj value = pt::fields({{0, pt::str(text)}});
            ASSERT_EQ(TermUpdateSetAddDocumentInfo(s.s, c.tok.t, c.nextDoc++, 0, value.get(),
                                                   nullptr, nullptr, 0, 3),
                      0);
        }
    };
    // The pair of postings and positions offsets of every term in the trie. The lookups' results
    // are ignored on purpose: where there is no entry the value stays 0, which the comparison
    // reads as no record.
    const auto offsets = [](Content &c) {
        std::map<std::string, std::pair<uint64_t, uint64_t>> out;
        for (const auto &[term, id] : c.f.dump()) {
            uint64_t a = 0, b = 0;
            (void)termIdStoreGetOffset(&c.postings.termIds, TermId(id), &a);
            (void)termIdStoreGetOffset(&c.positions.termIds, TermId(id), &b);
            out[term] = {a, b};
        }
        return out;
    };
    // A failed check while the chains are built on helpers of the position side: no helper of
    // either side may outlive the merge.
    const auto threads = [] {
        size_t n = 0;
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        for ([[maybe_unused]] const auto &e : tasks) ++n;
        return n;
    };
    enum Failure { kReadOnlyFile, kFailedCheck, kFailedCheckWhileBuilding };
    for (const Failure failure : {kReadOnlyFile, kFailedCheck, kFailedCheckWhileBuilding}) {
        SCOPED_TRACE(failure);
        Content c;
        std::mt19937 random(7);
        {
            // A first merge that succeeds gives many terms a real record, so that the test can see
            // old records survive as well as new ones not appear. The block ends the set's life
            // before the second set is filled.
            pt::Set s(0, 0, 0);
            fill(c, s, random);
            ASSERT_EQ(bt_mergeSet(&c.f.t, nullptr, &c.postings, &c.positions, nullptr, s.s,
                                  nullptr, nullptr, nullptr),
                      0);
        }
        const auto before = offsets(c);
        pt::Set s(0, 0, c.nextDoc - 1);
        fill(c, s, random);
        // Keeps the set large enough for the positions to be written beside the postings, which is
        // the path under test.
        ASSERT_GT(TermUpdateSetTermCount(s.s), 5000u);
        // The original file and node count are put back after the merge, because the payload and
        // the set are still used and then destroyed with them.
        fd_ptr *file = c.positions.file;
        PositionInfo *info = _TermUpdateSetGetPositions(s.s);
        const uint32_t nodes = info->next_term_id;
        if (failure == kReadOnlyFile)
            c.positions.file = fd_create(c.f.dir.fd(), "1.indexPositions", O_RDONLY);
        else if (failure == kFailedCheck)
            info->next_term_id = 1;  // every node number fails its check
        else
            for (uint32_t n = 1; n < nodes; ++n)  // no positions anywhere, nor a record before
                *PositionInfoNode(info, n) = PositionNode{};
        const size_t threadsBefore = threads();
        int rc;
        {
            kitest::QuietLog quiet;
            rc = bt_mergeSet(&c.f.t, nullptr, &c.postings, &c.positions, nullptr, s.s, nullptr,
                             nullptr, nullptr);
        }
        // A joined helper can stay listed for a moment while the kernel finishes its exit.
        for (int i = 0; i < 2000 && threads() != threadsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(threads(), threadsBefore);
        // Only the read-only case opened a second descriptor; in the others the file is unchanged
        // and must not be released here.
        if (c.positions.file != file) fd_release(c.positions.file);
        c.positions.file = file;
        info->next_term_id = nodes;
        EXPECT_NE(rc, 0);
        // Terms the failed merge added stay in the trie, and there must be some, but both of their
        // offsets are 0. Terms from the first merge keep exactly the offsets they had.
        size_t added = 0;
        for (const auto &[term, o] : offsets(c)) {
            const auto it = before.find(term);
            if (it == before.end()) ++added;
            EXPECT_EQ(o, it == before.end() ? std::make_pair(uint64_t(0), uint64_t(0)) : it->second)
                << term;
        }
        EXPECT_GT(added, 0u);
    }
}

TEST(MergeSet, TermsAreMergedInPageOffsetOrder) {
    Content c;
    // The page of "b" words sits right behind the first page of "a" words, which then grows and
    // moves past it: the "b" page ends up at the lower offset.
    std::vector<std::string> pre = {stored("alpha0"), stored("beta0")};
    for (int i = 100; i < 400; ++i) pre.push_back(stored("alpha" + std::to_string(i)));
    // Sorted after the mapping by stored(), since the order that counts for a merge is that of the
    // stored bytes.
    std::sort(pre.begin(), pre.end());
    c.f.merge({stored("alpha0")}, 1);
    c.f.merge({stored("beta0")}, 2);
    // The two terms already merged are taken out, so the 300 others get the ids 3 to 302.
    std::vector<std::string> rest(pre.begin(), pre.end());
    rest.erase(std::remove(rest.begin(), rest.end(), stored("alpha0")), rest.end());
    rest.erase(std::remove(rest.begin(), rest.end(), stored("beta0")), rest.end());
    c.f.merge(rest, 3);
    // The runs above chose their ids by hand. The table has to count those 302 as used, or the
    // merge below would hand them out again.
    ASSERT_EQ(termIdStoreAllocBulk(&c.postings.termIds, uint32_t(pre.size())), 0);
    uint32_t depth = 0;
    nextptr pa{}, pb{};
    ASSERT_EQ(bt_guarded(&c.f.t,
                         [&] {
                             const std::string a = stored("alpha"), b = stored("beta");
                             pa = bt_getOffset(&c.f.t, uint32_t(a.size()), U(a), &depth);
                             pb = bt_getOffset(&c.f.t, uint32_t(b.size()), U(b), &depth);
                             return 0;
                         }),
              0);
    // Checks the layout the test depends on: if the "a" page had not moved behind the "b" page,
    // the order of ids below would prove nothing.
    ASSERT_GT(pa.next, pb.next);
    // Both words are new as terms, but their paths lead to the two pages prepared above.
    ASSERT_EQ(c.merge_texts({"alpha beta"}), 0);
    const uint64_t alpha = c.f.find(stored("alpha")), beta = c.f.find(stored("beta"));
    ASSERT_NE(alpha, 0u);
    // New ids go out in merge order: the lower page first, although "alpha" sorts first.
    EXPECT_GT(beta, pre.size());
    EXPECT_LT(beta, alpha);
}

// The cases lie on both sides of two limits. More than 1024 ranges give the range count as the
// hint whatever the spans, even with 0. From 513 ranges on it takes more than 100 spans, so 513
// with 101 gives 513 and with 100 gives 0. At 512 even 400 spans give nothing.
TEST(MergeSet, PageRangeHint) {
    const struct {
        size_t ranges, spans;
        uint32_t hint;
    } cases[] = {{1024, 50, 0},   {1025, 50, 1025}, {1025, 0, 1025},
                 {513, 101, 513}, {513, 100, 0},    {512, 400, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(bt_pageRangeHint(c.ranges, c.spans), c.hint) << c.ranges << " " << c.spans;
}

TEST(MergeSet, ReadersOnEightThreadsFindEveryCommittedTerm) {
    Content c;
    ASSERT_EQ(c.merge_texts(sentences(0, 200)), 0);
    // Fills c.ids, whose copy below is what the readers look for.
    c.check(false, "before");
    const auto committed = c.ids;
    std::atomic<bool> done{false};
    std::atomic<long> misses{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&, r] {
            // Each reader works on its own copy of the committed terms. The merging thread changes
            // the model meanwhile, and the readers touch nothing of it but the trie.
            std::vector<std::pair<std::string, uint64_t>> all(committed.begin(), committed.end());
            // Different starting points spread the eight readers over different terms.
            size_t i = size_t(r) * 37;
            do {
                const auto &[term, id] = all[i++ % all.size()];
                uint64_t a = 0, b = 0;
                // A wrong id counts as a miss just like a failed lookup, so a reader that catches
                // a half-changed page is noticed either way.
                if (bt_findTerm(&c.f.t, U(term), uint32_t(term.size()), &a, &b) != 0 || a != id)
                    misses.fetch_add(1);
                lookups.fetch_add(1);
            } while (!done.load() || lookups.load() < 1000);
        });
    for (int round = 0; round < 4; ++round)
        ASSERT_EQ(c.merge_texts(sentences(300 + round * 500, 500)), 0);
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    c.check(false, "after");
}

// ---- Damaged files ----

TEST(DamagedTrie, FlippedBytesGiveErrorsNeverACrash) {
    kitest::QuietLog quiet;
    std::mt19937 rng(30);
    for (int round = 0; round < 60; ++round) {
        TrieFiles f;
        std::vector<std::string> terms = filler("", 3000);
        terms.insert(terms.begin(), {"alpha", "beta", "gamma"});
        std::sort(terms.begin(), terms.end());
        f.merge(terms, 1);
        ASSERT_EQ(bt_syncTrie(&f.t), 0);
        // Damage the pages (and now and then the nodes) in the mapping itself.
        auto *flat = static_cast<uint8_t *>(f.t.flatStore._window1.memory);
        const uint64_t used = f.t.flatStore._freeRegion;
        // Between 1 and 8 bytes are hit per round. The first 64 bytes are left alone, and the XOR
        // value runs from 1 to 255, never 0, so each hit changes its byte.
        for (int k = 0; k < 1 + round % 8; ++k)
            flat[64 + rng() % (used - 64)] ^= uint8_t(1 + rng() % 255);
        // An end of 8 means that there are no compact nodes, in which case there is nothing here
        // to damage.
        if (round % 5 == 0 && f.t.bases.freeRegion > 8) {
            auto *nodes = static_cast<uint8_t *>(f.t.bases.memory);
            nodes[8 + rng() % (f.t.bases.freeRegion - 8)] ^= 0xFF;
        }
        // Replaces the root's child for "x" itself, so a lookup of the x term meets the damage in
        // its first step, while "beta" takes another child.
        if (round % 7 == 0) f.t.baseFat[kFatNodeWords + 1 + 'x'] = 0xFFFFFFF7;
        for (const std::string &s : {std::string("x000100-suffix-bytes"), std::string("beta")}) {
            uint64_t a, b;
            const int rc = bt_findTerm(&f.t, U(s), uint32_t(s.size()), &a, &b);
            // Damage may go unnoticed, hide a term or be detected, and each of these is
            // acceptable. Any other code, or a crash, is a failure.
            EXPECT_TRUE(rc == 0 || rc == ENOENT || rc == kTrieDamaged) << rc;
        }
        const int walked = dumpTrie(
            &f.t, false, nullptr, [](uint32_t, const uint8_t *, uint64_t, uint64_t, void *) {},
            nullptr);
        EXPECT_TRUE(walked == 0 || walked == kTrieDamaged);
        // Writing into the damaged trie must end just as orderly as reading it. The ids start at
        // 5000, beyond the 3003 already given out.
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &f.t, kTermInfoTypeId, 5000, nullptr, nullptr);
        const int merged = bt_guarded(&f.t, [&] {
            for (const std::string &s : filler("zz", 50))
                (void)bt_mergeCallback(uint16_t(s.size()), U(s), mc);
            return 0;
        });
        EXPECT_TRUE(merged == 0 || merged == kTrieDamaged);
        // Once the trie is marked invalid, every lookup is refused, even one for a term whose own
        // page was not hit.
        if (f.t.invalid) {
            uint64_t a, b;
            EXPECT_EQ(bt_findTerm(&f.t, U(std::string("beta")), 4, &a, &b), kTrieDamaged);
        }
        delete mc;
    }
}

}  // namespace

namespace {

// The bytes of doc/formats/burst-trie.md's example.
TEST(FlatPages, PageBytesOfTheFormatExample) {
    TrieFiles f;
    f.merge({"xabc", "xabd", "xabe"}, 1);
    EXPECT_EQ(f.t.baseFat[kFatNodeWords + 1 + 'x'], 2u);  // FLAT page at offset 64
    const auto *page = static_cast<const uint8_t *>(storageResolvePtr(&f.t.flatStore, 64, 64));
    // An 8-byte header comes first, beginning with the entry bytes in use: 0x0e is 14, so the page
    // ends at byte 22. Each entry is suffix length, shared length, suffix and id. "abc" is 03 00
    // 61 62 63 01, and "abd" is 01 02 64 02: one new byte, two shared, id 2.
    const std::vector<uint8_t> bytes(page, page + 22);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0e, 0x00, 0x00, 0,    0,    0,    0,    0,
                                           0x03, 0x00, 0x61, 0x62, 0x63, 0x01, 0x01, 0x02,
                                           0x64, 0x02, 0x01, 0x02, 0x65, 0x03}));
}

}  // namespace

namespace {

// Random terms over a wide first-byte range and a narrow tail: pages fill through the cached-page
// path, burst, and nodes turn fat; the walk and the lookups must give back every term and id.
struct RunCase {
    const char *what;
    std::vector<std::string> terms;
};

// Random terms: the first bytes from wide, the rest from narrow alphabets (wide 36 letters).
std::vector<std::string> random_terms(size_t count, uint32_t first, uint32_t wide, int longest) {
    // The set drops duplicates and sorts, so the result can be merged as it is. The loop runs
    // until count different terms exist, so the alphabets and longest must allow that many. With
    // first = 4 the terms begin with p, q, r or s; bytes two and three use wide, and the rest the
    // first eight letters.
    std::mt19937 rng(1);
    std::set<std::string> all;
    while (all.size() < count) {
        std::string s;
        const int n = 1 + int(rng() % uint32_t(longest));
        for (int i = 0; i < n; ++i)
            s += "pqrsabcdefghijklmnotuvwxyz0123456789"[rng() % (i == 0  ? first
                                                                 : i < 3 ? wide
                                                                         : 8)];
        all.insert(s);
    }
    return {all.begin(), all.end()};
}

// Every string of two fixed bytes and one to five of eight letters: one page below a node fills
// through the cached-page path and bursts again and again under short terms.
std::vector<std::string> dense_terms() {
    std::set<std::string> all;
    std::string s;
    // The lambda receives itself as an argument in order to recurse. Depth 0 adds nothing, so "pq"
    // alone is not a term, and the result has 8 + 64 + 512 + 4096 + 32768 = 37448 terms.
    const auto add = [&](auto &&self, int depth) -> void {
        if (depth) all.insert("pq" + s);
        if (depth == 5) return;
        for (char c = 'a'; c <= 'h'; ++c) {
            s.push_back(c);
            self(self, depth + 1);
            s.pop_back();
        }
    };
    add(add, 0);
    return {all.begin(), all.end()};
}

TEST(MergeRun, ManyTermsMatchTheWalkAndTheLookups) {
    const RunCase cases[] = {{"random", random_terms(400000, 36, 36, 14)},
                             {"short under few bytes", random_terms(300000, 4, 36, 7)},
                             {"dense", dense_terms()}};
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> &terms = c.terms;
        TrieFiles f;
        const std::vector<uint64_t> ids = f.merge(terms, 1);
        const auto walked = f.dump();
        ASSERT_EQ(walked.size(), terms.size());
        // The walk must return the terms in the order they were merged and with the id each merge
        // call gave back, so a term lost, doubled or swapped in a burst shows at its index.
        for (size_t i = 0; i < terms.size(); ++i) {
            ASSERT_EQ(walked[i].first, terms[i]) << i;
            ASSERT_EQ(walked[i].second, ids[i]) << i;
        }
        const std::set<std::string> present(terms.begin(), terms.end());
        // Lookups take every 101st term to keep the large cases quick; the walk above has already
        // covered them all.
        for (size_t i = 0; i < terms.size(); i += 101) {
            ASSERT_EQ(f.find(terms[i]), ids[i]) << terms[i];
            // Absent neighbours: one byte more ('!' sorts below every letter), one byte less.
            ASSERT_EQ(f.find(terms[i] + "!"), 0u) << terms[i];
            // The shortened term may itself be in the set, or be empty; only when it is neither
            // must the lookup fail.
            const std::string shorter = terms[i].substr(0, terms[i].size() - 1);
            if (!shorter.empty() && !present.count(shorter)) {
                ASSERT_EQ(f.find(shorter), 0u) << shorter;
            }
        }
    }
}

}  // namespace

// ---- Crashes between the steps of a commit ----

namespace {

// Starting at 100000 keeps every number at six digits, so the list is already in byte order.
std::vector<std::string> words(const std::string &stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(100000 + i));
    return out;
}

// The trie under dir opened from the head saved in name; false when that fails.
bool open_from(Trie *t, const ScratchDir &dir, const char *name, bool recoverFirst) {
    // Recovery has to come before the open, since it replaces the live files that the open then
    // maps. An empty head file counts as a failure.
    if (recoverFirst && !bt_recoverTrie(dir.fd(), "1.", nullptr)) return false;
    const kitest::Bytes head = dir.read(name);
    bt_initTrie(t, true);
    const uint8_t *c = head.data();
    return !head.empty() && bt_headerRestore(t, c, head.data() + head.size()) &&
           bt_openTrie(t, dir.fd(), "1.", kTermInfoTypeId, false, false, 95);
}

void save_head(Trie *t, const ScratchDir &dir, const char *name) {
    std::vector<uint8_t> head(kTrieHeaderMaxBytes);
    uint8_t *c = head.data();
    bt_headerStore(t, c);
    head.resize(size_t(c - head.data()));
    ASSERT_TRUE(dir.write(name, head));
}

// Unlike TrieFiles::merge, it gives up at the first term for which the callback returns 0, and the
// -1 then fails the assertion.
void merge_run(Trie *t, const std::vector<std::string> &terms, uint64_t first) {
    auto *mc = new bt_merge_context;
    bt_mcontext_init(mc, t, kTermInfoTypeId, first, nullptr, nullptr);
    ASSERT_EQ(bt_guarded(t,
                         [&] {
                             for (const std::string &s : terms)
                                 if (!bt_mergeCallback(uint16_t(s.size()), U(s), mc)) return -1;
                             return 0;
                         }),
              0);
    delete mc;
}

// One commit: merge, sync and record the live head, shadow and record the shadow head.
void commit(Trie *t, const ScratchDir &dir, const std::vector<std::string> &terms, uint64_t first) {
    merge_run(t, terms, first);
    t->needsShadow = true;  // as bt_mergeSet leaves it
    kitest::crash_point("merged");
    ASSERT_EQ(bt_syncTrie(t), 0);
    save_head(t, dir, "head.live");
    kitest::crash_point("synced");
    ASSERT_EQ(bt_shadowTrie(t, "1.", false, nullptr), 0);
    save_head(t, dir, "head.shadow");
    kitest::crash_point("shadowed");
}

TEST(BurstTrieCrash, KilledCommitsLeaveTheOldTermsOrTheNew) {
    const std::vector<std::string> a = words("a", 6000), b = words("b", 6000);
    ScratchDir base("trie-crash");
    {
        Trie t;
        bt_initTrie(&t, true);
        ASSERT_TRUE(bt_openTrie(&t, base.fd(), "1.", kTermInfoTypeId, false, false, 95));
        commit(&t, base, a, 1);
        bt_freeTrie(&t);
    }
    // Run once on the probe to collect the crash points, then in a child process for each of them,
    // each time on a fresh copy of the first commit.
    const auto second = [&](const ScratchDir &dir) {
        Trie t;
        ASSERT_TRUE(open_from(&t, dir, "head.live", false));
        // The old terms gain neighbours in their pages, and new ones come after them.
        std::vector<std::string> terms = b;
        for (int i = 0; i < 3000; ++i) terms.push_back(a[size_t(i)] + "x");
        // a[i] + "x" belongs between a[i] and a[i + 1], before the words with "b", and a merge
        // needs its terms ascending.
        std::sort(terms.begin(), terms.end());
        commit(&t, dir, terms, a.size() + 1);
        bt_freeTrie(&t);
    };
    ScratchDir probe("trie-crash-probe");
    base.copy_to(probe);
    for (const kitest::Stop &stop : kitest::every_point([&] { second(probe); })) {
        ScratchDir run("trie-crash-run");
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { second(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        // A synced live head is trusted; otherwise the shadows are.
        const bool synced = end.completed() || end.point != "merged";
        Trie t;
        ASSERT_TRUE(open_from(&t, run, synced ? "head.live" : "head.shadow", !synced))
            << end.describe();
        // Old terms must be found with their old ids in either outcome: the first commit numbered
        // them from 1, so a[i] has i + 1.
        for (size_t i = 0; i < a.size(); i += 7) {
            uint64_t x = 0, y = 0;
            ASSERT_EQ(bt_findTerm(&t, U(a[i]), uint32_t(a[i].size()), &x, &y), 0) << a[i];
            ASSERT_EQ(x, i + 1);
        }
        uint64_t x = 0, y = 0;
        // One of the new terms decides which state came back: present when the live head was
        // synced, absent when the shadows were used.
        EXPECT_EQ(bt_findTerm(&t, U(b[17]), uint32_t(b[17].size()), &x, &y), synced ? 0 : ENOENT)
            << end.describe();
        bt_freeTrie(&t);
    }
}

}  // namespace

namespace {

// A compacted trie is written once in ascending order with each term's two offsets; a term equal
// to a node's path keeps them in a one-entry page.
TEST(CompactedTrie, OffsetsComeBackFromPagesAndNodes) {
    ScratchDir dir("compact-trie");
    Trie t;
    bt_initTrie(&t, true);
    ASSERT_TRUE(bt_openTrie(&t, dir.fd(), "9.", kTermInfoTypeCompact, false, false, 95));
    std::vector<std::string> terms = {"x"};
    for (const std::string &s : filler("", 6000)) terms.push_back(s);
    terms.push_back("y");
    // Every third term gets 0 as its second offset, so the test also covers that value: index 0
    // gives 0, 1 gives 507, 2 gives 1007 and 3 gives 0 again.
    const auto second_of = [](size_t i) -> uint64_t { return i % 3 ? 500 * i + 7 : 0; };
    auto *mc = new bt_merge_context;
    bt_mcontext_init(mc, &t, kTermInfoTypeCompact, 1, nullptr, nullptr);
    ASSERT_EQ(bt_guarded(&t,
                         [&] {
                             for (size_t i = 0; i < terms.size(); ++i) {
                                 // Here the caller supplies both values through the context before
                                 // each call, instead of having ids counted up, and the callback
                                 // answers with the first one.
                                 mc->ms.first = 1000 * (i + 1);
                                 mc->ms.second = second_of(i);
                                 if (bt_mergeCallback(uint16_t(terms[i].size()), U(terms[i]), mc) !=
                                     1000 * (i + 1))
                                     return -1;
                             }
                             return 0;
                         }),
              0);
    EXPECT_EQ(mc->ms.err, 0);
    delete mc;
    EXPECT_EQ(bt_decode(t.baseFat[kFatNodeWords + 1 + 'x']).kind, uint32_t(COMPACT));
    struct Seen {
        std::string term;
        uint64_t first, second;
    };
    std::vector<Seen> seen;
    ASSERT_EQ(dumpTrie(
                  &t, false, nullptr,
                  [](uint32_t n, const uint8_t *s, uint64_t a, uint64_t b, void *c) {
                      static_cast<std::vector<Seen> *>(c)->push_back({S(s, n), a, b});
                  },
                  &seen),
              0);
    ASSERT_EQ(seen.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
        ASSERT_EQ(seen[i].term, terms[i]);
        ASSERT_EQ(seen[i].first, 1000 * (i + 1)) << terms[i];
        ASSERT_EQ(seen[i].second, second_of(i)) << terms[i];
    }
    // The picks are "x", which ends at a node, the first filler term, one from the middle, and
    // "y", the last term of the run.
    for (size_t i : {size_t(0), size_t(1), size_t(2999), terms.size() - 1}) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(bt_findTerm(&t, U(terms[i]), uint32_t(terms[i].size()), &a, &b), 0) << terms[i];
        EXPECT_EQ(a, 1000 * (i + 1));
        EXPECT_EQ(b, second_of(i));
    }
    // The run bursts its pages at kCompactPageDataSize entry bytes, not at the 64 KiB block.
    uint32_t largest = 0;
    ASSERT_EQ(bt_guarded(&t,
                         [&] {
                             for (const std::string &s : terms) {
                                 uint32_t depth = 0;
                                 const nextptr p =
                                     bt_getOffset(&t, uint32_t(s.size()), U(s), &depth);
                                 // Terms that end at a node have no page to measure here.
                                 if (!p.next) continue;  // ends at a node
                                 const auto *page = static_cast<const uint8_t *>(
                                     storageResolvePtr(&t.flatStore, uint64_t(p.next) * 64, 8));
                                 largest = std::max(largest, storePageEnd(95, page));
                             }
                             return 0;
                         }),
              0);
    EXPECT_LE(largest, kCompactPageDataSize);
    bt_freeTrie(&t);
}

// A term that is the whole path of its page ("a" under the root, then "ab", "abc" ... in the
// page) is followed by terms it begins: they go on in the same page. Sent down the trie instead,
// each would find a page holding entries and burst it, one node and one nearly empty page per
// level, which more than doubled the dictionaries written by merges and compaction.
TEST(CompactedTrie, TermsContinuingAPagesPathStayInThatPage) {
    ScratchDir dir("compact-chains");
    Trie t;
    bt_initTrie(&t, true);
    ASSERT_TRUE(bt_openTrie(&t, dir.fd(), "9.", kTermInfoTypeCompact, false, false, 95));
    std::vector<std::string> terms;
    for (char c = 'a'; c <= 'z'; ++c) {
        std::string s(1, c);
        terms.push_back(s);
        // Appends one letter and stores the longer string, so "a" is followed by "ab", "abc" and
        // so on up to "abcdefghijkl", twelve terms per letter with the first.
        for (char d = 'b'; d <= 'l'; ++d) terms.push_back(s += d);  // each begins the next
        for (int i = 0; i < 40; ++i) {
            char b[16];
            // 'm' sorts after the chain's second letter, so these forty terms close the letter's
            // group and the whole list stays ascending, as the assertion below confirms.
            snprintf(b, sizeof b, "%cm%03d", c, i);  // after the chain
            terms.push_back(b);
        }
    }
    ASSERT_TRUE(std::is_sorted(terms.begin(), terms.end()));
    auto *mc = new bt_merge_context;
    bt_mcontext_init(mc, &t, kTermInfoTypeCompact, 1, nullptr, nullptr);
    ASSERT_EQ(bt_guarded(&t,
                         [&] {
                             for (size_t i = 0; i < terms.size(); ++i) {
                                 mc->ms.first = 16 * (i + 1);
                                 mc->ms.second = 32 * (i + 1);
                                 if (bt_mergeCallback(uint16_t(terms[i].size()), U(terms[i]), mc) !=
                                     16 * (i + 1))
                                     return -1;
                             }
                             return 0;
                         }),
              0);
    EXPECT_EQ(mc->ms.err, 0);
    delete mc;
    // Every letter's terms fit one page: no node below the root.
    for (char c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(bt_decode(t.baseFat[kFatNodeWords + 1 + uint8_t(c)]).kind, uint32_t(FLAT)) << c;
    // 8 is where the region starts when nothing has been allocated in it.
    EXPECT_EQ(t.bases.freeRegion, 8u) << "no compact node was made";
    size_t seen = 0;
    bool ordered = true;
    // The callback cannot capture, so it gets pointers to the expected terms and to the two
    // results through the context.
    struct Walk {
        const std::vector<std::string> *terms;
        size_t *seen;
        bool *ordered;
    } w{&terms, &seen, &ordered};
    ASSERT_EQ(dumpTrie(
                  &t, false, nullptr,
                  [](uint32_t n, const uint8_t *s, uint64_t a, uint64_t b, void *c) {
                      auto *w = static_cast<Walk *>(c);
                      // The index is taken and counted first and then checked against the size, so
                      // surplus terms clear the flag instead of reading past the end of the list.
                      const size_t i = (*w->seen)++;
                      if (i >= w->terms->size() || S(s, n) != (*w->terms)[i] || a != 16 * (i + 1) ||
                          b != 32 * (i + 1))
                          *w->ordered = false;
                  },
                  &w),
              0);
    EXPECT_EQ(seen, terms.size());
    EXPECT_TRUE(ordered);
    for (size_t i = 0; i < terms.size(); i += 5) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(bt_findTerm(&t, U(terms[i]), uint32_t(terms[i].size()), &a, &b), 0) << terms[i];
        EXPECT_EQ(a, 16 * (i + 1)) << terms[i];
        EXPECT_EQ(b, 32 * (i + 1)) << terms[i];
    }
    bt_freeTrie(&t);
}

}  // namespace

namespace {

// Renames and unlinks act in the trie's directory, never in the process's working directory,
// even where that holds files of the same names.
TEST(BurstTrieFiles, PrefixChangeAndDeleteStayInTheTriesDirectory) {
    TrieFiles f;
    ASSERT_EQ(bt_syncTrie(&f.t), 0);
    // Creates the shadow files as well, so that all six names exist for the rename and the
    // deletions.
    ASSERT_EQ(bt_shadowTrie(&f.t, "1.", true, nullptr), 0);
    ScratchDir decoy("decoy-cwd");
    const char *const names[] = {
        "indexDirectory",       "indexCompactDirectory",       "indexArrays",
        "shadowIndexDirectory", "shadowIndexCompactDirectory", "shadowIndexArrays"};
    for (const char *n : names) {
        // Both prefixes are planted, so a rename that used the working directory would be seen at
        // its source or at its target.
        ASSERT_TRUE(decoy.write(std::string("1.") + n, "keep"));
        ASSERT_TRUE(decoy.write(std::string("2.") + n, "keep"));
    }
    char cwd[4096];
    // Saved so that the process can go back; the working directory is shared by every test in it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(decoy.path().c_str()), 0);

    bt_changePrefix(&f.t, "1.", "2.", true);
    for (const char *n : names) {
        EXPECT_FALSE(f.dir.exists(std::string("1.") + n)) << n;
        EXPECT_TRUE(f.dir.exists(std::string("2.") + n)) << n;
    }
    // The files are closed before they are deleted by directory and prefix. The shadows take a
    // call of their own.
    bt_closeTrie(&f.t);
    bt_deleteTrie(f.dir.fd(), "2.", false);
    bt_deleteTrieShadow(f.dir.fd(), "2.");
    for (const char *n : names) EXPECT_FALSE(f.dir.exists(std::string("2.") + n)) << n;

    ASSERT_EQ(chdir(cwd), 0);
    for (const char *n : names) {
        // Comparing the contents, not just the existence, also catches a decoy that was
        // overwritten by a rename.
        EXPECT_EQ(decoy.read_text(std::string("1.") + n), "keep") << n;
        EXPECT_EQ(decoy.read_text(std::string("2.") + n), "keep") << n;
    }
}

}  // namespace
