// Query trees on objects. Every problem (a value that does not convert, an unknown string id, an
// object that cannot be loaded) is a non-match, or a match for the not-equal operators where the
// rules say so; diagnostics go to the log. Field records are walked within used_bytes and
// strings are bounded by their fields, so a damaged object cannot make evaluation read past it.
#include "query/QueryEval.h"

#include <unicode/uregex.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "query/WildcardMatch.h"
#include "store/datastore/DBInterface.h"

namespace {

// With one of these set, a string comparison answers only match or no match. kQPWildcard can also
// be set by convert_value_to_type, so the value has to be converted to DBF_STRING before these
// bits are tested.
constexpr uint32_t kMatchFlags =
    kQPWildcard | kQPRegex | kQPCaseInsensitive | kQPDiacriticInsensitive | kQPWord;
constexpr uint16_t kHitShift = 13;
constexpr uint16_t kHitMask = 0xE000;
constexpr uint32_t kSysModNameId = 0xFFFF;

// A set bit t promises that slots[t] holds the value converted to type t. The range test comes
// first because a shift by a type number of 32 or more would be undefined, and field types come
// from stored data.
bool has_bit(const query_piece *qp, uint32_t t) {
    return t < 16 && (qp->conversion_mask & (1u << t));
}

bool is_not_equal(uint32_t op) { return op == kQueryOpNotEqual || op == kQueryOpSomeDiffer; }

// The operator's answer for a three-way result of (object value) against (query value).
bool decide(uint32_t op, int cmp) {
    switch (op) {
        case kQueryOpEqual:
        case kQueryOpEqualAll:
            return cmp == 0;
        case kQueryOpNotEqual:
        case kQueryOpSomeDiffer:
            return cmp != 0;
        case kQueryOpLess:
            return cmp < 0;
        case kQueryOpLessEqual:
            return cmp <= 0;
        case kQueryOpGreater:
            return cmp > 0;
        case kQueryOpGreaterEqual:
            return cmp >= 0;
        default:
            return false;
    }
}

bool is_ordering(uint32_t op) {
    return op == kQueryOpLess || op == kQueryOpLessEqual || op == kQueryOpGreater ||
           op == kQueryOpGreaterEqual;
}

// Compares with < alone and never subtracts, so values at the far ends of a type cannot overflow
// into the wrong sign.
template <typename T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Floats: a NaN on either side counts as greater.
template <typename T>
int three_way_float(T a, T b) {
    // A NaN fails both this test and the next and ends at 1, so decide() answers true for the
    // not-equal operators, > and >=, and false for equality, < and <=.
    if (a < b) return -1;
    if (a == b) return 0;
    return 1;
}

// Copies the bytes out because an element can start at any offset inside a record; a cast pointer
// could be misaligned for T.
template <typename T>
T load(const void *bytes) {
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Width of one element of a numeric field type; 0 for the others.
uint32_t width_of(uint32_t t) {
    switch (t) {
        case DBF_INT8:
        case DBF_UINT8:
            return 1;
        case DBF_INT16:
        case DBF_UINT16:
            return 2;
        case DBF_INT32:
        case DBF_UINT32:
        case DBF_FLOAT32:
            return 4;
        case DBF_INT64:
        case DBF_UINT64:
        case DBF_FLOAT64:
        case DBF_DATE:
            return 8;
        default:
            return 0;
    }
}

// What may follow a number in a query value: "12", "12*" and "12 x" all convert to 12, while "12x"
// is refused.
bool value_ends(const char *end) { return *end == 0 || *end == '*' || *end == ' '; }

uint32_t wildcard_flags(const query_piece *qp) {
    uint32_t f = 0;
    if (qp->flags & kQPCaseInsensitive) f |= kMatchCaseInsensitive;
    if (qp->flags & kQPDiacriticInsensitive) f |= kMatchDiacriticInsensitive;
    if (qp->flags & kQPWord) f |= kMatchWord;
    return f;
}

// The piece's regular expression, made on first use ('c' makes it case-insensitive).
bool regex_find(query_piece *qp, const char *text) {
    if (!qp->search_ctx && qp->value)
        qp->search_ctx = icu_regex_create(
            qp->value, -1, (qp->flags & kQPCaseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0);
    // search_ctx is one slot shared by the regex and the collation search, so the type tag is
    // checked before the cast. A pattern that gave no context is a non-match.
    if (!qp->search_ctx || qp->search_ctx->_type != kICURegexType) return false;
    return icu_regex_find(static_cast<icu_regex *>(qp->search_ctx), text, -1, 0);
}

// The piece's collation search context for the first language, made on first use.
const icu_search_context *search_context(query_piece *qp, const char *language) {
    // The language is fixed by the first call that creates the context; later calls with another
    // language get the same context back.
    if (!qp->search_ctx && qp->value)
        qp->search_ctx = icu_search_context_create(
            qp->value, language, qp->flags & kQPCaseInsensitive,
            qp->flags & kQPDiacriticInsensitive, qp->flags & kQPWord, false);
    if (!qp->search_ctx || qp->search_ctx->_type != kICUSearchType) return nullptr;
    return static_cast<const icu_search_context *>(qp->search_ctx);
}

// Whether text matches the piece's pattern under its modifiers.
bool text_matches(query_piece *qp, const char *text, const char **languages, bool force_wildcard) {
    if (qp->flags & kQPRegex) return regex_find(qp, text);
    if (!force_wildcard && languages && languages[0]) {
        if (const icu_search_context *ctx = search_context(qp, languages[0]))
            return icu_search_context_match(ctx, text) == 1;
    }
    // Reached when wildcard matching is forced, when there is no language, or when no collation
    // context could be had.
    return matche(qp->value, text, wildcard_flags(qp)) == 1;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Three-way result for a string element. Ordering operators on a plain value (no wildcard and no
// modifier) compare bytes; every other comparison is a match (0) or not (1).
int compare_string(query_piece *qp, const char *text, const char **languages, bool force_wildcard) {
    // The wildcard flag is read here, so the string conversion that may set it must already have
    // run. With it set, "b*" is taken as a pattern even under an ordering operator.
    if (is_ordering(qp->op) && !(qp->flags & kMatchFlags))
        return sign(std::strcmp(text, qp->value));
    return text_matches(qp, text, languages, force_wildcard) ? 0 : 1;
}

// Reads an integer value, truncated later to the field's width: digits (automatic base), or for
// 32- and 64-bit fields a four-character code read big-endian, or an integral floating-point
// number ("12.0" is 12 for every integer field).
bool read_integer(const char *v, bool codes, uint64_t *out, char **end_out) {
    char *end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. A minus sign wraps, "-5" becoming 2^64-5, and the
    // later cast to a signed type turns that back into -5.
    uint64_t x = std::strtoull(v, &end, 0);
    // Only a value from which no digits were read can be a code, so "1234" stays a number while
    // "TEXT" becomes 0x54455854.
    if (codes && end == v && std::strlen(v) == 4) {
        const auto *b = reinterpret_cast<const unsigned char *>(v);
        x = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
        end = const_cast<char *>(v) + 4;
    }
    // The integer parse stopped inside the text, as at the dot of "12.0" or the e of "1e3". The
    // second gives 1000 here; "12.5" is not integral, so end stays at the dot and the caller
    // refuses the value.
    if (end != v && !value_ends(end)) {
        char *fend = nullptr;
        const double d = std::strtod(v, &fend);
        // The limits keep the casts below defined, since converting a double outside the target
        // type's range is undefined. Negative numbers go through int64_t for the same reason.
        if (fend > end && std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d < 1.8e19) {
            x = d < 9.2e18 ? static_cast<uint64_t>(static_cast<int64_t>(d))
                           : static_cast<uint64_t>(d);
            end = fend;
        }
    }
    *out = x;
    *end_out = end;
    return end != v;
}

// Marks a field that a leaf matched: bits 13-15 of its flags count up to 7.
void mark(db_field *f, bool first_match) {
    if (first_match) return;
    const uint16_t flags = f->flags;
    const uint16_t hits = static_cast<uint16_t>(flags >> kHitShift);
    // The count stops at 7 so that it cannot carry out of its three bits. Flags 0x2001 (one hit)
    // become 0x4001 (two hits), with the low 13 bits untouched.
    if (hits < 7) f->flags = static_cast<uint16_t>((flags & ~kHitMask) | ((hits + 1) << kHitShift));
}

// Walks the field records of an object within used_bytes; fn returns true to stop.
template <typename Fn>
void for_each_field(db_obj *obj, Fn &&fn) {
    if (!obj || obj->used_bytes < kDBObjHeaderSize || obj->used_bytes > obj->size) return;
    uint8_t *base = db_obj_bytes(obj);
    // off never exceeds used_bytes: it starts at the header size, checked above, and grows only by
    // a record found to fit. The unsigned subtraction therefore cannot wrap.
    for (uint32_t off = kDBObjHeaderSize; obj->used_bytes - off >= sizeof(db_field);) {
        auto *f = reinterpret_cast<db_field *>(base + off);
        const uint32_t len = f->data_len;
        // The length is compared with the room left rather than added to off, because a damaged
        // data_len near the 32-bit maximum would overflow the sum.
        if (len > obj->used_bytes - off - sizeof(db_field)) return;
        if (fn(f)) return;
        off += static_cast<uint32_t>(sizeof(db_field)) + len;
    }
}

// A string element of a field: the bytes up to the first NUL within limit, copied when the field
// holds no NUL there. Returns the bytes consumed (the NUL included when present).
size_t bounded_string(const uint8_t *bytes, size_t limit, std::string &copy, const char **text) {
    // For the five bytes "ab", NUL, "cd" the first call yields "ab" and returns 3; the next, with
    // limit 2, finds no NUL, copies "cd" and returns 2. Text that points into copy lasts only
    // until copy is next assigned.
    const auto *nul = static_cast<const uint8_t *>(std::memchr(bytes, 0, limit));
    if (nul) {
        *text = reinterpret_cast<const char *>(bytes);
        return static_cast<size_t>(nul - bytes) + 1;
    }
    copy.assign(reinterpret_cast<const char *>(bytes), limit);
    *text = copy.c_str();
    return limit;
}

// The localized string for the languages, against the piece.
bool compare_localized(datastore_info *store, db_obj *obj, db_field *field, query_piece *qp,
                       const char **languages) {
    // Converting first also settles the wildcard flag, which decides below between a byte
    // comparison and a pattern match.
    if (!store || convert_value_to_type(DBF_STRING, qp)) return false;
    char *text = nullptr;
    const char *end = nullptr;
    if (db_get_localized_string(store, obj, nullptr, field, languages, &text, &end) != 0 || !text)
        return false;
    const std::string s = end ? std::string(text, static_cast<size_t>(end - text)) : text;
    if (!(qp->flags & kMatchFlags)) {
        const int c = std::strcmp(s.c_str(), qp->value);
        if (c == 0) return qp->op >= kQueryOpEqual && qp->op <= kQueryOpGreaterEqual;
        if (c < 0)
            return qp->op == kQueryOpLessEqual || qp->op == kQueryOpNotEqual ||
                   qp->op == kQueryOpSomeDiffer || qp->op == kQueryOpLess;
        return qp->op == kQueryOpGreaterEqual || qp->op == kQueryOpNotEqual ||
               qp->op == kQueryOpSomeDiffer || qp->op == kQueryOpGreater;
    }
    const bool r = text_matches(qp, s.c_str(), languages, false);
    return is_not_equal(qp->op) ? !r : r;
}

// An array field: "===" and "!=" need every element, the other operators one.
bool compare_array(datastore_info *store, db_field *field, query_piece *qp,
                   const char **languages) {
    const uint32_t t = field->type;
    uint32_t size = kQueryElementSizeUnknown;
    // Without a converted value db_compare_val answers from the operator alone and returns before
    // it reads the bytes, so a null pointer can be passed.
    if (!has_bit(qp, t)) return db_compare_val(t, qp, nullptr, &size, 0, 0, languages);
    // For the array 1, 2, 3 and the value 2, "!=" is false because the second element is equal,
    // while kQueryOpSomeDiffer is true as soon as 1 is seen to differ.
    const bool every = qp->op == kQueryOpEqualAll || qp->op == kQueryOpNotEqual;
    const uint8_t *data = db_field_data(field);
    const uint32_t len = field->data_len;
    const bool string_ids = t == DBF_STRING && (field->flags & DB_FIELD_UNIQUED);
    const uint32_t width = width_of(t);
    std::string copy;
    size_t elements = 0;
    for (uint32_t at = 0; at < len;) {
        bool m = false;
        if (string_ids) {
            // A tail too short for a whole element ends the walk; the elements before it still
            // decide the answer.
            if (len - at < 4) break;
            const char *s =
                store ? db_get_string_for_id(store, load<uint32_t>(data + at)) : nullptr;
            size = kQueryElementSizeUnknown;
            // An id with no string counts as a failed element whatever the operator, so it makes
            // "!=" false for the whole array.
            m = s && db_compare_val(t, qp, s, &size, 0, 0, languages);
            at += 4;
        } else if (t == DBF_STRING) {
            const char *s = nullptr;
            at += static_cast<uint32_t>(bounded_string(data + at, len - at, copy, &s));
            size = kQueryElementSizeUnknown;
            m = db_compare_val(t, qp, s, &size, 0, 0, languages);
        } else {
            if (width == 0 || len - at < width) break;
            // Reset on each pass because db_compare_val overwrites the unknown marker with the
            // size it finds.
            size = kQueryElementSizeUnknown;
            m = db_compare_val(t, qp, data + at, &size, 0, 0, languages);
            at += width;
        }
        ++elements;
        if (every && !m) return false;
        if (!every && m) return true;
    }
    // The operators that need every element reach this point when none failed. An empty array has
    // no element to vouch for them and does not match.
    return every && elements > 0;
}

// The slot-13 block of a range piece: its bounds, read once. Integers are kept wide enough for
// every signed and unsigned field type, so that negative bounds work on signed fields and bounds
// beyond 32 bits on wide ones.
struct RangeBounds {
    // Both readings are stored because one range piece may meet integer and floating-point fields,
    // and the field type is known only when a field is compared.
    __int128 low, high;
    double low_real, high_real;
};

__int128 read_bound(const char *s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    // The sign picks the parser: strtoll keeps "-5" negative, while strtoull accepts bounds up to
    // 2^64-1. Both results fit in 128 bits without changing value.
    if (*s == '-') return static_cast<__int128>(std::strtoll(s, nullptr, 0));
    return static_cast<__int128>(std::strtoull(s, nullptr, 0));
}

// Once the block exists the value list is not read again, so the bounds must have their final
// text, with date functions expanded, before the first evaluation. Returns null unless there are
// exactly two non-null bounds.
const RangeBounds *range_bounds(query_piece *qp) {
    if (qp->slots[kQuerySlotRangeBlock])
        return reinterpret_cast<const RangeBounds *>(qp->slots[kQuerySlotRangeBlock]);
    if (qp->count != 2 || !qp->value_list || !qp->value_list[0] || !qp->value_list[1])
        return nullptr;
    auto *b = static_cast<RangeBounds *>(std::malloc(sizeof(RangeBounds)));
    if (!b) return nullptr;
    b->low = read_bound(qp->value_list[0]);
    b->high = read_bound(qp->value_list[1]);
    b->low_real = std::strtod(qp->value_list[0], nullptr);
    b->high_real = std::strtod(qp->value_list[1], nullptr);
    qp->slots[kQuerySlotRangeBlock] = reinterpret_cast<uintptr_t>(b);
    return b;
}

// Each type is loaded with its own signedness before widening, so byte 0xFF is -1 in a DBF_INT8
// field and 255 in a DBF_UINT8 field, and both compare correctly with the wide bounds.
__int128 integer_element(uint32_t t, const uint8_t *p) {
    switch (t) {
        case DBF_INT8:
            return load<int8_t>(p);
        case DBF_UINT8:
            return load<uint8_t>(p);
        case DBF_INT16:
            return load<int16_t>(p);
        case DBF_UINT16:
            return load<uint16_t>(p);
        case DBF_INT32:
            return load<int32_t>(p);
        case DBF_UINT32:
            return load<uint32_t>(p);
        case DBF_INT64:
            return load<int64_t>(p);
        default:
            return load<uint64_t>(p);
    }
}

// What stays constant during one walk of the tree. lazy is a pointer, so an object loaded for one
// leaf is there for the leaves evaluated after it.
struct Eval {
    datastore_info *store;
    db_lazy_obj *lazy;
    const char **languages;
    void *context;
    bool first_match;
};

// Runs the loader only while no object is present and keeps what it returns. After a failed load
// the next leaf that needs the object tries again. Leaves that look at every field pass a null
// attribute.
db_obj *load_object(const Eval &e, const char *attribute) {
    if (!e.lazy->obj && e.lazy->loader) {
        db_obj *o =
            e.lazy->loader(e.store, e.lazy, e.first_match, attribute, e.languages, e.context);
        if (o) e.lazy->obj = o;
    }
    return e.lazy->obj;
}

bool is_field(const query_piece *qp, const char *name) {
    return qp->field && std::strcmp(qp->field, name) == 0;
}

// The piece's field ids in this store, looked up again when the store's field generation grew.
const uint32_t *field_ids(datastore_info *store, query_piece *qp) {
    const uint32_t generation = db_get_fields_generation(store);
    // The ids belong to one store, so a piece evaluated on another store looks them up again.
    // Generation 0 means that no lookup is being held.
    if (qp->field_ids_store == store && qp->field_ids_generation != 0 &&
        generation <= qp->field_ids_generation)
        return qp->field_ids;
    uint32_t buffer[16];
    uint32_t got = 0;
    uint32_t *ids = db_copy_field_ids_with_buffer(store, qp->field, buffer, 16, &got);
    std::free(qp->field_ids);
    qp->field_ids = nullptr;
    qp->field_ids_count = 0;
    // Recorded even when the lookup found no ids, so an unknown field name is not searched for on
    // every object, only after the generation has grown.
    qp->field_ids_generation = got ? got : generation;
    qp->field_ids_store = store;
    if (ids) {
        uint32_t n = 0;
        while (ids[n]) ++n;
        // The terminating 0 is copied too, because readers of the list find its end by it.
        qp->field_ids = static_cast<uint32_t *>(std::malloc((n + 1) * sizeof(uint32_t)));
        if (qp->field_ids) {
            std::memcpy(qp->field_ids, ids, (n + 1) * sizeof(uint32_t));
            qp->field_ids_count = n;
        } else {
            qp->field_ids_generation = 0;  // look again next time
        }
        // The list is the stack buffer or a separate heap block, and only the latter may be freed.
        if (ids != buffer) std::free(ids);
    }
    return qp->field_ids;
}

db_field *named_field(datastore_info *store, query_piece *qp, db_obj *obj) {
    const uint32_t *ids = field_ids(store, qp);
    if (!ids || !ids[0]) return nullptr;
    db_field *f = nullptr;
    return db_get_field_by_id(store, obj, ids, &f, nullptr) == 0 ? f : nullptr;
}

// The modification time as a field record: type 8, flags 0, name id 0xFFFF, 8 bytes.
struct SysModField {
    // Holds the header and the value together, so that the ordinary field code can read the time
    // as it would a stored field. field() points into this object, which must outlive each use of
    // that pointer.
    alignas(8) uint8_t bytes[sizeof(db_field) + 8];
    db_field *field() { return reinterpret_cast<db_field *>(bytes); }
    explicit SysModField(uint64_t mtime) {
        db_field *f = field();
        f->type = DBF_UINT64;
        f->flags = 0;
        f->name_id = kSysModNameId;
        f->data_len = 8;
        std::memcpy(bytes + sizeof(db_field), &mtime, 8);
    }
};

bool range_leaf(const Eval &e, query_piece *qp) {
    // Missing bounds or a missing object give false for both range operators; a missing field,
    // further down, satisfies kQueryOpNotInRange.
    if (!e.store || !range_bounds(qp)) return false;
    const bool negate = qp->op == kQueryOpNotInRange;
    db_obj *obj = load_object(e, is_field(qp, "*") ? nullptr : qp->field);
    if (!obj) return false;
    auto test = [&](db_field *f) {
        // For bounds 10 and 20 and an array 5, 15 the comparison is true because 15 lies inside,
        // so kQueryOpInRange matches and kQueryOpNotInRange does not. A string field is never in
        // range and so satisfies the negated operator.
        return db_rangeCompare(f->type, qp, f->data_len, db_field_data(f)) != negate;
    };
    if (is_field(qp, "*")) {
        bool any = false;
        for_each_field(obj, [&](db_field *f) {
            // Returning false goes on to the next field. After a hit the walk ends only in
            // first-match mode; otherwise it continues, to mark the other fields that pass.
            if ((f->flags & DB_FIELD_VALUE_TABLE) || !test(f)) return false;
            any = true;
            mark(f, e.first_match);
            return e.first_match;
        });
        return any;
    }
    if (is_field(qp, "SYS:mod")) {
        SysModField sys(obj->mtime);
        return test(sys.field());
    }
    db_field *f = named_field(e.store, qp, obj);
    if (!f) return negate;
    const bool r = test(f);
    if (r) mark(f, e.first_match);
    return r;
}

// Tests the value against the fields of the object in turn. "!=" has to hold for every field
// compared; the other operators need one.
bool all_fields_leaf(const Eval &e, query_piece *qp) {
    db_obj *obj = load_object(e, nullptr);
    if (!obj || !qp->value) return false;
    // A bare "*" matches an ordinary object without comparing anything, even one with no fields.
    // For objects with either flag it falls through and is compared as a wildcard pattern.
    if (std::strcmp(qp->value, "*") == 0 && !(obj->flags & (DB_OBJ_SYSTEM | DB_OBJ_CORE_MARK))) {
        for_each_field(obj, [&](db_field *f) {
            mark(f, e.first_match);
            return e.first_match;
        });
        return true;
    }
    if (convert_value_to_type(DBF_STRING, qp)) return false;
    const bool numeric = std::isdigit(static_cast<unsigned char>(qp->value[0]));
    const bool every = qp->op == kQueryOpNotEqual;
    // Starts as the answer for an object in which no field gets compared: true for "!=", false for
    // the rest.
    bool answer = every;
    for_each_field(obj, [&](db_field *f) {
        if (f->flags & DB_FIELD_VALUE_TABLE) return false;
        // Only a value that starts with a digit is tried as a number, and fields it cannot be
        // converted for are skipped. For other values a numeric field keeps no converted value, so
        // do_compare answers from the operator and cannot spoil "!=".
        if (numeric && f->type != DBF_STRING && convert_value_to_type(f->type, qp)) return false;
        const bool r = do_compare(e.store, obj, f, qp, e.languages);
        if (r) mark(f, e.first_match);
        if (every && !r) {
            answer = false;
            return e.first_match;
        }
        if (!every && r) {
            answer = true;
            return e.first_match;
        }
        return false;
    });
    return answer;
}

bool leaf(const Eval &e, query_node_t n) {
    query_piece *qp = n->qp;
    if (!qp) return false;
    // Range operators are handled before the matcher, so a matcher on such a piece is not called
    // here.
    if (qp->op == kQueryOpInRange || qp->op == kQueryOpNotInRange) return range_leaf(e, qp);
    // Any nonzero result is a match. The matcher gets the lazy object as it stands, perhaps not
    // yet loaded, and the address of this node's own word.
    if ((qp->flags & kQPHasMatcher) && qp->matcher)
        return qp->matcher(e.store, e.lazy, qp, &n->matcher_word, e.context) != 0;
    if (!qp->field) return false;
    if (is_field(qp, "*")) return all_fields_leaf(e, qp);
    db_obj *obj = nullptr;
    db_field *f = nullptr;
    const bool sys = is_field(qp, "SYS:mod");
    // The modification time comes from the object itself, so it is the one field that can be
    // tested without a store.
    if (!sys && !e.store) return false;
    if (!(obj = load_object(e, qp->field))) return false;
    // Declared at this level because f may point into it until the comparison at the end.
    SysModField mod(obj->mtime);
    if (sys) {
        f = mod.field();
    } else if (!(f = named_field(e.store, qp, obj))) {
        return is_not_equal(qp->op);
    }
    // The value "*" asks whether the field exists: equality is true here, and not-equal is false
    // here but was true above when the field was missing. Ordering operators go on to the
    // conversion.
    if (qp->value && std::strcmp(qp->value, "*") == 0) {
        if (qp->op == kQueryOpEqual || qp->op == kQueryOpEqualAll) {
            if (!sys) mark(f, e.first_match);
            return true;
        }
        if (is_not_equal(qp->op)) return false;
    }
    if (convert_value_to_type(f->type, qp)) {
        kiLogDebug(LOG_QUERY, "%s : failed to convert qp @ 0x%p to type 0x%x\n",
                   e.store ? "" : "<<anon store>>", static_cast<void *>(qp), f->type);
        return false;
    }
    const bool r = do_compare(e.store, obj, f, qp, e.languages);
    // The SYS:mod record is a temporary on the stack, so a mark on it would be lost.
    if (r && !sys) mark(f, e.first_match);
    return r;
}

bool verdict(const Eval &e, query_node_t n);

// Key and verdict share one atomic word, so a reader cannot pair the key of one object with the
// verdict of another.
uint64_t verdict_word(const query_node *n) {
    return std::atomic_ref<uint64_t>(const_cast<query_node *>(n)->verdict_word)
        .load(std::memory_order_acquire);
}
// Key 0 never caches.
bool cached_here(const Eval &e, const query_node *n) {
    return n && e.lazy->key != 0 && verdict_word(n) >> 1 == e.lazy->key;
}

// The negation bit is removed for the switch and applied to the result. It also inverts a false
// that came from a failure, so a negated leaf matches an object that could not be loaded.
bool evaluate(const Eval &e, query_node_t n) {
    const uint16_t type = n->type & static_cast<uint16_t>(~kQueryNodeNegated);
    const bool v =
        _compare_file_against_tree(e.store, e.lazy, n, type, e.languages, e.context, e.first_match);
    return (n->type & kQueryNodeNegated) ? !v : v;
}

// A node's verdict for this object: from its cache, else evaluated and cached.
bool verdict(const Eval &e, query_node_t n) {
    if (!n) return false;
    const uint64_t key = e.lazy->key;
    if (key != 0) {
        const uint64_t word = verdict_word(n);
        // Key 5 with a match is stored as 11: 11 >> 1 is 5 and the low bit is 1. Keys must fit in
        // 63 bits, and must differ between objects evaluated on the same tree, since nothing else
        // in the word identifies the object. The stored verdict already includes negation.
        if (word >> 1 == key) return word & 1;
    }
    const bool v = evaluate(e, n);
    if (key != 0)
        std::atomic_ref<uint64_t>(n->verdict_word)
            .store(key << 1 | (v ? 1 : 0), std::memory_order_release);
    return v;
}

}  // namespace

// Returns 0 when slots[t] is valid for type t. Success is remembered in conversion_mask, so
// repeated calls cost little; a failure is not recorded and is worked out again each time.
int convert_value_to_type(uint32_t t, query_piece *qp) {
    if (has_bit(qp, t)) return 0;
    if (t == DBF_RAW || !qp->value) return ki::kErrInvalid;
    const char *v = qp->value;
    char *end = nullptr;
    uint64_t bits = 0;
    switch (t) {
        case DBF_STRING:
            // The slot borrows the pointer, so qp->value must stay allocated and unchanged in
            // place for as long as the bit is set.
            qp->slots[t] = reinterpret_cast<uintptr_t>(v);
            if (std::strpbrk(v, "*?[\\")) qp->flags |= kQPWildcard;
            qp->conversion_mask |= 1u << t;
            return 0;
        case DBF_INT8:
        case DBF_UINT8:
        case DBF_INT16:
        case DBF_UINT16:
        case DBF_INT32:
        case DBF_UINT32:
        case DBF_INT64:
        case DBF_UINT64: {
            uint64_t x = 0;
            read_integer(v, t >= DBF_INT32, &x, &end);
            // Reduces the value to the field's width and sign-extends the signed types. "255" for
            // DBF_INT8 becomes -1 and so equals a stored byte 0xFF.
            switch (t) {
                case DBF_INT8:
                    bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(x)));
                    break;
                case DBF_UINT8:
                    bits = static_cast<uint8_t>(x);
                    break;
                case DBF_INT16:
                    bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(x)));
                    break;
                case DBF_UINT16:
                    bits = static_cast<uint16_t>(x);
                    break;
                case DBF_INT32:
                    bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x)));
                    break;
                case DBF_UINT32:
                    bits = static_cast<uint32_t>(x);
                    break;
                default:
                    bits = x;
                    break;
            }
            break;
        }
        case DBF_FLOAT32:
            // A 0x prefix gives the bit pattern, not a number: "0x3f800000" is 1.0. The 64-bit
            // case below does the same with a double's bits, and dates are handled as doubles.
            if (v[0] == '0' && v[1] == 'x') {
                bits = static_cast<uint32_t>(std::strtoul(v, &end, 16));
            } else {
                const float f = std::strtof(v, &end);
                uint32_t w;
                std::memcpy(&w, &f, 4);
                bits = w;
            }
            break;
        case DBF_FLOAT64:
        case DBF_DATE:
            if (v[0] == '0' && v[1] == 'x') {
                bits = std::strtoull(v, &end, 16);
            } else {
                const double d = std::strtod(v, &end);
                std::memcpy(&bits, &d, 8);
            }
            break;
        default:
            kiLogDebug(LOG_QUERY, "convert_value_to_type: unknown data type 0x%x (val 0x%p)\n", t,
                       static_cast<const void *>(v));
            return ki::kErrInvalid;
    }
    // Refuses a value with no number at its start or with other text after the number. The slot
    // and its bit are written only after this check.
    if (end == v || !value_ends(end)) return ki::kErrInvalid;
    qp->slots[t] = bits;
    qp->conversion_mask |= 1u << t;
    return 0;
}

// Compares one element with the converted value. The caller must have converted the piece to type
// t and must supply a whole element, or a terminated string for DBF_STRING, because no length is
// checked here.
bool db_compare_val(uint32_t t, query_piece *qp, const void *bytes, uint32_t *element_size,
                    int option_a, int option_b, const char **languages) {
    // With no converted value the element counts as different, which satisfies only the not-equal
    // operators. No bytes are read on this path.
    if (!has_bit(qp, t)) return is_not_equal(qp->op);
    const uint64_t q = qp->slots[t];
    const uint32_t width = width_of(t);
    if (width && *element_size == kQueryElementSizeUnknown) *element_size = width;
    int cmp = 1;
    switch (t) {
        case DBF_INT8:
            cmp = three_way<int64_t>(load<int8_t>(bytes), static_cast<int8_t>(q));
            break;
        case DBF_UINT8:
            cmp = three_way<uint64_t>(load<uint8_t>(bytes), static_cast<uint8_t>(q));
            break;
        case DBF_INT16:
            cmp = three_way<int64_t>(load<int16_t>(bytes), static_cast<int16_t>(q));
            break;
        case DBF_UINT16:
            cmp = three_way<uint64_t>(load<uint16_t>(bytes), static_cast<uint16_t>(q));
            break;
        case DBF_INT32:
            cmp = three_way<int64_t>(load<int32_t>(bytes), static_cast<int32_t>(q));
            break;
        case DBF_UINT32:
            cmp = three_way<uint64_t>(load<uint32_t>(bytes), static_cast<uint32_t>(q));
            break;
        case DBF_INT64:
            cmp = three_way<int64_t>(load<int64_t>(bytes), static_cast<int64_t>(q));
            break;
        case DBF_UINT64:
            cmp = three_way<uint64_t>(load<uint64_t>(bytes), q);
            break;
        case DBF_FLOAT32: {
            float f;
            const uint32_t w = static_cast<uint32_t>(q);
            std::memcpy(&f, &w, 4);
            cmp = three_way_float(load<float>(bytes), f);
            break;
        }
        case DBF_FLOAT64:
        case DBF_DATE: {
            double d;
            std::memcpy(&d, &q, 8);
            cmp = three_way_float(load<double>(bytes), d);
            break;
        }
        case DBF_STRING: {
            const auto *s = static_cast<const char *>(bytes);
            if (*element_size == kQueryElementSizeUnknown)
                *element_size = static_cast<uint32_t>(std::strlen(s) + 1);
            // Either option forces the plain wildcard matcher even when a language is given.
            cmp = compare_string(qp, s, languages, option_a || option_b);
            break;
        }
        default:
            break;
    }
    return decide(qp->op, cmp);
}

// Chooses the reading of a field by its flags, and the order matters: a localized string must be
// caught before the array test, which accepts the same flag for the other types.
bool do_compare(datastore_info *store, db_obj *obj, db_field *field, query_piece *qp,
                const char **languages) {
    const uint32_t t = field->type;
    const uint16_t flags = field->flags;
    if ((flags & DB_FIELD_LOCALIZED_STR) && t == DBF_STRING)
        return compare_localized(store, obj, field, qp, languages);
    if ((flags & (DB_FIELD_ARRAY_VAL | DB_FIELD_LOCALIZED_STR)) && t != DBF_RAW)
        return compare_array(store, field, qp, languages);
    const uint8_t *data = db_field_data(field);
    const uint32_t len = field->data_len;
    uint32_t size = kQueryElementSizeUnknown;
    if (t == DBF_STRING && (flags & DB_FIELD_UNIQUED)) {
        const char *s =
            store && len >= 4 ? db_get_string_for_id(store, load<uint32_t>(data)) : nullptr;
        // The field holds a 4-byte string id. An id that is cut short or unknown is a non-match
        // even for "!=".
        return s && db_compare_val(t, qp, s, &size, 0, 0, languages);
    }
    if (t == DBF_STRING) {
        std::string copy;
        const char *s = "";
        // A NUL in the last byte proves that the text ends inside the field, so it is used in
        // place. Otherwise the string is bounded and copied if need be, and an empty field
        // compares as an empty string.
        if (len && data[len - 1] == 0)
            s = reinterpret_cast<const char *>(data);  // ends within the field
        else if (len)
            bounded_string(data, len, copy, &s);
        return db_compare_val(t, qp, s, &size, 0, 0, languages);
    }
    // Prevents a read past the end of the record. Without a converted value the next call reads
    // nothing, so the length does not matter.
    if (has_bit(qp, t) && width_of(t) > len) return false;  // a value shorter than its type
    return db_compare_val(t, qp, data, &size, 0, 0, languages);
}

// Compares a field without its object; compare_localized is the one path that uses the object, and
// it passes null on.
bool db_field_compare(datastore_info *store, db_field *field, query_piece *qp,
                      const char **languages) {
    return do_compare(store, nullptr, field, qp, languages);
}

// True when at least one element lies within the bounds, both ends included: for 10 and 20, the
// int32 values 5, 20 match on the second. Bytes left over after the last whole element are
// ignored.
bool db_rangeCompare(uint32_t t, query_piece *qp, uint32_t length, const void *bytes) {
    const RangeBounds *b = range_bounds(qp);
    const uint32_t width = width_of(t);
    // Types without a fixed width are never in range; a width of 0 would also keep the loop below
    // from advancing.
    if (!b || width == 0) return false;
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (uint32_t at = 0; at < length && length - at >= width; at += width) {
        if (t == DBF_FLOAT32 || t == DBF_FLOAT64 || t == DBF_DATE) {
            const double v = t == DBF_FLOAT32 ? load<float>(p + at) : load<double>(p + at);
            if (v >= b->low_real && v <= b->high_real) return true;
        } else {
            const __int128 v = integer_element(t, p + at);
            if (v >= b->low && v <= b->high) return true;
        }
    }
    return false;
}

// Evaluates a node by the type passed in, which has to come without the negation bit; inverting
// the result is left to evaluate(). Children go through verdict(), so their negation and caching
// are handled there.
bool _compare_file_against_tree(datastore_info *store, db_lazy_obj *obj, query_node_t node,
                                uint16_t type, const char **languages, void *context,
                                bool first_match) {
    const Eval e{store, obj, languages, context, first_match};
    switch (type) {
        case kQueryNodeTrue:
            return true;
        case kQueryNodeFalse:
            return false;
        case kQueryNodeLeaf:
            return leaf(e, node);
        case kQueryNodeOr:
        case kQueryNodeAnd:
            break;
        default:
            kiLogError(LOG_QUERY, "%s : node @ 0x%p looks trashed\n", store ? "" : "<<anon store>>",
                       static_cast<void *>(node));
            return false;
    }
    const bool is_or = type == kQueryNodeOr;
    if (is_or && !first_match) {
        // Both sides are evaluated before they are combined, because each may mark fields. Writing
        // the calls directly around || would skip the right one after a match on the left.
        const bool l = verdict(e, node->lchild);
        const bool r = verdict(e, node->rchild);
        return l || r;
    }
    // Cached verdicts first (the right one when both are), else the cheaper child.
    query_node_t first = node->lchild, second = node->rchild;
    // With neither child cached and costs of 1000 on the left and 300 on the right, the right one
    // runs first and may settle the result alone. Equal costs keep the left first.
    if (cached_here(e, node->rchild) || (!cached_here(e, node->lchild) && node->rchild &&
                                         node->lchild && node->rchild->cost < node->lchild->cost)) {
        first = node->rchild;
        second = node->lchild;
    }
    const bool a = verdict(e, first);
    // The second verdict stands to the left of && so that it runs even when a is false, again for
    // its marks.
    if (!first_match) return verdict(e, second) && a;
    if (is_or && a) return true;
    if (!is_or && !a) return false;
    // The first child did not settle the result, so the second one's verdict is the answer for AND
    // and OR alike.
    return verdict(e, second);
}

// Entry point for a whole tree. It starts with verdict(), so the root's own negation and cache
// word are honoured.
bool db_eval_obj(datastore_info *store, db_lazy_obj *obj, query_node_t tree, const char **languages,
                 void *context, bool first_match) {
    if (!tree || !obj) return false;
    const Eval e{store, obj, languages, context, first_match};
    return verdict(e, tree);
}

int db_query_scan_eval(datastore_info *store, db_obj *obj, query_node *tree, const char **languages,
                       void *client_context) {
    // Key 0 keeps the scan from reading or writing cached verdicts, and there is no loader, so a
    // null obj counts as an object that cannot be loaded. First-match mode leaves the field marks
    // untouched.
    db_lazy_obj lazy{obj, nullptr, 0};
    return db_eval_obj(store, &lazy, tree, languages, client_context, true) ? 1 : 0;
}
