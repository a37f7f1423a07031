#pragma once
// A selection window's surroundings for the selection tests: a graph fake with one message window, its
// bitmaps, icon batches and blits, a recording input whose event bits the test sets, and a runtime whose
// window has a font and an order key.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quillmere-app/input/src/native_selection.hpp"
#include "quillmere-app/input/src/selection_input.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app::testing {

inline constexpr std::int32_t kSelectionWindow = static_cast<std::int32_t>(0xB0000002u);
inline constexpr std::uint32_t kSelectionOrderKey = 0x00050007;  // priority 5, sequence 7

class SelectionGraph : public RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  std::map<std::int32_t, image::RgbaImage> bitmaps;
  bool icons_drawable = true;
  std::vector<std::vector<std::array<std::int32_t, 4>>> icon_batches;
  std::vector<std::array<std::int32_t, 6>> blits;  // destination, source, x, y, mode, parameter

  std::optional<image::RgbaImage> bitmap_image(RuntimeState&, std::int32_t bitmap) override {
    const auto it = bitmaps.find(bitmap);
    return it == bitmaps.end() ? std::nullopt : std::optional<image::RgbaImage>(it->second);
  }
  bool draw_icon_batch(RuntimeState&, std::int32_t, std::span<const std::array<std::int32_t, 4>> icons) override {
    icon_batches.emplace_back(icons.begin(), icons.end());
    return icons_drawable;
  }
  bool blit_bitmap(RuntimeState&, std::int32_t destination, std::int32_t source, std::int32_t x, std::int32_t y,
                   std::int32_t mode, std::int32_t parameter) override {
    blits.push_back({destination, source, x, y, mode, parameter});
    return true;
  }
};

// A picture filled with one RGBA colour.
inline image::RgbaImage selection_picture(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  image::RgbaImage picture{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) picture.pixels.insert(picture.pixels.end(), rgba.begin(), rgba.end());
  return picture;
}

// Gives the window of `graph` a display object whose order key is `key`.
inline void give_order_key(RuntimeState& runtime, std::int32_t window, std::uint32_t key) {
  DisplayObject& object = runtime.graph.display_objects[window];
  object.priority = static_cast<std::int32_t>(key >> 16);
  object.kind_sequence = static_cast<std::int32_t>(key & 0x1FFF);
}

// The window's valid region starts at (100, 200); its font is 20 pixels with 50 % line spacing.
inline void prepare_selection_window(RuntimeState& runtime, SelectionGraph& graph, std::int32_t window,
                                     std::uint32_t key) {
  TextWindowGeometry geometry;
  geometry.handle = window;
  geometry.valid_region = {100, 200, 499, 399};
  geometry.line_spacing_percent = 50;
  graph.text_windows[window] = geometry;
  runtime.graph.windows[window] = WindowObject{};
  runtime.messages.windows[window].font_size = 20;
  give_order_key(runtime, window, key);
}

struct SelectionFixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  SelectionGraph graph{log};
  RecordingInput input{log};
  RuntimeState runtime;

  SelectionFixture() { prepare_selection_window(runtime, graph, kSelectionWindow, kSelectionOrderKey); }
  SelectionServices services() { return {runtime, graph, input}; }

  // An item selection of `count` items ("i0", "i1", ...) in `columns` columns.
  vm::SelectionRequest items(std::int32_t count, std::int32_t columns, std::int32_t initial = 0,
                             bool cancel = false, std::uint16_t call = 0xA0) {
    vm::ItemSelection form;
    for (std::int32_t i = 0; i < count; ++i) form.item_texts.push_back({'i', static_cast<std::uint8_t>('0' + i % 10)});
    form.column_count = columns;
    form.initial_selection = initial;
    form.blink = call == 0xA3;
    if (call != 0xA0) form.overlays = std::array<std::int32_t, 6>{-1, 0, 0, -1, 0, 0};
    return {7, call, 0x90, kSelectionWindow, cancel, form};
  }
  // An icon selection of 16-word records.
  vm::SelectionRequest icons(std::vector<std::array<std::int32_t, 16>> records, std::int32_t mode, bool extended,
                             bool masks, bool cancel = false) {
    vm::IconSelection form;
    form.icons = std::move(records);
    form.input_mode = mode;
    form.extended = extended;
    form.extra_image_enabled = masks;
    return {7, static_cast<std::uint16_t>(extended ? 0xB1 : 0xB0), 0x90, kSelectionWindow, cancel, form};
  }
  std::uint64_t start(const vm::SelectionRequest& request) {
    auto id = start_selection_window(services(), request);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
  std::optional<SelectionResult> poll(std::uint64_t id, std::uint32_t bits, bool force = false,
                                      std::vector<SelectionMessage> messages = {}) {
    input.event_bits = bits;
    return poll_selection_window(services(), id, messages, force);
  }
  SelectionWindow& selection(std::uint64_t id) { return runtime.input.selections.windows.at(id); }
  void point_at(float x, float y) { runtime.input.pointer_position = FramePoint{x, y}; }
  std::vector<QueuedEventWords> events() const {
    return {runtime.system.events.queue.begin(), runtime.system.events.queue.end()};
  }
};

}  // namespace quillmere::app::testing
