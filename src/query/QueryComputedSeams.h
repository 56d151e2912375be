// What computed fields and item views need of the index object, which the query layer may not
// include: a table of operations the index core installs once per process. Until it is
// installed every operation is absent and the getters that need one yield no value.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

#include "host/fileops/AttrList.h"

struct datastore_info;
struct db_obj;
struct KIFSFieldInfo;

// A file-system attribute as the catalog record holds it.
struct KIFSFieldInfo {
    const char *name;
    uint32_t size;      // bytes of the value (16 for a date)
    uint32_t type;      // object-store field type; DBF_DATE is a seconds-and-nanoseconds pair
    attrlist returned;  // the record attributes the value is made of
    // The value made by a function of the record (list: the record's layout); NULL when the
    // value is read at the attribute's place. Returns an owned value or NULL.
    TSTypeRef (*value)(const KIFSFieldInfo *info, const attrlist *list, const void *record,
                       KIUserCtxRef user);
    const void *provider;  // the provider's own row
};

enum KIQueryFieldKind : int {
    kKIQueryFieldDisplayName,
    kKIQueryFieldContentTypeTree,
    kKIQueryFieldGroupId,
};

struct KIQueryIndexSeams {
    datastore_info *(*datastore)(KIRef index);
    // 0 none, 63 legacy, 95 and above current.
    int (*contentIndexVersion)(KIRef index);
    bool (*supportsCreationDate)(KIRef index);
    bool (*onBootVolume)(KIRef index);
    // The item's full path into buffer (1024 bytes), or NULL.
    char *(*cPathForOid)(KIRef index, uint64_t oid, char *buffer, const QVCredential *credential);
    // The stored object or a blank one with the id set; NULL without a store. Caller releases.
    db_obj *(*objForOID)(KIRef index, uint64_t oid);
    char *(*textCachePath)(KIRef index, uint64_t oid, char *buffer);
    TSTypeRef (*copyProperty)(KIRef index, TSStringRef key);
    // The accumulated sizes of groups 1..18, copied under the index's size lock.
    void (*accumulatedSizes)(KIRef index, int64_t out[18]);
    void (*recomputeSizes)(KIRef index);
    // Group of one content-type string id (bit 31 clear) by the index core's membership tables:
    // an id below 44 by the legacy table, any other through its current id; 0 for none.
    uint8_t (*groupForStringId)(KIRef index, uint32_t id);
    uint32_t (*fieldId)(KIRef index, KIQueryFieldKind which);
    // Ancestors of oid, nearest first: their count, negative on failure or without a reverse
    // directory store.
    int (*directoryPath)(KIRef index, uint64_t oid, uint64_t *out, size_t capacity);
    // The host system version the content indexes recorded ("" before).
    const char *(*serverVersion)();
    // The description of a file-system attribute name, or NULL.
    const KIFSFieldInfo *(*fsFieldInfo)(const char *name);
};

// The installed table (all entries NULL before an install); never NULL.
const KIQueryIndexSeams &ki_query_seams();
// Installs a table that lives as long as the process (the index core's, or a test's).
void ki_query_set_seams(const KIQueryIndexSeams *seams);
