#pragma once
// The particle store: the runtime's particle screens (graph objects of the 0xC0 family), the pattern banks
// their particles are drawn from and the style tables that decide how each bank's particles move. Plain
// data; the simulation and the drawing live in quillmere-app/effects/src/particles/. The store is one
// field of `RuntimeState`, so a restart from a selected bootstrap starts with an empty one.
//
// Units: positions and the camera in 24.8 fixed point (256 = one pixel), animation phases and steps in
// 16.16 (the integer part is the frame index), wind shares in 8.8, angles in radians, times in
// milliseconds of the low 32 bits of the graph clock. Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-image/src/image_budget.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

inline constexpr std::uint32_t kParticleScreenFamily = 0xC0000000u;
inline constexpr std::size_t kParticleScreenSlots = 8;  // handles 0xC0000000 .. 0xC0000007
inline constexpr std::size_t kParticleKinds = 2;        // 0 snow, 1 firefly
inline constexpr std::size_t kParticleBanks = 64;       // object-pattern numbers 0..63
inline constexpr std::size_t kMaxParticleSlots = 32768;  // per screen, also the sum of its emit limits
inline constexpr std::size_t kPatternScaleCount = 32;    // scale k shows a frame at (32 - k) / 32
inline constexpr std::size_t kMaxPatternFrames = 32;
inline constexpr std::int32_t kDefaultParticleDepthLimit = 0x7FFF;

using ParticleVector = std::array<std::int32_t, 3>;  // x, y, z
template <typename T>
using PerKindBank = std::array<std::array<T, kParticleBanks>, kParticleKinds>;

// One slot of a screen's particle vector. The motion fields of the other kind stay 0.
struct Particle {
  std::uint32_t alive = 0;  // only the low byte is tested: 0 is a free slot
  std::int32_t active = 0;  // 1 once emission gave it its motion; 0 frees the slot at the next tick
  ParticleVector position{};
  std::int32_t wind_factor = 0;  // 8.8 share of the screen's wind
  std::array<std::uint32_t, 2> anim_phase{};  // primary and secondary frame phases
  std::array<std::int32_t, 2> anim_step{};
  std::int32_t secondary_frame_count = 0;  // bounds the second phase; 0: unbounded
  std::int32_t blend_mode = 0;              // blit operation code the particle is drawn with
  // Snow.
  ParticleVector velocity{};
  // Firefly: life in ticks and the current velocity segment, gliding from `velocity_from` to
  // `velocity_to` over `segment_length` ticks.
  std::uint32_t lifetime = 0;
  std::uint32_t age = 0;
  ParticleVector velocity_from{};
  ParticleVector velocity_to{};
  std::int32_t segment_length = 0;
  std::int32_t segment_step = 0;
  std::int32_t fade_in = 0, fade_out = 0;  // ticks
  std::int32_t kind = 0;
  std::int32_t bank = 0;
  friend bool operator==(const Particle&, const Particle&) = default;
};

// One frame of a bank at one scale, made when a particle first needs it and kept for the bank's life:
// `rows` of `image` are made so far (a large frame's copy is made over several redraws), `made` once
// all are, or at once when the scaled size is 0 (then there is no image). `charge` holds the image
// against the session's image budget.
struct ScaledPattern {
  std::optional<image::RgbaImage> image;
  std::uint32_t rows = 0;
  bool made = false;
  image::ImageCharge charge{};
  friend bool operator==(const ScaledPattern& a, const ScaledPattern& b) {
    return a.image == b.image && a.rows == b.rows && a.made == b.made;
  }
};

// A bank's animation frames and their 32 scaled copies: `scaled_frames[k][f]` is frame f at scale k.
struct PatternBank {
  std::vector<image::RgbaImage> frames;  // 1..32 of one size
  std::array<std::vector<ScaledPattern>, kPatternScaleCount> scaled_frames;  // each as long as `frames`
  std::uint32_t step = 0;         // 16.16 phase advance per tick
  std::uint32_t step_spread = 0;  // 16.16
  std::int32_t format = 0;        // bitmap format code of the frames (1 or 2); 0 without frames
  image::ImageCharge charge{};    // the frame copies, held against the session's image budget
  friend bool operator==(const PatternBank& a, const PatternBank& b) {
    return a.frames == b.frames && a.scaled_frames == b.scaled_frames && a.step == b.step &&
           a.step_spread == b.step_spread && a.format == b.format;
  }
};

// How a snow bank's particles start and move (pixels in 24.8).
struct SnowMotion {
  std::int32_t configured = 1;
  std::int32_t x_spread = 0, start_y = 0, z_spread = 0;
  std::int32_t velocity_x = 0, velocity_x_spread = 0;
  std::int32_t velocity_y = 0, velocity_y_spread = 0;
  std::int32_t velocity_z = 0, velocity_z_spread = 0;
  std::int32_t wind_coefficient = 0;
  friend bool operator==(const SnowMotion&, const SnowMotion&) = default;
};

// How a firefly bank's particles live, start and move.
struct FireflyStyle {
  std::int32_t configured = 1;
  std::int32_t lifetime = 0, lifetime_spread = 0;  // ticks
  std::int32_t x_spread = 0, start_y = 0, z_spread = 0;
  std::int32_t velocity_x = 0, velocity_x_spread = 0;
  std::int32_t velocity_y = 0, velocity_y_spread = 0;
  std::int32_t velocity_z = 0, velocity_z_spread = 0;
  std::int32_t segment_duration = 0, segment_spread = 0;  // ticks of one velocity segment
  std::int32_t wind_coefficient = 0;
  std::int32_t fade_in = 0, fade_out = 0;  // ticks
  std::int32_t blend_mode = 0;
  friend bool operator==(const FireflyStyle&, const FireflyStyle&) = default;
};

// A screen's per-bank firefly emitter settings (speeds and origins in 24.8, axis weights 0..65536,
// angles in 1/65536 degree).
struct FireflyEmitter {
  std::int32_t origin_x = 0, origin_y_spread = 0, origin_z = 0;
  std::int32_t normalize_velocity = 0;
  std::int32_t speed = 0, speed_spread = 0;
  std::int32_t axis_x = 0, axis_y = 0, axis_z = 0;
  std::int32_t adjust_lifetime = 0;
  std::int32_t interpolate_velocity = 1;
  std::int32_t rotate_velocity = 0;
  std::int32_t angle = 0, angle_spread = 0;
  friend bool operator==(const FireflyEmitter&, const FireflyEmitter&) = default;
};

// The wind of a screen: segments that hold one vector, then glide to the next random one.
struct ParticleWind {
  std::uint32_t enabled = 0;
  ParticleVector base{};
  ParticleVector spread{};
  std::uint32_t hold_ms = 0, hold_spread_ms = 0, transition_ms = 0, transition_spread_ms = 0;
  std::uint32_t interval_ms = 0;  // the tick interval the tick counts below were computed with
  std::uint32_t hold_ticks = 0, hold_spread_ticks = 0, transition_ticks = 0, transition_spread_ticks = 0;
  std::uint32_t transitioning = 0;   // 0 hold, 1 glide
  std::uint32_t segment_length = 0;  // ticks, at least 1 once set up
  std::uint32_t segment_done = 0;
  ParticleVector from{};
  ParticleVector to{};
  ParticleVector current{};
  friend bool operator==(const ParticleWind&, const ParticleWind&) = default;
};

// One particle as a redraw draws it: where its projection put it and what of it the drawing reads, taken
// when the redraw began.
struct ParticleDraw {
  std::int32_t x = 0, y = 0, depth = 0;  // projected, before the focal division
  std::int32_t kind = 0, bank = 0;
  std::array<std::uint32_t, 2> anim_phase{};
  std::int32_t blend_mode = 0;
  std::int32_t transparency = 0;  // 0 opaque .. 256 invisible
  friend bool operator==(const ParticleDraw&, const ParticleDraw&) = default;
};

// A redraw too large for one frame, drawn over several into canvases of its own (held against the image
// budget by `charge`) and published whole once `next` reaches the end of `draws` (far to near), so the
// screen shows its last finished picture meanwhile. The camera's projection values are the ones it began
// with.
struct ParticleRedraw {
  std::vector<ParticleDraw> draws;
  std::size_t next = 0;
  std::int32_t focal_distance = 0, center_x = 0, center_y = 0;
  std::vector<std::int32_t> bounds;       // each layer's deepest depth, in 24.8
  std::vector<image::RgbaImage> canvases;  // one per layer, of the screen's size
  image::ImageCharge charge{};
  friend bool operator==(const ParticleRedraw& a, const ParticleRedraw& b) {
    return a.draws == b.draws && a.next == b.next && a.focal_distance == b.focal_distance &&
           a.center_x == b.center_x && a.center_y == b.center_y && a.bounds == b.bounds && a.canvases == b.canvases;
  }
};

struct ParticleScreen {
  std::int32_t handle = 0;
  std::int32_t width = 1, height = 1;  // pixels
  // The drawing layers: each draws the particles up to its depth limit (pixels, cumulative) at the
  // screen's priority plus its offset.
  std::vector<std::int32_t> layer_depth_limits{kDefaultParticleDepthLimit};
  std::vector<std::int32_t> layer_priority_offsets{0};
  std::uint64_t layer_count = 1;
  std::vector<std::int32_t> transform_args;
  std::vector<std::int32_t> wind_args;
  std::vector<Particle> particles;  // at most kMaxParticleSlots
  // The camera: rotation, position and the projection distance and origin.
  double angle_x = 0, angle_y = 0, angle_z = 0;
  std::int32_t camera_x = 0, camera_y = 0, camera_z = 0;
  std::int32_t focal_distance = 0;
  std::int32_t center_x = 0, center_y = 0;
  // Emission, indexed [kind][bank].
  PerKindBank<std::int32_t> emit_limits{};
  PerKindBank<std::int32_t> live_counts{};
  PerKindBank<std::int32_t> emit_spacing_ms{};
  PerKindBank<std::uint32_t> next_emit_ms{};
  std::array<FireflyEmitter, kParticleBanks> firefly_emitters{};
  // Simulation timing: one tick every `tick_interval_ms` (0..100; 0 stops the simulation).
  std::uint32_t tick_interval_ms = 10;
  std::uint32_t last_tick_ms = 0;
  std::uint32_t requested_tick_interval_ms = 0;
  ParticleWind wind;
  // The layer bitmap numbers the drawing made, one per drawn layer.
  std::vector<std::int32_t> layer_bitmaps;
  std::uint64_t commit_count = 0;  // saturating
  std::uint64_t advanced_ms = 0;
  // Display.
  std::int32_t x = 0, y = 0;
  std::int32_t priority = 0;       // below 0x10000
  std::int32_t blend_mode = 128;
  std::int32_t transparency = 0;   // 0 opaque .. 256 transparent
  std::int32_t rectangle_threshold = 4096;
  std::int32_t auto_update_interval = 0;  // ms; 0 off
  std::uint32_t auto_update_last_ms = 0;
  bool enabled = true;
  // An automatic redraw fell due and the frames have not drawn it yet (since frame `redraw_due_frame` of
  // the store's count), or one too large for a frame is being drawn.
  bool redraw_due = false;
  std::uint64_t redraw_due_frame = 0;
  std::optional<ParticleRedraw> redraw;
  friend bool operator==(const ParticleScreen&, const ParticleScreen&) = default;
};

// A screen as creation leaves it: the defaults, its handle and size, the projection origin in its middle
// and its last tick at `now`.
[[nodiscard]] inline ParticleScreen new_particle_screen(std::int32_t handle, std::int32_t width, std::int32_t height,
                                                        std::uint32_t now) {
  ParticleScreen screen;
  screen.handle = handle;
  screen.width = width;
  screen.height = height;
  screen.center_x = width / 2;
  screen.center_y = height / 2;
  screen.last_tick_ms = now;
  return screen;
}

struct ParticleSystem {
  std::map<std::int32_t, ParticleScreen> screens;  // at most kParticleScreenSlots, by handle
  std::map<std::pair<std::int32_t, std::int32_t>, PatternBank> primary_banks;  // by (kind, bank)
  std::map<std::int32_t, PatternBank> secondary_banks;  // firefly banks' second frames, by bank
  std::map<std::int32_t, std::int32_t> secondary_mix;   // 0..256, by bank
  std::map<std::int32_t, SnowMotion> snow_motions;
  std::map<std::int32_t, FireflyStyle> firefly_styles;
  std::uint32_t interpolation_mode = 0;  // 0..2: how the pattern calls derive a bank's step spread
  bool frame_budget_warned = false;      // a frame's scheduling left screens for the next frame (warned once)
  bool draw_budget_warned = false;       // a frame's drawing left redraws for later frames (warned once)
  std::uint64_t drawing_frames = 0;      // frames whose drawing ran, wrapping
  std::uint64_t last_frame_draw_work = 0;  // what the last frame's drawing did, in work bytes
  friend bool operator==(const ParticleSystem&, const ParticleSystem&) = default;
};

}  // namespace quillmere::app
