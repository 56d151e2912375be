// Field operations on an in-memory object: add, replace, append, delete, find, walk and the
// choice of a localized text. They take no store lock; name ids come from the store's tables.
// Operations that may move the block take the address of the caller's object pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/DBObject.h"
#include "store/StoreTables.h"

[[nodiscard]] int db2_add_field(StoreTables *store, db_obj **obj, int options, const char *name,
                                db_uint32_t name_id, int field_flags, dbfield_enum type,
                                const void *value, db_int32_t length);
[[nodiscard]] int db2_add_localized_string_field(StoreTables *store, db_obj **obj, const char *name,
                                                 int field_flags, const char *const *values,
                                                 const db_int32_t *lengths, size_t count,
                                                 const char *const *languages);
[[nodiscard]] int db2_delete_fields_with_flags(StoreTables *store, db_obj **obj, db_uint16_t mask);
[[nodiscard]] int db2_delete_field(StoreTables *store, db_obj **obj, const char *name);
[[nodiscard]] int db2_delete_field_weak(StoreTables *store, db_obj **obj, const char *name,
                                        bool weak);
[[nodiscard]] int db2_get_field(StoreTables *store, db_obj *obj, const char *name, db_field **field,
                                void **value);
[[nodiscard]] int db2_get_field_by_id(StoreTables *store, db_obj *obj, const db_uint32_t *ids,
                                      db_field **field, void **value);
[[nodiscard]] int db2_get_offsets_for_fields(StoreTables *store, db_obj *obj,
                                             const db_field_lookup_pair *pairs, size_t count,
                                             db_field **out);
[[nodiscard]] int db2_get_localized_string(StoreTables *store, db_obj *obj,
                                           db_field *languages_field, db_field *field,
                                           const char **languages, char **text,
                                           const char **text_end);
[[nodiscard]] int db2_next_field(StoreTables *store, db_obj *obj, unsigned int *cursor,
                                 const char **name, db_field **field);
// The id of (name, tag of type and flags), created unless the store is read-only.
[[nodiscard]] db_uint32_t db2_get_field_id(StoreTables *store, const char *name, uint16_t type,
                                           uint16_t field_flags);
// Finds (and on a writable store creates) the ids of the three fixed names. 0.
[[nodiscard]] int db2_create_static_strings(StoreTables *store, DBStaticFieldIds *ids);
void db2_validate_obj(StoreTables *store, db_obj *obj, bool strict);

// Name of a table-0 id, or NULL.
const char *db2_field_name(StoreTables *store, uint32_t name_id);
