#pragma once
// The main emitting passes of the draw list: the background picture of every shown window, the message
// caret, and one item per cached object image, with the black screen fill that stands in for an inactive
// background. They decide each item's picture, rectangles, clip, opacity, blend word, depth and order
// key; the finishing pass and the sort come after them (draw_items.hpp).
//
// Not built yet, and so never met here: the message-window button pictures and the message skins, which
// would replace an object's picture (their owners keep no map yet).
// Engine thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

// What every pass reads besides the graph state, gathered once per list.
struct DrawPassContext {
  const GraphState& graph;
  const DisplayState& display;
  DisplayOffsets offsets;
  DrawListPositions positions;
};

// The blend word and opacity factor of a cached object image under layer handle `key`, drawn for source
// object `source`: the object's own blend word, or the dual-bitmap and masked background rules.
struct ObjectImageBlend {
  std::uint32_t blend_mode = kPlainAlphaBlend;
  float factor = 1.0f;
  friend bool operator==(const ObjectImageBlend&, const ObjectImageBlend&) = default;
};
[[nodiscard]] ObjectImageBlend object_image_blend(const GraphState& graph, ObjectHandle key,
                                                  std::optional<ObjectHandle> source);

// A window's background opacity with the global window transparency folded in: x is the window object's
// transparency amount (0..256), t the global transparency (0..256). Unchanged when the window is wholly
// transparent by itself.
[[nodiscard]] float window_background_opacity(std::int32_t x, std::int32_t t, float opacity);

void emit_window_backgrounds(const DrawPassContext& context, std::vector<DrawItem>& items);
void emit_message_caret(const DrawPassContext& context, std::vector<DrawItem>& items);
// Every cached image the input area's visibility filter lets through (title images, message skins, the
// caret, stale sources). Also records the pins of the masked background's secondary layer for the
// pinned reordering. A message control button shows the picture of its state, as `messages` names it.
void emit_object_images(const DrawPassContext& context, RuntimeState& runtime, InputService& visibility,
                        MessageService& messages, std::vector<DrawItem>& items, std::vector<DrawPin>& pins);

}  // namespace quillmere::app
