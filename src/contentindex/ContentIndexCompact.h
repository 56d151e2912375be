// Compaction of one frozen content index, the file-building half: new dense term ids in trie
// order, both payloads rewritten without deleted documents, a compacted trie whose term info holds
// the posting and position offsets, and the forward directory store rebuilt, all under a temporary
// prefix beside the old files, which are only read. Faults on the new-term-id map are caught by
// the build's guarded region; a failed check on source data is logged, sets the corruption flag
// and fails the build without faulting (a check inside a trie walk would mark the source invalid).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/KICancel.h"
#include "common/storage/BitVector.h"
#include "common/storage/StorageSync.h"
#include "contentindex/BurstTrie.h"
#include "postings/Payload.h"

struct ForwardDirectoryStore;

// Passed by value. first and second are called in pairs around the pinning of the index's
// descriptors and around the swap; cancel is polled between the phases. Any may be none.
struct CICompactCallbacks {
    void (*first)(void *context);
    void (*second)(void *context);
    bool (*cancel)(void *context);
    void *context;
};

constexpr const char *kCICompactPrefixFormat = "tmp.%scmpt.";
constexpr const char *kCINewTermIdMapName = "newTermIDMap";
constexpr uint64_t kCINewTermIdMapInitial = 16ull << 20;
constexpr uint64_t kCINewTermIdMapLimit = 256ull << 20;
constexpr uint32_t kCICompactPrefixMax = 1100;

// The field id of a term: after the tag for tags up to 3, else from a 0x01 marker near the end.
// False when the term carries none (it then keeps its positions).
bool ci_term_field_id(const uint8_t *term, uint32_t n, uint32_t *field);
// Only terms of field 0, or without a field, keep their positions in a compacted trie.
bool ci_term_keeps_positions(const uint8_t *term, uint32_t n);
// The mapping size of the new-term-id map of count entries.
uint64_t ci_new_term_id_map_size(uint32_t count);

// What the build reads: the frozen index's records.
struct CICompactSource {
    Trie *trie;
    PayloadData *postings;
    PayloadData *positions;
    ForwardDirectoryStore *forwardStore;  // none without one
    const bit_vector *deleted;            // none unless the index keeps doc-id positions
    bool allDeleted;                      // the positions payload is skipped
    const char *creatorOSVersion;
    const char *creatorBuild;
    const KICancelFlag *closing;                         // the index's closing request
    const std::atomic<uint32_t> *closingWord = nullptr;  // or its word, polled by the walks
};

// The temporary records, all under tmpPrefix in dirFd.
struct CICompactBuild {
    int dirFd = -1;
    char tmpPrefix[kCICompactPrefixMax] = {};
    uint32_t count = 0;     // old term count (record 0 included): the map's entries
    uint32_t assigned = 0;  // new term ids handed out: 1 .. assigned
    uint32_t inserted = 0;  // terms in the new trie
    PayloadData postings{};
    PayloadData positions{};
    Trie trie;
    ForwardDirectoryStore *forwardStore = nullptr;
    uint32_map_t map{};
    bool opened = false;  // payloads, trie and map are set up
    // Descriptors of files that lost or lose their last name: closed on a helper once the build
    // is discarded, so that the device frees them there.
    std::vector<int> retired{};
    CICompactBuild() = default;
    ~CICompactBuild();  // closes retired descriptors a discard did not take
    CICompactBuild(const CICompactBuild &) = delete;
    CICompactBuild &operator=(const CICompactBuild &) = delete;
};

// Creates the new payloads, the compacted trie, the forward store (when the source has one) and
// the map under "tmp.<prefix>cmpt.", and gives both new term-id tables the source's term count of
// records. 0 or an error; b is then ready for ci_compact_build_discard either way.
[[nodiscard]] int ci_compact_build_open(CICompactBuild *b, int dirFd, const char *prefix,
                                        const CICompactSource *src);
// Builds the new files: term ids, payloads (temporary files in spareDirFd, or beside the index
// for -1), the position check, the new trie and forward store; then discards the new term-id
// tables and syncs and trims the new files. 0; kCICanceled when closing or canceled; -1 or an
// error number on failure, *corruption then telling whether reading the source failed.
[[nodiscard]] int ci_compact_build_files(CICompactBuild *b, const CICompactSource *src,
                                         const CICompactCallbacks *callbacks, int spareDirFd,
                                         bool *corruption);
// Releases the temporary records; unless kept (a successful swap took the files), empties the
// temporary files first. Then unlinks the map and whatever is left under the temporary prefix,
// and hands the retired descriptors to a helper that closes them.
void ci_compact_build_discard(CICompactBuild *b, bool kept);
// Waits until the descriptors handed over by discards are closed, their files' blocks then free.
// Free-space checks call it first.
void ci_compact_await_releases();

// ---- Compaction of a content index ----

struct ContentIndex;

// True when dirFd's volume has room for the copies a compaction makes (the payloads' used bytes
// twice, besides the index's other files).
bool preflight_compact(ContentIndex *index, int dirFd);
// Compacts a frozen index once: 0 on success and for an index already compacted; -1 or an error
// number otherwise, the index then as it was. *corruption tells whether a failure came from
// reading the index.
[[nodiscard]] int index_compact(ContentIndex *index, CICompactCallbacks callbacks, int spareDirFd,
                                bool *corruption);

// Tests set this to n > 0 to end the process (code 78) at step n of the swap: 1 once the shadow
// head is written, 2 once the new head has replaced the old, 4 once the new payloads are in (the
// trie's files not yet), 3 once every new file is in place.
extern std::atomic<long> gCompactSwapExitAtStep;

// A crash between the swap's new head and the last new file leaves a compacted head over old
// files: when new files still wait under the compaction's temporary prefix, they are moved in (the
// old term-id tables and "indexUpdates" removed first) and the rest of the build is deleted. Safe
// to repeat after a crash inside it. The open calls it for a compacted head; 0 or an error.
[[nodiscard]] int index_finishCompactionSwap(int dirFd, const char *prefix);

// Directory moves take the set lock pair before the trie's locks, the swap of a compaction the
// trie's before the set lock pair. A move therefore takes the trie's writer mutex and lock through
// this call, with the set lock pair held: on a frozen index during a swap it refuses (false,
// nothing taken) instead of waiting; otherwise both are held on return (true).
[[nodiscard]] bool index_lockTrieForMove(ContentIndex *index);
void index_unlockTrieAfterMove(ContentIndex *index);
// Whether a compaction of the index is between its swap's first lock and its last release.
bool index_compactionSwapping(const ContentIndex *index);
