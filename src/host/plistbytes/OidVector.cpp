// Result-sequence vectors. A mapped vector that must grow moves to malloc'd words.
#include "host/plistbytes/OidVector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plistbytes {

namespace {
// Stores runs of ids, each behind a header word that counts them, in one block that grows as
// needed. A writer opens a sequence, takes room with begin_bulk_add, fills it through the raw
// pointer, hands the end position to end_bulk_add, then closes with end_sequence, which writes the
// count. Positions are kept as indexes because grow may move the block, which makes earlier
// pointers stale.
constexpr size_t kMaxSequenceIds = 0xFFFF;
// Doubling from below this limit gives at most SIZE_MAX / 8 words, so the byte size in grow cannot
// overflow.
constexpr size_t kMaxWords = SIZE_MAX / 16;
}  // namespace

void OidVector::release() {
    if (words_ != nullptr) {
        if (malloced_) {
            std::free(words_);
        } else {
            // munmap needs the mapped length, so the capacity in bytes is rounded up to whole
            // pages: with 4096-byte pages, 600 words (4800 bytes) unmap 8192.
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            const size_t bytes = (capacity_ * sizeof(uint64_t) + page - 1) / page * page;
            munmap(words_, bytes);
        }
    }
    words_ = nullptr;
    count_ = capacity_ = 0;
    malloced_ = true;
}

bool OidVector::grow(size_t needWords) {
    if (needWords <= capacity_) return true;
    if (needWords > kMaxWords) return false;
    size_t cap = capacity_ < 16 ? 16 : capacity_;
    while (cap < needWords) cap *= 2;
    uint64_t *fresh;
    if (malloced_) {
        fresh = static_cast<uint64_t *>(std::realloc(words_, cap * sizeof(uint64_t)));
        if (fresh == nullptr) return false;
    } else {
        fresh = static_cast<uint64_t *>(std::malloc(cap * sizeof(uint64_t)));
        if (fresh == nullptr) return false;
        if (count_ != 0) std::memcpy(fresh, words_, count_ * sizeof(uint64_t));
        // release() zeroes count_, so it is saved here and put back once the mapping is gone.
        const size_t count = count_;
        release();
        count_ = count;
    }
    words_ = fresh;
    capacity_ = cap;
    malloced_ = true;
    return true;
}

bool OidVector::reserve(size_t capacityWords) { return grow(capacityWords); }

void OidVector::adopt(uint64_t *words, size_t count, size_t capacity) {
    release();
    words_ = words;
    capacity_ = capacity < count ? count : capacity;
    count_ = words ? count : 0;
    malloced_ = true;
}

bool OidVector::copy_from(const OidVector &other) {
    release();
    if (!grow(other.count_)) return false;
    if (other.count_ != 0) std::memcpy(words_, other.words_, other.count_ * sizeof(uint64_t));
    count_ = other.count_;
    return true;
}

bool OidVector::begin_sequence(uint32_t storeTag, uint16_t kind) {
    if (bulkOpen_) return false;
    if (sequenceOpen_ && !end_sequence()) return false;
    if (!grow(count_ + 1)) return false;
    sequenceHeader_ = count_;
    words_[count_++] = sequence_header(storeTag, kind, 0);
    sequenceOpen_ = true;
    return true;
}

uint64_t *OidVector::begin_bulk_add(size_t capacity) {
    // Testing capacity first keeps count_ + capacity from wrapping.
    if (bulkOpen_ || capacity > kMaxWords || !grow(count_ + capacity)) return nullptr;
    bulkOpen_ = true;
    bulkLimit_ = count_ + capacity;
    return words_ + count_;
}

bool OidVector::end_bulk_add(const uint64_t *fill) {
    if (!bulkOpen_) return false;
    // The room is closed even when fill is rejected; count_ then stays as it was, so the ids
    // written there are not counted.
    bulkOpen_ = false;
    if (fill < words_ + count_ || fill > words_ + bulkLimit_) return false;  // not our room
    count_ = static_cast<size_t>(fill - words_);
    return true;
}

bool OidVector::end_sequence() {
    if (!sequenceOpen_ || bulkOpen_) return false;
    sequenceOpen_ = false;
    const size_t h = sequenceHeader_;
    const size_t n = count_ - h - 1;
    const uint64_t head = words_[h] & ~uint64_t{0xFFFF};
    if (n <= kMaxSequenceIds) {
        words_[h] = head | n;
        return true;
    }
    // More ids than a header counts: split into sequences of at most 0xFFFF ids each.
    const size_t chunks = (n + kMaxSequenceIds - 1) / kMaxSequenceIds;
    if (!grow(count_ + chunks - 1)) {
        words_[h] = head | kMaxSequenceIds;
        count_ = h + 1 + kMaxSequenceIds;  // keep a consistent vector
        return false;
    }
    // Chunk j shifts right by j words to make room for the added headers, so the last one moves
    // first; going upward would overwrite ids not yet moved. With 70000 ids, chunk 1 holds 4465
    // and its header lands at h + 65536.
    for (size_t j = chunks; j-- > 0;) {
        const size_t first = j * kMaxSequenceIds;
        const size_t ids = (n - first) < kMaxSequenceIds ? n - first : kMaxSequenceIds;
        const size_t to = h + j * (kMaxSequenceIds + 1);
        std::memmove(words_ + to + 1, words_ + h + 1 + first, ids * sizeof(uint64_t));
        words_[to] = head | ids;
    }
    count_ += chunks - 1;
    return true;
}

void OidVector::apply(size_t start, size_t count, void (*fn)(void *, uint64_t *, size_t),
                      void *context) {
    if (fn == nullptr || start >= count_) return;
    // Comparing with what remains avoids an overflow in start + count.
    size_t end = count > count_ - start ? count_ : start + count;
    for (size_t at = start; at < end;) {
        size_t words = 1 + sequence_count(words_[at]);
        if (words > end - at) words = end - at;
        fn(context, words_ + at, words);
        at += words;
    }
}

}  // namespace plistbytes
