// Objects of a version-2 store: fresh ids, store, update (moving an object whose map type
// changed), delete, read by id, and running a caller's function under the store's locks. Every
// operation takes the mutex and the write lock; callbacks run while both are held.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "store/DBCommon.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

namespace {

// Fetches the page that holds (type, oid) and finds the record on it.
int find_record(datastore_info *dst, uint32_t type, uint64_t oid, db_page **page, uint32_t *pgnum,
                uint8_t **rec) REQUIRES(dst->rwlock) {
    // map_lookup gives the entry whose page would hold the key, not proof that the object exists,
    // so the page is searched as well. On success the caller holds the page and must release it;
    // on an error nothing is left held.
    const int64_t idx = map_lookup(dst, type, oid);
    if (idx < 0) return kDBNotFound;
    const MapEntry e = dst->dbm->entries[idx];
    *pgnum = e.pgnum;
    if (int err = page_fetch(dst, page, e.pgnum, map_entry_size(e), 0)) return err;
    // Pages of strings are not listed in the map as object pages, so meeting one here means map
    // and file disagree, and the store is marked as damaged.
    if ((*page)->flags & kPageStringKinds) {
        kiLogError(LOG_SDB, "page_find_oid: ERR: tried to read attr name table data! pgnum 0x%x\n",
                   e.pgnum);
        (void)page_release(dst, *page, e.pgnum, 0, 0);
        dst->hdr.flags |= kDSDamageSeen;
        return kDBInvalid;
    }
    uint8_t *slot = nullptr;
    if (find_slot_for_oid_and_type(dst, *page, oid, type, &slot, nullptr, 1) != 0) {
        (void)page_release(dst, *page, e.pgnum, 0, 0);
        return kDBNotFound;
    }
    *rec = slot;
    return 0;
}

// Sets *err only when it returns false. More bytes used than the object has room for is
// kDBInvalid, even when a limit is passed too; a consistent object over a limit is kDBTooBig.
bool check_sizes(const db_obj *obj, int *err) {
    if (obj->used_bytes < kDBObjHeaderSize || obj->size < kDBObjHeaderSize) {
        *err = kDBInvalid;
        return false;
    }
    if (obj->used_bytes > kDBObjMaxUsed || obj->size > kDBObjMaxSize ||
        obj->used_bytes > obj->size) {
        *err = obj->used_bytes > obj->size ? kDBInvalid : kDBTooBig;
        return false;
    }
    return true;
}

// Document id of a packed record: its third value.
uint64_t record_docid(const uint8_t *rec) {
    // The 4-byte length does not count itself, so the record ends at 4 + len. The first two values
    // are read just to move pos, and a failure in any of the three reads gives 0.
    uint32_t len;
    std::memcpy(&len, rec, 4);
    size_t pos = 4;
    bool bad = false;
    (void)v2_readVInt64(rec, &pos, 4 + static_cast<size_t>(len), &bad);
    (void)v2_readVInt32(rec, &pos, 4 + static_cast<size_t>(len), &bad);
    const uint64_t doc = v2_readVInt64(rec, &pos, 4 + static_cast<size_t>(len), &bad);
    return bad ? 0 : doc;
}

int insert_record(datastore_info *dst, const uint8_t *rec) REQUIRES(dst->rwlock) {
    // An empty map names no page to insert into, so the first object gets a fresh page of the
    // store's default size.
    if (dst->dbm->count == 0) {
        uint32_t pg = 0, size = 0;
        if (int err = page_alloc(dst, dst->hdr.default_page_size, &pg, &size, kPageCompressible))
            return err;
        return _page_insert_record(dst, rec, pg, size);
    }
    uint64_t oid;
    uint32_t type;
    uint32_t len;
    std::memcpy(&len, rec, 4);
    if (!record_key(dst, rec, len + 4, &oid, &type)) return kDBInvalid;
    // With entries present the lookup cannot fail: a key above them all gets the last entry, and
    // its page takes the new highest id.
    const int64_t idx = map_lookup(dst, type, oid);
    const MapEntry e = dst->dbm->entries[idx];
    return _page_insert_record(dst, rec, e.pgnum, map_entry_size(e));
}

// Replaces the record at old on a page too full for it by growing the page in the write cache,
// when its compressed form then still fits on disk; the page goes back dirty with that form.
// False (nothing changed, *err untouched) when it may not grow or would not fit.
bool grow_and_replace(datastore_info *dst, db_page **pagep, uint32_t pgnum, uint8_t *old,
                      const uint8_t *rec, uint32_t type, uint64_t oid, int *err)
    REQUIRES(dst->rwlock) {
    // True means the matter is settled and the page released, with the result in *err. False means
    // the caller still holds the page, perhaps in a new buffer through pagep, and has to release
    // it before splitting.
    db_page *page = *pagep;
    uint32_t len, oldLen;
    std::memcpy(&len, rec, 4);
    std::memcpy(&oldLen, old, 4);
    if (len <= oldLen || !page_may_grow(dst, page, len + 4)) return false;
    const uint32_t d = len - oldLen;
    std::vector<uint8_t> saved;
    try {
        // The old record is kept aside, because the compression test comes after it has been
        // overwritten.
        saved.assign(old, old + 4 + oldLen);
    } catch (const std::bad_alloc &) {
        kiLogInfo(LOG_SDB,
                  "%s : page_update_obj: ERR: page at num 0x%x has a bad object pgnum %p\n",
                  dst->hdr.path, pgnum, static_cast<void *>(old));
        *err = kDBInvalid;
        (void)page_release(dst, page, pgnum, 0, 0);
        return true;
    }
    const uint32_t oldSize = page->size;
    // The buffer may move here; page and old are updated to the new one, so pointers taken earlier
    // must not be used.
    if (page_resize(dst, pagep, page->used_bytes + d, &old) != 0) return false;
    page = *pagep;
    uint8_t *end = page_bytes(page) + page->used_bytes;
    // Moves the records behind the old one up by d: with lengths 100 and 140 they go from old +
    // 104 to old + 144. This has to come before the new record is copied, which would run over
    // them.
    std::memmove(old + 4 + len, old + 4 + oldLen, end - (old + 4 + oldLen));
    std::memcpy(old, rec, len + 4);
    page->used_bytes += d;
    db_page *compressed = nullptr;
    int32_t capacity = 0;
    if (page_compress(dst, page, &compressed, &capacity, update_level(dst)) != 0) {
        // Does not fit even compressed: back to the old record, and to the split.
        end = page_bytes(page) + page->used_bytes;
        std::memmove(old + 4 + oldLen, old + 4 + len, end - (old + 4 + len));
        std::memcpy(old, saved.data(), saved.size());
        page->used_bytes -= d;
        // Only the size field goes back; the larger buffer stays in use, which is why pagep keeps
        // the new address.
        page->size = oldSize;
        return false;
    }
    // Takes the room the compression reported, so later changes may fit without growing again. A
    // failure is ignored, since the page already holds the record.
    if (static_cast<uint32_t>(capacity) > page->size)
        (void)page_resize(dst, pagep, static_cast<uint32_t>(capacity), &old);
    page = *pagep;
    db_cache_set_offset_hint(dst->write_cache, page, oid, type,
                             old - page_bytes(page) - kPageHeaderSize);
    page_release_dirty_compressed(dst, page, compressed, pgnum);
    *err = 0;
    return true;
}

// The packed record belongs to the caller, who gives it to ldb_free; on an error *rec is null. The
// limit allows 4 bytes more than the largest object, for the length in front.
int pack(datastore_info *dst, db_obj *obj, uint8_t **rec) {
    *rec = nullptr;
    if (int err = serializeDBO(store_tables(dst), obj, rec)) return err;
    if (ldb_packed_size(*rec) > kDBObjMaxSize + 4) {
        ldb_free(*rec);
        *rec = nullptr;
        return kDBTooBig;
    }
    return 0;
}

}  // namespace

StoreTables *db_store_tables(datastore_info *dst) {
    // Null for a missing store or one with another signature, whose structure has no such tables.
    return dst && dst->hdr.signature == kSDB2Signature ? store_tables(dst) : nullptr;
}

db_obj *db2_create_obj(datastore_info *dst, size_t room) {
    if (dst->hdr.flags & kDSReadOnly) return nullptr;
    // Without a wanted room the whole object is 256 bytes, header included; otherwise the room
    // comes on top of the header.
    const size_t size = room == 0 ? 256 : kDBObjHeaderSize + room;
    if (size > kDBObjMaxSize) return nullptr;
    auto *obj = static_cast<db_obj *>(std::calloc(1, size));
    if (!obj) return nullptr;
    // The lock covers just the id counter. The allocation comes first, so a failed one uses up no
    // id.
    db2_lock_datastore(dst);
    obj->oid = dst->hdr.next_oid++;
    db2_unlock_datastore(dst);
    obj->size = static_cast<uint32_t>(size);
    obj->used_bytes = kDBObjHeaderSize;
    obj->flags = DB_OBJ_NEW;
    return obj;
}

int db2_store_obj(datastore_info *dst, db_obj *obj, int options) {
    if (dst->hdr.flags & kDSReadOnly) return kDBReadOnly;
    int err = 0;
    if (!check_sizes(obj, &err)) return err;
    obj->flags &= ~DB_OBJ_NEW;
    // Option 0x1 keeps the caller's modification time.
    if (!(options & 0x1)) obj->mtime = get_current_time();
    db2_lock_datastore(dst);
    uint8_t *rec = nullptr;
    err = pack(dst, obj, &rec);
    if (!err) err = insert_record(dst, rec);
    ldb_free(rec);
    db2_unlock_datastore(dst);
    return err;
}

int db2_update_obj_callback(datastore_info *dst, db_obj *obj, int options,
                            db_update_callback callback, void *context) {
    int err = 0;
    if (dst->hdr.flags & kDSReadOnly) err = kDBReadOnly;
    if (!err) (void)check_sizes(obj, &err);
    if (err) {
        // The callback hears of a refused update as well, and under the same locks as in the
        // normal case.
        if (callback) {
            db2_lock_datastore(dst);
            callback(obj, context, err);
            db2_unlock_datastore(dst);
        }
        return err;
    }
    obj->flags &= ~DB_OBJ_NEW;
    if (!(options & 0x1)) obj->mtime = get_current_time();
    db2_lock_datastore(dst);
    const uint32_t type = record_map_type(dst, obj->flags);
    db_page *page = nullptr;
    uint32_t pgnum = 0;
    uint8_t *old = nullptr;
    err = dst->dbm->count ? find_record(dst, type, obj->oid, &page, &pgnum, &old) : kDBNotFound;
    if (err == 0) {
        // Option 0x2 keeps the stored document id. It has to be read before pack, which writes
        // obj->docId into the new record, and before the old record is overwritten.
        if (options & 0x2) obj->docId = record_docid(old);
        uint8_t *rec = nullptr;
        err = pack(dst, obj, &rec);
        // Taken now, because the split further down needs the stored size after the page has been
        // released.
        const uint32_t size = page_stored_size(page);
        uint32_t len = 0;
        if (!err) {
            std::memcpy(&len, rec, 4);
            // A record that would fill the page's whole room on its own is accepted only if the
            // compression test passes, and the page is then marked compressible.
            if (len + 4 >= size - kPageHeaderSize) {
                err = test_compress_obj(dst, size, rec);
                if (!err) page->flags |= kPageCompressible;
            }
        }
        if (!err) {
            uint32_t oldLen;
            std::memcpy(&oldLen, old, 4);
            const int64_t d = static_cast<int64_t>(len) - oldLen;
            uint8_t *end = page_bytes(page) + page->used_bytes;
            // A record reaching past the used bytes would make the length of the tail move
            // negative, which memmove would take as a huge size.
            if (old + 4 + oldLen > end) {
                kiLogInfo(LOG_SDB,
                          "%s : page_update_obj: ERR: page at num 0x%x has a bad object "
                          "pgnum %p\n",
                          dst->hdr.path, pgnum, static_cast<void *>(old));
                (void)page_release(dst, page, pgnum, 0, 0);
                err = kDBInvalid;
            } else if (page->used_bytes + d <= page->size) {
                // Tail first, then record: a longer record written first would destroy the start
                // of the next one. A shorter one gives a negative d and closes the gap.
                std::memmove(old + 4 + len, old + 4 + oldLen, end - (old + 4 + oldLen));
                std::memcpy(old, rec, len + 4);
                page->used_bytes = static_cast<uint32_t>(page->used_bytes + d);
                db_cache_set_offset_hint(dst->write_cache, page, obj->oid, type,
                                         old - page_bytes(page) - kPageHeaderSize);
                err = page_release(dst, page, pgnum, kReleaseDirty, 0);
            } else if (!grow_and_replace(dst, &page, pgnum, old, rec, type, obj->oid, &err)) {
                (void)page_release(dst, page, pgnum, 0, 0);
                err = page_split(dst, rec, pgnum, size);
            }
        } else {
            (void)page_release(dst, page, pgnum, 0, 0);
        }
        ldb_free(rec);
    } else if (err == kDBNotFound && (dst->hdr.flags & kDSMapForm2) && dst->dbm->count) {
        // Stored under the other map type: move it to its own.
        const uint32_t other = type ^ 1;
        if (find_record(dst, other, obj->oid, &page, &pgnum, &old) == 0) {
            // Document id and size are taken while the page is held, since old points into it.
            if (options & 0x2) obj->docId = record_docid(old);
            const uint32_t size = page_stored_size(page);
            (void)page_release(dst, page, pgnum, 0, 0);
            uint8_t *rec = nullptr;
            // Packing comes before the delete, so an object that cannot be packed stays stored
            // under the other type; a failed delete stops the insert, so it is not stored twice.
            err = pack(dst, obj, &rec);
            if (!err) err = page_delete_obj_by_oid_and_type(dst, obj->oid, other, pgnum, size);
            if (!err) err = insert_record(dst, rec);
            ldb_free(rec);
        }
    }
    // Called before the unlock, so the callback sees the store as the update left it.
    if (callback) callback(obj, context, err);
    db2_unlock_datastore(dst);
    return err;
}

int db2_delete_obj(datastore_info *dst, db_obj *obj) {
    if (dst->hdr.flags & kDSReadOnly) return kDBReadOnly;
    db2_lock_datastore(dst);
    int err = kDBNotFound;
    if (dst->dbm->count) {
        const uint32_t type = record_map_type(dst, obj->flags);
        // Only the map type given by the object's flags is searched. The entry is where the object
        // would be, and the delete itself has to find the record on that page.
        const int64_t idx = map_lookup(dst, type, obj->oid);
        const MapEntry e = dst->dbm->entries[idx];
        err = page_delete_obj_by_oid_and_type(dst, obj->oid, type, e.pgnum, map_entry_size(e));
    }
    db2_unlock_datastore(dst);
    return err;
}

int db2_get_obj_callback(datastore_info *dst, db_oid_t oid, db_obj **obj, int /*flags*/,
                         db_get_callback callback, void *context) {
    db2_lock_datastore(dst);
    int err = kDBNotFound;
    db_obj *result = nullptr;
    if (dst->dbm->count) {
        db_page *page = nullptr;
        uint32_t pgnum = 0;
        uint8_t *rec = nullptr;
        err = find_record(dst, 0, oid, &page, &pgnum, &rec);
        // Type 1 is tried only when type 0 has no such id; other errors end the search. After
        // kDBNotFound no page is held, so page can be used again.
        if (err == kDBNotFound) err = find_record(dst, 1, oid, &page, &pgnum, &rec);
        if (err == 0) {
            // With a null obj the call just tells whether the record can be found: nothing is
            // unpacked and the callback is not called.
            if (obj) {
                result = inflateDBO(store_tables(dst), rec);
                if (!result) {
                    err = kDBNoMemory;
                } else if (result->used_bytes < kDBObjHeaderSize) {
                    std::free(result);
                    result = nullptr;
                    err = kDBInvalid;
                }
            }
            (void)page_release(dst, page, pgnum, 0, 0);
        }
    }
    // *obj is written on success alone, so the caller's pointer keeps its value after an error.
    if (err == 0 && obj) {
        *obj = result;
        if (callback) callback(result, context);
    }
    db2_unlock_datastore(dst);
    return err;
}

int db2_perform_callback(datastore_info *dst, db_callback fn, void *context) {
    db2_lock_datastore(dst);
    // Both locks stay held while fn runs, so operations that need them wait; its result is handed
    // on unchanged.
    const int r = fn(context);
    db2_unlock_datastore(dst);
    return r;
}
