/*
 * Carries out the Graph90 calls that change display settings, single objects and the current
 * background. An arm pops its arguments and, where it has checks on them, runs those first; it
 * then hands the work to the graph model or the effects and turns a refusal into the script's
 * message. The background calls follow a common path: give the current object the class of the
 * call, apply the settings when the list is complete, build the picture, and record the argument
 * list last. They share `context.runtime`, above all its graph state, so the order of those steps
 * matters.
 */
#include "quillmere-app/graph/src/calls/graph90_objects.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/motions.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kObjectCallsTarget = "quillmere_app::graph::graph90_objects";

using ObjectArgs = std::vector<std::int32_t>;

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;

// The arguments of a one-by-one call in call order: the last parameter is popped first, a missing one is 0.
template <std::size_t N>
std::array<std::int32_t, N> pop_object_call_ints(vm::NativeCall& call) {
  // Starts at zero so that no element is left unset, then fills from the last index down. When a
  // three-value call carries 5 and 6, element 2 takes 6, element 1 takes 5 and element 0 stays 0,
  // so it is the object that reads as 0 and not the last parameter.
  std::array<std::int32_t, N> values{};
  // The index is tested before it is lowered, so the body runs for N-1 down to 0 and the unsigned
  // counter is not used after it wraps.
  for (std::size_t i = N; i-- > 0;) values[i] = pop_call_int_arg(call.args).value_or(0);
  return values;
}

// The (object, level) calls 34, 35 and 39: the level (0..256) is checked before the object.
std::expected<std::array<std::int32_t, 2>, std::string> pop_object_and_level(GraphCallContext& context,
                                                                            vm::NativeCall& call) {
  // Both values come off the call before either check, so a refusal leaves the same argument list
  // behind whichever check failed.
  const auto values = pop_object_call_ints<2>(call);
  // When level and object are both bad, the script sees the level's message, because this check
  // returns first.
  if (auto ok = validate_effect_level(values[1]); !ok) return std::unexpected(ok.error());
  if (auto ok = require_object_node(context.runtime, values[0]); !ok) return std::unexpected(ok.error());
  return values;
}

// `settings(alpha)` of the background calls: the transparency alone.
void apply_background_alpha(GraphCallContext& context, ObjectHandle object, std::int32_t alpha) {
  // Fills one field and leaves the others at their defaults, so the background calls can pass a
  // level without naming position or size.
  DisplaySettings settings;
  settings.transparency = alpha;
  apply_object_display_settings(context.runtime, context.neighbours, object, settings);
}

void set_primary_bitmap(GraphState& graph, ObjectHandle object, std::int32_t bitmap) {
  display_object_entry(graph, object).primary_bitmap = bitmap;
}

// Overwrites the value when the name is already there, so a repeated background call replaces its
// own entry. The names are plain strings shared with whoever reads the properties, so a changed
// spelling here breaks the reader without a compile error.
void set_background_property(GraphState& graph, ObjectHandle object, std::string_view name, std::int32_t value) {
  display_object_entry(graph, object).properties.insert_or_assign(std::string(name), value);
}

// Called as the last step of the background calls, after their refusals, so a failed call does not
// replace the list stored by an earlier successful one.
vm::NativeCallResult record_background_call(GraphCallContext& context, ObjectHandle object, std::uint8_t number,
                                            const ObjectArgs& args) {
  record_graph90_call_args(context.runtime, object, number, args);
  return none();
}

std::string missing_bitmap(std::int32_t bitmap) { return fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap); }

// The message of a masked-background failure, by what the model's text names.
std::string masked_background_message(std::string_view error, const ObjectArgs& args) {
  // Works from the wording of the model's error, so the two texts have to change together. The
  // indexes belong to the nine-value list of 43: 2 is the primary bitmap, 5 the secondary and 6
  // the mask. It may therefore be called with a full list only.
  if (error.starts_with("primary")) return missing_bitmap(args[2]);
  if (error.starts_with("secondary")) return missing_bitmap(args[5]);
  // Tells a mask of the wrong format from a missing one. It comes after the two prefix tests, so
  // an error that starts with "primary" or "secondary" is reported as a missing bitmap even if it
  // also speaks of a format.
  if (error.find("expected format 3") != std::string_view::npos)
    return fmt::format("指定されたビットマップ [ {} ] はグレイスケールではありません", args[6]);
  // Every error not recognised above ends here and names the mask.
  return missing_bitmap(args[6]);
}

// The backgrounds whose picture the effects build: class and full argument count.
struct EffectBackground {
  // The script's call number, used both to find the row and to tell the effects which picture to
  // build.
  std::uint8_t number;
  GraphObjectKind kind;
  // Does two jobs: it is the most arguments popped, and the exact length at which the settings
  // step runs.
  std::size_t length;
};
// Number 47 is missing on purpose, as it has its own arm with a level check and its own error
// texts. A new row also needs a case in `configure_effect_settings`, or its settings are dropped
// without a message.
constexpr EffectBackground kEffectBackgrounds[] = {
    {0x45, GraphObjectKind::BackDst, 5}, {0x46, GraphObjectKind::BackGrd, 3}, {0x48, GraphObjectKind::BackStr, 5},
    {0x49, GraphObjectKind::BackRtt, 3}, {0x4A, GraphObjectKind::BackMsc, 5},
};

// The full-list step of an effect background (`args` holds the whole list).
void configure_effect_settings(GraphCallContext& context, std::uint8_t number, ObjectHandle object,
                               const ObjectArgs& args) {
  // Indexes `args` without a size test, because `graph90_configure_effect_background` calls it
  // only when the length equals the row's `length`.
  GraphState& graph = context.runtime.graph;
  switch (number) {
    case 0x45:  // resource_0, resource_1, resource_2, alpha, extra_parameter
      // The level sits at a different index in each call: 3 here and in 4A, 2 in 46, while 48 and
      // 49 carry none.
      apply_background_alpha(context, object, args[3]);
      set_primary_bitmap(graph, object, args[0]);
      set_background_property(graph, object, "target-resource-1", args[1]);
      set_background_property(graph, object, "target-resource-2", args[2]);
      set_background_property(graph, object, "target-extension-0x154", args[4]);
      break;
    case 0x46:  // bitmap, mode, alpha
      apply_background_alpha(context, object, args[2]);
      set_display_object_mode(graph, object, args[1]);
      set_primary_bitmap(graph, object, args[0]);
      break;
    case 0x48:  // bitmap, x, y, width, height
      // The position goes through the class rule and not straight into the record, so it depends
      // on the class that the caller has just set.
      set_object_position_by_class(context.runtime, context.neighbours, object, args[1], args[2]);
      set_primary_bitmap(graph, object, args[0]);
      set_background_property(graph, object, "target-width", args[3]);
      set_background_property(graph, object, "target-height", args[4]);
      break;
    case 0x49:  // bitmap, scale_16_16, rotation_16_16
      set_primary_bitmap(graph, object, args[0]);
      // For 49 the width and height names hold the scale and the rotation, while for 48 they hold
      // a size in the same properties. Code that reads them has to look at the object's class
      // first. In 16.16 form a scale of 1.0 is 65536.
      set_background_property(graph, object, "target-width", args[1]);
      set_background_property(graph, object, "target-height", args[2]);
      break;
    case 0x4A:  // primary_resource, secondary_resource, mode, alpha, flag
      apply_background_alpha(context, object, args[3]);
      set_primary_bitmap(graph, object, args[0]);
      set_background_property(graph, object, "target-secondary-resource", args[1]);
      set_background_property(graph, object, "target-source-mode", args[2]);
      set_background_property(graph, object, "target-source-flag", args[4]);
      break;
    // Not reached from the table, since its five numbers all have a case.
    default: break;
  }
}

}  // namespace

// --- Settings ---

vm::NativeCallResult graph90_set_update_redraw_policy(GraphCallContext& context, vm::NativeCall& call) {
  // A single argument lands in `full` and not in `enabled`: a call with just 1 asks for full
  // redraws and turns the update redraw off. Any non-zero value counts as on, and the log keeps
  // the raw numbers.
  const auto [enabled, full] = pop_object_call_ints<2>(call);
  GraphState& graph = context.runtime.graph;
  graph.update_full_redraw = full != 0;
  graph.update_redraw_enabled = enabled != 0;
  log_object_update_redraw(context.runtime.graph_calls, enabled, full);
  return none();
}

vm::NativeCallResult graph90_set_current_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const auto [bitmap] = pop_object_call_ints<1>(call);
  // Stores the number as it comes, without looking the bitmap up, so the arm has no refusal.
  context.runtime.graph.current_bitmap = bitmap;
  log_primary_bitmap(context.runtime.graph_calls, bitmap);
  return none();
}

vm::NativeCallResult graph90_set_unblend_color(GraphCallContext& context, vm::NativeCall& call) {
  const auto [rgb] = pop_object_call_ints<1>(call);
  // The cast keeps the bits, so -1 is stored as 0xFFFFFFFF.
  context.runtime.graph.loaded_images.unblend_color = static_cast<std::uint32_t>(rgb);
  return none();
}

// --- Motion controls ---

vm::NativeCallResult graph90_start_move_control(GraphCallContext& context, vm::NativeCall& call) {
  // Refuses a short list before a request is built, so a refused call starts no motion. The two
  // arms below begin in the same way.
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  // The request carries the object with it, which is why the answer takes `request.object` and not
  // an element of the list.
  const TweenRequest request = move_control_request(*popped, "Graph90:21");
  return answer_motion_start(call, start_object_tween(context.runtime, context.neighbours, request), request.object);
}

vm::NativeCallResult graph90_start_curve_move_control(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const ObjectArgs& a = *popped;
  // Filled by position, so the order of the fields in `CurveMoveRequest` is part of this line: a
  // field added in the middle would shift the ones after it. Element 10 is a flag, and any
  // non-zero value sets it.
  const CurveMoveRequest request{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10] != 0, a[11]};
  return answer_motion_start(call, start_curve_move_control(context.runtime, context.neighbours, request), a[0]);
}

vm::NativeCallResult graph90_start_shake_control(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const ObjectArgs& a = *popped;
  // Also filled by position. Here the flag is element 7, and one more number follows it as element
  // 8.
  const ShakeRequest request{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7] != 0, a[8]};
  return answer_motion_start(call, start_shake_object_control(context.runtime, context.neighbours, request), a[0]);
}

// --- Single-object properties ---

vm::NativeCallResult graph90_set_object_position(GraphCallContext& context, vm::NativeCall& call) {
  // Takes whole pixels from the script. The object is checked before the log line and the move, so
  // an unknown handle leaves both undone.
  const auto [object, x, y] = pop_object_call_ints<3>(call);
  RuntimeState& runtime = context.runtime;
  if (auto ok = require_object_node(runtime, object); !ok) return fail(ok.error());
  // The flag is tested here as well as in `log_target_object`, to spare the lookups of kind and
  // parent while the ring is off. The line is written before the move and shows the position asked
  // for. An object without a parent is shown with `kNoObject`.
  if (runtime.graph_calls.debug_ring_enabled) {
    const std::uint8_t kind = node_kind(runtime.graph, object);
    log_target_object(runtime.graph_calls, object, graph_object_kind_name(static_cast<GraphObjectKind>(kind)),
                      node_parent(runtime.graph, object).value_or(kNoObject), static_cast<float>(x),
                      static_cast<float>(y));
  }
  move_object_to(runtime, context.neighbours, object, x, y);
  QM_DEBUG(kObjectCallsTarget, "GraphSetObjectPosition object={} x={} y={}", object, x, y);
  return none();
}

// The level is known to lie in 0..256 once the shared pop has succeeded, so the setter gets a
// checked value. 35 and 39 use the same helper and differ in the setter they call.
vm::NativeCallResult graph90_set_object_mask_alpha(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_object_and_level(context, call);
  if (!popped) return fail(popped.error());
  const auto [object, mask_alpha] = *popped;
  set_object_mask_alpha(context.runtime, context.neighbours, object, mask_alpha);
  QM_DEBUG(kObjectCallsTarget, "GraphSetObjectMaskAlpha object={} mask_alpha={}", object, mask_alpha);
  return none();
}

vm::NativeCallResult graph90_set_object_fixed_parameter(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_object_and_level(context, call);
  if (!popped) return fail(popped.error());
  const auto [object, value] = *popped;
  // Turns the level into 16.16 form: 128 becomes 8388608 and the upper limit of 256 becomes
  // 16777216, far below the 32-bit limit.
  const std::int32_t fixed = value << 16;  // 0..256, so it fits
  set_object_fixed_parameter(context.runtime, context.neighbours, object, fixed);
  QM_DEBUG(kObjectCallsTarget, "GraphSetObjectFixedParameter object={} value={} fixed={}", object, value, fixed);
  return none();
}

// Serves both 36 and 37, which take the same arguments; the call's own number tells the setter
// which of the two offsets to change.
vm::NativeCallResult graph90_set_object_offset(GraphCallContext& context, vm::NativeCall& call) {
  const auto [object, x, y] = pop_object_call_ints<3>(call);
  RuntimeState& runtime = context.runtime;
  if (auto ok = require_object_node(runtime, object); !ok) return fail(ok.error());
  // Nothing is lost in the narrowing, because the dispatcher turns away numbers of 256 and above.
  const auto selector = static_cast<std::uint8_t>(call.number);
  set_object_offsets(runtime, object, selector, x, y);
  // Read after the change, so the log line shows both offsets as they now stand.
  const DisplayObject& record = display_object_entry(runtime.graph, object);
  // Stays "none" for an object without an entry in the image cache. The screen position is worked
  // out for the log line alone and does not feed back into the object.
  std::string world = "none";
  if (const auto entry = runtime.graph.image_cache.find(object); entry != runtime.graph.image_cache.end()) {
    const ScreenPosition at =
        object_screen_position(runtime.graph, display_offsets(runtime, context.neighbours), object, entry->second);
    world = fmt::format("({}, {})", at.x, at.y);
  }
  QM_INFO(kObjectCallsTarget,
          "GraphSetObjectOffset object={} x={} y={} selector=0x{:02X} primary_offset=({}, {}) "
          "secondary_offset=({}, {}) world_state={}",
          object, x, y, selector, record.primary_offset.x, record.primary_offset.y, record.secondary_offset.x,
          record.secondary_offset.y, world);
  return none();
}

vm::NativeCallResult graph90_set_object_alpha_multiplier(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_object_and_level(context, call);
  if (!popped) return fail(popped.error());
  const auto [object, multiplier] = *popped;
  set_object_alpha_multiplier(context.runtime, context.neighbours, object, multiplier);
  QM_DEBUG(kObjectCallsTarget, "GraphSetObjectAlphaMultiplier object={} multiplier={}", object, multiplier);
  return none();
}

// The priority is kept in several places: the display record, the node and the cached image of
// each layer. All have to be written together, or sorting and drawing would work from different
// values.
vm::NativeCallResult graph90_set_object_priority(GraphCallContext& context, vm::NativeCall& call) {
  const auto [object, priority] = pop_object_call_ints<2>(call);
  // The range comes before the object, so a call that is wrong in both gets the priority's
  // message.
  if (auto ok = validate_priority(priority); !ok) return fail(ok.error());
  if (auto ok = require_object_node(context.runtime, object); !ok) return fail(ok.error());
  GraphState& graph = context.runtime.graph;
  display_object_entry(graph, object).priority = priority;
  set_node_priority(graph, object, priority);
  // Runs after record and node both hold the new priority, so the key is not rebuilt from an old
  // one.
  refresh_object_order_key(graph, object);
  // An object can own several layers, and those without a cached image are passed over.
  for (ObjectHandle layer : object_layers(graph, object))
    if (const auto entry = graph.image_cache.find(layer); entry != graph.image_cache.end())
      entry->second.priority = priority;
  QM_DEBUG(kObjectCallsTarget, "GraphSetObjectPriority object={} priority={}", object, priority);
  return none();
}

// Fails on every path and changes nothing. The handle decides the text alone: a known one is told
// that image caches are not supported, an unknown one that it is invalid.
vm::NativeCallResult graph90_unsupported_object_extension(GraphCallContext& context, vm::NativeCall& call) {
  const auto [object] = pop_object_call_ints<1>(call);
  if (is_known_handle(context.runtime, context.neighbours, object))
    return fail("指定されたディスプレイオブジェクトはイメージキャッシュをサポートしていません");
  return fail(std::string(kInvalidObjectHandleMessage));
}

// --- The current background object ---

vm::NativeCallResult graph90_set_current_object_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  ObjectArgs args = pop_graph90_int_args(call, 1);
  // Fills in the missing bitmap as 0, so that `args[0]` exists and the recorded list has one
  // element even for a call without arguments.
  if (args.empty()) args.push_back(0);
  const std::int32_t bitmap = args[0];
  RuntimeState& runtime = context.runtime;
  // The class comes first because the configure step below works on the object as a background of
  // that class. The bitmap number is then stored twice, as the record's primary bitmap and as a
  // named property.
  const ObjectHandle object = set_current_object_class(runtime, GraphObjectKind::BackN);
  set_primary_bitmap(runtime.graph, object, bitmap);
  set_background_property(runtime.graph, object, "target-primary-bitmap", bitmap);
  if (!configure_single_background(runtime, object, bitmap))
    return fail(fmt::format("指定されたビットマップ [ {} ] は存在しないか、背景には使用できません", bitmap));
  return record_background_call(context, object, 0x40, args);
}

// With fewer than three arguments the call still switches the object's class and records the short
// list, but leaves level and bitmaps alone.
vm::NativeCallResult graph90_configure_dual_background(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectArgs args = pop_graph90_int_args(call, 3);
  const bool full = args.size() == 3;
  // Tested before the class is switched, so a bad level leaves the current object untouched. 43
  // and 47 check their level at the same point.
  if (full)
    if (auto ok = validate_effect_level(args[2]); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  const ObjectHandle object = set_current_object_class(runtime, GraphObjectKind::BackB);
  if (full) {
    // The level is set before the bitmaps are configured, so it is in place when the picture is
    // built.
    apply_background_alpha(context, object, args[2]);
    if (!configure_dual_background(runtime, object, args[0], args[1]))
      return fail(fmt::format(
          "指定されたビットマップ [ {} , {} ] のいずれかは存在しないか、背景には使用できません", args[0], args[1]));
  }
  return record_background_call(context, object, 0x41, args);
}

// The list is four bitmaps followed by x and y. A shorter one switches the class and is recorded,
// without a new position or picture.
vm::NativeCallResult graph90_configure_quad_background(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectArgs args = pop_graph90_int_args(call, 6);
  RuntimeState& runtime = context.runtime;
  const ObjectHandle object = set_current_object_class(runtime, GraphObjectKind::BackS);
  if (args.size() == 6) {
    const auto [x, y] = std::pair{args[4], args[5]};
    const auto record = runtime.graph.display_objects.find(object);
    std::optional<BackgroundState::ClassPosition> position;
    // The position rule needs the background's class, so a missing record or background leaves
    // `position` empty and is refused with the same message as bad coordinates.
    if (record != runtime.graph.display_objects.end() && record->second.background)
      position = class_position_rule(runtime.display, record->second.background->background_class, x, y);
    if (!position)
      return fail(fmt::format("背景（Sモード）に対して無効な表示座標 [ {} , {} ] が指定されました", x, y));
    // The iterator can be used without another test, since `position` has a value only when record
    // and background were both found. The position is stored before the configure step below.
    record->second.background->class_position = *position;
    const std::array<std::int32_t, 4> bitmaps{args[0], args[1], args[2], args[3]};
    if (!configure_quad_background(runtime, object, bitmaps, x, y)) {
      // Even when a bitmap is refused, the background is refreshed at the new coordinates before
      // the failure is returned.
      refresh_quad_background(runtime, object, x, y);
      return fail(
          fmt::format("指定されたビットマップ [ {} , {} , {} , {} ] のいずれかは存在しないか、背景には使用できません",
                      args[0], args[1], args[2], args[3]));
    }
  }
  return record_background_call(context, object, 0x42, args);
}

// Nine arguments: two values for the primary and its bitmap, two for the secondary and its bitmap,
// the mask, the mask parameter and the level. With fewer, the class is switched and the list
// recorded, and nothing is drawn.
vm::NativeCallResult graph90_configure_masked_background(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectArgs args = pop_graph90_int_args(call, 9);
  const bool full = args.size() == 9;
  if (full)
    if (auto ok = validate_effect_level(args[8]); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  const ObjectHandle object = set_current_object_class(runtime, GraphObjectKind::BackF);
  if (full) {
    // Groups the list by position; `masked_background_message` and the property writes below use
    // the same indexes, so a change of order has to be made in all three.
    const MaskedBackgroundArgs masked{{args[0], args[1]}, args[2], {args[3], args[4]}, args[5], args[6], args[7]};
    if (auto configured = configure_masked_background(runtime, context.neighbours, object, masked); !configured)
      return fail(masked_background_message(configured.error(), args));
    // Here the level follows the configure step, whereas 41 sets it before. The refresh comes
    // after both, so the image is drawn with the new bitmaps and the new level.
    set_object_alpha(runtime, context.neighbours, object, args[8]);
    if (auto drawn = refresh_object_image(runtime, context.neighbours, object); !drawn)
      return fail(fmt::format("Graph90:43 CDspObjBackF draw state rejected: {}", drawn.error()));
    // The named properties are written once the drawing has succeeded, so they do not describe a
    // picture that was refused.
    GraphState& graph = runtime.graph;
    set_background_property(graph, object, "target-secondary-resource", args[5]);
    set_background_property(graph, object, "target-mask-resource", args[6]);
    set_background_property(graph, object, "target-mask-parameter", args[7]);
    log_backf_target(runtime.graph_calls, object, args[2], args[5], args[6], args[7], args[8]);
  }
  return record_background_call(context, object, 0x43, args);
}

// One arm for the five numbers in `kEffectBackgrounds`; the row found for the number supplies
// class and length, and the effects build the picture.
vm::NativeCallResult graph90_configure_effect_background(GraphCallContext& context, vm::NativeCall& call) {
  const auto* kind = std::ranges::find(kEffectBackgrounds, call.number, &EffectBackground::number);
  // Guards the pointer before it is read. The registration list sends no other number here, but a
  // line added there without a row in the table would end at this answer.
  if (kind == std::end(kEffectBackgrounds)) return vm::NativeCallResult::not_handled();
  const ObjectArgs args = pop_graph90_int_args(call, kind->length);
  RuntimeState& runtime = context.runtime;
  const ObjectHandle object = set_current_object_class(runtime, kind->kind);
  // Settings go in before the effects are called, so the picture is built from the object's new
  // state. A short list skips this step, yet the class is already switched.
  if (args.size() == kind->length) configure_effect_settings(context, kind->number, object, args);
  // Gets the list as it was popped, even when it is short, so the effects decide whether a short
  // list is enough.
  if (auto built = context.neighbours.effects->background_effect_call(runtime, kind->number, args, {}); !built)
    return fail(built.error());
  return record_background_call(context, object, kind->number, args);
}

// Two lengths matter here. Five arguments apply level, bitmap and properties; two are enough to
// draw. With three, the settings step is skipped and the first two are still taken as bitmap and
// auxiliary map.
vm::NativeCallResult graph90_configure_vm_effect_background(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectArgs args = pop_graph90_int_args(call, 5);
  const bool full = args.size() == 5;
  if (full)
    if (auto ok = validate_effect_level(args[4]); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  const ObjectHandle object = set_current_object_class(runtime, GraphObjectKind::BackRpl);
  if (full) {
    GraphState& graph = runtime.graph;
    apply_background_alpha(context, object, args[4]);
    set_primary_bitmap(graph, object, args[0]);
    set_background_property(graph, object, "target-auxiliary-resource", args[1]);
    set_background_property(graph, object, "target-record-count", args[2]);
    set_background_property(graph, object, "target-record-pointer", args[3]);
  }
  // Has to stand before the next line, which reads elements 0 and 1. It comes after the class
  // switch, so the object has its new class even when this refuses the call.
  if (args.size() < 2) return fail("Graph90:47 expected at least two arguments");
  const auto [bitmap, auxiliary] = std::pair{args[0], args[1]};
  // The render call below is given the object and not the two numbers, so they have to be in the
  // graph state first.
  record_vm_effect_sources(runtime.graph, object, bitmap, auxiliary);
  if (auto rendered = render_vm_effect_object(runtime, context.neighbours, object); !rendered) {
    const std::string& error = rendered.error();
    // The model's error text is matched by its words, in this order, to pick the script's message
    // and the number to name in it.
    if (error.find("primary") != std::string::npos)
      return fail(missing_bitmap(bitmap));
    // The exact text is compared before the wider search for "vector" below, so a missing map is
    // not reported as one of the wrong kind or size.
    if (error == kVmMissingVectorBitmap)
      return fail(fmt::format("指定されたベクトル＆ディスタンスマップ [ {} ] は存在しません", auxiliary));
    if (error.find("vector") != std::string::npos || error.find("auxiliary") != std::string::npos)
      return fail(fmt::format("指定されたビットマップ [ {} ] はベクトル＆ディスタンスマップではない、"
                              "或いはスクリーンサイズとピクセル数が一致していません",
                              auxiliary));
    // Any other error is blamed on the ripple, whose number is the fourth argument. A list of two
    // or three has none, and 0 is printed in its place.
    return fail(fmt::format("指定された波紋 [ {} ] は登録されていません", args.size() > 3 ? args[3] : 0));
  }
  return record_background_call(context, object, 0x47, args);
}

// Keeps the class of the current object, unlike the calls above. With fewer than two arguments it
// changes no control and asks for no redraw, but the list is still recorded.
vm::NativeCallResult graph90_set_render_controls(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectArgs args = pop_graph90_int_args(call, 2);
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  const ObjectHandle object = ensure_current_object(graph);
  if (args.size() == 2) {
    graph.current_render_controls = {args[0], args[1]};
    // The first control is brought down to 1 or 0 for the subtree, so 5 enables drawing as 1 does,
    // while the pair stored above keeps the raw value.
    set_subtree_draw_enabled(runtime, object, args[0] != 0 ? 1 : 0);
    // The second control goes to the background part of the record, so an object without one keeps
    // it in the graph state alone.
    if (const auto record = graph.display_objects.find(object);
        record != graph.display_objects.end() && record->second.background)
      record->second.background->render_control = args[1];
    graph.redraw_requested = 1;
  }
  return record_background_call(context, object, 0x4C, args);
}

vm::NativeCallResult graph90_get_current_object_mode(GraphCallContext& context, vm::NativeCall&) {
  GraphState& graph = context.runtime.graph;
  const ObjectHandle object = ensure_current_object(graph);
  // The answer when the object has no record or its record has no mode property, so the script
  // cannot tell an unset mode from a mode of 0.
  std::int32_t mode = 0;
  if (const auto record = graph.display_objects.find(object); record != graph.display_objects.end())
    if (const auto property = record->second.properties.find(kSpriteModeProperty);
        property != record->second.properties.end())
      mode = property->second;
  return answer(mode);
}

}  // namespace quillmere::app
