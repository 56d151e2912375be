// Runtime classes, reference counts across threads, allocators.
#include <gtest/gtest.h>
#include <host/Tessel.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Registers small classes with the runtime and checks creation, comparison, description, reference
// counts and allocators, partly from sixteen threads at once. A Counter begins with the runtime's
// base, so an object handle and a Counter pointer are the same address and the callbacks can cast
// between them. Its init and finalize callbacks add to two counters that the tests share, so a
// test reads them first and checks the difference. The threaded tests hold their objects from the
// main thread until the workers are joined.
struct Counter {
    TSRuntimeBase base;
    int value;
};

// Atomic, since a finalizer runs on whichever thread drops the last reference.
std::atomic<int> gInits{0}, gFinals{0};

void counter_init(TSTypeRef obj) {
    ++gInits;
    static_cast<Counter *>(const_cast<void *>(obj))->value = 7;
}
void counter_finalize(TSTypeRef) { ++gFinals; }
// Equality and hash both use value alone, so equal objects have equal hashes, as hashed
// collections need.
Boolean counter_equal(TSTypeRef a, TSTypeRef b) {
    return static_cast<const Counter *>(a)->value == static_cast<const Counter *>(b)->value;
}
TSHashCode counter_hash(TSTypeRef obj) { return static_cast<const Counter *>(obj)->value; }
// Returns a new string, which the caller of TSCopyDescription releases.
TSStringRef counter_description(TSTypeRef obj) {
    return TSStringCreateWithFormat(nullptr, nullptr, TSSTR("<counter %d>"),
                                    static_cast<const Counter *>(obj)->value);
}

// The runtime hands back this very pointer for the type ID, so the table must live as long as the
// class is in use.
const TSRuntimeClass kCounterClass = {0,
                                      "TestCounter",
                                      counter_init,
                                      counter_finalize,
                                      counter_equal,
                                      counter_hash,
                                      counter_description};
const TSRuntimeClass kPlainClass = {0, "TestPlain", nullptr, nullptr, nullptr, nullptr, nullptr};

// The local static registers the class on first use, so the tests can run in any order and share
// one ID.
TSTypeID counter_type() {
    static TSTypeID id = TSRuntimeRegisterClass(&kCounterClass);
    return id;
}

TEST(TSRuntime, RegisteredClassCallsEachCallbackOnce) {
    TSTypeID id = counter_type();
    ASSERT_NE(id, (TSTypeID)kTSRuntimeNotATypeID);
    EXPECT_EQ(TSRuntimeGetClassWithTypeID(id), &kCounterClass);
    int inits = gInits, finals = gFinals;
    // The size counts the bytes after the base, not the whole object.
    auto *a =
        (Counter *)TSRuntimeCreateInstance(nullptr, id, sizeof(Counter) - sizeof(TSRuntimeBase));
    auto *b =
        (Counter *)TSRuntimeCreateInstance(nullptr, id, sizeof(Counter) - sizeof(TSRuntimeBase));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gInits, inits + 2);
    EXPECT_EQ(TSGetTypeID(a), id);
    EXPECT_EQ(a->value, 7);
    EXPECT_TRUE(TSEqual(a, b));
    EXPECT_EQ(TSHash(a), TSHash(b));
    // From 7 against 7 to 7 against 8: the result follows the field, not the address.
    b->value = 8;
    EXPECT_FALSE(TSEqual(a, b));

    TSStringRef desc = TSCopyDescription(a);
    EXPECT_EQ(TSStringCompare(desc, TSSTR("<counter 7>"), 0), kTSCompareEqualTo);
    TSRelease(desc);
    TSStringRef name = TSCopyTypeIDDescription(id);
    EXPECT_EQ(TSStringCompare(name, TSSTR("TestCounter"), 0), kTSCompareEqualTo);
    TSRelease(name);

    // The count goes from 1 to 2 and back, and the finalizer must not run until the release after
    // that.
    TSRetain(a);
    EXPECT_EQ(TSGetRetainCount(a), 2);
    TSRelease(a);
    EXPECT_EQ(gFinals, finals);
    TSRelease(a);
    TSRelease(b);
    EXPECT_EQ(gFinals, finals + 2);
}

TEST(TSRuntime, ClassWithoutCallbacksComparesByIdentity) {
    static TSTypeID id = TSRuntimeRegisterClass(&kPlainClass);
    TSTypeRef a = TSRuntimeCreateInstance(nullptr, id, 16);
    TSTypeRef b = TSRuntimeCreateInstance(nullptr, id, 16);
    EXPECT_TRUE(TSEqual(a, a));
    EXPECT_FALSE(TSEqual(a, b));
    TSStringRef desc = TSCopyDescription(a);
    char buf[128];
    ASSERT_TRUE(TSStringGetCString(desc, buf, sizeof buf, kTSStringEncodingUTF8));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the address after it varies.
    EXPECT_EQ(std::string(buf).rfind("<TestPlain 0x", 0), 0u) << buf;
    TSRelease(desc);
    TSRelease(a);
    TSRelease(b);
}

TEST(TSRuntime, RefusesBadRegistrationsAndInstances) {
    // Differs from the accepted tables in its first field, 1 instead of 0, and is refused for it.
    TSRuntimeClass bad = {1, "Bad", nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(TSRuntimeRegisterClass(&bad), (TSTypeID)kTSRuntimeNotATypeID);
    EXPECT_EQ(TSRuntimeRegisterClass(nullptr), (TSTypeID)kTSRuntimeNotATypeID);
    // An ID that was never registered gives null, and so does the negative size below.
    EXPECT_EQ(TSRuntimeCreateInstance(nullptr, 100000, 8), nullptr);
    EXPECT_EQ(TSRuntimeCreateInstance(nullptr, counter_type(), -1), nullptr);
    // Built-in types are not made through the generic path.
    EXPECT_EQ(TSRuntimeCreateInstance(nullptr, TSStringGetTypeID(), 8), nullptr);
    EXPECT_EQ(TSGetTypeID(nullptr), (TSTypeID)0);
    EXPECT_FALSE(TSEqual(nullptr, TSSTR("x")));
    TSRelease(nullptr);  // no-op
}

// 16 threads share objects, retaining and releasing them concurrently; each is finalized once,
// after the last release. The sanitizer build checks the accesses.
TEST(TSRuntime, SixteenThreadRetainReleaseStress) {
    constexpr int kObjects = 64, kThreads = 16, kRounds = 2000;
    int finals = gFinals;
    std::vector<TSTypeRef> objs;
    // The vector holds the first reference to these objects, so no count can reach zero while the
    // threads run.
    for (int i = 0; i < kObjects; ++i)
        objs.push_back(TSRuntimeCreateInstance(nullptr, counter_type(), sizeof(int)));
    std::vector<TSStringRef> strings;
    for (int i = 0; i < kObjects; ++i)
        strings.push_back(TSStringCreateWithFormat(nullptr, nullptr, TSSTR("shared %d"), i));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spins until the main thread sets go, so that the threads overlap instead of running
            // one after another.
            while (!go.load()) {
            }
            for (int r = 0; r < kRounds; ++r) {
                // Thread t starts t places further on, so the threads touch different objects at
                // first and meet on the same ones as they go round.
                TSTypeRef o = objs[(r + t) % kObjects];
                // Two retains and two releases per round leave the count as it was.
                TSRetain(o);
                TSRetain(o);
                TSRelease(o);
                // 7 and 64 have no common factor, so the steps reach all 64 strings before
                // repeating.
                TSStringRef s = strings[(r * 7 + t) % kObjects];
                TSRetain(s);
                // The shortest text, "shared 0", has 8 characters.
                EXPECT_EQ(TSStringGetLength(s) >= 8, true);
                TSRelease(s);
                TSRelease(o);
            }
        });
    }
    go = 1;
    for (auto &th : threads) th.join();
    EXPECT_EQ(gFinals, finals);
    for (TSTypeRef o : objs) {
        // Back to the vector's own reference: a lost update would show as another count.
        EXPECT_EQ(TSGetRetainCount(o), 1);
        TSRelease(o);
    }
    EXPECT_EQ(gFinals, finals + kObjects);
    for (TSStringRef s : strings) TSRelease(s);
}

TEST(TSRuntime, ConstantsAreImmortal) {
    TSStringRef s = TSSTR("constant");
    EXPECT_EQ(s, TSSTR("constant"));  // one object per text
    // Three releases without a retain would destroy an ordinary object; the length check below
    // shows that the constant survives.
    for (int i = 0; i < 3; ++i) TSRelease(s);
    EXPECT_EQ(TSStringGetLength(s), 8);
    TSRelease(kTSBooleanTrue);
    TSRelease(kTSNull);
    EXPECT_TRUE(TSBooleanGetValue(kTSBooleanTrue));
}

struct CountingAllocator {
    int allocs = 0, frees = 0;
};

TEST(TSRuntime, CustomAllocatorIsUsedAndReleased) {
    // The context keeps a pointer to this object, so it must outlive the allocator.
    CountingAllocator counts;
    TSAllocatorContext ctx = {};
    ctx.info = &counts;
    // Lambdas without captures convert to plain function pointers, so the counters have to arrive
    // through info.
    ctx.allocate = [](TSIndex size, TSOptionFlags, void *info) -> void * {
        ++static_cast<CountingAllocator *>(info)->allocs;
        return malloc((size_t)size);
    };
    ctx.deallocate = [](void *p, void *info) {
        ++static_cast<CountingAllocator *>(info)->frees;
        free(p);
    };
    // Not counted, so growing the block from 32 to 64 leaves one allocation and one free.
    ctx.reallocate = [](void *p, TSIndex size, TSOptionFlags, void *) {
        return realloc(p, (size_t)size);
    };
    TSAllocatorRef alloc = TSAllocatorCreate(nullptr, &ctx);
    ASSERT_NE(alloc, nullptr);
    void *p = TSAllocatorAllocate(alloc, 32, 0);
    p = TSAllocatorReallocate(alloc, p, 64, 0);
    TSAllocatorDeallocate(alloc, p);
    EXPECT_EQ(counts.allocs, 1);
    EXPECT_EQ(counts.frees, 1);
    EXPECT_EQ(TSAllocatorAllocate(kTSAllocatorNull, 16, 0), nullptr);
    // Null stands for the default allocator, so the block may be freed through
    // kTSAllocatorDefault.
    void *q = TSAllocatorAllocate(nullptr, 16, 0);
    EXPECT_NE(q, nullptr);
    TSAllocatorDeallocate(kTSAllocatorDefault, q);
    TSRelease(alloc);
}

}  // namespace

namespace {

// Immutable objects are shared by threads that read them; the process-wide caches (constant
// strings, collators, predefined sets) are filled concurrently.
TEST(TSRuntime, SharedImmutableObjectsAcrossThreads) {
    const void *keys[3] = {TSSTR("a"), TSSTR("b"), TSSTR("c")};
    const void *vals[3] = {TSSTR("1"), TSSTR("2"), TSSTR("3")};
    TSDictionaryRef d = TSDictionaryCreate(nullptr, keys, vals, 3, &kTSTypeDictionaryKeyCallBacks,
                                           &kTSTypeDictionaryValueCallBacks);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Made at run time, so the key is found by its text and not by its address.
                TSStringRef k =
                    TSStringCreateWithFormat(nullptr, nullptr, TSSTR("%c"), 'a' + (i + t) % 3);
                if (!TSDictionaryGetValue(d, k)) ++wrong;
                TSStringRef desc = TSCopyDescription(d);
                if (TSStringGetLength(desc) < 10) ++wrong;
                // Odd threads ignore case, so "b" may equal "B" there. It counts as wrong when the
                // key is not "b": i = 0 with t = 1 gives "b" and is allowed, i = 1 with t = 1
                // gives "c" and is not.
                if (TSStringCompare(k, TSSTR("B"),
                                    kTSCompareLocalized | (t % 2 ? kTSCompareCaseInsensitive
                                                                 : 0)) == kTSCompareEqualTo &&
                    (i + t) % 3 != 1)
                    ++wrong;
                // The remainder plus one walks the IDs 1 to 15.
                if (!TSCharacterSetGetPredefined(1 + (i % 15))) ++wrong;
                TSRelease(desc);
                TSRelease(k);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    TSRelease(d);
}

}  // namespace
