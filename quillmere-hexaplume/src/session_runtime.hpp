#pragma once
// What the engine thread needs of the runtime it booted: the command handlers, the per-command context
// and the outputs that publishing copies. Grouped by the subsystem that implements each part; the
// session never reaches into the runtime past this interface. Engine thread only, every method.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/host/src/text_layout.hpp"
#include "quillmere-app/system/src/capture_text.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace quillmere::hexaplume {

using Json = app::CaptureJson;

// An engine failure travels as its display text; the code is chosen at the boundary.
template <typename T>
using EngineResult = std::expected<T, std::string>;

// A failed answer to a host request: its text, and whether the session goes on after it (a bad or late
// answer from the host leaves the game running).
struct RequestFailure {
  std::string text;
  bool recoverable = false;
};
using RequestResult = std::expected<void, RequestFailure>;

struct HostInput {
  std::uint32_t kind = 0;
  float x = 0;
  float y = 0;
  std::int32_t code = 0;
  float z = 0;
};

// The host's translation switches by name; which export argument is which is decided where the
// command is made.
struct TranslationSwitches {
  bool dynamic = false;
  bool enabled = false;
  std::uint64_t generation = 0;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FrameView {
  std::span<const std::uint8_t> pixels;  // RGBA, width * height * 4 bytes
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Holds an installed per-command context; ending it reinstalls what was there before.
class ContextScope {
public:
  virtual ~ContextScope() = default;
};

class SessionRuntime {
public:
  virtual ~SessionRuntime() = default;

  // --- context around host calls (file policy and CPU font session) ---
  // Installs a clone of the runtime's file policy and its CPU font session on the calling thread.
  [[nodiscard]] virtual std::unique_ptr<ContextScope> install_command_context() = 0;

  // --- runtime and frame loop: host step, input, pause, close, renderer ---
  virtual EngineResult<void> attach_offscreen_renderer(std::uint64_t surface_generation) = 0;
  // Installs its own context.
  virtual EngineResult<void> host_step(std::uint64_t host_clock_ns) = 0;
  virtual EngineResult<void> host_input(const HostInput& input) = 0;
  virtual EngineResult<void> host_set_paused(std::int32_t paused) = 0;
  virtual EngineResult<void> host_request_close() = 0;

  // --- host services: dialogs, fonts, translation, documents ---
  // An answer with a text, empty or not: a dialog's or the text-entry request's JSON; a plain request
  // given an empty text is completed with `status`.
  virtual RequestResult complete_dialog_request(std::uint64_t id, std::int32_t status, const std::string& answer) = 0;
  // An answer without a text.
  virtual RequestResult complete_numeric_request(std::uint64_t id, std::int32_t status) = 0;
  [[nodiscard]] virtual std::optional<std::string> dialog_request_payload(std::uint64_t id) = 0;
  virtual void host_add_font_dir(const std::string& folder) = 0;
  virtual EngineResult<void> host_set_custom_font(const std::optional<std::string>& path, std::uint32_t face) = 0;
  virtual void host_set_custom_font_policy(std::uint8_t policy) = 0;
  virtual EngineResult<void> host_set_translation_font(const std::optional<std::string>& path,
                                                       std::uint32_t face) = 0;
  virtual void host_set_target_language(const std::optional<std::string>& language) = 0;
  virtual EngineResult<std::uint64_t> host_load_translation_overlay(const std::string& path) = 0;
  // Installs its own context; always succeeds.
  virtual void host_configure_translation(const TranslationSwitches& switches) = 0;
  // Installs its own context.
  virtual EngineResult<void> host_submit_translation(const std::string& json) = 0;
  [[nodiscard]] virtual std::string diagnostics_text() = 0;
  // The engine-state document as an object; capture, execution and faultContext are objects when present.
  [[nodiscard]] virtual Json engine_state_json(bool redacted) = 0;

  // --- outputs that publishing copies ---
  // The text visible now, laid out for the host's overlay.
  [[nodiscard]] virtual app::TextLayout collect_text_layout() = 0;
  [[nodiscard]] virtual FrameSize logical_frame_size() = 0;
  [[nodiscard]] virtual std::optional<FrameView> frame_readback() = 0;
  [[nodiscard]] virtual std::optional<HostEvent> pop_host_event() = 0;
  [[nodiscard]] virtual CurrentLine current_line_snapshot() = 0;
  [[nodiscard]] virtual std::string current_translation_request() = 0;
  [[nodiscard]] virtual std::uint64_t frame_counter() = 0;
  [[nodiscard]] virtual std::uint64_t pending_host_requests() = 0;
  [[nodiscard]] virtual bool closing() = 0;
};

// The validated copy of EngineConfig that the engine thread owns.
struct SessionConfig {
  std::string resource_root;
  std::string user_root;
  std::optional<std::string> primary_font_path;
  std::int32_t primary_face_index = 0;
  std::optional<std::string> secondary_font_path;
  std::int32_t secondary_face_index = 0;
  std::uint8_t text_encoding = 0;  // 0..4
  bool encoding_is_gbk = false;
  bool silent_audio = false;
  bool strict_opcodes = false;
  bool input_trace = false;
  std::uint32_t sample_rate = 48000;  // 0 already replaced
};

// What the boot receives: the validated configuration plus the renderer back-end selector.
struct BootConfig : SessionConfig {
  std::uint32_t gpu_backend = 0;  // always 0 from a session
};

// The create-time boot: the runtime, or the failure's display text. May throw (a panic), which ends the
// engine thread before it reports.
using BootFunction = std::function<EngineResult<std::unique_ptr<SessionRuntime>>(const BootConfig&)>;

}  // namespace quillmere::hexaplume
