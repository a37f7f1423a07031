#include "quillmere-hexaplume/src/log_bridge.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/gpu/gpu_log.hpp"
#include "platform/log/install.hpp"
#include "platform/sync/poisonable_mutex.hpp"

namespace quillmere::hexaplume {
namespace {

using platform::log::Event;
using platform::log::Level;

constexpr std::size_t kGpuPrefixBytes = 4;

thread_local const SessionShared* t_engine_session = nullptr;

// The process-wide session list, in registration order.
platform::sync::PoisonableMutex<std::vector<std::weak_ptr<SessionShared>>>& session_list() {
  static platform::sync::PoisonableMutex<std::vector<std::weak_ptr<SessionShared>>> list;
  return list;
}

// The facade's receiver: the sessions first, then the default subscriber it replaced.
class BridgeSubscriber final : public platform::log::Subscriber {
public:
  explicit BridgeSubscriber(std::shared_ptr<platform::log::Subscriber> next) : next_(std::move(next)) {}

  Level min_level() const override { return std::min(Level::Warn, next_->min_level()); }

  void on_event(const Event& event) override {
    try {
      log_bridge_event(event);
    } catch (...) {
      // Logging is best effort: no memory for a line never fails the code that logged it.
    }
    if (event.level >= next_->min_level()) next_->on_event(event);
  }

private:
  std::shared_ptr<platform::log::Subscriber> next_;
};

// The live sessions that should see a line logged on this thread, pruning the ended ones.
std::vector<std::shared_ptr<SessionShared>> receiving_sessions() {
  std::vector<std::shared_ptr<SessionShared>> live;
  auto list = session_list().lock();
  if (!list) return live;
  std::erase_if(**list, [](const std::weak_ptr<SessionShared>& entry) { return entry.expired(); });
  for (const std::weak_ptr<SessionShared>& entry : **list)
    if (std::shared_ptr<SessionShared> shared = entry.lock())
      if (!t_engine_session || shared.get() == t_engine_session) live.push_back(std::move(shared));
  return live;
}

}  // namespace

void install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)platform::log::install_over_default(
        [](std::shared_ptr<platform::log::Subscriber> next) -> std::shared_ptr<platform::log::Subscriber> {
          return std::make_shared<BridgeSubscriber>(std::move(next));
        });
  });
}

void register_log_session(const std::shared_ptr<SessionShared>& shared) {
  // A poisoned list stops all forwarding; the session simply gets no lines.
  if (auto list = session_list().lock()) (*list)->push_back(shared);
}

bool log_bridge_passes(Level level, std::string_view target) {
  if (level == Level::Error) return true;
  if (level != Level::Warn) return false;
  const std::string_view gpu = platform::gpu::kGpuLogTarget.substr(0, kGpuPrefixBytes);
  return !(target.size() >= kGpuPrefixBytes && target.substr(0, kGpuPrefixBytes) == gpu);
}

std::string log_event_message(const Event& event) {
  std::string message(event.message);
  for (const platform::log::Field& field : event.fields) {
    if (!message.empty()) message.push_back(' ');
    message.append(field.name);
    message.push_back('=');
    message.append(field.value);
  }
  return message;
}

void log_bridge_event(const Event& event) {
  if (!log_bridge_passes(event.level, event.target)) return;
  // The list's lock is released before any session lock is taken.
  const std::vector<std::shared_ptr<SessionShared>> sessions = receiving_sessions();
  if (sessions.empty()) return;
  const std::string message = log_event_message(event);
  for (const std::shared_ptr<SessionShared>& shared : sessions)
    forward_log_event(*shared, event.level, event.target, message);
}

EngineThreadLogTag::EngineThreadLogTag(const SessionShared* shared) : previous_(t_engine_session) {
  t_engine_session = shared;
}

EngineThreadLogTag::~EngineThreadLogTag() { t_engine_session = previous_; }

}  // namespace quillmere::hexaplume
