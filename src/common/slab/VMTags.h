// Anonymous memory of the library, tagged 240 to 250 and counted per tag so that memory
// statistics can be reported. Mappings carry the tag in the top byte of their flags (tag << 24).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kVMTagFirst = 240;
constexpr int kVMTagLast = 250;
constexpr int kVMTagNone = -1;  // untagged, never counted

constexpr int VM_MAKE_TAG(int tag) { return static_cast<int>(static_cast<uint32_t>(tag) << 24); }

// Bytes currently mapped under a tag of 240 to 250; 0 for any other tag.
[[nodiscard]] int64_t my_vm_tag_usage(int tag);
// Adds delta atomically to the counter of a tag of 240 to 250 and returns the new value; 0 for
// any other tag.
int64_t my_vm_tag_size_add(int tag, int64_t delta);
// The same with the tag taken from the top byte of mapping flags.
int64_t my_vm_tag_flags_size_add(int flags, int64_t delta);
// Replaces *place by a counted mapping of newLength under tag, moving the old buffer of oldLength
// into it when there is one (its pages move, they are not copied). 0, or 3 (no space) with *place
// keeping the old buffer (MAP_FAILED when there was none).
[[nodiscard]] int my_vm_reallocate(void **place, size_t oldLength, size_t newLength, int tag);

namespace ki {
// A private read-write anonymous mapping, named after its tag where the kernel allows and counted
// under it. MAP_FAILED on failure.
void *vm_map_anon(size_t length, int tag);
// Unmaps a mapping of vm_map_anon and takes its length off the tag's counter.
void vm_unmap_anon(void *address, size_t length, int tag);
// Faults in the pages of a writable mapping that lie wholly in [address, address + length) in
// one call, for memory about to be written front to back; nothing where the kernel cannot.
void vm_populate(void *address, size_t length);
}  // namespace ki
