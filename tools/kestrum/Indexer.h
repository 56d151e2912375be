// `kestrum index`: walks a tree and brings the index up to date with it: new and changed items
// are sent with their attributes and text, renamed and moved ones keep their object ids, items
// gone from the tree are deleted. Syncs every N items and at the end, printing each commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrum {

struct IndexOptions {
    uint64_t syncEvery = 1000;   // items between syncs (0: only at the end)
    size_t textCap = 4u << 20;   // bytes of text kept per file
    size_t gzipCap = 16u << 20;  // bytes inflated per gzip file
    int progress = -1;           // -1: when stderr is a terminal
    size_t batch = 256;          // items per bulk update
    unsigned threads = 4;        // threads sending file batches (1: the walk sends them)
    // Bytes of queued updates (text and a little per item) not yet applied that the walk may
    // run ahead by; it waits beyond that. The index holds a queued text several times over (its
    // characters and its tokens), so this bounds several times as much memory. It leaves room
    // for a few batches queued behind those the senders tokenize, so that the index's single
    // applying thread seldom waits for one; beside a commit the walk's memory bound rules.
    uint64_t queuedBytes = 8u << 20;
    // While a commit runs, the walk goes on beside it as long as the process's resident memory
    // stays below this: the set being written, its flush's buffers and the next set grow
    // together then, and how much of that a run of files costs differs tenfold between parts of
    // a tree. The walk stops ahead of the memory the updates still in flight add (a few batches
    // and the queue).
    uint64_t residentBound = uint64_t(212) << 20;
};

struct Manifest;
class Session;

struct PassCounts {
    uint64_t files, folders, bytes, added, changed, renamed, deleted, unchanged, skipped;
    double seconds;
};

// Opens (or creates) the index for the tree and loads the host's record of it (a damaged record
// is started afresh); false with the reason when the index belongs to another tree.
bool open_for_indexing(Session &s, Manifest &m, const std::string &indexDir,
                       const std::string &tree, std::string *error);
// One walk of the tree against the record: new and changed items are sent, renamed and moved
// ones keep their ids, items gone are deleted; then the commit and the record saved. false when
// the last sync did not commit.
bool index_pass(Session &s, Manifest &m, const IndexOptions &options, PassCounts *out);
// A rename seen as it happened (absolute paths in the tree): the item and what it holds keep
// their ids and the index hears of the move; the next pass sends the new attributes.
void index_rename(Session &s, Manifest &m, const std::string &from, const std::string &to);
// A mode, owner or other attribute of the item at path changed (an absolute path in the tree):
// the live queries hear of a permission change of it and, for a folder, of everything below.
void index_permissions_changed(Session &s, const Manifest &m, const std::string &path);

// The exit status: 0, 1 on failure (reason on stderr).
int run_index(const std::string &indexDir, const std::string &tree, const IndexOptions &options);

}  // namespace kestrum
