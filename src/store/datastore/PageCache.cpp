// The process-wide cache of clean object pages, keyed by (store, page number): a sharded LRU with
// a byte budget taken from physical memory (settable), which gives up clean pages when the kernel
// reports memory pressure. Each shard has its own mutex guarding its map and LRU list.
#include "store/datastore/PageCache.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "store/datastore/SDB2.h"

namespace {

constexpr size_t kShards = 16;
constexpr uint64_t kPreloadSignature = 0xCAC4EDDD;

struct Key {
    const void *store;
    uint32_t pgnum;
    bool operator==(const Key &o) const { return store == o.store && pgnum == o.pgnum; }
};
struct KeyHash {
    size_t operator()(const Key &k) const {
        return std::hash<const void *>()(k.store) ^
               (static_cast<size_t>(k.pgnum) * 0x9E3779B97F4A7C15ull);
    }
};

struct Value {
    Key key;
    std::vector<uint8_t> bytes;  // the page's used bytes
};

struct Shard {
    std::mutex lock;
    std::list<Value> lru;  // front newest; guarded by lock
    std::unordered_map<Key, std::list<Value>::iterator, KeyHash> index;  // guarded by lock
    size_t bytes = 0;                                                    // guarded by lock
};

std::atomic<uint64_t> gBudget{0};
std::atomic<uint64_t> gLastPressureCheck{0};
Shard gShards[kShards];

Shard &shard_for(const Key &k) { return gShards[KeyHash()(k) % kShards]; }

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t budget() {
    uint64_t b = gBudget.load(std::memory_order_relaxed);
    if (b == 0) {
        const uint64_t mem = physical_memory();
        b = mem ? mem / 16 : (64ull << 20);
        if (b < (16ull << 20)) b = 16ull << 20;
        gBudget.store(b, std::memory_order_relaxed);
    }
    return b;
}

size_t charge(size_t used) { return (used + 4095) & ~size_t{4095}; }

void trim_shard(Shard &s, size_t limit) {
    while (s.bytes > limit && !s.lru.empty()) {
        Value &v = s.lru.back();
        s.bytes -= charge(v.bytes.size());
        s.index.erase(v.key);
        s.lru.pop_back();
    }
}

// At most once a second: under pressure, keep only a quarter of the budget.
void pressure_check() {
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    uint64_t last = gLastPressureCheck.load(std::memory_order_relaxed);
    if (now == last || !gLastPressureCheck.compare_exchange_strong(last, now)) return;
    if (host_memory_pressure_percent() < 20) return;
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

}  // namespace

uint32_t host_memory_pressure_percent() {
    // Stall share of the last ten seconds where the kernel reports it, else the share of memory
    // not available.
    if (FILE *f = std::fopen("/proc/pressure/memory", "r")) {
        double avg10 = 0;
        const int n = std::fscanf(f, "some avg10=%lf", &avg10);
        std::fclose(f);
        if (n == 1) return static_cast<uint32_t>(avg10 > 100 ? 100 : avg10);
    }
    if (FILE *f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long total = 0, avail = 0;
        while (std::fgets(line, sizeof line, f)) {
            std::sscanf(line, "MemTotal: %llu kB", &total);
            std::sscanf(line, "MemAvailable: %llu kB", &avail);
        }
        std::fclose(f);
        if (total) return static_cast<uint32_t>(100 - (avail * 100) / total);
    }
    return 0;
}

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

int page_cache_add(datastore_info *dst, const db_page *page, uint32_t pgnum) {
    if (!page) return kDBInvalid;
    if (!(page->flags & (kPageCompressible | kPageCompressed)) || (page->flags & kPageLZ4))
        return 0;
    if (page->used_bytes < kPageHeaderSize || page->used_bytes > page->size) return kDBInvalid;
    if (dst->write_cache && pgnum + 1 > dst->write_cache->limit)
        dst->write_cache->limit = pgnum + 1;
    const Key k{dst, pgnum};
    Shard &s = shard_for(k);
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.index.find(k);
        if (it != s.index.end()) {
            s.bytes -= charge(it->second->bytes.size());
            s.lru.erase(it->second);
            s.index.erase(it);
        }
        Value v{k, std::vector<uint8_t>(page_bytes(page), page_bytes(page) + page->used_bytes)};
        s.bytes += charge(v.bytes.size());
        s.lru.push_front(std::move(v));
        s.index[k] = s.lru.begin();
        trim_shard(s, budget() / kShards);
    }
    pressure_check();
    return 0;
}

int page_cache_copy_page(datastore_info *dst, db_page **page, uint32_t pgnum, int flags) {
    if (dst->write_cache && pgnum >= __atomic_load_n(&dst->write_cache->limit, __ATOMIC_RELAXED))
        return kDBNotFound;
    const Key k{dst, pgnum};
    Shard &s = shard_for(k);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.index.find(k);
    if (it == s.index.end()) return kDBNotFound;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    const std::vector<uint8_t> &bytes = it->second->bytes;
    db_page hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    KI_ASSERT(hdr.used_bytes <= hdr.size, "dbp->used_bytes<=dbp->size");
    db_page *out = nullptr;
    if ((flags & kFetchIntoCaller) && *page && page_buffer_capacity(*page) >= hdr.size)
        out = *page;
    else
        out = page_buffer_alloc(hdr.size);
    if (!out) return kDBNoMemory;
    std::memcpy(out, bytes.data(), bytes.size());
    *page = out;
    return 0;
}

void page_cache_invalidate(datastore_info *dst, uint32_t pgnum) {
    const Key k{dst, pgnum};
    Shard &s = shard_for(k);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.index.find(k);
    if (it == s.index.end()) return;
    s.bytes -= charge(it->second->bytes.size());
    s.lru.erase(it->second);
    s.index.erase(it);
}

void page_cache_move(datastore_info *dst, uint32_t to, uint32_t from) {
    page_cache_invalidate(dst, to);
    const Key k{dst, from};
    Shard &s = shard_for(k);
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.index.find(k);
        if (it == s.index.end()) return;
        bytes = std::move(it->second->bytes);
        s.bytes -= charge(bytes.size());
        s.lru.erase(it->second);
        s.index.erase(it);
    }
    const Key nk{dst, to};
    Shard &t = shard_for(nk);
    std::lock_guard<std::mutex> g(t.lock);
    t.bytes += charge(bytes.size());
    t.lru.push_front(Value{nk, std::move(bytes)});
    t.index[nk] = t.lru.begin();
    raise_limit(dst, to);
}

bool page_cache_holds(datastore_info *dst, uint32_t pgnum) {
    const Key k{dst, pgnum};
    Shard &s = shard_for(k);
    std::lock_guard<std::mutex> g(s.lock);
    return s.index.count(k) != 0;
}

void page_cache_drop_store(datastore_info *dst) {
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        for (auto it = s.lru.begin(); it != s.lru.end();) {
            if (it->key.store == dst) {
                s.bytes -= charge(it->bytes.size());
                s.index.erase(it->key);
                it = s.lru.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (dst->write_cache) dst->write_cache->limit = 0;
}

std::vector<uint32_t> page_cache_pages_of(datastore_info *dst) {
    std::vector<uint32_t> pages;
    for (Shard &s : gShards) {
        std::lock_guard<std::mutex> g(s.lock);
        for (const Value &v : s.lru)
            if (v.key.store == dst) pages.push_back(v.key.pgnum);
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

int page_cache_serialize_entries(datastore_info *dst, int fd, off_t *position) {
    std::vector<uint8_t> out(8);
    const uint64_t sig = kPreloadSignature;
    std::memcpy(out.data(), &sig, 8);
    if (dst) {
        uint32_t prev = 0;
        for (uint32_t p : page_cache_pages_of(dst)) {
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
