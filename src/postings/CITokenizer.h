// Tokenizer of the content index: the host word tokenizer plus the index's rules on top of it:
// a 256-unit bound on tokens, compound words as a whole span and its suffixes, derived tokens, a
// second pass over tokens that need compatibility normalisation, per-document metadata, and for
// queries white-space runs with wildcard pieces joined again. One thread at a time.
#pragma once

#include <host/Tessel.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr TSIndex CI_TOKENIZER_MAX_UNICHARS = 256;
// Bits of the host's attribute words the rules read.
constexpr TSOptionFlags kCITokenStandalonePart = 0x20;
constexpr TSOptionFlags kCITokenNeedsNormalization = 0x100;
constexpr TSOptionFlags kCITokenHasDerivedTokens = 0x400;
constexpr TSOptionFlags kCITokenNormalized = 0x40000000;

// Token kinds: a word (or the whole span of a compound), and a derived token or a suffix.
enum : int { kCITokenWord = 0, kCITokenDerived = 1 };

// Returns bit 0 set to stop tokenizing the current string.
typedef int (*CITokenCallback)(const UniChar *chars, TSIndex length, int kind, void *context);
// Called once per string with all of it, before its tokens.
typedef void (*CIStringCallback)(const UniChar *chars, TSIndex length, void *context);
typedef void (*CIQueryTokenCallback)(const UniChar *chars, TSIndex length, void *context);

#include <vector>

struct CITokenMemo;
struct CITokensAhead;

struct CITokenizer {
    TSStringTokenizerRef text;        // every string
    TSStringTokenizerRef normalized;  // the second pass only
    TSOptionFlags optionWord;         // 1 for the current format, 0 for the legacy one
    bool hasMetadata;                 // the text tokenizer was handed metadata
    CITokenMemo *memo;                // tokens of recent short strings, made on first need
    const CITokensAhead *offered;     // tokens taken ahead by another tokenizer, or NULL
};

// The tokens of one short string as a tokenizer without metadata gives them, in place (no heap
// block of its own: kept tokens live as long as their tokenizer).
struct CIStringTokens {
    // Strings of more units, or of more tokens or token units, are tokenized each time.
    static constexpr TSIndex kMaxUnits = 64;
    static constexpr size_t kMaxTokens = 32;
    static constexpr size_t kMaxTokenUnits = 192;
    struct Token {
        uint16_t unit;  // first unit in tokenUnits
        uint16_t length;
        uint8_t kind;
        uint8_t pass;  // the second pass it came from (a stop ends only that pass), or 0
    };
    uint32_t hash = 0;  // of units
    uint16_t length = 0;
    uint16_t tokenCount = 0;
    uint16_t tokenUnitCount = 0;
    UniChar units[kMaxUnits];
    Token tokens[kMaxTokens];
    UniChar tokenUnits[kMaxTokenUnits];
};
// Short strings tokenized on one thread for a tokenizer of the same mode on another.
struct CITokensAhead {
    TSOptionFlags optionWord = 0;
    std::vector<CIStringTokens> strings;
};

// A failure of the host tokenizer is fatal; NULL when the record cannot be allocated.
CITokenizer *CITokenizerCreate(bool legacy);
void CITokenizerDispose(CITokenizer *tokenizer);
// Points both host tokenizers at the empty string, so that a pooled tokenizer holds no text.
void CITokenizerReset(CITokenizer *tokenizer);
// Hands metadata (or NULL) to the text tokenizer when the preference "TOKENIZER_METADATA" allows.
void CITokenizerSetMetadata(CITokenizer *tokenizer, TSDictionaryRef metadata);
// True unless the metadata server's preference "TOKENIZER_METADATA" is false; read once.
bool CITokenizerMetadataEnabled();

// Tokenizes string: tokens reach callback; with emitEmpty an empty string gives one token of
// length 0 (and whole the empty string). Without metadata, the tokens of a short string are kept
// and handed out again when the same units come back, and tokens offered are taken for the
// strings they were taken from.
void CITokenizerGetTokens(CITokenizer *tokenizer, TSStringRef string, bool emitEmpty,
                          CIStringCallback whole, CITokenCallback callback, void *context);
// Adds the tokens of string to ahead (once for the same units; ahead takes the tokenizer's mode),
// and keeps them. False when they are not taken: a string this tokenizer keeps already (a string
// met often, which the inverting tokenizer is likely to keep too), a string empty or longer than
// CIStringTokens::kMaxUnits, a tokenizer holding metadata or of a mode other than ahead's, or no
// memory.
bool CITokenizerTakeAhead(CITokenizer *tokenizer, TSStringRef string, CITokensAhead *ahead);
// Offers ahead's tokens to the tokenizer's strings until the next call (NULL: none); taken only
// when ahead has the tokenizer's mode and the tokenizer holds no metadata.
void CITokenizerOffer(CITokenizer *tokenizer, const CITokensAhead *ahead);
// Query tokens: runs between white space, wildcard pieces joined; an empty string gives one call
// with length 0.
void CITokenizerGetQueryTokens(CITokenizer *tokenizer, TSStringRef string,
                               CIQueryTokenCallback callback, void *context);

// The UTF-16 units of string (length of them), in place when the string holds them so, else
// copied into holder.
const UniChar *CIStringUnits(TSStringRef string, TSIndex length, std::u16string &holder);

// The UTF-8 of a string in decomposed form ('/' kept, ending in 0): in buffer when bufferSize
// holds the longest form, else in a heap block the caller frees. NULL for a non-string or a
// failed conversion.
uint8_t *createUTF8StringDecomposed(TSTypeRef string, uint8_t *buffer, size_t bufferSize);

// The rules on top of the host, open to tests.

// One compound part of a token: range relative to the token, attribute word.
struct CITokenPart {
    TSIndex location;
    TSIndex length;
    TSOptionFlags attr;
};
// Emits the parts of a token of tokenLength units: stand-alone parts alone, each run of other
// parts as its span and suffixes. True when the callback asked to stop.
bool CITokenizerEmitParts(const UniChar *token, TSIndex tokenLength, const CITokenPart *parts,
                          TSIndex count, CITokenCallback callback, void *context);

// The join buffer of query tokens.
struct CIQueryJoin {
    UniChar buffer[CI_TOKENIZER_MAX_UNICHARS];
    TSIndex length = 0;
    CIQueryTokenCallback callback;
    void *context;
};
void CIQueryJoinToken(CIQueryJoin *join, const UniChar *chars, TSIndex length, int kind);
// Hands over what the buffer holds (if anything) and empties it.
void CIQueryJoinFlush(CIQueryJoin *join);
