// Packing results: one plist element per reported item, with one value per requested attribute
// in the batch's order (stored fields copied, computed fields asked of the computed-field module,
// and four result functions computed here), or the values gathered into the batch's uniquing sets
// for value-collecting queries. A damaged record gives null values and a log line.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include "query/QueryTree.h"
#include "query/search/KIQueryPipeBatch.h"
#include "store/DBObject.h"

struct CatInfoGotten;
struct datastore_info;

// The message relevance weights by 4-bit key.
extern const double kKIMessageWeights[16];

void writeDBOToPlistBytes(KIRef index, QVPlistBytesRef plist, PartialQueryResults *batch,
                          const char **languages, CatInfoGotten *view, KIUserCtxRef user,
                          query_node_t *extraNodes, int64_t extraCount, int64_t matchingMask);
// reject may be NULL (nothing rejected); objects may be NULL.
void _fillPlistBytes_oid_dbo(KIRef index, QVPlistBytesRef plist, TSIndex attributeCount,
                             const oid_t *ids, db_obj **objects, TSIndex count,
                             PartialQueryResults *batch, const uint8_t *reject,
                             const char **languages, bool releaseObjects, KIUserCtxRef user,
                             query_node_t *extraNodes, int64_t extraCount);
void collectAttributesFromDBO(KIRef index, db_obj *obj, TSIndex count, PartialQueryResults *batch,
                              const char **languages);
// The last-used date over the query's start time, clipped to 1 and squared; 0 without one.
double dateScaled(db_obj *obj, datastore_info *store, PartialQueryResults *batch);
double ki_fancyMailRelevance(db_obj *obj, datastore_info *store, PartialQueryResults *batch);
// The seven message field-id lists, resolved once per batch.
db_uint32_t **messageAttrIds(PartialQueryResults *batch, datastore_info *store);

TSStringRef copyName(const char *name);
TSStringRef copyQueryString(query_node_t node);
