// Merging content indexes against a model: sources indexed from generated documents (deletions,
// gaps, documents changed after earlier flushes, attribute terms, paths), merged plain and by
// vacuum through the interface; every term's postings and positions and every path of the merged
// index equal the model, also after reopening. Cancel, crashes at every step, damaged sources.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "CrashHarness.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "contentindex/CIMerging.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexRemapping.h"

namespace {

using kitest::ScratchDir;

// Last element of each path the tests build: a document in directory 103 gets the path 103, 2.
constexpr uint64_t kRoot = 2;
// Field id of the colour. The text goes under field 0, so a change naming just this field leaves
// the text as it was.
constexpr uint32_t kAttrField = 5;
const char *const kWords[] = {"amber",  "basalt", "cedar",  "delta",  "ember", "fjord",  "garnet",
                              "harbor", "indigo", "jasper", "kelp",   "lumen", "marble", "nectar",
                              "onyx",   "pewter", "quartz", "russet", "sable", "tundra"};
const char *const kColours[] = {"red", "green", "blue"};

// One generated document. The same record feeds the index and, through terms_of, the model, so the
// two can't drift apart.
struct Doc {
    uint64_t oid;
    std::string text;
    std::string colour;
    uint64_t dir;
};

// Indexing and the model both build the value here. A field added in one place alone would make
// the expected terms differ from the indexed ones.
pt::Obj value_of(const Doc &d) {
    return pt::fields({{0, pt::str(d.text)}, {kAttrField, pt::str(d.colour)}});
}

// The flags must be those of the index the document went into, since they take part in how a value
// is cut into terms.
std::set<std::string> terms_of(const Doc &d, uint32_t flags) {
    return citest::terms_of_value(value_of(d).get(), flags);
}

// A failed open is recorded but does not stop the test, and the null pointer goes back to the
// caller.
ContentIndexPtr open_source(int dirFd, const std::string &prefix, uint64_t base) {
    int err = 0;
    ContentIndexPtr ci = openIndex(dirFd, prefix.c_str(), base, "merge", false, false, true,
                                   nullptr, &err, nullptr, 95);
    EXPECT_NE(ci, nullptr) << prefix << " " << err;
    return ci;
}

// One source: its live documents by local id.
struct Source {
    std::string prefix;
    // Global id of local slot 0. A document's global id is base + local, and this is the id the
    // model is keyed by.
    uint64_t base = 0;
    // Number of slots, with the unused slot 0 counted in: four documents make it 5. The next
    // source may therefore start at base + payloadCount without sharing an id.
    uint32_t payloadCount = 0;
    // The ascending order of the keys matters: new_ids numbers the survivors of a vacuum in this
    // order.
    std::map<uint32_t, Doc> live;
};

// What the merged index must hold, by old global id.
struct Model {
    std::vector<Source> sources;
    uint32_t flags = 0;
    // term -> global id -> positions (largest first), from the sources' own files.
    std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>> terms;
    std::map<std::vector<uint64_t>, std::set<uint64_t>> dirs;  // [D, 2] -> global ids
};

// The generator has a fixed seed, so a store built with the same counts draws the same documents
// on each run and a failing case can be repeated.
struct Store {
    ScratchDir dir{"merge"};
    Model model;
    std::mt19937 rng{42};
    uint64_t nextOid = 1000;

    // Members in a braced list are initialised from left to right, so the draws from rng come in a
    // fixed order. The text has 3 to 11 words out of 20 and may repeat a word, which gives terms
    // with several positions in one document.
    Doc random_doc(uint64_t oid) {
        Doc d{oid, "", kColours[rng() % 3], 100 + rng() % 5};
        const int n = 3 + int(rng() % 9);
        for (int i = 0; i < n; ++i) d.text += std::string(i ? " " : "") + kWords[rng() % 20];
        return d;
    }

    // A docId of 0 adds a document. Any other value replaces that one, with its path passed a
    // second time as the old path, and the index hands out the id to use from then on. The id
    // starts as 0, so callers test for 0 to notice that none was assigned.
    uint64_t put(ContentIndexPtr ci, const Doc &d, uint64_t docId) {
        const uint64_t path[] = {d.dir, kRoot};
        const pt::Obj value = value_of(d);
        uint64_t id = 0;
        EXPECT_EQ(setDocumentAttributes(ci, 2, path, docId ? 2 : 0, docId ? path : nullptr, d.oid,
                                        1, nullptr, value.get(), nullptr, docId, &id, 0, nullptr,
                                        nullptr, false),
                  0);
        return id;
    }

    // count sources of docs documents each, "1.", "2.", ...; gaps between their ranges.
    void build(int count, int docs) {
        uint64_t base = 0;
        for (int s = 0; s < count; ++s) {
            Source src;
            src.prefix = std::to_string(s + 1) + ".";
            src.base = base;
            int err = 0;
            ContentIndexPtr ci = createIndex(dir.fd(), src.prefix.c_str(), base, "merge", true,
                                             false, true, false, true, &err, 95);
            ASSERT_NE(ci, nullptr) << err;
            // Stored before the terms are computed further down, so each source's documents are
            // split with that source's own flags.
            model.flags = index_updateSetFlags(ci);
            // Local ids that have been through a flush. The changes below draw from this list, so
            // they hit documents whose postings are already on file.
            std::vector<uint32_t> flushed;
            for (int i = 0; i < docs; ++i) {
                const Doc d = random_doc(nextOid++);
                const uint64_t id = put(ci, d, 0);
                ASSERT_NE(id, 0u);
                src.live[uint32_t(id - base)] = d;
                // Flushes after each seventh document. With 30 documents that is at i = 6, 13, 20
                // and 27, and the last two wait for the final flush.
                if (i % 7 == 6) {
                    ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
                    ASSERT_EQ(citest::full_sync(ci), 0);
                    // Adds all live documents so far, not just the new seven. Early documents thus
                    // occur several times in the list and get several chances to be changed.
                    for (const auto &[local, doc] : src.live) flushed.push_back(local);
                }
            }
            // Deletions, and documents changed after an earlier flush (a new id, the old one
            // deleted).
            for (uint32_t local : flushed) {
                // An earlier turn may have deleted or replaced this id, as ids can be listed more
                // than once.
                if (!src.live.count(local)) continue;
                // Of ten values, 0 deletes, 1 replaces the document, 2 changes its colour, and the
                // other seven leave it alone.
                const uint32_t r = rng() % 10;
                if (r == 0) {
                    ASSERT_TRUE(deleteDocument(ci, base + local, src.live[local].oid));
                    src.live.erase(local);
                } else if (r == 2) {
                    // Only the attribute changes: typed postings for the same id.
                    Doc &d = src.live[local];
                    // Index of the present colour: red 0, green 1, blue 2. Adding 1 or 2 modulo 3
                    // always lands on another colour. For blue, 2 + 1 gives 0 (red) and 2 + 2
                    // gives 1 (green), so the update is a real change each time.
                    const size_t now = size_t(d.colour == "green") + 2 * (d.colour == "blue");
                    const std::string colour = kColours[(now + 1 + rng() % 2) % 3];
                    const uint64_t path[] = {d.dir, kRoot};
                    const pt::Obj old = value_of(d);
                    // Holds the colour alone, while the full old value goes in beside it. The
                    // text's terms and positions must come through this update untouched.
                    const pt::Obj changed = pt::fields({{kAttrField, pt::str(colour)}});
                    uint64_t id = 0;
                    ASSERT_EQ(
                        setDocumentAttributes(ci, 2, path, 2, path, d.oid, 1,
                                              old.as<TSDictionaryRef>(), changed.get(), nullptr,
                                              base + local, &id, 0, nullptr, nullptr, false),
                        0);
                    // d refers into src.live, so this brings the model's document up to date under
                    // its unchanged local id.
                    d.colour = colour;
                } else if (r == 1) {
                    // Same oid but new text, colour and directory. The index answers with a new
                    // id, so the model moves the document to that slot and the old slot counts as
                    // deleted.
                    Doc d = random_doc(src.live[local].oid);
                    const uint64_t id = put(ci, d, base + local);
                    ASSERT_NE(id, 0u);
                    src.live.erase(local);
                    src.live[uint32_t(id - base)] = d;
                }
            }
            ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
            ASSERT_EQ(citest::full_sync(ci), 0);
            // Merging refuses a source that still takes updates, so they are switched off here.
            // The sync that follows puts that state on file for the later open_all.
            indexDisableUpdates(ci);
            ASSERT_EQ(citest::full_sync(ci), 0);
            // Read after the last change, because replaced documents take new slots and push the
            // count above the number of documents added.
            src.payloadCount = ci->payloadCount;
            for (const auto &[local, d] : src.live) {
                const uint64_t global = base + local;
                for (const std::string &t : terms_of(d, model.flags)) {
                    // Creates the entry even when the term has no positions in this document. An
                    // attribute term then still expects its posting, with an empty position list.
                    auto &slot = model.terms[t][global];
                    // Positions come from the source's own files and are not worked out from the
                    // text, so the test shows that merging preserves them.
                    const citest::TermPositions p = citest::positions_of(ci, t);
                    const auto it = p.find(local);
                    if (it != p.end()) slot = it->second;
                }
                model.dirs[{d.dir, kRoot}].insert(global);
            }
            // Leaves three unused ids after the second, fourth and further even sources. If each
            // source had 31 slots, the bases would be 0, 31, 65, 96. With just two sources the
            // ranges adjoin.
            base += ci->payloadCount + (s % 2 ? 3 : 0);
            freeIndex(ci);
            model.sources.push_back(std::move(src));
        }
    }

    // Returns the sources by ascending base, as build made them. The caller owns the pointers and
    // releases them with close_sources.
    std::vector<ContentIndexPtr> open_all() {
        std::vector<ContentIndexPtr> out;
        for (const Source &s : model.sources)
            out.push_back(open_source(dir.fd(), s.prefix, s.base));
        return out;
    }

    // Old global id -> new local id of the merged index (0: gone).
    std::map<uint64_t, uint32_t> new_ids(bool vacuum) const {
        std::map<uint64_t, uint32_t> out;
        uint32_t next = 1;
        for (const Source &s : model.sources)
            for (const auto &[local, d] : s.live)
                out[s.base + local] = vacuum ? next++ : uint32_t(s.base + local);
        return out;
    }

    // Compares the start of each name, so "m." also catches temporaries that begin with "m._".
    bool has_files(const std::string &prefix) const {
        DIR *d = fdopendir(dup(dir.fd()));
        bool found = false;
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        closedir(d);
        return found;
    }
};

// Clearing the vector keeps the freed pointers from being used again.
void close_sources(std::vector<ContentIndexPtr> &sources) {
    for (ContentIndexPtr s : sources) freeIndex(s);
    sources.clear();
}

// Word positions of the compacted record at offset, one blob per document of docs (descending).
std::map<uint32_t, std::vector<uint32_t>> merged_positions(ContentIndexPtr ci, uint64_t offset,
                                                           const std::set<uint32_t> &docs) {
    std::map<uint32_t, std::vector<uint32_t>> out;
    // Offset 0 means that there is no record, and the result then has no entry for any document.
    if (!offset) return out;
    // The record's length isn't known here, so up to 64 KiB are read from its start. What follows
    // the record is ignored, because the document count and the zero marks tell where to stop.
    std::vector<uint8_t> b(1 << 16);
    const ssize_t got = fd_pread(ci->positions.file, b.data(), b.size(), off_t(offset));
    EXPECT_GT(got, 0);
    // A failed read returns -1, which would turn into a huge size without the lower limit of 0.
    b.resize(size_t(std::max<ssize_t>(got, 0)));
    size_t p = 0;
    bool bad = false;
    // The blobs carry no document ids, so docs has to be exactly the set of the term's postings.
    // One id too many or too few would shift all later blobs to the wrong document.
    for (auto it = docs.rbegin(); it != docs.rend() && !bad; ++it) {
        // Makes the entry before reading, so a document whose blob is just the closing zero gets
        // an empty list and can still be looked up.
        std::vector<uint32_t> &positions = out[*it];
        uint32_t at = 0;
        for (bool first = true;; first = false) {
            const uint32_t v = v2_readVInt32(b.data(), &p, b.size(), &bad);
            if (bad || v == 0) break;
            // The first number is the largest position itself and each later one the distance down
            // from the one before. The numbers 9, 4, 2, 0 give positions 9, 5 and 3.
            at = first ? v : at - v;
            positions.push_back(at);
        }
    }
    EXPECT_FALSE(bad);
    return out;
}

struct TermsWalk {
    std::vector<std::string> terms;
};
// The term comes as a pointer and a length, so the string is built with n and needs no closing
// zero byte.
void collect_term(uint32_t n, const uint8_t *t, uint64_t, uint64_t, void *context) {
    static_cast<TermsWalk *>(context)->terms.emplace_back(reinterpret_cast<const char *>(t), n);
}

struct PathsWalk {
    ContentIndexPtr ci;
    std::map<std::vector<uint64_t>, std::set<uint32_t>> dirs;
};
// Paths with posting 0 have no document set and make no entry, which matches a model that lists
// just directories holding live documents. For a path 103, 103, 2 the first element is dropped and
// the key is 103, 2.
bool collect_path(void *context, uint32_t count, const uint64_t *path, uint64_t posting) {
    auto *w = static_cast<PathsWalk *>(context);
    if (posting == 0) return false;
    const std::vector<uint64_t> dir(path + 1, path + count);  // the posting form repeats D
    w->dirs[dir] = citest::read_postings(&w->ci->postings, posting, w->ci->payloadCount);
    return false;
}

// Every term, position and path of the merged index against the model.
void expect_model(const Store &store, ContentIndexPtr merged, bool vacuum,
                  const std::string &when) {
    const std::map<uint64_t, uint32_t> ids = store.new_ids(vacuum);
    // Counted so that the dictionary's size can be compared at the end.
    size_t termsWithDocs = 0;
    for (const auto &[term, docs] : store.model.terms) {
        std::set<uint32_t> want;
        // The model was filled from live documents alone, so each id has an entry. A stray one
        // would make at throw and fail the test.
        for (const auto &[g, positions] : docs) want.insert(ids.at(g));
        if (!want.empty()) ++termsWithDocs;
        uint64_t posting = 0, position = 0;
        const int rc = bt_findTerm(&merged->trie, reinterpret_cast<const uint8_t *>(term.data()),
                                   uint32_t(term.size()), &posting, &position);
        ASSERT_EQ(rc, want.empty() ? ENOENT : 0) << when << ": " << term;
        const std::set<uint32_t> got =
            citest::read_postings(&merged->postings, posting, merged->payloadCount);
        ASSERT_EQ(got, want) << when << ": " << term;
        // Terms without a position in any document, such as those of the attribute, stop after the
        // posting check. As soon as one document has positions, the record is read with a blob for
        // each posting, empty ones included.
        bool withPositions = false;
        for (const auto &[g, p] : docs) withPositions |= !p.empty();
        if (!withPositions) continue;
        const auto positions = merged_positions(merged, position, got);
        // Compares whole lists, largest position first on both sides, so order and duplicates
        // count as well.
        for (const auto &[g, p] : docs)
            EXPECT_EQ(positions.at(ids.at(g)), p) << when << ": " << term << " in " << g;
    }
    TermsWalk walk;
    // The loop above shows that each expected term is there. Only this count shows that the merged
    // dictionary holds nothing beyond them.
    ASSERT_EQ(dumpTrie(&merged->trie, false, nullptr, collect_term, &walk), 0);
    EXPECT_EQ(walk.terms.size(), termsWithDocs) << when;
    PathsWalk paths{merged, {}};
    ASSERT_NE(merged->forwardStore, nullptr);
    ASSERT_EQ(dumpDirectoryStore(merged->forwardStore, true, collect_path, &paths), 0);
    std::map<std::vector<uint64_t>, std::set<uint32_t>> wantDirs;
    for (const auto &[d, globals] : store.model.dirs)
        for (uint64_t g : globals) wantDirs[d].insert(ids.at(g));
    // Comparing the complete maps also catches extra directories and extra documents inside a
    // directory.
    EXPECT_EQ(paths.dirs, wantDirs) << when;
    for (const auto &[g, id] : ids) {
        // Each surviving document must still have something in the low five bits of its group
        // code, looked up under its new id.
        EXPECT_NE(index_groupCode(merged->groups, id) & 0x1F, 0u) << when << " " << g;
    }
}

// Collects what the merge reports. Tests compare the whole list, so an outcome reported twice
// fails as surely as a wrong one.
struct Traced {
    std::vector<std::string> outcomes;
};
void trace(void *context, const char *what) {
    static_cast<Traced *>(context)->outcomes.emplace_back(what);
}

// A null remapping asks for a plain merge, a non-null one for a vacuum that also hands back the id
// table. The caller frees the index and releases the remapping. Without traced, no trace callback
// is installed.
ContentIndexPtr merge_via_interface(std::vector<ContentIndexPtr> &sources, const char *prefix,
                                    ContentIndexRemappingRef *remapping,
                                    const KICancelFlag *cancel = nullptr,
                                    Traced *traced = nullptr) {
    std::vector<ContentIndexRef> refs;
    for (ContentIndexPtr s : sources) refs.push_back(ci_ref(s));
    CIMergeCallbacks callbacks{nullptr, nullptr, traced ? trace : nullptr, traced};
    return ci_current(ContentIndexMergeIndexes(refs.data(), uint32_t(refs.size()), 0, prefix,
                                               remapping, cancel, callbacks));
}

// 2, 8 and 9 sources (9 through the grouping), plain and vacuum, and with windows so small that
// every record goes out by pwrite and the positions window moves all the time.
TEST(CIMerging, MergedIndexEqualsTheModelAndReopensAlike) {
    struct Case {
        int sources;
        bool vacuum;
        uint64_t window;
    };
    // A window of 0 leaves the global setting alone. Nine sources exceed what goes into one group
    // of eight, so these cases also run the merge of merged groups.
    const Case cases[] = {{2, false, 0}, {2, true, 0}, {8, false, 0},    {8, true, 0},
                          {9, false, 0}, {9, true, 0}, {2, false, 4096}, {3, true, 4096}};
    ASSERT_EQ(makeThreadId(), 0);
    for (const Case &k : cases) {
        const std::string when = std::to_string(k.sources) + (k.vacuum ? " vacuum" : " plain") +
                                 (k.window ? " small windows" : "");
        Store store;
        store.build(k.sources, k.sources > 3 ? 30 : 60);
        std::vector<ContentIndexPtr> sources = store.open_all();
        if (k.window) gMergeWindowBytes = k.window;
        // The counter runs on across merges, so the small-window check compares it with its value
        // before this merge.
        const uint64_t pwrites = gMergeStats.pwriteRecords.load();
        ContentIndexRemappingRef remapping = nullptr;
        kitest::QuietLog quiet;
        ContentIndexPtr merged =
            merge_via_interface(sources, "m.", k.vacuum ? &remapping : nullptr);
        // The window size is global. It is put back before the first check that could leave the
        // test, so that no later case inherits the small one.
        gMergeWindowBytes = kCIMergeWindow;
        ASSERT_NE(merged, nullptr) << when;
        if (k.window) {
            EXPECT_GT(gMergeStats.pwriteRecords.load(), pwrites) << when;
        }
        EXPECT_EQ(merged->base, sources[0]->base);
        EXPECT_TRUE(merged->flags & kIndexFlagCompact);
        // Stays 1 for nine sources too, although these pass through intermediate groups.
        EXPECT_EQ(merged->mergeCount, 1u);
        if (!k.vacuum) {
            const ContentIndexPtr last = sources.back();
            // Without a vacuum the merged index spans from the first base to the end of the last
            // source, gaps included. Bases 0 and 31 with 31 slots each give 62.
            EXPECT_EQ(merged->payloadCount, last->base + last->payloadCount - merged->base) << when;
        }
        expect_model(store, merged, k.vacuum, when);
        if (k.vacuum) {
            ASSERT_NE(remapping, nullptr);
            const auto ids = store.new_ids(true);
            // One more than the live documents, because slot 0 stays unused.
            EXPECT_EQ(merged->payloadCount, ids.size() + 1) << when;
            for (const Source &s : store.model.sources)
                for (uint32_t local = 1; local < s.payloadCount; ++local) {
                    const uint64_t old = s.base + local;
                    const auto it = ids.find(old);
                    const uint64_t want = it == ids.end() ? 0 : merged->base + it->second;
                    EXPECT_EQ(ContentIndexNewDocId(remapping, old), want) << when << " " << old;
                    // The two lookups mark a deleted document differently: ContentIndexNewDocId
                    // gives 0, while ContentIndexRemapDocId returns true and writes
                    // kCIRemappedDeleted into the id.
                    uint64_t id = old;
                    EXPECT_TRUE(ContentIndexRemapDocId(remapping, &id));
                    EXPECT_EQ(id, want ? want : kCIRemappedDeleted);
                }
            TSRelease(remapping);
        }
        // Kept in a variable because merged is freed before the index is opened again.
        const uint64_t base = merged->base;
        freeIndex(merged);
        ContentIndexPtr reopened = open_source(store.dir.fd(), "m.", base);
        ASSERT_NE(reopened, nullptr);
        // The second pass reads what reached the files, where the first could still be served from
        // the memory of the index that did the merge.
        expect_model(store, reopened, k.vacuum, when + " reopened");
        freeIndex(reopened);
        EXPECT_FALSE(store.has_files("m._")) << "group temporaries left: " << when;
        close_sources(sources);
    }
}

// A vacuum of sources of 5 and 3 slots, slot 2 of the first deleted.
TEST(CIMerging, VacuumTablesOfTwoSmallSources) {
    ASSERT_EQ(makeThreadId(), 0);
    ScratchDir dir{"vacuum"};
    std::vector<ContentIndexPtr> sources;
    // Slot counts, not document counts: slot 0 is unused, so the sources hold four and two
    // documents. Their words overlap, and word1 and word2 have to be joined across both.
    const uint32_t slots[] = {5, 3};
    uint64_t base = 0, oid = 1;
    for (int s = 0; s < 2; ++s) {
        int err = 0;
        ContentIndexPtr ci = createIndex(dir.fd(), (std::to_string(s + 1) + ".").c_str(), base,
                                         "vacuum", true, false, false, false, true, &err, 95);
        ASSERT_NE(ci, nullptr);
        for (uint32_t i = 1; i < slots[s]; ++i) {
            uint64_t id = 0;
            ASSERT_EQ(citest::set_text(ci, oid++, "word" + std::to_string(i), 0, &id), 0);
        }
        if (s == 0) {
            // Document 2 has oid 2, because ids and oids both start at 1 in the first source. The
            // slot stays, so payloadCount is still 5 below and the second source starts at 5.
            ASSERT_TRUE(deleteDocument(ci, base + 2, 2));
        }
        ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
        indexDisableUpdates(ci);
        ASSERT_EQ(citest::full_sync(ci), 0);
        ASSERT_EQ(ci->payloadCount, slots[s]);
        base += ci->payloadCount;
        sources.push_back(ci);
    }
    DocIDRemappingContext *table = nullptr;
    kitest::QuietLog quiet;
    // Asking for the table makes this a vacuum. The table belongs to the caller and is released
    // with CIRemappingContextFree.
    ContentIndexPtr merged = mergeIndexData(sources.data(), 2, "v.", &table, nullptr, {});
    ASSERT_NE(merged, nullptr);
    ASSERT_NE(table, nullptr);
    // Three live documents from the first source, two from the second, and slot 0.
    EXPECT_EQ(merged->payloadCount, 6u);
    ASSERT_EQ(table->count, 2);
    // Indexed by old local id. Slot 0 and the deleted slot 2 map to 0, so slots 3 and 4 move down
    // to 2 and 3.
    EXPECT_EQ(std::vector<uint32_t>(table->entries[0].newIds, table->entries[0].newIds + 5),
              (std::vector<uint32_t>{0, 1, 0, 2, 3}));
    // Numbering goes on where the first source ended, at 4.
    EXPECT_EQ(std::vector<uint32_t>(table->entries[1].newIds, table->entries[1].newIds + 3),
              (std::vector<uint32_t>{0, 4, 5}));
    EXPECT_EQ(table->entries[0].first, 0u);
    // The first global id of the range an entry covers, here the second source's base.
    EXPECT_EQ(table->entries[1].first, 5u);
    EXPECT_EQ(table->entries[0].count, 5u);
    EXPECT_EQ(table->entries[1].count, 3u);
    CIRemappingContextFree(table);
    freeIndex(merged);
    for (ContentIndexPtr s : sources) freeIndex(s);
}

// A source holding no term (no document indexed) merges into an index without terms, and one
// whose documents are all deleted into small tables. A file-size limit turns a runaway growth into a
// failed write instead of a full disk.
TEST(CIMerging, SourcesWithoutTermsOrLiveDocumentsMergeIntoSmallTables) {
    ASSERT_EQ(makeThreadId(), 0);
    struct Case {
        const char *name;
        uint32_t docs;      // documents indexed, then each deleted
        bool vacuum;
    };
    const Case cases[] = {{"empty, plain", 0, false},
                          {"empty, vacuum", 0, true},
                          {"all deleted, plain", 3, false},
                          {"all deleted, vacuum", 3, true}};
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Lowers just the soft limit, to 256 MiB. With the hard limit unchanged, the old value can be
    // set again at the end.
    const struct rlimit capped = {256u << 20, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    // By default this signal ends the process when a file passes the limit. Ignored, it lets the
    // write fail with an error that the merge can report.
    const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        ScratchDir dir{"noterms"};
        int err = 0;
        ContentIndexPtr ci =
            createIndex(dir.fd(), "1.", 0, "noterms", true, false, false, false, true, &err, 95);
        ASSERT_NE(ci, nullptr) << c.name;
        for (uint32_t i = 1; i <= c.docs; ++i) {
            uint64_t id = 0;
            ASSERT_EQ(citest::set_text(ci, 100 + i, "word" + std::to_string(i), 0, &id), 0);
            ASSERT_TRUE(deleteDocument(ci, id, 100 + i)) << c.name;
        }
        ASSERT_EQ(index_FlushCache(ci, false, nullptr, nullptr), 0);
        indexDisableUpdates(ci);
        ASSERT_EQ(citest::full_sync(ci), 0);
        DocIDRemappingContext *table = nullptr;
        kitest::QuietLog quiet;
        ContentIndexPtr merged =
            mergeIndexData(&ci, 1, "m.", c.vacuum ? &table : nullptr, nullptr, {});
        ASSERT_NE(merged, nullptr) << c.name;
        if (c.docs == 0) {
            // Two is the number of records that new tables start with, so an index without terms
            // must not have grown beyond it.
            EXPECT_LE(merged->postings.termIds.termIdCount, 2u) << c.name;
        }
        DIR *d = fdopendir(dup(dir.fd()));
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d)) {
            struct stat st {};
            if (fstatat(dir.fd(), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
                // Checks each regular file in the directory, the source's as well as the merged
                // ones, against 8 MiB.
                EXPECT_LT(st.st_size, 8 << 20) << c.name << " " << e->d_name;
            }
        }
        closedir(d);
        // The table is null after a plain merge.
        if (table) CIRemappingContextFree(table);
        freeIndex(merged);
        freeIndex(ci);
    }
    signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
}

// The step hook receives nothing but the step's name, so the flag and the wanted step reach it
// through globals.
KICancelFlag *gCancelAt = nullptr;
const char *gCancelStep = nullptr;
void cancel_at_step(const char *step) {
    if (gCancelStep && std::string(step) == gCancelStep) gCancelAt->set();
}

// Cancelled before the merge and at the start of pass 2: nothing is made, nothing is left.
TEST(CIMerging, CancelLeavesNoFileUnderThePrefix) {
    ASSERT_EQ(makeThreadId(), 0);
    for (const char *step : {"", "pass2", "terms2", "pass3"}) {
        Store store;
        store.build(2, 70);
        std::vector<ContentIndexPtr> sources = store.open_all();
        KICancelFlag cancel;
        if (!*step) cancel.set();
        gCancelAt = &cancel;
        gCancelStep = step;
        gMergeStepHook = cancel_at_step;
        Traced traced;
        kitest::LogCapture log(LOG_GENERAL, kKILogInfo);
        ContentIndexPtr merged = merge_via_interface(sources, "m.", nullptr, &cancel, &traced);
        // The hook is global too and is removed before any check, so that it can't fire later with
        // a pointer to a flag that has gone out of scope.
        gMergeStepHook = nullptr;
        EXPECT_EQ(merged, nullptr) << step;
        // Exactly one outcome, and not an error: a cancelled merge is reported apart from a failed
        // one.
        EXPECT_EQ(traced.outcomes, std::vector<std::string>{"MergeCanceled"}) << step;
        EXPECT_TRUE(log.contains("Merging Canceled (m.)")) << step;
        EXPECT_FALSE(store.has_files("m.")) << step;
        close_sources(sources);
    }
}

// A source that still takes updates, more than 32 sources and overlapping ranges are refused
// before anything is written.
TEST(CIMerging, UnfitSourcesAreRefusedBeforeAnyWrite) {
    ASSERT_EQ(makeThreadId(), 0);
    Store store;
    store.build(2, 10);
    std::vector<ContentIndexPtr> sources = store.open_all();
    kitest::QuietLog quiet;
    // The same source twice gives two equal id ranges, the plainest form of overlap.
    std::vector<ContentIndexPtr> same = {sources[0], sources[0]};
    EXPECT_EQ(mergeIndexData(same.data(), 2, "m.", nullptr, nullptr, {}), nullptr);
    std::vector<ContentIndexPtr> many(33, sources[0]);
    EXPECT_EQ(mergeIndexData(many.data(), 33, "m.", nullptr, nullptr, {}), nullptr);
    // Clearing both flags in memory makes the open source look like one that can still change. The
    // files stay as they are.
    sources[1]->flags &= ~(kIndexFlagUpdatesDisabled | kIndexFlagFrozen);
    EXPECT_EQ(mergeIndexData(sources.data(), 2, "m.", nullptr, nullptr, {}), nullptr);
    EXPECT_FALSE(store.has_files("m."));
    close_sources(sources);
}

std::vector<ContentIndexPtr> *gFlipSources = nullptr;
void flip_second_source(const char *step) {
    // Toggles the flag when pass 3 begins, after the earlier passes have read the source in its
    // true form.
    if (std::string(step) == "pass3") (*gFlipSources)[1]->flags ^= kIndexFlagCompact;
}

// A source that reads differently in pass 3 (here its term references taken as offsets) fails the
// merge rather than attach postings to the wrong terms.
TEST(CIMerging, SourcesThatChangeBetweenThePassesFailTheMerge) {
    ASSERT_EQ(makeThreadId(), 0);
    Store store;
    store.build(2, 40);
    std::vector<ContentIndexPtr> sources = store.open_all();
    gFlipSources = &sources;
    gMergeStepHook = flip_second_source;
    kitest::LogCapture log;
    Traced traced;
    ContentIndexPtr merged = mergeIndexData(sources.data(), 2, "m.", nullptr, nullptr,
                                            CIMergeCallbacks{nullptr, nullptr, trace, &traced});
    gMergeStepHook = nullptr;
    // Toggles the flag a second time, which restores it before the source is freed.
    sources[1]->flags ^= kIndexFlagCompact;
    EXPECT_EQ(merged, nullptr);
    // Ties the failure to the check between the passes. A null result alone could have come from
    // some other error.
    EXPECT_TRUE(log.contains("the sources changed between the passes"));
    EXPECT_EQ(traced.outcomes, std::vector<std::string>{"MergeError"});
    EXPECT_FALSE(store.has_files("m."));
    close_sources(sources);
}

// The scratch file has no name and only its owner may read it.
TEST(CIMerging, ScratchFileIsUnnamedAndPrivate) {
    const int fd = ci_open_merge_scratch();
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // No directory entry refers to the file, so it disappears by itself once the descriptor is
    // closed, even if the process dies.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
}

std::string file_bytes(int dirFd, const std::string &name) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY);
    // A marker in place of an empty string, so that a missing file doesn't compare equal to an
    // empty one.
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// Turns each step the merge passes into a point at which the harness can stop the child.
void crash_at(const char *step) { kitest::crash_point(step); }

// A child merging is stopped at every step of each pass and of the final sync: the sources
// reopen and answer as before, and the merge redone under the same prefix gives the same index.
TEST(CIMerging, CrashAtAnyStepLeavesTheSourcesAndARedoGivesTheSameIndex) {
    ASSERT_EQ(makeThreadId(), 0);
    Store store;
    store.build(2, 150);
    // Opens the sources from the directory it is given, so the same code serves the reference, the
    // probe, the child that is stopped and the redo.
    const auto merge_in = [&](const ScratchDir &dir) {
        std::vector<ContentIndexPtr> sources;
        for (const Source &s : store.model.sources)
            sources.push_back(open_source(dir.fd(), s.prefix, s.base));
        kitest::QuietLog quiet;
        ContentIndexPtr merged = merge_via_interface(sources, "m.", nullptr);
        EXPECT_NE(merged, nullptr);
        freeIndex(merged);
        close_sources(sources);
    };
    // Every term's postings in every source, as the sources answer before any merge.
    const auto answers = [&](const std::vector<ContentIndexPtr> &sources) {
        std::vector<std::map<std::string, std::set<uint32_t>>> out(sources.size());
        for (size_t i = 0; i < sources.size(); ++i)
            for (const auto &[t, docs] : store.model.terms)
                out[i][t] = citest::postings_of(sources[i], t);
        return out;
    };
    std::vector<ContentIndexPtr> original = store.open_all();
    // Plain sets of ids, held by value, so they outlive the indexes they were read from.
    const auto before = answers(original);
    close_sources(original);
    // A merge without interruption on a copy gives the bytes that each redo has to reproduce.
    ScratchDir reference{"merge-reference"};
    store.dir.copy_to(reference);
    merge_in(reference);
    const std::string postings = file_bytes(reference.fd(), "m.indexPostings");
    const std::string positions = file_bytes(reference.fd(), "m.indexPositions");
    // Keeps the later comparisons meaningful: an empty file or the nine characters of the
    // missing-file marker would fail here.
    ASSERT_GT(postings.size(), 100u);

    gMergeStepHook = crash_at;
    ScratchDir probe{"merge-probe"};
    store.dir.copy_to(probe);
    // Runs one merge with the hook installed to collect the points where it can be stopped, so
    // newly added steps are covered without a list to maintain.
    const std::vector<kitest::Stop> stops = kitest::every_point([&] { merge_in(probe); });
    gMergeStepHook = nullptr;
    // Too short a list would let the loop below pass while testing next to nothing.
    ASSERT_GT(stops.size(), 8u);
    for (const kitest::Stop &stop : stops) {
        // Each stop starts from a fresh copy, so leftovers of one crash can't influence the next.
        ScratchDir run{"merge-crash"};
        store.dir.copy_to(run);
        gMergeStepHook = crash_at;
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { merge_in(run); });
        // Removed right after the child has ended, because the redo below runs in this process and
        // must go through without stopping.
        gMergeStepHook = nullptr;
        ASSERT_TRUE(end.as_planned()) << end.describe();
        std::vector<ContentIndexPtr> sources;
        for (const Source &s : store.model.sources)
            sources.push_back(open_source(run.fd(), s.prefix, s.base));
        // Asked before the redo, so this shows the sources as the crash alone left them.
        ASSERT_EQ(answers(sources), before) << stop.describe();
        close_sources(sources);
        // Runs in the same directory and under the same prefix, on top of whatever files the
        // stopped merge left there.
        merge_in(run);
        EXPECT_EQ(file_bytes(run.fd(), "m.indexPostings"), postings) << stop.describe();
        EXPECT_EQ(file_bytes(run.fd(), "m.indexPositions"), positions) << stop.describe();
    }
}

// Sources that hold no term (empty live indexes) merge into an empty index: the new tables,
// which start with two records, are never grown by a count that wraps (it once wrote tens of
// gigabytes).
TEST(CIMerging, SourcesWithoutTermsMergeIntoAnEmptyIndexWithSmallTables) {
    ASSERT_EQ(makeThreadId(), 0);
    Store store;
    store.build(2, 0);
    std::vector<ContentIndexPtr> sources = store.open_all();
    ContentIndexPtr merged = merge_via_interface(sources, "m.", nullptr);
    // The merged index is examined after its sources have been closed, so it must not depend on
    // them.
    close_sources(sources);
    ASSERT_NE(merged, nullptr);
    EXPECT_LE(merged->postings.termIds.termIdCount, 2u);
    freeIndex(merged);
    for (const char *name : {"m.indexTermIds", "m.indexPositionTable"}) {
        struct stat st {};
        // A file that doesn't exist takes no space, so the 1 MiB limit is checked just for those
        // that do.
        if (fstatat(store.dir.fd(), name, &st, 0) == 0) {
            EXPECT_LT(st.st_size, 1 << 20) << name;
        }
    }
}

// A compacted source (its dictionary carries the offsets) whose head counts fewer terms than the
// dictionary yields: the walk stops at the sources' count and the merge fails before the new
// tables are sized from it.
TEST(CIMerging, MoreTermsThanTheSourcesCountFailTheMergeBeforeTheTablesGrow) {
    ASSERT_EQ(makeThreadId(), 0);
    Store store;
    store.build(2, 80);
    std::vector<ContentIndexPtr> sources = store.open_all();
    ContentIndexPtr compacted = merge_via_interface(sources, "m.", nullptr);
    close_sources(sources);
    ASSERT_NE(compacted, nullptr);
    ASSERT_TRUE(compacted->flags & kIndexFlagCompact);
    // Makes sure that the count of 2 set next is really too low for this dictionary.
    ASSERT_GT(compacted->postings.termIds.termIdCount, 3u);
    // Changes the open index in memory. Its files and its dictionary keep the true number of
    // terms.
    compacted->postings.termIds.termIdCount = 2;
    std::vector<ContentIndexPtr> damaged{compacted};
    kitest::QuietLog quiet;
    Traced traced;
    // A prefix of its own, because "m." belongs to the index that now serves as the source.
    ContentIndexPtr merged = merge_via_interface(damaged, "n.", nullptr, nullptr, &traced);
    EXPECT_EQ(merged, nullptr);
    EXPECT_EQ(traced.outcomes, std::vector<std::string>{"MergeError"});
    freeIndex(merged);
    EXPECT_FALSE(store.has_files("n."));
    close_sources(damaged);
}

// Damaged source files: the merge fails (never crashes) and leaves nothing; a source whose reader
// faults or fails a check removes "indexState".
TEST(CIMerging, DamagedSourcesFailTheMergeCleanly) {
    ASSERT_EQ(makeThreadId(), 0);
    Store base;
    base.build(2, 80);
    struct Case {
        const char *name;
        const char *file;
        bool truncate;
        // Where this is false, nothing is claimed about the state file, and the test doesn't look
        // at it.
        bool stateGoes;
    };
    const Case cases[] = {
        {"postings overwritten", "2.indexPostings", false, false},
        {"postings truncated", "2.indexPostings", true, false},
        {"positions overwritten", "2.indexPositions", false, false},
        {"positions truncated", "2.indexPositions", true, false},
        {"dictionary overwritten", "2.indexArrays", false, true},
        {"directory overwritten", "2.indexDirectory", false, true},
    };
    for (const Case &k : cases) {
        ScratchDir run{"merge-damaged"};
        base.dir.copy_to(run);
        // Created by hand so that its removal by the merge can be seen.
        const int state = openat(run.fd(), "indexState", O_RDWR | O_CREAT, 0600);
        ASSERT_GE(state, 0);
        close(state);
        std::vector<ContentIndexPtr> sources;
        for (const Source &s : base.model.sources)
            sources.push_back(open_source(run.fd(), s.prefix, s.base));
        // The damage comes after the sources were opened, so opening succeeds and it is the merge
        // that has to notice.
        const int fd = openat(run.fd(), k.file, O_RDWR);
        ASSERT_GE(fd, 0) << k.file;
        const off_t size = lseek(fd, 0, SEEK_END);
        if (k.truncate) {
            // Keeps the first third. Reads past the new end then fail, or fault where the file is
            // mapped.
            ASSERT_EQ(ftruncate(fd, size / 3), 0);
        } else {
            // Covers everything after the first third. For 1000 bytes, 333 stay and 667 are
            // overwritten from offset 333, so the file keeps its length and its beginning.
            const std::vector<uint8_t> ff(size_t(size - size / 3), 0xFF);
            ASSERT_EQ(pwrite(fd, ff.data(), ff.size(), size / 3), ssize_t(ff.size()));
        }
        close(fd);
        kitest::QuietLog quiet;
        Traced traced;
        ContentIndexPtr merged = merge_via_interface(sources, "m.", nullptr, nullptr, &traced);
        EXPECT_EQ(merged, nullptr) << k.name;
        EXPECT_EQ(traced.outcomes, std::vector<std::string>{"MergeError"}) << k.name;
        freeIndex(merged);
        EXPECT_FALSE(faccessat(run.fd(), "m.indexHead", F_OK, 0) == 0) << k.name;
        if (k.stateGoes) {
            EXPECT_NE(faccessat(run.fd(), "indexState", F_OK, 0), 0) << k.name;
        }
        close_sources(sources);
    }
}

}  // namespace
