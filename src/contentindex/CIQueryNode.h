// Term query nodes: for one factor of a query, the terms of a content index a document must hold,
// as entries of up to four patterns each (QueryNode, the record the term lookup takes). A node is
// one heap block, built by the builders here and freed only by ContentIndexQueryNodeDispose; the
// term bytes begin with a tag (0x01 word or whole value, 0x02 number, 0x03 date, 0x04 localized
// number) and the field id as a base-128 varint.
#pragma once

#include <host/Tessel.h>

#include <cstddef>
#include <cstdint>

#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexTermLookup.h"

// Flag bits of strings and nodes beside the pattern bits of the term lookup.
constexpr uint32_t kQNRawPath = 0x8;       // string: taken whole as a file-system path
constexpr uint32_t kQNShortPrefix = 0x10;  // string: one or two characters and "*" become a
                                           // prefix-term lookup
constexpr uint32_t kQNNoWords = 0x80;      // node, pattern: word-based matching off
constexpr uint32_t kQNUnion = 0x400000;    // node: any entry suffices
constexpr uint32_t kQNNeedsPositions = uint32_t(kQNPositions) | uint32_t(kQNPositions2);

// Match-type bits handed to the term matchers and search contexts.
constexpr uint32_t kQNMatchCase = 0x1;
constexpr uint32_t kQNMatchDiacritic = 0x2;
constexpr uint32_t kQNMatchWord = 0x4;
constexpr uint32_t kQNMatchTerm = 0x8;

// Document-set flags of a node: exact matches, or every match checked again.
constexpr uint32_t kQNDocSetExact = 0;
constexpr uint32_t kQNDocSetCheckAll = 3;

constexpr int32_t kQNMaxPatterns = 4;
// Room for a whole value behind its prefix.
constexpr size_t kQNWholeValueArea = 1028;
// Longest query word: decomposed UTF-8 bytes without the NUL.
constexpr size_t kQNMaxQueryWord = 1042;

struct QueryNodeEntry {
    int32_t patternCount;  // 1 to 4: the entry matches when any pattern matches
    QueryNode patterns[kQNMaxPatterns];
};

struct ContentIndexQueryNode {
    int32_t entryCount;  // 0: matches nothing
    uint32_t matchFlags;
    uint32_t docSetFlags;  // copied into every leaf set made from the node
    QueryNodeEntry entries[];
};
typedef ContentIndexQueryNode *ContentIndexQueryNodeRef;

// A pattern's field as the signed id it stands for (-1: the term bytes carry the field).
inline int32_t qn_field(const QueryNode &q) { return static_cast<int32_t>(q.propertyId); }
inline bool qn_is_path(const QueryNode &q) { return (q.flags & kQNPathKindMask) != 0; }

// ---- Query terms ----

// The words of query as decomposed UTF-8 strings (each from strdup, in a malloc'd array: the
// caller frees both); NULL and *count 0 when there are none. options and reserved are not read.
char **ContentIndexCopyQueryTerms(TSStringRef query, uint32_t options, bool legacy,
                                  const void *reserved, uint32_t *count);

// ---- Nodes ----

// A word term: text alone for field < 2 (signed), else 0x01, the field varint and text.
char *copyQueryTerm(const char *text, uint32_t field);
// Never NULL; an empty node (entry count 0) when there is nothing to look up.
ContentIndexQueryNodeRef _CIQueryNodeForString(ContentIndexPtr index, TSStringRef string,
                                               uint32_t field, uint32_t flags,
                                               const char *const *excluded, uint32_t excludedCount,
                                               TSStringRef localeKey, bool legacyTokenizer);
// One entry per (field id, field number) pair; ids below 1 (signed) are left out, logged.
ContentIndexQueryNodeRef _CIQueryNodeForLocalizedFields(ContentIndexQueryNodeRef stringNode,
                                                        const uint32_t *fieldIds,
                                                        const int32_t *fieldNumbers,
                                                        uint32_t count);
ContentIndexQueryNodeRef ContentIndexQueryNodeForOidPath(ContentIndexPtr index, const uint64_t *ids,
                                                         uint32_t count, bool wholeSubtree);
void ContentIndexQueryNodeDispose(ContentIndexQueryNodeRef node);

// ---- Value terms (NULL, logged, for a field id below 1 as a signed value) ----

char *copyNumberTermFromNumber(TSTypeRef number, uint32_t field);
char *copyDateTermFromDate(TSTypeRef date, uint32_t field);
char *copyLocTermFromNumber(TSTypeRef number, uint32_t field);
char *copyMinimumTerm(bool isNumber, uint32_t field);
char *copyMaximumTerm(bool isNumber, uint32_t field);
// A number read from text (0x01 and a field varint first are skipped; one "*" behind the number
// is allowed); NULL when the text is not a number.
TSNumberRef copyTSNumberTermFromString(const char *text);
TSNumberRef copyTSNumberFloatTermFromString(const char *text);
// Fills patterns[0] (and patterns[1] for string bounds: date, then number) from the bounds;
// returns the number filled, 0 on failure with every term slot freed.
int FillQueryNodeRangePatternsCopy(QueryNode *patterns, TSTypeRef lower, TSTypeRef upper);
// Never NULL; entry count 0 for field 0 or bounds that give no pattern.
ContentIndexQueryNodeRef _CIQueryNodeForRange(ContentIndexPtr index, TSTypeRef lower,
                                              TSTypeRef upper, uint32_t field, bool lowerInclusive,
                                              bool upperInclusive);

// ---- Equality and hash (dictionary key callbacks) ----

bool ContentIndexQueryNodeEquals(ContentIndexQueryNodeRef a, ContentIndexQueryNodeRef b);
uint64_t ContentIndexQueryNodeHash(ContentIndexQueryNodeRef node);
uint32_t SuperFastHash(const char *bytes, int64_t length);
