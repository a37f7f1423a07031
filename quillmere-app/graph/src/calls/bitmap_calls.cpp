#include "quillmere-app/graph/src/calls/bitmap_calls.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kBitmapCallsTarget = "quillmere_app::graph::bitmap_calls";

using graph_call_results::none;
using graph_call_results::fail;
using graph_call_results::answer;
using graph_call_results::pop_int;

// Formats whose pixels a fill replaces; the effect-map formats keep theirs.
constexpr std::int32_t kLastFilledFormat = 3;
constexpr std::int32_t kDistanceMapFormat = 4;
constexpr std::int32_t kVectorMapFormat = 6;
constexpr std::int32_t kFormatMadeAsOne = 7;
constexpr std::int32_t kFirstInvalidFormat = 7;

// The work bitmap: the number made anew at the screen size in format 1, showing the current scene (up
// to the priority when one is given). The calls have no failure beyond their validators, which already
// keep the number and the priority in the operation's range.
vm::NativeCallResult make_work_bitmap(GraphCallContext& context, std::int32_t bitmap,
                                      std::optional<std::uint32_t> priority_limit) {
  (void)create_work_bitmap(context.runtime, context.neighbours, bitmap, priority_limit.has_value(),
                           priority_limit.value_or(0));
  return none();
}

}  // namespace

std::array<std::uint8_t, 4> fill_pixel(std::int32_t format, std::uint32_t colour) {
  const auto r = static_cast<std::uint8_t>(colour >> 16);
  const auto g = static_cast<std::uint8_t>(colour >> 8);
  const auto b = static_cast<std::uint8_t>(colour);
  if (colour == 0) return {0, 0, 0, static_cast<std::uint8_t>(format == 2 ? 0 : 255)};
  switch (format) {
    case 0: return {static_cast<std::uint8_t>(r & 0xF8), static_cast<std::uint8_t>(g & 0xF8),
                    static_cast<std::uint8_t>(b & 0xF8), 255};
    case 2: return {r, g, b, static_cast<std::uint8_t>(colour >> 24)};
    case 3: return {b, 0, 0, 255};
    default: return {r, g, b, 255};
  }
}

vm::NativeCallResult graph90_create_work_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  QM_DEBUG(kBitmapCallsTarget, "GraphCreateWorkBitmap bitmap={}", bitmap);
  return make_work_bitmap(context, bitmap, std::nullopt);
}

vm::NativeCallResult graph90_create_prioritized_work_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t priority = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  if (auto ok = validate_priority(priority); !ok) return fail(ok.error());
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  QM_DEBUG(kBitmapCallsTarget, "GraphCreatePrioritizedBitmap bitmap={} priority={}", bitmap, priority);
  return make_work_bitmap(context, bitmap, static_cast<std::uint32_t>(priority));
}

vm::NativeCallResult graph90_create_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t format = pop_int(call);
  const std::int32_t height = pop_int(call);
  const std::int32_t width = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  const std::int32_t effective = format == kFormatMadeAsOne ? 1 : format;
  if (static_cast<std::uint32_t>(effective) >= kFirstInvalidFormat || width < 0 || height < 0)
    return fail(fmt::format("無効なピクセルモード [ {} ] が指定されています", format));
  RuntimeState& runtime = context.runtime;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // Past the image budget the number stays as it was and the game goes on: the budget warns once, and
  // a later use of the number finds what it held before.
  if (check_bitmap_size(w, h) && !admit_bitmap(runtime.graph, bitmap, w, h, effective)) return none();
  // The size check comes first inside the reset, so a refused size changes nothing.
  if (auto reset = reset_bitmap_slot(runtime, context.neighbours, bitmap, w, h, effective); !reset)
    return fail(std::move(reset.error()));
  // The reset dropped the number's effect maps; the effect-map formats get an empty one.
  if (format == kDistanceMapFormat) context.neighbours.effects->create_distance_map(runtime, bitmap, w, h);
  if (format == kVectorMapFormat) context.neighbours.effects->create_vector_map(runtime, bitmap, w, h);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("create bitmap #{} {}x{} format={}", bitmap, width, height, format));
  QM_DEBUG(kBitmapCallsTarget, "GraphCreateBitmap bitmap={} width={} height={} format={}", bitmap, width, height, format);
  return none();
}

vm::NativeCallResult graph90_release_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  RuntimeState& runtime = context.runtime;
  GraphNeighbours& neighbours = context.neighbours;
  GraphState& graph = runtime.graph;
  // A window's record shares the map with the numbers' text surfaces; releasing a bitmap never ends a window.
  const auto record = graph.windows.find(bitmap);
  const bool surface_record = record != graph.windows.end() && record->second.is_window == 0;
  const bool had = graph.bitmap_slots.contains(bitmap) || surface_record ||
                   neighbours.messages->has_bitmap_text_record(runtime, bitmap);
  neighbours.messages->forget_bitmap(runtime, bitmap);
  release_items_using_bitmap(runtime, neighbours, bitmap);
  unbind_bitmap_from_objects(runtime, neighbours, bitmap);
  neighbours.effects->forget_bitmap(runtime, bitmap);
  graph.bitmap_sizes.erase(bitmap);
  graph.bitmap_formats.erase(bitmap);
  remove_bitmap_aux_record(graph, bitmap);
  neighbours.messages->remove_bitmap_text_record(runtime, bitmap);
  if (surface_record) graph.windows.erase(bitmap);
  graph.bitmap_aliases.erase(bitmap);
  graph.bitmap_slots.erase(bitmap);
  QM_DEBUG(kBitmapCallsTarget, "GraphReleaseBitmap bitmap={} released={}", bitmap, had);
  return answer(had ? 1 : 0);
}

vm::NativeCallResult graph90_fill_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const auto colour = static_cast<std::uint32_t>(pop_int(call));
  const std::int32_t bitmap = pop_int(call);
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  const std::optional<BitmapSize> size = bitmap_size(graph, bitmap);
  if (!size) return fail(fmt::format("指定されたビットマップエントリ [ {} ] にはビットマップが登録されていません", bitmap));
  context.neighbours.messages->clear_bitmap_text_caches(runtime, bitmap);
  const std::int32_t format = bitmap_format_code(graph, bitmap);
  if (format >= 0 && format <= kLastFilledFormat) {
    // The size table only holds sizes that passed the check, but a fill must not trust it.
    if (auto ok = check_bitmap_size(size->width, size->height); !ok) return fail(std::move(ok.error()));
    // Past the image budget the fill is skipped as a create is (the budget warns once).
    if (!admit_bitmap(graph, bitmap, size->width, size->height)) return none();
    const std::array<std::uint8_t, 4> pixel = fill_pixel(format, colour);
    image::RgbaImage picture{size->width, size->height, {}};
    picture.pixels.resize(std::size_t{size->width} * size->height * 4);
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
      std::copy(pixel.begin(), pixel.end(), picture.pixels.begin() + static_cast<std::ptrdiff_t>(i));
    std::string key = runtime_bitmap_key(bitmap);
    put_named_image(graph.images, key, std::move(picture));
    graph.bitmap_slots.insert_or_assign(bitmap, BitmapSlot{std::move(key), next_slot_revision()});
    // The number's text surface is drawn over the new pixels from now on.
    if (const auto surface = graph.windows.find(bitmap); surface != graph.windows.end())
      surface->second.bitmap_link = bitmap;
    if (graph.refresh_sprites_after_blit) refresh_sprites_using_bitmap(runtime, bitmap);
  }
  if (colour == 0) context.neighbours.effects->clear_vector_map(runtime, bitmap);
  QM_DEBUG(kBitmapCallsTarget, "GraphFillBitmap bitmap={} colour=0x{:08X} format={}", bitmap, colour, format);
  return none();
}

vm::NativeCallResult graph90_validate_bitmap_format(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t expected = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  std::map<std::int32_t, std::int32_t>& formats = context.runtime.graph.bitmap_formats;
  std::int32_t result = 2;
  if (const auto it = formats.find(bitmap); it == formats.end()) {
    result = 1;
  } else if (it->second == expected) {
    result = 0;
  } else if (expected == 1 && it->second == 2) {
    it->second = 1;  // the caller treats the picture as opaque from now on
    result = 0;
  }
  QM_DEBUG(kBitmapCallsTarget, "GraphValidateBitmap bitmap={} expected={} result={}", bitmap, expected, result);
  return answer(result);
}

}  // namespace quillmere::app
