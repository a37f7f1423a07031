#pragma once
// The background part a display object takes on when the current object switches to a background class:
// which references each class starts with, and its class position record.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

// Whether the kind is one of the twelve background classes (BackN..BackMl).
[[nodiscard]] bool is_background_class(GraphObjectKind kind);
// The class position tag a class starts with: 1 BackS, 2 BackF, 3 BackRpl, 4 BackStr, 5 BackMl, else 0.
[[nodiscard]] std::int32_t class_position_tag(GraphObjectKind background_class);
// The background part of a freshly classed background: no references, the mask state of the class (none
// for BackF, unset for the others), the class position tag at (0, 0) and the given render control.
[[nodiscard]] BackgroundState initial_background_state(GraphObjectKind background_class, std::int32_t render_control);

}  // namespace quillmere::app
