// Text-content cache: one file per item under "Cache" in the index directory, holding the item's
// text as plain UTF-8. A write goes to "<id>.tmp" and is renamed to "<id>.txt", so a reader sees
// the old file or the new one whole, never a partial one.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kKICachePathMax = 1024;

// Whether the index keeps a text cache: current content-index format, a reverse directory store,
// flag bits 9 and 10 set and bit 3 clear.
bool ki_text_cache_applies(KIRef index);
// "Cache/%4.4x/%4.4x/%4.4x/%lld.<extension>" for the id, into buffer (kKICachePathMax bytes);
// false when it does not fit.
bool ki_cache_relative_path(int64_t oid, const char *extension, char *buffer);
// The absolute path (the index directory's real path, "/", the relative path) in buffer
// (kKICachePathMax bytes), or NULL when the directory's real path cannot be found.
char *ki_cache_path_for_oid(KIRef index, int64_t oid, const char *extension, char *buffer);
char *ki_text_cache_path_for_oid(KIRef index, int64_t oid, char *buffer);
// Writes the item's cache file from text (NULL or empty: nothing). Failures leave the previous
// ".txt" as it was and are logged; nothing is reported.
void ki_update_text_content_cache_for_oid(KIRef index, int64_t oid, TSStringRef text);
// -1 when the cache does not apply; else 0, or -1 with errno from removing the ".txt" file.
int ki_remove_text_content_cache_for_oid(KIRef index, int64_t oid);
// The index keeps no icon cache: -1.
int ki_remove_icon_cache_for_oid(KIRef index, int64_t oid);
// For each item the user may read, a read-only descriptor of its ".txt" (opened without
// following a link), else -1; every descriptor is -1 when the cache does not apply. 0, or EINVAL
// for a bad argument (every descriptor then -1).
int ki_textcache_fds_for_oids_impl(KIRef index, KIUserCtxRef user, uint32_t count,
                                   const oid_t *oids, int *fds);

namespace ki::testing {
// Called at each step of a cache write (for crash tests; NULL: off).
extern void (*gTextCacheStep)(const char *step);
// Replaces the permission check of ki_textcache_fds_for_oids (0 allowed, else refused; NULL: the
// real check).
extern int (*gTextCacheAccess)(size_t count, const oid_t *oids, char *verdicts);
}  // namespace ki::testing
