#pragma once
// Small routines of the VM library that the interpreter, the native-call layer, the data services and
// the game-logic library call: frame and stack slot reads, the padding step of formatted text, the
// probe of string-argument descriptor arrays, the search of a thread tree, text of saved data, fixed
// error texts and the id searches over game-logic records. Each changes at most what it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// --- Slot reads of the frame-slot instructions ---

// The 32-bit value at frame base + 4 × index as an integer (a `Str` or `Program` there reads as 0).
[[nodiscard]] std::expected<std::int32_t, VmError> read_frame_slot_int(const VmThread& thread, std::uint32_t frame_base,
                                                                       std::uint32_t index);
// The value at (frame_base − index) | 0x8000000, the stack window's address of the slot.
[[nodiscard]] std::expected<std::int32_t, VmError> read_stack_slot_int(const VmThread& thread, std::uint32_t index);

// --- Formatted text ---

struct FormatFieldSpec {
  std::uint32_t width = 0;
  bool left_align = false;
  bool zero_pad = false;
  bool precision_given = false;
};
// Appends prefix and body padded to the width, counted in characters: left-aligned with trailing
// spaces; zero-padded between prefix and body (not when a precision is given); else leading spaces.
void pad_format_field(const FormatFieldSpec& field_spec, std::string& output, std::string_view prefix, std::string_view body);

// --- Probes and searches ---

// Whether VM memory at `address` holds `count` records of `stride` bytes, each a 16-bit entry count
// (1..256) and at offset 4 a non-zero pointer to that many 60-byte entries, all readable. A failed word
// or value read is returned as its error.
[[nodiscard]] std::expected<bool, VmError> probe_record_stride(const VmThread& thread, std::uint32_t address,
                                                               std::uint32_t count, std::uint32_t stride);

// Whether the entry's thread, or a thread below it, has the id (finished entries, which the scheduler no
// longer runs, and their subtrees are not searched; id 0 is never found).
[[nodiscard]] bool thread_tree_contains(const TaskEntry& task, std::int32_t id);

// --- Text of saved data ---

// The bytes before the first 0 byte as text: UTF-8, UTF-16LE or UTF-16BE after their byte-order mark,
// else Shift_JIS, malformed sequences as U+FFFD. Nothing when there is no 0 byte.
[[nodiscard]] std::optional<std::string> decode_text_with_bom(std::span<const std::uint8_t> bytes);
// The first min(size, limit) bytes as upper-case hexadecimal pairs without separators.
[[nodiscard]] std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t limit);

// --- Fixed error texts ---

// Releases the guard of the system-80 shared state's lock (found unusable) and gives the error text.
[[nodiscard]] std::string poisoned_state_error(std::unique_lock<std::mutex> guard);
[[nodiscard]] std::string sdc_length_mismatch_error();

// --- Game-logic records ---

// The integer value of argument `index` (Int its value, Ptr its address, Func its offset; anything else
// and a missing argument 0).
[[nodiscard]] std::int32_t argument_int(std::span<const VmValue> arguments, std::size_t index);

// The last record whose id (`id_of(record)`) equals the integer value of argument `key_argument`: 1 for
// records that carry their id in their first word, 0 for the larger ones that carry it further inside.
template <typename Record, typename IdOf>
[[nodiscard]] const Record* find_last_with_id(std::span<const Record> records, std::span<const VmValue> arguments,
                                              std::size_t key_argument, IdOf id_of) {
  const std::int32_t key = argument_int(arguments, key_argument);
  for (std::size_t i = records.size(); i-- > 0;)
    if (static_cast<std::int32_t>(id_of(records[i])) == key) return &records[i];
  return nullptr;
}

inline constexpr std::uint32_t kStatusInactive = 0x80000002;
inline constexpr std::uint32_t kStatusNotFound = 0x80000003;

// Byte blobs handed out by id while the registry is active.
struct BlobRegistry {
  bool active = false;
  std::uint32_t next_id = 0;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> blobs;
};
// The new blob's id (the counter, then incremented), or kStatusInactive with the bytes discarded.
[[nodiscard]] std::uint32_t register_blob(BlobRegistry& registry, std::vector<std::uint8_t> bytes);

// Records of 30 32-bit words: the last of the first `count` records whose word 20 equals the integer value
// of argument 1 gets words 26 and 27 set to x and y; status 0, or kStatusNotFound.
using LogicPairRecord = std::array<std::int32_t, 30>;
[[nodiscard]] std::uint32_t set_record_pair_by_id(std::span<LogicPairRecord> records, std::size_t count,
                                                  std::span<const VmValue> arguments, std::int32_t x, std::int32_t y);

}  // namespace quillmere::vm
