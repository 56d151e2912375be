// Term update set: what a content index has been told since its last flush, in memory. Terms
// live in a burst trie whose entries hold each term's newest posting; older postings, and those
// of the directory update set beside it, lie in one PostingBase; content words also get
// positions. Inversion turns a document's attributes into terms; the stream stores and restores
// a whole set. Lock order: the content index's positions lock, then the set's lock.
#pragma once

#include <host/Tessel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/KIMutex.h"
#include "common/slab/slab_allocator.h"
#include "common/streams/StoreStream.h"
#include "postings/CIPositionRun.h"
#include "postings/CITokenizer.h"
#include "postings/FileTree_UpdateSet.h"
#include "postings/PostingBase.h"
#include "postings/TermTrie.h"
#include "postings/poslock.h"

struct bit_vector;

// What a progress callback answers.
typedef uint32_t ProgressState;
enum : ProgressState {
    kProgressContinue = 0,
    kProgressShouldCancel = 1,
    kProgressShouldExit = 0xFFFFFFFF,
};
typedef ProgressState (*CIProgressCallback)(void *context);

// Set flags.
enum : uint32_t {
    kTermUpdateSetPrefixTerms = 1,  // make prefix terms
    kTermUpdateSetDocDeltas = 2,    // position blobs carry document deltas
    kTermUpdateSetRestored = 4,     // made by a restore
};

constexpr int kTermUpdateSetMemoryTag = 244;
constexpr uint32_t kTermCacheSlots = 2048;
constexpr uint32_t kTokenCacheSlots = 4096;
constexpr uint32_t kTokenCacheUnits = 48;  // longest token the token cache keeps
constexpr uint32_t kTermUpdateSetCounters = 13;
// Distinct new words of one text value after which the rest of it is not inverted.
constexpr uint32_t kMaxNewTermsPerText = 0x20000;
// Longest term the stream reader accepts: the trie's own bound (the stream allows 4096).
constexpr uint32_t kTermUpdateSetMaxTermLength = CI_UTF8CHARS_BUFFER_SIZE;

// A recently active term, so that a term seen again skips the trie descent.
struct TermCacheSlot {
    TermTrieData *entry;
    uint32_t tag;  // bit 31: valid; low 31 bits of the term's hash
};
struct TermUpdateSetBlock {
    TermCacheSlot cache[kTermCacheSlots];
    TermTrie trie;
};
// The term cache's slot of a term hash.
inline TermCacheSlot *TermCacheSlotOf(TermUpdateSetBlock *block, uint32_t hash) {
    return &block->cache[(hash >> 16) & (kTermCacheSlots - 1)];
}

// Behind the term cache: the terms resolved lately, prefix terms among them, in a wider table
// filled on every resolve, so that a term the term cache lost or never keeps skips the trie
// descent. A slot is one word: the entry's address below bit 48, the hash's high 16 bits above
// (0: empty); its index is the hash's low 16 bits, so a slot and its tag give the whole hash.
constexpr uint32_t kTermRecentSlots = 1u << 16;
constexpr unsigned kTermRecentTagShift = 48;
typedef uint64_t TermRecentSlot;
inline TermRecentSlot *TermRecentSlotOf(TermRecentSlot *table, uint32_t hash) {
    return &table[hash & (kTermRecentSlots - 1)];
}
// The entry a slot holds for hash, or NULL.
inline TermTrieData *TermRecentEntry(TermRecentSlot slot, uint32_t hash) {
    if ((slot >> kTermRecentTagShift) != (hash >> 16) || slot == 0) return nullptr;
    return reinterpret_cast<TermTrieData *>(slot & ((uint64_t(1) << kTermRecentTagShift) - 1));
}
// A slot holding entry for hash; 0 (nothing kept) for an address the slot cannot hold.
inline TermRecentSlot TermRecentSlotFor(TermTrieData *entry, uint32_t hash) {
    const uint64_t address = reinterpret_cast<uint64_t>(entry);
    if (address >> kTermRecentTagShift) return 0;
    return address | uint64_t(hash >> 16) << kTermRecentTagShift;
}

// Recent content words by their UTF-16 form: their term entries without conversion or descent.
struct TokenCacheSlot {
    UniChar chars[kTokenCacheUnits];
    uint8_t length;
    uint32_t stamp;  // the use counter at the last use (0: empty)
    TermTrieData *entry;
};
struct TokenCache {
    uint32_t counter;
    TokenCacheSlot slots[kTokenCacheSlots];
    uint32_t hashes[kTokenCacheSlots];
};

// Work arrays of the inversion of a prepared text: sized per text, kept between texts (under the
// set's write lock).
struct TermUpdateSetScratch {
    std::vector<TermTrieData *> entries;  // per derived or prefix term: its entry once resolved
    std::vector<uint8_t> refused;         // per derived or prefix term
    std::vector<TermTrieData *> wordEntries;
    std::vector<uint8_t> wordCreated;
    std::vector<uint32_t> order;  // the words as pushed
    std::vector<uint32_t> nodes;  // per word of order: its position node when resolved (0: none)
};

struct TermUpdateSet {
    std::atomic<int32_t> refCount{1};
    uint64_t nonUpdateDocIDBase = 0;  // relative document ids count from it
    uint32_t startId = 0;
    uint32_t flags = 0;
    TermUpdateSetBlock *block = nullptr;  // term cache and trie
    TokenCache *tokenCache = nullptr;
    TermRecentSlot *recent = nullptr;   // kTermRecentSlots, zeroed; entries of block's trie
    CIUpdateDirectory_t directories{};  // the directory update set's root
    PostingBase postings;
    uint32_t documentCount = 0;
    uint64_t counters[kTermUpdateSetCounters] = {};
    slab_t slab = nullptr;
    PositionInfo positions;
    positionlock_t *positionLock = nullptr;
    // Held for writing while a document is inverted, for reading by queries, the stream writer
    // and the merge; it covers the trie and its caches, the postings, the positions and the
    // directories. Taken through _TermUpdateSetLock, whose mode is an argument.
    KISharedMutex lock;
    uint64_t lastContentDocId = 0;
    CIProgressCallback progress = nullptr;
    void *progressContext = nullptr;
    bool fullProperties = false;  // property strings also get their whole-string term
    TermUpdateSetScratch scratch;
};
typedef TermUpdateSet *TermUpdateSetRef;

// Sets alive in the process.
extern std::atomic<int64_t> gTermUpdateSetCount;

TermUpdateSetRef TermUpdateSetCreate(CIProgressCallback progress, void *progressContext,
                                     uint64_t nonUpdateDocIDBase, uint32_t startId, uint32_t flags);
TermUpdateSetRef TermUpdateSetRetain(TermUpdateSetRef set);
void TermUpdateSetRelease(TermUpdateSetRef set);
void TermUpdateSetSetPostionMutex(TermUpdateSetRef set, positionlock_t *lock);

uint64_t TermUpdateSetNonUpdateDocIDBase(TermUpdateSetRef set);
void TermUpdateSetRebase(TermUpdateSetRef set, uint64_t base);
uint32_t TermUpdateSetStartId(TermUpdateSetRef set);
uint64_t TermUpdateSetGetLastContentDocID(TermUpdateSetRef set);
void TermUpdateSetGetProgressInfo(TermUpdateSetRef set, CIProgressCallback *callback,
                                  void **context);
void TermUpdateSetDisableProgressCallback(TermUpdateSetRef set);

// Inversion of one document (both take the positions lock, then the set's lock, for writing).
// A new document: docId relative to the base, oldDocId its previous id here when it comes back
// under a new one (else 0); value a fields dictionary or a single value (field 0); the document
// is recorded under its parents. 0, or the first refusal (kErrTooBig for a term over the length
// limit, kErrInvalid for a parent path that cannot be recorded); what could be inverted is.
[[nodiscard]] int TermUpdateSetAddDocumentInfo(TermUpdateSetRef set, CITokenizer *tokenizer,
                                               uint32_t docId, uint32_t oldDocId, TSTypeRef value,
                                               TSDictionaryRef metadata, const uint64_t *parents,
                                               int parentCount, uint32_t kind);
// A changed document (absolute id): removed then added fields as update postings, its any-field
// terms once each, the document moved between parents. Returns the number of distinct any-field
// terms recorded as added.
int TermUpdateSetUpdateDocumentInfo(TermUpdateSetRef set, CITokenizer *tokenizer, uint64_t docId,
                                    TSDictionaryRef added, TSDictionaryRef removed, uint32_t kind,
                                    const uint64_t *newParents, int newParentCount,
                                    const uint64_t *oldParents, int oldParentCount);
// One text prepared for its inversion outside the set's locks, by any thread: its distinct terms
// in the order the tokenizer first meets them, each word with its finished positions, derived
// tokens and prefix terms with their hashes. An inversion on the thread that announced it
// (TermUpdateSetUsePretokenized) takes it in place of tokenizing when it meets the same string
// with the same metadata and tokenizer mode; else it tokenizes. A text with more distinct words
// than one text may bring keeps its tokens instead (kind, units and hash each), replayed one by
// one.
struct TermUpdateSetPretokenized {
    struct Token {
        uint32_t unit;  // first unit in units
        uint16_t length;
        uint8_t kind;
        uint32_t hash;  // the term cache's hash of the units
    };
    // A distinct term: a word, a derived token (T 01 02) or a prefix term (c 01).
    struct Term {
        uint32_t at;  // its bytes in bytes
        uint16_t length;
        uint32_t hash;    // the term cache's hash
        uint32_t c12;     // its prefix terms, 1 + index in slots (0: none)
        uint32_t c1;
        uint32_t blob;    // words: positions as a blob holds them, in bytes
        uint32_t blobLength;
        uint32_t count;   // words: positions in the text
    };
    // items: a word (index in words) where it first stands, or kDerived | index in slots for each
    // derived token.
    static constexpr uint32_t kDerived = 0x80000000u;
    TSStringRef string = nullptr;        // retained
    TSDictionaryRef metadata = nullptr;  // retained or NULL: the tokenizer's metadata
    TSOptionFlags optionWord = 0;        // the tokenizer's mode
    bool replay = false;                 // tokens rather than terms
    CITokensAhead properties;            // short property strings (any thread's inversion)
    std::vector<Token> tokens;
    std::vector<UniChar> units;
    std::vector<Term> words;
    std::vector<Term> slots;
    std::vector<uint32_t> items;
    std::vector<uint8_t> bytes;
};
// Longest text (in units) taken ahead; a longer one is tokenized in the inversion.
constexpr TSIndex kTermUpdateSetPretokenizeMaxUnits = TSIndex(1) << 22;
// Text prepared with the tokenizer's metadata set to metadata, or NULL (a text too long, or no
// memory). The tokenizer is left without metadata.
TermUpdateSetPretokenized *TermUpdateSetPretokenize(CITokenizer *tokenizer, TSStringRef text,
                                                    TSDictionaryRef metadata);
// Adds the tokens of a short property string, as an inversion without metadata takes them, to
// tokens (made for no text when NULL); tokens, the new set, or NULL when none was made.
TermUpdateSetPretokenized *TermUpdateSetPretokenizeProperty(TermUpdateSetPretokenized *tokens,
                                                            CITokenizer *tokenizer,
                                                            TSStringRef string);
void TermUpdateSetPretokenizedFree(TermUpdateSetPretokenized *tokens);
// Announces tokens (NULL for none) to this thread's inversions until the next call.
void TermUpdateSetUsePretokenized(const TermUpdateSetPretokenized *tokens);
// From now on every tokenized property string also gets its whole-string term.
void TermUpdateSetIndexFullProperties(TermUpdateSetRef set);

// Per-kind counters: slot of an update kind, -1 for kinds not counted.
int TermUpdateSetCounterSlot(uint32_t kind);
void TermUpdateSetIncrementProcessedDocumentCount(TermUpdateSetRef set, uint32_t kind);
void TermUpdateSetDecrementProcessedDocumentCount(TermUpdateSetRef set, uint32_t kind);
void TermUpdateSetGetLiveAndScanCounts(TermUpdateSetRef set,
                                       uint64_t counts[kTermUpdateSetCounters]);
void TermUpdateSetClearLiveAndScanCounts(TermUpdateSetRef set);

uint32_t TermUpdateSetTermCount(TermUpdateSetRef set);
CIUpdateDirectory_t *TermUpdateSetDirectoryTreeRoot(TermUpdateSetRef set);
PostingBase *_TermUpdateSetGetPostingBaseInfo(TermUpdateSetRef set);
PositionInfo *_TermUpdateSetGetPositions(TermUpdateSetRef set);
TermTrieFatLevel *_TermUpdateSetGetTrieRoot(TermUpdateSetRef set);
uint32_t _TermUpdateSetFlags(TermUpdateSetRef set);
void _TermUpdateSetLock(TermUpdateSetRef set, bool write);
void _TermUpdateSetUnlock(TermUpdateSetRef set);

// The newest posting of a term's entry.
inline TermUpdate *TermUpdateOf(TermTrieData *entry) {
    return reinterpret_cast<TermUpdate *>(entry->owner);
}

// Every term in trie order, unsorted: (length, stored bytes, newest posting, term id, context).
typedef void (*TermUpdateSetIterateCallback)(uint32_t termLen, const uint8_t *term,
                                             TermUpdate *update, uint32_t termId, void *context);
void TermUpdateSetIterate(TermUpdateSetRef set, TermUpdateSetIterateCallback callback,
                          void *context, bool callerHoldsLock);
// Every term's entry in ascending order of stored bytes, into items (TermUpdateSetTermCount
// of them).
void _TermUpdateSetGetItems(TermUpdateSetRef set, TermTrieData **items);
void _TermUpdateSetEvitTermSlab(TermUpdateSetRef set);

struct TermUpdateSetStats {
    uint64_t termBytesUsed;
    uint64_t termBytesReserved;
    uint64_t termBytesAllSets;
    uint64_t postingBytesUsed;
    uint64_t postingBytesReserved;
    uint64_t postingBytesAllSets;
    uint64_t positionBytesUsed;
    uint64_t positionBytesReserved;
    uint64_t positionBytesAllSets;
    uint64_t setCount;
    uint8_t hasPositions;
};
constexpr uint64_t kTermUpdateSetFixedBytes = 548880;
void TermUpdateSetGetStats(TermUpdateSetRef set, TermUpdateSetStats *stats);

// Recording postings (under the set's write lock). posting type 0 new document, 1 added to and
// 2 removed from an existing one.
bool pushTermData(TermUpdateSetRef set, TermUpdate *term, uint64_t docId, uint64_t oldDocId,
                  bool created, uint32_t postingType);
// The entry of a term (unmapped bytes) through the term cache: a hit, or resolved in the trie,
// then cached when asked and the slot is empty or holds an older term. NULL (logged) for a term of
// 0 or more than CI_UTF8CHARS_BUFFER_SIZE bytes, which the trie cannot take.
TermTrieData *TermUpdateSetResolve(TermUpdateSetRef set, uint32_t hash, uint32_t termLen,
                                   const uint8_t *term, bool fillCache, uint8_t *created);
// A term through the term cache: hit, or resolved in the trie (filling the cache when asked);
// then its posting. *refused is set, and nothing recorded, for a term of 0 or more than
// CI_UTF8CHARS_BUFFER_SIZE bytes.
bool pushPropertyTermWithHash(TermUpdateSetRef set, uint32_t hash, uint32_t termLen,
                              const uint8_t *term, uint64_t docId, uint64_t oldDocId,
                              uint32_t postingType, bool fillCache, bool *refused);

uint32_t strHash(size_t length, const void *bytes, uint32_t seed);

// Stream form (versions 7 to 10). Store writes version 7 for index versions below 87, else 10;
// set NULL writes the version and four zeros. Write errors stay in the stream.
void TermUpdateSetStore(TermUpdateSetRef set, const bit_vector *deleted, store_stream_t *stream,
                        int32_t indexVersion);
// Writes a term's postings and positions (items 3 to 5 of its record).
void CIWritePostings(store_stream_t *stream, const PostingBase *base, const PositionInfo *positions,
                     const TermUpdate *update, uint32_t termId, uint32_t flags);
// A new set (flags | kTermUpdateSetRestored), or NULL with the stream's error set for a stream
// that is damaged, truncated or holds impossible values (22 for a document id above
// highestDocId when that is not 0).
TermUpdateSetRef TermUpdateSetRestore(store_stream_t *stream, CIProgressCallback progress,
                                      void *progressContext, uint64_t docIdBase, uint32_t startId,
                                      uint32_t flags, uint64_t highestDocId);
