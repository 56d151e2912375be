// Attribute journals: writing records, detaching and deleting journals around syncs, and the
// open's replay. Records are appended with one write each so that a crash leaves at most a torn
// tail, which the replay recognises and stops at.
#include "core/index/KIJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <host/QVPlistBytes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "core/index/KIBulkSetAttributes.h"
#include "core/index/KIMove.h"

namespace {

constexpr char kJournalPrefix[] = "journalAttr.";
constexpr size_t kMaxRecord = size_t(1) << 31;  // a length word past this is damage

// The number of a "journalAttr.%d" name, -1 for any other name.
int journal_number(const char *name) {
    // sizeof counts the terminating zero, so one is taken off to compare and skip just the visible
    // prefix.
    const size_t n = sizeof kJournalPrefix - 1;
    if (std::strncmp(name, kJournalPrefix, n) != 0) return -1;
    const char *digits = name + n;
    // At most nine digits are accepted, so the largest value, 999999999, still fits an int and
    // atoi cannot overflow. A bare prefix with no digits is refused as well.
    if (!*digits || std::strlen(digits) > 9) return -1;
    for (const char *p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    return std::atoi(digits);
}

// Numbers of every journal in the directory, ascending; false when it cannot be read.
bool list_journals(int dirfd, std::vector<int> *numbers) {
    DIR *d = open_listing(dirfd);
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        const int k = journal_number(e->d_name);
        if (k >= 0) numbers->push_back(k);
    }
    closedir(d);
    // readdir returns names in no useful order. Callers depend on the sort: open_new_journal takes
    // back() as the highest number, and the replay at open goes through the files from lowest to
    // highest.
    std::sort(numbers->begin(), numbers->end());
    return true;
}

void journal_name(int number, char *name, size_t size) {
    std::snprintf(name, size, "%s%d", kJournalPrefix, number);
}

// A new, empty journal numbered above the sync count and every journal in the directory.
KIJournal *open_new_journal(KIRef index) {
    std::vector<int> existing;
    (void)list_journals(index->dirFd, &existing);
    // With a sync count of 5 and journals 3 and 9 on disk, the first number tried is 10, and the
    // count becomes 11 once that file is created. With no journals on disk the sync count itself
    // is used. If the listing failed, this start may be too low, but O_EXCL below still keeps an
    // existing journal from being opened as new.
    int number = std::max<int>(index->syncCount.load(), existing.empty() ? 0 : existing.back() + 1);
    for (int tries = 0; tries < 64; ++tries, ++number) {
        char name[64];
        journal_name(number, name, sizeof name);
        fd_ptr *fd =
            fd_create(index->dirFd, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC);
        if (!fd) {
            // A name already taken only moves the search to the next number, for up to 64 tries.
            // Any other error ends it at once.
            if (errno == EEXIST) continue;
            kiLogError(LOG_STORE, "Cannot create %s: %d", name, errno);
            return nullptr;
        }
        // The name must exist before the first record is written into it.
        FdPin pin(fd);
        if (!pin) {
            kiLogError(LOG_STORE, "Cannot open %s: %d", name, errno);
            fd_release(fd);
            return nullptr;
        }
        // The new journal starts with one reference, which belongs to whichever holder the caller
        // stores it in. If the allocation fails, the file just created is unlinked so that no
        // empty journal stays behind.
        auto *journal = new (std::nothrow) KIJournal;
        if (!journal) {
            (void)fd_unlink(fd);
            fd_release(fd);
            return nullptr;
        }
        journal->fd = fd;
        journal->number = number;
        // The count moves past every name tried; the next sync stores it.
        index->syncCount.store(number + 1);
        return journal;
    }
    kiLogError(LOG_STORE, "No free journal name from %d", number);
    return nullptr;
}

void put_u32(std::vector<uint8_t> &out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }

// Lays out header, ids and payload without gaps. Two ids and a 10-byte payload give a length word
// of 26 and 38 bytes in all, with the ids at offset 12 and the payload at 28. The length word has
// 32 bits; ki_journal_append refuses records too large for it before they are written.
std::vector<uint8_t> make_record(uint32_t magic, std::span<const uint64_t> oids,
                                 const void *payload, size_t payloadLength) {
    const size_t idBytes = oids.size() * 8;
    std::vector<uint8_t> out(sizeof(ki_journal_header) + idBytes + payloadLength);
    put_u32(out, 0, magic);
    put_u32(out, 4, uint32_t(idBytes + payloadLength));
    put_u32(out, 8, uint32_t(oids.size()));
    // The tests for zero matter: with neither ids nor payload the vector ends at byte 12, and
    // out[12] would lie outside it.
    if (idBytes) std::memcpy(&out[12], oids.data(), idBytes);
    if (payloadLength) std::memcpy(&out[12 + idBytes], payload, payloadLength);
    return out;
}

// Hands the ids of one possible-moves record to the moves, as one group under parent -1.
void replay_moves(KIRef index, const uint64_t *ids, uint32_t count, bool directories,
                  KIJournal *journal) {
    // The list is the parent word, the number of ids, then the ids. Three ids make five words, so
    // 40 bytes are passed on.
    std::vector<uint64_t> list;
    list.reserve(count + 2);
    list.push_back(~uint64_t(0));
    list.push_back(count);
    list.insert(list.end(), ids, ids + count);
    const size_t bytes = list.size() * 8;
    if (directories)
        ki_possible_moves_bulk(index, nullptr, 0, list.data(), bytes, journal);
    else
        ki_possible_moves_bulk(index, list.data(), bytes, nullptr, 0, journal);
}

bool read_exact(int fd, void *buf, size_t n, off_t at) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        const ssize_t got = pread(fd, p, n, at);
        // pread may return fewer bytes than asked for, so the loop goes on from where it stopped.
        // Only an interrupted call is retried; end of file before n bytes counts as failure, and a
        // request for 0 bytes succeeds without reading.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        p += got, n -= size_t(got), at += got;
    }
    return true;
}

}  // namespace

KIJournal *ki_journal_note_update(KIJournal *journal) {
    if (!journal) return nullptr;
    // Two counts with different jobs: refs keeps the object in memory, pending keeps a sync from
    // taking the file for deletion. The caller must already hold the journal alive, through its
    // own reference or the index's.
    journal->refs.fetch_add(1);
    journal->pending.fetch_add(1);
    return journal;
}

void ki_journal_update_done(KIJournal *journal) {
    if (!journal) return;
    // pending goes down before the reference is given back, because the release may delete the
    // journal and nothing may touch it afterwards.
    journal->pending.fetch_sub(1);
    ki_journal_release(journal);
}

void ki_journal_release(KIJournal *journal) {
    // fetch_sub returns the value before the subtraction, so 1 marks the last holder. Only that
    // one frees the object; the file stays on disk, since unlinking is left to
    // ki_journals_end_sync.
    if (!journal || journal->refs.fetch_sub(1) != 1) return;
    fd_release(journal->fd);
    delete journal;
}

std::vector<uint8_t> ki_journal_attr_record(std::span<const uint64_t> oids, const void *plistBytes,
                                            size_t plistLength) {
    return make_record(kKIJournalAttrMagic, oids, plistBytes, plistLength);
}

std::vector<uint8_t> ki_journal_moves_record(uint32_t magic, std::span<const uint64_t> oids) {
    return make_record(magic, oids, nullptr, 0);
}

int ki_journal_append(KIRef index, const std::vector<uint8_t> &record, KIJournal **out) {
    if (out) *out = nullptr;
    // The limit covers the whole record, header included, so a record accepted here also passes
    // the replay's check of its length word against the same constant.
    if (record.size() > kMaxRecord) return ki::kErrTooBig;
    if (!index->journal) index->journal = open_new_journal(index);
    KIJournal *journal = index->journal;
    if (!journal) return errno ? errno : ki::kErrInvalid;
    FdPin pin(journal->fd);
    if (!pin) return errno ? errno : ki::kErrInvalid;
    struct stat st;
    // The size is taken before the write because it is the point to cut back to if the write
    // fails. This relies on the caller holding journalLock: a record appended in between by
    // someone else would be cut off too.
    if (fstat(pin.fd(), &st) != 0) return errno;
    const ssize_t n = write(pin.fd(), record.data(), record.size());
    ki_count_index_write();
    if (n == ssize_t(record.size())) {
        if (out) *out = journal;
        return 0;
    }
    // A short write sets no errno, so it is reported as lack of space. The value is saved before
    // ftruncate, which may change errno.
    const int err = n < 0 ? errno : ki::kErrNoSpace;
    // A partial record would end every later replay at this point: cut it off.
    const int cut = ftruncate(pin.fd(), st.st_size);
    kiLogError(LOG_STORE, "Error writing to log file: %d (%zd of %zu bytes, cut back: %d)", err, n,
               record.size(), cut == 0 ? 0 : errno);
    return err;
}

fd_ptr *getJournalFd(KIRef index, bool lock, bool detach) {
    if (lock) index->journalLock.lock();
    fd_ptr *result = nullptr;
    if (detach) {
        KIJournal *journal = index->journal;
        index->journal = nullptr;
        // Once the index's slot is cleared, ki_journal_append opens a new file for the next
        // record, so no later append reaches this journal.
        if (journal && journal->pending.load() == 0) {
            // The file object is retained before the journal is released, because that release may
            // be the last one and would give up the journal's own hold on it.
            result = fd_retain(journal->fd);
            ki_journal_release(journal);
        } else if (journal) {
            // The list takes over the reference the slot held, so the count does not change.
            index->detachedJournals.push_back(journal);
        }
    } else {
        // In this branch the file object comes back without an extra reference: it belongs to the
        // current journal and lasts only as long as that journal does.
        if (!index->journal) index->journal = open_new_journal(index);
        if (index->journal) result = index->journal->fd;
    }
    if (lock) index->journalLock.unlock();
    return result;
}

ki_journal_sync_set *ki_journals_begin_sync(KIRef index) {
    auto *set = new (std::nothrow) ki_journal_sync_set;
    // Nothing has been detached yet at this point, so a failed allocation leaves the index as it
    // was. ki_journals_end_sync accepts the null set.
    if (!set) return nullptr;
    KIMutexLock lock(index->journalLock);
    if (index->journal) index->detachedJournals.push_back(index->journal);
    index->journal = nullptr;
    auto &detached = index->detachedJournals;
    for (auto it = detached.begin(); it != detached.end();) {
        // With journal 5 detached and two updates pending, 6 detached with none and 7 current with
        // none, the set receives 6 and 7 while 5 stays for a later sync. References move with the
        // pointers, so no count changes.
        if ((*it)->pending.load() == 0) {
            set->journals.push_back(*it);
            it = detached.erase(it);
        } else {
            ++it;
        }
    }
    return set;
}

void ki_journals_end_sync(KIRef index, ki_journal_sync_set *set, bool committed) {
    if (!set) return;
    if (committed) {
        for (KIJournal *journal : set->journals) {
            // A file that is already gone is as good as deleted. After any other error the journal
            // object is still released and its file remains, to be found by the next open's
            // listing.
            if (fd_unlink(journal->fd) != 0 && errno != ENOENT)
                kiLogError(LOG_STORE, "Cannot delete journal %d: %d", journal->number, errno);
            ki_journal_release(journal);
        }
    } else {
        KIMutexLock lock(index->journalLock);
        // Older than anything detached since: they go first, so a later sync keeps the order.
        index->detachedJournals.insert(index->detachedJournals.begin(), set->journals.begin(),
                                       set->journals.end());
    }
    delete set;
}

void ki_journals_close(KIRef index) {
    std::vector<KIJournal *> all;
    {
        KIMutexLock lock(index->journalLock);
        all.swap(index->detachedJournals);
        if (index->journal) all.push_back(index->journal);
        index->journal = nullptr;
    }
    // The releases run after the lock is dropped. Each gives up only the index's reference: a
    // journal with updates still pending lives on until the last of them calls
    // ki_journal_update_done.
    for (KIJournal *journal : all) ki_journal_release(journal);
}

bool ki_playBackRecord(KIRef index, const ki_journal_header *record, KIJournal *journal) {
    const uint32_t count = record->count;
    // The product is computed in 64 bits. In 32 bits a damaged count of 0x20000001 would wrap to 8
    // bytes, pass the check and send the reads below far past the record.
    if (uint64_t(count) * 8 > record->length) {
        kiLogError(LOG_STORE, "Journal record of %u ids in %u bytes skipped", count,
                   record->length);
        return false;
    }
    const auto *base = reinterpret_cast<const uint8_t *>(record + 1);
    const size_t plistLength = record->length - size_t(count) * 8;
    QVPlistBytesRef plist =
        QVPlistBytesCreate(nullptr, base + size_t(count) * 8, TSIndex(plistLength));
    TSTypeRef root = plist ? QVPlistBytesCopyPlistAtIndex(plist, 0) : nullptr;
    if (plist) TSRelease(plist);
    // The array must have exactly as many entries as there are ids, because ids and dictionaries
    // are paired by position alone. One entry that is not a dictionary rejects the whole record,
    // so it is never applied in part.
    bool ok = root && TSGetTypeID(root) == TSArrayGetTypeID() &&
              TSArrayGetCount(static_cast<TSArrayRef>(root)) == TSIndex(count);
    std::vector<oid_t> oids;
    std::vector<TSDictionaryRef> values;
    if (ok) {
        // Both arrays get an empty entry at index 0 and the real entries start at 1, which is why
        // the request's count is one more than the record's. A record of 3 ids gives arrays of 4.
        oids.resize(size_t(count) + 1);
        values.resize(size_t(count) + 1);
        oids[0] = 0;
        values[0] = nullptr;
        // The ids are copied as bytes: they start 12 bytes into the record, which is not a
        // multiple of their 8-byte size.
        std::memcpy(&oids[1], base, size_t(count) * 8);
        auto *array = static_cast<TSArrayRef>(root);
        for (uint32_t i = 0; i < count && ok; ++i) {
            TSTypeRef v = TSArrayGetValueAtIndex(array, TSIndex(i));
            ok = v && TSGetTypeID(v) == TSDictionaryGetTypeID();
            values[i + 1] = static_cast<TSDictionaryRef>(v);
        }
    }
    if (!ok) {
        kiLogError(LOG_STORE, "Journal record of %u ids without as many dictionaries skipped",
                   count);
    } else if (count > 0) {
        ki_bulk_request request;
        request.oids = oids.data();
        request.count = TSIndex(count) + 1;
        request.attributes = values.data();
        request.options = kKIUpdImporterVisible;
        request.kind = 5;
        ki_bulk_set_attributes(index, request, journal);
    }
    // values only borrows the dictionaries from root, so root must live until the bulk call has
    // returned. A rejected record also reaches this release.
    if (root) TSRelease(root);
    return ok;
}

ki_journal_walk ki_journal_replay_file(KIRef index, KIJournal *journal) {
    ki_journal_walk walk;
    FdPin pin(journal->fd);
    struct stat st;
    if (!pin || fstat(pin.fd(), &st) != 0) {
        kiLogError(LOG_GENERAL, "read error (%d)\n", errno);
        walk.torn = true;
        return walk;
    }
    const uint64_t size = uint64_t(st.st_size);
    std::vector<uint8_t> buffer;
    uint64_t at = 0;
    while (at < size) {
        ki_journal_header h;
        // at is below size here, so the subtraction cannot wrap, and testing for a full header
        // first keeps the later size - at - sizeof h from wrapping. With 30 bytes left, a header
        // whose length word is 20 is torn, because only 18 bytes follow it.
        if (size - at < sizeof h || !read_exact(pin.fd(), &h, sizeof h, off_t(at))) {
            walk.torn = true;
            break;
        }
        const bool attr = h.magic == kKIJournalAttrMagic;
        const bool moves =
            h.magic == kKIJournalDirMovesMagic || h.magic == kKIJournalFileMovesMagic;
        if ((!attr && !moves) || h.length > kMaxRecord || size - at - sizeof h < h.length) {
            walk.torn = true;  // unknown magic or a record cut short: nothing after it is read
            break;
        }
        // ki_playBackRecord expects the payload directly behind its header, so both are put
        // together in one buffer, which is reused from record to record.
        buffer.resize(sizeof h + h.length);
        if (!read_exact(pin.fd(), buffer.data() + sizeof h, h.length, off_t(at + sizeof h))) {
            kiLogError(LOG_GENERAL, "read error (%d)\n", errno);
            walk.torn = true;
            break;
        }
        std::memcpy(buffer.data(), &h, sizeof h);
        if (attr) {
            const bool applied = ki_playBackRecord(
                index, reinterpret_cast<const ki_journal_header *>(buffer.data()), journal);
            // A rejected attribute record is only counted: its length has been checked against the
            // file, so the walk can still step over it to the next one.
            applied ? ++walk.applied : ++walk.skipped;
        } else if (uint64_t(h.count) * 8 != h.length) {
            // A moves record has no payload besides its ids, so the two lengths must match
            // exactly. Unlike a rejected attribute record, a mismatch here stops the walk.
            kiLogError(LOG_STORE, "Moves record of %u ids in %u bytes ends the replay", h.count,
                       h.length);
            walk.torn = true;
            break;
        } else {
            if (h.count)
                replay_moves(index, reinterpret_cast<const uint64_t *>(buffer.data() + sizeof h),
                             h.count, h.magic == kKIJournalDirMovesMagic, journal);
            ++walk.applied;
        }
        at += sizeof h + h.length;
        ki_index_crash_point("journal.record");
    }
    // After an early stop this is the offset where the refused record begins, not where reading
    // broke off.
    walk.end = at;
    return walk;
}

int ki_journal_replay_at_open(KIRef index) {
    std::vector<int> numbers;
    if (!list_journals(index->dirFd, &numbers)) {
        kiLogError(LOG_GENERAL, "read error (%d)\n", errno);
        return errno ? errno : ki::kErrInvalid;
    }
    std::vector<KIJournal *> replayed;
    for (int number : numbers) {
        char name[64];
        journal_name(number, name, sizeof name);
        fd_ptr *fd = fd_create(index->dirFd, name, O_RDWR | O_APPEND | O_CLOEXEC);
        if (!fd) {
            kiLogError(LOG_GENERAL, "read error (%d)\n", errno);
            // A journal that cannot be opened is passed over and its file left in place; the
            // others are still replayed and the open does not fail for it.
            continue;
        }
        auto *journal = new (std::nothrow) KIJournal;
        if (!journal) {
            fd_release(fd);
            continue;
        }
        journal->fd = fd;
        journal->number = number;
        (void)fd_no_cache(fd, true);
        const ki_journal_walk walk = ki_journal_replay_file(index, journal);
        kiLogInfo(LOG_GENERAL, "Replayed %s: %zu records, %zu skipped%s", name, walk.applied,
                  walk.skipped, walk.torn ? ", torn tail" : "");
        replayed.push_back(journal);
    }
    // The journals join the detached list only after every file has been replayed, so a sync that
    // begins earlier cannot take one whose records are still being read. Their first reference
    // passes to the list.
    KIMutexLock lock(index->journalLock);
    // Oldest first, as a sync takes them; the next record opens a journal above all of these.
    index->detachedJournals.insert(index->detachedJournals.end(), replayed.begin(), replayed.end());
    return 0;
}

KIJournal *journalMoves(KIRef index, uint32_t count, const uint64_t *ids, bool files) {
    if (count == 0) return nullptr;
    KIJournal *journal = nullptr;
    const int err = ki_journal_append(
        index,
        ki_journal_moves_record(files ? kKIJournalFileMovesMagic : kKIJournalDirMovesMagic,
                                std::span<const uint64_t>(ids, count)),
        &journal);
    // A failed append is logged but not returned. The result is then null, as it is for count 0,
    // so the caller cannot tell the two apart and has no journal to count its moves in.
    if (err) kiLogInfo(LOG_STORE, "Error writing to log file: %d", err);
    return journal;
}
