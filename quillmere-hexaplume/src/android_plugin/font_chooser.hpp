#pragma once
// Font folders and the choice of a translation font for a language: a fixed table of script rows (which
// file names serve which languages), a search of the folders by file-name keyword, and a preference
// order among the names found. Also the launch-time font file search. Any thread; reads the file system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::hexaplume::plugin {

struct FontChoice {
  std::string path;  // valid UTF-8, no NUL
  std::uint32_t face_index = 0;
  friend bool operator==(const FontChoice&, const FontChoice&) = default;
};

struct FontCandidate {
  std::string_view file_name;
  std::uint32_t face_index = 0;
};

// The device's own font folders, searched after the host's: "/system/fonts", "/product/fonts" and
// "/system_ext/fonts" (absent off Android), unless a test replaced them.
[[nodiscard]] std::vector<std::string> system_font_folders();

// Replaces the device's font folders while it lives (tests).
class ScopedSystemFontFolders {
public:
  explicit ScopedSystemFontFolders(std::vector<std::string> folders);
  ~ScopedSystemFontFolders();
  ScopedSystemFontFolders(const ScopedSystemFontFolders&) = delete;
  ScopedSystemFontFolders& operator=(const ScopedSystemFontFolders&) = delete;

private:
  std::vector<std::string> previous_;
};

// Appends `path` when it names an existing directory (links followed) that the list does not hold yet.
// Two paths are the same folder when their components are: repeated or trailing separators and "."
// components after the first do not count.
void push_font_dir(std::vector<std::string>& folders, std::string_view path);

// The parent of a folder path joined with "translation"; none for the file system root.
[[nodiscard]] std::optional<std::string> translation_sibling(std::string_view folder);

// The first existing regular file, by candidate name first and folder second, whose path is UTF-8 and
// differs from `excluded`.
[[nodiscard]] std::optional<std::string> find_font_file(std::span<const std::string> folders,
                                                        std::span<const std::string_view> names,
                                                        const std::string* excluded);

[[nodiscard]] std::optional<FontChoice> find_font_by_names(std::span<const std::string> folders,
                                                           std::span<const FontCandidate> candidates);

// Font files (".ttf", ".otf", ".ttc"; never bold or italic) whose lower-case name holds a keyword,
// folder by folder; within a folder the best by `font_file_less`.
[[nodiscard]] std::optional<FontChoice> find_font_by_keywords(std::span<const std::string> folders,
                                                              std::span<const std::string_view> keywords);

// The preference among file names: "-VF" first, then "Regular", then names without "UI", then byte
// order (a prefix first). Case-sensitive; a name that is not UTF-8 counts as empty.
[[nodiscard]] bool font_file_less(std::string_view a, std::string_view b);

// The folders the chooser searches: the translation fonts folder, the host font folder's "translation"
// sibling, the host font folder, then the device's folders (missing ones and repeats left out).
[[nodiscard]] std::vector<std::string> translation_font_folders(const std::optional<std::string>& translation_fonts_dir,
                                                                const std::optional<std::string>& host_font_dir);

// The font for translated text in `language` (absent: the default row) found in `folders`.
[[nodiscard]] std::optional<FontChoice> choose_translation_font(const std::optional<std::string>& language,
                                                                std::span<const std::string> folders);

// The two together.
[[nodiscard]] std::optional<FontChoice> translation_font_for_script(const std::optional<std::string>& language,
                                                                    const std::optional<std::string>& translation_fonts_dir,
                                                                    const std::optional<std::string>& host_font_dir);

}  // namespace quillmere::hexaplume::plugin
