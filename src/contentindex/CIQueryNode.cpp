// Term query nodes for strings, localized fields and object-id paths, their disposal, equality
// and hash. A node owns its term bytes, upper terms, search contexts and regexes; an object-id
// path's ids live in the node's own block behind its entry.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/KIHash.h"
#include "base/KILog.h"
#include "base/KIMutex.h"
#include "common/icu/ICUUtils.h"
#include "common/unicode/UnicodeConv.h"
#include "contentindex/CIQueryNode.h"
#include "postings/CITokenizer.h"
#include "postings/disk_utils.h"

// Search contexts of query words made over one content index. A context depends on its text,
// locale and flags alone and is only read once made, so query threads share one, each holding
// its own reference.
struct CISearchContextCache {
    KIMutex lock;
    // The key is one byte of flags, the locale id, a NUL and the text. Each value holds one
    // reference that belongs to the map, apart from those handed to query nodes.
    std::unordered_map<std::string, icu_search_context *> contexts GUARDED_BY(lock);
};

void ci_search_context_cache_free(CISearchContextCache *cache) {
    if (!cache) return;
    {
        // Releasing drops the map's own references; a node that retained a context still holds its
        // own. The inner block ends the lock before the delete, because the mutex lives inside the
        // object being deleted.
        KIMutexLock hold(cache->lock);
        for (auto &entry : cache->contexts) icu_ctx_release(entry.second);
        cache->contexts.clear();
    }
    delete cache;
}

namespace {

constexpr size_t kRawPathBytes = 1024;
// Contexts an index keeps; the cache starts over when it is full.
constexpr size_t kCachedSearchContexts = 256;

// Makes the index's cache on first use without a lock. NULL after a failed allocation is not an
// error: search_context then makes a context that is not shared.
CISearchContextCache *search_context_cache(ContentIndexPtr index) {
    CISearchContextCache *cache = index->searchContexts.load(std::memory_order_acquire);
    if (cache) return cache;
    auto *made = new (std::nothrow) CISearchContextCache;
    if (!made) return nullptr;
    // If two threads get here together, one publishes its cache. For the other, the failed
    // exchange has written the winner's pointer into cache, so it deletes its own empty one and
    // returns the winner's.
    if (index->searchContexts.compare_exchange_strong(cache, made, std::memory_order_acq_rel))
        return made;
    delete made;
    return cache;
}

// A retained context for text, from the index's cache when it has one (NULL when it cannot be
// made); raw: the raw-path form, which ignores the locale and flags.
icu_search_context *search_context(ContentIndexPtr index, const char *text, const char *localeId,
                                   bool ci, bool di, bool word, bool term, bool raw) {
    auto make = [&] {
        return raw ? icu_search_context_create_raw(text)
                   : icu_search_context_create(text, localeId, ci, di, word, term);
    };
    CISearchContextCache *cache = index ? search_context_cache(index) : nullptr;
    if (!cache) return make();
    // Case-insensitive, word and term together give 1 | 4 | 8 = 13 as the first byte, while 0x10
    // keeps raw paths apart from every flag combination. The NUL before the text keeps locale "en"
    // with text "a" distinct from locale "e" with text "na".
    std::string key(1, char(raw ? 0x10 : (ci ? 1 : 0) | (di ? 2 : 0) | (word ? 4 : 0) |
                                              (term ? 8 : 0)));
    if (!raw && localeId) key += localeId;
    key += '\0';
    key += text;
    {
        // The retain must happen under the same lock as the find. Otherwise a thread emptying a
        // full cache could drop the last reference between the two.
        KIMutexLock hold(cache->lock);
        const auto it = cache->contexts.find(key);
        if (it != cache->contexts.end())
            return reinterpret_cast<icu_search_context *>(icu_ctx_retain(it->second));
    }
    // Made outside the lock, so a slow construction does not hold up other lookups. The price is
    // that two threads may make the same context, which the emplace below settles.
    icu_search_context *made = make();
    if (!made) return nullptr;
    KIMutexLock hold(cache->lock);
    // Tested before the insert, so the map never grows past kCachedSearchContexts. Contexts in use
    // survive the clearing through their nodes' references.
    if (cache->contexts.size() >= kCachedSearchContexts) {
        for (auto &entry : cache->contexts) icu_ctx_release(entry.second);
        cache->contexts.clear();
    }
    const auto [it, added] = cache->contexts.emplace(std::move(key), made);
    if (!added) {  // another thread made it meanwhile: keep theirs
        icu_ctx_release(made);
        return reinterpret_cast<icu_search_context *>(icu_ctx_retain(it->second));
    }
    // The reference from creation now belongs to the map, so the caller needs a second one, which
    // ContentIndexQueryNodeDispose later releases.
    return reinterpret_cast<icu_search_context *>(icu_ctx_retain(made));
}

// The zeroed block gives builders their defaults: no entries, null term pointers and docSetFlags
// equal to kQNDocSetExact. The argument only reserves room; a builder must set entryCount itself,
// or the node matches nothing. The extra bytes lie behind the last entry.
ContentIndexQueryNodeRef new_node(int32_t entries, size_t extra = 0) {
    return static_cast<ContentIndexQueryNodeRef>(calloc(
        1, sizeof(ContentIndexQueryNode) + size_t(entries) * sizeof(QueryNodeEntry) + extra));
}

// The node takes over term, which must come from malloc or strdup because disposal frees it. The
// length leaves out the NUL, and a null term has length 0.
void set_term(QueryNode &q, char *term) {
    q.term = term;
    q.termLength = term ? uint32_t(strlen(term)) : 0;
}

// Term matching is always on; word matching is dropped once positions or kQNNoWords are asked for.
// For example, kQNMatchCase alone gives 1 | 8 | 4 = 13, and together with kQNPositions it gives 9.
uint32_t word_match_type(uint32_t flags) {
    uint32_t m = (flags & (kQNMatchCase | kQNMatchDiacritic)) | kQNMatchTerm;
    if (!(flags & (kQNPositions | kQNNoWords | kQNPositions2))) m |= kQNMatchWord;
    return m;
}

uint32_t stored_field(uint32_t field) { return field == kQNAnyProperty ? 1 : field; }

// 0x01 0x02 and the field varint: the prefix of whole-value terms.
size_t whole_value_prefix(uint8_t *out, uint32_t field) {
    out[0] = 0x01;
    out[1] = 0x02;
    // The result is the offset just behind the varint, where the value text starts: field 5 gives
    // the bytes 01 02 05 and returns 3.
    return ci::writeVInt32(out, 2, field);
}

// The code point at s (UTF-8) and its length; a malformed byte counts as one character.
uint32_t next_code_point(const uint8_t *s, size_t *length) {
    const uint8_t b = s[0];
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F,
    // leaving 3; the next byte makes it 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        // A terminating NUL is not a continuation byte either, so a sequence cut off at the end of
        // the string stops here and nothing behind the NUL is read.
        if ((s[i] & 0xC0) != 0x80) {
            n = 1;
            cp = b;
            break;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *length = n;
    return cp;
}

bool combining_after_character(uint32_t cp) {
    // The range test has to come before the cast: 0x10300 cut to 16 bits would be looked up as
    // 0x0300, a different character.
    return (cp <= 0xFFFF && unicode_combinable(uint16_t(cp))) || (cp >= 0x3099 && cp <= 0x309C) ||
           (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Short prefix: one or two characters (each with one combining mark behind it) and a final
// unescaped "*". Cuts the star and returns true.
bool cut_short_prefix(std::string &term) {
    const auto *s = reinterpret_cast<const uint8_t *>(term.c_str());
    size_t at = 0;
    // "ab*" ends the loop with at = 2 on the star and is cut to "ab". "abc*" stops at 2 on the "c"
    // and fails the test below. A lone "*" never enters the loop and leaves at = 0.
    for (int i = 0; i < 2 && s[at] && s[at] != '*'; ++i) {
        size_t n = 0;
        next_code_point(s + at, &n);
        at += n;
        if (s[at] && s[at] != '*') {
            const uint32_t mark = next_code_point(s + at, &n);
            if (combining_after_character(mark)) at += n;
        }
    }
    // The star must be the last byte and must not follow a backslash, so "a\*" is refused. On
    // false the term is left unchanged.
    if (at == 0 || s[at] != '*' || at + 1 != term.size() || s[at - 1] == '\\') return false;
    term.resize(at);
    return true;
}

// The list must be sorted in strcmp order, because the search ends at the first word not below the
// term. With "a" and "the" excluded, "of" is decided at "the" without looking further.
bool is_excluded(const std::string &term, const char *const *excluded, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int c = strcmp(excluded[i], term.c_str());
        if (c >= 0) return c == 0;
    }
    return false;
}

// An empty result is normal and leads to a node without entries. Raw paths and regexes become one
// term as a whole; other strings are cut into words by the tokenizer.
std::vector<std::string> terms_of_string(ContentIndexPtr index, TSStringRef string, uint32_t field,
                                         uint32_t flags, TSStringRef localeKey, bool legacy) {
    std::vector<std::string> terms;
    if (flags & kQNRawPath) {
        char path[kRawPathBytes];
        if (TSStringGetCString(string, path, sizeof path, kTSStringEncodingUTF8) && path[0])
            terms.emplace_back(path);
    } else if (field == 0 && index && (index->flags & kIndexFlagEmpty)) {
        // content queries on such an index find nothing
    } else if (flags & kQNRegex) {
        uint8_t area[CI_UTF8CHARS_BUFFER_SIZE];
        if (uint8_t *text = createUTF8StringDecomposed(string, area, sizeof area)) {
            if (text[0]) terms.emplace_back(reinterpret_cast<const char *>(text));
            // The converter may return a heap block instead of the stack area, and only then is
            // there something to free.
            if (text != area) free(text);
        }
    } else {
        uint32_t count = 0;
        char **words = ContentIndexCopyQueryTerms(string, flags, legacy, localeKey, &count);
        for (uint32_t i = 0; i < count; ++i) {
            // The vector copies each word, so both the word and, after the loop, the array are
            // freed here. With no words the array is NULL, which free accepts.
            terms.emplace_back(words[i]);
            free(words[i]);
        }
        free(words);
    }
    return terms;
}

// One entry with four patterns, since an entry matches when any pattern does: whole value,
// localized number, number and date. For field 5 the terms are the bytes 01 02 05, 04 05, 02 05
// and 03 05, each followed by "*".
ContentIndexQueryNodeRef any_value_node(uint32_t field) {
    ContentIndexQueryNodeRef node = new_node(1);
    node->entryCount = 1;
    QueryNodeEntry &e = node->entries[0];
    e.patternCount = 4;
    const uint8_t tags[4][2] = {{0x01, 0x02}, {0x04, 0}, {0x02, 0}, {0x03, 0}};
    for (int i = 0; i < 4; ++i) {
        uint8_t buffer[16];
        size_t n = 0;
        buffer[n++] = tags[i][0];
        if (tags[i][1]) buffer[n++] = tags[i][1];
        n = ci::writeVInt32(buffer, n, field);
        buffer[n++] = '*';
        buffer[n] = 0;
        QueryNode &q = e.patterns[i];
        set_term(q, strndup(reinterpret_cast<char *>(buffer), n));
        // The field id is already in the term bytes, so the pattern names no field of its own.
        q.propertyId = kQNAnyProperty;
        q.matchType = kQNMatchWord | kQNMatchTerm;
    }
    return node;
}

ContentIndexQueryNodeRef whole_value_node(ContentIndexPtr index, TSStringRef string, uint32_t field,
                                          uint32_t flags, const char *localeId) {
    uint8_t buffer[16 + kQNWholeValueArea];
    const size_t prefix = whole_value_prefix(buffer, field);
    uint8_t *area = buffer + prefix;
    uint8_t *text = createUTF8StringDecomposed(string, area, kQNWholeValueArea);
    // The text has to land directly behind the prefix, since prefix and text are copied as one
    // term. A value that fails to convert or comes back in a block of its own gives an empty node.
    if (!text || text != area) {
        free(text == area ? nullptr : text);
        return new_node(0);
    }
    const size_t textLength = strlen(reinterpret_cast<char *>(text));
    ContentIndexQueryNodeRef node = new_node(1);
    node->entryCount = 1;
    node->matchFlags = flags;
    QueryNodeEntry &e = node->entries[0];
    QueryNode &q = e.patterns[0];
    const bool ci = flags & kQNCaseInsensitive, di = flags & kQNDiacriticInsensitive;
    if (flags & kQNRegex) {
        // The term is the bare prefix and "*", covering all whole values of the field. The
        // expression itself goes into upperTerm, which is no range bound here.
        std::string term(reinterpret_cast<char *>(buffer), prefix);
        term += '*';
        q.flags = flags;
        set_term(q, strdup(term.c_str()));
        q.upperTerm = strndup(reinterpret_cast<char *>(text), textLength);
        q.matchType = word_match_type(flags);
        q.regex = icu_regex_create(q.upperTerm, -1, ci ? 2 : 0);
        e.patternCount = 1;
    } else {
        q.flags = flags | kQNNoWords;
        set_term(q, strndup(reinterpret_cast<char *>(buffer), prefix + textLength));
        q.matchType = (flags & (kQNMatchCase | kQNMatchDiacritic)) | kQNMatchTerm;
        // The context gets the text without the prefix bytes, which belong to the stored term and
        // not to the value.
        q.icu = search_context(index, reinterpret_cast<char *>(text), localeId, ci, di, false,
                               true, false);
        for (QueryNode *r : {&e.patterns[1], &e.patterns[2]}) {
            r->flags = kQNRange | kQNLowerInclusive | kQNUpperInclusive;
            r->propertyId = field;
            r->matchType = kQNMatchTerm;
        }
        // Using the string as both bounds turns the ranges into equality tests for a value that
        // reads as a date or number. If nothing can be filled, the count is 1 and the text pattern
        // stands alone.
        e.patternCount = 1 + FillQueryNodeRangePatternsCopy(&e.patterns[1], string, string);
    }
    q.flags |= kQNFullValue;
    q.propertyId = stored_field(field);
    return node;
}

}  // namespace

char *copyQueryTerm(const char *text, uint32_t field) {
    const size_t length = strlen(text);
    // The signed comparison puts negative ids such as -1 with fields 0 and 1, whose terms carry no
    // prefix. Field 3 with "ab" gives the bytes 01 03 61 62 and a NUL.
    if (static_cast<int32_t>(field) < 2) return strdup(text);
    auto *term = static_cast<uint8_t *>(malloc(length + ci::vint32_size(field) + 3));
    if (!term) return nullptr;
    term[0] = 0x01;
    const size_t n = ci::writeVInt32(term, 1, field);
    memcpy(term + n, text, length + 1);
    return reinterpret_cast<char *>(term);
}

ContentIndexQueryNodeRef _CIQueryNodeForString(ContentIndexPtr index, TSStringRef string,
                                               uint32_t field, uint32_t flags,
                                               const char *const *excluded, uint32_t excludedCount,
                                               TSStringRef localeKey, bool legacyTokenizer) {
    if (!string || TSGetTypeID(string) != TSStringGetTypeID()) return new_node(0);
    icu_locale *locale = icu_locale_create(localeKey);
    const char *localeId = locale ? icu_local_id(locale) : nullptr;
    const int32_t signedField = static_cast<int32_t>(field);
    ContentIndexQueryNodeRef node = nullptr;

    char star[4];
    const bool isStar = TSStringGetCString(string, star, sizeof star, kTSStringEncodingUTF8) &&
                        strcmp(star, "*") == 0;
    // Any flag at all, even case-insensitivity, sends "*" on to the branches below.
    if (signedField >= 2 && flags == 0 && isStar) {
        node = any_value_node(field);
    } else if (signedField >= 2 && index && index->keepFullProperties && excludedCount == 0 &&
               !(flags & (kQNRange | kQNRawPath | kQNShortPrefix))) {
        node = whole_value_node(index, string, field, flags, localeId);
    } else {
        std::vector<std::string> terms =
            terms_of_string(index, string, field, flags, localeKey, legacyTokenizer);
        bool excludedPass = false;
        if (terms.size() > 1 && excludedCount > 0) {
            // Set once the filter has run, even if it removed nothing. A string of a single term
            // is never filtered.
            excludedPass = true;
            std::vector<std::string> kept;
            for (const std::string &t : terms)
                if (!is_excluded(t, excluded, excludedCount)) kept.push_back(t);
            // When every term is excluded, the full list stays, so the query does not turn into
            // one that matches nothing.
            if (!kept.empty()) terms.swap(kept);
        }
        node = new_node(int32_t(terms.size()));
        node->matchFlags = flags;
        const bool ci = flags & kQNCaseInsensitive, di = flags & kQNDiacriticInsensitive;
        const bool shortPrefixOn = index && index->version >= 72 && (flags & kQNShortPrefix);
        uint32_t f = field;
        uint32_t patternFlags = flags;
        int32_t n = 0;
        for (size_t i = 0; i < terms.size(); ++i) {
            std::string text = terms[i];
            // A leading "." uses up no entry: n stays behind i, and entryCount is taken from n
            // after the loop.
            if (i == 0 && f != 0 && text == ".") continue;
            uint32_t termField = f;
            if (shortPrefixOn && (f == 1 || f == 3 || (f == 0 && terms.size() == 1)) &&
                text[0] != '*' && cut_short_prefix(text)) {
                patternFlags |= kQNAltSuffix;
                // For field 3 the cut term is written without a prefix while its propertyId
                // becomes 5: "ab*" is stored as plain "ab". Both f and patternFlags outlive this
                // pass, so they also apply to the terms that follow.
                if (f == 3) {
                    termField = 0;
                    f = 5;
                }
            }
            QueryNodeEntry &e = node->entries[n++];
            e.patternCount = 1;
            QueryNode &q = e.patterns[0];
            q.flags = patternFlags;
            q.propertyId = stored_field(f);
            // Computed from the caller's flags, so the bits added for field 0 further down do not
            // alter it.
            q.matchType = word_match_type(flags);
            if (flags & kQNRegex) {
                set_term(q, copyQueryTerm("*", termField));
                q.upperTerm = strdup(text.c_str());
                q.regex = icu_regex_create(q.upperTerm, -1, ci ? 2 : 0);
            } else {
                set_term(q, copyQueryTerm(text.c_str(), termField));
                q.icu = search_context(index, text.c_str(), localeId, ci, di, true, true,
                                       flags & kQNRawPath);
            }
            // Without a field, "new york" puts kQNNoWords and kQNPositions on the node and on both
            // patterns, unless the node already has kQNPositions2. A single term gets kQNNoWords
            // only if it starts with "*".
            if (f == 0) {
                uint32_t add = 0;
                if (terms.size() == 1)
                    add = text[0] == '*' ? kQNNoWords : 0;
                else
                    add = (node->matchFlags & kQNPositions2) ? kQNNoWords
                                                             : (kQNNoWords | kQNPositions);
                node->matchFlags |= add;
                q.flags |= add;
            }
        }
        node->entryCount = n;
        // excludedPass matters when filtering leaves one term: "the ab*" without "the" looks like
        // a lone short prefix, but a word was dropped, so its matches must be checked again.
        const bool exact =
            f == 0 || (terms.size() == 1 && (flags & kQNShortPrefix) && !excludedPass);
        node->docSetFlags = exact ? kQNDocSetExact : kQNDocSetCheckAll;
    }
    // Released last, because localeId was obtained from it and is read while the contexts are
    // made.
    if (locale) icu_locale_release(locale);
    return node;
}

ContentIndexQueryNodeRef _CIQueryNodeForLocalizedFields(ContentIndexQueryNodeRef stringNode,
                                                        const uint32_t *fieldIds,
                                                        const int32_t *fieldNumbers,
                                                        uint32_t count) {
    ContentIndexQueryNodeRef node = new_node(int32_t(count));
    // Only the match flags are taken from stringNode, which may be NULL; the caller keeps
    // ownership of it.
    node->matchFlags = (stringNode ? stringNode->matchFlags : 0) | kQNUnion;
    int32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t value = fieldNumbers[i];
        TSNumberRef number = TSNumberCreate(nullptr, kTSNumberSInt32Type, &value);
        // Lower and upper are the same term, so the inclusive range matches exactly one value.
        // They are two allocations because disposal frees each of them.
        char *lower = copyLocTermFromNumber(number, fieldIds[i]);
        char *upper = copyLocTermFromNumber(number, fieldIds[i]);
        TSRelease(number);
        if (!lower || !upper) {  // a field id below 1: no pattern (logged by the encoder)
            free(lower);
            free(upper);
            continue;
        }
        QueryNodeEntry &e = node->entries[n++];
        e.patternCount = 1;
        QueryNode &q = e.patterns[0];
        q.flags = kQNRange | kQNLowerInclusive | kQNUpperInclusive;
        set_term(q, lower);
        q.upperTerm = upper;
        q.propertyId = kQNAnyProperty;
        q.matchType = kQNMatchTerm;
    }
    node->entryCount = n;
    return node;
}

ContentIndexQueryNodeRef ContentIndexQueryNodeForOidPath(ContentIndexPtr, const uint64_t *ids,
                                                         uint32_t count, bool wholeSubtree) {
    ContentIndexQueryNodeRef node = new_node(1, size_t(count) * sizeof(uint64_t));
    // The ids sit right behind the single entry, in the extra bytes asked of new_node. The
    // caller's array is not referenced afterwards.
    auto *copy = reinterpret_cast<uint64_t *>(&node->entries[1]);
    if (count) memcpy(copy, ids, size_t(count) * sizeof(uint64_t));
    node->entryCount = 1;
    QueryNodeEntry &e = node->entries[0];
    e.patternCount = 1;
    e.patterns[0].flags = wholeSubtree ? kQNPathRecursive : kQNPath;
    e.patterns[0].term = reinterpret_cast<const char *>(copy);
    // For a path pattern this field holds the number of ids, which ContentIndexQueryNodeEquals
    // uses as the length to compare.
    e.patterns[0].propertyId = count;
    return node;
}

void ContentIndexQueryNodeDispose(ContentIndexQueryNodeRef node) {
    if (!node) return;
    for (int32_t i = 0; i < node->entryCount; ++i) {
        QueryNodeEntry &e = node->entries[i];
        for (int32_t p = 0; p < e.patternCount && p < kQNMaxPatterns; ++p) {
            QueryNode &q = e.patterns[p];
            // A path's term points into the node's own block, so freeing it would corrupt the
            // heap. The flags alone tell the two kinds apart, so they must be set whenever term
            // points inside.
            if (qn_is_path(q)) continue;
            free(const_cast<char *>(q.term));
            free(const_cast<char *>(q.upperTerm));
            if (q.regex) icu_ctx_release(q.regex);
            if (q.icu) icu_ctx_release(q.icu);
        }
    }
    free(node);
}

// ---- Equality and hash ----

namespace {
bool same_string(const char *a, const char *b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return strcmp(a, b) == 0;
}
}  // namespace

// Entries and patterns are compared by position, so the same words in another order make unequal
// nodes.
bool ContentIndexQueryNodeEquals(ContentIndexQueryNodeRef a, ContentIndexQueryNodeRef b) {
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->docSetFlags != b->docSetFlags || a->entryCount != b->entryCount ||
        a->matchFlags != b->matchFlags)
        return false;
    for (int32_t i = 0; i < a->entryCount; ++i) {
        const QueryNodeEntry &x = a->entries[i], &y = b->entries[i];
        if (x.patternCount != y.patternCount) return false;
        for (int32_t p = 0; p < x.patternCount && p < kQNMaxPatterns; ++p) {
            const QueryNode &q = x.patterns[p], &r = y.patterns[p];
            if (q.matchType != r.matchType || q.propertyId != r.propertyId || q.flags != r.flags)
                return false;
            if (qn_is_path(q)) {
                // Flags and propertyId were found equal above, so r is a path too and holds the
                // same number of ids. Without those checks first, this could read past the shorter
                // block.
                if (memcmp(q.term, r.term, size_t(q.propertyId) * sizeof(uint64_t)) != 0)
                    return false;
            } else if (!same_string(q.term, r.term)) {
                return false;
            }
            if (!same_string(q.upperTerm, r.upperTerm)) return false;
        }
    }
    return true;
}

// Mixes in only values that ContentIndexQueryNodeEquals compares, so equal nodes hash alike.
// matchFlags, docSetFlags and the ids of a path are left out; nodes differing only there collide
// and are told apart by the equality test.
uint64_t ContentIndexQueryNodeHash(ContentIndexQueryNodeRef node) {
    if (!node) return 0;
    int64_t h = node->entryCount;
    if (node->entryCount < 1) return uint64_t(h);
    for (int32_t i = 0; i < node->entryCount; ++i) {
        const QueryNodeEntry &e = node->entries[i];
        for (int32_t p = 0; p < e.patternCount && p < kQNMaxPatterns; ++p) {
            const QueryNode &q = e.patterns[p];
            // Everything is joined by exclusive or, so the order of entries does not change the
            // hash.
            h = int64_t(int32_t(q.matchType)) ^
                (int64_t(int32_t(q.propertyId)) ^ h ^ int64_t(uint64_t(q.flags)));
            if (qn_is_path(q)) continue;
            if (q.term) h ^= SuperFastHash(q.term, int64_t(strlen(q.term)));
            if (q.upperTerm) h ^= SuperFastHash(q.upperTerm, int64_t(strlen(q.upperTerm)));
        }
    }
    return uint64_t(h);
}

uint32_t SuperFastHash(const char *bytes, int64_t length) { return super_fast_hash(bytes, length); }
