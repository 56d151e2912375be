// Arrays: ordered values with a callback table deciding how values are kept, compared and
// described; immutable and mutable forms share one object.
#include <algorithm>
#include <vector>

#include "host/tessel/TSHashCore.h"

// Stores pointers in a vector and runs their ownership, equality and description through callbacks
// copied into each object. Functions that take an array resolve it with array_of or
// mutable_array_of, then check the index or range, and a call that fails a check changes nothing.
// Values come in through keep and go out through drop or array_finalize, which pairs retains with
// releases. Room is made before a value is retained, and a removed value leaves the vector before
// it is dropped.
struct __TSArray {
    TSRuntimeBase base;
    // Empty callbacks are valid: values are then plain pointers, neither retained nor released,
    // and compared by address.
    TSArrayCallBacks cb{};
    std::vector<const void *> values;
};

namespace ts {

namespace {

__TSArray *array_of(TSTypeRef ref) { return as<__TSArray>(ref, kTypeArray); }
__TSArray *mutable_array_of(TSTypeRef ref) { return as_mutable<__TSArray>(ref, kTypeArray); }

void array_finalize(TSTypeRef obj) {
    auto *a = static_cast<__TSArray *>(const_cast<void *>(obj));
    // Values go before destroy_finalize, which ends the life of the vector and the callbacks this
    // loop needs.
    if (a->cb.release)
        for (const void *v : a->values) a->cb.release(nullptr, v);
    destroy_finalize<__TSArray>(obj);
}

bool values_equal(const __TSArray *a, const void *x, const void *y) {
    // Identical pointers match without a call to the callback; with no callback, identity is the
    // only match.
    return x == y || (a->cb.equal && a->cb.equal(x, y));
}

// Compares in order and stops at the first mismatch, using the equal callback of x alone.
Boolean array_equal(TSTypeRef x, TSTypeRef y) {
    auto *a = static_cast<const __TSArray *>(x), *b = static_cast<const __TSArray *>(y);
    if (a->values.size() != b->values.size()) return false;
    for (size_t i = 0; i < a->values.size(); ++i)
        if (!values_equal(a, a->values[i], b->values[i])) return false;
    return true;
}

// The count is enough for a valid hash, since equal arrays have equal counts. Arrays of the same
// length share a hash, whatever they hold.
TSHashCode array_hash(TSTypeRef obj) { return static_cast<const __TSArray *>(obj)->values.size(); }

__TSArray *new_array(const TSArrayCallBacks *cb, bool isMutable) {
    auto *a = create<__TSArray>(kTypeArray);
    if (!a) return nullptr;
    // The table is copied, so the caller's struct need not outlive this call.
    if (cb) a->cb = *cb;
    if (isMutable) mark_mutable(a);
    return a;
}

// Stores what retain returns, which a callback may make a different pointer from the one passed
// in.
const void *keep(__TSArray *a, const void *v) {
    return a->cb.retain ? a->cb.retain(nullptr, v) : v;
}
// Makes room first, so that a failed allocation leaves no value retained and not stored.
void append_kept(__TSArray *a, const void *v) {
    a->values.emplace_back(nullptr);
    a->values.back() = keep(a, v);
}
void drop(__TSArray *a, const void *v) {
    if (a->cb.release) a->cb.release(nullptr, v);
}

// Must pass before a range is used: the callers index and build iterators from it with no further
// test.
bool range_ok(const __TSArray *a, TSRange r) { return range_within(r, a->values.size()); }

}  // namespace

const TSRuntimeClass kArrayClass = {0,           "TSArray",  nullptr, array_finalize,
                                    array_equal, array_hash, nullptr};

void describe_member(std::string &out, const void *value, TSCopyDescriptionCallBack describe,
                     int level) {
    // The standard callback is recognised by address so that the level is passed on and nested
    // containers indent. A custom callback takes only the value and cannot receive a level.
    if (describe == TSCopyDescription) {
        append_description(out, value, level);
    } else if (describe) {
        TSStringRef s = describe(value);
        out += s ? string_utf8(s) : std::string("(null)");
        // The callback hands over a reference, given up here once its text has been copied into
        // out.
        TSRelease(s);
    } else {
        char buf[40];
        snprintf(buf, sizeof buf, "<%p>", value);
        out += buf;
    }
}

// Two members A and B at level 0 give "(", then A and B each indented by four spaces, then ")". At
// level 1 the members get eight spaces and the closing mark four. The opening mark is not padded
// because it continues the caller's line.
void describe_array(std::string &out, TSTypeRef obj, int level) {
    auto *a = static_cast<const __TSArray *>(obj);
    std::string pad(static_cast<size_t>(level) * 4, ' ');
    out += "(\n";
    for (size_t i = 0; i < a->values.size(); ++i) {
        out += pad;
        out += "    ";
        describe_member(out, a->values[i], a->cb.copyDescription, level + 1);
        out += i + 1 < a->values.size() ? ",\n" : "\n";
    }
    out += pad;
    out += ')';
}

}  // namespace ts

using namespace ts;

extern "C" const TSArrayCallBacks kTSTypeArrayCallBacks = {0, type_retain, type_release,
                                                           TSCopyDescription, TSEqual};

extern "C" TSTypeID TSArrayGetTypeID(void) { return kTypeArray; }

extern "C" TSArrayRef TSArrayCreate(TSAllocatorRef, const void **values, TSIndex count,
                                    const TSArrayCallBacks *callBacks) {
    // A null values pointer is accepted only with a count of zero, which gives an empty array.
    if (count < 0 || (!values && count > 0)) return nullptr;
    return fill_new(new_array(callBacks, false), [&](__TSArray *a) {
        // With the full size reserved, push_back cannot reallocate and fail after keep has already
        // retained a value.
        a->values.reserve(static_cast<size_t>(count));
        for (TSIndex i = 0; i < count; ++i) a->values.push_back(keep(a, values[i]));
    });
}

extern "C" TSArrayRef TSArrayCreateCopy(TSAllocatorRef allocator, TSArrayRef array) {
    __TSArray *src = array_of(array);
    if (!src) return nullptr;
    // An immutable source cannot change, so a new reference to it serves as the copy. The caller
    // owns one reference on either path.
    if (!is_mutable(src)) return static_cast<TSArrayRef>(TSRetain(src));
    return TSArrayCreate(allocator, const_cast<const void **>(src->values.data()),
                         static_cast<TSIndex>(src->values.size()), &src->cb);
}

// Capacity only reserves storage; later appends are not limited by it.
extern "C" TSMutableArrayRef TSArrayCreateMutable(TSAllocatorRef, TSIndex capacity,
                                                  const TSArrayCallBacks *callBacks) {
    return fill_new(new_array(callBacks, true),
                    [&](__TSArray *a) { a->values.reserve(capacity_hint(capacity)); });
}

extern "C" TSMutableArrayRef TSArrayCreateMutableCopy(TSAllocatorRef, TSIndex capacity,
                                                      TSArrayRef array) {
    __TSArray *src = array_of(array);
    if (!src) return nullptr;
    return fill_new(new_array(&src->cb, true), [&](__TSArray *a) {
        // Room for at least the whole source, whatever the hint, so that no push_back below has to
        // allocate after a retain.
        a->values.reserve(std::max(src->values.size(), capacity_hint(capacity)));
        for (const void *v : src->values) a->values.push_back(keep(a, v));
    });
}

extern "C" TSIndex TSArrayGetCount(TSArrayRef array) {
    __TSArray *a = array_of(array);
    return a ? static_cast<TSIndex>(a->values.size()) : 0;
}

// The pointer is borrowed, not retained for the caller. A null result can mean a bad index or a
// stored null.
extern "C" const void *TSArrayGetValueAtIndex(TSArrayRef array, TSIndex index) {
    __TSArray *a = array_of(array);
    if (!a || index < 0 || static_cast<size_t>(index) >= a->values.size()) return nullptr;
    return a->values[static_cast<size_t>(index)];
}

extern "C" void TSArrayGetValues(TSArrayRef array, TSRange range, const void **values) {
    __TSArray *a = array_of(array);
    if (!a || !values || !range_ok(a, range)) return;
    // Copies bare pointers with no retain; the buffer must have room for range.length of them.
    std::copy_n(a->values.begin() + range.location, range.length, values);
}

// The result counts from the start of the array, not of the range: a match on element 3 within
// location 2, length 3 returns 3.
extern "C" TSIndex TSArrayGetFirstIndexOfValue(TSArrayRef array, TSRange range, const void *value) {
    __TSArray *a = array_of(array);
    if (!a || !range_ok(a, range)) return kTSNotFound;
    for (TSIndex i = range.location; i < range.location + range.length; ++i)
        if (values_equal(a, a->values[static_cast<size_t>(i)], value)) return i;
    return kTSNotFound;
}

extern "C" Boolean TSArrayContainsValue(TSArrayRef array, TSRange range, const void *value) {
    return TSArrayGetFirstIndexOfValue(array, range, value) != kTSNotFound;
}

extern "C" TSIndex TSArrayGetCountOfValue(TSArrayRef array, TSRange range, const void *value) {
    __TSArray *a = array_of(array);
    if (!a || !range_ok(a, range)) return 0;
    TSIndex n = 0;
    for (TSIndex i = range.location; i < range.location + range.length; ++i)
        if (values_equal(a, a->values[static_cast<size_t>(i)], value)) ++n;
    return n;
}

extern "C" void TSArrayApplyFunction(TSArrayRef array, TSRange range,
                                     TSArrayApplierFunction applier, void *context) {
    __TSArray *a = array_of(array);
    if (!a || !applier || !range_ok(a, range)) return;
    // The range was checked once, before the loop, so the applier must not shorten the array.
    for (TSIndex i = range.location; i < range.location + range.length; ++i)
        applier(a->values[static_cast<size_t>(i)], context);
}

extern "C" void TSArrayAppendValue(TSMutableArrayRef array, const void *value) {
    __TSArray *a = mutable_array_of(array);
    if (a) no_throw([&] { append_kept(a, value); });
}

extern "C" void TSArrayInsertValueAtIndex(TSMutableArrayRef array, TSIndex index,
                                          const void *value) {
    __TSArray *a = mutable_array_of(array);
    // An index equal to the count is allowed and appends: with three values, 3 is accepted and 4
    // is ignored.
    if (!a || index < 0 || static_cast<size_t>(index) > a->values.size()) return;
    no_throw([&] {
        // Opening the gap is the step that can run out of memory, so it comes before the value is
        // retained.
        a->values.insert(a->values.begin() + index, nullptr);
        a->values[static_cast<size_t>(index)] = keep(a, value);
    });
}

extern "C" void TSArraySetValueAtIndex(TSMutableArrayRef array, TSIndex index, const void *value) {
    __TSArray *a = mutable_array_of(array);
    if (!a || index < 0 || static_cast<size_t>(index) > a->values.size()) return;
    // Setting one past the end grows the array by one.
    if (static_cast<size_t>(index) == a->values.size()) {
        no_throw([&] { append_kept(a, value); });
        return;
    }
    const void *old = a->values[static_cast<size_t>(index)];
    // The new value is retained before the old one is released, so storing the same object again
    // cannot free it in between.
    a->values[static_cast<size_t>(index)] = keep(a, value);
    drop(a, old);
}

extern "C" void TSArrayRemoveValueAtIndex(TSMutableArrayRef array, TSIndex index) {
    __TSArray *a = mutable_array_of(array);
    if (!a || index < 0 || static_cast<size_t>(index) >= a->values.size()) return;
    const void *old = a->values[static_cast<size_t>(index)];
    // Erased first, so a release callback that looks at the array no longer finds the value.
    a->values.erase(a->values.begin() + index);
    drop(a, old);
}

extern "C" void TSArrayRemoveAllValues(TSMutableArrayRef array) {
    __TSArray *a = mutable_array_of(array);
    if (!a) return;
    std::vector<const void *> old;
    // The array is already empty when the release callbacks run, and the loop walks a private
    // vector that they cannot alter.
    old.swap(a->values);
    for (const void *v : old) drop(a, v);
}

extern "C" void TSArrayAppendArray(TSMutableArrayRef array, TSArrayRef other, TSRange otherRange) {
    __TSArray *a = mutable_array_of(array), *b = array_of(other);
    if (!a || !b || !range_ok(b, otherRange)) return;
    // A copy first: the other array may be this one.
    no_throw([&] {
        std::vector<const void *> add(b->values.begin() + otherRange.location,
                                      b->values.begin() + otherRange.location + otherRange.length);
        // Each value is retained through the receiving array's callbacks. If memory runs out
        // partway, those already appended stay.
        for (const void *v : add) append_kept(a, v);
    });
}

extern "C" void TSArrayExchangeValuesAtIndices(TSMutableArrayRef array, TSIndex x, TSIndex y) {
    __TSArray *a = mutable_array_of(array);
    TSIndex n = a ? static_cast<TSIndex>(a->values.size()) : 0;
    if (!a || x < 0 || y < 0 || x >= n || y >= n) return;
    // Both pointers remain in the array, so nothing is retained or released.
    std::swap(a->values[static_cast<size_t>(x)], a->values[static_cast<size_t>(y)]);
}

extern "C" void TSArraySortValues(TSMutableArrayRef array, TSRange range,
                                  TSComparatorFunction comparator, void *context) {
    __TSArray *a = mutable_array_of(array);
    if (!a || !comparator || !range_ok(a, range)) return;
    // Values that compare equal keep their order. The comparator must be a consistent ordering,
    // with a negative result meaning x goes before y.
    std::stable_sort(a->values.begin() + range.location,
                     a->values.begin() + range.location + range.length,
                     [&](const void *x, const void *y) { return comparator(x, y, context) < 0; });
}

// The range must already be sorted by the same comparator. The result is the first position whose
// value is not less than the one sought, so it is an insertion point and not proof of a match: in
// 10, 20, 20, 30 a search for 20 gives 1, 25 gives 3 and 40 gives 4.
extern "C" TSIndex TSArrayBSearchValues(TSArrayRef array, TSRange range, const void *value,
                                        TSComparatorFunction comparator, void *context) {
    __TSArray *a = array_of(array);
    if (!a || !comparator || !range_ok(a, range)) return range.location;
    auto first = a->values.begin() + range.location;
    auto it = std::lower_bound(
        first, first + range.length, value,
        [&](const void *x, const void *v) { return comparator(x, v, context) < 0; });
    return static_cast<TSIndex>(it - a->values.begin());
}
