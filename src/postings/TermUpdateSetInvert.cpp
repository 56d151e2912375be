// Inversion of a document into terms. The byte form of every term is fixed here, and queries
// build the same bytes: text words T (with positions), derived tokens and suffixes T 01 02, prefix
// terms c1 01 and c12 01; property words 01 F T, their any-field copies T 01 01, prefix terms with
// 01 04 (field 3 also 01 05), value-list forms with 01 03 / 03 appended; numbers 02 F V (04 F V in
// value lists) and dates 03 F V with their any-field copies 02|04|03 01 V. F is the field id as
// base-128, V a sortable value string. Runs under the positions lock and the set's write lock.
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/streams/VInt.h"
#include "common/unicode/UnicodeConv.h"
#include "common/unicode/n2s.h"
#include "postings/TermUpdateSet.h"

namespace {

// Key bits of a fields dictionary.
constexpr uint32_t kFieldMask = 0x0FFFFFFF;
// The flags sit above the 28 bits of the field id, so one 32-bit key carries both: 0x80000009 is
// field 9 without any-field copies.
constexpr uint32_t kKeyWholeString = 1u << 28;
constexpr uint32_t kKeyNoMessageCopy = 1u << 29;
// Honoured for numbers, booleans and dates; string values record their field terms whatever this
// bit says. In arrays it also switches off the message test of kKeyNoMessageCopy.
constexpr uint32_t kKeyNoFieldTerm = 1u << 30;
constexpr uint32_t kKeyNoAnyField = 1u << 31;

constexpr uint32_t kWholeStringField = 9;
constexpr uint32_t kPrefixField = 3;
constexpr size_t kTokenRoom = 1028;        // a token's UTF-8 and its 0
constexpr size_t kWholeStringRoom = 1024;  // a whole-string term with its prefix
// The 16 spare bytes hold what is put around a token. The longest case is property_string: 01 02,
// up to five field bytes and the suffix 01 03, nine bytes in all.
constexpr size_t kTermBuffer = kTokenRoom + 16;

// Divides a term's text from its suffix and opens property terms, so prefixes() must not take this
// byte for a character of the text.
constexpr uint8_t kSep = 0x01;

enum PostingKind : uint32_t { kNew = 0, kAdded = 1, kRemoved = 2 };

// Any-field terms of one changed document, each kept once, in the order met.
struct WildCardContext {
    // The index is not the PostingKind: kAdded (1) goes to [0], while kRemoved (2) goes to [1].
    std::vector<std::string> terms[2];  // [0] added, [1] removed
    std::unordered_set<std::string> seen[2];
    void add(uint32_t type, const uint8_t *bytes, size_t n) {
        const int i = type == kAdded ? 0 : 1;
        std::string s(reinterpret_cast<const char *>(bytes), n);
        // The set takes a copy, so s is still whole when it is moved into the list. The list keeps
        // the order of first meeting, which the set alone would lose.
        if (seen[i].insert(s).second) terms[i].push_back(std::move(s));
    }
};

// Term bytes under construction, in a fixed buffer.
struct Term {
    // put() does not check the room. Callers bound the text with kTokenRoom or kWholeStringRoom
    // first, and the remaining bytes cover prefix and suffix.
    uint8_t bytes[kTermBuffer];
    size_t n = 0;
    Term &put(uint8_t b) {
        bytes[n++] = b;
        return *this;
    }
    Term &put(const uint8_t *p, size_t len) {
        memcpy(bytes + n, p, len);
        n += len;
        return *this;
    }
};

// A 32-bit id needs at most five groups of seven bits. bytes has no initializer of its own, so
// what writeVInt64 stores there while n is being initialised stays.
struct FieldId {
    uint8_t bytes[5];
    size_t n;
    explicit FieldId(uint32_t field) : n(writeVInt64(bytes, 0, field)) {}
};

// State shared by the calls that invert one document. While wc is set, any-field terms are
// gathered there instead of being pushed; type can change between passes over the same document,
// as the update does for removed and added fields.
struct Inversion {
    TermUpdateSet *set;
    CITokenizer *tokenizer;
    WildCardContext *wc;
    uint64_t docId;
    uint64_t oldDocId;
    uint32_t type;
    // Later refusals do not overwrite it, and inversion goes on after one, so a document with a
    // refused term still gets its other terms.
    int err = 0;  // first refusal

    bool prefixTerms() const { return set->flags & kTermUpdateSetPrefixTerms; }
    // Hashes the term's bytes with seed 0. Derived content tokens use record_hashed instead,
    // because they carry the hash of their UTF-16 units.
    bool record(const uint8_t *term, size_t n, bool fillCache = true) {
        return record_hashed(strHash(n, term, 0), term, n, fillCache);
    }
    // A false result and a refusal are separate answers: err is set by the refusal alone, while
    // callers use the result to decide whether prefix terms follow.
    bool record_hashed(uint32_t hash, const uint8_t *term, size_t n, bool fillCache = true) {
        bool refused = false;
        const bool r = pushPropertyTermWithHash(set, hash, uint32_t(n), term, docId, oldDocId, type,
                                                fillCache, &refused);
        if (refused && !err) err = ki::kErrTooBig;
        return r;
    }
};

// UTF-8 (decomposed, '/' kept) of UTF-16 units into out of capacity bytes (its 0 included); the
// length, or -1 when it does not fit.
long to_utf8(const UniChar *chars, TSIndex length, uint8_t *out, size_t capacity) {
    // An empty string gives 0, not -1, so callers can tell it from one that does not fit; out is
    // left untouched.
    if (length == 0) return 0;
    size_t written = 0;
    // The encoder takes its input size in bytes, hence two per unit.
    if (utf8_encodestr(chars, size_t(length) * 2, out, &written, capacity, '/', UTF_DECOMPOSED))
        return -1;
    return long(written);
}

// UTF-8 length from a lead byte.
size_t utf8_length(uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    // A continuation or invalid byte counts as one byte, so a scan still moves forward.
    return 1;
}

// The shift leaves the lead byte's payload bits: for n = 3 the mask is 0x0F. E3 82 99 gives 3,
// then 0xC2, then 0x3099. The caller must have checked that n bytes are there.
uint32_t utf8_code_point(const uint8_t *p, size_t n) {
    if (n == 1) return p[0];
    uint32_t c = p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// Decomposed text holds accents as code points of their own. unicode_combinable takes 16 bits, so
// the variation selectors above U+FFFF need their own range, and the cast is reached only below
// 0x10000.
bool is_combining_mark(uint32_t c) {
    return (c >= 0x3099 && c <= 0x309C) || (c >= 0xE0100 && c <= 0xE01EF) ||
           (c < 0x10000 && unicode_combinable(uint16_t(c)));
}

// End of the character at `at` and one combining mark right after it; 0 when it runs past n.
size_t char_and_mark(const uint8_t *t, size_t n, size_t at) {
    // Needs at < n. For 65 CC 81 61 from 0 the character ends at 1 and the mark U+0301 moves the
    // end to 3. A second mark would be left over to begin the next character.
    size_t end = at + utf8_length(t[at]);
    if (end > n) return 0;
    if (end < n) {
        const size_t m = utf8_length(t[end]);
        // A mark cut off by the end of the text is left out, and the character before it still
        // counts.
        if (end + m <= n && is_combining_mark(utf8_code_point(t + end, m))) end += m;
    }
    return end;
}

// Prefix lengths of T: c1, and c12 (0 when only c1 is made).
bool prefixes(const uint8_t *t, size_t n, size_t *c1, size_t *c12) {
    // For 65 CC 81 74 65 CC 81, c1 is 3 bytes (the letter with its accent) and c12 is 4. For a
    // single letter c1 is 1 and c12 stays 0. The outputs may be unset when this returns false.
    if (n == 0) return false;
    *c1 = char_and_mark(t, n, 0);
    if (*c1 == 0) return false;
    *c12 = 0;
    // A 0 or separator byte after c1 ends the text part, so no second character is taken across
    // it.
    if (*c1 < n && t[*c1] != 0x00 && t[*c1] != kSep) *c12 = char_and_mark(t, n, *c1);
    return true;
}

void push_prefix_terms(Inversion &inv, const uint8_t *t, size_t n, const uint8_t *suffix,
                       size_t suffixLen) {
    size_t c1, c12;
    if (!prefixes(t, n, &c1, &c12)) return;
    // Changed documents gather both prefixes without testing any result, since the context drops
    // repeats and the terms are pushed after all fields have been read.
    if (inv.wc) {
        Term a;
        a.put(t, c1).put(suffix, suffixLen);
        inv.wc->add(inv.type, a.bytes, a.n);
        if (c12) {
            Term b;
            b.put(t, c12).put(suffix, suffixLen);
            inv.wc->add(inv.type, b.bytes, b.n);
        }
        return;
    }
    // The longer prefix goes first because it can save the shorter one. In a new document,
    // whichever call records a c12 goes on to its c1, so a repeat of that c12 has nothing more to
    // bring. Other kinds try c1 regardless.
    if (c12) {
        Term b;
        b.put(t, c12).put(suffix, suffixLen);
        if (!inv.record(b.bytes, b.n, false) && inv.type == kNew) return;
    }
    Term a;
    a.put(t, c1).put(suffix, suffixLen);
    (void)inv.record(a.bytes, a.n, false);
}

// Content prefixes end in a bare 01, while those of properties carry 01 04 or 01 05, so the two do
// not meet in one term.
const uint8_t kContentPrefixSuffix[] = {kSep};

// ---- Text content ----

struct Content {
    // State of one text. position is raised before use, so the first word stands at 1, and derived
    // tokens leave it alone. newTerms counts toward kMaxNewTermsPerText.
    Inversion *inv;
    uint32_t position = 0;
    uint32_t newTerms = 0;
};

bool same_units(const UniChar *a, const UniChar *b, TSIndex n) {
    return memcmp(a, b, size_t(n) * sizeof(UniChar)) == 0;
}

// The kind seeds the hash, so equal units of different kinds start from different seeds. Prepared
// and recorded tokens carry this same value, which lets them find the same cache slots as live
// ones.
uint32_t token_hash(const UniChar *chars, TSIndex length, int kind) {
    return strHash(size_t(length) * 2, chars, uint32_t(kind) * 2);
}

// One content token whose hash h is token_hash's; 1 to stop the text.
int content_token_hashed(const UniChar *chars, TSIndex length, int kind, uint32_t h, Content *c) {
    Inversion &inv = *c->inv;
    TermUpdateSet *set = inv.set;
    TokenCache *tc = set->tokenCache;
    // Derived tokens and long words bypass the token cache and leave slot null, which also skips
    // the replacement step at the end.
    const bool cacheable = kind == kCITokenWord && length <= TSIndex(kTokenCacheUnits);
    TokenCacheSlot *slot = nullptr;
    if (cacheable) {
        // The counter is the cache's clock: it advances once per cacheable word, and a slot's
        // stamp is its value at the last hit, lowered by conflicts. Stamp 0 means an empty slot.
        ++tc->counter;
        const uint32_t s = h & (kTokenCacheSlots - 1);
        slot = &tc->slots[s];
        // The hash picks the slot, but length and units are compared too, so two words with equal
        // hashes cannot be taken for each other.
        if (tc->hashes[s] == h && slot->stamp && slot->length == length &&
            same_units(slot->chars, chars, length)) {
            slot->stamp = tc->counter;
            // A hit skips conversion and lookup. It does not count toward newTerms and cannot stop
            // the text, so where a long text ends depends on what the cache holds.
            ++c->position;
            const int first = pushContentTermData(&set->positions, &set->postings,
                                                  TermUpdateOf(slot->entry), uint32_t(inv.docId),
                                                  uint32_t(inv.oldDocId), c->position, false);
            if (first && inv.prefixTerms()) {
                uint8_t t[kTermBuffer];
                const uint16_t n = slot->entry->termLen;
                const uint8_t *stored = TermTrieDataTerm(slot->entry);
                // The entry's stored bytes are mapped through tcmr to get the text form that the
                // miss path hands to push_prefix_terms; cutting prefixes from the stored bytes
                // would give other terms.
                for (uint16_t i = 0; i < n; ++i) t[i] = tcmr[stored[i]];
                push_prefix_terms(inv, t, n, kContentPrefixSuffix, 1);
            }
            return 0;
        }
    }
    Term t;
    const long n = to_utf8(chars, length, t.bytes, kTokenRoom);
    // Empty and oversized tokens are dropped before position is raised, so they leave no gap
    // between the words around them.
    if (n <= 0) return 0;
    t.n = size_t(n);
    // Derived tokens become T 01 02 without a position. Their prefixes are cut from T alone,
    // before the suffix, and are tried only when the term was recorded.
    if (kind != kCITokenWord) {
        Term d;
        d.put(t.bytes, t.n).put(kSep).put(0x02);
        if (inv.record_hashed(h, d.bytes, d.n) && inv.prefixTerms())
            push_prefix_terms(inv, t.bytes, t.n, kContentPrefixSuffix, 1);
        return 0;
    }
    ++c->position;
    // Through the term cache keyed by the UTF-16 hash, else the trie.
    uint8_t created = 0;
    TermTrieData *entry = TermUpdateSetResolve(set, h, uint32_t(t.n), t.bytes, true, &created);
    // A refused word keeps the position it was given, so the distances between its neighbours stay
    // true, and the text goes on.
    if (!entry) {
        if (!inv.err) inv.err = ki::kErrTooBig;
        return 0;
    }
    const int first =
        pushContentTermData(&set->positions, &set->postings, TermUpdateOf(entry),
                            uint32_t(inv.docId), uint32_t(inv.oldDocId), c->position, created != 0);
    if (first) {
        if (inv.prefixTerms()) push_prefix_terms(inv, t.bytes, t.n, kContentPrefixSuffix, 1);
        ++c->newTerms;
    }
    // A miss does not evict at once. A recent occupant stays but ages by three quarters of its age
    // plus one: stamp 1000 at counter 1100 has age 100 and drops by 76 to 924. A conflict at 1101
    // then sees age 177 and lowers it to 791, so repeated conflicts soon push it past 1024.
    if (slot) {
        const uint32_t s = slot->stamp, age = tc->counter - s;
        bool keep = false;
        if (s && age <= 1024) {
            const uint32_t d = age * 3 / 4 + 1;
            // Keeps the lowered stamp above 0, which would mark the slot empty, and keeps the
            // subtraction from wrapping.
            if (s > d) {
                slot->stamp = s - d;
                keep = true;
            }
        }
        if (!keep) {
            memcpy(slot->chars, chars, size_t(length) * sizeof(UniChar));
            slot->length = uint8_t(length);
            slot->entry = entry;
            slot->stamp = tc->counter;
            // The hash lives in an array of its own and must change together with the slot, or the
            // next lookup would compare against the old occupant.
            tc->hashes[h & (kTokenCacheSlots - 1)] = h;
        }
    }
    // Tested after the push, so the word that crosses the limit is still recorded. Words already
    // met in this document do not stop the text.
    return first && c->newTerms > kMaxNewTermsPerText ? 1 : 0;
}

// Tokenizer callback for live text. Replayed tokens call content_token_hashed directly with the
// hash they recorded.
int content_token(const UniChar *chars, TSIndex length, int kind, void *context) {
    return content_token_hashed(chars, length, kind, token_hash(chars, length, kind),
                                static_cast<Content *>(context));
}

// Borrowed, not owned. Being per thread, an announcement reaches just the inversions run on the
// thread that made it.
thread_local const TermUpdateSetPretokenized *tCurrentPretokenized = nullptr;

// The announced tokens when they were taken from string as this inversion would take them.
const TermUpdateSetPretokenized *pretokenized_for(const Inversion &inv, TSStringRef string,
                                                  TSDictionaryRef metadata) {
    const TermUpdateSetPretokenized *p = tCurrentPretokenized;
    // The string is matched by identity, not by content, so the caller must invert the very object
    // it prepared. Other tokenizer options could cut the text differently, hence the option word
    // must agree as well.
    if (!p || p->string != string || p->optionWord != inv.tokenizer->optionWord) return nullptr;
    // Metadata matters only when the tokenizer reads it; with that switched off, tokens taken
    // under other metadata still serve.
    const bool metadataRead = CITokenizerMetadataEnabled();
    return !metadataRead || p->metadata == metadata ? p : nullptr;
}

struct Recorder {
    TermUpdateSetPretokenized *out;
    bool failed = false;
};

// Keeps tokens raw for replay, with their hash, so that the set can decide where the text stops.
int record_token(const UniChar *chars, TSIndex length, int kind, void *context) {
    auto *r = static_cast<Recorder *>(context);
    // Token lengths are stored in 16 bits. A longer token fails the whole recording, and the text
    // is then tokenized at inversion instead.
    if (length > TSIndex(UINT16_MAX)) {
        r->failed = true;
        return 1;
    }
    try {
        TermUpdateSetPretokenized &p = *r->out;
        // The start offset is read before the units are appended. An offset stays right when the
        // vector moves, which a pointer would not.
        p.tokens.push_back({uint32_t(p.units.size()), uint16_t(length), uint8_t(kind),
                            token_hash(chars, length, kind)});
        p.units.insert(p.units.end(), chars, chars + length);
    } catch (const std::bad_alloc &) {
        r->failed = true;
        return 1;
    }
    return 0;
}

// ---- Texts prepared ahead ----

using Prepared = TermUpdateSetPretokenized;

// Builds a Prepared from the tokenizer's tokens: distinct terms found through an open-addressed
// table over their bytes, each word's positions gathered, then packed into blobs.
struct Preparer {
    // The terms and their bytes live in *out, which outlives this object; everything else here is
    // working space for one text.
    Prepared *out = nullptr;
    // Open-addressed over the bytes' hash: the hash above, 1 + (index | kDerived for slots)
    // below; 0 empty.
    std::vector<uint64_t> table;
    uint32_t filled = 0;
    // Element i is the word at position i + 1, repeats included; pack_positions turns this list
    // into one blob per word.
    std::vector<uint32_t> wordOf;  // per word position: the word
    bool failed = false;
    bool tooMany = false;

    const uint8_t *bytes_of(const Prepared::Term &t) const { return out->bytes.data() + t.at; }
    // The reference points into a vector, so it is good only until the next term is added.
    Prepared::Term &term(uint32_t ref) {
        return ref & Prepared::kDerived ? out->slots[ref & ~Prepared::kDerived] : out->words[ref];
    }
    void grow() {
        // Sizes start at 1024 and double, staying powers of two as the mask requires. Entries move
        // by the hash kept in their upper half, without reading any term bytes.
        std::vector<uint64_t> old(table.size() ? table.size() * 2 : 1024, 0);
        old.swap(table);
        const size_t mask = table.size() - 1;
        for (uint64_t e : old) {
            if (!e) continue;
            size_t i = (e >> 32) & mask;
            while (table[i]) i = (i + 1) & mask;
            table[i] = e;
        }
    }
    // The term of bytes (a slot when slot), added when new with cache hash *hash, or without
    // one the hash of its bytes.
    uint32_t find_or_add(const uint8_t *t, size_t n, bool slot, const uint32_t *hash,
                         bool *isNew) {
        // The table stays at most half full: at 1024 places, adding the 513th term doubles it.
        // Probing relies on this, since it ends at an empty place. Growth has to come before the
        // mask is taken.
        if (size_t(filled + 1) * 2 > table.size()) grow();
        // The lookup uses the hash of the bytes even when the term will carry a token hash, so
        // tokens with different units but the same decomposed UTF-8 end up as one term.
        const uint32_t h = strHash(n, t, 0);
        const size_t mask = table.size() - 1;
        size_t i = h & mask;
        for (; table[i]; i = (i + 1) & mask) {
            if (uint32_t(table[i] >> 32) != h) continue;
            const uint32_t ref = uint32_t(table[i]) - 1;
            const Prepared::Term &e = term(ref);
            if (e.length == n && memcmp(bytes_of(e), t, n) == 0) {
                *isNew = false;
                return ref;
            }
        }
        *isNew = true;
        std::vector<Prepared::Term> &list = slot ? out->slots : out->words;
        const uint32_t ref = uint32_t(list.size()) | (slot ? Prepared::kDerived : 0);
        list.push_back({uint32_t(out->bytes.size()), uint16_t(n), hash ? *hash : h, 0, 0, 0, 0, 0});
        out->bytes.insert(out->bytes.end(), t, t + n);
        // The added 1 keeps the first word, whose ref is 0, from looking like an empty place.
        table[i] = uint64_t(h) << 32 | (ref + 1);
        ++filled;
        return ref;
    }
    // Tokens met before in this text, by their units and kind: the term each made, so that a
    // repeated token is neither converted nor looked up by its bytes again. Open-addressed over
    // the tokens' cache hashes; ref 0 marks an empty slot.
    struct Seen {
        uint32_t hash = 0;
        uint32_t unit = 0;  // first unit in seenUnits
        uint16_t length = 0;
        uint8_t kind = 0;
        uint32_t ref = 0;  // 1 + the term
    };
    // A power of two in size and at most half full, like the table above, so known() meets an
    // empty place on a miss.
    std::vector<Seen> seen;
    std::vector<UniChar> seenUnits;
    uint32_t seenCount = 0;

    const Seen *known(const UniChar *chars, TSIndex length, int kind, uint32_t hash) const {
        if (seen.empty()) return nullptr;
        const size_t mask = seen.size() - 1;
        for (size_t i = hash & mask; seen[i].ref; i = (i + 1) & mask) {
            const Seen &e = seen[i];
            // The kind is compared too, because the same units can come both as a word and as a
            // derived token, which are different terms.
            if (e.hash == hash && e.length == length && e.kind == kind &&
                memcmp(seenUnits.data() + e.unit, chars, size_t(length) * sizeof(UniChar)) == 0)
                return &e;
        }
        return nullptr;
    }
    // Called after known() has missed, so it adds without looking for a duplicate. A token too
    // long for the 16-bit length is left out, at no cost but another conversion.
    void remember(const UniChar *chars, TSIndex length, int kind, uint32_t hash, uint32_t ref) {
        if (length > TSIndex(UINT16_MAX)) return;
        if (size_t(seenCount + 1) * 2 > seen.size()) {
            std::vector<Seen> old(seen.size() ? seen.size() * 2 : 1024);
            old.swap(seen);
            const size_t mask = seen.size() - 1;
            for (const Seen &e : old) {
                if (!e.ref) continue;
                size_t i = e.hash & mask;
                while (seen[i].ref) i = (i + 1) & mask;
                seen[i] = e;
            }
        }
        const size_t mask = seen.size() - 1;
        size_t i = hash & mask;
        while (seen[i].ref) i = (i + 1) & mask;
        seen[i] = Seen{hash, uint32_t(seenUnits.size()), uint16_t(length), uint8_t(kind), ref + 1};
        seenUnits.insert(seenUnits.end(), chars, chars + length);
        ++seenCount;
    }
    // The prefix terms of T (c12 01 and c1 01) for the term ref.
    void add_prefixes(uint32_t ref, const uint8_t *t, size_t n) {
        // Links a term to its prefix slots by index + 1, with 0 for none: slot 3 is stored as 4.
        // The kDerived bit is dropped because prefixes are looked up among the slots anyway.
        size_t c1, c12;
        if (!prefixes(t, n, &c1, &c12)) return;
        bool isNew;
        uint32_t p12 = 0;
        if (c12) {
            Term b;
            b.put(t, c12).put(kContentPrefixSuffix, 1);
            p12 = 1 + (find_or_add(b.bytes, b.n, true, nullptr, &isNew) & ~Prepared::kDerived);
        }
        Term a;
        a.put(t, c1).put(kContentPrefixSuffix, 1);
        const uint32_t p1 = 1 + (find_or_add(a.bytes, a.n, true, nullptr, &isNew) & ~Prepared::kDerived);
        // Fetched after both additions, since adding prefixes can move the vector that holds the
        // term.
        Prepared::Term &e = term(ref);
        e.c12 = p12;
        e.c1 = p1;
    }
};

// The counterpart of content_token_hashed for work done without a set: same conversion, suffixes
// and skipped tokens, but terms go into the prepared lists. What depends on the set is left to
// invert_prepared.
int prepare_token(const UniChar *chars, TSIndex length, int kind, void *context) {
    auto *r = static_cast<Preparer *>(context);
    const uint32_t h = token_hash(chars, length, kind);
    try {
        // A repeated word adds just a position, as its blob will hold them all; a repeated derived
        // token is listed again.
        if (const Preparer::Seen *e = r->known(chars, length, kind, h)) {
            if (kind != kCITokenWord)
                r->out->items.push_back(e->ref - 1);
            else
                r->wordOf.push_back(e->ref - 1);
            return 0;
        }
        Term t;
        const long n = to_utf8(chars, length, t.bytes, kTokenRoom);
        if (n <= 0) return 0;
        t.n = size_t(n);
        bool isNew;
        if (kind != kCITokenWord) {
            // The suffix is appended in place, so the prefixes are cut from the length less those
            // two bytes.
            t.put(kSep).put(0x02);
            const uint32_t ref = r->find_or_add(t.bytes, t.n, true, &h, &isNew);
            if (isNew) r->add_prefixes(ref, t.bytes, t.n - 2);
            r->out->items.push_back(ref);
            r->remember(chars, length, kind, h, ref);
            return 0;
        }
        const uint32_t ref = r->find_or_add(t.bytes, t.n, false, &h, &isNew);
        if (isNew) {
            // Without the set it is unknown which words would count as new there, so the exact
            // stopping point cannot be found here. Preparation is given up and the tokens are
            // recorded for replay.
            if (r->out->words.size() > kMaxNewTermsPerText) {
                r->tooMany = true;
                return 1;
            }
            r->add_prefixes(ref, t.bytes, t.n);
            // A word enters items once, at its first meeting, which puts word indices there in
            // rising order; its later occurrences show in wordOf alone.
            r->out->items.push_back(ref);
        }
        r->wordOf.push_back(ref);
        r->remember(chars, length, kind, h, ref);
    } catch (const std::bad_alloc &) {
        r->failed = true;
        return 1;
    }
    return 0;
}

// Packs each word's positions (1, 2, ... in wordOf's order) into its blob.
void pack_positions(Preparer &r) {
    Prepared &p = *r.out;
    const size_t words = p.words.size();
    // A counting sort groups the positions by word in one pass. For wordOf 0, 1, 0 the starts
    // become 0, 2, 3 and the positions 1, 3, 2: word 0 at 1 and 3, word 1 at 2.
    std::vector<uint32_t> start(words + 1, 0);
    for (uint32_t w : r.wordOf) ++start[w + 1];
    for (size_t w = 0; w < words; ++w) start[w + 1] += start[w];
    std::vector<uint32_t> positions(r.wordOf.size());
    {
        // A copy of the starts serves as write cursors, because the originals are still needed to
        // delimit each word below.
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < r.wordOf.size(); ++i) positions[fill[r.wordOf[i]]++] = uint32_t(i + 1);
    }
    uint8_t buffer[kV2VInt32MaxBytes];
    for (size_t w = 0; w < words; ++w) {
        Prepared::Term &t = p.words[w];
        const uint32_t *first = positions.data() + start[w], *last = positions.data() + start[w + 1];
        t.count = uint32_t(last - first);
        t.blob = uint32_t(p.bytes.size());
        // Relies on every word having a position: prepare_token appends to wordOf right after
        // adding a word, and a preparation that stops in between is not packed.
        uint32_t previous = last[-1];
        p.bytes.insert(p.bytes.end(), buffer, buffer + v2_writeVInt32(buffer, 0, previous));
        // The blob runs from newest to oldest: the last position, then the gaps back to the first.
        // Positions 1 and 3 give 3, 2 and the closing 0. Positions differ, so each gap is at least
        // 1 and 0 can mark the end.
        for (const uint32_t *q = last - 1; q-- != first;) {
            p.bytes.insert(p.bytes.end(), buffer, buffer + v2_writeVInt32(buffer, 0, previous - *q));
            previous = *q;
        }
        p.bytes.push_back(0);
        t.blobLength = uint32_t(p.bytes.size() - t.blob);
    }
}

// Room above which a text's work arrays are given back after it.
constexpr size_t kScratchKeep = 1u << 14;

// A prepared text into the set: each distinct term once, in the order the tokenizer met it, with
// what the tokenizer's path would record for it.
void invert_prepared(Inversion &inv, const Prepared &p) {
    TermUpdateSet *set = inv.set;
    const uint8_t *bytes = p.bytes.data();
    // The work arrays belong to the set and keep their room from one text to the next; the set's
    // write lock covers their use.
    TermUpdateSetScratch &scratch = set->scratch;
    std::vector<TermTrieData *> &entries = scratch.entries;
    std::vector<uint8_t> &refused = scratch.refused;
    entries.assign(p.slots.size(), nullptr);
    refused.assign(p.slots.size(), 0);
    // Resolves a slot on first need and keeps the entry, so a prefix shared by many words is
    // looked up once. created can be true just on the call that resolved it. A refused slot is not
    // tried again.
    auto push_slot = [&](uint32_t s, bool fillCache) {
        const Prepared::Term &t = p.slots[s];
        if (refused[s]) {
            if (!inv.err) inv.err = ki::kErrTooBig;
            return false;
        }
        uint8_t created = 0;
        if (!entries[s]) {
            entries[s] = TermUpdateSetResolve(set, t.hash, t.length, bytes + t.at, fillCache,
                                              &created);
            if (!entries[s]) {
                refused[s] = 1;
                if (!inv.err) inv.err = ki::kErrTooBig;
                return false;
            }
        }
        // The kind is fixed because invert_value turns away the text of changed documents before
        // it gets here.
        return pushTermData(set, TermUpdateOf(entries[s]), inv.docId, inv.oldDocId, created != 0,
                            kNew);
    };
    const bool prefixTerms = inv.prefixTerms();
    auto push_prefixes = [&](const Prepared::Term &t) {
        // The same order and early end as push_prefix_terms for a new document; a zero c1 means
        // the term has no prefixes.
        if (!prefixTerms || !t.c1) return;
        if (t.c12 && !push_slot(t.c12 - 1, false)) return;
        (void)push_slot(t.c1 - 1, false);
    };
    // The words' entries first, so that their position nodes and newest blobs can be fetched
    // ahead of the pushes, which keep the tokenizer's order.
    const size_t words = p.words.size();
    std::vector<TermTrieData *> &wordEntries = scratch.wordEntries;
    std::vector<uint8_t> &wordCreated = scratch.wordCreated;
    std::vector<uint32_t> &order = scratch.order;
    std::vector<uint32_t> &nodes = scratch.nodes;
    wordEntries.assign(words, nullptr);
    wordCreated.assign(words, 0);
    order.clear();
    nodes.clear();
    order.reserve(words);
    nodes.reserve(words);
    // The words stand in items in the order of their indices. The cache slots of the next words,
    // then the entries those slots hold, are asked for ahead: a hit compares that entry's bytes,
    // a miss weighs its posting.
    constexpr uint32_t kSlotAhead = 8, kCachedAhead = 4;
    TermUpdateSetBlock *block = set->block;
    for (uint32_t item = 0; item < words; ++item) {
        // The two distances form a chain: eight words ahead the slot is asked for, four ahead it
        // is read and what it points to is asked for. Prefetching changes no result.
        if (item + kSlotAhead < words) {
            const uint32_t h = p.words[item + kSlotAhead].hash;
            ci_prefetch(TermCacheSlotOf(block, h));
            ci_prefetch(TermRecentSlotOf(set->recent, h));
        }
        if (item + kCachedAhead < words) {
            const Prepared::Term &ahead = p.words[item + kCachedAhead];
            const TermCacheSlot *s = TermCacheSlotOf(block, ahead.hash);
            if (s->tag & 0x80000000) ci_prefetch(s->entry);
            // A tag is the low 31 bits of the hash with the top bit marking use, so one comparison
            // tests both.
            if (s->tag != ((ahead.hash & 0x7FFFFFFF) | 0x80000000)) {
                // Not in the term cache: the wider table's entry, or else the trie's path.
                const TermRecentSlot r = *TermRecentSlotOf(set->recent, ahead.hash);
                if (TermTrieData *e = TermRecentEntry(r, ahead.hash))
                    ci_prefetch(e);
                else
                    TermTriePrefetch(&block->trie, bytes + ahead.at, ahead.length);
            }
        }
        const Prepared::Term &w = p.words[item];
        TermTrieData *entry =
            TermUpdateSetResolve(set, w.hash, w.length, bytes + w.at, true, &wordCreated[item]);
        wordEntries[item] = entry;
        // Refused words stay out of order and nodes; the error is set when the push loop reaches
        // them.
        if (!entry) continue;
        order.push_back(item);
        // Read while the entry is at hand: only a hint for the pushes below.
        const TermUpdate &t = *TermUpdateOf(entry);
        nodes.push_back(termUpdateIsUpdate(t) ? 0 : t.rel.termId);
    }
    // Ahead of the pushes: the entries and position nodes of the next words, then their newest
    // blobs.
    constexpr size_t kNodeAhead = 8, kBlobAhead = 4;
    const PositionInfo *positions = &set->positions;
    // Asks for the first eight words before the loop starts; after that, each pushed word asks for
    // the one eight places on.
    for (size_t k = 0; k < kNodeAhead && k < order.size(); ++k) {
        ci_prefetch(wordEntries[order[k]]);
        CIPositionPrefetchNode(positions, nodes[k]);
    }
    size_t next = 0;  // the word of order to push next
    // Walks the terms in the tokenizer's order, words and derived tokens mixed, so they enter the
    // set in the sequence a live run would give.
    for (const uint32_t item : p.items) {
        if (item & Prepared::kDerived) {
            const uint32_t s = item & ~Prepared::kDerived;
            if (push_slot(s, true)) push_prefixes(p.slots[s]);
            continue;
        }
        TermTrieData *entry = wordEntries[item];
        if (!entry) {
            if (!inv.err) inv.err = ki::kErrTooBig;
            continue;
        }
        if (next + kNodeAhead < order.size()) {
            ci_prefetch(wordEntries[order[next + kNodeAhead]]);
            CIPositionPrefetchNode(positions, nodes[next + kNodeAhead]);
        }
        if (next + kBlobAhead < order.size())
            CIPositionPrefetchBlob(positions, nodes[next + kBlobAhead]);
        // Counts resolved words only, to stay in step with order, which has no refused ones.
        ++next;
        // Made by the resolve above, and not pushed to since by a derived term of the same bytes.
        TermUpdate *term = TermUpdateOf(entry);
        const bool created = wordCreated[item] && term->rel.link == 0 && term->rel.freq == 0;
        const Prepared::Term &w = p.words[item];
        // All of the word's positions go in with one call, as a ready blob and its count.
        if (pushContentTermDocument(&set->positions, &set->postings, term, uint32_t(inv.docId),
                                    uint32_t(inv.oldDocId), bytes + w.blob, w.blobLength, w.count,
                                    created))
            push_prefixes(w);
    }
    // Capacity is tested rather than size, since a past large text leaves its room behind.
    if (order.capacity() > kScratchKeep || entries.capacity() > kScratchKeep)
        scratch = TermUpdateSetScratch{};
}

// ---- Properties ----

struct Property {
    Inversion *inv;
    FieldId field;
    uint32_t fieldId;
    bool anyField;
    bool valueFlag;
};

int property_token(const UniChar *chars, TSIndex length, int, void *context) {
    auto *p = static_cast<Property *>(context);
    Inversion &inv = *p->inv;
    uint8_t t[kTokenRoom];
    const long n = to_utf8(chars, length, t, sizeof t);
    // Tokens that do not fit are dropped. Unlike in content, an empty token is let through.
    if (n < 0) return 0;
    Term term;
    term.put(kSep).put(p->field.bytes, p->field.n).put(t, size_t(n));
    if (p->valueFlag) term.put(kSep).put(0x03);
    (void)inv.record(term.bytes, term.n);
    // The any-field copy lets a query match without naming a field. A changed document gathers it,
    // so a word found in several fields is pushed once; a new document pushes it now and makes the
    // prefixes only if it was recorded.
    if (p->anyField) {
        Term any;
        any.put(t, size_t(n)).put(kSep).put(kSep);
        if (p->valueFlag) any.put(0x03);
        // The array holds the longer form and suffixLen selects: two bytes give c1 01 04, three
        // give c1 01 04 03 for value lists.
        const uint8_t suffix[] = {kSep, 0x04, 0x03};
        const size_t suffixLen = p->valueFlag ? 3 : 2;
        if (inv.wc) {
            inv.wc->add(inv.type, any.bytes, any.n);
            if (inv.prefixTerms()) push_prefix_terms(inv, t, size_t(n), suffix, suffixLen);
        } else if (inv.record(any.bytes, any.n) && inv.prefixTerms()) {
            push_prefix_terms(inv, t, size_t(n), suffix, suffixLen);
        }
    }
    // Field 3 gets a second set of prefix terms ending in 01 05, which lets a prefix search be
    // limited to that field.
    if (p->fieldId == kPrefixField && inv.prefixTerms() && !inv.wc) {
        const uint8_t suffix[] = {kSep, 0x05, 0x03};
        push_prefix_terms(inv, t, size_t(n), suffix, p->valueFlag ? 3 : 2);
    }
    return 0;
}

// Receives a property's string when the set keeps full properties. The form is 01 02 F and the
// text, where the 02 sets it apart from the token terms.
void property_string(const UniChar *chars, TSIndex length, void *context) {
    auto *p = static_cast<Property *>(context);
    Term term;
    term.put(kSep).put(0x02).put(p->field.bytes, p->field.n);
    // Encodes straight into the term behind its prefix. n is raised only on success, and an
    // oversized string yields no term.
    const long n = to_utf8(chars, length, term.bytes + term.n, kTokenRoom);
    if (n < 0) return;
    term.n += size_t(n);
    if (p->valueFlag) term.put(kSep).put(0x03);
    (void)p->inv->record(term.bytes, term.n);
}

// How one value is to be indexed, taken from the key's bits; valueFlag comes from the shape of the
// value instead, when it sits in a dictionary.
struct ValueFlags {
    bool anyField;
    bool noFieldTerm;
    bool wholeString;
    bool valueFlag;
};

void invert_value(Inversion &inv, uint32_t field, ValueFlags f, TSTypeRef value,
                  TSDictionaryRef metadata) {
    const TSTypeID type = TSGetTypeID(value);
    const bool isDate = type == TSDateGetTypeID();
    if (type == TSNumberGetTypeID() || type == TSBooleanGetTypeID() || isDate) {
        // Dates keep 03 even in value lists; numbers and booleans change from 02 to 04 there.
        const uint8_t tag = isDate ? 0x03 : f.valueFlag ? 0x04 : 0x02;
        char v[kFlattenedValueSize];
        const size_t vn = FlattenTSTypeToBuffer(value, v);
        const FieldId id(field);
        if (!f.noFieldTerm) {
            Term t;
            t.put(tag).put(id.bytes, id.n).put(reinterpret_cast<const uint8_t *>(v), vn);
            (void)inv.record(t.bytes, t.n);
        }
        if (f.anyField) {
            Term t;
            // The separator stands where the field id would be, giving one form shared by all
            // fields.
            t.put(tag).put(kSep).put(reinterpret_cast<const uint8_t *>(v), vn);
            if (inv.wc)
                inv.wc->add(inv.type, t.bytes, t.n);
            else
                (void)inv.record(t.bytes, t.n);
        }
        return;
    }
    if (type != TSStringGetTypeID()) return;
    auto string = static_cast<TSStringRef>(value);
    if (field == 0 && !f.wholeString) {
        if (inv.type != kNew) {
            // Text positions belong to new documents; a changed document's text comes back
            // under a new id.
            kiLogInfo(LOG_CI, "text content of a changed document not indexed");
            return;
        }
        TermUpdateSet *set = inv.set;
        // Set before any token is seen, so a text that yields no terms still counts as the last
        // content document.
        set->lastContentDocId = set->nonUpdateDocIDBase + inv.docId;
        Content content{&inv};
        if (const TermUpdateSetPretokenized *p = pretokenized_for(inv, string, metadata)) {
            // A packed text is inverted by term. One with too many words is replayed by token,
            // through the same function as live text, so it stops where a live run on this set
            // would.
            if (!p->replay) {
                invert_prepared(inv, *p);
                return;
            }
            for (const TermUpdateSetPretokenized::Token &t : p->tokens)
                if (content_token_hashed(p->units.data() + t.unit, t.length, t.kind, t.hash,
                                         &content))
                    break;
            return;
        }
        // The metadata is set for this call alone and cleared afterwards, so the tokenizer does
        // not keep a borrowed pointer or apply it to later strings.
        CITokenizerSetMetadata(inv.tokenizer, metadata);
        CITokenizerGetTokens(inv.tokenizer, string, false, nullptr, content_token, &content);
        CITokenizerSetMetadata(inv.tokenizer, nullptr);
        return;
    }
    const FieldId id(field);
    if (field == kWholeStringField || f.wholeString) {
        Term t;
        // A whole string of field 0 is stored bare, without 01 F.
        if (field != 0) t.put(kSep).put(id.bytes, id.n);
        const TSIndex length = TSStringGetLength(string);
        std::u16string holder;
        // The prefix counts against the limit, so the finished term with its 0 fits in
        // kWholeStringRoom. A longer string is dropped rather than cut, since a cut one would
        // match the wrong value.
        const long n = to_utf8(CIStringUnits(string, length, holder), length, t.bytes + t.n,
                               kWholeStringRoom - t.n);
        if (n < 0) return;
        t.n += size_t(n);
        if (t.n == 0) return;  // the empty string of field 0 has no term
        (void)inv.record(t.bytes, t.n);
        return;
    }
    Property p{&inv, id, field, f.anyField, f.valueFlag};
    CITokenizerGetTokens(inv.tokenizer, string, true,
                         inv.set->fullProperties ? property_string : nullptr, property_token, &p);
}

bool is_message_reference(TSTypeRef value) {
    return TSGetTypeID(value) == TSStringGetTypeID() &&
           TSStringHasPrefix(static_cast<TSStringRef>(value), TSSTR("message:%3C"));
}

// Takes a value as a single item, a dictionary or an array, and hands each element to
// invert_value. Elements are not descended into further: a nested container has no matching type
// there and is dropped.
void process_fields(Inversion &inv, TSDictionaryRef fields, TSDictionaryRef metadata) {
    const TSIndex count = TSDictionaryGetCount(fields);
    if (count <= 0) return;
    std::vector<const void *> keys(static_cast<size_t>(count)), values(keys.size());
    TSDictionaryGetKeysAndValues(fields, keys.data(), values.data());
    for (TSIndex i = 0; i < count; ++i) {
        // The dictionary's keys are integers carried in the pointers themselves, not objects, so
        // they must not be retained or dereferenced.
        const uint32_t key = uint32_t(reinterpret_cast<uintptr_t>(keys[size_t(i)]));
        const uint32_t field = key & kFieldMask;
        const TSTypeRef value = values[size_t(i)];
        const ValueFlags f{!(key & kKeyNoAnyField), (key & kKeyNoFieldTerm) != 0,
                           (key & kKeyWholeString) != 0, false};
        const TSTypeID type = TSGetTypeID(value);
        const bool isDict = type == TSDictionaryGetTypeID(), isArray = type == TSArrayGetTypeID();
        if (!isDict && !isArray) {
            invert_value(inv, field, f, value, field == 0 ? metadata : nullptr);
            continue;
        }
        // Text content has to be a single value; a container in field 0 is logged and skipped.
        if (field == 0) {
            kiLogInfo(LOG_CI, "invalid type for %d %@", int(field), fields);
            continue;
        }
        if (isDict) {
            auto dict = static_cast<TSDictionaryRef>(value);
            const TSIndex n = TSDictionaryGetCount(dict);
            if (n <= 0) continue;
            std::vector<const void *> dvalues(static_cast<size_t>(n));
            TSDictionaryGetKeysAndValues(dict, nullptr, dvalues.data());
            // A dictionary of one number is written in value-list form, 04 F V, without an
            // any-field copy. The context is set aside for the call and put back for the fields
            // that follow.
            if (n == 1 && TSGetTypeID(dvalues[0]) == TSNumberGetTypeID()) {
                WildCardContext *saved = inv.wc;
                inv.wc = nullptr;
                invert_value(inv, field, ValueFlags{false, f.noFieldTerm, f.wholeString, true},
                             dvalues[0], nullptr);
                inv.wc = saved;
                continue;
            }
            ValueFlags vf = f;
            // Other dictionaries get the value-list form from two values up: two strings yield 01
            // F T 01 03 each, a single one the plain 01 F T. Their keys are not read.
            vf.valueFlag = n > 1;
            for (const void *v : dvalues) invert_value(inv, field, vf, v, nullptr);
            continue;
        }
        auto array = static_cast<TSArrayRef>(value);
        const TSIndex n = TSArrayGetCount(array);
        // Within such an array, strings that begin with the message reference prefix lose their
        // any-field copy but keep their field terms; the other elements keep both.
        const bool skipMessages = (key & kKeyNoMessageCopy) && f.anyField && !f.noFieldTerm;
        for (TSIndex k = 0; k < n; ++k) {
            const TSTypeRef v = TSArrayGetValueAtIndex(array, k);
            ValueFlags vf = f;
            if (skipMessages && is_message_reference(v)) vf.anyField = false;
            invert_value(inv, field, vf, v, nullptr);
        }
    }
}

// Offers the announced property tokens to a document's tokenizer while alive.
class OfferedTokens {
public:
    explicit OfferedTokens(CITokenizer *tokenizer) : tokenizer_(tokenizer) {
        const TermUpdateSetPretokenized *p = tCurrentPretokenized;
        if (tokenizer && p && !p->properties.strings.empty())
            CITokenizerOffer(tokenizer, &p->properties);
    }
    // Withdraws the offer on every way out, so the tokenizer is not left pointing at tokens their
    // owner may free.
    ~OfferedTokens() {
        if (tokenizer_) CITokenizerOffer(tokenizer_, nullptr);
    }
    OfferedTokens(const OfferedTokens &) = delete;
    OfferedTokens &operator=(const OfferedTokens &) = delete;

private:
    CITokenizer *tokenizer_;
};

// Takes the positions lock and the set's lock for writing, counts the document.
class DocumentLocks {
public:
    // The positions lock comes before the set's lock and is given back after it. Code that takes
    // both must keep this order, or two threads could each wait for the other. The counts are
    // raised once both are held.
    DocumentLocks(TermUpdateSet *set, uint32_t kind) : set_(set) {
        if (set->positionLock) (void)poslock(set->positionLock);
        _TermUpdateSetLock(set, true);
        ++set->documentCount;
        TermUpdateSetIncrementProcessedDocumentCount(set, kind);
    }
    ~DocumentLocks() {
        _TermUpdateSetUnlock(set_);
        if (set_->positionLock) (void)poswriteunlock(set_->positionLock);
    }
    DocumentLocks(const DocumentLocks &) = delete;
    DocumentLocks &operator=(const DocumentLocks &) = delete;

private:
    TermUpdateSet *set_;
};

}  // namespace

// Does a text's tokenizing ahead, without a set or its locks. The caller owns the result and frees
// it with TermUpdateSetPretokenizedFree. Null means nothing was prepared, and the text can still
// be inverted in the usual way.
TermUpdateSetPretokenized *TermUpdateSetPretokenize(CITokenizer *tokenizer, TSStringRef text,
                                                    TSDictionaryRef metadata) {
    if (!tokenizer || !text || TSGetTypeID(text) != TSStringGetTypeID()) return nullptr;
    const TSIndex length = TSStringGetLength(text);
    if (length <= 0 || length > kTermUpdateSetPretokenizeMaxUnits) return nullptr;
    auto *p = new (std::nothrow) TermUpdateSetPretokenized;
    if (!p) return nullptr;
    // Retaining the string keeps its address from being reused by another one while these tokens
    // live, which the comparison by identity depends on.
    p->string = static_cast<TSStringRef>(TSRetain(text));
    p->metadata = metadata ? static_cast<TSDictionaryRef>(TSRetain(metadata)) : nullptr;
    p->optionWord = tokenizer->optionWord;
    CITokenizerSetMetadata(tokenizer, metadata);
    bool failed = false;
    {
        // The block frees the preparer's tables before a possible second pass asks for memory.
        Preparer r;
        r.out = p;
        try {
            // A starting guess of one word per six units, so 6000 units reserve 1016 places; a
            // wrong guess merely costs growth.
            r.wordOf.reserve(size_t(length) / 6 + 16);
            p->bytes.reserve(size_t(length) / 2 + 64);
        } catch (const std::bad_alloc &) {
            r.failed = true;
        }
        if (!r.failed) CITokenizerGetTokens(tokenizer, text, false, nullptr, prepare_token, &r);
        if (!r.failed && !r.tooMany) {
            try {
                pack_positions(r);
                // Held until the set takes it: no room kept beyond what it holds.
                p->words.shrink_to_fit();
                p->slots.shrink_to_fit();
                p->items.shrink_to_fit();
                p->bytes.shrink_to_fit();
            } catch (const std::bad_alloc &) {
                r.failed = true;
            }
        }
        failed = r.failed;
        if (r.tooMany && !failed) {
            // Where the text stops depends on the set: its tokens are replayed there.
            p->replay = true;
            p->words = {};
            p->slots = {};
            p->items = {};
            p->bytes = {};
        }
    }
    // Tokenizes the text a second time, now recording raw tokens, under the metadata still set on
    // the tokenizer.
    if (p->replay) {
        Recorder rec{p};
        try {
            p->tokens.reserve(size_t(length) / 6 + 16);
            p->units.reserve(size_t(length));
        } catch (const std::bad_alloc &) {
            rec.failed = true;
        }
        if (!rec.failed) CITokenizerGetTokens(tokenizer, text, false, nullptr, record_token, &rec);
        failed = rec.failed;
    }
    CITokenizerSetMetadata(tokenizer, nullptr);
    if (failed) {
        TermUpdateSetPretokenizedFree(p);
        return nullptr;
    }
    return p;
}

// Adds a property string's tokens to an object, making one when none is given. Use the returned
// pointer from then on. Given tokens come back even if this string could not be taken.
TermUpdateSetPretokenized *TermUpdateSetPretokenizeProperty(TermUpdateSetPretokenized *tokens,
                                                            CITokenizer *tokenizer,
                                                            TSStringRef string) {
    if (!tokenizer || !string || TSGetTypeID(string) != TSStringGetTypeID()) return tokens;
    TermUpdateSetPretokenized *p = tokens ? tokens : new (std::nothrow) TermUpdateSetPretokenized;
    if (!p) return nullptr;
    // A fresh object that received nothing is deleted here; plain delete will do, as it has
    // retained no text or metadata.
    if (!CITokenizerTakeAhead(tokenizer, string, &p->properties) && !tokens) {
        delete p;
        return nullptr;
    }
    return p;
}

void TermUpdateSetPretokenizedFree(TermUpdateSetPretokenized *tokens) {
    if (!tokens) return;
    TSRelease(tokens->string);
    if (tokens->metadata) TSRelease(tokens->metadata);
    delete tokens;
}

// Stores the pointer without taking ownership: the tokens must live until another call on this
// thread replaces it, and null withdraws them.
void TermUpdateSetUsePretokenized(const TermUpdateSetPretokenized *tokens) {
    tCurrentPretokenized = tokens;
}

int TermUpdateSetAddDocumentInfo(TermUpdateSetRef set, CITokenizer *tokenizer, uint32_t docId,
                                 uint32_t oldDocId, TSTypeRef value, TSDictionaryRef metadata,
                                 const uint64_t *parents, int parentCount, uint32_t kind) {
    // Declared first and so destroyed last: the offer to the tokenizer is withdrawn while the
    // locks are still held.
    DocumentLocks locks(set, kind);
    OfferedTokens offered(tokenizer);
    Inversion inv{set, tokenizer, nullptr, docId, oldDocId, kNew};
    if (TSGetTypeID(value) == TSDictionaryGetTypeID())
        process_fields(inv, static_cast<TSDictionaryRef>(value), metadata);
    else if (value)
        invert_value(inv, 0, ValueFlags{true, false, false, false}, value, nullptr);
    if (parentCount) {
        const int err =
            appendChildFile(&set->postings, &set->directories, parentCount, parents, docId);
        // A refused term met earlier takes precedence over the directory error. The function
        // returns 0 when neither occurred.
        if (err && !inv.err) inv.err = err;
    }
    return inv.err;
}

int TermUpdateSetUpdateDocumentInfo(TermUpdateSetRef set, CITokenizer *tokenizer, uint64_t docId,
                                    TSDictionaryRef added, TSDictionaryRef removed, uint32_t kind,
                                    const uint64_t *newParents, int newParentCount,
                                    const uint64_t *oldParents, int oldParentCount) {
    DocumentLocks locks(set, kind);
    OfferedTokens offered(tokenizer);
    WildCardContext wc;
    Inversion inv{set, tokenizer, &wc, docId, 0, kRemoved};
    // Field terms are pushed during these two passes, removed before added, while any-field terms
    // wait in wc until both have been read.
    if (removed) process_fields(inv, removed, nullptr);
    inv.type = kAdded;
    if (added) process_fields(inv, added, nullptr);
    // With the context cleared, the gathered terms go out, removals first. A word that left one
    // field and entered another stands in both lists, and its addition is then recorded last.
    inv.wc = nullptr;
    inv.type = kRemoved;
    for (const std::string &t : wc.terms[1])
        (void)inv.record(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    inv.type = kAdded;
    for (const std::string &t : wc.terms[0])
        (void)inv.record(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    if (newParentCount)
        (void)addChildFile(&set->postings, &set->directories, newParentCount, newParents, docId);
    if (oldParentCount)
        (void)removeChildFile(&set->postings, &set->directories, oldParentCount, oldParents, docId);
    // The result is the number of distinct any-field terms added, not an error code as in
    // TermUpdateSetAddDocumentInfo.
    return int(wc.terms[0].size());
}
