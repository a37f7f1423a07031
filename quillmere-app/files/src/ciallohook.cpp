/*
 * Turns the text of a CialloHook.ini into a CialloHookConfig. The two readers differ in how they
 * open the file and then share one path: a size-limited read, decode_config_text,
 * parse_ini_entries and the lookups in parse_ciallohook_ini. Paths among the settings go through
 * resolve_patch_relative_path, which joins them to the subfolder of the ini file and refuses those
 * that climb out of the game folder. A file that cannot be opened or read gives no config, while a
 * bad setting just leaves its field at the default.
 */
#include "quillmere-app/files/src/ciallohook.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>

#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using archive::equals_ignoring_ascii_case;
using platform::text::next_utf8;

using vm::trim_white_space;

std::string ascii_lower(std::string_view text) { return archive::ascii_lowered(text); }

// A missing entry counts as off, and so does any value other than "1" or "true" in any ASCII case,
// such as "yes".
bool is_on(const IniEntry* entry) {
  if (!entry) return false;
  const std::string value = ascii_lower(entry->value);
  return value == "1" || value == "true";
}

// The result points into `entries`, so it holds only while that vector lives unchanged.
const IniEntry* find_entry(const std::vector<IniEntry>& entries, std::string_view section, std::string_view key) {
  for (const IniEntry& entry : entries)
    if (equals_ignoring_ascii_case(entry.section, section) && equals_ignoring_ascii_case(entry.key, key))
      return &entry;
  return nullptr;
}

// An optional "+" then decimal digits, not overflowing 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty by now and is refused. The digit test also keeps out a minus sign and
  // inner spaces.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large for 64 bits; from_chars reports that as an error, and the
  // count is then treated as missing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For "a.ttf" the dot is at 1 and 5 - 1 - 1 gives the 3 characters needed. With a closing quote
// the extension would have 4 and fail.
bool has_font_extension(std::string_view value) {
  const std::size_t dot = value.rfind('.');
  if (dot == std::string_view::npos || value.size() - dot - 1 != 3) return false;
  const std::string_view extension = value.substr(dot + 1);
  return equals_ignoring_ascii_case(extension, "otf") || equals_ignoring_ascii_case(extension, "ttf") ||
         equals_ignoring_ascii_case(extension, "ttc");
}

std::optional<std::string> resolved_entry(const IniEntry* entry, std::string_view base) {
  if (!entry) return std::nullopt;
  return resolve_patch_relative_path(base, entry->value);
}

// Needs both the switch and a readable count; without either the list is empty.
std::vector<std::string> patch_folders(const std::vector<IniEntry>& entries, std::string_view base) {
  std::vector<std::string> folders;
  if (!is_on(find_entry(entries, "FilePatch", "Enable"))) return folders;
  const IniEntry* count_entry = find_entry(entries, "FilePatch", "PatchFolderCount");
  if (!count_entry) return folders;
  const std::optional<std::uint64_t> count = parse_count(count_entry->value);
  if (!count) return folders;
  // Keys are numbered from 0. A number that is missing or has a refused path is skipped, not taken
  // as the end, so the result can be shorter than the count. A huge count costs no more than
  // kMaxPatchFolders lookups.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(*count, kMaxPatchFolders); ++i) {
    const std::string key = "PatchFolderName_" + std::to_string(i);
    if (auto folder = resolved_entry(find_entry(entries, "FilePatch", key), base)) folders.push_back(std::move(*folder));
  }
  return folders;
}

}  // namespace

std::vector<IniEntry> parse_ini_entries(std::string_view text) {
  std::vector<IniEntry> entries;
  // Carries over from line to line: each entry gets a copy of the last header seen.
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(trim_white_space(line.substr(1, line.size() - 2)));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = line.substr(equals + 1);
    // The comment is cut off before trimming, so "a = b ; c" gives "b". Without a comment mark
    // find_first_of returns npos and substr keeps the whole value.
    value = value.substr(0, value.find_first_of(";#"));
    entries.push_back({section, std::string(trim_white_space(line.substr(0, equals))), std::string(trim_white_space(value))});
  }
  return entries;
}

CialloHookConfig parse_ciallohook_ini(std::string_view subfolder, std::string source, std::string_view text) {
  const std::vector<IniEntry> entries = parse_ini_entries(text);
  CialloHookConfig config;
  config.patch_folders = patch_folders(entries, subfolder);
  if (is_on(find_entry(entries, "CialloHook", "EnableCnJpMap")))
    config.cn_jp_map_json = resolved_entry(find_entry(entries, "CialloHook", "CnJpMapJson"), subfolder);
  // The extension is tested on the value as written: a quoted name does not count.
  if (const IniEntry* font = find_entry(entries, "CialloHook", "Font"); font && has_font_extension(font->value))
    config.font = resolve_patch_relative_path(subfolder, font->value);
  if (is_on(find_entry(entries, "CodePage", "Enable"))) {
    const IniEntry* from = find_entry(entries, "CodePage", "FromCodePage");
    const IniEntry* to = find_entry(entries, "CodePage", "ToCodePage");
    // Both values are compared as text, so "0932" does not count as 932.
    config.code_page_932_as_utf8 = from && from->value == "932" && to && to->value == "65001";
  }
  config.source = std::move(source);
  return config;
}

std::string decode_config_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    // Whole units only: 7 bytes give (7 - 2) / 2 = 2 units, and the odd last byte is left out.
    const std::size_t units = (bytes.size() - 2) / 2;
    const auto unit = [&](std::size_t i) -> char32_t { return bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8); };
    for (std::size_t i = 0; i < units; ++i) {
      char32_t c = unit(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // step of `i` skips the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A lone surrogate is replaced by itself; the unit after it is still decoded on its own.
        c = platform::text::kReplacementCharacter;
      }
      platform::text::append_utf8(out, c);
    }
    return out;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Decoding and encoding again, rather than copying, makes ill-formed input come out as valid
    // UTF-8.
    const auto c = next_utf8(text, i);
    platform::text::append_utf8(out, c.code_point);
    i += c.length;
  }
  return out;
}

std::optional<std::string> resolve_patch_relative_path(std::string_view base, std::string_view value) {
  value = trim_white_space(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::string path(value);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Tested after the backslashes are changed, so "\dir" counts as absolute too. The colon test
  // refuses drive names such as "C:".
  if (path.front() == '/' || path.find(':') != std::string::npos) return std::nullopt;

  // The components are views into `base` and `path`, so both must stay alive and unchanged until
  // `joined` is built.
  std::vector<std::string_view> components = split_path_components(base);
  bool inside = true;
  for (const std::string_view c : split_path_components(path)) {
    if (c != "..") {
      components.push_back(c);
    } else if (components.empty()) {
      inside = false;
      break;
    } else {
      // A ".." may remove parts of `base` as well: from "patch", "..\fonts\a.ttf" gives
      // "fonts/a.ttf", while "..\..\a.ttf" finds nothing left to remove and is refused.
      components.pop_back();
    }
  }
  // No components left means the game folder itself, as ".." from "patch" would give, and that is
  // refused as well.
  if (!inside || components.empty()) return std::nullopt;
  std::string joined;
  for (const std::string_view c : components) {
    if (!joined.empty()) joined += '/';
    joined += c;
  }
  return joined;
}

std::string ciallohook_file_name(std::string_view subfolder) {
  if (subfolder.empty()) return std::string(kCialloHookFileName);
  return std::string(subfolder) + "/" + std::string(kCialloHookFileName);
}

std::optional<CialloHookConfig> read_ciallohook_ini(const std::filesystem::path& game_folder,
                                                    std::string_view subfolder) {
  const std::string name = ciallohook_file_name(subfolder);
  std::optional<UniqueFd> fd = open_inside_folder(game_folder, game_folder / name);
  if (!fd) return std::nullopt;
  // The error texts do not reach the caller, since every failure here becomes an empty result.
  auto bytes = read_regular_file_capped(std::move(*fd), kCialloHookMaxBytes, "CialloHook.ini too large",
                                        pfs::io_error(IoErrorKind::InvalidInput));
  if (!bytes) return std::nullopt;
  return parse_ciallohook_ini(subfolder, name, decode_config_text(*bytes));
}

std::optional<CialloHookConfig> read_ciallohook_ini_policy(const FilePolicy& policy, std::string_view subfolder) {
  const std::string name = ciallohook_file_name(subfolder);
  // `resource_root` is dereferenced without a test, so the policy must have one.
  auto fd = open_game_file(*policy.resource_root, name);
  if (!fd) return std::nullopt;
  auto bytes = read_fd_with_limit(std::move(*fd), kCialloHookMaxBytes);
  if (!bytes) return std::nullopt;
  return parse_ciallohook_ini(subfolder, name, decode_config_text(*bytes));
}

}  // namespace quillmere::app
