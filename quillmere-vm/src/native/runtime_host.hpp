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
#include "quillmere-vm/src/native/graph_records.hpp"
#include "quillmere-vm/src/builtins/digests.hpp"
#include "quillmere-vm/src/builtins/processor_info.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/native/user_dialog_request.hpp"
#include "quillmere-vm/src/threads/system81_state.hpp"

namespace quillmere::script {
struct TpProgram;
}

namespace quillmere::vm {

// A graph dispatcher's request for a procedure of the calling thread; `tag` -1 means no request. Tag 2
// asks for the named-target procedure of an object control: `payload` is the control's id, `object`
// the object it moves. Tags 0, 1 and 5 ask for a message display of that kind (CProcDspMsg,
// CProcDspMsgEx, CProcDspMsgExVE) with the settings in `message`. `trailing` is carried along unread.
struct ControlRequest {
  std::int32_t tag = -1;
  std::uint64_t payload = 0;
  std::uint64_t object = 0;
  std::uint16_t trailing = 0;
  MessageProcedureParams message;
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
  // The installation procedure only: false while it still runs (its result is delivered later).
  bool finished = true;
  static DesktopAnswer refused() { return {}; }
};

// --- Records of the installer, registry and shortcut back ends ---
// Texts are UTF-8 (the natives convert the script's code page); fields follow the call's argument order.

// A copying installer: folders made below the root, sources copied to destinations below it, the
// uninstall list written and, with a vendor and a product, the installed folder recorded.
struct InstallerWorkflowRequest {
  std::string root;
  std::vector<std::string> optional_directories;
  std::vector<std::string> required_directories;
  std::vector<std::string> sources;
  std::vector<std::string> destinations;  // parallel to `sources`
  std::string vendor;
  std::string product;
  std::vector<std::string> extra_uninstall_entries;  // listed after the destinations
  std::int32_t mode = 0;   // traced only
  std::int32_t flags = 0;  // traced only
};

// The installation procedure: as the workflow's copying, with a descriptor per file, and no uninstall
// list or registry value.
struct InstallationProcedureRequest {
  std::string root;
  std::vector<std::string> optional_directories;
  std::vector<std::string> required_directories;
  std::vector<std::int32_t> descriptors;  // parallel to the sources and destinations
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  std::int32_t mode = 0;
  std::array<std::string, 5> texts;  // traced only
};

// Desktop and program-menu shortcuts to one or two targets below a target root.
struct ShortcutWorkflowRequest {
  std::string target_root;
  std::string primary_target;
  std::string primary_name;
  std::string secondary_target;
  std::string secondary_name;
  std::optional<std::string> program_group;
  bool program_group_shortcuts = false;
  bool desktop_shortcut = false;
};

// The four registry values of a file association: extension -> class, and the class's description,
// icon and open command.
struct FileAssociation {
  std::string extension;
  std::string class_name;
  std::string description;
  std::string icon;
  std::string command;
};

// --- Records of the sound and user back ends ---

// A BGM channel's state: status 0 while it plays, else 1; the play position in milliseconds
// (0..2147483647) while its playback clock runs, else 0.
struct BgmState {
  std::int32_t status = 1;
  std::int32_t position = 0;
};

// A modeless dialog's poll: nothing waiting, an unknown handle, or an event of two words.
struct ModelessDialogPoll {
  enum class Kind : std::uint8_t { Empty, Invalid, Event };
  Kind kind = Kind::Invalid;
  std::array<std::int32_t, 2> event{};
};

// One point of a spline.
struct SplinePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend bool operator==(const SplinePoint&, const SplinePoint&) = default;
};

// A spline sample: on success the point at the time, else the back end's status.
struct SplineSample {
  bool failed = true;
  std::int32_t status = 1;
  SplinePoint point;
};

// --- Records of the runtime state section ---

// One entry of the display mode table.
struct DisplayModeEntry {
  std::int32_t enabled = 0;
  std::int32_t first = 0;
  std::int32_t second = 0;
  friend bool operator==(const DisplayModeEntry&, const DisplayModeEntry&) = default;
};

// Fields of the runtime the built-in system calls read and write. The runtime keeps the read ones
// current (display, window, presentation) and acts on the written ones (the copies of the shared
// settings, the display modes); engine thread only.
struct RuntimeState {
  // The random generator's state for a host that keeps no word of its own (`random_state_word`); a
  // fresh runtime starts as the C runtime's generator does without a seed.
  std::uint32_t random_state = 1;
  std::uint32_t presentation_timestamp = 0;
  std::string display_adapter_description;
  std::uint8_t window_active = 1;
  std::uint8_t window_minimized = 0;
  std::optional<ProcessorRecord> processor_record;  // built on first use, then cached
  // Copies of the shared settings the runtime acts on.
  std::array<std::int32_t, 256> key_bindings{};
  std::int32_t keyboard_polling_override = 0;
  std::int32_t aux_input_mask = 0;
  std::int32_t window_center_lock = 0;
  bool pause_on_deactivate = false;
  bool bicubic_shader = true;
  std::int32_t monitor_adapter_mode = 0;
  std::int32_t config_input_mode = 0;
  std::array<DisplayModeEntry, 16> display_modes{};
  std::int32_t display_mode_count = 0;
  // Where the last five presses were, (x, y) each.
  std::array<std::pair<std::int32_t, std::int32_t>, 5> pointer_slots{};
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

  // --- Runtime state (read and written by the built-in system calls; no virtual call) ---
  RuntimeState runtime_state;
  // The rand() word the Sys80 random calls step. A host whose own subsystems draw from the same
  // sequence answers the word they share; the default is `runtime_state.random_state`.
  [[nodiscard]] virtual std::uint32_t& random_state_word() { return runtime_state.random_state; }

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
  [[nodiscard]] virtual bool poll_native_object_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                                        std::uint64_t object) = 0;
  virtual void cancel_native_graph_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                           std::uint64_t object) = 0;
  // The two values a finished object control gives its thread (rate, then end flag), taken once.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t id,
                                                                                          std::uint8_t group,
                                                                                          std::uint64_t control,
                                                                                          std::uint64_t object) = 0;
  [[nodiscard]] virtual GraphControlState graph_control_state(std::uint16_t id, std::uint8_t group,
                                                              std::uint64_t control) = 0;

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
  // Whether the host layer may take native call `group`:`number` (queue or refuse it). A call it could
  // only decline is not offered at all, so the calls a game makes in loops skip the offer's argument
  // conversion; a runtime that does not say takes every call as a possible one.
  [[nodiscard]] virtual bool host_may_take_native_call(std::uint8_t group, std::uint16_t number) {
    (void)group;
    (void)number;
    return true;
  }
  // Offers a request to the host layer, which queues it under a new id, refuses it or declines it.
  // A runtime that never reports a hosted session is never asked; one that does must answer.
  [[nodiscard]] virtual HostRequestOffer host_accept_vm_request(HostRequest request) {
    (void)request;
    return HostRequestOffer::failed("host_accept_vm_request is not implemented by this runtime");
  }

  // The answer a dialog gets when no host takes it. There is no local dialog: no answer for every kind,
  // except that a segmented request of zero segments is answered with the empty text.
  [[nodiscard]] virtual UserDialogAnswer answer_dialog_locally(UserDialogRequest request);

  // --- Sound back ends ---
  // The CD audio device: whether it is open and its mode word (read by SoundA0_86).
  bool cd_audio_open = false;
  std::int32_t cd_mode = 0;
  // The state of BGM channel `channel` (channels outside 0..15 give status 1, position 0).
  [[nodiscard]] virtual BgmState bgm_state(std::int32_t channel);
  // Registers a sound effect from a memory block on `channel`; `gain` and `rate` are factors (1.0 plain).
  // False when the registration failed.
  [[nodiscard]] virtual bool register_memory_se(std::int32_t channel, std::span<const std::uint8_t> bytes,
                                                std::int32_t start_parameter, double gain, double rate);

  // --- User back ends ---
  // The edit control's current text (UTF-8), kept by the edit-control calls; UserB0_27 writes it into VM
  // memory in the game's encoding.
  [[nodiscard]] virtual std::string edit_control_text();
  // Reads and clears the flag a message box raises when it begins to wait for the player: the scheduler
  // pass that finds it ends at once. A runtime whose message boxes never wait answers false.
  [[nodiscard]] virtual bool take_message_box_pending();
  // The font family names the player can choose from; the second list takes the script's option value.
  [[nodiscard]] virtual std::vector<std::string> font_families();
  [[nodiscard]] virtual std::vector<std::string> font_families_with_option(std::int32_t option);
  // Creates a modeless dialog from its nine state words; its handle, or nothing when it failed.
  [[nodiscard]] virtual std::optional<std::int32_t> create_modeless_dialog(const std::array<std::int32_t, 9>& state);
  [[nodiscard]] virtual ModelessDialogPoll poll_modeless_dialog(std::int32_t handle);
  [[nodiscard]] virtual bool spline_exists(std::int32_t handle);
  // Configures a spline over `duration` through `points`; the status is the script's answer.
  [[nodiscard]] virtual std::int32_t configure_spline(std::int32_t handle, std::int32_t duration,
                                                      std::span<const SplinePoint> points);
  [[nodiscard]] virtual SplineSample sample_spline(std::int32_t handle, std::int32_t time);
  // Applies a particle screen's frame tables: status 0 applied, 7 bad layer count, 8 bad relative
  // priority, anything else a bad handle.
  [[nodiscard]] virtual std::int32_t apply_particle_frame_tables(std::int32_t handle, std::int32_t count,
                                                                 std::span<const std::int32_t> first,
                                                                 std::span<const std::int32_t> second);
  // Every user call is shown here (inline calls with no arguments): with the user-call trace on it
  // writes "user 0x.." with up to 20 integer arguments, and for UserB0 0x80 the suppressed message box.
  virtual void report_suppressed_message_box(const NativeCall& call);
  // The user-call trace of report_suppressed_message_box (the runtime sets it from its switches).
  bool user_call_trace = false;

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
  // The launcher mode the runtime was started in (0 when not started by a launcher).
  [[nodiscard]] virtual std::int32_t launcher_mode() { return 0; }
  // Hands a desktop request over; the runtime answers (a phone refuses). Never starts anything itself.
  [[nodiscard]] virtual DesktopAnswer desktop_request(const DesktopRequest& request);
  // Installer, registry and shortcut back ends. A runtime that refuses them (every hosted session)
  // answers false, -1 or nothing and changes nothing on disk. Until the runtime answers them each logs
  // once that it is missing and refuses.
  [[nodiscard]] virtual bool run_installer_workflow(const InstallerWorkflowRequest& request);
  // An immediate answer (-1 or 3) for the script, or nothing when the procedure finished.
  [[nodiscard]] virtual std::optional<std::int32_t> run_installation_procedure(const InstallationProcedureRequest& request);
  [[nodiscard]] virtual bool append_uninstall_list_entries(std::string_view root, std::span<const std::string> entries);
  [[nodiscard]] virtual bool remove_uninstall_listed_files(std::string_view root,
                                                           std::span<const std::string> exclusions);
  virtual void set_uninstaller_product(std::string_view product);
  [[nodiscard]] virtual std::optional<std::string> read_installed_folder(std::string_view vendor,
                                                                         std::string_view product);
  [[nodiscard]] virtual bool delete_installed_registry_key(std::string_view vendor, std::string_view product);
  [[nodiscard]] virtual bool register_file_association(const FileAssociation& association);
  // Kind 1 the desktop, 2 the programs menu; a group names a folder below it.
  [[nodiscard]] virtual bool create_special_folder_shortcut(std::int32_t kind, std::optional<std::string_view> group,
                                                            std::string_view name, std::string_view target);
  [[nodiscard]] virtual bool create_shortcut(std::optional<std::string_view> group, std::string_view name,
                                             std::string_view target);
  [[nodiscard]] virtual bool run_shortcut_installer_workflow(const ShortcutWorkflowRequest& request);
  virtual void remove_installer_shortcuts(std::string_view primary_name, std::string_view group,
                                          std::string_view secondary_name, bool remove_group);
  // Clocks and metrics. The monotonic clock in nanoseconds in an interactive run; nothing in a replayed
  // one (the VM then counts in the thread's own milliseconds, so replays agree).
  [[nodiscard]] virtual std::optional<std::uint64_t> monotonic_ns() { return std::nullopt; }
  // The frame-time profiler the frame loop feeds: switched on (its budget set from the display's rate and
  // its counters restarted) or off (the counters kept).
  virtual void set_performance_profiling(std::int32_t enabled);
  // A frame-time metric: 0 sample count, 1 average microseconds, 2 throughput ratio, 3 dispersion ratio;
  // others 0.
  [[nodiscard]] virtual std::int32_t performance_metric(std::int32_t metric);
  // The two display values the graphics memory metric sizes against (width, height).
  [[nodiscard]] virtual std::pair<std::uint32_t, std::uint32_t> metric_display_size();
  // The local time (reads the real-time clock).
  [[nodiscard]] virtual SystemTime local_time() { return local_system_time(); }
  // Where the processor record comes from (this machine's processor; tests give canned registers).
  [[nodiscard]] virtual ProcessorSource& processor_source() { return host_processor_source(); }
  // Names and the desktop: the user's name (empty when unknown), the computer's name, the desktop size
  // in pixels (width, height).
  [[nodiscard]] virtual std::string user_name();
  [[nodiscard]] virtual std::string computer_name();
  [[nodiscard]] virtual std::pair<std::uint32_t, std::uint32_t> desktop_size();
  // Named mutexes: a handle, or nothing when another holder has the name.
  [[nodiscard]] virtual std::optional<HostMutexHandle> create_named_mutex(std::string_view name);
  virtual void release_named_mutex(HostMutexHandle handle);
  // Feeds a whole file (a script path, under the file policy) through the rolling hash from `state`;
  // nothing when the file cannot be read.
  [[nodiscard]] virtual std::optional<RollingHash> hash_file(std::string_view path, RollingHash state);
  // Listings for a script pattern (folder and wildcards): the matching files as paths relative to the
  // pattern's folder (with subfolders when `recursive`), and the matching folder names.
  [[nodiscard]] virtual std::vector<std::string> enumerate_files(std::string_view pattern, bool recursive);
  [[nodiscard]] virtual std::vector<std::string> enumerate_directories(std::string_view pattern);
  // The entry names of the archives an archive pattern names; nothing for no archive.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> enumerate_resources(std::string_view pattern);
  // Folders: a special folder (0 the Windows folder, 1 desktop, 2 programs, 3 documents, 4 and 5 program
  // files), the oldest dropped path (kept), and whether a folder is writable (the runtime probes it with a
  // file of its own naming, which it creates and deletes).
  [[nodiscard]] virtual std::optional<std::string> special_folder_path(std::int32_t kind);
  [[nodiscard]] virtual std::optional<std::string> query_dropped_file();
  [[nodiscard]] virtual bool test_path_writable(std::string_view folder);
  // A whole file a script names (game folder or user area; files of the user area alone come from
  // read_user_file).
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_script_file(std::string_view path);
  // The game's executable name, when the runtime knows one.
  [[nodiscard]] virtual std::optional<std::string> find_game_executable();
  // A composite archive: `name` stands for the component archives, searched in order.
  virtual void register_composite_archive(std::string_view name, std::span<const std::string> components);
  // Other programs and restart. The runtime gets a folder and a program path, never a command line to
  // run; a phone refuses them.
  virtual void launch_process(std::string_view folder, std::string_view program_path);
  // Asks the player to retry or quit after a launch; the answer (0: never retries).
  [[nodiscard]] virtual std::int32_t retry_quit_prompt(std::string_view text);
  [[nodiscard]] virtual bool shell_open(std::string_view text);
  // Restarts the engine from `folder` with `command` (empty: the selected bootstrap) after this pass.
  virtual void schedule_restart(std::string_view folder, std::string_view command,
                                std::optional<std::string_view> arguments);

  // --- Game folder ---
  // Whether a script path names an existing game file (through the file policy in a hosted session,
  // else within the game folder and the user root).
  [[nodiscard]] virtual bool game_file_exists(std::string_view path);
  // The game identifier.
  [[nodiscard]] virtual std::string game_id();

  // --- Files behind the VM's file, resource and stream natives ---
  // Script paths are the script's text (UTF-8); the runtime's file policy decides what they name. None
  // of these raises an error: a refused, missing or unreadable file is nothing or false. Until the
  // runtime answers them each logs once that it is missing (note_missing_back_end).
  // A loose file named by an absolute or virtual script path, whole.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_loose_file(std::string_view path);
  // An archive entry as the file natives read it (nothing for a null archive name).
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_archive_entry(std::string_view archive,
                                                                                   std::string_view file);
  [[nodiscard]] virtual bool archive_entry_exists(std::string_view archive, std::string_view file);
  [[nodiscard]] virtual bool path_exists(std::string_view path);
  // A whole user file (saves, slots, stream files).
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_user_file(std::string_view path);
  // A resource: a loose file overriding the archive entry first, else the entry.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> load_file_bytes(std::string_view archive,
                                                                                std::string_view file);
  // The size load_file_bytes would give, when the runtime learns it without reading the bytes (a loose
  // file's size from the file system); nothing sends the caller to load_file_bytes.
  [[nodiscard]] virtual std::optional<std::uint64_t> loaded_file_size(std::string_view, std::string_view) {
    return std::nullopt;
  }
  // The last resort of a stream open outside a hosted session: a host file read directly, only when its
  // resolved path lies beneath the game or the user folder.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read_host_file(std::string_view path);
  // Deletes `file` (joined to `directory` unless that is empty); true when it was removed.
  virtual bool delete_file(std::string_view directory, std::string_view file);
  // Folders that may hold the game's removable medium, each ending with a separator.
  [[nodiscard]] virtual std::vector<std::string> removable_media_roots();
  // Tells the player the medium is missing (the answer is not used).
  virtual void retry_quit_prompt(std::string_view subdirectory, std::string_view prompt);
  // Asks for an orderly end of the game after this step.
  virtual void request_exit();
  // Moves whenever the runtime empties its file caches (a write, a delete, a search change); nothing
  // when the runtime keeps no such count, and then the VM keeps no decoded resource between calls.
  [[nodiscard]] virtual std::optional<std::uint64_t> file_generation() { return std::nullopt; }
  // The file work done since the last call, in bytes (read, hashed, written or listed, plus a fixed
  // cost per synced save and per folder walk), emptied by the call. The system arm charges it to the
  // calling thread after every call, so a pass of file calls ends at its step budget like any other.
  [[nodiscard]] virtual std::uint64_t take_file_work() { return 0; }
  // The work of the costly native calls since the last call, in bytes (pixels written, pictures and
  // movie frames decoded, glyphs drawn, sounds started, each at its own rate), emptied by the call. The
  // native layer charges it to the calling thread after every native call, so a pass that loops on
  // such calls yields at its step budget like any other. It is also taken, and dropped, before each
  // native call, so work the runtime did outside the calls (the frame's own pictures) is never charged.
  [[nodiscard]] virtual std::uint64_t take_native_work() { return 0; }

  // --- Window position (kept across runs in the global data file) ---
  // The window's current position; (0, 0) until the runtime keeps one.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> window_position();
  // Checks a saved position against the screens and answers the position the window takes; unchanged
  // until the runtime has screens to check against.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> restore_window_position(std::int32_t x, std::int32_t y);

  // --- VM data services: structured arguments read from the calling thread's memory ---
  // A record the readers refuse fails with the reader's error text.
  // The texts of a zero-terminated list of string addresses at `address`, at most `max_count` entries
  // read; for call (group, number). A list without a zero within `max_count` entries fails. These three
  // read the thread's memory with the readers of data/vm_memory_readers.hpp; tests may answer instead.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> read_string_pointer_list(
      VmThread& thread, std::uint8_t group, std::uint16_t number, std::uint32_t address, std::uint32_t max_count);

  // The icon-input layout record at `address` for Graph90_B6 and Graph90_BA (a compact descriptor).
  [[nodiscard]] virtual std::expected<GraphInputDescriptor, std::string> read_icon_layout_record(VmThread& thread,
                                                                                                std::uint32_t address);
  // Whether the extended layout record at `address` (Graph90_B7, Graph91_BA) is marked empty: one of its
  // groups has a first word outside 1..256.
  [[nodiscard]] virtual std::expected<bool, std::string> extended_icon_layout_is_empty(VmThread& thread,
                                                                                       std::uint32_t address);

  // --- Graph back ends (the graph calls the interpreter serves itself) ---
  // Plain values in, plain values out: the interpreter resolves every VM range and hands bytes and
  // numbers over, so no back end sees a VM address. Until the graph subsystems answer them, a back end
  // whose answer has an error text fails with "graph back end NAME is not implemented yet"; every other
  // one logs once that it is missing, sets `unhandled_call` (so a strict pass stops on the call) and
  // answers as if nothing were there.

  // Bitmaps and pixels. Bitmap numbers are as the script gave them (0..0x3FFF are valid).
  [[nodiscard]] virtual BitmapInfo query_bitmap_info(std::int32_t bitmap);
  // Creates (or replaces) the bitmap from packed pixels of `format`; the back end copies them. False when refused.
  virtual bool create_bitmap_from_pixels(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                         std::int32_t format, std::span<const std::uint8_t> pixels);
  // Creates the bitmap zero-filled; false when the size or format is refused.
  virtual bool create_zeroed_bitmap(std::int32_t bitmap, std::int32_t width, std::int32_t height, std::int32_t format);
  // The bitmap's pixel bytes when they fit `capacity`; the view lasts until the next graph back-end call.
  [[nodiscard]] virtual std::optional<std::span<const std::uint8_t>> read_bitmap_pixels(std::int32_t bitmap,
                                                                                       std::uint32_t capacity);
  // The four channel bytes of one pixel (the first byte lowest), or nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::uint32_t> read_bitmap_pixel(std::int32_t bitmap, std::int32_t x, std::int32_t y);
  // The encoded file bytes, or a failure code (0x80000006, 0x80000008, 0x8000000A, 0x80000011,
  // 0x80000017, 0x80000018, -2 encoding failed, others unexpected).
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(
      std::int32_t bitmap, std::int32_t format, std::int32_t parameter);
  // Decodes image bytes into the bitmap (a load job delivers the answer); numbers from 16384 are refused.
  [[nodiscard]] virtual std::expected<std::int32_t, std::string> decode_bitmap_buffer(
      std::int32_t bitmap, std::string_view first_key, std::string_view second_key, std::span<const std::uint8_t> bytes,
      std::int32_t flag);
  // The bitmap's reference point; false / nothing when the bitmap does not exist.
  virtual bool set_bitmap_aux_pair(std::int32_t bitmap, std::int32_t x, std::int32_t y);
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(std::int32_t bitmap);
  // Maps: width x height tile numbers, row by row; false when the map or the dimensions are refused.
  virtual bool upload_map_tiles(std::int32_t map, std::int32_t width, std::int32_t height,
                                std::span<const std::uint16_t> tiles);
  // The message caret's frames (`table` is the script's table address, only reported); the first
  // bitmap that cannot serve as a frame, or nothing.
  [[nodiscard]] virtual std::optional<std::int32_t> configure_caret_frames(std::uint32_t table, std::int32_t count,
                                                                           std::span<const std::int32_t> bitmaps);
  // Background resource data under (namespace, name): 1 when stored, else 0.
  [[nodiscard]] virtual std::int32_t register_bg_resource_data(std::string_view name_space, std::string_view name,
                                                               std::span<const std::uint8_t> bytes);
  // The surface cache, stamped with the runtime's clock: whether the bytes were admitted; nothing when
  // the runtime has no cache.
  [[nodiscard]] virtual std::optional<bool> dc_cache_insert(std::string_view name_space, std::string_view name,
                                                            std::span<const std::uint8_t> bytes);

  // Windows, object properties, composite positions.
  // (left, top, right, bottom) of a window's valid region; nothing for an unknown window.
  [[nodiscard]] virtual std::optional<std::array<std::int32_t, 4>> window_valid_region(std::int32_t window);
  // The property's words, or an error code (5 unsupported parameter, 255 invalid object, other: a bad argument).
  [[nodiscard]] virtual std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(
      std::int32_t object, std::int32_t parameter, std::int32_t argument);
  // (x, y) of an object in the composed frame; nothing for an unknown object.
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> object_composite_position(std::int32_t object);

  // Landscapes. Record layouts belong to the landscape back end; the interpreter only counts them.
  // (column, line) of the cell under the pointer, or nothing; the error (no such landscape, no map) fails
  // the call.
  [[nodiscard]] virtual std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string>
  hit_test_landscape(std::int32_t landscape, std::int32_t mode);
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_parts(
      std::int32_t landscape, std::int32_t bitmap, std::span<const std::array<std::int32_t, 5>> parts,
      std::int32_t part_spacing, std::span<const std::array<std::int32_t, 34>> columns);
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_map(std::int32_t landscape,
                                                                                 std::int32_t width, std::int32_t height,
                                                                                 std::span<const std::int32_t> cells);
  [[nodiscard]] virtual std::expected<void, std::string> configure_landscape_guides(
      std::int32_t landscape, std::int32_t bitmap, std::span<const std::array<std::int32_t, 5>> guides);
  // `points` are (column, line) pairs.
  [[nodiscard]] virtual std::expected<void, std::string> set_landscape_cell_guides(
      std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> points, std::int32_t layer,
      std::int32_t guide, std::int32_t value);
  // The cell's priority word, nothing for an empty cell; the cell-index error fails the call.
  [[nodiscard]] virtual std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(
      std::int32_t landscape, std::int32_t line, std::int32_t column);

  // Text: ruby, text values, fragments, font transforms, font faces, item drawing.
  // The ruby registry's matches in `text` (VM encoding): the match bytes and their count.
  [[nodiscard]] virtual std::pair<std::string, std::int32_t> collect_ruby_matches(std::span<const std::uint8_t> text);
  [[nodiscard]] virtual std::vector<std::int32_t> pending_text_values();
  [[nodiscard]] virtual TextOutputValues text_output_values();
  // Takes the queued text fragments, leaving the queue empty.
  [[nodiscard]] virtual std::vector<TextFragment> take_text_fragments();
  [[nodiscard]] virtual std::expected<void, std::string> register_named_font_transform(
      std::string_view face, const std::array<std::int32_t, 5>& values);
  // The face registered for a font slot (slots 0-3 fall back to a stock face), or nothing.
  [[nodiscard]] virtual std::optional<std::string> font_slot_face(std::int32_t slot);
  // Draws selection items (VM encoding) into a window; true when drawn.
  virtual bool open_message_window(std::int32_t window, std::span<const std::vector<std::uint8_t>> items,
                                   std::int32_t column_count, std::int32_t layout_mode, std::int32_t text_style,
                                   bool flag);

  // Movies and tone curves.
  [[nodiscard]] virtual std::expected<OpenedMovie, std::int32_t> open_movie_resource(std::string_view archive,
                                                                                    std::string_view resource);
  [[nodiscard]] virtual std::expected<std::int32_t, std::int32_t> attach_movie_resource(std::int32_t source);
  // (status, duration in milliseconds); status 0 means started.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> start_movie(std::int32_t bitmap);
  [[nodiscard]] virtual std::optional<std::int32_t> movie_position(std::int32_t slot);
  [[nodiscard]] virtual BitmapMoviePosition bitmap_movie_position(std::int32_t bitmap);
  virtual void build_tone_curve(std::int32_t identifier, const std::array<std::int32_t, 6>& control_points);
  // False when the identifier is not registered.
  virtual bool remove_tone_curve(std::int32_t identifier);

  // Selections, icon input, surface controls, key slots.
  // Draws the selection window; the value the selection procedure carries, or why it could not.
  [[nodiscard]] virtual std::expected<std::int64_t, std::string> draw_selection_window(const SelectionRequest& request);
  [[nodiscard]] virtual std::expected<void, std::string> set_selection_column_layout(
      std::int32_t window, const std::array<std::int32_t, 16>& layout);
  // Nothing when no icon-input processor has the handle; else whether it is an extended one.
  [[nodiscard]] virtual std::optional<bool> icon_input_processor(std::int32_t processor);
  virtual void configure_icon_input_processor(std::int32_t processor, const GraphInputDescriptor& descriptor);
  virtual void configure_surface_controls(std::int32_t window, const GraphInputDescriptor& descriptor);
  // Icon records of four values; false when the window refuses them.
  virtual bool draw_icon_batch(std::int32_t window, std::span<const std::array<std::int32_t, 4>> icons);
  // running, group, item, state, local_x, local_y of an existing processor; for another handle the
  // object-state poll's answer, then five zeros.
  [[nodiscard]] virtual std::array<std::int32_t, 6> icon_input_state(std::int32_t processor);
  // The processor's current group (-1 for none); nothing when the processor does not exist.
  [[nodiscard]] virtual std::optional<std::int32_t> icon_input_current_group(std::int32_t processor);
  // One entry per group, its current item or -1; nothing when the processor does not exist.
  [[nodiscard]] virtual std::optional<std::vector<std::int32_t>> icon_input_group_selections(std::int32_t processor);
  // Takes the processor's next event (three words, all zero when none); for another handle the
  // object-event poll's (kind, value, 0).
  [[nodiscard]] virtual std::array<std::int32_t, 3> poll_icon_input_state(std::int32_t processor);
  // Key-assignment slot 0..3 (the script's 4..7).
  virtual void set_key_assignment_slot(std::int32_t slot, const std::array<std::int32_t, 24>& words);

  // Effects, object controls, message displays, input traces.
  [[nodiscard]] virtual std::expected<void, std::string> background_effect_call(
      std::int32_t code, const std::array<std::int32_t, 3>& parameters, std::span<const std::int32_t> bitmaps);
  // Graph90_29: the call's arguments with the spline points read from VM memory (x, y, z, unused).
  [[nodiscard]] virtual NativeCallResult start_spline_object_control(
      NativeCall& call, std::span<const std::array<std::int32_t, 4>> points);
  // Registers a message display's packed input scope with the input router and drains its first sample.
  virtual void register_exact_input_scope(std::uint32_t packed_scope);
  // Whether the runtime traces input gates (its hosted flag and its input-trace switch both on).
  [[nodiscard]] virtual bool input_gate_trace_enabled() { return false; }
  // pc, frame, event, payload, parameter, group, item, running, gate.
  virtual void record_input_gate(const std::array<std::uint32_t, 9>& words);

protected:
  // Logs once per runtime and name that a back end the call needs is missing.
  void note_missing_back_end(std::string_view what);
  // A graph back end without an error text is missing: logged once, and the call counts as unhandled.
  void missing_graph_back_end(std::string_view what) {
    note_missing_back_end(what);
    unhandled_call = true;
  }

private:
  std::set<std::string, std::less<>> noted_missing_;
  bool vm_yield_requested_ = false;
};

}  // namespace quillmere::vm
