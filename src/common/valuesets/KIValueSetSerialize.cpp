// Writing and reading the byte form of 64-bit value sets, in anonymous memory or any reader.
// The reader refuses whatever the set operations could not live with: misplaced or malformed
// leaves, prefixes that disagree with their path, repeated slots and truncated data.
#include "common/valuesets/KIValueSetSerialize.h"

#include "common/slab/VMTags.h"
#include "common/streams/StoreStream.h"
#include "common/streams/VInt.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace ki::vs {

namespace {

// ---- writing ----------------------------------------------------------------------------

bool has_leaf(const CombLevel_s *level) {
    for (SlotWord w : level->children)
        if (w != 0 && (!slot_is_level(w) || has_leaf(slot_level(w)))) return true;
    return false;
}

void write_level(const CombLevel_s *level, uint64_t prefix, unsigned depth, DeflateCtx &w) {
    const int s = level_shift<uint64_t>(depth);
    for (unsigned i = 0; i < 16; ++i) {
        SlotWord word = level->children[i];
        if (word == 0) continue;
        uint64_t q = prefix | (uint64_t(i) << s);
        if (slot_is_level(word)) {
            // A nested level has no header of its own; one without leaves is left out, since its
            // end marker alone would close this level.
            if (has_leaf(slot_level(word))) write_level(slot_level(word), q, depth + 1, w);
        } else {
            w.write_vint32(depth + 1);
            w.write_vint(q);
            slot_leaf<uint64_t>(word)->Serialize(w);
        }
    }
    w.write_vint32(0);
}

// Growable anonymous mapping under memory tag 240; grows by doubling.
class MemoryStream final : public DeflateCtx {
    static constexpr int kTag = 240;

public:
    MemoryStream() { grow_to(4096); }
    ~MemoryStream() override {
        if (data_) ki::vm_unmap_anon(data_, capacity_, kTag);
    }
    void write_vint(uint64_t v) override {
        if (reserve(9)) used_ = v2_writeVInt64(data_, used_, v);
    }
    void write_vint32(uint32_t v) override {
        if (reserve(5)) used_ = v2_writeVInt32(data_, used_, v);
    }
    void write_bytes(const void *bytes, size_t length) override {
        if (length == 0 || !reserve(length)) return;
        memcpy(data_ + used_, bytes, length);
        used_ += length;
    }
    void align(size_t n) {
        size_t pad = (n - used_ % n) % n;
        if (pad && reserve(pad)) used_ += pad;  // the mapping is zero-filled
    }
    // Hands the mapping over, trimmed to whole pages of the data so that the new owner's munmap
    // of the data length frees all of it; it is no longer counted under the tag.
    void *release(size_t *length) {
        if (failed_ || data_ == nullptr) return nullptr;
        size_t keep = (used_ + 4095) & ~size_t(4095);
        if (keep < capacity_) ki::vm_unmap_anon(data_ + keep, capacity_ - keep, kTag);
        my_vm_tag_size_add(kTag, -int64_t(keep));
        void *out = data_;
        *length = used_;
        data_ = nullptr;
        capacity_ = 0;
        return out;
    }

private:
    bool reserve(size_t extra) {
        if (failed_) return false;
        if (used_ + extra <= capacity_) return true;
        size_t cap = capacity_;
        while (cap < used_ + extra) cap *= 2;
        return grow_to(cap);
    }
    bool grow_to(size_t cap) {
        void *m = ki::vm_map_anon(cap, kTag);
        if (m == MAP_FAILED) {
            failed_ = true;
            return false;
        }
        if (data_) {
            memcpy(m, data_, used_);
            ki::vm_unmap_anon(data_, capacity_, kTag);
        }
        data_ = static_cast<uint8_t *>(m);
        capacity_ = cap;
        return true;
    }

    uint8_t *data_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

// ---- reading ----------------------------------------------------------------------------

class ReadMemoryStream final : public InflateCtx {
public:
    ReadMemoryStream(const void *data, size_t size)
        : data_(static_cast<const uint8_t *>(data)), size_(size) {}
    bool read_vint32(uint32_t &v) override {
        bool malformed = false;
        v = v2_readVInt32(data_, &pos_, size_, &malformed);
        return !malformed;
    }
    bool read_vint(uint64_t &v) override {
        bool malformed = false;
        v = v2_readVInt64(data_, &pos_, size_, &malformed);
        return !malformed;
    }
    size_t read_bytes(void *destination, size_t length) override {
        size_t n = std::min(length, size_ - pos_);
        memcpy(destination, data_ + pos_, n);
        pos_ += n;
        return n;
    }
    size_t position() const { return pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Writes the byte form through a store stream, which keeps its first error.
class StoreStreamCtx final : public DeflateCtx {
public:
    explicit StoreStreamCtx(store_stream_t *stream) : stream_(stream) {}
    void write_vint(uint64_t v) override {
        uint8_t b[kV2VInt64MaxBytes];
        store_stream_write_bytes(stream_, b, v2_writeVInt64(b, 0, v));
    }
    void write_vint32(uint32_t v) override {
        uint8_t b[kV2VInt32MaxBytes];
        store_stream_write_bytes(stream_, b, v2_writeVInt32(b, 0, v));
    }
    void write_bytes(const void *bytes, size_t length) override {
        store_stream_write_bytes(stream_, bytes, length);
    }

private:
    store_stream_t *stream_;
};

// Reads the byte form through a store stream.
class ReadStreamCtx final : public InflateCtx {
public:
    explicit ReadStreamCtx(store_stream_t *stream) : stream_(stream) {}
    bool read_vint32(uint32_t &v) override {
        uint8_t b[kV2VInt64MaxBytes];
        size_t n = 0, p = 0;
        if (!fetch(b, n, true)) return false;
        v = v2_readVInt32(b, &p, n);
        return true;
    }
    bool read_vint(uint64_t &v) override {
        uint8_t b[kV2VInt64MaxBytes];
        size_t n = 0, p = 0;
        if (!fetch(b, n, false)) return false;
        v = v2_readVInt64(b, &p, n);
        return true;
    }
    size_t read_bytes(void *destination, size_t length) override {
        return store_stream_read_bytes(stream_, destination, length);
    }
    // File offset of the next byte the reader would take.
    off_t next_offset() const {
        return off_t(stream_->offset - int64_t(stream_->length - stream_->position));
    }

private:
    // One whole integer into b (n bytes); false when the stream ends inside it.
    bool fetch(uint8_t *b, size_t &n, bool variant32) {
        if (store_stream_read_bytes(stream_, b, 1) != 1) return false;
        n = variant32 && b[0] >= 0xF0 ? 5 : v2_length_from_first(b[0]);
        return store_stream_read_bytes(stream_, b + 1, n - 1) == n - 1;
    }
    store_stream_t *stream_;
};

// Reads the entries of a level at this depth, whose keys share prefix (the bits above the
// level's group), until its end marker. A nested level starts with the entry that opened it.
int read_level(KIValueSet64 *s, InflateCtx &r, CombLevel_s *level, unsigned depth, uint64_t prefix,
               const unsigned *firstDepth, const uint64_t *firstSlotPrefix) {
    const int sh = level_shift<uint64_t>(depth);
    bool haveFirst = firstDepth != nullptr;
    for (;;) {
        unsigned d;
        uint64_t q;
        if (haveFirst) {
            d = *firstDepth;
            q = *firstSlotPrefix;
            haveFirst = false;
        } else {
            uint32_t tag;
            if (!r.read_vint32(tag)) return kReadTruncated;
            if (tag == 0) return 0;
            d = tag - 1;
            if (d >= 15) return kReadBadDepth;
            if (!r.read_vint(q)) return kReadTruncated;
        }
        s->empty = 0;
        // An entry belongs to this level or below it, under the level's own prefix.
        if (d < depth) return kReadInvalid;
        if ((q & high_mask<uint64_t>(sh + 4)) != prefix) return kReadInvalid;
        SlotWord &slot = level->children[(q >> sh) & 15];
        if (slot != 0) return kReadDuplicateSlot;
        if (d == depth) {
            if (q & low_mask<uint64_t>(sh)) return kReadInvalid;
            KeyHolder<uint64_t> *leaf = nullptr;
            if (int err = read_leaf(r, sh, s->chain.allocator, &leaf)) return err;
            slot = reinterpret_cast<SlotWord>(leaf);
        } else {
            CombLevel_s *child = take_level(&s->chain);
            if (child == nullptr) return kReadNoMemory;
            slot = level_slot(child);
            uint64_t childPrefix = q & high_mask<uint64_t>(sh);
            if (int err = read_level(s, r, child, depth + 1, childPrefix, &d, &q)) return err;
        }
    }
}

}  // namespace

void KIValueSetWrite(const KIValueSet64 *s, DeflateCtx &w) {
    w.write_vint32(s->empty);
    w.write_vint32(s->sharedDepth);
    if (s->sharedDepth != 0) w.write_vint(s->prefix);
    write_level(&s->top, s->prefix, s->sharedDepth, w);
    w.write_vint(0);
}

void *KIValueSetFlatten(const KIValueSet64 *s, size_t *outLength) {
    *outLength = 0;
    MemoryStream stream;
    KIValueSetWrite(s, stream);
    stream.align(8);
    return stream.release(outLength);
}

int KIValueSetRead(KIValueSet64 *s, InflateCtx &r) {
    for (SlotWord w : s->top.children)
        KI_CHECK(kCheckModule, w == 0, "top.children[i]==0", "function %s", __func__);
    uint32_t empty, depth;
    if (!r.read_vint32(empty) || !r.read_vint32(depth)) return kReadTruncated;
    // Sets are written with a shared depth of at most 12; a depth of 15 would put leaves where
    // their entries could not be written.
    if (depth > kMaxDepth) return kReadBadDepth;
    uint64_t prefix = 0;
    if (depth != 0) {
        if (!r.read_vint(prefix)) return kReadTruncated;
        if (prefix & ~shared_mask<uint64_t>(depth)) return kReadInvalid;
    }
    s->empty = empty != 0;
    s->sharedDepth = depth;
    s->prefix = prefix;
    if (int err = read_level(s, r, &s->top, depth, prefix, nullptr, nullptr)) return err;
    uint64_t end;
    if (!r.read_vint(end)) return kReadTruncated;
    return end == 0 ? 0 : kReadInvalid;
}

void KIValueSetSerialize(const KIValueSet64 *s, store_stream_t *stream) {
    StoreStreamCtx writer(stream);
    KIValueSetWrite(s, writer);
}

int KIValueSetReadStream(KIValueSet64 *s, store_stream_t *stream, off_t *next) {
    ReadStreamCtx reader(stream);
    int err = KIValueSetRead(s, reader);
    if (err == 0 && stream->error) err = kReadTruncated;
    if (next) *next = reader.next_offset();
    return err;
}

int KIValueSetReadMemory(KIValueSet64 *s, const void *bytes, size_t length, size_t *consumed) {
    ReadMemoryStream stream(bytes, length);
    int err = KIValueSetRead(s, stream);
    if (consumed) *consumed = stream.position();
    return err;
}

}  // namespace ki::vs
