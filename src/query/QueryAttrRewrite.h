// Attribute-name rewriting: the fixed tables that map attribute names between the caller, the
// file-system search and the object stores of the index formats, and their application to
// fetch-attribute lists and to query trees. The tables are built once and never changed, so any
// thread may read them.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include "query/QueryTree.h"

// The shared dictionaries (not to be released).
TSDictionaryRef rewriteDict();
TSDictionaryRef fs_attr_rewriteDict();
TSDictionaryRef ki_ferrow_attr_rewriteDict();
TSDictionaryRef ki_attr_rewriteDict();
TSDictionaryRef ki_legacy_attr_rewriteDict();

// The names mapped through the store dictionary (the later release's when laterRelease): NULL
// for NULL or an empty list; with onlyIfChanged NULL when no name has an entry. A new array.
TSArrayRef ki_attrs_remapping_copy(TSArrayRef names, bool onlyIfChanged, bool laterRelease);
TSArrayRef ki_legacy_attrs_remapping_copy(TSArrayRef names, bool onlyIfChanged);

// Rewrites the leaves of *tree for a store that keeps attributes under dict's names: file-system
// attributes renamed, labels turned into label attributes, path leaves into object-id scope
// leaves (store may be NULL: such leaves become "false").
void queryRemapFieldsForStore(query_node_t *tree, TSDictionaryRef dict,
                              KIPersistentIDStoreRef store);

namespace ki::query {
// The attribute that marks label n (0: no label, 1..7).
const char *label_attribute(int n);
}  // namespace ki::query
