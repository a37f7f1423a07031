// The decoded listing of a program in assembler syntax. Each byte of the file is printed once: as an
// instruction when encoding the decoded operands gives back exactly its bytes, otherwise as `.bytes`
// (cut, truncated and unknown instructions, non-shortest varints, data).

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>
#include <unordered_set>

#include "quillmere-script/src/opcodes.hpp"
#include "tools/assembler/src/assembler.hpp"
#include "tools/assembler/src/encoder.hpp"
#include "tools/assembler/src/syntax.hpp"

namespace quillmere::assembler {
namespace {

using script::TpInstruction;
using script::TpOperand;

constexpr std::size_t kBytesPerLine = 16;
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
    out.append(code.size() < kCommentColumn ? kCommentColumn - code.size() : 1, ' ');
    out += "; ";
    out += comment;
  }
  out += '\n';
}

class Listing {
public:
  Listing(std::span<const std::uint8_t> bytes, std::string_view name)
      : bytes_(bytes), name_(name), region_(script::tp_code_region(bytes)),
        program_(script::load_tp_program(std::string(name), bytes)) {}

  std::string run() {
    select_instructions();
    collect_labels();
    std::string out;
    out += fmt::format("; {}: {} bytes, {} instructions, {} functions\n", name_.empty() ? "program" : name_,
                       bytes_.size(), program_.instructions->size(), program_.functions->size());
    if (region_.has_header)
      out += fmt::format("; header {} bytes, declared code size {}, code end 0x{:08X}\n", region_.header_length,
                         region_.code_size, region_.code_end);
    for (const std::string& w : program_.warnings) out += fmt::format("; warning {}\n", w);

    std::size_t pos = 0;
    if (region_.has_header) {
      print_header(out);
      pos = region_.header_length;
    }
    while (pos < bytes_.size()) {
      print_label(out, pos);
      if (auto it = chosen_.find(pos); it != chosen_.end()) {
        print_instruction(out, *it->second);
        pos += it->second->length();
        continue;
      }
      pos = print_data(out, pos);
    }
    print_label(out, bytes_.size());
    return out;
  }

private:
  // The instructions to print: by offset, the first one at each offset, none overlapping another.
  void select_instructions() {
    std::vector<const TpInstruction*> all;
    for (const TpInstruction& ins : *program_.instructions) all.push_back(&ins);
    std::ranges::stable_sort(all, {}, &TpInstruction::offset);
    std::size_t covered_to = region_.has_header ? region_.header_length : 0;
    for (const TpInstruction* ins : all) {
      if (ins->offset < covered_to || ins->length() == 0) continue;
      chosen_.emplace(static_cast<std::size_t>(ins->offset), ins);
      covered_to = static_cast<std::size_t>(ins->offset + ins->length());
    }
  }

  // Targets that can carry a label: an instruction start or a byte outside every printed instruction.
  bool can_label(std::uint64_t target) const {
    if (target > bytes_.size()) return false;
    if (region_.has_header && target < region_.header_length) return false;
    auto it = chosen_.upper_bound(static_cast<std::size_t>(target));
    if (it == chosen_.begin()) return true;
    --it;
    return it->first == target || target >= it->first + it->second->length();
  }

  void collect_labels() {
    std::unordered_set<std::uint32_t> functions;
    for (const script::TpFunction& f : *program_.functions) functions.insert(f.offset);
    auto add = [&](std::uint64_t target) {
      if (!can_label(target)) return;
      const auto t = static_cast<std::uint32_t>(target);
      labels_.emplace(t, fmt::format("{}_{:08X}", functions.contains(t) ? "sub" : "L", t));
    };
    for (const auto& [offset, ins] : chosen_) {
      const auto values = operands_of(*ins);
      for (std::size_t i = 0; i < ins->operands.size(); ++i) {
        const auto kind = ins->operands[i].kind();
        if (kind == TpOperand::Kind::Offset || kind == TpOperand::Kind::String) {
          add(static_cast<std::uint64_t>(*values[i].number));
          if (kind == TpOperand::Kind::String) texts_.insert(static_cast<std::size_t>(*values[i].number));
        }
      }
    }
  }

  void print_label(std::string& out, std::size_t pos) {
    auto it = labels_.find(static_cast<std::uint32_t>(pos));
    if (it == labels_.end() || pos > UINT32_MAX) return;
    if (it->second.starts_with("sub_")) out += fmt::format(".func {}\n", it->second);
    else out += fmt::format("{}:\n", it->second);
  }

  void print_header(std::string& out) {
    const auto header = bytes_.first(region_.header_length);
    const bool zero_padding = std::ranges::all_of(header.subspan(8), [](std::uint8_t b) { return b == 0; });
    if (!zero_padding) {
      print_bytes(out, 0, region_.header_length, "header with non-zero padding");
      return;
    }
    const bool whole_file = std::uint64_t{region_.header_length} + region_.code_size == bytes_.size();
    if (whole_file) out += fmt::format(".header {}\n", region_.header_length);
    else out += fmt::format(".header {}, {}\n", region_.header_length, region_.code_size);
  }

  void print_bytes(std::string& out, std::size_t from, std::size_t to, std::string_view comment) {
    for (std::size_t p = from; p < to; p += kBytesPerLine) {
      const std::size_t end = std::min(to, p + kBytesPerLine);
      emit_line(out, "    .bytes " + hex_bytes(bytes_.subspan(p, end - p)),
                p == from ? fmt::format("{:08X}{}{}", p, comment.empty() ? "" : " ", comment) : fmt::format("{:08X}", p));
    }
  }

  std::string target_text(std::uint64_t target) const {
    if (auto it = labels_.find(static_cast<std::uint32_t>(target)); it != labels_.end() && target <= UINT32_MAX)
      return it->second;
    return fmt::format("@0x{:X}", target);
  }

  std::string describe(const TpInstruction& ins) const {
    std::string d = ins.opcode.known ? std::string(ins.opcode.name) : fmt::format("unknown 0x{:02X}", ins.opcode.code);
    if (ins.warning) d += " (" + *ins.warning + ")";
    return d;
  }

  void print_instruction(std::string& out, const TpInstruction& ins) {
    const std::size_t offset = static_cast<std::size_t>(ins.offset);
    const auto raw = ins.raw.bytes();
    const auto values = operands_of(ins);
    auto encoded = ins.opcode.known && !ins.warning ? encode_instruction(ins.opcode.code, values, ins.offset)
                                                    : std::expected<std::vector<std::uint8_t>, std::string>();
    if (!ins.opcode.known || ins.warning || !encoded || !std::ranges::equal(*encoded, raw)) {
      print_bytes(out, offset, offset + raw.size(), describe(ins));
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
      code += i == first_operand ? " " : ", ";
      const TpOperand& op = ins.operands[i];
      switch (op.kind()) {
        case TpOperand::Kind::U8:
        case TpOperand::Kind::U16: code += std::to_string(op.number()); break;
        case TpOperand::Kind::U32: code += fmt::format("0x{:X}", op.number()); break;
        case TpOperand::Kind::I32: code += std::to_string(op.as_i32()); break;
        case TpOperand::Kind::Offset:
        case TpOperand::Kind::String: code += target_text(static_cast<std::uint64_t>(*values[i].number)); break;
        case TpOperand::Kind::Raw: code += "{" + hex_bytes(op.raw_bytes()) + "}"; break;
      }
    }
    std::string comment = fmt::format("{:08X}: {}", offset, hex_bytes(raw));
    if (ins.known_call) comment += fmt::format("  {}", *ins.known_call);
    for (const TpOperand& op : ins.operands)
      if (op.kind() == TpOperand::Kind::String) comment += fmt::format("  \"{}\"", escape_literal_text(op.text()));
    emit_line(out, code, comment);
  }

  // Data from `pos` up to the next instruction or label; returns where it stopped.
  std::size_t print_data(std::string& out, std::size_t pos) {
    std::size_t end = bytes_.size();
    if (auto it = chosen_.upper_bound(pos); it != chosen_.end()) end = std::min(end, it->first);
    if (auto it = labels_.upper_bound(static_cast<std::uint32_t>(pos)); it != labels_.end())
      end = std::min<std::size_t>(end, it->first);
    if (texts_.contains(pos)) {
      const auto rest = bytes_.subspan(pos, end - pos);
      const auto nul = std::ranges::find(rest, std::uint8_t{0});
      if (nul != rest.end()) {
        const std::size_t length = static_cast<std::size_t>(nul - rest.begin()) + 1;
        if (auto literal = string_literal_for(rest.first(length))) {
          emit_line(out, "    .string " + *literal, fmt::format("{:08X}", pos));
          return pos + length;
        }
      }
    }
    print_bytes(out, pos, end, "");
    return end;
  }

  std::span<const std::uint8_t> bytes_;
  std::string_view name_;
  script::TpCodeRegion region_;
  script::TpProgram program_;
  std::map<std::size_t, const TpInstruction*> chosen_;
  std::map<std::uint32_t, std::string> labels_;
  std::set<std::size_t> texts_;
};

}  // namespace

std::string tp_listing(std::span<const std::uint8_t> bytes, std::string_view name) {
  return Listing(bytes, name).run();
}

}  // namespace quillmere::assembler
