#pragma once
// The VM's view of the engine runtime. The VM sits below the runtime library and cannot include it, yet
// native calls end in the runtime's group dispatchers, error reports go through its file services and
// the scheduler reads its yield flag. `RuntimeHost` is that boundary: the runtime implements it and
// hands it to every scheduler pass by reference; the VM's tests use a recording fake.
//
// Cost rule: the interpreter calls through this interface per native call, per error and per pass,
// never per instruction. The two flags the pass checks after every instruction are plain members of the
// base class, read without a virtual call.
//
// Later VM work extends this one interface, section by section; keep each addition in its section.
// Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere-vm/src/threads/thread_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/user_dialog_request.hpp"

namespace quillmere::script {
struct TpProgram;
}

namespace quillmere::vm {

// A graph dispatcher's request for a control procedure; `tag` -1 means no request. The graph arm of the
// interpreter reads the parameters.
struct ControlRequest {
  std::int32_t tag = -1;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint32_t word = 0;
  std::array<std::uint32_t, 4> more{};
};

// A dispatcher's request to deliver its result later through a job procedure; `job_index` 0xFF means
// no request (0 with no outputs asks for the plain sound-load procedure).
struct JobRequest {
  std::array<std::int32_t, 2> outputs{};
  std::uint32_t extra = 0;
  std::uint8_t output_count = 0;
  std::uint8_t job_index = 0xFF;
  std::uint16_t carried = 0;  // copied along unread
};

// A native call handed to a group dispatcher. The interpreter owns it; the dispatcher reads it and may
// fill the two requests.
struct NativeCall {
  std::vector<VmValue> args;  // in call order; dispatchers take arguments from the end
  ControlRequest control_request;
  JobRequest job_request;
  std::uint16_t number = 0;   // after renumbering for the engine variant
  std::uint8_t group = 0;     // 0x80, 0x81 system; 0x90-0x92 graph; 0xA0 sound; 0xB0, 0xC0 user
};

// A dispatcher's answer: done with a value (None pushes nothing), failed with a text, or not handled
// (the next dispatcher is tried).
class NativeCallResult {
public:
  struct NotHandled {};
  static NativeCallResult done(VmValue value) { return NativeCallResult(std::move(value)); }
  static NativeCallResult failed(std::string text) { return NativeCallResult(std::move(text)); }
  static NativeCallResult not_handled() { return NativeCallResult(NotHandled{}); }

  [[nodiscard]] bool is_done() const noexcept { return v_.index() == 0; }
  [[nodiscard]] bool is_failed() const noexcept { return v_.index() == 1; }
  [[nodiscard]] bool is_not_handled() const noexcept { return v_.index() == 2; }
  [[nodiscard]] const VmValue& value() const { return std::get<0>(v_); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(v_); }

private:
  template <typename T>
  explicit NativeCallResult(T&& v) : v_(std::forward<T>(v)) {}
  std::variant<VmValue, std::string, NotHandled> v_;
};

// The game-logic library's answer to an opcode 0xD0 call: failed, done without a value (nothing is
// pushed) or done with a value (pushed whatever its kind, None included).
struct LogicCallResult {
  enum class Kind : std::uint8_t { Failed, NoValue, Value };
  Kind kind = Kind::NoValue;
  VmValue value;
  std::string error;
  static LogicCallResult failed(std::string text) { return {Kind::Failed, VmValue::None(), std::move(text)}; }
  static LogicCallResult no_value() { return {Kind::NoValue, VmValue::None(), {}}; }
  static LogicCallResult with_value(VmValue v) { return {Kind::Value, std::move(v), {}}; }
};

// One entry of the runtime's window-message log, filled by its input routing in posting order.
struct WindowMessage {
  std::int32_t serial = 0;
  std::int32_t message = 0;
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// The runtime's auto-advance settings as the message-display poll reads them.
struct AutoAdvanceSettings {
  bool auto_mode = false;       // the player's auto mode
  bool second_switch = false;   // the script-controlled auto-advance switch
  std::int32_t delay_ms = 0;
};

// A poll of object events: whether an object was hit, and a value whose low 16 bits are its handle.
struct ObjectEvent {
  bool hit = false;
  std::int32_t value = 0;
};

// The state of a graph control without an object: whether it runs, and its value.
struct GraphControlState {
  bool running = false;
  std::int32_t value = 0;
};

// --- Requests the VM hands to the host application in a hosted session ---

// A native call the host may want to answer itself: its arguments in call order, text already converted.
struct NativeCallHostRequest {
  std::vector<VmValue> args;
  std::uint16_t number = 0;
  std::uint8_t group = 0;
};
// A yes/no question; the answer is one value, 1 for Yes and 0 for No.
struct ConfirmHostRequest {
  std::string message;
  bool default_yes = false;  // the default button
};
// A message shown to the player; the answer carries no value.
struct MessageBoxHostRequest {
  std::string message;
};
// A modal dialog of the UserB0 dialog calls (user_dialog_request.hpp); the answer is one value, 1 when
// the player accepted and 0 otherwise, with the texts written into the call's buffers.
using HostRequest = std::variant<NativeCallHostRequest, ConfirmHostRequest, MessageBoxHostRequest, UserDialogRequest>;

// The host layer's answer to an offered request: failed with a text, declined (the VM goes on as if
// there were no host), or accepted under an id (the thread waits for `complete_host_request`).
struct HostRequestOffer {
  enum class Kind : std::uint8_t { Failed, Declined, Accepted };
  Kind kind = Kind::Declined;
  std::uint64_t id = 0;
  std::string error;
  static HostRequestOffer failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
  static HostRequestOffer declined() { return {Kind::Declined, 0, {}}; }
  static HostRequestOffer accepted(std::uint64_t id) { return {Kind::Accepted, id, {}}; }
};

// --- Records of the input, system and data-service sections of RuntimeHost ---

// An event of the runtime's queued-event list: three words, as a script reads them.
using QueuedEvent = std::array<std::int32_t, 3>;

// The 256-byte key state a script copies (one byte per virtual key code).
using KeyboardState = std::array<std::uint8_t, 256>;

// A desktop feature a script asks for (dialogs, installers, shortcuts, registry-like values, file
// associations). The VM only hands it over: the runtime decides, and on a phone it refuses. `number`
// and `group` name the call; the texts and values are the call's, in the order it popped them.
struct DesktopRequest {
  std::uint16_t number = 0;
  std::uint8_t group = 0;
  std::vector<std::string> texts;
  std::vector<std::int32_t> values;
  std::vector<std::vector<std::string>> lists;  // string lists read from VM memory
};

// The runtime's answer to a desktop request: a status code (-1 also means cancelled or refused) and,
// for the requests that choose something, the chosen text and, for the input dialog, its position.
struct DesktopAnswer {
  std::int32_t status = -1;
  std::optional<std::string> text;
  std::int32_t x = 0;
  std::int32_t y = 0;
  static DesktopAnswer refused() { return {}; }
};

struct VmThread;

class RuntimeHost {
public:
  virtual ~RuntimeHost() = default;

  // --- Flags the scheduler pass checks after every instruction (no virtual call) ---
  // The runtime asks the VM to yield at the next instruction boundary.
  void request_vm_yield() noexcept { vm_yield_requested_ = true; }
  // Reads and clears the yield request.
  [[nodiscard]] bool take_vm_yield_request() noexcept {
    if (!vm_yield_requested_) [[likely]] return false;  // no store per instruction while nothing is asked
    vm_yield_requested_ = false;
    return true;
  }
  // Set by a dispatcher that only consumed a call as a stub; read and cleared by the native-call epilogue.
  bool unhandled_call = false;
  // The system mode word Sys80_AF sets (0 or 1); the runtime reads it.
  std::int32_t system_mode = 0;

  // --- Native-call group dispatchers (one call per native instruction) ---
  // Group 0x80 (and the stub path for anything else it is handed).
  [[nodiscard]] virtual NativeCallResult dispatch_sys80(NativeCall& call) = 0;
  // Groups 0x90-0x92; may fill the call's control and job requests.
  [[nodiscard]] virtual NativeCallResult dispatch_graph_call(NativeCall& call) = 0;
  // Group 0xA0.
  [[nodiscard]] virtual NativeCallResult dispatch_sound_group(NativeCall& call) = 0;
  // Groups 0xB0 and 0xC0.
  [[nodiscard]] virtual NativeCallResult dispatch_user_groups(NativeCall& call) = 0;
  // Counts the call and remembers the last (group, number) for diagnostics.
  virtual void note_native_call(std::uint16_t number, std::uint8_t group) = 0;

  // --- Clock ---
  // The runtime's millisecond tick (wraps at 32 bits): the clock of thread timers and waits.
  [[nodiscard]] virtual std::uint32_t now_ms() = 0;

  // --- Programs ---
  // Reads and decodes a `._tp` program from an archive (or the folder); nothing when it cannot be found
  // or decoded.
  [[nodiscard]] virtual std::optional<script::TpProgram> load_program(std::string_view archive,
                                                                      std::string_view file) = 0;
  // Told after a program module was removed from a thread.
  virtual void free_program(const ProgramRef& program) = 0;
  // The same load for a program that will run as a thread of its own; `sizes` are the data size, code
  // size and stack window the script asked for, which only the runtime's traces report.
  [[nodiscard]] virtual std::optional<script::TpProgram> load_program_ex(std::string_view archive,
                                                                         std::string_view file,
                                                                         std::span<const VmValue> sizes);

  // --- Files (always through the runtime's file policy, never the host file system directly) ---
  // Writes a file atomically in the user area; the error text when the path is refused or the write fails.
  [[nodiscard]] virtual std::expected<void, std::string> write_file_bytes(std::string_view path,
                                                                          std::span<const std::uint8_t> bytes) = 0;
  // The VM's primary root when no thread set one (normalised, ending with a separator or empty).
  [[nodiscard]] virtual std::string configured_root() = 0;

  // --- Host user interface ---
  // Shows a message box to the player (error reports use it with the engine's title).
  virtual void show_message_box(std::optional<std::string_view> title, std::string_view text) = 0;

  // --- Services the procedure poll asks while a thread waits (once per waiting thread per pass) ---
  // Input: the event bits of a packed scope ((scope << 16) | 0xFFFF; bit 31 marks a first press).
  [[nodiscard]] virtual std::int32_t input_event_bits(std::uint32_t packed_scope) = 0;
  // Removes the exact input scope of a finished wait or message display.
  virtual void unregister_exact_input_scope(std::uint32_t packed_scope) = 0;
  // Nonzero when the configured input gate is open.
  [[nodiscard]] virtual std::int32_t configured_input_gate() = 0;
  // The window-message log, oldest first.
  [[nodiscard]] virtual std::span<const WindowMessage> window_message_log() = 0;
  // The next object hit of a selection without a selection window.
  [[nodiscard]] virtual ObjectEvent poll_object_event() = 0;
  // Polls the selection window of a selection procedure with the callbacks the thread received: nothing
  // while the selection goes on, else its output values (at most three).
  [[nodiscard]] virtual std::optional<std::vector<VmValue>> release_selection_hit_item(
      std::uint64_t object, std::span<const ProcedureCallback> callbacks, bool released) = 0;

  // Message window.
  // Ends the current message display: takes the translation unit, captures the latest message, clears
  // the window's waiting flag and sets the message state to 2.
  virtual void end_message_display() = 0;
  // True while the message window waits and its text reveal has not ended.
  [[nodiscard]] virtual bool message_reveal_running() = 0;
  // Ends the text reveal of the current message at once.
  virtual void finish_message_reveal() = 0;
  // The message window's timed update.
  virtual void update_message_window(std::uint32_t tick) = 0;
  [[nodiscard]] virtual AutoAdvanceSettings auto_advance_settings() = 0;

  // Graph controls. `id` and `group` name the call that started the control.
  // For (0xB0, 0x08) whether the screen shakes; for the object-control calls whether object controls run.
  [[nodiscard]] virtual bool graph_control_active(std::uint16_t id, std::uint8_t group) = 0;
  // Stops and clears the screen shake.
  virtual void stop_screen_shake() = 0;
  // Hands a procedure callback's value to the object's control.
  virtual void forward_object_callback(std::uint64_t object, std::int32_t value) = 0;
  // True while the native control of an object still runs.
  [[nodiscard]] virtual bool poll_native_object_control(std::uint16_t id, std::uint8_t group, std::int32_t control,
                                                        std::uint64_t object) = 0;
  virtual void cancel_native_graph_control(std::uint16_t id, std::uint8_t group, std::int32_t control,
                                           std::uint64_t object) = 0;
  // The two values a finished object control gives its thread.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t id,
                                                                                          std::uint8_t group,
                                                                                          std::uint64_t object) = 0;
  [[nodiscard]] virtual GraphControlState graph_control_state(std::uint16_t id, std::uint8_t group,
                                                              std::int32_t control) = 0;

  // --- Text (measuring for scripts) ---
  // Whether a font is registered in slot `slot`.
  [[nodiscard]] virtual bool font_slot_registered(std::int32_t slot) = 0;
  // The translation of a line of dialogue when the host or an overlay table has one.
  [[nodiscard]] virtual std::optional<std::string> translate_dialogue_text(std::string_view text) = 0;
  // The spacing added after every character of measured text.
  [[nodiscard]] virtual std::int32_t text_spacing() = 0;

  // --- Host requests ---
  // Whether the session is hosted (a host application's file policy governs it): only then are calls
  // offered to the host.
  [[nodiscard]] virtual bool hosted_session() { return false; }
  // Offers a request to the host layer, which queues it under a new id, refuses it or declines it.
  // A runtime that never reports a hosted session is never asked; one that does must answer.
  [[nodiscard]] virtual HostRequestOffer host_accept_vm_request(HostRequest request) {
    (void)request;
    return HostRequestOffer::failed("host_accept_vm_request is not implemented by this runtime");
  }

  // --- Input (input routing, selection windows) ---
  // Until the runtime's input subsystem answers them, these report that no input exists: queries answer
  // 0 or nothing, and each logs once that it is missing (note_missing_back_end).
  // Registers a native input scope (Sys80_18, and the input-enabled form of the timed wait).
  virtual void register_input_scope(std::int32_t scope);
  virtual void reset_input_configuration(std::int32_t value);
  virtual void set_input_master_gate(std::int32_t value);
  virtual void set_input_latched_state(std::int32_t value);
  // Arms a poll of the configured input.
  virtual void sample_configured_input();
  virtual void query_and_unregister_input_scope(std::int32_t scope);
  // Defines which input descriptors an input class stands for; `class_mask` has exactly one bit set.
  virtual void register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors);
  [[nodiscard]] virtual std::int32_t query_input_class_level(std::uint32_t class_mask);
  // Events of `descriptor` in `scope` taken since the last call: a count, bit 31 marking a first press.
  [[nodiscard]] virtual std::int32_t drain_scoped_input_events(std::int32_t descriptor, std::int32_t scope);
  // The serial of the last input message the runtime routed.
  [[nodiscard]] virtual std::int32_t input_message_serial();
  // The serial counter of the window-message log (window_message_log).
  [[nodiscard]] virtual std::int32_t window_message_serial();
  [[nodiscard]] virtual bool query_key_down(std::int32_t descriptor);
  // The state word of one input descriptor (summed by Sys80_12).
  [[nodiscard]] virtual std::int32_t input_descriptor_state(std::int32_t descriptor);
  [[nodiscard]] virtual KeyboardState copy_keyboard_state();
  [[nodiscard]] virtual std::int32_t inject_mouse_click(std::int32_t button);
  // Whether `handle` (0xB0000000..0xB000000F) names a selection window of the runtime's table.
  [[nodiscard]] virtual bool selection_window_exists(std::uint32_t handle);

  // --- System back ends (queued events, registered objects, bootstrap, files, display, desktop) ---
  // Takes the oldest queued event, or nothing.
  [[nodiscard]] virtual std::optional<QueuedEvent> poll_queued_event();
  virtual void post_queued_event(std::int32_t event_code, std::int32_t parameter);
  // The state of a registered object, or nothing when no object has the id.
  [[nodiscard]] virtual std::optional<std::int32_t> registered_object_state(std::int32_t object_id);
  // Sets the state; false when no object has the id.
  virtual bool set_registered_object_state(std::int32_t object_id, std::int32_t state);
  virtual void queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values);
  // Records the bootstrap (root, archive, namespace) for the next program start.
  virtual void select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                                std::string_view archive_namespace);
  // Whether a path (script text, the runtime's file policy decides what it names) is a file or a folder.
  [[nodiscard]] virtual bool file_exists(std::string_view path);
  [[nodiscard]] virtual bool directory_exists(std::string_view path);
  // Full-screen hotkeys: `enabled` false clears the setting, else the key codes replace it.
  virtual void configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes);
  virtual void set_additional_resource_search(bool enabled);
  virtual void prepend_resource_search_path(std::string_view path);
  [[nodiscard]] virtual std::int32_t effective_display_mode();
  virtual void configure_logical_screen_size(std::int32_t height, std::int32_t width);
  // Whether the runtime was started in launcher mode (an environment switch read once at start-up).
  [[nodiscard]] virtual bool launcher_mode() { return false; }
  // Hands a desktop request over; the runtime answers (a phone refuses). Never starts anything itself.
  [[nodiscard]] virtual DesktopAnswer desktop_request(const DesktopRequest& request);

  // --- Files of the save data ---
  // A whole user file (saves, slots, stream files); nothing when it is missing, refused or unreadable.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_user_file(std::string_view path);

  // --- Window position (kept across runs in the global data file) ---
  // The window's current position; (0, 0) until the runtime keeps one.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> window_position();
  // Checks a saved position against the screens and answers the position the window takes; unchanged
  // until the runtime has screens to check against.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> restore_window_position(std::int32_t x, std::int32_t y);

  // --- VM data services (records, user data, configuration slots, read flags, history, streams) ---
  // They work on the calling thread's memory and stacks. Until the data services exist each fails with
  // "VM data service Sys8x:0x.. (name) is not implemented yet".
  // The preparation of Sys80_3C (pops the resource name) before the call goes down the system chain.
  [[nodiscard]] virtual std::expected<void, std::string> prepare_require_resource_file(VmThread& thread);
  // The data service of call (group, number): `args` are the values the built-in popped, in pop order;
  // empty for the services that pop their own arguments.
  [[nodiscard]] virtual std::expected<VmValue, std::string> run_data_service(VmThread& thread, std::uint8_t group,
                                                                             std::uint16_t number,
                                                                             std::span<const VmValue> args);
  // The texts of a zero-terminated list of string addresses at `address`, at most `max_count` entries
  // read; for call (group, number). A list without a zero within `max_count` entries fails.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> read_string_pointer_list(
      VmThread& thread, std::uint8_t group, std::uint16_t number, std::uint32_t address, std::uint32_t max_count);

  // --- Game-logic library (opcode 0xD0) ---
  // Runs secondary id `id`; the call pops its own arguments from the thread. Until the library exists the
  // call fails, naming the id.
  [[nodiscard]] virtual LogicCallResult dispatch_logic(VmThread& thread, std::uint8_t id) {
    (void)thread;
    return LogicCallResult::failed("game-logic call 0x" + hex_byte(id) + " is not implemented yet");
  }

protected:
  // Logs once per runtime and name that a back end the call needs is missing.
  void note_missing_back_end(std::string_view what);

private:
  std::set<std::string, std::less<>> noted_missing_;
  static std::string hex_byte(std::uint8_t b) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[b >> 4], kDigits[b & 15]};
  }
  bool vm_yield_requested_ = false;
};

}  // namespace quillmere::vm
