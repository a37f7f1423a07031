// The graph arm of the interpreter: routing by engine variant, forwarded calls and the procedures they
// ask for, and the calls the interpreter serves itself with VM memory, against the fake runtime.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quillmere-script/src/program_slice.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_opcodes.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// Under strict, a native call that the runtime does not handle ends the pass with UnknownDispatch;
// otherwise the call is answered and the script goes on.
PassConfig config(bool strict = false) {
  PassConfig c = steps_config(100);
  c.strict_unknown_opcodes = strict;
  return c;
}

// A thread that runs `mnemonic` once with `args` pushed (in call order) and engine variant `variant`.
VmThread graph_thread(std::string_view mnemonic, std::vector<VmValue> args, std::uint8_t variant = 0) {
  VmThread thread = thread_running(std::string(mnemonic) + "\nret");
  thread.engine_variant = variant;
  // Pushed in call order, so the last argument ends up on top of the stack.
  for (VmValue& v : args) push_value(thread, std::move(v));
  return thread;
}

// Takes 64-bit values so that handles such as 0xB0000001 can be written as they are. The cast
// keeps the low 32 bits, which turns them into negative Ints.
std::vector<VmValue> ints(std::initializer_list<std::int64_t> values) {
  std::vector<VmValue> out;
  for (const std::int64_t v : values) out.push_back(VmValue::Int(static_cast<std::int32_t>(v)));
  return out;
}

// `count` zero Ints.
std::vector<VmValue> zeros(std::size_t count) { return std::vector<VmValue>(count, VmValue::Int(0)); }

// Runs one scheduler pass. A thread that waits keeps its procedure, so calling this again with the
// same thread polls that procedure.
StepOutcome run(FakeRuntime& runtime, VmThread& thread, bool strict = false) {
  return run_scheduler_pass(thread, runtime, config(strict)).outcome;
}

// Returns the newest logged line, or an empty string when nothing was logged.
std::string last_error(const VmThread& thread) { return thread.recent_lines.empty() ? "" : thread.recent_lines.back(); }

// Stores consecutive dwords, size code 2. A failed ASSERT leaves only this helper, so the calling
// test continues with the words written so far.
void poke(VmThread& thread, std::uint32_t address, std::initializer_list<std::int64_t> words) {
  for (const std::int64_t w : words) {
    ASSERT_TRUE(write_vm_int(thread, address, 2, static_cast<std::uint32_t>(w)));
    address += 4;
  }
}

// An unreadable dword becomes 0xDEAD instead of throwing, so a bad address shows up as a mismatch
// in the caller's comparison.
std::vector<std::int32_t> peek(const VmThread& thread, std::uint32_t address, std::size_t count) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(static_cast<std::int32_t>(read_vm_int(thread, address + static_cast<std::uint32_t>(4 * i), 2).value_or(0xDEAD)));
  return out;
}

// A runtime whose graph dispatcher runs a test's function.
struct ScriptedGraph : FakeRuntime {
  // Whatever this function leaves in call.args goes back on the script's stack. The default clears
  // the list, which consumes the arguments and gives no result.
  std::function<NativeCallResult(NativeCall&)> graph = [](NativeCall& call) {
    call.args.clear();
    return NativeCallResult::done(VmValue::None());
  };
  NativeCallResult dispatch_graph_call(NativeCall& call) override {
    // The call is recorded before graph runs, because graph may change or clear the arguments.
    calls.push_back(DispatchedCall{"graph", call.group, call.number, call.args});
    return graph(call);
  }
};

// --- Routing ---

TEST(GraphRouting, AOneByteOperandCallsNumberZero) {
  ScriptedGraph runtime;
  VmThread thread = thread_running("ret");
  script::TpInstructionData instruction;
  instruction.opcode = script::TpOpcode::make_known(0x91, "grp2");
  // The raw bytes hold the opcode alone, with no second byte to carry a call number, so the number
  // must come out as 0.
  instruction.raw = script::make_program_slice({0x91});
  const script::TpInstructionStore store{instruction};
  // Calls the instruction arm directly: the instruction is built by hand and is not part of the
  // thread's program, so a scheduler pass would not reach it.
  ASSERT_TRUE(execute_native_opcode(NativeArmContext{thread, runtime, 0, false, false}, store[0]));
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].group, 0x91);
  EXPECT_EQ(runtime.calls[0].number, 0);
}

TEST(GraphRouting, ACallOfTwoResultsLeavesBothOnTheStack) {
  // Graph90_D7_GetKnobPosition takes the knob and leaves x, then y, on its list.
  ScriptedGraph runtime;
  runtime.graph = [](NativeCall& call) {
    call.args = {VmValue::Int(80), VmValue::Int(3)};
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = graph_thread("grp1 0xD7", ints({0xF0000000}));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread, true)));
  // The values left in the argument list go back in list order, 80 below 3, and the None answer
  // adds nothing on top.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({80, 3}));
  EXPECT_TRUE(thread.audit_counters.empty());
}

TEST(GraphRouting, VariantsRewriteDropAndRenumber) {
  {
    // Variant 8 serves Graph90_B1 as the icon batch B4: its count check answers.
    FakeRuntime runtime;
    VmThread thread = graph_thread("grp1 0xB1", ints({0xB0000000, 0, 0x1000}), 8);
    EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
    EXPECT_EQ(last_error(thread), "error: 無効なアイコン数 [ 0 ] が指定されました");
  }
  {
    // Variant 7 only drops one value of Graph90_1F; variant 6 forwards it.
    ScriptedGraph runtime;
    // The top value 9 is dropped and 5 stays. Neither the call list nor the noted calls gain an
    // entry, so the runtime does not hear of this call.
    VmThread thread = graph_thread("grp1 0x1F", ints({5, 9}), 7);
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({5}));
    EXPECT_TRUE(runtime.calls.empty());
    EXPECT_TRUE(runtime.noted_calls.empty());
  }
  {
    ScriptedGraph runtime;
    // The argument count is looked up for the variant under test, since the lookup depends on it.
    VmThread thread = graph_thread("grp1 0x1F", zeros(native_arg_count(6, 0x90, 0x1F)), 6);
    (void)run(runtime, thread);
    ASSERT_EQ(runtime.calls.size(), 1u);
    EXPECT_EQ(runtime.calls[0].number, 0x1F);
  }
  {
    // Variant 6 blits with 192 where the script passed 3 second from the top; other variants keep 3.
    for (const std::uint8_t variant : {std::uint8_t{6}, std::uint8_t{5}}) {
      ScriptedGraph runtime;
      std::vector<VmValue> args = zeros(native_arg_count(variant, 0x90, 0x18));
      ASSERT_GE(args.size(), 2u);
      // Index size minus 2 is the value just below the top of the stack, the one that variant 6
      // replaces.
      args[args.size() - 2] = VmValue::Int(3);
      VmThread thread = graph_thread("grp1 0x18", args, variant);
      (void)run(runtime, thread);
      ASSERT_EQ(runtime.calls.size(), 1u);
      const std::vector<VmValue>& got = runtime.calls[0].args;
      EXPECT_EQ(got[got.size() - 2].as_int(), variant == 6 ? 192 : 3) << int{variant};
    }
  }
  {
    // Variant 4 scales with eight arguments in 16.16; the native receives its ten.
    ScriptedGraph runtime;
    // The last two arguments are scale factors: 100 times 0x18000 (1.5) is 150, and 50 times
    // 0x8000 (0.5) is 25. The forwarded list is destination 7 with its rectangle, then source 8
    // with its rectangle, in whole pixels.
    VmThread thread = graph_thread(
        "grp1 0x1C", ints({7, 8, 2 << 16, 3 << 16, 100 << 16, 50 << 16, 0x18000, 0x8000}), 4);
    (void)run(runtime, thread);
    ASSERT_EQ(runtime.calls.size(), 1u);
    EXPECT_EQ(testing::displays(runtime.calls[0].args),
              testing::displays(ints({7, 0, 0, 150, 25, 8, 2, 3, 100, 50})));
  }
}

TEST(GraphRouting, Variant6ScalingCreatesTheDestination) {
  struct Case {
    std::string name;
    std::int32_t source_format;
    // The horizontal factor in 16.16, so 0x8000 is one half. The vertical factor is the same in
    // each case, 0x20000 or 2.
    std::int32_t x_scale;
    std::string error;  // empty: forwarded
  };
  const std::vector<Case> cases = {
      {"half and double", 2, 0x8000, ""},
      {"negative scale counts as 0", 1, -0x10000, ""},
      {"palette source", 3, 0x10000, "error: 指定された参照元ビットマップ [ 8 ] に対して伸縮を行うことはできません"},
      {"too wide for the back end", 2, 0x7FFFFFFF, "error: 指定された格納先ビットマップ [ 7 ] は無効です"},
  };
  for (const Case& c : cases) {
    ScriptedGraph runtime;
    // The source is 100 by 40. With the vertical factor 2 the destination height is 80 in the
    // forwarded cases.
    runtime.bitmaps[8] = {100, 40, c.source_format, {}, {}};
    VmThread thread = graph_thread("grp1 0x1C", ints({7, 8, c.x_scale, 0x20000, 99}), 6);
    (void)run(runtime, thread);
    if (!c.error.empty()) {
      EXPECT_EQ(last_error(thread), c.error) << c.name;
      // A refused call must stop before the graph dispatcher, so nothing may have been recorded.
      EXPECT_TRUE(runtime.calls.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(runtime.calls.size(), 1u) << c.name;
    // Half of 100 is 50, while a negative factor gives a width of 0 and the call still goes
    // through.
    const std::int32_t width = c.x_scale < 0 ? 0 : 50;
    EXPECT_EQ(testing::displays(runtime.calls[0].args), testing::displays(ints({7, 0, 0, width, 80, 8, 0, 0, 100, 40})))
        << c.name;
    // Bitmap 7 was not set up by the test. The call creates it with the format of the source
    // before forwarding.
    EXPECT_EQ(runtime.bitmaps.at(7).format, c.source_format) << c.name;
  }
  // A source that does not exist.
  ScriptedGraph runtime;
  // Bitmap 8 is not registered in this runtime, and the error quotes the source number, not the
  // destination.
  VmThread thread = graph_thread("grp1 0x1C", ints({7, 8, 0x10000, 0x10000, 0}), 6);
  (void)run(runtime, thread);
  EXPECT_EQ(last_error(thread), "error: 指定された参照元ビットマップ [ 8 ] は無効です");
}

TEST(GraphRouting, MovieFramesFollowTheArmFlag) {
  struct Case {
    bool armed;
    bool job;
    std::int32_t kind;   // the procedure left installed, -1 none
    std::vector<std::int32_t> stack;
  };
  const std::vector<Case> cases = {
      {true, true, 7, {}},      // the dispatcher's job stays, the answer waits for it
      {true, false, 7, {}},     // a decode job is made up around the answer
      {false, true, -1, {42}},  // the job's value is answered at once
      {false, false, -1, {9}},  // unchanged
  };
  for (const Case& c : cases) {
    ScriptedGraph runtime;
    runtime.graph = [&](NativeCall& call) {
      call.args.clear();
      if (c.job) {
        // The job carries its own value, 42, which differs from the returned 9, so the stack shows
        // which of the two was answered.
        call.job_request.job_index = 12;
        call.job_request.extra = 42;
      }
      return NativeCallResult::done(VmValue::Int(9));
    };
    VmThread thread = graph_thread("grp1 0xF6", zeros(native_arg_count(0, 0x90, 0xF6)));
    // The flag decides who waits: when armed, the answer comes through a procedure; when not, it
    // goes straight to the stack.
    thread.async_binary_armed = c.armed;
    (void)run(runtime, thread);
    const std::string label = fmt::format("armed={} job={}", c.armed, c.job);
    // The flag is used up by one call, whether or not the dispatcher asked for a job.
    EXPECT_FALSE(thread.async_binary_armed) << label;
    EXPECT_EQ(thread.procedure.kind, c.kind) << label;
    EXPECT_EQ(stack_ints(thread), c.stack) << label;
    // With no job from the dispatcher, one is made up to carry the 9. The stack stays empty after
    // the first pass, and the second pass delivers it.
    if (c.armed && !c.job) {
      EXPECT_EQ(thread.procedure.name, "DCProcDecodeTMV");
      (void)run(runtime, thread);
      EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({9}));  // the answer, delivered by the job
    }
  }
}

// --- Procedures of forwarded calls ---

TEST(GraphProcedures, AControlRequestNeedsAClass) {
  ScriptedGraph runtime;
  runtime.graph = [](NativeCall& call) {
    call.args.clear();
    // Tag 2 is set without a class for the object control, so no procedure can be installed and
    // the thread stops. The message gives group and number in hex.
    call.control_request.tag = 2;
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = graph_thread("grp1 0x30", zeros(native_arg_count(0, 0x90, 0x30)));
  EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
  EXPECT_EQ(last_error(thread), "error: missing target CProcCtrlDspObj class for graph 90:30");
  EXPECT_FALSE(thread.procedure.present());
}

// The lambda captures kind and params by copy, since it runs after this function has returned.
ScriptedGraph message_runtime(std::int32_t kind, MessageProcedureParams params) {
  ScriptedGraph runtime;
  runtime.graph = [=](NativeCall& call) {
    call.args.clear();
    call.control_request.tag = kind;
    call.control_request.message = params;
    return NativeCallResult::done(VmValue::None());
  };
  return runtime;
}

TEST(GraphProcedures, AMessageDisplayWaitsForInputOrAutoAdvance) {
  // The blocks below share these settings, so their different outcomes come from the requested
  // kind and from what the runtime reports.
  MessageProcedureParams params;
  params.input_scope = (5u << 16) | 0xFFFF;
  params.flags = kMessageHoldFlag | kMessageControlFlag;
  params.caller_flag = 1;
  params.completion_control = 3;
  params.end_wait_policy = 4;
  const std::uint32_t scope = params.input_scope;
  {
    ScriptedGraph runtime = message_runtime(1, params);
    runtime.reveal_running = true;
    VmThread thread = graph_thread("grp2 0x90", zeros(native_arg_count(0, 0x91, 0x90)));
    // The first pass installs the display and registers its input scope once. The same scope must
    // be released when the display ends, and not earlier.
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);
    EXPECT_EQ(thread.procedure.kind, 1);
    EXPECT_EQ(procedure_class_name(thread.procedure), "CProcDspMsgEx");
    EXPECT_EQ(thread.procedure.display.params, params) << "the call's settings travel with the display";
    EXPECT_EQ(runtime.registered_scopes, std::vector<std::uint32_t>({scope}));
    // The reveal is over but no input has come, so the hold flag keeps the display waiting.
    runtime.reveal_running = false;
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);  // revealed, held for input
    EXPECT_TRUE(runtime.unregistered_scopes.empty());
    // Input ends the hold: the answer 1 goes on the stack, the procedure is removed and the scope
    // is released.
    runtime.input_bits = 1;
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_FALSE(thread.procedure.present());
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
    EXPECT_EQ(runtime.unregistered_scopes, std::vector<std::uint32_t>({scope}));
    EXPECT_EQ(runtime.sampled_scopes.front(), scope);
  }
  {
    ScriptedGraph runtime = message_runtime(0, params);
    // Automatic advance is on with a delay of 100 ms, so this display can end without input.
    runtime.auto_settings = {true, false, 100};
    VmThread thread = graph_thread("grp1 0x90", zeros(native_arg_count(0, 0x90, 0x90)));
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);
    EXPECT_EQ(procedure_class_name(thread.procedure), "CProcDspMsg");
    runtime.clock_ms = 50;  // the first poll after the reveal fixes the deadline at 150
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);
    runtime.clock_ms = 149;
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);
    // At 149 the wait goes on and at 150 it ends, so reaching the deadline is enough. The answer
    // is 0, where input gave 1.
    runtime.clock_ms = 150;
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0}));
    EXPECT_EQ(runtime.unregistered_scopes, std::vector<std::uint32_t>({scope}));
  }
  {
    // A kind no message display or object control has stops the thread by name.
    ScriptedGraph runtime = message_runtime(3, params);
    VmThread thread = graph_thread("grp1 0x90", zeros(native_arg_count(0, 0x90, 0x90)));
    EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
    EXPECT_NE(last_error(thread).find("procedure kind 3"), std::string::npos);
  }
}

TEST(GraphProcedures, TheRequestOfABitmapPreloadInstallsAnExtendedDisplay) {
  // Graph92_14 asks for kind 1 with no message settings: the display has the default scope, no hold,
  // and ends at its first poll when no reveal runs, answering 0.
  ScriptedGraph runtime;
  runtime.graph = [](NativeCall& call) {
    call.args.clear();
    call.control_request.tag = 1;
    call.control_request.trailing = 0x0900;
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = graph_thread("grp3 0x14", zeros(native_arg_count(0, 0x92, 0x14)));
  // The pass that installs the display reports a wait even though no reveal runs; the end comes
  // with the poll in the next pass.
  EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForInputOrTime);
  EXPECT_EQ(thread.procedure.kind, 1);
  EXPECT_EQ(runtime.registered_scopes, std::vector<std::uint32_t>({2}));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0}));
  EXPECT_EQ(runtime.displays_ended, 1);
}

// A runtime whose bitmap back end is missing: the base class's stand-in marks the call unhandled.
struct NoBitmaps : FakeRuntime {
  // The qualified call skips the fake's own bitmaps and reaches the base class version.
  BitmapInfo query_bitmap_info(std::int32_t bitmap) override { return RuntimeHost::query_bitmap_info(bitmap); }
};

// Both ways of running consume the two arguments. Strict stops with nothing pushed; without it the
// script gets the answer 0, and the unhandled mark is cleared so that it cannot count against a
// later call.
TEST(GraphProcedures, AMissingBackEndIsAnUnknownDispatchUnderStrict) {
  {
    NoBitmaps runtime;
    VmThread thread = graph_thread("grp1 0x16", ints({0x1000, 3}));
    EXPECT_EQ(run(runtime, thread, true), StepOutcome::UnknownDispatch);
    EXPECT_TRUE(thread.value_stack.empty());
  }
  NoBitmaps runtime;
  VmThread thread = graph_thread("grp1 0x16", ints({0x1000, 3}));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0}));
  EXPECT_FALSE(runtime.unhandled_call);
}

// --- Bitmaps and buffers ---

TEST(GraphBitmapCalls, PixelsCrossVmMemory) {
  FakeRuntime runtime;
  // Three calls run in one program, so their arguments are pushed together in reverse: the first
  // call takes the top five values, the second the next four and the third the bottom two.
  VmThread thread = graph_thread("grp1 0x14\ngrp1 0x15\ngrp1 0x16", {});
  // Two dwords are eight bytes, enough for 2 by 1 pixels of four bytes, and the same 8 comes back
  // as the length at 0x2800.
  poke(thread, 0x2000, {0x04030201, 0x08070605});
  // 14: bitmap 5 of 2 x 1 pixels of format 2 from 0x2000; 15: back into 0x3000 with its length at
  // 0x2800; 16: its info record at 0x2900.
  for (VmValue& v : ints({0x2900, 5, 0x3000, 0x2800, 64, 5, 5, 2, 1, 2, 0x2000})) push_value(thread, std::move(v));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_EQ(peek(thread, 0x3000, 2), peek(thread, 0x2000, 2));
  EXPECT_EQ(peek(thread, 0x2800, 1), std::vector<std::int32_t>({8}));
  // The third to fifth words, 2, 1, 2, repeat the width, height and format given when the bitmap
  // was created.
  EXPECT_EQ(peek(thread, 0x2900, 6), std::vector<std::int32_t>({0, 8, 2, 1, 2, 4}));
  // One value remains after three calls: the answer of the last one.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
}

TEST(GraphBitmapCalls, ChecksAndMessages) {
  struct Case {
    std::string name;
    std::string mnemonic;
    std::vector<VmValue> args;
    std::string error;  // empty: the call succeeds
    std::string log;    // the back end's record, when it is reached
  };
  // The tile rows probe the size product. 65536 by 65536 is 2^32, which is 0 in 32 bits, and 65536
  // by 32768 is 2^31, one more than a signed 32-bit integer holds. 4096 by 4096 passes both checks
  // and fails when its table leaves memory. Frame counts 2 and 32 pass while 1 and 33 do not.
  const std::vector<Case> cases = {
      {"format 9 has no pixels", "grp1 0x14", ints({5, 2, 2, 9, 0}), "", "create_bitmap_from_pixels 5 0"},
      {"bitmap number", "grp1 0x14", ints({0x4000, 1, 1, 2, 0x2000}), "無効なビットマップ番号 [ 16384 ] が指定されました", ""},
      {"pixels past memory", "grp1 0x14", ints({5, 0x10000, 0x10000, 6, 0x2000}), "memory access out of bounds", ""},
      {"one frame", "grp1 0x44", ints({1, 0x2000, 0}), "Graph90:44 invalid frame count 1", ""},
      {"33 frames", "grp1 0x44", ints({33, 0x2000, 0}), "Graph90:44 invalid frame count 33", ""},
      {"2 frames", "grp1 0x44", ints({2, 0x2000, 7}), "", "background_effect_call 68 [2,0,7] [11,12]"},
      {"32 frames", "grp1 0x44", ints({32, 0x2000, 7}), "", ""},
      {"tiles of width 0", "grp1 0x78", ints({1, 0, 5, 0x2000}), "90:78: invalid tile table dimensions", ""},
      {"2^32 tiles", "grp1 0x78", ints({1, 65536, 65536, 0x2000}), "90:78: invalid tile table dimensions", ""},
      {"2^31 tiles", "grp1 0x78", ints({1, 65536, 32768, 0x2000}), "90:78: tile table size overflow", ""},
      {"tiles past memory", "grp1 0x78", ints({1, 4096, 4096, 0x7FF000}), "memory access out of bounds", ""},
      {"tiles", "grp1 0x78", ints({1, 2, 1, 0x2000}), "", "upload_map_tiles 1 2x1"},
      {"one caret frame reads nothing", "grp1 0x98", ints({1, 0x7FFFFFF0}), "", "configure_caret_frames 1 []"},
      {"a caret frame that is no bitmap", "grp1 0x98", ints({2, 0x2000}),
       "指定されたビットマップ [ 11 ] は存在しないか、スクリーンと互換性がありません", "configure_caret_frames 2 [11,12]"},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    VmThread thread = graph_thread(c.mnemonic, c.args);
    // These two dwords serve as the frame table at 0x2000, which is why 11 and 12 appear in the
    // back end's log and in the caret error.
    poke(thread, 0x2000, {11, 12});
    const StepOutcome outcome = run(runtime, thread);
    if (c.error.empty()) {
      EXPECT_FALSE(is_fatal_outcome(outcome)) << c.name << ": " << last_error(thread);
      if (!c.log.empty()) {
        // back() needs a non-empty log, so this is asserted before the comparison.
        ASSERT_FALSE(runtime.graph_log.empty()) << c.name;
        EXPECT_EQ(runtime.graph_log.back(), c.log) << c.name;
      }
    } else {
      EXPECT_EQ(outcome, StepOutcome::Error) << c.name;
      // Looks for the text inside the line, because the expected messages leave out the prefix
      // that the log adds.
      EXPECT_NE(last_error(thread).find(c.error), std::string::npos) << c.name << ": " << last_error(thread);
      if (c.log.empty()) EXPECT_TRUE(runtime.graph_log.empty()) << c.name;  // failed before the back end
      else EXPECT_EQ(runtime.graph_log, std::vector<std::string>({c.log})) << c.name;
    }
  }
}

TEST(GraphBitmapCalls, PixelValuesByFormat) {
  struct Case {
    std::int32_t format;
    std::int32_t x;
    std::int32_t result;
    std::uint32_t value;  // written when the result is 0
  };
  // The pixel bytes b0 to b3 are 33 22 11 44. Formats 1 and 2 put b0 in bits 16 to 23 and b2 in
  // the low byte. Format 0 keeps the top five bits of three bytes: 0x33, 0x22 and 0x11 shifted
  // right by 3 are 6, 4 and 2, packed into 0x1882.
  const std::vector<Case> cases = {
      {2, 0, 0, 0x44332211},  // b0 and b2 swapped
      {1, 0, 0, 0x00332211},  // b0, b1, b2 reversed
      {3, 0, 0, 0x33},        // b0 alone
      {0, 0, 0, (0x33u >> 3 << 10) | (0x22u >> 3 << 5) | (0x11u >> 3)},
      {6, 0, 2, 0},           // sixteen-bit pairs cannot be read
      {2, 1, 3, 0},           // x equal to the width
      {2, -1, 3, 0},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.bitmaps[4] = {1, 1, c.format, {0x33, 0x22, 0x11, 0x44}, {}};
    VmThread thread = graph_thread("grp3 0x17", ints({0x2000, 4, c.x, 0}));
    // The filler shows that a failing read leaves the output dword alone. Result 2 means the
    // format cannot be read, 3 a position outside the bitmap and, further down, 1 a bitmap that
    // does not exist.
    poke(thread, 0x2000, {0x5A5A5A5A});
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({c.result})) << c.format;
    EXPECT_EQ(static_cast<std::uint32_t>(peek(thread, 0x2000, 1)[0]), c.result == 0 ? c.value : 0x5A5A5A5Au) << c.format;
  }
  FakeRuntime runtime;  // no bitmap
  VmThread thread = graph_thread("grp3 0x17", ints({0x2000, 4, 0, 0}));
  (void)run(runtime, thread);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
}

TEST(GraphBitmapCalls, EncodingWritesTheLengthAndTheBytes) {
  {
    FakeRuntime runtime;
    runtime.encode_answer = std::vector<std::uint8_t>{1, 2, 3};
    // Output address 0 asks for the size alone: the length 3 is written to 0x2000 and the call
    // still succeeds.
    VmThread thread = graph_thread("grp1 0xCE", ints({0, 0x2000, 4, 1, 0}));
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(peek(thread, 0x2000, 1), std::vector<std::int32_t>({3}));
  }
  {
    FakeRuntime runtime;
    runtime.encode_answer = std::vector<std::uint8_t>{1, 2, 3};
    VmThread thread = graph_thread("grp1 0xCE", ints({0x3000, 0x2000, 4, 1, 0}));
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    // The bytes 01 02 03 read as a little-endian dword give 0x030201, with the fourth byte still
    // 0.
    EXPECT_EQ(peek(thread, 0x3000, 1), std::vector<std::int32_t>({0x030201}));
  }
  // The codes are held in 64 bits so that 0x80000006 fits as written; the cast in the loop makes
  // it negative. Bitmap 4, format 9 and parameter 6 are distinct numbers, so a message shows which
  // argument it quotes.
  const std::vector<std::pair<std::int64_t, std::string>> failures = {
      {0x80000006, "指定されたビットマップ [ 4 ] はピクセル数が多過ぎます"},
      {0x80000008, "必要なメモリが確保できませんでした"},
      {0x8000000A, "指定されたビットマップ [ 4 ] は無効です"},
      {0x80000011, "指定されたビットマップ [ 4 ] のピクセルモードはサポートされていません"},
      {0x80000017, "無効な形式 [ 9 ] が指定されました"},
      {0x80000018, "無効なパラメータ [ 6 ] が指定されました"},
      {-2, "エンコードに失敗しました"},
      {0x80000001, "想定外のエラーが発生しました"},
  };
  for (const auto& [code, text] : failures) {
    FakeRuntime runtime;
    runtime.encode_answer = std::unexpected(static_cast<std::int32_t>(code));
    VmThread thread = graph_thread("grp1 0xCE", ints({0x3000, 0x2000, 4, 9, 6}));
    // The length dword must keep 77 when encoding fails, so the length is written after the
    // encoder has succeeded.
    poke(thread, 0x2000, {77});
    EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
    EXPECT_EQ(last_error(thread), "error: " + text);
    EXPECT_EQ(peek(thread, 0x2000, 1), std::vector<std::int32_t>({77}));
  }
}

TEST(GraphBitmapCalls, ResourceBytesAndDecodeJobs) {
  {
    FakeRuntime runtime;  // no surface cache: -1, yet the bytes were copied
    VmThread thread = graph_thread("grp2 0x03", {VmValue::Str(VmString("ns")), VmValue::Str(VmString("a.bmp")),
                                                 VmValue::Int(0x2000), VmValue::Int(2)});
    // Four characters lie in memory but the size argument is 2, so the cache receives BM and not
    // the rest.
    ASSERT_TRUE(write_c_string(thread, 0x2000, "BMxx"));
    (void)run(runtime, thread);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({-1}));
    EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"dc_cache_insert ns:a.bmp BM"}));
  }
  {
    FakeRuntime runtime;
    // A cache that admits the entry changes the answer from -1 to 0. The negative size does not
    // fail the call.
    runtime.cache_admits = true;
    VmThread thread = graph_thread("grp2 0x03", {VmValue::Str(VmString("ns")), VmValue::Str(VmString("a.bmp")),
                                                 VmValue::Int(0x2000), VmValue::Int(-5)});
    (void)run(runtime, thread);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0}));
  }
  {
    // Graph91 0x04 decodes by a load job that delivers the decoder's answer.
    FakeRuntime runtime;
    VmThread thread = graph_thread("grp2 0x04", {VmValue::Int(9), VmValue::Int(0x2000), VmValue::Int(3),
                                                 VmValue::Str(VmString("k1")), VmValue::Str(VmString("k2")), VmValue::Int(1)});
    // The decoder has already run in this pass, as the log shows, but its answer 77 reaches the
    // stack when the job is polled in the next one.
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForProcedure);
    EXPECT_EQ(thread.procedure.name, "CProcLoadBitmap");
    EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"decode_bitmap_buffer 9 k1 k2 3 1"}));
    (void)run(runtime, thread);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({77}));
  }
}

// --- Selections and icon input ---

TEST(GraphSelectionCalls, ASelectionWaitsUntilTheWindowAnswers) {
  FakeRuntime runtime;
  runtime.selection_windows = {0xB0000001};
  // Drawing the selection answers with this handle. The procedure keeps it as its object, and the
  // polls pass it back to the runtime.
  runtime.selection_answer = std::int64_t{0x70000005};
  // Graph90_A0: window, item count, item table, columns, layout mode, text style, initial item, cancel.
  VmThread thread = graph_thread("grp1 0xA0\npush_byte 99", ints({0xB0000001, 2, 0x2000, 1, 0, 0, 0, 1}));
  ASSERT_TRUE(write_c_string(thread, 0x3000, "yes"));
  ASSERT_TRUE(write_c_string(thread, 0x3010, "no"));
  // The item table holds the addresses of the texts, one dword for each of the two items, not the
  // texts themselves.
  poke(thread, 0x2000, {0x3000, 0x3010});
  EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForProcedure);
  EXPECT_EQ(thread.procedure.name, "CProcSelectItem");
  EXPECT_EQ(thread.procedure.flavour, 1);
  EXPECT_EQ(thread.procedure.object, 0x70000005u);
  ASSERT_EQ(runtime.drawn_selections.size(), 1u);
  EXPECT_EQ(std::get<ItemSelection>(runtime.drawn_selections[0].form).item_texts.size(), 2u);
  EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForProcedure);  // still selecting
  // The instruction after the call pushes 99, so an empty stack shows that the script has not
  // moved on.
  EXPECT_TRUE(thread.value_stack.empty());
  // A queued answer is what ends the wait: the next poll takes it, pushes its value and lets the
  // script go on to push 99 above it.
  runtime.selection_answers.push_back(std::vector<VmValue>{VmValue::Int(1)});
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1, 99}));
  EXPECT_EQ(runtime.selection_polls.front().object, 0x70000005u);
}

TEST(GraphSelectionCalls, IconBatches) {
  struct Case {
    std::int32_t count;
    bool extended;
    std::string error;
  };
  // A count of 64 is the largest accepted here; 0 and 65 are refused before a batch reaches the
  // runtime.
  const std::vector<Case> cases = {
      {0, false, "無効なアイコン数 [ 0 ] が指定されました"},
      {65, false, "無効なアイコン数 [ 65 ] が指定されました"},
      {64, false, ""},
      {2, true, ""},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.selection_windows = {0xB0000002};
    VmThread thread = graph_thread(c.extended ? "grp1 0xB5" : "grp1 0xB4", ints({0xB0000002, c.count, 0x2000}));
    // Writes 64 records of 16 bytes whose values reveal their index. At the extended stride of 64
    // bytes, icon 1 starts at record 4, hence 4, 104, 204.
    for (std::uint32_t i = 0; i < 64; ++i) poke(thread, 0x2000 + 16 * i, {i, i + 100, i + 200, i + 300});
    const StepOutcome outcome = run(runtime, thread);
    if (!c.error.empty()) {
      EXPECT_EQ(last_error(thread), "error: " + c.error);
      EXPECT_TRUE(runtime.icon_batches.empty());
      continue;
    }
    EXPECT_FALSE(is_fatal_outcome(outcome)) << last_error(thread);
    ASSERT_EQ(runtime.icon_batches.size(), 1u);
    const auto& icons = runtime.icon_batches[0];
    ASSERT_EQ(icons.size(), static_cast<std::size_t>(c.count));
    if (c.extended) {
      EXPECT_EQ(icons[1], (std::array<std::int32_t, 4>{4, 104, 204, -1}));  // 64-byte stride, fourth value -1
    } else {
      EXPECT_EQ(icons[63], (std::array<std::int32_t, 4>{63, 163, 263, 363}));
    }
  }
  FakeRuntime runtime;  // a window that is not there
  // The count is valid here, so the error can come only from the window handle.
  VmThread thread = graph_thread("grp1 0xB4", ints({0xB0000003, 1, 0x2000}));
  (void)run(runtime, thread);
  EXPECT_EQ(last_error(thread), "error: 無効なウィンドウハンドルが指定されました");
}

TEST(GraphSelectionCalls, LayoutsAndProcessorRecords) {
  struct Case {
    std::string name;
    std::string mnemonic;
    std::int64_t target;
    std::int64_t record;
    bool empty_marked;
    std::int32_t result;
    std::size_t configured;
  };
  // The call does not fail the thread but answers a code: 0 applied, 1 no such target, 2 memory
  // that cannot be read, 3 a layout marked empty, 4 a processor of the other kind. Rows with the
  // unreadable record 0x7FFFFFF0 show that the target is checked before the record is read.
  const std::vector<Case> cases = {
      {"missing processor reads nothing", "grp1 0xBA", 0x77, 0x7FFFFFF0, false, 1, 0},
      {"processor of the other kind", "grp2 0xBA", 0x66, 0x7FFFFFF0, false, 4, 0},
      {"group table outside memory", "grp1 0xB7", 0xB0000001, 0x2000, false, 2, 0},
      {"marked empty", "grp1 0xB7", 0xB0000001, 0x2100, true, 3, 1},
      {"extended descriptor", "grp1 0xB7", 0xB0000001, 0x2100, false, 0, 1},
      {"window that is not there", "grp1 0xB6", 0xB0000009, 0x7FFFFFF0, false, 1, 0},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.selection_windows = {0xB0000001};
    runtime.processors[0x66] = {};
    runtime.extended_layout_empty = c.empty_marked;
    VmThread thread = graph_thread(c.mnemonic, ints({c.target, c.record}));
    poke(thread, 0x2000, {1, 0x7FFFFF00});   // one group, its table past memory
    poke(thread, 0x2100, {1, 0x2200});       // one group at 0x2200
    poke(thread, 0x2200, {1, 7, 0x2400, 0}); // one region at 0x2400
    const StepOutcome outcome = run(runtime, thread);
    EXPECT_FALSE(is_fatal_outcome(outcome)) << c.name << ": " << last_error(thread);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({c.result})) << c.name;
    // Asserted before the block below, which indexes the first entry.
    ASSERT_EQ(runtime.configured_layouts.size(), c.configured) << c.name;
    if (c.configured == 1) {
      const GraphInputDescriptor& applied = runtime.configured_layouts[0].second;
      // A layout marked empty is still applied, but without its groups, although the record in
      // memory lists one.
      EXPECT_EQ(applied.groups.size(), c.empty_marked ? 0u : 1u) << c.name;
      EXPECT_TRUE(applied.pointer_input_enabled) << c.name;
    }
  }
}

TEST(GraphSelectionCalls, IconInputStateIsWrittenBack) {
  FakeRuntime runtime;
  runtime.processors[0x55].state = {1, 2, 3, 4, 5, 6};
  runtime.processors[0x55].current_group = 2;
  runtime.processors[0x55].selections = {-1, 4, -1};
  // Handles that are no processor: a clicked plain control and a drawn object nobody clicked.
  runtime.object_states[0x56] = 0x10000002;
  runtime.object_events[0x56] = {0x10000006, 0x00560003, 0};
  struct Case {
    std::string mnemonic;
    VmValue processor;
    std::int32_t result;
    std::vector<std::int32_t> words;  // at 0x2000, 0x5A5A5A5A where untouched
  };
  // Filler for dwords that the call must leave alone.
  constexpr std::int32_t u = 0x5A5A5A5A;
  const std::vector<Case> cases = {
      {"grp1 0xBC", VmValue::Int(0x55), 1, {1, 2, 3, 4, 5, 6, u}},
      // No processor: the object-state poll is written all the same, and the answer is 0.
      {"grp1 0xBC", VmValue::Int(0x56), 0, {0x10000002, 0, 0, 0, 0, 0, u}},
      {"grp1 0xBC", VmValue::Str(VmString("x")), 0, {0, 0, 0, 0, 0, 0, u}},  // a text counts as handle 0
      {"grp1 0xBD", VmValue::Int(0x55), 1, {2, u, u, u, u, u, u}},
      {"grp1 0xBE", VmValue::Int(0x55), 1, {-1, 4, -1, u, u, u, u}},
      {"grp1 0xBE", VmValue::Int(0x56), 0, {u, u, u, u, u, u, u}},
      {"grp1 0xBF", VmValue::Int(0x55), 1, {0, 0, 0, u, u, u, u}},  // no event queued
      // No processor: the object-event poll's (kind, value, 0), or zeros for a miss.
      {"grp1 0xBF", VmValue::Int(0x56), 0, {0x10000006, 0x00560003, 0, u, u, u, u}},
      {"grp1 0xBF", VmValue::Int(0x57), 0, {0, 0, 0, u, u, u, u}},
  };
  for (const Case& c : cases) {
    VmThread thread = graph_thread(c.mnemonic, {VmValue::Int(0x2000), c.processor});
    // Refilled for each case. The longest record is six dwords, so the seventh shows that nothing
    // is written past it.
    poke(thread, 0x2000, {u, u, u, u, u, u, u});
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread))) << last_error(thread);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({c.result})) << c.mnemonic;
    EXPECT_EQ(peek(thread, 0x2000, 7), c.words) << c.mnemonic;
  }
}

TEST(GraphSelectionCalls, TheFirstEnginesTraceInputGatesInTheFrame) {
  FakeRuntime runtime;
  runtime.input_gate_trace = true;
  runtime.processors[0x55].state = {1, 2, 3, 4, 5, 6};
  VmThread thread = thread_running("grp1 0xBC\nret");
  thread.engine_variant = 1;
  thread.frame_base = 0x1000;
  // Gives the VM address that lies d bytes below the frame base: with base 0x1000, frame(112) is
  // 0x08000F90.
  const auto frame = [&](std::uint32_t d) { return 0x08000000u | (0x1000u - d); };
  poke(thread, frame(112), {21, 22, 23});  // event, payload, parameter at displacements 112, 108, 104
  poke(thread, frame(68), {31, 32});        // item at 64 is the second word
  poke(thread, 0x444, {41});
  // The state goes to displacement 100 and takes six dwords, ending at 76. It therefore overwrites
  // neither the event words at 112 to 104 nor the item words at 68 and 64, which the trace reads.
  push_value(thread, VmValue::Int(static_cast<std::int32_t>(frame(100))));
  push_value(thread, VmValue::Int(0x55));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread))) << last_error(thread);
  ASSERT_EQ(runtime.input_gates.size(), 1u);
  // The second value is the frame base. 21 to 23 and 31, 32 are the words poked into the frame,
  // and 41 is the dword at 0x444.
  EXPECT_EQ(runtime.input_gates[0], (std::array<std::uint32_t, 9>{0, 0x1000, 21, 22, 23, 31, 32, 1, 41}));
}

TEST(GraphSelectionCalls, IconEventsOfLaterEnginesAreRenumbered) {
  struct Case {
    std::uint8_t variant;
    std::vector<std::array<std::int32_t, 3>> queue;
    std::array<std::int32_t, 3> answer;
    std::size_t left;
  };
  // Variant 6 discards kind 0x10000001 and answers the next event with its kind lowered from
  // 0x10000003 to 0x10000002. Variant 8 discards both of its events and answers zeros. Variants 0
  // and 4 get their first event unchanged.
  const std::vector<Case> cases = {
      {6, {{0x10000001, 1, 1}, {0x10000003, 2, 3}}, {0x10000002, 2, 3}, 0},
      {0, {{0x10000001, 1, 1}, {0x10000003, 2, 3}}, {0x10000001, 1, 1}, 1},
      {8, {{0x10000005, 0, 0}, {0x10000001, 0, 0}}, {0, 0, 0}, 0},
      {4, {{0x10000007, 5, 6}}, {0x10000007, 5, 6}, 0},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.processors[1].events.assign(c.queue.begin(), c.queue.end());
    EXPECT_EQ(filter_icon_input_state(c.variant, runtime, 1), c.answer) << int{c.variant};
    // Discarded events leave the queue together with the answered one, so variant 6 has none left
    // where variant 0 still has one.
    EXPECT_EQ(runtime.processors[1].events.size(), c.left) << int{c.variant};
  }
}

TEST(GraphSelectionCalls, KeyAssignmentSlots) {
  {
    FakeRuntime runtime;
    VmThread thread = graph_thread("grp2 0xBF", ints({7, 0x2000}));
    // Byte offset 92 is dword 23, and its value must land at index 23 of the stored table.
    // Assignment 7 is kept in slot 3.
    poke(thread, 0x2000 + 92, {24});
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    ASSERT_TRUE(runtime.key_slots.contains(3));
    EXPECT_EQ(runtime.key_slots[3][23], 24);
  }
  FakeRuntime runtime;
  // 8 is refused, and the message quotes the number as the script passed it.
  VmThread thread = graph_thread("grp2 0xBF", ints({8, 0x2000}));
  (void)run(runtime, thread);
  EXPECT_EQ(last_error(thread), "error: 無効なキーアサインメント [ 8 ] が指定されました");
}

// --- Objects, landscapes, text and movies ---

TEST(GraphObjectCalls, ChecksAndMessages) {
  struct Case {
    std::string name;
    std::string mnemonic;
    std::vector<VmValue> args;
    std::string error;                   // empty: the call succeeds
    std::vector<std::int32_t> stack;     // after a success
    std::vector<std::int32_t> written;   // the dwords at 0x2000 after a success
  };
  const VmValue face = VmValue::Str(VmString("mincho"));
  // Calls that write get 0x2000 as their output address. The first text output, 0x5511223344, is
  // wider than a dword: selector 256 writes it as 0x11223344 and then 0x55, while 257 writes the
  // second output, 9, as one dword.
  const std::vector<Case> cases = {
      {"window region", "grp1 0x89", ints({0x2000, 0xB0000001}), "", {1}, {1, 2, 3, 4}},
      {"unknown window", "grp1 0x89", ints({0x2000, 0xB0000002}), "無効なウィンドウハンドルが指定されました", {}, {}},
      {"composite position", "grp2 0x3D", ints({0x2000, 0x80000001}), "", {}, {10, 20}},
      {"unknown object", "grp2 0x3D", ints({0x2000, 0x80000002}), "無効なオブジェクトハンドルが指定されました", {}, {}},
      {"five font values", "grp3 0x0E", {face, VmValue::Int(5), VmValue::Int(0x3000)}, "", {}, {}},
      {"six font values", "grp3 0x0E", {face, VmValue::Int(6), VmValue::Int(0x3000)}, "無効なパラメータ数 [ 6 ] が指定されました", {}, {}},
      {"pending text values", "grp3 0x94", ints({0, 0x2000}), "", {2}, {7, 8}},
      {"wide text output", "grp3 0x9B", ints({256, 0x2000}), "", {}, {0x11223344, 0x55}},
      {"narrow text output", "grp3 0x9B", ints({257, 0x2000}), "", {}, {9}},
      {"other selector", "grp3 0x9B", ints({258, 0x2000}), "無効なパラメータ番号 [ 258 ] が指定されました", {}, {}},
      {"tone curve", "grp1 0xCC", ints({3, 0x3000}), "", {}, {}},
      {"unregistered tone curve", "grp1 0xCC", ints({4, 0}), "登録先に指定されたトーンカーブの識別番号 [ 4 ] は無効です", {}, {}},
      {"movie duration", "grp2 0xF1", ints({0x2000, 2}), "", {0}, {900}},
      {"bitmap movie position", "grp3 0xF5", ints({0x2000, 2}), "", {-3}, {}},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.window_regions[static_cast<std::int32_t>(0xB0000001)] = {1, 2, 3, 4};
    runtime.composite_positions[static_cast<std::int32_t>(0x80000001)] = {10, 20};
    runtime.text_values = {7, 8};
    runtime.text_outputs = {0x5511223344, 9};
    // The two values take different ways: 0 is answered on the stack and 900 is written to memory.
    runtime.movie_start = {0, 900};
    runtime.bitmap_position = {true, -3};
    VmThread thread = graph_thread(c.mnemonic, c.args);
    // Input for the font and tone curve rows, kept at 0x3000 so that it cannot be mistaken for
    // output at 0x2000.
    poke(thread, 0x3000, {1, 2, 3, 4, 5, 6});
    const StepOutcome outcome = run(runtime, thread);
    if (!c.error.empty()) {
      EXPECT_EQ(last_error(thread), "error: " + c.error) << c.name;
      continue;
    }
    EXPECT_FALSE(is_fatal_outcome(outcome)) << c.name << ": " << last_error(thread);
    EXPECT_EQ(stack_ints(thread), c.stack) << c.name;
    // Reads as many dwords as the row expects, so a row with an empty list checks the stack alone.
    EXPECT_EQ(peek(thread, 0x2000, c.written.size()), c.written) << c.name;
  }
}

TEST(GraphObjectCalls, PropertyErrorsNameTheirParameter) {
  // The back end's code selects the message. Codes 5 and 7 quote the property number 0x21, and 7
  // also quotes the argument, in decimal and in hex.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {5, "サポートされていないパラメータ番号 [ 0x00000021 ] が設定されました"},
      {255, "無効なオブジェクトハンドルが指定されました"},
      {7, "取得対象パラメータ [ 0x00000021 ] に渡された引数 [ -1 ( 0xFFFFFFFF ) ] に誤りがあります"},
  };
  for (const auto& [code, text] : cases) {
    FakeRuntime runtime;
    runtime.property_answer = std::unexpected(code);
    VmThread thread = graph_thread("grp2 0x38", ints({0x2000, 0x80000001, 0x21}));
    poke(thread, 0x2000, {-1});
    EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
    EXPECT_EQ(last_error(thread), "error: " + text);
  }
  FakeRuntime runtime;  // the dword at the output is the property's argument; the answer replaces it
  runtime.property_answer = std::vector<std::int32_t>{4, 5};
  VmThread thread = graph_thread("grp2 0x38", ints({0x2000, 0x80000001, 0x21}));
  poke(thread, 0x2000, {6});
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  // -2147483647 is the handle 0x80000001 as a signed integer, 33 is property 0x21, and 6 is the
  // dword poked at the output address.
  EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"get_object_property -2147483647 33 6"}));
  EXPECT_EQ(peek(thread, 0x2000, 2), std::vector<std::int32_t>({4, 5}));
}

TEST(GraphObjectCalls, TextFragmentsAreDrainedSixteenAtATime) {
  FakeRuntime runtime;
  // The first text is longer than its field. The numbers i and -i tell which fragment a record
  // came from.
  for (int i = 0; i < 20; ++i) runtime.fragments.push_back({i == 0 ? std::string(100, 'x') : "f", i, -i});
  VmThread thread = graph_thread("grp3 0x9E", ints({0x2000}));
  // This dword sits right behind sixteen records of 128 bytes and must survive the call.
  poke(thread, 0x2000 + 16 * 128, {0x5A5A5A5A});
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({16}));
  // The four fragments past the sixteenth are removed as well, not kept for the next call.
  EXPECT_TRUE(runtime.fragments.empty());
  const auto record = view_vm_bytes(thread, 0x2000, 128);
  ASSERT_TRUE(record);
  // A record is 120 bytes of text field and two dwords. The 100 characters are cut to 95, and the
  // other 25 bytes of the field are zeros.
  EXPECT_EQ(std::string(record->begin(), record->begin() + 95), std::string(95, 'x'));
  EXPECT_TRUE(std::all_of(record->begin() + 95, record->begin() + 120, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(peek(thread, 0x2000 + 15 * 128 + 120, 2), std::vector<std::int32_t>({15, -15}));
  EXPECT_EQ(peek(thread, 0x2000 + 16 * 128, 1), std::vector<std::int32_t>({0x5A5A5A5A}));  // no seventeenth
}

TEST(GraphObjectCalls, LandscapeArraysAreCountedFromTheScript) {
  {
    FakeRuntime runtime;  // width 257 reads no cells, even from an address outside memory
    VmThread thread = graph_thread("grp2 0x79", ints({0xA1000000, 257, 1, 0x7FFFFFF0}));
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread))) << last_error(thread);
    // -1593835520 is the handle 0xA1000000 as a signed integer.
    EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"configure_landscape_map -1593835520 257x1 cells 0"}));
  }
  {
    FakeRuntime runtime;
    // The second count is -4, which is treated as 0, so its address 0x7FFFFFF0 is not read and the
    // call succeeds.
    VmThread thread = graph_thread("grp2 0x78", ints({1, 2, 2, 0x2000, 9, -4, 0x7FFFFFF0}));
    poke(thread, 0x2000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread))) << last_error(thread);
    EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"configure_landscape_parts 1 2 2 9 0"}));
    EXPECT_EQ(runtime.landscape_records, std::vector<std::int32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
  {
    FakeRuntime runtime;  // a count whose records pass the end of memory reads nothing
    VmThread thread = graph_thread("grp2 0x7A", ints({1, 2, 0x7FFFFFFF, 0x2000}));
    EXPECT_EQ(run(runtime, thread), StepOutcome::Error);
    // The records are read before the back end is called, so a failed read leaves its log empty.
    EXPECT_TRUE(runtime.graph_log.empty());
  }
  {
    FakeRuntime runtime;
    runtime.landscape_cells[{1, 2, 3}] = 44;
    // The output address comes first; 1, 2 and 3 are the key under which the cell was stored. The
    // answer 1 says that a value was found.
    VmThread thread = graph_thread("grp2 0x7E", ints({0x2000, 1, 2, 3}));
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
    EXPECT_EQ(peek(thread, 0x2000, 1), std::vector<std::int32_t>({44}));
  }
}

// The hit test writes the column first; a cell value is written only for a cell that has one; the back
// end's refusal fails the call and writes nothing.
TEST(GraphObjectCalls, LandscapeHitAndCellValueWriteOnlyAnAnswer) {
  struct Case {
    const char* call;
    std::vector<std::int32_t> args;
    std::optional<std::pair<std::int32_t, std::int32_t>> hit;
    std::optional<std::int32_t> value;
    std::optional<std::string> error;
    std::vector<std::int32_t> stack;
    std::vector<std::int32_t> written;
  };
  constexpr std::int32_t kUntouched = 0x5A5A5A5A;
  const Case cases[] = {
      {"grp2 0x73", {0x2000, 1, 0}, std::pair{3, 5}, std::nullopt, std::nullopt, {1}, {3, 5}},
      {"grp2 0x73", {0x2000, 1, 0}, std::nullopt, std::nullopt, std::nullopt, {0}, {kUntouched, kUntouched}},
      {"grp2 0x73", {0x2000, 1, 0}, std::pair{3, 5}, std::nullopt, std::string("no map"), {}, {kUntouched, kUntouched}},
      {"grp2 0x7E", {0x2000, 1, 2, 3}, std::nullopt, 0, std::nullopt, {1}, {0, kUntouched}},
      {"grp2 0x7E", {0x2000, 1, 2, 4}, std::nullopt, std::nullopt, std::nullopt, {0}, {kUntouched, kUntouched}},
      {"grp2 0x7E", {0x2000, 1, 2, 3}, std::nullopt, 9, std::string("bad line"), {}, {kUntouched, kUntouched}},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    runtime.landscape_hit = c.hit;
    // Only the cell 1, 2, 3 is filled, so the row that asks for 1, 2, 4 finds nothing. A stored 0
    // still counts as a value: the answer is 1 and the 0 is written.
    if (c.value) runtime.landscape_cells[{1, 2, 3}] = *c.value;
    // The error rows also set a hit or a value, which shows that the refusal wins over an
    // available answer.
    runtime.landscape_error = c.error;
    std::vector<VmValue> args;
    for (const std::int32_t value : c.args) args.push_back(VmValue::Int(value));
    VmThread thread = graph_thread(c.call, args);
    // Two filler dwords, so that a cell value, one dword long, can be seen to leave the second one
    // alone.
    poke(thread, 0x2000, {kUntouched, kUntouched});
    const StepOutcome outcome = run(runtime, thread);
    if (c.error) {
      EXPECT_EQ(outcome, StepOutcome::Error) << c.call;
      EXPECT_NE(last_error(thread).find(*c.error), std::string::npos) << last_error(thread);
    } else {
      EXPECT_FALSE(is_fatal_outcome(outcome)) << last_error(thread);
      EXPECT_EQ(stack_ints(thread), c.stack) << c.call;
    }
    EXPECT_EQ(peek(thread, 0x2000, 2), c.written) << c.call;
  }
}

TEST(GraphObjectCalls, MovieLoadsStartJobs) {
  {
    FakeRuntime runtime;
    // A failed open still starts the load job. The code -7 travels in the procedure's extra field,
    // and the output dword keeps its filler.
    runtime.movie_open = std::unexpected(-7);
    // Four arguments above a value of the caller's, which the call leaves where it is.
    VmThread thread = graph_thread("grp1 0xF4", {VmValue::Int(1), VmValue::Int(0x2000), VmValue::Int(0x2010),
                                                 VmValue::Str(VmString("mv.arc")), VmValue::Str(VmString("op.tmv"))});
    poke(thread, 0x2000, {0x5A5A5A5A});
    EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForProcedure);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
    EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"open_movie_resource mv.arc op.tmv"}));
    EXPECT_EQ(thread.procedure.kind, 7);
    EXPECT_EQ(thread.procedure.name, "DCProcLoadTalvexMV");
    EXPECT_EQ(thread.procedure.extra, static_cast<std::uint32_t>(-7));
    EXPECT_EQ(peek(thread, 0x2000, 1), std::vector<std::int32_t>({0x5A5A5A5A}));
  }
  FakeRuntime runtime;
  // On success the number 12 goes to the first address and the five values to the second. Both are
  // written in the pass that starts the job, and extra is 0.
  runtime.movie_open = OpenedMovie{12, {1, 2, 3, 4, 5}};
  VmThread thread = graph_thread("grp3 0xF1", {VmValue::Int(0x2000), VmValue::Int(0x2010), VmValue::Str(VmString("mv.arc")),
                                               VmValue::Str(VmString("op.tmv")), VmValue::Int(1)});
  EXPECT_EQ(run(runtime, thread), StepOutcome::WaitingForProcedure);
  EXPECT_EQ(thread.procedure.name, "DCProcLoadTMVHeader");
  EXPECT_EQ(thread.procedure.extra, 0u);
  EXPECT_EQ(peek(thread, 0x2000, 1), std::vector<std::int32_t>({12}));
  EXPECT_EQ(peek(thread, 0x2010, 5), std::vector<std::int32_t>({1, 2, 3, 4, 5}));
  EXPECT_EQ(runtime.graph_log, std::vector<std::string>({"open_movie_resource mv.arc op.tmv"}));
}

TEST(GraphObjectCalls, AttachedObjectsAnswerAtTheFixedAddress) {
  ScriptedGraph runtime;
  runtime.graph = [](NativeCall& call) {
    call.args.clear();
    return NativeCallResult::done(VmValue::Int(0x1234));
  };
  // The arguments are all zeros, so the address checked below cannot come from them.
  VmThread thread = graph_thread("grp2 0x3E", zeros(native_arg_count(0, 0x91, 0x3E)));
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
  EXPECT_TRUE(thread.value_stack.empty());
  // The answer goes to the dword at 1072 in place of the stack, which stays empty.
  EXPECT_EQ(peek(thread, 1072, 1), std::vector<std::int32_t>({0x1234}));
}

TEST(GraphRoutines, CharacterCells) {
  FakeRuntime runtime;
  // Registers a face for slot 0 alone, so that slot 1 can stand for a missing font below.
  runtime.font_faces[0] = "stock";
  // record address, count address, text, font slot, height, width percent, unused.
  VmThread thread = graph_thread("grp3 0x99", {VmValue::Int(0x2000), VmValue::Int(0x2100), VmValue::Str(VmString("Aあ")),
                                               VmValue::Int(0), VmValue::Int(24), VmValue::Int(100), VmValue::Int(0)},
                                 1);
  EXPECT_FALSE(is_fatal_outcome(run(runtime, thread))) << last_error(thread);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0}));
  // Three dwords for each character, the second being its width: at height 24 and 100 percent, the
  // half-width A takes 12 and the full-width あ takes 24.
  EXPECT_EQ(peek(thread, 0x2000, 6), std::vector<std::int32_t>({0, 12, 0, 0, 24, 0}));
  EXPECT_EQ(peek(thread, 0x2100, 1), std::vector<std::int32_t>({2}));

  struct Case {
    std::int32_t slot, height, width;
    std::uint32_t status;
  };
  // Each row breaks one input: slot 1 has no face, height 3 at 10 percent is refused as a size,
  // and a width of 201 percent is refused as too large. The status comes back on the stack.
  for (const Case& c : {Case{1, 24, 100, 0x80000003}, Case{0, 3, 10, 0x80000001}, Case{0, 24, 201, 0x80000002}}) {
    VmThread other = graph_thread("grp3 0x99", {VmValue::Int(0x2000), VmValue::Int(0x2100), VmValue::Str(VmString("")),
                                                   VmValue::Int(c.slot), VmValue::Int(c.height), VmValue::Int(c.width),
                                                   VmValue::Int(0)},
                                   2);
    (void)run(runtime, other);
    EXPECT_EQ(stack_ints(other), std::vector<std::int32_t>({static_cast<std::int32_t>(c.status)}));
  }
}

TEST(GraphRouting, LegacySwitchOfTheFirstEngines) {
  // The value 1 is answered with 1 and stored as the switch. The value 2 is answered with 0, and
  // the switch reads 0.
  for (const auto& [value, answer] : std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 1}, {2, 0}}) {
    FakeRuntime runtime;
    VmThread thread = graph_thread("grp2 0x09", ints({value}), 2);
    EXPECT_FALSE(is_fatal_outcome(run(runtime, thread)));
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({answer}));
    EXPECT_EQ(thread.system81->lock()->graph_switch, answer == 1 ? value : 0);
    EXPECT_EQ(thread.system81->lock()->text_mode, 2);  // the strings mode is another field
  }
}

}  // namespace
}  // namespace quillmere::vm
