/*
 * Runs a compiled script frame by frame. A run first settles the program's waits, then hands out
 * the oldest queued action, and executes instructions only while the queue is empty, until one
 * queues something. Scripts are prepared beforehand into steps that carry their operation and
 * converted operands, with a map from addresses to step indexes. Instructions work on the
 * program's stack and cells, and some leave a symbol or an argument count pending for a later one
 * to use up. Bytes copied into the program are charged to a running figure, which is checked with
 * the other limits after each instruction.
 */
#include "quillmere-app/scenario/src/scenario_vm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillmere::app {
namespace {

using Level = platform::log::Level;

constexpr const char* kTarget = "quillmere_app::scenario";
constexpr const char* kTraceTarget = "tcs_vm";

// These opcodes count only when the mnemonic is absent or not in the table below; a listed
// mnemonic decides first.
constexpr std::uint32_t kInputAnsweredOpcode = 0xE5;
constexpr std::uint32_t kExecScriptOpcode = 0xF0;
constexpr std::uint32_t kExecScriptLegacyOpcode = 0xF3;

// What a memory cell holds beside its value: a tree node's links, colour and key.
constexpr std::size_t kScenarioCellBytes = 48;

// The bytes of an action: itself and its texts.
std::size_t scenario_action_bytes(const ScenarioAction& action);

// A transfer takes its name from at most this many values at the top of the stack.
constexpr std::size_t kTransferNameDepth = 4;
// A system-function call without a script file name below its name takes at most this many values
// beneath the name.
constexpr std::size_t kScriptCallArgsBelowName = 40;

// Pairs a mnemonic with its operation; several mnemonics may share one, as "load" and "read_mem"
// do.
struct NamedOp {
  std::string_view mnemonic;
  ScenarioOp op;
};

// Searched from the start for each instruction while a script's code is built, not while it runs,
// so the linear search costs nothing per frame.
constexpr NamedOp kNamedOps[] = {
    {"push_dword", ScenarioOp::Push}, {"push_string", ScenarioOp::Push},
    {"push_offset", ScenarioOp::PushOffset}, {"push_base_offset", ScenarioOp::PushBaseOffset},
    {"load_base", ScenarioOp::LoadBase}, {"get_stack_pointer", ScenarioOp::LoadBase},
    {"store_base", ScenarioOp::StoreBase}, {"set_stack_pointer", ScenarioOp::StoreBase},
    {"load", ScenarioOp::Load}, {"read_mem", ScenarioOp::Load},
    {"move", ScenarioOp::Move}, {"write_mem_copy", ScenarioOp::Move},
    {"move_arg", ScenarioOp::MoveArg}, {"write_mem", ScenarioOp::MoveArg},
    {"global_get", ScenarioOp::GlobalGet}, {"global_set", ScenarioOp::GlobalSet},
    {"add", ScenarioOp::Add}, {"sub", ScenarioOp::Sub}, {"mul", ScenarioOp::Mul}, {"div", ScenarioOp::Div},
    {"mod", ScenarioOp::Mod}, {"and", ScenarioOp::And}, {"or", ScenarioOp::Or}, {"xor", ScenarioOp::Xor},
    {"shl", ScenarioOp::Shl}, {"shr", ScenarioOp::Shr}, {"sar", ScenarioOp::Sar},
    {"eq", ScenarioOp::Eq}, {"neq", ScenarioOp::Neq}, {"lt", ScenarioOp::Lt}, {"leq", ScenarioOp::Leq},
    {"gt", ScenarioOp::Gt}, {"geq", ScenarioOp::Geq},
    {"bool_and", ScenarioOp::BoolAnd}, {"bool_or", ScenarioOp::BoolOr}, {"bool_zero", ScenarioOp::BoolZero},
    {"not", ScenarioOp::Not}, {"sin", ScenarioOp::Sin}, {"cos", ScenarioOp::Cos}, {"ternary", ScenarioOp::Ternary},
    {"jmp", ScenarioOp::Jmp}, {"jc", ScenarioOp::Jc}, {"call", ScenarioOp::Call}, {"ret", ScenarioOp::Ret},
    {"nargs", ScenarioOp::Nargs}, {"resolve_symbol", ScenarioOp::ResolveSymbol},
    {"check_translator_note", ScenarioOp::CheckTranslatorNote},
    {"source_line", ScenarioOp::DropArgs}, {"end_if", ScenarioOp::DropArgs}, {"cmd0xe2", ScenarioOp::DropArgs},
    {"cmd0xe3", ScenarioOp::DropArgs},
    {"reg_exception_handler", ScenarioOp::RegExceptionHandler}, {"unreg_exception_handler", ScenarioOp::Nothing},
};

// There is no failure result: an instruction that neither the table nor the opcodes settle becomes
// a PlannerCall, which still takes its arguments off the stack and leaves the rest to its call
// kind.
ScenarioOp op_for(const script::ScenarioInstruction& instruction) {
  if (instruction.mnemonic) {
    for (const NamedOp& named : kNamedOps)
      if (named.mnemonic == *instruction.mnemonic) return named.op;
  }
  switch (instruction.opcode) {
    case kInputAnsweredOpcode: return ScenarioOp::InputAnswered;
    case kExecScriptOpcode:
    case kExecScriptLegacyOpcode: return ScenarioOp::Transfer;
    case kScenarioScriptCallOpcode: return ScenarioOp::ScriptCall;
    default: return ScenarioOp::PlannerCall;
  }
}

// Computed unsigned, where overflow wraps, because signed overflow is undefined: 2147483647 plus 1
// gives -2147483648.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Total over all inputs: every case that C++ leaves undefined is given a result first. Comparisons
// and the two boolean operations give 1 or 0.
std::int32_t arithmetic(ScenarioOp op, std::int32_t a, std::int32_t b) {
  const auto ua = static_cast<std::uint32_t>(a);
  // Only the low five bits count, since shifting by 32 or more is undefined; a shift by 33 moves
  // by 1.
  const unsigned shift = static_cast<std::uint32_t>(b) & 31u;
  switch (op) {
    case ScenarioOp::Add: return wrap_add(a, b);
    case ScenarioOp::Sub: return wrap_sub(a, b);
    case ScenarioOp::Mul: return wrap_mul(a, b);
    case ScenarioOp::Div:
      if (b == 0) return 0;
      // The quotient 2147483648 does not fit in 32 bits, so the dividend is returned as wrapping
      // would leave it.
      if (a == std::numeric_limits<std::int32_t>::min() && b == -1) return a;
      return a / b;
    case ScenarioOp::Mod:
      // The remainder by -1 is 0 for any number, and asking the processor for it with the lowest
      // number would overflow.
      if (b == 0 || b == -1) return 0;
      return a % b;
    case ScenarioOp::And: return a & b;
    case ScenarioOp::Or: return a | b;
    case ScenarioOp::Xor: return a ^ b;
    case ScenarioOp::Shl: return static_cast<std::int32_t>(ua << shift);
    // Shifts in zeros, where Sar below keeps the sign: -8 shifted by 1 gives 2147483644 here and
    // -4 there.
    case ScenarioOp::Shr: return static_cast<std::int32_t>(ua >> shift);
    case ScenarioOp::Sar: return a >> shift;
    case ScenarioOp::Eq: return a == b;
    case ScenarioOp::Neq: return a != b;
    case ScenarioOp::Lt: return a < b;
    case ScenarioOp::Leq: return a <= b;
    case ScenarioOp::Gt: return a > b;
    case ScenarioOp::Geq: return a >= b;
    case ScenarioOp::BoolAnd: return a != 0 && b != 0;
    case ScenarioOp::BoolOr: return (a | b) != 0;
    default: return 0;
  }
}

// trunc(f(a / 65536) * 65536), saturated to the i32 range, NaN as 0.
std::int32_t trig(bool sine, std::int32_t a) {
  // The operand is an angle in radians with 16 fraction bits, and so is the result's scale: 65536
  // stands for 1.0, whose sine comes out as 55146, and the cosine of 0 is 65536.
  const double angle = static_cast<double>(a) / 65536.0;
  const double scaled = std::trunc((sine ? std::sin(angle) : std::cos(angle)) * 65536.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

std::string hex3(std::uint32_t value) { return fmt::format("0x{:03x}", value); }
std::string hex8(std::uint32_t value) { return fmt::format("0x{:08x}", value); }

// Executes single instructions on a program it refers to but does not own. run_scenario_vm makes a
// new one for each run, so whatever must last between frames belongs in the program, not here.
class Machine {
public:
  Machine(ScenarioProgram& p) : p_(p) {}

  // An empty stack reads as Int 0, so popping too much is no error and changes nothing.
  ScenarioValue pop_value() {
    if (p_.stack.empty()) return ScenarioValue::integer(0);
    ScenarioValue v = std::move(p_.stack.back());
    p_.stack.pop_back();
    return v;
  }

  // The top is removed whatever its kind; one that does not fold, such as a text, counts as 0.
  std::int32_t pop_int() {
    if (p_.stack.empty()) return 0;
    const ScenarioValue& top = p_.stack.back();
    std::int32_t c = 0;
    if (const auto* i = std::get_if<ScenarioValue::Int>(&top.v))
      c = i->value;
    else
      c = expr_is_constant(top).value_or(0);
    // Popped only after folding, because top refers to the element on the stack.
    p_.stack.pop_back();
    return c;
  }

  // The memory key an address value names; an empty stack gives 0.
  std::int32_t pop_key() {
    if (p_.stack.empty()) return 0;
    const std::int32_t key = key_of(p_.stack.back());
    p_.stack.pop_back();
    return key;
  }

  // Differs from plain folding for a FrameDisplacement, which is measured down from the current
  // frame base: with a base of 1000, a displacement of 8 names cell 992, while expr_is_constant
  // would give 8. A BaseAddress is already such a result and is used as it is. A text names cell
  // 0.
  std::int32_t key_of(const ScenarioValue& value) const {
    if (const auto* i = std::get_if<ScenarioValue::Int>(&value.v)) return i->value;
    if (const auto* d = std::get_if<ScenarioValue::FrameDisplacement>(&value.v)) return wrap_sub(p_.frame_base, d->value);
    if (const auto* a = std::get_if<ScenarioValue::BaseAddress>(&value.v)) return a->value;
    return expr_is_constant(value).value_or(0);
  }

  // The pushes leave value_bytes alone; operands and cells copied onto the stack are charged by
  // the code that copies them.
  void push(ScenarioValue v) { p_.stack.push_back(std::move(v)); }
  // Built in place with its kind known, so no copy visits the variant.
  void push_int(std::int32_t v) { p_.stack.emplace_back(ScenarioValue::Int{v}); }
  void push_copy(const ScenarioValue& v) {
    if (const auto* i = std::get_if<ScenarioValue::Int>(&v.v))
      p_.stack.emplace_back(ScenarioValue::Int{i->value});
    else
      p_.stack.push_back(v);
  }

  // A copy of a cell's value (Int 0 for a cell never written), charged as made.
  ScenarioValue copy_cell(const ScenarioCells& cells, std::int32_t key) {
    // Looked up with find so that reading an unwritten cell does not create it and count towards
    // the cell limit.
    const auto it = cells.find(key);
    if (it == cells.end()) return ScenarioValue::integer(0);
    charge(scenario_value_bytes(it->second));
    return it->second;
  }

  // Nothing is subtracted when values are popped, so the figure can stand above what is held until
  // outgrew_value_bytes counts again.
  void charge(std::size_t bytes) { p_.value_bytes += bytes; }

  // The target an instruction's operands name: the last that folds; otherwise one popped.
  std::int32_t operand_target(const std::vector<ScenarioValue>& operands) {
    // The stack is left alone when an operand folds, so the caller finds on top whatever lay
    // beneath a pushed target otherwise.
    for (auto it = operands.rbegin(); it != operands.rend(); ++it)
      if (const auto c = expr_is_constant(*it)) return *c;
    return pop_int();
  }

  void execute(std::size_t index);

private:
  void plan(std::size_t index, std::span<const ScenarioValue> args) {
    // The sizes before the call mark where the new actions begin, so that those already waiting
    // are not charged twice. This holds as long as the planner only appends to both lists.
    const std::size_t queued = p_.queue.size();
    const std::size_t prepared = p_.prepared.size();
    plan_scenario_call(p_.queue, p_.prepared, p_.looks, p_.source->code[index].call, args, p_.busts);
    // The actions copy texts out of the arguments.
    for (std::size_t i = queued; i < p_.queue.size(); ++i) charge(scenario_action_bytes(p_.queue[i]));
    for (std::size_t i = prepared; i < p_.prepared.size(); ++i) charge(scenario_action_bytes(p_.prepared[i]));
  }
  void script_call(std::size_t index);
  void script_transfer(std::size_t index);
  void ret();

  ScenarioProgram& p_;
};

// The pc already points past this instruction, so a jump simply overwrites it and a case that
// leaves it alone falls through to the next step.
void Machine::execute(std::size_t index) {
  const ScenarioStep& step = p_.source->code[index];
  switch (step.op) {
    case ScenarioOp::Push:
      // The sum was made when the code was built, which spares walking the operands at each push.
      charge(step.operand_bytes);
      for (const ScenarioValue& v : step.operands) push_copy(v);
      break;
    case ScenarioOp::PushOffset: {
      std::optional<PendingSymbol::Local> local_symbol;
      // Any pending symbol is used up here, even if no operand is a code offset. Only a Local one
      // has an effect; a Transfer is dropped.
      if (!std::holds_alternative<PendingSymbol::None>(p_.pending_symbol.v)) {
        if (const auto* l = std::get_if<PendingSymbol::Local>(&p_.pending_symbol.v)) local_symbol = *l;
        p_.pending_symbol = {};
      }
      const PendingSymbol::Local* local = local_symbol ? &*local_symbol : nullptr;
      charge(step.operand_bytes);
      for (const ScenarioValue& v : step.operands) {
        const auto* offset = std::get_if<ScenarioValue::CodeOffset>(&v.v);
        // Moves the offset by the address the symbol resolved to: offset 0 with a symbol at 512
        // pushes 512, ready for a call or jump.
        if (local && offset)
          p_.stack.emplace_back(ScenarioValue::CodeOffset{wrap_add(offset->value, local->address)});
        else
          push_copy(v);
      }
      break;
    }
    case ScenarioOp::PushBaseOffset:
      charge(step.operand_bytes);
      for (const ScenarioValue& v : step.operands) {
        // Resolved against the base of this moment, so the address keeps naming the same cell
        // after StoreBase moves the base.
        if (const auto* d = std::get_if<ScenarioValue::FrameDisplacement>(&v.v))
          push({ScenarioValue::BaseAddress{wrap_sub(p_.frame_base, d->value)}});
        else
          push(v);
      }
      break;
    case ScenarioOp::LoadBase:
      push({ScenarioValue::BaseAddress{p_.frame_base}});
      break;
    case ScenarioOp::StoreBase:
      // A BaseAddress folds to its number, so what LoadBase pushed restores the same base here.
      p_.frame_base = pop_int();
      break;
    case ScenarioOp::Load: {
      const std::int32_t key = pop_key();
      push(copy_cell(p_.memory, key));
      break;
    }
    case ScenarioOp::Move: {
      // The value lies on top and the address beneath it. The value goes back on the stack after
      // the store, so a copy of it is charged together with the cell.
      ScenarioValue v = pop_value();
      const std::int32_t key = pop_key();
      charge(kScenarioCellBytes + scenario_value_bytes(v));
      p_.memory.insert_or_assign(key, v);
      push(std::move(v));
      break;
    }
    case ScenarioOp::MoveArg: {
      // The reverse order of Move: the address is on top and the value beneath. The value is moved
      // into the cell and not pushed again, so only the cell itself is charged.
      const std::int32_t key = pop_key();
      charge(kScenarioCellBytes);
      p_.memory.insert_or_assign(key, pop_value());
      break;
    }
    case ScenarioOp::GlobalGet: {
      const std::vector<ScenarioValue> args = take_scenario_call_args(p_);
      std::optional<std::int32_t> key;
      if (!args.empty()) key = expr_is_constant(args.back());
      // Reached without arguments, or when the last one does not fold, for instance a text; the
      // key then comes from the stack.
      if (!key) key = pop_int();
      push(copy_cell(p_.globals, *key));
      break;
    }
    case ScenarioOp::GlobalSet: {
      std::vector<ScenarioValue> args = take_scenario_call_args(p_);
      if (args.size() >= 2) {
        // The last argument is the value and the one before it the key, so arguments 5 and 42 set
        // global 5 to 42.
        const std::int32_t key = expr_is_constant(args[args.size() - 2]).value_or(0);
        charge(kScenarioCellBytes);
        p_.globals.insert_or_assign(key, std::move(args.back()));
      } else {
        ScenarioValue v = pop_value();
        // Folded with pop_int rather than pop_key, as a global's key does not depend on the frame
        // base.
        const std::int32_t key = pop_int();
        charge(kScenarioCellBytes);
        p_.globals.insert_or_assign(key, std::move(v));
      }
      break;
    }
    case ScenarioOp::Add: case ScenarioOp::Sub: case ScenarioOp::Mul: case ScenarioOp::Div: case ScenarioOp::Mod:
    case ScenarioOp::And: case ScenarioOp::Or: case ScenarioOp::Xor: case ScenarioOp::Shl: case ScenarioOp::Shr:
    case ScenarioOp::Sar: case ScenarioOp::Eq: case ScenarioOp::Neq: case ScenarioOp::Lt: case ScenarioOp::Leq:
    case ScenarioOp::Gt: case ScenarioOp::Geq: case ScenarioOp::BoolAnd: case ScenarioOp::BoolOr: {
      // The right operand was pushed last and must come off first: pushing 7 and then 2 makes Sub
      // give 5.
      const std::int32_t b = pop_int();
      const std::int32_t a = pop_int();
      push_int(arithmetic(step.op, a, b));
      break;
    }
    case ScenarioOp::BoolZero:
      push_int(pop_int() == 0);
      break;
    case ScenarioOp::Not:
      push_int(~pop_int());
      break;
    case ScenarioOp::Sin:
    case ScenarioOp::Cos:
      push_int(trig(step.op == ScenarioOp::Sin, pop_int()));
      break;
    case ScenarioOp::Ternary: {
      // Pushed in the order condition, value if true, value if false, and popped in reverse: 1,
      // 10, 20 leaves 10. Both values are taken off whichever is chosen.
      ScenarioValue c = pop_value();
      ScenarioValue b = pop_value();
      const std::int32_t a = pop_int();
      push(a != 0 ? std::move(b) : std::move(c));
      break;
    }
    case ScenarioOp::Jmp:
      jump_scenario_label(p_, static_cast<std::uint32_t>(pop_int()));
      break;
    case ScenarioOp::Jc: {
      // The target is settled before the condition is popped, because without a folding operand it
      // lies above the condition on the stack. If no condition is left, there is no jump.
      const std::int32_t target = operand_target(step.operands);
      if (!p_.stack.empty() && pop_int() != 0) jump_scenario_label(p_, static_cast<std::uint32_t>(target));
      break;
    }
    case ScenarioOp::Call: {
      const std::int32_t target = pop_int();
      // Saved before the jump overwrites it; the pc already names the step after the call, where
      // ret continues.
      p_.return_stack.push_back(p_.pc);
      jump_scenario_label(p_, static_cast<std::uint32_t>(target));
      break;
    }
    case ScenarioOp::Ret:
      // ret may replace p_.source and release the script that step belongs to, so step must not be
      // read after this call.
      ret();
      break;
    case ScenarioOp::Nargs: {
      // An older count never survives, even if no operand folds.
      p_.pending_nargs.reset();
      for (auto it = step.operands.rbegin(); it != step.operands.rend(); ++it) {
        if (const auto c = expr_is_constant(*it)) {
          // A negative count leaves nothing pending rather than 0. script_transfer tells the two
          // apart: without a count it searches the stack for a name, with 0 it takes no values.
          if (*c >= 0) p_.pending_nargs = static_cast<std::uint64_t>(*c);
          break;
        }
      }
      break;
    }
    case ScenarioOp::ResolveSymbol:
      resolve_scenario_symbol(p_);
      break;
    // Answers 0 whatever the arguments were, after taking them off the stack.
    case ScenarioOp::CheckTranslatorNote:
      (void)take_scenario_call_args(p_);
      push_int(0);
      break;
    // The instruction has no other effect, but its arguments must still go, or they would lie
    // above the values that later instructions expect.
    case ScenarioOp::DropArgs:
      (void)take_scenario_call_args(p_);
      break;
    case ScenarioOp::RegExceptionHandler:
      (void)pop_int();
      break;
    case ScenarioOp::Nothing:
      break;
    case ScenarioOp::InputAnswered:
      (void)take_scenario_call_args(p_);
      push_int(p_.input_answered ? 1 : 0);
      // Cleared on reading, so an answered wait is reported to the script once.
      p_.input_answered = false;
      break;
    case ScenarioOp::Transfer:
      script_transfer(index);
      break;
    case ScenarioOp::ScriptCall:
      script_call(index);
      break;
    case ScenarioOp::PlannerCall: {
      const std::vector<ScenarioValue> args = take_scenario_call_args(p_);
      // The arguments are already off the stack at this point, so an ignored call leaves it at the
      // same height as a planned one.
      if (step.call != ScenarioCallKind::Ignored) plan(index, args);
      break;
    }
  }
}

// Finds its arguments by the look of the stack rather than by a count: the topmost text beginning
// with "_" is the function's name, and a script file name below it marks where the call begins.
void Machine::script_call(std::size_t index) {
  std::vector<ScenarioValue>& stack = p_.stack;
  std::optional<std::size_t> name;
  for (std::size_t i = stack.size(); i > 0; --i) {
    const std::string* text = stack[i - 1].as_text();
    if (text && !text->empty() && text->front() == '_') {
      name = i - 1;
      break;
    }
  }
  if (!name) {
    // Without a name the planner is still asked, with no arguments, and the stack stays as it was.
    plan(index, {});
    return;
  }
  // The start used when no file name turns up: a name at index 50 starts the arguments at 10, one
  // at index 12 starts them at 0.
  std::size_t start = *name > kScriptCallArgsBelowName ? *name - kScriptCallArgsBelowName : 0;
  for (std::size_t j = *name; j > 0; --j) {
    const std::string* text = stack[j - 1].as_text();
    if (text && is_txt_file_name(*text)) {
      // Skips the file name and the value after it: a file name at index 3 starts the arguments at
      // 5. The minimum keeps the function's name among them when it directly follows the file
      // name.
      start = std::min(j - 1 + 2, *name);
      break;
    }
  }
  // Takes everything from start to the top, including the name and what lies above it. The values
  // are moved, so the resize below only drops their emptied places.
  std::vector<ScenarioValue> args(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(stack.end()));
  stack.resize(start);
  plan(index, args);
}

// Looks for the target in three places: a pending Transfer symbol, else the counted arguments,
// else the top few stack values when no count is pending. Only the first of these can supply a
// symbol.
void Machine::script_transfer(std::size_t index) {
  // Exchanged for an empty one at once, so the symbol cannot affect a later instruction even if it
  // is not a Transfer.
  const PendingSymbol taken = std::exchange(p_.pending_symbol, PendingSymbol{});
  std::optional<std::string> name;
  std::optional<std::string> symbol;
  if (const auto* transfer = std::get_if<PendingSymbol::Transfer>(&taken.v)) {
    name = transfer->name;
    symbol = transfer->symbol;
  } else {
    std::vector<ScenarioValue> args;
    if (p_.pending_nargs) {
      args = take_scenario_call_args(p_);
    } else {
      std::vector<ScenarioValue>& stack = p_.stack;
      // With ten values on the stack this is 6, so indexes 9 down to 6 are searched.
      const std::size_t lowest = stack.size() > kTransferNameDepth ? stack.size() - kTransferNameDepth : 0;
      for (std::size_t i = stack.size(); i > lowest; --i) {
        const std::string* text = stack[i - 1].as_text();
        if (text && is_script_variable_name(*text)) {
          // The name and all above it are taken; the values below stay. If no name is found, the
          // stack is unchanged and args stays empty.
          args.assign(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(i - 1)),
                      std::make_move_iterator(stack.end()));
          stack.resize(i - 1);
          break;
        }
      }
    }
    // The first fitting leaf wins, including one inside a Product or Note. The views point into
    // args, so the name is copied out before args goes away.
    for (const std::string_view leaf : collect_expr_identifiers(args)) {
      if (is_script_variable_name(leaf)) {
        name = std::string(leaf);
        break;
      }
    }
  }
  // Nothing is queued and the program is not halted: the script goes on with its next instruction.
  if (!name) {
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"opcode", hex3(p_.source->script.instructions[index].opcode)}),
                  "TCS script transfer target missing");
    return;
  }
  // The symbol is copied here because the next statement moves it into the queued action.
  p_.transfer_symbol = PendingTransfer{true, symbol};
  p_.queue.emplace_back(ScenarioTransfer{std::move(*name), std::move(symbol), false});
}

// Returns within the script first. Only with no return address left does it go back to the script
// that called this one, and with no such caller the program has ended.
void Machine::ret() {
  if (!p_.return_stack.empty()) {
    p_.pc = p_.return_stack.back();
    p_.return_stack.pop_back();
    return;
  }
  if (p_.frames.empty()) {
    p_.halted = true;
    return;
  }
  // Moved out before the pop destroys it. The caller gets back its own stack, memory, position and
  // pending state; globals and queued actions are not part of a frame and carry over.
  ScenarioFrame frame = std::move(p_.frames.back());
  p_.frames.pop_back();
  p_.source = std::move(frame.source);
  p_.pc = frame.pc;
  p_.stack = std::move(frame.stack);
  p_.memory = std::move(frame.memory);
  p_.frame_base = frame.frame_base;
  p_.return_stack = std::move(frame.return_stack);
  p_.pending_symbol = std::move(frame.pending_symbol);
  p_.pending_nargs = frame.pending_nargs;
}

// The per-instruction event; only formatted when INFO is on.
void trace_instruction(const ScenarioProgram& p, std::size_t index) {
  if (!platform::log::enabled(Level::Info)) return;
  const script::ScenarioInstruction& instruction = p.source->script.instructions[index];
  QM_LOG_FIELDS(Level::Info, kTraceTarget,
                ({"pc", std::to_string(index)}, {"addr", hex8(instruction.address)}, {"opcode", hex3(instruction.opcode)},
                 {"name", std::string(instruction.mnemonic.value_or("unknown"))},
                 {"stack_depth", std::to_string(p.stack.size())}, {"local_count", std::to_string(p.memory.size())},
                 {"call_depth", std::to_string(p.return_stack.size())},
                 {"external_call_depth", std::to_string(p.frames.size())}),
                "TCS VM execute");
}

std::size_t action_text_bytes(const std::string& text) { return text.size(); }
std::size_t action_text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// The text bytes of each kind of action.
struct ActionTexts {
  std::size_t operator()(const ScenarioSound& a) const { return action_text_bytes(a.name); }
  std::size_t operator()(const ScenarioBgm& a) const { return action_text_bytes(a.name); }
  std::size_t operator()(const ScenarioSprite& a) const { return action_text_bytes(a.name) + action_text_bytes(a.body_layer); }
  std::size_t operator()(const ScenarioMessage& a) const { return action_text_bytes(a.text) + action_text_bytes(a.speaker); }
  std::size_t operator()(const ScenarioTransfer& a) const { return action_text_bytes(a.file) + action_text_bytes(a.symbol); }
  // The named overloads above are preferred to this one. A new kind of action that carries text
  // needs its own, or its text would count as nothing.
  template <typename Other>
  std::size_t operator()(const Other&) const {
    return 0;
  }
};

// Text held by the action is added to the size of the action itself, so even a textless one counts
// towards the limit.
std::size_t scenario_action_bytes(const ScenarioAction& action) {
  return sizeof(ScenarioAction) + std::visit(ActionTexts{}, action);
}

std::size_t stack_bytes(const std::vector<ScenarioValue>& stack) {
  std::size_t n = 0;
  for (const ScenarioValue& v : stack) n += scenario_value_bytes(v);
  return n;
}

std::size_t cells_bytes(const ScenarioCells& cells) {
  std::size_t n = 0;
  for (const auto& [key, v] : cells) n += kScenarioCellBytes + scenario_value_bytes(v);
  return n;
}

// Whether the values hold more than their bytes allow. The running figure only grows; when it passes the
// limit the values are counted exactly, and a count within it starts the figure again from at most three
// quarters of the limit, so a script holding close to the limit is not counted again after every push.
bool outgrew_value_bytes(ScenarioProgram& p) {
  if (p.value_bytes <= kMaxScenarioValueBytes) return false;
  const std::size_t exact = count_scenario_value_bytes(p);
  if (exact > kMaxScenarioValueBytes) return true;
  // A count at nine tenths of the limit restarts the figure at three quarters, leaving a quarter
  // of the limit to be charged before the next count.
  p.value_bytes = std::min(exact, kMaxScenarioValueBytes / 4 * 3);
  return false;
}

// The limit a program has outgrown, if any.
const char* outgrown_limit(ScenarioProgram& p) {
  if (p.stack.size() > kMaxScenarioStack) return "stack";
  if (p.return_stack.size() > kMaxScenarioStack) return "return_stack";
  if (p.memory.size() + p.globals.size() > kMaxScenarioCells) return "cells";
  if (p.prepared.size() > kMaxScenarioPrepared) return "prepared";
  if (outgrew_value_bytes(p)) return "bytes";
  return nullptr;
}

}  // namespace

// The case numbers are positions in ScenarioValue's variant: 4 is TextAt, 6 Text, 7 Product and 8
// Note. Reordering the variant would make the unchecked get_if results null. A tree counts each
// node, so a Product of two Ints counts three values.
std::size_t scenario_value_bytes(const ScenarioValue& value) {
  switch (value.v.index()) {
    case 4: return sizeof(ScenarioValue) + std::get_if<ScenarioValue::TextAt>(&value.v)->text.size();
    case 6: return sizeof(ScenarioValue) + std::get_if<ScenarioValue::Text>(&value.v)->text.size();
    case 7: {
      const auto* product = std::get_if<ScenarioValue::Product>(&value.v);
      return sizeof(ScenarioValue) + scenario_value_bytes(product->left.get()) + scenario_value_bytes(product->right.get());
    }
    case 8: return sizeof(ScenarioValue) + scenario_value_bytes(std::get_if<ScenarioValue::Note>(&value.v)->inner.get());
    default: return sizeof(ScenarioValue);
  }
}

std::size_t count_scenario_value_bytes(const ScenarioProgram& program) {
  std::size_t n = stack_bytes(program.stack) + cells_bytes(program.memory) + cells_bytes(program.globals);
  // Suspended callers still hold their stacks and memory, so nested scripts share a single byte
  // limit.
  for (const ScenarioFrame& frame : program.frames) n += stack_bytes(frame.stack) + cells_bytes(frame.memory);
  for (const ScenarioAction& action : program.queue) n += scenario_action_bytes(action);
  for (const ScenarioAction& action : program.prepared) n += scenario_action_bytes(action);
  return n;
}

// Makes one step for each instruction, in the same order. The pc, the labels and the trace use one
// index for both lists, so no instruction may be left out here.
std::vector<ScenarioStep> build_scenario_code(const script::CompiledScript& script) {
  std::vector<ScenarioStep> code;
  code.reserve(script.instructions.size());
  for (const script::ScenarioInstruction& instruction : script.instructions) {
    ScenarioStep step;
    step.op = op_for(instruction);
    // Other operations never reach the planner, so their call kind keeps its default.
    if (step.op == ScenarioOp::PlannerCall || step.op == ScenarioOp::ScriptCall)
      step.call = scenario_call_kind(instruction);
    step.operands.reserve(instruction.operands.size());
    for (const script::ScenarioValue& operand : instruction.operands) {
      step.operands.push_back(convert_scenario_operand(operand));
      step.operand_bytes += scenario_value_bytes(step.operands.back());
    }
    code.push_back(std::move(step));
  }
  return code;
}

// Maps addresses to step indexes. If two instructions share an address, the later one is the
// target.
ScenarioLabels build_scenario_labels(const script::CompiledScript& script) {
  ScenarioLabels labels;
  labels.reserve(script.instructions.size());
  for (std::size_t i = 0; i < script.instructions.size(); ++i) labels.insert_or_assign(script.instructions[i].address, i);
  return labels;
}

SharedScenarioScript make_scenario_script(script::CompiledScript script, std::string file, std::string archive,
                                          std::uint64_t file_bytes) {
  auto made = std::make_shared<ScenarioScript>();
  made->file = std::move(file);
  made->archive = std::move(archive);
  made->file_bytes = file_bytes;
  made->code = build_scenario_code(script);
  made->labels = build_scenario_labels(script);
  // Moved last, because the code and the labels are built from it above.
  made->script = std::move(script);
  return made;
}

std::optional<ScenarioProgram> build_scenario_program(SharedScenarioScript source, const ScenarioBustTable& busts) {
  // A program therefore has at least one instruction, and its source can be followed without a
  // null test.
  if (!source || source->script.instructions.empty()) return std::nullopt;
  ScenarioProgram program;
  program.source = std::move(source);
  program.busts = busts;
  return program;
}

std::optional<ScenarioProgram> build_scenario_program(script::CompiledScript script, const ScenarioBustTable& busts) {
  // Tested before the script is made, so that an empty one is not converted for nothing.
  if (script.instructions.empty()) return std::nullopt;
  return build_scenario_program(make_scenario_script(std::move(script)), busts);
}

// Uses up the pending count, so it serves a single call. Arguments keep their stack order, the
// last pushed being last in the result. Without a count nothing is taken.
std::vector<ScenarioValue> take_scenario_call_args(ScenarioProgram& program) {
  if (!program.pending_nargs) return {};
  // A count larger than the stack takes what is there: 5 with three values gives three arguments.
  const std::uint64_t n = std::min<std::uint64_t>(*program.pending_nargs, program.stack.size());
  program.pending_nargs.reset();
  const auto start = program.stack.end() - static_cast<std::ptrdiff_t>(n);
  std::vector<ScenarioValue> args(std::make_move_iterator(start), std::make_move_iterator(program.stack.end()));
  program.stack.erase(start, program.stack.end());
  return args;
}

// The address is a script address and the pc a step index; the labels translate between them. An
// address without a label halts the program, since there is no step to continue from.
void jump_scenario_label(ScenarioProgram& program, std::uint32_t address) {
  const auto it = program.source->labels.find(address);
  if (it != program.source->labels.end()) {
    program.pc = it->second;
    return;
  }
  QM_LOG_FIELDS(Level::Warn, kTarget, ({"address", hex8(address)}), "TCS VM jump target missing");
  program.halted = true;
}

// Decides whether the symbol on top belongs to another script or to this one. A fitting name
// directly beneath it means another: "chapter1" below "start" leaves a Transfer to "chapter1" with
// symbol "start". Otherwise the text is looked up in this script's resolver. The result waits for
// PushOffset or a script transfer.
void resolve_scenario_symbol(ScenarioProgram& program) {
  std::vector<ScenarioValue>& stack = program.stack;
  if (stack.empty()) return;
  ScenarioValue v = std::move(stack.back());
  stack.pop_back();
  if (!stack.empty()) {
    const std::string* w = stack.back().as_text();
    if (w && is_script_variable_name(*w)) {
      std::string name = *w;
      stack.pop_back();
      const std::string* symbol = v.as_text();
      // A top value that is not a text still gives a Transfer, only without a symbol.
      program.pending_symbol = {PendingSymbol::Transfer{std::move(name), symbol ? std::optional(*symbol) : std::nullopt}};
      return;
    }
  }
  // Cleared before the lookup, so a symbol that is not found leaves none pending instead of an
  // older one.
  program.pending_symbol = {};
  const std::string* text = v.as_text();
  if (!text) return;
  for (const script::ResolverEntry& entry : program.source->script.resolver) {
    if (entry.name == *text) {
      program.pending_symbol = {PendingSymbol::Local{static_cast<std::int32_t>(entry.address)}};
      return;
    }
  }
  QM_LOG_FIELDS(Level::Warn, kTarget, ({"symbol", *text}), "TCS local symbol missing from resolver table");
}

// Gives the caller at most one action for each call. Everything needed to continue is kept in the
// program, so the next call goes on where this one stopped.
ScenarioRun run_scenario_vm(ScenarioProgram& program, bool input_latched) {
  ScenarioRun out;
  Machine machine(program);
  std::uint32_t steps = 0;
  for (;;) {
    if (program.waiting_input) {
      if (!input_latched) break;
      program.waiting_input = false;
      program.input_answered = true;
      out.consumed_input = true;
    }
    // A wait of 3 frames ends the run that takes it from the queue and stores 2; the next two runs
    // end here, and the one after them goes on.
    if (program.frame_wait != 0) {
      --program.frame_wait;
      break;
    }
    if (program.halted) break;
    if (!program.queue.empty()) {
      // Removed from the queue before it is looked at, so a wait is not met twice; from then on
      // waiting_input or frame_wait stands for it.
      ScenarioAction action = std::move(program.queue.front());
      program.queue.pop_front();
      if (std::holds_alternative<ScenarioWaitInput>(action)) {
        if (!input_latched) {
          program.waiting_input = true;
          break;
        }
        // Passed by the latched click, as a wait that an earlier run stopped at would have been.
        program.input_answered = true;
        out.consumed_input = true;
      } else if (const auto* wait = std::get_if<ScenarioWaitFrames>(&action)) {
        // This run counts as the first waited frame.
        program.frame_wait = wait->frames == 0 ? 0 : wait->frames - 1;
        break;
      } else {
        out.action = std::move(action);
        break;
      }
      // A passed input wait costs a step as well, so a long row of them is bounded by the same
      // budget.
      if (++steps >= kScenarioStepBudget) break;
    } else {
      // Instructions cannot change the waits, so they run back to back until one queues an action,
      // the program halts or the budget is used.
      bool stopped = false;
      do {
        // Running past the last step ends the program in the same way as a final return.
        if (program.pc >= program.source->code.size()) {
          program.halted = true;
          stopped = true;
          break;
        }
        // Advanced before execution, so that a jump's new pc stands and is not stepped past
        // afterwards.
        const std::size_t index = program.pc++;
        trace_instruction(program, index);
        machine.execute(index);
        // Tested after the instruction has run, so the program may exceed a limit by what one
        // instruction adds before it halts.
        if (const char* limit = outgrown_limit(program)) {
          QM_LOG_FIELDS(Level::Warn, kTarget, ({"limit", limit}, {"pc", std::to_string(index)}),
                        "TCS VM halted: script outgrew its limit");
          program.halted = true;
          stopped = true;
          break;
        }
        ++steps;
      } while (steps < kScenarioStepBudget && program.queue.empty() && !program.halted);
      // An action queued by the instruction that used up the budget stays in the queue and is
      // handed out by a later run.
      if (stopped || steps >= kScenarioStepBudget) break;
    }
  }
  // Using up the budget does not halt the program: the pc and stack are kept, and the next run
  // resumes from there with a fresh budget.
  if (steps >= kScenarioStepBudget)
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"pc", std::to_string(program.pc)}),
                  "TCS VM instruction budget exhausted for one frame");
  return out;
}

}  // namespace quillmere::app
