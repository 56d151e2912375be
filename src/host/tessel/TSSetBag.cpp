// Sets and bags over the shared hash core: a set keeps one entry per distinct value, a bag
// counts occurrences in the entry (callbacks run once per occurrence).
#include "host/tessel/TSHashCore.h"

struct __TSSet {
    TSRuntimeBase base;
    TSSetCallBacks cb{};
    ts::HashCore table;
    TSIndex occurrences = 0;  // bags: sum of counts
};
struct __TSBag : __TSSet {};

namespace ts {
namespace {

__TSSet *of(TSTypeRef ref, TSTypeID type) { return as<__TSSet>(ref, type); }
__TSSet *mutable_of(TSTypeRef ref, TSTypeID type) { return as_mutable<__TSSet>(ref, type); }

const void *keep(__TSSet *s, const void *v) { return s->cb.retain ? s->cb.retain(nullptr, v) : v; }
void drop(__TSSet *s, const void *v) {
    if (s->cb.release) s->cb.release(nullptr, v);
}

void release_all(__TSSet *s) {
    HashCore old;
    std::swap(old.entries, s->table.entries);
    s->table.clear();
    s->occurrences = 0;
    old.for_each([&](const HashCore::Entry &e) {
        for (TSIndex i = 0; i < e.count; ++i) drop(s, e.key);
    });
}

void set_finalize(TSTypeRef obj) {
    auto *s = static_cast<__TSSet *>(const_cast<void *>(obj));
    release_all(s);
    s->~__TSSet();
}

Boolean set_equal(TSTypeRef x, TSTypeRef y) {
    auto *a = static_cast<const __TSSet *>(x), *b = static_cast<const __TSSet *>(y);
    if (a->table.live != b->table.live || a->occurrences != b->occurrences) return false;
    bool same = true;
    a->table.for_each([&](const HashCore::Entry &e) {
        const HashCore::Entry *o = same ? b->table.find(e.key) : nullptr;
        same = o && o->count == e.count;
    });
    return same;
}

TSHashCode set_hash(TSTypeRef obj) { return static_cast<const __TSSet *>(obj)->table.live; }

__TSSet *make(TSTypeID type, const TSSetCallBacks *cb, bool isMutable) {
    __TSSet *s = type == kTypeBag ? create<__TSBag>(type) : create<__TSSet>(type);
    if (!s) return nullptr;
    if (cb) s->cb = *cb;
    s->table.equal = s->cb.equal;
    s->table.hasher = s->cb.hash;
    if (isMutable) mark_mutable(s);
    return s;
}

enum class Put { Add, Replace, Set };

void put(__TSSet *s, const void *value, Put mode) {
    bool bag = type_of(s) == kTypeBag;
    HashCore::Entry *e = s->table.find(value);
    if (bag && e && mode == Put::Add) {
        keep(s, value);  // the first occurrence's pointer stands for all of them
        ++e->count;
        ++s->occurrences;
        return;
    }
    if (e ? mode == Put::Add : mode == Put::Replace) return;
    if (!e) s->table.make_room();
    const void *v = keep(s, value);
    if (e) {
        const void *old = e->key;
        e->key = v;
        drop(s, old);
        return;
    }
    s->table.insert(v, nullptr);
    ++s->occurrences;
}

void remove_one(__TSSet *s, const void *value) {
    HashCore::Entry *e = s->table.find(value);
    if (!e) return;
    const void *key = e->key;
    --s->occurrences;
    if (--e->count == 0) s->table.remove(e);
    drop(s, key);
}

void describe(std::string &out, const __TSSet *s, int level) {
    std::string pad(static_cast<size_t>(level) * 4, ' ');
    out += "{(\n";
    size_t i = 0;
    s->table.for_each([&](const HashCore::Entry &e) {
        for (TSIndex k = 0; k < e.count; ++k) {
            out += pad;
            out += "    ";
            describe_member(out, e.key, s->cb.copyDescription, level + 1);
            out += ++i < static_cast<size_t>(s->occurrences) ? ",\n" : "\n";
        }
    });
    out += pad;
    out += ")}";
}

__TSSet *copy_of(const __TSSet *src, TSTypeID type, bool isMutable, TSIndex capacity) {
    return fill_new(make(type, &src->cb, isMutable), [&](__TSSet *s) {
        s->table.reserve(std::max(src->table.live, capacity_hint(capacity)));
        src->table.for_each([&](const HashCore::Entry &e) {
            for (TSIndex k = 0; k < e.count; ++k) put(s, e.key, Put::Add);
        });
    });
}

__TSSet *create_with(TSTypeID type, const void **values, TSIndex count, const TSSetCallBacks *cb) {
    if (count < 0 || (!values && count > 0)) return nullptr;
    return fill_new(make(type, cb, false), [&](__TSSet *s) {
        s->table.reserve(static_cast<size_t>(count));
        for (TSIndex i = 0; i < count; ++i) put(s, values[i], Put::Add);
    });
}

__TSSet *create_copy(TSTypeRef ref, TSTypeID type) {
    __TSSet *src = of(ref, type);
    if (!src) return nullptr;
    if (!is_mutable(src)) return static_cast<__TSSet *>(const_cast<void *>(TSRetain(src)));
    return copy_of(src, type, false, 0);
}

__TSSet *create_mutable(TSTypeID type, TSIndex capacity, const TSSetCallBacks *cb) {
    return fill_new(make(type, cb, true),
                    [&](__TSSet *s) { s->table.reserve(capacity_hint(capacity)); });
}

__TSSet *create_mutable_copy(TSTypeRef ref, TSTypeID type, TSIndex capacity) {
    __TSSet *src = of(ref, type);
    return src ? copy_of(src, type, true, capacity) : nullptr;
}

Boolean get_if_present(TSTypeRef ref, TSTypeID type, const void *candidate, const void **value) {
    __TSSet *s = of(ref, type);
    const HashCore::Entry *e = s ? s->table.find(candidate) : nullptr;
    if (!e) return false;
    if (value) *value = e->key;
    return true;
}

void get_values(TSTypeRef ref, TSTypeID type, const void **values) {
    __TSSet *s = of(ref, type);
    if (!s || !values) return;
    size_t i = 0;
    s->table.for_each([&](const HashCore::Entry &e) {
        for (TSIndex k = 0; k < e.count; ++k) values[i++] = e.key;
    });
}

void apply(TSTypeRef ref, TSTypeID type, TSSetApplierFunction applier, void *context) {
    __TSSet *s = of(ref, type);
    if (!s || !applier) return;
    s->table.for_each([&](const HashCore::Entry &e) {
        for (TSIndex k = 0; k < e.count; ++k) applier(e.key, context);
    });
}

}  // namespace

const TSRuntimeClass kSetClass = {0, "TSSet", nullptr, set_finalize, set_equal, set_hash, nullptr};
const TSRuntimeClass kBagClass = {0, "TSBag", nullptr, set_finalize, set_equal, set_hash, nullptr};

void describe_set(std::string &out, TSTypeRef obj, int level) {
    describe(out, static_cast<const __TSSet *>(obj), level);
}

}  // namespace ts

using namespace ts;

extern "C" {
const TSSetCallBacks kTSTypeSetCallBacks = {0,       type_retain, type_release, TSCopyDescription,
                                            TSEqual, TSHash};
const TSSetCallBacks kTSCopyStringSetCallBacks = {
    0, copy_string_retain, type_release, TSCopyDescription, TSEqual, TSHash};
const TSBagCallBacks kTSTypeBagCallBacks = {0,       type_retain, type_release, TSCopyDescription,
                                            TSEqual, TSHash};
}

// ---- Sets ----

extern "C" TSTypeID TSSetGetTypeID(void) { return kTypeSet; }
extern "C" TSSetRef TSSetCreate(TSAllocatorRef, const void **values, TSIndex count,
                                const TSSetCallBacks *cb) {
    return create_with(kTypeSet, values, count, cb);
}
extern "C" TSSetRef TSSetCreateCopy(TSAllocatorRef, TSSetRef set) {
    return create_copy(set, kTypeSet);
}
extern "C" TSMutableSetRef TSSetCreateMutable(TSAllocatorRef, TSIndex capacity,
                                              const TSSetCallBacks *cb) {
    return create_mutable(kTypeSet, capacity, cb);
}
extern "C" TSMutableSetRef TSSetCreateMutableCopy(TSAllocatorRef, TSIndex capacity, TSSetRef set) {
    return create_mutable_copy(set, kTypeSet, capacity);
}
extern "C" TSIndex TSSetGetCount(TSSetRef set) {
    __TSSet *s = of(set, kTypeSet);
    return s ? static_cast<TSIndex>(s->table.live) : 0;
}
extern "C" Boolean TSSetContainsValue(TSSetRef set, const void *value) {
    return get_if_present(set, kTypeSet, value, nullptr);
}
extern "C" const void *TSSetGetValue(TSSetRef set, const void *candidate) {
    const void *v = nullptr;
    return get_if_present(set, kTypeSet, candidate, &v) ? v : nullptr;
}
extern "C" Boolean TSSetGetValueIfPresent(TSSetRef set, const void *candidate, const void **value) {
    return get_if_present(set, kTypeSet, candidate, value);
}
extern "C" void TSSetGetValues(TSSetRef set, const void **values) {
    get_values(set, kTypeSet, values);
}
extern "C" void TSSetApplyFunction(TSSetRef set, TSSetApplierFunction applier, void *context) {
    apply(set, kTypeSet, applier, context);
}
extern "C" void TSSetAddValue(TSMutableSetRef set, const void *value) {
    if (__TSSet *s = mutable_of(set, kTypeSet)) no_throw([&] { put(s, value, Put::Add); });
}
extern "C" void TSSetReplaceValue(TSMutableSetRef set, const void *value) {
    if (__TSSet *s = mutable_of(set, kTypeSet)) no_throw([&] { put(s, value, Put::Replace); });
}
extern "C" void TSSetSetValue(TSMutableSetRef set, const void *value) {
    if (__TSSet *s = mutable_of(set, kTypeSet)) no_throw([&] { put(s, value, Put::Set); });
}
extern "C" void TSSetRemoveValue(TSMutableSetRef set, const void *value) {
    if (__TSSet *s = mutable_of(set, kTypeSet)) remove_one(s, value);
}
extern "C" void TSSetRemoveAllValues(TSMutableSetRef set) {
    if (__TSSet *s = mutable_of(set, kTypeSet)) release_all(s);
}

// ---- Bags ----

extern "C" TSTypeID TSBagGetTypeID(void) { return kTypeBag; }
extern "C" TSBagRef TSBagCreate(TSAllocatorRef, const void **values, TSIndex count,
                                const TSBagCallBacks *cb) {
    return static_cast<TSBagRef>(create_with(kTypeBag, values, count, cb));
}
extern "C" TSBagRef TSBagCreateCopy(TSAllocatorRef, TSBagRef bag) {
    return static_cast<TSBagRef>(create_copy(bag, kTypeBag));
}
extern "C" TSMutableBagRef TSBagCreateMutable(TSAllocatorRef, TSIndex capacity,
                                              const TSBagCallBacks *cb) {
    return static_cast<TSMutableBagRef>(create_mutable(kTypeBag, capacity, cb));
}
extern "C" TSMutableBagRef TSBagCreateMutableCopy(TSAllocatorRef, TSIndex capacity, TSBagRef bag) {
    return static_cast<TSMutableBagRef>(create_mutable_copy(bag, kTypeBag, capacity));
}
extern "C" TSIndex TSBagGetCount(TSBagRef bag) {
    __TSSet *s = of(bag, kTypeBag);
    return s ? s->occurrences : 0;
}
extern "C" TSIndex TSBagGetCountOfValue(TSBagRef bag, const void *value) {
    __TSSet *s = of(bag, kTypeBag);
    const HashCore::Entry *e = s ? s->table.find(value) : nullptr;
    return e ? e->count : 0;
}
extern "C" Boolean TSBagContainsValue(TSBagRef bag, const void *value) {
    return get_if_present(bag, kTypeBag, value, nullptr);
}
extern "C" const void *TSBagGetValue(TSBagRef bag, const void *candidate) {
    const void *v = nullptr;
    return get_if_present(bag, kTypeBag, candidate, &v) ? v : nullptr;
}
extern "C" Boolean TSBagGetValueIfPresent(TSBagRef bag, const void *candidate, const void **value) {
    return get_if_present(bag, kTypeBag, candidate, value);
}
extern "C" void TSBagGetValues(TSBagRef bag, const void **values) {
    get_values(bag, kTypeBag, values);
}
extern "C" void TSBagApplyFunction(TSBagRef bag, TSBagApplierFunction applier, void *context) {
    apply(bag, kTypeBag, applier, context);
}
extern "C" void TSBagAddValue(TSMutableBagRef bag, const void *value) {
    if (__TSSet *s = mutable_of(bag, kTypeBag)) no_throw([&] { put(s, value, Put::Add); });
}
extern "C" void TSBagReplaceValue(TSMutableBagRef bag, const void *value) {
    if (__TSSet *s = mutable_of(bag, kTypeBag)) no_throw([&] { put(s, value, Put::Replace); });
}
extern "C" void TSBagSetValue(TSMutableBagRef bag, const void *value) {
    if (__TSSet *s = mutable_of(bag, kTypeBag)) no_throw([&] { put(s, value, Put::Set); });
}
extern "C" void TSBagRemoveValue(TSMutableBagRef bag, const void *value) {
    if (__TSSet *s = mutable_of(bag, kTypeBag)) remove_one(s, value);
}
extern "C" void TSBagRemoveAllValues(TSMutableBagRef bag) {
    if (__TSSet *s = mutable_of(bag, kTypeBag)) release_all(s);
}
