#include "quillmere-app/runtime/src/runtime_services.hpp"

#include <fmt/format.h>

#include "platform/fs/file_reader.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"

namespace quillmere::app {

// The set insertion is itself the test: `insert` reports false in `second` when the key was there
// already, and the call then ends silently. Keys look like "input routing: input_event_bits
// answered 0". Pass a fixed text for `what`; one that contained a changing value would make a new
// key, and a new log line, each time.
void NotBuiltNotice::warn_once(std::string_view subsystem, std::string_view what) {
  const std::string key = fmt::format("{}: {}", subsystem, what);
  if (!warned_.insert(key).second) return;
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"subsystem", std::string(subsystem)}),
                "{} is not built yet: {}", subsystem, what);
}

// --- Game-folder stand-in ---

bool GameFolderStandIn::file_policy_installed() { return policy_installed || app::file_policy_installed(); }

// The archive set is ignored, so the answer depends only on `game_id`.
GameIdentity GameFolderStandIn::detect_game_id(const archive::ArchiveSet*) {
  if (game_id) return {*game_id, "system.arc:ipl._tp"};
  return {std::string(kFallbackGameId), "fallback"};
}

// Purely lexical, with no disk access. `data\ev01` gives `data/ev01`, while `..\ev01`, `/ev01` and
// `data\` give none.
std::optional<std::filesystem::path> path_inside_folder(std::string_view script_path) {
  std::string generic(script_path);
  // Must come before the path is built: on POSIX systems a backslash is an ordinary character, so
  // `..\x` would be a single component and never equal "..".
  for (char& c : generic)
    if (c == '\\') c = '/';
  std::filesystem::path path(generic);
  // Rooted paths have to go because joining a folder with an absolute path drops the folder:
  // `game_root / "/x"` is just `/x`.
  if (path.empty() || path.has_root_name() || path.has_root_directory() || !path.has_filename()) return std::nullopt;
  for (const auto& part : path) {
    const std::string piece = part.string();
    // The drive test is needed besides `has_root_name`, since POSIX paths know no drives. It looks
    // at each component, so "C:name" and "a/b:c" are refused too.
    if (piece == ".." || (piece.size() >= 2 && piece[1] == ':')) return std::nullopt;  // "C:" is a drive
  }
  return path;
}

namespace {

// Opens, measures, reads and unpacks one loose file, turning a failure at any step into its
// message text.
std::expected<std::vector<std::uint8_t>, std::string> read_loose_file(const std::filesystem::path& path,
                                                                      std::string_view file) {
  auto reader = platform::fs::open_file_reader(path);
  if (!reader) return std::unexpected(reader.error().message);
  auto length = (*reader)->length();
  if (!length) return std::unexpected(length.error().message);
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly 67,108,864 bytes (64 << 20) is still accepted.
  if (*length > GameFolderStandIn::kMaxLooseProgramBytes)
    return std::unexpected(fmt::format("program file {} is {} bytes, more than the {} allowed", file, *length,
                                       GameFolderStandIn::kMaxLooseProgramBytes));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*length));
  if (auto read = (*reader)->read_exact(bytes); !read) return std::unexpected(read.error().message);
  // Loose files go through the same unpacking step as packed entries need. `bytes` is handed over
  // here, so it must not be read afterwards.
  auto unpacked = archive::unpack_entry_bytes(file, std::move(bytes), archive::kDefaultArchiveLimits);
  if (!unpacked) return std::unexpected(unpacked.error().display());
  return std::move(*unpacked);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> GameFolderStandIn::read_program_file(
    const archive::ArchiveSet* archives, const std::filesystem::path& game_root, std::string_view archive,
    std::string_view file) {
  // The name is checked before either source is tried, so a refused name is not looked up in the
  // archive either.
  const auto relative = path_inside_folder(file);
  if (!relative) return std::unexpected(fmt::format("program name {} leaves the game folder", file));

  // With an empty root the join would yield a bare relative path, which the system would resolve
  // against the process's current directory.
  if (!game_root.empty()) {
    const std::filesystem::path loose = game_root / *relative;
    std::error_code ec;
    // The `error_code` overload does not throw on a file-system error; it returns false, and the
    // lookup goes on to the archive.
    if (std::filesystem::is_regular_file(loose, ec)) {
      auto bytes = read_loose_file(loose, file);
      if (bytes) {
        QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app",
                      ({"archive", std::string(archive)}, {"file", std::string(file)}, {"path", loose.string()}),
                      "program read from the game folder");
      }
      return bytes;  // an unpacking error of a loose file is reported; the archive is not tried then
    }
  }
  if (!archives) return std::unexpected(fmt::format("resource not found in archive {}: {}", archive, file));
  // The archive gets the name exactly as the script wrote it, backslashes included, not the
  // converted `relative` path.
  auto bytes = archives->read_resource_in_archive(archive, file);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

// --- The not-built stand-ins ---

namespace {

class NotBuiltSystemCalls final : public SystemCallService {
public:
  vm::NativeCallResult dispatch_sys80(RuntimeState&, vm::NativeCall&) override {
    return vm::NativeCallResult::not_handled();
  }
  void show_message_box(RuntimeState& runtime, std::optional<std::string_view> title, std::string_view text) override {
    // An absent title becomes an empty one, so the host cannot tell the two apart.
    host_show_message_box(runtime, title.value_or(""), text);
  }
};

// Answers as an empty graph would. Queries come back inactive, finished or zero, so code polling a
// control is not told that it still runs.
class NotBuiltGraph final : public GraphService {
public:
  vm::NativeCallResult dispatch_graph_call(RuntimeState&, vm::NativeCall&) override {
    return vm::NativeCallResult::not_handled();
  }
  bool graph_control_active(RuntimeState&, std::uint16_t, std::uint8_t) override {
    notice_.warn_once(kName, "graph_control_active answered false");
    return false;
  }
  void stop_screen_shake(RuntimeState&) override { notice_.warn_once(kName, "stop_screen_shake did nothing"); }
  void forward_object_callback(RuntimeState&, std::uint64_t, std::int32_t) override {
    notice_.warn_once(kName, "forward_object_callback dropped the value");
  }
  // False stands for "finished", as the warning says; true would report a control still in
  // progress.
  bool poll_native_object_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t, std::uint64_t) override {
    notice_.warn_once(kName, "poll_native_object_control answered finished");
    return false;
  }
  void cancel_native_graph_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t, std::uint64_t) override {
    notice_.warn_once(kName, "cancel_native_graph_control did nothing");
  }
  std::pair<std::int32_t, std::int32_t> native_object_control_results(RuntimeState&, std::uint16_t, std::uint8_t,
                                                                      std::uint64_t) override {
    notice_.warn_once(kName, "native_object_control_results answered 0, 0");
    return {0, 0};
  }
  vm::GraphControlState graph_control_state(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t) override {
    notice_.warn_once(kName, "graph_control_state answered not running");
    return {};
  }

private:
  static constexpr std::string_view kName = "the graph object model";
  NotBuiltNotice notice_;
};

// Fails with a reason instead of handing back a null renderer, so a caller that checks the result
// has a text to show.
class NotBuiltRenderer final : public RendererService {
public:
  std::expected<std::unique_ptr<OffscreenRenderer>, std::string> create_offscreen_renderer(std::uint32_t,
                                                                                           std::uint32_t,
                                                                                           std::uint32_t) override {
    return std::unexpected(std::string("the GPU renderer is not built yet"));
  }
};

class NotBuiltFonts final : public FontService {
public:
  bool font_slot_registered(RuntimeState&, std::int32_t) override {
    notice_.warn_once("the font store", "font_slot_registered answered false");
    return false;
  }

private:
  NotBuiltNotice notice_;
};

class NotBuiltMessages final : public MessageService {
public:
  void end_message_display(RuntimeState&) override { notice_.warn_once(kName, "end_message_display did nothing"); }
  // No reveal is ever reported as running, which is why `finish_message_reveal` has nothing to do.
  bool message_reveal_running(RuntimeState&) override { return false; }
  void finish_message_reveal(RuntimeState&) override {}
  void update_message_window(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "update_message_window did nothing");
  }
  vm::AutoAdvanceSettings auto_advance_settings(RuntimeState&) override { return {}; }
  std::int32_t text_spacing(RuntimeState&) override { return 0; }

private:
  static constexpr std::string_view kName = "message windows";
  NotBuiltNotice notice_;
};

class NotBuiltInput final : public InputService {
public:
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "input_event_bits answered 0");
    return 0;
  }
  void unregister_exact_input_scope(RuntimeState&, std::uint32_t) override {}
  std::int32_t configured_input_gate(RuntimeState&) override { return 0; }
  // An empty span refers to no storage, so there is no log whose lifetime matters.
  std::span<const vm::WindowMessage> window_message_log(RuntimeState&) override {
    notice_.warn_once(kName, "window_message_log answered empty");
    return {};
  }
  vm::ObjectEvent poll_object_event(RuntimeState&) override {
    notice_.warn_once(kName, "poll_object_event answered no hit");
    return {};
  }
  // No value means "still selecting". That differs from an optional holding an empty vector, which
  // would be a finished answer without values.
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(RuntimeState&, std::uint64_t,
                                                                     std::span<const vm::ProcedureCallback>,
                                                                     bool) override {
    notice_.warn_once(kName, "release_selection_hit_item answered still selecting");
    return std::nullopt;
  }

private:
  static constexpr std::string_view kName = "input routing";
  NotBuiltNotice notice_;
};

class NotBuiltSound final : public SoundService {
public:
  vm::NativeCallResult dispatch_sound_group(RuntimeState&, vm::NativeCall&) override {
    return vm::NativeCallResult::not_handled();
  }
};

class NotBuiltEffects final : public EffectsService {
public:
  vm::NativeCallResult dispatch_user_groups(RuntimeState&, vm::NativeCall&) override {
    return vm::NativeCallResult::not_handled();
  }
};

// Without a CPU raster nothing is drawn, so nothing can have failed or missed a glyph.
class NotBuiltRaster final : public RasterService {
public:
  std::optional<std::string> take_cpu_raster_error() override { return std::nullopt; }
  bool take_missing_glyph_flag() override { return false; }
};

// Runs no scenario, whatever the latched input.
class NotBuiltScenario final : public ScenarioService {
public:
  void run_scenario_frame(RuntimeState&, bool) override {}
};

}  // namespace

RuntimeServices not_built_services() {
  RuntimeServices s;
  s.game_folder = std::make_shared<GameFolderStandIn>();
  s.system = std::make_shared<NotBuiltSystemCalls>();
  s.graph = std::make_shared<NotBuiltGraph>();
  s.renderer = std::make_shared<NotBuiltRenderer>();
  s.fonts = std::make_shared<NotBuiltFonts>();
  s.messages = std::make_shared<NotBuiltMessages>();
  s.input = std::make_shared<NotBuiltInput>();
  s.sound = std::make_shared<NotBuiltSound>();
  s.effects = std::make_shared<NotBuiltEffects>();
  s.raster = std::make_shared<NotBuiltRaster>();
  s.scenario = std::make_shared<NotBuiltScenario>();
  return s;
}

}  // namespace quillmere::app
