// The annotated lock wrappers: a scope that gives its mutex up and takes it back, condition waits
// through the mutex or the scope, time-outs; the cancel flag read through a null pointer.
#include "base/KIMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/KICancel.h"

namespace {

struct Box {
    KIMutex mutex;
    KICondVar cond;
    int value GUARDED_BY(mutex) = 0;
};

TEST(KIMutex, ScopeGivesTheMutexUpAndTakesItBack) {
    Box box;
    KIMutexLock lk(box.mutex);
    box.value = 1;
    lk.unlock();
    std::thread other([&] {
        KIMutexLock held(box.mutex);  // would wait for ever if the scope still held it
        box.value = 2;
    });
    other.join();
    lk.lock();
    EXPECT_EQ(box.value, 2);
    std::thread probe([&] {
        const bool taken = box.mutex.try_lock();  // held again by the scope: refused
        EXPECT_FALSE(taken);
        if (taken) box.mutex.unlock();
    });
    probe.join();
}

TEST(KIMutex, ConditionWaitsReleaseTheMutexAndTimeOut) {
    Box box;
    std::thread setter([&] {
        KIMutexLock lk(box.mutex);
        box.value = 1;
        box.cond.notify_all();
    });
    {
        KIMutexLock lk(box.mutex);
        while (box.value == 0) box.cond.wait(lk);  // the setter needs the mutex in between
        EXPECT_EQ(box.value, 1);
    }
    setter.join();
    box.mutex.lock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    bool woken = true;
    while (woken && box.value == 1) woken = box.cond.wait_until(box.mutex, deadline);
    EXPECT_FALSE(woken);
    box.mutex.unlock();
}

TEST(KICancelFlag, NullIsNeverSetAndValuesPassThrough) {
    EXPECT_EQ(ki_cancel_value(nullptr), 0);
    EXPECT_FALSE(ki_canceled(nullptr));
    KICancelFlag flag;
    EXPECT_FALSE(ki_canceled(&flag));
    flag.set(-1);
    EXPECT_EQ(ki_cancel_value(&flag), -1);
    EXPECT_TRUE(ki_canceled(&flag));
    flag.clear();
    EXPECT_FALSE(flag.is_set());
}

}  // namespace
