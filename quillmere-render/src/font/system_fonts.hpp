#pragma once
// System fonts and script fallback: the script class of a character, the fixed candidate tables per
// class, the search for a system face that really draws a character (the host's font folders by name,
// the fixed paths, the system font folders by keyword, the host's folders by extension), the system CJK
// face chosen at mount, and the process's list of system font files for the complex-script shaper.
//
// The search order, names and keywords are fixed here on purpose; a font matcher of the platform
// (fontconfig) would pick other faces. Tests pass their own folders and paths in a `FontSearchPaths`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

// A block of code points, both ends included; the script tables are arrays of them.
struct CodepointRange {
  char32_t first;
  char32_t last;
};

template <std::size_t N>
constexpr bool in_ranges(char32_t c, const CodepointRange (&ranges)[N]) {
  for (const CodepointRange& r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

class FontStore;

// The script class that decides which fallback face draws a character.
enum class FontScriptClass : std::uint8_t {
  Basic = 0,
  Arabic = 1,
  Hebrew = 2,
  Thai = 3,
  Lao = 4,
  Khmer = 5,
  Myanmar = 6,
  Devanagari = 7,
  Bengali = 8,
  Oriya = 9,
  Tamil = 10,
  Telugu = 11,
  Kannada = 12,
  Malayalam = 13,
  Gujarati = 14,
  Gurmukhi = 15,
  Sinhala = 16,
  Tibetan = 17,
  Korean = 18,
  TraditionalChinese = 19,
  Cjk = 20,
  Other = 21,
};
inline constexpr std::size_t kFontScriptClassCount = 22;

// The class of `c`; Han ideographs follow the normalised target language (zh-hant, zh-tw, zh-hk, zh-mo:
// traditional; ko: Korean; else Cjk).
[[nodiscard]] FontScriptClass font_script_class(char32_t c, const std::optional<std::string>& target_language);

// The class by which the complex-script shaper picks its font files: 0 Devanagari, 1 Bengali ... 11 Lao,
// 12 Tibetan, 13 Myanmar, 14 Khmer, 15 Arabic, 16 Hebrew, 17 CJK and Hangul, 18 anything else.
[[nodiscard]] std::uint8_t shaping_font_class(char32_t c);

// Characters that never need a glyph: controls, soft hyphen, Arabic letter mark, zero-width and bidi
// formatting characters, the byte order mark.
[[nodiscard]] bool is_ignorable_char(char32_t c);

// A font file named with a face index.
struct FontFileFace {
  std::string path;
  std::uint32_t face_index = 0;

  friend bool operator==(const FontFileFace&, const FontFileFace&) = default;
};

// A fixed path with the face index to try first.
struct FontPathFace {
  std::string_view path;
  std::uint32_t face_index = 0;
};

// One class's candidates: the keyword matched against file names in the system font folders, the bare
// file names tried in the host's folders, the absolute paths.
struct FontClassCandidates {
  std::string_view keyword;
  std::span<const std::string_view> names;
  std::span<const FontPathFace> absolute;
};

// The fixed tables.
[[nodiscard]] const FontClassCandidates& font_class_candidates(FontScriptClass script_class);
[[nodiscard]] std::span<const std::string_view> system_font_folders();
[[nodiscard]] std::span<const std::string_view> system_cjk_font_candidates();

// Where a search looks: the system font folders, each class's absolute list (the keyword and the names
// always come from the fixed table) and the system CJK candidates.
struct FontSearchPaths {
  std::vector<std::string> system_folders;
  std::array<std::vector<FontFileFace>, kFontScriptClassCount> absolute;
  std::vector<std::string> cjk_candidates;

  // The system's own: the fixed tables.
  [[nodiscard]] static FontSearchPaths system();
};

// The distinct characters of UTF-8 `text` that are not ignorable and that `face` has no glyph for, in
// ascending order.
[[nodiscard]] std::vector<char32_t> missing_glyph_chars(const GlyphFont& face, std::string_view text);

// The folder's regular files (links followed) whose extension, ASCII lower-cased, is "ttf", "otf" or
// "ttc", in listing order; nothing for a folder that cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> scan_font_files(const std::filesystem::path& folder);
// The folder's regular files whose UTF-8 name, ASCII lower-cased, contains `keyword`, in listing order.
[[nodiscard]] std::vector<std::filesystem::path> scan_keyword_font_files(const std::filesystem::path& folder,
                                                                        std::string_view keyword);
// Sorts paths component by component, each component by its bytes.
void sort_font_paths(std::vector<std::filesystem::path>& paths);

// The font files of the system font folders, sorted by path; built once per process on first use.
[[nodiscard]] std::span<const std::filesystem::path> system_font_files();

// The face of the file at `face_index` when it has a glyph for `c`; for a ".ttc"/".otc" file otherwise
// the first of faces 0..7 that has one. None when the file cannot be read or no face draws `c`.
[[nodiscard]] GlyphFontRef load_face_covering(const std::string& path, std::uint32_t face_index, char32_t c,
                                              const FontFileReader& read = read_font_file_bytes);

// The store's fallback slot for the class, searching once per class (with the store's lock held by the
// caller); none when no system face draws `c`.
[[nodiscard]] std::optional<std::uint16_t> load_fallback_face(FontStore& store, FontScriptClass script_class,
                                                             char32_t c);

// The first system CJK candidate face (faces 0..31 of each file) with a glyph for every character of
// UTF-8 `required`, or "no usable system font with required glyph coverage".
[[nodiscard]] std::expected<GlyphFontRef, std::string> load_system_cjk_font(std::string_view required);
[[nodiscard]] std::expected<GlyphFontRef, std::string> load_system_cjk_font(std::string_view required,
                                                                            const FontSearchPaths& paths,
                                                                            const FontFileReader& read);

}  // namespace quillmere::render
