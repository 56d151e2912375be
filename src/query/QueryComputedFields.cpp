// Getters, matchers and collectors of the computed fields. Each reads only what it is handed
// (index, object, item view) and the process-wide tables; values that need the index object
// come through the index seams, and an absent seam reads as no value.
#include "query/QueryComputedFields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/UniqueFd.h"
#include "core/user/KIUserCtx.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "host/typeids/YTTypes.h"
#include "query/QueryDecorate.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/KIFieldConvert.h"
#include "store/datastore/QVPlistBytesAdditions.h"

namespace {

// A mask over the top three bits of a field's flags: a field counts as matched when one of them is
// set, so test it with & and never for equality.
constexpr uint16_t kFieldMatchCount = 0xE000;
constexpr uint16_t kFieldNoMatchReport = 0x100;
constexpr uint16_t kFieldSnapshotDate = 0x1000;
constexpr uint16_t kFieldLocalized = 0x80;
constexpr uint16_t kFieldStringIds = 0x10;
constexpr uint16_t kFieldLabel = 0x4;
// Set on a name id to form its interned key, so id 5 becomes 0x40000005. The text-content key is 0
// and lacks this bit, so it can't collide with a field name's key.
constexpr uint32_t kInternedNameBit = 0x40000000;
// From this content index version on, a label field must carry kFieldLabel as well as the name
// prefix; in older indexes the prefix alone decides.
constexpr int kLabelFlagVersion = 73;

const KIQueryIndexSeams &seams() { return ki_query_seams(); }

// A null index and an absent datastore seam both give null, so callers need a single check before
// they walk or decode fields.
datastore_info *store_of(KIRef index) {
    const auto get = seams().datastore;
    return index && get ? get(index) : nullptr;
}

const char **languages_of(KIUserCtxRef user) {
    return user ? const_cast<const char **>(ki::user_ctx_languages(user)) : nullptr;
}

// The payload starts right behind the db_field header and runs for data_len bytes. It has no
// promised alignment, so dates are copied out with memcpy instead of being read through a double
// pointer.
const uint8_t *field_data(db_field *field) {
    return reinterpret_cast<const uint8_t *>(field) + sizeof(db_field);
}

// The no-report bit overrides the match bits: flags 0x2000 is a reported match, 0x2100 is not.
bool reported_match(const db_field *field) {
    return (field->flags & kFieldMatchCount) && !(field->flags & kFieldNoMatchReport);
}

// Turns the record's microseconds since 1970 into seconds on the absolute-time scale that plist
// dates use. 2500000 becomes 2.5 before the epoch offset is taken off.
double mtime_date(uint64_t microseconds) {
    return static_cast<double>(microseconds) / 1e6 - kTSAbsoluteTimeIntervalSince1970;
}

// Pieces with these operators go to db_rangeCompare and must not pass through
// convert_value_to_type first, so callers test this before converting.
bool range_op(uint32_t op) { return op == kQueryOpInRange || op == kQueryOpNotInRange; }

// Accepts a null s because a field walk can hand over a field without a name.
bool starts_with(const char *s, const char *prefix) {
    return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Calls block for every field of the object with its name (NULL when the store has none).
template <class Block>
void for_each_field(datastore_info *store, db_obj *object, Block block) {
    // The cursor carries the position between calls and must start at 0. The block returns true to
    // go on and false to end the walk early; it has to cope with a null name.
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(store, object, &cursor, &name, &field) == ki::kErrMore && field)
        if (!block(name, field)) return;
}

// The view handed in, or a temporary one by id for the call.
template <class Work>
Boolean with_view(KIRef index, uint64_t oid, KIUserCtxRef user, CatInfoGotten *view, Work work) {
    // The temporary view dies when this returns, and so does whatever was cached in it. The work
    // must not keep a pointer to the view or to its record.
    if (view) return work(view);
    CatInfoGotten_OID temporary(index, oid, user);
    return work(&temporary);
}

// The interned key of a field name: by id when the builder knows it, else with its string.
void addFieldName(QVPlistBytesRef out, datastore_info *store, uint32_t nameId) {
    // The short form by key alone is tried first. Only when the builder refuses it is the name
    // looked up in the store, and a name that can't be found is written as an empty string.
    const uint32_t key = nameId | kInternedNameBit;
    if (QVPlistBytesAddRawInternedCStringKey(out, key)) return;
    const char *name = store ? db_get_field_name_for_id(store, nameId) : nullptr;
    QVPlistBytesAddRawInternedCStringKeyWithString(out, key, name ? name : "", -1);
}

void addTextContentKey(QVPlistBytesRef out) {
    QVPlistBytesAddRawInternedCStringKeyWithString(out, 0, "kQVItemTextContent", -1);
}

// Compares a string with the piece (converted to a string first): the piece's operator, case
// and wildcard flags apply.
bool compare_string(query_piece *qp, const char *text) {
    // The conversion changes the piece itself. If it fails the answer is no match, whatever the
    // operator, so a not-equal piece doesn't match by accident.
    if (convert_value_to_type(DBF_STRING, qp) != 0) return false;
    uint32_t element = kQueryElementSizeUnknown;
    return db_compare_val(DBF_STRING, qp, text, &element, 0, 0, nullptr);
}

bool compare_date(query_piece *qp, double when) {
    // Ranges are settled before the conversion below. The 8 is the size of the double in when, and
    // the result is inverted here for the not-in-range operator.
    if (range_op(qp->op)) {
        const bool in = db_rangeCompare(DBF_DATE, qp, 8, &when);
        return qp->op == kQueryOpNotInRange ? !in : in;
    }
    if (convert_value_to_type(DBF_DATE, qp) != 0) return false;
    uint32_t element = kQueryElementSizeUnknown;
    return db_compare_val(DBF_DATE, qp, &when, &element, 0, 0, nullptr);
}

// Returns an owned reference, so callers release a cached value just as they release a fresh one.
// Null means not worked out yet, while kTSNull means worked out and found to be none.
TSTypeRef cached_value(CatInfoGotten *view, TSStringRef key) {
    TSTypeRef v = TSDictionaryGetValue(view->values(), key);
    return v ? TSRetain(v) : nullptr;
}

// Takes over the caller's reference and hands it back as the result, so the dictionary has to hold
// one of its own. A null value is stored as kTSNull, which keeps later calls from repeating a
// lookup that found nothing.
TSTypeRef cache_value(CatInfoGotten *view, TSStringRef key, TSTypeRef value) {
    TSTypeRef stored = value ? value : kTSNull;
    TSDictionarySetValue(view->values(), key, stored);
    return value ? value : TSRetain(kTSNull);
}

// A type check and not a null check, because kTSNull is a non-null object that stands for no value
// in the view's cache.
bool is_string(TSTypeRef v) { return v && TSGetTypeID(v) == TSStringGetTypeID(); }
bool is_array(TSTypeRef v) { return v && TSGetTypeID(v) == TSArrayGetTypeID(); }

// Dates of the snapshot fields named with prefix (type 12, flag 0x1000); skipLocalized leaves out
// fields that also carry 0x80.
template <class Block>
void for_each_snapshot_date(datastore_info *store, db_obj *object, const char *prefix,
                            bool skipLocalized, Block block) {
    for_each_field(store, object, [&](const char *name, db_field *field) {
        if (field->type != DBF_DATE || !(field->flags & kFieldSnapshotDate)) return true;
        // A localized field is a variant under the same prefix; callers choose whether its dates
        // count.
        if (skipLocalized && (field->flags & kFieldLocalized)) return true;
        if (starts_with(name, prefix)) block(field);
        return true;
    });
}

Boolean snapshot_dates(KIRef index, db_obj *object, const char *prefix, QVPlistBytesRef out) {
    datastore_info *store = store_of(index);
    // Checked before the array is opened, so a failed call leaves nothing half written in out. An
    // object without snapshot fields still yields an empty array and true.
    if (!store || !object) return false;
    QVPlistBytesBeginArray(out);
    for_each_snapshot_date(store, object, prefix, false, [&](db_field *field) {
        double when;
        // One field can hold several dates packed 8 bytes apart. The bound drops an incomplete
        // tail: with 20 bytes the dates at 0 and 8 are written and the last 4 bytes are ignored.
        for (uint32_t at = 0; at + 8 <= field->data_len; at += 8) {
            std::memcpy(&when, field_data(field) + at, 8);
            QVPlistBytesAddDate(out, when);
        }
    });
    QVPlistBytesEndArray(out);
    return true;
}

Boolean collect_snapshot_dates(KIRef index, db_obj *object, const char *prefix, bool skipLocalized,
                               TSMutableSetRef out, const char **languages) {
    datastore_info *store = store_of(index);
    if (!store || !object || !out) return false;
    for_each_snapshot_date(store, object, prefix, skipLocalized, [&](db_field *field) {
        // Decodes the whole field at once, so the result may be one value or an array of them.
        // Arrays are flattened below so that the set holds single dates, with equal ones merged.
        TSTypeRef value = decodeSDBField(store, object, field, field_data(field), languages);
        if (!value) return;
        if (is_array(value)) {
            auto array = static_cast<TSArrayRef>(value);
            for (TSIndex i = 0; i < TSArrayGetCount(array); ++i)
                TSSetAddValue(out, TSArrayGetValueAtIndex(array, i));
        } else {
            TSSetAddValue(out, value);
        }
        // Also frees the array the elements came from, so the set must retain what is added to it.
        TSRelease(value);
    });
    return true;
}

// The credential starts zeroed, and uid 0 is root. The lookup's success must therefore be tested
// before the uid, or a context without a credential would pass as root.
bool credential_is_root(KIUserCtxRef user) {
    QVCredential credential{};
    return user && ki::user_ctx_credential(user, &credential) && credential.uid == 0;
}

}  // namespace

// ---- The computed-field leaf matcher ------------------------------------------------------------

const QueryMatchOps kCannedFieldContextOps = {
    nullptr, nullptr, [](void *context, db_lazy_obj *, query_piece *qp, void **) {
        // Compares file-system leaves on the context's view, with no cache slot. The address of
        // this table also serves as the tag by which _qpCannedFieldQuery recognizes a
        // CannedFieldContext.
        return compare_fs_factor(qp, nullptr, static_cast<CannedFieldContext *>(context)->view);
    }};

// The search contexts define the matcher over their own callback contexts; this one serves an
// evaluation handed a CannedFieldContext (any other context gives no item view).
__attribute__((weak)) int _qpCannedFieldQuery(datastore_info *store, db_lazy_obj *obj,
                                              query_piece *qp, void **word, void *context) {
    if (!qp || !qp->field) return 0;
    // Looks the field name up in the static table of computed fields; null means the name isn't
    // one of them.
    const ki_cannedattr_struct *entry =
        in_word_set(qp->field, static_cast<unsigned>(std::strlen(qp->field)));
    // A lazy object is loaded here on first need, because the matchers below take the plain
    // db_obj. After a load that brings nothing, obj->obj stays null and the matcher gets a null
    // object.
    if (obj && !obj->obj && obj->loader) obj->loader(store, obj, 1, qp->field, nullptr, context);
    if (!entry || !entry->matcher) return 0;
    // Only ops is read through this cast, which works because ops is the first member of
    // CannedFieldContext. The cast to the full type is made only once the ops address has matched.
    const auto *match = static_cast<const QueryMatchContext *>(context);
    CatInfoGotten *view = match && match->ops == &kCannedFieldContextOps
                              ? static_cast<const CannedFieldContext *>(context)->view
                              : nullptr;
    db_obj *object = obj ? obj->obj : nullptr;
    // The record's own id comes first, then the view's, then 0. Index and user can come only from
    // the view, so without one the matcher gets null for both and index-based fields find no
    // store.
    const uint64_t oid = object ? object->oid : view ? view->oid() : 0;
    return entry->matcher(view ? view->index() : nullptr, qp->field, view ? view->user() : nullptr,
                          oid, object, view, qp, word) &
           0xff;
}

// Run this on a tree before it is evaluated. It gives each leaf that names a computed field the
// shared matcher, which looks the entry up again by name at match time.
void setupCannedFields(query_node_t tree) {
    if (!tree) return;
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            // The negation bit is masked off so that negated leaves get a matcher too; inner nodes
            // and leaves without a piece are passed over.
            if ((n->type & ~kQueryNodeNegated) != kQueryNodeLeaf || !n->qp) return 0;
            query_piece *qp = n->qp;
            // A matcher set earlier is kept, so a second pass over the same tree changes nothing.
            if (qp->matcher || !qp->field) return 0;
            if (!in_word_set(qp->field, static_cast<unsigned>(std::strlen(qp->field)))) return 0;
            // The flag and the pointer are set together; keep them in step when changing either.
            qp->flags |= kQPHasMatcher;
            qp->matcher = _qpCannedFieldQuery;
            return 0;
        },
        nullptr);
}

// ---- File-system fields -------------------------------------------------------------------------

KI_CANNED_GETTER(ki_getFilesystemField) {
    (void)object;
    // Resolves the name to a field description, then takes one of two ways: the description's own
    // value function if it has one, else a raw read from the item's catalog record.
    return with_view(index, oid, user, view, [&](CatInfoGotten *v) -> Boolean {
        const auto lookup = seams().fsFieldInfo;
        const KIFSFieldInfo *info = lookup ? lookup(name) : nullptr;
        if (!info) return false;
        const uint8_t *record = v->catInfo();
        // The value function returns an owned object, released once it has been written. A null
        // from it means the item has no such value and nothing is written.
        if (info->value) {
            TSTypeRef value = info->value(info, &ki_catinfo_default_attrs(), record, user);
            if (!value) return false;
            _QVPlistBytesAddObject(out, value);
            TSRelease(value);
            return true;
        }
        // Offset 0 means the record doesn't hold this attribute. The end check keeps the reads
        // below inside the record, whatever size the description gives.
        const size_t at = ki_catinfo_offset(info->returned);
        if (!at || at + info->size > ki_catinfo_record_size()) return false;
        // Dates leave here, before the integer switch, because their bytes need their own
        // decoding.
        if (info->type == DBF_DATE) return QVPlistBytesAddDate(out, ki_catinfo_time(record + at));
        int64_t value = 0;
        // Narrow values are sign-extended to 64 bits: a single byte 0xFF is written as -1, not
        // 255. A size other than 1, 2, 4 or 8 is written as 0.
        switch (info->size) {
            case 1:
                value = static_cast<int8_t>(record[at]);
                break;
            case 2:
                value = static_cast<int16_t>(host::record_u16(record + at));
                break;
            case 4:
                value = static_cast<int32_t>(host::record_u32(record + at));
                break;
            case 8:
                value = static_cast<int64_t>(host::record_u64(record + at));
                break;
            default:
                break;
        }
        QVPlistBytesAddInteger(out, value);
        return true;
    });
}

KI_CANNED_MATCHER(ki_matchFilesystemField) {
    (void)name, (void)object;
    // The cache slot goes through to compare_fs_factor, so the comparison can keep state there
    // between items.
    return with_view(index, oid, user, view,
                     [&](CatInfoGotten *v) -> Boolean { return compare_fs_factor(qp, cache, v); });
}

KI_CANNED_MATCHER(ki_matchFilesystemName) {
    (void)name, (void)object, (void)cache;
    return with_view(index, oid, user, view,
                     [&](CatInfoGotten *v) -> Boolean { return compare_fs_name(qp, v); });
}

// ---- Object and index facts ---------------------------------------------------------------------

KI_CANNED_GETTER(ki_getCachedCachedIcon) {
    (void)index, (void)name, (void)user, (void)oid, (void)object, (void)view, (void)out;
    // This field never has a value: nothing is written and false is returned for each item.
    return false;
}

KI_CANNED_GETTER(ki_dboFileId) {
    (void)index, (void)name, (void)user, (void)view;
    // The id passed in wins over the record's. With neither, the getter writes 0, whereas the
    // matcher below refuses id 0.
    const uint64_t id = oid ? oid : object ? object->oid : 0;
    return QVPlistBytesAddInteger(out, static_cast<int64_t>(id));
}

KI_CANNED_MATCHER(ki_dboFileIdMatches) {
    (void)index, (void)name, (void)user, (void)view, (void)cache;
    const uint64_t id = oid ? oid : object ? object->oid : 0;
    // Tested ahead of the operators, since an unknown id would otherwise satisfy a not-equal or
    // not-in-range piece.
    if (id == 0) return false;
    if (range_op(qp->op)) {
        const bool in = db_rangeCompare(DBF_UINT64, qp, 8, &id);
        return qp->op == kQueryOpNotInRange ? !in : in;
    }
    if (convert_value_to_type(DBF_UINT64, qp) != 0) return false;
    uint32_t element = kQueryElementSizeUnknown;
    // id is compared at its full unsigned 64-bit width, which is why the piece is converted to
    // DBF_UINT64 and not to a signed type.
    return db_compare_val(DBF_UINT64, qp, &id, &element, 0, 0, nullptr);
}

KI_CANNED_GETTER(ki_getLabelIDs) {
    (void)name, (void)user, (void)oid, (void)view;
    datastore_info *store = store_of(index);
    if (!store || !object) return false;
    const auto version = seams().contentIndexVersion;
    // An absent version seam counts as an old index, so labels are then accepted by prefix alone.
    const bool flagged = version && version(index) >= kLabelFlagVersion;
    QVPlistBytesBeginArray(out);
    for_each_field(store, object, [&](const char *field_name, db_field *field) {
        if (!starts_with(field_name, "kQVLabel_")) return true;
        if (flagged && !(field->flags & kFieldLabel)) return true;
        // The label id is what follows the last underscore: kQVLabel_7 gives 7, and kQVLabel_a_b
        // gives b. The prefix test above guarantees an underscore, so strrchr can't return null
        // here.
        QVPlistBytesAddCString(out, std::strrchr(field_name, '_') + 1, -1);
        return true;
    });
    QVPlistBytesEndArray(out);
    return true;
}

KI_CANNED_MATCHER(ki_matchLabelIDs) {
    (void)index, (void)name, (void)user, (void)oid, (void)object, (void)view, (void)qp;
    (void)cache;
    // Label ids can be fetched through ki_getLabelIDs but not matched through this field; each
    // piece fails, negative operators included.
    return false;
}

KI_CANNED_GETTER(ki_getHealthCheckDate) {
    (void)name, (void)user, (void)oid, (void)object, (void)view;
    if (!store_of(index)) return false;
    const auto copy = seams().copyProperty;
    TSTypeRef value = copy ? copy(index, TSSTR("kStorePropertyHealthCheckCompleteTime1")) : nullptr;
    // An index without the property answers with an explicit null and true. False is kept for the
    // case where there is no store at all.
    if (!value) return QVPlistBytesAddNull(out), true;
    _QVPlistBytesAddObject(out, value);
    TSRelease(value);
    return true;
}

KI_CANNED_GETTER(ki_getAccumulatedSizes) {
    (void)name, (void)user, (void)oid, (void)object, (void)view;
    const auto read = seams().accumulatedSizes;
    if (!index || !read) return false;
    // The seam fills this array without being told its length, so the 18 must agree with it.
    // Zeroing makes slots it leaves alone read as 0.
    int64_t sizes[18] = {};
    read(index, sizes);
    bool negative = false;
    QVPlistBytesBeginArray(out);
    for (int64_t size : sizes) {
        // A negative total can't be a real size. It is written as 0, so -5 never reaches the
        // reader, and remembered so that a recount can be asked for below.
        negative |= size < 0;
        QVPlistBytesAddInteger(out, std::max<int64_t>(size, 0));
    }
    QVPlistBytesEndArray(out);
    // The array is written first: the recount runs later on the index's queue.
    if (negative && seams().recomputeSizes) seams().recomputeSizes(index);
    return true;
}

KI_CANNED_GETTER(ki_getCachedTextContent) {
    (void)name, (void)user, (void)object, (void)view;
    const auto pathOf = seams().textCachePath;
    char path[1024];
    // The seam writes the path into the 1024-byte buffer; a false from it means there is no cached
    // text for this id.
    if (!index || !pathOf || !pathOf(index, oid, path)) return false;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    // An empty file is treated like a missing one, so the caller gets no value instead of empty
    // data.
    if (fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
    // Read, not mapped: the write path may truncate the file meanwhile, which a mapping would
    // turn into a fault; a short read just gives fewer bytes.
    const size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), kCachedTextMax);
    auto *bytes = static_cast<uint8_t *>(std::malloc(want));
    if (!bytes) return false;
    size_t got = 0;
    // pread may deliver less than asked, so the loop goes on from the bytes it has. An interrupted
    // call is retried; end of file or another error ends the loop and keeps what was read.
    while (got < want) {
        const ssize_t n = ::pread(fd.get(), bytes + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The buffer is freed right after this, so the builder must have taken its own copy by the
    // time the call returns.
    const Boolean added = got > 0 && QVPlistBytesAddData(out, bytes, static_cast<TSIndex>(got));
    std::free(bytes);
    return added;
}

KI_CANNED_GETTER(ki_dboMatchingAttributes) {
    (void)name, (void)user, (void)oid, (void)view;
    datastore_info *store = store_of(index);
    // The array is written even without an object or a store, so the caller sees an empty list and
    // not a missing value.
    QVPlistBytesBeginArray(out);
    if (object && store)
        for_each_field(store, object, [&](const char *, db_field *field) {
            if (reported_match(field)) addFieldName(out, store, field->name_id);
            return true;
        });
    // A hit in the item's text belongs to no field. It is recorded on the object, and so is added
    // apart from the walk and works without a store.
    if (object && (object->flags & DB_OBJ_TEXT_MATCHED)) addTextContentKey(out);
    QVPlistBytesEndArray(out);
    return true;
}

KI_CANNED_GETTER(ki_dboDisplayNameMatchingAttributes) {
    (void)name, (void)user, (void)oid, (void)view;
    datastore_info *store = store_of(index);
    const auto fieldId = seams().fieldId;
    // 0 stands for an unknown field id and skips the walk, so the answer is then false.
    const uint32_t displayName = fieldId && index ? fieldId(index, kKIQueryFieldDisplayName) : 0;
    bool matched = false;
    if (object && store && displayName)
        for_each_field(store, object, [&](const char *, db_field *field) {
            // Overwriting matched for each field is fine because the walk stops at the first true;
            // a later field can't reset it.
            matched = reported_match(field) && field->name_id == displayName;
            return !matched;
        });
    return QVPlistBytesAddBoolean(out, matched);
}

KI_CANNED_GETTER(ki_dboTopMatchingAttribute) {
    (void)name, (void)oid, (void)view;
    datastore_info *store = store_of(index);
    if (!object) return false;
    // Points into the object's record, so it stays usable after the walk for as long as the object
    // does.
    db_field *best = nullptr;
    float bestImportance = 0;
    if (store)
        for_each_field(store, object, [&](const char *field_name, db_field *field) {
            if (!reported_match(field)) return true;
            const float importance = ki_attributeImportance(field_name);
            // The first reported field is taken whatever its importance, so zero or negative
            // scores still give a result. After that only a strictly higher score wins, and on a
            // tie the earlier field stays.
            if (!best || importance > bestImportance) best = field, bestImportance = importance;
            return true;
        });
    // The result is a pair: the field's name key, then its value in the user's languages.
    if (best) {
        QVPlistBytesBeginArray(out);
        addFieldName(out, store, best->name_id);
        QVPlistBytesAddSDBFieldLocalized(out, store, object, nullptr, best, nullptr,
                                         languages_of(user));
        QVPlistBytesEndArray(out);
        return true;
    }
    // Text content is only the fallback when no field was reported. Its array holds the key alone,
    // with no value beside it.
    if (!(object->flags & DB_OBJ_TEXT_MATCHED)) return false;
    QVPlistBytesBeginArray(out);
    addTextContentKey(out);
    QVPlistBytesEndArray(out);
    return true;
}

KI_CANNED_GETTER(ki_legacyGroupIdAttr) {
    (void)name, (void)user, (void)oid, (void)view;
    datastore_info *store = store_of(index);
    int group = 0;
    db_field *field = nullptr;
    void *data = nullptr;
    if (store && object && db_get_field(store, object, "_kQVItemGroupId", &field, &data) == 0 &&
        field && field->data_len > 0) {
        // Only the first byte of the stored group field is used; the data_len check above makes
        // that read valid.
        group = static_cast<const uint8_t *>(data)[0];
        // 14 is the group ki_groupValue also falls back to when no type maps to a group. The
        // stored value is then refined from the item's type tree, and it stays 14 if nothing there
        // maps.
        if (group == 14) {
            db_field *tree = nullptr;
            void *ids = nullptr;
            const auto groupOf = seams().groupForStringId;
            if (groupOf &&
                db_get_field(store, object, "kQVItemContentTypeTree", &tree, &ids) == 0 && tree &&
                (tree->flags & kFieldStringIds)) {
                // The tree is a packed list of 4-byte string ids. The top bit is masked off before
                // the lookup, so 0x80000012 is looked up as 0x12. The first id with a nonzero
                // group wins.
                for (uint32_t at = 0; at + 4 <= tree->data_len; at += 4) {
                    const uint32_t id =
                        host::record_u32(static_cast<const uint8_t *>(ids) + at) & 0x7fffffff;
                    if (const uint8_t hit = groupOf(index, id)) {
                        group = hit;
                        break;
                    }
                }
            }
        }
    }
    // The number is written even when it is 0; the return value tells the caller whether there is
    // a group.
    QVPlistBytesAddInteger(out, group);
    return group != 0;
}

KI_CANNED_GETTER(ki_getServerVersion) {
    (void)index, (void)name, (void)user, (void)oid, (void)object, (void)view;
    const auto version = seams().serverVersion;
    const char *text = version ? version() : nullptr;
    if (!text) return false;
    // At most 31 characters are passed on, so a 40-character version is cut to its first 31.
    return QVPlistBytesAddCString(out, text, static_cast<ssize_t>(strnlen(text, 31)));
}

// ---- Content types, groups and kinds ------------------------------------------------------------

TSTypeRef copyFSContentType(KIRef index, uint64_t oid, const char *path, CatInfoGotten *view) {
    if (!view) return nullptr;
    // The cache key holds neither id nor path, so the view must belong to the same item as oid and
    // path. The first result stands for the view's whole life.
    const TSStringRef key = TSSTR("kQVItemContentType");
    if (TSTypeRef cached = cached_value(view, key)) return cached;
    HNRef local;
    // The view's own node reference is preferred. Otherwise one is made from the caller's path, or
    // from the path the index gives for the id.
    const HNRef *ref = view->hnref();
    if (!ref) {
        char buffer[1024];
        const auto lookup = seams().cPathForOid;
        if (!path && index && lookup) path = lookup(index, oid, buffer, nullptr);
        // This failure isn't cached, so a later call with a usable path can still succeed. A
        // failed item lookup below, in contrast, is cached as no type.
        if (!path || HNPathMakeRef(path, &local) != 0) return nullptr;
        ref = &local;
    }
    HNItemInfo info;
    if (HNCopyItemInfo(*ref, &info) != 0) return cache_value(view, key, nullptr);
    TSStringRef id = nullptr;
    // The extension comes before the directory test, so a bundle folder gets the type of its
    // extension and not the plain folder type. If the extension yields no identifier, the later
    // branches aren't tried.
    if (!info.extension.empty()) {
        TSStringRef tag =
            TSStringCreateWithCString(nullptr, info.extension.c_str(), kTSStringEncodingUTF8);
        if (tag) {
            id = YTTypeCreatePreferredIdentifierForTag(kYTTagClassFilenameExtension, tag, nullptr);
            TSRelease(tag);
        }
    } else if (info.isDirectory) {
        id = static_cast<TSStringRef>(TSRetain(kYTTypeFolder));
    } else if (info.typeCode) {
        // Unpacks the four-character code from the high byte down: 0x54455854 becomes TEXT.
        // Latin-1 is used for the string because it accepts each byte value, where UTF-8 would
        // reject some.
        char code[5] = {char(info.typeCode >> 24), char(info.typeCode >> 16),
                        char(info.typeCode >> 8), char(info.typeCode), 0};
        TSStringRef tag = TSStringCreateWithCString(nullptr, code, kTSStringEncodingISOLatin1);
        if (tag) {
            id = YTTypeCreatePreferredIdentifierForTag(kYTTagClassTypeCode, tag, nullptr);
            TSRelease(tag);
        }
    }
    return cache_value(view, key, id);
}

TSTypeRef copyContentTypeTree(KIRef index, uint64_t oid, CatInfoGotten *view) {
    if (!view) return nullptr;
    const TSStringRef key = TSSTR("kQVItemContentTypeTree");
    if (TSTypeRef cached = cached_value(view, key)) return cached;
    const char *path = view->fastPath();
    // An empty fast path is passed as null, so that the type lookup asks the index for the path
    // instead of trying an empty one.
    TSTypeRef type = copyFSContentType(index, oid, path && *path ? path : nullptr, view);
    // Only a real identifier has a pedigree. A null or kTSNull type leads to kTSNull being cached
    // for the tree.
    TSArrayRef tree =
        is_string(type) ? YTTypeCopyPedigree(static_cast<TSStringRef>(type)) : nullptr;
    if (type) TSRelease(type);
    return cache_value(view, key, tree);
}

TSTypeRef copyDisplayKind(KIUserCtxRef user, CatInfoGotten *view) {
    (void)user;
    if (!view) return nullptr;
    const TSStringRef key = TSSTR("kQVItemKind");
    if (TSTypeRef cached = cached_value(view, key)) return cached;
    // The registry keeps no descriptions or localizations: the kind is the type identifier.
    TSTypeRef type = copyFSContentType(view->index(), view->oid(), nullptr, view);
    // The reference moves from type to kind when it is a string, so the release below applies only
    // to kTSNull. The same string ends up cached under both the type key and the kind key.
    TSTypeRef kind = is_string(type) ? type : nullptr;
    if (type && !kind) TSRelease(type);
    return cache_value(view, key, kind);
}

int ki_groupValue(KIRef index, uint64_t oid, const char *path, CatInfoGotten *view) {
    if (!view) return 0;
    TSTypeRef type = copyFSContentType(index, oid, path, view);
    // The item's own type is tried first, which avoids building the tree when it maps directly.
    int group = is_string(type) ? ki_contentTypeGroup(static_cast<TSStringRef>(type)) : 0;
    if (type) TSRelease(type);
    if (group) return group;
    TSTypeRef tree = copyContentTypeTree(index, oid, view);
    // Without a tree there is no type at all, so the group is 0 and not the fallback 14.
    if (!is_array(tree)) {
        if (tree) TSRelease(tree);
        return 0;
    }
    // 14 stays when the item has a type but nothing in its tree maps to a group. Otherwise the
    // first nonzero group in pedigree order wins: groups 0, 0, 11, 3 give 11.
    group = 14;
    auto array = static_cast<TSArrayRef>(tree);
    for (TSIndex i = 0; i < TSArrayGetCount(array); ++i) {
        const auto id = static_cast<TSStringRef>(TSArrayGetValueAtIndex(array, i));
        if (const int g = ki_contentTypeGroup(id)) {
            group = g;
            break;
        }
    }
    TSRelease(tree);
    return group;
}

KI_CANNED_GETTER(ki_fsGroupIdAttr) {
    (void)name, (void)user, (void)object;
    if (!view) return false;
    const char *path = view->fastPath();
    const int group = ki_groupValue(index, oid, path && *path ? path : nullptr, view);
    // Group 0 writes nothing here, unlike ki_legacyGroupIdAttr, which writes the 0 and then
    // returns false.
    return group != 0 && QVPlistBytesAddInteger(out, group);
}

KI_CANNED_MATCHER(ki_fsGroupIdMatch) {
    (void)name, (void)user, (void)object, (void)cache;
    if (!view) return false;
    const char *path = view->fastPath();
    // Kept as int32_t because its address is compared as DBF_INT32 below. Group 0 isn't filtered
    // out, so an item without a group still goes through the comparison.
    const int32_t group = ki_groupValue(index, oid, path && *path ? path : nullptr, view);
    if (convert_value_to_type(DBF_INT32, qp) != 0) return false;
    uint32_t element = kQueryElementSizeUnknown;
    return db_compare_val(DBF_INT32, qp, &group, &element, 0, 0, nullptr);
}

KI_CANNED_GETTER(ki_fsContentTypeAttr) {
    (void)name, (void)user, (void)object;
    TSTypeRef type = copyFSContentType(index, oid, nullptr, view);
    // Only null counts as no value. An item known to have no type holds kTSNull, and that is what
    // gets written.
    if (!type) return false;
    _QVPlistBytesAddObject(out, type);
    TSRelease(type);
    return true;
}

KI_CANNED_MATCHER(ki_fsContentTypeMatch) {
    (void)name, (void)user, (void)object, (void)cache;
    // Must come before the next check, which reads the piece's value as a C string.
    if (convert_value_to_type(DBF_STRING, qp) != 0) return false;
    // Not equal to a lone star can match no item, so it is answered before the type is worked out.
    if (qp->op == kQueryOpNotEqual && qp->value && std::strcmp(qp->value, "*") == 0) return false;
    TSTypeRef type = copyFSContentType(index, oid, nullptr, view);
    bool match = false;
    if (is_string(type)) {
        char id[1024];
        // An identifier that doesn't fit the buffer with its terminator isn't compared, and the
        // item doesn't match.
        if (TSStringGetCString(static_cast<TSStringRef>(type), id, sizeof id,
                               kTSStringEncodingUTF8))
            match = compare_string(qp, id);
    }
    if (type) TSRelease(type);
    return match;
}

KI_CANNED_GETTER(ki_fsContentTypeTreeAttr) {
    (void)name, (void)user, (void)object;
    TSTypeRef tree = copyContentTypeTree(index, oid, view);
    // A missing tree, as when there is no view, is written as an explicit null with true, so the
    // field always has an answer.
    if (!tree) return QVPlistBytesAddNull(out), true;
    _QVPlistBytesAddObject(out, tree);
    TSRelease(tree);
    return true;
}

KI_CANNED_MATCHER(ki_fsContentTypeTreeMatch) {
    (void)name, (void)user, (void)object, (void)cache;
    if (convert_value_to_type(DBF_STRING, qp) != 0) return false;
    TSTypeRef tree = copyContentTypeTree(index, oid, view);
    // An item without a type tree matches nothing, not even a not-equal piece.
    if (!is_array(tree)) {
        if (tree) TSRelease(tree);
        return false;
    }
    auto array = static_cast<TSArrayRef>(tree);
    bool found = false;
    const uint32_t op = qp->op;
    // Each element is tested for equality and the negation is applied once, to the whole tree.
    // With the tree public.jpeg, public.image and the piece != public.image, testing != per
    // element would match on public.jpeg; here the hit on public.image makes the answer false.
    qp->op = kQueryOpEqual;
    // Runs from the last element to the first and stops at a hit; an empty array skips the loop
    // and leaves found false.
    for (TSIndex i = TSArrayGetCount(array); i-- > 0 && !found;) {
        UTF8Str id(TSArrayGetValueAtIndex(array, i));
        found = compare_string(qp, id.c_str());
    }
    // The piece is used again for other items, so its operator must be put back before each return
    // past this point.
    qp->op = op;
    TSRelease(tree);
    return op >= kQueryOpNotEqual ? !found : found;
}

KI_CANNED_GETTER(ki_getFSDisplayKind) {
    (void)index, (void)name, (void)oid, (void)object;
    TSTypeRef kind = copyDisplayKind(user, view);
    // A null kind (no view) and a cached kTSNull both count as no value, and nothing is written.
    const bool has = is_string(kind);
    if (has) _QVPlistBytesAddObject(out, kind);
    if (kind) TSRelease(kind);
    return has;
}

KI_CANNED_MATCHER(ki_fsKindMatch) {
    (void)index, (void)name, (void)oid, (void)object, (void)cache;
    TSTypeRef kind = copyDisplayKind(user, view);
    bool match = false;
    // An item without a kind doesn't match, whatever the operator.
    if (is_string(kind)) {
        UTF8Str text(kind);
        match = compare_string(qp, text.c_str());
    }
    if (kind) TSRelease(kind);
    return match;
}

KI_CANNED_GETTER(ki_getFSDisplayName) {
    // Without localization dictionaries a bundle's display name is its name on disk, like any
    // other item's.
    (void)name;
    return ki_getFilesystemField(index, "kQVItemFSName", user, oid, object, view, out);
}

// ---- Dates --------------------------------------------------------------------------------------

KI_CANNED_GETTER(ki_dboLastModAttr) {
    (void)index, (void)name, (void)user, (void)oid, (void)view;
    if (!object) return false;
    return QVPlistBytesAddDate(out, mtime_date(object->mtime));
}

KI_CANNED_MATCHER(ki_dboLastModMatches) {
    (void)index, (void)name, (void)user, (void)oid, (void)view, (void)cache;
    if (!object) return false;
    // Goes through the same conversion as ki_dboLastModAttr, so a date read from that getter
    // compares equal to the one matched here.
    return compare_date(qp, mtime_date(object->mtime));
}

KI_CANNED_GETTER(ki_getDirviewOpenDate) {
    datastore_info *store = store_of(index);
    // Without a store or a filled record, the date comes from the file system instead.
    if (!store || !object || object->used_bytes == 0)
        return ki_getFilesystemField(index, "kQVItemFSContentChangeDate", user, oid, object, view,
                                     out);
    (void)name;
    // A record that is only a header has no fields to search. It gives no value and doesn't fall
    // back to the file system.
    if (object->used_bytes <= kDBObjHeaderSize) return false;
    db_field *chosen = nullptr;
    for_each_field(store, object, [&](const char *field_name, db_field *field) {
        // The length check is what allows the 8-byte copy after the walk.
        if (!field_name || field->type != DBF_DATE || field->data_len < 8) return true;
        if (std::strcmp(field_name, "kQVItemLastUsedDate") == 0) {
            chosen = field;
            return false;
        }
        // The modification date is only a candidate: the walk goes on, and a last-used date found
        // later replaces it. The outcome therefore doesn't depend on which field comes first.
        if (std::strcmp(field_name, "kQVItemContentModificationDate") == 0) chosen = field;
        return true;
    });
    if (!chosen) return false;
    double when;
    std::memcpy(&when, field_data(chosen), 8);
    return QVPlistBytesAddDate(out, when);
}

KI_CANNED_GETTER(ki_getRVLifeEnd) {
    (void)name, (void)user, (void)oid, (void)view;
    return snapshot_dates(index, object, "_kRetrovaneNewestSnapshot", out);
}

KI_CANNED_GETTER(ki_getRVLifeBegin) {
    (void)name, (void)user, (void)oid, (void)view;
    return snapshot_dates(index, object, "_kRetrovaneOldestSnapshot", out);
}

KI_CANNED_COLLECTOR(ki_CollectRVLifeEnd) {
    (void)oid;
    // The newest-snapshot collector leaves out localized fields, while the oldest-snapshot one
    // below keeps them. The two getters above keep them for both.
    return collect_snapshot_dates(index, object, "_kRetrovaneNewestSnapshot", true, out, languages);
}

KI_CANNED_COLLECTOR(ki_CollectRVLifeBegin) {
    (void)oid;
    return collect_snapshot_dates(index, object, "_kRetrovaneOldestSnapshot", false, out,
                                  languages);
}

// ---- Index facts and the raw record -------------------------------------------------------------

KI_CANNED_GETTER(ki_getOnBootVolumeField) {
    (void)name, (void)user, (void)oid, (void)object, (void)view;
    const auto boot = seams().onBootVolume;
    // Always writes a value: a missing index or seam is reported as false, not as no value.
    return QVPlistBytesAddBoolean(out, index && boot && boot(index));
}

KI_CANNED_GETTER(ki_getSDBInfo) {
    (void)name, (void)view;
    datastore_info *store = store_of(index);
    // The raw record is for a root credential only; a context without one (an access token)
    // gets nothing, like any other user.
    if (!store || !credential_is_root(user)) return false;
    // Set only when the object is fetched here. It marks what must be released at the end; an
    // object passed in stays the caller's.
    db_obj *read = nullptr;
    if (!object) {
        if (db_get_obj(store, oid, &read) != 0 || !read) return false;
        object = read;
    }
    (void)makeThreadId();
    TSMutableDictionaryRef dict = TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    const char **languages = languages_of(user);
    for_each_field(store, object, [&](const char *field_name, db_field *field) {
        // A field without a name has no key to stand under, and one that can't be decoded is left
        // out as well; neither ends the walk.
        if (!field_name) return true;
        TSTypeRef value = decodeSDBField(store, object, field, field_data(field), languages);
        if (!value) return true;
        TSStringRef key = TSStringCreateWithCString(nullptr, field_name, kTSStringEncodingUTF8);
        if (key) TSDictionarySetValue(dict, key, value), TSRelease(key);
        TSRelease(value);
        return true;
    });
    // value must point to a variable of exactly the width that type names, as the 64-bit and
    // 32-bit locals below do.
    auto set_number = [&](const char *key, TSNumberType type, const void *value) {
        TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
        TSNumberRef n = TSNumberCreate(nullptr, type, value);
        TSDictionarySetValue(dict, k, n);
        TSRelease(n);
        TSRelease(k);
    };
    // The record's own facts are set after the fields, so they replace a stored field of the same
    // name.
    TSDateRef modified = TSDateCreate(nullptr, mtime_date(object->mtime));
    TSDictionarySetValue(dict, TSSTR("kQVItemAttributeChangeDate"), modified);
    TSRelease(modified);
    const int64_t id = static_cast<int64_t>(object->oid);
    const int64_t parent = static_cast<int64_t>(object->parent_oid);
    const int64_t docId = static_cast<int64_t>(object->docId);
    const int32_t flags = static_cast<int32_t>(object->flags);
    set_number("oid", kTSNumberSInt64Type, &id);
    set_number("parent_oid", kTSNumberSInt64Type, &parent);
    set_number("index_id", kTSNumberSInt64Type, &docId);
    set_number("flags", kTSNumberSInt32Type, &flags);
    const auto ancestorsOf = seams().directoryPath;
    // At most 256 ancestors are asked for. A record whose parent id is 0, or an absent seam, gives
    // -1 and so no oid_path entry.
    uint64_t ancestors[256];
    const int n =
        parent && ancestorsOf ? ancestorsOf(index, object->parent_oid, ancestors, 256) : -1;
    if (n > 0) {
        std::string path;
        char part[32];
        // The ancestors are joined from the last to the first, then parent and item follow. With
        // ancestors 20, 2, parent 30 and id 40 the text is /2/20/30/40.
        for (int i = n; i-- > 0;) {
            std::snprintf(part, sizeof part, "/%lld", static_cast<long long>(ancestors[i]));
            path += part;
        }
        std::snprintf(part, sizeof part, "/%lld/%lld", static_cast<long long>(parent),
                      static_cast<long long>(id));
        path += part;
        TSStringRef text = TSStringCreateWithCString(nullptr, path.c_str(), kTSStringEncodingUTF8);
        TSDictionarySetValue(dict, TSSTR("oid_path"), text);
        TSRelease(text);
    }
    _QVPlistBytesAddObject(out, dict);
    TSRelease(dict);
    // Comes last because the fields and ids above are read straight from this record.
    if (read) db_release_obj(read);
    return true;
}
