// String comparison and search with options. Each string is turned, code point by code point,
// into a key (decomposed, marks dropped, case folded as asked) that remembers where each key unit
// came from; literal, numeric and search work on keys, localized order on ICU collators.
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/tessel/TSStringCompare.h"
#include "host/tessel/TSStringStorage.h"

namespace ts {

namespace {

// NFKD also replaces compatibility forms, such as fullwidth U+FF21 by "A"; NFD splits only
// canonical ones. ICU owns both instances, so callers must not delete them.
const icu::Normalizer2 *normalizer(bool compat) {
    UErrorCode err = U_ZERO_ERROR;
    return compat ? icu::Normalizer2::getNFKDInstance(err) : icu::Normalizer2::getNFDInstance(err);
}

// Reads one code point at i and moves i past it, by two units for a surrogate pair and one
// otherwise. The caller ensures i < n. An unpaired surrogate is returned as it is.
UChar32 next_cp(const UniChar *u, size_t n, size_t &i) {
    UChar32 c = u[i++];
    if (U16_IS_LEAD(c) && i < n && U16_IS_TRAIL(u[i])) c = U16_GET_SUPPLEMENTARY(c, u[i++]);
    return c;
}

void push_unit_cp(std::u16string &key, UChar32 c) {
    if (c < 0x10000) {
        key.push_back(static_cast<char16_t>(c));
    } else {
        key.push_back(static_cast<char16_t>(U16_LEAD(c)));
        key.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

}  // namespace

// Fills key.units and, for each unit, the source index it came from, plus one last entry equal to
// n. That entry lets a match reaching the end of the key be mapped back like any other. For U+00C9
// followed by "a", ignoring case and diacritics, the units are "ea" and origin is 0, 1, 2.
void build_key(const UniChar *u, size_t n, TSStringCompareFlags opts, Key &key) {
    key.units.clear();
    key.origin.clear();
    const bool fold = opts & kTSCompareCaseInsensitive;
    const bool noMarks = opts & kTSCompareDiacriticInsensitive;
    const bool decompose =
        opts & (kTSCompareNonliteral | kTSCompareDiacriticInsensitive | kTSCompareWidthInsensitive);
    // Without folding or decomposition the key is the text itself and each unit maps to its own
    // index. Options such as numeric or backwards do not alter the key, so they may be set here
    // too.
    if (!fold && !decompose) {
        key.units.assign(reinterpret_cast<const char16_t *>(u), n);
        key.origin.resize(n + 1);
        for (size_t i = 0; i <= n; ++i) key.origin[i] = static_cast<uint32_t>(i);
        key.identity = true;
        return;
    }
    key.identity = false;
    const icu::Normalizer2 *norm =
        decompose ? normalizer(opts & kTSCompareWidthInsensitive) : nullptr;
    icu::UnicodeString expansion;
    for (size_t i = 0; i < n;) {
        size_t start = i;
        UChar32 c = next_cp(u, n, i);
        auto emit = [&](UChar32 d) {
            // The mark is dropped before anything is recorded, so it leaves a gap in origin: "e",
            // U+0301, "x" gives the units "ex" with origin 0, 2, 3. Only nonspacing marks are
            // dropped.
            if (noMarks && u_charType(d) == U_NON_SPACING_MARK) return;
            // Simple folding maps one code point to one, so U+00DF stays a single character and
            // does not equal "ss".
            if (fold) d = u_foldCase(d, U_FOLD_CASE_DEFAULT);
            size_t before = key.units.size();
            push_unit_cp(key.units, d);
            // All units from one source character share its start index, including both halves of
            // a surrogate pair and all parts of a decomposition. find_units relies on this to
            // avoid ending a match inside a character.
            for (size_t k = before; k < key.units.size(); ++k)
                key.origin.push_back(static_cast<uint32_t>(start));
        };
        // No character below U+00C0 has a canonical decomposition, so plain ASCII text avoids the
        // lookup.
        if (norm && c >= 0xC0 && norm->getDecomposition(c, expansion)) {
            for (int32_t k = 0; k < expansion.length();) {
                UChar32 d = expansion.char32At(k);
                emit(d);
                k += U16_LENGTH(d);
            }
        } else {
            emit(c);
        }
    }
    key.origin.push_back(static_cast<uint32_t>(n));
}

namespace {

// The -1 past the end is what stops the digit loops in compare_keys, which have no bounds checks
// of their own.
int digit_at(const std::u16string &s, size_t i) {
    return i < s.size() ? u_charDigitValue(s[i]) : -1;
}

// Orders two keys by their first differing unit; if one is a prefix of the other, the shorter is
// less. With numeric set, digit runs that meet at the same point are compared by value.
TSComparisonResult compare_keys(const std::u16string &a, const std::u16string &b, bool numeric) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (numeric && digit_at(a, i) >= 0 && digit_at(b, j) >= 0) {
            // Leading zeros are skipped but the last digit is kept, so "0" remains a number of one
            // digit.
            size_t i0 = i, j0 = j;
            while (digit_at(a, i0) == 0 && digit_at(a, i0 + 1) >= 0) ++i0;
            while (digit_at(b, j0) == 0 && digit_at(b, j0 + 1) >= 0) ++j0;
            size_t i1 = i0, j1 = j0;
            while (digit_at(a, i1) >= 0) ++i1;
            while (digit_at(b, j1) >= 0) ++j1;
            // Without leading zeros the longer run is the larger number, so no conversion is
            // needed and long runs cannot overflow. "file10" against "file9" has 2 digits against
            // 1 and is greater.
            if (i1 - i0 != j1 - j0)
                return i1 - i0 < j1 - j0 ? kTSCompareLessThan : kTSCompareGreaterThan;
            for (size_t k = 0; k < i1 - i0; ++k) {
                int x = digit_at(a, i0 + k), y = digit_at(b, j0 + k);
                if (x != y) return x < y ? kTSCompareLessThan : kTSCompareGreaterThan;
            }
            // Equal values resume after both runs, which may differ in length: "007" and "7"
            // continue at 3 and 1, so they count as equal.
            i = i1, j = j1;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j] ? kTSCompareLessThan : kTSCompareGreaterThan;
        ++i, ++j;
    }
    if (i < a.size()) return kTSCompareGreaterThan;
    if (j < b.size()) return kTSCompareLessThan;
    return kTSCompareEqualTo;
}

// Collators by (locale, options), made on first use and kept; compare is const and thread-safe.
const icu::Collator *collator_for(const char *localeID, TSStringCompareFlags opts) {
    static std::mutex lock;
    static auto *cache =
        new std::map<std::pair<std::string, unsigned>, std::unique_ptr<icu::Collator>>();
    // Only these options shape the collator; the others are masked out so that they do not create
    // duplicate entries.
    unsigned bits =
        opts & (kTSCompareCaseInsensitive | kTSCompareDiacriticInsensitive | kTSCompareNumerically);
    std::lock_guard<std::mutex> hold(lock);  // guards cache
    // Null and "" share one entry, as both select the root locale.
    auto keyPair = std::make_pair(std::string(localeID ? localeID : ""), bits);
    auto it = cache->find(keyPair);
    if (it != cache->end()) return it->second.get();
    UErrorCode err = U_ZERO_ERROR;
    icu::Locale loc = localeID && *localeID ? icu::Locale(localeID) : icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(loc, err));
    // A failure is not cached, so the next call tries again. compare_units answers null by
    // comparing keys instead.
    if (U_FAILURE(err) || !coll) return nullptr;
    bool ci = opts & kTSCompareCaseInsensitive, di = opts & kTSCompareDiacriticInsensitive;
    // Primary strength sees base letters only, secondary adds accents, tertiary adds case.
    // Ignoring diacritics therefore also loses case, even when only diacritics were to be ignored.
    coll->setStrength(di   ? icu::Collator::PRIMARY
                      : ci ? icu::Collator::SECONDARY
                           : icu::Collator::TERTIARY);
    // Brings case back as a level of its own: "e" then equals U+00E9 but still differs from "E".
    if (di && !ci) coll->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, err);
    if (opts & kTSCompareNumerically) coll->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, err);
    // The collator is fully set up before it enters the cache, because other threads share it
    // afterwards. Entries are never removed, so the bare pointer stays valid after the lock is
    // gone.
    const icu::Collator *result = coll.get();
    (*cache)[keyPair] = std::move(coll);
    return result;
}

}  // namespace

// Localized order is tried first. If there is no collator or ICU reports an error, control falls
// through to the key comparison, so the caller gets an order in either case.
TSComparisonResult compare_units(const UniChar *a, size_t na, const UniChar *b, size_t nb,
                                 TSStringCompareFlags opts, const char *localeID) {
    if (opts & kTSCompareLocalized) {
        if (const icu::Collator *coll = collator_for(localeID, opts)) {
            UErrorCode err = U_ZERO_ERROR;
            UCollationResult r =
                coll->compare(reinterpret_cast<const char16_t *>(a), static_cast<int32_t>(na),
                              reinterpret_cast<const char16_t *>(b), static_cast<int32_t>(nb), err);
            if (U_SUCCESS(err))
                return r == UCOL_LESS      ? kTSCompareLessThan
                       : r == UCOL_GREATER ? kTSCompareGreaterThan
                                           : kTSCompareEqualTo;
        }
    }
    Key ka, kb;
    build_key(a, na, opts, ka);
    build_key(b, nb, opts, kb);
    return compare_keys(ka.units, kb.units, opts & kTSCompareNumerically);
}

// Searches in keys and returns a range in source units, relative to s. The range can be longer
// than the pattern: finding "e" in "e" plus U+0301 while ignoring diacritics gives location 0 and
// length 2, because the dropped mark lies between origin 0 and the end entry 2.
TSRange find_units(const UniChar *s, size_t n, const UniChar *p, size_t np,
                   TSStringCompareFlags opts) {
    TSRange none = {kTSNotFound, 0};
    Key ks, kp;
    build_key(s, n, opts, ks);
    build_key(p, np, opts, kp);
    const size_t m = kp.units.size(), total = ks.units.size();
    // An empty pattern is never found. The same holds for one whose key is empty, such as a lone
    // combining mark when diacritics are ignored. The test also keeps total - m below from
    // wrapping around.
    if (m == 0 || m > total) return none;
    // A match starts and ends on the boundary of a source code point; a combining mark left in
    // the key belongs to the character before it.
    auto boundary = [&](size_t k) {
        if (k == 0 || k == total) return true;
        // Equal origins mean that k lies inside one decomposed character. The other two tests
        // refuse a cut before a mark, so a search for "e" that keeps marks does not match the
        // start of "e" plus U+0301.
        return ks.origin[k] != ks.origin[k - 1] && u_getCombiningClass(ks.units[k]) == 0 &&
               u_charType(ks.units[k]) != U_NON_SPACING_MARK;
    };
    auto match_at = [&](size_t k) {
        return boundary(k) && boundary(k + m) && ks.units.compare(k, m, kp.units) == 0;
    };
    const bool backwards = opts & kTSCompareBackwards, anchored = opts & kTSCompareAnchored;
    // The last start at which the pattern still fits. In "abxab" with pattern "ab" it is 5 - 2 =
    // 3, where a backwards search finds its match at once.
    size_t last = total - m;
    auto range_of = [&](size_t k) {
        TSIndex from = ks.origin[k];
        TSIndex to = ks.origin[k + m];
        return TSRange{from, to - from};
    };
    // Anchored tries a single position: the start of the text when searching forwards, the last
    // fitting position when searching backwards.
    if (!backwards) {
        for (size_t k = 0; k <= last; ++k) {
            if (match_at(k)) return range_of(k);
            if (anchored) break;
        }
    } else {
        // k is unsigned, so it is tested before being decremented; the body sees last down to 0
        // and the loop ends without wrapping.
        for (size_t k = last + 1; k-- > 0;) {
            if (match_at(k)) return range_of(k);
            if (anchored) break;
        }
    }
    return none;
}

}  // namespace ts

using namespace ts;

namespace {

// The units of s in range, copied into scratch when s keeps them in 8 bits.
const UniChar *units_in(const __TSString *s, TSRange r, std::u16string &scratch) {
    // Wide text is not copied. The result points into s or into scratch, so both must outlive its
    // use and stay unchanged. The caller has to check the range first.
    if (s->wide) return s->wide_data() + r.location;
    scratch.resize(static_cast<size_t>(r.length));
    s->copy_units(static_cast<size_t>(r.location), static_cast<size_t>(r.length),
                  reinterpret_cast<UniChar *>(scratch.data()));
    return reinterpret_cast<const UniChar *>(scratch.data());
}

bool range_ok(const __TSString *s, TSRange r) { return range_within(r, s->length()); }

// Unit by unit and without options: the answer when the keys of a comparison cannot be built.
TSComparisonResult compare_literal(const __TSString *x, TSRange rangeA, const __TSString *y) {
    // Needs no buffers of its own, so it can still answer after an allocation has failed.
    const size_t na = static_cast<size_t>(rangeA.length), nb = y->length();
    for (size_t i = 0; i < na && i < nb; ++i) {
        const UniChar p = x->at(static_cast<size_t>(rangeA.location) + i), q = y->at(i);
        if (p != q) return p < q ? kTSCompareLessThan : kTSCompareGreaterThan;
    }
    return na < nb ? kTSCompareLessThan : na > nb ? kTSCompareGreaterThan : kTSCompareEqualTo;
}

}  // namespace

namespace {

// Folding of each Latin-1 character under the four folding options, for comparing strings held
// in 8 bits without building keys. kMulti marks characters whose key is not one unit.
constexpr uint32_t kIgnorable = 0x10000, kMulti = 0x20000;
// The options for which one character can be folded without its neighbours. Numeric and localized
// comparison look at more than one character and must not take the table path.
constexpr TSStringCompareFlags kFoldingOptions = kTSCompareCaseInsensitive | kTSCompareNonliteral |
                                                 kTSCompareDiacriticInsensitive |
                                                 kTSCompareWidthInsensitive;

// Gives each combination of the four options its own index from 0 to 15, matching the 16 tables
// below; case plus diacritics is 1 + 4 = 5.
int folding_index(TSStringCompareFlags opts) {
    return ((opts & kTSCompareCaseInsensitive) ? 1 : 0) | ((opts & kTSCompareNonliteral) ? 2 : 0) |
           ((opts & kTSCompareDiacriticInsensitive) ? 4 : 0) |
           ((opts & kTSCompareWidthInsensitive) ? 8 : 0);
}

// Builds the table for one combination on first use, by running build_key on each character so
// that the entries agree with the full path. For U+00C9 the entry is U+00E9 with case folding
// alone, "e" if diacritics are ignored as well, and kMulti under nonliteral, where the key has a
// mark too.
const uint32_t *latin1_folding(TSStringCompareFlags opts) {
    static std::once_flag once[16];
    // Entries are wider than a byte because a folded unit can leave Latin-1, as U+00B5 does when
    // it folds to U+03BC, and because both markers lie above the 16-bit range.
    static uint32_t tables[16][256];
    int index = folding_index(opts);
    std::call_once(once[index], [&] {
        for (int c = 0; c < 256; ++c) {
            UniChar u = static_cast<UniChar>(c);
            Key k;
            build_key(&u, 1, opts, k);
            tables[index][c] = k.units.empty()       ? kIgnorable
                               : k.units.size() == 1 ? k.units[0]
                                                     : kMulti;
        }
    });
    return tables[index];
}

// Compares two 8-bit texts under folding options; false when a character needs the full path.
bool compare_folded_latin1(const uint8_t *a, size_t na, const uint8_t *b, size_t nb,
                           TSStringCompareFlags opts, TSComparisonResult &result) {
    const uint32_t *fold = latin1_folding(opts);
    size_t i = 0, j = 0;
    for (;;) {
        // Both sides skip ignorable characters before the end test, so such characters at the end
        // of a text do not make it longer.
        uint32_t x = kIgnorable, y = kIgnorable;
        while (i < na && (x = fold[a[i]]) == kIgnorable) ++i;
        while (j < nb && (y = fold[b[j]]) == kIgnorable) ++j;
        if (i == na || j == nb) break;
        // Must precede the comparison: two different characters can both be kMulti and would
        // otherwise pass as equal. On false, result is not set.
        if (x == kMulti || y == kMulti) return false;
        if (x != y) {
            result = x < y ? kTSCompareLessThan : kTSCompareGreaterThan;
            return true;
        }
        ++i, ++j;
    }
    result = i < na ? kTSCompareGreaterThan : j < nb ? kTSCompareLessThan : kTSCompareEqualTo;
    return true;
}

}  // namespace

namespace ts {

// Compares the part of a in rangeA with the whole of b, trying cheap paths before building keys.
// Null sorts before any string and equals null; an invalid range gives less-than.
TSComparisonResult compare_strings(TSStringRef a, TSRange rangeA, TSStringRef b,
                                   TSStringCompareFlags options, const char *localeID) {
    __TSString *x = str_of(a), *y = str_of(b);
    if (!x || !y) return x ? kTSCompareGreaterThan : y ? kTSCompareLessThan : kTSCompareEqualTo;
    if (!range_ok(x, rangeA)) return kTSCompareLessThan;
    if (options == 0 && !x->wide && !y->wide) {
        size_t na = static_cast<size_t>(rangeA.length), nb = y->length();
        // memcmp compares unsigned bytes and each narrow byte is one unit, so this order is the
        // same as unit order. On a common prefix the lengths decide.
        int c = memcmp(x->narrow.data() + rangeA.location, y->narrow.data(), std::min(na, nb));
        if (c == 0)
            return na < nb   ? kTSCompareLessThan
                   : na > nb ? kTSCompareGreaterThan
                             : kTSCompareEqualTo;
        return c < 0 ? kTSCompareLessThan : kTSCompareGreaterThan;
    }
    // A false return leads on to the key comparison below, which handles the characters that need
    // more than one unit.
    if (!x->wide && !y->wide && options != 0 && (options & ~kFoldingOptions) == 0) {
        TSComparisonResult r;
        if (compare_folded_latin1(x->narrow_data() + rangeA.location,
                                  static_cast<size_t>(rangeA.length), y->narrow_data(), y->length(),
                                  options, r))
            return r;
    }
    try {
        std::u16string sa, sb;
        const UniChar *ua = units_in(x, rangeA, sa);
        const UniChar *ub = units_in(y, TSRangeMake(0, static_cast<TSIndex>(y->length())), sb);
        return compare_units(ua, static_cast<size_t>(rangeA.length), ub, y->length(), options,
                             localeID);
    } catch (...) {
        return compare_literal(x, rangeA, y);  // no memory for the comparison keys
    }
}

// Searches only inside range. result may be null and is written only on a match.
Boolean find_in_string(TSStringRef str, TSStringRef find, TSRange range,
                       TSStringCompareFlags options, TSRange *result) {
    __TSString *s = str_of(str), *p = str_of(find);
    if (!s || !p || !range_ok(s, range)) return false;
    std::u16string ss, sp;
    TSRange r;
    try {
        const UniChar *us = units_in(s, range, ss);
        const UniChar *up = units_in(p, TSRangeMake(0, static_cast<TSIndex>(p->length())), sp);
        r = find_units(us, static_cast<size_t>(range.length), up, p->length(), options);
    } catch (...) {
        return false;  // no memory for the search keys: reported as no match
    }
    if (r.location == kTSNotFound) return false;
    // find_units counts from the start of the searched part: a match at 1 within a range starting
    // at 3 is reported at 4.
    if (result) *result = TSRangeMake(r.location + range.location, r.length);
    return true;
}

}  // namespace ts

// A null a has length 0 here and reaches the null handling of compare_strings. No locale is
// passed, so localized order uses the root collation.
extern "C" TSComparisonResult TSStringCompare(TSStringRef a, TSStringRef b,
                                              TSStringCompareFlags options) {
    return compare_strings(a, TSRangeMake(0, TSStringGetLength(a)), b, options, nullptr);
}
