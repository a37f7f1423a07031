#pragma once
// The draw items: the graph state seen as a flat list of textured rectangles (or quadrilaterals), each
// naming the image-store picture it shows. `collect_draw_items` runs the emitting passes in their fixed
// order (the legacy title screen's fallback, window backgrounds, the message caret, the object images,
// the rain drops), rewrites the object items in a finishing pass (sprite-filter outputs, the order-key
// high word), sorts the list stably into draw order and applies the pinned reordering. Index 0 is drawn first (bottom), the last item on top.
//
// Draw order: depth ascending, then order key (unsigned), then hit handle (signed). With the legacy
// reversed-ties switch the two tie-breakers run the other way (the key compared inverted, the hit handle
// as 2147483647 minus it, saturating); depth stays ascending. Items equal in all three keep their
// emission order.
//
// Every item reaching the sort has finite rectangles, corners, rotation and opacity: an item whose
// position, size or opacity came out NaN or infinite is dropped, so it cannot break the sort's ordering.
// The list is rebuilt from scratch every frame and changes nothing in the runtime.
// Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::string_view kLandscapeImagePrefix = "runtime:landscape:";

// An object item the object pass asks to keep at the front of its equal-key run: its object and picture.
struct DrawPin {
  ObjectHandle object = 0;
  std::string source_name;
};

// --- Positions in the draw-order list ---
// The first that applies: the handle's index in the draw-order list; (with a fallback) the fallback's
// index; the handle's creation serial; the fallback's serial; else the handle as an unsigned 32-bit value.
[[nodiscard]] std::uint64_t draw_list_position(const GraphState& graph, ObjectHandle handle,
                                               std::optional<ObjectHandle> fallback = std::nullopt);
// The same rule with the draw-order list indexed once, for the passes that ask for every item.
class DrawListPositions {
public:
  explicit DrawListPositions(const GraphState& graph);
  [[nodiscard]] std::uint64_t position(ObjectHandle handle, std::optional<ObjectHandle> fallback = std::nullopt) const;

private:
  [[nodiscard]] std::optional<std::uint64_t> index_of(ObjectHandle handle) const;
  [[nodiscard]] std::optional<std::uint64_t> serial_of(ObjectHandle handle) const;
  const GraphState& graph_;
  std::vector<std::pair<ObjectHandle, std::uint64_t>> indexes_;  // sorted by handle
};

// --- Groups ---
// Whether the handle is a member of any group.
[[nodiscard]] bool is_group_member(const std::map<ObjectHandle, GroupObject>& groups, ObjectHandle handle);
// The member count summed over the groups whose owner (the owner map's entry of the group) is `owner`.
[[nodiscard]] std::uint64_t group_member_counter_sum(const GraphState& graph, ObjectHandle owner);

// --- Order ---
// The number after the last ':' of a landscape picture name as the finishing pass reads it: one optional
// '+', then decimal digits only, within 32 bits; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> landscape_priority_key(std::string_view source_name);
// The finishing pass over the object items: sprite-filter outputs replace what their object shows, and
// the high word of the order key takes the landscape priority or the object's order key (low 16 bits).
void finish_object_items(const GraphState& graph, std::vector<DrawItem>& items);
// Whether `a` is drawn before `b` by the keys alone.
[[nodiscard]] bool draw_item_before(const DrawItem& a, const DrawItem& b, bool reverse_ties);
// Stable sort into draw order, then the pins in the order given.
void sort_draw_items(std::vector<DrawItem>& items, std::span<const DrawPin> pins, bool reverse_ties);
// Whether every coordinate, size, corner, rotation and the opacity of the item is finite.
[[nodiscard]] bool draw_item_finite(const DrawItem& item);

// The whole list, bottom first; the legacy title-screen fallback items (title_items.hpp) come first.
[[nodiscard]] std::vector<DrawItem> collect_draw_items(RuntimeState& runtime, const GraphNeighbours& neighbours);

}  // namespace quillmere::app
