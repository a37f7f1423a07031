#pragma once
// The legacy title screen drawn by the runtime itself (with QUILLMERE_LEGACY_TITLE_RENDER_FALLBACK): while
// the title UI is active and its pictures were loaded, the draw list starts with up to three full-screen
// title pictures and one item per title control (its normal or hover bitmap, else its area of the
// full-screen title picture). Nothing is added while a game's own menu window (an icon-input window with
// group members and a background) is visibly up, nor for a title picture the game already shows.
// Engine thread only.

#include <vector>

#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::string_view kTitleImagePrefix = "sysgrp.arc:SGTitle";
inline constexpr std::string_view kTitleBaseImage = "sysgrp.arc:SGTitle990000";
inline constexpr std::string_view kTitleSecondImage = "sysgrp.arc:SGTitle990200";
inline constexpr std::string_view kTitleTopImage = "sysgrp.arc:SGTitle990300";
inline constexpr std::string_view kTitleControlImage = "sysgrp.arc:SGTitle000000";
inline constexpr std::string_view kTitleHoverImage = "sysgrp.arc:SGTitle000001";
inline constexpr std::string_view kTitleAlternateHoverImage = "sysgrp.arc:SGTitle000003";

// Appends the title items (nothing unless the switch is on and the title UI shows).
void emit_title_fallback_items(const RuntimeState& runtime, std::vector<DrawItem>& items);

}  // namespace quillmere::app
