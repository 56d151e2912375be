// Whole-store passes over the live file in file order (after writing back the write cache): a
// function applied to every object, and the document-id pass that rewrites changed pages in
// place. Also the preload list of the process-wide page cache for this store.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/files/fd_obj.h"
#include "base/KILog.h"
#include "store/DBCommon.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/PageCache.h"
#include "store/datastore/SDB2.h"

namespace {

// One step of a walk: the page at offset, uncompressed; *stored the number of bytes to move on.
// 0, 1 at the end of the file, or an error.
int read_walk_page(datastore_info *dst, uint64_t offset, db_page *raw, db_page **page,
                   uint32_t *stored) {
    const uint32_t size = dst->hdr.default_page_size;
    errno = 0;
    const ssize_t n = fd_pread(dst->shadow, raw, size, static_cast<off_t>(offset));
    if (n == 0) return 1;
    if (n < 0) {
        dst->hdr.flags |= kDSReadError;
        return -1;
    }
    if (static_cast<uint32_t>(n) < size) std::memset(page_bytes(raw) + n, 0, size - n);
    db_page hdr = *raw;
    if (hdr.signature == __builtin_bswap32(kPageSignature)) db2_swap_page(0, &hdr);
    uint32_t s = (hdr.flags & kPageCompressible) ? hdr.disk_size : hdr.size;
    if (hdr.signature != kPageSignature) s = size;
    // A stored size of 0 or off the grid would stall the walk: step over one default page.
    if (s == 0 || (s & 4095)) s = size;
    *stored = s;
    *page = nullptr;
    db_page *out = nullptr;
    if (hdr.signature != kPageSignature) return 0;
    if (int err = db2_page_uncompress_swap(dst, raw, &out, nullptr)) return err;
    *page = out ? out : raw;
    if ((*page)->used_bytes > (*page)->size && !out) (*page)->used_bytes = kPageHeaderSize;
    return 0;
}

bool object_page(const datastore_info *dst, const db_page *p) {
    return p && p->signature == kPageSignature && (p->flags & 0xFF) < 16 &&
           page_records_sane(dst, p);
}

template <typename Fn>
int for_each_record(datastore_info *dst, db_page *page, Fn &&fn) {
    uint8_t *base = page_bytes(page);
    for (uint32_t off = kPageHeaderSize; off + 4 <= page->used_bytes;) {
        uint32_t len;
        std::memcpy(&len, base + off, 4);
        if (len == kEndOfRecords) break;
        const int r = fn(base + off, len);
        if (r) return r;
        off += 4 + len;
    }
    (void)dst;
    return 0;
}

bool skipped(const db_obj *obj) { return obj->flags & (DB_OBJ_SYSTEM | DB_OBJ_CORE_MARK); }

}  // namespace

int db2_apply(datastore_info *dst, cf2 fn, void *context) {
    db2_lock_datastore(dst);
    if (int err = db2_flush_all_cache(dst)) {
        db2_unlock_datastore(dst);
        return err;
    }
    db_page *raw = page_buffer_alloc(dst->hdr.default_page_size);
    if (!raw) {
        db2_unlock_datastore(dst);
        return kDBNoMemory;
    }
    db2_downgrade_datastore(dst);
    uint64_t offset = static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size;
    int result = 0;
    for (;;) {
        db_page *page = nullptr;
        uint32_t stored = 0;
        const int r = read_walk_page(dst, offset, raw, &page, &stored);
        if (r == 1) break;
        if (r != 0) {
            // A page that cannot be read or unpacked ends the pass with its error.
            result = r < 0 ? -1 : r;
            dst->hdr.flags |= kDSDamageSeen;
            break;
        }
        if (object_page(dst, page)) {
            result = for_each_record(dst, page, [&](const uint8_t *rec, uint32_t) -> int {
                db_obj *obj = inflateDBO(store_tables(dst), rec);
                if (!obj) return kDBInvalid;
                int rr = 0;
                if (!skipped(obj) && fn(dst, obj, context) == 0) rr = -1;
                std::free(obj);
                return rr;
            });
        }
        if (page && page != raw) page_buffer_free(page);
        if (result) break;
        offset += stored;
    }
    page_buffer_free(raw);
    db2_unlock_datastore(dst);
    return result;
}

void *db2_clear_docids_setup(datastore_info *) { return std::calloc(1, 4); }

int db2_clear_docids(datastore_info *dst, void *token, const KICancelFlag *cancel, cf1 fn,
                     void *context) {
    auto *held = static_cast<int32_t *>(token);
    db2_lock_datastore(dst);
    if (held) *held = 1;
    dst->hdr.flags |= kDSRewriting;
    auto finish = [&](int r) RELEASE(dst->mutex) RELEASE_GENERIC(dst->rwlock) {
        dst->hdr.flags &= ~kDSRewriting;
        db2_unlock_datastore(dst);
        if (held) *held = 0;
        return r;
    };
    if (int err = db2_flush_all_cache(dst)) return finish(err);
    db_page *raw = page_buffer_alloc(dst->hdr.default_page_size);
    if (!raw) return finish(kDBNoMemory);
    uint64_t offset = static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size;
    int result = 0;
    for (;;) {
        if (ki_canceled(cancel)) {
            result = kDBCanceled;
            break;
        }
        db_page *page = nullptr;
        uint32_t stored = 0;
        const int r = read_walk_page(dst, offset, raw, &page, &stored);
        if (r == 1) break;
        if (r != 0) {
            result = r < 0 ? -1 : r;
            break;
        }
        if (object_page(dst, page)) {
            uint8_t *base = page_bytes(page);
            uint32_t write = kPageHeaderSize;
            bool changed = false;
            result = for_each_record(dst, page, [&](uint8_t *rec, uint32_t len) -> int {
                db_obj *obj = inflateDBO(store_tables(dst), rec);
                if (!obj) return kDBInvalid;
                uint8_t *packed = nullptr;
                uint32_t outLen = len;
                const uint8_t *src = rec;
                if (!skipped(obj) && fn(obj, context) != 0) {
                    obj->docId = 0;
                    if (int err = serializeDBO(store_tables(dst), obj, &packed)) {
                        std::free(obj);
                        return err;
                    }
                    std::memcpy(&outLen, packed, 4);
                    KI_ASSERT(outLen <= len, "newSize<=oldSize");
                    src = packed;
                    changed = true;
                }
                if (changed) std::memmove(base + write, src, outLen + 4);
                write += outLen + 4;
                ldb_free(packed);
                std::free(obj);
                return 0;
            });
            if (result == 0 && changed) {
                page->used_bytes = write;
                const uint32_t pgnum = static_cast<uint32_t>(offset >> kPageShift);
                (void)db_cache_invalidate_entry(dst->write_cache, pgnum);
                result = page_release(dst, page, pgnum, kReleaseDirty | kReleaseKeepBuffer, stored);
            }
        }
        if (page && page != raw) page_buffer_free(page);
        if (result) break;
        offset += stored;
        if (dst->hdr.flags & kDSDamageSeen) {
            result = kDBInvalid;
            break;
        }
    }
    page_buffer_free(raw);
    return finish(result);
}

// Gives back the locks of a pass that was cut short before it could (the token says whether it
// holds them): not checked.
int db2_clear_docids_cleanup(datastore_info *dst, void *token) NO_THREAD_SAFETY_ANALYSIS {
    if (!token) return 0;
    auto *held = static_cast<int32_t *>(token);
    if (*held) {
        dst->hdr.flags &= ~kDSRewriting;
        db2_unlock_datastore(dst);
    }
    std::free(token);
    return 0;
}

int db2_serialize_cache(datastore_info *dst, int fd, off_t *offset) {
    if (!dst) return page_cache_serialize_entries(nullptr, fd, offset);
    dst->mutex.lock();
    db2_rdlock_datastore(dst);
    const int r = page_cache_serialize_entries(dst, fd, offset);
    db2_unlock_datastore(dst);
    return r;
}

int db2_deserialize_cache(datastore_info *dst, int fd, off_t *offset,
                          const std::function<void(std::function<void(bool)>)> &reheat) {
    return page_cache_deserialize_entries(fd, offset, [&](const uint32_t *pages, size_t count) {
        std::vector<uint32_t> batch(pages, pages + count);
        reheat([dst, batch = std::move(batch)](bool canceled) {
            if (canceled) return;
            dst->mutex.lock();
            db2_rdlock_datastore(dst);
            for (uint32_t pg : batch) {
                if (db_cache_entry_for_pgnum(dst->write_cache, pg)) continue;
                db_page *p = nullptr;
                if (page_fetch(dst, &p, pg, dst->hdr.default_page_size, kFetchPrivate) == 0)
                    page_buffer_free(p);
            }
            db2_unlock_datastore(dst);
        });
    });
}
