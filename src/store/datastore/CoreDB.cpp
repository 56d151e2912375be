// The db_ interface: every operation on an open store reads the handle's first word and hands the
// call to the version-2 datastore. Version-1 handles and flag words are refused with an error
// (NULL, -1 or 22) until that format is supported; any other signature is fatal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files/fd_obj.h"
#include "base/KILog.h"
#include "store/DBFields.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

namespace {

enum class Version { V2, V1 };

[[noreturn]] void bad_signature(uint32_t word, bool log) {
    if (log && ki::log_enabled(LOG_STORE, kKILogError))
        kiLogError(LOG_STORE, "unexpected db signature %x", word);
    __message_assert("core-db", "0", __LINE__, "unexpected db signature %x", word);
}

// The format of an open store; fatal for a handle that is neither.
Version version_of(const datastore_info *dst, bool log = true) {
    uint32_t word = 0;
    if (dst) std::memcpy(&word, static_cast<const void *>(dst), 4);
    if (word == kSDB2Signature) return Version::V2;
    if (word == kDBSignatureV1) return Version::V1;
    bad_signature(word, log);
}

bool v2(const datastore_info *dst, bool log = true) {
    if (version_of(dst, log) == Version::V2) return true;
    kiLogError(LOG_STORE, "version-1 stores are not supported");
    return false;
}

}  // namespace

datastore_info *db_create_datastore(int dirfd, const char *name, int flags, bool full_sync) {
    const int version = flags >> 12;
    if (version == 2) return db2_create_datastore(dirfd, name, flags & 0xFFF, full_sync);
    if (version == 1) kiLogError(LOG_STORE, "version-1 stores are not supported");
    return nullptr;
}

datastore_info *db_get_datastore(int dirfd, const char *name, int flags) {
    if (flags & 0x1000) {
        kiLogError(LOG_STORE, "version-1 stores are not supported");
        errno = ENOTSUP;
        return nullptr;
    }
    return db2_get_datastore(dirfd, name, flags);
}

int db_check_datastore(int dirfd, const char *name, int flags) {
    const int version = flags >> 12;
    if (version == 2) return db2_check_datastore(dirfd, name);
    if (version == 1) {
        errno = ENOTSUP;
        return -1;
    }
    return 0;
}

int db_update_datastore_state(int dirfd, const char *name, int flags, uint8_t state,
                              uint8_t *new_state) {
    if ((flags & ~0xFFF) != 0x2000) return -1;
    return db2_update_datastore_state(dirfd, name, state, new_state);
}

datastore_info *db_migrate(datastore_info *source, int flags, int dirfd, const char *name,
                           const KICancelFlag *cancel) {
    (void)flags;
    (void)dirfd;
    (void)name;
    (void)cancel;
    // Only version-1 stores are migrated, and that format is not read yet.
    if (source) (void)version_of(source);
    kiLogError(LOG_STORE, "version-1 stores are not supported");
    errno = ENOTSUP;
    return nullptr;
}

void db_release_datastore_no_sync(datastore_info *dst) {
    if (v2(dst)) db2_release_datastore_no_sync(dst);
}

db_files_token_t db_open_files(datastore_info *dst) {
    if (!v2(dst)) return nullptr;
    auto *t = static_cast<db_files_token *>(std::calloc(1, sizeof(db_files_token)));
    if (!t) return nullptr;
    t->file = fd_retain(dst->shadow);
    t->fd = fd_open(t->file);
    if (t->fd < 0) {
        fd_release(t->file);
        std::free(t);
        return nullptr;
    }
    return t;
}

void db_release_files(db_files_token_t token) {
    if (!token) return;
    fd_close(token->file, token->fd);
    fd_release(token->file);
    std::free(token);
}

db_uint64_t db_get_size(datastore_info *dst) { return v2(dst) ? db2_get_size(dst) : 0; }
db_oid_t db_datastore_largest_oid(datastore_info *dst) {
    return v2(dst) ? db2_datastore_largest_oid(dst) : ~db_oid_t{0};
}
uint64_t db_get_object_count(datastore_info *dst) {
    return v2(dst) ? db2_get_object_count(dst) : 0;
}

int db_sync_datastore(datastore_info *dst, bool full_sync) {
    return v2(dst) ? db2_sync_datastore(dst, full_sync) : kDBInvalid;
}
int db_dirty_datastore(datastore_info *dst, bool) {
    return v2(dst) ? db2_dirty_datastore(dst) : kDBInvalid;
}
bool db_is_dirty(datastore_info *dst) { return v2(dst) && db2_is_dirty(dst); }
int db_flush_datastore(datastore_info *dst, int *did_write) {
    return v2(dst) ? db2_flush_datastore(dst, did_write) : kDBInvalid;
}
int db_commit_sync_datastore(datastore_info *dst, bool keep) {
    return v2(dst) ? db2_commit_sync_datastore(dst, keep) : kDBInvalid;
}
int db_shadow_datastore(datastore_info *dst) {
    return v2(dst) ? db2_shadow_datastore(dst) : kDBInvalid;
}
int db_commit_shadow_datastore(datastore_info *dst) {
    return v2(dst) ? db2_commit_shadow_datastore(dst) : kDBInvalid;
}
int db_commit_shadow_complete_datastore(datastore_info *dst) {
    return v2(dst) ? db2_commit_shadow_complete_datastore(dst) : kDBInvalid;
}
int db_get_dirty_chunks(datastore_info *dst, db_dirty_chunk **chunks, db_uint32_t *count,
                        db_uint32_t *capacity, bool make_read_only) {
    return v2(dst) ? db2_get_dirty_chunks(dst, chunks, count, capacity, make_read_only)
                   : kDBInvalid;
}
int db_set_dirty_chunks(datastore_info *dst, db_dirty_chunk *chunks, db_uint32_t count,
                        db_uint32_t capacity) {
    return v2(dst, false) ? db2_set_dirty_chunks(dst, chunks, count, capacity) : kDBInvalid;
}

// The interface takes and gives back the store's locks for its caller, who holds them across
// calls; only a version-2 handle has them. The analysis follows neither, so these are not
// checked.
void db_lock_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_lock_datastore(dst);
}
void db_lock_datastore_mutex(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_lock_datastore_mutex(dst);
}
void db_wrlock_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_wrlock_datastore(dst);
}
void db_unlock_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_unlock_datastore(dst);
}
void db_rdlock_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_rdlock_datastore(dst);
}
void db_rdunlock_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_rdunlock_datastore(dst);
}
void db_downgrade_datastore(datastore_info *dst) NO_THREAD_SAFETY_ANALYSIS {
    if (v2(dst)) db2_downgrade_datastore(dst);
}
void db_set_dirty_callback(datastore_info *dst, db_dirty_callback_t cb) {
    if (v2(dst)) dst->dirty_callback = std::move(cb);
}
void db_set_garbage_collector(datastore_info *dst, garbage_cleanup_t gc) {
    if (v2(dst))
        dst->collector = gc ? std::move(gc) : garbage_cleanup_t([](void *p) { std::free(p); });
}
void db_add_unique_localized_field_callback(datastore_info *dst, db_localized_callback_t cb) {
    if (version_of(dst) == Version::V2) db2_add_unique_localized_field_callback(dst, std::move(cb));
}
void db_tokenize_unique_localized_fields(datastore_info *dst) {
    if (version_of(dst) == Version::V2) db2_tokenize_unique_localized_fields(dst);
}

db_obj *db_create_obj(datastore_info *dst, size_t room) {
    return v2(dst) ? db2_create_obj(dst, room) : nullptr;
}
int db_get_obj(datastore_info *dst, db_oid_t oid, db_obj **obj) {
    return v2(dst, false) ? db2_get_obj_callback(dst, oid, obj, 0, nullptr, nullptr) : kDBInvalid;
}
int db_get_obj_callback(datastore_info *dst, db_oid_t oid, db_obj **obj, int flags,
                        db_get_callback callback, void *context) {
    return v2(dst) ? db2_get_obj_callback(dst, oid, obj, flags, callback, context) : kDBInvalid;
}
int db_store_obj(datastore_info *dst, db_obj *obj, int flags) {
    return v2(dst) ? db2_store_obj(dst, obj, flags) : kDBInvalid;
}
int db_update_obj(datastore_info *dst, db_obj *obj, int flags) {
    return v2(dst) ? db2_update_obj_callback(dst, obj, flags, nullptr, nullptr) : kDBInvalid;
}
int db_update_obj_callback(datastore_info *dst, db_obj *obj, int flags, db_update_callback callback,
                           void *context) {
    return v2(dst) ? db2_update_obj_callback(dst, obj, flags, callback, context) : kDBInvalid;
}
int db_perform_callback(datastore_info *dst, db_callback fn, void *context) {
    return v2(dst) ? db2_perform_callback(dst, fn, context) : kDBInvalid;
}
void db_validate_obj(datastore_info *dst, db_obj *obj, bool strict) {
    if (v2(dst)) db2_validate_obj(store_tables(dst), obj, strict);
}
int db_delete_obj(datastore_info *dst, db_obj *obj) {
    return v2(dst) ? db2_delete_obj(dst, obj) : kDBInvalid;
}

int db_add_field(datastore_info *dst, db_obj **obj, int options, const char *name,
                 db_uint32_t name_id, int field_flags, dbfield_enum type, const void *value,
                 db_int32_t length) {
    if (!v2(dst)) return kDBInvalid;
    return db2_add_field(store_tables(dst), obj, options, name, name_id, field_flags, type, value,
                         length);
}
int db_add_localized_string_field(datastore_info *dst, db_obj **obj, const char *name,
                                  int field_flags, const char *const *values,
                                  const db_int32_t *lengths, size_t count,
                                  const char *const *languages) {
    if (!v2(dst)) return kDBInvalid;
    return db2_add_localized_string_field(store_tables(dst), obj, name, field_flags, values,
                                          lengths, count, languages);
}
int db_delete_fields_with_flags(datastore_info *dst, db_obj **obj, db_uint16_t mask) {
    return v2(dst) ? db2_delete_fields_with_flags(store_tables(dst), obj, mask) : kDBInvalid;
}
int db_delete_field(datastore_info *dst, db_obj **obj, const char *name) {
    return v2(dst) ? db2_delete_field(store_tables(dst), obj, name) : kDBInvalid;
}
int db_delete_field_weak(datastore_info *dst, db_obj **obj, const char *name, bool weak) {
    return v2(dst, false) ? db2_delete_field_weak(store_tables(dst), obj, name, weak) : kDBInvalid;
}
int db_get_field(datastore_info *dst, db_obj *obj, const char *name, db_field **field,
                 void **value) {
    return v2(dst) ? db2_get_field(store_tables(dst), obj, name, field, value) : kDBInvalid;
}
int db_get_field_by_id(datastore_info *dst, db_obj *obj, const db_uint32_t *ids, db_field **field,
                       void **value) {
    return v2(dst) ? db2_get_field_by_id(store_tables(dst), obj, ids, field, value) : kDBInvalid;
}
int db_get_offsets_for_fields(datastore_info *dst, db_obj *obj, const db_field_lookup_pair *pairs,
                              size_t count, db_field **out) {
    return v2(dst) ? db2_get_offsets_for_fields(store_tables(dst), obj, pairs, count, out)
                   : kDBInvalid;
}
int db_get_localized_string(datastore_info *dst, db_obj *obj, db_field *languages_field,
                            db_field *field, const char **languages, char **text,
                            const char **text_end) {
    return v2(dst) ? db2_get_localized_string(store_tables(dst), obj, languages_field, field,
                                              languages, text, text_end)
                   : kDBInvalid;
}
int db_next_field(datastore_info *dst, db_obj *obj, unsigned int *cursor, const char **name,
                  db_field **field) {
    return v2(dst) ? db2_next_field(store_tables(dst), obj, cursor, name, field) : kDBInvalid;
}
db_uint32_t db_create_id_for_field(datastore_info *dst, const char *name, db_uint16_t field_flags,
                                   db_uint16_t type) {
    return v2(dst, false) ? db2_create_id_for_field(dst, name, field_flags, type) : kDBIdAbsent;
}
db_uint32_t db_create_id_for_value(datastore_info *dst, const char *value) {
    return v2(dst) ? db2_create_id_for_value(dst, value) : kDBIdAbsent;
}
db_uint32_t db_get_id_for_field(datastore_info *dst, const char *name) {
    return v2(dst) ? db2_get_id_for_field(dst, name) : kDBIdAbsent;
}
db_uint32_t *db_copy_field_ids_with_buffer(datastore_info *dst, const char *name,
                                           db_uint32_t *buffer, size_t capacity,
                                           db_uint32_t *generation) {
    return v2(dst) ? db2_copy_field_ids_with_buffer(dst, name, buffer, capacity, generation)
                   : nullptr;
}
db_uint32_t db_get_fields_generation(datastore_info *dst) {
    return v2(dst) ? db2_get_fields_generation(dst) : 0;
}
db_uint32_t db_get_id_for_string(datastore_info *dst, const char *value) {
    return v2(dst) ? db2_get_id_for_string(dst, value) : kDBIdAbsent;
}
const char *db_get_string_for_id(datastore_info *dst, db_uint32_t id) {
    return v2(dst) ? db2_get_string_for_id(dst, id) : nullptr;
}
const char *db_get_field_name_for_id(datastore_info *dst, db_uint32_t id) {
    return v2(dst) ? db2_get_field_name_for_id(dst, id) : nullptr;
}
int db_create_static_strings(datastore_info *dst) {
    return v2(dst) ? db2_create_static_strings(dst) : kDBInvalid;
}

int db_apply(datastore_info *dst, cf2 fn, void *context) {
    return v2(dst) ? db2_apply(dst, fn, context) : kDBInvalid;
}

// Scan queries dispatch on the query's own version word; a word that is neither is fatal.
namespace {
bool query_v2(const db_query *query) {
    if (query->version == kDBQueryVersion2) return true;
    if (query->version == kDBQueryVersion1) {
        kiLogError(LOG_STORE, "version-1 stores are not supported");
        return false;
    }
    __message_assert("core-db", "0", __LINE__, "unexpected db query version %x", query->version);
}
}  // namespace

db_query *db_open_query_with_expr(datastore_info *dst, int unused, query_node *tree,
                                  const char **languages, db_query_eval_fn eval) {
    if (dst && !v2(dst, false)) return nullptr;
    return db2_open_query_with_expr(dst, unused, tree, languages, eval);
}
int db_read_query(db_query *query) {
    if (!query) return kDBInvalid;
    return query_v2(query) ? db2_read_query(query) : kDBInvalid;
}
void db_close_query(db_query *query, void *context) {
    if (query && query_v2(query)) db2_close_query(query, context);
}
void db_query_set_client_context(db_query *query, void *context) {
    if (query) query->client_context = context;
}
int db_query_get_result_count(db_query *query) { return query ? query->count : 0; }
db_obj *db_query_get_result_at_index(db_query *query, int index) {
    return query && index >= 0 && index < query->count ? query->batch[index] : nullptr;
}
db_obj **db_query_get_results(db_query *query) { return query ? query->batch : nullptr; }
void db_query_get_progress(db_query *query, uint64_t *offset, uint64_t *evaluated) {
    if (offset) *offset = query ? query->offset : 0;
    if (evaluated) *evaluated = query ? query->evaluated : 0;
}

void *db_clear_docids_setup(datastore_info *dst) {
    return v2(dst) ? db2_clear_docids_setup(dst) : nullptr;
}
int db_clear_docids(datastore_info *dst, void *token, const KICancelFlag *cancel, cf1 fn,
                    void *context) {
    return v2(dst) ? db2_clear_docids(dst, token, cancel, fn, context) : kDBInvalid;
}
int db_clear_docids_cleanup(datastore_info *dst, void *token) {
    return v2(dst) ? db2_clear_docids_cleanup(dst, token) : kDBInvalid;
}
void db_shrink_cache(datastore_info *dst) {
    if (v2(dst)) db2_shrink_cache(dst);
}
int db_serialize_cache(datastore_info *dst, int fd, off_t *offset) {
    return v2(dst) ? db2_serialize_cache(dst, fd, offset) : -1;
}
int db_deserialize_cache(datastore_info *dst, int fd, off_t *offset,
                         const std::function<void(std::function<void(bool)>)> &reheat) {
    return v2(dst, false) ? db2_deserialize_cache(dst, fd, offset, reheat) : -1;
}
