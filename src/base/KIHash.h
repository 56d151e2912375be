// The two hashes stored data depends on. Their values are part of stored formats: never change
// them.
#pragma once

#include <cstddef>
#include <cstdint>

// The published lookup2 hash of length bytes of key with the given seed.
uint32_t QVHash(const void *key, size_t length, uint32_t seed);
// One lookup2 mix over a 64-bit key.
uint32_t QVHashQuick64(uint64_t key);

// SuperFastHash: 32 bits, seeded with the length; NULL bytes or length < 1 give 0.
uint32_t super_fast_hash(const void *bytes, int64_t length);
