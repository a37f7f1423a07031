/*
 * Runs three script calls that move pixels between numbered bitmaps: a blend of a whole bitmap, a
 * plain copy of a rectangle, and the making of a bitmap from part of another. Each pops its
 * integers first, checks them, and then leaves the pixel work to the model and raster helpers.
 * Problems with bitmaps or values come back as a failed call with a message for the script, while
 * too few arguments or a copy that would touch nothing mostly end as done. The blend also carries
 * over map data and text, and the rectangle copy must clear what was cached for the destination.
 */
#include "quillmere-app/graph/src/calls/bitmap_blits.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kBlitTarget = "quillmere_app::graph::bitmap_blits";
constexpr std::int32_t kDistanceMapCode = 4;
constexpr std::int32_t kVectorMapCode = 6;

vm::NativeCallResult blit_done() { return vm::NativeCallResult::done(vm::VmValue()); }
vm::NativeCallResult blit_fail(std::string text) { return vm::NativeCallResult::failed(std::move(text)); }

// Both codes count, so a blit between a 4 and a 6 carries the block across just as one between two
// equal codes does.
bool has_map_block(std::int32_t format) { return format == kDistanceMapCode || format == kVectorMapCode; }

// Whether the source of the size placed at (x, y) misses the destination entirely.
bool placed_off(const BitmapInfo& destination, const BitmapInfo& source, std::int32_t x, std::int32_t y) {
  // The sums are made in 64 bits because x comes from the script and adding a width could overflow
  // 32. A source 10 wide at x = -10 gives 0, below 1, and is off; at x = -9 it gives 1 and its
  // last column still shows. On the other side, x equal to the destination's width is already off.
  return std::int64_t{x} >= destination.width || std::int64_t{y} >= destination.height ||
         std::int64_t{x} + source.width < 1 || std::int64_t{y} + source.height < 1;
}

// Builds the pixel summary for the debug line; a bitmap without statistics reads as "none" and is
// not treated as an error.
std::string pixel_digest(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t bitmap) {
  const std::optional<BitmapPixelStats> stats = bitmap_pixel_stats(runtime, neighbours, bitmap);
  if (!stats) return "none";
  return fmt::format("count={} max_alpha={}", stats->count, stats->max_alpha);
}

// Copies `region` into `destination` at (x, y), converting between the two numbers' formats; format
// pairs the conversion does not know copy the bytes as they are.
void copy_region_converting(image::RgbaImage& destination, std::int32_t destination_format,
                            const image::RgbaImage& region, std::int32_t source_format, std::int32_t x,
                            std::int32_t y) {
  // A false result means the format pair is unknown to the conversion, and the plain copy then
  // takes over, so one of the two copies is attempted in either case.
  if (!copy_bitmap_converting(destination, static_cast<BitmapFormat>(destination_format), region,
                              static_cast<BitmapFormat>(source_format), x, y))
    copy_bitmap_pixels(destination, region, x, y);
}

}  // namespace

vm::NativeCallResult graph90_blit_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, 6);
  // A short call is logged and ends as done, so the script sees no error. The test also guards the
  // six indexes read below.
  if (args.size() < 6) {
    QM_DEBUG(kBlitTarget, "GraphObjectApply arguments={}", fmt::join(args, ","));
    return blit_done();
  }
  // The order is destination, position, source, mode, level. The checks below run in a fixed order
  // and the first failure supplies the message, before any bitmap is looked up.
  const auto [destination, x, y, source, mode, level] = std::array{args[0], args[1], args[2], args[3], args[4], args[5]};
  if (auto ok = validate_bitmap_number(destination); !ok) return blit_fail(std::move(ok.error()));
  if (auto ok = validate_bitmap_number(source); !ok) return blit_fail(std::move(ok.error()));
  if (auto ok = validate_effect_mode(mode); !ok) return blit_fail(std::move(ok.error()));
  if (auto ok = validate_effect_level(level); !ok) return blit_fail(std::move(ok.error()));

  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  // The result tells the cases apart: 0 lets the blit go on, 1 means the destination is missing, 2
  // the source, and any other value a pair whose formats don't go together.
  switch (bitmap_formats_compatible(graph, destination, source)) {
    case 1: return blit_fail(fmt::format("指定された出力先ビットマップ [ {} ] は存在しません", destination));
    case 2: return blit_fail(fmt::format("指定された出力元ビットマップ [ {} ] は存在しません", source));
    case 0: break;
    // Formats that don't match are an error only if the source would reach the destination. Placed
    // wholly outside, the call ends as done, since no pixel would have been combined.
    default: {
      // Both are known to the info query here, so both infos are found.
      if (placed_off(query_bitmap_info(runtime, destination), query_bitmap_info(runtime, source), x, y))
        return blit_done();
      return blit_fail(fmt::format("出力先ビットマップ [ {} ] と出力元ビットマップ [ {} ] のピクセルモードには互換性がありません",
                                   destination, source));
    }
  }

  const std::int32_t destination_format = bitmap_format_code(graph, destination);
  const std::int32_t source_format = bitmap_format_code(graph, source);
  // Both ends need a map block for it to be copied. The result is kept because the debug output
  // below uses it to report a call that moved a map but no pixels.
  const bool map_copied = has_map_block(destination_format) && has_map_block(source_format);
  if (map_copied) context.neighbours.effects->copy_vector_map_block(runtime, destination, source, x, y);
  // The text kept with the source follows it to the same position and takes the level along, but
  // not the blend mode.
  context.neighbours.messages->copy_bitmap_text(runtime, destination, source, x, y, level);
  // The result has two layers: an error means the blit was refused, while the bool inside says
  // whether pixels were applied. A false value is still a success for the script and only changes
  // the debug line.
  const std::expected<bool, BitmapOpCode> blitted =
      blit_bitmap(runtime, context.neighbours, destination, source, x, y, mode, level);
  // Only a destination beyond the size limit refuses; the script sees the destination message.
  if (!blitted) return blit_fail(fmt::format("指定された出力先ビットマップ [ {} ] は存在しません", destination));

  // The ring is tested first because the line below reads the destination's pixel statistics, work
  // that is not needed when nobody collects the lines. With neither pixels nor a map applied, no
  // line is pushed.
  if (runtime.graph_calls.debug_ring_enabled) {
    if (*blitted) {
      push_debug_log_line(
          runtime.graph_calls,
          fmt::format("bitmap apply source=#{} source_key={} source_format={} destination=#{} destination_format={} "
                      "key={} x={} y={} mode={} parameter={} values={}",
                      source, bitmap_resource_key(graph, source).value_or(""), source_format, destination,
                      destination_format, bitmap_resource_key(graph, destination).value_or(""), x, y, mode, level,
                      pixel_digest(runtime, context.neighbours, destination)));
    } else if (map_copied) {
      // Reached when the map block was copied but the blit reported no pixels, so the line leaves
      // out formats, keys and the pixel summary.
      push_debug_log_line(runtime.graph_calls,
                          fmt::format("vector-map apply source=#{} destination=#{} x={} y={} mode={} parameter={}",
                                      source, destination, x, y, mode, level));
    }
  }
  QM_DEBUG(kBlitTarget, "GraphCompositeBitmap destination={} source={} x={} y={} mode={} level={}", destination,
           source, x, y, mode, level);
  return blit_done();
}

vm::NativeCallResult graph90_blit_bitmap_region(GraphCallContext& context, vm::NativeCall& call) {
  std::vector<std::int32_t> args = pop_graph90_int_args(call, 8);
  // A short call loses even the values it did give: all eight become 0. It then addresses bitmap 0
  // as both ends with an empty size, so it fails if that bitmap has no image and otherwise ends as
  // done at the size test.
  if (args.size() < 8) args.assign(8, 0);
  const auto [destination, x, y, source, source_x, source_y, width, height] =
      std::array{args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]};
  RuntimeState& runtime = context.runtime;
  // The copy is made on this image, and the result reaches the slot through store_bitmap_image
  // further down. Leaving early before that point therefore changes nothing.
  std::optional<image::RgbaImage> target = bitmap_image(runtime, context.neighbours, destination);
  if (!target) return blit_fail(fmt::format("指定された転送先ビットマップ [ {} ] は無効です", destination));
  const std::optional<image::RgbaImage> picture = bitmap_image(runtime, context.neighbours, source);
  if (!picture) return blit_fail(fmt::format("指定された転送元ビットマップ [ {} ] は無効です", source));
  // Tested after both lookups, so a missing bitmap is still reported for an empty rectangle.
  if (width == 0 || height == 0) return blit_done();

  // The rectangle inside the source, in 64 bits: a script's origin plus size may pass the 32-bit range.
  const std::int64_t left = std::max<std::int64_t>(source_x, 0);
  // The same clipping applies on both axes. For a source 100 wide, an origin of -10 and a width of
  // 30 give left 0 and right 20, so 20 columns are copied.
  const std::int64_t top = std::max<std::int64_t>(source_y, 0);
  const std::int64_t right = std::min<std::int64_t>(picture->width, std::int64_t{source_x} + width);
  const std::int64_t bottom = std::min<std::int64_t>(picture->height, std::int64_t{source_y} + height);
  // Catches a rectangle wholly outside the source, and also a negative size: origin 5 with width
  // -3 gives right 2, which is not beyond left 5. Past this line the region is at least one pixel
  // each way.
  if (left >= right || top >= bottom) return blit_done();
  const image::RgbaImage region =
      crop_image(*picture, image::CropRect{static_cast<float>(left), static_cast<float>(top),
                                           static_cast<float>(right - left), static_cast<float>(bottom - top)});

  // There is no mode or level here: pixels are replaced, not blended. The region goes to (x, y) as
  // given, without adding what the clipping removed on the left or top.
  GraphState& graph = runtime.graph;
  copy_region_converting(*target, bitmap_format_code(graph, destination), region, bitmap_format_code(graph, source),
                         x, y);
  (void)store_bitmap_image(graph, destination, std::move(*target));
  // Text cached for the destination belongs to its former pixels, so it is dropped once the new
  // image is stored.
  context.neighbours.messages->clear_bitmap_text_caches(runtime, destination);
  // Sprites using the destination are refreshed only when the graph state asks for it, and after
  // the store, so that the refresh comes after the new picture is in place.
  if (graph.refresh_sprites_after_blit) refresh_sprites_using_bitmap(runtime, destination);
  QM_DEBUG(kBlitTarget, "GraphBlitBitmapRegion destination={} x={} y={} source={} rect=({},{} {}x{})", destination,
           x, y, source, source_x, source_y, width, height);
  return blit_done();
}

vm::NativeCallResult graph90_create_bitmap_region(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, 6);
  // Logged before the count test, so short calls show up as well.
  QM_DEBUG(kBlitTarget, "GraphConfigureBitmapRegion arguments={}", fmt::join(args, ","));
  if (args.size() < 6) return blit_done();
  // The source comes second in this call, while the two blits take it fourth, after the
  // destination position. Here x and y are the origin within the source.
  const auto [destination, source, x, y, width, height] = std::array{args[0], args[1], args[2], args[3], args[4], args[5]};
  RuntimeState& runtime = context.runtime;
  // Failure comes in two forms. An error carries a finished text that is passed on as it is; a
  // returned code other than kSlotCreated is turned into a message by the switch.
  auto created = create_bitmap_slot(runtime, context.neighbours, destination, source, x, y, width, height);
  if (!created) return blit_fail(std::move(created.error()));
  switch (*created) {
    case kSlotCreated: break;
    case kSlotZeroSize: return blit_fail(fmt::format("無効な複写範囲 [ {} , {} ] が指定されました", width, height));
    case kSlotInvalidDestination: return blit_fail(fmt::format("指定された出力先ビットマップ [ {} ] は無効です", destination));
    // Whatever code is not named above is blamed on the source, so a newly added code would get
    // this message until it has its own case.
    default: return blit_fail(fmt::format("指定された複写元ビットマップ [ {} ] は無効です", source));
  }
  // Reached only after the slot was created, so refused regions leave no line in the ring.
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("bitmap region destination=#{} source=#{} src=({},{} {}x{}) "
                                                         "detached=true",
                                                         destination, source, x, y, width, height));
  return blit_done();
}

}  // namespace quillmere::app
