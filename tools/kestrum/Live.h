// `kestrum live`: the tree indexed, then a live query over it while the tree is watched; each
// change is indexed as it comes and the query's adds, changes and removals are printed until
// SIGINT or SIGTERM.
#pragma once

#include <string>

#include "Indexer.h"

namespace kestrum {

// The exit status: 0 after a signal, 1 on failure, 2 for a query that does not parse.
int run_live(const std::string &indexDir, const std::string &tree, const std::string &typed,
             const IndexOptions &options);

}  // namespace kestrum
