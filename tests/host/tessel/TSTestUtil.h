// Helpers shared by the object framework tests.
#pragma once

#include <host/Tessel.h>

#include <string>

// UTF-8 of a string (empty for NULL or unencodable).
inline std::string utf8(TSStringRef s) {
    if (!s) return std::string();
    // The maximum size is the worst case for the encoding, and the extra byte holds the
    // terminating NUL.
    TSIndex max =
        TSStringGetMaximumSizeForEncoding(TSStringGetLength(s), kTSStringEncodingUTF8) + 1;
    std::string buf(static_cast<size_t>(max), '\0');
    if (!TSStringGetCString(s, buf.data(), max, kTSStringEncodingUTF8)) return std::string();
    // Cuts the worst-case buffer down to the text, so a string with an embedded NUL comes back
    // shortened at it.
    buf.resize(strlen(buf.c_str()));
    return buf;
}

// Owns one reference.
template <class T>
struct Owned {
    T ref;
    // Takes over the caller's reference without retaining it, so pass the result of a Create or
    // Copy call; null is allowed.
    explicit Owned(T r) : ref(r) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() {
        if (ref) TSRelease(ref);
    }
    operator T() const { return ref; }
};
using OwnedString = Owned<TSStringRef>;

inline TSStringRef make_string(const char *s) {
    return TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
}

inline std::string describe(TSTypeRef obj) {
    TSStringRef d = TSCopyDescription(obj);
    std::string text = utf8(d);
    TSRelease(d);
    return text;
}
