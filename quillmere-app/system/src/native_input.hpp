#pragma once
// The host side of the scripts' input calls: the input-configuration words (enable, master gate,
// latched state), input scopes, input-class descriptor tables, the configured-input gate a script polls
// while it waits for a key, key and button queries, the keyboard-state copy, the dropped-file query,
// click injection and the fullscreen-hotkey list.
//
// Which codes are held and how an input code evaluates belong to input routing (`InputService`); these
// back ends keep the configuration words and answer on top of it. Engine thread only; nothing fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/state/src/system_state.hpp"

namespace quillmere::app {

class InputService;
struct RuntimeState;

// Held milliseconds after which a held (not newly active) watched code opens an armed gate.
inline constexpr std::uint64_t kHeldKeyGateMs = 500;

void host_reset_input_configuration(RuntimeState& runtime, InputService& input, std::int32_t enabled);
[[nodiscard]] bool host_query_key_down(const RuntimeState& runtime, std::int32_t descriptor);
// 0 without an entry; states at or above 0x7FFFFFFF read as unsigned (negative ones too) give 2147483647.
[[nodiscard]] std::int32_t host_input_descriptor_state(const RuntimeState& runtime, std::int32_t id);
void host_set_input_master_gate(RuntimeState& runtime, std::int32_t value);
void host_set_input_latched_state(RuntimeState& runtime, std::int32_t value);
// Arms the gate's poll at the engine clock and evaluates every watched code once.
void host_sample_configured_input(RuntimeState& runtime, InputService& input);
[[nodiscard]] bool host_query_configured_input_gate(RuntimeState& runtime, InputService& input);
void host_register_input_scope(RuntimeState& runtime, InputService& input, std::int32_t scope);
void host_query_and_unregister_input_scope(RuntimeState& runtime, InputService& input, std::int32_t scope);
// The table is kept only for a mask of exactly one of the bits 6-9, 12-15, 30, 31 and fewer than 16 codes.
void host_register_input_class_descriptors(RuntimeState& runtime, std::uint32_t class_mask,
                                           std::span<const std::int32_t> codes);
[[nodiscard]] std::uint32_t host_query_input_class_level(const RuntimeState& runtime, std::uint32_t class_mask);
[[nodiscard]] std::int32_t drain_scoped_input_events(RuntimeState& runtime, InputService& input,
                                                     std::int32_t descriptor, std::int32_t scope);
[[nodiscard]] std::array<std::uint8_t, 256> host_copy_keyboard_state(const RuntimeState& runtime);
// The oldest dropped path while file drop is on (it stays queued).
[[nodiscard]] std::optional<std::string> host_query_dropped_file(const RuntimeState& runtime);
// Buttons 1, 2, 4, 5, 6 are routed as a press and a release at the pointer; the pointer stays as it was.
[[nodiscard]] bool host_inject_mouse_click(RuntimeState& runtime, InputService& input, std::int32_t button);
void host_configure_fullscreen_hotkeys(RuntimeState& runtime, std::int32_t enabled,
                                       std::span<const std::int32_t> codes);
// The exact (unpacked) scopes of message displays.
[[nodiscard]] std::uint32_t register_exact_input_scope(RuntimeState& runtime, InputService& input,
                                                       std::uint32_t code);
void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t code);

}  // namespace quillmere::app
