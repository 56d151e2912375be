// Growable vector of 64-bit words holding result sequences: a header word (store tag in bits
// 63-32, kind in bits 31-16, id count in bits 15-0) followed by its ids. The words come from
// malloc or from an anonymous mapping; the vector frees them the way they came.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plistbytes {

class OidVector {
public:
    OidVector() = default;
    ~OidVector() { release(); }
    OidVector(const OidVector &) = delete;
    OidVector &operator=(const OidVector &) = delete;

    bool reserve(size_t capacityWords);
    // Takes over words (count used, capacity in words); freed with free() unless set mapped.
    void adopt(uint64_t *words, size_t count, size_t capacity);
    void set_malloced(bool malloced) { malloced_ = malloced; }
    bool copy_from(const OidVector &other);

    bool begin_sequence(uint32_t storeTag, uint16_t kind);
    // Room for capacity more ids at the returned position, or NULL.
    uint64_t *begin_bulk_add(size_t capacity);
    bool end_bulk_add(const uint64_t *fill);
    bool end_sequence();

    uint64_t *words() { return words_; }
    const uint64_t *words() const { return words_; }
    size_t count() const { return count_; }

    // Calls fn(context, sequence words, word count) for each sequence in [start, start + count):
    // a header whose count runs past the end is cut to the words there are.
    void apply(size_t start, size_t count, void (*fn)(void *, uint64_t *, size_t), void *context);

private:
    void release();
    bool grow(size_t needWords);

    uint64_t *words_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    bool malloced_ = true;
    bool sequenceOpen_ = false;
    size_t sequenceHeader_ = 0;
    size_t bulkLimit_ = 0;  // end of the room handed out by begin_bulk_add
    bool bulkOpen_ = false;
};

constexpr uint64_t sequence_header(uint32_t storeTag, uint16_t kind, uint16_t count) {
    return uint64_t{storeTag} << 32 | uint64_t{kind} << 16 | count;
}
constexpr uint16_t sequence_count(uint64_t header) { return static_cast<uint16_t>(header); }

}  // namespace plistbytes
