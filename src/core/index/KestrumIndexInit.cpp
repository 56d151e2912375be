// Initialisation of an index object whose files are open (or, with option 0x8, of one without
// files): hooks on the stores, the well-known field ids, flags from the volume descriptions, the
// work queues and the entry in the set of open indexes.
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/DescriptorPath.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KIJournal.h"
#include "core/index/KILocalizedTerms.h"
#include "core/index/KIProperties.h"
#include "core/index/KIQuerySeams.h"
#include "core/index/KIRemap.h"
#include "core/index/KestrumIndex.h"
#include "paths/FileTree.h"
#include "store/datastore/DBInterface.h"

namespace {

// The "LOW_LATENCY" preference, read once per process.
std::once_flag gLowLatencyOnce;
// Both values are written once, inside the call_once in KIInitIndex, and read after it. This one
// tells a preference that is absent from one that is set to false.
bool gLowLatencyKnown = false;
bool gLowLatency = false;

// The context is the bare KIRef given to reverseDirStoreSetDirtyCallback, so the index must
// outlive the hook. The state write's result is dropped because this callback has no way to return
// it, unlike the datastore's dirty callback.
void reverse_store_dirty(ReverseDirStoreRef store, void *context) {
    (void)ki_set_obj_state(static_cast<KIRef>(context), store, kKIIndexStateDirty);
}

// A retired object is freed once each of queues 0 to 11 has passed what was queued before.
void install_garbage_collector(KIRef index) {
    db_set_garbage_collector(index->store, [index](void *object) {
        ki_collector *collector = ki_create_collector(std::free, object);
        // The queue table is read when an object is retired, not when the hook is installed, since
        // KIInitIndex installs the hook before it builds the queues. The bound is inclusive, and
        // empty slots are skipped.
        for (int i = 0; i <= kKIQueueHelperPassive; ++i)
            if (ki_workqueue *q = index->workqueues.queues[i])
                ki_enqueue_cleanup_if_busy(q, collector);
        ki_collect(collector);
    });
}

struct FieldDef {
    int slot;  // kKIField..., or -1 for a field only created
    const char *name;
    uint16_t flags, type;
};

// Rows are created in table order, and field ids follow creation order in a store that lacks them,
// so reordering rows can change the ids a store ends up with.
void create_fields(KIRef index, const FieldDef *defs, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id =
            db_create_id_for_field(index->store, defs[i].name, defs[i].flags, defs[i].type);
        if (defs[i].slot >= 0) index->fieldIds[defs[i].slot] = id;
    }
}

// Flag bits read from a volume description's capability word.
void apply_volume_flags(KIRef index, const KIVolumeParams *volume) {
    const uint16_t caps = volume->capabilities;
    index->set_flag(kKIFlagCatSearch, caps & (0x40 | 0x80));
    // Bit 0x40 outranks 0x80: 0x80 alone sets this flag and the one above, while 0x40 or 0xc0 sets
    // just the one above.
    index->set_flag(kKIFlagFSOnly, (caps & 0x80) && !(caps & 0x40));
    index->set_flag(kKIFlagCap10, caps & 0x10);
    index->set_flag(kKIFlagBootVolume, caps & 0x1000);
    // Inverted test: the flag records that bit 0x4 is absent, so a capability word of 0 sets it.
    index->set_flag(kKIFlagNoCap4, !(caps & 0x4));
    index->set_flag(kKIFlagCreationDate, caps & 0x4000);
    index->set_flag(kKIFlagCap200, caps & 0x200);
}

}  // namespace

// Returns 0 on success, -1 when a check fails and -3 when the process is terminating. A failure
// undoes nothing here; ki_create_new_index then abandons the index, and it supplies an error text
// just when none was set.
int KIInitIndex(KIRef index, KIVolumeParams *volume, KIVolumeParams *indexVolume, uint32_t options,
                KIPersistentIDStoreRef psid) {
    ki_install_query_seams();
    index->scanCount = 0x7fffffff;
    const bool noStores = options & kKIOptionNoStores;
    const bool readOnly = options & kKIOptionReadOnly;
    index->options = options;
    _ki_init_localized_terms(index);
    // An index with stores must have a reverse directory store unless it is fs_only. The check
    // comes before any hook is installed or field created.
    if (!noStores && !index->fs_only() && !index->dirStore) {
        kiLogError(LOG_GENERAL, "failed assertion '%s'", "fs_only || newIndex->dirStore");
        _ki_set_error_str("fs_only || newIndex->dirStore");
        return -1;
    }

    if (indexVolume) {
        index->set_flag(kKIFlagIndexCap20, indexVolume->capabilities & 0x20);
        index->set_flag(kKIFlagIndexCap8000, indexVolume->capabilities & 0x8000);
        index->lastWord = indexVolume->lastWord;
        // Two descriptions are needed to compare devices; with either one missing the flag keeps
        // its earlier value.
        if (volume)
            index->set_flag(kKIFlagSameDevice, indexVolume->deviceNumber == volume->deviceNumber);
    }
    if (volume) {
        index->serverPort = volume->serverPort;
        index->set_flag(kKIFlagCreationDate, volume->capabilities & 0x4000);
        index->deviceId = volume->deviceNumber;
    }

    if (index->store) {
        install_garbage_collector(index);
        // The dirty hooks go in before the first field is created below, so that a change made by
        // this function also reaches the index state.
        db_set_dirty_callback(index->store, [index] {
            return ki_set_obj_state(index, index->store, kKIIndexStateDirty);
        });
        if (index->dirStore)
            reverseDirStoreSetDirtyCallback(index->dirStore, reverse_store_dirty, index);
        // Content indexes get their dirty hooks from the content-index interface's open.
        static const FieldDef kResolved[] = {
            {kKIFieldContentTypeTree, "kQVItemContentTypeTree", 0x330, 11},
            {kKIFieldSupportFileType, "kQVItemSupportFileType", 0x330, 11},
            {kKIFieldContentType, "kQVItemContentType", 0x310, 11},
            {kKIFieldGroupId, "_kQVItemGroupId", 0x108, 2},
        };
        // In a new store fix_store_ids has already made these four fields with the same flags and
        // types; keep the two lists in step.
        create_fields(index, kResolved, std::size(kResolved));
        if (readOnly) {
            // A read-only open looks these two names up instead of asking the store to add them.
            index->fieldIds[kKIFieldPhysicalSize] =
                db_get_id_for_field(index->store, "kQVItemPhysicalSize");
            index->fieldIds[kKIFieldWhereFroms] =
                db_get_id_for_field(index->store, "kQVItemWhereFroms");
        } else {
            static const FieldDef kWritable[] = {
                {kKIFieldPhysicalSize, "kQVItemPhysicalSize", 0x300, 7},
                {kKIFieldWhereFroms, "kQVItemWhereFroms", 0x220, 11},
            };
            create_fields(index, kWritable, std::size(kWritable));
        }
        (void)db_create_static_strings(index->store);
        static const FieldDef kNames[] = {
            {kKIFieldDisplayName, "kQVItemDisplayName", 0x12a0, 11},
            {kKIFieldLanguages, "kQVItemLanguages", 0x330, 11},
        };
        create_fields(index, kNames, std::size(kNames));
        if (index->fs_only()) {
            const uint32_t id = db_create_id_for_field(index->store, "_kQVItemRetrovanePath", 0, 0);
            index->fieldIds[kKIFieldRetrovanePath] = id;
            // In a new second-generation store the placeholder loop of fix_store_ids stops at the
            // first id above 5, which is 6. The two fields made next take 7 and 8, so this one
            // gets 9. An extra field made before it would shift the id and fail the check.
            const uint32_t expected = (options & kKIOptionLegacy) ? 46 : 9;
            if (id != expected) {
                kiLogError(LOG_GENERAL, "invalid retrovane key id:%d expected:%d", id, expected);
                _ki_set_error_str("invalid retrovane key id");
                return -1;
            }
        }
        if (options & kKIOptionLongCrashWindow) {
            static const FieldDef kSnapshots[] = {
                {kKIFieldNewestSnapshot, "_kRetrovaneNewestSnapshot", 0xa00, 12},
                {kKIFieldOldestSnapshot, "_kRetrovaneOldestSnapshot", 0xa00, 12},
            };
            create_fields(index, kSnapshots, std::size(kSnapshots));
        }
    }
    index->set_flag(kKIFlagOption1, options & kKIOptionLongCrashWindow);
    // Until the tokenizer property can be read back, every index tokenizes with the legacy rules
    // except a fresh one (the create clears the bit).
    index->set_flag(kKIFlagLegacyTokenizer);
    if (!readOnly && !noStores) {
        // The journals are numbered from it; a store without the property starts at 1.
        int32_t count = 1;
        if (TSTypeRef p =
                index->store ? ki_copy_property(index, TSSTR("kQVSIndexSyncCount")) : nullptr) {
            int32_t v = 0;
            // A missing, non-numeric, zero or negative property leaves the count at 1: a stored 7
            // gives 7, a stored -3 gives 1. This must be settled before the journal replay below.
            if (TSGetTypeID(p) == TSNumberGetTypeID() &&
                TSNumberGetValue(static_cast<TSNumberRef>(p), kTSNumberSInt32Type, &v) && v > 0)
                count = v;
            TSRelease(p);
        }
        index->syncCount.store(count);
    }

    // The index takes its own reference, and just when it holds no id store yet, so one already
    // attached is neither replaced nor leaked.
    if (psid && !index->psid) index->psid = (KIPersistentIDStoreRef)TSRetain(psid);
    if (!readOnly && !noStores && index->store)
        (void)db_create_id_for_field(index->store, "kQVItemAttributeChangeDate", 0, 12);
    if (volume) {
        // The size is that of the destination, so volumeData must supply at least that many bytes.
        std::memcpy(index->rootNodeRef, volume->volumeData, sizeof index->rootNodeRef);
        apply_volume_flags(index, volume);
    }
    // An id store is required even without other stores. Failing here leaves no work queues and no
    // registration behind.
    if (!index->psid) {
        _ki_set_error_str("open persistent id store error");
        return -1;
    }

    // Work queues: spindle roots are shared under schlock; the resolver finds them by KIRef.
    _KITuningInit();
    index->indexSpindleId = indexVolume ? indexVolume->firstWord : 0;
    index->volumeSpindleId = volume ? volume->firstWord : 0;
    // The default comes from bit 0x2000 of the index volume and is off for legacy indexes. A known
    // preference overrides it in both directions: with the bit set and the preference false, the
    // result is false.
    bool lowLatency =
        indexVolume && (indexVolume->capabilities & 0x2000) && !(options & kKIOptionLegacy);
    // Read once, so a preference changed later has no effect until the process restarts.
    std::call_once(gLowLatencyOnce, [] {
        Boolean known = false;
        const bool v = TSPreferencesGetAppBooleanValue(
            TSSTR("LOW_LATENCY"), TSSTR(kTSPreferencesMetadataServerDomain), &known);
        gLowLatencyKnown = known;
        gLowLatency = v;
    });
    if (gLowLatencyKnown && gLowLatency != lowLatency) {
        kiLogNormal(LOG_GENERAL, "setting low latency: %s", gLowLatency ? "true" : "false");
        lowLatency = gLowLatency;
    }
    index->set_flag(kKIFlagLowLatency, lowLatency);
    ki_workqueue_params params{};
    char path[kRealPathSize] = "";
    if (index->dirFd < 0 || !ki::descriptor_path(index->dirFd, path, sizeof path))
        std::strcpy(path, "(no directory)");
    // This points into a local buffer, which is valid only until this function returns.
    params.indexPath = path;
    params.openOptions = options;
    params.volumeSpindle = int32_t(index->volumeSpindleId);
    params.indexSpindle = int32_t(index->indexSpindleId);
    params.volumeCapabilities = volume ? volume->capabilities : 0;
    params.indexCapabilities = indexVolume ? indexVolume->capabilities : 0;
    // These two let the queue code tell a missing description from one whose capabilities are 0.
    params.hasVolumeDescription = volume != nullptr;
    params.hasIndexDescription = indexVolume != nullptr;
    params.queryThreadCount = ki_query_thread_count();
    params.crashFd = index->dirFd;
    ki_create_index_workqueues(&index->workqueues, params);
    index->workqueuesBuilt = true;
    // Registration follows queue creation, so that whoever finds the index in the set also finds
    // its queues.
    if (!noStores) ki_register_index(index);

    // Leftover attribute journals are replayed (writable indexes with stores); their updates wait
    // on Set Attributes until it resumes. Interrupted remappings are resumed; the accumulated
    // sizes are restored by their own work.
    if (!noStores) ki_resume_remappings(index);
    if (!readOnly && !noStores && index->store) {
        int saved = -1;
        // The directory is restored only if the switch worked; the replay is attempted either way.
        const bool switched = setDir(index->dirFd, &saved);
        // A failed replay is logged and does not fail the initialisation.
        if (int err = ki_journal_replay_at_open(index))
            kiLogError(LOG_GENERAL, "journal replay failed: %d", err);
        if (switched) resetDir(saved);
    }
    // Checked last, when the index may already be registered and has its queues, so the caller's
    // cleanup has to cover both.
    if (CIProcessIsTerminating()) {
        _ki_set_error_str("process terminating");
        return -3;
    }
    // ki_create_new_index runs the first sync and writes the dirty state on exactly this value.
    return 0;
}
