// Burst trie of an update set: resolve (insert or find), bursting of deep term lists into levels,
// growth of compact levels up to fat ones, and sorted or unsorted walks.
#include "postings/TermTrie.h"

#include <cstring>

#include "base/KILog.h"
#include "common/slab/VMTags.h"

namespace {

// Stores terms, mapped byte by byte through a 256-entry table, in a trie whose levels branch on
// one byte and whose lower ends are red-black lists. TermTrieResolve descends from a fat root
// until the term ends at a level's payload or a list takes over the remaining bytes. An insertion
// that passes too many list entries bursts the list into levels; full compact levels double and
// finally turn fat. All memory comes from the trie's slab, and only compact levels are recycled.
// Walks follow the same links and report a level's payload before its children.
constexpr size_t kEntryHeader =
    offsetof(TermTrieEntry, data) + offsetof(TermTrieData, termLen) + sizeof(uint16_t);
constexpr uint32_t kBurstDepth = 8;  // a list passed this deep on insertion bursts
constexpr uint32_t kBurstMax = 256;  // entries a bursting list can hold
// Entries flatten can hold open during its descent to the left; _TermTrieWalkList derives its own
// stack of 2 * 15 + 2 = 32 from it.
constexpr uint32_t kStackMax = 15;

inline uint64_t kind_of(uint64_t link) { return link & kTermTrieKindMask; }
template <class T>
inline T *ptr_of(uint64_t link) {
    return reinterpret_cast<T *>(link & ~kTermTrieKindMask);
}
template <class T>
inline uint64_t link_of(T *p, uint64_t kind) {
    return reinterpret_cast<uint64_t>(p) | kind;
}

// Term-list links: colour in bit 63, pointer below.
inline TermTrieEntry *node(uint64_t link) {
    return reinterpret_cast<TermTrieEntry *>(link & ~kTermTrieRed);
}
// Empty links carry bit 63 as well, so the bit alone does not mean red. Without the pointer test a
// new entry would seem to have two red children and be split.
inline bool red(uint64_t link) { return (link & kTermTrieRed) && node(link); }
inline uint64_t make_link(TermTrieEntry *e, bool isRed) {
    return reinterpret_cast<uint64_t>(e) | (isRed ? kTermTrieRed : 0);
}
inline uint64_t set_red(uint64_t link, bool isRed) {
    return isRed ? (link | kTermTrieRed) : (link & ~kTermTrieRed);
}

void *trie_alloc(TermTrie *trie, size_t size) {
    slab_header *slab = trie->dataAllocator;
    // 8-byte alignment: entries and levels hold 64-bit words.
    uintptr_t cur = (reinterpret_cast<uintptr_t>(slab->current) + 7) & ~uintptr_t(7);
    void *p;
    // The first test keeps the unsigned subtraction from wrapping when rounding up moves cur past
    // the end. The second leaves more than 8 bytes spare: with 100 bytes left, a request for 92
    // already takes a new slab.
    if (reinterpret_cast<uintptr_t>(slab->end) <= cur ||
        reinterpret_cast<uintptr_t>(slab->end) - cur <= size + 8) {
        p = slab_new(&trie->dataAllocator, size, kTermTrieMemoryTag);
        // The trie fills a new standard slab front to back: its pages are faulted in at once.
        if (size < kSlabDedicatedThreshold) {
            slab_header *fresh = trie->dataAllocator;
            ki::vm_populate(p, size_t(fresh->end - static_cast<char *>(p)));
        }
    } else {
        p = reinterpret_cast<void *>(cur);
        slab->current = reinterpret_cast<char *>(cur + size);
    }
    // Callers rely on this: a new level starts with no payload and only empty links.
    memset(p, 0, size);
    return p;
}

// Index into freeLists: sizes 4, 8, 16 and 32 give 0, 1, 2 and 3.
inline int compact_slot(uint8_t size) {
    const int slot = __builtin_ctz(size);  // log2
    KI_ASSERT(__builtin_popcount(size) == 1 && slot > 1 && slot <= 5,
              "__builtin_popcount(compactLevel->size)==1 && slot > 1 && slot <= 5");
    return slot - 2;
}

TermTrieCompactLevel *compact_new(TermTrie *trie, uint8_t size) {
    const int slot = compact_slot(size);
    const size_t bytes = kTermTrieCompactHeader + size_t(size) * 8;
    TermTrieCompactLevel *level = trie->freeLists[slot];
    if (level) {
        // A released level keeps the link to the next free one in its payload, which must be read
        // before the memset clears it.
        trie->freeLists[slot] = reinterpret_cast<TermTrieCompactLevel *>(level->payload);
        memset(level, 0, bytes);
    } else {
        level = static_cast<TermTrieCompactLevel *>(trie_alloc(trie, bytes));
    }
    level->size = size;
    return level;
}

void compact_release(TermTrie *trie, TermTrieCompactLevel *level) {
    const int slot = compact_slot(level->size);
    // Overwrites the payload, so a caller replacing the level has to copy it out first.
    level->payload = reinterpret_cast<uint64_t>(trie->freeLists[slot]);
    trie->freeLists[slot] = level;
}

inline bool bit_set(const TermTrieCompactLevel *l, uint8_t b) {
    return (l->bitmap[b >> 5] >> (b & 31)) & 1;
}
// Bit count in registers: the baseline target has no popcount instruction, and the builtin
// becomes a library call.
inline unsigned ones(uint64_t x) {
    // Sums neighbouring bits into pairs, then nibbles, then bytes; the multiplication adds the
    // eight byte counts into the top byte, where the largest sum, 64, fits.
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return unsigned((x * 0x0101010101010101ull) >> 56);
}
// Children are packed in byte order, so the position of b is the number of set bits below it. With
// 97, 99 and 101 present, b = 101 gives 2. For an absent b this is where it would be inserted.
inline unsigned index_below(const TermTrieCompactLevel *l, uint8_t b) {
    const auto word = [l](unsigned i) {
        return uint64_t(l->bitmap[2 * i]) | uint64_t(l->bitmap[2 * i + 1]) << 32;
    };
    const unsigned w = b >> 6;
    unsigned n = 0;
    for (unsigned i = 0; i < w; ++i) n += ones(word(i));
    // The mask keeps the bits below b within its own word; for b & 63 = 0 it is empty and only the
    // full words count.
    return n + ones(word(w) & ((uint64_t(1) << (b & 63)) - 1));
}

TermTrieEntry *entry_new(TermTrie *trie, const uint8_t *term, uint16_t termLen) {
    // One byte more than the term, for the closing 0.
    auto *e = static_cast<TermTrieEntry *>(trie_alloc(trie, kEntryHeader + termLen + 1));
    e->left = kTermTrieRed;  // empty links
    e->right = kTermTrieRed;
    e->data.termLen = termLen;
    uint8_t *bytes = TermTrieDataTerm(&e->data);
    // Stored bytes are already mapped, so two entries compare directly while compare_new has to
    // map the new term's side.
    for (uint16_t i = 0; i < termLen; ++i) bytes[i] = trie->map[term[i]];
    bytes[termLen] = 0;
    __atomic_fetch_add(&trie->count, 1u, __ATOMIC_RELAXED);  // read beside inserts
    return e;
}

// New (unmapped) term against an entry's stored bytes from offset on; <0 when the entry is smaller.
int compare_new(const TermTrie *trie, const TermTrieEntry *e, const uint8_t *term, uint16_t termLen,
                uint32_t offset) {
    const uint8_t *stored = TermTrieDataTerm(&e->data);
    // Bytes before offset were consumed by the levels above and are equal throughout the list. If
    // the common length matches, the shorter term is smaller: stored ab against new abc gives 2 -
    // 3 = -1.
    const uint32_t n = e->data.termLen < termLen ? e->data.termLen : termLen;
    for (uint32_t i = offset; i < n; ++i) {
        const int d = int(stored[i]) - int(trie->map[term[i]]);
        if (d) return d;
    }
    return int(e->data.termLen) - int(termLen);
}

int compare_stored(const TermTrieEntry *a, const TermTrieEntry *b, uint32_t offset) {
    const uint32_t n = a->data.termLen < b->data.termLen ? a->data.termLen : b->data.termLen;
    const int d = memcmp(TermTrieDataTerm(&a->data) + offset, TermTrieDataTerm(&b->data) + offset,
                         n > offset ? n - offset : 0);
    return d ? d : int(a->data.termLen) - int(b->data.termLen);
}

// Rotations keep each entry's colour: the colour of the link that points to it.
uint64_t rotate_right(uint64_t h) {
    // The left child must exist. It becomes the top of the subtree and hands its right subtree to
    // t; the caller has to store the returned link, or the child is lost.
    TermTrieEntry *t = node(h);
    const uint64_t x = t->left;
    t->left = node(x)->right;
    node(x)->right = make_link(t, red(h));
    return make_link(node(x), red(x));
}

uint64_t rotate_left(uint64_t h) {
    // Mirror image of rotate_right: here the right child must exist.
    TermTrieEntry *t = node(h);
    const uint64_t x = t->right;
    t->right = node(x)->left;
    node(x)->left = make_link(t, red(h));
    return make_link(node(x), red(x));
}

// Top-down red-black insertion: the link of a subtree in, its new link out. Colours live on links
// (red: bit 63); empty links are black. found receives the matching or new entry, passed counts
// the entries compared on the way down.
struct Insert {
    TermTrie *trie;
    const uint8_t *term;
    uint16_t termLen;
    uint32_t offset;
    TermTrieEntry *insertEntry;  // for appends: the entry to place (no comparison of new bytes)
    TermTrieEntry *found = nullptr;
    uint32_t passed = 0;
    bool created = false;
};

uint64_t rb_insert(Insert &in, uint64_t h, bool isRightChild) {
    TermTrieEntry *t = node(h);
    if (!t) {
        TermTrieEntry *e =
            in.insertEntry ? in.insertEntry : entry_new(in.trie, in.term, in.termLen);
        // The entry may still carry links from elsewhere, and it is placed as a leaf.
        if (in.insertEntry) e->left = e->right = kTermTrieRed;
        in.found = e;
        in.created = !in.insertEntry;
        // A red link adds no black one to its path, so the balance holds; at worst two red links
        // now follow each other, which the callers repair on the way back up.
        return make_link(e, true);
    }
    // Both children asked for while this entry is compared: one of them is read next.
    __builtin_prefetch(node(t->left));
    __builtin_prefetch(node(t->right));
    // Splits an entry with two red children on the way down by moving the red up to its own link.
    // The number of black links on each path through it stays the same, and a possible red pair
    // with the link above is repaired on return.
    if (red(t->left) && red(t->right)) {
        h = set_red(h, true);
        t->left = set_red(t->left, false);
        t->right = set_red(t->right, false);
    }
    int c;
    if (in.insertEntry) {
        c = compare_stored(t, in.insertEntry, in.offset);
        KI_ASSERT(c != 0, "result!=0");
    } else {
        c = compare_new(in.trie, t, in.term, in.termLen, in.offset);
        if (c == 0) {
            // Splits made on the way to a match stay, so the returned link must be stored even if
            // nothing was inserted.
            in.found = t;
            return h;
        }
    }
    if (!in.insertEntry) ++in.passed;
    if (c > 0) {  // the new term is smaller
        t->left = rb_insert(in, t->left, false);
        // A red link to the left under a red link to the right is a bent pair. Turning it straight
        // lets the parent's check of right and right->right find it. With a above c above the new
        // b, b moves over c here and the parent a then rotates left.
        if (red(h) && red(t->left) && isRightChild) h = rotate_right(h);
        t = node(h);
        // Two red links in a row to the left: c over b over a becomes a black b with red children
        // a and c.
        if (red(t->left) && red(node(t->left)->left)) {
            h = rotate_right(h);
            t = node(h);
            h = set_red(h, false);
            t->right = set_red(t->right, true);
        }
    } else {
        // The mirror case, for a new term that is larger than this entry.
        t->right = rb_insert(in, t->right, true);
        if (red(h) && red(t->right) && !isRightChild) h = rotate_left(h);
        t = node(h);
        if (red(t->right) && red(node(t->right)->right)) {
            h = rotate_left(h);
            t = node(h);
            h = set_red(h, false);
            t->left = set_red(t->left, true);
        }
    }
    return h;
}

// The entry of a term already in the list at t, found by a plain descent when the insertion would
// change nothing on its way: no entry met has two red links (the insertion splits those) and
// fewer than kBurstDepth entries are passed (the list would burst). NULL otherwise. The lists hold
// no two red links in a row, so the insertion's way back up has nothing to rotate either.
TermTrieEntry *find_unchanged(const TermTrie *trie, TermTrieEntry *t, const uint8_t *term,
                              uint16_t termLen, uint32_t offset) {
    for (uint32_t passed = 0; t && passed < kBurstDepth; ++passed) {
        // An insertion would recolour here, so it is left to rb_insert.
        if (red(t->left) && red(t->right)) return nullptr;
        const int c = compare_new(trie, t, term, termLen, offset);
        if (c == 0) return t;
        t = node(c > 0 ? t->left : t->right);
    }
    return nullptr;
}

// Flattens a list ascending into out (links reset); returns the count.
uint32_t flatten(TermTrieEntry *root, TermTrieEntry **out) {
    TermTrieEntry *stack[kStackMax];
    uint32_t depth = 0, count = 0;
    TermTrieEntry *cur = root;
    while (cur || depth) {
        while (cur) {
            KI_ASSERT(depth < kStackMax, "depth<15");
            stack[depth++] = cur;
            cur = node(cur->left);
        }
        cur = stack[--depth];
        // Read before the links are reset below, since the walk goes on from there.
        TermTrieEntry *right = node(cur->right);
        KI_ASSERT(count < kBurstMax, "count<size");
        KI_ASSERT(cur->data.termLen <= CI_UTF8CHARS_BUFFER_SIZE,
                  "term_len <= CI_UTF8CHARS_BUFFER_SIZE");
        cur->left = cur->right = kTermTrieRed;
        out[count++] = cur;
        cur = right;
    }
    return count;
}

void list_append(uint64_t *slot, TermTrieEntry *e, uint32_t offset) {
    // No trie or term is needed, as the entry exists already. It must differ from all entries in
    // the list: an equal one trips the assertion in rb_insert.
    Insert in{nullptr, nullptr, 0, offset, e};
    *slot = link_of(node(rb_insert(in, *slot & ~kTermTrieKindMask, false) & ~kTermTrieRed),
                    TermTrieKindList);
}

// Bursts the list in *slot, hanging at term offset t, into levels.
void burst(TermTrie *trie, uint64_t *slot, uint32_t t) {
    TermTrieEntry *entries[kBurstMax];
    for (;;) {
        const uint32_t n = flatten(ptr_of<TermTrieEntry>(*slot), entries);
        TermTrieFatLevel tmp;
        memset(&tmp, 0, sizeof(tmp));
        // Sorts the entries by their byte at t. The first one for a byte forms the list by itself,
        // and the others join through list_append, which compares from t + 1 because byte t is
        // shared.
        for (uint32_t i = n; i-- > 0;) {
            TermTrieEntry *cur = entries[i];
            KI_ASSERT(cur->data.termLen >= t, "cur->data.termLen>=term_offset");
            // The term ends exactly at this level. Terms are distinct, so at most one entry can do
            // so.
            if (cur->data.termLen == t) {
                KI_ASSERT(tmp.payload == 0, "tmpLevel.payload==((void*)0)");
                tmp.payload = reinterpret_cast<uint64_t>(cur);
                continue;
            }
            const uint8_t b = TermTrieDataTerm(&cur->data)[t];
            if (tmp.follows[b] == 0) {
                tmp.follows[b] = link_of(cur, TermTrieKindList);
            } else {
                KI_ASSERT(kind_of(tmp.follows[b]) == TermTrieKindList, "kind");
                list_append(&tmp.follows[b], cur, t + 1);
            }
        }
        uint32_t c = tmp.payload ? 1 : 0;
        int only = -1;
        for (int b = 0; b < 256; ++b)
            if (tmp.follows[b]) {
                ++c;
                only = b;
            }
        // All entries share the byte at t and none ends here, so a level with one child is made
        // and the same list is burst again one byte deeper. Terms that all start with abc, burst
        // at t = 0, get three such levels before they can part.
        if (c == 1 && only >= 0) {
            TermTrieCompactLevel *level = compact_new(trie, 4);
            level->bitmap[only >> 5] |= 1u << (only & 31);
            level->count = 1;
            level->children[0] = tmp.follows[only];
            *slot = link_of(level, TermTrieKindCompact);
            // The list now hangs in the new level's only child, so the next round replaces that
            // link instead of the one above.
            slot = &level->children[0];
            ++t;
            continue;
        }
        // The payload is counted in c too, so 32 children and a payload make 33 and give a fat
        // level.
        if (c > 32) {
            auto *fat = static_cast<TermTrieFatLevel *>(trie_alloc(trie, sizeof(TermTrieFatLevel)));
            memcpy(fat, &tmp, sizeof(tmp));
            *slot = link_of(fat, TermTrieKindFat);
            return;
        }
        const uint8_t size = c <= 4 ? 4 : c <= 8 ? 8 : c <= 16 ? 16 : 32;
        TermTrieCompactLevel *level = compact_new(trie, size);
        level->payload = tmp.payload;
        // Ascending order is required, since index_below finds a child by counting the bits below
        // its byte.
        for (int b = 0; b < 256; ++b) {
            if (!tmp.follows[b]) continue;
            level->bitmap[b >> 5] |= 1u << (b & 31);
            level->children[level->count++] = tmp.follows[b];
        }
        *slot = link_of(level, TermTrieKindCompact);
        return;
    }
}

}  // namespace

void TermBurstTrieInit(TermTrie *trie, const uint8_t *map) {
    memset(trie, 0, sizeof(*trie));
    // Has to come before the root, which trie_alloc takes from this slab.
    trie->dataAllocator = slab_create(kTermTrieMemoryTag);
    KI_ASSERT(trie->dataAllocator != nullptr, "trie->dataAllocator");
    memcpy(trie->map, map, 256);
    // The root is fat from the start and so never has to grow; it has no slot in which a
    // replacement could be linked.
    trie->root = static_cast<TermTrieFatLevel *>(trie_alloc(trie, sizeof(TermTrieFatLevel)));
}

void TermBurstTrieDestroy(TermTrie *trie) {
    // Frees entries, levels and free lists together, so pointers returned by TermTrieResolve end
    // here as well. The memset leaves no slab behind, and a second call has nothing to destroy.
    if (trie->dataAllocator) slab_destroy(trie->dataAllocator, kTermTrieMemoryTag);
    memset(trie, 0, sizeof(*trie));
}

uint64_t TermTrieCompactChild(const TermTrieCompactLevel *level, uint8_t b) {
    // The bitmap is indexed by mapped bytes, so b has to be mapped already. An absent byte yields
    // 0, the empty link.
    return bit_set(level, b) ? level->children[index_below(level, b)] : 0;
}

TermTrieData *TermTrieResolve(TermTrie *trie, const uint8_t *term, uint16_t termLen,
                              uint8_t *created) {
    // Finds the term or adds it. created is only ever set to 1, never cleared, so the caller sets
    // it to 0 beforehand.
    KI_ASSERT(termLen, "term_len");
    KI_ASSERT(termLen <= CI_UTF8CHARS_BUFFER_SIZE, "term_len <= CI_UTF8CHARS_BUFFER_SIZE %u",
              termLen);
    uint32_t offset = 0;
    // The link that led to current, kept because growing a level, inserting into a list and
    // bursting all replace what hangs there.
    uint64_t *slot = nullptr;
    uint64_t current = link_of(trie->root, TermTrieKindFat);
    for (;;) {
        const uint64_t kind = kind_of(current);
        if (kind == TermTrieKindFat || kind == TermTrieKindCompact) {
            uint64_t *payload = &ptr_of<TermTrieFatLevel>(current)->payload;  // first in both
            // All bytes are used up by the levels above, so the term belongs in this level's
            // payload.
            if (offset == termLen) {
                if (*payload == 0) {
                    *payload = reinterpret_cast<uint64_t>(entry_new(trie, term, termLen));
                    *created = 1;
                }
                return &reinterpret_cast<TermTrieEntry *>(*payload)->data;
            }
            const uint8_t b = trie->map[term[offset]];
            if (kind == TermTrieKindFat) {
                TermTrieFatLevel *level = ptr_of<TermTrieFatLevel>(current);
                slot = &level->follows[b];
                // The first term with this prefix needs no level of its own: it becomes a list of
                // one.
                if (*slot == 0) {
                    TermTrieEntry *e = entry_new(trie, term, termLen);
                    *slot = link_of(e, TermTrieKindList);
                    *created = 1;
                    return &e->data;
                }
                ++offset;
                current = *slot;
                KI_ASSERT(kind_of(current) != TermTrieKindEmpty, "kind");
                continue;
            }
            TermTrieCompactLevel *level = ptr_of<TermTrieCompactLevel>(current);
            const unsigned index = index_below(level, b);
            if (bit_set(level, b)) {
                slot = &level->children[index];
                ++offset;
                current = *slot;
                KI_ASSERT(kind_of(current) != TermTrieKindEmpty, "kind");
                continue;
            }
            if (level->count < level->size) {
                TermTrieEntry *e = entry_new(trie, term, termLen);
                level->bitmap[b >> 5] |= 1u << (b & 31);
                // Makes room at index. With children for a and c, a new b has index 1 and one link
                // moves up.
                memmove(&level->children[index + 1], &level->children[index],
                        (level->count - index) * sizeof(uint64_t));
                level->children[index] = link_of(e, TermTrieKindList);
                ++level->count;
                KI_ASSERT(level->size >= level->count, "level->size>=level->count");
                *created = 1;
                return &e->data;
            }
            KI_ASSERT(slot != nullptr, "a compact root");
            // A full level moves to one of twice the size, 4 to 8 to 16 to 32, and from 32 to a
            // fat one.
            if (level->size < 32) {
                TermTrieCompactLevel *grown = compact_new(trie, uint8_t(level->size * 2));
                memcpy(grown, level, kTermTrieCompactHeader + size_t(level->size) * 8);
                // The copy brought the old size along. Left so, the level would look full and
                // later go to the wrong free list.
                grown->size = uint8_t(level->size * 2);
                // Only after the copy, because the release overwrites the payload.
                compact_release(trie, level);
                *slot = link_of(grown, TermTrieKindCompact);
            } else {
                auto *fat =
                    static_cast<TermTrieFatLevel *>(trie_alloc(trie, sizeof(TermTrieFatLevel)));
                fat->payload = level->payload;
                // Children lie in byte order, so i moves on by one for each set bit.
                unsigned i = 0;
                for (int c = 0; c < 256; ++c)
                    if (bit_set(level, uint8_t(c))) fat->follows[c] = level->children[i++];
                compact_release(trie, level);
                *slot = link_of(fat, TermTrieKindFat);
            }
            // offset stays where it is: the next round looks up the same byte in the larger level,
            // which now has room.
            current = *slot;
            continue;
        }
        KI_ASSERT(kind == TermTrieKindList, "kind");
        if (TermTrieEntry *e =
                find_unchanged(trie, ptr_of<TermTrieEntry>(current), term, termLen, offset))
            return &e->data;
        Insert in{trie, term, termLen, offset, nullptr};
        // The list is rebuilt from its root, which may change. Its link is stored without a
        // colour, so every list starts from a black root.
        const uint64_t root = rb_insert(in, *slot & ~kTermTrieKindMask, false);
        *slot = link_of(node(root), TermTrieKindList);
        TermTrieEntry *e = in.found;
        KI_ASSERT(e != nullptr, "e");
        if (in.created) *created = 1;
        // Bursting relinks entries but does not move them, so e remains valid for the return
        // below.
        if (in.passed >= kBurstDepth) burst(trie, slot, offset);
        return &e->data;
    }
}

// Only a hint to the processor that changes nothing in the trie. It reads just the root's link and
// requests the memory behind it.
void TermTriePrefetch(const TermTrie *trie, const uint8_t *term, uint16_t termLen) {
    if (termLen == 0) return;
    const uint64_t child = trie->root->follows[trie->map[term[0]]];
    switch (kind_of(child)) {
        case TermTrieKindFat:
            // The address of the second byte's link is computed without reading the level itself.
            if (termLen > 1)
                __builtin_prefetch(&ptr_of<TermTrieFatLevel>(child)->follows[trie->map[term[1]]]);
            break;
        case TermTrieKindCompact:
            __builtin_prefetch(ptr_of<TermTrieCompactLevel>(child));
            break;
        case TermTrieKindList:
            __builtin_prefetch(ptr_of<TermTrieEntry>(child));
            break;
        default:
            break;
    }
}

// ---- Walks ----

static void walk_child(uint64_t link, uint32_t depth, bool sorted, TermTrieEntryCallback callback,
                       void *context) {
    // Entering a level adds one to depth; a list gets the depth of the level it hangs from and
    // ignores it.
    switch (kind_of(link)) {
        case TermTrieKindList:
            _TermTrieWalkList(ptr_of<TermTrieEntry>(link), depth, sorted, callback, context);
            break;
        case TermTrieKindCompact:
            _TermTrieWalkCompact(ptr_of<TermTrieCompactLevel>(link), depth + 1, sorted, callback,
                                 context);
            break;
        case TermTrieKindFat:
            _TermTrieWalkFat(ptr_of<TermTrieFatLevel>(link), depth + 1, sorted, callback, context);
            break;
        default:
            KI_ASSERT(link == 0, "level->follows[i]==0");
    }
}

void _TermTrieWalkFat(TermTrieFatLevel *level, uint32_t depth, bool sorted,
                      TermTrieEntryCallback callback, void *context) {
    // A term ending here is a prefix of all terms below, so reporting it first keeps a sorted walk
    // in order. Levels go in ascending byte order either way; sorted matters only inside lists.
    if (level->payload) callback(context, reinterpret_cast<TermTrieEntry *>(level->payload));
    for (int i = 0; i < 256; ++i)
        if (level->follows[i]) walk_child(level->follows[i], depth, sorted, callback, context);
}

void _TermTrieWalkCompact(TermTrieCompactLevel *level, uint32_t depth, bool sorted,
                          TermTrieEntryCallback callback, void *context) {
    if (level->payload) callback(context, reinterpret_cast<TermTrieEntry *>(level->payload));
    // Packed children are already in byte order, so the bitmap is not needed.
    for (unsigned i = 0; i < level->count; ++i) {
        KI_ASSERT(level->children[i] != 0, "level->follows[pos]==0");
        walk_child(level->children[i], depth, sorted, callback, context);
    }
}

void _TermTrieWalkList(TermTrieEntry *root, uint32_t, bool sorted, TermTrieEntryCallback callback,
                       void *context) {
    TermTrieEntry *stack[2 * kStackMax + 2];
    uint32_t depth = 0;
    if (!sorted) {
        if (root) stack[depth++] = root;
        while (depth) {
            TermTrieEntry *e = stack[--depth];
            // Both links are read before the callback, so the walk goes on correctly even if the
            // callback changes them.
            TermTrieEntry *l = node(e->left), *r = node(e->right);
            callback(context, e);
            KI_ASSERT(depth + 2 <= 2 * kStackMax + 2, "depth<15");
            // Pushed first so that the left subtree is taken from the stack before it.
            if (r) stack[depth++] = r;
            if (l) stack[depth++] = l;
        }
        return;
    }
    TermTrieEntry *cur = root;
    while (cur || depth) {
        while (cur) {
            KI_ASSERT(depth < 2 * kStackMax + 2, "depth<15");
            stack[depth++] = cur;
            cur = node(cur->left);
        }
        cur = stack[--depth];
        // Read ahead of the callback here as well.
        TermTrieEntry *right = node(cur->right);
        callback(context, cur);
        cur = right;
    }
}

// Sorted order is that of the mapped bytes, not of the bytes handed to TermTrieResolve.
void TermTrieWalk(TermTrie *trie, bool sorted, TermTrieEntryCallback callback, void *context) {
    _TermTrieWalkFat(trie->root, 0, sorted, callback, context);
}
