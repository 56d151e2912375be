// The process-wide page cache shared by every open store: settings, statistics and the preload
// list of cached page numbers ("cache preload": signature 0xCAC4EDDD, LEB128 deltas, a 0).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct datastore_info;

// Bytes the cache may hold; 0 restores the default (a sixteenth of physical memory).
void page_cache_set_budget(uint64_t bytes);
uint64_t page_cache_get_budget();
// Bytes held now (each page charged in whole 4096-byte units).
uint64_t page_cache_bytes();
// Page numbers of one store held now, ascending.
std::vector<uint32_t> page_cache_pages_of(datastore_info *dst);

// Writes the preload list of dst (NULL: an empty list) at *position, advancing it; 0 or -1.
int page_cache_serialize_entries(datastore_info *dst, int fd, off_t *position);
// Reads one preload list at *position, calling reheat with batches of up to 4096 page numbers;
// 0 or -1 (bad signature, short file, malformed number).
int page_cache_deserialize_entries(int fd, off_t *position,
                                   const std::function<void(const uint32_t *, size_t)> &reheat);
