/*
 * Routes a Graph90 call to the arm that owns its number and gives the arms the helpers they share.
 * A call enters through `dispatch_graph90`, which finds the arm by index in a table built at
 * compile time. The arm then takes its arguments off the end of `call.args` with a pop helper, so
 * the list shrinks as it is read and a second pop would reach earlier arguments. Nothing here
 * keeps state between calls: what changes is the call itself, through its argument list and its
 * control request, and the debug ring.
 */
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph90_bitmaps.hpp"
#include "quillmere-app/graph/src/calls/graph90_filters_maps.hpp"
#include "quillmere-app/graph/src/calls/graph90_objects.hpp"
#include "quillmere-app/graph/src/calls/graph90_settings.hpp"
#include "quillmere-app/graph/src/calls/graph90_sprites.hpp"
#include "quillmere-app/graph/src/calls/sprite_targets.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::app {

namespace {

using Graph90Arm = GraphArmEntry;

// The registration list: one line per owned number.
constexpr Graph90Arm kGraph90Arms[] = {
    // Objects and backgrounds (44 is the interpreter's).
    {0x0A, graph90_set_update_redraw_policy},  // Graph90_0A_SetObjectUpdateRedrawPolicy
    {0x0B, graph90_set_current_bitmap},  // Graph90_0B_SetCurrentBitmap
    {0x0F, graph90_set_unblend_color},  // Graph90_0F_SetBitmapUnblendColor
    {0x21, graph90_start_move_control},  // Graph90_21_StartMoveControl
    {0x24, graph90_start_curve_move_control},  // Graph90_24_StartSpecialObjectControl
    {0x2C, graph90_start_shake_control},  // Graph90_2C_StartShakeObjectControl
    {0x33, graph90_set_object_position},  // Graph90_33_SetObjectPosition
    {0x34, graph90_set_object_mask_alpha},  // Graph90_34_SetObjectMaskAlpha
    {0x35, graph90_set_object_fixed_parameter},  // Graph90_35_SetObjectFixedParameter
    {0x36, graph90_set_object_offset},  // Graph90_36_SetObjectSecondaryOffset
    {0x37, graph90_set_object_offset},  // Graph90_37_SetObjectPrimaryOffset
    {0x39, graph90_set_object_alpha_multiplier},  // Graph90_39_SetObjectAlphaMultiplier
    {0x3A, graph90_set_object_priority},  // Graph90_3A_SetObjectPriority
    {0x3F, graph90_unsupported_object_extension},  // Graph90_3F_InvokeUnsupportedObjectExtension
    {0x40, graph90_set_current_object_bitmap},  // Graph90_40_SetCurrentObjectBitmap
    {0x41, graph90_configure_dual_background},  // Graph90_41_ConfigureCurrentObjectDualBitmap
    {0x42, graph90_configure_quad_background},  // Graph90_42_ConfigureCurrentObjectQuadBitmap
    {0x43, graph90_configure_masked_background},  // Graph90_43_ConfigureCurrentObjectSpriteMask
    {0x45, graph90_configure_effect_background},  // Graph90_45_ConfigureCurrentObjectResourceTriplet
    {0x46, graph90_configure_effect_background},  // Graph90_46_ConfigureCurrentObjectBitmapMode
    {0x47, graph90_configure_vm_effect_background},  // Graph90_47_ConfigureCurrentObjectVmEffect
    {0x48, graph90_configure_effect_background},  // Graph90_48_ConfigureCurrentObjectBitmapSizePosition
    {0x49, graph90_configure_effect_background},  // Graph90_49_ConfigureCurrentObjectBitmapSize
    {0x4A, graph90_configure_effect_background},  // Graph90_4A_ConfigureCurrentObjectBlitSources
    {0x4C, graph90_set_render_controls},  // Graph90_4C_SetCurrentObjectRenderControls
    {0x4D, graph90_get_current_object_mode},  // Graph90_4D_GetCurrentObjectMode
    // Sprites.
    {0x50, graph90_create_sprite},  // Graph90_50_CreateSpriteObject
    {0x51, graph90_release_sprite},  // Graph90_51_ReleaseSpriteObject
    {0x53, graph90_refresh_sprite_rect},  // Graph90_53_RefreshSpriteRect
    {0x54, graph90_set_sprite_draw_enabled},  // Graph90_54_SetSpriteDrawEnabled
    {0x55, graph90_set_sprite_aux_bitmap},  // Graph90_55_SetSpriteAuxBitmap
    {0x56, graph90_configure_sprite_single},  // Graph90_56_ConfigureSpriteSingleBitmap
    {0x57, graph90_replace_sprite_primary},  // Graph90_57_ReplaceSpritePrimaryBitmap
    {0x58, graph90_configure_sprite_dual},  // Graph90_58_ConfigureSpriteDualBitmap
    {0x59, graph90_configure_sprite_scaled},  // Graph90_59_ConfigureSpriteScaledBitmap
    {0x5A, graph90_configure_sprite_masked},  // Graph90_5A_ConfigureSpriteMaskedBitmap
    {0x5B, graph90_configure_sprite_vm_effect},  // Graph90_5B_ConfigureSpriteVmEffect
    {0x5C, graph90_configure_sprite_mode5},  // Graph90_5C_ConfigureSpriteTransformMode5
    {0x5D, graph90_configure_sprite_mode6},  // Graph90_5D_ConfigureSpriteTransformMode6
    // Filters and maps (78 is the interpreter's).
    {0x60, graph90_create_filter},  // Graph90_60_CreateFilterObject
    {0x61, graph90_release_filter},  // Graph90_61_ReleaseFilterObject
    {0x64, graph90_set_filter_enabled},  // Graph90_64_SetFilterEnabled
    {0x65, graph90_configure_filter},  // Graph90_65_ConfigureFilter
    {0x66, graph90_configure_filter},  // Graph90_66_ConfigureFilterWithMask
    {0x70, graph90_create_map},  // Graph90_70_CreateMapObject
    {0x71, graph90_release_map},  // Graph90_71_ReleaseMapObject
    {0x74, graph90_set_map_enabled},  // Graph90_74_SetMapEnabled
    {0x75, graph90_configure_map},  // Graph90_75_ConfigureMapObject
    {0x76, graph90_initialize_map_grid},  // Graph90_76_InitializeMapGrid
    {0x79, graph90_set_map_viewport},  // Graph90_79_SetMapViewport
    {0x7A, graph90_replace_map_tile_id},  // Graph90_7A_ReplaceMapTileId
    // Message, selection and icon settings (A0, A2, A3, B0, B1 are the interpreter's).
    {0x91, graph90_set_message_input_scope},  // Graph90_91_SetMessageInputScope
    {0x92, graph90_set_message_input_filter},  // Graph90_92_SetMessageInputFilter
    {0x9E, graph90_register_fullwidth_glyph_strip},  // Graph90_9E_RegisterFullwidthGlyphStrip
    {0xA4, graph90_set_selection_highlight_styles},  // Graph90_A4_SetItemSelectionHighlightStyles
    {0xA5, graph90_set_selection_input_mask},  // Graph90_A5_SetItemSelectionInputMask
    {0xA6, graph90_set_selection_navigation},  // Graph90_A6_SetItemSelectionNavigationParameters
    {0xA7, graph90_set_selection_column_layout},  // Graph90_A7_SetItemSelectionColumnLayout
    {0xAF, graph90_set_interactive_poll_gate},  // Graph90_AF_SetInteractiveProcedurePollGate
    {0xBD, graph90_get_icon_input_current_group},  // Graph90_BD_GetIconInputCurrentGroup
    // Bitmaps.
    {0x19, graph90_bitmap_transform},  // Graph90_19_SynthesizeBitmap
    {0x1A, graph90_bitmap_transform},  // Graph90_1A_CompositeBitmaps
    {0x1B, graph90_bitmap_transform},  // Graph90_1B_CopyBitmap
    {0x1C, graph90_bitmap_transform},  // Graph90_1C_ScaleBitmapRegion
    {0x1D, graph90_bitmap_transform},  // Graph90_1D_TransformBitmap
    {0xC0, graph90_load_bg_bitmap},  // Graph90_C0_LoadBgBitmapResource
    {0xC2, graph90_flip_bitmap},  // Graph90_C2_FlipBitmap
    {0xC3, graph90_downsample_bitmap},  // Graph90_C3_DownsampleBitmapHalf
    {0xC4, graph90_import_image},  // Graph90_C4_ImportExternalImage
    {0xC5, graph90_save_bitmap},  // Graph90_C5_SaveBitmapToImageFile
    {0xC6, graph90_register_bg_data},  // Graph90_C6_RegisterBgResourceData
    {0xC7, graph90_load_cached_bg},  // Graph90_C7_LoadCachedBgBitmap
    {0xC8, graph90_transform_general},  // Graph90_C8_TransformBitmapGeneral
    {0xCA, graph90_scale_aspect_fit},  // Graph90_CA_ScaleBitmapAspectFit
    {0xCE, graph90_encode_bitmap},  // Graph90_CE_EncodeBitmapToBuffer
    // Sprite targets.
    {0xF8, graph90_clear_sprite_targets},  // Graph90_F8_ClearSpriteTargets
    {0xFA, graph90_register_sprite_target},  // Graph90_FA_RegisterSpriteTarget
    {0xFB, graph90_unregister_sprite_target},  // Graph90_FB_UnregisterSpriteTarget
    {0xFC, graph90_hit_test_sprite_targets},  // Graph90_FC_HitTestSpriteTargets
    {0xFD, graph90_get_sprite_target_state},  // Graph90_FD_GetSpriteTargetState
};

// The list above is grouped by subject and not sorted (0x19 stands after 0xBD), so it has to be
// spread over the 256 slots by number before `dispatch_graph90` can index it. A number without a
// line leaves its slot null, and the dispatcher reads that as not owned.
constexpr Graph90ArmTable kArmTable = graph_arms_by_number(kGraph90Arms);

// Read through `graph90_arg_count`, which searches by number, so the order of the rows does not
// matter. Calls that accept a short list, such as 0x43 or 0x47, have no row here and test the
// length in their own arm. An arm that indexes its list up to a fixed position relies on its row:
// 0x24 reads element 11, which the count of 12 guarantees.
constexpr Graph90ArgCount kArgCounts[] = {
    {0x21, 9, "Graph90:21 expected nine arguments"},
    {0x24, 12, "Graph90:24 expected twelve arguments"},
    {0x2C, 9, "Graph90:2C expected nine arguments"},
    {0x53, 5, "Graph90:53 expected five arguments"},
    {0x56, 7, "Graph90:56 expected seven arguments"},
    {0x58, 9, "Graph90:58 expected nine arguments"},
    {0x5C, 17, "Graph90:5C expected seventeen arguments"},
    {0x5D, 20, "90:5D expected twenty arguments"},
    {0x65, 4, "Graph90:65 expected four arguments"},
    {0x66, 7, "Graph90:66 expected seven arguments"},
    {0x75, 7, "Graph90:75 expected seven arguments"},
    {0x76, 5, "Graph90:76 expected five arguments"},
    {0x79, 6, "Graph90:79 expected six arguments"},
    {0x7A, 2, "Graph90:7A expected two arguments"},
};

}  // namespace

// Two different misses give the same answer: a number past the table and a slot without an arm.
// Number 0x44, for example, passes the first test, finds null and is answered not handled, which
// leaves it to whoever is asked next.
vm::NativeCallResult dispatch_graph90(GraphCallContext& context, vm::NativeCall& call) {
  // The size test has to come before the index: `call.number` can be wider than a byte, and 0x100
  // would read past the last slot.
  if (call.group != 0x90 || call.number >= kArmTable.size()) return vm::NativeCallResult::not_handled();
  const GraphArm arm = kArmTable[call.number];
  return arm != nullptr ? arm(context, call) : vm::NativeCallResult::not_handled();
}

// The table has static storage, so the reference stays valid for the whole run.
const Graph90ArmTable& graph90_arm_table() { return kArmTable; }

// Reverses what was popped. With arguments 1, 2, 3, 4 and a count of 3 the pops give 4, 3, 2 and
// the result is 2, 3, 4, while 1 stays on the call.
std::vector<std::int32_t> pop_graph90_int_args(vm::NativeCall& call, std::size_t count) {
  const CallArgs popped = pop_call_args(call.args, count);
  // Sized by what was popped and not by `count`, so a call with too few arguments gives a shorter
  // list. Callers compare `size()` with the length they need before they index.
  std::vector<std::int32_t> values(popped.size());
  // Popped last first; the list is in call order.
  std::transform(popped.rbegin(), popped.rend(), values.begin(), call_arg_as_int);
  return values;
}

// Pads at the front because the pops start at the last argument, so the values that are missing
// are the first ones. With arguments 7, 8, a count of 4 and a fill of 0, the result is 0, 0, 7, 8.
std::vector<std::int32_t> pop_graph90_int_args_padded(vm::NativeCall& call, std::size_t count, std::int32_t fill) {
  std::vector<std::int32_t> values = pop_graph90_int_args(call, count);
  // The subtraction cannot wrap below zero, since the pop takes at most `count` arguments. With a
  // full list it inserts nothing.
  values.insert(values.begin(), count - values.size(), fill);
  return values;
}

// An empty result means that the number has no fixed count, not that it takes no arguments.
std::optional<Graph90ArgCount> graph90_arg_count(std::uint8_t number) {
  const auto it = std::ranges::find(kArgCounts, number, &Graph90ArgCount::number);
  if (it == std::end(kArgCounts)) return std::nullopt;
  return *it;
}

// Has three outcomes: the full list, the refusal text, or an empty list for a number without a
// row. The last one counts as success, so an arm may index the result without a size test only
// when its number stands in `kArgCounts`.
std::expected<std::vector<std::int32_t>, std::string> pop_counted_graph90_args(vm::NativeCall& call) {
  // The range is tested before the cast because the cast keeps the low byte alone: 0x121 would
  // turn into 0x21 and be held to nine arguments.
  const std::optional<Graph90ArgCount> needed = call.number <= 0xFF
                                                    ? graph90_arg_count(static_cast<std::uint8_t>(call.number))
                                                    : std::nullopt;
  if (!needed) return std::vector<std::int32_t>{};
  std::vector<std::int32_t> values = pop_graph90_int_args(call, needed->count);
  // A call to 76 with three arguments gives a list of three against a count of five and is
  // refused. The arguments are already off the call by then, so a caller cannot read them again
  // after the refusal.
  if (values.size() < needed->count) return std::unexpected(std::string(needed->message));
  return values;
}

// Meant to run before an arm touches the object, since it changes nothing itself and returns the
// text that the arm can pass straight on as its failure.
std::expected<void, std::string> require_family_handle(GraphCallContext& context, ObjectHandle handle,
                                                       DisplayFamily family) {
  if (is_object_of_class(context.runtime, context.neighbours, handle, family)) return {};
  // Families are told apart by `target_class` alone. The map text is the last branch, so a new
  // family would get it until a branch of its own is added here and in `no_free_slot_message`.
  const std::string_view message = family.target_class == kSpriteFamily.target_class   ? kInvalidSpriteHandleMessage
                                   : family.target_class == kFilterFamily.target_class ? kInvalidFilterHandleMessage
                                                                                       : kInvalidMapHandleMessage;
  return std::unexpected(std::string(message));
}

// Follows the same order as `require_family_handle`, with the map text again standing for whatever
// is neither sprite nor filter.
std::string_view no_free_slot_message(DisplayFamily family) {
  if (family.target_class == kSpriteFamily.target_class) return kNoFreeSpriteMessage;
  if (family.target_class == kFilterFamily.target_class) return kNoFreeFilterMessage;
  return kNoFreeMapMessage;
}

// Writes the request into the call and returns at once; the wait itself starts after the arm has
// answered. `answer_motion_start` calls it once a motion is running, so the payload names a motion
// that was really started.
void request_object_control(vm::NativeCall& call, std::uint64_t motion, ObjectHandle object) {
  call.control_request.tag = 2;
  call.control_request.payload = motion;
  // The cast keeps the bit pattern, so a handle with its top bit set, such as 0x90000001, arrives
  // as that same value even if it was held as a negative number.
  call.control_request.object = static_cast<std::uint32_t>(object);
}

// Takes the result of a start that has already run, so the arms for 21, 24 and 2C share one
// ending. On success the script gets an empty value, and the motion number travels in the control
// request instead.
vm::NativeCallResult answer_motion_start(vm::NativeCall& call, const std::expected<std::uint64_t, std::string>& started,
                                         ObjectHandle object) {
  // Returns before the request is written, so a refused start leaves the call's control request as
  // it was and does not ask for a wait.
  if (!started) return vm::NativeCallResult::failed(started.error());
  request_object_control(call, *started, object);
  return vm::NativeCallResult::done(vm::VmValue());
}

// Has to be kept in step with the registration list by hand: a new arm whose arguments should be
// stored needs a case here as well. Numbers without a case, such as 21, 50, 60 or 4D, give None.
Graph90RecordTarget graph90_record_target(std::uint8_t number) {
  switch (number) {
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x45: case 0x46: case 0x47: case 0x48: case 0x49:
    case 0x4A: case 0x4C:
      return Graph90RecordTarget::CurrentObject;
    case 0x53: case 0x54: case 0x55: case 0x56: case 0x57: case 0x58: case 0x59: case 0x5A: case 0x5B:
    case 0x5C: case 0x5D:
      return Graph90RecordTarget::Sprite;
    // The enable calls of filters and maps share a target of their own, while the configure calls
    // below go by their first argument.
    case 0x64: case 0x74:
      return Graph90RecordTarget::FilterOrMap;
    case 0x65: case 0x66: case 0x75: case 0x76: case 0x79: case 0x7A:
      return Graph90RecordTarget::FirstArgument;
    default:
      return Graph90RecordTarget::None;
  }
}

// The flag is tested before the text is formatted, so a call costs no string building while the
// ring is off. The other log helpers below follow the same order.
void log_object_update_redraw(GraphCallState& calls, std::int32_t enabled, std::int32_t full) {
  if (!calls.debug_ring_enabled) return;
  push_debug_log_line(calls, fmt::format("object-update redraw enabled={} full={} (90:0A)", enabled, full));
}

void log_primary_bitmap(GraphCallState& calls, std::int32_t bitmap) {
  if (!calls.debug_ring_enabled) return;
  push_debug_log_line(calls, fmt::format("primary bitmap=#{} (90:0B)", bitmap));
}

// Expects the kind and parent already looked up, so the caller tests the ring flag too before it
// does those lookups.
void log_target_object(GraphCallState& calls, ObjectHandle object, std::string_view kind, ObjectHandle parent,
                       float x, float y) {
  if (!calls.debug_ring_enabled) return;
  push_debug_log_line(calls, fmt::format("target graph 90:33 object=#{} kind={} parent={} position=({},{})", object,
                                         kind, parent, x, y));
}

// Takes single values and not the argument list, so the caller picks them out of 43's nine
// arguments by position.
void log_backf_target(GraphCallState& calls, ObjectHandle object, std::int32_t primary, std::int32_t secondary,
                      std::int32_t mask, std::int32_t mask_parameter, std::int32_t alpha) {
  if (!calls.debug_ring_enabled) return;
  push_debug_log_line(calls,
                      fmt::format("target graph 90:43 CDspObjBackF object=#{} primary=#{} secondary=#{} mask=#{} "
                                  "mask_parameter={} alpha={}",
                                  object, primary, secondary, mask, mask_parameter, alpha));
}

}  // namespace quillmere::app
