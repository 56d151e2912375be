// One attribute of an item as fields of its object record: the field-flag rules (name prefixes,
// schema descriptions, value types, special names), plain and localized attributes, user tags,
// and the read-back of named attributes as a property list. The caller owns the object and holds
// the index's right to the item (the Set Attributes queue); the store locks inside each call.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <cstddef>
#include <cstdint>

#include "common/plist/QVPlistContainer.h"
#include "store/DBObject.h"
#include "store/datastore/KIFieldConvert.h"

struct datastore_info;

// Field flags the attribute rules set (the store's names are in DBObject.h).
enum : uint16_t {
    kKIFieldLabel = 0x0004,
    kKIFieldInternal = 0x0008,
    kKIFieldUniqued = 0x0010,
    kKIFieldMultivalued = 0x0020,
    kKIFieldNoSearch = 0x0100,
    kKIFieldImporter = 0x0200,
    kKIFieldBoolean = 0x0400,
    kKIFieldExtended = 0x0800,
    kKIFieldImporterLocalized = 0x1000,
};

// Object header flag of an excluded item, set by the write path before fields are applied.
constexpr uint32_t kKIObjExcludedMark = 0x2;

// The name of the host's system-preferences keywords field (a setting; the default is the
// documented reverse-domain name).
extern const char *gKIKeywordsFieldName;
// Prefix of the maker's mail attributes (underscore form); a setting.
extern const char *gKIMailAttributePrefix;

// The schema's "Attributes" dictionary; valid false without one.
QVPlistObject getAttributeDict(QVPlistContainerRef schema);
// 0x10 | 0x20 | 0x100 for the name's true "uniqued", "multivalued", "nosearch".
uint16_t getFlagsFromAttributes(const QVPlistObject &attributes, TSStringRef name);

// Sets, replaces or removes one field (see the rules in the source).
void setOneFieldLocked(TSStringRef name, const char *cname, TSTypeRef value, datastore_info *store,
                       db_obj **object, uint16_t fieldFlags, bool weak, bool keepMode,
                       bool searchableAlternates);

struct KIApplierContext {
    datastore_info *store;
    db_obj **object;
    uint16_t baseFlags;
    const QVPlistObject *attributes;  // NULL without a schema
    bool weak, keepMode, searchableAlternates;
    TSDictionaryRef storeNames;  // file-system names to the names the format stores, or NULL
};
// The names under which the index's format stores file-system attributes (NULL: as given).
TSDictionaryRef ki_store_names(KIRef index);
// The name a file-system attribute is stored under in that dictionary, else the name itself.
TSStringRef ki_stored_name(TSDictionaryRef storeNames, TSStringRef name);

// Per entry of the plain-attribute dictionary (context: KIApplierContext).
void setAttributesLockedApplier(const void *name, const void *value, void *context);

// Stores each names[i] (dictionary of language to string) as one localized field. True when
// all were stored or the pass stopped at a field too big.
bool setLocalizedAttributesLocked(datastore_info *store, db_obj **object, TSStringRef *names,
                                  TSDictionaryRef *dicts, size_t count, uint32_t options,
                                  QVPlistContainerRef schema, bool importer, bool keepMode,
                                  int ciVersion, TSArrayRef languages);

TSStringRef CopyUserTag(TSStringRef tag);
// A string: its public form; an array: the public form of each string; else the null value.
TSTypeRef CopyUserTags(TSTypeRef value);

bool objectFailedToImport(datastore_info *store, db_obj *object);
bool objectHasContent(datastore_info *store, db_obj *object);
bool objectPrescanCandidate(datastore_info *store, db_obj *object);

// [null, [value or null per name]] of one item, or [null, null] when it is not stored; NULL for
// bad arguments.
TSTypeRef ki_getAttr(KIRef index, uint64_t oid, KIUserCtxRef user, TSArrayRef names);
