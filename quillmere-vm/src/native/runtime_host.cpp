#include "quillmere-vm/src/native/runtime_host.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::vm {

namespace {

// "VM data service Sys80:0x90 (Sys80_90_ResetStructuredHistory) is not implemented yet"
std::string data_service_missing(std::uint8_t group, std::uint16_t number, std::string_view service = {}) {
  std::string text = fmt::format("VM data service {}:0x{:02X} ({}) is not implemented yet",
                                 script::native_group_label(group), number, script::catalogue_call_name(group, number));
  if (!service.empty()) text += fmt::format(": {}", service);
  return text;
}

}  // namespace

// A runtime that reports nothing about the sizes loads such a program as any other.
std::optional<script::TpProgram> RuntimeHost::load_program_ex(std::string_view archive, std::string_view file,
                                                              std::span<const VmValue> sizes) {
  (void)sizes;
  return load_program(archive, file);
}

void RuntimeHost::note_missing_back_end(std::string_view what) {
  if (noted_missing_.contains(what)) return;
  noted_missing_.emplace(what);
  QM_WARN("quillmere_vm", "the runtime has no back end for {} yet; the call is answered as if nothing were there", what);
}

// --- Input: without an input subsystem there is no input, no scope and no selection window ---
void RuntimeHost::register_input_scope(std::int32_t) { note_missing_back_end("register_input_scope"); }
void RuntimeHost::reset_input_configuration(std::int32_t) { note_missing_back_end("reset_input_configuration"); }
void RuntimeHost::set_input_master_gate(std::int32_t) { note_missing_back_end("set_input_master_gate"); }
void RuntimeHost::set_input_latched_state(std::int32_t) { note_missing_back_end("set_input_latched_state"); }
void RuntimeHost::sample_configured_input() { note_missing_back_end("sample_configured_input"); }
void RuntimeHost::query_and_unregister_input_scope(std::int32_t) {
  note_missing_back_end("query_and_unregister_input_scope");
}
void RuntimeHost::register_input_class_descriptors(std::uint32_t, std::span<const std::int32_t>) {
  note_missing_back_end("register_input_class_descriptors");
}
std::int32_t RuntimeHost::query_input_class_level(std::uint32_t) {
  note_missing_back_end("query_input_class_level");
  return 0;
}
std::int32_t RuntimeHost::drain_scoped_input_events(std::int32_t, std::int32_t) {
  note_missing_back_end("drain_scoped_input_events");
  return 0;
}
std::int32_t RuntimeHost::input_message_serial() {
  note_missing_back_end("input_message_serial");
  return 0;
}
std::int32_t RuntimeHost::window_message_serial() {
  note_missing_back_end("window_message_serial");
  return 0;
}
bool RuntimeHost::query_key_down(std::int32_t) {
  note_missing_back_end("query_key_down");
  return false;
}
std::int32_t RuntimeHost::input_descriptor_state(std::int32_t) {
  note_missing_back_end("input_descriptor_state");
  return 0;
}
KeyboardState RuntimeHost::copy_keyboard_state() {
  note_missing_back_end("copy_keyboard_state");
  return {};
}
std::int32_t RuntimeHost::inject_mouse_click(std::int32_t) {
  note_missing_back_end("inject_mouse_click");
  return 0;
}
bool RuntimeHost::selection_window_exists(std::uint32_t) {
  note_missing_back_end("selection_window_exists");
  return false;
}

// --- System back ends ---
std::optional<QueuedEvent> RuntimeHost::poll_queued_event() {
  note_missing_back_end("poll_queued_event");
  return std::nullopt;
}
void RuntimeHost::post_queued_event(std::int32_t, std::int32_t) { note_missing_back_end("post_queued_event"); }
std::optional<std::int32_t> RuntimeHost::registered_object_state(std::int32_t) {
  note_missing_back_end("registered_object_state");
  return std::nullopt;
}
bool RuntimeHost::set_registered_object_state(std::int32_t, std::int32_t) {
  note_missing_back_end("set_registered_object_state");
  return false;
}
void RuntimeHost::queue_registered_object_message(std::int32_t, std::span<const std::int32_t>) {
  note_missing_back_end("queue_registered_object_message");
}
void RuntimeHost::select_bootstrap(std::optional<std::string_view>, std::string_view, std::string_view) {
  note_missing_back_end("select_bootstrap");
}
bool RuntimeHost::file_exists(std::string_view) {
  note_missing_back_end("file_exists");
  return false;
}
bool RuntimeHost::directory_exists(std::string_view) {
  note_missing_back_end("directory_exists");
  return false;
}
void RuntimeHost::configure_fullscreen_hotkeys(bool, std::span<const std::int32_t>) {
  note_missing_back_end("configure_fullscreen_hotkeys");
}
void RuntimeHost::set_additional_resource_search(bool) { note_missing_back_end("set_additional_resource_search"); }
void RuntimeHost::prepend_resource_search_path(std::string_view) { note_missing_back_end("prepend_resource_search_path"); }
std::int32_t RuntimeHost::effective_display_mode() {
  note_missing_back_end("effective_display_mode");
  return 0;
}
void RuntimeHost::configure_logical_screen_size(std::int32_t, std::int32_t) {
  note_missing_back_end("configure_logical_screen_size");
}
DesktopAnswer RuntimeHost::desktop_request(const DesktopRequest& request) {
  note_missing_back_end(fmt::format("desktop request {}", script::catalogue_call_name(request.group, request.number)));
  return DesktopAnswer::refused();
}

// --- Files of the save data and the window position ---
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_user_file(std::string_view) {
  note_missing_back_end("read_user_file");
  return std::nullopt;
}
std::pair<std::int32_t, std::int32_t> RuntimeHost::window_position() { return {0, 0}; }
std::pair<std::int32_t, std::int32_t> RuntimeHost::restore_window_position(std::int32_t x, std::int32_t y) {
  note_missing_back_end("restore_window_position");
  return {x, y};
}

// --- VM data services ---
std::expected<void, std::string> RuntimeHost::prepare_require_resource_file(VmThread&) {
  return std::unexpected(data_service_missing(0x80, 0x3C));
}
std::expected<VmValue, std::string> RuntimeHost::run_data_service(VmThread&, std::uint8_t group, std::uint16_t number,
                                                                  std::span<const VmValue>) {
  return std::unexpected(data_service_missing(group, number));
}
std::expected<std::vector<std::string>, std::string> RuntimeHost::read_string_pointer_list(VmThread&, std::uint8_t group,
                                                                                          std::uint16_t number,
                                                                                          std::uint32_t, std::uint32_t) {
  return std::unexpected(data_service_missing(group, number, "read_string_pointer_list"));
}

}  // namespace quillmere::vm
