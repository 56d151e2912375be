// Value-set trie: single-key operations against a model, widening, bursts, removal, walks,
// copies and the sorted bulk insertion with its collector.
#include "common/valuesets/KIValueSet.h"
#include "common/valuesets/KIValueSetInternals.h"
#include "common/valuesets/KIValueSetSerialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

using namespace ki::vs;

namespace {

// Owns one set for the length of a test. The arrow reaches the raw fields for checks of the inner
// shape, while get() serves the free functions. ASSERT_TRUE does not work in a constructor, so a
// failed init is only recorded.
struct Set64 {
    KIValueSet64 s;
    Set64() { EXPECT_TRUE(KIValueSetInit(&s, nullptr)); }
    ~Set64() { KIValueSetDestroy(&s); }
    KIValueSet64 *operator->() { return &s; }
    KIValueSet64 *get() { return &s; }
};

// Collects the keys through the callback interface. The lambda captures nothing, so it can pass as
// a plain function pointer, and the output vector travels through ctx. It returns false to go on;
// true would cut bitmap leaves short.
std::vector<uint64_t> walk(const KIValueSet64 *s, size_t batch = 1024) {
    std::vector<uint64_t> out;
    KIValueSetIterate<uint64_t>(
        s,
        [](const uint64_t *v, size_t n, void *ctx) {
            auto *o = static_cast<std::vector<uint64_t> *>(ctx);
            o->insert(o->end(), v, v + n);
            return false;
        },
        &out, batch);
    return out;
}

// Collects the keys by pulling batches instead. Only the n keys that Next reports are copied, and
// the loop ends on 0, not on a short batch. batch has to be at least 1, or there is no room for a
// key.
std::vector<uint64_t> iterate(const KIValueSet64 *s, size_t batch) {
    std::vector<uint64_t> out(batch);
    std::vector<uint64_t> all;
    KIValueSetIterator<uint64_t> it(s);
    while (size_t n = it.Next(out.data(), batch))
        all.insert(all.end(), out.begin(), out.begin() + n);
    return all;
}

void expect_same(const KIValueSet64 *s, const std::set<uint64_t> &model) {
    std::vector<uint64_t> want(model.begin(), model.end());
    EXPECT_EQ(walk(s), want);
    // Seven is small enough that batches end inside leaves, so the iterator has to resume where it
    // left off.
    EXPECT_EQ(iterate(s, 7), want);
    // ASSERT_TRUE leaves only this helper: after a missing key the structural check is skipped and
    // the calling test goes on.
    for (uint64_t k : model) ASSERT_TRUE(KIValueSetContains(s, k)) << k;
    EXPECT_TRUE(KIValueSetCheck(s));
}

}  // namespace

TEST(ValueSet, FirstInsertionSetsPrefixAndDepth) {
    Set64 s;
    EXPECT_TRUE(s->empty);
    EXPECT_TRUE(KIValueSetInsert<uint64_t>(s.get(), 0x123456789ull));
    // A level decodes one 4-bit group, so depth 12 means 48 shared bits and a top level at shift
    // 60 - 4 * 12 = 12. The prefix is the key with its low 16 bits cleared.
    EXPECT_EQ(s->sharedDepth, 12u);
    EXPECT_EQ(s->prefix, 0x123450000ull);
    // 0x123456789 >> 12 is 0x123456, whose low four bits pick slot 6. The remaining 12 bits,
    // 0x789, are left to the bitmap leaf.
    SlotWord first = s->top.children[(0x123456789ull >> 12) & 15];
    ASSERT_TRUE(first != 0 && !slot_is_level(first));
    EXPECT_EQ(slot_leaf<uint64_t>(first)->Kind(), LeafKind::Bitmap);
    EXPECT_FALSE(KIValueSetInsert<uint64_t>(s.get(), 0x123456789ull));
    EXPECT_FALSE(KIValueSetContains<uint64_t>(s.get(), 0x123456788ull));

    KIValueSet32 t;
    ASSERT_TRUE(KIValueSetInit(&t, nullptr));
    EXPECT_TRUE(KIValueSetInsert<uint32_t>(&t, 0xABCDEFu));
    EXPECT_EQ(t.sharedDepth, 4u);
    EXPECT_TRUE(KIValueSetContains<uint32_t>(&t, 0xABCDEFu));
    // The first group of 0xABCDEF is 0 in 32 bits and here it is 15, so no prefix group can stay
    // shared and the older key must survive a full widening.
    EXPECT_TRUE(KIValueSetInsert<uint32_t>(&t, 0xFFFFFFFFu));
    EXPECT_TRUE(KIValueSetInsert<uint32_t>(&t, 0u));
    EXPECT_TRUE(KIValueSetContains<uint32_t>(&t, 0xFFFFFFFFu));
    EXPECT_TRUE(KIValueSetContains<uint32_t>(&t, 0u));
    EXPECT_TRUE(KIValueSetCheck(&t));
    KIValueSetDestroy(&t);
}

TEST(ValueSet, WideningAndRunLeafShapes) {
    Set64 s;
    KIValueSetInsert<uint64_t>(s.get(), 0);
    // Bit 20 lies above the 16 bits of the first window, so the set has to widen until its top
    // level is at shift 60 - 4 * 10 = 20. Key 0 then falls under slot 0 and this key under slot 1.
    KIValueSetInsert<uint64_t>(s.get(), 1ull << 20);
    EXPECT_EQ(s->sharedDepth, 10u);  // the top level now decodes the group at shift 20
    EXPECT_EQ(s->chain.used, 2u);    // one comb level per group given up
    // These keys extend the run that starts at 1 << 20. A run costs a start and a length entry
    // whatever its size, so 1000 keys still take two entries.
    for (uint64_t k = (1ull << 20) + 1; k < (1ull << 20) + 1000; ++k)
        EXPECT_TRUE(KIValueSetInsert<uint64_t>(s.get(), k));
    // Slot 1 of the top level (shift 20) holds a 32-bit run leaf with one run: two entries.
    SlotWord w = s->top.children[1];
    ASSERT_TRUE(w != 0 && !slot_is_level(w));
    EXPECT_EQ(slot_leaf<uint64_t>(w)->Kind(), LeafKind::Rle32);
    EXPECT_EQ(slot_leaf<uint64_t>(w)->GetRawCount(), 2u);
    // A key differing in the first group widens all the way.
    KIValueSetInsert<uint64_t>(s.get(), ~0ull);
    EXPECT_EQ(s->sharedDepth, 0u);
    EXPECT_EQ(s->chain.used, 12u);
    KIValueSetInsert<uint64_t>(s.get(), 1ull << 62);  // anywhere now, without widening
    EXPECT_EQ(s->chain.used, 12u);
    std::set<uint64_t> model{0, ~0ull, 1ull << 62};
    for (uint64_t k = 1ull << 20; k < (1ull << 20) + 1000; ++k) model.insert(k);
    expect_same(s.get(), model);
}

TEST(ValueSet, RandomOperationsMatchModel) {
    std::mt19937_64 rng(7);
    // Key shapes: dense windows, scattered, and mixed widths, to reach bursts and splits.
    const uint64_t spans[] = {1ull << 12, 1ull << 18, 1ull << 30, ~0ull};
    for (uint64_t span : spans) {
        Set64 s;
        std::set<uint64_t> model;
        for (int i = 0; i < 20000; ++i) {
            // A span of 2^64 does not fit the type, so ~0 stands for it and the draw is used as it
            // comes.
            uint64_t k = span == ~0ull ? rng() : rng() % span;
            if (rng() % 4 == 0) {
                ASSERT_EQ(KIValueSetRemove(s.get(), k), model.erase(k) == 1) << k;
            } else {
                ASSERT_EQ(KIValueSetInsert(s.get(), k), model.insert(k).second) << k;
            }
        }
        expect_same(s.get(), model);
        // expect_same looks up only keys that are in the model; these draws also ask for absent
        // ones.
        for (int i = 0; i < 2000; ++i) {
            uint64_t k = span == ~0ull ? rng() : rng() % span;
            ASSERT_EQ(KIValueSetContains<uint64_t>(s.get(), k), model.count(k) == 1);
        }
    }
}

TEST(ValueSet, SplittingARunInAFullLeafBurstsIt) {
    Set64 s;
    // With key 0 in place, the keys from 1 << 16 widen the set by one group, so they gather in a
    // single leaf under slot 1.
    KIValueSetInsert<uint64_t>(s.get(), 0);
    // Keys under slot 1 at shift 16: 30 runs of five plus one single = 61 entries.
    std::set<uint64_t> model{0};
    const uint64_t base = 1ull << 16;
    for (uint64_t r = 0; r < 30; ++r)
        for (uint64_t j = 0; j < 5; ++j) model.insert(base + r * 100 + j);
    model.insert(base + 5000);
    for (uint64_t k : model) KIValueSetInsert(s.get(), k);
    SlotWord w = s->top.children[1];
    ASSERT_FALSE(slot_is_level(w));
    ASSERT_EQ(slot_leaf<uint64_t>(w)->GetRawCount(), 61u);
    // Run 2 holds base + 200 to base + 204. Without 202 it falls into 200-201 and 203-204, so the
    // leaf would need 63 entries in place of 61. A removal can therefore burst a leaf just as an
    // insertion can.
    EXPECT_TRUE(KIValueSetRemove<uint64_t>(s.get(), base + 202));
    model.erase(base + 202);
    EXPECT_TRUE(slot_is_level(s->top.children[1]));
    expect_same(s.get(), model);
}

// A leaf holding runs of 2^28 keys bursts by moving the runs whole, not key by key. The leaf is
// read from its byte form: a 64-bit run leaf at shift 32 with 4 runs and 52 single keys.
TEST(ValueSet, BurstingLongRunsKeepsThemWhole) {
    // The last byte is the entry count, 4 * 2 + 52 = 60, and has to follow any change to the two
    // loops below.
    std::vector<uint8_t> b = {0x00, 0x07, 0x00, 0x08, 0x00, 0x08, 60};
    auto put = [&](uint64_t e) {
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(e >> (8 * i)));
    };
    const uint64_t kRun = 1ull << 28;
    // Run r starts at r * 2^29 and is 2^28 long, so an equal gap follows it. The last run ends
    // below 7 * 2^28, under the first single key at 2^31, which keeps the entries ascending. The
    // second entry of a run carries the length minus one with the top bit set.
    for (uint64_t r = 0; r < 4; ++r) {
        put(r << 29);
        put((1ull << 63) | (kRun - 1));
    }
    std::set<uint64_t> singles;
    for (uint64_t i = 0; i < 52; ++i) singles.insert((1ull << 31) + i * 1000);
    for (uint64_t k : singles) put(k);
    b.insert(b.end(), {0, 0});
    Set64 s;
    ASSERT_EQ(KIValueSetReadMemory(s.get(), b.data(), b.size(), nullptr), 0);
    // Steps of 7 keep these keys apart, so they would add 30 entries to the 60 already there,
    // which forces the burst.
    for (uint64_t k = 0; k < 30; ++k) {
        singles.insert((1ull << 31) + 52000 + k * 7);
        EXPECT_TRUE(KIValueSetInsert<uint64_t>(s.get(), (1ull << 31) + 52000 + k * 7));
    }
    EXPECT_TRUE(slot_is_level(s->top.children[0]));
    EXPECT_TRUE(KIValueSetCheck(s.get()));
    // The runs hold 2^30 keys together, too many for a model set. They are probed at the first,
    // last and a middle key, and at the first key past the end, which lies in the gap.
    for (uint64_t r = 0; r < 4; ++r) {
        EXPECT_TRUE(KIValueSetContains<uint64_t>(s.get(), r << 29));
        EXPECT_TRUE(KIValueSetContains<uint64_t>(s.get(), (r << 29) + kRun - 1));
        EXPECT_TRUE(KIValueSetContains<uint64_t>(s.get(), (r << 29) + kRun / 2 + 12345));
        EXPECT_FALSE(KIValueSetContains<uint64_t>(s.get(), (r << 29) + kRun));
    }
    for (uint64_t k : singles) EXPECT_TRUE(KIValueSetContains(s.get(), k));
    EXPECT_FALSE(KIValueSetContains<uint64_t>(s.get(), (1ull << 31) + 1));
    // The walk starts with the first run, in order.
    KIValueSetIterator<uint64_t> it(s.get());
    uint64_t first[3];
    ASSERT_EQ(it.Next(first, 3), 3u);
    EXPECT_EQ(first[2], 2u);
}

TEST(ValueSet, RemovingEverythingLeavesAnEmptySet) {
    Set64 s;
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 300; ++k) keys.push_back(k * 977 + (k % 3) * (1ull << 40));
    for (uint64_t k : keys) KIValueSetInsert(s.get(), k);
    for (uint64_t k : keys) EXPECT_TRUE(KIValueSetRemove(s.get(), k));
    EXPECT_FALSE(KIValueSetRemove<uint64_t>(s.get(), keys[0]));
    // The field only tells that nothing was inserted since init or clear, so removals leave it
    // false. Whether keys remain is answered by KIValueSetIsEmpty.
    EXPECT_FALSE(s->empty);
    EXPECT_TRUE(KIValueSetIsEmpty(s.get()));
    EXPECT_TRUE(walk(s.get()).empty());
    EXPECT_TRUE(iterate(s.get(), 3).empty());
    for (uint64_t k : keys) EXPECT_FALSE(KIValueSetContains(s.get(), k));
    KIValueSetClear(s.get());
    EXPECT_TRUE(s->empty);
    // Clearing also gives up the widened window, so the next insertion chooses its prefix afresh.
    EXPECT_EQ(s->sharedDepth, 0u);
    EXPECT_TRUE(KIValueSetInsert<uint64_t>(s.get(), 42));
    expect_same(s.get(), {42});
}

TEST(ValueSet, WalkStopsOnlyTheCurrentBitmapLeaf) {
    Set64 s;
    std::set<uint64_t> model;
    for (uint64_t k = 0; k < 100; ++k) model.insert(k);                          // bitmap leaf
    for (uint64_t k = 1ull << 20; k < (1ull << 20) + 100; ++k) model.insert(k);  // run leaf
    for (uint64_t k : model) KIValueSetInsert(s.get(), k);
    std::vector<uint64_t> got;
    KIValueSetIterate<uint64_t>(
        s.get(),
        [](const uint64_t *v, size_t n, void *ctx) {
            auto *o = static_cast<std::vector<uint64_t> *>(ctx);
            o->insert(o->end(), v, v + n);
            // True ends the bitmap leaf after its first batch of 10, but neither the run leaf nor
            // the walk: 10 + 100 = 110 values. A callback that wants to stop for good needs a flag
            // of its own.
            return true;
        },
        &got, 10);
    // First batch of the bitmap, then every value of the run leaf.
    ASSERT_EQ(got.size(), 110u);
    EXPECT_EQ(got[9], 9u);
    EXPECT_EQ(got[10], 1ull << 20);
    EXPECT_EQ(got.back(), (1ull << 20) + 99);
}

TEST(ValueSet, IteratorCrossesLevelsInOrder) {
    Set64 s;
    // The higher key goes in first, so 0 forces a widening and the two land in slots 15 and 0.
    // With a batch of 1 the iterator pauses after 0 and must then cross the empty slots between
    // them.
    KIValueSetInsert<uint64_t>(s.get(), 15ull << 16);
    KIValueSetInsert<uint64_t>(s.get(), 0);
    EXPECT_EQ(iterate(s.get(), 1), (std::vector<uint64_t>{0, 15ull << 16}));
    Set64 e;
    EXPECT_TRUE(iterate(e.get(), 4).empty());
}

TEST(ValueSet, CopyIsIndependent) {
    Set64 s;
    std::mt19937_64 rng(3);
    std::set<uint64_t> model;
    for (int i = 0; i < 5000; ++i) {
        uint64_t k = rng() % (1ull << 24);
        KIValueSetInsert(s.get(), k);
        model.insert(k);
    }
    for (int i = 0; i < 500; ++i) {
        uint64_t k = *model.begin() + rng() % 100000;
        if (model.erase(k)) KIValueSetRemove(s.get(), k);
    }
    Set64 c;
    ASSERT_TRUE(KIValueSetCopy(c.get(), s.get()));
    expect_same(c.get(), model);
    // Each side gets one change. The model is not updated, so *model.begin() still names the key
    // just removed from s, which the copy must keep.
    KIValueSetInsert<uint64_t>(c.get(), 1ull << 50);
    KIValueSetRemove(s.get(), *model.begin());
    EXPECT_FALSE(KIValueSetContains<uint64_t>(s.get(), 1ull << 50));
    EXPECT_TRUE(KIValueSetContains(c.get(), *model.begin()));
}

// ---- bulk insertion -----------------------------------------------------------------------

TEST(ValueSetBulk, EmptyInputLeavesSetUntouched) {
    Set64 s;
    // No keys and a null pointer is a valid call: no prefix is chosen and the empty field stays
    // true.
    EXPECT_EQ(_KIValueSetAddSortedValues(s.get(), nullptr, 0, nullptr), 0u);
    EXPECT_TRUE(s->empty);
}

TEST(ValueSetBulk, FirstBulkSetsPrefixAndLongRunIsTwoEntries) {
    Set64 s;
    std::vector<uint64_t> keys;
    // 70000 is 0x11170, so the keys run from 0x7000011170 to 0x70000124F7 and stay within one
    // window of 2^16 keys. The depth is therefore still 12 and the prefix 0x7000010000.
    const uint64_t base = 0x7000000000ull + 70000;
    for (uint64_t k = 0; k < 5000; ++k) keys.push_back(base + k);
    EXPECT_EQ(_KIValueSetAddSortedValues(s.get(), keys.data(), keys.size(), nullptr), 5000u);
    EXPECT_EQ(s->sharedDepth, 12u);
    EXPECT_EQ(s->prefix, base & ~0xFFFFull);
    std::set<uint64_t> model(keys.begin(), keys.end());
    expect_same(s.get(), model);

    Set64 r;
    KIValueSetInsert<uint64_t>(r.get(), 0);
    KIValueSetInsert<uint64_t>(r.get(), 1ull << 20);  // run leaf at shift 20 in slot 1
    std::vector<uint64_t> run;
    // The input begins one past the stored key, so it must extend that run to 5001 keys instead of
    // starting a second one.
    for (uint64_t k = 1; k <= 5000; ++k) run.push_back((1ull << 20) + k);
    EXPECT_EQ(_KIValueSetAddSortedValues(r.get(), run.data(), run.size(), nullptr), 5000u);
    EXPECT_EQ(slot_leaf<uint64_t>(r->top.children[1])->GetRawCount(), 2u);
}

TEST(ValueSetBulk, DuplicatesGoToTheCollector) {
    Set64 s, dup;
    KIValueSetInsert<uint64_t>(s.get(), 3);
    // 3 is stored already and 7 repeats within the input. Only the first 7 counts as added, and
    // the collector keeps one copy of a duplicate however often it comes.
    const uint64_t keys[] = {3, 7, 7, 7};
    EXPECT_EQ(_KIValueSetAddSortedValues(s.get(), keys, 4, dup.get()), 1u);
    EXPECT_EQ(walk(dup.get()), (std::vector<uint64_t>{3, 7}));
    // The same with run-length leaves (keys far from the first window).
    Set64 t, dup2;
    KIValueSetInsert<uint64_t>(t.get(), 0);
    const uint64_t base = 1ull << 40;
    KIValueSetInsert<uint64_t>(t.get(), base + 3);
    const uint64_t far[] = {base + 3, base + 7, base + 7, base + 7, base + 8};
    EXPECT_EQ(_KIValueSetAddSortedValues(t.get(), far, 5, dup2.get()), 2u);
    EXPECT_EQ(walk(dup2.get()), (std::vector<uint64_t>{base + 3, base + 7}));
    expect_same(t.get(), {0, base + 3, base + 7, base + 8});
    // The smallest and largest keys, repeated, across a widening to the full key.
    Set64 x, dup3;
    // 0 and ~0 share no group, so the window gives way in the middle of the input. A run that ends
    // at ~0 has no key after it: last + 1 wraps to 0.
    const uint64_t ends[] = {0, 0, 1, ~0ull - 1, ~0ull, ~0ull};
    EXPECT_EQ(_KIValueSetAddSortedValues(x.get(), ends, 6, dup3.get()), 4u);
    EXPECT_EQ(x->sharedDepth, 0u);
    EXPECT_EQ(walk(dup3.get()), (std::vector<uint64_t>{0, ~0ull}));
    expect_same(x.get(), {0, 1, ~0ull - 1, ~0ull});
    EXPECT_TRUE(KIValueSetRemove<uint64_t>(x.get(), ~0ull));
    expect_same(x.get(), {0, 1, ~0ull - 1});
}

// Bulk insertion must give exactly the set and the duplicates that one-by-one insertion gives,
// also when leaves burst in the middle of the input and across widenings.
TEST(ValueSetBulk, ModelAgainstOneByOne) {
    std::mt19937_64 rng(11);
    // span bounds the drawn keys, with ~0 for any key; runs is how many stretches of 200
    // consecutive keys are mixed in.
    struct Shape {
        uint64_t span;
        int runs;
    };
    const Shape shapes[] = {
        {1ull << 14, 0}, {1ull << 22, 0}, {1ull << 34, 3}, {~0ull, 0}, {1ull << 26, 40}};
    for (const Shape &shape : shapes) {
        for (int round = 0; round < 6; ++round) {
            Set64 bulk, single, dupes;
            std::set<uint64_t> model, wantDupes;
            auto draw = [&] { return shape.span == ~0ull ? rng() : rng() % shape.span; };
            for (int i = 0; i < 300; ++i) {
                uint64_t k = draw();
                KIValueSetInsert(bulk.get(), k);
                KIValueSetInsert(single.get(), k);
                model.insert(k);
            }
            std::vector<uint64_t> in;
            for (int i = 0; i < 3000; ++i) in.push_back(draw());
            for (int r = 0; r < shape.runs; ++r) {
                uint64_t b = draw();
                for (int j = 0; j < 200; ++j) in.push_back(b + j);
            }
            // Copies of keys already in the input guarantee duplicates even in the widest span,
            // where random draws hardly ever meet.
            for (int i = 0; i < 200; ++i) in.push_back(in[rng() % in.size()]);
            std::sort(in.begin(), in.end());
            size_t added = 0;
            // A key is a duplicate when the model has it, whether from the 300 starting keys or
            // from earlier in the input. wantDupes is a set, so a third copy changes nothing.
            for (uint64_t k : in) {
                if (model.insert(k).second)
                    ++added;
                else
                    wantDupes.insert(k);
                KIValueSetInsert(single.get(), k);
            }
            ASSERT_EQ(_KIValueSetAddSortedValues(bulk.get(), in.data(), in.size(), dupes.get()),
                      added);
            expect_same(bulk.get(), model);
            expect_same(dupes.get(), wantDupes);
            EXPECT_EQ(walk(single.get()), walk(bulk.get()));
        }
    }
}

TEST(ValueSetBulk, UnsortedInputIsStillInsertedCorrectly) {
    std::mt19937_64 rng(5);
    Set64 s;
    std::set<uint64_t> model;
    std::vector<uint64_t> in;
    for (int i = 0; i < 4000; ++i) in.push_back(rng() % (1ull << 28));
    size_t added = 0;
    // Here second is true at the first sight of a key, so added counts distinct keys, which the
    // return value must match although the input does not ascend.
    for (uint64_t k : in) added += model.insert(k).second;
    EXPECT_EQ(_KIValueSetAddSortedValues(s.get(), in.data(), in.size(), nullptr), added);
    expect_same(s.get(), model);
}

// Single inserts, removals (which split runs) and bulk merges interleaved on one set, with every
// invariant checked after each step: bulk merges then meet leaves of any shape.
TEST(ValueSetBulk, InterleavedWithRemovalsKeepsInvariants) {
    struct Universe {
        uint64_t base, span;  // span ~0: any key
    };
    // The ranges aim at borders: 0 to 199 fits one bitmap leaf, the ones around 1 << 20 and 1 <<
    // 32 lie across a change in a higher group, and ~0 - 4000 is near the upper end of the keys.
    const Universe universes[] = {{0, 200},
                                  {0, 5000},
                                  {(1ull << 20) - 300, 600},
                                  {~0ull - 4000, 4000},
                                  {1ull << 40, 1ull << 17},
                                  {(1ull << 32) - 2000, 4000},
                                  {0, ~0ull}};
    std::mt19937_64 rng(99);
    for (const Universe &u : universes) {
        for (int round = 0; round < 12; ++round) {
            // dup gathers the duplicates of all bulk steps in a round. Keys later removed from s
            // stay in it, so wantDup is never reduced either.
            Set64 s, dup;
            std::set<uint64_t> model, wantDup;
            auto draw = [&] { return u.span == ~0ull ? rng() : u.base + rng() % u.span; };
            for (int step = 0; step < 60; ++step) {
                // Two of the four values reach default, so about half of the steps are bulk
                // merges.
                switch (rng() % 4) {
                    case 0: {
                        uint64_t k = draw();
                        ASSERT_EQ(KIValueSetInsert(s.get(), k), model.insert(k).second);
                        break;
                    }
                    case 1:
                        for (int i = 0; i < 20 && !model.empty(); ++i) {
                            // Half of the picks take a stored key, since draws from a wide range
                            // would almost never hit one. The model.empty() test in the loop also
                            // keeps the modulo from dividing by zero.
                            uint64_t k =
                                rng() % 2 ? draw()
                                          : *std::next(model.begin(), long(rng() % model.size()));
                            ASSERT_EQ(KIValueSetRemove(s.get(), k), model.erase(k) == 1);
                        }
                        break;
                    default: {
                        std::vector<uint64_t> in;
                        const uint64_t run = draw();
                        for (size_t i = 0, n = rng() % 300; i < n; ++i)
                            in.push_back(rng() % 3 == 0 ? run + i : draw());
                        // Sorting must follow the building of the input: random keys are mixed
                        // into the run, and run + i can wrap, as ~0 - 1 plus 5 gives 3.
                        std::sort(in.begin(), in.end());
                        size_t added = 0;
                        for (uint64_t k : in) {
                            if (model.insert(k).second)
                                ++added;
                            else
                                wantDup.insert(k);
                        }
                        ASSERT_EQ(
                            _KIValueSetAddSortedValues(s.get(), in.data(), in.size(), dup.get()),
                            added);
                    }
                }
                ASSERT_TRUE(KIValueSetCheck(s.get())) << step;
                std::vector<uint64_t> want(model.begin(), model.end());
                // Batch sizes from 1 to 70 vary between checks, so batches end at different places
                // in the leaves.
                ASSERT_EQ(walk(s.get(), 1 + rng() % 70), want);
                ASSERT_EQ(iterate(s.get(), 1 + rng() % 70), want);
                ASSERT_EQ(KIValueSetCount(s.get(), ~0ull), model.size());
                ASSERT_EQ(KIValueSetIsEmpty(s.get()), model.empty());
            }
            EXPECT_EQ(walk(dup.get()), std::vector<uint64_t>(wantDup.begin(), wantDup.end()));
        }
    }
}
