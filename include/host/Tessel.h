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
typedef const struct __TSSet *TSSetRef;
typedef struct __TSSet *TSMutableSetRef;
typedef const struct __TSBag *TSBagRef;
typedef struct __TSBag *TSMutableBagRef;
typedef const struct __TSUUID *TSUUIDRef;
typedef const struct __TSBitVector *TSBitVectorRef;
typedef struct __TSBitVector *TSMutableBitVectorRef;
typedef const struct __TSLocale *TSLocaleRef;
typedef const struct __TSTimeZone *TSTimeZoneRef;
typedef struct __TSCalendar *TSCalendarRef;
typedef struct __TSNotificationCenter *TSNotificationCenterRef;
typedef struct __TSStringTokenizer *TSStringTokenizerRef;
typedef const struct __TSCharacterSet *TSCharacterSetRef;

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
// NULL for an unknown or built-in type id or a negative size. Memory comes from malloc whatever
// the allocator.
KI_EXPORT TSTypeRef TSRuntimeCreateInstance(TSAllocatorRef allocator, TSTypeID typeID,
                                            TSIndex extraBytes);

// Retain returns its argument. Both are thread-safe, and NULL is a no-op for either. The last
// release runs the class's finalize and frees the object.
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

// A constant string for a literal: one object per text, made once, never freed; retain and
// release are free. TSStringMakeConstant is exported for hosts; the other name stays for callers
// inside the library.
KI_EXPORT TSStringRef TSStringMakeConstant(const char *utf8);
KI_EXPORT TSStringRef __TSStringMakeConstantString(const char *utf8);
#if defined(__cplusplus)
// A first use that ran out of memory leaves NULL behind: later uses ask again.
#define TSSTR(literal)                                                               \
    ([]() -> TSStringRef {                                                           \
        static const TSStringRef ts_constant_ = TSStringMakeConstant("" literal ""); \
        return ts_constant_ ? ts_constant_ : TSStringMakeConstant("" literal "");    \
    }())
#else
#define TSSTR(literal) TSStringMakeConstant("" literal "")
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
// Compares the range of a with the whole of b. Localized order uses locale (NULL: root).
KI_EXPORT TSComparisonResult TSStringCompareWithOptions(TSStringRef a, TSStringRef b,
                                                        TSRange rangeA,
                                                        TSStringCompareFlags options);
KI_EXPORT TSComparisonResult TSStringCompareWithOptionsAndLocale(TSStringRef a, TSStringRef b,
                                                                 TSRange rangeA,
                                                                 TSStringCompareFlags options,
                                                                 TSLocaleRef locale);
KI_EXPORT Boolean TSStringHasPrefix(TSStringRef str, TSStringRef prefix);
KI_EXPORT Boolean TSStringHasSuffix(TSStringRef str, TSStringRef suffix);

// Search. Options: case, diacritic and width insensitivity, nonliteral, backwards, anchored.
// Ranges are in the searched string's units; no match gives {kTSNotFound, 0} / false.
KI_EXPORT TSRange TSStringFind(TSStringRef str, TSStringRef find, TSStringCompareFlags options);
KI_EXPORT Boolean TSStringFindWithOptions(TSStringRef str, TSStringRef find, TSRange rangeToSearch,
                                          TSStringCompareFlags options, TSRange *result);
KI_EXPORT Boolean TSStringFindCharacterFromSet(TSStringRef str, TSCharacterSetRef set,
                                               TSRange rangeToSearch, TSStringCompareFlags options,
                                               TSRange *result);

// Substrings, splitting and joining.
KI_EXPORT TSStringRef TSStringCreateWithSubstring(TSAllocatorRef allocator, TSStringRef str,
                                                  TSRange range);
KI_EXPORT TSArrayRef TSStringCreateArrayBySeparatingStrings(TSAllocatorRef allocator,
                                                            TSStringRef str, TSStringRef separator);
KI_EXPORT TSStringRef TSStringCreateByCombiningStrings(TSAllocatorRef allocator, TSArrayRef strings,
                                                       TSStringRef separator);

// Numbers in text: leading white space, then a decimal number; 0 when there is none.
KI_EXPORT int32_t TSStringGetIntValue(TSStringRef str);
KI_EXPORT double TSStringGetDoubleValue(TSStringRef str);

// Converts the range into encoding, at most maxBufLen bytes (buffer NULL: only measures).
// Characters that cannot be encoded become lossByte, or stop the conversion when it is 0.
// Returns the UTF-16 units converted; usedBufLen gets the bytes written.
KI_EXPORT TSIndex TSStringGetBytes(TSStringRef str, TSRange range, TSStringEncoding encoding,
                                   uint8_t lossByte, Boolean isExternalRepresentation,
                                   uint8_t *buffer, TSIndex maxBufLen, TSIndex *usedBufLen);

// Mutable strings. maxLength is a capacity hint (0: none). A string over external characters edits
// the caller's buffer in place while the text fits its capacity and moves to its own storage when
// it outgrows it (freeing the buffer with externalCharactersAllocator unless that is
// kTSAllocatorNull).
KI_EXPORT TSMutableStringRef TSStringCreateMutable(TSAllocatorRef allocator, TSIndex maxLength);
KI_EXPORT TSMutableStringRef TSStringCreateMutableCopy(TSAllocatorRef allocator, TSIndex maxLength,
                                                       TSStringRef str);
KI_EXPORT TSMutableStringRef TSStringCreateMutableWithExternalCharactersNoCopy(
    TSAllocatorRef allocator, UniChar *chars, TSIndex numChars, TSIndex capacity,
    TSAllocatorRef externalCharactersAllocator);
KI_EXPORT void TSStringSetExternalCharactersNoCopy(TSMutableStringRef str, UniChar *chars,
                                                   TSIndex length, TSIndex capacity);
KI_EXPORT void TSStringAppend(TSMutableStringRef str, TSStringRef appended);
KI_EXPORT void TSStringAppendCharacters(TSMutableStringRef str, const UniChar *chars,
                                        TSIndex numChars);
KI_EXPORT void TSStringAppendCString(TSMutableStringRef str, const char *cStr,
                                     TSStringEncoding encoding);
KI_EXPORT void TSStringAppendFormat(TSMutableStringRef str, TSDictionaryRef formatOptions,
                                    TSStringRef format, ...);
KI_EXPORT void TSStringAppendFormatAndArguments(TSMutableStringRef str,
                                                TSDictionaryRef formatOptions, TSStringRef format,
                                                va_list arguments);
KI_EXPORT void TSStringInsert(TSMutableStringRef str, TSIndex index, TSStringRef inserted);
KI_EXPORT void TSStringDelete(TSMutableStringRef str, TSRange range);
KI_EXPORT void TSStringReplace(TSMutableStringRef str, TSRange range, TSStringRef replacement);
KI_EXPORT void TSStringReplaceAll(TSMutableStringRef str, TSStringRef replacement);
// Replaces every match inside range; returns the number of replacements.
KI_EXPORT TSIndex TSStringFindAndReplace(TSMutableStringRef str, TSStringRef find,
                                         TSStringRef replace, TSRange rangeToSearch,
                                         TSStringCompareFlags options);
KI_EXPORT void TSStringTrimWhitespace(TSMutableStringRef str);

// Normalization and case mapping (ICU).
typedef TSIndex TSStringNormalizationForm;
enum {
    kTSStringNormalizationFormD = 0,   // canonical decomposition
    kTSStringNormalizationFormKD = 1,  // compatibility decomposition
    kTSStringNormalizationFormC = 2,   // canonical composition
    kTSStringNormalizationFormKC = 3,  // compatibility composition
};
KI_EXPORT void TSStringNormalize(TSMutableStringRef str, TSStringNormalizationForm form);
KI_EXPORT void TSStringLowercase(TSMutableStringRef str, TSLocaleRef locale);
KI_EXPORT void TSStringUppercase(TSMutableStringRef str, TSLocaleRef locale);
KI_EXPORT void TSStringCapitalize(TSMutableStringRef str, TSLocaleRef locale);
// Removes the distinctions options name: case (full case folding), diacritics, width.
KI_EXPORT void TSStringFold(TSMutableStringRef str, TSStringCompareFlags options,
                            TSLocaleRef locale);

// ---- Character sets -------------------------------------------------------------------------

typedef TSIndex TSCharacterSetPredefinedSet;
enum {
    kTSCharacterSetControl = 1,
    kTSCharacterSetWhitespace = 2,            // space separators and tab
    kTSCharacterSetWhitespaceAndNewline = 3,  // the above and line/paragraph separators
    kTSCharacterSetDecimalDigit = 4,
    kTSCharacterSetLetter = 5,  // letters and marks
    kTSCharacterSetLowercaseLetter = 6,
    kTSCharacterSetUppercaseLetter = 7,
    kTSCharacterSetNonBase = 8,  // combining marks
    kTSCharacterSetDecomposable = 9,
    kTSCharacterSetAlphaNumeric = 10,
    kTSCharacterSetPunctuation = 11,
    kTSCharacterSetIllegal = 12,  // unassigned code points
    kTSCharacterSetCapitalizedLetter = 13,
    kTSCharacterSetSymbol = 14,
    kTSCharacterSetNewline = 15,
};

KI_EXPORT TSTypeID TSCharacterSetGetTypeID(void);
// A shared constant set; NULL for an unknown selector.
KI_EXPORT TSCharacterSetRef TSCharacterSetGetPredefined(TSCharacterSetPredefinedSet set);
KI_EXPORT TSCharacterSetRef TSCharacterSetCreateWithCharactersInString(TSAllocatorRef allocator,
                                                                       TSStringRef str);
KI_EXPORT TSCharacterSetRef TSCharacterSetCreateWithCharactersInRange(TSAllocatorRef allocator,
                                                                      TSRange range);
KI_EXPORT TSCharacterSetRef TSCharacterSetCreateInvertedSet(TSAllocatorRef allocator,
                                                            TSCharacterSetRef set);
KI_EXPORT Boolean TSCharacterSetIsCharacterMember(TSCharacterSetRef set, UniChar c);
KI_EXPORT Boolean TSCharacterSetIsLongCharacterMember(TSCharacterSetRef set, UTF32Char c);

// ---- Locales --------------------------------------------------------------------------------

KI_EXPORT TSTypeID TSLocaleGetTypeID(void);
// identifier: an ICU/BCP 47 locale id such as "de_DE" or "ja"; NULL for an empty or malformed one.
KI_EXPORT TSLocaleRef TSLocaleCreate(TSAllocatorRef allocator, TSStringRef identifier);
// The process's locale (from LC_ALL / LC_COLLATE / LANG; root when unset).
KI_EXPORT TSLocaleRef TSLocaleCopyCurrent(void);
KI_EXPORT TSStringRef TSLocaleGetIdentifier(TSLocaleRef locale);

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

// ---- Sets and bags --------------------------------------------------------------------------
// A set holds each value once; a bag counts how often each was added. Enumeration follows
// insertion order. Bag callbacks run once per added occurrence.

typedef struct {
    TSIndex version;  // 0
    TSRetainCallBack retain;
    TSReleaseCallBack release;
    TSCopyDescriptionCallBack copyDescription;
    TSEqualCallBack equal;
    TSHashCallBack hash;
} TSSetCallBacks;
typedef TSSetCallBacks TSBagCallBacks;
typedef void (*TSSetApplierFunction)(const void *value, void *context);
typedef TSSetApplierFunction TSBagApplierFunction;

KI_EXPORT extern const TSSetCallBacks kTSTypeSetCallBacks;
KI_EXPORT extern const TSSetCallBacks kTSCopyStringSetCallBacks;
KI_EXPORT extern const TSBagCallBacks kTSTypeBagCallBacks;

KI_EXPORT TSTypeID TSSetGetTypeID(void);
KI_EXPORT TSSetRef TSSetCreate(TSAllocatorRef allocator, const void **values, TSIndex count,
                               const TSSetCallBacks *callBacks);
KI_EXPORT TSSetRef TSSetCreateCopy(TSAllocatorRef allocator, TSSetRef set);
KI_EXPORT TSMutableSetRef TSSetCreateMutable(TSAllocatorRef allocator, TSIndex capacity,
                                             const TSSetCallBacks *callBacks);
KI_EXPORT TSMutableSetRef TSSetCreateMutableCopy(TSAllocatorRef allocator, TSIndex capacity,
                                                 TSSetRef set);
KI_EXPORT TSIndex TSSetGetCount(TSSetRef set);
KI_EXPORT Boolean TSSetContainsValue(TSSetRef set, const void *value);
// The member equal to candidate (or NULL).
KI_EXPORT const void *TSSetGetValue(TSSetRef set, const void *candidate);
KI_EXPORT Boolean TSSetGetValueIfPresent(TSSetRef set, const void *candidate, const void **value);
KI_EXPORT void TSSetGetValues(TSSetRef set, const void **values);
KI_EXPORT void TSSetApplyFunction(TSSetRef set, TSSetApplierFunction applier, void *context);
// Add: only when absent. Replace: only when present. Set: either way.
KI_EXPORT void TSSetAddValue(TSMutableSetRef set, const void *value);
KI_EXPORT void TSSetReplaceValue(TSMutableSetRef set, const void *value);
KI_EXPORT void TSSetSetValue(TSMutableSetRef set, const void *value);
KI_EXPORT void TSSetRemoveValue(TSMutableSetRef set, const void *value);
KI_EXPORT void TSSetRemoveAllValues(TSMutableSetRef set);

KI_EXPORT TSTypeID TSBagGetTypeID(void);
KI_EXPORT TSBagRef TSBagCreate(TSAllocatorRef allocator, const void **values, TSIndex count,
                               const TSBagCallBacks *callBacks);
KI_EXPORT TSBagRef TSBagCreateCopy(TSAllocatorRef allocator, TSBagRef bag);
KI_EXPORT TSMutableBagRef TSBagCreateMutable(TSAllocatorRef allocator, TSIndex capacity,
                                             const TSBagCallBacks *callBacks);
KI_EXPORT TSMutableBagRef TSBagCreateMutableCopy(TSAllocatorRef allocator, TSIndex capacity,
                                                 TSBagRef bag);
// Occurrences in all.
KI_EXPORT TSIndex TSBagGetCount(TSBagRef bag);
KI_EXPORT TSIndex TSBagGetCountOfValue(TSBagRef bag, const void *value);
KI_EXPORT Boolean TSBagContainsValue(TSBagRef bag, const void *value);
KI_EXPORT const void *TSBagGetValue(TSBagRef bag, const void *candidate);
KI_EXPORT Boolean TSBagGetValueIfPresent(TSBagRef bag, const void *candidate, const void **value);
// Every occurrence (TSBagGetCount entries).
KI_EXPORT void TSBagGetValues(TSBagRef bag, const void **values);
// Once per occurrence.
KI_EXPORT void TSBagApplyFunction(TSBagRef bag, TSBagApplierFunction applier, void *context);
KI_EXPORT void TSBagAddValue(TSMutableBagRef bag, const void *value);
KI_EXPORT void TSBagReplaceValue(TSMutableBagRef bag, const void *value);
KI_EXPORT void TSBagSetValue(TSMutableBagRef bag, const void *value);
// Removes one occurrence.
KI_EXPORT void TSBagRemoveValue(TSMutableBagRef bag, const void *value);
KI_EXPORT void TSBagRemoveAllValues(TSMutableBagRef bag);

// ---- UUIDs ----------------------------------------------------------------------------------

typedef struct {
    uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} TSUUIDBytes;

KI_EXPORT TSTypeID TSUUIDGetTypeID(void);
// A random (version 4) UUID.
KI_EXPORT TSUUIDRef TSUUIDCreate(TSAllocatorRef allocator);
KI_EXPORT TSUUIDRef TSUUIDCreateFromUUIDBytes(TSAllocatorRef allocator, TSUUIDBytes bytes);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; NULL when malformed.
KI_EXPORT TSUUIDRef TSUUIDCreateFromString(TSAllocatorRef allocator, TSStringRef uuidStr);
KI_EXPORT TSUUIDBytes TSUUIDGetUUIDBytes(TSUUIDRef uuid);
// Upper-case hexadecimal in the form above.
KI_EXPORT TSStringRef TSUUIDCreateString(TSAllocatorRef allocator, TSUUIDRef uuid);

// ---- Bit vectors ----------------------------------------------------------------------------
// Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8). Indexes outside the count are
// refused (getters return 0).

typedef uint32_t TSBit;

KI_EXPORT TSTypeID TSBitVectorGetTypeID(void);
// numBits bits from bytes in the order above.
KI_EXPORT TSBitVectorRef TSBitVectorCreate(TSAllocatorRef allocator, const uint8_t *bytes,
                                           TSIndex numBits);
KI_EXPORT TSBitVectorRef TSBitVectorCreateCopy(TSAllocatorRef allocator, TSBitVectorRef bv);
KI_EXPORT TSMutableBitVectorRef TSBitVectorCreateMutable(TSAllocatorRef allocator,
                                                         TSIndex capacity);
KI_EXPORT TSMutableBitVectorRef TSBitVectorCreateMutableCopy(TSAllocatorRef allocator,
                                                             TSIndex capacity, TSBitVectorRef bv);
KI_EXPORT TSIndex TSBitVectorGetCount(TSBitVectorRef bv);
KI_EXPORT TSBit TSBitVectorGetBitAtIndex(TSBitVectorRef bv, TSIndex index);
KI_EXPORT TSIndex TSBitVectorGetCountOfBit(TSBitVectorRef bv, TSRange range, TSBit value);
KI_EXPORT Boolean TSBitVectorContainsBit(TSBitVectorRef bv, TSRange range, TSBit value);
KI_EXPORT TSIndex TSBitVectorGetFirstIndexOfBit(TSBitVectorRef bv, TSRange range, TSBit value);
KI_EXPORT TSIndex TSBitVectorGetLastIndexOfBit(TSBitVectorRef bv, TSRange range, TSBit value);
// Copies the range's bits into bytes, packed from bit 0 of the range in the order above.
KI_EXPORT void TSBitVectorGetBits(TSBitVectorRef bv, TSRange range, uint8_t *bytes);
// New bits are 0.
KI_EXPORT void TSBitVectorSetCount(TSMutableBitVectorRef bv, TSIndex count);
KI_EXPORT void TSBitVectorSetBitAtIndex(TSMutableBitVectorRef bv, TSIndex index, TSBit value);
KI_EXPORT void TSBitVectorSetBits(TSMutableBitVectorRef bv, TSRange range, TSBit value);
KI_EXPORT void TSBitVectorSetAllBits(TSMutableBitVectorRef bv, TSBit value);
KI_EXPORT void TSBitVectorFlipBitAtIndex(TSMutableBitVectorRef bv, TSIndex index);

// ---- XML property lists ---------------------------------------------------------------------
// Values: strings, numbers (integer or real), booleans, dates, data, arrays and dictionaries with
// string keys. Null, sets and other types cannot be written.

typedef TSIndex TSPropertyListFormat;
enum { kTSPropertyListXMLFormat = 100 };
typedef TSOptionFlags TSPropertyListMutabilityOptions;
enum {
    kTSPropertyListImmutable = 0,
    kTSPropertyListMutableContainers = 1,
    kTSPropertyListMutableContainersAndLeaves = 2,
};

// The XML text of plist; NULL (and an owned message in *errorString when given) when plist holds a
// value that cannot be written.
KI_EXPORT TSDataRef TSPropertyListCreateXMLData(TSAllocatorRef allocator, TSTypeRef plist,
                                                TSStringRef *errorString);
// Parses XML bytes; NULL with an owned message in *errorString for malformed input.
KI_EXPORT TSTypeRef TSPropertyListCreateFromXMLData(TSAllocatorRef allocator, TSDataRef xmlData,
                                                    TSPropertyListMutabilityOptions options,
                                                    TSStringRef *errorString);
KI_EXPORT Boolean TSPropertyListIsValid(TSTypeRef plist, TSPropertyListFormat format);

// ---- Preferences and server options ---------------------------------------------------------
// Values come, first found first, from: values set in this process, the environment
// ("KESTRUM_<domain>_<key>", e.g. KESTRUM_qvs_LOW_LATENCY=0), and the settings file (an XML
// property list whose top-level dictionary maps domains to dictionaries of keys; its path is
// $KESTRUM_SETTINGS, else "/etc/kestrum/settings.plist"). Booleans accept true/false/yes/no/1/0.

#define kTSPreferencesMetadataServerDomain "qvs"  // "LOW_LATENCY", "TOKENIZER_METADATA"
#define kTSServerOptionsGroup "Server"            // "Server", "ThrottleIO", "QueryThreadCount"

KI_EXPORT TSTypeRef TSPreferencesCopyAppValue(TSStringRef key, TSStringRef applicationID);
KI_EXPORT Boolean TSPreferencesGetAppBooleanValue(TSStringRef key, TSStringRef applicationID,
                                                  Boolean *keyExistsAndHasValidFormat);
KI_EXPORT TSIndex TSPreferencesGetAppIntegerValue(TSStringRef key, TSStringRef applicationID,
                                                  Boolean *keyExistsAndHasValidFormat);
// Sets a value for this process (NULL removes it); it hides the environment and the file.
KI_EXPORT void TSPreferencesSetAppValue(TSStringRef key, TSTypeRef value,
                                        TSStringRef applicationID);
// Forgets values set in this process and rereads the settings file on next use.
KI_EXPORT void TSPreferencesReset(void);

// ---- Time zones and calendars (ICU) ---------------------------------------------------------

typedef TSOptionFlags TSCalendarUnit;
enum {
    kTSCalendarUnitEra = 1 << 1,
    kTSCalendarUnitYear = 1 << 2,
    kTSCalendarUnitMonth = 1 << 3,
    kTSCalendarUnitDay = 1 << 4,
    kTSCalendarUnitHour = 1 << 5,
    kTSCalendarUnitMinute = 1 << 6,
    kTSCalendarUnitSecond = 1 << 7,
    kTSCalendarUnitWeek = 1 << 8,
    kTSCalendarUnitWeekday = 1 << 9,
};

KI_EXPORT TSTypeID TSTimeZoneGetTypeID(void);
// The process's zone: $TZ, else the system's, else UTC.
KI_EXPORT TSTimeZoneRef TSTimeZoneCopyDefault(void);
KI_EXPORT TSTimeZoneRef TSTimeZoneCopyGMT(void);
// An Olson name such as "Europe/Berlin"; NULL when unknown.
KI_EXPORT TSTimeZoneRef TSTimeZoneCreateWithName(TSAllocatorRef allocator, TSStringRef name,
                                                 Boolean tryAbbrev);
KI_EXPORT TSTimeZoneRef TSTimeZoneCreateWithTimeIntervalFromGMT(TSAllocatorRef allocator,
                                                                TSTimeInterval interval);
KI_EXPORT TSStringRef TSTimeZoneGetName(TSTimeZoneRef tz);
KI_EXPORT TSTimeInterval TSTimeZoneGetSecondsFromGMT(TSTimeZoneRef tz, TSAbsoluteTime at);

// Gregorian calendars. A calendar may be used by one thread at a time.
KI_EXPORT TSTypeID TSCalendarGetTypeID(void);
// The user's calendar: Gregorian, current locale's first weekday, default time zone.
KI_EXPORT TSCalendarRef TSCalendarCopyCurrent(void);
// identifier "gregorian" (the only one); NULL otherwise.
KI_EXPORT TSCalendarRef TSCalendarCreateWithIdentifier(TSAllocatorRef allocator,
                                                       TSStringRef identifier);
KI_EXPORT TSTimeZoneRef TSCalendarCopyTimeZone(TSCalendarRef calendar);
KI_EXPORT void TSCalendarSetTimeZone(TSCalendarRef calendar, TSTimeZoneRef tz);
KI_EXPORT TSIndex TSCalendarGetFirstWeekday(TSCalendarRef calendar);  // 1 = Sunday
KI_EXPORT void TSCalendarSetFirstWeekday(TSCalendarRef calendar, TSIndex weekday);
// Components by letter, each an int: y year, M month (1-12), d day, H hour, m minute,
// s second, E weekday (1 = Sunday). Out-of-range values normalise on composing and adding
// (day 0 is the last day of the month before).
KI_EXPORT Boolean TSCalendarDecomposeAbsoluteTime(TSCalendarRef calendar, TSAbsoluteTime at,
                                                  const char *componentDesc, ...);
KI_EXPORT Boolean TSCalendarComposeAbsoluteTime(TSCalendarRef calendar, TSAbsoluteTime *at,
                                                const char *componentDesc, ...);
KI_EXPORT Boolean TSCalendarAddComponents(TSCalendarRef calendar, TSAbsoluteTime *at,
                                          TSOptionFlags options, const char *componentDesc, ...);
// Position of the smaller unit inside the bigger one (weekday in week: 1 for the first weekday).
KI_EXPORT TSIndex TSCalendarGetOrdinalityOfUnit(TSCalendarRef calendar, TSCalendarUnit smallerUnit,
                                                TSCalendarUnit biggerUnit, TSAbsoluteTime at);
// Start and length of the unit containing at (kTSCalendarUnitDay: local midnight and the day's
// length, 23 or 25 hours across a daylight-saving change).
KI_EXPORT Boolean TSCalendarGetTimeRangeOfUnit(TSCalendarRef calendar, TSCalendarUnit unit,
                                               TSAbsoluteTime at, TSAbsoluteTime *startp,
                                               TSTimeInterval *tip);

// ---- Local notification centre --------------------------------------------------------------
// Posting calls every matching observer on the posting thread before returning. An observer
// removed (from any thread) is not called after the removal returns.

typedef void (*TSNotificationCallback)(TSNotificationCenterRef center, void *observer,
                                       TSStringRef name, const void *object,
                                       TSDictionaryRef userInfo);

KI_EXPORT TSTypeID TSNotificationCenterGetTypeID(void);
KI_EXPORT TSNotificationCenterRef TSNotificationCenterGetLocalCenter(void);
// name NULL: every name; object NULL: any object.
KI_EXPORT void TSNotificationCenterAddObserver(TSNotificationCenterRef center, const void *observer,
                                               TSNotificationCallback callBack, TSStringRef name,
                                               const void *object);
KI_EXPORT void TSNotificationCenterRemoveObserver(TSNotificationCenterRef center,
                                                  const void *observer, TSStringRef name,
                                                  const void *object);
KI_EXPORT void TSNotificationCenterRemoveEveryObserver(TSNotificationCenterRef center,
                                                       const void *observer);
KI_EXPORT void TSNotificationCenterPostNotification(TSNotificationCenterRef center,
                                                    TSStringRef name, const void *object,
                                                    TSDictionaryRef userInfo,
                                                    Boolean deliverImmediately);

// ---- String tokenizer (ICU word breaks) ----------------------------------------------------
// Splits text into words. With the attribute option each token comes with an attribute word;
// with the compound option and option word bit 0 (kTSStringTokenizerOptionCompounds) tokens are
// also checked for compound parts (German compounds from a built-in lexicon, runs of ideographs,
// letter/digit and lower/upper case changes) and derived forms (the word without inner
// apostrophes and periods). Ranges index into the string that was set. One thread at a time.

enum {
    kTSStringTokenizerUnitWord = 0,
    kTSStringTokenizerAttributeWords = 0x80,   // report an attribute word per token
    kTSStringTokenizerCompoundWords = 0x8000,  // recognise compound words
};
// Option word of SetStringWithOptions.
enum { kTSStringTokenizerOptionCompounds = 1 };
// Attribute words of tokens and compound parts.
enum {
    kTSTokenAttributeWord = 0,                    // an ordinary word: a span of one part
    kTSTokenAttributeCompound = 0x1,              // splits into compound parts
    kTSTokenAttributeNumber = 0x2,                // a number: a span of one part
    kTSTokenAttributeStandalonePart = 0x20,       // (parts) stands apart from its neighbours
    kTSTokenAttributeNeedsNormalization = 0x100,  // holds compatibility characters
    kTSTokenAttributeHasDerivedTokens = 0x400,
    kTSTokenAttributeNormalized = 0x40000000,  // the text was already normalised
};

KI_EXPORT TSTypeID TSStringTokenizerGetTypeID(void);
// options: kTSStringTokenizerUnitWord with the bits above; locale NULL: language-neutral rules.
KI_EXPORT TSStringTokenizerRef TSStringTokenizerCreate(TSAllocatorRef allocator, TSStringRef string,
                                                       TSRange range, TSOptionFlags options,
                                                       TSLocaleRef locale);
// Points the tokenizer at range of string (which it retains) and restarts it.
KI_EXPORT void TSStringTokenizerSetString(TSStringTokenizerRef tokenizer, TSStringRef string,
                                          TSRange range);
KI_EXPORT void TSStringTokenizerSetStringWithOptions(TSStringTokenizerRef tokenizer,
                                                     TSStringRef string, TSRange range,
                                                     TSOptionFlags optionWord);
// The next tokens (at most maxCount); 0 at the end.
KI_EXPORT TSIndex _TSStringTokenizerTokenize(TSStringTokenizerRef tokenizer, TSIndex maxCount,
                                             TSRange *ranges, TSOptionFlags *attributes);
// The parts of one token, ranges relative to the token's start; a token that is no compound is
// one part.
KI_EXPORT TSIndex _TSStringTokenizerTokenizeCompoundWord(TSStringTokenizerRef tokenizer,
                                                         TSRange token, TSIndex maxCount,
                                                         TSRange *ranges,
                                                         TSOptionFlags *attributes);
// Derived forms of one token: their text replaces the contents of text, and ranges index into
// it. workBuffers is unused and may be NULL.
KI_EXPORT TSIndex _TSStringTokenizerGetDerivedTokens(TSStringTokenizerRef tokenizer, TSRange token,
                                                     TSIndex maxCount, TSRange *ranges,
                                                     TSOptionFlags *attributes, void *workBuffers,
                                                     TSMutableStringRef text);
// Per-document hints; the string under "Language" (a locale id) selects language rules.
KI_EXPORT void _TSStringTokenizerSetMetadata(TSStringTokenizerRef tokenizer,
                                             TSDictionaryRef metadata);

KI_EXTERN_C_END

#endif
