// Sorting of one update's attribute entries before its object is touched: steering attributes
// (times, importer marker, text, backup markers, user tags, ":QV:" names) are taken out, the rest
// go to the plain (kept) or localized lists. The lists own a retain of every name and value.
#pragma once

#include <host/Tessel.h>

#include <cmath>
#include <cstdint>
#include <vector>

struct PreProcContext {
    double modificationTime = -INFINITY;
    TSDateRef lastUsedDate = nullptr;  // retained
    bool updateKindIs10 = false;
    bool importerUpdate = false;
    bool fromImporter = false;
    bool excluded = false;
    bool excludedSeen = false;
    bool lastUsedDateIsNew = false;
    bool hasTextContent = false;
    bool workerHandled = false;
    bool backupMarkerMode = false;
    TSMutableArrayRef newestSnapshots = nullptr;
    TSMutableArrayRef oldestSnapshots = nullptr;
    TSTypeRef fromImporterValue = nullptr;  // borrowed
    TSStringRef backupPath = nullptr;       // retained
    bool plainBackupPath = false;
    TSStringRef backupPathKey = nullptr;  // retained
    TSTypeRef textContent = nullptr;      // retained
    TSDataRef previewImage = nullptr;     // borrowed
    // Plain attributes; sized by the caller for every entry and grown for derived ones.
    std::vector<TSStringRef> keptKeys;
    std::vector<TSTypeRef> keptValues;
    TSStringRef userTagsKey = nullptr;  // retained
    TSTypeRef userTagsValue = nullptr;  // retained
    std::vector<TSStringRef> localizedKeys;
    std::vector<TSDictionaryRef> localizedValues;
    TSDictionaryRef extra = nullptr;  // borrowed
    int64_t approximateModTime = 0;
    bool seedLastUsedDate = false;
    bool textTypeUnknown = true;

    PreProcContext() = default;
    PreProcContext(const PreProcContext &) = delete;
    PreProcContext &operator=(const PreProcContext &) = delete;
    ~PreProcContext();
};

// The maker's metadata modification-time attribute (underscore form); a setting.
extern const char *gKIMetadataModTimeName;

// Appends (name, value) to the kept list, retaining both.
void ki_preproc_keep(PreProcContext *ctx, TSStringRef name, TSTypeRef value);
// Applier over an attribute dictionary (context: PreProcContext).
void preProcess(const void *name, const void *value, void *context);
void handleUserTags(PreProcContext *ctx);
void cleanupPreProcContext(PreProcContext *ctx);
