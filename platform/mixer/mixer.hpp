#pragma once
// Our audio mixer: sounds mixed into interleaved stereo float frames with per-sound volume, panning,
// playback rate, a fade-in, a loop region and linear tweens for pause, resume, stop, volume and panning.
//
// It has two sides. The control side (`Mixer`) lives on the engine thread: it starts sounds and sends
// commands. The processing side (`MixerProcessor`) lives wherever the host pulls audio: it applies the
// commands queued since its last run and mixes. The two share only fixed-capacity single-producer
// single-consumer rings made at creation and a few atomics, so the processing side never waits,
// allocates or frees. A finished sound's slot goes back to the control side through a return ring and its
// data is released there, at the control side's next command.
//
// Streamed sounds are read from a `StreamDecoder` by one decoder thread the mixer owns (started with the
// first streamed sound, joined when the control side is destroyed) into a ring of about half a second
// per sound; the processing side only reads that ring.
//
// Pan law: constant sum, each side doubled and capped at 1 (left = min(1, 2(1 - p)), right = min(1, 2p)),
// so the centre plays both channels at unity and the ends silence the other side.
//
// Not built: sub-tracks, clocks, spatial scenes and modulators (nothing of ours uses them).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::platform::mixer {

struct StereoFrame {
  float left = 0;
  float right = 0;
  friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

// What the mixer says of one sound; Stopped is final (after a finished stop tween, or the end of a sound
// that does not loop).
enum class SoundPlaybackState : std::uint8_t { Playing, Pausing, Paused, Stopping, Stopped };

// A sound decoded whole: frames at `sample_rate`, shared with whoever decoded them.
struct SoundData {
  std::uint32_t sample_rate = 0;  // Hz, above 0
  std::shared_ptr<const std::vector<StereoFrame>> frames;
};

// A source of frames read piece by piece, called by the mixer's decoder thread only.
class StreamDecoder {
public:
  virtual ~StreamDecoder() = default;
  [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;  // Hz, above 0
  // The number of frames, when known.
  [[nodiscard]] virtual std::optional<std::uint64_t> frame_count() const = 0;
  // The next frames; empty at the end. The span lives until the next call.
  [[nodiscard]] virtual std::expected<std::span<const StereoFrame>, std::string> decode() = 0;
  // Moves to `frame` and answers the frame reached.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) = 0;
  // The next frames, at most `most` of them, appended to `out`; answers how many (0 at the end). What a
  // whole-sound decode calls: a decoder that can write its frames straight into `out` saves the copy
  // through its own chunk. By default, decode() copied.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> decode_append(std::vector<StereoFrame>& out,
                                                                            std::size_t most) {
    auto chunk = decode();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    const std::size_t n = chunk->size() < most ? chunk->size() : most;
    out.insert(out.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

// A linear change that starts at once and lasts `seconds` (0: at once).
struct Tween {
  double seconds = 0;
};

struct SoundSettings {
  double volume = 1.0;         // amplitude, 0..
  double playback_rate = 1.0;  // speed factor; the source is stepped at factor x source rate / output rate
  double panning = 0.5;        // 0 left .. 0.5 centre .. 1 right
  std::optional<Tween> fade_in = std::nullopt;
  // Loop region [loop_start, end of the sound): after its last frame the sound goes on at loop_start.
  // A loop start at or past the end plays the sound once.
  std::optional<std::uint64_t> loop_start = std::nullopt;
  std::uint64_t start_frame = 0;  // where playing begins
};

struct MixerSettings {
  std::uint32_t command_capacity = 4096;  // commands queued between two runs of the processing side
  std::uint32_t sound_capacity = 1024;    // sounds at once
  std::uint32_t handle_command_capacity = 16;  // commands queued for one sound between two runs
};

// A sound is named by its slot and that slot's generation, never by a pointer: a stale handle is ignored.
struct SoundHandle {
  std::uint64_t id = 0;
  friend bool operator==(const SoundHandle&, const SoundHandle&) = default;
};

enum class PlayRefusal : std::uint8_t { NoFreeSlot, CommandQueueFull };
[[nodiscard]] std::string_view play_refusal_text(PlayRefusal refusal);

// The refusal of a handle command or a mixer-wide command whose queue is full.
inline constexpr std::string_view kSoundQueueFull = "the sound's command queue is full";
inline constexpr std::string_view kMixerQueueFull = "the mixer's command queue is full";

struct MixerCore;
class StreamFeeder;

// The processing side. Thread: whichever thread pulls (one at a time); it never waits, allocates or frees.
// Destroying it (on any thread but the pulling one) detaches it from its control side.
class MixerProcessor {
public:
  ~MixerProcessor();
  MixerProcessor(const MixerProcessor&) = delete;
  MixerProcessor& operator=(const MixerProcessor&) = delete;

  // Applies the commands queued since the last run: mixer-wide pause and resume, new sounds, then each
  // playing sound's own commands.
  void start_processing() noexcept;
  // Mixes `samples.size() / 2` frames, left then right; an odd last sample is left as it was.
  void process(std::span<float> samples) noexcept;

  [[nodiscard]] std::uint32_t output_rate() const;

  // Made by Mixer::create only (MixerCore is private to the mixer).
  explicit MixerProcessor(std::shared_ptr<MixerCore> core);

private:
  struct Voice;
  void apply_play(std::uint32_t slot) noexcept;
  void apply_handle_commands(Voice& voice) noexcept;
  void mix_voice(Voice& voice, std::span<float> samples, std::size_t frames) noexcept;
  // Mixes the frames a voice with no tween running can take without a test per frame (0 when the next
  // frame needs the frame-by-frame path: a seam, the end, an empty ring) and answers how many.
  std::size_t mix_steady_run(Voice& voice, float* out, std::size_t frames, float left_gain, float right_gain) noexcept;
  // An in-memory voice's position past its last frame: back into the loop (true) or the sound ends.
  bool wrap_or_finish(Voice& voice) noexcept;
  void finish(Voice& voice) noexcept;
  void drop_finished() noexcept;

  std::shared_ptr<MixerCore> core_;
  std::unique_ptr<Voice[]> voices_;             // by slot
  std::unique_ptr<std::uint32_t[]> active_;     // slots of the playing voices, in start order
  std::uint32_t active_count_ = 0;
  bool paused_ = false;                         // mixer-wide
};

// The control side. Engine thread only.
class Mixer {
public:
  // The control side and the processing side, the latter running at `output_rate` Hz.
  [[nodiscard]] static std::pair<Mixer, std::unique_ptr<MixerProcessor>> create(const MixerSettings& settings,
                                                                                std::uint32_t output_rate);
  Mixer(Mixer&&) noexcept;
  Mixer& operator=(Mixer&&) noexcept;
  ~Mixer();

  // Starts an in-memory sound. A detached processing side (see below) answers NoFreeSlot.
  [[nodiscard]] std::expected<SoundHandle, PlayRefusal> play(SoundData sound, const SoundSettings& settings);
  // Starts a streamed sound; its first frames are decoded before it is audible (silence until then).
  [[nodiscard]] std::expected<SoundHandle, PlayRefusal> play_stream(std::unique_ptr<StreamDecoder> decoder,
                                                                   const SoundSettings& settings);

  // Each with a linear tween starting at once; a stale handle is ignored; a full queue of the sound
  // refuses with kSoundQueueFull.
  [[nodiscard]] std::expected<void, std::string> pause(SoundHandle sound, Tween tween);
  [[nodiscard]] std::expected<void, std::string> resume(SoundHandle sound, Tween tween);
  [[nodiscard]] std::expected<void, std::string> stop(SoundHandle sound, Tween tween);
  [[nodiscard]] std::expected<void, std::string> set_volume(SoundHandle sound, double volume, Tween tween);
  [[nodiscard]] std::expected<void, std::string> set_panning(SoundHandle sound, double panning, Tween tween);

  // A stale handle, and every handle of a detached mixer, is Stopped.
  [[nodiscard]] SoundPlaybackState playback_state(SoundHandle sound) const;

  // Mixer-wide: silence with every sound held where it is, and back. A full queue refuses with
  // kMixerQueueFull.
  [[nodiscard]] std::expected<void, std::string> pause_all();
  [[nodiscard]] std::expected<void, std::string> resume_all();

  // True once the processing side was destroyed: nothing will ever apply a command again, so commands are
  // dropped here (and plays answer NoFreeSlot) instead of filling queues nobody drains.
  [[nodiscard]] bool processing_detached() const;
  // How often a streamed sound had no decoded frames when the processing side needed them.
  [[nodiscard]] std::uint64_t stream_underruns() const;
  [[nodiscard]] std::uint32_t output_rate() const;
  // Commands queued for the processing side and not yet applied.
  [[nodiscard]] std::size_t queued_commands() const;
  // Decoded frames waiting in a streamed sound's ring (0 for anything else); for tests and diagnostics.
  [[nodiscard]] std::size_t buffered_stream_frames(SoundHandle sound) const;

private:
  struct Control;
  explicit Mixer(std::unique_ptr<Control> control);
  void reclaim_finished();
  [[nodiscard]] std::expected<SoundHandle, PlayRefusal> start(std::uint32_t slot);
  [[nodiscard]] std::optional<std::uint32_t> take_slot();
  [[nodiscard]] std::expected<void, std::string> send(SoundHandle sound, std::uint8_t kind, double value,
                                                      Tween tween);
  [[nodiscard]] std::expected<void, std::string> send_all(std::uint8_t kind);

  std::unique_ptr<Control> control_;
};

}  // namespace quillmere::platform::mixer
