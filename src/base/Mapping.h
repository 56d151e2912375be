// Mapping: the one owner of an mmap region, unmapped when the owner goes (keeping errno). A caught
// fault skips destructors: a Mapping whose region a guarded region protects lives outside that
// region, or its release goes on the clean-up stack.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

class Mapping {
public:
    Mapping() = default;
    // Adopts a region mmap returned; MAP_FAILED (or null) adopts nothing.
    Mapping(void *address, size_t length) noexcept
        : address_(address == MAP_FAILED ? nullptr : address), length_(address_ ? length : 0) {}
    Mapping(Mapping &&other) noexcept : address_(other.address_), length_(other.length_) {
        other.address_ = nullptr;
        other.length_ = 0;
    }
    Mapping &operator=(Mapping &&other) noexcept {
        if (this != &other) {
            reset();
            address_ = other.address_;
            length_ = other.length_;
            other.address_ = nullptr;
            other.length_ = 0;
        }
        return *this;
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { reset(); }

    // mmap of fd; an empty Mapping with errno set on failure.
    static Mapping map(size_t length, int prot, int flags, int fd, off_t offset) noexcept {
        return Mapping(::mmap(nullptr, length, prot, flags, fd, offset), length);
    }

    void *data() const noexcept { return address_; }
    size_t size() const noexcept { return length_; }
    explicit operator bool() const noexcept { return address_ != nullptr; }

    // Gives the region up to the caller, who unmaps it.
    [[nodiscard]] void *release() noexcept {
        void *address = address_;
        address_ = nullptr;
        length_ = 0;
        return address;
    }

    // Unmaps now; 0, or munmap's errno (the region counts as gone either way).
    [[nodiscard]] int unmap() noexcept {
        if (!address_) return 0;
        const int rc = ::munmap(address_, length_);
        address_ = nullptr;
        length_ = 0;
        return rc == 0 ? 0 : errno;
    }

    void reset() noexcept {
        const int saved = errno;
        (void)unmap();
        errno = saved;
    }

private:
    void *address_ = nullptr;
    size_t length_ = 0;
};
