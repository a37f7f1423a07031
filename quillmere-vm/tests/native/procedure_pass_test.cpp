// The completion poll of the procedure kinds that ask the runtime: input waits, window-message waits,
// message displays, named targets (object controls, selections, screen shakes) and exclusion waits,
// answered by the fake runtime.

#include <gtest/gtest.h>

#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::thread_running;

// A poll outcome of 255 goes with an empty procedure slot: the wait is over and its results are on
// the stack. The other three codes say what the thread still waits for, and the procedure stays
// installed.
constexpr std::uint8_t kRun = 255;
constexpr std::uint8_t kInputOrTime = 6;
constexpr std::uint8_t kTime = 7;
constexpr std::uint8_t kProcedure = 8;

VmThread waiting_on(const CProcedure& procedure) {
  VmThread thread = thread_running("ret");
  install_current_procedure(thread, procedure, false);
  return thread;
}

// A failed poll is recorded as a test failure and then returns 0. None of the four outcome
// constants is 0, so the caller's comparison fails too instead of passing by chance.
std::uint8_t poll_procedure(VmThread& thread, RuntimeHost& runtime) {
  auto polled = poll_current_procedure(thread, runtime, false);
  EXPECT_TRUE(polled) << (polled ? std::string() : polled.error().message);
  return polled ? *polled : 0;
}

// A callback is a triple whose first value is the code and whose second is its argument; the third
// is 0 throughout these tests. Callbacks are queued after the procedure is installed and read at
// the next poll.
void queue_callback(VmThread& thread, std::int32_t code, std::int32_t value = 0) {
  thread.procedure_callbacks.push_back({VmValue::Int(code), VmValue::Int(value), VmValue::Int(0)});
}

// Taking must clear four things together: the record, the key, the pending bit and the queued
// callbacks. Restoring brings back the record, key and bit. The key is id plus group shifted left
// by 16 plus 1, here 0x5A + 0x800000 + 1 = 0x80005B, so a procedure with group 0 and id 0 would
// still differ from the empty slot's key 0.
TEST(ProcedureSlot, TakeEmptiesItAndRestorePutsTheRecordBackWithoutAWarning) {
  CProcedure wait;
  wait.kind = 2;
  wait.group = 0x80;
  wait.id = 0x5A;
  VmThread thread = waiting_on(wait);
  queue_callback(thread, 1);
  CProcedure taken = take_current_procedure(thread);
  EXPECT_FALSE(thread.procedure.present());
  EXPECT_EQ(thread.cthread.procedure_key, 0u);
  EXPECT_EQ(thread.cthread.cthread_state & kProcedurePendingBit, 0u);
  EXPECT_TRUE(thread.procedure_callbacks.empty());
  restore_current_procedure(thread, std::move(taken));
  EXPECT_EQ(thread.procedure.kind, 2);
  EXPECT_EQ(thread.cthread.procedure_key, 0x5Au + (0x80u << 16) + 1);
  EXPECT_NE(thread.cthread.cthread_state & kProcedurePendingBit, 0u);
}

TEST(ProcedurePoll, TimedInputWait) {
  struct Case {
    const char* what;
    std::uint8_t poll_input;
    std::uint32_t now;
    std::int32_t input_bits;
    std::uint32_t mask;         // the shared message input mask
    std::int32_t callback;      // queued callback code, 0 for none (0 would release)
    std::uint8_t outcome;
    std::vector<std::int32_t> pushed;
  };
  // Each wait has its deadline at 100. Two rows fix the precedence: with input bit 0x100 set,
  // reaching the deadline at 100 still pushes 0, and so does a callback with code 1. Only input
  // that arrives before either of them pushes 1.
  const std::vector<Case> cases = {
      {"input disabled waits for time", 0, 10, 0x1, 0, -1, kTime, {}},
      {"input enabled waits for input or time", 1, 10, 0, 0, -1, kInputOrTime, {}},
      {"a fixed input bit ends it with 1", 1, 10, 0x100, 0, -1, kRun, {1}},
      {"the first-press bit counts", 1, 10, static_cast<std::int32_t>(0x80000000u), 0, -1, kRun, {1}},
      {"other bits need the shared mask", 1, 10, 0x40, 0, -1, kInputOrTime, {}},
      {"a bit of the shared mask ends it", 1, 10, 0x40, 0x40, -1, kRun, {1}},
      {"the deadline ends it with 0", 1, 100, 0x100, 0, -1, kRun, {0}},
      {"a callback with code 1 interrupts", 1, 10, 0x100, 0, 1, kRun, {0}},
      {"input is not sampled when disabled", 0, 10, 0x100, 0, -1, kTime, {}},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.clock_ms = c.now;
    runtime.input_bits = c.input_bits;
    CProcedure wait;
    wait.kind = 3;
    wait.deadline = 100;
    wait.input_flag = c.poll_input;
    wait.poll_scope = 0x12;
    VmThread thread = waiting_on(wait);
    // The mask lives in the shared system81 state, not in the procedure, so it is set after the
    // thread exists and before the poll that reads it.
    thread.system81->lock()->message_input_mask = c.mask;
    // Rows without a callback hold -1. A value of 0 would be queued as a real callback.
    if (c.callback >= 0) queue_callback(thread, c.callback);
    EXPECT_EQ(poll_procedure(thread, runtime), c.outcome) << c.what;
    EXPECT_EQ(stack_ints(thread), c.pushed) << c.what;
    EXPECT_EQ(thread.procedure.present(), c.outcome != kRun) << c.what;
    // A finished input wait gives its scope back; a wait without input never registered one.
    const std::vector<std::uint32_t> unregistered =
        c.outcome == kRun && c.poll_input ? std::vector<std::uint32_t>{0x0012FFFF} : std::vector<std::uint32_t>{};
    // The scope 0x12 is packed into the upper 16 bits with the lower 16 all ones, giving
    // 0x0012FFFF. It is given back on every way of ending, whether input, deadline or callback,
    // but not while the wait goes on.
    EXPECT_EQ(runtime.unregistered_scopes, unregistered) << c.what;
    // The last row has a bit that would end an enabled wait. With the flag at 0 the poll must not
    // even ask the runtime for input, which the empty list of sampled scopes proves.
    if (!c.poll_input) {
      EXPECT_TRUE(runtime.sampled_scopes.empty()) << c.what;
    }
  }
}

TEST(ProcedurePoll, WindowMessageWaitTakesTheNewestMessagePostedAfterIt) {
  CProcedure wait;
  wait.kind = 4;
  wait.message_id = 0x400;
  wait.serial_at_install = 10;
  {
    FakeRuntime runtime;
    // Each entry is serial, message id and two parameters. Serial 9 is older than the install
    // serial 10, serial 10 is equal to it and so not after it, and serial 11 carries another
    // message id.
    runtime.window_messages = {{9, 0x400, 1, 2}, {10, 0x400, 3, 4}, {11, 0x401, 5, 6}};  // none counts
    VmThread thread = waiting_on(wait);
    EXPECT_EQ(poll_procedure(thread, runtime), kProcedure);
    runtime.window_messages.push_back({12, 0x400, 7, 8});
    runtime.window_messages.push_back({13, 0x400, 9, 10});
    // Serials 12 and 13 both match, and the later one wins, so the parameters 9 and 10 are
    // delivered and 7 and 8 are passed over.
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{10, 9}));  // the first parameter on top
  }
  {  // serials wrap: a message posted after the counter passed INT32_MAX still counts
    FakeRuntime runtime;
    CProcedure wrapped = wait;
    // INT32_MIN is one step after INT32_MAX in 32-bit wrapping arithmetic, so the difference is 1
    // and the message counts as newer. A plain signed comparison would reject it and the wait
    // would hang.
    wrapped.serial_at_install = INT32_MAX;
    runtime.window_messages = {{INT32_MIN, 0x400, 1, 2}};
    VmThread thread = waiting_on(wrapped);
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{2, 1}));
  }
  {  // released by a callback
    FakeRuntime runtime;
    VmThread thread = waiting_on(wait);
    // A release pushes -1 twice, so the script finds two values on the stack whether or not a
    // message came.
    queue_callback(thread, 0);
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{-1, -1}));
  }
}

// The result value is what the display pushes when something other than input ends it; input
// pushes 1. A hold of 1 keeps the display up after the reveal. The class mask 0x40 is what the
// input bit cases are built around.
CProcedure message_display(std::int32_t result, std::int32_t hold) {
  CProcedure display;
  display.kind = 0;
  display.group = 0x90;
  display.id = 0x90;
  display.display.packed_input_scope = (3u << 16) | 0xFFFF;
  display.display.input_class_mask = 0x40;
  display.display.result_value = result;
  display.display.hold = hold;
  return display;
}

// Pairs a fresh fake runtime with one waiting thread. The checks compare totals counted since
// construction, such as exactly one ended display, so a run must not be reused for a second
// display.
struct DisplayRun {
  FakeRuntime runtime;
  VmThread thread;
  explicit DisplayRun(const CProcedure& display) : thread(waiting_on(display)) {}
  std::uint8_t poll() { return poll_procedure(thread, runtime); }
  void expect_ended(std::vector<std::int32_t> pushed, const char* what) {
    EXPECT_FALSE(thread.procedure.present()) << what;
    EXPECT_EQ(stack_ints(thread), pushed) << what;
    EXPECT_EQ(runtime.displays_ended, 1) << what;
    // This is the packed scope from message_display: (3 << 16) | 0xFFFF = 0x3FFFF. Comparing the
    // whole list also catches a scope given back twice.
    EXPECT_EQ(runtime.unregistered_scopes, std::vector<std::uint32_t>{0x0003FFFF}) << what;
  }
  void expect_waiting(const char* what) {
    EXPECT_TRUE(thread.procedure.present()) << what;
    EXPECT_TRUE(thread.value_stack.empty()) << what;
    EXPECT_EQ(runtime.displays_ended, 0) << what;
  }
};

TEST(ProcedurePoll, MessageDisplayEndsByInputSkipOrReveal) {
  {
    DisplayRun run(message_display(7, 0));
    // A system wait state of 0 ends the display on the first poll with its own result 7, although
    // the reveal is still running and no input has come.
    run.thread.system_wait_state = 0;
    run.runtime.reveal_running = true;
    EXPECT_EQ(run.poll(), kRun);
    run.expect_ended({7}, "system wait state 0");
  }
  {
    DisplayRun run(message_display(7, 1));
    run.runtime.reveal_running = true;
    run.runtime.input_bits = 0x1;
    EXPECT_EQ(run.poll(), kInputOrTime);
    run.expect_waiting("the first input finishes the reveal");
    EXPECT_EQ(run.runtime.reveals_finished, 1);
    // The test leaves input bit 0x1 set, so the same bit has a different effect on each poll: it
    // finishes the running reveal on the first, and ends the display with 1 on the second.
    EXPECT_EQ(run.poll(), kRun);
    run.expect_ended({1}, "the next input ends the display");
  }
  {
    CProcedure display = message_display(7, 1);
    // With the skip option, one input does both steps in a single poll. The reveal must still be
    // finished on the way out, hence the count of 1 below.
    display.display.skip_option = 1;
    DisplayRun run(display);
    run.runtime.reveal_running = true;
    run.runtime.input_bits = 0x100;
    EXPECT_EQ(run.poll(), kRun);
    run.expect_ended({1}, "skip option: input ends at once");
    EXPECT_EQ(run.runtime.reveals_finished, 1);
  }
  {
    DisplayRun run(message_display(7, 0));
    EXPECT_EQ(run.poll(), kRun);
    run.expect_ended({7}, "revealed without hold");
  }
  {
    DisplayRun run(message_display(7, 1));
    // The clock value is what the window update receives, so 500 in the list shows that one update
    // was made, at the second poll. The first poll makes none because the reveal is still running.
    run.runtime.clock_ms = 500;
    run.runtime.reveal_running = true;
    EXPECT_EQ(run.poll(), kInputOrTime);
    EXPECT_TRUE(run.runtime.window_updates.empty());  // updates only once revealed
    run.runtime.reveal_running = false;
    EXPECT_EQ(run.poll(), kInputOrTime);
    run.expect_waiting("held after the reveal");
    EXPECT_EQ(run.runtime.window_updates, std::vector<std::uint32_t>{500});
  }
  {
    DisplayRun run(message_display(7, 1));
    run.runtime.reveal_running = true;
    // Callback 256 ends the display despite the hold and finishes the reveal. It pushes the result
    // value 7, not the 1 that input gives.
    queue_callback(run.thread, 256);
    EXPECT_EQ(run.poll(), kRun);
    run.expect_ended({7}, "the player's skip");
    EXPECT_EQ(run.runtime.reveals_finished, 1);
  }
  {
    CProcedure display = message_display(7, 1);
    display.display.min_display = 1;
    display.display.min_display_deadline = 1000;
    DisplayRun run(display);
    // One millisecond before the minimum display deadline of 1000, the poll keeps waiting and
    // makes no window update, even though nothing is being revealed any more.
    run.runtime.clock_ms = 999;
    EXPECT_EQ(run.poll(), kInputOrTime);
    EXPECT_TRUE(run.runtime.window_updates.empty()) << "minimum display time";
  }
}

TEST(ProcedurePoll, MessageDisplayInputBits) {
  struct Case {
    const char* what;
    std::uint8_t variant;
    std::uint32_t bits;
    std::int32_t gate;
    std::int32_t keep_high_callback;  // -1: none; else the value of callback 257
    std::uint8_t accept_all;
    bool hit;
  };
  // The class mask is 0x40 and no reveal is running, so a bit that counts ends the display in one
  // poll. In the variant 5 row, 0x2 is outside the mask, but the open gate adds 0x80000000, which
  // then counts only because callback 257 switched keep-high on.
  const std::vector<Case> cases = {
      {"a fixed bit", 0, 0x1, 0, -1, 0, true},
      {"bit 0x80 is removed without accept-all", 0, 0x80, 0, -1, 0, false},
      {"bit 0x80 with accept-all", 0, 0x80, 0, -1, 1, true},
      {"a class bit is removed without accept-all", 0, 0x40, 0, -1, 0, false},
      {"a class bit with accept-all", 0, 0x40, 0, -1, 1, true},
      {"bits outside the class mask never count", 0, 0x2, 0, -1, 1, false},
      {"the first-press bit needs keep-high", 0, 0x80000000u, 0, -1, 0, false},
      {"the first-press bit with keep-high", 0, 0x80000000u, 0, 1, 0, true},
      {"keep-high switched off again", 0, 0x80000000u, 0, 0, 0, false},
      {"variant 5: an open gate sets the first-press bit", 5, 0x2, 1, 1, 0, true},
      {"variant 5: a closed gate does not", 5, 0x2, 0, 1, 0, false},
      {"other variants ignore the gate", 0, 0x2, 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    CProcedure display = message_display(7, 1);
    display.display.accept_all = c.accept_all;
    DisplayRun run(display);
    run.thread.engine_variant = c.variant;
    run.runtime.input_bits = static_cast<std::int32_t>(c.bits);
    run.runtime.input_gate = c.gate;
    if (c.keep_high_callback >= 0) {
      queue_callback(run.thread, 257, 1);
      // Both callbacks are handled in the same poll, in queue order, so the later value 0
      // overrides the earlier 1.
      if (c.keep_high_callback == 0) queue_callback(run.thread, 257, 0);
    }
    EXPECT_EQ(run.poll(), c.hit ? kRun : kInputOrTime) << c.what;
    if (c.hit) run.expect_ended({1}, c.what);
  }
}

TEST(ProcedurePoll, MessageDisplayVariant8AdvanceFinishesTheReveal) {
  for (const std::uint8_t variant : {0, 8}) {
    DisplayRun run(message_display(7, 1));
    run.thread.engine_variant = variant;
    run.runtime.reveal_running = true;
    // The flag is set on the installed record, since a copy given to the constructor is no longer
    // linked to it. On variant 8 it finishes the reveal and the window update follows in the same
    // poll, but the display keeps waiting. Variant 0 ignores it.
    run.thread.procedure.display.advance = 1;
    EXPECT_EQ(run.poll(), kInputOrTime);
    EXPECT_EQ(run.runtime.reveals_finished, variant == 8 ? 1 : 0) << int(variant);
    EXPECT_EQ(run.runtime.window_updates.size(), variant == 8 ? 1u : 0u) << int(variant);
  }
}

TEST(ProcedurePoll, MessageDisplayAutoAdvance) {
  struct Case {
    const char* what;
    AutoAdvanceSettings settings;
    std::uint32_t first_poll;
    std::optional<std::uint32_t> deadline;  // none: no auto-advance
  };
  // The deadline is the clock at the first poll plus a delay. Auto mode uses the set delay, with
  // negatives taken as 0. The second switch uses 1500 when the delay is 0 (1000 + 1500 = 2500) and
  // at most 10000 (1000 + 10000 = 11000). A sum past 32 bits stays at 0xFFFFFFFF instead of
  // wrapping to an early time.
  const std::vector<Case> cases = {
      {"auto mode", {true, false, 300}, 1000, 1300},
      {"auto mode with a negative delay", {true, false, -5}, 1000, 1000},
      {"second switch without a delay", {false, true, 0}, 1000, 2500},
      {"second switch caps the delay", {false, true, 20000}, 1000, 11000},
      {"the deadline saturates", {true, false, 1000}, 0xFFFFFF00u, 0xFFFFFFFFu},
      {"neither switch", {false, false, 300}, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    DisplayRun run(message_display(7, 1));
    run.runtime.auto_settings = c.settings;
    run.runtime.clock_ms = c.first_poll;
    // With a delay of 0 the deadline is the first poll itself, so the display ends there and no
    // later poll is possible.
    if (c.deadline && *c.deadline == c.first_poll) {
      EXPECT_EQ(run.poll(), kRun) << c.what;
      run.expect_ended({7}, c.what);
      continue;
    }
    EXPECT_EQ(run.poll(), kInputOrTime) << c.what;
    if (!c.deadline) {
      EXPECT_FALSE(run.thread.procedure.display.auto_deadline_set) << c.what;
      continue;
    }
    EXPECT_EQ(run.thread.procedure.display.auto_deadline, *c.deadline) << c.what;
    // Later polls keep the deadline fixed by the first one.
    run.runtime.auto_settings.delay_ms = 50;
    // The delay has just been changed to 50, so a deadline computed anew would end the display too
    // early or miss the tick checked below. The two polls, one millisecond apart, pin the exact
    // moment.
    run.runtime.clock_ms = *c.deadline - 1;
    EXPECT_EQ(run.poll(), kInputOrTime) << c.what;
    run.runtime.clock_ms = *c.deadline;
    EXPECT_EQ(run.poll(), kRun) << c.what;
    run.expect_ended({7}, c.what);
  }
}

// Flavour 0 is an object control, 1 a selection and 2 a screen shake. The object 0x51 and control
// 9 are filled in even when their flags are 0, so the flags alone decide whether they are used.
CProcedure named_target(std::uint8_t flavour, bool object, bool control) {
  CProcedure target;
  target.kind = 8;
  target.group = 0x90;
  target.id = 0x20;
  target.flavour = flavour;
  target.has_object = object ? 1 : 0;
  target.object = 0x51;
  target.has_control = control ? 1 : 0;
  target.control = 9;
  target.name = "CProcCtrlDspObj";
  return target;
}

TEST(ProcedurePoll, ScreenShakeEndsWithTheShakeOrARelease) {
  CProcedure shake = named_target(2, false, false);
  shake.group = 0xB0;
  shake.id = 0x08;
  FakeRuntime runtime;
  runtime.control_active = true;
  VmThread thread = waiting_on(shake);
  EXPECT_EQ(poll_procedure(thread, runtime), kProcedure);
  queue_callback(thread, 0);
  // The release stops the shake once. Nothing in the test clears the active flag, so the second
  // thread's wait can end only because that stop turned it off in the fake. A shake that ended by
  // itself is not stopped again, and neither ending pushes a value.
  EXPECT_EQ(poll_procedure(thread, runtime), kRun);
  EXPECT_EQ(runtime.shakes_stopped, 1);
  EXPECT_TRUE(thread.value_stack.empty());
  // Once the shake is over, the wait ends by itself.
  VmThread second = waiting_on(shake);
  EXPECT_EQ(poll_procedure(second, runtime), kRun);
  EXPECT_EQ(runtime.shakes_stopped, 1);
}

TEST(ProcedurePoll, SelectionByObjectHits) {
  FakeRuntime runtime;
  VmThread thread = waiting_on(named_target(1, false, false));
  EXPECT_EQ(poll_procedure(thread, runtime), kProcedure);
  runtime.object_event = {true, 0x12345};
  EXPECT_EQ(poll_procedure(thread, runtime), kRun);
  // Only the low 16 bits of the hit value are kept, 0x12345 & 0xFFFF = 0x2345, and they are pushed
  // twice. A cancelled selection also pushes two values, so the stack depth is the same.
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{0x2345, 0x2345}));
  for (const std::int32_t code : {0, 512}) {  // a release, and the selection's own cancel code
    VmThread released = waiting_on(named_target(1, false, false));
    queue_callback(released, code);
    EXPECT_EQ(poll_procedure(released, runtime), kRun) << code;
    EXPECT_EQ(stack_ints(released), (std::vector<std::int32_t>{-1, -1})) << code;
  }
}

TEST(ProcedurePoll, SelectionWindowOutputs) {
  // The selection classes push the chosen index first on every engine; other procedures push in order.
  struct Case {
    const char* name;
    std::uint8_t variant;
    std::vector<std::int32_t> outputs;
    std::vector<std::int32_t> pushed;
  };
  // For the icon classes the third output moves to the front: {1, 2, 3} becomes {3, 1, 2}. The
  // item classes push only the second of two outputs, but a single output goes through as it is.
  // The class name decides this, including the longer names, and the engine variant does not
  // matter.
  const std::vector<Case> cases = {
      {"CProcSelectIcon", 0, {1, 2, 3}, {3, 1, 2}},
      {"CProcSelectIconEx", 8, {1, 2, 3}, {3, 1, 2}},
      {"CProcSelectItem", 0, {1, 2}, {2}},
      {"CProcSelectItemExBlink", 8, {1, 2}, {2}},
      {"", 8, {1, 2, 3}, {1, 2, 3}},
      {"", 8, {1, 2}, {1, 2}},
      {"CProcSelectItemEx", 8, {4}, {4}},
      {"", 0, {}, {}},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    VmThread thread = waiting_on(named_target(1, true, false));
    thread.engine_variant = c.variant;
    thread.procedure.name = c.name;
    EXPECT_EQ(poll_procedure(thread, runtime), kProcedure);  // still selecting
    std::vector<VmValue> out;
    for (const std::int32_t v : c.outputs) out.push_back(VmValue::Int(v));
    runtime.selection_answers.push_back(std::move(out));
    queue_callback(thread, 3);
    queue_callback(thread, 512);
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(stack_ints(thread), c.pushed) << c.name << " " << int(c.variant) << " " << c.outputs.size();
    // This must stop the test on failure, because the lines below index the second poll.
    ASSERT_EQ(runtime.selection_polls.size(), 2u);
    EXPECT_EQ(runtime.selection_polls[1].object, 0x51u);
    EXPECT_EQ(runtime.selection_polls[1].callback_codes, (std::vector<std::int32_t>{3, 512}));
    EXPECT_TRUE(runtime.selection_polls[1].released);  // code 512 releases a selection
  }
  // More than three outputs is a fault of the pass, not a silent truncation.
  FakeRuntime runtime;
  VmThread thread = waiting_on(named_target(1, true, false));
  runtime.selection_answers.push_back(std::vector<VmValue>(4, VmValue::Int(0)));
  // The poll is called directly because poll_procedure would report the expected error as a test
  // failure.
  const auto polled = poll_current_procedure(thread, runtime, false);
  ASSERT_FALSE(polled);
  EXPECT_NE(polled.error().message.find("answered 4 values"), std::string::npos) << polled.error().message;
}

TEST(ProcedurePoll, ObjectControls) {
  {  // with an object: callbacks reach the control; its results are pushed when it ends
    FakeRuntime runtime;
    runtime.object_control_running = true;
    runtime.object_control_results = {11, 22};
    VmThread thread = waiting_on(named_target(0, true, true));
    queue_callback(thread, 1, 42);
    queue_callback(thread, 2, 43);
    EXPECT_EQ(poll_procedure(thread, runtime), kProcedure);
    // Only callback code 1 is passed on, and only its argument: 42 reaches object 0x51, while code
    // 2 with 43 is not forwarded.
    EXPECT_EQ(runtime.forwarded_callbacks, (std::vector<std::pair<std::uint64_t, std::int32_t>>{{0x51, 42}}));
    runtime.object_control_running = false;
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{11, 22}));
    EXPECT_TRUE(runtime.cancelled_controls.empty());
  }
  {  // released while running: the control is cancelled first
    FakeRuntime runtime;
    runtime.object_control_running = true;
    runtime.object_control_results = {5, 6};
    VmThread thread = waiting_on(named_target(0, true, true));
    queue_callback(thread, 0);
    EXPECT_EQ(poll_procedure(thread, runtime), kRun);
    EXPECT_EQ(runtime.cancelled_controls, std::vector<std::uint64_t>{9});
    // The control's results are pushed after a cancel as well, so a release does not change what
    // the script has to pop.
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{5, 6}));
  }
  struct Case {
    const char* what;
    bool control;
    bool running;
    bool released;
    std::uint8_t outcome;
    std::vector<std::int32_t> pushed;
  };
  // Without an object there are no results to fetch, so fixed pairs are pushed: 1000 and 0 when
  // the control is over, 0 and -1 when released.
  const std::vector<Case> cases = {
      {"no control, active", false, true, false, kProcedure, {}},
      {"no control, over", false, false, false, kRun, {1000, 0}},
      {"no control, released", false, true, true, kRun, {0, -1}},
      {"control without object, running", true, true, false, kProcedure, {}},
      {"control without object, over", true, false, false, kRun, {1000, 0}},
      {"control without object, released", true, true, true, kRun, {0, -1}},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    // Both fake answers follow the running column, so a row holds whether the poll asks about the
    // active control or about the state of a given one. The 3 in the state never reaches the
    // stack.
    runtime.control_active = c.running;
    runtime.control_state = {c.running, 3};
    VmThread thread = waiting_on(named_target(0, false, c.control));
    if (c.released) queue_callback(thread, 0);
    EXPECT_EQ(poll_procedure(thread, runtime), c.outcome) << c.what;
    EXPECT_EQ(stack_ints(thread), c.pushed) << c.what;
  }
}

// The section is the id that exclusion_enqueue returned, and the waiter must be the thread id
// queued there, because the poll looks for that entry. The cast keeps all 32 bits, so an id of
// 0xFFFFFFFF would be stored as -1.
CProcedure exclusion_wait(std::uint32_t section, std::int32_t thread_id) {
  CProcedure wait;
  wait.kind = 9;
  wait.group = 0x80;
  wait.id = 0xB4;
  wait.section = static_cast<std::int32_t>(section);
  wait.waiter = thread_id;
  return wait;
}

TEST(ProcedurePoll, ExclusionWaits) {
  FakeRuntime runtime;
  VmThread a = thread_running("ret");
  auto enqueue = [&](std::int32_t id, std::uint32_t priority) {
    // The object from lock() is a temporary that ends with its statement, so it is gone before the
    // next poll works on the same state.
    const auto [queued, section] = exclusion_enqueue(*a.system80->lock(), "door", id, priority);
    EXPECT_TRUE(queued);
    return section;
  };
  ASSERT_EQ(exclusion_create(*a.system80->lock(), "door", 1), 1);
  const std::uint32_t section = enqueue(1, 0);
  install_current_procedure(a, exclusion_wait(section, 1), false);
  EXPECT_EQ(poll_procedure(a, runtime), kRun);  // first waiter, a free place
  EXPECT_EQ(stack_ints(a), std::vector<std::int32_t>{0});

  // B waits with priority 5, then C with 7: C is ahead and enters once A leaves, even if B polls first.
  VmThread b = thread_running("ret");
  VmThread c = thread_running("ret");
  // Sections and their queues live in system80. The threads must share one before they are polled,
  // or each would look for the section in its own state.
  b.system80 = c.system80 = a.system80;
  install_current_procedure(b, exclusion_wait(enqueue(2, 5), 2), false);
  install_current_procedure(c, exclusion_wait(enqueue(3, 7), 3), false);
  EXPECT_EQ(poll_procedure(b, runtime), kProcedure);
  EXPECT_EQ(poll_procedure(c, runtime), kProcedure);
  EXPECT_EQ(exclusion_leave(*a.system80->lock(), "door", 1), 0u);
  EXPECT_EQ(poll_procedure(b, runtime), kProcedure);
  EXPECT_EQ(poll_procedure(c, runtime), kRun);
  EXPECT_EQ(stack_ints(c), std::vector<std::int32_t>{0});

  // B gives up (system wait state 0): -1, and its queue entry goes so that D can enter after C.
  b.system_wait_state = 0;
  // B's entry has priority 5. Left behind, it would stay ahead of D with priority 0, and D could
  // never become first in the queue.
  EXPECT_EQ(poll_procedure(b, runtime), kRun);
  EXPECT_EQ(stack_ints(b), std::vector<std::int32_t>{-1});
  VmThread d = thread_running("ret");
  d.system80 = a.system80;
  install_current_procedure(d, exclusion_wait(enqueue(4, 0), 4), false);
  EXPECT_EQ(exclusion_leave(*a.system80->lock(), "door", 3), 0u);
  EXPECT_EQ(poll_procedure(d, runtime), kRun);
  EXPECT_EQ(stack_ints(d), std::vector<std::int32_t>{0});

  // A wait replaced by another procedure leaves no entry behind either.
  VmThread e = thread_running("ret");
  e.system80 = a.system80;
  install_current_procedure(e, exclusion_wait(enqueue(5, 9), 5), false);
  CProcedure timer;
  timer.kind = 2;
  // Installing over a waiting procedure must also take its entry out of the queue. E's entry has
  // priority 9 and would otherwise block every later waiter of lower priority.
  install_current_procedure(e, timer, false);
  EXPECT_TRUE(a.system80->lock()->exclusion_sections.at("door").waiters.empty());

  // A section deleted under a waiter: the wait ends with "no such section".
  EXPECT_EQ(exclusion_leave(*a.system80->lock(), "door", 4), 0u);
  EXPECT_EQ(exclusion_delete(*a.system80->lock(), "door"), 0u);
  VmThread f = waiting_on(exclusion_wait(section, 6));
  f.system80 = a.system80;
  // The wait holds the section's id, not its name. Once the id is no longer found, the status code
  // itself is pushed as a signed value and the wait ends.
  EXPECT_EQ(poll_procedure(f, runtime), kRun);
  EXPECT_EQ(stack_ints(f), std::vector<std::int32_t>{static_cast<std::int32_t>(kExclusionMissing)});
}

TEST(ProcedureSlot, ThreadTimerRemaining) {
  VmThread thread = thread_running("ret");
  struct Case {
    std::uint32_t deadline;
    std::uint32_t now;
    std::int32_t left;
  };
  // The remaining time is the 32-bit wrapped difference read as signed, with negatives given as 0.
  // So 5 - 0xFFFFFFF0 wraps to 21, and 1000 - 1400 gives 0. A distance of 0x80000000 reads as
  // negative and also gives 0, which makes 0x7FFFFFFF the longest time reported.
  const Case cases[] = {{1000, 400, 600}, {1000, 1000, 0}, {1000, 1400, 0}, {5, 0xFFFFFFF0u, 21}, {0x80000000u, 0, 0}};
  for (const Case& c : cases) {
    thread.cthread.deadline = c.deadline;
    EXPECT_EQ(thread_timer_remaining(thread, c.now), c.left) << c.deadline << " " << c.now;
  }
}

TEST(ExclusionSections, Operations) {
  System80State state;
  // Creating returns 1 for a new section and 0 when the name is taken. The last argument is the
  // capacity, the number of holders allowed at once.
  EXPECT_EQ(exclusion_create(state, "a", 1), 1);
  EXPECT_EQ(exclusion_create(state, "a", 1), 0);
  EXPECT_EQ(exclusion_create(state, "b", 0xFFFFFFFF), 1);
  EXPECT_EQ(state.exclusion_sections.at("b").id, 2u);  // the refused create used no id

  // Equal priorities enter in arrival order; a higher priority goes ahead of them.
  for (const auto& [id, priority] : std::vector<std::pair<std::int32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 4}})
    EXPECT_TRUE(exclusion_enqueue(state, "a", id, priority).first);
  EXPECT_EQ(state.exclusion_sections.at("a").waiters,
            (std::vector<ExclusionWaiter>{{3, 4}, {1, 3}, {2, 3}}));
  EXPECT_FALSE(exclusion_enqueue(state, "missing", 1, 0).first);

  const std::uint32_t a = state.exclusion_sections.at("a").id;
  EXPECT_EQ(exclusion_try_acquire(state, a, 1), kExclusionNoRoom);  // not the first waiter
  // Thread 3 is first by priority and the section is empty, so it enters and leaves the queue.
  // Thread 1 is then first, but still has to wait for the place.
  EXPECT_EQ(exclusion_try_acquire(state, a, 3), 0u);
  EXPECT_EQ(exclusion_try_acquire(state, a, 1), kExclusionNoRoom);  // capacity 1 is taken
  EXPECT_EQ(exclusion_try_acquire(state, 99, 1), kExclusionMissing);

  // Query: holders plus the waiters at or above the priority against the capacity.
  EXPECT_EQ(exclusion_query(state, "a", 9), 0u);                // one holder, nobody queued at 9 or above
  // The total may equal the capacity. At priority 9 it is 1 + 0 against 1, which gives 0; at
  // priority 3 it is 1 + 2 = 3 against 1, which gives no room. A 0 is therefore no promise that a
  // place is free now.
  EXPECT_EQ(exclusion_query(state, "a", 3), kExclusionNoRoom);  // the two waiters at priority 3 count
  EXPECT_EQ(exclusion_query(state, "b", 0), 0u);
  EXPECT_EQ(exclusion_query(state, "missing", 0), kExclusionMissing);

  EXPECT_EQ(exclusion_delete(state, "a"), kExclusionInUse);
  EXPECT_EQ(exclusion_leave(state, "a", 1), kExclusionNotHolder);
  EXPECT_EQ(exclusion_leave(state, "a", 3), 0u);
  EXPECT_EQ(exclusion_leave(state, "missing", 3), kExclusionMissing);
  // Abandoning takes the section id, as acquiring does, while leaving, querying and deleting go by
  // name.
  exclusion_abandon(state, a, 1);
  exclusion_abandon(state, a, 2);
  EXPECT_EQ(exclusion_delete(state, "a"), 0u);
  EXPECT_EQ(exclusion_delete(state, "a"), kExclusionMissing);

  // A thread that entered twice holds twice and must leave twice.
  ASSERT_EQ(exclusion_create(state, "twice", 2), 1);
  const std::uint32_t twice = state.exclusion_sections.at("twice").id;
  for (int i = 0; i < 2; ++i) {
    // Each entry needs its own place in the queue and its own acquire, and uses one unit of the
    // capacity of 2. After a single leave the section still counts as in use.
    ASSERT_TRUE(exclusion_enqueue(state, "twice", 7, 0).first);
    EXPECT_EQ(exclusion_try_acquire(state, twice, 7), 0u);
  }
  EXPECT_EQ(exclusion_leave(state, "twice", 7), 0u);
  EXPECT_EQ(exclusion_delete(state, "twice"), kExclusionInUse);
  EXPECT_EQ(exclusion_leave(state, "twice", 7), 0u);
  EXPECT_EQ(exclusion_delete(state, "twice"), 0u);

  // Ids skip 0 when the counter wraps.
  state.next_section_id = 0xFFFFFFFF;
  // The first create takes 0xFFFFFFFF, and the next id wraps past 0 to 1. That id is free again
  // because section "a", which had it, was deleted above.
  ASSERT_EQ(exclusion_create(state, "last", 1), 1);
  ASSERT_EQ(exclusion_create(state, "wrapped", 1), 1);
  EXPECT_EQ(state.exclusion_sections.at("last").id, 0xFFFFFFFFu);
  EXPECT_EQ(state.exclusion_sections.at("wrapped").id, 1u);
}

}  // namespace
}  // namespace quillmere::vm
