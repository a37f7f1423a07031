#pragma once
// Control surfaces and control layers: every visible item of an icon-input layout shown on its window
// (the surface) as a generated sprite object with the item's displayed bitmap and that bitmap's text.
// One set of layers per owner: owner kind 1 is an icon-input processor, owner kind 0 the window itself
// (the layout-only calls). Engine thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::uint8_t kSurfaceOwner = 0;
inline constexpr std::uint8_t kProcessorOwner = 1;

// The image-store entry a visible item shows.
struct VisibleIconItem {
  std::int32_t position = 0;  // in the layout's items
  std::string key;
  float source_x = 0, source_y = 0, width = 0, height = 0;
};
// The items with a non-zero enabled depth whose displayed bitmap has a picture, in layout order.
[[nodiscard]] std::vector<VisibleIconItem> visible_icon_items(const GraphState& graph, const IconInputLayout& layout);

// The window's valid-region origin (left, top) when it has a window record; none otherwise.
[[nodiscard]] std::optional<IntPoint> window_valid_origin(const GraphState& graph, ObjectHandle window);
// An item's position on its window: (x, y), plus the valid-region origin for base layouts (saturating).
[[nodiscard]] IntPoint icon_item_origin(const IconInputItem& item, bool base_layout, std::optional<IntPoint> valid_origin);

// Builds the owner's control layers on `surface` and answers how many items it shows. An unchanged set
// (same surface, equal layout, the same items shown) is left alone; otherwise the old set (and, for a
// processor, the surface's layout-only set) is destroyed and every visible item gets a new layer.
std::int32_t configure_control_surfaces(RuntimeState& runtime, GraphService& graph, std::uint8_t owner_kind,
                                        std::int32_t owner, std::int32_t surface, const IconInputLayout& layout);
// Removes each layer's image-cache entry, object node and text records.
void destroy_control_layers(RuntimeState& runtime, GraphService& graph, const std::set<ObjectHandle>& layers);

// The layout-only calls' back end: the window's own layers (owner kind 0), with their trace and debug line.
void configure_surface_controls(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                                const IconInputLayout& layout);

// The processor's control layers that show its item (group, item): none when the processor or the item
// does not exist.
[[nodiscard]] std::vector<ObjectHandle> matching_icon_item(const GraphState& graph, std::int32_t processor,
                                                           std::int32_t group, std::int32_t item);

}  // namespace quillmere::app
