#pragma once
// The copying installers of the engine family's scripts and their uninstall list, emulated on a plain
// file system so such scripts run to the end: folders made, files copied, "uninst.lst" written,
// extended and used for removal. Registry values and shortcuts are registry_shortcuts.hpp.
//
// "uninst.lst" (directly in the installation root): one entry per line, lines joined by a line feed,
// the whole followed by a line feed and one NUL byte. Entries are Shift_JIS; an entry Shift_JIS cannot
// hold is written as a UTF-8 byte-order mark and its UTF-8 text (a line starting with a byte-order mark
// is read in the encoding the mark names). For the remover a line starting with "@" is a comment, the
// line "uninst.lst" is the list itself (kept), and the NUL after the last line feed names nothing.
//
// Roots: the two workflows read the script's root with "\" as "/" and join a relative one to the game
// folder ("C:\x" is relative here, so it joins the game folder too); the two uninstall-list operations
// map theirs like any script path ("C:\Game\..." is the game folder itself).
//
// Restricted (a file policy installed on the calling thread, every session): each operation records
// its capability fault ("installer", "uninstaller") and returns its refusal value, touching nothing.
// Unrestricted: every root, folder, destination, source and list path lies beneath the game folder
// (desktop_paths.hpp). The root, the folders and the destinations are all checked before anything is
// written, so one that leads out writes nothing anywhere; past those checks a failure keeps what was
// done before it (no rollback).
//
// Engine thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kUninstallListName = "uninst.lst";
// The immediate answers of the installation procedure.
inline constexpr std::int32_t kProcedureFolderFailed = 3;
inline constexpr std::int32_t kProcedureEntryFailed = -1;

// The bytes of one entry of the list (without its line feed).
[[nodiscard]] std::string uninstall_list_entry_bytes(std::string_view entry);
// A whole list: the entries joined by line feeds, then a line feed and a NUL byte.
[[nodiscard]] std::string uninstall_list_bytes(std::span<const std::string> entries);

// Restricted: "installer", false. Folders, copies, the uninstall list (the destinations as given, then
// the extra entries; not written when both are empty) and, with a vendor and a product, the installed
// folder in the platform store. INFO "portable installer workflow completed".
[[nodiscard]] bool host_run_installer_workflow(RuntimeState& runtime, GameFileState& files,
                                               const vm::InstallerWorkflowRequest& request);
// Restricted: "installer", immediate -1. Immediate 3 for a blank root and for a root or folder that
// cannot be made; -1 for lists of unequal length and for an entry that cannot be copied; nothing when
// every entry was copied. INFO "portable DCProcInstallation workflow completed".
[[nodiscard]] std::optional<std::int32_t> host_run_installation_procedure(
    RuntimeState& runtime, GameFileState& files, const vm::InstallationProcedureRequest& request);
// Restricted: "uninstaller", false. Appends each entry that is not blank and not already a whole line of
// the list; false when the list is missing or cannot be written.
[[nodiscard]] bool host_append_uninstall_list_entries(RuntimeState& runtime, GameFileState& files,
                                                      std::string_view root, std::span<const std::string> entries);
// Restricted: "uninstaller", false. Deletes root/{line} for each line that is not a comment, the list
// itself or an exclusion; errors are ignored and the list stays. False only when the list cannot be read.
[[nodiscard]] bool host_remove_uninstall_listed_files(RuntimeState& runtime, GameFileState& files,
                                                      std::string_view root, std::span<const std::string> exclusions);
// "Uninstaller for {product} is executing.", replacing the earlier message; in both modes.
void host_set_uninstaller_product(RuntimeState& runtime, std::string_view product);

}  // namespace quillmere::app
