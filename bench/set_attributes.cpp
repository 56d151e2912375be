// The write path of one item: KISetAttributes with 20 attributes and 2 KiB of corpus text, applied
// on the bench thread through the Set Attributes work function, into a created index whose live
// content index is one current-format segment (its flush is left to the content-index bench).
// The split by stage uses the hook table, the cache seam and the write-back's store hook as time
// marks. Baseline: SQLite inserting the same 20 attributes and text, 1,000 rows per transaction.
#include <benchmark/benchmark.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchScratch.h"
#include "BenchVolume.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "paths/FileTree.h"

// The content index's own header defines counters the index header defines too: the two calls
// used here are declared as they stand.
struct ContentIndex;
typedef ContentIndex *ContentIndexPtr;
ContentIndexPtr createIndex(int dirFd, const char *prefix, uint64_t base, const char *label,
                            bool deleteFirst, bool keepFullProperties, bool withForwardStore,
                            bool bulkTarget, bool docIdPositions, int *err, int32_t version);
void freeIndex(ContentIndexPtr index);

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTextBytes = 2048;
// Sizes the SQLite table only. attributes_for reaches the same number by hand: 2 type keys, 8
// texts, 5 numbers, 2 dates, 1 Boolean, 1 author list and 1 text content, so a change on either
// side has to be made on both.
constexpr int kAttributes = 20;

// Up to 512 pieces of corpus text, loaded by the constructor. An empty why means at least one text
// is there; the benchmarks test it first, because they index texts modulo its size.
struct Texts {
    std::vector<std::string> texts;
    std::string why;
    Texts() {
        why = kibench::for_each_corpus_file(37, [&](const std::string &, const std::string &body) {
            if (texts.size() >= 512 || body.size() <= kTextBytes) return;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character
            // starts at 2047, body[2048] is such a byte and the cut moves back to 2047, leaving
            // the whole character out.
            size_t cut = kTextBytes;
            while (cut > 0 && (uint8_t(body[cut]) & 0xC0) == 0x80) cut--;
            // Built only to test the bytes: a null result means they do not form a UTF-8 string,
            // and the file is skipped.
            TSStringRef probe =
                TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(body.data()),
                                        TSIndex(cut), kTSStringEncodingUTF8, false);
            if (!probe) return;
            TSRelease(probe);
            texts.push_back(body.substr(0, cut));
        });
        if (why.empty() && texts.empty()) why = "no corpus file of 2 KiB";
    }
};
const Texts &texts() {
    static Texts t;
    return t;
}

TSStringRef cstr(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

// The 20 attributes of item i (strings, numbers, dates, a Boolean, arrays) and its text.
TSDictionaryRef attributes_for(uint64_t i, const std::string &text) {
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    // Takes over the caller's reference to v: the dictionary holds its own, so key and value are
    // both released here. Values can thus be created inside the call, while a shared constant such
    // as kTSBooleanTrue has to be retained first.
    auto set = [&](const char *key, TSTypeRef v) {
        TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
        TSDictionarySetValue(d, k, v);
        TSRelease(k);
        TSRelease(v);
    };
    const int64_t n = int64_t(i);
    const double when = 7.0e8 + double(i);
    const void *tree[2] = {TSSTR("public.text"), TSSTR("public.data")};
    set("kQVItemContentTypeTree", TSArrayCreate(nullptr, tree, 2, &kTSTypeArrayCallBacks));
    set("kQVItemContentType", cstr("public.text"));
    for (int a = 0; a < 8; ++a)
        set(("kQVItemText" + std::to_string(a)).c_str(),
            cstr("value " + std::to_string(a) + " of item " + std::to_string(i)));
    for (int a = 0; a < 5; ++a)
        set(("kQVItemNumber" + std::to_string(a)).c_str(),
            TSNumberCreate(nullptr, kTSNumberSInt64Type, &n));
    set("kQVItemContentCreationDate", TSDateCreate(nullptr, when));
    set("kQVItemContentModificationDate", TSDateCreate(nullptr, when + 1));
    set("kQVItemIsBook", TSRetain(kTSBooleanTrue));
    const void *authors[2] = {TSSTR("Ann"), TSSTR("Bo")};
    set("kQVItemAuthors", TSArrayCreate(nullptr, authors, 2, &kTSTypeArrayCallBacks));
    set("kQVItemTextContent", cstr(text));  // the 20th: the text
    return d;
}

// Stage clocks: the content index's update, the cache write and the store write are marked.
struct Stages {
    Clock::time_point ciStart, storeStart;
    double ci = 0, cache = 0, writeBack = 0, total = 0;
};
// Global because the hooks have fixed signatures with no place for a context pointer.
Stages gStages;
ki_content_index_ops gOps;
ki_update_seams gSeams;
ContentIndexPtr gCI = nullptr;

// The hook table's handle of a current-format index is the object itself.
ContentIndex *the_ci(ContentIndexList *) { return gCI; }
ContentIndex *the_sync_ci(ContentIndexList *, int32_t) { return gCI; }
bool no_flush(ContentIndex *, bool, uint32_t) { return false; }
// Calls the entry of the default table rather than that of gOps, which is this very function and
// would recurse without end.
int timed_update(ContentIndex *ci, int n, const uint64_t *path, uint64_t oid, uint8_t group,
                 TSDictionaryRef old, TSDictionaryRef decoded, TSDictionaryRef extra,
                 uint64_t docId, uint64_t *newDoc, uint32_t kind, bool legacy) {
    const auto t0 = Clock::now();
    const int r = ki_default_ci_ops().update_content(ci, n, path, oid, group, old, decoded, extra,
                                                     docId, newDoc, kind, legacy);
    gStages.ci += std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}
void timed_cache(KIRef index, uint64_t oid, TSTypeRef text) {
    const auto t0 = Clock::now();
    ki_default_update_seams().text_cache_write(index, oid, text);
    gStages.cache += std::chrono::duration<double>(Clock::now() - t0).count();
}
// Only notes the time: the flag is left as it is and 0 is returned. If it is called more than once
// for an item, the last call counts.
int mark_store(const db_obj *, bool *) {
    gStages.storeStart = Clock::now();
    return 0;
}

using kibench::Volume;

void BM_SetAttributes(benchmark::State &state) {
    const Texts &t = texts();
    if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
    Volume host;
    kibench::Scratch dir("setattr-index");
    KIRef index = nullptr;
    TSStringRef path = cstr(dir.path);
    KIVolumeParams indexVolume = host.volume;
    if (KICreateIndex(&index, path, &host.volume, &indexVolume, kKIOpenCreateFallback, nullptr,
                      nullptr, nullptr, KIFileOps{}, &host.callbacks, host.psid) < 0 ||
        !index) {
        TSRelease(path);
        return state.SkipWithError("index not created");
    }
    TSRelease(path);
    int err = 0;
    gCI = createIndex(dir.dirfd, "bench.", 0, "bench", true, false, false, false, true, &err, 95);
    if (!gCI) return state.SkipWithError("content index not created");
    // Starts from the default table and replaces four entries, so the other operations keep their
    // default behaviour. The hooks go in once both indexes exist.
    gOps = ki_default_ci_ops();
    gOps.live_index = the_ci;
    gOps.sync_index = the_sync_ci;
    gOps.update_content = timed_update;
    gOps.ci_should_flush = no_flush;
    ki_set_content_index_ops(&gOps);
    gSeams = ki_default_update_seams();
    gSeams.text_cache_write = timed_cache;
    ki_set_update_seams(&gSeams);
    gKIWriteBackFault = mark_store;
    gStages = Stages{};

    uint64_t oid = 1000;
    size_t next = 0;
    for (auto _ : state) {
        // Building the attributes and the context is left out of both the benchmark's time and
        // gStages, whose total starts at t0 below.
        state.PauseTiming();
        // A new id each round, so every round adds an item instead of updating one; the first is
        // 1001, as in the SQLite baseline.
        ++oid;
        (void)directoryStoreSetParent(index->dirStore, oid, 2);
        TSDictionaryRef attrs = attributes_for(oid, t.texts[next++ % t.texts.size()]);
        ki_set_attr_ctx *ctx = ki_set_attr_ctx_create(index, oid, attrs, nullptr, 0, 5);
        TSRelease(attrs);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        setAttributes(ctx, false);  // the work function, on this thread
        const auto t1 = Clock::now();
        gStages.total += std::chrono::duration<double>(t1 - t0).count();
        // Runs from the store mark to the end of the work function, so anything done after the
        // store counts as write-back.
        gStages.writeBack += std::chrono::duration<double>(t1 - gStages.storeStart).count();
    }
    const double items = double(state.iterations());
    state.SetItemsProcessed(int64_t(items));
    state.counters["us_total"] = gStages.total / items * 1e6;
    // What is left after the three marked stages: with 100 us in all, 40 in the content index, 10
    // in the cache and 30 in the write-back, it is 20. This holds as long as the first two finish
    // before the store mark; otherwise their time would be taken off twice.
    state.counters["us_fields"] =
        (gStages.total - gStages.ci - gStages.cache - gStages.writeBack) / items * 1e6;
    state.counters["us_content_index"] = gStages.ci / items * 1e6;
    state.counters["us_cache"] = gStages.cache / items * 1e6;
    state.counters["us_write_back"] = gStages.writeBack / items * 1e6;
    // The order matters: the index is closed while the hook table still leads to gCI, then the
    // table is reset, and only then is gCI freed, so the_ci cannot hand out a freed index.
    gKIWriteBackFault = nullptr;
    ki_set_update_seams(nullptr);
    KICloseIndex(index);
    ki_set_content_index_ops(nullptr);
    freeIndex(gCI);
    gCI = nullptr;
}

void BM_SQLiteInsert(benchmark::State &state) {
    const Texts &t = texts();
    if (!t.why.empty()) return state.SkipWithError(t.why.c_str());
    kibench::Scratch dir("setattr-sqlite");
    sqlite3 *db = nullptr;
    sqlite3_open((dir.path + "/items.db").c_str(), &db);
    // The columns have no declared type, so SQLite stores each value in the type it was bound
    // with. The insert ends up with 21 placeholders: the id and a0 to a19.
    std::string create = "CREATE TABLE items(oid INTEGER PRIMARY KEY";
    std::string insert = "INSERT OR REPLACE INTO items VALUES(?";
    for (int a = 0; a < kAttributes; ++a) {
        create += ", a" + std::to_string(a);
        insert += ",?";
    }
    create += ")";
    insert += ")";
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, insert.c_str(), -1, &stmt, nullptr);
    uint64_t oid = 1000;
    size_t next = 0, inTransaction = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        ++oid;
        const std::string &text = t.texts[next++ % t.texts.size()];
        // Parameters count from 1 and follow the order of attributes_for: 1 is the id, 2 and 3 the
        // types, 4 to 11 the texts, 12 to 16 the numbers, 17 and 18 the dates, 19 the Boolean, 20
        // the authors and 21 the text.
        int col = 1;
        sqlite3_bind_int64(stmt, col++, int64_t(oid));
        sqlite3_bind_text(stmt, col++, "public.text\x1fpublic.data", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, col++, "public.text", -1, SQLITE_STATIC);
        std::string values[8];
        for (int a = 0; a < 8; ++a) {
            values[a] = "value " + std::to_string(a) + " of item " + std::to_string(oid);
            sqlite3_bind_text(stmt, col++, values[a].c_str(), -1, SQLITE_TRANSIENT);
        }
        for (int a = 0; a < 5; ++a) sqlite3_bind_int64(stmt, col++, int64_t(oid));
        sqlite3_bind_double(stmt, col++, 7.0e8 + double(oid));
        sqlite3_bind_double(stmt, col++, 7.0e8 + double(oid) + 1);
        sqlite3_bind_int(stmt, col++, 1);
        // The literal is split because a hex escape takes in all hex digits that follow: joined,
        // \x1fB would be read as one escape.
        sqlite3_bind_text(stmt, col++,
                          "Ann\x1f"
                          "Bo",
                          -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, col++, text.data(), int(text.size()), SQLITE_STATIC);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
        // 20,000 rows make 20 commits inside the timed loop; the COMMIT after the loop then closes
        // an empty transaction.
        if (++inTransaction == 1000) {
            sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
            inTransaction = 0;
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

// A fixed count makes both sides end with the same 20,000 items, ids 1001 to 21000.
BENCHMARK(BM_SetAttributes)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteInsert)->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
