#pragma once
// Sprite targets: sprites the script registered to learn whether the pointer is over them. Each
// registration takes the registry's next number (numbers are not reused until F8 starts them again at 0;
// once 0x7FFFFFFF is reached every later registration gets it) and enters the sprite in the pointer-target
// list, so that pointer hits reach it. The newest registration comes first; the same sprite may be
// registered more than once. The per-frame graph update keeps each target's state; here it is only read.
//
// Calls: F8 clear, FA register, FB unregister (the newest registration of the sprite), FC the number of
// the first registration, newest first, whose sprite is under the pointer (-1 for none), FD a target's
// state. The sprite release (90:51) drops one registration too (`remove_sprite_target`). Engine thread only.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The registration's number.
std::int32_t add_sprite_target(SpriteTargetRegistry& registry, ObjectHandle sprite);
// (number, sprite) of every registration, newest first.
[[nodiscard]] std::vector<std::pair<std::int32_t, ObjectHandle>> sprite_target_list(const SpriteTargetRegistry& registry);
// The state of the first registration, newest first, with the number; none when there is none.
[[nodiscard]] std::optional<std::int32_t> sprite_target_state(const SpriteTargetRegistry& registry,
                                                              std::int32_t number);

[[nodiscard]] vm::NativeCallResult graph90_clear_sprite_targets(GraphCallContext& context, vm::NativeCall& call);  // F8
[[nodiscard]] vm::NativeCallResult graph90_register_sprite_target(GraphCallContext& context,
                                                                  vm::NativeCall& call);  // FA
[[nodiscard]] vm::NativeCallResult graph90_unregister_sprite_target(GraphCallContext& context,
                                                                    vm::NativeCall& call);  // FB
[[nodiscard]] vm::NativeCallResult graph90_hit_test_sprite_targets(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // FC
[[nodiscard]] vm::NativeCallResult graph90_get_sprite_target_state(GraphCallContext& context,
                                                                   vm::NativeCall& call);  // FD

}  // namespace quillmere::app
