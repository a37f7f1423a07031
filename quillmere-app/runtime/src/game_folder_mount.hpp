#pragma once
// The second road into a game folder: opened read-only on the caller's thread, with no session, no file
// policy and no user folder, and described in one record: the game identity, the translation-patch notes,
// the text font the game brings, the Enigma Virtual Box package that holds its files, the display text
// encoding its scenario scripts are written in, and the size of its archive set. Everything opened is
// closed before the call returns; nothing is cached, so a folder mounted twice is read twice.
//
// Callers: the plugin's create callback when the host leaves the text encoding to automatic choice
// (engine_text_encoding_code of the mount's encoding), the save-data report (text encoding and text font) and the game folder
// export (game_folder_json).
//
// Only a folder that is not one, its archive files and system.arc:ipl._tp can fail a mount; every
// later step that goes wrong leaves its part of the record empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/encoding_detector.hpp"
#include "quillmere-app/files/src/text_encoding.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

// The archive set's budgets of a mount: one read is held to the boot's 256 MiB, packed and declared
// decoded (the mount reads only ipl._tp and script entries of at most 2 MiB, so nothing the mount needs
// is refused, and a damaged archive cannot ask for a 4 GiB buffer); the index and count budgets are
// those of a folder opened outside the policy.
inline constexpr archive::ArchiveLimits kMountArchiveLimits{0x10000000, 0x10000000, 0x400000, 0x40000000, 4'096};

inline constexpr std::string_view kHookFontNamedBy = "text_hook";
inline constexpr std::string_view kEmptyBootProgram = "system.arc:ipl._tp is empty";

// The game's text font as the mount found it.
struct MountTextFont {
  std::string file;      // relative to the game folder; for a hook font, the name it was read under
  std::string family;    // the face's family name; may be empty
  std::string named_by;  // what named the face ("text_hook" for a hook font)
  std::uint32_t face = 0;

  friend bool operator==(const MountTextFont&, const MountTextFont&) = default;
};

struct GameFolderMount {
  std::string game_id;
  std::string game_id_source;
  std::vector<std::string> text_hooks;  // the translation-patch notes, in the order made
  std::optional<MountTextFont> text_font;
  std::optional<std::string> packed_files_source;  // the package's file name in the game folder
  std::string text_encoding;  // "cp932", "gbk", "cp949", "cp1251" or "utf8"
  std::uint64_t archives = 0;   // archives in the set
  std::uint64_t resources = 0;  // entries of all of them

  friend bool operator==(const GameFolderMount&, const GameFolderMount&) = default;
};

// A mount with how its encoding was decided, for the developer tools.
struct GameFolderMountReport {
  GameFolderMount mount;
  TextEncodingProbe probe;
};

// What a mount asks of the subsystems around it.
struct MountServices {
  FontServices& fonts;
  const platform::text::EncodingDetector& detector;
};

// The folder's archive set: "invalid game root: {path}" when the path is not a folder (links followed);
// a listing or opening error; "resource budget exceeded (archive count): {n} > {limit}" for the archive
// past the limit, before it is opened; then the set's own errors.
[[nodiscard]] archive::ArchiveResult<std::shared_ptr<archive::ArchiveSet>> open_folder_archive_set(
    const std::string& folder, const archive::ArchiveLimits& limits);

// What the mount's readers and its encoding probe take: the folder's top-level regular files by their
// lower-case form (the one listed later wins among names equal but for case), CialloHook.ini of the
// folder or else of its first subfolder in byte order, and the package that lists the most files among
// the top-level ".exe", ".cpk" and ".evb" files (of equals, the name first in byte order; logged).
[[nodiscard]] MountContext open_mount_context(const std::filesystem::path& folder);

// The mount with the engine's own font services and encoding detector.
[[nodiscard]] archive::ArchiveResult<GameFolderMount> mount_game_folder(const std::string& folder);
// The mount with the given services.
[[nodiscard]] archive::ArchiveResult<GameFolderMountReport> mount_game_folder_with(const std::string& folder,
                                                                                  MountServices services);

// The EngineConfig text encoding of a mount's encoding name, letters compared without regard to ASCII
// case: "gbk" 1, "cp949" 2, "cp1251" 3, "utf8" 4, anything else ("cp932") 0, the code a failed mount
// gives as well.
[[nodiscard]] std::uint8_t engine_text_encoding_code(std::string_view name);

// The game folder document: compact JSON with the members game_id, game_id_source, archives,
// resources, text_encoding, text_font ({file, face, family, named_by} or null), packed_files_source
// (text or null) and text_hooks, in that order.
[[nodiscard]] std::string game_folder_json(const GameFolderMount& mount);

}  // namespace quillmere::app
