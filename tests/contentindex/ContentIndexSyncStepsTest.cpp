// The files a sync writes and copies are taken side by side: a step that fails, or faults on its
// helper, fails the whole step with the error of the first failing step in step order, and the
// head that would name the files is not written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"

namespace {

using namespace citest;

struct Injected {
    const char *stage;
    int count, step, error;
    int delayMs = 0;
};

std::mutex gLock;
std::vector<Injected> gInjected;

int inject(ContentIndexPtr, const char *stage, int count, int step) {
    Injected hit{};
    {
        std::lock_guard<std::mutex> l(gLock);
        for (const Injected &i : gInjected)
            if (strcmp(i.stage, stage) == 0 && i.count == count && i.step == step) hit = i;
    }
    if (!hit.stage) return 0;
    if (hit.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(hit.delayMs));
    return hit.error;
}

struct HookScope {
    explicit HookScope(std::vector<Injected> cases) {
        gInjected = std::move(cases);
        ki::testing::gSyncStepHook = inject;
    }
    ~HookScope() {
        ki::testing::gSyncStepHook = nullptr;
        gInjected.clear();
    }
};

// A synced segment with unsynced documents: the next sync has every file to write.
void prepare_segment(Segment &s) {
    ASSERT_NE(s.create(), nullptr);
    add_texts(s.ci, {"amber lantern", "copper meadow"});
    ASSERT_EQ(full_sync(s.ci), 0);
    add_texts(s.ci, {"willow quarry harbor", "ember falcon"});
}

TEST(ContentIndexSyncSteps, AFailedStepFailsThePerformAndTheHeadStaysAsItWas) {
    const struct Case {
        const char *what;
        std::vector<Injected> injected;
        int expected;
    } cases[] = {
        {"groups, on the caller", {{"perform", 5, 0, EIO}}, EIO},
        {"postings, on a helper", {{"perform", 5, 1, EIO}}, EIO},
        {"positions", {{"perform", 5, 2, ENOSPC}}, ENOSPC},
        {"the trie", {{"perform", 5, 3, EIO}}, EIO},
        {"the document ids, the updates file and the directory store, last",
         {{"perform", 5, 4, EROFS}},
         EROFS},
        // The earlier step's error comes back also when the later one fails first.
        {"two steps", {{"perform", 5, 1, EIO, 30}, {"perform", 5, 3, ENOSPC}}, EIO},
    };
    kitest::QuietLog quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Segment s;
        prepare_segment(s);
        const std::string head = s.dir.read_text("3.indexHead");
        ASSERT_FALSE(head.empty());
        {
            HookScope hook(c.injected);
            EXPECT_EQ(prepare_and_perform(s.ci, 0), c.expected);
        }
        EXPECT_EQ(s.dir.read_text("3.indexHead"), head);
    }
}

TEST(ContentIndexSyncSteps, AFaultOnAHelperIsCaughtThereAndInvalidatesTheIndex) {
    kitest::QuietLog quiet;
    Segment s;
    prepare_segment(s);
    const std::string head = s.dir.read_text("3.indexHead");
    ASSERT_EQ(ftruncate(fd_of(s.ci->idsFile), 0), 0);
    static ContentIndexPtr target;
    target = s.ci;
    // The trie's step reads the truncated document-id table.
    ki::testing::gSyncStepHook = [](ContentIndexPtr index, const char *stage, int count,
                                    int step) -> int {
        if (strcmp(stage, "perform") == 0 && count == 5 && step == 3) {
            EXPECT_EQ(index, target);
            const volatile uint64_t *oids = index->oids;
            return int(oids[1] & 1) + 1;
        }
        return 0;
    };
    const int r = prepare_and_perform(s.ci, 0);
    ki::testing::gSyncStepHook = nullptr;
    EXPECT_EQ(r, kCIIndexFault);
    EXPECT_EQ(s.ci->valid, 0);
    EXPECT_EQ(s.ci->faultRegion.load(), 0);
    EXPECT_EQ(s.dir.read_text("3.indexHead"), head);
}

TEST(ContentIndexSyncSteps, AFailedShadowCopyLeavesTheShadowHeadUnreadable) {
    kitest::QuietLog quiet;
    // The two term-id tables, the trie, and the directory store with the groups.
    for (int step : {0, 1, 2, 3}) {
        SCOPED_TRACE(step);
        Segment s;
        prepare_segment(s);
        uint8_t page[kCIHeadSize];
        ASSERT_EQ(sync_to_commit(s.ci, 0, page), 0);
        {
            HookScope hook({{"shadow", 4, step, EIO}});
            EXPECT_EQ(indexShadowFiles(s.ci, page, nullptr), EIO);
        }
        EXPECT_EQ(s.ci->valid, 0);
        const std::string shadow = s.dir.read_text("3.shadowIndexHead");
        ASSERT_GE(shadow.size(), 4u);
        uint32_t version = 0;
        memcpy(&version, shadow.data(), 4);
        EXPECT_EQ(version, 1u) << "no reader takes the shadows";
        EXPECT_FALSE(recoverIndex(s.dir.fd(), kPrefix, false, nullptr, 95));
    }
}

}  // namespace
