/*
 * Answers the script calls that set up a window's text and put text into it. dispatch_graph91_text
 * looks up the call number and runs one handler, which pops its arguments from call.args last one
 * first, checks them and then writes. The stores it shares are the window records in
 * graph.windows, the text settings in messages.windows and layout_globals, which is not kept per
 * window. Matching, composing and drawing go to the message service. Calls depend on earlier ones:
 * 90 to 93 refuse a window until 88 has given it a font, and 8E reads what 8A, 8C and 98 stored.
 */
#include "quillmere-app/graph/src/calls/graph91_window_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_bridge_ext.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kInvalidWindowMessage = "無効なウィンドウハンドルが指定されました";
constexpr std::string_view kNoWindowFontMessage = "指定されたウィンドウにはフォントが設定されていません";
constexpr std::string_view kInvalidFontSlotMessage = "無効なフォント番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidFontSizeMessage = "指定されたフォントサイズ [ {} ] は無効です";
constexpr std::string_view kInvalidFontWidthMessage = "指定されたフォント幅 [ {} ] は無効です";
constexpr std::string_view kInvalidSpacingMessage = "指定された隙間係数 [ {} ] は無効です";
constexpr std::string_view kInvalidVariantMessage = "無効なメッセージ描画スタイル [ {} ] が指定されました";
constexpr std::string_view kInvalidLayoutModeMessage = "無効なメッセージスインギングスタイル [ {} ] が指定されました";
constexpr std::string_view kInvalidRubyRateMessage = "無効な読み仮名のサイズレート [ {} ] が指定されました";
constexpr std::string_view kInvalidRubyMarginMessage = "無効な読み仮名の為の余白サイズ [ {} ] が指定されました";
constexpr std::string_view kInvalidFunctionParameterMessage = "無効なファンクションパラメータ [ {} ] が指定されました";

constexpr std::uint32_t kWindowHandleBase = 0xB0000000u;
constexpr std::uint32_t kRubyLiftGuardedProperty = 0x80000001u;

// The format is picked at run time, so fmt cannot check it while compiling; a message whose
// placeholders do not fit one integer throws when the refusal is built.
std::string text_refusal(std::string_view format, std::int32_t value) {
  return fmt::format(fmt::runtime(format), value);
}

// Both bounds are inclusive, and one unsigned comparison covers both sides. For 4 to 200, the
// value 200 gives 196 > 196 and is accepted, while 3 wraps to 0xFFFFFFFF and is refused. It needs
// low <= high.
bool outside(std::int32_t value, std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint32_t>(value) - low > high - low;
}

vm::NativeCallResult window_refusal() { return fail(std::string(kInvalidWindowMessage)); }

// No text for the integer or address 0 and for None; any other value's string form.
std::optional<std::string> nullable_text_arg(const vm::VmValue& value) {
  if (value.is_none() || ((value.is_int() || value.is_ptr()) && call_arg_as_int(value) == 0)) return std::nullopt;
  return call_arg_to_string(value);
}

std::optional<std::string> pop_nullable_text(vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, 1);
  if (popped.empty()) return std::nullopt;
  return nullable_text_arg(popped.front());
}

// The window's text cursor; (0, 0) before it has text settings.
std::pair<std::int32_t, std::int32_t> text_cursor(const RuntimeState& runtime, ObjectHandle window) {
  // Uses find and not operator[], so that reading a cursor does not create a settings record.
  const auto settings = runtime.messages.windows.find(window);
  if (settings == runtime.messages.windows.end()) return {0, 0};
  return {settings->second.cursor_x, settings->second.cursor_y};
}

// --- Window font and layout ---
vm::NativeCallResult graph91_configure_window_font(GraphCallContext& context, vm::NativeCall& call) {
  // The pops run from the last argument to the first, so the order of these lines is part of the
  // call's contract. All seven come off before the first check, which leaves the stack the same
  // whether or not the call is refused.
  const std::int32_t render_option = pop_int(call);
  const std::int32_t layout_option = pop_int(call);
  const std::int32_t style = pop_int(call);
  const std::int32_t scale = pop_int(call);
  const std::int32_t size = pop_int(call);
  const std::int32_t slot = pop_int(call);
  const ObjectHandle window = pop_int(call);
  RuntimeState& runtime = context.runtime;
  // The four checks stand ahead of the first write, so a refused call changes neither the window's
  // settings nor the globals. With both slot and window wrong, the script sees the slot message.
  if (!context.neighbours.messages->font_slot_face(runtime, slot)) return fail(text_refusal(kInvalidFontSlotMessage, slot));
  if (!window_exists(runtime.graph, window)) return window_refusal();
  if (outside(size, 4, 200)) return fail(text_refusal(kInvalidFontSizeMessage, size));
  if (outside(scale, 25, 200)) return fail(text_refusal(kInvalidFontWidthMessage, scale));
  MessageWindow& settings = runtime.messages.windows[window];
  settings.font_slot = slot;
  settings.font_size = size;
  settings.font_size_copy = size;
  settings.scale_percent = scale;
  settings.font_style = style;
  settings.layout_option = layout_option;
  settings.render_option = render_option;
  // These two are shared by the windows: the latest 88 call sets them, whichever window it named.
  TextLayoutGlobals& globals = runtime.messages.layout_globals;
  globals.message_font_size = static_cast<float>(size);
  // The scale is a percentage of the size: size 24 at 50 gives 12.0, and size 25 at 75 gives
  // 18.75. The smallest accepted pair, 4 at 25, gives exactly the floor of 1.0.
  globals.scaled_font_size = std::max(1.0f, static_cast<float>(static_cast<double>(scale) * size / 100.0));
  if (render_option != 0)
    if (const auto record = runtime.graph.windows.find(window); record != runtime.graph.windows.end()) {
      // Whole pixels here, unlike the float above: 75 * 25 = 1875 gives 18. The largest accepted
      // product, 200 * 200 = 40000, fits in 16 bits, so the mask does not alter a value that
      // passed the checks.
      const std::int32_t reserve = ((scale * size) & 0xFFFF) / 100;
      // The region can only shrink here. Repeating the same call finds the right edge already in
      // place, gets false and keeps the cached text.
      if (narrow_text_region(reserve, record->second))
        context.neighbours.messages->clear_bitmap_text_caches(runtime, window);
    }
  return none();
}

// 89, 8A, 8B: one value checked against its upper bound, then stored.
template <typename Store>
vm::NativeCallResult window_setting(GraphCallContext& context, vm::NativeCall& call, std::uint32_t bound,
                                    std::string_view refusal, Store store) {
  const std::int32_t value = pop_int(call);
  const ObjectHandle window = pop_int(call);
  if (!window_exists(context.runtime.graph, window)) return window_refusal();
  // The cast folds the lower bound of 0 into the same test: -1 becomes 4294967295, which is above
  // the bounds of 800, 1 and 2 used below.
  if (static_cast<std::uint32_t>(value) > bound) return fail(text_refusal(refusal, value));
  // Runs only after window and value have passed. The stores for 89 and 8A rely on this:
  // windows.at would throw for a window without a record.
  store(window, value);
  return none();
}

vm::NativeCallResult graph91_set_window_line_spacing(GraphCallContext& context, vm::NativeCall& call) {
  return window_setting(context, call, 800, kInvalidSpacingMessage, [&](ObjectHandle window, std::int32_t value) {
    context.runtime.graph.windows.at(window).line_spacing_percent = value;
  });
}

vm::NativeCallResult graph91_set_window_message_variant(GraphCallContext& context, vm::NativeCall& call) {
  return window_setting(context, call, 1, kInvalidVariantMessage, [&](ObjectHandle window, std::int32_t value) {
    context.runtime.graph.windows.at(window).message_variant = value;
    context.neighbours.messages->clear_bitmap_text_caches(context.runtime, window);
  });
}

vm::NativeCallResult graph91_set_window_text_layout_mode(GraphCallContext& context, vm::NativeCall& call) {
  return window_setting(context, call, 2, kInvalidLayoutModeMessage, [&](ObjectHandle window, std::int32_t value) {
    context.runtime.messages.windows[window].text_layout_mode = value;
  });
}

vm::NativeCallResult graph91_set_window_text_cursor(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const ObjectHandle window = pop_int(call);
  RuntimeState& runtime = context.runtime;
  if (!window_exists(runtime.graph, window)) return window_refusal();
  // The composed page starts again at the new cursor.
  runtime.messages.styled_texts.erase(window);
  MessageWindow& settings = runtime.messages.windows[window];
  settings.cursor_x = x;
  settings.cursor_y = y;
  push_debug_log_line(runtime.graph_calls, fmt::format("window #{} text-cursor=({},{})", window, x, y));
  return none();
}

vm::NativeCallResult graph91_get_window_text_cursor(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle window = pop_int(call);
  if (!window_exists(context.runtime.graph, window)) return window_refusal();
  const auto [x, y] = text_cursor(context.runtime, window);
  // The script gets three values: the constant 1, then x, then y through answer. Nothing is pushed
  // until the window has been found, so a refusal leaves none of them behind.
  call.args.push_back(vm::VmValue::Int(1));
  call.args.push_back(vm::VmValue::Int(x));
  return answer(y);
}

vm::NativeCallResult graph91_is_window_text_cursor_at_boundary(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle window = pop_int(call);
  RuntimeState& runtime = context.runtime;
  if (!window_exists(runtime.graph, window)) return window_refusal();
  const auto [x, y] = text_cursor(runtime, window);
  const WindowObject& record = runtime.graph.windows.at(window);
  const bool vertical = record.message_variant == 1;
  // valid_region holds left, top, right, bottom, so a vertical window compares y with the top and
  // the others compare x with the left. The edge is 64-bit so that adding the offset cannot
  // overflow.
  const std::int64_t edge = vertical ? record.valid_region[1] : record.valid_region[0];
  const float boundary = static_cast<float>(edge + runtime.messages.layout_globals.boundary_offset);
  // An exact match, not "at or past": with left 20 and offset 8 the answer is 1 for x 28 and 0 for
  // x 27 or 29.
  return answer(boundary == static_cast<float>(vertical ? y : x) ? 1 : 0);
}

// --- Messages ---
// The window must exist and have a font.
std::optional<std::string> require_window_font(const RuntimeState& runtime, ObjectHandle window) {
  if (!window_exists(runtime.graph, window)) return std::string(kInvalidWindowMessage);
  const auto settings = runtime.messages.windows.find(window);
  // A size of 0 counts as no font. 8B and 8C create a settings record too, so finding one does not
  // prove that 88 has run.
  if (settings == runtime.messages.windows.end() || settings->second.font_size == 0)
    return std::string(kNoWindowFontMessage);
  return std::nullopt;
}

// The integer at `position` of a list popped last first; 0 past its end.
std::int32_t popped_int_at(const CallArgs& popped, std::size_t position) {
  // Lets a call with too few arguments go on with zeros instead of reading past the list.
  return position < popped.size() ? call_arg_as_int(popped[position]) : 0;
}

// The message-display procedure of the extended message calls.
constexpr std::int32_t kExtendedMessageProcedure = 1;

vm::NativeCallResult graph91_start_extended_message(GraphCallContext& context, vm::NativeCall& call) {
  // 92 takes one argument more than 90. Window and text are counted from the call's front (the
  // back of this list) and the four settings from its end, so the extra argument falls between the
  // two groups and the positions below serve both calls.
  const CallArgs popped = pop_call_args(call.args, call.number == 0x90 ? 10 : 11);
  const std::size_t n = popped.size();
  const ObjectHandle window = n == 0 ? 0 : call_arg_as_int(popped.back());
  RuntimeState& runtime = context.runtime;
  if (auto refused = require_window_font(runtime, window)) return fail(std::move(*refused));
  const std::optional<std::string> text = n >= 2 ? call_arg_to_string(popped[n - 2]) : std::nullopt;
  // Without text the call ends here, before the current window or the message procedure is
  // touched. Empty text is not the same as none: it goes on, whereas 91 and 93 return on it.
  if (!text) return none();
  runtime.messages.current_message_window = window;
  MessageService& messages = *context.neighbours.messages;
  messages.submit_message_text(runtime, *text, window);
  // The procedure's settings, then the call's own four from their places in the popped list: two
  // integers (the start delay and the auto-advance delay) and two flags (auto advance, input completes).
  vm::MessageProcedureParams params = messages.message_procedure_params(runtime, 1, window);
  // Position 6 is the seventh argument from the end: the fourth of 90's ten and the fifth of 92's
  // eleven. A negative delay becomes 0, like a missing one.
  params.start_delay_ms = std::max(0, popped_int_at(popped, 6));
  params.auto_advance_delay_ms = std::max(0, popped_int_at(popped, 5));
  params.auto_advance = popped_int_at(popped, 4) != 0 ? 1 : 0;
  // The parameters arrive with flags already in them, so this one is set or cleared by itself and
  // the others keep their state.
  if (popped_int_at(popped, 3) != 0)
    params.flags |= vm::kMessageInputCompletesFlag;
  else
    params.flags &= ~vm::kMessageInputCompletesFlag;
  call.control_request.tag = kExtendedMessageProcedure;
  call.control_request.message = params;
  return none();
}

vm::NativeCallResult graph91_render_window_text(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, call.number == 0x91 ? 5 : 6);
  const std::size_t n = popped.size();
  const ObjectHandle window = n == 0 ? 0 : call_arg_as_int(popped.back());
  if (auto refused = require_window_font(context.runtime, window)) return fail(std::move(*refused));
  const std::optional<std::string> text = n >= 2 ? call_arg_to_string(popped[n - 2]) : std::nullopt;
  if (!text || text->empty()) return none();
  context.neighbours.messages->display_message_text(context.runtime, window, *text);
  return none();
}

// --- Ruby, substitution and layout globals ---
vm::NativeCallResult graph91_update_text_substitution(GraphCallContext& context, vm::NativeCall& call) {
  // The replacement is the later argument and so comes off first; swapping these two lines would
  // swap the roles of the texts.
  const std::optional<std::string> replacement = pop_nullable_text(call);
  const std::optional<std::string> source = pop_nullable_text(call);
  context.neighbours.messages->set_ruby_entry(context.runtime, source, replacement);
  return none();
}

vm::NativeCallResult graph91_collect_ruby_matches(GraphCallContext& context, vm::NativeCall& call) {
  const std::string source = pop_call_string_arg(call.args).value_or(std::string());
  (void)pop_call_args(call.args, 1);
  return answer(context.neighbours.messages->count_ruby_matches(context.runtime, source));
}

vm::NativeCallResult graph91_register_text_substitutions(GraphCallContext& context, vm::NativeCall& call) {
  const std::string records = pop_call_string_arg(call.args).value_or(std::string());
  return answer(context.neighbours.messages->split_ruby_pair(context.runtime, records) ? 1 : 0);
}

vm::NativeCallResult graph91_set_persistent_text_style(GraphCallContext& context, vm::NativeCall& call) {
  CallArgs values = pop_call_args(call.args, 5);
  std::reverse(values.begin(), values.end());  // call order: font slot, then the four style values
  const std::optional<std::string> font =
      values.empty() ? std::nullopt : context.neighbours.fonts->find_font_slot(context.runtime, call_arg_as_int(values[0]));
  // Places that the call does not fill keep -1. At most five arguments are popped, so the loop
  // writes style[0] to style[3] and the last two stay -1.
  std::array<std::int32_t, 6> style{-1, -1, -1, -1, -1, -1};
  for (std::size_t i = 1; i < values.size(); ++i) style[i - 1] = call_arg_as_int(values[i]);
  context.neighbours.messages->set_ruby_options(context.runtime, font, style);
  return none();
}

vm::NativeCallResult graph91_configure_text_layout_globals(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 6);
  if (values.size() != 6) return none();
  // Both refusals come before the first write, so the six values change together or not at all. 25
  // and 100 themselves are accepted.
  if (outside(values[3], 25, 100)) return fail(text_refusal(kInvalidRubyRateMessage, values[3]));
  if (values[4] < 0) return fail(text_refusal(kInvalidRubyMarginMessage, values[4]));
  TextLayoutGlobals& globals = context.runtime.messages.layout_globals;
  globals.layout_advance = values[0];
  globals.scale_denominator = std::max(1, values[1]);
  globals.character_spacing = values[2];
  globals.font_percent = values[3];
  globals.boundary_offset = values[4];
  globals.hanging_indent = values[5];
  return none();
}

vm::NativeCallResult graph91_set_text_scale_divisor(GraphCallContext& context, vm::NativeCall& call) {
  const std::optional<std::int32_t> divisor = pop_call_int_arg(call.args);
  // Zero has to be turned away here, as the value is the divisor below. The stored reciprocal then
  // stays as it was.
  if (!divisor || *divisor == 0) return answer(0);
  const auto d = static_cast<std::uint32_t>(*divisor);
  // This is 65536 / d rounded up: 2 gives 32768, and 3 gives 65538 / 3 = 21846. The rounding
  // matters for exact multiples: 3 * 21846 >> 16 is 1, where 21845 would give 0.
  context.runtime.messages.layout_globals.scale_reciprocal = (d + 0xFFFFu) / d;
  return answer(1);
}

vm::NativeCallResult graph91_set_text_global_property(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t value = pop_int(call);
  const auto property = static_cast<std::uint32_t>(pop_int(call));
  if (property == kRubyLiftGuardedProperty && value < 0)
    return fail(text_refusal(kInvalidFunctionParameterMessage, value));
  // Four keys are kept: 0 and 0x80000000 to 0x80000002. Another property is dropped without a
  // message, so this call cannot make the map grow further.
  if (property == 0 || (property >= 0x80000000u && property <= 0x80000002u))
    context.runtime.messages.layout_globals.properties[property] = value;
  return none();
}

vm::NativeCallResult graph91_measure_text(GraphCallContext&, vm::NativeCall& call) {
  (void)pop_call_args(call.args, 7);
  return answer(0);
}

vm::NativeCallResult graph91_draw_text(GraphCallContext& context, vm::NativeCall& call) {
  // 9D takes one argument more than 9C. The call number is not passed on, so the length of the
  // list is what tells the service the two apart.
  CallArgs values = pop_call_args(call.args, call.number == 0x9C ? 14 : 15);
  std::reverse(values.begin(), values.end());  // call order
  const std::expected<std::int32_t, std::string> drawn =
      context.neighbours.messages->draw_text_native(context.runtime, values);
  if (!drawn) return fail(drawn.error());
  return answer(*drawn);
}

vm::NativeCallResult graph91_extract_text_labels(GraphCallContext&, vm::NativeCall& call) {
  const std::string source = pop_call_string_arg(call.args).value_or(std::string());
  (void)pop_call_args(call.args, 1);
  return answer(count_link_tags(source));
}

vm::NativeCallResult graph91_strip_text_markup(GraphCallContext&, vm::NativeCall& call) {
  (void)pop_call_args(call.args, 2);
  return none();
}

constexpr GraphArmEntry kWindowTextArms[] = {
    {0x88, graph91_configure_window_font},  // Graph91_88_ConfigureWindowFont
    {0x89, graph91_set_window_line_spacing},  // Graph91_89_SetWindowLineSpacingPercent
    {0x8A, graph91_set_window_message_variant},  // Graph91_8A_SetWindowMessageVariant
    {0x8B, graph91_set_window_text_layout_mode},  // Graph91_8B_SetWindowTextLayoutMode
    {0x8C, graph91_set_window_text_cursor},  // Graph91_8C_SetWindowTextCursor
    {0x8D, graph91_get_window_text_cursor},  // Graph91_8D_GetWindowTextCursor
    {0x8E, graph91_is_window_text_cursor_at_boundary},  // Graph91_8E_IsWindowTextCursorAtBoundary
    {0x90, graph91_start_extended_message},  // Graph91_90_StartExtendedMessage
    {0x91, graph91_render_window_text},  // Graph91_91_RenderWindowText
    {0x92, graph91_start_extended_message},  // Graph91_92_StartExtendedMessageWithOption
    {0x93, graph91_render_window_text},  // Graph91_93_RenderWindowTextWithStyleMode
    {0x94, graph91_update_text_substitution},  // Graph91_94_UpdateTextSubstitution
    {0x95, graph91_collect_ruby_matches},  // Graph91_95_CollectRubyMatches
    {0x96, graph91_register_text_substitutions},  // Graph91_96_RegisterTextSubstitutionRecords
    {0x97, graph91_set_persistent_text_style},  // Graph91_97_SetPersistentTextStyle
    {0x98, graph91_configure_text_layout_globals},  // Graph91_98_ConfigureTextLayoutGlobals
    {0x99, graph91_set_text_scale_divisor},  // Graph91_99_SetTextScaleDivisor
    {0x9A, graph91_set_text_global_property},  // Graph91_9A_SetTextGlobalProperty
    {0x9B, graph91_measure_text},  // Graph91_9B_MeasureText
    {0x9C, graph91_draw_text},  // Graph91_9C_DrawText
    {0x9D, graph91_draw_text},  // Graph91_9D_DrawTextWithStyleMode
    {0x9E, graph91_extract_text_labels},  // Graph91_9E_ExtractTextLabels
    {0x9F, graph91_strip_text_markup},  // Graph91_9F_StripTextMarkup
};

// Built at compile time. The three handlers listed under two numbers read call.number themselves
// to know how many arguments to pop.
constexpr GraphArmsByNumber kWindowTextArmTable = graph_arms_by_number(kWindowTextArms);

}  // namespace

vm::NativeCallResult dispatch_graph91_text(GraphCallContext& context, vm::NativeCall& call) {
  return call_graph_arm(kWindowTextArmTable, 0x91, context, call);
}

bool window_exists(const GraphState& graph, ObjectHandle handle) {
  const auto bits = static_cast<std::uint32_t>(handle);
  // Handles are negative as int32, hence the unsigned view. The first test keeps the subtraction
  // from wrapping: 0xB000000F passes, 0xB0000010 and 0 do not. The map lookup is what lets
  // handlers use windows.at afterwards.
  return bits >= kWindowHandleBase && bits - kWindowHandleBase < 16 && graph.windows.contains(handle);
}

bool narrow_text_region(std::int32_t reserve, WindowObject& window) {
  // Converting a NaN or an out-of-range floating value to an integer is undefined, hence the NaN
  // test and the clamp before the cast. A width left at 0 fails the tests below whatever the
  // reserve is.
  std::int64_t width = 0;
  if (!std::isnan(window.width))
    width = static_cast<std::int64_t>(std::clamp(static_cast<double>(window.width),
                                                 static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  // Computed in 64 bits so that it cannot overflow. Width 640 and reserve 24 give 615: a right
  // edge of 639 moves there, one of 600 stays.
  const std::int64_t edge = width - reserve - 1;
  auto& [left, top, right, bottom] = window.valid_region;
  // The first test keeps the region from growing, and the last catches a negative reserve: width
  // 640 with -1 gives 640, past the last column 639.
  if (right <= edge || left < 0 || left > width - 1 || edge < 0 || edge > width - 1) return false;
  right = static_cast<std::int32_t>(edge);
  return true;
}

}  // namespace quillmere::app
