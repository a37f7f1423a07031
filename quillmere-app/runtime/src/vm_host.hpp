#pragma once
// `VmHost`: the runtime state paired with the root VM thread that runs the game's bootstrap program,
// and the settings every scheduler pass of that thread receives. Built once by the session's boot
// (`build_vm_host_at_boot`) and again by `build_vm_host` whenever the engine restarts from a selected
// bootstrap; the new host then replaces the old one whole inside the same `EngineRuntime`.
//
// Construction entry points for the session's boot, in order:
//   1. `build_vm_host_at_boot` with the bytes of system.arc:ipl._tp, the archive set and the game folder;
//   2. an `EngineRuntime` around it (engine_runtime.hpp), whose session fields the boot then fills.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::app {

// Stack slots of the root VM's window.
inline constexpr std::uint32_t kRootStackSlots = 4096;

// The three carried pass flags. A is the instruction trace, B the strict handling of unknown opcodes
// (the host's option bit 1), C the capture of pass details.
struct PassFlags {
  bool a = false;
  bool b = false;
  bool c = true;
  friend bool operator==(const PassFlags&, const PassFlags&) = default;
};

struct VmHost {
  std::unique_ptr<RuntimeState> runtime;
  std::unique_ptr<vm::VmThread> root;  // boxed: the thread is large and its address must not move
  std::optional<vm::SchedulerPassResult> last_pass;
  std::uint64_t step_limit = kDefaultStepLimit;
  PassFlags flags;

  // The configuration every scheduler pass of the root thread receives.
  [[nodiscard]] vm::PassConfig pass_config() const;
};

// The archive set may be null (a game folder without archives).
struct VmHostSource {
  std::string program_name;                 // the program label, e.g. "sysprg.arc:title._tp"
  std::span<const std::uint8_t> program;    // the compiled bootstrap program
  std::shared_ptr<archive::ArchiveSet> archives;
  std::filesystem::path game_root;
};

// A rebuilt VM host after a restart: flags A and B and the carried byte of the old host, and the game's
// static runtime profile record (stored in the new runtime state and attached to the VM). Step limit
// from QUILLMERE_VM_MAX_STEPS (read through `env`); flag C = A or else B. Never fails.
[[nodiscard]] VmHost build_vm_host(VmHostSource source, PassFlags old_flags, std::uint8_t carried_byte,
                                   vm::RuntimeProfileRef profile, const RuntimeServices& services,
                                   const EnvLookup& env);

// What the session's boot knows when it builds the first VM host.
struct BootVmHostOptions {
  bool strict_opcodes = false;  // the host's option bit 1: pass flag B
  bool hosted = false;          // the runtime runs inside a session (file policy installed)
  bool input_trace = false;     // the host's option bit 2
};

// The program label of the boot.
inline constexpr std::string_view kBootProgramLabel = "system.arc:ipl._tp";

// The boot's VM host: the same steps as build_vm_host, except that the label is "system.arc:ipl._tp",
// the profile is logged ("NativeRuntimeProfile"), the step limit is always 1,048,576, flags are A 0,
// B from the options and C 1, the runtime state keeps the built-in default profile and carried byte 0
// (the VM gets the detected profile), and "font lacks bootstrap glyphs" (or a recorded CPU raster
// error) fails it. `source.program_name` is ignored.
[[nodiscard]] std::expected<VmHost, std::string> build_vm_host_at_boot(VmHostSource source,
                                                                      const BootVmHostOptions& options,
                                                                      const RuntimeServices& services,
                                                                      const EnvLookup& env);

// The shared preset of profile kinds 5, 6 and 7: key bit 0x8 -> [27, 1] (Escape and the left button),
// and 0x8 as the only extra event key bit.
void apply_profile_preset(RuntimeState& runtime);
// The presets of one profile kind (2, 5, 6, 7, 8; other kinds change nothing).
void apply_profile_kind_presets(RuntimeState& runtime, std::uint8_t kind);

// The sixteen display modes of profile kind 2.
[[nodiscard]] std::span<const DisplayMode> modern_display_modes();

// Builds the runtime state for a game folder. `archives` may be null (a folder without archives).
// Reads its switches through `env`, asks the game folder for the identifier, and never fails.
[[nodiscard]] std::unique_ptr<RuntimeState> build_runtime(std::shared_ptr<archive::ArchiveSet> archives,
                                                          std::filesystem::path game_root,
                                                          GameFolderService& game_folder, const EnvLookup& env);

}  // namespace quillmere::app
