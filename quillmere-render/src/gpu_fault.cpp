/*
 * Turns what the GPU callbacks report into one stored text and one lasting flag, and answers the
 * renderer's questions about them. The text and its poisoned mark are guarded by a mutex; the lost
 * flag is atomic and set outside it. Once poisoned, the text can be neither replaced nor read,
 * while the flag still works.
 */
#include "quillmere-render/src/gpu_fault.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillmere::render {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

void GpuFaultState::store(std::string text) {
  std::lock_guard guard(lock_);
  if (poisoned_) return;
  text_ = std::move(text);
}

std::expected<std::optional<std::string>, std::string> GpuFaultState::read() const {
  std::lock_guard guard(lock_);
  if (poisoned_) return std::unexpected(std::string("GPU fault state poisoned"));
  return text_;
}

void GpuFaultState::poison() {
  std::lock_guard guard(lock_);
  poisoned_ = true;
}

// The callbacks run inside GL calls, through C frames: nothing may escape them. A text that cannot be
// stored (no memory) leaves the state poisoned, as a holder that failed mid-update would.
void on_device_lost(GpuFaults& faults, platform::gpu::DeviceLostReason reason, std::string_view message) {
  // Set before the text is built, so the loss is still known when formatting or storing throws.
  faults.lost.store(true);
  try {
    faults.state.store(fmt::format("device lost ({}): {}", platform::gpu::device_lost_reason_name(reason), message));
  } catch (...) {
    faults.state.poison();
  }
}

void on_gpu_error(GpuFaults& faults, std::string_view error) {
  try {
    std::string text = fmt::format("GPU error: {}", error);
    const std::string lower = ascii_lower(text);
    // The two words are looked for separately, so "Device was lost" and "lost the device" both
    // count.
    if (lower.find("device") != std::string::npos && lower.find("lost") != std::string::npos)
      faults.lost.store(true);
    faults.state.store(std::move(text));
  } catch (...) {
    faults.state.poison();
  }
}

std::expected<void, std::string> check_faults(const GpuFaults& faults) {
  auto text = faults.state.read();
  if (!text) return std::unexpected(text.error());
  if (*text) return std::unexpected(**text);
  return {};
}

bool faults_mean_device_lost(const GpuFaults& faults) {
  if (faults.lost.load()) return true;
  auto text = faults.state.read();
  // Poisoning alone does not count as a lost device, although check_faults reports it as an error.
  if (!text || !*text) return false;
  const std::string lower = ascii_lower(**text);
  return lower.find("device lost") != std::string::npos || lower.find("readback lost") != std::string::npos;
}

}  // namespace quillmere::render
