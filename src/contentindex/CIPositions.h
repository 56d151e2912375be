// Phrase and proximity sets decided from word positions: the two-call position protocol of
// document-set iteration, the narrowing to documents that can still match, the constrained
// position reads and the decision (rarest term as the phrase anchor, proximity limits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "contentindex/CIDocSet.h"

// The limit of a proximity set that has none of its own: each later term within four positions.
constexpr uint32_t kCIProximityDefaultLimit = 5;

// One step of the protocol; the step's contract: adds to *found, kCIDocSetStepMore while more
// steps are needed, 0 when finished or after a caught fault.
int ContentIndexDocSet_PositionRead(ContentIndexDocSetIteratorRef iterator, bool negative,
                                    size_t *found);
// The interesting ids of a set over [low, high], from its children's.
void ContentIndexDocSetIteratorPreProcess1(ContentIndexDocSetRef set, int flag, uint32_t low,
                                           uint32_t high, uint32_t docLimit);
// Interesting ids for every inner set of the tree and for every phrase's constraints.
void ContentIndexDocSetIteratorPreProcess2(ContentIndexDocSetRef set, int flag, uint32_t low,
                                           uint32_t high, uint32_t docLimit);
// Reads positions of the documents that can still match, narrowing [*from, *to]; true while
// more remain to be read.
bool ContentIndexDocSetIteratorReadPositions(ContentIndexDocSetRef set, uint32_t *from,
                                             uint32_t *to, uint32_t limit);
// Decides every phrase and proximity set of the tree for documents 1 to docsUpTo and releases
// the position sets read for them.
void ContentIndexDocSetIteratorProcessPositions(ContentIndexDocSetRef set, uint32_t docsUpTo,
                                                uint32_t docLimit);

// Decides the phrase and proximity sets of the tree for the documents still in the update sets
// that the leaves were resolved against ([low, high]; in document-id mode only the open
// document's chain is read), then drops the leaves' update-set references and records.
void _CIDocSetIteratorProcessPositionsUpdates(ContentIndexDocSetRef docs, uint32_t low,
                                              uint32_t high, uint32_t docLimit, bool docIdMode);
