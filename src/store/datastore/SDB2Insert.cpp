// Packed records on object pages: keys, the in-page search helped by the write cache's offset
// hints, insertion, deletion and making room. Records sit in ascending (map type, oid) order so
// the page map can describe a page by its highest key. Runs under the store's write lock.
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "store/datastore/SDB2.h"

namespace {

uint32_t rec_len(const uint8_t *rec) {
    uint32_t n;
    std::memcpy(&n, rec, 4);
    return n;
}

bool key_less(uint32_t ta, uint64_t oa, uint32_t tb, uint64_t ob) {
    return ta != tb ? ta < tb : oa < ob;
}

// Fetches an object page for changing; string-table and compressed pages are refused.
int fetch_object_page(datastore_info *dst, db_page **page, uint32_t pgnum, uint32_t size,
                      const char *who) REQUIRES(dst->rwlock) {
    if (int err = page_fetch(dst, page, pgnum, size, 0)) return err;
    db_page *p = *page;
    if (p->flags & kPageStringKinds) {
        kiLogError(LOG_SDB, "%s: ERR: tried to read attr name table data! pgnum 0x%x\n", who,
                   pgnum);
        (void)page_release(dst, p, pgnum, 0, 0);
        dst->hdr.flags |= kDSDamageSeen;
        return kDBInvalid;
    }
    if (p->flags & kPageCompressed) {
        kiLogError(LOG_SDB, "%s: ERR: page is still compressed! pgnum 0x%x\n", who, pgnum);
        (void)page_release(dst, p, pgnum, 0, 0);
        return kDBInvalid;
    }
    return 0;
}

// Fetches the page a record goes to and reads the record's key and length.
int fetch_for_record(datastore_info *dst, const uint8_t *record, uint32_t pgnum, uint32_t size,
                     const char *who, db_page **page, uint64_t *oid, uint32_t *type, uint32_t *len)
    REQUIRES(dst->rwlock) {
    if (int err = fetch_object_page(dst, page, pgnum, size, who)) return err;
    *len = rec_len(record);
    if (!record_key(dst, record, *len + 4, oid, type)) {
        (void)page_release(dst, *page, pgnum, 0, 0);
        return kDBInvalid;
    }
    return 0;
}

void set_hint(datastore_info *dst, db_page *page, const uint8_t *rec) {
    if (!rec) {
        db_cache_clear_page_hint(dst->write_cache, page);
        return;
    }
    uint64_t oid;
    uint32_t type;
    if (!record_key(dst, rec, page->used_bytes - static_cast<uint32_t>(rec - page_bytes(page)),
                    &oid, &type))
        return;
    db_cache_set_offset_hint(dst->write_cache, page, oid, type,
                             rec - page_bytes(page) - kPageHeaderSize);
}

}  // namespace

bool record_key(const datastore_info *dst, const uint8_t *record, uint32_t avail, uint64_t *oid,
                uint32_t *type) {
    if (avail < 4) return false;
    const uint32_t len = rec_len(record);
    if (len == kEndOfRecords || len > avail - 4) return false;
    size_t pos = 4;
    bool malformed = false;
    *oid = v2_readVInt64(record, &pos, 4 + static_cast<size_t>(len), &malformed);
    const uint32_t flags = v2_readVInt32(record, &pos, 4 + static_cast<size_t>(len), &malformed);
    if (malformed) return false;
    *type = record_map_type(dst, flags);
    return true;
}

bool page_records_sane(const datastore_info *dst, const db_page *page) {
    const uint8_t *base = page_bytes(page);
    uint32_t off = kPageHeaderSize;
    const uint32_t used = page->used_bytes;
    bool any = false;
    uint64_t lastOid = 0;
    uint32_t lastType = 0;
    while (off + 4 <= used) {
        const uint32_t len = rec_len(base + off);
        if (len == kEndOfRecords) return true;
        uint64_t oid;
        uint32_t type;
        if (len < 2 || static_cast<uint64_t>(off) + 4 + len > used ||
            !record_key(dst, base + off, used - off, &oid, &type))
            return false;
        // Keys ascend strictly: the in-page search and the map rely on it.
        if (any && !key_less(lastType, lastOid, type, oid)) return false;
        any = true;
        lastOid = oid;
        lastType = type;
        off += 4 + len;
    }
    return off == used;
}

int find_slot_for_oid_and_type(datastore_info *dst, db_page *page, uint64_t oid, uint32_t type,
                               uint8_t **slot, uint8_t **prev, int mode) {
    uint8_t *base = page_bytes(page);
    uint8_t *end = base + page->used_bytes;
    uint8_t *first = base + kPageHeaderSize;
    uint8_t *cur = first;
    const int64_t hint = db_cache_offset_hint(dst->write_cache, page, oid, type);
    if (hint > 0 && kPageHeaderSize + static_cast<uint64_t>(hint) < page->used_bytes) {
        uint64_t ho;
        uint32_t ht;
        uint8_t *h = first + hint;
        if (record_key(dst, h, static_cast<uint32_t>(end - h), &ho, &ht) && ht <= type &&
            !key_less(type, oid, ht, ho))
            cur = h;
    }
    uint8_t *passed = nullptr;
    uint64_t co = 0;
    uint32_t ct = 0;
    bool atRecord = false;
    while (cur < end) {
        if (!record_key(dst, cur, static_cast<uint32_t>(end - cur), &co, &ct)) break;
        if (!key_less(ct, co, type, oid)) {
            atRecord = true;
            break;
        }
        passed = cur;
        cur += 4 + rec_len(cur);
    }
    KI_ASSERT(cur <= end, "dbo<=end");
    if (passed) set_hint(dst, page, passed);
    *slot = cur;
    const bool same = atRecord && co == oid;
    if (prev) {
        if (passed) {
            *prev = passed;
        } else {
            // Started at a hint or found the first record: look for the predecessor.
            uint8_t *p = first, *last = nullptr;
            while (p < cur) {
                last = p;
                p += 4 + rec_len(p);
            }
            *prev = last;
            if (last) set_hint(dst, page, last);
        }
    }
    if (mode == 2 && same) return kDBExists;
    if (mode == 1 && !same) return kDBNotFound;
    return 0;
}

int _page_insert_record(datastore_info *dst, const uint8_t *record, uint32_t pgnum, uint32_t size) {
    db_page *page = nullptr;
    uint64_t oid;
    uint32_t type, len;
    if (int err =
            fetch_for_record(dst, record, pgnum, size, "page_insert_obj", &page, &oid, &type, &len))
        return err;
    uint8_t *slot = nullptr, *prev = nullptr;
    if (find_slot_for_oid_and_type(dst, page, oid, type, &slot, &prev, 2) == kDBExists) {
        (void)page_release(dst, page, pgnum, 0, 0);
        return kDBExists;
    }
    if (len + 4 >= size - kPageHeaderSize) {
        if (int err = test_compress_obj(dst, size, record)) {
            (void)page_release(dst, page, pgnum, 0, 0);
            return err;
        }
        page->flags |= kPageCompressible;
    }
    const uint32_t need = len + 4;
    if (need > page->size - page->used_bytes) {
        db_cache_entry_t *e = db_cache_entry_for_page(dst->write_cache, page);
        bool grow = (page->flags & kPageCompressible) && e != nullptr &&
                    static_cast<uint64_t>(page->used_bytes) + need <= store_page_limit(dst);
        if (grow && (!e->cache_dirty || e->compressed) && page->size > page_stored_size(page))
            grow = false;
        if (grow) grow = page_resize(dst, &page, page->used_bytes + need, &slot, &prev) == 0;
        if (!grow) {
            (void)page_release(dst, page, pgnum, 0, 0);
            return page_split(dst, record, pgnum, size);
        }
    }
    uint8_t *end = page_bytes(page) + page->used_bytes;
    const bool atEnd = slot >= end;
    std::memmove(slot + need, slot, static_cast<size_t>(end - slot));
    std::memcpy(slot, record, need);
    page->used_bytes += need;
    if (atEnd) {
        if (prev) {
            uint64_t po;
            uint32_t pt;
            int err = kDBInvalid;
            if (record_key(dst, prev, need + static_cast<uint32_t>(slot - prev), &po, &pt))
                err = map_update(dst, pgnum, po, oid, pt, type);
            if (err) {
                std::memmove(slot, slot + need, page_bytes(page) + page->used_bytes - slot - need);
                page->used_bytes -= need;
                (void)page_release(dst, page, pgnum, 0, 0);
                return err;
            }
        } else if (int err = map_insert(dst, pgnum, size, oid, type)) {
            // Take the record off again: the page stays as it was.
            std::memmove(slot, slot + need, page_bytes(page) + page->used_bytes - slot - need);
            page->used_bytes -= need;
            (void)page_release(dst, page, pgnum, 0, 0);
            return err;
        }
    }
    set_hint(dst, page, slot);
    ++dst->hdr.object_count;
    return page_release(dst, page, pgnum, kReleaseDirty, 0);
}

int page_delete_obj_by_oid_and_type(datastore_info *dst, uint64_t oid, uint32_t type,
                                    uint32_t pgnum, uint32_t size) {
    db_page *page = nullptr;
    if (int err = fetch_object_page(dst, &page, pgnum, size, "page_delete_obj")) return err;
    uint8_t *slot = nullptr, *prev = nullptr;
    if (find_slot_for_oid_and_type(dst, page, oid, type, &slot, &prev, 1) != 0) {
        (void)page_release(dst, page, pgnum, 0, 0);
        return kDBNotFound;
    }
    uint64_t so;
    uint32_t st;
    uint8_t *end = page_bytes(page) + page->used_bytes;
    if (!record_key(dst, slot, static_cast<uint32_t>(end - slot), &so, &st) || so != oid ||
        st != type) {
        (void)page_release(dst, page, pgnum, 0, 0);
        return kDBNotFound;
    }
    const uint32_t n = 4 + rec_len(slot);
    const bool wasLast = slot + n >= end;
    std::memmove(slot, slot + n, static_cast<size_t>(end - slot - n));
    page->used_bytes -= n;
    set_hint(dst, page, prev);
    if (page->flags & kPageCompressible) {
        const uint32_t disk = page_stored_size(page);
        page->size = page->size - n < disk ? disk : page->size - n;
        if (page->size < page->used_bytes) page->size = page->used_bytes;
    }
    int err = 0;
    if (!wasLast) {
        KI_ASSERT(page->used_bytes != sizeof(db_page), "Unexpected");
        err = page_release(dst, page, pgnum, kReleaseDirty, 0);
    } else if (page->used_bytes > kPageHeaderSize) {
        KI_ASSERT(prev != nullptr, "prev");
        uint64_t po;
        uint32_t pt;
        if (record_key(dst, prev, page->used_bytes - static_cast<uint32_t>(prev - page_bytes(page)),
                       &po, &pt))
            err = map_update(dst, pgnum, oid, po, type, pt);
        const int rerr = page_release(dst, page, pgnum, kReleaseDirty, 0);
        if (!err) err = rerr;
    } else {
        map_delete(dst, oid, type);
        // The page leaves the write cache with page_free; the buffer is ours then.
        (void)db_cache_kill_entry(dst->write_cache, page);
        page_buffer_free(page);
        int removed = 0;
        err = page_free(dst, pgnum, &removed);
    }
    --dst->hdr.object_count;
    return err;
}

int page_split(datastore_info *dst, const uint8_t *record, uint32_t pgnum, uint32_t size) {
    db_page *page = nullptr;
    uint64_t oid;
    uint32_t type, len;
    if (int err =
            fetch_for_record(dst, record, pgnum, size, "page_split", &page, &oid, &type, &len))
        return err;
    uint8_t *slot = nullptr, *prev = nullptr;
    (void)find_slot_for_oid_and_type(dst, page, oid, type, &slot, &prev, 0);
    uint8_t *end = page_bytes(page) + page->used_bytes;
    uint64_t so = 0;
    uint32_t st = 0;
    const bool replace = slot < end &&
                         record_key(dst, slot, static_cast<uint32_t>(end - slot), &so, &st) &&
                         so == oid;
    const int64_t entry = map_find_pgnum(dst, pgnum);
    const bool lastEntry = entry >= 0 && static_cast<uint32_t>(entry) + 1 == dst->dbm->count;
    if (lastEntry && slot >= end && !replace) {
        // Appending beyond the highest key: start a new last page.
        const uint32_t pflags = page->flags & kPageCompressible;
        (void)page_release(dst, page, pgnum, 0, 0);
        uint32_t npg = 0, nsize = 0;
        if (int err = page_alloc(dst, dst->hdr.default_page_size, &npg, &nsize, pflags)) return err;
        return _page_insert_record(dst, record, npg, nsize);
    }
    // Grow the page in memory; the write-back splits it into pages that fit.
    db_cache_clear_page_hint(dst->write_cache, page);
    const uint32_t oldLen = replace ? 4 + rec_len(slot) : 0;
    const uint32_t need = len + 4;
    const int64_t growth = static_cast<int64_t>(need) - oldLen;
    if (growth > static_cast<int64_t>(page->size - page->used_bytes)) {
        if (int err = page_resize(dst, &page, static_cast<uint32_t>(page->used_bytes + growth),
                                  &slot, &prev)) {
            (void)page_release(dst, page, pgnum, 0, 0);
            return err;
        }
        end = page_bytes(page) + page->used_bytes;
    }
    const bool atEnd = slot >= end;
    std::memmove(slot + need, slot + oldLen, static_cast<size_t>(end - slot - oldLen));
    std::memcpy(slot, record, need);
    page->used_bytes = static_cast<uint32_t>(page->used_bytes + growth);
    if (atEnd && !replace && prev) {
        uint64_t po;
        uint32_t pt;
        if (record_key(dst, prev, static_cast<uint32_t>(slot - prev), &po, &pt)) {
            if (int err = map_update(dst, pgnum, po, oid, pt, type)) {
                // Undo the placement: the page goes back unchanged.
                std::memmove(slot + oldLen, slot + need,
                             page_bytes(page) + page->used_bytes - slot - need);
                page->used_bytes = static_cast<uint32_t>(page->used_bytes - growth);
                (void)page_release(dst, page, pgnum, 0, 0);
                return err;
            }
        }
    }
    if (!replace) ++dst->hdr.object_count;
    const int mode =
        page->used_bytes > store_page_limit(dst) ? kReleaseDirty | kReleaseWriteNow : kReleaseDirty;
    return page_release(dst, page, pgnum, mode, 0);
}
