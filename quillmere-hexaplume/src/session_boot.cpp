/*
 * Boots the engine and wraps it in the SessionRuntime interface that the engine thread serves
 * commands through. boot_engine_from_create checks the backend, translates the configuration,
 * boots, and hands back a BootedRuntime owning the app runtime. Its methods forward to app
 * functions, converting arguments, results and errors between the two sides. Some of that work
 * needs the session's file policy and CPU font session installed on the thread: the translation
 * configure and submit methods install them themselves, while for the other methods this is left
 * to the caller.
 */
#include "quillmere-hexaplume/src/session_boot.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/host/src/diagnostics_line.hpp"
#include "quillmere-app/host/src/engine_state.hpp"
#include "quillmere-app/runtime/src/runtime_state_reader.hpp"
#include "quillmere-app/host/src/dialog_protocol.hpp"
#include "quillmere-app/runtime/src/engine_seams.hpp"
#include "quillmere-app/host/src/font_commands.hpp"
#include "quillmere-app/host/src/translation_commands.hpp"
#include "quillmere-app/host/src/translation_overlay.hpp"
#include "quillmere-app/runtime/src/engine_boot.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::hexaplume {
namespace {

// Holds the session's file policy and CPU font session on the engine thread for one command.
class PolicyScope final : public ContextScope {
public:
  PolicyScope(const std::optional<app::FilePolicy>& policy, const app::CpuFontSession& fonts)
      : policy_(policy), fonts_(app::install_cpu_font_session(fonts)) {}

private:
  // Installed in this order and ended in the reverse one.
  app::ScopedFilePolicy policy_;
  app::CpuFontSessionGuard fonts_;
};

// Filled by position, so the order text, id, kind, value has to match HostEvent's fields. The
// event is taken by value so that its text can be moved on.
HostEvent host_event_of(app::HostEvent event) {
  return HostEvent{std::move(event.text), event.id, event.kind, event.value};
}

// Sole owner of the booted app runtime, used on the engine thread only. Destroying it ends the
// runtime, which engine_thread_main does after its serving loop.
class BootedRuntime final : public SessionRuntime {
public:
  // The helpers are built from the member, not from the parameter, which is null once it has been
  // moved from.
  explicit BootedRuntime(std::unique_ptr<app::EngineRuntime> runtime)
      : runtime_(std::move(runtime)), text_caches_(*runtime_), redisplay_(*runtime_) {}

  // The policy and fonts stay installed only while the returned object lives, so a caller has to
  // keep it in a named variable across the work, as engine_thread_main does when attaching the
  // renderer. Discarding the result would end the scope at once.
  std::unique_ptr<ContextScope> install_command_context() override {
    return std::make_unique<PolicyScope>(runtime_->file_policy, runtime_->cpu_font_session);
  }

  EngineResult<void> attach_offscreen_renderer(std::uint64_t surface_generation) override {
    return app::attach_offscreen_renderer(*runtime_, surface_generation);
  }
  EngineResult<void> host_step(std::uint64_t host_clock_ns) override { return app::host_step(*runtime_, host_clock_ns); }
  EngineResult<void> host_input(const HostInput& input) override {
    return app::host_input(*runtime_, input.kind, static_cast<std::uint32_t>(input.code), input.x, input.y, input.z);
  }
  EngineResult<void> host_set_paused(std::int32_t paused) override {
    // The cast keeps the bits: 0 and 1 pass unchanged, and -1 arrives as 4294967295.
    return app::host_set_paused(*runtime_, static_cast<std::uint32_t>(paused));
  }
  EngineResult<void> host_request_close() override { return app::host_request_close(*runtime_); }

  RequestResult complete_dialog_request(std::uint64_t id, std::int32_t status, const std::string& answer) override {
    // The answer goes to the runtime's own request table together with its host seam; a failure
    // comes back with its recoverable flag intact.
    return request_result(app::complete_request_with_answer(runtime_->state().host_requests, runtime_->host_seam(),
                                                            id, status, answer));
  }
  RequestResult complete_numeric_request(std::uint64_t id, std::int32_t status) override {
    return request_result(
        app::complete_numeric_request(runtime_->state().host_requests, runtime_->host_seam(), id, status));
  }
  std::optional<std::string> dialog_request_payload(std::uint64_t id) override {
    return app::dialog_request_payload(runtime_->state().host_requests, id);
  }

  void host_add_font_dir(const std::string& folder) override {
    auto fonts = font_context();
    app::host_add_font_dir(fonts, folder);
  }
  EngineResult<void> host_set_custom_font(const std::optional<std::string>& path, std::uint32_t face) override {
    auto fonts = font_context();
    // Only success or the error text is passed on; whether the font changed is dropped.
    return status_only(app::host_set_custom_font(fonts, path, face));
  }
  void host_set_custom_font_policy(std::uint8_t policy) override {
    auto fonts = font_context();
    (void)app::host_set_custom_font_policy(fonts, policy);
  }
  EngineResult<void> host_set_translation_font(const std::optional<std::string>& path, std::uint32_t face) override {
    auto fonts = font_context();
    return status_only(app::host_set_translation_font(fonts, path, face));
  }
  void host_set_target_language(const std::optional<std::string>& language) override {
    auto fonts = font_context();
    (void)app::host_set_target_language(fonts, language);
  }
  EngineResult<std::uint64_t> host_load_translation_overlay(const std::string& path) override {
    return app::host_load_translation_overlay(runtime_->state().translation, path);
  }
  void host_configure_translation(const TranslationSwitches& switches) override {
    // Held in a named local until the method returns, so the policy and fonts cover the whole
    // call, including what it does through redisplay_.
    const auto context = install_command_context();
    app::host_configure_translation(runtime_->state().translation, redisplay_, switches.dynamic, switches.enabled,
                                    switches.generation);
  }
  EngineResult<void> host_submit_translation(const std::string& json) override {
    // Installed before the font context is built and, as locals end in reverse order, removed
    // after it is gone.
    const auto context = install_command_context();
    auto fonts = font_context();
    return app::host_submit_translation(runtime_->state().translation, fonts, redisplay_, json);
  }

  std::string diagnostics_text() override {
    // The reader is made for this one call over the live runtime, so the text reflects the state
    // at the time of asking.
    app::RuntimeEngineStateReader reader(*runtime_);
    return app::diagnostics_text(reader);
  }

  Json engine_state_json(bool redacted) override {
    app::RuntimeEngineStateReader reader(*runtime_);
    return app::engine_state_json(reader, redacted);
  }

  app::TextLayout collect_text_layout() override {
    app::RuntimeTextLayoutSource source(*runtime_);
    return app::collect_text_layout(source);
  }

  FrameSize logical_frame_size() override {
    const auto [width, height] = app::logical_frame_size(*runtime_);
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  std::optional<FrameView> frame_readback() override {
    const std::optional<app::FrameReadback> frame = app::frame_readback(*runtime_);
    // No frame is not an error: publish_engine_outputs then leaves the frame slot as it is and
    // reports last_frame_id 0.
    if (!frame) return std::nullopt;
    return FrameView{frame->pixels, frame->frame_id, frame->width, frame->height};
  }
  // Removes one event per call. The empty result is what ends the loop in publish_events, so it
  // must mean that the queue is drained.
  std::optional<HostEvent> pop_host_event() override {
    std::optional<app::HostEvent> event = app::pop_host_event(runtime_->state().host_requests.events);
    if (!event) return std::nullopt;
    return host_event_of(std::move(*event));
  }
  CurrentLine current_line_snapshot() override {
    app::CurrentLineText line = app::current_line_snapshot(*runtime_);
    return CurrentLine{std::move(line.speaker), std::move(line.text)};
  }
  // Returns a copy, so the caller can compare and store it without holding on to the translation
  // state.
  std::string current_translation_request() override { return runtime_->state().translation.request_json; }
  std::uint64_t frame_counter() override { return runtime_->frame_counter; }
  std::uint64_t pending_host_requests() override { return app::pending_host_requests(*runtime_); }
  bool closing() override { return runtime_->closing; }

private:
  // Declared before the two helpers built from it: members are initialised in this order and
  // destroyed in reverse, so the runtime exists before them and outlives them.
  std::unique_ptr<app::EngineRuntime> runtime_;
  // The CPU glyph cache and the message windows' redisplay are the runtime's.
  app::EngineTextCaches text_caches_;
  app::EngineRedisplay redisplay_;

  // Built anew for each command, so it uses the font store the runtime has at that moment. The
  // runtime must have one, as the pointer is dereferenced here.
  app::FontCommandContext font_context() {
    return app::FontCommandContext{*runtime_->font_store, text_caches_, runtime_->last_font_generation};
  }
  // Success carries no value. A failure keeps both its text and the flag telling whether it is
  // recoverable.
  static RequestResult request_result(app::CompletionResult result) {
    if (result) return {};
    return std::unexpected(RequestFailure{std::move(result.error().text), result.error().recoverable});
  }
  static EngineResult<void> status_only(std::expected<bool, std::string> changed) {
    // Tests for an error, not the bool inside: a result holding false, nothing changed, still
    // counts as success.
    if (!changed) return std::unexpected(std::move(changed).error());
    return {};
  }
};

}  // namespace

// Translates field by field. The two option bits are strict_opcodes and input_trace, in that
// order; swapping them would still compile, since both are bools.
app::BootRequest boot_request_of(const BootConfig& config) {
  return app::BootRequest{
      .config_resource_root = config.resource_root,
      .config_user_root = config.user_root,
      .primary_font_path = config.primary_font_path,
      .primary_face = static_cast<std::uint32_t>(config.primary_face_index),
      .secondary_font_path = config.secondary_font_path,
      .secondary_face = static_cast<std::uint32_t>(config.secondary_face_index),
      .text_encoding = config.text_encoding,
      .encoding_is_gbk = config.encoding_is_gbk,
      .silent_audio = config.silent_audio,
      .option_bit1 = config.strict_opcodes,
      .option_bit2 = config.input_trace,
      .gpu_backend = config.gpu_backend,
  };
}

EngineResult<std::unique_ptr<SessionRuntime>> boot_engine_from_create(const BootConfig& config) {
  // Accepts 0, 1 and 2; a 3 is refused before any font service is created or the boot begins.
  if (config.gpu_backend > 2) return std::unexpected("invalid GPU backend");
  // Declared before the boot services made from it, so it is destroyed after them. Both end when
  // this function returns, whether or not the boot succeeded.
  const std::unique_ptr<app::FontServices> fonts = app::system_font_services();
  app::BootServices services = app::engine_boot_services(*fonts);
  auto runtime = app::boot_engine_from_create(boot_request_of(config), services);
  // The boot error is reduced to its display text, the form in which EngineResult carries
  // failures; engine_thread_main turns such a text into the start-up reply.
  if (!runtime) return std::unexpected(runtime.error().display());
  return std::make_unique<BootedRuntime>(std::move(*runtime));
}

}  // namespace quillmere::hexaplume
