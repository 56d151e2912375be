// Lazy document sets of one content index: leaves for the terms a query node matched, inner nodes
// for union, intersection, negation, exception, phrase and proximity. Nothing is computed when a
// set is built; the iterator reads the postings of every leaf together, evaluates the trees window
// by window from the top document id down, and the resolve steps hand out object ids of the
// members that are final. A set does not retain its content index and must not outlive it; a set
// tree is built, iterated and disposed by one query run at a time (only the counts are atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/indexset/CIIndexSet.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndex.h"
#include "postings/PayloadIterator.h"
#include "postings/PositionIterator.h"

constexpr uint32_t kCIDocSetMagic = 0xC001C001;

enum CIDocSetType : uint32_t {
    Empty = 0,
    All = 1,
    Mute = 2,
    Term = 3,
    Union = 4,
    Intersection = 5,
    Not = 6,
    Except = 7,
    PositionTerm = 8,
    Phrase = 9,
    Proximity = 10,
};

// Document-set flags: the check state of the members.
enum : uint32_t { kDocSetExact = 0, kDocSetSomeChecked = 1, kDocSetAllChecked = 3 };

struct _ContentIndexDocSet;
typedef _ContentIndexDocSet *ContentIndexDocSetRef;
typedef void (*CIReleaseUpdatesFunction)(TermUpdateSetRef live, TermUpdateSetRef flushing);

struct _ContentIndexDocSet {
    std::atomic<int32_t> refCount;
    uint32_t magic;
    uint8_t negative;       // a negated query clause: evaluated with inverted polarity
    ContentIndexPtr ref;    // not retained
    uint32_t docIdSetType;  // CIDocSetType
    uint32_t flags;

    // Leaf part (Term, PositionTerm).
    void *leaf;  // PayloadIterator (Term) or PayloadIterator__Positions (PositionTerm)
    PositionIterator *positionIterator;
    TermUpdateSetRef liveUpdates;
    TermUpdateSetRef flushingUpdates;
    CIReleaseUpdatesFunction releaseUpdates;

    // Children part (every other kind but Empty).
    uint8_t childrenBorrowed;  // a constraint copy shares its children
    struct {
        ContentIndexDocSetRef *docSets;
        uint32_t count;
        uint32_t constraint_count;
    } children;
    CIIndexSetRef result;       // members found so far, ids 0 to the document count
    CIIndexSetRef check;        // members to re-check (flags 1)
    CIIndexSetRef interesting;  // documents that can still match (phrase protocol)
    BulkPositionIteratorRef positionReader;
    ContentIndexDocSetRef *constraints;  // kCIDocSetNoConstraints once optimised twice
    uint32_t proximityCount;
    uint32_t *proximities;
};

// The constraints word of a phrase optimised twice: it takes none any more.
#define kCIDocSetNoConstraints (reinterpret_cast<ContentIndexDocSetRef *>(~uintptr_t(0)))

// ---- Construction (each returns one reference the caller owns) ----

ContentIndexDocSetRef ContentIndexDocSetCreateEmpty(ContentIndexPtr ref);
ContentIndexDocSetRef ContentIndexDocSetCreateAll(ContentIndexPtr ref);
ContentIndexDocSetRef ContentIndexDocSetCreateSkip(ContentIndexPtr ref);
ContentIndexDocSetRef ContentIndexDocSetCreateNegatedSkip(ContentIndexPtr ref);
// A new zero-filled set of a kind, with its leaf storage for Term and PositionTerm.
ContentIndexDocSetRef _ContentIndexDocSetCreate(ContentIndexPtr ref, uint32_t type, uint32_t flags);
// The set of one term query node; the slot arrays are the matcher's (one per pattern slot).
ContentIndexDocSetRef CINMakeDocSet(ContentIndexPtr ref, ContentIndexQueryNodeRef node,
                                    uint32_t *nextSlot, uint32_t *nextExtraSlot, void **leafRecords,
                                    QueryNode *patterns, ContentIndexDocSetRef *docSets,
                                    OQueue_offset_t **queueOf, OQueue_offset_t *queues,
                                    OQueue_offset_t **positionQueues);
// The combinators retain what they keep; the caller still releases its own references.
ContentIndexDocSetRef ContentIndexDocSetUnionLazy(uint32_t count, ContentIndexDocSetRef *sets);
ContentIndexDocSetRef ContentIndexDocSetIntersectionLazy(uint32_t count,
                                                         ContentIndexDocSetRef *sets);
ContentIndexDocSetRef ContentIndexDocSetExceptLazy(ContentIndexDocSetRef a,
                                                   ContentIndexDocSetRef b);
ContentIndexDocSetRef ContentIndexDocSetNotLazy(ContentIndexDocSetRef set);

// ---- Other operations ----

ContentIndexDocSetRef ContentIndexDocSetRetain(ContentIndexDocSetRef set);
void ContentIndexDocSetDispose(ContentIndexDocSetRef set);
bool ContentIndexDocSetIsEmpty(ContentIndexDocSetRef set);
bool ContentIndexDocSetIsAll(ContentIndexDocSetRef set);
void ContentIndexDocSetSetNegative(ContentIndexDocSetRef set);
bool ContentIndexDocSetSetProximities(ContentIndexDocSetRef set, uint32_t count,
                                      const uint32_t *limits);
void ContentIndexDocSetCopyUpdates(ContentIndexDocSetRef target, ContentIndexDocSetRef source);
bool ContentIndexDocSetContainsDocId(ContentIndexDocSetRef set, uint64_t docId);
CIIndexSetRef ContentIndexDocSetGrabConstrainingVector(ContentIndexDocSetRef set);
void ContentIndexOptimizeDocSet(ContentIndexDocSetRef root);
CIIndexSetRef NormalResolvedDocSet(TSAllocatorRef allocator, uint32_t n);
CIIndexSetRef CheckResolvedDocSet(TSAllocatorRef allocator, uint32_t n);
CIIndexSetRef NormalInterestingDocSet(TSAllocatorRef allocator, uint32_t n);
CIIndexSetRef PhraseResolvedDocSet(TSAllocatorRef allocator, uint32_t low, uint32_t high,
                                   uint32_t form);

// The evaluated ids of a set: a leaf's hits, the result of an inner node, none for kinds 0 to 2.
CIIndexSetRef ContentIndexDocSetVector(ContentIndexDocSetRef set);
// The check ids: a Term leaf's checks, the check set of kinds 4 to 7, none otherwise.
CIIndexSetRef ContentIndexDocSetCheckVector(ContentIndexDocSetRef set);
// The pending-change holder of a Term leaf, NULL otherwise.
PayloadIterator__Changes *ContentIndexDocSetChanges(ContentIndexDocSetRef set);
// A kind outside 0 to 10: the failed check "Expected valid doc set type. Got %d".
void ContentIndexDocSetCheckType(ContentIndexDocSetRef set);

// ---- Iteration ----

struct _ContentIndexDocSetContext {
    std::atomic<int32_t> refCount;
    PayloadData *postings;         // reader copy, owned; NULL: nothing can be iterated
    PayloadData *positions;        // reader copy, owned, may be NULL
    positionlock_t *positionLock;  // held for reading until released (then NULL)
    uint32_t highestMerged;
    uint32_t docLimit;
    int32_t docIdMode;
};
typedef _ContentIndexDocSetContext *ContentIndexDocSetContextRef;

struct _ContentIndexDocSetIterator {
    ContentIndexDocSetContextRef context;
    BulkPayloadIteratorRef bulk;
    uint32_t highestMerged;
    uint32_t docLimit;
    uint32_t windowLow, windowHigh;
    uint32_t resolveEnd;    // one above the highest id not yet resolved
    uint32_t resolveStart;  // the lowest id whose evaluation is final
    uint8_t started;
    uint8_t positionsDone;
    uint8_t allDocs;
    int64_t setCount;
    ContentIndexDocSetRef docSets[];
};
typedef _ContentIndexDocSetIterator *ContentIndexDocSetIteratorRef;

// The step's answer while windows remain (a constant of the library's own).
constexpr int kCIDocSetStepMore = 35;

// Takes over the readers and the lock hold.
ContentIndexDocSetContextRef ContentIndexDocSetContextCreate(
    PayloadData *postings, PayloadData *positions, positionlock_t *positionLock, uint32_t docLimit,
    uint32_t highestMerged, int32_t docIdMode);
ContentIndexDocSetContextRef ContentIndexDocSetContextRetain(ContentIndexDocSetContextRef context);
void ContentIndexDocSetContextRelease(ContentIndexDocSetContextRef context);
// Releases the positions lock if still held.
void ContentIndexDocSetContextReleasePositionLock(ContentIndexDocSetContextRef context);

ContentIndexDocSetIteratorRef ContentIndexDocSetsCreateIterator(ContentIndexDocSetRef *sets,
                                                                int64_t count,
                                                                ContentIndexDocSetContextRef ctx);
ContentIndexDocSetIteratorRef ContentIndexDocSetCreateIterator(ContentIndexDocSetRef set,
                                                               ContentIndexDocSetContextRef ctx);
// kCIDocSetStepMore while windows remain; 0 when finished, for NULL, or after a caught fault.
int ContentIndexDocSet_Step(ContentIndexDocSetIteratorRef iterator, size_t *found);
void ContentIndexDocSetIteratorDispose(ContentIndexDocSetIteratorRef iterator);
bool ContentIndexDocSetContainsPhrase(ContentIndexDocSetRef set);

// The position protocol that evaluates trees holding phrase, proximity or position leaves; the
// step hands such an iterator to it. Without one installed such a step finds nothing and ends.
typedef int (*CIPositionProtocolFunction)(ContentIndexDocSetIteratorRef iterator, bool negative,
                                          size_t *found);
void ContentIndexDocSetSetPositionProtocol(CIPositionProtocolFunction protocol);

// Window pieces the position protocol shares with the step: pending update hits merged for a
// pulse (the window's new top) or down to low (the highest id merged), and the evaluation of one
// window; empty is a set without members whose window spans every document.
uint32_t ContentIndexDocSetSquashUpdatesForPulse(ContentIndexDocSetRef set, uint32_t low,
                                                 uint32_t high);
uint32_t ContentIndexDocSetSquashUpdate(ContentIndexDocSetRef set, uint32_t low);
void ContentIndexDocSetProcessWindow(ContentIndexDocSetRef set, bool squash, uint32_t low,
                                     uint32_t high, bool polarity, uint32_t docLimit,
                                     CIIndexSetRef empty);

// ---- Resolving ----

// Resolve flags.
enum : uint32_t {
    kCIResolveSkipSpecial = 0x1,
    kCIResolveSkipFlagged = 0x2,
    kCIResolveNegated = 0x4,
    kCIResolveKeepMasked = 0x8,
    kCIResolveKeepFlaggedGroup2 = 0x10,
    kCIResolveKeepFlaggedGroup6 = 0x20,
};

int ContentIndexDocSetResolveOIDs_Step(ContentIndexDocSetIteratorRef iterator, uint64_t *oids,
                                       uint64_t *docIds, uint8_t *checks, size_t capacity,
                                       size_t *count, bool *anyCheck, uint32_t flags);
// Returns 1 when it stopped early for group variety.
int ContentIndexDocSetResolveOIDsAndGroups_Step(ContentIndexDocSetIteratorRef iterator,
                                                uint64_t *oids, uint64_t *docIds, uint8_t *checks,
                                                char *groups, char **memberships,
                                                const int64_t *groupMasks, size_t capacity,
                                                size_t *count, bool *anyCheck, uint32_t flags,
                                                size_t minGroups, size_t earlyLimit);
