#pragma once
// Script paths in Windows form ("c:\game\bgm\a.ogg", "\save\a.dat", "bgm\A.OGG") and the archive argument
// most file calls take beside them, turned into what the file layer needs:
//   - with a file policy installed on the thread, virtual paths the policy opens itself
//     ("mvk-resource/...", "mvk-user/...", plain relative paths);
//   - without one (a standalone run), a host path below the game folder, found with case-insensitive
//     matching of each component, then the resource search paths, then the open archive files.
//
// A run without a policy is still confined: every host path handed out lies beneath the game folder (or
// the user folder of a standalone run that has one). Foreign drive letters, the network form, ".."
// components and absolute paths elsewhere give nothing, and before a path is handed out the canonical
// form of its existing part (symbolic links resolved) must still lie beneath one of those folders. The
// system calls' unrestricted roads map their paths through confine_host_path as well.
//
// Archive argument: "", "0" and "0x00000000" (exactly; any archive or loose file), "mvk-user/" and
// "mvk-resource/" ("\" accepted for "/"), or one plain name (no NUL, "/", "\" or ":", no leading ".").
//
// Nothing here reads file contents; everything runs on the engine thread and keeps no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/host_paths.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

// The folders a run without a policy may touch, as host paths (relative ones are taken against the
// current folder when checked).
struct HostRoots {
  std::string game_folder;
  std::optional<std::string> user_folder;  // a standalone run's own user folder, when it has one
};

// The host path itself, absolute and lexically tidied ("." and empty components dropped), when it lies
// beneath one of the roots both as written and with its existing part canonicalised; nothing for a ".."
// component, a path elsewhere, a symbolic link that leads out, or a dangling link (it could be created
// through). A missing tail is allowed: a file about to be written may not exist yet.
[[nodiscard]] std::optional<std::string> confine_host_path(const HostRoots& roots, std::string_view host_path);

// A script path of more bytes or components than these names nothing on the road without a policy: it
// is answered "not found" before any of its components is looked at.
inline constexpr std::size_t kMaxScriptPathBytes = 4096;
inline constexpr std::size_t kMaxScriptPathComponents = 256;

// How many path components the checks of the calling thread have looked up on the file system so far
// (a counter that only grows; tests and benchmarks read the difference).
[[nodiscard]] std::uint64_t visited_path_components();

// --- mapping ---
// "c:/game" (any case) is the game folder, "c:/game/x" below it; another drive letter and the network
// form come back with "/" separators ("d:/x", "//srv/x"); a leading "\" is dropped ("save/a.dat"); any
// other path gets "/" separators. Letter case is kept.
[[nodiscard]] std::string map_windows_path(std::string_view game_folder, std::string_view script_path);
// Nothing under a policy, for a blank path, or for a path that leaves the roots; else the mapped path
// (a relative one joined to the game folder). No existence test.
[[nodiscard]] std::optional<std::string> host_path_without_policy(const archive::ArchiveSet& archives,
                                                                  const HostRoots& roots,
                                                                  std::string_view script_path);
// Nothing under a policy or for a blank path. An archive argument other than the default forms names a
// folder (a single name must exist); the path is then matched below it. Without one: below the game
// folder, then below each resource search path, then an open archive file named by the path.
[[nodiscard]] std::optional<std::string> resolve_game_path_unsandboxed(const archive::ArchiveSet& archives,
                                                                       const HostRoots& roots,
                                                                       std::string_view archive_arg,
                                                                       std::string_view script_path);
// Each component of `relative` found in its folder without regard to ASCII case, the first listed match
// winning; a component no entry matches is taken as written when that path exists. Nothing for "..", an
// absolute path, a folder that cannot be listed (or holds more than 100,000 entries) or a step that
// leaves the roots.
[[nodiscard]] std::optional<std::string> resolve_path_case_insensitive(const HostRoots& roots, std::string_view base,
                                                                       std::string_view relative);
// The host path (as the set holds it) of the first open archive named by the script path: its path
// below the game folder or its file name, equal ignoring ASCII case or matched as an "xxx" pattern.
[[nodiscard]] std::optional<std::string> find_archive_file_for_path(const archive::ArchiveSet& archives,
                                                                    std::string_view game_folder,
                                                                    std::string_view script_path);

// --- archive arguments (policy road) ---
[[nodiscard]] bool is_default_archive_arg(std::string_view archive_arg);  // "", "0", "0x00000000", roots
[[nodiscard]] bool is_plain_dir_name(std::string_view archive_arg);
[[nodiscard]] bool is_named_subdir_arg(std::string_view archive_arg);
// For a default-form argument: the virtual path it and the script path name, or nothing when the path
// names the other virtual root.
[[nodiscard]] std::optional<std::string> join_dir_arg_path(std::string_view archive_arg, std::string_view script_path);
// The resource search paths, in list order, trimmed of "/" and "\" at both ends, "\" read as "/";
// empty ones left out.
[[nodiscard]] std::vector<std::string> trimmed_search_paths(const archive::ArchiveSet& archives);
// The virtual paths a loose file overriding archive content is looked for at, in order.
[[nodiscard]] std::vector<std::string> loose_file_candidates(const archive::ArchiveSet& archives,
                                                             std::string_view script_path);

// --- archives by pattern ---
// The pattern's first "xxx" splits it into a prefix and a suffix the name must begin and end with
// ("\" read as "/", ASCII case ignored); a pattern without "xxx" matches nothing.
[[nodiscard]] bool matches_xxx_wildcard(std::string_view pattern, std::string_view name);
// The first open archive whose file name the "xxx" name matches, as a path relative to the archive
// folder; nothing for a name with "/" or ":" or without "xxx".
[[nodiscard]] std::optional<std::string> find_archive_by_wildcard(const archive::ArchiveSet& archives,
                                                                  std::string_view name);
// The archive folder, made absolute against the current folder.
[[nodiscard]] std::string game_root_absolute(const archive::ArchiveSet& archives);

}  // namespace quillmere::app
