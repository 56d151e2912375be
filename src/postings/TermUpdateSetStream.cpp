// Update-set stream: a whole term update set as bytes (versions 7 to 10), written by the fast
// flush into "indexUpdates" and by the index core for its localized terms, read back at open.
// Everything read comes from a file: the reader checks every count, id, length and blob against
// what the set's invariants need, and gives no set at all for a stream that is cut or damaged.
#include <chrono>
#include <iterator>
#include <vector>

#include "base/KIAlloc.h"
#include "base/KIErrors.h"
#include "base/KILog.h"
#include "postings/TermUpdateSet.h"
#include "postings/disk_utils.h"

namespace {

constexpr uint32_t kStreamVersionOld = 7;
// The writer emits only 7 or 10; 8 and 9 are accepted on reading alone.
constexpr uint32_t kStreamVersion = 10;
constexpr int32_t kFirstVersion10Index = 87;
// A term record takes at least its length, one byte, the count, one posting and the positions.
constexpr uint64_t kMinTermRecord = 5;
// Blobs up to this length are allocated without a look at the bytes left; a cut one then shows up
// as a short read.
constexpr uint32_t kBlobCheckedLength = 65536;

// Counter slots each version carries, in stream order.
constexpr int kSlots7[] = {0, 1};
constexpr int kSlots8[] = {0, 1, 2, 9};
// Each value is an index into the set's counters and its place here is its place in the stream, so
// reordering an array breaks streams already written. Version 10 is this list with slot 10
// appended.
constexpr int kSlots9[] = {6, 3, 0, 7, 4, 1, 12, 11, 2, 9};
constexpr int kSlots10[] = {6, 3, 0, 7, 4, 1, 12, 11, 2, 9, 10};

struct Slots {
    const int *slots;
    size_t count;
};
// The default case stands for version 10, since the restore has refused anything outside 7 to 10
// before it asks.
Slots slots_of(uint32_t version) {
    switch (version) {
        case 7:
            return {kSlots7, std::size(kSlots7)};
        case 8:
            return {kSlots8, std::size(kSlots8)};
        case 9:
            return {kSlots9, std::size(kSlots9)};
        default:
            return {kSlots10, std::size(kSlots10)};
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Carried through the trie walk; termCount counts the records really written, to be compared with
// the count already in the header.
struct StoreContext {
    store_stream_t *stream;
    TermUpdateSet *set;
    uint32_t termCount;
};

// One term record is length, bytes, postings, then positions; TermUpdateSetRestore reads them in
// the same order. A termId of 0 says the term has no positions.
void store_term(uint32_t termLen, const uint8_t *term, TermUpdate *update, uint32_t termId,
                void *context) {
    auto *c = static_cast<StoreContext *>(context);
    store_stream_write_vint32(c->stream, termLen);
    store_stream_write_bytes(c->stream, term, termLen);
    CIWritePostings(c->stream, &c->set->postings, &c->set->positions, update, termId,
                    c->set->flags);
    ++c->termCount;
}

// Reads one required 32-bit value; false at the end of the stream or on a malformed value.
bool read_u32(store_stream_t *s, uint32_t *v) {
    if (store_stream_at_end(s)) return false;
    *v = store_stream_read_vint32(s);
    return !s->error;
}

bool read_u64(store_stream_t *s, uint64_t *v) {
    if (store_stream_at_end(s)) return false;
    *v = store_stream_read_vint(s);
    return !s->error;
}

// Checks the blob documents of a term against its relative postings: with deltas each blob is a
// document the term has a posting for, newest first.
class BlobDocuments {
public:
    // Keeps only the relative postings, in walk order. The matching in accept relies on that order
    // running from the newest document to the oldest.
    BlobDocuments(const PostingBase *base, const TermUpdate &head) {
        PostingBaseForEach(base, head, [&](const TermUpdate &p) {
            if (!termUpdateIsUpdate(p)) docs_.push_back(p.rel.docId);
        });
    }
    // The first delta is the document id itself, each later one the distance back from the
    // document before. With postings for 9, 7 and 4, the deltas 9 and 5 give 9 and 4: document 7
    // is passed over as one without positions, which is allowed.
    bool accept(uint32_t delta) {
        uint64_t doc;
        if (first_) {
            doc = delta;
        } else {
            // The subtraction must stay above zero, so a distance that reaches document 0 or would
            // wrap below it is refused.
            if (delta >= current_) return false;
            doc = current_ - delta;
        }
        first_ = false;
        current_ = doc;
        while (next_ < docs_.size() && docs_[next_] > doc) ++next_;
        if (next_ == docs_.size() || docs_[next_] != doc) return false;
        // Using up the match means a later delta of 0, which names the same document again, finds
        // nothing and fails.
        ++next_;
        return true;
    }

private:
    std::vector<uint32_t> docs_;
    size_t next_ = 0;
    uint64_t current_ = 0;
    bool first_ = true;
};

// Reads the positions of one term; false (logged) for damage.
bool read_positions(store_stream_t *stream, TermUpdateSet *set, TermUpdate *update,
                    uint32_t postingCount) {
    if (store_stream_at_end(stream)) return false;
    // The value is the offset times two plus one, so offset 0 is stored as 1 and offset 5 as 11,
    // while a plain 0 is left to mean that the term has no positions.
    const uint64_t p = store_stream_read_vint_v2(stream);
    if (stream->error) return false;
    if (p == 0) return true;
    // Only a term whose newest posting is relative has positions, and the value is always odd.
    if (!(p & 1) || termUpdateIsUpdate(*update)) {
        kiLogError(LOG_CI, "invalid position data %llu %d", static_cast<unsigned long long>(p),
                   int(postingCount));
        return false;
    }
    PositionInfo *info = &set->positions;
    const uint32_t termId = PositionInfoNewNode(info);
    PositionNode *node = PositionInfoNode(info, termId);
    node->offset = p >> 1;
    // Writing through rel is valid only because the newest posting was just found to be relative;
    // the term reaches its positions through this id.
    update->rel.termId = termId;
    const bool deltas = set->flags & kTermUpdateSetDocDeltas;
    const uint32_t spare = deltas ? kPositionBlobSpare : 0;
    // Needs the term's postings already in the set, which is why the restore reads them before the
    // positions.
    BlobDocuments documents(&set->postings, *update);
    std::vector<uint8_t> bytes;
    uint32_t blobs = 0, previous = 0, newest = 0;
    for (;;) {
        // Tested before every length, so a stream cut ahead of the closing zero counts as damage
        // and not as the end of the list.
        if (store_stream_at_end(stream)) {
            kiLogError(LOG_CI, "read error %d", stream->error);
            return false;
        }
        const uint32_t length = store_stream_read_vint32_v2(stream);
        if (stream->error) {
            kiLogError(LOG_CI, "read error %d", stream->error);
            return false;
        }
        // A zero length closes the list. Past this point length is at least 1, so the look at the
        // last byte below stays in range.
        if (length == 0) break;
        // There is at most one blob for each posting, so a surplus is damage. Fewer is normal, as
        // some documents may have no positions.
        if (++blobs > postingCount) {
            kiLogError(LOG_CI, "invalid position data %d %d", int(blobs), int(postingCount));
            return false;
        }
        // Long blobs are bounded by the file and the memory before anything is allocated.
        size_t unused;
        if (length > kBlobCheckedLength &&
            (length > store_stream_bytes_left(stream) || !ki_block_fits(length, 2, &unused))) {
            kiLogError(LOG_CI, "read error %d", stream->error);
            return false;
        }
        bytes.resize(length);
        if (store_stream_read_bytes(stream, bytes.data(), length) != length) {
            kiLogError(LOG_CI, "read error %d", stream->error);
            return false;
        }
        if (bytes[length - 1] != 0) {
            kiLogError(LOG_CI, "posStart[len-1]: %d", bytes[length - 1]);
            return false;
        }
        uint32_t delta = 0;
        // The document check runs only on a delta taken from a blob already found sound, and only
        // when the set stores deltas.
        if (!CIPositionBlobIsSound(bytes.data(), length, deltas, &delta) ||
            (deltas && !documents.accept(delta))) {
            kiLogError(LOG_CI, "invalid position data %d %d", int(blobs), int(postingCount));
            return false;
        }
        // Blobs come newest first, and with deltas the first one carries a full document id where
        // the later ones carry distances.
        if (blobs == 1) newest = delta;
        // Stored with link 0, the end of the chain, then hooked behind the blob before it or, for
        // the first, onto the node. The chain so keeps stream order, newest to oldest.
        const uint32_t unit = CIPositionStoreBlob(info, bytes.data(), length, 0, spare);
        if (previous)
            CIPositionSetBlobLink(info, previous, unit);
        else
            PositionInfoNode(info, termId)->next = unit;
        previous = unit;
    }
    // The node's document is its newest blob's: without deltas the newest relative posting's.
    if (blobs) {
        if (!deltas) {
            // The walk meets the newest posting first, and once newest is set the older ones no
            // longer change it.
            PostingBaseForEach(&set->postings, *update, [&](const TermUpdate &q) {
                if (!newest && !termUpdateIsUpdate(q)) newest = q.rel.docId;
            });
        }
        PositionInfoNode(info, termId)->docId = newest;
    }
    return true;
}

}  // namespace

// Writes the layout read_positions expects: the postings, the offset value, the blobs from newest
// to oldest, each behind its length, and a closing zero. The caller must keep the set from
// changing meanwhile, as TermUpdateSetStore does with its lock.
void CIWritePostings(store_stream_t *stream, const PostingBase *base, const PositionInfo *positions,
                     const TermUpdate *update, uint32_t termId, uint32_t flags) {
    (void)flags;
    PostingListWrite(stream, base, *update);
    const uint8_t zero = 0;
    // The single zero byte is read back as the value 0, no positions. An update posting has no
    // term id to look up, and id 0 stands for none.
    if (termUpdateIsUpdate(*update) || termId == 0 || !positions) {
        store_stream_write_bytes(stream, &zero, 1);
        return;
    }
    const PositionNode *node = positions->node_table + termId;
    store_stream_write_vint_v2(stream, node->offset * 2 + 1);
    uint32_t blobs = 0;
    uint32_t blob = node->next;
    // The open document is the newest, so it has to go out ahead of the finished blobs for the
    // reader's order to hold.
    if (node->immedFreq) {
        // The open document, packed as a restore expects it: its own id first.
        std::vector<uint8_t> bytes;
        CIPositionNodeDocumentBytes(positions, node, node->docId, &bytes);
        store_stream_write_vint32_v2(stream, uint32_t(bytes.size()));
        store_stream_write_bytes(stream, bytes.data(), bytes.size());
        ++blobs;
        // The open document's own units sit at the front of the chain, one fewer than immedFreq,
        // and were packed above. An immedFreq of 3 steps over two units, and what follows are
        // finished blobs.
        for (uint32_t i = 1; i < node->immedFreq; ++i) blob = CIPositionUnit(positions, blob).next;
    }
    for (; blob; ++blobs) {
        const PositionBlob b = CIPositionBlob(positions, blob);
        // The reader refuses a blob without a final zero byte, so a bad one is caught here before
        // it reaches the file.
        KI_CHECK(__FILE__, b.length && b.bytes[b.length - 1] == 0, "posStart[len-1]==0");
        store_stream_write_vint32_v2(stream, b.length);
        store_stream_write_bytes(stream, b.bytes, b.length);
        blob = b.link;
    }
    store_stream_write_bytes(stream, &zero, 1);
    // A term may have had postings before its first text occurrence, so blobs can be fewer;
    // never more.
    const uint32_t postingCount = PostingBaseCount(base, *update);
    KI_CHECK(__FILE__, node->offset || blobs <= postingCount,
             "node->offset || postingCount==docCount", "o:%lld, pc:%d dc:%d flags:%d",
             static_cast<long long>(node->offset), int(postingCount), int(blobs), int(flags));
}

// Stream order is version, term count, document count, base, start id, counters, directories, then
// the terms. TermUpdateSetRestore reads exactly this sequence, so both must change together.
void TermUpdateSetStore(TermUpdateSetRef set, const bit_vector *deleted, store_stream_t *stream,
                        int32_t indexVersion) {
    (void)deleted;  // nothing in the stream depends on it
    const auto start = std::chrono::steady_clock::now();
    // Index version 86 gets stream version 7 and 87 gets version 10. Under version 7 only counter
    // slots 0 and 1 are written.
    const uint32_t version =
        indexVersion < kFirstVersion10Index ? kStreamVersionOld : kStreamVersion;
    store_stream_write_vint32(stream, version);
    if (!set) {
        // The four zeros fill the places of term count, document count, base and start id. No
        // counters follow, and the restore knows this case by the stream ending here.
        const uint8_t zeros[4] = {};
        store_stream_write_bytes(stream, zeros, sizeof zeros);
        return;
    }
    // Held from the header through the last term, so that the counts written first still match the
    // terms written after them.
    _TermUpdateSetLock(set, false);
    const uint32_t termCount = set->block->trie.count;
    store_stream_write_vint32(stream, termCount);
    store_stream_write_vint32(stream, set->documentCount);
    ci::store_stream_write_vint64(stream, set->nonUpdateDocIDBase);
    store_stream_write_vint32(stream, set->startId);
    const Slots slots = slots_of(version);
    for (size_t i = 0; i < slots.count; ++i)
        store_stream_write_vint32(stream, uint32_t(set->counters[slots.slots[i]]));
    (void)storeDirStoreUpdateSet(&set->postings, &set->directories, stream);
    StoreContext ctx{stream, set, 0};
    // In term order: the stream follows what the set holds, not the shape its trie took.
    TermTrieWalk(
        &set->block->trie, true,
        [](void *c, TermTrieEntry *e) {
            TermUpdate *t = TermUpdateOf(&e->data);
            store_term(e->data.termLen, TermTrieDataTerm(&e->data), t,
                       termUpdateIsUpdate(*t) ? 0 : t->rel.termId, c);
        },
        &ctx);
    // The reader loops by the header's count, so a walk that gave more or fewer terms would leave
    // a stream that cannot be read back.
    KI_CHECK(__FILE__, ctx.termCount == termCount, "updateTermCount == ctx.termCount");
    // Copied while the lock is held, because the log line is written after it is released.
    const uint32_t documents = set->documentCount, units = set->postings.used;
    _TermUpdateSetUnlock(set);
    kiLogInfo(LOG_CI, "Store Update Set (t %d, d %d, p %d) took %f seconds", int(termCount),
              int(documents), int(units), seconds_since(start));
}

// Returns a set the caller owns, or null with stream->error set. docIdBase and startId are used
// only when the stream carries no ids of its own.
TermUpdateSetRef TermUpdateSetRestore(store_stream_t *stream, CIProgressCallback progress,
                                      void *progressContext, uint64_t docIdBase, uint32_t startId,
                                      uint32_t flags, uint64_t highestDocId) {
    const auto start = std::chrono::steady_clock::now();
    TermUpdateSet *set =
        TermUpdateSetCreate(progress, progressContext, 0, 0, flags | kTermUpdateSetRestored);
    // Every failing exit below goes through here, so the half-built set is released. An error the
    // stream already has is kept, and the one passed in only fills a gap.
    auto fail = [&](int error) -> TermUpdateSetRef {
        if (!stream->error) stream->error = error;
        TermUpdateSetRelease(set);
        return nullptr;
    };
    uint32_t version = 0;
    if (!read_u32(stream, &version)) return fail(ki::kErrInvalid);
    if (version < kStreamVersionOld || version > kStreamVersion) {
        kiLogError(LOG_CI, "invalid store version %d, expected %d to %d", int(version),
                   int(kStreamVersionOld), int(kStreamVersion));
        return fail(ki::kErrInvalid);
    }
    uint32_t termCount = 0, documentCount = 0, storedStart = 0;
    uint64_t base = 0;
    if (!read_u32(stream, &termCount) || !read_u32(stream, &documentCount) ||
        !read_u64(stream, &base) || !read_u32(stream, &storedStart))
        return fail(ki::kErrInvalid);
    // All three must be zero for the caller's values to apply. A stream with 3 documents and base
    // 0 keeps its base of 0.
    const bool noIds = !documentCount && !base && !storedStart;
    if (noIds) {
        base = docIdBase;
        storedStart = startId;
    }
    set->documentCount = documentCount;
    set->nonUpdateDocIDBase = base;
    set->startId = storedStart;
    // What the writer gives for no set at all ends here.
    if (noIds && !termCount && store_stream_at_end(stream) && !stream->error) return set;
    const Slots slots = slots_of(version);
    for (size_t i = 0; i < slots.count; ++i) {
        uint32_t value;
        if (!read_u32(stream, &value)) return fail(ki::kErrInvalid);
        // Slots the stream's version does not carry keep the value they had when the set was
        // created.
        set->counters[slots.slots[i]] = value;
    }
    // Stops a damaged count before memory is sized by it: with 100 bytes left, at most 20 terms
    // pass. The directories are still among those bytes, so the bound is loose but never refuses a
    // sound stream.
    if (termCount > store_stream_bytes_left(stream) / kMinTermRecord) {
        kiLogError(LOG_CI, "invalid term count %u", termCount);
        return fail(ki::kErrInvalid);
    }
    if (!restoreDirStoreUpdateSet(&set->postings, &set->directories, stream)) {
        kiLogError(LOG_CI, "Failed restoring update set for paths");
        return fail(-1);
    }
    PositionInfo *positions = &set->positions;
    // Each term takes at most one position node. The capacity ends strictly above the next id plus
    // the term count, so the highest id still has a slot, and the 64-bit sum cannot wrap.
    uint64_t capacity = kPositionNodeInitialCapacity;
    while (capacity <= uint64_t(positions->next_term_id) + termCount) capacity *= 2;
    size_t nodeBytes;
    if (!ki_block_fits(capacity, sizeof(PositionNode), &nodeBytes)) {
        kiLogError(LOG_CI, "no room for %u terms", termCount);
        return fail(ki::kErrNoMemory);
    }
    PositionInfoReserveNodes(positions, capacity);
    std::vector<uint8_t> term;
    for (uint32_t i = 0; i < termCount; ++i) {
        if (stream->error) return fail(stream->error);
        uint32_t termLen = 0;
        if (!read_u32(stream, &termLen)) return fail(ki::kErrInvalid);
        // The stream's own bound is 4096, but the trie takes no more than its limit.
        if (termLen == 0 || termLen > kTermUpdateSetMaxTermLength) {
            kiLogError(LOG_CI, "invalid termLen %d", int(termLen));
            return fail(ki::kErrInvalid);
        }
        term.resize(termLen);
        if (store_stream_read_bytes(stream, term.data(), termLen) != termLen)
            return fail(ki::kErrInvalid);
        // The lookup uses the mapped bytes, so two stored terms that tcmr maps alike meet in one
        // entry and are refused below as stored twice.
        for (uint8_t &b : term) b = tcmr[b];
        uint32_t postingCount = 0;
        // A term exists only through its postings, so a count of zero is damage.
        if (!read_u32(stream, &postingCount) || postingCount == 0) return fail(ki::kErrInvalid);
        uint8_t created = 0;
        TermTrieData *entry =
            TermTrieResolve(&set->block->trie, term.data(), uint16_t(termLen), &created);
        // An entry that was already there holds the postings of an earlier record, and this record
        // must not be read into it.
        if (!created) {
            kiLogError(LOG_CI, "term stored twice");
            return fail(ki::kErrInvalid);
        }
        TermUpdate *update = TermUpdateOf(entry);
        uint64_t tooHigh = 0;
        if (!PostingListRead(stream, &set->postings, update, postingCount, highestDocId,
                             &tooHigh)) {
            if (tooHigh) {
                kiLogError(LOG_CI, "invalid doc id %d exceeded (%d, %d)", int(tooHigh),
                           int(highestDocId), int(set->startId));
                // Set directly, so that a document id above the limit is reported as invalid
                // whatever error the stream had; fail would keep the earlier one.
                stream->error = ki::kErrInvalid;
            }
            return fail(ki::kErrInvalid);
        }
        if (!read_positions(stream, set, update, postingCount)) return fail(ki::kErrInvalid);
    }
    // The loop tests the error only at the start of a round, so one left by the last term is
    // caught here.
    if (stream->error) return fail(stream->error);
    kiLogInfo(LOG_CI, "Restore Update Set (t %d, d %d, p %d) took %f seconds", int(termCount),
              int(documentCount), int(set->postings.used), seconds_since(start));
    return set;
}
