// Fetching stored attributes and paths of items known by object id: one item at once
// (KIGetAttributes) or in bulk through a job whose one batch arrives in a result queue. Every
// fetch for a user context checks its access; refused entries stay empty. A process that cannot
// act as the user (not root) answers such a request as refused.
#pragma once

#include <host/QVCredential.h>
#include <host/QVPlistBytes.h>
#include <host/Tessel.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KIUserCtx.h>

#include <atomic>
#include <cstdint>

struct datastore_info;
struct db_obj;

// Fetch flags (from the caller's flags word).
enum : uint8_t {
    kKIFetchNoCalendar = 0x1,  // caller bit 0x200000
    kKIFetchNoReminder = 0x2,  // caller bit 0x400000
    kKIFetchNoContact = 0x4,   // caller bit 0x100000
};
uint8_t ki_fetch_flags(uint32_t callerFlags);

struct ki_getattr_context {
    KIRef index;
    TSArrayRef names;  // retained; NULL for names and paths
    const oid_t *oids;
    TSIndex count;
    KIResultQueueRef queue;  // retained
    KIJobRef job;
    KIUserCtxRef user;  // retained or NULL
    double requestTime;
    uint8_t flags;
};

TSTypeRef ki_get_attributes(KIRef index, uint64_t oid, KIUserCtxRef user, TSArrayRef names);
KIJobRef ki_bulk_get_attributes(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                TSArrayRef names, KIResultQueueRef queue, const void *tag,
                                uint32_t flags);
KIJobRef ki_bulk_get_attribute_names(KIRef index, const oid_t *oids, TSIndex count,
                                     KIUserCtxRef user, KIResultQueueRef queue, uint32_t flags);
KIJobRef ki_bulk_get_path(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                          KIResultQueueRef queue);

// Appends one element per entry (the placeholder included) to plist's open array. answers: one
// byte per entry, 0 allowed.
void _fillPlistBytes(KIRef index, QVPlistBytesRef plist, char **names, size_t nameCount,
                     const oid_t *oids, TSIndex count, const char *answers,
                     const QVCredential *cred, const char **languages, uint8_t flags);

void ki_getAttrBulk(void *context, Boolean canceled);
void ki_enqueue_getAttrBulk(void *context, Boolean canceled);
void ki_getAttrNamesBulk(void *context, Boolean canceled);
void ki_getPathBulk(void *context, Boolean canceled);

// Private-item tests on a stored object (groupFieldId: the index's "_kQVItemGroupId" id).
bool isContact(datastore_info *store, db_obj *object, uint32_t groupFieldId);
bool isReminder(datastore_info *store, db_obj *object, uint32_t groupFieldId);
bool isCalendar(datastore_info *store, db_obj *object, uint32_t groupFieldId);
// The to-do content type of the reminder test: the string setting "TodoContentType" of the
// metadata server's preference domain, "base.todo-item" when unset; read once.
const char *ki_todo_content_type();

// The fifteen file-system attribute names every name fetch ends with.
extern const char *const kKIFileSystemAttributeNames[15];

namespace ki::testing {
// When set, fetches behave as in a process that cannot take a user's identity.
extern std::atomic<bool> gFetchCannotActAsUser;
// Object-store passes the attribute fetches have made.
extern std::atomic<int> gFetchObjectPasses;
}  // namespace ki::testing
