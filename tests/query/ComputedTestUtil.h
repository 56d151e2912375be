// An index stand-in for computed-field and item-view tests: the seam table over a plain record
// (paths by id, a scratch store, sizes, text cache files), installed for the test's life. Paths
// resolve only while the item exists, as a store of native file ids does.
#pragma once

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/index/KIQuerySeams.h"
#include "query/QueryCatInfo.h"
#include "query/QueryComputedSeams.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

// Keeps the state one test gives its index and serves it to the query code through a table of
// plain functions. ref() passes the object's own address as the opaque handle and of() casts it
// back, so the seam functions read whichever object the caller's handle names, and that object
// must outlive the handle. A SeamsScope has to be alive while query code runs, since it puts the
// table in place and clears it at the end. fetch_value stands apart from this state: it runs one
// getter and reads back what the getter wrote.
struct TestIndex {
    datastore_info *store = nullptr;
    int ciVersion = 95;
    bool creationDates = true;
    std::map<uint64_t, std::string> paths;
    std::string textCacheDir;
    int64_t sizes[18] = {};
    std::atomic<int> recomputes{0};
    TSTypeRef health = nullptr;
    std::map<uint32_t, uint8_t> groups;
    uint32_t displayNameId = 0;
    std::vector<uint64_t> ancestors;  // of every parent, nearest first
    std::string version = "6.1.0-test";

    KIRef ref() { return reinterpret_cast<KIRef>(this); }
    static TestIndex &of(KIRef index) { return *reinterpret_cast<TestIndex *>(index); }
};

namespace computed_test {

inline datastore_info *store(KIRef i) { return TestIndex::of(i).store; }
inline int version(KIRef i) { return TestIndex::of(i).ciVersion; }
inline bool creation(KIRef i) { return TestIndex::of(i).creationDates; }
inline bool boot(KIRef) { return true; }
// The buffer must hold 1024 bytes. lstat does not follow links, so a symbolic link resolves even
// when its target is gone.
inline char *path(KIRef i, uint64_t oid, char *buffer, const QVCredential *) {
    const auto &paths = TestIndex::of(i).paths;
    const auto it = paths.find(oid);
    struct stat st {};
    if (it == paths.end() || lstat(it->second.c_str(), &st) != 0) return nullptr;
    std::strncpy(buffer, it->second.c_str(), 1023);
    buffer[1023] = 0;
    return buffer;
}
// An id the store does not hold still yields an object: a new one that carries only the id. Null
// means no store or a failed creation.
inline db_obj *obj(KIRef i, uint64_t oid) {
    datastore_info *s = TestIndex::of(i).store;
    if (!s) return nullptr;
    db_obj *o = nullptr;
    if (db_get_obj(s, oid, &o) == 0 && o) return o;
    o = db_create_obj(s, 0);
    if (o) o->oid = oid;
    return o;
}
inline char *cache(KIRef i, uint64_t oid, char *buffer) {
    const std::string &dir = TestIndex::of(i).textCacheDir;
    if (dir.empty()) return nullptr;
    std::snprintf(buffer, 1024, "%s/%llu.txt", dir.c_str(), static_cast<unsigned long long>(oid));
    return buffer;
}
// The name is ignored, so every property reads as health. The caller owns the returned reference.
inline TSTypeRef property(KIRef i, TSStringRef) {
    TSTypeRef h = TestIndex::of(i).health;
    return h ? TSRetain(h) : nullptr;
}
// 144 is 18 values of 8 bytes, so the count and the array lengths must change together.
inline void sizes(KIRef i, int64_t out[18]) { std::memcpy(out, TestIndex::of(i).sizes, 144); }
inline void recompute(KIRef i) { TestIndex::of(i).recomputes++; }
inline uint8_t group(KIRef i, uint32_t id) {
    const auto &g = TestIndex::of(i).groups;
    const auto it = g.find(id);
    return it == g.end() ? 0 : it->second;
}
inline uint32_t field(KIRef i, KIQueryFieldKind which) {
    return which == kKIQueryFieldDisplayName ? TestIndex::of(i).displayNameId : 0;
}
// Clamping to capacity keeps the copy inside out: three ancestors with a capacity of 2 write the
// nearest two and return 2.
inline int ancestors(KIRef i, uint64_t, uint64_t *out, size_t capacity) {
    const auto &a = TestIndex::of(i).ancestors;
    const size_t n = std::min(a.size(), capacity);
    std::copy(a.begin(), a.begin() + static_cast<long>(n), out);
    return static_cast<int>(n);
}
inline const char *server_version() { return "6.1.0-test"; }

inline const KIQueryIndexSeams &table() {
    // Entries are matched by position, so their order must follow the members of
    // KIQueryIndexSeams. Being static, the table keeps its address after the call returns.
    static const KIQueryIndexSeams seams = {
        store, version, creation,  boot,           path,
        obj,   cache,   property,  sizes,          recompute,
        group, field,   ancestors, server_version, ki_core_query_seams()->fsFieldInfo,
    };
    return seams;
}

}  // namespace computed_test

// Installs the stand-in's table for a test and restores none afterwards.
struct SeamsScope {
    SeamsScope() { ki_query_set_seams(&computed_test::table()); }
    ~SeamsScope() { ki_query_set_seams(nullptr); }
};

// One value a getter appends, read back (owned; NULL when the getter appended nothing).
template <class Getter>
TSTypeRef fetch_value(Getter getter, bool *returned = nullptr) {
    QVPlistBytesRef plist = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(plist);
    // The enclosing array keeps the plist well formed when the getter appends nothing; it then
    // reads back with a count of 0.
    QVPlistBytesBeginArray(plist);
    const bool ok = getter(plist);
    QVPlistBytesEndArray(plist);
    QVPlistBytesEndPlist(plist);
    if (returned) *returned = ok;
    TSTypeRef all = QVPlistBytesCopyPlistAtIndex(plist, 0);
    TSRelease(plist);
    TSTypeRef out = nullptr;
    if (all && TSGetTypeID(all) == TSArrayGetTypeID() &&
        TSArrayGetCount(static_cast<TSArrayRef>(all)) > 0)
        out = TSRetain(TSArrayGetValueAtIndex(static_cast<TSArrayRef>(all), 0));
    if (all) TSRelease(all);
    return out;
}
