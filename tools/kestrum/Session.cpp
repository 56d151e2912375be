// Opening the index the way a host does: the volume record of the tree, the table-backed
// persistent-id store in the index directory, KICreateIndex (open, else create), then the scan
// count that lets item updates run.
#include "Session.h"

#include <kestrum/RLEOIDArray.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrum {

namespace {

// An empty result means failure, with errno left by realpath; open() builds its message from that.
std::string real_path(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

Session::Session() {
    callbacks_.synced = synced;
    callbacks_.release = release;
    callbacks_.willSyncStore = will_sync;
    // The index gets the address of callbacks_ and, through it, of this session, so the object
    // must stay where it is until close() has shut the index down.
    callbacks_.context = this;
}

Session::~Session() { close(); }

// Nothing to free: the callbacks are a member of the session, not an allocation.
void Session::release(const KIIndexCallbacks *) {}

// Slot 0 reports the syncs that retire documents; the host's own forced syncs report
// themselves when it does not.
void Session::synced(void *context, int, KIIndexCounts) {
    auto *s = static_cast<Session *>(context);
    // Outside a commit forcedItems_ is at its maximum after commit() resets it, so applied is
    // reported. During one it caps the number: if applied has grown from 100 to 120 while the
    // flush runs, 100 is reported, since the last 20 may not be in it.
    s->report(std::min(s->applied.load(), s->forcedItems_.load()));
}

// Slot 1: a full sync is about to commit the documents the content indexes took in since the
// last one. The index keeps no total of its own (its heads keep only what is not yet synced, which
// the open reports), so the host adds them up.
void Session::will_sync(void *context, KIIndexCounts counts) {
    auto *s = static_cast<Session *>(context);
    std::lock_guard<std::mutex> l(s->lock_);
    for (int i = 0; i < 9; ++i) s->committed_[i] += counts.counts[i];
}

void Session::take_committed(uint64_t out[9]) {
    std::lock_guard<std::mutex> l(lock_);
    // Reading and zeroing under one lock means a sync's counts land either in this call or in the
    // next, never in both or neither.
    for (int i = 0; i < 9; ++i) out[i] = committed_[i], committed_[i] = 0;
}

void Session::report(uint64_t items) {
    uint64_t commit;
    {
        std::lock_guard<std::mutex> l(lock_);
        commit = ++commits_;
    }
    // Called after the lock is dropped, so the handler may itself call take_committed(), which
    // takes the same mutex.
    if (onCommit) onCommit(commit, items);
}

// Uses the real user and group ids of the process, not the effective ones. The caller releases the
// context.
KIUserCtxRef Session::user_context(bool keepPermissions) {
    QVCredential cred{};
    cred.uid = getuid();
    std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
    const int n = groups.empty() ? 0 : getgroups(int(groups.size()), groups.data());
    cred.groups[0] = getgid();
    cred.group_count = 1;
    // The real group goes first and is skipped when the list repeats it: group 20 with the list
    // 20, 12, 61 gives 20, 12, 61 and a count of 3. Groups beyond the limit are left out.
    for (int i = 0; i < n && cred.group_count < 273; ++i)
        if (groups[size_t(i)] != getgid()) cred.groups[cred.group_count++] = groups[size_t(i)];
    RLEOIDMutableArrayRef allowed = nullptr, denied = nullptr;
    if (keepPermissions) {
        allowed = RLEOIDArrayCreateMutable(nullptr, 0);
        denied = RLEOIDArrayCreateMutable(nullptr, 0);
    }
    KIUserCtxRef user = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, allowed, cred,
                                        denied, nullptr, nullptr, nullptr);
    if (allowed) TSRelease(allowed);
    if (denied) TSRelease(denied);
    return user;
}

// A failure returns at once and leaves what was opened so far in the members; close(), which the
// destructor also calls, checks each one and releases it.
bool Session::open(const std::string &indexDir, const std::string &root, bool create,
                   std::string *error) {
    if (create && mkdir(indexDir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = indexDir + ": " + std::strerror(errno);
        return false;
    }
    // Resolved after the mkdir, because realpath needs the directory to exist.
    indexDir_ = real_path(indexDir);
    if (indexDir_.empty() ||
        (indexFd_ = ::open(indexDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        *error = indexDir + ": " + std::strerror(errno);
        return false;
    }
    root_ = real_path(root);
    struct stat st {};
    if (root_.empty() ||
        (rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
        fstat(rootFd_, &st) != 0) {
        *error = root + ": " + std::strerror(errno);
        return false;
    }
    rootDev_ = st.st_dev;
    volume_.firstWord = 1;  // the spindle of the index's schedulers
    volume_.volumeFd = rootFd_;
    volume_.deviceNumber = uint32_t(st.st_dev);
    indexVolume_ = volume_;
    // The store comes before the index, since both ways of opening the index below take it as an
    // argument.
    psid_ = KIPersistentIDStoreCreate(nullptr, indexFd_, &volume_, nullptr,
                                      create ? kKIPersistentIDStoreCreateFile : 0);
    if (!psid_) {
        *error = std::string("persistent-id store: ") + _KIGetErrorString();
        return false;
    }
    if (KIPersistentIDStoreSetRootPath(psid_, root_.c_str()) != 0) {
        *error = root_ + ": path too long";
        return false;
    }
    if (create) {
        TSStringRef path =
            TSStringCreateWithCString(nullptr, indexDir_.c_str(), kTSStringEncodingUTF8);
        uint64_t t0 = 0, t1 = 0, t2 = 0;
        const int r = KICreateIndex(&index_, path, &volume_, &indexVolume_, kKIOpenCreateFallback,
                                    &t0, &t1, &t2, KIFileOps{}, &callbacks_, psid_);
        TSRelease(path);
        if (r < 0 || !index_) {
            index_ = nullptr;
            *error = std::string("index: ") + _KIGetErrorString();
            return false;
        }
        // A result of 1 tells a newly created index from an existing one that was opened.
        created_ = r == 1;
        // The three values arrive in the reverse of the order counts_ keeps them in.
        counts_[2] = t0, counts_[1] = t1, counts_[0] = t2;
        TSStringRef rootString =
            TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(root_.data()),
                                    TSIndex(root_.size()), kTSStringEncodingUTF8, false);
        if (rootString) {
            KISetProperty(index_, TSSTR("kestrum.treeRoot"), rootString);
            TSRelease(rootString);
        }
        // Item updates wait for the scan count; the host announces none in particular.
        if (KISetScanCount(index_, 0, false) == 0) {
            *error = std::string("index: item updates cannot start: ") + _KIGetErrorString();
            return false;
        }
    } else {
        // Opens an existing index only and sets no scan count, so item updates are not started on
        // this path; cmd_query comes this way.
        const int r = KIOpenIndex(&index_, indexFd_, &volume_, &indexVolume_, 0, counts_,
                                  KIFileOps{}, &callbacks_, psid_, &cancel_);
        if (r < 0 || !index_) {
            index_ = nullptr;
            *error =
                std::string("index: ") + _KIGetErrorString() + " (" + std::strerror(errno) + ")";
            return false;
        }
    }
    return true;
}

// With drain, first waits until the updates queued so far have run, then flushes. A successful
// flush leads to a report through onCommit; a failed one is not reported from here.
bool Session::commit(bool drain) {
    if (!index_) return false;
    if (drain) {
        // A dummy update (object id 0) queued behind everything: its completion says the queue
        // before it has run.
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } d;
        const oid_t oids[2] = {0, 0};
        const TSDictionaryRef dicts[2] = {nullptr, nullptr};
        const bool queued = KIBulkSetAttributes(
            index_, oids, nullptr, 2, dicts, nullptr, nullptr, kUpdateOptions, kUpdateKind,
            [](void *c, Boolean) {
                auto *d = static_cast<Done *>(c);
                std::lock_guard<std::mutex> l(d->m);
                d->done = true;
                // Notified while the lock is held: the waiter cannot return and destroy the stack
                // object d until this callback has let go of it.
                d->cv.notify_all();
            },
            &d, nullptr, 0);
        // If the update was not queued its completion will not come, so waiting would block for
        // good.
        if (queued) {
            std::unique_lock<std::mutex> l(d.m);
            d.cv.wait(l, [&] { return d.done; });
        }
    }
    uint64_t before;
    {
        std::lock_guard<std::mutex> l(lock_);
        before = commits_;
    }
    // Read before the flush starts, so the reported number covers no item applied while it runs.
    const uint64_t items = applied.load();
    forcedItems_.store(items);
    const bool ok = _KIFlushAndSyncIndex(index_);
    forcedItems_.store(UINT64_MAX);
    bool reported;
    {
        std::lock_guard<std::mutex> l(lock_);
        // Tells whether synced() already reported during the flush. With commits_ at 4 before, 5
        // now means it did; still 4 means this function reports, so the commit is not counted
        // twice.
        reported = commits_ != before;
    }
    if (ok && !reported) report(items);
    return ok;
}

// May be called again, as the destructor does after an explicit close: each part is reset once
// released. The order is index, store, descriptors, because each was opened with the help of the
// next.
void Session::close() {
    if (index_) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        struct Wait {
            std::mutex *m;
            std::condition_variable *cv;
            bool *done;
        } w{&m, &cv, &done};
        // Shutdown finishes in a callback, so the code waits for it before closing the index; w
        // and what it points to live on this stack frame until then.
        KIShutdownIndex(
            index_,
            [](void *c, int) {
                auto *w = static_cast<Wait *>(c);
                std::lock_guard<std::mutex> l(*w->m);
                *w->done = true;
                w->cv->notify_all();
            },
            &w);
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return done; });
        }
        (void)KICloseIndex(index_);
        index_ = nullptr;
    }
    if (psid_) {
        (void)KIPersistentIDStoreSync(psid_, nullptr);
        KIPersistentIDStoreClose(psid_);
        TSRelease(psid_);
        psid_ = nullptr;
    }
    if (rootFd_ >= 0) ::close(rootFd_);
    if (indexFd_ >= 0) ::close(indexFd_);
    rootFd_ = indexFd_ = -1;
}

}  // namespace kestrum
