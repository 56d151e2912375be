// Posting-chunk encode and decode speed (ids per second) and size (bytes per id) for dense and
// sparse descending id lists, beside a plain base-128 delta list as the baseline; decoding one id
// per call and a block at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "postings/PostingChunk.h"
#include "postings/disk_utils.h"

namespace {

constexpr uint32_t kCount = 100000;

// Dense: about 9 of 10 documents present; sparse: one in 300 on average.
const std::vector<uint32_t> &ids(bool dense) {
    static std::vector<uint32_t> lists[2];
    std::vector<uint32_t> &v = lists[dense];
    if (v.empty()) {
        std::mt19937 rng(dense ? 1 : 2);
        std::uniform_int_distribution<uint32_t> gap(1, dense ? 1 : 600);
        uint32_t cur = 1;
        for (uint32_t i = 0; i < kCount; ++i) {
            cur += dense ? (rng() % 10 == 0 ? 2 : 1) : gap(rng);
            v.push_back(cur);
        }
        std::reverse(v.begin(), v.end());
    }
    return v;
}

void varint_deltas(RunBuffer *rb, const std::vector<uint32_t> &v) {
    runBufferReserve(rb, v.size() * 5 + 10);
    uint32_t prev = v[0];
    rb->used = ci::writeVInt32(rb->bytes, rb->used, prev);
    for (size_t i = 1; i < v.size(); ++i) {
        rb->used = ci::writeVInt32(rb->bytes, rb->used, prev - v[i]);
        prev = v[i];
    }
}

void BM_PackChunks(benchmark::State &state) {
    const auto &v = ids(state.range(0));
    FlattenPostingsContext ctx;
    FlattenPostingsContextInit(&ctx);
    RunBuffer rb;
    for (auto _ : state) {
        rb.used = 0;
        packPostingChunks(&rb, v.data(), kCount, &ctx);
        benchmark::DoNotOptimize(rb.bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    state.counters["bytes_per_id"] = double(rb.used) / kCount;
    runBufferFree(&rb);
    FlattenPostingsContextDestroy(&ctx);
}

void BM_PackVarintDeltas(benchmark::State &state) {
    const auto &v = ids(state.range(0));
    RunBuffer rb;
    for (auto _ : state) {
        rb.used = 0;
        varint_deltas(&rb, v);
        benchmark::DoNotOptimize(rb.bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    state.counters["bytes_per_id"] = double(rb.used) / kCount;
    runBufferFree(&rb);
}

void BM_EnumerateChunks(benchmark::State &state) {
    const auto &v = ids(state.range(0));
    RunBuffer rb;
    packPostingChunks(&rb, v.data(), kCount, nullptr);
    for (auto _ : state) {
        PostingChunkEnumerator e;
        PostingChunkEnumeratorSet(&e, rb.bytes, rb.used);
        uint64_t sum = 0;
        while (uint64_t d = PostingChunkEnumeratorNextDocID(&e, nullptr)) sum += d;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    runBufferFree(&rb);
}

// What a reader does with a block: every id touched, with four sums so that the adds run side by
// side rather than one after another.
uint64_t sum_block(const uint64_t *ids, size_t n) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += ids[i];
        s1 += ids[i + 1];
        s2 += ids[i + 2];
        s3 += ids[i + 3];
    }
    for (; i < n; ++i) s0 += ids[i];
    return s0 + s1 + s2 + s3;
}

// The block decoder: ids a chunk at a time into an array of 256, the way iteration paths read;
// read(block, n) is what the reader does with each block.
template <class Read>
void enumerate_blocks(benchmark::State &state, Read read) {
    const auto &v = ids(state.range(0));
    RunBuffer rb;
    packPostingChunks(&rb, v.data(), kCount, nullptr);
    uint64_t block[256];
    for (auto _ : state) {
        PostingChunkEnumerator e;
        PostingChunkEnumeratorSet(&e, rb.bytes, rb.used);
        uint64_t sum = 0;
        while (size_t n = PostingChunkEnumeratorNextDocIDs(&e, block, nullptr, 256))
            sum += read(block, n);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    state.counters["bytes_per_id"] = double(rb.used) / kCount;
    runBufferFree(&rb);
}

void BM_EnumerateChunksBlock(benchmark::State &state) { enumerate_blocks(state, sum_block); }

// The decoder alone: the reader keeps one id of each block, so the figure is the decoder's
// rather than the decoder's and a summing reader's together.
void BM_EnumerateChunksBlockDecodeOnly(benchmark::State &state) {
    enumerate_blocks(state, [](const uint64_t *block, size_t n) { return block[n - 1]; });
}

bool count_range(void *context, DocIDRange range, const uint8_t *bits, PostingType) {
    auto *sum = static_cast<uint64_t *>(context);
    if (!bits) {
        *sum += range.length;
        return true;
    }
    const uint32_t nbytes = (range.length + 7) / 8;
    for (uint32_t i = 0; i < nbytes; ++i) *sum += __builtin_popcount(bits[i]);
    return true;
}

void BM_UnpackChunks(benchmark::State &state) {
    const auto &v = ids(state.range(0));
    RunBuffer rb;
    packPostingChunks(&rb, v.data(), kCount, nullptr);
    for (auto _ : state) {
        uint64_t sum = 0;
        size_t off = 0;
        while (off < rb.used &&
               unpackPostingChunk(rb.bytes, &off, rb.used, v[0] + 1, count_range, &sum)) {
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    runBufferFree(&rb);
}

void BM_DecodeVarintDeltas(benchmark::State &state) {
    const auto &v = ids(state.range(0));
    RunBuffer rb;
    varint_deltas(&rb, v);
    for (auto _ : state) {
        size_t off = 0;
        uint32_t doc = 0, d = 0;
        uint64_t sum = 0;
        (void)ci::readVInt32(rb.bytes, &off, rb.used, &doc);
        sum += doc;
        while (off < rb.used && ci::readVInt32(rb.bytes, &off, rb.used, &d)) {
            doc -= d;
            sum += doc;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    runBufferFree(&rb);
}

}  // namespace

// Argument: 1 dense, 0 sparse.
BENCHMARK(BM_PackChunks)->Arg(1)->Arg(0);
BENCHMARK(BM_PackVarintDeltas)->Arg(1)->Arg(0);
BENCHMARK(BM_EnumerateChunks)->Arg(1)->Arg(0);
BENCHMARK(BM_EnumerateChunksBlock)->Arg(1)->Arg(0);
BENCHMARK(BM_EnumerateChunksBlockDecodeOnly)->Arg(1)->Arg(0);
BENCHMARK(BM_UnpackChunks)->Arg(1)->Arg(0);
BENCHMARK(BM_DecodeVarintDeltas)->Arg(1)->Arg(0);
BENCHMARK_MAIN();
