#pragma once
// Collects the log events emitted while it is alive (installs itself as the process-wide subscriber).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace quillmere::vm::testing {

struct CapturedEvent {
  platform::log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

class LogCapture {
public:
  // Events at `min_level` and above; below it nothing is formatted (a Warn capture keeps long runs cheap).
  explicit LogCapture(platform::log::Level min_level = platform::log::Level::Trace)
      : sink_(std::make_shared<Sink>(min_level)) {
    previous_ = platform::log::set_subscriber(sink_);
  }
  // Declines the events of the named targets below WARN, as a subscriber that sorts by target does.
  explicit LogCapture(std::set<std::string, std::less<>> quiet_targets)
      : sink_(std::make_shared<Sink>(platform::log::Level::Trace)) {
    sink_->quiet = std::move(quiet_targets);
    previous_ = platform::log::set_subscriber(sink_);
  }
  ~LogCapture() { platform::log::set_subscriber(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard g(sink_->lock);
    return sink_->events;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.message == message;
    return n;
  }
  std::size_t count_containing(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.message.find(part) != std::string::npos;
    return n;
  }

private:
  struct Sink : platform::log::Subscriber {
    explicit Sink(platform::log::Level level) : level(level) {}
    platform::log::Level min_level() const override { return level; }
    bool wants(platform::log::Level event_level, std::string_view target) const override {
      return event_level >= level && (event_level >= platform::log::Level::Warn || !quiet.contains(target));
    }
    void on_event(const platform::log::Event& event) override {
      CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
      for (const auto& f : event.fields) e.fields[std::string(f.name)] = f.value;
      std::lock_guard g(lock);
      events.push_back(std::move(e));
    }
    platform::log::Level level;
    mutable std::mutex lock;
    std::vector<CapturedEvent> events;
    std::set<std::string, std::less<>> quiet;  // set before the sink is installed, read only after
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<platform::log::Subscriber> previous_;
};

}  // namespace quillmere::vm::testing
