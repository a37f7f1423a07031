/*
 * Tests file names by their endings, decodes UTF-16 and UTF-8 into code points, and swaps
 * characters in text by a table read from JSON. parse_character_substitution builds that table
 * from two parallel strings, and apply_character_substitution runs it over a text. The functions
 * share no state; malformed input gives an empty result, replacement characters or unchanged
 * bytes.
 */
#include "quillmere-app/files/src/game_fonts.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"

#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  // The length test has to precede substr, as the unsigned subtraction would wrap for a name
  // shorter than the suffix.
  for (const std::string_view suffix : suffixes)
    if (name.size() >= suffix.size() &&
        archive::equals_ignoring_ascii_case(name.substr(name.size() - suffix.size()), suffix))
      return true;
  return false;
}

}  // namespace

bool is_font_file_name(std::string_view name) { return ends_with_any(name, {".ttf", ".otf", ".ttc", ".otc"}); }

bool is_exe_file_name(std::string_view name) { return ends_with_any(name, {".exe"}); }

bool is_game_package_file_name(std::string_view name) { return ends_with_any(name, {".exe", ".cpk", ".evb"}); }

std::vector<char32_t> decode_utf16_text(std::span<const std::uint8_t> bytes) {
  std::vector<char32_t> out;
  // An odd length, no bytes or more than the cap gives an empty result, not a partial one.
  if (bytes.size() % 2 != 0 || bytes.size() < 2 || bytes.size() > kMaxUtf16TableBytes) return out;
  const std::size_t units = bytes.size() / 2;
  // Low byte first: 0x41 0x00 is U+0041.
  const auto unit = [&](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t c = unit(i);
    // A high half counts only with a low half after it: 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      out.push_back(0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Replaces the lone half alone; the unit after it is decoded on its own.
      out.push_back(platform::text::kReplacementCharacter);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<char32_t> utf8_characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = platform::text::next_utf8(text, i);
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

CharSubstitution parse_character_substitution(const nlohmann::json& document) {
  const auto text = [&](const char* key) -> std::string {
    if (!document.is_object()) return {};
    const auto object = document.find("character_substitution");
    if (object == document.end() || !object->is_object()) return {};
    const auto value = object->find(key);
    return value != object->end() && value->is_string() ? value->get<std::string>() : std::string();
  };
  const std::vector<char32_t> source = utf8_characters(text("source_characters"));
  const std::vector<char32_t> target = utf8_characters(text("target_characters"));
  CharSubstitution table;
  // Pairs by position up to the shorter string: "abc" with "xy" maps a to x and b to y and leaves
  // c out. For a repeated source character the last pair wins.
  for (std::size_t i = 0; i < std::min(source.size(), target.size()); ++i) table[source[i]] = target[i];
  return table;
}

std::string apply_character_substitution(std::string_view text, const CharSubstitution& table) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = platform::text::next_utf8(text, i);
    // Invalid bytes are not looked up but copied unchanged. Replaced characters are not looked up
    // again, so a table swapping a and b turns "ab" into "ba".
    const auto found = c.valid ? table.find(c.code_point) : table.end();
    if (found != table.end()) platform::text::append_utf8(out, found->second);
    else out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

}  // namespace quillmere::app
