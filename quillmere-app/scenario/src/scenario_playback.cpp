/*
 * Puts compiled scripts into the running program, either as its first script or as a call from the
 * one playing. A start parses the bytes, builds a program and installs it in
 * `RuntimeState::scenario`; a parked start goes the same way once it is taken out of its place. A
 * transfer finds its script among those the program holds or reads it, resolves the entry
 * instruction, and then saves the caller as a frame and resets the program for the called script.
 * The refusals come before that save, so a failed transfer leaves the caller's stack, locals and
 * position as they were.
 */
#include "quillmere-app/scenario/src/scenario_playback.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/title_images.hpp"
#include "quillmere-app/scenario/src/scenario_support.hpp"
#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-script/src/compiled_script.hpp"

namespace quillmere::app {
namespace {

// A script's bytes and the archive they came from ("<loose>" for a file of the game folder).
struct ScriptBytes {
  std::string archive;
  std::vector<std::uint8_t> bytes;
};

// A loose file first, then the scenario archives; none when neither holds it, an error text when the
// archive entry could not be read.
std::optional<std::expected<ScriptBytes, std::string>> read_transfer_script(const RuntimeState& runtime,
                                                                            std::string_view file) {
  const archive::ArchiveSet* archives = runtime.game.archives.get();
  // The game folder's path is derived from the archive set, so without one not even a loose file
  // can be looked for.
  if (archives == nullptr) return std::nullopt;
  const HostRoots roots{game_root_absolute(*archives), std::nullopt};
  if (auto loose = read_loose_game_file(*archives, roots, file)) return ScriptBytes{"<loose>", std::move(*loose)};
  const auto entry = lookup_resource_by_archive(*archives, kScenarioScriptArchive, file);
  if (!entry) return std::nullopt;
  std::string archive_name = scenario_archive_name(*entry);
  auto bytes = archives->read_resource(*entry);
  // The error value is the archive's name, which the caller logs as the `archive` field of its
  // read warning.
  if (!bytes) return std::unexpected(std::move(archive_name));
  return ScriptBytes{std::move(archive_name), std::move(*bytes)};
}

// The instruction a transfer enters at: the symbol's resolver address (first match) as a label.
std::optional<std::size_t> entry_instruction(const ScenarioScript& source, const std::optional<std::string>& symbol) {
  // Without a symbol the script is entered at instruction 0. Otherwise the name gives an address
  // and the address a label; the first entry of that name decides, even when its address has no
  // label.
  if (!symbol) return 0;
  for (const script::ResolverEntry& entry : source.script.resolver) {
    if (entry.name != *symbol) continue;
    const auto label = source.labels.find(entry.address);
    if (label == source.labels.end()) return std::nullopt;
    return label->second;
  }
  return std::nullopt;
}

// The script `file` when the program holds it already, playing or among the saved callers: a script
// never changes once read, so a transfer into it shares that parse instead of reading it again.
SharedScenarioScript held_script(const ScenarioProgram& program, std::string_view file) {
  // Names are compared exactly, so another spelling of the same file counts as not held and is
  // read.
  if (program.source && program.source->file == file) return program.source;
  for (const ScenarioFrame& frame : program.frames)
    if (frame.source && frame.source->file == file) return frame.source;
  return nullptr;
}

// The file bytes of the scripts the program holds, each script once.
std::uint64_t held_script_bytes(const ScenarioProgram& program) {
  // Scripts are told apart by address, as frames may share one parse. If A of 300 KB calls B of
  // 100 KB, which calls A again, the total is 400 KB, not 700.
  std::vector<const ScenarioScript*> seen;
  std::uint64_t bytes = 0;
  const auto add = [&](const SharedScenarioScript& source) {
    if (!source || std::find(seen.begin(), seen.end(), source.get()) != seen.end()) return;
    seen.push_back(source.get());
    bytes += source->file_bytes;
  };
  add(program.source);
  for (const ScenarioFrame& frame : program.frames) add(frame.source);
  return bytes;
}

// Whether a script is too large to be parsed within a frame; says so when it is.
bool refuse_large_script(std::string_view archive, std::string_view file, std::size_t bytes) {
  // The limit itself is still accepted: 524,288 bytes pass and 524,289 are refused.
  if (bytes <= kMaxScenarioScriptBytes) return false;
  QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget,
                ({"archive", std::string(archive)}, {"file", std::string(file)}, {"bytes", std::to_string(bytes)},
                 {"limit", std::to_string(kMaxScenarioScriptBytes)}),
                "TCS scenario script too large");
  return true;
}

}  // namespace

void start_scenario_playback(RuntimeState& runtime, const GraphNeighbours& neighbours, std::string_view archive,
                             std::string_view file, std::span<const std::uint8_t> bytes) {
  ScenarioPlaybackState& scenario = runtime.scenario;
  // Until the install further down, each return leaves `playback_started` at 0, so another start
  // can still succeed.
  if (scenario.playback_started != 0) return;
  if (refuse_large_script(archive, file, bytes.size())) return;
  std::optional<script::CompiledScript> script = script::parse_compiled_script(bytes);
  if (!script) return;
  std::optional<ScenarioProgram> program = build_scenario_program(
      make_scenario_script(std::move(*script), std::string(file), std::string(archive), bytes.size()),
      runtime.switches.scenario_busts);
  if (!program) return;
  // Taken before the program is moved away on the next line; `program` must not be read after
  // that.
  const std::size_t count = program->source->script.instructions.size();
  scenario.program = std::make_shared<ScenarioProgram>(std::move(*program));
  scenario.playback_started = 1;
  scenario.loaded_scripts.emplace(file);
  // What was clicked before the start belonged to the title screen, not to the scenario.
  scenario.latched_input = 0;
  scenario.auto_counter = 0;
  scenario.press_injected = 0;
  clear_clicks(runtime.input);
  (void)reset_title_graph_layers(runtime, neighbours);
  QM_LOG_FIELDS(platform::log::Level::Info, kScenarioPlaybackTarget,
                ({"archive", std::string(archive)}, {"file", std::string(file)},
                 {"instruction_count", std::to_string(count)}),
                "TCS scenario playback started");
  scenario_debug_line(runtime, "TCS playback started {}:{} instructions={}", archive, file, count);
}

void start_deferred_scenario_playback(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  ScenarioPlaybackState& scenario = runtime.scenario;
  // The parked start is taken out before the check, so it is gone even when playback has already
  // started. The local copy also keeps alive the name and bytes that the start below is given as
  // views.
  std::optional<ParkedScenarioStart> parked = std::exchange(scenario.parked_bootstrap, std::nullopt);
  if (scenario.playback_started != 0 || !parked) return;
  start_scenario_playback(runtime, neighbours, parked->archive, parked->entry, parked->script);
}

void append_scenario_script(RuntimeState& runtime, std::string_view file) {
  ScenarioPlaybackState& scenario = runtime.scenario;
  ScenarioProgram* program = scenario.program.get();
  // Asked before the name is added further down, so the notice says false for a file's first
  // transfer and true for a repeat.
  const bool previously_loaded = scenario.loaded_scripts.contains(file);
  // Withdraws the request when a transfer is refused early, so it does not stay pending after the
  // refusal.
  const auto drop_transfer = [&] {
    if (program != nullptr) program->transfer_symbol = {};
  };
  // With 63 saved callers a transfer still goes through and makes the 64th; with 64 it is refused.
  if (program != nullptr && program->frames.size() >= kMaxScenarioTransferDepth) {
    QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"file", std::string(file)}, {"depth", std::to_string(program->frames.size())}),
                  "TCS scenario transfer depth exceeded");
    drop_transfer();
    return;
  }
  // A script already held skips the read and both size checks, as entering it again adds no
  // further parse.
  SharedScenarioScript source = program != nullptr ? held_script(*program, file) : nullptr;
  std::optional<ScriptBytes> found;
  if (!source) {
    // Two layers of result: an empty optional means the file was found nowhere, an error inside it
    // means the archive entry exists but could not be read.
    auto read = read_transfer_script(runtime, file);
    if (!read) {
      QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"file", std::string(file)}), "TCS scenario script missing");
      drop_transfer();
      return;
    }
    if (!*read) {
      QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"archive", read->error()}, {"file", std::string(file)}),
                    "TCS scenario script read failed");
      drop_transfer();
      return;
    }
    if (refuse_large_script((*read)->archive, file, (*read)->bytes.size())) {
      drop_transfer();
      return;
    }
    if (program != nullptr) {
      const std::uint64_t held = held_script_bytes(*program);
      // Checked before the parse, which takes far more memory than the file. With 1,900,000 bytes
      // held, a script of 200,000 would make 2,100,000, past the limit of 2,097,152, and is
      // refused.
      if (held + (*read)->bytes.size() > kMaxScenarioHeldScriptBytes) {
        QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget,
                      ({"file", std::string(file)}, {"bytes", std::to_string((*read)->bytes.size())},
                       {"held", std::to_string(held)}, {"limit", std::to_string(kMaxScenarioHeldScriptBytes)}),
                      "TCS scenario scripts held exceed their limit");
        drop_transfer();
        return;
      }
    }
    found = std::move(**read);
  }
  // A copy, because `source` is moved into the program below while the name is still needed for
  // the notices.
  const std::string archive = source ? source->archive : found->archive;
  scenario.loaded_scripts.emplace(file);
  const auto parse_failed = [&] {
    QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"archive", archive}, {"file", std::string(file)}),
                  "TCS scenario script parse failed");
  };
  if (program == nullptr) return parse_failed();
  // From here on the request is used up, so the failures below need no `drop_transfer`.
  const PendingTransfer transfer = std::exchange(program->transfer_symbol, PendingTransfer{});
  if (!transfer.pending) return parse_failed();
  if (!source) {
    std::optional<script::CompiledScript> script = script::parse_compiled_script(found->bytes);
    // A script without instructions is refused, as it has no instruction 0 to enter at.
    if (!script || script->instructions.empty()) return parse_failed();
    source = make_scenario_script(std::move(*script), std::string(file), archive, found->bytes.size());
  }
  // Resolved before anything of the caller is saved; an unknown symbol ends in the same warning as
  // a failed parse.
  const std::optional<std::size_t> entry = entry_instruction(*source, transfer.symbol);
  if (!entry) return parse_failed();
  const std::size_t added = source->script.instructions.size();

  ScenarioProgram& p = *program;
  // Moves the caller's whole execution state into the frame. What the frame does not list, such as
  // `halted`, is not saved and belongs to the program as a whole.
  p.frames.push_back(ScenarioFrame{std::move(p.source), p.pc, std::move(p.stack), std::move(p.memory), p.frame_base,
                                   std::move(p.return_stack), std::move(p.pending_symbol), p.pending_nargs});
  p.source = std::move(source);
  p.pc = *entry;
  // The containers were just moved from, which leaves their contents unspecified; clearing them
  // guarantees that the called script starts empty.
  p.stack.clear();
  p.memory.clear();
  p.return_stack.clear();
  p.frame_base = 0;
  p.pending_symbol = {};
  p.pending_nargs.reset();
  p.halted = false;
  QM_LOG_FIELDS(platform::log::Level::Info, kScenarioPlaybackTarget,
                ({"archive", archive}, {"file", std::string(file)}, {"added", std::to_string(added)},
                 {"previously_loaded", previously_loaded ? "true" : "false"}),
                "TCS scenario script appended");
  scenario_debug_line(runtime, "TCS playback append script {}:{} instructions={}", archive, file, added);
}

}  // namespace quillmere::app
