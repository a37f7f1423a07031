/*
 * Carries out the Graph91 bitmap calls 10 to 1F: filling displacement maps, compositing, replacing
 * colours, running pixel kernels and cloning. A handler pops its integers, has them checked
 * against the bitmap registry and value ranges, and only then touches pixels; a refused check
 * becomes a failed call with its message. Calls 18 to 1E share one validator, while the map calls
 * and the clone call make their own checks. Pixel results written here go back through
 * register_runtime_bitmap, so the bitmap tables in the runtime's graph state are what the calls
 * share.
 */
#include "quillmere-app/graph/src/calls/graph91_bitmaps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph91_kernel_runs.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kGraph91BitmapsTarget = "quillmere_app::graph::graph91_bitmaps";
constexpr std::uint32_t kGraph91MapFormat = 4;  // a displacement (vector) map
// Highest bitmap number that scaling and cloning accept as a destination: 16383 passes, 16384 is
// refused.
constexpr std::uint32_t kGraph91LastBitmap = 0x3FFF;

using graph_call_results::fail;
using graph_call_results::none;

GraphCheck graph91_refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string graph91_short_call(std::uint16_t number, std::size_t given) {
  return fmt::format("{} takes {} integer arguments, {} given", script::catalogue_call_name(0x91, number),
                     graph91_bitmap_arity(number), given);
}

// Tells only that the number has a slot. A registered bitmap can still yield no picture, so the
// handlers test for that separately.
bool in_bitmap_registry(const RuntimeState& runtime, std::int32_t number) {
  return runtime.graph.bitmap_slots.contains(number);
}

// One comparison covers both ends of a 0..limit range, because a negative value turns into a huge
// unsigned one: -1 becomes 4294967295 and is above any limit used here. The limit itself is
// accepted.
bool above(std::int32_t value, std::uint32_t limit) { return static_cast<std::uint32_t>(value) > limit; }

// The registry checks of 1A, 1B and 1D: the destination, then the source.
GraphCheck check_registered_pair(const RuntimeState& runtime, std::int32_t destination, std::int32_t source) {
  if (!in_bitmap_registry(runtime, destination))
    return graph91_refuse(fmt::format("指定された出力先ビットマップ [ {} ] は無効です", destination));
  if (!in_bitmap_registry(runtime, source))
    return graph91_refuse(fmt::format("指定された参照元ビットマップ [ {} ] は無効です", source));
  return {};
}

// Reads a[9] as the effect level, a[0] as destination, a[3] as source and a[7], a[8] as the
// stretch factors. The order decides which message a call with several bad values gets. Only a
// zero factor is refused here; a negative one passes and reaches the kernel as a large unsigned
// number.
GraphCheck check_composite(const RuntimeState& runtime, std::span<const std::int32_t> a) {
  if (auto level = validate_effect_level(a[9]); !level) return level;
  if (!in_bitmap_registry(runtime, a[0]))
    return graph91_refuse(fmt::format("出力先として指定されたビットマップ [ {} ] は無効です", a[0]));
  if (!in_bitmap_registry(runtime, a[3]))
    return graph91_refuse(fmt::format("参照元として指定されたビットマップ [ {} ] は無効です", a[3]));
  if (a[7] == 0 || a[8] == 0) return graph91_refuse(fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", a[7], a[8]));
  return {};
}

// Both degrees may run from 0 to 0x10000 inclusive and the darkening amount from 0 to 256
// inclusive; above() also turns negative values away.
GraphCheck check_concentrate(const RuntimeState& runtime, std::span<const std::int32_t> a) {
  if (auto pair = check_registered_pair(runtime, a[0], a[1]); !pair) return pair;
  if (above(a[3], 0x10000) || above(a[2], 0x10000))
    return graph91_refuse(fmt::format("指定された集合度 [ {} ／ {} ] は無効です", a[2], a[3]));
  if (above(a[4], 256)) return graph91_refuse(fmt::format("指定された輝度減衰量 [ {} ] は無効です", a[4]));
  return {};
}

// The source must exist with format 1 or 2 before its size is used to judge the stretch. The
// destination needs only a number in range, not an existing slot, unlike in the composite,
// concentrate and process checks.
GraphCheck check_scale(const RuntimeState& runtime, std::span<const std::int32_t> a) {
  const BitmapInfo info = query_bitmap_info(runtime, a[1]);
  if (!info.valid) return graph91_refuse(fmt::format("指定された参照元ビットマップ [ {} ] は無効です", a[1]));
  if (info.format != 1 && info.format != 2)
    return graph91_refuse(fmt::format("指定された参照元ビットマップ [ {} ] はTRUECOLORではありません", a[1]));
  if (auto stretch = check_true_color_stretch(info.width, info.height, a[2], a[3]); !stretch) return stretch;
  if (above(a[0], kGraph91LastBitmap))
    return graph91_refuse(fmt::format("指定された格納先ビットマップ [ {} ] は無効です", a[0]));
  return {};
}

GraphCheck check_process(const RuntimeState& runtime, std::span<const std::int32_t> a) {
  if (auto level = validate_effect_level(a[4]); !level) return level;
  if (auto pair = check_registered_pair(runtime, a[0], a[1]); !pair) return pair;
  if (above(a[2], 5)) return graph91_refuse(fmt::format("指定された処理タイプ [ {} ] は無効です", a[2]));
  return {};
}

// Both numbers must be registered, but the grey test is skipped when either bitmap's info is
// invalid or the source format is 2 or 3. Any other source format is refused only if the offsets
// make the two pictures overlap.
GraphCheck check_grayscale_mask(const RuntimeState& runtime, std::span<const std::int32_t> a) {
  if (!in_bitmap_registry(runtime, a[0]))
    return graph91_refuse(fmt::format("指定された対象ビットマップ [ {} ] は無効です", a[0]));
  if (!in_bitmap_registry(runtime, a[1]))
    return graph91_refuse(fmt::format("指定された参照元ビットマップ [ {} ] は無効です", a[1]));
  const BitmapInfo target = query_bitmap_info(runtime, a[0]);
  const BitmapInfo source = query_bitmap_info(runtime, a[1]);
  if (!target.valid || !source.valid || source.format == 2 || source.format == 3) return {};
  // Only a source the offsets let overlap the target has to be grey (signed comparisons: the offsets
  // may be negative).
  const std::int64_t ox = a[2];
  const std::int64_t oy = a[3];
  if (ox < source.width && oy < source.height && -ox < target.width && -oy < target.height)
    return graph91_refuse(fmt::format("指定された参照元ビットマップ [ {} ] はグレイスケールではありません", a[1]));
  return {};
}

// 10..17: the destination must be a map with cells; then the call's own values.
GraphCheck check_displacement_map(const RuntimeState& runtime, std::uint16_t number, std::span<const std::int32_t> a) {
  const BitmapInfo info = query_bitmap_info(runtime, a[0]);
  if (!info.valid) return graph91_refuse(fmt::format("指定された出力先ビットマップ [ {} ] は存在しません", a[0]));
  if (info.width == 0 || info.height == 0 || info.format != kGraph91MapFormat)
    return graph91_refuse(fmt::format("指定された出力先ビットマップ [ {} ] はベクトルマップではない、\n\n"
                                      "若しくは無効なピクセル数のベクトルマップです",
                                      a[0]));
  // Indexing a[3] and a[4] relies on the caller having checked the count first: 11 carries just
  // two values, so it must stay out of these cases. The numbers without a case have no value
  // checks of their own.
  switch (number) {
    case 0x10:
      if (a[3] == 0 || a[4] == 0)
        return graph91_refuse(fmt::format("無効な伸縮範囲 [ {} , {} ] が指定されました", a[3], a[4]));
      break;
    case 0x12:
      if (a[3] == 0) return graph91_refuse(fmt::format("無効な波紋の周期 [ {} ] が指定されました", a[3]));
      break;
    case 0x14:
      if (a[3] == 0 || a[4] == 0)
        return graph91_refuse(fmt::format("無効な湾曲角度 [ {} ] 、或いは半径 [ {} ] が指定されました", a[3], a[4]));
      break;
    case 0x15:
      if (a[3] == 0 || a[4] == 0)
        return graph91_refuse(fmt::format("無効な湾曲度 [ {} ] 、或いは半径 [ {} ] が指定されました", a[3], a[4]));
      break;
    default: break;
  }
  return {};
}

// The call's integer values in call order when it carried its full count and they pass the checks;
// else the refusal.
std::expected<std::vector<std::int32_t>, std::string> pop_checked_graph91_args(const RuntimeState& runtime,
                                                                               vm::NativeCall& call) {
  // The arguments leave the call before anything is checked, so a refused call has consumed them
  // too. A short list is caught by the validator's count check.
  std::vector<std::int32_t> values = pop_graph91_int_args(call, graph91_bitmap_arity(call.number));
  if (auto checked = validate_graph91_bitmap_args(runtime, call.number, values); !checked)
    return std::unexpected(std::move(checked.error()));
  return values;
}

vm::NativeCallResult graph91_answer(const GraphCheck& checked) {
  return checked ? none() : fail(checked.error());
}

}  // namespace

// Indexed by the low digit, so 0x18 reads entry 8 and gets 11. A number outside 10..1F gets 0,
// which makes the validator's count check pass for it.
std::size_t graph91_bitmap_arity(std::uint16_t number) {
  static constexpr std::size_t kArity[16] = {5, 2, 6, 5, 5, 5, 7, 6, 11, 11, 3, 5, 5, 5, 4, 2};
  return number >= 0x10 && number <= 0x1F ? kArity[number - 0x10] : 0;
}

GraphCheck validate_graph91_bitmap_args(const RuntimeState& runtime, std::uint16_t number,
                                        std::span<const std::int32_t> arguments) {
  // This has to come first, since the checks below index the arguments without testing the size.
  if (arguments.size() < graph91_bitmap_arity(number)) return graph91_refuse(graph91_short_call(number, arguments.size()));
  switch (number) {
    case 0x18:
    case 0x19: return check_composite(runtime, arguments);
    case 0x1A: return check_registered_pair(runtime, arguments[0], arguments[1]);
    case 0x1B: return check_concentrate(runtime, arguments);
    case 0x1C: return check_scale(runtime, arguments);
    case 0x1D: return check_process(runtime, arguments);
    case 0x1E: return check_grayscale_mask(runtime, arguments);
    // 10..17 and 1F end up here with only their count checked. The map calls get their value
    // checks from check_displacement_map, which their handler calls directly.
    default: return {};
  }
}

// Fills the destination map through the effects neighbour, then books the work by cell count. It
// does not use pop_checked_graph91_args because the effect takes the popped values themselves, not
// the integers.
vm::NativeCallResult graph91_generate_displacement_map(GraphCallContext& context, vm::NativeCall& call) {
  const std::size_t arity = graph91_bitmap_arity(call.number);
  CallArgs popped = pop_call_args(call.args, arity);
  // Popping yields the last argument first, so the list is reversed for the checks, where a[0]
  // must be the destination. The effect below still receives the popped order.
  std::vector<vm::VmValue> in_call_order(popped.rbegin(), popped.rend());
  const std::vector<std::int32_t> values = graph91_int_values(in_call_order);
  if (values.size() != arity) return fail(graph91_short_call(call.number, values.size()));
  if (auto checked = check_displacement_map(context.runtime, call.number, values); !checked)
    return fail(std::move(checked.error()));
  context.neighbours.effects->generate_vector_map_pattern(context.runtime, call.number, popped);
  const BitmapInfo map = query_bitmap_info(context.runtime, values[0]);
  // Widening before the multiplication keeps the count exact: 65536 by 65536 cells is 2^32, which
  // would wrap to 0 in 32 bits.
  note_native_work(context.runtime, std::uint64_t{map.width} * map.height, map_cell_work_bytes(call.number));
  return none();
}

// Works on converted copies of both pictures, so the destination bitmap changes only when the
// result is registered at the end. 18 and 19 differ solely in the kernel they pick.
vm::NativeCallResult graph91_composite_bitmap_rect(GraphCallContext& context, vm::NativeCall& call) {
  auto args = pop_checked_graph91_args(context.runtime, call);
  if (!args) return fail(std::move(args.error()));
  const std::vector<std::int32_t>& a = *args;
  RuntimeState& runtime = context.runtime;
  const KernelPicture source(runtime, context.neighbours, a[3]);
  const KernelPicture destination(runtime, context.neighbours, a[0]);
  // Registered numbers without a picture end the call successfully with nothing changed.
  if (!source || !destination) return none();
  const auto df = static_cast<BitmapFormat>(bitmap_format_code(runtime.graph, a[0]));
  const auto sf = static_cast<BitmapFormat>(bitmap_format_code(runtime.graph, a[3]));
  KernelBitmap to = bgra_to_rgba(*destination);
  const KernelBitmap from = bgra_to_rgba(*source);
  const auto composite = call.number == 0x18 ? composite_rect_alpha : composite_rect_converted;
  composite(to, df, from, sf, a[1], a[2], a[4], a[5], a[6], static_cast<std::uint32_t>(a[7]),
            static_cast<std::uint32_t>(a[8]), a[9], a[10] != 0);
  // The result is stored under the destination's own number and format code, so compositing never
  // changes the format; an RGB destination is packed by a separate rule.
  register_runtime_bitmap(runtime.graph, a[0], pack_bitmap_rgba(to, df == kFormatRgb), static_cast<std::int32_t>(df));
  return none();
}

vm::NativeCallResult graph91_replace_bitmap_rgb(GraphCallContext& context, vm::NativeCall& call) {
  auto args = pop_checked_graph91_args(context.runtime, call);
  if (!args) return fail(std::move(args.error()));
  const std::vector<std::int32_t>& a = *args;
  replace_bitmap_rgb(context.runtime, context.neighbours, a[0], a[1], static_cast<std::uint32_t>(a[2]));
  return none();
}

// Only scaling can still fail after the checks, so its answer is turned into the call's result;
// the other kernels simply run. The default branch serves 1E.
vm::NativeCallResult graph91_run_bitmap_kernel(GraphCallContext& context, vm::NativeCall& call) {
  auto args = pop_checked_graph91_args(context.runtime, call);
  if (!args) return fail(std::move(args.error()));
  const std::vector<std::int32_t>& a = *args;
  RuntimeState& runtime = context.runtime;
  GraphNeighbours& neighbours = context.neighbours;
  switch (call.number) {
    case 0x1B: concentrate_bitmap(runtime, neighbours, a[0], a[1], a[2], a[3], a[4]); break;
    case 0x1C: return graph91_answer(scale_true_color_bitmap(runtime, neighbours, a[0], a[1], a[2], a[3], a[4]));
    case 0x1D: process_bitmap(runtime, neighbours, a[0], a[1], a[2], a[3], a[4]); break;
    default: grayscale_mask_bitmap(runtime, neighbours, a[0], a[1], a[2], a[3]); break;
  }
  return none();
}

// Unlike its siblings, this call ends quietly without a message when it does not get its two
// integers. The source must yield a picture, not merely be registered, and the destination needs
// only a number up to kGraph91LastBitmap.
vm::NativeCallResult graph91_clone_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> a = pop_graph91_int_args(call, 2);
  if (a.size() != 2) return none();
  const std::int32_t destination = a[0];
  const std::int32_t source = a[1];
  RuntimeState& runtime = context.runtime;
  if (!KernelPicture(runtime, context.neighbours, source))
    return fail(fmt::format("指定された複写元ビットマップ [ {} ] は無効です", source));
  if (above(destination, kGraph91LastBitmap))
    return fail(fmt::format("指定された出力先ビットマップ [ {} ] は無効です", destination));
  const bool cloned = clone_bitmap(runtime, context.neighbours, source, destination);
  // The side records follow only a successful clone, so a failed one leaves the destination's
  // records alone. The failure itself shows up in the log line, not in the call's result.
  if (cloned) clone_bitmap_side_records(runtime, context.neighbours, destination, source);
  const std::optional<BitmapSize> size = bitmap_size(runtime.graph, destination);
  QM_LOG_FIELDS(platform::log::Level::Info, kGraph91BitmapsTarget,
                ({"destination", std::to_string(destination)}, {"source", std::to_string(source)},
                 {"cloned", cloned ? "true" : "false"},
                 {"destination_size", size ? fmt::format("{}x{}", size->width, size->height) : std::string("none")}),
                "GraphCloneBitmap");
  return none();
}

// Gives the destination one flat colour and the source's alpha over the area both share, counted
// from the first row and column; pixels outside it keep their values. Unless both bitmaps are
// recorded as format 2 and have pictures, nothing happens.
void replace_bitmap_rgb(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                        BitmapNumber source, std::uint32_t packed_rgb) {
  GraphState& graph = runtime.graph;
  const auto format_two = [&graph](BitmapNumber n) {
    const auto it = graph.bitmap_formats.find(n);
    return it != graph.bitmap_formats.end() && it->second == 2;
  };
  if (!format_two(destination) || !format_two(source)) return;
  std::optional<RgbaImage> to = bitmap_image(runtime, neighbours, destination);
  const KernelPicture from(runtime, neighbours, source);
  if (!to || !from) return;
  // The top byte of the packed value is ignored: 0x00112233 gives the bytes 0x11, 0x22, 0x33 in
  // that order.
  const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(packed_rgb >> 16), static_cast<std::uint8_t>(packed_rgb >> 8),
                               static_cast<std::uint8_t>(packed_rgb)};
  const std::uint64_t width = std::min(to->width, from->width);
  const std::uint64_t height = std::min(to->height, from->height);
  for (std::uint64_t y = 0; y < height; ++y) {
    // Each picture steps by its own width, as the two may differ: at y = 2, a destination 3 wide
    // starts at byte 24 and a source 5 wide at byte 40.
    const std::uint64_t to_row = y * to->width * 4;
    const std::uint64_t from_row = y * from->width * 4;
    // A picture whose bytes end early stops the walk rather than being read past its end.
    if (!platform::range_fits(to_row, width * 4, to->pixels.size()) ||
        !platform::range_fits(from_row, width * 4, from->pixels.size()))
      break;
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t* d = to->pixels.data() + to_row + x * 4;
      std::copy(rgb, rgb + 3, d);
      d[3] = from->pixels[from_row + x * 4 + 3];
    }
  }
  // Runs even when the walk stopped early, so rows finished before a short picture ended are kept.
  register_runtime_bitmap(graph, destination, std::move(*to), 2);
}

}  // namespace quillmere::app
