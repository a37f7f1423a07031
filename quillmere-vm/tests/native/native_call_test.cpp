// Native calls: the opcode arms through the fake runtime, argument collection, declared outputs, audits,
// suspended procedures and their completion pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/native_return.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/native/text_arguments.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::LogCapture;
using testing::steps_config;
using testing::thread_running;

// Keeps the 100-step budget of the lenient tests, so a different outcome comes from the strict
// flag alone.
PassConfig strict_config() {
  PassConfig config = steps_config(100);
  config.strict_unknown_opcodes = true;
  return config;
}

// A runtime whose system dispatcher runs a test's function.
struct ScriptedSys : FakeRuntime {
  // Must be set before the program makes a Sys80 call, since calling an empty std::function
  // throws.
  std::function<NativeCallResult(NativeCall&)> sys;
  NativeCallResult dispatch_sys80(NativeCall& call) override {
    // The arguments are recorded before the function runs, because it may replace call.args with
    // outputs, as several tests here do.
    calls.push_back(DispatchedCall{"sys80", call.group, call.number, call.args});
    return sys(call);
  }
};

// Runs one program leniently and strictly, then a call unknown to the native layer. The difference
// to watch is when the thread stops: after the arguments are popped for a stub, before that for an
// unknown call.
TEST(NativeCallOpcodes, AStubCallContinuesUnlessStrict) {
  // Sys80 0x52 (one argument) has no dispatcher in the fake: it is served by the stub path.
  const char* program = "push_byte 5\nsys1 0x52\npush_byte 7\nret";
  {
    FakeRuntime runtime;
    VmThread thread = thread_running(program);
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_FALSE(is_fatal_outcome(result.outcome)) << step_outcome_name(result.outcome);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({7}));  // the argument was taken, nothing pushed
    ASSERT_EQ(runtime.calls.size(), 1u);
    EXPECT_EQ(runtime.calls[0].args.size(), 1u);
    // The pair is number first, then group, while the counter key below names the group first.
    EXPECT_EQ(runtime.noted_calls, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x52, 0x80}}));
    EXPECT_FALSE(runtime.unhandled_call);  // read and cleared by the epilogue
    // A stub call is counted like a served one, under its kind, group and number.
    EXPECT_EQ(dispatch_counts(thread).at("sys:0x80:0x52"), 1u);
  }
  {
    FakeRuntime runtime;
    VmThread thread = thread_running(program);
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, strict_config());
    EXPECT_EQ(result.outcome, StepOutcome::UnknownDispatch);
    EXPECT_EQ(thread.halted, 1);
    // The stub is noticed only after the dispatcher has run, so the argument is gone by then. The
    // 7 is missing because the thread halts before that push.
    EXPECT_TRUE(thread.value_stack.empty());  // popped by the call, nothing pushed
  }
  {
    // Strict gate: a call the native layer does not know stops before anything is popped.
    FakeRuntime runtime;
    VmThread thread = thread_running("push_byte 5\nsys2 0xFE\nret");
    EXPECT_EQ(run_scheduler_pass(thread, runtime, strict_config()).outcome, StepOutcome::UnknownDispatch);
    // The 5 is still there, unlike in the stub case: the gate comes before argument collection, so
    // the stack shows the state at the unknown call.
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({5}));
    EXPECT_TRUE(runtime.calls.empty());
  }
}

// Whether a value reaches the stack depends on two things: the call must declare an output and the
// answer must not be None. Each row changes one of them.
TEST(NativeCallOpcodes, ResultsArePushedOnlyWhenTheCallDeclaresAnOutput) {
  struct Case {
    std::string program;
    NativeCallResult answer;
    std::vector<std::int32_t> stack;
  };
  const std::vector<Case> cases = {
      {"push_byte 16\nsys1 0x1E\nret", NativeCallResult::done(VmValue::Int(0x40)), {0x40}},   // 0x1E returns
      {"push_byte 16\nsys1 0x1E\nret", NativeCallResult::done(VmValue::None()), {}},         // None never pushed
      {"push_byte 16\nsys1 0x52\nret", NativeCallResult::done(VmValue::Int(5)), {}},         // 0x52 has no output
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    // The answer is queued under the dispatcher's name and given to the next Sys80 call. It must
    // be in place before the pass runs.
    runtime.scripted_answers["sys80"].push_back(c.answer);
    VmThread thread = thread_running(c.program);
    (void)run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(stack_ints(thread), c.stack) << c.program;
  }
  // A failed answer stops the thread with its text.
  FakeRuntime runtime;
  runtime.scripted_answers["sys80"].push_back(NativeCallResult::failed("disk on fire"));
  VmThread thread = thread_running("push_byte 16\nsys1 0x1E\nret");
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Error);
  // The failure text becomes the last of the thread's recent lines, behind an "error: " prefix.
  EXPECT_EQ(thread.recent_lines.back(), "error: disk on fire");
}

// A runtime whose sound and graph dispatchers fill the call's requests.
struct RequestingRuntime : FakeRuntime {
  NativeCallResult dispatch_sound_group(NativeCall& call) override {
    calls.push_back(DispatchedCall{"sound", call.group, call.number, call.args});
    // Clearing the list marks the arguments as consumed; values left in it would be audited as
    // unconsumed. The record above has to be made first, while they are still there.
    call.args.clear();
    call.job_request.job_index = 0;  // index 0 without outputs: the plain sound load
    // This number comes back in the procedure's completion message as load_result, which lets the
    // test tie the procedure to this request.
    call.job_request.extra = 12;
    return NativeCallResult::done(VmValue::None());
  }
  NativeCallResult dispatch_graph_call(NativeCall& call) override {
    calls.push_back(DispatchedCall{"graph", call.group, call.number, call.args});
    call.args.clear();
    call.control_request.tag = 2;
    // The object and the control id are copied into the installed procedure, where the tests read
    // them back.
    call.control_request.object = 5;
    call.control_request.payload = control_id;
    return NativeCallResult::done(VmValue::Int(1));
  }
  // A member and not a constant, so that a test can choose an id wider than 32 bits.
  std::uint64_t control_id = 6;
};

// A dispatcher does not suspend the thread itself. It fills a request in the call, and the arm
// turns that into a procedure afterwards. The blocks cover a procedure that finishes at once, two
// that keep the thread waiting, and a call that needs none.
TEST(NativeCallOpcodes, DispatcherRequestsInstallProcedures) {
  {
    RequestingRuntime runtime;
    // SoundA0_20_LoadSe: three arguments, a deferred result delivered by the sound-load procedure.
    // The arm polls it at once; a sound load completes at its first poll, so the thread runs on.
    VmThread thread = thread_running("push_byte 1\npush_byte 0\npush_byte 0\nsnd1 0x20\npush_byte 7\nret");
    // Tracing is switched on for the completion message searched for below.
    thread.trace_procedures = 1;
    // The capture must exist before the pass, because the message is logged while the pass runs.
    LogCapture capture;
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
    EXPECT_FALSE(thread.procedure.present());
    // Only the program's own 7 is on the stack: the load result goes to the log and is not pushed.
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{7});
    const auto events = capture.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const testing::CapturedEvent& e) {
      return e.message == "CProcLoadSound completed load_result=12";
    }));
  }
  {
    RequestingRuntime runtime;
    // Graph90_29_StartSplineObjectControl asks for an object-control procedure of its class.
    std::string program;
    // The number of pushes is taken from the descriptor, so the program stays right if the call's
    // argument count changes.
    for (std::size_t i = 0; i < native_arg_count(0, 0x90, 0x29); ++i) program += "push_byte 0\n";
    VmThread thread = thread_running(program + "grp1 0x29\nret");
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WaitingForProcedure);
    EXPECT_EQ(thread.procedure.kind, 8);
    EXPECT_EQ(thread.procedure.name, "CProcCtrlDspObjBC");
    EXPECT_EQ(thread.procedure.object, 5u);
    EXPECT_EQ(thread.procedure.control, 6u);
  }
  {
    // The waiting procedure keeps all 64 bits of the control's id.
    RequestingRuntime runtime;
    // The low 32 bits of this id are 5, so an id cut to 32 bits on its way into the procedure
    // would read as 5 and fail the check below.
    runtime.control_id = 0x100000005ull;
    std::string program;
    // Graph90_21 (a tween) reaches the graph dispatcher, which names the control.
    for (std::size_t i = 0; i < native_arg_count(0, 0x90, 0x21); ++i) program += "push_byte 0\n";
    VmThread thread = thread_running(program + "grp1 0x21\nret");
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WaitingForProcedure);
    EXPECT_EQ(thread.procedure.kind, 8);
    EXPECT_EQ(thread.procedure.control, 0x100000005ull);
  }
  {
    // A user call answered without a value gets the VM-side fallback: the message text is taken.
    FakeRuntime runtime;
    VmThread thread = thread_running("push_byte 0\nusr1 0x80\nret");
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
    // The argument must be gone even though no dispatcher gave a value; otherwise it would stay on
    // the stack as if it were a result.
    EXPECT_TRUE(thread.value_stack.empty());
  }
}

// Each pushed value meets one of three rules: a keep position leaves a code-window pointer alone,
// a text position reads a string even from a plain integer, and a pointer in neither list is read
// as text as well.
TEST(NativeArgs, CollectionFollowsTheTextAndKeepLists) {
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(write_c_string(thread, 0x1000, "C:\\game\\a.txt"));
  // This address is in the code window, so a pointer to it looks like a literal of the program.
  // That makes the keep list matter: without it, output addresses would be read as text.
  ASSERT_TRUE(write_c_string(thread, 0x04000010, "literal"));  // in the code window
  const VmValue literal = VmValue::Ptr(0x04000010);
  struct Case {
    std::string name;
    std::uint8_t group;
    std::uint16_t number;
    std::vector<VmValue> pushed;
    std::vector<std::string> expected;  // "s:" text, "p:" code pointer kept, "i:" integer
  };
  const std::vector<Case> cases = {
      // SplitPath: keep 0-3 leaves the code-window pointers, text 4 reads even an Int address.
      {"split path", 0x80, 0x2B, {literal, literal, literal, literal, VmValue::Int(0x1000)},
       {"p", "p", "p", "p", "s:C:\\game\\a.txt"}},
      // A code-window pointer in neither list becomes text.
      {"unlisted literal", 0x80, 0x20, {literal}, {"s:literal"}},
      // Null addresses at text positions stay.
      {"null text", 0x80, 0x2B, {literal, literal, literal, literal, VmValue::Int(0)}, {"p", "p", "p", "p", "i:0"}},
  };
  // One thread serves all the rows, so each row has to leave the stack empty for the next; the
  // check at the end of the loop body makes sure of that.
  for (const Case& c : cases) {
    for (const VmValue& v : c.pushed) push_value(thread, v);
    auto args = collect_native_args(thread, c.group, c.number);
    ASSERT_TRUE(args) << c.name;
    // An assertion and not an expectation, since the loop below indexes both lists by the same i.
    ASSERT_EQ(args->size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < args->size(); ++i) {
      const VmValue& v = (*args)[i];
      // The first two characters are the tag, so substr(2) gives the text or number to compare. A
      // kept pointer has no payload because they all share one address.
      const std::string& want = c.expected[i];
      if (want == "p") EXPECT_TRUE(v.is_ptr() && v.as_ptr() == 0x04000010) << c.name << " " << i;
      else if (want.starts_with("s:")) EXPECT_TRUE(v.is_str() && v.as_str().view() == want.substr(2)) << c.name << " " << i;
      else EXPECT_TRUE(v.is_int() && v.as_int() == std::stoi(want.substr(2))) << c.name << " " << i;
    }
    EXPECT_TRUE(thread.value_stack.empty()) << c.name;
  }
  // A call without any descriptor takes nothing.
  push_value(thread, VmValue::Int(9));
  // The number is above 0xFF, outside the table's keys, so no descriptor is found and the 9 stays
  // where it was.
  auto none = collect_native_args(thread, 0x80, 0x300);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({9}));
}

TEST(NativeArgs, Variant8WindowSizesAreCheckedAndScaled) {
  {
    FakeRuntime runtime;
    VmThread thread = thread_running("push_byte 32\npush_byte 24\ngrp1 0x80\nret");
    // The variant is set after the thread is built and before the pass, as the size check reads it
    // while the call runs.
    thread.engine_variant = 8;
    (void)run_scheduler_pass(thread, runtime, steps_config(100));
    ASSERT_EQ(runtime.calls.size(), 1u);
    EXPECT_EQ(runtime.calls[0].group, 0x90);
    ASSERT_EQ(runtime.calls[0].args.size(), 2u);
    // Sizes are given in units of 32: 32 * 32 = 1024 and 24 * 32 = 768. The dispatcher receives
    // only the scaled values.
    EXPECT_EQ(runtime.calls[0].args[0].as_int(), 1024);
    EXPECT_EQ(runtime.calls[0].args[1].as_int(), 768);
  }
  {
    FakeRuntime runtime;
    VmThread thread = thread_running("push_byte 33\npush_byte 24\ngrp1 0x80\nret");
    thread.engine_variant = 8;
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Error);
    // The message shows 33 and 24 as they were pushed, so the check works on the unscaled sizes
    // and runs before the multiplication.
    EXPECT_EQ(thread.recent_lines.back(), "error: 無効なウィンドウ幅 [ 33 , 24 ] が指定されました");
    // The refusal comes before the dispatcher, so no window call with a bad size reaches the
    // runtime.
    EXPECT_TRUE(runtime.calls.empty());
  }
}

TEST(NativeArgs, InPlaceConversionsRewriteTheListedSlots) {
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(write_c_string(thread, 0x2000, "saves"));
  // Sys80_28_CreateDirectory: top position 0.
  push_value(thread, VmValue::Int(0x2000));
  // This conversion rewrites the slot where it lies instead of popping it, so the depth of the
  // stack is unchanged and the arguments can still be collected afterwards.
  ASSERT_TRUE(convert_string_args(thread, 0x80, 0x28));
  ASSERT_TRUE(thread.value_stack.back().is_str());
  EXPECT_EQ(thread.value_stack.back().as_str().view(), "saves");
  // Cleared so that the fixed indexes used below count from the first value pushed next.
  thread.value_stack.clear();
  // UserB0_84_ShowInputDialog: null texts get the default title and an empty text.
  push_value(thread, VmValue::Int(0));  // top 2: the title
  push_value(thread, VmValue::Ptr(0));  // top 1: the second text
  push_value(thread, VmValue::Int(1));
  ASSERT_TRUE(convert_user_string_args(thread, 0xB0, 0x84));
  // Index 0 is top position 2, since three values are on the stack. The title slot and the text
  // slot are both null but get different defaults, so the position decides.
  EXPECT_EQ(thread.value_stack[0].as_str().view(), "コメント入力");
  EXPECT_EQ(thread.value_stack[1].as_str().view(), "");
  // Top position 0 is not in the list, so its integer is left alone although small numbers could
  // also be taken for addresses.
  EXPECT_TRUE(thread.value_stack[2].is_int());
}

TEST(NativeArgs, SoundDescriptorsGiveTheirFileName) {
  VmThread thread = thread_running("ret");
  const std::uint32_t record = 0x3000;
  // The three texts start four bytes apart. "bgm" with its terminator fills 0x5C to 0x5F exactly,
  // so it ends right before the text at 0x60 and none of them overlap.
  ASSERT_TRUE(write_c_string(thread, record + 0x58, "se"));
  ASSERT_TRUE(write_c_string(thread, record + 0x5C, "bgm"));
  ASSERT_TRUE(write_c_string(thread, record + 0x60, "xy"));
  // SoundA0_21_LoadSeScaled: positions 2 and 3 from the top.
  push_value(thread, VmValue::Int(static_cast<std::int32_t>(record)));  // top 3
  push_value(thread, VmValue::Int(static_cast<std::int32_t>(record)));  // top 2
  push_value(thread, VmValue::Int(1));
  push_value(thread, VmValue::Int(2));
  ASSERT_TRUE(convert_sound_string_args(thread, 0xA0, 0x21));
  // The same record address was pushed twice. At top position 2 it is taken as a descriptor and
  // gives the text at +0x5C, the middle one of the three.
  EXPECT_EQ(thread.value_stack[1].as_str().view(), "bgm");
  // Here the address is handled as an ordinary text argument: no text is found at the record's
  // start, so the number itself is written out in hexadecimal.
  EXPECT_EQ(thread.value_stack[0].as_str().view(), "0x00003000");  // top 3 is not a descriptor position
}

// A thread with 64 KiB of memory, so that ranges can run past its end.
VmThread small_thread() { return construct_vm_thread(MemoryBuffer::zeroed(0x10000), std::vector<std::uint8_t>(0x1000)); }

// Walks a nested list from the outside in: the header, then its item, then the item's sub-entries.
// A bad header gives {1, 2} and a bad item {1, 3}. Each write mends or breaks one level, so the
// order of the steps matters.
TEST(NativeArgs, ListsInMemoryAreValidatedBeforeTheyAreRead) {
  VmThread thread = small_thread();
  const auto status = [&](std::uint32_t address, bool wide) {
    // The validator's expected holds a value even for a bad list; the problem is told by the pair
    // inside it. {9, 9} is returned only if the call itself failed, and it matches none of the
    // pairs expected below.
    auto s = validate_item_list_arg(thread, address, wide);
    EXPECT_TRUE(s);
    return s ? *s : std::pair<std::uint32_t, std::uint32_t>{9, 9};
  };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(status(0, false), (P{1, 2}));
  // Memory ends at 0x10000, so only 16 bytes remain from this address.
  EXPECT_EQ(status(0xFFF0, false), (P{1, 2}));  // the header runs past memory
  // The count is checked before it is used to size a read; taken at face value, it would reach far
  // beyond 64 KiB.
  ASSERT_TRUE(write_vm_int(thread, 0x4000, 4, 0xFFFFFFFF));  // a count no list has
  ASSERT_TRUE(write_vm_int(thread, 0x4004, 4, 0x5000));
  EXPECT_EQ(status(0x4000, false), (P{1, 2}));
  ASSERT_TRUE(write_vm_int(thread, 0x4000, 4, 1));
  // The header is valid now, so the check moves on to the item at 0x5000, which is still all zero.
  EXPECT_EQ(status(0x4000, false), (P{1, 3}));  // the item has no sub-entries
  ASSERT_TRUE(write_vm_int(thread, 0x5000, 4, 2));
  ASSERT_TRUE(write_vm_int(thread, 0x5004, 4, 0x6000));
  // With two sub-entries at 0x6000 every level lies inside memory, and only now is the list
  // accepted.
  EXPECT_EQ(status(0x4000, false), (P{0, 0}));
  ASSERT_TRUE(write_vm_int(thread, 0x5004, 4, 0xFFF0));  // sub-entries past memory
  // Only the sub-entry address was changed, so the fault is reported for the item and not for the
  // header.
  EXPECT_EQ(status(0x4000, false), (P{1, 3}));
  // Quad lists clamp their count.
  std::vector<VmValue> args = {VmValue::Int(0), VmValue::Int(100000), VmValue::Int(0x6000)};
  auto quads = read_quad_list_arg(thread, args);
  ASSERT_TRUE(quads);
  // The count of 100000 is cut to 256 and is not an error. The cut also bounds how much memory the
  // read can touch.
  EXPECT_EQ(quads->size(), 256u);
  args[2] = VmValue::Int(0xFFF8);
  // Eight bytes are left behind this address, far too few for 256 entries. Only the count is
  // clamped: a range that runs past memory fails as a whole and gives no shorter list.
  EXPECT_FALSE(read_quad_list_arg(thread, args));
}

TEST(TextArguments, RecoveryFindsTextsNearTheAddress) {
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(write_c_string(thread, 0x7000, "Title"));
  ASSERT_TRUE(write_vm_int(thread, 0x6008, 4, 0x7000));  // a record whose word at +8 points at the title
  // 0x6000 holds no text itself. The search tries the words near it, finds 0x7000 at +8 and reads
  // the title from there.
  auto text = recover_text_argument(thread, VmValue::Int(0x6000), script::TextEncoding::ShiftJis);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Title");
  // Window-tagged addresses are never probed.
  auto tagged = recover_text_argument(thread, VmValue::Ptr(0x04000100), script::TextEncoding::ShiftJis);
  // Recovery still succeeds for a tagged address, so callers get some text in place of an error;
  // it just does not come from following nearby words.
  ASSERT_TRUE(tagged);
  EXPECT_NE(*tagged, "Title");
  // Counted slot lists.
  ASSERT_TRUE(write_vm_int(thread, 0x6100, 4, 0x7000));
  // A null slot between two valid ones shows whether the list keeps its positions.
  ASSERT_TRUE(write_vm_int(thread, 0x6104, 4, 0));
  ASSERT_TRUE(write_vm_int(thread, 0x6108, 4, 0x7000));
  auto list = read_value_array(thread, 0x6100, 3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The null slot gives an empty entry and is not skipped, so the third text stays at index 2 for
  // callers that address it by number.
  EXPECT_TRUE((*list)[1].empty());
  EXPECT_EQ(std::string((*list)[2].begin(), (*list)[2].end()), "Title");
  // A null list address is allowed when the count is 0, as nothing is read. With a count of 2 the
  // same address is an error.
  EXPECT_TRUE(read_value_array(thread, 0, 0));
  EXPECT_EQ(read_value_array(thread, 0, 2).error().message, "null counted native string-pointer list");
}

TEST(NativeReturn, DeclaredOutputsMoveFromTheArgumentList) {
  // Sys80_80_LoadGlobalUserData declares three immediate outputs.
  struct Case {
    std::string name;
    std::vector<std::int32_t> list;
    VmValue result;
    std::vector<std::int32_t> pushed;
    std::int32_t final_result;  // -1: None
    std::size_t left;
  };
  // In the first row the last three values 1, 2, 3 are the outputs: 1 and 2 are pushed, 3 becomes
  // the result and the 9 stays behind. In the second the result 7 already serves as the third
  // output, so only two are taken. In the third one value cannot fill three outputs, so nothing
  // moves.
  const std::vector<Case> cases = {
      {"None with three outputs", {9, 1, 2, 3}, VmValue::None(), {1, 2}, 3, 1},
      {"a value with two outputs", {1, 2}, VmValue::Int(7), {1, 2}, 7, 0},
      {"too few values", {1}, VmValue::None(), {}, -1, 1},
  };
  for (const Case& c : cases) {
    VmThread thread = thread_running("ret");
    std::vector<VmValue> list;
    for (std::int32_t v : c.list) list.push_back(VmValue::Int(v));
    // The last output is returned and not pushed, because the caller pushes the call's result
    // itself. Pushing it here too would put it on the stack twice.
    const VmValue result = merge_declared_outputs(thread, 0x80, 0x80, list, c.result);
    EXPECT_EQ(stack_ints(thread), c.pushed) << c.name;
    if (c.final_result == -1) EXPECT_TRUE(result.is_none()) << c.name;
    else EXPECT_EQ(result.as_int(), c.final_result) << c.name;
    // Whatever the merge leaves in the list is what the argument audit will later see as
    // unconsumed.
    EXPECT_EQ(list.size(), c.left) << c.name;
  }
  VmThread thread = thread_running("ret");
  // A value from the host is dropped when the call declares no output; pushed anyway, it would
  // shift every later argument of the program.
  EXPECT_TRUE(filter_host_return(thread, "sys", 0x80, 0x00, VmValue::Int(5)).is_none());  // Srand: no output
  EXPECT_EQ(filter_host_return(thread, "sys", 0x80, 0x20, VmValue::Int(5)).as_int(), 5);
}

TEST(NativeReturn, OutputsOfATwoOutputCallEndBelowItsResult) {
  ScriptedSys runtime;
  runtime.sys = [](NativeCall& call) {
    // The dispatcher replaces its arguments with its outputs, so one list serves in both
    // directions.
    call.args = {VmValue::Int(1), VmValue::Int(2)};
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = thread_running("sys1 0x08\nret");
  (void)run_scheduler_pass(thread, runtime, steps_config(100));
  // The 1 is pushed as a declared output and the 2, turned into the call's result, lands above it.
  // The order of the list is thus the order on the stack.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1, 2}));
  // Both values were moved out of the list, so the audit finds nothing left over and counts
  // nothing.
  EXPECT_TRUE(thread.audit_counters.empty());
}

TEST(NativeAudit, UnconsumedArgumentsWarnOnceAndFailWhenStrict) {
  // One capture spans both rounds, so the final count covers the lenient and the strict thread
  // together.
  LogCapture log;
  // The fake answers Sys80 0x2D with a value and leaves both arguments in the list.
  for (const bool strict : {false, true}) {
    FakeRuntime runtime;
    // Two answers are queued because the program makes the same call twice. That repetition
    // separates the counter, which rises each time, from the warning, which does not.
    runtime.scripted_answers["sys80"].push_back(NativeCallResult::done(VmValue::Int(0)));
    runtime.scripted_answers["sys80"].push_back(NativeCallResult::done(VmValue::Int(0)));
    VmThread thread = thread_running(
        "push_byte 1\npush_byte 0\nsys1 0x2D\n"
        "push_byte 1\npush_byte 0\nsys1 0x2D\nret");
    PassConfig config = strict ? strict_config() : steps_config(100);
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    if (strict) {
      EXPECT_EQ(result.outcome, StepOutcome::UnknownDispatch);
      // The counter stands at 1 because a strict thread stops at the first call, before the second
      // can run.
      EXPECT_EQ(thread.audit_counters.at("native-args:sys:0x80:0x2D"), 1u);
    } else {
      EXPECT_EQ(thread.audit_counters.at("native-args:sys:0x80:0x2D"), 2u);
      // Leniently, the leftovers are only reported: both results are pushed as usual and the
      // unconsumed arguments do not return to the stack.
      EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0, 0}));
    }
  }
  EXPECT_EQ(log.count_containing("native ABI arguments left unconsumed"), 2u);  // once per thread and call
}

// The last two flags are strictness and the audit switch. With the switch off nothing is counted
// even when strict, and a deferred result does not count as omitted even with it on.
TEST(NativeAudit, OmittedReturnsAreAuditedOnlyWhenSwitchedOn) {
  LogCapture log;
  VmThread thread = thread_running("ret");
  // Alloc returns a value; WaitTiming's result is deferred.
  EXPECT_TRUE(audit_omitted_return(thread, "sys", 0x80, 0x20, VmValue::None(), 0, true, false));
  EXPECT_TRUE(thread.audit_counters.empty());
  EXPECT_TRUE(audit_omitted_return(thread, "sys", 0x80, 0x5A, VmValue::None(), 0, true, true));
  EXPECT_TRUE(thread.audit_counters.empty());
  // Strict mode turns the omission into an error but still counts it first.
  EXPECT_EQ(audit_omitted_return(thread, "sys", 0x80, 0x20, VmValue::None(), 0, true, true).error().kind,
            VmError::Kind::UnknownDispatch);
  EXPECT_TRUE(audit_omitted_return(thread, "sys", 0x80, 0x20, VmValue::None(), 0, false, true));
  // The strict and the lenient call have both raised this counter; the two earlier calls added
  // nothing to it.
  EXPECT_EQ(thread.audit_counters.at("native-return:sys:0x80:0x20"), 2u);
  // The warning is tied to the thread and the call, so the second omission is counted but not
  // logged again.
  EXPECT_EQ(log.count_containing("native ABI return value omitted"), 1u);
}

TEST(NativeAudit, MemoryDumpsStopAtTheEndOfMemory) {
  VmThread thread = small_thread();
  const auto end = static_cast<std::uint32_t>(thread.memory.size());
  // The text starts ten bytes before the end of memory, so a full row of 16 bytes would run past
  // it.
  ASSERT_TRUE(write_c_string(thread, end - 10, "ABC"));
  const std::string dump = format_memory_arg_trace(thread, end - 10);
  // Ten bytes are shown and the places of the six absent ones are padded with blanks, which keeps
  // the text column where it is in a full row. Bytes that cannot be printed appear as dots.
  EXPECT_EQ(dump, "+00: 41 42 43 00 00 00 00 00 00 00                   ABC.......");
  // An address outside memory gives an empty trace and not an error, so tracing a bad argument
  // cannot itself stop the call.
  EXPECT_EQ(format_memory_arg_trace(thread, 0x0FFFFFFF), "");
}

TEST(Procedures, ATimedWaitCompletesAtItsDeadline) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 7\nret");
  CProcedure wait;
  wait.kind = 2;
  wait.group = 0x80;
  wait.id = 0x5A;
  wait.deadline = 100;
  install_current_procedure(thread, wait, false);
  // The key packs the group above the low 16 bits and adds one: 0x5A + 0x800000 + 1 = 0x80005B.
  // After completion the key is 0, a value the added one keeps apart from group 0 with id 0.
  EXPECT_EQ(thread.cthread.procedure_key, 0x5Au + (0x80u << 16) + 1);
  runtime.clock_ms = 99;
  SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForTime);
  // The wait is polled before any opcode, so the push of 7 has not run yet.
  EXPECT_EQ(result.steps, 0u);
  runtime.clock_ms = 100;
  // The clock equals the deadline now, and that is enough: the wait ends and the program runs on
  // within the same pass.
  result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_FALSE(thread.procedure.present());
  EXPECT_EQ(thread.cthread.procedure_key, 0u);
  EXPECT_GT(result.steps, 0u);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({7}));  // nothing pushed by the wait
}

TEST(Procedures, TimedWaitsReadTheThreadsOwnClock) {
  // The thread's clock is its base plus the runtime's tick, wrapping at 32 bits; deadlines compare
  // with that sum, not with the tick alone.
  struct Case {
    const char* what;
    std::uint32_t base;
    std::uint32_t tick;
    std::uint32_t deadline;
    // A poll gives 7 while the wait goes on and 255 once it is over.
    std::uint8_t outcome;
  };
  // Two rows separate the sum from the bare tick: 1000 + 50 = 1050 is past the deadline of 1000,
  // although the tick is only 50. In the wrapping rows 0xFFFFFF00 + 0x150 comes out as 0x50, below
  // 0x80, while 0xFFFFFF00 + 0x180 comes out as exactly 0x80 and completes.
  const Case cases[] = {
      {"a zero base is the tick", 0, 99, 100, 7},
      {"a zero base at the deadline", 0, 100, 100, 255},
      {"a moved base brings the deadline closer", 1000, 50, 1000, 255},
      {"a moved base just short of it", 1000, 49, 1050, 7},
      {"the sum wraps below the deadline", 0xFFFFFF00u, 0x150, 0x80, 7},
      {"the sum wraps past the deadline", 0xFFFFFF00u, 0x180, 0x80, 255},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.clock_ms = c.tick;
    VmThread thread = thread_running("ret");
    thread.clock_base = c.base;
    CProcedure wait;
    wait.kind = 2;
    wait.deadline = c.deadline;
    install_current_procedure(thread, wait, false);
    // Polled directly and not through a pass, so the raw outcome of the procedure can be compared.
    const auto polled = poll_current_procedure(thread, runtime, false);
    ASSERT_TRUE(polled) << c.what;
    EXPECT_EQ(*polled, c.outcome) << c.what;
    // The expected sum is unsigned 32-bit arithmetic and wraps in the same way as the thread's
    // clock.
    EXPECT_EQ(read_thread_clock(thread, runtime), c.base + c.tick) << c.what;
  }
}

TEST(Procedures, CallbacksReleaseAWaitOnlyWithCodeZero) {
  FakeRuntime runtime;
  for (const std::int32_t code : {0, 5}) {
    VmThread thread = thread_running("ret");
    CProcedure wait;
    wait.kind = 2;
    // The largest possible deadline keeps the clock from ending the wait, so a release can come
    // only from the callback.
    wait.deadline = 0xFFFFFFFF;
    install_current_procedure(thread, wait, false);
    // A callback is three values, and the first is the code that decides.
    thread.procedure_callbacks.push_back({VmValue::Int(code), VmValue::Int(0), VmValue::Int(0)});
    auto polled = poll_current_procedure(thread, runtime, false);
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, code == 0 ? 255 : 7) << code;
    // A callback with another code is dropped and not kept, so it cannot release the wait at a
    // later poll.
    EXPECT_TRUE(thread.procedure_callbacks.empty());  // consumed either way
  }
  // With system wait state 0 every wait is released at its first poll.
  VmThread thread = thread_running("ret");
  CProcedure wait;
  wait.kind = 2;
  wait.deadline = 0xFFFFFFFF;
  install_current_procedure(thread, wait, false);
  // Set after the wait is installed: the state is read at the poll, so it also releases waits that
  // already exist. No callback is queued this time.
  thread.system_wait_state = 0;
  EXPECT_EQ(*poll_current_procedure(thread, runtime, false), 255);
}

TEST(Procedures, JobOutputsArePushedOnTheNextPass) {
  ScriptedSys runtime;
  runtime.sys = [](NativeCall& call) {
    // The outputs travel in the job request and not in call.args, because they are not delivered
    // until the procedure completes.
    call.job_request.outputs = {3, 4};
    call.job_request.output_count = 5;  // more than two count as two
    call.job_request.job_index = 7;
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = thread_running("push_byte 16\nsys1 0x1E\npush_byte 9\nret");
  SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForProcedure);
  EXPECT_EQ(result.procedure_name, "DCProcReadBinary");
  // The outputs are held by the procedure while the thread is suspended, and the stack stays as
  // the call left it.
  EXPECT_TRUE(thread.value_stack.empty());
  (void)run_scheduler_pass(thread, runtime, steps_config(100));
  // The 3 and 4 lie below the 9, since the procedure completes and pushes them before the program
  // resumes at its next opcode.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({3, 4, 9}));
}

// The same installer serves both kinds of job. Index 0 with no outputs selects the sound load,
// which keeps the extra number for its completion; the job in the test above carries outputs and
// became a binary read.
TEST(Procedures, JobIndexZeroWithoutOutputsIsASoundLoad) {
  VmThread thread = thread_running("ret");
  JobRequest job;
  job.job_index = 0;
  job.extra = 77;
  install_job_procedure(thread, 0x20, 0xA0, job, false);
  EXPECT_EQ(thread.procedure.kind, 6);
  EXPECT_EQ(thread.procedure.extra, 77u);
}

TEST(Procedures, TargetProceduresByClass) {
  LogCapture log;
  struct Case {
    std::uint8_t group;
    std::uint16_t id;
    std::int32_t kind;  // -1: nothing installed
    std::uint8_t flavour;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0xB0, 0x08, 8, 2, "CProcShakeScreen"},
      {0x80, 0xC0, 10, 0, "CProcEncodeData"},  // a class the poll cannot complete: stays suspended
      {0x80, 0x5A, -1, 0, ""},                 // WaitTiming installs its own wait
      {0x80, 0x20, -1, 0, ""},                 // does not suspend
  };
  FakeRuntime runtime;
  for (const Case& c : cases) {
    VmThread thread = thread_running("ret");
    install_target_procedure(thread, c.id, c.group, false);
    // The number comes before the group here, the reverse of the order in the rows.
    EXPECT_EQ(thread.procedure.kind, c.kind) << c.name;
    // With nothing installed there is no class to name and nothing to poll, so the remaining
    // checks apply only to real procedures.
    if (c.kind < 0) continue;
    EXPECT_EQ(*procedure_class_name(thread.procedure), c.name);
    if (c.kind == 8) {
      EXPECT_EQ(thread.procedure.flavour, c.flavour);
    }
    if (c.kind == 10) {
      // Three polls in a row give the same answer, so the procedure neither completes by itself
      // nor changes state by being polled.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(*poll_current_procedure(thread, runtime, false), 8);
    }
  }
  // The three polls of the unfinished class log this once, so a thread that stays suspended does
  // not fill the log.
  EXPECT_EQ(log.count_containing("the subclass is unrecovered"), 1u);
  // The selector-specific installer names object controls by their class.
  VmThread thread = thread_running("ret");
  // This installer finds the class from the number and group alone; no control request is
  // involved, unlike in the dispatcher test above.
  install_selector_target_procedure(thread, 0x29, 0x90, false);
  EXPECT_EQ(thread.procedure.kind, 8);
  EXPECT_EQ(thread.procedure.flavour, 0);
  EXPECT_EQ(thread.procedure.name, "CProcCtrlDspObjBC");
}

// Checks the class table in both directions: the listed keys must give exactly their row, and
// every other key of the nine groups must give nothing. A row added to the table without one here
// therefore fails.
TEST(Procedures, ClassTableRowByRow) {
  struct Row {
    std::uint8_t group;
    std::vector<std::uint16_t> numbers;
    std::string_view name, source, evidence;
    std::optional<std::string_view> alternative;
    // Tells only whether a condition note exists. Its wording is left out, so the note can be
    // rephrased without touching this table.
    bool conditional_note;
  };
  constexpr std::string_view abi = "abi_procedure", internal = "internal_procedure_path",
                             conditional = "conditional_procedure", confirmed = "target_confirmed",
                             path = "target_path";
  const std::vector<Row> rows = {
      {0x80, {0x54}, "CProcWaitWndMsg", abi, confirmed, {}, false},
      {0x80, {0x5A}, "CProcWaitTiming", abi, confirmed, {}, false},
      {0x80, {0x5C}, "CProcWaitTimingEx", abi, confirmed, {}, false},
      {0x80, {0xB4}, "CProcExclusion", abi, path, {}, false},
      {0x80, {0xC0}, "CProcEncodeData", abi, path, {}, false},
      {0x80, {0xC4}, "CProcEncodeStruct", abi, path, {}, false},
      {0x80, {0xCF}, "DCProcDecodeData", abi, confirmed, {}, false},
      {0x81, {0x30}, "DCProcReadBinary", abi, confirmed, {}, false},
      {0x81, {0xF2}, "DCProcInstallation", abi, confirmed, {}, false},
      {0x90, {0x10}, "CProcLoadBitmap", abi, path, {}, false},
      {0x90, {0x20, 0x21, 0x22, 0x23, 0x28}, "CProcCtrlDspObj", internal, path, {}, false},
      {0x90, {0x24}, "CProcCtrlDspObjSp", internal, confirmed, {}, false},
      {0x90, {0x29}, "CProcCtrlDspObjBC", internal, confirmed, {}, false},
      {0x90, {0x2C}, "CProcShakeDspObj", internal, confirmed, {}, false},
      {0x90, {0x90}, "CProcDspMsg", internal, confirmed, {}, false},
      {0x90, {0xA0}, "CProcSelectItem", internal, path, {}, false},
      {0x90, {0xA2}, "CProcSelectItemEx", internal, path, {}, false},
      {0x90, {0xA3}, "CProcSelectItemExBlink", internal, path, {}, false},
      {0x90, {0xB0}, "CProcSelectIcon", internal, confirmed, {}, false},
      {0x90, {0xB1}, "CProcSelectIconEx", internal, confirmed, {}, false},
      {0x90, {0xF4}, "DCProcLoadTalvexMV", abi, confirmed, {}, false},
      {0x90, {0xF6}, "DCProcDecodeTMV", conditional, confirmed, std::nullopt, true},
      {0x91, {0x90, 0x92}, "CProcDspMsgEx", abi, confirmed, {}, false},
      {0x92, {0x14}, "DCProcPreloadBmp", abi, confirmed, {}, false},
      {0x92, {0x90}, "CProcDspMsgEx", internal, confirmed, "CProcDspMsgExVE", true},
      {0x92, {0xF1}, "DCProcLoadTalvexMV", abi, confirmed, "DCProcLoadTMVHeader", true},
      {0xA0, {0x20, 0x21, 0x23, 0x27}, "CProcLoadSound", abi, confirmed, {}, false},
      {0xA0, {0x28}, "DCProcRgstrSound", abi, confirmed, {}, false},
      {0xB0, {0x08}, "CProcShakeScreen", abi, confirmed, {}, false},
  };
  // Several numbers can share a row, so the map holds pointers to the rows. They stay valid
  // because the vector is const and outlives the map.
  std::map<std::pair<std::uint8_t, std::uint16_t>, const Row*> expected;
  for (const Row& row : rows)
    for (std::uint16_t number : row.numbers) expected[{row.group, number}] = &row;
  // Every key of every native group: listed keys give their row, all others nothing.
  for (const std::uint8_t group : {0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0, 0xD0}) {
    // The counter is 16 bits wide on purpose: an 8-bit one would wrap from 0xFF to 0 and the loop
    // would never end.
    for (std::uint16_t number = 0; number <= 0xFF; ++number) {
      const auto info = procedure_class_for(number, group);
      const auto row = expected.find({group, number});
      const std::string key = fmt::format("0x{:02X}:0x{:02X}", group, number);
      if (row == expected.end()) {
        // The class name is streamed only when the expectation fails, that is when info does hold
        // a value, so the empty optional is not read.
        EXPECT_FALSE(info) << key << " " << info->class_name;
        continue;
      }
      ASSERT_TRUE(info) << key;
      EXPECT_EQ(info->class_name, row->second->name) << key;
      EXPECT_EQ(info->source, row->second->source) << key;
      EXPECT_EQ(info->evidence, row->second->evidence) << key;
      // Compared as optionals, so a row without an alternative also demands that the table gives
      // none.
      EXPECT_EQ(info->alternative, row->second->alternative) << key;
      EXPECT_EQ(info->condition.has_value(), row->second->conditional_note) << key;
    }
  }
}

TEST(Procedures, ReplacingALiveProcedureWarnsOnce) {
  LogCapture log;
  VmThread thread = thread_running("ret");
  CProcedure first;
  first.kind = 2;
  first.group = 0x80;
  first.id = 0x5A;
  install_current_procedure(thread, first, false);
  // This callback belongs to the first wait. It is queued before the replacement to see whether it
  // would leak into the second procedure.
  thread.procedure_callbacks.push_back({VmValue::Int(1), VmValue::Int(0), VmValue::Int(0)});
  CProcedure second;
  second.kind = 9;
  second.group = 0x80;
  second.id = 0xB4;
  install_current_procedure(thread, second, false);
  // Replacing is allowed: the new procedure takes over and the loss of the old one is only
  // reported.
  EXPECT_EQ(thread.procedure.kind, 9);
  // The queue is emptied on replacement; a callback left in it could release a procedure it was
  // not meant for.
  EXPECT_TRUE(thread.procedure_callbacks.empty());
  const auto events = log.events();
  std::size_t warnings = 0;
  for (const auto& e : events)
    if (e.message == "CThread::current_procedure replaced before completion") {
      ++warnings;
      // The name is that of the procedure being dropped, found from its group 0x80 and id 0x5A, as
      // the new one can be read from the thread anyway.
      EXPECT_EQ(e.fields.at("previous_class"), "CProcWaitTiming");
      EXPECT_EQ(e.fields.at("thread_id"), "1");
    }
  // The first installation must stay silent as well: it found no live procedure, so only the
  // second may warn.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace quillmere::vm
