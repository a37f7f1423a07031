#pragma once
// Records that pass between the graph arm of the interpreter and the graph back ends of `RuntimeHost`:
// what a selection start asks for, the icon-input descriptors read from VM memory, and the plain
// answers of the bitmap, text and movie back ends. No VM addresses: the interpreter resolves memory
// and hands values over. Engine thread only.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::vm {

// The selection a selection-start graph call asks for, as the selection window starts from it.
struct ItemSelection {
  std::vector<std::vector<std::uint8_t>> item_texts;       // `item_count` texts as engine text (UTF-8)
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
// A group's current item that names none of the group's items allowed to be current (`enabled` non-zero
// at that `index`) becomes -1, and no item of the group stays marked current. Both icon-input readers
// apply it, each to its own item record.
template <class Item>
void drop_unselectable_current_item(std::int32_t& current_item, std::span<Item> group_items,
                                    std::int32_t Item::*index, std::int32_t Item::*enabled, bool Item::*current) {
  if (current_item < 0) return;
  const bool valid = std::any_of(group_items.begin(), group_items.end(), [&](const Item& item) {
    return item.*index == current_item && item.*enabled != 0;
  });
  if (valid) return;
  current_item = -1;
  for (Item& item : group_items) item.*current = false;
}

struct GraphInputDescriptor {
  std::vector<GraphInputGroup> groups;
  std::vector<GraphInputRegion> regions;   // all groups' regions in reading order
  std::array<std::int32_t, 8> root_words{};
  std::uint8_t compact = 0;                // 0 for the extended descriptor
  bool pointer_input_enabled = true;
};

// The description of a bitmap (`query_bitmap_info`).
struct BitmapInfo {
  bool valid = false;
  std::int32_t stride = 0;           // bytes per row
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t format = 0;           // format code: 1 three bytes a pixel, 2 four, 3 one, 6 sixteen-bit pairs...
  std::int32_t bytes_per_pixel = 0;
};

// A movie opened for a movie-load call: its handle and the five metadata words the script receives.
struct OpenedMovie {
  std::int32_t handle = 0;
  std::array<std::int32_t, 5> metadata{};
};

// One text fragment the text back ends queued for the script (drained 16 at a time).
struct TextFragment {
  std::string text;                  // UTF-8; converted to the game encoding when written
  std::int32_t first = 0;            // written at offset 120 of the record
  std::int32_t second = 0;           // written at offset 124
};

// The two text output values of the text back ends.
struct TextOutputValues {
  std::uint64_t wide = 0;            // selector 256
  std::uint32_t narrow = 0;          // selector 257
};

// What a movie position query of a bitmap slot answers: a failure flag and the position or the failure value.
struct BitmapMoviePosition {
  bool failed = false;
  std::int32_t value = 0;
};

}  // namespace quillmere::vm
