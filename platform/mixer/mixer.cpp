#include "platform/mixer/mixer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/mixer/mixer_core.hpp"

namespace quillmere::platform::mixer {
namespace {

constexpr double kStreamSeconds = 0.5;          // decoded ahead per streamed sound
constexpr std::size_t kMaxStreamRing = 1u << 18;  // frames: half a second at 192 kHz x 2.7 speed
constexpr double kMaxStep = 64.0;                // source frames per output frame

// 0..1 in, the linear ramp's duration out in output frames.
std::uint32_t tween_frames(Tween tween, std::uint32_t rate) {
  if (!(tween.seconds > 0)) return 0;
  const double frames = std::round(tween.seconds * rate);
  return frames >= 4e9 ? 4'000'000'000u : static_cast<std::uint32_t>(frames);
}

float finite_or(double value, float fallback) {
  return std::isfinite(value) ? static_cast<float>(value) : fallback;
}

float clamp_pan(double value) { return std::clamp(finite_or(value, 0.5f), 0.0f, 1.0f); }

// A steady run's positions in 32.32 fixed point, counted from a whole frame: position j of the run is
// start + j * step, exact, so that the positions of a run are independent of one another and the frame
// each one lies on is the upper half.
struct FixedRun {
  std::uint64_t start = 0;
  std::uint64_t step = 0;
};
constexpr double kFixedOne = 4294967296.0;  // 2^32

// `position` lies within 2^24 frames past `base`, `step` is at most kMaxStep: both fit with room.
FixedRun fixed_run(double position, double base, double step) {
  return {static_cast<std::uint64_t>((position - base) * kFixedOne), static_cast<std::uint64_t>(step * kFixedOne)};
}

// How many of the run's first `most` positions lie on a frame below `limit` (frames past the base).
std::size_t frames_before(const FixedRun& run, std::uint64_t limit, std::size_t most) {
  const std::uint64_t end = std::min<std::uint64_t>(limit, std::uint64_t{1} << 24) << 32;
  if (run.step == 0 || run.start >= end) return 0;
  const std::uint64_t n = (end - run.start + run.step - 1) / run.step;
  return n < most ? static_cast<std::size_t>(n) : most;
}

// Adds `n` frames of `src` linearly interpolated at the run's positions (the frame each lies on and the
// one after it, both in `src`), times the side gains, to `out` (interleaved). Per sample it is the
// frame-by-frame path's arithmetic: a + (b - a) * f, then out += s * gain, f the position's fraction.
void add_interpolated(const StereoFrame* src, const FixedRun& run, std::size_t n, float* out, float left_gain,
                      float right_gain) noexcept {
  constexpr float kFractionUnit = 1.0f / 16777216.0f;  // the fraction's top 24 bits, as a float holds them
  std::size_t j = 0;
#if defined(__SSE2__)
  static_assert(sizeof(StereoFrame) == 2 * sizeof(float));
  const float* frames = reinterpret_cast<const float*>(src);
  // The samples stay interleaved: two output frames to a register, a frame's fraction in both of its
  // lanes and the left and right gains alternating, so no shuffle splits or rejoins the sides.
  const __m128 gains = _mm_setr_ps(left_gain, right_gain, left_gain, right_gain);
  const __m128 unit = _mm_set1_ps(kFractionUnit);
  // The low halves of positions j .. j + 3: adding the low half of four steps wraps exactly as the
  // positions' own low halves do, so the fractions need no 64-bit lanes.
  const auto low = [](std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); };
  __m128i fractions = _mm_setr_epi32(low(run.start), low(run.start + run.step), low(run.start + 2 * run.step),
                                     low(run.start + 3 * run.step));
  const __m128i four_steps = _mm_set1_epi32(low(4 * run.step));
  const std::uint64_t step = run.step;
  std::uint64_t position = run.start;
  for (; j + 4 <= n; j += 4) {
    const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(fractions, 8)), unit);
    const __m128 q0 = _mm_loadu_ps(frames + 2 * (position >> 32));  // a.l a.r b.l b.r of each position
    const __m128 q1 = _mm_loadu_ps(frames + 2 * ((position + step) >> 32));
    const __m128 q2 = _mm_loadu_ps(frames + 2 * ((position + 2 * step) >> 32));
    const __m128 q3 = _mm_loadu_ps(frames + 2 * ((position + 3 * step) >> 32));
    const __m128 a01 = _mm_movelh_ps(q0, q1), b01 = _mm_movehl_ps(q1, q0);  // frame a (b) of j, then of j + 1
    const __m128 a23 = _mm_movelh_ps(q2, q3), b23 = _mm_movehl_ps(q3, q2);
    const __m128 f01 = _mm_unpacklo_ps(f, f), f23 = _mm_unpackhi_ps(f, f);
    const __m128 s01 = _mm_mul_ps(_mm_add_ps(a01, _mm_mul_ps(_mm_sub_ps(b01, a01), f01)), gains);
    const __m128 s23 = _mm_mul_ps(_mm_add_ps(a23, _mm_mul_ps(_mm_sub_ps(b23, a23), f23)), gains);
    float* o = out + 2 * j;
    _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), s01));
    _mm_storeu_ps(o + 4, _mm_add_ps(_mm_loadu_ps(o + 4), s23));
    fractions = _mm_add_epi32(fractions, four_steps);
    position += 4 * step;
  }
#endif
  for (; j < n; ++j) {
    const std::uint64_t position = run.start + j * run.step;
    const std::size_t at = static_cast<std::size_t>(position >> 32);
    const float f = static_cast<float>(static_cast<std::uint32_t>(position) >> 8) * kFractionUnit;
    const StereoFrame a = src[at];
    const StereoFrame b = src[at + 1];
    out[2 * j] += (a.left + (b.left - a.left) * f) * left_gain;
    out[2 * j + 1] += (a.right + (b.right - a.right) * f) * right_gain;
  }
}

// Source frames a streamed voice copies out of its ring at once in a steady run.
constexpr std::size_t kStreamRunFrames = 512;
// Output frames of one in-memory steady run: keeps each position within 2^24 frames of the run's start.
constexpr std::size_t kMemoryRunFrames = 1u << 16;

std::uint32_t slot_of(SoundHandle handle) { return static_cast<std::uint32_t>(handle.id & 0xffffffffu); }
std::uint32_t generation_of(SoundHandle handle) { return static_cast<std::uint32_t>(handle.id >> 32); }

}  // namespace

std::string_view play_refusal_text(PlayRefusal refusal) {
  switch (refusal) {
    case PlayRefusal::NoFreeSlot: return "no free sound slot";
    case PlayRefusal::CommandQueueFull: return kMixerQueueFull;
  }
  return "unknown refusal";
}

// --- The processing side ---

struct MixerProcessor::Voice {
  // A linear change over a count of output frames; step() moves one frame on.
  struct Ramp {
    float value = 0;
    float target = 0;
    float delta = 0;
    std::uint32_t remaining = 0;

    void set(float v) {
      value = target = v;
      remaining = 0;
    }
    void start(float to, std::uint32_t frames) {
      target = to;
      if (frames == 0) {
        set(to);
        return;
      }
      delta = (to - value) / static_cast<float>(frames);
      remaining = frames;
    }
    void step() {
      if (remaining == 0) return;
      value = --remaining == 0 ? target : value + delta;
    }
  };

  SlotData* slot = nullptr;
  std::uint32_t index = 0;
  SoundPlaybackState state = SoundPlaybackState::Stopped;
  // In memory.
  const StereoFrame* frames = nullptr;
  std::uint64_t count = 0;
  std::uint64_t loop_start = 0;
  bool looping = false;
  // Streamed: the two frames the position lies between.
  StreamFeed* stream = nullptr;
  StereoFrame current;
  StereoFrame next;
  bool listed = false;   // in the list of playing voices (a finished one stays there until dropped)
  bool drained = false;  // the stream's last frame has moved into `next`
  bool starved = false;  // no frames when needed during this run
  double position = 0;   // in memory: the source frame; streamed: the fraction from current to next
  double step = 1;
  Ramp volume;
  Ramp pan;
  Ramp fader;  // fade-in, pause, resume and stop
};

MixerProcessor::MixerProcessor(std::shared_ptr<MixerCore> core)
    : core_(std::move(core)), voices_(std::make_unique<Voice[]>(core_->slots.size())),
      active_(std::make_unique<std::uint32_t[]>(core_->slots.size())) {}

MixerProcessor::~MixerProcessor() { core_->detached.store(true, std::memory_order_release); }

std::uint32_t MixerProcessor::output_rate() const { return core_->output_rate; }

void MixerProcessor::drop_finished() noexcept {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < active_count_; ++i) {
    Voice& v = voices_[active_[i]];
    if (v.state != SoundPlaybackState::Stopped) active_[kept++] = active_[i];
    else v.listed = false;
  }
  active_count_ = kept;
}

void MixerProcessor::start_processing() noexcept {
  // A slot that finished may come back with a new sound in this very run: it must be off the list first.
  drop_finished();
  Command command;
  while (core_->commands.pop(command)) {
    switch (command.kind) {
      case CommandKind::Play: apply_play(command.slot); break;
      case CommandKind::PauseAll: paused_ = true; break;
      case CommandKind::ResumeAll: paused_ = false; break;
    }
  }
  for (std::uint32_t i = 0; i < active_count_; ++i) apply_handle_commands(voices_[active_[i]]);
}

void MixerProcessor::apply_play(std::uint32_t index) noexcept {
  if (index >= core_->slots.size()) return;
  SlotData& slot = *core_->slots[index];
  Voice& v = voices_[index];
  const bool listed = v.listed;  // a slot may come back while its finished voice is still listed
  v = Voice{};
  v.listed = true;
  if (!listed) active_[active_count_++] = index;
  v.slot = &slot;
  v.index = index;
  v.state = SoundPlaybackState::Playing;
  const SoundSettings& s = slot.settings;
  v.step = s.playback_rate * slot.sample_rate / core_->output_rate;
  v.volume.set(std::max(0.0f, finite_or(s.volume, 0.0f)));
  v.pan.set(clamp_pan(s.panning));
  v.fader.set(1.0f);
  if (s.fade_in) {
    v.fader.set(0.0f);
    v.fader.start(1.0f, tween_frames(*s.fade_in, core_->output_rate));
  }
  if (slot.stream) {
    v.stream = slot.stream.get();
    v.position = 2.0;  // two frames to read before the first output
  } else {
    v.frames = slot.frames ? slot.frames->data() : nullptr;
    v.count = slot.frames ? slot.frames->size() : 0;
    v.position = static_cast<double>(s.start_frame);
    v.looping = s.loop_start && *s.loop_start < v.count;
    v.loop_start = v.looping ? *s.loop_start : 0;
    if (s.start_frame >= v.count) return finish(v);
  }
  if (!(v.step > 0) || !std::isfinite(v.step)) return finish(v);
  v.step = std::min(v.step, kMaxStep);
}

void MixerProcessor::apply_handle_commands(Voice& v) noexcept {
  HandleCommand c;
  while (v.state != SoundPlaybackState::Stopped && v.slot->commands.pop(c)) {
    switch (c.kind) {
      case HandleCommandKind::Pause:
        if (v.state != SoundPlaybackState::Playing) break;
        v.state = SoundPlaybackState::Pausing;
        v.fader.start(0.0f, c.tween_frames);
        if (c.tween_frames == 0) v.state = SoundPlaybackState::Paused;
        break;
      case HandleCommandKind::Resume:
        if (v.state != SoundPlaybackState::Paused && v.state != SoundPlaybackState::Pausing) break;
        v.state = SoundPlaybackState::Playing;
        v.fader.start(1.0f, c.tween_frames);
        break;
      case HandleCommandKind::Stop:
        if (v.state == SoundPlaybackState::Paused || c.tween_frames == 0) {
          finish(v);
          break;
        }
        v.state = SoundPlaybackState::Stopping;
        v.fader.start(0.0f, c.tween_frames);
        break;
      case HandleCommandKind::SetVolume: v.volume.start(std::max(0.0f, c.value), c.tween_frames); break;
      case HandleCommandKind::SetPanning: v.pan.start(std::clamp(c.value, 0.0f, 1.0f), c.tween_frames); break;
    }
    if (v.state != SoundPlaybackState::Stopped) v.slot->state.store(v.state, std::memory_order_release);
  }
}

void MixerProcessor::finish(Voice& v) noexcept {
  if (v.state == SoundPlaybackState::Stopped) return;
  v.state = SoundPlaybackState::Stopped;
  v.slot->state.store(SoundPlaybackState::Stopped, std::memory_order_release);
  // The return ring holds every slot, so the push cannot fail.
  (void)core_->returns.push(v.index);
}

bool MixerProcessor::wrap_or_finish(Voice& v) noexcept {
  if (v.position < static_cast<double>(v.count)) return true;
  if (!v.looping) {
    finish(v);
    return false;
  }
  const double length = static_cast<double>(v.count - v.loop_start);
  v.position = static_cast<double>(v.loop_start) + std::fmod(v.position - static_cast<double>(v.count), length);
  if (v.position >= static_cast<double>(v.count)) v.position = static_cast<double>(v.loop_start);  // rounding
  return true;
}

std::size_t MixerProcessor::mix_steady_run(Voice& v, float* out, std::size_t frames, float left_gain,
                                           float right_gain) noexcept {
  if (!v.stream) {
    // Every frame of the run has its next frame inside the sound; the frame at the seam or the end goes
    // frame by frame.
    const double base = std::floor(v.position);
    const auto first = static_cast<std::uint64_t>(base);
    if (first + 1 >= v.count) return 0;
    const FixedRun run = fixed_run(v.position, base, v.step);
    const std::size_t n = frames_before(run, v.count - 1 - first, std::min(frames, kMemoryRunFrames));
    if (n == 0) return 0;
    add_interpolated(v.frames + first, run, n, out, left_gain, right_gain);
    v.position = base + static_cast<double>(run.start + n * run.step) / kFixedOne;
    return n;
  }
  // A streamed voice reads the frames its run needs out of the ring behind the two it holds: frame k of
  // `window` is what the frame-by-frame path would hold as `current` after k pops.
  const std::size_t waiting = std::min(v.stream->ring.size(), kStreamRunFrames);
  const FixedRun run = fixed_run(v.position, 0.0, v.step);
  const std::size_t n = frames_before(run, waiting + 1, frames);
  if (n == 0) return 0;
  const std::uint64_t last = run.start + (n - 1) * run.step;
  const auto popped = static_cast<std::size_t>(last >> 32);
  StereoFrame window[kStreamRunFrames + 2];
  window[0] = v.current;
  window[1] = v.next;
  if (v.stream->ring.pop_some(std::span<StereoFrame>(window + 2, popped)) != popped) return 0;  // cannot happen
  add_interpolated(window, run, n, out, left_gain, right_gain);
  v.current = window[popped];
  v.next = window[popped + 1];
  v.position = static_cast<double>((last & 0xffffffffu) + run.step) / kFixedOne;
  return n;
}

void MixerProcessor::mix_voice(Voice& v, std::span<float> out, std::size_t frames) noexcept {
  // The side gains change only while a tween runs; between tweens they are worked out once per run.
  const auto gains = [&v](float& left, float& right) {
    const float gain = v.volume.value * v.fader.value;
    left = gain * std::min(1.0f, 2.0f * (1.0f - v.pan.value));
    right = gain * std::min(1.0f, 2.0f * v.pan.value);
  };
  float left_gain = 0;
  float right_gain = 0;
  gains(left_gain, right_gain);
  std::size_t i = 0;
  while (i < frames) {
    if (v.state == SoundPlaybackState::Paused || v.state == SoundPlaybackState::Stopped) return;
    const bool tweening = (v.volume.remaining | v.pan.remaining | v.fader.remaining) != 0;
    if (!tweening) {
      // Nothing but the position changes: the run goes through whole, without a test per frame.
      const std::size_t run = mix_steady_run(v, out.data() + 2 * i, frames - i, left_gain, right_gain);
      if (run > 0) {
        i += run;
        if (!v.stream && !wrap_or_finish(v)) return;
        continue;
      }
    }
    if (tweening) {
      v.volume.step();
      v.pan.step();
      v.fader.step();
      gains(left_gain, right_gain);
    }
    StereoFrame s;
    if (v.stream) {
      while (v.position >= 1.0) {
        StereoFrame x;
        if (!v.stream->ring.pop(x)) break;
        v.current = v.next;
        v.next = x;
        v.position -= 1.0;
      }
      if (v.position >= 1.0) {
        if (v.stream->ended.load(std::memory_order_acquire) && v.stream->ring.size() == 0) {
          if (v.drained) return finish(v);
          v.drained = true;  // play out the last frame
          v.current = v.next;
          v.position -= 1.0;
        } else {
          v.starved = true;  // silence until the decoder thread catches up
          ++i;
          continue;
        }
      }
      const float f = static_cast<float>(v.position);
      s = {v.current.left + (v.next.left - v.current.left) * f, v.current.right + (v.next.right - v.current.right) * f};
      v.position += v.step;
    } else {
      const auto at = static_cast<std::uint64_t>(v.position);
      const float f = static_cast<float>(v.position - static_cast<double>(at));
      const StereoFrame a = v.frames[at];
      const StereoFrame b = at + 1 < v.count ? v.frames[at + 1] : v.looping ? v.frames[v.loop_start] : a;
      s = {a.left + (b.left - a.left) * f, a.right + (b.right - a.right) * f};
      v.position += v.step;
    }
    out[2 * i] += s.left * left_gain;
    out[2 * i + 1] += s.right * right_gain;
    ++i;

    if (!v.stream && !wrap_or_finish(v)) return;
    if (tweening && v.fader.remaining == 0) {
      if (v.state == SoundPlaybackState::Stopping) return finish(v);
      if (v.state == SoundPlaybackState::Pausing) {
        v.state = SoundPlaybackState::Paused;
        v.slot->state.store(v.state, std::memory_order_release);
      }
    }
  }
}

void MixerProcessor::process(std::span<float> samples) noexcept {
  const std::size_t frames = samples.size() / 2;
  std::fill_n(samples.begin(), frames * 2, 0.0f);
  if (paused_) return;
  for (std::uint32_t i = 0; i < active_count_; ++i) {
    Voice& v = voices_[active_[i]];
    v.starved = false;
    mix_voice(v, samples, frames);
    if (v.starved) core_->underruns.fetch_add(1, std::memory_order_relaxed);
  }
  drop_finished();
}

// --- The control side ---

struct Mixer::Control {
  explicit Control(std::shared_ptr<MixerCore> c) : core(std::move(c)) {
    free_slots.reserve(core->slots.size());
    for (std::size_t i = core->slots.size(); i > 0; --i) free_slots.push_back(static_cast<std::uint32_t>(i - 1));
  }
  std::shared_ptr<MixerCore> core;
  std::vector<std::uint32_t> free_slots;  // taken from the back
  std::unique_ptr<StreamFeeder> feeder;   // destroyed (joined) before the core it reads
};

std::pair<Mixer, std::unique_ptr<MixerProcessor>> Mixer::create(const MixerSettings& settings,
                                                                std::uint32_t output_rate) {
  auto core = std::make_shared<MixerCore>(settings, std::max<std::uint32_t>(output_rate, 1));
  auto processor = std::make_unique<MixerProcessor>(core);
  return {Mixer(std::make_unique<Control>(std::move(core))), std::move(processor)};
}

Mixer::Mixer(std::unique_ptr<Control> control) : control_(std::move(control)) {}
Mixer::Mixer(Mixer&&) noexcept = default;
Mixer& Mixer::operator=(Mixer&&) noexcept = default;
Mixer::~Mixer() = default;

std::uint32_t Mixer::output_rate() const { return control_->core->output_rate; }

bool Mixer::processing_detached() const { return control_->core->detached.load(std::memory_order_acquire); }

std::uint64_t Mixer::stream_underruns() const { return control_->core->underruns.load(std::memory_order_relaxed); }

void Mixer::reclaim_finished() {
  MixerCore& core = *control_->core;
  std::uint32_t index = 0;
  while (core.returns.pop(index)) {
    SlotData& slot = *core.slots[index];
    if (slot.stream && control_->feeder) control_->feeder->remove(*slot.stream);
    slot.stream.reset();
    slot.frames.reset();
    slot.commands.reset();
    ++slot.generation;
    control_->free_slots.push_back(index);
  }
}

std::optional<std::uint32_t> Mixer::take_slot() {
  reclaim_finished();
  if (processing_detached() || control_->free_slots.empty()) return std::nullopt;
  const std::uint32_t index = control_->free_slots.back();
  control_->free_slots.pop_back();
  return index;
}

std::expected<SoundHandle, PlayRefusal> Mixer::start(std::uint32_t index) {
  SlotData& slot = *control_->core->slots[index];
  slot.state.store(SoundPlaybackState::Playing, std::memory_order_relaxed);
  if (!control_->core->commands.push(Command{CommandKind::Play, index})) {
    slot.stream.reset();
    slot.frames.reset();
    slot.state.store(SoundPlaybackState::Stopped, std::memory_order_relaxed);
    control_->free_slots.push_back(index);
    return std::unexpected(PlayRefusal::CommandQueueFull);
  }
  return SoundHandle{(std::uint64_t{slot.generation} << 32) | index};
}

std::expected<SoundHandle, PlayRefusal> Mixer::play(SoundData sound, const SoundSettings& settings) {
  const auto index = take_slot();
  if (!index) return std::unexpected(PlayRefusal::NoFreeSlot);
  SlotData& slot = *control_->core->slots[*index];
  slot.frames = std::move(sound.frames);
  slot.sample_rate = sound.sample_rate;
  slot.settings = settings;
  return start(*index);
}

std::expected<SoundHandle, PlayRefusal> Mixer::play_stream(std::unique_ptr<StreamDecoder> decoder,
                                                           const SoundSettings& settings) {
  const auto index = take_slot();
  if (!index) return std::unexpected(PlayRefusal::NoFreeSlot);
  SlotData& slot = *control_->core->slots[*index];
  const std::uint32_t rate = decoder->sample_rate();
  const double speed = std::isfinite(settings.playback_rate) ? std::clamp(settings.playback_rate, 1.0, kMaxStep) : 1.0;
  const auto ring = std::min(kMaxStreamRing, std::bit_ceil(static_cast<std::size_t>(rate * speed * kStreamSeconds) + 1));
  slot.stream = std::make_unique<StreamFeed>(std::move(decoder), ring, settings.loop_start, settings.start_frame);
  slot.sample_rate = rate;
  slot.settings = settings;
  StreamFeed& feed = *slot.stream;
  auto handle = start(*index);
  if (!handle) return handle;
  if (!control_->feeder) control_->feeder = std::make_unique<StreamFeeder>(control_->core->slots.size());
  control_->feeder->add(feed);
  return handle;
}

std::expected<void, std::string> Mixer::send(SoundHandle sound, std::uint8_t kind, double value, Tween tween) {
  reclaim_finished();
  if (processing_detached()) return {};
  const std::uint32_t index = slot_of(sound);
  if (index >= control_->core->slots.size()) return {};
  SlotData& slot = *control_->core->slots[index];
  if (slot.generation != generation_of(sound) || slot.state.load(std::memory_order_acquire) == SoundPlaybackState::Stopped)
    return {};
  const HandleCommand command{static_cast<HandleCommandKind>(kind), static_cast<float>(value),
                              tween_frames(tween, control_->core->output_rate)};
  if (!slot.commands.push(command)) return std::unexpected(std::string(kSoundQueueFull));
  return {};
}

std::expected<void, std::string> Mixer::pause(SoundHandle sound, Tween tween) {
  return send(sound, static_cast<std::uint8_t>(HandleCommandKind::Pause), 0, tween);
}
std::expected<void, std::string> Mixer::resume(SoundHandle sound, Tween tween) {
  return send(sound, static_cast<std::uint8_t>(HandleCommandKind::Resume), 0, tween);
}
std::expected<void, std::string> Mixer::stop(SoundHandle sound, Tween tween) {
  return send(sound, static_cast<std::uint8_t>(HandleCommandKind::Stop), 0, tween);
}
std::expected<void, std::string> Mixer::set_volume(SoundHandle sound, double volume, Tween tween) {
  return send(sound, static_cast<std::uint8_t>(HandleCommandKind::SetVolume), std::isfinite(volume) ? volume : 0.0,
              tween);
}
std::expected<void, std::string> Mixer::set_panning(SoundHandle sound, double panning, Tween tween) {
  return send(sound, static_cast<std::uint8_t>(HandleCommandKind::SetPanning), clamp_pan(panning), tween);
}

SoundPlaybackState Mixer::playback_state(SoundHandle sound) const {
  const std::uint32_t index = slot_of(sound);
  if (processing_detached() || index >= control_->core->slots.size()) return SoundPlaybackState::Stopped;
  const SlotData& slot = *control_->core->slots[index];
  if (slot.generation != generation_of(sound)) return SoundPlaybackState::Stopped;
  return slot.state.load(std::memory_order_acquire);
}

std::size_t Mixer::queued_commands() const { return control_->core->commands.size(); }

std::size_t Mixer::buffered_stream_frames(SoundHandle sound) const {
  const std::uint32_t index = slot_of(sound);
  if (index >= control_->core->slots.size()) return 0;
  const SlotData& slot = *control_->core->slots[index];
  if (slot.generation != generation_of(sound) || !slot.stream) return 0;
  return slot.stream->ring.size();
}

std::expected<void, std::string> Mixer::send_all(std::uint8_t kind) {
  reclaim_finished();
  if (processing_detached()) return {};
  if (!control_->core->commands.push(Command{static_cast<CommandKind>(kind), 0}))
    return std::unexpected(std::string(kMixerQueueFull));
  return {};
}

std::expected<void, std::string> Mixer::pause_all() { return send_all(static_cast<std::uint8_t>(CommandKind::PauseAll)); }
std::expected<void, std::string> Mixer::resume_all() { return send_all(static_cast<std::uint8_t>(CommandKind::ResumeAll)); }

}  // namespace quillmere::platform::mixer
