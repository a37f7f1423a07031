/*
 * Holds the process-wide subscriber slot behind the logging facade and the default subscriber that
 * writes to standard error. An install swaps the slot's pointer under its lock and copies the new
 * subscriber's level into an atomic, which callers test before they format. Emitting copies the
 * pointer under the same lock and delivers after releasing it.
 */
#include "platform/log/install.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillmere::platform::log {

namespace detail {
// Must equal the default subscriber's level: building the slot does not store it, only an install
// does.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Warn)};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

namespace {

class StderrSubscriber final : public Subscriber {
public:
  explicit StderrSubscriber(Level min_level)
      : min_level_(min_level), logger_(std::make_shared<spdlog::logger>(
                                   "quillmere", std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
    logger_->set_pattern("%v");
    // Filtering by level is done before an event gets here, so the logger lets everything through.
    logger_->set_level(spdlog::level::trace);
  }

  Level min_level() const override { return min_level_; }

  void on_event(const Event& event) override {
    std::string line = fmt::format("{} {}: {}", level_name(event.level), event.target, event.message);
    for (const Field& f : event.fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
    // The level is already in the text; info here is only a carrier.
    logger_->log(spdlog::level::info, line);
  }

private:
  Level min_level_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The one process-wide subscriber slot.
struct SubscriberSlot {
  explicit SubscriberSlot(std::shared_ptr<Subscriber> initial) : default_subscriber(initial), subscriber(initial) {}
  std::mutex lock;
  std::shared_ptr<Subscriber> default_subscriber;  // what an empty install restores
  std::shared_ptr<Subscriber> subscriber;
};

SubscriberSlot& slot() {
  static SubscriberSlot s(make_stderr_subscriber());
  return s;
}

// The slot's lock is held.
void install_locked(SubscriberSlot& s, std::shared_ptr<Subscriber>& subscriber) {
  // Read once at install: a subscriber that later changes its `min_level` does not move this gate.
  // The swap hands the previous subscriber back through the reference.
  detail::g_min_level.store(static_cast<std::uint8_t>(subscriber->min_level()), std::memory_order_relaxed);
  std::swap(s.subscriber, subscriber);
}

}  // namespace

std::shared_ptr<Subscriber> make_stderr_subscriber(Level min_level) {
  return std::make_shared<StderrSubscriber>(min_level);
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  SubscriberSlot& s = slot();
  std::lock_guard guard(s.lock);
  if (!subscriber) subscriber = s.default_subscriber;
  install_locked(s, subscriber);
  return subscriber;
}

bool install_over_default(const std::function<std::shared_ptr<Subscriber>(std::shared_ptr<Subscriber> next)>& make) {
  SubscriberSlot& s = slot();
  std::lock_guard guard(s.lock);
  if (s.subscriber != s.default_subscriber) return false;
  // `make` runs with the slot's lock held, so it must not emit or install, which would lock the
  // same mutex again.
  std::shared_ptr<Subscriber> subscriber = make(s.default_subscriber);
  if (!subscriber) return false;
  install_locked(s, subscriber);
  return true;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          const char* file, int line) {
  // Own reference: the subscriber outlives a concurrent replacement, and its `on_event` may itself
  // log because the lock is free by then.
  std::shared_ptr<Subscriber> sub;
  {
    SubscriberSlot& s = slot();
    std::lock_guard guard(s.lock);
    sub = s.subscriber;
  }
  if (!sub || !sub->wants(level, target)) return;
  sub->on_event(Event{level, target, message, fields, file, line});
}

bool enabled_for(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  SubscriberSlot& s = slot();
  std::lock_guard guard(s.lock);
  // Unlike in `emit`, `wants` runs under the lock here, so it must not log.
  return s.subscriber && s.subscriber->wants(level, target);
}

}  // namespace quillmere::platform::log
