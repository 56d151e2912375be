// Capability queries read the index's flag bits; an unknown capability is an error; fast scoping
// needs a store and a reverse store or flag bit 3.
#include "core/index/KICapabilities.h"

#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>

#include <cerrno>

#include "core/index/BulkTestUtil.h"

namespace {

using namespace bulktest;

TEST(Capabilities, EachQueryReadsItsFlagBit) {
    BulkIndex b;
    const struct {
        uint32_t capability, flag;
    } cases[] = {{kKICapCatSearch, kKIFlagCatSearch},
                 {kKICapBootVolume, kKIFlagBootVolume},
                 {kKICapFileSystemWalk, kKIFlagFSOnly},
                 {kKICapCreationDate, kKIFlagCreationDate}};
    for (const auto &c : cases) {
        for (bool on : {false, true}) {
            b.index->set_flag(c.flag, on);
            bool answer = !on;
            ASSERT_EQ(ki_index_capability(b.index, c.capability, &answer), 0) << c.capability;
            EXPECT_EQ(answer, on) << c.capability;
        }
    }
    bool untouched = true;
    EXPECT_EQ(ki_index_capability(b.index, 7, &untouched), EINVAL);
    EXPECT_EQ(ki_index_capability(b.index, 999, &untouched), EINVAL);
    EXPECT_TRUE(untouched);
    // Without an index only the creation date is claimed.
    bool none = false;
    ASSERT_EQ(ki_index_capability(nullptr, kKICapCreationDate, &none), 0);
    EXPECT_TRUE(none);
    ASSERT_EQ(ki_index_capability(nullptr, kKICapCatSearch, &none), 0);
    EXPECT_FALSE(none);
}

TEST(Capabilities, FastScopingNeedsAStoreAndAPathSource) {
    BulkIndex b;
    ReverseDirStore *const dirStore = b.index->dirStore;
    datastore_info *const store = b.index->store;
    int marker = 0;  // stands for a reverse store: only its presence is read
    auto *someDirStore = reinterpret_cast<ReverseDirStore *>(&marker);
    const struct {
        bool store, dirStore, flag3, answer;
    } cases[] = {{true, true, false, true},
                 {true, false, true, true},
                 {true, false, false, false},
                 {false, true, true, false}};
    for (const auto &c : cases) {
        b.index->store = c.store ? store : nullptr;
        b.index->dirStore = c.dirStore ? someDirStore : nullptr;
        b.index->set_flag(kKIFlagOption1, c.flag3);
        EXPECT_EQ(bool(KISupportsFastScoping(b.index)), c.answer)
            << c.store << c.dirStore << c.flag3;
    }
    b.index->store = store;
    b.index->dirStore = dirStore;
    b.index->set_flag(kKIFlagOption1, false);
    EXPECT_FALSE(KISupportsFastScoping(nullptr));
}

}  // namespace
