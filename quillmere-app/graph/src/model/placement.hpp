#pragma once
// Moving an object, by what it is: the current background stores the seam or origin point of its class
// and rebuilds its picture; a landscape moves its origin; any other object keeps its master-relative
// offset and carries its slaves (and theirs) along, each object once even when the owner map loops. Also
// the two offset setters and the mask-alpha setter, which reach the object's whole subtree.
// Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The class position rule: the record a background class takes for the point (x, y). BackS (tag 1) takes
// only points of the screen, 0 <= x <= width and 0 <= y <= height of the logical size as set; BackF (2),
// BackRpl (3), BackStr (4) and BackMl (5) take any point; the other classes none.
[[nodiscard]] std::optional<BackgroundState::ClassPosition> class_position_rule(const DisplayState& display,
                                                                               GraphObjectKind background_class,
                                                                               std::int32_t x, std::int32_t y);

// Moves the object to (x, y) pixels by its class (above). A background whose class refuses the point is
// left as it was; errors of the pictures rebuilt on the way are dropped (the object keeps its last one).
void set_object_position_by_class(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                  std::int32_t x, std::int32_t y);

// The offset calls: 0x36 sets the secondary offset, 0x37 the primary one (any other number does
// nothing), for the object and every object of its subtree; each records (x, y) under the number in its
// parameter map and gives every layer entry of its layers the sum of both offsets (saturating) as draw
// offset. No picture is rebuilt.
inline constexpr std::uint8_t kSecondaryOffsetCall = 0x36;
inline constexpr std::uint8_t kPrimaryOffsetCall = 0x37;
void set_object_offsets(RuntimeState& runtime, ObjectHandle object, std::uint8_t call_number, std::int32_t x,
                        std::int32_t y);

// The mask alpha (0 visible .. 256 hidden; above 255 hides) and its stored copy for the object and its
// subtree, then each one's BackF picture is rebuilt (failures dropped).
void set_object_mask_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                           std::int32_t value);

}  // namespace quillmere::app
