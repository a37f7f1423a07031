// The engine's font services over the font layer (quillmere-render/src/font): faces read with FreeType,
// the system CJK face, the composite font and face wrappers, the store; and game-font discovery.

#include <utility>

#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-app/text/src/font_store.hpp"
#include "quillmere-app/text/src/game_fonts.hpp"
#include "quillmere-render/src/font/char_substitution_font.hpp"
#include "quillmere-render/src/font/composite_font.hpp"
#include "quillmere-render/src/font/proportional_latin_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"

namespace quillmere::app {
namespace {

// The class has no fields, so one instance can serve many callers, and whatever outlives a call
// lives in the fonts, lists or store it hands back. Two conventions run through it: a font taken
// by value is moved on to the wrapper that will hold it, and failures travel back in the result of
// the function called, untouched here.
class SystemFontServices final : public FontServices {
public:
  FontResult load_font_face(std::span<const std::uint8_t> bytes, std::uint32_t face) override {
    // Builds a separate FontBytes from the span, so the loader does not depend on the caller's
    // buffer staying alive.
    return render::load_font_face(render::FontBytes(bytes.begin(), bytes.end()), face);
  }

  FontResult read_font_file(const std::string& path, std::uint32_t face) override {
    // The `app::` prefix is needed. Inside the class the bare name finds this member first, so the
    // call would recurse without end. The other calls written with `app::` need it for the same
    // reason.
    return app::read_font_file(path, face);
  }

  FontResult read_font_file_os(const std::string& path, std::uint32_t face) override {
    return app::read_font_file_os(path, face);
  }

  FontResult load_system_cjk_font(std::string_view sample) override { return render::load_system_cjk_font(sample); }

  GlyphFontRef add_fallback_font_path(GlyphFontRef font, const std::string& path, std::uint32_t face) override {
    return render::composite_with_fallback_path(std::move(font), path, face);
  }

  GlyphFontRef compose_fonts(GlyphFontRef first, GlyphFontRef second) override {
    return render::composite_with_fallback_font(std::move(first), std::move(second));
  }

  GlyphFontRef wrap_font_with_char_map(GlyphFontRef font, const CharSubstitution& map) override {
    return render::wrap_char_substitution(std::move(font), map);
  }

  std::pair<GlyphFontRef, bool> prepare_patch_font(GlyphFontRef font) override {
    return render::wrap_proportional_latin(std::move(font));
  }

  std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile> candidates) override {
    return app::discover_game_fonts(std::move(candidates));
  }

  std::vector<std::string> scan_font_candidates(const std::filesystem::path& game_folder) override {
    std::vector<std::string> out;
    // The scan appends to the list it is given, so it starts from a fresh one and the result holds
    // this folder's candidates alone.
    app::scan_font_candidates(game_folder, "", 0, out);
    return out;
  }

  std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) override {
    return app::font_faces_and_names(bytes);
  }

  std::shared_ptr<FontStore> build_font_store(GlyphFontRef text_font, std::vector<GlyphFontRef>, bool system_fonts_only,
                                              bool patch_glyph_mode) override {
    // The store is built from the text font and the two flags, and takes over the caller's font
    // reference. Callers see it only as a FontStore.
    return std::make_shared<SessionFonts>(std::move(text_font), system_fonts_only, patch_glyph_mode);
  }
};

}  // namespace

// Each call makes a new instance that the caller owns. The class sits in an unnamed namespace, so
// other source files can obtain one only through this function.
std::unique_ptr<FontServices> system_font_services() { return std::make_unique<SystemFontServices>(); }

}  // namespace quillmere::app
