/*
 * Moves particle screens forward in time: schedule_particle_screens walks the store and hands
 * screens to advance_particle_screen, which runs the ticks that are due and then one emission
 * pass. A tick first settles the wind, then drifts, animates, moves and ages the live particles
 * under that one wind value. Emission and death meet in live_counts: emit_particles raises a
 * bank's count, free_particle lowers it, and the gap to the limit decides how many particles may
 * start. The random choices draw from one state word passed by reference, so the order of the
 * draws is part of the result, and moving one changes what follows it.
 */
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/src/particles/particle_math.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-vm/src/native/random_sequence.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kParticleSimulationTarget = "quillmere_app::effects::particle_simulation";

// Radians per 1/65536 degree.
constexpr double kRadiansPerParticleAngle = std::numbers::pi / 11796480.0;
// A screen further behind than this runs one tick and goes on from the present.
constexpr std::uint32_t kCatchUpLimitMs = 500;

// The live-count cell of a particle's (kind, bank); none for a record no emission could make.
std::int32_t* live_count_of(ParticleScreen& screen, const Particle& particle) {
  // Both indices come from the stored record and would otherwise reach outside live_counts. A kind
  // or bank of -1, or one equal to the array size, gives null, and the callers then leave the
  // counts alone.
  if (particle.kind < 0 || particle.kind >= static_cast<std::int32_t>(kParticleKinds) || particle.bank < 0 ||
      particle.bank >= static_cast<std::int32_t>(kParticleBanks))
    return nullptr;
  return &screen.live_counts[static_cast<std::size_t>(particle.kind)][static_cast<std::size_t>(particle.bank)];
}

// Ends a particle in place: the record stays in the vector, its slot open for emit_one to
// overwrite, and the lowered count lets emit_particles start another of the same kind and bank. A
// second call for the same particle would lower the count twice, so the tick calls it on live
// records and stops handling the particle straight after.
void free_particle(ParticleScreen& screen, Particle& particle) {
  if (std::int32_t* live = live_count_of(screen, particle)) *live = wrapping_sub_i32(*live, 1);
  particle.alive = 0;
}

// A segment length drawn in ticks, at least 1: a negative draw (tick counts past 2^31) would otherwise
// hold one wind for billions of ticks.
std::uint32_t drawn_segment_length(std::uint32_t& random_state, std::uint32_t ticks, std::uint32_t spread) {
  // With 10 ticks and a spread of 5 the length falls in 10..15; 0 ticks without spread draw 0,
  // which the next line lifts to 1.
  const std::int32_t drawn =
      draw_one_sided(random_state, static_cast<std::int32_t>(ticks), static_cast<std::int32_t>(spread));
  return drawn < 1 ? 1u : static_cast<std::uint32_t>(drawn);
}

// Alternates between a hold, where the wind stays at `from`, and a transition, where it runs
// linearly from `from` to `to`. segment_done counts the ticks of the current phase, and the length
// of the coming phase is drawn when the old one ends. With from 0, to 100 and a transition of 4
// ticks the wind reads 0, 25, 50, 75, and the hold after it starts at 100.
void tick_wind(ParticleScreen& screen, std::uint32_t& random_state) {
  ParticleWind& wind = screen.wind;
  // A disabled wind reads zero but keeps its phase, counters and targets, so enabling it again
  // resumes where it stopped. It takes no draws meanwhile.
  if (wind.enabled == 0) {
    wind.current = {};
    return;
  }
  if (wind.transitioning == 0) {
    wind.current = wind.from;
    wind.segment_done += 1;
    // The current tick is already counted here, so a hold of length 3 lasts three ticks before the
    // transition length is drawn.
    if (wind.segment_length <= wind.segment_done) {
      wind.segment_length = drawn_segment_length(random_state, wind.transition_ticks, wind.transition_spread_ticks);
      wind.transitioning = 1;
      wind.segment_done = 0;
    }
    return;
  }
  const std::uint32_t n = wind.segment_length;
  const std::uint32_t k = wind.segment_done;
  // A length of 0 cannot be divided by: the wind is calm for this tick and the phase ends below.
  if (n == 0) {
    wind.current = {};
  } else {
    const auto signed_n = static_cast<std::int32_t>(n);
    const auto signed_k = static_cast<std::int32_t>(k);
    for (std::size_t c = 0; c < 3; ++c) {
      const std::int32_t sum = wrapping_add_i32(wrapping_mul_i32(wind.to[c], signed_k),
                                                wrapping_mul_i32(wind.from[c], wrapping_sub_i32(signed_n, signed_k)));
      wind.current[c] = truncating_div_i32(sum, signed_n);
    }
  }
  wind.segment_done = k + 1;
  if (n == 0 || k + 1 >= n) {
    // The hold length is drawn before the three targets; swapping them would hand different random
    // values to both.
    wind.segment_length = drawn_segment_length(random_state, wind.hold_ticks, wind.hold_spread_ticks);
    ParticleVector targets{};
    for (std::size_t c = 0; c < 3; ++c) targets[c] = draw_centred(random_state, wind.base[c], wind.spread[c]);
    wind.transitioning = 0;
    wind.segment_done = 0;
    // The wind just reached becomes the one to hold, and the fresh targets wait for the transition
    // after it. `from` has to take the old `to` before that is overwritten.
    wind.from = wind.to;
    wind.to = targets;
  }
}

// Draws x, y and z in that fixed order, two sequence steps apiece. Both the birth of a firefly and
// its later unrotated segments come through here.
ParticleVector drawn_velocity(std::uint32_t& random_state, const FireflyStyle& style) {
  ParticleVector v{};
  v[0] = draw_centred(random_state, style.velocity_x, style.velocity_x_spread);
  v[1] = draw_centred(random_state, style.velocity_y, style.velocity_y_spread);
  v[2] = draw_centred(random_state, style.velocity_z, style.velocity_z_spread);
  return v;
}

// Sets the plain `velocity`, which the tick adds unchanged for kind 0; the segment fields stay
// unused. No lifetime is drawn, as the tick does not age this kind. Without `active` set the next
// tick would free the particle.
void start_snow(Particle& particle, const SnowMotion& motion, std::uint32_t& random_state) {
  particle.position[0] = draw_centred(random_state, 0, motion.x_spread);
  particle.position[1] = motion.start_y;
  particle.position[2] = draw_centred(random_state, 0, motion.z_spread);
  particle.velocity[0] = draw_centred(random_state, motion.velocity_x, motion.velocity_x_spread);
  particle.velocity[1] = draw_centred(random_state, motion.velocity_y, motion.velocity_y_spread);
  particle.velocity[2] = draw_centred(random_state, motion.velocity_z, motion.velocity_z_spread);
  particle.wind_factor = motion.wind_coefficient;
  particle.blend_mode = 32;
  particle.active = 1;
}

// Needs the kind, bank and animation defaults that emit_one has already filled in. The first drawn
// velocity serves as the start of the first segment, and randomise_particle then picks the
// velocity that segment heads for.
void start_firefly(Particle& particle, const FireflyStyle& style, const FireflyEmitter& emitter,
                   const ParticleSystem& system, std::uint32_t& random_state) {
  // The lifetime comes first because set_particle_speed below may rescale it to the drawn speed.
  particle.lifetime = static_cast<std::uint32_t>(draw_one_sided(random_state, style.lifetime, style.lifetime_spread));
  particle.position[0] = draw_centred(random_state, emitter.origin_x, style.x_spread);
  particle.position[1] = draw_centred(random_state, style.start_y, emitter.origin_y_spread);
  particle.position[2] = draw_centred(random_state, emitter.origin_z, style.z_spread);
  particle.velocity_to = drawn_velocity(random_state, style);
  set_particle_speed(particle, particle.velocity_to, emitter, true, random_state);
  randomise_particle(particle, style, emitter, random_state);
  particle.wind_factor = style.wind_coefficient;
  particle.fade_in = style.fade_in;
  particle.fade_out = style.fade_out;
  particle.blend_mode = style.blend_mode;
  particle.active = 1;
  // A secondary bank replaces the step and frame count of the second animation layer, which
  // emit_one had copied from the primary bank. Without one the copy stays and no draw is taken.
  if (const PatternBank* secondary = find_in(system.secondary_banks, particle.bank)) {
    particle.anim_step[1] = draw_one_sided(random_state, static_cast<std::int32_t>(secondary->step),
                                           static_cast<std::int32_t>(secondary->step_spread));
    particle.secondary_frame_count = static_cast<std::int32_t>(secondary->frames.size());
  }
}

// Builds one particle of (kind, bank) and places it in the first free slot at or after `search_from` (no
// slot before it is free) and moves `search_from` past it; false when the screen has no slot for it.
bool emit_one(ParticleScreen& screen, const ParticleSystem& system, std::uint32_t& random_state, std::int32_t kind,
              std::int32_t bank, std::size_t& search_from) {
  // The particle is built completely before a slot is looked for, so an attempt that finds no room
  // has still used up its random draws.
  Particle particle;
  particle.alive = 1;
  particle.kind = kind;
  particle.bank = bank;
  if (const PatternBank* primary = find_in(system.primary_banks, {kind, bank})) {
    const std::int32_t step = draw_one_sided(random_state, static_cast<std::int32_t>(primary->step),
                                             static_cast<std::int32_t>(primary->step_spread));
    particle.anim_step = {step, step};
    particle.secondary_frame_count = static_cast<std::int32_t>(primary->frames.size());
  }
  if (kind == 0) {
    if (const SnowMotion* motion = find_in(system.snow_motions, bank)) start_snow(particle, *motion, random_state);
  } else if (const FireflyStyle* style = find_in(system.firefly_styles, bank)) {
    start_firefly(particle, *style, screen.firefly_emitters[static_cast<std::size_t>(bank)], system, random_state);
  }
  // Without a style the particle stays inactive: it is counted now and freed at the next tick.
  const auto free_slot =
      std::find_if(screen.particles.begin() + static_cast<std::ptrdiff_t>(search_from), screen.particles.end(),
                   [](const Particle& p) { return (p.alive & 0xFF) == 0; });
  // Dead slots are reused before the vector grows. The assignment replaces the whole record, so
  // nothing of the previous particle carries over.
  if (free_slot != screen.particles.end()) {
    *free_slot = particle;
    search_from = static_cast<std::size_t>(free_slot - screen.particles.begin()) + 1;
    return true;
  }
  // The end of the vector is remembered even on failure, which spares later banks of the pass from
  // scanning the same occupied slots again.
  search_from = screen.particles.size();
  if (screen.particles.size() >= kMaxParticleSlots) return false;
  screen.particles.push_back(particle);
  search_from = screen.particles.size();
  return true;
}

// Ages the firefly, then moves it by a velocity gliding from velocity_from to velocity_to over its
// segment. With from 0, to 100 and a length of 4, steps 0 to 4 add 0, 25, 50, 75 and 100; the tick
// at step 4 also starts the next segment, which begins at 100 again.
void move_firefly(ParticleScreen& screen, const ParticleSystem& system, Particle& particle,
                  std::uint32_t& random_state) {
  const std::uint32_t old_age = particle.age;
  particle.age = old_age + 1;
  // The test uses the age before this tick: a lifetime of 3 gives three moves, and the fourth tick
  // frees the particle without moving it.
  if (particle.lifetime <= old_age) {
    free_particle(screen, particle);
    return;
  }
  const std::int32_t n = particle.segment_length;
  const std::int32_t k = particle.segment_step;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::int32_t glide =
        n == 0 ? 0
               : truncating_div_i32(
                     wrapping_mul_i32(wrapping_sub_i32(particle.velocity_to[c], particle.velocity_from[c]), k), n);
    particle.position[c] = wrapping_add_i32(particle.position[c], wrapping_add_i32(particle.velocity_from[c], glide));
  }
  // tick_particle_screen has already skipped records whose kind or bank is out of range, so this
  // index stays inside firefly_emitters.
  const auto bank = static_cast<std::size_t>(particle.bank);
  if (static_cast<std::uint32_t>(k) < static_cast<std::uint32_t>(n)) {
    // Without interpolation the step stays at 0 after randomise_particle, so the firefly keeps
    // flying at velocity_from and no further segment starts.
    if (screen.firefly_emitters[bank].interpolate_velocity != 0) particle.segment_step = k + 1;
  } else if (const FireflyStyle* style = find_in(system.firefly_styles, particle.bank)) {
    randomise_particle(particle, *style, screen.firefly_emitters[bank], random_state);
  }
}

}  // namespace

std::uint32_t rand30(std::uint32_t& random_state) {
  // Two separate statements fix which step becomes the high half. Results of 1 and then 5 give
  // 32768 + 5 = 32773.
  const std::uint32_t high = vm::rand_step(random_state);
  const std::uint32_t low = vm::rand_step(random_state);
  return (high << 15) | low;
}

std::int32_t draw_centred(std::uint32_t& random_state, std::int32_t base, std::int32_t spread) {
  // The number of possible results. Base 10 with spread 3 gives m = 7 and start = 7, hence 7..13;
  // spread -3 gives m = -5 and start = 13, and counting down by 0..4 gives 9..13. Unsigned
  // arithmetic makes the wrapping well defined.
  const std::uint32_t m = 2u * static_cast<std::uint32_t>(spread) + 1u;  // odd, never 0
  const bool negative = static_cast<std::int32_t>(m) < 0;
  const std::uint32_t magnitude = negative ? 0u - m : m;
  const std::uint32_t g = rand30(random_state) % magnitude;
  const std::uint32_t start = static_cast<std::uint32_t>(base) - static_cast<std::uint32_t>(spread);
  return static_cast<std::int32_t>(negative ? start - g : start + g);
}

std::int32_t draw_one_sided(std::uint32_t& random_state, std::int32_t base, std::int32_t spread) {
  const std::uint32_t next = static_cast<std::uint32_t>(spread) + 1u;
  // The number of possible results, 0 when the spread is -1. Base 10 with spread 4 gives 10..14;
  // spread -4 gives h = 3 and counts down to 8..10.
  const std::uint32_t h = static_cast<std::int32_t>(next) < 0 ? 0u - next : next;
  const std::uint32_t drawn = rand30(random_state);  // drawn even when the range is a single value
  const std::uint32_t g = h == 0 ? 0 : drawn % h;
  const auto start = static_cast<std::uint32_t>(base);
  return static_cast<std::int32_t>(spread < 0 ? start - g : start + g);
}

void rescale_wind_times(ParticleScreen& screen) {
  ParticleWind& wind = screen.wind;
  wind.interval_ms = screen.tick_interval_ms;
  // The interval is recorded even when it is 0, but the divisions below need a nonzero one. They
  // drop the remainder: 990 ms at 40 ms per tick is 24 ticks. A time shorter than the interval
  // becomes 0 ticks, which drawn_segment_length raises to at least 1.
  if (wind.interval_ms == 0) return;
  wind.hold_ticks = wind.hold_ms / wind.interval_ms;
  wind.hold_spread_ticks = wind.hold_spread_ms / wind.interval_ms;
  wind.transition_ticks = wind.transition_ms / wind.interval_ms;
  wind.transition_spread_ticks = wind.transition_spread_ms / wind.interval_ms;
}

void set_particle_speed(Particle& particle, ParticleVector& velocity, const FireflyEmitter& emitter, bool scale_life,
                        std::uint32_t& random_state) {
  if (emitter.normalize_velocity == 0) return;
  const double x = velocity[0], y = velocity[1], z = velocity[2];
  // The floor of 1 keeps a zero velocity from dividing by zero; such a velocity stays zero.
  const double length = std::max(std::sqrt(x * x + y * y + z * z), 1.0);
  // An axis weight of 65536 leaves the speed alone; a smaller one slows the particle the more it
  // points along that axis. With 32768, motion straight along the axis keeps 0.5 and motion across
  // it keeps 1.
  const auto keep = [&](std::int32_t axis, double component) {
    return 1.0 - (65536.0 - axis) * std::fabs(component) / length / 65536.0;
  };
  const double factor = keep(emitter.axis_x, x) * keep(emitter.axis_y, y) * keep(emitter.axis_z, z);
  // The velocity is scaled to this length: (300, 0, 400) has length 500, so a drawn speed of 250
  // and a factor of 1 give (150, 0, 200).
  const std::int32_t speed = draw_one_sided(random_state, emitter.speed, emitter.speed_spread);
  for (std::size_t c = 0; c < 3; ++c)
    velocity[c] = saturating_i32(static_cast<double>(velocity[c]) * factor * speed / length);
  // Lifetime varies inversely with speed: an emitter speed of 100 and a drawn 200 turn 60 ticks
  // into 30. The test for 0 guards the division.
  if (scale_life && speed != 0 && emitter.speed > 0 && emitter.adjust_lifetime != 0) {
    particle.lifetime = wrap_to_u32(static_cast<double>(emitter.speed) * particle.lifetime / speed);
  }
}

void randomise_particle(Particle& particle, const FireflyStyle& style, const FireflyEmitter& emitter,
                        std::uint32_t& random_state) {
  // The old goal becomes the new start before it is overwritten, so the velocity has no jump
  // between segments.
  particle.velocity_from = particle.velocity_to;
  if (emitter.rotate_velocity != 0) {
    // One drawn angle serves all three rotations, applied in turn about x, y and z. Rotation keeps
    // the length apart from rounding, so this branch needs no set_particle_speed.
    const double angle = draw_centred(random_state, emitter.angle, emitter.angle_spread) * kRadiansPerParticleAngle;
    const double c = std::cos(angle), s = std::sin(angle);
    const double x = particle.velocity_to[0], y = particle.velocity_to[1], z = particle.velocity_to[2];
    const double y1 = y * c - z * s, z1 = y * s + z * c;    // about x
    const double x2 = x * c + z1 * s, z2 = z1 * c - x * s;  // about y
    const double x3 = x2 * c - y1 * s, y3 = y1 * c + x2 * s;  // about z
    particle.velocity_to = {rounded_saturating_i32(x3), rounded_saturating_i32(y3), rounded_saturating_i32(z2)};
  } else {
    particle.velocity_to = drawn_velocity(random_state, style);
    // Passing false leaves the lifetime alone; it is adjusted once, at birth, and not again with
    // every segment.
    set_particle_speed(particle, particle.velocity_to, emitter, false, random_state);
  }
  // A draw of 0 becomes 1, so that the segment has a step on which velocity_to is reached.
  const std::int32_t length = draw_one_sided(random_state, style.segment_duration, style.segment_spread);
  particle.segment_length = length == 0 ? 1 : length;
  particle.segment_step = 0;
}

void tick_particle_screen(ParticleScreen& screen, const ParticleSystem& system, std::uint32_t& random_state) {
  // The wind moves first, so the particles of this tick share one value and the wind's draws come
  // before theirs.
  tick_wind(screen, random_state);
  const ParticleVector wind = screen.wind.current;
  for (Particle& particle : screen.particles) {
    // Dead slots remain in the vector and are passed over; the low byte of `alive` decides, as in
    // emit_one's search.
    if ((particle.alive & 0xFF) == 0) continue;
    for (std::size_t c = 0; c < 3; ++c)
      particle.position[c] = wrapping_add_i32(particle.position[c], wrapping_mul_i32(wind[c], particle.wind_factor) >> 8);
    // Phases carry the frame in the upper 16 bits and wrap at the frame count. With 4 frames the
    // bound is 262144, so 3.5 frames plus a step of 1 gives 4.5 and wraps to 0.5.
    particle.anim_phase[0] += static_cast<std::uint32_t>(particle.anim_step[0]);
    particle.anim_phase[1] += static_cast<std::uint32_t>(particle.anim_step[1]);
    if (const PatternBank* primary = find_in(system.primary_banks, {particle.kind, particle.bank});
        primary != nullptr && !primary->frames.empty())
      particle.anim_phase[0] %= static_cast<std::uint32_t>(primary->frames.size()) << 16;
    if (particle.secondary_frame_count != 0) {
      const std::uint32_t bound = static_cast<std::uint32_t>(particle.secondary_frame_count) << 16;
      // A count that is a multiple of 65536 shifts out to 0, and the modulo would then divide by
      // zero.
      if (bound != 0) particle.anim_phase[1] %= bound;
    }
    if (particle.active == 0) {
      free_particle(screen, particle);
      continue;
    }
    if (live_count_of(screen, particle) == nullptr) continue;  // no emission makes such a record
    if (particle.kind == 0) {
      for (std::size_t c = 0; c < 3; ++c)
        particle.position[c] = wrapping_add_i32(particle.position[c], particle.velocity[c]);
    } else {
      move_firefly(screen, system, particle, random_state);
    }
  }
}

// Starts the particles each bank owes up to `now`, bounded by its limit. With a next time of 100,
// a spacing of 30 and now at 170, it emits for 100, 130 and 160 and leaves 190 as the next time.
void emit_particles(ParticleScreen& screen, const ParticleSystem& system, std::uint32_t& random_state,
                    std::uint32_t now, bool clamped) {
  // Nothing frees a slot during the pass, so each search goes on where the last one stopped.
  std::size_t search_from = 0;
  for (std::size_t kind = 0; kind < kParticleKinds; ++kind) {
    for (std::size_t bank = 0; bank < kParticleBanks; ++bank) {
      std::uint32_t& next = screen.next_emit_ms[kind][bank];
      std::int32_t& live = screen.live_counts[kind][bank];
      const std::int32_t limit = screen.emit_limits[kind][bank];
      // After a cut in the ticks the missed emission times are dropped too; otherwise the backlog
      // would come out in one burst.
      if (clamped) next = now;
      if (next > now) continue;
      bool next_bank = false;
      while (live < limit) {
        if (!emit_one(screen, system, random_state, static_cast<std::int32_t>(kind), static_cast<std::int32_t>(bank),
                      search_from)) {
          next_bank = true;  // no slot: this bank waits, its time unchanged
          break;
        }
        live += 1;
        // 0 stands for no pending time, as set below for a full bank. Counting on from 0 itself
        // would make every spacing since the clock's start look overdue.
        if (next == 0) next = now;
        next += static_cast<std::uint32_t>(screen.emit_spacing_ms[kind][bank]);
        if (next > now) {
          next_bank = true;
          break;
        }
      }
      if (next_bank) continue;
      // Full: emission resumes as soon as a particle of the bank dies.
      next = 0;
    }
  }
}

std::uint64_t advance_particle_screen(ParticleScreen& screen, const ParticleSystem& system,
                                      std::uint32_t& random_state, std::uint32_t now) {
  if (screen.tick_interval_ms == 0) return 0;
  // last_tick_ms holds the time of the next tick still to run. With an interval of 40, a value of
  // 100 and now at 180, ticks run for 100, 140 and 180, and 220 is stored.
  const bool clamped = screen.last_tick_ms + kCatchUpLimitMs < now;
  if (clamped) screen.last_tick_ms = now;
  std::uint64_t work = kEmissionPassWork;
  if (screen.last_tick_ms <= now) {
    bool overflowed = false;
    do {
      tick_particle_screen(screen, system, random_state);
      work += screen.particles.size() + 1;
      const std::uint32_t next = screen.last_tick_ms + screen.tick_interval_ms;
      // Near the top of the 32-bit clock the sum wraps to a small value that would look overdue;
      // the flag ends the loop there.
      overflowed = next < screen.last_tick_ms;
      screen.last_tick_ms = next;
    } while (!overflowed && screen.last_tick_ms <= now);
  }
  // Emission follows the ticks, so slots and counts freed by them can be filled in the same call.
  emit_particles(screen, system, random_state, now, clamped);
  return work;
}

std::vector<std::int32_t> schedule_particle_screens(RuntimeState& runtime, ParticleSystem& system) {
  const auto now = static_cast<std::uint32_t>(runtime.frame.graph_clock);
  std::vector<std::int32_t> redraw;
  std::uint64_t work = 0;
  for (auto& [handle, screen] : system.screens) {
    // A screen without a tick interval is switched off as a whole: frozen, and not redrawn either.
    if (screen.tick_interval_ms == 0) continue;
    // Tested before a screen starts, so one screen may carry the total past the limit; the screens
    // after it are held back.
    if (work >= kMaxFrameParticleWork) {
      // Past the frame's budget the screen waits for the next frame, as a frame over its budget is
      // skipped: its clock stays where it was, so it catches up (or, far behind, goes on from then).
      if (!std::exchange(system.frame_budget_warned, true))
        QM_WARN(kParticleSimulationTarget,
                "particle frame work budget exceeded: screen {} and the screens after it wait for the next frame",
                handle);
      continue;
    }
    // The screens share the runtime's random word, so the order in which they advance decides
    // which draws each one gets.
    work += advance_particle_screen(screen, system, runtime.random_state, now);
    // Despite its name, auto_update_last_ms holds the next due time once it has been set.
    if (screen.auto_update_interval == 0 || screen.auto_update_last_ms > now) continue;
    // An object that fails this test gets neither a commit nor a redraw, yet its due time still
    // moves on below, so no overdue redraws pile up.
    if (object_hit_eligible(runtime.graph, handle)) {
      if (screen.commit_count != std::numeric_limits<std::uint64_t>::max()) ++screen.commit_count;
      redraw.push_back(handle);
    }
    if (screen.auto_update_last_ms == 0) screen.auto_update_last_ms = now;
    const std::uint32_t last = screen.auto_update_last_ms;
    const auto interval = static_cast<std::uint32_t>(screen.auto_update_interval);
    // Picks the first multiple of the interval after `now`, keeping the rhythm when frames come
    // late: last 100, interval 50 and now 230 give 250.
    screen.auto_update_last_ms = ((now - last) / interval + 1) * interval + last;
  }
  return redraw;
}

}  // namespace quillmere::app
