/*
 * Resolves the collected items into the list that is drawn, and answers point queries on it.
 * `build_draw_list` filters before it lifts, so a stale background is gone before the lift looks
 * for its reference background. Both steps judge an item through the graph entries of its object,
 * and items without an object pass through unchanged. Hit testing walks the finished list from its
 * end, so it sees lifted sprites where they are drawn.
 */
#include "quillmere-app/graph/src/draw/draw_list.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/backgrounds.hpp"

namespace quillmere::app {

namespace {

// Whether the bitmap still has the slot revision the background recorded.
bool slot_current(const GraphState& graph, std::int32_t bitmap, std::uint64_t revision) {
  // A slot that no longer exists counts as changed.
  const auto slot = graph.bitmap_slots.find(bitmap);
  return slot != graph.bitmap_slots.end() && slot->second.revision == revision;
}

// The secondary reference of a dual-bitmap or masked background: a bitmap must be current; a colour code
// must be one the class draws.
bool secondary_current(const GraphState& graph, const BackgroundState::Secondary& secondary, bool masked) {
  switch (secondary.tag) {
    case BackgroundState::kBitmapTag: return slot_current(graph, secondary.bitmap, secondary.revision);
    case BackgroundState::kSentinelTag: {
      // Under this tag the `bitmap` field carries a colour code instead of a slot number, so there
      // is no revision to compare.
      const std::int32_t code = secondary.bitmap;
      if (code == kBlackSentinel || code == kWhiteSentinel) return true;
      // These two codes count as current only for a masked background; a dual-bitmap one that has
      // them is stale.
      return masked && (code == kNoPictureSentinel || code == -1);
    }
    default: return false;
  }
}

// Whether a background of the four self-assembled classes was built from bitmaps that have changed since.
bool background_stale(const GraphState& graph, const BackgroundState& back) {
  const GraphObjectKind kind = back.background_class;
  // Backgrounds of other classes are not tracked here and never count as stale.
  if (kind != GraphObjectKind::BackN && kind != GraphObjectKind::BackB && kind != GraphObjectKind::BackS &&
      kind != GraphObjectKind::BackF)
    return false;
  // All four classes need a primary bitmap, so a missing one is as stale as a changed one.
  if (!back.primary || !slot_current(graph, back.primary->bitmap, back.primary->revision)) return true;
  switch (kind) {
    case GraphObjectKind::BackS:
      if (!back.quadrants) return true;
      return std::any_of(back.quadrants->begin(), back.quadrants->end(), [&](const BitmapReference& quadrant) {
        return !slot_current(graph, quadrant.bitmap, quadrant.revision);
      });
    case GraphObjectKind::BackB: return !secondary_current(graph, back.secondary, false);
    case GraphObjectKind::BackF:
      if (!secondary_current(graph, back.secondary, true)) return true;
      // An unset mask makes the background stale. Of the other tags, only a present mask has a
      // bitmap whose revision must match.
      if (back.mask.tag == BackgroundState::kUnsetTag) return true;
      return back.mask.tag == BackgroundState::kMaskPresent && !slot_current(graph, back.mask.bitmap, back.mask.revision);
    default: return false;
  }
}

bool item_stale(const GraphState& graph, const DrawItem& item) {
  if (!item.object) return false;
  const auto object = graph.display_objects.find(*item.object);
  if (object == graph.display_objects.end() || !object->second.background) return false;
  return background_stale(graph, *object->second.background);
}

bool lifts_above_backgrounds(const GraphState& graph, const DrawItem& item) {
  if (!item.object) return false;
  const auto object = graph.display_objects.find(*item.object);
  if (object == graph.display_objects.end()) return false;
  const auto mode = object->second.properties.find("target-object-mode");
  return mode != object->second.properties.end() && (mode->second == 5 || mode->second == 6);
}

bool full_screen_background(const GraphState& graph, const DrawItem& item) {
  if (!item.object) return false;
  const auto node = graph.objects.nodes.find(*item.object);
  return node != graph.objects.nodes.end() &&
         (node->second.kind == GraphObjectKind::BackF || node->second.kind == GraphObjectKind::BackMl);
}

// Half-open, so a point on the edge shared by two adjacent spans belongs to one of them. With
// start 10 and size 5, 10 is inside and 15 is not; a size of zero or less contains nothing.
bool inside_span(float p, float start, float size) { return start <= p && p < start + size; }

}  // namespace

void drop_stale_draw_items(const GraphState& graph, std::vector<DrawItem>& items) {
  std::erase_if(items, [&](const DrawItem& item) { return item_stale(graph, item); });
}

// Moves qualifying sprites to just after the reference background and keeps their order among
// themselves. With a mode 5 sprite S at depth 1, a plain item P, a background B at depth 4 and an
// item Q, the list S, P, B, Q becomes P, B, S, Q.
void lift_sprite_mode_items(const GraphState& graph, std::vector<DrawItem>& items) {
  const auto last = std::find_if(items.rbegin(), items.rend(),
                                 [&](const DrawItem& item) { return full_screen_background(graph, item); });
  if (last == items.rend()) return;
  // Turns the reverse iterator into a forward index: for the last of three items it gives 3 - 0 -
  // 1 = 2.
  const auto top = static_cast<std::size_t>(items.rend() - last - 1);
  // Copied now because the loop moves the items out of the vector.
  const std::int32_t depth = items[top].depth;
  std::vector<DrawItem> kept;
  std::vector<DrawItem> lifted;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    DrawItem& item = items[i];
    // Only a strictly smaller depth qualifies, so a sprite at the background's own depth stays
    // below it.
    if (i < top && item.depth < depth && lifts_above_backgrounds(graph, item)) {
      lifted.push_back(std::move(item));
      continue;
    }
    kept.push_back(std::move(item));
    // The background has just been added, so the lifted items follow it directly. None can be
    // collected later, since lifting needs `i < top`.
    if (i == top) std::move(lifted.begin(), lifted.end(), std::back_inserter(kept));
  }
  items = std::move(kept);
}

std::vector<DrawItem> build_draw_list(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  std::vector<DrawItem> items = collect_draw_items(runtime, neighbours);
  drop_stale_draw_items(runtime.graph, items);
  lift_sprite_mode_items(runtime.graph, items);
  return items;
}

// Tests the upright destination rectangle; corners and rotation play no part.
bool draw_item_contains(const DrawItem& item, FramePoint point) {
  const FloatRect& dest = item.dest_rect;
  if (!inside_span(point.x, dest.x, dest.width) || !inside_span(point.y, dest.y, dest.height)) return false;
  if ((item.clip_flags & kClipValid) == 0) return true;
  const FloatRect& clip = item.clip_rect;
  return clip.width > 0 && clip.height > 0 && inside_span(point.x, clip.x, clip.width) &&
         inside_span(point.y, clip.y, clip.height);
}

// Items with hit handle 0 do not block the search, so an item beneath one can still be hit.
std::optional<ObjectHandle> topmost_hit_at(std::span<const DrawItem> items, FramePoint point) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->hit_handle != 0 && draw_item_contains(*it, point)) return it->hit_handle;
  return std::nullopt;
}

void trace_draw_list(GraphCallState& graph_calls, std::span<const DrawItem> items) {
  // Leaving here spares the formatting of every item while the ring is off.
  if (!graph_calls.debug_ring_enabled) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DrawItem& item = items[i];
    const FloatRect& d = item.dest_rect;
    push_debug_log_line(graph_calls, fmt::format("draw[{}] {} depth={} key={:#x} dest=({},{},{},{})", i,
                                                 item.source_name, item.depth, item.order_key, d.x, d.y, d.width,
                                                 d.height));
  }
}

}  // namespace quillmere::app
