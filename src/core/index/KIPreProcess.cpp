// The first-rule-wins sort of incoming attribute entries.
#include "core/index/KIPreProcess.h"

#include <cstring>

#include "base/KILog.h"
#include "core/index/KIAttrFields.h"

// Sorts the attribute entries of one update into a PreProcContext. preProcess is applied to the
// entries one at a time and tests its rules in a fixed order, so an entry stops at the first rule
// that takes it: steering values land in context fields, dictionaries in the localized lists, and
// the remaining plain entries in the kept lists. User tags are merely noted during that walk, so
// handleUserTags has to run after it and before the kept lists are read. cleanupPreProcContext
// gives back what the context retained.
const char *gKIMetadataModTimeName = "_kTSMetadataModificationDate";

namespace {

// False for NULL, so callers can test a missing value without a check of their own.
bool is_type(TSTypeRef v, TSTypeID id) { return v && TSGetTypeID(v) == id; }

bool equals(TSStringRef s, const char *text) {
    // The direct pointer can be NULL even for a valid string, so the comparison then falls back to
    // a temporary string object.
    const char *p = TSStringGetCStringPtr(s, kTSStringEncodingUTF8);
    if (p) return !std::strcmp(p, text);
    TSStringRef t = TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
    const bool eq = TSEqual(s, t);
    TSRelease(t);
    return eq;
}

bool has_prefix(TSStringRef s, const char *prefix) {
    TSStringRef p = TSStringCreateWithCString(nullptr, prefix, kTSStringEncodingUTF8);
    const bool yes = TSStringHasPrefix(s, p);
    TSRelease(p);
    return yes;
}

TSStringRef make(const char *text) {
    return TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
}

void keep_c(PreProcContext *ctx, const char *name, TSTypeRef value) {
    TSStringRef n = make(name);
    ki_preproc_keep(ctx, n, value);
    TSRelease(n);
}

// The new value is retained before the old one is released, so passing the string already stored
// in place does not free it.
void set_retained(TSStringRef *place, TSStringRef value) {
    if (value) TSRetain(value);
    if (*place) TSRelease(*place);
    *place = value;
}

// The array is made on first use. A NULL value still creates it but adds nothing, so an empty
// array means a marker came without a value.
void append_snapshot(TSMutableArrayRef *array, TSTypeRef value) {
    if (!*array) *array = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    if (*array && value) TSArrayAppendValue(*array, value);
}

// A backup path (string) for the key, unless one is already set.
void take_backup_path(PreProcContext *ctx, TSStringRef key, TSTypeRef value, bool qv) {
    // The first path wins; later ones are logged and dropped, whichever prefix they came with.
    if (ctx->backupPath) {
        if (qv)
            kiLogWarning(LOG_STORE, "Skipping :QV:%@ %@ already had %@", key, value,
                         ctx->backupPath);
        else
            kiLogWarning(LOG_STORE, "Skipping %@ %@ already had %@", key, value, ctx->backupPath);
        return;
    }
    if (!is_type(value, TSStringGetTypeID())) return;
    TSStringRef path = static_cast<TSStringRef>(value);
    // Both arms yield an owned reference, which the release two lines down balances. In marker
    // mode the path is filed under one fixed key, whatever suffix the incoming key had.
    TSStringRef k = ctx->backupMarkerMode ? make("_kQVItemRetrovanePath")
                                          : static_cast<TSStringRef>(TSRetain(key));
    set_retained(&ctx->backupPathKey, k);
    TSRelease(k);
    set_retained(&ctx->backupPath, path);
    if (!qv) {
        const TSIndex len = TSStringGetLength(path);
        auto at = [&](TSIndex i) { return len > i ? TSStringGetCharacterAtIndex(path, i) : 0; };
        // A colon at index 2 or 5 makes the path not plain: "12:34:56" fails, "/Users/a" passes.
        // Positions past the end read as 0, so a very short path counts as plain.
        ctx->plainBackupPath = at(2) != ':' && at(5) != ':';
        // The path is a user's file name: Debug only, so paths stay out of the default log.
        kiLogDebug(LOG_STORE, "%s%@ = %@", ctx->backupMarkerMode ? "Marker" : "",
                   ctx->backupPathKey, path);
    }
}

}  // namespace

PreProcContext::~PreProcContext() { cleanupPreProcContext(this); }

// Names and values sit at the same index in two vectors, so a NULL value is stored as NULL rather
// than skipped.
void ki_preproc_keep(PreProcContext *ctx, TSStringRef name, TSTypeRef value) {
    ctx->keptKeys.push_back(static_cast<TSStringRef>(TSRetain(name)));
    ctx->keptValues.push_back(value ? TSRetain(value) : nullptr);
}

void preProcess(const void *key, const void *v, void *context) {
    auto *ctx = static_cast<PreProcContext *>(context);
    TSTypeRef value = static_cast<TSTypeRef>(v);
    if (!is_type(static_cast<TSTypeRef>(key), TSStringGetTypeID())) return;
    TSStringRef name = static_cast<TSStringRef>(key);

    // -INFINITY means no time has been taken yet. A value that is not a number is dropped and
    // leaves the rule open.
    if (ctx->modificationTime == -INFINITY && equals(name, gKIMetadataModTimeName)) {
        if (is_type(value, TSNumberGetTypeID()))
            TSNumberGetValue(static_cast<TSNumberRef>(value), kTSNumberFloat64Type,
                             &ctx->modificationTime);
        return;
    }
    if (!ctx->lastUsedDate && equals(name, "kQVItemLastUsedDate")) {
        if (is_type(value, TSDateGetTypeID())) {
            ctx->lastUsedDate = static_cast<TSDateRef>(TSRetain(value));
            ctx->lastUsedDateIsNew = !ctx->importerUpdate && !ctx->updateKindIs10;
            kiLogDebug(LOG_STORE, "New last used date: %@", value);
        }
        return;
    }
    // The value is borrowed, not retained, so it must not be used once the incoming entries are
    // gone. It also serves as the "already seen" mark, whatever its type.
    if (!ctx->fromImporterValue && equals(name, "_kQVItemIsFromImporter")) {
        ctx->fromImporterValue = value;
        if (is_type(value, TSBooleanGetTypeID()))
            ctx->fromImporter = TSBooleanGetValue(static_cast<TSBooleanRef>(value));
        return;
    }
    if (!ctx->textContent && equals(name, "kQVItemTextContent")) {
        ctx->textContent = value ? TSRetain(value) : nullptr;
        ctx->hasTextContent = is_type(value, TSStringGetTypeID()) &&
                              TSStringGetLength(static_cast<TSStringRef>(value)) > 0;
        // A derived entry that records whether there was non-empty text; the text itself stays out
        // of the kept list.
        keep_c(ctx, "_kQVItemTextContentIndexExists",
               ctx->hasTextContent ? kTSBooleanTrue : kTSBooleanFalse);
        return;
    }
    // Tested ahead of the prefix rules below, so a dictionary value goes to the localized lists
    // under its full name, even when that name begins with ":QV:" or ":EA:".
    if (is_type(value, TSDictionaryGetTypeID())) {
        ctx->localizedKeys.push_back(static_cast<TSStringRef>(TSRetain(name)));
        ctx->localizedValues.push_back(static_cast<TSDictionaryRef>(TSRetain(value)));
        return;
    }
    if (has_prefix(name, "_kQVItemRetrovanePath")) {
        take_backup_path(ctx, name, value, false);
        return;
    }
    // The unprefixed name replaces tags noted earlier, while the prefixed form below fills in only
    // when none are noted. The plain entry therefore wins in either order.
    if (equals(name, "_kQVItemUserTags")) {
        set_retained(&ctx->userTagsKey, name);
        if (value) TSRetain(value);
        if (ctx->userTagsValue) TSRelease(ctx->userTagsValue);
        ctx->userTagsValue = value;
        return;
    }
    if (equals(name, "kQVItemUserTags")) return;  // derived from the private tags
    if (!ctx->excludedSeen && equals(name, "_kQVItemDirviewExcluded")) {
        if (!is_type(value, TSBooleanGetTypeID())) return;
        ctx->excludedSeen = true;
        ctx->excluded = TSBooleanGetValue(static_cast<TSBooleanRef>(value));
        ki_preproc_keep(ctx, name, value);
        return;
    }
    const bool qv = has_prefix(name, ":QV:");
    const bool ea = has_prefix(name, ":EA:") || has_prefix(name, ":PR:");
    if (!qv && !ea) {
        // The type tree is inspected in passing and still kept as an ordinary attribute.
        if (ctx->textTypeUnknown && equals(name, "kQVItemContentTypeTree") &&
            is_type(value, TSArrayGetTypeID())) {
            TSArrayRef a = static_cast<TSArrayRef>(value);
            if (TSArrayContainsValue(a, TSRangeMake(0, TSArrayGetCount(a)), TSSTR("base.text")))
                ctx->textTypeUnknown = false;
        }
        ki_preproc_keep(ctx, name, value);
        return;
    }
    // All three prefixes are four characters long, and one of them has matched, so the length
    // cannot go negative; a bare ":QV:" gives an empty name.
    TSStringRef stripped =
        TSStringCreateWithSubstring(nullptr, name, TSRangeMake(4, TSStringGetLength(name) - 4));
    // Frees the stripped name on every return below; whatever must outlive the call retains it.
    struct Release {
        TSStringRef s;
        ~Release() { TSRelease(s); }
    } release{stripped};
    if (ea) {
        if (has_prefix(stripped, "_kQVItemRetrovanePath")) {
            kiLogWarning(LOG_STORE, "Skipping :EA:%@ %@", stripped, value);
            return;
        }
        // An attribute already present in extra takes precedence over its ":EA:" or ":PR:" form.
        if ((ctx->extra && TSDictionaryContainsKey(ctx->extra, stripped)) ||
            equals(stripped, "kQVItemUserTags"))
            return;
    }
    if (equals(stripped, "_kQVItemUserTags")) {
        if (!ctx->userTagsKey) {
            // The full name is stored, prefix included, because handleUserTags picks the output
            // name from it.
            set_retained(&ctx->userTagsKey, name);
            ctx->userTagsValue = value ? TSRetain(value) : nullptr;
        }
        return;
    }
    if (qv && has_prefix(stripped, "_kQVItemRetrovanePath")) {
        take_backup_path(ctx, stripped, value, true);
        return;
    }
    if (ctx->backupMarkerMode && has_prefix(stripped, "_kRetrovaneNewestSnapshot")) {
        append_snapshot(&ctx->newestSnapshots, value);
        return;
    }
    if (ctx->backupMarkerMode && has_prefix(stripped, "_kRetrovaneOldestSnapshot")) {
        append_snapshot(&ctx->oldestSnapshots, value);
        return;
    }
    if (!qv) {
        ki_preproc_keep(ctx, name, value);  // the field rules strip the prefix
        return;
    }
    // These markers are kept under their stripped names, unlike the ":EA:" and ":PR:" entries
    // above.
    static const char *const kKeptMarkers[] = {"_kQVItemBackupMoveMarker",
                                               "_kQVItemBackupNameSpace", "_kQVItemSupportFileType",
                                               "_kQVItemRetrovaneMarkerNeedsFixup"};
    for (const char *marker : kKeptMarkers)
        if (equals(stripped, marker)) {
            ki_preproc_keep(ctx, stripped, value);
            return;
        }
    if (equals(stripped, "kQVItemApproximateModTime")) {
        int64_t t = 0;
        if (is_type(value, TSNumberGetTypeID()) &&
            TSNumberGetValue(static_cast<TSNumberRef>(value), kTSNumberSInt64Type, &t) && t)
            ctx->approximateModTime = t;
    } else if (equals(stripped, "kQVItemSeedLastUsedDate")) {
        ctx->seedLastUsedDate = true;
    } else if (equals(stripped, "kQVPreviewImageData")) {
        // Borrowed like the importer value: it is valid only while the incoming entries are.
        if (is_type(value, TSDataGetTypeID())) ctx->previewImage = static_cast<TSDataRef>(value);
    } else if (equals(stripped, "kQVItemWorkerHandled")) {
        ctx->workerHandled = is_type(value, TSBooleanGetTypeID()) &&
                             TSBooleanGetValue(static_cast<TSBooleanRef>(value));
    } else if (!equals(stripped, "kQVItemPath")) {
        kiLogWarning(LOG_STORE, "Skipping :QV:%@ %@", stripped, value);
    }
}

// Adds two kept entries, the tags derived by CopyUserTags and the private value. The private name
// keeps its ":EA:" prefix, while ":QV:" and ":PR:" forms become the plain name. The noted key is
// not cleared, so a second call would add both again.
void handleUserTags(PreProcContext *ctx) {
    if (!ctx->userTagsKey) return;
    TSTypeRef tags = CopyUserTags(ctx->userTagsValue);
    keep_c(ctx, "kQVItemUserTags", tags);
    TSRelease(tags);
    keep_c(ctx, has_prefix(ctx->userTagsKey, ":EA") ? ":EA:_kQVItemUserTags" : "_kQVItemUserTags",
           ctx->userTagsValue);
}

// Can run twice, as the destructor calls it too: lists are cleared and pointers set to NULL. The
// borrowed fromImporterValue, previewImage and extra are left alone.
void cleanupPreProcContext(PreProcContext *ctx) {
    auto drop = [](auto *&p) {
        if (p) TSRelease(p);
        p = nullptr;
    };
    for (TSStringRef k : ctx->keptKeys) TSRelease(k);
    for (TSTypeRef v : ctx->keptValues)
        if (v) TSRelease(v);
    ctx->keptKeys.clear();
    ctx->keptValues.clear();
    for (TSStringRef k : ctx->localizedKeys) TSRelease(k);
    for (TSDictionaryRef v : ctx->localizedValues) TSRelease(v);
    ctx->localizedKeys.clear();
    ctx->localizedValues.clear();
    drop(ctx->lastUsedDate);
    drop(ctx->textContent);
    drop(ctx->newestSnapshots);
    drop(ctx->oldestSnapshots);
    drop(ctx->backupPathKey);
    drop(ctx->backupPath);
    drop(ctx->userTagsKey);
    drop(ctx->userTagsValue);
}
