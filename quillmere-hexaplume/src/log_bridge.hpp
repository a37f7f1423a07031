#pragma once
// The log bridge: the process-wide receiver that turns every WARN and ERROR event of the logging facade
// into a log line of the live sessions (their recent-log rings and event queues). Installed once, over
// the facade's standard-error default, which stays its next hop so tools still print.
//
// Process-wide state (one named object with its lock): the list of registered sessions, held without
// owning them. A line logged on a session's engine thread goes to that session only, so one game's
// faults never show in another's diagnostics; a line from any other thread (host, GPU, audio) goes to
// every live session.

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace quillmere::hexaplume {

// Installs the bridge the first time; later calls do nothing. When a subscriber other than the default
// holds the facade (a tool's or a test's), the bridge stays out and nothing is reported.
void install_log_bridge();

// Adds a session to the bridge's list; it receives lines until its shared state is gone.
void register_log_session(const std::shared_ptr<SessionShared>& shared);

// Whether an event of this level and target reaches the sessions: WARN and ERROR, except the GPU
// layer's warnings.
[[nodiscard]] bool log_bridge_passes(platform::log::Level level, std::string_view target);

// The event's message, then " name=value" for each field in order (no space before the first when the
// message is empty).
[[nodiscard]] std::string log_event_message(const platform::log::Event& event);

// Hands one event to the live sessions. Any thread; never fails.
void log_bridge_event(const platform::log::Event& event);

// Marks the calling thread as `shared`'s engine thread for the scope's life.
class EngineThreadLogTag {
public:
  explicit EngineThreadLogTag(const SessionShared* shared);
  ~EngineThreadLogTag();
  EngineThreadLogTag(const EngineThreadLogTag&) = delete;
  EngineThreadLogTag& operator=(const EngineThreadLogTag&) = delete;

private:
  const SessionShared* previous_;
};

}  // namespace quillmere::hexaplume
