// Programs are outside input: whatever bytes a game ships, running them must end in an outcome (an
// error, a fault, a wait), never in a crash or an engine panic. This test runs random programs, most of
// them made of real opcodes with random operands, for a few passes each.

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/opcodes.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/chaotic_runtime.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"

namespace quillmere::vm {
namespace {

std::size_t fuzz_iterations(std::size_t fallback) {
  if (const char* text = std::getenv("QUILLMERE_FUZZ_ITERATIONS"); text && *text) return std::stoul(text);
  return fallback;
}

class ProgramMaker {
public:
  // `native_share`: the percentage of instructions that are native calls (beside the table's own share).
  explicit ProgramMaker(std::uint32_t seed, std::size_t native_share = 0) : rng_(seed), native_share_(native_share) {}

  std::vector<std::uint8_t> make() {
    code_.clear();
    const std::size_t instructions = pick(1, 60);
    for (std::size_t i = 0; i < instructions; ++i) {
      if (pick(0, 9) < 2) {
        code_.push_back(static_cast<std::uint8_t>(pick(0, 255)));  // any byte, operand or not
        continue;
      }
      if (native_share_ > 0 && pick(1, 100) <= native_share_) {
        static constexpr std::uint8_t kNativeOpcodes[] = {0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0};
        code_.push_back(kNativeOpcodes[pick(0, std::size(kNativeOpcodes) - 1)]);
        code_.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        continue;
      }
      const auto table = script::opcode_table();
      const script::OpcodeInfo& op = table[pick(0, table.size() - 1)];
      code_.push_back(op.code);
      for (const script::OperandItem item : op.items()) operand(item);
    }
    code_.push_back(0x17);  // the loader ends the code at the last return
    std::vector<std::uint8_t> file(16 + code_.size(), 0);  // a 16-byte header, then the code
    file[0] = 16;
    const auto size = static_cast<std::uint32_t>(code_.size());
    for (int b = 0; b < 4; ++b) file[4 + b] = static_cast<std::uint8_t>(size >> (8 * b));
    std::copy(code_.begin(), code_.end(), file.begin() + 16);
    return file;
  }

private:
  std::size_t pick(std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(rng_); }
  void bytes(std::uint64_t value, int count) {
    for (int b = 0; b < count; ++b) code_.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
  }
  // Mostly small numbers and addresses inside the first pages of memory, sometimes anything.
  std::uint32_t word() {
    switch (pick(0, 3)) {
      case 0: return static_cast<std::uint32_t>(pick(0, 16));
      case 1: return static_cast<std::uint32_t>(pick(0, 0x20000));
      case 2: return static_cast<std::uint32_t>(pick(0, 0xFFFFFFFFu));
      default: return static_cast<std::uint32_t>(0x08000000 + pick(0, 0x100));  // frame addresses
    }
  }
  void rel16() { bytes(static_cast<std::uint16_t>(static_cast<std::int16_t>(pick(0, 160)) - 80), 2); }
  void varint() {
    std::int64_t value = static_cast<std::int64_t>(word()) - (pick(0, 1) ? 0 : 0x10000);
    for (;;) {
      const auto low = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
      const bool done = (value == 0 && !(low & 0x40)) || (value == -1 && (low & 0x40));
      code_.push_back(done ? low : static_cast<std::uint8_t>(low | 0x80));
      if (done) return;
    }
  }
  void operand(script::OperandItem item) {
    using script::OperandItem;
    switch (item) {
      case OperandItem::U8: case OperandItem::I8: case OperandItem::Id: case OperandItem::Selector:
        code_.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        break;
      case OperandItem::U16: bytes(word(), 2); break;
      case OperandItem::U32: bytes(word(), 4); break;
      case OperandItem::Rel16: case OperandItem::Text: rel16(); break;
      case OperandItem::Varint: case OperandItem::WVarint: varint(); break;
      case OperandItem::U16List: {
        const std::size_t count = pick(0, 3);
        code_.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i <= count; ++i) bytes(pick(0, 0x40) * 4, 2);
        break;
      }
      case OperandItem::InlineBytes: {
        const std::size_t count = pick(0, 8);
        code_.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) code_.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        break;
      }
      case OperandItem::Packed: {
        static constexpr std::uint8_t kForms[] = {0, 1, 2, 3, 0x80, 0x81, 0x82, 0x83, 0x84};
        const std::uint8_t form = kForms[pick(0, std::size(kForms) - 1)];
        code_.push_back(form);
        if (form < 0x80) {
          varint();
          varint();
        } else if (form < 0x84) {
          bytes(word(), form == 0x80 ? 1 : form == 0x81 ? 2 : 4);
          if (form == 0x83) bytes(word(), 4);
        }
        break;
      }
      case OperandItem::Jc: {
        const auto selector = static_cast<std::uint8_t>(pick(0, 255));
        code_.push_back(selector);
        if (selector & 0x08) rel16();
        break;
      }
    }
  }

  std::mt19937 rng_;
  std::size_t native_share_;
  std::vector<std::uint8_t> code_;
};

// Takes every event, formatting included, and keeps none: the failures are expected by the thousand.
struct DropAllEvents : platform::log::Subscriber {
  platform::log::Level min_level() const override { return platform::log::Level::Trace; }
  void on_event(const platform::log::Event&) override {}
};

// Runs `iterations` random programs with a runtime from `make_runtime`; `between_passes` moves the
// world on when a pass ends waiting. Fails at the first engine panic, naming the program. Gives the
// number of instructions run.
template <typename Runtime, typename MakeRuntime, typename BetweenPasses>
std::uint64_t run_random_programs(std::size_t iterations, std::size_t native_share, MakeRuntime make_runtime,
                         BetweenPasses between_passes) {
  const auto previous = platform::log::set_subscriber(std::make_shared<DropAllEvents>());
  PassConfig config;
  config.max_steps = 3000;
  std::size_t ran = 0;
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    ProgramMaker maker(static_cast<std::uint32_t>(i), native_share);
    const std::vector<std::uint8_t> file = maker.make();
    Runtime runtime = make_runtime(static_cast<std::uint32_t>(i));
    VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
    try {
      load_root_program(thread, std::make_shared<const script::TpProgram>(script::load_tp_program("fuzz._tp", file)));
      // Something to work on, so that programs get past their first pop: small numbers, addresses of
      // memory, frame addresses and a text.
      for (std::int32_t k = 0; k < 12; ++k) {
        push_value(thread, VmValue::Int(k % 3 == 0 ? k : 0x1000 + 0x40 * k));
        if (k % 4 == 3) push_value(thread, VmValue::Int(static_cast<std::int32_t>(0x08000000 + 4 * k)));
      }
      push_value(thread, VmValue::Str(VmString("text")));
      for (int pass = 0; pass < 4; ++pass) {
        const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
        steps += result.steps;
        if (is_fatal_outcome(result.outcome) || result.outcome == StepOutcome::Completed) break;
        between_passes(runtime, thread);
      }
      ++ran;
    } catch (const VmPanic& panic) {
      ADD_FAILURE() << "program " << i << " made the engine panic: " << panic.what()
                    << "\nbytes: " << fmt::format("{:02X}", fmt::join(file, " "));
      break;
    }
  }
  platform::log::set_subscriber(previous);
  EXPECT_EQ(ran, iterations);
  std::printf("%zu programs ran %llu instructions\n", ran, static_cast<unsigned long long>(steps));
  return steps;
}

TEST(InterpreterFuzz, RandomProgramsNeverPanicOrCrash) {
  const std::size_t iterations = fuzz_iterations(800);
  const std::uint64_t steps = run_random_programs<testing::FakeRuntime>(
      iterations, 0, [](std::uint32_t) { return testing::FakeRuntime(); },
      [](testing::FakeRuntime& runtime, VmThread& thread) {
        // Keep waiting threads moving: time passes and every wait is released.
        runtime.clock_ms += 1000;
        thread.procedure_callbacks.push_back({VmValue::Int(0), VmValue::Int(0), VmValue::Int(0)});
      });
  // The programs must get somewhere for this to test anything: on average well past their first steps.
  EXPECT_GT(steps, 5 * iterations);
}

TEST(InterpreterFuzz, RandomRuntimeAnswersNeverPanicOrCrash) {
  const std::size_t iterations = fuzz_iterations(800);
  std::size_t suspended = 0;  // passes that ended with the thread waiting on a procedure
  (void)run_random_programs<testing::ChaoticRuntime>(
      iterations, 20, [](std::uint32_t seed) { return testing::ChaoticRuntime(seed); },
      [&](testing::ChaoticRuntime& runtime, VmThread& thread) {
        suspended += thread.procedure.present();
        runtime.shuffle(thread);
      });
  // Many calls fail on purpose, so programs end early; what counts is that the procedures get polled.
  EXPECT_GT(suspended, iterations / 20);
  std::printf("%zu passes ended on a procedure\n", suspended);
}

// Programs of 0xD0 instructions over random VM memory: each pushes its operation's arguments (grid,
// unit, space, object and strategy ids that exist, sizes, small numbers, 16.16 coordinates, addresses of
// the random memory and of unit records, anything) and runs it, so that grids get cells, units, layers,
// floods and lines of fire, spaces get objects, links and path searches, strategy states get units with
// strike maps, and every operation meets odd input.
class LogicProgramMaker {
public:
  explicit LogicProgramMaker(std::uint32_t seed) : rng_(seed) {}

  // The program file and, for each 0xD0 instruction, the number of instructions up to and including it.
  std::vector<std::uint8_t> make(std::size_t operations, std::vector<std::uint64_t>& ends) {
    std::vector<std::uint8_t> code;
    std::uint64_t instructions = 0;
    for (std::size_t i = 0; i < operations; ++i) {
      std::uint16_t id = static_cast<std::uint16_t>(pick(0, 255));
      if (pick(0, 19) != 0) {
        static constexpr std::uint8_t kUsedIds[] = {0,   1,   4,   5,   16,  17,  18,  20,  21,  22,  23,  24,  32,
                                                    33,  34,  35,  40,  44,  45,  0,   4,   16,  20,  32,  32,  33,
                                                    35,  40,  128, 128, 129, 132, 135, 136, 136, 138, 140, 141, 141, 142};
        static constexpr std::uint8_t kSpaceIds[] = {64,  64,  65,  96,  96,  96,  96,  97,  100, 101, 102, 103,
                                                     104, 104, 105, 106, 112, 114, 114, 116, 117, 120, 121, 122};
        id = pick(0, 2) != 0 ? kUsedIds[pick(0, std::size(kUsedIds) - 1)] : kSpaceIds[pick(0, std::size(kSpaceIds) - 1)];
      }
      const LogicOperation* operation = logic_operation(id);
      for (std::size_t a = 0; operation != nullptr && a < operation->arg_count; ++a) {
        const std::uint32_t v = argument(id, a);
        code.push_back(0x02);  // push_dword
        for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        ++instructions;
      }
      code.push_back(0xD0);
      code.push_back(static_cast<std::uint8_t>(id));
      ends.push_back(++instructions);
    }
    code.push_back(0x17);
    std::vector<std::uint8_t> file(16 + code.size(), 0);
    file[0] = 16;
    const auto size = static_cast<std::uint32_t>(code.size());
    for (int b = 0; b < 4; ++b) file[4 + b] = static_cast<std::uint8_t>(size >> (8 * b));
    std::copy(code.begin(), code.end(), file.begin() + 16);
    return file;
  }

  // Memory at kBase..kBase + kSpan: runs of zeros, of small numbers (heights, costs, flags) and of
  // anything.
  void fill_memory(VmThread& thread) {
    std::vector<std::uint8_t> bytes(kSpan);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t run = std::min<std::size_t>(pick(16, 4096) & ~std::size_t{3}, bytes.size() - at);
      const std::size_t kind = pick(0, 2);
      for (std::size_t i = 0; i < run; i += 4) {
        const std::uint32_t word = kind == 0 ? 0 : kind == 1 ? static_cast<std::uint32_t>(pick(0, 6)) - 1
                                                              : static_cast<std::uint32_t>(pick(0, 0xFFFFFFFFu));
        for (int b = 0; b < 4; ++b) bytes[at + i + b] = static_cast<std::uint8_t>(word >> (8 * b));
      }
      at += run;
    }
    // Strategy unit records that name the grid units and give small ranges, budgets and skills, the
    // rest of each record random.
    for (std::size_t r = 0; r < kRecordCount; ++r) {
      std::vector<std::uint32_t> words(kRecordWords);
      for (std::uint32_t& w : words)
        w = pick(0, 3) == 0 ? static_cast<std::uint32_t>(pick(0, 0xFFFFFFFFu)) : static_cast<std::uint32_t>(pick(0, 8)) - 1;
      words[0] = pick(0, 4) == 0 ? 0 : static_cast<std::uint32_t>(kFirstUnitId + static_cast<std::int32_t>(pick(0, 3)));
      words[141] = static_cast<std::uint32_t>(pick(0, 4));
      words[142] = static_cast<std::uint32_t>(pick(0, 3));
      words[149] = static_cast<std::uint32_t>(pick(0, 6));
      words[150] = static_cast<std::uint32_t>(pick(0, 64));
      words[151] = static_cast<std::uint32_t>(pick(0, 128));
      for (std::size_t slot = 173; slot + 22 <= kRecordWords; slot += 22) {
        words[slot] = pick(0, 3) == 0 ? 1 : 0;
        words[slot + 1] = static_cast<std::uint32_t>(pick(0, 4));
        words[slot + 10] = static_cast<std::uint32_t>(pick(0, 5));
        words[slot + 13] = static_cast<std::uint32_t>(pick(0, 3)) - 1;
      }
      for (std::size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b)
          bytes[kRecordOffset + 4 * (r * kRecordWords + i) + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    ASSERT_TRUE(write_vm_bytes(thread, kBase, bytes).has_value());
  }

  static constexpr std::uint32_t kBase = 0x10000;
  static constexpr std::size_t kSpan = 0x20000;
  static constexpr std::size_t kRecordWords = 525;
  static constexpr std::size_t kRecordCount = 8;
  static constexpr std::size_t kRecordOffset = 0x18000;  // in the span

private:
  std::size_t pick(std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(rng_); }

  std::uint32_t argument(std::uint16_t id, std::size_t index) {
    // Which argument names a grid and which a unit, by operation; the others are sizes, coordinates,
    // limits or addresses.
    const bool grid = (index == 0 && id >= 1 && id <= 32 && id != 5 && id != 16) ||
                      (index == 1 && (id == 5 || id == 16 || id == 45)) || (index == 2 && (id == 33 || id == 35)) ||
                      (index == 1 && id == 34) || (index == 3 && id == 44);
    const bool unit = (index == 1 && id >= 17 && id <= 32) || (index == 3 && (id == 33 || id == 35)) ||
                      (index == 2 && id == 34) || (index == 4 && id == 44);
    // In the object space: which argument names the space and which an object; the others are 16.16
    // coordinates, lengths and radii, masks, flags or addresses.
    const bool space = id >= 64 && id <= 122 &&
                       (index == (id == 65 || id == 96 || id == 97 || id == 100 || id == 102 || id == 104 || id == 112
                                      ? 0u
                                      : id == 101 || id == 103 || id == 105 || id == 121 || id == 122 ? 1u : 2u));
    const bool object = (index == 1 && (id == 96 || id == 97 || id == 100 || id == 102 || id == 104 || id == 112)) ||
                        (index == 3 && id == 104) || (index == 2 && (id == 101 || id == 103 || id == 105 || id >= 121)) ||
                        (index == 3 && (id == 106 || id == 114 || id == 116 || id == 120 || id == 121)) ||
                        (index == 4 && id == 114);
    // The strategy operations: states, unit counts and indices, unit records.
    const bool fire_grid = (index == 3 && id == 40) || (index == 1 && (id == 136 || id == 140));
    const bool state = (index == 0 && (id == 129 || id == 132 || id == 136 || id == 140 || id == 141)) ||
                       (index == 1 && (id == 135 || id == 142)) || (index == 2 && id == 138);
    const bool unit_index = (index == 1 && id == 141) || (index == 2 && id == 142) || (index == 3 && id == 138);
    const bool records = (index == 3 && id == 136) || (index == 2 && id == 141);
    switch (pick(0, 9)) {
      case 0: return static_cast<std::uint32_t>(pick(0, 0xFFFFFFFFu));
      case 1: return static_cast<std::uint32_t>(pick(0, 3)) - 1;
      default: break;
    }
    if (index == 1 && id == 0) return 0;  // grid_create's mode: other modes create nothing
    if (space) return static_cast<std::uint32_t>(pick(1, 3));
    if (object) return static_cast<std::uint32_t>(pick(0, 140));
    if (id >= 96 && id <= 122 && pick(0, 1) == 0)  // a 16.16 value of -32 to 32 in halves
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(pick(0, 128)) - 64) * 0x8000u;
    if (grid || fire_grid) return static_cast<std::uint32_t>(pick(1, 4));
    if (state) return static_cast<std::uint32_t>(pick(1, 4));
    if (unit_index) return static_cast<std::uint32_t>(pick(0, 5));
    if (index == 2 && id == 136) return static_cast<std::uint32_t>(pick(0, 9) == 0 ? pick(0, 70) : pick(1, 4));
    if (records) return kBase + static_cast<std::uint32_t>(kRecordOffset + 4 * kRecordWords * pick(0, kRecordCount - 1));
    if (unit) return static_cast<std::uint32_t>(kFirstUnitId + static_cast<std::int32_t>(pick(0, 3)));
    switch (pick(0, 3)) {
      case 0: return static_cast<std::uint32_t>(pick(0, 40));                              // sizes, coordinates
      case 1: return kBase + 4 * static_cast<std::uint32_t>(pick(0, kSpan / 4 - 1));      // memory
      case 2: return static_cast<std::uint32_t>(pick(0, 1)) * 0x1000;                    // 0 or a scratch page
      default: return static_cast<std::uint32_t>(pick(0, 0x4000));
    }
  }

  std::mt19937 rng_;
};

TEST(InterpreterFuzz, RandomLogicInstructionsNeverPanicOrCrash) {
  const std::size_t programs = fuzz_iterations(420);
  const auto previous = platform::log::set_subscriber(std::make_shared<DropAllEvents>());
  std::uint64_t executed = 0;
  std::size_t mapped_units = 0;
  for (std::size_t i = 0; i < programs; ++i) {
    LogicProgramMaker maker(static_cast<std::uint32_t>(i));
    std::vector<std::uint64_t> ends;
    const std::vector<std::uint8_t> file = maker.make(24, ends);
    testing::FakeRuntime runtime;
    VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
    // Large random grids would take the maps to the full 512 MiB; a smaller cap keeps the run's memory
    // small and meets the refusal more often.
    thread.logic.map_byte_cap = std::size_t{64} << 20;
    maker.fill_memory(thread);
    try {
      load_root_program(thread, std::make_shared<const script::TpProgram>(script::load_tp_program("logic._tp", file)));
      PassConfig config;
      config.max_steps = 100000;
      // An instruction that fails halts the thread at it; the run goes on with the next operation, so
      // that the grids made so far meet every later one.
      for (std::size_t pass = 0; pass <= ends.size(); ++pass) {
        const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
        if (result.outcome == StepOutcome::Completed) {
          executed += ends.size();
          break;
        }
        if (thread.halted == 0) break;
        const auto next = std::ranges::upper_bound(ends, thread.instruction_index);
        if (next == ends.end()) {  // the last one failed
          executed += ends.size();
          break;
        }
        thread.halted = 0;
        thread.instruction_index = *next;
      }
    } catch (const VmPanic& panic) {
      ADD_FAILURE() << "logic program " << i << " made the engine panic: " << panic.what();
      break;
    }
    // Nothing the library holds grew past its caps: spaces, the unit count, the cap on maps.
    for (const ObjectSpace& space : thread.logic.spaces) ASSERT_LE(space.objects.size(), kSpaceMaxIndex + 1);
    ASSERT_LE(logic_map_bytes(thread.logic), thread.logic.map_byte_cap);
    for (const StrategyState& state : thread.logic.strategies) {
      ASSERT_LE(state.units.size(), kMaxStrategyUnits);
      for (const StrategyUnit& unit : state.units) mapped_units += unit.maps[0] != nullptr ? 1 : 0;
    }
    for (const GridSlot& slot : thread.logic.grids) {
      ASSERT_LE(slot.grid.cells.size(), static_cast<std::size_t>(kGridCellCap));
      for (const GridUnit& unit : slot.grid.units) {
        if (unit.reach) {
          ASSERT_LE(unit.reach->records.size(), static_cast<std::size_t>(kGridCellCap));
        }
      }
    }
  }
  platform::log::set_subscriber(previous);
  std::printf("%llu 0xD0 instructions ran, %zu strategy units held strike maps\n",
              static_cast<unsigned long long>(executed), mapped_units);
  EXPECT_GE(executed, programs * 24);  // 10,080 at the default count
}

}  // namespace
}  // namespace quillmere::vm
