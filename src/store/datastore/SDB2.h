// Version-2 datastore internals: the file pair (master "store.db", live shadow ".store.db"), the
// header, pages and page map, string tables, the write cache and the commit state words. Every
// function here runs under the store's locks as its comment says; none takes them unless stated.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "base/KIMutex.h"
#include "store/StoreTables.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/DBTypes.h"

struct fd_ptr;

// ---- constants of the file format ----
constexpr uint32_t kSDB2Signature = 0x64737438;  // "8tsd" in memory on a little-endian host
constexpr uint32_t kSDB2SignatureSwapped = 0x38747364;
constexpr uint32_t kPageSignature = 0x64627032;  // 'dbp2'
constexpr uint32_t kMapSignature1 = 0x64626D31;  // 'dbm1'
constexpr uint32_t kMapSignature2 = 0x64626D32;  // 'dbm2'
constexpr uint32_t kHeaderBlockSize = 4096;
constexpr uint32_t kHeaderBytes = 584;  // interpreted part of the header block
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kDefaultPageSize = 16384;
constexpr uint32_t kInitialMapSize = 16384;
constexpr uint32_t kPageHeaderSize = 20;
constexpr uint32_t kStringPageHeaderSize = 32;
constexpr uint32_t kPageLimit = 0x30000;
constexpr uint32_t kPageLimitOnBattery = 0x1C000;
constexpr uint32_t kEndOfRecords = 0xFFFFFFFC;

// Header flags.
constexpr uint32_t kDSClean = 0x1;
constexpr uint32_t kDSWriteError = 0x2;
constexpr uint32_t kDSReadError = 0x4;
constexpr uint32_t kDSReadOnly = 0x8;
constexpr uint32_t kDSCreating = 0x10;
constexpr uint32_t kDSRewriting = 0x20;
constexpr uint32_t kDSDamageSeen = 0x40;
constexpr uint32_t kDSSwapped = 0x80;
constexpr uint32_t kDSMapForm2 = 0x100;
constexpr uint32_t kDSCopyPending = 0x200;
constexpr uint32_t kDSShadowAhead = 0x400;
constexpr uint32_t kDSPowerAware = 0x800;

// Page flags.
constexpr uint32_t kPageValid = 0x1;
constexpr uint32_t kPageCompressible = 0x4;
constexpr uint32_t kPageCompressed = 0x8;
constexpr uint32_t kPageStringKinds = 0xF0;
constexpr uint32_t kPageLZ4 = 0x1000;

// Compression levels.
enum : int { kCompressFast = 0x1, kCompressThorough = 0x2 };

// Page fetch flags.
enum : int {
    kFetchPrivate = 0x1,
    kFetchWriteCacheOnly = 0x2,
    kFetchIntoCaller = 0x4,
    kFetchViaPageCache = 0x8
};

// Release modes.
enum : int { kReleaseDirty = 0x1, kReleaseWriteNow = 0x2, kReleaseKeepBuffer = 0x4 };

// The 20-byte page header; the page's data follows it in the same buffer.
struct db_page {
    uint32_t signature;
    uint32_t size;  // on disk: the page's size; in memory: the usable size of the buffer
    uint32_t used_bytes;
    uint32_t flags;
    uint32_t disk_size;  // 0x4: size on disk; 0x8 (on disk): uncompressed used bytes
};
static_assert(sizeof(db_page) == kPageHeaderSize);

inline uint8_t *page_bytes(db_page *p) { return reinterpret_cast<uint8_t *>(p); }
inline const uint8_t *page_bytes(const db_page *p) { return reinterpret_cast<const uint8_t *>(p); }
// The number of bytes the page occupies in the file.
inline uint32_t page_stored_size(const db_page *p) {
    return (p->flags & kPageCompressible) ? p->disk_size : p->size;
}

// The header's flags word: a plain 32-bit word in the header image, read without the store's locks
// (iterators, the read-only tests before locking) while a writer changes it, so every access
// through it is a relaxed atomic one. Copying a whole header copies it plainly.
struct HeaderFlagsWord {
    uint32_t raw;
    operator uint32_t() const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(raw))
            .load(std::memory_order_relaxed);
    }
    HeaderFlagsWord &operator=(uint32_t v) {
        std::atomic_ref<uint32_t>(raw).store(v, std::memory_order_relaxed);
        return *this;
    }
    HeaderFlagsWord &operator|=(uint32_t v) {
        std::atomic_ref<uint32_t>(raw).fetch_or(v, std::memory_order_relaxed);
        return *this;
    }
    HeaderFlagsWord &operator&=(uint32_t v) {
        std::atomic_ref<uint32_t>(raw).fetch_and(v, std::memory_order_relaxed);
        return *this;
    }
};
static_assert(sizeof(HeaderFlagsWord) == 4 && std::is_trivially_copyable_v<HeaderFlagsWord>);

#pragma pack(push, 1)
// On-disk header, kept in host order in memory.
struct alignas(8) DBHeader {
    uint32_t signature;
    HeaderFlagsWord flags;
    uint32_t reserved0;
    uint32_t page_shift;
    uint32_t reserved1;
    uint64_t object_count;
    uint64_t next_oid;
    uint32_t map_offset;
    uint32_t map_size;
    uint32_t default_page_size;
    uint32_t string_roots[5];
    uint8_t reserved2[256];
    char path[256];
    uint8_t reserved3[4];
};
static_assert(sizeof(DBHeader) == kHeaderBytes);
static_assert(offsetof(DBHeader, flags) % alignof(uint32_t) == 0);

struct MapEntry {
    uint64_t max_oid;
    uint32_t pgnum;
    uint32_t type_size;  // map type in the top 4 bits, page size in the low 28
};
static_assert(sizeof(MapEntry) == 16);

struct PageMap {
    uint32_t signature;
    uint32_t size;
    uint32_t count;
    uint32_t flags;  // 0x1 dirty
    uint32_t cursor;
    MapEntry entries[];
};
#pragma pack(pop)

constexpr uint32_t kMapHeaderSize = 20;
inline uint32_t map_entry_type(const MapEntry &e) { return e.type_size >> 28; }
inline uint32_t map_entry_size(const MapEntry &e) { return e.type_size & 0x0FFFFFFF; }
inline uint32_t map_capacity(const PageMap *m) { return (m->size - 36) / 16; }

// ---- record index of an object page (SDB2Insert.cpp) ----
// One record of a page: its key and where it starts.
struct RecordKey {
    uint64_t oid;
    uint32_t type;
    uint32_t offset;  // from the page's start
};
// The records of one page in key order, read once from its bytes so a find needs no walk over
// the page. It describes those bytes only: whoever holds the buffer drops it when they change.
// One allocation: the keys follow the header, which repeats the first and last (a search starts
// from them), so a search of a cold index touches its head and one line of keys.
struct RecordIndex {
    uint32_t used_bytes;  // the page's used bytes it was read from
    uint32_t stop;        // where the walk over the records stops (their end)
    uint32_t count;
    RecordKey *keys;  // count entries, ascending, right after this header
    RecordKey first, last;  // keys[0] and keys[count - 1] when count > 0
};
// The index of page, or NULL when its records do not read in strictly ascending order (or
// memory runs out): a walk then finds what it finds.
RecordIndex *record_index_build(const datastore_info *dst, const db_page *page);
void record_index_free(RecordIndex *index);  // accepts NULL
// A copy for a copy of the same bytes; NULL for NULL or when memory runs out.
RecordIndex *record_index_copy(const RecordIndex *index);
size_t record_index_bytes(const RecordIndex *index);  // 0 for NULL

// ---- write cache ----
struct db_cache_entry_t {
    db_page *cache_dbps = nullptr;  // owned page buffer
    db_page *compressed = nullptr;  // owned compressed image ready for writing
    uint32_t cache_pgnum = 0;       // 0: entry free
    int32_t cache_dirty = 0;
    int64_t hint_oid = 0;
    uint32_t hint_kind = 0;
    int64_t hint_offset = 0;  // 0: no hint
    // Owned index of cache_dbps's records; only a clean entry has one (a change of the page
    // marks it dirty, which drops it), and it travels with the buffer to the process-wide cache.
    RecordIndex *records = nullptr;
    // Usable bytes of cache_dbps, noted when the buffer came in (its allocation's own record is
    // seldom in the CPU's caches by the time the entry is evicted); 0 when not known.
    uint32_t capacity = 0;
    // The bytes past used_bytes up to the next multiple of 4096 are known to be zero: the buffer
    // came from the process-wide cache and has not changed since (dropped with records).
    bool tail_clear = false;
};
// One cache line each.
static_assert(sizeof(db_cache_entry_t) == 64);

constexpr uint32_t kCacheEntries = 256;
constexpr uint32_t kCacheIndexSlots = 2 * kCacheEntries;  // a power of two

// The entries in least-recently-used order: [r] is the entry of rank r (0 newest), and iteration
// goes by rank. An entry stays where it is for its whole life (its place, entry - cache_entries,
// is its slot); a promotion moves one byte per rank of the order, not the entries.
struct db_cache_entries {
    db_cache_entry_t slot[kCacheEntries];
    uint8_t order[kCacheEntries];  // order[rank] is the slot of that rank: a permutation
    static_assert(kCacheEntries == 256, "slots are numbered in a byte");

    db_cache_entries() {
        for (uint32_t i = 0; i < kCacheEntries; ++i) order[i] = static_cast<uint8_t>(i);
    }
    db_cache_entry_t &operator[](size_t rank) { return slot[order[rank]]; }
    const db_cache_entry_t &operator[](size_t rank) const { return slot[order[rank]]; }
    operator db_cache_entry_t *() { return slot; }
    operator const db_cache_entry_t *() const { return slot; }

    template <class Entry, class Owner>
    struct ranked {
        Owner *owner;
        uint32_t rank;
        Entry &operator*() const { return owner->slot[owner->order[rank]]; }
        ranked &operator++() {
            ++rank;
            return *this;
        }
        bool operator!=(const ranked &o) const { return rank != o.rank; }
    };
    using iterator = ranked<db_cache_entry_t, db_cache_entries>;
    using const_iterator = ranked<const db_cache_entry_t, const db_cache_entries>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, kCacheEntries}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, kCacheEntries}; }
};

// An index (linear probing) from a key of the entries, their page number or their buffer, to the
// slot holding it. pos[slot] is that slot's place in the index plus one, 0 when it has none; a
// place whose key is Key{} is empty.
template <class Key>
struct db_cache_index {
    struct place {
        Key key{};
        uint32_t slot = 0;
    };
    place places[kCacheIndexSlots];
    uint16_t pos[kCacheEntries] = {};
};

struct db_cache_t {
    datastore_info *store = nullptr;
    uint32_t hits = 0;
    uint32_t misses = 0;
    uint32_t window = 2;
    uint32_t known_invalid = kCacheEntries;  // a slot
    db_cache_entries cache_entries;
    // Every entry with a page number has exactly one place in by_pgnum. Page numbers change only
    // through the cache's own calls and db_cache_set_entry_pgnum, which keep the two in step.
    db_cache_index<uint32_t> by_pgnum;
    // Every entry with a buffer has a place in by_page, set by the cache's own calls; a lookup
    // also checks the entry still holds the buffer, so a buffer a flush took stays unfound.
    db_cache_index<const db_page *> by_page;
    uint32_t hint_hits = 0, hint_misses = 0, hint_noentry = 0;
    uint32_t limit = 0;  // one above the highest page number put into the process-wide cache
};

// Writes one cache entry back; may take its page (take non-NULL). Part of the write-back layer.
using CacheFlushFn = int (*)(datastore_info *, db_page **take, db_cache_entry_t *);

// ---- string tables ----
struct _TermTable;

struct StringTable {
    uint32_t dirty_pgnum = 0xFFFFFFFF;  // page holding entries not yet written, -1 when none
    db_page *dirty_page = nullptr;
    _TermTable *hash = nullptr;    // lookup by content; keys point into the pages
    std::vector<db_page *> pages;  // in-memory chain, root first; pages never move
    std::vector<uint32_t> page_numbers;
    std::atomic<char **> ids{nullptr};     // entry per id, read without a lock
    std::atomic<uint8_t *> seps{nullptr};  // tables 0 and 1: separator byte per id
    uint64_t capacity = 0;
    std::atomic<uint32_t> count{1};  // next id to hand out
    uint32_t num_pages = 0;
    KIMutex lock;  // serialises additions
};

// What the object records and the codec see of an open store.
class DatastoreTables final : public StoreTables {
public:
    explicit DatastoreTables(datastore_info *dst) : dst_(dst) {}
    uint32_t header_flags() const override;
    void note_bad_id() override;
    const char *path() const override;
    const uint8_t *entry_for_id(int table, uint32_t id) override;
    uint32_t field_id(const char *name, uint16_t tag, bool create) override;
    uint32_t *field_ids(const char *name, uint32_t *buffer, size_t capacity) override;
    uint32_t value_id(const char *value, bool create) override;
    uint8_t value_separator(uint32_t id) override;
    uint32_t data_id(int table, const void *key, uint32_t length, bool create) override;
    const DBStaticFieldIds &static_ids() const override { return ids_; }
    DBStaticFieldIds ids_;

private:
    datastore_info *dst_;
};

// Writers hold mutex and rwlock (exclusive); readers hold rwlock shared; passes that keep writers
// out but let readers in hold mutex and rwlock shared. The lock order is mutex, then rwlock.
struct datastore_info {
    DBHeader hdr;  // must stay first: callers read the signature and flags words
    KIMutex mutex;
    KISharedMutex rwlock;
    garbage_cleanup_t collector;
    db_dirty_callback_t dirty_callback;
    fd_ptr *master = nullptr;
    fd_ptr *shadow = nullptr;  // the live file; == master for a read-only store without shadow
    PageMap *dbm GUARDED_BY(rwlock) = nullptr;
    db_dirty_chunk *dirty_chunks GUARDED_BY(rwlock) = nullptr;
    uint32_t num_chunks GUARDED_BY(rwlock) = 0;
    uint32_t max_chunks GUARDED_BY(rwlock) = 0;
    StringTable *string_table[5] = {};
    db_cache_t *write_cache = nullptr;
    db_localized_callback_t localized_callback;
    DatastoreTables tables{this};  // static field ids live here
};

inline StoreTables *store_tables(datastore_info *dst) { return &dst->tables; }

// ---- scan queries (SDB2Passes.cpp) ----
constexpr uint32_t kDBQueryVersion2 = 0xDB2;
constexpr uint32_t kDBQueryVersion1 = 0xDB1;

// One scan query. The first word names the store version; the db_query_ accessors read the
// batch fields directly. Between reads the query holds its current page in memory, not the lock.
struct db_query {
    uint32_t version = kDBQueryVersion2;
    db_query_release_fn release_hook = nullptr;  // no operation sets it
    datastore_info *store = nullptr;
    void *client_context = nullptr;
    db_obj *batch[kDBQueryBatch] = {};
    uint32_t unmatched = 0;  // objects evaluated without a match so far
    int32_t count = 0;       // objects in the batch
    query_node *tree = nullptr;
    int32_t state = 0;    // 0 while the scan can go on, -1 once it has ended
    uint64_t offset = 0;  // file offset of the current page
    uint64_t cursor = 0;  // offset of the next record within the current page
    const char **languages = nullptr;
    db_page *raw = nullptr;  // read buffer
    size_t raw_capacity = 0;
    db_page *page = nullptr;  // the current page in host order (raw or an uncompressed copy)
    uint32_t stored = 0;      // bytes the current page takes in the file
    db_query_eval_fn eval = nullptr;
    uint64_t evaluated = 0;  // objects handed to eval so far
    int error = 0;           // what ended the scan; 0 at the end of the file
};

// ---- writes ----
// Every write of the store goes through here. Tests set gSDB2ExitAfterWrites to n > 0 to end the
// process (as a crash would) right after the n-th write; 0 (the default) turns that off.
extern std::atomic<long> gSDB2ExitAfterWrites;
ssize_t sdb_pwrite(fd_ptr *file, const void *buf, size_t count, off_t offset);

// ---- file and header (SDB2File.cpp) ----
void build_shadow_name(const char *name, char *out);
// The 4096-byte header block for writing (file byte order, unused bytes zero).
void header_block(const datastore_info *dst, uint8_t *block);
// Brings a block read from a file into host order; false when the signature is neither order.
bool header_from_block(const uint8_t *block, DBHeader *hdr);
// Writes the header block to one file; 0, or errno (kDBInvalid when errno is 0) on a short write.
[[nodiscard]] int write_header(datastore_info *dst, fd_ptr *file);
[[nodiscard]] int copy_datastore(datastore_info *dst, fd_ptr *from, fd_ptr *to, bool update_source);
[[noreturn]] void sdb2_die(datastore_info *dst, const char *message, const char *file, int line);
// The store's locks; each failure to take or give one back is fatal (sdb2_die).
void db2_lock_datastore(datastore_info *dst) ACQUIRE(dst->mutex, dst->rwlock);
// Its two halves, for a caller that takes other locks between them (the index sync).
void db2_lock_datastore_mutex(datastore_info *dst) ACQUIRE(dst->mutex);
void db2_wrlock_datastore(datastore_info *dst) ACQUIRE(dst->rwlock);
// Gives back mutex and rwlock, rwlock held exclusive or shared.
void db2_unlock_datastore(datastore_info *dst) RELEASE(dst->mutex) RELEASE_GENERIC(dst->rwlock);
void db2_rdlock_datastore(datastore_info *dst) ACQUIRE_SHARED(dst->rwlock);
void db2_rdunlock_datastore(datastore_info *dst) RELEASE_SHARED(dst->rwlock);
// The write lock becomes a read lock; not atomically, but only readers can come in between, as
// the mutex stays held.
void db2_downgrade_datastore(datastore_info *dst) RELEASE(dst->rwlock) ACQUIRE_SHARED(dst->rwlock);
bool store_on_battery(const datastore_info *dst);
uint32_t store_page_limit(const datastore_info *dst);
inline bool store_swapped(const datastore_info *dst) { return dst->hdr.flags & kDSSwapped; }
inline uint32_t record_map_type(const datastore_info *dst, uint32_t objFlags) {
    return ((dst->hdr.flags & kDSMapForm2) && (objFlags & 0x20)) ? 1 : 0;
}

// ---- commit (SDB2Commit.cpp) ----
[[nodiscard]] int dirty_datastore_locked(datastore_info *dst) REQUIRES(dst->rwlock);
[[nodiscard]] int map_write(datastore_info *dst) REQUIRES(dst->rwlock);
[[nodiscard]] int sync_dirty_chunks(datastore_info *dst) REQUIRES(dst->rwlock);

// ---- pages and map (SDB2Pages.cpp) ----
db_page *page_buffer_alloc(size_t size);
// A buffer as page_buffer_alloc(size) gives, holding the first used_bytes of page (size at
// least that), zero beyond them.
db_page *page_buffer_copy(const db_page *page, size_t size);
size_t page_buffer_capacity(const db_page *p);
void page_buffer_free(void *p);
[[nodiscard]] int add_dirty_chunk(datastore_info *dst, uint32_t pgnum, uint32_t size)
    REQUIRES(dst->rwlock);
[[nodiscard]] int page_alloc(datastore_info *dst, uint32_t size, uint32_t *pgnum,
                             uint32_t *size_out, uint32_t flags) REQUIRES(dst->rwlock);
[[nodiscard]] int page_fetch(datastore_info *dst, db_page **page, uint32_t pgnum, uint32_t size,
                             int flags);
// Resizes the page buffer; the null-terminated list names pointers into it that must follow.
[[nodiscard]] int page_resize(datastore_info *dst, db_page **page, uint32_t new_size,
                              uint8_t **follow1 = nullptr, uint8_t **follow2 = nullptr);
[[nodiscard]] int page_free(datastore_info *dst, uint32_t pgnum, int *removed)
    REQUIRES(dst->rwlock);
[[nodiscard]] int page_write_raw(datastore_info *dst, db_page *page, uint32_t pgnum, uint32_t size)
    REQUIRES(dst->rwlock);
// Map lookup: index of the entry for (type, oid), or -1 for an empty map.
int64_t map_lookup(datastore_info *dst, uint32_t type, uint64_t oid) REQUIRES_SHARED(dst->rwlock);
[[nodiscard]] int map_insert(datastore_info *dst, uint32_t pgnum, uint32_t size, uint64_t oid,
                             uint32_t type) REQUIRES(dst->rwlock);
[[nodiscard]] int map_update(datastore_info *dst, uint32_t pgnum, uint64_t old_oid,
                             uint64_t new_oid, uint32_t type, uint32_t new_type)
    REQUIRES(dst->rwlock);
void map_delete(datastore_info *dst, uint64_t oid, uint32_t type) REQUIRES(dst->rwlock);
void map_change_pgnum(datastore_info *dst, uint32_t old_pgnum, uint32_t new_pgnum)
    REQUIRES(dst->rwlock);
int64_t map_find_pgnum(datastore_info *dst, uint32_t pgnum) REQUIRES_SHARED(dst->rwlock);
uint32_t map_cursor(const PageMap *m);
void set_map_cursor(PageMap *m, uint32_t v);
[[nodiscard]] int map_check_size(datastore_info *dst, uint32_t *pgnum) REQUIRES(dst->rwlock);
void update_string_table(datastore_info *dst, uint32_t old_pgnum, uint32_t new_pgnum,
                         uint32_t page_flags) REQUIRES(dst->rwlock);
uint64_t db2_datastore_largest_oid(datastore_info *dst);
uint64_t file_length(fd_ptr *file, bool *ok);

// ---- compression (SDB2Compress.cpp) ----
[[nodiscard]] int page_compress(datastore_info *dst, db_page *page, db_page **compressed,
                                int32_t *capacity, int level);
[[nodiscard]] int test_compress_obj(datastore_info *dst, uint32_t page_size, const uint8_t *record);
using page_uncompress_alloc_fn = void *(*)(datastore_info *, size_t);
[[nodiscard]] int db2_page_uncompress_swap(datastore_info *dst, db_page *raw, db_page **page,
                                           page_uncompress_alloc_fn alloc);
void db2_swap_page(uint32_t store_flags, db_page *page);
void page_release_dirty_compressed(datastore_info *dst, db_page *page, db_page *compressed,
                                   uint32_t pgnum) REQUIRES(dst->rwlock);
int update_level(const datastore_info *dst);

// ---- write cache (SDB2Cache.cpp) ----
db_cache_t *db_cache_alloc(datastore_info *dst, int unused);
// Calls block on every entry, drops the store's pages from the process-wide cache (limit 0) and
// empties every entry left clean.
void db_cache_clear(db_cache_t *cache, const std::function<void(db_cache_entry_t *)> &block);
// db_cache_clear with a block that drops dirty marks ("Forcing Cache Cleanup"), then frees.
void db_cache_dealloc(db_cache_t *cache);
int db_cache_find_page(db_cache_t *cache, db_page **page, uint32_t pgnum, int flags);
// As db_cache_find_page, handing out a copy of the entry.
int db_cache_find_entry(db_cache_t *cache, db_cache_entry_t *entry, uint32_t pgnum, int flags);
db_cache_entry_t *db_cache_entry_for_page(db_cache_t *cache, const db_page *page);
db_cache_entry_t *db_cache_entry_for_pgnum(db_cache_t *cache, uint32_t pgnum);
void db_cache_add_page(db_cache_t *cache, db_page *page, uint32_t pgnum);
int db_cache_upgrade_page(db_cache_t *cache, uint32_t pgnum, db_page **page, CacheFlushFn flush);
int db_cache_flush_lru_entry(db_cache_t *cache, bool force, CacheFlushFn flush, db_page **take);
int db_cache_flush(db_cache_t *cache, CacheFlushFn flush);
int db_cache_shrink_one(db_cache_t *cache, CacheFlushFn flush, bool *more);
int db_cache_page_mark_dirty(db_cache_t *cache, db_page *page, uint32_t pgnum, int flags,
                             CacheFlushFn flush);
int db_cache_dirty_page(db_cache_t *cache, db_page *page, db_page *compressed, uint32_t pgnum);
bool db_cache_is_dirty(const db_cache_t *cache);
bool db_cache_contains(db_cache_t *cache, uint32_t pgnum);
int db_cache_invalidate_entry(db_cache_t *cache, uint32_t pgnum);
// Drops pgnum from both caches; the first length bytes of the entry's page go to buffer first.
int db_cache_clear_entry(db_cache_t *cache, uint32_t pgnum, void *buffer, size_t length);
int db_cache_kill_entry(db_cache_t *cache, const db_page *page);
int db_cache_update_page(db_cache_t *cache, db_page *old_page, db_page *new_page);
void db_cache_move_page(db_cache_t *cache, uint32_t from, uint32_t to);
// The entry holding page takes pgnum (its process-wide copy moves along); any other entry
// holding pgnum is emptied.
void db_cache_move_page_ptr(db_cache_t *cache, const db_page *page, uint32_t pgnum);
// Gives entry (one of cache's entries, or a caller's copy) a new page number, keeping the
// page-number index in step.
void db_cache_set_entry_pgnum(db_cache_t *cache, db_cache_entry_t *entry, uint32_t pgnum);
// Records the slot of the entry holding page (kCacheEntries for none); nothing consults it.
void db_cache_set_known_invalid(db_cache_t *cache, const db_page *page);
void db_cache_set_offset_hint(db_cache_t *cache, const db_page *page, uint64_t oid, uint32_t kind,
                              int64_t offset);
int64_t db_cache_offset_hint(db_cache_t *cache, const db_page *page, uint64_t oid, uint32_t kind);
void db_cache_clear_offset_hints(db_cache_t *cache);
void db_cache_clear_page_hint(db_cache_t *cache, const db_page *page);
// The entry holding page, with its record index in *index when the entry is clean (built on
// first use when build, else NULL when there is none yet); NULL when no entry holds page.
db_cache_entry_t *db_cache_page_records(db_cache_t *cache, const db_page *page, bool build,
                                        const RecordIndex **index);
uint32_t db_cache_window(const db_cache_t *cache);

// ---- write-back (SDB2WriteBack.cpp) ----
[[nodiscard]] int page_release(datastore_info *dst, db_page *page, uint32_t pgnum, int mode,
                               uint32_t size) REQUIRES(dst->rwlock);
int flush_cache_entry(datastore_info *dst, db_page **take, db_cache_entry_t *slot)
    REQUIRES(dst->rwlock);
[[nodiscard]] int db2_flush_all_cache(datastore_info *dst);
void db2_shrink_cache(datastore_info *dst);

// ---- string tables (SDB2Strings.cpp) ----
[[nodiscard]] int load_string_tables(datastore_info *dst);
[[nodiscard]] int create_string_tables(datastore_info *dst) REQUIRES(dst->rwlock);
void cleanup_string_tables(datastore_info *dst);
[[nodiscard]] int write_string_table_dirty_pages(datastore_info *dst, bool forget)
    REQUIRES(dst->rwlock);
uint32_t _get_id_for_string(datastore_info *dst, int table, const void *data, uint32_t length,
                            int create, const void *extra);

// ---- records on pages (SDB2Insert.cpp) ----
// Key of a packed record (u32 length, then oid and flags as ldb varints).
bool record_key(const datastore_info *dst, const uint8_t *record, uint32_t avail, uint64_t *oid,
                uint32_t *type);
int find_slot_for_oid_and_type(datastore_info *dst, db_page *page, uint64_t oid, uint32_t type,
                               uint8_t **slot, uint8_t **prev, int mode);
// Whether a page may grow in memory to take record_bytes more: a compressible page held by the
// write cache, within the page limit.
bool page_may_grow(datastore_info *dst, const db_page *page, uint32_t record_bytes);
[[nodiscard]] int _page_insert_record(datastore_info *dst, const uint8_t *record, uint32_t pgnum,
                                      uint32_t size) REQUIRES(dst->rwlock);
[[nodiscard]] int page_delete_obj_by_oid_and_type(datastore_info *dst, uint64_t oid, uint32_t type,
                                                  uint32_t pgnum, uint32_t size)
    REQUIRES(dst->rwlock);
[[nodiscard]] int page_split(datastore_info *dst, const uint8_t *record, uint32_t pgnum,
                             uint32_t size) REQUIRES(dst->rwlock);
// Checks every record of a fetched object page; false for a page that must not be used.
bool page_records_sane(const datastore_info *dst, const db_page *page);

// ---- process-wide page cache (PageCache.cpp) ----
// Copies the page in (object pages without 0x1000 only). With take, the caller's buffer is freed
// and *page becomes the cached copy, handed out as by page_cache_fetch. With records, the cache
// takes the index of the page's records (NULL allowed) and sets *records to NULL.
int page_cache_add(datastore_info *dst, db_page **page, uint32_t pgnum, bool take,
                   RecordIndex **records = nullptr);
// As page_cache_add without take, but the cache keeps the buffer itself when it can (*page
// becomes NULL); the cache then holds the same bytes a copy would. The cache takes *records (the
// index of those bytes, may be NULL) in either case and sets it to NULL. capacity, when not 0,
// is the buffer's usable size as known to the caller; tail_clear says the bytes past the used
// ones up to the next multiple of 4096 are zero already.
int page_cache_adopt(datastore_info *dst, db_page **page, uint32_t pgnum,
                     RecordIndex **records = nullptr, size_t capacity = 0,
                     bool tail_clear = false);
// The cached page itself, retained and shared: read it, never change it, and give it back with
// page_cache_release (page_release does). 2 when absent or at or above the store's limit.
int page_cache_fetch(datastore_info *dst, db_page **page, uint32_t pgnum);
// 0 when page is a value handed out by the cache (it is released), else 2.
int page_cache_release(datastore_info *dst, const db_page *page, uint32_t pgnum);
int page_cache_copy_page(datastore_info *dst, db_page **page, uint32_t pgnum, int flags);
// As page_cache_copy_page without flags, but moves the page out when no value of it is handed out
// and its buffer holds the page's size: *page becomes that buffer (the caller's to free) and the
// cache no longer holds pgnum. Otherwise *page is a copy and the cache keeps its own.
// With records, a moved page's record index comes along (NULL when the cache had none); with
// capacity, the usable bytes of the buffer handed out (at least the page's size).
int page_cache_take(datastore_info *dst, db_page **page, uint32_t pgnum,
                    RecordIndex **records = nullptr, size_t *capacity = nullptr);
void page_cache_invalidate(datastore_info *dst, uint32_t pgnum);
int page_cache_move(datastore_info *dst, uint32_t to, uint32_t from);
bool page_cache_holds(datastore_info *dst, uint32_t pgnum);
// 0 when the cache holds the page (below the store's limit), else 2.
int page_cache_test_locked(datastore_info *dst, uint32_t pgnum);
void page_cache_drop_store(datastore_info *dst);
