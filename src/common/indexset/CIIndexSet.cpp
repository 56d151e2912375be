// Document-id sets: the array form is a descending gap buffer (front [0, _front), back at the end
// of _data), the bitmap form one bit per id of the window with bit 0 of word 0 the window's end.
// The range operations close the gaps of array operands first; bits beyond the window stay zero.
#include "common/indexset/CIIndexSet.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/KIAlloc.h"
#include "base/KILog.h"

namespace {

// Capacities are this value times a power of two, because _CIIndexSetMakeSpace grows an array by
// doubling.
constexpr uint32_t kInitialCapacity = 16;
// Below this span search_descending stops halving and scans entry by entry.
constexpr uint32_t kLinearScan = 32;

// The lowest k bits set, so mask_low(3) is 7. Shifting a 32-bit value by 32 is undefined in C++,
// hence the separate case for k of 32, which callers reach with (last & 31) + 1.
constexpr uint32_t mask_low(uint32_t k) { return k >= 32 ? 0xFFFFFFFFu : (1u << k) - 1u; }

// Word count of a bitmap over [start, end]. Computed in 64 bits: the full 32-bit window has
// 2^27 words, which 32-bit arithmetic would wrap to 0.
uint32_t bitmap_words(uint32_t start, uint32_t end) {
    // An inverted window has no words; without this test the 64-bit subtraction would wrap.
    if (end < start) return 0;
    // This is the id count, end - start + 1, divided by 32 and rounded up: [0, 31] gives 63 >> 5 =
    // 1 word and [0, 32] gives 64 >> 5 = 2.
    return static_cast<uint32_t>((static_cast<uint64_t>(end) - start + 32) >> 5);
}

// _count doubles as the tag of the form. In a bitmap it is not a number of members, so code that
// does arithmetic on _count or _front has to test the form first.
bool is_bitmap(const __CIIndexSet *s) { return s->_count == kCIIndexSetBitmap; }

// The array form keeps _front <= _count <= _size. Entries from _front up to back_start are the
// gap, whose contents mean nothing.
uint32_t back_length(const __CIIndexSet *s) { return s->_count - s->_front; }
uint32_t back_start(const __CIIndexSet *s) { return s->_size - back_length(s); }
// Maps a logical slot, counted as if there were no gap, to its place in _data. With _size 16,
// _count 5 and _front 3, slot 2 stays at 2 and slot 3 lands at 14. Slot _count maps to _size, one
// past the end.
uint32_t physical(const __CIIndexSet *s, uint32_t i) {
    return i < s->_front ? i : i + (s->_size - s->_count);
}
// i must be below _count; a slot from find_slot has to be checked first, since it may equal
// _count.
uint32_t member_at(const __CIIndexSet *s, uint32_t i) { return s->_data[physical(s, i)]; }

// First index in a descending run whose entry is at or below key (n when none is).
uint32_t search_descending(const uint32_t *a, uint32_t n, uint32_t key) {
    // The answer stays within [lo, hi] throughout: entries before lo are above key, and hi is
    // either n or an entry at or below key. In 90, 70, 50 the key 60 gives 2 and the key 10 gives
    // 3.
    uint32_t lo = 0, hi = n;
    while (hi - lo > kLinearScan) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (a[mid] <= key) {
            hi = mid;
        } else {
            // a[mid] is above key, so it cannot be the answer and is left out.
            lo = mid + 1;
        }
    }
    while (lo < hi && a[lo] > key) ++lo;
    // When the scan runs out, lo equals hi, which is itself the answer.
    return lo;
}

// Logical slot of the first member at or below key, over both segments.
uint32_t find_slot(const __CIIndexSet *s, uint32_t key) {
    // If the lowest front entry is at or below key, the answer lies in the front segment.
    // Otherwise the whole front is above key and the search goes on in the back. The result is a
    // logical slot, equal to _count when every member is above key, and also the place where key
    // would be inserted.
    if (s->_front > 0 && s->_data[s->_front - 1] <= key)
        return search_descending(s->_data, s->_front, key);
    return s->_front + search_descending(s->_data + back_start(s), back_length(s), key);
}

// Joins both segments at the start of _data, leaving the free room at the end. Logical and
// physical slots then agree, which lets callers index _data directly. The entries move before
// _front changes, because back_start and back_length are computed from _front.
void close_gap(__CIIndexSet *s) {
    if (s->_front == s->_count) return;
    memmove(s->_data + s->_front, s->_data + back_start(s), back_length(s) * sizeof(uint32_t));
    s->_front = s->_count;
}

// Logical range [a, b) of the members in [lo, hi] (lo <= hi).
void member_range(const __CIIndexSet *s, uint32_t lo, uint32_t hi, uint32_t *a, uint32_t *b) {
    *a = find_slot(s, hi);
    *b = lo == 0 ? s->_count : find_slot(s, lo - 1);
}

// Bitmap primitives on ids of the window.
bool bit_test(const __CIIndexSet *s, uint32_t id) {
    // Bits count down from the window's end: with _end 100, id 67 is bit 33, that is bit 1 of word
    // 1. An id above _end would wrap the subtraction and one below _start could index past the
    // words, so callers check the window first.
    uint32_t i = s->_end - id;
    return (s->_data[i >> 5] >> (i & 31)) & 1u;
}
// Leaves an already set bit as it is, so adding a member twice is harmless. No member count is
// kept for bitmaps, so nothing else needs updating.
void bit_set(__CIIndexSet *s, uint32_t id) {
    uint32_t i = s->_end - id;
    s->_data[i >> 5] |= 1u << (i & 31);
}
void bit_clear(__CIIndexSet *s, uint32_t id) {
    uint32_t i = s->_end - id;
    s->_data[i >> 5] &= ~(1u << (i & 31));
}

enum class RunOp { kSet, kClear, kFlip };

// Bits outside mask keep their value under all three operations, which is what lets apply_run work
// on partly covered words.
void apply_word(uint32_t &word, uint32_t mask, RunOp op) {
    switch (op) {
        case RunOp::kSet:
            word |= mask;
            break;
        case RunOp::kClear:
            word &= ~mask;
            break;
        case RunOp::kFlip:
            word ^= mask;
            break;
    }
}

// Applies op to the bits of the ids [lo, hi] (inside the window, lo <= hi).
void apply_run(__CIIndexSet *set, uint32_t lo, uint32_t hi, RunOp op) {
    // Higher ids have lower bit indices, so hi gives the first bit and lo the last. With _end 100,
    // the ids 60 to 70 are bits 30 to 40: two bits at the top of word 0 and nine at the bottom of
    // word 1.
    uint32_t *data = set->_data;
    uint32_t first = set->_end - hi, last = set->_end - lo;
    uint32_t startSlot = first >> 5, endSlot = last >> 5;
    // clang-format off
    KI_ASSERT(startSlot <=endSlot);
    KI_ASSERT(startSlot < set->_size);
    // clang-format on
    uint32_t headMask = ~mask_low(first & 31);
    uint32_t tailMask = mask_low((last & 31) + 1);
    // When both ends fall in one word the two masks must be combined. Applying them one after the
    // other would touch bits outside the run, and a flip would undo itself where they overlap.
    if (startSlot == endSlot) {
        apply_word(data[startSlot], headMask & tailMask, op);
        return;
    }
    apply_word(data[startSlot], headMask, op);
    for (uint32_t w = startSlot + 1; w < endSlot; ++w) apply_word(data[w], 0xFFFFFFFFu, op);
    apply_word(data[endSlot], tailMask, op);
}

// Switches the array form to a bitmap over the same window. Every member must lie inside the
// window, as its bit index is not checked here.
void convert_to_bitmap(__CIIndexSet *s) {
    uint32_t words = bitmap_words(s->_start, s->_end);
    // At least one word is requested, since calloc of zero bytes may return null and would look
    // like a failure.
    auto *bits = static_cast<uint32_t *>(calloc(words ? words : 1, sizeof(uint32_t)));
    KI_CHECK_ALLOC(__FILE__, bits, "bits != nullptr", "index set bitmap of %u words", words);
    uint32_t *old = s->_data;
    uint32_t count = s->_count;
    // Members of both segments.
    for (uint32_t i = 0; i < count; ++i) {
        // physical() still needs the array's _size, _front and _count, so the fields are replaced
        // after this loop has finished.
        uint32_t id = old[physical(s, i)];
        uint32_t b = s->_end - id;
        bits[b >> 5] |= 1u << (b & 31);
    }
    free(old);
    s->_data = bits;
    s->_size = words;
    s->_front = 0;
    s->_count = kCIIndexSetBitmap;
}

void log_empty_range(uint32_t lo, uint32_t hi) { kiLogInfo(LOG_CI, "%d start, end:%d", lo, hi); }

// The members of other in [lo, hi], highest first, for the paths that walk them.
template <typename F>
void for_each_member(CIIndexSetRef other, uint32_t lo, uint32_t hi, F &&f) {
    // Used by the bitmap branch alone; array members are read by logical slot, across the gap, so
    // 0 needs no special handling there.
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(other, &e, lo, hi);
    if (is_bitmap(other)) {
        while (uint32_t id = CIIndexSetEnumeratorNext(&e)) f(id);
        // Member 0 ends the enumerator; the walk must still see it.
        if (lo == 0 && other->_start == 0 && bit_test(other, 0)) f(0);
        return;
    }
    // f must not change other, because the slots a and b are computed once before the walk.
    uint32_t a, b;
    member_range(other, lo, hi, &a, &b);
    for (uint32_t i = a; i < b; ++i) f(member_at(other, i));
}

// Combines the words of two bitmaps with the same end over the bits of [lo, hi].
template <typename F>
void combine_words(__CIIndexSet *s, const __CIIndexSet *o, uint32_t lo, uint32_t hi, F &&f) {
    // With equal ends an id has the same bit index in both sets, even if their starts differ, so
    // words can be paired by index. Equal ends are a precondition that callers test.
    uint32_t first = s->_end - hi, last = s->_end - lo;
    uint32_t ws = first >> 5, we = last >> 5;
    for (uint32_t w = ws; w <= we; ++w) {
        // f gets the mask of the bits it may change: full for inner words, cut at the first and
        // last. If the range fits in one word, both cuts apply to it.
        uint32_t mask = 0xFFFFFFFFu;
        if (w == ws) mask &= ~mask_low(first & 31);
        if (w == we) mask &= mask_low((last & 31) + 1);
        s->_data[w] = f(s->_data[w], o->_data[w], mask);
    }
}

// Clips [lo, hi] to both windows; false (logged) when nothing is left.
bool clip_two(CIIndexSetRef set, CIIndexSetRef other, uint32_t *lo, uint32_t *hi) {
    *lo = std::max({*lo, set->_start, other->_start});
    *hi = std::min({*hi, set->_end, other->_end});
    // On success lo and hi have been narrowed in place and are inside both windows, which the bit
    // operations of the callers rely on.
    if (*lo > *hi) {
        log_empty_range(*lo, *hi);
        return false;
    }
    return true;
}

// Keeps the members of the descending run s[0, n) that the descending run o[0, m) also holds,
// packed at the front of s in order; returns how many. A side much shorter than the other is
// looked up by binary search, so that the longer one is skipped over instead of walked; runs of
// like length are merged without branches on the data.
uint32_t intersect_descending(uint32_t *s, uint32_t n, const uint32_t *o, uint32_t m) {
    // A run counts as much shorter when 16 times its length is still below the other's: 10 entries
    // against 161 are looked up, against 160 they are merged. The product is taken in 64 bits so
    // that it cannot wrap.
    constexpr uint64_t kSkipRatio = 16;
    uint32_t w = 0;
    if (uint64_t(n) * kSkipRatio < m) {
        uint32_t j = 0;
        for (uint32_t i = 0; i < n && j < m; ++i) {
            // Keys descend, so each search can start where the last one ended; search_descending
            // returns an offset from there, hence the addition.
            j += search_descending(o + j, m - j, s[i]);
            if (j < m && o[j] == s[i]) s[w++] = s[i];
        }
        return w;
    }
    if (uint64_t(m) * kSkipRatio < n) {
        uint32_t i = 0;
        for (uint32_t j = 0; j < m && i < n; ++j) {
            i += search_descending(s + i, n - i, o[j]);
            // w never passes i, so packing into s does not overwrite an entry still to be read.
            if (i < n && s[i] == o[j]) s[w++] = s[i++];
        }
        return w;
    }
    uint32_t i = 0, j = 0;
    while (i < n && j < m) {
        const uint32_t x = s[i], y = o[j];
        // The entry is written every time but kept only if w then advances; otherwise the next
        // write replaces it. With s = 9, 7, 4 and o = 8, 7, 4, the 9 is written to slot 0,
        // replaced by 7, then 4 follows, and 2 is returned.
        s[w] = x;
        w += x == y;
        // The side with the larger value advances, since the other run has nothing left that could
        // equal it; on a match both do.
        i += x >= y;
        j += y >= x;
    }
    return w;
}

// Drops the array members in the logical range [from, to) of a set whose gap is closed.
void drop_members_after(__CIIndexSet *s, uint32_t from, uint32_t to) {
    if (from == to) return;
    memmove(s->_data + from, s->_data + to, (s->_count - to) * sizeof(uint32_t));
    s->_count -= to - from;
    s->_front = s->_count;
}

// Two bitmaps with the same end: AND over the bits of [lo, hi], the bits outside kept. Words the
// set lacks entirely are skipped without reading the other's.
void intersect_words(__CIIndexSet *s, const __CIIndexSet *o, uint32_t lo, uint32_t hi) {
    const uint32_t first = s->_end - hi, last = s->_end - lo;
    const uint32_t ws = first >> 5, we = last >> 5;
    // The __restrict qualifiers promise that the two word arrays do not overlap, so set and other
    // must be different sets.
    uint32_t *__restrict sw = s->_data;
    const uint32_t *__restrict ow = o->_data;
    const uint32_t head = ~mask_low(first & 31), tail = mask_low((last & 31) + 1);
    if (ws == we) {
        const uint32_t m = head & tail;
        // ORing the inverted mask into the other's word puts ones outside the range, so the AND
        // leaves those bits of the set unchanged.
        sw[ws] &= ~m | ow[ws];
        return;
    }
    sw[ws] &= ~head | ow[ws];
    sw[we] &= ~tail | ow[we];
    uint32_t w = ws + 1;
    // Two words at a time; a pair the set lacks is neither read from the other nor written.
    for (; w + 2 <= we; w += 2) {
        // memcpy reads the pair because the words are only guaranteed 4-byte alignment. The loop
        // bound keeps both words before we, whose partial mask has already been applied.
        uint64_t a, b;
        memcpy(&a, sw + w, 8);
        if (a == 0) continue;
        memcpy(&b, ow + w, 8);
        a &= b;
        memcpy(sw + w, &a, 8);
    }
    for (; w < we; ++w) sw[w] &= ow[w];
}

// Removes the array members in the logical range [a, b) for which drop() holds.
template <typename F>
void filter_members(__CIIndexSet *s, uint32_t a, uint32_t b, F &&drop) {
    // Needs a closed gap, as it indexes _data by logical slot. Survivors are packed from a and the
    // tail then moves down: with a = 2, b = 6 and two members kept, w ends at 4 and the entries
    // from slot 6 move to slot 4.
    uint32_t w = a;
    for (uint32_t r = a; r < b; ++r) {
        uint32_t m = s->_data[r];
        if (!drop(m)) s->_data[w++] = m;
    }
    if (w == b) return;
    memmove(s->_data + w, s->_data + b, (s->_count - b) * sizeof(uint32_t));
    s->_count -= b - w;
    s->_front = s->_count;
}

// Serves the case where a set is removed from itself: every member in [lo, hi] goes, with no
// second set to consult.
void remove_members_in(__CIIndexSet *s, uint32_t lo, uint32_t hi) {
    if (is_bitmap(s)) {
        apply_run(s, lo, hi, RunOp::kClear);
        return;
    }
    close_gap(s);
    uint32_t a, b;
    member_range(s, lo, hi, &a, &b);
    filter_members(s, a, b, [](uint32_t) { return true; });
}

// A full adder on 32 bit columns at once: in each column a + b + c equals 2h + l. Inputs are taken
// by value, so an output may be the same variable as an input, as with ones in the counting loops.
inline void csa32(uint32_t &h, uint32_t &l, uint32_t a, uint32_t b, uint32_t c) {
    uint32_t u = a ^ b;
    h = (a & b) | (u & c);
    l = u ^ c;
}
inline void csa64(uint64_t &h, uint64_t &l, uint64_t a, uint64_t b, uint64_t c) {
    uint64_t u = a ^ b;
    h = (a & b) | (u & c);
    l = u ^ c;
}

// Classic bit-parallel population count of one word.
inline uint32_t popcount_word(uint32_t x) {
    // Counts are built in fields of 2, 4 and then 8 bits, and the multiplication adds the four
    // bytes into the top one. For 0xFF the steps give 0xAA, 0x44 and 0x08, so the result is 8. The
    // largest sum, 32, fits in a byte.
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}
inline uint64_t popcount_word64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

// A second, independent count over 64-bit words (carry-save, 16 words a step).
uint64_t array_popcount64(const uint32_t *words, uint64_t n) {
    // Words are taken in pairs as 64-bit values; how the halves are ordered does not affect a
    // count. For n = 70 there are 35 pairs: two steps of 16, then three counted singly.
    uint64_t pairs = n / 2, total = 0, i = 0;
    uint64_t ones = 0, twos = 0, fours = 0, eights = 0, sixteens = 0;
    uint64_t twosA, twosB, foursA, foursB, eightsA, eightsB;
    auto load = [&](uint64_t k) {
        uint64_t v;
        memcpy(&v, words + 2 * k, sizeof v);
        return v;
    };
    for (; i + 16 <= pairs; i += 16) {
        csa64(twosA, ones, ones, load(i + 0), load(i + 1));
        csa64(twosB, ones, ones, load(i + 2), load(i + 3));
        csa64(foursA, twos, twos, twosA, twosB);
        csa64(twosA, ones, ones, load(i + 4), load(i + 5));
        csa64(twosB, ones, ones, load(i + 6), load(i + 7));
        csa64(foursB, twos, twos, twosA, twosB);
        csa64(eightsA, fours, fours, foursA, foursB);
        csa64(twosA, ones, ones, load(i + 8), load(i + 9));
        csa64(twosB, ones, ones, load(i + 10), load(i + 11));
        csa64(foursA, twos, twos, twosA, twosB);
        csa64(twosA, ones, ones, load(i + 12), load(i + 13));
        csa64(twosB, ones, ones, load(i + 14), load(i + 15));
        csa64(foursB, twos, twos, twosA, twosB);
        csa64(eightsB, fours, fours, foursA, foursB);
        csa64(sixteens, eights, eights, eightsA, eightsB);
        total += popcount_word64(sixteens);
    }
    // The carries left in the smaller accumulators stand for 8, 4, 2 and 1 bits each. This
    // weighting has to come before the remaining pairs are added, since those count once.
    total = 16 * total + 8 * popcount_word64(eights) + 4 * popcount_word64(fours) +
            2 * popcount_word64(twos) + popcount_word64(ones);
    for (; i < pairs; ++i) total += popcount_word64(load(i));
    // An odd word count leaves one word that belongs to no pair.
    if (n & 1) total += popcount_word(words[n - 1]);
    return total;
}

// Members of a bitmap over the bit indices [first, last].
uint64_t bitmap_count(const __CIIndexSet *s, uint32_t first, uint32_t last) {
    // Masks cut the first and last word and the whole words between are counted by a routine
    // chosen by their number. Both bit indices are inclusive, with first <= last.
    uint32_t ws = first >> 5, we = last >> 5;
    uint32_t head = ~mask_low(first & 31), tail = mask_low((last & 31) + 1);
    // A range inside one word needs both masks on it; the sum below would count that word twice.
    if (ws == we) return popcount_word(s->_data[ws] & head & tail);
    uint64_t total = popcount_word(s->_data[ws] & head) + popcount_word(s->_data[we] & tail);
    const uint32_t *mid = s->_data + ws + 1;
    uint64_t m = we - ws - 1;
    if (m >= 65) {
        // Long runs are counted by two separate routines and the results compared, so a change to
        // either one has to keep them equal.
        uint64_t tot = array_popcount32(mid, m);
        uint64_t pc = array_popcount64(mid, m);
        // clang-format off
        KI_ASSERT(tot==pc);
        // clang-format on
        total += tot;
    } else if (m >= 33) {
        total += array_popcount32(mid, m);
    } else if (m >= 9) {
        total += array_popcount8(mid, m);
    } else {
        for (uint64_t i = 0; i < m; ++i) total += popcount_word(mid[i]);
    }
    return total;
}

}  // namespace

// Carry-save count in steps of 8 words: three accumulators hold pending ones, twos and fours, and
// popcount_word runs once a step, on the eights. For n = 20, two steps cover 16 words and the last
// 4 are counted one at a time.
uint64_t array_popcount8(const uint32_t *words, uint64_t n) {
    uint32_t ones = 0, twos = 0, fours = 0, twosA, twosB, foursA, foursB, eights;
    uint64_t total = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        csa32(twosA, ones, ones, words[i + 0], words[i + 1]);
        csa32(twosB, ones, ones, words[i + 2], words[i + 3]);
        csa32(foursA, twos, twos, twosA, twosB);
        csa32(twosA, ones, ones, words[i + 4], words[i + 5]);
        csa32(twosB, ones, ones, words[i + 6], words[i + 7]);
        csa32(foursB, twos, twos, twosA, twosB);
        csa32(eights, fours, fours, foursA, foursB);
        total += popcount_word(eights);
    }
    // The accumulators are weighted by what their bits stand for, before the leftover words are
    // added at weight one.
    total = 8 * total + 4 * popcount_word(fours) + 2 * popcount_word(twos) + popcount_word(ones);
    for (; i < n; ++i) total += popcount_word(words[i]);
    return total;
}

uint64_t array_popcount32(const uint32_t *words, uint64_t n) {
    uint32_t ones = 0, twos = 0, fours = 0, eights = 0, sixteens = 0;
    uint32_t twosA, twosB, foursA, foursB, eightsA, eightsB;
    uint64_t total = 0, i = 0;
    // Rounds n down to a multiple of 32. For n = 45 the loop covers 32 words in two steps, and the
    // other 13 go to array_popcount8; for n = 70 it covers 64 and the last 6 are counted singly.
    uint64_t blocks = n / 32 * 32;
    for (; i < blocks; i += 16) {  // whole blocks of 32 words, 16 a step
        const uint32_t *w = words + i;
        csa32(twosA, ones, ones, w[0], w[1]);
        csa32(twosB, ones, ones, w[2], w[3]);
        csa32(foursA, twos, twos, twosA, twosB);
        csa32(twosA, ones, ones, w[4], w[5]);
        csa32(twosB, ones, ones, w[6], w[7]);
        csa32(foursB, twos, twos, twosA, twosB);
        csa32(eightsA, fours, fours, foursA, foursB);
        csa32(twosA, ones, ones, w[8], w[9]);
        csa32(twosB, ones, ones, w[10], w[11]);
        csa32(foursA, twos, twos, twosA, twosB);
        csa32(twosA, ones, ones, w[12], w[13]);
        csa32(twosB, ones, ones, w[14], w[15]);
        csa32(foursB, twos, twos, twosA, twosB);
        csa32(eightsB, fours, fours, foursA, foursB);
        csa32(sixteens, eights, eights, eightsA, eightsB);
        total += popcount_word(sixteens);
    }
    total = 16 * total + 8 * popcount_word(eights) + 4 * popcount_word(fours) +
            2 * popcount_word(twos) + popcount_word(ones);
    uint64_t rest = n - blocks;
    if (rest > 8) return total + array_popcount8(words + blocks, rest);
    // i equals blocks here, so this goes on exactly where the main loop stopped.
    for (; i < n; ++i) total += popcount_word(words[i]);
    return total;
}

namespace {

// Null _data lets the finalizer run on a set whose buffer was never allocated, since free accepts
// null. Zero _front and _count are already the state of an empty array.
void index_set_init(TSTypeRef object) {
    auto *set = static_cast<__CIIndexSet *>(const_cast<void *>(object));
    set->_start = set->_end = set->_size = set->_front = set->_count = 0;
    set->_data = nullptr;
}

void index_set_finalize(TSTypeRef object) {
    auto *set = static_cast<__CIIndexSet *>(const_cast<void *>(object));
    free(set->_data);
    set->_data = nullptr;
}

const TSRuntimeClass kIndexSetClass = {0,       "CIIndexSet", index_set_init, index_set_finalize,
                                       nullptr, nullptr,      nullptr};

std::once_flag gIndexSetOnce;
std::atomic<TSTypeID> gIndexSetTypeID{kTSRuntimeNotATypeID};

}  // namespace

TSTypeID CIIndexSetGetTypeID() {
    // call_once makes the stored id visible to every caller that returns from it, so the relaxed
    // load below is sufficient.
    std::call_once(gIndexSetOnce,
                   [] { gIndexSetTypeID = TSRuntimeRegisterClass(&kIndexSetClass); });
    return gIndexSetTypeID.load(std::memory_order_relaxed);
}

// Creates an empty set over [start, end], or returns null if the instance or its buffer cannot be
// allocated. Any kind other than the bitmap one gives the array form; its _front and _count stay
// zero from index_set_init.
CIIndexSetRef CIIndexSetCreateWithRange(TSAllocatorRef allocator, uint32_t start, uint32_t end,
                                        uint32_t kind) {
    TSTypeID type = CIIndexSetGetTypeID();
    auto *set = static_cast<__CIIndexSet *>(const_cast<void *>(
        TSRuntimeCreateInstance(allocator, type, sizeof(__CIIndexSet) - sizeof(TSRuntimeBase))));
    if (set == nullptr) return nullptr;
    set->_start = start;
    set->_end = end;
    if (kind == kCIIndexSetKindBitmap) {
        uint32_t words = bitmap_words(start, end);
        set->_data = static_cast<uint32_t *>(calloc(words ? words : 1, sizeof(uint32_t)));
        set->_size = words;
        set->_count = kCIIndexSetBitmap;
    } else {
        set->_data = static_cast<uint32_t *>(malloc(kInitialCapacity * sizeof(uint32_t)));
        set->_size = kInitialCapacity;
    }
    // One check serves both forms. The instance exists by now, so it is released rather than just
    // abandoned.
    if (set->_data == nullptr) {
        TSRelease(set);
        return nullptr;
    }
    return set;
}

// Makes room for n more entries, and may turn the set into a bitmap instead. Callers must
// therefore test the form again afterwards and drop any pointer into _data; logical slots remain
// valid.
void _CIIndexSetMakeSpace(CIIndexSetRef set, uint32_t n) {
    if (is_bitmap(set)) return;
    uint64_t need = static_cast<uint64_t>(set->_count) + n;
    uint64_t capacity = set->_size ? set->_size : kInitialCapacity;
    while (capacity < need) capacity *= 2;
    if (capacity == set->_size) return;
    // Once the array would need as many words as the bitmap, the bitmap is used. A window of 0 to
    // 1023 takes 32 words, so an array of 16 becomes a bitmap when a 17th member needs room.
    if (capacity >= bitmap_words(set->_start, set->_end)) {
        convert_to_bitmap(set);
        return;
    }
    auto *grown = static_cast<uint32_t *>(realloc(set->_data, capacity * sizeof(uint32_t)));
    KI_CHECK_ALLOC(__FILE__, grown, "grown != nullptr", "index set of %llu entries",
                   (unsigned long long)capacity);
    // realloc keeps entries at their old offsets, but the back segment has to end at the new
    // capacity. _size is still the old one here and locates it; it is updated last.
    uint32_t back = back_length(set);
    memmove(grown + capacity - back, grown + set->_size - back, back * sizeof(uint32_t));
    set->_data = grown;
    set->_size = static_cast<uint32_t>(capacity);
}

void CIIndexSetForceBitmap(CIIndexSetRef set) {
    if (!is_bitmap(set)) convert_to_bitmap(set);
}

// Changes the window and drops members that fall outside the new one. An array stores ids, so a
// window that only widens needs no work on entries; a bitmap is rebuilt, because its bit positions
// depend on the end.
void CIIndexSetSetIndexRange(CIIndexSetRef set, uint32_t start, uint32_t end) {
    if (start == set->_start && end == set->_end) return;
    if (!is_bitmap(set)) {
        if (!(start <= set->_start && end >= set->_end)) {
            close_gap(set);
            uint32_t w = 0;
            for (uint32_t r = 0; r < set->_count; ++r) {
                uint32_t m = set->_data[r];
                if (m >= start && m <= end) set->_data[w++] = m;
            }
            set->_count = set->_front = w;
        }
        set->_start = start;
        set->_end = end;
        return;
    }
    uint32_t words = bitmap_words(start, end);
    auto *bits = static_cast<uint32_t *>(calloc(words ? words : 1, sizeof(uint32_t)));
    KI_CHECK_ALLOC(__FILE__, bits, "bits != nullptr", "index set bitmap of %u words", words);
    uint32_t lo = std::max(start, set->_start), hi = std::min(end, set->_end);
    if (lo <= hi) {
        uint32_t first = set->_end - hi, last = set->_end - lo;
        for (uint32_t w = first >> 5; w <= last >> 5; ++w) {
            uint32_t word = set->_data[w];
            while (word != 0) {
                uint32_t b = (w << 5) + static_cast<uint32_t>(__builtin_ctz(word));
                word &= word - 1;
                // Whole words are scanned, so the first and last may hold bits outside the part
                // both windows share.
                if (b < first || b > last) continue;
                // Turns the bit back into its id and then into a bit of the new window. Id 67 is
                // bit 33 when the end is 100 and bit 53 when it is 120.
                uint32_t nb = end - (set->_end - b);
                bits[nb >> 5] |= 1u << (nb & 31);
            }
        }
    }
    free(set->_data);
    set->_data = bits;
    set->_size = words;
    set->_start = start;
    set->_end = end;
}

Boolean CIIndexSetHasIndex(CIIndexSetRef set, uint32_t id) {
    if (set == nullptr || id < set->_start || id > set->_end) return false;
    if (is_bitmap(set)) return bit_test(set, id);
    // find_slot gives the first member at or below id, so the slot must exist and hold exactly id.
    uint32_t p = find_slot(set, id);
    return p < set->_count && member_at(set, p) == id;
}

// Inserts id and tells whether it was new. It does not check the window; CIIndexSetAddIndex and
// CIIndexSetAddIndexExpandingRange do that before calling it.
Boolean _CIIndexSetAddIndex(CIIndexSetRef set, uint32_t id) {
    if (!is_bitmap(set)) {
        uint32_t p = find_slot(set, id);
        if (p < set->_count && member_at(set, p) == id) return false;
        if (set->_count == set->_size) _CIIndexSetMakeSpace(set, 1);
        // Making space may have changed the set to a bitmap, in which case control drops to the
        // bit operations below.
        if (!is_bitmap(set)) {
            uint32_t gap = set->_size - set->_count;
            // Moves the gap to slot p, shifting only the entries between p and its present place.
            // With 90, 70 in front and _size 16, adding 80 gives p = 1: 70 moves to slot 15, 80
            // goes to slot 1 and _front becomes 2. Adding ids in descending order needs no moves
            // at all.
            if (p <= set->_front) {
                memmove(set->_data + p + gap, set->_data + p, (set->_front - p) * sizeof(uint32_t));
            } else {
                memmove(set->_data + set->_front, set->_data + set->_front + gap,
                        (p - set->_front) * sizeof(uint32_t));
            }
            set->_data[p] = id;
            set->_front = p + 1;
            set->_count++;
            return true;
        }
    }
    bool was = bit_test(set, id);
    bit_set(set, id);
    return !was;
}

void CIIndexSetAddIndex(CIIndexSetRef set, uint32_t id) {
    if (id < set->_start || id > set->_end) return;
    (void)_CIIndexSetAddIndex(set, id);
}

void CIIndexSetAddIndexExpandingRange(CIIndexSetRef set, uint32_t id) {
    if (id > set->_end) {
        // Doubling is done in 64 bits so that it cannot wrap and loop forever. With _end 100, id
        // 350 gives 200, then 400; growing by doubling keeps rebuilds of a bitmap few.
        uint64_t end = set->_end;
        // Zero cannot be doubled, so a start value comes from the id's lowest set bit: id 12 gives
        // 8, which the loop then raises to 16. id is above _end here, so __builtin_ctz does not
        // see zero.
        if (end == 0) end = id == 0 ? 1 : uint64_t{2} << __builtin_ctz(id);
        while (end < id) end *= 2;
        // Doubling past 32 bits stops at the largest id.
        CIIndexSetSetIndexRange(set, set->_start,
                                static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu)));
    }
    if (id < set->_start) return;  // below the window: not a member, as for CIIndexSetAddIndex
    (void)_CIIndexSetAddIndex(set, id);
}

Boolean CIIndexSetRemoveIndex(CIIndexSetRef set, uint32_t id) {
    if (set == nullptr || id < set->_start || id > set->_end) return false;
    if (is_bitmap(set)) {
        bool was = bit_test(set, id);
        bit_clear(set, id);
        return was;
    }
    uint32_t p = find_slot(set, id);
    if (p >= set->_count || member_at(set, p) != id) return false;
    uint32_t gap = set->_size - set->_count;
    // Moves the gap next to the removed entry, which it then absorbs. With 90, 80, 70 in front and
    // _size 16, removing 80 moves 70 to slot 15 and sets _front to 1. In the back segment, the
    // members before p move down to the front instead.
    if (p < set->_front) {
        uint32_t k = set->_front - p - 1;
        memmove(set->_data + set->_front + gap - k, set->_data + p + 1, k * sizeof(uint32_t));
    } else {
        memmove(set->_data + set->_front, set->_data + set->_front + gap,
                (p - set->_front) * sizeof(uint32_t));
    }
    set->_front = p;
    set->_count--;
    return true;
}

namespace {

enum class MergeKind { kAdd, kRemove };

// Adds or removes a sorted list in one pass. Ids must lie in the window, which is not checked, and
// must not point into the set's own _data, whose entries are moved. Lists may be ascending or
// descending and may repeat an id.
void merge_sorted(CIIndexSetRef set, const uint32_t *ids, uint32_t n, bool descending,
                  MergeKind kind) {
    if (n == 0) return;
    auto id_at = [&](uint32_t i) { return descending ? ids[i] : ids[n - 1 - i]; };
    if (!is_bitmap(set) && kind == MergeKind::kAdd && set->_size <= set->_count + n)
        _CIIndexSetMakeSpace(set, n);
    if (is_bitmap(set)) {
        for (uint32_t i = 0; i < n; ++i) {
            if (kind == MergeKind::kAdd) {
                bit_set(set, ids[i]);
            } else {
                bit_clear(set, ids[i]);
            }
        }
        return;
    }
    // The room was made before this, so for an add the array has at least n free entries.
    close_gap(set);
    uint32_t *d = set->_data;
    uint32_t count = set->_count, size = set->_size;
    // The old members go to the end of the buffer and the result is written from the start. Each
    // write uses up an old member or a new id, so with n entries free w cannot overtake r.
    memmove(d + size - count, d, count * sizeof(uint32_t));
    uint32_t r = size - count, w = 0;
    const bool add = kind == MergeKind::kAdd;
    auto emit_id = [&](uint32_t id) {
        // Skips an id equal to the last one written, which covers repeats in the list. When
        // removing, an id that is not a member writes nothing.
        if (add && (w == 0 || d[w - 1] != id)) d[w++] = id;
    };
    uint32_t log2 = count ? 31u - static_cast<uint32_t>(__builtin_clz(count)) : 0;
    uint32_t i = 0;
    if (static_cast<uint64_t>(count) >= static_cast<uint64_t>(log2) * n) {
        while (i < n && r < size) {
            uint32_t id = id_at(i), m = d[r];
            if (m > id) {
                d[w++] = m;
                ++r;
            } else if (m == id) {
                if (add) d[w++] = m;
                ++r;
                ++i;
            } else {
                emit_id(id);
                ++i;
            }
        }
    } else {
        for (; i < n && r < size; ++i) {
            uint32_t id = id_at(i);
            // Finds the first old member at or below id and moves all those above it in one block.
            // Source and target may overlap, hence memmove.
            uint32_t k = r + search_descending(d + r, size - r, id);
            memmove(d + w, d + r, (k - r) * sizeof(uint32_t));
            w += k - r;
            r = k;
            if (r < size && d[r] == id) {
                if (add) d[w++] = id;
                ++r;
            } else {
                emit_id(id);
            }
        }
    }
    // Ids left over are below all old members. Adding 80 and 60 to 90, 70 writes 90, 80, 70 in the
    // loop, and 60 is appended here.
    for (; i < n; ++i) emit_id(id_at(i));
    // Old members below the last id stay at the end of the array as the back segment.
    set->_front = w;
    // No final move is needed: entries from r to the end already sit where a back segment belongs.
    set->_count = w + (size - r);
}

}  // namespace

void CIIndexSetAddSortedIndexes(CIIndexSetRef set, const uint32_t *ids, uint32_t n,
                                Boolean descending) {
    merge_sorted(set, ids, n, descending, MergeKind::kAdd);
}

void CIIndexSetRemoveSortedIndexes(CIIndexSetRef set, const uint32_t *ids, uint32_t n,
                                   Boolean descending) {
    merge_sorted(set, ids, n, descending, MergeKind::kRemove);
}

void CIIndexSetAddRange(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi) {
    if (!clip_two(set, other, &lo, &hi) || set == other) return;
    if (!is_bitmap(other)) {
        // Closing the gap rearranges other's storage though not its members, so other is written
        // to even as the source of the operation.
        close_gap(other);
        uint32_t a, b;
        member_range(other, lo, hi, &a, &b);
        if (!is_bitmap(set)) {
            CIIndexSetAddSortedIndexes(set, other->_data + a, b - a, true);
        } else {
            for (uint32_t i = a; i < b; ++i) bit_set(set, other->_data[i]);
        }
        return;
    }
    // A bitmap source turns the receiving set into a bitmap too, whatever its size.
    if (!is_bitmap(set)) {
        close_gap(set);
        convert_to_bitmap(set);
    }
    // Equal ends allow whole words to be ORed; otherwise bit positions differ and each member is
    // set by its id.
    if (set->_end == other->_end) {
        combine_words(set, other, lo, hi,
                      [](uint32_t s, uint32_t o, uint32_t m) { return s | (o & m); });
    } else {
        for_each_member(other, lo, hi, [&](uint32_t id) { bit_set(set, id); });
    }
}

void CIIndexSetRemoveRange(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi) {
    if (!clip_two(set, other, &lo, &hi)) return;
    if (set == other) {
        remove_members_in(set, lo, hi);
        return;
    }
    // The sorted-list removal below reads other's _data as one descending run, which needs a
    // closed gap.
    if (!is_bitmap(other)) close_gap(other);
    if (!is_bitmap(set)) {
        if (!is_bitmap(other)) {
            uint32_t a, b;
            member_range(other, lo, hi, &a, &b);
            CIIndexSetRemoveSortedIndexes(set, other->_data + a, b - a, true);
            return;
        }
        close_gap(set);
        uint32_t a, b;
        member_range(set, lo, hi, &a, &b);
        filter_members(set, a, b, [&](uint32_t m) { return bit_test(other, m); });
        return;
    }
    if (is_bitmap(other) && set->_end == other->_end) {
        combine_words(set, other, lo, hi,
                      [](uint32_t s, uint32_t o, uint32_t m) { return s & ~(o & m); });
        return;
    }
    for_each_member(other, lo, hi, [&](uint32_t id) { bit_clear(set, id); });
}

// Keeps, within [lo, hi] clipped to both windows, just the members that other also holds. Members
// of set outside the clipped range stay, and an empty range changes nothing.
void CIIndexSetIntersectRanges(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi) {
    if (!clip_two(set, other, &lo, &hi) || set == other) return;
    if (!is_bitmap(other)) close_gap(other);
    if (!is_bitmap(set)) {
        close_gap(set);
        uint32_t a, b;
        member_range(set, lo, hi, &a, &b);
        if (is_bitmap(other)) {
            filter_members(set, a, b, [&](uint32_t m) { return !bit_test(other, m); });
            return;
        }
        uint32_t oa, ob;
        member_range(other, lo, hi, &oa, &ob);
        const uint32_t kept =
            intersect_descending(set->_data + a, b - a, other->_data + oa, ob - oa);
        drop_members_after(set, a + kept, b);
        return;
    }
    if (is_bitmap(other) && set->_end == other->_end) {
        intersect_words(set, other, lo, hi);
        return;
    }
    // Clears the gaps between other's members, from hi down to lo.
    uint64_t above = static_cast<uint64_t>(hi) + 1;
    // above is the lowest id already dealt with, held in 64 bits because hi + 1 may not fit in 32.
    // For the range 10 to 20 and members 18 and 12, this clears 19 to 20, then 13 to 17, and the
    // line after the walk clears 10 to 11.
    for_each_member(other, lo, hi, [&](uint32_t id) {
        if (above > static_cast<uint64_t>(id) + 1)
            apply_run(set, id + 1, static_cast<uint32_t>(above - 1), RunOp::kClear);
        above = id;
    });
    if (above > lo) apply_run(set, lo, static_cast<uint32_t>(above - 1), RunOp::kClear);
}

void CIIndexSetAddIndexesInRange(CIIndexSetRef set, uint32_t lo, uint32_t hi) {
    lo = std::max(lo, set->_start);
    hi = std::min(hi, set->_end);
    if (lo > hi) return;
    // Computed in 64 bits, since a range over all 32-bit ids has 2^32 of them.
    uint64_t n = static_cast<uint64_t>(hi) - lo + 1;
    if (!is_bitmap(set)) {
        uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
        if (static_cast<uint64_t>(set->_size) < static_cast<uint64_t>(set->_count) + n)
            _CIIndexSetMakeSpace(set, room);
    }
    // Tested after making space, which may have switched the form.
    if (is_bitmap(set)) {
        apply_run(set, lo, hi, RunOp::kSet);
        return;
    }
    close_gap(set);
    uint32_t a, b;
    member_range(set, lo, hi, &a, &b);
    uint32_t run = static_cast<uint32_t>(n);
    // Replaces the members already in the range by the full run. For 90, 70, 50, 30 and the range
    // 68 to 71, a = 1 and b = 2: the tail 50, 30 moves to slot 5, 71 to 68 fill slots 1 to 4, and
    // _count becomes 7. The tail must move first or the run would overwrite it.
    memmove(set->_data + a + run, set->_data + b, (set->_count - b) * sizeof(uint32_t));
    for (uint32_t i = 0; i < run; ++i) set->_data[a + i] = hi - i;
    set->_count = set->_count - (b - a) + run;
    set->_front = set->_count;
}

void CIIndexSetInvertRange(CIIndexSetRef set, uint32_t lo, uint32_t hi) {
    if (lo > hi) return;
    // The window is widened to cover the range but not narrowed. Ids it gains start as
    // non-members, so the flip makes them members.
    CIIndexSetSetIndexRange(set, std::min(set->_start, lo), std::max(set->_end, hi));
    CIIndexSetForceBitmap(set);
    apply_run(set, lo, hi, RunOp::kFlip);
}

void CIIndexSetAddRangeFromBitVector(CIIndexSetRef set, uint64_t first, uint32_t length,
                                     const uint8_t *bits) {
    // Returning when first is above the window also ensures that first fits in 32 bits for the
    // casts below.
    if (length == 0 || set->_end < first) return;
    uint64_t last = first + length - 1;
    // Null bits stand for a vector with every bit set.
    if (bits == nullptr) {
        if (length > 1) {
            CIIndexSetAddIndexesInRange(
                set, static_cast<uint32_t>(first),
                static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu)));
        } else {
            CIIndexSetAddIndex(set, static_cast<uint32_t>(first));
        }
        return;
    }
    // Bit k is id last - k; only ids inside the window count.
    auto in_window = [&](uint64_t id) { return id >= set->_start && id <= set->_end; };
    if (is_bitmap(set)) {
        for (uint32_t byte = 0; byte < (length + 7) / 8; ++byte) {
            uint32_t v = bits[byte];
            while (v != 0) {
                uint32_t k = byte * 8 + static_cast<uint32_t>(__builtin_ctz(v));
                v &= v - 1;
                // Skips padding bits of the last byte. With first 100 and length 10, last is 109,
                // bit 8 is id 101, and bits 10 to 15 are ignored.
                if (k >= length) break;
                uint64_t id = last - k;
                if (in_window(id)) bit_set(set, static_cast<uint32_t>(id));
            }
        }
        return;
    }
    // Rising bit numbers give falling ids, so the list is already descending, and one merge
    // replaces many single inserts. It is filtered to the window because the merge does not check.
    std::vector<uint32_t> ids;
    for (uint32_t byte = 0; byte < (length + 7) / 8; ++byte) {
        uint32_t v = bits[byte];
        while (v != 0) {
            uint32_t k = byte * 8 + static_cast<uint32_t>(__builtin_ctz(v));
            v &= v - 1;
            if (k >= length) break;
            uint64_t id = last - k;
            if (in_window(id)) ids.push_back(static_cast<uint32_t>(id));
        }
    }
    CIIndexSetAddSortedIndexes(set, ids.data(), static_cast<uint32_t>(ids.size()), true);
}

uint32_t CIIndexSetCountItemsInRange(CIIndexSetRef set, uint32_t lo, uint32_t hi) {
    // HasIndex already handles a null set and an id outside the window, so this shortcut can come
    // before those checks.
    if (lo == hi) return CIIndexSetHasIndex(set, lo) ? 1 : 0;
    if (set == nullptr) return 0;
    lo = std::max(lo, set->_start);
    hi = std::min(hi, set->_end);
    if (lo > hi) return 0;
    if (is_bitmap(set))
        return static_cast<uint32_t>(bitmap_count(set, set->_end - hi, set->_end - lo));
    // Even counting moves entries of an array that has a gap, so it is not a read-only operation
    // on the set.
    close_gap(set);
    uint32_t a, b;
    member_range(set, lo, hi, &a, &b);
    return b - a;
}

void CIIndexSetInitializeEnumeratorForRange(CIIndexSetRef set, CIIndexSetEnumerator *e, uint32_t lo,
                                            uint32_t hi) {
    // The set is stored without being retained, so it must outlive the enumerator.
    e->set = set;
    e->high = std::min(set->_end, hi);
    e->low = std::max(set->_start, lo);
    e->position = 0;
    if (is_bitmap(set) || set->_count == 0) return;
    // This is a physical position in _data, so changes to the set, or calls that close its gap,
    // make it stale. If no member is at or below high, it equals _size and the first call to Next
    // returns 0.
    e->position = static_cast<int32_t>(physical(set, find_slot(set, e->high)));
}

// Returns members from high to low, and 0 at the end. A member 0 therefore cannot be told from the
// end, and callers that care must test for it separately.
uint32_t CIIndexSetEnumeratorNext(CIIndexSetEnumerator *e) {
    CIIndexSetRef set = e->set;
    if (set == nullptr) return 0;
    if (!is_bitmap(set)) {
        uint32_t p = static_cast<uint32_t>(e->position);
        // Past the last front entry, the position jumps over the gap to the back segment.
        if (p >= set->_front && p < back_start(set)) p = back_start(set);
        if (p >= set->_size || set->_count == 0) return 0;
        uint32_t m = set->_data[p];
        if (m < e->low) return 0;
        e->position = static_cast<int32_t>(p + 1);
        return m;
    }
    // In a bitmap, high is the next id to look at and is lowered past each member returned, so
    // high below low means the walk is done.
    if (e->high < e->low || e->high > set->_end) return 0;
    uint32_t bit = set->_end - e->high, stop = set->_end - e->low;
    uint32_t w = bit >> 5;
    // Hides the bits of ids above high, which share the word but were returned already or lie
    // outside the range.
    uint32_t word = set->_data[w] & ~mask_low(bit & 31);
    for (;;) {
        if (word != 0) {
            uint32_t b = (w << 5) + static_cast<uint32_t>(__builtin_ctz(word));
            // The last word may hold bits for ids below low.
            if (b > stop) break;
            uint32_t id = set->_end - b;
            // Stops before id - 1 would wrap to the largest id.
            if (id == 0) break;
            e->high = id - 1;
            return id;
        }
        if (++w > (stop >> 5)) break;
        word = set->_data[w];
    }
    // Leaves high below low, so further calls return 0 without scanning again.
    e->high = 0;
    e->low = 1;  // exhausted
    return 0;
}

void CIIndexSetEnumeratorDispose(CIIndexSetEnumerator *e) {
    // Next then returns 0 because the set is null. The enumerator owns no memory and the set is
    // not released here.
    e->high = 0;
    e->low = 0xFFFFFFFF;
    e->set = nullptr;
}
