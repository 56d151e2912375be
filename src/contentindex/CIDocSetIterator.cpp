// Document-set iteration: one bulk postings iterator drives every leaf of every set; each step
// reads one pulse and evaluates the trees over the window read the step before, so members become
// final from the top document id down. The first step answers the documents above the
// highest-merged mark from the pending update hits alone. A step runs inside the assertion guard:
// a failed check or a damaged postings file ends the iteration, never the process.
#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "contentindex/CIDocSet.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

// Null until a protocol is installed. The step loads it once into a local, so the pointer it tests
// is the one it calls even if another thread stores a new one in between.
std::atomic<CIPositionProtocolFunction> gPositionProtocol{nullptr};

// Differs from both regular answers of a step, 0 and kCIDocSetStepMore, so a failed postings read
// and a caught fault can share one exit path.
constexpr int kStepFault = -1;

// Polarity is true when the subtree's members will be taken away by an odd number of negations,
// counting a set marked negative as one. Such a subtree must report certain members alone; with
// false it may also report candidates still to be checked. Not flips it, and Except flips it for
// each child after the first.
bool polarity_of_child(uint32_t kind, uint32_t i, bool polarity) {
    if (kind == Not) return !polarity;
    if (kind == Except) return i == 0 ? polarity : !polarity;
    return polarity;
}

// A Term leaf can exist without a result. Both squash functions then treat it as having nothing
// pending.
bool leaf_ready(ContentIndexDocSetRef s) {
    return s->leaf && static_cast<ItemIterator *>(s->leaf)->result;
}

// Empties [low, high] of dst (a window is recomputed whole, so overlapping windows stay sound).
void clear_window(CIIndexSetRef dst, CIIndexSetRef empty, uint32_t low, uint32_t high) {
    // Intersecting with a set that has no members drops the ids inside the window and leaves those
    // outside it, which earlier windows have already settled.
    CIIndexSetIntersectRanges(dst, empty, low, high);
}

// Carries what stays the same through one evaluation, so the recursion passes a single reference.
// The empty set is borrowed from the caller.
struct Eval {
    CIIndexSetRef empty;  // a set without members whose window spans every document
    uint32_t docLimit;
};

void process(const Eval &ev, ContentIndexDocSetRef set, bool squash, uint32_t low, uint32_t high,
             bool polarity);

// Evaluates the children first, because the node's flags, check set and members are all derived
// from theirs. With polarity false the result is a superset that may need checks; with polarity
// true it holds definite members alone, so that subtracting it can't lose a real match.
void process_inner(const Eval &ev, ContentIndexDocSetRef set, bool squash, uint32_t low,
                   uint32_t high, bool polarity) {
    const uint32_t kind = set->docIdSetType;
    // Made on first use, sized by the document limit, and then kept across windows, since later
    // steps add lower ids to the same set.
    if (!set->result) set->result = NormalResolvedDocSet(nullptr, ev.docLimit);
    const uint32_t n = set->children.count;
    ContentIndexDocSetRef *c = set->children.docSets;
    for (uint32_t i = 0; i < n; ++i)
        process(ev, c[i], squash, low, high, polarity_of_child(kind, i, polarity));

    // Check state of the members.
    uint32_t flags = 0;
    // For children flagged 0 and 3 the OR gives 3. With polarity false that is lowered to 1,
    // because the exact child's members need no check; 3 remains if all children are 3. With
    // polarity true a child flagged 1 raises the union to 3, so the outcome there is 0 or 3, never
    // 1.
    if (kind == Union) {
        for (uint32_t i = 0; i < n; ++i) flags |= c[i]->flags;
        for (uint32_t i = 0; i < n; ++i) {
            if (c[i]->flags == kDocSetSomeChecked && polarity) {
                flags = kDocSetAllChecked;
                break;
            }
            if (c[i]->flags != kDocSetAllChecked && flags != 0 && !polarity) {
                flags = kDocSetSomeChecked;
                break;
            }
        }
    } else {
        // Here one uncertain child makes the combination uncertain. A child flagged 1 counts as 3
        // when its own polarity is true, which for Not and the later children of Except is the
        // inverse of the node's. An intersection of 0 and 1 with polarity false stays at 1.
        for (uint32_t i = 0; i < n; ++i) {
            const bool p = polarity_of_child(kind, i, polarity);
            flags |= (c[i]->flags == kDocSetSomeChecked && p) ? kDocSetAllChecked : c[i]->flags;
        }
    }
    set->flags = flags;
    // A separate check set is needed just for the mixed state: with 0 no member is checked and
    // with 3 all are, so the flag alone tells enough.
    if (flags == kDocSetSomeChecked) {
        if (!set->check) set->check = CheckResolvedDocSet(nullptr, ev.docLimit);
        // The three passes must run in this order, as later ones overrule earlier ones. With a
        // child flagged 3 holding {5, 7} and an exact child holding {7}, the first pass adds 5 and
        // 7 and the last removes 7, leaving 5 to check.
        if (kind == Union) {
            clear_window(set->check, ev.empty, low, high);
            for (uint32_t i = 0; i < n; ++i) {
                if (c[i]->flags != kDocSetAllChecked) continue;
                // An All child has no vector to copy, so the window's whole range is added for it.
                if (c[i]->docIdSetType == All)
                    CIIndexSetAddIndexesInRange(set->check, low, high);
                else if (CIIndexSetRef v = ContentIndexDocSetVector(c[i]))
                    CIIndexSetAddRange(set->check, v, low, high);
            }
            // A partly checked child settles those of its members that are not in its own check
            // set: all its members are removed, then its check ids are put back.
            for (uint32_t i = 0; i < n; ++i) {
                if (c[i]->flags != kDocSetSomeChecked) continue;
                if (CIIndexSetRef v = ContentIndexDocSetVector(c[i]))
                    CIIndexSetRemoveRange(set->check, v, low, high);
                if (CIIndexSetRef k = ContentIndexDocSetCheckVector(c[i]))
                    CIIndexSetAddRange(set->check, k, low, high);
            }
            // Runs last because a hit in an exact child proves the document matches the union,
            // whatever the uncertain children say about it.
            for (uint32_t i = 0; i < n; ++i) {
                if (c[i]->flags != kDocSetExact) continue;
                if (CIIndexSetRef v = ContentIndexDocSetVector(c[i]))
                    CIIndexSetRemoveRange(set->check, v, low, high);
            }
        } else {
            // These ids are not cut down to the node's members, so the check set may also name
            // documents that the result doesn't hold.
            for (uint32_t i = 0; i < n; ++i)
                if (c[i]->flags == kDocSetSomeChecked)
                    if (CIIndexSetRef k = ContentIndexDocSetCheckVector(c[i]))
                        CIIndexSetAddRange(set->check, k, low, high);
        }
    }

    // Members of the window.
    CIIndexSetRef r = set->result;
    // With polarity true the hits of children that need checks are left out, since they are not
    // certain. With polarity false they join as candidates and the flags or the check set mark
    // them.
    if (kind == Union) {
        for (uint32_t i = 0; i < n; ++i)
            if (!polarity || c[i]->flags == kDocSetExact)
                if (CIIndexSetRef v = ContentIndexDocSetVector(c[i]))
                    CIIndexSetAddRange(r, v, low, high);
        return;
    }
    // With polarity true and an uncertain child no member is definite, so none is added. A Not
    // above it then inverts an empty window and keeps every document there as a candidate.
    if (polarity && flags != 0) return;
    clear_window(r, ev.empty, low, high);
    CIIndexSetRef first = n ? ContentIndexDocSetVector(c[0]) : nullptr;
    // A leaf's hits are the same whatever the polarity, so a flagged leaf may list false hits.
    // Inner children need no such test, because they were already evaluated for the polarity they
    // are used with.
    const bool firstUndecided = n && c[0]->docIdSetType <= Term && c[0]->flags != 0;
    switch (kind) {
        case Intersection:
            if (first) CIIndexSetAddRange(r, first, low, high);
            // Starts from the first child and narrows it by each further one. A child without a
            // vector counts as having no members and empties the window.
            for (uint32_t i = 1; i < n; ++i) {
                CIIndexSetRef v = ContentIndexDocSetVector(c[i]);
                CIIndexSetIntersectRanges(r, v ? v : ev.empty, low, high);
            }
            break;
        case Not:
            // Inverts inside the window only: for 10 to 14 and a child with {11, 13} the result is
            // {10, 12, 14}. An undecided leaf is not added, so the whole window stays as
            // candidates rather than losing documents to hits that a check might reject.
            if (first && !firstUndecided) CIIndexSetAddRange(r, first, low, high);
            CIIndexSetInvertRange(r, low, high);
            break;
        case Except:
            if (!first) break;
            CIIndexSetAddRange(r, first, low, high);
            for (uint32_t i = 1; i < n; ++i) {
                // Subtracting unchecked hits could drop real matches. With a first child {3, 5}
                // and a flagged leaf {5}, document 5 stays in the result and the node's flags call
                // for its check.
                if (c[i]->docIdSetType <= Term && c[i]->flags != 0) continue;
                if (CIIndexSetRef v = ContentIndexDocSetVector(c[i]))
                    CIIndexSetRemoveRange(r, v, low, high);
            }
            break;
        default:
            break;
    }
}

uint32_t squash_update(ContentIndexDocSetRef set, uint32_t low);

// With squash set, pending update hits are merged into the leaves before their parents read them;
// without it the caller has merged them already. Kinds without children or a leaf have nothing to
// evaluate.
void process(const Eval &ev, ContentIndexDocSetRef set, bool squash, uint32_t low, uint32_t high,
             bool polarity) {
    // An inverted window is normal: when the highest merged id equals the document limit, the
    // first step asks for a range that starts one above its end.
    if (!set || high < low) return;
    ContentIndexDocSetCheckType(set);
    switch (set->docIdSetType) {
        case Term:
            // The window's lowest id is merged too (consuming is strictly above its argument):
            // else a pending hit there would join only after the window was final and resolved.
            if (squash) (void)squash_update(set, low ? low - 1 : 0);
            return;
        case Union:
        case Intersection:
        case Not:
        case Except:
            process_inner(ev, set, squash, low, high, polarity);
            return;
        default:
            return;  // phrase sets belong to the position protocol
    }
}

// Merges the pending hits above low in the whole tree and returns the highest id merged, or 0 if
// there was none. If two children report 40 and 75 the answer is 75, which tells the caller how
// far up its window must be evaluated again.
uint32_t squash_update(ContentIndexDocSetRef set, uint32_t low) {
    switch (set->docIdSetType) {
        case Term:
            return leaf_ready(set)
                       ? PayloadIterator_ConsumeUpdates(static_cast<ItemIterator *>(set->leaf), low)
                       : 0;
        case Union:
        case Intersection:
        case Not:
        case Except: {
            uint32_t best = 0;
            for (uint32_t i = 0; i < set->children.count; ++i) {
                const uint32_t v = squash_update(set->children.docSets[i], low);
                if (v > best) best = v;
            }
            return best;
        }
        // The remaining kinds merge nothing here; the check still rejects a kind that is out of
        // range.
        default:
            ContentIndexDocSetCheckType(set);
            return 0;
    }
}

// Merges pending hits from low upwards and returns the window's top, raised if a hit lies above
// it: with high 100 and a merged hit at 130 the answer is 130. The top is handed from child to
// child, so it can grow but never shrink.
uint32_t squash_for_pulse(ContentIndexDocSetRef set, uint32_t low, uint32_t high) {
    switch (set->docIdSetType) {
        case Term:
            if (!leaf_ready(set)) return high;
            {
                // Consuming takes ids strictly above its argument, so low - 1 includes low itself.
                // The test for 0 keeps the unsigned value from wrapping round.
                const uint32_t v = PayloadIterator_ConsumeUpdates(
                    static_cast<ItemIterator *>(set->leaf), low ? low - 1 : 0);
                return v > high ? v : high;
            }
        case Union:
        case Intersection:
        case Not:
        case Except: {
            uint32_t v = high;
            for (uint32_t i = 0; i < set->children.count; ++i)
                v = squash_for_pulse(set->children.docSets[i], low, v);
            return v;
        }
        default:
            ContentIndexDocSetCheckType(set);
            return high;
    }
}

// Scratch lists for building one iterator: the leaves to read, and the sets already seen. The
// caller frees both arrays.
struct Gather {
    ItemIteratorRef *items;
    uint32_t count, capacity;
    ContentIndexDocSetRef *visited;
    uint32_t visitedCount, visitedCapacity;
};

// Appends a value and doubles the array when it is full, starting at 8 entries. The array may
// move, so no pointer into it may be kept across a call.
template <class T>
void push(T *&array, uint32_t &count, uint32_t &capacity, T value) {
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 8;
        array = static_cast<T *>(realloc(array, capacity * sizeof(T)));
    }
    array[count++] = value;
}

void append_iterators(Gather &g, ContentIndexDocSetRef set) {
    if (!set) return;
    // Sets can be shared between trees or appear twice in one tree. Skipping a set seen before
    // keeps its leaves from being registered twice with the bulk iterator.
    for (uint32_t i = 0; i < g.visitedCount; ++i)
        if (g.visited[i] == set) return;
    push(g.visited, g.visitedCount, g.visitedCapacity, set);
    ContentIndexDocSetCheckType(set);
    switch (set->docIdSetType) {
        case Empty:
            return;
        case Term:
        // A leaf without an iterate function can't be driven from the postings, so it is left out.
        case PositionTerm:
            if (set->leaf && static_cast<ItemIterator *>(set->leaf)->iterate)
                push(g.items, g.count, g.capacity, static_cast<ItemIteratorRef>(set->leaf));
            return;
        default:
            for (uint32_t i = 0; i < set->children.count; ++i)
                append_iterators(g, set->children.docSets[i]);
    }
}

// Walks down to the phrase and proximity sets and gives each one a reader for its words'
// positions. The test on positionReader keeps a shared set from getting a second one.
void create_phrase_iterators(ContentIndexDocSetRef set, PayloadData *positions, uint32_t docLimit) {
    if (!set) return;
    const uint32_t kind = set->docIdSetType;
    if (kind >= Union && kind <= Except) {
        for (uint32_t i = 0; i < set->children.count; ++i)
            create_phrase_iterators(set->children.docSets[i], positions, docLimit);
    } else if ((kind == Phrase || kind == Proximity) && positions && !set->positionReader) {
        const uint32_t n = set->children.count;
        // At least one slot is requested, because a zero-sized allocation may return null.
        auto **its =
            static_cast<PositionIterator **>(calloc(n ? n : 1, sizeof(PositionIterator *)));
        // A word repeated in the phrase has the same records each time: read once.
        uint32_t m = 0;
        // The distinct iterators are packed at the front of its, with m counting them. If words
        // one and three have the same records, three gets one as its twin and m ends at 2 instead
        // of 3. The twin test in the loop stops at the first match.
        for (uint32_t i = 0; i < n; ++i) {
            PositionIterator *pi = set->children.docSets[i]->positionIterator;
            for (uint32_t k = 0; k < m && pi && !pi->twin; ++k)
                if (its[k] && PositionIteratorSameRecords(its[k], pi)) pi->twin = its[k];
            if (!pi || !pi->twin) its[m++] = pi;
        }
        ContentIndexPtr ci = set->ref;
        set->positionReader = BulkPositionIterator_Create(
            m, its, positions, docLimit, ci && ci->version == 63,
            ci && (ci->flags & kIndexFlagCompact), ci && _CIHasDocIDPositions(ci));
        free(its);
    }
}

void log_caught() { kiLogInfo(LOG_CI, "Caught mach exception"); }

}  // namespace

uint32_t ContentIndexDocSetSquashUpdatesForPulse(ContentIndexDocSetRef set, uint32_t low,
                                                 uint32_t high) {
    return set ? squash_for_pulse(set, low, high) : high;
}

uint32_t ContentIndexDocSetSquashUpdate(ContentIndexDocSetRef set, uint32_t low) {
    return set ? squash_update(set, low) : 0;
}

void ContentIndexDocSetProcessWindow(ContentIndexDocSetRef set, bool squash, uint32_t low,
                                     uint32_t high, bool polarity, uint32_t docLimit,
                                     CIIndexSetRef empty) {
    process(Eval{empty, docLimit}, set, squash, low, high, polarity);
}

// Passing null removes the protocol; phrase queries then end at their next step without a hit.
void ContentIndexDocSetSetPositionProtocol(CIPositionProtocolFunction protocol) {
    gPositionProtocol.store(protocol);
}

// ---- Context ----

ContentIndexDocSetContextRef ContentIndexDocSetContextCreate(
    PayloadData *postings, PayloadData *positions, positionlock_t *positionLock, uint32_t docLimit,
    uint32_t highestMerged, int32_t docIdMode) {
    auto *c =
        static_cast<ContentIndexDocSetContextRef>(calloc(1, sizeof(_ContentIndexDocSetContext)));
    // The memory comes from calloc, so the atomic has to be constructed in place; the final
    // release destroys it by hand before the memory is freed.
    new (&c->refCount) std::atomic<int32_t>(1);
    c->postings = postings;
    c->positions = positions;
    c->positionLock = positionLock;
    c->docLimit = docLimit;
    c->highestMerged = highestMerged;
    c->docIdMode = docIdMode;
    return c;
}

ContentIndexDocSetContextRef ContentIndexDocSetContextRetain(ContentIndexDocSetContextRef c) {
    if (c) c->refCount.fetch_add(1, std::memory_order_relaxed);
    return c;
}

void ContentIndexDocSetContextReleasePositionLock(ContentIndexDocSetContextRef c) {
    // Clearing the pointer makes a repeated call harmless, which is needed because a step may let
    // go of the lock long before the context's last release.
    if (c && c->positionLock) {
        (void)posreadunlock(c->positionLock);
        c->positionLock = nullptr;
    }
}

void ContentIndexDocSetContextRelease(ContentIndexDocSetContextRef c) {
    // Acquire and release ordering makes the writes of other threads that dropped their references
    // visible before the last one tears the context down.
    if (!c || c->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The readers go before the lock, so a lock still held covers the positions reader until it is
    // gone.
    if (c->positions) finalizePayloadData(c->positions);
    if (c->postings) finalizePayloadData(c->postings);
    ContentIndexDocSetContextReleasePositionLock(c);
    c->refCount.~atomic();
    free(c);
}

// ---- Iterator ----

bool ContentIndexDocSetContainsPhrase(ContentIndexDocSetRef set) {
    if (!set) return false;
    const uint32_t kind = set->docIdSetType;
    if (kind == PositionTerm || kind == Phrase || kind == Proximity) return true;
    // Only these inner kinds are searched; for the others the answer is already known from the
    // kind itself.
    if (kind >= Union && kind <= Except)
        for (uint32_t i = 0; i < set->children.count; ++i)
            if (ContentIndexDocSetContainsPhrase(set->children.docSets[i])) return true;
    return false;
}

ContentIndexDocSetIteratorRef ContentIndexDocSetsCreateIterator(ContentIndexDocSetRef *sets,
                                                                int64_t count,
                                                                ContentIndexDocSetContextRef ctx) {
    // The first set supplies the index for the whole iterator, so it must exist and have one.
    // Later entries may be null and are skipped in each step.
    if (!ctx || !ctx->postings || count < 1 || !sets[0] || !sets[0]->ref) return nullptr;
    ContentIndexPtr ci = sets[0]->ref;
    // Zero-filled, so the cleanup below can tell from null pointers and a zero count what was
    // never set up.
    auto *it = static_cast<ContentIndexDocSetIteratorRef>(calloc(
        1, sizeof(_ContentIndexDocSetIterator) + size_t(count) * sizeof(ContentIndexDocSetRef)));
    Gather g{};
    if (!ci->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        free(it);
        return nullptr;
    }
    bool keep = false;
    // Building touches index data and may fault. The result is nonzero after a fault, while keep
    // tells apart a run that ended normally without a usable iterator.
    const int r = ci_guarded_index(ci, [&]() -> int {
        // A single All set needs no postings: its range is known from the document count, and one
        // step answers it.
        if (count == 1 && sets[0]->docIdSetType == All) {
            it->docLimit = it->resolveEnd = index_payloadCount(ci);
            // Leaves keep false, so an index without documents yields no iterator.
            if (it->docLimit == 0) return 0;
            it->resolveStart = 1;
            it->allDocs = 1;
            it->docSets[0] = ContentIndexDocSetRetain(sets[0]);
            it->setCount = 1;
            it->context = ContentIndexDocSetContextRetain(ctx);
            keep = true;
            return 0;
        }
        for (int64_t i = 0; i < count; ++i) {
            create_phrase_iterators(sets[i], ctx->positions,
                                    sets[i] && sets[i]->ref ? index_payloadCount(sets[i]->ref) : 0);
            append_iterators(g, sets[i]);
            it->docSets[i] = ContentIndexDocSetRetain(sets[i]);
        }
        it->setCount = count;
        it->bulk =
            BulkPayloadIterator_Create(g.count, g.items, ctx->postings, index_payloadCount(ci));
        it->highestMerged = ctx->highestMerged;
        it->docLimit = ctx->docLimit;
        it->context = ContentIndexDocSetContextRetain(ctx);
        keep = it->bulk != nullptr;
        return 0;
    });
    // Freed whether the guarded work succeeded or not.
    free(g.items);
    free(g.visited);
    if (r != 0) log_caught();
    if (r != 0 || !keep) {
        if (it->bulk) BulkPayloadIterator_Dispose(it->bulk);
        for (int64_t i = 0; i < it->setCount; ++i) ContentIndexDocSetDispose(it->docSets[i]);
        ContentIndexDocSetContextRelease(it->context);
        free(it);
        return nullptr;
    }
    return it;
}

ContentIndexDocSetIteratorRef ContentIndexDocSetCreateIterator(ContentIndexDocSetRef set,
                                                               ContentIndexDocSetContextRef ctx) {
    return ContentIndexDocSetsCreateIterator(&set, 1, ctx);
}

namespace {

// Runs one step: reads the next pulse, merges pending hits, evaluates every set, then counts the
// newly final members of s. The other sets are evaluated for the resolve steps but not counted
// here.
int step_body(ContentIndexDocSetIteratorRef it, ContentIndexDocSetRef s, size_t *found,
              CIIndexSetRef empty) {
    const Eval ev{empty, it->docLimit};
    uint32_t from = 0, to = 0;
    bool more;
    if (!it->started) {
        // Ids above the merged mark exist as pending updates alone. With a mark of 900 and a limit
        // of 1000 the window is 901 to 1000, resolveEnd becomes 1001 and resolveStart 901.
        from = it->highestMerged + 1;
        to = it->docLimit;
        for (int64_t i = 0; i < it->setCount; ++i)
            process(ev, it->docSets[i], true, from, to, it->docSets[i] && it->docSets[i]->negative);
        kiLogInfo(LOG_CI, "Updates from %d to %d", int(from), int(to));
        it->started = 1;
        it->windowLow = from;
        it->windowHigh = to;
        it->resolveEnd = to + 1;
        it->resolveStart = from;
        more = BulkPayloadIterator_Step(it->bulk, &from, &to);
        if (it->bulk->fileState.failed) return kStepFault;
        for (int64_t i = 0; i < it->setCount; ++i) {
            ContentIndexDocSetRef set = it->docSets[i];
            if (!set) continue;
            // A hit merged for one set may raise windowHigh, and the sets after it are then
            // evaluated up to the raised top.
            it->windowHigh = squash_for_pulse(set, it->windowLow, it->windowHigh);
            process(ev, set, false, it->windowLow, it->windowHigh, set->negative);
        }
        kiLogInfo(LOG_CI, "1 Disk from %d to %d", int(it->windowLow), int(it->windowHigh));
    } else {
        // Saved before the loop, because squash_for_pulse may raise windowHigh while the trees are
        // evaluated over the window the last step left.
        const uint32_t a = it->windowLow, b = it->windowHigh;
        more = BulkPayloadIterator_Step(it->bulk, &from, &to);
        if (it->bulk->fileState.failed) return kStepFault;
        BulkPayloadIterator_Preload(it->bulk);
        it->resolveStart = b > to ? b : to;
        kiLogInfo(LOG_CI, "Got (%d to %d) Squashed (%d to %d)", int(from), int(to),
                  int(it->windowLow), int(it->windowHigh));
        for (int64_t i = 0; i < it->setCount; ++i) {
            ContentIndexDocSetRef set = it->docSets[i];
            if (!set) continue;
            it->windowHigh = squash_for_pulse(set, it->windowLow, it->windowHigh);
            process(ev, set, false, a, b, set->negative);
        }
        kiLogInfo(LOG_CI, "Range %d to %d", int(it->windowLow), int(it->windowHigh));
    }
    // After the last pulse nothing more can arrive, so all pending hits are merged and everything
    // from id 1 up is evaluated. A hit merged above windowLow raises it: from 40 with a hit at 55,
    // the range becomes 1 to 55.
    if (!more) {
        for (int64_t i = 0; i < it->setCount; ++i) {
            ContentIndexDocSetRef set = it->docSets[i];
            if (!set) continue;
            const uint32_t v = squash_update(set, 0);
            if (v > it->windowLow) it->windowLow = v;
            kiLogInfo(LOG_CI, "Finished iterator. Squashed (0 to %d) end:  %d", int(it->windowLow),
                      int(it->windowHigh));
            process(ev, set, false, 1, it->windowLow, set->negative);
        }
        it->resolveStart = 1;
    }
    int64_t c = 0;
    if (CIIndexSetRef v = ContentIndexDocSetVector(s))
        if (it->resolveEnd > it->resolveStart)
            c = CIIndexSetCountItemsInRange(v, it->resolveStart, it->resolveEnd - 1);
    kiLogInfo(LOG_CI, "OID Range %d to %d", int(it->resolveStart), int(it->resolveEnd) - 1);
    // A negated set matches the documents its vector lacks: for ids 901 to 1000 with 30 members
    // the count is 100 - 30 = 70. The floor of 0 covers an empty or inverted range.
    if (s->negative) {
        const int64_t range = int64_t(it->resolveEnd) - int64_t(it->resolveStart);
        c = range - c > 0 ? range - c : 0;
    }
    kiLogInfo(LOG_CI, "Found: %ld", long(c));
    // The pulse just read becomes the next window, with its top capped at the current low so the
    // windows keep moving down. After a low of 901, a pulse from 850 to 950 gives 850 to 901.
    it->windowHigh = it->windowLow < to ? it->windowLow : to;
    it->windowLow = from;
    *found += size_t(c);
    return more ? kCIDocSetStepMore : 0;
}

}  // namespace

int ContentIndexDocSet_Step(ContentIndexDocSetIteratorRef it, size_t *found) {
    if (!it) return 0;
    size_t ignored = 0;
    if (!found) found = &ignored;
    // Finishes in one step and, unlike the windowed path, assigns the count instead of adding to
    // it.
    if (it->allDocs) {
        ContentIndexDocSetContextReleasePositionLock(it->context);
        *found = it->docSets[0]->negative ? 0 : it->docLimit;
        return 0;
    }
    ContentIndexDocSetRef s = it->docSets[0];
    // These kinds can't produce hits, so the iteration ends at once and the lock is freed for
    // others early.
    if (!s || !s->ref || s->docIdSetType == Empty || s->docIdSetType == Mute) {
        ContentIndexDocSetContextReleasePositionLock(it->context);
        return 0;
    }
    if (ContentIndexDocSetContainsPhrase(s)) {
        if (CIPositionProtocolFunction protocol = gPositionProtocol.load())
            return protocol(it, s->negative, found);
        kiLogError(LOG_CI, "no position protocol for a phrase query");
        ContentIndexDocSetContextReleasePositionLock(it->context);
        return 0;
    }
    if (!it->bulk) return 0;
    // Made outside the guarded region: a caught fault skips nothing that owns memory.
    CIIndexSetRef empty = CIIndexSetCreateWithRange(nullptr, 0, it->docLimit, kCIIndexSetKindArray);
    const int r = ci_guarded_call(sAssertExceptionCallbacks, nullptr, kStepFault,
                                  [&]() -> int { return step_body(it, s, found, empty); });
    TSRelease(empty);
    // Reached by a failed postings read as well as a caught fault. The count is added at the very
    // end of the step body, so the failed step leaves found unchanged, and the caller sees an
    // ordinary finish.
    if (r == kStepFault) {
        log_caught();
        return 0;
    }
    return r;
}

void ContentIndexDocSetIteratorDispose(ContentIndexDocSetIteratorRef it) {
    if (!it) return;
    // Goes first, because it was built over the leaves of the sets and the postings reader of the
    // context, both of which may be freed by the releases that follow.
    if (it->bulk) BulkPayloadIterator_Dispose(it->bulk);
    for (int64_t i = 0; i < it->setCount; ++i) ContentIndexDocSetDispose(it->docSets[i]);
    ContentIndexDocSetContextRelease(it->context);
    free(it);
}
