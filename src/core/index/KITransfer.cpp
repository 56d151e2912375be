// Attribute transfer on the Set Attributes queue, the localized-terms feed and the migration's
// indexing of one item. The transfer owns its heap context and frees it on every path.
#include "core/index/KITransfer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndex.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KICISelect.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KIFieldConvert.h"
#include "core/index/KIItemOps.h"
#include "core/index/KISizes.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "paths/KIPersistentIDStore.h"
#include "postings/TermUpdateSet.h"
#include "store/DBCommon.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr const char *kDirviewLabelField = "_kQVItemDirviewLabel";
constexpr const char *kLastUsedField = "kQVItemLastUsedDate";
constexpr const char *kUsedDatesField = "kQVItemUsedDates";
// Marks a record that has no document in a content index yet. merge treats 0 the same way when it
// decides whether there is an old document to delete.
constexpr uint64_t kNoDocId = ~uint64_t(0);

// The fields that came from extended attributes (not labels), plus the dirview label.
TSMutableDictionaryRef transfer_attrs(datastore_info *store, db_obj *object) {
    // The result is owned by the caller and may be null or empty, so callers test it before use
    // and release it themselves.
    TSMutableDictionaryRef dict = decodeDBOToDictionary(
        store, object, DB_FIELD_UNPROTECT, kKIFieldLabel, nullptr, 0, kKIKeyByName, 0, false);
    db_field *f = nullptr;
    void *v = nullptr;
    // The label is fetched by name because the decode above leaves labels out; it is then added
    // under its own field name like an ordinary attribute.
    if (dict && object && db_get_field(store, object, kDirviewLabelField, &f, &v) == 0 && f) {
        if (TSTypeRef value = _decodeSDBField(store, object, f, static_cast<const uint8_t *>(v),
                                              nullptr, false)) {
            TSStringRef key =
                TSStringCreateWithCString(nullptr, kDirviewLabelField, kTSStringEncodingUTF8);
            TSDictionarySetValue(dict, key, value);
            TSRelease(key);
            TSRelease(value);
        }
    }
    return dict;
}

// The dates of a date field (one for a plain date, each entry of an array).
std::vector<double> read_dates(datastore_info *store, db_obj *object, const char *name) {
    // A missing field or one of another type gives an empty vector, which merge reads as "never
    // used".
    std::vector<double> out;
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(store, object, name, &f, &v) != 0 || !f || f->type != DBF_DATE) return out;
    // The count comes from the byte length: 24 bytes give 3 dates, and a trailing part shorter
    // than 8 bytes is dropped. The bytes are copied out, so the dates stay usable after the record
    // is changed or released.
    out.resize(f->data_len / sizeof(double));
    if (!out.empty()) std::memcpy(out.data(), v, out.size() * sizeof(double));
    return out;
}

// Takes a deleted item's physical size off the total of its group. It reads the in-memory object,
// so it still works after the record has left the store. If the group or the size is missing or
// too short, the totals stay untouched.
void subtract_size(KIRef index, db_obj *object) {
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(index->store, object, "_kQVItemGroupId", &f, &v) != 0 || !f || f->data_len < 1)
        return;
    // Only the first byte of the group field counts, and groups 0 to 18 are accepted; a value such
    // as 19 returns before the size is even read.
    const uint8_t group = static_cast<const uint8_t *>(v)[0];
    if (group > 18) return;
    uint64_t size = 0;
    if (db_get_field(index->store, object, "kQVItemPhysicalSize", &f, &v) != 0 || !f ||
        f->data_len < sizeof size)
        return;
    std::memcpy(&size, v, sizeof size);
    (void)ki_sizes_subtract(index, group, size);
}

// Reports the outcome to the caller's optional callback. Null dictionaries mean nothing was
// transferred. The dictionaries are released by the code that calls finish, so a callback that
// wants to keep one must retain it.
void finish(ki_transfer_attr_ctx *c, TSDictionaryRef destination, TSDictionaryRef source,
            bool canceled) {
    if (c->callback) c->callback(c->callbackContext, destination, source, Boolean(canceled));
}

// Turns an empty dictionary into null, so the callback has one way of seeing "no attributes". It
// returns the same pointer without retaining it.
TSDictionaryRef or_none(TSDictionaryRef d) { return d && TSDictionaryGetCount(d) ? d : nullptr; }

// Source unknown at the destination id: the record and its document move there as they are.
void reassign(ki_transfer_attr_ctx *c, db_obj *object) {
    KIRef index = c->index;
    datastore_info *store = index->store;
    (void)db_delete_obj(store, object);
    // The document keeps its docId and only its item id changes, so it is looked up by docId. When
    // no content index holds that id, just the record moves.
    if (ContentIndex *ci = ki_indexForDocId(index, object->docId)) {
        (void)db_dirty_datastore(store, false);
        int saved = -1;
        // The content index call runs with the index's directory as the current one. If the switch
        // fails the call is skipped; otherwise the saved directory is restored straight after.
        if (setDir(index->dirFd, &saved)) {
            (void)ki_ci_ops().ci_reassign(ci, object->docId, c->source, c->destination);
            resetDir(saved);
        }
    }
    // The id may change only after the delete above, which has to see the record under its old id.
    object->oid = c->destination;
    // If the record can't be stored under the new id, its document is deleted too, so the index
    // doesn't keep a document without a record.
    if (db_store_obj(store, object, 0) != 0) deleteIndexDocument(index, object->docId, c->source);
    TSMutableDictionaryRef attrs = transfer_attrs(store, object);
    kiLogInfo(LOG_STORE, "Reassigning %lld to %lld", (long long)c->source,
              (long long)c->destination);
    ki_seams().live_query_reassign(index, c->source, c->destination, object);
    finish(c, or_none(attrs), or_none(attrs), false);
    if (attrs) TSRelease(attrs);
}

// Both records may exist here. The source's attributes and used dates fill gaps in the destination
// and never replace what it already has. Whatever is needed from the source is decoded first,
// before its record is deleted.
void merge(ki_transfer_attr_ctx *c, db_obj *source) {
    KIRef index = c->index;
    datastore_info *store = index->store;
    TSMutableDictionaryRef sourceAttrs = transfer_attrs(store, source);
    const std::vector<double> lastUsed = read_dates(store, source, kLastUsedField);
    const std::vector<double> usedDates = read_dates(store, source, kUsedDatesField);
    if (!c->keepSource) {
        deleteIndexDocument(index, source->docId, c->source);
        // The size is subtracted only when the delete succeeded, so the group total still counts a
        // record that remained in the store.
        if (db_delete_obj(store, source) == 0) subtract_size(index, source);
    }
    ki_seams().live_query_deletion(index, c->source);

    const bool haveAttrs = sourceAttrs && TSDictionaryGetCount(sourceAttrs) > 0;
    const bool carry = haveAttrs || !lastUsed.empty();
    db_obj *read = nullptr;
    // The destination is read only when there is something to carry over. A failed read is treated
    // like a missing record, and a new one is created below.
    if (carry && (db_get_obj(store, c->destination, &read) != 0 || !read)) read = nullptr;
    ki_seams().live_query_deletion(index, c->destination);
    if (index->psid) ki::psid_store_delete(index->psid, c->destination, nullptr);

    bool changed = false;
    // Must be taken before read is cleared below, because it later picks update or insert.
    const bool existed = read != nullptr;
    db_obj *dest = nullptr;
    if (carry) {
        if (!read) {
            dest = db_create_obj(store, 1024);
            if (dest) dest->oid = c->destination;
        } else if (!c->keepSource) {
            dest = db_copy_obj(read, 1024);
        } else {
            // Ownership passes from read to dest, and clearing read keeps the two releases at the
            // end from freeing the same object twice.
            dest = read;
            read = nullptr;
        }
    }
    if (dest && haveAttrs) {
        TSMutableDictionaryRef destAttrs = transfer_attrs(store, dest);
        // Any difference counts, even when the destination merely has extra attributes; the record
        // is then rewritten although the loop adds nothing.
        if (!destAttrs || !TSEqual(destAttrs, sourceAttrs)) {
            const TSIndex n = TSDictionaryGetCount(sourceAttrs);
            const size_t count = static_cast<size_t>(n);
            std::vector<const void *> keys(count), values(count);
            TSDictionaryGetKeysAndValues(sourceAttrs, keys.data(), values.data());
            for (TSIndex i = 0; i < n; ++i) {
                // The destination's own value wins. With source attributes A and B and a
                // destination holding B, only A is copied, and the merged set reported to the
                // callback is A and B.
                if (destAttrs && TSDictionaryContainsKey(destAttrs, keys[size_t(i)])) continue;
                // dest is passed by address and may point to another object afterwards, so no
                // pointer into the old object may be kept across this call.
                setOneFieldLocked(static_cast<TSStringRef>(keys[size_t(i)]), nullptr,
                                  static_cast<TSTypeRef>(values[size_t(i)]), store, &dest,
                                  DB_FIELD_UNPROTECT, false, false,
                                  bool(index->options & kKIOptionLegacy));
            }
            TSMutableDictionaryRef merged = transfer_attrs(store, dest);
            finish(c, or_none(merged), or_none(sourceAttrs), false);
            if (merged) TSRelease(merged);
            changed = true;
        }
        if (destAttrs) TSRelease(destAttrs);
    }
    // Usage moves over only if the destination has no last-used date. With used dates d1 and d2
    // and last-used date d3, the item is marked for d1, d2 and then d3, so the last-used date is
    // applied last.
    if (dest && !lastUsed.empty() && read_dates(store, dest, kLastUsedField).empty()) {
        for (double day : usedDates) markItemAsUsed(store, &dest, day, 0);
        markItemAsUsed(store, &dest, lastUsed.front(), 0);
        changed = true;
    }
    if (changed) {
        // The old document no longer matches the changed record, so it is deleted and the record
        // is stored with no document id. changed is set only where dest is non-null, which makes
        // this access valid.
        if (dest->docId != 0 && dest->docId != kNoDocId)
            deleteIndexDocument(index, dest->docId, c->destination);
        dest->docId = kNoDocId;
        // This store inserts new records only: a destination it holds is updated in place.
        const int err = existed ? db_update_obj(store, dest, 0) : db_store_obj(store, dest, 0);
        if (err != 0) kiLogInfo(LOG_SDB, "Store failed during attribute transfer on safe-save");
    } else {
        finish(c, nullptr, nullptr, false);
    }
    if (dest) db_release_obj(dest);
    if (read) db_release_obj(read);
    if (sourceAttrs) TSRelease(sourceAttrs);
}

}  // namespace

// Checks the arguments and queues the work. True means queued, not done: the result arrives
// through the callback, which runs later from transferAttributes. On false, errno is set and the
// callback is not called.
bool ki_transfer_attributes(KIRef index, uint64_t destination, uint64_t source,
                            KITransferCallback callback, void *callbackContext, bool keepSource) {
    if (!ki_valid_index(index) || destination == 0 || source == 0 ||
        !index->workqueues.queues[kKIQueueSetAttributes]) {
        errno = EINVAL;
        return false;
    }
    kiLogDebug(LOG_STORE, "Do attribute transfer.");
    auto *c = static_cast<ki_transfer_attr_ctx *>(std::calloc(1, sizeof(ki_transfer_attr_ctx)));
    if (!c) {
        errno = ENOMEM;
        return false;
    }
    *c = {index, source, destination, callback, callbackContext, keepSource};
    kiLogInfo(LOG_STORE, "Transfer from %lld to %lld", (long long)source, (long long)destination);
    // From here the context belongs to transferAttributes, which frees it, so it must not be
    // touched after this call.
    ki_enqueue_work(index->workqueues.queues[kKIQueueSetAttributes], transferAttributes, c);
    kiLogDebug(LOG_STORE, "Leave.");
    return true;
}

// Runs one queued transfer. A canceled request, an index without a store or an unreadable source
// ends with null dictionaries; only the first of these passes canceled as set.
void transferAttributes(void *context, Boolean canceled) {
    auto *c = static_cast<ki_transfer_attr_ctx *>(context);
    if (canceled || !c->index->store) {
        finish(c, nullptr, nullptr, canceled);
        std::free(c);
        return;
    }
    datastore_info *store = c->index->store;
    kiLogInfo(LOG_STORE, "Transfer from %lld to %lld", (long long)c->source,
              (long long)c->destination);
    db_obj *source = nullptr;
    if (db_get_obj(store, c->source, &source) != 0 || !source) {
        finish(c, nullptr, nullptr, false);
        std::free(c);
        return;
    }
    db_validate_obj(store, source, false);
    // This read only tests whether the destination exists. The object is released at once, and
    // merge reads it again when it needs the contents.
    db_obj *existing = nullptr;
    const int found = db_get_obj(store, c->destination, &existing);
    if (existing) db_release_obj(existing);
    if (found == kDBNotFound)
        reassign(c, source);
    else
        merge(c, source);
    // The source object is released here for both branches, so neither reassign nor merge may
    // release it.
    db_release_obj(source);
    std::free(c);
}

// Rebuilds a localized value from its id and adds it to the localized terms as a one-field
// document, with the value id in the place of a document id. Without a store or a localized-terms
// set it does nothing.
void ki_handle_new_unique_localized_field(KIRef index, uint32_t valueId) {
    if (!index || !index->store || !index->localizedTerms) return;
    datastore_info *store = index->store;
    // Aligned because the record is built in place and read as a db_field. A record returned at
    // another address is on the heap and is freed below.
    alignas(8) uint8_t buffer[1024];
    db_field *raw =
        getRawLocalizedUniquedField(db_store_tables(store), valueId, buffer, sizeof buffer);
    if (!raw) return;
    // The rebuilt record holds the value's strings inline, not string ids.
    raw->flags &= uint16_t(~DB_FIELD_UNIQUED);
    TSTypeRef value =
        _decodeSDBField(store, nullptr, raw, db_field_data(raw), nullptr, /*uniquedById=*/false);
    // The name and the flags are taken before raw is freed, since both come from its header.
    const char *name = db_get_field_name_for_id(store, raw->name_id);
    const uint32_t fieldId = name ? db_get_id_for_field(store, name) : 0;
    const uint32_t noSearch = (raw->flags & DB_FIELD_VALUE_TABLE) ? kKIKeyNoSearch : 0;
    if (raw != reinterpret_cast<db_field *>(buffer)) std::free(raw);
    // Only a dictionary value is accepted. Other types, and fields whose name has no id, are
    // dropped after releasing the value.
    if (!value || TSGetTypeID(value) != TSDictionaryGetTypeID() || fieldId == 0) {
        if (value) TSRelease(value);
        return;
    }
    // Null key callbacks mean keys are compared as plain pointer values, which suits the integer
    // keys from ki_int_key; the values are retained by the dictionary.
    TSMutableDictionaryRef doc =
        TSDictionaryCreateMutable(nullptr, 1, nullptr, &kTSTypeDictionaryValueCallBacks);
    TSDictionarySetValue(doc, ki_int_key(fieldId | noSearch), value);
    TSRelease(value);
    const bool legacy = index->has_flag(kKIFlagLegacyTokenizer);
    CITokenizer *tokenizer = CIRetainIndexingTokenizer(legacy);
    const int err = TermUpdateSetAddDocumentInfo(index->localizedTerms, tokenizer, valueId, 0, doc,
                                                 nullptr, nullptr, 0, 5);
    if (err) kiLogDebug(LOG_STORE, "localized term %u not added: %d", valueId, err);
    CIReleaseIndexingTokenizer(tokenizer, legacy);
    TSRelease(doc);
}

// Collects the item's fields into a document keyed by field id and writes it to the given content
// index. Returns 0 or an errno-style code, and also 0 when the item has no group and is therefore
// not indexed.
int ki_updateIndexForMigrate(datastore_info *store, void *ci, db_obj *object, const uint64_t *path,
                             int pathLength, uint32_t groupFieldId, const uint32_t *includedIds,
                             int includedCount, KIRef index) {
    (void)index;  // the hooks' update takes no low-disk-space wait
    if (!store || !ci || !object || pathLength < 0 || (pathLength && !path)) return EINVAL;
    TSMutableDictionaryRef doc =
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    if (!doc) return ENOMEM;
    int32_t group = 0;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(store, object, &cursor, &name, &field) == kDBMore) {
        const uint8_t *data = db_field_data(field);
        // The group is picked up in passing and the field still goes through the inclusion test
        // below. A value that isn't a number leaves the group at 0.
        if (field->name_id == groupFieldId && field->data_len > 0) {
            int64_t g = 0;
            if (TSTypeRef v = _decodeSDBField(store, object, field, data, nullptr, false)) {
                if (TSGetTypeID(v) == TSNumberGetTypeID())
                    TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberSInt64Type, &g);
                TSRelease(v);
            }
            group = int32_t(g);
        }
        const bool noSearch = field->flags & DB_FIELD_VALUE_TABLE;
        // Fields without the value-table flag are always taken; flagged ones only if listed. With
        // includedIds 7 and 12, a flagged field 12 is added with the no-search bit in its key,
        // while a flagged field 9 is skipped.
        bool included = !noSearch;
        for (int i = 0; !included && includedIds && i < includedCount; ++i)
            included = includedIds[i] == field->name_id;
        if (!included) continue;
        TSTypeRef v = _decodeSDBField(store, object, field, data, nullptr, false);
        if (!v) continue;
        TSDictionarySetValue(doc, ki_int_key(field->name_id | (noSearch ? kKIKeyNoSearch : 0)), v);
        TSRelease(v);
    }
    int err = 0;
    if (group != 0) {
        const ki_content_index_ops &ops = ki_ci_ops();
        uint64_t newDocId = 0;
        ContentIndex *index = static_cast<ContentIndex *>(ci);
        err = ops.update_content(index, pathLength, path, object->oid, uint8_t(group), nullptr, doc,
                                 nullptr, object->docId, &newDocId, 8, false);
        // A flush is considered only after a successful update, and its error then becomes the
        // result.
        if (err == 0 && ops.ci_should_flush(index, false, 0))
            err = ops.ci_flush(index, true, nullptr, nullptr);
    }
    TSRelease(doc);
    return err;
}
