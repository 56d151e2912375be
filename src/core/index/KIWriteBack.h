// Write-back and indexing of one item: its group, the content-index feed, the choice of content
// index, the path of ancestor ids, the document update, the text cache, the object store write,
// the size counters, the permission caches, the reimport request and the live queries. Runs on
// the index's Set Attributes or hold queue, one item at a time.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "store/DBObject.h"

// Object header flags set and read here.
enum : uint32_t {
    kKIObjSupportFile = 0x20,
    kKIObjExcluded = 0x40,
};

constexpr int kKIMaxPath = 513;

// The indexing service's user id (a setting).
extern uint32_t gKIIndexingServiceUid;
constexpr uint8_t kKIGroupMax = 18;

// The arguments of one write-back beside the index, the content index and the object.
struct ki_writeback_args {
    TSDictionaryRef attributes = nullptr;
    TSDictionaryRef oldAttributes = nullptr;
    uint64_t oldParent = 0;
    TSTypeRef textContent = nullptr;
    TSDataRef previewImage = nullptr;
    int32_t updateKind = 0;
    bool live = false, importer = false, keepMode = false, lastUsedDateIsNew = false;
    KIUserCtxRef user = nullptr;
    TSStringRef backupPath = nullptr;
    TSStringRef backupPathKey = nullptr;
    int32_t transactionId = 0;
    bool excluded = false, workerHandled = false, attributesOnly = false;
    bool textTypeUnknown = true, current = true, objectIsNew = false;
    int64_t oldPhysicalSize = 0;
    uint8_t oldGroupId = 0;
    bool reimportCandidate = false;
};

// Group id (1..18) of a content-type tree of string ids, on a legacy (44-row) or current table.
uint8_t ki_group_for_type_ids(KIRef index, const uint32_t *ids, uint32_t count, bool legacy);
// Group of one content-type string id: below 44 by the legacy table, else through its current
// id by the current table; 0 for none.
uint8_t ki_group_for_string_id(KIRef index, uint32_t id);
// The byte that goes with the document: group id or the support code, plus the excluded bit.
uint8_t ki_group_code(uint8_t groupId, bool support, bool excluded, bool legacy);

int ki_writeBackAndIndex(KIRef index, void *contentIndex, const ki_writeback_args &args,
                         db_obj **object);
// Tests: when set, asked before each store write of the write-back; a nonzero answer is taken as
// the store's error (and *ioError as the store's I/O-error state). Off by default.
extern int (*gKIWriteBackFault)(const db_obj *object, bool *ioError);

int ki_writeBackDBO(KIRef index, db_obj *object, KIUserCtxRef user, bool force, bool docIdChanged);
// 0 (length 0 for an item without a path), 22 for a bad id or a disputed parent, 89 when the
// item has no parent and the open was cancelled.
int computePath(KIRef index, db_obj *object, uint64_t *path, int *length);
int32_t ki_stringIdForLegacyId(KIRef index, uint32_t stringId);
// The store's field id of name (created when absent); -1 for a name too long.
int64_t ki_id_for_path_field(KIRef index, TSStringRef name);

// Copies the item's fields from the recovery store: true when it held the item and every field
// was copied.
bool ki_addRecoveryAttributes(KIRef index, db_obj **object);
