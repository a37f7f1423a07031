#pragma once
// What every icon-input processor does when the pointer moves: its raw hit, its pointer-current (hover)
// item and a selection by the pointer, each change queued as an event for the script; the refresh of a
// processor's control layers and hit entries before its hit tests; the input-route lines the router
// writes for diagnostics, and the item lines of its traces. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere-app/input/src/icon_hit_test.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kIconEventPointerNavigation = 0x10000004;
// No route line is written once this many were written in a run.
inline constexpr std::int32_t kInputRouteLineLimit = 4096;
// The host-event value of a route line.
inline constexpr std::int32_t kInputRouteEventValue = 1001;

// The pointer moved to (x, y): every enabled processor with items and no activation waiting is
// refreshed, hit-tested and updated, in ascending handle order.
void advance_icon_pointer_state(const IconHitContext& context, float x, float y);

// Rebuilds the processor's control layers when its layout changed and gives every item that takes part
// and is missing from its input region a hit entry. Nothing without the processor or its window record.
void sync_processor_surfaces(RuntimeState& runtime, GraphService& graph, std::int32_t processor);

// One "input_route ..." line to the host ring, while the route trace and the route logging are on.
void record_input_route(RuntimeState& runtime, std::int32_t processor, const std::optional<IconItemHit>& hit,
                        std::uint8_t press, std::uint8_t up, std::uint8_t event6);

// "ord=../g../i.. res=.. rect=(x,y wxh)" for a control layer of the processor on `window`; none otherwise.
[[nodiscard]] std::optional<std::string> describe_icon_item(const GraphState& graph, const DisplayOffsets& offsets,
                                                            ObjectHandle window, std::int32_t processor,
                                                            ObjectHandle layer, const ObjectImageCacheEntry& entry);

}  // namespace quillmere::app
