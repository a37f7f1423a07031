/*
 * Steps the engine once per host frame and passes on what it published. The entry points turn a
 * null instance or a thrown exception into -1 with a stored text, and leave the rest to start and
 * tick. In tick the clock moves under state_lock, nested in step_lock, so another thread cannot
 * slip a step between a clock value and the step that uses it. Events, the translation request and
 * the engine's closing and fault flags are handled after that block. A closing or paused instance
 * returns before any of this.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_tick.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-hexaplume/src/android_plugin/host_callbacks.hpp"
#include "quillmere-hexaplume/src/android_plugin/host_requests.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_input.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

using app::HostDocument;

constexpr std::int32_t kTickFailed = -1;
constexpr std::int32_t kGoOn = 1;
constexpr std::int32_t kClosing = 0;

constexpr double kMinFrameSeconds = 0.001;
constexpr double kMaxFrameSeconds = 0.1;

// Event values of kind 1 with a meaning of their own.
constexpr std::int32_t kWarningValue = 2001;
// A notice with this value or the next one still goes to the host's log but makes no event.
constexpr std::int32_t kQuietValue1 = 1001;
constexpr std::int32_t kQuietValue2 = 1002;
// A notice with this value also offers its text as the instance's error.
constexpr std::int32_t kEnginePanicValue = -11;

// The delayed release is of the secondary button.
constexpr std::int32_t kReleaseSecondaryButton = 2;

// Room for one event's text with its NUL, so at most 4095 bytes of it are passed on.
constexpr std::size_t kEventTextBytes = 4096;

void send_event(PluginInstance& instance, const CallbackEvent& event) {
  invoke_event_callback(instance.callbacks, event.name.c_str(), event.payload);
}

// "request_exit" reaches the host at most once per instance, whichever thread ticks.
void signal_exit_once(PluginInstance& instance) {
  // The exchange returns the old flag, so between an exit event and the closing check in tick just
  // the first to arrive calls the host.
  if (!instance.exit_signalled.exchange(true)) invoke_event_callback(instance.callbacks, "request_exit", "{}");
}

// A notice is logged first and then sent as an event if host_event_to_callback makes one: value
// -11 logs an error, offers its text as the instance error and sends a "warning". Requests and
// dialogs are queued with their id, and an unknown kind is dropped.
void deliver_event(PluginInstance& instance, std::uint32_t kind, std::uint64_t id, std::int32_t value,
                   std::string text) {
  switch (kind) {
    case HXMVK_EVENT_NOTICE: {
      const std::int32_t level = value < 0 ? kLogError : value == kWarningValue ? kLogWarning : kLogInfo;
      invoke_log_callback(instance.callbacks, level, text);
      if (value == kEnginePanicValue) (void)fill_empty_instance_error(instance, text);
      if (const std::optional<CallbackEvent> event = host_event_to_callback(kind, value, text)) send_event(instance, *event);
      break;
    }
    case HXMVK_EVENT_HOST_REQUEST: queue_host_message(instance, id, value, std::move(text)); break;
    case HXMVK_EVENT_EXIT: signal_exit_once(instance); break;
    case HXMVK_EVENT_TITLE:
      if (const std::optional<CallbackEvent> event = host_event_to_callback(kind, value, text)) send_event(instance, *event);
      break;
    case HXMVK_EVENT_DIALOG: queue_dialog_request(instance, id); break;
    default: break;
  }
}

// Every event the engine published, oldest first.
void drain_events(PluginInstance& instance) {
  SessionHandle* handle = instance.session.get();
  std::array<char, kEventTextBytes> buffer{};
  std::uint32_t kind = 0;
  std::uint64_t id = 0;
  std::int32_t value = 0;
  while (hxmvk_poll_event(handle, &kind, &id, &value, buffer.data(), buffer.size()) > 0) {
    // The string_view below stops at the first NUL, so one must exist even when the text filled
    // the buffer. A character cut in two at that point is left to utf8_lossy.
    buffer.back() = '\0';
    std::string text = platform::text::utf8_lossy(std::string_view(buffer.data()));
    deliver_event(instance, kind, id, value, std::move(text));
  }
}

// Tells the host once each time the engine's translation request text changes.
void signal_translation_request(PluginInstance& instance) {
  SessionHandle* handle = instance.session.get();
  // The null buffer asks for the size. Below 2 counts as no request, and forgetting the last text
  // lets the same text be signalled again later.
  const std::int32_t needed = hxmvk_copy_translation_request(handle, nullptr, 0);
  if (needed < 2) {
    std::lock_guard lock(instance.state_lock);
    instance.state.last_translation_request.clear();
    return;
  }
  std::string buffer(static_cast<std::size_t>(needed), '\0');
  const std::int32_t written = hxmvk_copy_translation_request(handle, buffer.data(), buffer.size());
  // The text can change between the two calls. A result larger than the first size is dropped with
  // the remembered text untouched, so a later tick compares afresh.
  if (written < 2 || written > needed) return;
  buffer.resize(std::min(buffer.find('\0'), buffer.size()));
  std::string request = platform::text::utf8_lossy(buffer);
  {
    // Comparing and storing under one lock keeps two ticking threads from both signalling the same
    // text. The lock ends before the callback runs.
    std::lock_guard lock(instance.state_lock);
    if (instance.state.last_translation_request == request) return;
    instance.state.last_translation_request = std::move(request);
  }
  invoke_event_callback(instance.callbacks, "translation_request_ready", "{}");
}

std::int32_t tick(PluginInstance& instance, double frame_seconds) {
  if (instance.closing) return kClosing;
  if (instance.paused) return kGoOn;

  SessionHandle* handle = instance.session.get();
  std::int32_t stepped = 0;
  {
    // Without this order a second thread could take a larger clock and step first, and the engine
    // would see its clock go back.
    std::lock_guard step(instance.step_lock);
    std::uint64_t clock = 0;
    std::optional<PointerPosition> release;
    {
      std::lock_guard lock(instance.state_lock);
      PluginState& state = instance.state;
      const std::uint64_t advance = tick_advance_ns(frame_seconds);
      // Saturates at the maximum instead of wrapping, since a wrapped sum would send the clock
      // back.
      state.virtual_clock_ns = state.virtual_clock_ns > std::numeric_limits<std::uint64_t>::max() - advance
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : state.virtual_clock_ns + advance;
      clock = state.virtual_clock_ns;
      release = take_due_release(state, clock);
    }
    // Goes out before the step, so the engine has the release when it steps to the clock that made
    // it due. state_lock is already free here; step_lock is still held.
    if (release)
      (void)hxmvk_input(handle, HXMVK_INPUT_POINTER_RELEASE, kReleaseSecondaryButton, release->x, release->y, 0);
    stepped = hxmvk_step(handle, clock);
  }
  // A failed step ends the tick here, without draining events.
  if (stepped < 0) return record_export_failure(instance, stepped, "Quillmere runtime tick failed");

  drain_events(instance);
  if (instance.callbacks.event) signal_translation_request(instance);

  EngineInfo info{};
  hxmvk_info(handle, &info);
  // The events are already delivered, so the host gets the last notices before "request_exit".
  if (info.closing) {
    signal_exit_once(instance);
    return kClosing;
  }
  if (!info.faulted) return kGoOn;
  std::string reason = take_thread_last_error();
  if (reason.empty()) reason = "Quillmere runtime stopped due to an internal error";
  (void)fill_empty_instance_error(instance, reason);
  return kTickFailed;
}

std::int32_t start(PluginInstance& instance) {
  std::int32_t stepped = 0;
  {
    // Steps at the current clock without advancing it, under the same lock as tick. Events are not
    // drained here; tick does that.
    std::lock_guard step(instance.step_lock);
    std::uint64_t clock = 0;
    {
      std::lock_guard lock(instance.state_lock);
      clock = instance.state.virtual_clock_ns;
    }
    stepped = hxmvk_step(instance.session.get(), clock);
  }
  return record_export_failure(instance, stepped, "Quillmere start step failed");
}

// A caught failure inside a slot: the instance keeps its text (the plugin error without an instance).
std::int32_t slot_panicked(PluginInstance* instance, const char* text) noexcept {
  // Storing the text may itself throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    if (instance)
      set_instance_error(*instance, text);
    else
      set_plugin_error(text);
  } catch (...) {
  }
  return kTickFailed;
}

}  // namespace

std::optional<CallbackEvent> host_event_to_callback(std::uint32_t kind, std::int32_t value, std::string_view text) {
  switch (kind) {
    case HXMVK_EVENT_NOTICE:
      // Warnings are sent even with an empty text, unlike notices, and carry the value as a JSON
      // string: -11 gives "code":"-11".
      if (value == kWarningValue || value < 0)
        return CallbackEvent{"warning", app::dump_compact(HostDocument{{"message", text}, {"code", std::to_string(value)}})};
      if (text.empty() || value == kQuietValue1 || value == kQuietValue2) return std::nullopt;
      return CallbackEvent{"notice", app::dump_compact(HostDocument{{"message", text}})};
    case HXMVK_EVENT_EXIT: return CallbackEvent{"request_exit", "{}"};
    case HXMVK_EVENT_TITLE: return CallbackEvent{"title_changed", app::dump_compact(HostDocument{{"title", text}})};
    default: return std::nullopt;
  }
}

std::uint64_t tick_advance_ns(double frame_seconds) {
  // clamp would hand NaN through, and converting NaN to an integer is undefined. Other input lands
  // in range: 0.5 gives 100,000,000 ns, while zero or a negative time gives 1,000,000 ns.
  if (std::isnan(frame_seconds)) return 0;
  return static_cast<std::uint64_t>(std::clamp(frame_seconds, kMinFrameSeconds, kMaxFrameSeconds) * 1e9);
}

std::int32_t plugin_start(PluginInstance* instance) noexcept {
  try {
    if (!instance) {
      set_plugin_error("invalid Quillmere session handle in start");
      return kTickFailed;
    }
    return start(*instance);
  } catch (...) {
    return slot_panicked(instance, "internal panic in Quillmere plugin_start");
  }
}

std::int32_t plugin_tick(PluginInstance* instance, double frame_seconds) noexcept {
  try {
    if (!instance) {
      set_plugin_error("invalid Quillmere session handle in tick");
      return kTickFailed;
    }
    return tick(*instance, frame_seconds);
  } catch (...) {
    return slot_panicked(instance, "internal panic in Quillmere plugin_tick");
  }
}

}  // namespace quillmere::hexaplume::plugin
