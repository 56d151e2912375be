// Attribute journals "journalAttr.%d": records of bulk updates and possible moves, appended so
// that accepted updates survive a crash before the next sync, and replayed by the open. A journal
// counts the updates recorded in it that have not yet run; a sync deletes a journal only when that
// count was 0 before its commit, so a record is never lost while its update still waits.
//
// Lock order: an index's journalLock, then the work queues' own locks (records are written and
// their updates queued in one step under journalLock).
#pragma once

#include <kestrum/KITypes.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/KIMutex.h"
#include "core/index/KestrumIndex.h"

struct fd_ptr;

// Record header, all words in host byte order; the object ids follow, then (attribute records
// only) the plist bytes of one array of the entries' attribute dictionaries.
constexpr uint32_t kKIJournalAttrMagic = 0xF00DFEED;
constexpr uint32_t kKIJournalDirMovesMagic = 0xF01DFEED;
constexpr uint32_t kKIJournalFileMovesMagic = 0xF02DFEED;
struct ki_journal_header {
    uint32_t magic;
    uint32_t length;  // bytes after the header
    uint32_t count;   // object ids
};
static_assert(sizeof(ki_journal_header) == 12);

// One journal file. refs: the index's slot or the detached list, plus one per pending update.
struct KIJournal {
    fd_ptr *fd = nullptr;
    int number = 0;
    std::atomic<int32_t> refs{1};
    std::atomic<int64_t> pending{0};  // recorded updates not yet run (or cancelled)
};

// Takes one pending update on journal (NULL: nothing) and returns it, for the update to hand
// back through ki_journal_update_done when it has run or was cancelled.
KIJournal *ki_journal_note_update(KIJournal *journal);
void ki_journal_update_done(KIJournal *journal);
void ki_journal_release(KIJournal *journal);

// The record of an attribute batch (ids and the plist bytes of the dictionaries) or of possible
// moves (ids only): its bytes, ready to write.
std::vector<uint8_t> ki_journal_attr_record(std::span<const uint64_t> oids, const void *plistBytes,
                                            size_t plistLength);
std::vector<uint8_t> ki_journal_moves_record(uint32_t magic, std::span<const uint64_t> oids);

// Appends one record with a single write; a failed or short write is cut back to the journal's
// former end and logged at Error. 0 and the current journal in *journal (not retained), or the
// error number. Opens a new journal when there is none.
[[nodiscard]] int ki_journal_append(KIRef index, const std::vector<uint8_t> &record,
                                    KIJournal **journal) REQUIRES(index->journalLock);

// The current journal's file object. Without one and without detach a new journal is opened,
// numbered above every "journalAttr.%d" in the directory and the sync count. With detach the
// current journal is forgotten (the next record starts a new file) and its file object returned
// retained, for the caller to delete after a commit; a journal whose updates have not all run is
// not returned (NULL) but kept among the detached journals, for a later sync. lock: take the
// journal mutex for the call (else the caller holds it).
fd_ptr *getJournalFd(KIRef index, bool lock, bool detach) NO_THREAD_SAFETY_ANALYSIS;

// The sync's pair: before its commit, detaches the current journal and takes every detached
// journal whose updates have all run; after it, a committed sync deletes those files, a failed
// one puts them back.
struct ki_journal_sync_set {
    std::vector<KIJournal *> journals;
};
ki_journal_sync_set *ki_journals_begin_sync(KIRef index);
void ki_journals_end_sync(KIRef index, ki_journal_sync_set *set, bool committed);
// Journals the index holds (current and detached), without deleting their files; at close.
void ki_journals_close(KIRef index);

// Replays one attribute record (header and payload, length bytes after the header): queues its
// entries as kind 5 updates with options 0x4, attached to journal. A record whose ids do not fit
// its length, whose plist does not read, or whose array does not hold count dictionaries is
// skipped: false.
bool ki_playBackRecord(KIRef index, const ki_journal_header *record, KIJournal *journal);

// The open's replay (writable indexes): every leftover journal in number order, each record by
// record up to a torn tail or an unknown magic; each becomes a detached journal whose replayed
// updates it counts, so it stays on disk until a sync has made them durable. A new current
// journal is opened above all of them. 0, or an error number when the directory cannot be read.
int ki_journal_replay_at_open(KIRef index);

// What the replay found in one journal's bytes (for checks): records applied, skipped, and the
// offset where the walk stopped.
struct ki_journal_walk {
    size_t applied = 0, skipped = 0;
    uint64_t end = 0;
    bool torn = false;  // stopped at a record that runs past the end, or an unknown magic
};
ki_journal_walk ki_journal_replay_file(KIRef index, KIJournal *journal);

// Appends a possible-moves record (files: 0xF02DFEED, else 0xF01DFEED) for count ids and returns
// the journal it went to (not retained), NULL for none. Caller holds journalLock.
KIJournal *journalMoves(KIRef index, uint32_t count, const uint64_t *ids, bool files)
    REQUIRES(index->journalLock);
