#pragma once
// The scenario VM: plays a decoded compiled scenario script symbolically, beside the main VM. It does not
// reproduce the engine family's machine. Values are expression trees (`ScenarioValue`); arithmetic,
// comparisons and jumps use what they fold to; every instruction it does not model goes with its
// arguments to the call planner, which turns the calls it knows into playback actions. The frame tick
// runs it once a frame: a run executes until one action is ready, the program waits, or 2048 steps are
// used up, and hands that action to the executors.
//
// Nothing here fails: an empty stack gives 0, a value that does not fold gives 0, a missing jump target
// halts the program with a warning. Warnings go to target quillmere_app::scenario; the per-instruction
// event "TCS VM execute" (INFO, target tcs_vm) is formatted only when INFO is on.
// Engine thread only; the runtime owns the one program.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quillmere-app/scenario/src/scenario_planner.hpp"
#include "quillmere-app/scenario/src/scenario_value.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-script/src/compiled_script.hpp"

namespace quillmere::app {

// Runs stop after this many steps (instructions and dequeued actions); the next run resumes.
inline constexpr std::uint32_t kScenarioStepBudget = 2048;

// What a script may hold at once. Real scenarios stay far below; a script that grows one of them past its
// limit (a push or write loop that never ends) is halted with a warning rather than left to exhaust memory.
inline constexpr std::size_t kMaxScenarioStack = 65536;         // values, and return points
inline constexpr std::size_t kMaxScenarioCells = 1u << 20;      // memory cells and globals together
inline constexpr std::size_t kMaxScenarioPrepared = 4096;       // prepared actions waiting for a commit
// The bytes the values may hold together (the stacks, cells and globals of the script and of its saved
// callers, and the planned actions): texts are copied whole by every push and store, so counts alone do
// not bound them. Checked against an exact count whenever the bytes made since the last count could
// pass it, so the script may outgrow it by a quarter before it is stopped.
inline constexpr std::size_t kMaxScenarioValueBytes = 16u << 20;

// What the VM does with an instruction, chosen once from its mnemonic (its opcode for the instructions
// whose mnemonic the VM does not model).
enum class ScenarioOp : std::uint8_t {
  Push, PushOffset, PushBaseOffset, LoadBase, StoreBase, Load, Move, MoveArg, GlobalGet, GlobalSet,
  Add, Sub, Mul, Div, Mod, And, Or, Xor, Shl, Shr, Sar,
  Eq, Neq, Lt, Leq, Gt, Geq, BoolAnd, BoolOr, BoolZero, Not, Sin, Cos, Ternary,
  Jmp, Jc, Call, Ret, Nargs, ResolveSymbol, CheckTranslatorNote, DropArgs, RegExceptionHandler, Nothing,
  // The default rules, by opcode.
  InputAnswered,  // 0xE5
  Transfer,       // 0xF0, 0xF3
  ScriptCall,     // 0x1C
  PlannerCall,    // every other: the call arguments go to the planner
};

// One instruction as the VM runs it: its operation, what the planner makes of it, and its operands
// converted once.
struct ScenarioStep {
  ScenarioOp op = ScenarioOp::PlannerCall;
  ScenarioCallKind call = ScenarioCallKind::Ignored;
  std::vector<ScenarioValue> operands;
  std::size_t operand_bytes = 0;  // what pushing every operand copies (`scenario_value_bytes`)
};

// The result of the last `resolve_symbol`: nothing, an address of this script's resolver table, or
// another script (its name and entry symbol).
struct PendingSymbol {
  struct None {};
  struct Local {
    std::int32_t address = 0;
  };
  struct Transfer {
    std::string name;
    std::optional<std::string> symbol;
  };
  std::variant<None, Local, Transfer> v;
};

// A script transfer waiting to be entered, with its entry symbol (read and cleared by the playback).
struct PendingTransfer {
  bool pending = false;
  std::optional<std::string> symbol;
};

using ScenarioLabels = std::unordered_map<std::uint32_t, std::size_t>;  // address -> instruction index
using ScenarioCells = std::map<std::int32_t, ScenarioValue>;           // by signed address

// One parsed script as the VM runs it, never changed once built: the script, its instructions in the
// VM's form and its labels. The playing script and its saved callers share it, so a script that calls
// into itself holds one parse however deep it goes.
struct ScenarioScript {
  std::string file;     // the name it was started or transferred under
  std::string archive;  // where its bytes came from
  std::uint64_t file_bytes = 0;
  script::CompiledScript script;
  std::vector<ScenarioStep> code;  // one per instruction of `script`
  ScenarioLabels labels;
};
using SharedScenarioScript = std::shared_ptr<const ScenarioScript>;

// The VM's form of a parsed script.
[[nodiscard]] SharedScenarioScript make_scenario_script(script::CompiledScript script, std::string file = {},
                                                        std::string archive = {}, std::uint64_t file_bytes = 0);

// A caller saved while a called script runs; `ret` with no return point left restores it. The queue,
// the prepared list, the looks, the globals, the waits and the flags are shared with the called script.
struct ScenarioFrame {
  SharedScenarioScript source;
  std::size_t pc = 0;  // the return point
  std::vector<ScenarioValue> stack;
  ScenarioCells memory;
  std::int32_t frame_base = 0;
  std::vector<std::size_t> return_stack;
  PendingSymbol pending_symbol;
  std::optional<std::uint64_t> pending_nargs;
};

// The whole state of one playing script.
struct ScenarioProgram {
  SharedScenarioScript source;                 // the playing script
  std::optional<std::uint64_t> pending_nargs;  // announced by `nargs`, taken by the next call
  std::vector<ScenarioValue> stack;            // top at the end
  std::vector<std::size_t> return_stack;       // return points of `call`
  ScenarioQueue queue;                         // actions to hand out, first in first out
  std::vector<ScenarioAction> prepared;        // actions waiting for a commit
  ScenarioLooks looks;
  std::vector<ScenarioFrame> frames;
  PendingSymbol pending_symbol;
  PendingTransfer transfer_symbol;
  std::size_t pc = 0;  // the next instruction
  ScenarioCells memory;
  std::int32_t frame_base = 0;
  ScenarioCells globals;
  std::uint32_t frame_wait = 0;  // runs still to skip
  bool waiting_input = false;
  bool halted = false;
  bool input_answered = false;  // an input wait was passed by latched input since 0xE5 last asked
  ScenarioBustTable busts;
  // The bytes of values made since the last exact count, on top of that count (see
  // kMaxScenarioValueBytes); moving a value adds nothing, so it is an upper bound.
  std::size_t value_bytes = 0;
};

// The program for a script, or nothing when it has no instructions.
[[nodiscard]] std::optional<ScenarioProgram> build_scenario_program(script::CompiledScript script,
                                                                    const ScenarioBustTable& busts);
[[nodiscard]] std::optional<ScenarioProgram> build_scenario_program(SharedScenarioScript source,
                                                                    const ScenarioBustTable& busts);

// The bytes a value holds: itself, its texts and its sub-values.
[[nodiscard]] std::size_t scenario_value_bytes(const ScenarioValue& value);
// The bytes every value of the program holds now, counted exactly (what kMaxScenarioValueBytes bounds).
[[nodiscard]] std::size_t count_scenario_value_bytes(const ScenarioProgram& program);

// The VM's form of a script's instructions, and its label map (the later of two instructions at one
// address wins), as a program or an entered script holds them.
[[nodiscard]] std::vector<ScenarioStep> build_scenario_code(const script::CompiledScript& script);
[[nodiscard]] ScenarioLabels build_scenario_labels(const script::CompiledScript& script);

// One frame: runs until an action is ready, a wait stops the run, or the step budget is used.
// `input_latched`: the player holds a click; the result says whether the run consumed it.
[[nodiscard]] ScenarioRun run_scenario_vm(ScenarioProgram& program, bool input_latched);

// The steps a run is made of, public for the playback and the tests.
// `resolve_symbol`: the top value (and a script name below it) becomes the pending symbol.
void resolve_scenario_symbol(ScenarioProgram& program);
// The values `nargs` announced, moved off the stack bottom first; none without an announcement.
[[nodiscard]] std::vector<ScenarioValue> take_scenario_call_args(ScenarioProgram& program);
// Jumps to the instruction at `address`; a missing one warns and halts.
void jump_scenario_label(ScenarioProgram& program, std::uint32_t address);

}  // namespace quillmere::app
