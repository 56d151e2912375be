// Document sets: construction, the lazy combinators with their simplifications, disposal,
// containment, the constraints of phrase sets and the hand-over of pending update hits.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "contentindex/CIDocSet.h"

// Failed checks report the module path and the check texts the crash strings have always carried.
#define DOCSET_CHECK(condition, text, ...) \
    KI_CHECK("index/ContentIndex/ContentIndexQuery", condition, text, __VA_ARGS__)

namespace {

bool is_empty_or_null(ContentIndexDocSetRef s) { return !s || s->docIdSetType == Empty; }
bool is_kind(ContentIndexDocSetRef s, uint32_t kind) { return s && s->docIdSetType == kind; }

// The first call fixes the array's size and later ones do not grow it, so capacity must cover
// every child to come. The set takes its own reference; the caller still has to dispose the one it
// holds.
void add_child(ContentIndexDocSetRef set, ContentIndexDocSetRef child, uint32_t capacity) {
    if (!set->children.docSets)
        set->children.docSets =
            static_cast<ContentIndexDocSetRef *>(calloc(capacity ? capacity : 1, sizeof child));
    set->children.docSets[set->children.count++] = ContentIndexDocSetRetain(child);
}

}  // namespace

void ContentIndexDocSetCheckType(ContentIndexDocSetRef set) {
    DOCSET_CHECK(set->docIdSetType <= Proximity, "docIdSetType <= Proximity",
                 "Expected valid doc set type. Got %d", int(set->docIdSetType));
}

// The zeroed memory gives NULL pointers and zero counts, which disposal and add_child rely on. The
// new set starts with one reference, owned by the caller, and stores ref without retaining it.
ContentIndexDocSetRef _ContentIndexDocSetCreate(ContentIndexPtr ref, uint32_t type,
                                                uint32_t flags) {
    auto *set = static_cast<ContentIndexDocSetRef>(calloc(1, sizeof(_ContentIndexDocSet)));
    new (&set->refCount) std::atomic<int32_t>(1);
    set->magic = kCIDocSetMagic;
    set->ref = ref;
    set->docIdSetType = type;
    set->flags = flags;
    if (type == Term) set->leaf = calloc(1, sizeof(PayloadIterator));
    if (type == PositionTerm) set->leaf = calloc(1, sizeof(PayloadIterator__Positions));
    return set;
}

ContentIndexDocSetRef ContentIndexDocSetCreateEmpty(ContentIndexPtr ref) {
    return _ContentIndexDocSetCreate(ref, Empty, kDocSetExact);
}
ContentIndexDocSetRef ContentIndexDocSetCreateAll(ContentIndexPtr ref) {
    return _ContentIndexDocSetCreate(ref, All, kDocSetExact);
}
// Its type is All, so the combinators treat it as the full set; what sets it apart is the flag,
// which they pass on by OR when they build a new union or intersection.
ContentIndexDocSetRef ContentIndexDocSetCreateSkip(ContentIndexPtr ref) {
    return _ContentIndexDocSetCreate(ref, All, kDocSetAllChecked);
}
ContentIndexDocSetRef ContentIndexDocSetCreateNegatedSkip(ContentIndexPtr ref) {
    return _ContentIndexDocSetCreate(ref, Empty, kDocSetAllChecked);
}

ContentIndexDocSetRef ContentIndexDocSetRetain(ContentIndexDocSetRef set) {
    // Relaxed order is enough because the caller already holds a reference that keeps the set
    // alive. Ordering matters at the release, where the last owner must see the others' writes
    // before freeing.
    if (set) set->refCount.fetch_add(1, std::memory_order_relaxed);
    return set;
}

static void _ContentIndexDocSetDispose(ContentIndexDocSetRef set) {
    const uint32_t kind = set->docIdSetType;
    if (kind == Term) {
        if (set->leaf) PayloadIteratorDestroy(static_cast<PayloadIterator *>(set->leaf));
        free(set->leaf);
    } else if (kind == PositionTerm) {
        if (set->leaf)
            PayloadIteratorDestroy__Positions(static_cast<PayloadIterator__Positions *>(set->leaf));
        free(set->leaf);
        if (set->positionIterator) {
            PositionIteratorDestroy(set->positionIterator);
            free(set->positionIterator);
        }
        if (set->releaseUpdates && (set->liveUpdates || set->flushingUpdates))
            set->releaseUpdates(set->liveUpdates, set->flushingUpdates);
    } else if (kind <= Proximity && kind != Empty) {
        // All and Mute also arrive in this branch, because the union and intersection builders can
        // give them children.
        if (kind == Phrase || kind == Proximity) {
            if (set->positionReader) BulkPositionIterator_Dispose(set->positionReader);
            // The sentinel is no allocated array and must not reach free. NULL may pass: its count
            // is 0 and free accepts it.
            if (set->constraints != kCIDocSetNoConstraints) {
                for (uint32_t i = 0; i < set->children.constraint_count; ++i)
                    ContentIndexDocSetDispose(set->constraints[i]);
                free(set->constraints);
            }
        }
        for (CIIndexSetRef s : {set->result, set->interesting, set->check})
            if (s) TSRelease(s);
        free(set->proximities);
        if (!set->childrenBorrowed)
            for (uint32_t i = 0; i < set->children.count; ++i)
                ContentIndexDocSetDispose(set->children.docSets[i]);
        free(set->children.docSets);
    }
    set->refCount.~atomic();
    free(set);
}

void ContentIndexDocSetDispose(ContentIndexDocSetRef set) {
    if (!set) return;
    if (set->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) _ContentIndexDocSetDispose(set);
}

bool ContentIndexDocSetIsEmpty(ContentIndexDocSetRef set) { return is_empty_or_null(set); }
bool ContentIndexDocSetIsAll(ContentIndexDocSetRef set) { return is_kind(set, All); }
void ContentIndexDocSetSetNegative(ContentIndexDocSetRef set) {
    if (set) set->negative = 1;
}

// Keeps at most one limit per child: five limits for a set of three children store the first
// three. Earlier limits are replaced. Returns false when nothing is stored; a set of another kind
// is left untouched.
bool ContentIndexDocSetSetProximities(ContentIndexDocSetRef set, uint32_t count,
                                      const uint32_t *limits) {
    if (!is_kind(set, Proximity)) return false;
    const uint32_t n = count < set->children.count ? count : set->children.count;
    free(set->proximities);
    set->proximities = nullptr;
    if (n) {
        set->proximities = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
        memcpy(set->proximities, limits, n * sizeof(uint32_t));
    }
    set->proximityCount = n;
    return n != 0;
}

// Drops empty operands and returns a reference the caller must dispose. Empty with a Term gives
// that Term itself, Empty with Mute gives the Mute, and All with a Term gives a new All that still
// holds both as children.
ContentIndexDocSetRef ContentIndexDocSetUnionLazy(uint32_t count, ContentIndexDocSetRef *sets) {
    uint32_t e = 0, m = 0, a = 0, flags = 0;
    ContentIndexDocSetRef owner = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        ContentIndexDocSetRef s = sets[i];
        if (s) {
            flags |= s->flags;
            if (!owner) owner = s;
        }
        if (is_empty_or_null(s))
            ++e;
        else if (s->docIdSetType == Mute)
            ++m;
        else if (s->docIdSetType == All)
            ++a;
    }
    if (e == count || a == count) return ContentIndexDocSetRetain(sets[0]);
    const uint32_t kind = a > 0 ? All : (e + m == count ? Mute : Union);
    ContentIndexDocSetRef set =
        _ContentIndexDocSetCreate(owner ? owner->ref : nullptr, kind, flags);
    for (uint32_t i = 0; i < count; ++i)
        if (!is_empty_or_null(sets[i])) add_child(set, sets[i], count);
    if (set->children.count == 1) {
        ContentIndexDocSetRef only = ContentIndexDocSetRetain(set->children.docSets[0]);
        ContentIndexDocSetDispose(set);
        return only;
    }
    return set;
}

// One empty, missing or muted operand makes a mixed result Mute, though it keeps its children.
// Unlike the union, a single remaining child is not unwrapped: All with a Term gives an
// Intersection of one child.
ContentIndexDocSetRef ContentIndexDocSetIntersectionLazy(uint32_t count,
                                                         ContentIndexDocSetRef *sets) {
    uint32_t a = 0, e = 0, flags = 0;
    bool mute = false;
    ContentIndexDocSetRef owner = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        ContentIndexDocSetRef s = sets[i];
        if (s) {
            flags |= s->flags;
            if (!owner) owner = s;
        }
        if (is_kind(s, All)) ++a;
        if (is_empty_or_null(s)) ++e;
        if (is_empty_or_null(s) || is_kind(s, Mute)) mute = true;
    }
    if (a == count || e == count) return ContentIndexDocSetRetain(sets[0]);
    ContentIndexDocSetRef set =
        _ContentIndexDocSetCreate(owner ? owner->ref : nullptr, mute ? Mute : Intersection, flags);
    for (uint32_t i = 0; i < count; ++i) {
        ContentIndexDocSetRef s = sets[i];
        // All is neutral in an intersection. Duplicates are dropped just when adjacent: A, A, B
        // becomes A, B, while A, B, A keeps all three.
        if (!s || s->docIdSetType == All || (i > 0 && s == sets[i - 1])) continue;
        add_child(set, s, count);
    }
    return set;
}

// An empty a is tested before a full b, so it is returned itself and no new set is made. In the
// set built at the end, child 0 is what is kept and child 1 what is taken away; the constraint
// step depends on that order.
ContentIndexDocSetRef ContentIndexDocSetExceptLazy(ContentIndexDocSetRef a,
                                                   ContentIndexDocSetRef b) {
    if (!a) return nullptr;
    if (a->docIdSetType == Empty || is_empty_or_null(b)) return ContentIndexDocSetRetain(a);
    if (b->docIdSetType == All) return ContentIndexDocSetCreateEmpty(a->ref);
    if (a->docIdSetType == All) return ContentIndexDocSetNotLazy(b);
    ContentIndexDocSetRef set = _ContentIndexDocSetCreate(a->ref, Except, a->flags | b->flags);
    add_child(set, a, 2);
    add_child(set, b, 2);
    return set;
}

ContentIndexDocSetRef ContentIndexDocSetNotLazy(ContentIndexDocSetRef set) {
    if (!set) return nullptr;
    if (set->docIdSetType == All) return ContentIndexDocSetCreateEmpty(set->ref);
    if (set->docIdSetType == Empty) return ContentIndexDocSetCreateAll(set->ref);
    ContentIndexDocSetRef n = _ContentIndexDocSetCreate(set->ref, Not, set->flags);
    add_child(n, set, 1);
    return n;
}

// Entry e gets the slot *nextSlot + e, and each further pattern of an entry takes a slot from
// *nextExtraSlot. With these at 4 and 10 and two entries, the second having two patterns, the
// entries use 4 and 5, the extra pattern uses 10 and shares the leaf and queue of slot 5, and the
// counters end at 6 and 11. The arrays must have room for both ranges.
ContentIndexDocSetRef CINMakeDocSet(ContentIndexPtr ref, ContentIndexQueryNodeRef node,
                                    uint32_t *nextSlot, uint32_t *nextExtraSlot, void **leafRecords,
                                    QueryNode *patterns, ContentIndexDocSetRef *docSets,
                                    OQueue_offset_t **queueOf, OQueue_offset_t *queues,
                                    OQueue_offset_t **positionQueues) {
    const int32_t n = node ? node->entryCount : 0;
    const bool positions = node && (node->matchFlags & kQNNeedsPositions);
    for (int32_t e = 0; e < n; ++e) {
        const uint32_t s = *nextSlot + uint32_t(e);
        const QueryNodeEntry &entry = node->entries[e];
        patterns[s] = entry.patterns[0];
        oqinit_offset_t(&queues[s], 1024);
        queueOf[s] = &queues[s];
        if (positions && positionQueues) {
            positionQueues[s] = static_cast<OQueue_offset_t *>(calloc(1, sizeof(OQueue_offset_t)));
            oqinit_offset_t(positionQueues[s], 1024);
        }
        docSets[s] =
            _ContentIndexDocSetCreate(ref, positions ? PositionTerm : Term, node->docSetFlags);
        leafRecords[s] = docSets[s]->leaf;
        for (int32_t p = 1; p < entry.patternCount && p < kQNMaxPatterns; ++p) {
            const uint32_t x = (*nextExtraSlot)++;
            patterns[x] = entry.patterns[p];
            leafRecords[x] = leafRecords[s];
            queueOf[x] = queueOf[s];
        }
    }
    ContentIndexDocSetRef *sets = docSets + *nextSlot;
    ContentIndexDocSetRef result;
    if (n <= 0) {
        result = ContentIndexDocSetCreateEmpty(ref);
    } else if (n == 1) {
        result = sets[0];
    } else {
        // Position flags win over kQNUnion, and kQNPositions wins over kQNPositions2. With none of
        // the three set, the entries are intersected.
        if (node->matchFlags & (kQNPositions | kQNPositions2)) {
            const uint32_t kind = (node->matchFlags & kQNPositions) ? Phrase : Proximity;
            bool anyEmpty = false, allAll = true;
            for (int32_t i = 0; i < n; ++i) {
                anyEmpty |= is_empty_or_null(sets[i]);
                allAll &= is_kind(sets[i], All);
            }
            if (anyEmpty) {
                result = ContentIndexDocSetCreateEmpty(ref);
            } else if (allAll) {
                result = ContentIndexDocSetRetain(sets[0]);
            } else {
                result = _ContentIndexDocSetCreate(sets[0]->ref, kind, kDocSetExact);
                for (int32_t i = 0; i < n; ++i)
                    if (!is_kind(sets[i], All)) add_child(result, sets[i], uint32_t(n));
            }
        } else if (node->matchFlags & kQNUnion) {
            result = ContentIndexDocSetUnionLazy(uint32_t(n), sets);
        } else {
            result = ContentIndexDocSetIntersectionLazy(uint32_t(n), sets);
        }
        // The result took its own references in add_child, so the creation references are dropped.
        // From here on the docSets and leafRecords entries are borrowed and stay valid while the
        // result lives. With a single entry the creation reference went to the caller instead.
        for (int32_t i = 0; i < n; ++i) ContentIndexDocSetDispose(sets[i]);
    }
    *nextSlot += uint32_t(n > 0 ? n : 0);
    return result;
}

// ---- Vectors, containment, updates ----

CIIndexSetRef ContentIndexDocSetVector(ContentIndexDocSetRef set) {
    if (!set) return nullptr;
    switch (set->docIdSetType) {
        case Term:
        case PositionTerm:
            // Both leaf kinds are read through ItemIterator, so result has to lie at the same
            // place in each record. The vector is returned without a retain.
            return set->leaf ? static_cast<ItemIterator *>(set->leaf)->result : nullptr;
        case Empty:
        case All:
        case Mute:
            return nullptr;
        default:
            ContentIndexDocSetCheckType(set);
            return set->result;
    }
}

CIIndexSetRef ContentIndexDocSetCheckVector(ContentIndexDocSetRef set) {
    if (!set) return nullptr;
    if (set->docIdSetType == Term)
        return set->leaf ? static_cast<PayloadIterator *>(set->leaf)->flaggedOnly : nullptr;
    if (set->docIdSetType >= Union && set->docIdSetType <= Except) return set->check;
    return nullptr;
}

PayloadIterator__Changes *ContentIndexDocSetChanges(ContentIndexDocSetRef set) {
    if (!is_kind(set, Term) || !set->leaf) return nullptr;
    return &static_cast<PayloadIterator *>(set->leaf)->changes;
}

// Answers from the resolved vector, so a compound set that has no result yet says false, even a
// Not.
bool ContentIndexDocSetContainsDocId(ContentIndexDocSetRef set, uint64_t docId) {
    if (!set || set->docIdSetType == Empty || set->docIdSetType == Mute) return false;
    if (set->docIdSetType == All) return true;
    // Vectors number documents from the index's base: with base 1000, document 1005 is looked up
    // as 5.
    const uint32_t d = uint32_t(docId - (set->ref ? set->ref->base : 0));
    CIIndexSetRef v = ContentIndexDocSetVector(set);
    if (!v || d < v->_start || d > v->_end) return false;
    return CIIndexSetHasIndex(v, d);
}

// Leaves constrain by their own result, compound sets by interesting. No reference is taken for
// the caller. The test against Mute relies on the compound kinds standing after it in the enum.
CIIndexSetRef ContentIndexDocSetGrabConstrainingVector(ContentIndexDocSetRef set) {
    if (!set) return nullptr;
    const uint32_t kind = set->docIdSetType;
    if (kind == Term || kind == PositionTerm) return ContentIndexDocSetVector(set);
    if (kind <= Mute) return nullptr;
    return set->interesting;
}

// Moves the pending changes and leaves the source empty. An empty or muted target fails the check
// just when there are changes to move; with a target of another kind than Term they stay in the
// source.
void ContentIndexDocSetCopyUpdates(ContentIndexDocSetRef target, ContentIndexDocSetRef source) {
    PayloadIterator__Changes *from = ContentIndexDocSetChanges(source);
    if (!from || from->count == 0) return;
    DOCSET_CHECK(!(!target || target->docIdSetType == Empty || target->docIdSetType == Mute),
                 "!(!target || target->docIdSetType==Empty || target->docIdSetType==Mute)", "");
    PayloadIterator__Changes *to = ContentIndexDocSetChanges(target);
    if (!to) return;
    // The old ids must be freed before the assignment overwrites their pointers. Clearing the
    // source afterwards keeps two leaves from holding the same ids.
    ChangeHolderFreeDocIds(to);
    *to = *from;
    *from = PayloadIterator__Changes{};
}

CIIndexSetRef NormalResolvedDocSet(TSAllocatorRef allocator, uint32_t n) {
    return CIIndexSetCreateWithRange(allocator, 0, n, kCIIndexSetKindArray);
}
CIIndexSetRef CheckResolvedDocSet(TSAllocatorRef allocator, uint32_t n) {
    return CIIndexSetCreateWithRange(allocator, 0, n, kCIIndexSetKindArray);
}
CIIndexSetRef NormalInterestingDocSet(TSAllocatorRef allocator, uint32_t n) {
    return CIIndexSetCreateWithRange(allocator, 0, n, kCIIndexSetKindArray);
}
CIIndexSetRef PhraseResolvedDocSet(TSAllocatorRef allocator, uint32_t low, uint32_t high,
                                   uint32_t form) {
    return CIIndexSetCreateWithRange(allocator, low, high, form);
}

// ---- Optimisation: constraints of phrase sets ----

namespace {

// One step on the path from the root to a phrase set: an Intersection or Except, and the index of
// the child through which the path goes down.
struct ChainLink {
    ContentIndexDocSetRef node;
    uint32_t child;
};

// A copy of node without the child on the path; shares the children.
ContentIndexDocSetRef copy_without(ContentIndexDocSetRef node, uint32_t skip) {
    DOCSET_CHECK(skip < node->children.count, "bChild < docSet->children.count", "");
    ContentIndexDocSetRef copy =
        _ContentIndexDocSetCreate(node->ref, node->docIdSetType, node->flags);
    DOCSET_CHECK(copy->children.constraint_count == 0, "newSet->children.constraint_count==0", "");
    // The child pointers below are copied without a retain; without this flag, disposal would drop
    // references the copy never took. The copy is usable only while those children live.
    copy->childrenBorrowed = 1;
    copy->children.docSets = static_cast<ContentIndexDocSetRef *>(
        calloc(node->children.count ? node->children.count : 1, sizeof(ContentIndexDocSetRef)));
    for (uint32_t i = 0; i < node->children.count; ++i)
        if (i != skip) copy->children.docSets[copy->children.count++] = node->children.docSets[i];
    return copy;
}

void optimize(ContentIndexDocSetRef set, std::vector<ChainLink> &chain) {
    if (!set) return;
    switch (set->docIdSetType) {
        case Union:
        case Not:
            // No link is pushed here: the other members of a union do not limit what a phrase set
            // below may match, and a Not has no other members.
            for (uint32_t i = 0; i < set->children.count; ++i)
                optimize(set->children.docSets[i], chain);
            return;
        case Intersection:
        case Except:
            for (uint32_t i = 0; i < set->children.count; ++i) {
                chain.push_back({set, i});
                optimize(set->children.docSets[i], chain);
                chain.pop_back();
            }
            return;
        case Phrase:
        case Proximity:
            // A phrase set reached again, by a second path or a second pass, already has
            // constraints, which describe one place in the tree and may be wrong for another. They
            // are dropped, and the sentinel stops later visits from adding new ones.
            if (set->constraints != kCIDocSetNoConstraints && set->children.constraint_count > 0) {
                for (uint32_t i = 0; i < set->children.constraint_count; ++i)
                    ContentIndexDocSetDispose(set->constraints[i]);
                free(set->constraints);
                set->constraints = kCIDocSetNoConstraints;
                set->children.constraint_count = 0;
                return;
            }
            if (set->constraints == kCIDocSetNoConstraints || chain.empty()) return;
            set->constraints = static_cast<ContentIndexDocSetRef *>(
                calloc(chain.size(), sizeof(ContentIndexDocSetRef)));
            // Runs from the nearest step outward, so constraints[0] comes from the closest
            // ancestor.
            for (size_t k = chain.size(); k-- > 0;) {
                const ChainLink &link = chain[k];
                ContentIndexDocSetRef c = copy_without(link.node, link.child);
                // In Except(P, B) the copy holds just B, and P matters only outside B, so the
                // constraint becomes Not of a Union of B. In Except(A, P) the copy holds A and
                // stays as it is, since P matters only inside A.
                if (link.node->docIdSetType == Except && link.child == 0) {
                    c->docIdSetType = Union;
                    ContentIndexDocSetRef n = ContentIndexDocSetNotLazy(c);
                    ContentIndexDocSetDispose(c);
                    c = n;
                }
                set->constraints[set->children.constraint_count++] = c;
            }
            return;
        default:
            // Leaves end the descent here, and so do All and Mute sets that have children: phrase
            // sets below those get no constraints by this path.
            ContentIndexDocSetCheckType(set);
            return;
    }
}

}  // namespace

// The constraints borrow children from the tree, so its sets have to stay alive as long as the
// constraints are used. Run this once per tree: a second run removes the constraints again.
void ContentIndexOptimizeDocSet(ContentIndexDocSetRef root) {
    std::vector<ChainLink> chain;
    optimize(root, chain);
}
