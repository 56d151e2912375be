// Path filters: the metadata server's own decision, path by path, of which items a query over the
// file system may report, wrapped in a reference-counted framework object (runtime class
// "KIPathFilter"; release with TSRelease). The library only stores and calls the callbacks.
#ifndef KESTRUM_KIPATHFILTER_H
#define KESTRUM_KIPATHFILTER_H

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <stdint.h>

KI_EXTERN_C_BEGIN

typedef struct __KIPathFilter *KIPathFilterRef;

// A filter's answer for one path, 28 bytes, returned by value. The low three bits of flags are
// the verdict (1: the path passes); its other bits and the remaining words are the filter's, for
// its consumer.
#pragma pack(push, 4)
typedef struct QVFilterVerdict {
    uint64_t flags;
    uint64_t word1;
    uint64_t word2;
    uint32_t word3;
} QVFilterVerdict;
#pragma pack(pop)

enum { kQVFilterVerdictMask = 0x7, kQVFilterVerdictPass = 1 };

// The verdict {1, 0, 0, 0}, for queries without a filter.
KI_EXPORT extern const QVFilterVerdict QVFILTER_FORCE_FILTER_IN;

typedef const void *(*KIPathFilterRetainCallBack)(const void *context);
typedef void (*KIPathFilterReleaseCallBack)(const void *context);
typedef QVFilterVerdict (*KIPathFilterEvaluateCallBack)(const void *context, const char *path);

// A new filter holding retain(context) (the context itself without a retain callback); release
// is called with it once, when the last reference goes. NULL with errno EINVAL without an
// evaluate callback, ENOMEM when memory runs out.
KI_EXPORT KIPathFilterRef KIPathFilterCreate(TSAllocatorRef allocator, const void *context,
                                             KIPathFilterRetainCallBack retain,
                                             KIPathFilterReleaseCallBack release,
                                             KIPathFilterEvaluateCallBack evaluate) KI_NOEXCEPT;

// The evaluate callback's verdict for path, unchanged; all zero (not passing) for a NULL filter
// or path.
KI_EXPORT QVFilterVerdict KIPathFilterEvaluate(KIPathFilterRef filter,
                                               const char *path) KI_NOEXCEPT;

// Whether path passes: the verdict's low three bits equal 1.
KI_EXPORT Boolean KIPathFilterFilter(KIPathFilterRef filter, const char *path) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
