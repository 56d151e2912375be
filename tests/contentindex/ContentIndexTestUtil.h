// Helpers of the content index tests: a segment in a scratch directory, documents from texts, a
// full sync, and a brute-force model of term -> live documents checked against the files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../postings/PostingsTestUtil.h"
#include "ScratchDir.h"
#include "common/files/copyFile.h"
#include "common/indexset/CIIndexSet.h"
#include "common/streams/VInt.h"
#include "contentindex/ContentIndex.h"
#include "postings/PayloadIterator.h"
#include "postings/PositionIterator.h"

namespace citest {

constexpr const char *kPrefix = "3.";

inline int fd_of(fd_ptr *file) {
    const int fd = fd_open(file);
    fd_close(file, fd);
    return fd;
}

struct Segment {
    kitest::ScratchDir dir{"content-index"};
    std::string prefix;
    uint64_t base;
    ContentIndexPtr ci = nullptr;
    explicit Segment(std::string p = kPrefix, uint64_t b = 0) : prefix(std::move(p)), base(b) {}
    ~Segment() { close(); }
    ContentIndexPtr create() {
        int err = 0;
        ci = createIndex(dir.fd(), prefix.c_str(), base, "test volume", true, false, false, false,
                         true, &err, 95);
        EXPECT_NE(ci, nullptr) << err;
        return ci;
    }
    ContentIndexPtr open(int *err = nullptr) {
        close();
        int e = 0;
        ci = openIndex(dir.fd(), prefix.c_str(), base, "test volume", false, false, false, nullptr,
                       &e, nullptr, 95);
        if (err) *err = e;
        return ci;
    }
    void close() {
        freeIndex(ci);
        ci = nullptr;
    }
};

inline pt::Tokenizer &tokenizer() {
    static pt::Tokenizer t;
    return t;
}

inline int set_value(ContentIndexPtr ci, uint64_t oid, TSTypeRef value, uint64_t docId = 0,
                     uint64_t *newId = nullptr) {
    static const uint64_t path[] = {2};
    uint64_t ignored = 0;
    return setDocumentAttributes(ci, 1, path, 0, nullptr, oid, 3, nullptr, value, nullptr, docId,
                                 newId ? newId : &ignored, 1, nullptr, nullptr, false);
}

inline int set_text(ContentIndexPtr ci, uint64_t oid, const std::string &text, uint64_t docId,
                    uint64_t *newId) {
    const pt::Obj value = pt::fields({{0, pt::str(text)}});
    return set_value(ci, oid, value.get(), docId, newId);
}

inline void add_texts(ContentIndexPtr ci, const std::vector<std::string> &texts) {
    uint64_t oid = 1000 + ci->payloadCount;
    for (const std::string &t : texts) {
        uint64_t id = 0;
        ASSERT_EQ(set_text(ci, oid++, t, 0, &id), 0);
    }
}

// A full flush as the sync's first step runs it (with oidmutex held); a flush from outside the
// sync of a small set only writes its positions.
inline int full_flush(ContentIndexPtr ci) {
    ci->oidmutex.lock();
    const int r = index_FlushCache(ci, true, nullptr, nullptr);
    ci->oidmutex.unlock();
    return r;
}

// Prepare and perform under the sync pre-lock, as the bulk sync runs them.
inline int prepare_and_perform(ContentIndexPtr ci, uint32_t mode) {
    indexPreLockForSync(ci);
    int r = indexPrepareForSync(ci, mode, nullptr, nullptr);
    if (r == 0) r = indexPerformSync(ci, mode == 0);
    indexUnlockAfterPreSync(ci);
    return r;
}

// Prepare, perform and commit of a sync in mode; head receives the committed page.
inline int sync_to_commit(ContentIndexPtr ci, uint32_t mode, uint8_t *head) {
    int r = prepare_and_perform(ci, mode);
    if (r == 0) r = indexCommitSync(ci, head, mode, nullptr);
    return r;
}

// Prepare, perform, commit, shadow copy and shadow commit of a full sync.
inline int full_sync(ContentIndexPtr ci) {
    uint8_t head[kCIHeadSize];
    int r = sync_to_commit(ci, 0, head);
    if (r == 0) r = indexShadowFiles(ci, head, nullptr);
    if (r == 0) r = indexCommitShadow(ci, head);
    return r;
}

// A segment "3." without doc-id positions holding texts, synced and frozen: updates disabled and
// the shadow copy committed, as a compaction wants it.
struct FrozenSegment {
    kitest::ScratchDir dir{"frozen-segment"};
    ContentIndexPtr ci = nullptr;
    explicit FrozenSegment(const std::vector<std::string> &texts) {
        EXPECT_EQ(makeThreadId(), 0);
        int err = 0;
        ci = createIndex(dir.fd(), kPrefix, 0, "test volume", true, false, false, false, false,
                         &err, 95);
        EXPECT_NE(ci, nullptr) << err;
        if (!ci) return;
        add_texts(ci, texts);
        uint8_t head[kCIHeadSize];
        EXPECT_EQ(sync_to_commit(ci, 0, head), 0);
        indexDisableUpdates(ci);
        EXPECT_EQ(indexShadowFiles(ci, head, nullptr), 0);
        EXPECT_EQ(indexCommitShadow(ci, head), 0);
        EXPECT_TRUE(ci->flags & kIndexFlagFrozen);
    }
    ~FrozenSegment() { freeIndex(ci); }
    bool exists(const char *name) const {
        return faccessat(dir.fd(), (std::string(kPrefix) + name).c_str(), F_OK, 0) == 0;
    }
};

inline void write_head(ContentIndexPtr ci) {
    uint8_t page[kCIHeadSize];
    uint8_t *cursor = page;
    indexStoreToBuffer(ci, cursor);
    ASSERT_EQ(fd_pwrite(ci->headFile, page, sizeof page, 0), ssize_t(sizeof page));
}

inline uint32_t head_state(const Segment &s) {
    const int fd = openat(s.dir.fd(), (s.prefix + "indexHead").c_str(), O_RDONLY);
    uint32_t state = 0xFFFFFFFF;
    if (fd >= 0) {
        if (pread(fd, &state, 4, 4) != 4) state = 0xFFFFFFFF;
        close(fd);
    }
    return state;
}

inline bool copy_in(const Segment &s, const char *from, const char *to) {
    return copyFile(s.dir.fd(), from, s.dir.fd(), to, nullptr);
}

// The stored terms one document's value inverts into (the index's own set flags).
inline std::set<std::string> terms_of_value(TSTypeRef value, uint32_t flags) {
    pt::Set set(flags, 0, 1);
    EXPECT_EQ(
        TermUpdateSetAddDocumentInfo(set.s, tokenizer().t, 1, 0, value, nullptr, nullptr, 0, 1), 0);
    std::vector<TermTrieData *> items(TermUpdateSetTermCount(set.s));
    _TermUpdateSetGetItems(set.s, items.data());
    std::set<std::string> out;
    for (TermTrieData *d : items)
        out.insert(std::string(reinterpret_cast<const char *>(TermTrieDataTerm(d)), d->termLen));
    return out;
}
inline std::set<std::string> terms_of(const std::string &text, uint32_t flags) {
    return terms_of_value(pt::fields({{0, pt::str(text)}}).get(), flags);
}

// The documents (below maxDoc) of the posting record at offset of pd, every record of its chain;
// none for offset 0.
inline std::set<uint32_t> read_postings(PayloadData *pd, uint64_t offset, uint32_t maxDoc) {
    if (!offset) return {};
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    oqpush_offset_t(&q, offset);
    PayloadIterator it;
    EXPECT_TRUE(PayloadIteratorInitWithOQueue(&it, &q, maxDoc, 0, false));
    ItemIteratorRef item = &it.item;
    BulkPayloadIteratorRef bulk = BulkPayloadIterator_Create(1, &item, pd, maxDoc);
    uint32_t low, high;
    while (BulkPayloadIterator_Step(bulk, &low, &high)) {
    }
    std::set<uint32_t> docs;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(it.item.result, &e, 1, it.item.result->_end);
    while (uint32_t id = CIIndexSetEnumeratorNext(&e)) docs.insert(id);
    CIIndexSetEnumeratorDispose(&e);
    BulkPayloadIterator_Dispose(bulk);
    PayloadIteratorDestroy(&it);
    return docs;
}

// Documents of a term in the postings payload (local ids), every record of its chain; a compacted
// trie holds the posting offset itself.
inline std::set<uint32_t> postings_of(ContentIndexPtr ci, const std::string &term) {
    uint64_t first = 0, second = 0;
    if (bt_findTerm(&ci->trie, reinterpret_cast<const uint8_t *>(term.data()),
                    uint32_t(term.size()), &first, &second) != 0)
        return {};
    uint64_t offset = first;
    if (!(ci->flags & kIndexFlagCompact) &&
        !termIdStoreGetOffset(&ci->postings.termIds, TermId(first), &offset))
        return {};
    return read_postings(&ci->postings, offset, 1 << 20);
}

// Word positions of one term: document -> its positions, largest first.
using TermPositions = std::map<uint32_t, std::vector<uint32_t>>;

// Reads the position record at offset of the positions file and the records it links to (B, the
// older positions flush records, then A, the previous merged record); false for a record that does
// not parse. Blobs carry document deltas (the index keeps doc-id positions).
inline bool read_position_chain(int fd, uint64_t offset, TermPositions *out, int depth = 0) {
    if (!offset) return true;
    if (depth > 64) return false;
    std::vector<uint8_t> b(1 << 16);
    const ssize_t got = pread(fd, b.data(), b.size(), off_t(offset));
    if (got <= 0) return false;
    b.resize(size_t(got));
    size_t p = 0;
    uint64_t a = 0, bl = 0;
    if (!CIReadPositionHeader(b.data(), &p, b.size(), &a, &bl)) return false;
    bool bad = false;
    uint32_t doc = 0;
    for (bool first = true;; first = false) {
        const uint32_t d = v2_readVInt32(b.data(), &p, b.size(), &bad);
        if (bad) return false;
        if (d == 0) break;
        doc = first ? d : doc - d;
        std::vector<uint32_t> &positions = (*out)[doc];
        uint32_t at = 0;
        for (bool last = true;; last = false) {
            const uint32_t v = v2_readVInt32(b.data(), &p, b.size(), &bad);
            if (bad) return false;
            if (v == 0) break;
            at = last ? v : at - v;
            positions.push_back(at);
        }
    }
    return read_position_chain(fd, bl, out, depth + 1) &&
           read_position_chain(fd, a, out, depth + 1);
}

// The positions of a term as the files hold them (none for a term without a record).
inline TermPositions positions_of(ContentIndexPtr ci, const std::string &term) {
    uint64_t first = 0, second = 0, offset = 0;
    TermPositions out;
    if (bt_findTerm(&ci->trie, reinterpret_cast<const uint8_t *>(term.data()),
                    uint32_t(term.size()), &first, &second) != 0 ||
        !termIdStoreGetOffset(&ci->positions.termIds, TermId(first), &offset))
        return out;
    EXPECT_TRUE(read_position_chain(fd_of(ci->positions.file), offset, &out)) << term.size();
    return out;
}

// Brute force: each live document's terms; every term ever seen is checked.
struct Model {
    std::map<uint32_t, std::set<std::string>> docs;  // local id -> terms
    std::set<std::string> seen;
    void add(ContentIndexPtr ci, uint64_t oid, const std::string &text, uint64_t docId = 0) {
        uint64_t id = 0;
        ASSERT_EQ(set_text(ci, oid, text, docId, &id), 0);
        ASSERT_NE(id, 0u);
        if (docId) docs.erase(uint32_t(docId - ci->base));
        docs[uint32_t(id - ci->base)] = terms_of(text, index_updateSetFlags(ci));
        seen.insert(docs[uint32_t(id - ci->base)].begin(), docs[uint32_t(id - ci->base)].end());
    }
    void remove(uint32_t local) { docs.erase(local); }
    // Postings of every seen term, less documents whose group code is 0, match the model.
    void check(ContentIndexPtr ci, const std::string &when) const {
        std::map<std::string, std::set<uint32_t>> expected;
        for (const auto &[d, terms] : docs)
            for (const std::string &t : terms) expected[t].insert(d);
        for (const std::string &t : seen) {
            std::set<uint32_t> live;
            for (uint32_t d : postings_of(ci, t))
                if (d < ci->payloadCount && (index_groupCode(ci->groups, d) & 0x1F)) live.insert(d);
            const auto it = expected.find(t);
            ASSERT_EQ(live, it == expected.end() ? std::set<uint32_t>{} : it->second)
                << when << ": term of " << t.size() << " bytes";
        }
    }
};

}  // namespace citest
