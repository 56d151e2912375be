// Object codec: the packed form of an object on a page (a u32 byte count, then ldb varints for
// the header words, name-id differences, lengths and values) and the field tag of a name id.
// The packed form is stored on disk: every byte here is part of the file format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/DBObject.h"
#include "store/StoreTables.h"

// ldb varints: the length in the leading one bits of the first byte, the value most significant
// byte first; above 28 bits the 32-bit form is 0xF0 and four little-endian bytes. They are the
// library's form B and are written and read by common/streams/VInt.h.
size_t ldb_writeVInt32(uint8_t *buffer, size_t offset, uint32_t value);
size_t ldb_writeVInt64(uint8_t *buffer, size_t offset, uint64_t value);
size_t ldb_writeSmallVInt32(uint8_t *buffer, size_t offset, uint32_t value);
size_t ldb_writeSmallVInt64(uint8_t *buffer, size_t offset, uint64_t value);
// Unbounded readers: the caller knows the bytes are there.
uint32_t ldb_readVInt32(const uint8_t *buffer, size_t *offset);
uint64_t ldb_readVInt64(const uint8_t *buffer, size_t *offset);
// Bounded readers: false (offset unchanged) when the varint runs past size.
[[nodiscard]] bool ldb_readVInt32(const uint8_t *buffer, size_t size, size_t *offset,
                                  uint32_t *value);
[[nodiscard]] bool ldb_readVInt64(const uint8_t *buffer, size_t size, size_t *offset,
                                  uint64_t *value);
// Bytes the writers use for value.
size_t ldb_sizeVInt32(uint32_t value);
size_t ldb_sizeVInt64(uint64_t value);

// Field tag of a name id: extras << 8 | type (the bytes type, extras in memory).
uint16_t ldbFlagsForTypeAndFieldFlags(uint16_t type, uint16_t flags);
// The reverse: field type and flags of a tag.
void ldbTypeAndFieldFlagsForTag(uint16_t tag, uint16_t *type, uint16_t *flags);

// Tag extras bits.
enum : uint8_t {
    LDB_EXTRA_LOCALIZED = 0x01,
    LDB_EXTRA_ARRAY = 0x02,
};

// Most fields one packed object holds, and the name-id bits it keeps.
inline constexpr size_t kLDBMaxFields = 1024;
inline constexpr uint32_t kLDBNameIdLimit = 1u << 20;
// Largest byte count a packed object may announce (four times the largest object).
inline constexpr uint32_t kLDBMaxPackedBytes = 4 * kDBObjMaxSize;

// Packs obj into a new buffer (free with ldb_free), creating string-table entries as needed.
// 0; kErrTooBig when the object cannot be stored whole (more than 1024 fields, a name id of 2^20
// or more); kErrInvalid for a damaged record list, a value whose length does not fit its type, or
// two fields with one name id; kErrNoSpace when a uniqued value gets no id; kErrNoMemory when
// memory runs out (base/KIErrors.h).
[[nodiscard]] int serializeDBO(StoreTables *store, const db_obj *obj, uint8_t **out);
void ldb_free(uint8_t *buffer);
// Byte count of a packed object including its count word.
inline uint32_t ldb_packed_size(const uint8_t *packed) {
    uint32_t n;
    __builtin_memcpy(&n, packed, 4);
    return n + 4;
}

// Allocator of inflation: (context, old block or NULL, old size, new size) -> the new block
// holding the old bytes, or NULL. New size 0 gives the block back.
using DBOAllocator = void *(*)(void *context, void *old, size_t oldSize, size_t newSize);

// Unpacks a packed object (its u32 count first; the caller guarantees count + 4 readable bytes).
// NULL when the bytes are damaged (a length past the count, an unknown uniqued id, an object
// larger than 65536 bytes) or memory runs out.
db_obj *inflateDBO(StoreTables *store, const uint8_t *packed);
db_obj *inflateDBO2(StoreTables *store, const uint8_t *packed, DBOAllocator allocator,
                    void *context);

// Uniqued values: the id of field's value in table 2, 3 or 4 (kDBIdAbsent / kDBIdFailed).
uint32_t getUniquedDBFValue(StoreTables *store, int table, const db_field *field, bool create);
uint32_t getLocalizedUniquedDBFValue(StoreTables *store, const db_field *field, bool create);
// Stored key bytes (length varint first) of an entry of table 2, 3 or 4; NULL when absent.
const uint8_t *getDBFForUniquedValue(StoreTables *store, int table, uint32_t id);
// A field record (type 11, flags 0x90) rebuilt from entry id of table 4: in buffer when
// bufferSize >= value length + 12, else in a heap block the caller frees; NULL for an unknown
// id or out of memory.
db_field *getRawLocalizedUniquedField(StoreTables *store, uint32_t id, void *buffer,
                                      size_t bufferSize);
