#pragma once
// The host's frame: `plugin_start` sends the first step, `plugin_tick` advances the instance's virtual
// clock, lets a delayed button release fall due, steps the engine, turns every event it published into
// a call of the host's log or event callback, signals a new translation request and reports whether the
// game goes on (1), is closing (0) or failed (negative, the reason in the instance error).
// Host threads; no lock is held while the engine or a callback is called.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

// One host event made of an engine event: its name and compact JSON payload.
struct CallbackEvent {
  std::string name;
  std::string payload;
  friend bool operator==(const CallbackEvent&, const CallbackEvent&) = default;
};

// The event callback's view of an engine event; none for the events the host does not hear of.
[[nodiscard]] std::optional<CallbackEvent> host_event_to_callback(std::uint32_t kind, std::int32_t value,
                                                                  std::string_view text);

// How far one tick moves the virtual clock: the frame time clamped to 1..100 ms; NaN moves it not at all.
[[nodiscard]] std::uint64_t tick_advance_ns(double frame_seconds);

std::int32_t plugin_start(PluginInstance* instance) noexcept;
std::int32_t plugin_tick(PluginInstance* instance, double frame_seconds) noexcept;

}  // namespace quillmere::hexaplume::plugin
