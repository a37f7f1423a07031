/*
 * Handles program loads, restarts, process launches and window close requests mostly by recording
 * and logging them. Loads are traced and handed to the caller's loader, while bootstrap and
 * restart requests are left in the runtime's capabilities record. An installed host policy narrows
 * this: a new root or a foreign restart command becomes a capability fault, and an accepted
 * restart turns into a bootstrap selection. A close request is either allowed or turned into a
 * queued event for the script.
 */
#include "quillmere-app/system/src/program_lifecycle.hpp"

#include <charconv>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kLifecycleTarget = "quillmere_app";
using platform::log::Level;

script::TpProgram traced_load(RuntimeState& runtime, InputService& input, const ProgramLoader& load,
                              std::string_view archive, std::string_view file, std::string_view operation,
                              std::optional<std::string_view> params) {
  // Looked up before the load, which could itself change the answer. Programs already cached log
  // at Debug, so repeated loads stay out of the Info log.
  const Level level = program_cache_contains(runtime, archive, file) ? Level::Debug : Level::Info;
  if (params)
    QM_LOG_FIELDS(level, kLifecycleTarget,
                  ({"archive", std::string(archive)}, {"file", std::string(file)}, {"params", std::string(*params)}),
                  "{}", operation);
  else
    QM_LOG_FIELDS(level, kLifecycleTarget, ({"archive", std::string(archive)}, {"file", std::string(file)}), "{}", operation);
  // Runs before the loader, so the file name is noted whatever the load returns.
  input.note_program_load_for_title(runtime, file);
  return load(archive, file, operation);
}

// Unicode white space or double quotes only: the line holds no word.
bool holds_no_word(std::string_view line) {
  // The loop header has no step because characters differ in length: U+3000 takes three bytes and
  // moves `i` by 3. An empty line skips the loop and counts as holding no word.
  for (std::size_t i = 0; i < line.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(line, i);
    i += c.length;
    const char32_t cp = c.code_point;
    const bool space = cp == U'"' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                       cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

}  // namespace

script::TpProgram host_load_program(RuntimeState& runtime, InputService& input, const ProgramLoader& load,
                                    std::string_view archive, std::string_view file) {
  return traced_load(runtime, input, load, archive, file, "LoadProgram", std::nullopt);
}

script::TpProgram host_load_program_ex(RuntimeState& runtime, InputService& input, const ProgramLoader& load,
                                       std::string_view archive, std::string_view file, std::string_view params) {
  return traced_load(runtime, input, load, archive, file, "LoadProgramEx", params);
}

void host_free_program(vm::VmValue program) {
  QM_LOG_FIELDS(Level::Info, kLifecycleTarget, ({"program", call_arg_trace_text(program)}), "FreeProgram");
}

std::int32_t launcher_mode_from_env(const vm::EnvLookup& env) {
  const std::optional<std::string> value = env(kLauncherModeEnv.data());
  if (!value || !platform::text::is_valid_utf8(*value)) return 0;
  std::string_view digits = *value;
  // `from_chars` accepts a minus but no plus, so one plus is removed by hand. `+5` gives 5 and
  // `-5` gives -5, while `++5` and `+-5` give 0.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return 0;
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text has to be a number in range: `12x` stops at the x and gives 0, and 3000000000
  // overflows int32 and gives 0 too.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

void host_select_bootstrap(RuntimeState& runtime, std::optional<std::string_view> root, std::string_view archive,
                           std::string_view file) {
  // Only a selection that names a root is refused under a policy, and a selection already pending
  // then stays in place. `host_schedule_restart` relies on the rootless case passing.
  if (host_policy_installed() && root) {
    record_capability_fault(runtime, HostCapability::BootstrapRootChange);
    return;
  }
  runtime.capabilities.pending_bootstrap =
      BootstrapSelection{std::string(archive), root ? std::optional<std::string>(*root) : std::nullopt, std::string(file)};
  QM_LOG_FIELDS(Level::Info, kLifecycleTarget,
                ({"root", root ? std::string(*root) : std::string("None")}, {"archive", std::string(archive)},
                 {"file", std::string(file)}),
                "SelectBootstrap");
}

void host_schedule_restart(RuntimeState& runtime, std::string_view working_directory, std::string_view command_line,
                           std::optional<std::string_view> error_message) {
  if (host_policy_installed()) {
    // An empty command line is accepted, as is one that contains the restart switch anywhere,
    // since this is a plain substring search.
    if (!command_line.empty() && command_line.find(kRestartSwitch) == std::string_view::npos) {
      record_capability_fault(runtime, HostCapability::ProcessRestart);
      return;
    }
    // Passing no root keeps this from being recorded as a root change. The working directory and
    // the error message play no part on this road.
    host_select_bootstrap(runtime, std::nullopt, kRestartArchive, kRestartProgram);
    return;
  }
  runtime.capabilities.scheduled_restart =
      ProcessRestartRequest{std::string(working_directory), std::string(command_line),
                            error_message ? std::optional<std::string>(*error_message) : std::nullopt};
  QM_LOG_FIELDS(Level::Info, kLifecycleTarget,
                ({"working_directory", std::string(working_directory)}, {"command_line", std::string(command_line)},
                 {"error_message", error_message ? std::string(*error_message) : std::string("None")}),
                "ScheduleRestart");
}

// Starts no process and returns false on each path; the command line only decides what is logged.
bool host_launch_process(RuntimeState&, std::string_view, std::string_view command_line) {
  if (host_policy_installed()) {
    QM_LOG_FIELDS(Level::Info, kLifecycleTarget, ({"command_line", std::string(command_line)}),
                  "LaunchProcess unavailable in host mode");
    return false;
  }
  if (holds_no_word(command_line))
    QM_LOG_FIELDS(Level::Warn, kLifecycleTarget, ({"command_line", std::string(command_line)}, {"error_message", ""}),
                  "LaunchProcess empty command line");
  return false;
}

bool apply_wm_close_policy(RuntimeState& runtime, std::string_view source) {
  SystemCallState& system = runtime.system;
  // Counted for each close request, whether it is allowed or intercepted.
  ++runtime.input.input_serial;
  const std::int32_t mode = system.window.native_close_mode;
  if (mode != 0) {
    QM_LOG_FIELDS(Level::Info, kLifecycleTarget, ({"mode", std::to_string(mode)}, {"source", std::string(source)}),
                  "WM_CLOSE allowed by native close mode");
    return true;
  }
  (void)push_queued_event(runtime, {2, 0, 0});
  // Logged after the push, so the pending count reflects the queue as the push left it.
  QM_LOG_FIELDS(Level::Info, kLifecycleTarget,
                ({"mode", std::to_string(mode)}, {"source", std::string(source)},
                 {"pending_events", std::to_string(system.events.queue.size())}),
                "WM_CLOSE intercepted into native event code 2");
  return false;
}

}  // namespace quillmere::app
