// The file-system rewrite of core trees: leaves the walk can answer get their file-system names;
// every other leaf becomes the constant its operator gives when the item has no such value.
#include <cstring>

#include "base/KILog.h"
#include "query/QueryAttrRewrite.h"
#include "query/QueryDecorate.h"
#include "query/search/KISearchCtx.h"

namespace {

query_node_t make_constant(uint16_t type) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    KI_ASSERT(n != nullptr, "alloc");
    n->type = type;
    return n;
}

bool is_fs_name(const char *field) {
    if (!field) return false;
    if (field[0] == '_') ++field;
    return strncmp(field, "kQVItemFS", 9) == 0;
}

void rewrite_leaf(query_node_t node, bool *changed) {
    query_piece *qp = node->qp;
    if (!qp || !qp->field) return;
    if ((qp->op == kQueryOpInRange || qp->op == kQueryOpNotInRange) && !strcmp(qp->field, "*")) {
        kiLogDebug(LOG_QUERY, "whacking range query for * on fs");
        ki::query::replace_node_in_place(node, make_constant(kQueryNodeFalse));
        *changed = true;
        return;
    }
    TSStringRef name = TSStringCreateWithCString(nullptr, qp->field, kTSStringEncodingUTF8);
    auto mapped = TSStringRef(TSDictionaryGetValue(rewriteDict(), name));
    if (mapped) {
        char buf[256];
        if (!TSStringGetCString(mapped, buf, sizeof buf, kTSStringEncodingUTF8)) buf[0] = 0;
        const char *to = buf;
        if (!strcmp(buf, "kQVItemFSName") && qp->op == kQueryOpEqual && qp->value &&
            !strcmp(qp->value, "*")) {
            to = "kQVItemFSFileId";
            *changed = true;
        }
        kiLogDebug(LOG_QUERY, "Rewrote %@ as %s", name, to);
        if (strncmp(qp->field, "kQVItemFS", 9) != 0) *changed = true;
        if (strcmp(qp->field, to) != 0) {
            char *f = strdup(to);
            KI_ASSERT(f != nullptr, "alloc");
            free(qp->field);
            qp->field = f;
        }
    } else {
        kiLogDebug(LOG_QUERY, "whacking %@", name);
        bool truth = qp->op == kQueryOpNotEqual || qp->op == kQueryOpTrue;
        ki::query::replace_node_in_place(node,
                                         make_constant(truth ? kQueryNodeTrue : kQueryNodeFalse));
        *changed = true;
    }
    TSRelease(TSTypeRef(name));
}

void rewrite_all(query_node_t node, bool *changed) {
    if (!node) return;
    if (node->type & kQueryNodeLeaf) {
        rewrite_leaf(node, changed);
        return;
    }
    rewrite_all(node->lchild, changed);
    rewrite_all(node->rchild, changed);
}

// 1 every leaf is a file-system factor, 2 none is, 3 mixed, 0 no leaves.
int leaf_kinds(query_node_t node) {
    if (!node) return 0;
    if (node->type & kQueryNodeLeaf) return isFileSystemFactor(node) ? 1 : 2;
    return leaf_kinds(node->lchild) | leaf_kinds(node->rchild);
}

}  // namespace

void rewriteForFilesystem(query_node_t *tree, bool *changed) {
    if (tree) rewrite_all(*tree, changed);
}

bool isFileSystemFactor(query_node_t node) {
    return node && (node->type & kQueryNodeLeaf) && node->qp && is_fs_name(node->qp->field);
}

bool isFilesystemQuery(query_node_t tree) { return leaf_kinds(tree) != 3; }
