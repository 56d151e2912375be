// Lazy matching of term query nodes against one current-format content index: every pattern is
// looked up once in the on-disk dictionary and in the live and flushing update sets, and each
// node becomes one lazy document set; postings are read only when the sets are iterated through
// the context returned. The caller disposes of the nodes only after the sets are done with.
#pragma once

#include <host/Tessel.h>

#include <cstdint>

#include "base/KICancel.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndex.h"
#include "postings/TermUpdateSet.h"

class DirectoryOverlayView;

// The index's live update set and the set being flushed (either may be NULL); the caller holds
// the set lock.
void _CIGetTermUpdateSets(ContentIndexPtr index, TermUpdateSetRef *live,
                          TermUpdateSetRef *flushing);

// docSets has one slot per node, each set to NULL first and then to the node's set (one reference
// for the caller). NULL when the index is shut down, the match was canceled, or a fault or failed
// check ended it; every slot is NULL then.
ContentIndexDocSetContextRef _CIMatchQueryNodesLazy(ContentIndexPtr index,
                                                    DirectoryOverlayView *overlay, int64_t count,
                                                    ContentIndexQueryNodeRef *nodes,
                                                    ContentIndexDocSetRef *docSets,
                                                    const KICancelFlag *canceled);
// docId (absolute, 0: none) names the one document the caller is about to test: when it is the
// live set's last content document only the live set is resolved (document-id mode), and the match
// is redone without it when the live set turns out to hold a newer one.
ContentIndexDocSetContextRef __CIMatchQueryNodesLazy(ContentIndexPtr index,
                                                     DirectoryOverlayView *overlay, int64_t count,
                                                     ContentIndexQueryNodeRef *nodes,
                                                     ContentIndexDocSetRef *docSets, uint64_t docId,
                                                     const KICancelFlag *canceled);
// Whether document docId (absolute) matches node; false whenever the match cannot be made.
bool _CIMatchesNodeByDocId(ContentIndexPtr index, ContentIndexQueryNodeRef node, uint64_t docId);
// Whether the document's content (field 0) holds the words of text.
bool _CIContainsContentByDocId(ContentIndexPtr index, uint64_t docId, const char *text,
                               uint32_t flags, TSStringRef localeKey, bool legacyTokenizer);
// The numbers of every posting of every term of set that the string node's patterns match
// (malloc'd, duplicates kept, in the order found; *count of them); NULL and 0 without a set.
uint32_t *_CIMatchLocalizedFields(ContentIndexQueryNodeRef stringNode, TermUpdateSetRef set,
                                  uint32_t *count);
