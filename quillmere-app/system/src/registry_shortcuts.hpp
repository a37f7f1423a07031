#pragma once
// Registry values and shortcuts of installer scripts, emulated on a plain file system.
//
// Registry values live in the runtime's platform store, saved (through the atomic writer) to
// ".quillmere-platform-store" in the game folder:
//   "hklm/software/{vendor}/{product}/installedfolder"  the installation root (the installer workflow)
//   "hkcr/.{extension}"                                  the class of a file association
//   "hkcr/{class}/description", "hkcr/{class}/defaulticon", "hkcr/{class}/shell/open/command"
// Keys are normalised by the store (lower-cased, "\" read as "/"); values are kept as given.
//
// Shortcuts are desktop-entry files at {special folder}/{program group}/{name}, the special folder
// (kind 1 the desktop, 2 the programs menu) mapped like any script path, so they land in the game
// folder's "mvk-user/desktop" or "mvk-user/programs", never on the user's real desktop. Content, each
// line ending in a line feed:
//   [Desktop Entry] / Type=Application / Name={display name} / Exec={target} / Terminal=false
// The display name is the name's file stem ("Quillmere application" when that is empty or not UTF-8);
// line feeds in the name and the target become spaces. The file gets 0644 added to its permission bits:
// readable, never executable, since nothing launches it.
//
// Restricted (a file policy installed on the calling thread, every session): each operation records
// its capability fault and returns its refusal value, touching nothing on disk or in the store.
// Unrestricted: everything written lies beneath the game folder (desktop_paths.hpp).
//
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kDefaultShortcutDisplayName = "Quillmere application";
inline constexpr std::int32_t kDesktopFolderKind = 1;
inline constexpr std::int32_t kProgramsFolderKind = 2;

// "hklm/software/{vendor}/{product}/installedfolder" before normalisation.
[[nodiscard]] std::string installed_folder_key(std::string_view vendor, std::string_view product);

// The five lines of a shortcut to `target` named `name`.
[[nodiscard]] std::string desktop_entry_text(std::string_view name, std::string_view target);

// Restricted: "installer metadata", nothing. The stored installation root of vendor and product.
[[nodiscard]] std::optional<std::string> host_read_installed_folder(RuntimeState& runtime, std::string_view vendor,
                                                                    std::string_view product);
// Restricted: "registry changes", false. Removes only the installed-folder key and saves; false when
// the key was absent (the store file is not rewritten then).
[[nodiscard]] bool host_delete_installed_registry_key(RuntimeState& runtime, const GameFileState& files,
                                                      std::string_view vendor, std::string_view product);
// Restricted: "file associations", false. Puts the four keys in order, saving after each; the first
// failed save ends it (earlier keys stay saved). The extension loses its blanks and leading dots.
[[nodiscard]] bool host_register_file_association(RuntimeState& runtime, const GameFileState& files,
                                                  const vm::FileAssociation& association);
// Puts the installed-folder key and saves; false when the store file would lie outside the game folder
// or the save failed. (The installer workflow's registry step; the caller has checked the mode.)
[[nodiscard]] bool record_installed_folder(RuntimeState& runtime, const HostRoots& roots, std::string_view vendor,
                                           std::string_view product, std::string_view root);

// Restricted: "shortcuts", false. False without a trace for a kind with no folder; false for a group or
// name that is absolute or holds "..". INFO "CreateShortcut" otherwise.
[[nodiscard]] bool host_create_special_folder_shortcut(RuntimeState& runtime, GameFileState& files,
                                                       std::int32_t kind, std::optional<std::string_view> group,
                                                       std::string_view name, std::string_view target);
// The programs menu when a group is given (even an empty one), else the desktop.
[[nodiscard]] bool host_create_shortcut(RuntimeState& runtime, GameFileState& files,
                                        std::optional<std::string_view> group, std::string_view name,
                                        std::string_view target);
// The desktop shortcut and the program-group shortcuts the flags ask for; true when all succeeded.
[[nodiscard]] bool host_run_shortcut_installer_workflow(RuntimeState& runtime, GameFileState& files,
                                                        const vm::ShortcutWorkflowRequest& request);
// Restricted: "installer shortcuts". Deletes desktop/primary, programs/group/primary and
// programs/group/secondary and, asked to, the (empty) group folder; every failure is ignored.
void host_remove_installer_shortcuts(RuntimeState& runtime, GameFileState& files, std::string_view primary,
                                     std::string_view group, std::string_view secondary, bool remove_group);

}  // namespace quillmere::app
