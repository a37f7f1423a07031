#include "quillmere-vm/src/interpreter/in_place_code.hpp"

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

// The entry of instruction `index` of `program`, whose store's arrays `reader` holds.
InPlaceEntry entry_of(const script::TpProgram& program, const script::TpInstructionStore::Reader& reader,
                      std::size_t index) {
  const script::TpCodeRecord record = reader.record(index);
  InPlaceEntry entry;
  // Only an instruction named by the table runs by its byte; any other goes to the general dispatch.
  if (!record.named_by_its_bytes()) return entry;
  const std::uint8_t code = record.code();
  entry.form = kInPlaceForm[code];
  if (entry.form == 0) return entry;
  entry.byte1 = encoding_byte(record, 1);
  entry.op0 = reads_first_operand_signed(code) ? static_cast<std::uint32_t>(first_operand_signed(record))
                                               : first_operand_unsigned(record);
  entry.op1 = operand_value(record, 1);
  entry.op2 = operand_value(record, 2);
  switch (branch_operand(code)) {
    case 0: entry.op0 = target_index(program, entry.op0); break;
    case 1: entry.op1 = target_index(program, entry.op1); break;
    default: break;
  }
  return entry;
}

}  // namespace

InPlaceCode::InPlaceCode(ProgramRef program)
    : program_(std::move(program)), count_(program_->instructions->size()), blocks_((count_ + kBlock - 1) / kBlock) {}

const InPlaceCode::Block* InPlaceCode::fill(std::size_t block) {
  auto made = std::make_unique<Block>();
  const std::size_t first = block * kBlock;
  const script::TpInstructionStore::Reader reader = program_->instructions->reader();
  for (std::size_t k = 0; k < made->entries.size(); ++k) {
    const std::size_t index = first + k;
    if (k < kBlock && index < count_) made->entries[k] = entry_of(*program_, reader, index);
    else made->entries[k].form = kRelocate;
  }
  blocks_[block] = std::move(made);
  return blocks_[block].get();
}

InPlaceCode& InPlaceCodes::of(std::size_t slot, const ProgramRef& program) {
  if (slot >= codes_.size()) codes_.resize(slot + 1);
  std::unique_ptr<InPlaceCode>& code = codes_[slot];
  if (!code || code->program() != program) [[unlikely]] code = std::make_unique<InPlaceCode>(program);
  return *code;
}

}  // namespace quillmere::vm
