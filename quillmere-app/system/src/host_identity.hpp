#pragma once
// Desktop identity on a POSIX host: named mutexes as exclusive advisory locks on files, the user and
// computer names, the shell folders, and the Win32 attribute word of a file (read-only from the
// permission bits, the rest in an extended attribute), with the few file utilities of the dispatcher.
//
// Mutex lock files live, under a file policy, in ".quillmere-mutex/" below the user root (folder 0700,
// files 0600, no link followed); without one in "{TMPDIR or P_tmpdir}/quillmere-mutex-{uid}", used only
// when it is our own real folder. Shell folders always name the user area ("mvk-user\..."), so nothing
// written through them leaves the game and user folders. Engine thread only; nothing fails loudly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::app {

inline constexpr std::string_view kMutexFolderBelowUserRoot = ".quillmere-mutex";
inline constexpr std::uint32_t kStoredAttributeMask = 0x3126;
inline constexpr std::uint32_t kMissingFileAttributes = 0xFFFFFFFF;

// The lock file name: the name's bytes as lower-case hex, two digits a byte.
[[nodiscard]] std::string mutex_lock_file_name(std::string_view name);
// The lock folder without a policy: "{TMPDIR or P_tmpdir}/quillmere-mutex-{uid}".
[[nodiscard]] std::string unrestricted_mutex_folder(const vm::EnvLookup& env = vm::process_environment);

struct NamedMutexResult {
  bool created = false;
  std::uint64_t handle = 0;  // taken from the runtime's counter by every attempt
  friend bool operator==(const NamedMutexResult&, const NamedMutexResult&) = default;
};
// Locks the name's file with LOCK_EX | LOCK_NB (another holder, in this or any process, refuses it);
// an empty name succeeds without a file.
[[nodiscard]] NamedMutexResult host_create_named_mutex(MutexTable& table, std::string_view name,
                                                       const vm::EnvLookup& env = vm::process_environment);
// A handle not in the table is ignored.
void host_release_named_mutex(MutexTable& table, std::uint64_t handle);

// USERNAME when set and valid UTF-8, else USER, else empty.
[[nodiscard]] std::string host_user_name(const vm::EnvLookup& env = vm::process_environment);
// COMPUTERNAME when set and valid UTF-8, else computer_name_from_host_name of the host name.
[[nodiscard]] std::string host_computer_name(const vm::EnvLookup& env = vm::process_environment);
// Up to the first NUL, UTF-8 with replacement, cut at the first ".", ASCII upper-cased, 15 characters.
[[nodiscard]] std::string computer_name_from_host_name(std::string_view bytes);

// Kinds 0 Windows folder, 1 desktop, 2 programs menu, 3 documents, 4 and 5 program files; none above.
[[nodiscard]] std::optional<std::string> host_special_folder_path(std::uint32_t kind);

// The attribute word of a script path (policy metadata when restricted; the host file, its permission
// bits and the extended attribute otherwise); kMissingFileAttributes for nothing.
[[nodiscard]] std::uint32_t get_win32_attributes(const archive::ArchiveSet& archives, const HostRoots& roots,
                                                 std::string_view path);
// Read-only clears every write bit, anything else sets all three; the masked word goes into the extended
// attribute (a failure there is ignored). False when the file cannot be read or changed.
[[nodiscard]] bool set_win32_attributes(std::uint32_t attributes, const std::string& host_path);

// The dispatcher's default for a missing path argument.
[[nodiscard]] std::string unknown_placeholder_text();
// One folder level, mode 0777 before the umask.
[[nodiscard]] bool create_dir_unrestricted(const std::string& host_path);
[[nodiscard]] bool is_host_dir(const std::string& host_path);
// Only an empty folder.
[[nodiscard]] bool remove_dir_unrestricted(const std::string& host_path);
[[nodiscard]] bool call_arg_is_nonzero(const vm::VmValue& value);

}  // namespace quillmere::app
