// Posting chunks: cost-model packer, range decoder and one-at-a-time enumerator. Writers trust
// their callers (ids strictly descending); decoders trust no byte of the buffer.
#include "postings/PostingChunk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "postings/disk_utils.h"

const uint32_t kPostingChunkChangeHintForFormat[20] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 1, 1, 1, 2, 2, 2, 2,
};

void runBufferReserve(RunBuffer *rb, size_t n) {
    if (rb->used + n <= rb->capacity) return;
    size_t capacity = rb->capacity ? rb->capacity : 64;
    while (capacity < rb->used + n) capacity *= 2;
    auto *bytes = static_cast<uint8_t *>(realloc(rb->bytes, capacity));
    KI_CHECK_ALLOC(__FILE__, bytes, "bytes != nullptr", "run buffer of %zu bytes", capacity);
    rb->bytes = bytes;
    rb->capacity = capacity;
}

void runBufferFree(RunBuffer *rb) {
    free(rb->bytes);
    *rb = RunBuffer{};
}

static inline void put_vint(RunBuffer *rb, uint64_t value) {
    runBufferReserve(rb, ci::kVIntReserve);
    rb->used = ci::writeVInt64(rb->bytes, rb->used, value);
}

// ---- Flatten context ----

void FlattenPostingsContextInit(FlattenPostingsContext *context) {
    context->entries0 = static_cast<uint64_t *>(calloc(16, sizeof(uint64_t)));
    context->entries1 = static_cast<uint64_t *>(calloc(16, sizeof(uint64_t)));
    context->chunkChanges = static_cast<uint8_t *>(calloc(16, 1));
    KI_ASSERT(context->entries0 && context->entries1 && context->chunkChanges);
    context->capacity0 = context->capacity1 = context->chunkChangesCapacity = 16;
}

void FlattenPostingsContextDestroy(FlattenPostingsContext *context) {
    if (!context) return;
    free(context->entries0);
    free(context->entries1);
    free(context->chunkChanges);
    memset(context, 0, sizeof(*context));
}

// ---- Packing ----

static inline uint32_t vint_width(uint32_t v) {
    if (v < (1u << 7)) return 1;
    if (v < (1u << 14)) return 2;
    if (v < (1u << 21)) return 3;
    if (v < (1u << 28)) return 4;
    return 5;
}

// Pass 1: from the lowest id upwards, the cheapest form of a chunk ending at each id and whether a
// run or bitmap should stop below it.
static void compute_hints(const uint32_t *D, uint32_t n, uint8_t *hint) {
    const uint32_t w = vint_width(D[0]);
    uint32_t deltaBase = 0, deltaStart = 0, steps = 0;
    uint32_t bitmapBase = 0, bitmapLow = D[n - 1];
    uint32_t runBase = 8, runLow = D[n - 1], runCount = 0;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t d = D[i];
        const uint32_t above = i ? D[i - 1] : 0;
        const uint32_t g = i ? above - d - 1 : 0;
        ++steps;
        const uint32_t c0 = deltaBase + 8 * (w + steps - deltaStart);
        const uint32_t c1 = bitmapBase + 16 * w + (d - bitmapLow + 1);
        const uint32_t c2 = runBase + 8 * (2 * w + 1 + (d - runLow) - runCount);
        uint32_t f;
        if (c1 < c0)
            f = c2 < c1 ? 2 : 1;
        else
            f = c2 < c0 ? 2 : 0;
        const uint32_t best = f == 0 ? c0 : f == 1 ? c1 : c2;
        const uint32_t bestBytes = (best + 7) & ~7u;
        const uint32_t runExt = runBase + 8 * ((d - runLow) - runCount + g);
        const uint32_t bitmapExt = bitmapBase + (d - bitmapLow + 1) + g;
        uint32_t flags = 0;
        if (best + 8 < runExt) flags |= 2;
        if (best + 4 < bitmapExt) flags |= 1;
        if (f != 0) {
            deltaBase = bestBytes;
            deltaStart = steps;
        }
        hint[i] = static_cast<uint8_t>(kPostingChunkChangeHintForFormat[4 * f + flags]);
        if (flags & 1) {
            bitmapBase = bestBytes;
            bitmapLow = above;
        }
        if (flags & 2) {
            runBase = bestBytes + 8;
            runLow = above;
            runCount = 0;
        } else {
            ++runCount;
        }
    }
}

static inline bool hint_ends_form(int form, uint8_t hint) {
    switch (form) {
        case kChunkFormDeltas:
            return hint >= 4;
        case kChunkFormBitmap:
            return hint & 1;
        default:
            return hint & 2;
    }
}

static int next_form(int last, uint8_t hint) {
    switch (hint) {
        case 0:
            return last;
        case 1:
            return last == kChunkFormBitmap ? kChunkFormDeltas : last;
        case 2:
            return last == kChunkFormRun ? kChunkFormDeltas : last;
        case 3:
            return kChunkFormDeltas;
        case 4:
            return last == kChunkFormDeltas ? kChunkFormBitmap : last;
        case 5:
            return last == kChunkFormRun ? kChunkFormRun : kChunkFormBitmap;
        case 6:
        case 7:
            return kChunkFormBitmap;
        case 8:
            return last == kChunkFormDeltas ? kChunkFormRun : last;
        case 9:
        case 11:
            return kChunkFormRun;
        default:
            return last == kChunkFormBitmap ? kChunkFormBitmap : kChunkFormRun;
    }
}

static void write_delta_list(RunBuffer *rb, const uint32_t *D, uint32_t start, uint32_t stop) {
    KI_ASSERT(rb->current > D[start], "expected %llu > %u", (unsigned long long)rb->current,
              D[start]);
    put_vint(rb, D[start]);
    rb->current = D[start];
    for (uint32_t j = start + 1; j < stop; ++j) {
        KI_ASSERT(rb->current > D[j], "expected %llu > %u", (unsigned long long)rb->current, D[j]);
        put_vint(rb, rb->current - D[j]);
        rb->current = D[j];
    }
    put_vint(rb, 0);
}

void packPostingChunk(RunBuffer *rb, int form, const uint32_t *D, const uint8_t *hints,
                      uint32_t count, uint32_t *index) {
    const uint32_t start = *index;
    KI_ASSERT(start < count);
    uint32_t stop = start + 1;
    while (stop < count && !(hints && hint_ends_form(form, hints[stop]))) ++stop;
    *index = stop;
    // A run needs two documents; one left alone is a one-entry delta list.
    if (form == kChunkFormDeltas || (form == kChunkFormRun && stop - start < 2)) {
        write_delta_list(rb, D, start, stop);
        return;
    }
    const uint32_t high = D[start];
    const uint32_t low = D[stop - 1];
    KI_ASSERT(rb->current > high, "expected %llu > %u", (unsigned long long)rb->current, high);
    const uint64_t A = low, B = uint64_t(high) + 1;
    put_vint(rb, A);
    put_vint(rb, B);
    if (form == kChunkFormBitmap) {
        const size_t nbytes = (B - A + 7) / 8;
        KI_ASSERT(nbytes > 0, "bitVectorCount > 0");
        runBufferReserve(rb, nbytes);
        uint8_t *bits = rb->bytes + rb->used;
        memset(bits, 0, nbytes);
        for (uint32_t j = start; j < stop; ++j) {
            KI_ASSERT(j == start || D[j] < D[j - 1], "expected %u > %u", D[j - 1], D[j]);
            const uint32_t bit = high - D[j];
            bits[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
        }
        rb->used += nbytes;
    } else {
        runBufferReserve(rb, 1);
        rb->bytes[rb->used++] = 0;
        uint64_t current = B;
        for (uint32_t j = start + 1; j < stop; ++j) {
            KI_ASSERT(D[j] < D[j - 1], "expected %u > %u", D[j - 1], D[j]);
            for (uint64_t m = uint64_t(D[j - 1]) - 1; m > D[j]; --m) {
                put_vint(rb, current - m);
                current = m;
            }
        }
        put_vint(rb, 0);
    }
    rb->current = low;
}

void packPostingChunks(RunBuffer *rb, const uint32_t *docIDs, uint32_t count,
                       FlattenPostingsContext *context) {
    if (count == 0) return;
    uint8_t *hints;
    uint8_t *temporary = nullptr;
    if (context) {
        if (context->chunkChangesCapacity < count) {
            auto *grown = static_cast<uint8_t *>(realloc(context->chunkChanges, count));
            KI_CHECK_ALLOC(__FILE__, grown, "packCtx->chunkChanges");
            context->chunkChanges = grown;
            context->chunkChangesCapacity = count;
        }
        hints = context->chunkChanges;
    } else {
        hints = temporary = static_cast<uint8_t *>(malloc(count));
        KI_CHECK_ALLOC(__FILE__, hints, "packCtx->chunkChanges");
    }
    memset(hints, 0, count);
    compute_hints(docIDs, count, hints);
    rb->current = UINT64_MAX;
    int form = hints[0] >= 4 ? static_cast<int>(kPostingChunkChangeHintForFormat[hints[0] + 8])
                             : kChunkFormDeltas;
    uint32_t i = 0;
    while (i < count) {
        packPostingChunk(rb, form, docIDs, hints, count, &i);
        if (i < count) form = next_form(form, hints[i]);
    }
    free(temporary);
}

void packPostingChunkUpdatesWithType(RunBuffer *rb, const uint64_t *docIDs, uint32_t type) {
    if (!docIDs || docIDs[0] == 0) return;
    put_vint(rb, docIDs[0]);
    put_vint(rb, docIDs[0]);
    put_vint(rb, type);
    rb->current = docIDs[0];
    for (const uint64_t *p = docIDs + 1; *p; ++p) {
        KI_ASSERT(rb->current > *p, "expected %llu > %llu", (unsigned long long)rb->current,
                  (unsigned long long)*p);
        put_vint(rb, rb->current - *p);
        rb->current = *p;
    }
    put_vint(rb, 0);
}

// ---- Decoding ----

namespace {
struct Reader {
    const uint8_t *buffer;
    size_t *offset;
    size_t length;
    bool u64(uint64_t *v) { return ci::readVInt64(buffer, offset, length, v); }
    bool u32(uint64_t *v) {
        uint32_t x;
        if (!ci::readVInt32(buffer, offset, length, &x)) return false;
        *v = x;
        return true;
    }
};
}  // namespace

static bool chunk_damaged(bool *damaged, const char *what) {
    kiLogError(LOG_CI, "damaged posting chunk: %s", what);
    if (damaged) *damaged = true;
    return false;
}

bool unpackPostingChunk(const uint8_t *buffer, size_t *offset, size_t bufferLength,
                        uint32_t maxValidId, PostingChunkCallback callback, void *context,
                        bool *damaged) {
    Reader r{buffer, offset, bufferLength};
    uint64_t A, B;
    if (!r.u64(&A)) return chunk_damaged(damaged, "offset < bufferLength");
    if (A == 0) return false;
    if (!r.u64(&B)) return chunk_damaged(damaged, "offset < bufferLength");

    if (A > B) {  // delta list
        uint64_t doc = A;
        if (doc >= maxValidId) return chunk_damaged(damaged, "docID < maxValidId");
        if (!callback(context, DocIDRange{doc, 1}, nullptr, postingTypeNormal)) return false;
        uint64_t d = B;
        while (d != 0) {
            if (d >= doc) return chunk_damaged(damaged, "delta <= docID");
            doc -= d;
            if (!callback(context, DocIDRange{doc, 1}, nullptr, postingTypeNormal)) return false;
            if (!r.u32(&d)) return chunk_damaged(damaged, "offset < bufferLength");
        }
        return true;
    }

    if (A < B) {
        if (A >= maxValidId) return chunk_damaged(damaged, "firstDocID < maxValidId");
        if (B > maxValidId) return chunk_damaged(damaged, "secondDocID <= maxValidId");
        if (*offset >= bufferLength) return chunk_damaged(damaged, "offset < bufferLength");
        const uint32_t span = static_cast<uint32_t>(B - A);
        if (buffer[*offset] != 0) {  // bitmap
            const size_t nbytes = (static_cast<size_t>(span) + 7) / 8;
            if (nbytes > bufferLength - *offset)
                return chunk_damaged(damaged, "newOffset <= bufferLength");
            // Bits past the span would name documents below A.
            const unsigned tail = span & 7;
            if (tail && (buffer[*offset + nbytes - 1] >> tail))
                return chunk_damaged(damaged, "bitmap bits past its range");
            const uint8_t *bits = buffer + *offset;
            *offset += nbytes;
            return callback(context, DocIDRange{A, span}, bits, postingTypeNormal);
        }
        ++*offset;  // run
        uint64_t cur = B;
        for (;;) {
            uint64_t d;
            if (!r.u32(&d)) return chunk_damaged(damaged, "offset < bufferLength");
            if (d == 0)
                return callback(context, DocIDRange{A, static_cast<uint32_t>(cur - A)}, nullptr,
                                postingTypeNormal);
            if (d >= cur - A) return chunk_damaged(damaged, "docID >= firstDocID");
            cur -= d;
            if (d >= 2 && !callback(context, DocIDRange{cur + 1, static_cast<uint32_t>(d - 1)},
                                    nullptr, postingTypeNormal))
                return false;
        }
    }

    // A == B: typed list
    uint64_t T;
    if (!r.u64(&T)) return chunk_damaged(damaged, "offset < bufferLength");
    if (T == 0) {
        if (A >= maxValidId) return chunk_damaged(damaged, "docID < maxValidId");
        return callback(context, DocIDRange{A, 1}, nullptr, postingTypeAdded);
    }
    if (T > postingTypeRemoved) return chunk_damaged(damaged, "posting type");
    const auto type = static_cast<PostingType>(T);
    uint64_t doc = A;
    if (!callback(context, DocIDRange{doc, 1}, nullptr, type)) return false;
    for (;;) {
        uint64_t d;
        if (!r.u64(&d)) return chunk_damaged(damaged, "offset < bufferLength");
        if (d == 0) return true;
        if (d >= doc) return chunk_damaged(damaged, "delta <= docID");
        doc -= d;
        if (!callback(context, DocIDRange{doc, 1}, nullptr, type)) return false;
    }
}

// ---- Enumerator ----

enum : uint32_t {
    kEnumBoundary = 0,
    kEnumDone = 1,
    kEnumDeltas = 2,
    kEnumBitmap = 3,
    kEnumRun = 4,
    kEnumTyped1 = 5,
    kEnumTyped2 = 6,
};

void PostingChunkEnumeratorSet(PostingChunkEnumerator *e, const uint8_t *buffer, size_t length) {
    memset(e, 0, sizeof(*e));
    e->ptr = buffer;
    e->remaining = buffer ? length : 0;
    e->state = e->remaining ? kEnumBoundary : kEnumDone;
}

// Reads one varint at the cursor; false (nothing consumed) when the bytes end inside it.
static bool enum_read(PostingChunkEnumerator *e, uint64_t *v, bool wide) {
    size_t off = 0;
    bool ok;
    if (wide) {
        ok = ci::readVInt64(e->ptr, &off, e->remaining, v);
    } else {
        uint32_t x = 0;
        ok = ci::readVInt32(e->ptr, &off, e->remaining, &x);
        *v = x;
    }
    if (!ok) return false;
    e->ptr += off;
    e->remaining -= off;
    return true;
}

static uint64_t enum_fail(PostingChunkEnumerator *e, PostingType *type) {
    e->state = kEnumDone;
    e->damaged = true;
    if (type) *type = postingTypeNormal;
    return 0;
}

// Reads the next delta of a list; used-up bytes where a delta begins end the list quietly.
static bool enum_next_delta(PostingChunkEnumerator *e, bool wide) {
    if (e->remaining == 0) {
        e->second = 0;
        return true;
    }
    return enum_read(e, &e->second, wide);
}

uint64_t PostingChunkEnumeratorNextDocID(PostingChunkEnumerator *e, PostingType *type) {
    if (type) *type = postingTypeNormal;
    for (;;) {
        switch (e->state) {
            case kEnumDone:
                return 0;
            case kEnumBoundary: {
                uint64_t A, B;
                if (e->remaining == 0) {
                    e->state = kEnumDone;
                    return 0;
                }
                if (!enum_read(e, &A, true)) return enum_fail(e, type);
                if (A == 0) {
                    e->state = kEnumDone;
                    return 0;
                }
                if (!enum_read(e, &B, true)) return enum_fail(e, type);
                e->low = A;
                if (A > B) {
                    e->second = B;
                    e->state = kEnumDeltas;
                    return A;
                }
                if (A < B) {
                    if (e->remaining == 0) return enum_fail(e, type);
                    if (B - A > UINT32_MAX) return enum_fail(e, type);
                    if (e->ptr[0] != 0) {
                        e->second = B;  // base of the current byte
                        e->work = e->ptr[0];
                        ++e->ptr;
                        --e->remaining;
                        e->state = kEnumBitmap;
                    } else {
                        ++e->ptr;
                        --e->remaining;
                        e->second = B;  // the last missing document (B itself to start)
                        e->work = 0;
                        e->runFinal = false;
                        e->state = kEnumRun;
                    }
                    continue;
                }
                uint64_t T;
                if (!enum_read(e, &T, false)) return enum_fail(e, type);
                if (T == 0) {
                    if (type) *type = postingTypeAdded;
                    return A;
                }
                if (T > postingTypeRemoved) return enum_fail(e, type);
                e->state = T == 1 ? kEnumTyped1 : kEnumTyped2;
                if (!enum_next_delta(e, true)) return enum_fail(e, type);
                if (type) *type = static_cast<PostingType>(T);
                return A;
            }
            case kEnumDeltas:
            case kEnumTyped1:
            case kEnumTyped2: {
                if (e->second == 0) {
                    e->state = kEnumBoundary;
                    continue;
                }
                if (e->second >= e->low) return enum_fail(e, type);
                e->low -= e->second;
                const bool typed = e->state != kEnumDeltas;
                const uint32_t t = e->state == kEnumTyped1 ? 1 : e->state == kEnumTyped2 ? 2 : 0;
                if (!enum_next_delta(e, typed)) return enum_fail(e, type);
                if (type) *type = static_cast<PostingType>(t);
                return e->low;
            }
            case kEnumBitmap: {
                if (e->work) {
                    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(e->work));
                    e->work &= e->work - 1;
                    const uint64_t doc = e->second - (k + 1);
                    if (doc < e->low) return enum_fail(e, type);
                    return doc;
                }
                if (e->second - e->low <= 8) {
                    e->state = kEnumBoundary;
                    continue;
                }
                if (e->remaining == 0) return enum_fail(e, type);
                e->second -= 8;
                e->work = e->ptr[0];
                ++e->ptr;
                --e->remaining;
                continue;
            }
            case kEnumRun: {
                if (e->work == 0) {
                    if (e->runFinal) {
                        e->state = kEnumBoundary;
                        continue;
                    }
                    for (;;) {
                        uint64_t d;
                        if (!enum_read(e, &d, false)) return enum_fail(e, type);
                        if (d == 0) {
                            e->work = static_cast<uint32_t>(e->second - e->low);
                            e->next = e->second - 1;
                            e->runFinal = true;
                            break;
                        }
                        if (d >= e->second - e->low) return enum_fail(e, type);
                        const uint64_t missing = e->second - d;
                        if (d >= 2) {
                            e->work = static_cast<uint32_t>(d - 1);
                            e->next = e->second - 1;
                            e->second = missing;
                            break;
                        }
                        e->second = missing;
                    }
                }
                --e->work;
                return e->next--;
            }
            default:
                return enum_fail(e, type);
        }
    }
}

// Reads a 32-bit varint at p (rem bytes left) and advances both; the answers of enum_read(…,
// false), without per-byte bound checks when five bytes are left.
// Always inlined: a call would keep the cursor of the hot loops in memory.
__attribute__((always_inline)) static inline bool read32_at(const uint8_t *&p, size_t &rem,
                                                            uint64_t *v) {
    if (rem < 5) {
        size_t off = 0;
        uint32_t x = 0;
        if (!ci::readVInt32(p, &off, rem, &x)) return false;
        *v = x;
        p += off;
        rem -= off;
        return true;
    }
    const uint32_t b0 = p[0], b1 = p[1];
    if (!(b0 & b1 & 0x80)) {
        // One or two bytes, told apart without a branch: most deltas are one or the other.
        const uint32_t more = b0 >> 7;
        *v = (b0 & 0x7F) | (((b1 & 0x7F) << 7) & (0u - more));
        p += 1 + more;
        rem -= 1 + more;
        return true;
    }
    uint32_t x = (b0 & 0x7F) | (b1 & 0x7F) << 7 | uint32_t(p[2] & 0x7F) << 14;
    size_t n = 3;
    if (p[2] & 0x80) {
        x |= uint32_t(p[3] & 0x7F) << 21;
        n = 4;
        if (p[3] & 0x80) {
            if (p[4] & 0x80) return false;
            x |= uint32_t(p[4]) << 28;
            n = 5;
        }
    }
    *v = x;
    p += n;
    rem -= n;
    return true;
}

// For each byte value, the offsets of its set bits from the least significant up, then zeros.
struct BitOffsetTable {
    uint8_t at[256][8];
};
static constexpr BitOffsetTable make_bit_offsets() {
    BitOffsetTable t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t j = 0;
        for (uint8_t k = 0; k < 8; ++k)
            if (b >> k & 1) t.at[b][j++] = k;
    }
    return t;
}
alignas(64) static constexpr BitOffsetTable kBitOffsets = make_bit_offsets();

// The same offsets as 64-bit lanes, ready to be taken from a document a row at a time.
struct BitOffsetLanes {
    uint64_t at[256][8];
};
static constexpr BitOffsetLanes make_bit_offset_lanes() {
    BitOffsetLanes t{};
    for (uint32_t b = 0; b < 256; ++b)
        for (uint32_t j = 0; j < 8; ++j) t.at[b][j] = kBitOffsets.at[b][j];
    return t;
}
alignas(64) static constexpr BitOffsetLanes kBitOffsetLanes = make_bit_offset_lanes();

// Four documents in one register: the compiler uses the widest the function is built for.
typedef uint64_t DocLanes __attribute__((vector_size(32)));

// Writes the documents of one byte of bits (bit k: document top - k), descending, to out[0..7]:
// all eight lanes are written, the present ones first. The number present.
__attribute__((always_inline)) static inline uint32_t expand_byte(uint64_t *out, uint64_t top,
                                                                  uint32_t byte) {
    DocLanes lo, hi;
    __builtin_memcpy(&lo, kBitOffsetLanes.at[byte], sizeof lo);
    __builtin_memcpy(&hi, kBitOffsetLanes.at[byte] + 4, sizeof hi);
    const DocLanes t = {top, top, top, top};
    lo = t - lo;
    hi = t - hi;
    __builtin_memcpy(out, &lo, sizeof lo);
    __builtin_memcpy(out + 4, &hi, sizeof hi);
    return static_cast<uint32_t>(__builtin_popcount(byte));
}

// Where a run's block decoding stands: the documents c down to m + 1 are present and m is the
// next missing one, its delta read (low - 1, and final, once the run's closing zero is read).
struct RunCursor {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t c;
    uint64_t m;
    uint64_t low;
    bool final;
};

// Reads the delta after the missing document m: the next missing one, or the run's end. False
// on damage, m unchanged.
__attribute__((always_inline)) static inline bool run_advance(RunCursor &r) {
    uint64_t d;
    if (r.p < r.end && uint32_t{r.p[0]} - 1u < 0x7Fu) {
        d = *r.p++;
    } else {
        size_t rem = static_cast<size_t>(r.end - r.p);
        if (!read32_at(r.p, rem, &d)) return false;
    }
    // Stands for d != 0 && d < m - low (m > low while the run goes on).
    if (d - 1 < r.m - r.low - 1) {
        r.m -= d;
        return true;
    }
    if (d != 0) return false;
    r.m = r.low - 1;
    r.final = true;
    return true;
}

// Writes top, top - 1, ..., top - 15 to out[0..15].
__attribute__((always_inline)) static inline void write_sixteen(uint64_t *out, uint64_t top) {
    const DocLanes t = {top, top, top, top};
    const DocLanes s0 = t - DocLanes{0, 1, 2, 3}, s1 = t - DocLanes{4, 5, 6, 7};
    const DocLanes s2 = t - DocLanes{8, 9, 10, 11}, s3 = t - DocLanes{12, 13, 14, 15};
    __builtin_memcpy(out, &s0, sizeof s0);
    __builtin_memcpy(out + 4, &s1, sizeof s1);
    __builtin_memcpy(out + 8, &s2, sizeof s2);
    __builtin_memcpy(out + 12, &s3, sizeof s3);
}

// Built for AVX2 and for plain x86-64, chosen when the library loads. The choice runs as an
// ifunc resolver before the ThreadSanitizer runtime is up, so that build takes the plain copy.
#if defined(__SANITIZE_THREAD__)
#define KI_CLONES_AVX2
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KI_CLONES_AVX2
#endif
#endif
#ifndef KI_CLONES_AVX2
#define KI_CLONES_AVX2 __attribute__((target_clones("avx2", "default")))
#endif

// Stretches from c down while room and bytes last: each present stretch is written sixteen
// places at a time from its top, the next stretch starting where this one's documents end, so
// the places past them are written again or left as scratch. Stops with c == m before a delta
// that is not one byte leaving the next missing document above low (wider, the closing zero,
// or damage), which it leaves unread, or before a stretch the room cannot take sixteen at a
// time. The new count.
__attribute__((always_inline)) static inline size_t run_stretches(RunCursor &r, uint64_t *ids,
                                                                  size_t n, size_t capacity) {
    const uint8_t *p = r.p;
    const uint8_t *const end = r.end;
    uint64_t c = r.c, m = r.m;
    const uint64_t low = r.low;
    while (p < end) {
        const uint64_t len = c - m;
        if (capacity - n < len + 16) break;
        uint64_t *out = ids + n;
        uint64_t top = c;
        do {
            write_sixteen(out, top);
            out += 16;
            top -= 16;
        } while (c - top < len);
        n += len;
        c = m;
        const uint32_t b = *p;
        if (b - 1u >= 0x7Fu || b >= m - low) break;
        ++p;
        c = m - 1;  // m itself is missing
        m -= b;
    }
    r.p = p;
    r.c = c;
    r.m = m;
    return n;
}

// The run's next documents into ids[n, capacity) (fewer when n > 0 and fewer than 8 places are
// left), in the one-document call's order and with its damage rule: that call reads the delta
// below a stretch before it returns any of the stretch. The new count; the enumerator moves on to
// the next chunk at the run's end, or is marked damaged.
KI_CLONES_AVX2 static size_t run_block(PostingChunkEnumerator *e, uint64_t *ids, PostingType *types,
                                       size_t n, size_t capacity) {
    RunCursor r{e->ptr, e->ptr + e->remaining, e->next, 0, e->low, e->runFinal};
    r.m = r.final ? r.low - 1 : e->second;
    if (e->work == 0 && !r.final) r.c = r.m;
    bool failed = false;
    const size_t first = n;
    // A block that has documents stops short of its last few places rather than take them one
    // at a time: the next call starts with whole stretches.
    while (n < capacity && (n == 0 || capacity - n >= 8)) {
        if (r.c != r.m) {
            if (!r.final) {
                n = run_stretches(r, ids, n, capacity);
                if (r.c == r.m) continue;
            }
            // The stretch c down to m + 1 (or what room is left), sixteen and then one at a time.
            uint64_t k = std::min<uint64_t>(r.c - r.m, capacity - n);
            for (; k >= 16; k -= 16, n += 16, r.c -= 16) write_sixteen(ids + n, r.c);
            for (; k; --k) ids[n++] = r.c--;
            continue;
        }
        if (r.final) break;
        --r.c;  // m itself is missing
        if (!run_advance(r)) {
            failed = true;
            break;
        }
    }
    if (types)
        for (size_t i = first; i < n; ++i) types[i] = postingTypeNormal;
    e->ptr = r.p;
    e->remaining = static_cast<size_t>(r.end - r.p);
    if (failed) {
        enum_fail(e, nullptr);
    } else if (r.final && r.c == r.m) {
        e->state = kEnumBoundary;
    } else {
        e->next = r.c;
        e->work = static_cast<uint32_t>(r.c - r.m);
        e->runFinal = r.final;
        if (!r.final) e->second = r.m;
    }
    return n;
}

// Built twice, for the baseline and for AVX2, chosen when the library loads.
KI_CLONES_AVX2 size_t PostingChunkEnumeratorNextDocIDs(PostingChunkEnumerator *e, uint64_t *ids,
                                                       PostingType *types, size_t capacity) {
    size_t n = 0;
    while (n < capacity) {
        switch (e->state) {
            case kEnumDeltas: {
                // Plain deltas: one varint per document; the list ends at a 0 delta or where the
                // bytes end.
                uint64_t low = e->low, delta = e->second;
                const uint8_t *p = e->ptr;
                size_t rem = e->remaining;
                const size_t first = n;
                bool failed = false;
                while (n < capacity) {
                    // Every varint takes at most five bytes: this many steps need no bound check.
                    const size_t steps = std::min(capacity - n, rem / 5);
                    size_t i = 0;
                    // One unsigned compare stands for delta != 0 && delta < low (low >= 1).
                    const uint8_t *const from = p;
                    for (; i < steps && delta - 1 < low - 1; ++i) {
                        const uint32_t b0 = p[0], b1 = p[1];
                        uint64_t d;
                        if (!(b0 & b1 & 0x80)) {
                            // One or two bytes without a branch on which: sparse lists mix both.
                            const uint32_t more = b0 >> 7;
                            p += 1 + more;
                            ids[n + i] = low -= delta;
                            delta = (b0 & 0x7F) | ((b1 & 0x7F) << 7 & (0u - more));
                            continue;
                        }
                        size_t left = 5;
                        if (!read32_at(p, left, &d)) {
                            failed = true;  // the document before the bad delta is not returned
                            break;
                        }
                        ids[n + i] = low -= delta;
                        delta = d;
                    }
                    rem -= static_cast<size_t>(p - from);
                    n += i;
                    if (failed) break;
                    if (i == steps && steps) continue;
                    // Near the end of the bytes, or at the end of the list: the careful step.
                    if (delta == 0) {
                        e->state = kEnumBoundary;
                        break;
                    }
                    if (delta >= low) {
                        failed = true;
                        break;
                    }
                    const uint64_t doc = low - delta;
                    if (rem == 0) {
                        delta = 0;
                    } else if (!read32_at(p, rem, &delta)) {
                        failed = true;
                        break;
                    }
                    low = doc;
                    ids[n++] = doc;
                }
                if (types)
                    for (size_t i = first; i < n; ++i) types[i] = postingTypeNormal;
                e->ptr = p;
                e->remaining = rem;
                e->low = low;
                e->second = delta;
                if (failed) {
                    enum_fail(e, nullptr);
                    return n;
                }
                continue;
            }
            case kEnumBitmap: {
                uint64_t base = e->second;
                uint32_t work = e->work;
                const uint64_t low = e->low;
                for (;;) {
                    // A whole byte above low takes no per-bit check against it.
                    if (base - low >= 8 && capacity - n >= 8) {
                        // All eight lanes written from the byte's table row, its set bits counted.
                        const uint32_t set = expand_byte(ids + n, base - 1, work);
                        if (types)
                            for (uint32_t j = 0; j < set; ++j) types[n + j] = postingTypeNormal;
                        n += set;
                        work = 0;
                    } else {
                        while (work && n < capacity) {
                            const uint32_t k = static_cast<uint32_t>(__builtin_ctz(work));
                            work &= work - 1;
                            const uint64_t doc = base - (k + 1);
                            if (doc < low) {
                                enum_fail(e, nullptr);
                                return n;
                            }
                            if (types) types[n] = postingTypeNormal;
                            ids[n++] = doc;
                        }
                        if (work) break;  // the block is full
                    }
                    if (base - low <= 8) {
                        e->state = kEnumBoundary;
                        break;
                    }
                    if (e->remaining == 0) {
                        enum_fail(e, nullptr);
                        return n;
                    }
                    base -= 8;
                    work = e->ptr[0];
                    ++e->ptr;
                    --e->remaining;
                    if (n == capacity) break;
                }
                e->second = base;
                e->work = work;
                continue;
            }
            case kEnumRun:
                n = run_block(e, ids, types, n, capacity);
                if (e->state != kEnumBoundary) return n;  // full, stopped short, or damaged
                continue;
            default: {
                // Chunk boundaries and typed lists.
                PostingType t;
                const uint64_t doc = PostingChunkEnumeratorNextDocID(e, &t);
                if (doc == 0) return n;
                if (types) types[n] = t;
                ids[n++] = doc;
            }
        }
    }
    return n;
}

bool unpackPostingChunkBlocks(const uint8_t *buffer, size_t *offset, size_t bufferLength,
                              uint32_t maxValidId, PostingChunkCallback callback,
                              PostingChunkIdsCallback idsCallback, void *context, bool *damaged) {
    // Only a delta list (first value above the second) takes the block path; its head is read
    // again here, bounded as the range decoder reads it.
    size_t at = *offset;
    uint64_t A, B;
    if (!ci::readVInt64(buffer, &at, bufferLength, &A) || A == 0 ||
        !ci::readVInt64(buffer, &at, bufferLength, &B) || A <= B)
        return unpackPostingChunk(buffer, offset, bufferLength, maxValidId, callback, context,
                                  damaged);
    if (A >= maxValidId) {
        *offset = at;
        return chunk_damaged(damaged, "docID < maxValidId");
    }
    constexpr size_t kBlock = 256;
    uint64_t block[kBlock];
    size_t n = 0;
    uint64_t doc = A, d = B;
    const uint8_t *p = buffer + at;
    size_t rem = bufferLength - at;
    block[n++] = doc;
    const char *bad = nullptr;
    bool stopped = false;
    while (d != 0) {
        if (d >= doc) {
            bad = "delta <= docID";
            break;
        }
        doc -= d;
        if (n == kBlock) {
            if (!idsCallback(context, block, n)) {
                stopped = true;
                break;
            }
            n = 0;
        }
        block[n++] = doc;
        if (!read32_at(p, rem, &d)) {
            bad = "offset < bufferLength";
            break;
        }
    }
    *offset = static_cast<size_t>(p - buffer);
    if (stopped) return false;
    if (!idsCallback(context, block, n)) return false;
    if (bad) return chunk_damaged(damaged, bad);
    return true;
}
