// Dictionaries: key-value tables over the shared hash core, with key and value callback tables;
// enumeration follows insertion order.
#include "host/tessel/TSHashCore.h"
#include "host/tessel/TSStringStorage.h"

// Implements immutable and mutable dictionaries over a hash table of raw pointers, where optional
// callbacks copied into each object decide ownership, equality and hashing. Insertions all go
// through put, which retains what it stores; replacing, removing, clearing and finalizing make the
// matching releases. Public functions first resolve the reference through dict_of or
// mutable_dict_of, and a failure there means no effect or an empty result. Creation and copying
// make an object with new_dict and fill it before handing it out.
struct __TSDictionary {
    TSRuntimeBase base;
    // Both tables start zeroed, so a dictionary created without callbacks compares keys by pointer
    // and retains nothing.
    TSDictionaryKeyCallBacks keyCb{};
    TSDictionaryValueCallBacks valueCb{};
    ts::HashCore table;
};

namespace ts {

namespace {

__TSDictionary *dict_of(TSTypeRef ref) { return as<__TSDictionary>(ref, kTypeDictionary); }
__TSDictionary *mutable_dict_of(TSTypeRef ref) {
    return as_mutable<__TSDictionary>(ref, kTypeDictionary);
}

// Undoes the retains made by put for one entry. Each callback is optional, and without one the
// pointer is simply dropped.
void release_entry(const __TSDictionary *d, const HashCore::Entry &e) {
    if (d->keyCb.release) d->keyCb.release(nullptr, e.key);
    if (d->valueCb.release) d->valueCb.release(nullptr, e.value);
}

void dict_finalize(TSTypeRef obj) {
    auto *d = static_cast<__TSDictionary *>(const_cast<void *>(obj));
    // Must run before the object is destroyed, since the callbacks and the entries live inside it.
    // for_each passes over dead entries, whose references were released when they were removed.
    d->table.for_each([&](const HashCore::Entry &e) { release_entry(d, e); });
    destroy_finalize<__TSDictionary>(obj);
}

// Compares by content, whatever the insertion order. Keys are unique within a table, so with equal
// counts it is enough to find each entry of a in b. Keys are matched by b's callbacks and values
// by a's.
Boolean dict_equal(TSTypeRef x, TSTypeRef y) {
    auto *a = static_cast<const __TSDictionary *>(x), *b = static_cast<const __TSDictionary *>(y);
    if (a->table.live != b->table.live) return false;
    bool same = true;
    a->table.for_each([&](const HashCore::Entry &e) {
        // for_each has no early exit, so after the first mismatch the remaining entries are
        // skipped here.
        if (!same) return;
        const HashCore::Entry *o = b->table.find(e.key);
        same =
            o && (o->value == e.value || (a->valueCb.equal && a->valueCb.equal(e.value, o->value)));
    });
    return same;
}

// Equal dictionaries have equal counts, so the count is a valid hash that calls no callbacks.
// Dictionaries of the same size all collide.
TSHashCode dict_hash(TSTypeRef obj) { return static_cast<const __TSDictionary *>(obj)->table.live; }

__TSDictionary *new_dict(const TSDictionaryKeyCallBacks *kcb, const TSDictionaryValueCallBacks *vcb,
                         bool isMutable) {
    auto *d = create<__TSDictionary>(kTypeDictionary);
    if (!d) return nullptr;
    if (kcb) d->keyCb = *kcb;
    if (vcb) d->valueCb = *vcb;
    // The table calls its own copies of these two. A null equal leaves pointer identity, and a
    // null hash leaves hashing by address.
    d->table.equal = d->keyCb.equal;
    d->table.hasher = d->keyCb.hash;
    if (isMutable) mark_mutable(d);
    return d;
}

// Add keeps an existing value, Replace changes only a key already present, and Set does whichever
// applies.
enum class Put { Add, Replace, Set };

void put(__TSDictionary *d, const void *key, const void *value, Put mode) {
    HashCore::Entry *e = d->table.find(key);
    // A present key stops Add and an absent key stops Replace; Set passes in both cases.
    if (e ? mode == Put::Add : mode == Put::Replace) return;
    // Done only for a new key: growing can move the entries, which would leave a found e dangling.
    if (!e) d->table.make_room();
    // The retain callback may return a different pointer, such as a copy, so its result is what
    // gets stored.
    const void *v = d->valueCb.retain ? d->valueCb.retain(nullptr, value) : value;
    if (e) {
        // The new value is retained and stored before the old one is released. If both are the
        // same object and this entry holds its last reference, the opposite order would destroy it
        // while still in use.
        const void *old = e->value;
        e->value = v;
        if (d->valueCb.release) d->valueCb.release(nullptr, old);
        return;
    }
    // Reached only for a new key. Replacing a value keeps the key pointer stored first, so the key
    // passed in is not retained then.
    const void *k = d->keyCb.retain ? d->keyCb.retain(nullptr, key) : key;
    d->table.insert(k, v);
}

}  // namespace

const TSRuntimeClass kDictionaryClass = {0,          "TSDictionary", nullptr, dict_finalize,
                                         dict_equal, dict_hash,      nullptr};

// Writes a string bare if it is non-empty and made only of ASCII letters, digits, non-ASCII bytes
// or the characters _ . / $, and quoted otherwise. So a.b stays a.b, while a b becomes "a b" and
// an empty string becomes "".
void describe_string_nested(std::string &out, TSStringRef str) {
    std::string text = string_utf8(str);
    bool plain = !text.empty();
    // The unsigned type matters: isalnum must not get a negative value, and the 0x80 test needs
    // bytes in the range 0 to 255.
    for (unsigned char c : text)
        if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80))
            plain = false;
    if (plain) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
}

void describe_dictionary(std::string &out, TSTypeRef obj, int level) {
    auto *d = static_cast<const __TSDictionary *>(obj);
    // Four spaces per level: at level 1 the entries are indented by eight and the closing brace by
    // four. The opening brace gets no padding because a nested dictionary continues the line after
    // " = ".
    std::string pad(static_cast<size_t>(level) * 4, ' ');
    out += "{\n";
    d->table.for_each([&](const HashCore::Entry &e) {
        out += pad;
        out += "    ";
        describe_member(out, e.key, d->keyCb.copyDescription, level + 1);
        out += " = ";
        describe_member(out, e.value, d->valueCb.copyDescription, level + 1);
        out += ";\n";
    });
    out += pad;
    out += '}';
}

}  // namespace ts

using namespace ts;

extern "C" {
const TSDictionaryKeyCallBacks kTSTypeDictionaryKeyCallBacks = {
    0, type_retain, type_release, TSCopyDescription, TSEqual, TSHash};
// Differs from the table above only in its retain callback, so the stored key is whatever
// copy_string_retain returns.
const TSDictionaryKeyCallBacks kTSCopyStringDictionaryKeyCallBacks = {
    0, copy_string_retain, type_release, TSCopyDescription, TSEqual, TSHash};
const TSDictionaryValueCallBacks kTSTypeDictionaryValueCallBacks = {0, type_retain, type_release,
                                                                    TSCopyDescription, TSEqual};
}

extern "C" TSTypeID TSDictionaryGetTypeID(void) { return kTypeDictionary; }

extern "C" TSDictionaryRef TSDictionaryCreate(TSAllocatorRef, const void **keys,
                                              const void **values, TSIndex count,
                                              const TSDictionaryKeyCallBacks *keyCallBacks,
                                              const TSDictionaryValueCallBacks *valueCallBacks) {
    // Null arrays are accepted when count is zero.
    if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
    return fill_new(new_dict(keyCallBacks, valueCallBacks, false), [&](__TSDictionary *d) {
        // Reserving up front avoids rebuilds during the fill: a count of 5 gives 16 slots, and the
        // fifth insertion needs only 10.
        d->table.reserve(static_cast<size_t>(count));
        // With duplicate keys the last value wins, while the first key pointer and its position
        // remain.
        for (TSIndex i = 0; i < count; ++i) put(d, keys[i], values[i], Put::Set);
    });
}

namespace {
__TSDictionary *copy_dict(const __TSDictionary *src, bool isMutable, TSIndex capacity) {
    return fill_new(new_dict(&src->keyCb, &src->valueCb, isMutable), [&](__TSDictionary *d) {
        // The capacity is only a hint; the table is sized for at least the live entries of the
        // source.
        d->table.reserve(std::max(src->table.live, capacity_hint(capacity)));
        // Going through put retains every key and value again for the copy. Insertion order is
        // kept and dead entries are left behind.
        src->table.for_each([&](const HashCore::Entry &e) { put(d, e.key, e.value, Put::Set); });
    });
}
}  // namespace

extern "C" TSDictionaryRef TSDictionaryCreateCopy(TSAllocatorRef, TSDictionaryRef dict) {
    __TSDictionary *src = dict_of(dict);
    if (!src) return nullptr;
    // An immutable source can be shared, so the caller gets another reference to the same object
    // in place of a copy.
    if (!is_mutable(src)) return static_cast<TSDictionaryRef>(TSRetain(src));
    return copy_dict(src, false, 0);
}

extern "C" TSMutableDictionaryRef TSDictionaryCreateMutable(
    TSAllocatorRef, TSIndex capacity, const TSDictionaryKeyCallBacks *keyCallBacks,
    const TSDictionaryValueCallBacks *valueCallBacks) {
    return fill_new(new_dict(keyCallBacks, valueCallBacks, true),
                    [&](__TSDictionary *d) { d->table.reserve(capacity_hint(capacity)); });
}

extern "C" TSMutableDictionaryRef TSDictionaryCreateMutableCopy(TSAllocatorRef, TSIndex capacity,
                                                                TSDictionaryRef dict) {
    __TSDictionary *src = dict_of(dict);
    // Copies even an immutable source, because the result has to be mutable on its own.
    return src ? copy_dict(src, true, capacity) : nullptr;
}

extern "C" TSIndex TSDictionaryGetCount(TSDictionaryRef dict) {
    __TSDictionary *d = dict_of(dict);
    return d ? static_cast<TSIndex>(d->table.live) : 0;
}

// The return value tells a stored null from a missing key, which TSDictionaryGetValue cannot do.
// When the key is missing, *value is left untouched.
extern "C" Boolean TSDictionaryGetValueIfPresent(TSDictionaryRef dict, const void *key,
                                                 const void **value) {
    __TSDictionary *d = dict_of(dict);
    if (!d) return false;
    const HashCore::Entry *e = d->table.find(key);
    if (!e) return false;
    if (value) *value = e->value;
    return true;
}

extern "C" const void *TSDictionaryGetValue(TSDictionaryRef dict, const void *key) {
    const void *v = nullptr;
    return TSDictionaryGetValueIfPresent(dict, key, &v) ? v : nullptr;
}

extern "C" Boolean TSDictionaryContainsKey(TSDictionaryRef dict, const void *key) {
    return TSDictionaryGetValueIfPresent(dict, key, nullptr);
}

extern "C" Boolean TSDictionaryContainsValue(TSDictionaryRef dict, const void *value) {
    __TSDictionary *d = dict_of(dict);
    if (!d) return false;
    bool found = false;
    d->table.for_each([&](const HashCore::Entry &e) {
        // A linear scan by pointer first, then by callback. It visits all entries, but once found
        // is set the equal callback is no longer called.
        found = found || e.value == value || (d->valueCb.equal && d->valueCb.equal(e.value, value));
    });
    return found;
}

// Each non-null array needs room for TSDictionaryGetCount pointers. Index i refers to the same
// entry in both, and the pointers are handed out without a retain.
extern "C" void TSDictionaryGetKeysAndValues(TSDictionaryRef dict, const void **keys,
                                             const void **values) {
    __TSDictionary *d = dict_of(dict);
    if (!d) return;
    size_t i = 0;
    d->table.for_each([&](const HashCore::Entry &e) {
        if (keys) keys[i] = e.key;
        if (values) values[i] = e.value;
        ++i;
    });
}

extern "C" void TSDictionaryApplyFunction(TSDictionaryRef dict, TSDictionaryApplierFunction applier,
                                          void *context) {
    __TSDictionary *d = dict_of(dict);
    if (!d || !applier) return;
    // Entries are walked in place, so the applier must not add or remove entries in this
    // dictionary.
    d->table.for_each([&](const HashCore::Entry &e) { applier(e.key, e.value, context); });
}

extern "C" void TSDictionaryAddValue(TSMutableDictionaryRef dict, const void *key,
                                     const void *value) {
    if (__TSDictionary *d = mutable_dict_of(dict)) no_throw([&] { put(d, key, value, Put::Add); });
}
extern "C" void TSDictionaryReplaceValue(TSMutableDictionaryRef dict, const void *key,
                                         const void *value) {
    if (__TSDictionary *d = mutable_dict_of(dict))
        no_throw([&] { put(d, key, value, Put::Replace); });
}
extern "C" void TSDictionarySetValue(TSMutableDictionaryRef dict, const void *key,
                                     const void *value) {
    if (__TSDictionary *d = mutable_dict_of(dict)) no_throw([&] { put(d, key, value, Put::Set); });
}

extern "C" void TSDictionaryRemoveValue(TSMutableDictionaryRef dict, const void *key) {
    __TSDictionary *d = mutable_dict_of(dict);
    if (!d) return;
    HashCore::Entry *e = d->table.find(key);
    if (!e) return;
    // Copied out because remove may empty or compact the entry array, after which e no longer
    // points at this entry.
    HashCore::Entry gone = *e;
    d->table.remove(e);
    // Released last, so a callback that reaches back into this dictionary finds the entry already
    // gone.
    release_entry(d, gone);
}

extern "C" void TSDictionaryRemoveAllValues(TSMutableDictionaryRef dict) {
    __TSDictionary *d = mutable_dict_of(dict);
    if (!d) return;
    HashCore old;
    // Moves the entries aside so that the dictionary is already empty and consistent when the
    // release callbacks run.
    std::swap(old.entries, d->table.entries);
    // Also drops the slots, which would otherwise still hold indexes into the entries moved away.
    d->table.clear();
    old.for_each([&](const HashCore::Entry &e) { release_entry(d, e); });
}
