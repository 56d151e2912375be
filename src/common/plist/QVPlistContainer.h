// Read-only access to a plist container held by the caller (the attribute schema, bundle
// information): the root object, dictionary lookups by key and key path, Booleans and numbers.
// A container is a framework object ("QVPlistBytesContainer"); it refers to the caller's bytes,
// which must outlive it. Readable from several threads.
#pragma once

#include <host/Tessel.h>
#include <sys/types.h>

#include "common/plist/PlistReader.h"

typedef const struct __QVPlistContainer *QVPlistContainerRef;

TSTypeID QVPlistContainerGetTypeID(void);

// NULL for NULL bytes, a length of 0, or bytes whose header breaks the container's rules.
QVPlistContainerRef QVPlistContainerCreateWithBytes(TSAllocatorRef allocator, const uint8_t *bytes,
                                                    size_t length, uint8_t option1,
                                                    uint8_t option2);
QVPlistContainerBuffer QVPlistContainerGetBuffer(QVPlistContainerRef container);

// The root object; not valid when the container breaks a rule.
QVPlistObject QVPlistGetRootPlistObject(QVPlistContainerRef container);

// keyLength -1: key is NUL-terminated. False, leaving *value alone, when the key is absent.
Boolean QVPlistDictionaryGetPlistObjectForKey(const QVPlistContainerBuffer &buffer,
                                              const QVPlistObject &dictionary, const char *key,
                                              ssize_t keyLength, QVPlistObject *value);

// Follows a NULL-terminated array of NUL-terminated keys from the root; value may be NULL.
Boolean QVPlistContainerGetPlistObjectAtKeyArray(QVPlistContainerRef container,
                                                 const char *const *keys, QVPlistObject *value);

Boolean QVPlistBooleanGetValue(const QVPlistContainerBuffer &buffer, const QVPlistObject &object);
// Integers as stored, reals truncated toward zero (clamped to the 64-bit range, NaN as 0);
// 0 for other objects.
int64_t QVPlistNumberGetIntValue(const QVPlistContainerBuffer &buffer, const QVPlistObject &object);
