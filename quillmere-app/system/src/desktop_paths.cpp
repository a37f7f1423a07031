/*
 * Turns names given by scripts into host paths that must end up beneath a given set of roots, and
 * prepares folders and the platform store's path there. make_folders checks nothing itself, so the
 * path it gets should come from entry_beneath.
 */
#include "quillmere-app/system/src/desktop_paths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

HostRoots game_folder_roots(const GameFileState& files) { return HostRoots{files.roots.game_folder, std::nullopt}; }

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::optional<std::string> entry_beneath(const HostRoots& roots, std::string_view base, std::string_view entry) {
  const std::string relative = with_forward_slashes(entry);
  // Backslashes are already turned here, so "\x" and "\\server\x" are refused just as "/x" is.
  if (relative.starts_with('/')) return std::nullopt;
  for (std::string_view part : path_components(relative))
    if (part == "..") return std::nullopt;
  return confine_host_path(roots, join_host_path(base, relative));
}

bool make_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return !error && std::filesystem::is_directory(path, error);
}

bool prepare_platform_store(RuntimeState& runtime, const HostRoots& roots) {
  PlatformStore& store = runtime.platform_store;
  platform_store_set_path(store, join_host_path(absolute_host_path(roots.game_folder), kPlatformStoreFileName));
  // A store path set earlier is checked too, not just one built here.
  return store.path.has_value() && confine_host_path(roots, *store.path).has_value();
}

}  // namespace quillmere::app
