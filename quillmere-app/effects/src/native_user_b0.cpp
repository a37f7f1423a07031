/*
 * Answers the script calls of group 0xB0: user_b0_dispatch lets through the numbers user_b0_serves
 * accepts and hands each to a handler. A handler takes its arguments off the end of the call's
 * list, last argument first, checks them, changes the runtime state and returns a value, a refusal
 * text or nothing. Window, edit control and dialog calls leave records in RuntimeState for other
 * code to act on. Debug windows, font names, registered font resources and font aliases live in
 * one UserB0Tables object that the runtime owns and that is created on first need. Handlers that
 * only look something up use find_user_b0_tables, which creates nothing.
 */
#include "quillmere-app/effects/src/native_user_b0.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/effects/src/user_b0_shake.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/host/src/sjis_fit.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using vm::VmValue;
using Level = platform::log::Level;

constexpr std::string_view kLogTarget = "quillmere_app::effects";
constexpr std::string_view kInvalidSpriteHandle = "無効なスプライトハンドルが指定されました";
// The refusal for a bad debug window handle in the drawing and field calls; closing a window
// answers with the next text instead.
constexpr std::string_view kInvalidChildWindow = "無効なチャイルドウィンドウハンドルが指定されました";
constexpr std::string_view kInvalidChildChildWindow = "無効なチャイルドチャイルドウィンドウハンドルが指定されました";
constexpr std::string_view kNoMoreChildWindows = "これ以上、チャイルドウィンドウを生成することはできません";
constexpr std::string_view kWallpaperRefused = "unsupported desktop wallpaper capability";

// The three ways a handler ends: done with an integer, done with an empty value, or failed with a
// text for the script's error.
NativeCallResult answer(std::int32_t value) { return NativeCallResult::done(VmValue::Int(value)); }
NativeCallResult none() { return NativeCallResult::done(VmValue::None()); }
NativeCallResult refuse(std::string text) { return NativeCallResult::failed(std::move(text)); }

// Where no integer can be taken the argument counts as 0, so a short argument list is not refused
// here; it meets the handler's own range checks as a 0.
std::int32_t pop_int(vm::NativeCall& call) { return pop_call_int_arg(call.args).value_or(0); }
std::string pop_text(vm::NativeCall& call) { return pop_call_string_arg(call.args).value_or(std::string()); }
// A flag is set by a non-zero integer only.
bool pop_flag(vm::NativeCall& call) {
  // A missing argument reads as false.
  if (call.args.empty()) return false;
  // The value comes off the list whatever its type, so the arguments below it stay in line for the
  // next pops.
  const VmValue value = std::move(call.args.back());
  call.args.pop_back();
  return value.is_int() && value.as_int() != 0;
}

// Adds in 64 bits and clamps, so 2147483647 + 1 stays 2147483647. The edge tests below depend on
// it: a wrapped, negative sum would pass as inside the window.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
// One comparison covers negatives too: -1 becomes 4294967295, above any upper bound passed here.
// Both bounds are allowed values. With high below low every value is outside, as when the display
// width is 0 and the minimum is 8.
bool outside_unsigned(std::int32_t value, std::uint32_t low, std::uint32_t high) {
  const auto u = static_cast<std::uint32_t>(value);
  return u < low || u > high;
}
std::string bracketed(std::int32_t value) { return fmt::format("[ {} ]", value); }
std::string with_value(std::string_view prefix, std::int32_t value, std::string_view suffix) {
  return fmt::format("{}{}{}", prefix, bracketed(value), suffix);
}

// --- The main window ---

// The host has no desktop: a display side the runtime does not know is the logical screen's.
struct MainWindow {
  // The window size is the logical screen's size, so with an unknown display both pairs are equal.
  std::int32_t display_width = 0, display_height = 0;
  std::int32_t window_width = 0, window_height = 0;
};
// Each display side falls back by itself: a known width of 1920 with a height of 0 and an 800 x
// 600 screen gives a 1920 x 600 display.
MainWindow main_window(const RuntimeState& runtime) {
  const WindowState& window = runtime.system.window;
  const std::int32_t screen_width = runtime.display.width();
  const std::int32_t screen_height = runtime.display.height();
  return {window.display.width > 0 ? window.display.width : screen_width,
          window.display.height > 0 ? window.display.height : screen_height, screen_width, screen_height};
}

// Both callers rule out full screen before they come here, and the known mark is set together with
// the coordinates.
void place_window(RuntimeState& runtime, std::int32_t x, std::int32_t y) {
  WindowState& window = runtime.system.window;
  window.window_placement_known = 1;
  window.position_x = x;
  window.position_y = y;
}

// The number's range and the bitmap's existence are both checked before any state changes, so a
// refused call leaves the earlier request and window record as they were.
NativeCallResult draw_bitmap_to_window(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  if (GraphCheck ok = validate_bitmap_number(bitmap); !ok) return refuse(ok.error());
  if (!runtime.graph.bitmap_slots.contains(bitmap))
    return refuse(with_value("指定されたビットマップ ", bitmap, " は存在しません"));
  // One request is held: a later call replaces it.
  runtime.user_dialogs.window_bitmap_request = {1, x, y, bitmap};
  // An existing record keeps its other settings and only moves and shows; a new one is made at the
  // bitmap's size. The pointer goes straight into the graph's window table, so the writes below
  // change the stored record.
  WindowObject* record = window_record(runtime.graph, bitmap);
  if (record == nullptr) {
    const BitmapInfo info = query_bitmap_info(runtime, bitmap);
    record = &runtime.graph.windows.insert_or_assign(bitmap, new_window_record(bitmap, info.width, info.height, false))
                  .first->second;
  }
  record->x = static_cast<float>(x);
  record->y = static_cast<float>(y);
  record->shown = 1;
  return none();
}

// Answers 0 in full screen and 1 once placed. On a 1920 x 1080 display an 800 x 600 window goes to
// 560, 240; a window larger than the display goes to 0 on that axis instead of a negative
// position.
NativeCallResult center_main_window(RuntimeState& runtime) {
  if (runtime.system.window.fullscreen != 0) return answer(0);
  const MainWindow w = main_window(runtime);
  const std::int32_t x = std::max(w.display_width - std::max(w.window_width, 1), 0) / 2;
  const std::int32_t y = std::max(w.display_height - std::max(w.window_height, 1), 0) / 2;
  place_window(runtime, x, y);
  return answer(1);
}

NativeCallResult set_main_window_position(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const MainWindow w = main_window(runtime);
  // The whole window must lie on the display: 800 wide on 1920, x = 1120 fits and x = 1121 does
  // not. A position that does not fit is answered with 0, not refused as an error.
  const bool fits = x >= 0 && y >= 0 && runtime.system.window.fullscreen == 0 &&
                    saturating_add(w.window_width, x) <= w.display_width &&
                    saturating_add(w.window_height, y) <= w.display_height;
  if (!fits) return answer(0);
  place_window(runtime, x, y);
  return answer(1);
}

// --- The cursor ---

void set_system_cursor_shown(CursorIdleState& cursor, std::uint8_t shown) {
  // The two fields are written together so that they agree after each change made here.
  cursor.system_cursor_visible = shown;
  cursor.system_cursor_state = shown;
}

NativeCallResult bind_cursor_object(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  const std::int32_t y_offset = pop_int(call);
  const std::int32_t x_offset = pop_int(call);
  const std::int32_t object = pop_int(call);
  // Object 0 means unbind, so it skips the handle check.
  if (object != 0 && !is_known_handle(runtime, neighbours, object)) return refuse(std::string(kInvalidSpriteHandle));
  CursorIdleState& cursor = runtime.input.cursor;
  if (object == 0) {
    cursor.object.reset();
    // Without an idle timeout the system cursor comes back at once; with one it follows the awake
    // state, so a cursor that has gone idle stays hidden.
    const std::uint8_t shown = cursor.timeout_ms == 0 ? 1 : cursor.awake;
    if (shown != cursor.system_cursor_visible) set_system_cursor_shown(cursor, shown);
    return none();
  }
  // A new object replaces the one bound before; that earlier object's enabled state is not touched
  // here.
  cursor.object = object;
  cursor.x_offset = x_offset;
  cursor.y_offset = y_offset;
  // The bound object stands in for the system cursor, so a visible system cursor is hidden.
  if (cursor.system_cursor_visible == 1) set_system_cursor_shown(cursor, 0);
  // With an idle timeout the object takes on the awake state at once; without one its enabled
  // state is left as the script set it.
  if (cursor.timeout_ms != 0) set_object_enabled(runtime, object, cursor.awake);
  // Comes last, so that the tick already finds the binding, the offsets and the visibility set
  // above.
  tick_user_b0_shake_and_cursor(runtime, 0);
  return none();
}

NativeCallResult shake_screen(RuntimeState& runtime, vm::NativeCall& call) {
  // All seven arguments are taken before the first check, so each refusal leaves the argument list
  // equally consumed.
  ScreenShakeStart start;
  start.lock_renderer = pop_flag(call);
  start.updates_per_second = pop_int(call);
  start.damping_percent = pop_int(call);
  start.cycle_count = pop_int(call);
  start.oscillation_ticks = pop_int(call);
  start.amplitude = pop_int(call);
  start.direction_mode = pop_int(call);
  // The cast folds the negative test in: -1 becomes 4294967295 and is refused, leaving modes 0 to
  // 3.
  if (static_cast<std::uint32_t>(start.direction_mode) >= 4)
    return refuse(with_value("無効な振動パターン ", start.direction_mode, " が指定されました"));
  if (start.oscillation_ticks < 1) return refuse(with_value("無効な周波数 ", start.oscillation_ticks, " が指定されました"));
  if (start.cycle_count < 1) return refuse(with_value("無効な繰り返し回数 ", start.cycle_count, " が指定されました"));
  if (start.updates_per_second < 1)
    return refuse(with_value("無効なフレームレート ", start.updates_per_second, " が指定されました"));
  // Needs at least one update per oscillation tick: 30 updates with 31 ticks are refused.
  if (start.updates_per_second < start.oscillation_ticks)
    return refuse(with_value("無効なフレームレート ", start.updates_per_second,
                             " が指定されました\n\nフレームレートは周波数より高くなければなりません"));
  // Amplitude and damping go on without a check here. The start can still refuse, and its text
  // then becomes the call's refusal.
  if (auto started = start_user_b0_shake(runtime, start); !started) return refuse(std::move(started).error());
  return none();
}

// --- Debug windows ---

std::optional<std::size_t> well_formed_slot(std::int32_t handle) {
  // A handle is kDebugWindowHandleBase in the upper 24 bits and the slot in the low byte, so base
  // | 3 gives slot 3. This checks the form only; whether a window is open in that slot is for the
  // caller to see.
  const auto h = static_cast<std::uint32_t>(handle);
  if ((h & 0xFFFFFF00u) != kDebugWindowHandleBase || (h & 0xFFu) >= kDebugWindowSlots) return std::nullopt;
  return h & 0xFFu;
}

// The debug window of a handle in use, or the refusal.
std::expected<DebugWindow*, std::string> debug_window(RuntimeState& runtime, std::int32_t handle) {
  const std::optional<std::size_t> slot = well_formed_slot(handle);
  if (!slot) return std::unexpected(std::string(kInvalidChildWindow));
  // Looking up a window builds the tables when there are none yet; their slots are then empty and
  // the handle is refused.
  std::optional<DebugWindow>& window = user_b0_tables(runtime).debug_windows[*slot];
  if (!window) return std::unexpected(std::string(kInvalidChildWindow));
  // Points into the slot itself, so it is good until that window is closed; handlers use it within
  // one call and do not keep it.
  return &*window;
}

NativeCallResult create_debug_window(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t height = pop_int(call);
  const std::int32_t width = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  std::string title = pop_text(call);
  // Both sides may be 32 to 2048. The size is checked before a slot is looked for, so a bad size
  // is reported even when all slots are taken.
  if (outside_unsigned(width, 32, 2048) || outside_unsigned(height, 32, 2048))
    return refuse(fmt::format("無効なウィンドウサイズ [ {} , {} ] が指定されました", width, height));
  auto& slots = user_b0_tables(runtime).debug_windows;
  // The first empty slot wins, so the handle of a closed window is given out again by a later
  // create.
  const auto free = std::ranges::find_if(slots, [](const std::optional<DebugWindow>& w) { return !w.has_value(); });
  if (free == slots.end()) return refuse(std::string(kNoMoreChildWindows));
  DebugWindow window;
  window.title = std::move(title);
  window.x = x, window.y = y, window.width = width, window.height = height;
  *free = std::move(window);
  const auto slot = static_cast<std::uint32_t>(free - slots.begin());
  // The inverse of well_formed_slot: the slot fills the low byte, which the base must leave clear.
  return answer(static_cast<std::int32_t>(kDebugWindowHandleBase | slot));
}

NativeCallResult close_debug_window(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t handle = pop_int(call);
  const std::optional<std::size_t> slot = well_formed_slot(handle);
  // Only a malformed handle is refused; closing a slot that is already empty succeeds and changes
  // nothing.
  if (!slot) return refuse(std::string(kInvalidChildChildWindow));
  // Checks for tables first so that a close does not create them just to empty a slot.
  if (UserB0Tables* tables = runtime.user_b0.maps ? &user_b0_tables(runtime) : nullptr)
    tables->debug_windows[*slot].reset();
  return none();
}

NativeCallResult draw_debug_bitmap(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t alpha = pop_int(call);
  const std::int32_t blend_mode = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const std::int32_t handle = pop_int(call);
  // Bitmap number, blend mode and alpha are checked before the handle, so with several bad
  // arguments the script sees the first of these errors.
  if (GraphCheck ok = validate_bitmap_number(bitmap); !ok) return refuse(ok.error());
  if (GraphCheck ok = validate_effect_mode(blend_mode); !ok) return refuse(ok.error());
  if (GraphCheck ok = validate_effect_level(alpha); !ok) return refuse(ok.error());
  auto window = debug_window(runtime, handle);
  if (!window) return refuse(std::move(window).error());
  const BitmapInfo info = query_bitmap_info(runtime, bitmap);
  if (!info.valid) return refuse(with_value("指定されたビットマップ ", bitmap, " は存在しません"));
  if (info.format != 1 && info.format != 2)
    return refuse(with_value("画面モードとビットマップ ", bitmap, " のピクセルモードには互換性がありません"));
  // The bitmap's sides are unsigned; they are capped at the largest signed value so that the sums
  // below do not start from a negative size.
  const auto bw = static_cast<std::int32_t>(std::min<std::uint32_t>(info.width, std::numeric_limits<std::int32_t>::max()));
  const auto bh = static_cast<std::int32_t>(std::min<std::uint32_t>(info.height, std::numeric_limits<std::int32_t>::max()));
  DebugWindow& w = **window;
  // At least one pixel must fall inside the window. A bitmap 100 wide at x = -99 still shows one
  // column; at x = -100 the sum is 0 and the call is refused.
  if (saturating_add(bw, x) < 1 || x >= w.width || y >= w.height || saturating_add(bh, y) < 1)
    return refuse(fmt::format("指定された出力座標 [ {} , {} ] ではチャイルドウィンドウのクライアント外になります", x, y));
  // Commands pile up in call order until the window is cleared or closed. They hold the bitmap's
  // number, not its pixels.
  w.bitmap_commands.push_back({x, y, bitmap, blend_mode, alpha});
  return none();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): \"aあ\" has four bytes and
// counts 2. The text is not checked for validity.
std::int32_t utf8_characters(std::string_view text) {
  std::int64_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

NativeCallResult draw_debug_text(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  DebugTextCommand command;
  command.alpha = pop_int(call);
  command.blend_mode = pop_int(call);
  command.color = pop_int(call);
  command.style = pop_int(call);
  command.font_size = pop_int(call);
  command.font_id = pop_int(call);
  command.text = pop_text(call);
  command.y = pop_int(call);
  command.x = pop_int(call);
  const std::int32_t handle = pop_int(call);
  // The font is looked up before the window, so a bad font number is reported even with a bad
  // handle.
  if (!neighbours.fonts->find_font_slot(runtime, command.font_id))
    return refuse(with_value("無効なフォント番号 ", command.font_id, " が指定されました"));
  auto window = debug_window(runtime, handle);
  if (!window) return refuse(std::move(window).error());
  if (outside_unsigned(command.font_size, 4, 200))
    return refuse(with_value("指定されたフォントサイズ ", command.font_size, " は無効です"));
  if (outside_unsigned(command.style, 25, 200)) return refuse(with_value("指定されたフォント幅 ", command.style, " は無効です"));
  // The extent is half of font size times characters, rounded up: size 15 with 3 characters gives
  // 45, plus 1 is 46, halved 23. The product is formed in 64 bits and capped, so a very long text
  // cannot overflow the result.
  const std::int64_t product = std::int64_t{std::max(command.font_size, 1)} * utf8_characters(command.text);
  const std::int64_t held = std::min<std::int64_t>(std::min<std::int64_t>(product, std::numeric_limits<std::int32_t>::max()) + 1,
                                                   std::numeric_limits<std::int32_t>::max());
  command.extent = static_cast<std::int32_t>(held / 2);
  // Copied out first, because the command is moved into the window's list before the answer is
  // made.
  const std::int32_t extent = command.extent;
  (*window)->text_commands.push_back(std::move(command));
  return answer(extent);
}

// The arms that only change one field of a window in use.
NativeCallResult debug_window_field(RuntimeState& runtime, vm::NativeCall& call) {
  // The handle is the first argument in each of these calls, so it comes off last, after the
  // values. A bad handle therefore leaves the list consumed but no window changed.
  switch (call.number) {
    case 0x14: {
      const bool visible = pop_flag(call);
      auto w = debug_window(runtime, pop_int(call));
      if (!w) return refuse(std::move(w).error());
      (*w)->visible = visible ? 1 : 0;
      return none();
    }
    // Two calls with the same arguments: 0x15 sets the title, 0x1C the close message.
    case 0x15:
    case 0x1C: {
      std::string text = pop_text(call);
      auto w = debug_window(runtime, pop_int(call));
      if (!w) return refuse(std::move(w).error());
      (call.number == 0x15 ? (*w)->title : (*w)->close_message) = std::move(text);
      return none();
    }
    case 0x16: {
      const std::int32_t y = pop_int(call);
      const std::int32_t x = pop_int(call);
      auto w = debug_window(runtime, pop_int(call));
      if (!w) return refuse(std::move(w).error());
      (*w)->x = x, (*w)->y = y;
      return none();
    }
    case 0x17: {
      auto w = debug_window(runtime, pop_int(call));
      if (!w) return refuse(std::move(w).error());
      call.args.push_back(VmValue::Int((*w)->x));  // handed back to the script beside the answer
      return answer((*w)->y);
    }
    default: {  // 0x18
      // Setting the clear colour also drops the bitmap and text commands collected so far, so the
      // window starts again from the plain colour.
      const std::int32_t color = pop_int(call);
      auto w = debug_window(runtime, pop_int(call));
      if (!w) return refuse(std::move(w).error());
      (*w)->clear_color = color;
      (*w)->bitmap_commands.clear();
      (*w)->text_commands.clear();
      return none();
    }
  }
}

// --- The edit control ---

NativeCallResult create_edit_control(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  const bool focus = pop_flag(call);
  const std::int32_t max_chars = pop_int(call);
  const std::int32_t font_size = pop_int(call);
  const std::int32_t font_id = pop_int(call);
  const std::int32_t height = pop_int(call);
  const std::int32_t width = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const MainWindow w = main_window(runtime);
  // Each side runs from 8 up to the display's. The position is not checked, so the control may lie
  // partly or wholly off the window.
  if (outside_unsigned(width, 8, static_cast<std::uint32_t>(std::max(w.display_width, 0))) ||
      outside_unsigned(height, 8, static_cast<std::uint32_t>(std::max(w.display_height, 0))))
    return refuse(fmt::format("無効なウィンドウサイズ [ {}, {} ] が指定されました", width, height));
  if (!neighbours.fonts->find_font_slot(runtime, font_id))
    return refuse(with_value("無効なフォント番号 ", font_id, " が指定されました"));
  if (outside_unsigned(font_size, 8, 64)) return refuse(with_value("無効なフォントサイズ ", font_size, " が指定されました"));
  if (outside_unsigned(max_chars, 1, 256)) return refuse(with_value("無効な有効文字数 ", max_chars, " が指定されました"));
  // There is one edit control: creating it again overwrites the placement, font and focus, while
  // the text, colour, scale and key settings stay as earlier calls left them.
  EditControl& edit = runtime.user_dialogs.edit_control;
  edit.active = edit.visible = 1;
  edit.x = x, edit.y = y, edit.width = width, edit.height = height;
  edit.font_id = font_id;
  edit.font_size = font_size;
  edit.max_chars = static_cast<std::uint64_t>(max_chars);
  edit.focus = focus ? 1 : 0;
  // With focus, input is requested outright; without it the request is the opposite of centred, so
  // centred 0 gives 1 and centred 1 gives 0.
  edit.input_requested = focus ? 1 : static_cast<std::uint8_t>(1 - edit.centred);
  return none();
}

// 0x00RRGGBB becomes 0x00BBGGRR.
std::int32_t swap_red_blue(std::int32_t color) {
  // The top byte is dropped: 0xFF112233 becomes 0x00332211.
  const auto c = static_cast<std::uint32_t>(color);
  return static_cast<std::int32_t>(((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu));
}

NativeCallResult edit_control_call(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  EditControl& edit = runtime.user_dialogs.edit_control;
  switch (call.number) {
    case 0x20: return create_edit_control(runtime, neighbours, call);
    case 0x21:
      // Closing only clears the marks; text, colour and scale remain for a control created later.
      edit.active = edit.visible = edit.focus = 0;
      return answer(0);
    case 0x22: {
      const std::int32_t percent = pop_int(call);
      // Out of range the old scale stays and the script gets 0.
      if (percent < 25 || percent > 200) return answer(0);
      edit.font_scale = percent;
      return answer(1);
    }
    // A closed control reads as hidden, whatever its visible mark holds.
    case 0x23: return answer(edit.active != 0 ? edit.visible : 0);
    case 0x24: {
      const bool visible = pop_flag(call);
      // The flag is taken off the list either way, but it has no effect while there is no control.
      if (edit.active != 0) edit.visible = visible ? 1 : 0;
      return none();
    }
    case 0x25: edit.color = swap_red_blue(pop_int(call)); return none();
    // The colour, the text and the two key settings are stored even without an active control, so
    // a script may set them before creating it.
    case 0x26: edit.text = encode_sjis_truncated(pop_text(call)); return none();
    case 0x27: {
      // The bytes the game reads back are the text's Shift_JIS bytes, at most 255 of them; this is that
      // count (the destination itself is written by the interpreter).
      (void)pop_int(call);
      std::uint64_t bytes = 0;
      // The stored text is walked as UTF-8 and each character adds its Shift_JIS length: \"aあ\"
      // adds 1 and 2, so 3. A total of 300 is answered as 255.
      for (std::size_t pos = 0; pos < edit.text.size();) {
        const auto ch = platform::text::next_utf8(edit.text, pos);
        pos += ch.length;
        bytes += sjis_encoded_length(ch.code_point);
      }
      return answer(static_cast<std::int32_t>(std::min<std::uint64_t>(bytes, 255)));
    }
    case 0x28: edit.hide_on_enter = pop_flag(call) ? 1 : 0; return none();
    default: edit.printable_input = pop_flag(call) ? 1 : 0; return none();  // 0x29
  }
}

// --- Messages and dialogs ---

std::string log_text(const VmValue& value) {
  // Pointers and functions are logged as eight hex digits, unlike the decimal shown_text gives
  // them, so the log tells them apart from plain integers.
  if (value.is_int()) return fmt::format("{}", value.as_int());
  if (value.is_str()) return std::string(value.as_str().view());
  if (value.is_ptr()) return fmt::format("0x{:08X}", value.int_view());
  if (value.is_func()) return fmt::format("func@0x{:08X}", value.int_view());
  if (value.is_program()) {
    // A null program or one without a script name still gets a placeholder.
    const vm::ProgramRef& program = value.as_program();
    return program && program->script_name ? *program->script_name : std::string("<program>");
  }
  // Other kinds become an empty text, which keeps each argument at its place in the entry.
  return {};
}

void add_log_entry(RuntimeState& runtime, std::uint16_t number, std::span<const VmValue> values) {
  UserCallLogEntry entry{number, {}};
  for (const VmValue& v : values) entry.args.push_back(log_text(v));
  // Once the log holds more than kUserCallLogCapacity entries, the oldest leave from the front.
  auto& log = runtime.user_dialogs.user_call_log;
  log.push_back(std::move(entry));
  while (log.size() > kUserCallLogCapacity) log.pop_front();
}

// A value as the message calls show it: a text as it is, any integer in decimal, anything else empty.
std::string shown_text(const VmValue& value) {
  if (value.is_str()) return std::string(value.as_str().view());
  if (value.is_int() || value.is_ptr() || value.is_func()) return fmt::format("{}", call_arg_as_int(value));
  return {};
}

NativeCallResult show_message(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  CallArgs popped = pop_call_args(call.args, 1);
  const std::string message = popped.empty() ? std::string() : shown_text(popped[0]);
  UserDialogState& dialogs = runtime.user_dialogs;
  // Without a title set by call 0x83 the default window title is used.
  const std::string title = dialogs.message_title ? *dialogs.message_title : std::string(kDefaultWindowTitle);
  QM_LOG_FIELDS(Level::Info, kLogTarget, ({"title", title}, {"text", message}), "script message box");
  // Logged before the suppression test, so a message that was not shown is still in the log.
  add_log_entry(runtime, call.number, popped);
  // When suppressed, no box is shown and nothing is left pending; the input configuration is reset
  // in its place.
  if (dialogs.message_box_suppressed != 0) {
    probe_no_host_dialogs_env();
    neighbours.input->reset_input_configuration(runtime);
    return none();
  }
  host_show_message_box(runtime, title, message);
  // Holds one message: a second one replaces it. The pending mark is set after it, so whoever sees
  // the mark finds the message there.
  runtime.frame.pending_blocking_message = BlockingMessage{message, title};
  dialogs.message_box_pending = 1;
  return none();
}

NativeCallResult show_yes_no_message(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  // Call 0x81 carries two values, 0x82 three; taking the wrong number would misalign the argument
  // list.
  CallArgs popped = pop_call_args(call.args, call.number == 0x81 ? 2 : 3);
  std::ranges::reverse(popped);  // the log keeps these in call order
  add_log_entry(runtime, call.number, popped);
  probe_no_host_dialogs_env();
  neighbours.input->reset_input_configuration(runtime);
  // The user is not asked: the script gets 0 each time.
  return answer(0);
}

NativeCallResult set_message_title(RuntimeState& runtime, vm::NativeCall& call) {
  CallArgs popped = pop_call_args(call.args, 1);
  std::optional<std::string>& title = runtime.user_dialogs.message_title;
  // A 0, as an integer or a null pointer, or no argument brings the default title back. An empty
  // text does not: it is kept as an empty title.
  if (popped.empty() || ((popped[0].is_int() || popped[0].is_ptr()) && popped[0].int_view() == 0)) {
    title.reset();
  } else {
    title = shown_text(popped[0]);
  }
  return none();
}

// The dialogs a host without a desktop cannot show: logged and answered as dismissed.
std::optional<std::size_t> dialog_value_count(std::uint16_t number) {
  // Nothing returned means the number is not one of these dialogs, which is how message_font_call
  // tells them from the rest. The count is how many arguments the call must take off the list.
  switch (number) {
    case 0x84:
    case 0x8C: return 4;
    case 0x85: return 9;
    case 0x86: return 5;
    case 0x87: return 12;
    case 0x8F: return 6;
    default: return std::nullopt;
  }
}

// --- Fonts and the wallpaper ---

bool resource_entry_found(const RuntimeState& runtime, std::string_view name) {
  // Without open archives nothing is found.
  return runtime.game.archives && runtime.game.archives->find_resource_entry(name).has_value();
}

// A resource found in the archives, or a file of the game folder: through the policy when one is
// installed, else through the confined resolver, which never names a host path outside the game.
bool font_resource_exists(const RuntimeState& runtime, std::string_view resource) {
  if (resource_entry_found(runtime, resource)) return true;
  // Under a policy its answer is final: a name it does not find is not tried again through the
  // resolver below.
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    const std::optional<PolicyMetadata> found = policy_metadata_for_script_path(*policy, resource);
    return found && !found->is_folder;
  }
  if (!runtime.game.archives) return false;
  const archive::ArchiveSet& archives = *runtime.game.archives;
  const HostRoots roots{game_root_absolute(archives), std::nullopt};
  const std::optional<std::string> path = resolve_game_path_unsandboxed(archives, roots, "", resource);
  std::error_code error;
  // The error code overload turns a failed file query into \"not there\" instead of an exception.
  return path && std::filesystem::is_regular_file(*path, error);
}

NativeCallResult register_font_resource(RuntimeState& runtime, vm::NativeCall& call) {
  const std::string resource = pop_text(call);
  // An empty or unknown name is answered with 0, not refused, so the script can go on.
  if (resource.empty() || !font_resource_exists(runtime, resource)) return answer(0);
  // Only the name is kept, and registering it again changes nothing; the font is not read here.
  user_b0_tables(runtime).font_resources.insert(resource);
  return answer(1);
}

NativeCallResult register_archive_font_resource(RuntimeState& runtime, vm::NativeCall& call) {
  const std::string archive = pop_text(call);
  const std::string resource = pop_text(call);
  // Resource \"a.ttf\" in archive \"fonts\" gives the key \"a.ttf:fonts\"; without a resource the
  // key is the archive name alone.
  const std::string key = resource.empty() ? archive : fmt::format("{}:{}", resource, archive);
  // An archive already registered under its own name answers 1 for any resource asked with it, and
  // nothing is added.
  if (const UserB0Tables* tables = find_user_b0_tables(runtime); tables && tables->font_resources.contains(archive))
    return answer(1);
  if (archive.empty()) return answer(0);
  // With a resource named, either the combined key or the archive name by itself is enough to be
  // found; the key is what gets recorded in both cases.
  const bool found = resource.empty() ? resource_entry_found(runtime, archive)
                                      : resource_entry_found(runtime, key) || resource_entry_found(runtime, archive);
  if (!found) return answer(0);
  user_b0_tables(runtime).font_resources.insert(key);
  return answer(1);
}

bool known_font_face(RuntimeState& runtime, GraphNeighbours& neighbours, const std::string& face) {
  // The recorded faces are tried first, then font slots 0 to 3.
  if (runtime.user_dialogs.known_font_faces.contains(face)) return true;
  // The set font slots of the standard bank.
  for (std::int32_t slot = 0; slot < 4; ++slot)
    if (neighbours.fonts->find_font_slot(runtime, slot) == face) return true;
  return false;
}

NativeCallResult query_font_capability(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  const std::string second = pop_text(call);
  const std::string first = pop_text(call);
  if (first.empty() || second.empty()) return answer(0);
  // One known face of the two is enough, as are two equal names, even unknown ones.
  if (first == second || known_font_face(runtime, neighbours, first) || known_font_face(runtime, neighbours, second))
    return answer(1);
  const UserB0Tables* tables = find_user_b0_tables(runtime);
  if (tables == nullptr) return answer(0);
  // Aliases count in one direction: after alias A for face B, asking (A, B) gives 1 and (B, A)
  // gives 0, unless one of them is known anyway.
  const auto alias = tables->font_aliases.find(first);
  return answer(alias != tables->font_aliases.end() && alias->second == second ? 1 : 0);
}

NativeCallResult set_font_alias(RuntimeState& runtime, vm::NativeCall& call) {
  std::string face = pop_text(call);
  std::string alias = pop_text(call);
  // An empty alias is ignored without an error; setting the same alias again replaces its face.
  if (!alias.empty()) user_b0_tables(runtime).font_aliases.insert_or_assign(std::move(alias), std::move(face));
  return none();
}

NativeCallResult set_desktop_wallpaper(RuntimeState& runtime, vm::NativeCall& call) {
  // Refused before anything is popped: the arguments stay for whoever reports the failed call.
  if (file_policy_installed()) return refuse(std::string(kWallpaperRefused));
  const std::int32_t tile = pop_int(call);
  const std::int32_t style = pop_int(call);
  std::string path = pop_text(call);
  // Only ever a path inside the game folder is named, and nothing is done with it: the desktop stays.
  std::optional<std::string> host_path;
  if (runtime.game.archives) {
    const archive::ArchiveSet& archives = *runtime.game.archives;
    host_path = host_path_without_policy(archives, HostRoots{game_root_absolute(archives), std::nullopt}, path);
  }
  probe_no_host_dialogs_env();
  QM_LOG_FIELDS(Level::Info, kLogTarget,
                ({"path", path}, {"host_path", host_path.value_or(std::string("none"))},
                 {"style", fmt::format("{}", style)}, {"tile", fmt::format("{}", tile)}),
                "desktop wallpaper request recorded, desktop unchanged");
  // The path is moved here, so the log line above must come first. A later request replaces this
  // one.
  runtime.user_dialogs.wallpaper_request = WallpaperRequest{std::move(path), style, tile};
  return none();
}

NativeCallResult message_font_call(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  const std::uint16_t number = call.number;
  if (number == 0x80) return show_message(runtime, neighbours, call);
  if (number == 0x81 || number == 0x82) return show_yes_no_message(runtime, neighbours, call);
  if (number == 0x83) return set_message_title(runtime, call);
  if (const std::optional<std::size_t> values = dialog_value_count(number)) {
    // Logged as they come off the list, last argument first; the yes/no calls turn theirs round.
    const CallArgs popped = pop_call_args(call.args, *values);
    add_log_entry(runtime, number, popped);
    return answer(0);
  }
  switch (number) {
    // No dialog is created: the arguments are taken off and the answer is 0.
    case 0xA0: (void)pop_call_args(call.args, 3); return answer(0);
    // The number of entries erased decides the answer: 1 if the dialog existed, 0 if not.
    case 0xA1: return answer(runtime.user_dialogs.modeless_dialogs.erase(pop_int(call)) != 0 ? 1 : 0);
    case 0xA2: {
      const bool visible = pop_flag(call);
      auto& dialogs = runtime.user_dialogs.modeless_dialogs;
      const auto it = dialogs.find(pop_int(call));
      if (it == dialogs.end()) return answer(0);
      it->second.visible = visible ? 1 : 0;
      return answer(1);
    }
    case 0xA3: (void)pop_call_args(call.args, 2); return answer(-2);
    // An option of -1 leaves the option already stored for that name unchanged.
    case 0xC0: return answer(intern_font_name(runtime, pop_text(call), -1));
    case 0xC1: {
      // Taken in a statement of its own: C++ does not fix the order in which function arguments
      // are evaluated, so two pops within one call could swap.
      const std::int32_t option = pop_int(call);
      return answer(intern_font_name(runtime, pop_text(call), option));
    }
    case 0xC2: return register_font_resource(runtime, call);
    case 0xC3: return register_archive_font_resource(runtime, call);
    case 0xC6: return query_font_capability(runtime, neighbours, call);
    case 0xC7: return set_font_alias(runtime, call);
    // Any number that passes user_b0_serves but has no arm before this one would end up here, so a
    // newly served number needs its own route first.
    default: return set_desktop_wallpaper(runtime, call);  // 0xF0
  }
}

}  // namespace

// Must agree with the routing in user_b0_dispatch, whose later stages end in default arms and do
// not test for unknown numbers. The gaps, such as 0x01, 0x07, 0x12, 0x13 and 0x1B, are left
// unhandled.
bool user_b0_serves(std::uint16_t n) {
  return (n <= 0x08 && n != 0x01 && n != 0x07) || (n >= 0x10 && n <= 0x1C && n != 0x12 && n != 0x13 && n != 0x1B) ||
         (n >= 0x20 && n <= 0x29) || (n >= 0x80 && n <= 0x87) || n == 0x8C || n == 0x8F || (n >= 0xA0 && n <= 0xA3) ||
         (n >= 0xC0 && n <= 0xC3) || n == 0xC6 || n == 0xC7 || n == 0xF0;
}

// The runtime keeps ownership, and the reference is good for as long as it holds these tables.
UserB0Tables& user_b0_tables(RuntimeState& runtime) {
  std::unique_ptr<UserCallMaps>& maps = runtime.user_b0.maps;
  if (!maps) maps = std::make_unique<UserB0Tables>();
  auto* tables = dynamic_cast<UserB0Tables*>(maps.get());
  // The slot is typed by a base class, so tables of another kind could sit there; going on would
  // mean using the wrong object, hence the panic.
  if (tables == nullptr) throw vm::VmPanic("the user-call carry-over holds tables of another kind");
  return *tables;
}

const UserB0Tables* find_user_b0_tables(const RuntimeState& runtime) {
  // Null both when there are no tables yet and when they are of another kind; unlike
  // user_b0_tables it does not panic.
  return dynamic_cast<const UserB0Tables*>(runtime.user_b0.maps.get());
}

// The same name gives the same id on each call, and a new name takes the next one with option -1.
std::int32_t intern_font_name(RuntimeState& runtime, std::string_view name, std::int32_t option) {
  UserB0Tables& tables = user_b0_tables(runtime);
  auto it = tables.font_names.find(std::string(name));
  if (it == tables.font_names.end()) {
    it = tables.font_names.emplace(std::string(name), FontNameEntry{tables.next_font_id, -1}).first;
    // The counter stops at the largest value instead of overflowing into negative ids.
    if (tables.next_font_id < std::numeric_limits<std::int32_t>::max()) ++tables.next_font_id;
  }
  // Only 0 and 1 are stored: after option 1, a call with 5 or -1 leaves 1 in place.
  if (option == 0 || option == 1) it->second.option = option;
  return it->second.id;
}

NativeCallResult user_b0_dispatch(RuntimeState& runtime, GraphNeighbours& neighbours, vm::NativeCall& call) {
  // Turned away before anything is popped, so the arguments are still whole for another handler.
  if (call.group != 0xB0 || !user_b0_serves(call.number)) return NativeCallResult::not_handled();
  const std::uint16_t n = call.number;
  switch (n) {
    case 0x00: return draw_bitmap_to_window(runtime, call);
    case 0x02: return center_main_window(runtime);
    case 0x03: return set_main_window_position(runtime, call);
    case 0x04: return bind_cursor_object(runtime, neighbours, call);
    case 0x05: neighbours.input->set_cursor_idle_timeout(runtime, pop_int(call)); return none();
    case 0x06: return answer(runtime.input.cursor.shown);
    case 0x08: return shake_screen(runtime, call);
    case 0x10: return create_debug_window(runtime, call);
    case 0x11: return close_debug_window(runtime, call);
    case 0x19: return draw_debug_bitmap(runtime, call);
    case 0x1A: return draw_debug_text(runtime, neighbours, call);
    default: break;
  }
  // 0x19 and 0x1A have returned above and 0x1B is not served, so 0x14 to 0x18 and 0x1C are what
  // arrive; debug_window_field counts on this when its default arm means 0x18.
  if (n >= 0x14 && n <= 0x1C) return debug_window_field(runtime, call);
  if (n >= 0x20 && n <= 0x29) return edit_control_call(runtime, neighbours, call);
  return message_font_call(runtime, neighbours, call);
}

}  // namespace quillmere::app
