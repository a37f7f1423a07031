#pragma once
// Readers of the structured arguments some calls keep in VM memory instead of on the value stack:
// zero-terminated lists of string pointers, four-lane vectors, and the compact icon-input descriptor
// (a root, its groups and their items). They only read VM memory; the first read that fails ends a
// reader with that error. Counts read from memory are bounded (256 groups, 256 items a group, the
// caller's maximum for a list), so no script value makes a reader run without end.
//
// A fresh VM state is `construct_root_vm_thread` (vm_thread.hpp). Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kIconInputGroupLimit = 256;
inline constexpr std::uint32_t kIconInputItemLimit = 256;
inline constexpr std::uint32_t kIconInputRootBytes = 32;
inline constexpr std::uint32_t kIconInputItemBytes = 60;

// One group of a compact descriptor, read from a 52-byte record (48 bytes in the shorter layout, which
// has no exclusion key).
struct IconInputGroup {
  std::int32_t group_word = 0;    // the high 16 bits of the group's first word
  std::int32_t group_index = 0;
  std::int32_t current_item = -1;
  std::int32_t exclusion_key = -1;
  std::int32_t reserved = 0;
  bool selection_enabled = false;
  bool pointer_selection_enabled = false;
  bool held_left_action_repeated = false;
  friend bool operator==(const IconInputGroup&, const IconInputGroup&) = default;
};

// One 60-byte item of a group.
struct IconInputItem {
  std::int32_t group_index = 0;
  std::int32_t item_index = 0;     // within its group
  std::int32_t item_number = 0;    // across all groups from 0, held at 0x7FFFFFFF
  std::int32_t word0 = 0;          // non-zero: the item can be its group's current one
  std::int32_t word1 = 0;
  std::int32_t word2 = 0;
  std::int32_t reserved_a = 0;
  std::int32_t reserved_b = 0;
  std::int32_t normal_bitmap = 0;
  std::int32_t group_current_bitmap = 0;
  std::int32_t pointer_hover_bitmap = 0;
  std::int32_t hover_current_bitmap = -1;  // the compact layout has none
  std::int32_t auxiliary_bitmap = 0;
  std::int32_t word14 = 0;
  bool selected = false;           // its index is the group's current item
  std::uint8_t reserved_c = 0;
  friend bool operator==(const IconInputItem&, const IconInputItem&) = default;
};

struct IconInputDescriptor {
  std::vector<IconInputGroup> groups;
  std::vector<IconInputItem> items;              // every group's items, group by group
  std::array<std::int32_t, 6> root_words{};      // the root's words at 8, 12, 16, 20, 24 and 28
  std::uint64_t reserved = 0;
  std::array<std::uint8_t, 2> compact_flags{1, 1};
  friend bool operator==(const IconInputDescriptor&, const IconInputDescriptor&) = default;
};

// The texts of the list at `address`: 32-bit entries 4 bytes apart up to the first 0 (not part of the
// list). A string stored at an entry's address (a typed value) is that entry; any other entry is the
// address of a NUL-terminated string in the thread's text encoding. No 0 within `max_entries` entries
// fails with "unterminated native string-pointer list at 0x" and the address.
[[nodiscard]] std::expected<std::vector<std::string>, VmError> read_string_pointer_list(const VmThread& thread,
                                                                                     std::uint32_t address,
                                                                                     std::uint32_t max_entries);

// The four 32-bit lanes at `address` (16.16 fixed point for the vector opcodes).
[[nodiscard]] std::expected<std::array<std::int32_t, 4>, VmError> read_vm_vec4(const VmThread& thread,
                                                                              std::uint32_t address);

// The compact icon-input descriptor at `address`. A group whose current item names no item with a
// non-zero word 0 comes back with no current item and nothing selected.
[[nodiscard]] std::expected<IconInputDescriptor, VmError> read_icon_input_descriptor(const VmThread& thread,
                                                                                     std::uint32_t address);

// Whether an extended descriptor's groups are unusable: true as soon as the first word of one of its
// groups (64 bytes apart) is not in 1..256; false when all are, or when there are none.
[[nodiscard]] std::expected<bool, VmError> extended_icon_input_groups_invalid(const VmThread& thread,
                                                                              std::uint32_t address);

// The descriptor as the graph arm hands it to the icon-input back ends: items become regions (word 1
// and 2 their x and y, no size, the auxiliary bitmap the mask), the six root words and the two reserved
// ones the eight root words, marked compact with pointer input on.
[[nodiscard]] GraphInputDescriptor graph_input_descriptor_of(const IconInputDescriptor& descriptor);

}  // namespace quillmere::vm
