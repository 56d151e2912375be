// What the library does when memory runs out; one rule for every layer.
//
// A function that has a failure result reports it and leaves what it was given as it was:
// kErrNoMemory from functions that return error numbers, NULL, false or 0 from the others. That
// holds wherever a caller can act on the failure, which is nearly everywhere.
//
// Code with no failure result to give (posting packing and its work buffers, sort queues, index
// set growth, change holders, value-set nodes, guarded-region records) fails the library's check
// instead, with KI_CHECK_ALLOC: module and text as for KI_CHECK, the text being what logs and
// crash reports quote. So does the term-id copy buffer, whose failure is documented as fatal.
// Inside a guarded region the failed check is the region's error return; nothing goes on with a
// null block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/KIErrors.h"
#include "base/KILog.h"

#define KI_CHECK_ALLOC(module, block, text, ...) \
    KI_CHECK(module, (block) != nullptr, text, __VA_ARGS__)

// A block whose size comes from stored counts (a file, a flattened buffer, a damaged structure)
// is checked before it is asked for: count elements of elementSize bytes must fit in size_t and
// in what this process could hold and fill (the machine's memory, the address-space and data
// limits). On true *outBytes is the size; on false errno is ENOMEM and nothing was allocated.
[[nodiscard]] bool ki_block_fits(uint64_t count, size_t elementSize, size_t *outBytes);
