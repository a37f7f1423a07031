#pragma once
// The file natives that run inside the VM: whole and ranged loads of files and archive entries into VM
// memory (DSC payloads unpacked, CBG pictures as raw image buffers), existence and size tests, writes
// by atomic save, deletes, the rewrite of a required resource's name and the search for the game's
// removable medium. They resolve a script's name against the thread's roots and search directories,
// then against the game's archives, through the runtime's file back ends (RuntimeHost).
//
// Each native takes its arguments already popped (the script's last argument is popped first; the
// `pop_*_native` wrappers do that) and gives the value to push. Statuses are answers, not failures;
// a call fails only for VM memory errors, an over-long name in an archive lookup and a missing file in
// a whole-file load. Engine thread only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Statuses of a loose load (also the results of Sys80_31).
inline constexpr std::int32_t kLooseMissing = 1;
inline constexpr std::int32_t kLooseRangeEnd = 2;      // offset + length overflows or passes the size
inline constexpr std::int32_t kLooseBadCount = 3;      // length 0 after the whole-file rule, or above the size
inline constexpr std::int32_t kLooseDecodeFailed = 5;  // DSC or CBG decode failed
inline constexpr std::int32_t kLooseTooLarge = 6;      // file or declared DSC size above 64 MiB

// Statuses of an archive load.
inline constexpr std::uint32_t kArchiveNotFound = 0x80000010;  // empty archive name
inline constexpr std::uint32_t kArchiveEntryMissing = 0x80000020;
inline constexpr std::uint32_t kArchiveRangeEnd = 0x80000030;
inline constexpr std::uint32_t kArchiveBadCount = 0x80000040;
inline constexpr std::uint32_t kArchiveDecodeFailed = 0x80000050;
inline constexpr std::uint32_t kArchiveTooLarge = 0x80000060;

// A name whose UTF-8 text has this many bytes or more is refused before any archive lookup.
inline constexpr std::size_t kArchiveNameLimit = 96;

using ResourceBytes = std::vector<std::uint8_t>;

// The thread's one-entry cache of a decoded resource: valid while the runtime's file generation is
// `generation`; `key` names the search (roots, search configuration, archive, file, kind of load).
struct DecodedResourceCache {
  std::string key;
  std::uint64_t generation = 0;
  std::shared_ptr<const ResourceBytes> bytes;  // decoded, whole
};

// --- Roots and names ---
// The primary root when the thread set one, else the runtime's default, with a trailing separator;
// empty when neither exists.
[[nodiscard]] std::string vm_configured_root(const VmThread& thread, RuntimeHost& runtime);
// "/" or "\" first, or ":" as the second byte.
[[nodiscard]] bool is_absolute_game_path(std::string_view path);
// "mvk-resource" or "mvk-user" (ASCII case ignored) followed by "/" or "\".
[[nodiscard]] bool has_virtual_root_prefix(std::string_view path);
// The members registered for a composite archive name (byte for byte), else the name alone.
[[nodiscard]] std::vector<std::string> lookup_file_alias(const VmThread& thread, std::string_view archive);
// The marker name up to and including its last "\" (empty without one), and what follows it.
[[nodiscard]] std::pair<std::string, std::string> marker_parent_directory(std::string_view marker);

// --- Decoding ---
// A DSC payload unpacked (its declared size checked first), a CBG picture decoded, anything else as it
// is; then bytes [offset, offset + length) cut, (0, 0) meaning the whole data. A loose status on failure.
[[nodiscard]] std::expected<ResourceBytes, std::int32_t> decode_and_slice_resource(std::span<const std::uint8_t> bytes,
                                                                                  std::uint32_t offset,
                                                                                  std::uint32_t length);

// --- The natives (arguments popped) ---
// The whole file or entry copied to `destination`; its byte count, or 0 for an archive status.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_30_ReadFileBytes(VmThread& thread, RuntimeHost& runtime,
                                                                     std::uint32_t destination,
                                                                     const std::optional<std::string>& archive,
                                                                     const std::string& file);
// A byte range copied to `destination`: 0, or a loose status.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_31_ReadFileRange(VmThread& thread, RuntimeHost& runtime,
                                                                     std::uint32_t destination,
                                                                     const std::optional<std::string>& archive,
                                                                     const std::string& file, std::uint32_t offset,
                                                                     std::uint32_t length);
// VM bytes saved to a file: 1 when the save succeeded, else 0.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_32_WriteFileBytes(VmThread& thread, RuntimeHost& runtime,
                                                                      const std::string& path, std::uint32_t source,
                                                                      std::uint32_t length);
// 1 when the file was deleted, else 0.
[[nodiscard]] VmValue Sys80_33_DeleteFile(VmThread& thread, RuntimeHost& runtime, const std::optional<std::string>& root,
                                          const std::string& file);
[[nodiscard]] std::expected<VmValue, VmError> Sys80_34_FileExists(VmThread& thread, RuntimeHost& runtime,
                                                                  const std::optional<std::string>& archive,
                                                                  const std::string& file);
// The decoded size, or 0.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_35_FileSize(VmThread& thread, RuntimeHost& runtime,
                                                                const std::optional<std::string>& archive,
                                                                const std::string& file);
// Before Sys80_3C goes down the system chain: its file argument (the third value from the top) becomes
// configured root + file, in place; nothing is popped.
[[nodiscard]] std::expected<void, VmError> prepare_require_resource_file(VmThread& thread, RuntimeHost& runtime);
// 1 when the marker was found (the secondary root is then set), else 0. Never waits.
[[nodiscard]] VmValue Sys80_3F_ConfigureRemovableArchive(VmThread& thread, RuntimeHost& runtime,
                                                         const std::string& marker, std::string subdirectory,
                                                         std::string prompt, std::int32_t retry);

// Pops the arguments of Sys80 0x30, 0x31, 0x32, 0x33, 0x34, 0x35 or 0x3F and runs the native.
[[nodiscard]] std::expected<VmValue, VmError> pop_resource_native(VmThread& thread, RuntimeHost& runtime,
                                                                  std::uint16_t number);

}  // namespace quillmere::vm
