/* Object-id arrays of the metadata framework: a vector of 64-bit words holding sequences, each a
   header word (store tag in bits 63-32, kind in bits 31-16, id count in bits 15-0) followed by
   its ids. Query result batches carry their ids in this form. One thread at a time. */
#ifndef HOST_QVSTOREOIDARRAY_H
#define HOST_QVSTOREOIDARRAY_H

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

KI_EXTERN_C_BEGIN

typedef struct __QVStoreOIDArray *QVStoreOIDArrayRef;

/* Empty arrays; capacity in words. */
KI_EXPORT QVStoreOIDArrayRef QVStoreOIDArrayCreateMutable(TSAllocatorRef allocator,
                                                          TSIndex capacity);
KI_EXPORT QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableUsingMalloc(TSAllocatorRef allocator,
                                                                     TSIndex capacity);
KI_EXPORT QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableCopy(TSAllocatorRef allocator,
                                                              TSIndex capacity,
                                                              QVStoreOIDArrayRef array);
/* Takes over words (count in use, capacity in words). They are freed with free() unless
   QVStoreOIDArraySetShouldUseMalloc(array, false) says they are an anonymous mapping of
   capacity words (rounded up to pages), which is unmapped. */
KI_EXPORT QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableWithOids(TSAllocatorRef allocator,
                                                                  uint64_t *words, TSIndex count,
                                                                  TSIndex capacity);
KI_EXPORT void QVStoreOIDArraySetShouldUseMalloc(QVStoreOIDArrayRef array, Boolean malloced);
KI_EXPORT TSTypeID QVStoreOIDArrayGetTypeID(void);

/* Opens a sequence (ending one still open). */
KI_EXPORT Boolean QVStoreOIDArrayBeginSequence(QVStoreOIDArrayRef array, uint32_t storeTag,
                                               uint16_t kind);
/* Room for capacity ids: *fill points at it; the caller writes ids and advances *fill, then
   QVStoreOIDArrayEndBulkAdd keeps the ids up to the pointer. *fill is NULL when there is no room.
 */
KI_EXPORT Boolean QVStoreOIDArrayBeginBulkAdd(QVStoreOIDArrayRef array, TSIndex capacity,
                                              uint64_t **fill);
KI_EXPORT Boolean QVStoreOIDArrayEndBulkAdd(QVStoreOIDArrayRef array, const uint64_t *fill);
/* Sets the open sequence's count; more than 0xFFFF ids become several sequences. */
KI_EXPORT Boolean QVStoreOIDArrayEndSequence(QVStoreOIDArrayRef array);

/* The words, writable in place, and their number (0 for an empty batch). */
KI_EXPORT uint64_t *QVStoreOIDArrayGetVector(QVStoreOIDArrayRef array);
KI_EXPORT TSIndex QVStoreOIDArrayGetVectorCount(QVStoreOIDArrayRef array);

/* Calls block(context, words, wordCount) for each sequence among the words [start, start +
   count), header first; a header that counts past the end is cut to the words there are. */
typedef void (*QVStoreOIDArraySequenceBlock)(void *context, uint64_t *words, TSIndex wordCount);
KI_EXPORT void QVStoreOIDArrayApplyBlock(QVStoreOIDArrayRef array, TSIndex start, TSIndex count,
                                         QVStoreOIDArraySequenceBlock block, void *context);

KI_EXTERN_C_END

#endif
