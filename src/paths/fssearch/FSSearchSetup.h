// Catalog search set-up: the file-system leaves of a query tree become the criteria of a search
// (attribute list, two parameter records, options), answered by a catalog search where the
// volume has one and by the hybrid walk otherwise; returned records become attribute values.
// Only leaves joined to the root by AND nodes become criteria, and a negated leaf only alone: the
// search ANDs its criteria and negates all of them or none.
#pragma once

#include <host/Tessel.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "paths/fsi/fsi.h"
#include "query/QueryTree.h"

// Set in a leaf's node tag when the search expresses the leaf fully: the query engine need not
// evaluate it again.
constexpr uint8_t kQueryNodeFSExpressed = 32;

struct FSAttrRow;

// What a value handler makes of a returned record: an owned property value, or NULL.
typedef TSTypeRef (*FSAttrValueHandler)(const FSAttrRow *row, const attrlist *returned,
                                        const void *record);

enum : uint32_t {
    kFSAttrReevaluate = 0x1,  // the query engine evaluates the leaf again
    kFSAttrFilesOnly = 0x2,
    kFSAttrDirsOnly = 0x4,
};

// The two parameter records a set-up writes into.
struct FSSearchRecords;
// (records, or NULL to ask only whether the leaf can be set up; the leaf; its row; whether it is
// negated; whether the search then expresses it fully) -> whether it is set up.
typedef bool (*FSAttrSetupHandler)(const FSSearchRecords *records, query_node_t leaf,
                                   const FSAttrRow *row, bool negated, bool *fullyExpressed);

struct FSAttrRow {
    const char *name;
    uint32_t valueSize;        // bytes of the value in search parameters
    uint32_t valueType;        // object-store field type
    uint32_t bit;              // the Dirview flag of a flag-bit row
    attrlist returned;         // what the value is computed from
    attrlist search;           // what carries the criterion
    FSAttrSetupHandler setup;  // NULL: the default range set-up
    uint32_t flags;
    int dirviewField;
    FSAttrValueHandler value;  // NULL: none
};

// The map row of an attribute name, or NULL.
const FSAttrRow *getFSAttrInfoFromCString(const char *name);

// The search a tree asks for, before an iterator is made.
struct FSSearchParameters {
    attrlist searchAttrs{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
    std::vector<char> params1, params2;
    int searchOptions = 0;   // the caller's, plus what the leaves decided
    bool plainWalk = false;  // a single leaf that asks for no search
    uint32_t leavesUsed = 0;
    int decidedOptions = 0;  // search options the used leaves decided
    int decidedValues = 0;   // and what they decided for them
};

// Called for each leaf that becomes a criterion: (leaf, its row, negated).
using FSLeafBlock = std::function<void(query_node_t leaf, const FSAttrRow *row, bool negated)>;

// Selects the leaves of the tree that become criteria, in tree order, collecting their search
// attributes and decided options into result, and calls block for each.
void apply_fsi_leaf_call(FSSearchParameters *result, query_node_t tree, const FSLeafBlock &block);

// Fills out from the tree's file-system leaves and the caller's options; marks fully expressed
// leaves. 0, or an errno value.
int build_search_parameters(query_node_t tree, int searchOptions, FSSearchParameters *out);

FSI *setupSearchFS(const char *root, query_node_t tree, int searchOptions, Boolean noCatalogSearch,
                   Boolean noCatalogSearch2, attrlist returnAttrs, double timeLimit);

// ANDs the list with what the volume holding path gives: its native attributes (native) or all
// it can answer. When the volume does not answer, true only for EINVAL, with the list kept.
Boolean winnowAttrList(const char *volume, attrlist *list, Boolean native);
