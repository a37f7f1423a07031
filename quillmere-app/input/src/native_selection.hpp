#pragma once
// Selection windows: a choice the player makes in a message window, among text items laid out in a grid
// (item selections) or bitmaps placed freely (icon selections). `start_selection_window` draws the
// options, computes their hit rectangles and registers a `SelectionWindow` under a fresh id; the waiting
// script's procedure then polls it (selection_input.hpp) until the choice is made. The current option is
// shown on selection layers: generated sprite objects per (window, layer) carrying the highlight text
// (layer 0), the bracket images (1 and 2) or an extended icon's images (0 to 3). The records are in
// quillmere-app/state/src/selection_records.hpp. Engine thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"

namespace quillmere::app {

// The services a selection reaches: the graph for windows and bitmaps, the input for event bits, input
// codes and the cursor motion.
struct SelectionServices {
  RuntimeState& runtime;
  GraphService& graph;
  InputService& input;
};

// Selection layers show above the window's text: depth 3002 + layer.
inline constexpr std::int32_t kSelectionLayerDepth = 3002;
// Icons of a window enter the pointer layers under its order key + this.
inline constexpr std::uint32_t kSelectionItemKeyOffset = 0x8000;

// Draws the options and registers the selection; the new id (never 0), or the failure as
// "Graph90:{call number, two upper-case hex digits} {message}". A failure after the options were drawn
// leaves the drawing.
[[nodiscard]] std::expected<std::uint64_t, std::string> start_selection_window(SelectionServices services,
                                                                              const vm::SelectionRequest& request);

// The object handle of a window's selection layer: the stored one, or a new generated object with a
// sprite node.
[[nodiscard]] std::int32_t selection_layer_handle(RuntimeState& runtime, std::int32_t window, std::uint64_t layer);
// Takes every selection layer of the window out of the layer map with its image and text record.
void clear_selection_layers(RuntimeState& runtime, GraphService& graph, std::int32_t window);
// Shows the image on the layer at (x, y): stored as "runtime:selection:{window}:{layer}".
void put_selection_layer_image(RuntimeState& runtime, std::int32_t window, std::uint64_t layer, image::RgbaImage image,
                               std::int32_t x, std::int32_t y);

// The current item's highlight text and brackets (item selections); the next redraw time follows.
void draw_item_highlight(SelectionServices services, SelectionWindow& selection);
// Makes `index` (-1: none) the current icon and redraws the old and the new one (icon selections).
void set_current_icon(SelectionServices services, SelectionWindow& selection, std::int32_t index);

// The index of the first item rectangle under the pointer while the record is focused, else -1.
[[nodiscard]] std::int32_t item_under_pointer(const RuntimeState& runtime, const SelectionWindow& selection);
// The index of the first icon under the pointer while the record is focused, storing the point inside it
// as the icon hit point; else -1.
[[nodiscard]] std::int32_t icon_under_pointer(const RuntimeState& runtime, SelectionWindow& selection);

struct IconHit {
  bool hit = false;
  std::int32_t x = 0, y = 0;  // the point inside the icon
  friend bool operator==(const IconHit&, const IconHit&) = default;
};
// Whether the pointer (logical screen pixels, truncated) catches the icon of the window: inside its
// rectangle and, with a mask, on a pixel the mask mode counts.
[[nodiscard]] IconHit icon_hit_test(const std::map<ObjectHandle, WindowObject>& windows, std::int32_t window,
                                    const IconHitEntry& entry, const PointerState& pointer);

// One (item key, hit) per icon of every selection window that takes part in hit tests, in id order;
// empty unless the pointer is valid and on the logical screen.
[[nodiscard]] std::vector<KeyedHit> selection_hits_at_pointer(const RuntimeState& runtime,
                                                              const PointerState& pointer);
// False when an open selection window or an input region of an icon-input processor lies above the
// order key (keys compared unsigned).
[[nodiscard]] bool selection_input_topmost(const RuntimeState& runtime, std::uint32_t order_key);

// The images of the two bracket bitmaps (none for -1 or a bitmap without one).
[[nodiscard]] BracketImages bitmap_image_pair(RuntimeState& runtime, GraphService& graph, std::int32_t first,
                                              std::int32_t second);

// An item text of a request (the VM hands them over as engine text) as a string.
[[nodiscard]] std::string selection_item_text(const std::vector<std::uint8_t>& bytes);

}  // namespace quillmere::app
