// Build-time generator of the Unicode tables (decomposition, precomposition, combining marks and
// case partners) from the installed ICU data, limited to the characters of Unicode 3.2 so that
// the tables keep their fixed shape. Writes one C++ source and prints the table counts.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Derives every table in one run from ICU properties and normalizers, and exits with status 1 at
// the first character that breaks an assumption of the packed formats. The bitmaps come first,
// because the decomposition table uses the decomposable one both to pick its characters and to set
// the recursive flag. Precomposition pairs and case partners are gathered in ordered maps, which
// leaves their tables sorted by mark and by character. The output is opened only after all tables
// are built, except that the bitmaps are packed while they are written.
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 2;

bool assigned(UChar32 c) {
    // Surrogates carry an age in the Unicode data, so the version test alone would let them
    // through.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    UVersionInfo v;
    u_charAge(c, v);
    // ICU reports version 0 for an unassigned code point; without this test it would count as
    // older than 3.2.
    if (v[0] == 0) return false;
    return v[0] < kVersionMajor || (v[0] == kVersionMajor && v[1] <= kVersionMinor);
}

bool hangul(UChar32 c) { return c >= 0xAC00 && c <= 0xD7A3; }
// Both ranges hold single replacements too large for the 12-bit field of a table entry: U+2000
// maps to U+2002 and U+F900 to U+8C48, and either would stop main at its length 1 check.
bool excluded_range(UChar32 c) {
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool canonical(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_CANONICAL;
}

[[noreturn]] void fail(const char *what, UChar32 c) {
    fprintf(stderr, "UnicodeTableGen: %s at U+%04X\n", what, static_cast<unsigned>(c));
    exit(1);
}

using Bits = std::array<bool, 0x10000>;

// Two-level bitmap: 256 page bytes (0 none, 255 all, k block k - 1), then 32-byte blocks.
std::vector<uint8_t> two_level(const Bits &bits) {
    // A lookup of U+0345 reads page byte 3; if that is a block number k, it tests bit 5 (0x45 & 7)
    // of byte 8 (0x45 >> 3) in the block starting at 256 + (k - 1) * 32.
    std::vector<uint8_t> pages(256), blocks;
    std::vector<std::array<uint8_t, 32>> unique;
    for (int h = 0; h < 256; ++h) {
        std::array<uint8_t, 32> block{};
        int set = 0;
        for (int lo = 0; lo < 256; ++lo) {
            if (bits[h * 256 + lo]) {
                block[lo >> 3] |= static_cast<uint8_t>(1u << (lo & 7));
                ++set;
            }
        }
        if (set == 0 || set == 256) {
            pages[h] = set ? 255 : 0;
            continue;
        }
        // Pages with the same pattern share one block, so several page bytes may hold the same k.
        auto it = std::find(unique.begin(), unique.end(), block);
        if (it == unique.end()) {
            unique.push_back(block);
            it = unique.end() - 1;
        }
        size_t k = static_cast<size_t>(it - unique.begin()) + 1;
        // 255 already means a full page, which leaves 1 to 254 for block numbers.
        if (k >= 255) fail("too many bitmap blocks", h * 256);
        pages[h] = static_cast<uint8_t>(k);
    }
    for (const auto &b : unique) blocks.insert(blocks.end(), b.begin(), b.end());
    pages.insert(pages.end(), blocks.begin(), blocks.end());
    return pages;
}

void write_bytes(FILE *f, const char *name, const std::vector<uint8_t> &v) {
    fprintf(f, "extern const uint8_t %s[%zu] = {", name, v.size());
    for (size_t i = 0; i < v.size(); ++i)
        fprintf(f, "%s%u,", i % 24 == 0 ? "\n    " : "", static_cast<unsigned>(v[i]));
    fprintf(f, "\n};\n");
}

template <typename T>
void write_pairs(FILE *f, const char *type, const char *name, const std::vector<T> &v,
                 const char *fmt) {
    fprintf(f, "extern const %s %s[%zu] = {", type, name, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        fprintf(f, "%s", i % 6 == 0 ? "\n    " : " ");
        // fmt must consume exactly two unsigned arguments, whatever the width of the pair's
        // members.
        fprintf(f, fmt, static_cast<unsigned>(v[i].first), static_cast<unsigned>(v[i].second));
    }
    fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char **argv) {
    // A wrong command line returns 2, while failures in the data or the output exit with 1.
    if (argc != 2) {
        fprintf(stderr, "usage: UnicodeTableGen OUTPUT.cpp\n");
        return 2;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    // ICU calls do nothing once status holds an error, so this single check covers both instances.
    if (U_FAILURE(status)) fail("no normalizer data", 0);

    // Characters with a canonical decomposition; Hangul syllables included (arithmetic), the
    // general-punctuation-to-CJK-radicals block and the CJK compatibility ideographs left out.
    static Bits decomposable{}, combining{};
    for (UChar32 c = 0xC0; c <= 0xFFFF; ++c)
        decomposable[c] = assigned(c) && !excluded_range(c) && canonical(c);
    // Combining marks (general category M) from U+0300; the kana sound marks stay spacing here.
    for (UChar32 c = 0x300; c <= 0xFFFF; ++c) {
        int8_t type = u_charType(c);
        bool mark = type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
                    type == U_ENCLOSING_MARK;
        combining[c] = assigned(c) && mark && c != 0x3099 && c != 0x309A;
    }

    // Decomposition table: one raw (single-step) decomposition per character.
    std::vector<std::pair<uint16_t, uint16_t>> decomposition;
    std::vector<uint16_t> multiple;
    for (UChar32 c = 0xC0; c <= 0xFFFF; ++c) {
        // Hangul syllables keep their bit in the bitmap but get no table entry, so a set bit does
        // not promise one. The ascending loop leaves the table sorted by character.
        if (!decomposable[c] || hangul(c)) continue;
        icu::UnicodeString raw;
        if (!nfc->getRawDecomposition(c, raw)) fail("no raw decomposition", c);
        int length = raw.length();
        // The length field has three bits, hence at most 7.
        if (length < 1 || length > 7) fail("decomposition length", c);
        // The recursive flag speaks for the first unit only, so a later unit that decomposes could
        // not be expressed in the entry.
        for (int i = 1; i < length; ++i)
            if (decomposable[raw.charAt(i)]) fail("later unit decomposes", c);
        // U+1EA4 is U+00C2 U+0301: length 2 gives 0x2000, and since U+00C2 decomposes again the
        // flag makes it 0xA000, to which the index is added.
        uint16_t value = static_cast<uint16_t>(length << 12);
        if (decomposable[raw.charAt(0)]) value |= 0x8000;
        if (length == 1) {
            // A single replacement is stored in the entry itself instead of an index: U+0340,
            // replaced by U+0300, becomes 0x1300.
            if (raw.charAt(0) >= 0x1000) fail("single replacement above 12 bits", c);
            value |= raw.charAt(0);
        } else {
            if (multiple.size() >= 0x1000) fail("multiple table index above 12 bits", c);
            // The index is taken before the units are appended, so it points at the first of them.
            value |= static_cast<uint16_t>(multiple.size());
            for (int i = 0; i < length; ++i) multiple.push_back(raw.charAt(i));
        }
        decomposition.emplace_back(static_cast<uint16_t>(c), value);
        // The recursive expansion must give the full canonical decomposition.
        icu::UnicodeString full, expanded, pending(raw);
        nfd->normalize(icu::UnicodeString(c), full, status);
        // Expands at the front until the first unit no longer decomposes, then moves that unit to
        // the result. No marks are reordered, so a character whose full form needs reordering, or
        // passes through one left out of the bitmap, stops the run below.
        while (!pending.isEmpty()) {
            UChar u = pending.charAt(0);
            icu::UnicodeString part;
            if (decomposable[u] && !hangul(u) && nfc->getRawDecomposition(u, part)) {
                pending.replace(0, 1, part);
            } else {
                expanded.append(u);
                pending.remove(0, 1);
            }
        }
        if (expanded != full) fail("recursive expansion differs from the decomposition", c);
    }

    // Precomposition: primary composites of a base and a mark of U+0300..U+309A, every block.
    std::map<uint16_t, std::vector<std::pair<uint16_t, uint16_t>>> byMark;
    for (UChar32 c = 0xC0; c <= 0xFFFF; ++c) {
        // The excluded ranges are not applied here: U+2260 (U+003D with U+0338) gets a composition
        // pair although its decomposable bit is clear.
        if (!assigned(c) || hangul(c) || !canonical(c)) continue;
        icu::UnicodeString raw;
        if (!nfc->getRawDecomposition(c, raw) || raw.length() != 2) continue;
        UChar base = raw.charAt(0), mark = raw.charAt(1);
        // The upper bound admits U+3099 and U+309A, which compose kana although the combining
        // bitmap leaves them out.
        if (mark < 0x300 || mark > 0x309A) continue;
        // U+0958, for example, decomposes to U+0915 U+093C but must not be composed back from
        // them.
        if (nfc->composePair(base, mark) != c) continue;  // excluded from composition
        byMark[mark].emplace_back(base, static_cast<uint16_t>(c));
    }
    std::vector<std::pair<uint16_t, uint32_t>> source;
    std::vector<std::pair<uint16_t, uint16_t>> destination;
    for (auto &[mark, run] : byMark) {
        std::sort(run.begin(), run.end());
        // The start index is the destination size before this run is appended, so this must
        // precede the insert. A run of 3 pairs starting at slot 40 gives 0x00030028.
        source.emplace_back(mark, static_cast<uint32_t>(run.size() << 16 | destination.size()));
        destination.insert(destination.end(), run.begin(), run.end());
    }

    // Case partners: simple upper, lower and title case mappings in both directions, for the
    // characters of the three covered ranges; the usual partner of a character comes first.
    auto covered = [](UChar32 c) {
        return (c >= 0x80 && c <= 0x586) || (c >= 0x1E00 && c <= 0x24E9) ||
               (c >= 0xFF21 && c <= 0xFF5A);
    };
    std::map<UChar32, std::set<UChar32>> partners;
    for (UChar32 c = 0x80; c <= 0xFFFF; ++c) {
        if (!assigned(c)) continue;
        // Each mapping is recorded from both ends, but only for an end in the covered ranges:
        // U+0131 gets the partner U+0049, while U+0049 gets no entry.
        for (UChar32 x : {u_toupper(c), u_tolower(c), u_totitle(c)}) {
            if (x == c || x > 0xFFFF || !assigned(x)) continue;
            if (covered(c)) partners[c].insert(x);
            if (covered(x)) partners[x].insert(c);
        }
    }
    std::vector<std::pair<uint16_t, uint16_t>> cases;
    int several = 0;
    for (auto &[c, set] : partners) {
        // U+03A3 has the partners U+03C2, whose upper case it is, and U+03C3, its own lower case.
        // U+03C3 is put first although the set orders it second.
        UChar32 usual = u_tolower(c) != c   ? u_tolower(c)
                        : u_toupper(c) != c ? u_toupper(c)
                                            : u_totitle(c);
        // The usual partner may be missing from the set: it is c itself when only other characters
        // map to c, or it may have been dropped above as too new or outside the BMP.
        if (set.count(usual)) cases.emplace_back(c, usual);
        for (UChar32 x : set)
            if (x != usual || !set.count(usual)) cases.emplace_back(c, x);
        if (set.size() > 1) ++several;
    }

    FILE *f = fopen(argv[1], "w");
    if (f == nullptr) fail("cannot write the output", 0);
    fprintf(f, "// Generated by UnicodeTableGen from ICU %s data (Unicode %d.%d characters).\n",
            U_ICU_VERSION, kVersionMajor, kVersionMinor);
    fprintf(f, "#include \"common/unicode/UnicodeTables.h\"\n\n");
    write_bytes(f, "__TSUniCharDecomposableBitmap", two_level(decomposable));
    write_bytes(f, "__TSUniCharCombiningBitmap", two_level(combining));
    write_pairs(f, "UniCharPair", "__TSUniCharDecompositionTable", decomposition,
                "{0x%04X, 0x%04X},");
    fprintf(f, "extern const uint16_t __TSUniCharMultipleDecompositionTable[%zu] = {",
            multiple.size());
    for (size_t i = 0; i < multiple.size(); ++i)
        fprintf(f, "%s0x%04X,", i % 10 == 0 ? "\n    " : " ", multiple[i]);
    fprintf(f, "\n};\n");
    write_pairs(f, "UniCharPrecompSource", "__TSUniCharPrecompSourceTable", source,
                "{0x%04X, 0x%08X},");
    write_pairs(f, "UniCharPair", "__TSUniCharBMPPrecompDestinationTable", destination,
                "{0x%04X, 0x%04X},");
    write_pairs(f, "UniCharPair", "case_mapping_table", cases, "{0x%04X, 0x%04X},");
    // The values are positional and must keep the member order of UnicodeTableCounts.
    fprintf(f, "extern const UnicodeTableCounts kUnicodeTableCounts = {%zu, %zu, %zu, %zu, %d};\n",
            decomposition.size(), source.size(), destination.size(), cases.size(), several);
    // fclose flushes what is still buffered, so a write error may first show here.
    if (fclose(f) != 0) fail("cannot write the output", 0);

    // front and back need non-empty tables, and they give the lowest and highest character because
    // both tables are sorted.
    printf(
        "UnicodeTableGen: decomposition %zu (U+%04X..U+%04X), multiple units %zu, "
        "precomposition marks %zu (U+%04X..U+%04X), destination slots %zu, case entries %zu "
        "(%d characters with several)\n",
        decomposition.size(), decomposition.front().first, decomposition.back().first,
        multiple.size(), source.size(), source.front().first, source.back().first,
        destination.size(), cases.size(), several);
    return 0;
}
