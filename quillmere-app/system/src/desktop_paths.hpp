#pragma once
// Where the installer, uninstaller, registry and shortcut emulation may write when it runs without a
// file policy: only beneath the game folder. Every folder, file and store path it touches is built
// here and checked by confine_host_path against the game folder alone (a standalone run's user folder
// is not a place for installed files), so ".." components, absolute names and symbolic links that lead
// elsewhere are refused before anything is written.
//
// Engine thread only; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/files/src/game_files.hpp"

namespace quillmere::app {

struct RuntimeState;

// The game folder as the only root.
[[nodiscard]] HostRoots game_folder_roots(const GameFileState& files);

// A script's relative name with "\" read as "/".
[[nodiscard]] std::string with_forward_slashes(std::string_view text);

// `base`/`entry` ("\" read as "/") when the entry is relative, holds no ".." component and the joined
// path stays beneath the roots; nothing otherwise. An empty entry names `base` itself.
[[nodiscard]] std::optional<std::string> entry_beneath(const HostRoots& roots, std::string_view base,
                                                       std::string_view entry);

// Creates the folder with every missing level (mode 0777 before the umask); true when it exists after.
[[nodiscard]] bool make_folders(const std::string& path);

// Points the runtime's platform store at ".quillmere-platform-store" in the game folder unless it has a
// file already, and answers whether that file lies beneath the game folder (the only place the
// emulation writes it).
[[nodiscard]] bool prepare_platform_store(RuntimeState& runtime, const HostRoots& roots);

}  // namespace quillmere::app
