// The per-index entries of the content-index hook table over the current-format object, kept
// apart from the hook table so that its translation unit sees only that object's header.
#pragma once

#include <cstdint>

struct ContentIndex;

namespace ki::ci_current {
bool valid(const ContentIndex *ci);
bool writable(const ContentIndex *ci);
uint32_t id(const ContentIndex *ci);
uint64_t base(const ContentIndex *ci);
uint64_t max_docid(const ContentIndex *ci);
uint32_t transaction_id(const ContentIndex *ci);
bool emergency(const ContentIndex *ci);
uint32_t merge_count(const ContentIndex *ci);
bool compacted(const ContentIndex *ci);
uint64_t delete_count(const ContentIndex *ci);
uint8_t split_state(const ContentIndex *ci);
void set_issued_split(ContentIndex *ci);
uint64_t size(ContentIndex *ci, bool withTermEstimate);
bool should_flush(ContentIndex *ci, bool aggressive, uint32_t level);
int flush(ContentIndex *ci, bool fromSync, bool (*lowSpace)(void *), void *context);
uint64_t docid_for_oid(ContentIndex *ci, uint64_t oid);
void make_invalid(ContentIndex *ci);
bool delete_document(ContentIndex *ci, uint64_t docId, uint64_t oid);
bool reassign(ContentIndex *ci, uint64_t docId, uint64_t oldOid, uint64_t newOid);
}  // namespace ki::ci_current
