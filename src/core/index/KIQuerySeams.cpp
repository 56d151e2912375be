// The query layer's seam table over the index object. The file-system attribute descriptions
// come from the catalog search's attribute map, wrapped once per process.
#include "core/index/KIQuerySeams.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "contentindex/ContentIndexInit.h"
#include "core/index/KICISelect.h"
#include "core/index/KIProperties.h"
#include "core/index/KISizes.h"
#include "core/index/KITextCache.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "paths/FileTree.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/fssearch/FSSearchSetup.h"
#include "query/QueryCannedFields.h"
#include "query/QueryComputedSeams.h"

namespace {

// Adapts the index object to the table of function pointers through which the query layer asks for
// its facts. Small static functions reshape an argument or a result where the two sides differ,
// and functions that already fit go into the table directly. File-system attributes take another
// path: a name is looked up in the canned field table, its slot picks a prepared description, and
// the description's reader calls back into the catalog search's row. That prepared table is the
// only data built at run time, on the first lookup.
datastore_info *seam_datastore(KIRef index) { return index->store; }
int seam_ci_version(KIRef index) { return index->metaInfo.version; }

db_obj *seam_obj(KIRef index, uint64_t oid) { return ki_objForOID(index, oid); }

char *seam_text_cache(KIRef index, uint64_t oid, char *buffer) {
    return ki_text_cache_path_for_oid(index, static_cast<int64_t>(oid), buffer);
}

TSTypeRef seam_property(KIRef index, TSStringRef key) { return ki_copy_property(index, key); }

// Group 0 is left out, so every group moves down one place: all[1] lands in out[0]. The caller's
// array needs room for kKISizeGroups - 1 values.
void seam_sizes(KIRef index, int64_t out[18]) {
    int64_t all[kKISizeGroups];
    ki_copy_sizes(index, all);
    for (int g = 1; g < kKISizeGroups; ++g) out[g - 1] = all[g];
}

void seam_recompute(KIRef index) { ki_recompute_sizes_request(index, 0); }

// A kind outside the three cases yields 0.
uint32_t seam_field_id(KIRef index, KIQueryFieldKind which) {
    switch (which) {
        case kKIQueryFieldDisplayName:
            return index->fieldIds[kKIFieldDisplayName];
        case kKIQueryFieldContentTypeTree:
            return index->fieldIds[kKIFieldContentTypeTree];
        case kKIQueryFieldGroupId:
            return index->fieldIds[kKIFieldGroupId];
    }
    return 0;
}

// Returns the number of ids written, or a negative value when there is no directory store or the
// lookup fails. A path longer than capacity is cut: with 5 ids and capacity 3 the first 3 are
// copied and 3 is returned, so a result equal to capacity may stand for a longer path.
int seam_directory_path(KIRef index, uint64_t oid, uint64_t *out, size_t capacity) {
    if (!index->dirStore) return -1;
    uint64_t ids[kReverseStoreMaxPath];
    const int n = directoryStoreGetPath(index->dirStore, oid, ids);
    if (n < 0) return n;
    const size_t kept = std::min(static_cast<size_t>(n), capacity);
    std::copy(ids, ids + kept, out);
    return static_cast<int>(kept);
}

const char *seam_server_version() { return sysVersionCStr ? sysVersionCStr : ""; }

// The catalog search's rows in the query layer's form, by computed-field slot: a lookup is one
// probe of the name table. Built once; never freed.
struct FSInfoTable {
    // Zeroed at creation; a null name marks a slot for which the catalog search has no row.
    KIFSFieldInfo infos[CannedFieldTable::kSlotCount] = {};
};

TSTypeRef row_value(const KIFSFieldInfo *info, const attrlist *list, const void *record,
                    KIUserCtxRef) {
    const auto *row = static_cast<const FSAttrRow *>(info->provider);
    return row->value ? row->value(row, list, record) : nullptr;
}

// The initializer of the local static runs once even when several threads arrive together, and
// later calls only read. The reader is set only for rows that have a value function.
const FSInfoTable &fs_infos() {
    static const FSInfoTable *table = [] {
        auto *t = new FSInfoTable;
        for (unsigned i = 0; i < CannedFieldTable::kSlotCount; ++i) {
            const char *name = CannedFieldTable::slot(i).name;
            const FSAttrRow *row = name ? getFSAttrInfoFromCString(name) : nullptr;
            if (row)
                t->infos[i] = {row->name,
                               row->valueSize,
                               row->valueType,
                               row->returned,
                               row->value ? row_value : nullptr,
                               row};
        }
        return t;
    }();
    return *table;
}

const KIFSFieldInfo *seam_fs_info(const char *name) {
    const ki_cannedattr_struct *entry =
        name ? in_word_set(name, static_cast<unsigned>(std::strlen(name))) : nullptr;
    if (!entry) return nullptr;
    // The entry's distance from slot 0 is its index in infos. This holds because both tables use
    // the same slot numbering, so infos must keep one element per slot.
    const KIFSFieldInfo &info = fs_infos().infos[entry - &CannedFieldTable::slot(0)];
    return info.name ? &info : nullptr;
}

// Filled by position: the order here must follow the member order of KIQueryIndexSeams.
const KIQueryIndexSeams kSeams = {
    seam_datastore,      seam_ci_version,        ki_supports_creation_date,
    ki_onBootVolume,     ki_cPathForOid,         seam_obj,
    seam_text_cache,     seam_property,          seam_sizes,
    seam_recompute,      ki_group_for_string_id, seam_field_id,
    seam_directory_path, seam_server_version,    seam_fs_info,
};

std::once_flag gInstallOnce;

}  // namespace

const KIQueryIndexSeams *ki_core_query_seams() { return &kSeams; }

void ki_install_query_seams() {
    std::call_once(gInstallOnce, [] { ki_query_set_seams(&kSeams); });
}

char *ki_cPathForOid(KIRef index, uint64_t oid, char *buffer, const QVCredential *credential) {
    if (!index || !index->psid || !buffer) return nullptr;
    return ki::psid_store_real_path(index->psid, oid, buffer, credential);
}

// A missing index counts as supporting creation dates, whereas ki_onBootVolume answers false for
// one.
bool ki_supports_creation_date(KIRef index) {
    return !index || index->has_flag(kKIFlagCreationDate);
}

bool ki_onBootVolume(KIRef index) { return index && index->has_flag(kKIFlagBootVolume); }
