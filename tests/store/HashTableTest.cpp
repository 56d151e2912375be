// Uniquing tables: insert and lookup answers, extra bytes as part of a key, growth, promotion of
// re-inserted keys, field keys, and SuperFastHash edge input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/KIHash.h"
#include "store/HashTable.h"
#include "store/ObjectCodec.h"

namespace {

// Entries in the string-table layout: u32 id, extra bytes, NUL-terminated key.
struct Entries {
    explicit Entries(size_t e) : extra(e) {}
    size_t extra;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint8_t *make(uint32_t id, const std::string &key, uint16_t tag = 0) {
        blocks.emplace_back(new uint8_t[4 + extra + key.size() + 1]);
        uint8_t *e = blocks.back().get();
        std::memcpy(e, &id, 4);
        std::memcpy(e + 4, &tag, extra);
        std::memcpy(e + 4 + extra, key.c_str(), key.size() + 1);
        return e;
    }
    static const char *key(uint8_t *e, size_t extra) {
        return reinterpret_cast<char *>(e + 4 + extra);
    }
};

TEST(SuperFastHash, EmptyInputIsZero) {
    EXPECT_EQ(super_fast_hash(nullptr, 10), 0u);
    EXPECT_EQ(super_fast_hash("abc", 0), 0u);
    EXPECT_EQ(super_fast_hash("abc", -1), 0u);
    EXPECT_NE(super_fast_hash("a", 1), 0u);
    // Every tail length gives its own value, and tail bytes above 0x7F count.
    EXPECT_NE(super_fast_hash("abcd\x80", 5), super_fast_hash("abcd\x00", 5));
    EXPECT_NE(super_fast_hash("abcdefg", 7), super_fast_hash("abcdefh", 7));
}

// Values computed apart from this code, from the published algorithm: every tail length, a signed
// tail byte (0xFF cancels the seed of 1, so the hash is 0), and two blocks of four.
TEST(SuperFastHash, KnownValues) {
    struct Case {
        const char *bytes;
        int64_t length;
        uint32_t hash;
    } const cases[] = {
        {"a", 1, 0x115EA782},
        {"ab", 2, 0x516B8B44},
        {"abc", 3, 0xD2BE198A},
        {"abcd", 4, 0xDAD8B8DB},
        {"\xFF", 1, 0x00000000},
        {"ab\xE9", 3, 0xB4DFD4B5},
        {"\x80\x81\x82\x83\x84", 5, 0xE24C46BE},
        {"kQVItemDisplayName", 18, 0xE55E7888},
    };
    for (const Case &c : cases) EXPECT_EQ(super_fast_hash(c.bytes, c.length), c.hash) << c.bytes;
}

TEST(TermTable, InsertTwiceAndLookup) {
    _TermTable *t = create_hash_table(0);
    Entries es(0);
    uint8_t *e = es.make(1, "kQVItemTitle");
    EXPECT_EQ(hash_lookup(t, "kQVItemTitle"), nullptr);
    EXPECT_EQ(hash_insert(t, Entries::key(e, 0), e), 0);
    uint8_t *dup = es.make(2, "kQVItemTitle");
    EXPECT_EQ(hash_insert(t, Entries::key(dup, 0), dup), 17);
    EXPECT_EQ(hash_lookup(t, "kQVItemTitle"), e);
    EXPECT_EQ(hash_lookup(t, "kQVItemTitl"), nullptr);
    shutdown_hash_table(t);
}

TEST(TermTable, ExtraBytesSeparateKeysAndLookupAllFindsEvery) {
    _TermTable *t = create_hash_table(2);
    Entries es(2);
    uint8_t *a = es.make(1, "name", 0x020B);
    uint8_t *b = es.make(2, "name", 0x0005);
    const uint16_t ta = 0x020B, tb = 0x0005, tc = 0x0006;
    EXPECT_EQ(hash_insert_extended(t, Entries::key(a, 2), &ta, a), 0);
    EXPECT_EQ(hash_insert_extended(t, Entries::key(b, 2), &tb, b), 0);
    EXPECT_EQ(hash_lookup_extended(t, "name", &ta), a);
    EXPECT_EQ(hash_lookup_extended(t, "name", &tb), b);
    EXPECT_EQ(hash_lookup_extended(t, "name", &tc), nullptr);
    void *buf[1];
    size_t n = 0;
    void **all = hash_lookup_all(t, "name", &n, buf, 1);  // spills to the heap
    ASSERT_EQ(n, 2u);
    EXPECT_NE(all, buf);
    EXPECT_TRUE((all[0] == a && all[1] == b) || (all[0] == b && all[1] == a));
    free(all);
    EXPECT_EQ(hash_lookup_all(t, "other", &n, buf, 1), nullptr);
    EXPECT_EQ(n, 0u);
    shutdown_hash_table(t);
}

TEST(TermTable, GrowsPastThreeQuartersAndKeepsEveryKey) {
    _TermTable *t = create_hash_table(0);
    Entries es(0);
    std::vector<uint8_t *> entries;
    for (uint32_t i = 1; i <= 3000; ++i) {
        const std::string key = "key-" + std::to_string(i);
        uint8_t *e = es.make(i, key);
        // The array doubles exactly when a key meets a taken front slot and a taken start
        // bucket while more than three quarters of the buckets' number of keys are held.
        const uint32_t h = super_fast_hash(key.data(), static_cast<int64_t>(key.size()));
        const uint32_t size = t->table.size;
        const bool walked = (t->front[h & 127].word & 0x80000000u) &&
                            (t->table.buckets[(h & 0x7FFFFFFF) % size].word & 0x80000000u);
        const bool due = uint64_t{t->table.count} * 4 > uint64_t{size} * 3;
        ASSERT_EQ(hash_insert(t, Entries::key(e, 0), e), 0);
        entries.push_back(e);
        ASSERT_EQ(t->table.size, walked && due ? 2 * size : size) << i;
        if (t->table.count <= 768) {
            ASSERT_EQ(t->table.size, 1024u) << i;
        }
        ASSERT_LE(uint64_t{t->table.count} * 4, uint64_t{t->table.size} * 3 + 4 * 128 + 4) << i;
    }
    EXPECT_GE(t->table.size, 2048u);
    EXPECT_EQ(t->table.count, 3000u);
    for (uint8_t *e : entries) EXPECT_EQ(hash_lookup(t, Entries::key(e, 0)), e);
    shutdown_hash_table(t);
}

TEST(TermTable, ReinsertedKeyMovesToTheFrontAndBothStayFindable) {
    _TermTable *t = create_hash_table(0);
    Entries es(0);
    // Two keys of one front slot.
    const std::string first = "k0";
    std::string second;
    const uint32_t slot = super_fast_hash(first.data(), 2) & 127;
    for (int i = 1; second.empty(); ++i) {
        const std::string k = "k" + std::to_string(i);
        if ((super_fast_hash(k.data(), static_cast<int64_t>(k.size())) & 127) == slot) second = k;
    }
    uint8_t *a = es.make(1, first), *b = es.make(2, second);
    ASSERT_EQ(hash_insert(t, Entries::key(a, 0), a), 0);
    ASSERT_EQ(hash_insert(t, Entries::key(b, 0), b), 0);
    EXPECT_EQ(t->front[slot].key, reinterpret_cast<const uint8_t *>(Entries::key(a, 0)));
    EXPECT_EQ(hash_insert(t, Entries::key(b, 0), b), 17);
    EXPECT_EQ(t->front[slot].key, reinterpret_cast<const uint8_t *>(Entries::key(b, 0)));
    EXPECT_EQ(hash_lookup(t, first.c_str()), a);
    EXPECT_EQ(hash_lookup(t, second.c_str()), b);
    EXPECT_EQ(t->table.count, 2u);
    shutdown_hash_table(t);
}

TEST(TermTable, FieldKeysCompareLengthAndBytes) {
    _TermTable *t = create_field_hash_table();
    // u32 id then key; the second key has the same bytes under a longer length prefix.
    uint8_t e1[4 + 4] = {1, 0, 0, 0, 3, 'a', 'b', 'c'};
    uint8_t e2[4 + 5] = {2, 0, 0, 0, 4, 'a', 'b', 'c', 'd'};
    uint8_t probe[] = {3, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(fieldLen(e1 + 4), 4u);
    EXPECT_EQ(hash_field_insert(t, e1 + 4, e1), 0);
    EXPECT_EQ(hash_field_insert(t, e2 + 4, e2), 0);
    EXPECT_EQ(hash_field_lookup(t, probe), e1);  // the prefix bounds the key
    EXPECT_EQ(hash_field_lookup(t, e2 + 4), e2);
    EXPECT_NE(fieldCmp(e1 + 4, e2 + 4), 0);
    shutdown_hash_table(t);
}

TEST(TermTable, ConcurrentInsertsAndLookups) {
    _TermTable *t = create_hash_table(0);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<Entries> es;
    for (int th = 0; th < kThreads; ++th) es.emplace_back(0);
    for (int th = 0; th < kThreads; ++th)
        for (int i = 0; i < kEach; ++i)
            es[th].make(static_cast<uint32_t>(th * kEach + i + 1),
                        "t" + std::to_string(th) + "-" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th)
        threads.emplace_back([&, th] {
            for (auto &b : es[th].blocks) {
                ASSERT_EQ(hash_insert(t, Entries::key(b.get(), 0), b.get()), 0);
                ASSERT_EQ(hash_lookup(t, Entries::key(b.get(), 0)), b.get());
            }
        });
    for (auto &th : threads) th.join();
    for (auto &e : es)
        for (auto &b : e.blocks) EXPECT_EQ(hash_lookup(t, Entries::key(b.get(), 0)), b.get());
    shutdown_hash_table(t);
}

}  // namespace
