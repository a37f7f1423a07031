#pragma once
// The object images of a window as the draw items its capture into a bitmap draws: the same records the
// frame draws (opacity, blend mode, clip, rotation, perspective corners), placed in the capture's
// canvas, whose top-left corner lies at a screen position (the origin). Entries that would draw nothing
// (hidden, their owner hidden, nearly transparent, no picture, an empty size or source rectangle) are
// passed over. Engine thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// A prepared-image entry of the window and the handle it is kept under.
using WindowImageEntry = std::pair<ObjectHandle, const ObjectImageCacheEntry*>;

// Entries below this opacity draw nothing.
inline constexpr float kWindowItemOpacityFloor = 0.001f;

// The walk over a window's entries, in their order. The origin is read at every step.
class WindowDrawItems {
public:
  // `effects` gives the perspective corners, `messages` the message control buttons' pictures.
  WindowDrawItems(RuntimeState& runtime, EffectsService& effects, MessageService& messages,
                  std::span<const WindowImageEntry> entries, const float& origin_x, const float& origin_y);

  // The next entry's item, or none once the entries are used up (and every time after).
  [[nodiscard]] std::optional<DrawItem> next();

private:
  [[nodiscard]] std::optional<DrawItem> item_of(ObjectHandle handle, const ObjectImageCacheEntry& entry);

  RuntimeState& runtime_;
  EffectsService& effects_;
  MessageService& messages_;
  std::span<const WindowImageEntry> entries_;
  std::size_t position_ = 0;
  const float& origin_x_;
  const float& origin_y_;
  DisplayOffsets offsets_;
  DrawListPositions positions_;
};

// The step of the walk: the next item or the end (none).
[[nodiscard]] inline std::optional<DrawItem> next_window_draw_item(WindowDrawItems& items) { return items.next(); }

}  // namespace quillmere::app
