/*
 * Reads values, descriptors, thread trees and saved bytes for other parts of the VM and reports
 * trouble through the return value: a `VmError`, an empty optional, false or a status word. The
 * two slot readers share one loader, and the padding step relies on a character count rather than
 * a byte count. No routine keeps state of its own; what changes is the caller's output text,
 * registry, records or lock guard.
 */
#include "quillmere-vm/src/interpreter/support_routines.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm {

namespace {

constexpr std::uint32_t kStackWindowTag = 0x8000000;  // window 2: memory offsets 0x800000..0x8FFFFF
constexpr std::uint32_t kDescriptorEntrySize = 60;
constexpr std::uint32_t kDescriptorEntryLimit = 256;

std::expected<std::int32_t, VmError> read_slot(const VmThread& thread, std::uint32_t address) {
  auto value = load_vm_value(thread, address, 2);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::int32_t>(value->int_view());
}

// Steps by decoded sequence, not by byte, so a three-byte kana fills one column of a field's width
// instead of three.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += platform::text::next_utf8(text, pos).length) ++n;
  return n;
}

}  // namespace

std::expected<std::int32_t, VmError> read_frame_slot_int(const VmThread& thread, std::uint32_t frame_base,
                                                         std::uint32_t index) {
  return read_slot(thread, frame_base + 4 * index);
}

std::expected<std::int32_t, VmError> read_stack_slot_int(const VmThread& thread, std::uint32_t index) {
  // Here the index is a byte distance below the frame base and is not scaled by 4: frame base
  // 0x100 and index 4 give 0xFC, tagged as 0x80000FC.
  return read_slot(thread, (thread.frame_base - index) | kStackWindowTag);
}

void pad_format_field(const FormatFieldSpec& field_spec, std::string& output, std::string_view prefix, std::string_view body) {
  const std::size_t n = character_count(prefix) + character_count(body);
  // The comparison comes first because the subtraction is unsigned and would wrap for a text wider
  // than its field. With width 5, prefix "-" and body "12" the pad is 2: "-12  ", "-0012" or "
  // -12", and left alignment wins over zero padding.
  const std::size_t pad = n < field_spec.width ? field_spec.width - n : 0;
  if (field_spec.left_align) {
    output.append(prefix).append(body).append(pad, ' ');
  } else if (field_spec.zero_pad && !field_spec.precision_given) {
    output.append(prefix).append(pad, '0').append(body);
  } else {
    output.append(pad, ' ').append(prefix).append(body);
  }
}

std::expected<bool, VmError> probe_record_stride(const VmThread& thread, std::uint32_t address, std::uint32_t count,
                                                 std::uint32_t stride) {
  // Multiplied in 64 bits so that a large stride and count cannot wrap to a small range that
  // resolves. An unresolvable range is the answer false, not an error.
  const std::uint64_t total = std::uint64_t{stride} * count;
  if (!resolve_vm_range(thread, address, static_cast<std::size_t>(total))) return false;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t record = address + k * stride;
    auto word = read_vm_int(thread, record, 2);
    if (!word) return std::unexpected(std::move(word.error()));
    auto pointer = load_vm_value(thread, record + 4, 2);
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    // Only the low half of the word is the count: 0x00050003 means 3 entries.
    const std::uint32_t entries = *word & 0xFFFF;
    const std::uint32_t block = pointer->int_view();
    if (entries == 0 || entries > kDescriptorEntryLimit || block == 0) return false;
    if (!resolve_vm_range(thread, block, std::size_t{kDescriptorEntrySize} * entries)) return false;
  }
  return true;
}

bool thread_tree_contains(const TaskEntry& task, std::int32_t id) {
  // Depth first without recursion: thread trees are built by scripts.
  std::vector<const TaskEntry*> pending{&task};
  while (!pending.empty()) {
    const TaskEntry* t = pending.back();
    pending.pop_back();
    // Skipping here also drops the children, since they are pushed only further down. With id 0
    // the root itself is skipped, so the search ends at once with false.
    if (t->finished != 0 || id == 0 || !t->thread) continue;
    if (static_cast<std::int32_t>(t->thread->thread_id) == id) return true;
    // Reversed so the first child is searched first.
    for (auto it = t->thread->task_list.rbegin(); it != t->thread->task_list.rend(); ++it) pending.push_back(&*it);
  }
  return false;
}

std::optional<std::string> decode_text_with_bom(std::span<const std::uint8_t> bytes) {
  using platform::text::Charset;
  const auto nul = std::ranges::find(bytes, std::uint8_t{0});
  // Unterminated bytes are refused rather than decoded to their end; a 0 in first place is a
  // valid, empty text.
  if (nul == bytes.end()) return std::nullopt;
  const std::span<const std::uint8_t> text = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  // The facade's decoding already gives a leading UTF-8, UTF-16LE or UTF-16BE byte-order mark precedence
  // over the named encoding and drops it (sniffing only at the start, so a second mark stays text).
  return platform::text::decode(Charset::ShiftJis, text).text;
}

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t n = std::min(bytes.size(), limit);
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string poisoned_state_error(std::unique_lock<std::mutex> guard) {
  // Unlocking a guard that owns nothing throws `std::system_error`, hence the test.
  if (guard.owns_lock()) guard.unlock();
  return "system80 shared state poisoned";
}

std::string sdc_length_mismatch_error() { return "SDC packed length mismatch"; }

std::int32_t argument_int(std::span<const VmValue> arguments, std::size_t index) {
  return index < arguments.size() ? static_cast<std::int32_t>(arguments[index].int_view()) : 0;
}

std::uint32_t register_blob(BlobRegistry& registry, std::vector<std::uint8_t> bytes) {
  // An inactive registry also leaves the counter alone, so no id is used up.
  if (!registry.active) return kStatusInactive;
  const std::uint32_t id = registry.next_id++;
  registry.blobs.emplace_back(id, std::move(bytes));
  return id;
}

std::uint32_t set_record_pair_by_id(std::span<LogicPairRecord> records, std::size_t count,
                                    std::span<const VmValue> arguments, std::int32_t x, std::int32_t y) {
  const std::int32_t key = argument_int(arguments, 1);
  // The smaller of the two sizes bounds the search, so a count of 5 over 3 records starts at index
  // 2. Going backwards makes the last duplicate win, as in `find_last_with_id`.
  for (std::size_t i = std::min(count, records.size()); i-- > 0;) {
    if (records[i][20] == key) {
      records[i][26] = x;
      records[i][27] = y;
      return 0;
    }
  }
  return kStatusNotFound;
}

}  // namespace quillmere::vm
