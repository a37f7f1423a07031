/*
 * Executes a thread's instructions one at a time: the handler is chosen by opcode byte when the
 * instruction carries the opcode table's own name, and by an ordered search over bytes and names
 * otherwise. Handlers work on the thread's value stack and may replace the proposed next index,
 * which is written to the thread only after they succeed. A jump to another program also changes
 * the thread's current program, and the committed index then counts in that program. Around this
 * sit the script slots, the mapping from program offsets to the shared code space, some stack and
 * array helpers, and the report for an instruction that failed.
 */
#include "quillmere-vm/src/interpreter/interpreter.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-script/src/opcodes.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/code_space.hpp"
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/threads/program_modules.hpp"
#include "quillmere-vm/src/interpreter/extended_opcodes.hpp"
#include "quillmere-vm/src/interpreter/memory_opcodes.hpp"
#include "quillmere-vm/src/interpreter/format_print.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/native/native_opcodes.hpp"
#include "quillmere-vm/src/interpreter/numeric_opcodes.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

// An instruction whose name is the very pointer of this table was named by the table, so dispatching
// on the byte is the same as dispatching on the name.
const std::array<const char*, 256> kOpcodeTableNames = [] {
  // Bytes without a row keep a null pointer. The entries point into the table's own text, so an
  // equal name stored elsewhere does not match by address and takes the route through
  // dispatch_by_name.
  std::array<const char*, 256> names{};
  for (const script::OpcodeInfo& row : script::opcode_table()) names[row.code] = row.mnemonic.data();
  return names;
}();

namespace {

using script::TpInstruction;
using script::TpOperand;
using Result = std::expected<void, VmError>;

// The pool stops growing at 16384 texts; later strings are still pushed, just not recorded.
constexpr std::size_t kStringPoolLimit = 0x4000;

// Opcodes whose arm comes before the mnemonic dispatch.
constexpr bool in_first_table(std::uint8_t b) noexcept {
  // These bytes win over any name. The generic operations such as 0x20 are left out on purpose:
  // under a name that is not the table's they are chosen by mnemonic. The lists also serve the
  // default arm of dispatch_opcode, where a listed byte without a case is reported as not built
  // instead of unknown, so they need to stay in step with the switch.
  return (b <= 0x06) || (b >= 0x08 && b <= 0x1F) || b == 0x73 || b == 0xEE || b == 0xEF || (b >= 0x2C && b <= 0x2F) ||
         b == 0x36 || b == 0x37 || b == 0x3B || b == 0x3C || b == 0x3E || b == 0x3F || (b >= 0x45 && b <= 0x47) ||
         b == 0x55 || (b >= 0xD4 && b <= 0xD8) || (b >= 0xDA && b <= 0xDF) || (b >= 0xE2 && b <= 0xEA) ||
         (b >= 0xF0 && b <= 0xF2) || b == 0xF4 || b == 0xF5 || (b >= 0xF7 && b <= 0xFB);
}

// Opcodes whose arm comes after the mnemonic dispatch and before the script names.
constexpr bool in_second_table(std::uint8_t b) noexcept {
  // A binary mnemonic takes precedence over these bytes: 0x28 carrying the name "add" runs the
  // addition, not the complement.
  return b == 0x28 || b == 0x3A || b == 0x40 || (b >= 0x42 && b <= 0x44) || b == 0x48 || b == 0x49 ||
         (b >= 0x50 && b <= 0x54) || (b >= 0x56 && b <= 0x5B) || (b >= 0x5D && b <= 0x5F) || (b >= 0x60 && b <= 0x71) ||
         b == 0x74 || b == 0x75 || (b >= 0x77 && b <= 0x7F) || b == 0xEC || b == 0xED || b == 0x80 || b == 0x81;
}

// The native groups and debug_inspect: tried after the script names.
constexpr bool in_last_table(std::uint8_t b) noexcept {
  return (b >= 0x90 && b <= 0x92) || b == 0xA0 || b == 0xB0 || b == 0xC0 || b == 0xD0 || b == 0xE0;
}

[[gnu::cold, gnu::noinline]] Result unknown_instruction(VmThread& thread, const TpInstruction& instruction, bool strict) {
  // The instruction is noted in both modes. Outside strict mode the call then succeeds, so
  // execution steps over the instruction with the stack untouched.
  note_unsupported_instruction(thread, DispatchSource::Opcode, instruction.opcode.code, 0);
  if (strict) return std::unexpected(VmError::unsupported_instruction(instruction.opcode.code));
  return {};
}

[[gnu::cold, gnu::noinline]] Result not_built(const TpInstruction& instruction) {
  // This fails whatever the strict setting, unlike unknown_instruction.
  return std::unexpected(opcode_not_built(instruction));
}

// The current program must be loaded: neither the index nor the pointer is checked here.
const script::TpProgram& current_program_of(const VmThread& thread) { return *thread.programs[thread.current_program]; }

// push_string: a text inside the program's code is pushed as its code-space address, so that the
// script can hand it on as a pointer; a text from elsewhere is pushed as a Str.
Result exec_push_string(VmThread& thread, const TpInstruction& instruction) {
  // Without an operand the instruction succeeds and pushes nothing; the same holds below for an
  // operand that is neither a code offset nor a string.
  if (instruction.operands.empty()) return {};
  if (const auto offset = pushed_code_text_offset(current_program_of(thread), instruction)) {
    // The tag marks the number as a code address, and code_space_offset first moves the program's
    // own offset into the space shared by the thread's programs.
    push_value(thread, VmValue::Ptr(kCodeAddressTag | code_space_offset(thread, thread.current_program, *offset)));
    return {};
  }
  const script::TpOperandView operand = instruction.operands[0];
  if (operand.kind() != TpOperand::Kind::String) return {};
  VmString text(operand.text());
  // The pool takes its copy before the text is moved into the pushed value; in the reverse order
  // it would record a moved-from string.
  if (thread.string_pool.size() < kStringPoolLimit) thread.string_pool.push_back(text);
  push_value(thread, VmValue::Str(std::move(text)));
  return {};
}

Result exec_push_packed(VmThread& thread, const TpInstruction& instruction) {
  // Values are pushed in operand order, so of 1, 2, 3 the 3 ends on top. Operands of another kind
  // are skipped.
  for (const script::TpOperandView operand : instruction.operands)
    if (operand.kind() == TpOperand::Kind::I32) push_value(thread, VmValue::Int(operand.as_i32()));
  return {};
}

Result exec_load(VmThread& thread, const TpInstruction& instruction) {
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  VmValue value = QM_TRY(load_vm_value(thread, address, encoding_byte(instruction, 1)));
  push_value(thread, std::move(value));
  return {};
}

Result exec_jmp(VmThread& thread, const TpInstruction& instruction, std::size_t& next_index) {
  const auto target = static_cast<std::uint32_t>(pop_int(thread));
  // A zero target is refused before any address lookup, so that the error can name the jumping
  // instruction and its program.
  if (target == 0) {
    const auto name = current_program_of(thread).script_name;
    return std::unexpected(VmError::text(fmt::format("jmp to null target at 0x{:08X} in {}", instruction.offset,
                                                     name ? *name : std::string("<anonymous>"))));
  }
  // The target is a code-space address and may lie in another program, so it is first split into a
  // program slot and an offset within that program.
  const CodeLocation location = resolve_code_address(thread, thread.current_program, target);
  const std::size_t index = QM_TRY(jump_to_code_offset(thread, location.slot, location.offset));
  // The program changes only once the target has been resolved. A failed jump thus leaves the
  // thread in the program that jumped, and on success the index and the program it counts in
  // change together.
  thread.current_program = location.slot;
  next_index = index;
  return {};
}

Result exec_debug_inspect(VmThread& thread, const TpInstruction& instruction) {
  const std::uint8_t selector = encoding_byte(instruction, 1);
  note_unsupported_instruction(thread, DispatchSource::Debug, 0xE0, selector);
  // Only the low six bits are tested: selectors 0x00, 0x40, 0x80 and 0xC0 pass without touching
  // the stack, while 0x41 fails.
  if ((selector & 0x3F) != 0) return std::unexpected(VmError::unknown_dispatch(0xE0, selector));
  return {};
}

// The arms by opcode byte. `named_by_table`: the instruction's name is the table's name for the byte,
// so the generic operations 0x20-0x35, 0x38 and 0x39 are selected by the byte as well.
inline Result dispatch_opcode(VmThread& thread, const TpInstruction& instruction, std::size_t& next_index, bool strict,
                              RuntimeHost& runtime, std::size_t program_index, bool events) {
  // `next_index` arrives holding the following instruction, so an arm that does not branch leaves
  // it alone.
  switch (instruction.opcode.code) {
    // Stack, load and control flow.
    case 0x00: case 0x01: case 0x02:
      push_value(thread, VmValue::Int(first_operand_signed(instruction)));
      return {};
    case 0x03: return exec_push_packed(thread, instruction);
    case 0x05: return exec_push_string(thread, instruction);
    case 0x06:
      // This pushes the bare code-space offset as an integer, without the code address tag that
      // exec_push_string adds.
      push_value(thread, VmValue::Int(static_cast<std::int32_t>(
                             code_space_offset(thread, thread.current_program, first_operand_unsigned(instruction)))));
      return {};
    case 0x08: return exec_load(thread, instruction);
    case 0x13:
      // The operand is an offset within the running program, so unlike exec_jmp this needs no
      // address lookup and no change of program.
      next_index = QM_TRY(jump_to_code_offset(thread, thread.current_program, first_operand_unsigned(instruction)));
      return {};
    case 0x14: return exec_jmp(thread, instruction, next_index);
    case 0x17: return exec_return(thread, next_index);
    case 0x04: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x10: case 0x11: case 0x12: case 0x15: case 0x16: case 0x18: case 0x19: case 0x1A:
    case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0xEE: case 0xEF:
      return exec_control_opcode(thread, instruction, next_index);
    case 0x73:
      (void)pop_value(thread);
      return {};

    // Integer arithmetic, logic and comparison.
    case 0x20: return exec_binary(thread, BinaryOp::Add);
    case 0x21: return exec_binary(thread, BinaryOp::Sub);
    case 0x22: return exec_binary(thread, BinaryOp::Mul);
    case 0x23: return exec_binary(thread, BinaryOp::Div);
    case 0x24: return exec_binary(thread, BinaryOp::Mod);
    case 0x25: return exec_binary(thread, BinaryOp::And);
    case 0x26: return exec_binary(thread, BinaryOp::Or);
    case 0x27: return exec_binary(thread, BinaryOp::Xor);
    case 0x28: return exec_not(thread);
    case 0x29: return exec_binary(thread, BinaryOp::Shl);
    case 0x2A: return exec_binary(thread, BinaryOp::Shr);
    case 0x2B: return exec_binary(thread, BinaryOp::Sar);
    case 0x2C: return exec_add_imm(thread, instruction);
    case 0x2D: return exec_mul_imm(thread, instruction);
    case 0x2E: return exec_mul_add_imm(thread, instruction);
    case 0x2F: return exec_div_imm(thread, instruction);
    case 0x30: return exec_binary(thread, BinaryOp::Eq);
    case 0x31: return exec_binary(thread, BinaryOp::Neq);
    case 0x32: return exec_binary(thread, BinaryOp::Leq);
    case 0x33: return exec_binary(thread, BinaryOp::Geq);
    case 0x34: return exec_binary(thread, BinaryOp::Lt);
    case 0x35: return exec_binary(thread, BinaryOp::Gt);
    case 0x36: return exec_cmp_imm(thread, instruction);
    case 0x37: return exec_cmp_jmp(thread, instruction, true, next_index);
    case 0x38: return exec_binary(thread, BinaryOp::BooleanAnd);
    case 0x39: return exec_binary(thread, BinaryOp::BooleanOr);
    case 0x3A: return exec_bool_zero(thread);
    case 0x3B: return exec_cmp_jmp(thread, instruction, false, next_index);
    case 0x3C: return exec_shift_imm(thread, instruction);
    case 0x3E: return exec_op_store(thread, instruction, false);
    case 0x3F: return exec_op_store(thread, instruction, true);

    // Native calls.
    case 0x80: case 0x81: case 0x90: case 0x91: case 0x92: case 0xA0: case 0xB0: case 0xC0: case 0xD0:
      return execute_native_opcode(NativeArmContext{thread, runtime, program_index, strict, events}, instruction);

    // Numeric extensions (0x41, 0x4A-0x4F and 0x5C have no arm).
    case 0x40: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47: case 0x48: case 0x49:
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5D: case 0x5E: case 0x5F:
      return exec_numeric_opcode(thread, instruction.opcode.code);

    case kOpSprintf: return exec_sprintf(thread);

    // Heap and desktop services (0x72 and 0x76 have no arm).
    case 0x70: case 0x71: case 0x74: case 0x75: case 0x77: case 0x78: case 0x79: case 0x7A: case 0x7B:
    case 0x7C: case 0x7D: case 0x7E: case 0x7F:
      return exec_extended_opcode(thread, instruction.opcode.code, runtime);

    case 0xE0: return exec_debug_inspect(thread, instruction);

    // Memory and strings.
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67: case 0x68:
    case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: case 0xEC: case 0xED:
      return exec_memory_opcode(thread, instruction);

    // Frame slots.
    case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: case 0xDA: case 0xDB: case 0xDC: case 0xDD:
    case 0xDE: case 0xDF: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xE8:
    case 0xE9: case 0xEA: case 0xF0: case 0xF1: case 0xF2: case 0xF4: case 0xF5: case 0xF7: case 0xF8:
    case 0xF9: case 0xFA: case 0xFB:
      return exec_frame_slot_op(thread, instruction, next_index);

    default:
      // A byte found in one of the lists always fails here, while any other byte, such as 0x41 or
      // 0x72, follows the strict setting.
      if (in_first_table(instruction.opcode.code) || in_second_table(instruction.opcode.code) ||
          in_last_table(instruction.opcode.code))
        return not_built(instruction);
      return unknown_instruction(thread, instruction, strict);
  }
}

// script_load: pops the second name, the first name and the slot; the program the runtime loads (or
// why it could not) becomes the slot's entry, named with the thread's instance suffix.
Result exec_script_load(VmThread& thread, RuntimeHost& runtime) {
  // The arguments come off in reverse of the order they were pushed: the second name is on top and
  // the slot lies deepest.
  const std::string second = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const std::string first = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const auto slot = static_cast<std::uint32_t>(pop_int(thread));
  note_unsupported_call(thread, DispatchSource::Script, 0xFF, static_cast<std::uint16_t>(slot & 0xFFFF));
  // The slot was read as unsigned, so a pushed -1 is also above the limit. Checking before the
  // load means a bad slot never reaches the runtime, and the narrowing to eight bits further down
  // cannot change the number.
  if (slot >= 240) return std::unexpected(VmError::unknown_dispatch(0xFF, static_cast<std::uint16_t>(slot & 0xFFFF)));
  ScriptSlot entry;
  if (auto program = runtime.load_program(first, second)) {
    entry.name = append_instance_suffix(thread, program->script_name);
    // The program has to get its suffixed name now, because it becomes const on the next line.
    // Slot and program then carry the same name.
    program->script_name = entry.name;
    entry.program = std::make_shared<const script::TpProgram>(std::move(*program));
  } else {
    // A failed load is not an error of this instruction. The slot stores the reason, and a later
    // script_call on it fails with that text.
    entry.name = append_instance_suffix(thread, first + ":" + second);
    entry.error = fmt::format("program {}:{} could not be loaded", first, second);
  }
  QM_DEBUG("quillmere_vm", "VM script_load slot={} program={}{}", slot, entry.name, entry.program ? "" : " (failed)");
  thread.script_slots.insert_or_assign(static_cast<std::uint8_t>(slot), std::move(entry));
  return {};
}

// script_free: pops a slot and hands its program back to the runtime.
Result exec_script_free(VmThread& thread, RuntimeHost& runtime) {
  const auto slot = static_cast<std::uint8_t>(pop_int(thread) & 0xFF);
  note_unsupported_call(thread, DispatchSource::Script, 0xFF, slot);
  auto it = thread.script_slots.find(slot);
  // Freeing an empty slot succeeds and does nothing.
  if (it == thread.script_slots.end()) return {};
  // The entry is moved out and erased before the runtime is called, so the slot is already empty
  // by then, while the local keeps the program alive until the call returns.
  const ScriptSlot entry = std::move(it->second);
  thread.script_slots.erase(it);
  if (entry.program) runtime.free_program(entry.program);
  return {};
}

bool is_script_operation(std::string_view name) {
  // These names must match the ones dispatch_script_operation handles; a name listed only here
  // would end as an unknown instruction.
  return name == "script_ret" || name == "script_load" || name == "script_free" || name == "script_call";
}

// What a script call hands the called program: the caller and callee names and the top of the stack.
[[gnu::cold, gnu::noinline]] void trace_mediation_args(const VmThread& thread, const std::string& callee) {
  const auto& programs = thread.programs;
  const std::size_t current = thread.current_program;
  // The lookup tolerates a bad index, an unloaded program and a missing name, so that tracing
  // cannot break the call it describes.
  const std::string caller = current < programs.size() && programs[current] && programs[current]->script_name
                                 ? *programs[current]->script_name
                                 : std::string("<anonymous>");
  std::string stack;
  for (const std::string& value : describe_stack_top(thread, 12)) stack += (stack.empty() ? "" : ", ") + value;
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                ({"caller", caller}, {"callee", callee}, {"stack", "[" + stack + "]"}), "TRACE_MEDIATION_ARGS script_call");
}

// The script operations of opcode 0xFF (and of any opcode whose name is one of theirs).
[[gnu::cold]] Result dispatch_script_operation(VmThread& thread, const TpInstruction& instruction, RuntimeHost& runtime,
                                               bool strict, std::size_t& next_index) {
  const std::string_view name = instruction.opcode.name;
  if (name == "script_ret") {
    note_unsupported_call(thread, DispatchSource::Script, 0xFF, encoding_byte(instruction, 1));
    // A script return is the same operation as opcode 0x17; the extra byte is only noted.
    return exec_return(thread, next_index);
  }
  if (name == "script_load") return exec_script_load(thread, runtime);
  if (name == "script_free") return exec_script_free(thread, runtime);
  if (name == "script_call") {
    // The slot is encoded in the instruction itself, whereas script_load and script_free take
    // theirs from the stack.
    const std::uint8_t slot = encoding_byte(instruction, 1);
    note_unsupported_call(thread, DispatchSource::Script, 0xFF, slot);
    auto entry = thread.script_slots.find(slot);
    if (entry == thread.script_slots.end()) {
      note_unsupported_instruction(thread, DispatchSource::Script, 0xFF, slot);
      return std::unexpected(VmError::unknown_dispatch(0xFF, slot));
    }
    // A slot whose load failed holds no program: calling it is an error naming why.
    if (!entry->second.program) return std::unexpected(VmError::text(entry->second.error));
    if (mediation_args_trace_enabled()) [[unlikely]]
      trace_mediation_args(thread, entry->second.name);
    QM_DEBUG("quillmere_vm", "VM script_call slot={} program={}", slot, entry->second.name);
    // The slot's program is first made a module of the thread, and the call then enters the
    // program index this gives. A failure leaves the instruction index where it was, since
    // execute_instruction commits it only on success.
    return call_program_slot(thread, load_program_module_by_name(thread, entry->second.program), next_index);
  }
  return unknown_instruction(thread, instruction, strict);
}

// An instruction whose name is not the table's name for its byte: the engine family chose the arm by
// the first table, then by name, then by the second table, then by the script names, and only then
// by the native groups and debug_inspect.
[[gnu::cold, gnu::noinline]] Result dispatch_by_name(VmThread& thread, const TpInstruction& instruction,
                                                     std::size_t& next_index, RuntimeHost& runtime, bool strict,
                                                     std::size_t program_index, bool events) {
  // The order of the tests decides when byte and name disagree. Byte 0x2C named "add" is in the
  // first table and still runs add_imm; byte 0x90 named "add" runs the generic addition, and named
  // "script_call" runs a script call, since its own table comes last. Moving a test would change
  // what such instructions do.
  const std::uint8_t code = instruction.opcode.code;
  if (code < 0xFC && in_first_table(code)) return dispatch_opcode(thread, instruction, next_index, strict, runtime, program_index, events);
  if (auto op = binary_op_by_name(instruction.opcode.name)) return exec_binary(thread, *op);
  if (in_second_table(code)) return dispatch_opcode(thread, instruction, next_index, strict, runtime, program_index, events);
  if (is_script_operation(instruction.opcode.name))
    return dispatch_script_operation(thread, instruction, runtime, strict, next_index);
  if (in_last_table(code)) return dispatch_opcode(thread, instruction, next_index, strict, runtime, program_index, events);
  return unknown_instruction(thread, instruction, strict);
}

}  // namespace

std::expected<void, VmError> execute_instruction(VmThread& thread, std::size_t program_index,
                                                 const TpInstruction& instruction, RuntimeHost& runtime,
                                                 bool strict, bool events) {
  // Running on to the following instruction is the default; branches, calls and returns overwrite
  // it.
  std::size_t next_index = thread.instruction_index + 1;
  Result result;
  // This test comes first because the byte and the name of an opcode that was not recognised must
  // not select a handler.
  if (!instruction.opcode.known) [[unlikely]] {
    result = unknown_instruction(thread, instruction, strict);
  } else if (named_by_table(instruction)) [[likely]] {
    result = dispatch_opcode(thread, instruction, next_index, strict, runtime, program_index, events);
  } else {
    result = dispatch_by_name(thread, instruction, next_index, runtime, strict, program_index, events);
  }
  // On an error the index still names the failing instruction. Values the handler popped before
  // failing are not put back.
  if (!result) [[unlikely]] return result;
  // The stack ring needs no normalisation here: push_value and pop_value keep it in step and wrap the
  // depth at 4095 as they go.
  thread.instruction_index = next_index;
  return {};
}

VmError opcode_not_built(const TpInstruction& instruction) {
  return VmError::text(fmt::format("opcode 0x{:02X} ({}) is not implemented yet", instruction.opcode.code,
                                   instruction.opcode.name.empty() ? std::string_view("unknown") : instruction.opcode.name));
}

std::optional<std::uint32_t> pushed_code_text_offset(const script::TpProgram& program, const TpInstruction& instruction) {
  if (instruction.operands.empty()) return std::nullopt;
  const script::TpOperandView operand = instruction.operands[0];
  // An operand already decoded as an offset needs no arithmetic; a string operand has lost its
  // position, which is worked out again from the raw bytes below.
  if (operand.kind() == TpOperand::Kind::Offset) return operand.number();
  if (operand.kind() != TpOperand::Kind::String) return std::nullopt;
  const auto bytes = instruction.raw.bytes();
  // The opcode byte and both displacement bytes are needed.
  if (bytes.size() < 3) return std::nullopt;
  // The displacement is a signed little-endian 16-bit number counted from the start of the
  // instruction. At offset 0x200, the bytes F0 FF after the opcode read as 0xFFF0, which is -16,
  // and the text lies at 0x1F0.
  const auto displacement = static_cast<std::int16_t>(bytes[1] | (bytes[2] << 8));
  // In 64 bits a displacement reaching below zero stays negative and fails the range test instead
  // of wrapping to a large offset.
  const std::int64_t target = static_cast<std::int64_t>(instruction.offset) + displacement;
  const auto& instructions = *program.instructions;
  const std::int64_t code_begin = instructions.empty() ? program.code_offset : static_cast<std::int64_t>(instructions.offset_at(0));
  const std::int64_t code_end = static_cast<std::int64_t>(program.code_offset) + static_cast<std::int64_t>(program.code.size());
  // A target outside the program's code has no code address, so exec_push_string pushes the text
  // itself. The end is exclusive.
  if (target < code_begin || target >= code_end) return std::nullopt;
  return static_cast<std::uint32_t>(target);
}

std::uint32_t code_space_offset(const VmThread& thread, std::size_t program_index, std::uint32_t offset) {
  // For a program that is not loaded the offset comes back unchanged, which lets the error report
  // call this with any index.
  if (program_index >= thread.programs.size() || !thread.programs[program_index]) return offset;
  const auto& instructions = *thread.programs[program_index]->instructions;
  const std::uint32_t first = instructions.empty() ? 0 : static_cast<std::uint32_t>(instructions.offset_at(0));
  const std::uint32_t base = program_index < thread.program_bases.size() ? thread.program_bases[program_index] : 0;
  // The distance from the program's first instruction is added to its base. With base 0x1000 and
  // the first instruction at 0x40, offset 0x60 becomes 0x1020. A program without a recorded base
  // counts from 0.
  return offset + base - first;
}

std::optional<VmValue> filter_non_empty_value(VmValue value) {
  // Only the none value is dropped; an integer 0 is still a value.
  if (value.is_none()) return std::nullopt;
  return value;
}

std::vector<VmValue> filled_stack_ring(const VmValue& value) { return std::vector<VmValue>(kStackSlots, value); }

std::expected<std::vector<VmValue>, VmError> read_dword_array(const VmThread& thread, const VmValue& value,
                                                              std::size_t count) {
  std::vector<VmValue> out;
  // An integer 0, or a value that is neither an integer nor a pointer, gives an empty list and not
  // an error, so callers must not rely on receiving `count` elements.
  if (!((value.is_int() && value.as_int() != 0) || value.is_ptr())) return out;
  const std::uint32_t base = value.int_view();
  // Elements lie four bytes apart: base 0x1000 with a count of 3 reads 0x1000, 0x1004 and 0x1008.
  // One failed read discards the whole list.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(QM_TRY(load_vm_value(thread, base + static_cast<std::uint32_t>(4 * i), 2)));
  return out;
}

void variant8_sys_adjust(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  if (group != 0x80) return;
  if (number == 0x3F) {
    // This leaves one extra value on top of the stack.
    push_value(thread, VmValue::Int(1));
  } else if (number == 0x94) {
    std::array<VmValue, 4> top;
    // Filling from the back keeps the stack order, with the former top in the last element. The
    // zero then goes beneath the four values: a b c d, with d on top, becomes 0 a b c d.
    for (auto it = top.rbegin(); it != top.rend(); ++it) *it = pop_value(thread);
    push_value(thread, VmValue::Int(0));
    for (VmValue& v : top) push_value(thread, std::move(v));
  }
}

std::string append_instance_suffix(VmThread& thread, std::optional<std::string> name) {
  // Each call takes a new number, so two loads of the same script get different names. At the
  // largest value the step is 2, which wraps to 1 and skips 0.
  thread.instance_counter += thread.instance_counter == UINT64_MAX ? 2 : 1;
  return fmt::format("{}#instance={}", name ? *name : std::string("<anonymous>"), thread.instance_counter);
}

std::string report_instruction_error(VmThread& thread, RuntimeHost& runtime, std::size_t program_index,
                                     std::uint32_t instruction_offset, std::uint8_t opcode, const VmError& error) {
  // Every lookup in the report tolerates a missing program or name, because the report must still
  // come out when the thread's state is the problem.
  const auto program_name = [&](std::size_t index) -> std::string {
    if (index < thread.programs.size() && thread.programs[index] && thread.programs[index]->script_name)
      return *thread.programs[index]->script_name;
    return "<anonymous>";
  };
  std::string text = fmt::format("Thread [ {} ] , Program [ {} ] , IP [ ${:08X} ] , Instruction [ ${:X} ] , SP [ ${:08X} ]\n\n",
                                 static_cast<std::int32_t>(thread.thread_id), program_name(program_index),
                                 code_space_offset(thread, program_index, instruction_offset), opcode,
                                 0x08000000u | thread.frame_base);
  // Callers are listed innermost first, each with the place it would have returned to.
  for (auto it = thread.call_stack.rbegin(); it != thread.call_stack.rend(); ++it) {
    // The offset stays 0 when the program is gone or the return index lies past its last
    // instruction, so the line is still printed.
    std::uint32_t return_offset = 0;
    if (it->program < thread.programs.size() && thread.programs[it->program]) {
      const auto& instructions = *thread.programs[it->program]->instructions;
      if (it->return_index < instructions.size())
        return_offset = static_cast<std::uint32_t>(instructions[it->return_index].offset);
    }
    text += fmt::format("( {} - ${:08X} )\n", program_name(it->program), code_space_offset(thread, it->program, return_offset));
  }
  text += "\n";
  text += vm_error_display(error);

  // The report is read by players of the game, in the game's own encoding.
  const script::TextEncoding encoding = thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  // Only the file gets the converted bytes; the message box, the captured error and the returned
  // text keep the text as it was built.
  std::vector<std::uint8_t> bytes;
  if (encoding == script::TextEncoding::ShiftJis) bytes = script::utf8_to_sjis_preserving(text);
  else if (encoding == script::TextEncoding::Utf8) bytes.assign(text.begin(), text.end());
  else bytes = platform::text::encode(script::to_charset(encoding), text).bytes;
  // The thread's validated root takes precedence over the configured one. A separator is added
  // unless either kind is already there, and an empty folder leaves just the file name.
  std::string folder = thread.validated_root ? *thread.validated_root : runtime.configured_root();
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '/';
  // A failed write is only logged, so the error still reaches the message box and the caller.
  if (auto written = runtime.write_file_bytes(folder + "MVKError.txt", bytes); !written)
    QM_WARN("quillmere_vm", "VM error report could not be written: {}", written.error());

  // The decision is made under the lock and the box opened after its release; otherwise a box
  // waiting for the player would hold up whoever else needs that state.
  bool show = false;
  {
    auto state = thread.system81->lock();
    if (!state->captured_error) {
      show = true;
      // With capture on, the first error is stored, and later ones are not shown while it remains
      // there. With capture mode 0 nothing is stored here, so this function does not silence the
      // next error.
      if (state->error_capture_mode != 0) state->captured_error = text;
    }
  }
  if (show) runtime.show_message_box(std::nullopt, text);
  return text;
}

}  // namespace quillmere::vm
