#include "quillmere-app/runtime/src/host_audio.hpp"

#include <algorithm>
#include <utility>

#include "platform/sync/poisonable_mutex.hpp"

namespace quillmere::app {
namespace {

// The one audio output of the process (the host has one audio stream).
platform::sync::PoisonableMutex<std::unique_ptr<HostAudioSource>>& host_audio_slot() {
  static platform::sync::PoisonableMutex<std::unique_ptr<HostAudioSource>> slot;
  return slot;
}

}  // namespace

std::unique_ptr<HostAudioSource> install_host_audio_source(std::unique_ptr<HostAudioSource> source) {
  auto slot = host_audio_slot().lock();
  if (!slot) return source;  // a poisoned slot takes nothing; the caller drops what it offered
  return std::exchange(**slot, std::move(source));
}

void mix_audio_into_host_buffer(float* buffer, std::size_t count) noexcept {
  if (!buffer || count == 0) return;
  const std::span<float> samples(buffer, count);
  if (auto slot = host_audio_slot().try_lock(); slot && **slot) {
    (**slot)->mix(samples);
    return;
  }
  std::fill(samples.begin(), samples.end(), 0.0f);
}

}  // namespace quillmere::app
