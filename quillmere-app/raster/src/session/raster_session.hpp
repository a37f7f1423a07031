#pragma once
// The CPU raster's budgets and the engine thread's raster session: the per-thread state that the CPU
// drawers read and write while one host call runs.
//
// Drawers never return an error of their own for a raster failure: they record its text here (the
// first text of a host call wins) and give their caller no result. Every host call installs a session
// on entry (after the file policy) and the guard puts the previous one back on exit; the host step and
// the boot read the outcome before that. The missing-glyph list is the one slot a session does not save
// and restore: it gathers characters across calls until the host step takes it.
//
// The slots are thread-local and only the engine thread uses them; a slot read while it is being
// changed is a broken invariant (the engine thread's panic).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/raster/src/session/cpu_font.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The CPU font (glyph lookup, with glyph 0 for a character it cannot draw) and the cache of rasterised
// glyph images; the session only carries them.
using CpuFontHandle = GlyphFontRef;
using CpuGlyphCacheHandle = std::shared_ptr<CpuGlyphCache>;

// --- Raster budgets ---

inline constexpr std::uint32_t kMaxCpuRasterSide = 16384;
inline constexpr std::uint64_t kMaxCpuRasterBytes = 134'217'728;  // 128 MiB
// At most this many distinct characters are listed as missing; more still set the flag.
inline constexpr std::size_t kMaxMissingGlyphs = 64;

inline constexpr std::string_view kRasterBudgetExceeded = "CPU raster image budget exceeded";
inline constexpr std::string_view kRasterAllocationFailed = "CPU raster allocation failed";
inline constexpr std::string_view kInvalidCpuRaster = "invalid CPU raster RGBA image";
inline constexpr std::string_view kFontSessionMissing = "CPU font session not initialized";

// True when a raster of width x height fits every limit (each side at most 16384, at most 128 MiB).
[[nodiscard]] bool cpu_raster_within_budget(std::uint32_t width, std::uint32_t height);

// A zero-filled (transparent black) raster; none after recording the budget or allocation failure.
// A raster with a zero side has no bytes and is valid.
[[nodiscard]] std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t width, std::uint32_t height);

// True when the image is within the budget and holds exactly width * height * 4 bytes; otherwise
// records "invalid CPU raster RGBA image" and returns false.
[[nodiscard]] bool check_cpu_raster(const image::RgbaImage& image);

// --- The raster-error slot ---

// Keeps `message` unless a failure was already recorded in this call.
void record_raster_error(std::string_view message);
// The recorded failure, leaving the slot empty.
[[nodiscard]] std::optional<std::string> take_cpu_raster_error();
// Whether a failure was recorded in this call and not taken yet.
[[nodiscard]] bool cpu_raster_error_recorded();

// --- The CPU font session ---

// What the slots held before a session was installed; put back when its guard ends.
struct SavedRasterSession {
  std::optional<std::string> raster_error;
  CpuFontHandle font;
  CpuGlyphCacheHandle glyph_cache;
  bool missing_glyph_flag = false;
};

// Restores the saved session when it ends (normally or by an exception). Guards nest and end in
// reverse order; a moved-from guard restores nothing.
class [[nodiscard]] CpuFontSessionGuard {
public:
  explicit CpuFontSessionGuard(SavedRasterSession previous) : previous_(std::move(previous)) {}
  CpuFontSessionGuard(CpuFontSessionGuard&& other) noexcept
      : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}
  CpuFontSessionGuard& operator=(CpuFontSessionGuard&&) = delete;
  CpuFontSessionGuard(const CpuFontSessionGuard&) = delete;
  CpuFontSessionGuard& operator=(const CpuFontSessionGuard&) = delete;
  ~CpuFontSessionGuard();

private:
  SavedRasterSession previous_;
  bool active_ = true;
};

// Installs the font and glyph cache for one host call: clears the missing-glyph flag and the raster
// error (both saved in the guard with the previous font and cache).
[[nodiscard]] CpuFontSessionGuard install_cpu_font_session(CpuFontHandle font, CpuGlyphCacheHandle glyph_cache);
[[nodiscard]] inline CpuFontSessionGuard install_cpu_font_session(const CpuFontSession& session) {
  return install_cpu_font_session(session.font, session.glyph_cache);
}
// Puts a saved session back, releasing what the slots held; an error recorded and not taken is
// discarded. The missing-glyph list is not touched. The guard calls it.
void restore_cpu_font_session(SavedRasterSession previous);

// A new reference to the installed CPU font; none (after recording "CPU font session not initialized")
// when no font is installed.
[[nodiscard]] CpuFontHandle cpu_font_session();
// The installed glyph cache, or none.
[[nodiscard]] CpuGlyphCacheHandle cpu_glyph_cache_session();

// --- Missing glyphs ---

// True for the characters that never count as missing: controls, soft hyphen, zero-width and
// bidirectional marks, the byte-order mark.
[[nodiscard]] bool glyph_never_missing(char32_t c);

// Records one character the font has no glyph for: sets the flag, and lists the character unless it is
// listed already or the list is full.
void note_missing_glyph(char32_t c);

// Notes every character of the UTF-8 `text` that `font` has no glyph for (the characters that never
// count are skipped before asking). Traces the text first.
void note_missing_cpu_glyphs(const GlyphFont& font, std::string_view text);
// The same with the installed CPU font; nothing (and nothing recorded) when none is installed.
void note_session_missing_glyphs(std::string_view text);

// Returns the missing-glyph flag and clears it.
[[nodiscard]] bool take_missing_glyph_flag();
// Returns the list and leaves it empty.
[[nodiscard]] std::vector<char32_t> take_missing_glyphs();
// The list's current length, without taking it.
[[nodiscard]] std::size_t missing_glyph_count();

}  // namespace quillmere::app
