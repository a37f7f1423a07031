// The effects service's answers for the particle screens: each lends the particle store out of the
// runtime for its work.

#include <algorithm>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/effects/src/particles/particle_store.hpp"

namespace quillmere::app {

namespace {

// Each word keeps its bits and its place, so a table entry of 0xFFFFFFFF is stored as -1.
std::vector<std::int32_t> as_words(const std::vector<std::uint32_t>& table) {
  std::vector<std::int32_t> words(table.size());
  std::transform(table.begin(), table.end(), words.begin(),
                 [](std::uint32_t word) { return static_cast<std::int32_t>(word); });
  return words;
}

}  // namespace

// The signed priority travels as its unsigned bit pattern: -1 comes back as 4294967295, and a
// caller casts it back to get the sign. An unknown handle gives no value, which keeps it distinct
// from a priority of 0.
std::optional<std::uint32_t> EngineEffects::particle_screen_base(RuntimeState& runtime, std::int32_t handle) {
  return with_particle_store(runtime, [&](ParticleSystem& system, RuntimeState&) -> std::optional<std::uint32_t> {
    const auto screen = system.screens.find(handle);
    if (screen == system.screens.end()) return std::nullopt;
    return static_cast<std::uint32_t>(screen->second.priority);
  });
}

void EngineEffects::set_particle_frame_tables(RuntimeState& runtime, std::int32_t handle,
                                              std::vector<std::uint32_t> first, std::vector<std::uint32_t> second) {
  with_particle_store(runtime, [&](ParticleSystem& system, RuntimeState&) {
    const auto screen = system.screens.find(handle);
    // An unknown handle leaves every screen as it was, with no error reported.
    if (screen == system.screens.end()) return;
    // The first table alone sets the layer count. Nothing is redrawn here, so new tables show only
    // with a later redraw.
    screen->second.layer_count = first.size();
    screen->second.layer_depth_limits = as_words(first);
    screen->second.layer_priority_offsets = as_words(second);
  });
}

void EngineEffects::update_particle_screen(RuntimeState& runtime, std::int32_t handle) {
  // The app:: is needed: inside the member the plain name finds the member itself, which hides the
  // free function.
  with_particle_store(runtime,
                      [&](ParticleSystem& system, RuntimeState& rest) { app::update_particle_screen(rest, system, handle); });
}

void EngineEffects::update_particle_screens(RuntimeState& runtime) {
  with_particle_store(runtime, [](ParticleSystem& system, RuntimeState& rest) {
    // Scheduling runs first, as the argument, and its result lives until the drawing call returns,
    // so the span over the due handles stays valid throughout.
    draw_due_particle_screens(rest, system, schedule_particle_screens(rest, system));
  });
}

}  // namespace quillmere::app
