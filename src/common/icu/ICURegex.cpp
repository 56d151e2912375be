// Regular expressions over UTF-8: a counted wrapper of an ICU expression. Searching sets the
// expression's text, so one object serves one thread at a time; copies serve the others.
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"

namespace {

// Texts of up to 1024 UTF-16 units are converted on the stack, longer ones on the heap.
constexpr int32_t kStackUnits = 1024;
// Match-engine step limit (ICU's own units): a pathological expression stops here, no match.
constexpr int32_t kRegexTimeLimit = 200;

// Takes over re, which icu_ctx_release closes with the last reference. Copies pass through here
// too, so they get the same step limit.
icu_regex *wrap(URegularExpression *re) {
    UErrorCode status = U_ZERO_ERROR;
    uregex_setTimeLimit(re, kRegexTimeLimit, &status);
    auto *obj = new icu_regex();
    obj->_type = kICURegexType;
    obj->refcount.store(1);
    obj->re = re;
    return obj;
}

}  // namespace

// On entry *capacity is the room in buffer, on return the length in units. The result is buffer or
// a heap block that the caller frees when it differs; malformed UTF-8 gives null. A text that
// fills buffer exactly has no terminator, so callers must use the length.
UChar *UTF16FromUTF8(const char *text, int32_t length, UChar *buffer, int32_t *capacity) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(buffer, *capacity, &needed, text, length, &status);
    // The overflow reports the full length, so one more pass is enough: 1500 units get a block of
    // 1501. The status is reset because ICU calls do nothing when they are handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && needed > 0) {
        status = U_ZERO_ERROR;
        auto *heap =
            static_cast<UChar *>(malloc((static_cast<size_t>(needed) + 1) * sizeof(UChar)));
        if (!heap) return nullptr;
        u_strFromUTF8(heap, needed + 1, &needed, text, length, &status);
        if (U_FAILURE(status)) {
            free(heap);
            return nullptr;
        }
        *capacity = needed;
        return heap;
    }
    if (U_FAILURE(status)) return nullptr;
    *capacity = needed;
    return buffer;
}

icu_regex *icu_regex_create(const char *pattern, int32_t length, uint32_t flags) {
    if (!pattern) return nullptr;
    UChar stack[kStackUnits];
    int32_t units = kStackUnits;
    UChar *u = UTF16FromUTF8(pattern, length, stack, &units);
    if (!u) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    URegularExpression *re = uregex_open(u, units, flags, &perr, &status);
    if (u != stack) free(u);
    if (U_FAILURE(status) || !re) {
        if (re) uregex_close(re);
        kiLogDebug(LOG_QUERY, "regular expression rejected: %s", u_errorName(status));
        return nullptr;
    }
    return wrap(re);
}

// The clone has its own text and match state, which is what lets another thread search with it.
icu_regex *icu_regex_copy(const icu_regex *src) {
    if (!src || !src->re) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression *re = uregex_clone(src->re, &status);
    if (U_FAILURE(status) || !re) {
        if (re) uregex_close(re);
        return nullptr;
    }
    return wrap(re);
}

// start counts UTF-16 units, not bytes: "é1" has three bytes but two units, so 2 is the last valid
// start. A start at the very end is allowed because an empty match can succeed there.
bool icu_regex_find(icu_regex *obj, const char *text, int32_t length, int32_t start) {
    if (!obj || !obj->re || !text) return false;
    UChar stack[kStackUnits];
    int32_t units = kStackUnits;
    UChar *u = UTF16FromUTF8(text, length, stack, &units);
    if (!u) return false;
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(obj->re, u, units, &status);
    bool found = false;
    if (U_SUCCESS(status) && start >= 0 && start <= units)
        found = uregex_find(obj->re, start, &status) && U_SUCCESS(status);
    if (status == U_REGEX_TIME_OUT) kiLogDebug(LOG_QUERY, "regular expression search gave up");
    // Detach the text before it goes away.
    UErrorCode ignored = U_ZERO_ERROR;
    // Static because the expression keeps pointing at this text after the call returns.
    static const UChar kEmpty[1] = {0};
    uregex_setText(obj->re, kEmpty, 0, &ignored);
    if (u != stack) free(u);
    return found;
}
