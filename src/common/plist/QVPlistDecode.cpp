// Plist bytes back into framework values, through the checked reader. A decode visits at most as
// many elements as the container has room for references, so a crafted container whose
// collections share children cannot make it run away.
#include <host/QVPlistBytes.h>

#include <cstring>
#include <exception>
#include <unordered_map>

#include "common/plist/PlistReader.h"
#include "host/plistbytes/PlistFormat.h"
#include "host/plistbytes/PlistRuntime.h"

using namespace plistreader;
using namespace plistfmt;

namespace {

// Decodes one plist recursively: decode picks by tag, and array and dictionary call it again for
// their elements. All levels share the element budget and the cache of interned strings, so a
// Decoder serves a single decode.
class Decoder {
public:
    explicit Decoder(const QVPlistContainerBuffer &buf)
        : buf_(buf), budget_(buf.size / kRefSize + 16) {}
    ~Decoder() {
        // The cache holds one reference to each string; values already handed out hold their own.
        for (auto &entry : interned_) TSRelease(entry.second);
    }

    // An owned value, or NULL when the container breaks a rule or memory runs out (a collection
    // that cannot take an element fails whole: a decode never hands out part of a value).
    // depth: the number of collections around o.
    TSTypeRef decode(const QVPlistObject &o, uint32_t depth) {
        if (!o.valid) return nullptr;
        const uint8_t tag = o.reference.type;
        // The depth limit bounds the recursion and so the stack. Only collections are refused at
        // the limit; a plain value at that depth still decodes.
        if (is_collection(tag) && depth >= kMaxNesting) return nullptr;
        const uint32_t word = o.reference.embeddedReference;
        switch (tag) {
            case kTagNull:
                return TSRetain(kTSNull);
            case kTagBoolean:
                return TSRetain(word ? kTSBooleanTrue : kTSBooleanFalse);
            case kTagInt32: {
                // The cast to int32_t restores the sign: the word 0xFFFFFFFF becomes -1, not
                // 4294967295.
                const int64_t v = static_cast<int32_t>(word);
                return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
            }
            case kTagInt64: {
                int64_t v;
                // No range test is needed here, as valid means that check_object found the whole
                // fixed-size value inside its collection.
                std::memcpy(&v, buf_.bytes + word, sizeof v);
                return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
            }
            case kTagFloat32:
            case kTagDouble: {
                const double v = real_value(o);
                return TSNumberCreate(nullptr, kTSNumberFloat64Type, &v);
            }
            case kTagDate:
                return TSDateCreate(nullptr, real_value(o));
            case kTagInterned:
                return interned(o);
            case kTagString: {
                const uint8_t *p;
                uint32_t n;
                if (!object_bytes(o, &p, &n)) return nullptr;
                return TSStringCreateWithBytes(nullptr, p, n, kTSStringEncodingUTF8, false);
            }
            case kTagData: {
                const uint8_t *p;
                uint32_t n;
                if (!object_bytes(o, &p, &n)) return nullptr;
                return TSDataCreate(nullptr, p, n);
            }
            case kTagDictionary:
                return dictionary(o, depth);
            default:
                // The dictionary tag was handled above, so the collections left are arrays;
                // read_collection deals with the large form.
                if (is_collection(tag)) return array(o, depth);
                return nullptr;  // a tag that no writer of these bytes uses
        }
    }

private:
    bool spend(uint32_t count) {
        // Comparing before subtracting keeps the unsigned budget from wrapping. Nothing is given
        // back, so a child reached twice is paid for twice.
        if (count > budget_) return false;
        budget_ -= count;
        return true;
    }

    // Strings are cached by key offset, so repeated uses share one object. The created reference
    // stays in the cache and the caller gets another.
    TSTypeRef interned(const QVPlistObject &o) {
        const uint32_t key = o.reference.embeddedReference;
        auto it = interned_.find(key);
        if (it != interned_.end()) return TSRetain(it->second);
        const uint8_t *p;
        uint32_t n;
        if (!object_bytes(o, &p, &n)) return nullptr;
        TSStringRef s = TSStringCreateWithBytes(nullptr, p, n, kTSStringEncodingUTF8, false);
        if (s == nullptr) return nullptr;
        try {
            interned_.emplace(key, s);
        } catch (const std::exception &) {
            return s;  // no room to remember it: the next use decodes it again
        }
        return TSRetain(s);
    }

    TSTypeRef array(const QVPlistObject &o, uint32_t depth) {
        Collection c;
        // The count is paid for before the array is created, so a false count cannot ask for a
        // huge capacity either.
        if (!read_collection(o, &c) || !spend(c.count)) return nullptr;
        TSMutableArrayRef a = TSArrayCreateMutable(nullptr, c.count, &kTSTypeArrayCallBacks);
        if (a == nullptr) return nullptr;
        for (uint32_t i = 0; i < c.count; ++i) {
            TSTypeRef v = decode(array_element(buf_, c, i), depth + 1);
            if (v != nullptr) TSArrayAppendValue(a, v);
            TSRelease(v);
            // One test catches both an element that did not decode and an append that did not
            // take: after element 2 the count must be 3.
            if (TSArrayGetCount(a) != static_cast<TSIndex>(i) + 1) {
                TSRelease(a);
                return nullptr;
            }
        }
        return a;
    }

    TSTypeRef dictionary(const QVPlistObject &o, uint32_t depth) {
        Collection c;
        if (!read_collection(o, &c) || !spend(c.count)) return nullptr;
        TSMutableDictionaryRef d = TSDictionaryCreateMutable(
            nullptr, c.count, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        if (d == nullptr) return nullptr;
        for (uint32_t i = 0; i < c.count; ++i) {
            const char *k;
            uint32_t kl;
            QVPlistObject e = dictionary_element(buf_, c, i, &k, &kl);
            // k and kl are set only if the key could be read, so valid is tested before they are
            // used.
            TSStringRef key =
                e.valid ? TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(k), kl,
                                                  kTSStringEncodingUTF8, false)
                        : nullptr;
            TSTypeRef v = key ? decode(e, depth + 1) : nullptr;
            if (v == nullptr) {
                if (key) TSRelease(key);
                TSRelease(d);
                return nullptr;
            }
            TSDictionarySetValue(d, key, v);
            // The check runs while this function still holds its reference to v, so the pointer
            // compared belongs to a live object.
            const bool stored = TSDictionaryGetValue(d, key) == v;
            TSRelease(key);
            TSRelease(v);
            if (!stored) {
                TSRelease(d);
                return nullptr;
            }
        }
        return d;
    }

    QVPlistContainerBuffer buf_;
    size_t budget_;
    std::unordered_map<uint32_t, TSStringRef> interned_;
};

QVPlistContainerBuffer buffer_of(QVPlistBytesRef plist) {
    QVPlistContainerBuffer buf;
    const uint8_t *p = QVPlistBytesGetBytePtr(plist);
    const TSIndex n = QVPlistBytesGetLength(plist);
    // A NULL pointer or a length of 0 or less leaves the buffer empty, and the reader then refuses
    // it.
    if (p != nullptr && n > 0) {
        buf.bytes = p;
        buf.size = static_cast<size_t>(n);
    }
    return buf;
}

}  // namespace

extern "C" {

TSIndex QVPlistBytesGetPlistCount(QVPlistBytesRef plist) {
    if (plist == nullptr) return 0;
    // While a builder is attached, the count comes from it and not from the bytes; a failed
    // builder counts as no plists.
    if (const plistbytes::PlistBuilder *b = plistbytes::plist_builder(plist)) {
        return b->failed() ? 0 : static_cast<TSIndex>(b->plist_count());
    }
    return static_cast<TSIndex>(plist_count(buffer_of(plist)));
}

TSTypeRef QVPlistBytesCopyPlistAtIndex(QVPlistBytesRef plist, TSIndex index) {
    if (plist == nullptr || index < 0 || index >= QVPlistBytesGetPlistCount(plist)) return nullptr;
    const QVPlistContainerBuffer buf = buffer_of(plist);
    // plist_root tests the index again, this time against the bytes, which matters when the count
    // above came from a builder.
    QVPlistObject root = plist_root(buf, static_cast<size_t>(index));
    if (!root.valid) return nullptr;
    try {
        // A new Decoder for each call starts with a full budget and an empty cache. Its destructor
        // drops the cached strings after the result has taken its own references.
        Decoder decoder(buf);
        return decoder.decode(root, 0);
    } catch (const std::exception &) {
        return nullptr;  // out of memory
    }
}

}  // extern "C"
