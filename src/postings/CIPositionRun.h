// Word positions of an update set: one node per content term, the open document's positions as
// an inline value plus a chain of 8-byte units, finished documents packed into blobs chained
// newest first; position runs and the header of a position record. Positions count words from 1
// and rise strictly within a document, so every blob value is nonzero and a 0 byte ends a blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "postings/PostingBase.h"

struct bit_vector;

constexpr int kPositionNodeMemoryTag = 246;
constexpr int kPositionUnitMemoryTag = 247;
constexpr uint32_t kPositionNodeInitialCapacity = 65536;
constexpr uint32_t kPositionUnitInitialCapacity = 131072;
constexpr uint32_t kPositionBlobSpare = 4;  // room for a first value that may grow in place

// One term's positions (index 0 of the table stands for none).
struct PositionNode {
    uint32_t position;   // newest position in the open document; 0 when none is open
    uint32_t next;       // older positions of the open document (single units), then the newest
                         // finished blob (0: none)
    uint32_t immedFreq;  // positions recorded for the open document
    uint32_t docId;      // the open (or last opened) document, relative to the set's base; for
                         // a node a stream restored, the document of its newest blob
    uint64_t offset;     // file offset of the term's newest position-flush record (0: none)
};

// The unit store is addressed in 4-byte words. A single unit takes two words: one position and
// the next unit. A blob takes words from its first: u32 link to the next older blob (0: none),
// then its bytes up to the value that starts with a 0 byte, padding. Its length is found by
// stepping over the values.
struct PositionUnit {
    uint32_t position;
    uint32_t next;
};

struct PositionInfo {
    PositionNode *node_table = nullptr;  // anonymous memory, tag 246
    uint32_t next_term_id = 1;
    uint32_t node_capacity = 0;
    uint32_t *info_store = nullptr;  // anonymous memory, tag 247
    uint32_t free_list = 0;          // single free units linked through next
    uint32_t _info_next = 1;         // in words
    uint32_t unit_capacity = 0;      // in words
    uint32_t populated = 0;          // words below this have been faulted in
    bool docDeltas = false;          // blobs start with a document delta
};

// Empties the unit store and sets the delta flag; the node table is left to its owner.
void PositionInfoInit(PositionInfo *info, bool docDeltas);
// Unmaps the unit store and the node table.
void PositionInfoDestroy(PositionInfo *info);
// Makes the node table hold at least n nodes (65536 at first, doubling).
void PositionInfoReserveNodes(PositionInfo *info, uint64_t n);
// Takes the nodes and units over into *old and gives info a fresh table of the same capacity and
// node count whose nodes keep only their record offset, and an empty unit store. The caller holds
// the positions lock and the set's lock for writing, and destroys *old.
void PositionInfoTakeOver(PositionInfo *info, PositionInfo *old);
// A new zeroed node at next_term_id; returns its index.
uint32_t PositionInfoNewNode(PositionInfo *info);
inline PositionNode *PositionInfoNode(PositionInfo *info, uint32_t termId) {
    return info->node_table + termId;
}
// The single unit at word u.
inline PositionUnit CIPositionUnit(const PositionInfo *info, uint32_t u) {
    return PositionUnit{info->info_store[u], info->info_store[u + 1]};
}

// Records word position of a content term in document docId (relative) and returns 1 when it is
// the term's first occurrence in the document, else 0. The term's newest posting moves on, or is
// taken over from oldDocId when the document comes back under a new id.
int pushContentTermData(PositionInfo *info, PostingBase *base, TermUpdate *term, uint32_t docId,
                        uint32_t oldDocId, uint32_t position, bool created);

// The same for a document's every position of the term at once: body holds them as a blob
// does, without its document value (the newest position, then the differences down to the
// oldest, then 0), count of them. The document is stored packed, its own id first, as a restore
// leaves a node; the answer and what is stored are those of count calls in rising order.
int pushContentTermDocument(PositionInfo *info, PostingBase *base, TermUpdate *term, uint32_t docId,
                            uint32_t oldDocId, const uint8_t *body, uint32_t bodyLength,
                            uint32_t count, bool created);

// Asks for the cache line at p. An explicit instruction on x86: GCC drops the builtin here.
inline void ci_prefetch(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Hints that the position node numbered id (0: none) is read soon.
inline void CIPositionPrefetchNode(const PositionInfo *info, uint32_t id) {
    if (id && id < info->next_term_id) ci_prefetch(info->node_table + id);
}
// The same for the node's newest blob; reads the node.
inline void CIPositionPrefetchBlob(const PositionInfo *info, uint32_t id) {
    if (!id || id >= info->next_term_id) return;
    const uint32_t unit = info->node_table[id].next;
    if (unit && unit < info->_info_next) {
        const char *p = reinterpret_cast<const char *>(info->info_store + unit);
        ci_prefetch(p);
        ci_prefetch(p + 64);
    }
}

// Packs the node's open document into a blob stored in the unit store and returns its unit; with
// reset the document's single units are freed and the node points at the blob.
uint32_t CIPositionNodeFinalizeDocument(PositionInfo *info, PositionNode *node, uint32_t delta,
                                        uint32_t spare, bool reset);
// The same blob's bytes, appended to out; the set is not touched.
void CIPositionNodeDocumentBytes(const PositionInfo *info, const PositionNode *node, uint32_t delta,
                                 std::vector<uint8_t> *out);

// A blob in the unit store.
struct PositionBlob {
    const uint8_t *bytes;
    uint32_t length;
    uint32_t link;
};
PositionBlob CIPositionBlob(const PositionInfo *info, uint32_t unit);
// Stores a blob of length bytes (ending in 0) with link, with spare bytes of room; its unit.
uint32_t CIPositionStoreBlob(PositionInfo *info, const uint8_t *bytes, uint32_t length,
                             uint32_t link, uint32_t spare);
// Points a stored blob at the next older one.
void CIPositionSetBlobLink(PositionInfo *info, uint32_t unit, uint32_t link);

// A term's blobs concatenated, newest document first.
struct ci_position_run {
    size_t capacity;
    size_t used;
    uint8_t *buffer;
};
void ci_position_run_init(ci_position_run *run);
void ci_position_run_add_bytes(ci_position_run *run, size_t length, const uint8_t *bytes);
void ci_position_run_destroy(ci_position_run *run);

// Appends the node's blobs to run; the open document is finalized first (delta: its own id, with
// spare room). A document whose bit is set in deleted (may be NULL) keeps only its delta and the
// bytes 01 00, so that the delta chain stays whole.
void CIBuildPositionRun(PositionInfo *info, const bit_vector *deleted, PositionNode *node,
                        ci_position_run *run, bool reset);
// The same from blob on, for a node whose open document (if any) is already the blob first: reads
// the nodes and the unit store only, so runs of separate nodes may be built side by side.
void CIAppendPositionChain(const PositionInfo *info, const bit_vector *deleted,
                           const PositionNode *node, uint32_t blob, ci_position_run *run);

// Header of a position record: A (previous merged record, 0: none) and B (newest position-flush
// record). With A the values A x 2 + 1 and B x 2, else B x 2 alone, each a 64-bit form-B varint.
size_t CIWritePositionHeader(uint8_t *buffer, size_t offset, uint64_t a, uint64_t b);
// (Read by CIReadPositionHeader of the position iterators.)

// Checks a blob read from outside: values nonzero up to a single final 0, positions staying at or
// above 1, and with deltas a first value d that is nonzero. *delta receives d (0 without deltas).
[[nodiscard]] bool CIPositionBlobIsSound(const uint8_t *bytes, uint32_t length, bool docDeltas,
                                         uint32_t *delta);
