#pragma once
// The renderer's fault state: the newest fault text a GPU callback reported, shared between the
// renderer and the callbacks, which may run on any thread. Nothing clears it: a renderer that saw a
// fault stays faulted until it is replaced. The lost flag is separate and only ever grows.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gpu/gpu_device.hpp"

namespace quillmere::render {

class GpuFaultState {
public:
  // Replaces the stored text (the newest fault wins). A state that is poisoned stores nothing.
  void store(std::string text);
  // The stored text, or "GPU fault state poisoned" as an error when a holder failed mid-update.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read() const;
  // Marks the state as broken by a holder that failed while holding it.
  void poison();

private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
  bool poisoned_ = false;
};

// What the GPU callbacks share with the renderer.
struct GpuFaults {
  GpuFaultState state;
  std::atomic<bool> lost{false};
};

// The device-lost callback: sets the lost flag and stores "device lost ({reason}): {message}".
void on_device_lost(GpuFaults& faults, platform::gpu::DeviceLostReason reason, std::string_view message);
// The uncaptured-error callback: stores "GPU error: {error}"; an error that mentions a device and
// being lost (in any letter case, at any distance) also sets the lost flag.
void on_gpu_error(GpuFaults& faults, std::string_view error);

// Success, or the stored fault text (or the poisoning) as the error.
[[nodiscard]] std::expected<void, std::string> check_faults(const GpuFaults& faults);
// True when the lost flag is set, or the stored text names a lost device or a lost read-back.
[[nodiscard]] bool faults_mean_device_lost(const GpuFaults& faults);

}  // namespace quillmere::render
