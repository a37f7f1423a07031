/*
 * Polls the procedure a VM thread is waiting on and decides whether the thread may run again.
 * poll_current_procedure picks a poll by the procedure's kind; most polls first drain the queued
 * callbacks, then look at the release, clock, input or runtime state. A poll that is still waiting
 * returns a wait outcome and keeps the procedure. One that ends pushes the results the script
 * expects, takes the procedure off the thread and returns kRun. Settings that callbacks make in a
 * message display stay in the procedure from one poll to the next.
 */
#include "quillmere-vm/src/native/procedure_pass.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"

namespace quillmere::vm {

namespace {

// Shares the return byte with the StepOutcome values below and means the opposite of them: the
// thread has nothing left to wait for.
constexpr std::uint8_t kRun = 255;
constexpr std::uint8_t kWaitingForInputOrTime = static_cast<std::uint8_t>(StepOutcome::WaitingForInputOrTime);
constexpr std::uint8_t kWaitingForTime = static_cast<std::uint8_t>(StepOutcome::WaitingForTime);
constexpr std::uint8_t kWaitingForProcedure = static_cast<std::uint8_t>(StepOutcome::WaitingForProcedure);

bool releases(const VmValue& first) {
  if (first.is_int()) return first.as_int() == 0;
  if (first.is_ptr()) return first.as_ptr() == 0;
  if (first.is_func()) return first.int_view() == 0;
  // A callback whose first value is not a number, None included, releases the wait just as a zero
  // does.
  return true;
}

void completed(VmThread& thread, bool trace, std::string_view what) {
  if (trace || thread.trace_procedures)
    QM_DEBUG("quillmere_vm", "{} thread_id={} group=0x{:02X} id=0x{:02X}", what, thread.thread_id, thread.procedure.group,
             thread.procedure.id);
  (void)take_current_procedure(thread);
}

constexpr std::uint32_t kFixedInputBits = 0x80000181;  // input that always ends a wait or a message
constexpr std::uint32_t kFirstPressBit = 0x80000000;

std::int32_t code_of(const VmValue& value) { return static_cast<std::int32_t>(value.int_view()); }

std::uint32_t pass_packed_scope(std::int32_t scope) { return (static_cast<std::uint32_t>(scope) << 16) | 0xFFFF; }

std::uint32_t message_input_mask(VmThread& thread) { return thread.system81->lock()->message_input_mask; }

std::uint8_t poll_timed_input_wait(VmThread& thread, RuntimeHost& runtime, bool trace) {
  CProcedure& procedure = thread.procedure;
  const DrainedCallbacks drained = drain_procedure_callbacks(thread);
  // An interrupt, whether signalled or sent as a callback with code 1, ends the wait but is not
  // input, so the script receives 0 for it.
  bool interrupt = procedure.signalled != 0;
  for (const ProcedureCallback& callback : drained.returned)
    if (code_of(callback[0]) == 1) interrupt = true;
  const bool released = drained.released || thread.system_wait_state == 0;
  const std::uint32_t now = read_thread_clock(thread, runtime);
  const bool due = now >= procedure.deadline;
  const bool poll_input = procedure.input_flag != 0;
  const std::uint32_t scope = pass_packed_scope(procedure.poll_scope);
  bool input_hit = false;
  // Input is sampled only when nothing else ends the wait. If the deadline has passed by this
  // poll, the wait therefore ends with 0 even if input arrived as well; 1 means that input alone
  // ended it.
  if (poll_input && !due && !released && !interrupt) {
    const auto bits = static_cast<std::uint32_t>(runtime.input_event_bits(scope));
    input_hit = (bits & (message_input_mask(thread) | kFixedInputBits)) != 0;
  }
  if (!(released || interrupt || input_hit || due)) return poll_input ? kWaitingForInputOrTime : kWaitingForTime;
  push_int(thread, input_hit ? 1 : 0);
  // Only a wait that polls input gives up the scope. A pure timed wait leaves the router alone.
  if (poll_input) runtime.unregister_exact_input_scope(scope);
  completed(thread, trace, "CProcWaitTimingEx completed");
  return kRun;
}

std::uint8_t poll_window_message_wait(VmThread& thread, RuntimeHost& runtime, bool trace) {
  const CProcedure& procedure = thread.procedure;
  // The drain stands left of `||` so that it runs on each poll. Swapped, a zero wait state would
  // skip it and leave the callbacks in the queue.
  const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
  if (released) {
    // A released wait pushes two values, as a found message does, so the script's stack has the
    // same depth either way.
    push_int(thread, -1);
    push_int(thread, -1);
    completed(thread, trace, "CProcWaitWndMsg completed");
    return kRun;
  }
  const std::span<const WindowMessage> log = runtime.window_message_log();
  // Walks from the newest entry back, so when several matching messages came since the wait began,
  // the latest one is reported.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    // Only messages posted after the wait began count; serials wrap, so compare their difference.
    const auto since = static_cast<std::int32_t>(static_cast<std::uint32_t>(it->serial) -
                                                 static_cast<std::uint32_t>(procedure.serial_at_install));
    if (it->message != procedure.message_id || since <= 0) continue;
    push_int(thread, it->second);
    push_int(thread, it->first);  // the first parameter ends on top
    completed(thread, trace, "CProcWaitWndMsg completed");
    return kRun;
  }
  return kWaitingForProcedure;
}

std::optional<std::int32_t> auto_advance_delay(RuntimeHost& runtime) {
  const AutoAdvanceSettings settings = runtime.auto_advance_settings();
  // Auto mode is tested first and wins when both switches are on. It takes the delay as it is,
  // with negatives as 0. The second switch turns 0 or less into 1500 and caps the rest: 20000
  // becomes 10000.
  if (settings.auto_mode) return std::max(settings.delay_ms, 0);
  if (settings.second_switch) return settings.delay_ms <= 0 ? 1500 : std::min(settings.delay_ms, 10000);
  return std::nullopt;
}

// Kinds 0, 1 and 5: a message shown in the message window, ended by input, by the player's skip, by
// auto-advance or by its reveal ending without a hold.
std::uint8_t poll_message_display(VmThread& thread, RuntimeHost& runtime) {
  CProcedure& procedure = thread.procedure;
  MessageDisplayState& state = procedure.display;
  const DrainedCallbacks drained = drain_procedure_callbacks(thread);
  for (const ProcedureCallback& callback : drained.returned) {
    // These flags are only set here, not cleared, apart from code 257, which writes keep_high_bit
    // either way. A skip received in one poll thus still holds in later ones.
    switch (code_of(callback[0])) {
      case 1: case 258: state.advance = state.skip = 1; break;
      case 256: state.skip = 1; break;
      case 257: state.keep_high_bit = callback[1].int_view() != 0 ? 1 : 0; break;
      default: break;
    }
  }
  const std::uint32_t scope = state.packed_input_scope;
  // Ending the display always gives the input scope back, whichever way it ends, so that a finished
  // message never keeps a scope registered with the input router.
  const auto end_display = [&](std::int32_t result) {
    runtime.end_message_display();
    runtime.unregister_exact_input_scope(scope);
    push_int(thread, result);
    (void)take_current_procedure(thread);
    return kRun;
  };
  // A release is answered before input is sampled, so it gives the stored result and not the 1
  // that input gives.
  if (drained.released || thread.system_wait_state == 0) return end_display(state.result_value);

  if (thread.engine_variant == 8 && state.advance && runtime.message_reveal_running()) runtime.finish_message_reveal();
  auto sample = static_cast<std::uint32_t>(runtime.input_event_bits(scope));
  // A non-negative sample is one with bit 31 clear. Variant 5 adds the bit from the input gate
  // here, ahead of the filters, so that keep_high_bit can still remove it.
  if (thread.engine_variant == 5 && static_cast<std::int32_t>(sample) >= 0 && runtime.configured_input_gate() != 0)
    sample |= kFirstPressBit;
  // The three filters work in order. Take 0x80000181 with an empty class mask and both flags off:
  // all bits pass the first, the second leaves 0x181 and the third leaves 0x101. Bits 0 and 8 thus
  // still end a message that does not accept all input, unless the class mask names them.
  sample &= state.input_class_mask | kFixedInputBits;
  if (!state.keep_high_bit) sample &= ~kFirstPressBit;
  if (!state.accept_all) sample &= ~(state.input_class_mask | 0x80u);

  if (sample != 0) {
    state.last_input = static_cast<std::int32_t>(sample);
    if (state.skip || state.skip_option) {
      runtime.finish_message_reveal();
      return end_display(1);
    }
    if (!runtime.message_reveal_running()) return end_display(1);
    // The first input finishes the reveal; the next one ends the display.
    runtime.finish_message_reveal();
    return kWaitingForInputOrTime;
  }
  // A skip without input finishes the reveal too, but ends with the stored result, so the script
  // can tell it from a key press.
  if (state.skip) {
    runtime.finish_message_reveal();
    return end_display(state.result_value);
  }
  const bool revealed = !runtime.message_reveal_running();
  if (revealed && state.hold == 0) return end_display(state.result_value);
  const std::uint32_t now = read_thread_clock(thread, runtime);
  // The minimum time holds back auto-advance and the window update only. Input, a skip and a
  // finished reveal without a hold have already been dealt with above.
  if (state.min_display && now < state.min_display_deadline) return kWaitingForInputOrTime;
  if (const auto delay = auto_advance_delay(runtime); delay && revealed) {
    // The deadline is fixed once, at the first poll that finds the text revealed, the delay active
    // and the minimum time over. Setting it again on each poll would push it ahead of the clock
    // for ever.
    if (!state.auto_deadline_set) {
      const std::uint64_t deadline = std::uint64_t{now} + static_cast<std::uint32_t>(*delay);
      // The sum is made in 64 bits and capped. At clock 0xFFFFFFF0 a delay of 1500 gives
      // 0xFFFFFFFF; a wrapped sum would be a small number and end the message at once.
      state.auto_deadline = deadline > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(deadline);
      state.auto_deadline_set = 1;
    }
    if (now >= state.auto_deadline) return end_display(state.result_value);
  }
  if (revealed) runtime.update_message_window(now);
  return kWaitingForInputOrTime;
}

bool is_named_selection_class(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSelectionClasses{
      "CProcSelectItem", "CProcSelectItemEx", "CProcSelectItemExBlink", "CProcSelectIcon", "CProcSelectIconEx"};
  return std::ranges::find(kSelectionClasses, name) != kSelectionClasses.end();
}

// Kind 8: a procedure named by the call that started an object control, a selection or a screen shake.
std::expected<std::uint8_t, VmError> poll_named_target(VmThread& thread, RuntimeHost& runtime, bool trace) {
  const CProcedure& procedure = thread.procedure;
  const DrainedCallbacks drained = drain_procedure_callbacks(thread);
  const bool object = procedure.has_object != 0;
  const bool control = procedure.has_control != 0;
  if (procedure.flavour == 0 && object && control)
    for (const ProcedureCallback& callback : drained.returned)
      if (code_of(callback[0]) == 1) runtime.forward_object_callback(procedure.object, code_of(callback[1]));
  bool released = drained.released || thread.system_wait_state == 0;
  if (procedure.flavour == 1)
    for (const ProcedureCallback& callback : drained.returned)
      if (code_of(callback[0]) == 512) released = true;
  const auto finish = [&](std::initializer_list<std::int32_t> values) {
    // Values go on in list order, so the last one ends on top. An empty list completes the
    // procedure without pushing.
    for (const std::int32_t v : values) push_int(thread, v);
    completed(thread, trace, "graph CProcedure completed through CThread+0x58");
    return kRun;
  };

  if (procedure.flavour == 2) {  // screen shake
    // Only a release of this one call stops the shake. When the control has ended by itself there
    // is nothing to stop, and the script gets no values in either case.
    if (released && procedure.group == 0xB0 && procedure.id == 0x08) runtime.stop_screen_shake();
    if (released || !runtime.graph_control_active(procedure.id, procedure.group)) return finish({});
    return kWaitingForProcedure;
  }
  if (procedure.flavour == 1 && !object) {  // selection by object hits
    if (released) return finish({-1, -1});
    const ObjectEvent event = runtime.poll_object_event();
    if (!event.hit) return kWaitingForProcedure;
    // Keeps the low 16 bits of the hit, so 0x00050012 gives 0x12, and pushes them twice to match
    // the two -1 values of a release.
    const std::int32_t handle = event.value & 0xFFFF;
    return finish({handle, handle});
  }
  if (procedure.flavour == 1) {  // selection window
    // The release is passed on, not acted on here: the runtime decides what a released selection
    // answers, and no answer keeps the thread waiting.
    auto outputs = runtime.release_selection_hit_item(procedure.object, drained.returned, released);
    if (!outputs) return kWaitingForProcedure;
    std::vector<VmValue>& out = *outputs;
    // Checked before the first push, so this error leaves the value stack as it was.
    if (out.size() > 3)
      return std::unexpected(VmError::text(fmt::format("the selection poll of {} answered {} values; at most 3 exist",
                                                       procedure.name, out.size())));
    // The five selection classes hand the script the chosen index first (the item poll's second value;
    // the icon poll's third, then the hit point); other procedures push what they answered, in order.
    const bool named = is_named_selection_class(procedure.name);
    if (named && out.size() == 2) {
      // The first of the two values is dropped. A three-value icon answer {x, y, n} is pushed as
      // n, x, y, with y on top.
      push_value(thread, std::move(out[1]));
    } else if (named && out.size() == 3) {
      push_value(thread, std::move(out[2]));
      push_value(thread, std::move(out[0]));
      push_value(thread, std::move(out[1]));
    } else {
      for (VmValue& value : out) push_value(thread, std::move(value));
    }
    return finish({});
  }
  // Object controls (flavour 0).
  const auto control_results = [&] { return released ? finish({0, -1}) : finish({1000, 0}); };
  if (!control) {
    if (runtime.graph_control_active(procedure.id, procedure.group) && !released) return kWaitingForProcedure;
    return control_results();
  }
  // The cancel comes before the results are fetched below, so they are read from a control that
  // has already been told to stop.
  if (released && object) runtime.cancel_native_graph_control(procedure.id, procedure.group, procedure.control, procedure.object);
  if (object) {
    // The poll stands left of `&&` so that it also runs for a released control; only then are the
    // results read.
    if (runtime.poll_native_object_control(procedure.id, procedure.group, procedure.control, procedure.object) &&
        !released)
      return kWaitingForProcedure;
    const auto [first, second] = runtime.native_object_control_results(procedure.id, procedure.group, procedure.control, procedure.object);
    return finish({first, second});
  }
  if (runtime.graph_control_state(procedure.id, procedure.group, procedure.control).running && !released)
    return kWaitingForProcedure;
  return control_results();
}

std::uint8_t poll_exclusion_wait(VmThread& thread, bool trace) {
  const CProcedure& procedure = thread.procedure;
  const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
  std::int32_t result = -1;
  {
    // Leaving or entering the queue happens under one lock, and the block ends before the push and
    // the completion, so those run without it.
    auto state = thread.system80->lock();
    if (released) {
      // The thread stops waiting: its queue entry goes, or the waiters behind it could never enter.
      exclusion_abandon(*state, static_cast<std::uint32_t>(procedure.section), procedure.waiter);
    } else {
      const std::uint32_t status =
          exclusion_try_acquire(*state, static_cast<std::uint32_t>(procedure.section), procedure.waiter);
      // No room yet: nothing is pushed and the waiter keeps its procedure. Other statuses go to
      // the script as the result, while a released waiter gets -1.
      if (status == kExclusionNoRoom) return kWaitingForProcedure;
      result = static_cast<std::int32_t>(status);
    }
  }
  push_int(thread, result);
  completed(thread, trace, "CProcExclusion completed");
  return kRun;
}

}  // namespace

DrainedCallbacks drain_procedure_callbacks(VmThread& thread) {
  DrainedCallbacks out;
  while (!thread.procedure_callbacks.empty()) {
    ProcedureCallback callback = std::move(thread.procedure_callbacks.front());
    thread.procedure_callbacks.pop_front();
    if (releases(callback[0])) {
      out.released = true;
      // Stops at the first releasing callback. Those before it are still returned to the caller,
      // and those behind it stay queued.
      break;
    }
    out.returned.push_back(std::move(callback));
  }
  return out;
}

std::uint32_t read_thread_clock(VmThread& thread, RuntimeHost& runtime) {
  // The elapsed time is stored on the thread as well as used here. The sum with the base is
  // unsigned and wraps past 32 bits.
  thread.clock_elapsed_ms = runtime.now_ms();
  return thread.clock_base + thread.clock_elapsed_ms;
}

std::expected<std::uint8_t, VmError> poll_current_procedure(VmThread& thread, RuntimeHost& runtime, bool trace) {
  CProcedure& procedure = thread.procedure;
  switch (procedure.kind) {
    case -1: return kRun;
    case 0: case 1: case 5: return poll_message_display(thread, runtime);
    case 2: {  // timed wait
      const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
      // A released wait ends without reading the clock. This wait pushes no value, whichever way
      // it ends.
      if (!released && read_thread_clock(thread, runtime) < procedure.deadline) return kWaitingForTime;
      completed(thread, trace, "CProcWaitTiming completed");
      return kRun;
    }
    case 3: return poll_timed_input_wait(thread, runtime, trace);
    case 4: return poll_window_message_wait(thread, runtime, trace);
    case 6:
      if (trace || thread.trace_procedures)
        QM_DEBUG("quillmere_vm", "CProcLoadSound completed load_result={}", procedure.extra);
      completed(thread, trace, "CProcLoadSound completed");
      return kRun;
    case 7:
      // The second bound keeps the loop within two outputs even if the count says more. outputs[1]
      // ends on top.
      for (std::uint8_t i = 0; i < procedure.output_count && i < 2; ++i) push_int(thread, procedure.outputs[i]);
      completed(thread, trace, "host-completed target CProcedure published deferred outputs");
      return kRun;
    case 8: return poll_named_target(thread, runtime, trace);
    case 9: return poll_exclusion_wait(thread, trace);
    default:
      // Kind 10: a suspending call whose procedure class is unknown. The thread stays suspended (its
      // install logged the call and the thread).
      return kWaitingForProcedure;
  }
}

}  // namespace quillmere::vm
