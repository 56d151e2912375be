// Object runtime: the class table, instance allocation, atomic reference counts, identity
// functions (equality, hash, description) and allocators. No static initialiser runs: the
// table and the constant objects are constant-initialised.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "base/KILog.h"
#include "host/tessel/TSFormat.h"
#include "host/tessel/TSInternal.h"

namespace ts {
namespace {

constexpr TSTypeID kMaxClasses = 512;

// The built-in classes, one row per BuiltinType in order; user classes follow in gClasses,
// appended under gRegisterLock and published with release order, so readers need no lock.
constexpr const TSRuntimeClass *kBuiltins[] = {
    nullptr,
    &kAllocatorClass,
    &kNullClass,
    &kBooleanClass,
    &kNumberClass,
    &kDateClass,
    &kStringClass,
    &kDataClass,
    &kArrayClass,
    &kDictionaryClass,
    &kSetClass,
    &kBagClass,
    &kUUIDClass,
    &kBitVectorClass,
    &kCharacterSetClass,
    &kLocaleClass,
    &kTimeZoneClass,
    &kCalendarClass,
    &kNotificationCenterClass,
    &kStringTokenizerClass,
};
static_assert(std::size(kBuiltins) == kFirstUserType, "one row per built-in type");
constinit std::atomic<const TSRuntimeClass *> gClasses[kMaxClasses] = {};
constinit std::mutex gRegisterLock;
constinit TSTypeID gNextTypeID = kFirstUserType;  // guarded by gRegisterLock

const TSRuntimeClass *class_of(TSTypeID id) {
    if (id < std::size(kBuiltins)) return kBuiltins[id];
    return id < kMaxClasses ? gClasses[id].load(std::memory_order_acquire) : nullptr;
}

// Log messages format %@ through the framework once it has made an object: any object a message
// can name was made by then.
std::atomic<bool> gLogFormatterInstalled{false};

void install_log_formatter() {
    if (gLogFormatterInstalled.load(std::memory_order_relaxed)) return;
    ki::log_set_formatter(format_append_utf8);
    gLogFormatterInstalled.store(true, std::memory_order_relaxed);
}

}  // namespace

void *allocate_instance(TSTypeID type, size_t size) {
    install_log_formatter();
    void *mem = calloc(1, size);
    if (!mem) return nullptr;
    auto *h = static_cast<TSRuntimeBase *>(mem);
    h->_typeID = static_cast<uint32_t>(type);
    h->_rc = 1;
    return mem;
}

}  // namespace ts

using namespace ts;

// ---- Runtime classes ----

extern "C" TSTypeID TSRuntimeRegisterClass(const TSRuntimeClass *cls) {
    if (!cls || cls->version != 0 || !cls->className) return kTSRuntimeNotATypeID;
    std::lock_guard<std::mutex> hold(gRegisterLock);
    if (gNextTypeID >= kMaxClasses) return kTSRuntimeNotATypeID;
    TSTypeID id = gNextTypeID++;
    gClasses[id].store(cls, std::memory_order_release);
    return id;
}

extern "C" const TSRuntimeClass *TSRuntimeGetClassWithTypeID(TSTypeID typeID) {
    return class_of(typeID);
}

extern "C" TSTypeRef TSRuntimeCreateInstance(TSAllocatorRef, TSTypeID typeID, TSIndex extraBytes) {
    const TSRuntimeClass *cls = class_of(typeID);
    if (!cls || typeID < kFirstUserType || extraBytes < 0) return nullptr;
    void *mem = allocate_instance(typeID, sizeof(TSRuntimeBase) + static_cast<size_t>(extraBytes));
    if (mem && cls->init) cls->init(mem);
    return mem;
}

// ---- Reference counts ----

extern "C" TSTypeRef TSRetain(TSTypeRef obj) {
    if (!obj) return obj;
    TSRuntimeBase *h = header(obj);
    if (!(h->_flags & kFlagImmortal)) __atomic_fetch_add(&h->_rc, 1, __ATOMIC_RELAXED);
    return obj;
}

extern "C" void TSRelease(TSTypeRef obj) {
    if (!obj) return;
    TSRuntimeBase *h = header(obj);
    if (h->_flags & kFlagImmortal) return;
    int64_t before = __atomic_fetch_sub(&h->_rc, 1, __ATOMIC_ACQ_REL);
    if (before != 1) return;
    const TSRuntimeClass *cls = class_of(h->_typeID);
    if (cls && cls->finalize) cls->finalize(obj);
    free(const_cast<void *>(obj));
}

namespace ts {
const void *type_retain(TSAllocatorRef, const void *v) { return TSRetain(v); }
void type_release(TSAllocatorRef, const void *v) { TSRelease(v); }
const void *copy_string_retain(TSAllocatorRef, const void *v) {
    if (type_of(v) == kTypeString) return TSStringCreateCopy(nullptr, static_cast<TSStringRef>(v));
    return TSRetain(v);
}
}  // namespace ts

extern "C" TSIndex TSGetRetainCount(TSTypeRef obj) {
    if (!obj) return 0;
    TSRuntimeBase *h = header(obj);
    if (h->_flags & kFlagImmortal) return INT64_MAX;
    return static_cast<TSIndex>(__atomic_load_n(&h->_rc, __ATOMIC_RELAXED));
}

// ---- Identity ----

extern "C" TSTypeID TSGetTypeID(TSTypeRef obj) { return type_of(obj); }

extern "C" Boolean TSEqual(TSTypeRef a, TSTypeRef b) {
    if (a == b) return true;
    if (!a || !b || type_of(a) != type_of(b)) return false;
    const TSRuntimeClass *cls = class_of(type_of(a));
    return cls && cls->equal ? cls->equal(a, b) : false;
}

extern "C" TSHashCode TSHash(TSTypeRef obj) {
    if (!obj) return 0;
    const TSRuntimeClass *cls = class_of(type_of(obj));
    if (cls && cls->hash) return cls->hash(obj);
    return hash_mix(reinterpret_cast<uintptr_t>(obj));
}

namespace ts {

constexpr int kMaxDescriptionDepth = 64;

void append_description(std::string &out, TSTypeRef obj, int level) {
    if (!obj) {
        out += "(null)";
        return;
    }
    if (level > kMaxDescriptionDepth) {  // a collection that contains itself ends here
        out += "...";
        return;
    }
    switch (type_of(obj)) {
        case kTypeString:
            if (level > 0)
                describe_string_nested(out, static_cast<TSStringRef>(obj));
            else
                out += string_utf8(static_cast<TSStringRef>(obj));
            return;
        case kTypeArray:
            describe_array(out, obj, level);
            return;
        case kTypeDictionary:
            describe_dictionary(out, obj, level);
            return;
        default:
            break;
    }
    const TSRuntimeClass *cls = class_of(type_of(obj));
    if (cls && cls->copyDescription) {
        if (TSStringRef desc = cls->copyDescription(obj)) {
            out += string_utf8(desc);
            TSRelease(desc);
            return;
        }
    }
    char buf[96];
    snprintf(buf, sizeof buf, " %p [%ld]>", obj, static_cast<long>(TSGetRetainCount(obj)));
    out += '<';
    out += cls ? cls->className : "?";
    out += buf;
}

std::string description_utf8(TSTypeRef obj) {
    std::string out;
    append_description(out, obj, 0);
    return out;
}

}  // namespace ts

extern "C" TSStringRef TSCopyDescription(TSTypeRef obj) {
    return no_throw(
        [&]() -> TSStringRef {
            if (type_of(obj) == kTypeString)
                return TSStringCreateCopy(nullptr, static_cast<TSStringRef>(obj));
            return string_from_utf8_lenient(description_utf8(obj));
        },
        static_cast<TSStringRef>(nullptr));
}

extern "C" TSStringRef TSCopyTypeIDDescription(TSTypeID typeID) {
    const TSRuntimeClass *cls = class_of(typeID);
    return cls ? TSStringCreateWithCString(nullptr, cls->className, kTSStringEncodingUTF8)
               : nullptr;
}

extern "C" void TSShow(TSTypeRef obj) {
    no_throw([&] {
        std::string text = description_utf8(obj);
        fprintf(stderr, "%s\n", text.c_str());
    });
}

// ---- Allocators ----

struct __TSAllocator {
    TSRuntimeBase base;
    TSAllocatorContext context;
};

namespace ts {
namespace {

void *malloc_allocate(TSIndex size, TSOptionFlags, void *) {
    return malloc(static_cast<size_t>(size));
}
void *malloc_reallocate(void *ptr, TSIndex size, TSOptionFlags, void *) {
    return realloc(ptr, static_cast<size_t>(size));
}
void malloc_deallocate(void *ptr, void *) { free(ptr); }

constinit __TSAllocator gMallocAllocator = {{kTypeAllocator, kFlagImmortal, 1},
                                            {0, nullptr, nullptr, nullptr, nullptr, malloc_allocate,
                                             malloc_reallocate, malloc_deallocate, nullptr}};
constinit __TSAllocator gNullAllocator = {
    {kTypeAllocator, kFlagImmortal, 1},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

const TSAllocatorContext &context_of(TSAllocatorRef allocator) {
    auto *a = as<__TSAllocator>(allocator, kTypeAllocator);
    return a ? a->context : gMallocAllocator.context;
}

void allocator_finalize(TSTypeRef obj) {
    auto *a = static_cast<const __TSAllocator *>(obj);
    if (a->context.release) a->context.release(a->context.info);
}

}  // namespace

const TSRuntimeClass kAllocatorClass = {0,       "TSAllocator", nullptr, allocator_finalize,
                                        nullptr, nullptr,       nullptr};

}  // namespace ts

extern "C" {
const TSAllocatorRef kTSAllocatorSystemDefault = &ts::gMallocAllocator;
const TSAllocatorRef kTSAllocatorMalloc = &ts::gMallocAllocator;
const TSAllocatorRef kTSAllocatorNull = &ts::gNullAllocator;
}

extern "C" TSTypeID TSAllocatorGetTypeID(void) { return kTypeAllocator; }

extern "C" TSAllocatorRef TSAllocatorCreate(TSAllocatorRef, const TSAllocatorContext *context) {
    if (!context || context->version != 0 || !context->allocate) return nullptr;
    auto *a =
        static_cast<__TSAllocator *>(allocate_instance(kTypeAllocator, sizeof(__TSAllocator)));
    if (!a) return nullptr;
    a->context = *context;
    if (context->retain) a->context.info = const_cast<void *>(context->retain(context->info));
    return a;
}

extern "C" void *TSAllocatorAllocate(TSAllocatorRef allocator, TSIndex size, TSOptionFlags hint) {
    const TSAllocatorContext &c = context_of(allocator);
    if (size <= 0 || !c.allocate) return nullptr;
    return c.allocate(size, hint, c.info);
}

extern "C" void *TSAllocatorReallocate(TSAllocatorRef allocator, void *ptr, TSIndex newSize,
                                       TSOptionFlags hint) {
    const TSAllocatorContext &c = context_of(allocator);
    if (!ptr) return TSAllocatorAllocate(allocator, newSize, hint);
    if (newSize <= 0) {
        TSAllocatorDeallocate(allocator, ptr);
        return nullptr;
    }
    return c.reallocate ? c.reallocate(ptr, newSize, hint, c.info) : nullptr;
}

extern "C" void TSAllocatorDeallocate(TSAllocatorRef allocator, void *ptr) {
    const TSAllocatorContext &c = context_of(allocator);
    if (ptr && c.deallocate) c.deallocate(ptr, c.info);
}
