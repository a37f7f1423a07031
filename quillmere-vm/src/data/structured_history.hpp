#pragma once
// The structured history (Sys80_90, 91, 94..97): a bounded, newest-first log of records kept in the
// shared `System80State`. Scripts reset it with a capacity, append records from separate arguments or
// from a record image in VM memory, count them and read one back by its newest-first index.
//
// Record image (512 bytes, 1024 with the reading list): value0 at 0, value1..value8 at 64..92 (engine
// variant 8: value0..value7 at 0..28), archive name at 160, file name at 192, name at 224 (32 bytes
// each), message at 256 (256 bytes), reading list at 512 (512 bytes); texts NUL-terminated in the
// thread's encoding, the rest zero. The state's lock is held only while the ring changes or a record
// is copied out; VM memory is read before and written after. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/threads/system80_state.hpp"

namespace quillmere::vm {

struct VmThread;

// A larger capacity is taken as this one: the ring never holds more.
inline constexpr std::uint32_t kHistoryMaxCapacity = 65536;
inline constexpr std::uint32_t kHistoryImageSize = 512;
inline constexpr std::uint32_t kHistoryExtendedImageSize = 1024;

// Appends at the back and drops from the front past the capacity; capacity 0 drops the record.
void history_push_bounded(System80State& state, HistoryRecord record);

// The first field, in field order, whose Shift_JIS length passes its limit, as the engine's message for
// the call (`from_image`: the image call's wording); nothing when every field fits.
[[nodiscard]] std::optional<std::string> validate_history_record(const HistoryRecord& record, bool from_image);

// Sys80_90: drops every record and keeps the capacity (unsigned; above 65536 taken as 65536).
void reset_structured_history(VmThread& thread, std::uint32_t capacity);
// Sys80_91: the record count.
[[nodiscard]] std::int32_t structured_history_count(VmThread& thread);
// Sys80_94: appends a record built from the call's arguments (no reading list), after the limit check.
[[nodiscard]] std::expected<void, VmError> append_history_fields(VmThread& thread, HistoryRecord record);
// Sys80_96: appends the record image at `address` (texts decoded from the thread's encoding).
[[nodiscard]] std::expected<void, VmError> append_history_record(VmThread& thread, std::uint32_t address);
// Sys80_95 (extended off) and Sys80_97 (on): writes record `index` (0 = newest) as an image at `output`
// and answers Int 1; an index outside the records fails with "無効なヒストリインデックス [ n ] が指定されました".
// Each text is cut at a character boundary to fit its slot with its NUL, so nothing is written past
// the image; the extended read also clears the reading-list slot.
[[nodiscard]] std::expected<VmValue, VmError> read_structured_history(VmThread& thread, std::uint32_t output,
                                                                      std::int32_t index, bool extended);

}  // namespace quillmere::vm
