#pragma once
// The query side of the input codes: the event bits of a scope (which configured classes had input, the
// configured-input gate, the pointer buttons when the scope owns the pointer), the class press totals and
// the input-configuration reset. Scopes themselves are counted in `InputState::keyboard_scopes` and
// `pointer_scopes` (acquire_input_scope, release_input_scope). Engine thread only.

#include <array>
#include <cstdint>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The standard event classes in the order the event-bits query drains them; a runtime's extra classes
// follow them.
inline constexpr std::array<std::uint32_t, 19> kStandardEventClasses{
    0x40,     0x80,     0x100,    0x200,     0x1000,    0x2000,    0x4000,    0x8000,    0x10000,   0x20000,
    0x40000,  0x80000,  0x100000, 0x200000,  0x400000,  0x800000,  0x1000000, 0x2000000, 0x40000000};
// Bit 31 of the event bits: the configured-input gate is open.
inline constexpr std::uint32_t kConfiguredGateBit = 0x80000000u;

// The keyboard side accepts the scope: input is on, and no keyboard scope above it is registered.
[[nodiscard]] bool keyboard_scope_accepts(const RuntimeState& runtime, std::uint32_t keyboard_scope);

// The event bits of a scope: a class mask for each configured class one of whose codes had input (the
// codes drained up to the first active one), bit 31 for an open configured-input gate, and 0x1, 0x2,
// 0x4, 0x10, 0x20 for buttons 1, 2, 4, 5, 6 when the pointer scope owns the pointer. `service` answers
// the gate's own drains.
[[nodiscard]] std::uint32_t input_event_bits(RuntimeState& runtime, InputService& service, const InputHooks& hooks,
                                             std::uint32_t keyboard_scope, std::uint32_t pointer_scope);

// Press totals of the codes of every class (other than the configured-input class) that shares a bit with
// the mask; saturating, nothing drained.
[[nodiscard]] std::uint64_t input_class_press_total(const RuntimeState& runtime, std::uint32_t mask);

// Forgets the drainable side of the input codes (counts, latches, reports, repeat deadlines).
void reset_input_configuration(RuntimeState& runtime);

}  // namespace quillmere::app
