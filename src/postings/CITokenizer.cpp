// Content-index tokenizer over the host word tokenizer. The host reports each token's attribute
// word (0 word, 2 number, 0x100 needs compatibility normalisation, 0x400 has derived tokens) and
// splits compounds into parts (0x20: stands alone); the span, suffix, length and joining rules
// here are the index's own and decide which terms exist.
#include "postings/CITokenizer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/KILog.h"
#include "common/unicode/UnicodeConv.h"

namespace {

constexpr TSOptionFlags kHostOptions = 0x8080;  // word unit, attribute words, compounds
constexpr TSIndex kBatch = 256;
constexpr TSIndex kScratchUnits = 512;

// Per-call scratch: the derived-token and normalised-token strings over their own buffers, made
// on first need.
struct Scratch {
    // The strings below work directly in these buffers, so the destructor body releases the
    // strings first and the members free the buffers only afterwards.
    std::unique_ptr<UniChar[]> derivedUnits, normalUnits;
    TSMutableStringRef derived = nullptr, normal = nullptr;
    bool failed = false;      // a scratch string could not be made: the tokens stopped early
    uint32_t secondPass = 0;  // while in a second pass: its number in the string, from 1
    uint32_t passes = 0;      // second passes so far
    ~Scratch() {
        TSRelease(derived);
        TSRelease(normal);
    }
    // The string is made over the caller's buffer with the null allocator, so releasing it never
    // frees the units; they stay owned by the unique_ptr. Returns null when either allocation
    // fails.
    static TSMutableStringRef make(std::unique_ptr<UniChar[]> &units) {
        units.reset(new (std::nothrow) UniChar[kScratchUnits]);
        if (!units) return nullptr;
        return TSStringCreateMutableWithExternalCharactersNoCopy(nullptr, units.get(), 0,
                                                                 kScratchUnits, kTSAllocatorNull);
    }
    // The failure flag is sticky: once set it stays set for the life of the scratch, and
    // tokenize_kept reads it to keep a cut-short token list out of the memo.
    TSMutableStringRef derivedString() {
        if (!derived) derived = make(derivedUnits);
        failed = failed || !derived;
        return derived;
    }
    TSMutableStringRef normalString() {
        if (!normal) normal = make(normalUnits);
        failed = failed || !normal;
        return normal;
    }
};

bool is_kana_voicing_mark(UniChar c) { return c == 0x3099 || c == 0x309A; }

// One emission: leading kana voicing marks dropped, nothing for what is left empty. True to stop.
bool emit(const UniChar *chars, TSIndex length, int kind, CITokenCallback callback, void *context) {
    while (length > 0 && is_kana_voicing_mark(*chars)) {
        ++chars;
        --length;
    }
    if (length == 0) return false;
    // Only bit 0 of the callback's answer means stop; an answer of 2 goes on.
    return callback(chars, length, kind, context) & 1;
}

struct Pass {
    TSStringTokenizerRef tokenizer;
    TSStringTokenizerRef second;  // for tokens that need normalising; NULL in the second pass
    TSOptionFlags optionWord;
    CITokenCallback callback;
    void *context;
    Scratch *scratch;
};

// Tokenizes range of string (whose units are chars); true when the callback asked to stop.
bool tokenize(const Pass &pass, TSStringRef string, const UniChar *chars, TSRange range) {
    // The tokenizer is put on the range only, but the locations it reports are taken as offsets
    // into the whole string, hence the additions to chars below.
    TSStringTokenizerSetStringWithOptions(pass.tokenizer, string, range, pass.optionWord);
    TSRange ranges[kBatch];
    TSOptionFlags attrs[kBatch];
    for (;;) {
        const TSIndex n = _TSStringTokenizerTokenize(pass.tokenizer, kBatch, ranges, attrs);
        if (n <= 0) return false;
        for (TSIndex i = 0; i < n; ++i) {
            const TSRange r = ranges[i];
            // A token over the length limit is dropped whole, not cut. The range tests come before
            // any pointer is formed from the location, so no later step reads outside the range
            // asked for.
            if (r.length > CI_TOKENIZER_MAX_UNICHARS || r.length <= 0 ||
                r.location < range.location ||
                r.location + r.length > range.location + range.length)
                continue;
            const TSOptionFlags attr = attrs[i];
            const UniChar *token = chars + r.location;
            // The test is for exact values: a number that also has derived tokens (0x402) must go
            // through the steps below.
            if (attr == 0 || attr == 2) {  // one part: the token itself
                if (emit(token, r.length, kCITokenWord, pass.callback, pass.context)) return true;
                continue;
            }
            if ((attr & kCITokenNeedsNormalization) && !(attr & kCITokenNormalized)) {
                // In the second pass there is no further tokenizer, so a token that still asks for
                // normalising is dropped. This limits the recursion to one level.
                if (!pass.second) continue;
                TSMutableStringRef normal = pass.scratch->normalString();
                if (!normal) return false;
                // Sets the scratch string back to length 0 over its own buffer, so nothing of the
                // previously normalised token is left in front of this one.
                TSStringSetExternalCharactersNoCopy(normal, pass.scratch->normalUnits.get(), 0,
                                                    kScratchUnits);
                TSStringAppendCharacters(normal, token, r.length);
                TSStringNormalize(normal, kTSStringNormalizationFormKD);
                // The length is read again because compatibility decomposition can change it: the
                // single unit U+FB01 becomes the two units f and i.
                const TSIndex normalLength = TSStringGetLength(normal);
                std::u16string holder;
                const UniChar *normalChars = CIStringUnits(normal, normalLength, holder);
                Pass inner = pass;
                inner.tokenizer = pass.second;
                // Besides ending the recursion, this keeps the inner pass from refilling the
                // normalised string while it is still reading its units.
                inner.second = nullptr;
                // A stop asked during the second pass ends only that pass.
                const uint32_t passes = pass.scratch->passes;
                // The first normalised token of a string runs as pass 1, the next as pass 2. The
                // running count is never set back, so each number marks one pass, while secondPass
                // returns to 0 for the tokens of the outer pass. memo_record stores the number
                // with each token.
                pass.scratch->secondPass = pass.scratch->passes = passes + 1;
                (void)tokenize(inner, normal, normalChars, TSRangeMake(0, normalLength));
                pass.scratch->secondPass = 0;
                // The scratch string dies with this call: the host must not keep it.
                TSStringTokenizerSetStringWithOptions(pass.second, TSSTR(""), TSRangeMake(0, 0),
                                                      pass.optionWord);
                // The second pass stands in for the token, so its derived tokens and parts are not
                // asked for here.
                continue;
            }
            if (attr & kCITokenHasDerivedTokens) {
                TSMutableStringRef derived = pass.scratch->derivedString();
                if (!derived) return false;
                TSRange dranges[kBatch];
                TSOptionFlags dattrs[kBatch];
                // The ranges returned index the text written to derived, not the original string,
                // so they are checked against that text's own length.
                const TSIndex nd = _TSStringTokenizerGetDerivedTokens(
                    pass.tokenizer, r, kBatch, dranges, dattrs, nullptr, derived);
                if (nd > 0) {
                    const TSIndex derivedLength = TSStringGetLength(derived);
                    std::u16string holder;
                    const UniChar *text = CIStringUnits(derived, derivedLength, holder);
                    for (TSIndex k = 0; k < nd; ++k) {
                        const TSRange d = dranges[k];
                        if (d.length <= 0 || d.location < 0 ||
                            d.location + d.length > derivedLength)
                            continue;
                        if (emit(text + d.location, d.length, kCITokenDerived, pass.callback,
                                 pass.context))
                            return true;
                    }
                }
            }
            TSRange pranges[kBatch];
            TSOptionFlags pattrs[kBatch];
            const TSIndex np =
                _TSStringTokenizerTokenizeCompoundWord(pass.tokenizer, r, kBatch, pranges, pattrs);
            // A token with special attributes but no parts gives no word of its own; derived
            // tokens emitted above still count.
            if (np <= 0) continue;
            CITokenPart parts[kBatch];
            for (TSIndex k = 0; k < np; ++k)
                parts[k] = CITokenPart{pranges[k].location, pranges[k].length, pattrs[k]};
            if (CITokenizerEmitParts(token, r.length, parts, np, pass.callback, pass.context))
                return true;
        }
    }
}

TSStringTokenizerRef make_host_tokenizer() {
    TSStringTokenizerRef t =
        TSStringTokenizerCreate(nullptr, TSSTR(""), TSRangeMake(0, 0), kHostOptions, nullptr);
    KI_CHECK(__FILE__, t != nullptr, "false", "TSStringTokenizerCreate err:%d", errno);
    return t;
}

// Adapter from the token callback to the join. It always answers 0, so a query is never stopped
// early and the results of tokenize can be ignored.
int query_token(const UniChar *chars, TSIndex length, int kind, void *context) {
    CIQueryJoinToken(static_cast<CIQueryJoin *>(context), chars, length, kind);
    return 0;
}

// One white-space run of a query. The host word breaker drops '*', so each star not escaped by
// a backslash reaches the join as a word of its own and wildcard pieces join into one token.
void query_run(const Pass &pass, TSStringRef string, const UniChar *chars, TSIndex start,
               TSIndex end, CIQueryJoin *join) {
    static const UniChar kStar = '*';
    TSIndex piece = start;
    for (TSIndex k = start; k < end; ++k) {
        if (chars[k] != '*' || (k > start && chars[k - 1] == '\\')) continue;
        // With two stars in a row, or a star at the start, the piece between is empty and is not
        // tokenized.
        if (k > piece) (void)tokenize(pass, string, chars, TSRangeMake(piece, k - piece));
        CIQueryJoinToken(join, &kStar, 1, kCITokenWord);
        piece = k + 1;
    }
    if (end > piece) (void)tokenize(pass, string, chars, TSRangeMake(piece, end - piece));
}

}  // namespace

// Tokens of recent short strings by their units, one string to a slot. The host's tokens depend
// on the units, the mode and the locale alone; the memo serves a tokenizer without metadata (the
// root locale) of one mode, so the tokens handed out again are those a new tokenizing would give.
struct CITokenMemo {
    // The hash modulo this count picks the one slot a string may use. A newcomer overwrites
    // whatever is there, so the memo never grows and needs no eviction.
    static constexpr size_t kSlots = 256;
    struct Entry : CIStringTokens {
        bool used = false;  // complete; a slot being filled is not
    };
    Entry entries[kSlots];
};

namespace {

// Unsigned arithmetic wraps, so every length is fine. The hash only selects and filters:
// same_string still compares the units, so two strings with equal hashes are never confused.
uint32_t units_hash(const UniChar *chars, TSIndex length) {
    uint32_t h = 2166136261u;
    for (TSIndex i = 0; i < length; ++i) h = (h ^ chars[i]) * 16777619u;
    return h;
}

bool same_string(const CIStringTokens &e, const UniChar *chars, TSIndex length, uint32_t hash) {
    // The length must match before the units are compared, otherwise memcmp could read past the
    // string passed in.
    return e.hash == hash && e.length == length &&
           memcmp(e.units, chars, size_t(length) * sizeof(UniChar)) == 0;
}

// The kept or offered tokens of a string, or NULL.
const CIStringTokens *known_tokens(const CITokenizer *tokenizer, const UniChar *chars,
                                   TSIndex length, uint32_t hash) {
    // Offered tokens count only when made under the same option word, since the compound option
    // changes which tokens come out. They need no used test because CITokenizerTakeAhead adds
    // complete entries only.
    if (const CITokensAhead *a = tokenizer->offered; a && a->optionWord == tokenizer->optionWord)
        for (const CIStringTokens &e : a->strings)
            if (same_string(e, chars, length, hash)) return &e;
    if (const CITokenMemo *memo = tokenizer->memo) {
        const CITokenMemo::Entry &e = memo->entries[hash % CITokenMemo::kSlots];
        // A slot whose filling was given up still holds the units and hash of an earlier string
        // beside newer tokens; the used flag keeps it from matching.
        if (e.used && same_string(e, chars, length, hash)) return &e;
    }
    return nullptr;
}

// Hands out tokens as tokenizing gave them, stops included.
void replay(const CIStringTokens &e, CITokenCallback callback, void *context) {
    uint32_t ended = 0;  // the second pass a stop ended
    for (uint16_t i = 0; i < e.tokenCount; ++i) {
        const CIStringTokens::Token &t = e.tokens[i];
        // Pass 0 has to be excluded explicitly, because ended is also 0 until a pass has been
        // stopped.
        if (t.pass && t.pass == ended) continue;
        if (!(callback(e.tokenUnits + t.unit, t.length, t.kind, context) & 1)) continue;
        if (!t.pass) return;
        ended = t.pass;
    }
}

struct MemoRecorder {
    CIStringTokens *entry;
    const Scratch *scratch;
    CITokenCallback callback;  // or NULL
    void *context;
    bool complete = true;  // every token recorded and the callback never asked to stop
};

// Stands between emit and the real callback. When a token no longer fits, recording ends for good
// but the tokens keep flowing to the callback, so the caller sees the full list either way.
int memo_record(const UniChar *chars, TSIndex length, int kind, void *context) {
    auto *r = static_cast<MemoRecorder *>(context);
    CIStringTokens &e = *r->entry;
    const uint32_t pass = r->scratch->secondPass;
    // Besides the token count and the room for units, the pass number must fit the 8 bits it is
    // stored in, so a string with more than 255 second passes is not kept.
    if (r->complete && (e.tokenCount == CIStringTokens::kMaxTokens || pass > UINT8_MAX ||
                        length > TSIndex(CIStringTokens::kMaxTokenUnits - e.tokenUnitCount)))
        r->complete = false;
    if (r->complete) {
        // The entry notes where its units begin, which is the unit count before this token is
        // added; the count moves on only after the copy.
        e.tokens[e.tokenCount++] = {e.tokenUnitCount, uint16_t(length), uint8_t(kind),
                                    uint8_t(pass)};
        memcpy(e.tokenUnits + e.tokenUnitCount, chars, size_t(length) * sizeof(UniChar));
        e.tokenUnitCount = uint16_t(e.tokenUnitCount + length);
    }
    // Without a callback the answer is 0, so the string is tokenized to its end.
    const int stop = r->callback ? r->callback(chars, length, kind, r->context) : 0;
    // After a stop the remaining tokens were never seen, so the record is only a part and must not
    // be replayed to another caller.
    if (stop & 1) r->complete = false;
    return stop;
}

// Tokenizes a short string of a tokenizer without metadata into its memo, the tokens reaching
// callback (if any) too; the memo's entry when complete, else NULL.
const CIStringTokens *tokenize_kept(CITokenizer *tokenizer, TSStringRef string,
                                    const UniChar *chars, TSIndex length, uint32_t hash,
                                    CITokenCallback callback, void *context) {
    CITokenMemo::Entry &e = tokenizer->memo->entries[hash % CITokenMemo::kSlots];
    // Cleared before the first token is written and set only as the last step, so every early
    // return leaves the slot empty instead of half filled.
    e.used = false;
    e.tokenCount = e.tokenUnitCount = 0;
    Scratch scratch;
    MemoRecorder r{&e, &scratch, callback, context};
    const Pass pass{tokenizer->text, tokenizer->normalized, tokenizer->optionWord, memo_record, &r,
                    &scratch};
    (void)tokenize(pass, string, chars, TSRangeMake(0, length));
    if (!r.complete || scratch.failed) return nullptr;
    // The key is written after success only. The units stored are the original string's, while
    // tokenUnits holds the tokens, which may come from normalised or derived text.
    memcpy(e.units, chars, size_t(length) * sizeof(UniChar));
    e.length = uint16_t(length);
    e.hash = hash;
    e.used = true;
    return &e;
}

// Whether the tokens of a string of length units may be kept; makes the memo on first need.
bool keeps_tokens(CITokenizer *tokenizer, TSIndex length) {
    // Metadata can change the tokens, and it is not part of the key, so such a tokenizer neither
    // reads nor fills the memo. When the memo cannot be allocated the caller tokenizes directly
    // and the next call tries again.
    if (tokenizer->hasMetadata || length > CIStringTokens::kMaxUnits) return false;
    if (!tokenizer->memo) tokenizer->memo = new (std::nothrow) CITokenMemo;
    return tokenizer->memo != nullptr;
}

}  // namespace

CITokenizer *CITokenizerCreate(bool legacy) {
    // Zeroed memory is relied on: memo and offered start as null and hasMetadata as false. The
    // struct must therefore be freed with free, while the memo, made with new, is deleted.
    auto *t = static_cast<CITokenizer *>(calloc(1, sizeof(CITokenizer)));
    if (!t) return nullptr;
    t->optionWord = legacy ? 0 : kTSStringTokenizerOptionCompounds;
    t->text = make_host_tokenizer();
    t->normalized = make_host_tokenizer();
    return t;
}

// The offered set is not freed, since it belongs to whoever offered it.
void CITokenizerDispose(CITokenizer *tokenizer) {
    if (!tokenizer) return;
    delete tokenizer->memo;
    TSRelease(tokenizer->text);
    TSRelease(tokenizer->normalized);
    free(tokenizer);
}

// Forgets the offered set and moves both host tokenizers to an empty string so that neither stays
// on the last text. The memo is kept: its entries are found by their units and do not refer to any
// caller's string.
void CITokenizerReset(CITokenizer *tokenizer) {
    tokenizer->offered = nullptr;
    TSStringTokenizerSetStringWithOptions(tokenizer->text, TSSTR(""), TSRangeMake(0, 0),
                                          tokenizer->optionWord);
    TSStringTokenizerSetStringWithOptions(tokenizer->normalized, TSSTR(""), TSRangeMake(0, 0),
                                          tokenizer->optionWord);
}

bool CITokenizerMetadataEnabled() {
    static std::once_flag once;
    static bool enabled = true;
    std::call_once(once, [] {
        Boolean valid = false;
        const Boolean value = TSPreferencesGetAppBooleanValue(
            TSSTR("TOKENIZER_METADATA"), TSSTR(kTSPreferencesMetadataServerDomain), &valid);
        // An absent or unreadable preference counts as enabled; only a valid false turns metadata
        // off. The answer is fixed at the first call for the life of the process.
        enabled = !valid || value;
    });
    return enabled;
}

void CITokenizerSetMetadata(CITokenizer *tokenizer, TSDictionaryRef metadata) {
    if (!CITokenizerMetadataEnabled()) return;
    // Only the tokenizer for the original text gets the metadata; the second pass runs without it.
    // Passing null clears hasMetadata and so lets the memo be used again.
    _TSStringTokenizerSetMetadata(tokenizer->text, metadata);
    tokenizer->hasMetadata = metadata != nullptr;
}

// Part locations are offsets within the token. All parts are checked before anything is emitted,
// so a bad list yields no tokens at all, and the false returned then reads as "go on". Parts must
// rise without overlapping; gaps between them are allowed.
bool CITokenizerEmitParts(const UniChar *token, TSIndex tokenLength, const CITokenPart *parts,
                          TSIndex count, CITokenCallback callback, void *context) {
    for (TSIndex k = 0; k < count; ++k) {
        const CITokenPart &p = parts[k];
        if (p.location < 0 || p.length <= 0 || p.location + p.length > tokenLength) return false;
        if (k && p.location < parts[k - 1].location + parts[k - 1].length) return false;
    }
    TSIndex i = 0;
    while (i < count) {
        if (parts[i].attr & kCITokenStandalonePart) {
            if (emit(token + parts[i].location, parts[i].length, kCITokenWord, callback, context))
                return true;
            ++i;
            continue;
        }
        TSIndex j = i;
        while (j < count && !(parts[j].attr & kCITokenStandalonePart)) ++j;
        // The n parts from i to j - 1 stand between stand-alone parts and form one run, which is
        // emitted as a whole and then by its suffixes.
        const TSIndex n = j - i;
        const TSIndex start = parts[i].location;
        const TSIndex lastEnd = parts[j - 1].location + parts[j - 1].length;
        // A run followed by a stand-alone part reaches up to that part, gap included. With parts
        // 0-4 and 4-8 and a stand-alone part at 9, the run is emitted as units 0 to 9.
        const TSIndex end = j < count ? parts[j].location : lastEnd;
        if (emit(token + start, end - start, kCITokenWord, callback, context)) return true;
        // Emits from part k of the run to the run's end. Parts at 0, 4 and 8 ending at 12 give the
        // word 0-12 and then the derived tokens 4-12 and 8-12.
        auto suffix = [&](TSIndex k) {
            const TSIndex at = parts[i + k].location;
            return emit(token + at, end - at, kCITokenDerived, callback, context);
        };
        if (n < 9) {
            for (TSIndex k = 1; k < n; ++k)
                if (suffix(k)) return true;
        } else {
            const TSIndex length = lastEnd - start;
            // Long runs get a limited set of suffixes, and only when short enough with parts of at
            // least 3 units on average, by whole-number division. Ten parts over 35 units pass (35
            // / 10 = 3); over 29 units they give 2 and only the whole run is emitted.
            if (length < 64 && length / n >= 3) {
                for (TSIndex k = 1; k <= 5; ++k)
                    if (suffix(k)) return true;
                // As n is at least 9 here, this starts at 6 or later and never repeats one of the
                // first five: 9 parts give suffixes 1 to 5 and 6 to 8, 12 parts give 1 to 5 and 9
                // to 11.
                for (TSIndex k = n - 3; k < n; ++k)
                    if (suffix(k)) return true;
            }
        }
        i = j;
    }
    return false;
}

// The whole string is reported before any of its tokens. A short string is replayed from known
// tokens or tokenized into the memo; a long one, or one under metadata, goes straight through. An
// empty string gives a single null token of length 0 when emitEmpty is set, else nothing.
void CITokenizerGetTokens(CITokenizer *tokenizer, TSStringRef string, bool emitEmpty,
                          CIStringCallback whole, CITokenCallback callback, void *context) {
    const TSIndex length = TSStringGetLength(string);
    if (length <= 0) {
        if (emitEmpty) {
            if (whole) whole(nullptr, 0, context);
            callback(nullptr, 0, kCITokenWord, context);
        }
        return;
    }
    // The units may live in holder, so it has to outlast every use of chars.
    std::u16string holder;
    const UniChar *chars = CIStringUnits(string, length, holder);
    if (whole) whole(chars, length, context);
    if (keeps_tokens(tokenizer, length)) {
        const uint32_t hash = units_hash(chars, length);
        if (const CIStringTokens *e = known_tokens(tokenizer, chars, length, hash))
            replay(*e, callback, context);
        else
            (void)tokenize_kept(tokenizer, string, chars, length, hash, callback, context);
        return;
    }
    Scratch scratch;
    const Pass pass{
        tokenizer->text, tokenizer->normalized, tokenizer->optionWord, callback, context, &scratch};
    (void)tokenize(pass, string, chars, TSRangeMake(0, length));
}

// Tokenizes a string now so that another tokenizer can replay the result later. True means the set
// holds the string's tokens, whether added by this call or already there.
bool CITokenizerTakeAhead(CITokenizer *tokenizer, TSStringRef string, CITokensAhead *ahead) {
    const TSIndex length = TSStringGetLength(string);
    // This call also makes the memo that is read without a null test further down.
    if (length <= 0 || !keeps_tokens(tokenizer, length)) return false;
    // One option word covers the whole set. An empty set accepts any and takes this tokenizer's
    // when its first string goes in.
    if (!ahead->strings.empty() && ahead->optionWord != tokenizer->optionWord) return false;
    std::u16string holder;
    const UniChar *chars = CIStringUnits(string, length, holder);
    const uint32_t hash = units_hash(chars, length);
    for (const CIStringTokens &e : ahead->strings)
        if (same_string(e, chars, length, hash)) return true;
    // A string this tokenizer kept is met often: the inverting tokenizer is likely to keep it too.
    const CITokenMemo::Entry &kept = tokenizer->memo->entries[hash % CITokenMemo::kSlots];
    if (kept.used && same_string(kept, chars, length, hash)) return false;
    // With no callback the tokens are only recorded. The entry also stays in this tokenizer's
    // memo, so the copy below is independent of later refills of the slot.
    const CIStringTokens *e =
        tokenize_kept(tokenizer, string, chars, length, hash, nullptr, nullptr);
    if (!e) return false;
    try {
        ahead->strings.push_back(*e);
    } catch (const std::bad_alloc &) {
        return false;
    }
    ahead->optionWord = tokenizer->optionWord;
    return true;
}

// Only the pointer is kept, so the set must stay alive and unchanged while tokens are being
// fetched, until CITokenizerReset or another offer replaces it.
void CITokenizerOffer(CITokenizer *tokenizer, const CITokensAhead *ahead) {
    tokenizer->offered = ahead;
}

// The callback sees the join's own buffer, which the next token overwrites, so the text is good
// only during the call. Flushing an empty join calls nothing.
void CIQueryJoinFlush(CIQueryJoin *join) {
    if (join->length) join->callback(join->buffer, join->length, join->context);
    join->length = 0;
}

void CIQueryJoinToken(CIQueryJoin *join, const UniChar *chars, TSIndex length, int kind) {
    // Derived tokens are ignored, so a compound in a query contributes its whole words but not
    // their suffixes.
    if (kind != kCITokenWord || length <= 0 || length > CI_TOKENIZER_MAX_UNICHARS) return;
    const TSIndex n = join->length;
    const bool fits = n + length <= CI_TOKENIZER_MAX_UNICHARS;
    // A token is glued on when it starts with a star or when the buffered text ends in a star not
    // preceded by a backslash. After ab, a star gives ab*, and cd then gives ab*cd; after ab, a
    // plain cd first flushes ab.
    const bool joins = chars[0] == '*' || (n && join->buffer[n - 1] == '*' &&
                                           !(n >= 2 && join->buffer[n - 2] == '\\'));
    if (!fits || !joins) CIQueryJoinFlush(join);
    // Must use join->length and not n, because the flush may just have set it to 0. A token that
    // did not fit starts a new buffer and always fits there.
    memcpy(join->buffer + join->length, chars, size_t(length) * sizeof(UniChar));
    join->length += length;
}

// Splits at white space and flushes after each run, so "ab* cd" gives ab* and cd and never joins
// across the space. An empty string is reported once as a null token, while one of only white
// space reports nothing. The memo is not used here.
void CITokenizerGetQueryTokens(CITokenizer *tokenizer, TSStringRef string,
                               CIQueryTokenCallback callback, void *context) {
    const TSIndex length = TSStringGetLength(string);
    if (length <= 0) {
        callback(nullptr, 0, context);
        return;
    }
    std::u16string holder;
    const UniChar *chars = CIStringUnits(string, length, holder);
    TSCharacterSetRef space = TSCharacterSetGetPredefined(kTSCharacterSetWhitespaceAndNewline);
    CIQueryJoin join;
    join.callback = callback;
    join.context = context;
    Scratch scratch;
    const Pass pass{
        tokenizer->text, tokenizer->normalized, tokenizer->optionWord, query_token, &join,
        &scratch};
    TSIndex i = 0;
    while (i < length) {
        while (i < length && TSCharacterSetIsCharacterMember(space, chars[i])) ++i;
        const TSIndex start = i;
        while (i < length && !TSCharacterSetIsCharacterMember(space, chars[i])) ++i;
        if (i > start) {
            query_run(pass, string, chars, start, i, &join);
            CIQueryJoinFlush(&join);
        }
    }
}

// Returns the string's own storage when it is directly reachable, else a copy placed in holder.
// The pointer is valid only while the string is unchanged and holder is alive and untouched.
const UniChar *CIStringUnits(TSStringRef string, TSIndex length, std::u16string &holder) {
    if (const UniChar *p = TSStringGetCharactersPtr(string)) return p;
    holder.resize(static_cast<size_t>(length) + 1);
    TSStringGetCharacters(string, TSRangeMake(0, length),
                          reinterpret_cast<UniChar *>(holder.data()));
    return reinterpret_cast<const UniChar *>(holder.data());
}

// Returns buffer itself when it can hold the worst case, else a malloc'd block. The caller
// compares the result with buffer to know whether it must free it. Null, a non-string object,
// failed allocation and failed encoding all give null.
uint8_t *createUTF8StringDecomposed(TSTypeRef string, uint8_t *buffer, size_t bufferSize) {
    if (!string || TSGetTypeID(string) != TSStringGetTypeID()) return nullptr;
    auto str = static_cast<TSStringRef>(string);
    const TSIndex length = TSStringGetLength(str);
    // Worst-case UTF-8 size plus the terminating zero. The choice of buffer rests on this bound
    // and not on the real length, so a short string may still be allocated.
    const size_t need =
        size_t(TSStringGetMaximumSizeForEncoding(length, kTSStringEncodingUTF8)) + 1;
    uint8_t *out = bufferSize >= need ? buffer : static_cast<uint8_t *>(malloc(need));
    if (!out) return nullptr;
    std::u16string holder;
    const UniChar *chars = length ? CIStringUnits(str, length, holder) : nullptr;
    size_t written = 0;
    // The input length is given in bytes, two for each unit, and need caps what may be written to
    // out.
    const int err =
        utf8_encodestr(chars, size_t(length) * 2, out, &written, need, '/', UTF_DECOMPOSED);
    if (err) {
        if (out != buffer) free(out);
        return nullptr;
    }
    return out;
}
