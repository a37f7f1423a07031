#pragma once
// The differential guard of the pass's in-place loop: random programs, weighted toward the forms that
// run in place, run once through run_scheduler_pass and once through a plain reference loop that hands
// every instruction to execute_instruction, and the two threads must agree after every pass: stack,
// ring mirror and ring position, memory, indexes, the program table, the instruction ring, outcome,
// step count and the register offsets. Shared by the guard's test and its fuzz target.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/builtins/processor_info.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"
#include "quillmere-vm/tests/spare_memory.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::vm::testing {

// Choices drawn from the input's bytes while they last, then from a generator seeded by them, so that
// a fuzzer's bytes steer the program and a short input still makes a whole one. Every draw is a
// statement of its own, never two in one expression or argument list, whose order the compilers choose
// differently: an input found by the clang fuzzer must draw the same case in the GCC suite.
class Choices {
public:
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes), rng_(seed_of(bytes)) {}

  // A number in [0, n), n >= 1.
  std::uint32_t below(std::uint32_t n) {
    std::uint32_t raw;
    if (position_ + 2 <= bytes_.size()) {
      raw = static_cast<std::uint32_t>(bytes_[position_]) | static_cast<std::uint32_t>(bytes_[position_ + 1]) << 8;
      position_ += 2;
    } else {
      raw = static_cast<std::uint32_t>(rng_());
    }
    return raw % n;
  }
  bool one_in(std::uint32_t n) { return below(n) == 0; }
  template <typename T, std::size_t N>
  const T& of(const T (&items)[N]) { return items[below(N)]; }

private:
  static std::uint32_t seed_of(std::span<const std::uint8_t> bytes) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::mt19937 rng_;
};

// Where the guard's programs find a second program: a Program value stored at this address (call_global
// through it enters the program in a slot of its own).
inline constexpr std::uint32_t kOtherProgramCell = 0x3000;
// The plain memory the programs' addresses point into.
inline constexpr std::uint32_t kDataBase = 0x1000;

// A program's source in the assembler's syntax. Every instruction is labelled `iN`; a branch into the
// middle of instruction N is written `@mid:N:D` and becomes its file offset plus D once the program
// is assembled once (the labels' offsets do not depend on the targets).
class ProgramSource {
public:
  ProgramSource(Choices& choices, std::size_t instructions, bool has_other)
      : choices_(choices), count_(instructions), has_other_(has_other) {
    for (std::size_t i = 0; i < count_; ++i) {
      lines_.push_back(fmt::format("i{}:", i));
      lines_.push_back(instruction());
    }
    lines_.push_back(fmt::format("i{}:", count_));
    lines_.push_back("ret");
  }

  // The program, or nothing when the assembler refused a line (the guard then skips the case).
  std::optional<script::TpProgram> assemble(const std::string& name) const {
    std::string text = ".header 16\n";
    for (const std::string& line : lines_) text += line + "\n";
    if (text.find("@mid:") == std::string::npos) return program_of(text, name);
    const auto first = program_of(text_without_mid(text), name);
    if (!first) return std::nullopt;
    // Instruction k of the first program is the one labelled ik: the code is decoded from the start.
    std::string out;
    std::size_t at = 0;
    for (std::size_t mid = text.find("@mid:"); mid != std::string::npos; mid = text.find("@mid:", at)) {
      out.append(text, at, mid - at);
      const std::size_t colon = text.find(':', mid + 5);
      const std::size_t end = text.find_first_of("\n,", colon);
      const std::size_t index = std::stoul(text.substr(mid + 5, colon - mid - 5));
      const std::size_t delta = std::stoul(text.substr(colon + 1, end - colon - 1));
      const auto& code = *first->instructions;
      if (index >= code.size()) return std::nullopt;
      out += fmt::format("@0x{:X}", code.offset_at(index) + delta);
      at = end;
    }
    out.append(text, at);
    return program_of(out, name);
  }

private:
  static std::optional<script::TpProgram> program_of(const std::string& text, const std::string& name) {
    auto program = assembler::assemble_program(text, name);
    if (!program) return std::nullopt;
    return std::move(*program);
  }
  // The same text with every mid-instruction target at its instruction's start.
  static std::string text_without_mid(std::string text) {
    for (std::size_t mid = text.find("@mid:"); mid != std::string::npos; mid = text.find("@mid:", mid)) {
      const std::size_t colon = text.find(':', mid + 5);
      const std::size_t end = text.find_first_of("\n,", colon);
      text.replace(mid, end - mid, "i" + text.substr(mid + 5, colon - mid - 5));
    }
    return text;
  }

  std::string target() {
    const std::uint32_t index = choices_.below(static_cast<std::uint32_t>(count_ + 1));
    if (choices_.one_in(6) && index < count_) return fmt::format("@mid:{}:{}", index, 1 + choices_.below(3));
    return fmt::format("i{}", index);
  }
  std::int32_t number() {
    static constexpr std::int32_t kNumbers[] = {0, 1, 2, 3, -1, 7, 31, 32, 255, 0x7FFFFFFF, INT32_MIN, 0x12345678, -300};
    switch (choices_.below(4)) {
      case 0: return choices_.of(kNumbers);
      case 1: return static_cast<std::int32_t>(kDataBase + 4 * choices_.below(64));  // plain memory
      case 2: return static_cast<std::int32_t>(0x08000000u | (0x40u - 4 * choices_.below(16)));  // frame memory
      default: return static_cast<std::int32_t>(choices_.below(64)) - 16;
    }
  }
  // A frame operand: a displacement of a few slots and a width.
  std::uint32_t frame_slot() {
    const std::uint32_t width = choices_.below(3);
    return (width << 14) | (4 * choices_.below(17));
  }
  std::uint32_t condition() {
    static constexpr std::uint32_t kConditions[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0x81, 0x82, 0x83, 0x84,
                                                     0x85, 0x86, 0x89, 0x0F, 0x8A};
    return choices_.of(kConditions);
  }
  std::uint32_t store_kind() {
    const std::uint32_t width = choices_.below(3);
    const std::uint32_t flag = choices_.one_in(3) ? 0x20 : 0;
    return width << 6 | flag | choices_.below(12);
  }

  std::string instruction() {
    static constexpr const char* kBinary[] = {"add", "sub", "mul", "div", "mod", "and", "or", "xor", "shl", "shr", "sar",
                                              "eq", "neq", "leq", "geq", "lt", "gt", "boolean_and", "boolean_or"};
    // Most instructions have an in-place form; the others reach the general dispatch between them.
    switch (choices_.below(37)) {
      case 0: case 1: return fmt::format("push_byte {}", static_cast<std::int8_t>(number()));
      case 2: return fmt::format("push_word {}", static_cast<std::int16_t>(number()));
      case 3: case 4: case 5: return fmt::format("push_dword {}", number());
      case 6: return fmt::format("push_base_offset {}", 4 * choices_.below(20));
      case 7: return "load_base";
      case 8: return fmt::format("load {}", choices_.below(3));
      case 9: return fmt::format("store_frame {}", frame_slot());
      case 10: return fmt::format("load_frame {}", frame_slot());
      case 11: case 12: case 13: return choices_.of(kBinary);
      case 14: return fmt::format("add_imm {}", number());
      case 15: return fmt::format("mul_imm {}", number());
      case 16: return fmt::format("mul_add_imm {}", number());
      case 17: return fmt::format("div_imm {}", number());
      case 18: {
        const std::uint32_t c = condition();
        return fmt::format("cmp_imm {}, {}", c, number());
      }
      case 19: case 20: {
        const std::uint32_t c = condition();
        const std::string t = target();
        return fmt::format("cmp_jmp_imm {}, {}, {}", c, t, number());
      }
      case 21: {
        const std::uint32_t c = condition();
        return fmt::format("cmp_jmp {}, {}", c, target());
      }
      case 22: return fmt::format("jmp_rel {}", target());
      case 23: return fmt::format("shift_imm {}", static_cast<std::int8_t>(choices_.below(80)) - 40);
      case 24: return fmt::format("op_store {}", store_kind());
      case 25: {
        const std::uint32_t kind = store_kind();
        return fmt::format("op_store_imm {}, {}", kind, number());
      }
      case 26: return "drop";
      // The general dispatch: calls and returns (into other program slots too), other values on the
      // stack, built-in calls, a yield, and whatever else moves the frame or memory.
      case 27: return fmt::format("call_rel {}", target());
      case 28: return "ret";
      case 29:
        if (has_other_) return fmt::format("call_global 0x{:X}", 0x80000000u | kOtherProgramCell);
        return "not";
      case 30: {
        static constexpr const char* kOthers[] = {"not", "bool_zero", "push_string \"ab\"", "strlen", "load_slot 8",
                                                  "push_frame_slots 1, 4, 8", "pop_frame_slots 0, 4", "store_imm 2, 9"};
        return choices_.of(kOthers);
      }
      case 31: return fmt::format("adjust_base {}", 4 * static_cast<std::int32_t>(choices_.below(5)) - 8);
      case 32: {
        // Random numbers (with and without an argument), input state, a yield, and a call the runtime
        // answers.
        static constexpr const char* kCalls[] = {"sys1 0x01", "sys1 0x02", "sys1 0x5F", "sys1 0x00", "usr1 0x10",
                                                 "sys1 0x11", "sys1 0x12", "sys1 0x62"};
        return choices_.of(kCalls);
      }
      case 33: return fmt::format("move {}", choices_.below(3));
      case 34: {
        const std::uint32_t offset = 4 * choices_.below(16);
        const std::uint32_t width = choices_.below(3);
        return fmt::format("store_imm_frame {}, {}, {}", offset, width, number());
      }
      case 35: {
        // Texts from the code (pushed in place as code addresses) and what reads them.
        static constexpr const char* kTexts[] = {"push_string \"ab\"", "push_string \"\"", "push_string \"xyz\"",
                                                 "strconcat", "strlen", "streq"};
        return choices_.of(kTexts);
      }
      default: return fmt::format(".bytes {:02X}", choices_.below(256));  // any byte, an unknown opcode among them
    }
  }

  Choices& choices_;
  std::size_t count_;
  bool has_other_;
  std::vector<std::string> lines_;
};

// The runtime of both runs: the recording fake, whose user-group call asks the VM to yield every
// third time, so that the yield request meets the pass between in-place stretches, with a fixed local
// time and a fixed processor, so that the built-ins that read them answer alike in both runs. It also
// notes the calls whose answers the two runs may still not share (the system built-ins of the clocks
// and the processor, the files and folders, the saved data and its containers, which carry a date, the
// threads and programs started, which only the pass runs in its slices): a branch into an
// instruction's middle, or a byte that swallows the next as its operand, may start any call at all.
class GuardRuntime : public FakeRuntime {
public:
  NativeCallResult dispatch_user_groups(NativeCall&) override {
    ++user_calls;
    if (user_calls % 3 == 0) request_vm_yield();
    return NativeCallResult::done(VmValue::Int(static_cast<std::int32_t>(user_calls)));
  }
  void note_native_call(std::uint16_t number, std::uint8_t group) override {
    FakeRuntime::note_native_call(number, group);
    if (calls_exact) return;
    if (group == 0x81 || (group == 0x80 && ((number >= 0x03 && number <= 0x0F) || (number >= 0x20 && number <= 0x3F) ||
                                            (number >= 0x70 && number <= 0x9F) || number >= 0xC0)))
      inexact = true;
  }
  SystemTime local_time() override { return {2026, 12, 5, 18, 4, 30, 15, 250}; }
  ProcessorSource& processor_source() override { return processor_; }
  std::uint32_t user_calls = 0;
  bool calls_exact = false;  // the case chose its calls: every one is compared
  bool inexact = false;      // a call ran whose answer may differ from run to run

private:
  // A processor without CPUID whose clock estimate reads the same every time.
  class FixedProcessor : public ProcessorSource {
  public:
    bool has_cpuid() const override { return false; }
    CpuidRegisters cpuid(std::uint32_t, std::uint32_t) const override { return {}; }
    std::uint64_t timestamp_counter() override { return ticks_ += 100'000'000; }
    std::uint64_t monotonic_ns() override { return ns_ += 50'000'000; }
    void sleep_ns(std::uint64_t) override {}
    std::uint32_t logical_processors() const override { return 4; }

  private:
    std::uint64_t ticks_ = 0, ns_ = 0;
  };
  FixedProcessor processor_;
};

// What a case starts from; built twice, once per run.
struct GuardCase {
  ProgramRef main;
  ProgramRef other;                        // null: no second program
  std::vector<VmValue> stack;              // pushed bottom first
  std::vector<std::uint8_t> data;          // written at kDataBase
  std::uint32_t frame_base = 0;
  std::vector<std::uint64_t> budgets;      // one pass each
  std::uint8_t engine_variant = 0;
  bool calls_exact = false;  // the program's calls answer alike in both runs, whatever they are

  // The thread of one run; its memory grows at most to 32 MiB, like the interpreter's fuzz target's.
  VmThread build(SpareMemory& spare) const {
    VmThread thread = spare.thread();
    thread.memory_growth_limit = 0x2000000;
    if (engine_variant != 0) set_engine_variant(thread, engine_variant);
    load_root_program(thread, main);
    thread.frame_base = std::max(thread.frame_base, frame_base);
    std::copy(data.begin(), data.end(), thread.memory.data() + kDataBase);
    if (other) (void)store_vm_value(thread, kOtherProgramCell, 2, VmValue::Program(other));
    for (const VmValue& value : stack) push_value(thread, value);
    return thread;
  }
};

// A case drawn from `choices`, or nothing when its program did not assemble.
inline std::optional<GuardCase> draw_case(Choices& choices) {
  GuardCase c;
  const bool has_other = choices.one_in(4);
  auto main = ProgramSource(choices, 1 + choices.below(40), has_other).assemble("guard._tp");
  if (!main) return std::nullopt;
  c.main = std::make_shared<const script::TpProgram>(std::move(*main));
  if (has_other) {
    auto other = ProgramSource(choices, 1 + choices.below(12), false).assemble("other._tp");
    if (!other) return std::nullopt;
    c.other = std::make_shared<const script::TpProgram>(std::move(*other));
  }
  // A stack near its wrap now and then: the pushes of the in-place forms meet depth 4095.
  const std::size_t depth = choices.one_in(5) ? kStackSlots - 1 - choices.below(8) : choices.below(8);
  for (std::size_t i = 0; i < depth; ++i) {
    switch (choices.below(8)) {
      case 0: c.stack.push_back(VmValue::Str(VmString("xy"))); break;
      case 1: c.stack.push_back(VmValue::Ptr(kDataBase + 4 * choices.below(16))); break;
      case 2: c.stack.push_back(VmValue::None()); break;
      case 3: c.stack.push_back(VmValue::Int(static_cast<std::int32_t>(kDataBase + 4 * choices.below(64)))); break;
      default: c.stack.push_back(VmValue::Int(static_cast<std::int32_t>(choices.below(20)) - 5)); break;
    }
  }
  // Any bytes, or now and then short texts: plain ASCII ended by 0, with a byte past ASCII among them,
  // which strconcat reads and writes.
  c.data.resize(0x100);
  const bool texts = choices.one_in(2);
  static constexpr std::uint8_t kTextBytes[] = {0, 'a', 'b', 'c', ' ', 0x7E, 0x7F, 0x82};
  for (std::uint8_t& b : c.data)
    b = texts ? (choices.one_in(8) ? 0 : kTextBytes[1 + choices.below(choices.one_in(6) ? 7 : 4)])
              : static_cast<std::uint8_t>(choices.below(256));
  static constexpr std::uint32_t kFrameBases[] = {0, 0x40, 0x100};
  c.frame_base = choices.of(kFrameBases);
  for (std::size_t passes = 1 + choices.below(5); passes > 0; --passes)
    c.budgets.push_back(choices.one_in(4) ? 1 + choices.below(4) : 1 + choices.below(300));
  return c;
}

// How a thread waits on its procedure, by the procedure's kind.
inline StepOutcome procedure_wait(const CProcedure& procedure) {
  switch (procedure.kind) {
    case 2: return StepOutcome::WaitingForTime;
    case 3: return procedure.input_flag == 1 ? StepOutcome::WaitingForInputOrTime : StepOutcome::WaitingForTime;
    case 0: case 1: case 5: return StepOutcome::WaitingForInputOrTime;
    default: return StepOutcome::WaitingForProcedure;
  }
}

// The reference: a pass over a thread without asynchronous programs, every instruction through
// execute_instruction, the stop conditions looked at after every one.
inline SchedulerPassResult reference_pass(VmThread& thread, RuntimeHost& runtime, std::uint64_t max_steps) {
  SchedulerPassResult result;
  thread.capture_details = 0;
  thread.count_call_names = 0;
  thread.kept_slice_results.clear();
  thread.yield_count = 0;
  thread.ring_position = thread.stack_window == 0 ? 0 : static_cast<std::uint32_t>(thread.value_stack.size() % thread.stack_window);
  const std::uint64_t budget = std::min(max_steps, kPassStepCap);
  std::uint64_t steps = 0, charged = 0;
  thread.work_bytes = 0;
  std::optional<StepOutcome> outcome;
  if (!thread.halted && thread.in_async_slice == 0) thread.switch_requested = 0;
  if (auto published = publish_host_response(thread); !published) {
    thread.halted = 1;
    outcome = StepOutcome::Error;
  } else if (thread.host_wait != -2) {
    outcome = StepOutcome::WaitingForHost;
  } else if (thread.procedure.present()) {
    if (auto polled = poll_current_procedure(thread, runtime, false); !polled) {
      thread.halted = 1;
      outcome = StepOutcome::Error;
    } else if (*polled != 255) {
      outcome = static_cast<StepOutcome>(*polled);
    }
  }
  // Held, not only its address: a decoded copy installed later cannot then be given the same address.
  ProgramRef entered;
  std::size_t entered_slot = 0;
  // The last instruction run: the program it ran from and its index there. Its offsets are that
  // program's, kept here because a jump may have installed a newly decoded copy in the slot since.
  ProgramRef last_program;
  std::size_t last_index = 0;
  while (!outcome && !thread.halted && steps + charged < budget) {
    const std::size_t slot = thread.current_program;
    if (slot >= thread.programs.size() || !thread.programs[slot]) break;
    const ProgramRef program = thread.programs[slot];
    const std::size_t index = thread.instruction_index;
    if (index >= program->instructions->size()) break;
    if (program != entered || slot != entered_slot) {
      thread.instruction_ring.enter_program(slot, program);
      entered = program;
      entered_slot = slot;
    }
    last_program = program;
    last_index = index;
    thread.instruction_ring.push_index(static_cast<std::uint32_t>(index));
    ++steps;
    const script::TpInstruction instruction = (*program->instructions)[index];
    if (auto executed = execute_instruction(thread, slot, instruction, runtime, false, false); !executed) {
      thread.halted = 1;
      const VmError& error = executed.error();
      if (error.kind == VmError::Kind::UnsupportedInstruction) outcome = StepOutcome::UnknownOpcode;
      else if (error.kind == VmError::Kind::UnknownDispatch) outcome = StepOutcome::UnknownDispatch;
      else {
        report_instruction_error(thread, runtime, slot, static_cast<std::uint32_t>(instruction.offset),
                                 instruction.opcode.code, error);
        push_event_line(thread, "error: " + vm_error_display(error));
        outcome = StepOutcome::Error;
      }
      break;
    }
    charged += std::exchange(thread.work_bytes, 0) / kWorkBytesPerStep;
    if (thread.host_wait != -2) outcome = StepOutcome::WaitingForHost;
    else if (thread.procedure.present()) outcome = procedure_wait(thread.procedure);
    else if (thread.request_byte != 255) outcome = static_cast<StepOutcome>(std::exchange(thread.request_byte, 255) + 1);
    else if (runtime.take_vm_yield_request()) {
      outcome = StepOutcome::Yielded;
    }
  }
  if (last_program) {
    const auto& code = *last_program->instructions;
    const std::size_t count = code.size();
    thread.cthread.current_offset = static_cast<std::uint32_t>(code.offset_at(last_index));
    thread.cthread.next_offset = static_cast<std::uint32_t>(code.offset_at(last_index + 1 < count ? last_index + 1 : last_index));
  }
  if (!thread.halted && !outcome && steps + charged >= budget && thread.current_program < thread.programs.size() &&
      thread.programs[thread.current_program] &&
      thread.instruction_index < thread.programs[thread.current_program]->instructions->size())
    outcome = max_steps >= kPassStepCap ? StepOutcome::QuantumExhausted : StepOutcome::WatchdogExceeded;
  StepOutcome final_outcome = outcome.value_or(StepOutcome::Completed);
  if (final_outcome == StepOutcome::Completed && !pending_host_request_ids(thread).empty())
    final_outcome = StepOutcome::WaitingForHost;
  if (final_outcome == StepOutcome::Yielded) ++thread.yield_count;
  result.outcome = final_outcome;
  result.steps = steps;
  result.instruction_index = thread.instruction_index;
  result.ring_index = thread.ring_position;
  result.cthread = thread.cthread;
  return result;
}

// The first offset where `a` and `b` differ (of the pages either has touched: pages neither has
// touched are zero in both), or nothing.
inline std::optional<std::size_t> first_different_byte(const MemoryBuffer& a, const MemoryBuffer& b) {
  if (a.size() != b.size()) return std::min(a.size(), b.size());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (a.size() + page - 1) / page;
  std::vector<unsigned char> in_a(pages, 1), in_b(pages, 1);
  if (::mincore(const_cast<std::uint8_t*>(a.data()), a.size(), in_a.data()) != 0 ||
      ::mincore(const_cast<std::uint8_t*>(b.data()), b.size(), in_b.data()) != 0)
    std::ranges::fill(in_a, 1);
  for (std::size_t p = 0; p < pages; ++p) {
    if (((in_a[p] | in_b[p]) & 1) == 0) continue;
    const std::size_t start = p * page;
    const std::size_t length = std::min(page, a.size() - start);
    if (std::memcmp(a.data() + start, b.data() + start, length) == 0) continue;
    for (std::size_t i = start;; ++i)
      if (a.data()[i] != b.data()[i]) return i;
  }
  return std::nullopt;
}

// The first difference between the two runs after a pass, or nothing.
inline std::optional<std::string> first_difference(const VmThread& fast, const SchedulerPassResult& fast_result,
                                                   const VmThread& slow, const SchedulerPassResult& slow_result) {
  const auto values = [](const auto& list) {
    std::vector<std::string> out;
    for (const VmValue& v : list) out.push_back(vm_value_display(v));
    return out;
  };
  const auto ring_words = [](const VmThread& t) {
    std::vector<std::pair<VmValueKind, std::uint32_t>> out;
    for (const VmValue& v : t.stack_ring) out.emplace_back(v.kind(), v.int_view());
    return out;
  };
  const auto ring_entries = [](const VmThread& t) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < t.instruction_ring.size(); ++i) {
      const RingEntry e = t.instruction_ring[i];
      out.emplace_back(e.program, e.index, e.offset);
    }
    return out;
  };
  const auto shadows = [&](const VmThread& t) {
    return std::pair(std::vector<std::uint32_t>(t.shadow_values.offsets().begin(), t.shadow_values.offsets().end()),
                     values(t.shadow_values.values()));
  };
  const auto slots = [](const VmThread& t) {
    std::vector<std::string> out;
    for (const ProgramRef& p : t.programs) out.push_back(p && p->script_name ? *p->script_name : std::string("-"));
    return out;
  };
#define QM_SAME(what, expression)                                                                              \
  if (!((expression)(fast) == (expression)(slow))) return std::string(what);
  const auto outcome_of = [](const SchedulerPassResult& r) { return step_outcome_name(r.outcome); };
  if (std::string_view(outcome_of(fast_result)) != outcome_of(slow_result))
    return fmt::format("outcome {} against {}", outcome_of(fast_result), outcome_of(slow_result));
  if (fast_result.steps != slow_result.steps)
    return fmt::format("step count {} against {}", fast_result.steps, slow_result.steps);
  if (fast_result.ring_index != slow_result.ring_index) return std::string("the result's ring position");
  if (!(fast_result.cthread == slow_result.cthread)) return std::string("the result's register block");
  QM_SAME("the value stack", [&](const VmThread& t) { return values(t.value_stack); })
  QM_SAME("the ring mirror", ring_words)
  QM_SAME("the ring position", [](const VmThread& t) { return t.ring_position; })
  QM_SAME("the stack-changed flag", [](const VmThread& t) { return t.stack_changed; })
  QM_SAME("the low-water mark", [](const VmThread& t) { return t.low_water_mark; })
  QM_SAME("the instruction index", [](const VmThread& t) { return t.instruction_index; })
  QM_SAME("the current program", [](const VmThread& t) { return t.current_program; })
  QM_SAME("the program table", slots)
  QM_SAME("the call stack", [](const VmThread& t) { return t.call_stack; })
  QM_SAME("the frame base", [](const VmThread& t) { return t.frame_base; })
  QM_SAME("the register block", [](const VmThread& t) { return t.cthread; })
  QM_SAME("the instruction ring", ring_entries)
  QM_SAME("the halt flag", [](const VmThread& t) { return t.halted; })
  QM_SAME("the request byte", [](const VmThread& t) { return t.request_byte; })
  QM_SAME("the window marks", [](const VmThread& t) { return std::pair(t.window1_mark, t.window2_mark); })
  QM_SAME("the typed values in memory", shadows)
  QM_SAME("the heap", [](const VmThread& t) { return t.heap_allocations; })
  QM_SAME("the recent lines", [](const VmThread& t) { return t.recent_lines; })
  QM_SAME("the yield count", [](const VmThread& t) { return t.yield_count; })
#undef QM_SAME
  if (fast.global_region != slow.global_region) return std::string("the global region");
  if (const auto at = first_different_byte(fast.memory, slow.memory))
    return fmt::format("memory at 0x{:X} (sizes 0x{:X} and 0x{:X})", *at, fast.memory.size(), slow.memory.size());
  return std::nullopt;
}

// Runs the case's passes through both loops; the first difference, with the pass it came after.
inline std::optional<std::string> run_guard_case(const GuardCase& c, SpareMemory& spare) {
  VmThread fast = c.build(spare);
  VmThread slow = c.build(spare);
  // The process-wide construction serial tells threads apart, and a loaded module's record holds it.
  slow.construction_serial = fast.construction_serial;
  const auto give_back = [&] {
    spare.give_back(fast);
    spare.give_back(slow);
  };
  GuardRuntime fast_runtime, slow_runtime;
  fast_runtime.calls_exact = slow_runtime.calls_exact = c.calls_exact;
  for (std::size_t pass = 0; pass < c.budgets.size(); ++pass) {
    PassConfig config;
    config.max_steps = c.budgets[pass];
    const SchedulerPassResult fast_result = run_scheduler_pass(fast, fast_runtime, config);
    const SchedulerPassResult slow_result = reference_pass(slow, slow_runtime, c.budgets[pass]);
    if (fast_runtime.inexact || slow_runtime.inexact) break;  // nothing to compare from here on
    std::optional<std::string> difference = first_difference(fast, fast_result, slow, slow_result);
    if (!difference && (fast_runtime.user_calls != slow_runtime.user_calls ||
                        fast_runtime.runtime_state.random_state != slow_runtime.runtime_state.random_state ||
                        fast_runtime.noted_calls != slow_runtime.noted_calls ||
                        fast_runtime.calls.size() != slow_runtime.calls.size() ||
                        fast_runtime.message_boxes != slow_runtime.message_boxes || fast_runtime.files != slow_runtime.files))
      difference = "the runtime's calls";
    if (difference) {
      give_back();
      return fmt::format("{} after pass {} (budget {})", *difference, pass, c.budgets[pass]);
    }
    if (is_fatal_outcome(fast_result.outcome) || fast_result.outcome == StepOutcome::Completed) break;
  }
  give_back();
  return std::nullopt;
}

}  // namespace quillmere::vm::testing
