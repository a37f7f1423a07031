/*
 * Turns script arguments into stored display and text settings. Arguments come off the end of the
 * list, so handlers that pop one value at a time read them in reverse script order, while those
 * that take a list index it in script order. Where a value has a permitted range, it is tested
 * before the store, so a refused call leaves the earlier setting in force. Font transforms pass
 * through `register_named_font_transform`, which holds their rules and files them under a folded
 * face name. Their scales and spacing are fixed point with 16 fraction bits.
 */
#include "quillmere-app/graph/src/calls/graph91_settings.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/screen_calls.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kGraph91SettingsTarget = "quillmere_app::graph::graph91_settings";

using graph_call_results::answer;
using graph_call_results::none;

constexpr std::int32_t kFontScaleMin = 0x10000;  // 1.0
constexpr std::int32_t kFontScaleMax = 0x20000;  // 2.0
// Applies in both directions, so spacing runs from -1.0 to 1.0.
constexpr std::int32_t kFontSpacingLimit = 0x10000;
constexpr std::int32_t kNativeFontSizeMin = 4;
constexpr std::int32_t kNativeFontSizeMax = 200;
constexpr std::int32_t kNativeFontWidthMin = 25;
constexpr std::int32_t kNativeFontWidthMax = 200;

bool font_scale_in_range(std::int32_t scale) { return scale >= kFontScaleMin && scale <= kFontScaleMax; }

// The largest offset a glyph scaled by `scale` (1.0..2.0) may be moved by: 65536 - 2^32 / scale.
std::int32_t font_offset_limit(std::int32_t scale) {
  return saturating_i32(65536.0 - 4294967296.0 / static_cast<double>(scale));
}

// Values print as their 32-bit pattern with at least five digits: 1 becomes 0x00001, while -1
// becomes 0xFFFFFFFF.
std::string font_hex_pair_message(std::string_view head, std::int32_t a, std::int32_t b) {
  return fmt::format("{} [ 0x{:05X} , 0x{:05X} ] が指定されました", head, static_cast<std::uint32_t>(a),
                     static_cast<std::uint32_t>(b));
}

// Pointer and function values count as integers here, so a key may arrive as any of the three
// kinds.
bool graph91_integer_value(const vm::VmValue& value) { return value.is_int() || value.is_ptr() || value.is_func(); }

}  // namespace

vm::NativeCallResult graph91_set_force_present(GraphCallContext& context, vm::NativeCall& call) {
  const bool enabled = pop_graph91_int(call) != 0;
  context.runtime.graph_calls.graph91.force_present = enabled;
  // Turning the setting on asks for one full redraw at once; turning it off leaves a pending
  // request as it is.
  if (enabled) context.runtime.graph.redraw_requested = kRedrawFull;
  QM_INFO(kGraph91SettingsTarget, "GraphSetForcePresentEnabled enabled={}", enabled);
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("force present enabled={} (91:00)", enabled));
  return none();
}

vm::NativeCallResult graph91_set_global_display_offset(GraphCallContext& context, vm::NativeCall& call) {
  // y is the last script argument and so is popped first; swapping these two lines would swap the
  // axes.
  const std::int32_t y = pop_graph91_int(call);
  const std::int32_t x = pop_graph91_int(call);
  GraphState& graph = context.runtime.graph;
  graph.global_display_offset = {static_cast<float>(x), static_cast<float>(y)};
  graph.redraw_requested = kRedrawFull;
  QM_INFO(kGraph91SettingsTarget, "GraphSetGlobalDisplayOffset x={} y={}", x, y);
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("global display offset=({},{}) (91:06)", x, y));
  return none();
}

vm::NativeCallResult graph91_set_graph_value_override(GraphCallContext& context, vm::NativeCall& call) {
  // Popped last first: the value, then the key.
  const CallArgs popped = pop_call_args(call.args, 2);
  // Only the key's kind is tested. The value is converted as it comes, without a refusal of its
  // own.
  if (popped.size() < 2 || !graph91_integer_value(popped[1])) return answer(0);
  // Compared unsigned, because a key with the top bit set is negative as a script integer:
  // -2146363904 matches 0x80111600.
  const auto key = static_cast<std::uint32_t>(call_arg_as_int(popped[1]));
  if (std::ranges::find(kGraphValueOverrideKeys, key) == std::end(kGraphValueOverrideKeys)) return answer(0);
  context.runtime.graph_calls.graph91.graph_value_overrides.insert_or_assign(
      key, static_cast<std::uint32_t>(call_arg_as_int(popped[0])));
  return answer(1);
}

vm::NativeCallResult graph91_set_script_bitmap_context_binding(GraphCallContext& context, vm::NativeCall& call) {
  context.runtime.graph_calls.graph91.script_bitmap_context_binding = pop_graph91_int(call) != 0;
  return none();
}

vm::NativeCallResult graph91_set_glyph_coverage_mode(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 1);
  std::uint32_t& mode = context.runtime.graph_calls.graph91.glyph_coverage_mode;
  if (values.empty()) {
    mode = 0;
    return answer(1);
  }
  // A mode such as 2 is answered with 0 and the current mode stays, unlike an absent mode, which
  // resets it.
  if (values[0] != 0 && values[0] != 1) return answer(0);
  mode = static_cast<std::uint32_t>(values[0]);
  return answer(1);
}

vm::NativeCallResult graph91_set_font_pitch_detection(GraphCallContext& context, vm::NativeCall& call) {
  context.runtime.graph_calls.graph91.font_pitch_detection = pop_graph91_int(call) != 0;
  return none();
}

vm::NativeCallResult graph91_register_named_font_transform(GraphCallContext& context, vm::NativeCall& call) {
  NamedFontTransform transform;
  // Popped from the last argument back to the face name, which comes first in the script. The
  // order of these lines is the argument order reversed.
  transform.offset_y = pop_graph91_int(call);
  transform.offset_x = pop_graph91_int(call);
  transform.scale_y = pop_graph91_int(call);
  transform.scale_x = pop_graph91_int(call);
  const std::string face = pop_call_string_arg(call.args).value_or(std::string());
  if (auto registered = register_named_font_transform(context.runtime.graph_calls, face, transform); !registered)
    return graph91_error_text(registered.error());
  return none();
}

vm::NativeCallResult graph91_configure_native_font(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 6);
  // Three to five values still go through the checks below and can be refused, but store nothing.
  if (values.size() < 3) return none();
  const std::int32_t font = values[0];
  const std::int32_t size = values[1];
  const std::int32_t width = values[2];
  // The slot is tested first, so an unknown font number is reported ahead of a bad size or width.
  if (!context.neighbours.messages->font_slot_face(context.runtime, font))
    return graph91_error_text(fmt::format("無効なフォント番号 [ {} ] が指定されました", font));
  if (size < kNativeFontSizeMin || size > kNativeFontSizeMax)
    return graph91_error_text(fmt::format("無効なフォントサイズ [ {} ] が指定されました", size));
  if (width < kNativeFontWidthMin || width > kNativeFontWidthMax)
    return graph91_error_text(fmt::format("無効なフォント幅 [ {} ] が指定されました", width));
  if (values.size() < 6) return none();
  NativeFontRecord record{};
  // All six values are kept in script order, so the record repeats the font number that is also
  // its key.
  std::copy(values.begin(), values.end(), record.begin());
  context.runtime.graph_calls.graph91.native_fonts.insert_or_assign(font, record);
  // There is one default style for all fonts, so the last successful call sets its text size
  // whichever slot it named.
  context.runtime.messages.default_style.font_size = static_cast<float>(size);
  return none();
}

// Folds by plain comparison rather than a locale function, so the key is the same on every system:
// "ABC Sans 1" becomes "abc sans 1".
std::string named_font_transform_key(std::string_view face) {
  std::string key(face);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::expected<void, std::string> register_named_font_transform(GraphCallState& calls, std::string_view face,
                                                               const NamedFontTransform& transform) {
  const auto [sx, sy, ox, oy, spacing] = transform;
  if (spacing < -kFontSpacingLimit || spacing > kFontSpacingLimit)
    return std::unexpected(fmt::format("無効な文字間隔の調整値 [ {:.3f} ] が指定されました",
                                       static_cast<double>(spacing) / 65536.0));
  // With a scale x, both scales must be in range: x 0x18000 with y 0 is refused. With scale x 0,
  // scale y 0x18000 is accepted alone, and scale y 0 passes only if both offsets are 0 too.
  const bool scales_valid = sx != 0 ? font_scale_in_range(sx) && font_scale_in_range(sy)
                                    : (ox == 0 && sy == 0 && oy == 0) || font_scale_in_range(sy);
  if (!scales_valid) return std::unexpected(font_hex_pair_message("無効な倍率", sx, sy));
  // The zero record must skip the offset test: a scale of 0 would push the limit to the lowest
  // integer and even offset 0 would exceed it. Spacing plays no part in this.
  const bool all_zero = sx == 0 && ox == 0 && sy == 0 && oy == 0;
  // With scale x 0, the x offset is held to the limit of scale y. At scale y 0x18000 an x offset
  // of 20000 passes and 30000 is refused.
  if (!all_zero && (ox > font_offset_limit(sx != 0 ? sx : sy) || oy > font_offset_limit(sy)))
    return std::unexpected(font_hex_pair_message("無効な座標", ox, oy));
  calls.graph91.named_font_transforms.insert_or_assign(named_font_transform_key(face), transform);
  return {};
}

}  // namespace quillmere::app
