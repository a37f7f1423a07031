#pragma once
// What this engine does when a game asks for a desktop feature a phone host cannot offer: no native
// dialog, message box, shell operation or process is ever started, in any mode. Instead:
//   - a capability the game cannot go on without properly (input method, installers, registry,
//     restarts) becomes the runtime's pending capability fault, and the next host step fails with it;
//   - a chooser (folder, file, resource) answers that nothing was chosen, with a notice for the player;
//   - a message box becomes a warning event for the host;
//   - the rest is traced.
//
// The mode of a call is restricted when a file policy is installed on the calling thread (always so in
// a session) and unrestricted otherwise (the engine driven without a session).
//
// Engine thread only, except the process-wide headless flag.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

// Longest message-box text passed on, in characters (Unicode scalar values).
inline constexpr std::size_t kMessageBoxTextChars = 4096;

// Whether a file policy is installed on the calling thread (restricted mode).
[[nodiscard]] bool host_policy_installed();

// In a restricted host: records the capability's fault and answers true, and the caller returns its
// refusal value without touching anything. Unrestricted: false.
[[nodiscard]] bool refused_when_restricted(RuntimeState& runtime, HostCapability capability);

// The process-wide headless flag: false until the first session boot sets it; never cleared.
void mark_process_headless();
[[nodiscard]] bool process_headless();

// Where a desktop build would show a message box: consults the headless flag and, when it is off, the
// QUILLMERE_NO_HOST_DIALOGS switch, and changes nothing. No message box is ever shown.
void probe_no_host_dialogs_env();

// Opens nothing; false always. Restricted: an INFO trace. Unrestricted and not headless and without
// QUILLMERE_NO_HOST_DIALOGS (read at each call): a WARN "ShellOpen failed".
bool host_shell_open(std::string_view target);

// A kind-1 warning {caption ": " text}, the text cut to kMessageBoxTextChars characters, in host mode
// while the event ring has room. The caption is the title, else the script's window title (even an
// empty one), else the built-in default title; an empty caption leaves the text alone.
void host_show_message_box(RuntimeState& runtime, std::string_view title, std::string_view text);

// Queues the notice "media prompt not answered in a hosted session, the game quits: {title}: {text}"
// in host mode; answers 0 (give up rather than retry).
std::int32_t host_retry_quit_prompt(RuntimeState& runtime, std::string_view title, std::string_view text);

// The choosers answer that nothing was chosen; restricted, each queues its notice.
std::optional<std::string> host_browse_folder(RuntimeState& runtime, std::int32_t root_selector);
std::optional<std::string> host_open_file_dialog(RuntimeState& runtime, std::string_view first,
                                                 std::string_view second, std::int32_t mode);
struct ResourceFilter {
  std::string extension;
  std::string label;
};
std::optional<std::string> host_show_resource_file_dialog(RuntimeState& runtime, std::int32_t mode,
                                                          std::span<const ResourceFilter> filters);
std::int32_t host_show_resource_list(RuntimeState& runtime, std::string_view pattern);

// Restricted: records the capability fault "system input/IME". None in every mode. (In a session the
// host-request intake takes input dialogs before they get here.)
std::optional<std::string> host_show_input_dialog(RuntimeState& runtime);
// Restricted: records the capability fault "installer dialog". 0 in every mode.
std::int32_t host_show_installer_dialog(RuntimeState& runtime, std::span<const std::string_view> texts);

// The runtime's answer to the built-ins' desktop requests, in every mode: the choosers (Sys80 0x3B,
// Sys81 0x38, 0x3A, 0x3B) and the input and installer dialogs (Sys80 0xF0, 0xF1) reach the back ends
// above and answer what they give (a chooser that chose nothing: status -1 and no text). Any other call
// is refused with a warning naming it.
[[nodiscard]] vm::DesktopAnswer host_desktop_request(RuntimeState& runtime, const vm::DesktopRequest& request);

// The debug-ring lines of a message box the interpreter's own calls suppress:
//   "user 0x{group:02X}:0x{number:02X} args(top)=[{last argument first, at most 20, as numbers}]"
// and for UserB0 0x80 "native message box suppressed text={None | Some(\"last text argument\")}".
void report_suppressed_message_box(RuntimeState& runtime, std::span<const vm::VmValue> args, std::uint16_t number,
                                   std::uint8_t group);

// The kinds of dialog a script may request of the host.
enum class DialogKind : std::uint8_t { Input, DoubleInput, Segmented, Select, Date };
// The answer given without asking the host: a segmented request without segments is answered with the
// empty text; every other request goes on to the host (none).
[[nodiscard]] std::optional<std::string> local_dialog_answer(DialogKind kind, std::size_t segment_count);

}  // namespace quillmere::app
