/*
 * Hands frames, audio and a status summary from the session to the host. A frame call swaps the
 * session's newest published buffer into the instance and lends out a pointer to it, while the
 * copy call duplicates whatever the instance already holds and fetches nothing new. Both work
 * under the state lock on the same buffer, size and frame id. Audio goes straight from the engine
 * into the host's buffer and is overwritten with zeros when muted.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_output.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/publish.hpp"
#include "quillmere-hexaplume/src/session.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::int32_t kOutputFailed = -1;
constexpr std::int32_t kOutputShortBuffer = -2;
constexpr std::uint32_t kPixelFormatRgba8 = 1;
constexpr std::uint32_t kStartStateWaiting = 4;
constexpr std::uint32_t kStartStateRunning = 8;

// Whether the instance's buffer holds a whole frame of its recorded size.
bool has_frame(const PluginState& state) {
  // Widened before multiplying, so the size is not computed in 32 bits: 1920 x 1080 x 4 gives
  // 8,294,400 bytes.
  const std::uint64_t bytes = std::uint64_t{state.frame_width} * state.frame_height * 4;
  return !state.frame.empty() && state.frame_width != 0 && state.frame_height != 0 && state.frame.size() >= bytes;
}

std::int32_t get_frame(PluginInstance& instance, PluginFrame& out) {
  std::lock_guard lock(instance.state_lock);
  PluginState& state = instance.state;
  const FrameSwap swap = swap_published_frame(*instance.session->shared, state.frame, state.last_frame_id);
  // Id and size change only together with the buffer. Without a swap, the frame already held is
  // handed out again under its old id.
  if (swap.state == FrameSwap::State::Swapped) {
    state.last_frame_id = swap.id;
    state.frame_width = swap.width;
    state.frame_height = swap.height;
  }
  if (!has_frame(state)) return 0;
  // Lent, not copied: the pixels stay in the instance's buffer, which a later call may exchange
  // for a newer one.
  out.pixels = state.frame.data();
  out.width = state.frame_width;
  out.height = state.frame_height;
  out.stride = state.frame_width * 4;
  out.format = kPixelFormatRgba8;
  out.frame_id = state.last_frame_id;
  return 1;
}

std::int32_t copy_frame(PluginInstance& instance, std::uint8_t* out, std::size_t out_len, std::int32_t* width,
                        std::int32_t* height) {
  std::lock_guard lock(instance.state_lock);
  const PluginState& state = instance.state;
  // The size is reported before the checks below, so a call with a null `out` still learns the
  // dimensions and gets -2 when a frame is held.
  if (width) *width = static_cast<std::int32_t>(state.frame_width);
  if (height) *height = static_cast<std::int32_t>(state.frame_height);
  if (state.frame.empty()) return 0;
  if (!out || out_len < state.frame.size()) return kOutputShortBuffer;
  std::memcpy(out, state.frame.data(), state.frame.size());
  // The byte count is capped at the largest 32-bit signed value, so a huge frame cannot come back
  // as a negative result.
  return static_cast<std::int32_t>(std::min<std::size_t>(state.frame.size(), std::numeric_limits<std::int32_t>::max()));
}

// Two floats per frame, so 480 frames clear 960 samples.
void silence(float* samples, std::int32_t frames) {
  std::fill(samples, samples + static_cast<std::size_t>(frames) * 2, 0.0f);
}

void info(PluginInstance& instance, PluginInfo& out) {
  EngineInfo engine{};
  // Asked before the state lock is taken, since exports are not called under it.
  hxmvk_info(instance.session.get(), &engine);
  bool auto_advance = false;
  bool skip = false;
  {
    std::lock_guard lock(instance.state_lock);
    auto_advance = instance.state.auto_advance;
    skip = instance.state.skip;
  }
  out = PluginInfo{};
  out.size = sizeof(PluginInfo);
  out.running = engine.closing == 0 && engine.faulted == 0 ? 1 : 0;
  out.paused = instance.paused ? 1 : 0;
  // Reported as waiting until the engine has received its first step.
  out.start_state = engine.steps_received == 0 ? kStartStateWaiting : kStartStateRunning;
  out.ticks_run = engine.ticks_run;
  out.auto_advance = auto_advance ? 1 : 0;
  out.skip = skip ? 1 : 0;
  out.last_frame_id = engine.last_frame_id;
}

}  // namespace

std::int32_t plugin_get_frame(PluginInstance* instance, PluginFrame* frame) noexcept {
  try {
    if (!instance || !frame) return kOutputFailed;
    return get_frame(*instance, *frame);
  } catch (...) {
    return kOutputFailed;
  }
}

std::int32_t plugin_copy_frame(PluginInstance* instance, std::uint8_t* out, std::size_t out_len, std::int32_t* width,
                               std::int32_t* height) noexcept {
  try {
    if (!instance) return kOutputFailed;
    return copy_frame(*instance, out, out_len, width, height);
  } catch (...) {
    return kOutputFailed;
  }
}

void plugin_mix_audio(PluginInstance* instance, float* samples, std::uint64_t, std::int32_t frames) noexcept {
  if (!samples || frames <= 0) return;
  // The buffer is filled even without a usable instance, so the host does not play stale samples.
  if (!instance || instance->paused.load(std::memory_order_relaxed) ||
      instance->closing.load(std::memory_order_relaxed)) {
    silence(samples, frames);
    return;
  }
  // Pulled even while muted, so the engine's audio keeps its pace; the host hears silence.
  hxmvk_mix_audio(samples, static_cast<std::uint32_t>(frames));
  if (instance->muted.load(std::memory_order_relaxed) || instance->muted_by_lifecycle.load(std::memory_order_relaxed))
    silence(samples, frames);
}

void plugin_info(PluginInstance* instance, PluginInfo* out) noexcept {
  try {
    if (instance && out) info(*instance, *out);
  } catch (...) {
  }
}

}  // namespace quillmere::hexaplume::plugin
