/*
 * Creates, releases, redraws and configures sprites, the display objects of one handle family. A
 * configure call picks one of seven modes, 0 to 6, and broadly follows one path: take the
 * arguments, check the numbers, check the handle, look up the bitmaps, reset the mode state, apply
 * the display settings, store the primary bitmap and the mode's own values, then build the
 * picture. What a call sets lives in the sprite's `DisplayObject`, which later calls and the
 * effects work from. Accepted calls on an existing sprite are recorded under their call number, 53
 * to 5D. Checks made before the reset mostly leave the sprite untouched; failures after it keep
 * what was already set.
 */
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
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/sprite_mode1.hpp"
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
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
std::string invalid_projection_scale(std::int32_t value) {
  return fmt::format("無効な投射スケール [ {} ] が指定されました", value);
}

// A valid secondary bitmap that differs from the primary in size or format.
bool secondary_mismatch(const BitmapInfo& primary, std::int32_t secondary, const BitmapInfo& second) {
  // With no secondary (-1) the comparison stops here, so callers may pass an empty `BitmapInfo`
  // for `second`. Modes 5 and 6 use this test, which includes the format; the dual call compares
  // sizes only.
  return secondary != -1 && (second.width != primary.width || second.height != primary.height ||
                             second.format != primary.format);
}

// A projected size below two pixels either way.
bool projection_too_small(GraphCallContext& context, ObjectHandle sprite) {
  // A sprite without a projected size counts as large enough. With one, a single short side is
  // enough to refuse: 1 by 40 is too small, 2 by 2 passes.
  const auto size = sprite_projected_size(context.runtime, context.neighbours, sprite);
  return size && (size->first < 2 || size->second < 2);
}

// Overwrites the named properties and leaves the others alone, so a repeated configure replaces
// its own values without duplicates.
void set_mode_properties(GraphState& graph, ObjectHandle sprite, std::initializer_list<std::pair<std::string, std::int32_t>> values) {
  DisplayObject& object = display_object_entry(graph, sprite);
  for (const auto& [name, value] : values) object.properties.insert_or_assign(name, value);
}

// The error text of a VM-effect render as the sprite call reports it.
std::string vm_effect_sprite_message(const std::string& error, std::int32_t bitmap, std::int32_t resource,
                                     std::int32_t records) {
  // The order of the tests decides the message. "primary" is looked for first, and the exact
  // comparison must stay ahead of the search for "vector", which would otherwise claim a
  // missing-map error containing that word. Whatever matches nothing is reported as an
  // unregistered record, with the record argument as its number.
  if (error.find("primary") != std::string::npos) return invalid_bitmap(bitmap);
  if (error == kVmMissingVectorBitmap)
    return fmt::format("ベクトル＆ディスタンスマップとして指定されたビットマップ [ {} ] は無効です", resource);
  if (error.find("vector") != std::string::npos || error.find("auxiliary") != std::string::npos)
    return fmt::format("指定されたビットマップ [ {} ] はベクトル＆ディスタンスマップではない、\n\n"
                       "或いはビットマップ [ {} ] とサイズが一致していません",
                       resource, bitmap);
  return fmt::format("指定された波紋 [ {} ] は登録されていません", records);
}

std::expected<void, std::string> require_sprite(GraphCallContext& context, ObjectHandle handle) {
  return require_family_handle(context, handle, kSpriteFamily);
}

BitmapInfo bitmap_info(GraphCallContext& context, std::int32_t bitmap) {
  return query_bitmap_info(context.runtime, bitmap);
}

// The first failing check, or none.
std::optional<std::string> first_failure(std::initializer_list<GraphCheck> checks) {
  // The caller has already run all the checks by the time the list exists; only the choice of
  // message stops at the first error. So list only checks that do not depend on one another, in
  // the order their errors should win.
  for (const GraphCheck& check : checks)
    if (!check) return check.error();
  return std::nullopt;
}

}  // namespace

vm::NativeCallResult graph90_create_sprite(GraphCallContext& context, vm::NativeCall&) {
  const ObjectHandle sprite =
      create_display_object(context.runtime, context.neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  // Handle 0 means that no object was made, so it must be caught before the change counter moves
  // and before a handle is answered.
  if (sprite == 0) return fail(std::string(kNoFreeSpriteMessage));
  ++context.runtime.graph.object_set_changes;
  QM_INFO(kSpritesTarget, "GraphCreateSpriteObject sprite={}", sprite);
  return vm::NativeCallResult::done(vm::VmValue::Int(sprite));
}

vm::NativeCallResult graph90_release_sprite(GraphCallContext& context, vm::NativeCall& call) {
  // A missing argument becomes handle 0, the value creation treats as no sprite, and goes through
  // the same checks as any other handle.
  const ObjectHandle sprite = pop_call_int_arg(call.args).value_or(0);
  GraphState& graph = context.runtime.graph;
  // The registration goes even when the release is refused below.
  if (remove_sprite_target(graph.sprite_targets, sprite)) unregister_pointer_target(graph.pointer_targets, sprite);
  // Both this test and the owner test come before the release, so a sprite still bound to a
  // procedure or held by an owner keeps its display object.
  if (context.neighbours.input->cooperating_procedure_bound(context.runtime, sprite))
    return fail("指定されたスプライトには協調しているプロシージャが存在します");
  if (graph.owners.contains(sprite)) return fail("指定されたスプライトにはオーナーが存在します");
  if (!release_display_object(context.runtime, context.neighbours, sprite, kSpriteFamily))
    return fail(std::string(kInvalidSpriteHandleMessage));
  // Counts only completed releases, as creation counts only completed creations; a refused release
  // has returned by now.
  ++graph.object_set_changes;
  QM_DEBUG(kSpritesTarget, "GraphReleaseSpriteObject handle={}", sprite);
  return none();
}

vm::NativeCallResult graph90_refresh_sprite_rect(GraphCallContext& context, vm::NativeCall& call) {
  // Takes an argument list that carries its own count and fails with a message when that goes
  // wrong. The calls using `pop_graph90_int_args` treat a short list differently: they do nothing
  // and answer normally.
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const Args& args = *popped;
  const ObjectHandle sprite = args[0];
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  const SpriteModeAnswer mode = sprite_object_mode(context.runtime.graph, sprite);
  // Only modes 0, 1 and 3 need the last two values of the area to be at least 1; in the other
  // modes a zero or negative value gets past this test.
  if ((mode.mode == 0 || mode.mode == 1 || mode.mode == 3) && (args[3] < 1 || args[4] < 1))
    return fail("無効な更新領域情報が指定されました");
  // The projected modes hand the four area values to the effects first and then refresh the
  // geometry. Other modes skip both steps and only touch the redraw field and the call record.
  if (mode.mode == 5 || mode.mode == 6) {
    context.neighbours.effects->projected_source_call(context.runtime, sprite, {args[1], args[2], args[3], args[4]});
    refresh_sprite_geometry(context.runtime, context.neighbours, sprite);
  }
  context.runtime.graph.redraw_requested = 0;
  record_graph90_call_args(context.runtime, sprite, 0x53, args);
  return none();
}

vm::NativeCallResult graph90_set_sprite_draw_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 2);
  // A call with too few arguments ends here without an error, a change or a record.
  if (args.size() != 2) return none();
  if (auto ok = require_sprite(context, args[0]); !ok) return fail(ok.error());
  // Any nonzero flag is applied as 1, while the record below keeps the raw argument: a call with 7
  // draws as 1 and is recorded as 7.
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
  // The value -1 detaches the auxiliary bitmap and needs no lookup. Any other number must name a
  // valid bitmap of format 2 or 3, and both refusals return before the old relation is cleared.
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
  // Runs after the clearing on either path, so the new value is the one that stays. Detaching
  // stores an empty optional, not -1; the log line turns it back into -1.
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
  // The last refusal of this call. The bitmap needs an image entry, and testing that ahead of the
  // reset lets a refused call leave the sprite in its earlier mode with its earlier picture.
  if (!bitmap_image_entry(runtime.graph, bitmap)) return fail(unusable_bitmap(bitmap));

  reset_sprite_mode_state(runtime, context.neighbours, sprite, 0);
  apply_object_display_settings(runtime, context.neighbours, sprite, {IntPoint{x, y}, blend_mode, alpha, priority});
  display_object_entry(runtime.graph, sprite).primary_bitmap = bitmap;
  // A false result is no failure: it only shows up in the log as `configured`, and the call is
  // still recorded and answered normally.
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
  // For these four modes the bitmap is looked up before anything is tried. In the others
  // `reapply_sprite_mode` decides alone, and its `NotApplied` leads to the same message.
  const bool reapplicable = mode.mode == 0 || mode.mode == 2 || mode.mode == 5 || mode.mode == 6;
  if (reapplicable && !bitmap_info(context, bitmap).valid) return fail(unusable_bitmap(bitmap));
  // Read before the reapply puts the new bitmap in place, and used only for the log. The
  // `contains` test is needed because `at` throws for a missing object; -1 stands for no object or
  // no primary.
  const std::int32_t old_primary =
      runtime.graph.display_objects.contains(sprite)
          ? runtime.graph.display_objects.at(sprite).primary_bitmap.value_or(-1)
          : -1;
  if (reapply_sprite_mode(runtime, context.neighbours, sprite, bitmap) == SpriteReapply::NotApplied)
    return fail(unusable_bitmap(bitmap));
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
  // Number checks come before the handle check, so a bad bitmap number on a bad handle reports the
  // bitmap number.
  if (auto failure = first_failure({validate_bitmap_number(primary), validate_bitmap_number(secondary),
                                    validate_mixing_ratio(transition), validate_transparency(alpha),
                                    validate_priority(priority)}))
    return fail(*failure);
  if (auto ok = require_sprite(context, sprite); !ok) return fail(ok.error());
  const BitmapInfo first = bitmap_info(context, primary);
  const BitmapInfo second = bitmap_info(context, secondary);
  if (!first.valid || !second.valid) return fail(unusable_bitmap_pair(primary, secondary));
  // Pictures of different sizes are no error for the script: the call answers normally, but the
  // sprite keeps its earlier mode and settings and nothing is recorded.
  if (first.width != second.width || first.height != second.height) {
    QM_DEBUG(kSpritesTarget, "GraphConfigureSpriteDualBitmap size mismatch first={} second={}", primary, secondary);
    return none();
  }
  RuntimeState& runtime = context.runtime;
  const auto [x, y, selector] = std::tuple{args[1], args[2], args[8]};
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 1);
  // This call has no blend mode argument, so the mode is fixed at 1. The position is applied here
  // and also passed to `configure_sprite_mode1` with the other values.
  apply_object_display_settings(runtime, context.neighbours, sprite, {IntPoint{x, y}, 1, alpha, priority});
  const bool configured = configure_sprite_mode1(runtime, context.neighbours, sprite,
                                                 {x, y, primary, secondary, transition, alpha, priority, selector});
  record_graph90_call_args(runtime, sprite, 0x58, args);
  QM_INFO(kSpritesTarget, "GraphConfigureSpriteDualBitmap sprite={} x={} y={} primary={} secondary={} transition={} "
          "alpha={} priority={} transition_mode={} configured={}",
          sprite, x, y, primary, secondary, transition, alpha, priority, selector, configured);
  return none();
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
  // Scales are 16.16, so two pixels are 131072. A bitmap 100 wide at scale 1310 gives 131000 and
  // is refused; at 1311 it gives 131100 and passes. The product is taken in 64 bits because 32
  // would overflow at ordinary sizes: 40000 pixels at scale 65536 already exceed a signed 32-bit
  // value.
  if (std::int64_t{info.width} * scale_x < kTwoPixels || std::int64_t{info.height} * scale_y < kTwoPixels)
    return fail(fmt::format("無効な伸縮倍率 [ {} , {} ] が指定されました", scale_x, scale_y));
  RuntimeState& runtime = context.runtime;
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 2);
  apply_object_display_settings(runtime, context.neighbours, sprite,
                                {IntPoint{args[1], args[2]}, blend_mode, alpha, priority});
  display_object_entry(runtime.graph, sprite).primary_bitmap = bitmap;
  // The same values reach `configure_sprite_mode2` through the raw `args` below, so a change to
  // the argument positions has to be made for the properties and that function alike.
  set_mode_properties(runtime.graph, sprite,
                      {{"mode2-transform-x", args[4]}, {"mode2-transform-y", args[5]},
                       {"mode2-rotation-16-16", args[6]}, {"mode2-scale-x-16-16", scale_x},
                       {"mode2-scale-y-16-16", scale_y}, {"mode2-raster-mode-flag", args[9]}});
  const bool configured = configure_sprite_mode2(runtime, args);
  QM_INFO(kSpritesTarget, "GraphConfigureSpriteMode2 sprite={} bitmap={} transform=({}, {}) rotation={} scale=({}, {}) "
          "configured={}", sprite, bitmap, args[4], args[5], args[6], scale_x, scale_y, configured);
  record_graph90_call_args(runtime, sprite, 0x59, args);
  return none();
}

vm::NativeCallResult graph90_configure_sprite_masked(GraphCallContext& context, vm::NativeCall& call) {
  const Args args = pop_graph90_int_args(call, 10);
  if (args.size() != 10) return none();
  const auto [sprite, bitmap, fixed_parameter, blend_mode, alpha, priority] =
      std::tuple{args[0], args[3], args[6], args[7], args[8], args[9]};
  // Priority is listed first here, so a call with both a bad priority and a bad alpha reports the
  // priority; the dual call lists them the other way round.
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
  // Holds the plain argument, while `object.fixed_parameter` holds it times 65536: 128 here is
  // 8388608 there. Readers must not mix the two scales.
  object.properties.insert_or_assign("mode3-fixed-parameter", fixed_parameter);
  (void)configure_sprite_base_from_args(runtime, args);
  // The sprite keeps what was set when the mask is refused.
  if (auto masked = context.neighbours.effects->sprite_mask_call(runtime, args); !masked) return fail(masked.error());
  // Reached only when the mask was accepted, so a refused mask leaves the sprite in mode 3 with no
  // record of this call.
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
  RuntimeState& runtime = context.runtime;
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 4);
  // Filled field by field because alpha is left out of these settings; it goes through
  // `set_object_alpha` below. The effect mode is fixed at 1, as the call has no argument for it.
  DisplaySettings settings;
  settings.position = IntPoint{args[1], args[2]};
  settings.effect_mode = 1;
  settings.priority = priority;
  apply_object_display_settings(runtime, context.neighbours, sprite, settings);
  set_object_alpha(runtime, context.neighbours, sprite, args[7]);
  DisplayObject& object = display_object_entry(runtime.graph, sprite);
  object.primary_bitmap = bitmap;
  // Both fields get the same value, so they start out equal after each configure.
  object.mask_alpha = mask_alpha;
  object.mask_alpha_copy = mask_alpha;
  set_mode_properties(runtime.graph, sprite,
                      {{"mode4-effect-resource", effect_resource}, {"mode4-record-count", args[5]},
                       {"mode4-record-pointer", args[6]}});
  (void)configure_sprite_base_from_args(runtime, args);
  // Must come before the render, as must the properties above: `render_vm_effect_object` receives
  // only the sprite's handle and so depends on what is stored for it.
  record_vm_effect_sources(runtime.graph, sprite, bitmap, effect_resource);
  // A failed render undoes nothing. The sprite stays in mode 4 with its new settings and sources,
  // the script gets the translated message, and the call is not recorded.
  if (auto rendered = render_vm_effect_object(runtime, context.neighbours, sprite); !rendered)
    return fail(vm_effect_sprite_message(rendered.error(), bitmap, effect_resource, args[6]));
  record_graph90_call_args(runtime, sprite, 0x5B, args);
  return none();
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
  const BitmapInfo first = bitmap_info(context, primary);
  // A secondary of -1 is never looked up. The empty `BitmapInfo` is harmless because the validity
  // test and `secondary_mismatch` both check for -1 first.
  const BitmapInfo second = secondary == -1 ? BitmapInfo{} : bitmap_info(context, secondary);
  if (!first.valid || (secondary != -1 && !second.valid)) return fail(unusable_bitmap_pair(primary, secondary));
  RuntimeState& runtime = context.runtime;
  const auto [x, y, z] = std::tuple{args[1], args[2], args[3]};
  // A mismatched pair still moves the sprite: position, blend mode, alpha and priority are
  // applied, but the earlier mode and picture stay. The call answers normally and leaves no
  // record.
  if (secondary_mismatch(first, secondary, second)) {
    apply_transform_sprite_settings(runtime, context.neighbours, sprite, x, y, z, blend_mode, alpha, priority);
    return none();
  }
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 5);
  apply_transform_sprite_settings(runtime, context.neighbours, sprite, x, y, z, blend_mode, alpha, priority);
  display_object_entry(runtime.graph, sprite).primary_bitmap = primary;
  // The transition is stored twice, as value and as current, and both start equal. The secondary
  // is kept as passed, so -1 in this property means there is none.
  set_mode_properties(runtime.graph, sprite,
                      {{"mode5-z-16-16", z}, {"mode5-secondary-bitmap", secondary},
                       {"mode5-transition-value", transition}, {"mode5-transition-current", transition},
                       {"mode5-secondary-parameter", args[7]}, {"mode5-fixed-parameter-x", args[8]},
                       {"mode5-fixed-parameter-y", args[9]}, {"mode5-transform-parameter-0", args[10]},
                       {"mode5-transform-parameter-1", args[11]}, {"mode5-transform-parameter-2", args[12]},
                       {"mode5-transform-parameter-3", args[13]}});
  const bool configured = configure_sprite_mode5(runtime, context.neighbours, args);
  QM_INFO(kSpritesTarget, "GraphConfigureSpriteMode5 sprite={} position=({}, {}, {}) primary={} secondary={} "
          "transition={} configured={}", sprite, x, y, z, primary, secondary, transition, configured);
  record_graph90_call_args(runtime, sprite, 0x5C, args);
  // The projected size can be judged only once the mode is configured. A refusal here therefore
  // comes after the sprite has changed and the call has been recorded, and it names `args[11]`,
  // stored above as transform parameter 1.
  if (projection_too_small(context, sprite)) return fail(invalid_projection_scale(args[11]));
  return none();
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
  RuntimeState& runtime = context.runtime;
  const auto [x, y, z, secondary] = std::tuple{args[1], args[2], args[3], args[5]};
  // The transform settings come before the bitmaps are looked at.
  apply_transform_sprite_settings(runtime, context.neighbours, sprite, x, y, z, blend_mode, alpha, priority);
  const BitmapInfo first = bitmap_info(context, primary);
  const BitmapInfo second = secondary == -1 ? BitmapInfo{} : bitmap_info(context, secondary);
  // By now the transform settings are in place, so a bad bitmap fails the call but leaves the
  // sprite moved. In mode 5 the same test comes before any change.
  if (!first.valid || (secondary != -1 && !second.valid)) return fail(unusable_bitmap_pair(primary, secondary));
  if (secondary_mismatch(first, secondary, second)) return none();
  // Reached only with usable, matching bitmaps; until here the sprite kept its earlier mode. The
  // reset follows the transform settings, the reverse of mode 5, and they are not applied again
  // after it.
  reset_sprite_mode_state(runtime, context.neighbours, sprite, 6);
  display_object_entry(runtime.graph, sprite).primary_bitmap = primary;
  set_mode_properties(runtime.graph, sprite,
                      {{"mode6-z-16-16", z}, {"mode6-secondary-bitmap", secondary},
                       {"mode6-transition-value", transition}, {"mode6-secondary-parameter", args[7]},
                       {"mode6-fixed-parameter-x", args[8]}, {"mode6-fixed-parameter-y", args[9]}});
  // Seven parameters come from `args[10]` to `args[16]`, just short of the blend mode at
  // `args[17]`. Parameter 4 is `args[14]`, the value named when the projection is refused below.
  for (std::size_t i = 0; i < 7; ++i)
    set_mode_properties(runtime.graph, sprite, {{fmt::format("mode6-transform-parameter-{}", i), args[10 + i]}});
  // The sprite's perspective is forgotten before the update; in the other order the new one would
  // be dropped.
  context.neighbours.effects->forget_sprite_perspective(runtime, sprite);
  const bool drawn = context.neighbours.effects->update_sprite_perspective(runtime, args);
  QM_INFO(kSpritesTarget, "GraphConfigureSpriteMode6 sprite={} position=({}, {}, {}) primary={} secondary={} drawn={}",
          sprite, x, y, z, primary, secondary, drawn);
  // Unlike mode 5, this test precedes the record: a projection that is too small leaves the sprite
  // configured in mode 6 but the call unrecorded.
  if (projection_too_small(context, sprite)) return fail(invalid_projection_scale(args[14]));
  record_graph90_call_args(runtime, sprite, 0x5D, args);
  return none();
}

}  // namespace quillmere::app
