// Checked reading of plist-bytes containers: header rules, object areas, collection records,
// dictionary slots and the key area. Offsets are computed in 64 bits so that no sum wraps.
#include "common/plist/PlistReader.h"

#include <cstring>

#include "base/KILog.h"
#include "host/plistbytes/PlistBuilder.h"
#include "host/plistbytes/PlistFormat.h"

namespace plistreader {

using namespace plistfmt;

namespace {

// Returning false here lets a caller log the broken rule and refuse in a single return statement.
bool refuse(const char *rule) {
    kiLogError(LOG_GENERAL, "Invalid plist container: %s", rule);
    return false;
}

// The object keeps its buffer but valid stays false, so read_collection, object_bytes and
// dictionary_lookup all turn it down.
QVPlistObject invalid(const QVPlistContainerBuffer &buf) {
    QVPlistObject o;
    o.buffer = buf;
    return o;
}

// A stored reference takes five bytes, the word and then the tag; the caller must already know
// that all five lie in the block.
QVPlistObjectReference ref_at(const uint8_t *p) { return {get32(p), p[4]}; }

// An offset of 0 means there is no key area, and a block too short for a header counts as having
// none.
uint32_t unique_keys_offset(const QVPlistContainerBuffer &buf) {
    return buf.size >= kHeaderSize ? get32(buf.bytes + kOffUniqueKeys) : 0;
}

// The collection record at offset o; checks that it lies in the block and keeps its own rules.
bool read_record(const QVPlistContainerBuffer &buf, uint32_t o, uint8_t tag, Collection *c) {
    const uint64_t size = buf.size;
    const uint32_t header = tag == kTagDictionary ? kDictHeaderSize : kArrayHeaderSize;
    // The fixed header has to lie in the block before any of its fields is read.
    if (uint64_t{o} + header > size) return refuse("record + header <= containerBuffer.size");
    const uint8_t *r = buf.bytes + o;
    c->record = o;
    c->tag = tag;
    c->totalSize = get32(r);
    c->count = get16(r + 4);
    c->offsetToBase = get32(r + 6);
    // totalSize leaves out its own four bytes: a stored 96 means a record of 100 bytes counted
    // from o.
    const uint64_t total = uint64_t{c->totalSize} + 4;
    if (uint64_t{o} + total > size) return refuse("record + totalSize + 4 <= containerBuffer.size");
    if (total < header) return refuse("totalSize + 4 >= header size");
    if (c->offsetToBase > total) return refuse("offsetToBase <= totalSize + 4");
    if (c->offsetToBase < header) return refuse("offsetToBase >= header size");
    // Child objects fill the space between the header and the base, and the table starts at the
    // base. The tests above keep these sums inside the block, so they fit 32 bits once
    // check_header has limited the block's size.
    c->areaBegin = o + header;
    c->areaEnd = o + c->offsetToBase;
    c->table = o + c->offsetToBase;
    if (tag == kTagDictionary) {
        c->slotCount = get16(r + 10);
        if (c->count > c->totalSize) return refuse("count <= totalSize");
        // An empty dictionary is accepted without looking at its slots, so its slot table is
        // unchecked and must not be read; dictionary_lookup stops at a count of 0 for this reason.
        if (c->count == 0) return true;
        if (unique_keys_offset(buf) == 0) return refuse("uniqueKeysOffset != 0");
        if (c->slotCount == 0) return refuse("slotCount != 0");
        if (c->slotCount >= 2 * c->count) return refuse("slotCount < 2 * max(count, 1)");
        // The slot table has one 16-bit entry more than there are slots, and the elements follow
        // it. With 5 slots and 3 elements that is 6 * 2 + 3 * 9 = 39 bytes, and the space after
        // the base must match exactly.
        if (total - c->offsetToBase !=
            (uint64_t{c->slotCount} + 1) * 2 + uint64_t{c->count} * kDictElementSize) {
            return refuse("totalSize + 4 - offsetToBase == (slotCount + 1) * 2 + count * 9");
        }
        return true;
    }
    if (tag == kTagLargeArray) {
        // A large array stores only a mark in the 16-bit count. The real 32-bit count takes the
        // last four bytes before the base, so the object area ends four bytes earlier.
        if (c->count != kLargeArrayMark) return refuse("large array count == 0xFFFF");
        if (c->offsetToBase < header + kLargeCountSize) {
            return refuse("offsetToBase >= header size + 4");
        }
        c->count = get32(r + c->offsetToBase - kLargeCountSize);
        c->areaEnd -= kLargeCountSize;
    }
    if (c->count > c->totalSize) return refuse("count <= totalSize");
    // Unlike a dictionary, an array may have bytes left over after its table; the table only has
    // to fit.
    if (uint64_t{c->count} * kRefSize > total - c->offsetToBase) {
        return refuse("count * 5 <= totalSize - offsetToBase + 4");
    }
    return true;
}

// Checks an object found in a collection whose object area is [begin, end) and whose record
// has totalSize parentTotal.
bool check_object(const QVPlistContainerBuffer &buf, QVPlistObjectReference ref, uint32_t begin,
                  uint32_t end, uint32_t parentTotal) {
    const uint8_t tag = ref.type;
    const uint64_t o = ref.embeddedReference;
    // An embedded object has its value in the reference word itself, so there is no range to
    // check. An interned string's word is an offset into the key area, which key_at checks.
    if (is_embedded(tag)) {
        if (tag != kTagInterned) return true;
        const char *text;
        uint32_t length;
        return key_at(buf, ref.embeddedReference, &text, &length);
    }
    // A child starts behind its collection's header and ends inside its object area. Following
    // references therefore moves forward through the block and cannot loop, though two elements
    // may name the same child.
    if (o < begin) return refuse("object.reference.embeddedReference >= collectionBufferOffset");
    // Tags below 0x80 have a size fixed by the tag; the others start with a 32-bit length.
    if (tag < 0x80) {
        if (o + fixed_size(tag) > end) return refuse("object ends inside its collection");
        return true;
    }
    if (o + 4 > end) return refuse("object.reference.embeddedReference + 4 <= collectionEnd");
    const uint32_t length = get32(buf.bytes + o);
    if (length >= parentTotal) return refuse("object length < collection totalSize");
    if (o + 4 + length > end) return refuse("object ends inside its collection");
    // For a collection the length just read is its totalSize, so the record is known to end inside
    // the parent. Its own children are checked only when they are fetched.
    if (is_collection(tag)) {
        Collection c;
        return read_record(buf, ref.embeddedReference, tag, &c);
    }
    return true;
}

QVPlistObject checked(const QVPlistContainerBuffer &buf, QVPlistObjectReference ref, uint32_t begin,
                      uint32_t end, uint32_t parentTotal) {
    QVPlistObject o = invalid(buf);
    // The reference is filled in even when the check fails, so callers must go by valid.
    o.reference = ref;
    o.valid = check_object(buf, ref, begin, end, parentTotal);
    return o;
}

}  // namespace

bool check_header(const QVPlistContainerBuffer &buf, uint32_t *areaEnd) {
    if (buf.bytes == nullptr || buf.size < 2) return refuse("containerBuffer.size >= 2");
    if (get16(buf.bytes) != kByteOrderWord) return refuse("byteOrder == 0xBADE");
    if (buf.size <= kHeaderSize) return refuse("containerBuffer.size > sizeof(header)");
    // The size limit comes before the cast; otherwise a block of 2^32 + 100 bytes would match a
    // stored total of 100.
    if (buf.size > UINT32_MAX ||
        get32(buf.bytes + kOffTotalSize) != static_cast<uint32_t>(buf.size)) {
        return refuse("headerRecord->totalSize == (uint32_t)plist->containerBuffer.size");
    }
    const uint32_t topTotal = get32(buf.bytes + kOffTopRecord);
    const uint32_t topBase = get32(buf.bytes + kOffTopRecord + 6);
    // The top-level record sits in the header, but its object area starts at kHeaderSize and is
    // topBase bytes long.
    if (topTotal != topBase) return refuse("topLevel.totalSize == topLevel.offsetToBase");
    if (uint64_t{kHeaderSize} + topBase > buf.size) {
        return refuse("topLevel.offsetToBase <= containerBuffer.size");
    }
    const uint32_t keys = unique_keys_offset(buf);
    if (keys >= buf.size) return refuse("uniqueKeysOffset < totalSize");
    if (keys != 0 && buf.bytes[buf.size - 1] != 0) return refuse("last byte == 0");
    if (areaEnd) *areaEnd = kHeaderSize + topBase;
    return true;
}

QVPlistObject root_object(const QVPlistContainerBuffer &buf) {
    uint32_t end;
    if (!check_header(buf, &end)) return invalid(buf);
    // This root comes from the reference in the header, whereas plist_root takes its roots from
    // the table behind the object area.
    return checked(buf, ref_at(buf.bytes + kOffRootRef), kHeaderSize, end, end - kHeaderSize);
}

size_t plist_count(const QVPlistContainerBuffer &buf) {
    uint32_t end;
    if (!check_header(buf, &end)) return 0;
    const size_t count = get16(buf.bytes + kOffTopRecord + 4);
    const uint32_t keys = unique_keys_offset(buf);
    // The root table runs from the end of the object area to the key area at most, or to the end
    // of the block when there are no keys.
    const uint64_t limit = keys != 0 ? keys : buf.size;
    if (end + uint64_t{count} * kRefSize > limit) {
        refuse("root table ends before the key area");
        return 0;
    }
    return count;
}

QVPlistObject plist_root(const QVPlistContainerBuffer &buf, size_t index) {
    // plist_count repeats the header check and gives 0 for a damaged container, so passing this
    // test also proves that the header and the table entry can be read.
    if (index >= plist_count(buf)) return invalid(buf);
    const uint32_t end = kHeaderSize + get32(buf.bytes + kOffTopRecord + 6);
    return checked(buf, ref_at(buf.bytes + end + index * kRefSize), kHeaderSize, end,
                   end - kHeaderSize);
}

bool read_collection(const QVPlistObject &object, Collection *out) {
    if (!object.valid || !is_collection(object.reference.type)) return false;
    return read_record(object.buffer, object.reference.embeddedReference, object.reference.type,
                       out);
}

QVPlistObject array_element(const QVPlistContainerBuffer &buf, const Collection &array,
                            uint32_t i) {
    // read_record has checked room for count references, so i < count is all that keeps this read
    // inside the table.
    const QVPlistObjectReference ref = ref_at(buf.bytes + array.table + size_t{i} * kRefSize);
    return checked(buf, ref, array.areaBegin, array.areaEnd, array.totalSize);
}

QVPlistObject dictionary_element(const QVPlistContainerBuffer &buf, const Collection &dict,
                                 uint32_t i, const char **key, uint32_t *keyLength) {
    // Elements start after slotCount + 1 slot entries: with 5 slots, element 2 is at 12 + 18 = 30
    // bytes from the table. Each holds a key offset and then a reference.
    const uint8_t *e =
        buf.bytes + dict.table + (size_t{dict.slotCount} + 1) * 2 + size_t{i} * kDictElementSize;
    // On this path key and keyLength stay unset, so the caller must test valid before using them.
    if (!key_at(buf, get32(e), key, keyLength)) return invalid(buf);
    return checked(buf, ref_at(e + 4), dict.areaBegin, dict.areaEnd, dict.totalSize);
}

bool key_at(const QVPlistContainerBuffer &buf, uint32_t keyOffset, const char **text,
            uint32_t *length) {
    const uint64_t keys = unique_keys_offset(buf);
    if (keys == 0) return refuse("uniqueKeysOffset != 0");
    // An entry is a 16-bit length and then the text. With keys at 200, keyOffset 10 and a length
    // of 4, the text covers 212 to 215 and the block needs at least 216 bytes.
    const uint64_t offset = keys + keyOffset;
    const uint64_t maximumOffset = buf.size;
    if (!(offset + 2 <= maximumOffset)) return refuse("offset < maximumOffset");
    const uint32_t len = get16(buf.bytes + offset);
    if (offset + 2 + len > maximumOffset) return refuse("offset + length <= maximumOffset");
    *text = reinterpret_cast<const char *>(buf.bytes + offset + 2);
    *length = len;
    return true;
}

bool object_bytes(const QVPlistObject &object, const uint8_t **bytes, uint32_t *length) {
    if (!object.valid) return false;
    const QVPlistContainerBuffer &buf = object.buffer;
    const uint8_t tag = object.reference.type;
    const uint64_t o = object.reference.embeddedReference;
    // Interned strings go first because their tag also counts as embedded and would be turned down
    // below.
    if (tag == kTagInterned) {
        const char *text;
        if (!key_at(buf, object.reference.embeddedReference, &text, length)) return false;
        *bytes = reinterpret_cast<const uint8_t *>(text);
        return true;
    }
    if (tag < 0x80 || is_embedded(tag) || is_collection(tag)) return false;
    if (o + 4 > buf.size) return false;
    const uint32_t len = get32(buf.bytes + o);
    if (o + 4 + len > buf.size) return false;
    *bytes = buf.bytes + o + 4;
    *length = len;
    return true;
}

bool dictionary_lookup(const QVPlistObject &dictionary, const char *key, size_t keyLength,
                       QVPlistObject *out) {
    if (!dictionary.valid || dictionary.reference.type != kTagDictionary) return false;
    Collection d;
    if (!read_collection(dictionary, &d) || d.count == 0) return false;
    const QVPlistContainerBuffer &buf = dictionary.buffer;
    // A single slot needs no hash. The count test above matters here, since read_record guarantees
    // a slotCount other than 0 only for a dictionary with elements.
    const uint32_t slot = d.slotCount < 2 ? 0 : plistbytes::key_hash(key, keyLength) % d.slotCount;
    const uint8_t *table = buf.bytes + d.table;
    // Neighbouring entries bound a slot's elements. Entries 0 1 1 2 3 3 give slot 3 the element 2
    // and leave slot 1 empty; the extra last entry closes the last slot.
    const uint32_t beginIndex = get16(table + size_t{slot} * 2);
    const uint32_t endIndex = get16(table + size_t{slot} * 2 + 2);
    if (!(beginIndex <= endIndex && endIndex <= d.count)) {
        return refuse("beginIndex <= endIndex && endIndex <= dictionaryRecord->common.count");
    }
    for (uint32_t i = beginIndex; i < endIndex; ++i) {
        const char *k;
        uint32_t kl;
        const uint8_t *e = table + (size_t{d.slotCount} + 1) * 2 + size_t{i} * kDictElementSize;
        if (!key_at(buf, get32(e), &k, &kl)) return false;
        // Different keys can share a slot, so length and bytes decide; a key may contain NUL
        // bytes.
        if (kl != keyLength || std::memcmp(k, key, keyLength) != 0) continue;
        QVPlistObject value = checked(buf, ref_at(e + 4), d.areaBegin, d.areaEnd, d.totalSize);
        if (!value.valid) return false;
        *out = value;
        return true;
    }
    return false;
}

// The type tag alone picks the reading and valid is not tested, so the caller does that.
double real_value(const QVPlistObject &object) {
    const QVPlistContainerBuffer &buf = object.buffer;
    const uint64_t o = object.reference.embeddedReference;
    switch (object.reference.type) {
        case kTagFloat32: {
            float f;
            // The word's bits are the float itself, so they are copied and not converted as an
            // integer.
            std::memcpy(&f, &object.reference.embeddedReference, sizeof f);
            return f;
        }
        case kTagInt32:
            return static_cast<int32_t>(object.reference.embeddedReference);
        case kTagDouble:
        case kTagDate:
            if (o + 8 <= buf.size) {
                double d;
                // Copying with memcpy works at an offset that is not aligned for a double.
                std::memcpy(&d, buf.bytes + o, sizeof d);
                return d;
            }
            return 0;
        case kTagInt64:
            if (o + 8 <= buf.size) {
                int64_t v;
                std::memcpy(&v, buf.bytes + o, sizeof v);
                // Values beyond 2^53 may be rounded here; integer readers take the stored 64 bits
                // instead.
                return static_cast<double>(v);
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace plistreader
