// Bounds-checked access to plist-bytes containers. Every object handed out has been checked
// against the container's rules and the object area of the collection that holds it, so reading
// it never leaves the block; a rule that fails is logged by name and the access refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVPlistContainerBuffer {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
};

// A reference as stored: the 32-bit word and the type tag.
struct QVPlistObjectReference {
    uint32_t embeddedReference = 0;
    uint8_t type = 0;
};

// One object of a container: the container's bytes and the object's reference. valid is false
// for an object that could not be had (bad header, missing key, broken rule).
struct QVPlistObject {
    QVPlistContainerBuffer buffer;
    QVPlistObjectReference reference;
    bool valid = false;
};

namespace plistreader {

// A collection record, checked.
struct Collection {
    uint32_t record = 0;
    uint8_t tag = 0;
    uint32_t totalSize = 0;
    uint32_t count = 0;
    uint32_t offsetToBase = 0;
    uint32_t slotCount = 0;
    uint32_t areaBegin = 0;  // object area [areaBegin, areaEnd)
    uint32_t areaEnd = 0;
    uint32_t table = 0;  // offset of the reference table, or of a dictionary's slot table
};

// Header rules; on success the top-level object area.
bool check_header(const QVPlistContainerBuffer &buf, uint32_t *areaEnd);

// The root object of the first plist, checked.
QVPlistObject root_object(const QVPlistContainerBuffer &buf);

// The root of plist index (0-based); invalid when the index is out of range.
QVPlistObject plist_root(const QVPlistContainerBuffer &buf, size_t index);
size_t plist_count(const QVPlistContainerBuffer &buf);

// Reads and checks the record of a collection object.
bool read_collection(const QVPlistObject &object, Collection *out);

// Element i of an array (unchecked index: the caller keeps i < count).
QVPlistObject array_element(const QVPlistContainerBuffer &buf, const Collection &array, uint32_t i);

// Element i of a dictionary, in stored order, with its key.
QVPlistObject dictionary_element(const QVPlistContainerBuffer &buf, const Collection &dict,
                                 uint32_t i, const char **key, uint32_t *keyLength);

// The bytes of a string or data object, or of the key-area entry of an interned string.
bool object_bytes(const QVPlistObject &object, const uint8_t **bytes, uint32_t *length);

// A key-area entry, checked.
bool key_at(const QVPlistContainerBuffer &buf, uint32_t keyOffset, const char **text,
            uint32_t *length);

// Dictionary lookup by key bytes.
bool dictionary_lookup(const QVPlistObject &dictionary, const char *key, size_t keyLength,
                       QVPlistObject *out);

double real_value(const QVPlistObject &object);

}  // namespace plistreader
