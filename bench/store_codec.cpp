// Object codec: pack and inflate of a typical 20-field item record, objects per second, beside
// a plain copy of the same record as the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "store/DBCommon.h"
#include "store/DBFields.h"
#include "store/MemoryTables.h"
#include "store/ObjectCodec.h"

namespace {

// Measures what it costs to turn one in-memory record into its packed form and back. The three
// benchmarks each build the same record over their own tables, time one operation in a loop and
// free the result inside that loop, so every figure includes a release. The record and its tables
// stay alive for the whole run and are shared by all iterations. Size counters beside the timings
// let the packed form be compared with the record's used bytes.
db_obj *typical_item(MemoryTables &tables) {
    auto *o = static_cast<db_obj *>(std::calloc(1, 1024));
    o->oid = 123456789;
    o->size = 1024;
    // No field has been added yet, so only the header counts as used; the 1024 set above matches
    // the calloc size.
    o->used_bytes = kDBObjHeaderSize;
    o->mtime = 1766800000000000ull;
    o->parent_oid = 123456000;
    o->docId = 98765;
    // Captures o by reference and passes its address on, so each add, and the final return, works
    // with whatever pointer the call before left there.
    auto add = [&](const char *name, int flags, dbfield_enum type, const void *v, size_t n) {
        if (db2_add_field(&tables, &o, 0, name, 0, flags, type, v, static_cast<db_int32_t>(n)))
            std::abort();
    };
    auto str = [&](const char *name, const char *s, int flags = 0) {
        // The length counts the terminating NUL: "en" is passed as 3 bytes.
        add(name, flags, DBF_STRING, s, std::strlen(s) + 1);
    };
    const double date = 788000000.5;
    const int64_t size = 1048576, blocks = 2048;
    const int32_t mode = 0644, uid = 501, gid = 20;
    const uint8_t yes = 1;
    str("kQVItemFSName", "Quarterly report 2026.pdf");
    str("kQVItemDisplayName", "Quarterly report 2026");
    str("kQVItemContentType", "com.adobe.pdf", DB_FIELD_UNIQUED);
    str("kQVItemKind", "PDF document", DB_FIELD_UNIQUED);
    str("kQVItemCreator", "Report Writer", DB_FIELD_UNIQUED);
    str("kQVItemTitle", "Quarterly report");
    str("kQVItemAuthors", "A. Writer");
    str("kQVItemLanguages", "en", DB_FIELD_UNIQUED | DB_FIELD_ARRAY_VAL);
    add("kQVItemFSSize", 0, DBF_INT64, &size, 8);
    add("kQVItemPhysicalSize", 0, DBF_INT64, &blocks, 8);
    add("kQVItemFSCreationDate", 0, DBF_DATE, &date, 8);
    add("kQVItemFSContentChangeDate", 0, DBF_DATE, &date, 8);
    add("kQVItemLastUsedDate", 0, DBF_DATE, &date, 8);
    add("kQVItemFSOwnerUserID", 0, DBF_INT32, &uid, 4);
    add("kQVItemFSOwnerGroupID", 0, DBF_INT32, &gid, 4);
    add("kQVItemFSPermissions", 0, DBF_UINT16, &mode, 2);
    add("kQVItemFSInvisible", DB_FIELD_BOOLEAN, DBF_UINT8, &yes, 1);
    const int32_t pages[] = {12, 595, 842};
    // The length is in bytes, not elements: three 4-byte values make 12.
    add("kQVItemPageInfo", DB_FIELD_ARRAY_VAL, DBF_INT32, pages, sizeof pages);
    const char *values[] = {"Quarterly report", "Rapport trimestriel"};
    // Lengths here leave out the NUL, unlike those of str: "Quarterly report" is 16 characters.
    // The 2 in the call counts the strings.
    const db_int32_t lengths[] = {16, 19};
    const char *langs[] = {"en", "fr"};
    if (db2_add_localized_string_field(&tables, &o, "kQVItemDescription", 0, values, lengths, 2,
                                       langs))
        std::abort();
    const uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    add("kQVItemContentDigest", 0, DBF_RAW, digest, sizeof digest);
    return o;
}

void BM_serializeDBO(benchmark::State &state) {
    MemoryTables tables;
    db_obj *o = typical_item(tables);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        if (serializeDBO(&tables, o, &out)) state.SkipWithError("pack failed");
        benchmark::DoNotOptimize(out);
        // Freed in each iteration, or memory would grow with the iteration count.
        ldb_free(out);
    }
    state.SetItemsProcessed(state.iterations());
    // Read before the release below, which ends the use of o.
    state.counters["used_bytes"] = o->used_bytes;
    db_release_obj(o);
}
BENCHMARK(BM_serializeDBO);

void BM_inflateDBO(benchmark::State &state) {
    MemoryTables tables;
    db_obj *o = typical_item(tables);
    uint8_t *packed = nullptr;
    // Packed once, outside the timed loop, with the same tables that built the record and later
    // inflate it.
    if (serializeDBO(&tables, o, &packed)) std::abort();
    for (auto _ : state) {
        db_obj *back = inflateDBO(&tables, packed);
        benchmark::DoNotOptimize(back);
        db_release_obj(back);
    }
    state.SetItemsProcessed(state.iterations());
    // Taken while packed is still allocated; set it against used_bytes of the pack benchmark.
    state.counters["packed_bytes"] = ldb_packed_size(packed);
    ldb_free(packed);
    db_release_obj(o);
}
BENCHMARK(BM_inflateDBO);

// Baseline: a heap copy of the in-memory record.
void BM_db_copy_obj(benchmark::State &state) {
    MemoryTables tables;
    db_obj *o = typical_item(tables);
    for (auto _ : state) {
        db_obj *c = db_copy_obj(o, 0);
        benchmark::DoNotOptimize(c);
        db_release_obj(c);
    }
    state.SetItemsProcessed(state.iterations());
    db_release_obj(o);
}
BENCHMARK(BM_db_copy_obj);

}  // namespace

BENCHMARK_MAIN();
