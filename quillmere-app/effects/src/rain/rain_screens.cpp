#include "quillmere-app/effects/src/rain/rain_screens.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

using vm::NativeCallResult;
using vm::VmValue;

constexpr std::string_view kInvalidRainHandle = "無効なレインスクリーンハンドルが指定されました";
constexpr std::string_view kNoMoreRainScreens = "これ以上、レインスクリーンオブジェクトを生成することはできません";
constexpr std::int64_t kMaxRainArea = 0x1000000;
constexpr std::uint32_t kGreyFormat = 3;

// How many arguments each call takes.
std::size_t rain_argument_count(std::uint16_t number) {
  switch (number) {
    case 0x41: return 1;
    case 0x45: return 6;
    case 0x46: return 7;
    case 0x4C:
    case 0x4D: return 4;
    default: return 2;
  }
}

NativeCallResult fail(std::string text) { return NativeCallResult::failed(std::move(text)); }
NativeCallResult done() { return NativeCallResult::done(VmValue::None()); }

// The zero-value message of a size or time parameter.
NativeCallResult zero_value(std::string_view name) { return fail(fmt::format("無効な{} [ 0 ] が指定されました", name)); }

RainScreenRecord* find_screen(GraphState& graph, std::int32_t handle) {
  const auto found = graph.rain_screens.find(static_cast<ObjectHandle>(handle));
  return found == graph.rain_screens.end() ? nullptr : &found->second;
}

bool has_node(const GraphState& graph, ObjectHandle handle) { return graph.objects.nodes.contains(handle); }

NativeCallResult create_rain_screen(GraphState& graph, std::int32_t width, std::int32_t height) {
  if (graph.rain_screens.size() >= static_cast<std::size_t>(kRainScreenSlots))
    return fail(std::string(kNoMoreRainScreens));
  if (width < 1 || height < 1 || std::int64_t{width} * height > kMaxRainArea)
    return fail(fmt::format("無効なスクリーンサイズ [ {} , {} ] が指定されました", width, height));
  ObjectHandle handle = 0;
  for (std::int32_t slot = 0; slot < kRainScreenSlots && handle == 0; ++slot) {
    const ObjectHandle candidate = kRainScreenFamily + slot;
    if (!graph.rain_screens.contains(candidate)) handle = candidate;
  }
  if (handle == 0) return NativeCallResult::done(VmValue::Int(0));
  RainScreenRecord screen;
  screen.width = width;
  screen.height = height;
  screen.handle = handle;
  graph.rain_screens.emplace(handle, screen);
  (void)ensure_object_node(graph, handle, GraphObjectKind::RainScreen);
  graph.enabled_flags[handle] = 1;
  (void)display_object_entry(graph, handle);
  return NativeCallResult::done(VmValue::Int(handle));
}

NativeCallResult set_rain_texture(RuntimeState& runtime, RainScreenRecord& screen, std::int32_t bitmap) {
  if (bitmap != -1) {
    const BitmapInfo info = query_bitmap_info(runtime, bitmap);
    if (!info.valid) return fail(fmt::format("指定されたマスキング用ビットマップ [ {} ] は存在しません", bitmap));
    const BitmapSize screen_size = runtime.display.screen_size();
    if (info.format != kGreyFormat || info.width != screen_size.width || info.height != screen_size.height)
      return fail(fmt::format("指定されたマスキング用ビットマップ [ {} ] はグレイスケールではない、"
                              "或いはレインスクリーンとサイズが一致しません",
                              bitmap));
  }
  screen.texture = bitmap;
  return done();
}

// UserC0_45: the value checks come before the handle's.
NativeCallResult configure_rain_display(GraphState& graph, const std::vector<std::int32_t>& a) {
  const std::int32_t x = a[1], y = a[2], blend_mode = a[3], transparency = a[4], priority = a[5];
  if (static_cast<std::uint32_t>(priority) > 0xFFFF)
    return fail(fmt::format("無効なプライオリティ [ {} ] が指定されました", priority));
  if (auto level = validate_effect_level(transparency); !level) return fail(std::move(level).error());
  if (auto mode = validate_effect_mode(blend_mode); !mode) return fail(std::move(mode).error());
  RainScreenRecord* screen = find_screen(graph, a[0]);
  if (!screen) return fail(std::string(kInvalidRainHandle));
  screen->x = x;
  screen->y = y;
  screen->blend_mode = blend_mode;
  screen->transparency = transparency;
  screen->priority = priority;
  if (has_node(graph, screen->handle)) {
    DisplayObject& object = display_object_entry(graph, screen->handle);
    object.blend_mode = blend_mode;
    object.transparency = transparency;
    set_node_priority(graph, screen->handle, priority);
  }
  return done();
}

NativeCallResult serve(RuntimeState& runtime, GraphNeighbours& neighbours, std::uint16_t number,
                       const std::vector<std::int32_t>& a) {
  GraphState& graph = runtime.graph;
  switch (number) {
    case 0x40: return create_rain_screen(graph, a[0], a[1]);
    case 0x45: return configure_rain_display(graph, a);
    case 0x4F: {
      const std::int32_t step_value = a[0], frequency = a[1];
      if (frequency < 1 || frequency > 1000)
        return fail(fmt::format("無効なフレームレート [ {} ] が指定されました", frequency));
      graph.rain_interval_ms = 1000 / frequency;
      graph.rain_step_value = step_value;
      graph.rain_accumulator_ms = 0;
      return done();
    }
    default: break;
  }
  RainScreenRecord* screen = find_screen(graph, a[0]);
  if (!screen) return fail(std::string(kInvalidRainHandle));
  const ObjectHandle handle = screen->handle;
  switch (number) {
    case 0x41:
      graph.rain_screens.erase(static_cast<ObjectHandle>(a[0]));
      if (has_node(graph, handle)) (void)destroy_object(runtime, neighbours, handle);
      return done();
    case 0x42:
      screen->initialised = 1;
      screen->drop_count = a[1] > 0 ? static_cast<std::uint64_t>(a[1]) : 0;
      return done();
    case 0x43: return set_rain_texture(runtime, *screen, a[1]);
    case 0x44:
      screen->enabled = a[1] != 0 ? 1 : 0;
      if (has_node(graph, handle)) set_object_enabled(runtime, handle, a[1] != 0 ? 1 : 0);
      return done();
    case 0x46:
      screen->min_x = a[1], screen->min_y = a[2], screen->min_z = a[3];
      screen->max_x = a[4], screen->max_y = a[5], screen->max_z = a[6];
      return done();
    case 0x47:
      if (a[1] == 0) return zero_value("ステージ当たりの落下距離");
      screen->drop_width = static_cast<std::int32_t>(static_cast<std::uint32_t>(a[1]) << 8);
      return done();
    case 0x48:
      if (a[1] == 0) return zero_value("雨の長さ");
      screen->drop_height = static_cast<std::int32_t>(static_cast<std::uint32_t>(a[1]) << 8);
      return done();
    case 0x49: screen->colour = a[1]; return done();
    case 0x4A: screen->density = a[1]; return done();
    case 0x4B:
      if (a[1] == 0) return zero_value("ステージ当たりの時間");
      screen->speed = a[1];
      return done();
    case 0x4C: screen->origin_x = a[1], screen->origin_y = a[2], screen->origin_z = a[3]; return done();
    case 0x4D: screen->direction_x = a[1], screen->direction_y = a[2], screen->direction_z = a[3]; return done();
    case 0x4E:
      if (a[1] == 0) return zero_value("プロジェクション値");
      screen->length = a[1];
      return done();
    default: return NativeCallResult::not_handled();
  }
}

}  // namespace

NativeCallResult rain_screen_call(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  if (call.group != 0xC0 || call.number < 0x40 || call.number > 0x4F) return NativeCallResult::not_handled();
  const std::size_t count = rain_argument_count(call.number);
  const CallArgs popped = pop_call_args(call.args, count);
  // A call record short of values would leave the call without its arguments: refused by name.
  if (popped.size() < count)
    return fail(fmt::format("UserC0:{:02X} expected {} arguments, got {}", call.number, count, popped.size()));
  std::vector<std::int32_t> in_call_order(count);
  std::transform(popped.rbegin(), popped.rend(), in_call_order.begin(), call_arg_as_int);
  return serve(runtime, neighbours, call.number, in_call_order);
}

void advance_rain_timing(GraphState& graph, std::int64_t elapsed_ms) {
  const std::int64_t e = std::max<std::int64_t>(elapsed_ms, 0);
  graph.rain_accumulator_ms = graph.rain_accumulator_ms > std::numeric_limits<std::int64_t>::max() - e
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : graph.rain_accumulator_ms + e;
  const std::int64_t interval = graph.rain_interval_ms >= 2 ? graph.rain_interval_ms : 1;
  const std::int64_t steps = graph.rain_accumulator_ms / interval;
  if (steps <= 0) return;
  graph.rain_steps = graph.rain_steps > std::numeric_limits<std::int64_t>::max() - steps
                         ? std::numeric_limits<std::int64_t>::max()
                         : graph.rain_steps + steps;
  graph.rain_accumulator_ms %= interval;
}

}  // namespace quillmere::app
