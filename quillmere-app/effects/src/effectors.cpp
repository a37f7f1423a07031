#include "quillmere-app/effects/src/effectors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using Result = std::expected<void, std::string>;

constexpr std::uint16_t kDualMap = 0x65;
constexpr std::uint16_t kGradient = 0x66;
constexpr std::uint16_t kRipple = 0x67;
constexpr std::uint16_t kTransform = 0x68;
constexpr std::uint16_t kSurface = 0x69;
constexpr std::uint32_t kRippleKind = kRipple - kDualMap;
constexpr std::uint32_t kTransformKind = kTransform - kDualMap;
constexpr std::int32_t kNoMap = -1;
constexpr std::int32_t kDualMapFormat = 4;
constexpr std::int32_t kVectorFormat = 6;
constexpr std::int32_t kUnit = 65536;
// The display object's numbered properties an effector reads.
constexpr std::uint32_t kSourceDelta = 0x80;
constexpr std::uint32_t kAngleDelta = 0x81;
constexpr std::uint32_t kScaleDelta = 0x82;
constexpr std::uint32_t kEasingCurve = 0x8F;
constexpr std::uint32_t kRipplePhase = 0x100;

Result refusal(std::string text) { return std::unexpected(std::move(text)); }
std::uint32_t unsigned_of(std::int32_t value) { return static_cast<std::uint32_t>(value); }

std::size_t argument_count(std::uint16_t number) {
  switch (number) {
    case kDualMap:
    case kRipple: return 6;
    case kGradient: return 4;
    case kTransform: return 9;
    case kSurface: return 3;
    default: return 0;
  }
}

// The map checks of the dual-map (format 4, at least the screen) and ripple (format 6, exactly the screen)
// kinds; an accepted map is watched at its slot's revision.
Result check_map(const RuntimeState& runtime, std::uint16_t number, std::int32_t map, bool first, BitmapSize screen,
                 std::vector<std::pair<std::int32_t, std::uint64_t>>& watched) {
  const std::string_view ordinal = first ? "第一" : "第二";
  const std::string invalid =
      number == kRipple ? fmt::format("ベクトル＆ディスタンスマップとして指定されたビットマップ [ {} ] は無効です", map)
                        : fmt::format("{}ベクトルマップとして指定されたビットマップ [ {} ] は無効です", ordinal, map);
  const BitmapInfo info = query_bitmap_info(runtime, map);
  if (!info.valid) return refusal(invalid);
  if (number == kRipple) {
    if (info.format != kVectorFormat || info.width != screen.width || info.height != screen.height)
      return refusal(fmt::format("指定されたビットマップ [ {} ] はベクトル＆ディスタンスマップではない、\n\n"
                                "或いはスクリーンサイズと一致していません",
                                map));
  } else if (info.format != kDualMapFormat || info.width < screen.width || info.height < screen.height) {
    return refusal(fmt::format("{}ベクトルマップとして指定されたビットマップ [ {} ] はベクトルマップではない、\n\n"
                              "若しくはスクリーンサイズとピクセル数が一致していません",
                              ordinal, map));
  }
  const GraphState& graph = runtime.graph;
  const auto slot = graph.bitmap_slots.find(bitmap_slot_number(graph, map));
  if (slot == graph.bitmap_slots.end()) return refusal(invalid);
  watched.emplace_back(map, slot->second.revision);
  return {};
}

EffectorObject configured_record(EffectorObject record, std::uint16_t number, std::span<const std::int32_t> a) {
  const auto u = [&](std::size_t i) { return unsigned_of(a[i]); };
  record.kind = number - kDualMap;
  record.map1 = kNoMap;
  record.map2 = kNoMap;
  record.param1 = record.param2 = record.param3 = record.param4 = record.param5 = record.param6 = record.param7 = 0;
  switch (number) {
    case kDualMap:
      record.map1 = a[1];
      record.map2 = a[2];
      record.param1 = u(3);
      record.param2 = u(4);
      break;
    case kGradient:
      record.param1 = u(1);
      record.param2 = u(2);
      break;
    case kRipple:
      record.map1 = a[1];
      record.param1 = u(2);
      record.param2 = u(3);
      record.param3 = u(4);
      break;
    case kTransform:
      record.param1 = u(1);
      record.param2 = u(2);
      record.param3 = u(3);
      record.param4 = u(4);
      record.param5 = u(5);
      record.param6 = u(6);
      record.param7 = u(7);
      break;
    default: record.param1 = u(1); break;
  }
  record.priority = unsigned_of(a.back());
  return record;
}

std::pair<std::int32_t, std::int32_t> property(const DisplayObject& object, std::uint32_t number) {
  const auto it = object.parameters.find(number);
  return it == object.parameters.end() ? std::pair(0, 0) : it->second;
}

std::int32_t low32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

Result create_effector(RuntimeState& runtime, GraphNeighbours& neighbours, std::uint16_t number,
                       std::span<const std::int32_t> a) {
  const std::size_t count = argument_count(number);
  if (count == 0) return refusal(fmt::format("91:{:02X}: not an effector configuration", number));
  if (a.size() < count) return refusal(fmt::format("91:{:02X}: takes {} arguments, {} given", number, count, a.size()));
  const std::int32_t priority = a[count - 1];
  const std::int32_t level = a[count - 2];
  const std::int32_t handle = a[0];
  if (auto checked = validate_priority(priority); !checked) return checked;
  if (auto checked = validate_effect_level(level); !checked) return checked;
  GraphState& graph = runtime.graph;
  const auto record = graph.effectors.find(handle);
  if (record == graph.effectors.end()) return refusal("無効なエフェクターハンドルが指定されました");
  if (number == kGradient && unsigned_of(a[1]) > 5)
    return refusal(fmt::format("指定されたグラデーションタイプ [ {} ] は無効です", a[1]));
  if (number == kTransform && (a[4] == 0 || a[5] == 0))
    return refusal(fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", a[4], a[5]));
  const BitmapSize screen = runtime.display.screen_size();
  EffectorState state;
  if (number == kDualMap || number == kRipple) {
    if (auto checked = check_map(runtime, number, a[1], true, screen, state.watched_bitmaps); !checked) return checked;
    if (number == kDualMap && a[2] != kNoMap)
      if (auto checked = check_map(runtime, number, a[2], false, screen, state.watched_bitmaps); !checked)
        return checked;
  }
  if (number == kRipple) {
    if (a[2] == 0) return refusal(fmt::format("無効なディスタンスの最大値 [ {} ] が指定されました", a[2]));
    state.ripple_samples = read_vector_map_cells(graph.vm_wave_slots, a[3], a[2], 0, unsigned_of(a[4]));
    if (!state.ripple_samples) return refusal(fmt::format("指定された波紋 [ {} ] は登録されていません", a[3]));
  }

  // Every check passed: the records change from here on.
  record->second = configured_record(record->second, number, a);
  state.previous_output = image::make_rgba_image(screen.width, screen.height);
  graph.effector_states.insert_or_assign(handle, std::move(state));
  if (number == kTransform) {
    DisplayObject& object = display_object_entry(graph, handle);
    for (const std::uint32_t key : {kSourceDelta, kAngleDelta, kScaleDelta, kEasingCurve}) object.parameters.erase(key);
    object.fixed_parameter = 0;
  }
  apply_object_display_settings(runtime, neighbours, handle, {.position = std::nullopt, .effect_mode = std::nullopt, .transparency = level, .priority = priority});
  update_effector(runtime, handle);
  std::string name = fmt::format("runtime:effector:{}", handle);
  (void)put_named_image(graph.images, name, image::make_rgba_image(screen.width, screen.height));
  register_runtime_layer(graph, handle, std::move(name), screen.width, screen.height);
  const auto enabled = graph.enabled_flags.find(handle);
  set_object_draw_enabled(graph, handle, enabled == graph.enabled_flags.end() ? 1 : enabled->second);
  neighbours.effects->render_map_filters(runtime);
  return {};
}

void update_effector(RuntimeState& runtime, std::int32_t handle) {
  GraphState& graph = runtime.graph;
  const auto record = graph.effectors.find(handle);
  const auto state = graph.effector_states.find(handle);
  const auto object = graph.display_objects.find(handle);
  if (record == graph.effectors.end() || state == graph.effector_states.end() || object == graph.display_objects.end())
    return;
  const EffectorObject& e = record->second;
  const DisplayObject& o = object->second;
  const std::int64_t strength = o.transparency;
  if (e.kind == kRippleKind) {
    std::optional<std::vector<std::int16_t>> samples =
        read_vector_map_cells(graph.vm_wave_slots, static_cast<std::int32_t>(e.param2),
                              static_cast<std::int32_t>(e.param1), property(o, kRipplePhase).second,
                              static_cast<std::uint32_t>(o.transparency));
    if (samples) state->second.ripple_samples = std::move(samples);
    return;
  }
  if (e.kind != kTransformKind) return;
  const std::int64_t p = static_cast<std::uint32_t>(o.fixed_parameter);
  const std::int64_t eased = ease_progress(static_cast<EaseKind>(property(o, kEasingCurve).first),
                                           static_cast<std::int32_t>(std::min<std::int64_t>(p, kProgressEnd)));
  const auto [source_dx, source_dy] = property(o, kSourceDelta);
  const auto [scale_dx, scale_dy] = property(o, kScaleDelta);
  const auto signed_param = [](std::uint32_t v) -> std::int64_t { return static_cast<std::int32_t>(v); };
  const auto scale = [&](std::uint32_t configured, std::int64_t delta) {
    return low32(kUnit + (((signed_param(configured) - kUnit + ((delta * p) >> 24)) * strength) >> 8));
  };
  EffectorState& s = state->second;
  s.source_x = low32(signed_param(e.param1) + ((std::int64_t{source_dx} * p) >> 24));
  s.source_y = low32(signed_param(e.param2) + ((std::int64_t{source_dy} * p) >> 24));
  s.angle = low32((strength * (signed_param(e.param3) + ((eased * property(o, kAngleDelta).first) >> 16))) >> 8);
  s.scale_x = scale(e.param4, scale_dx);
  s.scale_y = scale(e.param5, scale_dy);
}

namespace {

// One output pixel at the source position (u, v), any position: texels whose sample lies wholly inside
// the canvas are read directly, the edges go through the sampler, which reads outside texels as
// transparent black. Without filtering a sample is its texel.
void sample_at(const image::RgbaImage& canvas, std::uint32_t u, std::uint32_t v, bool bilinear, std::uint8_t* to) {
  const std::int64_t canvas_width = canvas.width, canvas_height = canvas.height;
  const std::size_t row_bytes = std::size_t{canvas.width} * 4;
  const std::int32_t tx = static_cast<std::int32_t>(u) >> 16, ty = static_cast<std::int32_t>(v) >> 16;
  if (!bilinear) {
    if (tx >= 0 && ty >= 0 && tx < canvas_width && ty < canvas_height)
      std::memcpy(to, canvas.pixels.data() + static_cast<std::size_t>(ty) * row_bytes + std::size_t(tx) * 4, 4);
    else
      std::memset(to, 0, 4);
    return;
  }
  const std::uint32_t fx = (u >> 12) & 15, fy = (v >> 12) & 15;
  const std::uint32_t packed =
      tx >= 0 && ty >= 0 && tx + 1 < canvas_width && ty + 1 < canvas_height
          ? mix_inner_texels(canvas.pixels.data() + static_cast<std::size_t>(ty) * row_bytes + std::size_t(tx) * 4,
                             row_bytes, fx, fy, 4)
          : sample_bilinear(canvas, tx, ty, fx, fy, 16);
  std::memcpy(to, &packed, 4);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {  // b > 0
  return a / b - (a % b != 0 && a < 0 ? 1 : 0);
}

// The columns [begin, end) of a row along which one coordinate, start + x * step read as a signed 32-bit
// number, lies in [low, high). The coordinate wraps in 32 bits; a row along which it would wrap has no
// such single range and gives nothing (its pixels are then tested one by one).
struct ColumnSpan {
  std::int64_t begin = 0, end = 0;
};
std::optional<ColumnSpan> columns_within(std::uint32_t start, std::uint32_t step, std::uint32_t width,
                                         std::int64_t low, std::int64_t high) {
  constexpr std::uint32_t kLongestRow = 1u << 24;
  if (width == 0 || width > kLongestRow) return std::nullopt;
  const std::int64_t first = static_cast<std::int32_t>(start), delta = static_cast<std::int32_t>(step);
  const std::int64_t last = first + delta * (std::int64_t{width} - 1);
  if (last < std::numeric_limits<std::int32_t>::min() || last > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  if (high <= low) return ColumnSpan{};
  std::int64_t begin = 0, end = 0;
  if (delta == 0) {
    if (first >= low && first < high) end = width;
  } else if (delta > 0) {
    // first + x delta >= low and < high: x from ceil((low - first) / delta) up to ceil((high - first) / delta).
    begin = -floor_div(first - low, delta);
    end = -floor_div(first - high, delta);
  } else {
    begin = floor_div(first - high, -delta) + 1;
    end = floor_div(first - low, -delta) + 1;
  }
  begin = std::clamp<std::int64_t>(begin, 0, width);
  end = std::clamp<std::int64_t>(end, begin, width);
  return ColumnSpan{begin, end};
}

// The columns where both coordinates lie in their ranges; nothing when either row wraps.
std::optional<ColumnSpan> both_within(std::optional<ColumnSpan> across, std::optional<ColumnSpan> down) {
  if (!across || !down) return std::nullopt;
  const std::int64_t begin = std::max(across->begin, down->begin);
  return ColumnSpan{begin, std::max(begin, std::min(across->end, down->end))};
}

// The texel under a 16.16 position already known to lie inside the canvas.
inline const std::uint8_t* texel_under(const std::uint8_t* texels, std::size_t row_bytes, std::uint32_t u,
                                       std::uint32_t v) {
  const std::int32_t tx = static_cast<std::int32_t>(u) >> 16, ty = static_cast<std::int32_t>(v) >> 16;
  return texels + static_cast<std::size_t>(ty) * row_bytes + static_cast<std::size_t>(tx) * 4;
}

// One inner pixel mixed a word at a time.
inline void mix_inner_pixel(const std::uint8_t* texels, std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                            std::uint8_t* to) {
  const std::uint32_t packed =
      mix_inner_texels(texel_under(texels, row_bytes, u, v), row_bytes, (u >> 12) & 15, (v >> 12) & 15, 4);
  std::memcpy(to, &packed, 4);
}

// The span of a row whose four texels all lie inside the canvas, without a test per pixel.
#if defined(__x86_64__)
// The row mixes of one pixel in all four channels: its texels (x, y), (x + 1, y) then (x, y + 1),
// (x + 1, y + 1), left and right bytes side by side, multiplied and added in pairs by the byte weights
// (16 - fx, fx) and shifted down by 4.
[[gnu::target("sse4.1")]] inline __m128i row_mixes(const std::uint8_t* p00, std::size_t row_bytes, __m128i weights) {
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p00));
  const __m128i bottom = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p00 + row_bytes));
  const __m128i pairs = _mm_shuffle_epi8(_mm_unpacklo_epi64(top, bottom), interleave);
  return _mm_srli_epi16(_mm_maddubs_epi16(pairs, weights), 4);
}

// The final mixes of two pixels from their row mixes: packed back to bytes, top and bottom side by side,
// multiplied and added by (16 - fy, fy) of each pixel and shifted down by 4; two pixels' four channels
// as eight 16-bit lanes.
[[gnu::target("sse4.1")]] inline __m128i column_mixes(__m128i first, __m128i second, __m128i weights) {
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i pairs = _mm_shuffle_epi8(_mm_packus_epi16(first, second), interleave);
  return _mm_srli_epi16(_mm_maddubs_epi16(pairs, weights), 4);
}

// The texel offsets (ty x row_bytes + tx x 4) and the weight words ((f << 8) | (16 - f), one per 32-bit
// lane) of four positions.
struct FourPositions {
  __m128i offsets, weights_x, weights_y;
};
[[gnu::target("sse4.1")]] inline FourPositions four_positions(__m128i u, __m128i v, __m128i row_bytes) {
  const __m128i fifteen = _mm_set1_epi32(15), sixteen = _mm_set1_epi32(16);
  const __m128i offsets =
      _mm_add_epi32(_mm_mullo_epi32(_mm_srai_epi32(v, 16), row_bytes), _mm_slli_epi32(_mm_srai_epi32(u, 16), 2));
  const __m128i fx = _mm_and_si128(_mm_srli_epi32(u, 12), fifteen), fy = _mm_and_si128(_mm_srli_epi32(v, 12), fifteen);
  return {offsets, _mm_or_si128(_mm_slli_epi32(fx, 8), _mm_sub_epi32(sixteen, fx)),
          _mm_or_si128(_mm_slli_epi32(fy, 8), _mm_sub_epi32(sixteen, fy))};
}

// The texel at one lane's offset.
template <int kLane>
[[gnu::target("sse4.1")]] inline const std::uint8_t* texel_at(const std::uint8_t* texels, __m128i offsets) {
  return texels + static_cast<std::uint32_t>(_mm_extract_epi32(offsets, kLane));
}

// Four pixels a round, their positions, offsets and weights worked out side by side in 32-bit lanes.
// Each pixel's texel pairs give, in one multiply-add of bytes by (16 - fx, fx), the mixes along both of
// its rows; two pixels' row mixes are packed back to bytes and mixed by (16 - fy, fy) the same way. Every
// sum stays below 2^12 and each shift drops the same bits as the word-wise mix of `mix_inner_texels`.
// The offsets are 32-bit: a canvas of 2 GiB or more takes the word-wise mix.
[[gnu::target("sse4.1")]] void mix_inner_span(const std::uint8_t* texels, std::size_t texel_bytes,
                                               std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                                               std::uint32_t du, std::uint32_t dv, std::uint8_t* to,
                                               std::size_t count) {
  std::size_t i = 0;
  if (texel_bytes <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // A turned row walks across the picture's rows, which the hardware's own prefetching does not
    // follow: the texels kAhead pixels on are asked for early, so their loads are under way when they
    // are mixed.
    constexpr std::uint32_t kAhead = 48;
    const __m128i stride = _mm_set1_epi32(static_cast<std::int32_t>(row_bytes));
    const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
    __m128i us = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(u)),
                               _mm_mullo_epi32(steps, _mm_set1_epi32(static_cast<std::int32_t>(du))));
    __m128i vs = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(v)),
                               _mm_mullo_epi32(steps, _mm_set1_epi32(static_cast<std::int32_t>(dv))));
    const __m128i du4 = _mm_set1_epi32(static_cast<std::int32_t>(du * 4)),
                  dv4 = _mm_set1_epi32(static_cast<std::int32_t>(dv * 4));
    const __m128i du_ahead = _mm_set1_epi32(static_cast<std::int32_t>(du * kAhead)),
                  dv_ahead = _mm_set1_epi32(static_cast<std::int32_t>(dv * kAhead));
    const __m128i lane0 = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
    const __m128i lane1 = _mm_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5);
    const __m128i lane2 = _mm_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9);
    const __m128i lane3 = _mm_setr_epi8(12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13);
    const __m128i lanes01 = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5);
    const __m128i lanes23 = _mm_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13);
    for (; i + 4 <= count; i += 4) {
      if (i + kAhead + 4 <= count) {
        const FourPositions ahead =
            four_positions(_mm_add_epi32(us, du_ahead), _mm_add_epi32(vs, dv_ahead), stride);
        const std::uint8_t* first = texel_at<0>(texels, ahead.offsets);
        _mm_prefetch(reinterpret_cast<const char*>(first), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(first + row_bytes), _MM_HINT_T0);
      }
      const FourPositions p = four_positions(us, vs, stride);
      const __m128i m0 = row_mixes(texel_at<0>(texels, p.offsets), row_bytes, _mm_shuffle_epi8(p.weights_x, lane0));
      const __m128i m1 = row_mixes(texel_at<1>(texels, p.offsets), row_bytes, _mm_shuffle_epi8(p.weights_x, lane1));
      const __m128i m2 = row_mixes(texel_at<2>(texels, p.offsets), row_bytes, _mm_shuffle_epi8(p.weights_x, lane2));
      const __m128i m3 = row_mixes(texel_at<3>(texels, p.offsets), row_bytes, _mm_shuffle_epi8(p.weights_x, lane3));
      const __m128i first = column_mixes(m0, m1, _mm_shuffle_epi8(p.weights_y, lanes01));
      const __m128i second = column_mixes(m2, m3, _mm_shuffle_epi8(p.weights_y, lanes23));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * 4), _mm_packus_epi16(first, second));
      us = _mm_add_epi32(us, du4);
      vs = _mm_add_epi32(vs, dv4);
    }
    u += static_cast<std::uint32_t>(i) * du;
    v += static_cast<std::uint32_t>(i) * dv;
  }
  for (; i < count; ++i, u += du, v += dv) mix_inner_pixel(texels, row_bytes, u, v, to + i * 4);
}

// Four pixels' weight words (the low half of each 32-bit lane), each four times over for the two pixels
// a 128-bit half holds.
[[gnu::target("avx2")]] inline __m256i spread_weights_avx2(__m128i four) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1, 0, 1, 0, 1, 8,
                                          9, 8, 9, 8, 9, 8, 9);
  return _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(four), spread);
}

// Two pixels' texel pairs at `first` and `second` (8 bytes each) in one 128-bit half, two more in the
// other.
[[gnu::target("avx2")]] inline __m256i texel_pairs_avx2(const std::uint8_t* p0, const std::uint8_t* p1,
                                                        const std::uint8_t* p2, const std::uint8_t* p3) {
  const auto pair = [](const std::uint8_t* first, const std::uint8_t* second) {
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first))),
                                         reinterpret_cast<const double*>(second)));
  };
  return _mm256_inserti128_si256(_mm256_castsi128_si256(pair(p0, p1)), pair(p2, p3), 1);
}

// Four pixels as `mix_inner_span` mixes them, two to a 128-bit half: their texel pairs from the row at
// each offset and the row below, mixed along both rows by (16 - fx, fx), packed back to bytes and mixed
// down the columns by (16 - fy, fy); four channels of pixels 0, 1 | 2, 3 as 16-bit lanes.
[[gnu::target("avx2")]] inline __m256i four_pixels_avx2(const std::uint8_t* texels, std::size_t row_bytes,
                                                        __m128i offsets, __m128i wx, __m128i wy) {
  const std::uint8_t* p0 = texels + static_cast<std::uint32_t>(_mm_cvtsi128_si32(offsets));
  const std::uint8_t* p1 = texels + static_cast<std::uint32_t>(_mm_extract_epi32(offsets, 1));
  const std::uint8_t* p2 = texels + static_cast<std::uint32_t>(_mm_extract_epi32(offsets, 2));
  const std::uint8_t* p3 = texels + static_cast<std::uint32_t>(_mm_extract_epi32(offsets, 3));
  // (a0 a1 a2 a3 b0 b1 b2 b3) as (a0 b0 a1 b1 ...), and the packed top mixes of two pixels then their
  // bottom mixes as (top, bottom) pairs per channel.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                                              3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i columns = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                           11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i top = _mm256_shuffle_epi8(texel_pairs_avx2(p0, p1, p2, p3), interleave);
  const __m256i bottom = _mm256_shuffle_epi8(
      texel_pairs_avx2(p0 + row_bytes, p1 + row_bytes, p2 + row_bytes, p3 + row_bytes), interleave);
  const __m256i x_weights = spread_weights_avx2(wx);
  const __m256i top_mix = _mm256_srli_epi16(_mm256_maddubs_epi16(top, x_weights), 4);
  const __m256i bottom_mix = _mm256_srli_epi16(_mm256_maddubs_epi16(bottom, x_weights), 4);
  const __m256i pairs = _mm256_shuffle_epi8(_mm256_packus_epi16(top_mix, bottom_mix), columns);
  return _mm256_srli_epi16(_mm256_maddubs_epi16(pairs, spread_weights_avx2(wy)), 4);
}

// Eight pixels at the positions (us, vs) as `four_pixels_avx2` mixes them, four at a time.
[[gnu::target("avx2")]] inline __m256i eight_pixels_avx2(const std::uint8_t* texels, std::size_t row_bytes,
                                                         __m256i stride, __m256i us, __m256i vs) {
  const __m256i fifteen = _mm256_set1_epi32(15), sixteen = _mm256_set1_epi32(16);
  const __m256i offsets = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(vs, 16), stride),
                                           _mm256_slli_epi32(_mm256_srai_epi32(us, 16), 2));
  const __m256i fx = _mm256_and_si256(_mm256_srli_epi32(us, 12), fifteen);
  const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(vs, 12), fifteen);
  const __m256i wx = _mm256_or_si256(_mm256_slli_epi32(fx, 8), _mm256_sub_epi32(sixteen, fx));
  const __m256i wy = _mm256_or_si256(_mm256_slli_epi32(fy, 8), _mm256_sub_epi32(sixteen, fy));
  const __m256i low = four_pixels_avx2(texels, row_bytes, _mm256_castsi256_si128(offsets),
                                       _mm256_castsi256_si128(wx), _mm256_castsi256_si128(wy));
  const __m256i high = four_pixels_avx2(texels, row_bytes, _mm256_extracti128_si256(offsets, 1),
                                        _mm256_extracti128_si256(wx, 1), _mm256_extracti128_si256(wy, 1));
  // The pack interleaves the halves (0 1 4 5 | 2 3 6 7); the permutation puts the pixels in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
}

// The cache lines a round at pixel i of a span asks for early. A turned row walks across the picture's
// rows, which the hardware's own prefetching does not follow: the texel pair rows 48 pixels on (while
// those are still within the span), and the bitmap row a picture row reads new, the one below the lower
// texels of the row before it, asked for two picture rows ahead, while two rows of work (of every layer
// drawn row by row) go by; one row ahead left many still on their way when read. None where there is
// nothing to ask for. The caller asks for them itself, since the compiler drops a call whose only effect
// is a prefetch.
struct LinesAhead {
  const char* pair = nullptr;   // the upper texels of a pixel pair 48 on; the lower ones a row below it
  const char* below = nullptr;  // the new bitmap row
};
inline LinesAhead lines_ahead(const std::uint8_t* texels, std::size_t texel_bytes, std::size_t row_bytes,
                              std::uint32_t u, std::uint32_t v, std::uint32_t du, std::uint32_t dv,
                              std::uint32_t du_row, std::uint32_t dv_row, std::size_t i, std::size_t count) {
  constexpr std::uint32_t kAhead = 48;  // as in the four-pixel loop
  LinesAhead ahead;
  if (i + kAhead + 8 <= count) {
    const std::uint8_t* first = texel_under(texels, row_bytes, u + kAhead * du, v + kAhead * dv);
    ahead.pair = reinterpret_cast<const char*>(first);
  }
  const std::uint32_t next_u = u + 2 * du_row, next_v = v + 2 * dv_row;
  const std::int64_t at = (std::int64_t{static_cast<std::int32_t>(next_v) >> 16} + 1) *
                              static_cast<std::int64_t>(row_bytes) +
                          std::int64_t{static_cast<std::int32_t>(next_u) >> 16} * 4;
  if (at >= 0 && at < static_cast<std::int64_t>(texel_bytes)) ahead.below = reinterpret_cast<const char*>(texels + at);
  return ahead;
}

// The positions of a round's eight pixels from (u, v) on, and their step to the next round.
struct EightPositions {
  __m256i us, vs, du8, dv8;
};
[[gnu::target("avx2")]] inline EightPositions eight_positions_avx2(std::uint32_t u, std::uint32_t v, std::uint32_t du,
                                                                  std::uint32_t dv) {
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return {_mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(u)),
                           _mm256_mullo_epi32(steps, _mm256_set1_epi32(static_cast<std::int32_t>(du)))),
          _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(v)),
                           _mm256_mullo_epi32(steps, _mm256_set1_epi32(static_cast<std::int32_t>(dv)))),
          _mm256_set1_epi32(static_cast<std::int32_t>(du * 8)), _mm256_set1_epi32(static_cast<std::int32_t>(dv * 8))};
}

// Whether eight consecutive pixels of a row with these steps read their texels from at most nine
// columns and three rows: a step across of at most one texel and a step down of less than a seventh.
bool steps_near_unit(std::uint32_t du, std::uint32_t dv) {
  const std::int64_t across = static_cast<std::int32_t>(du), down = static_cast<std::int32_t>(dv);
  return std::abs(across) <= kUnit && 7 * std::abs(down) < kUnit;
}

[[gnu::target("avx2")]] inline __m256i load_avx2(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
// Byte pairs multiplied and added by their weights, shifted down by 4.
[[gnu::target("avx2")]] inline __m256i mix_along_avx2(__m256i pairs, __m256i weights) {
  return _mm256_srli_epi16(_mm256_maddubs_epi16(pairs, weights), 4);
}
// upper + floor((under - upper) * weight / 16) per 16-bit lane.
[[gnu::target("avx2")]] inline __m256i mix_down_avx2(__m256i upper, __m256i under, __m256i weights) {
  return _mm256_add_epi16(upper, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(under, upper), weights), 4));
}

// Eight pixels whose texels all lie within nine columns from `top` (8 texels from it, 8 from the next
// one) of the rows at `top`, `middle` and `bottom`: each pixel's left and right texels are picked out of
// those loads by its column less the first one (`columns`), its texel pairs come from the top and middle
// rows, or from the middle and bottom ones where its row is the lower one (`lower`, all ones). The mixes
// are `four_pixels_avx2`'s: along each row by (16 - fx, fx) and shifted down by 4, then down the columns
// by (16 - fy, fy) and shifted down by 4, here as upper + floor((under - upper) fy / 16), the same sum.
[[gnu::target("avx2")]] inline __m256i eight_near_pixels_avx2(const std::uint8_t* top, const std::uint8_t* middle,
                                                              const std::uint8_t* bottom, __m256i columns,
                                                              __m256i lower, __m256i fx, __m256i fy) {
  const __m256i top_left = _mm256_permutevar8x32_epi32(load_avx2(top), columns);
  const __m256i top_right = _mm256_permutevar8x32_epi32(load_avx2(top + 4), columns);
  const __m256i middle_left = _mm256_permutevar8x32_epi32(load_avx2(middle), columns);
  const __m256i middle_right = _mm256_permutevar8x32_epi32(load_avx2(middle + 4), columns);
  const __m256i bottom_left = _mm256_permutevar8x32_epi32(load_avx2(bottom), columns);
  const __m256i bottom_right = _mm256_permutevar8x32_epi32(load_avx2(bottom + 4), columns);
  const __m256i upper_left = _mm256_blendv_epi8(top_left, middle_left, lower);
  const __m256i upper_right = _mm256_blendv_epi8(top_right, middle_right, lower);
  const __m256i under_left = _mm256_blendv_epi8(middle_left, bottom_left, lower);
  const __m256i under_right = _mm256_blendv_epi8(middle_right, bottom_right, lower);
  // Each pixel's weight word in both halves of its lane, then four times over for the pixels 0, 1 | 4, 5
  // that the low byte unpacks hold and the pixels 2, 3 | 6, 7 of the high ones.
  const __m256i wx = _mm256_or_si256(_mm256_slli_epi32(fx, 8), _mm256_sub_epi32(_mm256_set1_epi32(16), fx));
  const __m256i wx2 = _mm256_or_si256(wx, _mm256_slli_epi32(wx, 16));
  const __m256i fy2 = _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16));
  const __m256i wx_low = _mm256_unpacklo_epi32(wx2, wx2), wx_high = _mm256_unpackhi_epi32(wx2, wx2);
  const __m256i fy_low = _mm256_unpacklo_epi32(fy2, fy2), fy_high = _mm256_unpackhi_epi32(fy2, fy2);
  const __m256i upper_low = mix_along_avx2(_mm256_unpacklo_epi8(upper_left, upper_right), wx_low);
  const __m256i upper_high = mix_along_avx2(_mm256_unpackhi_epi8(upper_left, upper_right), wx_high);
  const __m256i under_low = mix_along_avx2(_mm256_unpacklo_epi8(under_left, under_right), wx_low);
  const __m256i under_high = mix_along_avx2(_mm256_unpackhi_epi8(under_left, under_right), wx_high);
  return _mm256_packus_epi16(mix_down_avx2(upper_low, under_low, fy_low),
                             mix_down_avx2(upper_high, under_high, fy_high));
}

// The eight-pixel rounds of a row whose steps are near one texel (`steps_near_unit`): consecutive pixels
// then read neighbouring texels, so two loads of eight texels per row serve all eight pixels instead of a
// load per texel pair. A round whose loads would reach past the bitmap's end (its last rows) takes the
// general round. Returns how many pixels it drew, a multiple of 8.
[[gnu::target("avx2")]] std::size_t mix_near_unit_span_avx2(const std::uint8_t* texels, std::size_t texel_bytes,
                                                            std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                                                            std::uint32_t du, std::uint32_t dv, std::uint32_t du_row,
                                                            std::uint32_t dv_row, std::uint8_t* to,
                                                            std::size_t count) {
  // The lane of a round's least column and row: its first pixel's, or its last's where the step goes back.
  const int lane_x = static_cast<std::int32_t>(du) < 0 ? 7 : 0, lane_y = static_cast<std::int32_t>(dv) < 0 ? 7 : 0;
  const std::uint32_t to_first_x = static_cast<std::uint32_t>(lane_x) * du;
  const std::uint32_t to_first_y = static_cast<std::uint32_t>(lane_y) * dv;
  const std::uint32_t to_last_y = static_cast<std::uint32_t>(7 - lane_y) * dv;
  const __m256i stride = _mm256_set1_epi32(static_cast<std::int32_t>(row_bytes));
  auto [us, vs, du8, dv8] = eight_positions_avx2(u, v, du, dv);
  const __m256i fifteen = _mm256_set1_epi32(15);
  constexpr std::uint32_t kAhead = 48;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8, u += 8 * du, v += 8 * dv) {
    if (i + kAhead + 8 <= count) {
      const std::uint8_t* first = texel_under(texels, row_bytes, u + kAhead * du, v + kAhead * dv);
      _mm_prefetch(reinterpret_cast<const char*>(first), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(first + row_bytes), _MM_HINT_T0);
    }
    if (const char* below = lines_ahead(texels, texel_bytes, row_bytes, u, v, du, dv, du_row, dv_row, i, count).below)
      _mm_prefetch(below, _MM_HINT_T0);
    const std::int64_t first_x = static_cast<std::int32_t>(u + to_first_x) >> 16;
    const std::int64_t first_y = static_cast<std::int32_t>(v + to_first_y) >> 16;
    const std::int64_t last_y = static_cast<std::int32_t>(v + to_last_y) >> 16;
    const auto top = static_cast<std::size_t>(first_y * static_cast<std::int64_t>(row_bytes) + first_x * 4);
    const std::size_t bottom = top + static_cast<std::size_t>(1 + last_y - first_y) * row_bytes;
    __m256i eight;
    if (bottom + 36 <= texel_bytes) {
      const __m256i tx = _mm256_srai_epi32(us, 16), ty = _mm256_srai_epi32(vs, 16);
      const __m256i columns = _mm256_sub_epi32(tx, _mm256_set1_epi32(static_cast<std::int32_t>(first_x)));
      const __m256i lower = _mm256_cmpgt_epi32(ty, _mm256_set1_epi32(static_cast<std::int32_t>(first_y)));
      eight = eight_near_pixels_avx2(texels + top, texels + top + row_bytes, texels + bottom, columns, lower,
                                     _mm256_and_si256(_mm256_srli_epi32(us, 12), fifteen),
                                     _mm256_and_si256(_mm256_srli_epi32(vs, 12), fifteen));
    } else {
      eight = eight_pixels_avx2(texels, row_bytes, stride, us, vs);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i * 4), eight);
    us = _mm256_add_epi32(us, du8);
    vs = _mm256_add_epi32(vs, dv8);
  }
  return i;
}

// Eight pixels a round, as `mix_inner_span`'s four: the same byte multiply-adds and shifts.
[[gnu::target("avx2")]] void mix_inner_span_avx2(const std::uint8_t* texels, std::size_t texel_bytes,
                                                  std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                                                  std::uint32_t du, std::uint32_t dv, std::uint32_t du_row,
                                                  std::uint32_t dv_row, std::uint8_t* to, std::size_t count) {
  std::size_t i = 0;
  if (texel_bytes <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    if (steps_near_unit(du, dv)) {
      i = mix_near_unit_span_avx2(texels, texel_bytes, row_bytes, u, v, du, dv, du_row, dv_row, to, count);
    } else {
      const __m256i stride = _mm256_set1_epi32(static_cast<std::int32_t>(row_bytes));
      auto [us, vs, du8, dv8] = eight_positions_avx2(u, v, du, dv);
      for (; i + 8 <= count; i += 8) {
        const std::uint32_t at_u = u + static_cast<std::uint32_t>(i) * du, at_v = v + static_cast<std::uint32_t>(i) * dv;
        const LinesAhead ahead =
            lines_ahead(texels, texel_bytes, row_bytes, at_u, at_v, du, dv, du_row, dv_row, i, count);
        if (ahead.pair) {
          _mm_prefetch(ahead.pair, _MM_HINT_T0);
          _mm_prefetch(ahead.pair + row_bytes, _MM_HINT_T0);
        }
        if (ahead.below) _mm_prefetch(ahead.below, _MM_HINT_T0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i * 4), eight_pixels_avx2(texels, row_bytes, stride, us, vs));
        us = _mm256_add_epi32(us, du8);
        vs = _mm256_add_epi32(vs, dv8);
      }
    }
  }
  mix_inner_span(texels, texel_bytes, row_bytes, u + static_cast<std::uint32_t>(i) * du,
                 v + static_cast<std::uint32_t>(i) * dv, du, dv, to + i * 4, count - i);
}
#else
void mix_inner_span(const std::uint8_t* texels, std::size_t, std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                    std::uint32_t du, std::uint32_t dv, std::uint8_t* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, u += du, v += dv) mix_inner_pixel(texels, row_bytes, u, v, to + i * 4);
}
#endif

// The widest loop the processor runs, unless the path asks for the four-pixel one.
void mix_inner_span_widest(const EffectorRows& rows, const std::uint8_t* texels, std::size_t texel_bytes,
                           std::size_t row_bytes, std::uint32_t u, std::uint32_t v, std::uint8_t* to,
                           std::size_t count) {
  const std::uint32_t du = rows.du, dv = rows.dv;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && rows.path == EffectorPath::Fast)
    return mix_inner_span_avx2(texels, texel_bytes, row_bytes, u, v, du, dv, rows.du_row, rows.dv_row, to, count);
#endif
  mix_inner_span(texels, texel_bytes, row_bytes, u, v, du, dv, to, count);
}

void copy_inner_span(const std::uint8_t* texels, std::size_t row_bytes, std::uint32_t u, std::uint32_t v,
                     std::uint32_t du, std::uint32_t dv, std::uint8_t* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, u += du, v += dv)
    std::memcpy(to + i * 4, texel_under(texels, row_bytes, u, v), 4);
}

}  // namespace

void render_effector_row(const image::RgbaImage& canvas, std::uint32_t width, std::uint32_t y, const EffectorRows& rows,
                         std::uint8_t* to) {
  const std::uint32_t u_row = rows.u_row + y * rows.du_row, v_row = rows.v_row + y * rows.dv_row;
  const std::uint32_t du = rows.du, dv = rows.dv;
  // A bilinear sample also reads the texel right of and below its own: it touches the canvas from one
  // texel before it, and lies wholly inside up to one texel before the far edge.
  const std::int64_t reach = rows.bilinear ? 1 : 0;
  const std::int64_t canvas_width = canvas.width, canvas_height = canvas.height;
  std::optional<ColumnSpan> touching, inside;
  if (rows.path != EffectorPath::Plain) {
    touching = both_within(columns_within(u_row, du, width, -reach * kUnit, canvas_width * kUnit),
                           columns_within(v_row, dv, width, -reach * kUnit, canvas_height * kUnit));
    inside = both_within(columns_within(u_row, du, width, 0, (canvas_width - reach) * kUnit),
                         columns_within(v_row, dv, width, 0, (canvas_height - reach) * kUnit));
  }
  std::uint32_t u = u_row, v = v_row;
  // The plain path, and a row along which a coordinate wraps, test every pixel.
  if (!touching || !inside) {
    for (std::uint32_t x = 0; x < width; ++x, u += du, v += dv)
      sample_at(canvas, u, v, rows.bilinear, to + std::size_t{x} * 4);
    return;
  }
  // Samples that touch no texel of the canvas are transparent black; those that touch it only in part
  // go through the sampler.
  const std::int64_t begin = std::clamp(inside->begin, touching->begin, touching->end);
  const std::int64_t end = std::clamp(inside->end, begin, touching->end);
  std::memset(to, 0, static_cast<std::size_t>(touching->begin) * 4);
  u += static_cast<std::uint32_t>(touching->begin) * du;
  v += static_cast<std::uint32_t>(touching->begin) * dv;
  std::int64_t x = touching->begin;
  for (; x < begin; ++x, u += du, v += dv) sample_at(canvas, u, v, rows.bilinear, to + x * 4);
  if (end > begin) {
    const auto count = static_cast<std::size_t>(end - begin);
    const std::size_t row_bytes = std::size_t{canvas.width} * 4;
    if (rows.bilinear)
      mix_inner_span_widest(rows, canvas.pixels.data(), canvas.pixels.size(), row_bytes, u, v, to + x * 4, count);
    else
      copy_inner_span(canvas.pixels.data(), row_bytes, u, v, du, dv, to + x * 4, count);
    u += static_cast<std::uint32_t>(count) * du;
    v += static_cast<std::uint32_t>(count) * dv;
    x = end;
  }
  for (; x < touching->end; ++x, u += du, v += dv) sample_at(canvas, u, v, rows.bilinear, to + x * 4);
  std::memset(to + x * 4, 0, static_cast<std::size_t>(width - x) * 4);
}

EffectorRows effector_rows(std::int32_t centre_x, std::int32_t centre_y, const EffectorTransform& values, bool bilinear,
                           EffectorPath path) {
  const double theta = -static_cast<double>(values.angle) * kRadiansPerFixedDegree;
  const double s = std::sin(theta), c = std::cos(theta);
  // The row steps come from the quarter-turned angle, as the stepper has always taken them.
  const double row_s = -std::cos(theta + std::numbers::pi / 2), row_c = std::sin(theta + std::numbers::pi / 2);
  const double kx = kUnit / static_cast<double>(unsigned_of(values.scale_x));
  const double ky = kUnit / static_cast<double>(unsigned_of(values.scale_y));
  const double cx = centre_x / double{kUnit}, cy = centre_y / double{kUnit};
  const double sx = values.source_x / double{kUnit}, sy = values.source_y / double{kUnit};
  return {wrap_to_u32((sx + (-cx * c - cy * s) * kx) * kUnit), wrap_to_u32((sy - (cy * c - cx * s) * ky) * kUnit),
          wrap_to_u32(c * kx * kUnit),                          wrap_to_u32(-s * ky * kUnit),
          wrap_to_u32(row_s * kx * kUnit),                      wrap_to_u32(row_c * ky * kUnit),
          bilinear,
          path};
}

image::RgbaImage render_effector(const image::RgbaImage& canvas, std::uint32_t width, std::uint32_t height,
                                 std::int32_t centre_x, std::int32_t centre_y, const EffectorTransform& values,
                                 bool bilinear, EffectorPath path) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  if (values.scale_x == 0 || values.scale_y == 0) return out;
  const EffectorRows rows = effector_rows(centre_x, centre_y, values, bilinear, path);
  for (std::uint32_t y = 0; y < height; ++y)
    render_effector_row(canvas, width, y, rows, out.pixels.data() + std::size_t{y} * width * 4);
  return out;
}

}  // namespace quillmere::app
