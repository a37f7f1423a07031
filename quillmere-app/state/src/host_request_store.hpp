#pragma once
// Everything pending for the host: the events it has not drained yet, the runtime's own text-entry
// request, and the requests of VM threads that wait for an answer. Owned by the runtime; engine thread
// only. The request ids come from one process-wide counter, so no two requests of any sessions in the
// process share an id.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-vm/src/native/host_request.hpp"  // vm::next_host_request_id, the process's one request counter
#include "quillmere-vm/src/native/user_dialog_request.hpp"

namespace quillmere::app {

// One event for the host (kind 1 notice or log line, 2 host request message, 3 request exit, 4 title
// changed, 5 dialog request).
struct HostEvent {
  std::string text;
  std::uint64_t id = 0;
  std::uint32_t kind = 0;
  std::int32_t value = 0;
  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};
inline constexpr std::uint32_t kHostEventNotice = 1;
inline constexpr std::uint32_t kHostEventRequest = 2;
inline constexpr std::uint32_t kHostEventExit = 3;
inline constexpr std::uint32_t kHostEventTitle = 4;
inline constexpr std::uint32_t kHostEventDialog = 5;

// At most this many requests of VM threads wait for the host at once.
inline constexpr std::size_t kMaxPendingHostRequests = 16;


// The runtime's own request for a line of text: its id and its finished request document.
struct TextEntryRequest {
  std::uint64_t id = 0;
  std::string document;
};

// A wait for a missing game file: the message the host shows and the file waited for.
struct FileWait {
  std::string message;
  std::string path;
};

struct HostRequestStore {
  std::deque<HostEvent> events;  // first in first out; taken by the session when it publishes
  std::optional<TextEntryRequest> text_entry;
  std::map<std::uint64_t, std::uint64_t> pending;  // id -> reply flag (1: one integer result, 0: none)
  std::map<std::uint64_t, vm::UserDialogRequest> dialogs;
  std::map<std::uint64_t, FileWait> file_waits;

  [[nodiscard]] bool full() const { return pending.size() >= kMaxPendingHostRequests; }
  // Forgets request `id` everywhere a VM thread's request is kept.
  void forget(std::uint64_t id);
  // Forgets every request of a VM thread (the runtime closes): the pending, dialog and file-wait maps
  // end empty. Queued events and the text-entry request stay.
  void drop_vm_requests();
};

// Registers a message for the host under a fresh id: pending entry id -> reply flag, and a kind-2 event
// with the text and the reply flag as its value. Returns the id.
std::uint64_t issue_host_message_request(HostRequestStore& store, std::string text, std::uint64_t reply_flag);
// A message with reply flag 1 whose request also remembers the file waited for.
std::uint64_t issue_file_wait_request(HostRequestStore& store, std::string message, std::string path);

}  // namespace quillmere::app
