// Item operations of the write path: use dates, the reimport test and the recovery copy.
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KIFieldConvert.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "store/datastore/DBInterface.h"

namespace {

// Midnight (local calendar) of an absolute time.
double day_of(double at) {
    // Flooring before the cast rounds moments before 1970 down as well; a bare cast would round
    // them towards zero.
    const time_t t = time_t(std::floor(at + kTSAbsoluteTimeIntervalSince1970));
    tm parts{};
    localtime_r(&t, &parts);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // With -1, mktime works out itself whether daylight saving holds at midnight. The value for
    // the time of use can differ on a changeover day and would shift the result by an hour.
    parts.tm_isdst = -1;
    return double(mktime(&parts)) - kTSAbsoluteTimeIntervalSince1970;
}

// Reads the index-th 8-byte date of a field. Index 2 needs at least 24 bytes of data. On false,
// *out keeps its old value, so callers set their default beforehand.
bool read_double(const db_field *f, const void *v, size_t index, double *out) {
    if (!f || f->type != DBF_DATE || f->data_len < (index + 1) * 8) return false;
    std::memcpy(out, static_cast<const uint8_t *>(v) + index * 8, 8);
    return true;
}

}  // namespace

// Works in two modes. An explicit usedDate is always recorded and raises the use count; a bare
// time is recorded only when it is later than the stored date, and leaves the count alone. Each
// db_add_field takes objp by address, so the object is reached through *objp afresh after every
// change.
void markItemAsUsed(datastore_info *store, db_obj **objp, TSDateRef usedDate, double time) {
    db_validate_obj(store, *objp, false);
    if ((*objp)->oid == 0) return;
    // Negative infinity stands for "no time given".
    if (!usedDate && time == -INFINITY) return;
    db_field *f = nullptr;
    void *v = nullptr;
    // An item without a readable last-used date keeps this start value, so any finite time counts
    // as later.
    double last = -INFINITY;
    if (db_get_field(store, *objp, "kQVItemLastUsedDate", &f, &v) == 0)
        (void)read_double(f, v, 0, &last);
    // Written as a negated "greater than" so that an equal time, and also a NaN, ends the call
    // here.
    if (!usedDate && !(time > last)) return;
    const double use = usedDate ? TSDateGetAbsoluteTime(usedDate) : time;
    const double day = day_of(use);

    f = nullptr;
    double previous = 0;
    // A field of another type, without the array flag or shorter than one date does not count as
    // an array, and is replaced below by a new one.
    const bool haveArray = db_get_field(store, *objp, "kQVItemUsedDates", &f, &v) == 0 && f &&
                           (f->flags & DB_FIELD_ARRAY_VAL) && f->type == DBF_DATE &&
                           f->data_len >= 8;
    int err = 0;
    if (haveArray) {
        (void)read_double(f, v, f->data_len / 8 - 1, &previous);
        // Only the last entry is compared: with 24 bytes of data that is index 2. A second use on
        // the same day therefore adds nothing, while a use on the next day appends one entry.
        if (previous != day) {
            kiLogDebug(LOG_STORE, "New last used date was not in the previous array: %f != %f", day,
                       previous);
            err = db_add_field(store, objp, DB_ADD_APPEND, "kQVItemUsedDates", 0,
                               DB_FIELD_ARRAY_VAL, DBF_DATE, &day, 8);
        }
    } else {
        // Starts an array of one day.
        err = db_add_field(store, objp, DB_ADD_REPLACE, "kQVItemUsedDates", 0, DB_FIELD_ARRAY_VAL,
                           DBF_DATE, &day, 8);
    }
    // A failure is only logged; the last-used date and the count below are still written.
    if (err) kiLogInfo(LOG_SDB, "Failed adding used dates");
    // Stores the exact moment of use, whereas the array above holds midnights.
    if (db_add_field(store, objp, DB_ADD_REPLACE, "kQVItemLastUsedDate", 0, 0, DBF_DATE, &use, 8))
        kiLogInfo(LOG_SDB, "Failed adding used date");
    if (usedDate) {
        // A missing count, or one of another type, starts from 0 and is stored as 1.
        uint32_t count = 0;
        if (db_get_field(store, *objp, "kQVItemUseCount", &f, &v) == 0 && f &&
            f->type == DBF_UINT32 && f->data_len >= 4)
            std::memcpy(&count, v, 4);
        ++count;
        if (db_add_field(store, objp, DB_ADD_REPLACE, "kQVItemUseCount", 0, 0, DBF_UINT32, &count,
                         4))
            kiLogInfo(LOG_SDB, "Failed adding use count");
    }
    db_validate_obj(store, *objp, false);
}

// Tells whether the item should be imported again, judged by its content type, and may change the
// object on the way. An item whose import failed earlier is turned down first, before its fields
// are looked at.
bool candidateForReimport(KIRef index, db_obj **objp) {
    datastore_info *store = index->store;
    if (objectFailedToImport(store, *objp)) return false;
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(store, *objp, "kQVItemContentType", &f, &v) != 0 || !f) return true;
    // The expected shape is one uniqued string, neither an array nor localized. An item that has
    // it needs no reimport.
    if (f->type == DBF_STRING && (f->flags & DB_FIELD_UNIQUED) &&
        !(f->flags & (DB_FIELD_ARRAY_VAL | DB_FIELD_LOCALIZED_STR)))
        return false;
    // A content type in any other shape is deleted and a one-byte string added in its place. Both
    // results are ignored, so the answer is true even if the replacement fails.
    static const char kEmpty[1] = {0};
    (void)db_delete_field(store, objp, "kQVItemContentType");
    (void)db_add_field(store, objp, 0, "kQVItemContentType", 0, 0x310, DBF_STRING, kEmpty, 1);
    return true;
}

// Uniqued fields hold ids that belong to the store that issued them, so each field is copied in
// one of three ways: plain bytes as they are, localized ids one by one through their strings, and
// other uniqued values by decoding and setting them again.
bool ki_addRecoveryAttributes(KIRef index, db_obj **objp) {
    if (!index->recoveryStore || !objp || !*objp) return false;
    db_obj *recovered = nullptr;
    if (db_get_obj(index->recoveryStore, (*objp)->oid, &recovered) != 0 || !recovered) return false;
    // A failed field clears this but does not stop the loop, so the remaining fields are still
    // copied.
    bool ok = true;
    (*objp)->flags = recovered->flags;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    while (db_next_field(index->recoveryStore, recovered, &cursor, &name, &field) == ki::kErrMore) {
        // The group id is not taken over; the target object keeps its own, if it has one.
        if (!std::strcmp(name, "_kQVItemGroupId")) continue;
        const uint8_t *data = db_field_data(field);
        if (!(field->flags & DB_FIELD_UNIQUED)) {
            if (db_add_field(index->store, objp, 5, name, 0, field->flags,
                             dbfield_enum(field->type), data, int32_t(field->data_len)))
                ok = false;
            continue;
        }
        if (field->flags & DB_FIELD_LOCALIZED_STR) {
            // Four bytes per id: 12 bytes of data give three ids. An empty field still allocates
            // one element, but writes zero bytes.
            const uint32_t n = field->data_len / 4;
            std::unique_ptr<uint32_t[]> ids(new (std::nothrow) uint32_t[n ? n : 1]);
            bool found = ids != nullptr;
            for (uint32_t i = 0; found && i < n; ++i) {
                uint32_t old;
                std::memcpy(&old, data + i * 4, 4);
                const char *s = db_get_string_for_id(index->recoveryStore, old);
                // One id without a string gives up the whole field, so no partly translated array
                // is stored.
                if (!s)
                    found = false;
                else
                    ids[i] = db_create_id_for_value(index->store, s);
            }
            if (!found || db_add_field(index->store, objp, 5, name, 0, field->flags,
                                       dbfield_enum(field->type), ids.get(), int32_t(n * 4)))
                ok = false;
            continue;
        }
        TSTypeRef value =
            _decodeSDBField(index->recoveryStore, recovered, field, data, nullptr, false);
        setOneFieldLocked(nullptr, name, value, index->store, objp, field->flags, false, false,
                          index->options & kKIOptionLegacy);
        if (value) TSRelease(value);
    }
    // The object from db_get_obj is owned here, and is freed only after the walk over its fields.
    std::free(recovered);
    return ok;
}
