/*
 * Answers the registry and shortcut calls of installer scripts without a registry or a real
 * desktop: registry values become keys of the runtime's platform store, shortcuts become small
 * text files in mapped folders. A call that needs a capability asks for it before touching
 * anything, and the calls that change the store prepare it first. A shortcut's path is built from
 * special folder, optional group and name, and the file is then written atomically. Creating or
 * removing shortcuts ends with clearing the file caches, which could otherwise describe the
 * folders as they were before.
 */
#include "quillmere-app/system/src/registry_shortcuts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/desktop_paths.hpp"
#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace log = platform::log;

// Read and write for everyone the umask lets; no execute bit, since nothing launches a shortcut here.
constexpr mode_t kShortcutModeBits = 0644;
// Strips the file-type bits that stat returns in st_mode, leaving what chmod accepts.
constexpr mode_t kPermissionBits = 07777;

// Each field of a desktop entry is one line, so a line feed inside a value would start a new entry
// line. "a\nb" becomes "a b".
std::string without_line_feeds(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\n', ' ');
  return out;
}

// Slashes are unified first so that the path class can find the last component: "Games\Foo.lnk"
// gives "Foo". Only the last extension goes, so "a.b.lnk" gives "a.b".
std::string display_name(std::string_view name) {
  const std::string stem = std::filesystem::path(with_forward_slashes(name)).stem().string();
  if (stem.empty() || !platform::text::is_valid_utf8(stem)) return std::string(kDefaultShortcutDisplayName);
  return stem;
}

// The host folder of a special-folder kind, mapped like a script path into the game folder.
std::optional<std::string> special_folder(const GameFileState& files, const HostRoots& roots, std::int32_t kind) {
  // Tested before the cast, which would turn -1 into 4294967295.
  if (kind < 0) return std::nullopt;
  const std::optional<std::string> folder = host_special_folder_path(static_cast<std::uint32_t>(kind));
  if (!folder) return std::nullopt;
  return host_path_without_policy(*files.archives, roots, *folder);
}

// {folder}/{group}/{name}: the group only when given and not blank; nothing when either leads out or
// the name names no file.
std::optional<std::string> shortcut_path(const HostRoots& roots, const std::string& folder,
                                         std::optional<std::string_view> group, std::string_view name) {
  // A blank group keeps the special folder itself as parent. A group that leads out empties the
  // parent, which ends the function before the name is resolved.
  std::optional<std::string> parent = folder;
  if (group && !vm::trim_white_space(*group).empty()) parent = entry_beneath(roots, folder, *group);
  if (!parent || path_components(with_forward_slashes(name)).empty()) return std::nullopt;
  return entry_beneath(roots, *parent, name);
}

// Makes the parent folders, writes the file, then widens its permissions. A failure in the last
// two steps returns false although the file is already in place.
bool write_shortcut(const std::string& path, std::string_view name, std::string_view target) {
  if (!make_folders(std::filesystem::path(path).parent_path().string())) return false;
  const std::string text = desktop_entry_text(name, target);
  AtomicWriteOptions options;
  options.create_mode = kShortcutModeBits;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!write_host_file_atomically(path, bytes, options)) return false;
  // The umask may have cut the creation mode, so the real mode is read back and the wanted bits
  // are added to it: 0600 becomes 0644, and 0660 becomes 0664.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), (st.st_mode & kPermissionBits) | kShortcutModeBits) == 0;
}

// An empty path means the entry was refused and nothing is deleted. The unlink result is ignored,
// so a file that is already gone is no error.
void remove_file(const std::optional<std::string>& path) {
  if (path) (void)::unlink(path->c_str());
}

}  // namespace

// Reading, deleting and recording all build their key here, so a change of format must reach
// stored keys too, or old entries are no longer found.
std::string installed_folder_key(std::string_view vendor, std::string_view product) {
  return fmt::format("hklm/software/{}/{}/installedfolder", vendor, product);
}

std::string desktop_entry_text(std::string_view name, std::string_view target) {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n",
                     without_line_feeds(display_name(name)), without_line_feeds(target));
}

// A refusal gives the same empty result as a missing value, so the caller cannot tell them apart
// by the return value. Unlike the calls that write, this one does not prepare the store.
std::optional<std::string> host_read_installed_folder(RuntimeState& runtime, std::string_view vendor,
                                                      std::string_view product) {
  if (refused_when_restricted(runtime, HostCapability::InstallerMetadata)) return std::nullopt;
  return platform_store_get(runtime.platform_store, installed_folder_key(vendor, product));
}

bool host_delete_installed_registry_key(RuntimeState& runtime, const GameFileState& files, std::string_view vendor,
                                        std::string_view product) {
  if (refused_when_restricted(runtime, HostCapability::RegistryChanges)) return false;
  if (!prepare_platform_store(runtime, game_folder_roots(files))) return false;
  // The key leaves the store before the save, and nothing here puts it back if the save fails.
  if (!platform_store_remove(runtime.platform_store, installed_folder_key(vendor, product))) return false;
  return platform_store_save(runtime.platform_store);
}

bool host_register_file_association(RuntimeState& runtime, const GameFileState& files,
                                    const vm::FileAssociation& association) {
  if (refused_when_restricted(runtime, HostCapability::FileAssociations)) return false;
  if (!prepare_platform_store(runtime, game_folder_roots(files))) return false;
  std::string_view extension = vm::trim_white_space(association.extension);
  // For an empty or all-dots extension the search returns npos, and the minimum clamps that to the
  // length, since removing more than the view holds is undefined. " ..txt " ends as "txt", and
  // "..." ends empty.
  extension.remove_prefix(std::min(extension.find_first_not_of('.'), extension.size()));
  const std::string& name = association.class_name;
  // The keys are owned strings, but the values are views into the association, which must outlive
  // the loop.
  const std::pair<std::string, std::string_view> values[] = {
      {fmt::format("hkcr/.{}", extension), association.class_name},
      {fmt::format("hkcr/{}/description", name), association.description},
      {fmt::format("hkcr/{}/defaulticon", name), association.icon},
      {fmt::format("hkcr/{}/shell/open/command", name), association.command},
  };
  // Saved after every key: a failure leaves the keys before it saved.
  for (const auto& [key, value] : values)
    if (!platform_store_put(runtime.platform_store, key, value)) return false;
  return true;
}

bool record_installed_folder(RuntimeState& runtime, const HostRoots& roots, std::string_view vendor,
                             std::string_view product, std::string_view root) {
  if (!prepare_platform_store(runtime, roots)) return false;
  return platform_store_put(runtime.platform_store, installed_folder_key(vendor, product), root);
}

// Resolves the folder, then the path, then writes. A missing path skips the write but is still
// traced, with an empty destination, which tells a refused name from a failed write.
bool host_create_special_folder_shortcut(RuntimeState& runtime, GameFileState& files, std::int32_t kind,
                                         std::optional<std::string_view> group, std::string_view name,
                                         std::string_view target) {
  if (refused_when_restricted(runtime, HostCapability::Shortcuts)) return false;
  const HostRoots roots = game_folder_roots(files);
  const std::optional<std::string> folder = special_folder(files, roots, kind);
  if (!folder) return false;
  const std::optional<std::string> path = shortcut_path(roots, *folder, group, name);
  const bool success = path && write_shortcut(*path, name, target);
  // Cleared even after a failed write, because folders or the file itself may have been made
  // before the failure.
  if (path) files.clear_file_caches();
  QM_LOG_FIELDS(log::Level::Info, "quillmere_app",
                ({"special_folder_mode", std::to_string(kind)}, {"program_group", std::string(group.value_or(""))},
                 {"shortcut_name", std::string(name)}, {"target", std::string(target)},
                 {"destination", path.value_or("")}, {"success", success ? "true" : "false"}),
                "CreateShortcut");
  return success;
}

// The presence of a group chooses the folder, not its content: an empty group selects the programs
// menu, and the file then lies directly in it.
bool host_create_shortcut(RuntimeState& runtime, GameFileState& files, std::optional<std::string_view> group,
                          std::string_view name, std::string_view target) {
  return host_create_special_folder_shortcut(runtime, files, group ? kProgramsFolderKind : kDesktopFolderKind, group,
                                             name, target);
}

bool host_run_shortcut_installer_workflow(RuntimeState& runtime, GameFileState& files,
                                          const vm::ShortcutWorkflowRequest& request) {
  // Joins a target to the installation root: root "/g" and target "bin/a" give "/g/bin/a".
  const auto under_root = [&](std::string_view target) {
    return platform::text::utf8_lossy((std::filesystem::path(request.target_root) / target).string());
  };
  const std::string primary = under_root(request.primary_target);
  const std::string secondary = under_root(request.secondary_target);
  const std::optional<std::string_view> group = request.program_group;
  // Starts true, so a request with neither flag set succeeds without creating anything.
  bool result = true;
  if (request.desktop_shortcut)
    result = host_create_special_folder_shortcut(runtime, files, kDesktopFolderKind, std::nullopt, request.primary_name,
                                                 primary);
  if (request.program_group_shortcuts) {
    // The call stands to the left of the && so that it runs even after an earlier failure. With
    // the operands swapped, one failed shortcut would suppress those after it.
    result = host_create_special_folder_shortcut(runtime, files, kProgramsFolderKind, group, request.primary_name,
                                                 primary) &&
             result;
    // A secondary shortcut needs both a name and a target; lacking either, it is skipped and does
    // not count as a failure.
    if (!request.secondary_name.empty() && !request.secondary_target.empty())
      result = host_create_special_folder_shortcut(runtime, files, kProgramsFolderKind, group,
                                                   request.secondary_name, secondary) &&
               result;
  }
  return result;
}

void host_remove_installer_shortcuts(RuntimeState& runtime, GameFileState& files, std::string_view primary,
                                     std::string_view group, std::string_view secondary, bool remove_group) {
  if (refused_when_restricted(runtime, HostCapability::InstallerShortcuts)) return;
  const HostRoots roots = game_folder_roots(files);
  if (const std::optional<std::string> desktop = special_folder(files, roots, kDesktopFolderKind))
    remove_file(entry_beneath(roots, *desktop, primary));
  if (const std::optional<std::string> programs = special_folder(files, roots, kProgramsFolderKind)) {
    if (const std::optional<std::string> folder = entry_beneath(roots, *programs, group)) {
      // The files go before the folder, because rmdir removes only an empty directory. A group
      // folder that still holds other entries stays.
      remove_file(entry_beneath(roots, *folder, primary));
      remove_file(entry_beneath(roots, *folder, secondary));
      if (remove_group) (void)::rmdir(folder->c_str());
    }
  }
  files.clear_file_caches();
}

}  // namespace quillmere::app
