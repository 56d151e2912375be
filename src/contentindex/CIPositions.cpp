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
#include "common/files/fd_obj.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndexCommon.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "postings/CIPositionRun.h"
#include "postings/PositionIterator.h"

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

// The positions of one term in one document, as the phrase test reads them: in a set (the
// update sets' tables) or in descending runs (the disk reader's). any(f, restart) calls f(p) for
// the positions in [1, 0x7FFFFFFF] until f answers true, descending within each of its passes,
// and restart() before each pass; has_descending(v) answers has(v) for values asked in
// descending order since the last reset().
struct SetPositions {
    CIIndexSetRef set;
    uint32_t size() const { return count_of(set); }
    bool has(uint32_t p) const { return holds(set, p); }
    void reset() const {}
    bool has_descending(uint32_t p) const { return has(p); }
    template <class F, class R>
    bool any(F &&f, R &&restart) const {
        restart();
        CIIndexSetEnumerator e;
        CIIndexSetInitializeEnumeratorForRange(set, &e, 0, 0x7FFFFFFF);
        kiLogDebug(LOG_CI, "Enumerator for range: %d %d", int(e.low), int(e.high));
        bool found = false;
        for (uint32_t p; !found && (p = CIIndexSetEnumeratorNext(&e)) != 0;) found = f(p);
        CIIndexSetEnumeratorDispose(&e);
        return found;
    }
};

// One strictly descending run.
bool run_has(const uint32_t *p, uint32_t n, uint32_t v) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (p[mid] > v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && p[lo] == v;
}

// run_has for values asked in descending order: *from (0 at first) keeps where the last one
// stopped; the search steps on from there a few places, then gallops.
bool run_has_descending(const uint32_t *p, uint32_t n, uint32_t v, uint32_t *from) {
    uint32_t lo = *from;
    for (const uint32_t near = std::min(n, lo + 8); lo < near; ++lo)
        if (p[lo] <= v) {
            *from = lo;
            return p[lo] == v;
        }
    uint32_t hi = lo, step = 1;
    while (hi < n && p[hi] > v) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
    }
    if (hi > n) hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (p[mid] > v)
            lo = mid + 1;
        else
            hi = mid;
    }
    *from = lo;
    return lo < n && p[lo] == v;
}

// The runs a term's index terms gave one document, taken together as their union (which is
// never made): a position is the term's when some run holds it.
struct RunPositions {
    const uint32_t *base;
    const PositionRun *runs;
    uint32_t *from;  // per run, where its descending search stands
    uint32_t count;  // runs
    uint32_t total;  // positions of all runs
    uint32_t size() const { return total; }
    bool has(uint32_t v) const {
        for (uint32_t r = 0; r < count; ++r)
            if (run_has(base + runs[r].start, runs[r].count, v)) return true;
        return false;
    }
    void reset() const { std::fill(from, from + count, 0u); }
    bool has_descending(uint32_t v) const {
        bool hit = false;
        for (uint32_t r = 0; r < count && !hit; ++r)
            hit = run_has_descending(base + runs[r].start, runs[r].count, v, &from[r]);
        return hit;
    }
    template <class F, class R>
    bool any(F &&f, R &&restart) const {
        for (uint32_t r = 0; r < count; ++r) {
            restart();
            const uint32_t *p = base + runs[r].start;
            for (uint32_t i = 0; i < runs[r].count; ++i)
                if (p[i] <= 0x7FFFFFFF && p[i] != 0 && f(p[i])) return true;
        }
        return false;
    }
};

// A position iterator's runs of ranks 0 to n - 1, grouped by rank: each rank's first run and
// then those other index terms added, in the order read.
struct ChildRuns {
    PositionIterator *it = nullptr;
    std::vector<uint32_t> firstOf;  // rank r's runs: runs[firstOf[r] .. firstOf[r + 1])
    std::vector<PositionRun> runs;
    std::vector<uint32_t> from;  // the search state of each run

    void group(PositionIterator *pi, uint32_t n) {
        it = pi;
        const uint32_t ranks = std::min(n, pi->candidateCapacity);
        firstOf.assign(size_t(ranks) + 1, 0);
        for (uint32_t r = 0; r < ranks; ++r) firstOf[r + 1] = pi->candidates[r].count ? 1 : 0;
        for (uint32_t k = 0; k < pi->pendingCount; ++k)
            if (pi->pending[k].rank < ranks) ++firstOf[pi->pending[k].rank + 1];
        for (uint32_t r = 0; r < ranks; ++r) firstOf[r + 1] += firstOf[r];
        runs.resize(firstOf[ranks]);
        from.resize(runs.size());
        std::vector<uint32_t> next(firstOf.begin(), firstOf.end() - 1);
        for (uint32_t r = 0; r < ranks; ++r)
            if (pi->candidates[r].count) runs[next[r]++] = pi->candidates[r];
        for (uint32_t k = 0; k < pi->pendingCount; ++k) {
            const PendingPositionRun &p = pi->pending[k];
            if (p.rank < ranks) runs[next[p.rank]++] = {p.start, p.count};
        }
    }
    // Rank r's positions into *out; false when none were read.
    bool at(uint32_t r, RunPositions *out) {
        if (!it || r + 1 >= firstOf.size() || firstOf[r] == firstOf[r + 1]) return false;
        const uint32_t b = firstOf[r], e = firstOf[r + 1];
        uint32_t total = 0;
        for (uint32_t k = b; k < e; ++k) total += runs[k].count;
        *out = RunPositions{it->positions, runs.data() + b, from.data() + b, e - b, total};
        return true;
    }
};

// Whether the words stand in order: word k at a position offsets[k] after some common start
// (offsets NULL: word k at k, the whole phrase).
template <class Positions>
bool phrase_matches(const Positions *sets, size_t n, const uint32_t *offsets = nullptr) {
    struct Pair {
        const Positions *set;
        uint32_t child;
    };
    // Called once per candidate document: a phrase of up to 16 words sorts on the stack.
    Pair local[16];
    std::vector<Pair> more;
    if (n > 16) more.resize(n);
    Pair *pairs = n > 16 ? more.data() : local;
    // Rarest term first (a stable insertion sort): its positions are the fewest candidates to try.
    for (uint32_t c = 0; c < n; ++c) {
        const Pair x{&sets[c], offsets ? offsets[c] : c};
        size_t j = c;
        for (; j > 0 && pairs[j - 1].set->size() > x.set->size(); --j) pairs[j] = pairs[j - 1];
        pairs[j] = x;
    }
    const Pair anchor = pairs[0];
    // Within a pass the anchor's positions descend, so each other term's wanted position does
    // too (until it falls below 0 and wraps, where a whole search answers).
    return anchor.set->any(
        [&](uint32_t p) {
            for (size_t k = 1; k < n; ++k) {
                const int64_t want = int64_t(p) + int64_t(pairs[k].child) - int64_t(anchor.child);
                const bool hit = want >= 0 ? pairs[k].set->has_descending(uint32_t(want))
                                           : pairs[k].set->has(uint32_t(want));
                if (!hit) return false;
            }
            return true;
        },
        [&] {
            for (size_t k = 1; k < n; ++k) pairs[k].set->reset();
        });
}

// A two-word phrase over one run per word: whether some position x of the first word has x + 1
// in the second, the anchor (the shorter run, the first on a tie) taken in [1, 0x7FFFFFFF] as
// phrase_matches takes it. Both runs descend, so one merge without branches on the data answers.
bool adjacent_in_runs(const RunPositions &first, const RunPositions &second) {
    const uint32_t *a = first.base + first.runs[0].start;
    const uint32_t *b = second.base + second.runs[0].start;
    uint32_t n = first.runs[0].count, m = second.runs[0].count;
    // Anchor positions outside the range (above it first, 0 last) are not tried.
    const uint32_t **anchor = n <= m ? &a : &b;
    uint32_t *count = n <= m ? &n : &m;
    while (*count && **anchor > 0x7FFFFFFFu) ++*anchor, --*count;
    while (*count && (*anchor)[*count - 1] == 0) --*count;
    uint32_t i = 0, j = 0;
    while (i < n && j < m) {
        const uint64_t x = uint64_t(a[i]) + 1, y = b[j];
        if (x == y) return true;
        i += x > y;
        j += y > x;
    }
    return false;
}

// Whether every run's positions lie in [1, 0x7FFFFFFF], where a wanted position never wraps.
bool runs_in_range(const RunPositions *sets, size_t n) {
    for (size_t k = 0; k < n; ++k)
        for (uint32_t r = 0; r < sets[k].count; ++r)
            if (sets[k].runs[r].count && sets[k].base[sets[k].runs[r].start] > 0x7FFFFFFFu)
                return false;
    return true;
}

// phrase_matches over one run per word (at most 16 words) whose positions lie in range: whether
// some v has v + offsets[k] in run k for every k. The runs descend, so the searches leapfrog
// down them together, each from where it stopped.
bool aligned_in_runs(const RunPositions *sets, const uint32_t *offsets, size_t n) {
    const uint32_t *p[16];
    uint32_t len[16], at[16];
    for (size_t k = 0; k < n; ++k) {
        p[k] = sets[k].base + sets[k].runs[0].start;
        len[k] = sets[k].runs[0].count;
        at[k] = 0;
        if (len[k] == 0) return false;
    }
    int64_t target = int64_t(p[0][0]) - int64_t(offsets[0]);
    size_t agree = 1;
    for (size_t k = 1;; k = k + 1 == n ? 0 : k + 1) {
        const int64_t want = target + int64_t(offsets[k]);
        if (want < 1) return false;
        const bool hit = run_has_descending(p[k], len[k], uint32_t(want), &at[k]);
        if (at[k] == len[k]) return false;
        if (hit) {
            if (++agree == n) return true;
        } else {
            target = int64_t(p[k][at[k]]) - int64_t(offsets[k]);
            agree = 1;
        }
    }
}

// The phrase test of words read so far: single runs in range take the leapfrog, others the
// general search.
bool words_in_order(const RunPositions *sets, const uint32_t *offsets, size_t n) {
    bool single = n <= 16;
    for (size_t k = 0; k < n && single; ++k) single = sets[k].count == 1;
    return single && runs_in_range(sets, n) ? aligned_in_runs(sets, offsets, n)
                                            : phrase_matches(sets, n, offsets);
}

template <class Positions>
bool proximity_matches(ContentIndexDocSetRef set, const Positions *sets, size_t n) {
    const uint32_t defaultLimit =
        set->proximityCount ? set->proximities[set->proximityCount - 1] : kCIProximityDefaultLimit;
    return sets[0].any(
        [&](uint32_t p) {
            uint32_t q = p;
            for (uint32_t j = 1; j < n; ++j) {
                const uint32_t w =
                    j <= set->proximityCount ? set->proximities[j - 1] : defaultLimit;
                bool found = false;
                for (uint32_t k = 1; w >= 2 && k <= w - 1 && !found; ++k)
                    if (sets[j].has(q - k)) {
                        q -= k;
                        found = true;
                    }
                if (!found) return false;
            }
            return true;
        },
        [] {});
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

// The iterator that holds child c's positions: its own, or the twin read in its place.
PositionIterator *positions_of(ContentIndexDocSetRef set, uint32_t c) {
    PositionIterator *pi = set->children.docSets[c]->positionIterator;
    return pi && pi->twin ? pi->twin : pi;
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
            ContentIndexDocSetIteratorProcessPositionsUpdates(
                set, from, to, docLimit, it->context && it->context->docIdMode);
            ContentIndexDocSetProcessWindow(set, true, from, to, negative, docLimit, empty);
        }
        kiLogInfo(LOG_CI, "Updates from %d to %d", int(from), int(to));
        // The lock held since matching is the owner index's: the in-memory positions are read.
        if (it->context && it->context->positionLock)
            KI_CHECK(__FILE__,
                     !it->docSets[0]->ref ||
                         it->context->positionLock == &it->docSets[0]->ref->positions.lock,
                     "iterator->context->positionLock == "
                     "ContentIndexGetPositionsLock(iterator->docSets[0]->ref)");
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

namespace {

// Candidates tested before a narrowing, and the share of them (one in this many) that must miss
// for it to go on.
constexpr uint32_t kNarrowSample = 64;
constexpr uint32_t kNarrowWorth = 4;

// Drops from the candidates in [low, limit] those whose words read so far (children
// order[0 .. k)) do not stand in order, so that the words read later step over their blobs and
// stop at the lowest candidate left. Only a sure miss is dropped: positions out of range leave
// the document to the whole phrase's decision. A sample spread over the candidates comes first:
// when few of it miss, the test would cost more than it saves and nothing is dropped.
void narrow_candidates(ContentIndexDocSetRef set, const uint32_t *order, uint32_t k, uint32_t low,
                       uint32_t limit) {
    CIIndexSetRef cands = set->interesting;
    if (limit == 0 || positions_failed(set)) return;
    const uint32_t n = CIIndexSetCountItemsInRange(cands, low ? low : 1, limit);
    if (n == 0) return;
    std::vector<ChildRuns> runs(k);
    std::vector<RunPositions> sets(k);
    std::vector<uint32_t> offsets(order, order + k), to(n), dropped;
    for (uint32_t j = 0; j < k; ++j)
        runs[j].group(positions_of(set, order[j]), n);
    // Whether the candidate of rank i surely misses.
    auto misses = [&](uint32_t i) {
        for (uint32_t j = 0; j < k; ++j)
            if (!runs[j].at(i, &sets[j])) return true;
        return runs_in_range(sets.data(), k) && !words_in_order(sets.data(), offsets.data(), k);
    };
    const uint32_t stride = std::max<uint32_t>(1, n / kNarrowSample);
    uint32_t sampled = 0, missed = 0;
    for (uint32_t i = 0; i < n; i += stride, ++sampled) missed += misses(i);
    if (missed * kNarrowWorth < sampled) return;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(cands, &e, low ? low : 1, limit);
    uint32_t i = 0, kept = 0;
    for (uint32_t d; i < n && (d = CIIndexSetEnumeratorNext(&e)) != 0; ++i) {
        if (!misses(i)) {
            to[i] = kept++;
        } else {
            to[i] = UINT32_MAX;
            dropped.push_back(d);
        }
    }
    CIIndexSetEnumeratorDispose(&e);
    for (; i < n; ++i) to[i] = UINT32_MAX;
    if (dropped.empty()) return;
    for (uint32_t j = 0; j < k; ++j)
        if (!set->children.docSets[order[j]]->positionIterator->twin)
            PositionIteratorRenumberCandidates(positions_of(set, order[j]), to.data(), n);
    CIIndexSetRemoveSortedIndexes(cands, dropped.data(), uint32_t(dropped.size()), true);
}

// A phrase of three or more words in a compacted index reads its words one after another, the
// fewest documents first and the two rarest together, dropping after each read the candidates
// whose words read so far are out of order: the commonest words, read last, decode and walk
// over the fewest blobs.
bool staged_phrase_read(ContentIndexDocSetRef set, uint32_t *from, uint32_t to, uint32_t limit) {
    const uint32_t nc = set->children.count;
    std::vector<uint32_t> order(nc), docs(nc);
    for (uint32_t c = 0; c < nc; ++c) {
        order[c] = c;
        CIIndexSetRef v = ContentIndexDocSetVector(set->children.docSets[c]);
        docs[c] = v ? CIIndexSetCountItemsInRange(v, *from, to) : 0;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return docs[a] < docs[b]; });
    uint32_t lowest = to;
    std::vector<PositionIterator *> chosen;
    for (uint32_t k = 0; k < nc;) {
        const uint32_t upto = k == 0 ? 2 : k + 1;
        chosen.clear();
        for (uint32_t j = k; j < upto; ++j)
            chosen.push_back(positions_of(set, order[j]));
        uint32_t low = *from;
        (void)BulkPositionIterator_StepSome(set->positionReader, &low, to, limit, set->interesting,
                                            uint32_t(chosen.size()), chosen.data());
        lowest = std::min(lowest, low);
        k = upto;
        if (k < nc) narrow_candidates(set, order.data(), k, *from, limit);
    }
    *from = lowest;
    return false;
}

// Only a first reading is staged: every word still has its first record to read, so the
// candidates are dropped on positions read in this very step.
bool stages_phrase_read(ContentIndexDocSetRef set) {
    if (set->docIdSetType != Phrase || set->children.count < 3 ||
        !set->positionReader->shared.compacted)
        return false;
    for (uint32_t c = 0; c < set->children.count; ++c) {
        const PositionIterator *pi = set->children.docSets[c]->positionIterator;
        if (!pi || (!pi->twin && !pi->ptr) || pi->failed) return false;
    }
    return true;
}

}  // namespace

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
        more = stages_phrase_read(set)
                   ? staged_phrase_read(set, &f, t, limit)
                   : BulkPositionIterator_Step(set->positionReader, &f, t, limit, set->interesting);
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
    std::vector<ChildRuns> runs(nc);
    for (uint32_t c = 0; c < nc; ++c)
        if (PositionIterator *pi = positions_of(set, c)) runs[c].group(pi, n);
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(set->interesting, &e, 1, docsUpTo);
    std::vector<RunPositions> sets(nc);
    std::vector<uint32_t> offsets(nc);
    for (uint32_t c = 0; c < nc; ++c) offsets[c] = c;
    uint32_t i = 0;
    for (uint32_t d; i < n && (d = CIIndexSetEnumeratorNext(&e)) != 0; ++i) {
        PositionIterator *first = positions_of(set, 0);
        if (!first || !runs[0].at(i, &sets[0])) {
            kiLogDebug(LOG_CI, "!!! No: %d (size %d)", int(d),
                       first ? int(first->candidateCapacity) : 0);
            continue;
        }
        bool stop = false, missing = false;
        for (uint32_t c = 0; c < nc; ++c) {
            PositionIterator *pi = positions_of(set, c);
            if (!pi || i >= pi->candidateCapacity) {
                stop = true;
                break;
            }
            if (!runs[c].at(i, &sets[c])) missing = true;
        }
        if (stop) break;
        if (missing || failed) continue;
        const bool match = kind != Phrase ? proximity_matches(set, sets.data(), nc)
                           : nc == 2 && sets[0].count == 1 && sets[1].count == 1
                               ? adjacent_in_runs(sets[0], sets[1])
                               : words_in_order(sets.data(), offsets.data(), nc);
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
        if (pi && !pi->twin) PositionIteratorDropCandidates(pi, n);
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

// ---- Positions of the documents still in the update sets ----

namespace {

constexpr size_t kDiskBuffer = 32768;
constexpr uint64_t kDiskPage = 4096;

// The position sets of one pass: table[c * n + k] for child c and the k-th interesting document
// of the window; released through the clean-up stack, so a failed check inside frees them too.
struct UpdatePass {
    uint32_t n = 0;
    std::vector<CIIndexSetRef> table;
    uint8_t *buffer = nullptr;  // the disk reader's, kDiskBuffer bytes
    ~UpdatePass() {
        for (CIIndexSetRef s : table)
            if (s) TSRelease(s);
        free(buffer);
    }
};

struct RecordReader {
    ContentIndexDocSetRef docs;
    UpdatePass *pass;
    uint32_t child, wl, wh;
    CIIndexSetEnumerator en;
    bool *failed;

    uint32_t next_doc() {
        const uint32_t d = CIIndexSetEnumeratorNext(&en);
        return d == 0xFFFFFFFFu ? 0 : d;
    }
    bool counts(uint32_t d) const { return d && holds(docs->interesting, d); }
    CIIndexSetRef set_of(uint32_t d) {
        const uint32_t k = CIIndexSetCountItemsInRange(docs->interesting, d, wh) - 1;
        CIIndexSetRef &s = pass->table[size_t(child) * pass->n + k];
        if (!s) {
            s = CIIndexSetCreateWithRange(nullptr, 0, 1024, kCIIndexSetKindArray);
            KI_CHECK_ALLOC(__FILE__, s, "positions", "");
        }
        return s;
    }
};

// The page-aligned window of the positions file that disk records are read through.
struct DiskWindow {
    fd_ptr *file;
    uint8_t *buffer;
    uint64_t start = 0;
    size_t length = 0;
    bool loaded = false;

    // Makes need bytes at off readable when the file has them; false when a read fails.
    bool ensure(uint64_t off, size_t need) {
        if (loaded && off >= start && off - start + need <= length) return true;
        const uint64_t page = off & ~(kDiskPage - 1);
        const ssize_t got = fd_pread(file, buffer, kDiskBuffer, off_t(page));
        if (got < 0) return false;
        start = page;
        length = size_t(got);
        loaded = true;
        return true;
    }
    // A value at *off (read as ensured), advancing *off; false for bytes past what was read.
    bool value64(uint64_t *off, uint64_t *v) {
        if (*off < start || *off - start >= length) return false;
        size_t p = size_t(*off - start);
        bool bad = false;
        *v = v2_readVInt64(buffer, &p, length, &bad);
        *off = start + p;
        return !bad;
    }
    bool value32(uint64_t *off, uint32_t *v) {
        if (*off < start || *off - start >= length) return false;
        size_t p = size_t(*off - start);
        bool bad = false;
        *v = v2_readVInt32(buffer, &p, length, &bad);
        *off = start + p;
        return !bad;
    }
};

void mark_failed(bool *failed, uint64_t offset, const char *what) {
    kiLogError(LOG_CI, "update positions: %s at %llu", what, (unsigned long long)offset);
    *failed = true;
}

// The term's position-flush records on disk, newest first (step 7 and the disk source of step 6).
// False when the first read failed (the child's further records are skipped for the pass).
bool read_disk_records(RecordReader &r, uint64_t offset, uint64_t docCount) {
    ContentIndexDocSetRef docs = r.docs;
    if (!docs->positionReader) return true;
    DiskWindow w{bpi_getFd(docs->positionReader), r.pass->buffer};
    const uint64_t fileSize = docs->positionReader->shared.file.payload->payloadSize;
    const bool ids = _CIHasDocIDPositions(docs->ref);
    uint64_t pending = 0, records = 0;
    bool first = true;
    while (offset) {
        // Every record holds a document of the term: a longer chain loops or is damaged.
        if (offset < kPayloadFirstRecord || offset >= fileSize || ++records > docCount) {
            mark_failed(r.failed, offset, "position record chain leaves the file or loops");
            return !first;
        }
        if (!w.ensure(offset, 20)) {
            mark_failed(r.failed, offset, "read failed");
            return !first;
        }
        first = false;
        uint64_t at = offset, v = 0, a = 0, wv = 0;
        if (!w.value64(&at, &v) || ((v & 1) && !w.value64(&at, &wv))) {
            mark_failed(r.failed, offset, "position record header past the file");
            return true;
        }
        if (v & 1)
            a = v >> 1;
        else
            wv = v;
        if (wv & 1) {
            mark_failed(r.failed, offset, "position record header (value & 1) == 0");
            return true;
        }
        const uint64_t b = wv >> 1;
        if (a) pending = a;
        for (;;) {
            if (!w.ensure(at, 20)) {
                mark_failed(r.failed, at, "read failed");
                return true;
            }
            uint32_t id = 1, p = 0;
            if (ids && !w.value32(&at, &id)) break;
            if (id == 0) break;
            if (!w.value32(&at, &p)) {
                mark_failed(r.failed, at, "position entry past the file");
                return true;
            }
            if (p == 0) break;
            const uint32_t d = r.next_doc();
            if (d == 0) break;
            const bool keep = r.counts(d);
            if (keep)
                kiLogDebug(LOG_CI, "DU: Read %u", d);
            else
                kiLogDebug(LOG_CI, "DU: Skip %u", d);
            CIIndexSetRef set = keep ? r.set_of(d) : nullptr;
            for (;;) {
                KI_CHECK(__FILE__, int32_t(p) > 0, "last > nextPos");
                if (set) CIIndexSetAddIndexExpandingRange(set, p);
                uint32_t dec = 0;
                if (!w.ensure(at, 5) || !w.value32(&at, &dec)) {
                    mark_failed(r.failed, at, "position entry past the file");
                    return true;
                }
                if (dec == 0) break;
                KI_CHECK(__FILE__, dec < p, "last > nextPos");
                p -= dec;
            }
        }
        if (b) {
            offset = b;
        } else {
            offset = pending;
            pending = 0;
        }
    }
    return true;
}

// Step 6: the documents of one update record, from its chain, memory blocks and disk records.
// False when its first disk read failed.
bool read_record(RecordReader &r, const UpdateSetPositionEntry &e, const PositionInfo *info,
                 bool docIdMode) {
    const UpdateSetPositionNode &node = e.node;
    uint32_t block = node.next;
    if (node.position) {
        const uint32_t d = r.next_doc();
        const bool keep = r.counts(d);
        if (keep)
            kiLogDebug(LOG_CI, "LL: Read %u", d);
        else
            kiLogDebug(LOG_CI, "LL: Skip %u", d);
        CIIndexSetRef set = keep ? r.set_of(d) : nullptr;
        uint32_t pos = node.position, link = node.next, last = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < node.chainLength; ++i) {
            KI_CHECK(__FILE__, pos < last, "lastpos>info->position");
            if (set) CIIndexSetAddIndexExpandingRange(set, pos);
            last = pos;
            if (i + 1 == node.chainLength) break;
            KI_CHECK(__FILE__, link != 0 && link < info->unit_capacity, "link<info->capacity");
            const PositionUnit unit = CIPositionUnit(info, link);
            pos = unit.position;
            link = unit.next;
        }
        block = link;
    }
    if (docIdMode) return true;
    while (block) {
        KI_CHECK(__FILE__, block < info->unit_capacity, "link<info->capacity");
        const PositionBlob blob = CIPositionBlob(info, block);
        const uint32_t d = r.next_doc();
        const bool keep = r.counts(d);
        if (keep)
            kiLogDebug(LOG_CI, "MA: Read %u", d);
        else
            kiLogDebug(LOG_CI, "MA: Skip %u", d);
        if (keep) {
            CIIndexSetRef set = r.set_of(d);
            size_t at = 0;
            bool bad = false;
            if (info->docDeltas) (void)v2_readVInt32(blob.bytes, &at, blob.length, &bad);
            uint32_t p = v2_readVInt32(blob.bytes, &at, blob.length, &bad);
            KI_CHECK(__FILE__, !bad && p != 0, "blob");
            CIIndexSetAddIndexExpandingRange(set, p);
            for (;;) {
                const uint32_t dec = v2_readVInt32(blob.bytes, &at, blob.length, &bad);
                KI_CHECK(__FILE__, !bad, "blob");
                if (dec == 0) break;
                KI_CHECK(__FILE__, dec < p, "last > nextPos");
                p -= dec;
                CIIndexSetAddIndexExpandingRange(set, p);
            }
        }
        block = blob.link;
    }
    if (!node.offset) return true;
    return read_disk_records(r, node.offset,
                             uint64_t(CIIndexSetCountItemsInRange(e.set, 0, e.set->_end)));
}

// Step 8: the documents of the window whose positions stand in order.
void decide_window(ContentIndexDocSetRef docs, UpdatePass &pass, uint32_t wl, uint32_t wh) {
    const uint32_t nc = docs->children.count;
    std::vector<SetPositions> sets(nc);
    CIIndexSetEnumerator en;
    CIIndexSetInitializeEnumeratorForRange(docs->interesting, &en, wl, wh);
    uint32_t i = 0;
    for (uint32_t d; i < pass.n && (d = CIIndexSetEnumeratorNext(&en)) != 0 && d != 0xFFFFFFFFu;
         ++i) {
        bool all = true;
        for (uint32_t c = 0; c < nc && all; ++c) all = (sets[c].set = pass.table[c * pass.n + i]);
        if (!all) continue;
        const bool match = docs->docIdSetType == Phrase ? phrase_matches(sets.data(), nc)
                                                        : proximity_matches(docs, sets.data(), nc);
        if (match && d >= docs->result->_start && d <= docs->result->_end)
            CIIndexSetAddIndex(docs->result, d);
    }
    CIIndexSetEnumeratorDispose(&en);
}

void drop_update_records(ContentIndexDocSetRef docs) {
    for (int slot = 0; slot < 2; ++slot)
        for (uint32_t c = 0; c < docs->children.count; ++c) {
            ContentIndexDocSetRef child = docs->children.docSets[c];
            if (!child || child->docIdSetType != PositionTerm || !child->leaf) continue;
            UpdateSetPositionSlot &s =
                static_cast<PayloadIterator__Positions *>(child->leaf)->slots[slot];
            UpdateSetPositionSlot taken = s;
            s = UpdateSetPositionSlot{};
            for (uint32_t k = 0; k < taken.count; ++k) TSRelease(taken.entries[k].set);
            free(taken.entries);
        }
}

void phrase_updates(ContentIndexDocSetRef docs, uint32_t low, uint32_t high, uint32_t docLimit,
                    bool docIdMode) {
    const uint32_t nc = docs->children.count;
    if (!nc || !docs->interesting) return drop_update_records(docs);
    ContentIndexDocSetRef first = docs->children.docSets[0];
    const uint32_t lowLive = first->liveUpdates ? TermUpdateSetStartId(first->liveUpdates) : low;
    const uint32_t lowFlushing =
        first->flushingUpdates ? TermUpdateSetStartId(first->flushingUpdates) : lowLive;
    if (!docs->result) {
        docs->result = PhraseResolvedDocSet(nullptr, 0, docLimit, kCIIndexSetKindBitmap);
        KI_CHECK_ALLOC(__FILE__, docs->result, "result", "");
    }
    if (docs->constraints && docs->constraints != kCIDocSetNoConstraints && high >= lowLive)
        for (uint32_t i = 0; i < docs->children.constraint_count; ++i) {
            CIIndexSetRef v = ContentIndexDocSetGrabConstrainingVector(docs->constraints[i]);
            if (v)
                CIIndexSetIntersectRanges(docs->interesting, v, lowLive, high);
            else
                clear_range(docs->interesting, lowLive, high);
        }
    bool failed = false;  // one mark for the whole call
    for (int slot = 0; slot < 2; ++slot) {
        TermUpdateSetRef set = slot == 0 ? first->liveUpdates : first->flushingUpdates;
        const uint32_t wl = slot == 0 ? lowLive : lowFlushing;
        const uint32_t wh = slot == 0 ? high : lowLive;
        if (!set || wh < wl) continue;
        const PositionInfo *info = _TermUpdateSetGetPositions(set);
        const int32_t cleanUp = CICleanUpThreadLoc();
        const uint32_t top = CICleanUpTop(cleanUp);
        auto *pass = new UpdatePass;
        CICleanUpPush(
            cleanUp, [](void *p) { delete static_cast<UpdatePass *>(p); }, pass);
        pass->n = CIIndexSetCountItemsInRange(docs->interesting, wl, wh);
        pass->table.assign(size_t(nc) * pass->n, nullptr);
        pass->buffer = static_cast<uint8_t *>(malloc(kDiskBuffer));
        KI_CHECK_ALLOC(__FILE__, pass->buffer, "buffer", "");
        for (uint32_t c = 0; c < nc; ++c) {
            ContentIndexDocSetRef child = docs->children.docSets[c];
            if (child->docIdSetType == PositionTerm && child->leaf && pass->n) {
                const UpdateSetPositionSlot &s =
                    static_cast<PayloadIterator__Positions *>(child->leaf)->slots[slot];
                for (uint32_t k = 0; k < s.count; ++k) {
                    RecordReader r{docs, pass, c, wl, wh, {}, &failed};
                    CIIndexSetInitializeEnumeratorForRange(s.entries[k].set, &r.en, wl, wh);
                    const bool read = read_record(r, s.entries[k], info, docIdMode);
                    CIIndexSetEnumeratorDispose(&r.en);
                    if (!read) break;
                }
            }
            TermUpdateSetRef &held = slot == 0 ? child->liveUpdates : child->flushingUpdates;
            if (held && child->releaseUpdates)
                child->releaseUpdates(slot == 0 ? held : nullptr, slot == 1 ? held : nullptr);
            held = nullptr;
        }
        if (!failed) decide_window(docs, *pass, wl, wh);
        while (CICleanUpTop(cleanUp) > top) CICleanUpPop(cleanUp);
    }
    drop_update_records(docs);
}

}  // namespace

void _CIDocSetIteratorProcessPositionsUpdates(ContentIndexDocSetRef docs, uint32_t low,
                                              uint32_t high, uint32_t docLimit, bool docIdMode) {
    if (!docs) return;
    KI_CHECK(__FILE__, !docs->ref || docs->ref->version != 63,
             "(__builtin_expect((_Bool)(((_ContentIndexHeader*)(docs->ref))->version!=63),1))");
    ContentIndexDocSetCheckType(docs);
    const uint32_t kind = docs->docIdSetType;
    if (is_inner(kind)) {
        for (uint32_t i = 0; i < docs->children.count; ++i)
            _CIDocSetIteratorProcessPositionsUpdates(docs->children.docSets[i], low, high, docLimit,
                                                     docIdMode);
    } else if (is_phrase(kind)) {
        phrase_updates(docs, low, high, docLimit, docIdMode);
    }
}
