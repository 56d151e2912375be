// The table behind the table-backed persistent-id store: "psid.db", a SQLite 3 database with one
// WITHOUT ROWID table psid(key BLOB PRIMARY KEY, value BLOB) holding three kinds of record,
// integers little-endian:
//   name record   key {parent u32, 0 u32, nameLength u16, name, NUL, 0 0}  value id u32
//   id record     key id u32                                             value {parent, 0, ...}
//   master record key {0xFFFFFFFF, 0, 17, "!%-MASTER-FID-%!"}              value next id u32
// New ids gather in one open transaction until the next sync, which commits them with a full
// flush. They are handed out only below a counter already committed ahead of them (the master
// record runs kPsidIdsAhead ids ahead while the store is open), so an id is never handed out twice,
// even when a crash loses the ids made since the last sync. Renames and removals commit on their
// own. The connection runs WAL with synchronous=NORMAL. The table has no lock of its own: the
// caller serialises every call on one store.
#pragma once

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ki {

using psid_t = uint32_t;

constexpr psid_t kPsidRoot = 2;
constexpr psid_t kPsidFirst = 100;    // the first id ever handed out
constexpr size_t kPsidNameMax = 255;  // bytes of one stored component
constexpr psid_t kPsidIdsAhead = 4096;  // ids the committed counter runs ahead of the next id

// Paths kept by id: an open-addressed table of slots into one byte arena, so that a lookup reads
// one slot and the path's bytes. An id is kept once; only a clear forgets.
class KeptPaths {
public:
    // The kept path of id ("/a/b", no NUL) and its length, valid until the next add or clear.
    bool find(psid_t id, const char **path, size_t *length) const;
    // Asks for the cache lines of id's slot, and with bytes those of its path (the slot read).
    void prefetch(psid_t id, bool bytes) const;
    // Keeps path for id unless id is kept already.
    void add(psid_t id, const char *path, size_t length);
    size_t size() const { return count_; }
    void clear();

private:
    struct Slot {
        psid_t id = 0;  // 0: empty (no item has id 0)
        uint32_t length = 0;
        uint64_t offset = 0;  // into bytes_
    };
    size_t slot_of(psid_t id) const;
    void grow();

    std::vector<Slot> slots_;  // a power of two long, at most half full
    std::vector<char> bytes_;
    size_t count_ = 0;
};

struct PersistentIDStore {
    sqlite3 *db = nullptr;
    sqlite3_stmt *get = nullptr;  // value of a key
    sqlite3_stmt *put = nullptr;  // insert or replace a record
    sqlite3_stmt *add = nullptr;  // insert a record that must be new
    sqlite3_stmt *del = nullptr;  // delete a key
    int table = 0;                // root page of the table: 2 in a file this code made
    psid_t nextId = 0;            // the next id to hand out
    psid_t committedNext = 0;     // the master record as last committed: no id at or above it is out
    bool inTransaction = false;
    bool batchHoldsIds = false;   // the open transaction holds ids already handed out
    bool unflushed = false;       // something was committed since the last full flush
    bool lost = false;            // ids handed out were rolled back: no sync may succeed again
    // Paths the walks read ("/a/b", relative to the root), kept until a record is replaced or
    // deleted or a transaction is rolled back: this connection alone writes the file.
    KeptPaths paths;
};

// mode bit 0: the table must exist already (2 when it does not; nothing is created). 0 or an
// error: 2, 12, 22 for a damaged file or master record, else the SQLite result code.
[[nodiscard]] int get_persistent_id_store(const char *path, int mode, PersistentIDStore **out);
// Writes the next id back, makes everything durable and closes.
void release_persistent_id_store(PersistentIDStore *store);
// Commits the ids made since the last sync and makes every change durable (one full flush; none
// when nothing changed). 0 or an error; always an error once ids handed out were lost.
[[nodiscard]] int sync_persistent_id_store(PersistentIDStore *store);

// relPath is relative to the volume root; runs of slashes count as one, "." and ".." are
// refused (22). Components of more than 255 bytes are stored in a cut form of 255 bytes that
// keeps them apart. 0, 2 (not found, without create) or 22.
[[nodiscard]] int get_id_for_path(PersistentIDStore *store, const char *relPath, psid_t *id,
                                  psid_t *parent, int create);
// Builds "/a/b" at the end of buf; *path points at its start ("" for the root). 0, 2 or 22.
[[nodiscard]] int get_path_for_id(PersistentIDStore *store, psid_t id, char **path, char *buf,
                                  int bufLength);
// Paths of many ids read in one read transaction of the table, begun at the first id whose path
// is not kept. The caller holds the store's lock for the reader's life, and nothing changes the
// table meanwhile.
class PathReader {
public:
    explicit PathReader(PersistentIDStore *store);
    ~PathReader();
    PathReader(const PathReader &) = delete;
    PathReader &operator=(const PathReader &) = delete;
    // As get_path_for_id.
    [[nodiscard]] int path_for_id(psid_t id, char **path, char *buf, int bufLength);
    // Begins the read transaction, once, unless a write transaction is open.
    void begin();
    // An id read soon: its kept slot, and with bytes its kept path, are fetched ahead.
    void prefetch(psid_t id, bool bytes) const;

private:
    PersistentIDStore *store_;
    bool tried_ = false, began_ = false;
};
// 0 or 2.
[[nodiscard]] int get_parent_for_id(PersistentIDStore *store, psid_t id, psid_t *parent);
// Removes the item's records (its descendants stay unreachable). 0 or 2.
[[nodiscard]] int remove_path(PersistentIDStore *store, const char *relPath);
// The item keeps its id and moves with its descendants. 0; 2 when the old path is unknown; 22
// for a move into the item's own subtree or a damaged table.
[[nodiscard]] int rename_path(PersistentIDStore *store, const char *oldRelPath,
                              const char *newRelPath);
// The chain of relPath into out (room for kKIPersistentIDStoreMaxOidPath ids): the item with
// includeSelf, its parents, then 2. The count; 0 when nothing resolves.
[[nodiscard]] uint32_t psid_oidPathForPath(PersistentIDStore *store, const char *relPath,
                                           oid_t *out, Boolean includeSelf, int create);

// The stored form of one component (at most 255 bytes, no NUL) into out; its length.
size_t psid_stored_name(const char *name, size_t length, char *out);

}  // namespace ki
