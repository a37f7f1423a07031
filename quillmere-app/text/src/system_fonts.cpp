// The engine's font services over FreeType: faces are parsed from bytes the font object owns, and only
// their character maps are asked. Composite fonts answer from their parts in order.

#include <fcntl.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/folder_listing.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-app/text/src/font_store.hpp"

namespace quillmere::app {
namespace {

// Font files larger than this are not read; no font the engine can use comes close.
constexpr std::uint64_t kFontFileCap = 256ull << 20;
constexpr std::uint32_t kMaxCollectionFaces = 32;
constexpr std::string_view kNoSystemFont = "no usable system font with required glyph coverage";

// One FreeType library per font services object; faces keep it alive.
class FtLibrary {
public:
  FtLibrary() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~FtLibrary() {
    if (library_) FT_Done_FreeType(library_);
  }
  FtLibrary(const FtLibrary&) = delete;
  FtLibrary& operator=(const FtLibrary&) = delete;
  [[nodiscard]] FT_Library get() const { return library_; }

private:
  FT_Library library_ = nullptr;
};

class FreeTypeFont final : public TextFont {
public:
  FreeTypeFont(std::shared_ptr<FtLibrary> library, std::shared_ptr<const Bytes> bytes, FT_Face face)
      : library_(std::move(library)), bytes_(std::move(bytes)), face_(face) {}
  ~FreeTypeFont() override { FT_Done_Face(face_); }
  FreeTypeFont(const FreeTypeFont&) = delete;
  FreeTypeFont& operator=(const FreeTypeFont&) = delete;

  std::uint32_t glyph_index(char32_t c) const override { return FT_Get_Char_Index(face_, c); }

private:
  std::shared_ptr<FtLibrary> library_;
  std::shared_ptr<const Bytes> bytes_;  // FreeType reads the face from these bytes
  FT_Face face_;
};

class ComposedFont final : public TextFont {
public:
  ComposedFont(TextFontRef first, TextFontRef second) : first_(std::move(first)), second_(std::move(second)) {}
  std::uint32_t glyph_index(char32_t c) const override {
    const std::uint32_t glyph = first_->glyph_index(c);
    return glyph != 0 ? glyph : second_->glyph_index(c);
  }

private:
  TextFontRef first_;
  TextFontRef second_;
};

class CharMapFont final : public TextFont {
public:
  CharMapFont(TextFontRef font, CharSubstitution map) : font_(std::move(font)), map_(std::move(map)) {}
  std::uint32_t glyph_index(char32_t c) const override {
    const auto it = map_.find(c);
    return font_->glyph_index(it == map_.end() ? c : it->second);
  }

private:
  TextFontRef font_;
  CharSubstitution map_;
};

// A face of shared font bytes; FreeType reads the face from them for the font's life.
FontResult load_shared_face(const std::shared_ptr<FtLibrary>& library, std::shared_ptr<const Bytes> bytes,
                            std::uint32_t face) {
  const std::string error = fmt::format("invalid font or face index {}", face);
  if (!library->get() || bytes->empty() || face > 0x7FFF) return std::unexpected(error);
  FT_Face handle = nullptr;
  if (FT_New_Memory_Face(library->get(), bytes->data(), static_cast<FT_Long>(bytes->size()),
                         static_cast<FT_Long>(face), &handle) != 0)
    return std::unexpected(error);
  return std::make_shared<const FreeTypeFont>(library, std::move(bytes), handle);
}

constexpr std::uint32_t kMaxListedFaces = 64;
constexpr std::size_t kMaxFontFolderDepth = 3;  // folders below the game folder searched for fonts

// Font files down to three folders, executables in the top level; links are not followed.
void scan_folder(const std::filesystem::path& folder, const std::string& prefix, std::size_t depth,
                 std::vector<std::string>& out) {
  const std::optional<std::vector<FolderEntry>> entries = list_folder_entries(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    if (!platform::text::is_valid_utf8(entry.name)) continue;
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.type == platform::fs::EntryType::Directory && depth < kMaxFontFolderDepth)
      scan_folder(folder / entry.name, relative, depth + 1, out);
    else if (entry.type == platform::fs::EntryType::Regular &&
             (is_font_file_name(entry.name) || (depth == 0 && is_exe_file_name(entry.name))))
      out.push_back(relative);
  }
}

// A name record's text: UTF-16BE on the Unicode and Windows platforms, single bytes (ASCII kept, the
// rest as Latin-1) on the Macintosh one; nothing for other platforms and encodings.
std::optional<std::string> name_text(const FT_SfntName& name) {
  std::string text;
  if (name.platform_id == TT_PLATFORM_APPLE_UNICODE || name.platform_id == TT_PLATFORM_MICROSOFT) {
    std::u16string units;
    for (FT_UInt i = 0; i + 1 < name.string_len; i += 2)
      units.push_back(static_cast<char16_t>(name.string[i] << 8 | name.string[i + 1]));
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      else if (c >= 0xD800 && c <= 0xDFFF) c = platform::text::kReplacementCharacter;
      platform::text::append_utf8(text, c);
    }
  } else if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == TT_MAC_ID_ROMAN) {
    for (FT_UInt i = 0; i < name.string_len; ++i) platform::text::append_utf8(text, name.string[i]);
  } else {
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> face_names(FT_Face face) {
  std::vector<std::string> names;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (const FT_UShort wanted : {TT_NAME_ID_FONT_FAMILY, TT_NAME_ID_FULL_NAME, TT_NAME_ID_TYPOGRAPHIC_FAMILY})
    for (FT_UInt i = 0; i < count; ++i) {
      FT_SfntName name{};
      if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != wanted) continue;
      std::optional<std::string> text = name_text(name);
      if (text && !text->empty() && std::ranges::find(names, *text) == names.end()) names.push_back(std::move(*text));
    }
  return names;
}

std::expected<Bytes, std::string> read_host_font_file(const std::string& path) {
  auto fd = platform::fs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error().display());
  auto bytes = read_regular_file_capped(std::move(*fd), kFontFileCap, "font file budget exceeded",
                                        platform::fs::io_error(IoErrorKind::InvalidInput, "not a regular file"));
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

FontResult read_host_font_face(const std::shared_ptr<FtLibrary>& library, const std::string& path,
                               std::uint32_t face) {
  auto bytes = read_host_font_file(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return load_shared_face(library, std::make_shared<const Bytes>(std::move(*bytes)), face);
}

class SystemFontServices final : public FontServices {
public:
  SystemFontServices() : library_(std::make_shared<FtLibrary>()) {}

  FontResult load_font_face(std::span<const std::uint8_t> bytes, std::uint32_t face) override {
    return load_shared(std::make_shared<const Bytes>(bytes.begin(), bytes.end()), face);
  }

  FontResult read_font_file(const std::string& path, std::uint32_t face) override {
    return read_host_font_face(library_, path, face);
  }

  FontResult read_font_file_os(const std::string& path, std::uint32_t face) override {
    return read_font_file(path, face);
  }

  FontResult load_system_cjk_font(std::string_view sample) override {
    const std::vector<char32_t> required = utf8_characters(sample);
    for (const std::string_view path : system_cjk_font_candidates()) {
      auto bytes = read_host_font_file(std::string(path));
      if (!bytes) continue;
      const auto shared = std::make_shared<const Bytes>(std::move(*bytes));
      for (std::uint32_t face = 0; face < kMaxCollectionFaces; ++face) {
        FontResult font = load_shared(shared, face);
        if (!font) break;
        bool covers = true;
        for (const char32_t c : required) covers = covers && (*font)->has_glyph(c);
        if (!covers) continue;
        QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_render::font",
                      ({"path", std::string(path)}, {"face", std::to_string(face)}), "loaded system CJK font");
        return font;
      }
    }
    return std::unexpected(std::string(kNoSystemFont));
  }

  TextFontRef add_fallback_font_path(TextFontRef font, const std::string& path, std::uint32_t face) override {
    FontResult other = read_font_file(path, face);
    if (!other) return font;
    return compose_fonts(std::move(font), std::move(*other));
  }

  TextFontRef compose_fonts(TextFontRef first, TextFontRef second) override {
    return std::make_shared<const ComposedFont>(std::move(first), std::move(second));
  }

  TextFontRef wrap_font_with_char_map(TextFontRef font, const CharSubstitution& map) override {
    if (map.empty()) return font;
    return std::make_shared<const CharMapFont>(std::move(font), map);
  }

  std::pair<TextFontRef, bool> prepare_patch_font(TextFontRef font) override { return {std::move(font), false}; }

  std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile> candidates) override {
    if (!candidates.empty())
      notice_.warn_once("the font subsystem", "game font discovery (the game's own fonts are not used)");
    return std::nullopt;
  }

  std::vector<std::string> scan_font_candidates(const std::filesystem::path& game_folder) override {
    std::vector<std::string> out;
    scan_folder(game_folder, "", 0, out);
    return out;
  }

  std::vector<FontFaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) override {
    std::vector<FontFaceNames> faces;
    if (!library_->get() || bytes.empty()) return faces;
    const bool collection = bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ttcf");
    FT_Long count = 1;
    if (collection) {
      FT_Face probe = nullptr;
      if (FT_New_Memory_Face(library_->get(), bytes.data(), static_cast<FT_Long>(bytes.size()), -1, &probe) != 0)
        return faces;
      count = std::clamp<FT_Long>(probe->num_faces, 0, kMaxListedFaces);
      FT_Done_Face(probe);
    }
    for (FT_Long index = 0; index < count; ++index) {
      FT_Face face = nullptr;
      if (FT_New_Memory_Face(library_->get(), bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face) != 0)
        continue;
      faces.push_back({static_cast<std::uint32_t>(index), face_names(face)});
      FT_Done_Face(face);
    }
    return faces;
  }

  std::shared_ptr<FontStore> build_font_store(TextFontRef text_font, std::vector<TextFontRef>, bool system_fonts_only,
                                              bool patch_glyph_mode) override {
    // The store outlives these services: it keeps the FreeType library for the fonts the host sets.
    FontFileLoader load = [library = library_](const std::string& path, std::uint32_t face) {
      return read_host_font_face(library, path, face);
    };
    return std::make_shared<SessionFontStore>(std::move(text_font), system_fonts_only, patch_glyph_mode,
                                              std::move(load));
  }

private:
  std::shared_ptr<FtLibrary> library_;
  NotBuiltNotice notice_;

  FontResult load_shared(std::shared_ptr<const Bytes> bytes, std::uint32_t face) {
    return load_shared_face(library_, std::move(bytes), face);
  }
};

}  // namespace

std::span<const std::string_view> system_cjk_font_candidates() {
  static constexpr std::array<std::string_view, 19> kCandidates = {
      "/system/fonts/NotoSansCJK-Regular.ttc",
      "/system/fonts/NotoSerifCJK-Regular.ttc",
      "/system/fonts/NotoSansJP-Regular.otf",
      "/system/fonts/NotoSansSC-Regular.otf",
      "/system/fonts/DroidSansFallback.ttf",
      "/System/Library/Fonts/\u30D2\u30E9\u30AD\u3099\u30CE\u89D2\u30B3\u3099\u30B7\u30C3\u30AF W4.ttc",
      "/System/Library/Fonts/\u30D2\u30E9\u30AD\u3099\u30CE\u89D2\u30B3\u3099\u30B7\u30C3\u30AF W3.ttc",
      "/System/Library/Fonts/Core/HiraginoKakuGothic.ttc",
      "/System/Library/Fonts/AppleSDGothicNeo.ttc",
      "/System/Library/Fonts/Hiragino Sans GB.ttc",
      "/System/Library/Fonts/STHeiti Medium.ttc",
      "/System/Library/Fonts/Supplemental/AppleGothic.ttf",
      "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
      "/Library/Fonts/Arial Unicode.ttf",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "C:/Windows/Fonts/msgothic.ttc",
      "C:/Windows/Fonts/msyh.ttc",
  };
  return kCandidates;
}

std::unique_ptr<FontServices> system_font_services() { return std::make_unique<SystemFontServices>(); }

}  // namespace quillmere::app
