/*
 * Gives `RuntimeHost` its default behaviour, so that a call with no back end gets a fixed answer
 * instead of stopping the script. Input, system, sound, user and file defaults record their name
 * through `note_missing_back_end` and return a value such as zero, false or an empty optional.
 * Graph defaults report through `missing_graph_back_end` or, where the return type carries an
 * error text, hand that text to the caller. The readers of structured arguments are different:
 * they do real work on the calling thread's memory and turn a `VmError` into text.
 */
#include "quillmere-vm/src/native/runtime_host.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/data/vm_memory_readers.hpp"

namespace quillmere::vm {

// A runtime that reports nothing about the sizes loads such a program as any other.
std::optional<script::TpProgram> RuntimeHost::load_program_ex(std::string_view archive, std::string_view file,
                                                              std::span<const VmValue> sizes) {
  (void)sizes;
  // The sizes are dropped, so the outcome is exactly that of `load_program`, including an empty
  // result when it finds no program.
  return load_program(archive, file);
}

// The text passed in is the key for warning once. It should therefore name the operation and not
// carry changing arguments, or the set would grow and the log would fill with near-identical
// lines.
void RuntimeHost::note_missing_back_end(std::string_view what) {
  // Leaving before the log matters because some of these calls are polls: a script that asks for
  // key states in a loop produces one warning, not one per turn.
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
// The level is 0 whatever was passed to `register_input_class_descriptors`, because that default
// discards its list.
std::int32_t RuntimeHost::query_input_class_level(std::uint32_t) {
  note_missing_back_end("query_input_class_level");
  return 0;
}
std::int32_t RuntimeHost::drain_scoped_input_events(std::int32_t, std::int32_t) {
  note_missing_back_end("drain_scoped_input_events");
  return 0;
}
// This serial and the window serial below stay at 0, so code that compares the current number with
// an earlier one sees no new message.
std::int32_t RuntimeHost::input_message_serial() {
  note_missing_back_end("input_message_serial");
  return 0;
}
std::int32_t RuntimeHost::window_message_serial() {
  note_missing_back_end("window_message_serial");
  return 0;
}
// A key reads as up, so a script that waits for a press keeps waiting, while one that waits for a
// release goes on at once.
bool RuntimeHost::query_key_down(std::int32_t) {
  note_missing_back_end("query_key_down");
  return false;
}
std::int32_t RuntimeHost::input_descriptor_state(std::int32_t) {
  note_missing_back_end("input_descriptor_state");
  return 0;
}
// The empty braces value-initialise the whole snapshot, so the caller gets a defined state and not
// leftover memory.
KeyboardState RuntimeHost::copy_keyboard_state() {
  note_missing_back_end("copy_keyboard_state");
  return {};
}
std::int32_t RuntimeHost::inject_mouse_click(std::int32_t) {
  note_missing_back_end("inject_mouse_click");
  return 0;
}
// The answer does not depend on earlier drawing: the default `draw_selection_window` fails with an
// error, so there is no window for this query to find.
bool RuntimeHost::selection_window_exists(std::uint32_t) {
  note_missing_back_end("selection_window_exists");
  return false;
}

// --- System back ends ---
std::optional<QueuedEvent> RuntimeHost::poll_queued_event() {
  // An empty optional stands for an empty queue, which is different from a delivered event whose
  // fields are all zero.
  note_missing_back_end("poll_queued_event");
  return std::nullopt;
}
// The event is dropped, not stored, so a post followed by `poll_queued_event` still yields
// nothing.
void RuntimeHost::post_queued_event(std::int32_t, std::int32_t) { note_missing_back_end("post_queued_event"); }
std::optional<std::int32_t> RuntimeHost::registered_object_state(std::int32_t) {
  note_missing_back_end("registered_object_state");
  return std::nullopt;
}
// Nothing is stored, so false here agrees with `registered_object_state`, which goes on answering
// with an empty optional after a set.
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
  // Adding the catalogue name gives every differently named request its own warning; under one
  // shared text the first request would hide the rest. The text is built on each call, even when
  // the warning has already been given.
  note_missing_back_end(fmt::format("desktop request {}", script::catalogue_call_name(request.group, request.number)));
  return DesktopAnswer::refused();
}

// --- Installer, registry and shortcut back ends: refused until the runtime answers them ---
bool RuntimeHost::run_installer_workflow(const InstallerWorkflowRequest&) {
  note_missing_back_end("run_installer_workflow");
  return false;
}
std::optional<std::int32_t> RuntimeHost::run_installation_procedure(const InstallationProcedureRequest&) {
  note_missing_back_end("run_installation_procedure");
  // This is a present value of -1, not an empty optional, so a caller that tests for a value does
  // see a result. Returning `std::nullopt` would take the caller down its other branch.
  return -1;
}
bool RuntimeHost::append_uninstall_list_entries(std::string_view, std::span<const std::string>) {
  note_missing_back_end("append_uninstall_list_entries");
  return false;
}
bool RuntimeHost::remove_uninstall_listed_files(std::string_view, std::span<const std::string>) {
  note_missing_back_end("remove_uninstall_listed_files");
  return false;
}
void RuntimeHost::set_uninstaller_product(std::string_view) { note_missing_back_end("set_uninstaller_product"); }
// An empty optional lets the caller tell that no folder was read from a folder text that is merely
// empty.
std::optional<std::string> RuntimeHost::read_installed_folder(std::string_view, std::string_view) {
  note_missing_back_end("read_installed_folder");
  return std::nullopt;
}
bool RuntimeHost::delete_installed_registry_key(std::string_view, std::string_view) {
  note_missing_back_end("delete_installed_registry_key");
  return false;
}
bool RuntimeHost::register_file_association(const FileAssociation&) {
  note_missing_back_end("register_file_association");
  return false;
}
bool RuntimeHost::create_special_folder_shortcut(std::int32_t, std::optional<std::string_view>, std::string_view,
                                                 std::string_view) {
  note_missing_back_end("create_special_folder_shortcut");
  return false;
}
bool RuntimeHost::create_shortcut(std::optional<std::string_view>, std::string_view, std::string_view) {
  note_missing_back_end("create_shortcut");
  return false;
}
bool RuntimeHost::run_shortcut_installer_workflow(const ShortcutWorkflowRequest&) {
  note_missing_back_end("run_shortcut_installer_workflow");
  return false;
}
// There is no result to inspect, so the warning is the one sign that the shortcuts were left in
// place.
void RuntimeHost::remove_installer_shortcuts(std::string_view, std::string_view, std::string_view, bool) {
  note_missing_back_end("remove_installer_shortcuts");
}

// --- Host requests ---
UserDialogAnswer RuntimeHost::answer_dialog_locally(UserDialogRequest request) {
  // `get_if` gives null for the other request kinds, so the segment count is read only for a
  // segmented request. With 0 segments there is nothing to ask and an empty segmented answer is
  // returned at once; with 3 segments, or another kind of dialog, the result is empty, meaning no
  // local answer.
  if (const auto* segmented = std::get_if<dialog_request::Segmented>(&request); segmented && segmented->segments == 0)
    return dialog_answer::Segmented{};
  return std::nullopt;
}

// Answers without a warning, unlike its neighbour below, so a position of (0, 0) leaves no trace
// in the log.
std::pair<std::int32_t, std::int32_t> RuntimeHost::window_position() { return {0, 0}; }
// Echoes the requested position as if the window had moved there: (120, 80) comes back as (120,
// 80). Nothing is remembered, so `window_position` still answers (0, 0) afterwards.
std::pair<std::int32_t, std::int32_t> RuntimeHost::restore_window_position(std::int32_t x, std::int32_t y) {
  note_missing_back_end("restore_window_position");
  return {x, y};
}

// --- Sound back ends: without a mixer no buffer is loaded and nothing registers ---
BgmState RuntimeHost::bgm_state(std::int32_t) {
  note_missing_back_end("bgm_state");
  return BgmState{};
}
// False tells the caller that the bytes were not taken over, so the number it passed must not be
// treated as a loaded sound.
bool RuntimeHost::register_memory_se(std::int32_t, std::span<const std::uint8_t>, std::int32_t, double, double) {
  note_missing_back_end("register_memory_se");
  return false;
}

// --- User back ends: no fonts to list, no dialogs, splines or particle screens ---
std::string RuntimeHost::edit_control_text() {
  note_missing_back_end("edit_control_text");
  return {};
}
// Stays silent because "nothing pending" is an ordinary answer to this query, not a refused
// operation.
bool RuntimeHost::take_message_box_pending() { return false; }
std::vector<std::string> RuntimeHost::font_families() {
  note_missing_back_end("font_families");
  return {};
}
std::vector<std::string> RuntimeHost::font_families_with_option(std::int32_t) {
  note_missing_back_end("font_families_with_option");
  return {};
}
// An empty optional means that no dialog number exists; a number such as 0 would look like a
// dialog the caller could poll.
std::optional<std::int32_t> RuntimeHost::create_modeless_dialog(const std::array<std::int32_t, 9>&) {
  note_missing_back_end("create_modeless_dialog");
  return std::nullopt;
}
ModelessDialogPoll RuntimeHost::poll_modeless_dialog(std::int32_t) {
  note_missing_back_end("poll_modeless_dialog");
  return ModelessDialogPoll{};
}
bool RuntimeHost::spline_exists(std::int32_t) {
  note_missing_back_end("spline_exists");
  return false;
}
// Returns 1 where other defaults return 0, but the points are not kept: `spline_exists` still
// answers false and `sample_spline` still gives a default sample. Changing the 1 to match the
// neighbours would change what callers see.
std::int32_t RuntimeHost::configure_spline(std::int32_t, std::int32_t, std::span<const SplinePoint>) {
  note_missing_back_end("configure_spline");
  return 1;
}
SplineSample RuntimeHost::sample_spline(std::int32_t, std::int32_t) {
  note_missing_back_end("sample_spline");
  return SplineSample{};
}
// Also answers 1 while dropping both tables, so the result does not show whether the frames were
// applied.
std::int32_t RuntimeHost::apply_particle_frame_tables(std::int32_t, std::int32_t, std::span<const std::int32_t>,
                                                      std::span<const std::int32_t>) {
  note_missing_back_end("apply_particle_frame_tables");
  return 1;
}
// Does two jobs in order: it traces the arguments of whichever call it is given when
// `user_call_trace` is set, then logs the text of a suppressed message box for one particular
// call. The trace must stay ahead of the group test, or other calls would no longer be traced.
void RuntimeHost::report_suppressed_message_box(const NativeCall& call) {
  if (user_call_trace) {
    std::string line = fmt::format("user 0x{:02X} group=0x{:02X} args=[", call.number, call.group);
    // At most 20 arguments are printed and the line does not mark the cut, so a call with 25
    // arguments looks like one with 20. Each is shown through its integer view, so a string
    // argument does not appear as its text.
    const std::size_t shown = std::min<std::size_t>(call.args.size(), 20);
    for (std::size_t i = 0; i < shown; ++i)
      fmt::format_to(std::back_inserter(line), "{}{}", i == 0 ? "" : ", ", static_cast<std::int32_t>(call.args[i].int_view()));
    line += ']';
    QM_DEBUG("quillmere_vm", "{}", line);
  }
  // Both numbers must match for the call to go on; everything else was at most traced above.
  if (call.group != 0xB0 || call.number != 0x80) return;
  // The search runs from the last argument backwards and stops at the first string, so for (1,
  // "a", "b", 0) the logged text is "b". With no string argument the text stays empty and the line
  // is still logged.
  std::string_view text;
  for (auto it = call.args.rbegin(); it != call.args.rend(); ++it)
    if (it->is_str()) {
      // The view borrows the argument's own characters, so it must not outlive `call.args`; here
      // it is used before the function returns.
      text = it->as_str().view();
      break;
    }
  QM_INFO("quillmere_vm", "native message box suppressed text={}", text);
}

void RuntimeHost::set_performance_profiling(std::int32_t) { note_missing_back_end("set_performance_profiling"); }
// The metric is 0 even after `set_performance_profiling`, which stores nothing, so a zero does not
// mean that something was measured.
std::int32_t RuntimeHost::performance_metric(std::int32_t) {
  note_missing_back_end("performance_metric");
  return 0;
}
// A size of 0 by 0 is possible here and from `desktop_size`, so a caller that scales by it has to
// rule out zero before dividing.
std::pair<std::uint32_t, std::uint32_t> RuntimeHost::metric_display_size() {
  note_missing_back_end("metric_display_size");
  return {0, 0};
}
std::string RuntimeHost::user_name() {
  note_missing_back_end("user_name");
  return {};
}
std::string RuntimeHost::computer_name() {
  note_missing_back_end("computer_name");
  return {};
}
std::pair<std::uint32_t, std::uint32_t> RuntimeHost::desktop_size() {
  note_missing_back_end("desktop_size");
  return {0, 0};
}
// No handle is produced, so the caller has nothing to pass to `release_named_mutex` and must check
// the optional first.
std::optional<HostMutexHandle> RuntimeHost::create_named_mutex(std::string_view) {
  note_missing_back_end("create_named_mutex");
  return std::nullopt;
}
void RuntimeHost::release_named_mutex(HostMutexHandle) { note_missing_back_end("release_named_mutex"); }
// The running hash is not handed back unchanged: that would make a chained hash look as if the
// file had been included. The empty optional tells the caller to stop or skip.
std::optional<RollingHash> RuntimeHost::hash_file(std::string_view, RollingHash) {
  note_missing_back_end("hash_file");
  return std::nullopt;
}
// An empty list looks the same as a folder with no files. `enumerate_resources` below returns an
// optional instead, so there the caller can tell an unanswered request from an empty listing.
std::vector<std::string> RuntimeHost::enumerate_files(std::string_view, bool) {
  note_missing_back_end("enumerate_files");
  return {};
}
std::vector<std::string> RuntimeHost::enumerate_directories(std::string_view) {
  note_missing_back_end("enumerate_directories");
  return {};
}
std::optional<std::vector<std::string>> RuntimeHost::enumerate_resources(std::string_view) {
  note_missing_back_end("enumerate_resources");
  return std::nullopt;
}
std::optional<std::string> RuntimeHost::special_folder_path(std::int32_t) {
  note_missing_back_end("special_folder_path");
  return std::nullopt;
}
std::optional<std::string> RuntimeHost::query_dropped_file() {
  note_missing_back_end("query_dropped_file");
  return std::nullopt;
}
bool RuntimeHost::test_path_writable(std::string_view) {
  note_missing_back_end("test_path_writable");
  return false;
}
// The optional separates a file that could not be read from one that was read and has no bytes;
// callers should test it before looking at the size.
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_script_file(std::string_view) {
  note_missing_back_end("read_script_file");
  return std::nullopt;
}
std::optional<std::string> RuntimeHost::find_game_executable() {
  note_missing_back_end("find_game_executable");
  return std::nullopt;
}
void RuntimeHost::register_composite_archive(std::string_view, std::span<const std::string>) {
  note_missing_back_end("register_composite_archive");
}
void RuntimeHost::launch_process(std::string_view, std::string_view) { note_missing_back_end("launch_process"); }
// This overload and the two-argument one further down record the same name, so whichever runs
// first uses up the single warning for both. This one also has to give a result, and 0 is its
// fixed answer.
std::int32_t RuntimeHost::retry_quit_prompt(std::string_view) {
  note_missing_back_end("retry_quit_prompt");
  return 0;
}
bool RuntimeHost::shell_open(std::string_view) {
  note_missing_back_end("shell_open");
  return false;
}
void RuntimeHost::schedule_restart(std::string_view, std::string_view, std::optional<std::string_view>) {
  note_missing_back_end("schedule_restart");
}
// Independent of `file_exists`, so answering one of the two queries elsewhere does not change the
// other.
bool RuntimeHost::game_file_exists(std::string_view) {
  note_missing_back_end("game_file_exists");
  return false;
}
std::string RuntimeHost::game_id() {
  note_missing_back_end("game_id");
  return {};
}

// --- Files: without the runtime's file back ends nothing is found and nothing changes ---
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_loose_file(std::string_view) {
  note_missing_back_end("read_loose_file");
  return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_archive_entry(std::string_view, std::string_view) {
  note_missing_back_end("read_archive_entry");
  return std::nullopt;
}
// False matches `read_archive_entry`, which gives no bytes, so asking first and reading directly
// lead to the same conclusion.
bool RuntimeHost::archive_entry_exists(std::string_view, std::string_view) {
  note_missing_back_end("archive_entry_exists");
  return false;
}
// The directory query runs only when the file query says no. There is no warning under this
// method's own name; with the defaults above, the two queries record theirs, and the result is
// false.
bool RuntimeHost::path_exists(std::string_view path) { return file_exists(path) || directory_exists(path); }
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_user_file(std::string_view) {
  note_missing_back_end("read_user_file");
  return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> RuntimeHost::load_file_bytes(std::string_view, std::string_view) {
  note_missing_back_end("load_file_bytes");
  return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> RuntimeHost::read_host_file(std::string_view) {
  note_missing_back_end("read_host_file");
  return std::nullopt;
}
// False means that nothing was removed, so a caller must not assume that the name is free for a
// new file.
bool RuntimeHost::delete_file(std::string_view, std::string_view) {
  note_missing_back_end("delete_file");
  return false;
}
std::vector<std::string> RuntimeHost::removable_media_roots() {
  note_missing_back_end("removable_media_roots");
  return {};
}
void RuntimeHost::retry_quit_prompt(std::string_view, std::string_view) { note_missing_back_end("retry_quit_prompt"); }
// Returns normally and the program keeps running, so code after the call must not assume that
// execution ends here.
void RuntimeHost::request_exit() { note_missing_back_end("request_exit"); }

// --- VM data services ---
// The readers of structured arguments read the calling thread's memory (data/vm_memory_readers.hpp).
std::expected<std::vector<std::string>, std::string> RuntimeHost::read_string_pointer_list(VmThread& thread, std::uint8_t,
                                                                                          std::uint16_t,
                                                                                          std::uint32_t address,
                                                                                          std::uint32_t max_count) {
  // The `vm::` prefix is required: inside this member the bare name finds the member itself, which
  // hides the namespace function. The group and call number in the signature are not used, so the
  // list is read the same way for every call.
  auto texts = vm::read_string_pointer_list(thread, address, max_count);
  // This interface reports errors as text, so the `VmError` is rendered here and its structure is
  // lost to the caller.
  if (!texts) return std::unexpected(vm_error_display(texts.error()));
  // The reader's result has a different error type and cannot be returned directly, so the strings
  // are moved out into a new result instead of being copied.
  return std::move(*texts);
}

std::expected<GraphInputDescriptor, std::string> RuntimeHost::read_icon_layout_record(VmThread& thread,
                                                                                     std::uint32_t address) {
  // Works in two steps: the shared reader decodes the record from the thread's memory, then
  // `graph_input_descriptor_of` converts it to the form the graph back end takes. A failed read
  // leaves before the conversion.
  auto descriptor = read_icon_input_descriptor(thread, address);
  if (!descriptor) return std::unexpected(vm_error_display(descriptor.error()));
  return graph_input_descriptor_of(*descriptor);
}
std::expected<bool, std::string> RuntimeHost::extended_icon_layout_is_empty(VmThread& thread, std::uint32_t address) {
  auto invalid = extended_icon_input_groups_invalid(thread, address);
  // This tests whether the read succeeded, not the boolean inside. A read error therefore reaches
  // the caller as text and is not mistaken for an empty or filled layout.
  if (!invalid) return std::unexpected(vm_error_display(invalid.error()));
  // The reader's verdict is passed on without inversion: true for invalid groups becomes true for
  // an empty layout, so a caller treats both the same way.
  return *invalid;
}

// --- Graph back ends ---
namespace {
// Used where the return type has room for an error text, so the missing back end reaches the
// caller as a failure. These paths write no warning themselves; whether the text is logged depends
// on the caller.
std::string graph_back_end_missing(std::string_view name) {
  return fmt::format("graph back end {} is not implemented yet", name);
}
}  // namespace

BitmapInfo RuntimeHost::query_bitmap_info(std::int32_t) {
  missing_graph_back_end("query_bitmap_info");
  return {};
}
bool RuntimeHost::create_bitmap_from_pixels(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                            std::span<const std::uint8_t>) {
  missing_graph_back_end("create_bitmap_from_pixels");
  return false;
}
bool RuntimeHost::create_zeroed_bitmap(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  missing_graph_back_end("create_zeroed_bitmap");
  return false;
}
// An empty optional is kept apart from an empty span, which would claim that the bitmap exists but
// has no pixels.
std::optional<std::span<const std::uint8_t>> RuntimeHost::read_bitmap_pixels(std::int32_t, std::uint32_t) {
  missing_graph_back_end("read_bitmap_pixels");
  return std::nullopt;
}
// Each 32-bit value could be a real pixel, 0 included, so absence has to be carried by the
// optional.
std::optional<std::uint32_t> RuntimeHost::read_bitmap_pixel(std::int32_t, std::int32_t, std::int32_t) {
  missing_graph_back_end("read_bitmap_pixel");
  return std::nullopt;
}
std::expected<std::vector<std::uint8_t>, std::int32_t> RuntimeHost::encode_bitmap_to_buffer(std::int32_t, std::int32_t,
                                                                                             std::int32_t) {
  missing_graph_back_end("encode_bitmap_to_buffer");
  // The constant is above the largest signed 32-bit value, so it is converted explicitly to the
  // interface's error type, where it reads as -2147483638. Callers comparing it must use the same
  // signed form.
  return std::unexpected(static_cast<std::int32_t>(0x8000000A));
}
std::expected<std::int32_t, std::string> RuntimeHost::decode_bitmap_buffer(std::int32_t, std::string_view,
                                                                           std::string_view,
                                                                           std::span<const std::uint8_t>, std::int32_t) {
  return std::unexpected(graph_back_end_missing("decode_bitmap_buffer"));
}
// The pair is not kept, in line with `get_bitmap_aux_pair`, which then answers with an empty
// optional.
bool RuntimeHost::set_bitmap_aux_pair(std::int32_t, std::int32_t, std::int32_t) {
  missing_graph_back_end("set_bitmap_aux_pair");
  return false;
}
std::optional<std::pair<std::int32_t, std::int32_t>> RuntimeHost::get_bitmap_aux_pair(std::int32_t) {
  missing_graph_back_end("get_bitmap_aux_pair");
  return std::nullopt;
}
bool RuntimeHost::upload_map_tiles(std::int32_t, std::int32_t, std::int32_t, std::span<const std::uint16_t>) {
  missing_graph_back_end("upload_map_tiles");
  // True is returned although the tiles are dropped, unlike the false from the bitmap creators
  // above, so the result alone does not show whether a map was uploaded.
  return true;
}
std::optional<std::int32_t> RuntimeHost::configure_caret_frames(std::uint32_t, std::int32_t,
                                                                 std::span<const std::int32_t>) {
  missing_graph_back_end("configure_caret_frames");
  return std::nullopt;
}
std::int32_t RuntimeHost::register_bg_resource_data(std::string_view, std::string_view, std::span<const std::uint8_t>) {
  missing_graph_back_end("register_bg_resource_data");
  return 0;
}
// There are three possible answers: true, false and none. Testing the optional itself tells only
// whether there was an answer, so a caller must also look at the value inside.
std::optional<bool> RuntimeHost::dc_cache_insert(std::string_view, std::string_view, std::span<const std::uint8_t>) {
  missing_graph_back_end("dc_cache_insert");
  return std::nullopt;
}
std::optional<std::array<std::int32_t, 4>> RuntimeHost::window_valid_region(std::int32_t) {
  missing_graph_back_end("window_valid_region");
  return std::nullopt;
}
std::expected<std::vector<std::int32_t>, std::int32_t> RuntimeHost::get_object_property(std::int32_t, std::int32_t,
                                                                                         std::int32_t) {
  missing_graph_back_end("get_object_property");
  // The 255 sits on the error side, so it is not mistaken for a one-element property list.
  return std::unexpected(255);
}
std::optional<std::pair<std::int32_t, std::int32_t>> RuntimeHost::object_composite_position(std::int32_t) {
  missing_graph_back_end("object_composite_position");
  return std::nullopt;
}
// Success can itself hold an empty optional, so there are two levels to check. Keeping the missing
// back end on the error side stops it from being read as a completed test that gave no position.
std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> RuntimeHost::hit_test_landscape(
    std::int32_t, std::int32_t) {
  return std::unexpected(graph_back_end_missing("hit_test_landscape"));
}
std::expected<void, std::string> RuntimeHost::configure_landscape_parts(std::int32_t, std::int32_t,
                                                                        std::span<const std::array<std::int32_t, 5>>,
                                                                        std::int32_t,
                                                                        std::span<const std::array<std::int32_t, 34>>) {
  return std::unexpected(graph_back_end_missing("configure_landscape_parts"));
}
std::expected<void, std::string> RuntimeHost::configure_landscape_map(std::int32_t, std::int32_t, std::int32_t,
                                                                      std::span<const std::int32_t>) {
  return std::unexpected(graph_back_end_missing("configure_landscape_map"));
}
std::expected<void, std::string> RuntimeHost::configure_landscape_guides(std::int32_t, std::int32_t,
                                                                         std::span<const std::array<std::int32_t, 5>>) {
  return std::unexpected(graph_back_end_missing("configure_landscape_guides"));
}
std::expected<void, std::string> RuntimeHost::set_landscape_cell_guides(
    std::int32_t, std::span<const std::pair<std::int32_t, std::int32_t>>, std::int32_t, std::int32_t, std::int32_t) {
  return std::unexpected(graph_back_end_missing("set_landscape_cell_guides"));
}
// As with the hit test, an empty value inside a success differs from the error returned here;
// callers need to check the outer result first.
std::expected<std::optional<std::int32_t>, std::string> RuntimeHost::landscape_cell_value(std::int32_t, std::int32_t,
                                                                                         std::int32_t) {
  return std::unexpected(graph_back_end_missing("landscape_cell_value"));
}
std::pair<std::string, std::int32_t> RuntimeHost::collect_ruby_matches(std::span<const std::uint8_t>) {
  missing_graph_back_end("collect_ruby_matches");
  return {};
}
std::vector<std::int32_t> RuntimeHost::pending_text_values() {
  missing_graph_back_end("pending_text_values");
  return {};
}
TextOutputValues RuntimeHost::text_output_values() {
  missing_graph_back_end("text_output_values");
  return {};
}
// Returns an empty list each time, so a caller that loops until no fragments are left ends at
// once.
std::vector<TextFragment> RuntimeHost::take_text_fragments() {
  missing_graph_back_end("take_text_fragments");
  return {};
}
std::expected<void, std::string> RuntimeHost::register_named_font_transform(std::string_view,
                                                                            const std::array<std::int32_t, 5>&) {
  return std::unexpected(graph_back_end_missing("register_named_font_transform"));
}
std::optional<std::string> RuntimeHost::font_slot_face(std::int32_t) {
  missing_graph_back_end("font_slot_face");
  return std::nullopt;
}
bool RuntimeHost::open_message_window(std::int32_t, std::span<const std::vector<std::uint8_t>>, std::int32_t,
                                      std::int32_t, std::int32_t, bool) {
  missing_graph_back_end("open_message_window");
  return false;
}
std::expected<OpenedMovie, std::int32_t> RuntimeHost::open_movie_resource(std::string_view, std::string_view) {
  missing_graph_back_end("open_movie_resource");
  // The failure code travels on the error side, so the caller gets no `OpenedMovie` whose fields
  // could be used by accident.
  return std::unexpected(-1);
}
std::expected<std::int32_t, std::int32_t> RuntimeHost::attach_movie_resource(std::int32_t) {
  missing_graph_back_end("attach_movie_resource");
  return std::unexpected(-1);
}
std::pair<std::int32_t, std::int32_t> RuntimeHost::start_movie(std::int32_t) {
  missing_graph_back_end("start_movie");
  // The return type has no error side, so failure is carried by -1 in the first number; a caller
  // has to check it before using the second.
  return {-1, 0};
}
std::optional<std::int32_t> RuntimeHost::movie_position(std::int32_t) {
  missing_graph_back_end("movie_position");
  return std::nullopt;
}
BitmapMoviePosition RuntimeHost::bitmap_movie_position(std::int32_t) {
  missing_graph_back_end("bitmap_movie_position");
  // The fields are filled by position, so this line depends on their order in
  // `BitmapMoviePosition`. It is not the struct's default value: the flag is set on purpose and
  // the number is -1.
  return {true, -1};
}
void RuntimeHost::build_tone_curve(std::int32_t, const std::array<std::int32_t, 6>&) {
  missing_graph_back_end("build_tone_curve");
}
bool RuntimeHost::remove_tone_curve(std::int32_t) {
  missing_graph_back_end("remove_tone_curve");
  // True although no curve was removed, so removing a curve that `build_tone_curve` never stored
  // does not look like a failure to the caller.
  return true;
}
std::expected<std::int64_t, std::string> RuntimeHost::draw_selection_window(const SelectionRequest&) {
  return std::unexpected(graph_back_end_missing("draw_selection_window"));
}
std::expected<void, std::string> RuntimeHost::set_selection_column_layout(std::int32_t,
                                                                          const std::array<std::int32_t, 16>&) {
  return std::unexpected(graph_back_end_missing("set_selection_column_layout"));
}
// An empty optional is a third answer beside true and false, so a caller that treats it as false
// loses the difference between an unanswered query and a negative one.
std::optional<bool> RuntimeHost::icon_input_processor(std::int32_t) {
  missing_graph_back_end("icon_input_processor");
  return std::nullopt;
}
void RuntimeHost::configure_icon_input_processor(std::int32_t, const GraphInputDescriptor&) {
  missing_graph_back_end("configure_icon_input_processor");
}
void RuntimeHost::configure_surface_controls(std::int32_t, const GraphInputDescriptor&) {
  missing_graph_back_end("configure_surface_controls");
}
bool RuntimeHost::draw_icon_batch(std::int32_t, std::span<const std::array<std::int32_t, 4>>) {
  missing_graph_back_end("draw_icon_batch");
  return false;
}
// The braces give six zeros, not an error, so a caller cannot tell this from a real state whose
// numbers are all 0. `poll_icon_input_state` does the same with three.
std::array<std::int32_t, 6> RuntimeHost::icon_input_state(std::int32_t) {
  missing_graph_back_end("icon_input_state");
  return {};
}
std::optional<std::int32_t> RuntimeHost::icon_input_current_group(std::int32_t) {
  missing_graph_back_end("icon_input_current_group");
  return std::nullopt;
}
// Empty here means no answer about the groups, whereas a present but empty list would mean that an
// answer came back with no selections.
std::optional<std::vector<std::int32_t>> RuntimeHost::icon_input_group_selections(std::int32_t) {
  missing_graph_back_end("icon_input_group_selections");
  return std::nullopt;
}
std::array<std::int32_t, 3> RuntimeHost::poll_icon_input_state(std::int32_t) {
  missing_graph_back_end("poll_icon_input_state");
  return {};
}
void RuntimeHost::set_key_assignment_slot(std::int32_t, const std::array<std::int32_t, 24>&) {
  missing_graph_back_end("set_key_assignment_slot");
}
std::expected<void, std::string> RuntimeHost::background_effect_call(std::int32_t, const std::array<std::int32_t, 3>&,
                                                                     std::span<const std::int32_t>) {
  return std::unexpected(graph_back_end_missing("background_effect_call"));
}
NativeCallResult RuntimeHost::start_spline_object_control(NativeCall&, std::span<const std::array<std::int32_t, 4>>) {
  note_missing_back_end("start_spline_object_control");
  // Says that the call was not handled, which is a different answer from a handled call with a
  // zero or failed result. The arguments in `call` are left untouched here.
  return NativeCallResult::not_handled();
}
void RuntimeHost::register_exact_input_scope(std::uint32_t) { note_missing_back_end("register_exact_input_scope"); }
void RuntimeHost::record_input_gate(const std::array<std::uint32_t, 9>&) { note_missing_back_end("record_input_gate"); }

}  // namespace quillmere::vm
