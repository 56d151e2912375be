// The position protocol of document-set trees holding phrases or proximity sets: the first call
// answers the update-set window, the second reads every posting, narrows each phrase to the
// documents that hold all its terms inside its constraints, reads positions only for those and
// decides them. Position sets live from the read to the decision; the decision releases them all.
#include "contentindex/CIPositions.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

constexpr int kPositionFault = -1;

bool is_inner(uint32_t kind) { return kind >= Union && kind <= Except; }
bool is_phrase(uint32_t kind) { return kind == Phrase || kind == Proximity; }

// The vector a parent reads while narrowing: a leaf's hits, an inner set's interesting ids.
CIIndexSetRef interesting_vector(ContentIndexDocSetRef set) {
    if (!set) return nullptr;
    const uint32_t kind = set->docIdSetType;
    if (kind == Term || kind == PositionTerm) return ContentIndexDocSetVector(set);
    if (is_inner(kind) || is_phrase(kind)) return set->interesting;
    return nullptr;
}

// Empties [low, high] of set.
void clear_range(CIIndexSetRef set, uint32_t low, uint32_t high) {
    CIIndexSetRef none = CIIndexSetCreateWithRange(nullptr, low, high, kCIIndexSetKindArray);
    KI_CHECK_ALLOC(__FILE__, none, "none", "");
    CIIndexSetIntersectRanges(set, none, low, high);
    TSRelease(none);
}

uint32_t count_of(CIIndexSetRef s) {
    return s->_count == kCIIndexSetBitmap ? 0xFFFFFFFFu : s->_count;
}

// Whether set holds p, with a window check first (positions may lie outside a set's window).
bool holds(CIIndexSetRef set, uint32_t p) {
    return set && p >= set->_start && p <= set->_end && CIIndexSetHasIndex(set, p);
}

bool phrase_matches(const std::vector<CIIndexSetRef> &sets) {
    struct Pair {
        CIIndexSetRef set;
        uint32_t child;
    };
    std::vector<Pair> pairs;
    for (uint32_t c = 0; c < sets.size(); ++c) pairs.push_back({sets[c], c});
    // Rarest term first: its positions are the fewest candidates to try.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        return count_of(a.set) < count_of(b.set);
    });
    const Pair anchor = pairs[0];
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(anchor.set, &e, 0, 0x7FFFFFFF);
    kiLogDebug(LOG_CI, "Enumerator for range: %d %d", int(e.low), int(e.high));
    bool found = false;
    for (uint32_t p; !found && (p = CIIndexSetEnumeratorNext(&e)) != 0;) {
        found = true;
        for (size_t k = 1; k < pairs.size() && found; ++k)
            found = holds(pairs[k].set, p + (pairs[k].child - anchor.child));
    }
    CIIndexSetEnumeratorDispose(&e);
    return found;
}

bool proximity_matches(ContentIndexDocSetRef set, const std::vector<CIIndexSetRef> &sets) {
    const uint32_t defaultLimit =
        set->proximityCount ? set->proximities[set->proximityCount - 1] : kCIProximityDefaultLimit;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(sets[0], &e, 0, 0x7FFFFFFF);
    bool found = false;
    for (uint32_t p; !found && (p = CIIndexSetEnumeratorNext(&e)) != 0;) {
        uint32_t q = p;
        found = true;
        for (uint32_t j = 1; j < sets.size() && found; ++j) {
            const uint32_t w = j <= set->proximityCount ? set->proximities[j - 1] : defaultLimit;
            found = false;
            for (uint32_t k = 1; w >= 2 && k <= w - 1 && !found; ++k)
                if (holds(sets[j], q - k)) {
                    q -= k;
                    found = true;
                }
        }
    }
    CIIndexSetEnumeratorDispose(&e);
    return found;
}

void add_count(ContentIndexDocSetIteratorRef it, bool negative, size_t *found) {
    int64_t c = 0;
    if (CIIndexSetRef v = ContentIndexDocSetVector(it->docSets[0]))
        if (it->resolveEnd > it->resolveStart)
            c = CIIndexSetCountItemsInRange(v, it->resolveStart, it->resolveEnd - 1);
    kiLogInfo(LOG_CI, "OID Range %d to %d", int(it->resolveStart), int(it->resolveEnd) - 1);
    if (negative) {
        const int64_t range = int64_t(it->resolveEnd) - int64_t(it->resolveStart);
        c = range - c > 0 ? range - c : 0;
    }
    kiLogInfo(LOG_CI, "Found: %ld", long(c));
    *found += size_t(c);
}

bool positions_failed(ContentIndexDocSetRef set) {
    for (uint32_t c = 0; c < set->children.count; ++c) {
        ContentIndexDocSetRef child = set->children.docSets[c];
        if (child->positionIterator && child->positionIterator->failed) return true;
    }
    return set->positionReader && set->positionReader->shared.file.failed;
}

int position_read_body(ContentIndexDocSetIteratorRef it, bool negative, size_t *found,
                       CIIndexSetRef empty) {
    const uint32_t from = it->highestMerged + 1, to = it->docLimit;
    const uint32_t docLimit = it->docLimit;
    if (!it->started) {
        for (int64_t i = 0; i < it->setCount; ++i) {
            ContentIndexDocSetRef set = it->docSets[i];
            ContentIndexDocSetIteratorPreProcess1(set, 1, from, to, docLimit);
            ContentIndexDocSetIteratorPreProcess2(set, 1, from, to, docLimit);
            ContentIndexDocSetProcessWindow(set, true, from, to, negative, docLimit, empty);
        }
        kiLogInfo(LOG_CI, "Updates from %d to %d", int(from), int(to));
        ContentIndexDocSetContextReleasePositionLock(it->context);
        it->started = 1;
        it->windowLow = from;
        it->windowHigh = to;
        it->resolveEnd = to + 1;
        it->resolveStart = from;
        uint32_t low = 0, high = 0;
        (void)BulkPayloadIterator_Step(it->bulk, &low, &high);
        if (it->bulk->fileState.failed) return kPositionFault;
        for (int64_t i = 0; i < it->setCount; ++i) {
            ContentIndexDocSetRef set = it->docSets[i];
            it->windowHigh =
                ContentIndexDocSetSquashUpdatesForPulse(set, it->windowLow, it->windowHigh);
            ContentIndexDocSetProcessWindow(set, false, it->windowLow, it->windowHigh, negative,
                                            docLimit, empty);
        }
        kiLogDebug(LOG_CI, "1 Disk from %d to %d", int(it->windowLow), int(it->windowHigh));
        return kCIDocSetStepMore;
    }
    it->positionsDone = 1;
    const uint32_t merged = it->highestMerged;
    for (int64_t i = 0; i < it->setCount; ++i)
        (void)ContentIndexDocSetSquashUpdatesForPulse(it->docSets[i], 1, merged);
    for (;;) {
        uint32_t low = 0, high = 0;
        const bool more = BulkPayloadIterator_Step(it->bulk, &low, &high);
        if (it->bulk->fileState.failed) return kPositionFault;
        if (!more) break;
    }
    it->resolveStart = 1;
    for (int64_t i = 0; i < it->setCount; ++i) {
        ContentIndexDocSetRef set = it->docSets[i];
        (void)ContentIndexDocSetSquashUpdate(set, 0);
        ContentIndexDocSetIteratorPreProcess1(set, 0, 1, merged, docLimit);
        ContentIndexDocSetIteratorPreProcess2(set, 0, 1, merged, docLimit);
        uint32_t rf = 1, rt = merged;
        while (ContentIndexDocSetIteratorReadPositions(set, &rf, &rt, merged)) {
            rt = rf;
            rf = 1;
        }
        ContentIndexDocSetIteratorProcessPositions(set, merged, docLimit);
        ContentIndexDocSetProcessWindow(set, false, 1, merged, negative, docLimit, empty);
    }
    add_count(it, negative, found);
    it->windowHigh = docLimit;
    it->windowLow = 1;
    return 0;
}

}  // namespace

void ContentIndexDocSetIteratorPreProcess1(ContentIndexDocSetRef set, int flag, uint32_t low,
                                           uint32_t high, uint32_t docLimit) {
    if (!set || high < low) return;
    const uint32_t kind = set->docIdSetType;
    if (!is_inner(kind) && !is_phrase(kind)) return;
    if (!set->interesting) set->interesting = NormalInterestingDocSet(nullptr, docLimit);
    const uint32_t n = set->children.count;
    ContentIndexDocSetRef *c = set->children.docSets;
    if (!set->childrenBorrowed)
        for (uint32_t i = 0; i < n; ++i)
            ContentIndexDocSetIteratorPreProcess1(c[i], flag, low, high, docLimit);
    CIIndexSetRef r = set->interesting;
    clear_range(r, low, high);
    CIIndexSetRef first = n ? interesting_vector(c[0]) : nullptr;
    switch (kind) {
        case Union:
            for (uint32_t i = 0; i < n; ++i)
                if (CIIndexSetRef v = interesting_vector(c[i])) CIIndexSetAddRange(r, v, low, high);
            break;
        case Intersection:
        case Phrase:
        case Proximity:
            if (first) CIIndexSetAddRange(r, first, low, high);
            for (uint32_t i = 1; i < n; ++i) {
                CIIndexSetRef v = interesting_vector(c[i]);
                if (v)
                    CIIndexSetIntersectRanges(r, v, low, high);
                else
                    clear_range(r, low, high);
            }
            break;
        case Not:
            if (first) CIIndexSetAddRange(r, first, low, high);
            CIIndexSetInvertRange(r, low, high);
            break;
        case Except:
            if (!first) break;
            CIIndexSetAddRange(r, first, low, high);
            for (uint32_t i = 1; i < n; ++i)
                if (CIIndexSetRef v = interesting_vector(c[i]))
                    CIIndexSetRemoveRange(r, v, low, high);
            break;
        default:
            break;
    }
}

void ContentIndexDocSetIteratorPreProcess2(ContentIndexDocSetRef set, int flag, uint32_t low,
                                           uint32_t high, uint32_t docLimit) {
    if (!set || high < low) return;
    const uint32_t kind = set->docIdSetType;
    if (!is_inner(kind) && !is_phrase(kind)) return;
    (void)flag;
    if (!set->interesting) set->interesting = NormalInterestingDocSet(nullptr, docLimit);
    if (!set->childrenBorrowed)
        for (uint32_t i = 0; i < set->children.count; ++i)
            ContentIndexDocSetIteratorPreProcess2(set->children.docSets[i], flag, low, high,
                                                  docLimit);
    if (!is_phrase(kind) || !set->constraints || set->constraints == kCIDocSetNoConstraints) return;
    for (uint32_t i = 0; i < set->children.constraint_count; ++i) {
        ContentIndexDocSetIteratorPreProcess1(set->constraints[i], 1, low, high, docLimit);
        ContentIndexDocSetIteratorPreProcess2(set->constraints[i], 1, low, high, docLimit);
    }
}

bool ContentIndexDocSetIteratorReadPositions(ContentIndexDocSetRef set, uint32_t *from,
                                             uint32_t *to, uint32_t limit) {
    uint32_t f = *from, t = std::max(*to, *from);
    kiLogDebug(LOG_CI, "from %d to %d, with old end at %d", int(f), int(t), int(limit));
    bool more = false;
    const uint32_t kind = set->docIdSetType;
    if (kind <= Term) return false;
    if (is_inner(kind)) {
        for (uint32_t i = 0; i < set->children.count; ++i) {
            ContentIndexDocSetRef child = set->children.docSets[i];
            KI_CHECK(__FILE__, child != set, "docs->children.docSets[childNum]!=docs");
            uint32_t cf = *from, ct = *to;
            if (ContentIndexDocSetIteratorReadPositions(child, &cf, &ct, limit)) more = true;
            f = std::max(f, cf);
            t = std::min(t, ct);
        }
    } else if (is_phrase(kind)) {
        if (f > t || !set->interesting) return false;
        if (set->constraints && set->constraints != kCIDocSetNoConstraints)
            for (uint32_t i = 0; i < set->children.constraint_count; ++i) {
                CIIndexSetRef v = interesting_vector(set->constraints[i]);
                if (v)
                    CIIndexSetIntersectRanges(set->interesting, v, f, t);
                else
                    clear_range(set->interesting, f, t);
            }
        if (!set->positionReader) return false;
        more = BulkPositionIterator_Step(set->positionReader, &f, t, limit, set->interesting);
        kiLogDebug(LOG_CI, "actually from %d to %d", int(f), int(t));
    } else {
        ContentIndexDocSetCheckType(set);
        return false;  // a positions leaf has nothing to read by itself
    }
    *from = f;
    *to = t;
    return more;
}

void ContentIndexDocSetIteratorProcessPositions(ContentIndexDocSetRef set, uint32_t docsUpTo,
                                                uint32_t docLimit) {
    if (!set) return;
    kiLogDebug(LOG_CI, "from %d to %d", 1, int(docsUpTo));
    const uint32_t kind = set->docIdSetType;
    const uint32_t nc = set->children.count;
    if (is_inner(kind)) {
        for (uint32_t i = 0; i < nc; ++i)
            ContentIndexDocSetIteratorProcessPositions(set->children.docSets[i], docsUpTo,
                                                       docLimit);
        return;
    }
    if (!is_phrase(kind)) return;
    if (!set->result) {
        set->result = PhraseResolvedDocSet(nullptr, 0, docLimit, kCIIndexSetKindBitmap);
        KI_CHECK_ALLOC(__FILE__, set->result, "result", "");
    }
    if (docsUpTo == 0 || !set->interesting || nc == 0) return;
    // Damaged position records: nothing read for this set is to be trusted.
    const bool failed = positions_failed(set);
    kiLogDebug(LOG_CI, "Read range: %d %d", 1, int(docsUpTo));
    const uint32_t n = CIIndexSetCountItemsInRange(set->interesting, 1, docsUpTo);
    kiLogDebug(LOG_CI, "%d items", int(n));
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(set->interesting, &e, 1, docsUpTo);
    std::vector<CIIndexSetRef> sets(nc);
    uint32_t i = 0;
    for (uint32_t d; i < n && (d = CIIndexSetEnumeratorNext(&e)) != 0; ++i) {
        PositionIterator *first = set->children.docSets[0]->positionIterator;
        if (!first || !PositionIteratorCandidate(first, i)) {
            kiLogDebug(LOG_CI, "!!! No: %d (size %d)", int(d),
                       first ? int(first->candidateCapacity) : 0);
            continue;
        }
        bool stop = false, missing = false;
        for (uint32_t c = 0; c < nc; ++c) {
            PositionIterator *pi = set->children.docSets[c]->positionIterator;
            if (!pi || i >= pi->candidateCapacity) {
                stop = true;
                break;
            }
            sets[c] = pi->candidates[i];
            if (!sets[c]) missing = true;
        }
        if (stop) break;
        if (missing || failed) continue;
        const bool match = kind == Phrase ? phrase_matches(sets) : proximity_matches(set, sets);
        if (match) {
            CIIndexSetAddIndex(set->result, d);
            kiLogDebug(LOG_CI, "Yes: %d", int(d));
        } else {
            kiLogDebug(LOG_CI, "No: %d", int(d));
        }
    }
    CIIndexSetEnumeratorDispose(&e);
    for (uint32_t c = 0; c < nc; ++c) {
        PositionIterator *pi = set->children.docSets[c]->positionIterator;
        if (!pi) continue;
        const uint32_t count = pi->candidateCapacity;
        for (uint32_t j = 0; j < n && j < count; ++j) {
            if (pi->candidates[j]) TSRelease(pi->candidates[j]);
            pi->candidates[j] = nullptr;
            kiLogDebug(LOG_CI, "Cleaning up %d for child %d", int(j), int(c));
        }
        for (uint32_t j = n; j < count; ++j) {
            pi->candidates[j - n] = pi->candidates[j];
            pi->candidates[j] = nullptr;
        }
    }
}

int ContentIndexDocSet_PositionRead(ContentIndexDocSetIteratorRef it, bool negative,
                                    size_t *found) {
    if (!it) return 0;
    size_t ignored = 0;
    if (!found) found = &ignored;
    if (it->positionsDone) {
        add_count(it, negative, found);
        return 0;
    }
    if (!it->bulk) {
        ContentIndexDocSetContextReleasePositionLock(it->context);
        return 0;
    }
    // Made outside the guarded region: a caught fault skips nothing that owns memory.
    CIIndexSetRef empty = CIIndexSetCreateWithRange(nullptr, 0, it->docLimit, kCIIndexSetKindArray);
    if (!empty) return 0;
    const int r = ci_guarded_call(sAssertExceptionCallbacks, nullptr, kPositionFault, [&]() -> int {
        return position_read_body(it, negative, found, empty);
    });
    TSRelease(empty);
    if (r == kPositionFault) {
        kiLogInfo(LOG_CI, "Caught mach exception");
        ContentIndexDocSetContextReleasePositionLock(it->context);
        return 0;
    }
    return r;
}

namespace {
// Trees with phrases step through this protocol from the first step on.
const bool kInstalled = [] {
    ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
    return true;
}();
}  // namespace
