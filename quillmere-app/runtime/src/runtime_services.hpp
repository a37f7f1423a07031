#pragma once
// The runtime's seams to the subsystems that are not built yet. Each subsystem the runtime calls is
// reached through one narrow interface, grouped by the subsystem that will implement it; the runtime
// holds one of each in `RuntimeServices`. The library's own set (`not_built_services`) answers every
// question the way "nothing of that subsystem exists" would — dispatchers say "not handled", polls find
// nothing — and logs one WARN per method and runtime naming what is missing, so a game that reaches an
// unbuilt part says so instead of silently doing nothing. The issue that builds a subsystem replaces
// its stand-in here. Tests use recording fakes (quillmere-app/runtime/tests/recording_services.hpp).
//
// The game-folder stand-in is real where it can be: it reads program files from the loose files of the
// game folder and then from the archive set.
//
// Every method runs on the engine thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

struct RuntimeState;

// The game identifier the game's boot program compares its identifier query with, and where it came
// from ("system.arc:ipl._tp", or "fallback" for the built-in identifier).
struct GameIdentity {
  std::string id;
  std::string source;
};

// The identifier used when the boot program does not name one.
inline constexpr std::string_view kFallbackGameId = "QUILLMERE";

// A path a script chose, made relative to a folder: backslashes become separators, and anything that
// could leave the folder lexically (a root, a drive such as "C:", a ".." component) or names no file
// (empty, or ending with a separator) gives none.
[[nodiscard]] std::optional<std::filesystem::path> path_inside_folder(std::string_view script_path);

// Remembers which not-built methods already warned, so each warns once per runtime.
class NotBuiltNotice {
public:
  // Logs "{subsystem} is not built yet: {what}" at WARN the first time `what` is seen.
  void warn_once(std::string_view subsystem, std::string_view what);

private:
  std::set<std::string, std::less<>> warned_;
};

// --- Game folder and file policy ---
class GameFolderService {
public:
  virtual ~GameFolderService() = default;
  // Whether a file policy is installed on the calling thread (the runtime runs in a hosted session).
  [[nodiscard]] virtual bool file_policy_installed() = 0;
  // The game identifier; never fails (falls back to kFallbackGameId).
  [[nodiscard]] virtual GameIdentity detect_game_id(const archive::ArchiveSet* archives) = 0;
  // The game's native runtime profile, from the bootstrap program's bytes.
  [[nodiscard]] virtual vm::RuntimeProfile load_title_program(const archive::ArchiveSet* archives,
                                                              std::span<const std::uint8_t> program) = 0;
  // A program file's bytes: loose files of the game folder first, then the named archive.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> read_program_file(
      const archive::ArchiveSet* archives, const std::filesystem::path& game_root, std::string_view archive,
      std::string_view file) = 0;
};

// The stand-in until the game-folder mount exists: the calling thread's file-policy slot (or a test's
// `policy_installed`), the fallback identifier unless told another, a settable profile, and real
// program reads (without going through the policy yet).
class GameFolderStandIn : public GameFolderService {
public:
  // Largest loose program file read, bytes; a larger file is refused with an error.
  static constexpr std::uint64_t kMaxLooseProgramBytes = 64ull << 20;

  bool policy_installed = false;
  std::optional<std::string> game_id;  // reported with the source "system.arc:ipl._tp" when set
  vm::RuntimeProfile profile;          // what load_title_program answers

  bool file_policy_installed() override;
  GameIdentity detect_game_id(const archive::ArchiveSet* archives) override;
  vm::RuntimeProfile load_title_program(const archive::ArchiveSet*, std::span<const std::uint8_t>) override {
    return profile;
  }
  // Refuses (an error, no read at all) a file name that is absolute, has a drive or root, or contains a
  // ".." component; otherwise reads game_root/file when that is a regular file, else the archive entry.
  std::expected<std::vector<std::uint8_t>, std::string> read_program_file(const archive::ArchiveSet* archives,
                                                                          const std::filesystem::path& game_root,
                                                                          std::string_view archive,
                                                                          std::string_view file) override;
};

// --- System calls and host capabilities (group 0x80, message boxes) ---
class SystemCallService {
public:
  virtual ~SystemCallService() = default;
  [[nodiscard]] virtual vm::NativeCallResult dispatch_sys80(RuntimeState& runtime, vm::NativeCall& call) = 0;
  virtual void show_message_box(RuntimeState& runtime, std::optional<std::string_view> title,
                                std::string_view text) = 0;
};

// --- Graph object model and graph calls (groups 0x90-0x92, graph controls) ---
class GraphService {
public:
  virtual ~GraphService() = default;
  [[nodiscard]] virtual vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call) = 0;
  [[nodiscard]] virtual bool graph_control_active(RuntimeState& runtime, std::uint16_t id, std::uint8_t group) = 0;
  virtual void stop_screen_shake(RuntimeState& runtime) = 0;
  virtual void forward_object_callback(RuntimeState& runtime, std::uint64_t object, std::int32_t value) = 0;
  [[nodiscard]] virtual bool poll_native_object_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                                        std::int32_t control, std::uint64_t object) = 0;
  virtual void cancel_native_graph_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                           std::int32_t control, std::uint64_t object) = 0;
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> native_object_control_results(
      RuntimeState& runtime, std::uint16_t id, std::uint8_t group, std::uint64_t object) = 0;
  [[nodiscard]] virtual vm::GraphControlState graph_control_state(RuntimeState& runtime, std::uint16_t id,
                                                                  std::uint8_t group, std::int32_t control) = 0;
};

// --- GPU renderer and frame composition ---
// The renderer held in the runtime's renderer slot; its operations arrive with the renderer.
class OffscreenRenderer {
public:
  virtual ~OffscreenRenderer() = default;
};
// What the renderer holds of one source image; filled with the renderer.
struct UploadedTexture {};
class RendererService {
public:
  virtual ~RendererService() = default;
  // A renderer for a target of width x height (each 1..16384) on GPU back end `backend` (0..2).
  [[nodiscard]] virtual std::expected<std::unique_ptr<OffscreenRenderer>, std::string> create_offscreen_renderer(
      std::uint32_t width, std::uint32_t height, std::uint32_t backend) = 0;
};

// --- Fonts and text shaping ---
class FontService {
public:
  virtual ~FontService() = default;
  [[nodiscard]] virtual bool font_slot_registered(RuntimeState& runtime, std::int32_t slot) = 0;
};

// --- Message windows and text drawing ---
class MessageService {
public:
  virtual ~MessageService() = default;
  virtual void end_message_display(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual bool message_reveal_running(RuntimeState& runtime) = 0;
  virtual void finish_message_reveal(RuntimeState& runtime) = 0;
  virtual void update_message_window(RuntimeState& runtime, std::uint32_t tick) = 0;
  [[nodiscard]] virtual vm::AutoAdvanceSettings auto_advance_settings(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual std::int32_t text_spacing(RuntimeState& runtime) = 0;
};

// --- Input, selection and title ---
class InputService {
public:
  virtual ~InputService() = default;
  [[nodiscard]] virtual std::int32_t input_event_bits(RuntimeState& runtime, std::uint32_t packed_scope) = 0;
  virtual void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t packed_scope) = 0;
  [[nodiscard]] virtual std::int32_t configured_input_gate(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual std::span<const vm::WindowMessage> window_message_log(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual vm::ObjectEvent poll_object_event(RuntimeState& runtime) = 0;
  [[nodiscard]] virtual std::optional<std::vector<vm::VmValue>> release_selection_hit_item(
      RuntimeState& runtime, std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks,
      bool released) = 0;
};

// --- Sound and movies (group 0xA0) ---
// The session's audio output; its mixer operations arrive with the sound work.
class AudioOutput {
public:
  virtual ~AudioOutput() = default;
};
class SoundService {
public:
  virtual ~SoundService() = default;
  [[nodiscard]] virtual vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, vm::NativeCall& call) = 0;
};

// --- Effects, backgrounds and particles (the user groups 0xB0 and 0xC0) ---
class EffectsService {
public:
  virtual ~EffectsService() = default;
  [[nodiscard]] virtual vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, vm::NativeCall& call) = 0;
};

// --- CPU raster, blending and snapshots (the boot's font check) ---
class RasterService {
public:
  virtual ~RasterService() = default;
  // Takes the first recorded CPU raster error, or none.
  [[nodiscard]] virtual std::optional<std::string> take_cpu_raster_error() = 0;
  // Reads and clears the flag that a character was missing from the CPU font.
  [[nodiscard]] virtual bool take_missing_glyph_flag() = 0;
};

// --- Scenario player ---
class ScenarioService {
public:
  virtual ~ScenarioService() = default;
  // Runs the scenario VM for one frame when a scenario plays.
  virtual void run_scenario_frame(RuntimeState& runtime, bool latched_input) = 0;
};

// One of each, held by the engine runtime and kept across restarts. Shared so that a test (or the
// session) can keep a handle on the implementation it handed in.
struct RuntimeServices {
  std::shared_ptr<GameFolderService> game_folder;
  std::shared_ptr<SystemCallService> system;
  std::shared_ptr<GraphService> graph;
  std::shared_ptr<RendererService> renderer;
  std::shared_ptr<FontService> fonts;
  std::shared_ptr<MessageService> messages;
  std::shared_ptr<InputService> input;
  std::shared_ptr<SoundService> sound;
  std::shared_ptr<EffectsService> effects;
  std::shared_ptr<RasterService> raster;
  std::shared_ptr<ScenarioService> scenario;
};

// The library's set: the game-folder stand-in and a not-built stand-in for every other subsystem.
[[nodiscard]] RuntimeServices not_built_services();

}  // namespace quillmere::app
