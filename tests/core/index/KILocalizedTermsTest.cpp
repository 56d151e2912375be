// The uniqued localized terms of an open index: made empty for a fresh index and fed by the store,
// restored from "tmp.kestrum.loc" only under the store property's UUID, rebuilt from the store
// otherwise, whatever the file holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "contentindex/ContentIndex.h"
#include "core/index/KICISelect.h"
#include "core/index/KILocalizedTerms.h"
#include "core/index/KIPreIterate.h"
#include "core/index/KIProperties.h"
#include "core/index/KIStoreMetadata.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "postings/TermUpdateSet.h"
#include "query/QueryTree.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using kitest::Bytes;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

const Bytes kFileUUID = {0x4c, 0x6f, 0x63, 0x61, 0x6c, 0x69, 0x7a, 0x65,
                         0x64, 0x54, 0x65, 0x72, 0x6d, 0x73, 0x21, 0x01};

// Every term of a set, as stored.
std::set<std::string> terms_of(TermUpdateSetRef set) {
    std::vector<TermTrieData *> items(TermUpdateSetTermCount(set));
    _TermUpdateSetGetItems(set, items.data());
    std::set<std::string> out;
    for (TermTrieData *d : items)
        out.insert(std::string(reinterpret_cast<const char *>(TermTrieDataTerm(d)), d->termLen));
    return out;
}

// One document of text (field 0) inverted into a fresh set; the caller releases it.
TermUpdateSetRef set_of(const char *text) {
    TermUpdateSetRef set = TermUpdateSetCreate(nullptr, nullptr, 0, 1, kTermUpdateSetPrefixTerms);
    CITokenizer *tokenizer = CIRetainIndexingTokenizer(false);
    const Value value = str(text);
    EXPECT_EQ(TermUpdateSetAddDocumentInfo(set, tokenizer, 1, 0, value.ref, nullptr, nullptr, 0, 5),
              0);
    CIReleaseIndexingTokenizer(tokenizer, false);
    return set;
}

// A word as the index stores it: the whole-word term of field 0 (prefix terms end in 01).
std::string stored_word(const char *word) {
    TermUpdateSetRef set = set_of(word);
    std::string out;
    for (const std::string &t : terms_of(set))
        if (t.find('\x01') == std::string::npos && t.size() > out.size()) out = t;
    TermUpdateSetRelease(set);
    EXPECT_FALSE(out.empty()) << word;
    return out;
}

// Whether some term of the set holds word (terms of a field carry its prefix).
bool holds(TermUpdateSetRef set, const char *word) {
    if (!set) return false;
    const std::string w = stored_word(word);
    for (const std::string &t : terms_of(set))
        if (t.find(w) != std::string::npos) return true;
    return false;
}

// The bytes of a "tmp.kestrum.loc" with tag, UUID and a set holding one document of text.
Bytes loc_file(uint32_t tag, const Bytes &uuid, const char *text) {
    TermUpdateSetRef set = set_of(text);
    kitest::ScratchDir tmp{"loc-file"};
    fd_ptr *file = fd_create(tmp.fd(), "loc", O_RDWR | O_CREAT | O_TRUNC);
    store_stream_t stream;
    EXPECT_TRUE(store_stream_init(&stream, file, true));
    store_stream_write_vint32(&stream, tag);
    store_stream_write_bytes(&stream, uuid.data(), uuid.size());
    TermUpdateSetStore(set, nullptr, &stream, 95);
    EXPECT_EQ(store_stream_flush(&stream, false), 0);
    fd_close(file, stream.fd);
    store_stream_destroy(&stream);
    fd_release(file);
    TermUpdateSetRelease(set);
    return tmp.read("loc");
}

struct LocalizedTerms : indextest::OpenIndex {
    void SetUp() override {
        indextest::OpenIndex::SetUp();
        // The UUID of values added after the open is stored from the update queue.
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    void reopen(const std::function<void()> &between_runs = {}) {
        indextest::OpenIndex::reopen(between_runs);
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    }
    // Stores an item named text, then lets the update queue store the property it may have set.
    void add_name(uint64_t oid, const char *text) {
        store_localized_name(index->store, oid, text);
        drain_updates();
    }
    Bytes property() {
        TSTypeRef v = ki_copy_property(index, TSSTR("database.localizedtermsuuid"));
        Bytes out;
        if (v && TSGetTypeID(v) == TSDataGetTypeID()) {
            const auto d = static_cast<TSDataRef>(v);
            out.assign(TSDataGetBytePtr(d), TSDataGetBytePtr(d) + TSDataGetLength(d));
        }
        if (v) TSRelease(v);
        return out;
    }
    void set_property(const Bytes &uuid) {
        const Value d(TSDataCreate(nullptr, uuid.data(), TSIndex(uuid.size())));
        ki_set_property(index, TSSTR("database.localizedtermsuuid"), d.ref, true, false);
    }
    // Stores the properties and commits the store, as a sync does before the file is written.
    void commit() {
        ASSERT_EQ(ki_store_propery_cache(index), 0);
        ASSERT_EQ(db_sync_datastore(index->store, false), 0);
    }
    Bytes index_uuid() const {
        return Bytes(index->localizedTermsUUID,
                     index->localizedTermsUUID + sizeof index->localizedTermsUUID);
    }
    void write_loc(const Bytes &bytes) {
        ASSERT_TRUE(dir.write("tmp.kestrum.loc", std::span<const uint8_t>(bytes)));
    }
    // The open's step again, over what the files and the property hold now.
    void init_again() {
        ki_free_localized_terms(index);
        _ki_init_localized_terms(index);
    }
};

TEST_F(LocalizedTerms, AFreshIndexStartsEmptyAndItsFirstValueNamesTheTerms) {
    ASSERT_NE(index->localizedTerms, nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(index->localizedTerms), 0u);
    EXPECT_FALSE(index->localizedTermsUUIDValid);
    EXPECT_FALSE(index->localizedTermsChanged.load());
    EXPECT_TRUE(property().empty());

    add_name(1300, "Quarterly report");
    EXPECT_TRUE(holds(index->localizedTerms, "Quarterly"));
    EXPECT_TRUE(holds(index->localizedTerms, "report"));
    EXPECT_TRUE(index->localizedTermsUUIDValid);
    EXPECT_TRUE(index->localizedTermsChanged.load());
    const Bytes first = property();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first, index_uuid()) << "the property names the terms";

    // One UUID per open: a second value joins the same terms.
    add_name(1301, "Harbour figures");
    EXPECT_TRUE(holds(index->localizedTerms, "Harbour"));
    EXPECT_EQ(property(), first);
    // A value uniqued before does not come again.
    const uint32_t count = TermUpdateSetTermCount(index->localizedTerms);
    add_name(1302, "Quarterly report");
    EXPECT_EQ(TermUpdateSetTermCount(index->localizedTerms), count);
}

TEST_F(LocalizedTerms, TheFileIsRestoredOnlyUnderThePropertysUUID) {
    add_name(1300, "Quarterly report");  // the store's value; the file holds another
    struct Case {
        const char *what;
        bool file;
        uint32_t tag;
        Bytes uuid;
        bool property;
        bool restored;
    };
    Bytes other = kFileUUID;
    other[15] ^= 0xFF;
    const Case cases[] = {
        {"the property's UUID", true, 10, kFileUUID, true, true},
        {"another UUID", true, 10, other, true, false},
        {"another tag", true, 9, kFileUUID, true, false},
        {"no file", false, 10, kFileUUID, true, false},
        {"no property", true, 10, kFileUUID, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.property) {
            set_property(kFileUUID);
        } else {
            ki_set_property(index, TSSTR("database.localizedtermsuuid"), nullptr, true, false);
        }
        commit();
        // The close syncs and writes its own file: the case's file goes in while it is closed.
        reopen([&] {
            if (c.file) {
                write_loc(loc_file(c.tag, c.uuid, "lighthouse beacon"));
            } else {
                unlinkat(dir.fd(), "tmp.kestrum.loc", 0);
            }
        });
        TermUpdateSetRef set = index->localizedTerms;
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(holds(set, "lighthouse"), c.restored);
        EXPECT_EQ(holds(set, "Quarterly"), !c.restored) << "rebuilt from the store";
        if (c.restored) {
            EXPECT_TRUE(_TermUpdateSetFlags(set) & kTermUpdateSetRestored);
            EXPECT_EQ(property(), kFileUUID);
            EXPECT_FALSE(index->localizedTermsChanged.load());
        } else {
            // The rebuild is new terms: a new UUID, in the property, for the sync to write.
            EXPECT_TRUE(index->localizedTermsUUIDValid);
            EXPECT_NE(property(), kFileUUID);
            EXPECT_EQ(property(), index_uuid());
            EXPECT_TRUE(index->localizedTermsChanged.load());
        }
    }

    // Restored terms take new values under a new UUID: the file on disk no longer names them.
    set_property(kFileUUID);
    commit();
    reopen([&] { write_loc(loc_file(10, kFileUUID, "lighthouse beacon")); });
    ASSERT_TRUE(holds(index->localizedTerms, "lighthouse"));
    EXPECT_FALSE(index->localizedTermsUUIDValid);
    add_name(1301, "Harbour figures");
    EXPECT_TRUE(holds(index->localizedTerms, "Harbour"));
    EXPECT_TRUE(index->localizedTermsUUIDValid);
    EXPECT_NE(property(), kFileUUID);
    EXPECT_TRUE(index->localizedTermsChanged.load());
}

// Cut at every length and with bytes changed at random, the file is either restored as a whole or
// ignored for the store's terms; never a crash, never a partial set taken for the file.
TEST_F(LocalizedTerms, ADamagedFileIsRebuiltFromTheStore) {
    add_name(1300, "Quarterly report");
    const Bytes whole = loc_file(10, kFileUUID, "lighthouse beacon keeper");
    kitest::QuietLog quiet;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        write_loc(Bytes(whole.begin(), whole.begin() + long(cut)));
        set_property(kFileUUID);
        init_again();
        ASSERT_NE(index->localizedTerms, nullptr);
        EXPECT_TRUE(holds(index->localizedTerms, "Quarterly"));
        EXPECT_FALSE(holds(index->localizedTerms, "lighthouse"));
    }
    std::mt19937 rng(4036);
    for (int round = 0; round < 300; ++round) {
        Bytes b = whole;
        const int flips = 1 + int(rng() % 4);
        size_t first = b.size();
        for (int i = 0; i < flips; ++i) {
            const size_t at = 17 + rng() % (b.size() - 17);  // past the tag and the UUID
            b[at] = uint8_t(rng());
            first = std::min(first, at);
        }
        SCOPED_TRACE(first);
        write_loc(b);
        set_property(kFileUUID);
        init_again();
        ASSERT_NE(index->localizedTerms, nullptr);
        const bool restored = !index->localizedTermsUUIDValid;
        EXPECT_EQ(holds(index->localizedTerms, "Quarterly"), !restored);
    }
    // The file as written is still taken.
    write_loc(whole);
    set_property(kFileUUID);
    init_again();
    EXPECT_TRUE(holds(index->localizedTerms, "keeper"));
}

TEST_F(LocalizedTerms, BelowVersion84TheSetIsKeptEmptyAndTheStoreIsNotAsked) {
    add_name(1300, "Quarterly report");
    set_property(kFileUUID);
    write_loc(loc_file(10, kFileUUID, "lighthouse beacon"));
    db_add_unique_localized_field_callback(index->store, nullptr);
    const uint32_t version = index->metaInfo.version;
    index->metaInfo.version = 83;
    init_again();
    index->metaInfo.version = version;
    ASSERT_NE(index->localizedTerms, nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(index->localizedTerms), 0u);
    add_name(1301, "Harbour figures");
    EXPECT_EQ(TermUpdateSetTermCount(index->localizedTerms), 0u) << "no callback installed";
    EXPECT_FALSE(index->localizedTermsChanged.load());
}

// The default localized-fields matcher: the terms' documents are the stored strings' ids; a
// string whose words hold the leaf's term but whose text fails the leaf is left out.
TEST_F(LocalizedTerms, TheDefaultMatcherKeepsStoredStringsThatMatchTheLeaf) {
    add_name(1300, "Quarterly report");
    add_name(1301, "Harbour figures");
    add_name(1302, "Report cards");
    const KILocalizedFieldsMatcher matcher = ki_set_localized_fields_matcher(nullptr);
    ASSERT_NE(matcher, nullptr);
    const uint32_t nameId = db_get_id_for_field(index->store, "kQVItemDisplayName");
    ContentIndexRef live = reinterpret_cast<ContentIndexRef>(ki_getLiveIndex(index));
    const struct Row {
        const char *query;
        uint32_t matches;
    } rows[] = {
        {"kQVItemDisplayName == \"*report*\"c", 2},
        {"kQVItemDisplayName == \"Harbour*\"", 1},
        {"kQVItemDisplayName == \"report*\"c", 1},  // the term is in both; one string starts so
        {"kQVItemDisplayName == \"lighthouse\"", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.query);
        query_node_t tree = db_make_query_node(row.query);
        ASSERT_NE(tree, nullptr);
        int64_t count = 0, capacity = 0;
        bool post = false;
        ContentIndexQueryNodeRef *nodes =
            preIterateQueryForIndex(index, live, tree, nullptr, &post, &count, &capacity, nullptr);
        ASSERT_GE(count, 1);
        uint32_t *fields = nullptr;
        int32_t *strings = nullptr;
        const uint32_t n = matcher(index, live, nodes[0], tree->qp, nullptr, &fields, &strings);
        EXPECT_EQ(n, row.matches);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(fields[i], nameId);
        EXPECT_EQ(count, row.matches ? 2 : 1) << "a second node only when a string matches";
        EXPECT_EQ((tree->qp->flags & kQPLocalizedNodes) != 0, row.matches > 0);
        std::free(fields);
        std::free(strings);
        for (int64_t i = 0; i < count; ++i) ContentIndexQueryNodeDispose(nodes[i]);
        std::free(nodes);
        db_free_query_node(tree);
    }
}

}  // namespace
