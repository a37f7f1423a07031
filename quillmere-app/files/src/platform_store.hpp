#pragma once
// Stand-ins for two things games of the engine family expect of a Windows desktop:
//   - the platform store, a persistent map of text keys to text values where the scripts' registry,
//     installer and file-association calls keep their state (one per runtime);
//   - Win32 file attributes, kept in the extended attribute "user.quillmere.win32-attributes" of the
//     file itself (4 bytes, a little-endian Win32 attribute mask), and carried along by the copy and the
//     move of the scripts' CopyFile and MoveFile calls on the road without a policy.
//
// Store file: UTF-8, one "key=value" line per entry in key order, no header, comment or escaping.
// Reading also accepts surrounding blanks, "#" and ";" comment lines and carriage returns. Every write
// of the store and every copy goes through the engine's atomic writer: a failure leaves the old file
// whole.
//
// Engine thread only; the store is owned by the runtime and needs no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/state/src/system_state.hpp"

namespace quillmere::app {

class SaveSyscalls;

inline constexpr std::string_view kPlatformStoreEnv = "QUILLMERE_PLATFORM_STORE";
// The store file the scripts' installer emulation names in the game folder (an engine file name, which
// no script path may name and every walk skips).
inline constexpr std::string_view kPlatformStoreFileName = ".quillmere-platform-store";
inline constexpr const char* kWin32AttributesXattr = "user.quillmere.win32-attributes";
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;

// Trimmed, "\" read as "/", empty pieces dropped, each piece trimmed (a piece of blanks stays, empty),
// ASCII letters lowered: " Software\Vendor\\Game" and "software/vendor/game" are one key.
[[nodiscard]] std::string normalize_store_key(std::string_view key);

// The store in the file at `path`: each "key=value" line (key normalised, value trimmed; a later line
// replaces an earlier one), the path kept. A file that cannot be read (or is larger than the user-file
// cap, or not UTF-8) gives an empty store without a path and the warning "failed to load portable
// platform store"; a line without "=" is skipped with the warning "ignored platform-store line without
// '='" and its 1-based number.
[[nodiscard]] PlatformStore load_platform_store(std::string_view path);

// Sets the path only without a file policy and when the store has none yet; otherwise drops it.
void platform_store_set_path(PlatformStore& store, std::string_view path);
[[nodiscard]] std::optional<std::string> platform_store_get(const PlatformStore& store, std::string_view key);
// Inserts or replaces, then saves; the save's answer.
bool platform_store_put(PlatformStore& store, std::string_view key, std::string_view value);
// Whether an entry was removed; the caller saves.
bool platform_store_remove(PlatformStore& store, std::string_view key);
// True when the file was written or when the store has no path. The parent folders are created.
bool platform_store_save(const PlatformStore& store);
bool platform_store_save(const PlatformStore& store, SaveSyscalls& calls);

// The stored Win32 attribute mask of an open file: nothing when missing, of another length, or when
// the file system keeps no extended attributes.
[[nodiscard]] std::optional<std::uint32_t> read_win32_attributes(int fd);

// Copies a regular file's content and permission bits over `target` (refused when the target exists
// without any write permission bit), then its modification time and its attributes (read-only cleared,
// archive set; archive alone when it has none). Both paths must lie within `roots`. True when copied.
bool copy_file_with_attributes(const HostRoots& roots, const std::string& source, const std::string& target);
// Renames `source` to `target`; an existing target is refused unless it is the source itself. A rename
// that fails (another file system) copies and deletes instead. Both paths must lie within `roots`.
bool move_file_checked(const HostRoots& roots, const std::string& source, const std::string& target);

}  // namespace quillmere::app
