// The process-wide cache of clean object pages, keyed by (store, page number): sharded, with a
// byte budget taken from physical memory (settable), which gives up clean pages when the kernel
// reports memory pressure. Each shard has its own mutex guarding an open-addressed table that
// holds the keys beside their values, so a lookup touches one slot and a value only when found;
// pages leave by a clock sweep, which spares pages used since the hand last passed them.
#include "store/datastore/PageCache.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "host/memory/HostMemory.h"
#include "store/datastore/SDB2.h"

namespace {

constexpr size_t kShards = 16;
constexpr uint64_t kPreloadSignature = 0xCAC4EDDD;

struct Key {
    const void *store;
    uint32_t pgnum;
};
uint64_t key_hash(const void *store, uint32_t pgnum) {
    uint64_t x = reinterpret_cast<uintptr_t>(store) ^ (uint64_t{pgnum} << 32 | pgnum);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// One cached page: a copy of its used bytes in a buffer rounded up to 4096 bytes. The cache
// holds one reference; each value handed out by page_cache_fetch or page_cache_add with take
// holds another until page_cache_release gives it back, so eviction never frees a value a
// reader still looks at.
struct CachedPage {
    Key key;
    db_page *page = nullptr;
    size_t charge = 0;
    size_t capacity = 0;  // usable bytes of page known when it came in (at least the charge)
    RecordIndex *records = nullptr;  // owned index of the page's records, from the write cache
    // Bytes counted against the budget: the buffer's charge and the record index.
    size_t weight = 0;
    // The page's size and its size on disk, noted when it came in: a take decides on them
    // without a read of the page, which is seldom in the CPU's caches by then.
    uint32_t size = 0;
    uint32_t stored_size = 0;
    std::atomic<int32_t> refs{1};
};

size_t weight(const CachedPage *v) { return v->weight; }

void unref(CachedPage *v) {
    if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        page_buffer_free(v->page);
        record_index_free(v->records);
        delete v;
    }
}

// A table slot: the key, its value (NULL: empty) and the clock's mark of recent use.
struct Slot {
    const void *store;
    uint32_t pgnum;
    uint32_t used;
    CachedPage *value;
};

struct Shard {
    std::mutex lock;
    std::vector<Slot> slots;  // a power of two long, linear probing; guarded by lock
    size_t count = 0;         // guarded by lock
    size_t bytes = 0;         // guarded by lock
    size_t hand = 0;          // the clock's position; guarded by lock
};

// Values handed out, by buffer, with the number of hand-outs not yet given back.
struct HandedOut {
    std::mutex lock;
    std::unordered_map<const db_page *, std::pair<CachedPage *, int>> values;  // guarded by lock
};

std::atomic<uint64_t> gBudget{0};
std::atomic<uint64_t> gLastPressureCheck{0};
Shard gShards[kShards];
HandedOut gHandedOut;

// The top bits of a key's hash choose its shard, the low ones its home slot.
Shard &shard_for(uint64_t h) { return gShards[h >> 60]; }
static_assert(kShards == 16);

size_t mask_of(const Shard &s) { return s.slots.size() - 1; }

// The slot holding (store, pgnum), or SIZE_MAX.
size_t find_slot(const Shard &s, const void *store, uint32_t pgnum, uint64_t h) {
    if (s.slots.empty()) return SIZE_MAX;
    const size_t mask = mask_of(s);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot &slot = s.slots[i];
        if (!slot.value) return SIZE_MAX;
        if (slot.pgnum == pgnum && slot.store == store) return i;
    }
}

// Empties slot i, shifting later members of its probe run back so every run stays unbroken.
void erase_slot(Shard &s, size_t i) {
    const size_t mask = mask_of(s);
    s.slots[i] = Slot{};
    --s.count;
    for (size_t j = (i + 1) & mask; s.slots[j].value; j = (j + 1) & mask) {
        const size_t home = key_hash(s.slots[j].store, s.slots[j].pgnum) & mask;
        // The member at j may fill the hole unless its home lies after the hole, up to j.
        if (((j - home) & mask) < ((j - i) & mask)) continue;
        s.slots[i] = s.slots[j];
        s.slots[j] = Slot{};
        i = j;
    }
}

void place(Shard &s, const Slot &slot) {
    const size_t mask = mask_of(s);
    size_t i = key_hash(slot.store, slot.pgnum) & mask;
    while (s.slots[i].value) i = (i + 1) & mask;
    s.slots[i] = slot;
    ++s.count;
}

// Keeps room for one more with the table at most half full; false when it cannot grow.
bool make_room(Shard &s) {
    if (2 * (s.count + 1) <= s.slots.size()) return true;
    std::vector<Slot> old;
    old.swap(s.slots);
    try {
        s.slots.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    } catch (const std::bad_alloc &) {
        s.slots.swap(old);
        return false;
    }
    s.count = 0;
    s.hand = 0;
    for (const Slot &slot : old)
        if (slot.value) place(s, slot);
    return true;
}

// Takes the value at slot i out of its shard (the caller holds the shard's lock) and drops the
// cache's reference.
void remove_locked(Shard &s, size_t i) {
    CachedPage *v = s.slots[i].value;
    s.bytes -= weight(v);
    erase_slot(s, i);
    unref(v);
}

// Sweeps the clock until the shard fits limit: a page used since the hand last passed it loses
// its mark and stays this turn; spare is never taken.
void trim_shard(Shard &s, size_t limit, const CachedPage *spare = nullptr) {
    if (s.slots.empty()) return;
    const size_t mask = mask_of(s);
    // Two turns clear every mark: past them only spare can be left.
    for (size_t steps = 0; s.bytes > limit && s.count && steps <= 2 * s.slots.size(); ++steps) {
        const size_t i = s.hand & mask;
        Slot &slot = s.slots[i];
        if (!slot.value || slot.value == spare) {
            s.hand = i + 1;
        } else if (slot.used) {
            slot.used = 0;
            s.hand = i + 1;
        } else {
            remove_locked(s, i);  // a member shifted back into i is looked at next
        }
    }
}

uint64_t budget() {
    uint64_t b = gBudget.load(std::memory_order_relaxed);
    if (b == 0) {
        const uint64_t mem = host::physical_memory();
        b = mem ? mem / 16 : (64ull << 20);
        if (b < (16ull << 20)) b = 16ull << 20;
        gBudget.store(b, std::memory_order_relaxed);
    }
    return b;
}

size_t charge(size_t used) { return (used + 4095) & ~size_t{4095}; }
// Bytes page_buffer_alloc(size) gives.
size_t buffer_bytes(size_t size) { return charge(std::max<size_t>(size, 4096)); }

// At most once a second: under pressure, keep only a quarter of the budget.
void pressure_check() {
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    uint64_t last = gLastPressureCheck.load(std::memory_order_relaxed);
    if (now == last || !gLastPressureCheck.compare_exchange_strong(last, now)) return;
    if (host::memory_pressure_percent() < 20) return;
    const size_t limit = budget() / 4 / kShards;
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        trim_shard(s, limit);
    }
}

// The store's limit goes up from readers under the read lock too.
void raise_limit(datastore_info *dst, uint32_t pgnum) {
    if (!dst->write_cache) return;
    uint32_t cur = __atomic_load_n(&dst->write_cache->limit, __ATOMIC_RELAXED);
    while (pgnum + 1 > cur &&
           !__atomic_compare_exchange_n(&dst->write_cache->limit, &cur, pgnum + 1, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Page numbers at or above the store's limit were never put into the cache.
bool below_limit(datastore_info *dst, uint32_t pgnum) {
    return !dst->write_cache || pgnum < __atomic_load_n(&dst->write_cache->limit, __ATOMIC_RELAXED);
}

// Inserts v (one reference, the cache's) under its key, replacing what the key held. When the
// table cannot grow, v is dropped.
void insert(CachedPage *v) {
    const uint64_t h = key_hash(v->key.store, v->key.pgnum);
    Shard &s = shard_for(h);
    std::lock_guard<std::mutex> g(s.lock);
    const size_t at = find_slot(s, v->key.store, v->key.pgnum, h);
    if (at != SIZE_MAX) remove_locked(s, at);
    if (!make_room(s)) {
        unref(v);
        return;
    }
    s.bytes += weight(v);
    place(s, Slot{v->key.store, v->key.pgnum, 1, v});
    trim_shard(s, budget() / kShards, v);
}

// Records one more hand-out of v, which carries a reference taken for it.
void hand_out(CachedPage *v) {
    std::lock_guard<std::mutex> g(gHandedOut.lock);
    auto &slot = gHandedOut.values[v->page];
    slot.first = v;
    ++slot.second;
}

}  // namespace

void page_cache_set_budget(uint64_t bytes) {
    gBudget.store(bytes, std::memory_order_relaxed);
    const size_t limit = budget() / kShards;
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        trim_shard(s, limit);
    }
}

uint64_t page_cache_get_budget() { return budget(); }

uint64_t page_cache_bytes() {
    uint64_t total = 0;
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        total += s.bytes;
    }
    return total;
}

namespace {

// With adopt the value keeps *pagep itself when its buffer holds the whole charge. The value
// takes *records (when given) whenever it is made; otherwise the index is freed.
int add_page(datastore_info *dst, db_page **pagep, uint32_t pgnum, bool take, bool adopt,
             RecordIndex **records, size_t known = 0, bool tail_clear = false) {
    RecordIndex *index = records ? *records : nullptr;
    if (records) *records = nullptr;
    auto refuse = [&](int err) {
        record_index_free(index);
        return err;
    };
    const db_page *page = pagep ? *pagep : nullptr;
    if (!page) return refuse(kDBInvalid);
    if (!(page->flags & (kPageCompressible | kPageCompressed)) || (page->flags & kPageLZ4))
        return refuse(0);
    if (page->used_bytes < kPageHeaderSize || page->used_bytes > page->size)
        return refuse(kDBInvalid);
    auto *v = new (std::nothrow) CachedPage();
    if (!v) return refuse(kDBNoMemory);
    v->key = Key{dst, pgnum};
    v->charge = charge(page->used_bytes);
    const size_t capacity = !adopt ? 0 : known ? known : page_buffer_capacity(page);
    v->capacity = v->charge;
    if (adopt && capacity >= v->charge && reinterpret_cast<uintptr_t>(page) % 4096 == 0) {
        v->page = *pagep;
        v->capacity = capacity;
        *pagep = nullptr;
    } else {
        tail_clear = false;
        v->page = static_cast<db_page *>(std::aligned_alloc(4096, v->charge));
        if (!v->page) {
            delete v;
            return refuse(kDBNoMemory);
        }
        std::memcpy(v->page, page, page->used_bytes);
    }
    if (!tail_clear)
        std::memset(page_bytes(v->page) + v->page->used_bytes, 0, v->charge - v->page->used_bytes);
    v->records = index;
    v->weight = v->charge + record_index_bytes(index);
    v->size = v->page->size;
    v->stored_size = page_stored_size(v->page);
    raise_limit(dst, pgnum);
    if (take) v->refs.fetch_add(1, std::memory_order_relaxed);  // before the cache can drop it
    insert(v);
    if (take) {
        hand_out(v);
        page_buffer_free(*pagep);
        *pagep = v->page;
    }
    pressure_check();
    return 0;
}

}  // namespace

int page_cache_add(datastore_info *dst, db_page **pagep, uint32_t pgnum, bool take,
                   RecordIndex **records) {
    return add_page(dst, pagep, pgnum, take, false, records);
}

int page_cache_adopt(datastore_info *dst, db_page **pagep, uint32_t pgnum, RecordIndex **records,
                     size_t capacity, bool tail_clear) {
    return add_page(dst, pagep, pgnum, false, true, records, capacity, tail_clear);
}

namespace {

// Runs f(shard, position) under the shard's lock when the cache holds pgnum below the store's
// limit; f's result, or kDBNotFound.
template <class F>
int with_entry(datastore_info *dst, uint32_t pgnum, F &&f) {
    if (!below_limit(dst, pgnum)) return kDBNotFound;
    const uint64_t h = key_hash(dst, pgnum);
    Shard &s = shard_for(h);
    std::lock_guard<std::mutex> g(s.lock);
    const size_t at = find_slot(s, dst, pgnum, h);
    if (at == SIZE_MAX) return kDBNotFound;
    return f(s, at);
}

}  // namespace

int page_cache_fetch(datastore_info *dst, db_page **page, uint32_t pgnum) {
    if (!page) return kDBInvalid;
    CachedPage *v = nullptr;
    if (int err = with_entry(dst, pgnum, [&](Shard &s, size_t at) {
            s.slots[at].used = 1;
            v = s.slots[at].value;
            v->refs.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }))
        return err;
    hand_out(v);
    *page = v->page;
    return 0;
}

int page_cache_release(datastore_info * /*dst*/, const db_page *page, uint32_t /*pgnum*/) {
    // Found by its buffer alone: a value handed out stays the cache's even when its page number
    // has since moved or the store's limit was reset, and must never reach the caller's free.
    CachedPage *v = nullptr;
    {
        std::lock_guard<std::mutex> g(gHandedOut.lock);
        auto it = gHandedOut.values.find(page);
        if (it == gHandedOut.values.end()) return kDBNotFound;
        v = it->second.first;
        if (--it->second.second == 0) gHandedOut.values.erase(it);
    }
    unref(v);
    return 0;
}

namespace {

// A copy of the entry at it, into the caller's buffer with kFetchIntoCaller when it is large
// enough; the entry becomes the newest.
int copy_out(Shard &s, size_t at, db_page **page, int flags) {
    s.slots[at].used = 1;
    const db_page *cached = s.slots[at].value->page;
    KI_ASSERT(cached->used_bytes <= cached->size, "dbp->used_bytes<=dbp->size");
    db_page *out = nullptr;
    if ((flags & kFetchIntoCaller) && *page && page_buffer_capacity(*page) >= cached->size) {
        out = *page;
        std::memcpy(out, cached, cached->used_bytes);
    } else {
        out = page_buffer_copy(cached, cached->size);
    }
    if (!out) return kDBNoMemory;
    *page = out;
    return 0;
}

}  // namespace

int page_cache_copy_page(datastore_info *dst, db_page **page, uint32_t pgnum, int flags) {
    return with_entry(dst, pgnum,
                      [&](Shard &s, size_t at) { return copy_out(s, at, page, flags); });
}

int page_cache_take(datastore_info *dst, db_page **page, uint32_t pgnum, RecordIndex **records,
                    size_t *capacity) {
    if (!page) return kDBInvalid;
    if (records) *records = nullptr;
    if (capacity) *capacity = 0;
    CachedPage *v = nullptr;
    const int found = with_entry(dst, pgnum, [&](Shard &s, size_t at) {
        CachedPage *c = s.slots[at].value;
        // Hand-outs take their reference under this lock, so one reference here stays one. A
        // copy put in by page_cache_add ends at its charge, often short of the page's size.
        // The capacity is the one recorded: the buffer's own header is rarely in the CPU's caches.
        if (c->refs.load(std::memory_order_acquire) != 1 || c->capacity < c->size) {
            const int err = copy_out(s, at, page, 0);
            // The copy holds the same bytes: a copy of the index describes it too.
            if (err == 0 && records) *records = record_index_copy(c->records);
            if (err == 0 && capacity) *capacity = buffer_bytes((*page)->size);
            return err;
        }
        s.bytes -= weight(c);
        erase_slot(s, at);
        v = c;
        // The caller reads the page's head and its record index next.
        __builtin_prefetch(c->page);
        if (c->records) {
            __builtin_prefetch(c->records);
            __builtin_prefetch(reinterpret_cast<const char *>(c->records) + 64);
        }
        return 0;
    });
    if (found != 0 || !v) return found;
    // Past the charge an adopted buffer may hold stale bytes: clear them up to the page's size
    // on disk, which is what a write of the page unpacked would put in the file. Beyond that
    // nothing reads a page past its used bytes, and clearing up to the size in memory (several
    // times that for a page that may grow) cost more than the rest of a warm fetch.
    db_page *out = v->page;
    const size_t end = std::min({buffer_bytes(v->size), v->capacity, size_t{v->stored_size}});
    if (end > v->charge)
        std::memset(reinterpret_cast<uint8_t *>(out) + v->charge, 0, end - v->charge);
    if (records)
        *records = v->records;
    else
        record_index_free(v->records);
    if (capacity) *capacity = v->capacity;
    delete v;
    *page = out;
    return 0;
}

void page_cache_invalidate(datastore_info *dst, uint32_t pgnum) {
    if (!below_limit(dst, pgnum)) return;
    const uint64_t h = key_hash(dst, pgnum);
    Shard &s = shard_for(h);
    std::lock_guard<std::mutex> g(s.lock);
    const size_t at = find_slot(s, dst, pgnum, h);
    if (at != SIZE_MAX) remove_locked(s, at);
}

int page_cache_move(datastore_info *dst, uint32_t to, uint32_t from) {
    page_cache_invalidate(dst, to);
    if (!below_limit(dst, from)) return 0;
    const uint64_t h = key_hash(dst, from);
    Shard &s = shard_for(h);
    CachedPage *v = nullptr;
    {
        std::lock_guard<std::mutex> g(s.lock);
        const size_t at = find_slot(s, dst, from, h);
        if (at == SIZE_MAX) return 0;
        v = s.slots[at].value;
        s.bytes -= weight(v);
        erase_slot(s, at);
    }
    v->key = Key{dst, to};
    raise_limit(dst, to);
    insert(v);
    return 0;
}

bool page_cache_holds(datastore_info *dst, uint32_t pgnum) {
    const uint64_t h = key_hash(dst, pgnum);
    Shard &s = shard_for(h);
    std::lock_guard<std::mutex> g(s.lock);
    return find_slot(s, dst, pgnum, h) != SIZE_MAX;
}

int page_cache_test_locked(datastore_info *dst, uint32_t pgnum) {
    if (!dst->write_cache || !below_limit(dst, pgnum)) return kDBNotFound;
    return page_cache_holds(dst, pgnum) ? 0 : kDBNotFound;
}

void page_cache_drop_store(datastore_info *dst) {
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        // Removals shift members back, across the end of the table too: collect, then remove.
        std::vector<uint32_t> pages;
        for (const Slot &slot : s.slots)
            if (slot.value && slot.store == dst) pages.push_back(slot.pgnum);
        for (uint32_t pgnum : pages) {
            const size_t at = find_slot(s, dst, pgnum, key_hash(dst, pgnum));
            if (at != SIZE_MAX) remove_locked(s, at);
        }
    }
    if (dst->write_cache) dst->write_cache->limit = 0;
}

std::vector<uint32_t> page_cache_pages_of(datastore_info *dst) {
    std::vector<uint32_t> pages;
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        for (const Slot &slot : s.slots)
            if (slot.value && slot.store == dst) pages.push_back(slot.pgnum);
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

int page_cache_serialize_entries(datastore_info *dst, int fd, off_t *position) {
    std::vector<uint8_t> out(8);
    const uint64_t sig = kPreloadSignature;
    std::memcpy(out.data(), &sig, 8);
    if (dst) {
        // Clean pages of the write cache count as cached: a page moves out of this cache while
        // the write cache holds it.
        std::vector<uint32_t> pages = page_cache_pages_of(dst);
        if (const db_cache_t *wc = dst->write_cache) {
            for (const db_cache_entry_t &e : wc->cache_entries)
                if (e.cache_pgnum && e.cache_dbps && !e.cache_dirty) pages.push_back(e.cache_pgnum);
            std::sort(pages.begin(), pages.end());
            pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        }
        uint32_t prev = 0;
        for (uint32_t p : pages) {
            uint8_t tmp[5];
            const size_t n = writeVInt64(tmp, 0, p - prev);
            out.insert(out.end(), tmp, tmp + n);
            prev = p;
        }
    }
    out.push_back(0);
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pwrite(fd, out.data() + done, out.size() - done, *position);
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
        *position += n;
    }
    return 0;
}

int page_cache_deserialize_entries(int fd, off_t *position,
                                   const std::function<void(const uint32_t *, size_t)> &reheat) {
    std::vector<uint8_t> buf(8192);
    ssize_t got = pread(fd, buf.data(), buf.size(), *position);
    if (got < 8) {
        kiLogError(LOG_SDB, "Unexpected EOF in page cache preload; got %ld bytes at offset %lld",
                   static_cast<long>(got), static_cast<long long>(*position));
        return -1;
    }
    uint64_t sig;
    std::memcpy(&sig, buf.data(), 8);
    if (sig != kPreloadSignature) {
        kiLogError(LOG_SDB, "Missing signature in page cache preload %llx",
                   static_cast<unsigned long long>(sig));
        return -1;
    }
    std::vector<uint32_t> batch;
    size_t total = 0;
    uint64_t running = 0;
    size_t pos = 8;
    off_t base = *position;
    bool ended = false, failed = false;
    while (!ended && !failed) {
        if (static_cast<ssize_t>(pos) + 6 > got) {
            base += static_cast<off_t>(pos);
            got = pread(fd, buf.data(), buf.size(), base);
            pos = 0;
            if (got <= 0) break;
        }
        const uint8_t *cur = buf.data() + pos;
        bool malformed = false;
        const uint64_t delta = restoreVInt64(cur, buf.data() + got, &malformed);
        if (malformed || delta > 0xFFFFFFFFull) {
            failed = true;
            break;
        }
        pos = static_cast<size_t>(cur - buf.data());
        if (delta == 0) {
            ended = true;
            break;
        }
        running += delta;
        batch.push_back(static_cast<uint32_t>(running));
        ++total;
        if (batch.size() == 4096) {
            reheat(batch.data(), batch.size());
            batch.clear();
        }
    }
    if (failed) return -1;
    if (!batch.empty()) reheat(batch.data(), batch.size());
    *position = base + static_cast<off_t>(pos);
    kiLogInfo(LOG_SDB, "Pre-loaded %ld cache pages", static_cast<long>(total));
    return 0;
}
