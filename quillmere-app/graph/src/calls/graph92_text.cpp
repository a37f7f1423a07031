/*
 * Draws script text straight into a bitmap's picture and takes over the text settings a script
 * hands in. The three draws share one path: pop the arguments, check them, get the picture by
 * value, pick the host's translation or the text itself, render a glyph run, then let
 * composite_text_glyphs copy the glyphs and store the picture back. Nothing here writes to the
 * bitmap before that store, so a refused draw leaves its pixels alone. The settings calls write
 * into runtime.messages or pass a style to the message service, and the handlers keep no state of
 * their own between calls.
 */
#include "quillmere-app/graph/src/calls/graph92_text.hpp"

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-vm/src/native/named_args.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::fail;

constexpr std::uint8_t kBitmapTextPrefetchKind = 3;
// 1C, 1D and 1E all carry the text at index 3, after the bitmap, x and y, which lets one text()
// serve the three layouts.
constexpr std::size_t kTextArgument = 3;

// The call's arguments in call order; one it does not carry reads as 0 or the empty text.
class TextCallArgs {
public:
  // The count must be the full argument count of the call (9, 10 or 11 here), as at() and text()
  // index from the first argument.
  TextCallArgs(vm::NativeCall& call, std::size_t count) : values_(pop_graph92_values(call, count)) {}
  [[nodiscard]] std::int32_t at(std::size_t index) const {
    return index < values_.size() ? call_arg_as_int(values_[index]) : 0;
  }
  [[nodiscard]] bool flag(std::size_t index) const { return at(index) != 0; }
  [[nodiscard]] std::string text() const {
    if (kTextArgument >= values_.size()) return {};
    // A value that cannot be turned into a text gives the empty text, not a failure.
    return call_arg_to_string(values_[kTextArgument]).value_or(std::string());
  }

private:
  std::vector<vm::VmValue> values_;
};

// The host's translation when it has one; otherwise the text, queued for the host.
std::string text_to_draw(RuntimeState& runtime, std::string text) {
  // A translated text leaves here and queues nothing; an untranslated one is queued below and this
  // draw uses the original.
  if (std::optional<std::string> translated = translate_message_text(runtime.translation, text))
    return std::move(*translated);
  queue_translation_prefetch(runtime.translation, text, kBitmapTextPrefetchKind);
  return text;
}

// These four refusal texts are shared by 1C, 1D and 1E, so a change to one shows in all three
// calls. The width refusal is built where it is raised, as 1E has no width argument.
std::string invalid_text_bitmap(std::int32_t bitmap) {
  return fmt::format("無効なビットマップ番号 [ {} ] が指定されました", bitmap);
}
std::string invalid_text_font(std::int32_t font) { return fmt::format("無効なフォント番号 [ {} ] が指定されました", font); }
std::string missing_text_bitmap(std::int32_t bitmap) {
  return fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap);
}
std::string invalid_text_font_size(std::int32_t size) { return fmt::format("指定されたフォントサイズ [ {} ] は無効です", size); }

// Both bounds are accepted. A negative value turns into a huge unsigned one and fails the upper
// bound: -1 becomes 4294967295, so with bounds 4 and 200 it is refused just as 3 and 201 are.
bool text_size_within(std::int32_t value, std::uint32_t low, std::uint32_t high) {
  const auto v = static_cast<std::uint32_t>(value);
  return v >= low && v <= high;
}

BitmapSize text_picture_size(const image::RgbaImage& picture) { return {picture.width, picture.height}; }

// Copies the run's glyphs into the picture and stores it back; nothing for a run without glyphs.
void composite_text_glyphs(GraphCallContext& context, std::int32_t bitmap, image::RgbaImage& picture,
                           const GlyphRun& run) {
  if (run.glyphs.empty()) return;
  GraphState& graph = context.runtime.graph;
  // The picture is passed without its format, so the format is looked up by bitmap number; the
  // copy needs it to write the RGBA glyphs.
  const auto format = static_cast<BitmapFormat>(bitmap_format_code(graph, bitmap));
  // Glyphs are copied in run order, so where two overlap the later one is written last. The result
  // of each copy is dropped: one that fails does not stop the rest.
  for (const PlacedGlyph& glyph : run.glyphs)
    (void)copy_bitmap_region(picture, format, glyph.image, kFormatRgba, glyph.x, glyph.y);
  // The picture is moved from here, so a caller must take what it needs from it, such as its size,
  // before calling. The caches are cleared only when the store reports success.
  if (store_bitmap_image(graph, bitmap, std::move(picture)))
    context.neighbours.messages->clear_bitmap_text_caches(context.runtime, bitmap);
}

// 1C and 1D: the checks, the text, the renderer, the composite.
vm::NativeCallResult draw_measured_text(GraphCallContext& context, vm::NativeCall& call, bool wrapped) {
  const TextCallArgs args(call, wrapped ? 11 : 10);
  const std::int32_t bitmap = args.at(0);
  const std::int32_t font = args.at(4);
  const std::int32_t height = args.at(5);
  const std::int32_t width_percent = args.at(6);
  RuntimeState& runtime = context.runtime;
  // The cast lets one comparison refuse negative numbers too: -1 becomes 0xFFFFFFFF. The order of
  // the checks decides which refusal is given when several arguments are wrong: bitmap number,
  // font slot, missing bitmap, height, then width.
  if (static_cast<std::uint32_t>(bitmap) > 0x3FFF) return fail(invalid_text_bitmap(bitmap));
  if (!context.neighbours.messages->font_slot_face(runtime, font)) return fail(invalid_text_font(font));
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, context.neighbours, bitmap);
  if (!picture) return fail(missing_text_bitmap(bitmap));
  if (!text_size_within(height, 4, 200)) return fail(invalid_text_font_size(height));
  if (!text_size_within(width_percent, 25, 200))
    return fail(fmt::format("指定されたフォント幅 [ {} ] は無効です", width_percent));

  // Asked for after the last check, so a refused call queues no translation.
  const std::string text = text_to_draw(runtime, args.text());
  RasterService& raster = *context.neighbours.raster;
  const script::TextEncoding encoding = runtime.game.text_encoding;
  // Index 10 exists only in the wrapped layout; the unwrapped draw passes 0.
  const std::int32_t pitch = wrapped ? args.at(10) : 0;
  const auto colour = static_cast<std::uint32_t>(args.at(9));
  GlyphRun run;
  // The renderer is chosen on the text that will be drawn, so a translation may take a different
  // path from its original.
  if (raster.cpu_text_renderable(text, encoding)) {
    // The proportional argument is the glyph-run renderer's bold flag.
    run = raster.draw_glyph_run_cpu({text, args.at(1), args.at(2), height, width_percent, args.flag(8), 0, colour,
                                     wrapped, pitch, text_picture_size(*picture)});
  } else {
    // Only the cell renderer needs the decoded text. Its request is filled by position, with index
    // 7 as bold and index 8 as proportional, so the order must follow that type's fields.
    const std::string decoded = raster.decode_game_text(text, encoding);
    run = raster.draw_styled_text_cells({decoded, encoding, args.at(1), args.at(2), height, width_percent,
                                         args.flag(7), args.flag(8), colour, wrapped, pitch,
                                         text_picture_size(*picture)});
  }
  composite_text_glyphs(context, bitmap, *picture, run);
  return answer(run.measure);
}

}  // namespace

vm::NativeCallResult graph92_draw_bitmap_text_and_measure(GraphCallContext& context, vm::NativeCall& call) {
  return draw_measured_text(context, call, false);
}

vm::NativeCallResult graph92_draw_wrapped_bitmap_text(GraphCallContext& context, vm::NativeCall& call) {
  return draw_measured_text(context, call, true);
}

vm::NativeCallResult graph92_draw_bitmap_text(GraphCallContext& context, vm::NativeCall& call) {
  const TextCallArgs args(call, 9);
  RuntimeState& runtime = context.runtime;
  // The text is asked for (and queued) before any check.
  const std::string text = text_to_draw(runtime, args.text());
  const std::int32_t bitmap = args.at(0);
  const std::int32_t font = args.at(4);
  const std::int32_t size = args.at(5);
  // The same range as in the measured draws: 0 to 0x3FFF passes, 0x4000 and negative numbers do
  // not.
  if (static_cast<std::uint32_t>(bitmap) >= 0x4000) return fail(invalid_text_bitmap(bitmap));
  if (!context.neighbours.messages->font_slot_face(runtime, font)) return fail(invalid_text_font(font));
  std::optional<image::RgbaImage> picture;
  // The picture is asked for only when the bitmap's info is valid; an invalid bitmap and a picture
  // that cannot be had end in the same refusal.
  if (query_bitmap_info(runtime, bitmap).valid) picture = bitmap_image(runtime, context.neighbours, bitmap);
  if (!picture) return fail(missing_text_bitmap(bitmap));
  // The lower bound is 8 here and 4 in the measured draws: a size of 6 is refused by this call but
  // passes there.
  if (!text_size_within(size, 8, 200)) return fail(invalid_text_font_size(size));

  RasterService& raster = *context.neighbours.raster;
  const script::TextEncoding encoding = runtime.game.text_encoding;
  // With no width percent in this layout, the indexes from 6 on differ from those of 1C: style,
  // spacing, colour.
  const bool style = args.flag(6);
  const std::int32_t spacing = args.at(7);
  const auto colour = static_cast<std::uint32_t>(args.at(8));
  GlyphRun run;
  if (raster.cpu_text_renderable(text, encoding)) {
    // The 100 is the fixed width percent, and the false and 0 near the end stand for no wrapping
    // and no line pitch. This draw passes its own character spacing where the measured ones pass
    // 0.
    run = raster.draw_glyph_run_cpu({text, args.at(1), args.at(2), size, 100, style, spacing, colour, false, 0,
                                     text_picture_size(*picture)});
  } else {
    const std::string decoded = raster.decode_game_text(text, encoding);
    run = raster.draw_direct_text_cells(
        {decoded, encoding, args.at(1), args.at(2), size, style, spacing, colour, text_picture_size(*picture)});
  }
  composite_text_glyphs(context, bitmap, *picture, run);
  return answer(run.measure);
}

vm::NativeCallResult graph92_set_persistent_text_style_fields(GraphCallContext& context, vm::NativeCall& call) {
  // Taken by name, the last first; the style keeps the call order.
  static constexpr std::string_view kStyleFieldNames[] = {"ruby_height",     "ruby_font_field", "ruby_x_offset",
                                                          "ruby_y_offset",   "text_override_0", "text_override_1"};
  std::array<std::int32_t, 6> style{};
  // The decrement sits in the test, so i runs from 5 down to 0 and the unsigned counter never
  // indexes past the array. Until all arguments are taken the values live only in the local array,
  // so a failure half way stores nothing.
  for (std::size_t i = style.size(); i-- > 0;) {
    const std::expected<std::int32_t, std::string> value = vm::take_native_int(call, kStyleFieldNames[i]);
    if (!value) return fail(value.error());
    style[i] = *value;
  }
  // The first parameter is taken last, after which finish_native_args can tell whether anything is
  // left over.
  const std::expected<vm::VmValue, std::string> font_name = vm::take_native_arg(call, "font_name");
  if (!font_name) return fail(font_name.error());
  if (auto finished = vm::finish_native_args(call); !finished) return fail(finished.error());
  // A text or none names font slot 0.
  const std::int32_t font = call_arg_as_int(*font_name);
  // A slot without a face does not refuse the call: the empty optional goes on with the six
  // numbers.
  const std::optional<std::string> face = context.neighbours.fonts->find_font_slot(context.runtime, font);
  context.neighbours.messages->set_ruby_options(context.runtime, face, style);
  QM_INFO("quillmere_app::graph::graph92_text",
          "GraphSetPersistentTextStyleFields ruby_height={} ruby_font_field={} ruby_x_offset={} ruby_y_offset={} "
          "text_override_0={} text_override_1={} font={}",
          style[0], style[1], style[2], style[3], style[4], style[5], font);
  return graph_call_results::none();
}

vm::NativeCallResult graph92_configure_glyph_image(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, 6);  // the last argument first
  if (popped.size() != 6) return graph_call_results::none();
  // The index must be 0 to 5, which the size check above makes present: value(0) reads popped[5],
  // the code, and value(5) reads popped[0], the height.
  const auto value = [&popped](std::size_t index) { return call_arg_as_int(popped[5 - index]); };  // call order
  const std::int32_t code = value(0);
  const std::int32_t source = value(1);
  const std::int32_t width = value(4);
  const std::int32_t height = value(5);
  if (static_cast<std::uint32_t>(code) < kFirstGlyphImageCode || static_cast<std::uint32_t>(code) > kLastGlyphImageCode)
    return fail(fmt::format("無効な文字コード [ {} ] が指定されました", code));
  std::map<std::uint32_t, std::string>& images = context.runtime.messages.glyph_images;
  // Removal skips the source and size checks, and erasing a code that has no picture changes
  // nothing.
  if (source == -1) {
    images.erase(static_cast<std::uint32_t>(code));
  } else {
    // What is kept is the source's resource key, not its pixels. Both refusals below come before
    // the map is written, so an earlier picture of the code survives them.
    std::optional<std::string> key = bitmap_resource_key(context.runtime.graph, source);
    if (!key) return fail(fmt::format("無効なビットマップ [ {} ] が指定されました", source));
    if (width == 0 || height == 0)
      return fail(fmt::format("無効なイメージサイズ [ {} , {} ] が指定されました", width, height));
    images.insert_or_assign(static_cast<std::uint32_t>(code), std::move(*key));
  }
  QM_DEBUG("quillmere_app::graph::graph92_text", "GraphConfigureGlyphImage slot={} source={} x={} y={} width={} height={}",
           code, source, value(2), value(3), width, height);
  return graph_call_results::none();
}

vm::NativeCallResult graph92_configure_font_override(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, 5);  // the last argument first
  // Counted from the last argument: a short list misses the first arguments, which read 0.
  const auto from_last = [&popped](std::size_t position) {
    return position < popped.size() ? call_arg_as_int(popped[position]) : 0;
  };
  // A list of three values 50, 0, 1 reads as weight 50, quality 0 and italic, with font and height
  // 0.
  const std::int32_t font = from_last(4);
  const std::int32_t height = from_last(3);
  const std::int32_t weight = from_last(2);
  const std::int32_t quality = from_last(1);
  const bool italic = from_last(0) != 0;
  // Zero passes whatever the range; for a height, 3, 201 and -1 are refused while 4 and 200 pass.
  const auto refused = [](std::int32_t v, std::int32_t low, std::int32_t high) { return v != 0 && (v < low || v > high); };
  std::int32_t status = 0;
  // The height is tested first, so height 3 with weight 10 answers 2. A bad value is reported
  // through the answered status, not as a failed call.
  if (refused(height, 4, 200)) {
    status = 2;
  } else if (refused(weight, 25, 200)) {
    status = 3;
  } else {
    std::optional<std::string> face = context.neighbours.fonts->find_font_slot(context.runtime, font);
    // An empty face name is stored as no face, so the override holds either a non-empty name or
    // none.
    if (face && face->empty()) face.reset();
    context.runtime.messages.font_override = FontOverride{std::move(face), height, weight, quality, italic};
    // The height is 0 or 4..200 by now. A 0 goes into the override but leaves the default size as
    // it was, so it does not undo the size set by an earlier call.
    if (height >= 1) context.runtime.messages.default_style.font_size = static_cast<float>(height);
  }
  QM_DEBUG("quillmere_app::graph::graph92_text",
           "GraphConfigureFontOverride font={} height={} weight_or_style={} quality_or_charset={} italic={} "
           "status={}",
           font, height, weight, quality, italic, status);
  return answer(status);
}

vm::NativeCallResult graph92_set_text_render_override(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t value = graph_call_results::pop_int(call);
  // Stored without a range check, replacing the previous value.
  context.runtime.messages.text_render_override = value;
  QM_DEBUG("quillmere_app::graph::graph92_text", "GraphSetTextRenderOverride value={}", value);
  return graph_call_results::none();
}

}  // namespace quillmere::app
