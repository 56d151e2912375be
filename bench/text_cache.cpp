// Text-cache writes: 2 KiB texts from the corpus through ki_update_text_content_cache_for_oid
// (unlink, exclusive create, write, rename) beside the baseline of truncating and writing the same
// bytes in place at the same paths, the floor a cache file write stands on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchScratch.h"
#include "core/index/KITextCache.h"
#include "core/index/KestrumIndex.h"

namespace {

// Times replacing cache files under object ids 1 to 1000, one file per iteration, through the
// index's cache function and through plain open, write and close calls. Corpus texts are cut to
// size once per process and shared, while each benchmark run gets its own index over a scratch
// directory. The plain variant needs its files to exist, so it first creates them through the
// cache function, untimed. If the corpus yields no usable text, the run is skipped with the
// reason.
constexpr size_t kTextBytes = 2048;
// Ids wrap after this many writes: n = 999 writes id 1000 and n = 1000 writes id 1 again, so from
// then on existing files are replaced.
constexpr int64_t kItems = 1000;

struct Texts {
    std::vector<std::string> texts;
    std::string why;
    Texts() {
        why = kibench::for_each_corpus_file(37, [&](const std::string &, const std::string &body) {
            // Bodies must be strictly longer than the cut, which keeps body[cut] below in range.
            // Once 512 texts are held, further files are ignored.
            if (texts.size() >= 512 || body.size() <= kTextBytes) return;
            // Bytes of the form 10xxxxxx continue a character. If a three-byte € starts at 2047,
            // body[2048] is a continuation byte and cut moves to 2047, leaving the whole € out.
            // Valid UTF-8 loses at most 3 bytes this way.
            size_t cut = kTextBytes;  // back to the start of a character
            while (cut > 0 && (uint8_t(body[cut]) & 0xC0) == 0x80) cut--;
            TSStringRef probe =
                TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(body.data()),
                                        TSIndex(cut), kTSStringEncodingUTF8, false);
            if (!probe) return;  // not UTF-8 text
            TSRelease(probe);
            texts.push_back(body.substr(0, cut));
        });
        // Keeps an earlier reason from the corpus walk if there is one.
        if (why.empty() && texts.empty()) why = "no corpus file of 2 KiB";
    }
};
const Texts &texts() {
    static Texts t;
    return t;
}

struct CacheIndex {
    kibench::Scratch dir{"textcache"};
    KIRef index = ki_alloc_index(KIFileOps{}, nullptr, nullptr);
    alignas(8) char fakeDirStore[8] = {};  // the cache only asks whether there is one
    CacheIndex() {
        // The index gets a descriptor of its own, closed in the destructor, while dir.dirfd stays
        // open for the plain writes.
        index->dirFd = dup(dir.dirfd);
        index->metaInfo.version = 95;
        index->dirStore = reinterpret_cast<ReverseDirStore *>(fakeDirStore);
        index->set_flag(kKIFlagSameDevice);
        index->set_flag(kKIFlagIndexCap8000);
    }
    ~CacheIndex() {
        close(index->dirFd);
        // The pointer leads to a member array, not to a real store, so it is cleared before the
        // index is torn down.
        index->dirStore = nullptr;
        ki_free_index(index);
    }
};

void BM_text_cache_write(benchmark::State &state) {
    const Texts &t = texts();
    if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
    CacheIndex ci;
    std::vector<TSStringRef> strings;
    // Decoded before the loop, so the timing covers the cache write and not the making of strings.
    for (const std::string &s : t.texts)
        strings.push_back(TSStringCreateWithBytes(nullptr,
                                                  reinterpret_cast<const uint8_t *>(s.data()),
                                                  TSIndex(s.size()), kTSStringEncodingUTF8, false));
    for (TSStringRef s : strings)
        if (!s) return state.SkipWithError("a corpus text is not UTF-8");
    int64_t n = 0;
    for (auto _ : state) {
        // Ids and texts wrap separately: with 512 texts, id 1 first gets text 0 and, 1000 writes
        // later, text 488.
        ki_update_text_content_cache_for_oid(ci.index, 1 + n % kItems,
                                             strings[size_t(n) % strings.size()]);
        n++;
    }
    for (TSStringRef s : strings) TSRelease(s);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kTextBytes));
}

void BM_in_place_write(benchmark::State &state) {
    const Texts &t = texts();
    if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
    CacheIndex ci;
    // The same levels and names, made once.
    for (int64_t oid = 1; oid <= kItems; oid++) {
        // One character will do, because the file just has to exist: the timed open has no
        // O_CREAT, and O_TRUNC drops the old content.
        TSStringRef s = TSStringCreateWithCString(nullptr, "x", kTSStringEncodingUTF8);
        ki_update_text_content_cache_for_oid(ci.index, oid, s);
        TSRelease(s);
    }
    int64_t n = 0;
    for (auto _ : state) {
        char rel[kKICachePathMax];
        // Must give the path the cache function used for this id, or the open would find no file.
        ki_cache_relative_path(1 + n % kItems, "txt", rel);
        const std::string &text = t.texts[size_t(n) % t.texts.size()];
        const int fd = openat(ci.dir.dirfd, rel, O_WRONLY | O_TRUNC | O_CLOEXEC);
        benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
        close(fd);
        n++;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kTextBytes));
}

BENCHMARK(BM_text_cache_write);
BENCHMARK(BM_in_place_write);

}  // namespace

BENCHMARK_MAIN();
