#pragma once
// Frame item assembly: the frame's draw list, the runtime's text records and its built-in overlays (an
// on-screen stand-in for a modeless dialog's native controls and the single-line edit control) as the
// ordered `FrameItem` list the renderer draws. Images become quads through the uploaded-texture map;
// text records become text runs with their window's opacity, clip and text effects (a window's drop
// shadow or outline, else the runtime's global shadow) and their ruby readings; overlay lines become a
// shadow run and a line run drawn above the game. The renderer sorts by the `order` keys, stably.
//
// The text layout a record is drawn with (its box, its style runs with the window's font settings, its
// ruby boxes) belongs to the text area, which implements `FrameTextLayout`. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/charset.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-render/src/frame_item.hpp"

namespace quillmere::app {

// The texts of the frame budgets, byte for byte.
inline constexpr std::string_view kFramePresentationBudget = "frame presentation budget exceeded";
inline constexpr std::string_view kFrameTextRasterBudget = "frame text raster budget exceeded";
inline constexpr std::string_view kFrameTextSpanBudget = "frame text span budget exceeded";
inline constexpr std::string_view kFrameRubyTextBudget = "frame ruby text budget exceeded";
inline constexpr std::string_view kInvalidFrameImage = "invalid frame RGBA image dimensions";

inline constexpr std::uint64_t kMaxFrameItems = 65536;
inline constexpr std::uint64_t kMaxFrameImageBytes = 0x10000000;
inline constexpr std::uint64_t kMaxFrameTextBytes = 0x800000;
inline constexpr std::uint64_t kMaxRunTextBytes = 0x40000;
inline constexpr std::uint64_t kMaxRecordSpans = 65536;
inline constexpr float kMaxRunFontSize = 1024.0f;

// Whether the text is one of the budget texts above: a frame over budget is skipped, not fatal.
[[nodiscard]] bool is_frame_budget_text(std::string_view text);

// Succeeds when items <= 65536, image bytes <= 268435456 and text bytes <= 8388608; otherwise fails
// with "frame presentation budget exceeded". Callers pass the text bytes in the form their budget needs.
[[nodiscard]] std::expected<void, std::string> check_frame_budget(std::uint64_t items, std::uint64_t image_bytes,
                                                                  std::uint64_t text_bytes);
// A finite size from 0 to 1024 (a negative zero passes) and a text of at most 262144 bytes; else
// "frame text raster budget exceeded".
[[nodiscard]] std::expected<void, std::string> check_text_raster_budget(float size, std::uint64_t text_bytes);

// One ruby reading's box, from the text area's width estimate.
struct FrameRubyBox {
  std::string text;
  float x = 0, y = 0;
  float size = 0;
};
// How a text record is laid out for the frame.
struct FrameTextRecordLayout {
  float ruby_room = 0;   // pixels reserved above each line for ruby (added to y)
  float line_pitch = 1;  // the run's line height: max(font size, line height, 1)
  std::vector<StyleRun> runs;          // the record's style runs with its window's font settings
  std::vector<FrameRubyBox> readings;  // in reading order
};
// What the frame reads of the text area.
class FrameTextLayout {
public:
  virtual ~FrameTextLayout() = default;
  // Whether the record is drawn this frame.
  [[nodiscard]] virtual bool record_visible(RuntimeState& runtime, const BitmapText& record) = 0;
  // The record's layout; (origin_x, origin_y) is its window's screen origin ((0, 0) without one).
  [[nodiscard]] virtual FrameTextRecordLayout lay_out(RuntimeState& runtime, const BitmapText& record,
                                                      float origin_x, float origin_y) = 0;
};

// The whole item list: the clear colour, the quads of the draw list (items whose image has no texture
// yield nothing), the text records' runs, the modeless-dialog panel and the edit-control line. Fails
// with a budget text; nothing partial is answered. `game_charset` measures the centred edit line.
[[nodiscard]] std::expected<std::vector<render::FrameItem>, std::string> build_frame_items(
    RuntimeState& runtime, FrameTextLayout& text, std::span<const DrawItem> draw_list,
    const UploadedTextures& uploaded, platform::text::Charset game_charset);

// The overlay lines of a modeless dialog's panel, top to bottom: (text, x, y, size).
struct OverlayLine {
  std::string text;
  float x = 0, y = 0;
  float size = 0;
  friend bool operator==(const OverlayLine&, const OverlayLine&) = default;
};
[[nodiscard]] std::vector<OverlayLine> modeless_panel_lines(std::int32_t handle, const ModelessDialog& dialog);

}  // namespace quillmere::app
