/*
 * Stores display-wide settings in the graph state, where other graph code picks them up; no
 * drawing happens here. A handler pops its arguments in reverse call order, refuses values outside
 * their range, writes the setting and, for display enabling, display options and raster format,
 * also asks for a full redraw. Font registration additionally maintains a list with one entry for
 * each face, height, weight and italic combination. Its handler tests the ranges first to give a
 * specific error text, while upsert_font_registration drops an out-of-range entry silently.
 */
#include "quillmere-app/graph/src/calls/screen_calls.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kScreenTarget = "quillmere_app::graph::screen_calls";

constexpr std::int32_t kMaxFrameRate = 1000;
constexpr std::int32_t kMaxAntialiasLevel = 3;
// The font bounds are inclusive and shared by the register handler and font_ranges_hold. Keep both
// on these constants: if the list were stricter than the handler, a call could answer done without
// storing its font.
constexpr std::int32_t kMinFontHeight = 4, kMaxFontHeight = 200;
constexpr std::int32_t kMinFontWeight = 25, kMaxFontWeight = 200;
constexpr std::int32_t kMinFontId = 2;

vm::NativeCallResult screen_done() { return vm::NativeCallResult::done(vm::VmValue()); }
vm::NativeCallResult screen_fail(std::string text) { return vm::NativeCallResult::failed(std::move(text)); }

// An absent argument and a given 0 look the same to the callers of this helper.
std::int32_t pop_screen_int(vm::NativeCall& call) { return pop_call_int_arg(call.args).value_or(0); }
// Present and non-zero.
bool pop_screen_flag(vm::NativeCall& call) { return pop_call_int_arg(call.args).value_or(0) != 0; }

// The face is not looked at here. Height 4, weight 25 and font id 2 just pass; font id 1 fails.
bool font_ranges_hold(const FontRegistration& r) {
  return r.height >= kMinFontHeight && r.height <= kMaxFontHeight && r.weight >= kMinFontWeight &&
         r.weight <= kMaxFontWeight && r.font_id >= kMinFontId;
}

}  // namespace

vm::NativeCallResult graph90_request_redraw(GraphCallContext& context, vm::NativeCall& call) {
  const bool full = pop_screen_flag(call);
  std::uint8_t& request = context.runtime.graph.redraw_requested;
  // The old request is read in the same expression that replaces it. A pending full redraw has to
  // survive a later call with 0, or a change that asked for it, such as new display options, could
  // stay off the screen.
  request = full || request == kRedrawFull ? kRedrawFull : kRedrawNone;
  QM_DEBUG(kScreenTarget, "GraphRequestRedraw full={} request={}", full, request);
  return screen_done();
}

vm::NativeCallResult graph90_set_scheduler_gate(GraphCallContext& context, vm::NativeCall& call) {
  const bool gate = pop_screen_flag(call);
  context.runtime.graph.screen.presentation_gate = gate;
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("graph scheduler enabled={}", gate));
  QM_DEBUG(kScreenTarget, "GraphSetSchedulerEnabled enabled={}", gate);
  return screen_done();
}

vm::NativeCallResult graph90_set_frame_rate(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t rate = pop_screen_int(call);
  // Zero leaves before the division below, which it would break, and an absent argument takes the
  // same way out.
  if (rate == 0) return screen_done();
  if (rate < 0 || rate > kMaxFrameRate) return screen_fail(fmt::format("無効なフレームレート [ {} ] が指定されました", rate));
  ScreenSettings& screen = context.runtime.graph.screen;
  // Whole-number division rounds down: 60 gives 16 ms and 3 gives 333 ms. The upper limit of 1000
  // keeps the interval at 1 ms or more; 1001 would give 0.
  screen.frame_interval_ms = 1000 / rate;
  // Without this a deadline set under the old rate would stay in force, for up to a second after a
  // change from rate 1.
  screen.next_frame_deadline_ms = 0;
  QM_DEBUG(kScreenTarget, "GraphSetFrameRate rate={} interval_ms={}", rate, screen.frame_interval_ms);
  return screen_done();
}

vm::NativeCallResult graph90_set_center(GraphCallContext& context, vm::NativeCall& call) {
  // y was pushed last and so comes off first; swapping these two lines would swap the coordinates.
  const std::int32_t y = pop_screen_int(call);
  const std::int32_t x = pop_screen_int(call);
  context.runtime.graph.screen.centre = IntPoint{x, y};
  QM_DEBUG(kScreenTarget, "GraphSetCenter x={} y={}", x, y);
  return screen_done();
}

vm::NativeCallResult graph90_set_display_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t value = pop_screen_int(call);
  // The value is stored as given, not reduced to 0 or 1.
  context.runtime.graph.screen.display_enabled = value;
  context.runtime.graph.redraw_requested = kRedrawFull;
  QM_DEBUG(kScreenTarget, "GraphSetEnabled value={}", value);
  return screen_done();
}

vm::NativeCallResult graph90_set_default_priority(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t priority = pop_screen_int(call);
  // A refused priority leaves the former default in place.
  if (auto ok = validate_priority(priority); !ok) return screen_fail(std::move(ok.error()));
  context.runtime.graph.default_priority = priority;
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("default priority={}", priority));
  QM_DEBUG(kScreenTarget, "GraphSetDefaultPriority priority={}", priority);
  return screen_done();
}

vm::NativeCallResult graph90_set_display_options(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t transparency = pop_screen_int(call);
  const std::int32_t setting = pop_screen_int(call);
  // Only the transparency is range-checked; the setting is stored as given. The check stands
  // before both writes, so a refusal keeps the former pair together.
  if (auto ok = validate_effect_level(transparency); !ok) return screen_fail(std::move(ok.error()));
  ScreenSettings& screen = context.runtime.graph.screen;
  screen.windows_shown = setting;
  screen.window_transparency = transparency;
  context.runtime.graph.redraw_requested = kRedrawFull;
  QM_DEBUG(kScreenTarget, "GraphSetDisplayOptions setting={} transparency={}", setting, transparency);
  return screen_done();
}

vm::NativeCallResult graph90_set_raster_format_mode(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t level = pop_screen_int(call);
  // Level 3 is stored and 4 is refused, with neither the level nor the redraw request touched.
  if (level > kMaxAntialiasLevel)
    return screen_fail(fmt::format("無効なアンチエイリアスレベル [ {} ] が指定されました", level));
  context.runtime.graph.screen.antialias_level = level;
  context.runtime.graph.redraw_requested = kRedrawFull;
  QM_DEBUG(kScreenTarget, "GraphSetRasterFormatMode level={}", level);
  return screen_done();
}

vm::NativeCallResult graph90_register_font(GraphCallContext& context, vm::NativeCall& call) {
  FontRegistration r;
  // The fields fill in reverse call order: a call with 0, 24, 100, 1, 2 gives font id 2, italic
  // on, weight 100, height 24 and face 0.
  r.font_id = pop_screen_int(call);
  r.italic = pop_screen_flag(call);
  r.weight = pop_screen_int(call);
  r.height = pop_screen_int(call);
  r.face = pop_screen_int(call);
  // The slot test comes first, so an unknown face is reported even when the size is wrong too.
  if (!context.neighbours.fonts->font_slot_registered(context.runtime, r.face))
    return screen_fail(fmt::format("無効なフォント番号 [ {} ] が指定されました", r.face));
  if (r.height < kMinFontHeight || r.height > kMaxFontHeight)
    return screen_fail(fmt::format("無効なフォントサイズ [ {} ] が指定されました", r.height));
  if (r.weight < kMinFontWeight || r.weight > kMaxFontWeight)
    return screen_fail(fmt::format("無効なフォント幅 [ {} ] が指定されました", r.weight));
  if (r.font_id < kMinFontId) return screen_fail(fmt::format("無効なキャッシュ量 [ {} ] が指定されました", r.font_id));
  GraphState& graph = context.runtime.graph;
  // The checks above cover the ranges that the list function tests, so it cannot drop this
  // registration, and the height stored next belongs to a listed font.
  upsert_font_registration(graph.font_registrations, r);
  graph.registered_font_height = static_cast<float>(r.height);
  QM_DEBUG(kScreenTarget, "GraphRegisterFont face={} height={} weight={} italic={} font_id={}", r.face, r.height,
           r.weight, r.italic, r.font_id);
  return screen_done();
}

void upsert_font_registration(std::vector<FontRegistration>& list, const FontRegistration& registration) {
  // Face 0 skips the range test and is listed with whatever values it carries.
  if (registration.face != 0 && !font_ranges_hold(registration)) return;
  // The font id is left out of the key because it is the value being replaced. Registering face 0,
  // height 24, weight 100, upright with id 2 and again with id 5 leaves one entry with id 5.
  const auto same_key = [&](const FontRegistration& e) {
    return e.face == registration.face && e.height == registration.height && e.weight == registration.weight &&
           e.italic == registration.italic;
  };
  if (const auto it = std::ranges::find_if(list, same_key); it != list.end()) {
    // Updating in place keeps the entry's position in the list, and the early return prevents a
    // second entry with the same key.
    it->font_id = registration.font_id;
    return;
  }
  list.push_back(registration);
}

}  // namespace quillmere::app
