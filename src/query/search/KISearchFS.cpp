// The file-system search context: iterator set-up with the walker throttles and the busy and
// unsupported retries, the per-entry callback (hidden names, ids, the path filter, packages, the
// trees) and the pending batch of up to 1023 records (200704 bytes) that is packed in one pass.
#include "query/search/KISearchFS.h"

#include <fcntl.h>
#include <kestrum/KIPathFilter.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/QVCredential.h"
#include "host/fileops/FileControls.h"
#include "paths/KIPathFilter.h"
#include "paths/KIPermissionCheck.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/fssearch/FSSearchSetup.h"
#include "query/KIQuery.h"
#include "query/QueryComputedSeams.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KIPack.h"
#include "query/search/KIPackSeams.h"
#include "query/search/KISearchIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/DBIter.h"

namespace {

std::atomic<int32_t> gWalkers{0};

int64_t real_descriptors() { return fsi_total_descriptor_count(); }
bool real_suspended(FSI *i) { return fsi_is_suspended(i); }
// No volume here searches its catalog, and the hybrid's own criteria would hide from the
// callback the folders it must prune (avoided, packages) and the names it must judge (".Trash"):
// the plain walk hands every entry over, and the callback evaluates the walking tree.
FSI *walk_setup(const char *root, query_node_t, int, Boolean, Boolean, attrlist attrs, double) {
    return fsi_create_walk(root, &attrs, 0, kFSIWalkRawRecords | kFSIWalkPlaceholders);
}
const KISearchFSIterOps kRealOps = {walk_setup, fsi_iterate_f, fsi_close,
                                    fsi_reset,  fsi_suspend,   real_suspended,
                                    fsi_level,  fsi_get_type,  real_descriptors};
std::atomic<const KISearchFSIterOps *> gOps{&kRealOps};

const KISearchFSIterOps &ops() { return *gOps.load(std::memory_order_acquire); }

constexpr int32_t kExpensiveCost = 5000;

const char *const kMatchInfo[] = {"kQVQueryResultMatchedDisplayNameField",
                                  "kQVQueryResultMatchedFields", "kQVQueryResultContentRelevance",
                                  "kQVQueryResultGroupId", "kQVQueryResultTopMatchedField"};

// Offsets of the fields the callback reads, in the target list.
struct Offsets {
    size_t name = 0, type = 0, dirview = 0, fileId = 0;
};
Offsets offsets_of(const attrlist &list) {
    auto at = [&](uint32_t bit) {
        attrlist one{ATTR_BIT_MAP_COUNT, 0, bit, 0, 0, 0, 0};
        return fsi_attr_offset(&list, &one);
    };
    return {at(ATTR_CMN_NAME), at(ATTR_CMN_OBJTYPE), at(ATTR_CMN_FNDRINFO), at(ATTR_CMN_FILEID)};
}

// Replaces every expensive leaf by TRUE; true when one was replaced.
bool strip_expensive(query_node_t n) {
    if (!n) return false;
    if (n->type & kQueryNodeLeaf) {
        if (n->qp && n->qp->cost >= kExpensiveCost) {
            auto *t = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
            KI_ASSERT(t != nullptr, "alloc");
            t->type = kQueryNodeTrue;
            ki::query::replace_node_in_place(n, t);
            return true;
        }
        return false;
    }
    bool l = strip_expensive(n->lchild);
    bool r = strip_expensive(n->rchild);
    return l || r;
}
bool has_cheap_leaf(query_node_t n) {
    if (!n) return false;
    if (n->type & kQueryNodeLeaf) return !n->qp || n->qp->cost < kExpensiveCost;
    return has_cheap_leaf(n->lchild) || has_cheap_leaf(n->rchild);
}

bool wants_match_info(TSArrayRef fetch) {
    for (const auto &n : ki_flatten_names(fetch))
        for (const char *m : kMatchInfo)
            if (n == m) return true;
    return false;
}

struct CredentialScope {
    const QVCredential *cred = nullptr;
    int err = 0;
    explicit CredentialScope(const QVCredential *c) : cred(c) {
        if (cred) err = QVCredentialAssume(cred);
    }
    ~CredentialScope() {
        if (cred && err == 0) (void)QVCredentialRestore(cred);
    }
};

}  // namespace

void ki_searchfs_set_iter_ops(const KISearchFSIterOps *o) { gOps.store(o ? o : &kRealOps); }
const KISearchFSIterOps &ki_searchfs_iter_ops() { return ops(); }
const KISearchFSIterOps &ki_searchfs_walk_iter_ops() { return kRealOps; }
int32_t ki_searchfs_walker_count() { return gWalkers.load(); }

// What one run of the iterator keeps.
struct KIFSIState {
    KISearchCtx_FSI *ctx;
    char *records;
    size_t capacity;
    size_t cursor = 0;
    bool includeHidden, skipPackageCheck;
    oid_t pendingIds[kKIFSIPendingMax + 1];
    char *pendingRecords[kKIFSIPendingMax + 1];
    uint32_t pending = 0;
    int64_t candidates = 0, entries = 0;
    uint64_t rootFileId;
    PartialQueryResults *batch;
    KIUINT64SetRef seen;
    std::vector<char> scratch;
    size_t recordSize;
    FSIATTRDESC desc;
    Offsets off;
    uint32_t options;
    int kind;
    bool rootPackage;
    bool hasCredential;
    QVCredential cred;
    KIPersistentIDStoreRef psid;
    bool volumeNoIds;
};

KISearchCtx_FSI::KISearchCtx_FSI(bool flag)
    : attrs(ki_view_record_attrs(true)), creationFlag(flag) {}

KISearchCtx_FSI::~KISearchCtx_FSI() {
    free(records);
    close_iterator();
    db_free_query_node(postCheckTree);
    db_free_query_node(savedTree);
}

bool KISearchCtx_FSI::vinitContext(KIQueryRef q, KIRef idx, ki_querynode prim, ki_querynode sec,
                                   TSArrayRef scopeList, uint32_t opts, const char **langs,
                                   KIPathFilterRef filter, ki_querypipe_ref p, TSArrayRef fetch,
                                   query_node_t *extra, int64_t extraN) {
    auto creationDates = ki_query_seams().supportsCreationDate;
    if (idx && creationDates && !creationDates(idx)) attrs = ki_view_record_attrs(false);
    return initContext(q, idx, prim, sec, scopeList, opts, langs, filter, p, fetch, extra, extraN);
}

void KISearchCtx_FSI::give_back_walker() {
    if (walkerTaken) gWalkers.fetch_sub(1);
    walkerTaken = false;
}

void KISearchCtx_FSI::close_iterator() {
    if (iterator) ops().close(iterator);
    iterator = nullptr;
    give_back_walker();
}

bool KISearchCtx_FSI::preIterate() {
    if (!common_preIterate()) return false;
    scopeCount = scopes ? TSArrayGetCount(scopes) : 1;
    int32_t cost = rewriteForFSPostCheckInPlace(&fsTree);
    db_optimize_query_tree(&fsTree);
    savedTree = db_clone_query_node(fsTree);
    if (fsTree && has_cheap_leaf(fsTree)) {
        query_node_t full = db_clone_query_node(fsTree);
        if (strip_expensive(fsTree)) {
            postCheckTree = full;
            db_optimize_query_tree(&fsTree);
        } else {
            db_free_query_node(full);
        }
    }
    if (!scopes && cost > 1000) {
        slow = true;
        kiLogWarning(LOG_QUERY, "Throttling inefficient file system query");
    }
    notWalker =
        (ki_search_index_flags(index) & kKISearchVolumeKindMask) == kKISearchVolumeKindNoWalker;
    if (query) fsQueryOriginal = isFilesystemQuery(ki_query_get_original(query));
    char volume[1024];
    const char *where = ki_search_volume_path(index, volume);
    return where ? winnowAttrList(where, &attrs, false) : true;
}

void KISearchCtx_FSI::postIterate() {
    free(records);
    records = nullptr;
    recordCapacity = 0;
    close_iterator();
    db_free_query_node(postCheckTree);
    postCheckTree = nullptr;
    db_free_query_node(savedTree);
    savedTree = nullptr;
    fs_postIterate(this);
    common_postIterate();
}

bool KISearchCtx_FSI::filterAccepts(const QVFilterVerdict &v) const {
    bool ok;
    if (options & 0x4)
        ok = v.flags & 1;
    else
        ok = (v.flags & 7) == 1 && !((options & 0x100) && (v.flags & 0x1000));
    if (!(options & 0x80) && (v.flags & 0x18) == 0x8) ok = false;
    return ok && uint16_t(v.word2) == uint16_t(filterVerdict);
}

bool KISearchCtx_FSI::sfsi_pathcheck(oid_t oid) {
    char path[1024];
    KIPersistentIDStoreRef store = ki_search_psid(index);
    if (!store || !ki::psid_store_real_path(store, oid, path, nullptr)) return false;
    return filterAccepts(ki::path_filter_evaluate(pathFilter, path));
}

bool KISearchCtx_FSI::performSearch(PartialQueryResults *batch) {
    double t0 = TSAbsoluteTimeGetCurrent();
    auto caughtUp = ki_search_index_services().indexingCaughtUp;
    if (query && ki_query_islive(query) && (options & 0x4000) && caughtUp && caughtUp(index))
        return false;
    QVCredential cred{};
    bool hasCred = user && ki::user_ctx_credential(user, &cred);
    bool scopesRemain = false;
    int rc = 0;
    bool suspended = false;
    if (!iterator) {
        if (!notWalker) {
            int32_t n = gWalkers.fetch_add(1) + 1;
            if (n > kKIFSIMaxWalkers || ops().descriptors() >= 51) {
                gWalkers.fetch_sub(1);
                throttled = delay = true;
                kiLogInfo(LOG_QUERY, "Throttling walker creation");
                return true;
            }
            walkerTaken = true;
        }
        int flags = (options & 0x4 ? 0 : 0x20) | (options & 0x2 ? 0 : 0x40);
        char buf[1024];
        if (scopes) {
            if (nextScope >= scopeCount) goto close;
            TSTypeRef entry = TSArrayGetValueAtIndex(scopes, nextScope++);
            bool isArray = entry && TSGetTypeID(entry) == TSArrayGetTypeID();
            setupAvoidances(this, isArray ? entry : nullptr);
            if (isArray)
                entry = TSArrayGetCount(TSArrayRef(entry))
                            ? TSArrayGetValueAtIndex(TSArrayRef(entry), 0)
                            : nullptr;
            if (!entry || TSGetTypeID(entry) != TSStringGetTypeID() ||
                !TSStringGetCString(TSStringRef(entry), buf, sizeof buf, kTSStringEncodingUTF8)) {
                close_iterator();
                return nextScope < scopeCount;
            }
            rootPath = buf;
            if (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
        } else {
            const char *v = ki_search_volume_path(index, buf);
            rootPath = v ? v : "";
        }
        if (host::package_check(rootPath.c_str()) > 0) options = initialOptions | 0x4;
        if (!records) {
            records = static_cast<char *>(malloc(kKIFSIRecordBufferSize));
            KI_ASSERT(records != nullptr, "alloc");
            recordCapacity = kKIFSIRecordBufferSize;
        }
        const KIQueryBatching *batching = query ? query_batchingParameters(query) : nullptr;
        double seconds = batching ? batching[2].seconds : 1.0;
        {
            CredentialScope cs(hasCred ? &cred : nullptr);
            if (cs.err) {
                kiLogWarning(LOG_QUERY, "QVCredentialAssume error: %d", errno);
                give_back_walker();
                return false;
            }
            struct stat st;
            if (!rootPath.empty() && stat(rootPath.c_str(), &st) == 0) {
                rootFileId = st.st_ino;
                bool flagA = (options & 0x200) || avoid;
                bool flagB =
                    (ki_search_index_flags(index) & kKISearchFlagCatSearch) && retryCount < 4
                        ? creationFlag
                        : true;
                iterator =
                    ops().setup(rootPath.c_str(), fsTree, flags, flagA, flagB, attrs, seconds);
                if (options & 0x2) rootPackage = host::package_check(rootPath.c_str()) >= 0;
            }
        }
        if (retryCount) kiLogWarning(LOG_QUERY, "Retried searchfs %d times", int(retryCount));
        if (!iterator) {
            give_back_walker();
            return false;
        }
    }
    if (!notWalker && ops().descriptors() >= 101 && ops().level(iterator) < 50) {
        kiLogInfo(LOG_QUERY, "Throttling walker descent");
        throttled = delay = true;
        return true;
    }
    if (ki_querypipe_is_valid(pipe)) {
        CredentialScope cs(hasCred ? &cred : nullptr);
        if (cs.err) {
            kiLogWarning(LOG_QUERY, "QVCredentialAssume error: %d", errno);
            goto close;
        }
        auto *st = new KIFSIState;
        st->ctx = this;
        st->records = records;
        st->capacity = recordCapacity;
        st->includeHidden = options & 0x4;
        st->skipPackageCheck = options & 0x2;
        st->rootFileId = rootFileId;
        st->batch = batch;
        st->seen = KIUINT64SetCreate(nullptr);
        st->recordSize = fsi_attr_size(&attrs);
        const attrlist *raw = fsi_get_attrs(iterator);
        fsi_attr_mapping_descriptor(raw ? raw : &attrs, &attrs, &st->desc);
        st->off = offsets_of(attrs);
        st->options = options;
        st->kind = ops().type(iterator);
        st->rootPackage = rootPackage;
        st->hasCredential = hasCred;
        st->cred = cred;
        st->psid = ki_search_psid(index);
        st->volumeNoIds = notWalker;
        rc = ops().iterate(iterator, st, sfsi_callback);
        int savedErrno = errno;
        TSRelease(TSTypeRef(st->seen));
        bulkProcess(st->pendingIds, st->pendingRecords, st->pending, batch);
        totalCandidates += st->candidates;
        kiLogDebug(LOG_QUERY, "Got %ld candidates %ld total", long(st->candidates),
                   long(totalCandidates));
        delete st;
        errno = savedErrno;
    }
    suspended = ops().suspended(iterator);
    if (rc > 0 && !suspended) {
        int err = errno;
        if (err == ENOTSUP) {
            retryCount = 4;
            close_iterator();
            if (nextScope > 0) --nextScope;  // the same scope again, walked
            return true;
        }
        if (err == EBUSY) {
            ++retryCount;
            if (retryCount <= 3) {
                (void)ops().reset(iterator);
                return true;
            }
            if (retryCount == 4) {
                close_iterator();
                db_free_query_node(fsTree);
                fsTree = db_clone_query_node(savedTree);
                if (nextScope > 0) --nextScope;  // the same scope again, walked
                return true;
            }
        }
        goto close;
    }
    if (rc <= 0 && suspended) {
        searchTime += TSAbsoluteTimeGetCurrent() - t0;
        return ki_querypipe_is_valid(pipe);
    }
close:
    close_iterator();
    scopesRemain = scopes && nextScope < scopeCount;
    if (scopesRemain && savedTree) {
        db_free_query_node(fsTree);
        fsTree = db_clone_query_node(savedTree);
    }
    searchTime += TSAbsoluteTimeGetCurrent() - t0;
    if (searchTime > 30 && !slow) {
        kiLogWarning(LOG_QUERY, "Throttling slow file system query");
        slow = true;
    }
    return scopesRemain;
}

int KISearchCtx_FSI::sfsi_callback(FSI *iterator, FSIENT *ent, void *state, int error,
                                   void *attributes) {
    auto *st = static_cast<KIFSIState *>(state);
    KISearchCtx_FSI *ctx = st->ctx;
    if (error) return kFSISkipSubtree;
    ++st->candidates;
    if (st->candidates >= kKIFSIRunEntries) ops().suspend(iterator);
    if (!ent || ent->error || ent->visit == kFSIVisitLeave) return kFSIContinue;
    const void *raw = attributes ? attributes : ent->attributes;
    if (!raw) return kFSIContinue;
    size_t rawLen = host::record_u32(raw);
    size_t need = st->recordSize + rawLen + 8;
    if (st->scratch.size() < need) st->scratch.resize(need);
    char *rec = st->scratch.data();
    size_t size = fsi_copy_attr(&st->desc, raw, rec);
    KI_ASSERT(size >= 4 + 4, "size >= sizeof(struct attrListData)");
    uint32_t type = st->off.type ? host::record_u32(rec + st->off.type) : 0;
    if (type != kObjTypeRegular && type != kObjTypeDirectory) return kFSIContinue;
    bool isDir = type == kObjTypeDirectory;
    const char *name = st->off.name ? fsi_attr_string(rec, rec + st->off.name) : nullptr;
    if (!name) name = ent->name;
    size_t nameLen = name ? strlen(name) : 0;
    uint64_t fileId = st->off.fileId ? host::record_u64(rec + st->off.fileId) : 0;
    bool isRoot = ent->level == 0 || fileId == st->rootFileId;
    bool other = !isRoot;
    // Hidden: the Dirview invisible bit, or a dot name other than ".Trash" (the name's length
    // counted without its terminator).
    bool hidden =
        (st->off.dirview && (uint8_t(rec[st->off.dirview + 8]) & 0x40)) ||
        (name && name[0] == '.' && nameLen >= 2 && !(nameLen == 6 && !strncmp(name, ".Trash", 6)));
    if (hidden && other && !st->includeHidden) return kFSISkipSubtree;
    if (!st->volumeNoIds && !fileId) return kFSISkipSubtree;
    oid_t oid = fileId;
    if (st->psid && ent->path)
        oid = ki::psid_store_oid_for_path(st->psid, ent->path, fileId,
                                          st->hasCredential ? &st->cred : nullptr, 1);
    if (st->off.fileId) memcpy(rec + st->off.fileId, &oid, sizeof oid);
    if (KIUINT64SetContainsValue(st->seen, oid)) return kFSISkipSubtree;
    KIUINT64SetAddValue(st->seen, oid);

    uint32_t opts = st->options;
    bool accept;
    if (isRoot || !ent->path) {
        accept = true;
    } else if (opts & 0x20) {
        if (st->rootPackage) {
            accept = true;
        } else if (host::package_check(ent->path) < 0) {
            accept = true;
        } else {
            std::string parent(ent->path);
            size_t slash = parent.rfind('/');
            if (slash == std::string::npos || slash == 0 || slash > 1023) {
                accept = true;
            } else {
                parent.resize(slash);
                int a = host::package_check(ent->path), b = host::package_check(parent.c_str());
                accept = a != b;
                if (a == b) other = false;
            }
        }
    } else if (!ctx->pathFilter) {
        accept = true;
    } else {
        accept = ctx->filterAccepts(ki::path_filter_evaluate(ctx->pathFilter, ent->path));
    }
    int result = kFSIContinue;
    if (isDir) {
        bool prune = (opts & 0x200) ||
                     (!st->skipPackageCheck && ent->path && host::package_check(ent->path) > 0) ||
                     !accept || (ctx->avoid && KIUINT64SetContainsValue(ctx->avoid, fileId));
        if (prune) result = kFSISkipSubtree;
        if (prune && !accept) return kFSISkipSubtree;
    } else if (!accept && (opts & 0x100)) {
        return kFSISkipSubtree;
    }
    if (st->hasCredential && ent->path && faccessat(AT_FDCWD, ent->path, R_OK, AT_EACCESS) != 0)
        return kFSISkipSubtree;

    db_obj blank{};
    blank.oid = oid;
    CatInfoGotten *view = ki_view_make_attrlist(rec, oid, ctx->index, ctx->user, &blank);
    struct ViewOwner {
        CatInfoGotten *v;
        ~ViewOwner() { ki_view_destroy(v, true); }
    } owner{view};
    bool report = true;
    if (ctx->pathFilter && ent->path) {
        QVFilterVerdict v = ki::path_filter_evaluate(ctx->pathFilter, ent->path);
        if (!(opts & 0x80) && (v.flags & 0x18) == 0x8) report = false;
        if (hidden && st->includeHidden && !(v.flags & 1)) report = false;
        uint64_t groups = v.flags >> 5 & 0x3F;
        bool groupTest =
            !hidden ? (st->includeHidden || (opts & 0x4000) || !ki_search_store(ctx->index)) : true;
        if ((opts & 0x100) && groups && groupTest) {
            int g = ki_view_group(view);
            if (g > 0 && (groups >> (g - 1) & 1)) report = false;
        }
        if (!report) return kFSISkipSubtree;
    }
    bool owed = false;
    if (other && oid) {
        owed = !ent->path && ctx->pathFilter && (opts & 0x1) && st->kind == kFSIKindSearch;
        if (ctx->postCheckTree && !ctx->isObjectInQuery(view, ctx->postCheckTree, 1))
            report = false;
        if (report && owed) {
            report = ctx->sfsi_pathcheck(oid);
            owed = false;
        }
        if (report && ctx->fsTree && !ctx->isObjectInQuery(view, ctx->fsTree, 1)) report = false;
    } else if (other) {
        report = false;
    }
    if (!report && other) kiLogDebug(LOG_QUERY, "Gen-node no like %s", ent->path ? ent->path : "");
    // The root itself is never reported.
    if (report && other) {
        size_t len = (size + 7) & ~size_t(7);
        if (st->cursor + len > st->capacity || st->pending >= kKIFSIPendingMax) {
            ctx->bulkProcess(st->pendingIds, st->pendingRecords, st->pending, st->batch);
            st->pending = 0;
            st->cursor = 0;
        }
        if (owed) report = ctx->sfsi_pathcheck(oid);
        if (report && st->cursor + len <= st->capacity) {
            memcpy(st->records + st->cursor, rec, size);
            st->pendingIds[st->pending] = oid;
            st->pendingRecords[st->pending] = st->records + st->cursor;
            ++st->pending;
            st->cursor += len;
        }
    }
    return result;
}

void KISearchCtx_FSI::bulkProcess(const oid_t *ids, char *const *recs, uint32_t count,
                                  PartialQueryResults *batch) {
    bool matchInfo = wants_match_info(fetchAttributes);
    kiLogDebug(LOG_QUERY, "bulkprocess %ld", long(count));
    if (count == 0) return;
    // A context that checks permissions without a credential (an access token) sees only what
    // the permission check lets through.
    std::vector<char> denied(count, 0);
    if (user && ki::user_ctx_allow_permission_check(user) && !ki::user_ctx_has_credential(user)) {
        ki::PermissionIndex pi;
        pi.store = ki_search_psid(index);
        if (ki::checkAccessForOIDs(count, ids, denied.data(), user, &pi, nullptr, false, false) !=
            0)
            std::fill(denied.begin(), denied.end(), 1);
    }
    QVPlistBytesRef plist = batch->start(
        ki_querypipe_storetag(pipe),
        ki_querypipe_adding(pipe) ? kKIResultSeqAdded : kKIResultSeqRemoved, TSIndex(count));
    datastore_info *store = ki_search_store(index);
    auto output = [&](CatInfoGotten *view, db_obj *obj, oid_t oid) {
        if (kind >= 4) {
            batch->add_oid(oid);
            QVPlistBytesAddNull(plist);
        } else if (kind == 3) {
            collectAttributesFromDBO(index, obj, batch->attributeCount, batch, languages);
        } else {
            writeDBOToPlistBytes(index, plist, batch, languages, view, user, extraNodes, extraCount,
                                 0);
        }
    };
    auto passes_sdb = [&](CatInfoGotten *view) {
        if (!sdbTree || isObjectInQuery(view, sdbTree, matchInfo ? 0 : 1)) return true;
        kiLogDebug(LOG_QUERY, "File failed secondary query");
        return false;
    };
    if (options & 0x7) {
        kiLogDebug(LOG_QUERY, "FSScope");
        for (uint32_t i = 0; i < count; ++i) {
            if (denied[i]) continue;
            db_obj blank{};
            blank.oid = ids[i];
            CatInfoGotten *view = ki_view_make_attrlist(recs[i], ids[i], index, user, &blank);
            if (passes_sdb(view)) output(view, &blank, ids[i]);
            ki_view_destroy(view, true);
        }
    } else {
        kiLogDebug(LOG_QUERY, "Not FSScope");
        std::vector<db_obj *> objs(count, nullptr);
        for (uint32_t i = 0; store && i < count; ++i) {
            db_obj *o = nullptr;
            if (db_get_obj(store, ids[i], &o) == 0) objs[i] = o;
        }
        uint32_t used = 0;
        for (uint32_t i = 0; i < count; ++i) {
            db_obj *obj = objs[i];
            db_obj blank{};
            blank.oid = ids[i];
            bool keep = !denied[i];
            if (options & 0x4000) {
                if (obj && !fsQueryOriginal) {
                    kiLogDebug(LOG_QUERY,
                               "File with dbo: ignored for search during initial indexing");
                    keep = false;
                }
                if (keep && pathFilter && iterator && ops().type(iterator) == kFSIKindSearch)
                    keep = sfsi_pathcheck(ids[i]);
                if (obj) db_release_obj(obj);
                obj = nullptr;
            } else if (!obj) {
                kiLogDebug(LOG_QUERY, "File without dbo");
                keep = false;
            }
            if (keep) {
                ++used;
                CatInfoGotten *view =
                    ki_view_make_attrlist(recs[i], ids[i], index, user, obj ? obj : &blank);
                if (passes_sdb(view)) output(view, obj ? obj : &blank, ids[i]);
                ki_view_destroy(view, true);
            }
            if (obj) db_release_obj(obj);
        }
        KI_ASSERT(size_t(used) <= size_t(count), "(size_t)objectCount <= (size_t)oidCount");
        kiLogDebug(LOG_QUERY, "Done; %ld of %ld", long(used), long(count));
    }
    batch->end();
}
