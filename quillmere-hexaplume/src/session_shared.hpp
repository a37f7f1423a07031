#pragma once
// The state a session shares between the host threads, its engine thread and the log bridge: separate
// slots, each behind a lock of its own that records poisoning. Every operation takes one slot lock at a
// time and holds it for one copy; a poisoned slot is skipped by writers and read as empty.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "quillmere-app/host/src/text_layout.hpp"
#include "platform/sync/poisonable_mutex.hpp"
#include "quillmere-app/state/src/host_request_store.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume {

// An event for the host, as the runtime queues it. Kinds: 1 notice or log line, 2 host request message,
// 3 exit request, 4 title changed, 5 dialog request.
using HostEvent = app::HostEvent;

inline constexpr std::uint32_t kEventNotice = app::kHostEventNotice;
inline constexpr std::uint32_t kEventTitleChanged = app::kHostEventTitle;

// The summary record the host copies with its information export, as the C header lays it out.
using EngineInfo = ::EngineInfo;

struct PublishedFrame {
  std::vector<std::uint8_t> pixels;  // RGBA, rows without padding: width * height * 4 bytes
  std::uint64_t id = 0;              // 0 = none yet
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The pixels went to the plugin by a swap: the buffer here is the plugin's old one, whose bytes belong
  // to an older frame, so nobody copies them under this id. The next publish clears it.
  bool handed_out = false;
  std::uint64_t refused_id = 0;  // a read-back whose length did not match its size (warned once)
};

struct CurrentLine {
  std::string speaker;
  std::string text;
  friend bool operator==(const CurrentLine&, const CurrentLine&) = default;
};

struct LastStatus {
  std::int32_t code = 0;
  std::string message;
};

inline constexpr std::size_t kSharedEventCapacity = 1024;
inline constexpr std::size_t kRecentLogLines = 64;
inline constexpr std::size_t kLogLineBytes = 512;

struct SessionShared {
  platform::sync::PoisonableMutex<std::string> translation_request;
  platform::sync::PoisonableMutex<std::optional<std::string>> cached_fault_document;
  platform::sync::PoisonableMutex<PublishedFrame> frame;
  platform::sync::PoisonableMutex<std::optional<EngineInfo>> engine_info;
  platform::sync::PoisonableMutex<std::deque<HostEvent>> events;
  platform::sync::PoisonableMutex<CurrentLine> current_line;
  app::TextLayoutState text_layout;  // its own lock; stored after every publish, copied by the host
  std::atomic<bool> text_layout_tracking{false};  // kept for the plugin's font settings; no lock
  platform::sync::PoisonableMutex<std::deque<std::string>> recent_logs;
  platform::sync::PoisonableMutex<std::optional<LastStatus>> last_status;
};

// Appends `event` to the shared queue (whose slot lock the caller holds). Past 1024 events the oldest
// droppable event (kind 1 or 4) makes room; a full queue of undroppable ones refuses a droppable
// newcomer but still takes an undroppable one.
void queue_shared_host_event(std::deque<HostEvent>& queue, HostEvent event);

// The per-session step of the log bridge: the line "[LEVEL target] message", sanitised and cut to
// 512 bytes, joins the recent-log ring (64 lines) and the event queue (kind 1, value -9 for ERROR and
// 2001 for WARN). Poisoned slots are skipped.
void forward_log_event(SessionShared& shared, platform::log::Level level, std::string_view target,
                       std::string_view message);

// The recent log lines, oldest first; empty when the slot is poisoned.
[[nodiscard]] std::vector<std::string> recent_logs_snapshot(SessionShared& shared);

}  // namespace quillmere::hexaplume
