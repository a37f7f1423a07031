/*
 * Answers what input a script scope may see and turns it into one word of event bits. The query
 * first settles whether the keyboard side accepts the scope and whether the pointer side owns the
 * pointer, then reads the class and button codes through input_code_active. Those reads drain what
 * they find, so asking twice can give different answers. The press total is the counterpart that
 * only reads, working from press_totals.
 */
#include "quillmere-app/input/src/input_scopes.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kInputScopesTarget = "quillmere_app";

// Pairs an input code with the event bit it raises. The two differ above 4: code 5 raises 0x10 and
// code 6 raises 0x20.
struct PointerButtonBit {
  std::int32_t code;
  std::uint32_t bit;
};
constexpr std::array<PointerButtonBit, 5> kPointerButtonBits{{{1, 0x1}, {2, 0x2}, {4, 0x4}, {5, 0x10}, {6, 0x20}}};

// Drains the class's codes up to the first active one; true when one was.
bool class_had_input(RuntimeState& runtime, std::uint32_t class_mask) {
  // A class that was never configured has no descriptor and counts as having had no input.
  const auto it = runtime.input.input_class_descriptors.find(class_mask);
  if (it == runtime.input.input_class_descriptors.end()) return false;
  // The codes are copied because input_code_active receives the whole mutable runtime while the
  // loop runs.
  const std::vector<std::int32_t> codes = it->second;
  // Stopping at the first active code leaves later ones undrained. If two codes of a class are
  // active, this query reports the first and the next query can still report the second.
  for (const std::int32_t code : codes)
    if (input_code_active(runtime, code) != 0) return true;
  return false;
}

std::string scope_hex(std::uint32_t word) { return fmt::format("0x{:08X}", word); }

}  // namespace

bool keyboard_scope_accepts(const RuntimeState& runtime, std::uint32_t keyboard_scope) {
  // The table is ordered by scope, so its last key is the highest one registered. With 0x10 and
  // 0x20 registered, 0x20 and 0x30 are accepted and 0x10 is refused.
  const InputScopeTable& scopes = runtime.input.keyboard_scopes;
  return runtime.system.input.enabled != 0 && (scopes.empty() || keyboard_scope >= scopes.rbegin()->first);
}

std::uint32_t input_event_bits(RuntimeState& runtime, InputService& service, const InputHooks& hooks,
                               std::uint32_t keyboard_scope, std::uint32_t pointer_scope) {
  const bool keyboard = keyboard_scope_accepts(runtime, keyboard_scope);
  // Ownership is worked out even when the keyboard side refuses, since either side can contribute
  // bits alone.
  const bool pointer = collect_live_input_items(runtime, hooks, pointer_scope, runtime.input.pointer_position);
  std::uint32_t bits = 0;
  if (keyboard) {
    for (const std::uint32_t class_mask : kStandardEventClasses)
      if (class_had_input(runtime, class_mask)) bits |= class_mask;
    const std::vector<std::uint32_t> extra = runtime.input.extra_event_classes;
    for (const std::uint32_t class_mask : extra)
      if (class_had_input(runtime, class_mask)) bits |= class_mask;
    if (host_query_configured_input_gate(runtime, service)) bits |= kConfiguredGateBit;
  }
  if (pointer && runtime.system.input.enabled != 0) {
    // A scope that does not own the pointer skips these reads, so it drains no button code here.
    for (const PointerButtonBit& button : kPointerButtonBits)
      if (input_code_active(runtime, button.code) != 0) bits |= button.bit;
  }
  const InputEventSlot& pending = runtime.input.input_event_slot;
  // The pending event is only logged; it neither changes the bits nor gets consumed.
  if (pending.code || runtime.switches.input_wait_trace) {
    const NativeInputState& native = runtime.system.input;
    QM_LOG_FIELDS(platform::log::Level::Debug, kInputScopesTarget,
                  ({"keyboard_scope", scope_hex(keyboard_scope)}, {"pointer_scope", scope_hex(pointer_scope)},
                   {"enabled", std::to_string(native.enabled)}, {"master_gate", std::to_string(native.master_gate)},
                   {"latched_state", std::to_string(native.latched_state)},
                   {"keyboard_accepted", keyboard ? "1" : "0"}, {"pointer_accepted", pointer ? "1" : "0"},
                   {"pending_event", pending.code ? scope_hex(static_cast<std::uint32_t>(*pending.code)) : "none"},
                   {"bits", scope_hex(bits)}),
                  "runtime input event bits queried");
  }
  return bits;
}

// A mask may span classes: 0x140 adds up both 0x40 and 0x100. A code listed in two matching
// classes is counted once for each.
std::uint64_t input_class_press_total(const RuntimeState& runtime, std::uint32_t mask) {
  std::uint64_t total = 0;
  for (const auto& [class_mask, codes] : runtime.input.input_class_descriptors) {
    if (class_mask == kConfiguredInputClass || (class_mask & mask) == 0) continue;
    for (const std::int32_t code : codes) {
      const auto it = runtime.input.press_totals.find(code);
      // Skipping totals of zero or less keeps the cast to unsigned from turning a negative into a
      // huge count.
      if (it == runtime.input.press_totals.end() || it->second <= 0) continue;
      const auto add = static_cast<std::uint64_t>(it->second);
      // The room left is compared before adding, because the unsigned sum would otherwise wrap to
      // a small number.
      total = total > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + add;
    }
  }
  return total;
}

void reset_input_configuration(RuntimeState& runtime) { clear_input_code_latches(runtime.input); }

}  // namespace quillmere::app
