#include "quillmere-script/src/scenario_listing.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/text/charset.hpp"

namespace quillmere::script {
namespace {

using platform::load_le;

// --- Mnemonic table ---------------------------------------------------------------------------------

struct NamedOpcode {
  std::uint32_t opcode;
  std::string_view name;
};

constexpr NamedOpcode kNamedOpcodes[] = {
    {0x00, "push_dword"}, {0x01, "push_offset"}, {0x02, "push_base_offset"}, {0x03, "push_string"},
    {0x08, "read_mem"}, {0x09, "write_mem_copy"}, {0x0A, "write_mem"},
    {0x10, "get_stack_pointer"}, {0x11, "set_stack_pointer"},
    {0x17, "cmd0x17"},
    {0x18, "jmp"}, {0x19, "jc"}, {0x1A, "call"}, {0x1B, "ret"}, {0x1C, "script_call"},
    {0x1E, "reg_exception_handler"}, {0x1F, "unreg_exception_handler"},
    {0x20, "add"}, {0x21, "sub"}, {0x22, "mul"}, {0x23, "div"}, {0x24, "mod"}, {0x25, "and"},
    {0x26, "or"}, {0x27, "xor"}, {0x28, "not"}, {0x29, "shl"}, {0x2A, "shr"}, {0x2B, "sar"},
    {0x30, "eq"}, {0x31, "neq"}, {0x32, "leq"}, {0x33, "geq"}, {0x34, "lt"}, {0x35, "gt"},
    {0x38, "bool_and"}, {0x39, "bool_or"}, {0x3A, "bool_zero"},
    {0x3F, "nargs"}, {0x40, "ternary"},
    {0x48, "sin"}, {0x49, "cos"},
    {0x7B, "cmd0x7b"}, {0x7E, "cmd0x7e"}, {0x7F, "line"},
    {0xE0, "global_set"}, {0xE1, "global_get"}, {0xE2, "cmd0xe2"}, {0xE3, "cmd0xe3"},
    {0xE6, "end_if"}, {0xE7, "check_translator_note"},
    {0xF0, "exec_script"}, {0xF3, "exec_script_legacy"}, {0xF4, "cmd0xf4"},
    {0xF6, "resolve_symbol"}, {0xF7, "resolver_entry"}, {0xF9, "resolver_end"},
    {0xFE, "source_line"},
    {0x110, "wait"},
    {0x120, "cmd0x120"}, {0x121, "cmd0x121"}, {0x126, "cmd0x126"},
    {0x140, "say"}, {0x14C, "set_font"}, {0x151, "cmd0x151"},
    {0x180, "sound"}, {0x185, "img_hide"}, {0x186, "fx_smth1"},
    {0x1A0, "sound_1a0"},
    {0x1B1, "cmd0x1b1"}, {0x1B2, "char_act"}, {0x1B4, "set_script_file"}, {0x1B6, "set_voice_seq"},
    {0x1BF, "play_movie"},
    {0x230, "cmd0x230"}, {0x240, "bg240"},
    {0x260, "bg"}, {0x261, "bg_transition"}, {0x268, "fade_to_black"}, {0x269, "transition"},
    {0x280, "sprite"}, {0x288, "sprite_hide"}, {0x28A, "sprite_hide_all"},
    {0x340, "cmd0x340"},
};

// The whole range 0..0x3FF resolved once, so the decoder's lookup is one index.
using MnemonicTable = std::array<std::string_view, kMaxScenarioOpcode + 1>;

constexpr MnemonicTable build_mnemonic_table() {
  MnemonicTable table{};
  for (std::uint32_t op = 0x100; op <= kMaxScenarioOpcode; ++op) {
    if (op < 0x140) table[op] = "sys";
    else if (op < 0x160) table[op] = "msg";
    else if (op < 0x180) table[op] = "slct";
    else if (op < 0x200) table[op] = "snd";
    else table[op] = "grp";
  }
  for (const NamedOpcode& named : kNamedOpcodes) table[named.opcode] = named.name;
  return table;
}

constexpr MnemonicTable kMnemonics = build_mnemonic_table();

// --- Instruction encoding ---------------------------------------------------------------------------

constexpr std::uint32_t operand_word_count(std::uint32_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x02: case 0x03:
    case 0x08: case 0x09: case 0x0A: case 0x17: case 0x7E:
    case 0x19: case 0x3F:
      return 1;
    case scenario_op::kLine: return 2;
    case scenario_op::kCmd7B: return 3;
    default: return 0;
  }
}

constexpr bool is_push(std::uint32_t opcode) { return opcode <= scenario_op::kPushString; }

std::uint32_t saturate_u32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// One decoding step's raw result: the opcode and the operand words that fit below the limit.
struct RawInstruction {
  std::uint64_t position = 0;
  std::uint32_t opcode = 0;
  std::uint32_t word_count = 0;  // operand words read
  std::array<std::uint32_t, 3> words{};
};

// Walks one stretch. The same walk runs twice per entry: once to find where the stretch ends (and to
// collect its warnings), once to hand over the instructions before that end. The walk is deterministic,
// so both runs see the same instructions; only the second one builds listing records, and only for the
// instructions that survive the cut.
class StretchWalker {
public:
  StretchWalker(std::span<const std::uint8_t> bytes, std::uint64_t code_start, std::optional<std::uint64_t> last_nul)
      : bytes_(bytes), code_start_(code_start), last_nul_(last_nul) {}

  // Whether `read_script_string` would succeed at `position`: a NUL lies at or after it.
  [[nodiscard]] bool string_readable(std::uint64_t position) const {
    return last_nul_ && position <= *last_nul_;
  }

  struct Summary {
    std::uint64_t stretch_end = 0;
  };

  // Calls `visit(raw)` for every instruction listed in the stretch from `entry`, in order, stopping before
  // the first one at or past `cut`. With `warnings` set, the stretch's warnings are appended there.
  template <typename Visit>
  Summary walk(std::uint64_t entry, std::uint64_t cut, std::vector<std::string>* warnings, Visit&& visit) const {
    const std::uint64_t n = bytes_.size();
    std::uint64_t limit = n;
    std::optional<std::uint64_t> after_last_ret;
    std::uint64_t p = entry;
    while (p < cut && platform::range_fits(p, 4, limit)) {
      RawInstruction raw;
      raw.position = p;
      raw.opcode = load_le<std::uint32_t>(bytes_.data() + p);
      if (raw.opcode > kMaxScenarioOpcode) {
        if (warnings)
          warnings->push_back(
              fmt::format("opcode 0x{:08X} outside TCS dispatch range at 0x{:08X}", raw.opcode, p));
        break;
      }
      const std::uint32_t wanted = operand_word_count(raw.opcode);
      std::uint32_t fit = 0;
      while (fit < wanted && p + 4 + 4 * (fit + 1) <= limit) ++fit;
      if (is_push(raw.opcode) && fit < 1) break;  // a push without its operand is not listed
      if (raw.opcode == scenario_op::kLine && fit < 2) fit = 0;
      raw.word_count = fit;
      for (std::uint32_t i = 0; i < fit; ++i) raw.words[i] = load_le<std::uint32_t>(bytes_.data() + p + 4 + 4 * i);

      // A string marks where the code ends: nothing at or past a string met on the way is code.
      const bool names_string = raw.opcode == scenario_op::kPushString ||
                                (raw.opcode == scenario_op::kLine && fit == 2);
      if (names_string) {
        const std::uint64_t string_position = code_start_ + raw.words[0];
        if (string_readable(string_position)) {
          limit = std::min(limit, string_position);
        } else if (raw.opcode == scenario_op::kPushString && warnings) {
          warnings->push_back(fmt::format("invalid string offset 0x{:08X}", raw.words[0]));
        }
      }

      visit(raw);
      p += 4 + 4 * static_cast<std::uint64_t>(fit);
      if (raw.opcode == scenario_op::kRet) after_last_ret = raw.position + 4;
    }
    return Summary{after_last_ret ? *after_last_ret : std::min(n, limit)};
  }

  [[nodiscard]] ScenarioInstruction materialize(const RawInstruction& raw) const {
    ScenarioInstruction out;
    out.position = raw.position;
    out.opcode = raw.opcode;
    out.mnemonic = scenario_mnemonic(raw.opcode);
    out.address = saturate_u32(raw.position - std::min(raw.position, code_start_) + kScriptAddressBias);
    switch (raw.opcode) {
      case scenario_op::kPushOffset:
      case scenario_op::kJc:
        for (std::uint32_t i = 0; i < raw.word_count; ++i) out.operands.emplace_back(ScenarioOffset{raw.words[i]});
        break;
      case scenario_op::kPushBaseOffset:
        out.operands.emplace_back(ScenarioBaseOffset{raw.words[0]});
        break;
      case scenario_op::kPushString: {
        const std::uint64_t string_position = code_start_ + raw.words[0];
        if (auto s = read_script_string(bytes_, string_position)) {
          out.strings.push_back(ScriptStringRef{s->text, saturate_u32(string_position)});
          out.operands.emplace_back(ScenarioString{std::move(s->text)});
        }
        break;
      }
      case scenario_op::kLine:
        if (raw.word_count == 2) {
          if (auto s = read_script_string(bytes_, code_start_ + raw.words[0]))
            out.operands.emplace_back(ScenarioLine{std::move(s->text), raw.words[1]});
          else
            out.operands.emplace_back(ScenarioInt{static_cast<std::int32_t>(raw.words[1])});
        }
        break;
      default:
        for (std::uint32_t i = 0; i < raw.word_count; ++i)
          out.operands.emplace_back(ScenarioInt{static_cast<std::int32_t>(raw.words[i])});
        break;
    }
    return out;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t code_start_;
  std::optional<std::uint64_t> last_nul_;
};

// The union of the decoded ranges: only membership is ever asked, so overlapping ranges are merged.
class RangeSet {
public:
  [[nodiscard]] bool contains(std::uint64_t position) const {
    auto it = ranges_.upper_bound(position);
    if (it == ranges_.begin()) return false;
    --it;
    return position < it->second;
  }

  void add(std::uint64_t start, std::uint64_t end) {
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end, disjoint and not touching
};

}  // namespace

std::optional<ScriptString> read_script_string(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  if (position >= bytes.size()) return std::nullopt;
  const auto* start = bytes.data() + position;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, bytes.size() - position));
  if (!nul) return std::nullopt;
  const std::span<const std::uint8_t> raw(start, nul);
  // The facade's decode takes a leading byte-order mark exactly as scenario strings do (EF BB BF for
  // UTF-8, FF FE and FE FF for UTF-16) and strips it; anything else is Shift_JIS.
  return ScriptString{platform::text::decode(platform::text::Charset::ShiftJis, raw).text,
                      position + raw.size() + 1};
}

std::optional<std::string_view> scenario_mnemonic(std::uint32_t opcode) {
  if (opcode > kMaxScenarioOpcode || kMnemonics[opcode].empty()) return std::nullopt;
  return kMnemonics[opcode];
}

ScenarioListing decode_scenario_code(std::span<const std::uint8_t> bytes, std::uint64_t code_start,
                                     std::span<const ScriptSub> subs, std::vector<std::string>& warnings) {
  const std::uint64_t n = bytes.size();
  std::optional<std::uint64_t> last_nul;
  for (std::uint64_t i = n; i > 0; --i) {
    if (bytes[i - 1] == 0) {
      last_nul = i - 1;
      break;
    }
  }
  const StretchWalker walker(bytes, code_start, last_nul);

  ScenarioListing listing;
  listing.main_end = code_start;
  listing.highest_end = code_start;

  // Used as a stack: the last entry added is decoded first.
  std::vector<std::uint64_t> entries{code_start};
  for (const ScriptSub& sub : subs) {
    const std::uint64_t entry = code_start + sub.address;
    if (n >= 4 && entry <= n - 4) entries.push_back(entry);
  }
  std::set<std::uint64_t> visited;
  RangeSet decoded;
  // An instruction at a position already listed is a duplicate that the final pass would drop (the one
  // listed first stays), so it is never built; this keeps the work per position constant.
  std::vector<bool> listed_positions(n);

  while (!entries.empty()) {
    const std::uint64_t entry = entries.back();
    entries.pop_back();
    if (!visited.insert(entry).second) continue;
    if (decoded.contains(entry)) continue;

    const auto summary = walker.walk(entry, UINT64_MAX, &warnings, [](const RawInstruction&) {});
    const std::uint64_t stretch_end = summary.stretch_end;

    // Second walk: the kept instructions, with their branch targets in instruction order.
    std::optional<std::uint64_t> last_kept;
    std::optional<RawInstruction> previous;
    std::vector<std::uint32_t> targets;
    walker.walk(entry, stretch_end, nullptr, [&](const RawInstruction& raw) {
      last_kept = raw.position;
      if (raw.opcode == scenario_op::kJc && raw.word_count == 1) targets.push_back(raw.words[0]);
      if ((raw.opcode == scenario_op::kCall || raw.opcode == scenario_op::kJmp) && previous &&
          previous->opcode == scenario_op::kPushOffset)
        targets.push_back(previous->words[0]);
      previous = raw;
      if (!listed_positions[raw.position]) {
        listed_positions[raw.position] = true;
        listing.instructions.push_back(walker.materialize(raw));
      }
    });

    const std::uint64_t range_end = std::max(last_kept ? *last_kept + 4 : stretch_end, entry + 4);
    decoded.add(entry, range_end);
    if (entry == code_start) listing.main_end = stretch_end;
    listing.highest_end = std::max(listing.highest_end, stretch_end);

    for (const std::uint32_t target : targets) {
      if (target < kScriptAddressBias) continue;
      const std::uint64_t target_entry = code_start + target - kScriptAddressBias;
      if (target_entry + 4 > n) continue;
      if (visited.contains(target_entry) || decoded.contains(target_entry)) continue;
      entries.push_back(target_entry);
    }
  }

  std::stable_sort(listing.instructions.begin(), listing.instructions.end(),
                   [](const ScenarioInstruction& a, const ScenarioInstruction& b) { return a.position < b.position; });
  return listing;
}

std::string format_scenario_value(const ScenarioValue& value) {
  struct Formatter {
    std::string operator()(const ScenarioInt& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const ScenarioOffset& v) const { return fmt::format("@0x{:08X}", v.address); }
    std::string operator()(const ScenarioBaseOffset& v) const { return fmt::format("base 0x{:X}", v.value); }
    std::string operator()(const ScenarioString& v) const { return quote(v.text); }
    std::string operator()(const ScenarioLine& v) const { return fmt::format("line {} {}", v.number, quote(v.text)); }

    static std::string quote(std::string_view text) {
      std::string out = "\"";
      for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02X}", b);
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
  };
  return std::visit(Formatter{}, value);
}

}  // namespace quillmere::script
