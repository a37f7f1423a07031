#pragma once
// Which layer of the screen owns the pointer: the registered pointer scopes cover the whole screen, and
// the pointer regions, selection items and input regions under the pointer add their own keys. A scope
// owns the pointer when it is the greatest key among the layers that catch it. Engine thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Whether the point lies on the logical screen (a side of 0 or less counts as 1280 or 720).
[[nodiscard]] bool pointer_on_logical_screen(const RuntimeState& runtime, std::optional<FramePoint> pointer);

// The layers of the four sources in gathering order (registered pointer scopes first).
[[nodiscard]] std::vector<KeyedHit> gather_pointer_layers(RuntimeState& runtime, const InputHooks& hooks,
                                                         std::optional<FramePoint> pointer);

// True exactly when `scope` is the greatest key among the layers that catch the pointer; false at once
// while the input configuration is off.
[[nodiscard]] bool collect_live_input_items(RuntimeState& runtime, const InputHooks& hooks, std::uint32_t scope,
                                            std::optional<FramePoint> pointer);

}  // namespace quillmere::app
