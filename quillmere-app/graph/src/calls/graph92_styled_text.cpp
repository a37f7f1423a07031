/*
 * Serves three text calls: two style an object and show a text through the message service, the
 * third draws a text into a bitmap. They read arguments through one class that counts positions
 * from the end, so a call lacking its first arguments still finds the later ones. The two message
 * calls share a helper that finishes its checks before it changes the window's flag and outline;
 * the first also leaves a procedure request in the call. The bitmap call validates, draws, then
 * publishes the end position and line heights in the shared `render_output`.
 */
#include "quillmere-app/graph/src/calls/graph92_styled_text.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/caption_label.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kStyledTextTarget = "quillmere_app::graph::graph92_styled_text";

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;

// The most line heights one render can leave: a line holds at least one byte of a text within the text
// raster budget.
constexpr std::size_t kMaxRenderedLines = 262'144;

// A call's arguments read by their position in a full call (0 the first), counted from the last argument:
// a shorter list lacks the first positions, which read as 0 or as no text.
class StyledTextArgs {
public:
  // Takes the values off the call. `popped_` holds the last argument first, an order that `at` and
  // `integers` both rely on.
  StyledTextArgs(vm::NativeCall& call, std::size_t full) : full_(full), popped_(pop_call_args(call.args, full)) {}
  [[nodiscard]] std::size_t present() const { return popped_.size(); }
  [[nodiscard]] std::int32_t integer(std::size_t position) const {
    const vm::VmValue* value = at(position);
    return value != nullptr ? call_arg_as_int(*value) : 0;
  }
  [[nodiscard]] std::optional<std::string> text(std::size_t position) const {
    const vm::VmValue* value = at(position);
    // No text comes back both for a missing position and for a value the conversion yields nothing
    // for.
    return value != nullptr ? call_arg_to_string(*value) : std::nullopt;
  }
  // The text at `position` only when a string stands there.
  [[nodiscard]] std::optional<std::string> string(std::size_t position) const {
    const vm::VmValue* value = at(position);
    return value != nullptr && value->is_str() ? call_arg_to_string(*value) : std::nullopt;
  }
  // The style tuple at `first`: mode, x percent, y percent, 0xRRGGBB, concentration.
  [[nodiscard]] std::array<std::int32_t, 5> style(std::size_t first) const {
    return {integer(first), integer(first + 1), integer(first + 2), integer(first + 3), integer(first + 4)};
  }
  // The integer view of every argument present, in call order.
  [[nodiscard]] std::vector<std::int32_t> integers() const {
    std::vector<std::int32_t> values;
    values.reserve(popped_.size());
    // Walks backwards to restore call order. A short call gives a short list; missing positions
    // are not filled with 0.
    for (auto it = popped_.rbegin(); it != popped_.rend(); ++it) values.push_back(call_arg_as_int(*it));
    return values;
  }

private:
  [[nodiscard]] const vm::VmValue* at(std::size_t position) const {
    // With 15 expected and 14 given, position 1 lies 15 - 1 - 1 = 13 from the end and is present,
    // while position 0 lies 14 from the end and is missing. A position past the full call wraps to
    // a huge unsigned value and reads as missing too.
    const std::size_t from_end = full_ - 1 - position;
    return from_end < popped_.size() ? &popped_[from_end] : nullptr;
  }
  std::size_t full_;
  CallArgs popped_;
};

bool has_window_handle_form(std::int32_t value) {
  // Only the low four bits may differ from the first handle, so at most sixteen values pass. This
  // tests the form alone; whether the window exists is left to `check_message_window`.
  return (static_cast<std::uint32_t>(value) & 0xFFFFFFF0u) == static_cast<std::uint32_t>(kFirstWindowHandle);
}

// A window a styled text goes to must exist and have a font.
std::expected<void, std::string> check_message_window(const RuntimeState& runtime, ObjectHandle window) {
  if (auto found = find_window_slot(runtime.graph, window); !found) return found;
  // An entry with font size 0 counts as having no font. Success also means the entry exists, so
  // `style_text_object` can index the map afterwards without creating one.
  const auto settings = runtime.messages.windows.find(window);
  if (settings == runtime.messages.windows.end() || settings->second.font_size == 0)
    return std::unexpected(std::string("指定されたウィンドウにはフォントが設定されていません"));
  return {};
}

// Argument positions shared by 90 and 91.
enum StyledTextArgument : std::size_t {
  kStyledObject = 0,
  kStyledText = 1,
  kStyledColour = 2,
  kStyledFlag = 3,
  // First of the five values at 6 to 10 that `style` reads; in the longer call, further arguments
  // follow from 11.
  kStyledStyle = 6,
};

// 90 and 91 with all their arguments: the window check, the window's flag and the outline. The text
// budget is checked first, so a refused text leaves the window as it was.
std::expected<void, std::string> style_text_object(GraphCallContext& context, const StyledTextArgs& args,
                                                   ObjectHandle object, const std::optional<std::string>& text) {
  RuntimeState& runtime = context.runtime;
  // An object that lacks the window form skips the window check and the flag, and only gets the
  // outline.
  const bool window = has_window_handle_form(object);
  if (window)
    if (auto checked = check_message_window(runtime, object); !checked) return checked;
  // These calls carry no font size, so the budget check gets 0 along with the length in bytes.
  if (text)
    if (auto within = check_text_raster_budget(0, text->size()); !within) return within;
  if (window) runtime.messages.windows[object].styled_text_flag = args.integer(kStyledFlag) != 0 ? 1 : 0;
  // The outline is set without a text as well, with length 0.
  context.neighbours.messages->set_window_text_outline(runtime, object, text ? text->size() : 0,
                                                       args.integer(kStyledColour), args.style(kStyledStyle));
  return {};
}

// Argument positions of 9C.
enum RenderTextArgument : std::size_t {
  kRenderTarget = 0,
  kRenderX = 1,
  kRenderY = 2,
  kRenderText = 3,
  kRenderColour = 4,
  kRenderUseMargin = 5,
  kRenderAuxiliaryText = 6,
  kRenderFontSlot = 8,
  kRenderFontSize = 9,
  kRenderWidthPercent = 10,
  kRenderKinsoku = 13,
  kRenderPitchPercent = 14,
  kRenderStyle = 15,
};
// Has to count the positions without an enumerator too (7, 11, 12 and 20), because reads are
// counted from the end: with 20 here, each read would land one argument too late.
constexpr std::size_t kRenderTextArgs = 21;

bool render_within(std::int32_t value, std::uint32_t low, std::uint32_t high) {
  // As unsigned, a negative value turns huge and fails the upper bound: -1 becomes 4294967295.
  const auto v = static_cast<std::uint32_t>(value);
  return v >= low && v <= high;
}

// The render's shadow: only a valid tuple gives one; its offsets become pixels of the font size.
std::optional<TextShadow> render_text_shadow(const std::array<std::int32_t, 5>& style, std::int32_t font_size) {
  const auto [mode, x_percent, y_percent, rgb, concentration] = style;
  // A tuple out of range costs only the shadow; the text is still drawn.
  if ((mode != 1 && mode != 2) || !render_within(x_percent, 0, 100) || !render_within(y_percent, 0, 100) ||
      !render_within(concentration, 0, 256))
    return std::nullopt;
  // The division rounds down, but an offset is at least one pixel: at size 24, 10 percent gives 2,
  // while 3 percent gives 0 and is raised to 1. With percent up to 100 and size up to 200, the
  // product stays within 20000.
  const auto pixels = [font_size](std::int32_t percent) { return std::max(percent * font_size / 100, 1); };
  return TextShadow{mode, pixels(x_percent), pixels(y_percent), static_cast<std::uint32_t>(rgb) & 0xFFFFFF,
                    concentration};
}

}  // namespace

// Starts a message and leaves the request for the procedure that runs it. An empty text still
// starts one; a call without a text leaves no request, though with all fifteen arguments it does
// style the object.
vm::NativeCallResult graph92_start_styled_message(GraphCallContext& context, vm::NativeCall& call) {
  enum : std::size_t { kCompletion = 11, kEndWait = 12, kHighBit = 13, kControlFlag = 14, kFull = 15 };
  const StyledTextArgs args(call, kFull);
  RuntimeState& runtime = context.runtime;
  // The text is the second argument, so fourteen values are enough to reach it. With fewer, the
  // call changes no message state and only logs.
  const std::optional<std::string> text = args.present() >= kFull - 1 ? args.text(kStyledText) : std::nullopt;
  ObjectHandle window = 0;
  // Without the first argument there is no object to style: `window` stays 0 and only the text
  // budget is checked.
  if (args.present() == kFull) {
    window = args.integer(kStyledObject);
    if (auto styled = style_text_object(context, args, window, text); !styled) return fail(std::move(styled.error()));
  } else if (text) {
    if (auto within = check_text_raster_budget(0, text->size()); !within) return fail(std::move(within.error()));
  }
  if (text) {
    // Set before the text is submitted, so the message service can already see the new window
    // while it takes the text.
    runtime.messages.current_message_window = window;
    MessageService& messages = *context.neighbours.messages;
    messages.submit_message_text(runtime, *text, window);
    // The service's parameters are the base; the call's own completion and wait values then
    // replace two of its fields.
    vm::MessageProcedureParams params =
        messages.message_procedure_params(runtime, args.integer(kHighBit) != 0 ? 1 : 0, window);
    params.completion_control = args.integer(kCompletion);
    params.end_wait_policy = args.integer(kEndWait);
    // Written both ways, so a control flag already set in the service's parameters does not
    // survive a 0 in the call.
    if (args.integer(kControlFlag) != 0)
      params.flags |= vm::kMessageControlFlag;
    else
      params.flags &= ~vm::kMessageControlFlag;
    const WindowObject* record = window_record(runtime.graph, window);
    // A window without a record, as when the call gave none, falls back to the ordinary procedure.
    call.control_request.tag =
        record != nullptr && record->message_variant == 1 ? kStyledVerticalMessageProcedure : kStyledMessageProcedure;
    call.control_request.message = params;
  }
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("styled text draw state={} raw={}",
                                                         runtime.messages.message_present, args.integers()));
  QM_DEBUG(kStyledTextTarget, "GraphTextDrawStyled arguments={} completion_control={} end_wait_policy={}",
           args.integers(), args.integer(kCompletion), args.integer(kEndWait));
  if (text) QM_INFO(kStyledTextTarget, "GraphTextDrawStyledText text={} arguments={}", *text, args.integers());
  return none();
}

// Follows the same argument rule as the styled message, with eleven values in full and ten enough
// for a text. It leaves no procedure request.
vm::NativeCallResult graph92_draw_formatted_text(GraphCallContext& context, vm::NativeCall& call) {
  constexpr std::size_t kFull = 11;
  const StyledTextArgs args(call, kFull);
  const std::optional<std::string> text = args.present() >= kFull - 1 ? args.text(kStyledText) : std::nullopt;
  ObjectHandle object = 0;
  if (args.present() == kFull) {
    object = args.integer(kStyledObject);
    if (auto styled = style_text_object(context, args, object, text); !styled) return fail(std::move(styled.error()));
  } else if (text) {
    if (auto within = check_text_raster_budget(0, text->size()); !within) return fail(std::move(within.error()));
  }
  // An empty text shows nothing here, though the object has already been styled above.
  if (text && !text->empty())
    context.neighbours.messages->display_message_text(context.runtime, object, *text);
  QM_DEBUG(kStyledTextTarget, "GraphDrawFormattedText object={} text={} arguments={}", object, text.value_or(""),
           args.integers());
  return none();
}

vm::NativeCallResult graph92_render_text(GraphCallContext& context, vm::NativeCall& call) {
  const StyledTextArgs args(call, kRenderTextArgs);
  RuntimeState& runtime = context.runtime;
  const std::int32_t target = args.integer(kRenderTarget);
  const std::int32_t slot = args.integer(kRenderFontSlot);
  const std::int32_t size = args.integer(kRenderFontSize);
  const std::int32_t width_percent = args.integer(kRenderWidthPercent);
  // The checks run before the bitmap or `render_output` is touched, so a refused call keeps the
  // previous output. Their order decides which message a call with several faults gets.
  if (auto checked = validate_bitmap_number(target); !checked) return fail(std::move(checked.error()));
  if (!context.neighbours.messages->font_slot_face(runtime, slot))
    return fail(fmt::format("無効なフォント番号 [ {} ] が指定されました", slot));
  if (!query_bitmap_info(runtime, target).valid) return fail(fmt::format("指定されたビットマップ [ {} ] は存在しません", target));
  // A missing font size reads as 0 and is refused here, as a missing width is below. The shadow
  // arithmetic relies on this upper limit.
  if (!render_within(size, 4, 200)) return fail(fmt::format("指定されたフォントサイズ [ {} ] は無効です", size));
  if (!render_within(width_percent, 25, 200))
    return fail(fmt::format("指定されたフォント幅 [ {} ] は無効です", width_percent));
  // A number where the text stands is no text: nothing is drawn.
  const std::optional<std::string> text = args.string(kRenderText);
  // Here the budget is measured with the real font size, which is why it comes after the size
  // check.
  if (text)
    if (auto within = check_text_raster_budget(static_cast<float>(size), text->size()); !within)
      return fail(std::move(within.error()));

  const std::array<std::int32_t, 5> style = args.style(kRenderStyle);
  const auto rgb = static_cast<std::uint32_t>(args.integer(kRenderColour));
  // Turns 0xRRGGBB into fractions with full alpha: 0xFF8000 gives 1.0, about 0.502 and 0.0.
  const std::array<float, 4> colour{static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                                    static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                                    static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f};
  TextRenderOutput& output = runtime.messages.render_output;
  output.fragments.clear();
  std::int32_t x = args.integer(kRenderX);
  std::int32_t y = args.integer(kRenderY);
  // This 1 and the given position stand when the text is missing or empty, or when the draw
  // returns nothing: the caller is then told of one line ending where it began.
  std::int32_t result = 1;
  if (text && !text->empty()) {
    // The extra line advance is read unsigned: a huge one stays the largest advance.
    const auto pitch = static_cast<std::uint32_t>(args.integer(kRenderPitchPercent));
    const CpuTextDraw draw{.bitmap = target,
                           .text = *text,
                           .x = x,
                           .size = static_cast<float>(size),
                           .width_percent = static_cast<float>(width_percent),
                           .y = y,
                           .pitch_percent = static_cast<std::int32_t>(std::min<std::uint32_t>(pitch, INT32_MAX)),
                           .kinsoku = args.integer(kRenderKinsoku) != 0,
                           .use_margin = args.integer(kRenderUseMargin) != 0,
                           .colour = colour,
                           .shadow = render_text_shadow(style, size)};
    if (const std::optional<CpuTextResult> drawn = context.neighbours.messages->draw_text_into_bitmap(runtime, draw)) {
      // The end position replaces the start in `x` and `y`, which are published below; `draw`
      // already holds its own copy of the start.
      x = drawn->end_x;
      y = drawn->end_y;
      result = drawn->lines;
    }
  }
  // Runs whether or not something was drawn, and gets no text when a number stood in its place.
  update_caption_label(runtime, *context.neighbours.fonts, text);
  output.x = x;
  output.y = y;
  // Replaces the earlier list with one equal height per line: 3 lines at size 24 give 24, 24, 24.
  // A negative count gives an empty list. The cap limits this list only; the answer still carries
  // the uncapped count.
  output.line_heights.assign(std::min<std::size_t>(static_cast<std::size_t>(std::max(result, 0)), kMaxRenderedLines),
                             size);
  QM_INFO(kStyledTextTarget,
          "GraphRenderTextBitmap target={} text={} auxiliary_text={} font_slot={} font_size={} width_percent={} "
          "arguments={} style={} colour=0x{:06X} result={} output=({}, {})",
          target, text.value_or(""), args.string(kRenderAuxiliaryText).value_or(""), slot, size, width_percent,
          args.integers(), style, rgb & 0xFFFFFF, result, x, y);
  return answer(result);
}

}  // namespace quillmere::app
