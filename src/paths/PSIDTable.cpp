// The table of the table-backed persistent-id store over SQLite 3: records, the next-id counter,
// path walks, rename and remove. Statements are prepared once with bound parameters only. New
// ids gather in one transaction until a sync; the master record is committed ahead of them before
// they are handed out, so a crash at any moment leaves the counter past every id handed out.
#include "paths/PSIDTable.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "base/KIErrors.h"
#include "base/KIHash.h"
#include "base/KILog.h"
#include "paths/PSIDPaths.h"

namespace ki {

namespace {

constexpr char kMasterName[] = "!%-MASTER-FID-%!";    // 16 bytes and its NUL
constexpr size_t kRecordMax = 12 + kPsidNameMax + 1;  // 268
constexpr size_t kCutPrefix = kPsidNameMax - 17;      // then "~" and 16 hex digits

// One ItemRecord: parent, 0, nameLength (with its NUL), name, NUL, two zero bytes.
struct Record {
    uint8_t bytes[kRecordMax];
    size_t size = 0;
};

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Record make_record(psid_t parent, const char *name, size_t length) {
    Record r;
    memset(r.bytes, 0, sizeof r.bytes);
    put32(r.bytes, parent);
    const size_t nameLength = length + 1;
    r.bytes[8] = uint8_t(nameLength);
    r.bytes[9] = uint8_t(nameLength >> 8);
    memcpy(r.bytes + 10, name, length);
    r.size = 12 + nameLength;
    return r;
}

Record master_record() { return make_record(0xFFFFFFFFu, kMasterName, sizeof kMasterName - 1); }

// A stored id record checked whole: its parent and its name (NUL-terminated inside the record).
struct ItemView {
    psid_t parent = 0;
    const char *name = nullptr;
    size_t nameLength = 0;  // with its NUL
};

bool parse_item(const void *blob, int size, ItemView *out) {
    if (!blob || size < 13 || size_t(size) > kRecordMax) return false;
    auto *b = static_cast<const uint8_t *>(blob);
    const size_t nameLength = size_t(b[8]) | size_t(b[9]) << 8;
    if (nameLength < 1 || nameLength > kPsidNameMax + 1 || 12 + nameLength != size_t(size))
        return false;
    const char *name = reinterpret_cast<const char *>(b + 10);
    if (name[nameLength - 1] != '\0' || memchr(name, '\0', nameLength - 1) ||
        memchr(name, '/', nameLength - 1))
        return false;
    out->parent = get32(b);
    out->name = name;
    out->nameLength = nameLength;
    return true;
}

int sql_error(PersistentIDStore *store, const char *what, int rc) {
    kiLogError(LOG_STORE, "psid: %s failed; rc = %d (%s)", what, rc, sqlite3_errmsg(store->db));
    return rc;
}

// Result codes that mean the file itself is damaged.
bool damaged(int rc) {
    rc &= 0xFF;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_FORMAT;
}

// Where the table's errors go: damage as 22, the rest as SQLite's code.
int table_error(PersistentIDStore *store, const char *what, int rc) {
    sql_error(store, what, rc);
    return damaged(rc) ? kErrInvalid : rc;
}

int exec(PersistentIDStore *store, const char *sql) {
    char *msg = nullptr;
    const int rc = sqlite3_exec(store->db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        kiLogError(LOG_STORE, "psid: \"%s\" failed; rc = %d (%s)", sql, rc, msg ? msg : "");
    sqlite3_free(msg);
    return rc;
}

// _sqlite_get: the value of key into buf. The value's length, -1 when absent or empty; a value
// longer than buf is read to buf's length. rc receives SQLite's error, SQLITE_OK otherwise.
int _sqlite_get(PersistentIDStore *store, const uint8_t *key, size_t keyLength, uint8_t *buf,
                size_t bufLength, int *rc) {
    sqlite3_stmt *s = store->get;
    sqlite3_bind_blob(s, 1, key, int(keyLength), SQLITE_STATIC);
    int result = -1;
    *rc = sqlite3_step(s);
    if (*rc == SQLITE_ROW) {
        *rc = SQLITE_OK;
        const void *data = sqlite3_column_blob(s, 0);
        const int n = sqlite3_column_bytes(s, 0);
        if (data && n > 0) {
            size_t take = size_t(n);
            if (take > bufLength) {
                kiLogInfo(LOG_STORE, "_sqlite_get: buffer is too small");
                take = bufLength;
            }
            memcpy(buf, data, take);
            result = n;
        }
    } else if (*rc == SQLITE_DONE) {
        *rc = SQLITE_OK;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return result;
}

int bind_step(sqlite3_stmt *s, const uint8_t *key, size_t keyLength, const uint8_t *value,
              size_t valueLength) {
    sqlite3_bind_blob(s, 1, key, int(keyLength), SQLITE_STATIC);
    if (value) sqlite3_bind_blob(s, 2, value, int(valueLength), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Drops every kept path: a record was replaced or deleted, or changes were rolled back.
void forget_paths(PersistentIDStore *store) { store->paths.clear(); }

int _sqlite_bulkBegin(PersistentIDStore *store) {
    if (store->inTransaction) return SQLITE_OK;
    const int rc = exec(store, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) store->inTransaction = true;
    return rc;
}

// The open transaction is gone: ids it held that were handed out are lost.
void transaction_ended(PersistentIDStore *store, bool committed) {
    if (!committed && store->batchHoldsIds) {
        kiLogError(LOG_STORE, "psid: ids handed out since the last sync were rolled back");
        store->lost = true;
    }
    if (committed) store->unflushed = true;
    else forget_paths(store);
    store->batchHoldsIds = false;
    store->inTransaction = false;
}

int _sqlite_bulkEnd(PersistentIDStore *store) {
    if (!store->inTransaction) return SQLITE_OK;
    const int rc = exec(store, "COMMIT");
    if (rc != SQLITE_OK) {
        kiLogError(LOG_STORE, "sqlite3BtreeCommit failed; rc = %d", rc);
        if (!sqlite3_get_autocommit(store->db)) exec(store, "ROLLBACK");
    }
    transaction_ended(store, rc == SQLITE_OK);
    return rc;
}

void _sqlite_abort(PersistentIDStore *store) {
    if (!store->inTransaction) return;
    if (!sqlite3_get_autocommit(store->db)) exec(store, "ROLLBACK");
    transaction_ended(store, false);
}

// After a failed write: SQLite may have rolled the whole transaction back by itself.
void note_failed_write(PersistentIDStore *store) {
    if (store->inTransaction && sqlite3_get_autocommit(store->db)) transaction_ended(store, false);
}

int put_master(PersistentIDStore *store, psid_t next) {
    const Record m = master_record();
    uint8_t v[4];
    put32(v, next);
    return bind_step(store->put, m.bytes, m.size, v, 4);
}

// Commits the open transaction (one is begun when none is) with the counter at next.
int commit_with_master(PersistentIDStore *store, psid_t next) {
    int rc = _sqlite_bulkBegin(store);
    if (rc == SQLITE_OK && (rc = put_master(store, next)) != SQLITE_OK) {
        note_failed_write(store);
        _sqlite_abort(store);
    }
    if (rc == SQLITE_OK && (rc = _sqlite_bulkEnd(store)) == SQLITE_OK) store->committedNext = next;
    return rc;
}

// Makes sure that at least need ids below the committed counter are free to hand out, committing
// what the open transaction holds together with a counter kPsidIdsAhead further on.
int ensure_ids_ahead(PersistentIDStore *store, psid_t need) {
    if (store->committedNext > store->nextId && store->committedNext - store->nextId >= need)
        return SQLITE_OK;
    const psid_t room = 0xFFFFFFFFu - store->nextId;
    return commit_with_master(store, store->nextId + (room < kPsidIdsAhead ? room : kPsidIdsAhead));
}

// The id record of id. 0, 2 when missing, 22 when damaged.
int read_item(PersistentIDStore *store, psid_t id, uint8_t (&buf)[kRecordMax], ItemView *out) {
    uint8_t key[4];
    put32(key, id);
    int rc;
    const int n = _sqlite_get(store, key, 4, buf, sizeof buf, &rc);
    if (rc != SQLITE_OK) return table_error(store, "reading an id record", rc);
    if (n < 0) return kErrNotFound;
    if (!parse_item(buf, n, out)) {
        kiLogError(LOG_STORE, "psid: id record of %u is damaged (%d bytes)", id, n);
        return kErrInvalid;
    }
    return 0;
}

// The id named {parent, name}: 0 with *id, 2 when missing, 22 or SQLite's code on error.
int lookup_name(PersistentIDStore *store, psid_t parent, const char *name, size_t length,
                psid_t *id) {
    const Record r = make_record(parent, name, length);
    uint8_t v[8];
    int rc;
    const int n = _sqlite_get(store, r.bytes, r.size, v, sizeof v, &rc);
    if (rc != SQLITE_OK) return table_error(store, "reading a name record", rc);
    if (n < 0) return kErrNotFound;
    if (n != 4) {
        kiLogError(LOG_STORE, "psid: name record %s under %u is damaged", name, parent);
        return kErrInvalid;
    }
    *id = get32(v);
    return 0;
}

// _psid_insert: name and id records of a new id, inside the caller's transaction.
int _psid_insert(PersistentIDStore *store, psid_t parent, const char *name, size_t length,
                 psid_t id) {
    const Record r = make_record(parent, name, length);
    uint8_t idKey[4];
    put32(idKey, id);
    int rc = bind_step(store->add, r.bytes, r.size, idKey, 4);
    if (rc != SQLITE_OK) {
        kiLogError(LOG_STORE, "psid-insert: failed to store fid 0x%x for path %s (rc %d)", id, name,
                   rc);
        note_failed_write(store);
        return kErrInvalid;
    }
    kiLogDebug(LOG_STORE, "psid-insert: fid 0x%x for path %s", id, name);
    // A plain insert: an id record already there would mean the counter fell behind.
    rc = bind_step(store->add, idKey, 4, r.bytes, r.size);
    if (rc != SQLITE_OK) {
        kiLogError(LOG_STORE, "psid-insert: failed to store path %s for fid 0x%x (rc %d)", name, id,
                   rc);
        note_failed_write(store);
        if (store->inTransaction) (void)bind_step(store->del, r.bytes, r.size, nullptr, 0);
        return kErrInvalid;
    }
    kiLogDebug(LOG_STORE, "psid-insert: store path %s for fid 0x%x", name, id);
    return 0;
}

// The largest id of any id record, 0 when none (a full scan; only when the counter is in doubt).
int largest_id(PersistentIDStore *store, psid_t *largest) {
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(store->db, "SELECT key FROM psid WHERE length(key) = 4", -1, &s,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
    psid_t best = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const void *k = sqlite3_column_blob(s, 0);
        if (k && sqlite3_column_bytes(s, 0) == 4) {
            const psid_t id = get32(static_cast<const uint8_t *>(k));
            if (id != 0xFFFFFFFFu && id > best) best = id;
        }
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return rc;
    *largest = best;
    return SQLITE_OK;
}

void close_statements(PersistentIDStore *store) {
    for (sqlite3_stmt **s : {&store->get, &store->put, &store->add, &store->del}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

void close_store(PersistentIDStore *store) {
    if (!store) return;
    _sqlite_abort(store);
    close_statements(store);
    if (store->db) sqlite3_close_v2(store->db);
    delete store;
}

int prepare_statements(PersistentIDStore *store) {
    struct {
        sqlite3_stmt **stmt;
        const char *sql;
    } const kStatements[] = {
        {&store->get, "SELECT value FROM psid WHERE key = ?1"},
        {&store->put, "INSERT OR REPLACE INTO psid (key, value) VALUES (?1, ?2)"},
        {&store->add, "INSERT INTO psid (key, value) VALUES (?1, ?2)"},
        {&store->del, "DELETE FROM psid WHERE key = ?1"},
    };
    for (const auto &s : kStatements) {
        const int rc =
            sqlite3_prepare_v3(store->db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr);
        if (rc != SQLITE_OK) return sql_error(store, "preparing a statement", rc);
    }
    return SQLITE_OK;
}

// The root page of the table, 0 when there is none.
int find_table(PersistentIDStore *store, int *rootPage) {
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(
        store->db, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'psid'", -1,
        &s, nullptr);
    if (rc != SQLITE_OK) return rc;
    *rootPage = 0;
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) *rootPage = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads the master record into nextId and makes sure no id at or above it is in use. 0, 2 when
// there is no master record, else an error.
int read_master(PersistentIDStore *store, const char *path) {
    const Record m = master_record();
    uint8_t v[8];
    int rc;
    const int n = _sqlite_get(store, m.bytes, m.size, v, sizeof v, &rc);
    if (rc != SQLITE_OK) return rc;
    if (n < 0) {
        kiLogInfo(LOG_STORE, "sqlite3BtreeMoveto failed; rc = %d", kErrNotFound);
        return kErrNotFound;
    }
    if (n != 4) {
        kiLogError(LOG_STORE, "psid: could not find master fid; rc = %d", n);
        return kErrInvalid;
    }
    store->nextId = get32(v);
    if (store->nextId < kPsidFirst) {
        kiLogError(LOG_STORE, "psid: %s : danger! master fid %d looks bad! resetting", path,
                   int(store->nextId));
        return 0;
    }
    // An id record at the next id means ids were handed out past the counter.
    uint8_t buf[kRecordMax];
    ItemView item;
    const int err = read_item(store, store->nextId, buf, &item);
    if (err == kErrNotFound) return 0;
    psid_t largest = 0;
    if ((rc = largest_id(store, &largest)) != SQLITE_OK) return rc;
    kiLogError(LOG_STORE, "psid: %s : master fid %u is in use; moving it past %u", path,
               store->nextId, largest);
    if (largest == 0xFFFFFFFEu) return kErrNoSpace;
    if ((rc = commit_with_master(store, largest + 1)) != SQLITE_OK) return rc;
    store->nextId = largest + 1;
    return 0;
}

// Creates the table (when missing) and its master record; a table that already holds ids gets
// a counter past the largest of them.
int create_table(PersistentIDStore *store, const char *path) {
    kiLogInfo(LOG_STORE, "psid: creating db: %s", path);
    int rc;
    if ((rc = _sqlite_bulkBegin(store)) != SQLITE_OK) {
        kiLogInfo(LOG_STORE, "Couldn't begin transaction; rc = %d", rc);
        return rc;
    }
    rc = exec(store,
              "CREATE TABLE IF NOT EXISTS psid (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID");
    if (rc == SQLITE_OK) rc = find_table(store, &store->table);
    if (rc != SQLITE_OK) {
        kiLogInfo(LOG_STORE, "Couldn't create table; rc = %d", rc);
        _sqlite_abort(store);
        return rc;
    }
    if (store->table != 2)
        kiLogInfo(LOG_STORE, "psid: %s : danger! ps store table id %d looks bad! resetting", path,
                  store->table);
    if (!store->get && (rc = prepare_statements(store)) != SQLITE_OK) {
        _sqlite_abort(store);
        return rc;
    }
    psid_t largest = 0;
    if ((rc = largest_id(store, &largest)) == SQLITE_OK)
        rc = put_master(store, largest >= kPsidFirst ? largest + 1 : kPsidFirst);
    if (rc != SQLITE_OK) {
        kiLogInfo(LOG_STORE, "Couldn't insert key; rc = %d", rc);
        _sqlite_abort(store);
        return rc;
    }
    store->nextId = largest >= kPsidFirst ? largest + 1 : kPsidFirst;
    if ((rc = _sqlite_bulkEnd(store)) != SQLITE_OK) {
        kiLogInfo(LOG_STORE, "Couldn't commit btree; rc = %d", rc);
        return rc;
    }
    store->committedNext = store->nextId;
    return sync_persistent_id_store(store);
}

// Commits the open transaction with the counter at next and a full flush of the log. Nothing is
// written when nothing changed since the last such flush. The log is copied into the table by
// SQLite's own checkpoints as it grows.
int durable_master(PersistentIDStore *store, psid_t next) {
    if (!store->inTransaction && !store->unflushed && store->committedNext == next)
        return SQLITE_OK;
    // The safety level holds between transactions only: what is open commits first, and the
    // master record's own commit then flushes the log with everything before it.
    int rc = _sqlite_bulkEnd(store);
    if (rc == SQLITE_OK) rc = exec(store, "PRAGMA synchronous = FULL");
    if (rc != SQLITE_OK) return rc;
    rc = commit_with_master(store, next);
    const int back = exec(store, "PRAGMA synchronous = NORMAL");
    if (rc == SQLITE_OK) store->unflushed = false;
    return rc != SQLITE_OK ? rc : back;
}

// One component of relPath from *p: its start and length, skipping runs of slashes.
bool next_component(const char *&p, const char **start, size_t *length) {
    while (*p == '/') ++p;
    if (!*p) return false;
    *start = p;
    while (*p && *p != '/') ++p;
    *length = size_t(p - *start);
    return true;
}

// The walk of get_id_for_path; the caller owns the transaction.
int resolve(PersistentIDStore *store, const char *relPath, psid_t *id, psid_t *parent, int create,
            bool *created) {
    *id = 0;
    if (parent) *parent = kPsidRoot;
    psid_t current = kPsidRoot;
    const char *p = relPath, *start;
    size_t length;
    while (next_component(p, &start, &length)) {
        char name[kPsidNameMax + 1];
        const size_t n = psid_stored_name(start, length, name);
        psid_t found = 0;
        int err = lookup_name(store, current, name, n, &found);
        if (err == kErrNotFound) {
            if (!create) return kErrNotFound;
            if (store->nextId < kPsidFirst) {
                kiLogError(LOG_STORE, "psid_insert: master fid corrupted (%d)", int(store->nextId));
                return kErrInvalid;
            }
            if (store->nextId == 0xFFFFFFFFu) return kErrNoSpace;
            if (store->lost) return EIO;
            int rc = ensure_ids_ahead(store, 1);
            if (rc != SQLITE_OK) return table_error(store, "moving the master fid", rc);
            if ((rc = _sqlite_bulkBegin(store)) != SQLITE_OK)
                return table_error(store, "beginning an insert", rc);
            found = store->nextId;
            if ((err = _psid_insert(store, current, name, n, found)) != 0) return err;
            store->nextId = found + 1;
            store->batchHoldsIds = true;
            *created = true;
        } else if (err) {
            return err;
        }
        if (parent) *parent = current;
        current = found;
    }
    *id = current;
    return 0;
}

int delete_key(PersistentIDStore *store, const uint8_t *key, size_t length) {
    forget_paths(store);
    const int rc = bind_step(store->del, key, length, nullptr, 0);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_changes(store->db) > 0 ? SQLITE_OK : SQLITE_NOTFOUND;
}

// Whether node is item or lies below it, walking the parents of node up to the root: kErrExists
// when it does, 0 when not, another error when a record on the way is missing or damaged.
int below_item(PersistentIDStore *store, psid_t node, psid_t item) {
    // A chain longer than any path can make means the records themselves loop.
    for (int depth = 0; depth < 4096 && node != kPsidRoot; ++depth) {
        if (node == item) return kErrExists;
        uint8_t record[kRecordMax];
        ItemView view;
        if (int err = read_item(store, node, record, &view)) return err;
        node = view.parent;
    }
    return node == kPsidRoot ? 0 : kErrInvalid;
}

// The directory part of a relative path (before its last slash) and its last component.
void split_last(const char *relPath, char *dir, size_t dirSize, const char **last,
                size_t *lastLength) {
    size_t n = strlen(relPath);
    while (n > 0 && relPath[n - 1] == '/') --n;
    size_t cut = n;
    while (cut > 0 && relPath[cut - 1] != '/') --cut;
    *last = relPath + cut;
    *lastLength = n - cut;
    const size_t d = cut < dirSize ? cut : dirSize - 1;
    memcpy(dir, relPath, d);
    dir[d] = '\0';
}

}  // namespace

size_t psid_stored_name(const char *name, size_t length, char *out) {
    if (length <= kPsidNameMax) {
        memcpy(out, name, length);
        return length;
    }
    // A cut that keeps long names apart: the first bytes (whole UTF-8 characters), "~" and 64
    // bits of hash of the whole name, 255 bytes at most. Part of the stored format.
    size_t keep = kCutPrefix;
    while (keep > 0 && (uint8_t(name[keep]) & 0xC0) == 0x80) --keep;
    memcpy(out, name, keep);
    const uint32_t h1 = QVHash(name, length, 0x9E3779B9u), h2 = QVHash(name, length, 0x7F4A7C15u);
    const int n = snprintf(out + keep, 18, "~%08x%08x", h1, h2);
    return keep + size_t(n);
}

int get_persistent_id_store(const char *path, int mode, PersistentIDStore **out) {
    *out = nullptr;
    if (!path) return kErrInvalid;
    // Like every file of the index directory, the table is never reached through a link.
    struct stat st;
    const bool exists = lstat(path, &st) == 0;
    if ((mode & 1) && !exists) return kErrNotFound;
    if (exists && !S_ISREG(st.st_mode)) {
        kiLogError(LOG_STORE, "psid: %s is not a file", path);
        return kErrInvalid;
    }
    auto *store = new (std::nothrow) PersistentIDStore;
    if (!store) return kErrNoMemory;
    int rc = sqlite3_open_v2(path, &store->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                                 ((mode & 1) ? 0 : SQLITE_OPEN_CREATE),
                             nullptr);
    if (rc != SQLITE_OK) {
        kiLogError(LOG_STORE, "sqlite3BtreeOpen failed; dbname:%s; rc = %d", path, rc);
        close_store(store);
        return rc == SQLITE_NOMEM ? kErrNoMemory : rc;
    }
    sqlite3_extended_result_codes(store->db, 0);
    // The page size only takes on a new file; WAL then keeps it. The one connection holds its
    // locks while open: no lock traffic per statement, and no second process writes ids beside
    // this one's counter.
    int err = 0;
    rc = exec(store, "PRAGMA page_size = 4096");
    if (rc == SQLITE_OK) rc = exec(store, "PRAGMA locking_mode = EXCLUSIVE");
    if (rc == SQLITE_OK) rc = exec(store, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = exec(store, "PRAGMA synchronous = NORMAL");
    if (rc == SQLITE_OK) rc = find_table(store, &store->table);
    if (rc == SQLITE_OK && store->table != 0) {
        if ((rc = prepare_statements(store)) == SQLITE_OK) err = read_master(store, path);
    } else if (rc == SQLITE_OK) {
        err = kErrNotFound;
    }
    if (rc == SQLITE_OK && err == kErrNotFound && !(mode & 1)) err = create_table(store, path);
    if (rc != SQLITE_OK || err != 0) {
        const int code = rc != SQLITE_OK ? rc : err;
        if (damaged(code)) {
            kiLogError(LOG_STORE, "psid: %s is damaged (%s)", path, sqlite3_errstr(code));
            char text[1200];
            snprintf(text, sizeof text, "psid.db at %s is damaged: %s", path, sqlite3_errstr(code));
            _ki_set_error_str(text);
        }
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
            // The one connection keeps the file locked while it is open.
            kiLogError(LOG_STORE, "psid: %s is in use by another connection", path);
            char text[1200];
            snprintf(text, sizeof text, "psid.db at %s is in use by another connection", path);
            _ki_set_error_str(text);
        }
        close_store(store);
        return damaged(code) ? kErrInvalid : code;
    }
    kiLogInfo(LOG_STORE, "(%d), page size %d", store->table, 4096);
    store->committedNext = store->nextId;
    *out = store;
    return 0;
}

int sync_persistent_id_store(PersistentIDStore *store) {
    if (store->nextId < kPsidFirst) {
        kiLogError(LOG_STORE, "sync_psid_store: danger! master_fid %d looks bad. not syncing.",
                   int(store->nextId));
        return kErrInvalid;
    }
    // The counter stays ahead of the next id, as it is while ids are handed out.
    const psid_t next = store->committedNext > store->nextId ? store->committedNext : store->nextId;
    const int rc = durable_master(store, next);
    if (rc != SQLITE_OK) {
        kiLogError(LOG_STORE, "psid-sync: Failed to update the master fid! (0x%x)", rc);
        return damaged(rc) ? kErrInvalid : rc;
    }
    if (store->lost) {
        kiLogError(LOG_STORE, "psid-sync: ids handed out were lost; nothing that uses them may commit");
        return EIO;
    }
    return 0;
}

void release_persistent_id_store(PersistentIDStore *store) {
    if (!store) return;
    if (store->nextId >= kPsidFirst) {
        const int rc = durable_master(store, store->nextId);
        if (rc != SQLITE_OK)
            kiLogError(LOG_STORE, "psid-release: Failed to update the master fid! (0x%x)", rc);
    } else {
        kiLogError(LOG_STORE, "release_psid_store: danger! master_fid %d looks bad.",
                   int(store->nextId));
    }
    close_store(store);
}

int get_id_for_path(PersistentIDStore *store, const char *relPath, psid_t *id, psid_t *parent,
                    int create) {
    *id = 0;
    if (parent) *parent = kPsidRoot;
    if (!path_is_canonical(relPath)) return kErrInvalid;
    // The components made before a failure stay: each is whole, with its own id.
    bool created = false;
    const int err = resolve(store, relPath, id, parent, create, &created);
    if (err) *id = 0;
    return err;
}

size_t KeptPaths::slot_of(psid_t id) const {
    // Fibonacci hashing spreads neighbouring ids over the table.
    const uint64_t h = uint64_t(id) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & (slots_.size() - 1);
}

bool KeptPaths::find(psid_t id, const char **path, size_t *length) const {
    if (slots_.empty() || id == 0) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(id);; i = (i + 1) & mask) {
        const Slot &s = slots_[i];
        if (s.id == id) {
            *path = bytes_.data() + s.offset;
            *length = s.length;
            return true;
        }
        if (s.id == 0) return false;
    }
}

void KeptPaths::prefetch(psid_t id, bool bytes) const {
    if (slots_.empty() || id == 0) return;
    const Slot &s = slots_[slot_of(id)];
    if (!bytes) {
        __builtin_prefetch(&s);
    } else if (s.id == id && s.length > 0) {
        const char *path = bytes_.data() + s.offset;
        __builtin_prefetch(path);
        __builtin_prefetch(path + s.length - 1);
    }
}

void KeptPaths::grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot &s : old) {
        if (s.id == 0) continue;
        size_t i = slot_of(s.id);
        while (slots_[i].id != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void KeptPaths::add(psid_t id, const char *path, size_t length) {
    if (id == 0) return;
    if (2 * (count_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(id);
    for (; slots_[i].id != 0; i = (i + 1) & mask)
        if (slots_[i].id == id) return;
    const size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), path, path + length);
    slots_[i] = {id, uint32_t(length), uint64_t(offset)};
    ++count_;
}

void KeptPaths::clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<char>().swap(bytes_);
    count_ = 0;
}

namespace {

constexpr size_t kKeptPaths = 65536;

// The walk of get_path_for_id: an id whose path is kept ends the walk with that path, and every
// path the walk reads is kept. reader, when given, begins its transaction before the first read.
int walk_path(PersistentIDStore *store, psid_t id, char **path, char *buf, int bufLength,
              PathReader *reader) {
    if (bufLength < 1) return kErrInvalid;
    int at = bufLength - 1;
    buf[at] = '\0';
    *path = buf + at;
    if (id == kPsidRoot) return 0;
    struct Met {
        psid_t id;
        int end;  // where the id's own path ends in buf
    };
    Met met[64];
    size_t metCount = 0;
    psid_t current = id;
    for (;;) {
        const char *kept = nullptr;
        size_t keptLength = 0;
        if (store->paths.find(current, &kept, &keptLength)) {
            const int len = int(keptLength);
            if (at - len < 0) {
                kiLogError(LOG_STORE, "get_path_for_id: path index too large! (%d %d : %.*s)",
                           at, len, len, kept);
                return kErrInvalid;
            }
            at -= len;
            memcpy(buf + at, kept, size_t(len));
            break;
        }
        if (metCount < sizeof met / sizeof met[0]) met[metCount++] = {current, at};
        if (reader) reader->begin();
        uint8_t record[kRecordMax];
        ItemView item;
        if (int err = read_item(store, current, record, &item)) return err;
        if (int(item.nameLength) >= bufLength) {
            kiLogError(LOG_STORE, "get_path_for_id: bogus part len %d (%d/%d/%s)",
                       int(item.nameLength), int(id), int(current), item.name);
            return kErrInvalid;
        }
        if (item.parent != kPsidRoot && item.parent < kPsidFirst)
            kiLogError(LOG_STORE,
                       "get_path_for_id: bogus looking part fid (cur fid %d, part fid %d name %s)",
                       int(current), int(item.parent), item.name);
        const int len = int(item.nameLength) - 1;
        if (at - len - 1 < 0) {
            kiLogError(LOG_STORE, "get_path_for_id: path index too large! (%d %d : %s)", at, len,
                       item.name);
            return kErrInvalid;
        }
        at -= len;
        memcpy(buf + at, item.name, size_t(len));
        buf[--at] = '/';
        if (current == kPsidFirst && item.parent != kPsidRoot)
            kiLogError(LOG_STORE,
                       "get_path_for_id: cur fid %d should have parent fid 2 but part->fid == %d",
                       int(current), int(item.parent));
        if (current == kPsidFirst || item.parent == kPsidRoot) break;
        current = item.parent;
    }
    *path = buf + at;
    if (store->paths.size() + metCount > kKeptPaths) store->paths.clear();
    try {
        for (size_t i = 0; i < metCount; ++i)
            store->paths.add(met[i].id, buf + at, size_t(met[i].end - at));
    } catch (const std::bad_alloc &) {
        store->paths.clear();  // only a shortcut is lost
    }
    return 0;
}

}  // namespace

int get_path_for_id(PersistentIDStore *store, psid_t id, char **path, char *buf, int bufLength) {
    return walk_path(store, id, path, buf, bufLength, nullptr);
}

PathReader::PathReader(PersistentIDStore *store) : store_(store) {}

void PathReader::begin() {
    if (tried_) return;
    tried_ = true;
    began_ = !store_->inTransaction && exec(store_, "BEGIN") == SQLITE_OK;
}

PathReader::~PathReader() {
    if (began_ && exec(store_, "COMMIT") != SQLITE_OK) exec(store_, "ROLLBACK");
}

int PathReader::path_for_id(psid_t id, char **path, char *buf, int bufLength) {
    return walk_path(store_, id, path, buf, bufLength, this);
}

void PathReader::prefetch(psid_t id, bool bytes) const { store_->paths.prefetch(id, bytes); }

int get_parent_for_id(PersistentIDStore *store, psid_t id, psid_t *parent) {
    uint8_t record[kRecordMax];
    ItemView item;
    const int err = read_item(store, id, record, &item);
    if (err) return kErrNotFound;
    *parent = item.parent;
    return 0;
}

int remove_path(PersistentIDStore *store, const char *relPath) {
    psid_t id = 0, parent = kPsidRoot;
    if (get_id_for_path(store, relPath, &id, &parent, 0) != 0) return kErrNotFound;
    if (id == kPsidRoot) return kErrNotFound;  // the root has no records
    const char *last;
    size_t lastLength;
    char dir[kRecordMax];
    split_last(relPath, dir, sizeof dir, &last, &lastLength);
    char name[kPsidNameMax + 1];
    const size_t n = psid_stored_name(last, lastLength, name);
    // The new ids commit first, so that this change alone rolls back on a failure.
    if (_sqlite_bulkEnd(store) != SQLITE_OK) return kErrNotFound;
    if (_sqlite_bulkBegin(store) != SQLITE_OK) return kErrNotFound;
    uint8_t idKey[4];
    put32(idKey, id);
    if (delete_key(store, idKey, 4) != SQLITE_OK)
        kiLogInfo(LOG_STORE, "psid-remove: Could not delete the file-fid record for fid %d",
                  int(id));
    const Record r = make_record(parent, name, n);
    const int rc = delete_key(store, r.bytes, r.size);
    if (_sqlite_bulkEnd(store) != SQLITE_OK) return kErrNotFound;
    return rc == SQLITE_OK ? 0 : kErrNotFound;
}

int rename_path(PersistentIDStore *store, const char *oldRelPath, const char *newRelPath) {
    if (!path_is_canonical(oldRelPath) || !path_is_canonical(newRelPath)) return kErrInvalid;
    // The old item first: a rename of nothing must not remove what the new path holds.
    psid_t id = 0, oldParent = kPsidRoot;
    if (int err = get_id_for_path(store, oldRelPath, &id, &oldParent, 0))
        return err == kErrNotFound ? kErrNotFound : err;
    if (id == kPsidRoot) return kErrInvalid;
    char newDir[1024];
    const char *newLast;
    size_t newLastLength;
    split_last(newRelPath, newDir, sizeof newDir, &newLast, &newLastLength);
    if (newLastLength == 0) return kErrInvalid;
    psid_t existing = 0, existingParent = kPsidRoot;
    const int held = get_id_for_path(store, newRelPath, &existing, &existingParent, 0);
    if (held != 0 && held != kErrNotFound) return held;
    if (held == 0 && existing == id) return 0;  // the same item: nothing moves

    // The new ids commit first, so that the rename alone rolls back on a failure; the counter is
    // then far enough ahead for every folder the new path may need.
    int rc = _sqlite_bulkEnd(store);
    if (rc == SQLITE_OK) rc = ensure_ids_ahead(store, psid_t(strlen(newRelPath) / 2 + 1));
    if (rc != SQLITE_OK) return table_error(store, "committing the new ids", rc);
    const psid_t before = store->nextId;
    if ((rc = _sqlite_bulkBegin(store)) != SQLITE_OK)
        return table_error(store, "beginning a rename", rc);
    if (held == 0) {
        // Whatever the new path holds goes (its records; its descendants become unreachable).
        uint8_t k[4];
        put32(k, existing);
        delete_key(store, k, 4);
        char name[kPsidNameMax + 1];
        const size_t n = psid_stored_name(newLast, newLastLength, name);
        const Record r = make_record(existingParent, name, n);
        delete_key(store, r.bytes, r.size);
    }
    psid_t newParent = 0;
    bool created = false;
    int err = resolve(store, newDir, &newParent, nullptr, 1, &created);
    // The new directory must not be the item or lie below it: that would make a parent cycle.
    if (err == 0 && (err = below_item(store, newParent, id)) == kErrExists) {
        kiLogError(LOG_STORE, "psid-rename: %s would move into its own subtree %s", oldRelPath,
                   newRelPath);
        err = kErrInvalid;
    }
    if (err == 0) {
        char newName[kPsidNameMax + 1];
        const size_t nn = psid_stored_name(newLast, newLastLength, newName);
        const Record item = make_record(newParent, newName, nn);
        uint8_t idKey[4];
        put32(idKey, id);
        forget_paths(store);
        if ((rc = bind_step(store->put, idKey, 4, item.bytes, item.size)) != SQLITE_OK) {
            kiLogError(LOG_STORE, "psid-rename: Could not update the file-fid record for fid %d",
                       int(id));
            err = table_error(store, "renaming", rc);
        } else if ((rc = bind_step(store->put, item.bytes, item.size, idKey, 4)) != SQLITE_OK) {
            kiLogError(LOG_STORE, "psid-rename: failed to insert new record for %d / %s.",
                       int(newParent), newName);
            err = table_error(store, "renaming", rc);
        } else {
            // The old name record goes, top-level items included, so that no two names keep
            // one id.
            const char *oldLast;
            size_t oldLastLength;
            char oldDir[1024];
            split_last(oldRelPath, oldDir, sizeof oldDir, &oldLast, &oldLastLength);
            char oldName[kPsidNameMax + 1];
            const size_t on = psid_stored_name(oldLast, oldLastLength, oldName);
            const Record old = make_record(oldParent, oldName, on);
            if (old.size != item.size || memcmp(old.bytes, item.bytes, old.size) != 0) {
                rc = delete_key(store, old.bytes, old.size);
                if (rc != SQLITE_OK && rc != SQLITE_NOTFOUND) {
                    kiLogError(LOG_STORE, "psid-rename: failed to delete old record for %d / %s",
                               int(oldParent), oldName);
                    err = table_error(store, "renaming", rc);
                }
            }
        }
    }
    // The folders the rename made were handed to no one.
    store->batchHoldsIds = false;
    if (err) {
        _sqlite_abort(store);
        store->nextId = before;
        return err;
    }
    if ((rc = _sqlite_bulkEnd(store)) != SQLITE_OK) {
        store->nextId = before;
        return table_error(store, "committing a rename", rc);
    }
    return 0;
}

uint32_t psid_oidPathForPath(PersistentIDStore *store, const char *relPath, oid_t *out,
                             Boolean includeSelf, int create) {
    char path[1024];
    const size_t len = strlen(relPath);
    if (len >= sizeof path) return 0;
    memcpy(path, relPath, len + 1);
    size_t n = path_trimmed_length(path, len);
    if (n == 1 && path[0] == '/') n = 0;
    path[n] = '\0';
    auto cut_last = [&] {  // drops the last component and the slashes before it
        while (n > 0 && path[n - 1] != '/') --n;
        while (n > 0 && path[n - 1] == '/') --n;
        path[n] = '\0';
    };
    // The root: itself with includeSelf, and no parents.
    if (n == 0 || strspn(path, "/") == n) {
        if (!includeSelf) return 0;
        out[0] = kPsidRoot;
        return 1;
    }
    uint32_t count = 0;
    psid_t id = 0;
    if (!includeSelf) {
        if (get_id_for_path(store, path, &id, nullptr, create) != 0 || id == 0) return 0;
        cut_last();
    }
    while (n > 0 && strspn(path, "/") != n && count + 1 < kKIPersistentIDStoreMaxOidPath) {
        if (get_id_for_path(store, path, &id, nullptr, create) != 0 || id == 0) break;
        out[count++] = id;
        cut_last();
    }
    if (count == 0 && includeSelf) return 0;  // the item itself did not resolve
    // A top-level item without itself has the root alone as its chain.
    out[count++] = kPsidRoot;
    return count;
}

}  // namespace ki
