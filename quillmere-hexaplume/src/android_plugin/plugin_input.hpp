#pragma once
// The input and lifecycle slots: the host's raw input (touch, mouse, wheel, keyboard, gamepad, a
// virtual cursor) becomes the engine's input kinds and Windows virtual-key codes; a few higher-level
// actions, text line breaks, letting go of everything held, pause, resume and mute. Host threads: the
// state lock is held only around the instance's input state, never while an export is called.

#include <cstdint>
#include <optional>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

struct PluginState;

inline constexpr std::uint32_t kActionEnter = 0;
inline constexpr std::uint32_t kActionSkip = 1;
inline constexpr std::uint32_t kActionMenuClick = 2;
inline constexpr std::uint32_t kActionWheelStep = 3;
inline constexpr std::uint32_t kActionAutoAdvance = 4;
inline constexpr std::uint32_t kActionMute = 999;

// How long the secondary button of a menu click stays down, on the virtual clock.
inline constexpr std::uint64_t kMenuClickHoldNs = 80'000'000;

// The Windows virtual-key code of a USB HID keyboard usage; none for a key the engine does not know.
[[nodiscard]] std::optional<std::int32_t> hid_usage_to_virtual_key(std::uint32_t usage);

// A place on the frame, in surface pixels.
struct PointerPosition {
  float x = 0;
  float y = 0;
};

// The tick's share of a menu click, with the state lock held: when the pending release is armed and the
// virtual clock `now_ns` has reached its due time, disarms it and gives the position where the secondary
// button goes up.
[[nodiscard]] std::optional<PointerPosition> take_due_release(PluginState& state, std::uint64_t now_ns);

void plugin_pointer_input(PluginInstance* instance, const HostInputEvent* event) noexcept;
std::int32_t plugin_action(PluginInstance* instance, std::uint32_t action, std::int32_t value) noexcept;
void plugin_text_input(PluginInstance* instance, const char* text) noexcept;
void plugin_release_keys(PluginInstance* instance) noexcept;
void plugin_lifecycle(PluginInstance* instance, std::uint32_t kind) noexcept;

}  // namespace quillmere::hexaplume::plugin
