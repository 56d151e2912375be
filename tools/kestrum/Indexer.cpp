// The index command. Items are sent in bulk updates of up to `batch` entries; a batch's
// completion counts its items as applied, and a commit reports what was applied before it (the
// sync holds item updates back while it runs, so the count is exact for the syncs asked here).
#include "Indexer.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <host/QVItemNames.h>
#include <kestrum/KIMaintenance.h>

#include "ContentTypes.h"
#include "ItemText.h"
#include "Manifest.h"
#include "Output.h"
#include "Session.h"
#include "Walk.h"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

TSStringRef str(const std::string &s) {
    return TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(s.data()),
                                   TSIndex(s.size()), kTSStringEncodingUTF8, false);
}

double abs_time(const struct timespec &t) {
    return double(t.tv_sec) - kTSAbsoluteTimeIntervalSince1970 + double(t.tv_nsec) * 1e-9;
}

int64_t nanos(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

class Attributes {
public:
    Attributes()
        : d_(TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                       &kTSTypeDictionaryValueCallBacks)) {}
    ~Attributes() {
        if (d_) TSRelease(d_);
    }
    void set(TSStringRef key, TSTypeRef value) {
        if (!value) return;
        TSDictionarySetValue(d_, key, value);
        TSRelease(value);
    }
    void number(TSStringRef key, int64_t v) {
        set(key, TSNumberCreate(nullptr, kTSNumberSInt64Type, &v));
    }
    void date(TSStringRef key, double at) { set(key, TSDateCreate(nullptr, at)); }
    void strings(TSStringRef key, const std::vector<std::string> &list) {
        std::vector<const void *> v;
        for (const std::string &s : list) v.push_back(str(s));
        set(key, TSArrayCreate(nullptr, v.data(), TSIndex(v.size()), &kTSTypeArrayCallBacks));
        for (const void *s : v) TSRelease(s);
    }
    TSDictionaryRef take() {
        TSDictionaryRef d = d_;
        d_ = nullptr;
        return d;
    }

private:
    TSMutableDictionaryRef d_;
};

// Bytes of the bulk updates queued and not yet applied. The walk reads files faster than the
// index takes them, so without a bound the queue would come to hold the whole tree's text.
class Backlog {
public:
    void add(uint64_t bytes) {
        std::lock_guard<std::mutex> l(lock_);
        bytes_ += bytes;
    }
    void done(uint64_t bytes) {
        std::lock_guard<std::mutex> l(lock_);
        bytes_ -= bytes;
        drained_.notify_all();
    }
    void wait_below(uint64_t limit) {
        std::unique_lock<std::mutex> l(lock_);
        drained_.wait(l, [&] { return bytes_ <= limit; });
    }

private:
    std::mutex lock_;
    std::condition_variable drained_;
    uint64_t bytes_ = 0;  // guarded by lock_
};

// What one item costs the queue beyond its text: its dictionary and attribute values.
constexpr uint64_t kItemOverhead = 1024;
// Moves the record's entry at from, and everything below it, to to. The new paths.
std::vector<std::string> manifest_rename(Manifest &m, const std::string &from,
                                         const std::string &to) {
    std::vector<std::string> moved;
    auto node = m.byPath.extract(from);
    if (!node) return moved;
    node.key() = to;
    m.byPath.insert(std::move(node));
    moved.push_back(to);
    const std::string prefix = from + "/";
    std::vector<std::string> below;
    for (auto it = m.byPath.lower_bound(prefix);
         it != m.byPath.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        below.push_back(it->first);
    for (const std::string &p : below) {
        auto n = m.byPath.extract(p);
        n.key() = to + "/" + p.substr(prefix.size());
        moved.push_back(n.key());
        m.byPath.insert(std::move(n));
    }
    return moved;
}

// Keeps a replaced item unseen under a key no path can have, so that the deletions find it.
void set_aside(Manifest &m, std::map<std::string, ManifestItem>::iterator it) {
    ManifestItem item = it->second;
    item.seen = false;
    m.byPath.erase(it);
    m.byPath[std::string("\x01") + std::to_string(item.oid)] = item;
}

// The items applied, counted as the longest run of the walk's items from its start all of whose
// updates have been applied: batches may be applied out of the walk's order, and a commit counts
// what it surely holds.
class AppliedPrefix {
public:
    explicit AppliedPrefix(Session &s) : s_(s), base_(s.applied.load()) {}
    // Items first..first+count-1 of the walk were applied. A file batch's run may hold the
    // numbers of folders sent on their own while it filled; they were applied before it.
    void add(uint64_t first, uint64_t count) {
        std::lock_guard<std::mutex> l(lock_);
        uint64_t &end = done_[first];
        end = std::max(end, first + count);
        while (!done_.empty() && done_.begin()->first <= prefix_) {
            prefix_ = std::max(prefix_, done_.begin()->second);
            done_.erase(done_.begin());
        }
        s_.applied.store(base_ + prefix_);
    }

private:
    Session &s_;
    const uint64_t base_;
    std::mutex lock_;
    uint64_t prefix_ = 0;                // guarded by lock_
    std::map<uint64_t, uint64_t> done_;  // applied runs past the prefix: first to end; lock_
};

struct Completion {
    AppliedPrefix *applied;
    Backlog *backlog;
    uint64_t first, span, bytes;  // span: walk numbers from first that it closes
};

// A duplicate of a folder's descriptor, kept while items of the folder wait to be read.
class FolderFd {
public:
    explicit FolderFd(int fd) : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
    ~FolderFd() {
        if (fd_ >= 0) close(fd_);
    }
    FolderFd(const FolderFd &) = delete;
    FolderFd &operator=(const FolderFd &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// What an item's attributes are read from.
struct Source {
    std::shared_ptr<const FolderFd> folder;
    std::string name;
    struct stat st {};
    bool isFolder = false;
    uint64_t textBytes = 0;  // of a dictionary already read
};

// One bulk update: element 0 of each array is the placeholder the call skips. An item's
// dictionary is read from its source when the batch is completed.
struct Batch {
    std::vector<oid_t> oids{0}, parents{0};
    std::vector<TSDictionaryRef> dicts{nullptr};
    std::vector<Source> sources{Source{}};
    // The walk's numbers of its first item and past its last; a folder sent on its own while
    // the batch filled may hold a number between.
    uint64_t first = 0, end = 0;
    uint64_t bytes = 0;  // what it costs the queue, once completed
    size_t folders = 0;  // distinct folder descriptors the sources hold
    size_t size() const { return oids.size() - 1; }
};

// Sends a batch (which it empties); its completion counts its items as applied.
void send_batch(Session &s, AppliedPrefix &applied, Backlog &backlog, Batch &b) {
    if (b.size() == 0) return;
    auto *c = new Completion{&applied, &backlog, b.first, b.end - b.first, b.bytes};
    backlog.add(c->bytes);
    const bool queued = KIBulkSetAttributes(
        s.index(), b.oids.data(), b.parents.data(), TSIndex(b.oids.size()), b.dicts.data(), nullptr,
        nullptr, Session::kUpdateOptions, Session::kUpdateKind,
        [](void *context, Boolean) {
            auto *c = static_cast<Completion *>(context);
            c->applied->add(c->first, c->span);
            c->backlog->done(c->bytes);
            delete c;
        },
        c, nullptr, 0);
    if (!queued) {
        std::fprintf(stderr, "kestrum: bulk update refused: %s\n", _KIGetErrorString());
        backlog.done(c->bytes);
        delete c;
    }
    for (size_t i = 1; i < b.dicts.size(); ++i)
        if (b.dicts[i]) TSRelease(b.dicts[i]);
    b = Batch{};
}

// Threads that read and send file batches: the library tokenizes a batch's texts on the thread
// that sends it, so several senders tokenize side by side while the index applies the updates one
// at a time. Batches may reach the index in another order than the walk's; a folder is sent by
// the walk itself before any batch that follows it, so that a folder is applied before its
// children. drain() returns once every batch handed over has been sent.
class Senders {
public:
    using Complete = std::function<void(Batch &)>;
    Senders(Session &s, AppliedPrefix &applied, Backlog &backlog, uint64_t limit, unsigned count,
            Complete complete)
        : s_(s),
          applied_(applied),
          backlog_(backlog),
          limit_(limit),
          complete_(std::move(complete)) {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Senders() {
        {
            std::lock_guard<std::mutex> l(lock_);
            stop_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    bool threaded() const { return !threads_.empty(); }
    void hand(Batch &&b) {
        std::unique_lock<std::mutex> l(lock_);
        idle_.wait(l, [&] { return queue_.size() < threads_.size(); });
        queue_.push_back(std::move(b));
        ++busy_;
        ready_.notify_one();
    }
    void drain() {
        std::unique_lock<std::mutex> l(lock_);
        idle_.wait(l, [&] { return busy_ == 0; });
    }

private:
    void run() {
        for (;;) {
            Batch b;
            {
                std::unique_lock<std::mutex> l(lock_);
                ready_.wait(l, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
                idle_.notify_all();
            }
            // Texts are read, and tokenized by the index, only while the queue has room.
            backlog_.wait_below(limit_);
            complete_(b);
            send_batch(s_, applied_, backlog_, b);
            std::lock_guard<std::mutex> l(lock_);
            --busy_;
            idle_.notify_all();
        }
    }

    Session &s_;
    AppliedPrefix &applied_;
    Backlog &backlog_;
    const uint64_t limit_;
    Complete complete_;
    std::mutex lock_;
    std::condition_variable ready_, idle_;
    std::deque<Batch> queue_;  // guarded by lock_
    size_t busy_ = 0;          // handed over and not yet sent; guarded by lock_
    bool stop_ = false;        // guarded by lock_
    std::vector<std::thread> threads_;
};

// A commit on a thread of its own. While it runs, the pages freed in the middle of the heaps go
// back to the system every kTrimPeriod: the set it writes out, its flush's buffers and the next
// set all grow together then, and the texts and tokens the senders free meanwhile would otherwise
// stay resident in their heaps on top of that peak.
class BackgroundCommit {
public:
    static constexpr std::chrono::milliseconds kTrimPeriod{20};

    ~BackgroundCommit() { wait(); }
    // Starts commit; a commit still running is waited for first.
    void start(std::function<void()> commit) {
        wait();
        done_ = false;
        commit_ = std::thread([this, commit = std::move(commit)] {
            commit();
            std::lock_guard<std::mutex> l(lock_);
            done_ = true;
            ended_.notify_all();
        });
        trimmer_ = std::thread([this] {
            std::unique_lock<std::mutex> l(lock_);
            while (!ended_.wait_for(l, kTrimPeriod, [this] { return done_; })) {
                l.unlock();
                (void)malloc_trim(0);
                l.lock();
            }
        });
    }
    void wait() {
        if (commit_.joinable()) commit_.join();
        if (trimmer_.joinable()) trimmer_.join();
    }
    bool running() {
        std::lock_guard<std::mutex> l(lock_);
        return !done_;
    }
    // Waits for the running commit to end, for at most period.
    void wait_for(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> l(lock_);
        (void)ended_.wait_for(l, period, [this] { return done_; });
    }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = true;  // guarded by lock_
    std::thread commit_, trimmer_;
};

class Run {
public:
    Run(Session &s, const IndexOptions &o, Manifest &m)
        : s_(s),
          o_(o),
          m_(m),
          senders_(s, applied_, backlog_, o.queuedBytes, o.threads > 1 ? o.threads : 0,
                   [this](Batch &b) { complete(b); }) {}

    ~Run() { wait_commit(); }

    bool visit(const WalkEntry &e);
    void send();
    void flush();
    // Waits for the commit running behind the walk, if any.
    void wait_commit() { committer_.wait(); }
    // While a commit runs, waits as long as the process holds more than the options'
    // residentBound.
    void wait_for_memory();
    void finish_deletions();
    void progress(bool last);

    uint64_t files = 0, folders = 0, bytes = 0, added = 0, changed = 0, renamed = 0, unchanged = 0,
             deleted = 0, submitted = 0, total = 0;
    std::atomic<uint64_t> textTruncated{0};
    Clock::time_point start = Clock::now(), lastBar{};
    std::vector<oid_t> forgotten;  // deleted: dropped from the persistent-id store after the sync

private:
    TSDictionaryRef attributes_for(int folderFd, const Source &e, uint64_t *textBytes);
    void complete(Batch &b);
    std::shared_ptr<const FolderFd> folder_of(const WalkEntry &e);
    void rename_in_manifest(const std::string &from, const std::string &to);
    void set_aside(std::map<std::string, ManifestItem>::iterator it) { kestrum::set_aside(m_, it); }

    Session &s_;
    const IndexOptions &o_;
    Manifest &m_;
    std::unordered_map<std::string, std::string> identities_ = m_.identities();
    Batch batch_;  // files not yet sent
    std::vector<uint64_t> moves_, folderMoves_;
    Backlog backlog_;
    AppliedPrefix applied_{s_};
    Senders senders_;
    uint64_t sequence_ = 0;           // items numbered so far in the walk's order
    std::vector<oid_t> folderStack_;  // oid of the folder at each depth, [0] the root
    uint64_t sinceSync_ = 0;
    std::shared_ptr<const FolderFd> lastFolder_;  // of the last entry, and its path
    std::string lastFolderPath_;
    // The periodic commit runs here while the walk and the senders go on; one at a time.
    BackgroundCommit committer_;
};

// Distinct folders a batch may hold open before it is sent.
constexpr size_t kBatchFolders = 32;
// How often a walk held back by memory looks again.
constexpr std::chrono::milliseconds kMemoryLookPeriod{5};

// The process's resident bytes; 0 when they cannot be read.
uint64_t resident_bytes() {
    static const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    char buf[128];
    const ssize_t n = statm < 0 ? -1 : pread(statm, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
    return uint64_t(resident) * page;
}

void Run::wait_for_memory() {
    while (committer_.running() && resident_bytes() > o_.residentBound)
        committer_.wait_for(kMemoryLookPeriod);
}

std::shared_ptr<const FolderFd> Run::folder_of(const WalkEntry &e) {
    const std::string path = e.path.substr(0, e.path.size() - e.name.size());
    if (!lastFolder_ || path != lastFolderPath_ || lastFolder_->fd() < 0) {
        lastFolder_ = std::make_shared<const FolderFd>(e.folderFd);
        lastFolderPath_ = path;
    }
    return lastFolder_;
}

void Run::complete(Batch &b) {
    b.bytes = 0;
    for (size_t i = 1; i < b.oids.size(); ++i) {
        uint64_t textBytes = b.sources[i].textBytes;
        if (!b.dicts[i])
            b.dicts[i] = attributes_for(b.sources[i].folder->fd(), b.sources[i], &textBytes);
        b.bytes += textBytes + kItemOverhead;
    }
    b.sources.clear();
}

TSDictionaryRef Run::attributes_for(int folderFd, const Source &e, uint64_t *textBytes) {
    Attributes a;
    const std::string name = valid_utf8(e.name);
    a.set(kQVItemFSName, str(name));
    a.set(kQVItemDisplayName, str(name));
    a.date(kQVItemFSContentChangeDate, abs_time(e.st.st_mtim));
    a.date(kQVItemContentModificationDate, abs_time(e.st.st_mtim));
    struct statx sx {};
    double created = abs_time(e.st.st_mtim);
    if (statx(folderFd, e.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0)
        created = double(sx.stx_btime.tv_sec) - kTSAbsoluteTimeIntervalSince1970 +
                  double(sx.stx_btime.tv_nsec) * 1e-9;
    a.date(kQVItemFSCreationDate, created);
    a.date(kQVItemContentCreationDate, created);
    *textBytes = 0;
    if (e.isFolder) {
        const ContentType t = folder_type();
        a.set(kQVItemContentType, str(t.id));
        a.strings(kQVItemContentTypeTree, t.tree);
        return a.take();
    }
    a.number(kQVItemFSSize, int64_t(e.st.st_size));
    a.number(kQVItemLogicalSize, int64_t(e.st.st_size));
    a.number(kQVItemPhysicalSize, int64_t(e.st.st_blocks) * 512);
    const int fd = openat(folderFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_ino == e.st.st_ino && st.st_dev == e.st.st_dev;
    const ItemText item =
        item_text(readable ? fd : -1, int64_t(st.st_size), e.name, o_.textCap, o_.gzipCap);
    a.set(kQVItemContentType, str(item.type.id));
    a.strings(kQVItemContentTypeTree, item.type.tree);
    if (item.truncated) ++textTruncated;
    if (!item.text.empty()) {
        *textBytes = item.text.size();
        a.set(kQVItemTextContent, str(item.text));
    }
    if (fd >= 0) close(fd);
    return a.take();
}

void Run::rename_in_manifest(const std::string &from, const std::string &to) {
    for (const std::string &path : manifest_rename(m_, from, to)) {
        const ManifestItem &item = m_.byPath.at(path);
        identities_[Manifest::identity(item.dev, item.ino)] = path;
    }
}

bool Run::visit(const WalkEntry &e) {
    if (e.folder)
        ++folders;
    else
        ++files, bytes += uint64_t(e.st.st_size);
    const std::string id = Manifest::identity(e.st.st_dev, e.st.st_ino);
    auto known = m_.byPath.find(e.path);
    bool moved = false;
    if (known == m_.byPath.end() ||
        Manifest::identity(known->second.dev, known->second.ino) != id) {
        // A known identity at a path that no longer holds it: the item was renamed or moved.
        auto was = identities_.find(id);
        auto old = was == identities_.end() ? m_.byPath.end() : m_.byPath.find(was->second);
        struct stat st {};
        // A file keeps its size and modification time through a rename; without them a new
        // file on the inode of a deleted one would pass for it.
        if (old != m_.byPath.end() && old->first != e.path && !old->second.seen &&
            old->second.folder == e.folder &&
            (e.folder || (old->second.size == int64_t(e.st.st_size) &&
                          old->second.mtimeNs == nanos(e.st.st_mtim))) &&
            (lstat(old->first.c_str(), &st) != 0 || st.st_ino != e.st.st_ino ||
             st.st_dev != e.st.st_dev)) {
            const std::string from = old->first;
            if (known != m_.byPath.end()) {  // the item the path held is gone
                KIPersistentIDStoreDelete(s_.psid(), known->second.oid, nullptr);
                set_aside(known);
            }
            KIPersistentIDStoreRename(s_.psid(), from.c_str(), e.path.c_str(), nullptr);
            rename_in_manifest(from, e.path);
            known = m_.byPath.find(e.path);
            moved = true;
            ++renamed;
        }
    }
    const oid_t oid =
        KIPersistentIDStoreGetOIDForCPath(s_.psid(), e.path.c_str(), e.st.st_ino, nullptr, 1);
    if (folderStack_.size() < e.depth + 1) folderStack_.resize(e.depth + 1);
    folderStack_[0] = 2;
    if (oid < 3) {
        std::fprintf(stderr, "kestrum: no object id for %s\n", table_cell(e.path).c_str());
        return true;
    }
    if (e.folder) folderStack_[e.depth] = oid;
    ManifestItem item;
    item.oid = oid;
    item.dev = uint64_t(e.st.st_dev);
    item.ino = uint64_t(e.st.st_ino);
    item.size = int64_t(e.st.st_size);
    item.mtimeNs = nanos(e.st.st_mtim);
    item.ctimeNs = nanos(e.st.st_ctim);
    item.folder = e.folder;
    item.seen = true;
    if (known != m_.byPath.end() && !moved && known->second.oid == oid &&
        known->second.size == item.size && known->second.mtimeNs == item.mtimeNs &&
        known->second.ctimeNs == item.ctimeNs && known->second.folder == item.folder) {
        known->second.seen = true;
        ++unchanged;
        return true;
    }
    const bool isNew = known == m_.byPath.end() || known->second.oid != oid;
    if (known != m_.byPath.end() && known->second.oid != oid) set_aside(known);
    m_.byPath[e.path] = item;
    identities_[id] = e.path;
    if (moved)
        (e.folder ? folderMoves_ : moves_).push_back(oid);
    else if (isNew)
        ++added;
    else
        ++changed;
    const std::shared_ptr<const FolderFd> folder = folder_of(e);
    ++submitted;
    Source source{folder, e.name, e.st, e.folder};
    // With no descriptor to spare for its folder, the item is read now, on the walk.
    TSDictionaryRef now = nullptr;
    if (folder->fd() < 0) now = attributes_for(e.folderFd, source, &source.textBytes);
    if (e.folder && senders_.threaded()) {
        // Sent now, ahead of every batch holding what the walk finds below it.
        Batch one;
        one.first = sequence_++;
        one.end = sequence_;
        one.oids.push_back(oid);
        one.parents.push_back(folderStack_[e.depth - 1]);
        one.dicts.push_back(now);
        one.sources.push_back(std::move(source));
        complete(one);
        send_batch(s_, applied_, backlog_, one);
        backlog_.wait_below(o_.queuedBytes);
    } else {
        const bool newFolder = batch_.sources.back().folder != folder;
        if (batch_.size() == 0) batch_.first = sequence_;
        batch_.end = ++sequence_;
        batch_.oids.push_back(oid);
        batch_.parents.push_back(folderStack_[e.depth - 1]);
        batch_.dicts.push_back(now);
        batch_.sources.push_back(std::move(source));
        if (newFolder) ++batch_.folders;
        // The texts are read when the batch is completed: its size bounds what they cost.
        batch_.bytes += uint64_t(e.st.st_size) + kItemOverhead;
    }
    if (batch_.size() >= o_.batch || batch_.bytes >= o_.queuedBytes / 4 ||
        batch_.folders >= kBatchFolders)
        send();
    if (o_.syncEvery && ++sinceSync_ >= o_.syncEvery) {
        flush();
        // The texts and tokens of the updates applied so far were freed in the middle of the
        // heaps; their pages go back before the sync's flush needs memory of its own.
        (void)malloc_trim(0);
        wait_commit();
        committer_.start([this] { (void)s_.commit(false); });
        sinceSync_ = 0;
    } else if (o_.syncEvery) {
        // The set a commit writes out stays in memory until its flush ends: the walk goes on
        // beside it while memory allows, and at most up to the next sync.
        wait_for_memory();
    }
    progress(false);
    return true;
}

void Run::send() {
    if (batch_.size() == 0) return;
    if (senders_.threaded()) {
        senders_.hand(std::move(batch_));
    } else {
        complete(batch_);
        send_batch(s_, applied_, backlog_, batch_);
    }
    batch_ = Batch{};
    backlog_.wait_below(o_.queuedBytes);
}

// Sends what is held and waits until every batch has reached the index, then the moves.
void Run::flush() {
    send();
    senders_.drain();
    for (auto *list : {&moves_, &folderMoves_}) {
        if (list->empty()) continue;
        std::vector<uint64_t> words;
        for (uint64_t oid : *list) words.push_back(oid), words.push_back(0);
        if (list == &moves_)
            (void)KIMoveFiles(s_.index(), words.data(), words.size() * 8);
        else
            (void)KIMoveDirectories(s_.index(), words.data(), words.size() * 8);
        list->clear();
    }
}

void Run::finish_deletions() {
    std::vector<std::string> gone;
    for (const auto &[path, item] : m_.byPath)
        if (!item.seen) gone.push_back(path);
    for (const std::string &path : gone) {
        KIDeleteAttributes(s_.index(), m_.byPath[path].oid);
        forgotten.push_back(m_.byPath[path].oid);
        m_.byPath.erase(path);
        ++deleted;
    }
}

void Run::progress(bool last) {
    if (!o_.progress) return;
    const auto now = Clock::now();
    if (!last && now - lastBar < std::chrono::milliseconds(100)) return;
    lastBar = now;
    const uint64_t done = files + folders;
    const double part = total ? std::min(1.0, double(done) / double(total)) : 1.0;
    const int width = 30, filled = int(part * width);
    std::string bar(size_t(filled), '#');
    bar.append(size_t(width - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %" PRIu64 "/%" PRIu64 " items %.1f MB", bar.c_str(),
                 int(part * 100), done, total, double(bytes) / 1e6);
    if (last) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Waits until work queued on the index's queues before the call has run: the synchronised
// operation passes Set Attributes, Flush and then Compaction.
void wait_for_maintenance(Session &s) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } d;
    KISynchedOp(
        s.index(), 4,
        [](void *c, Boolean) {
            auto *d = static_cast<Done *>(c);
            std::lock_guard<std::mutex> l(d->m);
            d->done = true;
            d->cv.notify_all();
        },
        &d);
    std::unique_lock<std::mutex> l(d.m);
    d.cv.wait(l, [&] { return d.done; });
}

// What the index's own maintenance does with a live content index that has grown full: the
// split freezes it behind a fresh one and syncs; on Compaction the frozen index is compacted, and
// a run of frozen indexes long enough is merged. The first wait covers the split and the
// compaction; the second a merge the compaction queued behind it.
void compact_live_index(Session &s) {
    _KIIssueSplit(s.index(), true);
    wait_for_maintenance(s);
    wait_for_maintenance(s);
}

}  // namespace

bool open_for_indexing(Session &s, Manifest &m, const std::string &indexDir,
                       const std::string &tree, std::string *error) {
    if (!s.open(indexDir, tree, true, error)) return false;
    std::string damaged;
    if (!m.load(s.indexFd(), &damaged)) {
        std::fprintf(stderr, "kestrum: %s; indexing the tree afresh\n", damaged.c_str());
        m = Manifest{};
    }
    if (!m.root.empty() && m.root != s.root()) {
        *error = table_cell(s.indexDir()) + " indexes " + table_cell(m.root) + ", not " +
                 table_cell(s.root());
        return false;
    }
    m.root = s.root();
    return true;
}

bool index_pass(Session &s, Manifest &m, const IndexOptions &options, PassCounts *out) {
    IndexOptions o = options;
    if (o.progress < 0) o.progress = isatty(2) ? 1 : 0;
    if (o.batch == 0) o.batch = 1;
    for (auto &[path, item] : m.byPath) item.seen = false;
    WalkOptions w;
    struct stat st {};
    if (fstat(s.indexFd(), &st) == 0) w.excludedDev = st.st_dev, w.excludedIno = st.st_ino;
    w.maxPath = kKIPersistentIDStorePathSize - 1;
    Run run(s, o, m);
    if (o.progress) {
        uint64_t total = 0;
        (void)walk_tree(s.root(), w, [&](const WalkEntry &) { return ++total, true; });
        run.total = total;
    }
    const uint64_t skipped =
        walk_tree(s.root(), w, [&](const WalkEntry &e) { return run.visit(e); });
    run.flush();
    run.finish_deletions();
    run.progress(true);
    *out = PassCounts{run.files,   run.folders, run.bytes,     run.added, run.changed,
                      run.renamed, run.deleted, run.unchanged, skipped,   0.0};
    run.wait_commit();
    if (!s.commit(true)) {
        std::fprintf(stderr, "kestrum: the last sync did not commit: %s\n", _KIGetErrorString());
        return false;
    }
    for (oid_t oid : run.forgotten) KIPersistentIDStoreDelete(s.psid(), oid, nullptr);
    (void)KIPersistentIDStoreSync(s.psid(), nullptr);
    uint64_t committed[9];
    s.take_committed(committed);
    for (int i = 0; i < 9; ++i) m.documents[i] += committed[i];
    std::string error;
    if (!m.save(s.indexFd(), &error)) std::fprintf(stderr, "kestrum: %s\n", error.c_str());
    out->seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    return true;
}

void index_rename(Session &s, Manifest &m, const std::string &from, const std::string &to) {
    auto old = m.byPath.find(from);
    if (old == m.byPath.end() || from == to) return;
    const oid_t oid = old->second.oid;
    const bool folder = old->second.folder;
    auto replaced = m.byPath.find(to);
    if (replaced != m.byPath.end()) {  // the item the new path held is gone
        KIPersistentIDStoreDelete(s.psid(), replaced->second.oid, nullptr);
        set_aside(m, replaced);
    }
    KIPersistentIDStoreRename(s.psid(), from.c_str(), to.c_str(), nullptr);
    (void)manifest_rename(m, from, to);
    m.byPath.at(to).ctimeNs = -1;  // the pass sends the new name even if the change stamp held
    uint64_t words[2] = {oid, 0};
    if (folder)
        (void)KIMoveDirectories(s.index(), words, sizeof words);
    else
        (void)KIMoveFiles(s.index(), words, sizeof words);
}

void index_permissions_changed(Session &s, const Manifest &m, const std::string &path) {
    auto it = m.byPath.find(path);
    if (it == m.byPath.end()) return;
    const bool folder = it->second.folder;
    KINotePermChange(s.index(), it->second.oid);
    if (!folder) return;
    const std::string below = path == "/" ? path : path + "/";
    for (it = m.byPath.lower_bound(below);
         it != m.byPath.end() && it->first.compare(0, below.size(), below) == 0; ++it)
        KINotePermChange(s.index(), it->second.oid);
}

int run_index(const std::string &indexDir, const std::string &tree, const IndexOptions &options) {
    Session s;
    s.onCommit = [](uint64_t commit, uint64_t items) {
        std::printf("commit %" PRIu64 ": %" PRIu64 " items\n", commit, items);
        std::fflush(stdout);
    };
    std::string error;
    Manifest m;
    if (!open_for_indexing(s, m, indexDir, tree, &error)) {
        std::fprintf(stderr, "kestrum: %s\n", error.c_str());
        return 1;
    }
    PassCounts c{};
    if (!index_pass(s, m, options, &c)) {
        s.close();
        return 1;
    }
    if (c.added || c.changed || c.renamed || c.deleted) {
        const auto t0 = Clock::now();
        compact_live_index(s);
        c.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    s.close();
    std::printf("indexed %" PRIu64 " files, %" PRIu64
                " folders, %.1f MB in %.2f s (%.0f files/s)\n",
                c.files, c.folders, double(c.bytes) / 1e6, c.seconds,
                c.seconds > 0 ? double(c.files) / c.seconds : 0.0);
    std::printf("added %" PRIu64 ", changed %" PRIu64 ", renamed %" PRIu64 ", deleted %" PRIu64
                ", unchanged %" PRIu64 ", skipped %" PRIu64 "\n",
                c.added, c.changed, c.renamed, c.deleted, c.unchanged, c.skipped);
    return 0;
}

}  // namespace kestrum
