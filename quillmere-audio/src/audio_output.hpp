#pragma once
// The session's audio output and the process-wide slot the host's audio thread pulls from.
//
// Each session owns one `AudioOutput`: the control side of its own mixer and the sounds it plays by
// channel. The mixer's processing side is parked in the one process-wide `AudioBackendSlot`, which the
// host's pull (`mix_audio_into_host_buffer`) runs on its own thread; a newer output replaces an older
// one there, and an output leaving takes its processing side out only when it is still the one parked,
// so that ending an older session leaves a newer session audible. The output sample rate is one
// process-wide value too, set by the engine thread before an output is created.
//
// The pull only tries the slot's lock: while another thread holds it, while it is poisoned or while it is
// empty, the pull writes silence and returns at once. It never allocates, waits or frees.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/mixer/mixer.hpp"
#include "platform/sync/poisonable_mutex.hpp"

namespace quillmere::audio {

using platform::mixer::SoundHandle;
using platform::mixer::SoundPlaybackState;

inline constexpr std::uint32_t kMinOutputSampleRate = 8000;
inline constexpr std::uint32_t kMaxOutputSampleRate = 192000;
inline constexpr std::uint32_t kDefaultOutputSampleRate = 48000;

// Stores clamp(rate, 8000, 192000) as the process's output rate (48000 until set). Read only when an
// output is created.
void set_output_sample_rate(std::uint32_t rate);
[[nodiscard]] std::uint32_t output_sample_rate();

// The process-wide slot: the processing side the host hears and the output that parked it.
struct AudioBackend {
  std::unique_ptr<platform::mixer::MixerProcessor> renderer;
  std::uint64_t backend_id = 0;
};
using AudioBackendSlot = platform::sync::PoisonableMutex<AudioBackend>;
[[nodiscard]] AudioBackendSlot& audio_backend_slot();

// Parks `renderer` (waiting for the lock), dropping whatever the slot held, on this thread. A poisoned
// slot takes nothing: the renderer is dropped here and its mixer plays nothing.
void install_audio_backend(std::unique_ptr<platform::mixer::MixerProcessor> renderer, std::uint64_t backend_id);
// Empties the slot (waiting for the lock) when it holds the renderer of `backend_id`.
void remove_audio_backend(std::uint64_t backend_id);

// Fills `count` floats (count / 2 stereo frames, left then right) from the parked renderer: it applies
// the commands queued since the last pull, then mixes. Silence when the slot is busy, poisoned or empty.
// An odd count leaves the last float unwritten. The host's audio thread.
void mix_audio_into_host_buffer(float* buffer, std::size_t count) noexcept;

// One session's audio output. Engine thread only.
class AudioOutput {
public:
  AudioOutput(platform::mixer::Mixer mixer, std::uint64_t backend_id);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  [[nodiscard]] platform::mixer::Mixer& mixer() { return mixer_; }
  [[nodiscard]] const platform::mixer::Mixer& mixer() const { return mixer_; }
  [[nodiscard]] std::uint64_t backend_id() const { return backend_id_; }

  // The whole mixer paused (or resumed) by the session's suspend logic; sets `suspended` on success.
  // Refused with the mixer's reason when its command queue is full.
  [[nodiscard]] std::expected<void, std::string> pause();
  [[nodiscard]] std::expected<void, std::string> resume();
  // The state of a sound by its handle; an unknown handle is Stopped.
  [[nodiscard]] SoundPlaybackState playback_state(SoundHandle sound) const { return mixer_.playback_state(sound); }

  // The sounds by channel id; a channel id is a key of at most one of the two maps.
  std::map<std::int32_t, SoundHandle> in_memory_sounds;
  std::map<std::int32_t, SoundHandle> streamed_sounds;
  std::uint8_t suspended = 0;  // 1 while the whole mixer is paused by the session

private:
  platform::mixer::Mixer mixer_;
  std::uint64_t backend_id_;
};

// A new mixer at the current output rate with the session's capacities, its processing side parked in the
// slot under a new backend id. Does not fail.
[[nodiscard]] std::unique_ptr<AudioOutput> create_audio_output();

}  // namespace quillmere::audio
