/*
 * Checks and runs calls 40..4A, which edit the layers held in the graph state's `backml`. The
 * entry point graph91_backml_call reads the argument list without taking it, lets the checks
 * refuse, and only then pops the values and hands them to the back end for 40 or to
 * run_backml_layer_call for the rest. The first check counts positions from the start of the list
 * and the later ones within its last k values, so surplus arguments make them look at different
 * numbers. 40 has to come first, because it sets both the active flag and the background class
 * that the other calls test.
 */
#include "quillmere-app/graph/src/calls/backml.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/background_state.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::fail;
using graph_call_results::none;

// These limits are unsigned because the checks cast a signed script value before comparing. A
// negative value then turns into a huge one, so a single comparison covers both ends of the range.
constexpr std::uint32_t kLastBackMlLayer = kBackMlLayerCount - 1;
constexpr std::uint32_t kLastRegistryBitmap = 0x3FFF;
constexpr std::uint32_t kMaxBlendParameter = 256;

// The range test comes first and also drops negatives: -1 becomes 0xFFFFFFFF, which is above
// 0x3FFF. A number inside the range still needs an existing slot.
bool backml_bitmap_registered(const GraphState& graph, std::int32_t bitmap) {
  return static_cast<std::uint32_t>(bitmap) <= kLastRegistryBitmap && graph.bitmap_slots.contains(bitmap);
}

// An absent slot gives revision 0. Both callers test that the slot exists before they bind a
// bitmap.
std::uint64_t backml_slot_revision(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap);
  return slot != graph.bitmap_slots.end() ? slot->second.revision : 0;
}

bool backml_blend_selector(std::int32_t value) { return validate_effect_mode(value).has_value(); }

// The layer a call may change: 0..7 while the multi-layer mode is on.
BackMlLayer* usable_backml_layer(GraphState& graph, std::int32_t layer) {
  // Null covers both reasons a layer can't be changed, the mode being off and an index outside
  // 0..7; index -1 fails through the unsigned cast. Callers must test for null before writing.
  if (!graph.backml.active || static_cast<std::uint32_t>(layer) > kLastBackMlLayer) return nullptr;
  return &graph.backml.layers[static_cast<std::size_t>(layer)];
}

// The English reason of the first check, over the whole list counted from its start.
std::optional<std::string> backml_first_check(const GraphState& graph, std::uint16_t number,
                                              std::span<const std::int32_t> list) {
  // Gives a refusal text when the list is too short and nothing otherwise. It has to run before
  // the list is indexed, since the span does no bounds checking of its own here.
  const auto short_of = [&](std::size_t needed) -> std::optional<std::string> {
    if (list.size() >= needed) return std::nullopt;
    return fmt::format("expected at least {} arguments, got {}", needed, list.size());
  };
  // 40 is judged apart from the others because it needs no multi-layer background yet. Eight
  // values are enough here, as the highest position read is 7; the ninth, the bilinear value, is
  // not looked at.
  if (number == 0x40) {
    if (auto refusal = short_of(8)) return refusal;
    if (list[6] == 0 || list[7] == 0) return "scale is zero";
    if (!backml_bitmap_registered(graph, list[2])) return "bitmap is missing or outside registry";
    return std::nullopt;
  }
  // The background is tested before the length, so an empty list on another kind of background is
  // refused for the background and not for the count.
  if (!current_background_is_backml(graph)) return "current background is not BackML";
  if (auto refusal = short_of(1)) return refusal;
  if (static_cast<std::uint32_t>(list[0]) > kLastBackMlLayer) return "layer index exceeds seven";
  // Only the calls whose second or later values are restricted appear here. The others pass with
  // just a valid layer index, and a wrong count among them is dropped later without an error.
  switch (number) {
    case 0x44:
      if (auto refusal = short_of(2)) return refusal;
      if (!backml_blend_selector(list[1])) return "invalid blend selector";
      break;
    case 0x45:
      if (auto refusal = short_of(2)) return refusal;
      // 256 itself is accepted and 257 is refused; a negative value is refused too, through the
      // cast.
      if (static_cast<std::uint32_t>(list[1]) > kMaxBlendParameter) return "blend parameter exceeds256";
      break;
    case 0x46:
      if (auto refusal = short_of(2)) return refusal;
      if (!backml_bitmap_registered(graph, list[1])) return "bitmap is missing or outside registry";
      break;
    case 0x47:
      if (auto refusal = short_of(4)) return refusal;
      // For 47 the list is layer, angle, scale x, scale y, bilinear, so the scales sit at 2 and 3.
      // Four values satisfy this check although the call takes five.
      if (list[2] == 0 || list[3] == 0) return "scale is zero";
      break;
    default: break;
  }
  return std::nullopt;
}

// The engine family's check of 41..4A over the call's last k values (fewer when the list is shorter).
std::optional<std::string> backml_second_check(const GraphState& graph, std::uint16_t number,
                                               std::span<const std::int32_t> tail) {
  // A position beyond the tail reads as nothing, and a check that depends on it is then skipped
  // instead of failing. This is how a short list gets through to the count test that follows the
  // pop.
  const auto at = [&](std::size_t i) -> std::optional<std::int32_t> {
    return i < tail.size() ? std::optional(tail[i]) : std::nullopt;
  };
  // The second value is judged before the mode and the layer. When several things are wrong at
  // once, this order decides which message the script receives.
  const std::optional<std::int32_t> second = at(1);
  if (second) {
    GraphCheck value_check;
    if (number == 0x46 && *second != -1) value_check = validate_bitmap_number(*second);
    if (number == 0x45) value_check = validate_effect_level(*second);
    if (number == 0x44) value_check = validate_effect_mode(*second);
    if (!value_check) return value_check.error();
  }
  // This tests the state's own flag, while the first check tested the class of the current
  // background object. They are separate pieces of state, and both must agree before a layer is
  // touched.
  if (!graph.backml.active) return "背景表示モードがマルチレイヤモードではありません";
  if (const auto layer = at(0); layer && static_cast<std::uint32_t>(*layer) > kLastBackMlLayer)
    return fmt::format("指定されたレイヤー [ {} ] は無効です", *layer);
  // -1 is exempt here as it is in the range check above. The first check refuses -1 at position 1
  // of the whole list, so the exemption only counts when surplus arguments shift the tail: for 0,
  // 3, -1, 0, 0 the first check reads 3 and this one reads -1.
  if (number == 0x46 && second && *second != -1 && !graph.bitmap_slots.contains(*second))
    return fmt::format("指定されたビットマップ [ {} ] は無効です", *second);
  // Both scales must be present to be judged. With a full tail of five they are at positions 2 and
  // 3, as in the first check.
  if (number == 0x47)
    if (const auto sx = at(2), sy = at(3); sx && sy && (*sx == 0 || *sy == 0))
      return fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", *sx, *sy);
  return std::nullopt;
}

// The call's own check of 40 over the last nine values.
std::optional<std::string> backml_init_check(const GraphState& graph, std::span<const std::int32_t, 9> values) {
  // Position 2 is the bitmap and positions 6 and 7 are the scales, in the order
  // init_multi_layer_background unpacks. The number's range is judged before its existence, so
  // each problem has its own message.
  const std::int32_t bitmap = values[2];
  if (auto ok = validate_bitmap_number(bitmap); !ok) return ok.error();
  if (!graph.bitmap_slots.contains(bitmap)) return fmt::format("指定されたビットマップ [ {} ] は無効です", bitmap);
  if (values[6] == 0 || values[7] == 0)
    return fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", values[6], values[7]);
  return std::nullopt;
}

void render_backml(RuntimeState& runtime, GraphNeighbours& neighbours) {
  neighbours.effects->render_backml_layers(runtime);
}

// 41..4A once their values are taken; `values` holds exactly what the call popped.
vm::NativeCallResult run_backml_layer_call(GraphCallContext& context, std::uint16_t number,
                                           std::span<const std::int32_t> values) {
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  // 46 is handled before the general count test because its bitmap number is validated even when
  // the count is wrong. With two or three values a bad number still fails the call, while a good
  // one ends it without any change.
  if (number == 0x46) {
    if (values.size() < 2) return none();
    if (auto ok = validate_bitmap_number(values[1]); !ok) return fail(ok.error());
    if (values.size() == 4)
      set_multi_layer_bitmap(runtime, context.neighbours, values[0], values[1], values[2], values[3]);
    return none();
  }
  // A wrong count ends the call quietly. Past this line the indexes used below are within
  // `values`, since each case reads no further than its own count.
  if (values.size() != backml_arg_count(number)) return none();
  // The back end looks up the layer, rejects zero scales and redraws by itself, so 47 returns
  // before the shared redraw at the end.
  if (number == 0x47) {
    set_multi_layer_transform(runtime, context.neighbours, values[0], values[1], values[2], values[3], values[4]);
    return none();
  }
  BackMlLayer* layer = usable_backml_layer(graph, values[0]);
  if (layer == nullptr) return none();
  switch (number) {
    case 0x41:
      graph.backml.selected_layer = static_cast<std::uint32_t>(values[0]);
      return none();  // a selection draws nothing new
    // Any non-zero value is stored as 1, so the flag holds just 0 or 1.
    case 0x42: layer->enabled = values[1] != 0 ? 1 : 0; break;
    case 0x43: layer->anchor = {values[1], values[2]}; break;
    case 0x44: layer->blend_mode = values[1]; break;
    case 0x45:
      // Repeated on the popped values, because with surplus arguments the first check looked at a
      // different position. For 0, 10, 20 it saw 10, while the last two values are 10 and 20 and
      // the level is 20.
      if (static_cast<std::uint32_t>(values[1]) > kMaxBlendParameter) return none();
      layer->blend_level = values[1];
      break;
    case 0x48: layer->angle_curve = values[1];
      layer->scale_curve = values[2]; break;
    case 0x49: layer->source_velocity = {values[1], values[2]}; break;
    case 0x4A:
      layer->angle_velocity = values[1];
      layer->scale_x_velocity = values[2];
      layer->scale_y_velocity = values[3];
      break;
    default: return none();
  }
  // Shared by the cases that changed a field; the selection and the refused values have already
  // returned.
  render_backml(runtime, context.neighbours);
  return none();
}

}  // namespace

// The count serves three purposes: it sizes the tail the later checks see, it says how many values
// to pop, and it is compared with what the pop really gave. Zero marks a number outside this
// group.
std::size_t backml_arg_count(std::uint16_t number) {
  switch (number) {
    case 0x40: return 9;
    case 0x41: return 1;
    case 0x42: case 0x44: case 0x45: return 2;
    case 0x43: case 0x48: case 0x49: return 3;
    case 0x46: case 0x4A: return 4;
    case 0x47: return 5;
    default: return 0;
  }
}

// With no current object the root is asked instead. A handle with no object, or an object without
// a background, answers false.
bool current_background_is_backml(const GraphState& graph) {
  const auto object = graph.display_objects.find(graph.current_object.value_or(kRootHandle));
  return object != graph.display_objects.end() && object->second.background &&
         object->second.background->background_class == GraphObjectKind::BackMl;
}

vm::NativeCallResult graph91_backml_call(GraphCallContext& context, vm::NativeCall& call) {
  const std::uint16_t number = call.number;
  const std::size_t count = backml_arg_count(number);
  // A number from outside the group is reported as not handled, before its arguments are looked
  // at, and not as a failure.
  if (count == 0) return vm::NativeCallResult::not_handled();
  const GraphState& graph = context.runtime.graph;
  const std::vector<std::int32_t> list = graph91_int_values(call.args);
  if (auto refusal = backml_first_check(graph, number, list))
    return fail(fmt::format("91:{:02X}: {}", number, *refusal));
  // The minimum keeps `last` within the list, as asking a span for more elements than it has is
  // undefined. Five values for 44 give a tail of positions 3 and 4, while the first check read 0
  // and 1.
  const std::span<const std::int32_t> tail = std::span(list).last(std::min(count, list.size()));
  if (number == 0x40) {
    // `first<9>` needs nine elements, so eight values, which pass the first check, skip this one.
    // The count test after the pop then decides.
    if (list.size() >= 9)
      if (auto refusal = backml_init_check(graph, tail.first<9>())) return fail(std::move(*refusal));
    const std::vector<std::int32_t> values = pop_graph91_int_args(call, count);
    if (values.size() != count) return none();
    std::array<std::int32_t, 9> init{};
    std::copy(values.begin(), values.end(), init.begin());
    init_multi_layer_background(context.runtime, context.neighbours, init);
    return none();
  }
  if (auto refusal = backml_second_check(graph, number, tail)) return fail(std::move(*refusal));
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, count);
  return run_backml_layer_call(context, number, values);
}

void init_multi_layer_background(RuntimeState& runtime, GraphNeighbours& neighbours,
                                 const std::array<std::int32_t, 9>& values) {
  const auto [dx, dy, bitmap, source_x, source_y, angle, scale_x, scale_y, bilinear] = values;
  GraphState& graph = runtime.graph;
  // Leaves before anything is written, so a refused request keeps the earlier layers, the flag and
  // the background as they were.
  if (!graph.bitmap_slots.contains(bitmap) || scale_x == 0 || scale_y == 0) return;
  // Layers 1..7 survive a second initialisation of a background that is already multi-layer.
  if (!current_background_is_backml(graph)) graph.backml = BackMlState{};
  BackMlState& backml = graph.backml;
  backml.active = true;
  backml.anchor = {dx, dy};
  // Must stay after the reset decision above. Once the class is BackMl, that test would answer
  // true and layers left from an earlier background would not be cleared.
  const ObjectHandle handle = set_current_object_class(runtime, GraphObjectKind::BackMl);
  if (const auto object = graph.display_objects.find(handle);
      object != graph.display_objects.end() && object->second.background)
    object->second.background->class_position = {class_position_tag(GraphObjectKind::BackMl), {dx, dy}};
  display_object_entry(graph, handle).position = {dx, dy};
  backml.selected_layer = 0;
  // Fields not written below, such as the blend mode and the velocities, keep their values when 40
  // runs again over a background that is already multi-layer.
  BackMlLayer& layer = backml.layers[0];
  layer.bound = 1;
  layer.enabled = 1;
  layer.bitmap = bitmap;
  layer.bitmap_revision = backml_slot_revision(graph, bitmap);
  layer.anchor = {dx, dy};
  layer.source = {source_x, source_y};
  layer.angle = angle;
  layer.scale_x = scale_x;
  layer.scale_y = scale_y;
  layer.bilinear = bilinear;
  render_backml(runtime, neighbours);
}

void set_multi_layer_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t layer_index,
                            std::int32_t bitmap, std::int32_t source_x, std::int32_t source_y) {
  GraphState& graph = runtime.graph;
  BackMlLayer* layer = usable_backml_layer(graph, layer_index);
  // The enable flag is not touched below, unlike in 40, so binding a bitmap to a layer does not
  // switch it on; that is left to 42.
  if (layer == nullptr || !graph.bitmap_slots.contains(bitmap)) return;
  layer->bound = 1;
  layer->bitmap = bitmap;
  layer->bitmap_revision = backml_slot_revision(graph, bitmap);
  layer->source = {source_x, source_y};
  // A velocity left from an earlier 49 would go on shifting the new source position. A script that
  // wants movement has to send 49 after 46.
  layer->source_velocity = {0, 0};
  render_backml(runtime, neighbours);
}

void set_multi_layer_transform(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t layer_index,
                               std::int32_t angle, std::int32_t scale_x, std::int32_t scale_y, std::int32_t bilinear) {
  BackMlLayer* layer = usable_backml_layer(runtime.graph, layer_index);
  if (layer == nullptr || scale_x == 0 || scale_y == 0) return;
  layer->angle = angle;
  layer->scale_x = scale_x;
  layer->scale_y = scale_y;
  layer->bilinear = bilinear;
  // These are the three values 4A sets, so 4A has to follow 47 to have an effect. The angle and
  // scale curves from 48 are kept.
  layer->angle_velocity = 0;
  layer->scale_x_velocity = 0;
  layer->scale_y_velocity = 0;
  render_backml(runtime, neighbours);
}

}  // namespace quillmere::app
