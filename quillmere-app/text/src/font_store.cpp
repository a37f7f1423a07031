#include "quillmere-app/text/src/font_store.hpp"

#include <system_error>
#include <utility>

#include "quillmere-app/host/src/translation.hpp"

namespace quillmere::app {
namespace {

// The path's components without the empty one a trailing separator leaves and without "." past the
// first.
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string tag(trim_white_space(*language));
  if (tag.empty()) return std::nullopt;
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return tag;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

SessionFontStore::SessionFontStore(TextFontRef text_font, bool system_fonts_only, bool patch_glyph_mode,
                                   FontFileLoader load)
    : text_font_(std::move(text_font)), system_fonts_only_(system_fonts_only), patch_glyph_mode_(patch_glyph_mode),
      load_(std::move(load)) {}

void SessionFontStore::add_font_dir(std::string_view folder) {
  const std::filesystem::path path(folder);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(path, ec)) return;
  const std::scoped_lock hold(lock_);
  for (const std::filesystem::path& listed : font_dirs_)
    if (same_path_components(listed, path)) return;
  font_dirs_.push_back(path);
  invalidate();
}

std::expected<bool, std::string> SessionFontStore::set_font(std::optional<LoadedFace>& slot,
                                                            const std::optional<std::string>& path,
                                                            std::uint32_t face) {
  if (!path) {
    if (!slot) return false;
    slot.reset();
    invalidate();
    return true;
  }
  if (slot && slot->face == face && same_path_components(slot->path, *path)) return false;
  FontResult loaded = load_(*path, face);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  slot = LoadedFace{*path, face, std::move(*loaded)};
  invalidate();
  return true;
}

std::expected<bool, std::string> SessionFontStore::set_custom_font(const std::optional<std::string>& path,
                                                                   std::uint32_t face) {
  const std::scoped_lock hold(lock_);
  return set_font(custom_font_, path, face);
}

std::expected<bool, std::string> SessionFontStore::set_translation_font(const std::optional<std::string>& path,
                                                                        std::uint32_t face) {
  const std::scoped_lock hold(lock_);
  return set_font(translation_font_, path, face);
}

bool SessionFontStore::set_custom_font_policy(std::uint8_t policy) {
  const std::scoped_lock hold(lock_);
  if (policy == policy_) return false;
  policy_ = policy;
  invalidate();
  return true;
}

bool SessionFontStore::set_target_language(const std::optional<std::string>& language) {
  std::optional<std::string> tag = normalize_language_tag(language);
  const std::scoped_lock hold(lock_);
  if (tag == target_language_) return false;
  target_language_ = std::move(tag);
  invalidate();
  return true;
}

std::vector<std::filesystem::path> SessionFontStore::font_dirs() const {
  const std::scoped_lock hold(lock_);
  return font_dirs_;
}

std::optional<LoadedFace> SessionFontStore::custom_font() const {
  const std::scoped_lock hold(lock_);
  return custom_font_;
}

std::optional<LoadedFace> SessionFontStore::translation_font() const {
  const std::scoped_lock hold(lock_);
  return translation_font_;
}

std::uint8_t SessionFontStore::custom_font_policy() const {
  const std::scoped_lock hold(lock_);
  return policy_;
}

std::optional<std::string> SessionFontStore::target_language() const {
  const std::scoped_lock hold(lock_);
  return target_language_;
}

}  // namespace quillmere::app
