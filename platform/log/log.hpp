#pragma once
// The logging facade every library calls. An event has a level, a target (a module path such as
// "quillmere::session" or "quillmere_vm::scenario"), a message and optional named fields. One
// process-wide subscriber receives the events that pass its level; until the host bridge installs
// its own, WARN and ERROR go to standard error.
//
// A filtered-out call costs one relaxed atomic load: the macros test the level before the message
// is formatted, so TRACE lines in hot paths are free when tracing is off.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillmere::platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

[[nodiscard]] std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const char* file;  // source file of the call site, may be null
  int line;
};

// Receives events; may be called from any thread at once, so implementations do their own locking.
class Subscriber {
public:
  virtual ~Subscriber() = default;
  // The lowest level this subscriber wants of any target; events below it are never formatted.
  [[nodiscard]] virtual Level min_level() const = 0;
  // Whether it wants events of this level from this target; a subscriber that sorts by target narrows
  // what `min_level` lets through.
  [[nodiscard]] virtual bool wants(Level level, std::string_view /*target*/) const { return level >= min_level(); }
  virtual void on_event(const Event& event) = 0;
};

// The process-wide subscriber slot (one named object with its own lock). Installing null restores the
// default standard-error subscriber. Returns the subscriber that was installed before.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

// The default subscriber: WARN and above, one line each on standard error.
[[nodiscard]] std::shared_ptr<Subscriber> make_stderr_subscriber(Level min_level = Level::Warn);

namespace detail {
extern std::atomic<std::uint8_t> g_min_level;
}

[[nodiscard]] inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// Whether events of the level from the target reach the subscriber: for output that is costly to make
// even before formatting (a walk of a store, say), asked instead of `enabled`. Takes the slot's lock.
[[nodiscard]] bool enabled_for(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {},
          const char* file = nullptr, int line = 0);

}  // namespace quillmere::platform::log

#define QM_LOG(level, target, ...)                                                                  \
  do {                                                                                              \
    if (::quillmere::platform::log::enabled(level))                                                 \
      ::quillmere::platform::log::emit(level, target, ::fmt::format(__VA_ARGS__), {}, __FILE__, __LINE__); \
  } while (0)

#define QM_TRACE(target, ...) QM_LOG(::quillmere::platform::log::Level::Trace, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::quillmere::platform::log::Level::Debug, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::quillmere::platform::log::Level::Info, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::quillmere::platform::log::Level::Warn, target, __VA_ARGS__)
#define QM_ERROR(target, ...) QM_LOG(::quillmere::platform::log::Level::Error, target, __VA_ARGS__)

#define QM_LOG_DEPAREN(...) __VA_ARGS__

// With named fields, given in parentheses:
//   QM_LOG_FIELDS(Level::Warn, "quillmere_vm", ({"thread", "3"}, {"slot", "4095"}), "stack wrapped at {}", n)
#define QM_LOG_FIELDS(level, target, fields, ...)                                                   \
  do {                                                                                              \
    if (::quillmere::platform::log::enabled(level)) {                                               \
      const ::quillmere::platform::log::Field qm_log_fields_[] = {QM_LOG_DEPAREN fields};           \
      ::quillmere::platform::log::emit(level, target, ::fmt::format(__VA_ARGS__), qm_log_fields_,   \
                                       __FILE__, __LINE__);                                         \
    }                                                                                               \
  } while (0)
