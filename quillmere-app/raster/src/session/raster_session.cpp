/*
 * Keeps, for each thread, the state of the host call in progress: the first raster failure, the
 * font, the glyph cache and the glyphs the font lacked. Drawing code records into these slots and
 * the take_ functions hand the values out and clear them. Installing a font session swaps in a new
 * font and cache with a clear flag and error, and its guard puts the old four values back at the
 * end. The missing-glyph list is not swapped, so it gathers across nested sessions.
 */
#include "quillmere-app/raster/src/session/raster_session.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

struct RasterSlots {
  std::optional<std::string> raster_error;
  // Null while no font session is installed.
  CpuFontHandle font;
  CpuGlyphCacheHandle glyph_cache;
  bool missing_glyph_flag = false;
  // In order of first appearance, without duplicates, at most kMaxMissingGlyphs long.
  std::vector<char32_t> missing_glyphs;
  bool changing = false;  // set while a slot is being written or a replaced value released
};

// One set per thread, empty at the thread's first use and dropped when it ends.
thread_local RasterSlots t_slots;

[[noreturn]] void re_entered() {
  throw std::logic_error("the raster session's slots were used while they were being changed");
}

// Reads pass this check too, so code that runs during a change, such as the destructor of a
// replaced font, cannot see half-changed slots.
RasterSlots& slots() {
  if (t_slots.changing) re_entered();
  return t_slots;
}

// Marks the slots as being changed for its lifetime; the values it replaces are released inside it.
class Changing {
public:
  // When a change is already under way, slots() throws before the flag is touched and no
  // destructor runs, so the outer change keeps its mark.
  Changing() : slots_(slots()) { slots_.changing = true; }
  ~Changing() { slots_.changing = false; }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
  RasterSlots* operator->() { return &slots_; }

private:
  RasterSlots& slots_;
};

}  // namespace

bool cpu_raster_within_budget(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t area = std::uint64_t{width} * height;
  // The area test comes first because area * 4 could wrap: an area of 2^62 would give 0 bytes and
  // seem to fit. A side of zero is within budget.
  return area < (std::uint64_t{1} << 62) && width <= kMaxCpuRasterSide && height <= kMaxCpuRasterSide &&
         area * 4 <= kMaxCpuRasterBytes;
}

std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t width, std::uint32_t height) {
  if (!cpu_raster_within_budget(width, height)) {
    record_raster_error(kRasterBudgetExceeded);
    return std::nullopt;
  }
  image::RgbaImage image;
  image.width = width;
  image.height = height;
  try {
    // Every pixel starts as transparent black; a zero side gives an empty image, not nullopt.
    image.pixels.assign(std::size_t{width} * height * 4, 0);
  } catch (const std::bad_alloc&) {
    record_raster_error(kRasterAllocationFailed);
    return std::nullopt;
  }
  return image;
}

// The byte count must match exactly, so a 2 x 3 image needs 24 bytes. The budget test goes first
// and keeps that product from wrapping.
bool check_cpu_raster(const image::RgbaImage& image) {
  if (cpu_raster_within_budget(image.width, image.height) &&
      image.pixels.size() == std::uint64_t{image.width} * image.height * 4)
    return true;
  record_raster_error(kInvalidCpuRaster);
  return false;
}

void record_raster_error(std::string_view message) {
  Changing s;
  // Later messages are dropped until the first is taken or a session swap replaces it.
  if (!s->raster_error) s->raster_error.emplace(message);
}

std::optional<std::string> take_cpu_raster_error() {
  Changing s;
  // The exchange stores nullopt; a plain move would leave the optional engaged and block the next
  // failure.
  return std::exchange(s->raster_error, std::nullopt);
}

bool cpu_raster_error_recorded() { return slots().raster_error.has_value(); }

// Guards must end in the reverse order of their installation, since each puts back the values it
// found here.
CpuFontSessionGuard install_cpu_font_session(CpuFontHandle font, CpuGlyphCacheHandle glyph_cache) {
  Changing s;
  SavedRasterSession previous;
  previous.font = std::exchange(s->font, std::move(font));
  previous.glyph_cache = std::exchange(s->glyph_cache, std::move(glyph_cache));
  previous.missing_glyph_flag = std::exchange(s->missing_glyph_flag, false);
  previous.raster_error = std::exchange(s->raster_error, std::nullopt);
  return CpuFontSessionGuard(std::move(previous));
}

// Overwrites the flag and the error, so whatever the ending session recorded there must be taken
// before its guard goes.
void restore_cpu_font_session(SavedRasterSession previous) {
  Changing s;
  s->font = std::move(previous.font);
  s->glyph_cache = std::move(previous.glyph_cache);
  s->missing_glyph_flag = previous.missing_glyph_flag;
  s->raster_error = std::move(previous.raster_error);
}

CpuFontSessionGuard::~CpuFontSessionGuard() {
  if (active_) restore_cpu_font_session(std::move(previous_));
}

// A missing font counts as a raster failure, whereas a missing glyph cache below is just a null
// handle.
CpuFontHandle cpu_font_session() {
  if (CpuFontHandle font = slots().font) return font;
  record_raster_error(kFontSessionMissing);
  return nullptr;
}

CpuGlyphCacheHandle cpu_glyph_cache_session() { return slots().glyph_cache; }

// Control characters, the soft hyphen, zero-width characters, direction marks and the byte order
// mark draw nothing visible, so a font without them lacks nothing. The ordinary space (0x20) is
// not among them.
bool glyph_never_missing(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

void note_missing_glyph(char32_t c) {
  Changing s;
  // Set even when the glyph is already listed or the list is full.
  s->missing_glyph_flag = true;
  std::vector<char32_t>& list = s->missing_glyphs;
  if (list.size() < kMaxMissingGlyphs && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

bool take_missing_glyph_flag() {
  Changing s;
  return std::exchange(s->missing_glyph_flag, false);
}

std::vector<char32_t> take_missing_glyphs() {
  Changing s;
  return std::exchange(s->missing_glyphs, {});
}

std::size_t missing_glyph_count() { return slots().missing_glyphs.size(); }

void note_missing_cpu_glyphs(const GlyphFont& font, std::string_view text) {
  namespace log = platform::log;
  // The check spares copying the text when tracing is off.
  if (log::enabled(log::Level::Trace)) {
    const log::Field field{"text", std::string(text)};
    log::emit(log::Level::Trace, "quillmere_text", "text", std::span(&field, 1), __FILE__, __LINE__);
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    // The loop ends only if next_utf8 reports a length of at least 1.
    pos += c.length;
    if (glyph_never_missing(c.code_point) || font.glyph_id(c.code_point) != 0) continue;
    note_missing_glyph(c.code_point);
  }
}

void note_session_missing_glyphs(std::string_view text) {
  // The copied handle keeps the font alive through the scan. Without a font this does nothing and
  // records no error, unlike cpu_font_session.
  if (const CpuFontHandle font = slots().font) note_missing_cpu_glyphs(*font, text);
}
}  // namespace quillmere::app
