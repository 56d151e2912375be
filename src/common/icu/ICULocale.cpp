// The common header of the ICU objects (kind word and atomic count), the process-wide cache of
// collation locales with their four collator and rules slots, and collation sort keys of UTF-8.
// Lock order: s_locale_lock and rule_lock are never held together.
#include <host/Tessel.h>
#include <unicode/uiter.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"

namespace {

// Counts the terminator. The search suffix takes 18 bytes with its zero, so a name without '@' can
// have at most 238 bytes.
constexpr size_t kLocaleIdMax = 256;

std::mutex s_locale_lock;
// Collator id -> locale object; each entry keeps one reference of its object for the life of the
// process. Never destroyed: threads may still make locales while the process exits.
std::unordered_map<std::string, icu_locale *> *s_locales = nullptr;  // GUARDED_BY(s_locale_lock)
std::mutex rule_lock;                            // serialises building rules bases

bool valid_kind(const icu_ctx_base *b) {
    return b->_type > kICUBaseType && b->_type < kICUBaseEndType;
}

// Numbers the flag pairs: both ignored is 0, only diacritics ignored is 1, only case ignored is 2,
// neither ignored is 3. Collators and rules share the numbering, so a slot's rules come from the
// collator of the same slot.
unsigned slot_of(bool diacritic_insensitive, bool case_insensitive) {
    return (diacritic_insensitive ? 0u : 2u) + (case_insensitive ? 0u : 1u);
}

void destroy_locale(icu_locale *loc) {
    for (unsigned i = 0; i < 4; ++i) {
        if (UCollator *c = loc->collators[i].load()) ucol_close(c);
        if (icu_rules_node *r = loc->rules[i].load()) icu_rules_base_free(r);
    }
    free(loc->id);
    delete loc;
}

}  // namespace

icu_ctx_base *icu_ctx_retain(icu_ctx_base *b) {
    if (!b) return nullptr;
    KI_ASSERT(valid_kind(b), "b->_type>kICUBaseType&&b->_type<kICUBaseEndType");
    // The caller already holds a reference, so the count cannot reach zero meanwhile and the
    // increment needs no ordering.
    b->refcount.fetch_add(1, std::memory_order_relaxed);
    return b;
}

void icu_ctx_release(icu_ctx_base *b) {
    if (!b) return;
    KI_ASSERT(valid_kind(b), "b->_type>kICUBaseType&&b->_type<kICUBaseEndType");
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes what other threads wrote before their own releases visible
    // to the thread that destroys.
    if (b->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    uint32_t kind = b->_type;
    b->_type = 0;
    switch (kind) {
        case kICULocaleType:
            destroy_locale(static_cast<icu_locale *>(b));
            break;
        case kICUSearchType:
            ki::query::icu_search_context_destroy(static_cast<icu_search_context *>(b));
            break;
        case kICURegexType: {
            auto *re = static_cast<icu_regex *>(b);
            if (re->re) uregex_close(re->re);
            delete re;
            break;
        }
        default:
            KI_ASSERT(false, "unknown kind 0x%x", kind);
    }
}

icu_locale *icu_locale_retain(icu_locale *loc) {
    return static_cast<icu_locale *>(icu_ctx_retain(loc));
}
void icu_locale_release(icu_locale *loc) { icu_ctx_release(loc); }

// Returns a reference that the caller must release. The name becomes an id, which picks the cached
// object: "de" turns into "de@collation=search", a name that already has an '@' stays as it is,
// and null or empty counts as "en".
icu_locale *icu_locale_create(TSStringRef name) {
    if (!name || TSStringGetLength(name) == 0) name = TSSTR("en");
    constexpr char kSuffix[] = "@collation=search";
    char buf[kLocaleIdMax];
    if (!TSStringGetCString(name, buf, sizeof buf, kTSStringEncodingUTF8)) {
        buf[0] = '\0';  // too long for an id
    } else if (!strchr(buf, '@')) {
        const size_t n = strlen(buf);
        if (n + sizeof kSuffix <= sizeof buf)
            memcpy(buf + n, kSuffix, sizeof kSuffix);
        else
            buf[0] = '\0';
    }
    if (!buf[0]) {
        // A collator id must fit its buffer: the default locale serves instead.
        kiLogInfo(LOG_QUERY, "locale name too long, using the default");
        // The same id that "en" gives, so both share one cache entry.
        strcpy(buf, "en@collation=search");
    }
    // Cached locales live as long as the process: the thread's last one is taken without the lock.
    thread_local char lastId[kLocaleIdMax];
    thread_local icu_locale *last = nullptr;
    if (last && strcmp(lastId, buf) == 0) return icu_locale_retain(last);
    icu_locale *result;
    {
        std::lock_guard<std::mutex> guard(s_locale_lock);
        if (!s_locales) s_locales = new std::unordered_map<std::string, icu_locale *>;
        // An unknown id inserts a null entry, which the block below fills in place while the lock
        // is held.
        icu_locale *&loc = (*s_locales)[buf];
        if (!loc) {
            loc = new icu_locale();
            loc->_type = kICULocaleType;
            loc->refcount.store(1);  // the cache's reference
            loc->id = strdup(buf);
            for (unsigned i = 0; i < 4; ++i) {
                loc->collators[i].store(nullptr);
                loc->rules[i].store(nullptr);
            }
        }
        // A new object leaves here with count 2: the cache's reference and the caller's.
        result = icu_locale_retain(loc);
    }
    memcpy(lastId, buf, strlen(buf) + 1);
    last = result;
    return result;
}

// A null name and one that is not UTF-8 both end at the default locale, the first as a null
// string, the second as an empty one. The empty string is retained so that the release below
// balances.
icu_locale *_icu_locale_create(const char *name) {
    TSStringRef str =
        name ? TSStringCreateWithCString(kTSAllocatorDefault, name, kTSStringEncodingUTF8)
             : nullptr;
    if (name && !str) str = static_cast<TSStringRef>(TSRetain(TSSTR("")));  // not UTF-8
    icu_locale *loc = icu_locale_create(str);
    if (str) TSRelease(str);
    return loc;
}

const char *icu_local_id(const icu_locale *loc) { return loc ? loc->id : nullptr; }

// Opens the slot's collator on first use. The result belongs to the locale, so callers must not
// close it. A failed open leaves the slot empty and the next call tries again.
UCollator *icu_locale_get_collation(icu_locale *loc, bool diacritic_insensitive,
                                    bool case_insensitive) {
    if (!loc) return nullptr;
    unsigned slot = slot_of(diacritic_insensitive, case_insensitive);
    if (UCollator *c = loc->collators[slot].load(std::memory_order_acquire)) return c;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *coll = ucol_open(loc->id, &status);
    if (U_FAILURE(status) || !coll) {
        if (coll) ucol_close(coll);
        kiLogInfo(LOG_QUERY, "no collator for %s: %s", loc->id, u_errorName(status));
        return nullptr;
    }
    // Primary strength ignores accents and case, secondary tells accents apart. The case level
    // adds case without the other tertiary differences: in slot 1 "e" equals "é" but not "E".
    ucol_setAttribute(coll, UCOL_STRENGTH, diacritic_insensitive ? UCOL_PRIMARY : UCOL_SECONDARY,
                      &status);
    ucol_setAttribute(coll, UCOL_CASE_LEVEL, case_insensitive ? UCOL_OFF : UCOL_ON, &status);
    UCollator *expected = nullptr;
    // Two threads may open the same slot at once. The loser closes its collator and returns the
    // winner's, which the failed exchange left in expected. Attributes are set before this point
    // because others use a published collator without a lock.
    if (!loc->collators[slot].compare_exchange_strong(expected, coll, std::memory_order_acq_rel)) {
        ucol_close(coll);
        return expected;
    }
    return coll;
}

icu_rules_node *icu_locale_get_rules(icu_locale *loc, bool diacritic_insensitive,
                                     bool case_insensitive) {
    if (!loc) return nullptr;
    unsigned slot = slot_of(diacritic_insensitive, case_insensitive);
    if (icu_rules_node *r = loc->rules[slot].load(std::memory_order_acquire)) return r;
    UCollator *coll = icu_locale_get_collation(loc, diacritic_insensitive, case_insensitive);
    if (!coll) return nullptr;
    std::lock_guard<std::mutex> guard(rule_lock);
    // Another thread may have built the slot while this one waited for the lock.
    if (icu_rules_node *r = loc->rules[slot].load(std::memory_order_acquire)) return r;
    // The case flag goes first here, the reverse of this function's own parameters.
    icu_rules_node *built =
        icu_rules_create_from_collator(coll, case_insensitive, diacritic_insensitive);
    loc->rules[slot].store(built, std::memory_order_release);
    return built;
}

// Returns either buffer or a heap block, which the caller must free when it differs from buffer. A
// failed collation still returns the block, with length 0; null means that memory ran out.
uint8_t *icu_build_pattern_key(const UCollator *coll, const char *text, size_t length,
                               uint8_t *buffer, size_t buffer_size, size_t *key_length) {
    *key_length = 0;
    size_t chunk = (buffer && buffer_size) ? buffer_size : 32;
    if (chunk > INT32_MAX) chunk = INT32_MAX;
    uint8_t *out = (buffer && buffer_size) ? buffer : static_cast<uint8_t *>(malloc(chunk));
    if (!out || !coll) return out;
    bool heap = out != buffer;
    UCharIterator iter;
    uiter_setUTF8(&iter, text, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length));
    uint32_t state[2] = {0, 0};
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucol_nextSortKeyPart(coll, &iter, state, out, static_cast<int32_t>(chunk), &status);
    size_t total = U_SUCCESS(status) && n > 0 ? static_cast<size_t>(n) : 0;
    // A full chunk may have more behind it. With chunks of 32, a 40-byte key comes as 32 and 8; a
    // 32-byte key needs a second call that adds nothing. The iterator and state carry the position
    // between calls.
    while (U_SUCCESS(status) && static_cast<size_t>(n) == chunk) {
        uint8_t *grown;
        if (!heap) {
            grown = static_cast<uint8_t *>(malloc(total + chunk));
            if (grown) memcpy(grown, out, total);
            heap = true;
        } else {
            grown = static_cast<uint8_t *>(realloc(out, total + chunk));
            if (!grown) free(out);
        }
        if (!grown) return nullptr;
        out = grown;
        n = ucol_nextSortKeyPart(coll, &iter, state, out + total, static_cast<int32_t>(chunk),
                                 &status);
        if (U_SUCCESS(status) && n > 0) total += static_cast<size_t>(n);
    }
    if (U_FAILURE(status)) total = 0;
    // A closing zero would keep the key of a prefix from being a byte prefix of the whole key,
    // which icu_term_key_starts relies on.
    if (total && out[total - 1] == 0) --total;
    *key_length = total;
    return out;
}
