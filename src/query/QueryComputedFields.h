// The getters, matchers and collectors of the computed fields, and the content-type, group and
// kind computations they share with packing and the file-system search. Values that need an
// item's file-system facts come from its item view; those that need the index come through the
// index seams (QueryComputedSeams.h).
#pragma once

#include <host/QVPlistBytes.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstdint>

#include "query/QueryCannedFields.h"
#include "query/QueryCatInfo.h"
#include "query/QueryDecorate.h"
#include "query/QueryEval.h"

// Cached text is returned up to this many bytes.
constexpr size_t kCachedTextMax = 131072;

// The matcher setupCannedFields gives computed-field leaves: the entry's matcher with the item
// view of the evaluation's callback context.
int _qpCannedFieldQuery(datastore_info *store, db_lazy_obj *obj, query_piece *qp, void **word,
                        void *context);

// A callback context that hands every leaf one item view: file-system leaves are compared on it
// (compare_fs_factor) and computed-field leaves get it.
struct CannedFieldContext {
    const QueryMatchOps *ops;  // &kCannedFieldContextOps
    CatInfoGotten *view;
};
extern const QueryMatchOps kCannedFieldContextOps;

// Result group (1..18) of the item's content type; 0 for none.
int ki_groupValue(KIRef index, uint64_t oid, const char *path, CatInfoGotten *view);
// The item's content-type identifier, cached in the view (owned; kTSNull when none; NULL when
// no node reference can be made).
TSTypeRef copyFSContentType(KIRef index, uint64_t oid, const char *path, CatInfoGotten *view);
// The pedigree of that identifier, cached in the view (owned array, or kTSNull).
TSTypeRef copyContentTypeTree(KIRef index, uint64_t oid, CatInfoGotten *view);
// The item's kind for display, cached in the view (owned string, or kTSNull); NULL without view.
TSTypeRef copyDisplayKind(KIUserCtxRef user, CatInfoGotten *view);

#define KI_CANNED_GETTER(fn)                                                                   \
    Boolean fn(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid, db_obj *object, \
               CatInfoGotten *view, QVPlistBytesRef out)
#define KI_CANNED_MATCHER(fn)                                                                  \
    Boolean fn(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid, db_obj *object, \
               CatInfoGotten *view, query_piece *qp, void **cache)
#define KI_CANNED_COLLECTOR(fn)                                                \
    Boolean fn(KIRef index, uint64_t oid, db_obj *object, TSMutableSetRef out, \
               const char **languages)

KI_CANNED_GETTER(ki_getFilesystemField);
KI_CANNED_MATCHER(ki_matchFilesystemField);
KI_CANNED_MATCHER(ki_matchFilesystemName);
KI_CANNED_GETTER(ki_getCachedCachedIcon);
KI_CANNED_GETTER(ki_dboFileId);
KI_CANNED_MATCHER(ki_dboFileIdMatches);
KI_CANNED_GETTER(ki_getLabelIDs);
KI_CANNED_MATCHER(ki_matchLabelIDs);
KI_CANNED_GETTER(ki_getHealthCheckDate);
KI_CANNED_GETTER(ki_getAccumulatedSizes);
KI_CANNED_GETTER(ki_getCachedTextContent);
KI_CANNED_GETTER(ki_dboMatchingAttributes);
KI_CANNED_GETTER(ki_dboDisplayNameMatchingAttributes);
KI_CANNED_GETTER(ki_legacyGroupIdAttr);
KI_CANNED_GETTER(ki_getServerVersion);
KI_CANNED_GETTER(ki_fsGroupIdAttr);
KI_CANNED_MATCHER(ki_fsGroupIdMatch);
KI_CANNED_GETTER(ki_dboTopMatchingAttribute);
KI_CANNED_GETTER(ki_fsContentTypeAttr);
KI_CANNED_MATCHER(ki_fsContentTypeMatch);
KI_CANNED_GETTER(ki_fsContentTypeTreeAttr);
KI_CANNED_MATCHER(ki_fsContentTypeTreeMatch);
KI_CANNED_GETTER(ki_dboLastModAttr);
KI_CANNED_MATCHER(ki_dboLastModMatches);
KI_CANNED_GETTER(ki_getRVLifeEnd);
KI_CANNED_GETTER(ki_getRVLifeBegin);
KI_CANNED_COLLECTOR(ki_CollectRVLifeEnd);
KI_CANNED_COLLECTOR(ki_CollectRVLifeBegin);
KI_CANNED_GETTER(ki_getDirviewOpenDate);
KI_CANNED_GETTER(ki_getFSDisplayName);
KI_CANNED_GETTER(ki_getOnBootVolumeField);
KI_CANNED_GETTER(ki_getFSDisplayKind);
KI_CANNED_MATCHER(ki_fsKindMatch);
KI_CANNED_GETTER(ki_getSDBInfo);
