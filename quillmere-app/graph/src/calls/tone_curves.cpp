/*
 * Builds tone tables from control points and uses them to recolour a bitmap. build_tone_curve
 * turns three points into three 256-entry tables and stores them under an identifier; the effect
 * call looks that identifier up, so the curve has to be built first. The effect finishes its
 * checks and computes the new picture before it changes the destination. It then replaces the
 * destination's image, slot, size, format and window record together, since they describe the same
 * bitmap.
 */
#include "quillmere-app/graph/src/calls/tone_curves.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kToneTarget = "quillmere_app::graph::tone_curves";
constexpr std::int32_t kDefaultToneColour = 0xFFFFFF;

vm::NativeCallResult tone_done() { return vm::NativeCallResult::done(vm::VmValue()); }
vm::NativeCallResult tone_fail(std::string text) { return vm::NativeCallResult::failed(std::move(text)); }

// Accepts x from 1 to 254 and y from 0 to 255. The casts fold both bounds into one comparison: x =
// 0 wraps to 0xFFFFFFFF after the subtraction and is refused, as is a negative y. The end columns
// are excluded because tone_curve_table divides by x and by 255 - x.
bool tone_point_valid(std::int32_t x, std::int32_t y) {
  return static_cast<std::uint32_t>(x) - 1 <= 253 && static_cast<std::uint32_t>(y) <= 255;
}

bool tone_amount_within(std::int32_t amount) { return amount >= 0 && amount <= 256; }

}  // namespace

// The knots are (0, 0), (x, y) and (255, 255), and x must lie in 1..254. A point with x equal to y
// gives m = 0 and a table that maps each value to itself.
std::array<std::uint8_t, 256> tone_curve_table(std::int32_t x, std::int32_t y) {
  // The natural spline of three knots in closed form: the middle second derivative 2M decides both pieces.
  const double h0 = x;
  const double h1 = 255.0 - x;
  const double yk = y;
  // For the point (85, 170) the slopes are 2 and 0.5, so m is 3 * -1.5 / 510, about -0.0088. That
  // makes b0 2.25 and b1 1.5, and the curve passes through 170 at t = 85 and 255 at t = 255.
  const double m = 3.0 * ((255.0 - yk) / h1 - yk / h0) / (2.0 * (h0 + h1));
  const double b0 = yk / h0 - h0 * m / 3.0;
  const double d0 = m / (3.0 * h0);
  const double b1 = (255.0 - yk) / h1 - 2.0 * h1 * m / 3.0;
  const double d1 = -m / (3.0 * h1);
  std::array<std::uint8_t, 256> table{};
  for (std::int32_t t = 0; t < 256; ++t) {
    double value = 0;
    if (t <= x) {
      value = b0 * t + d0 * t * t * t;
    } else {
      const double u = t - x;
      value = yk + b1 * u + m * u * u + d1 * u * u * u;
    }
    // The spline can leave the byte range, as the point (10, 250) does by rising far above 255,
    // and converting such a double to a byte would be undefined.
    table[static_cast<std::size_t>(t)] = static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
  }
  return table;
}

bool build_tone_curve(GraphState& graph, std::int32_t identifier, const std::array<std::int32_t, 6>& points) {
  // The three points are checked before anything is built, so one bad point leaves an existing
  // curve with this identifier as it was.
  for (std::size_t i = 0; i < 6; i += 2)
    if (!tone_point_valid(points[i], points[i + 1])) return false;
  ToneCurve curve{};
  for (std::size_t table = 0; table < 3; ++table) {
    // The order is reversed: table 0 uses points[4] and points[5], table 1 uses points[2] and
    // points[3], table 2 uses points[0] and points[1].
    const std::size_t point = 2 * (2 - table);  // table 0 from the third point
    const std::array<std::uint8_t, 256> values = tone_curve_table(points[point], points[point + 1]);
    std::copy(values.begin(), values.end(), curve.begin() + static_cast<std::ptrdiff_t>(256 * table));
  }
  graph.tone_curves.insert_or_assign(identifier, curve);
  return true;
}

bool remove_tone_curve(GraphState& graph, std::int32_t identifier) { return graph.tone_curves.erase(identifier) > 0; }

vm::NativeCallResult graph90_apply_tone_curve_effect(GraphCallContext& context, vm::NativeCall& call) {
  // Read before the pop, because padding fills from the front and hides what was missing. Five
  // given values land in args[3] to args[7], so the first colour is missing and the second is not;
  // hence the limits 6 and 3 below.
  const std::size_t given = std::min<std::size_t>(call.args.size(), 8);
  std::vector<std::int32_t> args = pop_graph90_int_args_padded(call, 8);
  // The colours (arguments 2 and 5) read white when missing.
  if (given < 6) args[2] = kDefaultToneColour;
  if (given < 3) args[5] = kDefaultToneColour;
  const auto [destination, source, colour_before, amount_before, curve_id, colour_after, mode, amount_after] =
      std::array{args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]};

  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  const BitmapInfo info = query_bitmap_info(runtime, source);
  if (!info.valid) return tone_fail(fmt::format("参照元に指定されたビットマップ [ {} ] は無効です", source));
  // The cast makes negative numbers large, so one comparison limits the destination to 0..0x3FFF.
  if (static_cast<std::uint32_t>(destination) >= 0x4000)
    return tone_fail(fmt::format("出力先に指定されたビットマップ [ {} ] は無効です", destination));
  const auto curve = graph.tone_curves.find(curve_id);
  if (curve == graph.tone_curves.end())
    return tone_fail(fmt::format("無効なトーンカーブの識別番号 [ {} ] が指定されました", curve_id));
  if (info.format != 1 && info.format != 2)
    return tone_fail(fmt::format("指定されたビットマップ [ {} ] のピクセルモードはサポートされていません", source));
  if (!tone_amount_within(amount_before))
    return tone_fail(fmt::format("無効なモノクロイメージの混合レベル [ {} ] が指定されました", amount_before));
  if (mode != 8 && mode != 38)
    return tone_fail(fmt::format("指定されたエフェクトモード [ {} ] はサポートされていません", mode));
  if (!tone_amount_within(amount_after))
    return tone_fail(fmt::format("無効なカラーフィルムの混合レベル [ {} ] が指定されました", amount_after));

  const std::optional<image::RgbaImage> picture = bitmap_image(runtime, context.neighbours, source);
  // Valid bitmap information does not guarantee that pixels can be had, so the source can still be
  // refused here, with the same text as above.
  if (!picture) return tone_fail(fmt::format("参照元に指定されたビットマップ [ {} ] は無効です", source));
  const auto format = static_cast<std::int32_t>(info.format);
  // The result is a separate image, stored only once it is complete, so source and destination may
  // be the same bitmap.
  image::RgbaImage adjusted =
      apply_tone_curve_pixels(*picture, curve->second, format, static_cast<std::uint32_t>(colour_before),
                              amount_before, static_cast<std::uint32_t>(colour_after), amount_after);
  // The size is read before the image is moved away below.
  const std::uint32_t width = adjusted.width;
  const std::uint32_t height = adjusted.height;
  // The name depends only on the destination, so a repeated call for that destination writes under
  // the same name.
  std::string key = fmt::format("runtime:color-adjusted:{}", destination);
  put_named_image(graph.images, key, std::move(adjusted));
  graph.bitmap_slots.insert_or_assign(destination, BitmapSlot{std::move(key), next_slot_revision()});
  graph.bitmap_sizes.insert_or_assign(destination, BitmapSize{width, height});
  graph.bitmap_formats.insert_or_assign(destination, format);
  // The destination's text starts anew at the new size.
  context.neighbours.messages->forget_bitmap(runtime, destination);
  context.neighbours.messages->remove_bitmap_text_record(runtime, destination);
  // Replaces any record the destination had, so its former window settings do not carry over.
  graph.windows.insert_or_assign(destination, new_window_record(destination, width, height, false));
  QM_DEBUG(kToneTarget, "GraphColorAdjustedBlit destination={} source={} curve={} mode={}", destination, source,
           curve_id, mode);
  return tone_done();
}

}  // namespace quillmere::app
