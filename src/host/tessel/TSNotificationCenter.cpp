// The process's local notification centre. Delivery runs on the posting thread with the
// centre's recursive lock held: observers may post or remove from inside a callback, and a
// removal from another thread waits for a delivery in progress, so it is final when it returns.
#include <mutex>
#include <vector>

#include "host/tessel/TSInternal.h"

struct __TSNotificationCenter {
    TSRuntimeBase base;
    struct Observer {
        uint64_t id;
        const void *observer;
        TSNotificationCallback callBack;
        TSStringRef name;  // retained copy; NULL: every name
        const void *object;
    };
    std::recursive_mutex lock;
    std::vector<Observer> observers;  // guarded by lock
    uint64_t nextID = 1;              // guarded by lock
};

namespace ts {

const TSRuntimeClass kNotificationCenterClass = {
    0, "TSNotificationCenter", nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace ts

using namespace ts;

namespace {

__TSNotificationCenter *center_of(TSNotificationCenterRef ref) {
    return as<__TSNotificationCenter>(ref, kTypeNotificationCenter);
}

template <class Pred>
void remove_if(__TSNotificationCenter *c, Pred pred) {
    std::lock_guard<std::recursive_mutex> hold(c->lock);
    for (size_t i = 0; i < c->observers.size();) {
        if (pred(c->observers[i])) {
            TSRelease(c->observers[i].name);
            c->observers.erase(c->observers.begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

}  // namespace

extern "C" TSTypeID TSNotificationCenterGetTypeID(void) { return kTypeNotificationCenter; }

extern "C" TSNotificationCenterRef TSNotificationCenterGetLocalCenter(void) {
    static __TSNotificationCenter *center = [] {
        auto *c = create<__TSNotificationCenter>(kTypeNotificationCenter);
        if (c) make_immortal(c);
        return c;
    }();
    return center;
}

extern "C" void TSNotificationCenterAddObserver(TSNotificationCenterRef center,
                                                const void *observer,
                                                TSNotificationCallback callBack, TSStringRef name,
                                                const void *object) {
    __TSNotificationCenter *c = center_of(center);
    if (!c || !callBack || (name && TSGetTypeID(name) != kTypeString)) return;
    std::lock_guard<std::recursive_mutex> hold(c->lock);
    // The slot first, then the name's copy: short of memory, nothing is registered (a missing
    // copy would turn the observer into one of every name).
    no_throw([&] {
        c->observers.emplace_back();
        TSStringRef copy = name ? TSStringCreateCopy(nullptr, name) : nullptr;
        if (name && !copy) {
            c->observers.pop_back();
            return;
        }
        c->observers.back() = {c->nextID++, observer, callBack, copy, object};
    });
}

extern "C" void TSNotificationCenterRemoveObserver(TSNotificationCenterRef center,
                                                   const void *observer, TSStringRef name,
                                                   const void *object) {
    __TSNotificationCenter *c = center_of(center);
    if (!c) return;
    remove_if(c, [&](const __TSNotificationCenter::Observer &o) {
        return o.observer == observer && (!name || TSEqual(o.name, name)) &&
               (!object || o.object == object);
    });
}

extern "C" void TSNotificationCenterRemoveEveryObserver(TSNotificationCenterRef center,
                                                        const void *observer) {
    TSNotificationCenterRemoveObserver(center, observer, nullptr, nullptr);
}

extern "C" void TSNotificationCenterPostNotification(TSNotificationCenterRef center,
                                                     TSStringRef name, const void *object,
                                                     TSDictionaryRef userInfo, Boolean) {
    no_throw([&] {
        __TSNotificationCenter *c = center_of(center);
        if (!c || TSGetTypeID(name) != kTypeString) return;
        std::lock_guard<std::recursive_mutex> hold(c->lock);
        std::vector<uint64_t> ids;
        for (const auto &o : c->observers)
            if ((!o.name || TSEqual(o.name, name)) && (!o.object || o.object == object))
                ids.push_back(o.id);
        for (uint64_t id : ids) {
            // A callback may have removed later observers; call only those still registered.
            for (const auto &o : c->observers) {
                if (o.id != id) continue;
                auto cb = o.callBack;
                void *who = const_cast<void *>(o.observer);
                cb(c, who, name, object, userInfo);
                break;
            }
        }
    });
}
