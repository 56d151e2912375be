// The object store's flat interface (db_...) and the version-2 operations it dispatches to
// (db2_...). A handle's first word names its format; version-1 stores are refused with an error
// until their format is supported. Results: 0 or an error number (DBTypes.h) unless stated.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/KICancel.h"
#include "store/DBObject.h"
#include "store/datastore/DBTypes.h"

using db_get_callback = void (*)(db_obj *obj, void *context);
using db_update_callback = void (*)(db_obj *obj, void *context, int result);
using db_callback = int (*)(void *context);
using cf1 = int (*)(external_db_obj *, void *);
using cf2 = int (*)(datastore_info *, external_db_obj *, void *);

// Version 2 files begin with kSDB2Signature.
constexpr uint32_t kDBSignatureV1 = 0x64737437;

// ---- version 2 ----
datastore_info *db2_create_datastore(int dirfd, const char *name, int32_t flags, bool full_sync);
datastore_info *db2_get_datastore(int dirfd, const char *name, int flags);
int db2_check_datastore(int dirfd, const char *name);
int db2_delete_datastore(int dirfd, const char *name);
void db2_release_datastore_no_sync(datastore_info *dst);
uint64_t db2_get_size(datastore_info *dst);
uint64_t db2_get_object_count(datastore_info *dst);
uint64_t db2_datastore_largest_oid(datastore_info *dst);

[[nodiscard]] int db2_dirty_datastore(datastore_info *dst);
bool db2_is_dirty(datastore_info *dst);
[[nodiscard]] int db2_flush_datastore(datastore_info *dst, int *did_write);
[[nodiscard]] int db2_commit_sync_datastore(datastore_info *dst, bool keep);
[[nodiscard]] int db2_shadow_datastore(datastore_info *dst);
[[nodiscard]] int db2_commit_shadow_datastore(datastore_info *dst);
[[nodiscard]] int db2_commit_shadow_complete_datastore(datastore_info *dst);
[[nodiscard]] int db2_sync_datastore(datastore_info *dst, bool full_sync);
int db2_get_dirty_chunks(datastore_info *dst, db_dirty_chunk **chunks, uint32_t *count,
                         uint32_t *capacity, bool make_read_only);
int db2_set_dirty_chunks(datastore_info *dst, db_dirty_chunk *chunks, uint32_t count,
                         uint32_t capacity);
[[nodiscard]] int db2_update_datastore_state(int dirfd, const char *name, uint8_t state,
                                             uint8_t *new_state);
[[nodiscard]] int update_db_header(int dirfd, const char *file_name,
                                   const std::function<uint32_t(uint32_t)> &transformation);
[[nodiscard]] int db_store_dirty_chunk_info(datastore_info *dst, int dirfd, bool clear,
                                            bool make_read_only);
[[nodiscard]] int db_restore_dirty_chunk_info(int dirfd, db_dirty_chunk_info *info);

uint32_t db2_create_id_for_field(datastore_info *dst, const char *name, uint16_t field_flags,
                                 uint16_t type);
uint32_t db2_create_id_for_value(datastore_info *dst, const char *value);
uint32_t db2_get_id_for_string(datastore_info *dst, const char *value);
uint32_t db2_get_id_for_field(datastore_info *dst, const char *name);
uint32_t *db2_copy_field_ids_with_buffer(datastore_info *dst, const char *name, uint32_t *buffer,
                                         size_t capacity, uint32_t *generation);
uint32_t db2_get_fields_generation(datastore_info *dst);
const char *db2_get_string_for_id(datastore_info *dst, uint32_t id);
const char *db2_get_field_name_for_id(datastore_info *dst, uint32_t id);
int db2_create_static_strings(datastore_info *dst);
void db2_add_unique_localized_field_callback(datastore_info *dst, db_localized_callback_t cb);
void db2_tokenize_unique_localized_fields(datastore_info *dst);

db_obj *db2_create_obj(datastore_info *dst, size_t room);
[[nodiscard]] int db2_store_obj(datastore_info *dst, db_obj *obj, int options);
[[nodiscard]] int db2_update_obj_callback(datastore_info *dst, db_obj *obj, int options,
                                          db_update_callback callback, void *context);
[[nodiscard]] int db2_delete_obj(datastore_info *dst, db_obj *obj);
[[nodiscard]] int db2_get_obj_callback(datastore_info *dst, db_oid_t oid, db_obj **obj, int flags,
                                       db_get_callback callback, void *context);
int db2_perform_callback(datastore_info *dst, db_callback fn, void *context);

int db2_apply(datastore_info *dst, cf2 fn, void *context);
void *db2_clear_docids_setup(datastore_info *dst);
int db2_clear_docids(datastore_info *dst, void *token, const KICancelFlag *cancel, cf1 fn,
                     void *context);
int db2_clear_docids_cleanup(datastore_info *dst, void *token);
void db2_shrink_cache(datastore_info *dst);
int db2_serialize_cache(datastore_info *dst, int fd, off_t *offset);
int db2_deserialize_cache(datastore_info *dst, int fd, off_t *offset,
                          const std::function<void(std::function<void(bool)>)> &reheat);

// ---- scan queries ----
// A scan walks every object page of the live file in file order, hands each object to an
// evaluator and returns the matches in batches. The tree is opaque here: evaluation belongs to
// the query engine, which supplies the evaluator (db_query_scan_eval in query/QueryEval.h).
struct query_node;
struct db_query;
// Non-zero when obj matches tree. Runs under the store's mutex and write lock: it may read fields
// and strings, and must not call an operation that locks the store.
using db_query_eval_fn = int (*)(datastore_info *store, db_obj *obj, query_node *tree,
                                 const char **languages, void *client_context);
using db_query_release_fn = void (*)(query_node *tree, void *context);
constexpr int kDBQueryBatch = 245;

// NULL when memory runs out or eval is NULL; without a store an empty query. The languages list
// must outlive the query.
db_query *db2_open_query_with_expr(datastore_info *dst, int unused, query_node *tree,
                                   const char **languages, db_query_eval_fn eval);
int db2_read_query(db_query *query);
void db2_close_query(db_query *query, void *context);

// ---- the interface ----
datastore_info *db_create_datastore(int dirfd, const char *name, int flags, bool full_sync);
datastore_info *db_get_datastore(int dirfd, const char *name, int flags);
int db_check_datastore(int dirfd, const char *name, int flags);
int db_update_datastore_state(int dirfd, const char *name, int flags, uint8_t state,
                              uint8_t *new_state);
void db_release_datastore_no_sync(datastore_info *dst);
// Copies a version-1 store into a new store; NULL (ENOTSUP) until version 1 is supported.
datastore_info *db_migrate(datastore_info *source, int flags, int dirfd, const char *name,
                           const KICancelFlag *cancel);
db_files_token_t db_open_files(datastore_info *dst);
void db_release_files(db_files_token_t token);
db_uint64_t db_get_size(datastore_info *dst);
db_oid_t db_datastore_largest_oid(datastore_info *dst);
uint64_t db_get_object_count(datastore_info *dst);

int db_sync_datastore(datastore_info *dst, bool full_sync);
int db_dirty_datastore(datastore_info *dst, bool unused);
bool db_is_dirty(datastore_info *dst);
int db_flush_datastore(datastore_info *dst, int *did_write);
int db_commit_sync_datastore(datastore_info *dst, bool keep);
int db_shadow_datastore(datastore_info *dst);
int db_commit_shadow_datastore(datastore_info *dst);
int db_commit_shadow_complete_datastore(datastore_info *dst);
int db_get_dirty_chunks(datastore_info *dst, db_dirty_chunk **chunks, db_uint32_t *count,
                        db_uint32_t *capacity, bool make_read_only);
int db_set_dirty_chunks(datastore_info *dst, db_dirty_chunk *chunks, db_uint32_t count,
                        db_uint32_t capacity);

void db_lock_datastore(datastore_info *dst);
// The two halves of db_lock_datastore (the writers' mutex, then the rwlock exclusively), for a
// caller that takes another store's locks between them; db_unlock_datastore gives both back.
void db_lock_datastore_mutex(datastore_info *dst);
void db_wrlock_datastore(datastore_info *dst);
void db_unlock_datastore(datastore_info *dst);
void db_rdlock_datastore(datastore_info *dst);
void db_rdunlock_datastore(datastore_info *dst);
void db_downgrade_datastore(datastore_info *dst);
void db_set_dirty_callback(datastore_info *dst, db_dirty_callback_t cb);
void db_set_garbage_collector(datastore_info *dst, garbage_cleanup_t gc);
void db_add_unique_localized_field_callback(datastore_info *dst, db_localized_callback_t cb);
void db_tokenize_unique_localized_fields(datastore_info *dst);

db_obj *db_create_obj(datastore_info *dst, size_t room);
int db_get_obj(datastore_info *dst, db_oid_t oid, db_obj **obj);
int db_get_obj_callback(datastore_info *dst, db_oid_t oid, db_obj **obj, int flags,
                        db_get_callback callback, void *context);
int db_store_obj(datastore_info *dst, db_obj *obj, int flags);
int db_update_obj(datastore_info *dst, db_obj *obj, int flags);
int db_update_obj_callback(datastore_info *dst, db_obj *obj, int flags, db_update_callback callback,
                           void *context);
int db_perform_callback(datastore_info *dst, db_callback fn, void *context);
void db_validate_obj(datastore_info *dst, db_obj *obj, bool strict);
int db_delete_obj(datastore_info *dst, db_obj *obj);

int db_add_field(datastore_info *dst, db_obj **obj, int options, const char *name,
                 db_uint32_t name_id, int field_flags, dbfield_enum type, const void *value,
                 db_int32_t length);
int db_add_localized_string_field(datastore_info *dst, db_obj **obj, const char *name,
                                  int field_flags, const char *const *values,
                                  const db_int32_t *lengths, size_t count,
                                  const char *const *languages);
int db_delete_fields_with_flags(datastore_info *dst, db_obj **obj, db_uint16_t mask);
int db_delete_field(datastore_info *dst, db_obj **obj, const char *name);
int db_delete_field_weak(datastore_info *dst, db_obj **obj, const char *name, bool weak);
int db_get_field(datastore_info *dst, db_obj *obj, const char *name, db_field **field,
                 void **value);
int db_get_field_by_id(datastore_info *dst, db_obj *obj, const db_uint32_t *ids, db_field **field,
                       void **value);
int db_get_offsets_for_fields(datastore_info *dst, db_obj *obj, const db_field_lookup_pair *pairs,
                              size_t count, db_field **out);
int db_get_localized_string(datastore_info *dst, db_obj *obj, db_field *languages_field,
                            db_field *field, const char **languages, char **text,
                            const char **text_end);
int db_next_field(datastore_info *dst, db_obj *obj, unsigned int *cursor, const char **name,
                  db_field **field);
db_uint32_t db_create_id_for_field(datastore_info *dst, const char *name, db_uint16_t field_flags,
                                   db_uint16_t type);
db_uint32_t db_create_id_for_value(datastore_info *dst, const char *value);
db_uint32_t db_get_id_for_field(datastore_info *dst, const char *name);
db_uint32_t *db_copy_field_ids_with_buffer(datastore_info *dst, const char *name,
                                           db_uint32_t *buffer, size_t capacity,
                                           db_uint32_t *generation);
db_uint32_t db_get_fields_generation(datastore_info *dst);
db_uint32_t db_get_id_for_string(datastore_info *dst, const char *value);
const char *db_get_string_for_id(datastore_info *dst, db_uint32_t id);
const char *db_get_field_name_for_id(datastore_info *dst, db_uint32_t id);
int db_create_static_strings(datastore_info *dst);

// Reads the next batch: 35 while the scan goes on (the batch may be empty), 0 once it is over
// (the batch of that read still counts). A page that cannot be used gives its error instead: an
// unreadable or truncated file ends the scan and every later read repeats the error; a damaged
// page is reported once (store flag 0x40) and the next read goes on after it. Objects of a batch
// belong to the query until the next read or the close; after an error the batch holds the
// matches found before the damage.
db_query *db_open_query_with_expr(datastore_info *dst, int unused, query_node *tree,
                                  const char **languages, db_query_eval_fn eval);
int db_read_query(db_query *query);
void db_close_query(db_query *query, void *context);
void db_query_set_client_context(db_query *query, void *context);
int db_query_get_result_count(db_query *query);
db_obj *db_query_get_result_at_index(db_query *query, int index);
db_obj **db_query_get_results(db_query *query);
// How far the scan got: the file offset of the page it stands on (after an error, the page that
// failed) and the number of objects it has evaluated.
void db_query_get_progress(db_query *query, uint64_t *offset, uint64_t *evaluated);

int db_apply(datastore_info *dst, cf2 fn, void *context);
void *db_clear_docids_setup(datastore_info *dst);
int db_clear_docids(datastore_info *dst, void *token, const KICancelFlag *cancel, cf1 fn,
                    void *context);
int db_clear_docids_cleanup(datastore_info *dst, void *token);
void db_shrink_cache(datastore_info *dst);
int db_serialize_cache(datastore_info *dst, int fd, off_t *offset);
int db_deserialize_cache(datastore_info *dst, int fd, off_t *offset,
                         const std::function<void(std::function<void(bool)>)> &reheat);

// The codec's view of an open version-2 store (NULL for any other handle).
class StoreTables;
StoreTables *db_store_tables(datastore_info *dst);
