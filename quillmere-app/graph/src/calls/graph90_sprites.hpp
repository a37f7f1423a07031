#pragma once
// The Graph90 sprite calls: create (50) and release (51) a sprite, refresh its rectangle (53), show or
// hide it (54), set its auxiliary bitmap (55), configure it in one of its modes (56, 58, 59, 5A, 5B, 5C,
// 5D) and replace its primary bitmap (57). Every configuration checks its arguments with the engine
// family's messages before it changes anything and records its arguments on the sprite after success.
//
// Each configuration runs its mode's own (quillmere-app/graph/src/model/sprite_mode*, vm_effects); mode 3's
// mask and mode 6's perspective are the effects'. A configurator's answer never fails the call.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult graph90_create_sprite(GraphCallContext& context, vm::NativeCall& call);   // 50
[[nodiscard]] vm::NativeCallResult graph90_release_sprite(GraphCallContext& context, vm::NativeCall& call);  // 51
[[nodiscard]] vm::NativeCallResult graph90_refresh_sprite_rect(GraphCallContext& context, vm::NativeCall& call);  // 53
[[nodiscard]] vm::NativeCallResult graph90_set_sprite_draw_enabled(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // 54
[[nodiscard]] vm::NativeCallResult graph90_set_sprite_aux_bitmap(GraphCallContext& context,
                                                                 vm::NativeCall& call);  // 55
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_single(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // 56
[[nodiscard]] vm::NativeCallResult graph90_replace_sprite_primary(GraphCallContext& context,
                                                                  vm::NativeCall& call);  // 57
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_dual(GraphCallContext& context,
                                                                 vm::NativeCall& call);  // 58
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_scaled(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // 59
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_masked(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // 5A
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_vm_effect(GraphCallContext& context,
                                                                      vm::NativeCall& call);  // 5B
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_mode5(GraphCallContext& context,
                                                                  vm::NativeCall& call);  // 5C
[[nodiscard]] vm::NativeCallResult graph90_configure_sprite_mode6(GraphCallContext& context,
                                                                  vm::NativeCall& call);  // 5D

}  // namespace quillmere::app
