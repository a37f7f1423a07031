#pragma once
// The Graph90 group calls (0xE0..0xE9): groups (0xF1000000..0xF1000007) gather display objects that move,
// fade and show together. A member is owned: it cannot join a second group or become a knob's target,
// and an owned window cannot be released. A group handle the group map lacks answers
// "無効なグループハンドルが指定されました". Every refusal leaves groups, owners and the object tree as they were.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// Graph90_E0_CreateGroupObject (): Int the lowest free group handle.
[[nodiscard]] vm::NativeCallResult graph90_create_group(GraphCallContext& context, vm::NativeCall& call);
// Graph90_E1_ReleaseGroupObject (group): the members go back to the root, unowned, where they are.
[[nodiscard]] vm::NativeCallResult graph90_release_group(GraphCallContext& context, vm::NativeCall& call);
// Graph90_E4_SetGroupEnabled (group, enabled): the group and its members are drawn or not.
[[nodiscard]] vm::NativeCallResult graph90_set_group_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_E5_ConfigureGroupObject (group, x, y, alpha_parameter): the transparency (0..256) is checked
// before the group; the members move and fade with the group.
[[nodiscard]] vm::NativeCallResult graph90_configure_group(GraphCallContext& context, vm::NativeCall& call);
// Graph90_E8_AddObjectToGroup (group, object, x, y): the object sits at the group's position plus (x, y).
[[nodiscard]] vm::NativeCallResult graph90_add_object_to_group(GraphCallContext& context, vm::NativeCall& call);
// Graph90_E9_RemoveObjectFromGroup (group, object): the object goes back to the root at its position.
[[nodiscard]] vm::NativeCallResult graph90_remove_object_from_group(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
