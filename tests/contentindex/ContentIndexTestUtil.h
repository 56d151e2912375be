// Helpers of the content-index tests: the documents of one posting record read back through the
// payload iterators.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "common/indexset/CIIndexSet.h"
#include "postings/Payload.h"
#include "postings/PayloadIterator.h"

namespace cit {

// The documents (below maxDoc) of the posting record at offset of pd; none for offset 0.
inline std::set<uint32_t> read_postings(PayloadData *pd, uint64_t offset, uint32_t maxDoc) {
    if (!offset) return {};
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    oqpush_offset_t(&q, offset);
    PayloadIterator it;
    EXPECT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, maxDoc, 0, false));
    ItemIteratorRef item = &it.item;
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, pd, maxDoc);
    uint32_t low, high;
    while (BulkPayloadIterator_Step(bulk, &low, &high)) {
    }
    std::set<uint32_t> d;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(it.item.result, &e, 1, it.item.result->_end);
    while (uint32_t id = CIIndexSetEnumeratorNext(&e)) d.insert(id);
    CIIndexSetEnumeratorDispose(&e);
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy(&it);
    return d;
}

}  // namespace cit
