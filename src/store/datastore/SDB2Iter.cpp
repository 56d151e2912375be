// Object iterators: objects of a list of ids handed out page by page under the store's read
// lock, pages already cached first, each page fetched once as a private copy. Objects live in
// the iterator's slab until it moves to another page, is suspended or released, unless the
// caller steals the slab. A suspended iterator holds no lock and maps its slots again on resume.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBIter.h"
#include "store/datastore/SDB2.h"

namespace {

// Smallest block the slab asks malloc for; a request that does not fit in one gets a block of its
// own rounded size plus 8 bytes.
constexpr size_t kSlabBlock = 256 * 1024;

// Bump allocation for unpacked objects; blocks are kept on reset and freed on destroy.
struct ObjSlab {
    std::vector<std::pair<char *, size_t>> blocks;
    // Blocks after this index are left over from before a reset and can be used again.
    size_t block = 0;  // block in use
    char *cur = nullptr;
    char *end = nullptr;
    char *last = nullptr;  // the last allocation, which alone may grow in place
    size_t lastSize = 0;
    // An object that moves while it grows counts twice, so this tells a used slab from an empty
    // one and is no count of objects.
    size_t live = 0;  // allocations since the last reset

    // Invalidates whatever the slab has handed out, since the same bytes are given out again from
    // the first block on.
    void reset() {
        block = 0;
        cur = blocks.empty() ? nullptr : blocks[0].first;
        end = blocks.empty() ? nullptr : blocks[0].first + blocks[0].second;
        last = nullptr;
        lastSize = 0;
        live = 0;
    }
    ~ObjSlab() {
        for (auto &b : blocks) std::free(b.first);
    }
    // Rounds the request up to a multiple of 8 and wants 8 more bytes free behind it: 13 bytes
    // take 16 and need 24 in the block. Null means malloc failed and leaves the slab as it was.
    void *take(size_t n) {
        n = (n + 7) & ~size_t{7};
        while (!cur || static_cast<size_t>(end - cur) < n + 8) {
            // The next kept block is used when it is large enough. Otherwise a new one goes in
            // right behind the current block, so the kept blocks after it move up one place and
            // stay available.
            if (cur && block + 1 < blocks.size() && blocks[block + 1].second >= n + 8) {
                ++block;
            } else {
                const size_t size = std::max(kSlabBlock, n + 8);
                char *b = static_cast<char *>(std::malloc(size));
                if (!b) return nullptr;
                blocks.insert(blocks.begin() + static_cast<ptrdiff_t>(cur ? block + 1 : 0),
                              {b, size});
                if (cur) ++block;
            }
            cur = blocks[block].first;
            end = cur + blocks[block].second;
        }
        void *p = cur;
        cur += n;
        last = static_cast<char *>(p);
        lastSize = n;
        ++live;
        return p;
    }
    // The allocator the codec calls: grow the last block in place while room remains.
    static void *alloc(void *ctx, void *old, size_t oldSize, size_t newSize) {
        auto *s = static_cast<ObjSlab *>(ctx);
        if (newSize == 0) return nullptr;  // blocks go back with the slab
        if (old) {
            // Growing in place just moves cur, so old has to be the last allocation, its rounded
            // end meeting cur; otherwise the growth would run over a later object.
            KI_ASSERT(static_cast<char *>(old) + ((oldSize + 7) & ~size_t{7}) == s->cur,
                      "(char*)old_ptr + old_size == (char*)slab->current");
            const size_t grown = (newSize + 7) & ~size_t{7};
            if (static_cast<size_t>(s->end - s->last) >= grown + 8) {
                s->cur = s->last + grown;
                s->lastSize = grown;
                return old;
            }
        }
        // Either a first allocation or no room to grow in place. In the second case the bytes are
        // copied and the old ones lie unused until the reset.
        void *p = s->take(newSize);
        if (p && old) std::memcpy(p, old, std::min(oldSize, newSize));
        return p;
    }
};

struct Slot {
    uint64_t oid;
    // 0 stands for no page, and iter_next then fetches nothing for the slot.
    uint32_t pgnum;
    uint32_t size;
    // Position in the caller's arrays, handed back through *index because setup sorts the slots.
    uint64_t index;
    uint8_t type;  // 255 unknown
    bool done;
    bool cached;
    bool advised;
    // Map index found by the last lookup; map_slot checks it again before use, as the map may have
    // changed during a suspension.
    uint64_t hint;
};

}  // namespace

struct db_obj_iter {
    uint32_t version = 0xDB2;
    datastore_info *dst = nullptr;
    std::vector<Slot> slots;
    db_page *page = nullptr;  // private copy
    uint32_t pgnum = 0xFFFFFFFF;
    // Where the last ordered search on this page stopped; the next slot's search goes on from
    // here.
    uint32_t scan = kPageHeaderSize;
    size_t next = 0;
    size_t found = 0;
    bool needsSetup = true;
    // Set by a suspension: slots keep their order and are mapped singly when their turn comes.
    bool oneAtATime = false;
    // Also the map type that slots of unknown type are looked up under.
    uint8_t pass = 0;
    bool locked = false;
    ObjSlab *slab = nullptr;
};

namespace {

void map_slot(db_obj_iter *it, Slot &s) {
    if (s.done) {
        s.pgnum = s.size = 0;
        return;
    }
    datastore_info *dst = it->dst;
    dst->rwlock.assert_held_shared();  // from setup until the iterator is suspended or released
    const uint32_t type = s.type == 255 ? it->pass : s.type;
    const PageMap *m = dst->dbm;
    int64_t idx = -1;
    if (s.hint < m->count) {
        const MapEntry &e = m->entries[s.hint];
        auto notAbove = [&](const MapEntry &x) {
            return type != map_entry_type(x) ? type < map_entry_type(x) : s.oid <= x.max_oid;
        };
        // The hint holds only if its entry is still the first one not below the key: with highest
        // ids 10, 20 and 30, id 15 belongs to the second entry because 15 <= 20 and 15 > 10.
        if (notAbove(e) && (s.hint == 0 || !notAbove(m->entries[s.hint - 1])))
            idx = static_cast<int64_t>(s.hint);
    }
    if (idx < 0) idx = map_lookup(dst, type, s.oid);
    if (idx < 0) {
        s.pgnum = s.size = 0;
        return;
    }
    s.hint = static_cast<uint64_t>(idx);
    s.pgnum = m->entries[idx].pgnum;
    s.size = map_entry_size(m->entries[idx]);
    s.cached = db_cache_contains(dst->write_cache, s.pgnum);
}

// Takes the read lock that the iterator holds across calls until suspended or released: not
// checked.
void setup(db_obj_iter *it) NO_THREAD_SAFETY_ANALYSIS {
    db2_rdlock_datastore(it->dst);
    it->locked = true;
    if (!it->oneAtATime) {
        // The lock has to be held first, since the page numbers taken from the map are good only
        // while no writer can move pages.
        for (size_t i = it->next; i < it->slots.size(); ++i) map_slot(it, it->slots[i]);
        std::sort(it->slots.begin() + static_cast<ptrdiff_t>(it->next), it->slots.end(),
                  [](const Slot &a, const Slot &b) {
                      // Slots of one page end up side by side, so the page is fetched once, and
                      // rising ids within it let the ordered search move forward only.
                      if (a.cached != b.cached) return a.cached;
                      if (a.pgnum != b.pgnum) return a.pgnum < b.pgnum;
                      return a.oid < b.oid;
                  });
    }
    it->needsSetup = false;
}

// A page fetched with 0x8 may be the process-wide cache's own copy, which goes back to it;
// any other is the iterator's.
void give_back(datastore_info *dst, db_page *page, uint32_t pgnum) {
    if (page && page_cache_release(dst, page, pgnum) != 0) page_buffer_free(page);
}

void drop_page(db_obj_iter *it) {
    give_back(it->dst, it->page, it->pgnum);
    it->page = nullptr;
    it->pgnum = 0xFFFFFFFF;
}

void advise_ahead(db_obj_iter *it) {
    // Asks for at most one page ahead per page change. Slots on the current page or already cached
    // are marked and passed over, so later calls do not look at them again.
    for (size_t i = it->next + 1; i < it->slots.size(); ++i) {
        Slot &s = it->slots[i];
        if (s.advised) continue;
        s.advised = true;
        if (s.pgnum == it->pgnum || s.cached) continue;
        if (s.pgnum != 0 && !db_cache_entry_for_pgnum(it->dst->write_cache, s.pgnum))
            (void)fd_read_advise(it->dst->shadow, {static_cast<off_t>(s.pgnum) << kPageShift,
                                                   static_cast<int32_t>(s.size)});
        break;
    }
}

db_obj *iter_next(db_obj_iter *it, size_t *index, bool samePage) {
    if (it->needsSetup) setup(it);
    if (!it->slab) it->slab = new ObjSlab();
    datastore_info *dst = it->dst;
    while (it->next < it->slots.size() && it->slots[it->next].done) ++it->next;
    // An index equal to the slot count means the end; a null object with a smaller index means
    // that this one slot gave nothing.
    if (it->next >= it->slots.size()) {
        *index = it->slots.size();
        return nullptr;
    }
    Slot &s = it->slots[it->next];
    *index = s.index;
    if (it->oneAtATime) map_slot(it, s);
    if (s.pgnum != it->pgnum || !it->page) {
        // next stays put here, so the following db_obj_iter_next starts with this very slot.
        if (samePage) return nullptr;
        drop_page(it);
        // From here on the objects of the previous page are gone, unless the slab was stolen.
        it->slab->reset();
        if (s.pgnum != 0) {
            db_page *p = nullptr;
            if (page_fetch(dst, &p, s.pgnum, s.size, kFetchPrivate | kFetchViaPageCache) == 0) {
                if (p->flags & (kPageStringKinds | kPageCompressed)) {
                    kiLogError(LOG_SDB,
                               "obj_iter_fetch_page: ERR: unexpected page kind! pgnum 0x%x\n",
                               s.pgnum);
                    give_back(dst, p, s.pgnum);
                } else {
                    it->page = p;
                    it->pgnum = s.pgnum;
                    it->scan = kPageHeaderSize;
                }
            }
        }
        advise_ahead(it);
    }
    if (!it->page) {
        ++it->next;
        return nullptr;
    }
    uint8_t *base = page_bytes(it->page);
    const uint32_t used = it->page->used_bytes;
    uint8_t *rec = nullptr;
    uint32_t type = s.type;
    // The ordered search relies on records sorted by type and then id. If the first record has
    // type 1, the rest of the page has too, so a slot of unknown type can use that search.
    if (type == 255 && used > kPageHeaderSize) {
        uint64_t fo;
        uint32_t ft;
        if (record_key(dst, base + kPageHeaderSize, used - kPageHeaderSize, &fo, &ft) && ft == 1)
            type = 1;
    }
    if (type != 255) {
        uint32_t off = it->scan;
        while (off + 4 <= used) {
            uint64_t o;
            uint32_t t;
            if (!record_key(dst, base + off, used - off, &o, &t)) break;
            // Stops at the first record at or past the key without stepping over it, so an id
            // listed twice finds the same record again.
            if (t > type || (t == type && o >= s.oid)) {
                if (t == type && o == s.oid) rec = base + off;
                break;
            }
            uint32_t len;
            std::memcpy(&len, base + off, 4);
            off += 4 + len;
        }
        it->scan = off;
    } else {
        // Type still unknown: ids may start over where the type changes, so the search covers the
        // page from its first record and compares ids alone.
        for (uint32_t off = kPageHeaderSize; off + 4 <= used;) {
            uint64_t o;
            uint32_t t;
            if (!record_key(dst, base + off, used - off, &o, &t)) break;
            if (o == s.oid) {
                rec = base + off;
                s.type = static_cast<uint8_t>(t);
                break;
            }
            uint32_t len;
            std::memcpy(&len, base + off, 4);
            off += 4 + len;
        }
    }
    // Moves on before the outcome is known; a slot that fails stays not done, and the second pass
    // can try it again.
    ++it->next;
    if (!rec) return nullptr;
    db_obj *obj = inflateDBO2(store_tables(dst), rec, ObjSlab::alloc, it->slab);
    if (!obj) return nullptr;
    KI_ASSERT(obj->used_bytes >= kDBObjHeaderSize);
    obj->size = obj->used_bytes;
    s.done = true;
    ++it->found;
    return obj;
}

}  // namespace

db_obj_iter *db_obj_iter_create(datastore_info *dst, size_t count, const db_oid_t *oids,
                                const uint8_t *types, int options) {
    // Takes no lock and reads no map; both wait for the first call that asks for an object.
    if (!dst || !oids) return nullptr;
    auto *it = new (std::nothrow) db_obj_iter();
    if (!it) return nullptr;
    it->dst = dst;
    const bool form2 = dst->hdr.flags & kDSMapForm2;
    // Without the two-type map there is just one pass, so counting starts at 1 and
    // db_obj_iter_next does not start over.
    it->pass = form2 ? 0 : 1;
    it->slots.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        // Map type 1 is for objects whose low five type bits equal 17. Without a types array the
        // type is unknown, and option 0x1 puts all ids under type 0.
        if (form2 && !(options & 0x1)) type = types ? ((types[i] & 0x1F) == 17 ? 1 : 0) : 255;
        it->slots[i] = {oids[i], 0, 0, i, type, false, false, false, 0};
    }
    return it;
}

db_obj *db_obj_iter_next(db_obj_iter *it, size_t *index, bool suspend_at_end) {
    if (!it) {
        *index = 0;
        return nullptr;
    }
    const bool form2 = it->dst->hdr.flags & kDSMapForm2;
    for (;;) {
        db_obj *obj = iter_next(it, index, false);
        if (obj) return obj;
        if (*index < it->slots.size()) {
            if (it->pass == 0 && form2) continue;  // tried again in the second pass
            return nullptr;
        }
        const uint8_t ended = it->pass++;
        // Some ids are still open after the first pass: page and lock are given back, then setup
        // maps and sorts the open slots again, now with type 1 for those of unknown type.
        if (ended == 0 && form2 && it->found < it->slots.size()) {
            db_obj_iter_suspend(it);
            // Undoes what the suspension has just set, so that the second pass is sorted by page
            // again.
            it->oneAtATime = false;
            it->next = 0;
            for (Slot &s : it->slots) s.pgnum = s.size = 0, s.hint = 0, s.advised = false;
            continue;
        }
        *index = it->slots.size();
        // Without this the read lock stays held after the end, until the caller suspends or
        // releases the iterator.
        if (suspend_at_end) db_obj_iter_suspend(it);
        return nullptr;
    }
}

db_obj *db_obj_iter_next_same_page(db_obj_iter *it, size_t *index) {
    if (!it) {
        *index = 0;
        return nullptr;
    }
    // Null with an index below the count is either a slot not found on this page, which is passed
    // over, or the first slot of another page, which stays next.
    return iter_next(it, index, true);
}

// Nothing to do for a single object: its memory belongs to the slab.
void db_obj_iter_release_dbo(db_obj_iter *, db_obj *) {}

// Gives back the read lock setup took (when it holds it): not checked.
void db_obj_iter_suspend(db_obj_iter *it) NO_THREAD_SAFETY_ANALYSIS {
    // Nothing is held before the first setup or after an earlier suspension, so a repeated call
    // does no harm.
    if (!it || it->needsSetup) return;
    drop_page(it);
    if (it->slab) it->slab->reset();
    it->needsSetup = true;
    it->oneAtATime = true;
    if (it->locked) {
        db2_rdunlock_datastore(it->dst);
        it->locked = false;
    }
}

void db_obj_iter_release(db_obj_iter *it) {
    if (!it) return;
    // Gives back page and lock while dst is still reachable through the iterator; deleting the
    // slab then frees the objects.
    db_obj_iter_suspend(it);
    delete it->slab;
    delete it;
}

bool db_obj_iter_steal_page(db_obj_iter *it, void **slab, db_pgnum_t *pgnum) {
    if (pgnum) *pgnum = 0xFFFFFFFF;
    if (!it || !it->slab || it->slab->live == 0) {
        if (slab) *slab = nullptr;
        return false;
    }
    *slab = it->slab;
    // The caller now owns the old slab and frees it with db_obj_iter_return_page; a new one keeps
    // later page changes from resetting the stolen objects.
    it->slab = new ObjSlab();
    return true;
}

void db_obj_iter_return_page(datastore_info *, void *slab) { delete static_cast<ObjSlab *>(slab); }
