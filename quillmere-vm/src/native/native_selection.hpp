#pragma once
// The VM side of input and selection calls: the input-configuration system calls (Sys80 0x10, 0x13-0x1D)
// that hand their arguments to the runtime's input routing, the checks and VM-memory reads that start an
// item or icon selection, and the reader of the extended icon-input descriptor (a tree of groups and
// regions a script lays out in VM memory). Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Sys80 0x10 and 0x13-0x1D; not handled, with nothing popped, for every other call.
[[nodiscard]] NativeCallResult run_input_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t id,
                                                std::uint8_t group, bool trace);

// The selection a selection-start graph call asks for, as the selection window starts from it.
struct ItemSelection {
  std::vector<std::vector<std::uint8_t>> item_texts;       // `item_count` texts in the VM encoding
  std::optional<std::array<std::int32_t, 6>> overlays;     // 0xA2 and 0xA3: arguments 8 to 13
  std::int32_t column_count = 0;
  std::int32_t text_style = 0;
  std::int32_t initial_selection = 0;
  bool layout_mode = false;
  bool blink = false;                                      // 0xA3
};
struct IconSelection {
  std::vector<std::array<std::int32_t, 16>> icons;         // 0xB0 fills the first four words of each
  std::optional<std::vector<std::int32_t>> input_table;    // one word per icon
  std::int32_t input_mode = 0;                             // the focus mode, 0..3
  bool extended = false;                                   // 0xB1
  bool extra_image_enabled = false;
};
struct SelectionRequest {
  std::int32_t thread_id = 0;
  std::uint16_t call_number = 0;   // 0xA0, 0xA2, 0xA3, 0xB0 or 0xB1
  std::uint8_t call_group = 0x90;
  std::int32_t window = 0;
  bool flag = false;               // cancel enabled (items) or procedure state (icons)
  std::variant<ItemSelection, IconSelection> form;
};

// Checks the arguments of a selection-start call (in call order) and reads its items or icons.
// `window_exists` tells whether a handle names a selection window of the runtime. Nothing is changed
// before a failure.
[[nodiscard]] std::expected<SelectionRequest, std::string> start_item_selection(VmThread& thread,
                                                                                RuntimeHost& runtime,
                                                                                std::uint16_t call_number,
                                                                                std::span<const VmValue> args);
// Arguments 8 to 13 of an extended item selection, in order.
[[nodiscard]] std::array<std::int32_t, 6> selection_geometry_args(std::span<const std::int32_t> words);

struct GraphInputGroup {
  std::int32_t group_code = 0;
  std::int32_t index = 0;
  std::int32_t current_item = -1;
  std::int32_t exclusion_key = 0;
  std::int32_t flags = 0;
  bool selection_enabled = false;
  bool pointer_selection_enabled = false;
  bool held_action_reinjection = false;
};
struct GraphInputRegion {
  std::int32_t group = 0;
  std::int32_t index = 0;
  std::int32_t serial = 0;         // running over the whole descriptor, held at 0x7FFFFFFF
  std::int32_t enabled = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t normal_resource = 0, selected_resource = 0, hover_resource = 0, hover_selected_resource = 0;
  std::int32_t mask_resource = -2;  // -2: the region has no mask
  std::int32_t flags = 0;
  bool current = false;
  bool current_selection_hit_excluded = false;
};
struct GraphInputDescriptor {
  std::vector<GraphInputGroup> groups;
  std::vector<GraphInputRegion> regions;   // all groups' regions in reading order
  std::array<std::int32_t, 8> root_words{};
  std::uint8_t compact = 0;                // 0 for the extended descriptor
  bool pointer_input_enabled = true;
};

// Reads the extended icon-input descriptor at `address`: at most 256 groups of at most 256 regions.
// The first word that cannot be read fails the whole read.
[[nodiscard]] std::expected<GraphInputDescriptor, VmError> read_graph_input_descriptor(const VmThread& thread,
                                                                                       std::uint32_t address);

// The value stored at `address` as an address: an Int's or Ptr's value, 0 for any other value.
[[nodiscard]] std::expected<std::int32_t, VmError> read_vm_address_value(const VmThread& thread, std::uint32_t address);

}  // namespace quillmere::vm
