/*
 * Declares a RuntimeHost whose state is public: a test sets answers in the fields, runs VM code
 * against the object, and then reads the records the calls left behind. Answers come in three
 * forms, namely plain fields that repeat for each call, maps searched by key, and queues used up
 * from the front. Short overrides stand inline near the fields they use, and the longer ones are
 * defined in fake_runtime.cpp. Lines of text go to `log`, `graph_log` or `desktop_calls`; order is
 * kept within each of these but not between them. There is no locking, so calls and test changes
 * must not overlap on different threads.
 */
#pragma once
// A recording stand-in for the engine runtime behind `RuntimeHost`: scripted dispatcher answers, a
// millisecond clock the test moves, files kept in memory, and a record of every call.

#include <algorithm>
#include <array>
#include <utility>
#include <cstdint>
#include <deque>
#include <map>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::vm::testing {

// An untouched object already gives usable answers: dispatchers report not handled, writes
// succeed, and lookups find nothing. Records grow for as long as the object lives and no method
// clears them, so a test that needs clean lists should start with a new object or clear them
// itself.
class FakeRuntime : public RuntimeHost {
public:
  // A dispatched call as the fake saw it.
  struct DispatchedCall {
    // start_spline_object_control adds its own records under the name "spline".
    std::string dispatcher;  // "sys80", "graph", "sound", "user"
    std::uint8_t group = 0;
    std::uint16_t number = 0;
    std::vector<VmValue> args;
  };

  // Answers handed out in order, per dispatcher; an empty queue answers "not handled".
  std::map<std::string, std::deque<NativeCallResult>> scripted_answers;
  // One list for all dispatchers, so the order between, say, a graph call and a sound call can be
  // checked.
  std::vector<DispatchedCall> calls;
  // Filled by note_native_call alone, independently of `calls`: a call can be in one list without
  // being in the other.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> noted_calls;  // (number, group)

  std::uint32_t clock_ms = 0;  // what now_ms() answers; tests move it

  std::string edit_text;  // what edit_control_text() answers
  std::string edit_control_text() override { return edit_text; }
  // A message box that waits: the next pass that asks takes it.
  bool message_box_pending = false;
  // Reading and clearing happen together, so setting the flag once yields a single true.
  bool take_message_box_pending() override { return std::exchange(message_box_pending, false); }

  // Filled by write_file_bytes and read back by read_user_file and file_text. file_exists does not
  // look here, so a test that needs a written file to be found must also put its name into
  // `plain_files` or `loose_files`.
  std::map<std::string, std::vector<std::uint8_t>> files;  // written files by path
  std::optional<std::string> refuse_writes;                 // when set, writes fail with this text
  std::string root = "C:/game/";                            // configured_root()

  std::map<std::string, script::TpProgram> programs;  // load_program answers, keyed "archive/file"
  // The two lists hold different kinds of names: `loaded` gets the "archive/file" key of each
  // attempt, `freed` the script name stored in the program.
  std::vector<std::string> loaded, freed;
  std::vector<std::vector<VmValue>> program_ex_sizes;  // the sizes of every load_program_ex, in call order
  // Notes the sizes and then goes through load_program, so the attempt is also in `loaded`. The
  // sizes do not influence which program is returned, and they are kept even when none is found.
  std::optional<script::TpProgram> load_program_ex(std::string_view archive, std::string_view file,
                                                   std::span<const VmValue> sizes) override {
    program_ex_sizes.emplace_back(sizes.begin(), sizes.end());
    return load_program(archive, file);
  }

  // --- Host requests: queued under ids, refused and declined as the host layer does ---
  static constexpr std::size_t kHostRequestLimit = 16;
  // Only reported through hosted_session(). host_accept_vm_request does not consult it and queues
  // requests either way.
  bool hosted = false;
  std::set<std::string> existing_files;  // the files a Sys80 0x3C request may name without being queued
  // An accepted request together with the id that answer_host_request needs to complete it.
  struct QueuedRequest {
    std::uint64_t id = 0;
    HostRequest request;
  };
  // Holds requests in the order of acceptance. A test reads the id here and passes it to
  // answer_host_request.
  std::deque<QueuedRequest> host_requests;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> refused_calls;  // (number, group)
  // The first accepted request gets 1, the second 2, so a test can predict ids.
  std::uint64_t next_request_id = 1;
  std::set<std::pair<std::uint8_t, std::uint16_t>> never_for_host;  // (group, number) the host cannot take
  bool hosted_session() override { return hosted; }
  // Permits everything that is not listed in `never_for_host`. This is a separate question from
  // the refusals in host_accept_vm_request, which does not look at that set.
  bool host_may_take_native_call(std::uint8_t group, std::uint16_t number) override {
    return !never_for_host.contains({group, number});
  }
  // Takes the request by value so that it can be moved into the queue once it is accepted.
  HostRequestOffer host_accept_vm_request(HostRequest request) override;
  // Completes a queued request through the VM; the request leaves the queue when the VM took the answer.
  std::expected<void, std::string> answer_host_request(VmThread& root, std::uint64_t id, HostResponse response);

  std::vector<std::string> message_boxes;

  // The four dispatch overrides differ only in the name they pass to answer(). A test must script
  // under exactly that name; answers stored under another spelling are not handed out.
  NativeCallResult dispatch_sys80(NativeCall& call) override { return answer("sys80", call); }
  NativeCallResult dispatch_graph_call(NativeCall& call) override { return answer("graph", call); }
  NativeCallResult dispatch_sound_group(NativeCall& call) override { return answer("sound", call); }
  NativeCallResult dispatch_user_groups(NativeCall& call) override { return answer("user", call); }
  void note_native_call(std::uint16_t number, std::uint8_t group) override { noted_calls.emplace_back(number, group); }

  std::uint32_t now_ms() override { return clock_ms; }

  std::optional<script::TpProgram> load_program(std::string_view archive, std::string_view file) override;
  void free_program(const ProgramRef& program) override;

  std::expected<void, std::string> write_file_bytes(std::string_view path, std::span<const std::uint8_t> bytes) override;
  std::string configured_root() override { return root; }

  void show_message_box(std::optional<std::string_view> title, std::string_view text) override;

  // --- Procedure services: answers the test sets, and what the poll asked ---
  std::int32_t input_bits = 0;  // answered for every scope
  // Both lists keep duplicates, so their length tells how often a scope was sampled or
  // unregistered.
  std::vector<std::uint32_t> sampled_scopes, unregistered_scopes;
  std::int32_t input_gate = 0;
  // window_message_log() returns a view of this vector, so the vector must not be changed while a
  // caller still uses that view.
  std::vector<WindowMessage> window_messages;
  // Answered again on each poll until the test replaces it, unlike the selection answers, which
  // are used up.
  ObjectEvent object_event;
  // Answers of the selection poll handed out in order; an empty queue answers "still selecting".
  std::deque<std::optional<std::vector<VmValue>>> selection_answers;
  // One call of release_selection_hit_item as it was asked, with the first integer of each
  // callback in place of the callback itself.
  struct SelectionPoll {
    std::uint64_t object = 0;
    std::vector<std::int32_t> callback_codes;
    bool released = false;
  };
  std::vector<SelectionPoll> selection_polls;

  bool reveal_running = false;  // finish_message_reveal clears it
  // Counts calls only; ending a display changes no other state of the fake.
  int displays_ended = 0;
  int reveals_finished = 0;
  std::vector<std::uint32_t> window_updates;
  AutoAdvanceSettings auto_settings;

  // One flag stands for all graph controls, since graph_control_active ignores which call it is
  // asked about. stop_screen_shake clears it, so a test that wants an active control afterwards
  // must set it again.
  bool control_active = false;
  int shakes_stopped = 0;
  std::vector<std::pair<std::uint64_t, std::int32_t>> forwarded_callbacks;
  // cancel_native_graph_control records the control but leaves this flag set. A test that expects
  // polling to end after a cancel has to clear it.
  bool object_control_running = false;
  std::vector<std::uint64_t> cancelled_controls;
  std::pair<std::int32_t, std::int32_t> object_control_results{0, 0};
  GraphControlState control_state;

  // The scope is only recorded; the same `input_bits` are answered whichever scope is asked for.
  std::int32_t input_event_bits(std::uint32_t packed_scope) override {
    sampled_scopes.push_back(packed_scope);
    return input_bits;
  }
  void unregister_exact_input_scope(std::uint32_t packed_scope) override { unregistered_scopes.push_back(packed_scope); }
  std::int32_t configured_input_gate() override { return input_gate; }
  std::span<const WindowMessage> window_message_log() override { return window_messages; }
  ObjectEvent poll_object_event() override { return object_event; }
  std::optional<std::vector<VmValue>> release_selection_hit_item(std::uint64_t object,
                                                                 std::span<const ProcedureCallback> callbacks,
                                                                 bool released) override;
  void end_message_display() override { ++displays_ended; }
  bool message_reveal_running() override { return reveal_running; }
  // Counts the call even when no reveal was running, so the counter gives requests to finish, not
  // reveals that were cut short.
  void finish_message_reveal() override {
    ++reveals_finished;
    reveal_running = false;
  }
  void update_message_window(std::uint32_t tick) override { window_updates.push_back(tick); }
  AutoAdvanceSettings auto_advance_settings() override { return auto_settings; }
  bool graph_control_active(std::uint16_t, std::uint8_t) override { return control_active; }
  void stop_screen_shake() override {
    ++shakes_stopped;
    control_active = false;
  }
  // Stores object and value as a pair, which keeps the order in which the callbacks arrived.
  void forward_object_callback(std::uint64_t object, std::int32_t value) override {
    forwarded_callbacks.emplace_back(object, value);
  }
  bool poll_native_object_control(std::uint16_t, std::uint8_t, std::uint64_t, std::uint64_t) override {
    return object_control_running;
  }
  // Of the four arguments only the third, the control, is recorded.
  void cancel_native_graph_control(std::uint16_t, std::uint8_t, std::uint64_t control, std::uint64_t) override {
    cancelled_controls.push_back(control);
  }
  std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t, std::uint8_t, std::uint64_t,
                                                                      std::uint64_t) override {
    return object_control_results;
  }
  GraphControlState graph_control_state(std::uint16_t, std::uint8_t, std::uint64_t) override { return control_state; }

  // --- Text ---
  std::vector<std::int32_t> font_slots;                    // registered slots
  // The whole line is the key, so a text that differs in a single character has no translation.
  std::map<std::string, std::string> translations;          // line -> translation
  std::int32_t spacing = 0;
  // Looks in `font_slots` only. font_slot_face looks in `font_faces`, so a slot that should be
  // registered and also have a face must be put into both.
  bool font_slot_registered(std::int32_t slot) override {
    return std::find(font_slots.begin(), font_slots.end(), slot) != font_slots.end();
  }
  // Returns nothing for a line without an entry. An entry with an empty translation is returned as
  // an empty string.
  std::optional<std::string> translate_dialogue_text(std::string_view text) override {
    const auto it = translations.find(std::string(text));
    // The explicit optional is needed because nullopt and a plain string have no common type for
    // the conditional expression.
    return it == translations.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::int32_t text_spacing() override { return spacing; }

  // --- Input and system back ends: answers the test sets; every call is logged as one line ---
  std::vector<std::string> log;  // "register_input_scope 5", "select_bootstrap root=- archive=system.arc ns=x", ...
  // Both serials stand still until the test moves them; logging, posting or polling an event does
  // not advance them.
  std::int32_t message_serial = 0;
  std::int32_t window_serial = 0;
  // Independent of `descriptor_states`: marking a key as down here does not change what
  // input_descriptor_state answers.
  std::set<std::int32_t> keys_down;
  std::map<std::int32_t, std::int32_t> descriptor_states;
  // Serves two purposes: it answers selection_window_exists and also decides whether
  // draw_icon_batch reports success.
  std::set<std::uint32_t> selection_windows;
  std::int32_t class_level = 0;
  std::int32_t drained_events = 0;
  KeyboardState keyboard{};
  // Used up by poll_queued_event from the front.
  std::deque<QueuedEvent> queued_events;
  std::map<std::int32_t, std::int32_t> objects;  // registered objects by id -> state
  std::set<std::string> directories;
  // Holds names without content, for tests that only ask whether a file exists. delete_file
  // removes names from here as well.
  std::set<std::string> plain_files;             // what file_exists finds
  std::int32_t launcher = 0;
  std::int32_t display_mode = 0;
  std::vector<DesktopRequest> desktop_requests;
  std::deque<DesktopAnswer> desktop_answers;     // handed out in order; empty: refused

  void register_input_scope(std::int32_t scope) override { note("register_input_scope", scope); }
  void reset_input_configuration(std::int32_t value) override { note("reset_input_configuration", value); }
  void set_input_master_gate(std::int32_t value) override { note("set_input_master_gate", value); }
  void set_input_latched_state(std::int32_t value) override { note("set_input_latched_state", value); }
  // Logged as the bare name, since there is no argument that note() could append.
  void sample_configured_input() override { log.emplace_back("sample_configured_input"); }
  void query_and_unregister_input_scope(std::int32_t scope) override { note("query_and_unregister_input_scope", scope); }
  void register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors) override;
  // The mask is logged as a signed number because note() takes one: 0x80000000 appears as
  // -2147483648 here, but as 2147483648 in the line of register_input_class_descriptors.
  std::int32_t query_input_class_level(std::uint32_t class_mask) override {
    note("query_input_class_level", static_cast<std::int32_t>(class_mask));
    return class_level;
  }
  // Nothing is actually drained: `drained_events` is answered again on each call until the test
  // changes it.
  std::int32_t drain_scoped_input_events(std::int32_t descriptor, std::int32_t scope) override {
    log.push_back("drain_scoped_input_events " + std::to_string(descriptor) + " " + std::to_string(scope));
    return drained_events;
  }
  std::int32_t input_message_serial() override { return message_serial; }
  std::int32_t window_message_serial() override { return window_serial; }
  bool query_key_down(std::int32_t descriptor) override { return keys_down.contains(descriptor); }
  // A descriptor without an entry reads as 0. Using find instead of operator[] keeps the query
  // from adding an entry.
  std::int32_t input_descriptor_state(std::int32_t descriptor) override {
    note("input_descriptor_state", descriptor);
    const auto it = descriptor_states.find(descriptor);
    return it == descriptor_states.end() ? 0 : it->second;
  }
  KeyboardState copy_keyboard_state() override { return keyboard; }
  // No click reaches the input state; the call is logged and the fixed value 3 is returned.
  std::int32_t inject_mouse_click(std::int32_t button) override {
    note("inject_mouse_click", button);
    return 3;
  }
  bool selection_window_exists(std::uint32_t handle) override { return selection_windows.contains(handle); }
  std::optional<QueuedEvent> poll_queued_event() override;
  // Writes a log line only. The event does not come back through poll_queued_event unless the test
  // adds it to `queued_events`.
  void post_queued_event(std::int32_t event_code, std::int32_t parameter) override {
    log.push_back("post_queued_event " + std::to_string(event_code) + " " + std::to_string(parameter));
  }
  std::optional<std::int32_t> registered_object_state(std::int32_t object_id) override;
  bool set_registered_object_state(std::int32_t object_id, std::int32_t state) override;
  void queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) override;
  void select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                        std::string_view archive_namespace) override;
  // Finds plain names and loose files by their exact path; archive entries, host files and written
  // files are not searched.
  bool file_exists(std::string_view path) override {
    return plain_files.contains(std::string(path)) || loose_files.contains(std::string(path));
  }
  bool directory_exists(std::string_view path) override { return directories.contains(std::string(path)); }
  void configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) override;
  // The switch is logged as 1 or 0 and has no effect on where the fake looks for files.
  void set_additional_resource_search(bool enabled) override { note("set_additional_resource_search", enabled ? 1 : 0); }
  // Only logged; later lookups do not use the path.
  void prepend_resource_search_path(std::string_view path) override {
    log.push_back("prepend_resource_search_path " + std::string(path));
  }
  std::int32_t effective_display_mode() override { return display_mode; }
  // Height comes before width, in the parameters and in the log line. A screen 800 wide and 600
  // high is logged as "configure_logical_screen_size 600 800".
  void configure_logical_screen_size(std::int32_t height, std::int32_t width) override {
    log.push_back("configure_logical_screen_size " + std::to_string(height) + " " + std::to_string(width));
  }
  std::int32_t launcher_mode() override { return launcher; }
  DesktopAnswer desktop_request(const DesktopRequest& request) override;
  // Installer, registry and shortcut back ends: each call is one line of `desktop_calls` (name and
  // arguments joined by "|"), the requests kept whole; each answers `desktop_answer`.
  std::vector<std::string> desktop_calls;
  // These three lists keep the complete requests, whose lines in `desktop_calls` carry nothing but
  // the method name.
  std::vector<InstallerWorkflowRequest> installer_workflows;
  std::vector<InstallationProcedureRequest> installation_procedures;
  std::vector<ShortcutWorkflowRequest> shortcut_workflows;
  bool desktop_answer = true;
  // The answer of run_installation_procedure, which does not use `desktop_answer`.
  std::optional<std::int32_t> procedure_answer;
  // The answer of read_installed_folder; nothing stands for a product that is not installed.
  std::optional<std::string> installed_folder;
  bool run_installer_workflow(const InstallerWorkflowRequest& request) override;
  std::optional<std::int32_t> run_installation_procedure(const InstallationProcedureRequest& request) override;
  bool append_uninstall_list_entries(std::string_view root, std::span<const std::string> entries) override;
  bool remove_uninstall_listed_files(std::string_view root, std::span<const std::string> exclusions) override;
  void set_uninstaller_product(std::string_view product) override;
  std::optional<std::string> read_installed_folder(std::string_view vendor, std::string_view product) override;
  bool delete_installed_registry_key(std::string_view vendor, std::string_view product) override;
  bool register_file_association(const FileAssociation& association) override;
  bool create_special_folder_shortcut(std::int32_t kind, std::optional<std::string_view> group, std::string_view name,
                                      std::string_view target) override;
  bool create_shortcut(std::optional<std::string_view> group, std::string_view name, std::string_view target) override;
  bool run_shortcut_installer_workflow(const ShortcutWorkflowRequest& request) override;
  void remove_installer_shortcuts(std::string_view primary_name, std::string_view group, std::string_view secondary_name,
                                  bool remove_group) override;
  // The window position; a restore answers `restored_window` when set, else the position unchanged.
  std::pair<std::int32_t, std::int32_t> window = {0, 0};
  std::optional<std::pair<std::int32_t, std::int32_t>> restored_window;
  std::vector<std::pair<std::int32_t, std::int32_t>> window_restores;
  std::pair<std::int32_t, std::int32_t> window_position() override { return window; }
  // Records the request but does not move `window`, so window_position() keeps its old answer.
  // Without a preset, restoring to (10, 20) answers (10, 20).
  std::pair<std::int32_t, std::int32_t> restore_window_position(std::int32_t x, std::int32_t y) override {
    window_restores.emplace_back(x, y);
    return restored_window.value_or(std::pair{x, y});
  }

  // --- Sound and user back ends: answers the test sets, and what they were asked ---
  std::map<std::int32_t, BgmState> bgm_states;  // by channel; others answer the default (1, 0)
  // One call of register_memory_se, with its own copy of the sound bytes.
  struct RegisteredSe {
    std::int32_t channel = 0;
    std::vector<std::uint8_t> bytes;
    std::int32_t start_parameter = 0;
    double gain = 0;
    double rate = 0;
  };
  std::vector<RegisteredSe> registered_se;
  // The result reported for a registration. The sound is stored in `registered_se` even when this
  // is false.
  bool se_registers = true;
  // Answers both font queries. The option passed to the second is recorded but does not filter the
  // list.
  std::vector<std::string> fonts;
  std::vector<std::int32_t> font_options;  // the options of font_families_with_option
  // While this is empty, create_modeless_dialog reports that no dialog was made, although the
  // state it was given is still recorded.
  std::optional<std::int32_t> modeless_handle;
  std::vector<std::array<std::int32_t, 9>> modeless_states;
  ModelessDialogPoll modeless_poll;
  // Must be filled by the test. configure_spline does not add its handle, so spline_exists stays
  // false after a configuration.
  std::set<std::int32_t> splines;
  std::vector<std::vector<SplinePoint>> configured_splines;
  std::int32_t spline_status = 0;
  SplineSample spline_sample;
  // One call of apply_particle_frame_tables. `count` is kept as it was passed and is not compared
  // with the length of the two tables.
  struct FrameTables {
    std::int32_t handle = 0;
    std::int32_t count = 0;
    std::vector<std::int32_t> first, second;
  };
  std::vector<FrameTables> frame_tables;
  std::int32_t frame_table_status = 0;
  std::map<std::string, std::vector<std::uint8_t>> resources;  // load_file_bytes answers these first, keyed "archive/name"
  std::vector<std::vector<VmValue>> reported_user_calls;       // report_suppressed_message_box's args

  // A channel without an entry gets a default BgmState, and asking does not create one.
  BgmState bgm_state(std::int32_t channel) override {
    const auto it = bgm_states.find(channel);
    return it == bgm_states.end() ? BgmState{} : it->second;
  }
  bool register_memory_se(std::int32_t channel, std::span<const std::uint8_t> bytes, std::int32_t start_parameter,
                          double gain, double rate) override {
    // The values are matched to the members by position. `gain` and `rate` have the same type, so
    // swapping either pair in only one place would still compile and mix them up.
    registered_se.push_back(RegisteredSe{channel, {bytes.begin(), bytes.end()}, start_parameter, gain, rate});
    return se_registers;
  }
  std::vector<std::string> font_families() override { return fonts; }
  std::vector<std::string> font_families_with_option(std::int32_t option) override {
    font_options.push_back(option);
    return fonts;
  }
  std::optional<std::int32_t> create_modeless_dialog(const std::array<std::int32_t, 9>& state) override {
    modeless_states.push_back(state);
    return modeless_handle;
  }
  ModelessDialogPoll poll_modeless_dialog(std::int32_t) override { return modeless_poll; }
  bool spline_exists(std::int32_t handle) override { return splines.contains(handle); }
  // Keeps the points only. Both leading numbers are dropped, so a test can tell configurations
  // apart only by their order.
  std::int32_t configure_spline(std::int32_t, std::int32_t, std::span<const SplinePoint> points) override {
    configured_splines.emplace_back(points.begin(), points.end());
    return spline_status;
  }
  SplineSample sample_spline(std::int32_t, std::int32_t) override { return spline_sample; }
  // Copies both tables, since the spans belong to the caller, and answers the preset status
  // without interpreting the values.
  std::int32_t apply_particle_frame_tables(std::int32_t handle, std::int32_t count, std::span<const std::int32_t> first,
                                           std::span<const std::int32_t> second) override {
    frame_tables.push_back(FrameTables{handle, count, {first.begin(), first.end()}, {second.begin(), second.end()}});
    return frame_table_status;
  }
  // Records the arguments and then still runs the base class version, so its behaviour remains
  // part of the test.
  void report_suppressed_message_box(const NativeCall& call) override {
    reported_user_calls.push_back(call.args);
    RuntimeHost::report_suppressed_message_box(call);
  }

  // --- Graph back ends: small bitmaps, icon-input processors and queues; every call is logged in `graph_log` ---
  struct Bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The default of 2 means 4 bytes per pixel, as it takes the last branch of bytes_per_pixel.
    std::int32_t format = 2;
    std::vector<std::uint8_t> pixels;  // packed, bytes_per_pixel(format) a pixel
    // Empty until set_bitmap_aux_pair is called, and empty again once a bitmap is created under
    // the same number.
    std::optional<std::pair<std::int32_t, std::int32_t>> aux;
  };
  // Format 1 takes 3 bytes and format 3 takes 1; any other value, including an unknown one, counts
  // as 4. Sizes, row lengths and pixel offsets all rest on this, so a new format has to be added
  // here first.
  static std::int32_t bytes_per_pixel(std::int32_t format) { return format == 1 ? 3 : format == 3 ? 1 : 4; }
  // State of one icon-input processor. Being in `processors` is what makes a handle a processor;
  // the fields only supply the answers.
  struct Processor {
    bool extended = false;
    std::array<std::int32_t, 6> state{};
    // Stays at -1 until the test sets a group; icon_input_current_group returns it as a value, not
    // as nothing.
    std::int32_t current_group = -1;
    std::vector<std::int32_t> selections;
    // Taken from the front, one per poll_icon_input_state call.
    std::deque<std::array<std::int32_t, 3>> events;
  };
  std::vector<std::string> graph_log;
  // Besides holding pixels, this map decides which frames configure_caret_frames accepts.
  std::map<std::int32_t, Bitmap> bitmaps;
  // There are two levels: an empty outer optional means that nothing is preset, while a set one
  // may hold either the bytes or an error code to return.
  std::optional<std::expected<std::vector<std::uint8_t>, std::int32_t>> encode_answer;  // else the pixels
  bool map_accepts = true;
  // Holds the tiles of the latest upload only.
  std::vector<std::uint16_t> uploaded_tiles;
  std::optional<bool> cache_admits;  // nothing: the runtime has no surface cache
  std::map<std::int32_t, std::array<std::int32_t, 4>> window_regions;
  // Starts as a success with an empty list, so an object property can be queried without any
  // preparation.
  std::expected<std::vector<std::int32_t>, std::int32_t> property_answer = std::vector<std::int32_t>{};
  std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> composite_positions;
  std::optional<std::pair<std::int32_t, std::int32_t>> landscape_hit;  // (column, line)
  std::optional<std::string> landscape_error;  // when set, the hit test and the cell value fail with it
  std::map<std::array<std::int32_t, 3>, std::int32_t> landscape_cells;  // (landscape, line, column)
  std::vector<std::int32_t> landscape_records;  // every record value handed to a landscape back end, in order
  std::pair<std::string, std::int32_t> ruby_answer;
  std::vector<std::int32_t> text_values;
  TextOutputValues text_outputs;
  std::vector<TextFragment> fragments;
  std::map<std::int32_t, std::string> font_faces;  // slot -> face
  bool window_draws = true;
  // Opening and attaching fail with -1 until the test supplies a result, so a movie test must set
  // both to get past them.
  std::expected<OpenedMovie, std::int32_t> movie_open = std::unexpected(-1);
  std::expected<std::int32_t, std::int32_t> movie_attach = std::unexpected(-1);
  std::pair<std::int32_t, std::int32_t> movie_start{0, 0};
  std::optional<std::int32_t> movie_slot_position;
  BitmapMoviePosition bitmap_position;
  // Building a curve under a known identifier replaces its points, so no history is kept here.
  std::map<std::int32_t, std::array<std::int32_t, 6>> tone_curves;
  std::expected<std::int64_t, std::string> selection_answer = std::int64_t{0x70000001};
  std::vector<SelectionRequest> drawn_selections;
  std::map<std::int32_t, Processor> processors;
  // What the object polls answer for handles that are no processor (0 / all zero when absent).
  std::map<std::int32_t, std::int32_t> object_states;
  // Not used up by polling: a handle keeps giving the same three numbers until the test changes
  // them.
  std::map<std::int32_t, std::array<std::int32_t, 3>> object_events;
  // Processor and window layouts share this list, and the number alone does not tell which method
  // added an entry. Tests have to go by order or use distinct numbers.
  std::vector<std::pair<std::int32_t, GraphInputDescriptor>> configured_layouts;  // processor or window
  std::vector<std::vector<std::array<std::int32_t, 4>>> icon_batches;
  // Holds the latest words for each slot; assigning a slot again overwrites them.
  std::map<std::int32_t, std::array<std::int32_t, 24>> key_slots;
  // Holds the frames of the latest background effect only.
  std::vector<std::int32_t> effect_bitmaps;
  std::vector<std::vector<std::array<std::int32_t, 4>>> spline_points;
  // unregister_exact_input_scope does not remove anything here; it adds to `unregistered_scopes`.
  // To learn which scopes are still registered, a test has to compare the two lists.
  std::vector<std::uint32_t> registered_scopes;
  bool input_gate_trace = false;
  std::vector<std::array<std::uint32_t, 9>> input_gates;
  std::optional<GraphInputDescriptor> compact_layout;  // read_icon_layout_record's answer (else it fails)
  bool extended_layout_empty = false;

  BitmapInfo query_bitmap_info(std::int32_t bitmap) override;
  bool create_bitmap_from_pixels(std::int32_t bitmap, std::int32_t width, std::int32_t height, std::int32_t format,
                                 std::span<const std::uint8_t> pixels) override;
  bool create_zeroed_bitmap(std::int32_t bitmap, std::int32_t width, std::int32_t height, std::int32_t format) override;
  std::optional<std::span<const std::uint8_t>> read_bitmap_pixels(std::int32_t bitmap, std::uint32_t capacity) override;
  std::optional<std::uint32_t> read_bitmap_pixel(std::int32_t bitmap, std::int32_t x, std::int32_t y) override;
  std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(std::int32_t bitmap, std::int32_t format,
                                                                               std::int32_t parameter) override;
  std::expected<std::int32_t, std::string> decode_bitmap_buffer(std::int32_t bitmap, std::string_view first_key,
                                                                std::string_view second_key,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::int32_t flag) override;
  bool set_bitmap_aux_pair(std::int32_t bitmap, std::int32_t x, std::int32_t y) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(std::int32_t bitmap) override;
  bool upload_map_tiles(std::int32_t map, std::int32_t width, std::int32_t height,
                        std::span<const std::uint16_t> tiles) override;
  std::optional<std::int32_t> configure_caret_frames(std::uint32_t table, std::int32_t count,
                                                     std::span<const std::int32_t> frames) override;
  std::int32_t register_bg_resource_data(std::string_view name_space, std::string_view name,
                                         std::span<const std::uint8_t> bytes) override;
  std::optional<bool> dc_cache_insert(std::string_view name_space, std::string_view name,
                                      std::span<const std::uint8_t> bytes) override;
  std::optional<std::array<std::int32_t, 4>> window_valid_region(std::int32_t window) override;
  std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(std::int32_t object, std::int32_t parameter,
                                                                             std::int32_t argument) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> object_composite_position(std::int32_t object) override;
  std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> hit_test_landscape(
      std::int32_t landscape, std::int32_t mode) override;
  std::expected<void, std::string> configure_landscape_parts(std::int32_t landscape, std::int32_t bitmap,
                                                             std::span<const std::array<std::int32_t, 5>> parts,
                                                             std::int32_t spacing,
                                                             std::span<const std::array<std::int32_t, 34>> columns) override;
  std::expected<void, std::string> configure_landscape_map(std::int32_t landscape, std::int32_t width, std::int32_t height,
                                                           std::span<const std::int32_t> cells) override;
  std::expected<void, std::string> configure_landscape_guides(std::int32_t landscape, std::int32_t bitmap,
                                                              std::span<const std::array<std::int32_t, 5>> guides) override;
  std::expected<void, std::string> set_landscape_cell_guides(std::int32_t landscape,
                                                             std::span<const std::pair<std::int32_t, std::int32_t>> points,
                                                             std::int32_t layer, std::int32_t guide,
                                                             std::int32_t value) override;
  std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(std::int32_t landscape, std::int32_t line,
                                                                             std::int32_t column) override;
  std::pair<std::string, std::int32_t> collect_ruby_matches(std::span<const std::uint8_t> text) override;
  // Returns a copy and leaves `text_values` in place, so the same values are pending on each call.
  std::vector<std::int32_t> pending_text_values() override { return text_values; }
  TextOutputValues text_output_values() override { return text_outputs; }
  // Hands over the fragments and leaves the list empty, so a second call without new fragments
  // gets none.
  std::vector<TextFragment> take_text_fragments() override { return std::exchange(fragments, {}); }
  std::expected<void, std::string> register_named_font_transform(std::string_view face,
                                                                 const std::array<std::int32_t, 5>& values) override;
  std::optional<std::string> font_slot_face(std::int32_t slot) override;
  bool open_message_window(std::int32_t window, std::span<const std::vector<std::uint8_t>> items,
                           std::int32_t column_count, std::int32_t layout_mode, std::int32_t text_style,
                           bool flag) override;
  std::expected<OpenedMovie, std::int32_t> open_movie_resource(std::string_view archive,
                                                              std::string_view resource) override;
  std::expected<std::int32_t, std::int32_t> attach_movie_resource(std::int32_t) override { return movie_attach; }
  std::pair<std::int32_t, std::int32_t> start_movie(std::int32_t) override { return movie_start; }
  std::optional<std::int32_t> movie_position(std::int32_t) override { return movie_slot_position; }
  BitmapMoviePosition bitmap_movie_position(std::int32_t) override { return bitmap_position; }
  void build_tone_curve(std::int32_t identifier, const std::array<std::int32_t, 6>& points) override {
    tone_curves[identifier] = points;
  }
  // True only if a curve was stored under the identifier, so removing it a second time gives
  // false.
  bool remove_tone_curve(std::int32_t identifier) override { return tone_curves.erase(identifier) != 0; }
  std::expected<std::int64_t, std::string> draw_selection_window(const SelectionRequest& request) override;
  std::expected<void, std::string> set_selection_column_layout(std::int32_t window,
                                                               const std::array<std::int32_t, 16>& layout) override;
  std::optional<bool> icon_input_processor(std::int32_t processor) override;
  // Recording a layout does not create an entry in `processors`; icon_input_processor keeps
  // answering nothing until the test adds one.
  void configure_icon_input_processor(std::int32_t processor, const GraphInputDescriptor& descriptor) override {
    configured_layouts.emplace_back(processor, descriptor);
  }
  void configure_surface_controls(std::int32_t window, const GraphInputDescriptor& descriptor) override {
    configured_layouts.emplace_back(window, descriptor);
  }
  bool draw_icon_batch(std::int32_t window, std::span<const std::array<std::int32_t, 4>> icons) override;
  std::array<std::int32_t, 6> icon_input_state(std::int32_t processor) override;
  std::optional<std::int32_t> icon_input_current_group(std::int32_t processor) override;
  std::optional<std::vector<std::int32_t>> icon_input_group_selections(std::int32_t processor) override;
  std::array<std::int32_t, 3> poll_icon_input_state(std::int32_t processor) override;
  void set_key_assignment_slot(std::int32_t slot, const std::array<std::int32_t, 24>& words) override {
    key_slots[slot] = words;
  }
  std::expected<void, std::string> background_effect_call(std::int32_t code, const std::array<std::int32_t, 3>& parameters,
                                                          std::span<const std::int32_t> bitmaps) override;
  NativeCallResult start_spline_object_control(NativeCall& call,
                                               std::span<const std::array<std::int32_t, 4>> points) override;
  void register_exact_input_scope(std::uint32_t packed_scope) override { registered_scopes.push_back(packed_scope); }
  bool input_gate_trace_enabled() override { return input_gate_trace; }
  // Records the words whether or not `input_gate_trace` is set; it is up to the caller to ask
  // input_gate_trace_enabled() first.
  void record_input_gate(const std::array<std::uint32_t, 9>& words) override { input_gates.push_back(words); }
  std::expected<GraphInputDescriptor, std::string> read_icon_layout_record(VmThread& thread,
                                                                           std::uint32_t address) override;
  // Ignores the thread and the address, and reports the preset flag as a success.
  std::expected<bool, std::string> extended_icon_layout_is_empty(VmThread&, std::uint32_t) override {
    return extended_layout_empty;
  }
  // --- Clocks, names, files and programs of the built-ins: answers the test sets ---
  std::optional<std::uint64_t> monotonic;             // monotonic_ns(); nothing: a replayed run
  // A metric without an entry reads as 0.
  std::map<std::int32_t, std::int32_t> metrics;       // performance_metric by metric
  std::vector<std::int32_t> profiling_switches;       // set_performance_profiling, in order
  std::pair<std::uint32_t, std::uint32_t> metric_display{800, 600};
  std::string user = "player", computer = "HOST";
  std::pair<std::uint32_t, std::uint32_t> desktop{1920, 1080};
  // Also receives the names of mutexes this runtime gives out, so one set answers for both kinds
  // of holder.
  std::set<std::string> held_mutexes;                 // names another holder has
  std::map<HostMutexHandle, std::string> mutexes;     // handles this runtime gave out
  // Handles start at 100 and count upwards; a released handle is not given out again.
  HostMutexHandle next_mutex = 100;
  // read_script_file and hash_file look here only, while read_user_file comes here after the
  // written files.
  std::map<std::string, std::vector<std::uint8_t>> script_files;  // hash_file, read_script_file, user files
  // The pattern is compared as plain text. A listing stored under "*.dat" is found by asking for
  // "*.dat" and by no other spelling.
  std::map<std::string, std::vector<std::string>> file_listings;  // enumerate_files by pattern
  std::map<std::string, std::vector<std::string>> directory_listings;
  std::map<std::string, std::vector<std::string>> resource_listings;
  std::map<std::int32_t, std::string> special_folders;
  std::optional<std::string> dropped_file;
  std::set<std::string> writable_folders;
  std::optional<std::string> game_executable;
  std::set<std::string> game_files;                   // game_file_exists
  std::string game_identifier = "GAME";

  std::optional<std::uint64_t> monotonic_ns() override { return monotonic; }
  void set_performance_profiling(std::int32_t enabled) override { profiling_switches.push_back(enabled); }
  std::pair<std::uint32_t, std::uint32_t> metric_display_size() override { return metric_display; }
  std::int32_t performance_metric(std::int32_t metric) override {
    const auto it = metrics.find(metric);
    return it == metrics.end() ? 0 : it->second;
  }
  std::string user_name() override { return user; }
  std::string computer_name() override { return computer; }
  std::pair<std::uint32_t, std::uint32_t> desktop_size() override { return desktop; }
  // Fails when the name is already held; otherwise it marks the name as held and gives out a
  // handle. Creating "m" gives 100, creating "m" again fails without using up a handle, and after
  // a release the next creation gives 101.
  std::optional<HostMutexHandle> create_named_mutex(std::string_view name) override {
    log.push_back("create_named_mutex " + std::string(name));
    if (held_mutexes.contains(std::string(name))) return std::nullopt;
    // Without this, a second creation of the same name would succeed.
    held_mutexes.insert(std::string(name));
    mutexes[next_mutex] = std::string(name);
    return next_mutex++;
  }
  // Frees the name so that it can be created again, and forgets the handle.
  void release_named_mutex(HostMutexHandle handle) override {
    log.push_back("release_named_mutex " + std::to_string(handle));
    // The name has to be looked up while the handle is still in the map, so this must come before
    // the next line.
    held_mutexes.erase(mutexes[handle]);
    mutexes.erase(handle);
  }
  // Runs the whole file through one step on top of the `state` passed in, so a caller can feed the
  // result into the next file. A missing file gives nothing and leaves the caller to decide about
  // its state.
  std::optional<RollingHash> hash_file(std::string_view path, RollingHash state) override {
    log.push_back("hash_file " + std::string(path));
    const auto it = script_files.find(std::string(path));
    if (it == script_files.end()) return std::nullopt;
    return rolling_hash_step(state, it->second);
  }
  // The recursive flag only changes the log line, not the listing returned.
  std::vector<std::string> enumerate_files(std::string_view pattern, bool recursive) override {
    log.push_back("enumerate_files " + std::string(pattern) + (recursive ? " recursive" : ""));
    // operator[] makes an empty listing for an unknown pattern, so the caller sees no files and no
    // error.
    return file_listings[std::string(pattern)];
  }
  std::vector<std::string> enumerate_directories(std::string_view pattern) override {
    return directory_listings[std::string(pattern)];
  }
  // Here an unknown pattern gives nothing, which differs from a known pattern with an empty
  // listing. The file and directory listings do not make that distinction.
  std::optional<std::vector<std::string>> enumerate_resources(std::string_view pattern) override {
    const auto it = resource_listings.find(std::string(pattern));
    if (it == resource_listings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> special_folder_path(std::int32_t kind) override {
    const auto it = special_folders.find(kind);
    if (it == special_folders.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> query_dropped_file() override { return dropped_file; }
  // A folder is writable only if the test listed it. This does not affect write_file_bytes, which
  // goes by `refuse_writes`.
  bool test_path_writable(std::string_view folder) override {
    log.push_back("test_path_writable " + std::string(folder));
    return writable_folders.contains(std::string(folder));
  }
  // Does not see files written during the test, unlike read_user_file, and does not add to
  // `file_reads`.
  std::optional<std::vector<std::uint8_t>> read_script_file(std::string_view path) override {
    const auto it = script_files.find(std::string(path));
    if (it == script_files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> find_game_executable() override { return game_executable; }
  // Read string-pointer lists from memory (zero-terminated, as the data services will) instead of
  // failing as the unbuilt data services do.
  bool pointer_lists = false;
  // Reads memory only when `pointer_lists` is set; the group and number matter only to the base
  // class version.
  std::expected<std::vector<std::string>, std::string> read_string_pointer_list(VmThread& thread, std::uint8_t group,
                                                                                std::uint16_t number, std::uint32_t address,
                                                                                std::uint32_t max_count) override;
  // Logs the components after the name, in their given order. No archive is built, so entries must
  // still be supplied under the name that will be asked for.
  void register_composite_archive(std::string_view name, std::span<const std::string> components) override {
    std::string line = "register_composite_archive " + std::string(name);
    for (const std::string& c : components) line += " " + c;
    log.push_back(line);
  }
  void launch_process(std::string_view folder, std::string_view program_path) override {
    log.push_back("launch_process " + std::string(folder) + " | " + std::string(program_path));
  }
  // Shares its name with the overload further down, which takes a subdirectory and returns
  // nothing. Both log lines start with "retry_quit_prompt", so a test tells them apart by the text
  // that follows.
  std::int32_t retry_quit_prompt(std::string_view text) override {
    log.push_back("retry_quit_prompt " + std::string(text));
    return 0;
  }
  // Opens nothing and reports failure, so calling code takes its path for a failed launch.
  bool shell_open(std::string_view text) override {
    log.push_back("shell_open " + std::string(text));
    return false;
  }
  // Missing arguments are logged as "-", for example "schedule_restart dir | cmd | -".
  void schedule_restart(std::string_view folder, std::string_view command,
                        std::optional<std::string_view> arguments) override {
    log.push_back("schedule_restart " + std::string(folder) + " | " + std::string(command) + " | " +
                  (arguments ? std::string(*arguments) : std::string("-")));
  }
  bool game_file_exists(std::string_view path) override { return game_files.contains(std::string(path)); }
  std::string game_id() override { return game_identifier; }

  // --- Files behind the file natives: kept in memory; reads are counted, changes logged ---
  using Bytes = std::vector<std::uint8_t>;
  // Shared by read_loose_file, load_file_bytes, file_exists and delete_file, so one entry here is
  // seen by all four.
  std::map<std::string, Bytes> loose_files;                        // by exact script path
  // Keyed by a pair, so entries are added as {archive, entry} and not as a joined path.
  std::map<std::pair<std::string, std::string>, Bytes> archive_entries;  // (archive, entry)
  std::map<std::string, Bytes> host_files;                         // what read_host_file finds
  std::vector<std::string> media_roots;
  // Set by request_exit and not cleared by the fake.
  bool exit_requested = false;
  std::uint64_t generation = 1;  // moved by every write and delete
  bool keeps_generation = true;  // false: the fake reports no file generation
  // Counts searches of a map, including misses, so a single call that falls through to a second
  // map adds two.
  int file_reads = 0;            // loose, entry, user, resource and host reads together
  std::optional<Bytes> read_loose_file(std::string_view path) override;
  std::optional<Bytes> read_archive_entry(std::string_view archive, std::string_view file) override;
  // Tests for the key without copying the bytes and without counting a read.
  bool archive_entry_exists(std::string_view archive, std::string_view file) override {
    return archive_entries.contains({std::string(archive), std::string(file)});
  }
  // The written files, then script_files.
  std::optional<Bytes> read_user_file(std::string_view path) override;
  // An empty archive: the loose file; else the entry, with a loose file of the same name first.
  std::optional<Bytes> load_file_bytes(std::string_view archive, std::string_view file) override;
  std::optional<Bytes> read_host_file(std::string_view path) override;
  bool delete_file(std::string_view directory, std::string_view file) override;
  // Logged as well, so a test can count how often the roots were asked for.
  std::vector<std::string> removable_media_roots() override {
    log.emplace_back("removable_media_roots");
    return media_roots;
  }
  void retry_quit_prompt(std::string_view subdirectory, std::string_view prompt) override {
    log.push_back("retry_quit_prompt " + std::string(subdirectory) + " " + std::string(prompt));
  }
  void request_exit() override { exit_requested = true; }
  // Returns the current counter, or nothing when `keeps_generation` is off. A caller that caches
  // by generation can then be tested without one.
  std::optional<std::uint64_t> file_generation() override {
    return keeps_generation ? std::optional<std::uint64_t>(generation) : std::nullopt;
  }

  // The text of a written file, or nothing.
  [[nodiscard]] std::optional<std::string> file_text(const std::string& path) const;

private:
  // Records the call and takes the next answer scripted under `dispatcher`; the dispatch overrides
  // above are thin wrappers around it.
  NativeCallResult answer(const std::string& dispatcher, NativeCall& call);
  // Writes the name and one number with a space between them, so note("register_input_scope", 5)
  // logs "register_input_scope 5". Wider or unsigned values have to be converted by the caller.
  void note(const char* what, std::int32_t value) { log.push_back(std::string(what) + " " + std::to_string(value)); }
};

}  // namespace quillmere::vm::testing
