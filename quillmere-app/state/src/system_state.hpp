#pragma once
// The runtime state the system calls keep: the dispatcher's registers, the native input words and the
// input state they read, the display and window fields, queued events and registered objects, the
// program lifecycle requests and the named-mutex table. One `SystemCallState`
// lives in each `RuntimeState` and starts from these defaults whenever the runtime is built.
//
// The input-code state itself (held codes, press totals, toggle bits, scopes, serials) is the runtime's
// `InputState`; the native input words here are its configuration. The pointer position and latches here
// are still read by the system calls (apart from click injection, which restores the pointer it routed
// through).
//
// Engine thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// --- The platform store (files/src/platform_store.hpp reads, changes and saves it) ---
// A persistent map of text keys to text values, one per runtime.
struct PlatformStore {
  std::optional<std::string> path;  // host path of the store file; none: the store lives in memory only
  std::map<std::string, std::string> entries;  // normalised key -> value, keys in unsigned byte order
};

// --- User back ends (system/src/user_back_ends.hpp) ---
// A spline of the runtime's registry (created and released by UserC0_C0 and C1): its points, its
// duration and, per coordinate, the values and their second derivatives, solved when it is configured.
struct SplineRecord {
  std::vector<vm::SplinePoint> points;
  std::int32_t duration = 0;
  std::array<std::vector<double>, 3> values;              // x, y, z; one per point
  std::array<std::vector<double>, 3> second_derivatives;
};
using SplineRegistry = std::map<std::int32_t, SplineRecord>;

// --- Dispatcher registers ---
struct SystemRegisters {
  std::int32_t mouse_button_mapping = 0;  // 0 or 1; with 1 the right button reads as the left one
  std::int32_t main_loop_wait_override = 0;
  std::int32_t system_extension = 0;
  std::int32_t raster_wait = 0;
  std::uint8_t native_stub_flag = 0;  // raised by the stub path, read and cleared after every call
};

// --- Input ---
// A script scope s is registered and queried as (s << 16) | 0xFFFF, wrapping in 32 bits.
[[nodiscard]] constexpr std::uint32_t pack_input_scope(std::int32_t scope) {
  return (static_cast<std::uint32_t>(scope) << 16) | 0xFFFFu;
}

// Pointer events input routing recorded and the next script read has not taken yet.
struct PointerLatches {
  std::uint8_t press = 0;
  std::uint8_t release = 0;
  std::array<std::uint8_t, 2> click_messages{};
};

// The class mask whose descriptor list the configured-input gate watches.
inline constexpr std::uint32_t kConfiguredInputClass = 0x80000000;

struct NativeInputState {
  std::int32_t enabled = 1;
  std::int32_t master_gate = 1;
  std::int32_t latched_state = 0;
  std::uint8_t poll_armed = 0;
  std::uint64_t poll_armed_ms = 0;  // the engine clock when the poll was armed
  std::uint8_t stop_on_first_held = 1;
  std::uint8_t window_active = 1;  // nothing turns it off yet
  std::int32_t key_query_override = 0;
  std::uint8_t file_drop_enabled = 0;
  std::deque<std::string> drop_queue;  // oldest first
  std::uint8_t fullscreen_hotkeys_enabled = 0;
  std::vector<std::int32_t> fullscreen_hotkeys;
  PointerLatches latches;
};

// --- Display and window ---
struct SizeI32 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const SizeI32&, const SizeI32&) = default;
};
struct WindowSizeRequest {
  std::int32_t flag = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowSizeRequest&, const WindowSizeRequest&) = default;
};
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The window and display model. The mode table and the screen size (the logical frame layout and
// rendering use) are the runtime's `DisplayState`; these are the fields around them.
struct WindowState {
  std::int32_t current_mode_index = 2;
  std::int32_t fullscreen = 0;
  SizeI32 metric_display{800, 600};  // what the graphics metric sizes against: the default mode's size
  std::uint8_t screen_size_source = 0;  // 0 not fixed, 1 from a loaded image, 2 set by a script
  std::int32_t stretch_mode = 0;        // 1 stretch to the surface, 0 keep the aspect ratio
  std::uint8_t minimize_latch = 0;      // never lowered
  std::int32_t cursor_index = 0;        // 0..4
  std::int32_t native_close_mode = 0;   // 0: the host's close requests reach the script as an event
  // The desktop model: on a phone nothing reports a desktop, so these stay unknown unless set.
  std::uint32_t desktop_width = 0;
  std::uint32_t desktop_height = 0;
  SizeI32 display;
  std::int32_t fullscreen_scaling_mode = 0;  // 0..2
  SizeI32 logical;                           // the script's logical screen size
  std::uint8_t logical_size_unset = 1;       // no explicit size configured yet
  WindowSizeRequest window_size_request;
  SizeI32 desktop_origin;
  std::uint8_t window_placement_known = 0;
  std::int32_t position_x = 0;  // the window's position, kept in the global data file
  std::int32_t position_y = 0;
  std::array<std::int32_t, 4> frame_metrics{};
  std::vector<MonitorRect> monitors;
};

// --- Queued events and registered objects ---
using QueuedEventWords = std::array<std::int32_t, 3>;  // source, event code, parameter
inline constexpr std::size_t kQueuedEventLimit = 65536;
inline constexpr std::size_t kObjectMessageLimit = 4096;
inline constexpr std::uint32_t kInputGateTraceLimit = 4096;

struct RegisteredObject {
  std::uint32_t state = 0;
  std::deque<std::vector<std::uint32_t>> messages;  // oldest first, at most kObjectMessageLimit
};

struct EventState {
  std::deque<QueuedEventWords> queue;  // oldest first, at most kQueuedEventLimit
  std::map<std::int32_t, RegisteredObject> objects;
  std::int32_t last_object_id = 0;
  std::int32_t last_event_word = 0;
  std::uint8_t event_class = 0;
  std::uint8_t event_class_flag = 0;  // while set, the event class follows the event word
  std::uint32_t input_gate_traces = 0;
  bool overflow_warned = false;  // one WARN per runtime for dropped posts
};

// --- Program lifecycle ---
// A restart the script asked for outside a host: kept so an ending root program does not end the run.
struct ProcessRestartRequest {
  std::string working_directory;
  std::string command_line;
  std::optional<std::string> error_message;
  friend bool operator==(const ProcessRestartRequest&, const ProcessRestartRequest&) = default;
};

// --- Named mutexes ---
struct MutexTable {
  std::uint64_t counter = 0;                    // the last handle given out
  std::map<std::uint64_t, platform::fs::UniqueFd> lock_files;  // holding the descriptor holds the lock
};

// How often each call nothing answers was made, keyed by (group << 16) | number: its first warning is
// logged whole, later ones only as one summary line per kSummaryEvery repeats, so a game looping on such
// a call cannot flood the host's log.
struct UnhandledCallRepeats {
  static constexpr std::uint64_t kSummaryEvery = 10'000;
  std::map<std::uint32_t, std::uint64_t> calls;
};

struct SystemCallState {
  SystemRegisters registers;
  UnhandledCallRepeats unhandled_repeats;
  NativeInputState input;
  WindowState window;
  EventState events;
  MutexTable mutexes;
  std::uint8_t live_clock = 0;              // nothing sets it: the performance counter follows the engine clock
};

}  // namespace quillmere::app
