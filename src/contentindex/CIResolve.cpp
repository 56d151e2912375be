// Resolve steps: the final, unresolved members of an iterator's first set, from the top down,
// become object ids, interface document ids, check bytes and (grouped) group codes and
// memberships of the further sets. A call stops when the buffers are full and the next one goes
// on right below the last document it examined. The object-id lock (shared) keeps the id array
// and the group map in place meanwhile.
#include <cstring>

#include "base/KILog.h"
#include "contentindex/CIDocSet.h"
#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

// walk returns 0 on each path, so resolve can treat a non-zero result as a walk that did not
// finish.
constexpr int kResolveFault = -1;
constexpr uint32_t kLegacyVersion = 63;

struct GroupCode {
    uint32_t code, group;
    bool flagged, special;
};

// The older layout packs six 5-bit codes into each 32-bit word: document 8 is in word 1, shifted
// by 10. The special test differs too. Here it compares the whole code with 15, so a flagged 31 is
// not special, while the newer layout compares the group alone and a flagged 17 still counts.
GroupCode group_code(const ContentIndex *ci, uint32_t d) {
    GroupCode g{};
    if (ci->version == kLegacyVersion) {
        g.code = (ci->groups[d / 6] >> ((d % 6) * 5)) & 0x1F;
        g.group = g.code & 0x0F;
        g.flagged = g.code & 0x10;
        g.special = g.code == 15;
    } else {
        g.code = index_groupCode(ci->groups, d);
        g.group = g.code & 0x1F;
        g.flagged = g.code & 0x20;
        g.special = g.group == 17;
    }
    return g;
}

// A null set has no members, and the range test keeps a document outside the set's span from
// reaching the lookup.
bool has(CIIndexSetRef v, uint32_t d) {
    return v && d >= v->_start && d <= v->_end && CIIndexSetHasIndex(v, d);
}

struct Resolve {
    ContentIndexDocSetIteratorRef it;
    uint64_t *oids, *docIds;
    uint8_t *checks;
    char *groups;
    char **memberships;
    const int64_t *groupMasks;
    size_t capacity;
    size_t *count;
    bool *anyCheck;
    uint32_t flags;
    size_t minGroups, earlyLimit;
    bool grouped;
    // results of the walk
    size_t n;
    bool stoppedEarly;
};

// One candidate; false when the walk must stop after it (early stop).
bool take(Resolve &r, ContentIndexPtr ci, ContentIndexDocSetRef s, CIIndexSetRef check, uint32_t d,
          bool negated, uint64_t &groupsSeen, bool &badGroupLogged) {
    // The group map and the id array are sized by capacity, so a higher number must not be used as
    // an index into either.
    if (d >= ci->capacity) return true;
    const GroupCode g = group_code(ci, d);
    if (g.code == 0) return true;
    if ((r.flags & kCIResolveSkipSpecial) && g.special) return true;
    if ((r.flags & kCIResolveSkipFlagged) && g.flagged) return true;
    // Groups 2 and 6 drop their flagged documents by default, each with its own flag to keep them;
    // unflagged documents of both pass.
    if (g.group == 2 && !(r.flags & kCIResolveKeepFlaggedGroup2) && g.flagged) return true;
    if (g.group == 6 && !(r.flags & kCIResolveKeepFlaggedGroup6) && g.flagged) return true;
    const int64_t further = r.it->setCount - 1;
    // -1 means no set has taken the document, -2 that a further set took it in a negated walk, and
    // 0 or more is the index of the further set that took it.
    int64_t remembered = -1;
    bool keptByFlag = false;
    if (r.grouped && r.groupMasks) {
        // A code can pass the zero test above and still have group 0, such as 0x20 in the newer
        // layout. The bounds also keep the shift below within 64 bits.
        if (g.group < 1 || g.group > 19) {  // a damaged groups file: skip the document
            if (!badGroupLogged) kiLogError(LOG_CI, "bad group code %u for doc %u", g.code, d);
            badGroupLogged = true;
            return true;
        }
        // A set bit is a full group, in a negated walk as in a normal one.
        const int64_t bit = int64_t(1) << g.group;
        const bool forFirst = !(r.groupMasks[0] & bit);
        if (!forFirst) {
            // The first set's group is full, so the document stays if a further set contains it
            // and still has room for its group. Mask 1 + i belongs to docSets[1 + i].
            for (int64_t i = 0; i < further; ++i) {
                if (r.groupMasks[1 + i] & bit) continue;
                if (has(ContentIndexDocSetVector(r.it->docSets[1 + i]), d)) {
                    if (!negated)
                        remembered = i;
                    else
                        remembered = -2;
                    break;
                }
            }
            if (remembered == -1) {
                if (!(r.flags & kCIResolveKeepMasked)) return true;
                keptByFlag = true;
            }
        }
    }
    const size_t n = r.n;
    // Written before the object id is tested. A document dropped just below leaves n unchanged, so
    // the next one overwrites this slot.
    if (r.grouped) r.groups[n] = char(g.code);
    const uint64_t oid = ci->oids[d];
    if (oid == 0) return true;
    r.oids[n] = oid;
    r.docIds[n] = d + ci->base;
    if (r.grouped && r.memberships && further > 0) {
        for (int64_t i = 0; i < further; ++i)
            r.memberships[i][n] =
                !r.it->allDocs && has(ContentIndexDocSetVector(r.it->docSets[1 + i]), d);
        if (remembered >= 0) KI_ASSERT(r.memberships[remembered][n], "nameMatch[j][count]");
    }
    if (r.checks) {
        r.checks[n] = s->flags == kDocSetAllChecked ? 1 : 0;
        if (s->flags == kDocSetSomeChecked && has(check, d)) {
            r.checks[n] = 1;
            if (r.anyCheck) *r.anyCheck = true;
            if (!r.grouped) kiLogError(LOG_CI, "Setting checkbyte for item %ld", long(n));
        }
        // Bit 0x2 marks a document kept although no set had room for its group. It combines with
        // the check bit, so a checked one reads 3.
        if (keptByFlag) r.checks[n] |= 0x2;
    }
    r.n = n + 1;
    if (r.grouped) {
        groupsSeen |= uint64_t(1) << (g.group & 63);
        // With minGroups 3 and earlyLimit 100, the walk stops at row 101 if its documents came
        // from two groups or fewer. That row is already stored, and minGroups 0 turns the test
        // off.
        if (r.minGroups && r.n > r.earlyLimit &&
            size_t(__builtin_popcountll(groupsSeen)) < r.minGroups) {
            r.stoppedEarly = true;
            return false;
        }
    }
    return true;
}

int walk(Resolve &r, ContentIndexPtr ci) {
    ContentIndexDocSetIteratorRef it = r.it;
    ContentIndexDocSetRef s = it->docSets[0];
    CIIndexSetRef v = ContentIndexDocSetVector(s);
    CIIndexSetRef check = ContentIndexDocSetCheckVector(s);
    // An iterator over all documents ignores the negated flag, since there is no set to take the
    // complement of.
    const bool negated = (r.flags & kCIResolveNegated) && !it->allDocs;
    uint64_t groupsSeen = 0;
    bool badGroupLogged = false;
    bool ranOut = true;
    bool examined = false;
    uint32_t last = 0;
    // resolveEnd is exclusive: 50 makes 49 the first candidate, and 0 leaves nothing to walk.
    const uint32_t top = it->resolveEnd ? it->resolveEnd - 1 : 0;
    const uint32_t bottom = it->allDocs ? 1 : it->resolveStart;
    auto visit = [&](uint32_t d) -> bool {  // false: stop the walk
        // Tested before last is updated, so a document that finds no room does not count as
        // examined and the next call starts with it.
        if (r.n >= r.capacity) return false;
        examined = true;
        last = d;
        return take(r, ci, s, check, d, negated, groupsSeen, badGroupLogged);
    };
    if (it->resolveEnd > bottom) {
        if (it->allDocs || negated) {
            // The d > 0 test ends the loop when bottom is 0, where the unsigned d >= bottom is
            // true for each value and d would wrap around.
            for (uint32_t d = top; d >= bottom && d > 0; --d) {
                // The complement also lets through members of the set that are in its check set.
                if (negated && has(v, d) && !has(check, d)) continue;
                if (!visit(d)) {
                    ranOut = false;
                    break;
                }
            }
        } else if (v) {
            CIIndexSetEnumerator e;
            CIIndexSetInitializeEnumeratorForRange(v, &e, bottom, top);
            // 0 and 0xFFFFFFFF both end the enumeration. Members must arrive from high to low,
            // because the last one seen becomes the new exclusive end.
            for (uint32_t d; (d = CIIndexSetEnumeratorNext(&e)) != 0 && d != 0xFFFFFFFF;) {
                if (!visit(d)) {
                    ranOut = false;
                    break;
                }
            }
            CIIndexSetEnumeratorDispose(&e);
        }
    }
    // With resolveStart 10 and resolveEnd 50, buffers that fill after document 30 leave resolveEnd
    // at 30, so the next call begins at 29. A completed walk makes both ends equal, and a stop
    // before the first document leaves them alone.
    if (ranOut)
        it->resolveEnd = it->resolveStart;
    else if (examined)
        it->resolveEnd = last > it->resolveStart ? last : it->resolveStart;
    if (!negated && !r.grouped) kiLogDebug(LOG_CI, "Processed %ld items", long(r.n));
    return 0;
}

int resolve(Resolve &r) {
    ContentIndexDocSetIteratorRef it = r.it;
    ContentIndexDocSetRef s = it->setCount > 0 ? it->docSets[0] : nullptr;
    if (!s) return 0;
    // Set before the early returns, so the caller gets a defined value once a first set exists;
    // take can later turn it on for a single document.
    if (r.anyCheck) *r.anyCheck = s->flags == kDocSetAllChecked;
    if (!ContentIndexDocSetVector(s) && !it->allDocs) return 0;
    if (*r.count >= r.capacity) return 0;  // full buffers: nothing examined, nothing passed over
    ContentIndexPtr ci = s->ref;
    if (!ci) return 0;
    KISharedMutex *lock = _CIGetOidLock(ci);
    lock->lock_shared();
    // Read under the lock, because the tables are used right after it.
    if (!ci->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
        lock->unlock_shared();
        return 0;
    }
    // Rows are appended after those of earlier calls. The new count stays in r until the walk has
    // succeeded, so after a fault *count still describes the old rows, whatever was written behind
    // them.
    r.n = *r.count;
    const int result = ci_guarded_index(ci, [&]() -> int {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kResolveFault,
                               [&]() -> int { return walk(r, ci); });
    });
    lock->unlock_shared();
    if (result != 0) {
        kiLogInfo(LOG_CI, "Caught mach exception");
        r.stoppedEarly = false;
        return 0;
    }
    *r.count = r.n;
    // 1 tells of the early stop for too few groups; full buffers and a finished walk both give 0.
    return r.stoppedEarly ? 1 : 0;
}

}  // namespace

// The result is 0 in each case, so progress shows in *count and in the iterator's resolveEnd. The
// keep-masked flag is removed because this form has no group masks.
int ContentIndexDocSetResolveOIDs_Step(ContentIndexDocSetIteratorRef iterator, uint64_t *oids,
                                       uint64_t *docIds, uint8_t *checks, size_t capacity,
                                       size_t *count, bool *anyCheck, uint32_t flags) {
    if (!iterator || !count) return 0;
    Resolve r{iterator,
              oids,
              docIds,
              checks,
              nullptr,
              nullptr,
              nullptr,
              capacity,
              count,
              anyCheck,
              flags & ~kCIResolveKeepMasked,
              0,
              0,
              false,
              0,
              false};
    (void)resolve(r);
    return 0;
}

// count must not be null here, since resolve reads through it unchecked. groupMasks and
// memberships may be null, which turns off the full-group test and the membership rows.
int ContentIndexDocSetResolveOIDsAndGroups_Step(ContentIndexDocSetIteratorRef iterator,
                                                uint64_t *oids, uint64_t *docIds, uint8_t *checks,
                                                char *groups, char **memberships,
                                                const int64_t *groupMasks, size_t capacity,
                                                size_t *count, bool *anyCheck, uint32_t flags,
                                                size_t minGroups, size_t earlyLimit) {
    KI_ASSERT(iterator, "iterator");
    Resolve r{iterator, oids,     docIds, checks,    groups,     memberships, groupMasks, capacity,
              count,    anyCheck, flags,  minGroups, earlyLimit, true,        0,          false};
    return resolve(r);
}
