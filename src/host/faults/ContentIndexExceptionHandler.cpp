// Fault guard: SIGSEGV/SIGBUS handlers on a per-thread alternate stack, the table of registered
// threads with their guarded regions and clean-up stacks. The handler only reads its own thread's
// regions (stable: the fault is synchronous) and jumps; clean-ups run after the jump.
#include "host/faults/ContentIndexExceptionHandlerInternal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <host/Tessel.h>
#include <kestrum/KestrumIndex.h>

#include "base/CrashState.h"
#include "base/KIAlloc.h"
#include "base/KIErrors.h"
#include "base/KILog.h"

std::atomic<uint32_t> exceptionSequenceNum{0};

namespace {

bool _assert_match_address(void *, uintptr_t address) { return address == kCIAssertFaultAddress; }

struct CleanUpEntry {
    CICleanUpFunction function;
    void *argument;
};

struct alignas(64) CIThreadData {  // one cache line or more each: no sharing between threads
    CIGuardItem *items;            // kCIGuardMaxNesting entries, allocated at the first region
    volatile int32_t itemCount;
    uint32_t cleanUpCount;
    uint32_t cleanUpSize;  // 4, then doubling
    CleanUpEntry *cleanUp;
    void *altStack;  // the alternate signal stack installed here, or null
    size_t altStackSize;
    volatile sig_atomic_t inHandler;  // a fault inside the handler itself is passed on
    // Sequence numbers reserved from exceptionSequenceNum and not yet handed out: [seqNext,
    // seqEnd). Taken a block at a time so that opening a region writes no shared line.
    uint32_t seqNext;
    uint32_t seqEnd;
};

// Sequence numbers a thread reserves at once. They stay unique process-wide and rise on each
// thread, which is all the nesting checks of dropThreadId compare.
constexpr uint32_t kSequenceBlock = 4096;

uint32_t next_sequence(CIThreadData &td) {
    if (td.seqNext == td.seqEnd) {
        td.seqNext = exceptionSequenceNum.fetch_add(kSequenceBlock, std::memory_order_relaxed) + 1;
        td.seqEnd = td.seqNext + kSequenceBlock;
    }
    return td.seqNext++;
}

struct alignas(64) ThreadEntry {
    pid_t thread;    // 0 = free; under threadListLock
    uint32_t count;  // open regions of that thread; only its own thread touches it
};

// threadListLock guards the thread fields of threadList (slot allocation and release) and the
// one-time set-up below. Opening and closing regions takes no lock: a thread's own CIThreadData and
// count are only changed by that thread (or under the lock when its slot is handed out or freed),
// and the signal handler, which runs on the faulting thread itself, reads them unlocked.
std::mutex threadListLock;
ThreadEntry threadList[kCIGuardThreadSlots];
// Slot handed out last: where the search for a free one starts. Moved at registration only, so
// that opening regions writes no line shared between threads.
std::atomic<int> threadListCursor{0};
CIThreadData threadData[kCIGuardThreadSlots];

std::atomic<bool> gInstalled{false};
pthread_key_t gSlotKey;  // __THREAD_SLOT_KEY: slot + 1, 0 when not registered
struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;

constexpr size_t kMinAltStackSize = 256 * 1024;  // room for sanitizer-instrumented frames

int32_t registered_slot() {
    if (!gInstalled.load(std::memory_order_acquire)) return -1;
    auto loc = reinterpret_cast<uintptr_t>(pthread_getspecific(gSlotKey));
    if (loc == 0 || loc > kCIGuardThreadSlots) return -1;
    return static_cast<int32_t>(loc - 1);
}

uint64_t fault_pc(void *context) {
    auto *uc = static_cast<ucontext_t *>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uc->uc_mcontext.pc;
#else
    return 0;
#endif
}

// Sets the thread's signal mask to the one of the code the signal interrupted.
void restore_interrupted_mask(void *context) {
    auto *uc = static_cast<ucontext_t *>(context);
    if (uc) (void)pthread_sigmask(SIG_SETMASK, &uc->uc_sigmask, nullptr);
}

// Hands an unclaimed fault to the handler installed before ours; with none, restores the default
// action so that the faulting instruction, run again on return, ends the process with the signal.
void forward_exception(int sig, siginfo_t *info, void *context) {
    const struct sigaction &previous = sig == SIGBUS ? gPreviousBus : gPreviousSegv;
    if (previous.sa_flags & SA_SIGINFO) {
        auto fn = previous.sa_sigaction;
        if (reinterpret_cast<uintptr_t>(fn) > 1) {
            fn(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(sig, &dfl, nullptr) != 0) abort();
}

// The SIGSEGV/SIGBUS handler: walks the thread's regions innermost first; the first whose
// matchAddress claims the address is marked caught and resumed at its jump point. On the way,
// regions naming an index directory get a crash record, and a stop-search region ends the walk.
void catch_exception(int sig, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    const int32_t slot = registered_slot();
    if (slot < 0 || threadData[slot].inHandler) {
        errno = savedErrno;
        forward_exception(sig, info, context);
        return;
    }
    CIThreadData &td = threadData[slot];
    td.inHandler = 1;
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool compacting = false;
    for (int32_t i = td.itemCount - 1; i >= 0; --i) {
        CIGuardItem &item = td.items[i];
        if (item.callbacks.matchAddress && item.callbacks.matchAddress(item.context, address)) {
            item.flags = item.flags | kCIGuardCaught;
            td.inHandler = 0;
            errno = savedErrno;
            // The jump buffer keeps no mask (sigsetjmp(…, 0)). The handler is installed with
            // SA_NODEFER, but a layer that interposes on signal handlers may run it with every
            // signal blocked: the mask of the interrupted code is put back before the jump, or
            // the next fault would meet a blocked signal and end the process.
            restore_interrupted_mask(context);
            siglongjmp(item.jumpBuffer, 1);
        }
        if (item.compacting) compacting = true;
        if (item.crashStateDir >= 0)
            write_out_crash_state(fault_pc(context), address, kCIExceptionBadAccess, item.startTime,
                                  item.crashStateDir, compacting);
        if (item.flags & kCIGuardStopSearch) break;
    }
    td.inHandler = 0;
    errno = savedErrno;
    forward_exception(sig, info, context);
}

// Removes the alternate stack installed by ensure_alt_stack, if any.
void drop_alt_stack(CIThreadData &td) {
    if (!td.altStack) return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    (void)sigaltstack(&off, nullptr);
    munmap(td.altStack, td.altStackSize);
    td.altStack = nullptr;
}

// Destructor of the slot key: frees the slot at thread exit.
void release_slot(void *value) {
    auto loc = reinterpret_cast<uintptr_t>(value);
    if (loc == 0 || loc > kCIGuardThreadSlots) return;
    const int slot = static_cast<int>(loc - 1);
    CIThreadData &td = threadData[slot];
    std::lock_guard lock(threadListLock);
    KI_ASSERT(threadList[slot].count == 0, "threadList[slot].count==0");
    threadList[slot].thread = 0;
    free(td.items);
    free(td.cleanUp);
    drop_alt_stack(td);
    td = CIThreadData{};
}

// One-time set-up, under threadListLock.
void install_locked() {
    kiLogDebug(LOG_CI, "Allocating threads and such.");
    int err = pthread_key_create(&gSlotKey, release_slot);
    KI_ASSERT(err == 0, "pthread_key_create: %d", err);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = catch_exception;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    KI_ASSERT(sigaction(SIGSEGV, &action, &gPreviousSegv) == 0, "errno %d", errno);
    KI_ASSERT(sigaction(SIGBUS, &action, &gPreviousBus) == 0, "errno %d", errno);
    gInstalled.store(true, std::memory_order_release);
    kiLogDebug(LOG_CI, "Done allocating threads and such.");
}

// Gives the calling thread an alternate signal stack unless it has one that is large enough.
int ensure_alt_stack(CIThreadData &td) {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kMinAltStackSize)
        return 0;
    const size_t size = std::max<size_t>(kMinAltStackSize, 4 * static_cast<size_t>(SIGSTKSZ));
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return ki::errno_or(ENOMEM);
    stack_t next;
    std::memset(&next, 0, sizeof next);
    next.ss_sp = stack;
    next.ss_size = size;
    if (sigaltstack(&next, nullptr) != 0) {
        int err = errno;
        munmap(stack, size);
        return err;
    }
    td.altStack = stack;
    td.altStackSize = size;
    return 0;
}

CIThreadData &thread_data(int32_t slot) {
    KI_ASSERT(slot >= 0 && slot < kCIGuardThreadSlots, "slot %d", slot);
    return threadData[slot];
}

}  // namespace

const CIExceptionCallbacks sAssertExceptionCallbacks = {nullptr, nullptr, _assert_match_address,
                                                        nullptr};

int makeThreadId() {
    if (registered_slot() >= 0) return 0;
    std::lock_guard lock(threadListLock);
    if (!gInstalled.load(std::memory_order_relaxed)) install_locked();
    (void)ki::thread_activity_text(true);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // Bounded search: one full round over the table, then the registration fails.
    int slot = -1;
    for (int n = 0; n < kCIGuardThreadSlots; ++n) {
        int candidate =
            (threadListCursor.load(std::memory_order_relaxed) + n) % kCIGuardThreadSlots;
        if (threadList[candidate].thread == 0) {
            slot = candidate;
            break;
        }
    }
    if (slot < 0) {
        kiLogError(LOG_CI, "all %d guard slots are taken", kCIGuardThreadSlots);
        return EAGAIN;
    }
    CIThreadData &td = threadData[slot];
    td = CIThreadData{};
    if (int err = ensure_alt_stack(td)) {
        kiLogError(LOG_CI, "no alternate signal stack: %d", err);
        return err;
    }
    if (int err = pthread_setspecific(gSlotKey, reinterpret_cast<void *>(uintptr_t(slot) + 1))) {
        kiLogError(LOG_CI, "pthread_setspecific: %d", err);
        drop_alt_stack(td);
        return err;
    }
    threadList[slot] = ThreadEntry{self, 0};
    threadListCursor.store(slot, std::memory_order_relaxed);
    return 0;
}

CIGuardSlot setThreadIdAndInfo(int crashStateDir, void *context, uint32_t flags, uint32_t seqNum,
                               CIExceptionCallbacks callbacks) {
    const int32_t slot = registered_slot();
    KI_ASSERT(slot >= 0, "thread not registered");
    CIThreadData &td = threadData[slot];
    if (!td.items) {
        td.items = static_cast<CIGuardItem *>(calloc(kCIGuardMaxNesting, sizeof(CIGuardItem)));
        KI_CHECK_ALLOC(__FILE__, td.items, "td.items != nullptr", "no memory for regions");
    }
    KI_ASSERT(td.itemCount < kCIGuardMaxNesting, "td->itemCount < td->itemSize");
    threadList[slot].count++;
    CIGuardItem &item = td.items[td.itemCount];
    item.startTime = time(nullptr);
    item.flags = flags & ~kCIGuardCaught;
    item.compacting = 0;
    item.callbacks = callbacks;
    item.context = context;
    item.crashStateDir = crashStateDir;
    item.cleanUpPosition = td.cleanUpCount;
    item.seqNum = seqNum;
    // The handler may look at the item as soon as the count covers it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int32_t index = td.itemCount;
    td.itemCount = index + 1;
    return CIGuardSlot{slot, index, item.cleanUpPosition};
}

CIGuardItem *ci_guard_item(int32_t slot, int32_t item) {
    CIThreadData &td = thread_data(slot);
    KI_ASSERT(item >= 0 && item < td.itemCount, "item %d of %d", item, td.itemCount);
    return &td.items[item];
}

void dropThreadId(int32_t slot, bool caught, uint32_t seqNum) {
    CIThreadData &td = thread_data(slot);
    KI_ASSERT(td.itemCount, "td->itemCount");
    uint32_t removed = 0;
    if (!caught) {
        KI_ASSERT(seqNum == td.items[td.itemCount - 1].seqNum,
                  "seqNum == td->items[td->itemCount].seqNum");
        td.itemCount = td.itemCount - 1;
        removed = 1;
    } else {
        // The catching region: the innermost one marked caught or stop-search.
        int32_t catcher = td.itemCount - 1;
        while (catcher > 0 && !(td.items[catcher].flags & (kCIGuardCaught | kCIGuardStopSearch)))
            --catcher;
        CIGuardItem &caughtItem = td.items[catcher];
        CICleanUpReset(slot, caughtItem.cleanUpPosition);
        if (auto cleanup = caughtItem.callbacks.cleanup) {
            caughtItem.callbacks.cleanup = nullptr;
            cleanup(caughtItem.context);
        }
        for (int32_t j = td.itemCount - 1; j >= 0; --j) {
            CIGuardItem &item = td.items[j];
            KI_ASSERT(seqNum <= item.seqNum, "seqNum <= td->items[j].seqNum");
            if (auto cleanup = item.callbacks.cleanup) {
                item.callbacks.cleanup = nullptr;
                cleanup(item.context);
            }
            const uint32_t itemFlags = item.flags;
            td.itemCount = j;
            ++removed;
            if (itemFlags & (kCIGuardCaught | kCIGuardStopSearch)) break;
        }
    }
    threadList[slot].count -= removed;
}

int ci_guarded_call_f(const CIExceptionCallbacks &callbacks, void *context, int faultError,
                      int (*work)(void *), void *workContext, uint32_t flags, int crashStateDir,
                      bool compacting) {
    if (int err = makeThreadId()) return err;
    const uint32_t seq = next_sequence(threadData[registered_slot()]);
    const CIGuardSlot guard = setThreadIdAndInfo(crashStateDir, context, flags, seq, callbacks);
    CIGuardItem *const item = ci_guard_item(guard.slot, guard.item);
    item->compacting = compacting;
    if (callbacks.enter) callbacks.enter(context);
    // Locals read after a caught fault are not changed past this point, so the jump keeps them.
    if (sigsetjmp(item->jumpBuffer, 0) == 0) {
        int result;
        try {
            result = work(workContext);
        } catch (...) {
            // The region closes on the way out: its record must not outlive this frame.
            if (callbacks.exit) callbacks.exit(context);
            dropThreadId(guard.slot, false, seq);
            throw;
        }
        if (callbacks.exit) callbacks.exit(context);
        dropThreadId(guard.slot, false, seq);
        return result;
    }
    kiLogInfo(LOG_CI, "Caught mach exception");
    dropThreadId(guard.slot, true, seq);
    CICleanUpReset(guard.slot, guard.cleanUpPosition);
    return faultError;
}

int32_t CICleanUpThreadLoc() {
    KI_ASSERT(gInstalled.load(std::memory_order_acquire), "__THREAD_SLOT_KEY");
    auto loc = reinterpret_cast<uintptr_t>(pthread_getspecific(gSlotKey));
    KI_ASSERT(loc > 0 && loc <= kCIGuardThreadSlots, "loc>0 && loc<=1024");
    return static_cast<int32_t>(loc - 1);
}

uint32_t CICleanUpPush(int32_t slot, CICleanUpFunction function, void *argument) {
    CIThreadData &td = thread_data(slot);
    if (td.cleanUpCount == td.cleanUpSize) {
        uint32_t size = td.cleanUpSize ? td.cleanUpSize * 2 : 4;
        auto *grown = static_cast<CleanUpEntry *>(realloc(td.cleanUp, size * sizeof(CleanUpEntry)));
        KI_CHECK_ALLOC(__FILE__, grown, "grown != nullptr", "no memory for %u clean-up entries",
                       size);
        td.cleanUp = grown;
        td.cleanUpSize = size;
    }
    td.cleanUp[td.cleanUpCount] = CleanUpEntry{function, argument};
    return td.cleanUpCount++;
}

uint32_t CICleanUpPushTSObject(int32_t slot, const void *object) {
    return CICleanUpPush(
        slot, [](void *o) { TSRelease(o); }, const_cast<void *>(object));
}

uint32_t CICleanUpTop(int32_t slot) { return thread_data(slot).cleanUpCount; }

void CICleanUpPop(int32_t slot) {
    CIThreadData &td = thread_data(slot);
    KI_ASSERT(td.cleanUpCount, "td->cleanUpCount");
    CleanUpEntry entry = td.cleanUp[--td.cleanUpCount];
    if (entry.function) entry.function(entry.argument);
}

void CICleanUpClearItem(int32_t slot, uint32_t position) {
    CIThreadData &td = thread_data(slot);
    KI_ASSERT(td.cleanUpCount > position, "td->cleanUpCount >= position");
    td.cleanUp[position] = CleanUpEntry{nullptr, nullptr};
}

CICleanUpScope::CICleanUpScope(CICleanUpFunction release, void *argument)
    : release_(release), argument_(argument) {
    if (makeThreadId() != 0) return;
    slot_ = CICleanUpThreadLoc();
    CICleanUpPush(slot_, release, argument);
}

CICleanUpScope::~CICleanUpScope() {
    if (slot_ >= 0)
        CICleanUpPop(slot_);  // runs the release
    else
        release_(argument_);
}

void CICleanUpReset(int32_t slot, uint64_t position) {
    CIThreadData &td = thread_data(slot);
    KI_ASSERT(td.cleanUpCount >= position, "td->cleanUpCount >= position");
    while (td.cleanUpCount > position) CICleanUpPop(slot);
}

bool ki::exception_port(uint32_t *port, handler_t *handler) {
    // Faults are caught by signal handlers on this platform: there is no port to receive on.
    if (port) *port = 0;
    if (handler) *handler = nullptr;
    return false;
}
