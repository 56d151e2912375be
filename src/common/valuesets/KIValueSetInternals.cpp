// The value-set trie: leaves (4096-bit bitmaps, 63-entry run-length arrays), single-key and
// sorted bulk insertion, removal, walks, copies and clearing. Every leaf at rest holds at most
// 61 entries: a run-length leaf that reaches 62 is burst into a comb level at once.
#include "common/valuesets/KIValueSetInternals.h"

#include <host/Tessel.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace ki::vs {

// Stores integer keys in a 16-way trie whose slots hold nothing, a deeper level or a leaf of low
// key bits. An insertion widens the shared prefix if the key lies outside it, walks down by 4-bit
// groups, makes room in the leaf, adds the key and bursts a run-length leaf that got too full.
// Levels come from a chain of blocks and are freed with them, while leaves are allocated one by
// one and may move, so a slot must be updated whenever its leaf is grown, shrunk or burst. Walks,
// counts, copies and checks go over the same slots.
void *vs_alloc(SetAllocator allocator, size_t size) {
    void *p = TSAllocatorAllocate(static_cast<TSAllocatorRef>(allocator), TSIndex(size), 0);
    // Zeroed memory is part of the contract: a fresh level's sixteen slots must read as 0, which
    // means empty, and take_level hands levels out without clearing them.
    if (p) memset(p, 0, size);
    return p;
}

void vs_free(SetAllocator allocator, void *p) {
    TSAllocatorDeallocate(static_cast<TSAllocatorRef>(allocator), p);
}

// Hands out the next unused level of the newest block and opens a new block when there is none or
// its 63 levels are gone. Levels aren't returned one at a time. Blocks don't move, so a level's
// address can be stored in a slot. On a failed allocation the chain is left as it was and the
// result is null.
CombLevel_s *take_level(malloc_chain_s *chain) {
    if (chain->first == nullptr || chain->used == kLevelsPerBlock) {
        auto *block = static_cast<chain_s *>(vs_alloc(chain->allocator, sizeof(chain_s)));
        if (block == nullptr) return nullptr;
        block->previous = chain->first;
        chain->first = block;
        chain->used = 0;
    }
    return &chain->first->levels[chain->used++];
}

namespace {

constexpr unsigned kNumberOfInitialBuffers = 63;  // entries of a run-length leaf
// One below the 63 entries of a full leaf: a leaf at rest thus has at least two entries to spare,
// and adding or removing one key raises the count by two at most.
constexpr unsigned kBurstCount = 62;              // a run-length leaf this full is burst
// The raw count a bitmap leaf reports whatever it holds. Being below 62 and above 0, it keeps both
// the burst test and the empty-leaf test of KIValueSetRemove false, so a bitmap leaf stays in its
// slot even when its last key goes.
constexpr unsigned kBitmapRawCount = 61;
// Run-length leaves are sized to what they hold: 4, 8, 16, 32 entries, then the full 63 (the
// merge and burst rules are those of 63 entries, which a leaf is grown to before a bulk merge).
constexpr unsigned kMinCapacity = 4;
// Smallest capacity that takes n entries: 6 gives 8, 20 gives 32 and 33 gives 63. Anything above
// 63 also gives 63, so a bulk merge can ask for more than it needs and get a full-size leaf.
constexpr unsigned capacity_class(unsigned n) {
    unsigned c = kMinCapacity;
    while (c < n && c < 32) c *= 2;
    return c < n ? kNumberOfInitialBuffers : c;
}
// Limits the batch array that Apply keeps on the stack: 1024 keys of 64 bits take 8 KiB. A larger
// batch size from the caller is cut to this.
constexpr size_t kApplyBatchMax = 1024;

// Passes the batch on once it holds n keys and starts it afresh. Between full batches stop keeps
// its value, so it changes only through a callback's answer.
template <typename K>
void deliver(K *batch, size_t &used, size_t n, KIValueSetApplyFn<K> callback, void *context,
             bool &stop) {
    if (used == n) {
        stop = callback(batch, used, context);
        used = 0;
    }
}

// ---- bitmap leaves ----------------------------------------------------------------------

template <typename K>
class BitmapIterator final : public ValueIterator<K> {
public:
    BitmapIterator(const uint64_t *bits, K prefix) : bits_(bits), prefix_(prefix) {}
    K nextKey() override { return K(prefix_ | K(pos_++)); }
    // Moves to the next set bit at or after pos_, so it has to run before each nextKey. With pos_
    // at 70 and nothing left in word 1, pos_ becomes (70 | 63) + 1 = 128, the start of word 2.
    // Calling it twice in a row doesn't skip a key.
    bool hasMore() override {
        while (pos_ < 4096) {
            uint64_t word = bits_[pos_ >> 6] >> (pos_ & 63);
            if (word != 0) {
                pos_ = uint16_t(pos_ + std::countr_zero(word));
                return true;
            }
            pos_ = uint16_t((pos_ | 63) + 1);
        }
        return false;
    }

private:
    const uint64_t *bits_;
    uint16_t pos_ = 0;
    K prefix_;
};

template <typename K>
class BitmapHolder final : public KeyHolder<K> {
public:
    uint64_t bits[64] = {};

    bool AddKey(K key, K mask) override {
        // The low 12 bits choose the bit: a key ending in 0x047 is 71, so word 71 >> 6 = 1 and bit
        // 71 & 63 = 7.
        unsigned k = unsigned(key & mask & 4095);
        uint64_t bit = uint64_t(1) << (k & 63);
        bool added = (bits[k >> 6] & bit) == 0;
        bits[k >> 6] |= bit;
        return added;
    }
    // Takes keys while they belong to the slot's range and leaves in.cur on the first that
    // doesn't. Setting a bit doesn't depend on order, so repeated or descending keys do no harm
    // here. A key whose bit is already set goes to the collector, rebuilt from the slot's prefix
    // bits and its low bits.
    size_t AddSortedKeysWithContext(FlatContextWithPfx<K> &in,
                                    CollectorContext<K> *collector) override {
        size_t added = 0;
        while (in.belongs()) {
            unsigned k = unsigned(*in.cur & ~in.fMask & 4095);
            uint64_t bit = uint64_t(1) << (k & 63);
            if (bits[k >> 6] & bit) {
                if (collector && collector->set)
                    KIValueSetInsert(collector->set, K(collector->prefixBits | k));
            } else {
                bits[k >> 6] |= bit;
                ++added;
            }
            ++in.cur;
        }
        return added;
    }
    bool ContainsKey(K key, K mask) const override {
        unsigned k = unsigned(key & mask & 4095);
        return (bits[k >> 6] >> (k & 63)) & 1;
    }
    bool RemoveKey(K key, K mask) override {
        unsigned k = unsigned(key & mask & 4095);
        uint64_t bit = uint64_t(1) << (k & 63);
        bool was = (bits[k >> 6] & bit) != 0;
        bits[k >> 6] &= ~bit;
        return was;
    }
    void Apply(size_t n, K prefix, KIValueSetApplyFn<K> callback, void *context) const override {
        if (n == 0) return;
        n = std::min(n, kApplyBatchMax);
        K batch[kApplyBatchMax];
        size_t used = 0;
        bool stop = false;
        for (unsigned w = 0; w < 64 && !stop; ++w) {
            // Masking word with word - 1 drops its lowest set bit, so each round yields the next
            // key in ascending order: 0b1010 gives 1, then 0b1000 gives 3.
            for (uint64_t word = bits[w]; word != 0 && !stop; word &= word - 1) {
                batch[used++] = K(prefix | K(w * 64 + unsigned(std::countr_zero(word))));
                deliver(batch, used, n, callback, context, stop);
            }
        }
        // The last, partly filled batch is held back if the callback has asked to stop.
        if (!stop && used > 0) callback(batch, used, context);
    }
    // Reports the longest possible runs of low keys, without the prefix. Bits 3, 4, 5 and 9 give
    // (3, 5) and (9, 9).
    void ApplyRuns(void (*callback)(K, K, void *), void *context) const override {
        for (unsigned k = 0; k < 4096;) {
            if (!((bits[k >> 6] >> (k & 63)) & 1)) {
                ++k;
                continue;
            }
            unsigned e = k;
            while (e + 1 < 4096 && ((bits[(e + 1) >> 6] >> ((e + 1) & 63)) & 1)) ++e;
            callback(K(k), K(e), context);
            k = e + 1;
        }
    }
    void AppendRange(K first, K last) override {
        for (unsigned k = unsigned(first & 4095); k <= unsigned(last & 4095); ++k)
            bits[k >> 6] |= uint64_t(1) << (k & 63);
    }
    bool IsEmpty() const override {
        for (uint64_t w : bits)
            if (w) return false;
        return true;
    }
    uint64_t Count() const override {
        uint64_t n = 0;
        for (uint64_t w : bits) n += unsigned(std::popcount(w));
        return n;
    }
    unsigned GetRawCount() const override { return kBitmapRawCount; }
    void Serialize(DeflateCtx &writer) const override {
        writer.write_vint32(uint32_t(LeafKind::Bitmap));
        unsigned char bytes[512];
        // Bytes are taken from each word by shifting, lowest first, so the byte form doesn't
        // depend on the machine's byte order.
        for (unsigned w = 0; w < 64; ++w)
            for (unsigned b = 0; b < 8; ++b) bytes[w * 8 + b] = uint8_t(bits[w] >> (8 * b));
        writer.write_bytes(bytes, sizeof(bytes));
    }
    ValueIterator<K> *valueIterator(K prefix, void *storage) const override {
        if (storage == nullptr) return nullptr;
        return new (storage) BitmapIterator<K>(bits, prefix);
    }
    LeafKind Kind() const override { return LeafKind::Bitmap; }
    size_t Size() const override { return sizeof(*this); }
    KeyHolder<K> *CloneInto(void *memory) const override {
        return new (memory) BitmapHolder(*this);
    }
    // A full bitmap has a bit for each of the 4096 low keys, so it needn't grow.
    KeyHolder<K> *WithRoom(unsigned, uint64_t, SetAllocator) override { return this; }
    KeyHolder<K> *Fitted(SetAllocator allocator) override;
    // At shift 12 the 4096 bits match the level's low keys exactly; at a lower shift, such as 8,
    // only bits 0 to 255 may be set. A larger shift would have more low keys than the bitmap has
    // bits.
    bool Check(int shift) const override {
        if (shift > 12) return false;
        if (shift == 12) return true;
        // No bit beyond the level's low keys.
        unsigned limit = 1u << shift, w = limit >> 6;
        // With shift 4 the limit of 16 falls inside word 0, so that word's bits from 16 up are
        // tested by shifting, and the whole words from 1 on after that.
        if (limit & 63) {
            if (bits[w] >> (limit & 63)) return false;
            ++w;
        }
        for (; w < 64; ++w)
            if (bits[w]) return false;
        return true;
    }
};

// ---- small bitmap leaves ------------------------------------------------------------------

// A bitmap leaf holding few keys: their low 12 bits, ascending, in a capacity class of 8 to 256
// entries after the object. It answers as a bitmap (kind, raw count, byte form: the 512 bytes of
// the same bits) and becomes a full BitmapHolder once it would hold more than 256 keys.
constexpr unsigned kSmallBitmapMin = 8;
constexpr unsigned kSmallBitmapMax = 256;
// Doubles from 8 to the first class that holds n, so 9 gives 16. It stops at 256 even for a larger
// n, so WithRoom tests that limit before it asks for a class.
constexpr unsigned small_bitmap_class(uint64_t n) {
    unsigned c = kSmallBitmapMin;
    while (c < n && c < kSmallBitmapMax) c *= 2;
    return c;
}

template <typename K>
class SmallBitmapIterator final : public ValueIterator<K> {
public:
    // Reads the leaf's keys in place and fixes the count at the start, so the leaf must neither
    // move nor change while this is in use.
    SmallBitmapIterator(const uint16_t *keys, unsigned count, K prefix)
        : keys_(keys), count_(count), prefix_(prefix) {}
    K nextKey() override { return K(prefix_ | K(keys_[pos_++])); }
    bool hasMore() override { return pos_ < count_; }

private:
    const uint16_t *keys_;
    unsigned pos_ = 0;
    unsigned count_;
    K prefix_;
};

template <typename K>
class SmallBitmapHolder final : public KeyHolder<K> {
public:
    uint16_t count = 0;
    uint16_t cap;

    explicit SmallBitmapHolder(unsigned capacity) : cap(uint16_t(capacity)) {}
    // The keys follow the object in the same allocation, so a holder may only be constructed in
    // memory of at least bytes_for(cap) bytes.
    uint16_t *keys() { return reinterpret_cast<uint16_t *>(this + 1); }
    const uint16_t *keys() const { return reinterpret_cast<const uint16_t *>(this + 1); }
    static size_t bytes_for(unsigned capacity) {
        return sizeof(SmallBitmapHolder) + capacity * sizeof(uint16_t);
    }

    // Slot of the first key at or above k.
    unsigned lower(uint16_t k) const {
        return unsigned(std::lower_bound(keys(), keys() + count, k) - keys());
    }
    // Shifts the keys from slot i up by one and puts k there. The index must keep the keys
    // ascending: lower gives it for a search, count for an append. Room has to be made beforehand
    // with WithRoom, since a full leaf isn't grown here.
    void insert_at(unsigned i, uint16_t k) {
        KI_CHECK(kCheckModule, count < cap, "makeRoom", "function %s", __func__);
        memmove(keys() + i + 1, keys() + i, (count - i) * sizeof(uint16_t));
        keys()[i] = k;
        ++count;
    }

    bool AddKey(K key, K mask) override {
        const uint16_t k = uint16_t(key & mask & 4095);
        const unsigned i = lower(k);
        if (i < count && keys()[i] == k) return false;
        insert_at(i, k);
        return true;
    }
    size_t AddSortedKeysWithContext(FlatContextWithPfx<K> &in,
                                    CollectorContext<K> *collector) override {
        size_t added = 0;
        while (in.belongs()) {
            const uint16_t k = uint16_t(*in.cur & ~in.fMask & 4095);
            const unsigned i = lower(k);
            if (i < count && keys()[i] == k) {
                if (collector && collector->set)
                    KIValueSetInsert(collector->set, K(collector->prefixBits | k));
            } else {
                insert_at(i, k);
                ++added;
            }
            ++in.cur;
        }
        return added;
    }
    bool ContainsKey(K key, K mask) const override {
        const uint16_t k = uint16_t(key & mask & 4095);
        return std::binary_search(keys(), keys() + count, k);
    }
    bool RemoveKey(K key, K mask) override {
        const uint16_t k = uint16_t(key & mask & 4095);
        const unsigned i = lower(k);
        // lower gives count when every key is smaller, so that case is tested before the slot is
        // read.
        if (i == count || keys()[i] != k) return false;
        memmove(keys() + i, keys() + i + 1, (count - i - 1) * sizeof(uint16_t));
        --count;
        return true;
    }
    void Apply(size_t n, K prefix, KIValueSetApplyFn<K> callback, void *context) const override {
        if (n == 0) return;
        n = std::min(n, kApplyBatchMax);
        K batch[kApplyBatchMax];
        size_t used = 0;
        bool stop = false;
        for (unsigned i = 0; i < count && !stop; ++i) {
            batch[used++] = K(prefix | K(keys()[i]));
            deliver(batch, used, n, callback, context, stop);
        }
        if (!stop && used > 0) callback(batch, used, context);
    }
    void ApplyRuns(void (*callback)(K, K, void *), void *context) const override {
        for (unsigned i = 0; i < count;) {
            unsigned e = i;
            while (e + 1 < count && keys()[e + 1] == keys()[e] + 1) ++e;
            callback(K(keys()[i]), K(keys()[e]), context);
            i = e + 1;
        }
    }
    // Appends at the end without searching, so the range must lie above the keys already held;
    // otherwise the order that the binary searches need is lost.
    void AppendRange(K first, K last) override {
        for (unsigned k = unsigned(first & 4095); k <= unsigned(last & 4095); ++k)
            insert_at(count, uint16_t(k));
    }
    bool IsEmpty() const override { return count == 0; }
    uint64_t Count() const override { return count; }
    unsigned GetRawCount() const override { return kBitmapRawCount; }
    // Sets bits and clears none, so the target has to start out zeroed.
    void fill_bits(uint64_t *bits) const {
        for (unsigned i = 0; i < count; ++i)
            bits[keys()[i] >> 6] |= uint64_t(1) << (keys()[i] & 63);
    }
    void Serialize(DeflateCtx &writer) const override {
        writer.write_vint32(uint32_t(LeafKind::Bitmap));
        uint64_t bits[64] = {};
        fill_bits(bits);
        unsigned char bytes[512];
        for (unsigned w = 0; w < 64; ++w)
            for (unsigned b = 0; b < 8; ++b) bytes[w * 8 + b] = uint8_t(bits[w] >> (8 * b));
        writer.write_bytes(bytes, sizeof(bytes));
    }
    ValueIterator<K> *valueIterator(K prefix, void *storage) const override {
        static_assert(sizeof(SmallBitmapIterator<K>) <= kLeafIteratorStorage);
        if (storage == nullptr) return nullptr;
        return new (storage) SmallBitmapIterator<K>(keys(), count, prefix);
    }
    LeafKind Kind() const override { return LeafKind::Bitmap; }
    size_t Size() const override { return bytes_for(cap); }
    // Only the keys in use are copied, but the clone keeps the capacity too, which is why the
    // memory must have Size() bytes.
    KeyHolder<K> *CloneInto(void *memory) const override {
        auto *copy = new (memory) SmallBitmapHolder(cap);
        copy->count = count;
        memcpy(copy->keys(), keys(), count * sizeof(uint16_t));
        return copy;
    }
    // Returns a leaf that can take the extra keys, possibly a new object: this one is then
    // destroyed and freed, and the caller must store the result in its slot. Eight keys in
    // capacity 8 with one more move to class 16, while 250 keys with 10 more need 260, above 256,
    // and become a full bitmap.
    KeyHolder<K> *WithRoom(unsigned, uint64_t more, SetAllocator allocator) override {
        const uint64_t need = count + more;
        if (need <= cap) return this;
        if (need <= kSmallBitmapMax) return moved_to(small_bitmap_class(need), allocator);
        void *mem = vs_alloc(allocator, sizeof(BitmapHolder<K>));
        KI_CHECK_ALLOC(kCheckModule, mem, "leaf allocation", "function %s", __func__);
        auto *full = new (mem) BitmapHolder<K>();
        fill_bits(full->bits);
        this->~SmallBitmapHolder();
        vs_free(allocator, this);
        return full;
    }
    // Shrinks to a class with a spare place, so the next single insertion doesn't have to move the
    // leaf straight back: 20 keys in 256 places go to class 32.
    KeyHolder<K> *Fitted(SetAllocator allocator) override {
        const unsigned want = small_bitmap_class(count + 1u);
        return want < cap ? moved_to(want, allocator) : this;
    }
    bool Check(int shift) const override {
        // A capacity is valid only if it is a class itself: small_bitmap_class(24) is 32, so 24 is
        // refused.
        if (shift > 12 || count > cap || cap != small_bitmap_class(cap)) return false;
        const unsigned limit = 1u << shift;
        for (unsigned i = 0; i < count; ++i) {
            if (keys()[i] >= limit) return false;
            if (i > 0 && keys()[i] <= keys()[i - 1]) return false;
        }
        return true;
    }

private:
    KeyHolder<K> *moved_to(unsigned capacity, SetAllocator allocator) {
        // The old leaf has to stay intact until its keys are in the new one, since they are copied
        // out of its own storage.
        void *mem = vs_alloc(allocator, bytes_for(capacity));
        KI_CHECK_ALLOC(kCheckModule, mem, "leaf allocation", "function %s", __func__);
        auto *moved = new (mem) SmallBitmapHolder(capacity);
        moved->count = count;
        memcpy(moved->keys(), keys(), count * sizeof(uint16_t));
        this->~SmallBitmapHolder();
        vs_free(allocator, this);
        return moved;
    }
};

// A full bitmap holding few keys after a bulk merge goes back to the small form.
template <typename K>
KeyHolder<K> *BitmapHolder<K>::Fitted(SetAllocator allocator) {
    const uint64_t n = Count();
    // Going back only at 128 keys or fewer leaves a gap to the small form's limit of 256, so a
    // leaf near that limit doesn't change form back and forth.
    if (n > kSmallBitmapMax / 2) return this;
    void *mem = vs_alloc(allocator, SmallBitmapHolder<K>::bytes_for(small_bitmap_class(n + 1)));
    if (mem == nullptr) return this;  // the full form serves as well
    auto *small = new (mem) SmallBitmapHolder<K>(small_bitmap_class(n + 1));
    // Words and their bits are visited from the lowest up, so the keys land in the ascending order
    // that the small form searches by.
    for (unsigned w = 0; w < 64; ++w)
        for (uint64_t word = bits[w]; word != 0; word &= word - 1)
            small->keys()[small->count++] = uint16_t(w * 64 + unsigned(std::countr_zero(word)));
    this->~BitmapHolder();
    vs_free(allocator, this);
    return small;
}

// ---- run-length leaves --------------------------------------------------------------------

template <typename K, typename E>
class RLEKeyIterator final : public ValueIterator<K> {
    static constexpr E F = E(E(1) << (sizeof(E) * 8 - 1));

public:
    RLEKeyIterator(const E *entries, unsigned end, K prefix)
        : entries_(entries), end_(end), prefix_(prefix) {}
    // Starts an item or goes on with the current run. For the entries 5 and F | 4 the first call
    // returns 5 and sets left_ to 4, and the next four return 6 to 9. It reads the next entry
    // unchecked, so hasMore must have said true.
    K nextKey() override {
        if (left_ > 0) {
            --left_;
            return K(prefix_ | K(++cur_));
        }
        cur_ = entries_[pos_++];
        if (pos_ < end_ && (entries_[pos_] & F)) left_ = K(entries_[pos_++] & E(F - 1));
        return K(prefix_ | K(cur_));
    }
    bool hasMore() override { return left_ > 0 || pos_ < end_; }

private:
    const E *entries_;
    unsigned pos_ = 0;
    unsigned end_;
    E cur_ = 0;
    K left_ = 0;
    K prefix_;
};

// One-key input of the leaf merge (single insertion).
template <typename E>
struct OneKeyInput {
    E key;
    bool taken = false;
    bool peek(E &k) const {
        k = key;
        return !taken;
    }
    void pop() { taken = true; }
};

template <typename K, typename E>
struct PrefixedInput {
    FlatContextWithPfx<K> &in;
    bool peek(E &k) const {
        if (!in.belongs()) return false;
        // Keeps the bits below the slot's mask and drops the topmost bit of E, which in an entry
        // marks a run.
        k = E(*in.cur & ~in.fMask & K(E(~E(0)) >> 1));
        return true;
    }
    void pop() { ++in.cur; }
};

// A single insertion only needs to know whether its key was new, so a key that is present already
// is dropped.
struct InertCollector {
    template <typename E>
    void collect(E) {}
};

template <typename K>
struct SetCollector {
    CollectorContext<K> *c;
    template <typename E>
    void collect(E low) {
        // Runs in the middle of a merge, while the leaf's entries are split between both ends of
        // its storage. The collecting set must therefore not be the one being filled, which
        // _KIValueSetAddSortedValues sees to.
        if (c && c->set) KIValueSetInsert(c->set, K(c->prefixBits | K(low)));
    }
};

// Holds ascending runs of low keys that neither overlap nor touch. An item is its first key,
// followed for a longer run by an entry with the top bit set and the distance to the last key.
// With 16-bit entries, 5 to 9 and 12 are stored as 5, 0x8004, 12. Low keys must leave the top bit
// clear, so an entry by itself tells whether it starts an item.
template <typename K, typename E>
class RLEKeyHolder final : public KeyHolder<K> {
    static constexpr E F = E(E(1) << (sizeof(E) * 8 - 1));  // run marker flag
    static constexpr E kLowMax = E(F - 1);

public:
    E count = 0;
    E cap;  // entries the storage right after the object holds: a capacity class up to 63

    explicit RLEKeyHolder(unsigned capacity) : cap(E(capacity)) {}
    E *entries() { return reinterpret_cast<E *>(this + 1); }
    const E *entries() const { return reinterpret_cast<const E *>(this + 1); }

    unsigned item_length(unsigned i) const {
        return (i + 1 < count && (entries()[i + 1] & F)) ? 2 : 1;
    }
    E item_end(unsigned i) const {
        return item_length(i) == 2 ? E(entries()[i] + (entries()[i + 1] & kLowMax)) : entries()[i];
    }

    // Index of the last item whose first key is at most k, or 0.
    unsigned start_item(E k) const {
        // Binary search over items of one or two entries. A middle that lands on a run marker
        // steps back to the item's first key; if that is lo itself, no progress is possible and
        // the linear scan takes over. A result of 0 may also mean that k is below the first item,
        // so callers compare k with the item found.
        unsigned lo = 0, hi = count;
        while (hi - lo >= 3) {
            unsigned mid = lo + (hi - lo) / 2;
            if (entries()[mid] & F) --mid;
            if (mid == lo) break;
            if (entries()[mid] <= k)
                lo = mid;
            else
                hi = mid;
        }
        unsigned i = lo;
        for (;;) {
            unsigned next = i + item_length(i);
            if (next < count && entries()[next] <= k)
                i = next;
            else
                return i;
        }
    }

    // In-place merge of ascending input keys into the items. Stops when the input ends, stops
    // belonging or steps backwards, or when fewer than two entries would remain free with input
    // left over (the caller then bursts the leaf and goes on in the new level).
    template <class Input, class Collector>
    size_t merge(Input &input, Collector &collector) {
        E k;
        if (!input.peek(k)) return 0;
        const unsigned cap = this->cap;
        // Items before st stay where they are: the input ascends from k, so only the item found
        // and those after it can take part.
        unsigned st = count ? start_item(k) : 0;
        unsigned unread = count - st;
        // One new run can need two entries, and the gap between written and unread entries starts
        // out with the free ones. Callers get this room from WithRoom first.
        KI_CHECK(kCheckModule, st + unread + 2 <= cap, "makeShift", "function %s", __func__);
        unsigned rd = cap - unread;  // unread old entries live at the end of the storage
        // The gap between w and rd lets the merge write in place: output grows from the front
        // while the old items wait at the back. With 3 of 8 entries used and st at 0, they move to
        // 5, 6 and 7.
        memmove(&entries()[rd], &entries()[st], unread * sizeof(E));
        unsigned w = st;
        size_t added = 0;
        bool haveCur = false, haveLast = false;
        E curS = 0, curE = 0, last = 0;
        auto write_cur = [&] {
            entries()[w++] = curS;
            if (curE != curS) entries()[w++] = E(F | E(curE - curS));
        };
        auto old_item = [&](E &s, E &e, unsigned &len) {
            s = entries()[rd];
            len = (rd + 1 < cap && (entries()[rd + 1] & F)) ? 2 : 1;
            e = len == 2 ? E(s + (entries()[rd + 1] & kLowMax)) : s;
        };
        for (;;) {
            // A key below the one before it ends the merge, as the items it could touch may have
            // been written already. It stays in the input, where the bulk loop picks it up again.
            if (!input.peek(k) || (haveLast && k < last)) break;
            E s = k, e = k;
            unsigned len = 0;
            bool fromOld = false;
            if (rd < cap) {
                E os, oe;
                old_item(os, oe, len);
                // The side with the lower start goes next, the old item on a tie. An old run that
                // holds k therefore becomes the current run first, and the next round finds k
                // inside it and reports it as present.
                if (os <= k) {
                    s = os;
                    e = oe;
                    fromOld = true;
                }
            }
            if (!fromOld && haveCur && k >= curS && k <= curE) {
                collector.collect(k);  // present already, in the leaf or earlier in the input
                input.pop();
                last = k;
                haveLast = true;
                continue;
            }
            // The + 1 joins runs that merely touch. With 5 to 9 and 12 stored, adding 10 first
            // loads 5 to 9, then extends it to 10 and leaves 12 alone; the entries become 5, F |
            // 5, 12. Low keys stay below F, so the sum can't wrap to 0.
            if (haveCur && s <= E(curE + 1)) {
                curE = std::max(curE, e);
            } else {
                if (haveCur) {
                    write_cur();
                    haveCur = false;
                    // Neither rd nor the input has moved past the pending item, so nothing is lost
                    // on this exit. In a leaf of 63 entries the count is then at least 62, which
                    // makes the caller burst it.
                    if (w + (cap - rd) + 2 > cap) break;  // out of room; the item stays pending
                }
                curS = s;
                curE = e;
                haveCur = true;
            }
            if (fromOld) {
                rd += len;
            } else {
                ++added;
                input.pop();
                last = k;
                haveLast = true;
            }
        }
        if (haveCur) {
            // Old items that the current run now touches join it.
            while (rd < cap) {
                E os, oe;
                unsigned len;
                old_item(os, oe, len);
                // With 5 to 9 and 11 stored, adding 10 arrives here with 5 to 10 as the current
                // run; 11 touches it, and the result is 5 to 11.
                if (os > E(curE + 1)) break;
                curE = std::max(curE, oe);
                rd += len;
            }
            write_cur();
        }
        // Closes the gap: the old items not reached now follow the written ones directly, and the
        // count covers both parts.
        memmove(&entries()[w], &entries()[rd], (cap - rd) * sizeof(E));
        count = E(w + (cap - rd));
        return added;
    }

    bool AddKey(K key, K mask) override {
        OneKeyInput<E> in{E(key & mask & K(kLowMax))};
        InertCollector none;
        return merge(in, none) != 0;
    }
    size_t AddSortedKeysWithContext(FlatContextWithPfx<K> &input,
                                    CollectorContext<K> *collector) override {
        PrefixedInput<K, E> in{input};
        SetCollector<K> coll{collector};
        return merge(in, coll);
    }
    bool ContainsKey(K key, K mask) const override {
        if (count == 0) return false;
        E k = E(key & mask & K(kLowMax));
        unsigned i = start_item(k);
        // start_item may return an item that begins above k or one that ends before it, so both
        // ends are tested.
        return entries()[i] <= k && k <= item_end(i);
    }
    bool RemoveKey(K key, K mask) override {
        if (count == 0) return false;
        E k = E(key & mask & K(kLowMax));
        unsigned i = start_item(k);
        E s = entries()[i], e = item_end(i);
        if (k < s || k > e) return false;
        // The item is rebuilt from what is left on each side of k, which is up to two runs of two
        // entries. Removing 7 from 5 to 9 leaves 5, F | 1, 8, F | 1, two entries more than before;
        // removing 9 leaves 5, F | 3.
        E repl[4];
        unsigned n = 0;
        auto put = [&](E a, E b) {
            repl[n++] = a;
            if (b != a) repl[n++] = E(F | E(b - a));
        };
        if (k > s) put(s, E(k - 1));
        if (k < e) put(E(k + 1), e);
        unsigned len = item_length(i);
        KI_CHECK(kCheckModule, count - len + n <= cap, "makeRoom", "function %s", __func__);
        memmove(&entries()[i + n], &entries()[i + len], (count - i - len) * sizeof(E));
        memcpy(&entries()[i], repl, n * sizeof(E));
        count = E(count - len + n);
        return true;
    }
    void Apply(size_t n, K prefix, KIValueSetApplyFn<K> callback, void *context) const override {
        if (n == 0 || count > kNumberOfInitialBuffers) return;
        n = std::min(n, kApplyBatchMax);
        K batch[kApplyBatchMax];
        size_t used = 0;
        bool ignored = false;
        for (unsigned i = 0; i < count; i += item_length(i)) {
            E s = entries()[i], e = item_end(i);
            for (E v = s;; ++v) {
                batch[used++] = K(prefix | K(v));
                deliver(batch, used, n, callback, context, ignored);
                if (v == e) break;
            }
        }
        if (used > 0) callback(batch, used, context);
    }
    void ApplyRuns(void (*callback)(K, K, void *), void *context) const override {
        for (unsigned i = 0; i < count; i += item_length(i))
            callback(K(entries()[i]), K(item_end(i)), context);
    }
    // The range must lie above each key held, so that start_item finds the last item, and the
    // caller must have made room for two entries.
    void AppendRange(K first, K last) override {
        E a = E(first & K(kLowMax)), b = E(last & K(kLowMax));
        if (count > 0) {
            unsigned i = start_item(a);
            E e = item_end(i);
            KI_CHECK(kCheckModule, a > e, "append above the leaf", "function %s", __func__);
            if (a == E(e + 1)) {  // touches the last item: extend it
                // After 5 to 9, appending 10 to 20 rewrites the marker to F | 15 and adds no
                // entry; after a lone 9 there is no marker yet, so one is added.
                if (item_length(i) == 2)
                    entries()[i + 1] = E(F | E(b - entries()[i]));
                else
                    entries()[count++] = E(F | E(b - entries()[i]));
                return;
            }
        }
        KI_CHECK(kCheckModule, count + 2u <= cap, "makeRoom", "function %s", __func__);
        entries()[count++] = a;
        if (b != a) entries()[count++] = E(F | E(b - a));
    }
    bool IsEmpty() const override { return count == 0; }
    uint64_t Count() const override {
        uint64_t n = 0;
        for (unsigned i = 0; i < count; i += item_length(i))
            n += uint64_t(item_end(i) - entries()[i]) + 1;
        return n;
    }
    unsigned GetRawCount() const override { return count; }
    // Writes the entry width in bytes, the number of entries and then the entries as they are
    // stored, lowest byte first. The width doubles as the leaf kind, and read_leaf takes it as
    // such.
    void Serialize(DeflateCtx &writer) const override {
        writer.write_vint32(uint32_t(sizeof(E)));
        writer.write_vint32(uint32_t(count));
        unsigned char bytes[kNumberOfInitialBuffers * sizeof(E)];
        for (unsigned i = 0; i < count; ++i)
            for (unsigned b = 0; b < sizeof(E); ++b)
                bytes[i * sizeof(E) + b] = uint8_t(uint64_t(entries()[i]) >> (8 * b));
        writer.write_bytes(bytes, count * sizeof(E));
    }
    ValueIterator<K> *valueIterator(K prefix, void *storage) const override {
        static_assert(sizeof(RLEKeyIterator<K, E>) <= kLeafIteratorStorage);
        if (storage == nullptr) return nullptr;
        return new (storage) RLEKeyIterator<K, E>(entries(), count, prefix);
    }
    LeafKind Kind() const override { return LeafKind(sizeof(E)); }
    size_t Size() const override { return bytes_for(cap); }
    KeyHolder<K> *CloneInto(void *memory) const override {
        auto *copy = new (memory) RLEKeyHolder(cap);
        copy->count = count;
        memcpy(copy->entries(), entries(), size_t(count) * sizeof(E));
        return copy;
    }
    // Counts entries and not keys, since a run of any length takes at most two. Three entries with
    // 2 more need 5, so a leaf of capacity 4 moves to 8. The merge and the removal write within
    // cap, so a leaf has to come through here before it is changed.
    KeyHolder<K> *WithRoom(unsigned extra, uint64_t, SetAllocator allocator) override {
        const unsigned want = capacity_class(count + extra);
        return want > cap ? moved_to(want, allocator) : this;
    }
    KeyHolder<K> *Fitted(SetAllocator allocator) override {
        // Two entries are kept free, so the next single insertion fits without a move. After a
        // bulk merge, 10 entries in a leaf of 63 shrink to capacity 16.
        const unsigned want = capacity_class(count + 2u);
        return want < cap ? moved_to(want, allocator) : this;
    }
    static size_t bytes_for(unsigned capacity) {
        return sizeof(RLEKeyHolder) + capacity * sizeof(E);
    }
    // Tests what the merge and the searches take for granted: a kind that suits the shift, 1 to 61
    // entries, a capacity that is a class, and runs that ascend with a gap between them.
    bool Check(int shift) const override {
        if (Kind() != leaf_kind_for_shift(shift)) return false;
        if (count == 0 || count > kNumberOfInitialBuffers - 2 || count > cap) return false;
        if (cap != capacity_class(cap)) return false;
        uint64_t lowMax = std::min<uint64_t>(uint64_t(low_mask<uint64_t>(shift)), kLowMax);
        bool first = true;
        uint64_t prevEnd = 0;
        for (unsigned i = 0; i < count;) {
            uint64_t s = entries()[i];
            if (s & F) return false;
            uint64_t e = s;
            if (i + 1 < count && (entries()[i + 1] & F)) {
                uint64_t n = entries()[i + 1] & kLowMax;
                if (n == 0) return false;
                e = s + n;
                i += 2;
            } else {
                i += 1;
            }
            if (e > lowMax || e < s) return false;
            // After 5 to 9 the next item may start at 11 at the earliest, because a merge would
            // have taken 10 into the run.
            if (!first && s < prevEnd + 2) return false;
            prevEnd = e;
            first = false;
        }
        return true;
    }

private:
    // A copy with room for capacity entries in place of this leaf, which is freed.
    KeyHolder<K> *moved_to(unsigned capacity, SetAllocator allocator) {
        void *mem = vs_alloc(allocator, bytes_for(capacity));
        KI_CHECK_ALLOC(kCheckModule, mem, "leaf allocation", "function %s", __func__);
        auto *moved = new (mem) RLEKeyHolder(capacity);
        moved->count = count;
        memcpy(moved->entries(), entries(), size_t(count) * sizeof(E));
        this->~RLEKeyHolder();
        vs_free(allocator, this);
        return moved;
    }
};

// Gives an empty leaf of the wanted kind, or null if memory runs out. The capacity counts for
// run-length leaves only; a bitmap leaf starts in the small form with 8 places and grows from
// there.
template <typename K>
KeyHolder<K> *make_leaf(LeafKind kind, SetAllocator allocator, unsigned capacity = kMinCapacity) {
    void *mem = nullptr;
    capacity = capacity_class(capacity);
    switch (kind) {
        case LeafKind::Bitmap:
            if ((mem = vs_alloc(allocator, SmallBitmapHolder<K>::bytes_for(kSmallBitmapMin))))
                return new (mem) SmallBitmapHolder<K>(kSmallBitmapMin);
            break;
        case LeafKind::Rle16:
            if ((mem = vs_alloc(allocator, RLEKeyHolder<K, uint16_t>::bytes_for(capacity))))
                return new (mem) RLEKeyHolder<K, uint16_t>(capacity);
            break;
        case LeafKind::Rle32:
            if ((mem = vs_alloc(allocator, RLEKeyHolder<K, uint32_t>::bytes_for(capacity))))
                return new (mem) RLEKeyHolder<K, uint32_t>(capacity);
            break;
        case LeafKind::Rle64:
            if ((mem = vs_alloc(allocator, RLEKeyHolder<K, uint64_t>::bytes_for(capacity))))
                return new (mem) RLEKeyHolder<K, uint64_t>(capacity);
            break;
    }
    return nullptr;
}

template <typename K>
KeyHolder<K> *make_leaf_or_die(LeafKind kind, SetAllocator allocator) {
    KeyHolder<K> *leaf = make_leaf<K>(kind, allocator);
    KI_CHECK_ALLOC(kCheckModule, leaf, "leaf allocation", "function %s", __func__);
    return leaf;
}

// The slot's leaf with room for extra more entries, the slot updated when it moved.
template <typename K>
KeyHolder<K> *leaf_with_room(SlotWord &slot, unsigned entries, uint64_t keys,
                             SetAllocator allocator) {
    KeyHolder<K> *leaf = slot_leaf<K>(slot)->WithRoom(entries, keys, allocator);
    // WithRoom may have freed the old leaf, so the slot must take the new address before anything
    // follows it again.
    slot = reinterpret_cast<SlotWord>(leaf);
    return leaf;
}

CombLevel_s *take_level_or_die(malloc_chain_s *chain) {
    CombLevel_s *level = take_level(chain);
    KI_CHECK_ALLOC(kCheckModule, level, "level allocation", "function %s", __func__);
    return level;
}

template <typename K>
size_t inner_insert_bulk(CombLevel_s *level, FlatContextWithPfx<K> &in, unsigned depth,
                         malloc_chain_s *chain, CollectorContext<K> *collector);

template <typename K>
SlotWord burst_leaf(KeyHolder<K> *leaf, unsigned depth, malloc_chain_s *chain);

// Adds the keys first..last, above every key below the level, to the level's subtree: runs are
// cut at slot boundaries and appended to the slots' leaves, which burst in turn when full.
template <typename K>
void insert_range(CombLevel_s *level, K first, K last, unsigned depth, malloc_chain_s *chain) {
    const int s = level_shift<K>(depth);
    for (;;) {
        // A run is cut where the slot's low bits are all ones. At shift 12, 0x1FFE to 0x3001
        // becomes 0x1FFE to 0x1FFF in slot 1, 0x2000 to 0x2FFF in slot 2 and 0x3000 to 0x3001 in
        // slot 3.
        K slotLast = K(first | low_mask<K>(s));
        K pieceLast = std::min(last, slotLast);
        SlotWord &slot = level->children[(first >> s) & 15];
        if (slot_is_level(slot)) {
            insert_range(slot_level(slot), first, pieceLast, depth + 1, chain);
        } else {
            if (slot == 0)
                slot = reinterpret_cast<SlotWord>(
                    make_leaf_or_die<K>(leaf_kind_for_shift(s), chain->allocator));
            // The number of keys matters to bitmap leaves, which have at most 4096 low keys;
            // run-length leaves go by the two entries instead.
            const uint64_t keys = std::min<uint64_t>(uint64_t(pieceLast - first) + 1, 4096);
            KeyHolder<K> *leaf = leaf_with_room<K>(slot, 2, keys, chain->allocator);
            leaf->AppendRange(K(first & low_mask<K>(s)), K(pieceLast & low_mask<K>(s)));
            // burst_leaf has freed the leaf by the time it returns, so its result must replace the
            // slot's word at once.
            if (s > 12 && leaf->GetRawCount() >= kBurstCount) slot = burst_leaf(leaf, depth, chain);
        }
        // Leaving before first is advanced matters when last is the largest key of its type, where
        // adding 1 would wrap to 0 and start over.
        if (pieceLast == last) return;
        first = K(pieceLast + 1);
    }
}

template <typename K>
struct BurstContext {
    CombLevel_s *level;
    unsigned depth;
    malloc_chain_s *chain;
};

template <typename K>
void burst_run(K first, K last, void *context) {
    auto *b = static_cast<BurstContext<K> *>(context);
    insert_range(b->level, first, last, b->depth, b->chain);
}

// Turns a leaf into a level by replaying its runs in ascending order, the order AppendRange
// depends on. insert_range may burst one of the new leaves in turn, so the two functions can call
// each other, one level deeper each time. The old leaf is freed only after its last run has been
// read.
template <typename K>
SlotWord burst_leaf(KeyHolder<K> *leaf, unsigned depth, malloc_chain_s *chain) {
    CombLevel_s *level = take_level_or_die(chain);
    // A stale word here would be taken for a leaf or a level. Levels come zeroed from vs_alloc,
    // and clearing a set wipes the block it keeps.
    for (unsigned i = 0; i < 16; ++i)
        KI_CHECK(kCheckModule, level->children[i] == 0, "newLevel->children[i]==0", "function %s",
                 __func__);
    BurstContext<K> ctx{level, depth + 1, chain};
    leaf->ApplyRuns(burst_run<K>, &ctx);
    leaf->~KeyHolder<K>();
    vs_free(chain->allocator, leaf);
    return level_slot(level);
}

}  // namespace

// Leaves are built by placement new in allocator memory, so the destructor is called by hand and
// the memory is given back separately.
template <typename K>
void destroy_leaf(KeyHolder<K> *leaf, SetAllocator allocator) {
    leaf->~KeyHolder<K>();
    vs_free(allocator, leaf);
}

// Replaces a full run-length leaf at a level of this depth by a comb level one group deeper.
// Runs move whole, so a leaf holding long runs bursts in time proportional to its entries.
template <typename K>
SlotWord _KIValueSetBurstRLE(KeyHolder<K> *leaf, unsigned depth, malloc_chain_s *chain) {
    return burst_leaf(leaf, depth, chain);
}

namespace {

template <typename K>
size_t inner_insert_bulk(CombLevel_s *level, FlatContextWithPfx<K> &in, unsigned depth,
                         malloc_chain_s *chain, CollectorContext<K> *collector) {
    // The incoming range is saved because the loop narrows it to one slot at a time.
    const K startPrefix = in.fPfx, startMask = in.fMask;
    KI_CHECK(kCheckModule, startPrefix == (startPrefix & startMask),
             "startPrefix == (startPrefix & startMask)", "function %s", __func__);
    const int s = level_shift<K>(depth);
    const K M = high_mask<K>(s);
    size_t total = 0;
    while (in.cur != in.end && (*in.cur & startMask) == startPrefix) {
        K k = *in.cur;
        SlotWord &slot = level->children[(k >> s) & 15];
        // From here on belongs() speaks of this slot alone, so a leaf or a deeper level stops
        // after the slot's last key and the loop goes on with the next slot.
        in.fPfx = K(k & M);
        in.fMask = M;
        if (collector) collector->prefixBits = K(k & M);
        if (slot_is_level(slot)) {
            total += inner_insert_bulk(slot_level(slot), in, depth + 1, chain, collector);
        } else {
            if (slot == 0)
                slot = reinterpret_cast<SlotWord>(
                    make_leaf_or_die<K>(leaf_kind_for_shift(s), chain->allocator));
            // Asking for 63 entries or 4096 keys yields a full-size run-length leaf or a full
            // bitmap, so the merge isn't cut short by a small capacity. Fitted shrinks the leaf
            // afterwards if it holds little.
            KeyHolder<K> *leaf =
                leaf_with_room<K>(slot, kNumberOfInitialBuffers, 4096, chain->allocator);
            total += leaf->AddSortedKeysWithContext(in, collector);
            if (!(s > 12 && leaf->GetRawCount() >= kBurstCount)) {
                slot = reinterpret_cast<SlotWord>(leaf->Fitted(chain->allocator));
            } else {
                KI_CHECK(kCheckModule, leaf->GetRawCount() <= kNumberOfInitialBuffers,
                         "holder->GetRawCount() <= kNumberOfInitialBuffers", "function %s",
                         __func__);
                slot = _KIValueSetBurstRLE(leaf, depth, chain);
                // The merge may have stopped because the leaf was full. What is left of the slot's
                // keys then goes on in the level that replaced it.
                if (in.belongs())
                    total += inner_insert_bulk(slot_level(slot), in, depth + 1, chain, collector);
            }
        }
        // The outer range is put back after each slot, because both the next round and the calling
        // level go by it.
        in.fPfx = startPrefix;
        in.fMask = startMask;
    }
    return total;
}

}  // namespace

// Follows level slots down without recursion until it meets a leaf or an empty slot, which gets a
// new leaf of the kind its shift calls for. The key isn't compared with the prefix here, so the
// caller must have widened the set for it.
template <typename K>
bool _KIValueSetInnerInsert(CombLevel_s *level, K key, unsigned depth, malloc_chain_s *chain) {
    for (;;) {
        const int s = level_shift<K>(depth);
        SlotWord &slot = level->children[(key >> s) & 15];
        if (slot_is_level(slot)) {
            level = slot_level(slot);
            ++depth;
            continue;
        }
        const K mask = low_mask<K>(s);
        if (slot == 0)
            slot = reinterpret_cast<SlotWord>(
                make_leaf_or_die<K>(leaf_kind_for_shift(s), chain->allocator));
        // Asks for the two free entries that merge insists on, or for one more place in a bitmap
        // leaf.
        KeyHolder<K> *leaf = leaf_with_room<K>(slot, 2, 1, chain->allocator);
        bool added = leaf->AddKey(key, mask);
        if (s > 12 && leaf->GetRawCount() >= kBurstCount)
            slot = _KIValueSetBurstRLE(leaf, depth, chain);
        return added;
    }
}

namespace {

// Moves the whole trie one group down until the key shares the prefix.
template <typename K>
void widen_for(KIValueSet<K> *s, K key) {
    // Each round takes one group off the prefix and puts the old trie under a single slot of a new
    // top level. In a 64-bit set with prefix 0x12340000 and depth 12, the key 0x12350001 differs
    // in the last shared group: the prefix becomes 0x12300000, the depth 11, and the old top moves
    // to slot 4.
    while (s->sharedDepth > 0 && ((key ^ s->prefix) & shared_mask<K>(s->sharedDepth))) {
        const K oldPrefix = s->prefix;
        s->sharedDepth--;
        s->prefix &= shared_mask<K>(s->sharedDepth);
        CombLevel_s *level = take_level_or_die(&s->chain);
        // The top level is embedded in the set, so its slots are copied to a level from the chain
        // before it is cleared. Leaves and lower levels keep their addresses.
        memcpy(level->children, s->top.children, sizeof(level->children));
        memset(&s->top, 0, sizeof(s->top));
        s->top.children[(oldPrefix >> level_shift<K>(s->sharedDepth)) & 15] = level_slot(level);
    }
}

template <typename K>
void free_level_leaves(CombLevel_s *level, SetAllocator allocator) {
    for (SlotWord &w : level->children) {
        // Slots that hold a level are skipped, since release_all visits those levels through their
        // blocks. Zeroing the words keeps freed leaves from being found again.
        if (w != 0 && !slot_is_level(w)) destroy_leaf(slot_leaf<K>(w), allocator);
        w = 0;
    }
}

// Has to look into the leaves, because removals leave empty bitmap leaves and levels without keys
// in place.
template <typename K>
bool inner_empty(const CombLevel_s *level) {
    for (SlotWord w : level->children) {
        if (w == 0) continue;
        if (slot_is_level(w) ? !inner_empty<K>(slot_level(w)) : !slot_leaf<K>(w)->IsEmpty())
            return false;
    }
    return true;
}

template <typename K>
void inner_iterate(const CombLevel_s *level, K prefix, unsigned depth,
                   KIValueSetApplyFn<K> callback, void *context, size_t n) {
    const int s = level_shift<K>(depth);
    for (unsigned i = 0; i < 16; ++i) {
        SlotWord w = level->children[i];
        if (w == 0) continue;
        // The slot number is the key's next group, so at shift 12 slot 3 adds 0x3000 to the
        // prefix. Taking the slots from 0 to 15 gives ascending order.
        K p = K(prefix | (K(i) << s));
        if (slot_is_level(w))
            inner_iterate(slot_level(w), p, depth + 1, callback, context, n);
        else
            slot_leaf<K>(w)->Apply(n, p, callback, context);
    }
}

// The limit is tested before each slot and not within a leaf, so the result can go past it: with a
// limit of 10, a first leaf of 4096 keys gives 4096.
template <typename K>
void count_level(const CombLevel_s *level, uint64_t &n, uint64_t limit) {
    for (SlotWord w : level->children) {
        if (n >= limit) return;
        if (w == 0) continue;
        if (slot_is_level(w))
            count_level<K>(slot_level(w), n, limit);
        else {
            // Saturates: the runs of a 64-bit set can cover all 2^64 keys.
            const uint64_t c = slot_leaf<K>(w)->Count();
            n = c > ~uint64_t(0) - n ? ~uint64_t(0) : n + c;
        }
    }
}

template <typename K>
bool copy_level(CombLevel_s *dst, const CombLevel_s *src, malloc_chain_s *chain) {
    for (unsigned i = 0; i < 16; ++i) {
        SlotWord w = src->children[i];
        if (w == 0) continue;
        if (slot_is_level(w)) {
            CombLevel_s *level = take_level(chain);
            if (level == nullptr) return false;
            // The level is linked before its own slots are filled, and each leaf as soon as it is
            // cloned. After a failure the pieces already made belong to dst, and KIValueSetDestroy
            // frees them.
            dst->children[i] = level_slot(level);
            if (!copy_level<K>(level, slot_level(w), chain)) return false;
        } else {
            const KeyHolder<K> *leaf = slot_leaf<K>(w);
            void *mem = vs_alloc(chain->allocator, leaf->Size());
            if (mem == nullptr) return false;
            dst->children[i] = reinterpret_cast<SlotWord>(leaf->CloneInto(mem));
        }
    }
    return true;
}

template <typename K>
bool check_level(const CombLevel_s *level, unsigned depth) {
    const int s = level_shift<K>(depth);
    for (SlotWord w : level->children) {
        if (w == 0) continue;
        if (slot_is_level(w)) {
            // The depth is tested before going down, so a level below kMaxDepth is refused without
            // being read.
            if (depth + 1 > kMaxDepth || !check_level<K>(slot_level(w), depth + 1)) return false;
        } else if (!slot_leaf<K>(w)->Check(s)) {
            return false;
        }
    }
    return true;
}

// Adds up leaves only. KIValueSetFootprint counts the levels as whole blocks, used or not, and the
// top level as part of the set.
template <typename K>
size_t level_footprint(const CombLevel_s *level) {
    size_t bytes = 0;
    for (SlotWord w : level->children) {
        if (w == 0) continue;
        bytes += slot_is_level(w) ? level_footprint<K>(slot_level(w)) : slot_leaf<K>(w)->Size();
    }
    return bytes;
}

}  // namespace

template <typename K>
bool KIValueSetInit(KIValueSet<K> *s, SetAllocator allocator) {
    *s = KIValueSet<K>{};
    s->chain.allocator = allocator;
    // If this fails, first is null, which the loop in release_all takes as a chain without blocks.
    s->chain.first = static_cast<chain_s *>(vs_alloc(allocator, sizeof(chain_s)));
    return s->chain.first != nullptr;
}

// Frees the leaves by walking the blocks and not the trie, as each level other than the top lives
// in a block. Older blocks have their 63 levels in use, because take_level opens a new one only
// when the newest is used up; in the newest, only the first used levels have been handed out.
template <typename K>
static void release_all(KIValueSet<K> *s, bool keepNewest) {
    SetAllocator a = s->chain.allocator;
    free_level_leaves<K>(&s->top, a);
    for (chain_s *b = s->chain.first; b != nullptr;) {
        unsigned n = b == s->chain.first ? s->chain.used : kLevelsPerBlock;
        for (unsigned i = 0; i < n; ++i) free_level_leaves<K>(&b->levels[i], a);
        // The link is read before the block that holds it may be freed.
        chain_s *previous = b->previous;
        if (b != s->chain.first || !keepNewest) vs_free(a, b);
        b = previous;
    }
    // Clearing wipes the kept block whole: its levels must be blank for take_level, and its
    // previous link would otherwise lead to freed blocks.
    if (keepNewest && s->chain.first)
        memset(s->chain.first, 0, sizeof(chain_s));
    else
        s->chain.first = nullptr;
    s->chain.used = 0;
    s->empty = 1;
    s->prefix = 0;
    s->sharedDepth = 0;
}

template <typename K>
void KIValueSetClear(KIValueSet<K> *s) {
    release_all(s, true);
}

template <typename K>
void KIValueSetDestroy(KIValueSet<K> *s) {
    release_all(s, false);
}

template <typename K>
bool KIValueSetContains(const KIValueSet<K> *s, std::type_identity_t<K> key) {
    if (s->empty) return false;
    unsigned d = s->sharedDepth;
    // A key outside the shared prefix can't be in the trie, and without this test its lower groups
    // would lead to the place of a different key.
    if (d > 0 && ((key ^ s->prefix) & shared_mask<K>(d))) return false;
    const CombLevel_s *level = &s->top;
    for (;;) {
        const int sh = level_shift<K>(d);
        SlotWord w = level->children[(key >> sh) & 15];
        if (w == 0) return false;
        if (!slot_is_level(w)) return slot_leaf<K>(w)->ContainsKey(key, low_mask<K>(sh));
        level = slot_level(w);
        ++d;
    }
}

template <typename K>
bool KIValueSetInsert(KIValueSet<K> *s, std::type_identity_t<K> key) {
    // An empty set starts with all but the low 16 bits as its prefix, so its first level stands at
    // shift 12: 0x12345 gives prefix 0x10000 and slot 2. A set at depth 0 that has had keys covers
    // the whole key range and takes neither branch.
    if (s->sharedDepth > 0) {
        widen_for(s, key);
    } else if (s->empty) {
        s->sharedDepth = kFirstSharedDepth<K>;
        s->prefix = K(key & ~K(0xFFFF));
    }
    KI_CHECK(kCheckModule, level_shift<K>(s->sharedDepth) >= 0,
             "DSHIFT(s->sharedDepth) <= sizeof(ValueType)*8", "function %s", __func__);
    s->empty = 0;
    return _KIValueSetInnerInsert(&s->top, key, s->sharedDepth, &s->chain);
}

template <typename K>
bool KIValueSetRemove(KIValueSet<K> *s, std::type_identity_t<K> key) {
    if (s->empty) return false;
    unsigned d = s->sharedDepth;
    if (d > 0 && ((key ^ s->prefix) & shared_mask<K>(d))) return false;
    CombLevel_s *level = &s->top;
    for (;;) {
        const int sh = level_shift<K>(d);
        SlotWord &slot = level->children[(key >> sh) & 15];
        if (slot == 0) return false;
        if (slot_is_level(slot)) {
            level = slot_level(slot);
            ++d;
            continue;
        }
        // Taking a key out of the middle of a run needs two more entries, so room is made even for
        // a removal. A bitmap leaf is asked for 0 more keys and stays where it is.
        KeyHolder<K> *leaf = leaf_with_room<K>(slot, 2, 0, s->chain.allocator);
        bool removed = leaf->RemoveKey(key, low_mask<K>(sh));
        if (leaf->GetRawCount() >= kBurstCount) {
            slot = _KIValueSetBurstRLE(leaf, d, &s->chain);
        } else if (leaf->GetRawCount() == 0) {
            // A run-length leaf without entries must go, as its Check refuses a count of 0. The
            // levels above it stay, even if they hold nothing more.
            destroy_leaf(leaf, s->chain.allocator);
            slot = 0;
        }
        return removed;
    }
}

template <typename K>
bool KIValueSetIsEmpty(const KIValueSet<K> *s) {
    return s->empty || inner_empty<K>(&s->top);
}

template <typename K>
void KIValueSetIterate(const KIValueSet<K> *s, KIValueSetApplyFn<K> callback, void *context,
                       size_t batchSize) {
    if (s->empty || batchSize == 0) return;
    inner_iterate(&s->top, s->prefix, s->sharedDepth, callback, context, batchSize);
}

template <typename K>
uint64_t KIValueSetCount(const KIValueSet<K> *s, uint64_t limit) {
    uint64_t n = 0;
    if (!s->empty) count_level<K>(&s->top, n, limit);
    return n;
}

template <typename K>
bool KIValueSetCopy(KIValueSet<K> *dst, const KIValueSet<K> *src) {
    // dst keeps its own chain and allocator. Only the prefix, the depth and the flag are taken
    // over; levels and leaves are made anew.
    dst->prefix = src->prefix;
    dst->sharedDepth = src->sharedDepth;
    dst->empty = src->empty;
    return copy_level<K>(&dst->top, &src->top, &dst->chain);
}

template <typename K>
bool KIValueSetCheck(const KIValueSet<K> *s) {
    if (s->sharedDepth > kMaxDepth || level_shift<K>(s->sharedDepth) < 0) return false;
    if (s->prefix & ~shared_mask<K>(s->sharedDepth)) return false;
    // An empty flag next to a filled slot would hide keys, since lookups trust the flag and don't
    // look at the trie.
    if (s->empty) {
        for (SlotWord w : s->top.children)
            if (w) return false;
    }
    return check_level<K>(&s->top, s->sharedDepth);
}

template <typename K>
size_t KIValueSetFootprint(const KIValueSet<K> *s) {
    size_t bytes = sizeof(*s);
    for (chain_s *b = s->chain.first; b != nullptr; b = b->previous) bytes += sizeof(chain_s);
    return bytes + level_footprint<K>(&s->top);
}

size_t _KIValueSetAddSortedValues(KIValueSet64 *s, const uint64_t *keys, size_t n,
                                  KIValueSet64 *collector) {
    if (n < 1) return 0;
    // Keys collected into the set being filled are in it anyway.
    if (collector == s) collector = nullptr;
    if (s->empty) {
        s->sharedDepth = kFirstSharedDepth<uint64_t>;
        s->prefix = keys[0] & ~uint64_t(0xFFFF);
        s->empty = 0;
    }
    FlatContextWithPfx<uint64_t> in{keys, keys + n, 0, 0};
    CollectorContext<uint64_t> cc{0, collector};
    size_t total = 0;
    for (;;) {
        // Each round widens the prefix for one key and then takes in the keys that share it. For
        // 3, 3 and 0x20005 in an empty set, the first round adds 3 and meets it again as a repeat;
        // the second widens to depth 11 and adds 0x20005 under slot 2. The result is 2.
        widen_for(s, *in.cur);
        in.fMask = shared_mask<uint64_t>(s->sharedDepth);
        s->prefix &= in.fMask;
        in.fPfx = s->prefix;
        total += inner_insert_bulk<uint64_t>(&s->top, in, s->sharedDepth, &s->chain,
                                             collector ? &cc : nullptr);
        in.fPfx = in.fMask = 0;
        if (in.cur == in.end) return total;
        // Keys can be left over only while some prefix is shared; at depth 0 the range takes in
        // every key.
        KI_CHECK(kCheckModule, s->sharedDepth > 0, "s->sharedDepth", "function %s", __func__);
    }
}

// ---- iterator ---------------------------------------------------------------------------

template <typename K>
KIValueSetIterator<K>::KIValueSetIterator(const KIValueSet<K> *s) : set_(s) {
    static_assert(kLeafIteratorStorage <= sizeof(storage_));
}

template <typename K>
KIValueSetIterator<K>::~KIValueSetIterator() {
    drop_leaf_iterator();
}

template <typename K>
void KIValueSetIterator<K>::drop_leaf_iterator() {
    // The leaf iterator lives in storage_, so only its destructor runs and no memory is freed.
    // leaf_ must be null afterwards, or Next would go on using it.
    if (leaf_) leaf_->~ValueIterator<K>();
    leaf_ = nullptr;
}

template <typename K>
bool KIValueSetIterator<K>::advance_to_next_leaf() {
    if (!started_) {
        started_ = true;
        if (set_->empty) return false;
        stack_[++sp_] = Frame{&set_->top, 0, set_->sharedDepth, set_->prefix};
    }
    while (sp_ >= 0) {
        Frame &f = stack_[sp_];
        if (f.slot == 16) {
            --sp_;
            continue;
        }
        // The slot number moves on before a child is entered, so on return to this frame the walk
        // continues with the next sibling.
        unsigned i = f.slot++;
        SlotWord w = f.level->children[i];
        if (w == 0) continue;
        K p = K(f.prefix | (K(i) << level_shift<K>(f.depth)));
        if (slot_is_level(w)) {
            if (sp_ + 1 >= int(sizeof(stack_) / sizeof(stack_[0]))) continue;
            stack_[++sp_] = Frame{slot_level(w), 0, f.depth + 1, p};
        } else {
            leaf_ = slot_leaf<K>(w)->valueIterator(p, storage_);
            return true;
        }
    }
    return false;
}

// Drains the current leaf and then fetches the next one, until the buffer is full or the walk has
// ended. One batch can span leaves here, unlike in KIValueSetIterate.
template <typename K>
size_t KIValueSetIterator<K>::Next(K *buffer, size_t n) {
    size_t got = 0;
    while (got < n && !done_) {
        if (leaf_) {
            while (got < n && leaf_->hasMore()) buffer[got++] = leaf_->nextKey();
            // A full buffer leaves the leaf iterator in place, and the next call resumes within
            // the same leaf.
            if (got == n) break;
            drop_leaf_iterator();
        }
        if (!advance_to_next_leaf()) done_ = true;
    }
    return got;
}

// ---- leaves read from the byte form -----------------------------------------------------

int read_leaf(InflateCtx &reader, int shift, SetAllocator allocator, KeyHolder<uint64_t> **out) {
    using K = uint64_t;
    *out = nullptr;
    // The kind describes the bytes and not the leaf to be made: run-length data is decoded into
    // runs and stored in whatever form the shift calls for.
    uint32_t kind;
    if (!reader.read_vint32(kind)) return kReadTruncated;
    if (kind == uint32_t(LeafKind::Bitmap)) {
        unsigned char bytes[512];
        if (reader.read_bytes(bytes, sizeof(bytes)) != sizeof(bytes)) return kReadTruncated;
        if (shift > 12) return kReadInvalid;
        void *mem = vs_alloc(allocator, sizeof(BitmapHolder<K>));
        if (mem == nullptr) return kReadNoMemory;
        auto *leaf = new (mem) BitmapHolder<K>();
        for (unsigned w = 0; w < 64; ++w) {
            uint64_t v = 0;
            for (unsigned b = 0; b < 8; ++b) v |= uint64_t(bytes[w * 8 + b]) << (8 * b);
            leaf->bits[w] = v;
        }
        // A leaf with bits beyond the shift's low keys is destroyed here, since the caller gets an
        // error code and no leaf to free.
        if (!leaf->Check(shift)) {
            destroy_leaf<K>(leaf, allocator);
            return kReadInvalid;
        }
        *out = leaf->Fitted(allocator);
        return 0;
    }
    if (kind != 2 && kind != 4 && kind != 8) return kReadBadKind;
    uint32_t count;
    if (!reader.read_vint32(count)) return kReadTruncated;
    // A leaf at rest holds at most 61 entries; a fuller one could not take a split run.
    if (count >= kBurstCount) return kReadTruncated;
    unsigned char bytes[kNumberOfInitialBuffers * 8];
    // The count is at most 61 and the kind at most 8, so the 488 bytes this can ask for fit the
    // buffer of 504.
    if (reader.read_bytes(bytes, count * kind) != count * kind) return kReadTruncated;
    // Run-length data without entries is a success that leaves *out null, so a caller has to look
    // at both.
    if (count == 0) return 0;
    // Decode the items, checking that they ascend, don't touch and fit the level's low keys.
    const uint64_t flag = uint64_t(1) << (kind * 8 - 1);
    // A low key must fit both the level and the entry width: 2-byte entries leave 15 bits, so at
    // most 0x7FFF.
    const uint64_t lowMax = std::min(low_mask<uint64_t>(shift), flag - 1);
    uint64_t starts[kNumberOfInitialBuffers], ends[kNumberOfInitialBuffers];
    unsigned items = 0;
    auto entry = [&](unsigned i) {
        uint64_t v = 0;
        for (unsigned b = 0; b < kind; ++b) v |= uint64_t(bytes[i * kind + b]) << (8 * b);
        return v;
    };
    // The 2-byte entries 5, 0x8004, 12 give the items 5 to 9 and 12. A marker where a first key is
    // due is refused, so a run can't appear without its start.
    for (unsigned i = 0; i < count;) {
        uint64_t s = entry(i), e = s;
        if (s & flag) return kReadInvalid;
        if (i + 1 < count && (entry(i + 1) & flag)) {
            uint64_t n = entry(i + 1) & (flag - 1);
            if (n == 0 || n > lowMax) return kReadInvalid;
            e = s + n;
            i += 2;
        } else {
            i += 1;
        }
        if (e > lowMax) return kReadInvalid;
        if (items > 0 && s < ends[items - 1] + 2) return kReadInvalid;
        starts[items] = s;
        ends[items] = e;
        ++items;
    }
    const LeafKind want = leaf_kind_for_shift(shift);
    KeyHolder<K> *leaf = nullptr;
    if (want == LeafKind::Bitmap) {
        // Built in the full form first, where setting bits needs neither order nor room; Fitted
        // then picks the small form for 128 keys or fewer.
        void *mem = vs_alloc(allocator, sizeof(BitmapHolder<K>));
        if (mem == nullptr) return kReadNoMemory;
        auto *bm = new (mem) BitmapHolder<K>();
        for (unsigned i = 0; i < items; ++i)
            for (uint64_t v = starts[i];; ++v) {
                bm->bits[v >> 6] |= uint64_t(1) << (v & 63);
                if (v == ends[i]) break;
            }
        leaf = bm->Fitted(allocator);
    } else {
        // An item takes the same number of entries in any width, so count entries are enough, and
        // the 2 extra leave room for the next insertion.
        leaf = make_leaf<K>(want, allocator, count + 2);
        if (leaf == nullptr) return kReadNoMemory;
        // Writes the runs with the marker bit of the target width, which can differ from the width
        // that was read: 0x8004 in 2-byte entries becomes 0x80000004 in 4-byte ones.
        auto fill = [&](auto *rle, auto marker) {
            using E = std::remove_reference_t<decltype(rle->entries()[0])>;
            unsigned n = 0;
            for (unsigned i = 0; i < items; ++i) {
                rle->entries()[n++] = E(starts[i]);
                if (ends[i] != starts[i]) rle->entries()[n++] = E(marker | E(ends[i] - starts[i]));
            }
            rle->count = E(n);
        };
        if (want == LeafKind::Rle16) {
            fill(static_cast<RLEKeyHolder<K, uint16_t> *>(leaf), uint16_t(1u << 15));
        } else if (want == LeafKind::Rle32) {
            fill(static_cast<RLEKeyHolder<K, uint32_t> *>(leaf), uint32_t(1) << 31);
        } else {
            fill(static_cast<RLEKeyHolder<K, uint64_t> *>(leaf), uint64_t(1) << 63);
        }
    }
    *out = leaf;
    return 0;
}

#define KIVS_INSTANTIATE(K)                                                                 \
    template bool KIValueSetInit<K>(KIValueSet<K> *, SetAllocator);                         \
    template void KIValueSetDestroy<K>(KIValueSet<K> *);                                    \
    template void KIValueSetClear<K>(KIValueSet<K> *);                                      \
    template bool KIValueSetContains<K>(const KIValueSet<K> *, std::type_identity_t<K>);    \
    template bool KIValueSetInsert<K>(KIValueSet<K> *, std::type_identity_t<K>);            \
    template bool KIValueSetRemove<K>(KIValueSet<K> *, std::type_identity_t<K>);            \
    template bool KIValueSetIsEmpty<K>(const KIValueSet<K> *);                              \
    template void KIValueSetIterate<K>(const KIValueSet<K> *, KIValueSetApplyFn<K>, void *, \
                                       size_t);                                             \
    template uint64_t KIValueSetCount<K>(const KIValueSet<K> *, uint64_t);                  \
    template bool KIValueSetCopy<K>(KIValueSet<K> *, const KIValueSet<K> *);                \
    template bool KIValueSetCheck<K>(const KIValueSet<K> *);                                \
    template size_t KIValueSetFootprint<K>(const KIValueSet<K> *);                          \
    template void destroy_leaf<K>(KeyHolder<K> *, SetAllocator);                            \
    template class KIValueSetIterator<K>;

// The templates are defined in a source file and not in a header, so each key type that other
// sources use has to be instantiated here.
KIVS_INSTANTIATE(uint32_t)
KIVS_INSTANTIATE(uint64_t)

}  // namespace ki::vs
