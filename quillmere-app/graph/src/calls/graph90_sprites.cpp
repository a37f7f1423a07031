#include "quillmere-app/graph/src/calls/graph90_sprites.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kSpritesTarget = "quillmere_app::graph::graph90_sprites";

using graph_call_results::none;
using graph_call_results::fail;

using Args = std::vector<std::int32_t>;

std::string invalid_bitmap(std::int32_t bitmap) { return fmt::format("無効なビットマップ [ {} ] が指定されました", bitmap); }
std::string unusable_bitmap(std::int32_t bitmap) { return fmt::format("指定されたビットマップ [ {} ] は無効です", bitmap); }
std::string unusable_bitmap_pair(std::int32_t first, std::int32_t second) {
  return fmt::format("指定されたビットマップ [ {} , {} ] のいずれかが無効です", first, second);
}
// A call that got past its checks into a mode whose configuration is not built yet.
std::string mode_not_built(std::uint16_t number, std::int32_t mode) {
  return fmt::format("Graph90:{:02X}: {}", number, sprite_mode_not_built(mode));
}

std::expected<void, std::string> require_sprite(GraphCallContext& context, ObjectHandle handle) {
  return require_family_handle(context, handle, kSpriteFamily);
}

BitmapInfo bitmap_info(GraphCallContext& context, std::int32_t bitmap) {
  return query_bitmap_info(context.runtime, bitmap);
}

// The first failing check, or none.
std::optional<std::string> first_failure(std::initializer_list<GraphCheck> checks) {
  for (const GraphCheck& check : checks)
    if (!check) return check.error();
  return std::nullopt;
}

}  // namespace

vm::NativeCallResult graph90_create_sprite(GraphCallContext& context, vm::NativeCall&) {
  const ObjectHandle sprite =
      create_display_object(context.runtime, context.neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  if (sprite == 0) return fail(std::string(kNoFreeSpriteMessage));
  ++context.runtime.graph.object_set_changes;
  QM_INFO(kSpritesTarget, "GraphCreateSpriteObject sprite={}", sprite);
  return vm::NativeCallResult::done(vm::VmValue::Int(sprite));
}

vm::NativeCallResult graph90_release_sprite(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle sprite = pop_call_int_arg(call.args).value_or(0);
  GraphState& graph = context.runtime.graph;
  // The registration goes even when the release is refused below.
  if (remove_sprite_target(graph.sprite_targets, sprite)) unregister_pointer_target(graph.pointer_targets, sprite);
  if (context.neighbours.input->cooperating_procedure_bound(context.runtime, sprite))
    return fail("指定されたスプライトには協調しているプロシージャが存在します");
  if (graph.owners.contains(sprite)) return fail("指定されたスプライトにはオーナーが存在します");
  if (!release_display_object(context.runtime, context.neighbours, sprite, kSpriteFamily))
    return fail(std::string(kInvalidSpriteHandleMessage));
  ++graph.object_set_changes;
  QM_DEBUG(kSpritesTarget, "GraphReleaseSpriteObject handle={}", sprite);
  return none();
}

vm::NativeCallResult graph90_refresh_sprite_rect(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const ObjectHandle sprite = args[0];
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  const SpriteModeAnswer mode = sprite_object_mode(context.runtime.graph, sprite);
  if ((mode.mode == 0 || mode.mode == 1 || mode.mode == 3) && (args[3] < 1 || args[4] < 1))
    return fail("無効な更新領域情報が指定されました");
  if (mode.mode == 5 || mode.mode == 6) return fail(mode_not_built(call.number, mode.mode));
  context.runtime.graph.redraw_requested = 0;
  record_graph90_call_args(context.runtime, sprite, 0x53, args);
  return none();
}

vm::NativeCallResult graph90_set_sprite_draw_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 2);
  if (args.size() != 2) return none();
  if (auto ok = require_sprite(context, args[0]); !ok) return fail(ok.error());
  set_subtree_draw_enabled(context.runtime, args[0], args[1] != 0 ? 1 : 0);
  record_graph90_call_args(context.runtime, args[0], 0x54, args);
  return none();
}

vm::NativeCallResult graph90_set_sprite_aux_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 2);
  if (args.size() != 2) return none();
  const auto [sprite, bitmap] = std::pair{args[0], args[1]};
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  GraphState& graph = context.runtime.graph;
  if (bitmap != -1) {
    const BitmapInfo info = bitmap_info(context, bitmap);
    if (!info.valid) return fail(invalid_bitmap(bitmap));
    if (info.format != 2 && info.format != 3)
      return fail(fmt::format("ビットマップ [ {} ] はスクリーンサイズのグレイスケールではありません", bitmap));
    (void)clear_sprite_relation(graph, sprite);
  } else {
    clear_sprite_aux_bitmap(graph, sprite);
  }
  DisplayObject& object = display_object_entry(graph, sprite);
  object.secondary_bitmap = bitmap == -1 ? std::nullopt : std::optional<std::int32_t>(bitmap);
  QM_INFO(kSpritesTarget, "GraphSetSpriteAuxBitmap sprite={} bitmap={} primary={} aux={}", sprite, bitmap,
          object.primary_bitmap.value_or(-1), object.secondary_bitmap.value_or(-1));
  record_graph90_call_args(context.runtime, sprite, 0x55, args);
  return none();
}

vm::NativeCallResult graph90_configure_sprite_single(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const auto [sprite, x, y, bitmap, blend_mode, alpha, priority] =
      std::tuple{args[0], args[1], args[2], args[3], args[4], args[5], args[6]};
  if (auto ok = validate_sprite_args(priority, alpha, blend_mode, bitmap, true); !ok) return fail(ok.error());
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  if (!bitmap_image_entry(runtime.graph, bitmap)) return fail(unusable_bitmap(bitmap));

  reset_sprite_mode_state(runtime, context.neighbours, sprite, 0);
  apply_object_display_settings(runtime, context.neighbours, sprite, {IntPoint{x, y}, blend_mode, alpha, priority});
  display_object_entry(runtime.graph, sprite).primary_bitmap = bitmap;
  const bool placed =
      configure_sprite_base(runtime, sprite, bitmap, std::pair{static_cast<float>(x), static_cast<float>(y)});
  QM_INFO(kSpritesTarget, "GraphConfigureSpriteMode0 sprite={} x={} y={} bitmap={} blend_mode={} alpha={} priority={} "
          "opacity={} configured={} drawn={} parent={}",
          sprite, x, y, bitmap, blend_mode, alpha, priority,
          effective_object_opacity(runtime.graph.display_objects.at(sprite)), placed,
          object_drawn(runtime.graph, sprite), node_parent(runtime.graph, sprite).value_or(-1));
  record_graph90_call_args(runtime, sprite, 0x56, args);
  return none();
}

vm::NativeCallResult graph90_replace_sprite_primary(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 2);
  if (args.size() != 2) return none();
  const auto [sprite, bitmap] = std::pair{args[0], args[1]};
  if (auto ok = validate_bitmap_number(bitmap); !ok) return fail(ok.error());
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  const SpriteModeAnswer mode = sprite_object_mode(runtime.graph, sprite);
  const bool reapplicable = mode.mode == 0 || mode.mode == 2 || mode.mode == 5 || mode.mode == 6;
  if (reapplicable && !bitmap_info(context, bitmap).valid) return fail(unusable_bitmap(bitmap));
  const std::int32_t old_primary =
      runtime.graph.display_objects.contains(sprite)
          ? runtime.graph.display_objects.at(sprite).primary_bitmap.value_or(-1)
          : -1;
  const auto outcome = reapply_sprite_mode(runtime, sprite, bitmap);
  if (!outcome) return fail(mode_not_built(call.number, mode.mode));
  if (*outcome == SpriteReapply::NotApplied) return fail(unusable_bitmap(bitmap));
  runtime.graph.redraw_requested = 0;
  QM_INFO(kSpritesTarget, "GraphReplaceSpritePrimaryBitmap sprite={} old={} new={} mode={} outcome=replaced", sprite,
          old_primary, bitmap, mode.mode);
  record_graph90_call_args(runtime, sprite, 0x57, args);
  return none();
}

vm::NativeCallResult graph90_configure_sprite_dual(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const auto [sprite, primary, secondary, transition, alpha, priority] =
      std::tuple{args[0], args[3], args[4], args[5], args[6], args[7]};
  if (auto failure = first_failure({validate_bitmap_number(primary), validate_bitmap_number(secondary),
                                    validate_mixing_ratio(transition), validate_transparency(alpha),
                                    validate_priority(priority)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  const BitmapInfo first = bitmap_info(context, primary);
  const BitmapInfo second = bitmap_info(context, secondary);
  if (!first.valid || !second.valid) return fail(unusable_bitmap_pair(primary, secondary));
  if (first.width != second.width || first.height != second.height) {
    QM_DEBUG(kSpritesTarget, "GraphConfigureSpriteDualBitmap size mismatch first={} second={}", primary, secondary);
    return none();
  }
  return fail(mode_not_built(call.number, 1));
}

vm::NativeCallResult graph90_configure_sprite_scaled(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 13);
  if (args.size() != 13) return none();
  const auto [sprite, bitmap, scale_x, scale_y, blend_mode, alpha, priority] =
      std::tuple{args[0], args[3], args[7], args[8], args[10], args[11], args[12]};
  if (auto ok = validate_sprite_args(priority, alpha, blend_mode, bitmap, false); !ok) return fail(ok.error());
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  const BitmapInfo info = bitmap_info(context, bitmap);
  if (!info.valid) return fail(invalid_bitmap(bitmap));
  // The scaled picture must be at least two pixels each way; a negative scale never is.
  constexpr std::int64_t kTwoPixels = 0x20000;
  if (std::int64_t{info.width} * scale_x < kTwoPixels || std::int64_t{info.height} * scale_y < kTwoPixels)
    return fail(fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", scale_x, scale_y));
  return fail(mode_not_built(call.number, 2));
}

vm::NativeCallResult graph90_configure_sprite_masked(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 10);
  if (args.size() != 10) return none();
  const auto [sprite, bitmap, fixed_parameter, blend_mode, alpha, priority] =
      std::tuple{args[0], args[3], args[6], args[7], args[8], args[9]};
  if (auto failure = first_failure({validate_priority(priority), validate_effect_level(alpha),
                                    validate_effect_mode(blend_mode), validate_effect_level(fixed_parameter)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  RuntimeState& runtime = context.runtime;
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 3);
  apply_object_display_settings(runtime, context.neighbours, sprite,
                                {IntPoint{args[1], args[2]}, blend_mode, alpha, priority});
  DisplayObject& object = display_object_entry(runtime.graph, sprite);
  object.primary_bitmap = bitmap;
  object.fixed_parameter = fixed_parameter * 65536;  // 0..256, so never past 16.16
  object.properties.insert_or_assign("mode3-mask-resource", args[4]);
  object.properties.insert_or_assign("mode3-mask-parameter", args[5]);
  object.properties.insert_or_assign("mode3-fixed-parameter", fixed_parameter);
  (void)configure_sprite_base_from_args(runtime, args);
  // The sprite keeps what was set when the mask is refused.
  if (auto masked = context.neighbours.effects->sprite_mask_call(runtime, args); !masked) return fail(masked.error());
  record_graph90_call_args(runtime, sprite, 0x5A, args);
  return none();
}

vm::NativeCallResult graph90_configure_sprite_vm_effect(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 10);
  if (args.size() != 10) return none();
  const auto [sprite, bitmap, effect_resource, mask_alpha, priority] =
      std::tuple{args[0], args[3], args[4], args[8], args[9]};
  if (auto failure = first_failure({validate_bitmap_number(bitmap), validate_bitmap_number(effect_resource),
                                    validate_transparency(mask_alpha), validate_priority(priority)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  return fail(mode_not_built(call.number, 4));
}

vm::NativeCallResult graph90_configure_sprite_mode5(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const auto [sprite, primary, secondary, transition, blend_mode, alpha, priority] =
      std::tuple{args[0], args[4], args[5], args[6], args[14], args[15], args[16]};
  if (auto failure = first_failure({validate_bitmap_number(primary), validate_mixing_ratio(transition),
                                    validate_effect_mode(blend_mode), validate_effect_level(alpha),
                                    validate_priority(priority)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  if (!bitmap_info(context, primary).valid || (secondary != -1 && !bitmap_info(context, secondary).valid))
    return fail(unusable_bitmap_pair(primary, secondary));
  return fail(mode_not_built(call.number, 5));
}

vm::NativeCallResult graph90_configure_sprite_mode6(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const auto [sprite, primary, transition, blend_mode, alpha, priority] =
      std::tuple{args[0], args[4], args[6], args[17], args[18], args[19]};
  if (auto failure = first_failure({validate_bitmap_number(primary), validate_mixing_ratio(transition),
                                    validate_effect_mode(blend_mode), validate_effect_level(alpha),
                                    validate_priority(priority)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  // The transform settings come before the bitmaps are looked at; they are mode 6's own.
  return fail(mode_not_built(call.number, 6));
}

}  // namespace quillmere::app
