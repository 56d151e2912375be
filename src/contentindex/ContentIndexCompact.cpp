// Compaction of one content index: the old trie is walked twice (new term ids, then the new trie),
// the payloads are rewritten by new term id, the new files are synced and trimmed, then swapped in.
// Lock orders: in the build, the new trie's writer mutex and lock (private to the build), then the
// old trie's read lock taken by its walks; in the swap, the oid lock, the trie's writer mutex and
// lock, then the set lock pair (directory moves take the pair first: see index_lockTrieForMove).
#include "contentindex/ContentIndexCompact.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/KILog.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexInternal.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"
#include "postings/PayloadCompaction.h"

namespace {

constexpr int kMapFaulted = -1;
constexpr uint64_t kCheckWindow = 65536;
constexpr uint64_t kCheckAlign = 4096;

// Every name the build may leave under the temporary prefix, the forward store's excepted.
const char *const kTempNames[] = {
    "indexPostings",      "indexTermIds",         "indexPositions",
    "indexPositionTable", "indexDirectory",       "indexCompactDirectory",
    "indexArrays",        "shadowIndexDirectory", "shadowIndexCompactDirectory",
    "shadowIndexArrays",  kCINewTermIdMapName,    "shadowIndexHead",
    "indexHead"};

// The old files a swap unlinks or moves a new file over.
const char *const kReplacedNames[] = {
    "indexTermIds",          "indexPositionTable", "indexPostings",      "indexPositions",
    "indexDirectory",        "indexCompactDirectory", "indexArrays",     "indexUpdates",
    "directoryStoreFile",    "directoryStoreFile.shadow"};

std::string named(const CICompactBuild *b, const char *name) {
    return std::string(b->tmpPrefix) + name;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps a descriptor of a file about to lose its last name (none when it does not exist), so
// that freeing its blocks waits for that descriptor.
void retire(CICompactBuild *b, int dirFd, const std::string &name) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    try {
        b->retired.push_back(fd);
    } catch (const std::bad_alloc &) {
        (void)close(fd);
    }
}

// Closes still pending on helpers. Never destroyed: a helper may end after static destruction
// began. A child process starts with none (the helpers stay with its parent).
struct Releases {
    std::atomic<uint32_t> pending{0};
    std::atomic<pid_t> owner{0};
};

Releases &releases() {
    static Releases *r = new Releases;
    const pid_t self = getpid();
    if (r->owner.load(std::memory_order_relaxed) != self) {
        r->pending.store(0);
        r->owner.store(self, std::memory_order_relaxed);
    }
    return *r;
}

void close_all(const std::vector<int> &fds) {
    for (int fd : fds) (void)close(fd);
}

void release_later(std::vector<int> *fds) {
    if (fds->empty()) return;
    auto *owned = new (std::nothrow) std::vector<int>();
    if (!owned) {
        close_all(*fds);
        fds->clear();
        return;
    }
    owned->swap(*fds);
    Releases &r = releases();
    r.pending.fetch_add(1);
    const auto done = [&r] {
        r.pending.fetch_sub(1);
        r.pending.notify_all();
    };
    try {
        std::thread([owned, done] {
            close_all(*owned);
            delete owned;
            done();
        }).detach();
    } catch (const std::exception &) {
        close_all(*owned);
        delete owned;
        done();
    }
}

uint32_t *map_ids(CICompactBuild *b) {
    return static_cast<uint32_t *>(storageResolvePtr(&b->map.storage, 0, uint64_t(b->count) * 4));
}

// The index's closing request, as a flag or as the index's own word.
bool closing_requested(const CICompactSource *src) {
    return ki_canceled(src->closing) || (src->closingWord && src->closingWord->load() != 0);
}

bool stop_requested(const CICompactSource *src, const CICompactCallbacks *cb) {
    return closing_requested(src) || (cb && cb->cancel && cb->cancel(cb->context));
}

bool open_new_payload(CICompactBuild *b, PayloadData *pd, const char *data, const char *table) {
    _initPayload(pd, true);
    fd_ptr *df = fd_create(b->dirFd, named(b, data).c_str(), O_RDWR | O_CREAT | O_TRUNC);
    fd_ptr *tf = fd_create(b->dirFd, named(b, table).c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!df || !tf) {
        kiLogError(LOG_CI, "open err: %d, %s", errno, named(b, df ? table : data).c_str());
        fd_release(df);
        fd_release(tf);
        return false;
    }
    return initPayload(pd, df, tf, false, false, 95);
}

// ---- New term ids ----

// Hands out the next new id to an old one; false (logged) for an id outside the map or one met
// twice.
bool assign_new_id(CICompactBuild *b, uint32_t *ids, uint64_t termId, const char *check) {
    if (termId == 0 || termId >= b->count) {
        kiLogError(LOG_CI, "internal error: position && position < inMap->count (%llu)",
                   (unsigned long long)termId);
        return false;
    }
    if (ids[termId] != 0) {
        kiLogError(LOG_CI, "internal error: %s duplicate term id (%d)", check, int(termId));
        return false;
    }
    ids[termId] = ++b->assigned;
    return true;
}

struct ReorderContext {
    CICompactBuild *b;
    uint32_t *ids;
    const CICompactSource *src;
    KICancelFlag stop;
    bool failed = false;
};

void reorderTermIdCallback(uint32_t, const uint8_t *, uint64_t first, uint64_t, void *context) {
    auto *ctx = static_cast<ReorderContext *>(context);
    if (closing_requested(ctx->src)) {
        ctx->stop.set();
        return;
    }
    if (!assign_new_id(ctx->b, ctx->ids, first, "0 == uint32_map_get(ctx->newTermIds, termId)")) {
        ctx->failed = true;
        ctx->stop.set();
    }
}

bool reorder_directory_block(void *context, uint32_t, const uint64_t *, uint64_t posting) {
    auto *ctx = static_cast<ReorderContext *>(context);
    if (posting == 0) return false;
    if (!assign_new_id(ctx->b, ctx->ids, posting,
                       "0 == uint32_map_get(ctx->newTermIds, (uint32_t)termId)")) {
        ctx->failed = true;
        return true;
    }
    return closing_requested(ctx->src);
}

int new_term_ids(CICompactBuild *b, const CICompactSource *src, bool *corruption) {
    const double start = now_seconds();
    ReorderContext ctx{b, map_ids(b), src, {}};
    *corruption = true;
    int rc = dumpTrie(src->trie, false, &ctx.stop, reorderTermIdCallback, &ctx);
    if (rc == 0 && !ctx.failed && src->forwardStore && !closing_requested(src))
        rc = dumpDirectoryStore(src->forwardStore, true, reorder_directory_block, &ctx);
    if (rc != 0 || ctx.failed) return rc ? rc : -1;
    *corruption = false;
    kiLogInfo(LOG_CI, "computer new term ids time (%f)", now_seconds() - start);
    return 0;
}

// ---- Position check ----

// The first v2 VInt32 of each term's new positions record must not be 0.
int check_positions(CICompactBuild *b, const uint32_t *ids, bool *corruption) {
    std::vector<uint8_t> window(kCheckWindow);
    uint64_t windowStart = 0, windowEnd = 0;
    for (uint32_t t = 1; t <= b->assigned; ++t) {
        uint64_t offset = 0;
        if (!termIdStoreGetOffset(&b->positions.termIds, t, &offset)) return -1;
        if (offset == 0) continue;
        if (offset < windowStart || offset + 10 > windowEnd) {
            windowStart = offset & ~(kCheckAlign - 1);
            const ssize_t got =
                fd_pread(b->positions.file, window.data(), kCheckWindow, off_t(windowStart));
            if (got < 0) return errno ? errno : -1;
            windowEnd = windowStart + uint64_t(got);
            if (offset >= windowEnd) {
                kiLogError(LOG_CI, "missing positions for term %d (past the file)", int(t));
                *corruption = true;
                return -1;
            }
        }
        size_t at = size_t(offset - windowStart);
        bool malformed = false;
        const uint32_t first =
            v2_readVInt32(window.data(), &at, size_t(windowEnd - windowStart), &malformed);
        if (first == 0 || malformed) {
            uint32_t old = 0;
            for (uint32_t i = 1; i < b->count; ++i)
                if (ids[i] == t) old = i;
            *corruption = true;
            kiLogError(LOG_CI, "internal error: missing positions for term %d (%d)", int(t),
                       int(old));
            return -1;
        }
    }
    return 0;
}

// ---- New trie ----

// Terms wait in a batch that is inserted under one guarded region of the new trie.
constexpr size_t kInsertBatch = 256;
// The new trie's node store is handed to the device in steps of this many bytes as it grows, so
// that its sync after the build finds little left to write.
constexpr uint64_t kTrieWritebackStep = 8 << 20;

struct PendingTerm {
    uint32_t at;  // into the batch's bytes
    uint16_t n;
    uint64_t posting;
    uint64_t position;
};

// How far a new payload's term-id table is filled while its compaction runs beside the trie's
// build: records up to filled are final; ended (then failed) once the compaction returned.
struct TableFill {
    std::atomic<uint32_t> filled{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};

    void end(int rc) {
        failed.store(rc != 0, std::memory_order_relaxed);
        ended.store(true, std::memory_order_release);
    }
    // Waits until the record of id is final; false when the compaction failed first.
    bool await(uint32_t id) const {
        for (unsigned spins = 0;; ++spins) {
            if (filled.load(std::memory_order_acquire) >= id) return true;
            if (ended.load(std::memory_order_acquire))
                return !failed.load(std::memory_order_relaxed);
            if (spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
};

struct CompactTermsContext {
    CICompactBuild *b;
    const uint32_t *ids;
    const CICompactSource *src;
    bt_merge_context *mc;
    const TableFill *postingsFill;   // none when the table is complete
    const TableFill *positionsFill;  // likewise
    KICancelFlag stop;
    bool failed = false;
    bool corrupt = false;
    uint64_t writtenBack = 0;  // of the new trie's node store
    std::vector<PendingTerm> pending{};
    std::vector<uint8_t> bytes{};
};

// Inserts the batch in order; a failed insert ends the build as it would have alone.
void insert_pending(CompactTermsContext *ctx) {
    if (ctx->pending.empty() || ctx->failed) return;
    CICompactBuild *b = ctx->b;
    bt_merge_context *mc = ctx->mc;
    // Set inside the region, so that a caught fault leaves it as far as the inserts went.
    uint64_t got = 1;
    const int rc = bt_guarded(&b->trie, [&] {
        for (const PendingTerm &p : ctx->pending) {
            mc->ms.first = p.posting;
            mc->ms.second = p.position;
            got = bt_mergeCallback(p.n, ctx->bytes.data() + p.at, mc);
            if (got == 0 || mc->ms.err != 0) break;
            ++b->inserted;
        }
        return 0;
    });
    ctx->pending.clear();
    ctx->bytes.clear();
    if (rc != 0 || got == 0 || mc->ms.err != 0) {
        kiLogError(LOG_CI, "insert of a term failed: %d", rc ? rc : mc->ms.err);
        ctx->failed = true;
        ctx->stop.set();
        return;
    }
    const storage_t &nodes = b->trie.flatStore;
    if (nodes.file && nodes._freeRegion - ctx->writtenBack >= kTrieWritebackStep) {
        fd_start_writeback_range(nodes.file, off_t(ctx->writtenBack),
                                 off_t(nodes._freeRegion - ctx->writtenBack));
        ctx->writtenBack = nodes._freeRegion;
    }
}

void compactTermsCallback(uint32_t n, const uint8_t *term, uint64_t first, uint64_t,
                          void *context) {
    auto *ctx = static_cast<CompactTermsContext *>(context);
    CICompactBuild *b = ctx->b;
    if (ctx->failed) return;
    if (closing_requested(ctx->src)) {
        ctx->stop.set();
        return;
    }
    const uint32_t newId = first > 0 && first < b->count ? ctx->ids[first] : 0;
    const bool positions = !ctx->src->allDeleted;
    if (newId != 0 && ((ctx->postingsFill && !ctx->postingsFill->await(newId)) ||
                       (positions && ctx->positionsFill && !ctx->positionsFill->await(newId)))) {
        // The payload's failure is the build's; the trie stops without a word.
        ctx->failed = true;
        ctx->stop.set();
        return;
    }
    uint64_t posting = 0, position = 0;
    if (newId == 0 || !termIdStoreGetOffset(&b->postings.termIds, newId, &posting) ||
        (positions && !termIdStoreGetOffset(&b->positions.termIds, newId, &position))) {
        insert_pending(ctx);
        kiLogError(LOG_CI, "internal error: position && position < inMap->count (%llu)",
                   (unsigned long long)first);
        ctx->failed = ctx->corrupt = true;
        ctx->stop.set();
        return;
    }
    if (!ci_term_keeps_positions(term, n)) position = 0;
    if (posting == 0) {
        insert_pending(ctx);
        kiLogError(LOG_CI, "internal error: no posting for term (%s %s)",
                   ctx->src->creatorOSVersion ? ctx->src->creatorOSVersion : "",
                   ctx->src->creatorBuild ? ctx->src->creatorBuild : "");
        ctx->failed = ctx->corrupt = true;
        ctx->stop.set();
        return;
    }
    ctx->pending.push_back({uint32_t(ctx->bytes.size()), uint16_t(n), posting, position});
    ctx->bytes.insert(ctx->bytes.end(), term, term + n);
    if (ctx->pending.size() == kInsertBatch) insert_pending(ctx);
}

// The tables are read as far as their fills tell (a fill of none: the table is complete).
int compact_trie(CICompactBuild *b, const CICompactSource *src, const uint32_t *ids,
                 const TableFill *postingsFill, const TableFill *positionsFill, bool *corruption) {
    auto *mc = new (std::nothrow) bt_merge_context;
    if (!mc) return ENOMEM;
    bt_mcontext_init(mc, &b->trie, kTermInfoTypeCompact, 1, nullptr, nullptr);
    CompactTermsContext ctx{b, ids, src, mc, postingsFill, positionsFill, {}};
    int rc;
    try {
        ctx.pending.reserve(kInsertBatch);
        ctx.bytes.reserve(kInsertBatch * 32);
    } catch (const std::bad_alloc &) {
        delete mc;
        return ENOMEM;
    }
    {
        KIMutexLock writer(b->trie.writerMutex);
        b->trie.dglock.lock();
        rc = dumpTrie1(src->trie, &ctx.stop, compactTermsCallback, &ctx);
        if (rc == 0 && !closing_requested(src)) insert_pending(&ctx);
        b->trie.dglock.unlock();
    }
    delete mc;
    if (ctx.corrupt) *corruption = true;
    if (rc != 0) return rc;
    if (ctx.failed) return -1;
    return closing_requested(src) ? kCICanceled : 0;
}

// ---- Finishing ----

int finish_payload(PayloadData *pd) {
    if (pd->payloadSize == pd->payloadBaseSize && pd->payloadIndex == pd->payloadSize)
        pd->payloadIndex = pd->payloadSize = pd->payloadLimit;
    if (fd_truncate(pd->file, off_t(pd->payloadSize)) != 0) return errno ? errno : -1;
    return fd_sync(pd->file, true) == 0 ? 0 : (errno ? errno : -1);
}

// The table's file goes; its count and capacity stay as the head's record of the new term count
// (record 0 included), which a compacted index keeps for its size estimate.
void discard_table(CICompactBuild *b, PayloadData *pd, const char *table) {
    termIdStoreDestroy(&pd->termIds);
    _termIDStoreInit(&pd->termIds, true);
    pd->termIds.termIdCount = pd->termIds.termIdSize = b->assigned + 1;
    pd->termIds.store._freeRegion = pd->termIds.store._size = uint64_t(b->assigned + 1) * 8;
    (void)unlinkat(b->dirFd, named(b, table).c_str(), 0);
}

int finish_files(CICompactBuild *b) {
    for (const char *table : {"indexTermIds", "indexPositionTable"})
        retire(b, b->dirFd, named(b, table));
    discard_table(b, &b->postings, "indexTermIds");
    discard_table(b, &b->positions, "indexPositionTable");
    if (int rc = storageSync(&b->trie.flatStore, true, true)) return rc;
    if (int rc = bt_syncTrie(&b->trie)) return rc;
    for (PayloadData *pd : {&b->postings, &b->positions})
        if (int rc = finish_payload(pd)) return rc;
    Trie &t = b->trie;
    if (fd_truncate(t.flatStore.file, off_t(t.flatStore._freeRegion)) != 0 ||
        fd_truncate(t.bases.fdPtr, off_t(t.bases.freeRegion)) != 0 ||
        fd_truncate(t.directoryFile, off_t((uint64_t(t.baseFatCount) + 1) * kFatNodeBytes)) != 0)
        return errno ? errno : -1;
    return 0;
}

// Runs work under the guards of the map's mapping and of failed checks, as a helper thread of the
// build must: a fault or a failed check ends only work, with kMapFaulted.
template <class Work>
int map_guarded(CICompactBuild *b, const Work &work) {
    return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kMapFaulted, [&] {
        return ci_guarded_call(sStorageExceptionCallbacks, &b->map.storage, kMapFaulted, work, 0,
                               -1, true);
    });
}

int build_files(CICompactBuild *b, const CICompactSource *src, const CICompactCallbacks *callbacks,
                int spareDirFd, bool *corruption) {
    if (int rc = new_term_ids(b, src, corruption)) return rc;
    if (stop_requested(src, callbacks)) return kCICanceled;

    const uint32_t *ids = map_ids(b);
    const TermIdMap map{ids, b->count, &sStorageExceptionCallbacks, &b->map.storage};
    // The two payloads share nothing but the map and the deleted set, which both only read: the
    // postings are compacted on one helper thread, the positions (then their check) on another.
    // The new trie needs only the tables' offsets, which the merges set in increasing new term
    // id, the order of the trie's walk: it is built here meanwhile, each term once both its
    // records are final. Each helper runs under the guards of the map's mapping and of failed
    // checks, so that a fault in either ends it there and never leaves the other thread behind.
    TableFill postingsFill, positionsFill;
    int postingsRc = 0, positionsRc = 0, checkRc = 0;
    int forwardRc = kCICanceled;  // until the forward store is compacted
    bool checkCorrupt = false, trieCorrupt = false;
    const auto compact = [&](PayloadData *out, int kind, PayloadData *old, TableFill *fill) {
        const int rc = map_guarded(b, [&] {
            const int r = CICompactPayloads(out, kind, src->deleted, &map, old, b->tmpPrefix,
                                            spareDirFd, src->closing, &fill->filled);
            // Its sync after the trie's build then finds little left to write.
            if (r == 0) fd_start_writeback(out->file);
            return r;
        });
        fill->end(rc);
        return rc;
    };
    // The forward store needs only the map and the complete new postings table: it follows the
    // postings on their helper.
    const auto postings = [&] {
        postingsRc = compact(&b->postings, kCompactPostings, src->postings, &postingsFill);
        if (postingsRc == 0 && src->forwardStore && !stop_requested(src, callbacks))
            forwardRc = map_guarded(b, [&] {
                DirectoryStoreProgress progress{nullptr, nullptr};
                return compactForwardDirectoryStore(src->forwardStore, b->forwardStore, &b->map,
                                                    &b->postings.termIds.store, src->closing,
                                                    &progress);
            });
    };
    const auto positions = [&] {
        positionsRc = compact(&b->positions, kCompactPositions, src->positions, &positionsFill);
        if (positionsRc == 0 && !stop_requested(src, callbacks))
            checkRc = map_guarded(b, [&] { return check_positions(b, ids, &checkCorrupt); });
    };
    const auto launch = [](std::thread *t, const auto &work) {
        try {
            *t = std::thread(work);
        } catch (const std::exception &) {
            // Without the thread its work runs here, before the trie's build.
        }
        return t->joinable();
    };
    std::thread helpers[2];
    int rc = 0;
    const double start = now_seconds();
    {
        // Joined before a caught fault unwinds this frame, which the helpers use.
        const CICleanUpScope joinHelpers(
            [](void *h) {
                for (std::thread *t = static_cast<std::thread *>(h), *e = t + 2; t != e; ++t)
                    if (t->joinable()) t->join();
            },
            helpers);
        if (!launch(&helpers[0], postings)) postings();
        if (src->allDeleted)
            positionsFill.end(0);
        else if (!launch(&helpers[1], positions))
            positions();
        rc = compact_trie(b, src, ids, &postingsFill, &positionsFill, &trieCorrupt);
    }
    if (rc == 0) fd_start_writeback(b->trie.flatStore.file);
    *corruption = true;
    if (postingsRc != 0) {
        if (postingsRc != kCICanceled) kiLogError(LOG_CI, "Failed compacting postings");
        return postingsRc;
    }
    *corruption = false;
    if (stop_requested(src, callbacks)) return kCICanceled;
    if (!src->allDeleted) {
        *corruption = true;
        if (positionsRc != 0) {
            if (positionsRc != kCICanceled) kiLogError(LOG_CI, "Failed compacting positions");
            return positionsRc;
        }
        *corruption = false;
        if (stop_requested(src, callbacks)) return kCICanceled;
    }
    if (checkRc != 0) {
        *corruption = checkCorrupt;
        return checkRc;
    }
    if (trieCorrupt) *corruption = true;
    if (rc) return rc;
    if (src->forwardStore && forwardRc != 0) return forwardRc;
    if (stop_requested(src, callbacks)) return kCICanceled;
    if (b->inserted > b->count - 1) {
        *corruption = true;
        kiLogError(LOG_CI, "internal error: inconsistent term counts (%d %d)", int(b->inserted),
                   int(b->count - 1));
        return -1;
    }
    kiLogInfo(LOG_CI, "compact_trie time (%f)", now_seconds() - start);
    return finish_files(b);
}

}  // namespace

bool ci_term_field_id(const uint8_t *s, uint32_t n, uint32_t *field) {
    if (n < 2) return false;
    uint32_t at;
    if (s[0] <= 3) {
        at = 1;
    } else {
        if (s[n - 1] & 0x80) return false;
        const bool marker = n >= 3 && s[n - 2] == 0x01 && s[n - 1] == 0x03;
        const int64_t low = n >= 6 ? int64_t(n) - 6 : 1;
        int64_t p = int64_t(n) - (marker ? 3 : 2);
        if (p < low) return false;
        while (p > low && (s[p] & 0x80)) --p;
        if (s[p] != 0x01) return false;
        at = uint32_t(p) + 1;
    }
    uint32_t value = 0;
    for (uint32_t shift = 0; at < n && shift < 35; shift += 7, ++at) {
        value |= uint32_t(s[at] & 0x7F) << shift;
        if (!(s[at] & 0x80)) {
            *field = value;
            return true;
        }
    }
    return false;
}

bool ci_term_keeps_positions(const uint8_t *term, uint32_t n) {
    uint32_t field = 0;
    return !ci_term_field_id(term, n, &field) || field == 0;
}

uint64_t ci_new_term_id_map_size(uint32_t count) {
    uint64_t size = kCINewTermIdMapInitial;
    while (size < 2 * uint64_t(count) && size < kCINewTermIdMapLimit) size *= 2;
    // The mapping must still hold every entry (4 bytes each), past the limit too.
    while (size < uint64_t(count) * 4) size *= 2;
    return size;
}

int ci_compact_build_open(CICompactBuild *b, int dirFd, const char *prefix,
                          const CICompactSource *src) {
    b->dirFd = dirFd;
    if (snprintf(b->tmpPrefix, sizeof b->tmpPrefix, "tmp.%scmpt.", prefix) >=
        int(sizeof b->tmpPrefix))
        return ENAMETOOLONG;
    b->count = src->postings->termIds.termIdCount;
    _initPayload(&b->postings, true);
    _initPayload(&b->positions, true);
    bt_initTrie(&b->trie, true);
    b->opened = true;
    if (!open_new_payload(b, &b->postings, "indexPostings", "indexTermIds") ||
        !open_new_payload(b, &b->positions, "indexPositions", "indexPositionTable"))
        return -1;
    if (!bt_openTrie(&b->trie, dirFd, b->tmpPrefix, kTermInfoTypeCompact, false, false, 95))
        return -1;
    if (src->forwardStore && !(b->forwardStore = createForwardStore(dirFd, b->tmpPrefix)))
        return -1;
    fd_ptr *mapFile =
        fd_create(dirFd, named(b, kCINewTermIdMapName).c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!mapFile) {
        kiLogError(LOG_CI, "open err: %d, %s", errno, named(b, kCINewTermIdMapName).c_str());
        return errno ? errno : -1;
    }
    if (!uint32_map_init(&b->map, mapFile, b->count, ci_new_term_id_map_size(b->count))) return -1;
    if (int rc = termIdStoreAllocBulk(&b->postings.termIds, b->count)) return rc;
    return termIdStoreAllocBulk(&b->positions.termIds, b->count);
}

int ci_compact_build_files(CICompactBuild *b, const CICompactSource *src,
                           const CICompactCallbacks *callbacks, int spareDirFd, bool *corruption) {
    *corruption = false;
    if (!b->opened || !b->map.storage._window1.memory) return -1;
    // Faults on the map's mapping end the build here; the trie walks and the payload compaction
    // guard their own files.
    const int rc = ci_guarded_call(
        sStorageExceptionCallbacks, &b->map.storage, kMapFaulted,
        [&] { return build_files(b, src, callbacks, spareDirFd, corruption); }, 0, -1, true);
    return rc;
}

void ci_compact_build_discard(CICompactBuild *b, bool kept) {
    if (b->dirFd >= 0 && b->tmpPrefix[0])
        for (const char *name : kTempNames) retire(b, b->dirFd, named(b, name));
    if (b->opened) {
        if (!kept) {
            for (PayloadData *pd : {&b->postings, &b->positions})
                if (pd->file) (void)fd_truncate(pd->file, 0);
            if (b->forwardStore) (void)truncateDirectoryStore(b->forwardStore);
        }
        uint32_map_destroy(&b->map);
        freePayload(&b->postings);
        freePayload(&b->positions);
        bt_freeTrie(&b->trie);
        if (b->forwardStore) freeForwardDirectoryStore(b->forwardStore);
        b->forwardStore = nullptr;
        b->opened = false;
    }
    int saved = -1;
    if (b->dirFd >= 0 && b->tmpPrefix[0]) {
        for (const char *name : kTempNames) (void)unlinkat(b->dirFd, named(b, name).c_str(), 0);
        if (setDir(b->dirFd, &saved)) {
            (void)unlinkDirectoryStore(b->tmpPrefix);
            (void)unlinkDirectoryStoreShadow(b->tmpPrefix);
            resetDir(saved);
        }
    }
    release_later(&b->retired);
}

CICompactBuild::~CICompactBuild() { close_all(retired); }

void ci_compact_await_releases() {
    Releases &r = releases();
    for (uint32_t n; (n = r.pending.load()) != 0;) r.pending.wait(n);
}

// ---- Compaction of a content index ----

std::atomic<long> gCompactSwapExitAtStep{0};

namespace {

void swap_step(long step) {
    if (gCompactSwapExitAtStep.load(std::memory_order_relaxed) == step) _exit(78);
}

// The index's closing request as a flag the build polls.
uint64_t used_bytes(const PayloadData *pd) {
    return pd->payloadSize - (pd->payloadIndex - pd->payloadLimit);
}

int write_head_file(ContentIndex *index, const std::string &name, const uint8_t *page, bool noCache,
                    fd_ptr **kept) {
    fd_ptr *f = fd_create(index->dirFd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    if (!f) {
        const int err = errno ? errno : -1;
        kiLogError(LOG_CI, "open err: %d, %s", err, name.c_str());
        return err;
    }
    if (noCache) (void)fd_no_cache(f, true);
    const ssize_t n = fd_pwrite(f, page, kCIHeadSize, 0);
    int err = n == ssize_t(kCIHeadSize) ? 0 : (n < 0 && errno ? errno : -1);
    if (err) kiLogError(LOG_CI, "pwrite err: %d", err);
    if (!err && fd_sync(f, true) != 0) err = errno ? errno : -1;
    if (err || !kept) {
        fd_release(f);
        return err;
    }
    *kept = f;
    return 0;
}

void call(void (*callback)(void *), void *context) {
    if (callback) callback(context);
}

// Steps of the swap with every lock held; 0 or the first error (the index is as it was unless the
// head was already replaced).
int swap_in(ContentIndex *index, CICompactBuild *b, bool allDeleted) {
    const uint32_t newFlags =
        index->flags | kIndexFlagCompact | (allDeleted ? uint32_t(kIndexFlagEmpty) : 0u);
    // The new head: the object with the new records, compacted and shadowed.
    uint8_t page[kCIHeadSize];
    {
        bt_swap_files(&index->trie, &b->trie);
        PayloadDataSwapFiles(&index->postings, &b->postings);
        PayloadDataSwapFiles(&index->positions, &b->positions);
        const uint32_t flags = index->flags, state = index->shutdownState;
        // Readers test the flags beside a compaction: stored whole.
        __atomic_store_n(&index->flags, newFlags, __ATOMIC_RELEASE);
        index->shutdownState = kIndexShutDownStateShadowed;
        uint8_t *cursor = page;
        indexStoreToBuffer(index, cursor);
        __atomic_store_n(&index->flags, flags, __ATOMIC_RELEASE);
        index->shutdownState = state;
        bt_swap_files(&index->trie, &b->trie);
        PayloadDataSwapFiles(&index->postings, &b->postings);
        PayloadDataSwapFiles(&index->positions, &b->positions);
    }
    if (int err = write_head_file(index, named(b, "shadowIndexHead"), page, false, nullptr))
        return err;
    swap_step(1);
    fd_ptr *head = nullptr;
    if (int err = write_head_file(index, named(b, "indexHead"), page, true, &head)) return err;
    if (fd_rename(head, index_fileName(index->prefix, "indexHead").c_str()) != 0) {
        const int err = errno ? errno : -1;
        fd_release(head);
        return err;
    }
    fd_release(index->headFile);
    index->headFile = head;
    swap_step(2);

    // Retire the old files. Each old file below loses its last name: a descriptor kept past the
    // swap leaves the freeing of its blocks to the helper that closes it.
    for (const char *name : kReplacedNames)
        retire(b, index->dirFd, index_fileName(index->prefix, name));
    if (index->idsFile && !index->openedReadOnly) {
        (void)fd_truncate(index->idsFile, off_t(uint64_t(index->payloadCount) * 8));
        fd_make_readonly(index->idsFile);
    }
    if (index->trie.bases.fdPtr) fd_make_readonly(index->trie.bases.fdPtr);
    for (PayloadData *pd : {&index->postings, &index->positions})
        if (pd->file) fd_make_readonly(pd->file);
    for (const char *table : {"indexTermIds", "indexPositionTable"})
        (void)unlinkat(index->dirFd, index_fileName(index->prefix, table).c_str(), 0);
    termIdStoreClose(&index->postings.termIds);
    termIdStoreClose(&index->positions.termIds);
    if (index->trie.flatStore.file) fd_make_readonly(index->trie.flatStore.file);

    // Move the new files in.
    (void)fd_rename(b->postings.file, index_fileName(index->prefix, "indexPostings").c_str());
    (void)fd_rename(b->positions.file, index_fileName(index->prefix, "indexPositions").c_str());
    swap_step(4);
    PayloadDataSwapFiles(&index->postings, &b->postings);
    PayloadDataSwapFiles(&index->positions, &b->positions);
    bt_changePrefix(&b->trie, b->tmpPrefix, index->prefix, false);
    bt_swap_files(&index->trie, &b->trie);
    index->trie.renamed = true;
    (void)unlinkat(index->dirFd, index_fileName(index->prefix, "indexUpdates").c_str(), 0);
    (void)renameat(index->dirFd, named(b, "shadowIndexHead").c_str(), index->dirFd,
                   index_fileName(index->prefix, "shadowIndexHead").c_str());
    if (index->forwardStore && b->forwardStore) {
        int err = shadowForwardStore(b->forwardStore, true, nullptr);
        if (err == 0) err = subvertForwardDirectoryStore(index->forwardStore, b->forwardStore);
        if (err != 0) {
            kiLogError(LOG_CI, "forward store swap err: %d", err);
            return err;
        }
        index->forwardStore = b->forwardStore;
        b->forwardStore = nullptr;
    }
    swap_step(3);
    __atomic_store_n(&index->flags, newFlags, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

bool preflight_compact(ContentIndex *index, int dirFd) {
    ci_compact_await_releases();
    const uint64_t needed = index_calculate_size(index, false) - index->postings.payloadSize -
                            index->positions.payloadSize + 2 * used_bytes(&index->postings) +
                            2 * used_bytes(&index->positions);
    struct statfs st {};
    if (fstatfs(dirFd, &st) != 0) {
        kiLogError(LOG_CI, "fstatfs(%d) err:%d", dirFd, errno);
        return false;
    }
    const uint64_t avail = uint64_t(st.f_bsize) * uint64_t(st.f_bavail);
    if (needed <= avail) return true;
    if (dirFd == index->dirFd)
        kiLogError(LOG_CI,
                   "not enought space to compact index - needed: %lld, avail: %lld, device: %lld",
                   (long long)needed, (long long)avail,
                   (long long)(uint64_t(st.f_bsize) * uint64_t(st.f_blocks)));
    return false;
}

int index_compact(ContentIndex *index, CICompactCallbacks callbacks, int spareDirFd,
                  bool *corruption) {
    *corruption = false;
    if (index->closing.load() || (callbacks.cancel && callbacks.cancel(callbacks.context)))
        return -1;
    if (!_CIValidIndex(index) || !index->valid) {
        kiLogError(LOG_CI, "invalid index: %s", index->prefix);
        return -1;
    }
    if (index->flags & kIndexFlagCompact) {
        kiLogError(LOG_CI, "index alreay compact: %s", index->prefix);
        return 0;
    }
    if (!(index->flags & kIndexFlagFrozen)) {
        kiLogError(LOG_CI, "cant compact writable index: %s", index->prefix);
        return -1;
    }
    const int spare = spareDirFd >= 0 && preflight_compact(index, spareDirFd) ? spareDirFd : -1;
    if (!preflight_compact(index, index->dirFd)) return -1;

    const double start = now_seconds();
    KICancelFlag closing;
    if (index->closing.load()) closing.set();
    bit_vector *deleted = nullptr;
    bool allDeleted = false;
    if (_CIHasDocIDPositions(index)) {
        const uint32_t count = indexCopyDeleteDocIds(index, true, &deleted);
        allDeleted = uint64_t(count) + 1 == index->payloadCount;
    }
    CICompactSource src{
        &index->trie, &index->postings, &index->positions,       index->forwardStore,
        deleted,      allDeleted,       index->creatorOSVersion, index->creatorBuild,
        &closing,     &index->closing};
    CICompactBuild b;
    int rc = ci_compact_build_open(&b, index->dirFd, index->prefix, &src);
    IndexFdInfo *pinned = nullptr;
    if (rc == 0) {
        call(callbacks.first, callbacks.context);
        pinned = IndexFdInfoCreate(index, true);
        call(callbacks.second, callbacks.context);
        if (!pinned) rc = -1;
    }
    if (rc == 0) rc = ci_compact_build_files(&b, &src, &callbacks, spare, corruption);
    if (rc == 0 && index->closing.load()) rc = -1;
    // The pins keep the old descriptors open while the build reads them; the swap releases some
    // of those files, so they go first.
    IndexFdInfoDispose(pinned);
    bool swapped = false;
    if (rc == 0) {
        call(callbacks.first, callbacks.context);
        index->compactionSwap.store(true);
        index->oidLock.lock();
        index->trie.writerMutex.lock();
        index->trie.dglock.lock();
        _CISetLockWrite(index);
        index->trie.renamed = true;
        rc = swap_in(index, &b, allDeleted);
        swapped = rc == 0;
        if (!swapped) index->trie.renamed = false;
        call(callbacks.second, callbacks.context);
        index->trie.dglock.unlock();
        index->trie.writerMutex.unlock();
        index->oidLock.unlock();
        _CISetLockUnlock(index);
        index->compactionSwap.store(false);
    }
    if (swapped) fd_close_inactive(index->dirFd, index->prefix);
    ci_compact_build_discard(&b, swapped);
    if (deleted) {
        bit_vector_free(deleted);
        delete deleted;
    }
    if (rc == kCICanceled) rc = -1;
    kiLogInfo(LOG_CI, "index_compact time (%f) - %d", now_seconds() - start, rc);
    index_DeleteIndex(nullptr, index->dirFd, b.tmpPrefix, false, false);
    return rc;
}

bool index_compactionSwapping(const ContentIndex *index) { return index->compactionSwap.load(); }

namespace {

// The new files of a swap, in the order they move in (the trie's, then the forward store, then
// the shadow head, which a completed swap leaves last).
const char *const kSwapMoves[] = {"indexPostings",
                                  "indexPositions",
                                  "indexDirectory",
                                  "indexCompactDirectory",
                                  "indexArrays",
                                  "directoryStoreFile",
                                  "directoryStoreFile.shadow",
                                  "shadowIndexHead"};

bool exists_at(int dirFd, const std::string &name) {
    return faccessat(dirFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

int index_finishCompactionSwap(int dirFd, const char *prefix) {
    char tmp[kCIPrefixMax + 16];
    if (snprintf(tmp, sizeof tmp, "tmp.%scmpt.", prefix) >= int(sizeof tmp)) return ENAMETOOLONG;
    const auto from = [&](const char *name) { return std::string(tmp) + name; };
    bool pending = false;
    for (const char *name : kSwapMoves) pending = pending || exists_at(dirFd, from(name));
    if (!pending) {
        // A swap that completed may still have left the build's own files.
        for (const char *name : {kCINewTermIdMapName, "indexHead"})
            (void)unlinkat(dirFd, from(name).c_str(), 0);
        return 0;
    }
    kiLogError(LOG_CI, "finishing the interrupted compaction swap of %s", prefix);
    // The compacted index has no term-id tables and no live set; these go before any new file
    // comes in, so that a crash in between leaves nothing of the old layout beside the new.
    for (const char *gone : {"indexTermIds", "indexPositionTable", "indexUpdates"}) {
        if (unlinkat(dirFd, index_fileName(prefix, gone).c_str(), 0) != 0 && errno != ENOENT)
            return errno;
    }
    // The old store's shadow must not outlive the old store.
    const bool storeWithoutShadow = exists_at(dirFd, from("directoryStoreFile")) &&
                                    !exists_at(dirFd, from("directoryStoreFile.shadow"));
    for (const char *name : kSwapMoves) {
        const std::string source = from(name);
        if (!exists_at(dirFd, source)) continue;
        if (renameat(dirFd, source.c_str(), dirFd, index_fileName(prefix, name).c_str()) != 0) {
            const int err = errno ? errno : -1;
            kiLogError(LOG_CI, "rename err: %d, %s", err, source.c_str());
            return err;
        }
    }
    // A store moved in without its shadow: the frozen store is its own shadow.
    const std::string store = index_fileName(prefix, "directoryStoreFile");
    const std::string storeShadow = index_fileName(prefix, "directoryStoreFile.shadow");
    if (storeWithoutShadow) {
        if (unlinkat(dirFd, storeShadow.c_str(), 0) != 0 && errno != ENOENT) return errno;
        if (!copyFile(dirFd, store.c_str(), dirFd, storeShadow.c_str(), nullptr))
            return errno ? errno : -1;
    }
    if (fsync(dirFd) != 0) return errno ? errno : -1;
    // What is left under the temporary prefix belongs to the build only.
    index_DeleteIndex(nullptr, dirFd, tmp, false, false);
    (void)unlinkat(dirFd, from(kCINewTermIdMapName).c_str(), 0);
    (void)unlinkat(dirFd, from("indexHead").c_str(), 0);
    return 0;
}

// Only the writer mutex is tried: whoever holds it keeps the swap from the trie's lock, so waiting
// for that lock afterwards cannot close a cycle with the swap.
bool index_lockTrieForMove(ContentIndex *index) NO_THREAD_SAFETY_ANALYSIS {
    if (!(index->flags & kIndexFlagFrozen)) {
        index->trie.writerMutex.lock();
        index->trie.dglock.lock();
        return true;
    }
    for (;;) {
        if (index->compactionSwap.load()) return false;
        if (index->trie.writerMutex.try_lock()) {
            index->trie.dglock.lock();
            return true;
        }
        sched_yield();
    }
}

void index_unlockTrieAfterMove(ContentIndex *index) NO_THREAD_SAFETY_ANALYSIS {
    index->trie.dglock.unlock();
    index->trie.writerMutex.unlock();
}
