// Move holder: appends object ids to the current run while the parent repeats, else opens a run.
#include "common/slab/MoveHolder.h"

#include <sys/mman.h>

#include "base/KILog.h"
#include "common/slab/VMTags.h"

// Packs moves into one flat buffer where each run is a header followed by its ids. The first push
// maps the buffer, and count then serves as both the fill level and the offset of the next run. A
// parent that returns after another one gets a second run, and repeated ids are kept.
bool pushMove(MoveHolder *holder, oid_t oid, oid_t parent) {
    if (holder->data == nullptr) {
        void *buffer = ki::vm_map_anon(holder->capacity, kVMTagNone);
        if (buffer == MAP_FAILED) return false;
        holder->data = static_cast<char *>(buffer);
        holder->count = 0;
        holder->current = nullptr;
    }
    PossibleFileMoves_t *current = holder->current;
    KI_CHECK(
        __FILE__,
        holder->count == 0 || holder->count + holder->data == reinterpret_cast<char *>(current) +
                                                                  sizeof(PossibleFileMoves_t) +
                                                                  sizeof(oid_t) * current->count,
        "holder->count==0 || holder->count + holder->data == ((char*)current) + "
        "sizeof(PossibleFileMoves_t)+sizeof(oid_t)*current->count");
    // count is tested first because current is null while the buffer is empty. With an 8-byte
    // oid_t, extending a run costs 8 bytes and opening one costs 24, so a run that cannot grow
    // fails the next check too.
    if (holder->count != 0 && current->parent == parent &&
        holder->count + sizeof(oid_t) <= holder->capacity) {
        current->oids()[current->count++] = oid;
        holder->count += sizeof(oid_t);
        return true;
    }
    if (holder->count + sizeof(PossibleFileMoves_t) + sizeof(oid_t) > holder->capacity)
        return false;
    auto *run = reinterpret_cast<PossibleFileMoves_t *>(holder->data + holder->count);
    run->parent = parent;
    run->count = 1;
    run->oids()[0] = oid;
    holder->current = run;
    holder->count += sizeof(PossibleFileMoves_t) + sizeof(oid_t);
    return true;
}

// The length unmapped is capacity, so it must not change while data is mapped. Clearing data lets
// a later push map a new buffer.
void moveHolderDestroy(MoveHolder *holder) {
    if (holder->data != nullptr) ki::vm_unmap_anon(holder->data, holder->capacity, kVMTagNone);
    holder->data = nullptr;
    holder->current = nullptr;
    holder->count = 0;
}
