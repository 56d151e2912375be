// Whole-store passes over the live file in file order (after writing back the write cache): a
// function applied to every object, and the document-id pass that rewrites changed pages in
// place. Also the preload list of the process-wide page cache for this store.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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

// ---- scan queries ----
// A scan holds the store's mutex and write lock only inside open and each read. It keeps its
// current page in memory between reads and goes on from its file offset and cursor in the file
// as it has become. Each read scans at most one page (at most one batch of it).

namespace {

enum class ScanPage { Loaded, End, Damaged, Failed };

uint32_t host_word(uint32_t w, bool swapped) { return swapped ? __builtin_bswap32(w) : w; }

bool scan_grow_buffer(db_query *q, size_t size) {
    if (q->raw_capacity >= size) return true;
    db_page *bigger = page_buffer_alloc(size);
    if (!bigger) return false;
    page_buffer_free(q->raw);
    q->raw = bigger;
    q->raw_capacity = size;
    return true;
}

void scan_drop_page(db_query *q) {
    if (q->page && q->page != q->raw) page_buffer_free(q->page);
    q->page = nullptr;
}

// Reads the page at the query's offset into q->page (host order, uncompressed); q->stored is the
// number of bytes it takes in the file. Damaged: the bytes are there but are no usable page.
// Failed: the file cannot be read there (q->error holds why).
ScanPage scan_load_page(db_query *q) {
    datastore_info *dst = q->store;
    const uint32_t dflt = dst->hdr.default_page_size;
    scan_drop_page(q);
    q->stored = dflt;
    errno = 0;
    ssize_t n = fd_pread(dst->shadow, q->raw, dflt, static_cast<off_t>(q->offset));
    if (n == 0) return ScanPage::End;
    if (n < 0) {
        dst->hdr.flags |= kDSReadError;
        q->error = ki::errno_or(EIO);
        return ScanPage::Failed;
    }
    const bool swapped = q->raw->signature == __builtin_bswap32(kPageSignature);
    if (static_cast<size_t>(n) < kPageHeaderSize ||
        (q->raw->signature != kPageSignature && !swapped))
        return static_cast<size_t>(n) < dflt ? (q->error = kDBInvalid, ScanPage::Failed)
                                             : ScanPage::Damaged;
    const uint32_t flags = host_word(q->raw->flags, swapped);
    const uint32_t stored =
        host_word((flags & kPageCompressible) ? q->raw->disk_size : q->raw->size, swapped);
    if (stored < 4096 || (stored & 4095) || stored > 0x1000000) return ScanPage::Damaged;
    if (stored > static_cast<uint32_t>(n)) {
        if (static_cast<uint32_t>(n) < dflt || !scan_grow_buffer(q, stored)) {
            // The file ends inside the page, or the page is too big to hold.
            q->error = static_cast<uint32_t>(n) < dflt ? kDBInvalid : kDBNoMemory;
            return ScanPage::Failed;
        }
        errno = 0;
        n = fd_pread(dst->shadow, q->raw, stored, static_cast<off_t>(q->offset));
        if (n < 0) {
            dst->hdr.flags |= kDSReadError;
            q->error = ki::errno_or(EIO);
            return ScanPage::Failed;
        }
        if (static_cast<uint32_t>(n) < stored) {
            q->error = kDBInvalid;
            return ScanPage::Failed;
        }
    }
    q->stored = stored;
    db_page *out = nullptr;
    const int err = db2_page_uncompress_swap(dst, q->raw, &out, nullptr);
    if (err == kDBNoMemory) {
        q->error = err;
        return ScanPage::Failed;
    }
    if (err) return ScanPage::Damaged;
    q->page = out ? out : q->raw;
    return ScanPage::Loaded;
}

bool scan_page_valid(const db_page *p) {
    return p && p->signature == kPageSignature && p->used_bytes >= kPageHeaderSize &&
           p->used_bytes <= p->size && (p->flags & kPageValid);
}

bool scan_has_record(const db_query *q) {
    const db_page *p = q->page;
    if (!p || q->cursor + 4 >= p->used_bytes) return false;
    uint32_t len;
    std::memcpy(&len, page_bytes(p) + q->cursor, 4);
    return len != kEndOfRecords && q->cursor + 4 + len <= p->used_bytes;
}

// Notes a damaged page at the query's offset: logged, store flag 0x40, and the page left so that
// the next read moves on by one default page.
int scan_damaged_page(db_query *q) {
    datastore_info *dst = q->store;
    const db_page *p = q->page ? q->page : q->raw;
    q->stored = dst->hdr.default_page_size;
    kiLogError(LOG_SDB,
               "%s : read_query: page at offset 0x%llx not valid (skipping %d)! (0x%x %d %d "
               "0x%x)\n",
               dst->hdr.path, static_cast<unsigned long long>(q->offset),
               static_cast<int>(q->stored), p->signature, p->size, p->used_bytes, p->flags);
    dst->hdr.flags |= kDSDamageSeen;
    scan_drop_page(q);
    return kDBInvalid;
}

// Notes a damaged record at the cursor: logged and store flag 0x40. A length that overruns the
// page leaves the rest of the page unreadable; a record that does not unpack is passed.
int scan_damaged_record(db_query *q, uint32_t length, bool overruns) {
    datastore_info *dst = q->store;
    kiLogError(LOG_SDB, "%s : read_query: record at offset 0x%llx + 0x%llx not valid (length %u)\n",
               dst->hdr.path, static_cast<unsigned long long>(q->offset),
               static_cast<unsigned long long>(q->cursor), length);
    dst->hdr.flags |= kDSDamageSeen;
    q->cursor = overruns ? q->page->used_bytes : q->cursor + 4 + length;
    return kDBInvalid;
}

// Moves on to the next object page. 0 positioned at its first record; 1 at the end of the file;
// otherwise the error of a page that cannot be used (the scan has ended for Failed ones).
int scan_next_page(db_query *q) {
    for (;;) {
        q->offset += q->stored;
        q->cursor = kPageHeaderSize;
        switch (scan_load_page(q)) {
            case ScanPage::End:
                return 1;
            case ScanPage::Failed:
                q->state = -1;
                return q->error;
            case ScanPage::Damaged:
                return scan_damaged_page(q);
            case ScanPage::Loaded:
                break;
        }
        if ((q->page->flags & 0xFF) >= 16 && q->page->signature == kPageSignature) continue;
        if (!scan_page_valid(q->page)) return scan_damaged_page(q);
        return 0;
    }
}

void scan_free_batch(db_query *q) {
    for (int32_t i = 0; i < q->count; ++i) db_release_obj(q->batch[i]);
    q->count = 0;
}

}  // namespace

db_query *db2_open_query_with_expr(datastore_info *dst, int, query_node *tree,
                                   const char **languages, db_query_eval_fn eval) {
    if (dst && !eval) return nullptr;
    auto *q = new (std::nothrow) db_query();
    if (!q) return nullptr;
    q->store = dst;
    q->tree = tree;
    q->eval = eval;
    q->languages = languages;
    if (!dst) return q;
    q->raw_capacity = dst->hdr.default_page_size;
    q->raw = page_buffer_alloc(q->raw_capacity);
    if (!q->raw) {
        delete q;
        return nullptr;
    }
    db2_lock_datastore(dst);
    // The file must hold every change before it is walked.
    if (int err = db2_flush_all_cache(dst)) {
        q->state = -1;
        q->error = err;
    }
    db2_unlock_datastore(dst);
    // No page yet: the first read moves on to the first page after the map.
    q->offset = static_cast<uint64_t>(dst->hdr.map_offset) + dst->hdr.map_size;
    q->stored = 0;
    return q;
}

namespace {

// One read under the store's mutex and write lock: the next page when this one is done, then up
// to one batch of its objects.
int scan_read_locked(db_query *q, datastore_info *dst) REQUIRES(dst->mutex, dst->rwlock) {
    if (!scan_has_record(q)) {
        const int r = scan_next_page(q);
        if (r == 1) {
            q->state = -1;
            return 0;
        }
        if (r) return r;
    }
    db_page *page = q->page;
    uint8_t *base = page_bytes(page);
    while (q->count < kDBQueryBatch && q->cursor + 4 <= page->used_bytes) {
        uint32_t len;
        std::memcpy(&len, base + q->cursor, 4);
        if (len == kEndOfRecords || len == 0) {
            q->cursor = page->used_bytes;
            break;
        }
        if (q->cursor + 4 + len > page->used_bytes) return scan_damaged_record(q, len, true);
        db_obj *obj = inflateDBO(store_tables(dst), base + q->cursor);
        if (!obj) return scan_damaged_record(q, len, false);
        q->cursor += 4 + len;
        if (skipped(obj)) {
            db_release_obj(obj);
            continue;
        }
        ++q->evaluated;
        if (q->eval(dst, obj, q->tree, q->languages, q->client_context)) {
            q->batch[q->count++] = obj;
        } else {
            db_release_obj(obj);
            ++q->unmatched;
        }
    }
    return kDBMore;
}

}  // namespace

int db2_read_query(db_query *q) {
    if (!q->store) {
        q->count = 0;
        return 0;
    }
    if (!q->tree) return 0;
    scan_free_batch(q);
    if (q->state == -1) return q->error;
    datastore_info *dst = q->store;
    db2_lock_datastore(dst);
    const int r = scan_read_locked(q, dst);
    db2_unlock_datastore(dst);
    return r;
}

void db2_close_query(db_query *q, void *context) {
    if (!q) return;
    if (q->tree && q->release_hook) q->release_hook(q->tree, context);
    scan_free_batch(q);
    scan_drop_page(q);
    page_buffer_free(q->raw);
    delete q;
}
