#pragma once
// The back ends through which the scripts' system calls read game resources and user files, test, list
// and delete files. Each chooses its road per call from the thread's file policy: restricted under a
// policy (paths resolve beneath the policy's roots; no host path is ever formed), unrestricted without
// one (script paths mapped to host paths confined to the game folder, see script_paths.hpp, so an
// absolute path elsewhere, a ".." escape or a link leading out names nothing).
//
// No back end raises an error to the script: a refused, missing or unreadable file is none or false.
// Engine thread only; the records they touch belong to the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere-app/system/src/visible_text.hpp"  // has_visible_letter, looks_like_game_file_name
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/game_file_access.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::app {

// The translatable texts of the last compiled scenario read from an archive, in script order, with the
// first position of each; read by the translation service.
struct ScenarioTextIndex {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::size_t> positions;
};

// What loading the "main" script hands over to the legacy title screen, the scenario player and the
// debug ring, which other parts of the runtime own.
class ScenarioHandOff {
public:
  virtual ~ScenarioHandOff() = default;
  // Both activity flags of the legacy title screen are set.
  [[nodiscard]] virtual bool title_ui_active() const = 0;
  virtual void depart_title_ui() = 0;
  [[nodiscard]] virtual bool title_departed() const = 0;
  // Starts scenario playback (at most once per runtime; the player marks the start itself).
  virtual void start_scenario_playback(std::string_view archive, std::string_view entry, Bytes script) = 0;
  [[nodiscard]] virtual bool debug_log_enabled() const = 0;
  virtual void push_debug_log_line(std::string line) = 0;
};

// The hand-off of a run with neither a legacy title screen nor a scenario player (the developer tools,
// and the runtime until they exist): nothing is active or departed, so a shadow start stays parked, and
// there is no debug ring.
class NoScenarioHandOff final : public ScenarioHandOff {
public:
  [[nodiscard]] bool title_ui_active() const override { return false; }
  void depart_title_ui() override {}
  [[nodiscard]] bool title_departed() const override { return false; }
  void start_scenario_playback(std::string_view, std::string_view, Bytes) override {}
  [[nodiscard]] bool debug_log_enabled() const override { return false; }
  void push_debug_log_line(std::string) override {}
};

// The records the back ends read and change.
struct HostFileAccess {
  GameFileState& files;
  ScenarioTextIndex& text_index;
  ScenarioPlaybackState& scenario;  // the main mark and the parked start
  ScenarioHandOff& hand_off;
  script::TextEncoding text_encoding = script::TextEncoding::ShiftJis;  // of script strings without a mark
  vm::EnvLookup env;  // QUILLMERE_SCENARIO_SHADOW is looked up on every "main" load
};

// The script-file layer as the save and hash back ends reach it: the mapping without a policy, the caches and
// the user-file read of one runtime's game files.
class ScriptFileAccess final : public GameFileAccess {
public:
  explicit ScriptFileAccess(GameFileState& files) : files_(files) {}
  [[nodiscard]] std::optional<std::filesystem::path> host_path_without_policy(std::string_view script_path) override;
  void clear_file_caches() override { files_.clear_file_caches(); }
  [[nodiscard]] std::optional<Bytes> read_user_file_bytes(std::string_view path) override;

private:
  GameFileState& files_;
};

// --- resources ---
// load_resource_bytes, with the "main" script's hand-over to the scenario player.
[[nodiscard]] std::optional<Bytes> host_load_file_bytes(HostFileAccess& access, std::string_view archive_arg,
                                                        std::string_view file);
// An archive entry (unrestricted: as stored; restricted: load_resource_bytes); a compiled scenario
// replaces the scenario text index when it holds a translatable text.
[[nodiscard]] std::optional<Bytes> host_read_archive_entry(HostFileAccess& access, std::string_view archive_arg,
                                                           std::string_view file);
[[nodiscard]] bool host_archive_entry_exists(const GameFileState& files, std::string_view archive_arg,
                                             std::string_view file);
// The entry names of every open archive of that file name, archive order then index order.
[[nodiscard]] std::optional<std::vector<std::string>> host_enumerate_resources(const GameFileState& files,
                                                                               std::string_view archive_arg);
[[nodiscard]] std::optional<Bytes> host_read_loose_file(const GameFileState& files, std::string_view path);
[[nodiscard]] std::optional<Bytes> host_read_user_file_bytes(const GameFileState& files, std::string_view path);

// --- tests ---
[[nodiscard]] bool host_file_exists(const GameFileState& files, std::string_view path);
[[nodiscard]] bool host_directory_exists(const GameFileState& files, std::string_view path);
[[nodiscard]] bool host_path_exists(const GameFileState& files, std::string_view path);

// --- listings ---
// Files matching the pattern's last component below its folder; max_count 0: no limit.
[[nodiscard]] std::optional<std::vector<std::string>> host_enumerate_files(const GameFileState& files,
                                                                         std::string_view pattern,
                                                                         std::int32_t recursive,
                                                                         std::uint32_t max_count);
[[nodiscard]] std::vector<std::string> host_enumerate_directories(const GameFileState& files,
                                                                  std::string_view pattern, std::uint32_t max_count);

// --- deletion ---
// Restricted: only beneath the user root, both caches emptied. Unrestricted: never a read-only file;
// the deleted name's cache entries removed.
bool host_delete_file(GameFileState& files, std::string_view directory, std::string_view file);

// --- the scenario text index ---
// Whether bytes are a compiled scenario script (the 28-byte header, or a code image beginning with 16).
[[nodiscard]] bool is_compiled_scenario(std::span<const std::uint8_t> bytes);
// The translatable texts of a compiled scenario's "say" instructions, in order, each once; nothing
// when the bytes do not list as a scenario.
[[nodiscard]] std::optional<std::vector<std::string>> scenario_message_texts(std::span<const std::uint8_t> bytes,
                                                                           script::TextEncoding encoding);
// Replaces the index with `texts` unless it is empty.
void replace_scenario_text_index(ScenarioTextIndex& index, std::vector<std::string> texts);

}  // namespace quillmere::app
