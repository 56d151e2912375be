// Helpers of the item-update tests: property values from literals, a scratch object store, and
// reading one field of an object back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <host/Tessel.h>

#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"
#include "support/ScratchDir.h"

namespace updatetest {

// A retained value; holds the one reference it was made with.
struct Value {
    TSTypeRef ref = nullptr;
    Value() = default;
    explicit Value(TSTypeRef adopted) : ref(adopted) {}
    Value(const Value &o) : ref(o.ref ? TSRetain(o.ref) : nullptr) {}
    Value &operator=(const Value &o) {
        if (o.ref) TSRetain(o.ref);
        if (ref) TSRelease(ref);
        ref = o.ref;
        return *this;
    }
    ~Value() {
        if (ref) TSRelease(ref);
    }
    template <class T>
    T as() const {
        return static_cast<T>(ref);
    }
};

inline Value str(const char *s) {
    return Value(TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8));
}
inline Value i64(int64_t v) { return Value(TSNumberCreate(nullptr, kTSNumberSInt64Type, &v)); }
inline Value f64(double v) { return Value(TSNumberCreate(nullptr, kTSNumberFloat64Type, &v)); }
inline Value f32(float v) { return Value(TSNumberCreate(nullptr, kTSNumberFloat32Type, &v)); }
inline Value date(double at) { return Value(TSDateCreate(nullptr, at)); }
inline Value boolean(bool b) { return Value(TSRetain(b ? kTSBooleanTrue : kTSBooleanFalse)); }
inline Value null() { return Value(TSRetain(kTSNull)); }
inline Value data(const char *bytes, size_t n) {
    return Value(TSDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes), TSIndex(n)));
}
inline Value array(std::initializer_list<Value> items) {
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const Value &v : items) TSArrayAppendValue(a, v.ref);
    return Value(a);
}
inline Value dict(std::initializer_list<std::pair<const char *, Value>> items) {
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    for (const auto &[k, v] : items) {
        Value key = str(k);
        TSDictionarySetValue(d, key.ref, v.ref);
    }
    return Value(d);
}

// Stores object oid with text as its uniqued localized display name (English).
inline void store_localized_name(datastore_info *store, uint64_t oid, const char *text) {
    db_obj *o = db_create_obj(store, 256);
    ASSERT_NE(o, nullptr);
    o->oid = oid;
    const std::string entry = std::string(text) + "\x16\x02" + "en";
    ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemDisplayName", 0,
                           DB_FIELD_UNIQUED | DB_FIELD_LOCALIZED_STR | DB_FIELD_ARRAY_VAL,
                           DBF_STRING, entry.c_str(), uint32_t(entry.size() + 1)),
              0);
    ASSERT_EQ(db_store_obj(store, o, 0), 0);
    std::free(o);
}

struct StoreCloser {
    void operator()(datastore_info *d) const {
        if (d) db_release_datastore_no_sync(d);
    }
};
using StorePtr = std::unique_ptr<datastore_info, StoreCloser>;
inline StorePtr create_store(const kitest::ScratchDir &dir) {
    return StorePtr(db_create_datastore(dir.fd(), "store.db", 0x2100, false));
}

struct ObjFree {
    void operator()(db_obj *o) const { std::free(o); }
};
using ObjPtr = std::unique_ptr<db_obj, ObjFree>;

// One field of an object as read back; found false when absent.
struct Field {
    bool found = false;
    uint16_t type = 0, flags = 0;
    std::string bytes;
};
inline Field field(datastore_info *store, db_obj *object, const char *name) {
    Field f;
    db_field *rec = nullptr;
    void *value = nullptr;
    if (object && db_get_field(store, object, name, &rec, &value) == 0 && rec) {
        f.found = true;
        f.type = rec->type;
        f.flags = rec->flags;
        f.bytes.assign(static_cast<const char *>(value), rec->data_len);
    }
    return f;
}

}  // namespace updatetest
