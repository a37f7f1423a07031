/*
 * Runs the script calls that treat a message window as an object to write values to, compose
 * pictures into, reset or measure. Each handler pops its arguments last first, has the target
 * checked, acts, logs and answers. Both compose calls go through compose_into_text_object, which
 * separates a refusal from a compose that changed nothing. The handlers share
 * runtime.messages.current_message_window: 89 sets it, and 8E reads it to decide whether the
 * running reveal must go too.
 */
#include "quillmere-app/graph/src/calls/graph92_text_object.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/object_properties.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kTextObjectTarget = "quillmere_app::graph::graph92_text_object";

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

// The six arguments of the compose calls, in call order.
struct TextObjectComposite {
  // text_object_composite_from fills these fields by position, so their order must stay that of
  // its braces.
  ObjectHandle object = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t resource = 0;
  std::int32_t mode = 0;
  std::int32_t level = 0;

  [[nodiscard]] std::array<std::int32_t, 6> values() const { return {object, x, y, resource, mode, level}; }
};

// From the arguments popped the last first.
TextObjectComposite text_object_composite_from(const CallArgs& popped) {
  // Position 0 is the last argument. Three values 7, 0, 255 would read as resource 7, mode 0 and
  // level 255, with object, x and y 0.
  const auto at = [&popped](std::size_t from_end) {
    return from_end < popped.size() ? call_arg_as_int(popped[from_end]) : 0;
  };
  return {at(5), at(4), at(3), at(2), at(1), at(0)};
}

// The checks, then the compose; whether the picture changed.
std::expected<bool, std::string> compose_into_text_object(GraphCallContext& context, const TextObjectComposite& c) {
  // Three outcomes leave this function: an error when the checks refuse, false when they pass but
  // nothing was drawn, true when the picture changed. Both calls below take the resource before x
  // and y, unlike the struct.
  if (auto checked = check_text_object_composite(context.runtime, c.object, c.resource, c.x, c.y, c.mode, c.level);
      !checked)
    return std::unexpected(std::move(checked.error()));
  // A destination beyond the picture size limit draws nothing; the call does not say so.
  return blit_bitmap(context.runtime, context.neighbours, c.object, c.resource, c.x, c.y, c.mode, c.level)
      .value_or(false);
}

// Names the call for the log line only; 8C takes the default branch.
std::string_view text_object_value_event(std::uint16_t number) {
  switch (number) {
    case 0x88: return "GraphSetTextObjectValue";
    case 0x8A: return "GraphSetTextObjectAuxiliaryValue";
    default: return "GraphSetObjectUpdateFlag";
  }
}

}  // namespace

vm::NativeCallResult graph92_set_text_object_value(GraphCallContext& context, vm::NativeCall& call) {
  // The value is the last argument, so it must be popped before the object.
  const std::int32_t value = pop_int(call);
  const ObjectHandle object = pop_int(call);
  RuntimeState& runtime = context.runtime;
  // Checked ahead of the cache clearing and the store, so an unknown window changes nothing.
  if (auto found = find_window_slot(runtime.graph, object); !found) return fail(std::move(found.error()));
  // One handler serves three call numbers; whatever is not 88 or 8A writes the update flag
  // property.
  std::uint32_t property = kTextObjectUpdateFlagProperty;
  if (call.number == 0x88) {
    property = kTextObjectValueProperty;
  } else if (call.number == 0x8A) {
    property = kTextObjectAuxiliaryProperty;
    context.neighbours.messages->clear_bitmap_text_caches(runtime, object);
  }
  store_object_parameter(runtime.graph, object, property, value, 0);
  QM_DEBUG(kTextObjectTarget, "{} object={} value={}", text_object_value_event(call.number), object, value);
  return none();
}

vm::NativeCallResult graph92_composite_resource_into_text_object(GraphCallContext& context, vm::NativeCall& call) {
  const TextObjectComposite c = text_object_composite_from(pop_call_args(call.args, 6));
  const std::expected<bool, std::string> changed = compose_into_text_object(context, c);
  if (!changed) return fail(changed.error());
  RuntimeState& runtime = context.runtime;
  // The service pointer may be null, in which case the composed picture stays but no node is
  // refreshed.
  if (*changed && context.service != nullptr) context.service->refresh_bitmap_node(runtime, c.object);
  // The window just below the destination's handle shows the message from now on.
  const ObjectHandle below = c.object == std::numeric_limits<ObjectHandle>::min() ? c.object : c.object - 1;
  // The guard above keeps the subtraction from overflowing at the smallest handle. Object
  // 0xB0000003 selects window 0xB0000002 if it exists, while 0xB0000000 gives 0xAFFFFFFF, which is
  // no window handle. This step runs even when the compose changed nothing.
  if (is_window_handle(below) && window_record(runtime.graph, below) != nullptr)
    runtime.messages.current_message_window = below;
  QM_DEBUG(kTextObjectTarget, "GraphDrawResourceToSurface arguments={} changed={}", c.values(), *changed);
  return none();
}

vm::NativeCallResult graph92_apply_effect_resource(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, 6);
  bool changed = false;
  // Unlike 89, a short list is not filled up with zeros, so the checks are not run on it and it
  // cannot be refused.
  if (popped.size() == 6) {
    const std::expected<bool, std::string> composed = compose_into_text_object(context, text_object_composite_from(popped));
    if (!composed) return fail(composed.error());
    changed = *composed;
  }
  std::vector<std::int32_t> values;
  // Walked backwards to log the values in call order, however many arrived.
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) values.push_back(call_arg_as_int(*it));
  QM_DEBUG(kTextObjectTarget, "GraphApplyEffectResource arguments={} changed={}", values, changed);
  return none();
}

vm::NativeCallResult graph92_reset_text_object(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle object = pop_int(call);
  RuntimeState& runtime = context.runtime;
  if (auto found = find_window_slot(runtime.graph, object); !found) return fail(std::move(found.error()));
  MessageService& messages = *context.neighbours.messages;
  messages.reset_bitmap_text(runtime, object);
  // Another window may be the one revealing its message, so the reveal is emptied only when the
  // reset window is the current one.
  if (runtime.messages.current_message_window == object) messages.reset_message_reveal(runtime);
  QM_DEBUG(kTextObjectTarget, "GraphResetTextSurface object={}", object);
  return none();
}

vm::NativeCallResult graph92_get_window_current_line_font_height(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle window = pop_int(call);
  const RuntimeState& runtime = context.runtime;
  if (auto found = find_window_slot(runtime.graph, window); !found) return fail(std::move(found.error()));
  // A window can exist without an entry here. Looking it up with find adds none, and the answer is
  // then 0.
  const auto settings = runtime.messages.windows.find(window);
  const std::int32_t height = settings != runtime.messages.windows.end() ? settings->second.font_size_copy : 0;
  QM_DEBUG(kTextObjectTarget, "GraphGetWindowCurrentLineFontHeight window={} height={}", window, height);
  return answer(height);
}

}  // namespace quillmere::app
