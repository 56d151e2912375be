// Checked reading of built containers, and refusal of corrupt ones without reading outside them.
#include "common/plist/PlistReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestLog.h"
#include "host/plistbytes/PlistBuilder.h"
#include "host/plistbytes/PlistFormat.h"

using plistbytes::PlistBuilder;
using namespace plistreader;

namespace {

// Builds binary containers with PlistBuilder, reads them back through the plistreader functions,
// and then feeds those functions damaged blocks. Most tests start from sample_container() or a
// small hand-driven builder, copy the bytes into a vector and reach the data through
// root_object(), which yields an invalid object when the header breaks a rule. walk() is the
// common probe: it follows every reference from an object and touches each byte the reader hands
// out, so a bad pointer or length becomes a real memory access. The sink below collects those
// bytes. The fuzz test at the end combines all of these on blocks of exact size.
volatile int g_sink = 0;  // keeps the test's reads from being optimised away

class PlistReaderTest : public ::testing::Test {
protected:
    kitest::QuietLog quiet_;
};

// The copy is independent of the builder, so tests can resize and corrupt it freely.
std::vector<uint8_t> bytes_of(PlistBuilder &b) {
    const uint8_t *p = b.bytes();
    return std::vector<uint8_t>(p, p + b.length());
}

// Borrows the vector's storage: the result is good only while the vector lives and is not resized.
QVPlistContainerBuffer view(const std::vector<uint8_t> &v) { return {v.data(), v.size()}; }

// Walks every object reachable from the root, reading every byte it may read; returns the
// number of objects visited, or -1 once an object is refused.
long walk(const QVPlistObject &o, int depth = 0) {
    // Covers both a refused root and a refused child, since the recursion below passes elements on
    // unchecked.
    if (!o.valid) return -1;
    // A damaged reference can lead back to an enclosing collection. The cap ends such a cycle, and
    // the object at the cap counts as one visited object, not as a refusal.
    if (depth > 64) return 1;
    Collection c;
    const uint8_t *bytes;
    uint32_t length;
    long n = 1;
    if (plistfmt::is_collection(o.reference.type)) {
        // A collection has to be accepted here before its count is used as the loop bound.
        if (!read_collection(o, &c)) return -1;
        for (uint32_t i = 0; i < c.count; ++i) {
            QVPlistObject e;
            if (o.reference.type == plistfmt::kTagDictionary) {
                const char *k;
                uint32_t kl;
                e = dictionary_element(o.buffer, c, i, &k, &kl);
                // The key pointer and length are used only when the element is valid; an invalid
                // one goes to walk() below, which turns it into -1.
                if (e.valid) {
                    char sink = 0;
                    for (uint32_t j = 0; j < kl; ++j) sink = static_cast<char>(sink ^ k[j]);
                    g_sink = g_sink + sink;
                    QVPlistObject found;
                    // Looks up a key the container itself supplied, so the search runs over
                    // possibly damaged tables. The result is ignored because damage may make the
                    // key unreachable; only the reads matter.
                    dictionary_lookup(o, k, kl, &found);
                }
            } else {
                e = array_element(o.buffer, c, i);
            }
            long m = walk(e, depth + 1);
            // One refused descendant refuses the whole walk, so a count is returned only when
            // everything visited was accepted.
            if (m < 0) return -1;
            n += m;
        }
    } else if (object_bytes(o, &bytes, &length)) {
        uint8_t sink = 0;
        for (uint32_t j = 0; j < length; ++j) sink = static_cast<uint8_t>(sink ^ bytes[j]);
        g_sink = g_sink + sink;
    } else {
        (void)real_value(o);
    }
    return n;
}

// Mixes nested dictionaries, an array and many scalar kinds, so that mutations of it reach many
// reader paths. The object count expected by BuiltContainerPassesEveryRule depends on this content
// and must change with it.
std::vector<uint8_t> sample_container() {
    PlistBuilder b(64);
    b.begin_plist();
    b.begin_dictionary();
    b.add_key("Attributes", 10);
    b.begin_dictionary();
    const char *names[] = {"kQVItemDisplayName", "kQVItemAuthors", "kQVItemTitle", "kQVItemKind",
                           "kQVItemContentType"};
    // Five dictionaries with the same two inner keys make the same key strings recur across the
    // container.
    for (const char *name : names) {
        b.add_key(name, strlen(name));
        b.begin_dictionary();
        b.add_key("uniqued", 7);
        b.add_boolean(true);
        b.add_key("nosearch", 8);
        b.add_boolean(false);
        b.end_dictionary();
    }
    b.end_dictionary();
    b.add_key("list", 4);
    b.begin_array();
    b.add_integer(-5);
    // 2^40 does not fit in the 32-bit word of a reference, unlike the -5 before it.
    b.add_integer(int64_t{1} << 40);
    b.add_real(2.5);
    // 0.1 has no exact single-precision form, while 2.5 has one, so the two reals differ in the
    // width they need.
    b.add_real(0.1);
    b.add_date(700000000.25);
    b.add_string("text", 4);
    b.add_interned("kQVItemTitle", 12);
    // The data starts with a zero byte, so its length must come from the argument and not from a
    // terminator.
    b.add_data("\0\1\2", 3);
    b.add_null();
    b.end_array();
    b.end_dictionary();
    b.end_plist();
    return bytes_of(b);
}

}  // namespace

TEST_F(PlistReaderTest, BuiltContainerPassesEveryRule) {
    std::vector<uint8_t> v = sample_container();
    QVPlistObject root = root_object(view(v));
    ASSERT_TRUE(root.valid);
    EXPECT_EQ(root.reference.type, plistfmt::kTagDictionary);
    // Root 1, "Attributes" 1, five descriptions of one dictionary and two Booleans each (15),
    // "list" 1 and its nine elements: 27 objects. Keys are not counted.
    EXPECT_EQ(walk(root), 1 + 1 + 5 * 3 + 1 + 9);
    EXPECT_EQ(v.back(), 0);
}

// Hand-computed bytes of {"a": true}: header, the dictionary record at 29 (slot table, one
// element), the root table, then the key area ending in NUL.
TEST_F(PlistReaderTest, OneEntryDictionaryByteForByte) {
    PlistBuilder b(64);
    ASSERT_TRUE(b.begin_plist());
    ASSERT_TRUE(b.begin_dictionary());
    ASSERT_TRUE(b.add_key("a", 1));
    ASSERT_TRUE(b.add_boolean(true));
    ASSERT_TRUE(b.end_dictionary());
    ASSERT_TRUE(b.end_plist());
    // clang-format off
    const std::vector<uint8_t> want = {
        0xDE, 0xBA, 0, 0, 0, 0,                            // byte-order word, unused
        0x3F, 0, 0, 0, 0x3B, 0, 0, 0,                      // totalSize 63, uniqueKeysOffset 59
        0x1D, 0, 0, 0, 0xF1,                               // root: the dictionary at 29
        0x19, 0, 0, 0, 0x01, 0, 0x19, 0, 0, 0,             // top level: 25 bytes, 1, base 25
        0x15, 0, 0, 0, 0x01, 0, 0x0C, 0, 0, 0, 0x01, 0,    // totalSize 21, 1, base 12, 1 slot
        0x00, 0x00, 0x01, 0x00,                            // slot table
        0, 0, 0, 0, 0x01, 0, 0, 0, 0xE1,                   // key 0 -> Boolean true
        0x1D, 0, 0, 0, 0xF1,                               // root table
        0x01, 0x00, 'a', 0x00,                             // key area
    };
    // clang-format on
    const std::vector<uint8_t> got = bytes_of(b);
    // The offsets add up as 29 header bytes, then 12 + 4 + 9 = 25 for the dictionary record and 5
    // for the root table, which reaches 59. The key area's 4 bytes end the block at 63.
    EXPECT_EQ(got, want);

    // Reads the handwritten bytes, not the builder's, so an error shared by builder and reader
    // cannot hide.
    QVPlistObject root = root_object(view(want));
    ASSERT_TRUE(root.valid);
    QVPlistObject value;
    ASSERT_TRUE(dictionary_lookup(root, "a", 1, &value));
    EXPECT_EQ(value.reference.type, plistfmt::kTagBoolean);
    EXPECT_EQ(value.reference.embeddedReference, 1u);
}

TEST_F(PlistReaderTest, DictionaryLookupComparesLengthAndBytes) {
    std::vector<uint8_t> v = sample_container();
    QVPlistObject root = root_object(view(v));
    QVPlistObject attrs, desc, flag;
    ASSERT_TRUE(dictionary_lookup(root, "Attributes", 10, &attrs));
    ASSERT_TRUE(dictionary_lookup(attrs, "kQVItemKind", 11, &desc));
    ASSERT_TRUE(dictionary_lookup(desc, "uniqued", 7, &flag));
    EXPECT_EQ(flag.reference.type, plistfmt::kTagBoolean);
    EXPECT_EQ(flag.reference.embeddedReference, 1u);
    // Same leading bytes, other lengths.
    EXPECT_FALSE(dictionary_lookup(desc, "uniq", 4, &flag));
    EXPECT_FALSE(dictionary_lookup(desc, "uniqued2", 8, &flag));
    EXPECT_FALSE(dictionary_lookup(attrs, "kQVItemKin", 10, &flag));
}

TEST_F(PlistReaderTest, SingleSlotDictionaryIsSearchedLinearly) {
    PlistBuilder b(0);
    b.begin_plist();
    b.begin_dictionary();
    b.add_key("only", 4);
    b.add_integer(7);
    b.end_dictionary();
    b.end_plist();
    std::vector<uint8_t> v = bytes_of(b);
    QVPlistObject root = root_object(view(v));
    Collection d;
    ASSERT_TRUE(read_collection(root, &d));
    // One entry gives a table of one slot, the smallest case the lookup below has to handle.
    EXPECT_EQ(d.slotCount, 1u);
    QVPlistObject value;
    ASSERT_TRUE(dictionary_lookup(root, "only", 4, &value));
    // The small integer sits in the reference itself, so no separate record is read.
    EXPECT_EQ(value.reference.embeddedReference, 7u);
}

TEST_F(PlistReaderTest, LargeArrayKeepsEveryElement) {
    PlistBuilder b(0);
    b.begin_plist();
    b.begin_array();
    // More than 65535, so a 16-bit count would wrap to 4464. The builder has to switch to the
    // large array tag, which is checked below.
    const uint32_t n = 70000;
    for (uint32_t i = 0; i < n; ++i) b.add_integer(i);
    b.end_array();
    b.end_plist();
    std::vector<uint8_t> v = bytes_of(b);
    QVPlistObject root = root_object(view(v));
    Collection a;
    ASSERT_TRUE(read_collection(root, &a));
    EXPECT_EQ(root.reference.type, plistfmt::kTagLargeArray);
    ASSERT_EQ(a.count, n);
    // The last element is the one a shortened count or offset would lose first.
    EXPECT_EQ(array_element(view(v), a, n - 1).reference.embeddedReference, n - 1);
}

// A refused call must leave the builder usable: the same object goes on through all the refusals
// here and still produces two readable plists.
TEST_F(PlistReaderTest, BuilderRefusesMisuse) {
    PlistBuilder b(0);
    EXPECT_FALSE(b.add_null());  // outside a plist
    EXPECT_FALSE(b.end_array());
    ASSERT_TRUE(b.begin_plist());
    EXPECT_FALSE(b.begin_plist());
    EXPECT_TRUE(b.add_integer(1));
    EXPECT_FALSE(b.add_integer(2));  // one root per plist
    EXPECT_TRUE(b.end_plist());
    ASSERT_TRUE(b.begin_plist());
    ASSERT_TRUE(b.begin_dictionary());
    EXPECT_FALSE(b.add_null());   // a value needs its key first
    EXPECT_FALSE(b.end_plist());  // the dictionary is open
    EXPECT_FALSE(b.add_raw_key_with_string(0x40000001, "kQVItemTitle", 12));
    EXPECT_TRUE(b.end_dictionary());
    EXPECT_TRUE(b.end_plist());
    // The begin_plist() refused while the first plist was open has not been counted.
    EXPECT_EQ(b.plist_count(), 2u);
    std::vector<uint8_t> v = bytes_of(b);
    EXPECT_EQ(plist_count(view(v)), 2u);
    EXPECT_TRUE(plist_root(view(v), 1).valid);
    // Indexes start at 0, so 2 is the first one past the end.
    EXPECT_FALSE(plist_root(view(v), 2).valid);
}

TEST_F(PlistReaderTest, HeaderRulesRefuseBrokenBlocks) {
    const std::vector<uint8_t> good = sample_container();
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*mutate)(std::vector<uint8_t> &);
    };
    // Each case breaks one header rule and, where needed, repairs the fields an earlier check
    // would trip over.
    const Case cases[] = {
        {"byte-order word", [](std::vector<uint8_t> &v) { v[0] ^= 1; }},
        {"total size", [](std::vector<uint8_t> &v) { plistfmt::put32(&v[6], v.size() + 1); }},
        {"truncated", [](std::vector<uint8_t> &v) { v.resize(v.size() - 1); }},
        {"header only",
         [](std::vector<uint8_t> &v) {
             // 29 bytes is where the header ends and the first record would start. The total size
             // is set to match, so the length check cannot be the reason for the refusal.
             v.resize(29);
             plistfmt::put32(&v[6], 29);
         }},
        {"top-level sizes differ", [](std::vector<uint8_t> &v) { v[19] ^= 1; }},
        {"top-level area past the block",
         [](std::vector<uint8_t> &v) {
             // Offsets 19 and 25 hold two sizes that must agree. Both get the same excessive
             // value, so that the range is tested and not their equality.
             plistfmt::put32(&v[19], v.size());
             plistfmt::put32(&v[25], v.size());
         }},
        {"key area past the end",
         [](std::vector<uint8_t> &v) { plistfmt::put32(&v[10], v.size()); }},
        {"last byte not 0", [](std::vector<uint8_t> &v) { v.back() = 'x'; }},
    };
    for (const Case &c : cases) {
        // Starting from a fresh copy keeps the damage of one case out of the next.
        std::vector<uint8_t> v = good;
        c.mutate(v);
        EXPECT_FALSE(root_object(view(v)).valid) << c.what;
    }
}

// Random blocks and single-byte, word and truncation mutations of a valid container: every
// access stays inside the block (the sanitizer build checks each read) and a refused object is
// never handed out as valid.
TEST_F(PlistReaderTest, FuzzedContainersNeverReadOutside) {
    const std::vector<uint8_t> good = sample_container();
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    int refused = 0, accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        std::vector<uint8_t> v;
        // One round in ten uses pure noise; the others start from the valid container and so get
        // deeper into the reader.
        if (round % 10 == 0) {
            v.resize(rng() % 200);
            for (auto &byte : v) byte = static_cast<uint8_t>(rng());
            // Noise would nearly always fail at the first header field, so about half of the
            // blocks get the right byte-order word and, separately, half the right total size.
            if (v.size() >= 2 && rng() % 2) plistfmt::put16(v.data(), plistfmt::kByteOrderWord);
            if (v.size() >= 10 && rng() % 2) plistfmt::put32(&v[6], v.size());
        } else {
            v = good;
            const int edits = 1 + rng() % 4;
            // A truncation can empty the block, and the modulo below would then divide by zero.
            for (int e = 0; e < edits && !v.empty(); ++e) {
                const size_t at = rng() % v.size();
                switch (rng() % 4) {
                    case 0:
                        v[at] = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                    case 2:
                        if (at + 4 <= v.size()) plistfmt::put32(&v[at], rng());
                        break;
                    case 3:
                        v.resize(at);
                        // With the stored size corrected, the shortened block gets past the length
                        // check and its offsets now point beyond the end.
                        if (v.size() >= 10) plistfmt::put32(&v[6], v.size());
                        break;
                }
            }
        }
        // A copy of exactly the block's size, so that the sanitizer sees any read past it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[v.size() ? v.size() : 1]);
        if (!v.empty()) std::memcpy(exact.get(), v.data(), v.size());
        // An empty block is passed as a null pointer with length 0, which the reader must accept
        // as input and refuse as a container.
        QVPlistContainerBuffer buf{v.empty() ? nullptr : exact.get(), v.size()};
        (walk(root_object(buf)) < 0 ? refused : accepted) += 1;
        const size_t n = plist_count(buf);
        // Roots are also reached by index, whatever root_object() decided. At most four are
        // walked, which bounds the work when a damaged block yields a large count.
        for (size_t i = 0; i < n && i < 4; ++i) walk(plist_root(buf, i));
    }
    // Both outcomes occur: mutations inside values keep a sound container.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted, 1000);
}
