// The index object's facts that the query layer's computed fields and item views read, handed
// over as the query layer's seam table; also the path and volume facts by the documented names.
#pragma once

#include <host/QVCredential.h>
#include <kestrum/KITypes.h>

#include <cstdint>

struct KIQueryIndexSeams;

// The index core's table (filled once, lives as long as the process).
const KIQueryIndexSeams *ki_core_query_seams();
// Installs that table in the query layer once per process.
void ki_install_query_seams();

// The item's full path through the index's persistent-id store into buffer (1024 bytes), or NULL.
char *ki_cPathForOid(KIRef index, uint64_t oid, char *buffer, const QVCredential *credential);
// True without an index.
bool ki_supports_creation_date(KIRef index);
bool ki_onBootVolume(KIRef index);
