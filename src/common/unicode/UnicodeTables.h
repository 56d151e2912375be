// Read-only Unicode tables generated at build time (gen/UnicodeTableGen.cpp): two-level bitmaps
// of decomposable and combining characters, canonical decompositions, precomposition pairs and
// case partners, all over the Basic Multilingual Plane.
#pragma once

#include <cstddef>
#include <cstdint>

struct UniCharPair {
    uint16_t character;
    uint16_t value;  // decomposition: bits 0-11 unit or index, 12-14 length, 15 recursive
};

struct UniCharPrecompSource {
    uint16_t mark;
    uint32_t word;  // count << 16 | start index in the destination table
};

struct UnicodeTableCounts {
    size_t decomposition;     // entries of the decomposition table
    size_t precompMarks;      // entries of the precomposition source table
    size_t precompSlots;      // slots of the precomposition destination table
    size_t caseEntries;       // entries of the case table
    int severalPartnerChars;  // characters with more than one case-table entry
};

extern const uint8_t __TSUniCharDecomposableBitmap[];
extern const uint8_t __TSUniCharCombiningBitmap[];
extern const UniCharPair __TSUniCharDecompositionTable[];
extern const uint16_t __TSUniCharMultipleDecompositionTable[];
extern const UniCharPrecompSource __TSUniCharPrecompSourceTable[];
extern const UniCharPair __TSUniCharBMPPrecompDestinationTable[];
// (character, partner), sorted by character; the first entry of a character is its usual partner.
extern const UniCharPair case_mapping_table[];
extern const UnicodeTableCounts kUnicodeTableCounts;
