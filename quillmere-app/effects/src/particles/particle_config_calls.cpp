#include "quillmere-app/effects/src/particles/particle_config_calls.hpp"

#include <algorithm>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/particles/particle_math.hpp"
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kParticleCallsTarget = "quillmere_app::effects::particle_calls";
// Radians per 1/65536 degree.
constexpr double kRadiansPerArgumentAngle = std::numbers::pi / 11796480.0;
constexpr std::uint32_t kMaxTickIntervalMs = 100;

using Args = std::span<const std::int32_t>;

std::expected<ParticleScreen*, std::string> screen_of(ParticleCall& c, Args a) {
  return particle_screen_of(c.system, a[0]);
}

// C0:20 and C0:28: the limit of (kind, bank), the sum of the screen's 128 limits kept within the slot
// count (the bank's own old limit replaced, not added).
ParticleAnswer set_emission(ParticleCall& c, Args a, std::size_t kind) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  ParticleScreen& screen = **found;
  const std::int32_t bank = a[1], count = a[2], spacing_ms = a[3];
  if (!is_particle_bank(bank)) return std::unexpected(fmt::format("無効なパターン番号 [ {} ] が指定されました", bank));
  const auto refuse_count = [&] {
    return std::unexpected(fmt::format("無効な最大オブジェクト数 [ {} ] が指定されました", count));
  };
  if (count < 0) return refuse_count();
  std::int64_t total = 0;
  for (const auto& limits : screen.emit_limits) total = std::accumulate(limits.begin(), limits.end(), total);
  const auto b = static_cast<std::size_t>(bank);
  total = total - screen.emit_limits[kind][b] + count;
  if (total > static_cast<std::int64_t>(kMaxParticleSlots)) return refuse_count();
  screen.emit_limits[kind][b] = count;
  screen.emit_spacing_ms[kind][b] = spacing_ms;
  return vm::VmValue::None();
}

}  // namespace

// UserC0_0B_ConfigureParticleEmitterTransform (handle, camera x, y, z, angle x, y, z, focal distance,
// centre x, y): the camera from 16.16 to 24.8, the angles from 16.16 degrees to radians.
ParticleAnswer UserC0_0B_ConfigureParticleEmitterTransform(ParticleCall& c, Args a) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  const std::int32_t focal_distance = a[7];
  if (focal_distance <= 0) return std::unexpected(fmt::format("無効な縮尺 [ {} ] が指定されました", focal_distance));
  ParticleScreen& screen = **found;
  screen.transform_args.assign(a.begin() + 1, a.begin() + 10);
  screen.camera_x = a[1] >> 8;
  screen.camera_y = a[2] >> 8;
  screen.camera_z = a[3] >> 8;
  screen.angle_x = a[4] * kRadiansPerArgumentAngle;
  screen.angle_y = a[5] * kRadiansPerArgumentAngle;
  screen.angle_z = a[6] * kRadiansPerArgumentAngle;
  screen.focal_distance = focal_distance;
  screen.center_x = a[8];
  screen.center_y = a[9];
  return vm::VmValue::None();
}

// UserC0_0C_SetParticleEmissionPercent (handle, interval ms): despite its name it sets no emission
// percentage but the screen's simulation tick interval (0..100 ms, 0 stops the simulation), and the
// wind's timings in ticks follow it.
ParticleAnswer UserC0_0C_SetParticleEmissionPercent(ParticleCall& c, Args a) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  const std::int32_t interval = a[1];
  if (static_cast<std::uint32_t>(interval) > kMaxTickIntervalMs)
    return std::unexpected(fmt::format("無効な処理間隔 [ {} ] が指定されました", interval));
  ParticleScreen& screen = **found;
  screen.requested_tick_interval_ms = static_cast<std::uint32_t>(interval);
  screen.tick_interval_ms = static_cast<std::uint32_t>(interval);
  rescale_wind_times(screen);
  return vm::VmValue::None();
}

// UserC0_0D_AdvanceParticleScreen (handle, step ms): runs the simulation as if `step` milliseconds had
// passed one by one from now, without showing it; the screen's clock and emission times are put back
// afterwards, what the run made of the particles, the wind and the random sequence stays.
ParticleAnswer UserC0_0D_AdvanceParticleScreen(ParticleCall& c, Args a) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  ParticleScreen& screen = **found;
  const auto step = static_cast<std::uint32_t>(a[1]);
  const std::uint32_t last_tick_ms = screen.last_tick_ms;
  const PerKindBank<std::uint32_t> next_emit_ms = screen.next_emit_ms;
  if (screen.tick_interval_ms != 0) {
    // Every millisecond costs at least an emission pass, so the work bound ends the loop long before the
    // count could wrap.
    std::uint64_t work = 0;
    std::uint32_t ran = 0;
    while (ran < step && work < kMaxParticlePreRunWork)
      work += advance_particle_screen(screen, c.system, c.runtime.random_state, c.now + ++ran);
    if (ran < step) QM_WARN(kParticleCallsTarget, "particle screen {} pre-run of {} ms cut to {} ms", a[0], step, ran);
    note_native_work(c.runtime, work, kParticleTickWorkBytes);
  }
  screen.last_tick_ms = last_tick_ms;
  screen.next_emit_ms = next_emit_ms;
  screen.advanced_ms += step;
  return vm::VmValue::None();
}

// UserC0_10_ConfigureParticleEmitter (handle, enabled, wind x, spread x, wind y, spread y, wind z, spread
// z, hold, hold spread, transition, transition spread): despite its name it configures no emitter but
// the screen's wind, and starts a hold segment. Its seven draws are taken even when the wind stays off.
ParticleAnswer UserC0_10_ConfigureParticleEmitter(ParticleCall& c, Args a) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  ParticleScreen& screen = **found;
  ParticleWind& wind = screen.wind;
  screen.wind_args.assign(a.begin() + 1, a.begin() + 12);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    wind.base[axis] = a[2 + 2 * axis] >> 8;
    wind.spread[axis] = a[3 + 2 * axis] >> 8;
  }
  wind.hold_ms = static_cast<std::uint32_t>(a[8]);
  wind.hold_spread_ms = static_cast<std::uint32_t>(a[9]);
  wind.transition_ms = static_cast<std::uint32_t>(a[10]);
  wind.transition_spread_ms = static_cast<std::uint32_t>(a[11]);
  rescale_wind_times(screen);
  wind.enabled = a[1] != 0 && screen.tick_interval_ms != 0 ? 1 : 0;
  std::uint32_t& random_state = c.runtime.random_state;
  const std::int32_t length = draw_one_sided(random_state, static_cast<std::int32_t>(wind.hold_ticks),
                                             static_cast<std::int32_t>(wind.hold_spread_ticks));
  for (std::size_t axis = 0; axis < 3; ++axis) wind.from[axis] = draw_centred(random_state, wind.base[axis], wind.spread[axis]);
  for (std::size_t axis = 0; axis < 3; ++axis) wind.to[axis] = draw_centred(random_state, wind.base[axis], wind.spread[axis]);
  wind.transitioning = 0;
  wind.segment_done = 0;
  wind.segment_length = length == 0 ? 1u : static_cast<std::uint32_t>(length);
  return vm::VmValue::None();
}

// UserC0_20_SetParticleStyle0 (handle, bank, count, spacing ms): how many snow particles of the bank the
// screen keeps and how often it emits them.
ParticleAnswer UserC0_20_SetParticleStyle0(ParticleCall& c, Args a) { return set_emission(c, a, 0); }

// UserC0_28_SetParticleStyle1: the same for fireflies.
ParticleAnswer UserC0_28_SetParticleStyle1(ParticleCall& c, Args a) { return set_emission(c, a, 1); }

// UserC0_29_ConfigureParticleStyle1 (handle, bank, then the fourteen emitter values): the bank's firefly
// emitter row, origins and speeds from 16.16 to 24.8, spreads as magnitudes.
ParticleAnswer UserC0_29_ConfigureParticleStyle1(ParticleCall& c, Args a) {
  auto found = screen_of(c, a);
  if (!found) return std::unexpected(found.error());
  const std::int32_t bank = a[1];
  if (!is_particle_bank(bank)) return std::unexpected(fmt::format("無効なパターン番号 [ {} ] が指定されました", bank));
  FireflyEmitter& emitter = (*found)->firefly_emitters[static_cast<std::size_t>(bank)];
  const Args v = a.subspan(2);
  emitter = FireflyEmitter{
      .origin_x = v[0] >> 8,
      .origin_y_spread = magnitude_shift8(v[1]),
      .origin_z = v[2] >> 8,
      .normalize_velocity = v[3],
      .speed = magnitude_shift8(v[4]),
      .speed_spread = magnitude_shift8(v[5]),
      .axis_x = wrapping_abs_i32(v[6]),
      .axis_y = wrapping_abs_i32(v[7]),
      .axis_z = wrapping_abs_i32(v[8]),
      .adjust_lifetime = v[9],
      .interpolate_velocity = v[10],
      .rotate_velocity = v[11],
      .angle = v[12] >> 8,
      .angle_spread = magnitude_shift8(v[13]),
  };
  return vm::VmValue::None();
}

}  // namespace quillmere::app
