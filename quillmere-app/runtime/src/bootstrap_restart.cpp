// The restart from a bootstrap the game selected (declared in engine_tick.hpp).

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/file_reader.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/runtime/src/engine_boot.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;

constexpr std::string_view kTarget = "quillmere_app::runtime";
constexpr std::uint64_t kMaxRestartArchives = 4096;

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The folder a selection names. A root the script chose must lie, with links followed, inside the game
// folder: a script never opens archives elsewhere. Under a file policy a chosen root is not used at all.
std::optional<std::filesystem::path> restart_root(EngineRuntime& runtime, const BootstrapSelection& selection) {
  const RuntimeState& state = runtime.state();
  if (!selection.root) return state.game.resource_root;
  if (runtime.file_policy || runtime.services().game_folder->file_policy_installed()) {
    QM_LOG_FIELDS(Level::Debug, kTarget, ({"root", *selection.root}),
                  "bootstrap root dropped: the file policy maps no host folder");
    return std::nullopt;
  }
  const HostRoots roots{state.game.resource_root.string(), std::nullopt};
  std::optional<std::string> host;
  if (state.game.archives) {
    host = host_path_without_policy(*state.game.archives, roots, *selection.root);
  } else if (auto none = archive::open_archive_set(state.game.resource_root, {}, archive::kDefaultArchiveLimits)) {
    host = host_path_without_policy(**none, roots, *selection.root);
  }
  if (!host || !is_folder(*host)) {
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"root", *selection.root}), "bootstrap root does not exist");
    return std::nullopt;
  }
  return std::filesystem::path(*host);
}

// A session reopens its game folder as its boot did: through the session's file policy, within the
// walk budgets and the sandboxed archive limits, so a link swapped in meanwhile or an entry declaring
// more than a sandboxed read is refused again. A run without a policy opens the folder by path.
std::expected<std::shared_ptr<archive::ArchiveSet>, std::string> open_restart_archives(
    const EngineRuntime& runtime, const std::filesystem::path& root) {
  if (runtime.file_policy) {
    if (auto valid = check_game_folder_tree(*runtime.file_policy); !valid)
      return std::unexpected(valid.error().display());
    auto set = open_policy_archive_set(*runtime.file_policy);
    if (!set) return std::unexpected(set.error().display());
    return std::move(*set);
  }
  if (!is_folder(root)) return std::unexpected(fmt::format("{} is not a folder", root.string()));
  auto listed = archive::list_archive_files(root);
  if (!listed) return std::unexpected(listed.error().display());
  std::vector<archive::ArchiveFile> files;
  std::uint64_t count = 0;
  for (std::filesystem::path& path : *listed) {
    if (auto within = archive::check_archive_budget(++count, kMaxRestartArchives, "archive count"); !within)
      return std::unexpected(within.error().display());
    auto reader = platform::fs::open_file_reader(path);
    if (!reader) return std::unexpected(reader.error().message);
    files.push_back(archive::ArchiveFile{std::move(path), std::move(*reader)});
  }
  auto set = archive::open_archive_set(root, std::move(files), archive::kDefaultArchiveLimits);
  if (!set) return std::unexpected(set.error().display());
  return std::move(*set);
}

// What a hosted session keeps whatever the environment says: the host mode and input trace, and none
// of the diagnostics and unattended-run switches.
void keep_hosted_settings(RuntimeState& next, const RuntimeState& old) {
  next.game.hosted = true;
  next.input.input_trace = old.input.input_trace;
  next.switches = RuntimeSwitches{};
  next.graph_calls.debug_ring_enabled = false;
  next.scripted_clicks.title_click = false;
  next.scripted_clicks.user_click = false;
  next.game.carried_byte = 0;
}

std::uint32_t monotonic_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

void apply_bootstrap_restart(EngineRuntime& runtime, const EnvLookup& env) {
  std::optional<BootstrapSelection> selection =
      std::exchange(runtime.state().capabilities.pending_bootstrap, std::nullopt);
  if (!selection) return;

  const std::optional<std::filesystem::path> root = restart_root(runtime, *selection);
  if (!root) return;
  auto archives = open_restart_archives(runtime, *root);
  if (!archives) {
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"err", archives.error()}, {"root", root->string()}),
                  "bootstrap root unusable");
    return;
  }
  const RuntimeServices& services = runtime.services();
  auto program = services.game_folder->read_program_file(archives->get(), selection->archive, selection->file);
  if (!program) {
    QM_LOG_FIELDS(Level::Warn, kTarget,
                  ({"err", program.error()}, {"archive", selection->archive}, {"file", selection->file}),
                  "bootstrap program unavailable");
    return;
  }

  const VmHost& old = runtime.vm_host();
  const RuntimeState& old_state = *old.runtime;
  VmHost next = build_vm_host({fmt::format("{}:{}", selection->archive, selection->file), *program,
                               std::move(*archives), *root},
                              old.flags, old_state.game.carried_byte, old_state.game.runtime_profile, services, env);
  if (old.root->game_text_encoding) vm::set_vm_text_encoding(*next.root, *old.root->game_text_encoding);
  vm::set_private_use_remap(*next.root, old.root->private_use_remap);
  RuntimeState& state = *next.runtime;
  state.game.text_encoding = old_state.game.text_encoding;
  state.user_dialogs.known_font_faces = old_state.user_dialogs.known_font_faces;  // read once, at boot
  if (!archive::equals_ignoring_ascii_case(selection->file, "ipl._tp")) {
    state.user_b0.user_call_value = old_state.user_b0.user_call_value;
    state.user_b0.maps = old_state.user_b0.maps ? old_state.user_b0.maps->clone() : nullptr;
  }
  if (old_state.frame.time_base_monotonic) {
    const std::uint32_t now = monotonic_ms();
    state.frame.time_base_ms = now;
    next.root->clock_base = now;
    state.frame.time_base_monotonic = true;
  }
  if (old_state.game.hosted) keep_hosted_settings(state, old_state);
  // The host's requests and the translation belong to the session, not to the VM being replaced: the
  // events the host has not drained yet and the translation state go over; the old VM's waits end with
  // it, and the text-entry request with the edit control it was for.
  drop_pending_host_requests(runtime);
  state.host_requests.events = std::move(runtime.state().host_requests.events);
  state.translation = std::move(runtime.state().translation);

  QM_LOG_FIELDS(Level::Info, kTarget, ({"archive", selection->archive}, {"file", selection->file}),
                "engine restarted from the selected bootstrap");
  runtime.replace_vm_host(std::move(next));
}

}  // namespace quillmere::app
