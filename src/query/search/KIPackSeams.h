// The item views and computed fields that packing, the callback contexts and the file-system
// search ask of the computed-field module, joined in one file.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <string>
#include <vector>

#include "host/fileops/AttrList.h"
#include "query/QueryTree.h"
#include "store/DBObject.h"

struct CatInfoGotten;  // an item view
struct ki_cannedattr_struct;
struct datastore_info;

// Per name its computed-field entry with a getter (collectors false) or a collector, or NULL.
void ki_pack_setup_canned(const std::vector<std::string> &names,
                          std::vector<const ki_cannedattr_struct *> &out, bool collectors);
// The key of a collector's uniquing set.
const void *ki_pack_collector_key(const ki_cannedattr_struct *entry);
// The getter appends the value and answers true; false leaves the slot to the caller.
bool ki_canned_get(const ki_cannedattr_struct *entry, KIRef index, const char *name,
                   KIUserCtxRef user, oid_t oid, db_obj *obj, CatInfoGotten *view,
                   QVPlistBytesRef plist);
void ki_canned_collect(const ki_cannedattr_struct *entry, KIRef index, oid_t oid, db_obj *obj,
                       TSMutableSetRef set, const char **languages);
// The matcher of a computed-field leaf; false without one.
bool ki_canned_match(const ki_cannedattr_struct *entry, KIRef index, const char *name,
                     KIUserCtxRef user, oid_t oid, db_obj *obj, CatInfoGotten *view,
                     query_piece *qp, void **word);
// The snapshot collectors of the value-collecting queries.
void ki_collect_rv_life_end(KIRef index, oid_t oid, db_obj *obj, TSMutableSetRef set,
                            const char **languages);
void ki_collect_rv_life_begin(KIRef index, oid_t oid, db_obj *obj, TSMutableSetRef set,
                              const char **languages);
// The result group of an item view (0 when unknown).
int ki_view_group(CatInfoGotten *view);

// Item views.
CatInfoGotten *ki_view_make_oid(KIRef index, oid_t oid, db_obj *obj, KIUserCtxRef user);
CatInfoGotten *ki_view_make_sdb(KIRef index, db_obj *obj, KIUserCtxRef user);
// A view over an attribute record of the default list carrying object (NULL: read on need).
CatInfoGotten *ki_view_make_attrlist(const void *record, oid_t oid, KIRef index, KIUserCtxRef user,
                                     db_obj *object);
// keepObject: the object the view was handed stays the caller's (not released).
void ki_view_destroy(CatInfoGotten *view, bool keepObject = false);
// The layout of the records views read: the default list, or the list of volumes without
// creation dates.
const attrlist &ki_view_record_attrs(bool creationDates);
oid_t ki_view_oid(CatInfoGotten *view);
db_obj *ki_view_dbo(CatInfoGotten *view);
// The object, loaded when the view has none (never NULL: a blank object at worst).
db_obj *ki_view_force_dbo(CatInfoGotten *view);
// A file-system leaf against the view: 1 match, 0 none, -1 the view cannot answer.
int ki_view_fs_match(CatInfoGotten *view, query_piece *qp);
