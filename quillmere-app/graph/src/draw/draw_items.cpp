/*
 * Builds the frame's item list by emitting, rewriting, filtering, sorting and finally pinning, all
 * driven by `collect_draw_items`. The finishing pass has to run before the sort, because it
 * rewrites part of the order key that the sort compares, and before the finite filter, because it
 * can replace rectangles. The sort, the pins and `draw_item_before` all compare through
 * `draw_tie_keys`, so the reversed rule lives in one place. `DrawListPositions` is built once per
 * collection and travels to the passes in the draw context.
 */
#include "quillmere-app/graph/src/draw/draw_items.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere-app/graph/src/draw/rain_items.hpp"
#include "quillmere-app/graph/src/draw/title_items.hpp"
#include "quillmere-app/graph/src/draw/window_object_items.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint64_t kLowWordMask = 0xFFFFFFFFull;

// Keeps bits 0 to 31, writes the low 16 bits of `high` to bits 32 to 47 and clears the rest. Key
// 0x500000007 with high 0x12345 gives 0x234500000007.
std::uint64_t with_high_word(std::uint64_t key, std::uint32_t high) {
  return (key & kLowWordMask) | (std::uint64_t{high & 0xFFFFu} << 32);
}

// The tie-breakers as the current rule compares them, ascending.
struct DrawTieKeys {
  // The defaulted comparison goes through the fields in declaration order, so moving one changes
  // the draw order.
  std::int32_t depth = 0;
  std::uint64_t order_key = 0;
  std::int32_t hit = 0;
  friend auto operator<=>(const DrawTieKeys&, const DrawTieKeys&) = default;
};

// Inverting the key's bits reverses its unsigned order. The hit handle is subtracted in 64 bits
// because a negative one would overflow 32: -1 gives 2147483648, which is clamped to 2147483647,
// so it ties with hit handle 0.
DrawTieKeys draw_tie_keys(const DrawItem& item, bool reverse_ties) {
  if (!reverse_ties) return {item.depth, item.order_key, item.hit_handle};
  const std::int64_t hit = std::int64_t{std::numeric_limits<std::int32_t>::max()} - item.hit_handle;
  return {item.depth, ~item.order_key,
          static_cast<std::int32_t>(std::clamp<std::int64_t>(hit, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()))};
}

bool finite_rect(const FloatRect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) && std::isfinite(rect.height);
}

// Needs a sorted list: equal keys are then adjacent, so a rotation stays inside one run and cannot
// disturb the order. For equal-key items A1, B, A2 with a pin on A2, the first item of the same
// object is A1, and the result is A2, A1, B. A later pin in the same run lands in front of an
// earlier one.
void apply_pins(std::vector<DrawItem>& items, std::span<const DrawPin> pins, bool reverse_ties) {
  for (const DrawPin& pin : pins) {
    const auto pinned = std::find_if(items.begin(), items.end(), [&](const DrawItem& item) {
      return item.object == pin.object && item.source_name == pin.source_name;
    });
    // A pin matches the name left by the finishing pass; one whose item was dropped or renamed has
    // no effect.
    if (pinned == items.end()) continue;
    const DrawTieKeys keys = draw_tie_keys(*pinned, reverse_ties);
    const auto first = std::find_if(items.begin(), items.end(), [&](const DrawItem& item) {
      return item.object == pin.object && draw_tie_keys(item, reverse_ties) == keys;
    });
    if (first < pinned) std::rotate(first, pinned, pinned + 1);
  }
}

}  // namespace

std::uint64_t draw_list_position(const GraphState& graph, ObjectHandle handle, std::optional<ObjectHandle> fallback) {
  return DrawListPositions(graph).position(handle, fallback);
}

// Holds a reference, so the graph must outlive this object. The indexes are a snapshot that does
// not see later changes to the draw order, while serials are looked up in the graph at each call.
DrawListPositions::DrawListPositions(const GraphState& graph) : graph_(graph) {
  const std::vector<ObjectHandle>& order = graph.objects.draw_order;
  indexes_.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) indexes_.emplace_back(order[i], i);
  // The first place of a handle listed twice is the one a scan from the front finds.
  std::stable_sort(indexes_.begin(), indexes_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::uint64_t> DrawListPositions::index_of(ObjectHandle handle) const {
  const auto it = std::lower_bound(indexes_.begin(), indexes_.end(), handle,
                                   [](const auto& entry, ObjectHandle h) { return entry.first < h; });
  if (it == indexes_.end() || it->first != handle) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> DrawListPositions::serial_of(ObjectHandle handle) const {
  const auto node = graph_.objects.nodes.find(handle);
  if (node == graph_.objects.nodes.end()) return std::nullopt;
  return node->second.serial;
}

// Both list lookups come before either serial. With draw order {7, 3}, handle 9 with fallback 3
// gets 1, even if 9 has a serial of its own.
std::uint64_t DrawListPositions::position(ObjectHandle handle, std::optional<ObjectHandle> fallback) const {
  if (auto at = index_of(handle)) return *at;
  if (fallback)
    if (auto at = index_of(*fallback)) return *at;
  if (auto at = serial_of(handle)) return *at;
  if (fallback)
    if (auto at = serial_of(*fallback)) return *at;
  return static_cast<std::uint32_t>(handle);
}

bool is_group_member(const std::map<ObjectHandle, GroupObject>& groups, ObjectHandle handle) {
  return std::any_of(groups.begin(), groups.end(),
                     [&](const auto& group) { return group.second.members.contains(handle); });
}

// Groups without an owner entry add nothing, and a handle that belongs to two of the owner's
// groups counts twice.
std::uint64_t group_member_counter_sum(const GraphState& graph, ObjectHandle owner) {
  std::uint64_t sum = 0;
  for (const auto& [handle, group] : graph.groups) {
    const auto owned = graph.owners.find(handle);
    if (owned != graph.owners.end() && owned->second == owner) sum += group.members.size();
  }
  return sum;
}

std::optional<std::uint32_t> landscape_priority_key(std::string_view source_name) {
  if (source_name.size() < kLandscapeImagePrefix.size() || !source_name.starts_with(kLandscapeImagePrefix))
    return std::nullopt;
  // The prefix itself ends in ':', so `rfind` succeeds here. "runtime:landscape:sky:+12" gives 12,
  // while the bare prefix leaves no digits and gives none.
  std::string_view digits = source_name.substr(source_name.rfind(':') + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot wrap however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void finish_object_items(const GraphState& graph, std::vector<DrawItem>& items) {
  for (DrawItem& item : items) {
    // Items that belong to no object keep the key their pass gave them.
    if (!item.object) continue;
    // The replacement comes first because it changes the picture name that the landscape test
    // below reads. Depth, opacity, clip and blend mode stay as emitted.
    if (const auto output = graph.sprite_filter_outputs.find(*item.object); output != graph.sprite_filter_outputs.end()) {
      const SpriteFilterOutput& made = output->second;
      const auto width = static_cast<float>(made.width);
      const auto height = static_cast<float>(made.height);
      item.source_name = made.image_key;
      item.dest_rect = {made.x, made.y, width, height};
      item.source_rect = {0, 0, width, height};
      item.corners.reset();
      item.rotation = 0;
      item.ignore_source_alpha = 0;
      item.linear_filter = 0;
    }
    if (item.source_name.starts_with(kLandscapeImagePrefix)) {
      // A landscape name without a readable number keeps its key; it does not fall back to the
      // object's order key.
      if (const auto priority = landscape_priority_key(item.source_name))
        item.order_key = with_high_word(item.order_key, *priority);
    } else if (const auto key = object_order_key(graph, *item.object)) {
      item.order_key = with_high_word(item.order_key, *key);
    }
  }
}

bool draw_item_before(const DrawItem& a, const DrawItem& b, bool reverse_ties) {
  return draw_tie_keys(a, reverse_ties) < draw_tie_keys(b, reverse_ties);
}

void sort_draw_items(std::vector<DrawItem>& items, std::span<const DrawPin> pins, bool reverse_ties) {
  // The keys are sorted with the items' indexes and the items then moved into place along the cycles of
  // that permutation, each about once: a merge sort of the items themselves moves each several times.
  struct Keyed {
    DrawTieKeys keys;
    std::size_t index = 0;
  };
  // Sorting small key records leaves the items alone until their final places are known.
  // `order[i].index` then names the item that belongs at place i.
  std::vector<Keyed> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.push_back({draw_tie_keys(items[i], reverse_ties), i});
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) { return a.keys < b.keys; });
  for (std::size_t start = 0; start < order.size(); ++start) {
    // Either the item was in place from the start or an earlier cycle has already put it there.
    if (order[start].index == start) continue;
    // Lifting out the first item opens a gap that the cycle fills step by step. For items C, A, B
    // the sorted indexes are 1, 2, 0: A moves to place 0, B to place 1, and the held C closes the
    // cycle at place 2.
    DrawItem held = std::move(items[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = order[at].index;
      order[at].index = at;  // placed
      if (from == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
  apply_pins(items, pins, reverse_ties);
}

bool draw_item_finite(const DrawItem& item) {
  // The clip rectangle must be finite even when the item's flags do not mark it valid.
  if (!finite_rect(item.dest_rect) || !finite_rect(item.source_rect) || !finite_rect(item.clip_rect)) return false;
  if (!std::isfinite(item.opacity) || !std::isfinite(item.rotation)) return false;
  if (item.corners)
    for (const DrawPoint& corner : *item.corners)
      if (!std::isfinite(corner.x) || !std::isfinite(corner.y)) return false;
  return true;
}

// `neighbours.input` and `neighbours.messages` are dereferenced unchecked, so both must be set.
std::vector<DrawItem> collect_draw_items(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const GraphState& graph = runtime.graph;
  const DrawPassContext context{graph, runtime.display, display_offsets(runtime, neighbours), DrawListPositions(graph)};
  std::vector<DrawItem> items;
  items.reserve(graph.windows.size() + 1 + graph.image_cache.size());
  std::vector<DrawPin> pins;
  // The order of these calls is the emission order, which decides between items with equal keys.
  emit_title_fallback_items(runtime, items);
  emit_window_backgrounds(context, items);
  emit_message_caret(context, items);
  // This pass also fills `pins`, which are applied only after the sort.
  emit_object_images(context, runtime, *neighbours.input, *neighbours.messages, items, pins);
  emit_rain_drops(graph, items);
  finish_object_items(graph, items);
  std::erase_if(items, [](const DrawItem& item) { return !draw_item_finite(item); });
  sort_draw_items(items, pins, runtime.switches.legacy_reverse_equal_depth);
  return items;
}

}  // namespace quillmere::app
