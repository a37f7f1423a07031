/*
 * Numbers host requests and records them in the store. A file wait is a message request with flag
 * 1 plus an entry of its own under the same id.
 */
#include "quillmere-app/host/src/host_request_store.hpp"

#include <atomic>
#include <utility>

namespace quillmere::app {
namespace {

// The one process-wide request counter: every session's requests are numbered from it.
std::atomic<std::uint64_t> g_next_request_id{1};

}  // namespace

// Relaxed order is enough: the atomic add alone keeps the numbers distinct.
std::uint64_t next_host_request_id() { return g_next_request_id.fetch_add(1, std::memory_order_relaxed); }

// Erasing an absent id does nothing, so one call serves any kind of request; queued events stay.
void HostRequestStore::forget(std::uint64_t id) {
  pending.erase(id);
  dialogs.erase(id);
  file_waits.erase(id);
}

std::uint64_t issue_host_message_request(HostRequestStore& store, std::string text, std::uint64_t reply_flag) {
  const std::uint64_t id = next_host_request_id();
  store.pending[id] = reply_flag;
  store.events.push_back(HostEvent{std::move(text), id, kHostEventRequest, static_cast<std::int32_t>(reply_flag)});
  return id;
}

std::uint64_t issue_file_wait_request(HostRequestStore& store, std::string message, std::string path) {
  const std::uint64_t id = issue_host_message_request(store, message, 1);
  store.file_waits[id] = FileWait{std::move(message), std::move(path)};
  return id;
}

}  // namespace quillmere::app
