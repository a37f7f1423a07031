#pragma once
// The resolved draw list: the one entry through which the frame build, hit testing, snapshots and the
// image sweep get the draw list. It drops the items of a background whose bitmaps changed since its
// picture was built (the picture is being rebuilt), and lifts sprites of modes 5 and 6 that lie below
// the topmost masked or multi-layer background to just above it; after a lift the list is no longer
// sorted by depth, and consumers draw it in list order.
// Engine thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_items.hpp"

namespace quillmere::app {

// `collect_draw_items`, then the staleness filter and the lift. Bottom first; the caller owns the list.
[[nodiscard]] std::vector<DrawItem> build_draw_list(RuntimeState& runtime, const GraphNeighbours& neighbours);

// The two resolution steps on their own.
// Keeps the items whose background object (when the item has one) still matches its bitmap slots.
void drop_stale_draw_items(const GraphState& graph, std::vector<DrawItem>& items);
void lift_sprite_mode_items(const GraphState& graph, std::vector<DrawItem>& items);

// Whether the point (logical frame pixels) is inside the item: x <= px < x + width and the same for y,
// and inside a valid clip rectangle with positive sides by the same rule.
[[nodiscard]] bool draw_item_contains(const DrawItem& item, FramePoint point);
// The hit handle of the topmost item under the point whose hit handle is not 0; none when there is none.
[[nodiscard]] std::optional<ObjectHandle> topmost_hit_at(std::span<const DrawItem> items, FramePoint point);

// With the debug ring on, one line per item, bottom first:
// "draw[{i}] {source} depth={depth} key={order key as 0x hex} dest=({x},{y},{w},{h})".
void trace_draw_list(GraphCallState& graph_calls, std::span<const DrawItem> items);

}  // namespace quillmere::app
