#include "quillmere-app/effects/src/particles/particle_screen_calls.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "quillmere-app/effects/src/native_user_c0.hpp"
#include "quillmere-app/effects/src/particles/particle_bank_calls.hpp"
#include "quillmere-app/effects/src/particles/particle_config_calls.hpp"
#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::app {

namespace {

// The largest screen, in pixels (4096 x 4096).
constexpr std::int64_t kMaxParticleScreenPixels = 0x1000000;
// The class and object-mode words of a particle screen's display object.
constexpr std::int32_t kParticleScreenClass = 1;
constexpr std::int32_t kParticleScreenObjectMode = 4;

using Args = std::span<const std::int32_t>;

ParticleAnswer none() { return vm::VmValue::None(); }

// UserC0_00_CreateParticleScreen (width, height): the lowest free slot of the eight. The limit is
// checked before the size, so a ninth screen fails with the limit whatever its size.
ParticleAnswer UserC0_00_CreateParticleScreen(ParticleCall& c, Args a) {
  const std::int32_t width = a[0], height = a[1];
  ParticleSystem& system = c.system;
  if (system.screens.size() >= kParticleScreenSlots) return std::unexpected(std::string(kParticleScreenLimit));
  if (width < 1 || height < 1 || std::int64_t{width} * height > kMaxParticleScreenPixels)
    return std::unexpected(fmt::format("無効なスクリーンサイズ [ {} , {} ] が指定されました", width, height));
  std::optional<std::int32_t> handle;
  for (std::uint32_t slot = 0; slot < kParticleScreenSlots && !handle; ++slot) {
    const auto candidate = static_cast<std::int32_t>(kParticleScreenFamily | slot);
    if (!system.screens.contains(candidate)) handle = candidate;
  }
  if (!handle) return std::unexpected(std::string(kParticleScreenLimit));
  system.screens.emplace(*handle, new_particle_screen(*handle, width, height, c.now));

  GraphState& graph = c.runtime.graph;
  (void)ensure_object_node_by_handle(graph, *handle);
  graph.enabled_flags.insert_or_assign(*handle, 1);
  DisplayObject& object = display_object_entry(graph, *handle);
  object.properties.insert_or_assign("target-class", kParticleScreenClass);
  object.properties.insert_or_assign("target-object-mode", kParticleScreenObjectMode);
  refresh_object_order_key(graph, *handle);
  update_particle_screen(c.runtime, system, *handle);
  return vm::VmValue::Int(*handle);
}

// UserC0_01_ReleaseParticleScreen (handle): the record with its particles, then every graph record of
// the handle (its layers and their pictures with them).
ParticleAnswer UserC0_01_ReleaseParticleScreen(ParticleCall& c, Args a) {
  if (auto screen = particle_screen_of(c.system, a[0]); !screen) return std::unexpected(screen.error());
  c.system.screens.erase(a[0]);
  (void)destroy_object(c.runtime, c.neighbours, a[0]);
  return none();
}

// UserC0_04_SetParticleScreenEnabled (handle, enabled).
ParticleAnswer UserC0_04_SetParticleScreenEnabled(ParticleCall& c, Args a) {
  auto screen = particle_screen_of(c.system, a[0]);
  if (!screen) return std::unexpected(screen.error());
  (*screen)->enabled = a[1] != 0;
  set_object_enabled(c.runtime, a[0], (*screen)->enabled ? 1 : 0);
  return none();
}

// UserC0_05_ConfigureParticleScreenDisplay (handle, x, y, blend_mode, alpha, priority): the values are
// checked before the handle, so a bad priority fails even for an unknown handle.
ParticleAnswer UserC0_05_ConfigureParticleScreenDisplay(ParticleCall& c, Args a) {
  const std::int32_t handle = a[0], x = a[1], y = a[2], blend_mode = a[3], alpha = a[4], priority = a[5];
  for (const GraphCheck& check :
       {validate_priority(priority), validate_effect_level(alpha), validate_effect_mode(blend_mode)})
    if (!check) return std::unexpected(check.error());
  auto found = particle_screen_of(c.system, handle);
  if (!found) return std::unexpected(found.error());
  ParticleScreen& screen = **found;
  screen.x = x;
  screen.y = y;
  screen.priority = priority;
  screen.blend_mode = blend_mode;
  screen.transparency = alpha;

  GraphState& graph = c.runtime.graph;
  DisplayObject& object = display_object_entry(graph, handle);
  object.blend_mode = blend_mode;
  object.effect_mode_copy = blend_mode;
  object.transparency = alpha;
  object.priority = priority;
  // Moved by its class as any object, and its display object takes the position the drawing reads.
  move_object_to(c.runtime, c.neighbours, handle, x, y);
  set_node_priority(graph, handle, priority);
  refresh_object_order_key(graph, handle);
  update_particle_screen(c.runtime, c.system, handle);
  return none();
}

// UserC0_08_CommitParticleScreen (handle): counts the commit and redraws the screen now.
ParticleAnswer UserC0_08_CommitParticleScreen(ParticleCall& c, Args a) {
  auto screen = particle_screen_of(c.system, a[0]);
  if (!screen) return std::unexpected(screen.error());
  if ((*screen)->commit_count != std::numeric_limits<std::uint64_t>::max()) ++(*screen)->commit_count;
  update_particle_screen(c.runtime, c.system, a[0]);
  return none();
}

// UserC0_09_SetParticleAutoUpdate (handle, interval ms; 0 off): switching it on starts the interval now.
ParticleAnswer UserC0_09_SetParticleAutoUpdate(ParticleCall& c, Args a) {
  auto screen = particle_screen_of(c.system, a[0]);
  if (!screen) return std::unexpected(screen.error());
  if ((*screen)->auto_update_interval == 0 && a[1] != 0) (*screen)->auto_update_last_ms = c.now;
  (*screen)->auto_update_interval = a[1];
  return none();
}

// UserC0_0A_SetParticleCapacity (handle, value): despite its name it sets no particle capacity but the
// screen's `rectangle_threshold`, the dirty-rectangle count at which a redraw would cover the whole
// screen. Screens are always redrawn whole, so only the value is kept.
ParticleAnswer UserC0_0A_SetParticleCapacity(ParticleCall& c, Args a) {
  auto screen = particle_screen_of(c.system, a[0]);
  if (!screen) return std::unexpected(screen.error());
  (*screen)->rectangle_threshold = a[1];
  return none();
}

// UserC0_0F_ResetParticleScreen (handle): the particles and their bookkeeping go; camera, wind, emitters,
// limits and display stay, and nothing is redrawn.
ParticleAnswer UserC0_0F_ResetParticleScreen(ParticleCall& c, Args a) {
  auto found = particle_screen_of(c.system, a[0]);
  if (!found) return std::unexpected(found.error());
  ParticleScreen& screen = **found;
  screen.particles.clear();
  screen.live_counts = {};
  screen.next_emit_ms = {};
  screen.commit_count = 0;
  screen.advanced_ms = 0;
  return none();
}

using ParticleHandler = ParticleAnswer (*)(ParticleCall&, Args);
struct ParticleRoute {
  std::uint16_t number;
  ParticleHandler handler;
};

constexpr auto kParticleRoutes = std::to_array<ParticleRoute>({
    {0x00, UserC0_00_CreateParticleScreen},
    {0x01, UserC0_01_ReleaseParticleScreen},
    {0x04, UserC0_04_SetParticleScreenEnabled},
    {0x05, UserC0_05_ConfigureParticleScreenDisplay},
    {0x08, UserC0_08_CommitParticleScreen},
    {0x09, UserC0_09_SetParticleAutoUpdate},
    {0x0A, UserC0_0A_SetParticleCapacity},
    {0x0B, UserC0_0B_ConfigureParticleEmitterTransform},
    {0x0C, UserC0_0C_SetParticleEmissionPercent},
    {0x0D, UserC0_0D_AdvanceParticleScreen},
    {0x0F, UserC0_0F_ResetParticleScreen},
    {0x10, UserC0_10_ConfigureParticleEmitter},
    {0x18, UserC0_18_ConfigureParticleAnimationBank},
    {0x1A, UserC0_1A_LoadParticleAnimationFrames},
    {0x1B, UserC0_1B_CommitParticleAnimationFrames},
    {0x1F, UserC0_1F_SetParticleInterpolationMode},
    {0x20, UserC0_20_SetParticleStyle0},
    {0x24, UserC0_24_DefineParticleStyle0},
    {0x25, UserC0_25_ConfigureParticleStyle0},
    {0x28, UserC0_28_SetParticleStyle1},
    {0x29, UserC0_29_ConfigureParticleStyle1},
    {0x2C, UserC0_2C_DefineParticleStyle1},
    {0x2D, UserC0_2D_ConfigureParticleAdvancedStyle},
});

}  // namespace

std::expected<ParticleScreen*, std::string> particle_screen_of(ParticleSystem& system, std::int32_t handle) {
  const auto found = system.screens.find(handle);
  if (found == system.screens.end()) return std::unexpected(std::string(kInvalidParticleScreenHandle));
  return &found->second;
}

vm::NativeCallResult particle_screen_call(ParticleCall& call, std::uint16_t number, std::span<const std::int32_t> args) {
  const std::string_view name = script::catalogue_call_name(0xC0, number);
  const auto route = std::find_if(kParticleRoutes.begin(), kParticleRoutes.end(),
                                  [&](const ParticleRoute& r) { return r.number == number; });
  if (route == kParticleRoutes.end())
    return vm::NativeCallResult::failed(fmt::format("UserC0:{:02X} is not a particle screen call", number));
  const std::size_t count = user_c0_argument_count(number);
  if (args.size() < count)
    return vm::NativeCallResult::failed(fmt::format("{} takes {} arguments, it was given {}", name, count, args.size()));
  ParticleAnswer answer = route->handler(call, args);
  if (!answer) return vm::NativeCallResult::failed(std::move(answer.error()));
  return vm::NativeCallResult::done(std::move(*answer));
}

}  // namespace quillmere::app
