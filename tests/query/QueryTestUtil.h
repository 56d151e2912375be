// Helpers of the query tests: a scratch store, objects built field by field, and evaluation of a
// query string on an object.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "query/QueryEval.h"
#include "store/datastore/DatastoreTestUtil.h"

// A store in a scratch directory, for field names, string ids and localized strings.
struct EvalStore {
    ScratchDir dir;
    StorePtr dst;
    EvalStore() : dst(create_store(dir)) {}
    datastore_info *get() const { return dst.get(); }
};

// An object under construction; owns its record.
class ObjBuilder {
public:
    ObjBuilder(datastore_info *dst, uint64_t oid, uint64_t mtime = 0, uint32_t flags = 0)
        : dst_(dst) {
        obj_ = static_cast<db_obj *>(std::calloc(1, 256));
        obj_->oid = oid;
        obj_->size = 256;
        obj_->used_bytes = kDBObjHeaderSize;
        obj_->mtime = mtime;
        obj_->flags = flags;
    }
    ~ObjBuilder() { std::free(obj_); }
    ObjBuilder(const ObjBuilder &) = delete;
    ObjBuilder &operator=(const ObjBuilder &) = delete;

    ObjBuilder &raw(const char *name, dbfield_enum type, const void *value, size_t length,
                    int flags = 0, int options = 0) {
        EXPECT_EQ(db_add_field(dst_, &obj_, options, name, 0, flags, type, value,
                               static_cast<db_int32_t>(length)),
                  0)
            << name;
        return *this;
    }
    template <typename T>
    ObjBuilder &num(const char *name, dbfield_enum type, T v) {
        return raw(name, type, &v, sizeof v);
    }
    template <typename T>
    ObjBuilder &nums(const char *name, dbfield_enum type, std::initializer_list<T> values) {
        std::vector<T> v(values);
        return raw(name, type, v.data(), v.size() * sizeof(T), DB_FIELD_ARRAY_VAL);
    }
    ObjBuilder &str(const char *name, const std::string &s, int flags = 0) {
        return raw(name, DBF_STRING, s.c_str(), s.size() + 1, flags);
    }
    ObjBuilder &strs(const char *name, std::initializer_list<const char *> values, int flags = 0) {
        for (const char *s : values)
            raw(name, DBF_STRING, s, std::strlen(s) + 1, flags | DB_FIELD_ARRAY_VAL, DB_ADD_APPEND);
        return *this;
    }
    // Texts with their language tags.
    ObjBuilder &localized(const char *name,
                          std::initializer_list<std::pair<const char *, const char *>> entries) {
        std::vector<const char *> texts, langs;
        std::vector<db_int32_t> lengths;
        for (const auto &[t, l] : entries) {
            texts.push_back(t);
            langs.push_back(l);
            lengths.push_back(static_cast<db_int32_t>(std::strlen(t)));
        }
        EXPECT_EQ(db_add_localized_string_field(dst_, &obj_, name, 0, texts.data(), lengths.data(),
                                                texts.size(), langs.data()),
                  0);
        return *this;
    }
    db_obj *get() { return obj_; }
    // Hands the record over (the caller frees it).
    db_obj *release() {
        db_obj *o = obj_;
        obj_ = nullptr;
        return o;
    }

private:
    datastore_info *dst_;
    db_obj *obj_;
};

// Parses query and evaluates it once on obj (key 0).
inline bool eval_query(datastore_info *dst, db_obj *obj, const char *query,
                       const char **languages = nullptr, bool first_match = true) {
    query_node_t tree = db_make_query_node(query);
    EXPECT_NE(tree, nullptr) << query;
    db_lazy_obj lazy{obj, nullptr, 0};
    const bool r = db_eval_obj(dst, &lazy, tree, languages, nullptr, first_match);
    db_free_query_node(tree);
    return r;
}
