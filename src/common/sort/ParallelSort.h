// Quicksort that runs on the calling thread for small arrays and as a tree of jobs on the
// high-priority global queue for large ones, with a block-parallel partition (blocks of 8192
// entries neutralised pairwise by workers, then a sequential fix-up) for the first levels. One
// template per element type; each instantiation keeps its own processor count, memory size and
// job-record cache. Not stable.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "base/KILog.h"
#include "host/dispatch/Dispatch.h"

namespace ki::sort {

constexpr int64_t kBlock = 8192;
constexpr int64_t kSequentialCount = 2047;  // arrays up to this size never touch a queue
constexpr int64_t kSequentialNinther = 1025;
constexpr int64_t kParallelNinther = 65;
constexpr int64_t kParallelSplitCount = 99999;
// The memory size assumed when the machine's cannot be read (the host's documented default).
constexpr uint64_t kDefaultMemory = 256ull << 20;

inline ki_dispatch_queue_t high_priority_queue() {
    return ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0);
}

// -1, 0 or 1 by signed comparison of two block starts.
inline int index_comp(const void *a, const void *b) {
    int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

template <class Traits>
struct SortJob {
    typename Traits::Element *base;
    int64_t left;
    int64_t right;  // inclusive
    ki_dispatch_group_t group;
    int64_t sequential_threshold;
    int64_t partition_threshold;
    uint32_t workers;
    SortJob *next_free;
};

// Process-wide values of one instantiation, read on first need and kept.
template <class Traits>
struct SortState {
    static inline std::atomic<uint32_t> thread_count{0};
    static inline std::atomic<uint64_t> memory_size{0};
    static inline std::mutex cache_lock;  // guards cache
    static inline SortJob<Traits> *cache = nullptr;
};

template <class Traits>
uint32_t thread_count() {
    uint32_t n = SortState<Traits>::thread_count.load(std::memory_order_relaxed);
    if (n == 0) {
        n = ki_dispatch_cpu_count();
        SortState<Traits>::thread_count.store(n, std::memory_order_relaxed);
    }
    return n;
}

// Physical memory from its page count and page size, or the default when either is unknown.
inline uint64_t memory_from(long pages, long page) {
    if (pages <= 0 || page <= 0) {
        kiLogError(LOG_GENERAL, "flushsize: %s; assuming %llu bytes", std::strerror(errno),
                   static_cast<unsigned long long>(kDefaultMemory));
        return kDefaultMemory;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

inline uint64_t read_memory_size() {
    return memory_from(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
}

template <class Traits>
uint64_t memory_size() {
    uint64_t m = SortState<Traits>::memory_size.load(std::memory_order_relaxed);
    if (m == 0) {
        m = read_memory_size();
        SortState<Traits>::memory_size.store(m, std::memory_order_relaxed);
    }
    return m;
}

// Job records are reused forever, never freed.
template <class Traits>
SortJob<Traits> *job_take() {
    {
        std::lock_guard lk(SortState<Traits>::cache_lock);
        if (SortJob<Traits> *j = SortState<Traits>::cache) {
            SortState<Traits>::cache = j->next_free;
            return j;
        }
    }
    return new SortJob<Traits>;
}

template <class Traits>
void job_give_back(SortJob<Traits> *j) {
    std::lock_guard lk(SortState<Traits>::cache_lock);
    j->next_free = SortState<Traits>::cache;
    SortState<Traits>::cache = j;
}

template <class E>
inline void swap_entries(E &a, E &b) {
    E t = a;
    a = b;
    b = t;
}

template <class Traits>
int64_t median_of_three(const typename Traits::Element *a, int64_t i, int64_t j, int64_t k) {
    auto ki = Traits::key(a[i]), kj = Traits::key(a[j]), kk = Traits::key(a[k]);
    if (ki < kj) {
        if (kj < kk) return j;
        return ki < kk ? k : i;
    }
    if (ki < kk) return i;
    return kj < kk ? k : j;
}

// Median of three, or of three medians of three from ninther_from entries on.
template <class Traits>
int64_t choose_pivot(const typename Traits::Element *a, int64_t left, int64_t right,
                     int64_t ninther_from) {
    int64_t n = right - left + 1, m = left + n / 2;
    if (n < ninther_from) return median_of_three<Traits>(a, left, m, right);
    int64_t s = n / 8;
    int64_t m1 = median_of_three<Traits>(a, left, left + s, left + 2 * s);
    int64_t m2 = median_of_three<Traits>(a, m - s, m, m + s);
    int64_t m3 = median_of_three<Traits>(a, right - 2 * s, right - s, right);
    return median_of_three<Traits>(a, m1, m2, m3);
}

template <class Traits>
void insertion_sort(typename Traits::Element *a, int64_t left, int64_t right) {
    for (int64_t i = left + 1; i <= right; ++i) {
        auto x = a[i];
        auto k = Traits::key(x);
        int64_t j = i - 1;
        while (j >= left && Traits::key(a[j]) > k) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = x;
    }
}

// Lomuto partition: returns q with [left, q) at most the pivot, q the pivot, (q, right] greater.
template <class Traits>
int64_t partition_sequential(typename Traits::Element *a, int64_t left, int64_t right) {
    int64_t p = choose_pivot<Traits>(a, left, right, kSequentialNinther);
    swap_entries(a[p], a[right]);
    auto pk = Traits::key(a[right]);
    int64_t store = left;
    for (int64_t i = left; i < right; ++i)
        if (Traits::key(a[i]) <= pk) swap_entries(a[i], a[store++]);
    swap_entries(a[store], a[right]);
    return store;
}

// After a partition that left everything at most the pivot (q == right): gathers the copies of
// the pivot's key at the end, where they are final, and returns where they start. Without it a
// run of equal keys loses one entry per partition and costs quadratic time.
template <class Traits>
int64_t gather_pivot_ties(typename Traits::Element *a, int64_t left, int64_t right) {
    auto pk = Traits::key(a[right]);
    int64_t j = right;
    for (int64_t i = right - 1; i >= left; --i)
        if (Traits::key(a[i]) == pk) swap_entries(a[i], a[--j]);
    return j;
}

template <class Traits>
void qsort_sequential(typename Traits::Element *a, int64_t left, int64_t right) {
    struct Range {
        int64_t left, right;
    };
    // The larger part waits and the smaller goes on: each range worked on is at most half the
    // one before it, so 64 places hold any array. Ranges are disjoint, so the order in which they
    // are sorted does not change the result.
    Range pending[64];
    int depth = 0;
    for (;;) {
        while (right - left >= Traits::kInsertionThreshold) {
            int64_t q = partition_sequential<Traits>(a, left, right);
            KI_ASSERT(q >= left, "q>=left");
            if (q == right) {
                right = gather_pivot_ties<Traits>(a, left, right) - 1;
                continue;
            }
            KI_ASSERT(depth < 64, "sort ranges");
            if (q - left > right - q) {
                pending[depth++] = {left, q - 1};
                left = q;
            } else {
                pending[depth++] = {q, right};
                right = q - 1;
            }
        }
        insertion_sort<Traits>(a, left, right);
        if (depth == 0) return;
        --depth;
        left = pending[depth].left;
        right = pending[depth].right;
    }
}

// ---- Block-parallel partition ----

template <class Traits>
struct PartitionContext {
    using E = typename Traits::Element;
    using Key = typename Traits::Key;
    E *a;
    int64_t n;
    Key pivot;
    int64_t left_limit;   // L: left blocks start below it
    int64_t right_limit;  // R: right blocks start at or above it
    std::atomic<int64_t> left_counter{0};
    std::atomic<int64_t> right_counter{0};
    std::atomic<int64_t> finished_left{0};   // entries in finished left blocks
    std::atomic<int64_t> finished_right{0};  // entries in finished right blocks
    std::vector<int64_t> leftover;           // one unfinished block start per worker, or -1
};

// Claims the next left block; -1 when none is left (the claim is undone).
template <class Traits>
int64_t Get_Left_Block(PartitionContext<Traits> &c) {
    int64_t v = c.left_counter.fetch_add(kBlock, std::memory_order_relaxed) + kBlock;
    if (v > c.left_limit) {
        c.left_counter.fetch_sub(kBlock, std::memory_order_relaxed);
        return -1;
    }
    return v - kBlock;
}

template <class Traits>
int64_t Get_Right_Block(PartitionContext<Traits> &c) {
    int64_t v = c.right_counter.fetch_sub(kBlock, std::memory_order_relaxed) - kBlock;
    if (v < c.right_limit) {
        c.right_counter.fetch_add(kBlock, std::memory_order_relaxed);
        return -1;
    }
    return v;
}

// Swaps entries above the pivot in the left block with entries below it in the right block
// until one block is done: 0 left done, 1 right done, 2 both. Positions carry over calls.
template <class Traits>
int neutralize(typename Traits::Element *lb, typename Traits::Element *rb, typename Traits::Key p,
               int64_t *li, int64_t *ri) {
    int64_t i = *li, j = *ri;
    for (;;) {
        while (i < kBlock && Traits::key(lb[i]) <= p) ++i;
        while (j < kBlock && Traits::key(rb[j]) >= p) ++j;
        if (i == kBlock || j == kBlock) break;
        swap_entries(lb[i++], rb[j++]);
    }
    *li = i;
    *ri = j;
    return i == kBlock && j == kBlock ? 2 : i == kBlock ? 0 : 1;
}

template <class Traits>
void partition_phase(void *ctx, size_t worker) {
    auto &c = *static_cast<PartitionContext<Traits> *>(ctx);
    int64_t lb = Get_Left_Block(c), rb = lb < 0 ? -1 : Get_Right_Block(c);
    int64_t li = 0, ri = 0, done_left = 0, done_right = 0;
    while (lb >= 0 && rb >= 0) {
        int r = neutralize<Traits>(c.a + lb, c.a + rb, c.pivot, &li, &ri);
        if (r != 1) {
            ++done_left;
            lb = Get_Left_Block(c);
            li = 0;
        }
        if (r != 0) {
            ++done_right;
            rb = -1;
        }
        if (lb < 0) break;
        if (rb < 0) {
            rb = Get_Right_Block(c);
            ri = 0;
        }
    }
    c.leftover[worker] = lb >= 0 ? lb : rb;
    c.finished_left.fetch_add(done_left * kBlock, std::memory_order_relaxed);
    c.finished_right.fetch_add(done_right * kBlock, std::memory_order_relaxed);
}

// Moves finished blocks to the two ends, leaving everything unsettled in one middle range, and
// partitions that range on the calling thread.
template <class Traits>
int64_t sequential_fixup(PartitionContext<Traits> &c) {
    using E = typename Traits::Element;
    E *a = c.a;
    const int64_t n = c.n;
    const auto p = c.pivot;
    const int64_t lc = c.left_counter.load(), rc = c.right_counter.load();
    std::vector<int64_t> blocks;
    for (int64_t s : c.leftover)
        if (s >= 0) blocks.push_back(s);
    std::sort(blocks.begin(), blocks.end(),
              [](const int64_t &x, const int64_t &y) { return index_comp(&x, &y) < 0; });
    std::vector<int64_t> lefts, rights;  // unfinished blocks of each side, ascending
    for (int64_t s : blocks) (s < lc ? lefts : rights).push_back(s);

    int64_t fl = c.finished_left.load(), fr = c.finished_right.load();
    // Neutralise leftovers against each other, lowest left against highest right.
    size_t i = 0;
    size_t j = rights.size();
    int64_t li = 0, ri = 0;
    while (i < lefts.size() && j > 0) {
        int r = neutralize<Traits>(a + lefts[i], a + rights[j - 1], p, &li, &ri);
        if (r != 1) {
            lefts[i++] = -1;
            fl += kBlock;
            li = 0;
        }
        if (r != 0) {
            rights[--j] = -1;
            fr += kBlock;
            ri = 0;
        }
    }
    auto is_open = [](const std::vector<int64_t> &v, int64_t s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // Left: open blocks below fl trade places with finished blocks from fl up.
    int64_t cand = fl;
    for (int64_t s : lefts) {
        if (s < 0 || s >= fl) continue;
        while (is_open(lefts, cand)) cand += kBlock;
        KI_ASSERT(cand < lc, "cand < left counter");
        std::swap_ranges(a + s, a + s + kBlock, a + cand);
        cand += kBlock;
    }
    // Right: open blocks at or above n - fr trade places with finished blocks below that.
    cand = n - fr - kBlock;
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        int64_t s = *it;
        if (s < 0 || s < n - fr) continue;
        while (is_open(rights, cand)) cand -= kBlock;
        KI_ASSERT(cand >= rc, "cand >= right counter");
        std::swap_ranges(a + s, a + s + kBlock, a + cand);
        cand -= kBlock;
    }
    int64_t lo = fl, hi = n - fr;
    KI_ASSERT(lo <= hi && hi <= n, "right < count");
    for (;;) {
        while (lo < hi && Traits::key(a[lo]) <= p) ++lo;
        while (lo < hi && Traits::key(a[hi - 1]) >= p) --hi;
        if (lo >= hi) break;
        swap_entries(a[lo++], a[--hi]);
    }
    return lo;
}

// Partitions n entries around the key p with up to threads workers on queue: entries before the
// result are at most p, entries from it on at least p; entries equal to p may be on either side.
template <class Traits>
int64_t parallel_partition(typename Traits::Element *a, int64_t n, typename Traits::Key p,
                           ki_dispatch_queue_t queue, uint32_t threads) {
    PartitionContext<Traits> c;
    c.a = a;
    c.n = n;
    c.pivot = p;
    c.left_limit = n / (2 * kBlock) * kBlock;
    c.right_limit = n - c.left_limit;
    while (c.right_limit < c.left_limit + kBlock) c.right_limit += kBlock;
    c.right_counter.store(n);
    size_t workers = std::min<size_t>(static_cast<size_t>(n / (2 * kBlock)), threads);
    c.leftover.assign(workers, -1);
    if (workers > 0) ki_dispatch_apply_f(workers, queue, &c, partition_phase<Traits>);
    return sequential_fixup(c);
}

template <class Traits>
int64_t big_partition(typename Traits::Element *a, int64_t left, int64_t right,
                      ki_dispatch_queue_t queue, uint32_t threads) {
    int64_t pi = choose_pivot<Traits>(a, left, right, kParallelNinther);
    return left + parallel_partition<Traits>(a + left, right - left + 1, Traits::key(a[pi]), queue,
                                             threads);
}

// Partition of [0, last] around a split key, with fewer workers for smaller arrays.
template <class Traits>
int64_t big_split(typename Traits::Element *a, int64_t last, typename Traits::Key s,
                  ki_dispatch_queue_t queue, uint32_t threads) {
    int64_t n = last + 1;
    while (threads >= 3 && n < static_cast<int64_t>(threads) * kBlock) --threads;
    return parallel_partition<Traits>(a, n, s, queue, threads);
}

// Waits for the group's pieces and releases it on leaving scope, also while an exception unwinds:
// the pieces work on the caller's array.
struct GroupJoin {
    ki_dispatch_group_t group;
    ~GroupJoin() {
        (void)ki_dispatch_group_wait(group, KI_DISPATCH_TIME_FOREVER);
        ki_dispatch_release(group);
    }
};

// Tells the system that a finished range will not be needed soon; its contents stay.
inline void advise_cold(void *start, size_t bytes) {
#ifdef MADV_COLD
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t b = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (e > b) (void)madvise(reinterpret_cast<void *>(b), e - b, MADV_COLD);
#else
    (void)start;
    (void)bytes;
#endif
}

template <class Traits>
void qsort_big(void *record);

template <class Traits>
void qsort_big_job(SortJob<Traits> *job) {
    using E = typename Traits::Element;
    E *base = job->base;
    int64_t left = job->left, right = job->right;
    ki_dispatch_group_t group = job->group;
    const int64_t seq = job->sequential_threshold, part = job->partition_threshold;
    uint32_t t = job->workers;
    job_give_back(job);
    const uint64_t limit = memory_size<Traits>() * 3 / 5;
    while (right > left) {
        int64_t d = right - left;
        if (d <= seq) {
            qsort_sequential<Traits>(base, left, right);
            return;
        }
        uint64_t bytes = static_cast<uint64_t>(d) * sizeof(E);
        bool big = bytes > limit;
        int64_t q = -1;
        if (d > part && bytes < limit)
            q = big_partition<Traits>(base, left, right, high_priority_queue(), t ? t : 1);
        if (q <= left || q > right) {  // also the fallback should a parallel split be one-sided
            q = partition_sequential<Traits>(base, left, right);
            KI_ASSERT(q >= left, "q>=left");
            if (q == right) {
                right = gather_pivot_ties<Traits>(base, left, right) - 1;
                continue;
            }
        }
        int64_t nl, nr;
        if (q - left > right - q) {
            nl = q;
            nr = right;
            right = q - 1;
        } else {
            nl = left;
            nr = q - 1;
            left = q;
        }
        int64_t kept = right - left + 1, given = nr - nl + 1;
        if (given <= 0) continue;
        const uint32_t t_full = t;
        float r = static_cast<float>(kept) / static_cast<float>(given);
        float k = static_cast<float>(t) * r;
        uint32_t t_new;
        if (k > static_cast<float>(t)) {
            t_new = t;
        } else {
            uint32_t keep = std::max<uint32_t>(static_cast<uint32_t>(k), 1);
            t_new = t > keep ? t - keep : 0;
            t = keep;
        }
        SortJob<Traits> *nj = job_take<Traits>();
        *nj = {base, nl, nr, group, seq, part, t_new, nullptr};
        if (!big) {
            try {
                ki_dispatch_group_async_f(group, high_priority_queue(), nj, qsort_big<Traits>);
            } catch (const std::exception &) {
                job_give_back(nj);
                throw;
            }
            continue;
        }
        // A piece too large for memory: finish the smaller part here before going on, then let
        // its pages go cold.
        {
            GroupJoin own{ki_dispatch_group_create()};
            nj->group = own.group;
            nj->workers = t_full;
            qsort_big_job<Traits>(nj);
        }
        E *start = base + nl;
        size_t len = static_cast<size_t>(given) * sizeof(E);
        ki_dispatch_async(ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_DEFAULT, 0),
                          [start, len] { advise_cold(start, len); });
    }
}

template <class Traits>
void qsort_big(void *record) {
    qsort_big_job<Traits>(static_cast<SortJob<Traits> *>(record));
}

// Sorts n entries ascending by key and returns when every piece has finished. Should this thread
// run short of memory (a job record, a partition's bookkeeping), the array is sorted in place
// once every queued piece is done, so the result is the same.
template <class Traits>
void parallel_qsort(typename Traits::Element *a, int64_t n) {
    if (n < 2) return;
    try {
        if (n <= kSequentialCount) {
            qsort_sequential<Traits>(a, 0, n - 1);
            return;
        }
        uint32_t t = thread_count<Traits>();
        GroupJoin g{ki_dispatch_group_create()};
        SortJob<Traits> *job = job_take<Traits>();
        int64_t root = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
        *job = {a,
                0,
                n - 1,
                g.group,
                std::max<int64_t>(2048, root / 2),
                std::max<int64_t>(32768, n / (2 * static_cast<int64_t>(t))),
                t,
                nullptr};
        qsort_big_job<Traits>(job);
        return;
    } catch (const std::exception &) {
        // Every queued piece has finished (the joins waited while unwinding).
    }
    std::sort(a, a + n, [](const typename Traits::Element &x, const typename Traits::Element &y) {
        return Traits::key(x) < Traits::key(y);
    });
}

}  // namespace ki::sort
