#pragma once
// A runtime with pictures, windows and processors for the icon-input tests, over recording services.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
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

}  // namespace quillmere::app::testing
