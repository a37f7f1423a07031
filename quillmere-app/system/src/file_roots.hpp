#pragma once
// Where things are, for the scripts' file calls: the default primary root, the folders that may hold
// the game's removable medium, whether a folder is writable, the archive set's search configuration
// (search paths, the additional-search flag, composite archives) and the game's Windows executable.
// Each back end chooses its road per call from the thread's file policy: restricted under a policy,
// unrestricted without one. None raises an error to the script: a refusal is an empty list, nothing or
// false.
//
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/files/src/game_files.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kRestrictedPrimaryRoot = "mvk-resource\\";
inline constexpr std::string_view kUnrestrictedPrimaryRoot = "C:\\Game\\";
inline constexpr std::string_view kRestrictedMediaNotice = "removable drives: none in a restricted host";

// "mvk-resource\" under a policy, else "C:\Game\" (which the unrestricted mapping puts on the game folder).
[[nodiscard]] std::string default_primary_root();

// Restricted: none, with the notice kRestrictedMediaNotice for the player. Unrestricted: the folder
// `secondary_root` names (the QUILLMERE_SECONDARY_RESOURCE_ROOT switch, read once by the caller) when it
// exists, with a trailing "/" unless it ends in "/" or "\". Nothing else is looked for: scanning the
// machine's mount points would hand scripts folders outside the game's.
[[nodiscard]] std::vector<std::string> find_removable_media_roots(RuntimeState& runtime,
                                                                  const std::optional<std::string>& secondary_root);

// Whether a file can be created in the folder the path names (unrestricted: or in a file's folder).
// The probe file is created and removed again; its name carries the process id and a process-wide
// count, so sessions of one process never collide. Restricted, the resource area is never writable, and
// a resource path redirected into the user area gets its folders created first.
[[nodiscard]] bool host_test_path_writable(const GameFileState& files, std::string_view path);
// The probe names: ".quillmere-probe-{pid}-{n}" (restricted) and
// ".quillmere-write-probe-{pid}-{thread}-{n}" (unrestricted; thread "main" or "runtime").
[[nodiscard]] std::string restricted_probe_name(std::uint64_t pid, std::uint64_t count);
[[nodiscard]] std::string unrestricted_probe_name(std::uint64_t pid, std::string_view thread, std::uint64_t count);

// The archive set's search configuration; each change empties both file caches.
void host_prepend_resource_search_path(GameFileState& files, std::string_view path);
void host_set_additional_resource_search(GameFileState& files, std::int32_t flag);
// The archive set's answer; INFO "RegisterCompositeArchive" with `name`, `members` (count), `registered`.
bool host_register_composite_archive(GameFileState& files, std::string_view name,
                                     const std::vector<std::string>& members);

// (size, name) of a folder entry whose name is UTF-8 and ends in ".exe" (ASCII case ignored).
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::string>> exe_dir_entry_name(std::string_view name,
                                                                                     std::uint64_t size);
// The default primary root followed by the game folder's largest executable; nothing without one.
// Equal sizes: restricted, the later name of the listing; unrestricted, the greater name as bytes.
[[nodiscard]] std::optional<std::string> host_find_game_executable(const GameFileState& files);

}  // namespace quillmere::app
