/*
 * Issues and forgets host requests, keeping the id-keyed maps in step: an id enters pending first,
 * and a file wait adds a second entry under it.
 */
#include "quillmere-app/state/src/host_request_store.hpp"

#include <utility>

namespace quillmere::app {
// Erasing an absent id does nothing, so this suits a request of either kind.
void HostRequestStore::forget(std::uint64_t id) {
  pending.erase(id);
  dialogs.erase(id);
  file_waits.erase(id);
}

void HostRequestStore::drop_vm_requests() {
  pending.clear();
  dialogs.clear();
  file_waits.clear();
}

std::uint64_t issue_host_message_request(HostRequestStore& store, std::string text, std::uint64_t reply_flag) {
  const std::uint64_t id = vm::next_host_request_id();
  store.pending[id] = reply_flag;
  store.events.push_back(HostEvent{std::move(text), id, kHostEventRequest, static_cast<std::int32_t>(reply_flag)});
  return id;
}

std::uint64_t issue_file_wait_request(HostRequestStore& store, std::string message, std::string path) {
  // Passes a copy of message, because the file wait still needs the text afterwards.
  const std::uint64_t id = issue_host_message_request(store, message, 1);
  store.file_waits[id] = FileWait{std::move(message), std::move(path)};
  return id;
}

}  // namespace quillmere::app
