#pragma once
// The session's fonts as the boot and the host commands see them: a thin view of the font layer's
// `FontStore` (quillmere-render/src/font/font_store.hpp), which holds the settings, the faces and the
// glyph caches, and of the store font that draws through it. The view adds the two flags the boot
// built the store with; everything else is the store's.
//
// Shared between the engine thread and the renderer; the store locks for itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"

namespace quillmere::app {

class SessionFonts final : public FontStore {
public:
  // A new store over `primary`: a game's own font is the primary when `system_fonts_only` is clear, and
  // a patched text (`patch_glyph_mode`) has its full-width Latin letters checked against narrower faces.
  SessionFonts(GlyphFontRef primary, bool system_fonts_only, bool patch_glyph_mode,
               render::FontStoreOptions options = {});

  [[nodiscard]] render::FontStore& store() { return *store_; }

  // --- FontStore ---
  [[nodiscard]] GlyphFontRef text_font() const override { return font_; }
  [[nodiscard]] bool system_fonts_only() const override { return system_fonts_only_; }
  [[nodiscard]] bool patch_glyph_mode() const override { return patch_glyph_mode_; }
  [[nodiscard]] std::uint64_t generation() override { return render::font_store_generation(*store_); }
  void add_font_dir(std::string_view folder) override { render::add_font_dir(*store_, folder); }
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path,
                                                   std::uint32_t face) override {
    return render::set_custom_font(*store_, path, face);
  }
  // 1 is Force; any other byte FallbackOnly.
  bool set_custom_font_policy(std::uint8_t policy) override {
    return render::set_custom_font_policy(
        *store_, policy == 1 ? render::CustomFontPolicy::Force : render::CustomFontPolicy::FallbackOnly);
  }
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>& path,
                                                        std::uint32_t face) override {
    return render::set_translation_font(*store_, path, face);
  }
  bool set_target_language(const std::optional<std::string>& language) override {
    return render::set_target_language(*store_, language);
  }

private:
  std::shared_ptr<const render::FontStoreFont> font_;
  std::shared_ptr<render::FontStore> store_;
  const bool system_fonts_only_;
  const bool patch_glyph_mode_;
};

}  // namespace quillmere::app
