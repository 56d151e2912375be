// Compaction of a postings payload of 1 to 128 pulses over 20,000 terms: each pulse holds every
// other term with a short chunk of newer documents. Bytes are the old payload's.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <random>
#include <vector>

#include "BenchScratch.h"
#include "common/files/fd_obj.h"
#include "postings/PayloadCompaction.h"
#include "postings/PostingChunk.h"
#include "postings/disk_utils.h"

namespace {

// Builds an old postings payload from seeded random records, then times CICompactPayloads moving
// it into an empty new one. fill appends the records of chunk_record pulse by pulse to a payload
// from open_payload, and every iteration compacts that same old payload again. Creating, freeing
// and deleting the new payload happens while the clock is stopped. Term ids start at 1, so the
// highest is 19,999.
constexpr uint32_t kTerms = 20000;

// Packs two to seven ids going down from top in steps of 1 to 5, so a record reaches at most 30
// below top. The chunk follows two variable-length numbers, the second being its byte count.
std::vector<uint8_t> chunk_record(uint32_t top, std::mt19937 *rng) {
    std::vector<uint32_t> ids;
    for (uint32_t d = top, n = 2 + (*rng)() % 6; ids.size() < n; d -= 1 + (*rng)() % 5)
        ids.push_back(d);
    RunBuffer rb;
    packPostingChunks(&rb, ids.data(), uint32_t(ids.size()), nullptr);
    std::vector<uint8_t> out(16);
    size_t n = ci::writeVInt64(out.data(), 0, 1);
    n = ci::writeVInt32(out.data(), n, uint32_t(rb.used));
    out.resize(n);
    out.insert(out.end(), rb.bytes, rb.bytes + rb.used);
    runBufferFree(&rb);
    return out;
}

bool open_payload(PayloadData *pd, int dirfd, const char *name) {
    _initPayload(pd, true);
    const std::string table = std::string(name) + ".termIds";
    return initPayload(pd, fd_create(dirfd, name, O_RDWR | O_CREAT),
                       fd_create(dirfd, table.c_str(), O_RDWR | O_CREAT), false, true, 95) &&
           termIdStoreAllocBulk(&pd->termIds, kTerms) == 0;
}

// Old payload: `pulses` flushes, the newest holding the highest documents.
bool fill(PayloadData *pd, int pulses) {
    std::mt19937 rng(7);
    const uint32_t perPulse = 40 * 128 / uint32_t(pulses);  // the same documents in all
    for (int p = 0; p < pulses; ++p) {
        PayloadPulse pulse;
        payload_pulse_begin(&pulse, pd, false, nullptr, nullptr);
        for (TermId t = kTerms - 1 - uint32_t(p % 2); t >= 1; t -= 2) {
            // With 128 pulses perPulse is 40 and the tops run 140, 180 and so on to 5,220; with
            // one pulse the only top is 5,220 too. Steps of 40 exceed the 30 a record can span, so
            // pulses never share a document.
            const std::vector<uint8_t> r = chunk_record(perPulse * uint32_t(p + 1) + 100, &rng);
            uint64_t at;
            if (payload_pulse_append(&pulse, pd, t, t > 2 ? t - 2 : 0, r.data(), r.size(), &at) ||
                !termIdStoreSetOffset(&pd->termIds, t, at))
                return false;
            // An unsigned id would wrap round on t - 2 and still satisfy t >= 1, so the loop ends
            // here at 1 or 2.
            if (t < 3) break;
        }
        if (payload_pulse_end(&pulse, pd)) return false;
    }
    return true;
}

void BM_CompactPostings(benchmark::State &state) {
    const int pulses = int(state.range(0));
    kibench::Scratch dir("payload-compaction");
    PayloadData old;
    if (!open_payload(&old, dir.dirfd, "indexPostings") || !fill(&old, pulses))
        return state.SkipWithError("building the payload failed");
    std::vector<uint32_t> ids(kTerms);
    for (uint32_t i = 1; i < kTerms; ++i) ids[i] = i;
    const TermIdMap map{ids.data(), kTerms};
    for (auto _ : state) {
        state.PauseTiming();
        PayloadData fresh;
        if (!open_payload(&fresh, dir.dirfd, "newPostings"))
            return state.SkipWithError("creating the new payload failed");
        state.ResumeTiming();
        if (CICompactPayloads(&fresh, kCompactPostings, nullptr, &map, &old, "index", -1,
                              nullptr) != 0)
            state.SkipWithError("compaction failed");
        state.PauseTiming();
        // With both names removed afterwards, the next open_payload creates empty files instead of
        // opening the ones just written.
        freePayload(&fresh);
        (void)unlinkat(dir.dirfd, "newPostings", 0);
        (void)unlinkat(dir.dirfd, "newPostings.termIds", 0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(old.payloadSize));
    freePayload(&old);
}

}  // namespace

BENCHMARK(BM_CompactPostings)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
