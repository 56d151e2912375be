// Queries of the host: a query string (or a plain word, phrase or name glob turned into one) run
// through the library under the invoking user's context, its result batches read into hits and
// printed as a table or as JSON.
#pragma once

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Manifest.h"

namespace kestrum {

struct Hit {
    oid_t oid = 0;
    std::string path, name;
    int64_t size = -1;  // -1: none (folders)
    double modified = NAN, created = NAN;  // absolute times; NaN: none
};

// What a batch says of its ids.
enum class HitKind { result, added, changed, removed, other };

// The query string for what the user typed: a query expression stands as it is; otherwise a word
// or phrase matches the text and the name, and a glob (with * or ?) the name; both with the c
// and d modifiers (case and diacritics ignored). Names are matched on kNameField.
std::string query_string_for(const std::string &typed);

// A query object of the string for the user over the folder scope (live: stays registered);
// NULL when it does not parse.
KIQueryRef make_query(const std::string &queryString, KIUserCtxRef user, bool live,
                      const std::string &scope);

// The ids of one result batch and what they mean; end is set by the out-of-results batch.
std::vector<Hit> read_batch(const KIResultBatch *b, HitKind *kind, bool *end);

// Fills in path (kQVItemPath), name, size and dates of each hit through the index's bulk fetch,
// under the user's access; an item the user may not see keeps them empty. A path that is not
// valid UTF-8 comes from the persistent-id store.
void fill_hits(KIRef index, KIPersistentIDStoreRef psid, KIUserCtxRef user,
               std::vector<Hit> *hits);

// The whole answer of a query (sorted by path), waiting up to timeout seconds for its end;
// false on time-out.
bool run_query(KIRef index, KIPersistentIDStoreRef psid, KIUserCtxRef user, KIQueryRef query,
               double timeout, std::vector<Hit> *hits);

// An absolute time as "YYYY-MM-DDTHH:MM:SSZ" (UTC); "" for NaN.
std::string iso_time(double at);

std::string hit_row(const Hit &h);   // a table row: path, name, size, modified, created (tabs)
std::string hit_json(const Hit &h);  // a JSON object
extern const char *const kHitHeader;
extern const char *const kNameField;

// Loads the host's record of the index in indexDir; false (the reason on stderr) when it has none.
bool load_index_manifest(const std::string &indexDir, Manifest *m);

// `kestrum query`: exit status 0, 1 on failure.
int cmd_query(const std::string &indexDir, const std::string &typed, bool json);

}  // namespace kestrum
