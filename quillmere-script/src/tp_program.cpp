#include "quillmere-script/src/tp_program.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>

#include "platform/bytes/checked.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::script {
namespace {

constexpr const char* kLogTarget = "quillmere::script";

// Re-decodes of the whole code region that the restart analysis may ask for after the main sweep.
constexpr int kMaxRestartDecodes = 4;

// Instructions that fragments past the code end may add in total, beyond one per code byte. Fragments
// are decoded up to their first terminator even where they run into code decoded before, so crafted
// targets could otherwise make them decode the same bytes over and over (quadratic time and memory).
constexpr std::size_t kFragmentInstructionAllowance = 65536;

// Calls `fn(code, value)` with the opcode byte and the value of every Offset operand of instructions
// [first, end). Reads the stored records only: nothing is named or copied per instruction.
template <typename Fn>
void for_each_offset_operand(const TpInstructionStore& instructions, std::size_t first, Fn&& fn) {
  const TpInstructionStore::Reader reader = instructions.reader();
  for (std::size_t i = first; i < reader.size(); ++i) {
    const TpCodeRecord record = reader.record(i);
    for (std::size_t n = 0, count = record.operand_count(); n < count; ++n)
      if (record.operand_kind(n) == TpOperand::Kind::Offset) fn(record.code(), record.operand_number(n));
  }
}

// One bit per byte of [start, end): whether a code target lies there.
class TargetBits {
public:
  TargetBits(std::size_t start, std::size_t end) : start_(start), end_(end), words_((end - start + 63) / 64) {}
  void add(std::uint32_t target) {
    if (target < start_ || target >= end_) return;
    const std::size_t bit = target - start_;
    words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    any_ = true;
  }
  [[nodiscard]] bool any() const { return any_; }
  [[nodiscard]] bool has(std::size_t target) const {
    if (target < start_ || target >= end_) return false;
    const std::size_t bit = target - start_;
    return (words_[bit / 64] >> (bit % 64) & 1) != 0;
  }

private:
  std::size_t start_;
  std::size_t end_;
  std::vector<std::uint64_t> words_;
  bool any_ = false;
};

// Targets inside a decoded instruction that follows a terminator, with no other target pointing at the
// instructions in between: code that only a branch reaches, hidden behind bytes decoded out of phase.
// Works on the sweep's outline, which holds the instructions in strictly increasing offset order
// without overlaps.
//
// Cost: the targets go into a bit per code byte (no sorting); then one forward walk over the
// instructions carries what the backwards walk from each instruction would meet first (a terminator, a
// targeted instruction or instruction 0) and, where that is a terminator, reads the bits of the
// instruction's inner bytes: O(N + code size), with no search per instruction or per target.
std::vector<std::uint32_t> find_restart_points(const SweepOutline& outline, std::size_t code_start,
                                               std::size_t code_end) {
  const auto& list = outline.instructions;
  TargetBits targets(code_start, code_end);
  for (std::uint32_t v : outline.targets) targets.add(v);
  if (!targets.any() || list.size() < 2) return {};

  std::vector<std::uint32_t> restarts;
  // Walking back from instruction i - 1, a terminator comes before any targeted instruction and before
  // instruction 0 is reached.
  bool keep = false;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const InstructionBounds& j = list[i - 1];
    if (j.terminator) keep = true;
    else if (targets.has(j.offset) || i - 1 == 0) keep = false;
    if (!keep) continue;
    const std::size_t inner_end = std::min<std::size_t>(std::size_t{list[i].offset} + list[i].length, code_end);
    for (std::size_t t = std::size_t{list[i].offset} + 1; t < inner_end; ++t)
      if (targets.has(t)) restarts.push_back(static_cast<std::uint32_t>(t));
  }
  return restarts;
}

class FragmentQueue {
public:
  // Targets of instructions [first, end).
  // Targets of instructions [first, end) in [from, to) that have no instruction.
  void enqueue(const TpInstructionStore& instructions, std::size_t first, const OffsetIndexMap& offsets,
               std::size_t from, std::size_t to) {
    // push_string's unresolved text references are no code targets.
    for_each_offset_operand(instructions, first, [&](std::uint8_t code, std::uint32_t t) {
      if (code != kOpPushString && t >= from && t < to && !offsets.contains(t) && queued_.insert(t).second) queue_.push_back(t);
    });
  }
  [[nodiscard]] bool empty() const { return queue_.empty(); }
  std::uint32_t pop() {
    const std::uint32_t t = queue_.front();
    queue_.pop_front();
    return t;
  }

private:
  std::deque<std::uint32_t> queue_;
  std::unordered_set<std::uint32_t> queued_;
};

// Appends a fragment's instructions; an offset already known keeps its index.
void append_fragment(TpInstructionStore& instructions, OffsetIndexMap& labels, const DecodeResult& fragment) {
  const std::size_t first = instructions.size();
  for (std::size_t i = 0; i < fragment.instructions.size(); ++i)
    labels.try_emplace(static_cast<std::uint32_t>(fragment.instructions.offset_at(i)), first + i);
  instructions.append(fragment.instructions);
}

bool is_relative_branch(std::uint8_t code) {
  switch (code) {
    case 0x13: case 0x15: case 0x37: case 0x3B: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return true;
    default: return false;
  }
}

std::vector<TpFunction> collect_functions(const TpInstructionStore& instructions, const OffsetIndexMap& labels) {
  std::vector<std::uint32_t> offsets;
  for_each_offset_operand(instructions, 0, [&](std::uint8_t code, std::uint32_t t) {
    if (!is_relative_branch(code) && labels.contains(t)) offsets.push_back(t);
  });
  std::ranges::sort(offsets);
  offsets.erase(std::ranges::unique(offsets).begin(), offsets.end());
  std::vector<TpFunction> functions;
  functions.reserve(offsets.size());
  for (std::uint32_t offset : offsets) {
    char name[16];
    std::snprintf(name, sizeof name, "sub_%08X", offset);
    functions.push_back(TpFunction{std::string(name), offset});
  }
  return functions;
}

}  // namespace

TpCodeRegion tp_code_region(std::span<const std::uint8_t> bytes) {
  TpCodeRegion region;
  const std::size_t n = bytes.size();
  region.code_end = n;
  if (n < 8) return region;
  const std::uint32_t hl = platform::load_le<std::uint32_t>(bytes.data());
  const std::uint32_t cs = platform::load_le<std::uint32_t>(bytes.data() + 4);
  const std::uint64_t declared_end = std::uint64_t{hl} + cs;
  bool header = false;
  if (hl >= 16 && hl <= n) {
    header = declared_end == n || std::all_of(bytes.begin() + 8, bytes.begin() + hl, [](std::uint8_t b) { return b == 0; });
  } else if (hl >= 8 && hl < 16) {
    header = declared_end == n;
  }
  if (!header) return region;

  region.has_header = true;
  region.header_length = hl;
  region.code_size = cs;
  region.code_start = hl;
  const std::size_t region_end = static_cast<std::size_t>(std::min<std::uint64_t>(n, declared_end));
  region.code_end = region_end;
  for (std::size_t i = region_end; i > hl; --i) {
    if (bytes[i - 1] == kOpRet) {
      region.code_end = i;
      break;
    }
  }
  const std::uint64_t after_header = n - hl;
  region.module_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(after_header, cs), UINT32_MAX));
  return region;
}

TpProgram load_tp_program(std::optional<std::string> script_name, std::span<const std::uint8_t> bytes) {
  const TpCodeRegion region = tp_code_region(bytes);
  const std::size_t n = bytes.size();
  const ProgramSlice code = make_program_slice(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(region.code_start), bytes.end()));
  const std::uint64_t base = region.code_start;
  const std::size_t code_length = region.code_end - region.code_start;

  // Main sweep, then the restart analysis. The analysis only needs instruction boundaries, so its
  // passes run on outlines, and the full decode runs once with the final start points: the same
  // result as decoding fully on every pass, without building every instruction record five times.
  std::set<std::uint32_t> start_points;
  SweepOutline outline;
  outline_instructions(code.bytes(), base, code_length, start_points, outline);
  for (int pass = 0; pass < kMaxRestartDecodes; ++pass) {
    std::vector<std::uint32_t> added;  // ascending, as the analysis gives them
    for (std::uint32_t point : find_restart_points(outline, region.code_start, region.code_end))
      if (start_points.insert(point).second) added.push_back(point);
    if (added.empty()) break;
    reoutline_instructions(code.bytes(), base, code_length, start_points, added, outline);
  }
  const std::size_t count = outline.instructions.size();
  const std::size_t operand_count = outline.operand_count;
  outline = {};
  DecodeResult result = decode_instructions(code, base, 0, code_length, start_points, false, count, operand_count);

  // Branch and call targets past the code end, among the data: decode the code there too.
  TpInstructionStore instructions = std::move(result.instructions);
  OffsetIndexMap labels = std::move(result.offsets);
  std::vector<std::string> strings = std::move(result.strings);
  std::vector<std::string> warnings = std::move(result.warnings);
  FragmentQueue queue;
  // Targets below the code end lie in code the sweep decoded; those that start no instruction there
  // are branches into instructions, which on-demand decoding serves.
  queue.enqueue(instructions, 0, labels, region.code_end, n);
  const std::size_t fragment_budget = code.size() + kFragmentInstructionAllowance;
  std::size_t fragment_instructions = 0;
  while (!queue.empty()) {
    const std::uint32_t t = queue.pop();
    if (labels.contains(t) || t < region.code_end) continue;
    DecodeResult fragment = decode_instructions(code, base, t - region.code_start, code.size(), {}, true);
    if (fragment.instructions.empty()) continue;
    fragment_instructions += fragment.instructions.size();
    if (fragment_instructions > fragment_budget) {
      QM_WARN(kLogTarget, "{}: code targets past the code end decode to more than {} instructions; the rest is "
              "left to on-demand decoding", script_name.value_or("program"), fragment_budget);
      break;
    }
    const std::size_t first = instructions.size();
    append_fragment(instructions, labels, fragment);
    std::ranges::move(fragment.strings, std::back_inserter(strings));
    std::ranges::move(fragment.warnings, std::back_inserter(warnings));
    queue.enqueue(instructions, first, labels, region.code_end, n);
  }

  TpProgram program;
  program.script_name = std::move(script_name);
  program.functions = CopyOnWrite(collect_functions(instructions, labels));
  labels.shrink_to_fit();
  program.labels = CopyOnWrite(std::move(labels));
  program.instructions = CopyOnWrite(std::move(instructions));
  program.strings = CopyOnWrite(std::move(strings));
  program.warnings = std::move(warnings);
  program.module_size = region.module_size;
  program.code = code;
  program.code_offset = static_cast<std::uint32_t>(region.code_start);
  return program;
}

std::optional<std::size_t> instruction_index_at(TpProgram& program, std::uint32_t offset) {
  if (auto it = program.labels->find(offset); it != program.labels->end()) return it->second;
  const std::uint64_t base = program.instructions->empty() ? program.code_offset : program.instructions->offset_at(0);
  if (offset < base || offset - base >= program.code.size()) return std::nullopt;
  DecodeResult fragment = decode_instructions(program.code, base, static_cast<std::size_t>(offset - base),
                                              program.code.size(), {}, true);
  if (fragment.instructions.empty()) return std::nullopt;
  TpInstructionStore& instructions = program.instructions.write();
  const std::size_t index = instructions.size();
  append_fragment(instructions, program.labels.write(), fragment);
  return index;
}

}  // namespace quillmere::script
