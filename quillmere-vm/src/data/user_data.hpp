#pragma once
// What a game keeps outside its ordinary variables: the global config (the first bytes of VM memory, its
// size chosen by the script), the 1 MiB global data block beside memory, the global data file `MVK.gdb`
// that carries them with the resource names and read flags across every run, and the numbered
// configuration slots `MVK{:04}.cad` that each hold a whole copy of the config.
//
// `MVK.gdb` is an SDC container around a "TALVEX GDB 3.00" image; an older headerless image is still
// read. Loading parses into a staging record first and applies it only when the parse succeeded, so a
// damaged file changes nothing. Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/data/read_flags.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;
class RuntimeHost;

inline constexpr std::size_t kGlobalDataBlockSize = 0x100000;
inline constexpr std::size_t kGlobalConfigPrefix = 1024;     // what the global data file keeps of the config
inline constexpr std::size_t kFreshGlobalDataImage = 1049644;  // the image of a VM with no names or tables
inline constexpr std::array<std::uint8_t, 16> kGlobalDataMagic = {'T', 'A', 'L', 'V', 'E', 'X', ' ', 'G',
                                                                  'D', 'B', ' ', '3', '.', '0', '0', 0};
// The largest image a global data file may unpack to: the fresh image, the flag-byte cap and room for
// the names of every table and resource. A container that claims more is refused before decoding.
inline constexpr std::size_t kMaxGlobalDataImage = 64u << 20;
// The legacy layout: at least this many bytes; name slots from 263176; 2048 flag records of 32 bytes.
inline constexpr std::size_t kLegacyMinimumImage = 459784;

// --- Global config and global data block ---

// Sets the config size to 4096 << shift (shift 0..12), grows memory to cover it and zeroes it. Fails with
// "無効なサイズ番号 [ {shift} ] が指定されました" for any other shift, changing nothing.
[[nodiscard]] std::expected<void, VmError> allocate_global_config(VmThread& thread, std::int32_t shift);
// Zeroes the config's bytes in memory (never grows memory).
void clear_global_config(VmThread& thread);
// The config's bytes: [0, min(size, memory length)).
[[nodiscard]] std::span<const std::uint8_t> global_config_view(const VmThread& thread);
// Copies min(length, max(size, 1024), source size) bytes of `source` to address 0, growing memory.
[[nodiscard]] std::expected<void, VmError> restore_global_config_prefix(VmThread& thread,
                                                                        std::span<const std::uint8_t> source,
                                                                        std::size_t length);
// The thread's global data block, exactly kGlobalDataBlockSize bytes.
[[nodiscard]] std::vector<std::uint8_t>& global_data_block(VmThread& thread);
// Block copies: the offset must lie in the block ("無効なオフセット [ {:08X} ] が指定されました") and the
// length be 1.. with the range inside it ("オフセット [ {:08X} ] から無効なデータサイズ [ {} ] が指定されました").
[[nodiscard]] std::expected<void, VmError> write_global_data_block(VmThread& thread, std::uint32_t offset,
                                                                   std::uint32_t buffer, std::uint32_t length);
[[nodiscard]] std::expected<void, VmError> read_global_data_block(VmThread& thread, std::uint32_t buffer,
                                                                  std::uint32_t offset, std::uint32_t length);

// --- Stored names ---

// The bytes a name is stored as: the script's own bytes on a thread with a legacy encoding; on a UTF-8
// thread Shift_JIS when every character has a form, else a UTF-8 byte-order mark and the UTF-8 text.
[[nodiscard]] std::string stored_name_bytes(const VmThread& thread, std::string_view text);
// The text of stored name bytes (cut at the first NUL): after a UTF-8 or UTF-16 byte-order mark in that
// encoding, else as the thread reads text of its encoding.
[[nodiscard]] std::string text_of_stored_name(const VmThread& thread, std::span<const std::uint8_t> bytes);

// --- The global data file ---

// Everything a global data image holds, parsed and not yet applied.
struct GlobalDataImage {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::vector<std::uint8_t> config_prefix;  // the K stored bytes (the legacy layout: 1024)
  std::vector<std::uint8_t> data_block;     // at most kGlobalDataBlockSize bytes; the rest of the block is zero
  std::vector<std::string> resource_names;
  std::map<std::string, ReadFlagTable, std::less<>> read_flag_tables;
  std::int32_t status = 0;                  // 0, or 2 for a legacy image of an unexpected length
};

// The current image of the thread's state (the window position left at zero).
[[nodiscard]] std::vector<std::uint8_t> serialize_global_data_image(const VmThread& thread);
// Parses an image of the current layout; the error names what is wrong.
[[nodiscard]] std::expected<GlobalDataImage, std::string> parse_global_data_image(const VmThread& thread,
                                                                                  std::span<const std::uint8_t> image);
// Parses an image of the headerless layout (4096 or 16384 name slots).
[[nodiscard]] std::expected<GlobalDataImage, std::string> parse_legacy_global_data(const VmThread& thread,
                                                                                   std::span<const std::uint8_t> image);
// Parses a decoded image of either layout.
[[nodiscard]] std::expected<GlobalDataImage, std::string> parse_any_global_data(const VmThread& thread,
                                                                                std::span<const std::uint8_t> image);
// Replaces the config prefix, the global data block, the resource names and every read-flag table.
[[nodiscard]] std::expected<void, VmError> apply_global_data_image(VmThread& thread, GlobalDataImage image);

// The user-data root (set by the validated-root call) or else the configured root, with its separator.
[[nodiscard]] std::string user_data_root(const VmThread& thread, RuntimeHost& runtime);
[[nodiscard]] std::string global_data_path(const VmThread& thread, RuntimeHost& runtime);

struct GlobalDataLoad {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t status = 1;  // 0 loaded, 1 missing, unreadable or empty, 2 damaged or unrecognised
};
// Reads, decodes, parses and applies `MVK.gdb`; the window position goes through the runtime's check.
[[nodiscard]] std::expected<GlobalDataLoad, VmError> load_global_user_data(VmThread& thread, RuntimeHost& runtime);
// Serialises, packs and writes `MVK.gdb` atomically: 1 saved, 0 failed.
[[nodiscard]] std::int32_t save_global_user_data(VmThread& thread, RuntimeHost& runtime);

// --- Configuration slots ---

inline constexpr std::size_t kConfigSlotHeaderSize = 64;
inline constexpr std::size_t kMaxSlotLabelBytes = 39;

[[nodiscard]] std::string config_slot_path(const VmThread& thread, RuntimeHost& runtime, std::int32_t slot);
// Writes the slot file (header with the local time and the label, then the whole config, scrambled while
// the integrity value is non-zero). `label` is in the VM encoding; 40 bytes or more fail the call.
[[nodiscard]] std::expected<void, VmError> save_config_slot(VmThread& thread, RuntimeHost& runtime, std::int32_t slot,
                                                            std::span<const std::uint8_t> label);
// The slot's file checked against the current config size and, with `verify` and a non-zero integrity
// value, its sum and XOR: the file with its payload unscrambled when it was stored scrambled, or the
// status 1, 2 or 3.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::int32_t> read_config_slot(const VmThread& thread,
                                                                                      RuntimeHost& runtime,
                                                                                      std::int32_t slot, bool verify);
// Loads the payload into the config, keeping its first 1024 bytes (256 for engine variant 8): status 0..3.
[[nodiscard]] std::expected<std::int32_t, VmError> load_config_slot(VmThread& thread, RuntimeHost& runtime,
                                                                    std::int32_t slot);
// Status 0 after copying the 64 header bytes to `destination`, else 1 or 2.
[[nodiscard]] std::expected<std::int32_t, VmError> read_config_slot_header(VmThread& thread, RuntimeHost& runtime,
                                                                           std::int32_t slot, std::uint32_t destination);
// The checks of a load without applying anything: status 0..3.
[[nodiscard]] std::int32_t validate_config_slot(VmThread& thread, RuntimeHost& runtime, std::int32_t slot);

}  // namespace quillmere::vm
