// The corpus as documents for the indexing benchmarks (every stride-th file, its text as field 0),
// the bytes a directory takes on disk, and the contentless FTS5 baseline indexing the same texts
// in one transaction.
#pragma once

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <host/Tessel.h>
#include "BenchCorpus.h"
#include "BenchScratch.h"

namespace kibench {

// Holds one corpus text and the field dictionary built from it. There is no destructor to release
// fields, so copies share the one reference made in corpus_documents.
struct Document {
    std::string text;
    TSDictionaryRef fields;
};

// After corpus_documents has filled it, an empty missing means docs has at least one entry. The
// bytes total covers just the texts kept in docs, so rates leave out skipped files.
struct Documents {
    std::vector<Document> docs;
    size_t bytes = 0;
    std::string missing;
};

// The set is built on the first call and kept until the program ends, so returned references stay
// valid. The stride of that first call settles the selection; a later call gets the same set
// whatever it passes.
inline const Documents &corpus_documents(size_t stride) {
    static Documents *c = [stride] {
        auto *c = new Documents();
        // The lambda returns nothing, so for_each_corpus_file walks the manifest to its end, and a
        // rejected file is passed over without stopping it.
        c->missing = for_each_corpus_file(stride, [&](const std::string &, std::string text) {
            TSStringRef s =
                TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                        TSIndex(text.size()), kTSStringEncodingUTF8, false);
            if (!s || text.empty()) return;  // not UTF-8
            // The key is the field number 0 held in the pointer itself, not an object, which is
            // why the dictionary is created with null key callbacks.
            const void *keys[] = {reinterpret_cast<const void *>(uintptr_t(0))};
            const void *values[] = {s};
            TSDictionaryRef fields = TSDictionaryCreate(nullptr, keys, values, 1, nullptr,
                                                        &kTSTypeDictionaryValueCallBacks);
            TSRelease(s);
            // The size must be read before the next line moves the text away.
            c->bytes += text.size();
            c->docs.push_back({std::move(text), fields});
        });
        // A manifest that yields no usable text counts as a missing corpus, so benchmarks skip
        // instead of dividing by zero bytes.
        if (c->missing.empty() && c->docs.empty())
            c->missing = "the corpus at " + corpus_dir() + " holds no text";
        return c;
    }();
    return *c;
}

// Skips the benchmark with the loader's message when the corpus is missing; true then.
inline bool skip_without_corpus(benchmark::State &state, const Documents &docs) {
    if (docs.missing.empty()) return false;
    state.SkipWithError(docs.missing.c_str());
    return true;
}

// The nftw callback has no argument for user data, so the total passes through a static that is
// reset on entry. Calls must therefore not overlap.
inline uint64_t directory_bytes(const std::string &path) {
    static uint64_t sum;
    sum = 0;
    nftw(
        path.c_str(),
        [](const char *, const struct stat *st, int type, FTW *) {
            // st_blocks counts units of 512 bytes, so this is allocated space: a 100-byte file
            // occupying 8 blocks adds 4096.
            if (type == FTW_F) sum += uint64_t(st->st_blocks) * 512;
            return 0;
        },
        16, FTW_PHYS);
    return sum;
}

// Runs the FTS5 baseline over docs once per iteration; reports docs/s, bytes/s and index bytes
// per corpus byte.
inline void fts5_contentless(benchmark::State &state, const Documents &corpus) {
    double indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scratch dir("fts5");
        const std::string path = dir.path + "/fts.db";
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='')", nullptr, nullptr,
                     nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        int64_t rowid = 1;
        for (const Document &d : corpus.docs) {
            sqlite3_bind_int64(insert, 1, rowid++);
            sqlite3_bind_text(insert, 2, d.text.data(), int(d.text.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_close(db);
        // The size is taken after the close and while dir still exists. Each iteration overwrites
        // it, so the counter reflects the last index built.
        indexBytes = double(directory_bytes(dir.path));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * corpus.docs.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * corpus.bytes));
    state.counters["index_bytes_per_corpus_byte"] = indexBytes / double(corpus.bytes);
}

}  // namespace kibench
