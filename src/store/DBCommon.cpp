// Version-independent object-store helpers; they read no signature word.
#include "store/DBCommon.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/KIErrors.h"

db_obj *db_copy_obj(const db_obj *obj, size_t extra) {
    if (obj == nullptr || obj->used_bytes < kDBObjHeaderSize || obj->used_bytes > obj->size)
        return nullptr;
    const size_t size = size_t{obj->used_bytes} + extra;
    if (size > UINT32_MAX) return nullptr;
    auto *copy = static_cast<db_obj *>(std::malloc(size));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, obj, obj->used_bytes);
    copy->size = static_cast<uint32_t>(size);
    if (extra != 0) copy->flags &= ~DB_OBJ_SORTED_FIELDS;
    return copy;
}

void db_release_obj(db_obj *obj) { std::free(obj); }

int db_get_field_at_offset(datastore_info *, db_obj *, db_field *field, void **value) {
    if (field == nullptr || value == nullptr) {
        if (value) *value = nullptr;
        return ki::kErrInvalid;
    }
    *value = db_field_data(field);
    return 0;
}

uint64_t get_current_time() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return uint64_t{static_cast<uint32_t>(std::time(nullptr))} * 1000000;
    return uint64_t{static_cast<uint32_t>(tv.tv_sec)} * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

bool db_io_error(datastore_info *store) {
    if (store == nullptr) return false;
    uint32_t flags;
    std::memcpy(&flags, reinterpret_cast<const uint8_t *>(store) + 4, 4);
    return (flags & (DB_STORE_WRITE_ERROR | DB_STORE_READ_ERROR)) != 0;
}
