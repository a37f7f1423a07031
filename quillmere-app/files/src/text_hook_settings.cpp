/*
 * Collects what a game's text hook patches change (tunnel characters, character substitutions and
 * a font) and finds the files behind them. Settings are layered from sjis_ext.bin, uif_config.json
 * and the CialloHook configuration, in that order: for substitutions and the font the later source
 * wins, while tunnel characters stay with the first that supplies them. The loader reads only
 * through the callback it is given. The two lookups at the end work on a mount: one reads from the
 * package or the game folder, the other searches the patch folders for a replacement.
 */
#include "quillmere-app/files/src/text_hook_settings.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using archive::equals_ignoring_ascii_case;
using nlohmann::json;

constexpr std::string_view kSjisExtName = "sjis_ext.bin";
constexpr std::string_view kFontSettingsName = "font_settings.txt";
constexpr std::string_view kUifConfigName = "uif_config.json";

// A member of an object, or null when the value is no object or has no such member.
const json* member(const json* value, const char* key) {
  // Null in gives null out, so calls can be nested without testing each level. The result points
  // into the document and lives no longer than it.
  if (!value || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

bool enabled(const json& document, const char* section) {
  const json* flag = member(member(&document, section), "enable");
  // Only a JSON true switches a section on; 1 or "true" leaves it off.
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::optional<json> read_json(const CompatFileReader& read, std::string_view name) {
  const std::optional<Bytes> bytes = read(name, kHookJsonCap);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value and is treated like a
  // missing file.
  json document = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// Gives the name as the folder spells it, not as it was asked for. The pointer is into `names`.
const std::string* first_name_equal(std::span<const std::string> names, std::string_view wanted) {
  for (const std::string& name : names)
    if (name.size() == wanted.size() && equals_ignoring_ascii_case(name, wanted)) return &name;
  return nullptr;
}

// The bytewise smallest top-level font of the first extension that has one.
std::optional<std::string> fallback_font(std::span<const std::string> names) {
  // The extension outranks the name: "z.ttf" is chosen over "a.otf". Within one extension the
  // order is by bytes, so "B.ttf" comes before "a.ttf".
  for (const std::string_view extension : {"ttf", "ttc", "otf"}) {
    std::optional<std::string> best;
    for (const std::string& name : names) {
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || !equals_ignoring_ascii_case(std::string_view(name).substr(dot + 1), extension))
        continue;
      if (!best || name < *best) best = name;
    }
    if (best) return best;
  }
  return std::nullopt;
}

void read_uif_config(const json& document, std::span<const std::string> names, TextHookSettings& settings,
                     std::optional<std::string>& font_candidate) {
  if (enabled(document, "character_substitution")) {
    settings.character_substitution = parse_character_substitution(document);
    settings.text_hooks.push_back(
        fmt::format("uif_config.json: {} substitute characters", settings.character_substitution.size()));
  }
  // A table already loaded from sjis_ext.bin is kept, and the mapping here is then ignored.
  if (enabled(document, "tunnel_decoder") && settings.tunnel_characters.empty()) {
    const json* mapping = member(member(&document, "tunnel_decoder"), "mapping");
    if (mapping && mapping->is_string()) {
      std::vector<char32_t> characters = utf8_characters(mapping->get_ref<const std::string&>());
      if (characters.size() > kMaxTunnelCharacters) characters.resize(kMaxTunnelCharacters);
      settings.tunnel_characters = std::move(characters);
    }
  }
  if (enabled(document, "font_manager")) {
    const json* files = member(member(&document, "font_manager"), "resource_files");
    if (files && files->is_array())
      for (const json& file : *files) {
        if (!file.is_string()) continue;
        // The order of resource_files decides, not that of the folder: for "x.ttf", "b.ttf" with
        // only "B.TTF" present, the candidate is "B.TTF".
        if (const std::string* name = first_name_equal(names, file.get_ref<const std::string&>())) {
          font_candidate = *name;
          break;
        }
      }
  }
}

bool has_dot_dot(std::string_view path) {
  // Compares whole components, so "a/../b" is caught while "a..b" passes.
  return std::ranges::any_of(split_path_components(path), [](std::string_view c) { return c == ".."; });
}

}  // namespace


TextHookSettings load_text_hook_settings(const CompatFileReader& read, std::span<const std::string> top_level_names,
                                         const CialloHookConfig* config) {
  TextHookSettings settings;
  if (const std::optional<Bytes> table = read(kSjisExtName, kSjisExtCap)) {
    settings.tunnel_characters = decode_utf16_text(*table);
    if (!settings.tunnel_characters.empty())
      settings.text_hooks.push_back(
          fmt::format("sjis_ext.bin: {} tunnel characters", settings.tunnel_characters.size()));
  }
  // Decided before uif_config.json is read: its tunnel mapping does not make a hook patch.
  const bool hooked = !settings.tunnel_characters.empty() ||
                      std::ranges::any_of(top_level_names, [](const std::string& name) {
                        return name.size() == kFontSettingsName.size() && equals_ignoring_ascii_case(name, kFontSettingsName);
                      });

  std::optional<std::string> font_candidate;
  std::optional<std::string> fallback;
  if (!top_level_names.empty()) {
    if (const std::string* uif = first_name_equal(top_level_names, kUifConfigName))
      if (const std::optional<json> document = read_json(read, *uif))
        read_uif_config(*document, top_level_names, settings, font_candidate);
    // A font lying in a game folder without signs of a hook patch is not picked up.
    if (hooked) fallback = fallback_font(top_level_names);
  }

  if (config) {
    settings.text_hooks.push_back(fmt::format("{}: {} patch folders{}", config->source, config->patch_folders.size(),
                                              config->code_page_932_as_utf8 ? ", code page 932 read as UTF-8" : ""));
    if (config->cn_jp_map_json)
      if (const std::optional<json> document = read_json(read, *config->cn_jp_map_json)) {
        // Entries here override those of uif_config.json, and the count reported below is of the
        // merged table: A, B, C from there and C, D from here give 4, with C taken from here.
        for (const auto& [from, to] : parse_character_substitution(*document))
          settings.character_substitution.insert_or_assign(from, to);
        settings.text_hooks.push_back(fmt::format("CnJpMap {}: {} substitute characters", *config->cn_jp_map_json,
                                                  settings.character_substitution.size()));
      }
    // Overrides the font from uif_config.json and, unlike it, is not matched against the top-level
    // names.
    if (config->font) font_candidate = config->font;
  }

  // A named candidate that cannot be read leaves no font: the fallback is only for patches that name none.
  const std::optional<std::string> font_name = font_candidate ? font_candidate : fallback;
  if (font_name)
    if (std::optional<Bytes> bytes = read(*font_name, kHookFontCap)) {
      settings.hook_font = HookFont{*font_name, std::move(*bytes), 0};
      settings.text_hooks.push_back("hook font " + *font_name);
    }
  return settings;
}

std::optional<Bytes> read_mount_compat_file(const MountContext& context, std::string_view name, std::uint64_t cap) {
  if (context.package) {
    // The outer result is a failed read, the inner one an absent file. Only absence moves on to
    // the folder; a failure, or a packed file above the cap, ends the search.
    FileResult<std::optional<Bytes>> packed = read_evb_file(*context.package, name);
    if (!packed) return std::nullopt;
    if (*packed) {
      if ((*packed)->size() > cap) return std::nullopt;
      return std::move(**packed);
    }
  }
  if (const auto listed = context.listing.find(lower_case_full(name)); listed != context.listing.end())
    return read_inside_folder_capped(context.folder, context.folder / listed->second, cap);
  // Past the listing only a relative path with a folder part is tried: "patch/a.ttf" goes on,
  // while a bare "a.ttf" the listing lacks gives nothing.
  if (name.find('/') == std::string_view::npos || name.starts_with('/') || has_dot_dot(name)) return std::nullopt;
  return read_inside_folder_capped(context.folder, context.folder / name, cap);
}

std::optional<std::filesystem::path> find_patch_folder_file(const MountContext& context, std::string_view entry_name) {
  std::string name(entry_name);
  // Done before the checks, so that a leading "\" or a "..\" in an entry name is recognised as
  // well.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/') || has_dot_dot(name)) return std::nullopt;
  if (!context.ciallohook) return std::nullopt;
  // Folders are tried in configured order, and the first with a regular file of that name wins.
  for (const std::string& folder : context.ciallohook->patch_folders) {
    const std::filesystem::path path = context.folder / folder / name;
    const std::optional<UniqueFd> fd = open_inside_folder(context.folder, path);
    if (!fd) continue;
    // The type is taken from the opened descriptor. A directory of that name is passed over and
    // the next folder is tried; the descriptor closes on return, so the caller opens the path
    // again to read it.
    if (auto status = pfs::stat_fd(fd->get()); status && status->type == pfs::EntryType::Regular) return path;
  }
  return std::nullopt;
}

}  // namespace quillmere::app
