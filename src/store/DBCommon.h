// Version-independent object-store helpers: object copies and release, field values by offset,
// the store clock and the sticky error bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/DBObject.h"

// A copy of obj with extra more bytes of room (NULL when memory runs out or obj is damaged);
// extra room clears the sorted-fields flag, since the caller is going to add fields.
db_obj *db_copy_obj(const db_obj *obj, size_t extra);
void db_release_obj(db_obj *obj);
// *value = the bytes after field's head; kErrInvalid (and NULL) when field or value is missing.
[[nodiscard]] int db_get_field_at_offset(datastore_info *store, db_obj *obj, db_field *field,
                                         void **value);
// Microseconds since 1970.
uint64_t get_current_time();
// True when the store's header flags (its second word) hold a write or read error.
bool db_io_error(datastore_info *store);
