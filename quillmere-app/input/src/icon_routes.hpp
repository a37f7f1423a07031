#pragma once
// The icon-input press and release routes: a left press that reaches no knob picks at most one processor
// (the greatest handle that has an item under the pointer, else the greatest whose window holds the
// pointer) and activates the item at once or waits for the release; the next left release outside a knob
// drag completes a waiting activation on the same item or cancels it. Engine thread only.

#include <cstdint>

#include "quillmere-app/input/src/icon_hit_test.hpp"

namespace quillmere::app {

// One processor offered a press, as the press route saw it.
struct IconPressCandidate {
  std::int32_t processor = 0;
  ObjectHandle window = 0;
  std::uint8_t extended = 0;
  std::optional<IconItemHit> hit;
};

void route_icon_press(const IconHitContext& context, float x, float y);
// True when some processor had a press waiting: the release is then taken, completed or not.
bool route_icon_release(const IconHitContext& context, float x, float y);
// Whether a press that hit no item of the candidate still lands on its window (the fallback).
[[nodiscard]] bool pointer_in_processor_window(const IconHitContext& context, FramePoint point,
                                               const IconPressCandidate& candidate);

}  // namespace quillmere::app
