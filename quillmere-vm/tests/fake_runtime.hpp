#pragma once
// A recording stand-in for the engine runtime behind `RuntimeHost`: scripted dispatcher answers, a
// millisecond clock the test moves, files kept in memory, and a record of every call.

#include <algorithm>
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

class FakeRuntime : public RuntimeHost {
public:
  // A dispatched call as the fake saw it.
  struct DispatchedCall {
    std::string dispatcher;  // "sys80", "graph", "sound", "user"
    std::uint8_t group = 0;
    std::uint16_t number = 0;
    std::vector<VmValue> args;
  };

  // Answers handed out in order, per dispatcher; an empty queue answers "not handled".
  std::map<std::string, std::deque<NativeCallResult>> scripted_answers;
  std::vector<DispatchedCall> calls;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> noted_calls;  // (number, group)

  std::uint32_t clock_ms = 0;  // what now_ms() answers; tests move it

  std::map<std::string, std::vector<std::uint8_t>> files;  // written files by path
  std::optional<std::string> refuse_writes;                 // when set, writes fail with this text
  std::string root = "C:/game/";                            // configured_root()

  std::map<std::string, script::TpProgram> programs;  // load_program answers, keyed "archive/file"
  std::vector<std::string> loaded, freed;
  std::vector<std::vector<VmValue>> program_ex_sizes;  // the sizes of every load_program_ex, in call order
  std::optional<script::TpProgram> load_program_ex(std::string_view archive, std::string_view file,
                                                   std::span<const VmValue> sizes) override {
    program_ex_sizes.emplace_back(sizes.begin(), sizes.end());
    return load_program(archive, file);
  }

  // --- Host requests: queued under ids, refused and declined as the host layer does ---
  static constexpr std::size_t kHostRequestLimit = 16;
  bool hosted = false;
  std::set<std::string> existing_files;  // the files a Sys80 0x3C request may name without being queued
  struct QueuedRequest {
    std::uint64_t id = 0;
    HostRequest request;
  };
  std::deque<QueuedRequest> host_requests;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> refused_calls;  // (number, group)
  std::uint64_t next_request_id = 1;
  bool hosted_session() override { return hosted; }
  HostRequestOffer host_accept_vm_request(HostRequest request) override;
  // Completes a queued request through the VM; the request leaves the queue when the VM took the answer.
  std::expected<void, std::string> answer_host_request(VmThread& root, std::uint64_t id, HostResponse response);

  std::vector<std::string> message_boxes;

  // Answers of opcode 0xD0 handed out in order; an empty queue answers "done without a value".
  std::deque<LogicCallResult> logic_answers;
  std::vector<std::uint8_t> logic_calls;
  LogicCallResult dispatch_logic(VmThread&, std::uint8_t id) override {
    logic_calls.push_back(id);
    if (logic_answers.empty()) return LogicCallResult::no_value();
    LogicCallResult answer = std::move(logic_answers.front());
    logic_answers.pop_front();
    return answer;
  }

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
  std::vector<std::uint32_t> sampled_scopes, unregistered_scopes;
  std::int32_t input_gate = 0;
  std::vector<WindowMessage> window_messages;
  ObjectEvent object_event;
  // Answers of the selection poll handed out in order; an empty queue answers "still selecting".
  std::deque<std::optional<std::vector<VmValue>>> selection_answers;
  struct SelectionPoll {
    std::uint64_t object = 0;
    std::vector<std::int32_t> callback_codes;
    bool released = false;
  };
  std::vector<SelectionPoll> selection_polls;

  bool reveal_running = false;  // finish_message_reveal clears it
  int displays_ended = 0;
  int reveals_finished = 0;
  std::vector<std::uint32_t> window_updates;
  AutoAdvanceSettings auto_settings;

  bool control_active = false;
  int shakes_stopped = 0;
  std::vector<std::pair<std::uint64_t, std::int32_t>> forwarded_callbacks;
  bool object_control_running = false;
  std::vector<std::int32_t> cancelled_controls;
  std::pair<std::int32_t, std::int32_t> object_control_results{0, 0};
  GraphControlState control_state;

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
  void forward_object_callback(std::uint64_t object, std::int32_t value) override {
    forwarded_callbacks.emplace_back(object, value);
  }
  bool poll_native_object_control(std::uint16_t, std::uint8_t, std::int32_t, std::uint64_t) override {
    return object_control_running;
  }
  void cancel_native_graph_control(std::uint16_t, std::uint8_t, std::int32_t control, std::uint64_t) override {
    cancelled_controls.push_back(control);
  }
  std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t, std::uint8_t,
                                                                      std::uint64_t) override {
    return object_control_results;
  }
  GraphControlState graph_control_state(std::uint16_t, std::uint8_t, std::int32_t) override { return control_state; }

  // --- Text ---
  std::vector<std::int32_t> font_slots;                    // registered slots
  std::map<std::string, std::string> translations;          // line -> translation
  std::int32_t spacing = 0;
  bool font_slot_registered(std::int32_t slot) override {
    return std::find(font_slots.begin(), font_slots.end(), slot) != font_slots.end();
  }
  std::optional<std::string> translate_dialogue_text(std::string_view text) override {
    const auto it = translations.find(std::string(text));
    return it == translations.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::int32_t text_spacing() override { return spacing; }

  // --- Input and system back ends: answers the test sets; every call is logged as one line ---
  std::vector<std::string> log;  // "register_input_scope 5", "select_bootstrap root=- archive=system.arc ns=x", ...
  std::int32_t message_serial = 0;
  std::int32_t window_serial = 0;
  std::set<std::int32_t> keys_down;
  std::map<std::int32_t, std::int32_t> descriptor_states;
  std::set<std::uint32_t> selection_windows;
  std::int32_t class_level = 0;
  std::int32_t drained_events = 0;
  KeyboardState keyboard{};
  std::deque<QueuedEvent> queued_events;
  std::map<std::int32_t, std::int32_t> objects;  // registered objects by id -> state
  std::set<std::string> directories;
  std::set<std::string> plain_files;             // what file_exists finds
  bool launcher = false;
  std::int32_t display_mode = 0;
  std::vector<DesktopRequest> desktop_requests;
  std::deque<DesktopAnswer> desktop_answers;     // handed out in order; empty: refused
  // Data services: scripted answers by call number (an empty queue keeps the default failure).
  std::map<std::uint16_t, std::deque<VmValue>> data_answers;
  std::vector<std::pair<std::uint16_t, std::vector<VmValue>>> data_calls;

  void register_input_scope(std::int32_t scope) override { note("register_input_scope", scope); }
  void reset_input_configuration(std::int32_t value) override { note("reset_input_configuration", value); }
  void set_input_master_gate(std::int32_t value) override { note("set_input_master_gate", value); }
  void set_input_latched_state(std::int32_t value) override { note("set_input_latched_state", value); }
  void sample_configured_input() override { log.emplace_back("sample_configured_input"); }
  void query_and_unregister_input_scope(std::int32_t scope) override { note("query_and_unregister_input_scope", scope); }
  void register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors) override;
  std::int32_t query_input_class_level(std::uint32_t class_mask) override {
    note("query_input_class_level", static_cast<std::int32_t>(class_mask));
    return class_level;
  }
  std::int32_t drain_scoped_input_events(std::int32_t descriptor, std::int32_t scope) override {
    log.push_back("drain_scoped_input_events " + std::to_string(descriptor) + " " + std::to_string(scope));
    return drained_events;
  }
  std::int32_t input_message_serial() override { return message_serial; }
  std::int32_t window_message_serial() override { return window_serial; }
  bool query_key_down(std::int32_t descriptor) override { return keys_down.contains(descriptor); }
  std::int32_t input_descriptor_state(std::int32_t descriptor) override {
    note("input_descriptor_state", descriptor);
    const auto it = descriptor_states.find(descriptor);
    return it == descriptor_states.end() ? 0 : it->second;
  }
  KeyboardState copy_keyboard_state() override { return keyboard; }
  std::int32_t inject_mouse_click(std::int32_t button) override {
    note("inject_mouse_click", button);
    return 3;
  }
  bool selection_window_exists(std::uint32_t handle) override { return selection_windows.contains(handle); }
  std::optional<QueuedEvent> poll_queued_event() override;
  void post_queued_event(std::int32_t event_code, std::int32_t parameter) override {
    log.push_back("post_queued_event " + std::to_string(event_code) + " " + std::to_string(parameter));
  }
  std::optional<std::int32_t> registered_object_state(std::int32_t object_id) override;
  bool set_registered_object_state(std::int32_t object_id, std::int32_t state) override;
  void queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) override;
  void select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                        std::string_view archive_namespace) override;
  bool file_exists(std::string_view path) override { return plain_files.contains(std::string(path)); }
  bool directory_exists(std::string_view path) override { return directories.contains(std::string(path)); }
  void configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) override;
  void set_additional_resource_search(bool enabled) override { note("set_additional_resource_search", enabled ? 1 : 0); }
  void prepend_resource_search_path(std::string_view path) override {
    log.push_back("prepend_resource_search_path " + std::string(path));
  }
  std::int32_t effective_display_mode() override { return display_mode; }
  void configure_logical_screen_size(std::int32_t height, std::int32_t width) override {
    log.push_back("configure_logical_screen_size " + std::to_string(height) + " " + std::to_string(width));
  }
  bool launcher_mode() override { return launcher; }
  DesktopAnswer desktop_request(const DesktopRequest& request) override;
  std::expected<VmValue, std::string> run_data_service(VmThread& thread, std::uint8_t group, std::uint16_t number,
                                                       std::span<const VmValue> args) override;
  // The written files.
  std::optional<std::vector<std::uint8_t>> read_user_file(std::string_view path) override {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // The window position; a restore answers `restored_window` when set, else the position unchanged.
  std::pair<std::int32_t, std::int32_t> window = {0, 0};
  std::optional<std::pair<std::int32_t, std::int32_t>> restored_window;
  std::vector<std::pair<std::int32_t, std::int32_t>> window_restores;
  std::pair<std::int32_t, std::int32_t> window_position() override { return window; }
  std::pair<std::int32_t, std::int32_t> restore_window_position(std::int32_t x, std::int32_t y) override {
    window_restores.emplace_back(x, y);
    return restored_window.value_or(std::pair{x, y});
  }

  // The text of a written file, or nothing.
  [[nodiscard]] std::optional<std::string> file_text(const std::string& path) const;

private:
  NativeCallResult answer(const std::string& dispatcher, NativeCall& call);
  void note(const char* what, std::int32_t value) { log.push_back(std::string(what) + " " + std::to_string(value)); }
};

}  // namespace quillmere::vm::testing
