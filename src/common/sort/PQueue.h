// Offset queues (an array sorted whole, or split around a file offset into an unsorted lower part
// and a sorted upper part) and binary min-heaps, one template instantiated per element type. Keys
// are what an element is compared by; moves always carry the whole element.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "common/sort/ParallelSort.h"

// A file offset: the low 62 bits are the value, the top two bits flags of the queue's user.
typedef uint64_t offset_t;
#define offset_t_GET_VALUE(x) ((x)&0x3FFFFFFFFFFFFFFFull)

// An offset and a reference-counted framework object that the entry owns.
struct PositionOffset_t {
    uint64_t offset;
    const void *object;
};
#define PositionOffset_t_GET_VALUE(x) ((x).offset)

namespace ki::sort {

struct OffsetTraits {
    using Element = offset_t;
    using Key = uint64_t;
    static Key key(const Element &e) { return offset_t_GET_VALUE(e); }
    static constexpr int64_t kInsertionThreshold = 33;
};

struct PositionOffsetTraits {
    using Element = PositionOffset_t;
    using Key = uint64_t;
    static Key key(const Element &e) { return e.offset; }
    static constexpr int64_t kInsertionThreshold = 17;
};

// Releases an entry's object through the framework, when the framework is linked in.
void release_position_object(const void *object);

constexpr uint64_t kNoCurrent = 0x3FFFFFFFFFFFFFFFull;

template <class Traits>
struct OQueue {
    typename Traits::Element *offsets = nullptr;
    int64_t size = 0;    // capacity in elements
    int64_t top = 0;     // entries of the lower part (of the whole queue before a split)
    int64_t bottom = 0;  // after a split: first upper entry not yet consumed
    int64_t end = 0;     // after a split: one past the last upper entry
    uint32_t split = 0;  // splits made
    uint64_t splitPoint = 0;
};

template <class Traits>
struct PQueue {
    typename Traits::Element *_offsets = nullptr;  // slot 0 is a zero sentinel
    int64_t size = 0;                              // capacity; the array has size + 2 slots
    int64_t next = 1;                              // first free slot
    uint64_t current = kNoCurrent;                 // key of the last pop, lowered by smaller pushes
    uint8_t lowered = 0;
    uint64_t lastPopped = 0;
};

template <class T>
T *checked_realloc(T *p, int64_t count) {
    void *q = std::realloc(p, static_cast<size_t>(count) * sizeof(T));
    KI_CHECK_ALLOC(__FILE__, q, "q != nullptr", "out of memory for %lld entries",
                   static_cast<long long>(count));
    return static_cast<T *>(q);
}

template <class Traits>
void oq_init(OQueue<Traits> *q, int64_t capacity) {
    *q = OQueue<Traits>{};
    q->size = capacity > 0 ? capacity : 0;
    q->offsets = checked_realloc<typename Traits::Element>(nullptr, q->size > 0 ? q->size : 1);
}

template <class Traits>
inline void oq_push(OQueue<Traits> *q, typename Traits::Element value) {
    KI_ASSERT(!q->split || q->splitPoint >= Traits::key(value),
              "!queue->split || queue->splitPoint>=offset_t_GET_VALUE(value)");
    if (q->top >= q->size) {
        KI_ASSERT(!q->split, "!queue->split");
        q->size = q->size > 0 ? q->size * 2 : 1;  // an empty queue must still grow
        q->offsets = checked_realloc(q->offsets, q->size);
    }
    q->offsets[q->top++] = value;
}

template <class Traits>
void oq_sort(OQueue<Traits> *q) {
    KI_ASSERT(!q->split, "!queue->split");
    if (q->top >= 2) parallel_qsort<Traits>(q->offsets, q->top);
}

// Partitions the current lower part around s (values below s first), sorts what lies at or
// above s and makes it the upper part to consume from bottom to end.
template <class Traits>
void oq_split(OQueue<Traits> *q, uint64_t s) {
    using E = typename Traits::Element;
    E *a = q->offsets;
    if (s == 0) {
        q->splitPoint = 0;
        q->split++;
        q->end = q->top;
        q->bottom = 0;
        q->top = 0;
        if (q->end >= 2) parallel_qsort<Traits>(a, q->end);
        return;
    }
    int64_t n = q->top;
    q->end = n;
    int64_t lower;
    bool parallel = n > 99999;
    if (parallel) {
        lower = big_split<Traits>(a, n - 1, s, high_priority_queue(), thread_count<Traits>());
    } else {
        int64_t i = 0, j = n;
        while (i < j) {
            if (Traits::key(a[i]) < s) {
                ++i;
                continue;
            }
            do --j;
            while (j > i && Traits::key(a[j]) >= s);
            if (j <= i) break;
            E t = a[i];
            a[i] = a[j];
            a[j] = t;
            ++i;
        }
        lower = i;
        for (int64_t k = lower; k < n; ++k)
            KI_ASSERT(!s || Traits::key(a[k]) < s * 2,
                      "!offset || offset_t_GET_VALUE(queue->offsets[i])<offset*2");
    }
    q->top = q->bottom = lower;
    if (n - lower >= 2) parallel_qsort<Traits>(a + lower, n - lower);

    KI_ASSERT(q->top <= q->end, "queue->top <= queue->end");
    for (int64_t k = lower; k < n; ++k) {
        KI_ASSERT(Traits::key(a[k]) >= s, "current >= offset");
        KI_ASSERT(k == lower || Traits::key(a[k]) >= Traits::key(a[k - 1]), "current >= last");
    }
    for (int64_t k = 0; k < lower; ++k) KI_ASSERT(Traits::key(a[k]) <= s, "current <= offset");
    // Entries equal to s may stay low on the parallel path only.
    KI_ASSERT(lower == 0 || parallel || Traits::key(a[0]) < s, "last<offset");
    q->split++;
    q->splitPoint = s;
}

template <class Traits>
void pq_init(PQueue<Traits> *h, int64_t capacity) {
    *h = PQueue<Traits>{};
    h->size = capacity > 0 ? capacity : 0;
    h->_offsets = checked_realloc<typename Traits::Element>(nullptr, h->size + 2);
    h->_offsets[0] = typename Traits::Element{};
}

template <class Traits>
inline void pq_push(PQueue<Traits> *h, typename Traits::Element value) {
    using E = typename Traits::Element;
    uint64_t k = Traits::key(value);
    if (k < h->current) {
        h->current = k;
        h->lowered = 1;
    }
    if (h->next + 2 >= h->size) {
        h->size = h->size > 0 ? h->size * 2 : 2;  // an empty heap must still grow
        h->_offsets = checked_realloc(h->_offsets, h->size + 2);
    }
    E *s = h->_offsets;
    int64_t i = h->next++;
    s[i] = value;
    while (i > 1 && !(Traits::key(s[i / 2]) < k)) {
        E t = s[i / 2];
        s[i / 2] = s[i];
        s[i] = t;
        i /= 2;
    }
}

template <class Traits>
inline typename Traits::Element pq_pop(PQueue<Traits> *h) {
    using E = typename Traits::Element;
    if (h->next == 1) {
        h->current = kNoCurrent;
        h->lowered = 0;
        return E{};
    }
    E *s = h->_offsets;
    E top = s[1];
    s[1] = s[--h->next];
    int64_t i = 1;
    while (i < h->size / 2) {
        int64_t l = 2 * i, r = l + 1, c = i;
        if (l < h->next && Traits::key(s[l]) < Traits::key(s[c])) c = l;
        if (r < h->next && Traits::key(s[r]) < Traits::key(s[c])) c = r;
        if (c == i) break;
        __builtin_prefetch(&s[2 * c]);
        E t = s[c];
        s[c] = s[i];
        s[i] = t;
        i = c;
    }
    KI_ASSERT(Traits::key(top) != 0, "offset_t_GET_VALUE(top) != 0");
    h->lastPopped = h->current = Traits::key(top);
    h->lowered = 0;
    return top;
}

}  // namespace ki::sort

typedef ki::sort::OQueue<ki::sort::OffsetTraits> OQueue_offset_t;
typedef ki::sort::OQueue<ki::sort::PositionOffsetTraits> OQueue_PositionOffset_t;
typedef ki::sort::PQueue<ki::sort::OffsetTraits> PQueue_offset_t;
typedef ki::sort::PQueue<ki::sort::PositionOffsetTraits> PQueue_PositionOffset_t;

void oqinit_offset_t(OQueue_offset_t *queue, int64_t capacity);
void oqinit_PositionOffset_t(OQueue_PositionOffset_t *queue, int64_t capacity);
void oqdispose_offset_t(OQueue_offset_t *queue);
// Releases the objects of the entries still held, then frees the array.
void oqdispose_PositionOffset_t(OQueue_PositionOffset_t *queue);
inline void oqpush_offset_t(OQueue_offset_t *queue, offset_t value) {
    ki::sort::oq_push(queue, value);
}
inline void oqpush_PositionOffset_t(OQueue_PositionOffset_t *queue, PositionOffset_t value) {
    ki::sort::oq_push(queue, value);
}
inline int64_t oqcount_offset_t(const OQueue_offset_t *queue) { return queue->top; }
inline int64_t oqcount_PositionOffset_t(const OQueue_PositionOffset_t *queue) { return queue->top; }
void oqsort_offset_t(OQueue_offset_t *queue);
void oqsplit_offset_t(OQueue_offset_t *queue, uint64_t offset);
void oqsplit_PositionOffset_t(OQueue_PositionOffset_t *queue, uint64_t offset);

void pqinit_offset_t(PQueue_offset_t *heap, int64_t capacity);
void pqinit_PositionOffset_t(PQueue_PositionOffset_t *heap, int64_t capacity);
void pqdispose_offset_t(PQueue_offset_t *heap);
void pqdispose_PositionOffset_t(PQueue_PositionOffset_t *heap);
inline void pqpush_offset_t(PQueue_offset_t *heap, offset_t value) {
    ki::sort::pq_push(heap, value);
}
inline void pqpush_PositionOffset_t(PQueue_PositionOffset_t *heap, PositionOffset_t value) {
    ki::sort::pq_push(heap, value);
}
inline offset_t pqpop_offset_t(PQueue_offset_t *heap) { return ki::sort::pq_pop(heap); }
inline PositionOffset_t pqpop_PositionOffset_t(PQueue_PositionOffset_t *heap) {
    return ki::sort::pq_pop(heap);
}
inline int64_t pqcount_offset_t(const PQueue_offset_t *heap) { return heap->next - 1; }
inline int64_t pqcount_PositionOffset_t(const PQueue_PositionOffset_t *heap) {
    return heap->next - 1;
}

void parallel_qsort_offset_t(offset_t *offsets, int64_t count);
void parallel_qsort_PositionOffset_t(PositionOffset_t *offsets, int64_t count);
