#pragma once
// The text font as the boot chooses it: a chain of faces, each answering which glyph it has for a
// character, composed and re-mapped before the font subsystem draws with it. The CPU font session is
// the engine thread's slot for the font the CPU text raster draws with, installed around every host
// call and put back afterwards.
//
// Fonts are immutable once built and shared; the session slot is per thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere-app/files/src/game_fonts.hpp"

namespace quillmere::app {

class TextFont {
public:
  virtual ~TextFont() = default;
  // The glyph index of `c`; 0 when the font has none.
  [[nodiscard]] virtual std::uint32_t glyph_index(char32_t c) const = 0;
  [[nodiscard]] bool has_glyph(char32_t c) const { return glyph_index(c) != 0; }
};
using TextFontRef = std::shared_ptr<const TextFont>;

// The glyphs the CPU text raster has drawn, shared by the sessions of one font store; filled by the
// CPU raster as it draws.
class CpuGlyphCache {
public:
  [[nodiscard]] std::size_t size() const { return glyphs_.size(); }

private:
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> glyphs_;  // (size, glyph) -> coverage
};

struct CpuFontSession {
  TextFontRef font;
  std::shared_ptr<CpuGlyphCache> glyph_cache;
};

// Installs `session` in the calling thread's CPU font slot for the life of the guard and puts the
// previous content back when the guard ends (normally or by an exception). Guards nest.
class ScopedCpuFontSession {
public:
  explicit ScopedCpuFontSession(CpuFontSession session);
  ~ScopedCpuFontSession();
  ScopedCpuFontSession(const ScopedCpuFontSession&) = delete;
  ScopedCpuFontSession& operator=(const ScopedCpuFontSession&) = delete;

private:
  std::optional<CpuFontSession> previous_;
};

// The calling thread's CPU font session, or nothing.
[[nodiscard]] std::optional<CpuFontSession> current_cpu_font_session();

}  // namespace quillmere::app
