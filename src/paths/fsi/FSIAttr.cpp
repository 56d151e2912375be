// Attribute records of the iterators: sizes and offsets of a list, the mapping of a raw record
// into a caller's layout, the comparison with search parameters, and the record builders. While a
// record is built its length word holds the end of the variable data written so far.
#include <algorithm>
#include <cstring>

#include <host/Tessel.h>

#include "paths/fsi/fsi.h"

namespace {

using host::AttrRow;

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
uint32_t align4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

// Starts at 4 for the length word, then adds the slot size of each selected table row. For a
// string that slot is only its reference; the text lies after the fixed part.
size_t fixed_size(const attrlist &list) {
    size_t n = 4;
    for (const AttrRow &r : host::attrTable_table())
        if (host::attr_group(list, r.group) & r.bit) n += r.size;
    return n;
}

// Offset of (group, bit) in records of list, and its row; 0 when the list lacks it.
uint32_t slot_of(const attrlist &list, int group, uint32_t bit, const AttrRow **row) {
    // Starting past the length word leaves 0 free to mean "not in the list". The walk follows
    // table order, so that order is also the field order of a record: an 8-byte field followed by
    // a 4-byte one gives offsets 4 and 12, and the next field starts at 16.
    uint32_t off = 4;
    for (const AttrRow &r : host::attrTable_table()) {
        if (!(host::attr_group(list, r.group) & r.bit)) continue;
        if (r.group == group && r.bit == bit) {
            if (row) *row = &r;
            return off;
        }
        off += r.size;
    }
    return 0;
}

// Uses the object type field when the raw list has one, else the file-type bits of the access
// mask: 0100644 & 0170000 is 0100000, a regular file. With neither field the type is none, and
// fsi_copy_attr then leaves directory and file fields zero.
uint32_t object_type(const FSIATTRDESC *desc, const char *raw) {
    if (desc->objTypeOffset) return host::record_u32(raw + desc->objTypeOffset);
    if (!desc->accessOffset) return kObjTypeNone;
    switch (host::record_u32(raw + desc->accessOffset) & 0170000) {
        case 0100000:
            return kObjTypeRegular;
        case 0040000:
            return kObjTypeDirectory;
        case 0060000:
            return kObjTypeBlock;
        case 0020000:
            return kObjTypeCharacter;
        case 0120000:
            return kObjTypeLink;
        case 0140000:
            return kObjTypeSocket;
        case 0010000:
            return kObjTypeFifo;
        default:
            return kObjTypeNone;
    }
}

bool ascii(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Folds ASCII letters only, so name_matches uses it just when both strings are pure ASCII.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive equality, or containment with partial set.
bool name_matches(const char *name, const char *pattern, bool partial) {
    const size_t n = std::strlen(name), m = std::strlen(pattern);
    // An empty partial pattern matches every name. It is settled here so that the framework search
    // below never gets an empty pattern.
    if (partial && m == 0) return true;
    // Pure ASCII pairs are compared byte by byte without creating framework strings. One byte of
    // 0x80 or above in either string sends both to the framework, which knows the case rules of
    // other letters.
    if (ascii(name, n) && ascii(pattern, m)) {
        auto eq = [](char a, char b) { return fold(a) == fold(b); };
        if (!partial) return n == m && std::equal(name, name + n, pattern, eq);
        if (m == 0) return true;
        return std::search(name, name + n, pattern, pattern + m, eq) != name + n;
    }
    // Bytes that are not valid UTF-8 give no string. The result then stays false, and only the
    // string that was created is released.
    TSStringRef a = TSStringCreateWithCString(nullptr, name, kTSStringEncodingUTF8);
    TSStringRef b = TSStringCreateWithCString(nullptr, pattern, kTSStringEncodingUTF8);
    bool result = false;
    if (a && b) {
        result = partial ? TSStringFind(a, b, kTSCompareCaseInsensitive).location != kTSNotFound
                         : TSStringCompare(a, b, kTSCompareCaseInsensitive) == kTSCompareEqualTo;
    }
    if (a) TSRelease(a);
    if (b) TSRelease(b);
    return result;
}

// A run of words: the first word strictly between the bounds decides a match, one outside a
// mismatch, equal words defer to the next.
template <typename W, W (*Load)(const void *)>
bool run_in_bounds(const char *v, const char *lo, const char *hi, uint32_t size) {
    // Compares like multi-digit numbers, first word most significant. With lo {5,10} and hi
    // {7,20}, the value {5,9} ties with lo on its first word and fails on 9 < 10, while {6,99} is
    // strictly inside at its first word and passes whatever follows.
    bool lowOpen = false, highOpen = false;
    for (uint32_t at = 0; at + sizeof(W) <= size; at += sizeof(W)) {
        const W x = Load(v + at), a = Load(lo + at), b = Load(hi + at);
        if (!lowOpen) {
            if (x < a) return false;
            if (x > a) lowOpen = true;
        }
        if (!highOpen) {
            if (x > b) return false;
            if (x < b) highOpen = true;
        }
        if (lowOpen && highOpen) return true;
    }
    // Reached when a bound was tied through the last word, so both bounds are inclusive.
    return true;
}

}  // namespace

// Returns a pointer into the record, valid as long as the record is, or NULL when the reference is
// empty or leaves the record. ref must point at a reference slot inside the record.
const char *fsi_attr_string(const void *record, const void *ref) {
    const char *rec = static_cast<const char *>(record);
    const char *r = static_cast<const char *>(ref);
    attrreference a;
    std::memcpy(&a, r, sizeof a);
    const uint32_t total = host::record_u32(rec);
    // The stored offset counts from the reference itself, not from the record: a slot at 4 with
    // offset 60 puts the text at 64, and a length of 5 then needs a total of at least 69. The
    // 64-bit sums cannot wrap, and a position under 4 would fall into the length word.
    const int64_t at = (r - rec) + int64_t{a.attr_dataoffset};
    if (a.attr_length == 0 || at < 4 || at + int64_t{a.attr_length} > int64_t{total})
        return nullptr;
    // The counted length includes the terminator. Requiring it here lets callers use strlen
    // without running past the data.
    if (rec[at + a.attr_length - 1] != '\0') return nullptr;
    return rec + at;
}

size_t fsi_attr_size(const attrlist *attrs) {
    return attrs ? host::attr_max_record_size(*attrs) : 0;
}

// Takes the first group of one that has a bit set and compares its whole word with the table rows,
// so one should name a single attribute.
size_t fsi_attr_offset(const attrlist *attrs, const attrlist *one) {
    if (!attrs || !one) return 0;
    for (int g = 0; g < host::kAttrGroups; ++g) {
        const uint32_t bit = host::attr_group(*one, g);
        if (bit) return slot_of(*attrs, g, bit, nullptr);
    }
    return 0;
}

// Prepares the table that fsi_copy_attr and fsi_compare_attr run on, so the two lists are searched
// once and not for each record. Returns the number of fields; without a target list the descriptor
// is all zero. Without a raw list, raw records are taken to have the target layout.
uint32_t fsi_attr_mapping_descriptor(const attrlist *raw, const attrlist *target,
                                     FSIATTRDESC *desc) {
    std::memset(desc, 0, sizeof *desc);
    if (!target) return 0;
    const attrlist &rawList = raw ? *raw : *target;
    desc->maxRawSize = host::attr_max_record_size(rawList);
    desc->objTypeOffset = slot_of(rawList, host::kGroupCommon, ATTR_CMN_OBJTYPE, nullptr);
    desc->accessOffset = slot_of(rawList, host::kGroupCommon, ATTR_CMN_ACCESSMASK, nullptr);
    desc->fileIdOffset = slot_of(rawList, host::kGroupCommon, ATTR_CMN_FILEID, nullptr);
    uint32_t targetOff = 4;
    for (const AttrRow &r : host::attrTable_table()) {
        if (!(host::attr_group(*target, r.group) & r.bit)) continue;
        if (desc->count == std::size(desc->fields)) break;
        FSIATTRDESC::Field &f = desc->fields[desc->count];
        // A rawOffset of 0 marks a field the raw records lack; copy and compare both skip it, but
        // it keeps its place in the target layout.
        f = {r.size,       slot_of(rawList, r.group, r.bit, nullptr),
             targetOff,    r.type == FSI_TYPE_STRING,
             r.searchable, r.type,
             r.group,      r.bit,
             r.maxSize};
        if (r.group == host::kGroupDir) {
            // The count tells whether the first index was set, since index 0 is itself a valid
            // first field.
            if (!desc->dirCount) desc->dirFirst = desc->count;
            ++desc->dirCount;
        } else if (r.group == host::kGroupFile) {
            if (!desc->fileCount) desc->fileFirst = desc->count;
            ++desc->fileCount;
        }
        targetOff += r.size;
        ++desc->count;
    }
    desc->targetFixedSize = targetOff;
    return desc->count;
}

// Builds the target in two areas: fixed slots at their mapped offsets, and string bytes appended
// behind them at var. The target's size is not passed in, so the caller must provide room for the
// largest record of the target list. Returns the bytes used, which is also the length word.
size_t fsi_copy_attr(const FSIATTRDESC *desc, const void *rawRecord, void *targetRecord) {
    const char *raw = static_cast<const char *>(rawRecord);
    char *target = static_cast<char *>(targetRecord);
    const uint32_t type = object_type(desc, raw);
    // Fields skipped below stay zero. For a string that means a reference of length 0, which
    // fsi_attr_string reports as NULL.
    std::memset(target, 0, desc->targetFixedSize);
    size_t var = align4(desc->targetFixedSize);
    for (uint32_t i = 0; i < desc->count; ++i) {
        const FSIATTRDESC::Field &f = desc->fields[i];
        if (!f.rawOffset) continue;
        if (f.group == host::kGroupDir && type != kObjTypeDirectory) continue;
        if (f.group == host::kGroupFile && type != kObjTypeRegular) continue;
        char *slot = target + f.targetOffset;
        if (!f.variable) {
            std::memcpy(slot, raw + f.rawOffset, f.size);
            continue;
        }
        const char *s = fsi_attr_string(raw, raw + f.rawOffset);
        if (!s) continue;
        size_t len = std::strlen(s);
        // maxSize covers the 8-byte reference, the text and its NUL. With a maxSize of 40, a text
        // of 32 bytes would need 41, so it is cut to 31.
        if (len + 1 + 8 > f.maxSize) len = f.maxSize - 9;  // clipped to the row's largest size
        std::memcpy(target + var, s, len);
        const size_t padded = align4(len + 1);
        // Writes the terminator and the padding together: 5 bytes of text take 8, the last three
        // zero.
        std::memset(target + var + len, 0, padded - len);
        const attrreference ref{static_cast<int32_t>(var - f.targetOffset),
                                static_cast<uint32_t>(len + 1)};
        std::memcpy(slot, &ref, sizeof ref);
        var += padded;
    }
    const uint32_t total = align4(var);
    std::memcpy(target, &total, 4);
    return total;
}

// All searchable fields must match. Both parameter records use the target layout; their meaning
// depends on the type: lower and upper bound for numbers, pattern in params1 for strings, value in
// params1 and mask in params2 for masked fields.
bool fsi_compare_attr(int searchOptions, const FSIATTRDESC *desc, const void *rawRecord,
                      const void *params1, const void *params2) {
    const char *raw = static_cast<const char *>(rawRecord);
    const char *p1 = static_cast<const char *>(params1);
    const char *p2 = static_cast<const char *>(params2);
    // A missing parameter record counts as length 0, so the first searchable field fails the size
    // test before its pointer is used.
    const uint32_t len1 = p1 ? host::record_u32(p1) : 0, len2 = p2 ? host::record_u32(p2) : 0;
    bool match = true;
    for (uint32_t i = 0; i < desc->count && match; ++i) {
        const FSIATTRDESC::Field &f = desc->fields[i];
        if (!f.searchable || !f.rawOffset || f.type == FSI_TYPE_IGNORE) continue;
        if (f.targetOffset + f.size > len1 || f.targetOffset + f.size > len2) {
            match = false;  // parameters too short for their own list
            break;
        }
        const char *v = raw + f.rawOffset;
        const char *lo = p1 + f.targetOffset;
        const char *hi = p2 + f.targetOffset;
        switch (f.type) {
            case FSI_TYPE_U32:
                match = run_in_bounds<uint32_t, host::record_u32>(v, lo, hi, f.size);
                break;
            case FSI_TYPE_U64:
                match = run_in_bounds<uint64_t, host::record_u64>(v, lo, hi, f.size);
                break;
            // The pattern comes from params1 alone. A record without a usable name does not match.
            case FSI_TYPE_STRING: {
                const char *name = fsi_attr_string(raw, v);
                const char *pattern = fsi_attr_string(p1, lo);
                match = name && pattern &&
                        name_matches(name, pattern, searchOptions & kFSISearchPartialNames);
                break;
            }
            // Only bits set in the mask are compared: value 13 with mask 5 leaves 5, which matches
            // an expected 5.
            case FSI_TYPE_MASKED:
                for (uint32_t at = 0; at + 4 <= f.size && match; at += 4)
                    match = (host::record_u32(v + at) & host::record_u32(hi + at)) ==
                            host::record_u32(lo + at);
                break;
            default:
                break;
        }
    }
    // Negation applies to the combined result, not to each field.
    return (searchOptions & kFSISearchNegate) ? !match : match;
}

// Stores a number in its slot at the width of the table row. Returns false, with the record
// untouched, when the list lacks the attribute or the row is too narrow.
bool fsi_attr_set_scalar(const attrlist *attrs, void *record, int group, uint32_t bit,
                         uint64_t value) {
    const AttrRow *row = nullptr;
    const uint32_t off = attrs ? slot_of(*attrs, group, bit, &row) : 0;
    if (!off) return false;
    char *slot = static_cast<char *>(record) + off;
    if (row->size == 4) {
        // The largest signed 64-bit value becomes the largest signed 32-bit one; plain truncation
        // would turn it into 0xFFFFFFFF. Other values keep their low 32 bits.
        const uint32_t v =
            value == 0x7fffffffffffffffULL ? 0x7fffffffu : static_cast<uint32_t>(value);
        std::memcpy(slot, &v, 4);
    } else if (row->size >= 8) {
        std::memcpy(slot, &value, 8);
    } else {
        return false;
    }
    return true;
}

bool fsi_attr_set_fixed_data(const attrlist *attrs, void *record, int group, uint32_t bit,
                             const void *data, size_t length) {
    const AttrRow *row = nullptr;
    const uint32_t off = attrs ? slot_of(*attrs, group, bit, &row) : 0;
    // A string slot holds a reference, so raw bytes are refused there. Data shorter than the slot
    // is allowed, and the rest is zeroed.
    if (!off || row->type == FSI_TYPE_STRING || length > row->size) return false;
    char *slot = static_cast<char *>(record) + off;
    std::memset(slot, 0, row->size);
    std::memcpy(slot, data, length);
    return true;
}

// Appends the bytes behind the data written so far and points the slot at them. The length word
// must be initialised before the first call, as it is read to find the end.
bool fsi_attr_set_variable_data(const attrlist *attrs, void *record, size_t recordSize, int group,
                                uint32_t bit, const void *data, size_t length) {
    const AttrRow *row = nullptr;
    const uint32_t off = attrs ? slot_of(*attrs, group, bit, &row) : 0;
    if (!off || row->type != FSI_TYPE_STRING) return false;
    char *rec = static_cast<char *>(record);
    const size_t fixedEnd = align4(fixed_size(*attrs));
    // A fresh record with length word 0 starts its variable data at the end of the fixed part;
    // later calls go on from the stored end.
    size_t end = std::max<size_t>(host::record_u32(rec), fixedEnd);
    const size_t padded = align4(length);
    // Tested before any write, so a record that is too small stays as it was.
    if (end + padded > recordSize || length > 0xFFFFFFFFu) return false;
    std::memcpy(rec + end, data, length);
    std::memset(rec + end + length, 0, padded - length);
    // The offset is relative to the slot, as fsi_attr_string expects: data at 64 for a slot at 4
    // stores 60.
    const attrreference ref{static_cast<int32_t>(end - off), static_cast<uint32_t>(length)};
    std::memcpy(rec + off, &ref, sizeof ref);
    const uint32_t newEnd = static_cast<uint32_t>(end + padded);
    // Moves the end for the next append: 6 bytes at 64 are padded to 8, so the new end is 72.
    std::memcpy(rec, &newEnd, 4);
    return true;
}

// Counts the NUL into the length, because fsi_attr_string rejects data that does not end in one.
bool fsi_attr_set_string(const attrlist *attrs, void *record, size_t recordSize, int group,
                         uint32_t bit, const char *string) {
    return string && fsi_attr_set_variable_data(attrs, record, recordSize, group, bit, string,
                                                std::strlen(string) + 1);
}

// Call after the last setter. A record without variable data may still have a length word below
// its fixed part, and this raises it. Calling it again changes nothing; attrs must not be NULL
// here.
void fsi_attr_finalize(const attrlist *attrs, void *record) {
    char *rec = static_cast<char *>(record);
    const uint32_t fixedEnd = align4(fixed_size(*attrs));
    const uint32_t total = std::max(host::record_u32(rec), fixedEnd);
    std::memcpy(rec, &total, 4);
}
