#include "quillmere-hexaplume/src/session.hpp"

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/sync/oneshot.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-hexaplume/src/session_boot.hpp"
#include "quillmere-app/system/src/capture_text.hpp"
#include "quillmere-hexaplume/src/diagnostics.hpp"
#include "quillmere-hexaplume/src/dispatch.hpp"
#include "quillmere-hexaplume/src/log_bridge.hpp"
#include "quillmere-hexaplume/src/publish.hpp"

namespace quillmere::hexaplume {
namespace {

using platform::log::Level;

constexpr std::uint32_t kMaxTextEncoding = 4;
constexpr std::uint32_t kMaxOptions = 7;
constexpr std::uint32_t kDefaultSampleRate = 48000;
constexpr std::uint64_t kFirstSurfaceGeneration = 1;
constexpr std::string_view kPanicTarget = "quillmere::panic";
constexpr std::string_view kSessionTarget = "quillmere::session";

using StartupReport = std::expected<void, CommandFailure>;

// A text of the host's record: absent when NULL, empty or not UTF-8.
std::optional<std::string> config_text(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string value(text);
  if (!archive::is_valid_utf8(value)) return std::nullopt;
  return value;
}

BootConfig boot_config_of(const SessionConfig& config) { return BootConfig{config, 0}; }

// What the engine thread is started with; it owns all of it.
struct EngineThreadStart {
  SessionConfig config;
  BootFunction boot;
  std::shared_ptr<SessionShared> shared;
  platform::sync::Receiver<EngineCommand> commands;
  platform::sync::OneShotSender<StartupReport> startup;
};

// The engine thread's state besides the runtime, and the fault rules of the serving loop.
class EngineLoop {
public:
  EngineLoop(SessionRuntime& runtime, SessionShared& shared) : runtime_(runtime), shared_(shared) {}

  void serve(platform::sync::Receiver<EngineCommand>& commands) {
    while (std::optional<EngineCommand> command = commands.receive()) {
      if (std::holds_alternative<command::Shutdown>(*command)) return;
      const bool republish = republishes_outputs(*command);
      const bool was_faulted = fault_.has_value();
      try {
        DispatchOutcome outcome = dispatch_engine_command(runtime_, shared_, std::move(*command), fault_, steps_received_);
        if (!outcome && !is_recoverable_failure(outcome.error())) record_failure(outcome.error());
      } catch (const std::exception& e) {
        record_panic(e.what());
      } catch (...) {
        record_panic("unknown");
      }
      if (republish || (!was_faulted && fault_)) publish();
    }
  }

private:
  void record_failure(const std::string& message) {
    const std::int32_t code = classify_engine_error(message);
    record(kSessionTarget, code, app::redact_capture_text(message, kLogLineBytes));
  }

  void record_panic(std::string_view payload) {
    const std::string redacted =
        app::redact_capture_text(fmt::format("Quillmere runtime panic: {}", payload), kLogLineBytes);
    record(kPanicTarget, HXMVK_PANIC, redacted);
  }

  // Logs the fault into the session, keeps its status and, the first time, its text; a panic also
  // becomes an event. Recording never throws out of the loop: a document that cannot be built is
  // simply not cached.
  void record(std::string_view target, std::int32_t code, const std::string& redacted) {
    try {
      forward_log_event(shared_, Level::Error, target, redacted);
      if (auto status = shared_.last_status.lock()) **status = LastStatus{code, redacted};
      // Later refusals name the first fault in its redacted form: the full text went to its own caller.
      if (!fault_) fault_ = redacted;
      if (code == HXMVK_PANIC)
        if (auto events = shared_.events.lock()) queue_shared_host_event(**events, HostEvent{redacted, 0, kEventNotice, HXMVK_PANIC});
      record_fault_state(runtime_, shared_, steps_received_, code, redacted);
    } catch (...) {
      if (!fault_) fault_ = redacted;
    }
  }

  void publish() {
    try {
      publish_engine_outputs(runtime_, shared_, steps_received_, fault_.has_value());
    } catch (...) {
      if (!fault_) fault_ = "Quillmere runtime panic while publishing a frame";
    }
  }

  SessionRuntime& runtime_;
  SessionShared& shared_;
  std::optional<std::string> fault_;  // set by the first recorded fault, never cleared
  std::uint64_t steps_received_ = 0;
};

// Boot, renderer, first publish and the start-up report, then the serving loop. An exception from the
// boot or the attachment leaves through here: the start-up sender goes unsent.
void engine_thread_main(EngineThreadStart start) {
  audio::set_output_sample_rate(start.config.sample_rate);  // before the boot creates the audio output
  EngineResult<std::unique_ptr<SessionRuntime>> booted = start.boot(boot_config_of(start.config));
  if (!booted) {
    start.startup.send(std::unexpected(command_error_reply(booted.error())));
    return;
  }
  std::unique_ptr<SessionRuntime> runtime = std::move(*booted);
  EngineResult<void> attached = [&] {
    const auto context = runtime->install_command_context();
    return runtime->attach_offscreen_renderer(kFirstSurfaceGeneration);
  }();
  if (!attached) {
    runtime.reset();
    start.startup.send(std::unexpected(command_error_reply(attached.error())));
    return;
  }
  publish_engine_outputs(*runtime, *start.shared, 0, false);
  start.startup.send({});

  EngineLoop loop(*runtime, *start.shared);
  loop.serve(start.commands);
  // Leaving: the runtime goes first, then the receiver, whose queued commands close their replies.
  runtime.reset();
}

void* engine_thread_entry(void* argument) noexcept {
  auto* owned_start = static_cast<EngineThreadStart*>(argument);
  // Everything this thread logs, its last panic included, belongs to its own session.
  const EngineThreadLogTag log_tag(owned_start->shared.get());
  try {
    std::unique_ptr<EngineThreadStart> start(owned_start);
    // Naming is a courtesy to debuggers; a refusal changes nothing.
    (void)pthread_setname_np(pthread_self(), kEngineThreadName);
    engine_thread_main(std::move(*start));
  } catch (const std::exception& e) {
    try {
      QM_ERROR(kPanicTarget, "engine thread stopped by a panic: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      QM_ERROR(kPanicTarget, "engine thread stopped by a panic: unknown");
    } catch (...) {
    }
  }
  return nullptr;
}

std::string system_error_text(int error) {
  char buffer[256] = {};
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : fmt::format("error {}", error);
}

// Starts the thread with its stack size; the system's error number on failure.
std::expected<pthread_t, int> spawn_engine_thread(std::unique_ptr<EngineThreadStart>& start, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes)) return std::unexpected(error);
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (!error) error = pthread_create(&thread, &attributes, engine_thread_entry, start.get());
  pthread_attr_destroy(&attributes);
  if (error) return std::unexpected(error);
  (void)start.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<SessionConfig, CommandFailure> validate_engine_config(const EngineConfig* config) {
  if (!config) return std::unexpected(CommandFailure{"missing configuration", HXMVK_BAD_ARGUMENT});
  std::optional<std::string> resource_root = config_text(config->resource_root);
  std::optional<std::string> user_root = config_text(config->user_root);
  if (!resource_root || !user_root)
    return std::unexpected(CommandFailure{"resource and user roots are required", HXMVK_BAD_ARGUMENT});
  if (config->text_encoding > kMaxTextEncoding || config->options > kMaxOptions)
    return std::unexpected(CommandFailure{"invalid configuration fields", HXMVK_BAD_ARGUMENT});
  return SessionConfig{
      .resource_root = std::move(*resource_root),
      .user_root = std::move(*user_root),
      .primary_font_path = config_text(config->primary_font_path),
      .primary_face_index = config->primary_face_index,
      .secondary_font_path = config_text(config->secondary_font_path),
      .secondary_face_index = config->secondary_face_index,
      .text_encoding = static_cast<std::uint8_t>(config->text_encoding),
      .encoding_is_gbk = config->text_encoding == 1,
      .silent_audio = (config->options & HXMVK_OPTION_SILENT) != 0,
      .strict_opcodes = (config->options & HXMVK_OPTION_STRICT_OPCODES) != 0,
      .input_trace = (config->options & HXMVK_OPTION_INPUT_TRACE) != 0,
      .sample_rate = config->sample_rate == 0 ? kDefaultSampleRate : config->sample_rate,
  };
}

std::expected<std::unique_ptr<SessionHandle>, CommandFailure> start_engine_session(SessionConfig config,
                                                                                  SessionOptions options) {
  auto shared = std::make_shared<SessionShared>();
  install_log_bridge();
  register_log_session(shared);
  auto [command_sender, command_receiver] = platform::sync::make_channel<EngineCommand>();
  auto [startup_sender, startup_receiver] = platform::sync::make_oneshot<StartupReport>();
  auto start = std::make_unique<EngineThreadStart>(EngineThreadStart{
      std::move(config), std::move(options.boot), shared, std::move(command_receiver), std::move(startup_sender)});

  std::expected<pthread_t, int> thread = spawn_engine_thread(start, options.stack_bytes);
  if (!thread)
    return std::unexpected(
        CommandFailure{fmt::format("engine thread: {}", system_error_text(thread.error())), HXMVK_ENGINE_STOPPED});

  std::optional<StartupReport> report = startup_receiver.wait();
  if (!report || !*report) {
    pthread_join(*thread, nullptr);
    if (!report) return std::unexpected(CommandFailure{"engine thread stopped during startup", HXMVK_PANIC});
    return std::unexpected(std::move(*report).error());
  }
  return std::make_unique<SessionHandle>(SessionHandle{std::move(command_sender), std::move(shared), *thread});
}

std::optional<std::string> session_diagnostics_text(SessionHandle& handle) {
  auto [sender, receiver] = platform::sync::make_oneshot<std::string>();
  if (!handle.commands.send(command::Diagnostics{std::move(sender)})) return std::nullopt;
  // A host asking while the engine is inside a long step must not hang with it; a late line is dropped.
  std::expected<std::string, platform::sync::WaitEnd> line = wait_for_diagnostics_reply(receiver);
  if (!line) return std::nullopt;
  return std::move(*line);
}

void destroy_session(std::unique_ptr<SessionHandle> handle) {
  if (!handle) return;
  (void)handle->commands.send(command::Shutdown{});  // a gone engine thread drops it
  if (handle->engine_thread) {
    pthread_join(*handle->engine_thread, nullptr);
    handle->engine_thread.reset();
  }
}

}  // namespace quillmere::hexaplume
