// The decoded listing of a program in assembler syntax. Each byte of the file is printed once: as an
// instruction when encoding the decoded operands gives back exactly its bytes, otherwise as `.bytes`
// (cut, truncated and unknown instructions, non-shortest varints, data).

#include <algorithm>
#include <fmt/format.h>

#include "quillmere-script/src/opcodes.hpp"
#include "tools/assembler/src/assembler.hpp"
#include "tools/assembler/src/encoder.hpp"
#include "tools/assembler/src/syntax.hpp"

namespace quillmere::assembler {
namespace {

using script::TpInstruction;
using script::TpOperand;

constexpr std::size_t kBytesPerLine = 16;
// Comments line up at this column unless the code before them already reaches it.
constexpr std::size_t kCommentColumn = 40;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

void emit_line(std::string& out, std::string_view code, std::string_view comment) {
  out += code;
  if (!comment.empty()) {
    // Code of 10 characters gets 30 spaces; code of 40 or more gets one, so the comment never
    // touches it.
    out.append(code.size() < kCommentColumn ? kCommentColumn - code.size() : 1, ' ');
    out += "; ";
    out += comment;
  }
  out += '\n';
}

// Lines go to the writer in blocks of about this many bytes, so a listing never sits in memory whole.
constexpr std::size_t kFlushBytes = 64 * 1024;

// Loads the program on construction, then prints it in one call of run(). It keeps views of the
// bytes and the name and a reference to the writer, so all three must outlive it.
class Listing {
public:
  Listing(std::span<const std::uint8_t> bytes, std::string_view name, const ListingWriter& write)
      : bytes_(bytes), name_(name), region_(script::tp_code_region(bytes)),
        program_(script::load_tp_program(std::string(name), bytes)), write_(write) {}

  void run() {
    const script::TpInstructionStore& instructions = *program_.instructions;
    // The order matters: collect_labels() reads chosen_ to find targets and to judge which can
    // carry a label, and the printing below searches the sorted label list.
    select_instructions();
    collect_labels();
    out_ += fmt::format("; {}: {} bytes, {} instructions, {} functions\n", name_.empty() ? "program" : name_,
                        bytes_.size(), instructions.size(), program_.functions->size());
    if (region_.has_header)
      out_ += fmt::format("; header {} bytes, declared code size {}, code end 0x{:08X}\n", region_.header_length,
                          region_.code_size, region_.code_end);
    for (const std::string& w : program_.warnings) {
      out_ += fmt::format("; warning {}\n", w);
      flush_if_full();
    }

    std::size_t pos = 0;
    if (region_.has_header) {
      print_header();
      pos = region_.header_length;
    }
    // Instructions and labels are printed in offset order: one cursor walks each.
    std::size_t next_chosen = 0;
    // Each turn prints what starts at `pos` and moves past it, so no byte is skipped or printed
    // twice. The loop ends because chosen instructions are never empty and print_data() stops only
    // at an instruction, a label or the file end beyond `pos`.
    while (pos < bytes_.size()) {
      print_label(pos);
      while (next_chosen < chosen_.size() && offset_of(chosen_[next_chosen]) < pos) ++next_chosen;
      if (next_chosen < chosen_.size() && offset_of(chosen_[next_chosen]) == pos) {
        const script::TpInstruction ins = instructions[chosen_[next_chosen]];
        print_instruction(ins);
        pos += ins.length();
      } else {
        pos = print_data(pos, next_chosen);
      }
      flush_if_full();
    }
    // A target may equal the file size, a position that the loop above does not visit, so its
    // label is printed here.
    print_label(bytes_.size());
    flush();
  }

private:
  std::uint64_t offset_of(std::uint32_t index) const { return program_.instructions->offset_at(index); }
  std::size_t length_of(std::uint32_t index) const { return (*program_.instructions)[index].length(); }

  void flush_if_full() {
    if (out_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (!out_.empty()) write_(out_);
    out_.clear();
  }

  // The instructions to print: by offset, the first one at each offset, none overlapping another.
  void select_instructions() {
    const script::TpInstructionStore& instructions = *program_.instructions;
    std::vector<std::uint32_t> all(instructions.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
    // The main sweep is in offset order already; only fragments past the code end need moving.
    std::ranges::stable_sort(all, {}, [&](std::uint32_t i) { return instructions.offset_at(i); });
    // Starting behind the header keeps out any instruction that begins inside it, since the header
    // is printed on its own.
    std::size_t covered_to = region_.has_header ? region_.header_length : 0;
    for (const std::uint32_t i : all) {
      const std::uint64_t offset = instructions.offset_at(i);
      const std::size_t length = length_of(i);
      // Among overlapping instructions the earliest start wins. After one at 0x10 of length 5, one
      // at 0x12 is dropped and one at 0x15 is kept. Among equal offsets the stable sort lets the
      // first in the store win.
      if (offset < covered_to || length == 0) continue;
      chosen_.push_back(i);
      covered_to = static_cast<std::size_t>(offset + length);
    }
    chosen_.shrink_to_fit();
  }

  // Targets that can carry a label: an instruction start or a byte outside every printed instruction.
  bool can_label(std::uint64_t target) const {
    // The offset just past the last byte is still a valid place for a label.
    if (target > bytes_.size()) return false;
    // Printing of labels starts behind the header, so a label inside it would be used but never
    // defined.
    if (region_.has_header && target < region_.header_length) return false;
    // The last chosen instruction starting at or before the target.
    auto it = std::ranges::upper_bound(chosen_, target, {}, [&](std::uint32_t i) { return offset_of(i); });
    if (it == chosen_.begin()) return true;
    --it;
    // With an instruction at 0x20 of length 3, targets 0x20 and 0x23 pass, but 0x21 and 0x22 fall
    // inside it. Those have no line of their own to carry a label, and target_text() writes them
    // as plain offsets.
    return offset_of(*it) == target || target >= offset_of(*it) + length_of(*it);
  }

  void collect_labels() {
    for (const std::uint32_t index : chosen_) {
      const script::TpInstruction ins = (*program_.instructions)[index];
      // Checked first so that operands_of() builds its vector only for instructions that have a
      // target.
      bool has_target = false;
      for (const script::TpOperandView op : ins.operands)
        has_target |= op.kind() == TpOperand::Kind::Offset || op.kind() == TpOperand::Kind::String;
      if (!has_target) continue;
      const auto values = operands_of(ins);
      for (std::size_t i = 0; i < ins.operands.size(); ++i) {
        const auto kind = ins.operands[i].kind();
        if (kind != TpOperand::Kind::Offset && kind != TpOperand::Kind::String) continue;
        // operands_of() gives one value per operand in the same order, and for these two kinds it
        // is always a number, so the index and the dereference hold.
        const auto target = static_cast<std::uint64_t>(*values[i].number);
        if (can_label(target)) labels_.push_back(static_cast<std::uint32_t>(target));
        // Recorded even when the target cannot carry a label; print_data() looks texts up by
        // offset alone.
        if (kind == TpOperand::Kind::String) texts_.push_back(static_cast<std::uint32_t>(target));
      }
    }
    // Many instructions can share a target. The binary searches need ascending order, and one
    // entry per target is enough.
    const auto sort_unique = [](std::vector<std::uint32_t>& v) {
      std::ranges::sort(v);
      v.erase(std::ranges::unique(v).begin(), v.end());
      v.shrink_to_fit();
    };
    sort_unique(labels_);
    sort_unique(texts_);
  }

  bool has_label(std::uint64_t target) const {
    // The range test must come before the narrowing cast, or 0x100000010 would match a label at
    // 0x10.
    return target <= UINT32_MAX && std::ranges::binary_search(labels_, static_cast<std::uint32_t>(target));
  }
  bool is_function(std::uint32_t target) const {
    // Needs the program's functions to be in ascending order of offset.
    return std::ranges::binary_search(*program_.functions, target, {}, &script::TpFunction::offset);
  }
  // Definitions and uses both take their names from here, so they agree: 0x1A0 becomes
  // sub_000001A0 if a function starts there, otherwise L_000001A0.
  std::string label_name(std::uint32_t target) const {
    return fmt::format("{}_{:08X}", is_function(target) ? "sub" : "L", target);
  }

  void print_label(std::size_t pos) {
    if (!has_label(pos)) return;
    const auto target = static_cast<std::uint32_t>(pos);
    if (is_function(target)) out_ += fmt::format(".func {}\n", label_name(target));
    else out_ += fmt::format("{}:\n", label_name(target));
  }

  void print_header() {
    const auto header = bytes_.first(region_.header_length);
    // The .header line carries only a length and a code size, so padding with any other content
    // has to be printed as raw bytes to survive reassembly.
    const bool zero_padding = std::ranges::all_of(header.subspan(8), [](std::uint8_t b) { return b == 0; });
    if (!zero_padding) {
      print_bytes(0, region_.header_length, "header with non-zero padding");
      return;
    }
    // The code size is left out when header and code fill the file exactly: a 32-byte header with
    // 968 bytes of code in a 1000-byte file prints as `.header 32`.
    const bool whole_file = std::uint64_t{region_.header_length} + region_.code_size == bytes_.size();
    if (whole_file) out_ += fmt::format(".header {}\n", region_.header_length);
    else out_ += fmt::format(".header {}, {}\n", region_.header_length, region_.code_size);
  }

  void print_bytes(std::size_t from, std::size_t to, std::string_view comment) {
    // A run of 40 bytes becomes lines of 16, 16 and 8. Only the first carries the caller's
    // comment; the others show just their offset.
    for (std::size_t p = from; p < to; p += kBytesPerLine) {
      const std::size_t end = std::min(to, p + kBytesPerLine);
      emit_line(out_, "    .bytes " + hex_bytes(bytes_.subspan(p, end - p)),
                p == from ? fmt::format("{:08X}{}{}", p, comment.empty() ? "" : " ", comment) : fmt::format("{:08X}", p));
      // One run of data can be far larger than a block, so the buffer is also checked between its
      // lines.
      flush_if_full();
    }
  }

  std::string target_text(std::uint64_t target) const {
    if (has_label(target)) return label_name(static_cast<std::uint32_t>(target));
    return fmt::format("@0x{:X}", target);
  }

  std::string describe(const TpInstruction& ins) const {
    std::string d = ins.opcode.known ? std::string(ins.opcode.name) : fmt::format("unknown 0x{:02X}", ins.opcode.code);
    if (ins.warning) d += " (" + *ins.warning + ")";
    return d;
  }

  void print_instruction(const TpInstruction& ins) {
    const std::size_t offset = static_cast<std::size_t>(ins.offset);
    const auto raw = ins.raw.bytes();
    const auto values = operands_of(ins);
    // Unknown instructions and those with a warning are not encoded. They get an empty result
    // here, and the test below sends them to .bytes before it is looked at.
    auto encoded = ins.opcode.known && !ins.warning ? encode_instruction(ins.opcode.code, values, ins.offset)
                                                    : std::expected<std::vector<std::uint8_t>, std::string>();
    // Decoding may lose how a value was spelled. A varint stored as 80 00 decodes to 0 and encodes
    // again as 00, so printing its mnemonic would change the file.
    if (!ins.opcode.known || ins.warning || !encoded || !std::ranges::equal(*encoded, raw)) {
      print_bytes(offset, offset + raw.size(), describe(ins));
      return;
    }

    std::string code = "    ";
    std::size_t first_operand = 0;
    if (ins.opcode.code == script::kOpScriptExtension && ins.opcode.name != "script_call") {
      code += ins.opcode.name;  // the selector is implied by the name
      first_operand = 1;
    } else {
      code += ins.opcode.name;
    }
    for (std::size_t i = first_operand; i < ins.operands.size(); ++i) {
      // Compared with first_operand rather than 0, so a skipped selector leaves no stray comma.
      code += i == first_operand ? " " : ", ";
      const script::TpOperandView op = ins.operands[i];
      switch (op.kind()) {
        case TpOperand::Kind::U8:
        case TpOperand::Kind::U16: code += std::to_string(op.number()); break;
        case TpOperand::Kind::U32: code += fmt::format("0x{:X}", op.number()); break;
        case TpOperand::Kind::I32: code += std::to_string(op.as_i32()); break;
        case TpOperand::Kind::Offset:
        // The offset comes from `values`, because a text operand's view is used here only for its
        // characters, which go into the comment.
        case TpOperand::Kind::String: code += target_text(static_cast<std::uint64_t>(*values[i].number)); break;
        case TpOperand::Kind::Raw: code += "{" + hex_bytes(op.raw_bytes()) + "}"; break;
      }
    }
    std::string comment = fmt::format("{:08X}: {}", offset, hex_bytes(raw));
    if (ins.known_call) comment += fmt::format("  {}", *ins.known_call);
    for (const script::TpOperandView op : ins.operands)
      if (op.kind() == TpOperand::Kind::String) comment += fmt::format("  \"{}\"", escape_literal_text(op.text()));
    emit_line(out_, code, comment);
  }

  // Data from `pos` up to the next instruction (chosen_[next_chosen] is the first one not before `pos`)
  // or label; returns where it stopped.
  std::size_t print_data(std::size_t pos, std::size_t next_chosen) {
    std::size_t end = bytes_.size();
    if (next_chosen < chosen_.size()) end = std::min<std::size_t>(end, offset_of(chosen_[next_chosen]));
    // Finds the first label strictly after `pos`; one at `pos` itself has already been printed by
    // run().
    if (auto it = std::ranges::upper_bound(labels_, static_cast<std::uint32_t>(std::min<std::size_t>(pos, UINT32_MAX)));
        it != labels_.end() && pos < UINT32_MAX)
      end = std::min<std::size_t>(end, *it);
    if (pos <= UINT32_MAX && std::ranges::binary_search(texts_, static_cast<std::uint32_t>(pos))) {
      const auto rest = bytes_.subspan(pos, end - pos);
      // The search stays within `rest`, so a text with a label in its middle finds no terminator
      // before the cut and is printed as bytes up to that label.
      const auto nul = std::ranges::find(rest, std::uint8_t{0});
      if (nul != rest.end()) {
        // The terminating zero is counted, so the returned position lies behind it.
        const std::size_t length = static_cast<std::size_t>(nul - rest.begin()) + 1;
        // Without a literal for these bytes the whole stretch falls through to .bytes.
        if (auto literal = string_literal_for(rest.first(length))) {
          emit_line(out_, "    .string " + *literal, fmt::format("{:08X}", pos));
          return pos + length;
        }
      }
    }
    print_bytes(pos, end, "");
    return end;
  }

  std::span<const std::uint8_t> bytes_;
  std::string_view name_;
  script::TpCodeRegion region_;
  script::TpProgram program_;
  const ListingWriter& write_;
  std::string out_;                     // lines not yet handed to the writer
  std::vector<std::uint32_t> chosen_;  // indices of the printed instructions, by offset
  std::vector<std::uint32_t> labels_;  // targets that carry a label, ascending
  std::vector<std::uint32_t> texts_;   // push_string targets, ascending
};

}  // namespace

void write_tp_listing(std::span<const std::uint8_t> bytes, std::string_view name, const ListingWriter& write) {
  Listing(bytes, name, write).run();
}

std::string tp_listing(std::span<const std::uint8_t> bytes, std::string_view name) {
  std::string out;
  // Blocks arrive in file order, so appending them gives the complete text.
  write_tp_listing(bytes, name, [&out](std::string_view text) { out += text; });
  return out;
}

}  // namespace quillmere::assembler
