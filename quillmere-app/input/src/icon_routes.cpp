/*
 * Decides which icon-input processor gets a left press and whether its item is activated at once
 * or on release. route_icon_press gathers candidates and hands one to take_press_on_item or, when
 * no item was hit, to take_press_fallback. A deferred press is kept in the processor's word_a,
 * word_b and word_c until route_icon_release compares it with the item then under the pointer.
 * Both paths to an activation end in activate_icon_item, which writes state fields, queues events
 * for extended processors and may change the selection.
 */
#include "quillmere-app/input/src/icon_routes.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kRouteTraceTarget = "graph_input";
constexpr std::int32_t kLeftButton = 1;

// Packs y into the high and x into the low 16 bits, dropping what does not fit. The mask keeps a
// negative x from overwriting y: x = -1 and y = 2 give 0x0002FFFF. Shifting as unsigned keeps a
// negative y well defined.
std::int32_t route_point_word(std::int32_t x, std::int32_t y) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFFu));
}

std::string route_hit_text(const std::optional<IconItemHit>& hit) {
  return hit ? fmt::format("g{}/i{} local=({}, {})", hit->item.group, hit->item.index, hit->local_x, hit->local_y)
             : std::string("none");
}

// A processor takes presses unless its physical actions are suppressed or its action map is not armed.
bool press_route_eligible(const RuntimeState& runtime, const IconInputLayout& layout) {
  if ((layout.suppress_physical_actions & 1) != 0) return false;
  // The low three bits give 0 to 7. Modes below 4 need no action map; modes 4 to 7 pick states 0
  // to 3, so mode 6 reads action_map_states[2]. A state that was never set refuses the press just
  // as a value other than 1 does.
  const std::int32_t mode = layout.action_map_mode & 7;
  if (mode < 4) return true;
  const std::optional<std::int32_t>& state = runtime.input.action_map_states[static_cast<std::size_t>(mode - 4)];
  return state && *state == 1;
}

// The activation of a pressed (or pressed and released) item.
void activate_icon_item(const IconHitContext& context, std::int32_t handle, const IconItemHit& hit) {
  RuntimeState& runtime = context.runtime;
  // The processor must exist, since at() throws otherwise; both callers check that just before or
  // hold a live record.
  IconInputProcessor& p = runtime.graph.icon_inputs.at(handle);
  const std::int32_t group = hit.item.group, item = hit.item.index;
  if (p.hover_tracking == 1) {
    p.state_group = group;
    p.state_item = item;
    p.state = 1;
    p.state_local_x = hit.local_x;
    p.state_local_y = hit.local_y;
    // A base processor stops running once it is activated. route_icon_press skips processors whose
    // running is 0, so it takes no further press until running is set again.
    if (p.extended == 0) p.running = 0;
  }
  if (p.extended != 0) {
    bool& warned = runtime.graph.icon_event_overflow_warned;
    // The position event goes ahead of the state event, the same order that set_icon_input_state
    // uses, so a reader of the queue knows the place before the state. Setting activation_queued
    // then makes advance_icon_pointer_state pass over this processor.
    push_icon_event(p, {kIconEventActionPosition, icon_item_payload(group, item), route_point_word(hit.local_x, hit.local_y)},
                    warned);
    push_icon_event(p, {kIconEventState, icon_item_payload(group, item), 1}, warned);
    p.activation_queued = 1;
  }
  // Selection follows the activation only when root_word_7 is nonzero. The refresh is skipped when
  // icon_processor_select reports no change, for example when the item was already selected.
  if (p.layout.root_word_7 != 0 && icon_processor_select(p, group, item))
    update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  runtime.input.last_activated_item = {icon_item_payload(group, item), item};
}

// Base processors never wait. For an extended one, bit 0x20 on the item is enough by itself;
// otherwise bit 0x02 on its declared group decides, and a group missing from the layout means
// activation on the press.
bool activation_waits_for_release(const IconInputProcessor& p, const IconInputItem& item) {
  if (p.extended == 0) return false;
  if ((item.flags & 0x20) != 0) return true;
  const auto group = std::ranges::find(p.layout.groups, item.group, &IconInputGroup::index);
  return group != p.layout.groups.end() && (group->flags & 0x02) != 0;
}

void take_press_on_item(const IconHitContext& context, const IconPressCandidate& chosen) {
  RuntimeState& runtime = context.runtime;
  const auto record = runtime.graph.icon_inputs.find(chosen.processor);
  if (record == runtime.graph.icon_inputs.end()) return;
  IconInputProcessor& p = record->second;
  // The candidate must carry a hit, as it is dereferenced unchecked; route_icon_press passes only
  // such candidates here.
  const IconItemHit& hit = *chosen.hit;
  const bool on_release = activation_waits_for_release(p, hit.item);
  QM_LOG_FIELDS(platform::log::Level::Info, kRouteTraceTarget,
                ({"object", fmt::format("{}", chosen.processor)}, {"group", fmt::format("{}", hit.item.group)},
                 {"item", fmt::format("{}", hit.item.index)}, {"flags", fmt::format("0x{:x}", hit.item.flags)},
                 {"window", fmt::format("{}", chosen.window)}, {"activation", on_release ? "release" : "press"},
                 {"hit", route_hit_text(chosen.hit)}),
                "GraphInputPressRouteSelected");
  (void)input_code_active(runtime, kLeftButton);
  if (on_release) {
    // Remembers the pressed item for route_icon_release, which looks for bit 0 of word_a. No event
    // is queued and no state or selection changes until then.
    p.word_a = 1;
    p.word_b = hit.item.group;
    p.word_c = hit.item.index;
    QM_INFO(kRouteTraceTarget, "native icon-input activation deferred until mouse release");
    return;
  }
  // Drops a wait left from an earlier press, so that the next release cannot activate that older
  // item as well.
  p.word_a = 0;
  activate_icon_item(context, chosen.processor, hit);
  QM_INFO(kRouteTraceTarget, "native icon-input press activated item");
}

void take_press_fallback(const IconHitContext& context, const IconPressCandidate& chosen, float x, float y) {
  RuntimeState& runtime = context.runtime;
  const GraphState& graph = runtime.graph;
  // Without a window record the origin stays at (0, 0) and the local point equals the pointer
  // position. With a window at (100, 50), a press at (130, 75) becomes (30, 25).
  float origin_x = 0.0f, origin_y = 0.0f;
  if (graph.windows.contains(chosen.window)) std::tie(origin_x, origin_y) = window_anchor_chain(graph.windows, chosen.window);
  const std::int32_t local_x = rounded_saturating_i32(x - origin_x);
  const std::int32_t local_y = rounded_saturating_i32(y - origin_y);
  // Describing items walks the whole image cache, so it is done only when the lines will be
  // logged.
  if (platform::log::enabled(platform::log::Level::Info)) {
    std::vector<std::string> lines;
    for (const auto& [layer, entry] : graph.image_cache)
      if (std::optional<std::string> line =
              describe_icon_item(graph, context.offsets, chosen.window, chosen.processor, layer, entry))
        lines.push_back(std::move(*line));
    const auto p = graph.icon_inputs.find(chosen.processor);
    QM_LOG_FIELDS(platform::log::Level::Info, kRouteTraceTarget,
                  ({"object", fmt::format("{}", chosen.processor)}, {"window", fmt::format("{}", chosen.window)},
                   {"extended", fmt::format("{}", chosen.extended)}, {"x", fmt::format("{}", x)},
                   {"y", fmt::format("{}", y)}, {"local", fmt::format("({}, {})", local_x, local_y)},
                   {"items", fmt::format("{}", p == graph.icon_inputs.end() ? 0 : p->second.layout.items.size())},
                   {"live_items", fmt::format("{}", lines.size())}, {"descriptions", fmt::format("{}", fmt::join(lines, "; "))}),
                  "GraphInputNoItemHit");
    QM_LOG_FIELDS(platform::log::Level::Info, kRouteTraceTarget,
                  ({"object", fmt::format("{}", chosen.processor)}, {"window", fmt::format("{}", chosen.window)},
                   {"extended", fmt::format("{}", chosen.extended)},
                   {"local", fmt::format("({}, {})", local_x, local_y)}),
                  "GraphInputPressRouteSelectedFallback");
  }
  (void)input_code_active(runtime, kLeftButton);
  const auto record = runtime.graph.icon_inputs.find(chosen.processor);
  // An extended processor learns of the press through a position event whose payload is -1,
  // meaning no item. Local (30, 25) travels as 0x0019001E. No state event follows and
  // activation_queued is untouched, so pointer tracking goes on; a base processor gets no event.
  if (chosen.extended != 0 && record != runtime.graph.icon_inputs.end())
    push_icon_event(record->second, {kIconEventActionPosition, -1, route_point_word(local_x, local_y)},
                    runtime.graph.icon_event_overflow_warned);
}

}  // namespace

void route_icon_press(const IconHitContext& context, float x, float y) {
  RuntimeState& runtime = context.runtime;
  // The handles are gathered before any hit test, so the map is not being iterated while those
  // calls run. Each handle is then looked up again, and one that has gone is skipped.
  std::vector<std::int32_t> handles;
  for (const auto& [handle, p] : runtime.graph.icon_inputs)
    if (p.hover_tracking == 1 && p.running != 0 && p.enabled != 0 && !p.layout.items.empty()) handles.push_back(handle);
  std::vector<IconPressCandidate> candidates;
  for (const std::int32_t handle : handles) {
    const auto record = runtime.graph.icon_inputs.find(handle);
    if (record == runtime.graph.icon_inputs.end()) continue;
    const bool eligible = press_route_eligible(runtime, record->second.layout);
    // Window, extended and the action mode are copied before the hit test, so the log and the
    // later choice do not rely on the record staying in place.
    IconPressCandidate candidate{handle, record->second.window, record->second.extended, std::nullopt};
    const std::int32_t action_mode = record->second.layout.action_map_mode;
    if (eligible) candidate.hit = hit_test_icon_input_items(context, handle, x, y);
    QM_LOG_FIELDS(platform::log::Level::Info, kRouteTraceTarget,
                  ({"object", fmt::format("{}", handle)}, {"window", fmt::format("{}", candidate.window)},
                   {"action_mode", fmt::format("{}", action_mode)}, {"eligible", fmt::format("{}", eligible)},
                   {"group", fmt::format("{}", candidate.hit ? candidate.hit->item.group : -1)},
                   {"item", fmt::format("{}", candidate.hit ? candidate.hit->item.index : -1)}),
                  "GraphInputPressRouteCandidate");
    record_input_route(runtime, handle, candidate.hit, 1, 0, 0);
    // Processors that are not eligible are still logged and traced, but cannot be chosen, not even
    // by the window fallback.
    if (eligible) candidates.push_back(std::move(candidate));
  }
  // Later candidates replace earlier ones, so among handles 3, 7 and 9 with hits on 3 and 7 the
  // press goes to 7. The pointer stays valid because the vector no longer grows.
  const IconPressCandidate* chosen = nullptr;
  for (const IconPressCandidate& candidate : candidates)
    if (candidate.hit) chosen = &candidate;
  if (chosen != nullptr) {
    take_press_on_item(context, *chosen);
    return;
  }
  // The search runs from the greatest handle down and stops at the first window that holds the
  // pointer. If none does, the press has no effect on any processor.
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    if (!pointer_in_processor_window(context, FramePoint{x, y}, *candidate)) continue;
    take_press_fallback(context, *candidate, x, y);
    return;
  }
}

bool route_icon_release(const IconHitContext& context, float x, float y) {
  RuntimeState& runtime = context.runtime;
  // A copy of the waiting press, taken so that the comparison below does not depend on the
  // processor's fields during the hit tests.
  struct Waiting {
    std::int32_t processor, group, item;
    std::optional<IconItemHit> hit;
  };
  std::vector<Waiting> waiting;
  for (const auto& [handle, p] : runtime.graph.icon_inputs)
    if ((p.word_a & 1) != 0) waiting.push_back({handle, p.word_b, p.word_c, std::nullopt});
  // With nothing waiting the release is reported as not taken, before any hit test is made.
  if (waiting.empty()) return false;
  const Waiting* match = nullptr;
  for (Waiting& candidate : waiting) {
    candidate.hit = hit_test_icon_input_items(context, candidate.processor, x, y);
    record_input_route(runtime, candidate.processor, candidate.hit, 0, 1, 0);
    // Both group and item must equal the pressed pair: a press on g1/i2 released over g1/i3 does
    // not match. If several processors match, the greatest handle wins and is the only one
    // activated.
    const bool matches = candidate.hit && candidate.hit->item.group == candidate.group &&
                         candidate.hit->item.index == candidate.item;
    QM_LOG_FIELDS(platform::log::Level::Info, kRouteTraceTarget,
                  ({"object", fmt::format("{}", candidate.processor)},
                   {"pending", fmt::format("g{}/i{}", candidate.group, candidate.item)},
                   {"hit", route_hit_text(candidate.hit)}, {"matches", fmt::format("{}", matches)}),
                  "GraphInputReleaseRouteCandidate");
    if (matches) match = &candidate;
  }
  // One release settles all waits, matched or not. They are cleared before the activation, so no
  // press stays behind to be completed by a later release.
  for (const Waiting& candidate : waiting)
    if (const auto record = runtime.graph.icon_inputs.find(candidate.processor); record != runtime.graph.icon_inputs.end())
      record->second.word_a = 0;
  // A cancelled activation still returns true, which tells the caller that this release was used
  // up.
  if (match == nullptr || !runtime.graph.icon_inputs.contains(match->processor)) {
    QM_INFO(kRouteTraceTarget, "GraphInputReleaseDeferredActivationCancelled");
    return true;
  }
  activate_icon_item(context, match->processor, *match->hit);
  QM_INFO(kRouteTraceTarget, "GraphInputReleaseDeferredActivationCompleted");
  return true;
}

bool pointer_in_processor_window(const IconHitContext& context, FramePoint point, const IconPressCandidate& candidate) {
  RuntimeState& runtime = context.runtime;
  const auto record = runtime.graph.icon_inputs.find(candidate.processor);
  if (record == runtime.graph.icon_inputs.end()) return false;
  const IconInputLayout& layout = record->second.layout;
  if (layout.pointer_enabled == 0 || (layout.root_word_3 == 0 && layout.root_word_4 == 0)) return false;
  // A processor without an input region skips these tests. With one, the region must hold its
  // scope or be a pointer target, and collect_live_input_items must also accept the point.
  if (const auto region = runtime.graph.input_regions.find(candidate.processor);
      region != runtime.graph.input_regions.end()) {
    if (!region->second.holds_scope && !region->second.pointer_target) return false;
    if (!collect_live_input_items(runtime, context.hooks, region->second.scope_key, point)) return false;
  }
  const GraphState& graph = runtime.graph;
  const auto window = graph.windows.find(candidate.window);
  if (window == graph.windows.end() || window->second.is_window != 1 || !object_visibly_drawn(graph, candidate.window))
    return false;
  const auto [ox, oy] = window_anchor_chain(graph.windows, candidate.window);
  // A negative size counts as zero, and such a window holds no point. The left and top edges are
  // inside, the right and bottom edges outside: at x = 100 with width 50, 100 is in and 150 is
  // not.
  const float width = std::max(window->second.width, 0.0f), height = std::max(window->second.height, 0.0f);
  return ox <= point.x && point.x < ox + width && oy <= point.y && point.y < oy + height;
}

}  // namespace quillmere::app
