// The pass runs the common instructions in place (fast_path.hpp). Each case here starts two threads in
// the same state and holds the in-place form to the general dispatch: either it declines and leaves
// its thread untouched, or it leaves exactly the state execute_instruction leaves (stack, ring mirror,
// ring position, low-water mark, memory, window marks, next instruction).

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/fast_path.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::hex32;

constexpr std::uint32_t kFrameBase = 0x40;  // frame addresses 0x08000000 | (0x40 - d): window 2

struct Case {
  std::string body;                 // the instruction under test comes first
  std::vector<VmValue> stack;       // pushed before it, bottom first
  bool in_place = true;             // whether the in-place form takes it
  std::function<void(VmThread&)> setup = {};
};

// Puts every branch target of the program into the thread's jump cache.
void warm_jumps(VmThread& thread) {
  const auto& instructions = *thread.programs[0]->instructions;
  for (std::size_t i = 1; i < instructions.size(); ++i)
    (void)jump_to_code_offset(thread, 0, static_cast<std::uint32_t>(instructions[i].offset));
}

VmThread build(const Case& c) {
  VmThread thread = testing::thread_running(c.body);
  thread.frame_base = kFrameBase;
  for (const VmValue& value : c.stack) push_value(thread, value);
  if (c.setup) c.setup(thread);
  return thread;
}

std::vector<std::string> displays(const std::vector<VmValue>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const VmValue& v : values) out.push_back(vm_value_display(v));
  return out;
}

// The ring compared by kind and word (its strings are the ones the stack shows).
std::vector<std::pair<VmValueKind, std::uint32_t>> ring_words(const VmThread& thread) {
  std::vector<std::pair<VmValueKind, std::uint32_t>> out;
  out.reserve(thread.stack_ring.size());
  for (const VmValue& v : thread.stack_ring) out.emplace_back(v.kind(), v.int_view());
  return out;
}

// The memory the cases touch: plain memory from 0 and the start of window 2 (the frame window).
bool same_memory(const VmThread& a, const VmThread& b) {
  if (a.memory.size() != b.memory.size()) return false;
  return std::memcmp(a.memory.data(), b.memory.data(), 0x10000) == 0 &&
         std::memcmp(a.memory.data() + kWindow2Base, b.memory.data() + kWindow2Base, 0x1000) == 0;
}

void expect_same_state(const VmThread& a, const VmThread& b, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(displays(a.value_stack), displays(b.value_stack));
  EXPECT_TRUE(ring_words(a) == ring_words(b));
  EXPECT_EQ(a.low_water_mark, b.low_water_mark);
  EXPECT_EQ(a.ring_position, b.ring_position);
  EXPECT_EQ(a.stack_changed, b.stack_changed);
  EXPECT_EQ(a.instruction_index, b.instruction_index);
  EXPECT_EQ(a.current_program, b.current_program);
  EXPECT_EQ(a.halted, b.halted);
  EXPECT_EQ(a.window1_mark, b.window1_mark);
  EXPECT_EQ(a.window2_mark, b.window2_mark);
  EXPECT_EQ(a.shadow_values.empty(), b.shadow_values.empty());
  EXPECT_TRUE(same_memory(a, b));
}

// A pass of one instruction: the pass's own loop, which reads the instruction from the program's
// records and runs its form (or, declined, the general dispatch) with the stack in hand.
SchedulerPassResult run_one_step(VmThread& thread, FakeRuntime& runtime) {
  PassConfig config;
  config.max_steps = 1;
  return run_scheduler_pass(thread, runtime, config, false);
}

void check(const Case& c) {
  VmThread fast = build(c);
  VmThread reference = build(c);  // the dispatch's result, or the state before when declined
  VmThread looped = build(c);
  FakeRuntime runtime;
  const bool taken = try_execute_in_place(fast, (*fast.programs[0]->instructions)[0]);
  EXPECT_EQ(taken, c.in_place) << c.body;
  if (!taken) expect_same_state(fast, reference, c.body + " (declined)");
  auto executed = execute_instruction(reference, 0, (*reference.programs[0]->instructions)[0], runtime, false, false);
  const SchedulerPassResult pass = run_one_step(looped, runtime);
  if (!executed) {
    EXPECT_FALSE(taken) << c.body;
    EXPECT_EQ(pass.outcome, StepOutcome::Error) << c.body;
    return;
  }
  if (taken) expect_same_state(fast, reference, c.body);
  expect_same_state(looped, reference, c.body + " (pass)");
}

VmValue Int(std::int32_t v) { return VmValue::Int(v); }

TEST(FastPath, PushesMatchTheDispatch) {
  const std::vector<VmValue> full(kStackSlots - 1, VmValue::Int(7));  // the next push wraps to depth 0
  for (const Case& c : std::vector<Case>{
           {"push_byte -3\nret", {}},
           {"push_word 0x8001\nret", {Int(1)}},
           {"push_dword 0x12345678\nret", {}},
           {"push_dword 5\nret", full},
           {"push_base_offset 4\nret", {}},
           {"push_base_offset 0x41\nret", {}},  // past the frame base: the bare window tag
           {"load_base\nret", {}},
       })
    check(c);
}

TEST(FastPath, IntegerArmsMatchTheDispatchAndLeaveOtherOperandsToIt) {
  const std::vector<std::string> binary = {"add", "sub", "mul", "div", "mod", "and", "or", "xor", "shl", "shr",
                                           "sar", "eq", "neq", "leq", "geq", "lt", "gt", "boolean_and", "boolean_or"};
  const std::vector<std::pair<std::int32_t, std::int32_t>> pairs = {{7, 0}, {INT_MIN, -1}, {-7, 2}, {1, 33}, {5, 5}};
  for (const std::string& op : binary) {
    for (const auto& [a, b] : pairs) check({op + "\nret", {Int(9), Int(a), Int(b)}});
    check({op + "\nret", {VmValue::Str("ab"), Int(1)}, false});  // a Str operand is materialised by the arm
    check({op + "\nret", {Int(1), VmValue::Ptr(0x1000)}, false});
    check({op + "\nret", {Int(1)}, false});                      // the second pop would wrap
  }
  for (const Case& c : std::vector<Case>{
           {"add_imm -1\nret", {Int(INT_MIN)}},
           {"mul_imm 3\nret", {Int(0x40000000)}},
           {"div_imm 0\nret", {Int(7)}},
           {"div_imm -1\nret", {Int(INT_MIN)}},
           {"mul_add_imm 2\nret", {Int(10), Int(INT_MAX)}},
           {"shift_imm -1\nret", {Int(-8)}},
           {"shift_imm 40\nret", {Int(1)}},
           {"cmp_imm 6, 10\nret", {Int(12)}},
           {"cmp_imm 0x80, 12\nret", {Int(12)}},
           {"add_imm 1\nret", {VmValue::Str("x")}, false},
           {"add_imm 1\nret", {}, false},
           {"mul_add_imm 2\nret", {Int(1)}, false},
       })
    check(c);
}

TEST(FastPath, BranchesTakeOnlyCachedTargets) {
  const std::string imm = "cmp_jmp_imm 0x80, there, 7\nret\nthere:\nret";
  const std::string two = "cmp_jmp 0x82, there\nret\nthere:\nret";
  for (const Case& c : std::vector<Case>{
           {imm, {Int(7)}, true, warm_jumps},   // taken
           {imm, {Int(8)}, true, warm_jumps},   // not taken
           {imm, {Int(8)}, true},               // not taken needs no target
           {imm, {Int(7)}, false},              // taken, target not cached yet
           {"cmp_jmp_imm 0x00, there, 7\nret\nthere:\nret", {Int(8)}, true, warm_jumps},
           {two, {Int(3), Int(4)}, true, warm_jumps},
           {two, {Int(4), Int(3)}, true, warm_jumps},
           {two, {Int(3), VmValue::Str("4")}, false, warm_jumps},
           {two, {Int(3)}, false, warm_jumps},
           {"jmp_rel there\nret\nthere:\nret", {}, true, warm_jumps},
           {"jmp_rel there\nret\nthere:\nret", {}, false},
           {"drop\nret", {Int(1), VmValue::Str("gone")}},
           {"drop\nret", {}, false},            // the pop would refill from the ring
       })
    check(c);
}

TEST(FastPath, MemoryFormsTakeOnlyPlainMemory) {
  static const std::uint32_t kWatched[] = {0x1000};
  const auto with_bytes = [](VmThread& thread) {
    ASSERT_TRUE(write_vm_int(thread, 0x1000, 2, 0x8081F2F3));
    ASSERT_TRUE(write_vm_int(thread, frame_address(thread, 4), 2, 0xFFFFFF80));
  };
  const auto with_shadow = [&](VmThread& thread) {
    with_bytes(thread);
    ASSERT_TRUE(store_vm_value(thread, 0x2000, 2, VmValue::Str("typed")));
  };
  const auto watched = [&](VmThread& thread) {
    with_bytes(thread);
    thread.watched_offsets = kWatched;
  };
  const auto guarded = [&](VmThread& thread) {
    with_bytes(thread);
    thread.scenario_images.push_back(ScenarioImage{"s", 0x3000, 0, 4, 4});
  };
  for (const Case& c : std::vector<Case>{
           {"load 0\nret", {Int(0x1000)}, true, with_bytes},
           {"load 1\nret", {Int(0x1000)}, true, with_bytes},
           {"load 2\nret", {Int(0x1000)}, true, with_bytes},
           {"load 2\nret", {VmValue::Ptr(0x1000)}, true, with_bytes},
           {"load 2\nret", {VmValue::Str("a")}, true, with_bytes},     // a Str's integer view is address 0
           {"load 2\nret", {Int(0x00900000)}, false, with_bytes},      // not a valid address
           {"load 2\nret", {Int(0x1000)}, false, with_shadow},
           {"load 2\nret", {Int(0x1000)}, false, watched},
           {"load 2\nret", {Int(0x1000)}, false, guarded},
           {"load 2\nret", {}, false, with_bytes},
           {"load_frame 0x8004\nret", {}, true, with_bytes},
           {"load_frame 0x4004\nret", {}, true, with_bytes},
           {"load_frame 0x0004\nret", {}, true, with_bytes},
           {"load_frame 0x8004\nret", {}, false, with_shadow},
           {"store_frame 0x8004\nret", {Int(0x12345)}, true, with_bytes},
           {"store_frame 0x4004\nret", {Int(0x12345)}, true, with_bytes},
           {"store_frame 0x8004\nret", {VmValue::Str("s")}, false, with_bytes},
           {"store_frame 0x8004\nret", {Int(1)}, false, watched},
           {"op_store_imm 0x40, 0x2345\nret", {Int(0x1000), Int(0x10000)}, true, with_bytes},
           {"op_store_imm 0x83, 0\nret", {Int(0x1000), Int(7)}, true, with_bytes},
           {"op_store_imm 0xA2, 4\nret", {Int(0x1000), Int(3)}, true, with_bytes},
           {"op_store_imm 0xC0, 1\nret", {VmValue::Ptr(0x1001), Int(0x1FF)}, true, with_bytes},
           {"op_store 0x80\nret", {Int(0x1000), Int(6), Int(7)}, true, with_bytes},
           {"op_store 0x80\nret", {Int(0x1000), Int(6), VmValue::Str("7")}, false, with_bytes},
           {"op_store 0x80\nret", {Int(6), Int(7)}, false, with_bytes},
           {"op_store_imm 0x80, 1\nret", {Int(0x00900000), Int(1)}, false, with_bytes},
           {"op_store_imm 0x80, 1\nret", {Int(0x1000), Int(1)}, false, with_shadow},
       })
    check(c);
}

// The pass reads the instructions it runs in place from entries made a block at a time: a loop whose
// body crosses blocks, branches to the next instruction, and a program that runs off its end in the
// middle of a block or at a block's edge give what the traced loop gives, which reads every
// instruction whole and takes branches only through the jump cache.
TEST(FastPath, PassesAcrossEntryBlocksMatchTheTracedLoop) {
  const auto ring_entries = [](const VmThread& thread) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < thread.instruction_ring.size(); ++i) {
      const RingEntry entry = thread.instruction_ring[i];
      out.emplace_back(entry.program, entry.index, entry.offset);
    }
    return out;
  };
  constexpr std::size_t kBlock = InPlaceCode::kBlock;
  for (const std::size_t pad : {std::size_t{0}, kBlock - 4, kBlock - 3, kBlock, 2 * kBlock + 5}) {
    for (const std::size_t tail : {std::size_t{0}, std::size_t{1}, kBlock - 1}) {
      // The count at 0x1000 goes up by one each time round.
      std::string body = "loop:\npush_dword 0x1000\npush_dword 0x1000\nload 2\nop_store_imm 0x80, 1\njmp_rel on\non:\n";
      for (std::size_t i = 0; i < pad; ++i) body += i % 2 == 0 ? "push_byte 3\n" : "drop\n";
      if (pad % 2 == 1) body += "drop\n";
      body += "push_dword 0x1000\nload 2\ncmp_jmp_imm 0x82, loop, 4\n";  // again while the count is below 4
      for (std::size_t i = 0; i < tail; ++i) body += "push_byte 1\n";
      const std::string label = "pad " + std::to_string(pad) + ", tail " + std::to_string(tail);
      VmThread plain = testing::thread_running(body);
      VmThread traced = testing::thread_running(body);
      FakeRuntime runtime;
      const SchedulerPassResult plain_pass = run_scheduler_pass(plain, runtime, PassConfig{}, false);
      PassConfig tracing;
      tracing.trace_instructions = true;
      ::testing::internal::CaptureStderr();
      const SchedulerPassResult traced_pass = run_scheduler_pass(traced, runtime, tracing, false);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(plain_pass.outcome, traced_pass.outcome) << label;
      EXPECT_EQ(plain_pass.steps, traced_pass.steps) << label;
      EXPECT_EQ(plain_pass.outcome, StepOutcome::Completed) << label;
      EXPECT_EQ(read_vm_int(plain, 0x1000, 2), 4u) << label;
      EXPECT_EQ(testing::stack_ints(plain), std::vector<std::int32_t>(tail, 1)) << label;
      EXPECT_EQ(ring_entries(plain), ring_entries(traced)) << label;
      EXPECT_EQ(plain.cthread.current_offset, traced.cthread.current_offset) << label;
      EXPECT_EQ(plain.cthread.next_offset, traced.cthread.next_offset) << label;
      expect_same_state(plain, traced, label);
    }
  }
}

// The entries belong to the program they were made from: when a slot's program is replaced (as a
// jump that decodes more code installs a copy), the pass reads the new program's instructions.
TEST(FastPath, ASlotsNewProgramIsReadAfresh) {
  VmThread thread = testing::thread_running("push_byte 1\npush_byte 2\nadd\nret");
  FakeRuntime runtime;
  (void)run_scheduler_pass(thread, runtime, testing::steps_config(2), false);
  EXPECT_EQ(testing::stack_ints(thread), (std::vector<std::int32_t>{1, 2}));
  thread.programs[0] = testing::assemble_ref("push_byte 5\npush_byte 7\nsub\nret");
  thread.instruction_index = 2;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, PassConfig{}, false).outcome, StepOutcome::Completed);
  EXPECT_EQ(testing::stack_ints(thread), std::vector<std::int32_t>{-1});  // 1 - 2: sub, not add
}

TEST(FastPath, InstructionsNotNamedByTheTableGoToTheDispatch) {
  // An instruction whose name is not the table's name for its byte is dispatched by its name.
  VmThread thread = testing::thread_running("add\nret");
  push_value(thread, VmValue::Int(1));
  push_value(thread, VmValue::Int(2));
  script::TpInstruction renamed = (*thread.programs[0]->instructions)[0];
  renamed.opcode.name = "sub";
  EXPECT_FALSE(try_execute_in_place(thread, renamed));
  script::TpInstruction unknown = renamed;
  unknown.opcode = script::TpOpcode::make_unknown(0x20);
  EXPECT_FALSE(try_execute_in_place(thread, unknown));
  EXPECT_EQ(thread.value_stack.size(), 2u);
}

}  // namespace
}  // namespace quillmere::vm
