// Packed attribute records from statx and the bulk listing: layout, sizes, batches and the
// refusals of a buffer that is too small.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "host/fileops/AttrList.h"

namespace {

// Checks packed attribute records against files made in a scratch directory: one record by offset,
// a whole listing record by record, and the volume's own answers. A record starts with its length,
// and a name is held as a reference whose offset counts from the reference itself. ref_string
// therefore needs a pointer into the record buffer, since a copied reference would point at
// unrelated memory. The reference is copied out before use because its address in a packed record
// need not be aligned.
const char *ref_string(const char *ref) {
    attrreference r;
    std::memcpy(&r, ref, sizeof r);
    return ref + r.attr_dataoffset;
}

TEST(AttrList, RecordHoldsAttributesInTableOrder) {
    kitest::ScratchDir d("attr");
    ASSERT_TRUE(d.write("ten", "0123456789"));
    ASSERT_TRUE(d.truncate("ten", 10));
    const int sparse = openat(d.fd(), "sparse", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(sparse, 0);
    // Growing the file without writing gives it a length of 10 with no blocks behind it, so the
    // two size attributes must differ.
    ASSERT_EQ(ftruncate(sparse, 10), 0);
    close(sparse);
    const attrlist list{ATTR_BIT_MAP_COUNT,
                        0,
                        ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID | ATTR_CMN_PARENTID,
                        0,
                        0,
                        ATTR_FILE_DATALENGTH | ATTR_FILE_DATAALLOCSIZE,
                        0};
    std::vector<char> buf(host::attr_max_record_size(list));
    ASSERT_EQ(host::getattrlist_at(d.fd(), "sparse", &list, buf.data(), buf.size(), 0), 0);
    struct stat st, dir;
    ASSERT_EQ(fstatat(d.fd(), "sparse", &st, 0), 0);
    ASSERT_EQ(fstat(d.fd(), &dir), 0);
    const char *r = buf.data();
    // length, name ref (8), type (4), file id (8), parent id (8), data length (8), alloc (8)
    EXPECT_EQ(host::record_u32(r) % 4, 0u);
    EXPECT_STREQ(ref_string(r + 4), "sparse");
    EXPECT_EQ(host::record_u32(r + 12), kObjTypeRegular);
    EXPECT_EQ(host::record_u64(r + 16), st.st_ino);
    EXPECT_EQ(host::record_u64(r + 24), dir.st_ino);
    EXPECT_EQ(host::record_u64(r + 32), 10u);
    EXPECT_EQ(host::record_u64(r + 40), 0u);  // nothing allocated
    // Too small a buffer is refused, not overrun.
    std::vector<char> small(20);
    errno = 0;
    EXPECT_EQ(host::getattrlist_at(d.fd(), "sparse", &list, small.data(), small.size(), 0), -1);
    EXPECT_EQ(errno, ERANGE);
    // The first member differs from ATTR_BIT_MAP_COUNT. errno still holds ERANGE from the call
    // above, so EINVAL can only come from this one.
    const attrlist bad{4, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    EXPECT_EQ(host::getattrlist_at(d.fd(), "sparse", &bad, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(AttrList, ListingComesInBatchesAndEndsOnce) {
    kitest::ScratchDir d("attr");
    std::set<std::string> want;
    for (int i = 0; i < 2500; ++i) {
        const std::string n = "file-with-a-longish-name-" + std::to_string(i);
        ASSERT_TRUE(d.write(n, ""));
        want.insert(n);
    }
    // The link is left out of want, so a reader that ignored its filter would return one name too
    // many.
    ASSERT_EQ(symlink("x", d.path("link").c_str()), 0);
    const attrlist list{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME | ATTR_CMN_OBJTYPE, 0, 0, 0, 0};
    std::vector<char> buf(host::attr_max_record_size(list) * 1024);
    host::DirAttrReader reader(d.fd(), host::DirAttrReader::kOnlyFilesAndDirs);
    std::set<std::string> got;
    int calls = 0;
    for (bool eof = false; !eof;) {
        const int n = reader.read(list, buf.data(), buf.size(), 1024, &eof);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 1024);
        const char *r = buf.data();
        for (int i = 0; i < n; ++i) {
            // A failed insert means that an entry came twice, which comparing the sets at the end
            // would not show.
            EXPECT_TRUE(got.insert(ref_string(r + 4)).second);
            r += host::record_u32(r);
        }
        // The cap turns a reader that never reports the end into a failure instead of an endless
        // loop.
        ASSERT_LT(++calls, 100);
    }
    EXPECT_EQ(got, want);
    // 2500 names at 1024 a call need at least three calls: 1024, 1024 and 452.
    EXPECT_GE(calls, 3);
    bool eof = false;
    EXPECT_EQ(reader.read(list, buf.data(), buf.size(), 1024, &eof), 0);
    EXPECT_TRUE(eof);
}

TEST(AttrList, VolumeAttributesAndCapabilities) {
    kitest::ScratchDir d("attr");
    // interfaces starts at 0, so a call that succeeds without filling it fails the ReadDirAttr
    // check.
    uint32_t format = 1, interfaces = 0;
    ASSERT_EQ(host::volume_capabilities(d.fd(), &format, &interfaces), 0);
    EXPECT_EQ(format & kVolFormatPersistentObjectIds, 0u);
    EXPECT_EQ(interfaces & kVolInterfaceSearchFS, 0u);
    EXPECT_NE(interfaces & kVolInterfaceReadDirAttr, 0u);
    const attrlist vol{ATTR_BIT_MAP_COUNT, 0, 0, ATTR_VOL_INFO | ATTR_VOL_ATTRIBUTES, 0, 0, 0};
    std::vector<char> buf(64);
    ASSERT_EQ(host::getattrlist_at(d.fd(), ".", &vol, buf.data(), buf.size(), 0), 0);
    // 4 bytes of length and two sets of five 32-bit words: 4 + 20 + 20 = 44. The second set, the
    // native one, thus starts at 24.
    EXPECT_EQ(host::record_u32(buf.data()), 44u);
    const uint32_t validCommon = host::record_u32(buf.data() + 4),
                   nativeCommon = host::record_u32(buf.data() + 24);
    EXPECT_TRUE(validCommon & ATTR_CMN_FNDRINFO);
    EXPECT_FALSE(nativeCommon & ATTR_CMN_FNDRINFO);
    EXPECT_TRUE(nativeCommon & ATTR_CMN_MODTIME);
}

}  // namespace
