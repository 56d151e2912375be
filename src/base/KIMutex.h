// Mutexes whose lock rules clang checks (-Wthread-safety): members name their lock with
// GUARDED_BY, functions that expect it held say REQUIRES. On other compilers the macros are empty.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KI_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KI_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KI_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KI_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KI_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KI_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KI_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KI_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KI_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KI_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KI_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KI_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KI_THREAD_ANNOTATION(no_thread_safety_analysis)

class KICondVar;

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") KIMutex {
public:
    KIMutex() = default;
    KIMutex(const KIMutex &) = delete;
    KIMutex &operator=(const KIMutex &) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis the caller holds the mutex where it cannot see it taken.
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    friend class KICondVar;
    std::mutex m_;
};

// A pthread reader-writer lock (readers first, as the default pthread lock). Each call returns 0 or
// the pthread error, such as EDEADLK for a thread that takes the write lock it holds.
class CAPABILITY("shared mutex") KISharedMutex {
public:
    KISharedMutex() = default;
    ~KISharedMutex() { pthread_rwlock_destroy(&m_); }
    KISharedMutex(const KISharedMutex &) = delete;
    KISharedMutex &operator=(const KISharedMutex &) = delete;

    int lock() ACQUIRE() { return pthread_rwlock_wrlock(&m_); }
    int lock_shared() ACQUIRE_SHARED() { return pthread_rwlock_rdlock(&m_); }
    int unlock() RELEASE() { return pthread_rwlock_unlock(&m_); }
    int unlock_shared() RELEASE_SHARED() { return pthread_rwlock_unlock(&m_); }
    // Tells the analysis the caller holds the lock (shared at least) where it cannot see it taken.
    void assert_held_shared() const ASSERT_SHARED_CAPABILITY(this) {}

private:
    pthread_rwlock_t m_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Holds a lock (anything with lock/unlock annotated as a capability) for one scope; unlock() and
// lock() let the scope give it up and take it back.
template <class M>
class SCOPED_CAPABILITY KIScopedLock {
public:
    explicit KIScopedLock(M &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~KIScopedLock() RELEASE() {
        if (held_) m_.unlock();
    }
    KIScopedLock(const KIScopedLock &) = delete;
    KIScopedLock &operator=(const KIScopedLock &) = delete;

    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }

    // The mutex this scope took (for a condition wait).
    M &mutex() const { return m_; }

private:
    M &m_;
    bool held_ = true;
};
using KIMutexLock = KIScopedLock<KIMutex>;

// A condition variable over a KIMutex the caller holds; the mutex is held again on return. The
// form taking a KIMutexLock waits on the mutex that scope took, which need not be the one a later
// look-up of the same expression would name.
class KICondVar {
public:
    void wait(KIMutexLock &lock) { wait_on(lock.mutex()); }
    void wait(KIMutex &m) REQUIRES(m) {
        std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
        cv_.wait(lk);
        lk.release();
    }
    // False on time-out.
    template <class Clock, class Duration>
    bool wait_until(KIMutex &m, const std::chrono::time_point<Clock, Duration> &deadline)
        REQUIRES(m) {
        std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
        const bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
        lk.release();
        return woken;
    }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    // The scope holds m; the analysis knows it only as the scope.
    void wait_on(KIMutex &m) NO_THREAD_SAFETY_ANALYSIS { wait(m); }

    std::condition_variable cv_;
};
