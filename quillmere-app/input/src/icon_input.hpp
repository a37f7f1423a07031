#pragma once
// Icon-input processors: the layout the interpreter reads from the script's descriptor, and its
// configuration of a processor (state reset, control layers, input region, the legacy title mirror,
// hover and visuals), with the queries the script's state calls read. Engine thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"

namespace quillmere::app {

struct RuntimeState;

// What configuration reaches besides the runtime.
struct IconInputContext {
  RuntimeState& runtime;
  GraphService& graph;    // object nodes and text records of the control layers
  InputService& input;    // the event-bits drains of a new input region
  const InputHooks& hooks;  // hit tests and the surface refresh
};

// The interpreter's descriptor as the runtime keeps it.
[[nodiscard]] IconInputLayout icon_input_layout_of(const vm::GraphInputDescriptor& descriptor);

// Base layouts carry no size: each side below 1 takes the displayed picture's side, rounded half away
// from zero (saturating, NaN as 0). `image_size` answers a bitmap's visible size, none without a picture.
using IconImageSize = std::function<std::optional<std::pair<float, float>>(std::int32_t bitmap)>;
void fill_base_item_sizes(IconInputLayout& layout, const IconImageSize& image_size);
// The items with a non-zero enabled depth whose displayed bitmap has no picture, as
// "ord={}/g{}/i{} res={}" joined with "; " (the configuration trace).
[[nodiscard]] std::string icon_missing_image_text(const GraphState& graph, const IconInputLayout& layout);

// The hit entry of one item that takes part and shows a picture: at its place on the window (plus
// `valid_origin` for a base layout) with its mask picture and mask mode, inactive when disabled or without
// a mask (-2); none for another item.
[[nodiscard]] std::optional<RegionHitEntry> icon_region_hit_entry(const GraphState& graph,
                                                                  const IconInputProcessor& processor,
                                                                  const IconInputItem& item,
                                                                  const std::optional<IntPoint>& valid_origin);
// The hit entries of the items that take part and show a picture, in layout order.
[[nodiscard]] std::vector<RegionHitEntry> icon_region_hit_entries(const GraphState& graph,
                                                                  const IconInputProcessor& processor);

// One line per item that takes part and shows a picture (the configuration trace).
[[nodiscard]] std::vector<std::string> icon_item_summaries(const GraphState& graph, const IconInputProcessor& processor);

// The control id a mirrored title control takes for a processor's item index.
[[nodiscard]] std::int32_t mirrored_title_control_id(std::int32_t processor, std::int32_t index);

// Applies the layout to the processor (an unknown handle gets a new record, window 0). Never fails.
void configure_icon_input_processor(const IconInputContext& context, std::int32_t processor, IconInputLayout layout);

// Whether the input region of an enabled processor has an order key above `order_key` (unsigned): a
// selection window below it is not the topmost input.
[[nodiscard]] bool icon_input_region_above(const GraphState& graph, std::uint32_t order_key);

// Graph90_BC's words: running, state group, state item, state, local x, local y.
[[nodiscard]] std::array<std::int32_t, 6> icon_input_state_words(const IconInputProcessor& processor);
// `pop_icon_input_event` (the processor's oldest event) is the processor record's own
// (quillmere-app/state/src/graph_records.hpp).

}  // namespace quillmere::app
