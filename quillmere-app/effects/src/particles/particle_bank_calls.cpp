#include "quillmere-app/effects/src/particles/particle_bank_calls.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/effects/src/particles/particle_math.hpp"
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

using Args = std::span<const std::int32_t>;

constexpr std::int32_t kNoBitmap = -1;
// Bitmaps fetched at most: a longer run fails on its count, but only after these were looked for.
constexpr std::int32_t kMaxFetchedFrames = 64;
constexpr std::uint32_t kMaxMix = 256;
constexpr std::uint32_t kMaxInterpolationMode = 2;

enum class BankCall : std::uint8_t {
  Animation,  // 0x18: a primary bank of consecutive bitmaps
  Secondary,  // 0x1A: a firefly bank's second frames and their mix
  Single,     // 0x24, 0x2C: a primary bank of one bitmap
};

struct BankRequest {
  BankCall call;
  std::int32_t kind, bank, frame_count, first_bitmap;
  std::int32_t period = 0, period_spread = 0, numerator = 0, mix = 0;
};

// The bitmaps of a definition as far as they are kept: a run that will fail on its count or on a frame
// that does not fit is still looked at to the end (a missing bitmap is the first failure), but only the
// sizes are read; the pictures are copied once the bank is known to fit the image budget.
struct FetchedFrames {
  std::vector<BitmapNumber> numbers;
  BitmapSize size;          // the first bitmap's picture size
  std::int32_t format = 0;  // the first bitmap's format code
  bool any = false;
  bool fitting = true;  // formats 1 or 2, one size and format, each side within the pattern limit
};

std::unexpected<std::string> invalid_kind(std::int32_t kind) {
  return std::unexpected(fmt::format("無効なパーティクルタイプ [ {} ] が指定されました", kind));
}
std::unexpected<std::string> invalid_mix(std::int32_t mix) {
  return std::unexpected(fmt::format("無効な混合比 [ {} ] が指定されました", mix));
}
std::unexpected<std::string> invalid_pattern(std::int32_t bank) {
  return std::unexpected(fmt::format("無効なパターン番号 [ {} ] が指定されました", bank));
}
std::unexpected<std::string> invalid_object_pattern(std::int32_t bank) {
  return std::unexpected(fmt::format("無効なオブジェクトパターン [ {} ] が指定されました", bank));
}

// The frames that do not make a pattern bank: the single bitmap, or the range of the run.
std::unexpected<std::string> unfitting_frames(const BankRequest& r) {
  if (r.call == BankCall::Single)
    return std::unexpected(fmt::format("指定されたビットマップ [ {} ] はパーティクルには使用できません", r.first_bitmap));
  const std::int32_t last = wrapping_add_i32(r.first_bitmap, wrapping_add_i32(r.frame_count, -1));
  return std::unexpected(fmt::format("指定されたビットマップ [ {} ～{} ] の中に適合しないものが含まれています",
                                     r.first_bitmap, last));
}

// The animation step (16.16 per tick) of `numerator` frames per `period` ticks, and its spread by the
// interpolation mode. The numerator is shifted in 32 bits, so 65536 and above lose their high part.
std::pair<std::uint32_t, std::uint32_t> bank_steps(std::uint32_t mode, const BankRequest& r) {
  const std::uint32_t scaled = static_cast<std::uint32_t>(r.numerator) << 16;
  const auto period = static_cast<std::uint32_t>(r.period);
  const auto spread = static_cast<std::uint32_t>(r.period_spread);
  const std::uint32_t step = period == 0 ? 0 : scaled / period;
  std::uint32_t step_spread = 0;
  switch (mode) {
    case 0: step_spread = spread == 0 ? 0 : scaled / spread; break;
    case 1: {
      const std::uint32_t sum = period + spread;
      step_spread = period == 0 || spread == 0 || sum == 0 ? 0 : scaled / sum - step;
      break;
    }
    case 2:
      step_spread = period == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{spread} * step / period);
      break;
    default: break;
  }
  return {step, step_spread};
}

std::expected<FetchedFrames, std::string> fetch_frames(ParticleCall& c, const BankRequest& r) {
  FetchedFrames fetched;
  if (r.frame_count == 0 || r.first_bitmap == kNoBitmap) return fetched;
  const std::int32_t count = std::clamp(r.frame_count, 0, kMaxFetchedFrames);
  for (std::int32_t i = 0; i < count; ++i) {
    const BitmapNumber number = wrapping_add_i32(r.first_bitmap, i);
    const std::optional<BitmapSize> size = bitmap_image_size(c.runtime, number);
    if (!size) return std::unexpected(fmt::format("指定されたビットマップ [ {} ] は存在しません", r.first_bitmap));
    const std::int32_t format = bitmap_format_code(c.runtime.graph, number);
    if (!fetched.any) {
      fetched.any = true;
      fetched.format = format;
      fetched.size = *size;
      fetched.fitting = format == 1 || format == 2;
    } else if (fetched.fitting) {
      fetched.fitting = format == fetched.format && *size == fetched.size;
    }
    fetched.fitting = fetched.fitting && size->width <= kMaxPatternFrameSide && size->height <= kMaxPatternFrameSide;
    if (!fetched.fitting) {
      fetched.numbers.clear();
      continue;
    }
    if (fetched.numbers.size() < kMaxPatternFrames) fetched.numbers.push_back(number);
  }
  return fetched;
}

// The bank of the fetched frames: their copies ask the image budget first (the
// refusal is the call's failure; a bank it replaces is still held while the new one is made), and
// their making is charged to the pass.
std::expected<PatternBank, std::string> make_bank(ParticleCall& c, const BankRequest& r, const FetchedFrames& fetched,
                                                  std::uint32_t step, std::uint32_t step_spread) {
  const std::uint64_t bytes = pattern_bank_bytes(fetched.size.width, fetched.size.height, fetched.numbers.size());
  const image::ImageBudget& budget = c.runtime.graph.images.budget;
  if (auto fits = budget.admit(bytes, "a particle pattern bank"); !fits)
    return std::unexpected(std::move(fits.error().message));
  image::ImageCharge charge = budget.charge(bytes);
  std::vector<image::RgbaImage> frames;
  frames.reserve(fetched.numbers.size());
  for (const BitmapNumber number : fetched.numbers) {
    std::optional<image::RgbaImage> picture = bitmap_image(c.runtime, c.neighbours, number);
    if (!picture || picture->width != fetched.size.width || picture->height != fetched.size.height)
      return unfitting_frames(r);
    frames.push_back(std::move(*picture));
  }
  auto built = build_particle_pattern_scales(std::move(frames), fetched.format, step, step_spread);
  if (!built) return unfitting_frames(r);
  // The frames are copied once; their scaled copies are made, and cost, when particles draw them.
  note_native_work(c.runtime, bytes);
  built->charge = std::move(charge);
  return built;
}

// Defines a bank: the checks in the order the calls make them, then the bank, stored (0x1A: as the
// secondary bank with its mix, the live fireflies of the bank taking its new second animation).
ParticleAnswer define_bank(ParticleCall& c, const BankRequest& r) {
  ParticleSystem& system = c.system;
  if (r.call == BankCall::Secondary && static_cast<std::uint32_t>(r.mix) > kMaxMix) return invalid_mix(r.mix);
  const auto [step, step_spread] = r.call == BankCall::Single ? std::pair<std::uint32_t, std::uint32_t>{0, 0}
                                                               : bank_steps(system.interpolation_mode, r);
  auto fetched = fetch_frames(c, r);
  if (!fetched) return std::unexpected(fetched.error());
  if (static_cast<std::uint32_t>(r.kind) > 1 || (r.call == BankCall::Secondary && r.kind == 0))
    return invalid_kind(r.kind);
  if (!is_particle_bank(r.bank)) return r.call == BankCall::Single ? invalid_pattern(r.bank) : invalid_object_pattern(r.bank);
  if (static_cast<std::uint32_t>(r.frame_count) > kMaxPatternFrames)
    return std::unexpected(fmt::format("無効なビットマップ数 [ {} ] が指定されました", r.frame_count));
  if (fetched->any && !fetched->fitting) return unfitting_frames(r);

  PatternBank bank;
  if (fetched->any) {
    auto built = make_bank(c, r, *fetched, step, step_spread);
    if (!built) return std::unexpected(std::move(built.error()));
    bank = std::move(*built);
  } else {
    bank.step = step;
    bank.step_spread = step_spread;
  }
  if (r.call != BankCall::Secondary) {
    system.primary_banks.insert_or_assign({r.kind, r.bank}, std::move(bank));
    return vm::VmValue::None();
  }
  const auto frame_count = static_cast<std::int32_t>(bank.frames.size());
  system.secondary_banks.insert_or_assign(r.bank, std::move(bank));
  system.secondary_mix.insert_or_assign(r.bank, r.mix);
  for (auto& [handle, screen] : system.screens)
    for (Particle& particle : screen.particles) {
      if ((particle.alive & 0xFF) == 0 || particle.kind != 1 || particle.bank != r.bank) continue;
      particle.anim_step[1] = draw_one_sided(c.runtime.random_state, static_cast<std::int32_t>(step),
                                             static_cast<std::int32_t>(step_spread));
      particle.secondary_frame_count = frame_count;
    }
  return vm::VmValue::None();
}

}  // namespace

// UserC0_18_ConfigureParticleAnimationBank (kind, bank, frame count, first bitmap, period, period spread,
// numerator): frame count 0 or first bitmap -1 defines a bank without frames.
ParticleAnswer UserC0_18_ConfigureParticleAnimationBank(ParticleCall& c, Args a) {
  return define_bank(c, {BankCall::Animation, a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
}

// UserC0_1A_LoadParticleAnimationFrames (as 0x18, then the mix 0..256): fireflies only.
ParticleAnswer UserC0_1A_LoadParticleAnimationFrames(ParticleCall& c, Args a) {
  return define_bank(c, {BankCall::Secondary, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
}

// UserC0_1B_CommitParticleAnimationFrames (kind, bank, mix): a new mix for a secondary bank with frames.
ParticleAnswer UserC0_1B_CommitParticleAnimationFrames(ParticleCall& c, Args a) {
  const std::int32_t kind = a[0], bank = a[1], mix = a[2];
  if (static_cast<std::uint32_t>(mix) > kMaxMix) return invalid_mix(mix);
  if (kind != 1) return invalid_kind(kind);
  if (!is_particle_bank(bank)) return invalid_object_pattern(bank);
  const PatternBank* secondary = find_in(c.system.secondary_banks, bank);
  if (secondary == nullptr || secondary->frames.empty())
    return std::unexpected(fmt::format(
        "パーティクルタイプ [ {} ] のオブジェクトパターン [ {} ] には別イメージが設定されていません", kind, bank));
  c.system.secondary_mix.insert_or_assign(bank, mix);
  return vm::VmValue::None();
}

// UserC0_1F_SetParticleInterpolationMode (mode 0..2): how banks defined from now on derive their step
// spread; the banks already defined keep theirs.
ParticleAnswer UserC0_1F_SetParticleInterpolationMode(ParticleCall& c, Args a) {
  if (static_cast<std::uint32_t>(a[0]) > kMaxInterpolationMode)
    return std::unexpected(fmt::format("無効な制御モード [ {} ] が指定されました", a[0]));
  c.system.interpolation_mode = static_cast<std::uint32_t>(a[0]);
  return vm::VmValue::None();
}

// UserC0_24_DefineParticleStyle0 (bank, bitmap): a one-frame snow bank.
ParticleAnswer UserC0_24_DefineParticleStyle0(ParticleCall& c, Args a) {
  return define_bank(c, {BankCall::Single, 0, a[0], 1, a[1]});
}

// UserC0_2C_DefineParticleStyle1 (bank, bitmap): a one-frame firefly bank.
ParticleAnswer UserC0_2C_DefineParticleStyle1(ParticleCall& c, Args a) {
  return define_bank(c, {BankCall::Single, 1, a[0], 1, a[1]});
}

// UserC0_25_ConfigureParticleStyle0 (bank, x spread, start y, z spread, velocity x, its spread, y, its
// spread, z, its spread, wind coefficient): the bank's snow motion, from 16.16 to 24.8 (spreads as
// magnitudes).
ParticleAnswer UserC0_25_ConfigureParticleStyle0(ParticleCall& c, Args a) {
  if (!is_particle_bank(a[0])) return invalid_pattern(a[0]);
  c.system.snow_motions.insert_or_assign(a[0], SnowMotion{
                                                   .configured = 1,
                                                   .x_spread = magnitude_shift8(a[1]),
                                                   .start_y = a[2] >> 8,
                                                   .z_spread = magnitude_shift8(a[3]),
                                                   .velocity_x = a[4] >> 8,
                                                   .velocity_x_spread = magnitude_shift8(a[5]),
                                                   .velocity_y = a[6] >> 8,
                                                   .velocity_y_spread = magnitude_shift8(a[7]),
                                                   .velocity_z = a[8] >> 8,
                                                   .velocity_z_spread = magnitude_shift8(a[9]),
                                                   .wind_coefficient = a[10] >> 8,
                                               });
  return vm::VmValue::None();
}

// UserC0_2D_ConfigureParticleAdvancedStyle (bank, lifetime, its spread, x spread, start y, z spread,
// velocity x, its spread, y, its spread, z, its spread, segment duration, its spread, wind coefficient,
// fade in, fade out, blend mode): the bank's firefly style; a fade of 0 ticks lasts 1.
ParticleAnswer UserC0_2D_ConfigureParticleAdvancedStyle(ParticleCall& c, Args a) {
  if (!is_particle_bank(a[0])) return invalid_pattern(a[0]);
  c.system.firefly_styles.insert_or_assign(a[0], FireflyStyle{
                                                     .configured = 1,
                                                     .lifetime = a[1],
                                                     .lifetime_spread = a[2],
                                                     .x_spread = magnitude_shift8(a[3]),
                                                     .start_y = a[4] >> 8,
                                                     .z_spread = magnitude_shift8(a[5]),
                                                     .velocity_x = a[6] >> 8,
                                                     .velocity_x_spread = magnitude_shift8(a[7]),
                                                     .velocity_y = a[8] >> 8,
                                                     .velocity_y_spread = magnitude_shift8(a[9]),
                                                     .velocity_z = a[10] >> 8,
                                                     .velocity_z_spread = magnitude_shift8(a[11]),
                                                     .segment_duration = a[12],
                                                     .segment_spread = a[13],
                                                     .wind_coefficient = a[14] >> 8,
                                                     .fade_in = a[15] == 0 ? 1 : a[15],
                                                     .fade_out = a[16] == 0 ? 1 : a[16],
                                                     .blend_mode = a[17],
                                                 });
  return vm::VmValue::None();
}

}  // namespace quillmere::app
