// Postings decoded per second by the payload iterators (1 to 100 terms read together through one
// bulk iterator from a payload file written by the postings flush), positions decoded per second
// by the position iterators, and the annotated-offset parallel sort (run under taskset -c 0-N
// for 1 to 15 threads: the pools size themselves by the processors allowed). The
// baselines decode the same ids (and positions) from in-memory base-128 delta lists, and sort
// the same entries with std::sort.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <host/Tessel.h>

#include "common/files/fd_obj.h"
#include "contentindex/PostingsFlush.h"
#include "host/dispatch/Dispatch.h"
#include "postings/PayloadIterator.h"
#include "postings/PositionIterator.h"
#include "postings/disk_utils.h"

namespace {

// Compares iterators over payload files with plain decoding of the same numbers from memory, and a
// parallel sort with std::sort. Each fixture is built once, at the first call of its get, and
// writes its payload into a temporary directory; the postings and positions fixtures also keep the
// same values as simple lists for the baselines. Benchmarks fetch their fixture before the timed
// loop, so building it is not measured. The random generators have fixed seeds, which gives an
// iterator and its baseline equal data.
constexpr uint32_t kTerms = 100;
constexpr uint32_t kFlushes = 16;
constexpr uint32_t kPerFlush = 400;  // documents of a term in one flush
// Above every document id: the last flush starts at 320,000 and subtracts at least 1 before its
// first document.
constexpr uint32_t kMaxDoc = kFlushes * 20000 + 1;

struct Dir {
    std::string path;
    int fd = -1;
    Dir() {
        char tmpl[] = "/tmp/ki-bench-payload-XXXXXX";
        path = mkdtemp(tmpl);
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    }
    ~Dir() {
        close(fd);
        (void)system(("rm -rf " + path).c_str());
    }
};

// A postings payload of kTerms terms, each with kPerFlush documents in each of kFlushes flushes
// (newer flushes have higher ids), and the same ids per term as base-128 delta lists.
struct PostingsFixture {
    Dir dir;
    PayloadData pd;
    std::vector<std::vector<uint8_t>> deltas;  // per term
    std::vector<uint64_t> counts;              // postings per term
    PostingsFixture() {
        _initPayload(&pd, true);
        if (!initPayload(&pd, fd_create(dir.fd, "indexPostings", O_RDWR | O_CREAT),
                         fd_create(dir.fd, "indexTermIds", O_RDWR | O_CREAT), false, false, 95) ||
            termIdStoreAllocBulk(&pd.termIds, kTerms + 1) != 0)
            abort();
        std::mt19937 rng(42);
        deltas.resize(kTerms + 1);
        counts.resize(kTerms + 1);
        for (uint32_t f = 0; f < kFlushes; ++f) {
            std::map<TermId, std::vector<TermPosting>> terms;
            for (TermId t = 1; t <= kTerms; ++t) {
                std::vector<TermPosting> &v = terms[t];
                // Flush f gives ids below (f + 1) * 20,000. Its 400 steps of 1 to 45 go down
                // 18,000 at most, so flush 1 stays within 22,000 to 39,999 and never reaches the
                // ids of flush 0.
                uint32_t d = (f + 1) * 20000;
                for (uint32_t k = 0; k < kPerFlush; ++k) {
                    d -= 1 + rng() % 45;
                    v.push_back({d, 1, postingTypeNormal});
                }
                uint8_t b[10];
                uint32_t prev = 0;
                for (const TermPosting &p : v) {
                    // The first id of a flush is stored whole, the later ones as the gap from the
                    // id before: 19,990 and 19,960 become 19,990 and 30. Gaps are at least 1,
                    // which leaves 0 free to mark the end of the flush.
                    const size_t n =
                        ci::writeVInt32(b, 0, prev ? prev - uint32_t(p.docId) : uint32_t(p.docId));
                    deltas[t].insert(deltas[t].end(), b, b + n);
                    prev = uint32_t(p.docId);
                }
                deltas[t].push_back(0);
                counts[t] += v.size();
            }
            std::vector<TermIdC> array;
            // Terms go in from the highest id to the lowest. The entries point into the vectors of
            // terms, which have to stay unchanged until compressPostings returns.
            for (auto it = terms.rbegin(); it != terms.rend(); ++it)
                array.push_back({it->first, it->second.data(), uint32_t(it->second.size()), 0});
            if (compressPostings(&pd, 0, true, uint32_t(array.size()), array.data(), 0, nullptr,
                                 nullptr, 0) != 0)
                abort();
        }
    }
    ~PostingsFixture() { freePayload(&pd); }
    static PostingsFixture &get() {
        static PostingsFixture f;
        return f;
    }
};

// Reads terms 1 to n through one iterator whose queue holds their n offsets. n may be at most
// kTerms, the last index of counts. Making and freeing the iterators is timed along with the
// decoding.
void BM_PayloadIterate(benchmark::State &state) {
    PostingsFixture &f = PostingsFixture::get();
    const uint32_t n = uint32_t(state.range(0));
    uint64_t postings = 0;
    for (auto _ : state) {
        OQueue_offset_t q;
        oqinit_offset_t(&q, n);
        for (TermId t = 1; t <= n; ++t) {
            uint64_t o = 0;
            (void)termIdStoreGetOffset(&f.pd.termIds, t, &o);
            oqpush_offset_t(&q, o);
            postings += f.counts[t];
        }
        PayloadIterator it;
        if (!PayloadIteratorInitWithOQueue(&it, &q, kMaxDoc, 0, false)) abort();
        ItemIteratorRef item = &it.item;
        BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, &f.pd, kMaxDoc);
        uint32_t low, high;
        while (BulkPayloadIterator_Step(bulk, &low, &high)) {
        }
        benchmark::DoNotOptimize(it.item.result);
        // bulk was given a pointer to it.item, so it goes before the iterator it refers to.
        BulkPayloadIterator_Dispose(bulk);
        PayloadIteratorDestroy(&it);
    }
    state.SetItemsProcessed(int64_t(postings));
}

// The same ids from memory into the same kind of set.
void BM_VarintDeltaDecode(benchmark::State &state) {
    PostingsFixture &f = PostingsFixture::get();
    const uint32_t n = uint32_t(state.range(0));
    uint64_t postings = 0;
    for (auto _ : state) {
        CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, kMaxDoc, kCIIndexSetKindBitmap);
        for (TermId t = 1; t <= n; ++t) {
            const std::vector<uint8_t> &b = f.deltas[t];
            size_t p = 0;
            uint32_t d = 0;
            while (p < b.size()) {
                uint32_t v;
                if (!ci::readVInt32(b.data(), &p, b.size(), &v)) abort();
                // A zero ends a flush; clearing d makes the next value count as a whole id again,
                // since the next flush starts higher than this one ended.
                if (v == 0) {
                    d = 0;
                    continue;
                }
                d = d ? d - v : v;
                CIIndexSetAddIndex(set, d);
                ++postings;
            }
        }
        benchmark::DoNotOptimize(set);
        TSRelease(set);
    }
    state.SetItemsProcessed(int64_t(postings));
}

// ---- Positions ----

// Opens a new positions payload in dir (fullSync: full flushes after size changes) with room for
// terms term ids.
void open_positions(Dir &dir, PayloadData *pd, bool fullSync, uint32_t terms) {
    _initPayload(pd, true);
    if (!initPayload(pd, fd_create(dir.fd, "indexPositions", O_RDWR | O_CREAT),
                     fd_create(dir.fd, "indexTermIds", O_RDWR | O_CREAT), false, fullSync, 95) ||
        termIdStoreAllocBulk(&pd->termIds, terms) != 0)
        abort();
}

// Appends one record of term as a pulse of its own; the record's offset.
uint64_t append_record(PayloadData *pd, uint32_t term, const std::vector<uint8_t> &rec) {
    // The offset is returned and not put into the term id store here; the fixtures keep it and the
    // benchmarks hand it to the position iterators.
    PayloadPulse pulse;
    payload_pulse_begin(&pulse, pd, false, nullptr, nullptr);
    uint64_t at = 0;
    if (payload_pulse_append(&pulse, pd, term, 0, rec.data(), rec.size(), &at) ||
        payload_pulse_end(&pulse, pd))
        abort();
    return at;
}

constexpr uint32_t kPosTerms = 20;
constexpr uint32_t kPosDocs = 2000;
constexpr uint32_t kPosPerDoc = 12;

// Twenty records, each with 12 positions for each of 2,000 documents. A record holds no document
// ids: its lists follow the order of docs, from 6,000 down to 3, and the reader gets the ids from
// a set given with the offset.
struct PositionsFixture {
    Dir dir;
    PayloadData pd;
    std::vector<uint64_t> offsets;
    std::vector<std::vector<uint8_t>> plain;  // the same positions as base-128 delta lists
    std::vector<uint32_t> docs;
    uint64_t positions = 0;
    PositionsFixture() {
        open_positions(dir, &pd, false, kPosTerms + 1);
        for (uint32_t d = kPosDocs; d >= 1; --d) docs.push_back(d * 3);
        std::mt19937 rng(5);
        plain.resize(kPosTerms);
        for (uint32_t t = 0; t < kPosTerms; ++t) {
            std::vector<uint8_t> rec = {0x00};  // header: no links
            uint8_t b[10];
            for (size_t k = 0; k < docs.size(); ++k) {
                // Twelve steps of 1 to 60 end at 4,280 or higher, so no position or gap is zero
                // and a zero can end each document's list.
                uint32_t p = 5000;
                std::vector<uint32_t> ps;
                for (uint32_t i = 0; i < kPosPerDoc; ++i) ps.push_back(p -= 1 + rng() % 60);
                for (size_t i = 0; i < ps.size(); ++i) {
                    const uint32_t v = i ? ps[i - 1] - ps[i] : ps[0];
                    size_t n = v2_writeVInt32(b, 0, v);
                    rec.insert(rec.end(), b, b + n);
                    n = ci::writeVInt32(b, 0, v);
                    plain[t].insert(plain[t].end(), b, b + n);
                }
                rec.push_back(0);
                plain[t].push_back(0);
                positions += ps.size();
            }
            // One more zero closes the record; plain has none, since its reader stops at the end
            // of the vector.
            rec.push_back(0);
            offsets.push_back(append_record(&pd, t + 1, rec));
        }
    }
    ~PositionsFixture() { freePayload(&pd); }
    static PositionsFixture &get() {
        static PositionsFixture f;
        return f;
    }
};

void BM_PositionIterate(benchmark::State &state) {
    PositionsFixture &f = PositionsFixture::get();
    CIIndexSetRef candidates = CIIndexSetCreateWithRange(nullptr, 0, kPosDocs * 3 + 1, 2);
    // Every document is a candidate, so all 480,000 positions count as read in each iteration.
    for (uint32_t d : f.docs) CIIndexSetAddIndex(candidates, d);
    for (auto _ : state) {
        std::vector<std::unique_ptr<PositionIterator>> its;
        std::vector<PositionIterator *> ptrs;
        for (uint32_t t = 0; t < kPosTerms; ++t) {
            OQueue_AnnotatedPositionOffset_t q;
            oqinit_AnnotatedPositionOffset_t(&q, 1);
            CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, kPosDocs * 3 + 1, 2);
            for (uint32_t d : f.docs) CIIndexSetAddIndex(set, d);
            check_oqpush_AnnotatedPositionOffset_t(&q, {f.offsets[t], set, 0, 0, 0, 0});
            // Each iterator is a heap object of its own, so the pointers in ptrs stay valid while
            // the vector its grows.
            its.push_back(std::make_unique<PositionIterator>());
            PositionIteratorInitWithOQueue(its.back().get(), &q, 0, 0);
            ptrs.push_back(its.back().get());
        }
        BulkPositionIteratorRef bulk =
            BulkPositionIterator_Create(kPosTerms, ptrs.data(), &f.pd, 0, false, false, false);
        uint32_t low = 1;
        while (
            BulkPositionIterator_Step(bulk, &low, kPosDocs * 3 + 1, kPosDocs * 3 + 1, candidates)) {
            low = 1;
        }
        BulkPositionIterator_Dispose(bulk);
        for (auto &it : its) PositionIteratorDestroy(it.get());
    }
    TSRelease(candidates);
    state.SetItemsProcessed(int64_t(f.positions) * state.iterations());
}

// One compacted record of a common word (documents 1 to 20,000, 1 to 60 positions each, mostly
// one-byte deltas) read for one candidate in state.range(0): the blobs of the others are stepped
// over, the candidates' decoded.
struct CompactedFixture {
    static constexpr uint32_t kDocs = 20000;
    Dir dir;
    PayloadData pd;
    uint64_t offset = 0;
    CompactedFixture() {
        open_positions(dir, &pd, true, 2);
        std::mt19937 rng(9);
        std::vector<uint8_t> rec;
        uint8_t b[10];
        // The record begins with the positions of document 20,000 and has neither the header byte
        // nor the closing zero that PositionsFixture writes. To match, BM_PositionIterateCompacted
        // passes true as the sixth argument of BulkPositionIterator_Create, where
        // BM_PositionIterate passes false.
        for (uint32_t d = kDocs; d >= 1; --d) {
            uint32_t p = 1000 + rng() % 9000;
            size_t k = v2_writeVInt32(b, 0, p);
            rec.insert(rec.end(), b, b + k);
            for (uint32_t i = 1, n = 1 + rng() % 60; i < n; ++i) {
                const uint32_t delta = rng() % 8 ? 1 + rng() % 30 : 128 + rng() % 300;
                // Ends the list early rather than let p reach zero or wrap: at p = 200 a delta of
                // 300 stops here. Positions stay at 1 or more, so a zero still marks nothing but
                // the end of a document.
                if (delta >= p) break;
                p -= delta;
                k = v2_writeVInt32(b, 0, delta);
                rec.insert(rec.end(), b, b + k);
            }
            rec.push_back(0);
        }
        offset = append_record(&pd, 1, rec);
    }
    ~CompactedFixture() { freePayload(&pd); }
    static CompactedFixture &get() {
        static CompactedFixture f;
        return f;
    }
};

void BM_PositionIterateCompacted(benchmark::State &state) {
    CompactedFixture &f = CompactedFixture::get();
    constexpr uint32_t n = CompactedFixture::kDocs;
    CIIndexSetRef candidates = CIIndexSetCreateWithRange(nullptr, 0, n, 2);
    // Documents 1, 1 + step and so on: all 20,000 for argument 1, 2,500 for 8, 313 for 64 and 40
    // for 512.
    for (uint32_t d = 1; d <= n; d += uint32_t(state.range(0))) CIIndexSetAddIndex(candidates, d);
    for (auto _ : state) {
        OQueue_AnnotatedPositionOffset_t q;
        oqinit_AnnotatedPositionOffset_t(&q, 1);
        CIIndexSetRef set = CIIndexSetCreateWithRange(nullptr, 0, n, 2);
        // The set names every document of the record, not just the candidates: the record has no
        // ids, so its lists can be matched to documents only by counting through the set.
        CIIndexSetAddIndexesInRange(set, 1, n);
        check_oqpush_AnnotatedPositionOffset_t(&q, {f.offset, set, 0, 0, 0, 0});
        PositionIterator it;
        PositionIteratorInitWithOQueue(&it, &q, 0, 0);
        PositionIterator *p = &it;
        BulkPositionIteratorRef bulk =
            BulkPositionIterator_Create(1, &p, &f.pd, 0, false, true, false);
        uint32_t low = 1;
        (void)BulkPositionIterator_Step(bulk, &low, n, n, candidates);
        if (it.failed) abort();
        benchmark::DoNotOptimize(it.positionCount);
        BulkPositionIterator_Dispose(bulk);
        PositionIteratorDestroy(&it);
    }
    TSRelease(candidates);
    // Counts documents, the skipped ones included, and not positions, so the rates for different
    // arguments compare directly.
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}

// The same positions from memory, each into its document's set.
void BM_PositionVarintDecode(benchmark::State &state) {
    PositionsFixture &f = PositionsFixture::get();
    for (auto _ : state) {
        // One set per document, shared by the 20 terms and made at its first position; index 0 is
        // the highest document, as plain follows docs.
        std::vector<CIIndexSetRef> sets(kPosDocs, nullptr);
        for (uint32_t t = 0; t < kPosTerms; ++t) {
            const std::vector<uint8_t> &b = f.plain[t];
            size_t p = 0;
            uint32_t doc = 0, pos = 0;
            while (p < b.size()) {
                uint32_t v;
                if (!ci::readVInt32(b.data(), &p, b.size(), &v)) abort();
                if (v == 0) {
                    // The last document's zero takes doc to 2,000, one past the end of sets, but
                    // the list ends there and the index is not used.
                    ++doc;
                    pos = 0;
                    continue;
                }
                pos = pos ? pos - v : v;
                // Positions lie between 4,280 and 4,999, past the 1,024 asked for here, so the add
                // has to be the one that expands the range.
                if (!sets[doc]) sets[doc] = CIIndexSetCreateWithRange(nullptr, 0, 1024, 1);
                CIIndexSetAddIndexExpandingRange(sets[doc], pos);
            }
        }
        for (CIIndexSetRef s : sets)
            if (s) TSRelease(s);
    }
    state.SetItemsProcessed(int64_t(f.positions) * state.iterations());
}

// ---- Sort scaling ----

const std::vector<AnnotatedPositionOffset_t> &sort_input() {
    // Filled at the first call and then handed out as const, so both sorts copy the same 2,000,000
    // entries. Offsets run from 1 to 2^40, and the fourth field keeps the entry's index before
    // sorting.
    static std::vector<AnnotatedPositionOffset_t> v;
    if (v.empty()) {
        std::mt19937_64 rng(9);
        v.resize(2000000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = {1 + rng() % (1ull << 40), nullptr, 0, i, 0, 0};
    }
    return v;
}

// Threads come from the processors the process may use: run under taskset to scale.
void BM_AnnotatedParallelSort(benchmark::State &state) {
    const auto &in = sort_input();
    std::vector<AnnotatedPositionOffset_t> v;
    for (auto _ : state) {
        state.PauseTiming();
        // The sort works in place, so without a new copy every later iteration would get sorted
        // input.
        v = in;
        state.ResumeTiming();
        parallel_qsort_AnnotatedPositionOffset_t(v.data(), int64_t(v.size()));
    }
    state.counters["threads"] = ki_dispatch_cpu_count();
    state.SetItemsProcessed(int64_t(in.size()) * state.iterations());
}

void BM_AnnotatedStdSort(benchmark::State &state) {
    const auto &in = sort_input();
    std::vector<AnnotatedPositionOffset_t> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = in;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.offset < b.offset; });
    }
    state.SetItemsProcessed(int64_t(in.size()) * state.iterations());
}

}  // namespace

BENCHMARK(BM_PayloadIterate)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_VarintDeltaDecode)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_PositionIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIterateCompacted)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionVarintDecode)->Unit(benchmark::kMillisecond);
// Wall-clock time, because the CPU time of the calling thread would miss work done on the pool's
// threads; BM_AnnotatedStdSort uses it too so that the two compare.
BENCHMARK(BM_AnnotatedParallelSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnnotatedStdSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
