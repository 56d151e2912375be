// The two walks that answer one content index's share of a query: the first turns every leaf the
// content index can answer into a term query node (in walk order), the second takes the document
// sets made from those nodes back in the same order and combines them by the tree's AND, OR and
// negations. Leaves the content index cannot answer pass every document and set the post-check
// flag, so the object store evaluates the whole query on the candidates. Both walks must run over
// the same tree: the first may turn leaves on fields the store has never seen into constants.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>
#include <functional>

#include "contentindex/CIDocSet.h"
#include "contentindex/ContentIndexCommon.h"
#include "query/QueryTree.h"

// Piece flag: the leaf made a second, localized-fields node; its set is the union of two.
constexpr uint32_t kQPLocalizedNodes = 0x400000;

// Content-index match flags of a string node.
enum : uint32_t {
    kKIMatchCase = 0x1,           // 'c'
    kKIMatchDiacritic = 0x2,      // 'd'
    kKIMatchBackupPath = 0x8,     // a backup-snapshot path field
    kKIMatchWord = 0x10,          // 'w'
    kKIMatchNumberList = 0x1000,  // text with 'n'
    kKIMatchRegex = 0x2000,       // 'r'
};

// Index flag that keeps content-type separators and vendor words searchable.
constexpr uint32_t kKIFlagNoIgnoredWords = 0x40;

// The match flags of a piece's string node.
uint32_t ki_preiterate_match_flags(const query_piece *qp);

// (query string of the leaf, its document set, the piece's flags) for every text and path leaf.
using KITermCallback =
    std::function<void(const char *query, ContentIndexDocSetRef set, uint32_t flags)>;

// Appends the nodes of tree's leaves to nodes (malloc'd; reallocated, capacity doubled, whenever
// count + 1 reaches the capacity) and returns the array, possibly moved. postCheck is set when a
// leaf is left to the object store.
ContentIndexQueryNodeRef *preIterateQueryForIndex(KIRef index, ContentIndexRef ci,
                                                  query_node_t tree,
                                                  ContentIndexQueryNodeRef *nodes, bool *postCheck,
                                                  int64_t *count, int64_t *capacity,
                                                  KIUserCtxRef user);

// The candidates of ci: never NULL, optimised, one reference for the caller. sets holds the
// document sets of the nodes in order; *setIndex moves past the ones taken. A set taken from the
// list keeps the list's reference (the list's owner releases them).
ContentIndexDocSetRef evaluateFuzzyQueryForIndex(KIRef index, ContentIndexRef ci, query_node_t tree,
                                                 const KITermCallback &termCallback,
                                                 ContentIndexDocSetRef *sets, int64_t *setIndex,
                                                 bool *postCheck);

// Where the localized step meets the store's localized strings: the (field id, string id) pairs
// of the localized strings that match the leaf in the user's languages, for the string node; the
// arrays are malloc'd (the caller frees both). The default asks the index's localized-terms set
// and compares each stored string found with the leaf.
using KILocalizedFieldsMatcher = uint32_t (*)(KIRef index, ContentIndexRef ci,
                                              ContentIndexQueryNodeRef stringNode,
                                              const query_piece *qp, KIUserCtxRef user,
                                              uint32_t **fieldIds, int32_t **stringIds);
// Installs matcher (NULL: the default); returns the one it replaced.
KILocalizedFieldsMatcher ki_set_localized_fields_matcher(KILocalizedFieldsMatcher matcher);

// Releases the document sets the fuzzy evaluation left in the leaves' matcher words (the run that
// evaluated the tree calls it before it frees the tree or evaluates it for another index).
void ki_preiterate_release_matcher_sets(query_node_t tree);
