// Running queries and reading their result batches: ids come as sequences of an object-id array;
// what is shown of each item comes from one bulk fetch per chunk of ids, whose answer is an array
// with a placeholder first and then, per id, the values or null.
#include "Query.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <host/QVItemNames.h>

#include "Manifest.h"
#include "Output.h"
#include "Session.h"

namespace kestrum {

namespace {

// The fetched attributes, in the order of the values of each item.
const TSStringRef kFetched[] = {kQVItemPath, kQVItemFSName, kQVItemFSSize,
                                kQVItemFSContentChangeDate, kQVItemFSCreationDate};

// The array follows kFetched's order, and set_values reads the answer by the same positions 0 to
// 4, so a change to one needs the same change in the other. The caller releases it.
TSArrayRef fetched_names() {
    return TSArrayCreate(nullptr, reinterpret_cast<const void **>(const_cast<TSStringRef *>(kFetched)),
                         TSIndex(sizeof kFetched / sizeof *kFetched), &kTSTypeArrayCallBacks);
}

// Null for an empty string, which make_query relies on twice: an empty query makes no query
// object, and an empty scope makes no scope list. A non-null result belongs to the caller.
TSStringRef str_of(const std::string &s) {
    if (s.empty()) return nullptr;
    return TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(s.data()),
                                   TSIndex(s.size()), kTSStringEncodingUTF8, false);
}

bool is_a(TSTypeRef v, TSTypeID id) { return v && TSGetTypeID(v) == id; }

// Gives an empty string for null, for a value of another type and for a failed conversion, so
// callers need no checks of their own.
std::string text_of(TSTypeRef v) {
    if (!is_a(v, TSStringGetTypeID())) return {};
    auto s = static_cast<TSStringRef>(v);
    // The size is an upper bound for the UTF-8 form plus its terminating NUL; the resize below
    // cuts the buffer back to the text really written, ending at the first NUL.
    const TSIndex size =
        TSStringGetMaximumSizeForEncoding(TSStringGetLength(s), kTSStringEncodingUTF8) + 1;
    std::string out(size_t(size), '\0');
    if (!TSStringGetCString(s, out.data(), size, kTSStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The first element of an array value, or the value itself.
TSTypeRef first(TSTypeRef v) {
    if (is_a(v, TSArrayGetTypeID())) {
        // The element stays owned by the array, so the result may be used only while the outer
        // value lives. An empty array counts as no value.
        auto a = static_cast<TSArrayRef>(v);
        return TSArrayGetCount(a) > 0 ? static_cast<TSTypeRef>(TSArrayGetValueAtIndex(a, 0))
                                      : nullptr;
    }
    return v;
}

// A null entry, as given for an item without an answer, leaves the hit at its defaults: empty
// texts, size -1 and NaN dates. Values of an unexpected type are passed over in the same way, one
// by one.
void set_values(Hit *h, TSTypeRef values) {
    if (!is_a(values, TSArrayGetTypeID())) return;
    auto a = static_cast<TSArrayRef>(values);
    const TSIndex n = TSArrayGetCount(a);
    auto at = [&](TSIndex i) {
        // A list shorter than five reads as missing values at its end instead of running past the
        // array.
        return i < n ? first(static_cast<TSTypeRef>(TSArrayGetValueAtIndex(a, i))) : nullptr;
    };
    h->path = text_of(at(0));
    h->name = text_of(at(1));
    if (TSTypeRef size = at(2); is_a(size, TSNumberGetTypeID())) {
        int64_t v = 0;
        if (TSNumberGetValue(static_cast<TSNumberRef>(size), kTSNumberSInt64Type, &v)) h->size = v;
    }
    if (TSTypeRef d = at(3); is_a(d, TSDateGetTypeID()))
        h->modified = TSDateGetAbsoluteTime(static_cast<TSDateRef>(d));
    if (TSTypeRef d = at(4); is_a(d, TSDateGetTypeID()))
        h->created = TSDateGetAbsoluteTime(static_cast<TSDateRef>(d));
}

// A plain substring search that knows nothing of quotes or words: typing a<b already makes the
// text a query expression, which query_string_for then passes on unquoted.
bool has_operator(const std::string &s) {
    for (const char *op : {"==", "!=", "<", ">", "InRange(", "&&", "||"})
        if (s.find(op) != std::string::npos) return true;
    return false;
}

// A double-quoted query value; backslash and quote escaped.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string describe_error(const std::string &what) {
    const char *e = _KIGetErrorString();
    return what + (e && *e ? std::string(": ") + e : std::string());
}

}  // namespace

const char *const kNameField = "kQVItemFSName";
const char *const kHitHeader = "PATH\tNAME\tSIZE\tMODIFIED\tCREATED";

// For example, report becomes kQVItemTextContent == "report"cd || kQVItemFSName == "report"cd,
// while *.pdf becomes kQVItemFSName == "*.pdf"cd. The operator test comes first, so an expression
// with a * in it is not taken for a glob.
std::string query_string_for(const std::string &typed) {
    if (has_operator(typed)) return typed;
    const bool glob = typed.find_first_of("*?") != std::string::npos;
    if (glob) return std::string(kNameField) + " == " + quoted(typed) + "cd";
    return "kQVItemTextContent == " + quoted(typed) + "cd || " + kNameField + " == " +
           quoted(typed) + "cd";
}

// The caller owns the query and gives it back with KIQueryRelease. Null also comes back for an
// empty query string, before anything has been created.
KIQueryRef make_query(const std::string &queryString, KIUserCtxRef user, bool live,
                      const std::string &scope) {
    TSStringRef s = str_of(queryString);
    if (!s) return nullptr;
    TSStringRef root = str_of(scope);
    const void *scopes[] = {root};
    TSArrayRef scopeList = root ? TSArrayCreate(nullptr, scopes, 1, &kTSTypeArrayCallBacks) : nullptr;
    KIQueryRef q = KIQueryCreate(s, scopeList, nullptr, nullptr, user, live ? kKIQueryLive : 0, 0,
                                 nullptr, nullptr, nullptr);
    // These drop the references made here, whether or not a query came out, so both results leave
    // through the same path.
    if (scopeList) TSRelease(scopeList);
    if (root) TSRelease(root);
    TSRelease(s);
    if (q) KIQuerySetBatchingParameters(q, 200, 2000, 2000, 0.05f, 0.2f, 0.2f);
    return q;
}

// end is set but never cleared here, so the caller starts it at false and can pass the same flag
// for batch after batch. kind is set on each call; other comes with an empty list.
std::vector<Hit> read_batch(const KIResultBatch *b, HitKind *kind, bool *end) {
    std::vector<Hit> hits;
    *kind = HitKind::other;
    if (b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra) {
        *end = true;
        return hits;
    }
    if (b->kind == kKIResultBatchResults)
        *kind = HitKind::result;
    else if (b->kind == kKIResultBatchCommand && b->resultCommand == 1)
        *kind = HitKind::added;
    else if (b->kind == kKIResultBatchCommand && b->resultCommand == 2)
        *kind = HitKind::changed;
    else if (b->kind == kKIResultBatchCommand && b->resultCommand == 3)
        *kind = HitKind::removed;
    else
        return hits;
    // A batch without an id array keeps its kind and gives no hits.
    auto oids = reinterpret_cast<QVStoreOIDArrayRef>(b->primary);
    if (!oids) return hits;
    // A duplicate of an id already sent is 0 in place.
    std::vector<oid_t> ids;
    QVStoreOIDArrayApplyBlock(
        oids, 0, QVStoreOIDArrayGetVectorCount(oids),
        [](void *c, uint64_t *words, TSIndex count) {
            auto *v = static_cast<std::vector<oid_t> *>(c);
            // Word 0 of each vector is not taken as an id, so the loop starts at 1. A vector of w,
            // 12, 0, 15 adds 12, 0 and 15, and the zero is dropped below.
            for (TSIndex i = 1; i < count; ++i) v->push_back(words[i]);
        },
        &ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i]) continue;
        Hit h;
        h.oid = ids[i];
        hits.push_back(std::move(h));
    }
    return hits;
}

// Works on the whole vector in place, one bulk fetch per chunk, and matches answers to hits by
// position alone. The order of hits must therefore stay as it is until the last chunk is done.
void fill_hits(KIRef index, KIPersistentIDStoreRef psid, KIUserCtxRef user,
               std::vector<Hit> *hits) {
    constexpr size_t kChunk = 2000;
    TSArrayRef names = fetched_names();
    for (size_t start = 0; start < hits->size(); start += kChunk) {
        const size_t n = std::min(kChunk, hits->size() - start);
        std::vector<oid_t> oids{0};  // element 0: the placeholder
        // The placeholder shifts everything by one: in the second chunk, hit 2000 is oids[1] and
        // its values are element 1 of the answer.
        for (size_t i = 0; i < n; ++i) oids.push_back((*hits)[start + i].oid);
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIBulkGetAttributes(index, oids.data(), TSIndex(oids.size()), user, names,
                                           queue, nullptr, 0);
        TSTypeRef entries = nullptr;
        // An empty dequeue uses up one of 600 tries, so a fetch that never answers cannot hang the
        // caller; that chunk's hits then keep their defaults. The first batch that arrives ends
        // the loop, whatever its kind.
        for (int spins = 0; job && spins < 600; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.1);
            if (!b) continue;
            // The end marker is a sentinel pointer, so it is compared before any field is read and
            // leaves the loop before the free below.
            if (b == kKIResultQueueEndMarker) break;
            if (b->kind == kKIResultBatchAttributes && b->primary) {
                auto plist = reinterpret_cast<QVPlistBytesRef>(b->primary);
                // A copy, so entries outlives the batch freed below; it is released once
                // set_values has taken the texts and numbers out of it.
                if (QVPlistBytesGetPlistCount(plist) > 0)
                    entries = QVPlistBytesCopyPlistAtIndex(plist, 0);
            }
            KIResultBatchFree(b);
            break;
        }
        // The job goes before the queue it was told to deliver to. The same order holds in
        // run_query.
        if (job) KICancel(index, job);
        KIResultQueueRelease(queue);
        // [placeholder, [values] or null per item]
        if (is_a(entries, TSArrayGetTypeID())) {
            auto a = static_cast<TSArrayRef>(entries);
            // The second condition covers an answer with fewer entries than ids: the remaining
            // hits stay unfilled.
            for (size_t i = 0; i < n && TSIndex(i + 1) < TSArrayGetCount(a); ++i)
                set_values(&(*hits)[start + i],
                           static_cast<TSTypeRef>(TSArrayGetValueAtIndex(a, TSIndex(i + 1))));
        }
        if (entries) TSRelease(entries);
    }
    TSRelease(names);
    // A path that is not valid UTF-8 does not travel as a fetched string: the store gives its
    // bytes (the item was fetched, so the user may see it).
    char buf[kKIPersistentIDStorePathSize];
    // A hit with neither path nor name got no values, perhaps because the user may not see the
    // item, so its path is not looked up; doing so would reveal it.
    for (Hit &h : *hits)
        if (h.path.empty() && !h.name.empty())
            if (const char *p = KIPersistentIDStoreGetRealPathForOid(psid, h.oid, buf, nullptr))
                h.path = p;
}

// Adds to hits without clearing it, then fills and sorts the whole vector. After a time-out the
// hits received so far are still completed and sorted, and only the false result tells that the
// list may be partial.
bool run_query(KIRef index, KIPersistentIDStoreRef psid, KIUserCtxRef user, KIQueryRef query,
               double timeout, std::vector<Hit> *hits) {
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, query, queue, nullptr);
    bool end = false;
    // The steady clock keeps the deadline unaffected by changes to the system time. It bounds the
    // wait for ids; fill_hits afterwards has its own limit per chunk.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (job && !end && std::chrono::steady_clock::now() < until) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.1);
        if (!b) continue;
        HitKind kind;
        std::vector<Hit> got = read_batch(b, &kind, &end);
        KIResultBatchFree(b);
        // Ids of changed and removed batches are not part of a one-time answer and are dropped.
        if (kind == HitKind::result || kind == HitKind::added)
            for (Hit &h : got) hits->push_back(std::move(h));
    }
    if (job) KICancel(index, job);
    KIResultQueueRelease(queue);
    fill_hits(index, psid, user, hits);
    // The sort must follow fill_hits, which supplies the paths. The object id breaks ties, so hits
    // with equal or empty paths still come out in a fixed order.
    std::sort(hits->begin(), hits->end(), [](const Hit &a, const Hit &b) {
        return a.path != b.path ? a.path < b.path : a.oid < b.oid;
    });
    return end;
}

std::string iso_time(double at) {
    if (std::isnan(at)) return "";
    // Moves the time to the 1970 epoch and rounds down, also before it: -0.5 becomes -1 and prints
    // 1969-12-31T23:59:59Z, where a bare cast would give 0 and the next day.
    const double unix = std::floor(at + kTSAbsoluteTimeIntervalSince1970);
    const time_t t = time_t(unix);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// table_cell escapes tabs and newlines inside names, so a row splits into exactly five fields at
// its tabs. An empty file shows 0; the dash is for a negative size, meaning none.
std::string hit_row(const Hit &h) {
    return table_cell(h.path) + "\t" + table_cell(h.name) + "\t" +
           (h.size < 0 ? std::string("-") : std::to_string(h.size)) + "\t" +
           (std::isnan(h.modified) ? std::string("-") : iso_time(h.modified)) + "\t" +
           (std::isnan(h.created) ? std::string("-") : iso_time(h.created));
}

// Missing numbers and dates become null, but path and name are always strings, empty when the item
// gave none.
std::string hit_json(const Hit &h) {
    std::string s = "{\"oid\": " + std::to_string(h.oid) + ", \"path\": " + json_string(h.path) +
                    ", \"name\": " + json_string(h.name) + ", \"size\": ";
    s += h.size < 0 ? std::string("null") : std::to_string(h.size);
    s += ", \"modified\": " +
         (std::isnan(h.modified) ? std::string("null") : json_string(iso_time(h.modified)));
    s += ", \"created\": " +
         (std::isnan(h.created) ? std::string("null") : json_string(iso_time(h.created)));
    return s + "}";
}

bool load_index_manifest(const std::string &indexDir, Manifest *m) {
    std::string error;
    const int fd = ::open(indexDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The order matters: load runs only with a good descriptor. Since load takes a missing file
    // for an empty record, the empty root is what tells a directory that holds no record.
    if (fd < 0 || !m->load(fd, &error) || m->root.empty()) {
        std::fprintf(stderr, "kestrum: %s: %s\n", table_cell(indexDir).c_str(),
                     fd < 0          ? std::strerror(errno)
                     : error.empty() ? "not an index made by kestrum"
                                     : error.c_str());
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Returns 2 when the string makes no query, and 1 for a missing record, an index that does not
// open or a query that times out.
int cmd_query(const std::string &indexDir, const std::string &typed, bool json) {
    std::string error;
    Manifest m;
    if (!load_index_manifest(indexDir, &m)) return 1;
    const std::string queryString = query_string_for(typed);
    KIUserCtxRef user = Session::user_context();
    // Made before the session opens, so a mistyped query is reported without touching the index.
    // The recorded root serves as the scope.
    KIQueryRef query = make_query(queryString, user, false, m.root);
    if (!query) {
        std::fprintf(stderr, "kestrum: %s\n",
                     describe_error("not a query: " + table_cell(queryString)).c_str());
        if (user) TSRelease(user);
        return 2;
    }
    Session s;
    if (!s.open(indexDir, m.root, false, &error)) {
        std::fprintf(stderr, "kestrum: %s\n", error.c_str());
        KIQueryRelease(query);
        if (user) TSRelease(user);
        return 1;
    }
    std::vector<Hit> hits;
    const bool ended = run_query(s.index(), s.psid(), user, query, 300, &hits);
    KIQueryRelease(query);
    if (json) {
        std::printf("{\"query\": %s, \"count\": %zu, \"results\": [", json_string(queryString).c_str(),
                    hits.size());
        // The comma goes before every result but the first, which keeps the array valid for any
        // count; with no hits it prints as [].
        for (size_t i = 0; i < hits.size(); ++i)
            std::printf("%s\n  %s", i ? "," : "", hit_json(hits[i]).c_str());
        std::printf("%s]}\n", hits.empty() ? "" : "\n");
    } else {
        std::printf("%s\n", kHitHeader);
        for (const Hit &h : hits) std::printf("%s\n", hit_row(h).c_str());
        std::printf("%zu results\n", hits.size());
    }
    s.close();
    if (user) TSRelease(user);
    // Checked after printing: a timed-out query still gives a complete table or JSON document on
    // stdout, and the message and exit status mark it as unfinished.
    if (!ended) {
        std::fprintf(stderr, "kestrum: the query did not finish\n");
        return 1;
    }
    return 0;
}

}  // namespace kestrum
