/*
 * Applies one numbered property to one object through a chain of rules that share a PropertyCall.
 * set_object_property checks the handle, notes the object's order key and asks the rules in a
 * fixed order. An empty answer passes the call on, and an engaged one ends the chain with success
 * or an error text. generic_rule comes last and answers every call it gets, so the chain cannot
 * end empty. Rules write to the graph state first and then ask the effects, image or geometry code
 * to redraw. Only after a success is the order key compared again and the object moved.
 */
#include "quillmere-app/graph/src/model/object_properties.hpp"

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"

namespace quillmere::app {

namespace {

// A rule's answer: taken (with its outcome) or passed on to the next rule.
using PropertyOutcome = std::expected<void, std::string>;
using RuleAnswer = std::optional<PropertyOutcome>;

struct PropertyCall {
  ObjectHandle object;
  std::uint32_t property;
  std::int32_t value, extra;
};

// Rules return this instead of `{}`: in a function that returns RuleAnswer, `return {}` makes an
// empty optional, which means "pass on" and not "done". It also answers for a property that a rule
// accepts without storing anything.
PropertyOutcome property_taken() { return {}; }

PropertyOutcome argument_error(const PropertyCall& call) {
  // The casts print a negative number as its 32-bit pattern, so -1 shows as 0xFFFFFFFF beside its
  // decimal form.
  return std::unexpected(fmt::format("設定対象パラメータ [ 0x{:08X} ] の引数 [ {} ( 0x{:08X} ) , {} ( 0x{:08X} ) ] に誤りがあります",
                                     call.property, call.value, static_cast<std::uint32_t>(call.value), call.extra,
                                     static_cast<std::uint32_t>(call.extra)));
}

PropertyOutcome unsupported_property(const PropertyCall& call) {
  return std::unexpected(fmt::format("サポートされていないパラメータ番号 [ 0x{:08X} ] が設定されました", call.property));
}

PropertyOutcome store_call(GraphState& graph, const PropertyCall& call) {
  store_object_parameter(graph, call.object, call.property, call.value, call.extra);
  return {};
}

// A pure lookup: unlike display_object_entry it makes no record, so asking about an object leaves
// the graph as it was.
const DisplayObject* property_object(const GraphState& graph, ObjectHandle object) {
  const auto it = graph.display_objects.find(object);
  return it == graph.display_objects.end() ? nullptr : &it->second;
}

// Empty both for an object without a display record and for one that is not a background. An empty
// result differs from every class, so callers can compare it directly.
std::optional<GraphObjectKind> background_class_of(const GraphState& graph, ObjectHandle object) {
  const DisplayObject* record = property_object(graph, object);
  if (record == nullptr || !record->background) return std::nullopt;
  return record->background->background_class;
}

// Rule A: the selected layer of the multi-layer background.
RuleAnswer backml_rule(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  GraphState& graph = runtime.graph;
  // The limit guards the index into `layers` below. With 8 or more selected, the call goes on to
  // the later rules as if no layer were chosen.
  if (background_class_of(graph, call.object) != GraphObjectKind::BackMl || graph.backml.selected_layer >= 8)
    return std::nullopt;
  BackMlLayer& layer = graph.backml.layers[graph.backml.selected_layer];
  switch (call.property) {
    case 0x80: layer.property_pair_80 = {call.value, call.extra}; break;
    case 0x81: layer.angle_velocity = call.value; break;
    case 0x82:
      layer.scale_x_velocity = call.value;
      layer.scale_y_velocity = call.extra;
      break;
    case 0x8E:
      layer.property_flag_8e = 1;
      layer.property_parameter_8e = call.value;
      break;
    case 0x8F: layer.property_pair_8f = {call.value, call.extra}; break;
    case 0x41:
      // Setting the angle outright needs both scales to be non-zero. It also clears the angle and
      // scale velocities, so no earlier motion carries on from the new angle.
      if (layer.scale_x == 0 || layer.scale_y == 0) return argument_error(call);
      layer.angle = call.value;
      layer.angle_velocity = layer.scale_x_velocity = layer.scale_y_velocity = 0;
      break;
    default: return std::nullopt;
  }
  // Reached only when a case changed the layer; the refusal and the pass-on above return before
  // any drawing.
  neighbours.effects->render_backml_layers(runtime);
  return property_taken();
}

// Rule B: an effector.
constexpr std::uint32_t kRippleEffector = 2;
constexpr std::uint32_t kTransformEffector = 3;
RuleAnswer effector_rule(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  GraphState& graph = runtime.graph;
  const auto effector = graph.effectors.find(call.object);
  if (effector == graph.effectors.end()) return std::nullopt;
  // A copy, so the kind and parameters stay as read whatever the calls below do to
  // graph.effectors.
  const EffectorObject record = effector->second;
  switch (call.property) {
    case 0x80:
    case 0x81:
    // Other effector kinds accept these three numbers without storing them, so the caller sees
    // success and not an unsupported property.
    case 0x82: return record.kind == kTransformEffector ? store_call(graph, call) : property_taken();
    case 0x8F:
    case 0xFF: return store_call(graph, call);
    case 0x100: {
      if (record.kind != kRippleEffector) return property_taken();
      std::int32_t level = call.value;
      // A level above 256 stands for the object's current transparency. With 300 passed and a
      // current value of 128, the cells are read with 128, and 128 is also what gets stored and
      // set below.
      if (level > 256) level = display_object_transparency(graph.display_objects, call.object);
      if (!neighbours.effects->read_vector_map_cells(runtime, static_cast<std::int32_t>(record.param1),
                                                     static_cast<std::int32_t>(record.param2), call.extra,
                                                     level))
        return argument_error(call);
      // Store, alpha and update follow only after the cells were read, so a refused call leaves
      // the old parameter and alpha in place.
      store_object_parameter(graph, call.object, 0x100, level, call.extra);
      set_object_alpha(runtime, neighbours, call.object, level);
      neighbours.effects->update_effector(runtime, call.object);
      return property_taken();
    }
    default: return std::nullopt;
  }
}

PropertyOutcome wave_parameter(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  // Only the result 1 is a refusal; any other result counts as success.
  if (set_vm_effect_wave_parameter(runtime, neighbours, call.object, call.value, call.extra) == 1)
    return argument_error(call);
  return {};
}

// Rule C: a sprite, by its mode.
RuleAnswer sprite_rule(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  GraphState& graph = runtime.graph;
  const SpriteModeAnswer mode = sprite_object_mode(graph, call.object);
  if (!mode.sprite) return std::nullopt;
  // Modes 2, 5 and 6 count as scaled, and 5 and 6 also as transform. The cases below store a
  // parameter only in the modes that take it and mostly accept it silently in the others.
  const bool transform = mode.mode == 5 || mode.mode == 6;
  const bool scaled = mode.mode == 2 || transform;
  switch (call.property) {
    case 0x10:
      if (reapply_sprite_mode(runtime, neighbours, call.object, call.value) == SpriteReapply::NotApplied)
        return argument_error(call);
      return property_taken();
    case 0x11: {
      const auto value = static_cast<std::uint32_t>(call.value);
      // The mask 0xFE00 drops bit 8, so the first test sees steps of 0x200: 0x0503 gives 0x400 and
      // passes, 0x0603 gives 0x600 and is refused. The low byte must be 0 to 15. It then picks the
      // key, so 0x0503 is kept under 0x1103 and each low byte has its own entry.
      if ((value & 0xFE00) > 0x500 || (value & 0xFF) > 15) return argument_error(call);
      store_object_parameter(graph, call.object, 0x1100 | (value & 0xFF), call.value, call.extra);
      neighbours.effects->apply_sprite_filter(runtime);
      return property_taken();
    }
    case 0x40: return scaled ? store_call(graph, call) : property_taken();
    case 0x41:
    case 0x42:
      if (!scaled) return property_taken();
      store_object_parameter(graph, call.object, call.property, call.value, call.extra);
      // Runs after the store, so the new pair is already in the parameter map when the geometry is
      // refreshed.
      if (transform) refresh_sprite_geometry(runtime, neighbours, call.object);
      return property_taken();
    case 0x43: return mode.mode == 6 ? store_call(graph, call) : property_taken();
    case 0x60:
    case 0x8F: return store_call(graph, call);
    case 0x80:
    case 0x81:
    case 0x82: return scaled ? store_call(graph, call) : property_taken();
    case 0x83:
      // Three outcomes: mode 6 stores the pair, modes 2 and 5 pass it on and end in the
      // unsupported-property error because no later rule takes 0x83, and the remaining modes
      // accept it without effect.
      if (mode.mode == 6) return store_call(graph, call);
      if (scaled) return std::nullopt;
      return property_taken();
    case 0x100: return wave_parameter(runtime, neighbours, call);
    default: return std::nullopt;
  }
}

// Rule D: a background class.
RuleAnswer background_rule(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  GraphState& graph = runtime.graph;
  const std::optional<GraphObjectKind> background = background_class_of(graph, call.object);
  if (!background || *background == GraphObjectKind::Root) return std::nullopt;
  // The record exists, since background_class_of has just read its class, so this makes no new
  // one.
  DisplayObject& record = display_object_entry(graph, call.object);
  switch (*background) {
    case GraphObjectKind::BackF: {
      if (call.property != 0x40000000) return std::nullopt;
      BackgroundState& state = *record.background;
      if (state.mask.tag == BackgroundState::kUnsetTag) return unsupported_property(call);
      // The cast makes a negative extra fail the limit too. The mode tested is the one already
      // stored, not the one in this call, so the limit does not apply while that mode is 0.
      if (static_cast<std::uint32_t>(call.extra) >= 4 && state.mask_mode.first != 0) return argument_error(call);
      state.mask_mode = {call.value, call.extra};
      if (!refresh_object_image(runtime, neighbours, call.object)) return argument_error(call);
      return property_taken();
    }
    case GraphObjectKind::BackRpl:
      if (call.property == 0x100) return wave_parameter(runtime, neighbours, call);
      if (call.property != 0xFF) return std::nullopt;
      store_object_parameter(graph, call.object, 0xFF, call.value, call.extra);
      // The pair is stored before drawing, so after a failed draw the caller gets an error but the
      // new parameter remains.
      if (!render_vm_effect_object(runtime, neighbours, call.object)) return argument_error(call);
      return property_taken();
    case GraphObjectKind::BackStr: {
      if (call.property != 0x102) return std::nullopt;
      const auto extra = static_cast<std::uint32_t>(call.extra);
      // The upper half must be at least 2 and the lower half must have a bit set above bit 0. So
      // 0x0001FFFF and 0x00020001 are refused, and 0x00020002 passes.
      if (extra < 0x20000 || (extra & 0xFFFE) == 0) return argument_error(call);
      store_object_parameter(graph, call.object, 0x102, call.value, call.extra);
      neighbours.effects->render_background_effect(runtime, call.object);
      return property_taken();
    }
    case GraphObjectKind::BackRtt: {
      if (call.property != 0x80 && call.property != 0x101) return std::nullopt;
      // The base width is the last value stored under 0x101, else the "target-width" property,
      // else 0.
      std::int32_t width = 0;
      if (const auto stored = record.parameters.find(0x101); stored != record.parameters.end())
        width = stored->second.first;
      else
        width = lookup_target_width_param(false, 0, record.properties).value_or(0);
      if (call.property == 0x80) {
        // Refuses a value that would bring width plus value to zero: with a width of 640 that is
        // -640, and with no width known it is 0. The 64-bit form keeps the negation from
        // overflowing when the width is the lowest 32-bit number.
        if (static_cast<std::int64_t>(call.value) == -static_cast<std::int64_t>(width)) return argument_error(call);
        store_object_parameter(graph, call.object, 0x80, call.value, call.extra);
      } else {
        if (call.value == 0) return argument_error(call);
        store_object_parameter(graph, call.object, 0x101, call.value, call.extra);
        // The old 0x80 value was checked against the old width. With -320 kept from a width of
        // 640, a new width of 320 would give the very sum of zero refused above, so the value is
        // dropped.
        display_object_entry(graph, call.object).parameters.erase(0x80);
      }
      neighbours.effects->render_background_effect(runtime, call.object);
      return property_taken();
    }
    default: return std::nullopt;
  }
}

// Rule E: any object.
PropertyOutcome generic_rule(RuntimeState& runtime, GraphNeighbours& neighbours, const PropertyCall& call) {
  GraphState& graph = runtime.graph;
  if (graph.effectors.contains(call.object)) {
    switch (call.property) {
      case 0x80:
      case 0x81:
      case 0x82:
      case 0x8F:
      case 0xFF:
      case 0x100: return store_call(graph, call);
      default: break;
    }
  }
  switch (call.property) {
    case 0:
      set_object_position_by_class(runtime, neighbours, call.object, call.value, call.extra);
      return {};
    // The result of the image refresh is dropped, so setting the blend mode succeeds even when the
    // image could not be refreshed.
    case 1: {
      DisplayObject& record = display_object_entry(graph, call.object);
      record.blend_mode = call.value;
      record.effect_mode_copy = call.value;
      (void)refresh_object_image(runtime, neighbours, call.object);
      return {};
    }
    case 2:
      set_object_alpha(runtime, neighbours, call.object, call.value);
      return {};
    case 0xC0: display_object_entry(graph, call.object).property_word_c0 = call.value; return {};
    case 0xC1: display_object_entry(graph, call.object).property_word_c1 = call.value; return {};
    case 0xC4: display_object_entry(graph, call.object).uses_display_offset = call.value; return {};
    case 0x8000: display_object_entry(graph, call.object).pixel_snap = {call.value, call.extra}; return {};
    case 0x8001: display_object_entry(graph, call.object).property_word_8001 = call.value; return {};
    // The bias is part of object_order_key, so storing it is enough: set_object_property sees the
    // changed key and moves the object.
    case 0x8100: display_object_entry(graph, call.object).order_bias = call.value; return {};
    case 0x7FFF0000: display_object_entry(graph, call.object).property_word_7fff0000 = call.value; return {};
    case 0x7FFFFFFF: {
      DisplayObject& record = display_object_entry(graph, call.object);
      // The cast turns a negative index into a very large one, so a single comparison refuses both
      // ends.
      if (static_cast<std::uint32_t>(call.value) >= record.property_words.size()) return argument_error(call);
      record.property_words[static_cast<std::size_t>(call.value)] = call.extra;
      return {};
    }
    default: return unsupported_property(call);
  }
}

}  // namespace

void store_object_parameter(GraphState& graph, ObjectHandle object, std::uint32_t property, std::int32_t value,
                            std::int32_t extra) {
  // A later call with the same number replaces the pair, so readers find the latest one only.
  display_object_entry(graph, object).parameters.insert_or_assign(property, std::pair{value, extra});
}

std::optional<std::int32_t> lookup_target_width_param(
    bool explicit_value, std::int32_t value, const std::map<std::string, std::int32_t, std::less<>>& properties) {
  if (explicit_value) return value;
  const auto width = properties.find("target-width");
  return width == properties.end() ? std::nullopt : std::optional<std::int32_t>(width->second);
}

std::expected<void, std::string> set_object_property(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                     std::span<const std::int32_t> arguments) {
  if (arguments.size() < 4) return {};
  const PropertyCall call{arguments[0], static_cast<std::uint32_t>(arguments[1]), arguments[2], arguments[3]};
  if (!is_known_handle(runtime, neighbours, call.object))
    return std::unexpected(std::string(kInvalidObjectHandleMessage));
  GraphState& graph = runtime.graph;
  // Must be read before the rules run, because they may change the priority, position or bias that
  // the key is built from.
  const std::optional<std::uint32_t> key_before = object_order_key(graph, call.object);

  RuleAnswer answer = backml_rule(runtime, neighbours, call);
  if (!answer) answer = effector_rule(runtime, neighbours, call);
  if (!answer) answer = sprite_rule(runtime, neighbours, call);
  if (!answer) answer = background_rule(runtime, neighbours, call);
  if (!answer) answer = generic_rule(runtime, neighbours, call);
  // Two levels: `answer` says whether a rule took the call, `*answer` whether it succeeded.
  if (!*answer) return std::unexpected(std::move(answer->error()));

  // An object that had no display record before the call has an empty earlier key. If a rule made
  // the record, the new key differs from that and the object is placed.
  if (const std::optional<std::uint32_t> key = object_order_key(graph, call.object); key && key != key_before)
    set_node_order_key(graph, call.object, *key);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("object property target=#{} property=0x{:08X} value={} extra={}", call.object,
                                    call.property, call.value, call.extra));
  return {};
}

}  // namespace quillmere::app
