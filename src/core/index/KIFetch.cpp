// Fetches of attributes, attribute names and paths. The attribute fetch reads the objects of a
// request in one iterator pass and copies only the requested fields into one holder before it
// builds the reply; it reads no object when every name is a file-system name or the path.
#include "core/index/KIFetch.h"

#include <kestrum/KIPersistentIDStore.h>

#include <unistd.h>
#include "paths/KIPersistentIDStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KIDelete.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIFieldConvert.h"
#include "core/index/KIStoreMetadata.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "core/user/KIUserCtx.h"
#include "paths/KIPermissionCheck.h"
#include "query/QueryAttrRewrite.h"
#include "query/QueryCannedFields.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/DBIter.h"
#include "store/datastore/QVPlistBytesAdditions.h"

// Answers requests for item attributes, attribute names and paths by running queued work that
// posts one result batch to the caller's queue. make_context checks the arguments and builds the
// context, a work function computes access answers and the reply, send_batch posts it, and finish
// drops the context's references. In bulk requests entry 0 of the id array is a placeholder, so
// loops over real items start at 1 or rely on its answer being refused. For attributes, collect
// first copies the fields into a PartialDboHolder, and _fillPlistBytes then walks those records in
// the same attribute order.
std::atomic<bool> ki::testing::gFetchCannotActAsUser{false};
// Counts the iterator passes over objects, so it stays unchanged by a fetch that needed none.
std::atomic<int> ki::testing::gFetchObjectPasses{0};

const char *const kKIFileSystemAttributeNames[15] = {
    "kQVItemFSName",
    "kQVItemFSSize",
    "kQVItemFSCreationDate",
    "kQVItemFSContentChangeDate",
    "kQVItemFSOwnerUserID",
    "kQVItemFSOwnerGroupID",
    "kQVItemFSNodeCount",
    "kQVItemFSInvisible",
    "kQVItemFSTypeCode",
    "kQVItemFSCreatorCode",
    "kQVItemFSDirviewFlags",
    "kQVItemFSHasCustomIcon",
    "kQVItemFSIsExtensionHidden",
    "kQVItemFSIsStationery",
    "kQVItemFSLabel",
};

namespace {

// These three values sit in name_id, where a stored field has its field id, so they must not equal
// a real one.
constexpr uint32_t kModTimeRecord = 0xFFFFFFFFu;  // -1: the modification time (8 bytes)
// The begin and end records bracket a run of label records whose number is not known in advance.
constexpr uint32_t kLabelsBegin = 0xFFFFFFFEu;    // -2
constexpr uint32_t kLabelsEnd = 0xFFFFFFFDu;      // -3
// Size of a path buffer and also the distance between two paths in the block that ki_getPathBulk
// sends.
constexpr size_t kPathSlot = kKIPersistentIDStorePathSize;

// Checking access for another user needs root. The test switch makes this false even for a root
// process.
bool can_act_as_user() { return geteuid() == 0 && !ki::testing::gFetchCannotActAsUser.load(); }

// Access answers for entries 1..count-1 (entry 0 is the placeholder, answered refused): 0
// allowed. A process that cannot take the user's identity refuses every entry.
std::vector<char> access_answers(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                 const char *what) {
    // Zero means allowed, so without a user context the real entries stay open.
    std::vector<char> answers(size_t(count > 0 ? count : 0), 0);
    if (!answers.empty()) answers[0] = 1;
    if (!user || count < 2) return answers;
    if (!can_act_as_user()) {
        kiLogError(LOG_FETCH, "%s for a user context needs root: %lld entries refused", what,
                   (long long)(count - 1));
        std::fill(answers.begin(), answers.end(), 1);
        return answers;
    }
    // Entries are refused before the check runs, so one that the check leaves unwritten stays
    // refused. A failing check refuses the whole request.
    std::fill(answers.begin() + 1, answers.end(), 1);
    // The placeholder is skipped by passing count - 1 ids from oids + 1, with the answers shifted
    // by the same one position.
    ki::PermissionIndex perm{index->psid, index->dirFd, true};
    if (ki::checkAccessForOIDs(size_t(count - 1), oids + 1, answers.data() + 1, user, &perm,
                               nullptr, false, false) != 0)
        std::fill(answers.begin(), answers.end(), 1);
    return answers;
}

bool user_credential(KIUserCtxRef user, QVCredential *out) {
    return user && ki::user_ctx_credential(user, out);
}

// Returns null for a missing path store, an unresolved path or a path that fills the buffer
// without a terminator. Callers therefore can't take null as proof that the item is gone.
char *real_path(KIRef index, uint64_t oid, char *buffer, const QVCredential *cred) {
    if (!index->psid) return nullptr;
    char *p = ki::psid_store_real_path(index->psid, oid, buffer, cred);
    if (p && strnlen(p, kPathSlot) >= kPathSlot) return nullptr;  // no room for its end
    return p;
}

// An item whose path is gone is deleted only when the store confirms it: an absent volume loses
// nothing.
void delete_if_gone(KIRef index, uint64_t oid) {
    if (ki_item_confirmed_gone(index, oid)) _KIDeleteAttributes(index, oid, false);
}

// Tries the field id first and falls back to the name; a field id of 0 skips the first attempt.
// Non-integer types count as not found.
bool int_field(datastore_info *store, db_obj *object, uint32_t fieldId, const char *name,
               int64_t *out) {
    db_field *f = nullptr;
    void *v = nullptr;
    const uint32_t ids[2] = {fieldId, 0};
    const bool found = (fieldId && db_get_field_by_id(store, object, ids, &f, &v) == 0 && f) ||
                       (name && db_get_field(store, object, name, &f, &v) == 0 && f);
    if (!found) return false;
    const uint8_t *p = static_cast<uint8_t *>(v);
    size_t width = 0;
    if (f->type == DBF_INT8 || f->type == DBF_UINT8)
        width = 1;
    else if (f->type == DBF_INT16 || f->type == DBF_UINT16)
        width = 2;
    else if (f->type >= DBF_INT32 && f->type <= DBF_UINT64)
        width = 4;
    // A field with fewer bytes than its type needs is treated as missing, which also keeps the
    // copy inside the field's data.
    if (!width || f->data_len < width) return false;
    uint32_t value = 0;
    std::memcpy(&value, p, width);
    *out = value;
    return true;
}

bool excluded(datastore_info *store, db_obj *object) {
    int64_t v = 0;
    return int_field(store, object, 0, "_kQVItemDirviewExcluded", &v) && v != 0;
}

// Returns -1 for an item without a readable group, which matches none of the groups tested below.
int64_t group_of(datastore_info *store, db_obj *object, uint32_t groupFieldId) {
    int64_t g = -1;
    return int_field(store, object, groupFieldId, "_kQVItemGroupId", &g) ? g : -1;
}

// True only for an exact match of the whole string; a missing, empty or non-string field gives
// false.
bool content_type_is(datastore_info *store, db_obj *object, const char *type) {
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(store, object, "kQVItemContentType", &f, &v) != 0 || !f ||
        f->type != DBF_STRING || f->data_len == 0)
        return false;
    const char *text = nullptr;
    std::string own;
    // A uniqued field holds a 4-byte string id instead of the text, so the text has to be looked
    // up in the store.
    if (f->flags & DB_FIELD_UNIQUED) {
        uint32_t id = 0;
        if (f->data_len < 4) return false;
        std::memcpy(&id, v, 4);
        text = db_get_string_for_id(store, id);
    } else {
        // The stored text may lack a terminator, so its length is bounded by data_len and it is
        // copied before strcmp reads it.
        own.assign(static_cast<const char *>(v),
                   strnlen(static_cast<const char *>(v), f->data_len));
        text = own.c_str();
    }
    return text && std::strcmp(text, type) == 0;
}

// Tells whether the request's flags exclude this item. With no flags set it returns before reading
// a field, which spares the common request the lookups.
bool left_out(KIRef index, db_obj *object, uint8_t flags) {
    if (!flags) return false;
    const uint32_t g = index->fieldIds[kKIFieldGroupId];
    return ((flags & kKIFetchNoContact) && isContact(index->store, object, g)) ||
           ((flags & kKIFetchNoReminder) && isReminder(index->store, object, g)) ||
           ((flags & kKIFetchNoCalendar) && isCalendar(index->store, object, g));
}

// Names that can be answered without an object, unless the store has a field id for them.
bool fs_name(const char *name) {
    return std::strncmp(name, "kQVItemFS", 9) == 0 || std::strncmp(name, "_kQVItemFS", 10) == 0 ||
           std::strcmp(name, "kQVItemPath") == 0;
}

// The requested fields of one request's objects, as field records (header, then data).
struct PartialDboHolder {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> first, last;  // per entry; -1 when the entry gave none

    // first is set once per entry and last moves with each record. If an entry's records start at
    // offsets 0, 40 and 60, first is 0 and last is 60.
    void add(uint32_t entry, const db_field &header, const void *data) {
        if (first[entry] < 0) first[entry] = int64_t(bytes.size());
        last[entry] = int64_t(bytes.size());
        const auto *h = reinterpret_cast<const uint8_t *>(&header);
        bytes.insert(bytes.end(), h, h + sizeof header);
        if (header.data_len && data) {
            const auto *d = static_cast<const uint8_t *>(data);
            bytes.insert(bytes.end(), d, d + header.data_len);
        }
    }
    // Adds a record that has no stored field behind it, with type and flags zero and one of the
    // reserved ids.
    void add_pseudo(uint32_t entry, uint32_t id, const void *data, uint32_t length) {
        db_field h{0, 0, id, length};
        add(entry, h, data);
    }
};

// A requested name with the field ids the store knows for it. Because of the terminator, a size
// above 1 means at least one id was found.
struct Attribute {
    const char *name;
    std::vector<uint32_t> ids;  // zero-terminated
};

// The x test skips the terminator, so a record with id 0 matches no attribute.
bool has_id(const Attribute &a, uint32_t id) {
    for (uint32_t x : a.ids)
        if (x && x == id) return true;
    return false;
}

// The markers are written even when the item has no labels, so the reply holds an empty array
// rather than null.
void add_labels(KIRef index, uint32_t entry, db_obj *object, PartialDboHolder &holder) {
    holder.add_pseudo(entry, kLabelsBegin, nullptr, 0);
    // Before version 73 a label is recognised by its name prefix; from 73 on by flag 0x4 in the
    // field header.
    const bool legacy = index->metaInfo.version < 73;
    unsigned cursor = 0;
    const char *name = nullptr;
    db_field *f = nullptr;
    // 35 is the result that means another field was delivered; any other value ends the walk. The
    // data lies directly behind the header, hence f + 1.
    while (db_next_field(index->store, object, &cursor, &name, &f) == 35) {
        if (!f) continue;
        const bool label =
            legacy ? (name && std::strncmp(name, "kQVLabel_", 9) == 0) : (f->flags & 0x4) != 0;
        if (label) holder.add(entry, *f, f + 1);
    }
    holder.add_pseudo(entry, kLabelsEnd, nullptr, 0);
}

// Copies the requested fields of the allowed entries in one pass. Within an entry the records
// follow the order of attrs, which _fillPlistBytes relies on to match them with a single cursor.
void collect(KIRef index, const std::vector<Attribute> &attrs, const oid_t *oids, TSIndex count,
             const char *answers, uint8_t flags, PartialDboHolder &holder) {
    std::vector<db_oid_t> ids;
    std::vector<uint32_t> entries;
    // Refused entries never reach the iterator. entries maps a position in the shortened list back
    // to the request: if entry 2 of 1 to 3 is refused, position 1 stands for entry 3.
    for (TSIndex i = 1; i < count; ++i)
        if (answers[size_t(i)] == 0) ids.push_back(oids[i]), entries.push_back(uint32_t(i));
    if (ids.empty()) return;
    db_obj_iter *it = db_obj_iter_create(index->store, ids.size(), ids.data(), nullptr, 0);
    if (!it) return;
    ki::testing::gFetchObjectPasses.fetch_add(1);
    size_t at = 0;
    while (true) {
        db_obj *object = db_obj_iter_next(it, &at, false);
        if (!object) {
            // A null object means either the end or a gap, and at tells them apart.
            if (at >= ids.size()) break;
            continue;  // a missing object: its entry stays without records
        }
        const uint32_t entry = entries[at];
        // An excluded item gets no records, but its object must still be released below.
        if (!left_out(index, object, flags)) {
            for (size_t k = 0; k < attrs.size(); ++k) {
                db_field *f = nullptr;
                void *v = nullptr;
                if (attrs[k].ids.size() > 1 &&
                    db_get_field_by_id(index->store, object, attrs[k].ids.data(), &f, &v) == 0 &&
                    f) {
                    holder.add(entry, *f, v);
                } else if (k == 0 ||
                           std::strcmp(attrs[k].name, "kQVItemAttributeChangeDate") == 0) {
                    const uint64_t mtime = object->mtime;
                    holder.add_pseudo(entry, kModTimeRecord, &mtime, 8);
                } else if (std::strcmp(attrs[k].name, "kQVItemLabelIDs") == 0) {
                    add_labels(index, entry, object, holder);
                }
            }
        }
        db_obj_iter_release_dbo(it, object);
    }
    db_obj_iter_release(it);
}

const db_field *record_at(const PartialDboHolder &h, int64_t offset) {
    return reinterpret_cast<const db_field *>(h.bytes.data() + offset);
}
// Steps over header and data. For the last record of an entry the result is the end of that
// entry's records.
int64_t next_record(const PartialDboHolder &h, int64_t offset) {
    return offset + int64_t(sizeof(db_field)) + record_at(h, offset)->data_len;
}

}  // namespace

// Translates the caller's option bits, whose order differs from the order listed here. For
// example, 0x300000 sets the contact and calendar flags and leaves the reminder flag clear.
uint8_t ki_fetch_flags(uint32_t f) {
    return uint8_t(((f & 0x100000) ? kKIFetchNoContact : 0) |
                   ((f & 0x400000) ? kKIFetchNoReminder : 0) |
                   ((f & 0x200000) ? kKIFetchNoCalendar : 0));
}

// The preference is read once per process, so a later change has no effect until restart. The
// string is not modified after that, which keeps the returned pointer valid.
const char *ki_todo_content_type() {
    static std::once_flag once;
    static std::string type = "base.todo-item";
    std::call_once(once, [] {
        TSTypeRef v = TSPreferencesCopyAppValue(TSSTR("TodoContentType"),
                                                TSSTR(kTSPreferencesMetadataServerDomain));
        if (v && TSGetTypeID(v) == TSStringGetTypeID()) {
            // A value that is not a string, or does not fit the buffer as UTF-8, leaves the
            // default in place.
            char buf[256];
            if (TSStringGetCString(static_cast<TSStringRef>(v), buf, sizeof buf,
                                   kTSStringEncodingUTF8))
                type = buf;
        }
        if (v) TSRelease(v);
    });
    return type.c_str();
}

// Group 2 alone is not enough: the item must also carry a non-zero exclusion field.
bool isContact(datastore_info *store, db_obj *object, uint32_t groupFieldId) {
    return group_of(store, object, groupFieldId) == 2 && excluded(store, object);
}
// Calendar items share group 6, so the exclusion field and the content type are what set a
// reminder apart.
bool isReminder(datastore_info *store, db_obj *object, uint32_t groupFieldId) {
    return group_of(store, object, groupFieldId) == 6 && excluded(store, object) &&
           content_type_is(store, object, ki_todo_content_type());
}
// Takes what isReminder leaves of group 6, so an item of that group is exactly one of the two.
bool isCalendar(datastore_info *store, db_obj *object, uint32_t groupFieldId) {
    return group_of(store, object, groupFieldId) == 6 && !isReminder(store, object, groupFieldId);
}

// Appends one element per entry (placeholder included) to the open outer array.
void _fillPlistBytes(KIRef index, QVPlistBytesRef plist, char **names, size_t nameCount,
                     const oid_t *oids, TSIndex count, const char *answers,
                     const QVCredential *cred, const char **languages, uint8_t flags) {
    datastore_info *store = index->store;
    std::vector<Attribute> attrs(nameCount + 1);
    // Slot 0 is an extra attribute that was not requested. Its value picks the language of
    // localized fields and is not written to the reply itself.
    attrs[0].name = "kQVItemLanguages";
    attrs[0].ids = {index->fieldIds[kKIFieldLanguages], 0};
    bool needObjects = false;
    for (size_t i = 0; i < nameCount; ++i) {
        Attribute &a = attrs[i + 1];
        a.name = names[i];
        uint32_t buffer[16];
        if (store) {
            if (uint32_t *ids = db_copy_field_ids_with_buffer(store, a.name, buffer, 16, nullptr)) {
                for (uint32_t *p = ids; *p; ++p) a.ids.push_back(*p);
                // The lookup may return the local buffer or a heap block, and only the latter may
                // be freed.
                if (ids != buffer) std::free(ids);
            }
        }
        a.ids.push_back(0);
        // Objects are read if any name has a stored field or is not a file-system name. Without a
        // store this stays false, which keeps collect from using a null store.
        needObjects |= store && (a.ids.size() > 1 || !fs_name(a.name));
    }
    PartialDboHolder holder;
    holder.first.assign(size_t(count), -1);
    holder.last.assign(size_t(count), -1);
    if (needObjects) collect(index, attrs, oids, count, answers, flags, holder);

    // Keeps reply positions equal to request positions by filling the placeholder's place.
    if (count > 0) QVPlistBytesAddNull(plist);
    for (TSIndex e = 1; e < count; ++e) {
        // A refused entry is a bare null, while an allowed entry whose object is missing is still
        // an array with its own elements.
        if (answers[size_t(e)] != 0) {
            QVPlistBytesAddNull(plist);
            continue;
        }
        const uint64_t oid = oids[e];
        QVPlistBytesBeginArray(plist);
        // With no records both stay -1, so rec is null for every attribute below. Pointers into
        // the holder are valid here because nothing is added to it any more.
        int64_t cursor = -1, end = -1;
        const db_field *languagesRecord = nullptr;
        if (holder.first[size_t(e)] >= 0) {
            const db_field *r0 = record_at(holder, holder.first[size_t(e)]);
            // A modification time in the first place means the item has no languages field, so
            // localization gets null.
            if (r0->name_id != kModTimeRecord) languagesRecord = r0;
            end = next_record(holder, holder.last[size_t(e)]);
            cursor = next_record(holder, holder.first[size_t(e)]);
        }
        for (size_t k = 1; k < attrs.size(); ++k) {
            const Attribute &a = attrs[k];
            // The cursor moves only when its record is used. If A, B and C are requested and B has
            // no field, the cursor waits at C's record while B writes null, and C then matches.
            const db_field *rec = cursor >= 0 && cursor < end ? record_at(holder, cursor) : nullptr;
            if (rec && has_id(a, rec->name_id)) {
                if (rec->data_len)
                    QVPlistBytesAddSDBFieldLocalized(
                        plist, store, nullptr, const_cast<db_field *>(languagesRecord),
                        const_cast<db_field *>(rec), rec + 1, languages);
                else
                    QVPlistBytesAddNull(plist);
                cursor = next_record(holder, cursor);
                continue;
            }
            // A path is resolved per entry from the path store, so it needs no record and leaves
            // the cursor alone.
            if (std::strcmp(a.name, "kQVItemPath") == 0) {
                char path[kPathSlot];
                if (real_path(index, oid, path, cred)) {
                    kiLogDebug(LOG_FETCH, "found %s for %llx\n", path, (unsigned long long)oid);
                    QVPlistBytesAddCString(plist, path, -1);
                } else {
                    QVPlistBytesAddNull(plist);
                    kiLogInfo(LOG_FETCH, "Could not get a path for %llx\n",
                              (unsigned long long)oid);
                    // The lookup can also fail for lack of permission or an overlong path, so the
                    // deletion is left to the store's confirmation.
                    delete_if_gone(index, oid);
                }
            } else if (std::strcmp(a.name, "kQVItemAttributeChangeDate") == 0 && rec &&
                       rec->name_id == kModTimeRecord && rec->data_len == 8) {
                uint64_t us = 0;
                std::memcpy(&us, rec + 1, 8);
                // The stored time counts microseconds from 1970 and the reply counts seconds from
                // the reference date: 1,500,000 becomes 1.5 minus the constant.
                QVPlistBytesAddDate(plist, double(us) / 1e6 - kTSAbsoluteTimeIntervalSince1970);
                cursor = next_record(holder, cursor);
            } else if (std::strcmp(a.name, "kQVItemLabelIDs") == 0 && rec &&
                       rec->name_id == kLabelsBegin) {
                QVPlistBytesBeginArray(plist);
                cursor = next_record(holder, cursor);
                // Consumes records up to and including the end marker, so the cursor is ready for
                // the next attribute.
                while (cursor < end) {
                    const db_field *l = record_at(holder, cursor);
                    cursor = next_record(holder, cursor);
                    if (l->name_id == kLabelsEnd) break;
                    const char *fieldName =
                        store ? db_get_field_name_for_id(store, l->name_id) : nullptr;
                    if (!fieldName) continue;
                    // Only the part after the last underscore is sent: "kQVLabel_Red" gives "Red".
                    // A name without an underscore is sent whole.
                    const char *tail = std::strrchr(fieldName, '_');
                    QVPlistBytesAddCString(plist, tail ? tail + 1 : fieldName, -1);
                }
                QVPlistBytesEndArray(plist);
            } else {
                // Computed attributes are answered once their table has getters.
                kiLogDebug(LOG_FETCH, "No attribute %s for %llx", a.name, (unsigned long long)oid);
                QVPlistBytesAddNull(plist);
            }
        }
        QVPlistBytesEndArray(plist);
    }
}

namespace {

// Takes over primary whatever happens: it goes into the batch, or is released here when no batch
// can be allocated. The batch holds its own job reference, because finish drops the context's
// right afterwards.
void send_batch(ki_getattr_context *c, uint32_t kind, uint64_t primary, uint64_t secondary) {
    auto *b = static_cast<KIResultBatch *>(std::calloc(1, sizeof(KIResultBatch)));
    if (!b) {
        // Paths are a calloc block and the other kinds are reference-counted objects, so each
        // needs its own release.
        if (kind == kKIResultBatchPaths)
            std::free(reinterpret_cast<void *>(primary));
        else if (primary)
            TSRelease(reinterpret_cast<TSTypeRef>(primary));
        return;
    }
    b->kind = kind;
    b->job = ki_retain_qid(c->job);
    if (const uint8_t *cookie = ki_storecookie(c->index)) std::memcpy(b->storeCookie, cookie, 16);
    b->primary = primary;
    b->secondary = secondary;
    // A queue that refuses the batch has not taken it, so it is freed here.
    if (!ki_resultqueue_enqueue(c->queue, b)) ki_resultbatch_free(b);
}

// Ends the work for a context and must be its last use. Names and user are optional, so they are
// tested first.
void finish(ki_getattr_context *c) {
    if (c->queue) ki_resultqueue_release(c->queue);
    if (c->names) TSRelease(c->names);
    if (c->user) TSRelease(c->user);
    ki_release_qid(c->job);
    delete c;
}

// Returns null on bad arguments with errno set to EINVAL. A count of 0 is accepted, even with null
// oids.
ki_getattr_context *make_context(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                 KIResultQueueRef queue, uint32_t flags) {
    if (!ki_valid_index(index) || !queue || count < 0 || (count > 0 && !oids) ||
        (user && TSGetTypeID(user) != ki::user_ctx_type_id())) {
        errno = EINVAL;
        return nullptr;
    }
    auto *c = new (std::nothrow) ki_getattr_context{};
    if (!c) return nullptr;
    c->index = index;
    // The ids are borrowed, not copied: the caller's array must stay valid until the queued work
    // has run.
    c->oids = oids;
    c->count = count;
    // The context takes its own references to queue and user, which finish gives back, so the
    // caller may drop its own after the call.
    c->queue = ki_resultqueue_retain(queue);
    c->job = ki_create_jobref();
    ki_job_set_index(c->job, index);
    if (user) TSRetain(user);
    c->user = user;
    c->requestTime = TSAbsoluteTimeGetCurrent();
    c->flags = ki_fetch_flags(flags);
    return c;
}

}  // namespace

// Runs at once in the caller's thread. The single id is put behind a placeholder 0, because
// access_answers refuses entry 0 without checking it; the real answer is therefore answers[1].
TSTypeRef ki_get_attributes(KIRef index, uint64_t oid, KIUserCtxRef user, TSArrayRef names) {
    if (!ki_valid_index(index)) return nullptr;
    if (user) {
        const oid_t ids[2] = {0, oid};
        const std::vector<char> answers = access_answers(index, ids, 2, user, "KIGetAttributes");
        if (answers[1] != 0) {
            const void *nulls[2] = {kTSNull, kTSNull};
            return TSArrayCreate(nullptr, nulls, 2, &kTSTypeArrayCallBacks);
        }
    }
    return ki_getAttr(index, oid, user, names);
}

// Work function for attributes. It consumes the context on both paths.
void ki_getAttrBulk(void *context, Boolean canceled) {
    auto *c = static_cast<ki_getattr_context *>(context);
    // The end marker must be enqueued before finish, which releases the context's queue reference.
    if (canceled) {
        (void)ki_resultqueue_enqueue(c->queue, kKIResultQueueEndMarker);
        finish(c);
        return;
    }
    const char **languages = const_cast<const char **>(ki::user_ctx_languages(c->user));
    char **vector = nullptr;
    // If the names can't be flattened the count is zero, and each allowed entry is answered with
    // an empty array.
    size_t capacity = 0, nameCount = 0;
    if (!c->names || !KIFlattenArrayToCStringVector(c->names, &vector, &capacity, &nameCount))
        nameCount = 0;
    if (ki::log_enabled(LOG_FETCH, 4))
        kiLogInfo(LOG_FETCH, "Waited %f seconds on scheduler",
                  TSAbsoluteTimeGetCurrent() - c->requestTime);
    const std::vector<char> answers =
        access_answers(c->index, c->oids, c->count, c->user, "KIBulkGetAttributes");
    QVCredential cred;
    // The credential is used for resolving paths; null means the lookup is made without a user.
    const QVCredential *credPtr = user_credential(c->user, &cred) ? &cred : nullptr;
    QVPlistBytesRef plist = QVPlistBytesCreateMutable(nullptr, 0);
    if (plist) {
        QVPlistBytesBeginPlist(plist);
        QVPlistBytesBeginArray(plist);
        _fillPlistBytes(c->index, plist, vector, nameCount, c->oids, c->count, answers.data(),
                        credPtr, languages, c->flags);
        QVPlistBytesEndArray(plist);
        QVPlistBytesEndPlist(plist);
        send_batch(c, kKIResultBatchAttributes, uint64_t(uintptr_t(plist)), 0);
    }
    std::free(vector);
    finish(c);
}

// Runs when a stalled request is let go. It does not fetch by itself but puts the request on the
// normal queue, and a cancellation is passed on so that the context is still freed.
void ki_enqueue_getAttrBulk(void *context, Boolean canceled) {
    auto *c = static_cast<ki_getattr_context *>(context);
    if (canceled)
        ki_getAttrBulk(c, true);
    else
        ki_getattr_enqueue(c->index, c->job, ki_getAttrBulk, c);
}

// Builds one flat list of names for the whole request, not one list per item.
void ki_getAttrNamesBulk(void *context, Boolean canceled) {
    auto *c = static_cast<ki_getattr_context *>(context);
    if (!canceled) {
        const std::vector<char> answers =
            access_answers(c->index, c->oids, c->count, c->user, "KIBulkGetAttributeNames");
        QVPlistBytesRef plist = QVPlistBytesCreateMutable(nullptr, 0);
        if (plist) {
            QVPlistBytesBeginPlist(plist);
            QVPlistBytesBeginArray(plist);
            datastore_info *store = c->index->store;
            std::set<std::string> seen;
            for (TSIndex i = 1; store && i < c->count; ++i) {
                // A refused item adds no names, so the reply does not reveal which fields it has.
                if (answers[size_t(i)] != 0) continue;
                db_obj *object = nullptr;
                if (db_get_obj(store, c->oids[i], &object) != 0 || !object) continue;
                if (!left_out(c->index, object, c->flags)) {
                    unsigned cursor = 0;
                    const char *name = nullptr;
                    db_field *f = nullptr;
                    // Fields with flag 0x8 are left out, and seen lets a name through once: items
                    // with fields A, B and B, C give A, B, C.
                    while (db_next_field(store, object, &cursor, &name, &f) == 35)
                        if (f && name && !(f->flags & 0x8) && seen.insert(name).second)
                            QVPlistBytesAddInternedCString(plist, name, -1);
                }
                db_release_obj(object);
            }
            // These names are appended even if no object could be read, since they don't depend on
            // stored fields.
            for (const char *name : kKIFileSystemAttributeNames)
                QVPlistBytesAddInternedCString(plist, name, -1);
            QVPlistBytesEndArray(plist);
            QVPlistBytesEndPlist(plist);
            send_batch(c, kKIResultBatchNames, uint64_t(uintptr_t(plist)), 0);
        }
    }
    finish(c);
}

// Sends a single block of equal slots, with the path of entry i at i * kPathSlot and the count as
// second value. Refused and unresolved entries look the same to the receiver: an empty string.
void ki_getPathBulk(void *context, Boolean canceled) {
    auto *c = static_cast<ki_getattr_context *>(context);
    if (!canceled) {
        const size_t count = size_t(c->count);
        // At least one slot is allocated, so a request for zero ids still gets its batch. The zero
        // fill makes skipped slots empty strings.
        auto *block = static_cast<char *>(std::calloc(count ? count : 1, kPathSlot));
        if (block) {
            const std::vector<char> answers =
                access_answers(c->index, c->oids, c->count, c->user, "KIBulkGetPath");
            QVCredential cred;
            const QVCredential *credPtr = user_credential(c->user, &cred) ? &cred : nullptr;
            for (size_t i = 0; i < count; ++i) {
                char *slot = block + i * kPathSlot;
                // This also skips the placeholder, as entry 0 is answered refused.
                if (answers[i] != 0) continue;
                if (real_path(c->index, c->oids[i], slot, credPtr)) {
                    kiLogDebug(LOG_PATH, "found %s for %llx\n", slot,
                               (unsigned long long)c->oids[i]);
                } else {
                    // A failed lookup may have written part of a path, so the slot is cleared
                    // again.
                    std::memset(slot, 0, kPathSlot);  // too long or none: the slot stays empty
                    kiLogInfo(LOG_PATH, "could not resolve path for %llx\n",
                              (unsigned long long)c->oids[i]);
                }
            }
            send_batch(c, kKIResultBatchPaths, uint64_t(uintptr_t(block)), count);
        }
    }
    finish(c);
}

KIJobRef ki_bulk_get_attributes(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                TSArrayRef names, KIResultQueueRef queue, const void *tag,
                                uint32_t flags) {
    // Checked before make_context so that a rejected call has nothing to release.
    if (!names || TSGetTypeID(names) != TSArrayGetTypeID()) {
        errno = EINVAL;
        return nullptr;
    }
    ki_getattr_context *c = make_context(index, oids, count, user, queue, flags);
    if (!c) return nullptr;
    TSArrayRef renamed =
        index->legacy_ci()
            ? ki_legacy_attrs_remapping_copy(names, false)
            : ki_attrs_remapping_copy(names, false, index->has_flag(kKIFlagLaterGeneration));
    // Either way the context owns one reference, which finish releases. It must be set before the
    // work is queued.
    c->names = renamed ? renamed : static_cast<TSArrayRef>(TSRetain(names));
    // Copied out before queueing, because the work may finish and delete c on another thread
    // before this function returns.
    KIJobRef job = c->job;  // the caller's reference; the work function holds the other
    const uint64_t t = uint64_t(uintptr_t(tag));
    // If one of the items has attribute updates pending, the request is parked and
    // ki_enqueue_getAttrBulk queues it later; otherwise it is queued now. Just one of the two
    // paths takes c. The placeholder is left out of the ids compared.
    if (peekTasks(index, t, reinterpret_cast<const uint64_t *>(oids ? oids + 1 : nullptr),
                  uint32_t(count > 1 ? count - 1 : 0), job, ki_enqueue_getAttrBulk, c))
        kiLogInfo(LOG_GENERAL, "Stalled getAttr because task had pending sets");
    else
        ki_getattr_enqueue(index, job, ki_getAttrBulk, c);
    return job;
}

// Unlike the attribute fetch, this is queued directly, without looking for pending updates.
KIJobRef ki_bulk_get_attribute_names(KIRef index, const oid_t *oids, TSIndex count,
                                     KIUserCtxRef user, KIResultQueueRef queue, uint32_t flags) {
    ki_getattr_context *c = make_context(index, oids, count, user, queue, flags);
    if (!c) return nullptr;
    KIJobRef job = c->job;
    ki_getattr_enqueue(index, job, ki_getAttrNamesBulk, c);
    return job;
}

// Passes no flags, so contacts, reminders and calendar items are not filtered from a path request.
KIJobRef ki_bulk_get_path(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                          KIResultQueueRef queue) {
    ki_getattr_context *c = make_context(index, oids, count, user, queue, 0);
    if (!c) return nullptr;
    KIJobRef job = c->job;
    ki_sdb_enqueue(index, job, ki_getPathBulk, c, 0);
    return job;
}
