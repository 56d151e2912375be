// Text-content cache: paths, writes through the temporary, links planted at the temporary, a
// writer killed at random points, and the descriptors handed to callers.
#include "core/index/KITextCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "core/index/KestrumIndex.h"
#include "support/CrashHarness.h"
#include "support/ScratchDir.h"

namespace {

// An index object over a scratch directory, with just what the cache reads: the directory, the
// content-index format, a reverse store (never dereferenced here) and the flag bits.
struct CacheIndex {
    kitest::ScratchDir dir{"kicache"};
    KIRef index = ki_alloc_index(KIFileOps{}, nullptr, nullptr);
    // Only the address of this buffer is used: a non-null dirStore is one of the conditions for
    // caching, as the "no reverse store" case below shows. The eight-byte alignment keeps the cast
    // pointer suitably aligned.
    alignas(8) char fakeDirStore[8] = {};

    CacheIndex() {
        // The index gets its own duplicate, so the close in the destructor leaves the descriptor
        // of dir open for the scratch directory itself.
        index->dirFd = dup(dir.fd());
        index->metaInfo.version = 95;
        index->dirStore = reinterpret_cast<ReverseDirStore *>(fakeDirStore);
        // Both flags are needed: clearing either one alone stops the writes, which the bit 9 and
        // bit 10 cases below check.
        index->set_flag(kKIFlagSameDevice);
        index->set_flag(kKIFlagIndexCap8000);
    }
    ~CacheIndex() {
        close(index->dirFd);
        // The pointer must be cleared first, or ki_free_index would be handed a char buffer in
        // place of a reverse store.
        index->dirStore = nullptr;
        ki_free_index(index);
    }
    // Text passes as a C string, so it ends at its first NUL. Empty text still makes a string
    // object; the null string is a separate case that a test passes directly.
    void write(int64_t oid, const std::string &text) const {
        TSStringRef s = TSStringCreateWithCString(nullptr, text.c_str(), kTSStringEncodingUTF8);
        ki_update_text_content_cache_for_oid(index, oid, s);
        TSRelease(s);
    }
    // The result is relative to the index directory, so it serves both the ScratchDir helpers and
    // the *at calls on dir.fd(). With "tmp" it names the temporary beside the final file.
    std::string rel(int64_t oid, const char *ext = "txt") const {
        char buf[kKICachePathMax];
        EXPECT_TRUE(ki_cache_relative_path(oid, ext, buf));
        return buf;
    }
};

struct PathCase {
    int64_t oid;
    const char *expected;
};
// The three high 16-bit groups become hex directories; the file name is the whole id as signed
// decimal. For 0x0001000200030004 that is 0001/0002/0003 and 281483566841860, so the low group
// 0004 shows only in the name. In the third row the top bit is set, which makes the decimal
// negative while the directories stay plain hex.
const PathCase kPaths[] = {
    {int64_t(0x0001000200030004), "Cache/0001/0002/0003/281483566841860.txt"},
    {5, "Cache/0000/0000/0000/5.txt"},
    {int64_t(0xfedc000000010000ULL), "Cache/fedc/0000/0001/-82190693199446016.txt"},
    {-1, "Cache/ffff/ffff/ffff/-1.txt"},
};

TEST(TextCache, PathsTakeTheThreeHighGroupsAndTheSignedId) {
    for (const PathCase &c : kPaths) {
        char buf[kKICachePathMax];
        ASSERT_TRUE(ki_cache_relative_path(c.oid, "txt", buf));
        EXPECT_STREQ(buf, c.expected) << c.oid;
    }
    CacheIndex ci;
    char abs[kKICachePathMax];
    ASSERT_NE(ki_text_cache_path_for_oid(ci.index, 5, abs), nullptr);
    // The cache returns a path with links resolved, so the expected one is resolved too. Comparing
    // with dir.path() directly would fail wherever the scratch directory is reached through a
    // link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(ci.dir.path().c_str(), real), nullptr);
    EXPECT_EQ(std::string(abs), std::string(real) + "/Cache/0000/0000/0000/5.txt");
}

TEST(TextCache, WriteCreatesTheLevelsAndKeepsTheOldFileForEmptyText) {
    CacheIndex ci;
    const int64_t oid = int64_t(0x0001000200030004);
    ci.write(oid, "caf\xc3\xa9 au lait");
    EXPECT_EQ(ci.dir.read_text(ci.rel(oid)), "caf\xc3\xa9 au lait");
    EXPECT_FALSE(ci.dir.exists(ci.rel(oid, "tmp")));
    struct stat st;
    ASSERT_EQ(fstatat(ci.dir.fd(), "Cache/0001/0002/0003", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(fstatat(ci.dir.fd(), ci.rel(oid).c_str(), &st, 0), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ci.write(oid, "");
    ki_update_text_content_cache_for_oid(ci.index, oid, nullptr);
    EXPECT_EQ(ci.dir.read_text(ci.rel(oid)), "caf\xc3\xa9 au lait") << "no text keeps the file";

    // A deleted "Cache" folder is made again.
    ASSERT_EQ(system(("rm -rf '" + ci.dir.path("Cache") + "'").c_str()), 0);
    ci.write(oid, "again");
    EXPECT_EQ(ci.dir.read_text(ci.rel(oid)), "again");

    EXPECT_EQ(ki_remove_text_content_cache_for_oid(ci.index, oid), 0);
    EXPECT_FALSE(ci.dir.exists(ci.rel(oid)));
    // The second removal finds no file. errno is read right after it, before another library call
    // can change it.
    EXPECT_EQ(ki_remove_text_content_cache_for_oid(ci.index, oid), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ki_remove_icon_cache_for_oid(ci.index, oid), -1);
}

TEST(TextCache, LargeTextNotStoredAsUTF8IsConvertedWhole) {
    CacheIndex ci;
    // UTF-16 content the string cannot hand out as UTF-8 directly, above the stack buffer.
    std::u16string wide(70000, u'\u00e9');
    TSStringRef s = TSStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar *>(wide.data()), TSIndex(wide.size()));
    ki_update_text_content_cache_for_oid(ci.index, 9, s);
    TSRelease(s);
    // Each U+00E9 takes two bytes in UTF-8, so 70000 characters must give 140000 bytes. A
    // conversion sized by the character count would lose half the text.
    std::string expected;
    for (size_t i = 0; i < wide.size(); i++) expected += "\xc3\xa9";
    EXPECT_EQ(ci.dir.read_text(ci.rel(9)), expected);
}

TEST(TextCache, IndexesWithoutTheCacheWriteNothingAndRemoveWithMinusOne) {
    struct Case {
        const char *what;
        void (*change)(KIRef);
    };
    const Case cases[] = {
        {"legacy format", [](KIRef i) { i->metaInfo.version = kCIVersionLegacy; }},
        {"no reverse store", [](KIRef i) { i->dirStore = nullptr; }},
        {"option 0x1", [](KIRef i) { i->set_flag(kKIFlagOption1); }},
        {"bit 9 clear", [](KIRef i) { i->set_flag(kKIFlagSameDevice, false); }},
        {"bit 10 clear", [](KIRef i) { i->set_flag(kKIFlagIndexCap8000, false); }},
    };
    // Each case gets a fresh index that would otherwise cache and spoils one condition, so a
    // missing file can be put down to that condition alone.
    for (const Case &c : cases) {
        CacheIndex ci;
        c.change(ci.index);
        ci.write(7, "text");
        // The check is on the top folder, not the file: a refused write must not even make the
        // directory levels.
        EXPECT_FALSE(ci.dir.exists("Cache")) << c.what;
        EXPECT_EQ(ki_remove_text_content_cache_for_oid(ci.index, 7), -1) << c.what;
    }
}

TEST(TextCache, ALinkPlantedAtTheTemporaryLeavesItsTargetAlone) {
    CacheIndex ci;
    ci.write(11, "old");  // makes the levels
    kitest::ScratchDir outside{"kitarget"};
    ASSERT_TRUE(outside.write("victim", "precious"));
    // The link sits where the next write makes its temporary. A writer that opened the name and
    // followed it would put "new" into victim; here victim must keep its text and "new" must still
    // reach the ".txt".
    ASSERT_EQ(symlinkat(outside.path("victim").c_str(), ci.dir.fd(), ci.rel(11, "tmp").c_str()), 0);
    ci.write(11, "new");
    EXPECT_EQ(outside.read_text("victim"), "precious");
    EXPECT_EQ(ci.dir.read_text(ci.rel(11)), "new");
    struct stat st;
    ASSERT_EQ(lstat(outside.path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "mode of the target unchanged";

    // A link planted at the ".txt" is replaced by the rename, not written through.
    ASSERT_EQ(unlinkat(ci.dir.fd(), ci.rel(11).c_str(), 0), 0);
    ASSERT_EQ(symlinkat(outside.path("victim").c_str(), ci.dir.fd(), ci.rel(11).c_str()), 0);
    ci.write(11, "newer");
    EXPECT_EQ(outside.read_text("victim"), "precious");
    EXPECT_EQ(ci.dir.read_text(ci.rel(11)), "newer");
}

// The writer: texts of several chunks each, so a stop can fall inside one file's writes.
std::string text_for(int64_t oid, char generation) {
    // Lengths run from 151000 bytes for item 1 to 156000 for item 6, all in one letter. A
    // truncated file, a mix of generations or another item's text therefore equals neither
    // expected string.
    return std::string(150000 + size_t(oid) * 1000, generation);
}
constexpr int kCrashItems = 6;

void write_generation(const CacheIndex &ci, char generation) {
    for (int64_t oid = 1; oid <= kCrashItems; oid++) ci.write(oid, text_for(oid, generation));
}

TEST(TextCacheCrash, AWriterKilledAnywhereLeavesEveryTextOldOrNew) {
    // Each step the cache reports counts as one harness write. The hook is set before any child
    // starts, so the counting run and the killed runs number their steps alike.
    ki::testing::gTextCacheStep = [](const char *) { kitest::count_write(); };
    CacheIndex base;
    write_generation(base, 'o');
    // The count comes from a copy of the same old texts that each killed run starts from, so a
    // step number from 1 to total means the same place in both.
    const long total = kitest::count_writes(kitest::kHarnessWrites, [&] {
        CacheIndex probe;
        base.dir.copy_to(probe.dir);
        write_generation(probe, 'n');
    });
    ASSERT_GT(total, kCrashItems * 4);
    std::vector<long> stops = kitest::spread_writes(total);
    // The fixed seed gives the same extra stops on each run of the test. The remainder plus one
    // stays within 1 to total, and a repeated stop does no harm because each has its own
    // directory.
    std::mt19937 random(40);
    for (int i = 0; i < 12; i++) stops.push_back(1 + long(random() % uint32_t(total)));
    for (long n : stops) {
        CacheIndex run;
        base.dir.copy_to(run.dir);
        const kitest::ChildEnd end =
            kitest::run_child(kitest::Stop::after_write(kitest::kHarnessWrites, n),
                              [&] { write_generation(run, 'n'); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        int renewed = 0;
        for (int64_t oid = 1; oid <= kCrashItems; oid++) {
            const std::string got = run.dir.read_text(run.rel(oid));
            const bool old = got == text_for(oid, 'o'), fresh = got == text_for(oid, 'n');
            EXPECT_TRUE(old || fresh)
                << "stop " << n << " item " << oid << " holds " << got.size() << " bytes";
            renewed += fresh;
        }
        // A later write of the same item replaces any temporary the stop left.
        write_generation(run, 'n');
        for (int64_t oid = 1; oid <= kCrashItems; oid++) {
            EXPECT_EQ(run.dir.read_text(run.rel(oid)), text_for(oid, 'n'));
            EXPECT_FALSE(run.dir.exists(run.rel(oid, "tmp")));
        }
        (void)renewed;
    }
    // The hook is global, so it is cleared to keep later tests from counting steps.
    ki::testing::gTextCacheStep = nullptr;
}

TEST(TextCache, DescriptorsOpenReadOnlyWithoutFollowingLinks) {
    CacheIndex ci;
    ci.write(21, "twenty-one");
    ci.write(22, "x");
    kitest::ScratchDir outside{"kitarget"};
    ASSERT_TRUE(outside.write("secret", "secret"));
    ASSERT_EQ(unlinkat(ci.dir.fd(), ci.rel(22).c_str(), 0), 0);
    ASSERT_EQ(symlinkat(outside.path("secret").c_str(), ci.dir.fd(), ci.rel(22).c_str()), 0);
    ci.write(25, "refused");
    // Items are allowed when their id is below 24.
    ki::testing::gTextCacheAccess = [](size_t count, const oid_t *oids, char *verdicts) {
        // Verdict 0 allows and 1 refuses: 21, 22 and 23 pass this check, so the -1 for 22 and 23
        // has to come from opening the file.
        for (size_t i = 0; i < count; i++) verdicts[i] = oids[i] < 24 ? 0 : 1;
        return 0;
    };
    const oid_t oids[] = {21, 22, 23, 25};
    // The value -2 is neither a descriptor nor the -1 of a refusal, so a slot the call left
    // unfilled would show.
    int fds[4] = {-2, -2, -2, -2};
    ASSERT_EQ(ki_textcache_fds_for_oids_impl(ci.index, nullptr, 4, oids, fds), 0);
    // Clearing the hook puts the real access check back, which the single-item call below relies
    // on.
    ki::testing::gTextCacheAccess = nullptr;
    ASSERT_GE(fds[0], 0);
    char buf[32] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "twenty-one");
    EXPECT_EQ(write(fds[0], "x", 1), -1) << "read-only";
    close(fds[0]);
    EXPECT_EQ(fds[1], -1) << "a link is not followed";
    EXPECT_EQ(fds[2], -1) << "no cache file";
    EXPECT_EQ(fds[3], -1) << "a refused item, though its file exists";

    // The real check refuses everything to a caller without a user context.
    int one = -2;
    const oid_t first = 21;
    ASSERT_EQ(ki_textcache_fds_for_oids_impl(ci.index, nullptr, 1, &first, &one), 0);
    EXPECT_EQ(one, -1);

    // An index without the cache hands out nothing, though the file is there.
    ki::testing::gTextCacheAccess = [](size_t count, const oid_t *, char *verdicts) {
        // Everything is allowed here, so the -1 that follows can only come from the option flag.
        memset(verdicts, 0, count);
        return 0;
    };
    ci.index->set_flag(kKIFlagOption1);
    one = -2;
    ASSERT_EQ(ki_textcache_fds_for_oids_impl(ci.index, nullptr, 1, &first, &one), 0);
    EXPECT_EQ(one, -1);
    ki::testing::gTextCacheAccess = nullptr;
}

}  // namespace
