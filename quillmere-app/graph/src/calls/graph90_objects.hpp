#pragma once
// The Graph90 object and background calls: runtime-wide graph settings (0A, 0B, 0F), the motion controls
// that suspend the calling thread until their motion ends (21, 24, 2C), single properties of any display
// object (33..3A, 3F) and the current background object in one of its classes (40..4A, 4C, 4D).
//
// Each arm checks before it changes anything, except where the background calls keep what they did first:
// 40 keeps its primary bitmap and property, every background call keeps its class switch, 42 may keep the
// class position it stored, and 43 and 47 keep the settings and properties written before a picture failed.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// Settings.
[[nodiscard]] vm::NativeCallResult graph90_set_update_redraw_policy(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_current_bitmap(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_unblend_color(GraphCallContext& context, vm::NativeCall& call);
// Motion controls: on success the call asks for the object-control procedure of the motion.
[[nodiscard]] vm::NativeCallResult graph90_start_move_control(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_start_curve_move_control(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_start_shake_control(GraphCallContext& context, vm::NativeCall& call);
// Single-object properties.
[[nodiscard]] vm::NativeCallResult graph90_set_object_position(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_object_mask_alpha(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_object_fixed_parameter(GraphCallContext& context, vm::NativeCall& call);
// 36 (secondary) and 37 (primary).
[[nodiscard]] vm::NativeCallResult graph90_set_object_offset(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_object_alpha_multiplier(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_object_priority(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_unsupported_object_extension(GraphCallContext& context, vm::NativeCall& call);
// The current background object.
[[nodiscard]] vm::NativeCallResult graph90_set_current_object_bitmap(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_configure_dual_background(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_configure_quad_background(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_configure_masked_background(GraphCallContext& context, vm::NativeCall& call);
// 45, 46, 48, 49 and 4A: backgrounds whose picture is the effects' work.
[[nodiscard]] vm::NativeCallResult graph90_configure_effect_background(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_configure_vm_effect_background(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_render_controls(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_get_current_object_mode(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
