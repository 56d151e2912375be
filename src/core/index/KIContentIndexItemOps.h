// Item operations of one current-format content index (an opaque pointer), the defaults of the
// hook table's item-update entries.
#pragma once

#include <host/Tessel.h>

#include <cstdint>

namespace ki::ciitem {
bool writable(void *ci);
uint32_t transaction_id(void *ci);
bool emergency(void *ci);
uint64_t max_doc_id(void *ci);
int update_content(void *ci, int pathCount, const uint64_t *path, uint64_t oid, uint8_t group,
                   TSDictionaryRef oldAttributes, TSDictionaryRef decoded, TSDictionaryRef extra,
                   uint64_t docId, uint64_t *newDocId, uint32_t kind, bool legacyTokenizer);
bool delete_document(void *ci, uint64_t docId, uint64_t oid);
bool should_flush(void *ci, bool aggressive, uint32_t level);
void update_timestamp(void *ci, int64_t seconds, bool importerPlain, bool live);
}  // namespace ki::ciitem
