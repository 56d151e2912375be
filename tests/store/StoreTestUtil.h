// Small helpers of the object-store tests: fresh objects and field reads.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/DBFields.h"

struct ObjFree {
    void operator()(db_obj *o) const { std::free(o); }
};

// A new empty object of size bytes (header only in use).
inline db_obj *new_obj(uint32_t size = 256, uint64_t oid = 42) {
    auto *o = static_cast<db_obj *>(std::calloc(1, size));
    o->oid = oid;
    o->size = size;
    o->used_bytes = kDBObjHeaderSize;
    return o;
}

inline std::string field_bytes(const db_field *f) {
    return std::string(reinterpret_cast<const char *>(db_field_data(f)), f->data_len);
}

// Every field of obj in record order.
inline std::vector<const db_field *> fields_of(const db_obj *o) {
    std::vector<const db_field *> out;
    const auto *b = reinterpret_cast<const uint8_t *>(o);
    for (uint32_t off = kDBObjHeaderSize; off + 12 <= o->used_bytes;) {
        const auto *f = reinterpret_cast<const db_field *>(b + off);
        out.push_back(f);
        off += 12 + f->data_len;
    }
    return out;
}
