// Bad input to the exported property, cookie, size, idle, recount, cache-data and text-cache
// calls: NULL or a foreign object for the index, missing places, values of the wrong type. Each
// answers false, NULL or EINVAL and changes nothing.
#include <gtest/gtest.h>
#include <kestrum/KestrumIndex.h>

#include <cerrno>

#include "OpenIndexFixture.h"

namespace {

using indextest::OpenIndex;

struct BadInput : OpenIndex {};

TEST_F(BadInput, NoIndexOrAForeignObjectGivesTheEmptyAnswer) {
    int notAnIndex[64] = {};
    for (KIRef bad : {KIRef(nullptr), reinterpret_cast<KIRef>(notAnIndex)}) {
        TSStringRef key = TSStringCreateWithCString(nullptr, "k", kTSStringEncodingUTF8);
        errno = 0;
        KISetProperty(bad, key, key);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(KICopyProperty(bad, key), nullptr);
        EXPECT_EQ(KICopyProperties(bad), nullptr);
        EXPECT_EQ(KIGetStoreCookie(bad), nullptr);
        TSUUIDRef u = TSUUIDCreate(nullptr);
        KISetStoreCookie(bad, u);
        TSRelease(u);
        EXPECT_FALSE(KIHasPersistentStoreCookie(bad));
        int called = 0;
        EXPECT_EQ(KICalculateSize(
                      bad, [](void *c, uint64_t) { ++*static_cast<int *>(c); }, &called),
                  EINVAL);
        EXPECT_EQ(called, 0);
        EXPECT_EQ(KIGetLargestOid(bad), -1);
        errno = 0;
        KIIndexInactive(bad);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        KIRecomputeSizes(bad, 0);
        EXPECT_EQ(errno, EINVAL);
        off_t offset = 0;
        EXPECT_EQ(KISerializeCacheData(bad, 0, &offset), EINVAL);
        EXPECT_EQ(KIRestoreCacheData(bad, 0, &offset, nullptr, 0, 0), EINVAL);
        const oid_t oids[2] = {1, 2};
        int fds[2] = {7, 7};
        EXPECT_EQ(ki_textcache_fds_for_oids(bad, nullptr, 2, oids, fds), EINVAL);
        EXPECT_EQ(fds[0], -1);
        EXPECT_EQ(fds[1], -1);
        TSRelease(key);
    }
}

TEST_F(BadInput, WrongTypesAndMissingPlacesChangeNothing) {
    TSStringRef key = TSStringCreateWithCString(nullptr, "kKIKey", kTSStringEncodingUTF8);
    TSUUIDRef uuid = TSUUIDCreate(nullptr);
    TSUUIDRef before = static_cast<TSUUIDRef>(TSRetain(KIGetStoreCookie(index)));

    struct Case {
        const char *what;
        TSTypeRef key, value;
    };
    const Case cases[] = {
        {"no key", nullptr, key},
        {"a key that is no string", uuid, key},
        {"a value no property list holds", key, uuid},
    };
    for (const Case &c : cases) {
        errno = 0;
        KISetProperty(index, (TSStringRef)c.key, c.value);
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(KICopyProperty(index, (TSStringRef)c.key), nullptr) << c.what;
    }
    EXPECT_EQ(KICopyProperty(index, (TSStringRef)(TSTypeRef)uuid), nullptr);

    errno = 0;
    KISetStoreCookie(index, (TSUUIDRef)(TSTypeRef)key);  // a string where a UUID belongs
    EXPECT_EQ(errno, EINVAL);
    KISetStoreCookie(index, nullptr);
    EXPECT_TRUE(TSEqual(KIGetStoreCookie(index), before));

    EXPECT_EQ(KICalculateSize(index, nullptr, nullptr), EINVAL);
    EXPECT_EQ(KISerializeCacheData(index, 3, nullptr), EINVAL);
    off_t offset = 0;
    EXPECT_EQ(KISerializeCacheData(index, -1, &offset), EINVAL);
    EXPECT_EQ(KIRestoreCacheData(index, -1, &offset, nullptr, 0, 0), EINVAL);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(ki_textcache_fds_for_oids(index, nullptr, 1, nullptr, nullptr), EINVAL);
    int fd = 7;
    EXPECT_EQ(ki_textcache_fds_for_oids(index, nullptr, 1, nullptr, &fd), EINVAL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ki_textcache_fds_for_oids(index, nullptr, 0, nullptr, nullptr), EINVAL);

    TSRelease(before);
    TSRelease(uuid);
    TSRelease(key);
}

}  // namespace
