// Character sets over frozen ICU sets (thread-safe to read). The predefined sets are made once,
// on first use, and never freed.
#include <unicode/uniset.h>

#include <memory>
#include <mutex>

#include "host/tessel/TSCharacterSet.h"

// Wraps an ICU set in a runtime object and serves predefined, string-built, range-built and
// inverted sets through a C interface. Every constructor ends in make_set, which copies the given
// set and freezes the copy, so the contents stay fixed once a caller can see them. Predefined sets
// are compiled from a pattern on first request and then shared, while the other constructors
// return a new object for each call. Both membership functions go through charset_contains, which
// answers false when the reference does not resolve to a character set.
struct __TSCharacterSet {
    TSRuntimeBase base;
    icu::UnicodeSet set;
};

namespace ts {
namespace {

void charset_finalize(TSTypeRef obj) { destroy_finalize<__TSCharacterSet>(obj); }
Boolean charset_equal(TSTypeRef a, TSTypeRef b) {
    return static_cast<const __TSCharacterSet *>(a)->set ==
           static_cast<const __TSCharacterSet *>(b)->set;
}
// Hashes the contents, as charset_equal compares contents, so equal sets built by different routes
// land on the same hash.
TSHashCode charset_hash(TSTypeRef obj) {
    return static_cast<TSHashCode>(static_cast<const __TSCharacterSet *>(obj)->set.hashCode());
}

__TSCharacterSet *make_set(const icu::UnicodeSet &set) {
    auto *cs = create<__TSCharacterSet>(kTypeCharacterSet);
    if (!cs) return nullptr;
    // The copy must come before the freeze, because a frozen UnicodeSet ignores attempts to modify
    // it.
    cs->set = set;
    cs->set.freeze();
    return cs;
}

// Gives the ICU pattern for a selector, or null for a value it does not list.
// TSCharacterSetGetPredefined relies on that null to reject a selector before using it as an array
// index.
const char16_t *pattern_of(TSCharacterSetPredefinedSet which) {
    switch (which) {
        case kTSCharacterSetControl:
            return u"[[:Cc:][:Cf:]]";
        case kTSCharacterSetWhitespace:
            return u"[[:Zs:]\\u0009]";
        case kTSCharacterSetWhitespaceAndNewline:
            // The range U+0009 to U+000D holds tab, line feed, vertical tab, form feed and
            // carriage return; the plain whitespace set takes only the tab from it.
            return u"[[:Zs:]\\u0009-\\u000D\\u0085\\u2028\\u2029]";
        case kTSCharacterSetDecimalDigit:
            return u"[:Nd:]";
        case kTSCharacterSetLetter:
            return u"[[:L:][:M:]]";
        case kTSCharacterSetLowercaseLetter:
            return u"[:Ll:]";
        case kTSCharacterSetUppercaseLetter:
            // Titlecase letters count as uppercase here, so U+01C5 is in this set and in the
            // capitalized one.
            return u"[[:Lu:][:Lt:]]";
        case kTSCharacterSetNonBase:
            return u"[:M:]";
        case kTSCharacterSetDecomposable:
            return u"[:NFD_QC=N:]";
        case kTSCharacterSetAlphaNumeric:
            return u"[[:L:][:M:][:N:]]";
        case kTSCharacterSetPunctuation:
            return u"[:P:]";
        case kTSCharacterSetIllegal:
            return u"[:Cn:]";
        case kTSCharacterSetCapitalizedLetter:
            return u"[:Lt:]";
        case kTSCharacterSetSymbol:
            return u"[:S:]";
        case kTSCharacterSetNewline:
            return u"[\\u000A-\\u000D\\u0085\\u2028\\u2029]";
        default:
            return nullptr;
    }
}

// Sizes two arrays indexed directly by the selector, so each selector that pattern_of accepts must
// be below 16.
constexpr int kPredefinedCount = 16;

}  // namespace

const TSRuntimeClass kCharacterSetClass = {
    0, "TSCharacterSet", nullptr, charset_finalize, charset_equal, charset_hash, nullptr};

bool charset_contains(TSCharacterSetRef set, UTF32Char c) {
    auto *cs = as<__TSCharacterSet>(set, kTypeCharacterSet);
    return cs && cs->set.contains(static_cast<UChar32>(c));
}

}  // namespace ts

using namespace ts;

extern "C" TSTypeID TSCharacterSetGetTypeID(void) { return kTypeCharacterSet; }

extern "C" TSCharacterSetRef TSCharacterSetGetPredefined(TSCharacterSetPredefinedSet which) {
    // One flag per set means that asking for one compiles only that one. Threads racing on the
    // first request wait for the winner and then read the finished pointer.
    static std::once_flag once[kPredefinedCount];
    static TSCharacterSetRef sets[kPredefinedCount];
    const char16_t *pattern = pattern_of(which);
    if (!pattern) return nullptr;
    std::call_once(once[which], [&] {
        UErrorCode err = U_ZERO_ERROR;
        icu::UnicodeSet set(icu::UnicodeString(pattern), err);
        // A normal return still completes the flag, so the slot stays null and later calls return
        // null without trying again.
        if (U_FAILURE(err)) return;
        __TSCharacterSet *cs = make_set(set);
        if (cs) make_immortal(cs);
        sets[which] = cs;
    });
    return sets[which];
}

extern "C" TSCharacterSetRef TSCharacterSetCreateWithCharactersInString(TSAllocatorRef,
                                                                        TSStringRef str) {
    return no_throw(
        [&]() -> TSCharacterSetRef {
            if (TSGetTypeID(str) != kTypeString) return nullptr;
            std::u16string u = string_units(str);
            icu::UnicodeSet set;
            // Adds each code point separately, not the string as a single element: "aab" yields
            // the members a and b.
            set.addAll(icu::UnicodeString(u.data(), static_cast<int32_t>(u.size())));
            return make_set(set);
        },
        static_cast<TSCharacterSetRef>(nullptr));
}

extern "C" TSCharacterSetRef TSCharacterSetCreateWithCharactersInRange(TSAllocatorRef,
                                                                       TSRange range) {
    // 0x110000 is one past the last Unicode code point, U+10FFFF.
    if (!range_within(range, 0x110000)) return nullptr;
    icu::UnicodeSet set;
    // ICU takes an inclusive end, hence the minus one: location 65 with length 3 adds 65 to 67, A
    // to C. An empty range has no last element, so it skips the call and gives an empty set.
    if (range.length > 0)
        set.add(static_cast<UChar32>(range.location),
                static_cast<UChar32>(range.location + range.length - 1));
    return make_set(set);
}

extern "C" TSCharacterSetRef TSCharacterSetCreateInvertedSet(TSAllocatorRef,
                                                             TSCharacterSetRef set) {
    auto *cs = as<__TSCharacterSet>(set, kTypeCharacterSet);
    if (!cs) return nullptr;
    // The source is frozen and cannot be complemented in place. The thawed clone belongs to the
    // caller, and the unique_ptr frees it after make_set has copied it.
    std::unique_ptr<icu::UnicodeSet> inverted(cs->set.cloneAsThawed());
    if (!inverted) return nullptr;
    inverted->complement();
    return make_set(*inverted);
}

// Tests a single UTF-16 unit, so half of a surrogate pair is looked up as its own code point.
// Characters above U+FFFF need the long variant.
extern "C" Boolean TSCharacterSetIsCharacterMember(TSCharacterSetRef set, UniChar c) {
    return charset_contains(set, c);
}

extern "C" Boolean TSCharacterSetIsLongCharacterMember(TSCharacterSetRef set, UTF32Char c) {
    return charset_contains(set, c);
}
