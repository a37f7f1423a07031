/*
 * Places a bitmap that is scaled and rotated about a transform point by working out where its
 * centre lands. Inputs are checked before configure_sprite_base runs, so a refused call leaves the
 * sprite alone; the entry and display object are then filled in. The rotation is read back from
 * the stored call arguments, not from the entry.
 */
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr float kMode2FixedUnit = 1.0f / 65536.0f;
constexpr float kMode2DegreesToRadians = 0.017453292f;

}  // namespace

// The addend is the largest float below one half. With 0.5 itself, an input of 0.49999997 would
// round up to 1; here it gives 0, while 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_offset_f32(float value) {
  if (std::isnan(value)) return 0;
  return saturating_i32(static_cast<double>(value + std::copysign(0.49999997f, value)));
}

bool configure_sprite_mode2(RuntimeState& runtime, std::span<const std::int32_t> arguments) {
  if (arguments.size() != kMode2ArgumentCount) return false;
  GraphState& graph = runtime.graph;
  const ObjectHandle sprite = arguments[0];
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, arguments[3]);
  if (!image) return false;
  // 16.16 to float: 32768 is a scale of 0.5.
  const float scale_x = static_cast<float>(arguments[7]) * kMode2FixedUnit;
  const float scale_y = static_cast<float>(arguments[8]) * kMode2FixedUnit;
  if (!(scale_x > 0.0f) || !(scale_y > 0.0f)) return false;
  const float w = std::max(image->width, 0.0f);
  const float h = std::max(image->height, 0.0f);
  if (w == 0.0f || h == 0.0f) return false;
  const float px = static_cast<float>(arguments[1]);
  const float py = static_cast<float>(arguments[2]);
  if (!configure_sprite_base(runtime, sprite, arguments[3], std::pair{px, py})) return false;

  const float angle = static_cast<float>(arguments[6]) * kMode2FixedUnit;
  const float theta = angle * kMode2DegreesToRadians;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float tx = static_cast<float>(arguments[4]);
  const float ty = static_cast<float>(arguments[5]);
  // Scaled vector from the transform point to the bitmap's centre, rotated below and added back.
  // With w 100, tx 20, px 200, scale 0.5 and no rotation, dx is 15 and cx is 235.
  const float dx = (0.5f * w - tx) * scale_x;
  const float dy = (0.5f * h - ty) * scale_y;
  const float cx = tx + px + c * dx - s * dy;
  const float cy = ty + py + c * dy + s * dx;
  const float scaled_w = w * scale_x;
  const float scaled_h = h * scale_y;

  // The entry exists because configure_sprite_base succeeded.
  ObjectImageCacheEntry& entry = graph.image_cache.at(sprite);
  // The corner belongs to the scaled box while the stored size stays unscaled; in the example x is
  // 235 - 25 = 210.
  entry.x = cx - 0.5f * scaled_w;
  entry.y = cy - 0.5f * scaled_h;
  entry.width = w;
  entry.height = h;
  entry.source_x = image->x;
  entry.source_y = image->y;
  entry.scale_x = scale_x;
  entry.scale_y = scale_y;
  entry.rotation = angle;

  DisplayObject& object = display_object_entry(graph, sprite);
  // The position stays the caller's anchor; the offsets lead from it to the drawn corner, 200 -
  // 210 = -10 in the example.
  object.position = {arguments[1], arguments[2]};
  object.properties.insert_or_assign("mode2-origin-offset-x", round_offset_f32(px + 0.5f * scaled_w - cx));
  object.properties.insert_or_assign("mode2-origin-offset-y", round_offset_f32(py + 0.5f * scaled_h - cy));
  return true;
}

std::int32_t sprite_rotation(const GraphState& graph, ObjectHandle handle) {
  const SpriteModeAnswer mode = sprite_object_mode(graph, handle);
  if (!mode.sprite) return 0;
  struct Stored {
    std::uint8_t function;
    std::size_t count;
    std::size_t index;
  };
  // The call code, its argument count and the index of the rotation within it, for each mode that
  // has one.
  std::optional<Stored> stored;
  if (mode.mode == 2) stored = Stored{0x59, kMode2ArgumentCount, 6};
  if (mode.mode == 5) stored = Stored{0x5C, 17, 10};
  if (mode.mode == 6) stored = Stored{0x5D, 20, 12};
  if (!stored) return 0;
  const auto arguments = collect_call_args(graph.display_objects, handle, stored->function, stored->count);
  return arguments ? (*arguments)[stored->index] : 0;
}

}  // namespace quillmere::app
