/*
 * Links each session's mixer to the one buffer-filling call the host makes. Creating an output
 * draws an id, builds both halves of a mixer, keeps the control half in the returned object and
 * parks the processing half in the shared slot. The id ties the halves together: the destructor
 * hands it back to take out only its own renderer. Installing and removing wait for the slot's
 * lock, while the pull merely tries it.
 */
#include "quillmere-audio/src/audio_output.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

namespace quillmere::audio {
namespace {

// Process-wide by nature: the host has one audio stream and one rate for every session in the process.
std::atomic<std::uint32_t> g_output_sample_rate{kDefaultOutputSampleRate};
// Last id given out. The first output gets 1, so the slot's default of 0 belongs to no output
// created here.
std::atomic<std::uint64_t> g_backend_ids{0};

}  // namespace

void set_output_sample_rate(std::uint32_t rate) {
  g_output_sample_rate.store(std::clamp(rate, kMinOutputSampleRate, kMaxOutputSampleRate), std::memory_order_relaxed);
}

std::uint32_t output_sample_rate() { return g_output_sample_rate.load(std::memory_order_relaxed); }

AudioBackendSlot& audio_backend_slot() {
  static AudioBackendSlot slot;
  return slot;
}

void install_audio_backend(std::unique_ptr<platform::mixer::MixerProcessor> renderer, std::uint64_t backend_id) {
  auto slot = audio_backend_slot().lock();
  if (!slot) return;  // poisoned: `renderer` is dropped on leaving
  // Renderer and id change under one lock, so a removal never compares its id with another
  // output's renderer.
  std::unique_ptr<platform::mixer::MixerProcessor> previous = std::exchange((*slot)->renderer, std::move(renderer));
  (*slot)->backend_id = backend_id;
  previous.reset();  // under the lock, so no pull is inside it
}

void remove_audio_backend(std::uint64_t backend_id) {
  auto slot = audio_backend_slot().lock();
  // With outputs 1 and 2 created in turn the slot holds id 2, so destroying output 1 returns here.
  if (!slot || !(*slot)->renderer || (*slot)->backend_id != backend_id) return;
  (*slot)->renderer.reset();
}

void mix_audio_into_host_buffer(float* buffer, std::size_t count) noexcept {
  if (!buffer || count == 0) return;
  const std::span<float> samples(buffer, count);
  // The guard lives to the end of the `if` body, so the renderer cannot be swapped or destroyed
  // during `process`.
  if (auto slot = audio_backend_slot().try_lock(); slot && (*slot)->renderer) {
    (*slot)->renderer->start_processing();
    (*slot)->renderer->process(samples);
    return;
  }
  std::fill(samples.begin(), samples.end(), 0.0f);
}

AudioOutput::AudioOutput(platform::mixer::Mixer mixer, std::uint64_t backend_id)
    : mixer_(std::move(mixer)), backend_id_(backend_id) {}

// Runs before the members are destroyed, so the renderer leaves the slot while `mixer_` still
// exists.
AudioOutput::~AudioOutput() { remove_audio_backend(backend_id_); }

std::expected<void, std::string> AudioOutput::pause() {
  if (auto sent = mixer_.pause_all(); !sent) return sent;
  suspended = 1;
  return {};
}

std::expected<void, std::string> AudioOutput::resume() {
  if (auto sent = mixer_.resume_all(); !sent) return sent;
  suspended = 0;
  return {};
}

std::unique_ptr<AudioOutput> create_audio_output() {
  const platform::mixer::MixerSettings settings{.command_capacity = 4096, .sound_capacity = 1024,
                                                .handle_command_capacity = 16};
  const std::uint64_t id = g_backend_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  auto [mixer, renderer] = platform::mixer::Mixer::create(settings, output_sample_rate());
  // Built before the renderer is parked, so a failed allocation leaves the slot untouched.
  auto output = std::make_unique<AudioOutput>(std::move(mixer), id);
  install_audio_backend(std::move(renderer), id);
  return output;
}

}  // namespace quillmere::audio
