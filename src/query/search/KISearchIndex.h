// What the search contexts ask of the index they run on. The index layer fills the table once;
// tests fill their own. An entry left empty gives the empty answer (NULL, 0, false).
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

struct datastore_info;
struct ki_workqueues;
struct __ContentIndex;

struct KISearchIndexServices {
    datastore_info *(*store)(KIRef index);
    KIPersistentIDStoreRef (*psid)(KIRef index);
    // The real path of the volume root into buf (1024 bytes); NULL when there is none.
    const char *(*volumePath)(KIRef index, char *buf);
    uint32_t (*flags)(KIRef index);
    // The content index holding a document id, or NULL.
    void *(*indexForDocId)(KIRef index, uint64_t docId);
    bool (*legacyTokenizer)(KIRef index);
    // Indexing has caught up with the volume (live file-system queries then end at once).
    bool (*indexingCaughtUp)(KIRef index);
    // peekTasks for the query's tag: true when routine was queued behind waiting updates.
    bool (*peekTasks)(KIRef index, uint64_t tag, KIJobRef job, void (*routine)(void *, Boolean),
                      void *context);
};

void ki_search_set_index_services(const KISearchIndexServices *services);
const KISearchIndexServices &ki_search_index_services();

// Shorthands over the table.
datastore_info *ki_search_store(KIRef index);
KIPersistentIDStoreRef ki_search_psid(KIRef index);
const char *ki_search_volume_path(KIRef index, char *buf);
uint32_t ki_search_index_flags(KIRef index);

// Index flag bits the search reads.
enum : uint32_t {
    kKISearchFlagCatSearch = 0x1,
    kKISearchFlagCatSearchPreferred = 0x4,
    kKISearchVolumeKindMask = 0x30,
    kKISearchVolumeKindNoWalker = 0x20,
};
