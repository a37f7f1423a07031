/*
 * Turns refusals, notices and requests from the engine into state that the host side picks up
 * later. Faults and notices are recorded only in hosted mode, while requests go to the store in
 * any mode. Notices and requests share one event queue, so they keep their relative order.
 */
#include "quillmere-app/state/src/host_channel.hpp"

#include <array>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kCapabilityFaultPrefix = "unsupported or denied host capability: ";

// Indexed by HostCapability.
constexpr std::array<std::string_view, static_cast<std::size_t>(HostCapability::MissingProgram) + 1> kCapabilityWords{
    "system input/IME",
    "installer dialog",
    "installer",
    "installer metadata",
    "installer shortcuts",
    "shortcuts",
    "uninstaller",
    "registry changes",
    "file associations",
    "process restart",
    "bootstrap root change",
    "missing TP program; empty-program fallback denied",
};

}  // namespace

std::string_view capability_word(HostCapability capability) {
  // The words sit in enumerator order and MissingProgram sizes the table, so a new capability
  // needs its word at the same position.
  return kCapabilityWords[static_cast<std::size_t>(capability)];
}

std::string capability_fault_text(HostCapability capability) {
  std::string text(kCapabilityFaultPrefix);
  text += capability_word(capability);
  return text;
}

void record_capability_fault(RuntimeState& runtime, HostCapability capability) {
  if (!runtime.game.hosted) return;
  runtime.host_channel.pending_fault = capability_fault_text(capability);
}

bool queue_host_notice(RuntimeState& runtime, std::string text, std::int32_t value) {
  // Queued requests count towards the limit too, so a burst of them can make notices drop.
  if (!runtime.game.hosted || runtime.host_requests.events.size() >= kDroppableNoticeLimit) return false;
  runtime.host_requests.events.push_back(HostEvent{std::move(text), 0, kHostEventNotice, value});
  return true;
}


// A flag of -1 is stored as 0xFFFFFFFF, without sign extension to 64 bits, and the event's cast
// turns it back into -1.
std::uint64_t intern_named_entry(RuntimeState& runtime, std::string name, std::int32_t flag) {
  // The reply flag keeps the flag's bits, so the event carries the value it was given.
  return issue_host_message_request(runtime.host_requests, std::move(name),
                                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(flag)));
}

std::uint64_t set_named_entry_value(RuntimeState& runtime, std::string name, std::string value) {
  return issue_file_wait_request(runtime.host_requests, std::move(name), std::move(value));
}

}  // namespace quillmere::app
