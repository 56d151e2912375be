// Bit vectors: bit i in byte i / 8 under the mask 0x80 >> (i % 8), a count of bits in use.
#include <cstring>
#include <vector>

#include "host/tessel/TSInternal.h"

// Packs bits into a byte vector, highest bit first, beside a count of the bits in use. Exported
// functions resolve the reference and check the index or range before get_bit or put_bit touches
// the bytes, as those two check nothing. Creation goes through make, and changes of length go
// through set_count. Both creation from bytes and shrinking clear the unused tail of the last
// byte, which lets equality compare whole bytes and growth expose only zeros.
struct __TSBitVector {
    TSRuntimeBase base;
    std::vector<uint8_t> bytes;  // always (count + 7) / 8 long; bits past count are 0
    size_t count = 0;
};

namespace ts {
namespace {

__TSBitVector *bv_of(TSTypeRef ref) { return as<__TSBitVector>(ref, kTypeBitVector); }
__TSBitVector *mutable_bv_of(TSTypeRef ref) {
    return as_mutable<__TSBitVector>(ref, kTypeBitVector);
}

// Bit 10 is in byte 1 under mask 0x80 >> 2, which is 0x20. The index must be below count.
inline bool get_bit(const __TSBitVector *v, size_t i) {
    return v->bytes[i >> 3] & (0x80 >> (i & 7));
}
inline void put_bit(__TSBitVector *v, size_t i, bool on) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i & 7));
    if (on)
        v->bytes[i >> 3] |= mask;
    else
        v->bytes[i >> 3] &= static_cast<uint8_t>(~mask);
}

bool range_ok(const __TSBitVector *v, TSRange r) { return range_within(r, v->count); }

void set_count(__TSBitVector *v, size_t count) {
    // Going from 20 to 10 clears bits 10 to 15 and stops at the byte boundary; the resize then
    // cuts off the third byte. Going from 13 to 10 clears bits 10 to 12.
    if (count < v->count) {
        // Clear the dropped bits of the last byte so that equality and growth see zeros.
        for (size_t i = count; i < v->count && (i & 7); ++i) put_bit(v, i, false);
    }
    // Resized before count changes, so a failed allocation while growing leaves the old count
    // still matching the bytes.
    v->bytes.resize((count + 7) / 8, 0);
    v->count = count;
}

Boolean bv_equal(TSTypeRef a, TSTypeRef b) {
    auto *x = static_cast<const __TSBitVector *>(a), *y = static_cast<const __TSBitVector *>(b);
    // Comparing bytes is exact only because the bits past count are kept at zero.
    return x->count == y->count && x->bytes == y->bytes;
}
// Equal vectors have equal counts, so the hash agrees with bv_equal; changing a bit does not alter
// it.
TSHashCode bv_hash(TSTypeRef obj) { return static_cast<const __TSBitVector *>(obj)->count; }

// Both give nullptr (and hold nothing) when memory is short.
__TSBitVector *make(bool isMutable, TSIndex capacity) {
    return fill_new(create<__TSBitVector>(kTypeBitVector), [&](__TSBitVector *v) {
        // Capacity is given in bits and rounded up to bytes: 9 bits reserve 2.
        v->bytes.reserve((capacity_hint(capacity) + 7) / 8);
        if (isMutable) mark_mutable(v);
    });
}

__TSBitVector *copy_of(const __TSBitVector *src, bool isMutable, TSIndex capacity) {
    return fill_new(make(isMutable, capacity), [&](__TSBitVector *v) {
        v->bytes = src->bytes;
        v->count = src->count;
    });
}

}  // namespace

const TSRuntimeClass kBitVectorClass = {
    0, "TSBitVector", nullptr, destroy_finalize<__TSBitVector>, bv_equal, bv_hash, nullptr};

}  // namespace ts

using namespace ts;

extern "C" TSTypeID TSBitVectorGetTypeID(void) { return kTypeBitVector; }

extern "C" TSBitVectorRef TSBitVectorCreate(TSAllocatorRef, const uint8_t *bytes, TSIndex numBits) {
    if (numBits < 0 || (!bytes && numBits > 0)) return nullptr;
    size_t n = static_cast<size_t>(numBits);
    return fill_new(make(false, numBits), [&](__TSBitVector *v) {
        // Reads whole bytes from the caller, so 13 bits need a buffer of 2 bytes.
        v->bytes.assign(bytes, bytes + (n + 7) / 8);
        v->count = n;
        // Clears the caller's stray bits past the count. For 13 bits, 0xFF00 >> 5 has the low byte
        // 0xF8, which keeps the top five bits. The test also keeps back() from being called on an
        // empty vector.
        if (n & 7) v->bytes.back() &= static_cast<uint8_t>(0xFF00 >> (n & 7));
    });
}

extern "C" TSBitVectorRef TSBitVectorCreateCopy(TSAllocatorRef, TSBitVectorRef bv) {
    __TSBitVector *src = bv_of(bv);
    if (!src) return nullptr;
    // Immutable vectors are shared by adding a reference; only a mutable one has its bytes copied.
    if (!is_mutable(src)) return static_cast<TSBitVectorRef>(TSRetain(src));
    return copy_of(src, false, 0);
}

// The count starts at zero whatever the capacity, so TSBitVectorSetCount must come before any bit
// can be set.
extern "C" TSMutableBitVectorRef TSBitVectorCreateMutable(TSAllocatorRef, TSIndex capacity) {
    return make(true, capacity);
}

extern "C" TSMutableBitVectorRef TSBitVectorCreateMutableCopy(TSAllocatorRef, TSIndex capacity,
                                                              TSBitVectorRef bv) {
    __TSBitVector *src = bv_of(bv);
    return src ? copy_of(src, true, capacity) : nullptr;
}

extern "C" TSIndex TSBitVectorGetCount(TSBitVectorRef bv) {
    __TSBitVector *v = bv_of(bv);
    return v ? static_cast<TSIndex>(v->count) : 0;
}

extern "C" TSBit TSBitVectorGetBitAtIndex(TSBitVectorRef bv, TSIndex index) {
    __TSBitVector *v = bv_of(bv);
    // An index out of range reads as 0, just like a clear bit.
    if (!v || index < 0 || static_cast<size_t>(index) >= v->count) return 0;
    return get_bit(v, static_cast<size_t>(index));
}

extern "C" TSIndex TSBitVectorGetCountOfBit(TSBitVectorRef bv, TSRange range, TSBit value) {
    __TSBitVector *v = bv_of(bv);
    if (!v || !range_ok(v, range)) return 0;
    TSIndex ones = 0;
    for (size_t i = static_cast<size_t>(range.location),
                end = i + static_cast<size_t>(range.length);
         i < end;) {
        // A byte is counted whole only if it starts on a boundary and ends inside the range. For
        // location 3, length 15, bits 3 to 7 go singly, 8 to 15 as one byte, then 16 and 17
        // singly.
        if ((i & 7) == 0 && i + 8 <= end) {
            ones += __builtin_popcount(v->bytes[i >> 3]);
            i += 8;
        } else {
            ones += get_bit(v, i);
            ++i;
        }
    }
    // Only ones are counted; zeros are what remains of the range.
    return value ? ones : range.length - ones;
}

extern "C" Boolean TSBitVectorContainsBit(TSBitVectorRef bv, TSRange range, TSBit value) {
    return TSBitVectorGetCountOfBit(bv, range, value) > 0;
}

extern "C" TSIndex TSBitVectorGetFirstIndexOfBit(TSBitVectorRef bv, TSRange range, TSBit value) {
    __TSBitVector *v = bv_of(bv);
    if (!v || !range_ok(v, range)) return kTSNotFound;
    // Any nonzero value searches for set bits, and the index returned counts from the start of the
    // vector.
    for (TSIndex i = range.location; i < range.location + range.length; ++i)
        if (get_bit(v, static_cast<size_t>(i)) == (value != 0)) return i;
    return kTSNotFound;
}

extern "C" TSIndex TSBitVectorGetLastIndexOfBit(TSBitVectorRef bv, TSRange range, TSBit value) {
    __TSBitVector *v = bv_of(bv);
    if (!v || !range_ok(v, range)) return kTSNotFound;
    // The test comes before the decrement, so the body sees the last index first and the range's
    // start last. An empty range never enters it.
    for (TSIndex i = range.location + range.length; i-- > range.location;)
        if (get_bit(v, static_cast<size_t>(i)) == (value != 0)) return i;
    return kTSNotFound;
}

extern "C" void TSBitVectorGetBits(TSBitVectorRef bv, TSRange range, uint8_t *bytes) {
    __TSBitVector *v = bv_of(bv);
    if (!v || !bytes || !range_ok(v, range)) return;
    size_t n = static_cast<size_t>(range.length);
    // The output is packed from its own bit 0, not aligned with the source: location 10, length 3
    // fills the top three bits of the first byte and leaves the other five zero.
    memset(bytes, 0, (n + 7) / 8);
    for (size_t k = 0; k < n; ++k)
        if (get_bit(v, static_cast<size_t>(range.location) + k))
            bytes[k >> 3] |= static_cast<uint8_t>(0x80 >> (k & 7));
}

// Growth adds clear bits and shrinking discards the tail; a negative count is ignored.
extern "C" void TSBitVectorSetCount(TSMutableBitVectorRef bv, TSIndex count) {
    __TSBitVector *v = mutable_bv_of(bv);
    // A count past the size limit leaves the vector as it was.
    if (v && count >= 0 && static_cast<size_t>(count) / 8 <= kMaxObjectBytes)
        no_throw([&] { return set_count(v, static_cast<size_t>(count)), true; }, false);
}

extern "C" void TSBitVectorSetBitAtIndex(TSMutableBitVectorRef bv, TSIndex index, TSBit value) {
    __TSBitVector *v = mutable_bv_of(bv);
    if (!v || index < 0 || static_cast<size_t>(index) >= v->count) return;
    put_bit(v, static_cast<size_t>(index), value != 0);
}

extern "C" void TSBitVectorSetBits(TSMutableBitVectorRef bv, TSRange range, TSBit value) {
    __TSBitVector *v = mutable_bv_of(bv);
    if (!v || !range_ok(v, range)) return;
    for (TSIndex i = range.location; i < range.location + range.length; ++i)
        put_bit(v, static_cast<size_t>(i), value != 0);
}

extern "C" void TSBitVectorSetAllBits(TSMutableBitVectorRef bv, TSBit value) {
    // An immutable vector passes through the count here but is turned away inside
    // TSBitVectorSetBits.
    TSBitVectorSetBits(bv, TSRangeMake(0, TSBitVectorGetCount(bv)), value);
}

extern "C" void TSBitVectorFlipBitAtIndex(TSMutableBitVectorRef bv, TSIndex index) {
    __TSBitVector *v = mutable_bv_of(bv);
    if (!v || index < 0 || static_cast<size_t>(index) >= v->count) return;
    put_bit(v, static_cast<size_t>(index), !get_bit(v, static_cast<size_t>(index)));
}
