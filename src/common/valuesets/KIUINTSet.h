// Typed value sets without a lock (one thread at a time): 64-bit values (seen-sets, duplicate
// checks, avoidance lists) and 32-bit values (attribute-name ids). Release with TSRelease.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstdint>

typedef struct __KIUINT64Set *KIUINT64SetRef;
typedef struct __KIUINT32Set *KIUINT32Set;

// NULL only when memory is exhausted.
KIUINT32Set KIUINT32SetCreate(TSAllocatorRef allocator);
Boolean KIUINT32SetContainsValue(KIUINT32Set set, uint32_t value);
// True when the value was new.
Boolean KIUINT32SetAddValue(KIUINT32Set set, uint32_t value);

KIUINT64SetRef KIUINT64SetCreate(TSAllocatorRef allocator);
Boolean KIUINT64SetContainsValue(KIUINT64SetRef set, uint64_t value);
Boolean KIUINT64SetAddValue(KIUINT64SetRef set, uint64_t value);

// Every value in ascending order, in batches of at most batchSize that never span two leaves.
// A true answer stops only the current bitmap leaf's delivery; callers that need every value
// answer false.
typedef Boolean (*KIUINT64SetIterateCallback)(const uint64_t *values, TSIndex count, void *context);
void KIUINT64SetIterate(KIUINT64SetRef set, KIUINT64SetIterateCallback callback, TSIndex batchSize,
                        void *context);
