#pragma once
// The files a text-hook translation patch puts in a game folder: sjis_ext.bin (the tunnel characters
// that stand for byte pairs Shift_JIS cannot hold), font_settings.txt (only its presence counts),
// uif_config.json (substitution table, tunnel mapping, font choice), and what CialloHook.ini leads to
// (the CnJpMap file, a font). They are read in one fixed order into TextHookSettings, with a note for
// each thing found. No file here can fail a mount or a boot: a missing, oversized or malformed file
// leaves its setting empty.
//
// The mount and the boot read the same way and differ only in the file reader they hand in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/game_fonts.hpp"

namespace quillmere::app {

class EvbPackage;
struct CialloHookConfig;

inline constexpr std::size_t kMaxTunnelCharacters = 3422;
inline constexpr std::uint64_t kSjisExtCap = 6844;            // sjis_ext.bin, bytes
inline constexpr std::uint64_t kHookJsonCap = 0x400000;       // uif_config.json and the CnJpMap file
inline constexpr std::uint64_t kHookFontCap = 0x4000000;      // the hook font

struct HookFont {
  std::string name;  // as found
  Bytes bytes;
  std::uint32_t face = 0;

  friend bool operator==(const HookFont&, const HookFont&) = default;
};

struct TextHookSettings {
  std::vector<char32_t> tunnel_characters;  // entry i shows tunnel code i; at most 3422
  std::vector<std::string> text_hooks;      // the notes, in the order found
  std::optional<HookFont> hook_font;
  CharSubstitution character_substitution;
};

// Reads a file by name (or relative path) within a byte cap; nothing when it is missing, larger than the
// cap or unreadable.
using CompatFileReader = std::function<std::optional<Bytes>(std::string_view name, std::uint64_t cap)>;

// `top_level_names`: the names of the regular files directly in the game folder (the mount's sorted
// listing, or the boot's listing order); the first match wins where several could.
[[nodiscard]] TextHookSettings load_text_hook_settings(const CompatFileReader& read,
                                                       std::span<const std::string> top_level_names,
                                                       const CialloHookConfig* config);

// What the mount hands to the readers below: the game folder, its package and hook configuration, and
// its top-level regular files with valid UTF-8 names, keyed by their full Unicode lower-case form.
struct MountContext {
  std::filesystem::path folder;
  std::shared_ptr<const EvbPackage> package;
  std::shared_ptr<const CialloHookConfig> ciallohook;
  std::map<std::string, std::string> listing;  // lower-case form -> the name as found
};

// The package's file first (an error there gives nothing), else the listed top-level name, else (a name
// with "/", not absolute, no "..") the relative path; nothing above `cap` or on any failure.
[[nodiscard]] std::optional<Bytes> read_mount_compat_file(const MountContext& context, std::string_view name,
                                                          std::uint64_t cap);

// The first patch folder's regular file (links followed) that stands in for an archive entry.
[[nodiscard]] std::optional<std::filesystem::path> find_patch_folder_file(const MountContext& context,
                                                                         std::string_view entry_name);

}  // namespace quillmere::app
