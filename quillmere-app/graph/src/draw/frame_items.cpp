/*
 * Assembles the renderer's items for a frame: a clear colour, one quad per drawn picture, the
 * visible message texts with their effects and ruby readings, and last the overlay lines of
 * dialogs and the edit control. `build_frame_items` drives the helpers, which append to one shared
 * vector, and a shadow goes in before the text it belongs to. Each text run is held to the raster
 * limits, and the totals are checked once more at the end. Failures travel as message strings, and
 * the first one abandons the frame.
 */
#include "quillmere-app/graph/src/draw/frame_items.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

using render::FrameItem;
using render::TextRun;

// One below the line order, so that an overlay line's shadow and its text have distinct orders.
constexpr std::int32_t kOverlayShadowOrder = 29999;
constexpr std::int32_t kOverlayLineOrder = 30000;
constexpr std::int32_t kGlobalShadowSelector = kOutlineNeverSet;  // 2: the window uses the global shadow
constexpr std::int32_t kOutlineMode = 2;
constexpr std::int32_t kPanelBarWidth = 24;
constexpr std::int32_t kPanelSliderMax = 128;

std::unexpected<std::string> frame_failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Pictures and text records go through the same shift, so their orders stay comparable. Depth 10
// becomes 12, and depths near the 32-bit maximum stay at it instead of wrapping negative.
std::int32_t order_above(std::int32_t depth) { return saturating_add_i32(depth, 2); }

// The product is formed in 64 bits, where two 32-bit factors always fit, and only then clamped.
std::int32_t saturating_mul_frame_i32(std::int32_t a, std::int32_t b) {
  const std::int64_t product = std::int64_t{a} * b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

render::Rect frame_rect(const FloatRect& r) { return {r.x, r.y, r.width, r.height}; }

std::vector<render::TextRunSpan> run_spans(const std::vector<StyleRun>& runs, bool with_colours) {
  std::vector<render::TextRunSpan> spans;
  spans.reserve(runs.size());
  for (const StyleRun& run : runs) {
    render::TextRunSpan span;
    // Each cast keeps the low 8 bits, so 0x112233 splits into 0x11, 0x22 and 0x33. A run without a
    // colour leaves the span's colour unset.
    if (with_colours && run.colour)
      span.color = std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(*run.colour >> 16),
                                               static_cast<std::uint8_t>(*run.colour >> 8),
                                               static_cast<std::uint8_t>(*run.colour)};
    span.start = run.start;
    span.end = run.end;
    span.bold = run.bold ? 1 : 0;
    span.italic = run.italic ? 1 : 0;
    spans.push_back(span);
  }
  return spans;
}

std::array<float, 3> rgb_channels(std::uint32_t rgb) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f};
}

// The global shadow's offset along one axis: the rounded size times the percent, in i32 arithmetic.
float global_shadow_offset(std::int32_t rounded_size, std::int32_t percent) {
  // The division truncates toward zero: size 24 at 10 percent gives 2, and at -10 percent gives
  // -2.
  return static_cast<float>(saturating_mul_frame_i32(rounded_size, percent) / 100);
}

// A value of 64 gives 192 / 256 = 0.75, and negative values count as 0. A window's drop shadow
// reads its own concentration the other way round, as an opacity.
float global_shadow_alpha(const TextShadowSettings& shadow) {
  // The third value reads as a transparency here: 0 opaque, 256 and above invisible.
  return static_cast<float>(std::max(256 - std::max(shadow.concentration, 0), 0)) / 256.0f;
}

// A run carrying the text of `main` in the shadow's colour at the offset.
TextRun shadow_run(const TextRun& main, float dx, float dy, std::array<float, 4> colour) {
  // Starts as a full copy, so the shadow keeps the text's box width, line height, clip and order.
  // Span colours and the outline are removed to leave a single flat colour.
  TextRun shadow = main;
  for (render::TextRunSpan& span : shadow.spans) span.color.reset();
  shadow.x = main.x + dx;
  shadow.y = main.y + dy;
  shadow.color = colour;
  shadow.outline.reset();
  return shadow;
}

// The defaults serve a record without a window: origin at zero, full opacity and no clip. `window`
// points into the graph's window map and is valid only while that entry exists.
struct WindowContext {
  float origin_x = 0, origin_y = 0;
  float opacity = 1;
  const WindowObject* window = nullptr;
  std::optional<FloatRect> clip;
};

WindowContext window_context(const GraphState& graph, const BitmapText& record) {
  WindowContext context;
  if (!record.target) return context;
  const auto it = graph.windows.find(*record.target);
  // A target with no window entry leaves `window` null, which `record_box_width` tells apart from
  // a record without a target.
  if (it == graph.windows.end()) return context;
  context.window = &it->second;
  std::tie(context.origin_x, context.origin_y) = window_anchor_chain(graph.windows, *record.target);
  context.opacity = object_render_opacity(graph, *record.target);
  context.clip = window_clip_rect(graph, *record.target);
  return context;
}

// The box width of a record laid out in a box, when it has one above 0. Every record carries its own
// line height, so each is laid out in a box; the default box is taken by records placed with the
// default message style (no window).
std::optional<float> record_box_width(const BitmapText& record, const WindowContext& context, float default_width) {
  float box = 0;
  if (record.target && context.window) {
    const std::int32_t column_start = context.window->valid_region[0];
    // The region's end column is inclusive, hence the 1. A region from 10 to 109 has 100 columns,
    // and a record at x 30 gets a box of 100 - 20 = 80.
    const std::int32_t column_end = saturating_add_i32(context.window->valid_region[2], 1);
    const std::int64_t columns = std::int64_t{column_end} - column_start;
    // An empty or inverted region falls back to the window's full width.
    const float base = columns > 0 ? static_cast<float>(columns) : context.window->width;
    // A record that starts left of the region gets no extra width, and one past its right end gets
    // 0, which is returned as no box.
    box = std::max(base - std::max(record.x - static_cast<float>(column_start), 0.0f), 0.0f);
  } else if (!record.target) {
    box = default_width;
  } else {
    return std::nullopt;
  }
  if (box > 0) return box;
  return std::nullopt;
}

struct RecordEffect {
  enum class Kind : std::uint8_t { None, Outline, DropShadow, GlobalShadow };
  Kind kind = Kind::None;
  // Filled for a window's own outline or drop shadow; the global shadow takes its settings from
  // the runtime instead.
  TextShadow shadow;
};

RecordEffect record_effect(const RuntimeState& runtime, const BitmapText& record) {
  if (record.target) {
    const auto it = runtime.messages.windows.find(*record.target);
    // The selector value 2 must be ruled out before the bit test below, since 2 is even and would
    // otherwise mean no effect. A target without a message window also falls through to the global
    // setting.
    if (it != runtime.messages.windows.end() && it->second.outline_state != kGlobalShadowSelector) {
      const MessageWindow& style = it->second;
      // An even state turns effects off for this window, even while the global shadow is enabled.
      if ((style.outline_state & 1) == 0) return {};
      if (style.outline.mode == kOutlineMode) return {RecordEffect::Kind::Outline, style.outline};
      return {RecordEffect::Kind::DropShadow, style.outline};
    }
  }
  if (runtime.messages.text_shadow.enabled != 0) return {RecordEffect::Kind::GlobalShadow, {}};
  return {};
}

std::expected<void, std::string> append_text_record(RuntimeState& runtime, FrameTextLayout& text,
                                                    const BitmapText& record, std::vector<FrameItem>& items) {
  // Checked before the layout, so oversized text is refused without being laid out.
  if (auto fits = check_text_raster_budget(record.font_size, record.source_text.size()); !fits) return fits;
  const WindowContext context = window_context(runtime.graph, record);
  const FrameTextRecordLayout layout = text.lay_out(runtime, record, context.origin_x, context.origin_y);

  TextRun main;
  main.text = record.source_text;
  main.x = record.x + context.origin_x;
  // The layout's ruby room pushes the text down to make space for the readings above it.
  main.y = record.y + context.origin_y + layout.ruby_room;
  main.line_height = layout.line_pitch;
  main.box_width = record_box_width(record, context, runtime.messages.default_style.width);
  if (record.target) main.clip = context.clip ? std::optional(frame_rect(*context.clip)) : std::nullopt;
  if (main.clip && main.box_width) {
    // Limits the box to what is left before the clip's right edge. A clip at x 100 with width 200
    // and text at x 150 leaves 150. Text that starts at or beyond the edge keeps its box.
    const float room = main.clip->x + main.clip->width - main.x;
    if (room > 0) main.box_width = std::min(*main.box_width, room);
  }
  const float opacity = context.opacity * record.colour[3];
  // Smaller sizes are raised to 12, so a record with font size 0 passes the check above and is
  // still drawn at 12.
  main.size = std::max(record.font_size, 12.0f);
  main.color = {record.colour[0], record.colour[1], record.colour[2], opacity};
  main.spans = run_spans(layout.runs, true);
  main.order = order_above(record.depth);

  const RecordEffect effect = record_effect(runtime, record);
  const TextShadowSettings& global = runtime.messages.text_shadow;
  const float global_alpha = opacity * global_shadow_alpha(global);
  switch (effect.kind) {
    case RecordEffect::Kind::None: break;
    case RecordEffect::Kind::Outline:
      // Negative values become 0 first, because casting them to unsigned would turn them into huge
      // numbers.
      main.outline = render::TextOutline{static_cast<std::uint32_t>(std::max(effect.shadow.dx, 0)),
                                         static_cast<std::uint32_t>(std::max(effect.shadow.dy, 0)),
                                         static_cast<std::uint32_t>(std::max(effect.shadow.concentration, 0)),
                                         {static_cast<std::uint8_t>(effect.shadow.rgb >> 16),
                                          static_cast<std::uint8_t>(effect.shadow.rgb >> 8),
                                          static_cast<std::uint8_t>(effect.shadow.rgb)}};
      break;
    case RecordEffect::Kind::DropShadow: {
      const std::array<float, 3> rgb = rgb_channels(effect.shadow.rgb);
      // Here 256 means full strength: a concentration of 128 on fully opaque text gives 0.5.
      const float alpha = static_cast<float>(effect.shadow.concentration) * opacity / 256.0f;
      // Added before the main run, because both have the same order value and only their sequence
      // in the list separates them.
      items.emplace_back(shadow_run(main, static_cast<float>(effect.shadow.dx), static_cast<float>(effect.shadow.dy),
                                    {rgb[0], rgb[1], rgb[2], alpha}));
      break;
    }
    case RecordEffect::Kind::GlobalShadow: {
      // Offsets scale with the size after the minimum of 12 has been applied, rounded to a whole
      // number.
      const std::int32_t s = rounded_saturating_i32(main.size);
      items.emplace_back(shadow_run(main, global_shadow_offset(s, global.x_percent),
                                    global_shadow_offset(s, global.y_percent), {0, 0, 0, global_alpha}));
      break;
    }
  }
  // Copied and not moved, since the readings below still take their colour, clip and order from
  // `main`.
  items.emplace_back(main);

  for (const FrameRubyBox& reading : layout.readings) {
    if (auto fits = check_text_raster_budget(reading.size, reading.text.size()); !fits) return fits;
    TextRun run;
    run.text = reading.text;
    // The layout received the window origin, so its positions are used without adding that origin
    // again.
    run.x = reading.x;
    run.y = reading.y;
    run.size = reading.size;
    run.color = main.color;
    run.clip = main.clip;
    run.order = main.order;
    // Only the global shadow extends to readings; a window's own outline or drop shadow applies to
    // the main text alone.
    if (effect.kind == RecordEffect::Kind::GlobalShadow) {
      const std::int32_t s = rounded_saturating_i32(std::max(reading.size, 0.0f));
      items.emplace_back(shadow_run(run, global_shadow_offset(s, global.x_percent),
                                    global_shadow_offset(s, global.y_percent), {0, 0, 0, global_alpha}));
    }
    items.emplace_back(std::move(run));
  }
  return {};
}

std::string option_line(std::int32_t k, std::int32_t value) {
  // Options up to 6 list 0 first and later ones list 1 first. Option 7 with any nonzero value
  // reads "Option 7: (*) 1     ( ) 0".
  const std::int32_t label_a = k <= 6 ? 0 : 1;
  const std::int32_t label_b = 1 - label_a;
  const std::int32_t truth = value != 0 ? 1 : 0;
  const std::string_view mark_a = label_a == truth ? "(*)" : "( )";
  const std::string_view mark_b = label_b == truth ? "(*)" : "( )";
  return fmt::format("Option {}: {} {}     {} {}", k, mark_a, label_a, mark_b, label_b);
}

std::optional<OverlayLine> edit_control_line(const EditControl& edit, platform::text::Charset charset) {
  if (edit.active == 0 || edit.visible == 0 || edit.text.empty()) return std::nullopt;
  const std::int32_t size = edit.font_size;
  std::int32_t x = saturating_add_i32(edit.x, 2);
  if (edit.centred != 0) {
    // Width is estimated from the text's byte count in the game's charset at half the font size
    // per byte, so a two-byte character takes a full font size.
    const std::uint64_t encoded = platform::text::encode(charset, edit.text).bytes.size();
    const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(encoded, std::numeric_limits<std::int32_t>::max()));
    const std::int32_t half = size / 2;
    // Computed in 64 bits because size times length can exceed 32. With width 200, size 20 and 6
    // bytes, the spare room is 200 - 60 = 140, so the text starts 70 to the right. Text wider than
    // the control starts at its left edge.
    const std::int64_t spare = std::int64_t{edit.width} - std::int64_t{half} * n;
    x = saturating_add_i32(edit.x, static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                       std::max<std::int64_t>(spare / 2, 0), 0, std::numeric_limits<std::int32_t>::max())));
  }
  return OverlayLine{edit.text, static_cast<float>(x), static_cast<float>(edit.y), static_cast<float>(size)};
}

std::expected<void, std::string> append_overlay_line(const OverlayLine& line, std::vector<FrameItem>& items) {
  if (auto fits = check_text_raster_budget(line.size, line.text.size()); !fits) return fits;
  // Two items are about to be added, so at least two places must be free.
  if (items.size() >= kMaxFrameItems - 1) return frame_failure(kFramePresentationBudget);
  TextRun run;
  run.text = line.text;
  run.size = line.size;
  run.x = line.x + 2;
  run.y = line.y + 2;
  run.color = {0.0f, 0.0f, 0.0f, 0.9f};
  run.order = kOverlayShadowOrder;
  // Copied, because the same run is then changed into the bright line itself.
  items.emplace_back(run);
  run.x = line.x;
  run.y = line.y;
  run.color = {0.95f, 0.95f, 0.95f, 1.0f};
  run.order = kOverlayLineOrder;
  items.emplace_back(std::move(run));
  return {};
}

}  // namespace

bool is_frame_budget_text(std::string_view text) {
  // Errors are plain strings, so budget refusals are recognised by exact text. A message with
  // added detail would no longer match, and the invalid-image error is not one of them.
  return text == kFramePresentationBudget || text == kFrameTextRasterBudget || text == kFrameTextSpanBudget ||
         text == kFrameRubyTextBudget;
}

std::expected<void, std::string> check_frame_budget(std::uint64_t items, std::uint64_t image_bytes,
                                                    std::uint64_t text_bytes) {
  // The limits are inclusive: a frame exactly at all three passes.
  if (items <= kMaxFrameItems && image_bytes <= kMaxFrameImageBytes && text_bytes <= kMaxFrameTextBytes) return {};
  return frame_failure(kFramePresentationBudget);
}

std::expected<void, std::string> check_text_raster_budget(float size, std::uint64_t text_bytes) {
  // Written so that not-a-number fails: every comparison with it is false.
  const bool size_fits = std::isfinite(size) && size >= 0.0f && size <= kMaxRunFontSize;
  if (size_fits && text_bytes <= kMaxRunTextBytes) return {};
  return frame_failure(kFrameTextRasterBudget);
}

// Draws the dialog as text lines at fixed positions. Values 0 to 4 are the sliders and 5 to 8 the
// options, so `values` needs at least nine entries.
std::vector<OverlayLine> modeless_panel_lines(std::int32_t handle, const ModelessDialog& dialog) {
  std::vector<OverlayLine> lines;
  lines.push_back({fmt::format("MVK modeless control #{}", handle), 48, 44, 24});
  lines.push_back({"Five native 0..128 controls", 48, 71, 16});
  for (std::int32_t i = 0; i < 5; ++i) {
    // The clamp keeps the bar between 0 and 24 characters; without it a negative value would
    // become an enormous string length. A value of 64 gives 64 * 24 / 128 = 12 marks.
    const std::int32_t v = std::clamp(dialog.values[static_cast<std::size_t>(i)], 0, kPanelSliderMax);
    const std::int32_t n = v * kPanelBarWidth / kPanelSliderMax;
    const std::string bar = std::string(static_cast<std::size_t>(n), '=') +
                            std::string(static_cast<std::size_t>(kPanelBarWidth - n), '-');
    lines.push_back({fmt::format("Value {}: [{}] {:>3}", i, bar, v), 48, static_cast<float>(98 + 34 * i), 20});
  }
  for (std::int32_t k = 5; k <= 8; ++k)
    lines.push_back({option_line(k, dialog.values[static_cast<std::size_t>(k)]), 48,
                     static_cast<float>(282 + 30 * (k - 5)), 20});
  lines.push_back({"[ Close ]", 48, 414, 22});
  return lines;
}

std::expected<std::vector<FrameItem>, std::string> build_frame_items(RuntimeState& runtime, FrameTextLayout& text,
                                                                     std::span<const DrawItem> draw_list,
                                                                     const UploadedTextures& uploaded,
                                                                     platform::text::Charset game_charset) {
  std::vector<FrameItem> items;
  items.reserve(draw_list.size() + 1);
  items.emplace_back(render::ClearColor{{0.0f, 0.0f, 0.0f, 1.0f}});

  // A lifted sprite can have a smaller depth than the background before it, so orders follow the
  // highest depth so far. A background at depth 100 followed by a sprite at depth 20 gives both
  // order 102, which keeps the list sequence.
  std::int32_t running_depth = std::numeric_limits<std::int32_t>::min();
  for (const DrawItem& item : draw_list) {
    const auto texture = uploaded.find(item.source_name);
    // Skipped before the depth is taken up, so a picture that is not shown cannot raise the ones
    // after it.
    if (texture == uploaded.end()) continue;
    running_depth = std::max(running_depth, item.depth);
    render::Quad quad;
    quad.texture_id = texture->second.id;
    if (item.corners) {
      render::Corners corners;
      for (std::size_t i = 0; i < 4; ++i) corners[i] = {(*item.corners)[i].x, (*item.corners)[i].y};
      quad.corners = corners;
    }
    if ((item.clip_flags & kClipValid) != 0) quad.clip = frame_rect(item.clip_rect);
    quad.dest = frame_rect(item.dest_rect);
    const auto w = static_cast<float>(texture->second.width);
    const auto h = static_cast<float>(texture->second.height);
    // Source rectangles are in pixels and the quad wants fractions of the texture: x 64 in a
    // texture 256 wide becomes 0.25.
    quad.source = {item.source_rect.x / w, item.source_rect.y / h, item.source_rect.width / w,
                   item.source_rect.height / h};
    quad.opacity = item.opacity;
    quad.rotation = item.rotation;
    quad.ignore_source_alpha = item.ignore_source_alpha;
    quad.blend = static_cast<std::int32_t>(item.blend_mode);
    quad.filter = item.linear_filter;
    quad.order = order_above(running_depth);
    items.emplace_back(std::move(quad));
  }

  // Text takes its order from the record's own depth and does not use the running depth of the
  // pictures.
  for (const auto& [key, record] : runtime.messages.text_records) {
    if (!text.record_visible(runtime, record)) continue;
    if (auto appended = append_text_record(runtime, text, record, items); !appended)
      return std::unexpected(std::move(appended).error());
  }

  std::vector<OverlayLine> overlay;
  for (const auto& [handle, dialog] : runtime.user_dialogs.modeless_dialogs)
    if (dialog.visible != 0) {
      overlay = modeless_panel_lines(handle, dialog);
      // Only the first visible dialog in the map's order gets a panel.
      break;
    }
  // Comes after the panel lines and is drawn whether or not a panel is shown.
  if (auto edit = edit_control_line(runtime.user_dialogs.edit_control, game_charset)) overlay.push_back(std::move(*edit));
  for (const OverlayLine& line : overlay)
    if (auto appended = append_overlay_line(line, items); !appended) return std::unexpected(std::move(appended).error());

  std::uint64_t text_bytes = 0;
  for (const FrameItem& item : items)
    if (const auto* run = std::get_if<TextRun>(&item)) {
      // Checks the runs as built, since sizes may have been raised and overlay lines added since
      // the earlier checks.
      if (auto fits = check_text_raster_budget(run->size, run->text.size()); !fits)
        return std::unexpected(std::move(fits).error());
      text_bytes += run->text.size();  // each at most 2^18 bytes: a u64 cannot overflow here
    }
  // Image bytes are passed as 0 because this step has only texture ids; `build_render_frame`
  // counts them before it uploads.
  if (auto fits = check_frame_budget(items.size(), 0, text_bytes); !fits) return std::unexpected(std::move(fits).error());
  return items;
}

}  // namespace quillmere::app
