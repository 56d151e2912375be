// Burst trie: the on-disk term dictionary of a content index. Fat nodes (256-way arrays in
// "indexDirectory"), compact nodes (bitmap and packed children in the "indexCompactDirectory"
// arena) and front-coded flat pages (blocks of the "indexArrays" storage) map each term to its
// term info. Lock order: the trie's writer mutex, then its read-write lock (writers preferred);
// a merge also holds the update set's read lock, taken before both.
//
// Every mapped access runs inside a guarded region: a fault on a trie mapping or a failed check
// on file data marks the trie invalid and the entry point returns an error (kTrieDamaged);
// an invalid trie refuses merges and lookups until it is reopened or recovered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/KICancel.h"
#include "base/KILog.h"
#include "base/KIMutex.h"
#include "common/storage/MFMalloc.h"
#include "common/storage/Storage.h"
#include "common/storage/StorageSync.h"
#include "common/streams/VInt.h"
#include "postings/Payload.h"

struct TermUpdateSet;
struct ForwardDirectoryStore;

// ---- Pointers and node formats ----

enum : uint32_t { FLAT = 0, COMPACT = 1, FAT = 3, kNextPtrInvalid = 7 };

// A decoded 32-bit child pointer: FLAT number = page offset / 64; COMPACT number = arena
// offset / 4; FAT number = index in the fat array. The value 0 is no node.
struct nextptr {
    uint32_t next;
    uint32_t kind;
};
nextptr bt_decode(uint32_t value);
// The encoded value; a number that does not fit is a failed check.
uint32_t bt_encode(nextptr ptr);

enum : int { kTermInfoTypeId = 0, kTermInfoTypeCompact = 1 };

constexpr uint32_t kFatNodeWords = 257;  // termInfo, then one child per byte
constexpr uint32_t kFatNodeBytes = kFatNodeWords * 4;
constexpr uint32_t kCompactFixedPart = 38;  // termInfo, bitmap, count, size
constexpr uint32_t kCompactMaxSlots = 32;
constexpr uint32_t kNewTrieRoot = 11;  // FAT node 1
constexpr uint32_t kNewTrieFatCapacity = 8;
constexpr uint32_t kTrieMaxTermLength = 1043;  // path above a page included
constexpr uint32_t kTrieKeyBuffer = 1044;
constexpr uint64_t kFlatFirstOffset = 64;
constexpr uint32_t kFlatPageHeader = 8;
constexpr uint32_t kFlatMaxDataSize = 65528;  // 64 KiB block less its header
// Entry bytes after which a compacted run bursts a page: a lookup that matches patterns reads
// every entry of the pages it reaches, which in 64 KiB pages cost it some twenty times more.
constexpr uint32_t kCompactPageDataSize = 8192 - kFlatPageHeader;
constexpr uint64_t kFlatMapReserve = 0x800000000ull;

// What a damaged trie makes an entry point return.
constexpr int kTrieDamaged = -1;

// Where decoding of a flat page can restart: the entry at cursor (from the page's data) with the
// iterator's running term info before it. The run of entries ends at end; a first-byte run that
// is long has second-byte runs subs[subBegin, subEnd).
struct PageRunStart {
    uint32_t cursor;
    uint32_t end;
    uint64_t first;
    uint64_t second;
    uint32_t subBegin;
    uint32_t subEnd;
    uint8_t byte;
};

// A flat page's runs of entries by their first byte past the page's prefix (and, in a long run,
// by their second): leads then subs in runs. Read-only once published.
struct PageRunIndex {
    uint64_t offset;
    uint32_t pageEnd;
    uint32_t leads;
    uint32_t count;
    PageRunIndex *next;
    PageRunStart *runs;
};

// The run indexes of the pages lookups met, published lock-free by page offset and read under
// the trie's read lock. Dropped whenever the write lock is taken and with the files, so no run
// outlives the page it was made from.
constexpr size_t kPageRunSlots = 1024;
constexpr uint64_t kPageRunCacheBytes = 32ull << 20;
struct PageRunCache {
    std::atomic<PageRunIndex *> slots[kPageRunSlots]{};
    std::atomic<uint64_t> bytes{0};
    PageRunCache() = default;
    PageRunCache(const PageRunCache &) = delete;
    PageRunCache &operator=(const PageRunCache &) = delete;
    ~PageRunCache() { clear(); }
    // No reader may hold an index: under the write lock, or with no lookup running.
    void clear();
};
void freePageRunIndex(PageRunIndex *r);

// The read-write lock of a trie: pthread's with writers preferred, so that readers arriving while
// a merge waits for the write lock queue behind it; readersWaiting tells the merge to yield.
// Taking it for writing drops the trie's page run indexes.
class CAPABILITY("trie lock") TrieRWLock {
public:
    explicit TrieRWLock(PageRunCache *runs);
    ~TrieRWLock();
    TrieRWLock(const TrieRWLock &) = delete;
    TrieRWLock &operator=(const TrieRWLock &) = delete;
    void lock() ACQUIRE();
    void unlock() RELEASE();
    void lock_shared() ACQUIRE_SHARED();
    void unlock_shared() RELEASE_SHARED();

private:
    pthread_rwlock_t rw_;
    PageRunCache *runs_;
};

constexpr size_t kTrieAdvisedSlots = 8;

struct Trie {
    uint32_t root = 0;  // encoded nextptr; kNewTrieRoot in a new trie
    uint32_t *baseFat = nullptr;
    MemData bases{};  // compact nodes, fixed part 38
    uint32_t baseFatCount = 0;
    uint32_t fatCapacity = 0;  // 0: no trie yet
    int dirFd = -1;
    storage_t flatStore{};  // its dirtyChunks: chunks changed since the last shadow copy
    fd_ptr *directoryFile = nullptr;
    int type = kTermInfoTypeId;
    bool needsShadow = false;
    std::atomic<bool> renamed{false};
    std::atomic<bool> invalid{false};  // a fault or a failed check on the files
    std::atomic<uint32_t> readersWaiting{0};
    // Read-ahead chunks of the flat store advised lately (chunk number + 1 by chunk number modulo
    // the count): a lookup does not advise them again. A hint only, cleared with the files.
    std::atomic<uint64_t> advised[kTrieAdvisedSlots]{};
    KIMutex writerMutex;  // one merge at a time
    PageRunCache pageRuns;
    TrieRWLock dglock{&pageRuns};
};

// ---- Lifecycle ----

// Zeroes the record's persisted and run-time fields when clear is set (locks stay).
void bt_initTrie(Trie *t, bool clear);
// Opens or creates (fatCapacity 0) the three files under prefix. version picks the page-header
// form (63 legacy, else current). shadow opens the shadow files, read-only only.
[[nodiscard]] bool bt_openTrie(Trie *t, int dirFd, const char *prefix, int type, bool readOnly,
                               bool shadow, int32_t version);
// Copies each shadow over its live file (directory, compact directory, arrays).
[[nodiscard]] bool bt_recoverTrie(int dirFd, const char *prefix, const KICancelFlag *stop);
// Writes back the fat nodes in use, the arena and the dirty flat chunks; 0 or an error.
[[nodiscard]] int bt_syncTrie(Trie *t);
// Copies to the shadow files (only when a merge set needsShadow, unless full); 0, 89 when stop
// reads 1 (or -1 in a full copy), else an errno (-1 when none).
[[nodiscard]] int bt_shadowTrie(Trie *t, const char *prefix, bool full, const KICancelFlag *stop);
void bt_closeTrie(Trie *t);
void bt_freeTrie(Trie *t);
void bt_deleteTrie(int dirFd, const char *prefix, bool keepPayloads);
void bt_deleteTrieShadow(int dirFd, const char *prefix);
void bt_changePrefix(Trie *t, const char *oldPrefix, const char *newPrefix, bool moveShadows);
// Exchanges everything but the locks.
void bt_swap_files(Trie *a, Trie *b);
// Clears the read-ahead hints.
void bt_forget_advice(Trie *t);
void dirtyFlatOffsets(Trie *t, const offset_t *offsets, uint32_t count);

// Persisted fields (root, fat count and capacity, the arena's and the flat store's headers) for
// the index head: base-128 varints, then the two allocator headers.
constexpr size_t kTrieHeaderMaxBytes = 15 + kMFHeaderMaxBytes + kStorageHeaderMaxBytes;
void bt_headerStore(Trie *t, uint8_t *&cursor);
[[nodiscard]] bool bt_headerRestore(Trie *t, const uint8_t *&cursor, const uint8_t *end);

// ---- Flat pages ----

struct FlatStorePageEntry {
    uint32_t len;     // suffix bytes
    uint32_t pfxLen;  // bytes shared with the previous entry
    const uint8_t *bytes;
    uint64_t first;
    uint64_t second;
};

struct FlatStorePageIterator {
    int32_t compacted;
    uint64_t first;
    uint64_t second;
    const uint8_t *data;  // byte 8 of the page
    uint64_t pageCursor;
    uint64_t pageEnd;
};
void FlatStorePageIteratorInit(FlatStorePageIterator *it, const uint8_t *page, int32_t version,
                               bool compacted);
// A v2 length or term id of a page entry, most of them one byte.
[[gnu::always_inline]] inline uint32_t flat_entry_u32(const uint8_t *d, size_t *c, size_t end,
                                                      bool *bad) {
    if (*c < end && d[*c] < 0x80) return d[(*c)++];
    return v2_readVInt32(d, c, end, bad);
}

// False at the end, or when an entry runs past pageEnd (a damaged page: see the check texts).
// Inline: a lookup steps over every entry of the pages it reaches.
[[nodiscard, gnu::always_inline]] inline bool FlatStorePageIteratorGetNext(
    FlatStorePageIterator *it, FlatStorePageEntry *entry) {
    if (it->pageCursor >= it->pageEnd) return false;
    bool bad = false;
    size_t c = it->pageCursor;
    const size_t end = it->pageEnd;
    const uint8_t *d = it->data;
    entry->len = flat_entry_u32(d, &c, end, &bad);
    KI_CHECK(__FILE__, !bad && (entry->len > 0 || c == 1),
             "entry->len > 0 || iter->pageCursor == v2_vInt32Size(0)");
    entry->pfxLen = flat_entry_u32(d, &c, end, &bad);
    KI_CHECK(__FILE__, !bad, "iter->pageCursor <= iter->pageEnd");
    if (c + entry->len > end) return false;
    entry->bytes = d + c;
    c += entry->len;
    if (it->compacted) {
        it->first += v2_readVInt64(d, &c, end, &bad);
        const uint64_t delta = v2_readVInt64(d, &c, end, &bad);
        if (delta) it->second += delta;
        entry->first = it->first;
        entry->second = delta ? it->second : 0;
    } else {
        entry->first = flat_entry_u32(d, &c, end, &bad);
        entry->second = 0;
    }
    KI_CHECK(__FILE__, !bad && c <= end, "iter->pageCursor <= iter->pageEnd");
    it->pageCursor = c;
    return true;
}

// Page header accessors by the flat store's version.
uint32_t storePageEnd(int32_t version, const uint8_t *page);
uint32_t storePageDataSize(int32_t version, const uint8_t *page);

// State of one insertion or merge run.
struct bt_merge_state {
    int type = kTermInfoTypeId;
    int err = 0;
    uint64_t first = 0;   // next term id, or the term's postings offset (compacted)
    uint64_t second = 0;  // positions offset (compacted)
    uint32_t cursor = 0;
    nextptr pageOffset{};
    uint32_t cachedPrefixLen = 0;
    uint8_t cachedPrefix[kTrieKeyBuffer] = {};
    uint64_t prevFirst = 0;
    uint64_t prevSecond = 0;
    uint32_t lastLen = 0;
    uint8_t last[kTrieKeyBuffer] = {};
    uint32_t lastCompactBlock = 0;
    ExpandNoSpaceCallback outOfSpace = nullptr;
    void *outOfSpaceContext = nullptr;
};

struct bt_merge_context {
    Trie *trie;
    bt_merge_state ms;
};

uint32_t flatStoreNewBlock(storage_t *store, uint32_t len, offset_t *touched, uint32_t *count);
uint32_t flatStoreNewBlockForCompact(storage_t *store, uint32_t previous, offset_t *touched,
                                     uint32_t *count);
bool appendStringFlat(Trie *t, bt_merge_state *ms, nextptr page, uint32_t n, const uint8_t *s,
                      uint32_t *newNumber, uint64_t first, uint64_t second);
bool mergeEntryFlat(Trie *t, bt_merge_state *ms, const uint8_t *s, uint32_t n, uint64_t info[2],
                    nextptr page, uint32_t startCursor, uint32_t *newNumber);

// ---- Insert, burst, merge ----

uint32_t newbase(Trie *t, uint32_t slots, ExpandNoSpaceCallback cb, void *context);
nextptr burst2(Trie *t, bt_merge_state *ms, nextptr page);
nextptr insertFromBurst(Trie *t, bt_merge_state *ms, const uint8_t *s, uint32_t n, uint64_t first,
                        uint64_t second, nextptr node);
// The flat page holding the term (number 0 when it reaches none); *depth: bytes above the page.
nextptr bt_getOffset(Trie *t, uint32_t n, const uint8_t *term, uint32_t *depth);
nextptr bt_mergeEntry(Trie *t, bt_merge_state *ms, nextptr node, uint64_t info[2], const uint8_t *s,
                      uint32_t n);

void bt_mcontext_init(bt_merge_context *mc, Trie *t, int type, uint64_t firstTermId,
                      ExpandNoSpaceCallback cb, void *context);
// Merges one term (terms of one run in ascending order); its term id (compacted: postings offset),
// 0 on failure. The caller holds the trie's write lock inside a guarded region (bt_guarded).
uint64_t bt_mergeCallback(uint16_t n, const uint8_t *term, bt_merge_context *mc);

// Runs work() with faults on the trie's mappings and failed checks caught; a caught one marks
// the trie invalid and returns kTrieDamaged. An invalid trie returns kTrieDamaged at once.
int bt_guarded_f(Trie *t, int (*work)(void *), void *context);
template <class Work>
int bt_guarded(Trie *t, Work &&work) {
    using W = std::remove_reference_t<Work>;
    return bt_guarded_f(
        t, [](void *w) -> int { return (*static_cast<W *>(w))(); }, &work);
}

// Merges a term update set into the trie, writes its postings and positions and its directories
// into the forward store (may be NULL). 0; 1 when stopped before the terms were merged; -1 when
// stopped later, on a damaged trie or a failed insertion; else the error of the term-id tables or
// of the postings flush. *rangeHint (may be NULL) receives the number of page ranges when large.
[[nodiscard]] int bt_mergeSet(Trie *t, const bit_vector *deleted, PayloadData *postings,
                              PayloadData *positions, ForwardDirectoryStore *store,
                              TermUpdateSet *set, uint32_t *rangeHint, PayloadOutOfSpaceCallback cb,
                              void *context);

// The page-range hint of a merge that grouped its terms into ranges read ahead in spans: the
// range count when there are at least 1025 ranges, or 513 with more than 100 spans; else 0.
uint32_t bt_pageRangeHint(size_t ranges, size_t spans);

// ---- Lookup and walk ----

// Exact lookup under the read lock: 0 with the term info, ENOENT when absent, kTrieDamaged.
[[nodiscard]] int bt_findTerm(Trie *t, const uint8_t *term, uint32_t n, uint64_t *first,
                              uint64_t *second);

typedef void (*DumpCallback)(uint32_t len, const uint8_t *term, uint64_t first, uint64_t second,
                             void *context);
// Every term in ascending byte order under the read lock; a callback stops the walk by setting
// *stop. 0, or kTrieDamaged when the walk ended on a fault or a failed check.
int dumpTrie(Trie *t, bool releaseBehind, KICancelFlag *stop, DumpCallback cb, void *context);
int dumpTrie1(Trie *t, KICancelFlag *stop, DumpCallback cb, void *context);
// Every term that begins with prefix, in ascending order; as dumpTrie.
int bt_findPrefix(Trie *t, const uint8_t *prefix, uint32_t n, KICancelFlag *stop, DumpCallback cb,
                  void *context);

// Process-wide merge statistics.
struct TrieMergeStats {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<uint64_t> terms{0};
    std::atomic<uint64_t> yields{0};
};
extern TrieMergeStats gTrieMergeStats;
