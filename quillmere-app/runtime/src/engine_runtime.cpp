/*
 * Answers the script VM's calls by routing them to the app's subsystems. A typical method takes
 * the shared RuntimeState from state(), adds a service from services_ where one is needed, and
 * converts arguments and results between the VM's types and the app's own. File reads go through a
 * VmFileBackEnds built afresh for the call, program loads through a loader callback. Some calls
 * leave marks for later: unhandled_call, the pending message box flag, the copied CD drive fields,
 * the text fragments. replace_vm_host swaps the state beneath all this, so it also rebuilds
 * game_files and the CD fields.
 */
#include "quillmere-app/runtime/src/engine_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/runtime/src/engine_seams.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph91_settings.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/tone_curves.hpp"
#include "quillmere-app/graph/src/calls/window_calls.hpp"
#include "quillmere-app/host/src/host_request_intake.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/input/src/native_selection.hpp"
#include "quillmere-app/input/src/pixel_bitmaps.hpp"
#include "quillmere-app/text/src/item_grid.hpp"
#include "quillmere-app/text/src/ruby_registry.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/program_loading.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/system/src/installer_workflows.hpp"
#include "quillmere-app/system/src/registry_shortcuts.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-app/system/src/program_lifecycle.hpp"
#include "quillmere-app/system/src/queued_events.hpp"
#include "quillmere-app/system/src/system_metrics.hpp"
#include "quillmere-app/system/src/file_roots.hpp"
#include "quillmere-app/system/src/group_entries.hpp"
#include "quillmere-app/system/src/user_back_ends.hpp"

namespace quillmere::app {

// Chooses between two fixed budgets. An absent physical size is treated like a small machine. The
// bound is inclusive: exactly 4 GiB (4294967296 bytes) gets the large budget, one byte less gets
// the small one.
std::uint64_t vm_memory_budget(std::optional<std::uint64_t> physical) {
  // The ull suffix makes the shift 64 bits wide; 4 << 30 does not fit a 32-bit int.
  constexpr std::uint64_t kFourGiB = 4ull << 30;
  return physical && *physical >= kFourGiB ? kLargeVmMemoryBudget : kSmallVmMemoryBudget;
}

namespace {

// The constructor and replace_vm_host both derive the file state here, so a replacement host gets
// its resource root and archives applied in the same way as the first one.
GameFileState game_files_of(const RuntimeState& state) {
  return GameFileState::make(state.game.resource_root.string(), state.game.archives);
}

}  // namespace

// game_files reads host.runtime while host_ takes host by move, so game_files must be initialised
// first. C++ initialises members in the order the class declares them, not the order of this list,
// so moving either declaration in the header can break this. The seam is handed *this before
// construction has finished, so its constructor must not rely on members declared after it.
EngineRuntime::EngineRuntime(VmHost host, RuntimeServices services)
    : game_files(game_files_of(*host.runtime)), host_(std::move(host)), services_(std::move(services)),
      host_seam_(std::make_unique<EngineHostSeam>(*this)) {}

// The body runs before any member is destroyed, so dropping the requests can still reach host_ and
// services_ through *this. A host without a root or a runtime is skipped.
EngineRuntime::~EngineRuntime() {
  // A session torn down without closing first leaves no VM thread waiting on the host and no request
  // in the store.
  if (host_.root && host_.runtime) drop_pending_host_requests(*this);
  // A negative value means no descriptor is held. The test is >= 0 and not > 0 because 0 is a
  // valid descriptor.
  if (session_lock_fd >= 0) ::close(session_lock_fd);
}

// Puts a new host under this object while keeping the random sequence running. The random state
// has to be read before host_ is assigned: state() answers from the current host, so after the
// assignment the same call reaches the new runtime's state and the old value is out of reach.
void EngineRuntime::replace_vm_host(VmHost host) {
  const std::uint32_t random_state = state().random_state;
  host_ = std::move(host);
  state().random_state = random_state;
  // Assigned as a whole, so what the old file state had gathered, such as its work_bytes, gives
  // way to what GameFileState::make returns for the new root and archives.
  game_files = game_files_of(state());
  // cd_audio_open and cd_mode are copies, so without this they would go on describing the old
  // host's drive.
  sync_cd_drive();
}

// The interpreter answers SoundA0_86 itself from these two while the drive is open.
void EngineRuntime::sync_cd_drive() {
  // These are one-way copies from the sound state. Code that changes the drive state has to call
  // this again afterwards, as dispatch_sound_group and replace_vm_host do.
  cd_audio_open = state().sound.cd_audio.open;
  cd_mode = state().sound.cd_audio.mode;
}

// --- Native calls ---

vm::NativeCallResult EngineRuntime::dispatch_sys80(vm::NativeCall& call) {
  vm::NativeCallResult result = services_.system->dispatch_sys80(state(), game_files, call);
  // Reads the stub flag and clears it in one step, so one raised flag is counted for one call and
  // does not carry over to the next. unhandled_call is only ever raised here, not lowered, so a
  // later handled call does not hide an earlier unhandled one.
  if (std::exchange(state().system.registers.native_stub_flag, 0) != 0) unhandled_call = true;
  return result;
}
vm::NativeCallResult EngineRuntime::dispatch_graph_call(vm::NativeCall& call) {
  // Unlike the system and sound dispatchers, this one does not look at native_stub_flag;
  // unhandled_call goes to the graph service as an argument.
  return services_.graph->dispatch_hosted_graph_call(*this, state(), call, unhandled_call);
}
// The fields as the bridge writes them: 32-bit words, so a stride of 0xFFFFFFFF reads as -1.
vm::BitmapInfo EngineRuntime::query_bitmap_info(std::int32_t bitmap) {
  // The app:: prefix is needed. Inside a member function the plain name finds the member of the
  // same name first and lookup stops there, so the free function would not be considered. The same
  // holds for the other app:: calls below that share a name with their method.
  const BitmapInfo info = app::query_bitmap_info(state(), bitmap);
  // The fields are filled by position, and the five after valid are all 32-bit integers. Swapping
  // two of them would still compile and would give the VM wrong values.
  return {info.valid,
          static_cast<std::int32_t>(info.stride),
          static_cast<std::int32_t>(info.width),
          static_cast<std::int32_t>(info.height),
          static_cast<std::int32_t>(info.format),
          static_cast<std::int32_t>(info.bytes_per_pixel)};
}
vm::NativeCallResult EngineRuntime::dispatch_sound_group(vm::NativeCall& call) {
  // Shares the stub flag with dispatch_sys80: the flag is raised during the call and collected
  // right after it, before another dispatcher can run and claim it.
  vm::NativeCallResult result = app::dispatch_sound_group(state(), game_files, *services_.sound, call);
  if (std::exchange(state().system.registers.native_stub_flag, 0) != 0) unhandled_call = true;
  // Has to follow the dispatch, since the call may have opened, closed or switched the drive and
  // the interpreter answers from the copies.
  sync_cd_drive();
  return result;
}
vm::NativeCallResult EngineRuntime::dispatch_user_groups(vm::NativeCall& call) {
  vm::NativeCallResult answer = app::dispatch_user_groups(state(), *services_.input, *services_.effects, call);
  // The flag is tested but not cleared here; take_message_box_pending clears it. Until that
  // happens, each further call through this dispatcher asks for a yield again.
  if (state().user_dialogs.message_box_pending != 0) request_vm_yield();
  return answer;
}

std::string EngineRuntime::edit_control_text() { return state().user_dialogs.edit_control.text; }

// Hands over the pending flag once: the first call after a box is raised returns true and resets
// it, the next returns false unless another box came up in between.
bool EngineRuntime::take_message_box_pending() {
  return std::exchange(state().user_dialogs.message_box_pending, std::uint8_t{0}) != 0;
}

// The last call is recorded on every call, the coverage count only while the switch is on. Number
// comes before group, both in the arguments and in the map key; host_may_take_native_call takes
// them the other way round.
void EngineRuntime::note_native_call(std::uint16_t number, std::uint8_t group) {
  CapabilityState& caps = state().capabilities;
  caps.last_native_call = LastNativeCall{number, group};
  // A pair not seen before is inserted with a count of 0 and then raised, so its first call leaves
  // 1.
  if (state().switches.call_coverage) ++caps.call_coverage[{number, group}];
}

// The low 32 bits of the engine clock: what the VM's thread clocks follow.
std::uint32_t EngineRuntime::now_ms() { return static_cast<std::uint32_t>(state().frame.engine_clock); }

// --- Programs ---

std::optional<script::TpProgram> EngineRuntime::load_program(std::string_view archive, std::string_view file) {
  // The callback captures only this, so it looks up state() when it is run and not when it is
  // built. host_load_program gets it as the means to read a program, and supplies the archive, the
  // file and the operation label itself.
  const ProgramLoader load = [this](std::string_view a, std::string_view f, std::string_view operation) {
    return app::load_program(state(), *services_.game_folder, a, f, operation);
  };
  return host_load_program(state(), *services_.input, load, archive, file);
}

void EngineRuntime::free_program(const vm::ProgramRef& program) {
  // The cache keeps every program for the runtime's life; a freed instance only drops its share.
  host_free_program(vm::VmValue::Program(program));
}

// --- Files ---

std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& root, std::string_view relative,
                                                        std::span<const std::uint8_t> bytes) {
  // The first check works on the path as given, before the disk is touched. A path it rejects is
  // reported as refused, while problems found on disk further down are reported as failed.
  const auto path = path_inside_folder(relative);
  if (!path) return std::unexpected(fmt::format("write refused: {} is outside the user folder", relative));
  std::error_code ec;
  // canonical resolves symbolic links and needs the path to exist, so a missing user folder ends
  // here with an error. The root is resolved as well because the comparison below only makes sense
  // between two resolved paths.
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("write failed: user folder {}: {}", root.string(), ec.message()));
  // Only the parent folder is resolved, because the file itself may not exist yet. The folder must
  // exist: nothing here creates it, so a missing subfolder is an error. For a bare name such as
  // a.dat the parent is empty and this resolves to the root itself.
  const std::filesystem::path real_folder = std::filesystem::canonical(real_root / path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("write failed: {}: {}", relative, ec.message()));
  // A symbolic link inside the user folder must not lead the write outside it.
  const auto below = real_folder.lexically_relative(real_root);
  // With root /u, the folder /u/save gives "save" and /u itself gives ".", and both pass. A link
  // leading to /etc gives "../etc", whose first element is "..", and is refused. Whole path
  // elements are compared, so a folder named "..x" is not mistaken for a step upwards. An empty
  // result means no relative path could be formed.
  if (below.empty() || *below.begin() == "..")
    return std::unexpected(fmt::format("write refused: {} is outside the user folder", relative));

  // Writes under the resolved folder, not under the path as the caller spelled it, so the folder
  // that was checked is the one written to.
  if (auto written = write_host_file_atomically(real_folder / path->filename(), bytes); !written)
    return std::unexpected(fmt::format("write failed: {}: {}", relative, written.error().error.display()));
  return {};
}

// Builds the back end from the current state on each call and keeps nothing between calls, so the
// file methods follow a replaced host or a changed switch without being told. host_.root must be
// set by the time this is called. A root that names no text encoding is read as Shift_JIS.
VmFileBackEnds EngineRuntime::file_back_ends() {
  return VmFileBackEnds(state(),
                        HostFileAccess{game_files, scenario_text_index, state().scenario, scenario_hand_off,
                                       host_.root->game_text_encoding.value_or(script::TextEncoding::ShiftJis),
                                       vm::process_environment},
                        state().switches.secondary_resource_root);
}

std::optional<Bytes> EngineRuntime::read_loose_file(std::string_view path) { return file_back_ends().read_loose_file(path); }
std::optional<Bytes> EngineRuntime::read_archive_entry(std::string_view archive, std::string_view file) {
  return file_back_ends().read_archive_entry(archive, file);
}
bool EngineRuntime::archive_entry_exists(std::string_view archive, std::string_view file) {
  return file_back_ends().archive_entry_exists(archive, file);
}
bool EngineRuntime::file_exists(std::string_view path) { return file_back_ends().file_exists(path); }
bool EngineRuntime::directory_exists(std::string_view path) { return file_back_ends().directory_exists(path); }
bool EngineRuntime::path_exists(std::string_view path) { return file_back_ends().path_exists(path); }
std::optional<Bytes> EngineRuntime::read_user_file(std::string_view path) { return file_back_ends().read_user_file(path); }
std::optional<Bytes> EngineRuntime::load_file_bytes(std::string_view archive, std::string_view file) {
  return file_back_ends().load_file_bytes(archive, file);
}
std::optional<Bytes> EngineRuntime::read_host_file(std::string_view path) { return file_back_ends().read_host_file(path); }
std::optional<std::uint64_t> EngineRuntime::loaded_file_size(std::string_view archive, std::string_view file) {
  return file_back_ends().loaded_file_size(archive, file);
}
bool EngineRuntime::delete_file(std::string_view directory, std::string_view file) {
  return file_back_ends().delete_file(directory, file);
}
std::vector<std::string> EngineRuntime::removable_media_roots() { return file_back_ends().removable_media_roots(); }
// This overload takes a subfolder and a prompt and returns nothing. The one with a single text
// argument further down goes through the host prompt instead and returns an answer.
void EngineRuntime::retry_quit_prompt(std::string_view subdirectory, std::string_view prompt) {
  file_back_ends().retry_quit_prompt(subdirectory, prompt);
}
void EngineRuntime::request_exit() { file_back_ends().request_exit(); }
void EngineRuntime::set_additional_resource_search(bool enabled) {
  file_back_ends().set_additional_resource_search(enabled);
}
void EngineRuntime::prepend_resource_search_path(std::string_view path) {
  file_back_ends().prepend_resource_search_path(path);
}

// Chooses between two ways to write. With a file policy installed the back end decides and
// user_root is not consulted here; without one the write goes below user_root, and is refused if
// there is none.
std::expected<void, std::string> EngineRuntime::write_file_bytes(std::string_view path,
                                                                 std::span<const std::uint8_t> bytes) {
  // Every attempt is charged as a synced save: a refused one may have opened and checked folders.
  game_files.work_bytes += kSyncedSaveWorkBytes + bytes.size();
  if (file_policy_installed()) return file_back_ends().write_file_bytes(path, bytes);
  if (!user_root) return std::unexpected(fmt::format("write refused: no user folder for {}", path));
  return write_user_file_atomic(*user_root, path, bytes);
}

std::string EngineRuntime::configured_root() { return default_primary_root(); }

// --- Host user interface and procedure services: the owning subsystems answer ---

void EngineRuntime::show_message_box(std::optional<std::string_view> title, std::string_view text) {
  services_.system->show_message_box(state(), title, text);
}
std::int32_t EngineRuntime::input_event_bits(std::uint32_t packed_scope) {
  return services_.input->input_event_bits(state(), packed_scope);
}
void EngineRuntime::unregister_exact_input_scope(std::uint32_t packed_scope) {
  services_.input->unregister_exact_input_scope(state(), packed_scope);
}
std::int32_t EngineRuntime::configured_input_gate() {
  return host_query_configured_input_gate(state(), *services_.input) ? 1 : 0;
}
std::span<const vm::WindowMessage> EngineRuntime::window_message_log() {
  return services_.input->window_message_log(state());
}
// Three answers: no value for a processor that has no record, otherwise true or false by whether
// its extended field is nonzero. Callers must not read the empty answer as false.
std::optional<bool> EngineRuntime::icon_input_processor(std::int32_t processor) {
  const auto record = state().graph.icon_inputs.find(processor);
  if (record == state().graph.icon_inputs.end()) return std::nullopt;
  return record->second.extended != 0;
}
// Shares icon_input_layout_of with configure_surface_controls, so a change to that conversion
// affects both processors and window surfaces.
void EngineRuntime::configure_icon_input_processor(std::int32_t processor, const vm::GraphInputDescriptor& descriptor) {
  services_.input->configure_icon_input_processor(state(), processor, icon_input_layout_of(descriptor));
}
void EngineRuntime::configure_surface_controls(std::int32_t window, const vm::GraphInputDescriptor& descriptor) {
  services_.input->configure_surface_controls(state(), window, icon_input_layout_of(descriptor));
}
// The empty answer means the processor has no record. Any number, 0 and negatives included, is the
// stored group.
std::optional<std::int32_t> EngineRuntime::icon_input_current_group(std::int32_t processor) {
  const auto record = state().graph.icon_inputs.find(processor);
  if (record == state().graph.icon_inputs.end()) return std::nullopt;
  return record->second.current_group;
}
std::optional<std::vector<std::int32_t>> EngineRuntime::icon_input_group_selections(std::int32_t processor) {
  const auto record = state().graph.icon_inputs.find(processor);
  if (record == state().graph.icon_inputs.end()) return std::nullopt;
  return icon_input_selections(record->second);
}
void EngineRuntime::set_key_assignment_slot(std::int32_t slot, const std::array<std::int32_t, 24>& words) {
  register_key_assignment_slot(state().graph, slot, words);
}
vm::ObjectEvent EngineRuntime::poll_object_event() { return services_.input->poll_object_event(state(), 0); }
// The three parts in braces form the context the selection window works with: the state, the graph
// service and the input service. On failure the error text is passed on unchanged.
std::expected<std::int64_t, std::string> EngineRuntime::draw_selection_window(const vm::SelectionRequest& request) {
  auto id = start_selection_window({state(), *services_.graph, *services_.input}, request);
  if (!id) return std::unexpected(std::move(id.error()));
  // The cast keeps all 64 bits. An id of 0xFFFFFFFFFFFFFFFF travels as -1 and becomes the same id
  // when cast back, so callers must not take a negative value for a failure; failures come as the
  // error.
  return static_cast<std::int64_t>(*id);  // carried back to u64 by the procedure
}

bool EngineRuntime::open_message_window(std::int32_t window, std::span<const std::vector<std::uint8_t>> items,
                                        std::int32_t column_count, std::int32_t layout_mode, std::int32_t text_style,
                                        bool) {
  // The items arrive as raw script bytes and are turned into text one by one, in order, before the
  // grid is drawn. layout_mode counts as on for any nonzero value, and the unnamed last argument
  // has no effect.
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const std::vector<std::uint8_t>& item : items) texts.push_back(selection_item_text(item));
  return draw_item_selection_grid(state(), *services_.graph, window, texts, column_count, layout_mode != 0, text_style);
}

bool EngineRuntime::selection_window_exists(std::uint32_t handle) {
  const auto window = static_cast<std::int32_t>(handle);
  // The mask drops the low four bits, so exactly the 16 handles 0xB0000000 to 0xB000000F pass:
  // 0xB0000003 does, 0xB0000010 does not. The range is tested first, so the graph service is not
  // asked about other handles. These handles are negative once cast to a signed 32-bit value.
  return (handle & ~0xFu) == 0xB0000000u && services_.graph->text_window(state(), window).has_value();
}

std::optional<std::vector<vm::VmValue>> EngineRuntime::release_selection_hit_item(
    std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks, bool released) {
  return services_.input->release_selection_hit_item(state(), object, callbacks, released);
}
void EngineRuntime::end_message_display() { services_.messages->end_message_display(state()); }
bool EngineRuntime::message_reveal_running() { return services_.messages->message_reveal_running(state()); }
void EngineRuntime::finish_message_reveal() { services_.messages->finish_message_reveal(state()); }
std::pair<std::string, std::int32_t> EngineRuntime::collect_ruby_matches(std::span<const std::uint8_t> text) {
  // The script's strings are UTF-8 or Shift_JIS; bytes Shift_JIS cannot read travel as escapes that the
  // write back restores.
  const std::string decoded = state().game.text_encoding == script::TextEncoding::Utf8
                                  ? std::string(text.begin(), text.end())
                                  : script::sjis_to_utf8_preserving(text);
  // The records go back as UTF-8 with the escapes still in them. The registry is searched with
  // decoded text in both cases, so matching does not depend on the script's encoding.
  RubyMatches matches = app::collect_ruby_matches(state().messages.ruby_registry, decoded);
  return {std::move(matches.records), matches.count};
}
// Returns a copy and leaves the line heights in place, so asking twice gives the same answer;
// take_text_fragments, by contrast, empties what it returns.
std::vector<std::int32_t> EngineRuntime::pending_text_values() { return state().messages.render_output.line_heights; }
vm::TextOutputValues EngineRuntime::text_output_values() {
  const MessageState& messages = state().messages;
  const TextRenderOutput& output = messages.render_output;
  // Packs x into the low and y into the high 32 bits: x = 10, y = 2 gives 0x000000020000000A. Each
  // goes through uint32_t first, since widening a negative x directly would fill the upper half
  // with ones and spoil y: x = -1, y = 2 has to give 0x00000002FFFFFFFF.
  return {static_cast<std::uint32_t>(output.x) | (std::uint64_t{static_cast<std::uint32_t>(output.y)} << 32),
          static_cast<std::uint32_t>(messages.message_text_colour)};
}
std::vector<vm::TextFragment> EngineRuntime::take_text_fragments() {
  // Moves the fragments out and leaves an empty list, so each fragment is handed over once. A
  // caller that drops the result loses them.
  return std::exchange(state().messages.render_output.fragments, {});
}
void EngineRuntime::update_message_window(std::uint32_t tick) {
  services_.messages->update_message_window(state(), tick);
}
// The host's switch is merged into the local copy on its way to the VM. The game's own setting is
// not written, so turning the host's switch off again brings back what the game had chosen.
vm::AutoAdvanceSettings EngineRuntime::auto_advance_settings() {
  vm::AutoAdvanceSettings settings = services_.messages->auto_advance_settings(state());
  // The host's auto-advance (its input kind 8) advances messages after the game's delay as the game's
  // own switch does.
  settings.second_switch = settings.second_switch || state().input.host_auto_advance;
  return settings;
}
bool EngineRuntime::graph_control_active(std::uint16_t id, std::uint8_t group) {
  return services_.graph->graph_control_active(state(), id, group);
}
void EngineRuntime::stop_screen_shake() { services_.graph->stop_screen_shake(state()); }
void EngineRuntime::forward_object_callback(std::uint64_t object, std::int32_t value) {
  services_.graph->forward_object_callback(state(), object, value);
}
// Polling, cancelling and fetching results name a control by the same four values: id, group,
// control and object. A caller has to keep all four from the start to be able to follow it to the
// end.
bool EngineRuntime::poll_native_object_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                               std::uint64_t object) {
  return services_.graph->poll_native_object_control(state(), id, group, control, object);
}
void EngineRuntime::cancel_native_graph_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                                std::uint64_t object) {
  services_.graph->cancel_native_graph_control(state(), id, group, control, object);
}
std::pair<std::int32_t, std::int32_t> EngineRuntime::native_object_control_results(std::uint16_t id,
                                                                                   std::uint8_t group,
                                                                                   std::uint64_t control,
                                                                                   std::uint64_t object) {
  return services_.graph->native_object_control_results(state(), id, group, control, object);
}
std::optional<std::pair<std::int32_t, std::int32_t>> EngineRuntime::object_composite_position(std::int32_t object) {
  return services_.graph->object_position_if_known(state(), object);
}
vm::GraphControlState EngineRuntime::graph_control_state(std::uint16_t id, std::uint8_t group, std::uint64_t control) {
  return services_.graph->graph_control_state(state(), id, group, control);
}
bool EngineRuntime::font_slot_registered(std::int32_t slot) { return services_.fonts->font_slot_registered(state(), slot); }
// The face name comes from the message service, although whether a slot is registered is answered
// by the font service.
std::optional<std::string> EngineRuntime::font_slot_face(std::int32_t slot) {
  return services_.messages->font_slot_face(state(), slot);
}
// The five values as the VM reads them: scale x, scale y, offset x, offset y, spacing.
std::expected<void, std::string> EngineRuntime::register_named_font_transform(std::string_view face,
                                                                              const std::array<std::int32_t, 5>& values) {
  // Unpacked and passed on in the same order. All five are plain 32-bit integers, so the compiler
  // would not notice two of them changing places.
  const auto [scale_x, scale_y, offset_x, offset_y, spacing] = values;
  return app::register_named_font_transform(state().graph_calls, face,
                                            {scale_x, scale_y, offset_x, offset_y, spacing});
}
// Points out of range are ignored, as the bridge reports nothing of them.
void EngineRuntime::build_tone_curve(std::int32_t identifier, const std::array<std::int32_t, 6>& control_points) {
  (void)app::build_tone_curve(state().graph, identifier, control_points);
}
bool EngineRuntime::remove_tone_curve(std::int32_t identifier) { return app::remove_tone_curve(state().graph, identifier); }

bool EngineRuntime::create_bitmap_from_pixels(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                              std::int32_t format, std::span<const std::uint8_t> pixels) {
  return app::create_bitmap_from_pixels(state(), bitmap, width, height, format, pixels);
}
bool EngineRuntime::create_zeroed_bitmap(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                         std::int32_t format) {
  return app::create_zeroed_bitmap(state(), bitmap, width, height, format);
}
std::optional<std::array<std::int32_t, 4>> EngineRuntime::window_valid_region(std::int32_t window) {
  return app::window_valid_region(state().graph, window);
}
std::optional<std::string> EngineRuntime::translate_dialogue_text(std::string_view text) {
  return translate_message_text(state().translation, text);
}
std::int32_t EngineRuntime::text_spacing() { return services_.messages->text_spacing(state()); }

bool EngineRuntime::hosted_session() { return state().game.hosted; }
// Takes the group first and the number second, the reverse of note_native_call. Both are unsigned
// integers, so swapped arguments compile.
bool EngineRuntime::host_may_take_native_call(std::uint8_t group, std::uint16_t number) {
  return host_takes_native_call(group, number);
}

std::optional<bool> EngineRuntime::dc_cache_insert(std::string_view name_space, std::string_view name,
                                                   std::span<const std::uint8_t> bytes) {
  std::optional<DcCache>& cache = state().graph.dc_cache;
  // Without a cache the answer is empty, which is different from false: false is an answer given
  // by an existing cache. The stamp for the entry is worked out from the state at the moment of
  // the insert.
  if (!cache) return std::nullopt;
  return app::dc_cache_insert(*cache, name_space, name, bytes, dc_cache_stamp(state()));
}

// --- Input and system back ends ---

void EngineRuntime::register_input_scope(std::int32_t scope) {
  host_register_input_scope(state(), *services_.input, scope);
}
void EngineRuntime::reset_input_configuration(std::int32_t value) {
  host_reset_input_configuration(state(), *services_.input, value);
}
void EngineRuntime::set_input_master_gate(std::int32_t value) { host_set_input_master_gate(state(), value); }
void EngineRuntime::set_input_latched_state(std::int32_t value) { host_set_input_latched_state(state(), value); }
void EngineRuntime::sample_configured_input() { host_sample_configured_input(state(), *services_.input); }
void EngineRuntime::query_and_unregister_input_scope(std::int32_t scope) {
  host_query_and_unregister_input_scope(state(), *services_.input, scope);
}
void EngineRuntime::register_input_class_descriptors(std::uint32_t class_mask,
                                                     std::span<const std::int32_t> descriptors) {
  host_register_input_class_descriptors(state(), class_mask, descriptors);
}
std::int32_t EngineRuntime::query_input_class_level(std::uint32_t class_mask) {
  return static_cast<std::int32_t>(host_query_input_class_level(state(), class_mask));
}
std::int32_t EngineRuntime::drain_scoped_input_events(std::int32_t descriptor, std::int32_t scope) {
  return app::drain_scoped_input_events(state(), *services_.input, descriptor, scope);
}
// A window-message wait keeps this serial and takes only messages numbered after it.
std::int32_t EngineRuntime::window_message_serial() {
  // The names cross over here: this method returns the field input_message_serial, while the
  // method called input_message_serial returns the field input_serial. The two counters must not
  // be compared with each other.
  return static_cast<std::int32_t>(state().input.input_message_serial);
}
std::int32_t EngineRuntime::input_message_serial() {
  // The input serial (input-code events and window-close interceptions), not the message ring's.
  return static_cast<std::int32_t>(state().input.input_serial);
}
bool EngineRuntime::query_key_down(std::int32_t descriptor) { return host_query_key_down(state(), descriptor); }
std::int32_t EngineRuntime::input_descriptor_state(std::int32_t descriptor) {
  return host_input_descriptor_state(state(), descriptor);
}
vm::KeyboardState EngineRuntime::copy_keyboard_state() { return host_copy_keyboard_state(state()); }
std::int32_t EngineRuntime::inject_mouse_click(std::int32_t button) {
  return host_inject_mouse_click(state(), *services_.input, button) ? 1 : 0;
}
std::optional<vm::QueuedEvent> EngineRuntime::poll_queued_event() { return host_poll_queued_event(state()); }
void EngineRuntime::post_queued_event(std::int32_t event_code, std::int32_t parameter) {
  host_post_queued_event(state(), event_code, parameter);
}
// An unknown object gives no value, so a registered object whose state is 0 can still be told
// apart from one that is not registered.
std::optional<std::int32_t> EngineRuntime::registered_object_state(std::int32_t object_id) {
  const std::optional<std::uint32_t> found = host_registered_object_state(state(), object_id);
  if (!found) return std::nullopt;
  return static_cast<std::int32_t>(*found);
}
bool EngineRuntime::set_registered_object_state(std::int32_t object_id, std::int32_t value) {
  return host_set_registered_object_state(state(), object_id, value);
}
void EngineRuntime::queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) {
  // The copy turns signed values into words of the same bits, so -1 becomes 0xFFFFFFFF. The count
  // passed along comes from the span, so it agrees with the number of words; an empty span sends a
  // message with a count of 0.
  std::vector<std::uint32_t> words(values.begin(), values.end());
  host_queue_registered_object_message(state(), object_id, static_cast<std::int32_t>(values.size()), words);
}
void EngineRuntime::select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                                     std::string_view archive_namespace) {
  host_select_bootstrap(state(), root, archive, archive_namespace);
}
void EngineRuntime::configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) {
  host_configure_fullscreen_hotkeys(state(), enabled ? 1 : 0, key_codes);
}
std::int32_t EngineRuntime::effective_display_mode() {
  return static_cast<std::int32_t>(host_effective_display_mode(state()));
}
// The VM passes height first and the host function takes width first, so the two are swapped on
// purpose. A call with (720, 1280) becomes width 1280, height 720; passing them straight through
// would compile and turn the screen on its side.
void EngineRuntime::configure_logical_screen_size(std::int32_t height, std::int32_t width) {
  host_configure_logical_screen_size(state(), width, height);
}
std::int32_t EngineRuntime::launcher_mode() { return launcher_mode_from_env(); }
vm::DesktopAnswer EngineRuntime::desktop_request(const vm::DesktopRequest& request) {
  return host_desktop_request(state(), request);
}

// --- Installer, registry and shortcut back ends ---

bool EngineRuntime::run_installer_workflow(const vm::InstallerWorkflowRequest& request) {
  // The installer calls here take game_files beside the state, apart from set_uninstaller_product
  // and read_installed_folder, which work from the state alone.
  return host_run_installer_workflow(state(), game_files, request);
}
std::optional<std::int32_t> EngineRuntime::run_installation_procedure(const vm::InstallationProcedureRequest& request) {
  return host_run_installation_procedure(state(), game_files, request);
}
bool EngineRuntime::append_uninstall_list_entries(std::string_view root, std::span<const std::string> entries) {
  return host_append_uninstall_list_entries(state(), game_files, root, entries);
}
bool EngineRuntime::remove_uninstall_listed_files(std::string_view root, std::span<const std::string> exclusions) {
  return host_remove_uninstall_listed_files(state(), game_files, root, exclusions);
}
void EngineRuntime::set_uninstaller_product(std::string_view product) { host_set_uninstaller_product(state(), product); }
std::optional<std::string> EngineRuntime::read_installed_folder(std::string_view vendor, std::string_view product) {
  return host_read_installed_folder(state(), vendor, product);
}
bool EngineRuntime::delete_installed_registry_key(std::string_view vendor, std::string_view product) {
  return host_delete_installed_registry_key(state(), game_files, vendor, product);
}
bool EngineRuntime::register_file_association(const vm::FileAssociation& association) {
  return host_register_file_association(state(), game_files, association);
}
bool EngineRuntime::create_special_folder_shortcut(std::int32_t kind, std::optional<std::string_view> group,
                                                   std::string_view name, std::string_view target) {
  return host_create_special_folder_shortcut(state(), game_files, kind, group, name, target);
}
bool EngineRuntime::create_shortcut(std::optional<std::string_view> group, std::string_view name,
                                    std::string_view target) {
  return host_create_shortcut(state(), game_files, group, name, target);
}
bool EngineRuntime::run_shortcut_installer_workflow(const vm::ShortcutWorkflowRequest& request) {
  return host_run_shortcut_installer_workflow(state(), game_files, request);
}
void EngineRuntime::remove_installer_shortcuts(std::string_view primary_name, std::string_view group,
                                               std::string_view secondary_name, bool remove_group) {
  host_remove_installer_shortcuts(state(), game_files, primary_name, group, secondary_name, remove_group);
}

// --- The built-ins' back ends ---

std::optional<script::TpProgram> EngineRuntime::load_program_ex(std::string_view archive, std::string_view file,
                                                                std::span<const vm::VmValue> sizes) {
  // Same callback as in load_program. The two loads differ in the host function they reach and in
  // the size list, which only this one has.
  const ProgramLoader load = [this](std::string_view a, std::string_view f, std::string_view operation) {
    return app::load_program(state(), *services_.game_folder, a, f, operation);
  };
  std::string params;
  // Joins the sizes into one text with ", " between them: two sizes whose texts are 16 and 32 give
  // "16, 32", and an empty list gives an empty text. The sizes reach host_load_program_ex only in
  // this form, not as values.
  for (const vm::VmValue& size : sizes) params += (params.empty() ? "" : ", ") + call_arg_trace_text(size);
  return host_load_program_ex(state(), *services_.input, load, archive, file, params);
}
bool EngineRuntime::test_path_writable(std::string_view folder) { return file_back_ends().test_path_writable(folder); }
std::optional<std::string> EngineRuntime::find_game_executable() { return file_back_ends().find_game_executable(); }
void EngineRuntime::register_composite_archive(std::string_view name, std::span<const std::string> components) {
  file_back_ends().register_composite_archive(name, components);
}
std::vector<std::string> EngineRuntime::enumerate_files(std::string_view pattern, bool recursive) {
  return file_back_ends().enumerate_files(pattern, recursive);
}
std::vector<std::string> EngineRuntime::enumerate_directories(std::string_view pattern) {
  return file_back_ends().enumerate_directories(pattern);
}
std::optional<std::vector<std::string>> EngineRuntime::enumerate_resources(std::string_view pattern) {
  return file_back_ends().enumerate_resources(pattern);
}
// The hash comes in by value and the updated one goes back, so a caller can carry one hash through
// several files. When no value comes back, the caller's own hash is unchanged.
std::optional<vm::RollingHash> EngineRuntime::hash_file(std::string_view path, vm::RollingHash hash) {
  return file_back_ends().hash_file(path, hash);
}
std::optional<Bytes> EngineRuntime::read_script_file(std::string_view path) { return file_back_ends().read_script_file(path); }
bool EngineRuntime::game_file_exists(std::string_view path) { return file_back_ends().game_file_exists(path); }
std::string EngineRuntime::game_id() { return state().game.game_id; }
std::optional<std::string> EngineRuntime::special_folder_path(std::int32_t kind) {
  // Negative kinds are turned away before the cast, which would otherwise turn -1 into 4294967295
  // and pass it on as a real kind.
  if (kind < 0) return std::nullopt;
  return host_special_folder_path(static_cast<std::uint32_t>(kind));
}
std::optional<std::string> EngineRuntime::query_dropped_file() { return host_query_dropped_file(state()); }
std::string EngineRuntime::user_name() { return host_user_name(); }
std::string EngineRuntime::computer_name() { return host_computer_name(); }
std::pair<std::uint32_t, std::uint32_t> EngineRuntime::desktop_size() { return host_adjusted_desktop_size(state()); }
std::optional<vm::HostMutexHandle> EngineRuntime::create_named_mutex(std::string_view name) {
  const NamedMutexResult result = host_create_named_mutex(state().system.mutexes, name);
  // When the result is not marked as created, its handle is not passed on, so the caller holds
  // nothing to release. A handle that is returned must go back through release_named_mutex, which
  // uses the same mutex table in the state.
  if (!result.created) return std::nullopt;
  return result.handle;
}
void EngineRuntime::release_named_mutex(vm::HostMutexHandle handle) {
  host_release_named_mutex(state().system.mutexes, handle);
}
std::optional<std::uint64_t> EngineRuntime::monotonic_ns() { return host_monotonic_ns(state()); }
void EngineRuntime::set_performance_profiling(std::int32_t enabled) {
  app::set_performance_profiling(state().frame.frame_time, enabled);
}
std::int32_t EngineRuntime::performance_metric(std::int32_t metric) {
  const std::int64_t value = host_performance_metric(state().frame.frame_time, static_cast<std::uint32_t>(metric));
  // Large metrics stop at the limit instead of wrapping. A value of 3000000000 is reported as
  // 2147483647; a bare cast would show it as -1294967296.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}
std::pair<std::uint32_t, std::uint32_t> EngineRuntime::metric_display_size() {
  const SizeI32 size = state().system.window.metric_display;
  // A negative size becomes 0 before the cast to unsigned; without that, -1 would be reported as
  // 4294967295 pixels. Width and height are limited separately.
  return {static_cast<std::uint32_t>(std::max(size.width, 0)), static_cast<std::uint32_t>(std::max(size.height, 0))};
}
// The outcome of the launch is dropped on purpose, so a caller cannot tell from this call whether
// the program started.
void EngineRuntime::launch_process(std::string_view folder, std::string_view program_path) {
  (void)host_launch_process(state(), folder, program_path);
}
std::int32_t EngineRuntime::retry_quit_prompt(std::string_view text) {
  // The prompt uses the window title from the host channel and falls back to kDefaultWindowTitle
  // while none is set. A title that is set but empty is used as it is.
  const std::string title = state().host_channel.window_title.value_or(std::string(kDefaultWindowTitle));
  return host_retry_quit_prompt(state(), title, text);
}
bool EngineRuntime::shell_open(std::string_view text) { return host_shell_open(text); }
void EngineRuntime::schedule_restart(std::string_view folder, std::string_view command,
                                     std::optional<std::string_view> arguments) {
  host_schedule_restart(state(), folder, command, arguments);
}
// The result is dropped, so the caller is not told how the registration went. The packed scope is
// the same form that unregister_exact_input_scope and input_event_bits take.
void EngineRuntime::register_exact_input_scope(std::uint32_t packed_scope) {
  (void)app::register_exact_input_scope(state(), *services_.input, packed_scope);
}
// Both conditions are needed: the trace switch has no effect outside a hosted session.
// record_input_gate makes no such test of its own, so callers should ask here first.
bool EngineRuntime::input_gate_trace_enabled() { return state().game.hosted && state().input.input_trace; }
void EngineRuntime::record_input_gate(const std::array<std::uint32_t, 9>& w) {
  const auto i = [](std::uint32_t word) { return static_cast<std::int32_t>(word); };
  // The nine words keep their order and their bits and only change to signed, so 0xFFFFFFFF is
  // posted as -1. The order has to match the fields of InputGateTrace, since they are filled by
  // position.
  post_input_gate_trace(state(), InputGateTrace{i(w[0]), i(w[1]), i(w[2]), i(w[3]), i(w[4]), i(w[5]), i(w[6]), i(w[7]),
                                                i(w[8])});
}
std::pair<std::int32_t, std::int32_t> EngineRuntime::window_position() {
  const WindowState& w = state().system.window;
  return {w.position_x, w.position_y};
}
std::pair<std::int32_t, std::int32_t> EngineRuntime::restore_window_position(std::int32_t x, std::int32_t y) {
  WindowState& w = state().system.window;
  // What is stored is the position app::restore_window_position answers with, not the x and y that
  // were asked for. window_position and the return value both read the stored one, so they agree
  // afterwards.
  std::tie(w.position_x, w.position_y) = app::restore_window_position(state(), x, y);
  return {w.position_x, w.position_y};
}

vm::HostRequestOffer EngineRuntime::host_accept_vm_request(vm::HostRequest request) {
  // The request is moved on, so it must not be used here after this call. The host is reached
  // through the seam that the constructor tied to this object.
  return app::host_accept_vm_request(state(), *host_seam_, std::move(request));
}

// --- Sound and user back ends (group_entries.hpp, user_back_ends.hpp) ---

vm::BgmState EngineRuntime::bgm_state(std::int32_t channel) {
  // Channels are signed on the VM side and unsigned in the sound code, here and in
  // register_memory_se, so a channel of -1 arrives as 4294967295.
  return host_query_bgm_state(state(), *services_.sound, static_cast<std::uint32_t>(channel));
}
bool EngineRuntime::register_memory_se(std::int32_t channel, std::span<const std::uint8_t> bytes,
                                       std::int32_t start_parameter, double gain, double rate) {
  return host_register_se_memory(state(), *services_.sound, static_cast<std::uint32_t>(channel), bytes,
                                 start_parameter, gain, rate);
}
std::vector<std::string> EngineRuntime::font_families() { return list_font_families(state(), *services_.fonts); }
std::vector<std::string> EngineRuntime::font_families_with_option(std::int32_t charset) {
  return list_charset_font_families(state(), *services_.fonts, charset);
}
// An empty answer means there is no dialog to poll. A returned handle is what poll_modeless_dialog
// expects.
std::optional<std::int32_t> EngineRuntime::create_modeless_dialog(const std::array<std::int32_t, 9>& values) {
  return host_create_modeless_dialog(state(), values);
}
vm::ModelessDialogPoll EngineRuntime::poll_modeless_dialog(std::int32_t handle) {
  return host_poll_modeless_dialog(state(), handle);
}
bool EngineRuntime::spline_exists(std::int32_t handle) { return app::spline_exists(state(), handle); }
std::int32_t EngineRuntime::configure_spline(std::int32_t handle, std::int32_t duration,
                                             std::span<const vm::SplinePoint> points) {
  return host_configure_spline(state(), handle, duration, points);
}
vm::SplineSample EngineRuntime::sample_spline(std::int32_t handle, std::int32_t time) {
  return host_sample_spline(state(), handle, time);
}
std::int32_t EngineRuntime::apply_particle_frame_tables(std::int32_t handle, std::int32_t count,
                                                        std::span<const std::int32_t> first,
                                                        std::span<const std::int32_t> second) {
  // The signed tables are copied into unsigned words with the same bits. Each copy has the length
  // of its own span, while count is passed as the caller gave it and is not derived from them,
  // unlike in queue_registered_object_message.
  const std::vector<std::uint32_t> first_words(first.begin(), first.end());
  const std::vector<std::uint32_t> second_words(second.begin(), second.end());
  return host_configure_particle_frame_tables(state(), *services_.effects, handle, count, first_words, second_words);
}

}  // namespace quillmere::app
