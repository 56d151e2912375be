// Possible file moves collected in one 64 KiB buffer as runs grouped by parent object id.
#pragma once

#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

// One run: a parent, its count, then count object ids.
struct PossibleFileMoves_t {
    oid_t parent;
    uint64_t count;
    oid_t *oids() { return reinterpret_cast<oid_t *>(this + 1); }
    const oid_t *oids() const { return reinterpret_cast<const oid_t *>(this + 1); }
};
static_assert(sizeof(PossibleFileMoves_t) == 16);

constexpr size_t kMoveHolderCapacity = 65536;

struct MoveHolder {
    char *data = nullptr;                    // anonymous buffer, mapped on first use
    PossibleFileMoves_t *current = nullptr;  // the run being extended
    size_t count = 0;                        // bytes of data used
    size_t capacity = kMoveHolderCapacity;
};

// Adds oid under parent; false when the buffer is full (or cannot be mapped), the holder unchanged.
[[nodiscard]] bool pushMove(MoveHolder *holder, oid_t oid, oid_t parent);
void moveHolderDestroy(MoveHolder *holder);
