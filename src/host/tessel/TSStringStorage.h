// The string object: UTF-16 units kept either in 8 bits (every unit <= 0xFF) or in 16, or,
// for strings made over a caller's buffer, in that buffer while the text fits it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "host/tessel/TSInternal.h"

// 8-bit text with room for 39 bytes inline, so that typical keys and values cost one allocation
// (the object's). Always 0-terminated.
class NarrowText {
public:
    NarrowText() = default;
    NarrowText(const NarrowText &) = delete;
    NarrowText &operator=(const NarrowText &) = delete;
    ~NarrowText() { delete[] heap_; }

    const char *data() const { return heap_ ? heap_ : inline_; }
    char *data() { return heap_ ? heap_ : inline_; }
    const char *c_str() const { return data(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char *begin() const { return data(); }
    const char *end() const { return data() + size_; }
    char &operator[](size_t i) { return data()[i]; }
    operator std::string_view() const { return std::string_view(data(), size_); }

    void clear() { resize(0); }
    void resize(size_t n) {
        reserve(n);
        if (n > size_) memset(data() + size_, 0, n - size_);
        size_ = n;
        data()[n] = '\0';
    }
    void assign(std::string_view text) {
        reserve(text.size());
        memmove(data(), text.data(), text.size());
        size_ = text.size();
        data()[size_] = '\0';
    }

private:
    void reserve(size_t n) {
        if (n <= capacity_) return;
        size_t cap = std::max(n, capacity_ * 2);
        char *grown = new char[cap + 1];
        memcpy(grown, data(), size_ + 1);
        delete[] heap_;
        heap_ = grown;
        capacity_ = cap;
    }
    char inline_[40] = {};
    char *heap_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_ - 1;
};

struct __TSString {
    TSRuntimeBase base;
    bool wide = false;       // units (or ext) hold the text; else narrow does
    bool ascii = true;       // narrow and every unit < 0x80
    NarrowText narrow;       // Latin-1 units
    std::u16string units;    // UTF-16 when wide and not external
    UniChar *ext = nullptr;  // caller's buffer (external strings)
    size_t extLength = 0;
    size_t extCapacity = 0;
    TSAllocatorRef extDeallocator = nullptr;

    size_t length() const { return ext ? extLength : wide ? units.size() : narrow.size(); }
    const UniChar *wide_data() const {
        return ext ? ext : reinterpret_cast<const UniChar *>(units.data());
    }
    const uint8_t *narrow_data() const { return reinterpret_cast<const uint8_t *>(narrow.data()); }
    UniChar at(size_t i) const { return wide ? wide_data()[i] : narrow_data()[i]; }
    void copy_units(size_t from, size_t n, UniChar *out) const {
        if (wide) {
            memcpy(out, wide_data() + from, n * sizeof(UniChar));
        } else {
            for (size_t i = 0; i < n; ++i) out[i] = narrow_data()[from + i];
        }
    }
    std::u16string to_units() const {
        if (wide) return std::u16string(reinterpret_cast<const char16_t *>(wide_data()), length());
        std::u16string out(narrow.size(), u'\0');
        for (size_t i = 0; i < narrow.size(); ++i) out[i] = narrow_data()[i];
        return out;
    }
    // Appends in place (source must not alias this string's storage).
    void append_latin1(const uint8_t *bytes, size_t n) {
        if (!ext && !wide) {
            size_t at = narrow.size();
            narrow.resize(at + n);
            memcpy(narrow.data() + at, bytes, n);
            for (size_t i = 0; i < n && ascii; ++i) ascii = bytes[i] < 0x80;
            return;
        }
        std::u16string add(n, u'\0');
        for (size_t i = 0; i < n; ++i) add[i] = bytes[i];
        append_units(reinterpret_cast<const UniChar *>(add.data()), n);
    }
    void append_units(const UniChar *chars, size_t n) {
        if (ext && extLength + n <= extCapacity) {
            memcpy(ext + extLength, chars, n * sizeof(UniChar));
            extLength += n;
            return;
        }
        if (!ext && wide) {
            units.append(reinterpret_cast<const char16_t *>(chars), n);
            return;
        }
        bool fits8 = !ext;
        for (size_t i = 0; i < n && fits8; ++i) fits8 = chars[i] <= 0xFF;
        if (fits8) {
            std::string bytes(n, '\0');
            for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(chars[i]);
            append_latin1(reinterpret_cast<const uint8_t *>(bytes.data()), n);
            return;
        }
        std::u16string all = to_units();
        all.append(reinterpret_cast<const char16_t *>(chars), n);
        assign(all);
    }
    // Replaces the text, choosing the compact form when it fits and no external buffer is in use.
    void assign(std::u16string_view text);
    // knownAscii: the caller has checked that every byte is below 0x80.
    void assign_latin1(std::string_view text, bool knownAscii = false) {
        if (ext) {
            std::u16string w(text.begin(), text.end());
            for (size_t i = 0; i < text.size(); ++i) w[i] = static_cast<uint8_t>(text[i]);
            assign(w);
            return;
        }
        wide = false;
        units.clear();
        narrow.assign(text);
        ascii = true;
        if (!knownAscii)
            for (char c : narrow)
                if (static_cast<uint8_t>(c) >= 0x80) ascii = false;
    }
};

namespace ts {
inline __TSString *str_of(TSTypeRef ref) { return as<__TSString>(ref, kTypeString); }
inline __TSString *mutable_str_of(TSTypeRef ref) {
    return as_mutable<__TSString>(ref, kTypeString);
}
__TSString *new_string(bool isMutable);
// A copy of src's text in a new string; nullptr when memory is short.
__TSString *string_copy(const __TSString *src, bool isMutable);
}  // namespace ts
