/*
 * Moves history records between the shared state and fixed-layout images in VM memory. The append
 * calls build a record, check its text limits and only then push it under the state's lock; the
 * read copies a record out under the lock and writes its image after letting go. One table of text
 * fields drives the limit check, the decoding and the encoding, so each slot's place and size are
 * stated once.
 */
#include "quillmere-vm/src/data/structured_history.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace {

// One text field: where it sits in the image, its size there and the messages of its limit.
struct TextField {
  // A pointer to member lets one loop read or assign the same field of any record.
  std::string HistoryRecord::*member;
  std::uint32_t offset;
  std::uint32_t slot;  // bytes in the image, the NUL included; the limit is one less
  std::string_view fields_message;  // Sys80_94
  std::string_view image_message;   // Sys80_96
};

// The order matters: the limit check reports the first field that is too long in this order.
constexpr std::array<TextField, 5> kTextFields = {{
    {&HistoryRecord::archive_name, 160, 32, "指定されたアーカイブ名は{}文字を超えています", "アーカイブ名が{}文字を超えています"},
    {&HistoryRecord::file_name, 192, 32, "指定されたファイル名は{}文字を超えています", "ファイル名が{}文字を超えています"},
    {&HistoryRecord::name, 224, 32, "指定された名前は{}文字を超えています", "名前が{}文字を超えています"},
    {&HistoryRecord::message, 256, 256, "指定されたメッセージは{}文字を超えています", "メッセージが{}文字を超えています"},
    // The fields call never carries a reading list, so its message is never used.
    {&HistoryRecord::reading_list, 512, 512, "読み仮名リストが{}文字を超えています", "読み仮名リストが{}文字を超えています"},
}};

constexpr std::uint32_t kValue0Offset = 0;
constexpr std::uint32_t kValue1Offset = 64;
constexpr std::uint8_t kPackedValuesVariant = 8;  // value0..value7 side by side from offset 0

// In variant 8, value 3 sits at 12; otherwise value 1 sits at 64 and value 3 at 64 + 4 * 2 = 72.
std::uint32_t value_offset(std::uint8_t engine_variant, std::size_t i) {
  if (engine_variant == kPackedValuesVariant) return static_cast<std::uint32_t>(4 * i);
  return i == 0 ? kValue0Offset : kValue1Offset + static_cast<std::uint32_t>(4 * (i - 1));
}

VmError invalid_index(std::int32_t index) {
  return VmError::text(fmt::format("無効なヒストリインデックス [ {} ] が指定されました", index));
}

}  // namespace

// The caller must hold the state's lock. With capacity 3 and three records, the push makes four
// and the loop drops the oldest.
void history_push_bounded(System80State& state, HistoryRecord record) {
  if (state.history_capacity == 0) return;
  state.history.push_back(std::move(record));
  while (state.history.size() > state.history_capacity) state.history.pop_front();
}

// Lengths are counted in Shift_JIS bytes whatever the thread's encoding: a 32-byte slot allows 31
// bytes, or 15 double-byte characters and one single-byte one.
std::optional<std::string> validate_history_record(const HistoryRecord& record, bool from_image) {
  for (const TextField& field : kTextFields) {
    const std::uint32_t limit = field.slot - 1;
    if (script::utf8_to_sjis_preserving(record.*field.member).size() > limit)
      return fmt::format(fmt::runtime(from_image ? field.image_message : field.fields_message), limit);
  }
  return std::nullopt;
}

// Both changes happen under one lock, so no other thread sees the new capacity with the old
// records.
void reset_structured_history(VmThread& thread, std::uint32_t capacity) {
  auto state = thread.system80->lock();
  state->history.clear();
  state->history_capacity = std::min(capacity, kHistoryMaxCapacity);
}

// The clamp keeps the cast from turning a huge count negative.
std::int32_t structured_history_count(VmThread& thread) {
  return static_cast<std::int32_t>(std::min<std::size_t>(thread.system80->lock()->history.size(), 0x7FFFFFFF));
}

std::expected<void, VmError> append_history_fields(VmThread& thread, HistoryRecord record) {
  // Cleared before the check, so a reading list left by the caller can neither fail it nor be
  // stored.
  record.reading_list.clear();
  if (auto error = validate_history_record(record, false)) return std::unexpected(VmError::text(std::move(*error)));
  history_push_bounded(*thread.system80->lock(), std::move(record));
  return {};
}

std::expected<void, VmError> append_history_record(VmThread& thread, std::uint32_t address) {
  HistoryRecord record;
  for (std::size_t i = 0; i < record.values.size(); ++i) {
    const std::uint32_t at = i == 0 ? address + kValue0Offset : address + kValue1Offset + static_cast<std::uint32_t>(4 * (i - 1));
    record.values[i] = static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, at, 2)));
  }
  // Nothing is pushed until every value and text has been read and checked, so a failed read
  // leaves the history unchanged.
  for (const TextField& field : kTextFields)
    record.*field.member = QM_TRY(read_vm_text(thread, address + field.offset, script::TextEncoding::ShiftJis));
  if (auto error = validate_history_record(record, true)) return std::unexpected(VmError::text(std::move(*error)));
  history_push_bounded(*thread.system80->lock(), std::move(record));
  return {};
}

std::expected<VmValue, VmError> read_structured_history(VmThread& thread, std::uint32_t output, std::int32_t index,
                                                        bool extended) {
  // Tested before the cast below, which would turn a negative index into a huge one.
  if (index < 0) return std::unexpected(invalid_index(index));
  HistoryRecord record;
  {
    auto state = thread.system80->lock();
    if (static_cast<std::size_t>(index) >= state->history.size()) return std::unexpected(invalid_index(index));
    // With five records, index 0 takes element 4 and index 4 takes element 0; the check above
    // keeps the subtraction from wrapping. The copy stays valid once another thread can change the
    // ring.
    record = state->history[state->history.size() - 1 - static_cast<std::size_t>(index)];
  }
  const std::uint32_t size = extended ? kHistoryExtendedImageSize : kHistoryImageSize;
  // The whole image is resolved first, so a bad output address fails before any byte is changed.
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, output, size));
  const std::span<std::uint8_t> image = vm_memory_window_slice(thread, range.start, range.end);
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  note_vm_write(thread, output, size);
  note_vm_work(thread, size);
  // The packed layout has room for eight values only.
  const std::size_t value_count = thread.engine_variant == kPackedValuesVariant ? 8 : 9;
  for (std::size_t i = 0; i < value_count; ++i)
    QM_TRY(write_vm_int(thread, output + value_offset(thread.engine_variant, i), 2,
                        static_cast<std::uint32_t>(record.values[i])));
  for (const TextField& field : kTextFields) {
    const std::string& text = record.*field.member;
    // The plain read stops short of the reading list here, as its offset 512 is not below the size
    // 512.
    if (field.offset >= size || text.empty()) continue;  // the slot was cleared above
    QM_TRY(encode_text_to_vm(thread, output + field.offset, text, field.slot - 1));
  }
  return VmValue::Int(1);
}

}  // namespace quillmere::vm
