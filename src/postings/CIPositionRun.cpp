// Position nodes, units and blobs of an update set; position runs and record headers. Every
// change runs under the content index's positions lock and the set's write lock.
#include "postings/CIPositionRun.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "base/KILog.h"
#include "common/slab/VMTags.h"
#include "common/storage/BitVector.h"
#include "common/streams/VInt.h"

namespace {

constexpr size_t kRunInitialCapacity = 32768;
constexpr uint32_t kMaxUnits = 1u << 31;  // words
constexpr size_t kWordBytes = sizeof(uint32_t);
constexpr uint32_t kLinkBytes = 4;

void grow_units(PositionInfo *info) {
    const uint64_t wanted =
        info->unit_capacity ? uint64_t(info->unit_capacity) * 2 : kPositionUnitInitialCapacity;
    KI_CHECK(__FILE__, wanted <= kMaxUnits, "0 == kr", "position units full at %u",
             info->unit_capacity);
    void *store = info->info_store;
    const int kr = my_vm_reallocate(&store, size_t(info->unit_capacity) * kWordBytes,
                                    size_t(wanted) * kWordBytes, kPositionUnitMemoryTag);
    KI_CHECK(__FILE__, kr == 0, "0 == kr", "kr:%d", kr);
    info->info_store = static_cast<uint32_t *>(store);
    // The sizes are read for the set's statistics beside a flush that grows them.
    __atomic_store_n(&info->unit_capacity, uint32_t(wanted), __ATOMIC_RELAXED);
}

// Words are taken front to back: the pages of the next stretch are faulted in at once.
void populate_ahead(PositionInfo *info, uint32_t end) {
    constexpr uint32_t kStretch = 65536;  // 256 KiB
    uint32_t to = info->populated;
    while (to < end) to = info->unit_capacity - to > kStretch ? to + kStretch : info->unit_capacity;
    ki::vm_populate(info->info_store + info->populated, size_t(to - info->populated) * kWordBytes);
    info->populated = to;
}

// n words from the end of the store.
uint32_t take_units(PositionInfo *info, uint32_t n) {
    while (uint64_t(info->_info_next) + n >= info->unit_capacity) grow_units(info);
    const uint32_t first = info->_info_next;
    __atomic_store_n(&info->_info_next, first + n, __ATOMIC_RELAXED);
    if (first + n > info->populated) populate_ahead(info, first + n);
    return first;
}

uint32_t take_unit(PositionInfo *info) {
    if (const uint32_t u = info->free_list) {
        info->free_list = info->info_store[u + 1];
        return u;
    }
    return take_units(info, 2);
}

void put_unit(PositionInfo *info, uint32_t u, uint32_t position, uint32_t next) {
    info->info_store[u] = position;
    info->info_store[u + 1] = next;
}

// Frees the two words at u as a single unit (the first two of a blob no longer linked, too).
void free_unit(PositionInfo *info, uint32_t u) {
    info->info_store[u + 1] = info->free_list;
    info->free_list = u;
}

uint8_t *blob_at(const PositionInfo *info, uint32_t unit) {
    return reinterpret_cast<uint8_t *>(info->info_store + unit);
}

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Words a blob of length bytes takes with spare bytes of room; at least a single unit's two.
uint32_t units_for(uint32_t length, uint32_t spare) {
    return (kLinkBytes + length + spare + kWordBytes - 1) / kWordBytes;
}

// Bytes of the value whose first byte is first.
size_t value_bytes(uint8_t first) { return first >= 0xF0 ? 5 : v2_length_from_first(first); }

// Offset of the first value from 0 on that starts with a 0 byte (only a blob's final 0 is written
// so), stepping over whole values, or an offset at or past limit (the bytes readable). Eight
// single-byte values, 1 to 0x7F each, are stepped over at once.
size_t end_of_values(const uint8_t *bytes, size_t limit) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t n = 0;
    for (;;) {
        while (n + 8 <= limit) {
            uint64_t w;
            memcpy(&w, bytes + n, 8);
            // A byte of 0 borrows into its high bit, a byte from 0x80 on has it.
            if (((w - kOnes) | w) & kHighs) break;
            n += 8;
        }
        if (n >= limit || bytes[n] == 0) return n;
        n += value_bytes(bytes[n]);
    }
}

// Length of the blob whose bytes start at bytes, within limit readable bytes: its values up to
// and with the final 0.
uint32_t blob_length(const uint8_t *bytes, size_t limit) {
    const size_t n = end_of_values(bytes, limit);
    KI_CHECK(__FILE__, n < limit, "blob end", "limit:%zu", limit);
    return uint32_t(n + 1);
}

// Whether length bytes are one blob as blob_length reads it.
bool spans_blob(const uint8_t *bytes, uint32_t length) {
    return end_of_values(bytes, length) + 1 == length;
}

// Bytes readable from the bytes of the blob at unit on: up to the used end, or for a unit past it
// (a broken link) up to the end of the store.
size_t blob_room(const PositionInfo *info, uint32_t unit) {
    uint32_t end = __atomic_load_n(&info->_info_next, __ATOMIC_RELAXED);
    if (unit >= end) end = __atomic_load_n(&info->unit_capacity, __ATOMIC_RELAXED);
    return unit < end ? size_t(end - unit) * kWordBytes - kLinkBytes : 0;
}

void check_link(const PositionInfo *info, uint32_t unit, const PositionNode *node) {
    KI_CHECK(__FILE__, unit < info->_info_next,
             "posStart < (uint8_t*)(positions->info_store+positions->_info_next)",
             "base:%p value:%u info next:%u size:%u docId:%u",
             static_cast<void *>(info->info_store), unit, info->_info_next, info->unit_capacity,
             node ? node->docId : 0);
}

// Rewrites the first value of the newest blob at unit, which ends at oldEnd, as value; returns the
// blob's unit, a fresh one when the value outgrows the words the blob has (the old one's first two
// are freed). A value of the old one's size is written in place without reading the rest.
uint32_t rewrite_first_value(PositionInfo *info, uint32_t unit, size_t oldEnd, uint32_t value) {
    uint8_t *bytes = blob_at(info, unit) + kLinkBytes;
    uint8_t head[kV2VInt32MaxBytes];
    const size_t newLen = v2_writeVInt32(head, 0, value);
    if (newLen == oldEnd) {
        memcpy(bytes, head, newLen);
        return unit;
    }
    const uint32_t length = blob_length(bytes, blob_room(info, unit));
    const uint32_t newLength = uint32_t(length - oldEnd + newLen);
    if (units_for(newLength, 0) > units_for(length, 0)) {
        std::vector<uint8_t> grown(head, head + newLen);
        grown.insert(grown.end(), bytes + oldEnd, bytes + length);
        const uint32_t fresh =
            CIPositionStoreBlob(info, grown.data(), newLength, load32(blob_at(info, unit)), 0);
        free_unit(info, unit);
        return fresh;
    }
    memmove(bytes + newLen, bytes + oldEnd, length - oldEnd);
    memcpy(bytes, head, newLen);
    return unit;
}

// Before document docId: the node's open document is packed with its delta, or its newest blob,
// which holds its own document's id first, gets the delta instead.
void close_document(PositionInfo *info, uint32_t termId, uint32_t docId) {
    PositionNode *node = PositionInfoNode(info, termId);
    if (node->immedFreq) {
        KI_CHECK(__FILE__, docId > node->docId, "docID > node->docId", "doc:%u node doc:%u", docId,
                 node->docId);
        CIPositionNodeFinalizeDocument(info, node, docId - node->docId, 0, true);
    } else if (node->next && info->docDeltas) {
        // The set's own blobs: the first value is read without the blob's length.
        size_t end = 0;
        const uint32_t old = v2_readVInt32(blob_at(info, node->next) + kLinkBytes, &end);
        KI_CHECK(__FILE__, old && old < docId, "oldDocId&&oldDocId<docID", "old:%u id:%u", old,
                 docId);
        const uint32_t unit = rewrite_first_value(info, node->next, end, docId - old);
        info->node_table[termId].next = unit;
    }
}

}  // namespace

void PositionInfoInit(PositionInfo *info, bool docDeltas) {
    info->info_store = nullptr;
    info->free_list = 0;
    info->_info_next = 1;
    info->unit_capacity = 0;
    info->populated = 0;
    info->docDeltas = docDeltas;
}

void PositionInfoDestroy(PositionInfo *info) {
    if (info->info_store)
        ki::vm_unmap_anon(info->info_store, size_t(info->unit_capacity) * kWordBytes,
                          kPositionUnitMemoryTag);
    if (info->node_table)
        ki::vm_unmap_anon(info->node_table, size_t(info->node_capacity) * sizeof(PositionNode),
                          kPositionNodeMemoryTag);
    *info = PositionInfo{};
}

void PositionInfoReserveNodes(PositionInfo *info, uint64_t n) {
    if (n <= info->node_capacity) return;
    uint64_t capacity = info->node_capacity ? info->node_capacity : kPositionNodeInitialCapacity;
    while (capacity < n) capacity *= 2;
    KI_CHECK(__FILE__, capacity <= kMaxUnits, "kr == 0", "position nodes: %llu",
             static_cast<unsigned long long>(capacity));
    void *table = info->node_table;
    const int kr =
        my_vm_reallocate(&table, size_t(info->node_capacity) * sizeof(PositionNode),
                         size_t(capacity) * sizeof(PositionNode), kPositionNodeMemoryTag);
    KI_CHECK(__FILE__, kr == 0, "kr == 0", "kr:%d", kr);
    info->node_table = static_cast<PositionNode *>(table);
    info->node_capacity = uint32_t(capacity);
}

void PositionInfoTakeOver(PositionInfo *info, PositionInfo *old) {
    *old = *info;
    PositionNode *fresh = nullptr;
    if (old->node_capacity) {
        void *table = ki::vm_map_anon(size_t(old->node_capacity) * sizeof(PositionNode),
                                      kPositionNodeMemoryTag);
        KI_CHECK(__FILE__, table != MAP_FAILED, "kr == 0", "position nodes: %u",
                 old->node_capacity);
        fresh = static_cast<PositionNode *>(table);
        for (uint32_t i = 1; i < old->next_term_id; ++i)
            fresh[i].offset = old->node_table[i].offset;
    }
    info->node_table = fresh;
    PositionInfoInit(info, old->docDeltas);
}

uint32_t PositionInfoNewNode(PositionInfo *info) {
    PositionInfoReserveNodes(info, uint64_t(info->next_term_id) + 1);
    const uint32_t id = info->next_term_id++;
    info->node_table[id] = PositionNode{};
    return id;
}

namespace {

// The term's first position in docId: a new node, or the node's earlier document packed first.
int start_document(PositionInfo *info, TermUpdate *term, uint32_t termId, uint32_t position,
                   uint32_t docId) {
    if (!termId) {
        termId = PositionInfoNewNode(info);
        *PositionInfoNode(info, termId) = PositionNode{position, 0, 1, docId, 0};
        term->rel.termId = termId;
        return 1;
    }
    close_document(info, termId, docId);
    PositionNode *node = PositionInfoNode(info, termId);
    node->position = position;
    node->immedFreq = 1;
    node->docId = docId;
    return 1;
}

}  // namespace

int pushContentTermData(PositionInfo *info, PostingBase *base, TermUpdate *term, uint32_t docId,
                        uint32_t oldDocId, uint32_t position, bool created) {
    if (created) {
        const uint32_t id = PositionInfoNewNode(info);
        *PositionInfoNode(info, id) = PositionNode{position, 0, 1, docId, 0};
        term->rel = RelativePosting{0, 1, docId, id};
        return 1;
    }
    const bool wasUpdate = termUpdateIsUpdate(*term);
    uint32_t termId = wasUpdate ? 0 : term->rel.termId;
    PositionNode *node = termId ? PositionInfoNode(info, termId) : nullptr;

    if (!wasUpdate && term->rel.docId == docId) {
        ++term->rel.freq;
        // A term that met this document outside the text has no node yet, or its node still
        // holds an earlier document (or nothing since a flush): this is the document's first
        // position. One whose document was already packed (an id given twice) keeps what it has.
        if (!node || node->docId != docId)
            return start_document(info, term, termId, position, docId);
        if (node->immedFreq == 0) return 0;
        KI_CHECK(__FILE__, position > node->position, "position > node->info.position",
                 "pos:%u prev:%u freq:%u doc:%u off:%llx", position, node->position,
                 node->immedFreq, docId, static_cast<unsigned long long>(node->offset));
        const uint32_t u = take_unit(info);
        node = PositionInfoNode(info, termId);
        put_unit(info, u, node->position, node->next);
        node->position = position;
        node->next = u;
        ++node->immedFreq;
        return 0;
    }

    // The document comes back under a new id while the term's newest posting and positions are
    // its old id's (open, or packed by a restore): its positions so far are dropped.
    if (!wasUpdate && oldDocId && term->rel.docId == oldDocId && node && node->docId == oldDocId &&
        (node->immedFreq || node->next)) {
        term->rel.docId = docId;
        term->rel.freq = 1;
        uint32_t u = node->next;
        if (node->immedFreq) {
            for (uint32_t i = 1; i < node->immedFreq; ++i) {
                KI_CHECK(__FILE__, u != 0, "info");
                const uint32_t next = CIPositionUnit(info, u).next;
                free_unit(info, u);
                u = next;
            }
        } else {
            u = CIPositionBlob(info, u).link;
        }
        node->next = u;
        if (u && info->docDeltas) {
            // The older blob's delta was from the old id.
            const PositionBlob blob = CIPositionBlob(info, u);
            size_t end = 0;
            const uint32_t d = v2_readVInt32(blob.bytes, &end, blob.length);
            const uint32_t grown = d + (docId - oldDocId);
            uint8_t head[kV2VInt32MaxBytes];
            const size_t wl = v2_writeVInt32(head, 0, grown);
            if (wl == end) {
                memcpy(blob_at(info, u) + kLinkBytes, head, wl);
            } else {
                KI_CHECK(__FILE__, wl > end, "wl>rl");
                std::vector<uint8_t> bytes(head, head + wl);
                bytes.insert(bytes.end(), blob.bytes + end, blob.bytes + blob.length);
                const uint32_t fresh =
                    CIPositionStoreBlob(info, bytes.data(), uint32_t(bytes.size()), blob.link, 0);
                free_unit(info, u);
                node = PositionInfoNode(info, termId);
                node->next = fresh;
            }
        }
        *node = PositionNode{position, node->next, 1, docId, node->offset};
        return 1;
    }

    // A document the term has not met yet: the newest posting moves on.
    if (!wasUpdate && oldDocId && term->rel.docId == oldDocId) {
        term->rel.docId = docId;
        term->rel.freq = 1;
    } else {
        addToExistingTermUpdateList(base, term, false);
        term->rel.freq = 1;
        term->rel.docId = docId;
        term->rel.termId = termId;
    }
    return start_document(info, term, termId, position, docId);
}

int pushContentTermDocument(PositionInfo *info, PostingBase *base, TermUpdate *term,
                            uint32_t docId, uint32_t oldDocId, const uint8_t *body,
                            uint32_t bodyLength, uint32_t count, bool created) {
    KI_CHECK(__FILE__, count >= 1 && bodyLength >= 2 && body[bodyLength - 1] == 0, "body");
    const bool wasUpdate = !created && termUpdateIsUpdate(*term);
    if (!created && !wasUpdate &&
        (term->rel.docId == docId || (oldDocId && term->rel.docId == oldDocId))) {
        // The term met the document already, or holds its old id: one position at a time.
        std::vector<uint32_t> positions(count);
        size_t at = 0;
        uint32_t p = v2_readVInt32(body, &at, bodyLength);
        for (uint32_t i = count; i-- > 0;) {
            positions[i] = p;
            if (i) p -= v2_readVInt32(body, &at, bodyLength);
        }
        int first = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const int r = pushContentTermData(info, base, term, docId, oldDocId, positions[i], false);
            if (i == 0) first = r;
        }
        return first;
    }
    uint32_t termId = 0;
    if (!created) {
        if (!wasUpdate) termId = term->rel.termId;
        addToExistingTermUpdateList(base, term, false);
    } else {
        term->rel.link = 0;
    }
    uint32_t link = 0;
    if (termId) {
        close_document(info, termId, docId);
        link = PositionInfoNode(info, termId)->next;
    } else {
        termId = PositionInfoNewNode(info);
    }
    uint8_t head[kV2VInt32MaxBytes];
    const size_t headLength = info->docDeltas ? v2_writeVInt32(head, 0, docId) : 0;
    const uint32_t length = uint32_t(headLength + bodyLength);
    const uint32_t blob = take_units(info, units_for(length, 0));
    uint8_t *at = blob_at(info, blob);
    store32(at, link);
    memcpy(at + kLinkBytes, head, headLength);
    memcpy(at + kLinkBytes + headLength, body, bodyLength);
    PositionNode *node = PositionInfoNode(info, termId);
    *node = PositionNode{0, blob, 0, docId, node->offset};
    term->rel.freq = count;
    term->rel.docId = docId;
    term->rel.termId = termId;
    return 1;
}

namespace {

// Bytes a document's blob may take.
size_t blob_bound(const PositionNode *node) { return 5 * (size_t(node->immedFreq) + 1) + 1; }

// Writes the open document's blob into out (blob_bound bytes); its length.
size_t document_bytes(const PositionInfo *info, const PositionNode *node, uint32_t delta,
                      uint8_t *out) {
    KI_CHECK(__FILE__, node->immedFreq >= 1, "immedFreq");
    size_t n = 0;
    if (info->docDeltas) n = v2_writeVInt32(out, n, delta);
    n = v2_writeVInt32(out, n, node->position);
    uint32_t previous = node->position;
    uint32_t u = node->next;
    for (uint32_t i = 1; i < node->immedFreq; ++i) {
        KI_CHECK(__FILE__, u != 0, "info || immedFreq <= 1");
        const PositionUnit unit = CIPositionUnit(info, u);
        KI_CHECK(__FILE__, unit.position != 0, "info->position");
        n = v2_writeVInt32(out, n, previous - unit.position);
        previous = unit.position;
        u = unit.next;
    }
    out[n++] = 0;
    return n;
}

constexpr size_t kBlobStackBytes = 4096;

}  // namespace

void CIPositionNodeDocumentBytes(const PositionInfo *info, const PositionNode *node, uint32_t delta,
                                 std::vector<uint8_t> *out) {
    const size_t start = out->size();
    out->resize(start + blob_bound(node));
    out->resize(start + document_bytes(info, node, delta, out->data() + start));
}

uint32_t CIPositionNodeFinalizeDocument(PositionInfo *info, PositionNode *node, uint32_t delta,
                                        uint32_t spare, bool reset) {
    const uint32_t termId = uint32_t(node - info->node_table);
    uint8_t stackBytes[kBlobStackBytes];
    std::vector<uint8_t> heapBytes;
    uint8_t *bytes = stackBytes;
    if (blob_bound(node) > sizeof stackBytes) {
        heapBytes.resize(blob_bound(node));
        bytes = heapBytes.data();
    }
    const size_t length = document_bytes(info, node, delta, bytes);
    // What follows the open document's single units: the previous blob.
    uint32_t u = node->next;
    for (uint32_t i = 1; i < node->immedFreq; ++i) {
        const uint32_t next = CIPositionUnit(info, u).next;
        if (reset) free_unit(info, u);
        u = next;
    }
    const uint32_t blob = CIPositionStoreBlob(info, bytes, uint32_t(length), u, spare);
    KI_CHECK(__FILE__, blob != 0, "posPtrStart!=0");
    if (reset) {
        node = info->node_table + termId;
        node->position = 0;
        node->next = blob;
        node->immedFreq = 0;
    }
    return blob;
}

PositionBlob CIPositionBlob(const PositionInfo *info, uint32_t unit) {
    const uint8_t *p = blob_at(info, unit);
    return PositionBlob{p + kLinkBytes, blob_length(p + kLinkBytes, blob_room(info, unit)),
                        load32(p)};
}

uint32_t CIPositionStoreBlob(PositionInfo *info, const uint8_t *bytes, uint32_t length,
                             uint32_t link, uint32_t spare) {
    KI_CHECK(__FILE__, spans_blob(bytes, length), "blob length", "len:%u", length);
    const uint32_t unit = take_units(info, units_for(length, spare));
    uint8_t *p = blob_at(info, unit);
    store32(p, link);
    memcpy(p + kLinkBytes, bytes, length);
    return unit;
}

void CIPositionSetBlobLink(PositionInfo *info, uint32_t unit, uint32_t link) {
    store32(blob_at(info, unit), link);
}

void ci_position_run_init(ci_position_run *run) {
    run->buffer = static_cast<uint8_t *>(malloc(kRunInitialCapacity));
    KI_CHECK(__FILE__, run->buffer != nullptr, "run->buffer");
    run->capacity = kRunInitialCapacity;
    run->used = 0;
}

void ci_position_run_add_bytes(ci_position_run *run, size_t length, const uint8_t *bytes) {
    KI_CHECK(__FILE__, length == 0 || bytes[length - 1] == 0, "len == 0 || bytes[len-1]==0");
    if (run->used + length >= run->capacity) {
        size_t capacity = run->capacity;
        while (run->used + length >= capacity) capacity *= 2;
        auto *grown = static_cast<uint8_t *>(realloc(run->buffer, capacity));
        KI_CHECK(__FILE__, grown != nullptr, "run->buffer");
        run->buffer = grown;
        run->capacity = capacity;
    }
    memcpy(run->buffer + run->used, bytes, length);
    run->used += length;
}

void ci_position_run_destroy(ci_position_run *run) {
    free(run->buffer);
    *run = ci_position_run{};
}

void CIBuildPositionRun(PositionInfo *info, const bit_vector *deleted, PositionNode *node,
                        ci_position_run *run, bool reset) {
    const uint32_t termId = uint32_t(node - info->node_table);
    uint32_t blob = node->immedFreq ? CIPositionNodeFinalizeDocument(info, node, node->docId,
                                                                     kPositionBlobSpare, reset)
                                    : node->next;
    CIAppendPositionChain(info, deleted, info->node_table + termId, blob, run);
}

void CIAppendPositionChain(const PositionInfo *info, const bit_vector *deleted,
                           const PositionNode *node, uint32_t blob, ci_position_run *run) {
    uint32_t docId = 0;
    bool first = true;
    while (blob) {
        check_link(info, blob, node);
        const PositionBlob b = CIPositionBlob(info, blob);
        if (info->docDeltas) {
            size_t end = 0;
            const uint32_t d = v2_readVInt32(b.bytes, &end, b.length);
            KI_CHECK(__FILE__, d != 0, "delta");
            if (first) {
                KI_CHECK(__FILE__, !node->docId || node->docId == d,
                         "!node->docId||node->docId==delta", "docId(%u):%u", node->docId, d);
                docId = d;
            } else {
                KI_CHECK(__FILE__, d < docId, "delta<docId", "delta:%u docId:%u", d, docId);
                docId -= d;
            }
            const bool gone = deleted && bit_vector_get(deleted, int64_t(docId));
            if (gone) {
                uint8_t reduced[kV2VInt32MaxBytes + 2];
                memcpy(reduced, b.bytes, end);
                reduced[end] = 0x01;
                reduced[end + 1] = 0x00;
                ci_position_run_add_bytes(run, end + 2, reduced);
            } else {
                ci_position_run_add_bytes(run, b.length, b.bytes);
            }
        } else {
            ci_position_run_add_bytes(run, b.length, b.bytes);
        }
        first = false;
        KI_CHECK(__FILE__, b.link < info->_info_next,
                 "*(PositionInfoRef*)posStart < positions->_info_next", "next:%u len:%u", b.link,
                 b.length);
        blob = b.link;
    }
}

size_t CIWritePositionHeader(uint8_t *buffer, size_t offset, uint64_t a, uint64_t b) {
    if (a) offset = v2_writeVInt64(buffer, offset, a * 2 + 1);
    return v2_writeVInt64(buffer, offset, b * 2);
}

bool CIPositionBlobIsSound(const uint8_t *bytes, uint32_t length, bool docDeltas, uint32_t *delta) {
    if (length < (docDeltas ? 3u : 2u) || bytes[length - 1] != 0) return false;
    size_t p = 0;
    bool malformed = false;
    *delta = 0;
    if (docDeltas) {
        *delta = v2_readVInt32(bytes, &p, length - 1, &malformed);
        if (malformed || *delta == 0) return false;
    }
    const uint64_t last = v2_readVInt32(bytes, &p, length - 1, &malformed);
    if (malformed || last == 0) return false;
    uint64_t below = 0;  // sum of the differences so far
    while (p < length - 1) {
        const uint32_t d = v2_readVInt32(bytes, &p, length - 1, &malformed);
        below += d;
        if (malformed || d == 0 || below >= last) return false;
    }
    return p == length - 1;
}
