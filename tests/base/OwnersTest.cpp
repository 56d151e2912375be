// UniqueFd and Mapping: each releases exactly what it holds, once, and keeps errno doing so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/Mapping.h"
#include "base/UniqueFd.h"

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. The answer is about the
// number, not the file: a closed number that is handed out again reads as open, so check before
// the next open.
bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int new_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// mincore answers ENOMEM for a range that is not mapped.
bool mapped(void *address, size_t length) {
    // mincore fills one byte per page, so this has room for 16 pages; the longest range asked
    // about here is two.
    unsigned char vec[16];
    return mincore(address, length, vec) == 0;
}

Mapping anonymous(size_t length) {
    return Mapping::map(length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
    // Both are opened before either is closed, so the numbers differ and closing a shows up.
    const int a = new_fd(), b = new_fd();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        UniqueFd owner(a);
        EXPECT_EQ(owner.get(), a);
        owner.reset(a);  // the descriptor it holds: kept
        EXPECT_TRUE(descriptor_open(a));
        owner.reset(b);
        EXPECT_FALSE(descriptor_open(a));
        EXPECT_EQ(owner.get(), b);

        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), b);
        // open returns the lowest free number, which may be a again, so a is not checked past this
        // point.
        UniqueFd target(new_fd());
        const int old = target.get();
        target = std::move(moved);
        EXPECT_FALSE(descriptor_open(old));  // the target's own descriptor goes
        EXPECT_EQ(target.get(), b);
    }
    EXPECT_FALSE(descriptor_open(b));

    const int c = new_fd();
    {
        UniqueFd owner(c);
        EXPECT_EQ(owner.release(), c);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(descriptor_open(c));
    close(c);

    UniqueFd failed(-1);  // an open that failed owns nothing
    EXPECT_FALSE(failed);
}

TEST(UniqueFd, ClosingKeepsErrno) {
    const int fd = new_fd();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    {
        UniqueFd stale(fd);  // its close fails with EBADF
        // Set last in the scope, so only the destructor's failing close stands between this and
        // the check.
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
}

TEST(Mapping, UnmapsWhatItOwnsOnce) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *address;
    {
        Mapping m = anonymous(2 * page);
        ASSERT_TRUE(m);
        address = m.data();
        EXPECT_EQ(m.size(), 2 * page);
        // Touches the second page, to show that the whole length is writable; volatile keeps the
        // store from being optimised away.
        static_cast<volatile char *>(address)[page] = 1;
        Mapping moved(std::move(m));
        EXPECT_FALSE(m);
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(moved.data(), address);
        Mapping target = anonymous(page);
        void *old = target.data();
        target = std::move(moved);
        EXPECT_FALSE(mapped(old, page));
        EXPECT_TRUE(mapped(address, 2 * page));
    }
    EXPECT_FALSE(mapped(address, 2 * page));

    {
        Mapping m = anonymous(page);
        address = m.release();
        EXPECT_FALSE(m);
    }
    // The range outlives the scope because release gave it up, which leaves the munmap to the
    // test.
    EXPECT_TRUE(mapped(address, page));
    munmap(address, page);

    Mapping m = anonymous(page);
    address = m.data();
    EXPECT_EQ(m.unmap(), 0);
    EXPECT_FALSE(m);
    EXPECT_FALSE(mapped(address, page));
    EXPECT_EQ(m.unmap(), 0);  // nothing left to unmap

    errno = 0;
    Mapping failed = Mapping::map(page, PROT_READ, MAP_SHARED, -1, 0);  // no descriptor
    EXPECT_FALSE(failed);
    EXPECT_EQ(errno, EBADF);
    // MAP_FAILED is not a null pointer, so the constructor has to treat it as empty explicitly.
    EXPECT_FALSE(Mapping(MAP_FAILED, page));
}

TEST(Mapping, UnmapReportsAndDestructionKeepsErrno) {
    // munmap refuses an address off the page grid.
    auto *const misaligned = reinterpret_cast<void *>(uintptr_t{1});
    Mapping bad(misaligned, 4096);
    EXPECT_EQ(bad.unmap(), EINVAL);
    // A failed unmap gives the range up too.
    EXPECT_FALSE(bad);
    {
        // A fresh object is needed: bad is already empty, so its destructor would make no failing
        // call.
        Mapping again(misaligned, 4096);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
