/*
 * Starts a script's message on a window and stores the settings that messages are shown with. The
 * start call finds the text among its arguments, checks the window and the text's size, hands the
 * text to the message service and then fills in the control request on the native call. The
 * setters write to one shared `NativeMessageSettings` record. Three of them serve two call numbers
 * each and choose the fields to write from `call.number`.
 */
#include "quillmere-app/graph/src/calls/message_calls.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kMessageCallsTarget = "quillmere_app::graph::message_calls";

using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

// Positions in the popped list count from the last argument: 0 is allow_high_bit_input, 1
// end_wait_policy, 2 completion_control, 3 procedure_value, 4 the text and 5 the window. The
// `int_at` calls below rely on this.
constexpr std::size_t kStartMessageArgs = 6;
// The message-display procedure the native message asks for.
constexpr std::int32_t kNativeMessageProcedure = 0;
// Both shadow limits are inclusive and are compared as unsigned numbers.
constexpr std::uint32_t kShadowPercentLimit = 100;
constexpr std::uint32_t kShadowConcentrationLimit = 256;

}  // namespace

vm::NativeCallResult graph90_start_window_message(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, kStartMessageArgs);  // the last argument first
  RuntimeState& runtime = context.runtime;
  std::optional<std::string> text;
  for (const vm::VmValue& value : popped) {
    if (value.is_str()) {
      text = call_arg_to_string(value);
      break;
    }
  }
  if (!text) {
    if (runtime.graph_calls.debug_ring_enabled) {
      std::vector<std::int32_t> raw;
      // Walked backwards to put the arguments into script order again for the log line.
      for (auto it = popped.rbegin(); it != popped.rend(); ++it) raw.push_back(call_arg_as_int(*it));
      push_debug_log_line(runtime.graph_calls, fmt::format("text draw control raw={}", raw));
    }
    return none();
  }
  const auto int_at = [&popped](std::size_t position) {
    return position < popped.size() ? call_arg_as_int(popped[position]) : 0;
  };
  // The window is the script's first argument, so it comes last in the popped list. `back()` is
  // valid here because a text was found, which means the list is not empty.
  const ObjectHandle window = call_arg_as_int(popped.back());
  if (auto found = find_window_slot(runtime.graph, window); !found) return fail(std::move(found.error()));
  // A text no frame could draw is refused before the message road keeps a copy of it.
  if (auto within = check_text_raster_budget(0, text->size()); !within) return fail(std::move(within.error()));
  const bool allow_high_bit_input = int_at(0) != 0;

  // State changes from here on, so the checks that can fail stand above this line.
  runtime.messages.current_message_window = window;
  MessageService& messages = *context.neighbours.messages;
  messages.submit_message_text(runtime, *text, window);
  call.control_request.tag = kNativeMessageProcedure;
  vm::MessageProcedureParams& params = call.control_request.message;
  // This replaces the whole parameter block, so the fields below must be set after it or they
  // would be overwritten.
  params = messages.message_procedure_params(runtime, allow_high_bit_input ? 1 : 0, window);
  params.completion_control = int_at(2);
  params.end_wait_policy = int_at(1);
  // Added with `|=` to keep the flags that came from the message service.
  params.flags |= vm::kMessageControlFlag;  // always set by the window message call
  QM_DEBUG(kMessageCallsTarget, "GraphStartWindowMessageProcedure window={} completion_control={} "
                                "end_wait_policy={} allow_high_bit_input={}",
           window, int_at(2), int_at(1), int_at(0));
  QM_DEBUG(kMessageCallsTarget, "native message text={}", *text);
  return none();
}

vm::NativeCallResult graph90_set_glyph_reveal_delay(GraphCallContext& context, vm::NativeCall& call) {
  const std::optional<std::int32_t> given = pop_call_int_arg(call.args);
  // A missing argument and a value below 1 both become 0: -20 stores 0 and 30 stores 30. The cast
  // to unsigned below therefore never sees a negative number.
  const std::int32_t delay = given && *given >= 1 ? *given : 0;
  context.runtime.graph.native_message.glyph_delay = delay;
  // The message now showing reveals at the new pace; its total reveal time follows from it.
  context.runtime.messages.reveal.speed = static_cast<std::uint32_t>(delay);
  QM_DEBUG(kMessageCallsTarget, "GraphSetGlyphRevealDelay delay_ms={}", delay);
  return none();
}

vm::NativeCallResult graph90_set_text_animation(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t step_delay = pop_int(call);
  const std::int32_t steps = pop_int(call);
  // Checked before any field is written, so a refused step count leaves the old step delay in
  // place too. The step delay itself has no check.
  if (auto checked = validate_division_count(steps); !checked) return fail(std::move(checked.error()));
  NativeMessageSettings& settings = context.runtime.graph.native_message;
  // 0x95 writes the reveal pair, the other number the settle pair.
  const bool reveal = call.number == 0x95;
  (reveal ? settings.reveal_steps : settings.settle_steps) = steps;
  (reveal ? settings.reveal_step_delay : settings.settle_step_delay) = step_delay;
  QM_DEBUG(kMessageCallsTarget, "{} steps={} step_delay_ms={}",
           reveal ? "GraphSetTextRevealAnimation" : "GraphSetTextSettleAnimation", steps, step_delay);
  return none();
}

vm::NativeCallResult graph90_set_message_delay(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t delay = pop_int(call);
  const bool enabled = pop_int(call) != 0;
  NativeMessageSettings& settings = context.runtime.graph.native_message;
  // 0x97 selects the auto-advance pair and any other number the start-delay pair. The delay is
  // stored even when `enabled` is 0.
  const bool auto_advance = call.number == 0x97;
  (auto_advance ? settings.auto_advance_enabled : settings.start_delay_enabled) = enabled;
  (auto_advance ? settings.auto_advance_delay : settings.start_delay) = delay;
  QM_DEBUG(kMessageCallsTarget, "{} enabled={} delay_ms={}",
           auto_advance ? "GraphSetTextAutoAdvance" : "GraphSetMessageStartDelay", enabled, delay);
  return none();
}

vm::NativeCallResult graph90_set_caret_frame_delay(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t delay = pop_int(call);
  // Stored as given, negative numbers included; the lower bound of the glyph delay does not apply
  // here.
  context.runtime.graph.native_message.caret_frame_delay = delay;
  QM_DEBUG(kMessageCallsTarget, "GraphSetCaretFrameDelay delay_ms={}", delay);
  return none();
}

vm::NativeCallResult graph90_set_caret_position(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const std::int32_t mode = pop_int(call);
  NativeMessageSettings& settings = context.runtime.graph.native_message;
  // The coordinates are stored whatever the mode is, so how x and y are meant is decided by the
  // reader of the settings.
  settings.caret_mode = mode;
  settings.caret_x = x;
  settings.caret_y = y;
  QM_DEBUG(kMessageCallsTarget, "GraphSetCaretPosition mode={} x={} y={}", mode, x, y);
  return none();
}

vm::NativeCallResult graph90_set_message_flag(GraphCallContext& context, vm::NativeCall& call) {
  const bool enabled = pop_int(call) != 0;
  NativeMessageSettings& settings = context.runtime.graph.native_message;
  // 0x9C switches the text shadow; any other number writes `input_forces_completion`.
  const bool shadow = call.number == 0x9C;
  (shadow ? settings.shadow_enabled : settings.input_forces_completion) = enabled;
  QM_DEBUG(kMessageCallsTarget, "{} enabled={}",
           shadow ? "GraphSetTextShadowEnabled" : "GraphSetMessageInputForcesCompletion", enabled);
  return none();
}

vm::NativeCallResult graph90_set_text_shadow_parameters(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t concentration = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  if (x < 0 || y < 0) return fail(fmt::format("無効な座標 [ {} , {} ] が指定されました", x, y));
  // The cast makes one comparison cover both ends: -1 turns into 4294967295 and is refused, while
  // 256 still passes.
  if (static_cast<std::uint32_t>(concentration) > kShadowConcentrationLimit)
    return fail(fmt::format("無効な濃度 [ {} ] が指定されました", concentration));
  // One offset above 100 drops the whole update, concentration included: (120, 10, 200) succeeds
  // but changes nothing, while (100, 10, 200) stores all three values.
  const bool stored = static_cast<std::uint32_t>(x) <= kShadowPercentLimit &&
                      static_cast<std::uint32_t>(y) <= kShadowPercentLimit;
  if (stored) {
    NativeMessageSettings& settings = context.runtime.graph.native_message;
    settings.shadow_x_percent = x;
    settings.shadow_y_percent = y;
    settings.shadow_concentration = concentration;
  }
  QM_DEBUG(kMessageCallsTarget, "GraphSetTextShadowParameters x_percent={} y_percent={} concentration={} stored={}",
           x, y, concentration, stored);
  return none();
}

}  // namespace quillmere::app
