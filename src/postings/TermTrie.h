// The in-memory term dictionary of an update set: a burst trie of fat and compact levels indexed
// by mapped term bytes, with small red-black term lists below that burst into levels when they
// grow deep. Entries never move and are freed only with the whole trie (one slab allocator).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/slab/slab_allocator.h"

// Longest term in bytes.
constexpr uint32_t CI_UTF8CHARS_BUFFER_SIZE = 1044;
constexpr int kTermTrieMemoryTag = 244;

namespace term_trie_detail {
using ByteMap = std::array<uint8_t, 256>;
constexpr ByteMap identity_map() {
    ByteMap m{};
    for (int i = 0; i < 256; ++i) m[i] = static_cast<uint8_t>(i);
    return m;
}
constexpr ByteMap make_tcm() {
    ByteMap m = identity_map();
    m[0xCC] = 0x21;  // lead bytes of the combining marks swap with '!' and '"'
    m[0xCD] = 0x22;
    m[0x21] = 0xCC;
    m[0x22] = 0xCD;
    m['-'] = 0x23;
    for (int k = 0; k < 10; ++k) m['0' + k] = static_cast<uint8_t>(0x24 + k);
    for (int k = 0; k < 26; ++k) {
        m['A' + k] = static_cast<uint8_t>(0x2E + 2 * k);
        m['a' + k] = static_cast<uint8_t>(0x2F + 2 * k);
    }
    uint8_t next = 0x62;  // the other punctuation, in order, after the letters
    for (int c = 0x23; c <= 0x60; ++c) {
        if (c <= 0x2C || c == 0x2E || c == 0x2F || (c >= 0x3A && c <= 0x40) || c >= 0x5B)
            m[c] = next++;
    }
    return m;
}
constexpr ByteMap invert(const ByteMap &m) {
    ByteMap r{};
    for (int i = 0; i < 256; ++i) r[m[i]] = static_cast<uint8_t>(i);
    return r;
}
}  // namespace term_trie_detail

// Byte-order maps: tcm stores the current format's terms (case pairs adjacent, combining marks
// right after the space), tcmr is its inverse, tcmn the identity of the legacy format.
inline constexpr term_trie_detail::ByteMap tcm = term_trie_detail::make_tcm();
inline constexpr term_trie_detail::ByteMap tcmr = term_trie_detail::invert(tcm);
inline constexpr term_trie_detail::ByteMap tcmn = term_trie_detail::identity_map();
static_assert(tcm[0x60] == 0x7A && tcm['z'] == 0x61 && tcmr[0x21] == 0xCC && tcm[0x23] == 0x62);

// Kinds in the low two bits of a child link.
enum : uint64_t {
    TermTrieKindEmpty = 0,
    TermTrieKindFat = 1,
    TermTrieKindCompact = 2,
    TermTrieKindList = 3,
};
constexpr uint64_t kTermTrieKindMask = 3;
// Colour of a term-list link (set: red); the pointer is the rest.
constexpr uint64_t kTermTrieRed = 1ull << 63;

// The owner's record in a term entry, followed by the term bytes (mapped) and a 0 byte.
struct TermTrieData {
    uint64_t owner[2];  // the update set's: newest posting and term id
    uint16_t termLen;
};
inline uint8_t *TermTrieDataTerm(TermTrieData *d) {
    return reinterpret_cast<uint8_t *>(&d->termLen) + sizeof(uint16_t);
}
inline const uint8_t *TermTrieDataTerm(const TermTrieData *d) {
    return reinterpret_cast<const uint8_t *>(&d->termLen) + sizeof(uint16_t);
}

// A term entry (tree_node): list links, then the owner's data. 8-byte aligned.
struct TermTrieEntry {
    uint64_t left;   // smaller neighbour | colour
    uint64_t right;  // larger neighbour | colour
    TermTrieData data;
};

struct TermTrieFatLevel {
    uint64_t payload;  // TermTrieEntry * of the term ending here, or 0
    uint64_t follows[256];
};

struct TermTrieCompactLevel {
    uint64_t payload;    // as in a fat level; the free-list link while released
    uint32_t bitmap[8];  // bit b: mapped byte b has a child
    uint8_t count;
    uint8_t size;           // 4, 8, 16 or 32
    uint64_t children[32];  // only size slots are allocated; ascending byte order
};
constexpr size_t kTermTrieCompactHeader = offsetof(TermTrieCompactLevel, children);

struct TermTrie {
    uint32_t count;  // entries created
    slab_t dataAllocator;
    TermTrieFatLevel *root;
    TermTrieCompactLevel *freeLists[4];  // released compact levels of size 4, 8, 16, 32
    uint8_t map[256];
};

void TermBurstTrieInit(TermTrie *trie, const uint8_t *map);
void TermBurstTrieDestroy(TermTrie *trie);

// The entry of term (unmapped bytes, 1 to CI_UTF8CHARS_BUFFER_SIZE of them), made when missing,
// in which case *created is set to 1. Never NULL.
TermTrieData *TermTrieResolve(TermTrie *trie, const uint8_t *term, uint16_t termLen,
                              uint8_t *created);

// Asks for the first levels on the path of term (unmapped bytes), ahead of its resolve.
void TermTriePrefetch(const TermTrie *trie, const uint8_t *term, uint16_t termLen);

// Called once per entry.
typedef void (*TermTrieEntryCallback)(void *context, TermTrieEntry *entry);

// Walks every entry; sorted walks yield ascending stored bytes, a term before its extensions.
void TermTrieWalk(TermTrie *trie, bool sorted, TermTrieEntryCallback callback, void *context);
void _TermTrieWalkFat(TermTrieFatLevel *level, uint32_t depth, bool sorted,
                      TermTrieEntryCallback callback, void *context);
void _TermTrieWalkCompact(TermTrieCompactLevel *level, uint32_t depth, bool sorted,
                          TermTrieEntryCallback callback, void *context);
void _TermTrieWalkList(TermTrieEntry *root, uint32_t depth, bool sorted,
                       TermTrieEntryCallback callback, void *context);

// The child link of mapped byte b in a compact level, or 0.
uint64_t TermTrieCompactChild(const TermTrieCompactLevel *level, uint8_t b);
