// KIBulkSetAttributes: access check, journal record, id order, the in-flight bag and one bulk
// enqueue. A journalled batch is written and queued under the journal mutex, so a sync that
// detaches the journal sees every update recorded in it counted as pending.
#include "core/index/KIBulkSetAttributes.h"

#include <host/QVPlistBytes.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/KILog.h"
#include "core/index/KIJournal.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"

namespace {

// Turns one bulk request into queued attribute updates. The request is validated as a whole,
// checked for access, recorded for the journal if asked, sorted, and made into one context per
// entry, which setAttributes receives from the queue. Refused entries are queued too, as dummies,
// so the batch keeps its size and its last context can carry the completion. The in-flight maps of
// the index are changed under inFlightLock. Until the enqueue a failure frees the contexts here;
// after it they are the queue's.
bool is_dict(TSTypeRef v) { return v && TSGetTypeID(v) == TSDictionaryGetTypeID(); }

struct BulkCompletion {
    KIBulkSetCompletion function;
    void *context;
};
// Frees its own context after the call, so it must run at most once for each BulkCompletion.
void bulk_completion(void *context, bool canceled) {
    auto *c = static_cast<BulkCompletion *>(context);
    c->function(c->context, canceled);
    std::free(c);
}

// The in-flight bag: an importer update marks its id (once) and drops what queued behind an
// earlier one; any other update of a marked id leaves its dictionary for the importer's update.
void register_in_flight(KIRef index, uint64_t oid, bool importer, TSDictionaryRef attributes) {
    // inFlight and pending must change together under this lock. Say id 7 is free: an importer
    // update marks it, a plain update then adds its dictionary to pending[7], and a second
    // importer update drops that list while the mark stays. A plain update of an unmarked id
    // changes neither map.
    ki_update_state &u = index->updates;
    KIMutexLock lock(u.inFlightLock);
    auto it = u.inFlight.find(oid);
    if (it != u.inFlight.end()) {
        if (importer) {
            auto p = u.pending.find(oid);
            if (p != u.pending.end()) {
                if (p->second) TSRelease(p->second);
                u.pending.erase(p);
            }
        } else if (attributes) {
            TSMutableArrayRef &list = u.pending[oid];
            // The lookup creates an empty slot for a new id, so the list is made on first use. The
            // map owns it, which is why it is released before the slot is erased above.
            if (!list) list = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
            if (list) TSArrayAppendValue(list, attributes);
        }
    } else if (importer) {
        u.inFlight[oid] = 1;
    }
}

// The journal record of the allowed entries that carry a dictionary; empty when there are none.
std::vector<uint8_t> journal_record(const std::vector<OIDAttrPair> &entries) {
    // ids and dicts are filled in step: the id at position i belongs to the dictionary at position
    // i.
    std::vector<uint64_t> ids;
    TSMutableArrayRef dicts = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    if (!dicts) return {};
    for (const OIDAttrPair &e : entries) {
        if (e.refused || !e.attributes) continue;
        ids.push_back(e.oid);
        TSArrayAppendValue(dicts, e.attributes);
    }
    std::vector<uint8_t> record;
    if (!ids.empty()) {
        QVPlistBytesRef plist = QVPlistBytesCreateMutableUsingMalloc(nullptr, 0);
        // If any step fails the record stays empty, and the caller queues the batch without a
        // journal record.
        if (plist && QVPlistBytesBeginPlist(plist) && _QVPlistBytesAddObject(plist, dicts) &&
            QVPlistBytesEndPlist(plist) && QVPlistBytesGetBytePtr(plist))
            record = ki_journal_attr_record(ids, QVPlistBytesGetBytePtr(plist),
                                            size_t(QVPlistBytesGetLength(plist)));
        else
            kiLogError(LOG_STORE, "Cannot journal a batch of %zu entries", ids.size());
        if (plist) TSRelease(plist);
    }
    TSRelease(dicts);
    return record;
}

void free_contexts(std::vector<ki_set_attr_ctx *> &contexts) {
    for (ki_set_attr_ctx *c : contexts) {
        // Slots are empty when creating the contexts stopped part of the way.
        if (!c) continue;
        // The completion is dropped without being called: a failed request answers with false and
        // errno instead.
        if (c->completion == bulk_completion) std::free(c->completionContext);
        ki_set_attr_ctx_free(c);
    }
    contexts.clear();
}

}  // namespace

bool ki_bulk_set_attributes(KIRef index, const ki_bulk_request &r, KIJournal *replayJournal) {
    if (!ki_valid_index(index) || (r.count >= 2 && (!r.oids || !r.attributes)) ||
        (r.user && TSGetTypeID(r.user) != ki::user_ctx_type_id())) {
        errno = EINVAL;
        return false;
    }
    const uint32_t options = r.options;
    const bool importer = options & kKIUpdImporter;
    if (r.count < 2) {  // nothing to queue: the caller's completion must still come
        if (r.completion) r.completion(r.completionContext, false);
        return true;
    }
    // Slot 0 of the request's arrays is not used, and count includes it: a count of 4 means three
    // entries, in slots 1 to 3.
    const size_t n = size_t(r.count) - 1;
    for (size_t i = 1; i <= n; ++i) {
        // An entry may come without a dictionary, but one value of another type refuses the whole
        // batch before anything is queued.
        if ((r.attributes[i] && !is_dict(r.attributes[i])) ||
            (r.extras && r.extras[i] && !is_dict(r.extras[i]))) {
            errno = EINVAL;
            return false;
        }
    }
    // Importer and extended updates go to the hold queue, except for kind 10, which takes the
    // ordinary queue whatever its options.
    const bool holdQueue = r.kind != 10 && (options & (kKIUpdImporter | kKIUpdExtended));
    ki_workqueue *queue =
        index->workqueues.queues[holdQueue ? kKIQueueHold : kKIQueueSetAttributes];
    if (!queue) {
        errno = EINVAL;
        return false;
    }
    if (ki::log_enabled(LOG_GENERAL, 5))
        for (size_t i = 1; i <= n; ++i)
            kiLogDebug(LOG_GENERAL, "Enqueue attribute change %llx.",
                       (unsigned long long)r.oids[i]);

    // Access answers: 0 allowed.
    std::vector<char> answers(n, 0);
    if (r.user && !(options & (kKIUpdImporter | kKIUpdKind6 | kKIUpdExtended))) {
        // Entries start as refused, so one the check does not answer stays refused. After a failed
        // check the answers are set again, because some may already have been changed to allowed.
        std::fill(answers.begin(), answers.end(), 1);
        ki::PermissionIndex perm{index->psid, index->dirFd, true};
        if (ki::checkAccessForOIDs(n, r.oids + 1, answers.data(), r.user, &perm, nullptr, false,
                                   false) != 0) {
            kiLogError(LOG_STORE, "Access check of %zu entries failed: all refused", n);
            std::fill(answers.begin(), answers.end(), 1);
        }
    }
    std::vector<OIDAttrPair> entries(n);
    bool anyAllowed = false;
    for (size_t i = 0; i < n; ++i) {
        entries[i] = {r.oids[i + 1], r.parents ? r.parents[i + 1] : 0, r.attributes[i + 1],
                      r.extras ? r.extras[i + 1] : nullptr, answers[i] != 0};
        anyAllowed |= !entries[i].refused;
    }
    std::vector<uint8_t> record;
    // Built before the sort and outside the journal lock, in the order of the request. A replay
    // writes no new record; its updates are counted on replayJournal below.
    if ((options & kKIUpdJournal) && anyAllowed && !replayJournal) record = journal_record(entries);
    // Importer batches keep the caller's order. In the others a stable sort keeps several updates
    // of one id in the order given. Ids compare as signed numbers, so one with the top bit set
    // comes before 1.
    if (!importer)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const OIDAttrPair &a, const OIDAttrPair &b) {
                             return int64_t(a.oid) < int64_t(b.oid);
                         });

    std::vector<ki_set_attr_ctx *> contexts(n, nullptr);
    std::vector<uint64_t> jobIds(n, 0);
    const double now = TSAbsoluteTimeGetCurrent();
    for (size_t i = 0; i < n; ++i) {
        const OIDAttrPair &e = entries[i];
        uint32_t o = options;
        if (e.oid == 0 || e.refused) o |= kKIUpdDummy;
        TSDictionaryRef attributes = e.attributes;
        int32_t txn = r.transactionId;
        // A dictionary of fewer than two entries is dropped and the update marked kKIUpdRecovery.
        // A transaction id of -1 becomes 1 only with a recovery store in use; without one the
        // update gets kKIUpdImporterVisible instead. So a one-entry dictionary with a recovery
        // store and id -1 is queued with no attributes, kKIUpdRecovery and id 1.
        if (options & kKIUpdKind6) {
            const bool kept = attributes && TSDictionaryGetCount(attributes) >= 2;
            if (!kept) attributes = nullptr;
            const bool recoveryStore = index->recoveryStore && !index->has_flag(kKIFlagOption1);
            if (kept) {
                if (!recoveryStore)
                    o |= kKIUpdImporterVisible;
                else if (txn == -1)
                    txn = 1;
            } else {
                o |= kKIUpdRecovery;
                if (recoveryStore) {
                    if (txn == -1) txn = 1;
                } else {
                    o |= kKIUpdImporterVisible;
                }
            }
            kiLogDebug(LOG_STORE, "PUSH REPAIR oid:%lld, f:%x", (long long)e.oid, o);
        }
        ki_set_attr_ctx *c = ki_set_attr_ctx_create(index, e.oid, attributes, r.user, o, r.kind);
        if (!c) {
            free_contexts(contexts);
            errno = ENOMEM;
            return false;
        }
        contexts[i] = c;
        c->newParent = e.newParent;
        // Retained because the context is used after this call has returned.
        if (e.extra) c->extra = static_cast<TSDictionaryRef>(TSRetain(e.extra));
        c->transactionId = txn;
        c->tag = r.tag;
        c->enqueueTime = now;
        jobIds[i] = e.refused ? 0 : e.oid;
    }
    // The completion goes on the last context in queue order, after the sort. A tagged batch that
    // is not an importer's is answered at the end of this function instead, so the two conditions
    // must stay opposites.
    if (r.completion && (importer || !r.tag)) {
        auto *bc = static_cast<BulkCompletion *>(std::malloc(sizeof(BulkCompletion)));
        if (!bc) {
            free_contexts(contexts);
            errno = ENOMEM;
            return false;
        }
        *bc = {r.completion, r.completionContext};
        contexts[n - 1]->completion = bulk_completion;
        contexts[n - 1]->completionContext = bc;
    }
    // The texts are tokenized here, on the caller's thread, before the queue applies the
    // updates one at a time.
    for (ki_set_attr_ctx *c : contexts) ki_set_attr_pretokenize(c);
    // Done before the enqueue, so the marks are in place before the queue can start on an update.
    for (size_t i = 0; i < n; ++i)
        if (!entries[i].refused && entries[i].oid)
            register_in_flight(index, entries[i].oid, importer, entries[i].attributes);

    const uint64_t tag = uint64_t(reinterpret_cast<uintptr_t>(r.tag));
    auto enqueue = [&] {
        ki_enqueue_work_bulk(queue, uint32_t(n), setAttributes,
                             reinterpret_cast<void **>(contexts.data()), tag, jobIds.data());
    };
    if (replayJournal) {
        // Each update is counted on the journal before it is queued, so none can finish uncounted.
        for (size_t i = 0; i < n; ++i)
            if (!entries[i].refused) contexts[i]->journal = ki_journal_note_update(replayJournal);
        enqueue();
    } else if (!record.empty()) {
        KIMutexLock lock(index->journalLock);
        KIJournal *journal = nullptr;
        // A failed append is only logged and the batch is still queued; without a journal the loop
        // below counts nothing.
        if (int err = ki_journal_append(index, record, &journal))
            kiLogInfo(LOG_STORE, "Error writing to log file: %d", err);
        for (size_t i = 0; journal && i < n; ++i)
            if (!entries[i].refused && entries[i].attributes)
                contexts[i]->journal = ki_journal_note_update(journal);
        enqueue();
    } else {
        enqueue();
    }
    // Here the completion means that the batch was queued, not that its updates were applied.
    if (!importer && r.tag && r.completion) r.completion(r.completionContext, false);
    return true;
}
