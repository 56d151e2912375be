// Merge of a term update set into the burst trie: terms grouped by the flat page they land in and
// merged page by page in file order with read-ahead, the write lock handed to waiting readers
// between terms, then the postings flush, the position records and the set's directories.
// Lock order: the update set's read lock, the trie's writer mutex, the trie's read-write lock.
// The new records' offsets reach the term-id tables only once all of them are in their files,
// both tables together under the positions lock (taken alone): a reader that resolves a term's
// offsets under that lock meets the postings and the position records of one merge.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/KIMutex.h"
#include "base/KIOrderedBuilders.h"

#include "base/KILog.h"
#include "contentindex/BurstTrie.h"
#include "contentindex/UpdateSetFlush.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"
#include "postings/CIPositionRun.h"
#include "postings/Payload.h"
#include "postings/TermUpdateSet.h"
#include "postings/disk_utils.h"

namespace {

constexpr uint64_t kSpanReach = 0xFFFFF;
constexpr uint64_t kSpanGap = 0x10000;
// How far ahead the walks over a set's terms fetch the term data they read.
constexpr uint32_t kAhead = 16;
constexpr uint32_t kMergeAhead = 4;

struct PageRange {
    uint32_t first;
    uint32_t end;
    nextptr page;
};

struct Span {
    uint32_t firstRange;
    uint32_t endRange;
    uint64_t start;
    uint64_t end;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The trie's locks as the merge holds them; a caught fault releases them through the clean-up
// stack.
struct TrieLocks {
    Trie *t;
    int mode;  // 0 none, 1 shared, 2 exclusive (the writer mutex is held from 1 on)
};

void release_trie_locks(void *p) NO_THREAD_SAFETY_ANALYSIS {
    auto *l = static_cast<TrieLocks *>(p);
    if (l->mode == 2) l->t->dglock.unlock();
    if (l->mode == 1) l->t->dglock.unlock_shared();
    if (l->mode) l->t->writerMutex.unlock();
    l->mode = 0;
}

void take_trie_locks(TrieLocks *l) NO_THREAD_SAFETY_ANALYSIS {
    l->t->writerMutex.lock();
    l->t->dglock.lock();
    l->t->dglock.unlock();
    l->t->dglock.lock_shared();
    l->mode = 1;
}

void to_exclusive(TrieLocks *l) NO_THREAD_SAFETY_ANALYSIS {
    l->t->dglock.unlock_shared();
    l->t->dglock.lock();
    l->mode = 2;
}

void to_shared(TrieLocks *l) NO_THREAD_SAFETY_ANALYSIS {
    l->t->dglock.unlock();
    l->t->dglock.lock_shared();
    l->mode = 1;
}

// Lets readers that wait for the lock take it once, then takes it back for writing.
void yield_to_readers(TrieLocks *l) NO_THREAD_SAFETY_ANALYSIS {
    l->t->dglock.unlock();
    l->t->dglock.lock_shared();
    l->t->dglock.unlock_shared();
    l->t->dglock.lock();
}

bool range_less(const PageRange &a, const PageRange &b) {
    if (a.page.next && b.page.next) return a.page.next < b.page.next;
    if (a.page.next != b.page.next) return a.page.next != 0;
    return a.first < b.first;
}

void read_ahead(Trie *t, const Span &s) {
    const StorageWindow &w = t->flatStore._window1;
    if (w.memory && s.start >= w.mappedStart && s.end <= w.mappedEnd) {
        (void)madvise(static_cast<uint8_t *>(w.memory) + (s.start - w.mappedStart),
                      size_t(s.end - s.start), MADV_WILLNEED);
    } else if (t->flatStore.file) {
        (void)fd_read_advise(t->flatStore.file, {off_t(s.start), int32_t(s.end - s.start)});
    }
}

std::vector<Span> plan_spans(const std::vector<PageRange> &ranges, uint32_t paged) {
    std::vector<Span> spans;
    uint32_t k = 0;
    while (k < paged) {
        Span s{k, k + 1, (uint64_t(ranges[k].page.next) * 64) & ~4095ull, 0};
        uint64_t last = uint64_t(ranges[k].page.next) * 64;
        uint64_t end = (last & ~4095ull) + kSpanGap;
        while (s.endRange < paged) {
            const uint64_t o = uint64_t(ranges[s.endRange].page.next) * 64;
            if (o - s.start > kSpanReach || o > end + kSpanGap) break;
            last = o;
            end = (last & ~4095ull) + kSpanGap;
            ++s.endRange;
        }
        s.end = end;
        spans.push_back(s);
        k = s.endRange;
    }
    return spans;
}

struct CallbackBridge {
    PayloadOutOfSpaceCallback callback;
    void *context;
};
Boolean expand_bridge(void *p) {
    auto *b = static_cast<CallbackBridge *>(p);
    return b->callback && b->callback(b->context);
}

// ---- Position records ----

// Runs of the position chains are built on helper threads, chunks of terms a window ahead of the
// writer, which appends the records in term order. Open documents are made blobs first, in term
// order on the writer's thread (that takes units and may move the store); building the runs then
// reads only the nodes and the unit store. The bytes are those one thread builds.
constexpr uint32_t kRunChunkTerms = 256;
constexpr unsigned kRunBuilders = 3;
constexpr uint32_t kRunWindow = 4 * kRunBuilders;  // chunks built ahead of the writer, at most
constexpr uint32_t kParallelRunTerms = 4 * kRunChunkTerms;
// Bytes of built chunks the writer has not reached, beyond the chunk it waits for: the chains of
// the oldest terms are long, and a window of them would otherwise sit beside the live sets.
constexpr size_t kRunAheadBytes = size_t(4) << 20;
// A buffer keeps no more than this between chains; a longer chain's room goes back at once.
constexpr size_t kRunKeepBytes = size_t(256) << 10;

void trim_run(ci_position_run *run) {
    if (run->capacity <= kRunKeepBytes) return;
    ci_position_run_destroy(run);
    ci_position_run_init(run);
}

template <class T>
void trim_vector(std::vector<T> *v) {
    v->clear();
    if (v->capacity() * sizeof(T) > kRunKeepBytes) std::vector<T>().swap(*v);
}

// The node of terms[i] (0: none).
uint32_t node_of(const UpdateSetTerm *terms, uint32_t i) {
    const TermUpdate *h = terms[i].head;
    return termUpdateIsUpdate(*h) ? 0 : h->rel.termId;
}

// The runs of chunk index's terms: terms[first + k]'s is bytes [ends[k - 1], ends[k]).
struct RunChunk {
    uint32_t index = UINT32_MAX;
    bool failed = false;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ends;
};

class RunBuilders {
public:
    struct State {
        ci_position_run run;
        State() { ci_position_run_init(&run); }
        ~State() { ci_position_run_destroy(&run); }
        State(const State &) = delete;
        State &operator=(const State &) = delete;
    };
    using Builders = KIOrderedBuilders<RunChunk, kRunWindow, RunBuilders>;

    // blobs[i]: the first blob of terms[i]'s chain (0: none), read until the writer took the
    // chunk of terms[i].
    RunBuilders(const PositionInfo *info, const bit_vector *deleted, const UpdateSetTerm *terms,
                uint32_t count, const uint64_t *blobs)
        : info_(info),
          deleted_(deleted),
          terms_(terms),
          count_(count),
          blobs_(blobs),
          builders_(this, (count + kRunChunkTerms - 1) / kRunChunkTerms) {}

    // False when no helper thread could be started (nothing is built then).
    bool start() { return builders_.start(kRunBuilders); }
    // Waits for chunk c (taken in order) and returns it; the next call frees it for reuse.
    const RunChunk &take(uint32_t c) { return builders_.take(c); }
    void stop() { builders_.stop(); }

    // Bytes of the built chunks from the one the writer reads on stay below the bound.
    bool ahead(uint32_t, uint32_t consumed, const Builders::Slot *slots) const {
        size_t n = 0;
        for (uint32_t k = 0; k < kRunWindow; ++k)
            if (slots[k].index != UINT32_MAX && slots[k].index >= consumed)
                n += slots[k].item.bytes.size();
        return n < kRunAheadBytes;
    }
    void build(uint32_t c, RunChunk *out, State *state) {
        ci_position_run *run = &state->run;
        out->index = c;
        trim_vector(&out->bytes);
        out->ends.clear();
        const uint32_t first = c * kRunChunkTerms;
        const uint32_t end = std::min(count_, first + kRunChunkTerms);
        const int rc = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
            for (uint32_t i = first; i < end; ++i) {
                if (const uint32_t blob = uint32_t(blobs_[i])) {
                    run->used = 0;
                    CIAppendPositionChain(info_, deleted_, info_->node_table + node_of(terms_, i),
                                          blob, run);
                    out->bytes.insert(out->bytes.end(), run->buffer, run->buffer + run->used);
                    trim_run(run);
                }
                out->ends.push_back(uint32_t(out->bytes.size()));
            }
            return 0;
        });
        out->failed = rc != 0 || out->ends.size() != end - first;
    }

private:
    const PositionInfo *info_;
    const bit_vector *deleted_;
    const UpdateSetTerm *terms_;
    const uint32_t count_;
    const uint64_t *blobs_;
    Builders builders_;  // last: its helpers end before the rest goes
};

// Writes one position record per term with a position node, largest term id first; written[i]
// (0 on entry) receives the record of terms[i] (0 for none). 0 or the error that ended the pulse.
int write_positions(PayloadData *positions, TermUpdateSet *set, const bit_vector *deleted,
                    const UpdateSetTerm *terms, uint32_t count, PayloadOutOfSpaceCallback cb,
                    void *context, uint64_t *written) {
    PositionInfo *info = _TermUpdateSetGetPositions(set);
    if (positions->termIds.termIdCount <= terms[0].termId) {
        if (int err = termIdStoreAllocBulk(&positions->termIds,
                                           terms[0].termId + 1 - positions->termIds.termIdCount))
            return err;
    }
    // With helpers, written[i] holds the first blob of terms[i]'s chain until its record is
    // written.
    const bool parallel = count >= kParallelRunTerms;
    if (parallel) {
        for (uint32_t i = 0; i < count; ++i) {
            if (i + 16 < count) __builtin_prefetch(terms[i + 16].head);
            const uint32_t nodeNumber = node_of(terms, i);
            if (!nodeNumber) continue;
            KI_CHECK(__FILE__, nodeNumber < info->next_term_id,
                     "termInfo->tu->termId < positions->next_term_id");
            PositionNode *node = PositionInfoNode(info, nodeNumber);
            written[i] = node->immedFreq ? CIPositionNodeFinalizeDocument(info, node, node->docId,
                                                                          kPositionBlobSpare, false)
                                         : node->next;
        }
    }
    RunBuilders builders(info, deleted, terms, count, written);
    // Without a helper thread this one builds the chains.
    const bool threaded = parallel && builders.start();
    const CICleanUpScope stopBuilders([](void *b) { static_cast<RunBuilders *>(b)->stop(); },
                                      &builders);
    PayloadPulse pulse;
    payload_pulse_begin(&pulse, positions, false, cb, context);
    std::vector<uint8_t> record;
    ci_position_run run;
    ci_position_run_init(&run);
    const RunChunk *chunk = nullptr;
    int err = 0;
    uint32_t i = 0;
    // A failed check ends the records here, so the frame's helpers and buffers go as usual.
    const int checked = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
        while (i < count && !node_of(terms, i)) ++i;
        while (i < count && !err) {
            uint32_t j = i + 1;
            for (; j < count; ++j) {
                if (j + kAhead < count) __builtin_prefetch(terms[j + kAhead].head);
                if (node_of(terms, j)) break;
            }
            const uint32_t nodeNumber = node_of(terms, i);
            KI_CHECK(__FILE__, nodeNumber < info->next_term_id,
                     "termInfo->tu->termId < positions->next_term_id");
            const TermId termId = terms[i].termId;
            const TermId next = j < count ? terms[j].termId : 0;
            KI_CHECK(__FILE__, j == count || termId > next,
                     "termId > prevTermId || (termId == prevTermId && j == count)");
            uint64_t a = 0;
            (void)termIdStoreGetOffset(&positions->termIds, termId, &a);
            PositionNode *node = PositionInfoNode(info, nodeNumber);
            const uint64_t b = node->offset;
            record.resize(2 * ci::kVIntReserve);
            record.resize(CIWritePositionHeader(record.data(), 0, a, b));
            while (threaded && (!chunk || chunk->index != i / kRunChunkTerms)) {
                chunk = &builders.take(chunk ? chunk->index + 1 : 0);
                if (chunk->failed) break;
            }
            if (threaded && chunk->failed) {
                kiLogError(LOG_CI, "building the position runs of a flush failed");
                err = -1;
                break;
            }
            if (parallel ? written[i] != 0 : node->immedFreq || node->next) {
                if (threaded) {
                    const uint32_t at = i % kRunChunkTerms;
                    const uint32_t from = at ? chunk->ends[at - 1] : 0;
                    record.insert(record.end(), chunk->bytes.begin() + from,
                                  chunk->bytes.begin() + chunk->ends[at]);
                } else if (parallel) {
                    run.used = 0;
                    CIAppendPositionChain(info, deleted, node, uint32_t(written[i]), &run);
                    record.insert(record.end(), run.buffer, run.buffer + run.used);
                    trim_run(&run);
                } else {
                    run.used = 0;
                    CIBuildPositionRun(info, deleted, node, &run, false);
                    record.insert(record.end(), run.buffer, run.buffer + run.used);
                    trim_run(&run);
                }
            } else {
                // Every position left memory in flushes: a single 0 stands for the run.
                KI_CHECK(__FILE__, b != 0, "node->offset");
                record.push_back(0);
            }
            record.push_back(0);
            uint64_t at = 0;
            err = payload_pulse_append(&pulse, positions, termId, next, record.data(),
                                       record.size(), &at);
            written[i] = err ? 0 : at;
            trim_vector(&record);
            i = j;
        }
        return 0;
    });
    if (checked != 0 && !err) {
        kiLogError(LOG_CI, "a check failed while writing the position records of a flush");
        err = checked;
    }
    builders.stop();
    if (err && parallel) std::fill(written + i, written + count, 0);
    ci_position_run_destroy(&run);
    const int end = payload_pulse_end(&pulse, positions);
    return err ? err : end;
}

// The position records of a merge, written on a thread of its own beside the postings (which
// share nothing with them but the read-only terms and deleted set) or on the caller's. The helper
// runs under guards of its own: a failed check, or a fault on the position term-id table it reads,
// ends it with an error the caller returns; the records are then never published.
constexpr uint32_t kSideBySideTerms = 4 * kParallelRunTerms;

bool in_storage_window(void *context, uintptr_t address) {
    const StorageWindow &w = static_cast<const storage_t *>(context)->_window1;
    const auto base = reinterpret_cast<uintptr_t>(w.memory);
    return w.memory && address >= base && address < base + (w.mappedEnd - w.mappedStart);
}
const CIExceptionCallbacks kTermIdTableGuard = {nullptr, nullptr, in_storage_window, nullptr};

// Runs a payload's writer with failed checks and faults on the payload's term-id table caught
// (-1).
template <class Work>
int guarded_writer(PayloadData *pd, Work &&work) {
    return ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] {
        return ci_guarded_call(kTermIdTableGuard, &pd->termIds.store, -1, work);
    });
}

class PositionsWriter {
public:
    PositionsWriter(PayloadData *positions, TermUpdateSet *set, const bit_vector *deleted,
                    const UpdateSetTerm *terms, uint32_t count, PayloadOutOfSpaceCallback cb,
                    void *context, uint64_t *written)
        : positions_(positions),
          set_(set),
          deleted_(deleted),
          terms_(terms),
          count_(count),
          cb_(cb),
          context_(context),
          written_(written) {}
    ~PositionsWriter() { (void)join(); }
    PositionsWriter(const PositionsWriter &) = delete;
    PositionsWriter &operator=(const PositionsWriter &) = delete;

    // Starts the helper; false when it could not be started (write() then does the work).
    bool start() {
        try {
            helper_ = std::thread([this] { result_ = guarded_write(); });
        } catch (const std::exception &) {
            return false;
        }
        return true;
    }
    // The helper's result, once it ended.
    int join() {
        if (helper_.joinable()) helper_.join();
        return result_;
    }
    int write() const {
        return write_positions(positions_, set_, deleted_, terms_, count_, cb_, context_, written_);
    }

private:
    int guarded_write() const {
        const int rc = guarded_writer(positions_, [this] { return write(); });
        if (rc == -1) kiLogError(LOG_CI, "writing the position records of a flush failed");
        return rc;
    }

    PayloadData *positions_;
    TermUpdateSet *set_;
    const bit_vector *deleted_;
    const UpdateSetTerm *terms_;
    const uint32_t count_;
    PayloadOutOfSpaceCallback cb_;
    void *context_;
    uint64_t *written_;
    std::thread helper_;
    int result_ = 0;
};

}  // namespace

uint32_t bt_pageRangeHint(size_t ranges, size_t spans) {
    if (ranges >= 1025 || (ranges >= 513 && spans > 100)) return uint32_t(ranges);
    return 0;
}

namespace {

// New records of a merge, by term (terms sorted by decreasing term id), not yet published.
struct MergeOffsets {
    std::vector<UpdateSetTerm> terms;
    std::vector<uint64_t> postings;
    std::vector<uint64_t> positions;
};

// The merge up to its records in the files (the update set's read lock held throughout).
int merge_and_write(Trie *t, const bit_vector *deleted, PayloadData *postings,
                    PayloadData *positions, ForwardDirectoryStore *store, TermUpdateSet *set,
                    uint32_t *rangeHint, PayloadOutOfSpaceCallback cb, void *context,
                    MergeOffsets *out) {
    const auto start = std::chrono::steady_clock::now();
    kiLogInfo(LOG_CI, "Merge ... ");
    gTrieMergeStats.started.fetch_add(1, std::memory_order_relaxed);
    gTrieMergeStats.terms.store(0, std::memory_order_relaxed);
    if (rangeHint) *rangeHint = 0;
    if (t->invalid.load()) return -1;

    _TermUpdateSetLock(set, false);
    struct SetUnlock {
        TermUpdateSet *s;
        ~SetUnlock() { _TermUpdateSetUnlock(s); }
    } setUnlock{set};
    CIProgressCallback progress = nullptr;
    void *progressContext = nullptr;
    TermUpdateSetGetProgressInfo(set, &progress, &progressContext);
    const auto stop_asked = [&] {
        return progress && progress(progressContext) == kProgressShouldExit;
    };
    const uint32_t count = TermUpdateSetTermCount(set);
    std::vector<TermTrieData *> items;
    std::vector<PageRange> ranges;
    TermIdContainer_t container{};
    try {
        items.resize(count + 1);
        ranges.reserve(count + 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    container.capacity = uint64_t(count) + 16;
    container.entries =
        static_cast<DirectoryTermId *>(malloc(container.capacity * sizeof(DirectoryTermId)));
    if (!container.entries) return -1;
    struct ContainerFree {
        TermIdContainer_t *c;
        ~ContainerFree() { free(c->entries); }
    } containerFree{&container};
    kiLogInfo(LOG_CI, "Merge %lu terms", (unsigned long)count);
    if (stop_asked()) {
        kiLogInfo(LOG_CI, "Merge Canceled");
        return 1;
    }
    _TermUpdateSetGetItems(set, items.data());
    kiLogInfo(LOG_CI, "Copied term data: %f seconds", seconds_since(start));
    if (stop_asked()) {
        kiLogInfo(LOG_CI, "Merge Canceled");
        return 1;
    }

    const uint32_t nextTermId = std::max<uint32_t>(postings->termIds.termIdCount, 1);
    bt_merge_context *mc = new (std::nothrow) bt_merge_context;
    if (!mc) return -1;
    struct McFree {
        bt_merge_context *m;
        ~McFree() { delete m; }
    } mcFree{mc};
    CallbackBridge bridge{cb, context};
    bt_mcontext_init(mc, t, kTermInfoTypeId, nextTermId, expand_bridge, &bridge);

    std::vector<Span> spans;
    uint32_t yields = 0;
    int result = 0;
    TrieLocks locks{t, 0};
    const int guarded = bt_guarded(t, [&]() -> int {
        const int32_t slot = CICleanUpThreadLoc();
        CICleanUpPush(slot, release_trie_locks, &locks);
        for (uint32_t i = 1; i < count; ++i) {
            if (i + kAhead < count) __builtin_prefetch(items[i + kAhead]);
            const TermTrieData *a = items[i - 1], *b = items[i];
            const uint32_t m = std::min(a->termLen, b->termLen);
            int res = std::memcmp(TermTrieDataTerm(a), TermTrieDataTerm(b), m);
            if (res == 0) res = a->termLen < b->termLen ? -1 : (a->termLen > b->termLen ? 1 : 0);
            KI_CHECK(__FILE__, res < 0, "res<0");
        }
        take_trie_locks(&locks);
        // Ranges: runs of terms that land in one flat page, then runs that reach none.
        uint32_t i = 0;
        while (i < count) {
            uint32_t depth = 0;
            const uint8_t *term = TermTrieDataTerm(items[i]);
            const nextptr p = bt_getOffset(t, items[i]->termLen, term, &depth);
            uint32_t j = i + 1;
            if (p.next) {
                for (; j < count; ++j) {
                    if (j + kAhead < count) __builtin_prefetch(items[j + kAhead]);
                    if (items[j]->termLen <= depth ||
                        std::memcmp(TermTrieDataTerm(items[j]), term, depth) != 0)
                        break;
                }
                ranges.push_back({i, j, p});
            } else {
                uint32_t d = 0;
                while (j < count &&
                       bt_getOffset(t, items[j]->termLen, TermTrieDataTerm(items[j]), &d).next == 0)
                    ++j;
                ranges.push_back({i, j, {0, FLAT}});
            }
            KI_CHECK(__FILE__, j <= count, "j<=count");
            i = j;
        }
        std::stable_sort(ranges.begin(), ranges.end(), range_less);
        uint32_t paged = 0;
        while (paged < ranges.size() && ranges[paged].page.next) ++paged;
        spans = plan_spans(ranges, paged);
        kiLogInfo(LOG_CI, "Computed ranges: %f seconds", seconds_since(start));
        if (stop_asked()) {
            kiLogInfo(LOG_CI, "Merge Canceled");
            result = 1;
        }
        if (!result) {
            if (!spans.empty()) read_ahead(t, spans[0]);
            to_exclusive(&locks);
            uint32_t span = 0;
            for (uint32_t k = 0; k < ranges.size() && !result; ++k) {
                if (k > 0) {
                    KI_CHECK(__FILE__,
                             (ranges[k].page.next >= ranges[k - 1].page.next &&
                              ranges[k - 1].page.next != 0) ||
                                 ranges[k].page.next == 0,
                             "(flatStoreGetOffset(range[k].info) >= "
                             "flatStoreGetOffset(range[k-1].info) && range[k-1].info.next !=0) || "
                             "range[k].info.next==0");
                }
                if (span + 1 < spans.size() &&
                    k > spans[span].firstRange +
                            (spans[span].endRange - spans[span].firstRange) / 2)
                    read_ahead(t, spans[++span]);
                // Ranges go in page order, their terms in term order: the terms a few ahead in
                // this range or the next are fetched while this one merges.
                const uint32_t nextFirst = k + 1 < ranges.size() ? ranges[k + 1].first : 0;
                for (uint32_t x = ranges[k].first; x < ranges[k].end; ++x) {
                    if (x + kMergeAhead < ranges[k].end)
                        __builtin_prefetch(items[x + kMergeAhead]);
                    else if (k + 1 < ranges.size() &&
                             nextFirst + (x + kMergeAhead - ranges[k].end) < ranges[k + 1].end)
                        __builtin_prefetch(items[nextFirst + (x + kMergeAhead - ranges[k].end)]);
                    const uint64_t id =
                        bt_mergeCallback(items[x]->termLen, TermTrieDataTerm(items[x]), mc);
                    if (!id) {
                        result = -1;
                        break;
                    }
                    container.entries[x] = {TermUpdateOf(items[x]), TermId(id)};
                    container.highestTermId = std::max(container.highestTermId, TermId(id));
                    if (t->readersWaiting.load(std::memory_order_acquire)) {
                        yield_to_readers(&locks);
                        ++yields;
                    }
                }
            }
            if (yields) kiLogInfo(LOG_CI, "Flush yielded %d times.", int(yields));
        }
        if (!result) {
            container.count = count;
            container.highestTermId = std::max(container.highestTermId, nextTermId - 1);
            if (int err = directoryStoreMergeUpdateSet(
                    store, set, TermUpdateSetDirectoryTreeRoot(set), &container)) {
                kiLogError(LOG_CI, "directoryStoreMergeUpdateSet err:%d", err);
                result = err;
            }
        }
        if (!result) {
            const uint32_t largest = container.highestTermId;
            if (largest >= postings->termIds.termIdCount)
                result = termIdStoreAllocBulk(&postings->termIds,
                                              largest + 1 - postings->termIds.termIdCount);
            if (!result && positions && largest >= positions->termIds.termIdCount)
                result = termIdStoreAllocBulk(&positions->termIds,
                                              largest + 1 - positions->termIds.termIdCount);
        }
        if (locks.mode == 2) to_shared(&locks);
        release_trie_locks(&locks);
        CICleanUpPop(slot);
        return 0;
    });
    gTrieMergeStats.yields.fetch_add(yields, std::memory_order_relaxed);
    if (guarded != 0) return -1;
    if (rangeHint) *rangeHint = bt_pageRangeHint(ranges.size(), spans.size());
    if (result) {
        if (result == 1 || result == -1) kiLogInfo(LOG_CI, "Merge Canceled");
        return result;
    }
    kiLogInfo(LOG_CI, "Merged terms: %f seconds", seconds_since(start));
    if (stop_asked()) {
        kiLogInfo(LOG_CI, "Merge Canceled");
        return -1;
    }

    // What only the dictionary merge needed goes before the postings and positions are written.
    std::vector<TermTrieData *>().swap(items);
    std::vector<PageRange>().swap(ranges);
    std::vector<Span>().swap(spans);
    const uint32_t total = uint32_t(container.count);
    std::vector<UpdateSetTerm> &terms = out->terms;
    try {
        terms.resize(total);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (uint32_t k = 0; k < total; ++k)
        terms[k] = {container.entries[k].head, container.entries[k].termId};
    free(container.entries);
    container.entries = nullptr;
    try {
        out->postings.assign(total, 0);
        if (positions) out->positions.assign(total, 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const auto postingsStart = std::chrono::steady_clock::now();
    // Both writers take the terms by decreasing term id.
    std::sort(terms.begin(), terms.end(),
              [](const UpdateSetTerm &a, const UpdateSetTerm &b) { return a.termId > b.termId; });
    PositionsWriter positionsWriter{positions, set, deleted, terms.data(), total, cb, context,
                                    out->positions.data()};
    const bool sideBySide = positions && total >= kSideBySideTerms && positionsWriter.start();
    const CICleanUpScope joinPositions(
        [](void *w) { (void)static_cast<PositionsWriter *>(w)->join(); }, &positionsWriter);
    int err = 0;
    if (total) {
        const auto write = [&] {
            return compressUpdateSetPostings(postings, set, true, terms.data(), total, cb, context,
                                             out->postings.data());
        };
        // Beside the helper, a fault here must come back to this frame, which waits for it.
        err = sideBySide ? guarded_writer(postings, write) : write();
        if (err) kiLogError(LOG_CI, "compressPostings err:%d", err);
    }
    kiLogInfo(LOG_CI, "Compressed postings data: %f seconds %f total", seconds_since(postingsStart),
              seconds_since(start));
    if (positions && total) {
        const int positionsErr = sideBySide ? positionsWriter.join()
                                 : err      ? 0
                                            : positionsWriter.write();
        if (!err) err = positionsErr;
        if (!err) kiLogInfo(LOG_CI, "flush positions %f", seconds_since(start));
    }
    if (err) return err;
    gTrieMergeStats.finished.fetch_add(1, std::memory_order_relaxed);
    t->needsShadow = true;
    kiLogInfo(LOG_CI, "Done");
    kiLogInfo(LOG_CI, "Merge took %f seconds", seconds_since(start));
    kiLogDebug(LOG_CI, "Mapped Bases: %luKB (%f%% used)", (unsigned long)(t->bases.size / 1024),
               t->bases.size ? 100.0 * double(t->bases.freeRegion) / double(t->bases.size) : 0.0);
    kiLogDebug(LOG_CI, "Sparse Bases: %luKB for %d entries (%f%% used)",
               (unsigned long)(uint64_t(t->fatCapacity) * kFatNodeBytes / 1024),
               int(t->baseFatCount),
               t->fatCapacity ? 100.0 * t->baseFatCount / t->fatCapacity : 0.0);
    kiLogDebug(
        LOG_CI, "String arrays: %lluKB %f%% used", (unsigned long long)(t->flatStore._size / 1024),
        t->flatStore._size ? 100.0 * double(t->flatStore._freeRegion) / double(t->flatStore._size)
                           : 0.0);
    return 0;
}

}  // namespace

int bt_mergeSet(Trie *t, const bit_vector *deleted, PayloadData *postings, PayloadData *positions,
                ForwardDirectoryStore *store, TermUpdateSet *set, uint32_t *rangeHint,
                PayloadOutOfSpaceCallback cb, void *context) {
    MergeOffsets m;
    const int result =
        merge_and_write(t, deleted, postings, positions, store, set, rangeHint, cb, context, &m);
    if (result != 0) return result;
    if (positions) (void)poslock(&positions->lock);
    int err = 0;
    for (size_t i = 0; i < m.terms.size() && !err; ++i) {
        if (!termIdStoreSetOffset(&postings->termIds, m.terms[i].termId, m.postings[i]))
            err = ki::kErrInvalid;
        else if (positions && m.positions[i] &&
                 !termIdStoreSetOffset(&positions->termIds, m.terms[i].termId, m.positions[i]))
            err = ki::kErrInvalid;
    }
    if (positions) (void)poswriteunlock(&positions->lock);
    return err;
}
