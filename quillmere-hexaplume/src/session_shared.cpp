/*
 * Feeds the shared event queue and the recent-log ring. A log line passes the level filter, is
 * redacted once, then joins the ring and, as a notice, goes through queue_shared_host_event. The
 * two slot locks are taken one after the other, not nested.
 */
#include "quillmere-hexaplume/src/session_shared.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/system/src/capture_text.hpp"

namespace quillmere::hexaplume {
namespace {

constexpr std::int32_t kErrorLineValue = -9;
constexpr std::int32_t kWarnLineValue = 2001;

bool droppable(const HostEvent& event) { return event.kind == kEventNotice || event.kind == kEventTitleChanged; }

}  // namespace

void queue_shared_host_event(std::deque<HostEvent>& queue, HostEvent event) {
  // Event texts may quote a game's or the host's bytes; the host reads them as UTF-8.
  platform::text::make_valid_utf8(event.text);
  // Tested before the append: at 1024 entries an erase plus the push leaves 1024, while a queue
  // without a droppable entry grows to 1025 when a request arrives.
  if (queue.size() >= kSharedEventCapacity) {
    const auto oldest = std::find_if(queue.begin(), queue.end(), droppable);
    if (oldest != queue.end())
      queue.erase(oldest);
    else if (droppable(event))
      return;
    // A queue full of requests and exit events still takes another: those are never lost.
  }
  queue.push_back(std::move(event));
}

void forward_log_event(SessionShared& shared, platform::log::Level level, std::string_view target,
                       std::string_view message) {
  if (level < platform::log::Level::Warn) return;
  // Built before either lock is taken, so formatting and redaction hold up no reader.
  const std::string line = app::redact_capture_text(
      fmt::format("[{} {}] {}", platform::log::level_name(level), target, message), kLogLineBytes);
  if (auto logs = shared.recent_logs.lock()) {
    if ((*logs)->size() >= kRecentLogLines) (*logs)->pop_front();
    (*logs)->push_back(line);
  }
  if (auto events = shared.events.lock()) {
    const std::int32_t value = level >= platform::log::Level::Error ? kErrorLineValue : kWarnLineValue;
    queue_shared_host_event(**events, HostEvent{line, 0, kEventNotice, value});
  }
}

std::vector<std::string> recent_logs_snapshot(SessionShared& shared) {
  // The lock lasts until the copy is made; the caller then reads its own strings.
  auto logs = shared.recent_logs.lock();
  if (!logs) return {};
  return std::vector<std::string>((*logs)->begin(), (*logs)->end());
}

}  // namespace quillmere::hexaplume
