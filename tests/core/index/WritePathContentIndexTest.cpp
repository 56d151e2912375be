// The write path end to end over an index created with the content-index interface's table: an
// item set with text through KISetAttributes lands in the index's own live content index, its
// document found there by the item's object id and back, its words posted for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexTestUtil.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"

namespace {

using namespace updatetest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// The documents an update set records for a term given in its stored bytes.
std::set<uint64_t> set_docs(TermUpdateSetRef set, const std::string &term) {
    struct Ctx {
        const std::string *want;
        TermTrieData *found;
    } ctx{&term, nullptr};
    TermTrieWalk(
        &set->block->trie, false,
        [](void *c, TermTrieEntry *e) {
            auto *x = static_cast<Ctx *>(c);
            if (e->data.termLen == x->want->size() &&
                std::memcmp(TermTrieDataTerm(&e->data), x->want->data(), x->want->size()) == 0)
                x->found = &e->data;
        },
        &ctx);
    std::set<uint64_t> docs;
    if (ctx.found)
        PostingBaseForEach(&set->postings, *TermUpdateOf(ctx.found),
                           [&](const TermUpdate &p) { docs.insert(termUpdateDocId(p)); });
    return docs;
}

struct WritePath : indextest::OpenIndex {
    void SetUp() override {
        ki_set_content_index_ops(&ki_content_index_interface_ops());
        indextest::OpenIndex::SetUp();
        // The merges resume this scheduler once their scan count is set; until then, tests do.
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    void TearDown() override {
        indextest::OpenIndex::TearDown();
        ki_set_content_index_ops(nullptr);
    }
    uint64_t stored_doc(uint64_t oid) {
        db_obj *o = nullptr;
        if (db_get_obj(index->store, oid, &o) != 0 || !o) return 0;
        const uint64_t doc = o->docId;
        std::free(o);
        return doc;
    }
};

TEST_F(WritePath, AnItemSetWithTextIsFoundThroughTheLiveContentIndexAfterAFlush) {
    const ki_content_index_ops &ops = ki_ci_ops();
    ASSERT_EQ(ops.list_count(index->liveSet), 1u) << "a created index has its live index";
    ContentIndex *live = ops.live_index(index->liveSet);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(ops.ci_writable(live));

    constexpr uint64_t kItem = 0x4242;
    ASSERT_EQ(directoryStoreSetParent(index->dirStore, kItem, 2), 0);
    const std::string text = "quarterly harbour figures";
    Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                        {"kQVItemTitle", str("report")},
                        {"kQVItemTextContent", str(text.c_str())}});
    ASSERT_TRUE(KISetAttributes(index, kItem, attrs.as<TSDictionaryRef>(), nullptr));
    drain_updates();

    const uint64_t doc = stored_doc(kItem);
    ASSERT_NE(doc, 0u) << "the stored object records its document";
    ASSERT_EQ(ops.index_for_docid(index->syncSet, index->liveSet, doc), live);
    ASSERT_EQ(ops.ci_flush(live, false, nullptr, nullptr), 0);

    ContentIndexRef ref = reinterpret_cast<ContentIndexRef>(live);
    EXPECT_EQ(ContentIndexDocIdForOID(ref, kItem), doc);
    EXPECT_EQ(ContentIndexGetOIDForDocId(ref, doc), kItem);
    EXPECT_EQ(ops.doc_id_for_oid(index->syncSet, index->liveSet, kItem), doc);

    // The item's words are inverted as the content index inverts the same text. The write path's
    // flush of a set this small writes its positions only: until the sync's flush the postings
    // stay in the live update set, then they are in the postings files.
    ContentIndexPtr ci = ci_current(ref);
    const uint32_t local = uint32_t(doc - ci->base);
    const std::set<std::string> terms = citest::terms_of(text, index_updateSetFlags(ci));
    ASSERT_FALSE(terms.empty());
    for (const std::string &t : terms) {
        EXPECT_EQ(set_docs(ci->_deltaSet, t).count(local), 1u) << "in the update set: " << t;
        EXPECT_TRUE(citest::postings_of(ci, t).empty()) << "not in the files yet: " << t;
    }
    ASSERT_EQ(citest::full_flush(ci), 0);
    for (const std::string &t : terms)
        EXPECT_EQ(citest::postings_of(ci, t), std::set<uint32_t>{local}) << "in the files: " << t;
}

}  // namespace
