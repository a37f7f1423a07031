/*
 * Turns the message, selection and icon calls into writes to one shared record,
 * `runtime.graph_calls`. A handler pops its integers, checks them where a rule applies, overwrites
 * its own fields and logs the result; no handler reads what another stored, so they can arrive in
 * any order and the last accepted value wins. Refusals take two forms: a bad input scope is logged
 * and answered like a normal call, while a bad glyph strip fails with a message. The column layout
 * and icon group handlers change nothing beyond their arguments.
 */
#include "quillmere-app/graph/src/calls/graph90_settings.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kSettingsTarget = "quillmere_app::graph::graph90_settings";

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

// Both limits are exclusive and compared as unsigned, so one test refuses negatives too: -1
// becomes 4294967295. The highest accepted values are 65535 here and 255 for the glyph count.
constexpr std::uint32_t kScopeValueLimit = 0x10000;
constexpr std::uint32_t kGlyphCountLimit = 256;

// The scope a mode asks for; none for a refused scope value or an unknown mode.
std::optional<MessageInputScope> scope_of_mode(std::int32_t mode, std::int32_t value) {
  switch (mode) {
    // Modes 0 and 2 store 0 and ignore the scope value, so a stray value cannot get them refused.
    case 0: return MessageInputScope{MessageInputScope::Kind::Special, 0};
    case 1:
      if (static_cast<std::uint32_t>(value) >= kScopeValueLimit) return std::nullopt;
      return MessageInputScope{MessageInputScope::Kind::Value, value};
    case 2: return MessageInputScope{MessageInputScope::Kind::DisplayObject, 0};
    default: return std::nullopt;
  }
}

}  // namespace

vm::NativeCallResult graph90_set_message_input_scope(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t value = pop_int(call);
  const std::int32_t mode = pop_int(call);
  const std::optional<MessageInputScope> scope = scope_of_mode(mode, value);
  // Assigned only when present: storing an empty scope would erase the one set earlier. The log
  // line below still reports the refused attempt.
  if (scope) context.runtime.graph_calls.message_input_scope = scope;
  QM_INFO(kSettingsTarget, "GraphSetMessageInputScope mode={} scope_value={} accepted={}", mode, value,
          scope.has_value());
  return none();
}

vm::NativeCallResult graph90_set_message_input_filter(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t enabled = pop_int(call);
  context.runtime.graph_calls.message_input_filter = enabled != 0;
  QM_INFO(kSettingsTarget, "GraphSetMessageInputFilter enabled={}", enabled);
  return none();
}

vm::NativeCallResult graph90_register_fullwidth_glyph_strip(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  const std::int32_t count = pop_int(call);
  if (static_cast<std::uint32_t>(count) >= kGlyphCountLimit)
    return fail(fmt::format("無効な文字数 [ {} ] が指定されました", count));
  GraphCallState& settings = context.runtime.graph_calls;
  std::int32_t cell_width = 0;
  if (count == 0) {
    settings.fullwidth_glyph_strip.reset();
  } else {
    const auto size = context.runtime.graph.bitmap_sizes.find(bitmap);
    if (size == context.runtime.graph.bitmap_sizes.end())
      return fail(fmt::format("無効なビットマップ [ {} ] が指定されました", bitmap));
    // The zero branch above keeps this division defined. A strip 512 wide with 16 characters gives
    // cells of 32; one 500 wide leaves a remainder of 4 and is refused. Each refusal returns
    // before the first write, so the earlier strip, count and width stay matched.
    if (size->second.width % static_cast<std::uint32_t>(count) != 0)
      return fail(fmt::format("指定されたビットマップ [ {} ] は適合しません", bitmap));
    cell_width = static_cast<std::int32_t>(size->second.width / static_cast<std::uint32_t>(count));
    settings.fullwidth_glyph_strip = bitmap;
  }
  // Written on both paths, so clearing the strip also sets count and width to 0.
  settings.fullwidth_glyph_count = count;
  settings.fullwidth_glyph_width = cell_width;
  QM_INFO(kSettingsTarget, "GraphRegisterFullwidthGlyphStrip bitmap={} character_count={} cell_width={}", bitmap,
          count, cell_width);
  return none();
}

vm::NativeCallResult graph90_set_selection_highlight_styles(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t style_b = pop_int(call);
  const std::int32_t style_a = pop_int(call);
  // Stored in the order passed, although `style_b` came off first.
  context.runtime.graph_calls.selection_highlight_styles = {style_a, style_b};
  QM_INFO(kSettingsTarget, "GraphSetItemSelectionHighlightStyles style_a={} style_b={}", style_a, style_b);
  return none();
}

vm::NativeCallResult graph90_set_selection_input_mask(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t mask = pop_int(call);
  context.runtime.graph_calls.selection_input_mask = mask;
  QM_INFO(kSettingsTarget, "GraphSetItemSelectionInputMask input_mask={}", mask);
  return none();
}

vm::NativeCallResult graph90_set_selection_navigation(GraphCallContext& context, vm::NativeCall& call) {
  SelectionNavigation navigation;
  // Filled from the back because the last argument comes off first: a call passing 7, 1, 2, 3
  // stores 1, 2, 3 in `cursor_move` and leaves 7 for `alternate_key_mode`.
  for (auto it = navigation.cursor_move.rbegin(); it != navigation.cursor_move.rend(); ++it) *it = pop_int(call);
  navigation.alternate_key_mode = pop_int(call);
  context.runtime.graph_calls.selection_navigation = navigation;
  QM_INFO(kSettingsTarget, "GraphSetItemSelectionNavigationParameters alternate_key_mode={} arg1={} arg2={} arg3={}",
          navigation.alternate_key_mode, navigation.cursor_move[0], navigation.cursor_move[1],
          navigation.cursor_move[2]);
  return none();
}

vm::NativeCallResult graph90_set_selection_column_layout(GraphCallContext&, vm::NativeCall& call) {
  const std::int32_t layout = pop_int(call);
  const std::int32_t window = pop_int(call);
  QM_DEBUG(kSettingsTarget, "GraphSetItemSelectionColumnLayout fallback window={} layout={}", window, layout);
  return none();
}

vm::NativeCallResult graph90_set_interactive_poll_gate(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t value = pop_int(call);
  context.runtime.graph_calls.interactive_poll_gate = value;
  QM_INFO(kSettingsTarget, "GraphSetInteractiveProcedurePollGate value={}", value);
  return none();
}

vm::NativeCallResult graph90_get_icon_input_current_group(GraphCallContext&, vm::NativeCall& call) {
  (void)pop_int(call);  // processor
  (void)pop_int(call);  // output
  return answer(0);
}

}  // namespace quillmere::app
