// The input is a header (encoding, flags, size, width percent, line pitch, start position, destination
// size) and game text bytes, drawn by both character-cell drawers of the bitmap-text graph calls and,
// through its UTF-8 form, by the glyph run. A system font is installed when one is found, so the glyph
// geometry runs too; without one the byte walk, the control bytes and the wrapping still do.

#include <memory>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/src/text/graph_text.hpp"
#include "quillmere-app/raster/src/text/text_cells.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-script/src/game_text.hpp"

namespace app = quillmere::app;

namespace {

constexpr std::size_t kTextCellsHeader = 12;

quillmere::render::GlyphFontRef text_cells_font() {
  static const quillmere::render::GlyphFontRef font = [] {
    quillmere::render::GlyphFontRef loaded;
    if (auto bytes = quillmere::render::read_font_file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
      if (auto face = quillmere::render::load_font_face(std::move(*bytes), 0)) loaded = *face;
    return loaded;
  }();
  return font;
}

std::int32_t text_cells_signed(std::uint8_t b) { return static_cast<std::int8_t>(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.size() < kTextCellsHeader) return 0;
  const auto encoding = static_cast<quillmere::script::TextEncoding>(bytes[0] % 5);
  const std::uint8_t flags = bytes[1];
  const std::int32_t text_size = bytes[2] % 80;
  const std::int32_t width_percent = text_cells_signed(bytes[3]) * 3;
  const std::int32_t pitch = text_cells_signed(bytes[4]);
  const std::int32_t x = text_cells_signed(bytes[5]) * 4;
  const std::int32_t y = text_cells_signed(bytes[6]) * 4;
  const std::int32_t spacing = text_cells_signed(bytes[7]);
  const app::BitmapSize destination{static_cast<std::uint32_t>(bytes[8] | (bytes[9] & 3) << 8),
                                    static_cast<std::uint32_t>(bytes[10] | (bytes[11] & 1) << 8)};
  const auto body = bytes.subspan(kTextCellsHeader);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());

  const app::CpuFontSessionGuard session =
      app::install_cpu_font_session(text_cells_font(), std::make_shared<app::CpuGlyphCache>());
  (void)app::draw_direct_text_cells(
      {text, encoding, x, y, text_size, (flags & 1) != 0, spacing, 0xFFFFFF, destination});
  (void)app::draw_styled_text_cells({text, encoding, x, y, text_size, width_percent, (flags & 1) != 0,
                                     (flags & 2) != 0, 0xFFFFFF, (flags & 4) != 0, pitch, destination});
  const std::string utf8 = quillmere::script::sjis_to_utf8_preserving(body);
  if (app::needs_cpu_text_path(utf8, encoding) || (flags & 8) != 0)
    (void)app::draw_glyph_run_cpu(
        {utf8, x, y, text_size, width_percent, (flags & 1) != 0, spacing, 0xFFFFFF, (flags & 4) != 0, pitch, destination},
        {});
  else
    (void)app::encode_game_text(utf8, encoding);
  (void)app::take_cpu_raster_error();
  return 0;
}
