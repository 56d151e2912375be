// The tickets of closures handed to the host. The table lock is a leaf: no host call and no
// payload runs or drops under it.
#include "core/index/KIHostClosure.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/KIMutex.h"
#include "core/index/KestrumIndex.h"

namespace {

struct Entry {
    KIRef index;
    ki_host_closure_run run;
    ki_host_closure_drop drop;
    void *payload;
};

struct Table {
    KIMutex lock;
    KICondVar idle;  // a run of some index ended
    uint64_t next GUARDED_BY(lock) = 1;
    std::unordered_map<uint64_t, Entry> entries GUARDED_BY(lock);
    std::unordered_map<KIRef, uint32_t> running GUARDED_BY(lock);  // runs in progress per index
    std::unordered_set<KIRef> closed GUARDED_BY(lock);
};

// Never destroyed: a host may run a closure while the process exits.
Table &table() {
    static Table *t = new Table;
    return *t;
}

void run_ticket(void *argument) {
    Table &t = table();
    Entry e{};
    {
        KIMutexLock l(t.lock);
        auto it = t.entries.find(uint64_t(reinterpret_cast<uintptr_t>(argument)));
        if (it == t.entries.end()) return;  // run before, or its index closed
        e = it->second;
        t.entries.erase(it);
        ++t.running[e.index];
    }
    e.run(e.index, e.payload);
    KIMutexLock l(t.lock);
    auto it = t.running.find(e.index);
    if (--it->second == 0) {
        t.running.erase(it);
        t.idle.notify_all();
    }
}

void close_index(KIRef index, bool forget) {
    Table &t = table();
    std::vector<Entry> dropped;
    {
        KIMutexLock l(t.lock);
        t.closed.insert(index);
        for (auto it = t.entries.begin(); it != t.entries.end();) {
            if (it->second.index == index) {
                dropped.push_back(it->second);
                it = t.entries.erase(it);
            } else {
                ++it;
            }
        }
        while (t.running.count(index)) t.idle.wait(t.lock);
        if (forget) t.closed.erase(index);
    }
    for (const Entry &e : dropped) e.drop(e.payload);
}

}  // namespace

bool ki_host_closure_hand(KIRef index, int argument, ki_host_closure_run run,
                          ki_host_closure_drop drop, void *payload) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (!cb || !cb->run) return false;
    Table &t = table();
    uint64_t ticket;
    {
        KIMutexLock l(t.lock);
        if (t.closed.count(index)) return false;
        ticket = t.next++;
        t.entries.emplace(ticket, Entry{index, run, drop, payload});
    }
    const KIIndexClosure closure{run_ticket, reinterpret_cast<void *>(uintptr_t(ticket))};
    cb->run(cb->context, argument, &closure);
    return true;
}

void ki_host_closures_close(KIRef index) { close_index(index, false); }

void ki_host_closures_forget(KIRef index) { close_index(index, true); }

size_t ki_host_closures_pending(KIRef index) {
    Table &t = table();
    KIMutexLock l(t.lock);
    size_t n = 0;
    for (const auto &[ticket, e] : t.entries) n += e.index == index;
    return n;
}
