/*
 * Keeps a newest-first list of numbered sprite registrations and mirrors it in the graph's
 * pointer-target list. Registering adds to both lists, and unregistering or clearing takes from
 * both, so a change to one side needs its counterpart. The hit test walks the registrations and
 * asks the input neighbour about each sprite until one answers; the state query only reads.
 */
#include "quillmere-app/graph/src/calls/sprite_targets.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kSpriteTargetsTarget = "quillmere_app::graph::sprite_targets";

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

// The counter stops at this value, because adding 1 to it would overflow a signed integer.
constexpr std::int32_t kLastTargetNumber = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::int32_t add_sprite_target(SpriteTargetRegistry& registry, ObjectHandle sprite) {
  const std::int32_t number = registry.next_number;
  if (number != kLastTargetNumber) registry.next_number = number + 1;
  // Adding at the front creates the newest-first order that the lookup by number and the hit test
  // rely on.
  registry.targets.push_front(SpriteTarget{number, sprite, 0});
  return number;
}

// Returns a copy, so a loop over it holds no iterator into the registry while other code runs.
std::vector<std::pair<std::int32_t, ObjectHandle>> sprite_target_list(const SpriteTargetRegistry& registry) {
  std::vector<std::pair<std::int32_t, ObjectHandle>> list;
  list.reserve(registry.targets.size());
  for (const SpriteTarget& target : registry.targets) list.emplace_back(target.number, target.sprite);
  return list;
}

std::optional<std::int32_t> sprite_target_state(const SpriteTargetRegistry& registry, std::int32_t number) {
  // The search stops at the first match, which matters once several registrations share the last
  // number: the newest one answers.
  const auto it = std::ranges::find(registry.targets, number, &SpriteTarget::number);
  if (it == registry.targets.end()) return std::nullopt;
  return it->state;
}

vm::NativeCallResult graph90_clear_sprite_targets(GraphCallContext& context, vm::NativeCall&) {
  GraphState& graph = context.runtime.graph;
  // The sprites must be read before the registry is reset below. A sprite registered twice is
  // listed twice and so unregistered twice, matching its two registrations.
  for (const auto& [number, sprite] : sprite_target_list(graph.sprite_targets))
    unregister_pointer_target(graph.pointer_targets, sprite);
  graph.sprite_targets = SpriteTargetRegistry{};
  return none();
}

vm::NativeCallResult graph90_register_sprite_target(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle sprite = pop_int(call);
  // The class check runs before either list is touched, so a refused handle leaves no half-made
  // registration.
  if (!is_object_of_class(context.runtime, context.neighbours, sprite, kSpriteFamily))
    return fail("指定されたハンドルは無効、若しくはスプライトハンドルではありません");
  GraphState& graph = context.runtime.graph;
  const std::int32_t number = add_sprite_target(graph.sprite_targets, sprite);
  register_pointer_target(graph, sprite);
  QM_DEBUG(kSpriteTargetsTarget, "GraphRegisterSpriteTarget sprite={} target_number={}", sprite, number);
  return none();
}

vm::NativeCallResult graph90_unregister_sprite_target(GraphCallContext& context, vm::NativeCall& call) {
  const ObjectHandle sprite = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // A failed removal returns before the pointer-target list changes, which keeps the two lists
  // paired.
  if (!remove_sprite_target(graph.sprite_targets, sprite))
    return fail("指定されたハンドルが示すオブジェクトは登録されていません");
  unregister_pointer_target(graph.pointer_targets, sprite);
  QM_DEBUG(kSpriteTargetsTarget, "GraphUnregisterSpriteTarget sprite={}", sprite);
  return none();
}

vm::NativeCallResult graph90_hit_test_sprite_targets(GraphCallContext& context, vm::NativeCall&) {
  const std::optional<FramePoint>& at = context.runtime.input.pointer_position;
  // Without a pointer position the default state is used, and the sprites are still asked.
  const PointerState pointer = at ? PointerState{1, at->x, at->y} : PointerState{};
  for (const auto& [number, sprite] : sprite_target_list(context.runtime.graph.sprite_targets)) {
    const auto [hit, value] = context.neighbours.input->resolve_pointer_target(context.runtime, sprite, pointer);
    // A hit with value 0 does not count; the search then goes on to older registrations.
    if (hit && value != 0) return answer(number);
  }
  return answer(-1);
}

vm::NativeCallResult graph90_get_sprite_target_state(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t number = pop_int(call);
  const std::optional<std::int32_t> state = sprite_target_state(context.runtime.graph.sprite_targets, number);
  // The optional separates an unknown number from a target whose state is 0, the state it starts
  // with.
  if (!state) return fail("無効なターゲット番号が指定されました");
  return answer(*state);
}

}  // namespace quillmere::app
