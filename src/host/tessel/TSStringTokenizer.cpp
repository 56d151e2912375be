// Word tokenizer over ICU's word break iterator, with attribute words, compound parts and
// derived forms for indexing. Compound parts come from ideograph runs, letter/digit and
// lower/upper changes, and a small built-in lexicon of German compound constituents.
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/tessel/TSInternal.h"

// One compound part: start and length relative to the token, attribute word.
struct TokenPart {
    int32_t start, length;
    TSOptionFlags attr;
};

struct __TSStringTokenizer {
    TSRuntimeBase base;
    TSOptionFlags options = 0;
    TSOptionFlags optionWord = 0;
    std::string localeID;  // from the creator or the metadata
    std::unique_ptr<icu::BreakIterator> breaks;
    std::string breaksLocaleID;    // the locale breaks was made for
    bool asciiScan = false;        // breaks has the root word rules: ASCII words are scanned
    icu::UnicodeString text;       // the current range's units
    TSIndex offset = 0;            // where text starts in the string
    TSStringRef string = nullptr;  // retained while set
    int32_t position = 0;          // next boundary to start from
    TSDictionaryRef metadata = nullptr;
    // Parts found while tokenizing the last batch, by token location, for the compound call.
    std::vector<std::pair<TSRange, std::vector<TokenPart>>> partCache;
    size_t partNext = 0;  // where the next search of partCache starts
};

namespace ts {
namespace {

// Lower-case German compound constituents (UTF-8). A word splits when it is covered entirely by
// these, each optionally followed by a linking element.
constexpr std::string_view kLexicon[] = {
    "abend",   "amt",     "apfel",      "apotheke",  "arbeit",    "arzt",      "auto",
    "bad",     "bahn",    "bahnhof",    "ball",      "bank",      "baum",      "berg",
    "bett",    "bier",    "blume",      "boden",     "brief",     "brot",      "bruder",
    "buch",    "bus",     "chef",       "dach",      "dampf",     "daten",     "datei",
    "decke",   "dienst",  "donau",      "dorf",      "dusche",    "eltern",    "essen",
    "fahrt",   "fahr",    "familie",    "feier",     "fenster",   "fest",      "feuer",
    "firma",   "flasche", "fleisch",    "flug",      "frau",      "fuß",       "garten",
    "geburt",  "geld",    "gemüse",     "gericht",   "geschenk",  "gesetz",    "glas",
    "grenze",  "hafen",   "hand",       "haupt",     "haus",      "herbst",    "hof",
    "jahr",    "kaffee",  "kapitän",    "karte",     "käse",      "kasten",    "keller",
    "kinder",  "kind",    "kirche",     "kissen",    "klasse",    "kopf",      "kraft",
    "kranken", "küche",   "kuchen",     "kunde",     "lampe",     "land",      "laden",
    "lehrer",  "leiter",  "licht",      "mann",      "marke",     "meer",      "milch",
    "mittag",  "monat",   "morgen",     "motor",     "mutter",    "nacht",     "name",
    "nummer",  "obst",    "ordner",     "papier",    "pass",      "personal",  "platz",
    "polizei", "post",    "programm",   "rad",       "rahmen",    "rathaus",   "recht",
    "reise",   "saft",    "schiff",     "schlaf",    "schlüssel", "schmerz",   "schrank",
    "schuh",   "schule",  "schüler",    "schwester", "see",       "sommer",    "sonne",
    "spiel",   "stadt",   "steuer",     "straße",    "strand",    "stück",     "stuhl",
    "suppe",   "system",  "tag",        "tasse",     "telefon",   "tisch",     "tor",
    "tür",     "uhr",     "unterricht", "urlaub",    "vater",     "vertrag",   "wagen",
    "wald",    "wand",    "wasser",     "weg",       "wehr",      "weihnacht", "wein",
    "werk",    "winter",  "woche",      "wohn",      "wurst",     "zeit",      "zeitung",
    "zeug",    "zimmer",  "zug",
};
constexpr std::u16string_view kLinks[] = {u"", u"s", u"es", u"n", u"en", u"e", u"er"};

// The lexicon as UTF-16, its entries listed by their first three units (every entry has three or
// more): for three ASCII letters in a table, for others in a map.
struct Lexicon {
    using Entries = std::vector<std::u16string_view>;
    std::vector<std::u16string> storage;  // owns the texts the views point at
    std::vector<Entries> asciiStarts = std::vector<Entries>(26 * 26 * 26);
    std::unordered_map<std::u16string_view, Entries> otherStarts;
    static int ascii_prefix_index(const char16_t *u) {
        int at = 0;
        for (int i = 0; i < 3; ++i) {
            if (u[i] < 'a' || u[i] > 'z') return -1;
            at = at * 26 + (u[i] - 'a');
        }
        return at;
    }
    Lexicon() {
        storage.reserve(std::size(kLexicon));
        for (std::string_view w : kLexicon) {
            std::u16string u;
            decode_utf8(w, u);
            storage.push_back(std::move(u));
        }
        for (const auto &u : storage) {
            if (const int at = ascii_prefix_index(u.data()); at >= 0)
                asciiStarts[size_t(at)].push_back(u);
            else
                otherStarts[std::u16string_view(u).substr(0, 3)].push_back(u);
        }
    }
};
const Lexicon &lexicon() {
    static const Lexicon *l = new Lexicon();
    return *l;
}
// The lexicon entries that begin with the three units at u; nullptr for none.
const Lexicon::Entries *lexicon_starting(const char16_t *u) {
    const Lexicon &l = lexicon();
    if (const int at = Lexicon::ascii_prefix_index(u); at >= 0)
        return l.asciiStarts[size_t(at)].empty() ? nullptr : &l.asciiStarts[size_t(at)];
    const auto it = l.otherStarts.find(std::u16string_view(u, 3));
    return it == l.otherStarts.end() ? nullptr : &it->second;
}

// Splits a lower-case word into lexicon parts (with linking elements); fewest parts wins.
// Returns the part lengths, or nothing when the word is not covered or is a single part.
std::vector<size_t> split_german(std::u16string_view word) {
    const size_t n = word.size();
    if (n < 6 || n > 64) return {};
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> best(n + 1, kNone), prev(n + 1, 0);
    best[0] = 0;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (best[i] == kNone) continue;
        const Lexicon::Entries *starting = lexicon_starting(word.data() + i);
        if (!starting) continue;
        for (std::u16string_view entry : *starting) {
            const size_t len = entry.size();
            if (i + len > n || len > 12 || word.compare(i, len, entry) != 0) continue;
            for (std::u16string_view link : kLinks) {
                size_t end = i + len + link.size();
                if (end > n || word.compare(i + len, link.size(), link) != 0) continue;
                if (!link.empty() && end == n) continue;  // a link joins two parts
                if (best[i] + 1 < best[end]) best[end] = best[i] + 1, prev[end] = i;
            }
        }
    }
    if (best[n] == kNone || best[n] < 2) return {};
    std::vector<size_t> lengths;
    for (size_t at = n; at > 0; at = prev[at]) lengths.insert(lengths.begin(), at - prev[at]);
    return lengths;
}

bool is_ideograph(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC); }

bool is_inner_punct(UChar32 c) { return c == '\'' || c == 0x2019 || c == '.'; }

// Parts of a token by script and case structure: ideographs one by one; runs of letters and of
// digits (digit runs stand alone); camel-case humps. Empty when the token is one part.
// Character classes for part boundaries, with an ASCII fast path.
enum CharKind : uint8_t { kOther, kDigit, kUpper, kLower };
constexpr std::array<CharKind, 128> kAsciiKinds = [] {
    std::array<CharKind, 128> k{};
    for (int c = 0; c < 128; ++c)
        k[size_t(c)] = c >= '0' && c <= '9'   ? kDigit
                       : c >= 'A' && c <= 'Z' ? kUpper
                       : c >= 'a' && c <= 'z' ? kLower
                                              : kOther;
    return k;
}();
CharKind char_kind(UChar32 c) {
    if (c < 0x80) return kAsciiKinds[size_t(c)];
    if (u_isdigit(c)) return kDigit;
    if (u_isUUppercase(c)) return kUpper;
    return u_isalpha(c) ? kLower : kOther;
}

std::vector<TokenPart> structural_parts(const icu::UnicodeString &t) {
    std::vector<TokenPart> parts;
    const char16_t *u = t.getBuffer();
    const int32_t n = t.length();
    struct Cp {
        int32_t at;
        UChar32 c;
    };
    std::vector<Cp> cps;
    cps.reserve(static_cast<size_t>(n));
    bool ideo = n > 0;
    for (int32_t i = 0; i < n;) {
        int32_t at = i;
        UChar32 c;
        U16_NEXT(u, i, n, c);
        cps.push_back({at, c});
        ideo = ideo && c >= 0x2E80 && is_ideograph(c);
    }
    if (ideo) {
        if (cps.size() < 2) return parts;
        for (size_t k = 0; k < cps.size(); ++k)
            parts.push_back({cps[k].at, (k + 1 < cps.size() ? cps[k + 1].at : n) - cps[k].at,
                             kTSTokenAttributeWord});
        return parts;
    }
    int32_t start = 0;
    for (size_t k = 0; k + 1 < cps.size(); ++k) {
        UChar32 c = cps[k].c, d = cps[k + 1].c;
        if (is_inner_punct(c) || is_inner_punct(d)) continue;
        CharKind a = char_kind(c), b = char_kind(d);
        bool cut = (a == kDigit) != (b == kDigit) || (a == kLower && b == kUpper);
        if (cut) {
            int32_t next = cps[k + 1].at;
            parts.push_back({start, next - start,
                             a == kDigit ? TSOptionFlags(kTSTokenAttributeStandalonePart) : 0});
            start = next;
        }
    }
    if (parts.empty()) return parts;
    UChar32 first = t.char32At(start);
    parts.push_back(
        {start, n - start,
         char_kind(first) == kDigit ? TSOptionFlags(kTSTokenAttributeStandalonePart) : 0});
    return parts;
}

// structural_parts of an ASCII token, without the code-point table: no ideographs, no surrogates.
std::vector<TokenPart> ascii_structural_parts(const char16_t *u, int32_t n) {
    std::vector<TokenPart> parts;
    int32_t start = 0;
    for (int32_t k = 0; k + 1 < n; ++k) {
        const char16_t c = u[k], d = u[k + 1];
        if (c == '\'' || c == '.' || d == '\'' || d == '.') continue;
        const CharKind a = kAsciiKinds[c], b = kAsciiKinds[d];
        if ((a == kDigit) != (b == kDigit) || (a == kLower && b == kUpper)) {
            parts.push_back({start, k + 1 - start,
                             a == kDigit ? TSOptionFlags(kTSTokenAttributeStandalonePart) : 0});
            start = k + 1;
        }
    }
    if (parts.empty()) return parts;
    parts.push_back(
        {start, n - start,
         kAsciiKinds[u[start]] == kDigit ? TSOptionFlags(kTSTokenAttributeStandalonePart) : 0});
    return parts;
}

// compound_parts of an ASCII token. The lexicon split needs six to 64 units and a lexicon entry
// at the start, so most words are refused before anything is copied.
// Without structural the token is known to have no structural parts.
std::vector<TokenPart> ascii_compound_parts(const char16_t *u, int32_t n, bool structural) {
    std::vector<TokenPart> parts;
    if (structural) parts = ascii_structural_parts(u, n);
    if (!parts.empty() || n < 6 || n > 64) return parts;
    char16_t lower[64];
    auto lower_to = [&](int32_t end) {
        for (int32_t i = 0; i < end; ++i)
            lower[i] = u[i] >= 'A' && u[i] <= 'Z' ? char16_t(u[i] - 'A' + 'a') : u[i];
    };
    lower_to(3);
    if (!lexicon_starting(lower)) return parts;
    lower_to(n);
    int32_t at = 0;
    for (size_t len : split_german(std::u16string_view(lower, size_t(n)))) {
        parts.push_back({at, static_cast<int32_t>(len), kTSTokenAttributeWord});
        at += static_cast<int32_t>(len);
    }
    return parts;
}

bool has_inner_punct(const char16_t *u, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (is_inner_punct(u[i])) return true;
    return false;
}

std::vector<TokenPart> compound_parts(const icu::UnicodeString &t) {
    std::vector<TokenPart> parts = structural_parts(t);
    if (!parts.empty()) return parts;
    icu::UnicodeString lower(t);
    lower.toLower(icu::Locale::getGerman());
    if (lower.length() != t.length()) return parts;
    std::vector<size_t> lengths =
        split_german(std::u16string(lower.getBuffer(), static_cast<size_t>(lower.length())));
    int32_t at = 0;
    for (size_t len : lengths) {
        parts.push_back({at, static_cast<int32_t>(len), kTSTokenAttributeWord});
        at += static_cast<int32_t>(len);
    }
    return parts;
}

// The token without inner apostrophes and periods (the token itself when it has none).
icu::UnicodeString derived_form(const icu::UnicodeString &t) {
    const char16_t *u = t.getBuffer();
    int32_t n = t.length(), i = 0;
    while (i < n && !is_inner_punct(u[i])) ++i;
    if (i == n) return t;
    icu::UnicodeString out(u, i);
    for (; i < n; ++i)
        if (!is_inner_punct(u[i])) out.append(u[i]);
    return out;
}

bool needs_normalization(const icu::UnicodeString &t) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2 *nfkc = icu::Normalizer2::getNFKCInstance(err);
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err)) return false;
    for (int32_t i = 0; i < t.length(); i = t.moveIndex32(i, 1)) {
        UChar32 c = t.char32At(i);
        if (c < 0xA0) continue;
        icu::UnicodeString k, d;
        bool hasK = nfkc->getDecomposition(c, k), hasD = nfc->getDecomposition(c, d);
        if (hasK && (!hasD || k != d)) return true;
    }
    return false;
}

// ASCII classes for scanning plain words without the break iterator. A run of letters and digits
// is a word of its own when each side is the text's end or a separator; a separator that may join
// letters or digits (".", ",", ";", ":", "'") counts only when a separator or the text's end lies
// beyond it too. "_" and "@" join words (and the kind of word they make follows ICU's rules in
// ways of their own), and everything above 0x7F may join (marks, Katakana, emoji, ...): these
// leave the segment to the iterator.
enum : uint8_t { kAsciiAlnum = 1, kAsciiSeparator = 2, kAsciiMid = 4 };
constexpr std::array<uint8_t, 128> kAsciiClasses = [] {
    std::array<uint8_t, 128> c{};
    for (int i = 0; i < 128; ++i) {
        const bool alnum =
            (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
        c[size_t(i)] = alnum ? kAsciiAlnum : i == '_' || i == '@' ? 0 : kAsciiSeparator;
    }
    for (char m : {'.', ',', ';', ':', '\''}) c[size_t(m)] |= kAsciiMid;
    return c;
}();

inline uint8_t ascii_class(char16_t c) { return c < 0x80 ? kAsciiClasses[c] : 0; }

bool clean_before(const char16_t *u, int32_t s) {
    if (s == 0) return true;
    const uint8_t c = ascii_class(u[s - 1]);
    if (!(c & kAsciiSeparator)) return false;
    return !(c & kAsciiMid) || s == 1 || (ascii_class(u[s - 2]) & kAsciiSeparator);
}

bool clean_after(const char16_t *u, int32_t e, int32_t n) {
    if (e == n) return true;
    const uint8_t c = ascii_class(u[e]);
    if (!(c & kAsciiSeparator)) return false;
    return !(c & kAsciiMid) || e + 1 == n || (ascii_class(u[e + 1]) & kAsciiSeparator);
}

// From the boundary start: the next word [*word, *end) found by scanning, with whether the
// iterator would call it a number (it ends in a digit) and whether it may have structural parts
// (a change between letters and digits, or from lower to upper case). Separators alone never make
// a word, and the checks on both sides place the word's boundaries whatever came before. False
// when the iterator must decide the next segment; true with *word == n when only separators are
// left.
bool scan_ascii_word(const char16_t *u, int32_t n, int32_t start, int32_t *word, int32_t *end,
                     bool *number, bool *structural) {
    int32_t p = start;
    while (p < n && (ascii_class(u[p]) & kAsciiSeparator)) ++p;
    if (p == n) {
        *word = *end = n;
        return true;
    }
    if (ascii_class(u[p]) != kAsciiAlnum || !clean_before(u, p)) return false;
    int32_t e = p + 1;
    bool cut = false;
    for (CharKind a = kAsciiKinds[u[p]]; e < n && ascii_class(u[e]) == kAsciiAlnum; ++e) {
        const CharKind b = kAsciiKinds[u[e]];
        cut = cut || (a == kDigit) != (b == kDigit) || (a == kLower && b == kUpper);
        a = b;
    }
    if (!clean_after(u, e, n)) return false;
    *word = p;
    *end = e;
    *number = u[e - 1] <= '9';
    *structural = cut;
    return true;
}

// True when b follows the root locale's word rules, which the scan above matches.
bool has_root_word_rules(icu::BreakIterator *b) {
    if (!b || b->getDynamicClassID() != icu::RuleBasedBreakIterator::getStaticClassID())
        return false;
    static const std::vector<uint8_t> *root = [] {
        auto *bytes = new std::vector<uint8_t>();
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> r(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
        if (U_SUCCESS(err) && r &&
            r->getDynamicClassID() == icu::RuleBasedBreakIterator::getStaticClassID()) {
            uint32_t length = 0;
            const uint8_t *rules =
                static_cast<icu::RuleBasedBreakIterator *>(r.get())->getBinaryRules(length);
            if (rules) bytes->assign(rules, rules + length);
        }
        return bytes;
    }();
    uint32_t length = 0;
    const uint8_t *rules = static_cast<icu::RuleBasedBreakIterator *>(b)->getBinaryRules(length);
    return rules && !root->empty() && length == root->size() &&
           memcmp(rules, root->data(), length) == 0;
}

// Makes the break iterator for the current locale when there is none or the locale changed
// (making one is costly), then points it at the text.
// The locale's name is copied before anything changes, so that a failed allocation leaves the
// iterator and its text in step.
void reset_breaks(__TSStringTokenizer *t) {
    if (!t->breaks || t->breaksLocaleID != t->localeID) {
        std::string id = t->localeID;
        UErrorCode err = U_ZERO_ERROR;
        icu::Locale loc = id.empty() ? icu::Locale::getRoot() : icu::Locale(id.c_str());
        t->breaks.reset(icu::BreakIterator::createWordInstance(loc, err));
        if (U_FAILURE(err)) t->breaks.reset();
        t->asciiScan = has_root_word_rules(t->breaks.get());
        t->breaksLocaleID.swap(id);
    }
    if (t->breaks) t->breaks->setText(t->text);
    t->position = 0;
}

void tokenizer_finalize(TSTypeRef obj) {
    auto *t = static_cast<__TSStringTokenizer *>(const_cast<void *>(obj));
    TSRelease(t->string);
    TSRelease(t->metadata);
    destroy_finalize<__TSStringTokenizer>(obj);
}

__TSStringTokenizer *tok_of(TSStringTokenizerRef ref) {
    return as<__TSStringTokenizer>(ref, kTypeStringTokenizer);
}

bool token_ok(const __TSStringTokenizer *t, TSRange token) {
    return token.length > 0 && token.location >= t->offset &&
           range_within(TSRangeMake(token.location - t->offset, token.length),
                        static_cast<size_t>(t->text.length()));
}

icu::UnicodeString token_text(const __TSStringTokenizer *t, TSRange token) {
    return icu::UnicodeString(t->text, static_cast<int32_t>(token.location - t->offset),
                              static_cast<int32_t>(token.length));
}

}  // namespace

const TSRuntimeClass kStringTokenizerClass = {
    0, "TSStringTokenizer", nullptr, tokenizer_finalize, nullptr, nullptr, nullptr};

}  // namespace ts

using namespace ts;

extern "C" TSTypeID TSStringTokenizerGetTypeID(void) { return kTypeStringTokenizer; }

extern "C" TSStringTokenizerRef TSStringTokenizerCreate(TSAllocatorRef, TSStringRef string,
                                                        TSRange range, TSOptionFlags options,
                                                        TSLocaleRef locale) {
    if ((options & 0xFF & ~kTSStringTokenizerAttributeWords) != kTSStringTokenizerUnitWord)
        return nullptr;
    return no_throw(
        [&]() -> TSStringTokenizerRef {
            Owned owner(create<__TSStringTokenizer>(kTypeStringTokenizer));
            if (!owner) return nullptr;
            auto *t = owner.as_mutable<__TSStringTokenizer *>();
            t->options = options;
            if (const char *id = locale_id(locale)) t->localeID = id;
            TSStringTokenizerSetString(t, string, range);
            if (!t->breaks) return nullptr;  // also when setting the text ran out of memory
            owner.release();                 // the caller's reference now
            return t;
        },
        static_cast<TSStringTokenizerRef>(nullptr));
}

extern "C" void TSStringTokenizerSetStringWithOptions(TSStringTokenizerRef tokenizer,
                                                      TSStringRef string, TSRange range,
                                                      TSOptionFlags optionWord) {
    no_throw([&] {
        __TSStringTokenizer *t = tok_of(tokenizer);
        if (!t) return;
        t->optionWord = optionWord;
        // The range's units straight into the iterator's text: one copy, made before anything
        // changes.
        const TSIndex total =
            TSGetTypeID(string) == kTypeString ? TSStringGetLength(string) : TSIndex(0);
        if (!range_within(range, static_cast<size_t>(total))) range = TSRangeMake(0, 0);
        icu::UnicodeString text;
        if (range.length > 0) {
            char16_t *units = text.getBuffer(static_cast<int32_t>(range.length));
            if (!units) throw std::bad_alloc();
            TSStringGetCharacters(string, range, reinterpret_cast<UniChar *>(units));
            text.releaseBuffer(static_cast<int32_t>(range.length));
        }
        if (string) TSRetain(string);
        TSRelease(t->string);
        t->string = string;
        t->text = std::move(text);
        t->offset = range.location;
        reset_breaks(t);
    });
}

extern "C" void TSStringTokenizerSetString(TSStringTokenizerRef tokenizer, TSStringRef string,
                                           TSRange range) {
    __TSStringTokenizer *t = tok_of(tokenizer);
    if (t) TSStringTokenizerSetStringWithOptions(tokenizer, string, range, t->optionWord);
}

extern "C" TSIndex _TSStringTokenizerTokenize(TSStringTokenizerRef tokenizer, TSIndex maxCount,
                                              TSRange *ranges, TSOptionFlags *attributes) {
    return no_throw(
        [&]() -> TSIndex {
            __TSStringTokenizer *t = tok_of(tokenizer);
            if (!t || !t->breaks || maxCount <= 0 || !ranges) return 0;
            const bool compounds = (t->options & kTSStringTokenizerCompoundWords) &&
                                   (t->optionWord & kTSStringTokenizerOptionCompounds);
            const char16_t *text = t->text.getBuffer();
            const int32_t length = t->text.length();
            TSIndex count = 0;
            t->partCache.clear();
            t->partNext = 0;
            // The word [start, end): its range and attribute word.
            // plain: ASCII without inner punctuation, as every scanned word is; structural:
            // it may have structural parts.
            auto add = [&](int32_t start, int32_t end, bool number, bool plain, bool structural) {
                ranges[count] = TSRangeMake(t->offset + start, end - start);
                if (!attributes) {
                    ++count;
                    return;
                }
                TSOptionFlags attr = number ? kTSTokenAttributeNumber : kTSTokenAttributeWord;
                // ASCII tokens (most of them) take a path without copies: nothing below 0xA0
                // decomposes, and no ASCII unit is an ideograph.
                const char16_t *units = text + start;
                const int32_t n = end - start;
                bool ascii = true;
                if (!plain)
                    for (int32_t i = 0; i < n && ascii; ++i) ascii = units[i] < 0x80;
                if (ascii) {
                    if (compounds && attr == kTSTokenAttributeWord) {
                        std::vector<TokenPart> parts = ascii_compound_parts(units, n, structural);
                        if (!parts.empty()) {
                            attr |= kTSTokenAttributeCompound;
                            t->partCache.push_back({ranges[count], std::move(parts)});
                        }
                        if (!plain && has_inner_punct(units, n))
                            attr |= kTSTokenAttributeHasDerivedTokens;
                    }
                    attributes[count++] = attr;
                    return;
                }
                icu::UnicodeString word(t->text, start, n);
                if (needs_normalization(word)) {
                    attr = kTSTokenAttributeNeedsNormalization;
                } else if (compounds && attr == kTSTokenAttributeWord) {
                    std::vector<TokenPart> parts = compound_parts(word);
                    if (!parts.empty()) {
                        attr |= kTSTokenAttributeCompound;
                        t->partCache.push_back({ranges[count], std::move(parts)});
                    }
                    if (derived_form(word) != word) attr |= kTSTokenAttributeHasDerivedTokens;
                }
                attributes[count++] = attr;
            };
            int32_t start = t->position;
            while (count < maxCount && start < length) {
                int32_t word, end;
                bool number, structural;
                if (t->asciiScan &&
                    scan_ascii_word(text, length, start, &word, &end, &number, &structural)) {
                    if (word < length) add(word, end, number, true, structural);
                    start = end;
                    continue;
                }
                end = t->breaks->following(start);
                if (end == icu::BreakIterator::DONE) {
                    start = length;
                    break;
                }
                const int32_t status = t->breaks->getRuleStatus();
                if (status >= UBRK_WORD_NONE_LIMIT)
                    add(start, end, status >= UBRK_WORD_NUMBER && status < UBRK_WORD_NUMBER_LIMIT,
                        false, true);
                start = end;
            }
            t->position = start;
            return count;
        },
        static_cast<TSIndex>(0));
}

extern "C" TSIndex _TSStringTokenizerTokenizeCompoundWord(TSStringTokenizerRef tokenizer,
                                                          TSRange token, TSIndex maxCount,
                                                          TSRange *ranges,
                                                          TSOptionFlags *attributes) {
    return no_throw(
        [&]() -> TSIndex {
            __TSStringTokenizer *t = tok_of(tokenizer);
            if (!t || !ranges || maxCount <= 0 || !token_ok(t, token)) return 0;
            // Tokens come back in order: the search starts after the last one found.
            std::vector<TokenPart> parts;
            const size_t cached = t->partCache.size();
            for (size_t k = 0; k < cached; ++k) {
                const size_t at = (t->partNext + k) % cached;
                const TSRange range = t->partCache[at].first;
                if (range.location == token.location && range.length == token.length) {
                    parts = t->partCache[at].second;
                    t->partNext = at + 1;
                    break;
                }
            }
            if (parts.empty()) parts = compound_parts(token_text(t, token));
            if (parts.empty())
                parts.push_back({0, static_cast<int32_t>(token.length), kTSTokenAttributeWord});
            TSIndex n = std::min<TSIndex>(maxCount, static_cast<TSIndex>(parts.size()));
            for (TSIndex i = 0; i < n; ++i) {
                ranges[i] = TSRangeMake(parts[static_cast<size_t>(i)].start,
                                        parts[static_cast<size_t>(i)].length);
                if (attributes) attributes[i] = parts[static_cast<size_t>(i)].attr;
            }
            return n;
        },
        static_cast<TSIndex>(0));
}

extern "C" TSIndex _TSStringTokenizerGetDerivedTokens(TSStringTokenizerRef tokenizer, TSRange token,
                                                      TSIndex maxCount, TSRange *ranges,
                                                      TSOptionFlags *attributes, void *,
                                                      TSMutableStringRef text) {
    return no_throw(
        [&]() -> TSIndex {
            __TSStringTokenizer *t = tok_of(tokenizer);
            if (!t || !ranges || maxCount <= 0 || !token_ok(t, token) ||
                TSGetTypeID(text) != kTypeString)
                return 0;
            icu::UnicodeString word = token_text(t, token), derived = derived_form(word);
            if (derived == word || derived.isEmpty()) return 0;
            TSStringReplaceAll(text, TSSTR(""));
            TSStringAppendCharacters(text, reinterpret_cast<const UniChar *>(derived.getBuffer()),
                                     derived.length());
            if (TSStringGetLength(text) != derived.length()) return 0;  // immutable or refused
            ranges[0] = TSRangeMake(0, derived.length());
            if (attributes) attributes[0] = kTSTokenAttributeWord;
            return 1;
        },
        static_cast<TSIndex>(0));
}

extern "C" void _TSStringTokenizerSetMetadata(TSStringTokenizerRef tokenizer,
                                              TSDictionaryRef metadata) {
    no_throw([&] {
        __TSStringTokenizer *t = tok_of(tokenizer);
        if (!t) return;
        if (metadata && TSGetTypeID(metadata) != kTypeDictionary) metadata = nullptr;
        if (metadata) TSRetain(metadata);
        TSRelease(t->metadata);
        t->metadata = metadata;
        auto lang = static_cast<TSStringRef>(
            metadata ? TSDictionaryGetValue(metadata, TSSTR("Language")) : nullptr);
        std::string id;
        if (TSGetTypeID(lang) == kTypeString) {
            TSLocaleRef loc = TSLocaleCreate(nullptr, lang);
            if (const char *lid = locale_id(loc)) id = lid;
            TSRelease(loc);
        }
        if (id != t->localeID) {
            t->localeID = id;
            int32_t at = t->position;
            reset_breaks(t);
            t->position = at;
        }
    });
}
