/*
 * Draws text requested by a script call straight into bitmaps on the CPU. The native call checks
 * its arguments and packs them into a draw request, the next step swaps in a translation or queues
 * one, and the renderer parses the markup, lays out the characters, draws them and publishes the
 * changed picture. All steps work on the shared RuntimeState, which holds the bitmaps, link
 * anchors and translation state. The order matters: a picture kept for a later redraw must be
 * taken before drawing, and revisions are bumped or read only after it.
 */
#include "quillmere-app/text/src/text_draw_calls.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/caption_label.hpp"
#include "quillmere-app/graph/src/calls/debug_ring.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/font_slots.hpp"
#include "quillmere-app/text/src/text_markup.hpp"

namespace quillmere::app {

std::optional<float> SessionTextDrawer::glyph_advance(char32_t c, float size) { return cpu_glyph_advance(c, size); }

render::ShapedLine SessionTextDrawer::shape_line(std::u32string_view line, bool rtl) {
  return render::shape_text_clusters(line, 0, rtl);
}

void SessionTextDrawer::draw_glyphs(image::RgbaImage& picture, BitmapFormat format,
                                    std::span<const GlyphPlacement> placements, const TextColor& colour,
                                    CellColorLookup lookup, float size, const std::optional<TextShadow>& shadow) {
  draw_text_run_cpu(picture, format, placements, colour, lookup, size, shadow);
}

void SessionTextDrawer::draw_text_block(image::RgbaImage& canvas, const BitmapText& record,
                                        const TextBoxMetrics& metrics, const BlockShadow& shadow) {
  // Only this method needs the raster service. Without it the canvas stays as it was and the log
  // line is the only sign, since the method returns nothing.
  if (!raster_) {
    QM_WARN("quillmere_app", "draw_text_block drew no window text: the text drawer has no raster service attached");
    return;
  }
  raster_->draw_text_block_cpu(canvas, kFormatRgba, record, metrics, shadow, ClipRect{});
}

namespace {

// The colour of a character: the first style run over it decides; a run without a colour, or no run,
// gives the default.
struct TextRunColours {
  // Borrowed, not owned: the style runs must outlive each lookup made through this object.
  const std::vector<StyleRun>* runs = nullptr;

  // Static with an untyped context so that it can be passed as a plain function pointer beside its
  // data. The cast holds only if the context really is a TextRunColours, which render_text_cpu
  // pairs with it.
  static std::optional<TextColor> answer(const void* context, std::uint64_t index) {
    const std::optional<std::array<float, 4>> colour =
        styled_run_colour(*static_cast<const TextRunColours*>(context)->runs, index);
    if (!colour) return std::nullopt;
    return TextColor{(*colour)[0], (*colour)[1], (*colour)[2], (*colour)[3]};
  }
};

// The anchor of each link: the first placement at or after the link's start.
std::vector<LinkAnchor> text_draw_link_anchors(const StyledText& styled, std::span<const GlyphPlacement> placements) {
  // A link with no placement at or after its start gets no anchor, so there may be fewer anchors
  // than links. Placements are tried in their given order: with keys 3, 4 and 7, a link starting
  // at 5 is anchored at key 7.
  std::vector<LinkAnchor> anchors;
  for (const LinkSpan& link : styled.links) {
    const auto it = std::ranges::find_if(placements, [&](const GlyphPlacement& p) { return p.key >= link.start; });
    if (it == placements.end()) continue;
    anchors.push_back({link.text, static_cast<float>(round_to_i32(it->x)), static_cast<float>(round_to_i32(it->y))});
  }
  return anchors;
}

// What one character costs: a fixed part and the square its glyph fills at `size` pixels.
std::uint64_t glyph_work_bytes(float size) {
  // The finite test comes first because a NaN would pass through the clamp, and converting it to
  // an integer is undefined. A size of 24 counts 576 pixels; anything above 1024 counts as 1024
  // squared.
  const double side = std::isfinite(size) ? std::clamp<double>(size, 0, 1024) : 0;
  return kGlyphWorkBytes + static_cast<std::uint64_t>(side * side) * kGlyphPixelWorkBytes;
}

}  // namespace

// Returns nothing in two cases: the bitmap yields no picture, or the finished copy cannot be
// stored back. The caller's text is drawn as given, so any translation must already be in place.
std::optional<CpuTextResult> render_text_cpu(CpuTextContext& context, const CpuTextDraw& draw) {
  RuntimeState& runtime = context.runtime;
  MessageState& messages = runtime.messages;
  // The "no link colour" value is tested before masking, because the mask keeps only the low 24
  // bits and would turn it into an ordinary colour.
  const bool link_colour = messages.link_colour != kNoLinkColour;
  const StyledText styled = parse_text_markup(draw.text, messages.ruby_registry, link_colour,
                                              static_cast<std::uint32_t>(messages.link_colour) & 0xFFFFFF);
  // Decoded to one element per code point, so layout and the work count below go by characters: a
  // kana of three UTF-8 bytes counts once.
  const std::u32string chars = platform::text::decode_utf8(styled.text);

  // A picture kept in the image store is drawn into where it lies (a number without a slot draws into
  // the slot its alias names); any other is drawn as a copy.
  GraphState& graph = runtime.graph;
  std::optional<std::string> stored_key;
  std::optional<image::RgbaImage> copy;
  // Points either into the image store or at `copy`, and past the lookup exactly one of
  // `stored_key` and `copy` is set. The stored image must not be erased, nor the copy moved away,
  // until the glyphs are drawn.
  image::RgbaImage* picture = nullptr;
  if (std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, bitmap_slot_number(graph, draw.bitmap))) {
    if (const auto it = graph.images.images.find(entry->key); it != graph.images.images.end()) {
      stored_key = std::move(entry->key);
      picture = &it->second;
    }
  }
  if (picture == nullptr) {
    copy = context.graph.bitmap_image(runtime, draw.bitmap);
    // Leaves before anything is changed, so the link anchors of the previous text draw remain.
    if (!copy) return std::nullopt;
    picture = &*copy;
  }

  const TextLayoutGlobals& globals = messages.layout_globals;
  const CpuTextLayoutRequest request{.chars = chars,
                                     .size = draw.size,
                                     .width_percent = draw.width_percent,
                                     .x = draw.x,
                                     .y = draw.y,
                                     .pitch_percent = draw.pitch_percent,
                                     .kinsoku = draw.kinsoku,
                                     .spacing = globals.character_spacing,
                                     .margin = draw.use_margin ? globals.boundary_offset : 0,
                                     .hanging_indent = globals.hanging_indent != 0,
                                     .image_width = picture->width,
                                     .image_height = picture->height};
  const CpuTextLayout layout = layout_cpu_text(request, context.drawer);
  // The work is counted from the characters handed to layout, not from the placements, so a text
  // that ends up with no glyphs placed still counts.
  note_native_work(runtime, chars.size(), glyph_work_bytes(draw.size));

  // With nothing placed only the drawing is skipped. The steps below still run, so anchors left by
  // an earlier text are replaced by an empty list.
  if (!layout.placements.empty()) {
    // The lookup passed to the drawer points at this object, which in turn points at `styled`;
    // both stay on the stack until draw_glyphs returns.
    const TextRunColours colours{&styled.styles};
    const TextColor colour{draw.colour[0], draw.colour[1], draw.colour[2], draw.colour[3]};
    const auto format = static_cast<BitmapFormat>(bitmap_format_code(graph, draw.bitmap));
    context.drawer.draw_glyphs(*picture, format, layout.placements, colour, {&TextRunColours::answer, &colours},
                               draw.size, draw.shadow);
  }
  messages.link_anchors = text_draw_link_anchors(styled, layout.placements);

  // Drawing in place replaces no entry in the store, so the change is announced by hand: first the
  // revision of the key, then the node that shows the bitmap. A copy has to be stored back
  // instead, and if that fails the draw reports nothing even though the anchors have already been
  // replaced.
  if (stored_key) {
    bump_name_revision(graph.images, *stored_key);
    context.graph.refresh_bitmap_node(runtime, draw.bitmap);
  } else if (!store_bitmap_image(graph, draw.bitmap, std::move(*copy))) {
    return std::nullopt;
  }
  // Reached only once the picture is in place; both early returns leave the bitmap's text record
  // alone.
  drop_bitmap_text(runtime, context.graph, draw.bitmap);
  return CpuTextResult{layout.lines, round_to_i32(layout.pen_x), round_to_i32(layout.pen_y)};
}

namespace {

inline constexpr std::size_t kMaxRedrawnTextChars = 32;

// A text short enough to be a label (at most 32 characters on one line) is kept for its redraw.
bool text_draw_redraw_candidate(std::string_view plain) {
  // Expects text already stripped of markup and trimmed, so that neither counts towards the limit.
  if (plain.empty() || plain.find('\n') != std::string_view::npos) return false;
  std::size_t count = 0;
  // Steps by whole UTF-8 characters, not bytes: 32 kana take 96 bytes and still pass, while the
  // 33rd character ends the loop with false.
  for (std::size_t at = 0; at < plain.size(); at += platform::text::next_utf8(plain, at).length)
    if (++count > kMaxRedrawnTextChars) return false;
  return true;
}

}  // namespace

// With a translation at hand, that text is drawn with the same position, size and colour.
// Otherwise the original is drawn at once, and with dynamic translation on, its text is queued and
// a short label also keeps what a later redraw needs.
std::optional<CpuTextResult> draw_text_into_bitmap(CpuTextContext& context, const CpuTextDraw& draw) {
  RuntimeState& runtime = context.runtime;
  TranslationState& translation = runtime.translation;
  std::optional<std::string> translated = translate_message_text(translation, draw.text);
  bool kept_for_redraw = false;
  if (!translated && translation.enabled && translation.dynamic) {
    const std::string plain = markup_plain_text(draw.text);
    // Trimming serves this test only; the kept request holds the text as the script gave it,
    // markup included.
    if (text_draw_redraw_candidate(trim_white_space(plain))) {
      // The picture must be taken before render_text_cpu runs, which may draw into the stored
      // image itself. Taken later, it would already contain the original glyphs and a translation
      // would land on top of them. If no picture can be had, only the redraw is given up; the text
      // is still queued.
      if (std::optional<image::RgbaImage> before = context.graph.bitmap_image(runtime, draw.bitmap)) {
        translation.pending_text_redraw = PendingTextRedraw{draw, std::move(*before), runtime.frame.engine_clock};
        kept_for_redraw = true;
      }
    }
    queue_translation_prefetch(translation, draw.text, kEntryKindDisplayed);
  }
  if (!translated) {
    std::optional<CpuTextResult> drawn = render_text_cpu(context, draw);
    if (kept_for_redraw) {
      // The redisplay redraws the text only while nothing else has been drawn into the bitmap since.
      const auto slot = runtime.graph.bitmap_slots.find(draw.bitmap);
      // The revision is read after the draw so that it includes any change this draw made to the
      // slot; an earlier reading could make our own draw look like a foreign one. A bitmap without
      // a slot records 0.
      translation.last_bitmap_text = LastBitmapText{draw.text, draw.bitmap, runtime.frame.engine_clock,
                                                    slot != runtime.graph.bitmap_slots.end() ? slot->second.revision : 0};
    }
    return drawn;
  }
  // The request is const and belongs to the caller, so the translated text goes into a copy.
  CpuTextDraw shown = draw;
  shown.text = std::move(*translated);
  return render_text_cpu(context, shown);
}

namespace {

// Argument positions of the text-drawing calls, in call order.
enum TextCallArgument : std::size_t {
  // Positions left out of this list, such as 5, 9 and 10, are not read by the code below.
  kTextBitmap = 0,
  kTextX = 1,
  kTextY = 2,
  kTextString = 3,
  kTextUseMargin = 4,
  kTextFontSlot = 6,
  kTextFontSize = 7,
  kTextWidthPercent = 8,
  kTextKinsoku = 11,
  kTextPitchPercent = 12,
  kTextColour = 13,
};

// A bounds-checked view of the call's arguments, so a script may pass fewer than the list above
// names. It does not own the values, which must outlive it.
class TextCallArguments {
public:
  explicit TextCallArguments(std::span<const vm::VmValue> values) : values_(values) {}
  // The integer view; a missing argument reads as 0.
  [[nodiscard]] std::int32_t integer(std::size_t index) const {
    return index < values_.size() ? call_arg_as_int(values_[index]) : 0;
  }
  // A value that has an integer view of its own: Int, Ptr or Func.
  [[nodiscard]] bool has_integer(std::size_t index) const {
    if (index >= values_.size()) return false;
    const vm::VmValue& v = values_[index];
    return v.is_int() || v.is_ptr() || v.is_func();
  }
  // The view points into the argument's own string, so text to be kept must be copied, as
  // draw_text_native does when it fills the draw request. Any value that is not a string gives
  // none.
  [[nodiscard]] std::optional<std::string_view> text(std::size_t index) const {
    if (index >= values_.size() || !values_[index].is_str()) return std::nullopt;
    return values_[index].as_str().view();
  }

private:
  std::span<const vm::VmValue> values_;
};

}  // namespace

// The checks run in a fixed order (bitmap number, font slot, bitmap existence, size, width) and
// the first to fail decides the message. Nothing is drawn and the caption label is not touched
// until all have passed. The result is the number of lines, at least 1.
std::expected<std::int32_t, std::string> draw_text_native(CpuTextContext& context,
                                                          std::span<const vm::VmValue> arguments) {
  RuntimeState& runtime = context.runtime;
  const TextCallArguments args(arguments);
  const std::int32_t bitmap = args.integer(kTextBitmap);
  // Tests the upper bound only: 16383 passes and 16384 is refused. A negative number goes on to
  // the bitmap query below.
  if (bitmap > 0x3FFF) return std::unexpected(fmt::format("無効なビットマップ番号 [ {} ] が指定されました", bitmap));
  const std::int32_t slot = args.integer(kTextFontSlot);
  if (!font_slot_face(runtime, slot)) return std::unexpected(fmt::format("無効なフォント番号 [ {} ] が指定されました", slot));
  if (!query_bitmap_info(runtime, bitmap).valid)
    return std::unexpected(fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap));
  // A size without an integer view of its own becomes 0 and is then refused by the range check,
  // instead of being drawn at whatever the conversion would give.
  const std::int32_t size = args.has_integer(kTextFontSize) ? args.integer(kTextFontSize) : 0;
  if (size < 4 || size > 200) return std::unexpected(fmt::format("指定されたフォントサイズ [ {} ] は無効です", size));
  // A missing width reads as 0 and so fails the check; unlike the size, other kinds of value go
  // through the usual integer conversion.
  const std::int32_t width_percent = args.integer(kTextWidthPercent);
  if (width_percent < 25 || width_percent > 200)
    return std::unexpected(fmt::format("指定されたフォント幅 [ {} ] は無効です", width_percent));

  // Unsigned, so that the shifts below work on plain bits. 0xFF8000 gives red 1.0, green about
  // 0.502 and blue 0; the top byte is ignored and alpha is fixed at 1.
  const auto rgb = static_cast<std::uint32_t>(args.integer(kTextColour));
  const std::optional<std::string_view> text = args.text(kTextString);
  const std::int32_t x = args.integer(kTextX);
  const std::int32_t pitch_percent = args.integer(kTextPitchPercent);
  const bool kinsoku = args.integer(kTextKinsoku) != 0;
  // These values stand when the text is missing or empty, or when the draw yields nothing: one
  // line, with the pen still at the starting x.
  std::int32_t lines = 1;
  std::int32_t end_x = x;
  if (text && !text->empty()) {
    const CpuTextDraw draw{.bitmap = bitmap,
                           .text = std::string(*text),
                           .x = x,
                           .size = static_cast<float>(size),
                           .width_percent = static_cast<float>(width_percent),
                           .y = args.integer(kTextY),
                           .pitch_percent = pitch_percent,
                           .kinsoku = kinsoku,
                           .use_margin = args.integer(kTextUseMargin) != 0,
                           .colour = {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                                      static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                                      static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f},
                           .shadow = std::nullopt};
    // A draw that yields nothing is not an error for the script; the call still returns 1.
    if (const std::optional<CpuTextResult> drawn = draw_text_into_bitmap(context, draw)) {
      lines = std::max(1, drawn->lines);
      end_x = drawn->end_x;
    }
  }
  // Every text the call was given (or none) feeds the caption label a later message takes its speaker from.
  if (context.fonts != nullptr) update_caption_label(runtime, *context.fonts, text);
  // The end position goes only to the log; the script gets just the line count.
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app::text",
                ({"target", std::to_string(bitmap)}, {"text", std::string(text.value_or(std::string_view()))},
                 {"size", std::to_string(size)}, {"kinsoku", kinsoku ? "true" : "false"},
                 {"pitch_percent", std::to_string(pitch_percent)}, {"end_x", std::to_string(end_x)},
                 {"lines", std::to_string(lines)}),
                "GraphDrawTextEx");
  return lines;
}

}  // namespace quillmere::app
