#pragma once
// The Graph90 calls that change or query one display object directly: its draw-enabled and enabled
// flags, its transparency, its numbered properties, its pointer hit mask and whether the pointer is over it. Each checks its
// object before it changes anything; a known handle without a node gets one of its family's kind.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// Graph90_30_SetObjectDrawEnabled (object, enabled): the object's whole subtree.
[[nodiscard]] vm::NativeCallResult graph90_set_object_draw_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_31_SetObjectEnabled (object, enabled), popped as a list (a missing object reads 0).
[[nodiscard]] vm::NativeCallResult graph90_set_object_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_32_SetObjectAlpha (object, alpha_parameter), taken by parameter name: leftover arguments fail
// the call before the transparency (0..256) and the object are checked.
[[nodiscard]] vm::NativeCallResult graph90_set_object_alpha(GraphCallContext& context, vm::NativeCall& call);
// Graph90_38_SetObjectProperty (object, property, value, extra), popped as a list: the property setter
// (quillmere-app/graph/src/model/object_properties.hpp); its failure text is the call's.
[[nodiscard]] vm::NativeCallResult graph90_set_object_property(GraphCallContext& context, vm::NativeCall& call);
// Graph90_3C_SetObjectHitMaskBitmap (object, bitmap): -1 clears the mask, -2 uses the object's own
// picture, another number makes the mask from that bitmap. No argument reads bitmap -1 and object 0;
// one argument is the bitmap.
[[nodiscard]] vm::NativeCallResult graph90_set_object_hit_mask_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_3D_HitTestObjectAtPointer (object): Int 1 when the pointer is over the object, else 0.
[[nodiscard]] vm::NativeCallResult graph90_hit_test_object_at_pointer(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
