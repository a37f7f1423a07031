#pragma once
// The file operations of a session with a file policy: reads of game and user files, metadata, folder
// listings, and, on the user side only, folder creation and durable renames. Each walks its path one
// component at a time beneath a root descriptor, finding each name without regard to ASCII letter case,
// and never builds a host path.
//
// Virtual paths ("\" and "/" both separate; "\" is turned into "/" first):
//   "mvk-resource/" + P   P in the game folder (through its overlays)
//   "mvk-user/" + P       P in the user folder
//   any other P           P in the user folder first, else in the game folder
// The two prefixes count only in lower case exactly as written. A refused path (absolute, "..", ":",
// NUL, or a component naming the engine's own ".quillmere-" files) is permission denied without a text.
//
// Every descriptor returned belongs to the caller; every descriptor an operation opens for itself is
// closed before it returns. Engine thread in practice; nothing is shared between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"

namespace quillmere::app {

inline constexpr std::string_view kResourcePrefix = "mvk-resource/";
inline constexpr std::string_view kUserPrefix = "mvk-user/";

// --- lookup primitives ---
// The components of a path split at "/" and "\", without empty and "." components.
[[nodiscard]] std::vector<std::string_view> split_path_components(std::string_view path);
// The components of a relative path ("/" separators; "." and empty components dropped; an empty path
// gives none, naming the root), or permission denied.
[[nodiscard]] FileResult<std::vector<std::string>> parse_relative_path(std::string_view path);
// The name to open for `name` in `folder`: an exact match at once; else the one entry equal to it with
// ASCII letters lowered ("ambiguous case-insensitive filename" when two are); else `name` unchanged.
// At most kFolderScanBudget entries ("." and ".." included) are compared without an exact match.
[[nodiscard]] FileResult<std::string> resolve_entry_name(int folder, std::string_view name);
// A new descriptor of the folder (`want_folder`) or regular file the path names beneath `root`.
[[nodiscard]] FileResult<UniqueFd> open_beneath_root(int root, std::string_view path, bool want_folder);

// Rewrites "mvk-resource/" + R into "mvk-user/" + R for the user-area names a script may reach through
// the game folder (R without "/" ending in ".sud"; "userdata" and below; "bsadt", "MVK.gdb",
// "mvkerror.txt", "MVK" + four digits + ".cad"; ASCII case ignored). Separators become "/" either way.
[[nodiscard]] std::string to_user_virtual_path(std::string_view path);
[[nodiscard]] bool resource_path_maps_to_user(std::string_view path);

// --- reads ---
// A regular file beneath the game root; "mvk-user/" paths are refused, a leading "mvk-resource/" dropped.
// No overlay is consulted.
[[nodiscard]] FileResult<UniqueFd> open_game_file(const PolicyRoot& resource_root, std::string_view path);
[[nodiscard]] FileResult<Bytes> read_game_file_limited(const PolicyRoot& resource_root, std::string_view path,
                                                       std::uint64_t limit);
// The first patch folder's regular file of `path`, or nothing.
[[nodiscard]] std::optional<UniqueFd> open_in_patch_folders(const FilePolicy& policy, std::string_view path);
// A whole file by any virtual path; above the side's cap: "loose file budget exceeded". Traced "read".
[[nodiscard]] FileResult<Bytes> policy_read_file(const FilePolicy& policy, std::string_view path);
// The regular file a virtual path names, opened read-only as policy_read_file would find it, for a
// caller that maps it; nothing when the file lies in the package (read it instead). Traced "open".
[[nodiscard]] FileResult<std::optional<UniqueFd>> policy_open_file(const FilePolicy& policy, std::string_view path);
// A whole user file (user-area names rewritten first); not a regular file or above 64 MiB:
// "user file budget exceeded". Traced "read_user".
[[nodiscard]] FileResult<Bytes> policy_read_user_file(const PolicyRoot& user_root, std::string_view path);

// --- queries ---
struct PolicyMetadata {
  std::uint64_t size = 0;  // bytes
  bool is_folder = false;
  bool read_only = false;  // no write permission bit; overlay entries always

  friend bool operator==(const PolicyMetadata&, const PolicyMetadata&) = default;
};

// The entry a virtual path names, or nothing (failures are not reported). Traced "metadata".
[[nodiscard]] std::optional<PolicyMetadata> policy_metadata(const FilePolicy& policy, std::string_view path);
[[nodiscard]] std::optional<PolicyMetadata> resource_overlay_metadata(const FilePolicy& policy,
                                                                      std::string_view path);
[[nodiscard]] std::optional<PolicyMetadata> policy_metadata_for_script_path(const FilePolicy& policy,
                                                                            std::string_view path);

struct EnumerateOptions {
  bool recursive = false;
  std::uint64_t limit = 0;  // 0: the walk's default
  bool want_folders = false;
};

// The names matching the wildcard that ends `path` (its last component; "*" when there is none) in the
// folder before it. A plain path lists the user folder, then adds the game folder's names not yet listed
// (ASCII case ignored). Traced "enumerate".
[[nodiscard]] FileResult<std::vector<std::string>> policy_enumerate_dir(const PolicyRoot& resource_root,
                                                                        const PolicyRoot& user_root,
                                                                        std::string_view path,
                                                                        const EnumerateOptions& options);
// One side of policy_enumerate_dir.
[[nodiscard]] FileResult<std::vector<std::string>> enumerate_beneath_root(const PolicyRoot& root,
                                                                          std::string_view path,
                                                                          const EnumerateOptions& options,
                                                                          bool map_overlay_names);
// True when the game folder holds no "sysprg.arc" but a language overlay of it.
[[nodiscard]] bool sysprg_variant_only(const PolicyRoot& resource_root);

// --- writes (user root only) ---
struct UserParent {
  UniqueFd folder;
  std::string name;  // the final component as found (or as given when nothing has it yet)
};

// The folder that holds the path's final component and that component's name; with `create_missing`
// the folders on the way are created (mode 0700) and their parents synced, down to kMaxCreatedFolderDepth
// levels below the root (a deeper folder must exist already).
inline constexpr std::size_t kMaxCreatedFolderDepth = 32;
[[nodiscard]] FileResult<UserParent> open_user_parent_dir(const PolicyRoot& user_root, std::string_view path,
                                                          bool create_missing);
[[nodiscard]] FileResult<void> policy_create_dir(const PolicyRoot& user_root, std::string_view path);
// Renames within the user folder (replacing a target file), creating the target's missing folders,
// then syncs both folders. A failed sync after the rename: "rename committed; durability uncertain".
[[nodiscard]] FileResult<void> policy_rename_durable(const PolicyRoot& user_root, std::string_view source,
                                                     std::string_view target);

}  // namespace quillmere::app
