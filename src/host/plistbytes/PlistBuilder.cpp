// Writer of plist bytes. Collections are written as their contents arrive: the record header is
// reserved at the start and patched at the end, when the reference table follows the objects.
#include "host/plistbytes/PlistBuilder.h"

#include <limits>

#include "base/KIHash.h"
#include "host/plistbytes/PlistFormat.h"

namespace plistbytes {

using namespace plistfmt;

// Builds a plist container in one growing buffer: header, objects, root references, then the
// shared key texts. Each added value becomes a reference, a word and a tag, that push_ref hands to
// the innermost open frame; the word holds either a small value itself or an offset. Ending a
// collection writes its references after its contents and passes its own reference to the parent.
// bytes() appends the tail and fills in the header; a later change to the contents drops that tail
// through unfinalize. Outgrowing the size limit sets failed_, after which adds are refused and no
// bytes are returned.
uint32_t key_hash(const char *key, size_t length) { return QVHash(key, length, 0); }

namespace {

// Well-formed UTF-8: no overlong forms, surrogates, values past U+10FFFF or cut sequences.
bool valid_utf8(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *end = p + length;
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // n is the number of bytes after the first. Lead bytes 0x80 to 0xC1 and those above 0xF4
        // reach the last branch and are refused.
        size_t n;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // The second byte's bounds carry the special cases: E0 80 80 is overlong, ED A0 80
            // would be the surrogate U+D800, and F4 90 80 80 lies past U+10FFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += n + 1;
    }
    return true;
}

// Every offset is 32-bit; keep room for the tail (root table, key area) and a last record.
// The root table takes at most 0xFFFF references.
constexpr size_t kMaxContainer = 0xFFFFFF00u - 0xFFFF * kRefSize;
constexpr size_t kMaxFrames = kMaxNesting + 1;  // the open plist and its collections
}  // namespace

PlistBuilder::PlistBuilder(size_t capacity) : objectEnd_(kHeaderSize) {
    buf_.reserve(capacity > kHeaderSize ? capacity : 256);
    buf_.assign(kHeaderSize, 0);
}

bool PlistBuilder::fail() {
    failed_ = true;
    return false;
}

// Cuts the tail that bytes() appended, so buf_ ends at the last object again and new objects land
// there. The header stays stale until the next bytes().
void PlistBuilder::unfinalize() {
    if (finalized_) {
        buf_.resize(objectEnd_);
        finalized_ = false;
    }
}

bool PlistBuilder::reserve_objects(size_t more) {
    // The tail has to go first, or buf_.size() below would count the keys twice and callers would
    // append behind it.
    unfinalize();
    // more is tested alone first so that the sum cannot wrap.
    if (more > kMaxContainer || buf_.size() + keys_.size() + more > kMaxContainer) return fail();
    return true;
}

bool PlistBuilder::can_add() const {
    if (failed_ || depth_ == 0) return false;
    const Frame &f = top();
    switch (f.kind) {
        case Kind::Plist:
            return !f.hasRoot;
        case Kind::Array:
            return true;
        case Kind::Dictionary:
            // A value needs a key waiting for it; push_ref clears hasKey, so keys and values must
            // alternate.
            return f.hasKey;
    }
    return false;
}

bool PlistBuilder::push_ref(Ref ref) {
    Frame &f = top();
    switch (f.kind) {
        case Kind::Plist:
            f.root = ref;
            f.hasRoot = true;
            break;
        case Kind::Array:
            f.refs.push_back(ref);
            break;
        case Kind::Dictionary:
            f.elements.push_back({f.key, ref});
            f.hasKey = false;
            break;
    }
    return true;
}

bool PlistBuilder::open_frame(Kind kind) {
    if (depth_ >= kMaxFrames) return false;
    // Closed frames stay in frames_ and are reused, so their vectors keep their memory.
    // emplace_back may move them all, so no Frame reference may be held across this call.
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame &f = frames_[depth_++];
    f.kind = kind;
    f.record = static_cast<uint32_t>(buf_.size());
    f.hasRoot = false;
    f.hasKey = false;
    f.refs.clear();
    f.elements.clear();
    return true;
}

bool PlistBuilder::begin_plist() {
    if (failed_) return false;
    if (depth_ != 0) return false;  // plists do not nest
    if (roots_.size() >= 0xFFFF) return false;
    return open_frame(Kind::Plist);
}

bool PlistBuilder::end_plist() {
    if (failed_ || depth_ != 1 || top().kind != Kind::Plist) return false;
    unfinalize();
    const Frame &f = top();
    // A plist ended without a value still takes a place in the root table, so roots stay in step
    // with plists.
    roots_.push_back(f.hasRoot ? f.root : Ref{0, kTagNull});
    depth_ = 0;
    return true;
}

bool PlistBuilder::begin_array() {
    if (!can_add() || !reserve_objects(kArrayHeaderSize)) return false;
    if (!open_frame(Kind::Array)) return false;
    buf_.resize(buf_.size() + kArrayHeaderSize);
    objectEnd_ = buf_.size();
    return true;
}

bool PlistBuilder::end_array() {
    if (failed_ || depth_ == 0 || top().kind != Kind::Array) return false;
    Frame &f = top();
    const size_t count = f.refs.size();
    // From this count on, the header's 16-bit field holds only the mark, and the real count goes
    // in a word before the references.
    const bool large = count >= kLargeArrayMark;
    if (!reserve_objects(count * kRefSize + (large ? kLargeCountSize : 0))) return false;
    const uint32_t record = f.record;
    if (large) {
        uint8_t word[4];
        put32(word, static_cast<uint32_t>(count));
        buf_.insert(buf_.end(), word, word + 4);
    }
    // Distance from the record's start to the first reference; it passes over nested contents and,
    // in a large array, the count word.
    const uint32_t offsetToBase = static_cast<uint32_t>(buf_.size() - record);
    size_t at = buf_.size();
    buf_.resize(at + count * kRefSize);
    for (const Ref &r : f.refs) {
        put32(&buf_[at], r.word);
        buf_[at + 4] = r.tag;
        at += kRefSize;
    }
    objectEnd_ = buf_.size();
    put32(&buf_[record], static_cast<uint32_t>(buf_.size() - record - 4));
    put16(&buf_[record + 4], large ? kLargeArrayMark : static_cast<uint16_t>(count));
    put32(&buf_[record + 6], offsetToBase);
    // Closing the frame first makes top() the parent, which is where push_ref must put this array.
    --depth_;
    return push_ref({record, large ? kTagLargeArray : kTagArray});
}

bool PlistBuilder::begin_dictionary() {
    if (!can_add() || !reserve_objects(kDictHeaderSize)) return false;
    if (!open_frame(Kind::Dictionary)) return false;
    buf_.resize(buf_.size() + kDictHeaderSize);
    objectEnd_ = buf_.size();
    return true;
}

bool PlistBuilder::add_key(const char *text, size_t length) {
    if (failed_ || depth_ == 0 || top().kind != Kind::Dictionary || top().hasKey) return false;
    if (text == nullptr && length != 0) return false;
    // The element count and the slot table are 16-bit, so a dictionary stops at 0xFFFF entries.
    // The key is then refused without failing the builder. Repeated keys are all kept.
    if (top().elements.size() >= 0xFFFF || !valid_utf8(text, length)) return false;
    const uint32_t key = intern(text, length);
    if (key == UINT32_MAX) return false;
    top().key = key;
    top().hasKey = true;
    return true;
}

bool PlistBuilder::end_dictionary() {
    if (failed_ || depth_ == 0 || top().kind != Kind::Dictionary || top().hasKey) return false;
    Frame &f = top();
    const size_t count = f.elements.size();
    const uint32_t slotCount = count > 1 ? static_cast<uint32_t>(count) : 1;
    if (!reserve_objects((slotCount + 1) * 2 + count * kDictElementSize)) return false;
    const uint32_t record = f.record;

    // Counting sort of the elements by slot, keeping their order inside a slot.
    std::vector<uint32_t> &slots = slotScratch_;
    slots.assign(count, 0);
    std::vector<uint16_t> table(slotCount + 1, 0);
    for (size_t i = 0; i < count; ++i) {
        uint32_t slot = 0;
        if (slotCount > 1) {
            const uint8_t *entry = keys_.data() + f.elements[i].key;
            slot = key_hash(reinterpret_cast<const char *>(entry + 2), get16(entry)) % slotCount;
        }
        slots[i] = slot;
        ++table[slot + 1];
    }
    // Running sums turn the counts into starts: slot s owns elements table[s] up to but not
    // including table[s + 1]. Slots 2, 0, 2 give counts 0, 1, 0, 2 and then 0, 1, 1, 3, so slot 2
    // holds elements 1 and 2.
    for (uint32_t s = 0; s < slotCount; ++s) table[s + 1] += table[s];

    const uint32_t offsetToBase = static_cast<uint32_t>(buf_.size() - record);
    size_t at = buf_.size();
    buf_.resize(at + (slotCount + 1) * 2 + count * kDictElementSize);
    for (uint16_t v : table) {
        put16(&buf_[at], v);
        at += 2;
    }
    // next[s] is the next free place in slot s; in the example above the three elements go to
    // places 1, 0 and 2.
    std::vector<uint16_t> next(table.begin(), table.end() - 1);
    for (size_t i = 0; i < count; ++i) {
        uint8_t *e = &buf_[at + size_t{next[slots[i]]++} * kDictElementSize];
        put32(e, f.elements[i].key);
        put32(e + 4, f.elements[i].value.word);
        e[8] = f.elements[i].value.tag;
    }
    objectEnd_ = buf_.size();
    put32(&buf_[record], static_cast<uint32_t>(buf_.size() - record - 4));
    put16(&buf_[record + 4], static_cast<uint16_t>(count));
    put32(&buf_[record + 6], offsetToBase);
    put16(&buf_[record + 10], static_cast<uint16_t>(slotCount));
    --depth_;
    return push_ref({record, kTagDictionary});
}

bool PlistBuilder::add_stored_fixed(uint8_t tag, const void *value) {
    if (!can_add() || !reserve_objects(8)) return false;
    const uint32_t at = static_cast<uint32_t>(buf_.size());
    const auto *p = static_cast<const uint8_t *>(value);
    buf_.insert(buf_.end(), p, p + fixed_size(tag));
    objectEnd_ = buf_.size();
    return push_ref({at, tag});
}

bool PlistBuilder::add_stored_bytes(uint8_t tag, const void *bytes, size_t length) {
    if (bytes == nullptr && length != 0) return false;
    if (!can_add() || !reserve_objects(4 + length)) return false;
    const uint32_t at = static_cast<uint32_t>(buf_.size());
    uint8_t word[4];
    put32(word, static_cast<uint32_t>(length));
    buf_.insert(buf_.end(), word, word + 4);
    const auto *p = static_cast<const uint8_t *>(bytes);
    if (length != 0) buf_.insert(buf_.end(), p, p + length);
    objectEnd_ = buf_.size();
    return push_ref({at, tag});
}

bool PlistBuilder::add_null() { return can_add() && push_ref({0, kTagNull}); }

bool PlistBuilder::add_boolean(bool value) {
    return can_add() && push_ref({value ? 1u : 0u, kTagBoolean});
}

bool PlistBuilder::add_integer(int64_t value) {
    // A 32-bit value fits in the reference's word and uses no object bytes: 5 goes inline,
    // 3000000000 is stored.
    if (value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()) {
        return can_add() &&
               push_ref({static_cast<uint32_t>(static_cast<int32_t>(value)), kTagInt32});
    }
    return add_stored_fixed(kTagInt64, &value);
}

bool PlistBuilder::add_real(double value) {
    const float narrow = static_cast<float>(value);
    // Narrowing is used only when it loses nothing: 0.5 goes inline, 0.1 is stored as a double,
    // and so is a NaN, since it never equals itself.
    if (static_cast<double>(narrow) == value) {
        uint32_t bits;
        std::memcpy(&bits, &narrow, sizeof bits);
        return can_add() && push_ref({bits, kTagFloat32});
    }
    return add_stored_fixed(kTagDouble, &value);
}

bool PlistBuilder::add_date(double absoluteTime) {
    return add_stored_fixed(kTagDate, &absoluteTime);
}

bool PlistBuilder::add_string(const char *text, size_t length) {
    // Bad text leaves a null in its place, so the collection keeps its shape and a waiting key is
    // used up, yet the caller still gets false.
    if (text != nullptr && !valid_utf8(text, length)) return add_null() && false;
    return add_stored_bytes(kTagString, text, length);
}

bool PlistBuilder::add_data(const void *bytes, size_t length) {
    return add_stored_bytes(kTagData, bytes, length);
}

// Returns the text's offset inside the key area, not the container, so it stays right however far
// the objects grow. A known text gets its first offset back. UINT32_MAX means failure: a too long
// text is just refused, a full container fails the builder.
uint32_t PlistBuilder::intern(const char *text, size_t length) {
    if (length > kMaxKeyLength) return UINT32_MAX;
    std::string key(text ? text : "", length);
    auto it = interned_.find(key);
    if (it != interned_.end()) return it->second;
    // The 3 is the 2-byte length and the closing NUL: "abc" takes 6 bytes, so the next key starts
    // 6 further on.
    if (buf_.size() + keys_.size() + length + 3 > kMaxContainer) {
        fail();
        return UINT32_MAX;
    }
    unfinalize();
    const uint32_t offset = static_cast<uint32_t>(keys_.size());
    uint8_t len[2];
    put16(len, static_cast<uint16_t>(length));
    keys_.insert(keys_.end(), len, len + 2);
    keys_.insert(keys_.end(), key.begin(), key.end());
    keys_.push_back(0);
    interned_.emplace(std::move(key), offset);
    return offset;
}

bool PlistBuilder::add_interned(const char *text, size_t length) {
    if (text == nullptr && length != 0) return false;
    // Checked before intern() so that a refused add leaves no unused text in the key area.
    if (!can_add()) return false;
    if (length > kMaxKeyLength) return add_string(text, length);  // too long for the key area
    if (!valid_utf8(text, length)) return add_null() && false;
    const uint32_t key = intern(text, length);
    if (key == UINT32_MAX) return false;
    return push_ref({key, kTagInterned});
}

bool PlistBuilder::add_raw_key(uint32_t keyId) {
    auto it = keyIds_.find(keyId);
    if (it == keyIds_.end() || !can_add()) return false;
    return push_ref({it->second, kTagInterned});
}

bool PlistBuilder::add_raw_key_with_string(uint32_t keyId, const char *text, size_t length) {
    if (text == nullptr && length != 0) return false;
    if (!can_add() || length > kMaxKeyLength) return false;
    if (!valid_utf8(text, length)) return add_null() && false;
    const uint32_t key = intern(text, length);
    if (key == UINT32_MAX) return false;
    // A repeated id is bound to the newest text; references already made keep their own offset.
    keyIds_[keyId] = key;
    return push_ref({key, kTagInterned});
}

size_t PlistBuilder::length() const {
    if (failed_) return 0;
    // Counts from objectEnd_, not buf_.size(), so the answer is the same before and after bytes().
    return objectEnd_ + roots_.size() * kRefSize + keys_.size();
}

const uint8_t *PlistBuilder::bytes() {
    if (failed_) return nullptr;
    // Nothing has changed the buffer since the last call. The pointer refers to buf_ itself, so a
    // later addition may make it stale.
    if (finalized_) return buf_.data();
    // Plists still open are not part of the container: their objects stay in the area, where
    // no ended plist refers to them.
    const uint32_t area = static_cast<uint32_t>(objectEnd_ - kHeaderSize);
    buf_.reserve(length());
    for (const Ref &r : roots_) {
        uint8_t ref[kRefSize];
        put32(ref, r.word);
        ref[4] = r.tag;
        buf_.insert(buf_.end(), ref, ref + kRefSize);
    }
    const uint32_t keysOffset = keys_.empty() ? 0 : static_cast<uint32_t>(buf_.size());
    buf_.insert(buf_.end(), keys_.begin(), keys_.end());
    uint8_t *h = buf_.data();
    put16(h, kByteOrderWord);
    put32(h + 2, 0);
    put32(h + kOffTotalSize, static_cast<uint32_t>(buf_.size()));
    put32(h + kOffUniqueKeys, keysOffset);
    const Ref root = roots_.empty() ? Ref{0, kTagNull} : roots_.front();
    put32(h + kOffRootRef, root.word);
    h[kOffRootRef + 4] = root.tag;
    // The root table directly follows the objects, so it starts area bytes after the header.
    put32(h + kOffTopRecord, area);
    put16(h + kOffTopRecord + 4, static_cast<uint16_t>(roots_.size()));
    put32(h + kOffTopRecord + 6, area);
    finalized_ = true;
    return buf_.data();
}

}  // namespace plistbytes
