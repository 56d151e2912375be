// Joins packing, the callback contexts and the file-system search to the computed fields and the
// item views of the computed-field module.
#include "query/search/KIPackSeams.h"

#include <cstring>

#include "base/KILog.h"
#include "query/QueryCannedFields.h"
#include "query/QueryCatInfo.h"
#include "query/QueryComputedFields.h"

void ki_pack_setup_canned(const std::vector<std::string> &names,
                          std::vector<const ki_cannedattr_struct *> &out, bool collectors) {
    out.assign(names.size(), nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
        const ki_cannedattr_struct *e =
            in_word_set(names[i].c_str(), static_cast<unsigned>(names[i].size()));
        if (e && (collectors ? e->collector != nullptr : e->getter != nullptr)) out[i] = e;
    }
}

const void *ki_pack_collector_key(const ki_cannedattr_struct *entry) {
    return entry ? reinterpret_cast<const void *>(entry->collector) : nullptr;
}

bool ki_canned_get(const ki_cannedattr_struct *entry, KIRef index, const char *name,
                   KIUserCtxRef user, oid_t oid, db_obj *obj, CatInfoGotten *view,
                   QVPlistBytesRef plist) {
    return entry && entry->getter && entry->getter(index, name, user, oid, obj, view, plist);
}

void ki_canned_collect(const ki_cannedattr_struct *entry, KIRef index, oid_t oid, db_obj *obj,
                       TSMutableSetRef set, const char **languages) {
    if (entry && entry->collector) entry->collector(index, oid, obj, set, languages);
}

bool ki_canned_match(const ki_cannedattr_struct *entry, KIRef index, const char *name,
                     KIUserCtxRef user, oid_t oid, db_obj *obj, CatInfoGotten *view,
                     query_piece *qp, void **word) {
    return entry && entry->matcher && entry->matcher(index, name, user, oid, obj, view, qp, word);
}

void ki_collect_rv_life_end(KIRef index, oid_t oid, db_obj *obj, TSMutableSetRef set,
                            const char **languages) {
    ki_CollectRVLifeEnd(index, oid, obj, set, languages);
}
void ki_collect_rv_life_begin(KIRef index, oid_t oid, db_obj *obj, TSMutableSetRef set,
                              const char **languages) {
    ki_CollectRVLifeBegin(index, oid, obj, set, languages);
}

int ki_view_group(CatInfoGotten *view) {
    return view ? ki_groupValue(view->index(), view->oid(), nullptr, view) : 0;
}

CatInfoGotten *ki_view_make_oid(KIRef index, oid_t oid, db_obj *obj, KIUserCtxRef user) {
    return obj ? new CatInfoGotten_OID(index, oid, obj, user)
               : new CatInfoGotten_OID(index, oid, user);
}

CatInfoGotten *ki_view_make_sdb(KIRef index, db_obj *obj, KIUserCtxRef user) {
    return new CatInfoGotten_SDB(index, obj, user, true);
}

CatInfoGotten *ki_view_make_attrlist(const void *record, oid_t oid, KIRef index, KIUserCtxRef user,
                                     db_obj *object) {
    return new CatInfoGotten_AttrListData(record, oid, index, user, object, true);
}

void ki_view_destroy(CatInfoGotten *view, bool keepObject) {
    if (!view) return;
    if (keepObject) view->clearObject();
    delete view;
}

oid_t ki_view_oid(CatInfoGotten *view) { return view->oid(); }
db_obj *ki_view_dbo(CatInfoGotten *view) { return view->dbo(); }
db_obj *ki_view_force_dbo(CatInfoGotten *view) { return view->forceDbo(); }

int ki_view_fs_match(CatInfoGotten *view, query_piece *qp) {
    return compare_fs_factor(qp, nullptr, view) ? 1 : 0;
}

const attrlist &ki_view_record_attrs(bool creationDates) {
    return creationDates ? ki_catinfo_default_attrs() : ki_catinfo_nfs_attrs();
}
