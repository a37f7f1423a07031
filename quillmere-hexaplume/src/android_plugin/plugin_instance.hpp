#pragma once
// The record behind the plugin's opaque instance pointer: one session plus what the host needs on top
// of it (virtual clock, frame copy, host-request queue, input state, font and translation settings,
// callbacks, error texts). Slots run on the host's threads; the plugin has none of its own.
//
// Locks: the error lock guards the instance error, the state lock guards `PluginState`; the two are
// never held together, and no export or host callback is called while the state lock is held. The step
// lock orders the clock's advance with the step that carries it, so two threads ticking one instance
// hand the engine their clocks in the order they took them; it is taken before the state lock and held
// across `hxmvk_step`, never across a host callback. All three are
// plain mutexes: a slot that failed half-way leaves plain data that later slots may still use. The
// one-byte flags are atomics, read without a lock (the audio thread reads them).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/host_requests.hpp"

namespace quillmere::hexaplume::plugin {

inline constexpr std::uint64_t kInitialVirtualClockNs = 1'000'000;
inline constexpr std::size_t kMaxPendingRequests = 32;

struct PluginState {
  // The delayed button release.
  bool release_armed = false;
  std::uint64_t release_due_ns = 0;
  float release_x = 0;
  float release_y = 0;
  // The newest frame copied out of the session.
  std::vector<std::uint8_t> frame;
  std::uint64_t last_frame_id = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::string last_line;
  std::uint64_t line_sequence = 0;
  std::string last_translation_request;
  std::deque<PendingRequest> pending_requests;  // at most 32
  std::uint64_t next_request_serial = 1;        // never 0
  std::optional<std::string> host_font_dir;
  std::optional<std::string> translation_fonts_dir;
  std::optional<std::string> target_language;
  bool translation_font_chosen = false;
  std::uint64_t virtual_clock_ns = kInitialVirtualClockNs;
  float pointer_x = 0;  // also the virtual cursor
  float pointer_y = 0;
  float wheel_accumulator = 0;
  bool key_up = false;
  bool key_down = false;
  bool key_left = false;
  bool key_right = false;
  bool auto_advance = false;
  bool skip = false;
};

// Destroys the session with the instance.
struct SessionDestroyer {
  void operator()(SessionHandle* handle) const noexcept { hxmvk_destroy(handle); }
};

}  // namespace quillmere::hexaplume::plugin

struct PluginInstance {
  PluginInstance(std::unique_ptr<SessionHandle, quillmere::hexaplume::plugin::SessionDestroyer> handle,
                 const HostCallbacks& host_callbacks, bool start_muted)
      : callbacks(host_callbacks), session(std::move(handle)), muted(start_muted) {}

  std::mutex error_lock;
  std::string instance_error;  // guarded by error_lock

  const HostCallbacks callbacks;  // never changed after creation

  std::mutex step_lock;  // held from the clock's advance to the end of the step that carries it

  std::mutex state_lock;
  quillmere::hexaplume::plugin::PluginState state;  // guarded by state_lock

  const std::unique_ptr<SessionHandle, quillmere::hexaplume::plugin::SessionDestroyer> session;  // never null

  std::atomic<bool> paused{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> exit_signalled{false};
  std::atomic<bool> muted;
  std::atomic<bool> muted_by_lifecycle{false};
};

namespace quillmere::hexaplume::plugin {

// The instance error becomes `text`; a non-empty text becomes the plugin error as well.
void set_instance_error(PluginInstance& instance, std::string_view text);
[[nodiscard]] std::string instance_error(PluginInstance& instance);
// Sets the instance error (and the plugin error) to `text` only when the instance error is empty and the
// text is not; one check under the error lock, so two threads never both fill it. True when it was set.
bool fill_empty_instance_error(PluginInstance& instance, std::string_view text);

// The one process-wide plugin error (its own lock): failures with no instance to carry them.
void set_plugin_error(std::string_view text);
[[nodiscard]] std::string plugin_error();

// The calling thread's last error of the C exports, invalid UTF-8 replaced by U+FFFD; empty when none.
[[nodiscard]] std::string take_thread_last_error();

// After a failed export call (negative result): the thread's last error, or `fallback` when that is
// empty, becomes the instance error. Returns `result` unchanged.
std::int32_t record_export_failure(PluginInstance& instance, std::int32_t result, std::string_view fallback);

}  // namespace quillmere::hexaplume::plugin
