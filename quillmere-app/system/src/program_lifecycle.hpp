#pragma once
// The back ends of program loads and releases, the launcher-mode query, restarts, bootstrap
// selections, process launches and the window-close policy. No process is ever started: a restricted
// host turns an acceptable restart into a restart from a bootstrap program inside the session, an
// unrestricted run only records it, and launches always answer false. A close the host asks for either
// goes ahead or, with the script's native close mode 0, reaches the script as queued event (2, 0, 0).
//
// Engine thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::app {

class InputService;
struct RuntimeState;

inline constexpr std::string_view kRestartSwitch = "Do not use mutex";
inline constexpr std::string_view kRestartArchive = "system.arc";
inline constexpr std::string_view kRestartProgram = "ipl._tp";
inline constexpr std::string_view kLauncherModeEnv = "QUILLMERE_LAUNCHER_MODE";

// The runtime's program load: (archive, file, operation name) to the program.
using ProgramLoader = std::function<script::TpProgram(std::string_view archive, std::string_view file,
                                                      std::string_view operation)>;

// Traces the load (DEBUG when cached, INFO otherwise), tells the title screen, then loads.
[[nodiscard]] script::TpProgram host_load_program(RuntimeState& runtime, InputService& input,
                                                  const ProgramLoader& load, std::string_view archive,
                                                  std::string_view file);
[[nodiscard]] script::TpProgram host_load_program_ex(RuntimeState& runtime, InputService& input,
                                                     const ProgramLoader& load, std::string_view archive,
                                                     std::string_view file, std::string_view params);
// Traces the release; the value's share of a program goes with it.
void host_free_program(vm::VmValue program);

// QUILLMERE_LAUNCHER_MODE as a whole signed 32-bit decimal ("+7" 7, " 7" 0); 0 when absent or malformed.
// Read at each call.
[[nodiscard]] std::int32_t launcher_mode_from_env(const vm::EnvLookup& env = vm::process_environment);

// Restricted: a command line without the restart switch records the fault "process restart"; otherwise
// the engine restarts from system.arc:ipl._tp. Unrestricted: the request is kept (the last one wins).
void host_schedule_restart(RuntimeState& runtime, std::string_view working_directory, std::string_view command_line,
                           std::optional<std::string_view> error_message);
// Restricted with a root: the fault "bootstrap root change". Otherwise the selection waits for the next
// tick (the last one wins).
void host_select_bootstrap(RuntimeState& runtime, std::optional<std::string_view> root, std::string_view archive,
                           std::string_view file);
// Always false; nothing is started.
[[nodiscard]] bool host_launch_process(RuntimeState& runtime, std::string_view working_directory,
                                       std::string_view command_line);
// Counts an input message; true when the close may proceed (native close mode not 0), else queues
// (2, 0, 0) for the script.
[[nodiscard]] bool apply_wm_close_policy(RuntimeState& runtime, std::string_view source);

}  // namespace quillmere::app
