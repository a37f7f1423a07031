#pragma once
// The process-wide audio output the host's audio thread pulls samples from. One slot for the whole
// process, as the host has one audio stream: a session's boot installs its mixer here and its end
// removes it. The pull only tries the slot's lock: while the engine thread holds it, while it is
// poisoned, or while no output is installed, the pull gives silence. It never allocates, blocks or
// frees: a removed output is destroyed on the thread that removed it.

#include <cstddef>
#include <memory>
#include <span>

namespace quillmere::app {

// What the pull reads from: a mixer that fills interleaved stereo float samples.
class HostAudioSource {
public:
  virtual ~HostAudioSource() = default;
  // Fills `samples` (left, right, left, ...). Audio thread; must not allocate, block or throw.
  virtual void mix(std::span<float> samples) noexcept = 0;
};

// Installs `source` as the process's audio output and gives back the one it replaces (to be dropped by
// the caller, on its own thread). Any thread but the audio thread.
std::unique_ptr<HostAudioSource> install_host_audio_source(std::unique_ptr<HostAudioSource> source);

// Fills `count` samples (count / 2 stereo frames) from the process's audio output, or with 0.0 when the
// output is busy, poisoned or absent. Audio thread.
void mix_audio_into_host_buffer(float* buffer, std::size_t count) noexcept;

}  // namespace quillmere::app
