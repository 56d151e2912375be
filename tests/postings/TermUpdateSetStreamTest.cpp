// Update-set stream: versions and counters, the form of the empty set and of no set, term records
// and posting deltas byte by byte, refused versions and lengths, document ids above the highest,
// every cut and random damage, and a store/restore round trip over generated documents that goes
// on inverting into the restored set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PostingsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "base/KIErrors.h"
#include "common/storage/BitVector.h"
#include "postings/TermUpdateSet.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;
using pt::bytes;
using pt::Obj;

// Also the default for restore(), so a set built with these flags and its restored copy go on
// inverting under the same ones. A test that builds its sets with other flags passes those in
// explicitly.
constexpr uint32_t kFlags = kTermUpdateSetPrefixTerms | kTermUpdateSetDocDeltas;

// Goes through a real file: each call truncates "out" and the bytes come back by value, so earlier
// results stay valid after the next call. A null set is a valid argument and has a stream of its
// own. The version is the caller's, not the stream's first byte: 63 and 86 give format 7, 87 and
// 95 give format 10.
Bytes store(TermUpdateSetRef set, const ScratchDir &dir, int32_t version = 95,
            const bit_vector *deleted = nullptr) {
    const int fd = openat(dir.fd(), "out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    store_stream_t s;
    EXPECT_TRUE(store_stream_init_fd(&s, fd, 0, true));
    TermUpdateSetStore(set, deleted, &s, version);
    // The bytes are read back through the file, so the stream is flushed and closed before
    // dir.read.
    EXPECT_EQ(store_stream_flush(&s, false), 0);
    store_stream_destroy(&s);
    close(fd);
    return dir.read("out");
}

// The set is a raw reference the caller has to deal with: the tests either hand it to a pt::Set or
// pass it to TermUpdateSetRelease. It is null when the stream was refused, and error then tells
// why.
struct Restored {
    TermUpdateSetRef set;
    int error;
};
// base and start count only when the stream has none of its own: the five-byte stream of no set
// takes them, while a stream that carries 0x80 and 5 keeps those. A highest of 0 sets no limit;
// the record tests restore documents up to 100 with it.
Restored restore(const ScratchDir &dir, const Bytes &bytes, uint64_t highest = 0, uint64_t base = 0,
                 uint32_t start = 0, uint32_t flags = kFlags) {
    dir.write("in", bytes);
    const int fd = openat(dir.fd(), "in", O_RDONLY);
    store_stream_t s;
    EXPECT_TRUE(store_stream_init_fd(&s, fd, 0, false));
    TermUpdateSetRef set = TermUpdateSetRestore(&s, nullptr, nullptr, base, start, flags, highest);
    // Copied out first, since the stream is gone after the destroy call.
    const int error = s.error;
    store_stream_destroy(&s);
    close(fd);
    return {set, error};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Term records carry the bytes as the trie stores them, not as the caller spelled them. For
// "\x01\x05x" the control bytes map to themselves and 'x' to 0x5D, giving 01 05 5D. The cast to
// uint8_t keeps bytes above 0x7F from becoming negative indexes where char is signed.
Bytes mapped(const std::string &term) {
    Bytes out;
    for (char c : term) out.push_back(tcm[uint8_t(c)]);
    return out;
}

// Version 10 header of a set of termCount terms and one document, no counters, a bare root.
Bytes header10(uint8_t termCount) {
    // In order: version, term count, document count 1, document id base 0, start id 1, the eleven
    // counters of version 10, then the three bytes of the root. A set compared with this header
    // needs documentCount and startId set to 1. The term count goes in as one byte; callers pass 0
    // or 1.
    return cat({{0x0A, termCount, 0x01, 0x00, 0x01}, Bytes(11, 0x00), {0x02, 0x00, 0x00}});
}

// The same set is written in both formats, then streams of versions 7 to 10 are read back.
// Counters that a format leaves out must come back as 0, not as leftovers.
TEST(UpdateSetStream, VersionsAndCounters) {
    ScratchDir dir;
    pt::Set s(kFlags, 0x80, 5);
    // Slot i holds i + 1, so a counter byte in the stream names its slot: a 7 comes from slot 6.
    for (uint32_t slot = 0; slot < kTermUpdateSetCounters; ++slot) s->counters[slot] = slot + 1;
    const Bytes v7 = store(s.s, dir, 86);
    // Version 7 carries the first two counters only. The base 0x80 takes two bytes, 0x80 0x01:
    // seven bits at a time, low group first, so 0 + 1 * 128.
    EXPECT_EQ(v7, (Bytes{0x07, 0x00, 0x00, 0x80, 0x01, 0x05, 0x01, 0x02, 0x02, 0x00, 0x00}));
    const Bytes v10 = store(s.s, dir, 87);
    // Eleven of the thirteen counters are written, in the stream's own order rather than slot
    // order: slots 6, 3, 0, 7, 4, 1, 12, 11, 2, 9, 10. The values 6 and 9 are absent, which are
    // slots 5 and 8.
    EXPECT_EQ(v10, (Bytes{0x0A, 0x00, 0x00, 0x80, 0x01, 0x05, 7,  4,    1,    8,
                          5,    2,    13,   12,   3,    10,   11, 0x02, 0x00, 0x00}));
    struct Case {
        Bytes bytes;
        std::vector<uint64_t> counters;
    };
    // Version 8 holds slots 0, 1, 2 and 9. Version 9 has the order of version 10 but ends one
    // counter earlier, so slot 10 reads as 0.
    const Case cases[] = {
        {v7, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {v10, {1, 2, 3, 4, 5, 0, 7, 8, 0, 10, 11, 12, 13}},
        // Versions 8 and 9 are read too.
        {{0x08, 0x00, 0x00, 0x80, 0x01, 0x05, 1, 2, 3, 10, 0x02, 0x00, 0x00},
         {1, 2, 3, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0}},
        {{0x09, 0x00, 0x00, 0x80, 0x01, 0x05, 7, 4, 1, 8, 5, 2, 13, 12, 3, 10, 0x02, 0x00, 0x00},
         {1, 2, 3, 4, 5, 0, 7, 8, 0, 10, 0, 12, 13}},
    };
    for (const Case &c : cases) {
        Restored r = restore(dir, c.bytes);
        ASSERT_NE(r.set, nullptr);
        pt::Set back(r.set);
        uint64_t counts[kTermUpdateSetCounters];
        TermUpdateSetGetLiveAndScanCounts(back.s, counts);
        EXPECT_EQ(std::vector<uint64_t>(counts, counts + kTermUpdateSetCounters), c.counters)
            << int(c.bytes[0]);
        EXPECT_EQ(TermUpdateSetNonUpdateDocIDBase(back.s), 0x80u);
        EXPECT_EQ(TermUpdateSetStartId(back.s), 5u);
        // Restoring adds kTermUpdateSetRestored to the flags passed in, so the flags of a restored
        // set never equal those of the set that was stored.
        EXPECT_EQ(_TermUpdateSetFlags(back.s), kFlags | kTermUpdateSetRestored);
        EXPECT_EQ(TermUpdateSetTermCount(back.s), 0u);
    }
}

// A null set is written as the version and four zero bytes, with neither counters nor a root,
// which sets it apart from an empty set. Reading it back gives a usable new set, not null, and its
// base and start id come from the arguments of restore().
TEST(UpdateSetStream, NoSetAtAll) {
    ScratchDir dir;
    const Bytes none = store(nullptr, dir, 95);
    EXPECT_EQ(none, (Bytes{0x0A, 0x00, 0x00, 0x00, 0x00}));
    Restored r = restore(dir, none, 0, 1000, 77);
    ASSERT_NE(r.set, nullptr);
    pt::Set back(r.set);
    EXPECT_EQ(TermUpdateSetNonUpdateDocIDBase(back.s), 1000u);
    EXPECT_EQ(TermUpdateSetStartId(back.s), 77u);
    EXPECT_EQ(store(nullptr, dir, 63), (Bytes{0x07, 0x00, 0x00, 0x00, 0x00}));
}

// Records a property term for the given documents in order: (doc, posting type).
void post(pt::Set &s, const std::string &term, std::vector<std::pair<uint64_t, uint32_t>> docs) {
    // The hash is taken over the term's own bytes, before mapping. In the cases below, type 0 is a
    // relative posting, 1 an update and 2 a removal. The push results are ignored; the tests check
    // the stored bytes or the outcome of a restore instead.
    for (auto [doc, type] : docs)
        (void)pushPropertyTermWithHash(
            s.s, strHash(term.size(), term.data(), 0), uint32_t(term.size()),
            reinterpret_cast<const uint8_t *>(term.data()), doc, 0, type, true, nullptr);
}

// Each case builds a set holding one term, so the stream is header10(1), the term length, the
// mapped term and the postings. Any change to the encoding shows up as a byte difference here.
TEST(UpdateSetStream, TermRecordsByteByByte) {
    ScratchDir dir;
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint32_t>> docs;
        Bytes postings;  // count, x values and frequencies, positions
    };
    // Postings are written latest first. The first relative one is absolute and the rest are gaps:
    // 2, 5, 9 give 9, then 9 - 5 = 4, then 5 - 2 = 3, each times 4 plus 1 for frequency 1. An
    // update or removal has 2 in the low bits, keeps its absolute id and is followed by one more
    // value: 100 * 4 + 2 = 402 is 0x92 0x03, then 0x02. It does not disturb the gaps, as 5 is
    // still taken from 9.
    const Case cases[] = {
        {"one document, frequency 1", {{3, 0}}, {0x01, 3 * 4 + 1, 0x00}},
        {"documents 2, 5, 9",
         {{2, 0}, {5, 0}, {9, 0}},
         {0x03, 9 * 4 + 1, 4 * 4 + 1, 3 * 4 + 1, 0x00}},
        {"an update posting between relative ones",
         {{2, 0}, {5, 0}, {100, 1}, {9, 0}},
         {0x04, 9 * 4 + 1, 0x92, 0x03, 0x02, 4 * 4 + 1, 3 * 4 + 1, 0x00}},
        {"a removal", {{7, 2}}, {0x01, 7 * 4 + 2, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        pt::Set s;
        // post() records postings only, so the document count and start id are set by hand to
        // match the fixed bytes of header10.
        s->documentCount = 1;
        s->startId = 1;
        const std::string term = bytes({1, 5}) + "x";
        post(s, term, c.docs);
        const Bytes got = store(s.s, dir);
        EXPECT_EQ(got, cat({header10(1), {0x03}, mapped(term), c.postings})) << c.what;
        Restored r = restore(dir, got);
        ASSERT_NE(r.set, nullptr) << c.what;
        pt::Set back(r.set);
        EXPECT_EQ(back.postings(term), s.postings(term)) << c.what;
    }
}

// Brackets each limit from both sides: versions 6 and 11 lie just outside the range that is read,
// and a term of 1044 bytes is accepted while 1045 is refused. Every refusal has to leave an error
// on the stream as well as a null set.
TEST(UpdateSetStream, VersionsAndLengthsOutsideTheirBoundsAreRefused) {
    kitest::LogCapture log;
    ScratchDir dir;
    // Writes the length in groups of seven bits, low group first, with the high bit set on all but
    // the last: 4097 becomes 0x81 0x20, and 1044 becomes 0x94 0x08. The record then holds one
    // posting, 1 * 4 + 1 = document 1 with frequency 1, and no positions.
    auto one_term = [](uint32_t length) {
        Bytes len;
        uint32_t v = length;
        while (v >= 0x80) {
            len.push_back(uint8_t(v | 0x80));
            v >>= 7;
        }
        len.push_back(uint8_t(v));
        return cat({header10(1), len, Bytes(length, tcm['a']), {0x01, 0x05, 0x00}});
    };
    struct Case {
        const char *what;
        Bytes bytes;
        bool restores;
    };
    // Only the version byte is changed, so the rest is a well-formed version 10 header and the
    // refusal can be put down to the version alone.
    Bytes v6 = header10(0), v11 = header10(0);
    v6[0] = 6;
    v11[0] = 11;
    const Case cases[] = {
        {"version 6", v6, false},
        {"version 11", v11, false},
        {"term of 4097 bytes", one_term(4097), false},
        {"term of 4096 bytes: more than the trie takes", one_term(4096), false},
        {"term of 1045 bytes", one_term(1045), false},
        {"term of 1044 bytes", one_term(1044), true},
        {"term of 0 bytes", one_term(0), false},
        {"empty stream", {}, false},
    };
    for (const Case &c : cases) {
        Restored r = restore(dir, c.bytes);
        EXPECT_EQ(r.set != nullptr, c.restores) << c.what;
        if (!r.set) {
            EXPECT_NE(r.error, 0) << c.what;
        }
        // Runs for refused streams too, where the set is null.
        TermUpdateSetRelease(r.set);
    }
    // Only the 4097-byte case is tied to a message; the other refusals are checked by their null
    // set and error.
    EXPECT_TRUE(log.contains("invalid termLen 4097"));
}

// The limit is inclusive: with documents 30 and 50, a highest of 40 refuses the whole stream, not
// just the posting of 50, while a highest of 50 accepts it.
TEST(UpdateSetStream, DocumentsAboveTheHighestAreRefusedAsInvalid) {
    kitest::LogCapture log;
    ScratchDir dir;
    pt::Set s;
    post(s, "t", {{30, 0}, {50, 0}});
    const Bytes bytes = store(s.s, dir);
    Restored r = restore(dir, bytes, 40);
    EXPECT_EQ(r.set, nullptr);
    EXPECT_EQ(r.error, ki::kErrInvalid);
    EXPECT_TRUE(log.contains("invalid doc id 50 exceeded (40,"));
    Restored ok = restore(dir, bytes, 50);
    ASSERT_NE(ok.set, nullptr);
    TermUpdateSetRelease(ok.set);
}

// ---- Generated documents ----

// A small deterministic language: English, German compounds, repeated words, numbers.
const char *const kWords[] = {
    "river",  "stone",         "light", "Haustür", "Kinderzimmer", "Bahnhofstraße", "garden",
    "window", "state",         "quiet", "fox's",   "iPhone15",     "ﬁle",           "東京",
    "water",  "Wasserflasche", "paper", "north",   "south",        "alpha",         "beta",
    "gamma",  "delta",         "omega", "zeta",    "sigma",        "tau",
};

// The fixed seed makes every run produce the same documents. All choices draw from the one rng, so
// adding, removing or reordering a draw changes every document after it.
struct Generator {
    std::mt19937 rng{2026};
    uint32_t next = 1;
    // About one word in five gets a number from 0 to 49 joined to it, as in "river17", and each
    // word is followed by a space. Zero words give an empty string, which callers do ask for.
    std::string text(int words) {
        std::string t;
        for (int i = 0; i < words; ++i) {
            t += kWords[rng() % std::size(kWords)];
            if (rng() % 5 == 0) t += std::to_string(rng() % 50);
            t += ' ';
        }
        return t;
    }
    // Up to three ids and then 2. Each position has its own range: a depth of 3 gives one of 130
    // to 135, one of 120 to 125, one of 110 to 115, then 2. The ranges do not overlap, and six ids
    // in each make paths meet again in later documents.
    std::vector<uint64_t> parents() {
        std::vector<uint64_t> p;
        const int depth = int(rng() % 4);
        for (int i = 0; i < depth; ++i) p.push_back(100 + (rng() % 6) + 10 * uint64_t(depth - i));
        p.push_back(2);
        return p;
    }
    // One operation, applied the same way to every set given.
    void step(std::vector<TermUpdateSetRef> sets, CITokenizer *t) {
        // Every random value is drawn before the loops over the sets. Drawing inside a loop would
        // give each set a different document and make comparisons between them meaningless.
        const uint32_t doc = next++;
        const uint32_t choice = rng() % 10;
        // Seven operations in ten add a document; the others change properties and parents through
        // the update call.
        if (choice < 7) {
            Obj value = pt::fields(
                {{0, pt::str(text(int(rng() % 30)))},
                 {5, pt::str(text(2))},
                 {6, pt::num(int64_t(rng() % 1000))},
                 {7, pt::date(double(rng() % 100000))},
                 {3, pt::list_dict({{"a", pt::str(text(1))}, {"b", pt::str(text(1))}})}});
            // One add in seven names an earlier id as the old document, for example document 10
            // names 8; 0 means there is none. The id two back may have gone to an update step
            // instead, so it need not be a document that was added.
            const uint32_t old = choice == 6 && doc > 3 ? doc - 2 : 0;
            const std::vector<uint64_t> p = parents();
            const uint32_t kind = rng() % 12;
            for (TermUpdateSetRef s : sets)
                EXPECT_EQ(TermUpdateSetAddDocumentInfo(s, t, doc, old, value.get(), nullptr,
                                                       p.data(), int(p.size()), kind),
                          0);
        } else {
            Obj added = pt::fields({{5, pt::str(text(2))}});
            Obj removed = pt::fields({{5, pt::str(text(1))}});
            const std::vector<uint64_t> to = parents(), from = parents();
            const uint32_t kind = rng() % 12;
            // Updates use ids from 5001 up, which keeps them apart from added documents for as
            // long as a run adds fewer than 5000.
            for (TermUpdateSetRef s : sets)
                (void)TermUpdateSetUpdateDocumentInfo(
                    s, t, 5000 + doc, added.as<TSDictionaryRef>(), removed.as<TSDictionaryRef>(),
                    kind, to.data(), int(to.size()), from.data(), int(from.size()));
        }
    }
};

// What a set holds: terms with postings and position runs, directories, counters.
struct Snapshot {
    std::map<std::string, std::vector<pt::Set::P>> postings;
    std::map<std::string, Bytes> runs;
    std::map<std::vector<uint64_t>, std::vector<pt::Set::P>> directories;  // by path
    std::vector<uint64_t> counters;
    uint32_t documents;
    bool operator==(const Snapshot &) const = default;
};

// Two digits, a space and the terminating zero fill the four bytes of buf exactly.
std::string hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof buf, "%02x ", x);
        out += buf;
    }
    return out;
}

// Where two snapshots differ, for failure messages.
std::string differences(const Snapshot &a, const Snapshot &b) {
    // An empty result means the snapshots are equal. Only the keys of a are looked up, so a term
    // found only in b is not named; it shows as a difference in counts. When the sizes match and
    // every key of a is in b, the key sets are the same.
    std::string out;
    for (const auto &[term, postings] : a.postings) {
        auto it = b.postings.find(term);
        if (it == b.postings.end())
            out += "only first: " + term + "\n";
        else if (it->second != postings)
            out += "postings differ: " + term + "\n";
    }
    for (const auto &[term, run] : a.runs) {
        auto it = b.runs.find(term);
        if (it == b.runs.end())
            out += "run only first: " + term + "\n";
        else if (it->second != run)
            out += "run differs: " + term + ": " + hex(run) + "/ " + hex(it->second) + "\n";
    }
    if (a.runs.size() != b.runs.size()) out += "run counts differ\n";
    if (a.postings.size() != b.postings.size()) out += "term counts differ\n";
    if (a.directories != b.directories) out += "directories differ\n";
    if (a.counters != b.counters) out += "counters differ\n";
    if (a.documents != b.documents) out += "documents differ\n";
    return out;
}

// Reads a set into plain values, so two sets can be compared whatever their internal layout. The
// set must not change during the call, since the directory walk keeps pointers into its nodes.
Snapshot snapshot(pt::Set &s) {
    Snapshot snap;
    for (const auto &[term, entry] : s.entries()) {
        const TermUpdate &head = *TermUpdateOf(entry);
        snap.postings[term] = s.postings(head);
        // Terms whose head is an update posting, or has no termId, have no position run to build,
        // so they appear in postings but not in runs.
        if (termUpdateIsUpdate(head) || !head.rel.termId) continue;
        ci_position_run run;
        ci_position_run_init(&run);
        CIBuildPositionRun(&s->positions, nullptr, PositionInfoNode(&s->positions, head.rel.termId),
                           &run, false);
        // The bytes are copied, because the run's buffer goes away with the destroy call below.
        snap.runs[term] = Bytes(run.buffer, run.buffer + run.used);
        ci_position_run_destroy(&run);
    }
    // The walk uses its own stack instead of recursion. Each item carries the path of file ids
    // from the root, which becomes the key, so the order of visiting does not affect the result.
    std::vector<std::pair<CIUpdateDirectory_t *, std::vector<uint64_t>>> stack{
        {&s->directories, {kDirectoryRootId}}};
    while (!stack.empty()) {
        // Taken by value: a reference into the stack would dangle after the pop_back on the next
        // line.
        auto [d, path] = stack.back();
        stack.pop_back();
        if (directoryHasPostings(*d)) snap.directories[path] = s.postings(d->lastPosting);
        if (!d->children) continue;
        // The last slot of the page is left out. With the sum on the left side, a pageSize of 0
        // simply runs no iteration.
        for (uint64_t i = 0; i + 1 < d->children->pageSize; ++i) {
            CIUpdateDirectory_t *c = &d->children->nodes[i];
            // Slots whose id is below the root's are not directories to visit.
            if (c->fileid < kDirectoryRootId) continue;
            // Each child gets its own copy of the path, so siblings do not see each other's ids.
            std::vector<uint64_t> p = path;
            p.push_back(c->fileid);
            stack.push_back({c, p});
        }
    }
    snap.counters.assign(s->counters, s->counters + kTermUpdateSetCounters);
    snap.documents = s->documentCount;
    return snap;
}

// Equal snapshots straight after the restore are only half of the test. The second half feeds both
// sets the same further documents, which would expose state that inversion needs but the restore
// had not rebuilt.
TEST(UpdateSetStream, RoundTripOverGeneratedDocuments) {
    ScratchDir dir;
    pt::Tokenizer t;
    pt::Set s(kFlags, 1000, 1);
    Generator g;
    for (int i = 0; i < 400; ++i) g.step({s.s}, t.t);
    const Bytes bytes = store(s.s, dir);
    // The deleted-document vector changes nothing in the stream.
    bit_vector deleted{};
    bit_vector_set(&deleted, 3);
    EXPECT_EQ(store(s.s, dir, 95, &deleted), bytes);
    bit_vector_free(&deleted);

    // Added documents stay below g.next, which is 401 after 400 steps. The update steps used ids
    // above 5000, and those do not make the restore fail against this limit.
    Restored r = restore(dir, bytes, g.next);
    ASSERT_NE(r.set, nullptr);
    pt::Set back(r.set);
    // Counters a version-10 stream does not carry (slots 5 and 8) are never counted into.
    EXPECT_EQ(differences(snapshot(back), snapshot(s)), "");
    EXPECT_EQ(TermUpdateSetTermCount(back.s), TermUpdateSetTermCount(s.s));
    EXPECT_EQ(TermUpdateSetNonUpdateDocIDBase(back.s), 1000u);
    // Without these two checks, the comparison above could pass on sets that hold no runs or
    // directories at all.
    EXPECT_FALSE(snapshot(s).runs.empty());
    EXPECT_FALSE(snapshot(s).directories.empty());
    // Stored again, the restored set gives a stream of the same size.
    EXPECT_EQ(store(back.s, dir).size(), bytes.size());
    // Both go on taking documents alike.
    for (int i = 0; i < 150; ++i) g.step({s.s, back.s}, t.t);
    EXPECT_EQ(differences(snapshot(back), snapshot(s)), "");
}

// Every proper prefix, from zero bytes to all but the last, has to be refused with an error.
// Damaged streams may be refused or accepted; an accepted one must yield a set that can be stored
// and extended.
TEST(UpdateSetStream, CutAndDamagedStreamsGiveNoSet) {
    kitest::QuietLog quiet;
    ScratchDir dir;
    pt::Tokenizer t;
    pt::Set s;
    Generator g;
    for (int i = 0; i < 12; ++i) g.step({s.s}, t.t);
    const Bytes bytes = store(s.s, dir);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Restored r = restore(dir, Bytes(bytes.begin(), bytes.begin() + long(cut)));
        EXPECT_EQ(r.set, nullptr) << cut;
        EXPECT_NE(r.error, 0) << cut;
        TermUpdateSetRelease(r.set);
    }
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        Bytes damaged = bytes;
        const int flips = 1 + int(rng() % 4);
        // The same position can be hit twice, and the new byte can equal the old one, so a round
        // may even leave the stream unchanged. That is why no particular outcome is expected of
        // the restore.
        for (int k = 0; k < flips; ++k) damaged[rng() % damaged.size()] = uint8_t(rng());
        Restored r = restore(dir, damaged);
        if (r.set) {
            // Whatever was accepted holds together: it stores and takes documents.
            pt::Set back(r.set);
            (void)store(back.s, dir);
            // step() still expects each add to return 0, so a restored set that cannot take a
            // document fails the test here.
            g.step({back.s}, t.t);
        }
    }
}

}  // namespace

// ---- Tokens taken ahead of the inversion ----

// Keys of the text field asking for its whole-string term (the other bits do not change it; the
// dictionary orders them differently against the text's own key).
constexpr uint32_t kKeysWholeStringOfTheText[] = {1u << 28, 3u << 28, 5u << 28, 9u << 28};

// Adds doc (text in field 0, a property beside it) to plain by tokenizing and to ahead by
// replaying tokens taken first from announced (the text itself unless another string is given).
void add_both(pt::Set &plain, pt::Set &ahead, CITokenizer *t, uint32_t doc, const Obj &text,
              TSDictionaryRef metadata, const Obj *announced = nullptr) {
    // One value object serves both adds, so the only difference between the sets is where the
    // tokens of field 0 come from.
    Obj value = pt::fields({{0, text}, {5, pt::str("name of the item")}});
    EXPECT_EQ(
        TermUpdateSetAddDocumentInfo(plain.s, t, doc, 0, value.get(), metadata, nullptr, 0, 2), 0);
    TermUpdateSetPretokenized *tokens =
        TermUpdateSetPretokenize(t, (announced ? *announced : text).as<TSStringRef>(), metadata);
    // On failure this returns from add_both only, not from the calling test, which goes on with a
    // document missing from ahead.
    ASSERT_NE(tokens, nullptr);
    TermUpdateSetUsePretokenized(tokens);
    EXPECT_EQ(
        TermUpdateSetAddDocumentInfo(ahead.s, t, doc, 0, value.get(), metadata, nullptr, 0, 2), 0);
    // The tokens are withdrawn before they are freed; otherwise a later add would still be pointed
    // at them. They have to stay alive for the whole add above.
    TermUpdateSetUsePretokenized(nullptr);
    TermUpdateSetPretokenizedFree(tokens);
}

TEST(UpdateSetStream, TokensTakenAheadInvertAsTheTokenizerDoes) {
    ScratchDir dir;
    pt::Tokenizer t;
    pt::Set plain(kFlags, 0, 1), ahead(kFlags, 0, 1);
    Generator g;
    // Compounds, derived forms, ligatures, marks, CJK, numbers, words too long for the token
    // cache and for a token, repeated words, more distinct words than the inversion keeps room
    // for between texts (then shorter texts again); with and without a language in the metadata.
    std::string many;
    // Each i gives a different word: its base 26 digits are appended low digit first, so 27
    // becomes "nbb" and 0 just "n". Every seventh word is followed by the number 1.5.
    for (uint32_t i = 0; i < 17000; ++i) {
        std::string w = i % 3 ? "m" : "n";
        for (uint32_t v = i; v; v /= 26) w += char('a' + v % 26);
        many += w + (i % 7 ? " " : " 1.5 ");
    }
    const std::string samples[] = {
        g.text(300),
        "Donaudampfschifffahrtsgesellschaftskapitän Haustürschlüssel café cafe\u0301 ﬁne",
        many,
        "東京都 渋谷区 ﾃｽﾄ ＡＢＣ １２３ x² ½",
        std::string(60, 'a') + " " + std::string(300, 'b') + " don't O'Neil's e-mail 3.14",
        "river river river stone river",
    };
    Obj language = pt::list_dict({{"Language", pt::str("de")}});
    uint32_t doc = 1;
    // Each sample comes back in every round under a new id, so later rounds meet terms that are
    // already in the set. Odd ids go without metadata and even ones with the language; the second
    // sample, documents 2, 8 and 14, always has it.
    for (int round = 0; round < 3; ++round)
        for (const std::string &s : samples) {
            add_both(plain, ahead, t.t, doc, pt::str(s),
                     doc % 2 ? nullptr : language.as<TSDictionaryRef>());
            ++doc;
        }
    // Tokens of another string are not taken for this one.
    const Obj other = pt::str("zebra quagga");
    add_both(plain, ahead, t.t, doc++, pt::str(g.text(40)), nullptr, &other);
    EXPECT_EQ(differences(snapshot(plain), snapshot(ahead)), "");
    EXPECT_EQ(store(plain.s, dir), store(ahead.s, dir));
    // Neither set may know the announced words: they stand in no document, so finding one would
    // mean that tokens were taken without checking their string.
    EXPECT_EQ(plain.find("zebra"), nullptr);
    EXPECT_EQ(ahead.find("zebra"), nullptr);
}

// Generated documents given to two sets alike, the second taking most texts prepared ahead:
// documents that come back under a new id, words met in many documents, the text field's
// whole-string term beside its text, changed documents, texts tokenized in the set between
// prepared ones, and both sets restored from their streams halfway; with and without deltas and
// prefix terms.
TEST(UpdateSetStream, PreparedTextsInvertAsTheTokenizerDoesOverAMixedRun) {
    ScratchDir dir;
    pt::Tokenizer t;
    for (const uint32_t flags : {kFlags, uint32_t(kTermUpdateSetDocDeltas), 0u}) {
        SCOPED_TRACE(flags);
        // Held by pointer so that both sets can be replaced by their restored copies halfway
        // through the run.
        auto plain = std::make_unique<pt::Set>(flags, 0, 1);
        auto ahead = std::make_unique<pt::Set>(flags, 0, 1);
        Generator g;
        for (int i = 0; i < 400; ++i) {
            if (i == 200) {
                // Both streams are stored and restored before either old set is let go. The flags
                // of this round are passed in, as the default would switch on deltas and prefix
                // terms for rounds that run without them.
                Restored a = restore(dir, store(plain->s, dir), 0, 0, 1, flags);
                Restored b = restore(dir, store(ahead->s, dir), 0, 0, 1, flags);
                ASSERT_NE(a.set, nullptr);
                ASSERT_NE(b.set, nullptr);
                plain = std::make_unique<pt::Set>(a.set);
                ahead = std::make_unique<pt::Set>(b.set);
            }
            const uint32_t doc = g.next++;
            const uint32_t choice = g.rng() % 10;
            if (choice >= 8) {
                // step() takes an id itself, so the one drawn above is handed back first;
                // otherwise each of these operations would leave a gap in the ids.
                g.next--;
                g.step({plain->s, ahead->s}, t.t);
                continue;
            }
            // The text can have zero words. Pretokenizing it then gives null, and ahead takes that
            // document as if nothing had been announced.
            const Obj text = pt::str(g.text(int(g.rng() % 40)));
            const Obj value =
                choice == 1 ? pt::fields({{kKeysWholeStringOfTheText[i % 4],
                                           pt::str(kWords[g.rng() % 6])},
                                          {0, text},
                                          {5, pt::str(g.text(2))}})
                            : pt::fields({{0, text}, {5, pt::str(g.text(2))}});
            const uint32_t old = (choice == 6 || choice == 7) && doc > 3 ? doc - 2 : 0;
            const std::vector<uint64_t> parents = g.parents();
            EXPECT_EQ(TermUpdateSetAddDocumentInfo(plain->s, t.t, doc, old, value.get(), nullptr,
                                                   parents.data(), int(parents.size()), 2),
                      0);
            // One document in five is left unprepared, so texts tokenized within the set alternate
            // with replayed ones. The null then goes through the use and free calls like any other
            // value.
            TermUpdateSetPretokenized *prepared =
                i % 5 == 4 ? nullptr : TermUpdateSetPretokenize(t.t, text.as<TSStringRef>(), nullptr);
            TermUpdateSetUsePretokenized(prepared);
            EXPECT_EQ(TermUpdateSetAddDocumentInfo(ahead->s, t.t, doc, old, value.get(), nullptr,
                                                   parents.data(), int(parents.size()), 2),
                      0);
            TermUpdateSetUsePretokenized(nullptr);
            TermUpdateSetPretokenizedFree(prepared);
        }
        EXPECT_EQ(differences(snapshot(*plain), snapshot(*ahead)), "");
        EXPECT_EQ(store(plain->s, dir), store(ahead->s, dir));
    }
}

// Property strings inverted through a tokenizer that keeps the tokens of short strings (names
// given twice, content types met in every document), or taking tokens announced from another
// thread's tokenizer, make the terms of a tokenizer that takes every string afresh: the table of
// samples as names, whole-string and prefix fields, value lists and changed documents; with and
// without full properties. Announced tokens of other strings, or of a tokenizer of the other
// mode, are not taken.
TEST(UpdateSetStream, KeptAndAnnouncedPropertyTokensInvertAsTheTokenizerDoes) {
    ScratchDir dir;
    const std::vector<std::string> &samples = pt::tokenizer_samples();
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full);
        // Three ways to the same terms: fresh takes every string anew and is the reference, kept
        // remembers short strings from one document to the next, and applier works with announced
        // tokens.
        pt::FreshTokenizer fresh;
        pt::Tokenizer kept, applier;
        pt::Set plain(kFlags, 0, 1), memo(kFlags, 0, 1), ahead(kFlags, 0, 1);
        for (pt::Set *set : {&plain, &memo, &ahead})
            if (full) TermUpdateSetIndexFullProperties(set->s);
        const Obj tree = pt::array({pt::str("base.plain-text"), pt::str("base.text"),
                                    pt::str("base.data"), pt::str("base.item")});
        uint32_t doc = 1;
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < samples.size(); ++i, ++doc) {
                const Obj name = pt::str(samples[i]);
                // Pairs each sample with another by a fixed stride: sample 0 goes with index 3,
                // sample 1 with index 10, both modulo the number of samples.
                const Obj other = pt::str(samples[(i * 7 + 3) % samples.size()]);
                const Obj type = pt::str(i % 2 ? "base.plain-text" : "dyn.ah62d4rv4ge80");
                const Obj value = pt::fields({{16, name},
                                              {19, name},
                                              {10, type},
                                              {7, tree},
                                              {3, other},
                                              {12, pt::list_dict({{"a", name}, {"b", other}})},
                                              {(1u << 30) | 21, other}});
                // Announced by a new tokenizer (which keeps no string yet): the document's strings
                // and a string it lacks, each third document from a tokenizer of the other mode.
                CITokenizer *announcer = CITokenizerCreate(i % 3 == 2);
                // The first call starts from null and each later call is given the previous
                // result, so all the strings end up in one collection.
                TermUpdateSetPretokenized *tokens = nullptr;
                for (const Obj *s : {&name, &type, &other})
                    tokens =
                        TermUpdateSetPretokenizeProperty(tokens, announcer, s->as<TSStringRef>());
                tokens = TermUpdateSetPretokenizeProperty(
                    tokens, announcer, pt::str("zebra quagga").as<TSStringRef>());
                // The announcer goes away before its tokens are used, so the tokens must not
                // depend on the tokenizer that made them.
                CITokenizerDispose(announcer);
                ASSERT_NE(tokens, nullptr);
                const auto add = [&](pt::Set &set, CITokenizer *t) {
                    EXPECT_EQ(TermUpdateSetAddDocumentInfo(set.s, t, doc, 0, value.get(), nullptr,
                                                           nullptr, 0, 2),
                              0);
                };
                add(plain, fresh.t);
                add(memo, kept.t);
                TermUpdateSetUsePretokenized(tokens);
                add(ahead, applier.t);
                TermUpdateSetUsePretokenized(nullptr);
                // Every fifth document is followed by an update that uses the same announced
                // tokens again, so one use must not consume them. They are freed only after both
                // operations.
                if (i % 5 == 0) {
                    const Obj added = pt::fields({{16, other}, {19, other}});
                    const Obj removed = pt::fields({{16, name}, {3, name}});
                    const auto update = [&](pt::Set &set, CITokenizer *t) {
                        (void)TermUpdateSetUpdateDocumentInfo(
                            set.s, t, 5000 + doc, added.as<TSDictionaryRef>(),
                            removed.as<TSDictionaryRef>(), 2, nullptr, 0, nullptr, 0);
                    };
                    update(plain, fresh.t);
                    update(memo, kept.t);
                    TermUpdateSetUsePretokenized(tokens);
                    update(ahead, applier.t);
                    TermUpdateSetUsePretokenized(nullptr);
                }
                TermUpdateSetPretokenizedFree(tokens);
            }
        EXPECT_EQ(differences(snapshot(plain), snapshot(memo)), "");
        EXPECT_EQ(differences(snapshot(plain), snapshot(ahead)), "");
        const Bytes want = store(plain.s, dir);
        EXPECT_EQ(store(memo.s, dir), want);
        EXPECT_EQ(store(ahead.s, dir), want);
        EXPECT_EQ(plain.find("zebra"), nullptr);
        EXPECT_EQ(ahead.find("zebra"), nullptr);
    }
}

// Replayed tokens must stop at the same word as the tokenizer does, or the two sets would hold
// different numbers of terms. The 500 extra words take the text past kMaxNewTermsPerText, and each
// is distinct, as its letters are the base 26 digits of i.
TEST(UpdateSetStream, TokensTakenAheadStopWhereTheTokenizerStops) {
    ScratchDir dir;
    pt::Tokenizer t;
    pt::Set plain(kFlags, 0, 1), ahead(kFlags, 0, 1);
    // More distinct new words than one text may bring: the rest of the text is not inverted.
    std::string text;
    for (uint32_t i = 0; i < kMaxNewTermsPerText + 500; ++i) {
        std::string w = "w";
        for (uint32_t v = i; v; v /= 26) w += char('a' + v % 26);
        text += w + ' ';
    }
    add_both(plain, ahead, t.t, 1, pt::str(text), nullptr);
    EXPECT_EQ(TermUpdateSetTermCount(plain.s), TermUpdateSetTermCount(ahead.s));
    EXPECT_EQ(store(plain.s, dir), store(ahead.s, dir));
}

// Null means that there is nothing to replay: for an empty string, for no string, and for an
// object that is not a string. The number is cast to a string reference on purpose, so the call
// has to look at the object's real type.
TEST(UpdateSetStream, NoTokensAheadForTextsOutsideTheBounds) {
    pt::Tokenizer t;
    EXPECT_EQ(TermUpdateSetPretokenize(t.t, pt::str("").as<TSStringRef>(), nullptr), nullptr);
    EXPECT_EQ(TermUpdateSetPretokenize(t.t, nullptr, nullptr), nullptr);
    EXPECT_EQ(TermUpdateSetPretokenize(t.t, static_cast<TSStringRef>(pt::num(3).get()), nullptr),
              nullptr);
}
