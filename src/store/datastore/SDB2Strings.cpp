// The five string tables of a store (field names with their tag, string values, three kinds of
// uniqued values): chains of uncompressed 16 KiB pages kept whole in memory, ids handed out in
// order and never moved. Lookups by id take no lock: ids are published after their entry is
// complete, and replaced id arrays go to the store's garbage collector.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "store/DBFields.h"
#include "store/HashTable.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

namespace {

// Page kind flag for each table, indexed by table number. Tables 3 and 4 share 0x80, so the flag
// alone can't tell their pages apart; update_string_table also compares page numbers.
constexpr uint32_t kKinds[5] = {0x10, 0x20, 0x40, 0x80, 0x80};
// Additions of this length or more are refused, so the longest new string has 2047 bytes. An entry
// has to fit in one page, since entries are not split across pages.
constexpr uint32_t kMaxEntryData = 2048;

// Bytes between an entry's id word and its data. An entry is a 4-byte id, then for table 0 the two
// tag bytes, then the string or key; the offsets 4 + extra_bytes(table) in this code rest on that
// layout.
uint32_t extra_bytes(int table) { return table == 0 ? 2 : 0; }
// Tables 0 and 1 hold NUL-terminated strings and have a separator array. The others hold binary
// keys that begin with their own variable-length size and have no separators.
bool string_table(int table) { return table <= 1; }

// Position of the last 0x16 byte, or the string's length when there is none, capped to fit a byte.
// "ab", 0x16, "cd" gives 2, "abcd" gives 4, and a 300-byte string without the byte gives 255, so
// 255 means "255 or beyond".
uint8_t separator_of(const char *s, size_t len) {
    const void *p = nullptr;
    for (size_t i = len; i-- > 0;)
        if (s[i] == 0x16) {
            p = s + i;
            break;
        }
    const size_t pos = p ? static_cast<size_t>(static_cast<const char *>(p) - s) : len;
    return pos >= 255 ? 255 : static_cast<uint8_t>(pos);
}

// The number of the chain's next page sits in header bytes 20 to 23, and 0 ends the chain.
uint32_t next_link(const db_page *p) {
    uint32_t v;
    std::memcpy(&v, page_bytes(p) + 20, 4);
    return v;
}
void set_next_link(db_page *p, uint32_t v) { std::memcpy(page_bytes(p) + 20, &v, 4); }

// Grows the id and separator arrays (doubling) when id would not fit; the caller holds the
// table's mutex, or has the table to itself while loading.
int grow_ptrs(datastore_info *dst, int table, uint32_t id) {
    StringTable *t = dst->string_table[table];
    // Growth starts one id early: with a capacity of 16, id 14 still fits and id 15 doubles the
    // arrays to 32. One doubling is enough because callers ask for ids one after another.
    if (id + 1 < t->capacity) return 0;
    const uint64_t cap = t->capacity ? t->capacity * 2 : 16;
    // Zeroed memory matters here: string_for_id takes a null slot to mean that the id has no
    // entry.
    auto *ids = static_cast<char **>(std::calloc(cap, sizeof(char *)));
    if (!ids) return -1;
    uint8_t *seps = nullptr;
    if (string_table(table)) {
        // Both allocations come before the first store, so running out of memory leaves the
        // table's arrays and capacity as they were.
        seps = static_cast<uint8_t *>(std::calloc(cap, 1));
        if (!seps) {
            std::free(ids);
            return -1;
        }
        if (uint8_t *old = t->seps.load()) {
            // The copy is finished before the release store, so a reader that loads the new
            // pointer finds the old contents in it. A reader may still hold the old array, which
            // is why a collector, when set, gets it instead of free.
            std::memcpy(seps, old, t->capacity);
            t->seps.store(seps, std::memory_order_release);
            if (dst->collector)
                dst->collector(old);
            else
                std::free(old);
        } else {
            t->seps.store(seps, std::memory_order_release);
        }
    }
    if (char **old = t->ids.load()) {
        std::memcpy(ids, old, t->capacity * sizeof(char *));
        t->ids.store(ids, std::memory_order_release);
        if (dst->collector)
            dst->collector(old);
        else
            std::free(old);
    } else {
        t->ids.store(ids, std::memory_order_release);
    }
    t->capacity = cap;
    return 0;
}

// Builds an empty table with its hash and arrays but no pages. Both arrays share the one capacity,
// so they have to be sized together here and in grow_ptrs.
StringTable *make_table(int table, uint64_t capacity) {
    auto *t = new (std::nothrow) StringTable();
    if (!t) return nullptr;
    t->hash =
        string_table(table) ? create_hash_table(extra_bytes(table)) : create_field_hash_table();
    t->ids.store(static_cast<char **>(std::calloc(capacity, sizeof(char *))));
    if (string_table(table)) t->seps.store(static_cast<uint8_t *>(std::calloc(capacity, 1)));
    t->capacity = capacity;
    // The three allocations are checked together; free accepts null, so whichever of them
    // succeeded is released here.
    if (!t->hash || !t->ids.load() || (string_table(table) && !t->seps.load())) {
        if (t->hash) shutdown_hash_table(t->hash);
        std::free(t->ids.load());
        std::free(t->seps.load());
        delete t;
        return nullptr;
    }
    return t;
}

// Length of the entry's data (string and NUL, or the whole key) at p, bounded by end; 0 when
// it does not fit.
uint32_t entry_data_len(int table, const uint8_t *p, const uint8_t *end) {
    if (p >= end) return 0;
    if (string_table(table)) {
        const void *nul = std::memchr(p, 0, static_cast<size_t>(end - p));
        // The NUL is counted, so even an empty string measures 1 and a result of 0 can stand for
        // "does not fit".
        return nul ? static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - p) + 1 : 0;
    }
    size_t pos = 0;
    bool malformed = false;
    const uint32_t n = v2_readVInt32(p, &pos, static_cast<size_t>(end - p), &malformed);
    // The result covers the size prefix as well as the bytes it announces: a one-byte prefix
    // announcing 5 gives 6. An announced size that runs past end is rejected, which keeps the
    // caller's walk inside the page.
    if (malformed || pos + n > static_cast<size_t>(end - p)) return 0;
    return static_cast<uint32_t>(pos + n);
}

// Publishes entry (at its id word) in the lookup structures; kDBExists when its key is there.
int index_entry(StringTable *t, int table, uint8_t *entry, uint32_t id) {
    // The caller must have run grow_ptrs for this id first, as the slots are written without a
    // bounds check. The id slot and the hash keep a pointer into the page buffer, so that buffer
    // has to stay in place as long as the table lives.
    const uint8_t *key = entry + 4 + extra_bytes(table);
    if (string_table(table)) {
        const char *s = reinterpret_cast<const char *>(key);
        uint8_t *seps = t->seps.load(std::memory_order_relaxed);
        seps[id] = separator_of(s, std::strlen(s));
    }
    // The slot is filled before the hash insert, so an id whose key turns out to be a duplicate
    // can still be resolved to its entry.
    t->ids.load(std::memory_order_relaxed)[id] = reinterpret_cast<char *>(entry);
    if (table == 0)
        return hash_insert_extended(t->hash, reinterpret_cast<const char *>(key), entry + 4, entry);
    if (table == 1) return hash_insert(t->hash, reinterpret_cast<const char *>(key), entry);
    return hash_field_insert(t->hash, key, entry);
}

int load_table(datastore_info *dst, int table) {
    StringTable *t = make_table(table, 64);
    if (!t) return kDBNoMemory;
    // The table is hooked into the store before it is filled because grow_ptrs reaches it through
    // dst. After an error it stays there half loaded, and load_string_tables disposes of it.
    dst->string_table[table] = t;
    uint32_t pg = dst->hdr.string_roots[table];
    // Ids start at 1, which leaves 0 free to end the lists built by field_ids.
    uint32_t expected = 1;
    while (pg != 0) {
        for (uint32_t seen : t->page_numbers)
            if (seen == pg) {
                kiLogError(LOG_SDB, "load_string_table: circular string table (pgnum %d)\n", pg);
                return kDBInvalid;
            }
        db_page *page = nullptr;
        if (int err = page_fetch(dst, &page, pg, kDefaultPageSize,
                                 kFetchPrivate | kFetchWriteCacheOnly)) {
            kiLogInfo(LOG_SDB, "sdb: load_string_table: ERR: failed to load page @ 0x%x\n", pg);
            return err == kDBNoMemory ? kDBNoMemory : kDBInvalid;
        }
        // The bounds on used_bytes matter for the walk below, which takes its end from that field;
        // a larger value would lead it past the 16 KiB buffer.
        if (!(page->flags & kKinds[table]) || page->used_bytes < kStringPageHeaderSize ||
            page->used_bytes > kDefaultPageSize || page->size != kDefaultPageSize) {
            kiLogError(LOG_SDB, "load_string_table: unexpected page flags (%x %x)\n", page->flags,
                       kKinds[table]);
            page_buffer_free(page);
            return kDBInvalid;
        }
        std::memset(page_bytes(page) + 24, 0, 8);
        // From here the table owns the page buffer, so the later error returns don't free it;
        // cleanup_string_tables does.
        t->pages.push_back(page);
        t->page_numbers.push_back(pg);
        uint8_t *p = page_bytes(page) + kStringPageHeaderSize;
        uint8_t *end = page_bytes(page) + page->used_bytes;
        while (p < end) {
            if (grow_ptrs(dst, table, expected) != 0) return kDBNoMemory;
            uint32_t id;
            if (end - p < 4 + static_cast<ptrdiff_t>(extra_bytes(table))) return kDBInvalid;
            std::memcpy(&id, p, 4);
            // Ids must run on without gaps across page borders: if one page ends with id 40, the
            // next has to begin with 41. The top bit of the stored word is not part of the id and
            // is ignored.
            if ((id & 0x7FFFFFFF) != expected) {
                kiLogError(LOG_SDB,
                           "load_string_table: string id mismatch: dstr (%tx) str_id (%d) "
                           "str_index (%d)\n",
                           reinterpret_cast<ptrdiff_t>(p), id, expected);
                return kDBInvalid;
            }
            const uint32_t n = entry_data_len(table, p + 4 + extra_bytes(table), end);
            if (n == 0) return kDBInvalid;
            const int r = index_entry(t, table, p, expected);
            // A duplicate key is logged but does not stop the load. Its id is still counted,
            // otherwise the following entries would fail the sequence check.
            if (r == kDBExists) {
                kiLogError(
                    LOG_SDB,
                    "load_string_table: hash_insert: string %s (id %d) already exists (id "
                    "%p)!\n",
                    string_table(table) ? reinterpret_cast<char *>(p + 4 + extra_bytes(table)) : "",
                    id, static_cast<void *>(p));
            } else if (r != 0) {
                return kDBInvalid;
            }
            p += 4 + extra_bytes(table) + n;
            ++expected;
        }
        pg = next_link(page);
    }
    // count is the next free id, not the number of entries: three entries give 4, and an empty
    // table gives 1.
    t->count.store(expected);
    t->num_pages = static_cast<uint32_t>(t->pages.size());
    return 0;
}

// Id of an entry equal to data, or kDBIdAbsent.
uint32_t lookup_entry(StringTable *t, int table, const void *data, const void *extra) {
    void *found = nullptr;
    if (table == 0)
        found = hash_lookup_extended(t->hash, static_cast<const char *>(data), extra);
    else if (table == 1)
        found = hash_lookup(t->hash, static_cast<const char *>(data));
    else
        found = hash_field_lookup(t->hash, static_cast<const uint8_t *>(data));
    // The hash yields a pointer to the entry's start, so the id is read back from its first four
    // bytes, without the top bit.
    if (!found) return kDBIdAbsent;
    uint32_t id;
    std::memcpy(&id, found, 4);
    return id & 0x7FFFFFFF;
}

StringTable *table_of(datastore_info *dst, int table) {
    return table >= 0 && table < 5 ? dst->string_table[table] : nullptr;
}

}  // namespace

int create_string_tables(datastore_info *dst) {
    for (int i = 0; i < 5; ++i) {
        StringTable *t = make_table(i, 16);
        if (!t) return kDBNoMemory;
        dst->string_table[i] = t;
        uint32_t pg = 0, size = 0;
        if (int err = page_alloc(dst, kDefaultPageSize, &pg, &size, kKinds[i])) return err;
        db_page *page = page_buffer_alloc(kDefaultPageSize);
        if (!page) return kDBNoMemory;
        page->signature = kPageSignature;
        page->size = kDefaultPageSize;
        page->used_bytes = kStringPageHeaderSize;
        page->flags = kKinds[i] | kPageValid;
        // The empty page is written before its number goes into the header, so the in-memory root
        // is not set to a page whose write failed.
        if (int err = page_write_raw(dst, page, pg, kDefaultPageSize)) {
            page_buffer_free(page);
            return err;
        }
        t->pages.push_back(page);
        t->page_numbers.push_back(pg);
        t->num_pages = 1;
        dst->hdr.string_roots[i] = pg;
    }
    return 0;
}

int load_string_tables(datastore_info *dst) {
    for (int i = 0; i < 5; ++i) {
        if (int err = load_table(dst, i)) {
            cleanup_string_tables(dst);
            return err;
        }
    }
    return 0;
}

// Copes with tables that were never made and clears each pointer, so it can follow a partial load
// or be called twice. Strings returned by string_for_id point into these pages and are invalid
// afterwards.
void cleanup_string_tables(datastore_info *dst) {
    for (StringTable *&t : dst->string_table) {
        if (!t) continue;
        for (db_page *p : t->pages) page_buffer_free(p);
        if (t->hash) shutdown_hash_table(t->hash);
        std::free(t->ids.load());
        std::free(t->seps.load());
        delete t;
        t = nullptr;
    }
}

// An addition may run beside a flush (item updates do not hold the store's write lock while they
// name a new field): the table's lock keeps the waiting page whole while it is written.
int write_string_table_dirty_pages(datastore_info *dst, bool forget) {
    for (StringTable *t : dst->string_table) {
        if (!t) continue;
        KIMutexLock hold(t->lock);
        if (!t->dirty_page) continue;
        // One waiting page per table is enough: when a new page is opened, the previous last page
        // is written on the spot. If the write fails, the page stays marked as waiting.
        if (int err = page_write_raw(dst, t->dirty_page, t->dirty_pgnum, kDefaultPageSize))
            return err;
        // Without forget the page stays marked and the next call writes it again, including
        // entries added in between.
        if (forget) {
            t->dirty_page = nullptr;
            t->dirty_pgnum = 0xFFFFFFFF;
        }
    }
    return 0;
}

// Follows a string page that has moved: replaces its number in the table, then in whatever points
// to it, which is the header root for the first page and the predecessor's link for a later one.
void update_string_table(datastore_info *dst, uint32_t old_pgnum, uint32_t new_pgnum,
                         uint32_t page_flags) {
    for (int i = 0; i < 5; ++i) {
        StringTable *t = dst->string_table[i];
        if (!t || !(page_flags & kKinds[i])) continue;
        size_t at = t->page_numbers.size();
        for (size_t j = 0; j < t->page_numbers.size(); ++j)
            if (t->page_numbers[j] == old_pgnum) at = j;
        // Not an error: a page of table 4 also matches the flag of table 3, so the search has to
        // go on to the next table.
        if (at == t->page_numbers.size()) continue;
        t->page_numbers[at] = new_pgnum;
        if (t->dirty_pgnum == old_pgnum) t->dirty_pgnum = new_pgnum;
        if (at == 0) {
            dst->hdr.string_roots[i] = new_pgnum;
            return;
        }
        // The predecessor is not the last page, so the flush of waiting pages would not pick it
        // up; its changed link is therefore written here.
        db_page *prev = t->pages[at - 1];
        set_next_link(prev, new_pgnum);
        (void)page_write_raw(dst, prev, t->page_numbers[at - 1], kDefaultPageSize);
        return;
    }
}

// Adds a string only for a writer (create), which holds the store's write lock; lookups run under
// the read lock or none. The codec reaches it through StoreTables, which cannot name the lock, so
// this one is not checked.
uint32_t _get_id_for_string(datastore_info *dst, int table, const void *data, uint32_t length,
                            int create, const void *extra) NO_THREAD_SAFETY_ANALYSIS {
    StringTable *t = table_of(dst, table);
    if (!t || !data) return kDBIdAbsent;
    if (string_table(table)) {
        if (length == 0 || static_cast<const char *>(data)[0] == 0) return kDBIdAbsent;
    }
    // This first lookup takes no table lock, so known strings return quickly. It also precedes the
    // length check, so an overlong string that is already stored is still found.
    if (const uint32_t id = lookup_entry(t, table, data, extra); id != kDBIdAbsent) return id;
    if (!create) return kDBIdAbsent;
    if (length >= kMaxEntryData) return kDBIdFailed;
    const uint32_t x = extra_bytes(table);
    // A field named "kind" needs 4 + 2 + 4 + 1 = 11 bytes, the same text as a value 9. Binary keys
    // get no NUL because they carry their own size.
    const uint32_t need = 4 + x + length + (string_table(table) ? 1 : 0);

    uint32_t result = kDBIdFailed;
    // The loop runs once; break serves as the common exit, with result still kDBIdFailed unless an
    // id was found. Leaving the body also releases the lock, so the callback below runs without
    // it.
    do {
        KIMutexLock hold(t->lock);
        // Another thread may have added it meanwhile.
        if (const uint32_t id = lookup_entry(t, table, data, extra); id != kDBIdAbsent) {
            result = id;
            break;
        }
        const uint32_t id = t->count.load(std::memory_order_relaxed);
        // Ids from 0x7FFFFFFE up are not handed out, which matches string_for_id refusing them.
        if (id >= 0x7FFFFFFE) break;
        db_page *last = t->pages.empty() ? nullptr : t->pages.back();
        uint32_t lastPg = t->page_numbers.empty() ? 0 : t->page_numbers.back();
        KI_ASSERT(t->dirty_page == nullptr || t->dirty_page == last,
                  "dst->string_table[index]->dirty_page == 0 || "
                  "dst->string_table[index]->dirty_page==dnt");
        KI_ASSERT(static_cast<int>(t->dirty_pgnum) == -1 || t->dirty_pgnum == lastPg,
                  "(int)dst->string_table[index]->dirty_pgnum == -1 || "
                  "dst->string_table[index]->dirty_pgnum==pgnum");
        // An entry that needs 11 bytes still goes into a page with exactly 11 left; with 10 left
        // it opens a new page and the rest stays unused.
        bool newPage = !last || kDefaultPageSize - last->used_bytes < need;
        db_page *target = last;
        uint32_t targetPg = lastPg;
        if (newPage) {
            uint32_t pg = 0, size = 0;
            if (page_alloc(dst, kDefaultPageSize, &pg, &size, kKinds[table]) != 0) break;
            db_page *page = page_buffer_alloc(kDefaultPageSize);
            if (!page) {
                int removed = 0;
                (void)page_free(dst, pg, &removed);
                break;
            }
            page->signature = kPageSignature;
            page->size = kDefaultPageSize;
            page->used_bytes = kStringPageHeaderSize;
            page->flags = kKinds[table] | kPageValid;
            target = page;
            targetPg = pg;
        }
        // Done before anything is written, so that a failure has just the new page to give back.
        if (grow_ptrs(dst, table, id) != 0) {
            if (newPage) {
                page_buffer_free(target);
                int removed = 0;
                (void)page_free(dst, targetPg, &removed);
            }
            break;
        }
        // The entry is built beyond used_bytes and doesn't belong to the page until that field is
        // raised below. Giving up before then leaves the existing entries untouched.
        uint8_t *entry = page_bytes(target) + target->used_bytes;
        std::memcpy(entry, &id, 4);
        if (x) std::memcpy(entry + 4, extra, x);
        std::memcpy(entry + 4 + x, data, length);
        if (string_table(table)) entry[4 + x + length] = 0;
        if (newPage && last) {
            // Link the old last page to the new one and write it at once.
            set_next_link(last, targetPg);
            // The old last page may hold entries not yet flushed, and dirty_page is about to point
            // to the new page, so this write is what saves them along with the link. If it fails,
            // the link goes back to 0 and the chain ends where it did before.
            if (page_write_raw(dst, last, lastPg, kDefaultPageSize) != 0) {
                set_next_link(last, 0);
                page_buffer_free(target);
                int removed = 0;
                (void)page_free(dst, targetPg, &removed);
                break;
            }
        }
        target->used_bytes += need;
        if (newPage) {
            t->pages.push_back(target);
            t->page_numbers.push_back(targetPg);
            ++t->num_pages;
            if (!last) dst->hdr.string_roots[table] = targetPg;
        }
        t->dirty_page = target;
        t->dirty_pgnum = targetPg;
        const int r = index_entry(t, table, entry, id);
        // The lookup was repeated under the lock, so the key can't already be there; a duplicate
        // means the hash and the pages disagree.
        KI_CHECK(__FILE__, r != kDBExists, "ret!=17");
        // The release store comes last and pairs with the acquire loads of count: a reader that
        // sees the id below count also sees its slot and the entry's bytes.
        t->count.store(id + 1, std::memory_order_release);
        result = id;
    } while (false);
    if (table == 4 && dst->localized_callback && result != kDBIdAbsent)
        dst->localized_callback(result);
    return result;
}

// In a read-only store this becomes a plain lookup, so an unknown field gives kDBIdAbsent instead
// of being added. Type and flags are combined into the tag that is stored with the name.
uint32_t db2_create_id_for_field(datastore_info *dst, const char *name, uint16_t field_flags,
                                 uint16_t type) {
    return dst->tables.field_id(name, ldbFlagsForTypeAndFieldFlags(type, field_flags),
                                !(dst->hdr.flags & kDSReadOnly));
}

uint32_t db2_create_id_for_value(datastore_info *dst, const char *value) {
    return dst->tables.value_id(value, !(dst->hdr.flags & kDSReadOnly));
}

uint32_t db2_get_id_for_string(datastore_info *dst, const char *value) {
    return dst->tables.value_id(value, false);
}

uint32_t *db2_copy_field_ids_with_buffer(datastore_info *dst, const char *name, uint32_t *buffer,
                                         size_t capacity, uint32_t *generation) {
    // The list ends with 0 and lies either in buffer or in a block from malloc; the caller has to
    // free it when the result differs from buffer.
    uint32_t *r = dst->tables.field_ids(name, buffer, capacity);
    if (generation) *generation = db2_get_fields_generation(dst);
    return r;
}

uint32_t db2_get_id_for_field(datastore_info *dst, const char *name) {
    uint32_t buf[16];
    uint32_t *ids = dst->tables.field_ids(name, buf, 16);
    if (!ids) return kDBIdAbsent;
    // field_ids sorts in ascending order, so of several fields with the same name but different
    // tags this picks the one added first.
    const uint32_t first = ids[0];
    if (ids != buf) std::free(ids);
    return first;
}

// The next free field id doubles as the generation: it grows by one with every field added, so an
// unchanged value means that no new field has appeared.
uint32_t db2_get_fields_generation(datastore_info *dst) {
    return dst->string_table[0] ? dst->string_table[0]->count.load(std::memory_order_acquire) : 0;
}

namespace {
const char *string_for_id(datastore_info *dst, int table, uint32_t id) {
    id &= 0x7FFFFFFF;
    if (id >= 0x7FFFFFFE) return nullptr;
    StringTable *t = dst->string_table[table];
    if (!t) return nullptr;
    // count has to be loaded before ids. In the opposite order a reader could pair an old, shorter
    // array with a newer count and index past its end.
    const uint32_t count = t->count.load(std::memory_order_acquire);
    char **ids = t->ids.load(std::memory_order_acquire);
    // The result points straight into the page, past the id word and, for field names, the tag.
    // The caller must not free it.
    if (id > 0 && id < count && ids && ids[id]) return ids[id] + 4 + extra_bytes(table);
    // While the store is being rewritten, a bad id is recorded as damage in the header flags and
    // the caller gets null, without reaching the assertion below.
    if (dst->hdr.flags & kDSRewriting) {
        dst->hdr.flags |= kDSDamageSeen;
        return nullptr;
    }
#ifdef KI_INTERNAL_BUILD
    __message_assert(__FILE__, "string_id", __LINE__,
                     "db_get_string_for_id: string_id (%d) is out of range (0..%d) or "
                     "string_ptr[string_id] == NULL)",
                     id, count);
#endif
    return nullptr;
}
}  // namespace

const char *db2_get_string_for_id(datastore_info *dst, uint32_t id) {
    return string_for_id(dst, 1, id);
}

const char *db2_get_field_name_for_id(datastore_info *dst, uint32_t id) {
    return string_for_id(dst, 0, id);
}

int db2_create_static_strings(datastore_info *dst) {
    return db2_create_static_strings(static_cast<StoreTables *>(&dst->tables), &dst->tables.ids_);
}

void db2_add_unique_localized_field_callback(datastore_info *dst, db_localized_callback_t cb) {
    dst->localized_callback = std::move(cb);
}

void db2_tokenize_unique_localized_fields(datastore_info *dst) {
    if (!dst->localized_callback || !dst->string_table[4]) return;
    // The count is taken once, so the loop covers the entries present at the start. Later
    // additions are reported by _get_id_for_string through the same callback.
    const uint32_t count = dst->string_table[4]->count.load(std::memory_order_acquire);
    for (uint32_t id = 1; id < count; ++id) dst->localized_callback(id);
}

// ---- the codec's view of the store ----

uint32_t DatastoreTables::header_flags() const { return dst_->hdr.flags; }

void DatastoreTables::note_bad_id() {
    if (dst_->hdr.flags & kDSRewriting) dst_->hdr.flags |= kDSDamageSeen;
}

const char *DatastoreTables::path() const { return dst_->hdr.path; }

// Unlike string_for_id, this returns the start of the entry with its id word, so the caller has to
// skip the word and any tag itself. A bad id gives null and leaves no mark in the header.
const uint8_t *DatastoreTables::entry_for_id(int table, uint32_t id) {
    StringTable *t = table_of(dst_, table);
    id &= 0x7FFFFFFF;
    if (!t || id == 0 || id >= t->count.load(std::memory_order_acquire)) return nullptr;
    char **ids = t->ids.load(std::memory_order_acquire);
    return ids ? reinterpret_cast<const uint8_t *>(ids[id]) : nullptr;
}

uint32_t DatastoreTables::field_id(const char *name, uint16_t tag, bool create) {
    if (!name) return kDBIdAbsent;
    // The tag is stored low byte first whatever the machine's byte order: 0x0102 becomes 02 01.
    const uint8_t extra[2] = {static_cast<uint8_t>(tag & 0xFF), static_cast<uint8_t>(tag >> 8)};
    return _get_id_for_string(dst_, 0, name, static_cast<uint32_t>(std::strlen(name)),
                              create && !(dst_->hdr.flags & kDSReadOnly), extra);
}

uint32_t *DatastoreTables::field_ids(const char *name, uint32_t *buffer, size_t capacity) {
    StringTable *t = dst_->string_table[0];
    if (!t || !name || !*name) return nullptr;
    void *local[32];
    size_t count = 0;
    void **entries = hash_lookup_all(t->hash, name, &count, local, 32);
    if (!entries || count == 0) return nullptr;
    // A key held both in its front slot and in a bucket is listed twice: keep each id once, in
    // the order of addition.
    uint32_t *out = count + 1 <= capacity
                        ? buffer
                        : static_cast<uint32_t *>(std::malloc((count + 1) * sizeof(uint32_t)));
    // An insertion sort that drops repeats: entries with ids 7, 3, 7 give 3, 7, 0. Space was
    // reckoned from the count before repeats were dropped, so the closing 0 has room.
    size_t n = 0;
    if (out) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t id;
            std::memcpy(&id, entries[i], 4);
            id &= 0x7FFFFFFF;
            bool dup = false;
            for (size_t j = 0; j < n; ++j) dup |= out[j] == id;
            if (dup) continue;
            size_t at = n++;
            while (at > 0 && out[at - 1] > id) {
                out[at] = out[at - 1];
                --at;
            }
            out[at] = id;
        }
        out[n] = 0;
    }
    // Reached also when malloc failed, so a heap list from the hash is released on that path too
    // and the caller gets null.
    if (entries != local) std::free(entries);
    return out;
}

uint32_t DatastoreTables::value_id(const char *value, bool create) {
    if (!value) return kDBIdAbsent;
    return _get_id_for_string(dst_, 1, value, static_cast<uint32_t>(std::strlen(value)),
                              create && !(dst_->hdr.flags & kDSReadOnly), nullptr);
}

uint8_t DatastoreTables::value_separator(uint32_t id) {
    StringTable *t = dst_->string_table[1];
    id &= 0x7FFFFFFF;
    // Unknown ids give 0, the same as a string whose last 0x16 is its first byte, so the result
    // alone doesn't show whether the id exists.
    if (!t || id == 0 || id >= t->count.load(std::memory_order_acquire)) return 0;
    uint8_t *seps = t->seps.load(std::memory_order_acquire);
    return seps ? seps[id] : 0;
}

// The key must begin with its size prefix and length must cover prefix and bytes exactly. The key
// is stored as given, and load_table finds the next entry by that prefix.
uint32_t DatastoreTables::data_id(int table, const void *key, uint32_t length, bool create) {
    if (table < 2 || table > 4) return kDBIdFailed;
    return _get_id_for_string(dst_, table, key, length, create && !(dst_->hdr.flags & kDSReadOnly),
                              nullptr);
}
