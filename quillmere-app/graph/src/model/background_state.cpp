/*
 * Classifies background kinds and builds the state that a new background starts from, the class
 * deciding its mask and position tags.
 */
#include "quillmere-app/graph/src/model/background_state.hpp"

namespace quillmere::app {

// Relies on the background kinds lying side by side in the enum, from BackN to BackMl.
bool is_background_class(GraphObjectKind kind) {
  const auto value = static_cast<std::uint8_t>(kind);
  return value >= static_cast<std::uint8_t>(GraphObjectKind::BackN) &&
         value <= static_cast<std::uint8_t>(GraphObjectKind::BackMl);
}

std::int32_t class_position_tag(GraphObjectKind background_class) {
  switch (background_class) {
    case GraphObjectKind::BackS: return 1;
    case GraphObjectKind::BackF: return 2;
    case GraphObjectKind::BackRpl: return 3;
    case GraphObjectKind::BackStr: return 4;
    case GraphObjectKind::BackMl: return 5;
    default: return 0;
  }
}

BackgroundState initial_background_state(GraphObjectKind background_class, std::int32_t render_control) {
  BackgroundState state;
  state.background_class = background_class;
  // The unset tag matters later: the BackF functions report lost subclass state when they meet it.
  state.mask.tag = background_class == GraphObjectKind::BackF ? BackgroundState::kNoMask : BackgroundState::kUnsetTag;
  state.class_position.tag = class_position_tag(background_class);
  state.render_control = render_control;
  return state;
}

}  // namespace quillmere::app
