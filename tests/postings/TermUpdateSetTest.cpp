// Term update set and inversion: posting rules, counters, statistics, walks; the byte form of
// every kind of term; text content with positions, prefix terms, derived tokens and the stop after
// too many new words; changed documents; parents; the term length limit; strHash.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "PostingsTestUtil.h"
#include "TestLog.h"
#include "base/KIErrors.h"
#include "common/unicode/n2s.h"
#include "postings/TermUpdateSet.h"

namespace {

using pt::bytes;
using pt::Obj;
using P = pt::Set::P;
using Postings = std::vector<P>;

// The string is built with the length that FlattenTSTypeToBuffer returns, since a zero byte in a
// flattened number or date would otherwise cut it short.
std::string flat(const Obj &v) {
    char buf[kFlattenedValueSize];
    return std::string(buf, FlattenTSTypeToBuffer(v.get(), buf));
}

// Adds a new document and returns the error code, 0 for success. An oldDoc of 0 means that it
// replaces no earlier document.
int add(pt::Set &s, pt::Tokenizer &t, uint32_t doc, const Obj &value, uint32_t oldDoc = 0,
        std::vector<uint64_t> parents = {}, uint32_t kind = 3) {
    return TermUpdateSetAddDocumentInfo(s.s, t.t, doc, oldDoc, value.get(), nullptr, parents.data(),
                                        int(parents.size()), kind);
}

// Order and repeats drop out, so comparing two of these finds missing and surplus terms but not a
// term listed twice.
std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// Endings of terms that are not tied to a field: hello is stored as hello 01 01, its prefixes as h
// 01 04 and he 01 04. A term tied to a field has its bytes in front instead, as 01 05 hello for
// field 5.
const std::string kAny = bytes({1, 1});
const std::string kAnyPrefix = bytes({1, 4});

// Each expected list builds on the pushes before it, so the calls cannot be reordered. A posting
// reads {document, count, false} or, for a changed document, {document, added or removed, true}.
TEST(TermUpdateSet, PostingRules) {
    pt::Set s;
    const std::string term = "word";
    // The result alone does not tell whether something was stored: update postings (type 1 or 2)
    // return false even when they are recorded. A term turned down is reported through refused.
    auto push = [&](uint64_t doc, uint64_t old, uint32_t type) {
        bool refused = false;
        const bool r = pushPropertyTermWithHash(
            s.s, strHash(term.size(), term.data(), 0), uint32_t(term.size()),
            reinterpret_cast<const uint8_t *>(term.data()), doc, old, type, true, &refused);
        EXPECT_FALSE(refused);
        return r;
    };
    EXPECT_TRUE(push(3, 0, 0));
    EXPECT_EQ(s.postings(term), (Postings{{3, 1, false}}));
    EXPECT_EQ(s->postings.used, 1u);  // the first posting lives in the entry
    EXPECT_FALSE(push(3, 0, 0));      // the same document again
    EXPECT_TRUE(push(5, 0, 0));
    // Document 5 takes the place in the entry and document 3 moves out to the posting store. The
    // store already counted 1 before anything was moved there.
    EXPECT_EQ(s->postings.used, 2u);
    EXPECT_TRUE(push(7, 5, 0));  // document 5 back as 7 takes its posting over
    // The head was rewritten in place, not pushed down, so 5 is gone and 3 stays where it was.
    EXPECT_EQ(s.postings(term), (Postings{{7, 1, false}, {3, 1, false}}));
    EXPECT_FALSE(push(100, 0, 1));  // added to document 100
    EXPECT_FALSE(push(100, 0, 1));  // nothing new
    EXPECT_FALSE(push(100, 0, 2));  // then removed: both kept, newest first
    EXPECT_EQ(s.postings(term), (Postings{{100, kUpdatePostingRemoved, true},
                                          {100, kUpdatePostingAdded, true},
                                          {7, 1, false},
                                          {3, 1, false}}));
    // Traced from 2, with 7 in the entry: adding 100 pushes 7 out as a one-unit relative posting
    // (3), then the removal pushes the added posting out, which takes two units (5). The removal
    // itself sits in the entry.
    EXPECT_EQ(s->postings.used, 5u);  // 1 + 1 + 1 (relative) + 2 (update)
    EXPECT_TRUE(push(9, 0, 0));
    // The entry holds either form of posting, so rel may be read only once termUpdateIsUpdate has
    // said no. A termId of 0 means that no positions are kept.
    const TermUpdate &head = *TermUpdateOf(s.find(term));
    EXPECT_FALSE(termUpdateIsUpdate(head));
    EXPECT_EQ(head.rel.termId, 0u);
    EXPECT_EQ(TermUpdateSetTermCount(s.s), 1u);
}

TEST(TermUpdateSet, TermsOutsideTheTrieLimitAreRefused) {
    kitest::LogCapture log;
    pt::Set s;
    // A refusal shows in three places: the result is false, refused is set, and no entry is made,
    // so the term count stays 0.
    for (uint32_t n : {0u, 1045u, 4097u}) {
        const std::string term(n, 'x');
        bool refused = false;
        EXPECT_FALSE(pushPropertyTermWithHash(
            s.s, 0, n, reinterpret_cast<const uint8_t *>(term.data()), 1, 0, 0, true, &refused));
        EXPECT_TRUE(refused) << n;
    }
    EXPECT_EQ(TermUpdateSetTermCount(s.s), 0u);
    EXPECT_TRUE(log.contains("term of 1045 bytes refused"));
    // The limit is inclusive: a term of exactly this many bytes goes in.
    const std::string longest(CI_UTF8CHARS_BUFFER_SIZE, 'y');
    bool refused = false;
    EXPECT_TRUE(pushPropertyTermWithHash(s.s, 0, uint32_t(longest.size()),
                                         reinterpret_cast<const uint8_t *>(longest.data()), 1, 0, 0,
                                         true, &refused));
    EXPECT_FALSE(refused);
}

// Terms resolved under one hash, so that they share every cache slot: each keeps its own entry,
// made once, whether the lookup fills the term cache or not.
TEST(TermUpdateSet, TermsSharingCacheSlotsKeepTheirEntries) {
    struct Case {
        std::string a, b;
    };
    const Case cases[] = {
        {"word", "ward"},                             // same length
        {"word", bytes({'w', 'o', 'r', 'd', 1, 2})},  // a word and its derived form
        {bytes({'w', 1}), bytes({'w', 'o', 1})},      // prefix terms of one word
        {"Word", "word"},                             // neighbours in stored order
    };
    // The second value differs by exactly the number of slots, so it is another hash that lands in
    // the same slot of the wider table.
    const uint32_t hashes[] = {0x12345678, 0x12345678 + kTermRecentSlots};
    for (const Case &c : cases) {
        for (const bool fill : {false, true}) {
            pt::Set s;
            // Checks each lookup twice: created must tell new from known, and the entry must be
            // the one that a search of the set by the term's bytes gives.
            auto resolve = [&](const std::string &t, uint32_t h, bool expectCreated) {
                uint8_t created = 0;
                TermTrieData *e = TermUpdateSetResolve(s.s, h, uint32_t(t.size()),
                                                       reinterpret_cast<const uint8_t *>(t.data()),
                                                       fill, &created);
                EXPECT_EQ(created != 0, expectCreated) << t << " fill " << fill;
                EXPECT_EQ(e, s.find(t)) << t << " fill " << fill;
                return e;
            };
            TermTrieData *a = resolve(c.a, hashes[0], true);
            TermTrieData *b = resolve(c.b, hashes[0], true);
            EXPECT_NE(a, b);
            // This lookup of a comes right after b under the same hash, so a cache that compared
            // hashes alone would hand back b's entry. A miss must fall back to the stored terms
            // and not make a second entry.
            EXPECT_EQ(resolve(c.a, hashes[0], false), a);
            EXPECT_EQ(resolve(c.b, hashes[0], false), b);
            // Another term in the same wider slot, then both again.
            resolve("other", hashes[1], true);
            EXPECT_EQ(resolve(c.a, hashes[0], false), a);
            EXPECT_EQ(resolve(c.b, hashes[0], false), b);
            // Seven lookups made three entries: a, b and other.
            EXPECT_EQ(TermUpdateSetTermCount(s.s), 3u);
        }
    }
}

// A slot of the wider table keeps an address only where it fits beside the tag; an empty slot
// holds nothing for any hash.
TEST(TermUpdateSet, WiderTableSlotsHoldOnlyWhatFits) {
    // Made-up addresses that are never dereferenced. The first fits in 48 bits; the second has a
    // bit set above them, so its slot value must be 0 and not a shortened address.
    auto *low = reinterpret_cast<TermTrieData *>(uintptr_t(0x7F12345678F0));
    auto *high = reinterpret_cast<TermTrieData *>(uintptr_t(0x1000000000000F0));
    for (const uint32_t h : {0u, 0xFFFFu, 0xABCD0123u, 0xFFFFFFFFu}) {
        // Zero stands both for an empty slot and for an address that does not fit, so it must read
        // as a miss even for hash 0.
        EXPECT_EQ(TermRecentEntry(0, h), nullptr) << h;
        EXPECT_EQ(TermRecentSlotFor(high, h), 0u) << h;
        EXPECT_EQ(TermRecentEntry(TermRecentSlotFor(low, h), h), low) << h;
        // A hash that differs only in bit 16 must miss, so the tag has to take in that bit.
        EXPECT_EQ(TermRecentEntry(TermRecentSlotFor(low, h), h ^ 0x10000u), nullptr) << h;
    }
}

// A set after another: a term the first one knew is new to the second, and gets its own entry.
TEST(TermUpdateSet, ATermIsNewToTheNextSet) {
    const std::string term = "again";
    const auto *bytesOf = reinterpret_cast<const uint8_t *>(term.data());
    for (const bool fill : {false, true}) {
        // The second round uses the same hash and bytes after the first set is gone. An entry left
        // over in a cache would show as created being 0, or as an address that the new set does
        // not know.
        for (int round = 0; round < 2; ++round) {
            pt::Set s;
            uint8_t created = 0;
            TermTrieData *e =
                TermUpdateSetResolve(s.s, 77, uint32_t(term.size()), bytesOf, fill, &created);
            EXPECT_EQ(created, 1) << round;
            EXPECT_EQ(e, s.find(term)) << round;
            created = 0;
            EXPECT_EQ(TermUpdateSetResolve(s.s, 77, uint32_t(term.size()), bytesOf, fill, &created),
                      e);
            EXPECT_EQ(created, 0);
        }
    }
}

TEST(TermUpdateSet, CountersByKind) {
    pt::Set s;
    // Indexed by kind; -1 marks a kind that is not counted. Kinds 12 and 13 lie past the table and
    // must give -1 too.
    const int slots[12] = {1, 6, 3, 0, -1, -1, 2, 9, -1, 10, 11, 12};
    for (uint32_t kind = 0; kind < 14; ++kind) {
        EXPECT_EQ(TermUpdateSetCounterSlot(kind), kind < 12 ? slots[kind] : -1) << kind;
        // Two up and one down leave 1 in each slot that a kind maps to, for instance slot 6 for
        // kind 1. For a kind without a slot these calls must change nothing, as -1 is no index
        // into the counters.
        TermUpdateSetIncrementProcessedDocumentCount(s.s, kind);
        TermUpdateSetIncrementProcessedDocumentCount(s.s, kind);
        TermUpdateSetDecrementProcessedDocumentCount(s.s, kind);
    }
    uint64_t counts[kTermUpdateSetCounters];
    TermUpdateSetGetLiveAndScanCounts(s.s, counts);
    for (int slot = 0; slot < int(kTermUpdateSetCounters); ++slot) {
        // No kind maps to these four slots, so they stay 0.
        const bool counted = slot != 4 && slot != 5 && slot != 7 && slot != 8;
        EXPECT_EQ(counts[slot], counted ? 1u : 0u) << slot;
    }
    TermUpdateSetClearLiveAndScanCounts(s.s);
    TermUpdateSetGetLiveAndScanCounts(s.s, counts);
    EXPECT_EQ(std::count(counts, counts + kTermUpdateSetCounters, 0u),
              long(kTermUpdateSetCounters));
    // Inverting a document counts it too.
    pt::Tokenizer t;
    // Kind 7 maps to slot 9, which is the one read back below.
    ASSERT_EQ(add(s, t, 1, pt::str("x"), 0, {}, 7), 0);
    TermUpdateSetGetLiveAndScanCounts(s.s, counts);
    EXPECT_EQ(counts[9], 1u);
    EXPECT_EQ(s->documentCount, 1u);
}

TEST(TermUpdateSet, LifeStatisticsAndWalks) {
    // The count covers the sets of the whole process, so the checks are relative to its value at
    // the start.
    const int64_t before = gTermUpdateSetCount.load();
    TermUpdateSetStats stats;
    {
        pt::Set s;
        EXPECT_EQ(gTermUpdateSetCount.load(), before + 1);
        // Retaining adds a reference and not a set, so the count stays the same, and after the
        // release s still holds the set.
        TermUpdateSetRef extra = TermUpdateSetRetain(s.s);
        TermUpdateSetRelease(extra);
        EXPECT_EQ(gTermUpdateSetCount.load(), before + 1);
        pt::Tokenizer t;
        ASSERT_EQ(add(s, t, 1, pt::str("zeta alpha mu alpha")), 0);
        TermUpdateSetGetStats(s.s, &stats);
        EXPECT_GT(stats.termBytesUsed, kTermUpdateSetFixedBytes);
        EXPECT_GE(stats.termBytesReserved, stats.termBytesUsed);
        // One unit of 12 bytes, the one counted from the start: with a single document each term's
        // posting lives in its entry, however many terms there are.
        EXPECT_EQ(stats.postingBytesUsed, 12u);
        EXPECT_EQ(stats.postingBytesReserved, uint64_t(kPostingBaseInitialUnits) * 12);
        EXPECT_GE(stats.postingBytesAllSets, stats.postingBytesReserved);
        EXPECT_EQ(stats.hasPositions, 1);
        EXPECT_GT(stats.positionBytesUsed, 0u);
        EXPECT_EQ(stats.setCount, uint64_t(before + 1));
        // The sorted walk gives ascending stored bytes; the iteration sees every term once.
        std::vector<TermTrieData *> items(TermUpdateSetTermCount(s.s));
        // The call is given no length, so the array must already have room for every term.
        _TermUpdateSetGetItems(s.s, items.data());
        std::vector<std::string> sorted;
        for (TermTrieData *d : items)
            sorted.emplace_back(reinterpret_cast<const char *>(TermTrieDataTerm(d)), d->termLen);
        // std::string compares chars as unsigned bytes, which makes this the order of the stored
        // bytes.
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
        std::vector<std::string> seen;
        // The callback captures nothing, so it converts to a plain function pointer; the vector
        // reaches it through the context argument.
        TermUpdateSetIterate(
            s.s,
            [](uint32_t n, const uint8_t *b, TermUpdate *, uint32_t, void *c) {
                static_cast<std::vector<std::string> *>(c)->emplace_back(
                    reinterpret_cast<const char *>(b), n);
            },
            &seen, false);
        // The iteration's own order is not relied on. Both sides are vectors, so a term visited
        // twice would still show as a difference.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, sorted);
    }
    EXPECT_EQ(gTermUpdateSetCount.load(), before);
    // A null set is accepted: the figures of a single set come back as 0, while setCount still
    // reports the sets alive in the process.
    TermUpdateSetGetStats(nullptr, &stats);
    EXPECT_EQ(stats.termBytesUsed, 0u);
    EXPECT_EQ(stats.hasPositions, 0);
    EXPECT_EQ(stats.setCount, uint64_t(before));
}

TEST(Inversion, TermFormTable) {
    const Obj seven = pt::num(7), eight = pt::num(8), when = pt::date(700000000.0);
    const std::string v7 = flat(seven), v8 = flat(eight), vd = flat(when);
    struct Case {
        const char *what;
        // The low bits are the field id, the top bits are switches. In the cases below, bit 28
        // with field 0 stores the text whole and bare, bit 29 drops the any-field copies of a
        // message string, bit 30 leaves only the any-field term and bit 31 only the field's own
        // terms.
        uint32_t key;
        Obj value;
        std::vector<std::string> terms;
    };
    // The first byte of a field's term tells the kind of value: 1 string, 2 number, 3 date, 4
    // number in a list. The field id follows as a varint: 300 = 2 * 128 + 44 gives AC 02. For
    // numbers and dates, id 1 in that place makes the any-field term. Strings from a list of two
    // carry one more ending, so red in field 5 becomes 01 05 red 01 03.
    const Case cases[] = {
        {"string of two words, field 5",
         5,
         pt::str("hello world"),
         {bytes({1, 5}) + "hello", bytes({1, 5}) + "world", "hello" + kAny, "world" + kAny,
          "h" + kAnyPrefix, "he" + kAnyPrefix, "w" + kAnyPrefix, "wo" + kAnyPrefix}},
        {"number in a list of two",
         6,
         pt::list_dict({{"a", seven}, {"b", eight}}),
         {bytes({4, 6}) + v7, bytes({4, 6}) + v8, bytes({4, 1}) + v7, bytes({4, 1}) + v8}},
        {"number alone in a list", 6, pt::list_dict({{"a", seven}}), {bytes({4, 6}) + v7}},
        {"plain number", 6, seven, {bytes({2, 6}) + v7, bytes({2, 1}) + v7}},
        {"date", 7, when, {bytes({3, 7}) + vd, bytes({3, 1}) + vd}},
        {"date with bit 30", 7 | 0x40000000, when, {bytes({3, 1}) + vd}},
        {"string with bit 31",
         5 | 0x80000000,
         pt::str("hi there"),
         {bytes({1, 5}) + "hi", bytes({1, 5}) + "there"}},
        {"field 3 prefix terms",
         3,
         pt::str("ab"),
         {bytes({1, 3}) + "ab", "ab" + kAny, "a" + kAnyPrefix, "ab" + kAnyPrefix,
          "a" + bytes({1, 5}), "ab" + bytes({1, 5})}},
        {"field 9 whole", 9, pt::str("a b c"), {bytes({1, 9}) + "a b c"}},
        {"bit 28, field 0", 0x10000000, pt::str("whole text"), {"whole text"}},
        {"bit 28, field 0, empty", 0x10000000, pt::str(""), {}},
        {"empty string", 4, pt::str(""), {bytes({1, 4}), kAny}},
        {"field id of two bytes",
         300,
         pt::str("q"),
         {bytes({1, 0xAC, 0x02}) + "q", "q" + kAny, "q" + kAnyPrefix}},
        {"string list of two",
         5,
         pt::list_dict({{"en", pt::str("red")}, {"fr", pt::str("ox")}}),
         {bytes({1, 5}) + "red" + bytes({1, 3}), "red" + kAny + bytes({3}),
          "r" + kAnyPrefix + bytes({3}), "re" + kAnyPrefix + bytes({3}),
          bytes({1, 5}) + "ox" + bytes({1, 3}), "ox" + kAny + bytes({3}),
          "o" + kAnyPrefix + bytes({3}), "ox" + kAnyPrefix + bytes({3})}},
        {"array, messages without any-field copy",
         12 | 0x20000000,
         pt::array({pt::str("message:%3Cx"), pt::str("ok")}),
         {bytes({1, 12}) + "message", bytes({1, 12}) + "3", bytes({1, 12}) + "Cx",
          bytes({1, 12}) + "ok", "ok" + kAny, "o" + kAnyPrefix, "ok" + kAnyPrefix}},
        {"array under field 0", 0, pt::array({pt::str("x")}), {}},
    };
    pt::Tokenizer t;
    kitest::QuietLog quiet;
    for (const Case &c : cases) {
        // A fresh set for each case, because the comparison covers all terms and would fail on
        // those of the case before. The tokenizer is reused.
        pt::Set s;
        ASSERT_EQ(add(s, t, 1, pt::fields({{c.key, c.value}})), 0) << c.what;
        EXPECT_EQ(as_set(s.terms()), as_set(c.terms)) << c.what;
        for (const std::string &term : c.terms)
            EXPECT_EQ(s.postings(term), (Postings{{1, 1, false}})) << c.what;
    }
}

TEST(Inversion, FullPropertiesAddTheWholeString) {
    pt::Tokenizer t;
    pt::Set s;
    // Switched on before the document is added, as it changes which terms inversion makes: the
    // string also goes in unsplit, behind 01 02 and the field id.
    TermUpdateSetIndexFullProperties(s.s);
    ASSERT_EQ(add(s, t, 1, pt::fields({{5, pt::str("big cat")}})), 0);
    EXPECT_NE(s.find(bytes({1, 2, 5}) + "big cat"), nullptr);
    pt::Set e;
    TermUpdateSetIndexFullProperties(e.s);
    ASSERT_EQ(add(e, t, 1, pt::fields({{5, pt::str("")}})), 0);
    // For an empty string the term is just the three leading bytes, so an empty value can be
    // looked up too.
    EXPECT_NE(e.find(bytes({1, 2, 5})), nullptr);
}

TEST(Inversion, TextContentPositionsAndPrefixTerms) {
    pt::Tokenizer t;
    pt::Set s;
    // Words of field 0 are stored bare, without field bytes. Prefixes end in 01 and the form of
    // fox's without its apostrophe ends in 01 02, which keeps both apart from real words of the
    // text.
    ASSERT_EQ(add(s, t, 4, pt::fields({{0, pt::str("melon banana melon fox's")}})), 0);
    EXPECT_EQ(as_set(s.terms()), as_set({"melon", "banana", "fox's", "foxs" + bytes({1, 2}),
                                         "m" + bytes({1}), "me" + bytes({1}), "b" + bytes({1}),
                                         "ba" + bytes({1}), "f" + bytes({1}), "fo" + bytes({1})}));
    // One posting for the repeated word, with both positions.
    EXPECT_EQ(s.postings("melon"), (Postings{{4, 2, false}}));
    // Both melons give this prefix, yet its count is 1: prefixes count once per document, words
    // once per occurrence.
    EXPECT_EQ(s.postings("m" + bytes({1})), (Postings{{4, 1, false}}));
    const TermUpdate &melon = *TermUpdateOf(s.find("melon"));
    // Asserted first because the id is used below to reach the term's position node, and 0 would
    // mean that there is none.
    ASSERT_NE(melon.rel.termId, 0u);
    std::vector<uint8_t> blob;
    CIPositionNodeDocumentBytes(&s->positions, PositionInfoNode(&s->positions, melon.rel.termId), 4,
                                &blob);
    EXPECT_EQ(blob, (std::vector<uint8_t>{4, 3, 2, 0}));
    // The derived token has no positions and never enters the token cache.
    EXPECT_EQ(TermUpdateOf(s.find("foxs" + bytes({1, 2})))->rel.termId, 0u);
    for (const TokenCacheSlot &slot : s->tokenCache->slots) {
        // Slots with stamp 0 are passed over, so their characters and length are not read.
        if (slot.stamp) {
            EXPECT_NE(pt::utf8(slot.chars, slot.length), "foxs");
        }
    }
    EXPECT_EQ(TermUpdateSetGetLastContentDocID(s.s), 4u);
    // A second document through the token cache: positions count on, prefix terms once.
    ASSERT_EQ(add(s, t, 6, pt::str("banana banana melon")), 0);
    // A bare string is inverted as text content, like field 0 of a dictionary, so document 6 joins
    // the terms of document 4.
    EXPECT_EQ(s.postings("banana"), (Postings{{6, 2, false}, {4, 1, false}}));
    EXPECT_EQ(s.postings("b" + bytes({1})), (Postings{{6, 1, false}, {4, 1, false}}));
    EXPECT_EQ(s.postings("me" + bytes({1})), (Postings{{6, 1, false}, {4, 1, false}}));
    // Document 6 comes back as 9: every term it still holds takes its posting over.
    ASSERT_EQ(add(s, t, 9, pt::str("melon"), 6), 0);
    EXPECT_EQ(s.postings("melon"), (Postings{{9, 1, false}, {4, 2, false}}));
    // The new text has no banana, so the posting of document 6 stays there: only terms that are
    // met again are taken over.
    EXPECT_EQ(s.postings("banana"), (Postings{{6, 2, false}, {4, 1, false}}));
}

TEST(Inversion, TextStopsAfterTooManyNewWords) {
    // Consonant-only words are never compounds; each is new.
    const std::string letters = "bcdfghjklmnpqrstvwxz";
    // Writes i in base 20 after a q, lowest digit first, so different numbers give different
    // words: 1 becomes qc and 20 becomes qbc.
    auto word = [&](uint32_t i) {
        std::string w = "q";
        do {
            w += letters[i % 20];
            i /= 20;
        } while (i);
        return w;
    };
    std::string text;
    // Twenty words more than the limit, so that the stop falls inside the text and not at its end.
    const uint32_t total = kMaxNewTermsPerText + 20;
    for (uint32_t i = 1; i <= total; ++i) text += word(i) + ' ';
    pt::Tokenizer t;
    // Built with 0, the set makes no prefix terms; otherwise the exact term count at the end would
    // not hold.
    pt::Set s(uint32_t(0));
    ASSERT_EQ(add(s, t, 1, pt::str(text)), 0);
    // The word that goes over the limit is still stored, and the text stops behind it. Stopping
    // early is no error: add returned 0.
    EXPECT_NE(s.find(word(kMaxNewTermsPerText + 1)), nullptr);
    EXPECT_EQ(s.find(word(kMaxNewTermsPerText + 2)), nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(s.s), kMaxNewTermsPerText + 1);
}

TEST(Inversion, ChangedDocumentsGetUpdatePostingsAndAnyFieldTermsOnce) {
    pt::Tokenizer t;
    pt::Set s;
    const std::vector<uint64_t> newParents{8, 2}, oldParents{7, 2};
    // The first dictionary holds what was added and the second what was removed; the two parent
    // lists work the same way. The result counts added any-field terms, so those of beta are not
    // in it.
    const int added = TermUpdateSetUpdateDocumentInfo(
        s.s, t.t, 1000,
        pt::fields({{5, pt::str("alpha alpha")}, {6, pt::str("alpha")}}).as<TSDictionaryRef>(),
        pt::fields({{5, pt::str("beta")}}).as<TSDictionaryRef>(), 3, newParents.data(), 2,
        oldParents.data(), 2);
    // alpha 01 01, a 01 04, al 01 04, each once although met three times.
    EXPECT_EQ(added, 3);
    // Update postings carry no occurrence count: alpha stands twice in field 5 and still gives one
    // added posting.
    EXPECT_EQ(s.postings(bytes({1, 5}) + "alpha"), (Postings{{1000, kUpdatePostingAdded, true}}));
    EXPECT_EQ(s.postings(bytes({1, 6}) + "alpha"), (Postings{{1000, kUpdatePostingAdded, true}}));
    EXPECT_EQ(s.postings(bytes({1, 5}) + "beta"), (Postings{{1000, kUpdatePostingRemoved, true}}));
    EXPECT_EQ(s.postings("alpha" + kAny), (Postings{{1000, kUpdatePostingAdded, true}}));
    EXPECT_EQ(s.postings("al" + kAnyPrefix), (Postings{{1000, kUpdatePostingAdded, true}}));
    EXPECT_EQ(s.postings("beta" + kAny), (Postings{{1000, kUpdatePostingRemoved, true}}));
    EXPECT_EQ(s.postings("b" + kAnyPrefix), (Postings{{1000, kUpdatePostingRemoved, true}}));
    // The document moved from 7 to 8.
    CIUpdateDirectory_t *root = TermUpdateSetDirectoryTreeRoot(s.s);
    CIUpdateDirectory_t *eight = getDirectory(root, 0, newParents.data(), false);
    CIUpdateDirectory_t *sevenNode = getDirectory(root, 0, oldParents.data(), false);
    ASSERT_TRUE(eight && sevenNode);
    // Read through upd, since a changed document leaves the update form in directories as it does
    // in terms.
    EXPECT_EQ(eight->lastPosting.upd.type, kUpdatePostingAdded);
    EXPECT_EQ(sevenNode->lastPosting.upd.type, kUpdatePostingRemoved);
    // A changed document's text is not put among new documents' positions.
    kitest::QuietLog quiet;
    (void)TermUpdateSetUpdateDocumentInfo(s.s, t.t, 1001,
                                          pt::fields({{0, pt::str("words")}}).as<TSDictionaryRef>(),
                                          nullptr, 3, nullptr, 0, nullptr, 0);
    EXPECT_EQ(s.find("words"), nullptr);
}

TEST(Inversion, ParentsAreRecordedOrRefused) {
    pt::Tokenizer t;
    pt::Set s;
    ASSERT_EQ(add(s, t, 3, pt::fields({{5, pt::str("x")}}), 0, {7, 2}), 0);
    CIUpdateDirectory_t *root = TermUpdateSetDirectoryTreeRoot(s.s);
    const uint64_t seven = 7;
    // Node 7 is reached from the root with this one id; the 2 recorded after it is not needed.
    CIUpdateDirectory_t *node = getDirectory(root, 0, &seven, false);
    ASSERT_NE(node, nullptr);
    // A new document leaves the relative form, so its id is read through rel.
    EXPECT_EQ(node->lastPosting.rel.docId, 3u);
    kitest::QuietLog quiet;
    // A parent id of 0 is refused, but the terms stay in the set. A caller must not take this
    // error to mean that nothing was added.
    EXPECT_EQ(add(s, t, 4, pt::fields({{5, pt::str("y")}}), 0, {0, 2}), ki::kErrInvalid);
    // The document's terms are still there.
    EXPECT_EQ(s.postings(bytes({1, 5}) + "y"), (Postings{{4, 1, false}}));
}

TEST(Inversion, StrHash) {
    struct Case {
        std::string bytes;
        uint32_t seed, hash;
    };
    // The length is given because the zero bytes would otherwise end the string after w. These are
    // the bytes of word in UTF-16, low byte first.
    const std::string word16("w\0o\0r\0d\0", 8);
    std::string thirteen;
    for (int i = 0; i < 13; ++i) thirteen += char(i);
    // The results are literals, so a changed hash shows here even if all its callers still agree
    // with each other. The lengths are 0, 1, 4, 5, 8 and 13 bytes; hello and word16 come with two
    // seeds each, which must give different hashes.
    const Case cases[] = {
        {"", 0, 0xb833fa2b},      {"a", 0, 0x56ca0633},      {"abcd", 0, 0x618ef088},
        {"hello", 0, 0xb1ec6767}, {"hello", 2, 0x057a13f3},  {word16, 0, 0x412144f9},
        {word16, 2, 0x8bc84e12},  {thirteen, 7, 0x1773a76c},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strHash(c.bytes.size(), c.bytes.data(), c.seed), c.hash) << c.bytes.size();
}

}  // namespace
