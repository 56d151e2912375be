// Tessel: the reference-counted object framework the library speaks in: strings, numbers, dates,
// data, collections and runtime-registered types. C API over C++ classes; every object starts
// with a TSRuntimeBase whose atomic count makes retain/release thread-safe.
#ifndef HOST_TESSEL_H
#define HOST_TESSEL_H

#include <kestrum/KITypes.h>
#include <stdarg.h>
#include <stdint.h>

KI_EXTERN_C_BEGIN

// ---- Basic types ----------------------------------------------------------------------------

typedef const void *TSTypeRef;
typedef unsigned long TSTypeID;
typedef long TSIndex;
typedef unsigned long TSHashCode;
typedef unsigned long TSOptionFlags;
typedef double TSTimeInterval;
typedef double TSAbsoluteTime;  // seconds since 1 January 2001 00:00:00 UTC
typedef uint16_t UniChar;       // one UTF-16 unit
typedef uint32_t UTF32Char;

typedef struct {
    TSIndex location;
    TSIndex length;
} TSRange;
static inline TSRange TSRangeMake(TSIndex location, TSIndex length) {
    TSRange r = {location, length};
    return r;
}

typedef TSIndex TSComparisonResult;
enum { kTSCompareLessThan = -1, kTSCompareEqualTo = 0, kTSCompareGreaterThan = 1 };
typedef TSComparisonResult (*TSComparatorFunction)(const void *a, const void *b, void *context);

enum { kTSNotFound = -1 };

typedef const struct __TSAllocator *TSAllocatorRef;
typedef const struct __TSString *TSStringRef;
typedef struct __TSString *TSMutableStringRef;
typedef const struct __TSNull *TSNullRef;
typedef const struct __TSBoolean *TSBooleanRef;
typedef const struct __TSNumber *TSNumberRef;
typedef const struct __TSDate *TSDateRef;
typedef const struct __TSData *TSDataRef;
typedef struct __TSData *TSMutableDataRef;
typedef const struct __TSArray *TSArrayRef;
typedef struct __TSArray *TSMutableArrayRef;
typedef const struct __TSDictionary *TSDictionaryRef;
typedef struct __TSDictionary *TSMutableDictionaryRef;

// ---- Objects and runtime types --------------------------------------------------------------

// The common header of every object. Library types put their fields after it.
typedef struct TSRuntimeBase {
    uint32_t _typeID;
    uint32_t _flags;
    int64_t _rc;  // updated atomically; immortal objects ignore it
} TSRuntimeBase;

// A runtime class. init runs on the zeroed instance, finalize before its memory is freed.
// Without equal objects compare by identity; without hash they hash by address; without
// copyDescription they describe themselves as "<className 0x...>".
typedef struct TSRuntimeClass {
    TSIndex version;  // 0
    const char *className;
    void (*init)(TSTypeRef obj);
    void (*finalize)(TSTypeRef obj);
    Boolean (*equal)(TSTypeRef a, TSTypeRef b);
    TSHashCode (*hash)(TSTypeRef obj);
    TSStringRef (*copyDescription)(TSTypeRef obj);  // returns an owned string
} TSRuntimeClass;

enum { kTSRuntimeNotATypeID = 0 };

// Registers cls (which must stay valid for the life of the process); kTSRuntimeNotATypeID when
// the table is full or cls is malformed.
KI_EXPORT TSTypeID TSRuntimeRegisterClass(const TSRuntimeClass *cls);
KI_EXPORT const TSRuntimeClass *TSRuntimeGetClassWithTypeID(TSTypeID typeID);
// A new instance with count 1: sizeof(TSRuntimeBase) + extraBytes zeroed bytes, then init.
// NULL for an unknown type id or a negative size.
KI_EXPORT TSTypeRef TSRuntimeCreateInstance(TSAllocatorRef allocator, TSTypeID typeID,
                                            TSIndex extraBytes);

// Retain returns its argument; both accept NULL only for Retain/Release-safe callers (no-op).
KI_EXPORT TSTypeRef TSRetain(TSTypeRef obj);
KI_EXPORT void TSRelease(TSTypeRef obj);
KI_EXPORT TSIndex TSGetRetainCount(TSTypeRef obj);
KI_EXPORT TSTypeID TSGetTypeID(TSTypeRef obj);
KI_EXPORT Boolean TSEqual(TSTypeRef a, TSTypeRef b);
KI_EXPORT TSHashCode TSHash(TSTypeRef obj);
KI_EXPORT TSStringRef TSCopyDescription(TSTypeRef obj);
KI_EXPORT TSStringRef TSCopyTypeIDDescription(TSTypeID typeID);
// Writes the description to stderr (debugging aid).
KI_EXPORT void TSShow(TSTypeRef obj);

// ---- Allocators -----------------------------------------------------------------------------

// NULL is the default allocator (malloc). kTSAllocatorNull allocates nothing and frees nothing:
// pass it as the deallocator of caller-owned bytes.
typedef struct {
    TSIndex version;  // 0
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    TSStringRef (*copyDescription)(const void *info);
    void *(*allocate)(TSIndex size, TSOptionFlags hint, void *info);
    void *(*reallocate)(void *ptr, TSIndex newSize, TSOptionFlags hint, void *info);
    void (*deallocate)(void *ptr, void *info);
    TSIndex (*preferredSize)(TSIndex size, TSOptionFlags hint, void *info);
} TSAllocatorContext;

#define kTSAllocatorDefault ((TSAllocatorRef)0)
KI_EXPORT extern const TSAllocatorRef kTSAllocatorSystemDefault;
KI_EXPORT extern const TSAllocatorRef kTSAllocatorMalloc;
KI_EXPORT extern const TSAllocatorRef kTSAllocatorNull;

KI_EXPORT TSTypeID TSAllocatorGetTypeID(void);
KI_EXPORT TSAllocatorRef TSAllocatorCreate(TSAllocatorRef allocator,
                                           const TSAllocatorContext *context);
KI_EXPORT void *TSAllocatorAllocate(TSAllocatorRef allocator, TSIndex size, TSOptionFlags hint);
KI_EXPORT void *TSAllocatorReallocate(TSAllocatorRef allocator, void *ptr, TSIndex newSize,
                                      TSOptionFlags hint);
KI_EXPORT void TSAllocatorDeallocate(TSAllocatorRef allocator, void *ptr);

// ---- Strings --------------------------------------------------------------------------------
// Lengths and indexes count UTF-16 units. Strings of Latin-1 characters are kept in 8 bits.

typedef uint32_t TSStringEncoding;
enum {
    kTSStringEncodingASCII = 1,
    kTSStringEncodingISOLatin1 = 2,
    kTSStringEncodingUTF8 = 3,
    kTSStringEncodingUTF16 = 4,  // host byte order
    kTSStringEncodingUTF16BE = 5,
    kTSStringEncodingUTF16LE = 6,
    kTSStringEncodingUTF32 = 7,  // host byte order
    kTSStringEncodingUTF32BE = 8,
    kTSStringEncodingUTF32LE = 9,
    kTSStringEncodingInvalidId = 0xffffffffu
};

typedef TSOptionFlags TSStringCompareFlags;
enum {
    kTSCompareCaseInsensitive = 1,
    kTSCompareBackwards = 4,     // find: search from the end
    kTSCompareAnchored = 8,      // find: match only at the start (or the end when backwards)
    kTSCompareNonliteral = 16,   // canonically equivalent sequences are equal
    kTSCompareLocalized = 32,    // collate by the given (or root) locale
    kTSCompareNumerically = 64,  // digit runs compare by value: "a2" < "a10"
    kTSCompareDiacriticInsensitive = 128,
    kTSCompareWidthInsensitive = 256,
};

KI_EXPORT TSTypeID TSStringGetTypeID(void);

// A constant string for a literal: made once, never freed; retain and release are free.
KI_EXPORT TSStringRef __TSStringMakeConstantString(const char *utf8);
#if defined(__cplusplus)
#define TSSTR(literal)                                                                       \
    ([]() -> TSStringRef {                                                                   \
        static const TSStringRef ts_constant_ = __TSStringMakeConstantString("" literal ""); \
        return ts_constant_;                                                                 \
    }())
#else
#define TSSTR(literal) __TSStringMakeConstantString("" literal "")
#endif

// Creation. Bytes in an encoding that do not decode (invalid UTF-8, odd UTF-16 length, code
// points beyond U+10FFFF) give NULL.
KI_EXPORT TSStringRef TSStringCreateWithCString(TSAllocatorRef allocator, const char *cStr,
                                                TSStringEncoding encoding);
KI_EXPORT TSStringRef TSStringCreateWithBytes(TSAllocatorRef allocator, const uint8_t *bytes,
                                              TSIndex numBytes, TSStringEncoding encoding,
                                              Boolean isExternalRepresentation);
KI_EXPORT TSStringRef TSStringCreateWithCharacters(TSAllocatorRef allocator, const UniChar *chars,
                                                   TSIndex numChars);
KI_EXPORT TSStringRef TSStringCreateCopy(TSAllocatorRef allocator, TSStringRef str);

// Access.
KI_EXPORT TSIndex TSStringGetLength(TSStringRef str);
KI_EXPORT UniChar TSStringGetCharacterAtIndex(TSStringRef str, TSIndex index);
KI_EXPORT void TSStringGetCharacters(TSStringRef str, TSRange range, UniChar *buffer);
// The UTF-16 units in place when the string holds them so; else NULL.
KI_EXPORT const UniChar *TSStringGetCharactersPtr(TSStringRef str);
// Copies the string with a terminating 0; false when it does not fit or cannot be encoded.
KI_EXPORT Boolean TSStringGetCString(TSStringRef str, char *buffer, TSIndex bufferSize,
                                     TSStringEncoding encoding);
// The terminated bytes in place when the string holds them in this encoding; else NULL.
KI_EXPORT const char *TSStringGetCStringPtr(TSStringRef str, TSStringEncoding encoding);
// Upper bound of the bytes length UTF-16 units take in encoding (without a terminator).
KI_EXPORT TSIndex TSStringGetMaximumSizeForEncoding(TSIndex length, TSStringEncoding encoding);

// Comparison.
KI_EXPORT TSComparisonResult TSStringCompare(TSStringRef a, TSStringRef b,
                                             TSStringCompareFlags options);

// ---- Formatting -----------------------------------------------------------------------------
// printf-style formats; %@ inserts the object's description ("(null)" for NULL), %S a
// 0-terminated UTF-16 string, %C one UTF-16 unit.

KI_EXPORT TSStringRef TSStringCreateWithFormat(TSAllocatorRef allocator,
                                               TSDictionaryRef formatOptions, TSStringRef format,
                                               ...);
KI_EXPORT TSStringRef TSStringCreateWithFormatAndArguments(TSAllocatorRef allocator,
                                                           TSDictionaryRef formatOptions,
                                                           TSStringRef format, va_list arguments);

// ---- Null, booleans, numbers, dates ---------------------------------------------------------

KI_EXPORT extern const TSNullRef kTSNull;
KI_EXPORT TSTypeID TSNullGetTypeID(void);

KI_EXPORT extern const TSBooleanRef kTSBooleanTrue;
KI_EXPORT extern const TSBooleanRef kTSBooleanFalse;
KI_EXPORT TSTypeID TSBooleanGetTypeID(void);
KI_EXPORT Boolean TSBooleanGetValue(TSBooleanRef boolean);

typedef TSIndex TSNumberType;
enum {
    kTSNumberSInt8Type = 1,
    kTSNumberSInt16Type = 2,
    kTSNumberSInt32Type = 3,
    kTSNumberSInt64Type = 4,
    kTSNumberFloat32Type = 5,
    kTSNumberFloat64Type = 6,
    kTSNumberCharType = 7,
    kTSNumberShortType = 8,
    kTSNumberIntType = 9,
    kTSNumberLongType = 10,
    kTSNumberLongLongType = 11,
    kTSNumberFloatType = 12,
    kTSNumberDoubleType = 13,
    kTSNumberTSIndexType = 14,
    kTSNumberMaxType = 14
};

KI_EXPORT TSTypeID TSNumberGetTypeID(void);
// valuePtr points at a value of the C type; NULL for an unknown type.
KI_EXPORT TSNumberRef TSNumberCreate(TSAllocatorRef allocator, TSNumberType type,
                                     const void *valuePtr);
KI_EXPORT TSNumberType TSNumberGetType(TSNumberRef number);
KI_EXPORT TSIndex TSNumberGetByteSize(TSNumberRef number);
KI_EXPORT Boolean TSNumberIsFloatType(TSNumberRef number);
// Stores the value converted to type; false when the conversion lost range or precision.
KI_EXPORT Boolean TSNumberGetValue(TSNumberRef number, TSNumberType type, void *valuePtr);
// Compares by value across integer and floating types (NaN sorts below every other number).
KI_EXPORT TSComparisonResult TSNumberCompare(TSNumberRef a, TSNumberRef b, void *context);

#define kTSAbsoluteTimeIntervalSince1970 978307200.0
KI_EXPORT TSTypeID TSDateGetTypeID(void);
KI_EXPORT TSAbsoluteTime TSAbsoluteTimeGetCurrent(void);
KI_EXPORT TSDateRef TSDateCreate(TSAllocatorRef allocator, TSAbsoluteTime at);
KI_EXPORT TSAbsoluteTime TSDateGetAbsoluteTime(TSDateRef date);
KI_EXPORT TSComparisonResult TSDateCompare(TSDateRef a, TSDateRef b, void *context);

// ---- Data -----------------------------------------------------------------------------------

KI_EXPORT TSTypeID TSDataGetTypeID(void);
KI_EXPORT TSDataRef TSDataCreate(TSAllocatorRef allocator, const uint8_t *bytes, TSIndex length);
// Keeps bytes; frees them with bytesDeallocator when done (kTSAllocatorNull: never).
KI_EXPORT TSDataRef TSDataCreateWithBytesNoCopy(TSAllocatorRef allocator, const uint8_t *bytes,
                                                TSIndex length, TSAllocatorRef bytesDeallocator);
KI_EXPORT TSDataRef TSDataCreateCopy(TSAllocatorRef allocator, TSDataRef data);
KI_EXPORT TSMutableDataRef TSDataCreateMutable(TSAllocatorRef allocator, TSIndex capacity);
KI_EXPORT TSMutableDataRef TSDataCreateMutableCopy(TSAllocatorRef allocator, TSIndex capacity,
                                                   TSDataRef data);
KI_EXPORT TSIndex TSDataGetLength(TSDataRef data);
KI_EXPORT const uint8_t *TSDataGetBytePtr(TSDataRef data);
KI_EXPORT uint8_t *TSDataGetMutableBytePtr(TSMutableDataRef data);
KI_EXPORT void TSDataGetBytes(TSDataRef data, TSRange range, uint8_t *buffer);
// New bytes are zero.
KI_EXPORT void TSDataSetLength(TSMutableDataRef data, TSIndex length);
KI_EXPORT void TSDataIncreaseLength(TSMutableDataRef data, TSIndex extraLength);
KI_EXPORT void TSDataAppendBytes(TSMutableDataRef data, const uint8_t *bytes, TSIndex length);
KI_EXPORT void TSDataReplaceBytes(TSMutableDataRef data, TSRange range, const uint8_t *newBytes,
                                  TSIndex newLength);
KI_EXPORT void TSDataDeleteBytes(TSMutableDataRef data, TSRange range);

// ---- Callback tables ------------------------------------------------------------------------
// NULL callbacks (or a NULL table) mean: values are pointers, kept without retaining, compared
// and hashed by address.

typedef const void *(*TSRetainCallBack)(TSAllocatorRef allocator, const void *value);
typedef void (*TSReleaseCallBack)(TSAllocatorRef allocator, const void *value);
typedef TSStringRef (*TSCopyDescriptionCallBack)(const void *value);
typedef Boolean (*TSEqualCallBack)(const void *a, const void *b);
typedef TSHashCode (*TSHashCallBack)(const void *value);

typedef struct {
    TSIndex version;  // 0
    TSRetainCallBack retain;
    TSReleaseCallBack release;
    TSCopyDescriptionCallBack copyDescription;
    TSEqualCallBack equal;
} TSArrayCallBacks;

typedef struct {
    TSIndex version;  // 0
    TSRetainCallBack retain;
    TSReleaseCallBack release;
    TSCopyDescriptionCallBack copyDescription;
    TSEqualCallBack equal;
    TSHashCallBack hash;
} TSDictionaryKeyCallBacks;

typedef struct {
    TSIndex version;  // 0
    TSRetainCallBack retain;
    TSReleaseCallBack release;
    TSCopyDescriptionCallBack copyDescription;
    TSEqualCallBack equal;
} TSDictionaryValueCallBacks;

// Objects: TSRetain/TSRelease/TSCopyDescription/TSEqual/TSHash.
KI_EXPORT extern const TSArrayCallBacks kTSTypeArrayCallBacks;
KI_EXPORT extern const TSDictionaryKeyCallBacks kTSTypeDictionaryKeyCallBacks;
// As above, but a mutable string key is copied rather than retained.
KI_EXPORT extern const TSDictionaryKeyCallBacks kTSCopyStringDictionaryKeyCallBacks;
KI_EXPORT extern const TSDictionaryValueCallBacks kTSTypeDictionaryValueCallBacks;

// ---- Arrays ---------------------------------------------------------------------------------
// Out-of-range indexes are refused: getters return NULL, mutators do nothing.

typedef void (*TSArrayApplierFunction)(const void *value, void *context);

KI_EXPORT TSTypeID TSArrayGetTypeID(void);
KI_EXPORT TSArrayRef TSArrayCreate(TSAllocatorRef allocator, const void **values, TSIndex count,
                                   const TSArrayCallBacks *callBacks);
KI_EXPORT TSArrayRef TSArrayCreateCopy(TSAllocatorRef allocator, TSArrayRef array);
KI_EXPORT TSMutableArrayRef TSArrayCreateMutable(TSAllocatorRef allocator, TSIndex capacity,
                                                 const TSArrayCallBacks *callBacks);
KI_EXPORT TSMutableArrayRef TSArrayCreateMutableCopy(TSAllocatorRef allocator, TSIndex capacity,
                                                     TSArrayRef array);
KI_EXPORT TSIndex TSArrayGetCount(TSArrayRef array);
KI_EXPORT const void *TSArrayGetValueAtIndex(TSArrayRef array, TSIndex index);
KI_EXPORT void TSArrayGetValues(TSArrayRef array, TSRange range, const void **values);
KI_EXPORT Boolean TSArrayContainsValue(TSArrayRef array, TSRange range, const void *value);
KI_EXPORT TSIndex TSArrayGetFirstIndexOfValue(TSArrayRef array, TSRange range, const void *value);
KI_EXPORT TSIndex TSArrayGetCountOfValue(TSArrayRef array, TSRange range, const void *value);
KI_EXPORT void TSArrayApplyFunction(TSArrayRef array, TSRange range, TSArrayApplierFunction applier,
                                    void *context);
KI_EXPORT void TSArrayAppendValue(TSMutableArrayRef array, const void *value);
KI_EXPORT void TSArrayInsertValueAtIndex(TSMutableArrayRef array, TSIndex index, const void *value);
KI_EXPORT void TSArraySetValueAtIndex(TSMutableArrayRef array, TSIndex index, const void *value);
KI_EXPORT void TSArrayRemoveValueAtIndex(TSMutableArrayRef array, TSIndex index);
KI_EXPORT void TSArrayRemoveAllValues(TSMutableArrayRef array);
KI_EXPORT void TSArrayAppendArray(TSMutableArrayRef array, TSArrayRef other, TSRange otherRange);
KI_EXPORT void TSArrayExchangeValuesAtIndices(TSMutableArrayRef array, TSIndex a, TSIndex b);
// Stable sort of the range by comparator.
KI_EXPORT void TSArraySortValues(TSMutableArrayRef array, TSRange range,
                                 TSComparatorFunction comparator, void *context);
// Index of value in a range sorted by comparator, or where it would be inserted.
KI_EXPORT TSIndex TSArrayBSearchValues(TSArrayRef array, TSRange range, const void *value,
                                       TSComparatorFunction comparator, void *context);

// ---- Dictionaries ---------------------------------------------------------------------------
// Enumeration follows insertion order.

typedef void (*TSDictionaryApplierFunction)(const void *key, const void *value, void *context);

KI_EXPORT TSTypeID TSDictionaryGetTypeID(void);
KI_EXPORT TSDictionaryRef TSDictionaryCreate(TSAllocatorRef allocator, const void **keys,
                                             const void **values, TSIndex count,
                                             const TSDictionaryKeyCallBacks *keyCallBacks,
                                             const TSDictionaryValueCallBacks *valueCallBacks);
KI_EXPORT TSDictionaryRef TSDictionaryCreateCopy(TSAllocatorRef allocator, TSDictionaryRef dict);
KI_EXPORT TSMutableDictionaryRef TSDictionaryCreateMutable(
    TSAllocatorRef allocator, TSIndex capacity, const TSDictionaryKeyCallBacks *keyCallBacks,
    const TSDictionaryValueCallBacks *valueCallBacks);
KI_EXPORT TSMutableDictionaryRef TSDictionaryCreateMutableCopy(TSAllocatorRef allocator,
                                                               TSIndex capacity,
                                                               TSDictionaryRef dict);
KI_EXPORT TSIndex TSDictionaryGetCount(TSDictionaryRef dict);
KI_EXPORT const void *TSDictionaryGetValue(TSDictionaryRef dict, const void *key);
KI_EXPORT Boolean TSDictionaryGetValueIfPresent(TSDictionaryRef dict, const void *key,
                                                const void **value);
KI_EXPORT Boolean TSDictionaryContainsKey(TSDictionaryRef dict, const void *key);
KI_EXPORT Boolean TSDictionaryContainsValue(TSDictionaryRef dict, const void *value);
KI_EXPORT void TSDictionaryGetKeysAndValues(TSDictionaryRef dict, const void **keys,
                                            const void **values);
KI_EXPORT void TSDictionaryApplyFunction(TSDictionaryRef dict, TSDictionaryApplierFunction applier,
                                         void *context);
// Add: only when the key is absent. Replace: only when present. Set: either way.
KI_EXPORT void TSDictionaryAddValue(TSMutableDictionaryRef dict, const void *key,
                                    const void *value);
KI_EXPORT void TSDictionaryReplaceValue(TSMutableDictionaryRef dict, const void *key,
                                        const void *value);
KI_EXPORT void TSDictionarySetValue(TSMutableDictionaryRef dict, const void *key,
                                    const void *value);
KI_EXPORT void TSDictionaryRemoveValue(TSMutableDictionaryRef dict, const void *key);
KI_EXPORT void TSDictionaryRemoveAllValues(TSMutableDictionaryRef dict);

KI_EXTERN_C_END

#endif
