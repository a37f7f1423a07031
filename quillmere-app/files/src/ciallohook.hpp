#pragma once
// CialloHook.ini: the configuration file of an outside hook tool that translation patches ship. It names
// folders of replacement files (patch folders), a character-map JSON file, a replacement font and a
// code-page conversion. The file is only read: nothing in it is executed, and every path it gives is
// made relative to the game folder and refused when it would leave it.
//
// The text is UTF-16LE after its byte-order mark, else UTF-8 (a UTF-8 mark dropped), decoded with
// replacement characters. Lines are "[Section]" headers, ";" or "#" comments and "key = value" entries;
// a value ends at the first ";" or "#". Sections and keys match without regard to ASCII case and the
// first matching entry decides. Pure functions, except the two readers, which only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"

namespace quillmere::app {

inline constexpr std::string_view kCialloHookFileName = "CialloHook.ini";
inline constexpr std::uint64_t kCialloHookMaxBytes = 1'048'576;  // larger files are ignored
inline constexpr std::size_t kMaxPatchFolders = 64;

struct CialloHookConfig {
  std::string source;                         // "CialloHook.ini" or "{subfolder}/CialloHook.ini"
  std::vector<std::string> patch_folders;     // relative to the game folder, in key order; at most 64
  std::optional<std::string> cn_jp_map_json;  // relative to the game folder
  std::optional<std::string> font;            // relative to the game folder; ".otf", ".ttf" or ".ttc"
  bool code_page_932_as_utf8 = false;         // the game's code-page-932 text is read as UTF-8

  friend bool operator==(const CialloHookConfig&, const CialloHookConfig&) = default;
};

struct IniEntry {
  std::string section;  // empty before the first header
  std::string key;
  std::string value;

  friend bool operator==(const IniEntry&, const IniEntry&) = default;
};

// The entries of the text in file order.
[[nodiscard]] std::vector<IniEntry> parse_ini_entries(std::string_view text);

// The settings of the text; relative paths are resolved against `subfolder`. Never fails: malformed
// lines are skipped and malformed settings leave their field empty.
[[nodiscard]] CialloHookConfig parse_ciallohook_ini(std::string_view subfolder, std::string source,
                                                    std::string_view text);

// UTF-16LE after the mark FF FE (an odd last byte dropped), else UTF-8 without its mark EF BB BF;
// ill-formed input becomes U+FFFD.
[[nodiscard]] std::string decode_config_text(std::span<const std::uint8_t> bytes);

// A value of the file as a path relative to the game folder: trimmed, double quotes stripped from both
// ends, "\" made "/", then joined to `base` component by component. Nothing for an empty result, an
// absolute path, a ":" anywhere or a ".." that would climb above the game folder.
[[nodiscard]] std::optional<std::string> resolve_patch_relative_path(std::string_view base, std::string_view value);

// "CialloHook.ini", or `subfolder` + "/CialloHook.ini".
[[nodiscard]] std::string ciallohook_file_name(std::string_view subfolder);

// Reads {game_folder}/{subfolder}/CialloHook.ini without a file policy. Nothing, without a message, when
// the file is missing, unreadable, not a regular file or larger than 1 MiB.
[[nodiscard]] std::optional<CialloHookConfig> read_ciallohook_ini(const std::filesystem::path& game_folder,
                                                                  std::string_view subfolder);
// The same beneath the policy's game root.
[[nodiscard]] std::optional<CialloHookConfig> read_ciallohook_ini_policy(const FilePolicy& policy,
                                                                         std::string_view subfolder);

}  // namespace quillmere::app
