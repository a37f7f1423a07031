#include "quillmere-vm/src/interpreter/in_place_code.hpp"

#include <iterator>
#include <limits>
#include <utility>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/fast_path.hpp"

namespace quillmere::vm {

namespace {

// The index of the instruction at code offset `offset`, as jump_to_code_offset finds it without
// decoding anything; kNoTarget when the offset map has none.
std::uint32_t target_index(const script::TpProgram& program, std::uint32_t offset) {
  const auto& labels = *program.labels;
  const auto it = labels.find(offset);
  if (it == labels.end() || it->second >= kNoTarget) return kNoTarget;
  return static_cast<std::uint32_t>(it->second);
}

// The entry of push_string (instruction `index`): kPushCodeText when it pushes a code-space address;
// no form when it pushes a Str (which allocates) or nothing.
InPlaceEntry code_text_entry(const script::TpProgram& program, std::size_t index) {
  InPlaceEntry entry;
  const auto& instructions = *program.instructions;
  const auto offset = pushed_code_text_offset(program, instructions[index]);
  if (!offset) return entry;
  entry.form = kPushCodeText;
  entry.op0 = *offset - static_cast<std::uint32_t>(instructions.offset_at(0));
  return entry;
}

// The entry of instruction `index` of `program`, whose store's arrays `reader` holds.
InPlaceEntry entry_of(const script::TpProgram& program, const script::TpInstructionStore::Reader& reader,
                      std::size_t index) {
  const script::TpCodeRecord record = reader.record(index);
  InPlaceEntry entry;
  // Only an instruction named by the table runs by its byte; any other goes to the general dispatch.
  if (!record.named_by_its_bytes()) return entry;
  const std::uint8_t code = record.code();
  if (code == 0x05) return code_text_entry(program, index);
  if (code == 0x80 || code == 0x81) {
    entry.form = kSystemCall;
    entry.byte1 = encoding_byte(record, 1);
    entry.op0 = code;
    return entry;
  }
  entry.form = kInPlaceForm[code];
  if (entry.form == 0) return entry;
  entry.byte1 = encoding_byte(record, 1);
  entry.op0 = reads_first_operand_signed(code) ? static_cast<std::uint32_t>(first_operand_signed(record))
                                               : first_operand_unsigned(record);
  entry.op1 = operand_value(record, 1);
  entry.op2 = operand_value(record, 2);
  switch (branch_operand(code)) {
    case 0: entry.op0 = target_index(program, entry.op0); break;
    case 1:
      entry.op1 = target_index(program, entry.op1);
      entry.taken = taken_by_order(entry.byte1);
      break;
    default: break;
  }
  return entry;
}

// The binary opcodes whose in-place form a push fuses with.
bool fusable_binary(std::uint8_t code) {
  return (code >= 0x20 && code <= 0x2B && code != 0x28) || (code >= 0x30 && code <= 0x35) || code == 0x38 ||
         code == 0x39;
}

// Instruction `index` (a push of an immediate, read into `entry`) fused with the instruction after it
// when that one pops the pushed value at once; `entry` as it is otherwise.
InPlaceEntry fused_with_next(const script::TpProgram& program, const script::TpInstructionStore::Reader& reader,
                             std::size_t index, std::size_t count, InPlaceEntry entry) {
  if (index + 1 >= count) return entry;
  const InPlaceEntry next = entry_of(program, reader, index + 1);
  if (next.form == 0 || next.form > std::size(kInPlaceBytes)) return entry;
  const std::uint8_t code = kInPlaceBytes[next.form - 1];
  InPlaceEntry fused = entry;
  if (fusable_binary(code)) {
    fused.form = static_cast<std::uint8_t>(kFusedPushBinary + (code - 0x20));
    fused.byte1 = code;
  } else if (code == 0x08) {
    fused.form = kFusedPushLoad;
    fused.byte1 = next.byte1;
  } else if (code == 0x3B) {
    fused.form = kFusedPushCompareJump;
    fused.byte1 = next.byte1;
    fused.taken = next.taken;
    fused.op1 = next.op1;
  } else if (code == 0x37) {
    const auto pushed = static_cast<std::int32_t>(entry.op0);
    const bool holds = eval_condition(next.byte1 & 0x0F, pushed, static_cast<std::int32_t>(next.op2)) != 0;
    fused.form = kFusedPushCompareJumpImmediate;
    fused.op1 = holds == ((next.byte1 & 0x80) != 0) ? next.op1 : static_cast<std::uint32_t>(index + 2);
  }
  return fused;
}

}  // namespace

InPlaceCode::InPlaceCode(ProgramRef program)
    : program_(std::move(program)), count_(program_->instructions->size()), blocks_((count_ + kBlock - 1) / kBlock) {}

InPlaceCode::Block* InPlaceCode::fill(std::size_t block) {
  auto made = std::make_unique<Block>();
  const std::size_t first = block * kBlock;
  const script::TpInstructionStore::Reader reader = program_->instructions->reader();
  for (std::size_t k = 0; k < made->entries.size(); ++k) {
    const std::size_t index = first + k;
    if (k < kBlock && index < count_) {
      made->entries[k] = entry_of(*program_, reader, index);
      const std::uint8_t form = made->entries[k].form;
      if (form != 0 && form <= std::size(kInPlaceBytes) && kInPlaceBytes[form - 1] <= 0x02)
        made->entries[k] = fused_with_next(*program_, reader, index, count_, made->entries[k]);
    } else {
      made->entries[k].form = kRelocate;
    }
  }
  blocks_[block] = std::move(made);
  return blocks_[block].get();
}

InPlaceCode& InPlaceCodes::made(std::size_t slot, const ProgramRef& program) {
  if (slot >= codes_.size()) codes_.resize(slot + 1);
  std::unique_ptr<InPlaceCode>& code = codes_[slot];
  if (!code || code->program() != program) code = std::make_unique<InPlaceCode>(program);
  return *code;
}

}  // namespace quillmere::vm
