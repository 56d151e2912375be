// Helpers of the datastore tests: stores in a scratch index directory, objects with typical
// fields, a readable digest of an object's fields, and the store's invariant checker.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "store/DBCommon.h"
#include "store/DBFields.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"

using kitest::ScratchDir;

// Tests build a store, fill it with objects computed from (oid, version), and later compare
// digests of what comes back with digests of freshly built objects. No expected data is kept,
// because the same pair yields the same fields again. Digests take the store as an argument since
// some values are ids that only its string table can turn into text. StorePtr closes its store
// through the no-sync release, so a test that wants its changes on disk commits them before the
// pointer goes.
struct StoreCloser {
    void operator()(datastore_info *d) const {
        if (d) db_release_datastore_no_sync(d);
    }
};
using StorePtr = std::unique_ptr<datastore_info, StoreCloser>;

inline StorePtr create_store(const ScratchDir &dir, int flags = 0x2100) {
    return StorePtr(db_create_datastore(dir.fd(), "store.db", flags, false));
}
// A refused open shows up as a null StorePtr, so callers test the pointer before using it.
inline StorePtr open_store(const ScratchDir &dir, int flags = 0) {
    return StorePtr(db_get_datastore(dir.fd(), "store.db", flags));
}

// A deterministic pseudo-random number for (oid, i).
inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    // Folds the high bits into the low ones, which the callers' small remainders and shifts depend
    // on. Every step is reversible, so different inputs never give the same number.
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// An object of oid with a typical twenty-field record: names, kinds, sizes, dates, a path.
inline db_obj *make_object(datastore_info *dst, uint64_t oid, uint64_t version = 0,
                           int fields = 20) {
    // The block is zeroed, so docId, which the digest includes, stays 0. The caller frees the
    // result with std::free.
    auto *obj = static_cast<db_obj *>(std::calloc(1, 1024));
    obj->oid = oid;
    obj->size = 1024;
    obj->used_bytes = kDBObjHeaderSize;
    obj->parent_oid = oid / 16 + 2;
    obj->mtime = 1700000000000000ull + oid;
    // Versions up to 130 give each pair its own seed: oid 2 version 1 gives 263, oid 3 version 0
    // gives 393. Version 131 of oid 2 would also give 393.
    const uint64_t r = mix(oid * 131 + version);
    static const char *kKinds[] = {"Plain Text", "PDF Document", "Folder", "JPEG image",
                                   "Spreadsheet"};
    char text[256];
    for (int i = 0; i < fields; ++i) {
        char name[32];
        // Two digits make name order equal field order for up to 100 fields.
        std::snprintf(name, sizeof name, "kQVItemField%02d", i);
        int err = 0;
        switch (i % 5) {
            case 0:
                std::snprintf(text, sizeof text, "Document %llu v%llu report-%llu.txt",
                              static_cast<unsigned long long>(oid),
                              static_cast<unsigned long long>(version),
                              static_cast<unsigned long long>(r % 1000));
                // obj is passed by address, so only the pointer left after the last call may be
                // used or returned.
                err = db2_add_field(db_store_tables(dst), &obj, 0, name, 0, 0, DBF_STRING, text,
                                    static_cast<int>(std::strlen(text) + 1));
                break;
            case 1: {
                const char *k = kKinds[(r >> i) % 5];
                // Flag 0x10 makes the field hold a 4-byte string id instead of the text; digest
                // looks it up again.
                err = db2_add_field(db_store_tables(dst), &obj, 0, name, 0, 0x10, DBF_STRING, k,
                                    static_cast<int>(std::strlen(k) + 1));
                break;
            }
            case 2: {
                const int64_t v = static_cast<int64_t>((r >> i) % 100000000) + version;
                err = db2_add_field(db_store_tables(dst), &obj, 0, name, 0, 0, DBF_INT64, &v, 8);
                break;
            }
            case 3: {
                // Whole numbers of this size are exact in a double, so the stored bytes compare
                // equal: oid 77 at version 0 gives 700000077.
                const double d = 7e8 + static_cast<double>(oid) + version;
                err = db2_add_field(db_store_tables(dst), &obj, 0, name, 0, 0, DBF_DATE, &d, 8);
                break;
            }
            default: {
                const uint32_t v =
                    static_cast<uint32_t>(r >> (i % 32)) + static_cast<uint32_t>(version);
                err = db2_add_field(db_store_tables(dst), &obj, 0, name, 0, 0, DBF_UINT32, &v, 4);
                break;
            }
        }
        EXPECT_EQ(err, 0) << "field " << i;
    }
    return obj;
}

// The object's id, parent, document id and fields (name, type, value bytes) in name order.
inline std::string digest(datastore_info *dst, db_obj *obj) {
    // Sorting by name makes the digest independent of the order of fields in the record.
    std::map<std::string, std::string> fields;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(dst, obj, &cursor, &name, &field) == kDBMore) {
        std::string v(reinterpret_cast<const char *>(db_field_data(field)), field->data_len);
        if (field->flags & 0x10) {
            uint32_t id;
            std::memcpy(&id, db_field_data(field), 4);
            const char *s = db_get_string_for_id(dst, id);
            // An id the table cannot resolve becomes a visible mismatch rather than a string built
            // from null.
            v = s ? s : "<bad id>";
        }
        fields[name] = std::to_string(field->type) + ":" + v;
    }
    std::string out = std::to_string(obj->oid) + "/" + std::to_string(obj->parent_oid) + "/" +
                      std::to_string(obj->docId);
    for (auto &[k, v] : fields) out += "|" + k + "=" + v;
    return out;
}

// Fetches oid and returns its digest, or "" when absent.
inline std::string fetch_digest(datastore_info *dst, uint64_t oid) {
    db_obj *obj = nullptr;
    // Any failed read gives "", not just a missing object. A real digest contains slashes, so the
    // two cannot be confused.
    if (db_get_obj(dst, oid, &obj) != 0) return "";
    std::string d = digest(dst, obj);
    std::free(obj);
    return d;
}

inline std::string expected_digest(datastore_info *dst, uint64_t oid, uint64_t version) {
    // Uses the default field count, so it matches only objects that were made with it.
    db_obj *obj = make_object(dst, oid, version);
    std::string d = digest(dst, obj);
    std::free(obj);
    return d;
}

// Checks what the store promises about its map and pages: entries sorted by key, every page's
// records sorted and within its entry's range, its last record equal to the entry's key, the
// object count equal to the records found, and every id of expected found. With on_disk, every
// mapped page is also read back from the file and must fit its size there.
inline void check_invariants(datastore_info *dst, const std::set<uint64_t> &expected,
                             bool on_disk = false) {
    const PageMap *m = dst->dbm;
    // Checked first because the loop trusts count when it indexes entries. A failed ASSERT returns
    // from this function only; the calling test runs on.
    ASSERT_LE(m->count, map_capacity(m));
    uint64_t records = 0;
    for (uint32_t i = 0; i < m->count; ++i) {
        const MapEntry &e = m->entries[i];
        if (i > 0) {
            const MapEntry &p = m->entries[i - 1];
            // The order is strict by type, then oid: (1, 900) before (2, 3) passes, while two
            // equal keys fail.
            ASSERT_TRUE(map_entry_type(p) < map_entry_type(e) ||
                        (map_entry_type(p) == map_entry_type(e) && p.max_oid < e.max_oid))
                << "map not sorted at " << i;
        }
        db_page *page = nullptr;
        ASSERT_EQ(page_fetch(dst, &page, e.pgnum, map_entry_size(e), kFetchPrivate), 0)
            << "page " << e.pgnum;
        uint64_t lastOid = 0;
        uint32_t lastType = 0;
        bool any = false;
        for (uint32_t off = kPageHeaderSize; off < page->used_bytes;) {
            uint32_t len;
            std::memcpy(&len, page_bytes(page) + off, 4);
            uint64_t oid;
            uint32_t type;
            ASSERT_TRUE(
                record_key(dst, page_bytes(page) + off, page->used_bytes - off, &oid, &type));
            if (any) {
                ASSERT_TRUE(lastType < type || (lastType == type && lastOid < oid));
            }
            // Within a type the previous key is an exclusive lower bound: after an entry ending at
            // 100, one ending at 200 may hold only 101 to 200.
            if (i > 0 && map_entry_type(m->entries[i - 1]) == type) {
                ASSERT_GT(oid, uint64_t{m->entries[i - 1].max_oid});
            }
            ASSERT_TRUE(type < map_entry_type(e) ||
                        (type == map_entry_type(e) && oid <= e.max_oid));
            lastOid = oid;
            lastType = type;
            any = true;
            ++records;
            // The length does not count its own four bytes, so a record with len 60 takes 64.
            off += 4 + len;
        }
        EXPECT_TRUE(any) << "empty mapped page " << e.pgnum;
        // The range check alone would accept a key of 200 over a last record of 180; the key must
        // be exact.
        EXPECT_EQ(lastOid, uint64_t{e.max_oid}) << "entry key differs from the page's last record";
        page_buffer_free(page);
        if (on_disk) {
            // Reads through the shadow's descriptor instead of page_fetch, so the pages must
            // already have been written out.
            db_page *raw = page_buffer_alloc(map_entry_size(e));
            ASSERT_EQ(fd_pread(dst->shadow, raw, map_entry_size(e),
                               static_cast<off_t>(e.pgnum) << kPageShift),
                      static_cast<ssize_t>(map_entry_size(e)));
            EXPECT_LE(raw->used_bytes, map_entry_size(e)) << "page over its size on disk";
            page_buffer_free(raw);
        }
    }
    EXPECT_EQ(records, uint64_t{dst->hdr.object_count});
    EXPECT_EQ(records, expected.size());
    // With the counts equal, finding each expected oid leaves no room for a stray record. The null
    // argument asks only whether the object exists.
    for (uint64_t oid : expected) ASSERT_EQ(db_get_obj(dst, oid, nullptr), 0) << oid;
}
