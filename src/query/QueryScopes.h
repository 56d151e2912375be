// Query scopes: scope lists (folders, each optionally with excluded sub-folders) and scope terms
// of query strings become leaves whose value is an object-id path, the chain of ids from the
// folder up to the volume root (2) taken from the persistent-id store. Backup volumes use
// backup-path leaves with snapshot-date bounds instead. Scope paths are canonical before any
// prefix test: "." and ".." components are refused, and prefixes are compared on whole
// components.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

#include "query/QueryTree.h"

// What scope building needs of the index it runs for.
struct QueryScopeEnv {
    KIPersistentIDStoreRef store = nullptr;
    dev_t device = 0;             // the index's device, for vetting paths
    bool backup = false;          // an index of a backup volume
    KIUserCtxRef user = nullptr;  // whose credential scope paths are resolved with

    // The path of object id 2; NULL when unknown.
    const char *root() const;
    void set_root(const char *path) {
        rootPath_ = path;
        readRoot_ = nullptr;
    }
    // The root path is read by read (index, buf: 1024 bytes) the first time a scope term asks
    // for it: most queries have none.
    void read_root_later(KIRef index, char *buf, const char *(*read)(KIRef, char *)) {
        rootIndex_ = index;
        rootBuf_ = buf;
        readRoot_ = read;
        rootPath_ = nullptr;
    }

private:
    mutable const char *(*readRoot_)(KIRef, char *) = nullptr;
    KIRef rootIndex_ = nullptr;
    char *rootBuf_ = nullptr;
    mutable const char *rootPath_ = nullptr;
};

// An object-id scope leaf over a copy of path (count ids), operator op.
query_node_t makeOidScopeNode(const oid_t *path, uint32_t count, uint32_t op, bool flat);
// The scope leaf of an item by id or by path; "false" when the store gives no chain and
// allowMissing is false (with allowMissing the leaf is marked unresolved and matches nothing).
query_node_t createPathNodeForOid(KIPersistentIDStoreRef store, oid_t oid, bool flat,
                                  bool allowMissing);
query_node_t createPathNodeForPath(KIPersistentIDStoreRef store, const char *path, bool flat,
                                   bool allowMissing);
// tree OR the scope leaf of path (operator op); tree unchanged when the store gives no chain.
query_node_t addNodeForCPath(KIPersistentIDStoreRef store, query_node_t tree, const char *path,
                             bool flat, uint32_t op);
// Writes the scope's file-system path into buf (1024 bytes) and stats it under cred (NULL: the
// thread's own): 0, the stat error, -1 when the string cannot be represented or is not a
// canonical absolute path.
int GetCPathForUser(TSStringRef scope, char *buf, const QVCredential *cred);
// True when every scope names a volume root (file id 2); an empty list is true.
bool scopeSpecifiesRoot(TSArrayRef scopes, uint32_t options, KIUserCtxRef user, void *ignored);
// True for a regular file or a folder without entries (*emptyFolder set for the folder).
bool tinyFolder(TSStringRef scope, bool *emptyFolder);
// Appends b when it is a or lies inside a, a when it lies inside b (whole components).
void ProcessPathForScope(TSMutableArrayRef array, TSStringRef a, TSStringRef b);

// The scope tree of a scope list on an ordinary index; NULL for no list.
query_node_t createNodeFromScopes(const QueryScopeEnv &env, TSArrayRef scopes, bool flat);
// The scope tree of a scope list on a backup volume's index; NULL on failure.
query_node_t processScopes(const QueryScopeEnv &env, TSArrayRef scopes, TSIndex start,
                           bool allowNested, bool flat, uint32_t nameSpaceCount,
                           const int64_t *nameSpaces);
// Rewrites every leaf on field (a scope term) of *tree in place.
void query_resolve_scope_terms(const QueryScopeEnv &env, query_node_t *tree, const char *field);
// The "_kQVQueryScope" terms of a run's working tree.
void ki_resolve_query_scopes(const QueryScopeEnv &env, query_node_t *tree);

namespace ki::query {
// True when path is absolute and has no empty, "." or ".." component (a trailing '/' allowed).
bool scope_path_is_canonical(const char *path);
// True when path is prefix or lies below it, compared on whole components.
bool scope_path_within(const char *path, const char *prefix);
}  // namespace ki::query
