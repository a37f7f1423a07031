#pragma once
// A look at a game folder before any session: `hxmvk_inspect` mounts the folder as a session's start
// would (archives, identity, encoding, fonts, packed files, text hooks), without an engine thread or a
// file policy, describes it in the game folder document and closes it again. The plugin table's
// inspect-game slot forwards to it. Calling thread only; it blocks for as long as the mount takes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quillmere-app/runtime/src/game_folder_mount.hpp"

namespace quillmere::hexaplume::plugin {

inline constexpr std::string_view kMissingGameRoot = "missing game root";
inline constexpr std::string_view kInspectGamePanic = "internal panic in Quillmere plugin_inspect_game";

using GameFolderMounter = std::function<archive::ArchiveResult<app::GameFolderMount>(const std::string& folder)>;

// The body of hxmvk_inspect, without its panic guard: -1 and the last error "missing game root" for a
// NULL, empty or non-UTF-8 root; a failed mount's text as the last error with its status code; else
// the document's length plus one (at most INT32_MAX), copied with its NUL only when it fits whole.
std::int32_t inspect_game_folder(const char* game_root, char* dst, std::size_t dst_len, const GameFolderMounter& mount);

// The slot with the given mount: a negative result's last error becomes the plugin error; a failure
// caught anywhere inside gives -1 and the plugin error "internal panic in Quillmere plugin_inspect_game".
std::int32_t plugin_inspect_game_with(const char* game_root, char* dst, std::size_t dst_len,
                                      const GameFolderMounter& mount) noexcept;
// The table's slot; the second argument is not read.
std::int32_t plugin_inspect_game(const char* game_root, std::uintptr_t unused, char* dst, std::size_t dst_len) noexcept;

}  // namespace quillmere::hexaplume::plugin
