#include "quillmere-app/runtime/src/engine_runtime.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "quillmere-app/host/src/engine_seams.hpp"
#include "quillmere-app/host/src/host_request_intake.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/runtime/src/program_loading.hpp"
#include "quillmere-app/system/src/atomic_save.hpp"

namespace quillmere::app {

std::uint64_t vm_memory_budget(std::optional<std::uint64_t> physical) {
  constexpr std::uint64_t kFourGiB = 4ull << 30;
  return physical && *physical >= kFourGiB ? kLargeVmMemoryBudget : kSmallVmMemoryBudget;
}

namespace {

GameFileState game_files_of(const RuntimeState& state) {
  return GameFileState::make(state.game.resource_root.string(), state.game.archives);
}

}  // namespace

EngineRuntime::EngineRuntime(VmHost host, RuntimeServices services)
    : game_files(game_files_of(*host.runtime)), host_(std::move(host)), services_(std::move(services)),
      host_seam_(std::make_unique<EngineHostSeam>(*this)) {}

EngineRuntime::~EngineRuntime() {
  if (session_lock_fd >= 0) ::close(session_lock_fd);
}

void EngineRuntime::replace_vm_host(VmHost host) {
  host_ = std::move(host);
  game_files = game_files_of(state());
}

// --- Native calls ---

vm::NativeCallResult EngineRuntime::dispatch_sys80(vm::NativeCall& call) {
  return services_.system->dispatch_sys80(state(), call);
}
vm::NativeCallResult EngineRuntime::dispatch_graph_call(vm::NativeCall& call) {
  return services_.graph->dispatch_graph_call(state(), call);
}
vm::NativeCallResult EngineRuntime::dispatch_sound_group(vm::NativeCall& call) {
  return services_.sound->dispatch_sound_group(state(), call);
}
vm::NativeCallResult EngineRuntime::dispatch_user_groups(vm::NativeCall& call) {
  return services_.effects->dispatch_user_groups(state(), call);
}

void EngineRuntime::note_native_call(std::uint16_t number, std::uint8_t group) {
  CapabilityState& caps = state().capabilities;
  caps.last_native_call = LastNativeCall{number, group};
  if (state().switches.call_coverage) ++caps.call_coverage[{number, group}];
}

std::uint32_t EngineRuntime::now_ms() { return state().frame.tick_ms; }

// --- Programs ---

std::optional<script::TpProgram> EngineRuntime::load_program(std::string_view archive, std::string_view file) {
  return app::load_program(state(), *services_.game_folder, archive, file, "LoadProgram");
}

void EngineRuntime::free_program(const vm::ProgramRef&) {
  // The cache keeps every program for the runtime's life; a freed instance only drops its share.
}

// --- Files ---

std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& root, std::string_view relative,
                                                        std::span<const std::uint8_t> bytes) {
  const auto path = path_inside_folder(relative);
  if (!path) return std::unexpected(fmt::format("write refused: {} is outside the user folder", relative));
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("write failed: user folder {}: {}", root.string(), ec.message()));
  const std::filesystem::path real_folder = std::filesystem::canonical(real_root / path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("write failed: {}: {}", relative, ec.message()));
  // A symbolic link inside the user folder must not lead the write outside it.
  const auto below = real_folder.lexically_relative(real_root);
  if (below.empty() || *below.begin() == "..")
    return std::unexpected(fmt::format("write refused: {} is outside the user folder", relative));

  if (auto written = write_host_file_atomically(real_folder / path->filename(), bytes); !written)
    return std::unexpected(fmt::format("write failed: {}: {}", relative, written.error().error.display()));
  return {};
}

std::expected<void, std::string> EngineRuntime::write_file_bytes(std::string_view path,
                                                                 std::span<const std::uint8_t> bytes) {
  if (!user_root) return std::unexpected(fmt::format("write refused: no user folder for {}", path));
  return write_user_file_atomic(*user_root, path, bytes);
}

std::string EngineRuntime::configured_root() { return {}; }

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
std::int32_t EngineRuntime::configured_input_gate() { return services_.input->configured_input_gate(state()); }
std::span<const vm::WindowMessage> EngineRuntime::window_message_log() {
  return services_.input->window_message_log(state());
}
vm::ObjectEvent EngineRuntime::poll_object_event() { return services_.input->poll_object_event(state()); }
std::optional<std::vector<vm::VmValue>> EngineRuntime::release_selection_hit_item(
    std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks, bool released) {
  return services_.input->release_selection_hit_item(state(), object, callbacks, released);
}
void EngineRuntime::end_message_display() { services_.messages->end_message_display(state()); }
bool EngineRuntime::message_reveal_running() { return services_.messages->message_reveal_running(state()); }
void EngineRuntime::finish_message_reveal() { services_.messages->finish_message_reveal(state()); }
void EngineRuntime::update_message_window(std::uint32_t tick) {
  services_.messages->update_message_window(state(), tick);
}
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
bool EngineRuntime::poll_native_object_control(std::uint16_t id, std::uint8_t group, std::int32_t control,
                                               std::uint64_t object) {
  return services_.graph->poll_native_object_control(state(), id, group, control, object);
}
void EngineRuntime::cancel_native_graph_control(std::uint16_t id, std::uint8_t group, std::int32_t control,
                                                std::uint64_t object) {
  services_.graph->cancel_native_graph_control(state(), id, group, control, object);
}
std::pair<std::int32_t, std::int32_t> EngineRuntime::native_object_control_results(std::uint16_t id,
                                                                                   std::uint8_t group,
                                                                                   std::uint64_t object) {
  return services_.graph->native_object_control_results(state(), id, group, object);
}
vm::GraphControlState EngineRuntime::graph_control_state(std::uint16_t id, std::uint8_t group, std::int32_t control) {
  return services_.graph->graph_control_state(state(), id, group, control);
}
bool EngineRuntime::font_slot_registered(std::int32_t slot) { return services_.fonts->font_slot_registered(state(), slot); }
std::optional<std::string> EngineRuntime::translate_dialogue_text(std::string_view text) {
  return translate_message_text(state().translation, text);
}
std::int32_t EngineRuntime::text_spacing() { return services_.messages->text_spacing(state()); }

bool EngineRuntime::hosted_session() { return state().game.hosted; }

vm::HostRequestOffer EngineRuntime::host_accept_vm_request(vm::HostRequest request) {
  return app::host_accept_vm_request(state(), *host_seam_, std::move(request));
}

}  // namespace quillmere::app
