// Partial results: the batch one search step builds (an id array and, in step with it, plist
// bytes of the requested values) and the pipe's operations that turn it into result batches:
// duplicates against the sent-id set become 0 in place (positions stay aligned with the plist),
// updates split into changed and new ids, removals report only ids the caller was sent.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <host/Tessel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "query/search/KIQueryPipe.h"
#include "store/DBObject.h"

struct datastore_info;
struct ki_cannedattr_struct;

// Fixed-function codes of requested attributes.
enum : uint32_t {
    kKIFixedNone = 0,
    kKIFixedRecency = 1,
    kKIFixedMatchMask = 2,
    kKIFixedGroup = 3,
    kKIFixedMessage = 4,
};

class PartialQueryResults {
public:
    PartialQueryResults() = default;
    PartialQueryResults(const PartialQueryResults &) = delete;
    PartialQueryResults &operator=(const PartialQueryResults &) = delete;
    ~PartialQueryResults();

    // Opens the plist (array and leading null) and one id sequence with room for capacity ids.
    QVPlistBytesRef start(uint32_t storeTag, uint16_t kind, TSIndex capacity);
    // Closes what start opened.
    void end();
    // Appends one id at ffillPtr (room for it must have been asked of start).
    void add_oid(oid_t oid) { *ffillPtr++ = oid; }

    // The flattened names of the selected list.
    const std::vector<std::string> &attributeVector();
    // Per attribute its 0-terminated field-id list of the store (NULL entries without a store or
    // an unknown name); built once. NULL while there are no attributes.
    db_uint32_t **attributeIdVector(datastore_info *store);
    // Sets to 0 every id of every sequence that set holds.
    void removeDupsInPlace(RLEOIDArrayRef set);

    bool secondList = false;
    db_uint32_t *messageIds[7] = {};
    bool messageIdsResolved = false;
    std::vector<std::string> fAttributeVector, fSecondAttributeVector;
    bool firstVectorBuilt = false, secondVectorBuilt = false;
    uint64_t *ffillPtr = nullptr;
    QVStoreOIDArrayRef oids = nullptr;
    QVPlistBytesRef plist = nullptr;
    TSMutableDictionaryRef fUniqueingSets = nullptr;              // not owned (the context's)
    TSArrayRef attributes = nullptr, secondAttributes = nullptr;  // not owned
    db_uint32_t **attributeIds = nullptr;
    bool attributeIdsBuilt = false;
    std::vector<db_field_lookup_pair> fieldIdPairs;
    bool fieldIdPairsBuilt = false;
    std::vector<const ki_cannedattr_struct *> cannedCollectors[2], cannedGetters[2];
    bool cannedCollectorsBuilt[2] = {}, cannedGettersBuilt[2] = {};
    std::vector<uint32_t> fixedFunctions;
    bool fixedFunctionsBuilt = false;
    TSIndex attributeCount = 0;
    RLEOIDMutableArrayRef sent = nullptr;  // not owned (the pipe's)
    db_uint32_t *lastUsedIds = nullptr;
    double queryStartTime = 0;
};

// Per attribute its fixed-function code from the name.
void setupFixedFunctionVector(const std::vector<std::string> &names, std::vector<uint32_t> &out);
uint32_t ki_fixed_function_code(const char *name);
// One (field id, attribute index) pair per id of every list, sorted by field id.
void setupFieldIdVector(db_uint32_t **ids, TSIndex count, std::vector<db_field_lookup_pair> &out);
// The flattened strings of an array of names (entries that are not strings give "").
std::vector<std::string> ki_flatten_names(TSArrayRef names);

// Sends a step's batch through the pipe (see the file comment); last ends the step's process.
void ki_querypipe_addresults(ki_querypipe_ref pipe, PartialQueryResults *batch, uint32_t command,
                             bool last, KIQueryRef query);
// The batch's set of collected values under key (an id list's first id or a collector), made
// on first use.
TSMutableSetRef ki_querypipe_uniqueing_set(PartialQueryResults *batch, const void *key);
// Moves the batch's collected values into the query's and sends them all when they grew (or
// with force); a removing pipe sends none.
void ki_querypipe_addcoalescedresults(ki_querypipe_ref pipe, PartialQueryResults *batch,
                                      datastore_info *store, bool force);
// One result batch of ids (taken over) and plist (taken over, may be NULL).
void _ki_querypipe_addoids(ki_querypipe_ref pipe, uint32_t command, QVStoreOIDArrayRef ids,
                           int64_t newCount, QVPlistBytesRef plist, bool last, KIQueryRef query);
void encodeCTypeField(TSTypeRef value, QVPlistBytesRef plist);

// A removal batch (kind 7, mode 3) for oid when the pipe had sent it.
void removeResultIfHad(KIQueryRef query, oid_t oid, ki_querypipe_ref pipe);
// KIQueryAddResults: the caller's ids and values as plain results of the job's pipe.
void ki_query_add_results(KIRef index, KIQueryRef query, KIJobRef job, QVStoreOIDArrayRef oids,
                          QVPlistBytesRef plistBytes);

// The ids of an array, each sequence's header skipped (test and removal helper).
std::vector<oid_t> ki_result_ids(QVStoreOIDArrayRef oids);
// How many ids ki_result_ids gives, without copying them.
TSIndex ki_result_id_count(QVStoreOIDArrayRef oids);
