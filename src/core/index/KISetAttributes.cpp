// KISetAttributes and the work function that applies one update.
#include "core/index/KISetAttributes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "contentindex/ContentIndex.h"
#include "core/index/KIAttrFields.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIJournal.h"
#include "core/index/KIPreProcess.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"
#include "paths/KIPersistentIDStore.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

const ki_content_index_ops &ci() { return ki_ci_ops(); }

bool is_type(TSTypeRef v, TSTypeID id) { return v && TSGetTypeID(v) == id; }

void release_ctx(ki_set_attr_ctx *ctx, bool canceled) {
    if (ctx->completion) ctx->completion(ctx->completionContext, canceled);
    ki_set_attr_ctx_free(ctx);
}

// The caller's tokens of the text, offered to the inversions of this thread while alive.
class PretokensInUse {
public:
    explicit PretokensInUse(const TermUpdateSetPretokenized *tokens) {
        TermUpdateSetUsePretokenized(tokens);
    }
    ~PretokensInUse() { TermUpdateSetUsePretokenized(nullptr); }
    PretokensInUse(const PretokensInUse &) = delete;
    PretokensInUse &operator=(const PretokensInUse &) = delete;
};

bool dict_has(TSDictionaryRef d, const char *key) {
    if (!d) return false;
    TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
    const bool has = TSDictionaryContainsKey(d, k);
    TSRelease(k);
    return has;
}

TSTypeRef dict_get(TSDictionaryRef d, const char *key) {
    if (!d) return nullptr;
    TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
    TSTypeRef v = static_cast<TSTypeRef>(TSDictionaryGetValue(d, k));
    TSRelease(k);
    return v;
}

// Whether the content type (or its tree) makes the worker's text the item's own text.
bool text_type_worker_handled(TSDictionaryRef attributes, TSDictionaryRef extra) {
    TSTypeRef type = dict_get(attributes, "kQVItemContentType");
    if (is_type(type, TSStringGetTypeID())) {
        TSStringRef t = static_cast<TSStringRef>(type);
        if (TSEqual(t, TSSTR("base.plain-text")) || TSEqual(t, TSSTR("base.data")) ||
            TSStringHasPrefix(t, TSSTR("dyn.")))
            return true;
    }
    TSTypeRef tree = dict_get(extra, "kQVItemContentTypeTree");
    if (!tree) tree = dict_get(attributes, "kQVItemContentTypeTree");
    if (is_type(tree, TSArrayGetTypeID())) {
        TSArrayRef a = static_cast<TSArrayRef>(tree);
        return TSArrayContainsValue(a, TSRangeMake(0, TSArrayGetCount(a)),
                                    TSSTR("base.plain-text"));
    }
    return false;
}

bool field_bool(datastore_info *store, db_obj *object, const char *name) {
    db_field *f = nullptr;
    void *v = nullptr;
    return object && db_get_field(store, object, name, &f, &v) == 0 && f &&
           (f->flags & DB_FIELD_BOOLEAN) && f->data_len && static_cast<uint8_t *>(v)[0];
}

void apply_dictionary(TSDictionaryRef d, PreProcContext *pre) {
    if (d) TSDictionaryApplyFunction(d, preProcess, pre);
}

}  // namespace

int32_t ki_update_kind_for_options(uint32_t o, int32_t given, bool userVisible) {
    const bool importer = o & kKIUpdImporter;
    int32_t kind;
    if (o & kKIUpdKind4)
        kind = 4;
    else if (o & kKIUpdKind6)
        kind = 6;
    else if (o & kKIUpdRecovery)
        kind = 7;
    else if (!importer || (o & kKIUpdImporterVisible5))
        kind = 5;
    else if (userVisible)
        kind = 3;
    else if (o & kKIUpdImporterKind9)
        kind = 9;
    else if (o & kKIUpdImporterKind5)
        kind = 5;
    else
        kind = 0;
    if (importer && !(o & kKIUpdKeepKind3) && kind == 3) kind = (o & kKIUpdImporterKind1) ? 1 : 2;
    if (given == 10 || given == 11) kind = given;
    return kind;
}

ki_set_attr_ctx *ki_set_attr_ctx_create(KIRef index, uint64_t oid, TSDictionaryRef attributes,
                                        KIUserCtxRef user, uint32_t options, int32_t kind) {
    auto *ctx = static_cast<ki_set_attr_ctx *>(std::calloc(1, sizeof(ki_set_attr_ctx)));
    if (!ctx) return nullptr;
    ctx->index = index;
    ctx->oid = oid;
    ctx->attributes = attributes ? static_cast<TSDictionaryRef>(TSRetain(attributes)) : nullptr;
    if (user) TSRetain(user);
    ctx->user = user;
    ctx->options = options;
    ctx->updateKind = kind;
    ctx->enqueueTime = TSAbsoluteTimeGetCurrent();
    return ctx;
}

void ki_set_attr_ctx_free(ki_set_attr_ctx *ctx) {
    if (ctx->user) TSRelease(ctx->user);
    if (ctx->attributes) TSRelease(ctx->attributes);
    if (ctx->extra) TSRelease(ctx->extra);
    TermUpdateSetPretokenizedFree(ctx->pretokens);
    ki_journal_update_done(ctx->journal);
    std::free(ctx);
}

namespace {

// The short property strings of an update, tokenized ahead beside its text.
struct PropertyStrings {
    CITokenizer *tokenizer;
    TermUpdateSetPretokenized **tokens;
    TSTypeRef text;  // the text, tokenized apart
    int left = 16;   // strings still taken
    void take(TSTypeRef v) {
        if (left <= 0 || v == text || !is_type(v, TSStringGetTypeID()) ||
            TSStringGetLength(static_cast<TSStringRef>(v)) > CIStringTokens::kMaxUnits)
            return;
        --left;
        *tokens = TermUpdateSetPretokenizeProperty(*tokens, tokenizer, static_cast<TSStringRef>(v));
    }
};

void take_property_strings(const void *, const void *value, void *context) {
    auto *ps = static_cast<PropertyStrings *>(context);
    auto v = static_cast<TSTypeRef>(value);
    if (is_type(v, TSArrayGetTypeID())) {
        auto a = static_cast<TSArrayRef>(v);
        const TSIndex n = TSArrayGetCount(a);
        for (TSIndex i = 0; i < n; ++i) ps->take(TSArrayGetValueAtIndex(a, i));
        return;
    }
    ps->take(v);
}

}  // namespace

void ki_set_attr_pretokenize(ki_set_attr_ctx *ctx) {
    KIRef index = ctx->index;
    if (ctx->pretokens || !ctx->attributes || ctx->oid == 0 ||
        (ctx->options & (kKIUpdDummy | kKIUpdRecovery | kKIUpdDeleteFirst)) || index->legacy_ci())
        return;
    const bool legacy = index->has_flag(kKIFlagLegacyTokenizer);
    CITokenizer *tokenizer = CIRetainIndexingTokenizer(legacy);
    if (!tokenizer) return;
    // The inversion hands the tokenizer the update's own dictionary as its metadata.
    TSTypeRef text = dict_get(ctx->attributes, "kQVItemTextContent");
    if (is_type(text, TSStringGetTypeID()))
        ctx->pretokens =
            TermUpdateSetPretokenize(tokenizer, static_cast<TSStringRef>(text), ctx->attributes);
    PropertyStrings strings{tokenizer, &ctx->pretokens, text};
    TSDictionaryApplyFunction(ctx->attributes, take_property_strings, &strings);
    CIReleaseIndexingTokenizer(tokenizer, legacy);
}

void ki_set_attr_note_in_flight(KIRef index, uint64_t oid) {
    KIMutexLock lock(index->updates.inFlightLock);
    ++index->updates.inFlight[oid];
}

bool ki_set_attr_fold_pending(KIRef index, uint64_t oid, TSDictionaryRef attributes) {
    ki_update_state &u = index->updates;
    KIMutexLock lock(u.inFlightLock);
    if (!attributes || u.inFlight.find(oid) == u.inFlight.end()) return false;
    TSMutableArrayRef &list = u.pending[oid];
    if (!list) list = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    if (!list) return false;
    TSArrayAppendValue(list, attributes);
    return true;
}

void setAttributes(void *context, Boolean canceledFlag) {
    auto *ctx = static_cast<ki_set_attr_ctx *>(context);
    KIRef index = ctx->index;
    datastore_info *store = index->store;
    ki_update_state &u = index->updates;
    uint32_t options = ctx->options;
    const uint64_t oid = ctx->oid;
    const bool importer = options & kKIUpdImporter;

    if (ctx->tag)
        kiLogDebug(LOG_SCHEDULER, "Set attributes waited for %f seconds",
                   TSAbsoluteTimeGetCurrent() - ctx->enqueueTime);
    if (canceledFlag) {
        kiLogDebug(LOG_STORE, "Canceled oid %lld", (long long)oid);
        if (importer) {  // the bag entry of a cancelled importer update goes with it
            KIMutexLock lock(u.inFlightLock);
            auto it = u.inFlight.find(oid);
            if (it != u.inFlight.end() && --it->second == 0) u.inFlight.erase(it);
        }
        release_ctx(ctx, true);
        return;
    }
    bool dummy = oid == 0 || (options & kKIUpdDummy);
    if (dummy) kiLogDebug(LOG_STORE, "Dummy coming in:oid %lld", (long long)oid);
    const bool userVisible =
        !(options & kKIUpdRecovery) &&
        (!importer || (options & (kKIUpdImporterVisible | kKIUpdImporterVisible5)));
    if (!dummy && dict_has(ctx->extra, "_kQVItemDeleted")) options |= kKIUpdDeleteFirst;
    if (options & kKIUpdDeleteFirst) {
        if (oid) {
            kiLogDebug(LOG_STORE, "deleting oid:%lld", (long long)oid);
            ki_seams().delete_attributes(index, oid);
        }
        dummy = true;
    }
    int32_t kind = ki_update_kind_for_options(options, ctx->updateKind, userVisible);
    if (kind != ctx->updateKind) {
        kiLogError(LOG_STORE, "ctx->source:%d != source:%d oid:%lld options:%x", ctx->updateKind,
                   kind, (long long)oid, options);
    }
    if (options & (kKIUpdRecovery | kKIUpdKind6))
        kiLogInfo(LOG_STORE, "DEQUEUE oid:%lld, o:%x t:%d", (long long)oid, options,
                  ctx->transactionId);

    TSMutableArrayRef pending = nullptr;
    size_t pendingEntries = 0;
    if (importer) {
        KIMutexLock lock(u.inFlightLock);
        auto it = u.inFlight.find(oid);
        if (it != u.inFlight.end() && it->second >= 2) {
            kiLogDebug(LOG_STORE, "Duplicate in flight %lld", (long long)oid);
            dummy = true;
        } else {
            auto p = u.pending.find(oid);
            if (p != u.pending.end()) {
                pending = p->second;
                u.pending.erase(p);
            }
        }
        if (it != u.inFlight.end() && --it->second == 0) u.inFlight.erase(it);
    }
    if (pending)
        for (TSIndex i = 0; i < TSArrayGetCount(pending); ++i)
            pendingEntries += size_t(TSDictionaryGetCount(
                static_cast<TSDictionaryRef>(TSArrayGetValueAtIndex(pending, i))));

    const bool live = kind == 10 || kind == 11 || userVisible;
    const int32_t txn = ctx->transactionId < 0 ? 0 : ctx->transactionId;
    ContentIndex *content = (live || kind == 4) ? ci().live_index(index->liveSet)
                                                : ci().sync_index(index->syncSet, txn);
    if (txn && content) {
        ContentIndex *previous = nullptr;
        while (content && uint32_t(txn) > ci().ci_transaction_id(content) &&
               !ci().ci_emergency(content) && content != previous) {
            kiLogWarning(LOG_STORE, "Unexpected transaction id %d. Expected %d. Attempting repair",
                         txn, int(ci().ci_transaction_id(content)));
            ki_seams().transaction_repair(index, txn - 1);
            previous = content;
            content = ci().sync_index(index->syncSet, txn);
            kiLogWarning(LOG_STORE, "Transaction id is now %d",
                         content ? int(ci().ci_transaction_id(content)) : 0);
        }
    }
    if (importer && content && uint32_t(txn) < ci().ci_transaction_id(content) && !live &&
        !ci().ci_emergency(content)) {
        if (txn > u.highestDiscardedTransaction.load() && oid != ~uint64_t(0)) {
            u.highestDiscardedTransaction.store(txn);
            kiLogWarning(LOG_STORE,
                         "Items's transaction id %d is too low for the current index %d. "
                         "Discarding oid %llx.",
                         txn, int(ci().ci_transaction_id(content)), (unsigned long long)oid);
        }
        dummy = true;
    }

    bool written = false;
    if (dummy || !store) {
        kiLogDebug(LOG_STORE, "isDummy %lld", (long long)oid);
    } else {
        db_obj *stored = nullptr;
        if (db_get_obj(store, oid, &stored) != 0) stored = nullptr;
        if (stored) db_validate_obj(store, stored, false);

        PreProcContext pre;
        const size_t n = (ctx->attributes ? size_t(TSDictionaryGetCount(ctx->attributes)) : 0) +
                         pendingEntries +
                         (ctx->extra ? size_t(TSDictionaryGetCount(ctx->extra)) : 0);
        pre.keptKeys.reserve(n + 8);  // derived entries: tags, text flag, snapshots, markers
        pre.keptValues.reserve(n + 8);
        pre.localizedKeys.reserve(n);
        pre.localizedValues.reserve(n);
        pre.updateKindIs10 = kind == 10;
        pre.importerUpdate = importer;
        pre.backupMarkerMode = index->has_flag(kKIFlagOption1) && stored &&
                               (field_bool(store, stored, "_kQVItemBackupMoveMarker") ||
                                dict_has(ctx->attributes, ":QV:_kQVItemBackupMoveMarker") ||
                                dict_has(ctx->extra, ":QV:_kQVItemBackupMoveMarker"));
        if (ctx->attributes || ctx->extra || pending) {
            for (TSIndex i = pending ? TSArrayGetCount(pending) : 0; i-- > 0;)
                apply_dictionary(static_cast<TSDictionaryRef>(TSArrayGetValueAtIndex(pending, i)),
                                 &pre);
            apply_dictionary(ctx->extra, &pre);
            pre.extra = ctx->extra;
            apply_dictionary(ctx->attributes, &pre);
            handleUserTags(&pre);
            if (pre.approximateModTime && content && kind >= 0 && kind <= 3) {
                ci().update_timestamp(
                    content, pre.approximateModTime,
                    importer && !(options & (kKIUpdKeepKind3 | kKIUpdImporterKind1)), live);
                int64_t seen = u.highestApproxModTime.load();
                while (
                    pre.approximateModTime > seen &&
                    !u.highestApproxModTime.compare_exchange_weak(seen, pre.approximateModTime)) {
                }
            }
            if (pre.oldestSnapshots)
                ki_preproc_keep(&pre, TSSTR("_kRetrovaneOldestSnapshot"), pre.oldestSnapshots);
            if (pre.newestSnapshots)
                ki_preproc_keep(&pre, TSSTR("_kRetrovaneNewestSnapshot"), pre.newestSnapshots);
            if (!pre.keptKeys.empty()) pre.lastUsedDateIsNew = false;
        }
        if ((options & kKIUpdExtended) && !importer && stored && !pre.userTagsKey) {
            db_field *f = nullptr;
            void *v = nullptr;
            if (db_get_field(store, stored, "_kQVItemUserTags", &f, &v) == 0 && f) {
                TSTypeRef tags =
                    decodeSDBField(store, stored, f, static_cast<uint8_t *>(v), nullptr);
                if (is_type(tags, TSStringGetTypeID()) || is_type(tags, TSArrayGetTypeID())) {
                    pre.userTagsKey = TSStringCreateWithCString(nullptr, ":EA:_kQVItemUserTags",
                                                                kTSStringEncodingUTF8);
                    pre.userTagsValue = TSRetain(tags);
                    handleUserTags(&pre);
                }
                if (tags) TSRelease(tags);
            }
        }
        if (pre.fromImporter && !importer)
            kiLogInfo(LOG_GENERAL,
                      "Dictionary claims the importer was the origin, but trail tells us it was "
                      "not. Treating as normal setAttr call.");
        if (importer && !pre.lastUsedDate) pre.lastUsedDateIsNew = false;
        const uint16_t baseFlags =
            (importer || (options & (kKIUpdExtended | kKIUpdKeepMode | kKIUpdImporterKind1)))
                ? kKIFieldImporter
                : 0;
        const bool keepMode = (options & kKIUpdExtended) && (options & kKIUpdKeepMode);

        // Deferral while a merge holds the item's document.
        ki_workqueue *deferQueue = index->workqueues.queues[kKIQueueDefer];
        const uint64_t low = u.deferLow.load(), high = u.deferHigh.load();
        if (stored && !importer && deferQueue && stored->docId > low && stored->docId <= high &&
            objectHasContent(store, stored) && !pre.textContent) {
            const bool nothingKept = pre.keptKeys.empty();
            std::free(stored);
            if (pending) TSRelease(pending);
            if (nothingKept) {
                cleanupPreProcContext(&pre);
                ki_enqueue_work(deferQueue, setAttributes, ctx);
                return;
            }
            if (index->callbacks && index->callbacks->reimport)
                index->callbacks->reimport(index->callbacks->context, oid, 0, 0);
            stored = nullptr;
            pending = nullptr;
            goto done;
        }
        {
            TSMutableDictionaryRef oldAttrs = nullptr;
            int64_t oldSize = 0;
            uint8_t oldGroup = 0;
            if ((options & kKIUpdKind4) ||
                (!importer &&
                 ((stored && objectHasContent(store, stored)) || index->has_flag(kKIFlagOption1))))
                oldAttrs = stored ? getOldAttrs(store, stored, index->fieldIds[kKIFieldWhereFroms],
                                                !index->legacy_ci())
                                  : nullptr;
            if (stored) {
                db_field *f = nullptr;
                void *v = nullptr;
                if (db_get_field(store, stored, "kQVItemPhysicalSize", &f, &v) == 0 && f &&
                    f->data_len >= 8)
                    std::memcpy(&oldSize, v, 8);
                if (db_get_field(store, stored, "_kQVItemGroupId", &f, &v) == 0 && f &&
                    f->data_len >= 1)
                    oldGroup = static_cast<uint8_t *>(v)[0];
            }
            if (index->has_flag(kKIFlagOption1) && !oldAttrs &&
                (!pre.backupPath || pre.plainBackupPath)) {
                if (TSStringRef found =
                        ki_seams().backup_path(index, oid, pre.plainBackupPath, pre.backupPath)) {
                    if (pre.backupPath) TSRelease(pre.backupPath);
                    pre.backupPath = found;
                    if (!pre.backupPathKey)
                        pre.backupPathKey = TSStringCreateWithCString(
                            nullptr, "_kQVItemRetrovanePath", kTSStringEncodingUTF8);
                    if (importer && live) u.importerFoundBackupPath.store(true);
                }
            }

            db_obj *object = nullptr;
            bool reimportCandidate = false;
            const bool isNew = stored == nullptr;
            if (isNew) {
                object = db_create_obj(store, 1024);
                if (object) object->oid = oid;
                reimportCandidate =
                    !importer && ((options & (kKIUpdExtended | kKIUpdKeepMode)) || kind != 10);
            } else {
                object = db_copy_obj(stored, 1024);
                std::free(stored);
                stored = nullptr;
                if (object) {
                    db_validate_obj(store, object, false);
                    if (!importer &&
                        !(kind == 10 && !(options & (kKIUpdExtended | kKIUpdKeepMode))))
                        reimportCandidate = candidateForReimport(index, &object);
                    if (importer) {
                        if (db_delete_fields_with_flags(store, &object, kKIFieldImporter))
                            kiLogDebug(LOG_SDB, "Deleting importer fields failed");
                        if (!pre.textContent) {
                            const uint8_t no = 0;
                            (void)db_add_field(store, &object, DB_ADD_REPLACE,
                                               "_kQVItemTextContentIndexExists", 0,
                                               kKIFieldNoSearch | kKIFieldInternal |
                                                   kKIFieldImporter | DB_FIELD_BOOLEAN,
                                               DBF_INT8, &no, 1);
                        }
                    }
                }
            }
            if (!object) {
                if (oldAttrs) TSRelease(oldAttrs);
                goto done;
            }
            if (pre.excluded) object->flags |= kKIObjExcludedMark;

            bool apply = false;
            bool abandon = false;
            if (options & kKIUpdRecovery) {
                apply = ki_addRecoveryAttributes(index, &object);
            } else {
                QVPlistContainerRef schema = ki::user_ctx_schema(ctx->user);
                if (!schema) schema = ki::default_schema();
                if (!pre.localizedKeys.empty()) {
                    apply = true;
                    if (!setLocalizedAttributesLocked(
                            store, &object, pre.localizedKeys.data(), pre.localizedValues.data(),
                            pre.localizedKeys.size(), baseFlags, schema, importer, keepMode,
                            int(index->metaInfo.version), ki::user_ctx_language_array(ctx->user)))
                        abandon = true;
                    else
                        db_validate_obj(store, object, false);
                }
                if (!abandon && !pre.keptKeys.empty()) {
                    apply = true;
                    const QVPlistObject attrs = getAttributeDict(schema);
                    KIApplierContext applier{store,
                                             &object,
                                             baseFlags,
                                             attrs.valid ? &attrs : nullptr,
                                             importer,
                                             keepMode,
                                             bool(index->options & kKIOptionLegacy),
                                             ki_store_names(index)};
                    // Kept entries in order: a later occurrence of a name wins.
                    for (size_t i = 0; i < pre.keptKeys.size(); ++i)
                        setAttributesLockedApplier(pre.keptKeys[i], pre.keptValues[i], &applier);
                }
                if (!abandon && (pre.lastUsedDate || pre.seedLastUsedDate)) {
                    markItemAsUsed(store, &object,
                                   pre.lastUsedDate ? TSDateGetAbsoluteTime(pre.lastUsedDate) : NAN,
                                   pre.modificationTime);
                    apply = true;
                }
            }
            if ((apply || pre.backupPath) && !abandon) {
                if (content)
                    KI_CHECK(__FILE__, ci().ci_writable(content),
                             "ContentIndexWritable(content_index)");
                ki_writeback_args a;
                a.attributes = ctx->attributes;
                a.oldAttributes = oldAttrs;
                a.oldParent = object->parent_oid;
                a.textContent = pre.textContent;
                a.previewImage = pre.previewImage;
                a.updateKind = kind;
                a.live = live;
                a.importer = importer;
                a.keepMode = keepMode;
                a.lastUsedDateIsNew = pre.lastUsedDateIsNew;
                a.user = ctx->user;
                a.backupPath = pre.backupPath;
                a.backupPathKey = pre.backupPathKey;
                a.transactionId = txn;
                a.excluded = pre.excluded;
                a.workerHandled =
                    pre.workerHandled ||
                    (pre.hasTextContent && text_type_worker_handled(ctx->attributes, ctx->extra));
                a.textTypeUnknown = pre.textTypeUnknown;
                a.attributesOnly =
                    pre.textTypeUnknown && !pre.textContent && !(options & kKIUpdKind4) &&
                    ((options & kKIUpdRecovery) || (!importer && pre.lastUsedDateIsNew));
                a.current = !index->legacy_ci();
                a.objectIsNew = isNew;
                a.oldPhysicalSize = oldSize;
                a.oldGroupId = oldGroup;
                a.reimportCandidate = reimportCandidate;
                if (ctx->newParent) object->parent_oid = ctx->newParent;
                PretokensInUse tokens(ctx->pretokens);
                const int err = ki_writeBackAndIndex(index, content, a, &object);
                if (err == 0 || err == kKICanceledError) {
                    db_validate_obj(store, object, false);
                    written = true;
                } else {
                    oid_t path[kKIPersistentIDStoreMaxOidPath];
                    uint32_t count = 0;
                    int resolveErr = index->psid ? ki::psid_store_oid_path_for_oid(
                                                       index->psid, oid, path, false, &count)
                                                 : ki::kErrNotFound;
                    if (!resolveErr && count == 0) resolveErr = ki::kErrNotFound;
                    if (u.writeFailureLogs.fetch_add(1) < 10)
                        kiLogError(LOG_GENERAL,
                                   "Couldn't update index oid:%lld options:%x updateErr:%d "
                                   "resolveErr:%d",
                                   (long long)oid, options, err, resolveErr);
                    if (resolveErr != ki::kErrNotFound && resolveErr != ki::kErrInvalid &&
                        err != ki::kErrTooBig)
                        ki_seams().make_unavailable(index, 0, err != ki::kErrInvalid,
                                                    "set attributes err");
                }
            } else {
                kiLogDebug(LOG_STORE, "No write back for %lld", (long long)oid);
            }
            std::free(object);
            if (oldAttrs) TSRelease(oldAttrs);
        }
        if (written && content &&
            ci().ci_should_flush(content, false, uint32_t(index->cacheLimit)) &&
            ki_seams().schedule_flush(index, content))
            kiLogInfo(LOG_STORE, "Schedule index flush.");
    }
done:
    if ((options & kKIUpdKind6) && oid == 0) {
        kiLogInfo(LOG_STORE, "All recovery items processed");
        u.lastRecoveryProcessed.store(true);
    }
    if (!written && content) {
        uint64_t none = 0;
        (void)ci().update_content(content, 0, nullptr, oid, 0, nullptr, nullptr, nullptr, 0, &none,
                                  uint32_t(kind), index->has_flag(kKIFlagLegacyTokenizer));
        kiLogInfo(LOG_STORE, "Dummy for oid %lld", (long long)oid);
    }
    int32_t seen = index->inactivityCount.load();
    while (seen != 0 && !index->inactivityCount.compare_exchange_weak(seen, 0)) {
    }
    index->recentUpdate.store(true);
    if (pending) TSRelease(pending);
    release_ctx(ctx, false);
}

bool ki_set_attributes(KIRef index, uint64_t oid, TSDictionaryRef attributes, KIUserCtxRef user) {
    if (!ki_valid_index(index) || (attributes && !is_type(attributes, TSDictionaryGetTypeID())) ||
        (user && TSGetTypeID(user) != ki::user_ctx_type_id())) {
        errno = EINVAL;
        return false;
    }
    ki_workqueue *queue = index->workqueues.queues[kKIQueueSetAttributes];
    if (!queue) {
        errno = EINVAL;
        return false;
    }
    if (user) {
        ki::PermissionIndex perm{index->psid, index->dirFd, true};
        char verdict = 1;
        const oid_t one = oid;
        if (ki::checkAccessForOIDs(1, &one, &verdict, user, &perm, nullptr, false, false) != 0 ||
            verdict != 0)
            return false;
    }
    kiLogDebug(LOG_STORE, "Do attribute change.");
    // Kind 5: what a plain update with options 0 is classified as.
    ki_set_attr_ctx *ctx = ki_set_attr_ctx_create(index, oid, attributes, user, 0, 5);
    if (!ctx) {
        errno = ENOMEM;
        return false;
    }
    ki_set_attr_pretokenize(ctx);
    ki_enqueue_work(queue, setAttributes, ctx);
    kiLogDebug(LOG_STORE, "Leave.");
    return true;
}

namespace {

struct CaughtUpCtx {
    KIRef index;
};

void setIndexingCaughtUp(void *context, Boolean canceled) {
    auto *c = static_cast<CaughtUpCtx *>(context);
    if (!canceled) ki_seams().set_caught_up(c->index);
    std::free(c);
}

void setIndexingCaughtUp0(void *context, Boolean canceled) {
    auto *c = static_cast<CaughtUpCtx *>(context);
    ki_workqueue *q = c->index->workqueues.queues[kKIQueueSetAttributes];
    if (canceled || !q) {
        std::free(c);
        return;
    }
    ki_enqueue_work(q, setIndexingCaughtUp, c);
}

}  // namespace

void ki_indexing_fully_caught_up(KIRef index) {
    if (!ki_valid_index(index)) return;
    ki_workqueue *hold = index->workqueues.queues[kKIQueueHold];
    if (!hold) return;
    auto *c = static_cast<CaughtUpCtx *>(std::calloc(1, sizeof(CaughtUpCtx)));
    if (!c) return;
    c->index = index;
    ki_enqueue_work(hold, setIndexingCaughtUp0, c);
}

int OIDAttrPairCmp(const void *a, const void *b) {
    const uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y;
}
