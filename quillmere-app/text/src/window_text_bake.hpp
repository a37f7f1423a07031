#pragma once
// A window's text baked into a bitmap's pixels on the CPU: the text records drawn on the window, the
// message parked for it and the current message when it is shown there (each complete, however far
// its reveal has gone), drawn with the window's font settings on a transparent canvas of the window's
// size, then blended into the bitmap at a position with an effect mode and opacity. Nothing fails: a
// missing window, no text or a bitmap without a picture answers 0 and leaves the bitmap as it was.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/text/src/text_draw_calls.hpp"

namespace quillmere::app {

// The record as it looks fully revealed: the reveal's whole text, rubies and style runs in place of
// the record's when the reveal holds a text.
[[nodiscard]] BitmapText clone_text_render_state(const BitmapText& record, const MessageReveal& reveal);

// The shadow a window's text is drawn with on the CPU: the window's outline when it was ever set (none
// when it was switched off); otherwise the runtime's percent shadow, all zero while its switch is off.
[[nodiscard]] BlockShadow window_text_shadow(const RuntimeState& runtime, const BitmapText& record);

// Bakes window `window`'s text into bitmap `bitmap` at (x, y) with the effect mode and opacity (the
// caller checked them); the number of records drawn. A canvas past the CPU raster budget (text on a
// window wider than 16384 pixels less the margin) answers 0 with the budget text in the raster-error slot.
std::int32_t render_bitmap_text(CpuTextContext& context, std::int32_t window, std::int32_t bitmap, std::int32_t x,
                                std::int32_t y, std::int32_t mode, std::int32_t opacity);

}  // namespace quillmere::app
