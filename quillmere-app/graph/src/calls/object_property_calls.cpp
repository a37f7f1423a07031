/*
 * Turns the arguments of one native call into a single change or query on one display object. A
 * handler takes its arguments off the call, has the object checked, hands the work to a model
 * function and answers done, or failed with the text of the check that refused. The hit-mask and
 * property handlers leave the checking to their setter and pass its error on; the others call
 * require_object_node themselves. Nothing is kept here between calls: the state lives in the
 * runtime and neighbours reached through the context.
 */
#include "quillmere-app/graph/src/calls/object_property_calls.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_properties.hpp"
#include "quillmere-app/graph/src/model/pointer_hits.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-vm/src/native/named_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kPropertyTarget = "quillmere_app::graph::object_property_calls";

vm::NativeCallResult property_done() { return vm::NativeCallResult::done(vm::VmValue()); }
vm::NativeCallResult property_fail(std::string text) { return vm::NativeCallResult::failed(std::move(text)); }

// Compares with zero instead of casting, because a cast to a byte would turn 256 into 0; here 256
// and -1 both give 1.
std::uint8_t property_enabled_byte(std::int32_t value) { return value != 0 ? 1 : 0; }

}  // namespace

vm::NativeCallResult graph90_set_object_draw_enabled(GraphCallContext& context, vm::NativeCall& call) {
  // Arguments come off last first, so the flag is popped before the object. A lone argument is
  // therefore taken as the flag, and the object reads 0.
  const std::int32_t enabled = pop_call_int_arg(call.args).value_or(0);
  const std::int32_t object = pop_call_int_arg(call.args).value_or(0);
  if (auto ok = require_object_node(context.runtime, object); !ok) return property_fail(std::move(ok.error()));
  set_subtree_draw_enabled(context.runtime, object, property_enabled_byte(enabled));
  QM_DEBUG(kPropertyTarget, "GraphSetObjectDrawEnabled object={} enabled={}", object, enabled != 0);
  return property_done();
}

vm::NativeCallResult graph90_set_object_enabled(GraphCallContext& context, vm::NativeCall& call) {
  // The padded pop returns the values in call order with at least two entries, so both indexes
  // used below exist.
  const std::vector<std::int32_t> args = pop_graph90_int_args_padded(call, 2);
  const std::int32_t object = args[0];
  if (auto ok = require_object_node(context.runtime, object); !ok) return property_fail(std::move(ok.error()));
  set_object_enabled(context.runtime, object, property_enabled_byte(args[1]));
  QM_DEBUG(kPropertyTarget, "GraphSetObjectEnabled object={} enabled={}", object, args[1] != 0);
  return property_done();
}

vm::NativeCallResult graph90_set_object_alpha(GraphCallContext& context, vm::NativeCall& call) {
  // Unlike the pops that fall back to 0, an argument that cannot be taken here ends the call with
  // its own error text.
  const std::expected<std::int32_t, std::string> alpha = vm::take_native_int(call, "alpha_parameter");
  if (!alpha) return property_fail(alpha.error());
  const std::expected<std::int32_t, std::string> object = vm::take_native_int(call, "object");
  if (!object) return property_fail(object.error());
  if (auto finished = vm::finish_native_args(call); !finished) return property_fail(std::move(finished.error()));
  // The level is checked before the object, so a transparency of 300 on an unknown object is
  // answered with the level's text.
  if (auto ok = validate_effect_level(*alpha); !ok) return property_fail(std::move(ok.error()));
  if (auto ok = require_object_node(context.runtime, *object); !ok) return property_fail(std::move(ok.error()));
  set_object_alpha(context.runtime, context.neighbours, *object, *alpha);
  QM_DEBUG(kPropertyTarget, "GraphSetObjectAlpha object={} alpha={}", *object, *alpha);
  return property_done();
}

vm::NativeCallResult graph90_set_object_hit_mask_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  // The count must be read before the pop, which takes the arguments off the call; afterwards an
  // absent argument looks like a padded 0.
  const std::size_t given = std::min<std::size_t>(call.args.size(), 2);
  std::vector<std::int32_t> args = pop_graph90_int_args_padded(call, 2);
  // Padding alone would leave bitmap 0 here, which the setter would take as the number of a bitmap
  // to build the mask from.
  if (given == 0) args[1] = -1;  // no argument clears the mask
  const auto [object, bitmap] = std::pair{args[0], args[1]};
  if (auto set = set_object_hit_mask(context.runtime, context.neighbours, object, bitmap); !set)
    return property_fail(std::move(set.error()));
  // The flag is tested first so that the text is formatted only when the ring records it.
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("object #{} hit-mask bitmap={}", object, bitmap));
  return property_done();
}

vm::NativeCallResult graph90_hit_test_object_at_pointer(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t object = pop_call_int_arg(call.args).value_or(0);
  if (auto ok = require_object_node(context.runtime, object); !ok) return property_fail(std::move(ok.error()));
  // The position can be empty. It is passed on unchanged, so pointer_over_object decides the
  // answer when there is no pointer position.
  const std::optional<FramePoint> point = context.runtime.input.pointer_position;
  const bool hit = pointer_over_object(context.runtime, context.neighbours, object, point);
  QM_DEBUG(kPropertyTarget, "GraphHitTestObjectAtPointer object={} hit={}", object, hit);
  return vm::NativeCallResult::done(vm::VmValue::Int(hit ? 1 : 0));
}

vm::NativeCallResult graph90_set_object_property(GraphCallContext& context, vm::NativeCall& call) {
  // This list is not indexed here, so its length is the setter's concern; the log line records how
  // many values arrived.
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, 4);
  if (auto set = set_object_property(context.runtime, context.neighbours, args); !set)
    return property_fail(std::move(set.error()));
  QM_DEBUG(kPropertyTarget, "GraphSetObjectProperty arguments={}", args.size());
  return property_done();
}

}  // namespace quillmere::app
