#pragma once
// The runtime's channel to the host application, as the system calls use it: notices and warnings for
// the player, the capability fault that ends a hosted session at its next step, and host requests
// posted under process-wide ids into the runtime's request store.
//
// The channel's events go to the runtime's host event ring (the events of `RuntimeState::host_requests`), which the
// session publishes after each command; `RuntimeState::game.hosted` is the runtime's host mode. The
// rest of the channel is `HostChannel`, held by the runtime state. Notices and warnings are queued only
// in host mode and only while the ring holds fewer than kDroppableNoticeLimit events; request messages
// are always queued (the host-request intake keeps the pending count small before it posts).
//
// Engine thread only, except the request id counter, which any thread may draw from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/state/src/host_request_store.hpp"

namespace quillmere::app {

struct RuntimeState;

// The value of a warning's kind-1 event (a notice's is 0).
inline constexpr std::int32_t kWarningEventValue = 2001;

struct HostChannel {
  // Set by a refused capability (the last one wins); the next host step takes it and fails with it.
  std::optional<std::string> pending_fault;
  // The window title the script set, if any (an empty title is a title).
  std::optional<std::string> window_title;
};

// The caption of message boxes when neither the call nor the script gives one (80 bytes at most).
inline constexpr std::string_view kDefaultWindowTitle =
    "Quillmere - a runtime for Talvex visual-novel engine games, 1.00 compatible";

// The desktop capabilities a restricted host refuses, each named in the fault text by its word.
enum class HostCapability : std::uint8_t {
  SystemInput,
  InstallerDialog,
  Installer,
  InstallerMetadata,
  InstallerShortcuts,
  Shortcuts,
  Uninstaller,
  RegistryChanges,
  FileAssociations,
  ProcessRestart,
  BootstrapRootChange,
  MissingProgram,
};
[[nodiscard]] std::string_view capability_word(HostCapability capability);
// "unsupported or denied host capability: {word}".
[[nodiscard]] std::string capability_fault_text(HostCapability capability);

// In host mode, makes the capability's fault text the pending fault, replacing one already pending.
// Outside host mode nothing is recorded. The caller goes on to return its refusal value.
void record_capability_fault(RuntimeState& runtime, HostCapability capability);

// Queues a kind-1 event with `value` (0 for a notice, kWarningEventValue for a warning) in host mode
// while the ring has room; otherwise drops the text. Returns whether it was queued.
bool queue_host_notice(RuntimeState& runtime, std::string text, std::int32_t value = 0);

// Posts a host request message into the runtime's one request store (`RuntimeState::host_requests`):
// a fresh id with `flag` as its reply flag in the pending map, and a kind-2 event {name, id, flag} on the
// ring (whatever its length). Returns the id.
std::uint64_t intern_named_entry(RuntimeState& runtime, std::string name, std::int32_t flag);
// Posts `name` with flag 1 and keeps `value` beside it: the request waits for the file `value`, and
// `name` is the message the host shows (the store's file-wait entry). Returns the id.
std::uint64_t set_named_entry_value(RuntimeState& runtime, std::string name, std::string value);

}  // namespace quillmere::app
