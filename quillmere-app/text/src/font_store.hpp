#pragma once
// The session's font store: every font setting the host can change while a game runs (extra font
// folders, the custom font and its policy, the translation font, the target language) beside the text
// font the boot chose. Every change raises the generation, which the holders of anything drawn with the
// old fonts compare to know that they must drop it.
//
// Shared between the engine thread and the renderer: the setters and the readers take the store's lock
// (a font file is read and parsed under it); the generation is read without it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/text/src/font_services.hpp"

namespace quillmere::app {

// Reads a face of a host font file: the font, or the read error or "invalid font or face index {}".
using FontFileLoader = std::function<FontResult(const std::string& path, std::uint32_t face)>;

// A custom or translation font: the path as the host gave it, its face index and the loaded face.
struct LoadedFace {
  std::string path;
  std::uint32_t face = 0;
  TextFontRef font;
};

// The custom-font policy: with 0 a game's own font keeps the characters it has, with 1 the custom font
// draws every character it has.
inline constexpr std::uint8_t kCustomFontFallbackOnly = 0;
inline constexpr std::uint8_t kCustomFontForce = 1;

// "trimmed of Unicode white space, ASCII lower case, '_' replaced by '-'"; none for no text or a tag
// that trims to nothing.
[[nodiscard]] std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language);

// Whether two paths name the same file component by component: repeated separators, a trailing one and
// "." components (other than a leading one) do not count.
[[nodiscard]] bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

class SessionFontStore final : public FontStore {
public:
  SessionFontStore(TextFontRef text_font, bool system_fonts_only, bool patch_glyph_mode, FontFileLoader load);

  // --- FontStore ---
  [[nodiscard]] TextFontRef text_font() const override { return text_font_; }
  [[nodiscard]] bool system_fonts_only() const override { return system_fonts_only_; }
  [[nodiscard]] bool patch_glyph_mode() const override { return patch_glyph_mode_; }
  // Starts at 1 and only grows.
  [[nodiscard]] std::uint64_t generation() override { return generation_.load(std::memory_order_acquire); }
  // An existing folder (links followed) not listed yet is appended; anything else changes nothing.
  void add_font_dir(std::string_view folder) override;
  // None removes the font. The same path and face again change nothing; an unreadable or unusable file
  // leaves the store as it was and gives the error.
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path,
                                                   std::uint32_t face) override;
  bool set_custom_font_policy(std::uint8_t policy) override;
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>& path,
                                                        std::uint32_t face) override;
  bool set_target_language(const std::optional<std::string>& language) override;

  // --- What the store holds (copies, taken under the lock) ---
  [[nodiscard]] std::vector<std::filesystem::path> font_dirs() const;
  [[nodiscard]] std::optional<LoadedFace> custom_font() const;
  [[nodiscard]] std::optional<LoadedFace> translation_font() const;
  [[nodiscard]] std::uint8_t custom_font_policy() const;
  [[nodiscard]] std::optional<std::string> target_language() const;

private:
  std::expected<bool, std::string> set_font(std::optional<LoadedFace>& slot, const std::optional<std::string>& path,
                                            std::uint32_t face);
  // After a change, under the lock: what was looked up with the old settings is stale.
  void invalidate() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  const TextFontRef text_font_;
  const bool system_fonts_only_;
  const bool patch_glyph_mode_;
  const FontFileLoader load_;
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> font_dirs_;
  std::optional<LoadedFace> custom_font_;
  std::optional<LoadedFace> translation_font_;
  std::uint8_t policy_ = kCustomFontFallbackOnly;
  std::optional<std::string> target_language_;
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace quillmere::app
