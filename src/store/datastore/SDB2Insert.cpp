// Packed records on object pages: keys, the in-page search helped by the write cache's offset
// hints, insertion, deletion and making room. Records sit in ascending (map type, oid) order so
// the page map can describe a page by its highest key. Runs under the store's write lock.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

namespace {
// An index with room for capacity keys; its keys point into it.
RecordIndex *record_index_resize(RecordIndex *index, uint32_t capacity) {
    auto *grown = static_cast<RecordIndex *>(std::realloc(
        index, sizeof(RecordIndex) + static_cast<size_t>(capacity) * sizeof(RecordKey)));
    if (grown) grown->keys = reinterpret_cast<RecordKey *>(grown + 1);
    return grown;
}
}  // namespace

RecordIndex *record_index_build(const datastore_info *dst, const db_page *page) {
    const uint8_t *base = page_bytes(page);
    const uint32_t used = page->used_bytes;
    uint32_t capacity = 64, off = kPageHeaderSize;
    RecordIndex *index = record_index_resize(nullptr, capacity);
    if (!index) return nullptr;
    *index = RecordIndex{0, 0, 0, index->keys, {}, {}};
    // The records the walk of find_slot_for_oid_and_type passes, up to where it stops.
    while (off < used) {
        uint64_t oid;
        uint32_t type;
        if (!record_key(dst, base + off, used - off, &oid, &type)) break;
        if (index->count) {
            const RecordKey &last = index->keys[index->count - 1];
            if (!key_less(last.type, last.oid, type, oid)) {
                record_index_free(index);
                return nullptr;
            }
        }
        if (index->count == capacity) {
            RecordIndex *grown = record_index_resize(index, 2 * capacity);
            if (!grown) {
                record_index_free(index);
                return nullptr;
            }
            index = grown;
            capacity *= 2;
        }
        index->keys[index->count++] = RecordKey{oid, type, off};
        off += 4 + rec_len(base + off);
    }
    index->used_bytes = used;
    index->stop = off;
    if (index->count) {
        index->first = index->keys[0];
        index->last = index->keys[index->count - 1];
    }
    return index;
}

void record_index_free(RecordIndex *index) { std::free(index); }

RecordIndex *record_index_copy(const RecordIndex *index) {
    if (!index) return nullptr;
    RecordIndex *copy = record_index_resize(nullptr, std::max<uint32_t>(index->count, 1));
    if (!copy) return nullptr;
    RecordKey *keys = copy->keys;
    *copy = *index;
    copy->keys = keys;
    std::memcpy(keys, index->keys, size_t{index->count} * sizeof(RecordKey));
    return copy;
}

size_t record_index_bytes(const RecordIndex *index) {
    return index ? sizeof(RecordIndex) + size_t{index->count} * sizeof(RecordKey) : 0;
}

namespace {

// The first key of the index not below (type, oid). The ids of one page mostly rise evenly, and
// the index of a page just taken from the process-wide cache is not in the CPU's caches: the
// search starts where the id would sit if they rose evenly and widens from there, which touches
// a line or two instead of a binary search's ten.
const RecordKey *record_index_lower_bound(const RecordIndex *index, uint64_t oid, uint32_t type) {
    const RecordKey *keys = index->keys;
    const size_t count = index->count;
    auto below = [&](size_t i) { return key_less(keys[i].type, keys[i].oid, type, oid); };
    size_t lo = 0, hi = count;  // the answer lies in [lo, hi]
    const RecordKey &first = index->first, &last = index->last;
    if (count > 8 && first.type == type && last.type == type && oid > first.oid &&
        oid < last.oid) {
        const double share =
            static_cast<double>(oid - first.oid) / static_cast<double>(last.oid - first.oid);
        size_t g = std::min(count - 1, static_cast<size_t>(share * static_cast<double>(count - 1)));
        size_t step = 1;
        if (below(g)) {
            lo = g + 1;
            while (lo + step < count && below(lo + step)) {
                lo += step + 1;
                step *= 2;
            }
            hi = std::min(count, lo + step);
        } else {
            hi = g;
            while (hi >= step && !below(hi - step)) {
                hi -= step;
                step *= 2;
            }
            lo = hi >= step ? hi - step + 1 : 0;
        }
    }
    return std::lower_bound(keys + lo, keys + hi, std::pair{type, oid},
                            [](const RecordKey &k, auto key) {
                                return key_less(k.type, k.oid, key.first, key.second);
                            });
}

// find_slot_for_oid_and_type through a clean page's record index: the same slot, predecessor,
// hint and answer as its walk, without the walk. False when the index does not fit the page,
// which then gets the walk.
bool find_slot_indexed(datastore_info *dst, db_page *page, uint64_t oid, uint32_t type,
                       uint8_t **slot, uint8_t **prev, int mode, int *result) {
    const RecordIndex *index = nullptr;
    db_cache_entry_t *e = db_cache_page_records(dst->write_cache, page, mode == 1, &index);
    if (!index || index->used_bytes != page->used_bytes) return false;
    const RecordKey *keys = index->keys;
    const RecordKey *at = record_index_lower_bound(index, oid, type);
    uint8_t *base = page_bytes(page);
    const bool atRecord = at != keys + index->count;
    *slot = base + (atRecord ? at->offset : index->stop);
    if (atRecord) {
        // The bytes must still say what the index says (a caller between a change and its
        // release would see it here).
        uint64_t so;
        uint32_t st;
        if (!record_key(dst, *slot, page->used_bytes - at->offset, &so, &st) || so != at->oid ||
            st != at->type)
            return false;
    }
    const RecordKey *before = at == keys ? nullptr : at - 1;
    if (before) {
        e->hint_oid = static_cast<int64_t>(before->oid);
        e->hint_kind = before->type;
        e->hint_offset = before->offset - kPageHeaderSize;
    }
    if (prev) *prev = before ? base + before->offset : nullptr;
    const bool sameOid = atRecord && at->oid == oid;
    const bool same = sameOid && at->type == type;
    *result = (mode == 2 && sameOid) ? kDBExists : (mode == 1 && !same) ? kDBNotFound : 0;
    return true;
}

}  // namespace

int find_slot_for_oid_and_type(datastore_info *dst, db_page *page, uint64_t oid, uint32_t type,
                               uint8_t **slot, uint8_t **prev, int mode) {
    int result = 0;
    if (find_slot_indexed(dst, page, oid, type, slot, prev, mode, &result)) return result;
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
    // A find must land on this very key: the other map type's record of the same oid may sit
    // right there, and rewriting it in place would lose the object. An insert is refused for
    // either type's record of the oid at its place.
    const bool sameOid = atRecord && co == oid;
    const bool same = sameOid && ct == type;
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
    if (mode == 2 && sameOid) return kDBExists;
    if (mode == 1 && !same) return kDBNotFound;
    return 0;
}

bool page_may_grow(datastore_info *dst, const db_page *page, uint32_t record_bytes) {
    const db_cache_entry_t *e = db_cache_entry_for_page(dst->write_cache, page);
    if (!(page->flags & kPageCompressible) || !e ||
        static_cast<uint64_t>(page->used_bytes) + record_bytes > store_page_limit(dst))
        return false;
    // A clean entry, or one whose compressed copy is current, keeps to what the file allows
    // until its next write-back.
    return (e->cache_dirty && !e->compressed) || page->size <= page_stored_size(page);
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
        bool grow = page_may_grow(dst, page, need);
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
    if (wasLast) db_cache_set_known_invalid(dst->write_cache, page);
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
    db_cache_set_known_invalid(dst->write_cache, nullptr);
    --dst->hdr.object_count;
    return err;
}

namespace {

// A neighbour qualifies for a push when a quarter of its map size is still free in memory.
// (Read literally the rule asks for at most a quarter free, which on a random fill almost
// never lets a push happen; see the push tests.)
bool neighbour_qualifies(const db_page *n, uint32_t mapSize) {
    if ((n->flags & (kPageStringKinds | kPageCompressed)) || !(n->flags & kPageCompressible) ||
        n->used_bytes > n->size)
        return false;
    return 4ull * (n->size - n->used_bytes) > mapSize;
}

// A neighbour to push into: the write cache's own buffer when it holds the page (a private copy
// would leave the cached one stale), else a private copy.
int fetch_neighbour(datastore_info *dst, const MapEntry &e, db_page **page) REQUIRES(dst->rwlock) {
    if (db_cache_find_page(dst->write_cache, page, e.pgnum, kFetchWriteCacheOnly) == 0) return 0;
    return page_fetch(dst, page, e.pgnum, map_entry_size(e), kFetchPrivate);
}

// Key of the last record of an object page; false for a page without records.
bool last_key(const datastore_info *dst, const db_page *page, uint64_t *oid, uint32_t *type) {
    const uint8_t *base = page_bytes(page);
    const uint8_t *last = nullptr;
    for (uint32_t off = kPageHeaderSize; off + 4 <= page->used_bytes;
         off += 4 + rec_len(base + off))
        last = base + off;
    return last &&
           record_key(dst, last, page->used_bytes - static_cast<uint32_t>(last - base), oid, type);
}

void set_entry_key(datastore_info *dst, uint32_t idx, uint64_t oid, uint32_t type)
    REQUIRES(dst->rwlock) {
    MapEntry &e = dst->dbm->entries[idx];
    e.max_oid = oid;
    e.type_size = (type << 28) | map_entry_size(e);
    dst->dbm->flags |= 1;
}

// R, the record to place, at offset `at` of P, replacing `old` bytes there (0 for an insert).
struct Placement {
    const uint8_t *record;
    uint32_t need;  // bytes P grows by: the record with its length word, less what it replaces
    uint32_t recBytes;
    uint32_t at;
    uint32_t old;
    bool replace;
};

// Puts R into P at p.at (the caller made room).
void place(db_page *P, const Placement &p) {
    uint8_t *base = page_bytes(P);
    std::memmove(base + p.at + p.recBytes, base + p.at + p.old, P->used_bytes - p.at - p.old);
    std::memcpy(base + p.at, p.record, p.recBytes);
    P->used_bytes += p.need;
}

// Record starts of P from offset `from` on.
std::vector<uint32_t> record_starts(const db_page *P, uint32_t from) {
    std::vector<uint32_t> v;
    const uint8_t *base = page_bytes(P);
    for (uint32_t off = from; off + 4 <= P->used_bytes; off += 4 + rec_len(base + off))
        v.push_back(off);
    return v;
}

// A push given up: the neighbour goes back unchanged.
bool give_up(datastore_info *dst, db_page *neighbour, uint32_t pgnum) REQUIRES(dst->rwlock) {
    (void)page_release(dst, neighbour, pgnum, 0, 0);
    return false;
}

// Compresses a neighbour after records were added to it; true when its compressed form (or the
// page itself) fits its size on disk.
bool neighbour_fits(datastore_info *dst, db_page *n, db_page **compressed) {
    *compressed = nullptr;
    return page_compress(dst, n, compressed, nullptr, update_level(dst)) == 0;
}

// Moves the longest run of whole records at the end of P (after R's place) to the front of the
// right neighbour N; true when R was placed. Every other outcome leaves both pages as they were.
bool try_push_right(datastore_info *dst, db_page *P, uint32_t idx, const Placement &R)
    REQUIRES(dst->rwlock) {
    PageMap *m = dst->dbm;
    const MapEntry ne = m->entries[idx + 1];
    db_page *N = nullptr;
    if (fetch_neighbour(dst, ne, &N) != 0) return false;
    // The run starts after the record at R's place: that one stays beside R.
    const uint32_t after = R.at < P->used_bytes ? R.at + 4 + rec_len(page_bytes(P) + R.at) : 0;
    if (!neighbour_qualifies(N, map_entry_size(ne)) || after == 0 || after >= P->used_bytes)
        return give_up(dst, N, ne.pgnum);
    const uint32_t freeN = N->size - N->used_bytes;
    if (R.need >= freeN) return give_up(dst, N, ne.pgnum);
    const uint32_t tenth = P->size / 10;
    const uint32_t target = R.need < tenth ? std::min(tenth, freeN) : R.need;
    const std::vector<uint32_t> starts = record_starts(P, after);
    size_t first = 0;
    while (first < starts.size() && P->used_bytes - starts[first] > target) ++first;
    uint32_t run = first < starts.size() ? P->used_bytes - starts[first] : 0;
    if (run < R.need) return give_up(dst, N, ne.pgnum);
    if (run >= freeN) {
        if (++first >= starts.size()) return give_up(dst, N, ne.pgnum);
        run = P->used_bytes - starts[first];
        if (run >= freeN || run < R.need) return give_up(dst, N, ne.pgnum);
    }
    if (P->used_bytes - run + R.need > P->size) return give_up(dst, N, ne.pgnum);
    const uint32_t from = starts[first];
    uint8_t *nb = page_bytes(N) + kPageHeaderSize;
    std::memmove(nb + run, nb, N->used_bytes - kPageHeaderSize);
    std::memcpy(nb, page_bytes(P) + from, run);
    N->used_bytes += run;
    db_page *Nc = nullptr;
    if (!neighbour_fits(dst, N, &Nc)) {
        N->used_bytes -= run;
        std::memmove(nb, nb + run, N->used_bytes - kPageHeaderSize);
        return give_up(dst, N, ne.pgnum);
    }
    P->used_bytes -= run;
    place(P, R);
    uint64_t lo;
    uint32_t lt;
    if (last_key(dst, P, &lo, &lt)) set_entry_key(dst, idx, lo, lt);
    if (!R.replace) ++dst->hdr.object_count;
    db_cache_clear_page_hint(dst->write_cache, P);
    db_cache_clear_page_hint(dst->write_cache, N);
    page_release_dirty_compressed(dst, N, Nc, ne.pgnum);
    return true;
}

// Moves a run of whole records from the start of P to the end of the left neighbour L, R among
// them when the run reaches past R's place; true when R was placed.
bool try_push_left(datastore_info *dst, db_page *P, uint32_t idx, const Placement &R)
    REQUIRES(dst->rwlock) {
    PageMap *m = dst->dbm;
    const MapEntry le = m->entries[idx - 1];
    db_page *L = nullptr;
    if (fetch_neighbour(dst, le, &L) != 0) return false;
    if (!neighbour_qualifies(L, map_entry_size(le))) return give_up(dst, L, le.pgnum);
    const uint32_t freeL = L->size - L->used_bytes;
    if (R.need >= freeL) return give_up(dst, L, le.pgnum);
    const uint32_t tenth = P->size / 10;
    uint32_t target;
    if (L->used_bytes < L->size / 4 && freeL / 2 > 2 * R.need)
        target = freeL / 2 - R.need;
    else
        target = R.need < tenth ? std::min(tenth, freeL) : R.need;
    const std::vector<uint32_t> starts = record_starts(P, kPageHeaderSize);
    // The shortest run from the start that reaches the target (all of P when nothing does).
    size_t end = 0;  // records in the run
    while (end < starts.size() && starts[end] - kPageHeaderSize < target) ++end;
    auto run_bytes = [&](size_t n) {
        return (n < starts.size() ? starts[n] : P->used_bytes) - kPageHeaderSize;
    };
    if (run_bytes(end) > freeL && end > 0) --end;
    uint32_t run = run_bytes(end);
    if (end == 0 || run > freeL || L->used_bytes + run >= L->size) return give_up(dst, L, le.pgnum);
    const uint32_t runEnd = kPageHeaderSize + run;
    const bool beyond = runEnd > R.at;
    if (!beyond && run < R.need) return give_up(dst, L, le.pgnum);
    uint8_t *pb = page_bytes(P);
    uint8_t *lb = page_bytes(L);
    const uint32_t lUsed = L->used_bytes;
    if (!beyond) {
        if (P->used_bytes - run + R.need > P->size) return give_up(dst, L, le.pgnum);
        std::memcpy(lb + lUsed, pb + kPageHeaderSize, run);
        L->used_bytes += run;
    } else {
        // Records before R's place, R, then the records after it up to the run's end; P keeps
        // at least the records after the run.
        if (runEnd >= P->used_bytes || R.need + run > freeL ||
            L->used_bytes + run + R.need >= L->size)
            return give_up(dst, L, le.pgnum);
        const uint32_t before = R.at - kPageHeaderSize;
        const uint32_t tail = runEnd - R.at - R.old;
        std::memcpy(lb + lUsed, pb + kPageHeaderSize, before);
        std::memcpy(lb + lUsed + before, R.record, R.recBytes);
        std::memcpy(lb + lUsed + before + R.recBytes, pb + R.at + R.old, tail);
        L->used_bytes += before + R.recBytes + tail;
    }
    db_page *Lc = nullptr;
    if (!neighbour_fits(dst, L, &Lc)) {
        L->used_bytes = lUsed;
        return give_up(dst, L, le.pgnum);
    }
    const uint32_t usedBefore = P->used_bytes;
    std::memmove(pb + kPageHeaderSize, pb + runEnd, P->used_bytes - runEnd);
    P->used_bytes -= run;
    if (!beyond) {
        Placement moved = R;
        moved.at -= run;
        place(P, moved);
        uint64_t ro;
        uint32_t rt;
        if (moved.at + moved.recBytes == P->used_bytes &&
            record_key(dst, R.record, R.recBytes, &ro, &rt))
            set_entry_key(dst, idx, ro, rt);
    } else if (usedBefore - P->used_bytes != run) {
        kiLogInfo(LOG_SDB, "try_push_left: issshhhn't dat strange? decrease %d num_bytes %d\n",
                  usedBefore - P->used_bytes, run);
    }
    uint64_t lo;
    uint32_t lt;
    if (last_key(dst, L, &lo, &lt)) set_entry_key(dst, idx - 1, lo, lt);
    if (!R.replace) ++dst->hdr.object_count;
    db_cache_clear_page_hint(dst->write_cache, P);
    db_cache_clear_page_hint(dst->write_cache, L);
    page_release_dirty_compressed(dst, L, Lc, le.pgnum);
    return true;
}

}  // namespace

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
                         so == oid && st == type;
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
    const uint32_t oldLen = replace ? 4 + rec_len(slot) : 0;
    const uint32_t need = len + 4;
    // Make room by pushing records to a neighbour; a record too large to share an empty page
    // goes straight to growing.
    if (len + 4 < size - kPageHeaderSize && need > oldLen) {
        if (entry < 0) {
            kiLogInfo(LOG_SDB, "%s : ERR: try_push_insert_obj: BAD NEWS! pgnum 0x%x not found\n",
                      dst->hdr.path, pgnum);
        } else {
            set_map_cursor(dst->dbm, static_cast<uint32_t>(entry));
            const Placement R{record, need - oldLen,
                              need,   static_cast<uint32_t>(slot - page_bytes(page)),
                              oldLen, replace};
            const uint32_t idx = static_cast<uint32_t>(entry);
            if ((idx + 1 < dst->dbm->count && try_push_right(dst, page, idx, R)) ||
                (idx > 0 && try_push_left(dst, page, idx, R)))
                return page_release(dst, page, pgnum, kReleaseDirty, 0);
        }
    }
    // Grow the page in memory; the write-back splits it into pages that fit.
    db_cache_clear_page_hint(dst->write_cache, page);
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
