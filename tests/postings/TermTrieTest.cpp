// Term trie: order of the byte maps, bursts into compact and fat levels, a model test against
// std::map over random terms, and the shape the lists take under repeated resolves.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "postings/TermTrie.h"

namespace {

struct Trie {
    TermTrie t;
    explicit Trie(const uint8_t *map = tcm.data()) { TermBurstTrieInit(&t, map); }
    ~Trie() { TermBurstTrieDestroy(&t); }
    TermTrieData *resolve(const std::string &s, bool *created = nullptr) {
        uint8_t c = 0;
        TermTrieData *d = TermTrieResolve(&t, reinterpret_cast<const uint8_t *>(s.data()),
                                          static_cast<uint16_t>(s.size()), &c);
        if (created) *created = c;
        return d;
    }
    // Terms in walk order, mapped back to their own bytes.
    std::vector<std::string> walk(bool sorted) {
        std::vector<std::string> out;
        TermTrieWalk(
            &t, sorted,
            [](void *ctx, TermTrieEntry *e) {
                const uint8_t *b = TermTrieDataTerm(&e->data);
                std::string s;
                for (uint16_t i = 0; i < e->data.termLen; ++i) s.push_back(char(tcmr[b[i]]));
                static_cast<std::vector<std::string> *>(ctx)->push_back(s);
            },
            &out);
        return out;
    }
};

// Ascending order of stored (mapped) bytes, shorter first.
struct MappedLess {
    bool operator()(const std::string &a, const std::string &b) const {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const uint8_t x = tcm[uint8_t(a[i])], y = tcm[uint8_t(b[i])];
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

TEST(TermTrie, ByteMapOrder) {
    for (int i = 0; i < 256; ++i) EXPECT_EQ(tcmr[tcm[i]], i);
    EXPECT_EQ(tcm['A'], 0x2E);
    EXPECT_EQ(tcm['a'], 0x2F);
    EXPECT_EQ(tcm['z'], 0x61);
    EXPECT_EQ(tcm['0'], 0x24);
    EXPECT_EQ(tcm['-'], 0x23);
    EXPECT_EQ(tcm[0xCC], 0x21);
    EXPECT_EQ(tcm['!'], 0xCC);
    EXPECT_EQ(tcm[0x23], 0x62);
    EXPECT_EQ(tcm[0x60], 0x7A);
    EXPECT_EQ(tcm[0x05], 0x05);
    EXPECT_EQ(tcmn[0xCC], 0xCC);
    // The whole stored order: tcmr lists the term bytes by their stored place.
    std::string order;
    for (int c = 0x00; c <= 0x20; ++c) order += char(c);
    order += "\xCC\xCD-0123456789";
    for (int k = 0; k < 26; ++k) order += {char('A' + k), char('a' + k)};
    order += "#$%&'()*+,./:;<=>?@[\\]^_`";
    for (int c = 0x7B; c <= 0xFF; ++c) order += c == 0xCC ? '!' : c == 0xCD ? '"' : char(c);
    ASSERT_EQ(order.size(), 256u);
    EXPECT_EQ(std::string(tcmr.begin(), tcmr.end()), order);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(tcmn[i], i);

    Trie trie;
    for (const char *s : {"banana", "Avocado", "avocado", "Banana", "9"}) trie.resolve(s);
    EXPECT_EQ(trie.walk(true),
              (std::vector<std::string>{"9", "Avocado", "avocado", "Banana", "banana"}));
    // A combining mark sorts after the space and before every letter.
    Trie marks;
    for (const char *s : {"aa", "a\xCC\x81", "a", "a b", "a9"}) marks.resolve(s);
    EXPECT_EQ(marks.walk(true), (std::vector<std::string>{"a", "a b", "a\xCC\x81", "a9", "aa"}));
}

TEST(TermTrie, ResolveFindsAndCreatesOnce) {
    Trie trie;
    bool created;
    TermTrieData *d = trie.resolve("hello", &created);
    EXPECT_TRUE(created);
    d->owner[0] = 42;
    EXPECT_EQ(trie.resolve("hello", &created), d);
    EXPECT_FALSE(created);
    EXPECT_EQ(d->owner[0], 42u);
    TermTrieData *p = trie.resolve("hell", &created);
    EXPECT_TRUE(created);
    EXPECT_NE(p, d);
    EXPECT_EQ(trie.t.count, 2u);
    EXPECT_EQ(trie.walk(true), (std::vector<std::string>{"hell", "hello"}));
}

TEST(TermTrie, BurstsCascadeThroughOneChildLevels) {
    Trie trie;
    const std::string prefix = "shared-prefix";
    std::vector<TermTrieData *> entries;
    for (int i = 0; i < 400; ++i)
        entries.push_back(trie.resolve(prefix + char('a' + i % 26) + std::to_string(i)));
    // Root slot 's' leads through one-child compact levels of size 4 down the shared bytes.
    uint64_t link = trie.t.root->follows[tcm['s']];
    size_t depth = 1;
    while ((link & kTermTrieKindMask) == TermTrieKindCompact) {
        auto *level = reinterpret_cast<TermTrieCompactLevel *>(link & ~kTermTrieKindMask);
        if (level->count != 1) break;
        EXPECT_EQ(level->size, 4);
        link = level->children[0];
        ++depth;
    }
    EXPECT_EQ(depth, prefix.size());
    // Entries never move.
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(trie.resolve(prefix + char('a' + i % 26) + std::to_string(i)), entries[i]);
}

uint64_t child_of_x(Trie &trie) { return trie.t.root->follows[tcm['x']]; }
int fat_children(uint64_t link) {
    auto *fat = reinterpret_cast<TermTrieFatLevel *>(link & ~kTermTrieKindMask);
    int children = 0;
    for (uint64_t f : fat->follows) children += f != 0;
    return children;
}

TEST(TermTrie, ThirtyThreeContinuationsMakeAFatLevel) {
    std::string bytes;
    for (int i = 0; i < 33; ++i) bytes.push_back(char('A' + i));  // letters and punctuation
    // A burst over 33 continuation bytes makes a fat level at once.
    Trie burst;
    for (int rep = 0; rep < 12; ++rep)
        for (char c : bytes) burst.resolve(std::string("x") + c + std::to_string(rep));
    ASSERT_EQ(child_of_x(burst) & kTermTrieKindMask, TermTrieKindFat);
    EXPECT_EQ(fat_children(child_of_x(burst)), 33);

    // A full 32-slot compact level that needs a 33rd child turns fat.
    Trie grow;
    for (int rep = 0; rep < 12; ++rep)
        for (int i = 0; i < 32; ++i)
            grow.resolve(std::string("x") + bytes[i] + std::to_string(rep));
    uint64_t link = child_of_x(grow);
    ASSERT_EQ(link & kTermTrieKindMask, TermTrieKindCompact);
    EXPECT_EQ(reinterpret_cast<TermTrieCompactLevel *>(link & ~kTermTrieKindMask)->size, 32);
    grow.resolve(std::string("x") + bytes[32]);
    link = child_of_x(grow);
    ASSERT_EQ(link & kTermTrieKindMask, TermTrieKindFat);
    EXPECT_EQ(fat_children(link), 33);
    EXPECT_EQ(grow.walk(true).size(), 32u * 12 + 1);

    // Nine continuations burst into a compact level of 16 slots; a tenth byte added one at a
    // time fits without growth.
    Trie small;
    for (int rep = 0; rep < 40; ++rep)
        for (int i = 0; i < 9; ++i)
            small.resolve(std::string("x") + char('a' + i) + std::to_string(rep));
    link = child_of_x(small);
    ASSERT_EQ(link & kTermTrieKindMask, TermTrieKindCompact);
    EXPECT_EQ(reinterpret_cast<TermTrieCompactLevel *>(link & ~kTermTrieKindMask)->size, 16);
    small.resolve("xz");
    EXPECT_EQ(
        reinterpret_cast<TermTrieCompactLevel *>(child_of_x(small) & ~kTermTrieKindMask)->count,
        10);
}

TEST(TermTrie, ModelAgainstOrderedMap) {
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        Trie trie;
        std::map<std::string, TermTrieData *, MappedLess> model;
        const char alphabet[] = "aAbBcC-09 !\xCC\x81zZ\x01\x02";
        const size_t alen = sizeof(alphabet) - 1;
        for (int i = 0; i < 20000; ++i) {
            std::string s;
            const size_t len = 1 + rng() % (round % 2 ? 4 : 24);
            // Long shared prefixes in half the rounds.
            if (round >= 3 && rng() % 2) s = "common prefix of many terms ";
            for (size_t k = 0; k < len; ++k)
                s.push_back(round == 5 ? char(1 + rng() % 255) : alphabet[rng() % alen]);
            bool created;
            TermTrieData *d = trie.resolve(s, &created);
            auto it = model.find(s);
            if (it == model.end()) {
                ASSERT_TRUE(created) << s;
                model.emplace(s, d);
            } else {
                ASSERT_FALSE(created) << s;
                ASSERT_EQ(it->second, d) << s;
            }
        }
        ASSERT_EQ(trie.t.count, model.size());
        std::vector<std::string> expected;
        for (const auto &kv : model) expected.push_back(kv.first);
        ASSERT_EQ(trie.walk(true), expected) << round;
        std::vector<std::string> unsorted = trie.walk(false);
        std::sort(unsorted.begin(), unsorted.end(), MappedLess());
        ASSERT_EQ(unsorted, expected) << round;
    }
}

// Black height of the list at link, checking that no red link leads to an entry with a red link
// and that both sides of every entry have the same black height; -1 when they do not.
int black_height(uint64_t link) {
    const auto *e = reinterpret_cast<const TermTrieEntry *>(link & ~kTermTrieRed);
    if (!e) return 0;
    auto red = [](uint64_t l) { return (l & kTermTrieRed) && (l & ~kTermTrieRed); };
    if (red(link) && (red(e->left) || red(e->right))) return -1;
    const int l = black_height(e->left), r = black_height(e->right);
    if (l < 0 || l != r) return -1;
    return l + (red(link) ? 0 : 1);
}

// Every list below link is a sound red-black tree; levels and lists are counted.
void check_lists(uint64_t link, int *levels, int *lists) {
    const uint64_t *children = nullptr;
    unsigned n = 0;
    switch (link & kTermTrieKindMask) {
        case TermTrieKindFat:
            children = reinterpret_cast<const TermTrieFatLevel *>(link & ~kTermTrieKindMask)->follows;
            n = 256;
            break;
        case TermTrieKindCompact: {
            const auto *c = reinterpret_cast<const TermTrieCompactLevel *>(link & ~kTermTrieKindMask);
            children = c->children;
            n = c->count;
            break;
        }
        case TermTrieKindList:
            ++*lists;
            EXPECT_GE(black_height(link & ~kTermTrieKindMask), 0);
            return;
        default:
            return;
    }
    ++*levels;
    for (unsigned i = 0; i < n; ++i) check_lists(children[i], levels, lists);
}

// Terms resolved again and again (most resolves find their term) leave the lists sound and in
// the shape the insertions gave them: the unsorted walk, which follows that shape, and the
// level and list counts match what the resolves produced when every one of them ran the
// insertion. Finds that meet two red links, and finds deep enough to burst a list, are among them.
TEST(TermTrie, RepeatedResolvesKeepTheShapeOfTheLists) {
    struct Case {
        uint32_t seed;
        size_t vocabulary, resolves, maxLength;
        bool ascending;  // every word resolved in ascending order first
        uint64_t walk;  // fingerprint of the unsorted walk
        int levels, lists;
    };
    const Case cases[] = {
        {1, 40, 4000, 3, false, 0x715f909a6d15bd12ull, 1, 8},
        {2, 600, 30000, 6, false, 0x92701938435a9816ull, 4, 22},
        {3, 5000, 60000, 12, false, 0xec3478c816be3556ull, 26, 242},
        {4, 3000, 30000, 8, true, 0x9764e4b2afd15c32ull, 26, 242},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(c.seed);
        const char alphabet[] = "abcdeAB-0\xCC\x81";
        std::vector<std::string> words;
        for (size_t i = 0; i < c.vocabulary; ++i) {
            std::string w = i % 3 ? "pre" : "";
            for (size_t k = 1 + rng() % c.maxLength; k-- > 0;)
                w.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
            words.push_back(w);
        }
        Trie trie;
        if (c.ascending) {
            std::vector<std::string> sorted = words;
            std::sort(sorted.begin(), sorted.end(), MappedLess());
            for (const std::string &w : sorted) trie.resolve(w);
        }
        for (size_t i = 0; i < c.resolves; ++i) {
            // A skewed choice: a few words come back often.
            const size_t a = rng() % words.size(), b = rng() % words.size();
            trie.resolve(words[std::min(a, b)]);
        }
        uint64_t walk = 1469598103934665603ull;
        for (const std::string &w : trie.walk(false))
            for (const char ch : w + '\n') walk = (walk ^ uint8_t(ch)) * 1099511628211ull;
        int levels = 0, lists = 0;
        check_lists(reinterpret_cast<uint64_t>(trie.t.root) | TermTrieKindFat, &levels, &lists);
        EXPECT_EQ(walk, c.walk);
        EXPECT_EQ(levels, c.levels);
        EXPECT_EQ(lists, c.lists);
    }
}

TEST(TermTrie, LongestTermAndIdentityMap) {
    Trie trie(tcmn.data());
    const std::string longest(CI_UTF8CHARS_BUFFER_SIZE, 'q');
    trie.resolve(longest);
    trie.resolve("Q");
    trie.resolve("!");
    std::vector<std::string> got;
    TermTrieWalk(
        &trie.t, true,
        [](void *ctx, TermTrieEntry *e) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(
                reinterpret_cast<const char *>(TermTrieDataTerm(&e->data)), e->data.termLen);
        },
        &got);
    EXPECT_EQ(got, (std::vector<std::string>{"!", "Q", longest}));
}

}  // namespace
