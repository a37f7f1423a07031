#pragma once
// A runtime with pictures, windows and processors for the icon-input tests, over recording services.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app::testing {

inline constexpr ObjectHandle kIconWindow = static_cast<ObjectHandle>(0xB0000001u);

// A w x h picture under bitmap number `bitmap` (image-store key "icon-test:N"), every byte 0xFF.
inline void icon_test_picture(GraphState& graph, std::int32_t bitmap, std::uint32_t w, std::uint32_t h) {
  const std::string key = fmt::format("icon-test:{}", bitmap);
  graph.bitmap_slots[bitmap] = BitmapSlot{key, 1};
  graph.images.images[key] = image::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xFF)};
}

struct IconFixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingGraph graph{log};
  RecordingInput input{log};
  InputHooks hooks;
  RuntimeState runtime;

  IconInputContext context() { return {runtime, graph, input, hooks}; }
  GraphState& g() { return runtime.graph; }
  // A w x h picture under bitmap number `bitmap`, every byte 0xFF.
  void picture(std::int32_t bitmap, std::uint32_t w, std::uint32_t h) { icon_test_picture(g(), bitmap, w, h); }
  // The window record of kIconWindow with its valid region starting at (left, top).
  void window(std::int32_t left = 0, std::int32_t top = 0) {
    WindowObject record = new_window_record(kIconWindow, 1280, 720, true);
    record.valid_region = {left, top, 1279, 719};
    g().windows.insert_or_assign(kIconWindow, record);
  }
  IconInputProcessor& processor(std::int32_t handle, bool extended = false) {
    IconInputProcessor& p = g().icon_inputs[handle];
    p.window = kIconWindow;
    p.extended = extended ? 1 : 0;
    return p;
  }
  void configure(std::int32_t handle, IconInputLayout layout) {
    configure_icon_input_processor(context(), handle, std::move(layout));
  }
};

// Input regions catch the pointer over their areas' rectangles (the graph's area test, without masks).
inline void catch_pointer_over_region_areas(InputHooks& hooks) {
  hooks.input_region_layers = [](RuntimeState& runtime, FramePoint at, std::vector<KeyedHit>& out) {
    for (const auto& [id, region] : runtime.graph.input_regions) {
      const auto [wx, wy] = window_anchor_chain(runtime.graph.windows, region.window);
      for (const RegionHitEntry& area : region.areas) {
        const float x = at.x - wx - static_cast<float>(area.offset_x), y = at.y - wy - static_cast<float>(area.offset_y);
        out.push_back(KeyedHit{region.hit_key, x >= 0 && y >= 0 && x < static_cast<float>(area.width) &&
                                                   y < static_cast<float>(area.height)});
      }
    }
  };
}

// An enabled item of `group` showing `normal` at (x, y).
inline IconInputItem icon_item(std::int32_t group, std::int32_t index, std::int32_t ordinal, std::int32_t normal,
                               std::int32_t x = 0, std::int32_t y = 0) {
  IconInputItem item;
  item.group = group;
  item.index = index;
  item.ordinal = ordinal;
  item.enabled_depth = 1;
  item.x = x;
  item.y = y;
  item.normal_bitmap = normal;
  return item;
}
inline IconInputGroup icon_group(std::int32_t index, std::int32_t exclusion_key = -1, std::int32_t current = -1) {
  IconInputGroup group;
  group.index = index;
  group.exclusion_key = exclusion_key;
  group.current_item = current;
  return group;
}
inline IconInputLayout icon_layout(std::vector<IconInputGroup> groups, std::vector<IconInputItem> items,
                                   bool base = true) {
  IconInputLayout layout;
  layout.groups = std::move(groups);
  layout.items = std::move(items);
  layout.base_layout = base ? 1 : 0;
  return layout;
}

// Processor 1 (extended unless asked) laid out as grids of picture-5 items for the key-input tests.
struct IconGridFixture : IconFixture {
  IconGridFixture() {
    window();
    picture(5, 10, 10);
    catch_pointer_over_region_areas(hooks);
    hooks.sync_processor_surfaces = [this](RuntimeState& state, std::int32_t processor) {
      sync_processor_surfaces(state, graph, processor);
    };
  }
  IconGridFixture(const IconGridFixture&) = delete;
  IconGridFixture& operator=(const IconGridFixture&) = delete;
  // One group per entry of `sizes` (10 x 10 items in rows of `columns`, 20 pixels apart, groups 100
  // pixels apart), group 0 current with item `selected` selected; the input region holds its scope.
  IconInputProcessor& grid(std::vector<std::int32_t> sizes, std::int32_t columns, std::int32_t selected,
                           std::int32_t slot = 0, bool extended = true) {
    processor(1, extended);
    std::vector<IconInputGroup> groups;
    std::vector<IconInputItem> items;
    std::int32_t ordinal = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
      IconInputGroup group = icon_group(static_cast<std::int32_t>(g), -1, g == 0 ? selected : -1);
      group.tag = columns;
      group.selection_enabled = 1;
      groups.push_back(group);
      for (std::int32_t i = 0; i < sizes[g]; ++i, ++ordinal)
        items.push_back(icon_item(static_cast<std::int32_t>(g), i, ordinal, 5, 20 * (i % columns),
                                  20 * (i / columns) + 100 * static_cast<std::int32_t>(g)));
    }
    IconInputLayout layout = icon_layout(std::move(groups), std::move(items), false);
    layout.root_word_3 = 1;
    layout.action_map_mode = slot;
    configure(1, std::move(layout));
    return g().icon_inputs.at(1);
  }
  // A key pressed and released within one tick; `hold` leaves it down.
  void key(std::int32_t code) {
    hold(code);
    release_input_code(runtime.input, code);
  }
  void hold(std::int32_t code) {
    begin_input_tick(runtime.input);
    (void)press_input_code(runtime, code);
  }
  std::vector<IconInputEvent> events() {
    IconInputProcessor& p = g().icon_inputs.at(1);
    std::vector<IconInputEvent> out(p.events.begin(), p.events.end());
    p.events.clear();
    return out;
  }
  std::int32_t selected(std::int32_t group = 0) {
    const auto& selections = g().icon_inputs.at(1).selections;
    const auto found = selections.find(group);
    return found == selections.end() ? -1 : found->second;
  }
};

}  // namespace quillmere::app::testing
