/*
 * Turns assembler source into the bytes of a program in two passes. Parsing collects each line as
 * statements and gathers string literals into a shared pool. A layout pass then sizes the
 * statements with labels and pooled texts still unknown, which fixes all offsets, and an emit pass
 * encodes them again with the real values. The two passes must agree on each statement's size, or
 * offsets already handed out would be wrong. Callers get either the raw bytes or a program loaded
 * from them, and the first error stops the work.
 */
#include "tools/assembler/src/assembler.hpp"

#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <map>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/code_text.hpp"
#include "quillmere-script/src/opcodes.hpp"
#include "tools/assembler/src/encoder.hpp"
#include "tools/assembler/src/syntax.hpp"

namespace quillmere::assembler {

std::string AssembleError::text() const {
  return line == 0 ? message : fmt::format("line {}: {}", line, message);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// An operand as written, before labels are placed.
struct Operand {
  // The kind decides which of the fields below is meaningful.
  enum class Kind : std::uint8_t { Number, Label, PoolText, Bytes } kind = Kind::Number;
  std::int64_t number = 0;
  std::string label;
  // An index, not an offset, because the pool's place is known only after layout.
  std::size_t pool_index = 0;
  Bytes bytes;
};

// One item of the program in source order. A source line may yield several, as labels in front of
// an instruction become statements of their own. The fields are shared by all kinds, and the
// comments beside them say which kind uses them.
struct Statement {
  enum class Kind : std::uint8_t { Label, Instruction, Data, Values, Header, Pool };
  Statement(Kind k, std::size_t l, std::string name = {}) : kind(k), line(l), label(std::move(name)) {}

  Kind kind;
  std::size_t line = 0;
  std::string label;              // Label
  std::uint8_t opcode = 0;        // Instruction
  std::vector<Operand> operands;  // Instruction, Values (and the code size of Header)
  Bytes data;                     // Data
  int value_width = 0;            // Values: 1, 2 or 4
  std::uint32_t header_length = 0;
  // Set by layout() and used by emit(), both to encode at the same offset and to check the size.
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

// The result is a view into the argument's text. The casts matter because std::isspace is
// undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A digit or '$' may not come first, so a number can never be taken for a label.
bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '.')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$')) return false;
  return true;
}

// Accepts an optional '@', then an optional sign, then decimal or 0x digits: "@-0x10" gives -16.
// The whole token must be used up. Magnitudes above 2^40 are refused, which keeps the later signed
// arithmetic on these values far from overflow.
std::optional<std::int64_t> parse_number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s[0] == '@') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > (std::uint64_t{1} << 40)) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// Calls `on_char(i, c)` for every character of `s` outside text literals, until it returns false.
template <typename F>
void scan_outside_texts(std::string_view s, F&& on_char) {
  bool in_text = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_text) {
      // Skips the escaped character, so \" does not end the text.
      if (c == '\\') ++i;
      else if (c == '"') in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (!on_char(i, c)) {
      return;
    }
  }
}

// Splits at commas outside text literals and byte lists.
std::vector<std::string_view> split_operands(std::string_view s) {
  // For example, 1, {0A, 0B}, "x,y" splits into three operands. The views point into the source
  // line.
  std::vector<std::string_view> out;
  bool in_bytes = false;
  std::size_t start = 0;
  scan_outside_texts(s, [&](std::size_t i, char c) {
    if (c == '{') in_bytes = true;
    else if (c == '}') in_bytes = false;
    else if (c == ',' && !in_bytes) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
    return true;
  });
  // Blank input gives no operands at all, but a trailing comma leaves an empty last token, which
  // operand() rejects.
  if (!trim(s).empty()) out.push_back(trim(s.substr(start)));
  return out;
}

// The part of a line before its comment.
std::string_view strip_comment(std::string_view line) {
  std::size_t end = line.size();
  scan_outside_texts(line, [&](std::size_t i, char c) {
    if (c != ';') return true;
    end = i;
    return false;
  });
  return line.substr(0, end);
}

// Bytes are separated by spaces or commas, so "0A, ff 0x1" gives 0A FF 01. Blank input gives an
// empty list.
std::expected<Bytes, std::string> parse_hex_bytes(std::string_view s) {
  Bytes out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != ',') ++j;
    std::string_view token = s.substr(i, j - i);
    // std::from_chars does not accept a 0x prefix in base 16, and dropping it first lets the
    // two-digit limit below count digits only.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v, 16);
    if (token.empty() || token.size() > 2 || ec != std::errc() || ptr != token.data() + token.size())
      return std::unexpected(fmt::format("'{}' is not a hexadecimal byte", s.substr(i, j - i)));
    out.push_back(static_cast<std::uint8_t>(v));
    i = j;
  }
  return out;
}

// Its state only grows and is never cleared, so an object serves for one run().
class Assembler {
public:
  std::expected<Bytes, AssembleError> run(std::string_view source) {
    std::size_t line_number = 0;
    while (!source.empty()) {
      const std::size_t nl = source.find('\n');
      std::string_view line = source.substr(0, nl);
      // The last line may lack a newline. A carriage return before the newline is dropped later by
      // trim().
      source = nl == std::string_view::npos ? std::string_view{} : source.substr(nl + 1);
      ++line_number;
      if (auto r = parse_line(line_number, line); !r) return std::unexpected(AssembleError{line_number, r.error()});
    }
    // Without a .strings directive the pool goes at the end. The statement is added even when no
    // text was used; it then has size 0.
    if (!pool_placed_) statements_.emplace_back(Statement::Kind::Pool, line_number);
    if (auto r = layout(); !r) return std::unexpected(r.error());
    return emit();
  }

private:
  std::expected<void, std::string> parse_line(std::size_t line_number, std::string_view line) {
    std::string_view rest = trim(strip_comment(line));
    // Labels: "name:" in front of anything else.
    for (;;) {
      // Peels off labels one at a time, so "a: b: ret" defines both names at the same offset.
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos || !is_identifier(trim(rest.substr(0, colon)))) break;
      if (rest.substr(0, colon).find('"') != std::string_view::npos) break;
      statements_.emplace_back(Statement::Kind::Label, line_number, std::string(trim(rest.substr(0, colon))));
      rest = trim(rest.substr(colon + 1));
    }
    if (rest.empty()) return {};
    const std::size_t space = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, space);
    const std::string_view args = space == std::string_view::npos ? std::string_view{} : trim(rest.substr(space));
    // Labels are already gone here, so ".loop:" was taken as a label and only a remaining leading
    // dot means a directive.
    if (word.starts_with('.')) return directive(line_number, word, args);
    return instruction(line_number, word, args);
  }

  std::expected<Operand, std::string> operand(std::string_view token) {
    Operand op;
    if (token.starts_with('{')) {
      if (!token.ends_with('}')) return std::unexpected(std::string("a byte list ends with '}'"));
      auto bytes = parse_hex_bytes(token.substr(1, token.size() - 2));
      if (!bytes) return std::unexpected(bytes.error());
      op.kind = Operand::Kind::Bytes;
      op.bytes = std::move(*bytes);
      return op;
    }
    // Tested before numbers and labels, because a text may contain anything.
    if (token.find('"') != std::string_view::npos) {
      auto text = encode_string_literal(token);
      if (!text) return std::unexpected(text.error());
      op.kind = Operand::Kind::PoolText;
      // The pool's size stands for "not found". Equal encoded texts share one entry, so repeated
      // literals cost no extra bytes and resolve to the same offset.
      op.pool_index = pool_.size();
      for (std::size_t i = 0; i < pool_.size(); ++i)
        if (pool_[i] == *text) op.pool_index = i;
      if (op.pool_index == pool_.size()) pool_.push_back(std::move(*text));
      return op;
    }
    // The kind is already Number by default.
    if (auto n = parse_number(token)) {
      op.number = *n;
      return op;
    }
    if (is_identifier(token)) {
      op.kind = Operand::Kind::Label;
      op.label = std::string(token);
      return op;
    }
    return std::unexpected(fmt::format("'{}' is not an operand", token));
  }

  std::expected<std::vector<Operand>, std::string> operands(std::string_view args) {
    std::vector<Operand> out;
    for (std::string_view token : split_operands(args)) {
      auto op = operand(token);
      if (!op) return std::unexpected(op.error());
      out.push_back(std::move(*op));
    }
    return out;
  }

  std::expected<void, std::string> instruction(std::size_t line_number, std::string_view mnemonic,
                                               std::string_view args) {
    Statement st(Statement::Kind::Instruction, line_number);
    auto ops = operands(args);
    if (!ops) return std::unexpected(ops.error());
    // Aliases win over the opcode table. One with a selector of 0 or more puts it in front of the
    // written operands; a negative selector adds nothing, so the operands stay as written.
    if (auto selector = script_extension_alias(mnemonic)) {
      st.opcode = script::kOpScriptExtension;
      if (*selector >= 0) {
        Operand sel;
        sel.number = *selector;
        st.operands.push_back(sel);
      }
    } else if (const script::OpcodeInfo* info = script::opcode_by_mnemonic(mnemonic)) {
      st.opcode = info->code;
    } else {
      return std::unexpected(fmt::format("unknown mnemonic '{}'", mnemonic));
    }
    for (Operand& op : *ops) st.operands.push_back(std::move(op));
    statements_.push_back(std::move(st));
    return {};
  }

  std::expected<void, std::string> directive(std::size_t line_number, std::string_view name, std::string_view args) {
    // Starts as Data; the branches for other kinds overwrite it.
    Statement st(Statement::Kind::Data, line_number);
    if (name == ".byte" || name == ".bytes") {
      auto bytes = parse_hex_bytes(args);
      if (!bytes) return std::unexpected(bytes.error());
      st.data = std::move(*bytes);
    } else if (name == ".zero") {
      auto n = parse_number(args);
      // The count is capped at 2^26 bytes, so a mistyped number cannot request a huge buffer.
      if (!n || *n < 0 || *n > (1 << 26)) return std::unexpected(std::string(".zero takes a count"));
      st.data.assign(static_cast<std::size_t>(*n), 0);
    } else if (name == ".string") {
      auto text = encode_string_literal(args);
      if (!text) return std::unexpected(text.error());
      st.data = std::move(*text);
    } else if (name == ".u8" || name == ".u16" || name == ".u32") {
      st.kind = Statement::Kind::Values;
      st.value_width = name == ".u8" ? 1 : name == ".u16" ? 2 : 4;
      auto ops = operands(args);
      if (!ops) return std::unexpected(ops.error());
      // Only these two kinds resolve to a plain number, which emit() relies on when it reads each
      // value without a check.
      for (const Operand& op : *ops)
        if (op.kind != Operand::Kind::Number && op.kind != Operand::Kind::Label)
          return std::unexpected(fmt::format("{} takes numbers and labels", name));
      st.operands = std::move(*ops);
    } else if (name == ".header") {
      st.kind = Statement::Kind::Header;
      if (!statements_.empty() && statements_.back().kind != Statement::Kind::Label)
        return std::unexpected(std::string(".header must come first"));
      auto ops = operands(args);
      if (!ops || ops->empty() || ops->size() > 2 || (*ops)[0].kind != Operand::Kind::Number)
        return std::unexpected(std::string(".header takes a length and an optional code size"));
      const std::int64_t length = (*ops)[0].number;
      // At least 8 bytes are needed, because emit() stores two 32-bit words at the start of the
      // header.
      if (length < 8 || length > (1 << 24)) return std::unexpected(fmt::format("header length {} is not 8..2^24", length));
      st.header_length = static_cast<std::uint32_t>(length);
      if (ops->size() == 2) st.operands.push_back((*ops)[1]);
    } else if (name == ".strings") {
      // A second pool would append its offsets after the first one's, while operands index only
      // the first set.
      if (pool_placed_) return std::unexpected(std::string(".strings given twice"));
      pool_placed_ = true;
      st.kind = Statement::Kind::Pool;
    } else if (name == ".func") {
      // Has the same effect as writing the name with a colon.
      if (!is_identifier(args)) return std::unexpected(std::string(".func takes a name"));
      st.kind = Statement::Kind::Label;
      st.label = std::string(args);
    } else {
      return std::unexpected(fmt::format("unknown directive '{}'", name));
    }
    statements_.push_back(std::move(st));
    return {};
  }

  // Operand values for the encoder; labels and pooled texts are pending until placed.
  std::expected<std::vector<AsmOperand>, std::string> values(const std::vector<Operand>& ops, bool placed) {
    std::vector<AsmOperand> out;
    for (const Operand& op : ops) {
      switch (op.kind) {
        case Operand::Kind::Number: out.push_back(AsmOperand::of(op.number)); break;
        case Operand::Kind::Bytes: out.push_back(AsmOperand::of_bytes(op.bytes)); break;
        case Operand::Kind::PoolText:
          out.push_back(placed ? AsmOperand::of(static_cast<std::int64_t>(pool_offsets_[op.pool_index]))
                               : AsmOperand::pending());
          break;
        case Operand::Kind::Label: {
          if (!placed) {
            out.push_back(AsmOperand::pending());
            break;
          }
          auto it = labels_.find(op.label);
          if (it == labels_.end()) return std::unexpected(fmt::format("undefined label '{}'", op.label));
          out.push_back(AsmOperand::of(static_cast<std::int64_t>(it->second)));
          break;
        }
      }
    }
    return out;
  }

  std::expected<void, AssembleError> layout() {
    std::uint64_t offset = 0;
    for (Statement& st : statements_) {
      st.offset = offset;
      switch (st.kind) {
        case Statement::Kind::Label:
          // A label takes no bytes, so it names the offset of whatever follows it.
          if (!labels_.emplace(st.label, offset).second)
            return std::unexpected(AssembleError{st.line, fmt::format("label '{}' defined twice", st.label)});
          break;
        case Statement::Kind::Instruction: {
          // Cannot fail while nothing is placed, so the result is used unchecked below.
          auto ops = values(st.operands, false);
          // The bytes are thrown away; only their count is kept.
          auto bytes = encode_instruction(st.opcode, *ops, offset);
          if (!bytes) return std::unexpected(AssembleError{st.line, bytes.error()});
          st.size = bytes->size();
          break;
        }
        case Statement::Kind::Data: st.size = st.data.size(); break;
        case Statement::Kind::Values: st.size = st.operands.size() * static_cast<std::size_t>(st.value_width); break;
        case Statement::Kind::Header: st.size = st.header_length; break;
        case Statement::Kind::Pool:
          // The whole pool is placed here, including texts from lines after the .strings
          // directive, because parsing has finished. For a pool at 0x40 with texts of 3 and 5
          // bytes, the offsets are 0x40 and 0x43 and the size is 8.
          for (const Bytes& text : pool_) {
            pool_offsets_.push_back(offset + st.size);
            st.size += text.size();
          }
          break;
      }
      offset += st.size;
    }
    total_size_ = offset;
    // Label and pool offsets never exceed the total, so this one check keeps all of them within 32
    // bits.
    if (total_size_ > UINT32_MAX) return std::unexpected(AssembleError{0, "program larger than 4 GiB"});
    return {};
  }

  // Walks the statements in the same order as layout(), appending to `out`, so the buffer's length
  // is the current offset.
  std::expected<Bytes, AssembleError> emit() {
    Bytes out;
    out.reserve(static_cast<std::size_t>(total_size_));
    for (const Statement& st : statements_) {
      auto fail = [&](std::string message) { return std::unexpected(AssembleError{st.line, std::move(message)}); };
      switch (st.kind) {
        case Statement::Kind::Label: break;
        case Statement::Kind::Instruction: {
          auto ops = values(st.operands, true);
          if (!ops) return fail(ops.error());
          auto bytes = encode_instruction(st.opcode, *ops, st.offset);
          if (!bytes) return fail(bytes.error());
          out.insert(out.end(), bytes->begin(), bytes->end());
          break;
        }
        case Statement::Kind::Data: out.insert(out.end(), st.data.begin(), st.data.end()); break;
        case Statement::Kind::Values: {
          auto ops = values(st.operands, true);
          if (!ops) return fail(ops.error());
          // Both signed and unsigned readings are allowed: one byte takes -128..255, two bytes
          // -32768..65535.
          const std::int64_t max = st.value_width == 4 ? INT64_C(0xFFFFFFFF) : (INT64_C(1) << (8 * st.value_width)) - 1;
          for (const AsmOperand& v : *ops) {
            const std::int64_t n = *v.number;
            if (n > max || n < -(max / 2) - 1) return fail(fmt::format("value {} does not fit in {} byte(s)", n, st.value_width));
            // Writes the low byte first. Going through an unsigned type keeps the two's complement
            // bits, so -2 as .u16 becomes FE FF.
            for (int i = 0; i < st.value_width; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
          }
          break;
        }
        case Statement::Kind::Header: {
          // By default everything after the header counts as code: a header of 16 in a program of
          // 100 bytes gives 84.
          std::int64_t code_size = static_cast<std::int64_t>(total_size_) - st.header_length;
          if (!st.operands.empty()) {
            auto ops = values(st.operands, true);
            if (!ops) return fail(ops.error());
            code_size = *(*ops)[0].number;
            // A label's offset counts from the start of the program, header included, so the
            // header is taken off: a label at 84 with a header of 16 gives 68. A plain number is
            // used as written.
            if (st.operands[0].kind == Operand::Kind::Label) code_size -= st.header_length;
          }
          if (code_size < 0 || code_size > UINT32_MAX) return fail(fmt::format("code size {} is not a u32", code_size));
          // Bytes after the two stored words stay zero.
          Bytes header(st.header_length, 0);
          platform::store_le<std::uint32_t>(header.data(), st.header_length);
          platform::store_le<std::uint32_t>(header.data() + 4, static_cast<std::uint32_t>(code_size));
          out.insert(out.end(), header.begin(), header.end());
          break;
        }
        case Statement::Kind::Pool:
          for (const Bytes& text : pool_) out.insert(out.end(), text.begin(), text.end());
          break;
      }
      // Guards the offsets handed out by layout(): if a real value encoded longer or shorter than
      // its pending form, every later label would point to the wrong place.
      if (out.size() != st.offset + st.size) return fail("operand changed the instruction's size");
    }
    return out;
  }

  std::vector<Statement> statements_;
  // Distinct encoded texts in order of first use. Entries are never removed or moved, so an
  // operand's index stays valid.
  std::vector<Bytes> pool_;
  // Parallel to pool_, and empty until layout() reaches the pool statement.
  std::vector<std::uint64_t> pool_offsets_;
  bool pool_placed_ = false;
  std::map<std::string, std::uint64_t, std::less<>> labels_;
  std::uint64_t total_size_ = 0;
};

}  // namespace

// Each call gets a new Assembler, so no labels or texts carry over between sources.
std::expected<std::vector<std::uint8_t>, AssembleError> assemble(std::string_view source) {
  return Assembler().run(source);
}

// Loading is tried only when assembling succeeded; otherwise the assembler's error is returned
// with its line.
std::expected<script::TpProgram, AssembleError> assemble_program(std::string_view source,
                                                                 std::optional<std::string> script_name) {
  auto bytes = assemble(source);
  if (!bytes) return std::unexpected(bytes.error());
  return script::load_tp_program(std::move(script_name), *bytes);
}

}  // namespace quillmere::assembler
