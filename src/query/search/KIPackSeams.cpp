// Joins packing, the callback contexts and the file-system search to the computed fields. Until
// the computed-field module answers, item views are plain records here and every computed value
// is null with a log line.
#include "query/search/KIPackSeams.h"

#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "query/QueryCannedFields.h"
#include "query/WildcardMatch.h"
#include "query/search/KISearchFS.h"
#include "query/search/KISearchIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

struct ViewRecord {
    oid_t oid = 0;
    db_obj *dbo = nullptr;
    bool ownsDbo = false;
    const void *record = nullptr;
    KIRef index = nullptr;
    KIUserCtxRef user = nullptr;
    db_obj blank{};
};

ViewRecord *rec(CatInfoGotten *v) { return reinterpret_cast<ViewRecord *>(v); }
CatInfoGotten *view(ViewRecord *r) { return reinterpret_cast<CatInfoGotten *>(r); }

}  // namespace

void ki_pack_setup_canned(const std::vector<std::string> &names,
                          std::vector<const ki_cannedattr_struct *> &out, bool) {
    out.assign(names.size(), nullptr);
}

const void *ki_pack_collector_key(const ki_cannedattr_struct *entry) { return entry; }

bool ki_canned_get(const ki_cannedattr_struct *, KIRef, const char *name, KIUserCtxRef, oid_t,
                   db_obj *, CatInfoGotten *, QVPlistBytesRef) {
    kiLogDebug(LOG_QUERY, "no getter for %s", name);
    return false;
}

void ki_canned_collect(const ki_cannedattr_struct *, KIRef, oid_t, db_obj *, TSMutableSetRef,
                       const char **) {
    kiLogDebug(LOG_QUERY, "no collector");
}

bool ki_canned_match(const ki_cannedattr_struct *, KIRef, const char *name, KIUserCtxRef, oid_t,
                     db_obj *, CatInfoGotten *, query_piece *, void **) {
    kiLogDebug(LOG_QUERY, "no matcher for %s", name);
    return false;
}

void ki_collect_rv_life_end(KIRef, oid_t, db_obj *, TSMutableSetRef, const char **) {
    kiLogDebug(LOG_QUERY, "no snapshot collector");
}
void ki_collect_rv_life_begin(KIRef, oid_t, db_obj *, TSMutableSetRef, const char **) {
    kiLogDebug(LOG_QUERY, "no snapshot collector");
}

int ki_view_group(CatInfoGotten *) { return 0; }

CatInfoGotten *ki_view_make_oid(KIRef index, oid_t oid, db_obj *obj, KIUserCtxRef user) {
    auto *r = new ViewRecord;
    r->oid = oid;
    r->dbo = obj;
    r->index = index;
    r->user = user;
    return view(r);
}

CatInfoGotten *ki_view_make_sdb(KIRef index, db_obj *obj, KIUserCtxRef user) {
    return ki_view_make_oid(index, obj ? obj->oid : 0, obj, user);
}

CatInfoGotten *ki_view_make_attrlist(const void *record, oid_t oid, KIRef index, KIUserCtxRef user,
                                     db_obj *blank) {
    auto *r = new ViewRecord;
    r->oid = oid;
    r->dbo = blank;
    r->record = record;
    r->index = index;
    r->user = user;
    return view(r);
}

void ki_view_destroy(CatInfoGotten *v) {
    ViewRecord *r = rec(v);
    if (!r) return;
    if (r->ownsDbo) db_release_obj(r->dbo);
    delete r;
}

oid_t ki_view_oid(CatInfoGotten *v) { return rec(v)->oid; }
db_obj *ki_view_dbo(CatInfoGotten *v) { return rec(v)->dbo; }

db_obj *ki_view_force_dbo(CatInfoGotten *v) {
    ViewRecord *r = rec(v);
    if (r->dbo) return r->dbo;
    if (datastore_info *store = ki_search_store(r->index)) {
        db_obj *obj = nullptr;
        if (db_get_obj(store, r->oid, &obj) == 0 && obj) {
            r->dbo = obj;
            r->ownsDbo = true;
            return obj;
        }
    }
    r->blank.oid = r->oid;
    r->dbo = &r->blank;
    return r->dbo;
}

int ki_view_fs_match(CatInfoGotten *v, query_piece *qp) {
    ViewRecord *r = rec(v);
    // Names are answered from the walk's record; every other attribute waits for the catalog
    // comparison of the computed-field module.
    if (r && r->record && qp && qp->field && !strcmp(qp->field, "kQVItemFSName") &&
        (qp->op == kQueryOpEqual || qp->op == kQueryOpNotEqual)) {
        attrlist list = ki_searchfs_walk_attrs();
        attrlist one{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
        size_t off = fsi_attr_offset(&list, &one);
        const char *name =
            off ? fsi_attr_string(r->record, static_cast<const char *>(r->record) + off) : nullptr;
        if (!name) return -1;
        uint32_t flags =
            (qp->flags & kQPCaseInsensitive ? uint32_t(kMatchCaseInsensitive) : 0u) |
            (qp->flags & kQPDiacriticInsensitive ? uint32_t(kMatchDiacriticInsensitive) : 0u) |
            (qp->flags & kQPWord ? uint32_t(kMatchWord) : 0u);
        int m = matche(qp->value ? qp->value : "", name, flags);
        return qp->op == kQueryOpEqual ? m : !m;
    }
    // "Any file id": every entry of a walk has one.
    if (r && r->record && qp && qp->field && !strcmp(qp->field, "kQVItemFSFileId") &&
        qp->op == kQueryOpEqual && qp->value && !strcmp(qp->value, "*"))
        return 1;
    kiLogDebug(LOG_QUERY, "no catalog comparison for %s", qp && qp->field ? qp->field : "");
    return -1;
}
