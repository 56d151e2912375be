// The recovery copy of an item's fields.
#include <cstring>
#include <memory>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "core/index/KIAttrFields.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "store/datastore/DBInterface.h"

// Rebuilds an item in the index's store from its copy in the recovery store. The walk over the
// recovered object sends each field down one of three paths: plain data is copied byte for byte,
// localized ids are translated through their strings, and other uniqued values are decoded against
// the recovery store and set again in the index's store. The detour is needed because an id means
// something only in the store that issued it. Without a recovery store or a recovered object, the
// target stays untouched.
bool ki_addRecoveryAttributes(KIRef index, db_obj **objp) {
    if (!index->recoveryStore || !objp || !*objp) return false;
    db_obj *recovered = nullptr;
    if (db_get_obj(index->recoveryStore, (*objp)->oid, &recovered) != 0 || !recovered) return false;
    bool ok = true;
    (*objp)->flags = recovered->flags;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *field = nullptr;
    // kErrMore means that a field was delivered; any other result ends the walk.
    while (db_next_field(index->recoveryStore, recovered, &cursor, &name, &field) == ki::kErrMore) {
        if (!std::strcmp(name, "_kQVItemGroupId")) continue;
        const uint8_t *data = db_field_data(field);
        // Data without ids means the same in both stores, so type, flags and bytes carry over
        // unchanged.
        if (!(field->flags & DB_FIELD_UNIQUED)) {
            if (db_add_field(index->store, objp, 5, name, 0, field->flags,
                             dbfield_enum(field->type), data, int32_t(field->data_len)))
                ok = false;
            continue;
        }
        if (field->flags & DB_FIELD_LOCALIZED_STR) {
            const uint32_t n = field->data_len / 4;
            std::unique_ptr<uint32_t[]> ids(new (std::nothrow) uint32_t[n ? n : 1]);
            // A failed allocation takes the same way out as a missing string: the loop is skipped
            // and the field counts as not copied.
            bool found = ids != nullptr;
            for (uint32_t i = 0; found && i < n; ++i) {
                uint32_t old;
                std::memcpy(&old, data + i * 4, 4);
                const char *s = db_get_string_for_id(index->recoveryStore, old);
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
    std::free(recovered);
    return ok;
}
