// Scope leaves and trees. The templates are parsed once (function-local statics) and every use
// works on a deep copy. Credential switches are per thread and undone before returning.
#include "query/QueryScopes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/QVCredential.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQueryNode.h"
#include "query/QueryDecorate.h"

namespace {

// Turns folder scopes into query-tree nodes that restrict a query to those folders. On an ordinary
// index a path is checked with stat under the user's credential, then looked up in the
// persistent-id store, and the chain of ids becomes a leaf that matches by path. Backup scopes go
// through the store as well but end as path leaves with text values, with two date bounds when the
// store reports a snapshot date. Scope terms written inside a query string are replaced in the
// finished tree by the same id leaves or by a constant. The builders hand back heap trees that the
// caller owns, and a folder that cannot be resolved tends to end as a FALSE node rather than as no
// restriction.
constexpr size_t kPathBuf = 1024;

// Parses text and ORs flags into every node that has a query piece; nodes without one are passed
// over. The flags therefore land on all leaves alike, which is why dated_template passes 0 and
// marks its leaves one by one.
query_node_t parse_template(const char *text, uint32_t flags) {
    query_node_t t = db_make_query_node(text);
    KI_ASSERT(t, "scope template");
    db_query_tree_apply_block(
        t,
        [flags](query_node_t n) -> intptr_t {
            if (n->qp) n->qp->flags |= flags;
            return 0;
        },
        nullptr);
    return t;
}

query_node_t oid_template() {
    // The value "x" only gives the parser something to read; makeOidScopeNode frees it in the copy
    // and puts an id array in its place.
    static const query_node_t t = parse_template("_kQVItemQueryPath = \"x\"", kQPOIDPath);
    return t;
}
query_node_t backup_template() {
    static const query_node_t t =
        parse_template("_kQVItemRetrovanePath = \"x\"", kQPOIDPath | kQPBackupPath);
    return t;
}
query_node_t dated_template() {
    static const query_node_t t = [] {
        query_node_t tree = parse_template(
            "_kQVItemRetrovanePath = \"x\" && (_kRetrovaneOldestSnapshot <= 0 && "
            "_kRetrovaneNewestSnapshot >= 0)",
            0);
        // The code relies on the parsed shape: the path leaf on the left, and on the right an AND
        // of the oldest and newest bound. backup_leaf_tree fills in its values through the same
        // child pointers, so the text and both places have to change together.
        tree->lchild->qp->flags |= kQPOIDPath | kQPBackupPath;
        tree->rchild->lchild->qp->flags |= kQPAbsoluteTime;
        tree->rchild->rchild->qp->flags |= kQPAbsoluteTime;
        return tree;
    }();
    return t;
}

// Gives a zeroed node with no children and no query piece. Callers use the missing piece to tell a
// constant from a scope leaf, as in the leaf->qp tests below. join also uses it for AND and OR
// nodes and links the children afterwards.
query_node_t constant(uint16_t type) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(n, "alloc");
    n->type = type;
    return n;
}

// Takes over both trees. A null side is neutral, so join(OR, null, x) is x itself with no new
// node, which lets loops start from a null tree.
query_node_t join(uint16_t type, query_node_t a, query_node_t b) {
    if (!a) return b;
    if (!b) return a;
    query_node_t n = constant(type);
    n->lchild = a;
    n->rchild = b;
    return n;
}

void set_value(query_piece *qp, const char *value) {
    // The copy is made before the old value is freed, so value may point into the string being
    // replaced.
    char *v = strdup(value);
    KI_ASSERT(v, "alloc");
    free(qp->value);
    qp->value = v;
}

void set_field(query_piece *qp, const std::string &field) {
    char *f = strdup(field.c_str());
    KI_ASSERT(f, "alloc");
    free(qp->field);
    qp->field = f;
}

// The chain of a path or an id with the root appended when the store left it out; 0 for none.
uint32_t finish_chain(oid_t *chain, uint32_t n) {
    // The count is tested first because the caller's array is uninitialised when nothing was
    // written. As an example, the ids {57, 12} become {57, 12, 2} and 3 is returned; a chain that
    // already ends in the root is unchanged, and one that fills all kMaxOidPath places gets no
    // root added because there is no room.
    if (n == 0 || chain[0] == 0) return 0;
    if (chain[n - 1] != ki::kRootOid && n < ki::kMaxOidPath) chain[n++] = ki::kRootOid;
    return n;
}

bool utf8_of(TSStringRef s, char *buf, size_t size) {
    // The type is checked at run time because list entries are cast to TSStringRef without a test
    // by the callers. A null or an entry of another type gives false here.
    return s && TSGetTypeID(s) == TSStringGetTypeID() &&
           TSStringGetCString(s, buf, static_cast<TSIndex>(size), kTSStringEncodingUTF8);
}

// Runs f with the user's credential assumed on this thread (when the context has one).
template <class F>
auto with_user(KIUserCtxRef user, F &&f) {
    // Only the lookup happens here: f receives the credential, or null when there is none, and
    // does the assume and restore itself. The credential lives in this frame, so f must not keep
    // the pointer.
    QVCredential cred{};
    const bool has = user && ki::user_ctx_credential(user, &cred);
    return f(has ? &cred : nullptr);
}

// Removes backslash escapes: "\x" gives x, a trailing backslash goes.
std::string unescape(const char *s) {
    std::string out;
    for (; *s; ++s) {
        if (*s == '\\') {
            // Without this break the next step would land on the terminator and the loop's own
            // increment would run past the end of the string.
            if (!s[1]) break;
            ++s;
        }
        out += *s;
    }
    return out;
}

}  // namespace

// Walks the components between slashes. "/" and "/a/" pass because the loop ends on the terminator
// after the last slash, while "/a//b" gives a component of length 0 with a slash after it and
// fails. Names that merely start with dots, such as "/a/..b", pass.
bool ki::query::scope_path_is_canonical(const char *path) {
    if (!path || path[0] != '/') return false;
    const char *p = path + 1;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 0 && end) return false;  // "//"
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// Both paths should be canonical already, because this compares text and does not resolve "..".
// With the prefix "/a", the path "/a/b" is inside and "/ab" is not, since the character after the
// prefix must be a slash or the end.
bool ki::query::scope_path_within(const char *path, const char *prefix) {
    if (!path || !prefix) return false;
    size_t n = strlen(prefix);
    while (n > 1 && prefix[n - 1] == '/') --n;  // "/a/" is "/a"
    if (n == 1 && prefix[0] == '/') return path[0] == '/';
    // Reading path[n] is within bounds because the strncmp before it has matched n characters of
    // path.
    return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Clones the template and swaps its text value for an owned copy of the ids, so the caller's array
// may live on the stack. With a count of 0 the slot stays null. The leaf has no text value until a
// caller sets one.
query_node_t makeOidScopeNode(const oid_t *path, uint32_t count, uint32_t op, bool flat) {
    query_node_t n = db_clone_query_node(oid_template());
    KI_ASSERT(n, "alloc");
    query_piece *qp = n->qp;
    qp->op = op;
    free(qp->value);
    qp->value = nullptr;
    qp->conversion_mask = kQueryConvIDArray;
    // The clone also carried over the template's converted slots, and a string slot would point at
    // the value just freed.
    memset(qp->slots, 0, sizeof qp->slots);
    if (count) {
        auto *ids = static_cast<oid_t *>(malloc(count * sizeof(oid_t)));
        KI_ASSERT(ids, "alloc");
        memcpy(ids, path, count * sizeof(oid_t));
        qp->slots[kQuerySlotIDArray] = reinterpret_cast<uintptr_t>(ids);
    }
    qp->count = static_cast<int32_t>(count);
    qp->matcher = _qpPathMatch;
    qp->flags |= flat ? (kQPHasMatcher | kQPOIDPathFlat) : kQPHasMatcher;
    return n;
}

namespace {

// An empty chain gives either a FALSE node without a piece or, with allowMissing, a leaf with no
// ids that is marked kQPPathUnresolved.
query_node_t path_leaf(const oid_t *chain, uint32_t n, bool flat, bool allowMissing) {
    if (n == 0 && !allowMissing) return constant(kQueryNodeFalse);
    query_node_t leaf = makeOidScopeNode(chain, n, kQueryOpEqual, flat);
    if (n == 0) leaf->qp->flags |= kQPPathUnresolved;
    return leaf;
}

}  // namespace

// The leaf's text value is the id in hex, so id 255 is stored as "ff". Matching is set up on the
// id chain; the text records what was asked for.
query_node_t createPathNodeForOid(KIPersistentIDStoreRef store, oid_t oid, bool flat,
                                  bool allowMissing) {
    oid_t chain[ki::kMaxOidPath];
    uint32_t n = 0;
    // A store error may leave n or part of the chain written, so the count is reset and the chain
    // is not used.
    if (store && ki::psid_store_oid_path_for_oid(store, oid, chain, true, &n) != 0) n = 0;
    n = finish_chain(chain, n);
    query_node_t leaf = path_leaf(chain, n, flat, allowMissing);
    if (leaf->qp) {
        char text[32];
        snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(oid));
        set_value(leaf->qp, text);
        // db_equal_qps compares flags, so this leaf differs from a by-path leaf with the same
        // chain, although db_hash_qps gives both the same hash when their fields match.
        leaf->qp->flags |= kQPScopeByOID;
    }
    return leaf;
}

query_node_t createPathNodeForPath(KIPersistentIDStoreRef store, const char *path, bool flat,
                                   bool allowMissing) {
    oid_t chain[ki::kMaxOidPath];
    uint32_t n = 0;
    // A path that is not canonical never reaches the store and is handled like one without a
    // chain.
    if (store && path && ki::query::scope_path_is_canonical(path))
        n = ki::psid_store_oid_path_for_path(store, path, 0, chain, true);
    n = finish_chain(chain, n);
    query_node_t leaf = path_leaf(chain, n, flat, allowMissing);
    if (leaf->qp) set_value(leaf->qp, path);
    return leaf;
}

// Takes over tree and returns the tree to use from then on. A path without a chain leaves it as it
// was, so a null tree stays null and callers must expect that.
query_node_t addNodeForCPath(KIPersistentIDStoreRef store, query_node_t tree, const char *path,
                             bool flat, uint32_t op) {
    oid_t chain[ki::kMaxOidPath];
    uint32_t n = 0;
    if (store && path && ki::query::scope_path_is_canonical(path))
        n = ki::psid_store_oid_path_for_path(store, path, 0, chain, true);
    n = finish_chain(chain, n);
    if (n == 0) return tree;
    query_node_t leaf = makeOidScopeNode(chain, n, op, flat);
    set_value(leaf->qp, path);
    return join(kQueryNodeOr, tree, leaf);
}

int GetCPathForUser(TSStringRef scope, char *buf, const QVCredential *cred) {
    // buf must hold kPathBuf bytes, since that size is assumed here and not passed in. The result
    // -1 stays apart from the positive errno values.
    if (!utf8_of(scope, buf, kPathBuf) || !ki::query::scope_path_is_canonical(buf)) return -1;
    if (cred && QVCredentialAssume(cred) != 0) return EPERM;
    struct stat st;
    // errno is saved before the credential is restored, because that call may overwrite it.
    int err = stat(buf, &st) == 0 ? 0 : errno;
    if (cred) (void)QVCredentialRestore(cred);
    return err;
}

// Compares only the file id and not the device, so the root of any volume counts. The first scope
// that fails ends the loop.
bool scopeSpecifiesRoot(TSArrayRef scopes, uint32_t, KIUserCtxRef user, void *) {
    if (!scopes) return true;
    return with_user(user, [scopes](const QVCredential *cred) {
        // One assume covers the whole list. When it fails the answer is false and there is nothing
        // to restore.
        if (cred && QVCredentialAssume(cred) != 0) return false;
        bool all = true;
        for (TSIndex i = 0; all && i < TSArrayGetCount(scopes); ++i) {
            char path[kPathBuf];
            struct stat st;
            all = utf8_of(static_cast<TSStringRef>(TSArrayGetValueAtIndex(scopes, i)), path,
                          sizeof path) &&
                  lstat(path, &st) == 0 && st.st_ino == ki::kRootOid;
        }
        if (cred) (void)QVCredentialRestore(cred);
        return all;
    });
}

bool tinyFolder(TSStringRef scope, bool *emptyFolder) {
    char path[kPathBuf];
    // Cleared before the first return, so the caller can read it after any outcome. It stays false
    // for a regular file, even though the function returns true for one.
    if (emptyFolder) *emptyFolder = false;
    if (!utf8_of(scope, path, sizeof path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    DIR *d = opendir(path);
    if (!d) return false;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    if (empty && emptyFolder) *emptyFolder = true;
    return empty;
}

void ProcessPathForScope(TSMutableArrayRef array, TSStringRef a, TSStringRef b) {
    char pa[kPathBuf], pb[kPathBuf];
    if (!utf8_of(a, pa, sizeof pa) || !utf8_of(b, pb, sizeof pb)) return;
    if (!ki::query::scope_path_is_canonical(pa) || !ki::query::scope_path_is_canonical(pb)) return;
    // Keeps the narrower of two scopes: "/a" with "/a/b" appends the string for "/a/b". Equal
    // paths meet this first test, so only b is appended, and unrelated paths append nothing.
    if (ki::query::scope_path_within(pb, pa))
        TSArrayAppendValue(array, b);
    else if (ki::query::scope_path_within(pa, pb))
        TSArrayAppendValue(array, a);
}

// An entry is either a folder string or a list whose first item is a folder and whose other items
// are folders to leave out. Entries are ORed together. No list gives null, meaning no restriction,
// while a list that yields nothing gives FALSE, so a failed scope does not widen the query.
query_node_t createNodeFromScopes(const QueryScopeEnv &env, TSArrayRef scopes, bool flat) {
    if (!scopes) return nullptr;
    query_node_t result = with_user(env.user, [&](const QVCredential *cred) -> query_node_t {
        query_node_t out = nullptr;
        char path[kPathBuf];
        for (TSIndex i = 0; i < TSArrayGetCount(scopes); ++i) {
            const void *entry = TSArrayGetValueAtIndex(scopes, i);
            if (entry && TSGetTypeID(entry) == TSStringGetTypeID()) {
                // The credential is assumed and restored inside this call, once per path, so the
                // store lookup that follows runs under the thread's own credential.
                if (GetCPathForUser(static_cast<TSStringRef>(entry), path, cred) == 0) {
                    // A FALSE left by an earlier failed entry is only a placeholder and is dropped
                    // before the first real leaf. For a missing folder followed by "/a" the result
                    // is just the leaf for "/a".
                    if (out && out->type == kQueryNodeFalse) {
                        db_free_query_node(out);
                        out = nullptr;
                    }
                    out = addNodeForCPath(env.store, out, path, flat, kQueryOpEqual);
                } else if (!out) {
                    out = constant(kQueryNodeFalse);
                }
                continue;
            }
            if (!entry || TSGetTypeID(entry) != TSArrayGetTypeID()) continue;
            auto list = static_cast<TSArrayRef>(entry);
            if (TSArrayGetCount(list) == 0) continue;
            query_node_t node = nullptr;
            // The cast is not checked here; an item that is not a string comes back as -1 and
            // takes the failure branch.
            if (GetCPathForUser(static_cast<TSStringRef>(TSArrayGetValueAtIndex(list, 0)), path,
                                cred) != 0) {
                node = constant(kQueryNodeFalse);
            } else {
                // Entries in list form use flat = false for the folder and its exclusions,
                // whatever the caller passed. path can be reused for each item because the leaf
                // keeps its own copy of the text.
                node = addNodeForCPath(env.store, nullptr, path, false, kQueryOpEqual);
                if (!node) continue;  // resolved, but the store has no chain for it
                query_node_t excluded = nullptr;
                for (TSIndex k = 1; k < TSArrayGetCount(list); ++k)
                    if (GetCPathForUser(static_cast<TSStringRef>(TSArrayGetValueAtIndex(list, k)),
                                        path, cred) == 0)
                        excluded = addNodeForCPath(env.store, excluded, path, false, kQueryOpEqual);
                if (excluded) {
                    // The exclusions were ORed first, so toggling the bit on their top node
                    // negates the group: folder AND NOT (x OR y). Exclusions that do not resolve
                    // were never added.
                    excluded->type ^= kQueryNodeNegated;
                    node = join(kQueryNodeAnd, node, excluded);
                }
            }
            if (out && out->type == kQueryNodeFalse) {
                db_free_query_node(out);
                out = nullptr;
            }
            out = join(kQueryNodeOr, out, node);
        }
        return out;
    });
    return result ? result : constant(kQueryNodeFalse);
}

namespace {

struct BackupScope {
    std::string path;
    double date = 0;
    query_node_t companion = nullptr;
};

// Builds the tree for one backup folder. A date of 0 means no snapshot date and uses the
// single-leaf template; otherwise the same date fills both bounds, so a match needs oldest <= date
// <= newest.
query_node_t backup_leaf_tree(const BackupScope &s, bool flat, bool hasNameSpace, int64_t ns) {
    const bool dated = s.date != 0;
    query_node_t t = db_clone_query_node(dated ? dated_template() : backup_template());
    KI_ASSERT(t, "alloc");
    query_node_t pathLeaf = dated ? t->lchild : t;
    std::string value = flat ? s.path : s.path + "*";
    set_value(pathLeaf->qp, value.c_str());
    if (dated) {
        char date[64];
        snprintf(date, sizeof date, "%f", s.date);
        set_value(t->rchild->lchild->qp, date);
        set_value(t->rchild->rchild->qp, date);
    }
    if (hasNameSpace)
        db_query_tree_apply_block(
            t,
            [ns](query_node_t n) -> intptr_t {
                // Appends the number to every field name in the tree, date fields included: with
                // 7, "_kQVItemRetrovanePath" becomes "_kQVItemRetrovanePath7". The new name is
                // complete before set_field frees the old one.
                if (n->qp && n->qp->field)
                    set_field(n->qp, std::string(n->qp->field) + std::to_string(ns));
                return 0;
            },
            nullptr);
    return t;
}

}  // namespace

// Works in two passes: the first resolves every scope and gathers name spaces, the second builds
// the trees. One bad entry fails the whole call with null. An empty range from start also gives
// null, so callers cannot tell it from a failure.
query_node_t processScopes(const QueryScopeEnv &env, TSArrayRef scopes, TSIndex start,
                           bool allowNested, bool flat, uint32_t nameSpaceCount,
                           const int64_t *nameSpaces) {
    KI_ASSERT(start >= 0, "start>=0");
    if (!scopes) return nullptr;
    std::vector<BackupScope> list;
    std::vector<int64_t> snapshotSpaces;
    bool failed = false;
    for (TSIndex i = start; i < TSArrayGetCount(scopes) && !failed; ++i) {
        const void *entry = TSArrayGetValueAtIndex(scopes, i);
        TSStringRef scope = nullptr;
        BackupScope s;
        if (entry && TSGetTypeID(entry) == TSArrayGetTypeID()) {
            auto inner = static_cast<TSArrayRef>(entry);
            if (!allowNested || TSArrayGetCount(inner) == 0) {
                failed = true;
                break;
            }
            scope = static_cast<TSStringRef>(TSArrayGetValueAtIndex(inner, 0));
            if (TSArrayGetCount(inner) > 1) {
                // Item 0 is the folder itself, so the nested call starts at 1. It refuses further
                // nesting, which limits the recursion to one level, and asks for no name spaces.
                s.companion = processScopes(env, inner, 1, false, flat, 0, nullptr);
                if (!s.companion) {
                    failed = true;
                    break;
                }
            }
        } else if (entry && TSGetTypeID(entry) == TSStringGetTypeID()) {
            scope = static_cast<TSStringRef>(entry);
        } else {
            failed = true;
            break;
        }
        char out[kPathBuf] = {};
        TSAbsoluteTime date = 0;
        TSArrayRef spaces = nullptr;
        if (!env.store ||
            !ki::psid_store_retrovane_path(env.store, static_cast<oid_t>(-1), false, true, scope,
                                           out, &date, nameSpaceCount ? &spaces : nullptr)) {
            // This scope is not in the list yet, so the clean-up after the loop would miss its
            // companion. Freeing null is harmless here.
            db_free_query_node(s.companion);
            failed = true;
            break;
        }
        kiLogError(LOG_PATH, "scopePath: %@ / %s %f", scope, out, date);
        s.path = out;
        s.date = date;
        if (spaces) {
            for (TSIndex k = 0; k < TSArrayGetCount(spaces); ++k) {
                int64_t v = 0;
                auto num = static_cast<TSNumberRef>(TSArrayGetValueAtIndex(spaces, k));
                // Entries that are not numbers are skipped and repeated values are kept once, so
                // no name space adds the same branch twice from this list.
                if (num && TSGetTypeID(num) == TSNumberGetTypeID() &&
                    TSNumberGetValue(num, kTSNumberSInt64Type, &v) &&
                    std::find(snapshotSpaces.begin(), snapshotSpaces.end(), v) ==
                        snapshotSpaces.end())
                    snapshotSpaces.push_back(v);
            }
            TSRelease(spaces);
        }
        list.push_back(s);
    }
    if (failed) {
        // The structs hold plain pointers and do not free them, so the companions collected so far
        // are released by hand.
        for (BackupScope &s : list) db_free_query_node(s.companion);
        return nullptr;
    }
    query_node_t result = nullptr;
    for (BackupScope &s : list) {
        query_node_t t = backup_leaf_tree(s, flat, false, 0);
        // The name spaces found for any scope are applied to every scope, which is why the first
        // pass must be finished. One scope with two found spaces and one passed in gives four
        // trees joined by OR: the plain one and three with a suffix.
        for (int64_t ns : snapshotSpaces)
            t = join(kQueryNodeOr, t, backup_leaf_tree(s, flat, true, ns));
        for (uint32_t k = 0; k < nameSpaceCount; ++k)
            t = join(kQueryNodeOr, t, backup_leaf_tree(s, flat, true, nameSpaces[k]));
        if (s.companion) t = join(kQueryNodeAnd, t, s.companion);
        result = join(kQueryNodeOr, result, t);
    }
    if (result) (void)_rewriteQuery(result);
    return result;
}

const char *QueryScopeEnv::root() const {
    if (readRoot_) {
        // The reader is cleared even when it returned null, so it runs at most once after each
        // read_root_later.
        rootPath_ = rootBuf_ ? readRoot_(rootIndex_, rootBuf_) : nullptr;
        readRoot_ = nullptr;
    }
    return rootPath_;
}

// Each matching term becomes an id leaf when its path resolves and a constant when it does not.
// Leaves marked kQPContentText are left alone.
void query_resolve_scope_terms(const QueryScopeEnv &env, query_node_t *tree, const char *field) {
    if (!tree || !*tree || !field) return;
    // Leaves are collected first and replaced afterwards, so the walk never runs over nodes that
    // are being changed.
    std::vector<query_node_t> leaves;
    db_query_tree_apply_block(
        *tree,
        [&](query_node_t n) -> intptr_t {
            if (n->qp && n->qp->field && strcmp(n->qp->field, field) == 0 &&
                !(n->qp->flags & kQPContentText))
                leaves.push_back(n);
            return 0;
        },
        nullptr);
    for (query_node_t leaf : leaves) {
        query_piece *qp = leaf->qp;
        const bool negated = leaf->type & kQueryNodeNegated;
        query_node_t replacement = nullptr;
        if (qp->value && qp->value[0] && env.root()) {
            std::string v = qp->value;
            bool flat = true;
            if (v.size() >= 2 && v.compare(v.size() - 2, 2, "/*") == 0) {
                v.pop_back();
                flat = false;
            }
            std::string path;
            if (v[0] == '*') {
                std::string root = env.root();
                while (root.size() > 1 && root.back() == '/') root.pop_back();
                path = v.size() > 1 && v[1] == '/'
                           ? (root == "/" ? "" : root) + unescape(v.c_str() + 1)
                           : std::string();
            } else if (v[0] == '/') {
                // Escapes are removed before the canonical test, so "/a/\.\./b" is seen as
                // "/a/../b" and refused.
                path = unescape(v.c_str());
            }
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            // Canonical and inside the volume root on whole components, or no scope at all.
            if (!path.empty() && ki::query::scope_path_is_canonical(path.c_str()) &&
                ki::query::scope_path_within(path.c_str(), env.root()) && env.store &&
                ki::psid_store_vet_path(env.store, path.c_str(), env.device))
                replacement = addNodeForCPath(env.store, nullptr, path.c_str(), flat, qp->op);
        }
        if (!replacement) {
            // An unresolved scope contains no item, so "==" is false and "!=" is true for all of
            // them; a negated leaf turns that around.
            bool value = qp->op == kQueryOpNotEqual;
            if (negated) value = !value;
            replacement = constant(value ? kQueryNodeTrue : kQueryNodeFalse);
        } else if (negated) {
            // The new leaf took over the operator but not the negation bit of the node it
            // replaces.
            replacement->type ^= kQueryNodeNegated;
        }
        ki::query::replace_node_in_place(leaf, replacement);
    }
}

void ki_resolve_query_scopes(const QueryScopeEnv &env, query_node_t *tree) {
    query_resolve_scope_terms(env, tree, "_kQVQueryScope");
}
