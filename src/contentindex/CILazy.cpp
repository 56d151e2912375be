// Lazy matching: the working arrays of one match live on the heap outside the guarded regions, so
// a caught fault or failed check can release everything made so far from them. The set lock is
// held only while the update sets are taken; the positions lock hold the bulk lookup hands out
// passes to the context, or is released at once when the match fails. Lock order: the index's
// set lock alone (never held across the rest); then the positions lock (from the lookup) before
// an update set's lock (taken by the resolver), as writers take them.
#include "contentindex/CILazy.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "contentindex/CIMatch.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexInternal.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "postings/PositionIterator.h"

namespace {

// Matches query nodes lazily against one index: a match sizes its arrays from the nodes, picks the
// update sets under the set lock, then builds document sets, looks up the dictionary and resolves
// the update sets inside two nested guarded regions. The outcome is settled after the guards:
// either the readers and the positions lock go into a context for the caller, or the sets, readers
// and lock are released. The by-document tests run this same match for a single node and then step
// its set, while the localized-field lookup goes straight to the resolver with a callback.
constexpr int kMatchFault = -2;

// Either argument may be null, so it serves the end of a match as well as a document set that
// holds just one of the two.
void release_updates(TermUpdateSetRef live, TermUpdateSetRef flushing) {
    if (live) TermUpdateSetRelease(live);
    if (flushing) TermUpdateSetRelease(flushing);
}

struct Match {
    // Entries with 1, 1 and 3 patterns give entries = 3 and slots = 5: one slot per entry comes
    // first, and the patterns beyond an entry's first are numbered from 3 on.
    uint32_t entries = 0, slots = 0;
    bool positions = false;
    std::vector<QueryNode> patterns;
    std::vector<OQueue_offset_t> queues;
    std::vector<OQueue_offset_t *> queueOf;
    std::vector<OQueue_offset_t *> positionQueues;
    std::vector<void *> leaves;
    std::vector<ContentIndexDocSetRef> sets;
    std::vector<bool> handed;  // the entry's queue now belongs to its iterator
    // The two readers and the lock are not released by the destructor: by then they have gone to
    // the context, or the failure path has released them.
    PayloadData *postings = nullptr;
    PayloadData *positionReader = nullptr;
    positionlock_t *lock = nullptr;
    bool redo = false;
    bool damaged = false;  // the dictionary lookup ended on a fault: its queues are partial

    ~Match() {
        // Position queues are heap blocks, so they are disposed of and freed; the payload queues
        // are elements of a vector and are disposed of only while not handed on.
        for (OQueue_offset_t *q : positionQueues)
            if (q) {
                oqdispose_offset_t(q);
                free(q);
            }
        for (uint32_t s = 0; s < entries; ++s)
            if (!handed[s]) oqdispose_offset_t(&queues[s]);
    }
};

// Step 7 for one entry slot with a position queue: the positions leaf's two queues.
void init_positions_leaf(Match &m, ContentIndexPtr index, uint32_t s, uint32_t docLimit,
                         uint64_t safePoint, const KICancelFlag *canceled) {
    OQueue_offset_t *pq = &m.queues[s];
    OQueue_offset_t *xq = m.positionQueues[s];
    const int64_t n = oqcount_offset_t(pq);
    OQueue_PositionOffset_t postings;
    OQueue_AnnotatedPositionOffset_t positions;
    oqinit_PositionOffset_t(&postings, n + 2);
    oqinit_AnnotatedPositionOffset_t(&positions, n + 2);
    // A canceled match skips the pairing but still builds the leaf, from two empty queues, so the
    // hand-over of ownership below is the same either way.
    if (!ki_canceled(canceled)) {
        // Both queues are read with one index k, so unequal counts would pair a posting list with
        // another list's positions or read past the shorter queue.
        KI_CHECK(__FILE__, oqcount_offset_t(pq) == oqcount_offset_t(xq),
                 "oqcount_offset_t(payloadQ) == oqcount_offset_t(positions[i])");
        for (int64_t k = 0; k < n; ++k) {
            const uint64_t at = xq->offsets[k];
            // A list with position offset 0 is dropped from both outputs, which keeps them
            // parallel: payloads 80, 96, 112 with positions 500, 0, 620 leave (80, 500) and (112,
            // 620).
            if (at == 0) continue;
            CIIndexSetRef docs =
                CIIndexSetCreateWithRange(nullptr, 0, docLimit, kCIIndexSetKindArray);
            KI_CHECK_ALLOC(__FILE__, docs, "docs", "");
            // Both records share one document index set: this one takes the creation reference and
            // the positions record takes the extra retain.
            oqpush_PositionOffset_t(&postings, {pq->offsets[k], docs});
            check_oqpush_AnnotatedPositionOffset_t(
                &positions,
                {at, static_cast<CIIndexSetRef>(const_cast<void *>(TSRetain(docs))), 0, 0, 0, 0});
        }
    }
    oqdispose_offset_t(pq);
    // Here the flag means that the queue is already disposed of, since the leaf gets the new
    // postings queue instead; it keeps the destructor from disposing of it twice.
    m.handed[s] = true;
    oqdispose_offset_t(xq);
    free(xq);
    // Cleared so that the destructor does not free the block again.
    m.positionQueues[s] = nullptr;
    const bool compact = index->flags & kIndexFlagCompact;
    (void)PayloadIteratorInitWithOQueue__Positions(
        static_cast<PayloadIterator__Positions *>(m.leaves[s]), &postings, docLimit, index->base,
        compact);
    auto *pi = static_cast<PositionIterator *>(calloc(1, sizeof(PositionIterator)));
    KI_CHECK_ALLOC(__FILE__, pi, "positionIterator", "");
    PositionIteratorInitWithOQueue(pi, &positions, docLimit, index->base);
    // The limit was read under the set lock when the match began, before the dictionary lookup.
    pi->limitOffset = safePoint;
    m.sets[s]->positionIterator = pi;
}

// Steps 6 to 8 inside the guarded regions.
void match_body(Match &m, ContentIndexPtr index, DirectoryOverlayView *overlay, int64_t count,
                ContentIndexQueryNodeRef *nodes, ContentIndexDocSetRef *docSets, uint64_t docId,
                bool docIdMode, TermUpdateSetRef live, TermUpdateSetRef flushing,
                uint64_t safePoint, const KICancelFlag *canceled) {
    // First patterns are numbered from 0 and additional ones from entries, so the slots below
    // entries are exactly those that own a queue.
    uint32_t nextSlot = 0, nextExtra = m.entries;
    for (int64_t i = 0; i < count; ++i)
        docSets[i] =
            CINMakeDocSet(index, nodes[i], &nextSlot, &nextExtra, m.leaves.data(),
                          m.patterns.data(), m.sets.data(), m.queueOf.data(), m.queues.data(),
                          m.positions ? m.positionQueues.data() : nullptr);
    // Each early return leaves the queues not yet handed on to the destructor; the caller asks the
    // cancel flag again to tell this from a finished match.
    if (ki_canceled(canceled)) return;
    _CIFindBulk(index, overlay, m.slots, m.patterns.data(), m.queueOf.data(),
                m.positions ? m.positionQueues.data() : nullptr, docIdMode, canceled, &m.postings,
                m.positions ? &m.positionReader : nullptr, &m.lock);
    // The lookup claims faults on the dictionary itself and leaves a partial result behind.
    if (index->trie.invalid.load(std::memory_order_acquire)) {
        // No leaf is given a queue after this, so the partial queues stay with the match and are
        // disposed of with it.
        m.damaged = true;
        return;
    }
    const uint32_t docLimit = index_payloadCount(index);
    const bool compact = index->flags & kIndexFlagCompact;
    for (uint32_t s = 0; s < m.entries; ++s) {
        if (m.positions && m.positionQueues[s]) {
            init_positions_leaf(m, index, s, docLimit, safePoint, canceled);
        } else {
            // Marked before the call, so a fault inside it cannot make the destructor dispose of a
            // queue the iterator has already taken.
            m.handed[s] = true;
            (void)PayloadIteratorInitWithOQueue(static_cast<PayloadIterator *>(m.leaves[s]),
                                                &m.queues[s], docLimit, index->base, compact);
        }
    }
    if (ki_canceled(canceled)) return;
    if (live) {
        // In document-id mode the resolver returns true without reporting anything when the live
        // set's last content document is not docId; with 0 it never asks for a redo.
        m.redo = termUpdateSetResolveQueryInfo(live, m.slots, m.patterns.data(), m.leaves.data(), 0,
                                               docIdMode ? docId : 0, nullptr);
        if (m.redo) return;
        for (uint32_t s = 0; s < m.entries; ++s)
            if (m.sets[s]->docIdSetType == PositionTerm) {
                // A position set outlives this match, so it takes its own reference; the match
                // gives up its own at the end.
                m.sets[s]->liveUpdates = TermUpdateSetRetain(live);
                m.sets[s]->releaseUpdates = release_updates;
            }
    }
    // The result is ignored because docId 0 is passed, for which the resolver returns false.
    // Document-id mode never gets here, as it has dropped the flushing set.
    if (flushing && !ki_canceled(canceled)) {
        (void)termUpdateSetResolveQueryInfo(flushing, m.slots, m.patterns.data(), m.leaves.data(),
                                            1, 0, nullptr);
        for (uint32_t s = 0; s < m.entries; ++s)
            if (m.sets[s]->docIdSetType == PositionTerm) {
                m.sets[s]->flushingUpdates = TermUpdateSetRetain(flushing);
                m.sets[s]->releaseUpdates = release_updates;
            }
    }
}

}  // namespace

// Neither set is retained here, so a caller that uses one after unlocking must retain it first.
void _CIGetTermUpdateSets(ContentIndexPtr index, TermUpdateSetRef *live,
                          TermUpdateSetRef *flushing) {
    *live = index->_deltaSet;
    *flushing = index->_oldSet;
}

// Returns a context only if the guarded body ran to its end, the dictionary was sound, nothing was
// canceled and no redo was asked for. On success the caller owns the context and one set per node;
// on failure every slot is null again. A redo calls this function once more with docId 0.
ContentIndexDocSetContextRef __CIMatchQueryNodesLazy(ContentIndexPtr index,
                                                     DirectoryOverlayView *overlay, int64_t count,
                                                     ContentIndexQueryNodeRef *nodes,
                                                     ContentIndexDocSetRef *docSets, uint64_t docId,
                                                     const KICancelFlag *canceled) {
    // Done before the arguments are checked, so the early returns below also leave null slots.
    for (int64_t i = 0; docSets && i < count; ++i) docSets[i] = nullptr;
    if (!index || !index->valid || count < 0 || (count > 0 && (!nodes || !docSets))) return nullptr;

    auto *m = new Match;
    for (int64_t i = 0; i < count; ++i) {
        const ContentIndexQueryNodeRef node = nodes[i];
        if (!node) {
            delete m;
            return nullptr;
        }
        if (node->matchFlags & kQNNeedsPositions) m->positions = true;
        for (int32_t e = 0; e < node->entryCount; ++e) {
            ++m->entries;
            const int32_t p = node->entries[e].patternCount;
            // The first pattern is covered by the entry's own slot, added after the loop; the cap
            // bounds the slots of an entry with more than kQNMaxPatterns patterns.
            if (p >= 2) m->slots += uint32_t(p < kQNMaxPatterns ? p : kQNMaxPatterns) - 1;
        }
    }
    m->slots += m->entries;
    // The arrays get their final size here and are not resized later, because pointers into them
    // are handed out by the steps that follow.
    m->patterns.assign(m->slots, QueryNode{});
    m->queues.assign(m->entries, OQueue_offset_t{});
    m->queueOf.assign(m->slots, nullptr);
    m->positionQueues.assign(m->slots, nullptr);
    m->leaves.assign(m->slots, nullptr);
    m->sets.assign(m->entries, nullptr);
    m->handed.assign(m->entries, true);  // until CINMakeDocSet made them

    TermUpdateSetRef live = nullptr, flushing = nullptr;
    bool docIdMode = false;
    _CISetLockRead(index);
    _CIGetTermUpdateSets(index, &live, &flushing);
    // Retained before the lock is dropped, since the index may replace its sets afterwards while
    // the match still reads them.
    if (live) TermUpdateSetRetain(live);
    // With docId 42, a last document of 50 means an ordinary match. A last document of 42 is
    // resolved alone; 41 also enters this mode, but the resolver then reports the mismatch and the
    // match is redone.
    if (docId && live && TermUpdateSetGetLastContentDocID(live) <= docId) {
        docIdMode = true;
        flushing = nullptr;
    } else if (flushing) {
        TermUpdateSetRetain(flushing);
    }
    // This and the safe point are read in the same lock hold as the sets, not after it.
    const uint32_t highestMerged = __atomic_load_n(&index->highestMerged, __ATOMIC_ACQUIRE);
    const uint64_t safePoint = payload_safe_point(&index->positions);
    _CISetLockUnlock(index);

    bool complete = false, canceledNow = false;
    // Asked again because the index may have been shut down since the first check; complete stays
    // false and the failure path runs.
    if (!index->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
    } else {
        const int rc = ci_guarded_index(index, [&]() -> int {
            return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kMatchFault, [&]() -> int {
                // Slots made from here on are the matcher's to release.
                for (uint32_t s = 0; s < m->entries; ++s) m->handed[s] = false;
                match_body(*m, index, overlay, count, nodes, docSets, docId, docIdMode, live,
                           flushing, safePoint, canceled);
                return 0;
            });
        });
        // The body itself returns 0 even for a damaged dictionary, so that case needs its own
        // flag; a non-zero rc means that a guard ended the body.
        if (rc == 0 && m->damaged) {
            kiLogError(LOG_CI, "term dictionary damaged: match refused");
        } else if (rc != 0) {
            kiLogInfo(LOG_CI, "Caught mach exception");
            // A queue CINMakeDocSet never initialised holds nothing to dispose of.
            for (uint32_t s = 0; s < m->entries; ++s)
                if (!m->sets[s]) m->handed[s] = true;
        } else {
            complete = true;
        }
        // A canceled body also returns 0 and counts as complete, so only this check keeps a
        // half-built result from the caller.
        canceledNow = ki_canceled(canceled);
    }
    const bool ok = complete && !canceledNow && !m->redo;
    if (!ok) {
        for (int64_t i = 0; i < count; ++i) {
            // The sets go first, then the readers, and the positions lock last.
            if (docSets[i]) ContentIndexDocSetDispose(docSets[i]);
            docSets[i] = nullptr;
        }
        if (m->postings) finalizePayloadData(m->postings);
        if (m->positionReader) finalizePayloadData(m->positionReader);
        if (m->lock) posreadunlock(m->lock);
        m->postings = m->positionReader = nullptr;
        m->lock = nullptr;
    }
    release_updates(live, flushing);
    // Worked out before the match is deleted, as the flag lives in it.
    const bool redo = complete && !canceledNow && m->redo;
    ContentIndexDocSetContextRef context = nullptr;
    if (ok)
        context =
            ContentIndexDocSetContextCreate(m->postings, m->positionReader, m->lock,
                                            index_payloadCount(index), highestMerged, docIdMode);
    delete m;
    // With docId 0 document-id mode stays off, so the second run cannot ask for a redo and the
    // recursion ends there.
    if (redo) return __CIMatchQueryNodesLazy(index, overlay, count, nodes, docSets, 0, canceled);
    return context;
}

ContentIndexDocSetContextRef _CIMatchQueryNodesLazy(ContentIndexPtr index,
                                                    DirectoryOverlayView *overlay, int64_t count,
                                                    ContentIndexQueryNodeRef *nodes,
                                                    ContentIndexDocSetRef *docSets,
                                                    const KICancelFlag *canceled) {
    return __CIMatchQueryNodesLazy(index, overlay, count, nodes, docSets, 0, canceled);
}

bool _CIMatchesNodeByDocId(ContentIndexPtr index, ContentIndexQueryNodeRef node, uint64_t docId) {
    if (!index || !node) return false;
    // Local and never set, so this match cannot be canceled.
    KICancelFlag never;
    ContentIndexDocSetRef set = nullptr;
    ContentIndexDocSetContextRef context =
        __CIMatchQueryNodesLazy(index, nullptr, 1, &node, &set, docId, &never);
    // The slot is null as well in this case, so there is no set to dispose of.
    if (!context) return false;
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(set, context);
    ContentIndexDocSetContextRelease(context);
    if (!it) {
        ContentIndexDocSetDispose(set);
        return false;
    }
    size_t found = 0;
    int r = ContentIndexDocSet_Step(it, &found);
    // Windows are evaluated from the top down: step on while the final part still lies above the
    // document and more remains.
    const uint32_t rel = uint32_t(docId - index->base);
    // With base 1000 and docId 1300, rel is 300: a window starting at 512 has not reached the
    // document, so stepping goes on until one starts at 300 or below, or nothing remains.
    while (it->resolveStart > rel && r == kCIDocSetStepMore)
        r = ContentIndexDocSet_Step(it, &found);
    const bool answer = ContentIndexDocSetContainsDocId(set, docId);
    ContentIndexDocSetIteratorDispose(it);
    ContentIndexDocSetDispose(set);
    return answer;
}

bool _CIContainsContentByDocId(ContentIndexPtr index, uint64_t docId, const char *text,
                               uint32_t flags, TSStringRef localeKey, bool legacyTokenizer) {
    if (!index || !text) return false;
    TSStringRef string = TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
    if (!string) return false;
    ContentIndexQueryNodeRef node =
        _CIQueryNodeForString(index, string, 0, flags, nullptr, 0, localeKey, legacyTokenizer);
    TSRelease(string);
    // Text that yields no entries counts as not contained, rather than as a match on nothing.
    const bool answer = node && node->entryCount > 0 && _CIMatchesNodeByDocId(index, node, docId);
    // The match has disposed of its document set by now, so nothing still refers to the node.
    ContentIndexQueryNodeDispose(node);
    return answer;
}

// Patterns of all entries are put in one flat array and resolved with a callback instead of
// leaves. A term that two patterns match is reported twice, so its numbers appear twice. If
// patterns exist but no term matches, the result is an empty buffer that the caller must still
// free, not null.
uint32_t *_CIMatchLocalizedFields(ContentIndexQueryNodeRef stringNode, TermUpdateSetRef set,
                                  uint32_t *count) {
    if (count) *count = 0;
    if (!stringNode || !set) return nullptr;
    std::vector<QueryNode> patterns;
    for (int32_t e = 0; e < stringNode->entryCount; ++e) {
        const QueryNodeEntry &entry = stringNode->entries[e];
        for (int32_t p = 0; p < entry.patternCount && p < kQNMaxPatterns; ++p)
            patterns.push_back(entry.patterns[p]);
    }
    if (patterns.empty()) return nullptr;
    struct Numbers {
        uint32_t *values;
        uint32_t count, capacity;
    } out{static_cast<uint32_t *>(malloc(64 * sizeof(uint32_t))), 0, 64};
    if (!out.values) return nullptr;
    const CIResolveCallback callback{
        [](void *c, uint32_t, const TermUpdate *head, const PostingBase *base) {
            auto *n = static_cast<Numbers *>(c);
            PostingBaseForEach(base, *head, [&](const TermUpdate &u) {
                // A localized-string set holds only plain postings; anything else is passed over.
                if (termUpdateIsUpdate(u)) {
                    kiLogError(LOG_CI, "update posting in a localized-string set");
                    return;
                }
                // The buffer doubles when full: the 65th number grows it from 64 to 128.
                if (n->count == n->capacity) {
                    auto *grown = static_cast<uint32_t *>(
                        realloc(n->values, size_t(n->capacity) * 2 * sizeof(uint32_t)));
                    KI_CHECK_ALLOC(__FILE__, grown, "fields", "");
                    n->values = grown;
                    n->capacity *= 2;
                }
                n->values[n->count++] = u.rel.docId;
            });
        },
        &out};
    (void)termUpdateSetResolveQueryInfo(set, uint32_t(patterns.size()), patterns.data(), nullptr, 0,
                                        0, &callback);
    if (count) *count = out.count;
    return out.values;
}
