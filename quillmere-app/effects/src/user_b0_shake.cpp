#include "quillmere-app/effects/src/user_b0_shake.hpp"

#include <cmath>
#include <limits>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"

namespace quillmere::app {
namespace {

// Half away from zero, held in the i32 range; NaN gives 0.
std::int32_t pointer_coordinate(float v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(static_cast<double>(v));
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The bound cursor object sits at the pointer plus the binding's offsets.
void follow_cursor(RuntimeState& runtime) {
  const CursorIdleState& cursor = runtime.input.cursor;
  const std::optional<FramePoint>& pointer = runtime.input.pointer_position;
  if (!cursor.object || !pointer) return;
  const std::int32_t x = wrapping_add(pointer_coordinate(pointer->x), cursor.x_offset);
  const std::int32_t y = wrapping_add(pointer_coordinate(pointer->y), cursor.y_offset);
  DisplayObject& object = display_object_entry(runtime.graph, *cursor.object);
  object.position = IntPoint{x, y};
  set_node_position(runtime.graph, *cursor.object, static_cast<float>(x), static_cast<float>(y));
}

}  // namespace

std::expected<void, std::string> start_user_b0_shake(RuntimeState&, const ScreenShakeStart&) {
  return std::unexpected(std::string("the screen shake is not built yet"));
}

void tick_user_b0_shake_and_cursor(RuntimeState& runtime, std::uint64_t) { follow_cursor(runtime); }

}  // namespace quillmere::app
