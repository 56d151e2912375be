// The multi-source term walk: one reader thread per source fills its ring in batches (the walker
// is woken only by a full ring, a full term space or the end), the walker keeps one head item per
// source sorted by TermItem_compare and hands out the smallest with every source that holds it.
// A reader copies each item off the source's mappings before it takes its buffer's mutex, so a
// caught fault never unwinds past a held lock.
#include "contentindex/CIMerging.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/KILog.h"
#include "base/KIMutex.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexCompact.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"

namespace {

constexpr const char *kIndexStateName = "indexState";
constexpr int kBackgroundNice = 19;

// One queued item. bytes points into the buffer's space, so it is good only until the reader
// reuses that space.
struct RingSlot {
    uint64_t posting;
    uint64_t position;
    uint32_t len;
    uint32_t kind;
    const uint8_t *bytes;
};

// Shared by one reader and the walker; the control words and the ring under mutex.
struct ReaderBuffer {
    KIMutex mutex;
    KICondVar walkerCond;  // signalled by the reader
    KICondVar readerCond;  // signalled by the walker
    RingSlot *ring GUARDED_BY(mutex) = nullptr;
    uint8_t *space GUARDED_BY(mutex) = nullptr;
    uint32_t slots = 0;
    uint32_t spaceSize = 0;
    // Both counts run on past slots and are reduced modulo slots on access. With 4 slots,
    // readCount 3 and writeCount 6, three items wait in slots 3, 0 and 1.
    uint32_t readCount GUARDED_BY(mutex) = 0;
    uint32_t writeCount GUARDED_BY(mutex) = 0;
    // End of the newest item's bytes in space. Bytes are not released one item at a time; the
    // space starts over once the ring is empty.
    uint32_t used GUARDED_BY(mutex) = 0;
    bool done GUARDED_BY(mutex) = false;
    bool bad GUARDED_BY(mutex) = false;
    bool signalled GUARDED_BY(mutex) = false;  // the reader has woken the walker once

    ContentIndexPtr source = nullptr;
    int64_t index = 0;
    const std::atomic<int> *stop = nullptr;  // the walk's stop word

    // Reader-private: the stop flag its source walks poll, the last item for the order check,
    // and the copy an item is staged in before the mutex is taken.
    KICancelFlag readerStop;
    bool failed = false;
    bool haveLast = false;
    uint32_t lastLen = 0;
    uint32_t lastKind = 0;
    uint8_t last[kCITermBufferSize];
    uint8_t staged[kCITermBufferSize];

    pthread_t thread{};
    bool started = false;

    // Takes no lock, because finish joins a started reader before the buffers are destroyed.
    ~ReaderBuffer() NO_THREAD_SAFETY_ANALYSIS {
        std::free(ring);
        std::free(space);
    }
};

bool stop_set(const ReaderBuffer *b) { return b->stop->load(std::memory_order_acquire) != 0; }

// Ends the reader's walks: for a stopped walk, or a source whose data is unusable.
void reader_fail(ReaderBuffer *b, const char *why) {
    // Only the first reason is logged. The flag is private to the reader thread and reaches the
    // walker as bad when the thread ends.
    if (!b->failed) kiLogError(LOG_CI, "merge source %s: %s", b->source->prefix, why);
    b->failed = true;
    b->readerStop.set();
}

// Wakes the walker and waits for room (reader side).
void reader_wait(ReaderBuffer *b) REQUIRES(b->mutex) {
    b->signalled = true;
    b->walkerCond.notify_one();
    // The wait gives up the mutex, so what the caller tested may have changed on return; both
    // callers test again in a loop.
    b->readerCond.wait(b->mutex);
}

// Appends one item (reader side); false when the walk is stopped.
bool waitForReader(ReaderBuffer *b, const uint8_t *bytes, uint32_t len, uint32_t kind,
                   uint64_t posting, uint64_t position) {
    KIMutexLock lock(b->mutex);
    // With a space of 10000, 9000 used and an item of 1500, the item does not fit. The reader then
    // waits until the walker has taken everything, since the bytes of waiting items would be
    // overwritten by starting over at 0.
    if (b->used + len > b->spaceSize - 1)
        while (!stop_set(b) && b->writeCount != b->readCount) reader_wait(b);
    while (!stop_set(b) && b->writeCount >= b->readCount + b->slots) reader_wait(b);
    // Tested again after the waits and under the mutex, because a stop also ends both loops and
    // there may be no room then.
    if (stop_set(b)) return false;
    RingSlot &slot = b->ring[b->writeCount % b->slots];
    uint32_t at = b->used;
    if (at + len > b->spaceSize - 1) at = 0;  // every earlier item has been taken
    std::memcpy(b->space + at, bytes, len);
    b->used = at + len;
    slot = RingSlot{posting, position, len, kind, b->space + at};
    ++b->writeCount;
    return true;
}

// Checks one item against the source's previous one and hands it on; false stops the walk.
bool deliver(ReaderBuffer *b, const uint8_t *bytes, uint32_t len, uint32_t kind, uint64_t posting,
             uint64_t position) {
    if (b->failed) return false;
    if (stop_set(b)) {
        b->readerStop.set();
        return false;
    }
    // Comes before the copies into last and the ring, whose sizes rely on this limit.
    if (len > kCITermMaxLength) {
        reader_fail(b, "item longer than 4095 bytes");
        return false;
    }
    // The walker hands out plain terms with a closing 0, so an inner one would make them look
    // shorter to a reader of C strings.
    if (kind == kTermItemPlain && std::memchr(bytes, 0, len)) {
        reader_fail(b, "term with an inner 0 byte");
        return false;
    }
    if (kind == kTermItemPath && (len == 0 || len % 8)) {
        reader_fail(b, "path of no whole component");
        return false;
    }
    // The merge works only if each source ascends strictly in the order of TermItem_compare. Both
    // items carry the same source index, so a repeated item compares as 0 and is refused too.
    if (b->haveLast) {
        const TermItem_idx prev{0, 0, b->lastLen, 0, b->last, b->lastKind, 0, b->index};
        const TermItem_idx cur{0, 0, len, 0, bytes, kind, 0, b->index};
        if (TermItem_compare(&prev, &cur) >= 0) {
            reader_fail(b, "items out of order or repeated");
            return false;
        }
    }
    std::memcpy(b->last, bytes, len);
    b->lastLen = len;
    b->lastKind = kind;
    b->haveLast = true;
    if (!waitForReader(b, bytes, len, kind, posting, position)) {
        // Passes the walk's stop on to the flag that the dictionary walk polls.
        b->readerStop.set();
        return false;
    }
    return true;
}

// Copies the bytes off the mapping first: a fault here unwinds with no lock held.
const uint8_t *stage(ReaderBuffer *b, const uint8_t *bytes, uint32_t len) {
    if (len > kCITermMaxLength) return bytes;  // refused by deliver before any copy
    std::memcpy(b->staged, bytes, len);
    return b->staged;
}

void non_compact_callback(uint32_t len, const uint8_t *term, uint64_t termId, uint64_t,
                          void *context) {
    auto *b = static_cast<ReaderBuffer *>(context);
    // More callbacks may arrive between the failure and the moment the dictionary walk notices its
    // stop flag; they are ignored.
    if (b->failed) return;
    uint64_t posting = 0, position = 0;
    ContentIndexPtr src = b->source;
    // Here the dictionary holds term ids, so the offsets of postings and positions are looked up
    // in the two id tables. compact_callback gets the offsets directly.
    if (!termIdStoreGetOffset(&src->postings.termIds, TermId(uint32_t(termId)), &posting) ||
        !termIdStoreGetOffset(&src->positions.termIds, TermId(uint32_t(termId)), &position)) {
        reader_fail(b, "term id outside the term-id tables");
        return;
    }
    deliver(b, stage(b, term, len), len, kTermItemPlain, posting, position);
}

void compact_callback(uint32_t len, const uint8_t *term, uint64_t posting, uint64_t position,
                      void *context) {
    auto *b = static_cast<ReaderBuffer *>(context);
    if (b->failed) return;
    const uint8_t *bytes = stage(b, term, len);
    // Position 0 means none, so the merged term loses its positions. The length is tested first
    // because an overlong item has not been staged.
    if (position != 0 && len <= kCITermMaxLength && !ci_term_keeps_positions(bytes, len))
        position = 0;
    deliver(b, bytes, len, kTermItemPlain, posting, position);
}

// Returns true to stop, the opposite of deliver, hence the negation at the end.
bool directory_block(void *context, uint32_t count, const uint64_t *path, uint64_t reference) {
    auto *b = static_cast<ReaderBuffer *>(context);
    if (b->failed) return true;
    // A directory without postings yields no item but still polls the stop word, so a long run of
    // them can be interrupted.
    if (reference == 0) return stop_set(b);
    uint64_t posting = reference;
    if (!(b->source->flags & kIndexFlagCompact) &&
        !termIdStoreGetOffset(&b->source->postings.termIds, TermId(uint32_t(reference)),
                              &posting)) {
        reader_fail(b, "path posting outside the term-id table");
        return true;
    }
    // Computed in 64 bits, so a large count cannot wrap below the limit that protects the staging
    // buffer.
    const uint64_t bytes = uint64_t(count) * 8;
    if (bytes > kCITermMaxLength) {
        reader_fail(b, "item longer than 4095 bytes");
        return true;
    }
    std::memcpy(b->staged, path, bytes);
    return !deliver(b, b->staged, uint32_t(bytes), kTermItemPath, posting, 0);
}

int walk_source(ReaderBuffer *b) {
    ContentIndexPtr src = b->source;
    const bool compacted = (src->flags & kIndexFlagCompact) != 0;
    // Terms come before directories because TermItem_compare sorts plain items before paths; the
    // other way round deliver would refuse the source.
    int rc = dumpTrie(&src->trie, false, &b->readerStop,
                      compacted ? compact_callback : non_compact_callback, b);
    if (rc == 0 && !b->failed && !b->readerStop.is_set() && src->forwardStore)
        rc = dumpDirectoryStore(src->forwardStore, true, directory_block, b);
    return rc;
}

void *mergeIndexDataTrampoline(void *argument) {
    auto *b = static_cast<ReaderBuffer *>(argument);
    (void)makeThreadId();  // the guarded call below registers again and reports a failure
    (void)setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kBackgroundNice);
    (void)QVSetThreadIOPolicy(kQVIOPolicyThrottle);
    ContentIndexPtr src = b->source;
    // A source that is shut down delivers nothing and is not marked bad, so the walk goes on as if
    // it were empty.
    if (!src->valid) {
        kiLogInfo(LOG_CI, "Skipping because index is shut down");
    } else {
        const int rc = ci_guarded_index(src, [b] {
            return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kCIIndexFault,
                                   [b] { return walk_source(b); });
        });
        if (rc == kCIIndexFault) kiLogInfo(LOG_CI, "Caught mach exception");
        if (rc != 0 && !b->failed) reader_fail(b, "walk of the source failed");
    }
    // done and bad are set together under the mutex, so the walker cannot see the end without the
    // verdict. signalled is set for sources too short to fill a batch, whose reader would
    // otherwise leave start waiting.
    KIMutexLock lock(b->mutex);
    b->bad = b->failed;
    b->done = true;
    b->signalled = true;
    b->walkerCond.notify_one();
    return nullptr;
}

// The closing word of the first source stands for the whole walk.
bool first_closing(ContentIndexPtr *sources) { return sources[0]->closing.load() != 0; }

// The caller's plain bool may be changed by another thread, hence the atomic load; a null pointer
// means the walk cannot be canceled this way.
bool canceled(const bool *cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE); }

// The store's content indexes are rebuilt at the next open.
void report_corrupt(ContentIndexPtr src) {
    fd_ptr *state = fd_create(src->dirFd, kIndexStateName, O_RDONLY);
    if (state) {
        (void)fd_unlink(state);
        fd_release(state);
    }
    kiLogError(LOG_CI, "corrupt ro index need to rebuild %s", src->prefix);
}

enum class Got { kItem, kExhausted, kBad };

// Takes one item (walker side) into out, its bytes into termBuffer.
Got getItem(TermItem_idx *out, ReaderBuffer *b, uint8_t *termBuffer, ContentIndexPtr *sources) {
    KIMutexLock lock(b->mutex);
    for (;;) {
        // The reader is woken only when the ring is empty, so it fills whole batches. Resetting
        // the counts is allowed just here, with no item waiting, and lets the next batch start at
        // the front of ring and space.
        if (b->readCount == b->writeCount && !b->done && !first_closing(sources)) {
            b->readCount = b->writeCount = b->used = 0;
            b->readerCond.notify_one();
            b->walkerCond.wait(b->mutex);
            continue;
        }
        // Tested before the ring, so items still queued from a source that turned out bad are not
        // handed out.
        if (b->bad) return Got::kBad;
        if (b->readCount != b->writeCount) {
            const RingSlot &slot = b->ring[b->readCount % b->slots];
            // Copied while the mutex is held, since the reader may reuse the space as soon as the
            // last item has been taken.
            std::memcpy(termBuffer, slot.bytes, slot.len);
            *out = TermItem_idx{slot.posting, slot.position, slot.len, 0,
                                termBuffer,   slot.kind,     0,        b->index};
            ++b->readCount;
            // The closing 0 is a convenience for plain terms and is not counted in the length.
            if (slot.kind == kTermItemPlain) termBuffer[slot.len] = 0;
            return Got::kItem;
        }
        *out = TermItem_idx{kCITermExhausted, 0, 0, 0, termBuffer, 0, 0, b->index};
        return Got::kExhausted;
    }
}

// Leaves out the source, which TermItem_compare uses to break ties, and an exhausted head equals
// nothing.
bool same_item(const TermItem_idx &a, const TermItem_idx &b) {
    return a.postingOffset != kCITermExhausted && b.postingOffset != kCITermExhausted &&
           a.kind == b.kind && a.termLen == b.termLen &&
           std::memcmp(a.term, b.term, a.termLen) == 0;
}

bool sorts_before(const TermItem_idx &a, const TermItem_idx &b) {
    return TermItem_compare(&a, &b) < 0;
}

struct Walk {
    Walk(ptrdiff_t n, ContentIndexPtr *s, const bool *c) : count(n), sources(s), cancel(c) {}
    ptrdiff_t count;
    ContentIndexPtr *sources;
    const bool *cancel;
    // Set on cancel, on closing, when the block asks to stop and on failure. The readers hold a
    // pointer to it, so they must be joined before the Walk goes away.
    std::atomic<int> stop{0};
    std::vector<std::unique_ptr<ReaderBuffer>> buffers;
    bool failed = false;

    bool stopping() { return first_closing(sources) || canceled(cancel); }

    bool start(const CITermWalkRing &ring) {
        buffers.reserve(size_t(count));
        for (ptrdiff_t i = 0; i < count; ++i) {
            auto *b = new (std::nothrow) ReaderBuffer;
            if (!b) return false;
            buffers.emplace_back(b);
            b->slots = ring.slots;
            b->spaceSize = ring.termSpace;
            b->source = sources[i];
            b->index = i;
            b->stop = &stop;
            // Held across the creation of the thread until the wait below releases it, so the
            // reader cannot signal before the walker is ready.
            KIMutexLock lock(b->mutex);
            b->ring = static_cast<RingSlot *>(std::calloc(ring.slots, sizeof(RingSlot)));
            b->space = static_cast<uint8_t *>(std::calloc(ring.termSpace, 1));
            if (!b->ring || !b->space) return false;
            kiLogDebug(LOG_CI,
                       "qvs: (Warning) Thread: Creating CI mergeIndexDataTrampoline thread "
                       "(%s:%d)\n",
                       __FILE__, __LINE__);
            if (pthread_create(&b->thread, nullptr, mergeIndexDataTrampoline, b) != 0) {
                kiLogError(LOG_CI, "cannot start the reader of %s", sources[i]->prefix);
                return false;
            }
            b->started = true;
            // Let this reader fill its first batch before the next one starts.
            while (!b->signalled) b->walkerCond.wait(b->mutex);
        }
        return true;
    }

    // Must run after start even if that failed, because some readers may already be running.
    // Without a stop or a closing, run has seen each source end and the join has nothing to wait
    // for.
    void finish() {
        for (auto &b : buffers) {
            if (!b->started) continue;
            if (stop.load() || first_closing(sources)) {
                stop.store(1, std::memory_order_release);
                // A reader tests the stop word and begins its wait under this mutex, so notifying
                // while holding it cannot fall between the two and be lost.
                KIMutexLock lock(b->mutex);
                b->readerCond.notify_all();
            }
            pthread_join(b->thread, nullptr);
        }
        buffers.clear();
    }

    // A source that delivered unusable data: the walk fails.
    void bad(ReaderBuffer *b) {
        report_corrupt(b->source);
        failed = true;
        stop.store(1, std::memory_order_release);
    }

    void run(TermItemBlock block, void *context) {
        std::vector<TermItem_idx> heads(static_cast<size_t>(count));
        // One buffer per source, not per head: heads can be sorted and swapped while their term
        // pointers stay right.
        std::vector<uint8_t> termBuffers(static_cast<size_t>(count) * kCITermBufferSize);
        uint8_t lastBytes[kCITermBufferSize];
        TermItem_idx last{0, 0, 0, 0, lastBytes, 0, 0, 0};
        bool haveLast = false;
        // One bit for each source that has not ended; the limit on count keeps the shifts within
        // the word.
        uint32_t mask = 0;
        const auto take = [&](size_t head, int64_t source) {
            ReaderBuffer *b = buffers[size_t(source)].get();
            const Got got = getItem(
                &heads[head], b, termBuffers.data() + size_t(source) * kCITermBufferSize, sources);
            if (got == Got::kBad) {
                bad(b);
                return false;
            }
            if (got == Got::kExhausted) {
                mask &= ~(1u << source);
            } else if (!(mask & (1u << source))) {
                kiLogError(LOG_CI, "internal error: item after the end of %s", b->source->prefix);
                bad(b);
                return false;
            }
            return true;
        };
        for (ptrdiff_t i = 0; i < count; ++i) mask |= 1u << i;
        for (ptrdiff_t i = 0; i < count; ++i)
            if (!take(size_t(i), i)) return;
        // After this the smallest item is at the front, equal items are adjacent and exhausted
        // sources are at the back.
        std::sort(heads.begin(), heads.end(), sorts_before);
        while (mask != 0) {
            // Exhausted heads sort last, so one at the front means that all sources have ended.
            if (heads[0].postingOffset == kCITermExhausted || stop.load()) break;
            if (stopping()) stop.store(1, std::memory_order_release);
            // The item handed out last must sort before the new front. lastBytes is a separate
            // copy because refilling a head overwrites the source's term buffer.
            if (haveLast && TermItem_compare(&last, &heads[0]) >= 0) {
                kiLogError(LOG_CI,
                           "internal error: lastItem.item.termLen==0 || "
                           "TermItem_compare(&lastItem, &sourceTerm[0]) < 0");
                bad(buffers[size_t(heads[0].source)].get());
                return;
            }
            // Counts the heads that hold the same item. Ties are ordered by falling source index,
            // so a term in sources 0 and 2 of three gives k = 2 with source 2 first.
            int k = 1;
            while (k < count && same_item(heads[0], heads[size_t(k)])) {
                if (heads[size_t(k)].source >= heads[size_t(k - 1)].source) {
                    kiLogError(LOG_CI, "internal error: sources of one item out of order");
                    bad(buffers[size_t(heads[size_t(k)].source)].get());
                    return;
                }
                ++k;
            }
            // The term bytes are good only during the call, as the refill below replaces them. A
            // true result stops the walk.
            if (!stop.load() && block(context, heads.data(), k))
                stop.store(1, std::memory_order_release);
            std::memcpy(lastBytes, heads[0].term, heads[0].termLen);
            last = heads[0];
            last.term = lastBytes;
            haveLast = true;
            for (int i = 0; i < k; ++i)
                if (!take(size_t(i), heads[size_t(i)].source)) return;
            // Only the front head has changed, so one pass of swaps moves it into place: m, c, f,
            // z becomes c, f, m, z. With several new heads a full sort is needed.
            if (k == 1) {
                for (size_t i = 0; i + 1 < heads.size() && !sorts_before(heads[i], heads[i + 1]);
                     ++i)
                    std::swap(heads[i], heads[i + 1]);
            } else {
                std::sort(heads.begin(), heads.end(), sorts_before);
            }
        }
    }
};

}  // namespace

// The order shared by the readers' checks and the merge: plain terms, then paths, then exhausted
// sources, with the higher source first among equal items.
int64_t TermItem_compare(const TermItem_idx *a, const TermItem_idx *b) {
    const bool aEnd = a->postingOffset == kCITermExhausted;
    const bool bEnd = b->postingOffset == kCITermExhausted;
    if (bEnd) return aEnd ? 0 : -1;
    if (aEnd) return 1;
    if (a->kind != b->kind) return a->kind == kTermItemPath ? 1 : -1;
    if (a->kind == kTermItemPlain) {
        const uint32_t n = std::min(a->termLen, b->termLen);
        // Bytes compared as unsigned, as the dictionary orders them; no inner 0 byte.
        if (const int c = std::memcmp(a->term, b->term, n)) return c;
        // When one term is a prefix of the other, the shorter comes first: "ab" before "abc".
        if (a->termLen != b->termLen) return int64_t(a->termLen) - int64_t(b->termLen);
        return b->source - a->source;
    }
    const uint32_t na = a->termLen / 8, nb = b->termLen / 8;
    const uint32_t n = std::min(na, nb);
    // Paths are compared from their last component back to the first.
    for (uint32_t i = 1; i <= n; ++i) {
        uint64_t ca, cb;
        // Copied out because the bytes need not be aligned for a 64-bit load.
        std::memcpy(&ca, a->term + size_t(na - i) * 8, 8);
        std::memcpy(&cb, b->term + size_t(nb - i) * 8, 8);
        if (ca == cb) continue;
        // Components are ordered by hash; the signed comparison of the values decides when two
        // different ones share a hash, so they do not count as equal.
        const uint64_t ha = hash64(ca), hb = hash64(cb);
        if (ha != hb) return ha < hb ? -1 : 1;
        return int64_t(ca) < int64_t(cb) ? -1 : 1;
    }
    // A path that matches the end of a longer one sorts before it.
    if (na != nb) return int64_t(na) - int64_t(nb);
    return b->source - a->source;
}

// Runs a whole walk and returns true if it was stopped or failed; failed, if given, tells the two
// apart. With no sources it returns false without calling the block.
bool iterateTermsForIndexes(ptrdiff_t count, ContentIndexPtr *sources, const bool *cancel,
                            TermItemBlock block, void *context, bool *failed,
                            const CITermWalkRing &ring) {
    if (failed) *failed = false;
    if (count < 1) return false;
    // The minimum term space guarantees that the longest accepted item fits once the ring is
    // empty; a smaller one could not hold it even then.
    if (count > kCITermWalkMaxSources || !sources || !block || ring.slots == 0 ||
        ring.termSpace < kCITermBufferSize) {
        kiLogError(LOG_CI, "term walk refused: %td sources (at most %d)", count,
                   kCITermWalkMaxSources);
        if (failed) *failed = true;
        return true;
    }
    for (ptrdiff_t i = 0; i < count; ++i)
        if (!sources[i]) {
            kiLogError(LOG_CI, "term walk refused: no source %td", i);
            if (failed) *failed = true;
            return true;
        }
    Walk walk(count, sources, cancel);
    // A cancel that is already pending is recorded before the readers start, so they find it at
    // their first item.
    if (walk.stopping()) walk.stop.store(1);
    if (!walk.start(ring)) {
        walk.failed = true;
        walk.stop.store(1);
    } else {
        walk.run(block, context);
    }
    // Runs on the failure path as well, since the readers use the buffers and the stop word that
    // live in walk.
    walk.finish();
    if (failed) *failed = walk.failed;
    return walk.stop.load() != 0 || walk.failed;
}

bool ci_iterateTermsForIndexes(ptrdiff_t count, ContentIndexPtr *sources, const bool *cancel,
                               TermItemBlock block, void *context) {
    // Uses the default ring and passes no failed pointer, so this caller sees a failure and a stop
    // alike as true.
    return iterateTermsForIndexes(count, sources, cancel, block, context);
}
