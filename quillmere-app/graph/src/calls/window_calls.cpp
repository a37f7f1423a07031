/*
 * Carries out the script's calls on window objects: each takes its arguments, checks them, changes
 * the window's record or the graph's maps, and answers with a value, nothing or a failure text.
 * Calls that take a handle run find_window_slot before they dereference the pointer from
 * window_record, and that order must be kept because the pointer is not tested again. Work that
 * reaches past the record goes to the message service or to shared helpers for creation, drawing
 * state, display settings and backgrounds. graph90_set_window_valid_region stores the region that
 * window_valid_region later reads, the one function here that tests the pointer itself.
 */
#include "quillmere-app/graph/src/calls/window_calls.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-vm/src/native/named_args.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kWindowCallTarget = "quillmere_app::graph::window_calls";

// A window side as a bitmap size: at least 1 pixel, truncated and held at the u32 range.
std::uint32_t window_capture_side(float side) {
  const double raised = std::max(static_cast<double>(side), 1.0);  // NaN raises to 1 as well
  // The limit is tested before the cast because converting a floating value outside the target's
  // range is undefined. The double holds 4294967295 exactly, which a float cannot. A side of 0.5
  // was raised to 1, and 640.9 becomes 640.
  if (raised >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(raised);
}

// A window side as the background binding checks it: truncated, negative and NaN as 0, held at u32.
std::uint32_t window_background_side(float side) {
  // Written as a negated test on purpose: a comparison with NaN is false, so NaN lands here
  // together with zero and negatives. The plain form side <= 0 would let it through to the cast.
  if (!(side > 0.0f)) return 0;
  // As a float this constant rounds up to 4294967296, so whatever passes below it is small enough
  // for the cast.
  if (side >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(side);
}

// Does not look at debug_ring_enabled itself. Callers test the flag first, which also spares them
// the formatting when the ring is off.
void window_debug_line(GraphCallContext& context, std::string line) {
  push_debug_log_line(context.runtime.graph_calls, std::move(line));
}

}  // namespace

vm::NativeCallResult graph90_create_window(GraphCallContext& context, vm::NativeCall& call) {
  // Arguments come off in reverse of the declared order, so height is popped before width;
  // swapping these two lines would swap the sides.
  const std::int32_t height = pop_int(call);
  const std::int32_t width = pop_int(call);
  std::expected<ObjectHandle, std::string> window =
      create_window_for_script(context.runtime, context.neighbours, width, height);
  if (!window) return fail(std::move(window.error()));
  QM_DEBUG(kWindowCallTarget, "GraphCreateWindowObject width={} height={} window={}", width, height, *window);
  return graph_call_results::answer(*window);
}

vm::NativeCallResult graph90_release_window(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t window = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The checks run from the handle to the processor, then the owner, so a window that is both
  // bound and owned is refused with the processor message.
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  // Only a configured processor holds on to its window; one never configured keeps the handle and lets go.
  const bool processor_bound = std::ranges::any_of(graph.icon_inputs, [&](const auto& entry) {
    return entry.second.window == window && entry.second.hover_tracking == 1;
  });
  if (processor_bound) return fail(std::string(kWindowUsedByProcessorMessage));
  if (graph.owners.contains(window)) return fail(std::string(kWindowHasOwnerMessage));
  // The service has the last word: a false here is reported like a bad handle, and the change
  // counter below stays as it was.
  if (!context.neighbours.messages->release_window(context.runtime, window))
    return fail(std::string(kInvalidWindowHandleMessage));
  // Counted after the release has succeeded, so a refused call does not signal a changed object
  // set.
  ++graph.object_set_changes;
  QM_DEBUG(kWindowCallTarget, "GraphReleaseWindowObject window={}", window);
  if (context.runtime.graph_calls.debug_ring_enabled) window_debug_line(context, fmt::format("release window #{}", window));
  return none();
}

vm::NativeCallResult graph90_set_window_composition_order(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t mode = pop_int(call);
  const std::int32_t window = pop_int(call);
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  // The cast turns a negative mode into a huge index, so one comparison refuses both ends: -1
  // becomes 4294967295, well above the table's 6 entries. The message still prints the signed
  // value.
  const auto index = static_cast<std::uint32_t>(mode);
  if (index >= kWindowCompositionOrders.size())
    return fail(fmt::format("無効な描画順序 [ {} ] が指定されました", mode));
  // The table row is copied into the record, not the mode number: mode 3 stores {1, 2, 0}.
  window_record(graph, window)->composition_order = kWindowCompositionOrders[index];
  QM_DEBUG(kWindowCallTarget, "GraphSetWindowCompositionOrder window={} mode={}", window, mode);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} composition-order={}", window, mode));
  return none();
}

vm::NativeCallResult graph90_render_window_to_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  // Arguments are taken by name, so the order of these two lines does not pair values with
  // parameters; it decides which missing argument is reported first.
  const std::expected<std::int32_t, std::string> window = vm::take_native_int(call, "source_window");
  if (!window) return fail(window.error());
  const std::expected<std::int32_t, std::string> bitmap = vm::take_native_int(call, "destination_bitmap");
  if (!bitmap) return fail(bitmap.error());
  if (auto finished = vm::finish_native_args(call); !finished) return fail(std::move(finished.error()));
  if (auto ok = validate_bitmap_number(*bitmap); !ok) return fail(std::move(ok.error()));
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, *window); !found) return fail(std::move(found.error()));
  const WindowObject& record = *window_record(graph, *window);
  // The size is recorded before the service is asked to draw and stays recorded if it draws
  // nothing. A window of 640.9 by 0.5 gives a bitmap of 640 by 1.
  graph.bitmap_sizes.insert_or_assign(
      *bitmap, BitmapSize{window_capture_side(record.width), window_capture_side(record.height)});
  const bool rendered = context.neighbours.messages->render_window_to_bitmap(context.runtime, *window, *bitmap);
  // The capture is a bitmap with alpha whether or not anything was drawn into it.
  graph.bitmap_formats.insert_or_assign(*bitmap, 2);
  QM_INFO(kWindowCallTarget, "GraphRenderWindowToBitmap window={} bitmap={} rendered={}", *window, *bitmap, rendered);
  return none();
}

vm::NativeCallResult graph90_set_window_draw_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t enabled = pop_int(call);
  const std::int32_t window = pop_int(call);
  if (auto found = find_window_slot(context.runtime.graph, window); !found) return fail(std::move(found.error()));
  // Any nonzero argument counts as on and is reduced to 1 before it is applied, so 5 and 1 have
  // the same effect.
  set_subtree_draw_enabled(context.runtime, window, enabled != 0 ? 1 : 0);
  QM_DEBUG(kWindowCallTarget, "GraphSetWindowDrawEnabled window={} enabled={}", window, enabled != 0);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} draw-enabled={}", window, enabled != 0));
  return none();
}

vm::NativeCallResult graph90_configure_window(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, 7);
  if (args.size() < 7) return none();
  const auto [window, x, y, blend, transparency, reserved, priority] =
      std::tuple{args[0], args[1], args[2], args[3], args[4], args[5], args[6]};
  // All four checks are evaluated when the list is built, and the loop then reports the first
  // failure in list order. With both a bad priority and a bad blend mode the script sees the
  // priority message, so reordering the list changes the answer.
  for (const GraphCheck& check : {validate_priority(priority), validate_effect_level(reserved),
                                  validate_effect_level(transparency), validate_effect_mode(blend)})
    if (!check) return fail(check.error());
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  WindowObject& record = *window_record(graph, window);
  // Position, blend mode and priority are written to the record and also passed on in the display
  // settings below, so both places need the same values. Transparency is not written here; it goes
  // through apply_object_display_settings alone.
  record.x = static_cast<float>(x);
  record.y = static_cast<float>(y);
  record.blend_mode = blend;
  record.priority = priority;
  apply_object_display_settings(context.runtime, context.neighbours, window,
                                DisplaySettings{IntPoint{x, y}, blend, transparency, priority});
  QM_DEBUG(kWindowCallTarget, "GraphConfigureWindowObject window={} x={} y={} blend={} transparency={} priority={}",
           window, x, y, blend, transparency, priority);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} pos=({},{}) blend={} transparency={} reserved={} priority={}",
                                           window, x, y, blend, transparency, reserved, priority));
  return none();
}

vm::NativeCallResult graph90_set_window_background(GraphCallContext& context, vm::NativeCall& call) {
  std::array<std::int32_t, 4> named{};  // source, frame context, decoration context, window
  // The order of the names must match the order of the structured binding below, since values are
  // stored by index. Moving one name without the other would hand, say, the frame context to the
  // window variable with no compile error.
  constexpr std::array<std::string_view, 4> kNames{"source_bitmap", "frame_error_context",
                                                   "decoration_error_context", "window"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::expected<std::int32_t, std::string> value = vm::take_native_int(call, kNames[i]);
    if (!value) return fail(value.error());
    named[i] = *value;
  }
  if (auto finished = vm::finish_native_args(call); !finished) return fail(std::move(finished.error()));
  const auto [source, frame, decoration, window] = named;
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  WindowObject& record = *window_record(graph, window);
  // A side under one pixel counts as zero here, so 0.5 is refused, although a capture of the same
  // window would raise it to 1. The test stands before the -1 branch, so removing a background
  // also needs a window with a size.
  if (window_background_side(record.width) == 0 || window_background_side(record.height) == 0)
    return fail(std::string(kWindowNotReadyMessage));
  bool retained = false;
  if (source == -1) {
    // The window's own registry entry is its picture; without it the window shows no background.
    graph.bitmap_slots.erase(window);
    record.bitmap_link.reset();
  } else {
    // The source is looked up before anything is bound, so an unknown bitmap leaves the window's
    // current background in place. The message lists the decoration and frame contexts beside the
    // source, their one use besides the debug line.
    if (!bitmap_image(context.runtime, context.neighbours, source))
      return fail(fmt::format(
          "指定されたビットマップのうち、いずれかは登録されていません\n\nDecoration [ {} ] , Frame [ {} ] , Back [ {} ]",
          decoration, frame, source));
    // The result does not decide the answer; it is kept for the two log lines.
    retained = set_window_background_bitmap(context.runtime, context.neighbours, window, source);
  }
  QM_DEBUG(kWindowCallTarget, "GraphSetWindowBackgroundBitmap window={} source={} retained={}", window, source,
           retained);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} background bitmap=#{} retained={} diagnostic=({},{})", window,
                                           source, retained, decoration, frame));
  return none();
}

vm::NativeCallResult graph90_set_window_isolated(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t enabled = pop_int(call);
  const std::int32_t window = pop_int(call);
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  WindowObject& record = *window_record(graph, window);
  const std::uint8_t isolated = enabled != 0 ? 1 : 0;
  // Compared before the write, since afterwards the two would always be equal. The flag was
  // reduced to 0 or 1 above, so switching on with 5 when it is already 1 reports no update.
  const bool updated = record.isolated != isolated;
  record.isolated = isolated;
  QM_DEBUG(kWindowCallTarget, "GraphSetWindowIsolatedComposition window={} enabled={}", window, isolated != 0);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} isolated-composition={} updated={}", window, isolated != 0,
                                           updated));
  return none();
}

vm::NativeCallResult graph90_set_window_valid_region(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, 5);
  if (args.size() < 5) return none();
  const auto [window, x, y, width, height] = std::tuple{args[0], args[1], args[2], args[3], args[4]};
  GraphState& graph = context.runtime.graph;
  if (auto found = find_window_slot(graph, window); !found) return fail(std::move(found.error()));
  WindowObject& record = *window_record(graph, window);
  // In 64 bits, so that no script value can wrap a bound back into the window.
  const std::int64_t limit_x = saturating_i32(record.width);
  const std::int64_t limit_y = saturating_i32(record.height);
  // The far edges are inclusive, hence the minus one. In a window 640 wide, x = 600 with width 40
  // gives right = 639 and passes; width 41 gives 640, which is not below the limit, and is
  // refused.
  const std::int64_t right = std::int64_t{x} + width - 1;
  const std::int64_t bottom = std::int64_t{y} + height - 1;
  const auto inside = [](std::int64_t value, std::int64_t limit) { return value >= 0 && value < limit; };
  if (!inside(x, limit_x) || !inside(right, limit_x) || !inside(y, limit_y) || !inside(bottom, limit_y))
    return fail(fmt::format(
        "ウィンドウの有効範囲として指定された値は無効です\n\n原点座標 [ {} , {} ] , 横幅 [ {} ] , 縦幅 [ {} ]", x, y,
        width, height));
  // Narrowing back to 32 bits loses nothing: both edges have just been shown to be at least 0 and
  // below a limit that came from a 32-bit value.
  record.valid_region = {x, y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
  // The window's text is laid out again inside the new region.
  context.neighbours.messages->clear_bitmap_text_caches(context.runtime, window);
  QM_DEBUG(kWindowCallTarget, "GraphSetWindowValidRegion window={} x={} y={} width={} height={}", window, x, y, width,
           height);
  if (context.runtime.graph_calls.debug_ring_enabled)
    window_debug_line(context, fmt::format("window #{} valid-region=({},{}) {}x{}", window, x, y, width, height));
  return none();
}

// A handle outside the range and one without a record both give an empty result, so the caller
// cannot tell them apart. The region is returned as a copy with inclusive edges: x = 10 and width
// 20 were stored as 10 and 29, so the width is right - left + 1.
std::optional<std::array<std::int32_t, 4>> window_valid_region(const GraphState& graph, std::int32_t window) {
  if (!is_window_handle(window)) return std::nullopt;
  const WindowObject* record = window_record(graph, window);
  if (record == nullptr) return std::nullopt;
  return record->valid_region;
}

}  // namespace quillmere::app
