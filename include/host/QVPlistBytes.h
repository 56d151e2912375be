/* Property-list bytes of the metadata framework: an append-only builder of plists (values,
   arrays, interned strings) into one compact byte container, and the reading of such bytes back
   into framework values. Query results and fetched attributes reach the caller in this form.
   A builder is used by one thread at a time; bytes that are only read may be shared. */
#ifndef HOST_QVPLISTBYTES_H
#define HOST_QVPLISTBYTES_H

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

KI_EXTERN_C_BEGIN

typedef struct __QVPlistBytes *QVPlistBytesRef;

/* Empty builders; capacity is a size hint in bytes. */
KI_EXPORT QVPlistBytesRef QVPlistBytesCreateMutable(TSAllocatorRef allocator, TSIndex capacity);
KI_EXPORT QVPlistBytesRef QVPlistBytesCreateMutableUsingMalloc(TSAllocatorRef allocator,
                                                               TSIndex capacity);
/* An independent copy of everything a builder wrote so far, open plists and arrays included;
   NULL for read-only bytes. */
KI_EXPORT QVPlistBytesRef QVPlistBytesCreateMutableCopy(TSAllocatorRef allocator, TSIndex capacity,
                                                        QVPlistBytesRef plist);
/* Read-only plist bytes over a copy of bytes (NULL for no bytes); they are checked when read. */
KI_EXPORT QVPlistBytesRef QVPlistBytesCreate(TSAllocatorRef allocator, const uint8_t *bytes,
                                             TSIndex length);
KI_EXPORT TSTypeID QVPlistBytesGetTypeID(void);

/* Plists do not nest; a plist holds one root value. Arrays nest. Each returns false, changing
   nothing, when it does not fit the open structure. */
KI_EXPORT Boolean QVPlistBytesBeginPlist(QVPlistBytesRef plist);
KI_EXPORT Boolean QVPlistBytesEndPlist(QVPlistBytesRef plist);
KI_EXPORT Boolean QVPlistBytesBeginArray(QVPlistBytesRef plist);
KI_EXPORT Boolean QVPlistBytesEndArray(QVPlistBytesRef plist);

/* Appends of one value at the current position. Lengths of -1 mean NUL-terminated text; text
   that is not well-formed UTF-8 is written as null and the call returns false. */
KI_EXPORT Boolean QVPlistBytesAddNull(QVPlistBytesRef plist);
KI_EXPORT Boolean QVPlistBytesAddInteger(QVPlistBytesRef plist, int64_t value);
KI_EXPORT Boolean QVPlistBytesAddReal(QVPlistBytesRef plist, double value);
KI_EXPORT Boolean QVPlistBytesAddBoolean(QVPlistBytesRef plist, Boolean value);
KI_EXPORT Boolean QVPlistBytesAddDate(QVPlistBytesRef plist, TSAbsoluteTime value);
KI_EXPORT Boolean QVPlistBytesAddCString(QVPlistBytesRef plist, const char *text, ssize_t length);
KI_EXPORT Boolean QVPlistBytesAddInternedCString(QVPlistBytesRef plist, const char *text,
                                                 ssize_t length);
KI_EXPORT Boolean QVPlistBytesAddData(QVPlistBytesRef plist, const void *bytes, TSIndex length);
/* Appends the string bound to keyId in this builder; false, appending nothing, when unbound. */
KI_EXPORT Boolean QVPlistBytesAddRawInternedCStringKey(QVPlistBytesRef plist, uint32_t keyId);
/* Binds keyId to text (interned) and appends it. */
KI_EXPORT Boolean QVPlistBytesAddRawInternedCStringKeyWithString(QVPlistBytesRef plist,
                                                                 uint32_t keyId, const char *text,
                                                                 ssize_t length);
/* Appends any framework value: null, Boolean, number, date, string, data, and arrays and
   dictionaries (string keys) of these. A value that has no plist form is written as null and the
   call returns false. Library-internal (not exported). */
Boolean _QVPlistBytesAddObject(QVPlistBytesRef plist, TSTypeRef value);

/* The container of every ended plist; valid until the builder next changes. NULL and 0 for a
   builder that ran out of room. */
KI_EXPORT const uint8_t *QVPlistBytesGetBytePtr(QVPlistBytesRef plist);
KI_EXPORT TSIndex QVPlistBytesGetLength(QVPlistBytesRef plist);
KI_EXPORT TSIndex QVPlistBytesGetPlistCount(QVPlistBytesRef plist);
/* The value of the ended plist at index, as framework values (caller releases); NULL for an index
   out of range or bytes that break the container's rules. */
KI_EXPORT TSTypeRef QVPlistBytesCopyPlistAtIndex(QVPlistBytesRef plist, TSIndex index);

KI_EXTERN_C_END

#endif
